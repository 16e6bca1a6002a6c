// model_jdp3.cpp - the third game's tagged morph models ("JDP3", version 15):
// meshes with their own materials, whole-frame vertex sets and attachment tags.
#include <algorithm>
#include <climits>
#include <cstring>

#include "core/common.h"
#include "core/host.h"
#include "models/model_alias.h"
#include "models/model_mesh.h"
#include "models/model_procmesh.h"
#include "models/model_skeletal.h"
#include "models/model_skin.h"

namespace {

// Loads a morph model by walking its chain of meshes twice. The first walk checks each mesh and
// adds up vertices and triangles, so that the shared arrays can be allocated in one go; the second
// copies each mesh into its own slice of them. Scenes and tags are read before either walk.
// Offsets in the file header count from the start of the file, those in a mesh header from the
// start of that mesh. The helpers write to loadmodel, and bad input ends the load through
// Host_Error.
constexpr int JDP3_VERSION = 15;
constexpr int JDP3_HEADERSIZE = 108;
constexpr int JDP3_MESHHEADERSIZE = 108;
constexpr int JDP3_FRAMESIZE = 56;
constexpr int JDP3_TAGSIZE = 112;

// The counts are known not to be negative, but the offsets are kept as read and tested only when
// Mod_JDP3_Region or Mod_JDP3_ReadMesh uses them.
struct jdp3_header_t {
    int numframes, numtags, nummeshes, ofs_frames, ofs_tags, ofs_meshes;
};

// A mesh header, its counts checked and every region it names inside the file.
struct jdp3_mesh_t {
    std::int64_t start = 0;
    const unsigned char *header = nullptr;
    // Unlike the other two counts, numshaders may be negative; anything below 1 is treated as no
    // shader.
    int numshaders = 0, numverts = 0, numtris = 0;
    // Relative to start, and ofs_end is also the distance to the next mesh.
    int ofs_tris = 0, ofs_shaders = 0, ofs_st = 0, ofs_verts = 0, ofs_end = 0;
};

[[noreturn]] void Mod_JDP3_Outside(const char *what)
{
    Host_Error("Mod_JDP3_Load: %s has %s outside the file", loadmodel->name, what);
}

// Negative counts are refused here because the callers use them as array sizes and loop limits.
int Mod_JDP3_Count(const unsigned char *p, const char *what)
{
    const int value = Bytes_GetLittleLong(p);
    if (value < 0)
        Host_Error("Mod_JDP3_Load: %s has invalid %s %i", loadmodel->name, what, value);
    return value;
}

// count records of itemsize bytes at offset, inside the file.
const unsigned char *Mod_JDP3_Region(const mod_filebytes_t &file, std::int64_t offset, std::int64_t count,
                                     std::int64_t itemsize, const char *what)
{
    if (!Mod_Alias_ArrayFits(file, offset, count, itemsize))
        Mod_JDP3_Outside(what);
    return file.data + offset;
}

bool Mod_JDP3_HasMagic(const unsigned char *p)
{
    return !std::memcmp(p, "JDP3", 4);
}

// Changes nothing in the model, so the loader can call it for the same mesh in both walks and get
// the same result.
jdp3_mesh_t Mod_JDP3_ReadMesh(const mod_filebytes_t &file, std::int64_t start, int numframes)
{
    jdp3_mesh_t m;
    m.start = start;
    m.header = Mod_JDP3_Region(file, start, 1, JDP3_MESHHEADERSIZE, "a mesh");
    if (!Mod_JDP3_HasMagic(m.header))
        Host_Error("Mod_JDP3_Load: invalid mesh identifier (not JDP3)");
    // The vertex region is sized from this count and Mod_JDP3_LoadMesh loops over the model's
    // frames, so a mesh with fewer frames would be read past its end.
    if (Bytes_GetLittleLong(m.header + 72) != numframes)
        Host_Error("Mod_JDP3_Load: mesh numframes differs from header");
    m.numshaders = Bytes_GetLittleLong(m.header + 76);
    m.numverts = Mod_JDP3_Count(m.header + 80, "mesh vertex count");
    m.numtris = Mod_JDP3_Count(m.header + 84, "mesh triangle count");
    m.ofs_tris = Bytes_GetLittleLong(m.header + 88);
    m.ofs_shaders = Bytes_GetLittleLong(m.header + 92);
    m.ofs_st = Bytes_GetLittleLong(m.header + 96);
    m.ofs_verts = Bytes_GetLittleLong(m.header + 100);
    m.ofs_end = Bytes_GetLittleLong(m.header + 104);
    // A mesh ends after it starts, so the chain of meshes always advances.
    if (m.ofs_end <= 0)
        Mod_JDP3_Outside("a mesh end");
    Mod_JDP3_Region(file, start + m.ofs_tris, m.numtris, 12, "mesh triangles");
    // Only the first shader name is used, so only its 64 bytes have to be in the file.
    if (m.numshaders >= 1)
        Mod_JDP3_Region(file, start + m.ofs_shaders, 1, 64, "a mesh shader");
    Mod_JDP3_Region(file, start + m.ofs_st, m.numverts, 8, "mesh texture coordinates");
    // Each frame holds a full set of 8-byte vertices: 10 frames of 100 vertices take 8000 bytes.
    // The product is made in 64 bits so that it cannot wrap.
    Mod_JDP3_Region(file, start + m.ofs_verts, std::int64_t(numframes) * m.numverts, 8, "mesh vertices");
    return m;
}

// There is one record per tag and frame, and the file's order is kept in data_tags.
void Mod_JDP3_LoadTags(const mod_filebytes_t &file, const jdp3_header_t &h)
{
    model_t *mod = loadmodel;
    const std::int64_t count = std::int64_t(h.numframes) * h.numtags;
    const unsigned char *tags = Mod_JDP3_Region(file, h.ofs_tags, count, JDP3_TAGSIZE, "tags");
    mod->num_tagframes = h.numframes;
    mod->num_tags = h.numtags;
    mod->data_tags = Mod_Alias_PoolArray<model_tag_t>(std::size_t(count));
    for (std::int64_t i = 0; i < count; i++) {
        const unsigned char *in = tags + i * JDP3_TAGSIZE;
        model_tag_t &tag = mod->data_tags[i];
        Mod_Alias_CopyName(tag.name, sizeof(tag.name), in, 64);
        // The file has three floats at byte 64 and nine at byte 76. They change places here: the
        // nine fill matrix entries 0 to 8 and the three entries 9 to 11.
        for (int k = 0; k < 9; k++)
            tag.matrix[k] = Bytes_GetLittleFloat(in + 76 + 4 * k);
        for (int k = 0; k < 3; k++)
            tag.matrix[9 + k] = Bytes_GetLittleFloat(in + 64 + 4 * k);
    }
}

void Mod_JDP3_LoadScenes(const mod_filebytes_t &file, const jdp3_header_t &h)
{
    model_t *mod = loadmodel;
    Mod_Alias_MakeSkinScenes(mod->numskins);
    const unsigned char *frames =
        Mod_JDP3_Region(file, h.ofs_frames, h.numframes, JDP3_FRAMESIZE, "frames");
    mod->animscenes = Mod_Alias_PoolArray<animscene_t>(std::size_t(h.numframes));
    for (int f = 0; f < h.numframes; f++) {
        animscene_t &scene = mod->animscenes[f];
        Mod_Alias_CopyName(scene.name, sizeof(scene.name), frames + std::int64_t(f) * JDP3_FRAMESIZE + 40, 16);
        // Each frame becomes a looping scene of its own with a single pose, so scene and frame
        // numbers are equal.
        scene.firstframe = f;
        scene.framecount = 1;
        scene.loop = 1;
        scene.framerate = 10;
    }
}

// The mesh's part of the model arrays, from vertex vt and triangle tt on.
void Mod_JDP3_LoadMesh(const mod_filebytes_t &file, const jdp3_mesh_t &m, int index, int vt, int tt,
                       const skinfile_t *skinfiles)
{
    model_t *mod = loadmodel;
    model_mesh_t &mesh = mod->surfmesh;
    // Starts as the plain mesh order; the loader sorts the surfaces by material at the end.
    mod->sortedmodelsurfaces[index] = index;
    model_surface_t &surface = mod->data_surfaces[index];
    surface.texture = &mod->data_textures[index];
    surface.num_firsttriangle = tt;
    surface.num_triangles = m.numtris;
    surface.num_firstvertex = vt;
    surface.num_vertices = m.numverts;
    const unsigned char *tris = file.data + m.start + m.ofs_tris;
    // Indexes in the file count from the mesh's first vertex, so vt is added: index 5 of a mesh
    // starting at vertex 200 becomes 205.
    for (int i = 0; i < 3 * m.numtris; i++)
        // Wrapping keeps a wild index wild; the validation below repairs it.
        mesh.data_element3i[3 * std::size_t(tt) + std::size_t(i)] =
            int(std::uint32_t(Bytes_GetLittleLong(tris + 4 * i)) + std::uint32_t(vt));
    const unsigned char *st = file.data + m.start + m.ofs_st;
    for (int i = 0; i < 2 * m.numverts; i++)
        mesh.data_texcoordtexture2f[2 * std::size_t(vt) + std::size_t(i)] = Bytes_GetLittleFloat(st + 4 * i);
    const unsigned char *verts = file.data + m.start + m.ofs_verts;
    // The file keeps all frames of one mesh together, while the model keeps all meshes of one
    // frame together. With 300 vertices in the model and vt 200, vertex 5 of frame 2 goes to 2 *
    // 300 + 205 = 805.
    for (int f = 0; f < mesh.num_morphframes; f++)
        for (int k = 0; k < m.numverts; k++) {
            const unsigned char *in = verts + 8 * (std::int64_t(f) * m.numverts + k);
            morph_vertex8_t &out = mesh.data_morphvertex8[std::size_t(f) * std::size_t(mesh.num_vertices) +
                                                          std::size_t(vt + k)];
            out = {{Bytes_GetLittleShort(in), Bytes_GetLittleShort(in + 2), Bytes_GetLittleShort(in + 4)}, in[6], in[7]};
        }
    // One byte more than the 64-byte fields, which leaves room for a terminator.
    char meshname[65], shadername[65] = "";
    Mod_Alias_CopyName(meshname, sizeof(meshname), m.header + 4, 64);
    if (m.numshaders >= 1)
        Mod_Alias_CopyName(shadername, sizeof(shadername), file.data + m.start + m.ofs_shaders, 64);
    Mod_LoadTexturesFromSkinFiles(surface.texture, skinfiles, meshname, shadername);
    // Validated against this mesh's own vertices, so a triangle cannot refer to those of another
    // mesh.
    Mod_ValidateElements(mesh.data_element3i + 3 * std::size_t(tt), m.numtris, vt, m.numverts, __FILE__, __LINE__);
}

void Mod_JDP3_AllocArrays(std::int64_t numvertices, std::int64_t numtriangles)
{
    model_t *mod = loadmodel;
    model_mesh_t &mesh = mod->surfmesh;
    // Three indexes per triangle must still fit an int. As the totals are limited, the int
    // products 3 * numtris and 2 * numverts of a single mesh cannot overflow either.
    if (numvertices > INT_MAX / 3 || numtriangles > INT_MAX / 3)
        Host_Error("Mod_JDP3_Load: %s has too many vertices or triangles", mod->name);
    mesh.num_vertices = int(numvertices);
    mesh.num_triangles = int(numtriangles);
    const std::size_t meshes = std::size_t(mod->num_surfaces);
    mod->data_surfaces = Mod_Alias_PoolArray<model_surface_t>(meshes);
    mod->sortedmodelsurfaces = Mod_Alias_PoolArray<int>(meshes);
    // Needs numskins and num_surfaces, just as the morph array below needs num_morphframes, so the
    // caller sets these first.
    mod->num_textures = mod->numskins * mod->num_surfaces;
    mod->num_texturesperskin = mod->num_surfaces;
    mod->data_textures = Mod_Alias_PoolArray<texture_t>(std::size_t(mod->numskins) * meshes);
    mesh.data_element3i = Mod_Alias_PoolArray<int>(3 * std::size_t(numtriangles));
    mesh.data_texcoordtexture2f = Mod_Alias_PoolArray<float>(2 * std::size_t(numvertices));
    mesh.data_morphvertex8 =
        Mod_Alias_PoolArray<morph_vertex8_t>(std::size_t(numvertices) * std::size_t(mesh.num_morphframes));
}

} // namespace

void Mod_JDP3_Load(model_t *mod, void *buffer, void *bufferend)
{
    const mod_filebytes_t file = {static_cast<const unsigned char *>(buffer),
                                  static_cast<const unsigned char *>(bufferend) -
                                      static_cast<const unsigned char *>(buffer)};
    // Tested before the full header, so that a short file of another kind is reported as the wrong
    // format.
    if (file.size < 4 || !Mod_JDP3_HasMagic(file.data))
        Host_Error("%s is not a MD3 (JDP3) file", mod->name);
    const unsigned char *header = Mod_JDP3_Region(file, 0, 1, JDP3_HEADERSIZE, "its header");
    const int version = Bytes_GetLittleLong(header + 4);
    if (version != JDP3_VERSION)
        Host_Error("%s has wrong version number (%i should be %i)", mod->name, version, JDP3_VERSION);
    jdp3_header_t h;
    h.numframes = Mod_JDP3_Count(header + 76, "frame count");
    h.numtags = Mod_JDP3_Count(header + 80, "tag count");
    h.nummeshes = Mod_JDP3_Count(header + 84, "mesh count");
    h.ofs_frames = Bytes_GetLittleLong(header + 92);
    h.ofs_tags = Bytes_GetLittleLong(header + 96);
    h.ofs_meshes = Bytes_GetLittleLong(header + 100);

    skinfile_t *skinfiles = Mod_LoadSkinFiles();
    // At least one skin, or no textures would be allocated for the surfaces to point to.
    mod->numskins = std::max(mod->numskins, 1);
    mod->modeldatatypestring = "MD3";
    Mod_Alias_SetSlots(mod, Mod_JDP3_AnimateVertices);
    mod->synctype = 1;
    const std::uint32_t flags = std::uint32_t(Bytes_GetLittleLong(header + 72));
    // Bits 8 to 23 stay in place, the low byte moves to the top and the old top byte is dropped:
    // 0x00000102 becomes 0x02000100.
    mod->effects = int((flags & 0xFFFF00u) | (flags << 24));
    mod->numframes = mod->surfmesh.num_morphframes = mod->num_poses = h.numframes;
    mod->num_surfaces = mod->nummodelsurfaces = h.nummeshes;
    Mod_JDP3_LoadScenes(file, h);
    Mod_JDP3_LoadTags(file, h);

    // The totals and the position are 64-bit, so adding up the meshes cannot overflow before
    // Mod_JDP3_AllocArrays tests the sums.
    std::int64_t numvertices = 0, numtriangles = 0, start = h.ofs_meshes;
    for (int i = 0; i < h.nummeshes; i++) {
        const jdp3_mesh_t m = Mod_JDP3_ReadMesh(file, start, h.numframes);
        numvertices += m.numverts;
        numtriangles += m.numtris;
        start += m.ofs_end;
    }
    Mod_JDP3_AllocArrays(numvertices, numtriangles);
    // The first free vertex and triangle; they advance by the same counts as the totals above, so
    // the slices fill the arrays exactly.
    int vt = 0, tt = 0;
    start = h.ofs_meshes;
    for (int i = 0; i < h.nummeshes; i++) {
        const jdp3_mesh_t m = Mod_JDP3_ReadMesh(file, start, h.numframes);
        Mod_JDP3_LoadMesh(file, m, i, vt, tt, skinfiles);
        vt += m.numverts;
        tt += m.numtris;
        start += m.ofs_end;
    }
    Mod_Alias_FinishElements();
    Mod_Morph_CompileFrames();
    // The bounds computation also reports whether the model counts as animated.
    mod->surfmesh.isanimated = Mod_Alias_ComputeBounds();
    Mod_FreeSkinFiles(skinfiles);
    Mod_SortSurfacesByMaterial(mod);
    Mod_Alias_FinishLoad();
}
