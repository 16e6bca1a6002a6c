// model_psk.cpp - chunked skeletal meshes (".psk") with their optional
// animation file (".psa"): wedges as vertices, faces grouped by material,
// raw weights merged into four-bone blends, one pose per animation frame.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/common.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/matrixlib.h"
#include "models/model_alias.h"
#include "models/model_skeletal.h"
#include "models/model_skin.h"

namespace {

// Loads a chunked skeletal mesh into the global loadmodel. Mod_PSKMODEL_Load first walks the mesh
// file and then the animation file, and the chunk readers copy the records into the temporary
// arrays of one psk_mesh_t. Once the required chunks and the key count are checked, the model's
// arrays are allocated, and the load steps fill triangles, bones, weights and poses from that
// psk_mesh_t. Those steps write through loadmodel, so it has to be the same model as the one
// passed in.
constexpr int PSK_CHUNKHEADERSIZE = 32;

struct psk_pnts_t {
    float origin[3];
};
// A point plus its texture coordinates. A point on a texture seam can appear in several wedges,
// and each wedge becomes one vertex.
struct psk_vtxw_t {
    int pntsindex;
    float texcoord[2];
};
struct psk_face_t {
    int vtxwindex[3];
    int matindex;
};
struct psk_matt_t {
    char name[64];
};
struct psk_bone_t {
    char name[64];
    int parent;
    float quat[4];
    float origin[3];
};
// One bone's pull on one point. A point can have any number of these, scattered over the file.
struct psk_rawweight_t {
    float weight;
    int pntsindex;
    int boneindex;
};
struct psk_animinfo_t {
    char name[64];
    float framerate;
    int numrawframes;
};
// Keys run bone by bone within a frame, then frame by frame: with 20 bones, key 45 is bone 5 of
// frame 2.
struct psk_animkey_t {
    float origin[3];
    float quat[4];
};

// A counted temporary array. Indexing does no range check, so indices from the file have to be
// checked before they are used.
template <typename T>
struct psk_array_t {
    mod_memblock_t<T> data;
    int count = 0;
    T &operator[](int i) const { return data[std::size_t(i)]; }
};

// The records pointer leads into the loaded file, not to a copy, so it may be used only while that
// buffer is alive. The id has room for 20 bytes and a terminator.
struct psk_chunk_t {
    char id[21] = {};
    int version = 0, recordsize = 0, numrecords = 0;
    const unsigned char *records = nullptr;
};

// A chunk that did not appear leaves its count at 0, which is how Mod_PSKMODEL_Load finds required
// ones missing.
struct psk_mesh_t {
    psk_array_t<psk_pnts_t> pnts;
    psk_array_t<psk_vtxw_t> vtxw;
    psk_array_t<psk_face_t> faces;
    psk_array_t<psk_matt_t> matts;
    psk_array_t<psk_bone_t> bones;
    psk_array_t<psk_rawweight_t> rawweights;
    psk_array_t<psk_animinfo_t> anims;
    psk_array_t<psk_animkey_t> keys;
};

// Reads the chunk header at *pos; a header or known records past the end of
// the file are refused.
psk_chunk_t Mod_PSK_ReadChunk(const char *filename, const unsigned char *data, std::int64_t size, std::int64_t *pos)
{
    if (size - *pos < PSK_CHUNKHEADERSIZE)
        Host_Error("%s: chunk header runs past the end of the file", filename);
    const unsigned char *p = data + *pos;
    psk_chunk_t chunk;
    Mod_Alias_CopyName(chunk.id, sizeof(chunk.id), p, 20);
    chunk.version = Bytes_GetLittleLong(p + 20);
    chunk.recordsize = Bytes_GetLittleLong(p + 24);
    chunk.numrecords = Bytes_GetLittleLong(p + 28);
    chunk.records = p + PSK_CHUNKHEADERSIZE;
    *pos += PSK_CHUNKHEADERSIZE;
    if (developer_extra.integer)
        Con_Printf("%s: %s %x: %i * %i = %i\n", filename, chunk.id, chunk.version, chunk.recordsize,
                   chunk.numrecords, int(std::int64_t(chunk.recordsize) * chunk.numrecords));
    // An unlisted version only prints a warning; the size check in Mod_PSK_BeginRecords decides
    // whether the records can be read.
    switch (chunk.version) {
    case 0x1e83b9: case 0x1e9179: case 0x2e: case 0x12f2bc: case 0x12f2f0:
        break;
    default:
        Con_Printf("%s: chunk %s has unknown version %x (0x1e83b9, 0x1e9179, 0x2e, 0x12f2bc, 0x12f2f0 are "
                   "currently supported), trying to load anyway!\n",
                   filename, chunk.id, chunk.version);
    }
    return chunk;
}

// The records of a known chunk: their size checked, all of them inside the file.
template <typename T>
void Mod_PSK_BeginRecords(psk_array_t<T> *out, const char *filename, const psk_chunk_t &chunk, int recordsize,
                          std::int64_t size, std::int64_t *pos)
{
    // The readers use fixed byte offsets, so only the exact size is accepted.
    if (chunk.recordsize != recordsize)
        Host_Error("%s: %s has unsupported recordsize", loadmodel->name, chunk.id);
    // Multiplied in 64 bits, because a large count times the record size would overflow an int. At
    // this point *pos is just past the header, so 100 records of 12 bytes need 1200 bytes left.
    if (chunk.numrecords < 0 || std::int64_t(chunk.numrecords) * recordsize > size - *pos)
        Host_Error("%s: %s runs past the end of the file", filename, chunk.id);
    out->data = Mod_Alias_TempArray<T>(std::size_t(chunk.numrecords));
    out->count = chunk.numrecords;
    *pos += std::int64_t(chunk.numrecords) * recordsize;
}

void Mod_PSK_ReadBone(psk_bone_t *bone, const unsigned char *p, int index)
{
    Mod_Alias_CopyName(bone->name, sizeof(bone->name), p, 64);
    bone->parent = Bytes_GetLittleLong(p + 72);
    for (int k = 0; k < 4; k++)
        bone->quat[k] = Bytes_GetLittleFloat(p + 76 + 4 * k);
    for (int k = 0; k < 3; k++)
        bone->origin[k] = Bytes_GetLittleFloat(p + 92 + 4 * k);
    // The first bone's quaternion has y flipped, every other one x, y and z.
    for (int k = index ? 0 : 1; k < (index ? 3 : 2); k++)
        bone->quat[k] = -bone->quat[k];
}

void Mod_PSK_ReadBones(psk_array_t<psk_bone_t> *bones, const psk_chunk_t &chunk, const char *filename,
                       const char *countname)
{
    for (int i = 0; i < bones->count; i++) {
        psk_bone_t &bone = (*bones)[i];
        Mod_PSK_ReadBone(&bone, chunk.records + 120 * std::int64_t(i), i);
        // A parent outside the array, such as -1, becomes 0. Mod_PSK_LoadBones later turns a first
        // bone with parent 0 into the root.
        if (bone.parent < 0 || bone.parent >= bones->count) {
            Con_Printf("%s: bone->parent %i >= %s %i\n", filename, bone.parent, countname, bones->count);
            bone.parent = 0;
        }
    }
}

// Indices are checked against counts already read, so points have to come before wedges and
// weights, wedges before faces, and bones before weights. An index out of range is reported and
// replaced by 0 instead of stopping the load.
void Mod_PSK_ReadMeshChunk(psk_mesh_t *m, const psk_chunk_t &chunk, std::int64_t size, std::int64_t *pos)
{
    const char *name = loadmodel->name;
    const unsigned char *r = chunk.records;
    if (!std::strcmp(chunk.id, "PNTS0000")) {
        Mod_PSK_BeginRecords(&m->pnts, name, chunk, 12, size, pos);
        for (int i = 0; i < m->pnts.count; i++)
            for (int k = 0; k < 3; k++)
                m->pnts[i].origin[k] = Bytes_GetLittleFloat(r + 12 * i + 4 * k);
    } else if (!std::strcmp(chunk.id, "VTXW0000")) {
        Mod_PSK_BeginRecords(&m->vtxw, name, chunk, 16, size, pos);
        for (int i = 0; i < m->vtxw.count; i++) {
            psk_vtxw_t &w = m->vtxw[i];
            // Going through an unsigned 16-bit type keeps 0xFFFF as 65535 instead of -1, so no
            // check for negative values is needed.
            w.pntsindex = std::uint16_t(Bytes_GetLittleShort(r + 16 * i));
            w.texcoord[0] = Bytes_GetLittleFloat(r + 16 * i + 4);
            w.texcoord[1] = Bytes_GetLittleFloat(r + 16 * i + 8);
            if (w.pntsindex >= m->pnts.count) {
                Con_Printf("%s: vtxw->pntsindex %i >= numpnts %i\n", name, w.pntsindex, m->pnts.count);
                w.pntsindex = 0;
            }
        }
    } else if (!std::strcmp(chunk.id, "FACE0000")) {
        Mod_PSK_BeginRecords(&m->faces, name, chunk, 12, size, pos);
        for (int i = 0; i < m->faces.count; i++) {
            psk_face_t &f = m->faces[i];
            for (int k = 0; k < 3; k++) {
                f.vtxwindex[k] = std::uint16_t(Bytes_GetLittleShort(r + 12 * i + 2 * k));
                if (f.vtxwindex[k] >= m->vtxw.count) {
                    Con_Printf("%s: face->vtxwindex[%i] %i >= numvtxw %i\n", name, k, f.vtxwindex[k], m->vtxw.count);
                    f.vtxwindex[k] = 0;
                }
            }
            // A single byte, so 0 to 255. It is checked in Mod_PSK_LoadTriangles, because the
            // material chunk may come after the faces.
            f.matindex = r[12 * i + 6];
        }
    } else if (!std::strcmp(chunk.id, "MATT0000")) {
        Mod_PSK_BeginRecords(&m->matts, name, chunk, 88, size, pos);
        for (int i = 0; i < m->matts.count; i++)
            Mod_Alias_CopyName(m->matts[i].name, sizeof(m->matts[i].name), r + 88 * i, 64);
    } else if (!std::strcmp(chunk.id, "REFSKELT")) {
        Mod_PSK_BeginRecords(&m->bones, name, chunk, 120, size, pos);
        Mod_PSK_ReadBones(&m->bones, chunk, name, "numbones");
    } else if (!std::strcmp(chunk.id, "RAWWEIGHTS")) {
        Mod_PSK_BeginRecords(&m->rawweights, name, chunk, 12, size, pos);
        for (int i = 0; i < m->rawweights.count; i++) {
            psk_rawweight_t &w = m->rawweights[i];
            w.weight = Bytes_GetLittleFloat(r + 12 * i);
            w.pntsindex = Bytes_GetLittleLong(r + 12 * i + 4);
            w.boneindex = Bytes_GetLittleLong(r + 12 * i + 8);
            // These are signed 32-bit values, so both ends need a check. A weight with a bad index
            // is kept and moved to point 0.
            if (w.pntsindex < 0 || w.pntsindex >= m->pnts.count) {
                Con_Printf("%s: weight->pntsindex %i >= numpnts %i\n", name, w.pntsindex, m->pnts.count);
                w.pntsindex = 0;
            }
            if (w.boneindex < 0 || w.boneindex >= m->bones.count) {
                Con_Printf("%s: weight->boneindex %i >= numbones %i\n", name, w.boneindex, m->bones.count);
                w.boneindex = 0;
            }
        }
    }
}

void Mod_PSK_ReadAnimChunk(psk_mesh_t *m, const char *animname, const psk_chunk_t &chunk, std::int64_t size,
                           std::int64_t *pos)
{
    const unsigned char *r = chunk.records;
    if (!std::strcmp(chunk.id, "BONENAMES")) {
        // Read just to be compared; the skeleton itself comes from the mesh file.
        psk_array_t<psk_bone_t> animbones;
        Mod_PSK_BeginRecords(&animbones, animname, chunk, 120, size, pos);
        if (animbones.count != m->bones.count)
            Host_Error("%s: this loader only supports animations with the same bones as the mesh", loadmodel->name);
        Mod_PSK_ReadBones(&animbones, chunk, animname, "numanimbones");
        // Parents out of range have become 0 on both sides by now, so the corrected values are
        // compared.
        for (int i = 0; i < animbones.count; i++)
            if (std::strcmp(animbones[i].name, m->bones[i].name) || animbones[i].parent != m->bones[i].parent)
                Host_Error("%s: this loader only supports animations with the same bones as the mesh", animname);
    } else if (!std::strcmp(chunk.id, "ANIMINFO")) {
        Mod_PSK_BeginRecords(&m->anims, animname, chunk, 168, size, pos);
        for (int i = 0; i < m->anims.count; i++) {
            const unsigned char *p = r + 168 * i;
            psk_animinfo_t &a = m->anims[i];
            Mod_Alias_CopyName(a.name, sizeof(a.name), p, 64);
            // Only a warning, as the total key count is later checked against the mesh's own bone
            // count.
            if (Bytes_GetLittleLong(p + 128) != m->bones.count)
                Con_Printf("%s: animinfo->numbones != numbones, trying to load anyway!\n", animname);
            a.framerate = Bytes_GetLittleFloat(p + 152);
            a.numrawframes = Bytes_GetLittleLong(p + 164);
        }
    } else if (!std::strcmp(chunk.id, "ANIMKEYS")) {
        // The last 4 bytes of each 32-byte key are not read. The quaternions stay as stored here;
        // Mod_PSK_LoadPoses flips them, where the bone number is worked out.
        Mod_PSK_BeginRecords(&m->keys, animname, chunk, 32, size, pos);
        for (int i = 0; i < m->keys.count; i++) {
            for (int k = 0; k < 3; k++)
                m->keys[i].origin[k] = Bytes_GetLittleFloat(r + 32 * i + 4 * k);
            for (int k = 0; k < 4; k++)
                m->keys[i].quat[k] = Bytes_GetLittleFloat(r + 32 * i + 12 + 4 * k);
        }
    } else if (std::strcmp(chunk.id, "ANIMHEAD")) {
        // ANIMHEAD is the one id passed over without a message.
        Con_Printf("%s: unknown chunk ID \"%s\"\n", animname, chunk.id);
    }
}

// Triangles grouped by material, each face in file order at its material's next slot.
void Mod_PSK_LoadTriangles(const psk_mesh_t &m)
{
    model_t *mod = loadmodel;
    const auto next = Mod_Alias_TempArray<int>(std::size_t(m.matts.count));
    for (int i = 0; i < m.faces.count; i++) {
        if (m.faces[i].matindex >= m.matts.count)
            Host_Error("%s: face->matindex %i >= nummatts %i", mod->name, m.faces[i].matindex, m.matts.count);
        mod->data_surfaces[m.faces[i].matindex].num_triangles++;
    }
    for (int j = 0, first = 0; j < m.matts.count; j++) {
        // Counts of 2, 0 and 3 give first triangles of 0, 2 and 2.
        mod->data_surfaces[j].num_firsttriangle = next[std::size_t(j)] = first;
        first += mod->data_surfaces[j].num_triangles;
    }
    for (int i = 0; i < m.faces.count; i++) {
        // The increment applies to the material's slot number, so its next face lands three ints
        // further on.
        int *out = mod->surfmesh.data_element3i + 3 * next[std::size_t(m.faces[i].matindex)]++;
        std::copy_n(m.faces[i].vtxwindex, 3, out);
    }
}

// The four largest weights of each wedge's point. The weights are grouped by
// point once, in file order, so each vertex reads only its own.
void Mod_PSK_LoadWeights(const psk_mesh_t &m)
{
    // One entry more than there are points, so that the weights of point p lie from first[p] up
    // to, but not including, first[p + 1].
    const auto first = Mod_Alias_TempArray<int>(std::size_t(m.pnts.count) + 1);
    const auto order = Mod_Alias_TempArray<int>(std::size_t(m.rawweights.count));
    // Counted one place up, so that the running sum turns counts into starts: 2, 0 and 1 weights
    // give 0, 2, 2, 3, and point 1 has an empty range.
    for (int i = 0; i < m.rawweights.count; i++)
        first[std::size_t(m.rawweights[i].pntsindex) + 1]++;
    for (int p = 0; p < m.pnts.count; p++)
        first[std::size_t(p) + 1] += first[std::size_t(p)];
    {
        // A separate cursor per point leaves first unchanged for the loop over vertices.
        const auto fill = Mod_Alias_TempArray<int>(std::size_t(m.pnts.count));
        for (int i = 0; i < m.rawweights.count; i++) {
            const int p = m.rawweights[i].pntsindex;
            order[std::size_t(first[std::size_t(p)] + fill[std::size_t(p)]++)] = i;
        }
    }
    // Wedges that share a point get the same weights, so seams stay closed when the bones move.
    for (int v = 0; v < m.vtxw.count; v++) {
        const int p = m.vtxw[v].pntsindex;
        skeletal_weights_t weights;
        for (int k = first[std::size_t(p)]; k < first[std::size_t(p) + 1]; k++) {
            const psk_rawweight_t &w = m.rawweights[order[std::size_t(k)]];
            Mod_Skeletal_RetainWeight(&weights, w.boneindex, w.weight);
        }
        Mod_Skeletal_SetVertexWeights(v, weights);
    }
    Mod_Skeletal_ShrinkBlends();
}

// Builds each bone's transform on top of its parent's and stores the inverse, which takes a vertex
// from model space into the bone's space.
void Mod_PSK_LoadBones(const psk_mesh_t &m)
{
    model_t *mod = loadmodel;
    mod->num_bones = m.bones.count;
    mod->data_bones = Mod_Alias_PoolArray<model_bone_t>(std::size_t(m.bones.count));
    mod->data_baseposeinverse = Mod_Alias_PoolArray<float>(12 * std::size_t(m.bones.count));
    const auto absolute = Mod_Alias_TempArray<mat4_t>(std::size_t(m.bones.count));
    for (int b = 0; b < m.bones.count; b++) {
        model_bone_t &bone = mod->data_bones[b];
        std::snprintf(bone.name, sizeof(bone.name), "%s", m.bones[b].name);
        bone.parent = m.bones[b].parent;
        // A first bone with parent 0 would be its own parent, so it is made the root.
        if (!b && bone.parent < 1)
            bone.parent = -1;
        // Parents must come before their children, because the parent's absolute matrix is read
        // just below. This also rules out loops.
        if (bone.parent >= b)
            Host_Error("%s bone[%i].parent >= %i", mod->name, b, b);
        const psk_bone_t &in = m.bones[b];
        mat4_t local, inverse;
        Mat4_FromOriginQuat(&local, in.origin[0], in.origin[1], in.origin[2], in.quat[0], in.quat[1], in.quat[2],
                            in.quat[3]);
        if (bone.parent >= 0)
            Mat4_Concat(&absolute[std::size_t(b)], &absolute[std::size_t(bone.parent)], &local);
        else
            absolute[std::size_t(b)] = local;
        Mat4_InvertSimple(&inverse, &absolute[std::size_t(b)]);
        Mat4_To12FloatRowMajor(&inverse, mod->data_baseposeinverse + 12 * std::size_t(b));
    }
}

// One scene per raw frame, one pose per key; or the reference skeleton alone.
void Mod_PSK_LoadPoses(const psk_mesh_t &m)
{
    model_t *mod = loadmodel;
    const int numbones = m.bones.count;
    mod->animscenes = Mod_Alias_PoolArray<animscene_t>(std::size_t(mod->numframes));
    mod->data_poses7s = Mod_Alias_PoolArray<std::int16_t>(7 * std::size_t(mod->num_poses) * std::size_t(numbones));
    // The largest origin coordinate of any pose sets one scale for the whole model, so it has to
    // be known before the first pose is encoded.
    float largest = 0;
    if (!m.anims.count) {
        mod->animscenes[0] = {.name = "base", .firstframe = 0, .framecount = 1, .loop = 1, .framerate = 10};
        for (int b = 0; b < numbones; b++)
            for (float o : m.bones[b].origin)
                largest = std::max(largest, std::fabs(o));
        Mod_Skeletal_SetPoseScale(largest);
        // These quaternions were already flipped by Mod_PSK_ReadBone, unlike those of the
        // animation keys.
        for (int b = 0; b < numbones; b++)
            Mod_Skeletal_EncodePose(mod->data_poses7s + 7 * b, m.bones[b].origin, m.bones[b].quat,
                                    mod->num_poseinvscale);
        return;
    }
    // The frame number runs on across animations: with 10 and 5 frames, the second one fills
    // scenes 10 to 14.
    for (int a = 0, frame = 0; a < m.anims.count; a++)
        for (int k = 0; k < m.anims[a].numrawframes; k++, frame++) {
            animscene_t &scene = mod->animscenes[frame];
            // Cut to the 31 characters a scene name holds.
            const std::string name = std::string(m.anims[a].name) + "_" + std::to_string(k);
            std::snprintf(scene.name, sizeof(scene.name), "%.31s", name.c_str());
            scene.firstframe = frame;
            scene.framecount = 1;
            scene.loop = 1;
            scene.framerate = m.anims[a].framerate;
        }
    for (int i = 0; i < m.keys.count; i++)
        for (float o : m.keys[i].origin)
            largest = std::max(largest, std::fabs(o));
    Mod_Skeletal_SetPoseScale(largest);
    for (int i = 0; i < m.keys.count; i++) {
        float quat[4];
        std::copy_n(m.keys[i].quat, 4, quat);
        // Key i belongs to bone i % numbones and gets the same flips as in Mod_PSK_ReadBone, so
        // poses agree with the reference skeleton.
        for (int k = i % numbones ? 0 : 1; k < (i % numbones ? 3 : 2); k++)
            quat[k] = -quat[k];
        Mod_Skeletal_EncodePose(mod->data_poses7s + 7 * i, m.keys[i].origin, quat, mod->num_poseinvscale);
    }
}

// Looks for the animation beside the model: models/ogre.psk leads to models/ogre.psa. If nothing
// is loaded, the animation arrays stay empty and the model still loads.
void Mod_PSK_LoadAnimationFile(psk_mesh_t *m, char *animname, std::size_t animnamesize)
{
    model_t *mod = loadmodel;
    std::snprintf(animname, animnamesize, "%s", mod->name);
    // Cuts only a dot in the last path part; in maps.old/tree the dot belongs to a directory and
    // stays.
    if (char *dot = std::strrchr(animname, '.'); dot && !std::strchr(dot, '/'))
        *dot = 0;
    const std::size_t length = std::strlen(animname);
    std::snprintf(animname + length, animnamesize - length, ".psa");
    std::int64_t size = 0;
    const mod_memblock_t<unsigned char> file(FS_LoadVirtualFile(animname, mod->mempool, true, &size));
    for (std::int64_t pos = 0; file && pos < size;) {
        const psk_chunk_t chunk = Mod_PSK_ReadChunk(animname, file.get(), size, &pos);
        Mod_PSK_ReadAnimChunk(m, animname, chunk, size, &pos);
    }
}

} // namespace

void Mod_PSKMODEL_Load(model_t *mod, void *buffer, void *bufferend)
{
    const unsigned char *data = static_cast<const unsigned char *>(buffer);
    const std::int64_t size = static_cast<const unsigned char *>(bufferend) - data;
    // The length is tested first so that the comparison stays inside the buffer. Nine bytes take
    // in the zero after the 8 letters, so a longer id does not match.
    if (size < PSK_CHUNKHEADERSIZE || std::memcmp(data, "ACTRHEAD", 9))
        Host_Error("Mod_PSKMODEL_Load: %s is not an Unreal Engine ActorX (.psk + .psa) model", mod->name);
    Mod_Skeletal_SetFormat(mod, "PSK");
    Mod_Alias_SetSlots(mod, Mod_Skeletal_AnimateVertices);
    psk_mesh_t m;
    char animname[128];
    // Starts at 0, so the ACTRHEAD header is walked over as a chunk of its own.
    for (std::int64_t pos = 0; pos < size;) {
        const psk_chunk_t chunk = Mod_PSK_ReadChunk(mod->name, data, size, &pos);
        Mod_PSK_ReadMeshChunk(&m, chunk, size, &pos);
    }
    Mod_PSK_LoadAnimationFile(&m, animname, sizeof(animname));
    // Past this check entry 0 exists in each of these arrays, which the replaced indices rely on,
    // and the bone count can be divided by.
    if (!m.pnts.count || !m.vtxw.count || !m.faces.count || !m.matts.count || !m.bones.count || !m.rawweights.count)
        Host_Error("%s: missing required chunks", mod->name);
    std::int64_t numframes = 1;
    if (m.anims.count) {
        numframes = 0;
        // Summed in 64 bits so that large counts do not wrap. A negative count adds INT_MIN, so -1
        // beside 10 frames gives a total far below 1, which is refused. With 30 frames and 20
        // bones, exactly 600 keys are needed.
        for (int a = 0; a < m.anims.count; a++)
            numframes += m.anims[a].numrawframes < 0 ? std::int64_t(INT_MIN) : m.anims[a].numrawframes;
        // Frames that do not make a whole pose set are as wrong as a short key chunk.
        if (numframes < 1 || numframes > INT_MAX || numframes * m.bones.count != m.keys.count)
            Host_Error("%s: %s has incorrect number of animation keys", animname, "ANIMKEYS");
    }
    mod->numframes = mod->num_poses = int(numframes);
    skinfile_t *skinfiles = Mod_Skeletal_LoadSkins();
    Mod_Skeletal_AllocMesh(m.vtxw.count, m.faces.count, true);
    Mod_Skeletal_AllocSurfaces(m.matts.count);
    for (int j = 0; j < m.matts.count; j++) {
        model_surface_t &surface = mod->data_surfaces[j];
        Mod_LoadTexturesFromSkinFiles(surface.texture, skinfiles, m.matts[j].name, m.matts[j].name);
        // Wedges are not grouped by material, so every surface spans the whole vertex range.
        surface.num_firstvertex = 0;
        surface.num_vertices = m.vtxw.count;
    }
    model_mesh_t &mesh = mod->surfmesh;
    for (int v = 0; v < m.vtxw.count; v++) {
        std::copy_n(m.pnts[m.vtxw[v].pntsindex].origin, 3, mesh.data_vertex3f + 3 * v);
        std::copy_n(m.vtxw[v].texcoord, 2, mesh.data_texcoordtexture2f + 2 * v);
    }
    Mod_PSK_LoadTriangles(m);
    Mod_PSK_LoadBones(m);
    Mod_PSK_LoadWeights(m);
    Mod_PSK_LoadPoses(m);
    Mod_FreeSkinFiles(skinfiles);
    skeletal_finish_t finish;
    // Mod_PSK_LoadBones has already filled data_baseposeinverse.
    finish.baseinverse = false;
    // The chunk readers take in no normals, so the mesh has none from the file.
    finish.normals = true;
    Mod_Skeletal_FinishMesh(finish);
}
