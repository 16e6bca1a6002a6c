// model_harnest.cpp - the two big-endian skeletal formats: HARNEST (rigid,
// one bone per vertex, a render list per shader) and GLIMMERFEN (weighted
// vertices, one mesh per shader, a pose set per frame).
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/common.h"
#include "core/console.h"
#include "core/host.h"
#include "core/mathlib.h"
#include "models/model_alias.h"
#include "models/model_mesh.h"
#include "models/model_skeletal.h"
#include "models/model_skin.h"

namespace {

// Bytes on disk per record. The loops below step by reading fields, so a record's reads must add
// up to its size: a scene is 32 (name) + 28 (skipped) + 4 * 4 = 76, a bone 32 + 4 + 4 = 40, a
// vertex 4 + 12 = 16.
constexpr int HRN_HEADERSIZE = 140, HRN_SCENESIZE = 76, HRN_BONESIZE = 40, HRN_VERTSIZE = 16;
// One bone matrix: 12 big-endian floats, three rows of four with the translation in the fourth
// column.
constexpr int SKEL_MATRIXSIZE = 48;
// A frame is 32 (name) + 32 (skipped) + 4 (offset) = 68 bytes, a weight 12 (origin) + 4
// (influence) + 12 (normal) + 4 (bone) = 32.
constexpr int VXM_HEADERSIZE = 80, VXM_BONESIZE = 40, VXM_MESHSIZE = 56, VXM_FRAMESIZE = 68, VXM_WEIGHTSIZE = 32;

// A view of the caller's buffer; it owns nothing, so the buffer must stay alive for the whole
// load.
struct skelfile_t {
    unsigned char *data = nullptr;
    int size = 0;
    const char *loader = nullptr;          // names the refusals
};

skelfile_t Mod_Skel_File(model_t *mod, void *buffer, void *bufferend, const char *loader)
{
    const std::ptrdiff_t size = static_cast<unsigned char *>(bufferend) - static_cast<unsigned char *>(buffer);
    // Tested before the cast below, because the readers hold sizes as int and a larger value would
    // be cut short.
    if (size > INT_MAX)
        Host_Error("%s: %s is too large", loader, mod->name);
    return {static_cast<unsigned char *>(buffer), int(size), loader};
}

// A reader over count records of recordsize bytes at offset; a host error
// naming what when they do not lie inside the file.
msgbuffer_t Mod_Skel_Region(const skelfile_t &file, std::int64_t offset, std::int64_t count, int recordsize,
                            const char *what)
{
    msgbuffer_t whole;
    SZ_InitReadBuffer(&whole, file.data, file.size);
    // The check works on the 64-bit values and comes first; only a region known to fit is narrowed
    // to int and turned into a pointer below.
    if (!SZ_RegionFits(&whole, {offset, count, recordsize}))
        Host_Error("%s: %s has %s outside the file", file.loader, loadmodel->name, what);
    msgbuffer_t region;
    // The new reader covers just the region, so its readcount starts at 0 and its cursize is the
    // region's length, which the render list code relies on.
    SZ_InitReadBuffer(&region, file.data + offset, int(count * recordsize));
    return region;
}

// A block of a HARNEST file, in bytes from the file's start. Just the poses and the render list
// are sized by length; the other blocks take their size from the header's counts.
struct skellump_t {
    int start = 0, length = 0;
};

skellump_t Mod_Skel_ReadLump(msgbuffer_t *r)
{
    skellump_t lump;
    lump.start = SZ_ReadBigLong(r);
    lump.length = SZ_ReadBigLong(r);
    return lump;
}

// Takes size bytes from the reader however short the name is, so the next read starts at the
// following field.
void Mod_Skel_ReadName(msgbuffer_t *r, char *out, std::size_t outsize, int size)
{
    Mod_Alias_CopyName(out, outsize, SZ_ReadSpace(r, size), std::size_t(size));
}

void Mod_Skel_ReadFloats(msgbuffer_t *r, float *out, int count)
{
    for (int i = 0; i < count; i++)
        out[i] = SZ_ReadBigFloat(r);
}

// Parents must come before their children, which lets the matrices be chained in one forward pass.
// Negative values pass as "no parent"; both callers then clamp them to -1.
void Mod_Skel_CheckParent(int bone, int parent)
{
    if (parent >= bone)
        Host_Error("%s bone[%i].parent >= %i", loadmodel->name, bone, bone);
}

// The raw matrices of pose 0 chained through the parents, no scaling.
void Mod_Skel_BaseMatrices(const float *pose0, float (*base)[3][4])
{
    const model_t *mod = loadmodel;
    // Ascending order matters: base[parent] is already finished when bone b needs it, since the
    // bone loaders refuse parent >= b. The bones must therefore be loaded before this runs.
    for (int b = 0; b < mod->num_bones; b++) {
        float raw[3][4];
        std::memcpy(raw, pose0 + 12 * b, sizeof(raw));
        const int parent = mod->data_bones[b].parent;
        if (parent >= 0)
            Mat3x4_Concat(base[parent], raw, base[b]);
        else
            std::memcpy(base[b], raw, sizeof(raw));
    }
}

// Must run before the bone number indexes the base matrices. It reads loadmodel->num_bones, so the
// bones have to be loaded first; vertex is used just for the message.
void Mod_Skel_CheckBone(const char *what, int vertex, int bone)
{
    if (bone < 0 || bone >= loadmodel->num_bones)
        Host_Error("%s %s[%i] %i is outside the bones 0..%i", loadmodel->name, what, vertex, bone,
                   loadmodel->num_bones - 1);
}

// --- HARNEST ---------------------------------------------------------------------------------

struct hrn_header_t {
    int type = 0;
    float mins[3] = {}, maxs[3] = {}, radius = 0;
    int numverts = 0, numtris = 0, numshaders = 0, numbones = 0, numscenes = 0;
    skellump_t scenes, poses, bones, vertbonecounts, verts, texcoords, renderlist, shaders;
};

// The order of the reads is the layout of the header, so fields can't be moved around here.
hrn_header_t Mod_HRN_ReadHeader(msgbuffer_t *r)
{
    hrn_header_t h;
    // Steps over the 12 signature bytes, which the loader has already compared.
    SZ_ReadSpace(r, 12);
    h.type = SZ_ReadBigLong(r);
    SZ_ReadBigLong(r);
    Mod_Skel_ReadFloats(r, h.mins, 3);
    Mod_Skel_ReadFloats(r, h.maxs, 3);
    h.radius = SZ_ReadBigFloat(r);
    h.numverts = SZ_ReadBigLong(r);
    h.numtris = SZ_ReadBigLong(r);
    h.numshaders = SZ_ReadBigLong(r);
    h.numbones = SZ_ReadBigLong(r);
    h.numscenes = SZ_ReadBigLong(r);
    // The order of this list is the order of the blocks' start and length pairs on disk.
    for (skellump_t *lump : {&h.scenes, &h.poses, &h.bones, &h.vertbonecounts, &h.verts, &h.texcoords,
                             &h.renderlist, &h.shaders})
        *lump = Mod_Skel_ReadLump(r);
    return h;
}

void Mod_HRN_SetBounds(const hrn_header_t &h)
{
    model_t *mod = loadmodel;
    std::copy_n(h.mins, 3, mod->normalmins);
    std::copy_n(h.maxs, 3, mod->normalmaxs);
    // The larger distance from the origin on x, and below on y, whichever side it lies on.
    const float a = std::max(std::fabs(h.mins[0]), std::fabs(h.maxs[0]));
    const float b = std::max(std::fabs(h.mins[1]), std::fabs(h.maxs[1]));
    // The radius for turning about the vertical axis is the distance to the farthest box corner in
    // the xy plane, but no more than the full radius. With mins (-3, -4), maxs (2, 1) and radius 6
    // it is sqrt(9 + 16) = 5; with radius 4 it is 4.
    Mod_SetRotatedBounds(mod, std::min(h.radius, std::sqrt(a * a + b * b)), h.radius);
}

// numposes is what the pose block really holds, so a scene can't start or end past the matrices
// that get loaded.
void Mod_HRN_LoadScenes(const skelfile_t &file, const hrn_header_t &h, int numposes)
{
    model_t *mod = loadmodel;
    msgbuffer_t r = Mod_Skel_Region(file, h.scenes.start, h.numscenes, HRN_SCENESIZE, "scenes");
    mod->animscenes = Mod_Alias_PoolArray<animscene_t>(std::size_t(h.numscenes));
    for (int i = 0; i < h.numscenes; i++) {
        animscene_t &scene = mod->animscenes[i];
        Mod_Skel_ReadName(&r, scene.name, sizeof(scene.name), 32);
        SZ_ReadSpace(&r, 28);
        scene.framerate = SZ_ReadBigFloat(&r);
        const int flags = SZ_ReadBigLong(&r);
        scene.firstframe = SZ_ReadBigLong(&r);
        scene.framecount = SZ_ReadBigLong(&r);
        // Bit 0 of the flags means "don't loop", hence the negation.
        scene.loop = !(flags & 1);
        // The unsigned compare also refuses negative numbers: -1 becomes 4294967295.
        if (unsigned(scene.firstframe) >= unsigned(numposes))
            Host_Error("%s scene->firstframe (%i) >= numposes (%i)", mod->name, scene.firstframe, numposes);
        // Added in 64 bits, since two large ints could wrap to a negative sum and pass. Ending
        // exactly at the last pose is fine: with 10 poses, 6 + 4 is accepted.
        if (std::int64_t(scene.firstframe) + scene.framecount > numposes)
            Host_Error("%s scene->firstframe (%i) + framecount (%i) >= numposes (%i)", mod->name, scene.firstframe,
                       scene.framecount, numposes);
        if (scene.framerate < 0)
            Host_Error("%s scene->framerate (%f) < 0", mod->name, double(scene.framerate));
    }
}

void Mod_HRN_LoadBones(const skelfile_t &file, const hrn_header_t &h)
{
    model_t *mod = loadmodel;
    msgbuffer_t r = Mod_Skel_Region(file, h.bones.start, h.numbones, HRN_BONESIZE, "bones");
    // Set before any vertex is read, because the bone check and the matrix chaining both take
    // their limit from it.
    mod->num_bones = h.numbones;
    mod->data_bones = Mod_Alias_PoolArray<model_bone_t>(std::size_t(h.numbones));
    for (int b = 0; b < h.numbones; b++) {
        model_bone_t &bone = mod->data_bones[b];
        Mod_Skel_ReadName(&r, bone.name, sizeof(bone.name), 32);
        bone.flags = SZ_ReadBigLong(&r);
        bone.parent = SZ_ReadBigLong(&r);
        Mod_Skel_CheckParent(b, bone.parent);
        // Turns any negative parent into -1, the one value for a root bone.
        bone.parent = std::max(bone.parent, -1);
    }
    // One count per vertex. A vertex record has room for a single bone and position, so a count
    // other than 1 can't be loaded and is refused.
    msgbuffer_t counts = Mod_Skel_Region(file, h.vertbonecounts.start, h.numverts, 4, "vertex bone counts");
    for (int v = 0; v < h.numverts; v++)
        if (SZ_ReadBigLong(&counts) != 1)
            Host_Error("%s bonecount[%i] != 1 (vertex weight support is impossible in this format)", mod->name, v);
}

void Mod_HRN_LoadVertices(const skelfile_t &file, const hrn_header_t &h, const float *pose0)
{
    model_t *mod = loadmodel;
    model_mesh_t &mesh = mod->surfmesh;
    const auto base = Mod_Alias_TempArray<float[3][4]>(std::size_t(h.numbones));
    // Vertices are stored relative to their bone, so pose 0 is chained into bone-to-model matrices
    // first. This needs the parents from Mod_HRN_LoadBones.
    Mod_Skel_BaseMatrices(pose0, base.get());
    msgbuffer_t r = Mod_Skel_Region(file, h.verts.start, h.numverts, HRN_VERTSIZE, "vertices");
    for (int v = 0; v < h.numverts; v++) {
        const int bone = SZ_ReadBigLong(&r);
        float p[3];
        Mod_Skel_ReadFloats(&r, p, 3);
        Mod_Skel_CheckBone("vertex", v, bone);
        const float(*m)[4] = base[std::size_t(bone)];
        // Rotates the point by the bone's rows and adds the translation: with an unrotated bone at
        // (10, 0, 0), the point (1, 2, 3) lands at (11, 2, 3).
        for (int k = 0; k < 3; k++)
            mesh.data_vertex3f[3 * v + k] = m[k][0] * p[0] + m[k][1] * p[1] + m[k][2] * p[2] + m[k][3];
        // A rigid vertex needs no blend entry of its own; the bone number itself serves as the
        // blend index.
        mesh.data_vertexblend[v] = std::uint16_t(bone);
        mesh.data_skeletalindex4ub[4 * v] = std::uint8_t(bone);
        // 255 is full weight, given to the first of the vertex's four slots; the other three
        // aren't written here.
        mesh.data_skeletalweight4ub[4 * v] = 255;
    }
    msgbuffer_t st = Mod_Skel_Region(file, h.texcoords.start, h.numverts, 8, "texture coordinates");
    for (int v = 0; v < h.numverts; v++) {
        mesh.data_texcoordtexture2f[2 * v] = SZ_ReadBigFloat(&st);
        // The second coordinate is flipped, so 0.25 in the file becomes 0.75. GLIMMERFEN
        // coordinates are taken unflipped.
        mesh.data_texcoordtexture2f[2 * v + 1] = 1 - SZ_ReadBigFloat(&st);
    }
}

void Mod_HRN_CorruptRenderList()
{
    Host_Error("%s corrupt renderlist (wrong size)", loadmodel->name);
}

// Surface ranges and triangles, wound the other way, from the render list.
void Mod_HRN_LoadRenderList(const skelfile_t &file, const hrn_header_t &h, const skinfile_t *skinfiles)
{
    model_t *mod = loadmodel;
    model_mesh_t &mesh = mod->surfmesh;
    // Each triangle takes three 4-byte indices and each shader one 4-byte count: 10 triangles and
    // 2 shaders make 120 + 8 = 128 bytes. The sum is done in 64 bits so that large counts don't
    // wrap.
    const std::int64_t expected = std::int64_t(h.numtris) * 12 + std::int64_t(h.numshaders) * 4;
    if (h.renderlist.length != expected)
        Host_Error("%s renderlist is wrong size (%i bytes, should be %i bytes)", mod->name, h.renderlist.length,
                   int(expected));
    msgbuffer_t r = Mod_Skel_Region(file, h.renderlist.start, h.renderlist.length, 1, "a render list");
    msgbuffer_t names = Mod_Skel_Region(file, h.shaders.start, h.numshaders, 32, "shader names");
    // Runs on across the shaders, so each surface's triangles follow those of the one before.
    int triangles = 0;
    for (int s = 0; s < h.numshaders; s++) {
        if (r.cursize - r.readcount < 4)
            Mod_HRN_CorruptRenderList();
        const int count = SZ_ReadBigLong(&r);
        // Dividing the bytes left, rather than multiplying count by 12, keeps a huge count from
        // overflowing the test.
        if (count < 0 || count > (r.cursize - r.readcount) / 12)
            Mod_HRN_CorruptRenderList();
        model_surface_t &surface = mod->data_surfaces[s];
        surface.num_firsttriangle = triangles;
        surface.num_triangles = count;
        int lowest = INT_MAX, highest = -1;
        for (int t = 0; t < count; t++, triangles++) {
            int *out = mesh.data_element3i + 3 * triangles;
            // Filling the corners from last to first reverses the winding: 5, 6, 7 in the file is
            // stored as 7, 6, 5.
            for (int k = 2; k >= 0; k--) {
                out[k] = SZ_ReadBigLong(&r);
                // Also catches negative indices through the cast. A bad index ends the load here,
                // while GLIMMERFEN has its indices repaired instead.
                if (unsigned(out[k]) >= unsigned(h.numverts))
                    Host_Error("%s corrupt renderlist (out of bounds index)", mod->name);
                lowest = std::min(lowest, out[k]);
                highest = std::max(highest, out[k]);
            }
        }
        // A shader without triangles gets the empty range at vertex 0.
        surface.num_firstvertex = count ? lowest : 0;
        // The range spans the lowest to the highest index used, so it may take in vertices of
        // other surfaces: indices between 4 and 9 give first vertex 4 and 6 vertices.
        surface.num_vertices = count ? highest + 1 - lowest : 0;
        char shadername[33];
        Mod_Skel_ReadName(&names, shadername, sizeof(shadername), 32);
        Mod_LoadTexturesFromSkinFiles(surface.texture, skinfiles, shadername, shadername);
    }
    // Bytes left over mean the shaders' counts add up to less than numtris: counts of 4 and 5 for
    // 10 triangles leave 12 bytes.
    if (r.readcount != r.cursize)
        Mod_HRN_CorruptRenderList();
}

} // namespace

// Checks the file, then fills mod in an order the helpers depend on: bones before vertices, mesh
// and surfaces allocated before they are written, matrices read before the vertices that pose 0
// places. Most helpers write to loadmodel rather than take mod, so the two must be the same model.
void Mod_HARNESTMODEL_Load(model_t *mod, void *buffer, void *bufferend)
{
    const skelfile_t file = Mod_Skel_File(mod, buffer, bufferend, "Mod_HARNESTMODEL_Load");
    // The size is tested first so that the compare doesn't read past a short file. These are 12
    // letters without a terminating zero.
    if (file.size < 12 || std::memcmp(file.data, "HARNESTMODEL", 12))
        Host_Error("Mod_HARNESTMODEL_Load: %s is not a harnest model", mod->name);
    msgbuffer_t header = Mod_Skel_Region(file, 0, 1, HRN_HEADERSIZE, "its header");
    const hrn_header_t h = Mod_HRN_ReadHeader(&header);
    if (h.type != 1)
        Host_Error("Mod_HARNESTMODEL_Load: only type 1 (skeletal pose) models are currently supported (name = %s)",
                   mod->name);
    Mod_Skeletal_SetFormat(mod, "HRN");
    // A model without geometry is no error: it is reported and left with its format set but no
    // mesh or animation slots. The same goes for one without animations below.
    if (h.numtris < 1 || h.numverts < 3 || h.numshaders < 1) {
        Con_Printf("%s has no geometry\n", mod->name);
        return;
    }
    if (h.numscenes < 1 || h.poses.length < SKEL_MATRIXSIZE) {
        Con_Printf("%s has no animations\n", mod->name);
        return;
    }
    // Also guards the division by numbones that gives the pose count.
    if (h.numbones < 1)
        Host_Error("Mod_HARNESTMODEL_Load: %s has no bones", mod->name);
    Mod_Alias_SetSlots(mod, Mod_Skeletal_AnimateVertices);
    mod->numframes = h.numscenes;
    skinfile_t *skinfiles = Mod_Skeletal_LoadSkins();
    Mod_HRN_SetBounds(h);
    // Whole poses in the block: 4800 bytes with 5 bones are 4800 / 48 / 5 = 20, and a remainder is
    // ignored. If the block is too short for one pose this is 0, and the scene loader then refuses
    // the first scene, so pose 0 exists by the time the vertices need it.
    const int numposes = h.poses.length / SKEL_MATRIXSIZE / h.numbones;
    Mod_HRN_LoadScenes(file, h, numposes);
    Mod_HRN_LoadBones(file, h);
    // Every array the counts size must come from bytes inside the file.
    Mod_Skel_Region(file, h.verts.start, h.numverts, HRN_VERTSIZE, "vertices");
    Mod_Skel_Region(file, h.renderlist.start, h.numtris, 12, "a render list");
    Mod_Skel_Region(file, h.shaders.start, h.numshaders, 32, "shader names");
    mod->num_poses = numposes;
    Mod_Skeletal_AllocMesh(h.numverts, h.numtris, true);
    Mod_Skeletal_AllocSurfaces(h.numshaders);
    msgbuffer_t poses =
        Mod_Skel_Region(file, h.poses.start, std::int64_t(numposes) * h.numbones, SKEL_MATRIXSIZE, "poses");
    const auto matrices = Mod_Alias_TempArray<float>(12 * std::size_t(numposes) * std::size_t(h.numbones));
    // The int product can't overflow: numposes * numbones is at most poses.length / 48, so twelve
    // times that is at most a quarter of the length.
    Mod_Skel_ReadFloats(&poses, matrices.get(), 12 * numposes * h.numbones);
    Mod_Skeletal_PosesFromMatrices(matrices.get());
    // Uses the start of the same array, where pose 0 lies, in its raw unscaled form.
    Mod_HRN_LoadVertices(file, h, matrices.get());
    Mod_HRN_LoadRenderList(file, h, skinfiles);
    Mod_FreeSkinFiles(skinfiles);
    skeletal_finish_t finish;
    // HARNEST vertices carry no normals, so they are asked for here; GLIMMERFEN reads its own and
    // keeps the default.
    finish.normals = true;
    Mod_Skeletal_FinishMesh(finish);
}

// --- GLIMMERFEN ------------------------------------------------------------------------------

namespace {

struct vxm_header_t {
    int type = 0;
    float mins[3] = {}, maxs[3] = {}, yawradius = 0, allradius = 0;
    // The offsets count bytes from the start of the file, as do those in the mesh and frame
    // records.
    int num_bones = 0, num_meshes = 0, num_frames = 0, ofs_bones = 0, ofs_meshes = 0, ofs_frames = 0;
};

struct vxm_mesh_t {
    char shadername[33] = {};
    int num_verts = 0, num_tris = 0, ofs_verts = 0, ofs_texcoords = 0, ofs_indices = 0;
};

vxm_header_t Mod_VXM_ReadHeader(msgbuffer_t *r)
{
    vxm_header_t h;
    // Skips the 16 signature bytes, compared by the loader before this is called.
    SZ_ReadSpace(r, 16);
    h.type = SZ_ReadBigLong(r);
    SZ_ReadBigLong(r);
    Mod_Skel_ReadFloats(r, h.mins, 3);
    Mod_Skel_ReadFloats(r, h.maxs, 3);
    h.yawradius = SZ_ReadBigFloat(r);
    h.allradius = SZ_ReadBigFloat(r);
    for (int *field : {&h.num_bones, &h.num_meshes, &h.num_frames, &h.ofs_bones, &h.ofs_meshes, &h.ofs_frames})
        *field = SZ_ReadBigLong(r);
    return h;
}

vxm_mesh_t Mod_VXM_ReadMesh(msgbuffer_t *r)
{
    vxm_mesh_t m;
    Mod_Skel_ReadName(r, m.shadername, sizeof(m.shadername), 32);
    m.num_verts = SZ_ReadBigLong(r);
    m.num_tris = SZ_ReadBigLong(r);
    m.ofs_verts = SZ_ReadBigLong(r);
    m.ofs_texcoords = SZ_ReadBigLong(r);
    m.ofs_indices = SZ_ReadBigLong(r);
    // The last word isn't used, but it must be read: it completes the 56 bytes, so the next call
    // starts at the next mesh.
    SZ_ReadBigLong(r);
    return m;
}

void Mod_VXM_SetBounds(const vxm_header_t &h)
{
    model_t *mod = loadmodel;
    std::copy_n(h.mins, 3, mod->normalmins);
    std::copy_n(h.maxs, 3, mod->normalmaxs);
    // Both radii come straight from the header; nothing is derived from the box as it is for
    // HARNEST.
    Mod_SetRotatedBounds(mod, h.yawradius, h.allradius);
}

void Mod_VXM_LoadBones(const skelfile_t &file, const vxm_header_t &h)
{
    model_t *mod = loadmodel;
    msgbuffer_t r = Mod_Skel_Region(file, h.ofs_bones, h.num_bones, VXM_BONESIZE, "bones");
    mod->num_bones = h.num_bones;
    mod->data_bones = Mod_Alias_PoolArray<model_bone_t>(std::size_t(h.num_bones));
    for (int b = 0; b < h.num_bones; b++) {
        model_bone_t &bone = mod->data_bones[b];
        Mod_Skel_ReadName(&r, bone.name, sizeof(bone.name), 32);
        // Here the parent comes before the flags, the reverse of the HARNEST bone record.
        bone.parent = SZ_ReadBigLong(&r);
        bone.flags = SZ_ReadBigLong(&r);
        Mod_Skel_CheckParent(b, bone.parent);
        bone.parent = std::max(bone.parent, -1);
    }
}

// One scene per frame and the raw matrices of every frame, frame-major.
mod_memblock_t<float> Mod_VXM_LoadFrames(const skelfile_t &file, const vxm_header_t &h)
{
    model_t *mod = loadmodel;
    msgbuffer_t r = Mod_Skel_Region(file, h.ofs_frames, h.num_frames, VXM_FRAMESIZE, "frames");
    mod->animscenes = Mod_Alias_PoolArray<animscene_t>(std::size_t(h.num_frames));
    // Floats per frame. With 5 bones this is 60, so the matrices of frame 2 start at float 120.
    const std::size_t perframe = 12 * std::size_t(h.num_bones);
    auto matrices = Mod_Alias_TempArray<float>(perframe * std::size_t(h.num_frames));
    for (int f = 0; f < h.num_frames; f++) {
        animscene_t &scene = mod->animscenes[f];
        Mod_Skel_ReadName(&r, scene.name, sizeof(scene.name), 32);
        SZ_ReadSpace(&r, 32);
        // Each frame becomes a scene of its own with a single pose, so scene, frame and pose
        // numbers are the same. Loop and rate are fixed values, not read from the file.
        scene.firstframe = f;
        scene.framecount = 1;
        scene.loop = 1;
        scene.framerate = 10;
        // The last word of the frame record is the offset of that frame's matrices, so frames may
        // lie anywhere in the file. Reading it also moves r on to the next record.
        msgbuffer_t poses =
            Mod_Skel_Region(file, SZ_ReadBigLong(&r), h.num_bones, SKEL_MATRIXSIZE, "frame bone positions");
        Mod_Skel_ReadFloats(&poses, matrices.get() + perframe * std::size_t(f), 12 * h.num_bones);
    }
    return matrices;
}

// The four largest weights of the vertex at r; position and normal from the base matrices.
void Mod_VXM_LoadVertex(const skelfile_t &file, msgbuffer_t *r, int v, const float (*base)[3][4])
{
    model_mesh_t &mesh = loadmodel->surfmesh;
    // Where this vertex starts in the file, worked out from the reader's own base, because the
    // region check below counts from the file's start.
    const std::int64_t at = r->data - file.data + r->readcount;
    const int numweights = SZ_ReadBigLong(r);
    // The weights follow the 4-byte count, so a vertex varies in size: with 2 weights it takes 4 +
    // 2 * 32 = 68 bytes.
    msgbuffer_t w = Mod_Skel_Region(file, at + 4, numweights, VXM_WEIGHTSIZE, "vertex weights");
    r->readcount += w.cursize;             // inside the file: the region above fits
    skeletal_weights_t weights;
    float *position = mesh.data_vertex3f + 3 * v, *normal = mesh.data_normal3f + 3 * v;
    for (int i = 0; i < numweights; i++) {
        float origin[3], influence, n[3];
        Mod_Skel_ReadFloats(&w, origin, 3);
        influence = SZ_ReadBigFloat(&w);
        Mod_Skel_ReadFloats(&w, n, 3);
        const int bone = SZ_ReadBigLong(&w);
        Mod_Skel_CheckBone("weight bonenum of vertex", v, bone);
        const float(*m)[4] = base[bone];
        for (int k = 0; k < 3; k++) {
            // Only the translation is multiplied by influence; the origin is used as already
            // weighted in the file. Two unrotated bones at x = 10 and x = 20, each with influence
            // 0.5 and origin x = 1, give (1 + 5) + (1 + 10) = 17. The += needs the position and
            // normal to start at zero.
            position[k] += m[k][0] * origin[0] + m[k][1] * origin[1] + m[k][2] * origin[2] + m[k][3] * influence;
            normal[k] += m[k][0] * n[0] + m[k][1] * n[1] + m[k][2] * n[2];
        }
        // Each weight counts towards the base position and normal above, even one that isn't among
        // the four kept for animation.
        Mod_Skeletal_RetainWeight(&weights, bone, influence);
    }
    Mod_Skeletal_SetVertexWeights(v, weights);
}

// vt and tt are the model-wide numbers of this mesh's first vertex and triangle, that is, the
// totals of the meshes loaded before it.
void Mod_VXM_LoadMesh(const skelfile_t &file, const vxm_mesh_t &m, int index, int vt, int tt,
                      const float (*base)[3][4], const skinfile_t *skinfiles)
{
    model_t *mod = loadmodel;
    model_mesh_t &mesh = mod->surfmesh;
    model_surface_t &surface = mod->data_surfaces[index];
    surface.num_firsttriangle = tt;
    surface.num_triangles = m.num_tris;
    surface.num_firstvertex = vt;
    surface.num_vertices = m.num_verts;
    msgbuffer_t indices = Mod_Skel_Region(file, m.ofs_indices, m.num_tris, 12, "mesh indices");
    // The file's indices count from the mesh's own first vertex, so vt is added, and the corners
    // are filled backwards to reverse the winding: with vt = 100, a triangle 0, 1, 2 is stored as
    // 102, 101, 100.
    for (int t = 0; t < m.num_tris; t++)
        for (int k = 2; k >= 0; k--)
            // Wrapping keeps a wild index wild; the validation below repairs it.
            mesh.data_element3i[3 * (tt + t) + k] = int(std::uint32_t(SZ_ReadBigLong(&indices)) + std::uint32_t(vt));
    msgbuffer_t st = Mod_Skel_Region(file, m.ofs_texcoords, m.num_verts, 8, "mesh texture coordinates");
    Mod_Skel_ReadFloats(&st, mesh.data_texcoordtexture2f + 2 * vt, 2 * m.num_verts);
    msgbuffer_t verts;
    // Runs to the end of the file, since the length of the vertex block isn't known until each
    // weight count has been read. The loader has already checked that ofs_verts lies inside the
    // file.
    SZ_InitReadBuffer(&verts, file.data + m.ofs_verts, file.size - m.ofs_verts);
    for (int v = 0; v < m.num_verts; v++)
        Mod_VXM_LoadVertex(file, &verts, vt + v, base);
    Mod_LoadTexturesFromSkinFiles(surface.texture, skinfiles, m.shadername, m.shadername);
    // Runs once the indices are written, limiting them to this mesh's vertices, vt to vt +
    // num_verts - 1.
    Mod_ValidateElements(mesh.data_element3i + 3 * tt, m.num_tris, vt, m.num_verts, __FILE__, __LINE__);
}

} // namespace

// Goes over the mesh records twice: first to check them and add up the sizes for one shared
// allocation, then to load each mesh behind the one before. Bones and frames are loaded in
// between, because the vertices need the parents and the matrices of frame 0.
void Mod_GLIMMERFENMODEL_Load(model_t *mod, void *buffer, void *bufferend)
{
    const skelfile_t file = Mod_Skel_File(mod, buffer, bufferend, "Mod_GLIMMERFENMODEL_Load");
    // The 16 bytes are 15 letters and the terminating zero of the literal.
    if (file.size < 16 || std::memcmp(file.data, "GLIMMERFENMODEL", 16))
        Host_Error("Mod_GLIMMERFENMODEL_Load: %s is not a glimmerfen model", mod->name);
    msgbuffer_t header = Mod_Skel_Region(file, 0, 1, VXM_HEADERSIZE, "its header");
    const vxm_header_t h = Mod_VXM_ReadHeader(&header);
    if (h.type != 2)
        Host_Error("Mod_GLIMMERFENMODEL_Load: only type 2 (hierarchical skeletal pose) models are currently "
                   "supported (name = %s)",
                   mod->name);
    Mod_Skeletal_SetFormat(mod, "VXM");
    if (h.num_bones == 0 || h.num_meshes == 0) {
        Con_Printf("%s has no geometry\n", mod->name);
        return;
    }
    if (h.num_frames == 0) {
        Con_Printf("%s has no frames\n", mod->name);
        return;
    }
    Mod_Alias_SetSlots(mod, Mod_Skeletal_AnimateVertices);
    Mod_VXM_SetBounds(h);
    skinfile_t *skinfiles = Mod_Skeletal_LoadSkins();
    msgbuffer_t meshes = Mod_Skel_Region(file, h.ofs_meshes, h.num_meshes, VXM_MESHSIZE, "meshes");
    // Summed in 64 bits, so that many large meshes can't wrap the totals before they are tested.
    std::int64_t numvertices = 0, numtriangles = 0;
    for (int i = 0; i < h.num_meshes; i++) {
        const vxm_mesh_t m = Mod_VXM_ReadMesh(&meshes);
        // Each vertex holds at least its weight count.
        Mod_Skel_Region(file, m.ofs_verts, m.num_verts, 4, "mesh vertices");
        Mod_Skel_Region(file, m.ofs_indices, m.num_tris, 12, "mesh indices");
        // Bad indices are repaired to the mesh's first vertex, which must exist.
        if (m.num_tris && !m.num_verts)
            Host_Error("Mod_GLIMMERFENMODEL_Load: %s: mesh %i has triangles but no vertices", mod->name, i);
        numvertices += m.num_verts;
        numtriangles += m.num_tris;
    }
    // The arrays hold up to four entries per vertex and three indices per triangle, and those
    // positions are computed as int.
    if (numvertices > INT_MAX / 4 || numtriangles > INT_MAX / 3)
        Host_Error("Mod_GLIMMERFENMODEL_Load: %s has too many vertices or triangles", mod->name);
    mod->numframes = mod->num_poses = h.num_frames;
    Mod_Skeletal_AllocMesh(int(numvertices), int(numtriangles), true);
    Mod_Skeletal_AllocSurfaces(h.num_meshes);
    Mod_VXM_LoadBones(file, h);
    const mod_memblock_t<float> matrices = Mod_VXM_LoadFrames(file, h);
    Mod_Skeletal_PosesFromMatrices(matrices.get());
    {
        const auto base = Mod_Alias_TempArray<float[3][4]>(std::size_t(h.num_bones));
        Mod_Skel_BaseMatrices(matrices.get(), base.get());
        // Rewinds the mesh records for the second pass.
        SZ_BeginReading(&meshes);
        int vt = 0, tt = 0;
        for (int i = 0; i < h.num_meshes; i++) {
            const vxm_mesh_t m = Mod_VXM_ReadMesh(&meshes);
            Mod_VXM_LoadMesh(file, m, i, vt, tt, base.get(), skinfiles);
            // Moves on to the next free slots: meshes of 100 and 50 vertices start at 0 and 100.
            vt += m.num_verts;
            tt += m.num_tris;
        }
    }
    // Comes after the last mesh, when no more vertex weights will be set.
    Mod_Skeletal_ShrinkBlends();
    // The surfaces' textures are looked up while the meshes load, so the skin files can't be
    // released earlier.
    Mod_FreeSkinFiles(skinfiles);
    Mod_Skeletal_FinishMesh(skeletal_finish_t{});
}
