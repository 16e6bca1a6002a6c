// model_itm.cpp - INTERTOLVAMODEL skeletal meshes (versions 1 and 2): typed
// vertex arrays, joints, channel-compressed frame poses, named animations.
#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/common.h"
#include "core/console.h"
#include "core/host.h"
#include "core/mathlib.h"
#include "core/matrixlib.h"
#include "models/model_alias.h"
#include "models/model_mesh.h"
#include "models/model_skeletal.h"
#include "models/model_skin.h"

namespace {

// Checks a skeletal model file held in memory, then unpacks it into the loading model. Regions,
// channel counts, names and mesh ranges are tested first, because the readers that follow index
// the file without bounds tests of their own. Vertex array descriptors become typed pointers into
// the file buffer, and their contents are copied once the mesh arrays are allocated. The joints
// give the inverse base pose and, for a file without frames, the single pose; otherwise poses are
// decoded from packed 16-bit channels. A finishing step then derives the normals, texture vectors
// and bounds that the file lacks.
constexpr std::int64_t ITM_MAXBONEPOSES = 1 << 24;   // frames x joints; far beyond any model

// Bytes that must be present before a field is read; the last one taken, ofs_comment, ends at byte
// 116.
constexpr int ITM_HEADERSIZE = 124;

// Not laid over the file: Mod_ITM_ReadHeader fills it field by field, with the version from byte
// 16 and the rest from byte 28 on.
struct itm_header_t {
    std::uint32_t version, num_text, ofs_text, num_meshes, ofs_meshes, num_vertexarrays, num_vertexes,
        ofs_vertexarrays, num_triangles, ofs_triangles, ofs_adjacency, num_joints, ofs_joints, num_poses, ofs_poses,
        num_anims, ofs_anims, num_frames, num_framechannels, ofs_frames, ofs_bounds, num_comment, ofs_comment;
};

// The values are the type numbers stored in the array descriptors and also index
// itm_file_t::arrays, so their order is fixed.
enum itm_arraytype_t { ITM_POSITION, ITM_TEXCOORD, ITM_NORMAL, ITM_TANGENT, ITM_BLENDINDEXES, ITM_BLENDWEIGHTS,
                       ITM_COLOR, ITM_NUMARRAYTYPES };

struct itm_array_t {
    // Points into the file buffer. Null means the file has no usable array of this type, which is
    // how the rest of the loader tests for one.
    const unsigned char *data = nullptr;
    bool bytes = false;                    // unsigned bytes, else floats
};

struct itm_file_t {
    const unsigned char *data = nullptr;
    std::int64_t size = 0;
    itm_header_t h = {};
    itm_array_t arrays[ITM_NUMARRAYTYPES] = {};
};

// The caller must know that four bytes at this position lie in the file. Positions are 64-bit so
// that a header offset plus a record offset cannot wrap.
std::uint32_t Mod_ITM_U32(const itm_file_t &f, std::int64_t at)
{
    return std::uint32_t(Bytes_GetLittleLong(f.data + at));
}

float Mod_ITM_Float(const itm_file_t &f, std::int64_t at)
{
    return Bytes_GetLittleFloat(f.data + at);
}

// By division, so that no product of counts can wrap.
bool Mod_ITM_Fits(const itm_file_t &f, std::uint32_t offset, std::uint64_t count, std::int64_t recordsize)
{
    // Testing the offset first keeps the subtraction below from going negative. In a 100-byte
    // file, offset 40 leaves 60 bytes, so at most two 24-byte records fit.
    if (offset > f.size)
        return false;
    // A record size of zero, as for frames without channels, takes no room, so any count passes
    // and nothing is divided by zero.
    return !recordsize || count <= std::uint64_t((f.size - offset) / recordsize);
}

// The sizes and offsets of the header, each region inside the file.
bool Mod_ITM_CheckSizes(const itm_file_t &f)
{
    const itm_header_t &h = f.h;
    const bool v1 = h.version == 1;
    // Version 2 rotations have four components instead of three, which adds a float to each joint
    // and an offset and a scale to each pose. A zero offset means absent for adjacency and bounds
    // alone.
    return Mod_ITM_Fits(f, h.ofs_joints, h.num_joints, v1 ? 44 : 48) &&
           Mod_ITM_Fits(f, h.ofs_poses, h.num_poses, v1 ? 80 : 88) && Mod_ITM_Fits(f, h.ofs_text, h.num_text, 1) &&
           Mod_ITM_Fits(f, h.ofs_meshes, h.num_meshes, 24) &&
           Mod_ITM_Fits(f, h.ofs_vertexarrays, h.num_vertexarrays, 20) &&
           Mod_ITM_Fits(f, h.ofs_triangles, h.num_triangles, 12) &&
           (!h.ofs_adjacency || Mod_ITM_Fits(f, h.ofs_adjacency, h.num_triangles, 12)) &&
           Mod_ITM_Fits(f, h.ofs_anims, h.num_anims, 20) &&
           // 64 bits: the 32-bit product of the counts could wrap to a small size.
           Mod_ITM_Fits(f, h.ofs_frames, h.num_frames, 2 * std::int64_t(h.num_framechannels)) &&
           (!h.ofs_bounds || Mod_ITM_Fits(f, h.ofs_bounds, h.num_frames, 32)) &&
           Mod_ITM_Fits(f, h.ofs_comment, h.num_comment, 1);
}

// Channel values per frame (the set mask bits of every pose) within the stated channels.
bool Mod_ITM_CheckChannels(const itm_file_t &f)
{
    const itm_header_t &h = f.h;
    // Without frames no channel is read and the pose comes from the joints, so the pose records
    // need not agree with them.
    if (!h.num_frames)
        return true;
    // The frame count sizes the poses as an int; frames without channels take
    // no room in the file, so their poses are bounded here instead.
    if (h.num_poses != h.num_joints || h.num_frames > INT_MAX ||
        std::int64_t(h.num_frames) * h.num_joints > ITM_MAXBONEPOSES)
        return false;
    // Nine channels in version 1, ten in version 2. Higher bits are dropped because
    // Mod_ITM_LoadPoses takes no value for them either.
    const std::uint32_t channelbits = h.version == 1 ? 0x1FF : 0x3FF;
    const int posesize = h.version == 1 ? 80 : 88;
    std::int64_t channels = 0;
    // Two poses with masks 0x7 and 0x38 need 3 + 3 values, so num_framechannels must be at least
    // 6.
    for (std::uint32_t p = 0; p < h.num_poses; p++)
        channels += std::popcount(Mod_ITM_U32(f, h.ofs_poses + std::int64_t(p) * posesize + 4) & channelbits);
    // This bound keeps the running read position of Mod_ITM_LoadPoses inside the frame region,
    // whose size was checked from the stated channel count.
    return channels <= h.num_framechannels;
}

// Blend index bytes name joints.
bool Mod_ITM_CheckBlendIndexes(const itm_file_t &f)
{
    const itm_array_t &a = f.arrays[ITM_BLENDINDEXES];
    // Indexes are used only together with weights, so a lone array is ignored here as it is in
    // Mod_ITM_LoadVertices.
    if (!a.data || !f.arrays[ITM_BLENDWEIGHTS].data)
        return true;
    for (std::int64_t i = 0; i < 4 * std::int64_t(f.h.num_vertexes); i++)
        if (a.data[i] >= f.h.num_joints)
            return false;
    return true;
}

bool Mod_ITM_NameFits(const itm_file_t &f, std::uint32_t offset)
{
    // Without a text block any offset passes, since Mod_ITM_Name then gives an empty name without
    // using it.
    return !f.h.num_text || !f.h.ofs_text || offset < f.h.num_text;
}

// In both versions the translation lies at byte 8 of the record and the rotation at byte 20; only
// the record length differs.
std::int64_t Mod_ITM_JointAt(const itm_header_t &h, std::uint32_t j)
{
    return h.ofs_joints + (h.version == 1 ? 44 : 48) * std::int64_t(j);
}

void Mod_ITM_JointTranslate(const itm_file_t &f, std::uint32_t j, float t[3])
{
    for (int k = 0; k < 3; k++)
        t[k] = Mod_ITM_Float(f, Mod_ITM_JointAt(f.h, j) + 8 + 4 * k);
}

// Mesh ranges inside the vertex and triangle counts, names inside the text.
bool Mod_ITM_CheckMeshes(const itm_file_t &f)
{
    const itm_header_t &h = f.h;
    for (std::uint32_t i = 0; i < h.num_meshes; i++) {
        const std::int64_t at = h.ofs_meshes + 24 * std::int64_t(i);
        // The sums are made in 64 bits: a first vertex of 0xFFFFFFFF with a count of 2 would wrap
        // to 1 in 32 bits and pass.
        if (!Mod_ITM_NameFits(f, Mod_ITM_U32(f, at)) || !Mod_ITM_NameFits(f, Mod_ITM_U32(f, at + 4)) ||
            std::int64_t(Mod_ITM_U32(f, at + 8)) + Mod_ITM_U32(f, at + 12) > h.num_vertexes ||
            std::int64_t(Mod_ITM_U32(f, at + 16)) + Mod_ITM_U32(f, at + 20) > h.num_triangles)
            return false;
    }
    // Mod_ITM_Name subtracts the offset from num_text, so an offset past the text would wrap the
    // remaining length to a huge one.
    for (std::uint32_t j = 0; j < h.num_joints; j++)
        if (!Mod_ITM_NameFits(f, Mod_ITM_U32(f, Mod_ITM_JointAt(h, j))))
            return false;
    for (std::uint32_t a = 0; a < h.num_anims; a++)
        if (!Mod_ITM_NameFits(f, Mod_ITM_U32(f, h.ofs_anims + 20 * std::int64_t(a))))
            return false;
    return true;
}

// A name of the text block, cut at its end; empty without text.
void Mod_ITM_Name(const itm_file_t &f, std::uint32_t offset, char *out, std::size_t outsize)
{
    if (!f.h.num_text || !f.h.ofs_text) {
        out[0] = 0;
        return;
    }
    Mod_Alias_CopyName(out, outsize, f.data + f.h.ofs_text + offset, f.h.num_text - offset);
}

// A descriptor with an unknown type, an unexpected component count or format, or data outside the
// file is skipped and so looks the same as a missing one. Of two usable descriptors of one type,
// the later wins.
void Mod_ITM_ReadArrays(itm_file_t *f)
{
    const itm_header_t &h = f->h;
    for (std::uint32_t i = 0; i < h.num_vertexarrays; i++) {
        const std::int64_t at = h.ofs_vertexarrays + 20 * std::int64_t(i);
        const std::uint32_t type = Mod_ITM_U32(*f, at), format = Mod_ITM_U32(*f, at + 8);
        const std::uint32_t size = Mod_ITM_U32(*f, at + 12), offset = Mod_ITM_U32(*f, at + 16);
        if (type >= ITM_NUMARRAYTYPES || (format != 1 && format != 7))
            continue;
        // Components per vertex, in the order of itm_arraytype_t.
        constexpr std::uint32_t sizes[ITM_NUMARRAYTYPES] = {3, 2, 3, 4, 4, 4, 4};
        // Of the two formats let through above, 1 is read as unsigned bytes and 7 as floats. Blend
        // data must be bytes, colours may be either, and the other types must be floats.
        const bool bytes = format == 1;
        const bool byteonly = type == ITM_BLENDINDEXES || type == ITM_BLENDWEIGHTS;
        if (size != sizes[type] || (byteonly && !bytes) || (!byteonly && type != ITM_COLOR && bytes))
            continue;
        // The vertex loops rely on this check: 100 float positions need 100 * 3 components of 4
        // bytes, or 1200 bytes from the offset.
        if (!Mod_ITM_Fits(*f, offset, std::int64_t(h.num_vertexes) * size, bytes ? 1 : 4))
            continue;
        f->arrays[type] = {f->data + offset, bytes};
    }
}

// Builds each joint's inverse base matrix from its parent's, which must already be finished. The
// rotations are also kept for Mod_ITM_LoadPoses, which uses them when the file has no frames.
void Mod_ITM_LoadJoints(const itm_file_t &f, float (*rotations)[4])
{
    model_t *mod = loadmodel;
    const itm_header_t &h = f.h;
    mod->data_bones = Mod_Alias_PoolArray<model_bone_t>(h.num_joints);
    mod->data_baseposeinverse = Mod_Alias_PoolArray<float>(12 * std::size_t(h.num_joints));
    for (int j = 0; j < int(h.num_joints); j++) {
        const std::int64_t at = Mod_ITM_JointAt(h, std::uint32_t(j));
        model_bone_t &bone = mod->data_bones[j];
        Mod_ITM_Name(f, Mod_ITM_U32(f, at), bone.name, sizeof(bone.name));
        bone.parent = int(Mod_ITM_U32(f, at + 4));
        // A parent must come before its child, or its matrix would be read before it is written.
        // This also rules out cycles.
        if (bone.parent >= j)
            Host_Error("%s bone[%i].parent >= %i", mod->name, j, j);
        // Any negative parent marks a root and is stored as -1.
        bone.parent = std::max(bone.parent, -1);
        float t[3];
        Mod_ITM_JointTranslate(f, std::uint32_t(j), t);
        float *q = rotations[j];
        // Version 1 stores x, y and z only; w is derived when the pose is encoded.
        for (int k = 0; k < (h.version == 1 ? 3 : 4); k++)
            q[k] = Mod_ITM_Float(f, at + 20 + 4 * k);
        if (h.version == 2) {
            // Negating all four components leaves a rotation unchanged, so the quaternion can be
            // scaled to unit length with w at or below zero. The sign matters because the matrix
            // call below gets only x, y and z. For example, (0, 0, 0, 2) is multiplied by -0.5 and
            // becomes (0, 0, 0, -1).
            const float sign = q[3] > 0 ? -1.0f : 1.0f;
            const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
            const float k = length > 0 ? sign / length : sign;
            for (int c = 0; c < 4; c++)
                q[c] *= k;
        }
        mat4_t local, inverse, parentinverse, product;
        Mat4_FromOriginQuatXYZ(&local, t[0], t[1], t[2], q[0], q[1], q[2]);
        Mat4_InvertSimple(&inverse, &local);
        // The inverse of parent times local is the inverse of local times the inverse of parent,
        // in that order. The parent's matrix already includes its own ancestors, so one product is
        // enough at any depth.
        if (bone.parent >= 0) {
            Mat4_From12FloatRowMajor(&parentinverse, mod->data_baseposeinverse + 12 * bone.parent);
            Mat4_Concat(&product, &inverse, &parentinverse);
            inverse = product;
        }
        Mat4_To12FloatRowMajor(&inverse, mod->data_baseposeinverse + 12 * j);
    }
}

void Mod_ITM_LoadScenes(const itm_file_t &f)
{
    model_t *mod = loadmodel;
    const itm_header_t &h = f.h;
    // There is at least one scene, matching mod->numframes. Without animations a looping scene of
    // one pose fills it, so the caller can read the first scene when it sets isanimated.
    mod->animscenes = Mod_Alias_PoolArray<animscene_t>(std::max<std::size_t>(h.num_anims, 1));
    if (!h.num_anims)
        mod->animscenes[0] = {.name = "static", .firstframe = 0, .framecount = 1, .loop = 1, .framerate = 10};
    for (std::uint32_t a = 0; a < h.num_anims; a++) {
        const std::int64_t at = h.ofs_anims + 20 * std::int64_t(a);
        animscene_t &scene = mod->animscenes[a];
        Mod_ITM_Name(f, Mod_ITM_U32(f, at), scene.name, sizeof(scene.name));
        // A scene past the poses would have every pose lookup read beyond them.
        Mod_Scene_ClampToPoses(mod, &scene, int(Mod_ITM_U32(f, at + 4)), int(Mod_ITM_U32(f, at + 8)));
        scene.framerate = Mod_ITM_Float(f, at + 12);
        // Only the lowest bit of the word decides looping.
        scene.loop = Mod_ITM_U32(f, at + 16) & 1;
    }
}

// A version 1 rotation has w derived, never above 0.
void Mod_ITM_DeriveW(float q[4])
{
    // In a unit quaternion, w squared is 1 minus the other squares: (0.6, 0, 0) leaves 0.64, so w
    // is -0.8. If the squares add up to more than 1, w becomes 0 instead of the root of a negative
    // number.
    const float n = 1 - q[0] * q[0] - q[1] * q[1] - q[2] * q[2];
    q[3] = n > 0 ? -std::sqrt(n) : 0.0f;
}

// Encodes each pose as seven 16-bit values per joint, in two passes. The first finds the largest
// translation coordinate, from which the scale is set; the second encodes with that scale, so the
// passes cannot be merged.
void Mod_ITM_LoadPoses(const itm_file_t &f, const float (*rotations)[4])
{
    model_t *mod = loadmodel;
    const itm_header_t &h = f.h;
    // A pose record has 8 bytes ending in the mask, then an offset and a scale per channel, all
    // floats: 8 + 2 * 9 * 4 = 80, or 8 + 2 * 10 * 4 = 88.
    const int numchannels = h.version == 1 ? 9 : 10, posesize = h.version == 1 ? 80 : 88;
    mod->data_poses7s = Mod_Alias_PoolArray<std::int16_t>(7 * std::size_t(mod->num_poses) * h.num_joints);
    float largest = 0;
    // The joints' own transforms become the single pose; the caller has set num_poses to 1 for
    // this case.
    if (!h.num_frames) {
        for (std::uint32_t j = 0; j < h.num_joints; j++) {
            float t[3];
            Mod_ITM_JointTranslate(f, j, t);
            for (float c : t)
                largest = std::max(largest, std::fabs(c));
        }
        Mod_Skeletal_SetPoseScale(largest);
        for (std::uint32_t j = 0; j < h.num_joints; j++) {
            float t[3], q[4];
            Mod_ITM_JointTranslate(f, j, t);
            std::copy_n(rotations[j], 4, q);
            if (h.version == 1)
                Mod_ITM_DeriveW(q);
            Mod_Skeletal_EncodePose(mod->data_poses7s + 7 * j, t, q, mod->num_poseinvscale);
        }
        return;
    }
    for (std::uint32_t p = 0; p < h.num_poses; p++)
        for (int c = 0; c < 3; c++) {
            const std::int64_t at = h.ofs_poses + std::int64_t(posesize) * p;
            const float offset = Mod_ITM_Float(f, at + 8 + 4 * c);
            const float scale = Mod_ITM_Float(f, at + 8 + 4 * (numchannels + c));
            // A value is offset + scale * n with n from 0 to 65535, so its extremes lie at the two
            // ends. An offset of -10 with a scale of 0.001 reaches 55.535. Channels with a clear
            // mask bit are counted too, which can only widen the range.
            largest = std::max({largest, std::fabs(offset), std::fabs(offset + scale * 65535.0f)});
        }
    Mod_Skeletal_SetPoseScale(largest);
    // The values are packed without any index, so one position runs through frames, poses and
    // channels in file order. Skipping or reordering a channel would shift every value after it.
    std::int64_t value = h.ofs_frames;
    for (std::uint32_t frame = 0; frame < h.num_frames; frame++)
        for (std::uint32_t p = 0; p < h.num_poses; p++) {
            const std::int64_t at = h.ofs_poses + std::int64_t(posesize) * p;
            const std::uint32_t mask = Mod_ITM_U32(f, at + 4);
            float channel[10];
            for (int c = 0; c < numchannels; c++) {
                channel[c] = Mod_ITM_Float(f, at + 8 + 4 * c);
                // A clear bit leaves the channel at its offset and takes no space. With mask 0x5
                // only channels 0 and 2 read a value, moving the position by 4 bytes.
                if (mask & (1u << c)) {
                    // The cast makes the stored word unsigned, so 0xFFFF counts as 65535 and not
                    // as -1.
                    channel[c] += std::uint16_t(Bytes_GetLittleShort(f.data + value)) *
                                  Mod_ITM_Float(f, at + 8 + 4 * (numchannels + c));
                    value += 2;
                }
            }
            // Channels 0 to 2 are the translation, and the next three or four the rotation. The
            // last three are decoded to keep the read position right, but are not encoded.
            float q[4] = {channel[3], channel[4], channel[5], h.version == 1 ? 0.0f : channel[6]};
            if (h.version == 1)
                Mod_ITM_DeriveW(q);
            // Poses lie frame by frame: with 20 joints, joint 3 of frame 2 starts at 7 * 43 = 301.
            Mod_Skeletal_EncodePose(mod->data_poses7s + 7 * (std::size_t(frame) * h.num_poses + p), channel, q,
                                    mod->num_poseinvscale);
        }
}

void Mod_ITM_LoadBounds(const itm_file_t &f)
{
    model_t *mod = loadmodel;
    const itm_header_t &h = f.h;
    float mins[3] = {}, maxs[3] = {}, xy = 0, r = 0;
    for (std::uint32_t i = 0; i < h.num_frames; i++) {
        const std::int64_t at = h.ofs_bounds + 32 * std::int64_t(i);
        for (int k = 0; k < 3; k++) {
            // The first frame replaces the initial zeros; merging with them would force the origin
            // into the box.
            mins[k] = i ? std::min(mins[k], Mod_ITM_Float(f, at + 4 * k)) : Mod_ITM_Float(f, at + 4 * k);
            maxs[k] = i ? std::max(maxs[k], Mod_ITM_Float(f, at + 12 + 4 * k)) : Mod_ITM_Float(f, at + 12 + 4 * k);
        }
        xy = std::max(xy, Mod_ITM_Float(f, at + 24));
        r = std::max(r, Mod_ITM_Float(f, at + 28));
    }
    std::copy_n(mins, 3, mod->normalmins);
    std::copy_n(maxs, 3, mod->normalmaxs);
    Mod_SetRotatedBounds(mod, xy, r);
}

// The output must not overlap either input, since each component is written before the next is
// computed.
void Mod_ITM_Cross(const float *a, const float *b, float *out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// The index counts components, not vertices or bytes. A byte of 51 gives 0.2, while floats are
// taken as stored.
float Mod_ITM_Component(const itm_array_t &a, std::int64_t i)
{
    return a.bytes ? a.data[i] * (1.0f / 255) : Bytes_GetLittleFloat(a.data + 4 * i);
}

// Positions, texture coordinates, normals, tangents, blends and colours.
void Mod_ITM_LoadVertices(const itm_file_t &f)
{
    model_t *mod = loadmodel;
    model_mesh_t &mesh = mod->surfmesh;
    const std::int64_t n = f.h.num_vertexes;
    const itm_array_t *a = f.arrays;
    // These two arrays are not tested for null: the caller refuses a file with vertices that lacks
    // either, and without vertices the loops do not run.
    for (std::int64_t i = 0; i < 3 * n; i++)
        mesh.data_vertex3f[i] = Mod_ITM_Component(a[ITM_POSITION], i);
    for (std::int64_t i = 0; i < 2 * n; i++)
        mesh.data_texcoordtexture2f[i] = Mod_ITM_Component(a[ITM_TEXCOORD], i);
    if (a[ITM_NORMAL].data)
        for (std::int64_t i = 0; i < 3 * n; i++)
            mesh.data_normal3f[i] = Mod_ITM_Component(a[ITM_NORMAL], i);
    // The t vector is a cross product of normal and tangent, so both arrays are needed. If either
    // is missing, the caller asks Mod_Skeletal_FinishMesh for the texture vectors.
    if (a[ITM_NORMAL].data && a[ITM_TANGENT].data)
        for (std::int64_t v = 0; v < n; v++) {
            float *s = mesh.data_svector3f + 3 * v, *t = mesh.data_tvector3f + 3 * v;
            const float *normal = mesh.data_normal3f + 3 * v;
            for (int k = 0; k < 3; k++)
                s[k] = Mod_ITM_Component(a[ITM_TANGENT], 4 * v + k);
            // The fourth component serves only as a sign, and swapping the operands negates the
            // product. With normal (0, 0, 1) and s (1, 0, 0), a positive sign gives t = (0, 1, 0)
            // and a negative one (0, -1, 0).
            if (Mod_ITM_Component(a[ITM_TANGENT], 4 * v + 3) < 0)
                Mod_ITM_Cross(s, normal, t);
            else
                Mod_ITM_Cross(normal, s, t);
        }
    if (a[ITM_BLENDINDEXES].data && a[ITM_BLENDWEIGHTS].data)
        for (std::int64_t v = 0; v < n; v++) {
            skeletal_blend_t blend;
            for (int k = 0; k < 4; k++) {
                blend.index[k] = a[ITM_BLENDINDEXES].data[4 * v + k];
                blend.influence[k] = a[ITM_BLENDWEIGHTS].data[4 * v + k];
            }
            mesh.data_vertexblend[v] = std::uint16_t(Mod_Skeletal_FindOrAddBlend(mod, &blend));
            std::copy_n(blend.index, 4, mesh.data_skeletalindex4ub + 4 * v);
            std::copy_n(blend.influence, 4, mesh.data_skeletalweight4ub + 4 * v);
        }
    if (a[ITM_COLOR].data)
        for (std::int64_t i = 0; i < 4 * n; i++)
            mesh.data_lightmapcolor4f[i] = Mod_ITM_Component(a[ITM_COLOR], i);
}

void Mod_ITM_LoadTriangles(const itm_file_t &f)
{
    model_mesh_t &mesh = loadmodel->surfmesh;
    const std::int64_t n = 3 * std::int64_t(f.h.num_triangles);
    // The earlier checks covered the size of this region but not the indexes in it, so they are
    // validated against the vertex count after the copy.
    for (std::int64_t i = 0; i < n; i++)
        mesh.data_element3i[i] = int(Mod_ITM_U32(f, f.h.ofs_triangles + 4 * i));
    Mod_ValidateElements(mesh.data_element3i, mesh.num_triangles, 0, mesh.num_vertices, __FILE__, __LINE__);
}

// Stored neighbours over those found; one at or past the triangle count is none.
void Mod_ITM_LoadAdjacency(const itm_file_t &f)
{
    model_mesh_t &mesh = loadmodel->surfmesh;
    if (!f.h.ofs_adjacency || !mesh.data_neighbor3i)
        return;
    for (std::int64_t i = 0; i < 3 * std::int64_t(f.h.num_triangles); i++) {
        const std::uint32_t t = Mod_ITM_U32(f, f.h.ofs_adjacency + 4 * i);
        // The unsigned comparison turns 0xFFFFFFFF, like any other value too large, into -1.
        mesh.data_neighbor3i[i] = t < f.h.num_triangles ? int(t) : -1;
    }
}

// Mod_ITM_CheckMeshes has already held the vertex and triangle ranges within the totals, so they
// are copied without another test.
void Mod_ITM_LoadSurfaces(const itm_file_t &f, const skinfile_t *skinfiles)
{
    model_t *mod = loadmodel;
    for (std::uint32_t i = 0; i < f.h.num_meshes; i++) {
        const std::int64_t at = f.h.ofs_meshes + 24 * std::int64_t(i);
        model_surface_t &surface = mod->data_surfaces[i];
        char meshname[64], material[64];
        Mod_ITM_Name(f, Mod_ITM_U32(f, at), meshname, sizeof(meshname));
        Mod_ITM_Name(f, Mod_ITM_U32(f, at + 4), material, sizeof(material));
        Mod_LoadTexturesFromSkinFiles(surface.texture, skinfiles, meshname, material);
        surface.num_firstvertex = int(Mod_ITM_U32(f, at + 8));
        surface.num_vertices = int(Mod_ITM_U32(f, at + 12));
        surface.num_firsttriangle = int(Mod_ITM_U32(f, at + 16));
        surface.num_triangles = int(Mod_ITM_U32(f, at + 20));
    }
}

void Mod_ITM_ReadHeader(itm_file_t *f)
{
    // Listed in file order, so entry i is read from byte 28 + 4 * i: ofs_text, entry 1, from 32
    // and ofs_comment, entry 21, from 112. Moving an entry changes which bytes it gets.
    std::uint32_t *fields[] = {&f->h.num_text,       &f->h.ofs_text,      &f->h.num_meshes,
                               &f->h.ofs_meshes,     &f->h.num_vertexarrays, &f->h.num_vertexes,
                               &f->h.ofs_vertexarrays, &f->h.num_triangles, &f->h.ofs_triangles,
                               &f->h.ofs_adjacency,  &f->h.num_joints,    &f->h.ofs_joints,
                               &f->h.num_poses,      &f->h.ofs_poses,     &f->h.num_anims,
                               &f->h.ofs_anims,      &f->h.num_frames,    &f->h.num_framechannels,
                               &f->h.ofs_frames,     &f->h.ofs_bounds,    &f->h.num_comment,
                               &f->h.ofs_comment};
    f->h.version = Mod_ITM_U32(*f, 16);
    for (std::size_t i = 0; i < std::size(fields); i++)
        *fields[i] = Mod_ITM_U32(*f, 28 + 4 * std::int64_t(i));
}

} // namespace

void Mod_INTERTOLVAMODEL_Load(model_t *mod, void *buffer, void *bufferend)
{
    itm_file_t f;
    f.data = static_cast<const unsigned char *>(buffer);
    f.size = static_cast<const unsigned char *>(bufferend) - f.data;
    // Comes first because the magic test and Mod_ITM_ReadHeader read without looking at the size.
    if (f.size < ITM_HEADERSIZE)
        Host_Error("Mod_INTERTOLVAMODEL_Load: %s is not an Inter-Tolva Model %d", mod->name, int(f.size));
    // Sixteen bytes are compared: the 15 letters and the terminating zero.
    if (std::memcmp(f.data, "INTERTOLVAMODEL", 16))
        Host_Error("Mod_INTERTOLVAMODEL_Load: %s is not an Inter-Tolva Model", mod->name);
    Mod_ITM_ReadHeader(&f);
    const itm_header_t &h = f.h;
    if (h.version != 1 && h.version != 2)
        Host_Error("Mod_INTERTOLVAMODEL_Load: only version 1 and 2 models are currently supported (name = %s)",
                   mod->name);
    Mod_Skeletal_SetFormat(mod, "ITM");
    // The order matters: the other two checks read pose, mesh, joint and scene records, so the
    // regions must have passed first. A failure here or below prints a message and returns before
    // any mesh is allocated.
    if (!Mod_ITM_CheckSizes(f) || !Mod_ITM_CheckChannels(f) || !Mod_ITM_CheckMeshes(f)) {
        Con_Printf("%s has invalid size or offset information\n", mod->name);
        return;
    }
    Mod_ITM_ReadArrays(&f);
    if (!Mod_ITM_CheckBlendIndexes(f)) {
        Con_Printf("%s has invalid size or offset information\n", mod->name);
        return;
    }
    const bool blends = f.arrays[ITM_BLENDINDEXES].data && f.arrays[ITM_BLENDWEIGHTS].data;
    // Triangles need vertices to index, and the frames blends to move them.
    if ((h.num_vertexes > 0 && (!f.arrays[ITM_POSITION].data || !f.arrays[ITM_TEXCOORD].data ||
                                ((h.num_anims || h.num_frames) && !blends))) ||
        (!h.num_vertexes && h.num_triangles)) {
        Con_Printf("%s is missing vertex array data\n", mod->name);
        return;
    }
    Mod_Alias_SetSlots(mod, Mod_Skeletal_AnimateVertices);
    skinfile_t *skinfiles = Mod_Skeletal_LoadSkins();
    // These counts are set before the loaders run: Mod_ITM_LoadPoses sizes its array from
    // num_poses, and the scenes are clamped to the poses. Both are at least 1, even for a file
    // without animations.
    mod->numframes = std::max<int>(int(h.num_anims), 1);
    mod->num_bones = int(h.num_joints);
    mod->num_poses = std::max<int>(int(h.num_frames), 1);
    Mod_Skeletal_AllocMesh(int(h.num_vertexes), int(h.num_triangles), true);
    if (f.arrays[ITM_COLOR].data)
        mod->surfmesh.data_lightmapcolor4f = Mod_Alias_PoolArray<float>(4 * std::size_t(h.num_vertexes));
    Mod_Skeletal_AllocSurfaces(int(h.num_meshes));
    {
        // Carries the rotations from the joint loader to the pose loader and is released at the
        // end of this block.
        const auto rotations = Mod_Alias_TempArray<float[4]>(h.num_joints);
        Mod_ITM_LoadJoints(f, rotations.get());
        Mod_ITM_LoadScenes(f);
        model_mesh_t &mesh = mod->surfmesh;
        // Has to follow Mod_ITM_LoadScenes, which fills the first scene.
        mesh.isanimated = mod->num_bones > 1 || mod->numframes > 1 || mod->animscenes[0].framecount > 1;
        Mod_ITM_LoadPoses(f, rotations.get());
    }
    if (h.ofs_bounds)
        Mod_ITM_LoadBounds(f);
    Mod_ITM_LoadTriangles(f);
    Mod_ITM_LoadVertices(f);
    Mod_ITM_LoadSurfaces(f, skinfiles);
    Mod_FreeSkinFiles(skinfiles);
    skeletal_finish_t finish;
    // Mod_ITM_LoadJoints has already written the inverse base pose.
    finish.baseinverse = false;
    // Only what the file did not supply is computed: one with normals but no tangents keeps its
    // normals and gets texture vectors.
    finish.normals = !f.arrays[ITM_NORMAL].data;
    finish.texturevectors = !(f.arrays[ITM_NORMAL].data && f.arrays[ITM_TANGENT].data);
    finish.bounds = !h.ofs_bounds;
    finish.animatedfrombounds = false;
    Mod_Skeletal_FinishMesh(finish);
    // Runs after the finishing step so that the stored neighbours are not overwritten by computed
    // ones.
    Mod_ITM_LoadAdjacency(f);
}
