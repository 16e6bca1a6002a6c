// model_md2.cpp - the second game's morph models ("JDP2", version 8): vertex and
// texture-coordinate pairs welded into one mesh, per-frame scale and translate.
#include <algorithm>

#include "core/common.h"
#include "core/console.h"
#include "core/host.h"
#include "models/model_alias.h"
#include "models/model_material.h"
#include "models/model_skin.h"

namespace {

// Loads a version 8 morph model from a memory buffer into loadmodel. Mod_JDP2_Load checks the
// version, and Mod_JDP2_ReadHeader then checks counts and regions, which lets the later steps
// index the file directly. Mod_JDP2_Weld turns triangle corners into mesh vertices and records in
// xyzof and stof where each came from; texture coordinates are then read through stof and frame
// positions through xyzof. The helpers write through loadmodel, so the mod argument must be that
// same model.
constexpr int JDP2_VERSION = 8;
// Seventeen four-byte words; the last, the end offset, sits at byte 64.
constexpr int JDP2_HEADERSIZE = 68;
constexpr int JDP2_HASHSIZE = 65536;

// Not a byte image of the file header: Mod_JDP2_ReadHeader fills each field from its own offset,
// so the order here does not have to match the file.
struct jdp2_header_t {
    int skinwidth, skinheight, numskins, numxyz, numst, numtris, numframes;
    int ofs_skins, ofs_st, ofs_tris, ofs_frames;
};

// Relies on Host_Error not coming back; returning from a noreturn function is undefined.
[[noreturn]] void Mod_JDP2_NotValid()
{
    Host_Error("%s is not a valid model", loadmodel->name);
}

// Both bounds are inclusive. The message must take the model name as %s and then the value as %i.
int Mod_JDP2_Count(const unsigned char *header, int offset, int lo, int hi, const char *message)
{
    const int value = Bytes_GetLittleLong(header + offset);
    if (value < lo || value > hi)
        Host_Error(message, loadmodel->name, value);
    return value;
}

// Every region the loader reads must lie inside the real file, whatever the header's end says.
const unsigned char *Mod_JDP2_Region(const mod_filebytes_t &file, int offset, std::int64_t size)
{
    if (!Mod_Alias_RegionFits(file, offset, size))
        Mod_JDP2_NotValid();
    return file.data + offset;
}

// 24 bytes of scale and translate, a 16-byte name, then 4 bytes per vertex: 2 vertices make 48
// bytes. It is 64-bit because the largest allowed counts, 65536 frames of 65536 vertices, come to
// about 17 thousand million bytes, far past an int.
std::int64_t Mod_JDP2_FrameSize(const jdp2_header_t &h)
{
    return 40 + 4 * std::int64_t(h.numxyz);
}

// Either returns a header whose tables all lie inside the file or ends in Host_Error. A new table
// read by the loader needs its own region check here.
jdp2_header_t Mod_JDP2_ReadHeader(const mod_filebytes_t &file)
{
    const unsigned char *header = Mod_JDP2_Region(file, 0, JDP2_HEADERSIZE);
    jdp2_header_t h;
    h.skinwidth = Bytes_GetLittleLong(header + 8);
    h.skinheight = Bytes_GetLittleLong(header + 12);
    h.numst = Bytes_GetLittleLong(header + 28);
    h.numtris = Mod_JDP2_Count(header, 32, 1, 65536, "%s has invalid number of triangles: %i");
    // At most 65536 because triangles name vertices by 16-bit indexes.
    h.numxyz = Mod_JDP2_Count(header, 24, 1, 65536, "%s has invalid number of vertices: %i");
    h.numframes = Mod_JDP2_Count(header, 40, 1, 65536, "%s has invalid number of frames: %i");
    h.numskins = Mod_JDP2_Count(header, 20, 0, 256, "%s has invalid number of skins: %i");
    h.ofs_skins = Bytes_GetLittleLong(header + 44);
    h.ofs_st = Bytes_GetLittleLong(header + 48);
    h.ofs_tris = Bytes_GetLittleLong(header + 52);
    h.ofs_frames = Bytes_GetLittleLong(header + 56);
    const int ofs_end = Bytes_GetLittleLong(header + 64);
    // Each offset must lie strictly between 0 and the end offset. Without skins the skin offset
    // may hold anything, so 1 takes its place. The word at byte 60 is checked but not kept.
    for (const int offset : {h.numskins ? h.ofs_skins : 1, h.ofs_st, h.ofs_tris, h.ofs_frames,
                             Bytes_GetLittleLong(header + 60)})
        if (offset <= 0 || offset >= ofs_end)
            Mod_JDP2_NotValid();
    // A triangle's texture coordinate, even one reset to 0, must exist.
    if (h.numst < 1)
        Mod_JDP2_NotValid();
    // Sizes per item: 64 bytes for a skin name, 4 for a texture coordinate pair, 12 for a
    // triangle. The products are 64-bit, so a huge numst cannot wrap round to a small size.
    if (h.numskins)
        Mod_JDP2_Region(file, h.ofs_skins, 64 * std::int64_t(h.numskins));
    Mod_JDP2_Region(file, h.ofs_st, 4 * std::int64_t(h.numst));
    Mod_JDP2_Region(file, h.ofs_tris, 12 * std::int64_t(h.numtris));
    Mod_JDP2_Region(file, h.ofs_frames, h.numframes * Mod_JDP2_FrameSize(h));
    return h;
}

// Takes skins from skin files if there are any, else from the names in the header, else one
// missing-texture material. numskins and num_surfaces must be set before the call, since the
// counts here build on them.
void Mod_JDP2_LoadSkins(const mod_filebytes_t &file, const jdp2_header_t &h)
{
    model_t *mod = loadmodel;
    if (skinfile_t *skinfiles = Mod_LoadSkinFiles()) {
        mod->num_textures = mod->numskins * mod->num_surfaces;
        mod->data_textures = Mod_Alias_PoolArray<texture_t>(std::size_t(mod->num_textures));
        Mod_LoadTexturesFromSkinFiles(mod->data_textures, skinfiles, "default", "");
        Mod_FreeSkinFiles(skinfiles);
    } else if (h.numskins) {
        mod->num_textures = h.numskins;
        mod->data_textures = Mod_Alias_PoolArray<texture_t>(std::size_t(h.numskins));
        for (int i = 0; i < h.numskins; i++) {
            // One byte more than the 64-byte field, which leaves room for a terminator when the
            // name fills it.
            char name[65];
            Mod_Alias_CopyName(name, sizeof(name), file.data + h.ofs_skins + 64 * i, 64);
            Mod_LoadTextureFromZ3Shader(&mod->data_textures[i], name, true, true, Mod_Alias_TextureFlags(0x301));
        }
    } else {
        // Raises the count from 0 to 1, so the scenes made below cover the substitute material.
        mod->numskins = mod->num_textures = 1;
        mod->data_textures = Mod_Alias_PoolArray<texture_t>(1);
        Mod_Alias_MissingSkinMaterial(mod->data_textures);
    }
    Mod_Alias_MakeSkinScenes(mod->numskins);
}

// The new vertices of the distinct (vertex, texture coordinate) pairs, in
// order of first use: their file vertex into xyzof, their pair into stof.
int Mod_JDP2_Weld(const mod_filebytes_t &file, const jdp2_header_t &h, int *xyzof, int *stof)
{
    model_t *mod = loadmodel;
    // A hash table with chains: buckets holds the newest vertex of each hash and next links to
    // older ones. next has room for the worst case, in which each corner is a distinct pair.
    const auto buckets = Mod_Alias_TempArray<int>(JDP2_HASHSIZE);
    const auto next = Mod_Alias_TempArray<int>(3 * std::size_t(h.numtris));
    // -1 marks an empty bucket, as 0 is a valid vertex.
    std::fill_n(buckets.get(), JDP2_HASHSIZE, -1);
    const unsigned char *tris = file.data + h.ofs_tris;
    int count = 0;
    for (int i = 0; i < h.numtris; i++)
        for (int c = 0; c < 3; c++) {
            // Read as unsigned: index 40000 would otherwise come out as -25536 and slip past the
            // upper bound check.
            int xyz = std::uint16_t(Bytes_GetLittleShort(tris + 12 * i + 2 * c));
            int st = std::uint16_t(Bytes_GetLittleShort(tris + 12 * i + 6 + 2 * c));
            // Index 0 exists because the header check demands at least one vertex, and likewise
            // one texture coordinate.
            if (xyz >= h.numxyz) {
                Con_Printf("%s has an invalid xyz index (%i) on triangle %i, resetting to 0\n", mod->name, xyz, i);
                xyz = 0;
            }
            if (st >= h.numst) {
                Con_Printf("%s has an invalid st index (%i) on triangle %i, resetting to 0\n", mod->name, st, i);
                st = 0;
            }
            // Vertex 300 with coordinate 5 gives 76805, which wraps to 11269. Different pairs can
            // share a hash, as (0, 256) and (1, 0) both give 256, so the search compares both
            // numbers.
            const int hash = (xyz * 256 + st) % JDP2_HASHSIZE;
            int found = buckets[std::size_t(hash)];
            while (found >= 0 && (xyzof[found] != xyz || stof[found] != st))
                found = next[std::size_t(found)];
            if (found < 0) {
                // A new pair takes the next vertex number and goes to the front of its chain. The
                // old head must be saved in next before the bucket is overwritten.
                found = count++;
                xyzof[found] = xyz;
                stof[found] = st;
                next[std::size_t(found)] = buckets[std::size_t(hash)];
                buckets[std::size_t(hash)] = found;
            }
            mod->surfmesh.data_element3i[3 * i + c] = found;
        }
    return count;
}

// Needs num_vertices from Mod_JDP2_Weld. Coordinates are stored in skin pixels and scaled to
// fractions: 64 on a skin 256 wide becomes 0.25.
void Mod_JDP2_LoadTexCoords(const mod_filebytes_t &file, const jdp2_header_t &h, const int *stof)
{
    model_t *mod = loadmodel;
    model_mesh_t &mesh = mod->surfmesh;
    mesh.data_texcoordtexture2f = Mod_Alias_PoolArray<float>(2 * std::size_t(mesh.num_vertices));
    const float iwidth = 1.0f / float(h.skinwidth), iheight = 1.0f / float(h.skinheight);
    for (int v = 0; v < mesh.num_vertices; v++) {
        const unsigned char *in = file.data + h.ofs_st + 4 * stof[v];
        int s = Bytes_GetLittleShort(in), t = Bytes_GetLittleShort(in + 2);
        // A coordinate equal to the width or height is out of range too, so accepted values scale
        // to below 1.
        if (s < 0 || s >= h.skinwidth || t < 0 || t >= h.skinheight) {
            Con_Printf("%s has an invalid skin coordinate (%i %i) on vert %i, changing to 0 0\n", mod->name, s, t, v);
            s = t = 0;
        }
        mesh.data_texcoordtexture2f[2 * v] = float(s) * iwidth;
        mesh.data_texcoordtexture2f[2 * v + 1] = float(t) * iheight;
    }
}

// Writes a full set of welded vertices per frame, one frame after another. Vertices split only by
// texture coordinate repeat the same file position, found through xyzof.
void Mod_JDP2_LoadFrames(const mod_filebytes_t &file, const jdp2_header_t &h, const int *xyzof)
{
    model_t *mod = loadmodel;
    model_mesh_t &mesh = mod->surfmesh;
    const std::size_t numvertices = std::size_t(mesh.num_vertices);
    mesh.data_morphvertex4 = Mod_Alias_PoolArray<morph_vertex4_t>(numvertices * std::size_t(h.numframes));
    for (int f = 0; f < h.numframes; f++) {
        const unsigned char *frame = file.data + h.ofs_frames + f * Mod_JDP2_FrameSize(h);
        morph_framescale_t &scale = mesh.data_morphframescale[f];
        for (int k = 0; k < 3; k++) {
            // Positions stay as raw bytes in the morph vertices; the scale and translate to turn
            // them into coordinates are kept per frame beside them.
            scale.scale[k] = Bytes_GetLittleFloat(frame + 4 * k);
            scale.translate[k] = Bytes_GetLittleFloat(frame + 12 + 4 * k);
        }
        morph_vertex4_t *out = mesh.data_morphvertex4 + std::size_t(f) * numvertices;
        for (std::size_t v = 0; v < numvertices; v++) {
            const unsigned char *in = frame + 40 + 4 * xyzof[v];
            out[v] = {{in[0], in[1], in[2]}, in[3]};
        }
        // Each frame becomes a looping scene of its own, one frame long, named from the 16 bytes
        // after scale and translate.
        animscene_t &scene = mod->animscenes[f];
        Mod_Alias_CopyName(scene.name, sizeof(scene.name), frame + 24, 16);
        scene.firstframe = f;
        scene.framecount = 1;
        scene.loop = 1;
        scene.framerate = 10;
    }
}

} // namespace

void Mod_JDP2_Load(model_t *mod, void *buffer, void *bufferend)
{
    const mod_filebytes_t file = {static_cast<const unsigned char *>(buffer),
                                  static_cast<const unsigned char *>(bufferend) -
                                      static_cast<const unsigned char *>(buffer)};
    // Only the first 8 bytes are needed here, so a wrong version is reported before the full
    // header is checked.
    const int version = Bytes_GetLittleLong(Mod_JDP2_Region(file, 0, 8) + 4);
    if (version != JDP2_VERSION)
        Host_Error("%s has wrong version number (%i should be %i)", mod->name, version, JDP2_VERSION);
    mod->modeldatatypestring = "MD2";
    Mod_Alias_SetSlots(mod, Mod_Morph_AnimateVertices);
    const jdp2_header_t h = Mod_JDP2_ReadHeader(file);
    model_mesh_t &mesh = mod->surfmesh;
    // These counts and the arrays below must be in place first: Mod_JDP2_LoadSkins reads the skin
    // and surface counts, Mod_JDP2_Weld writes data_element3i and Mod_JDP2_LoadFrames writes
    // scenes and frame scales.
    mod->numskins = h.numskins;
    mesh.num_triangles = h.numtris;
    mod->numframes = mesh.num_morphframes = mod->num_poses = h.numframes;
    mod->num_surfaces = mod->nummodelsurfaces = 1;
    mod->animscenes = Mod_Alias_PoolArray<animscene_t>(std::size_t(h.numframes));
    mesh.data_morphframescale = Mod_Alias_PoolArray<morph_framescale_t>(std::size_t(h.numframes));
    mesh.data_element3i = Mod_Alias_PoolArray<int>(3 * std::size_t(h.numtris));
    mod->synctype = 1;
    Mod_JDP2_LoadSkins(file, h);
    // Sized for a mesh in which no two corners can be welded: 3 entries per triangle.
    const auto xyzof = Mod_Alias_TempArray<int>(3 * std::size_t(h.numtris));
    const auto stof = Mod_Alias_TempArray<int>(3 * std::size_t(h.numtris));
    // Must be set before the next steps, which size their arrays by num_vertices.
    mesh.num_vertices = Mod_JDP2_Weld(file, h, xyzof.get(), stof.get());
    Mod_JDP2_LoadTexCoords(file, h, stof.get());
    Mod_Alias_FinishElements();
    Mod_JDP2_LoadFrames(file, h, xyzof.get());
    mesh.isanimated = Mod_Alias_ComputeBounds();
    Mod_Morph_CompileFrames();
    Mod_Alias_MakeSingleSurface();
    Mod_Alias_FinishLoad();
}
