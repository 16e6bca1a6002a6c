// model_mdl.cpp - the first game's morph models ("JDPO", version 6): skins and
// skin groups, seam vertices welded into a single mesh, frames and frame groups.
#include <algorithm>

#include "client/client.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "core/zone.h"
#include "models/model_alias.h"
#include "models/model_material.h"
#include "models/model_mesh.h"
#include "models/model_skin.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_skinframe.h"

namespace {

constexpr int JDPO_VERSION = 6;
// Bytes taken before the first skin. The loader reads fields from it at offsets 4 to 31 and 48 to
// 79; the rest is passed over.
constexpr int JDPO_HEADERSIZE = 84;

// A cursor over the file; a region past the real end ends the load.
struct jdpo_cursor_t {
    // The cursor holds no bytes of its own, so copying one only remembers a place in the file. The
    // loader uses such copies to come back to the skins and frames.
    mod_filebytes_t file;
    std::int64_t pos = 0;

    const unsigned char *Take(std::int64_t size, const char *what)
    {
        // The region is checked before the pointer is formed and before pos moves. Sizes are
        // 64-bit so that products of header counts reach this test without wrapping.
        if (!Mod_Alias_RegionFits(file, pos, size))
            Host_Error("%s has %s outside the file", loadmodel->name, what);
        const unsigned char *p = file.data + pos;
        pos += size;
        return p;
    }
    int Int(const char *what) { return Bytes_GetLittleLong(Take(4, what)); }
};

// The decoded header counts. Each has passed Mod_JDPO_Count, so later code can multiply them in 64
// bits and use them as array sizes without testing for negative values.
struct jdpo_header_t {
    int numskins, skinwidth, skinheight, numverts, numtris, numframes, synctype;
};

// Reads one header field at a byte offset and accepts 0 up to limit - 1.
int Mod_JDPO_Count(const unsigned char *header, int offset, const char *what, int limit)
{
    const int value = Bytes_GetLittleLong(header + offset);
    // The unsigned comparison rejects negative values too: -1 becomes 4294967295, which is above
    // any limit used here.
    if (std::uint32_t(value) >= std::uint32_t(limit))
        Host_Error("%s has invalid %s %i (must be 0 to %i)", loadmodel->name, what, value, limit);
    return value;
}

// A group's member count: at least one, since its first interval is read.
int Mod_JDPO_GroupSize(jdpo_cursor_t *cursor, const char *what)
{
    // There is no upper bound here; the walk that follows takes the whole group at once, so a
    // count too large for the file fails in Take.
    const int n = cursor->Int(what);
    if (n < 1)
        Host_Error("%s has a %s of %i members", loadmodel->name, what, n);
    return n;
}

// Both callers divide 1 by the result to get a frame rate. An interval of zero or below would give
// an infinite or negative rate, so anything under 0.01 is replaced by 0.1, that is 10 frames a
// second.
float Mod_JDPO_Interval(float interval)
{
    if (interval < 0.01f) {
        Con_Printf("%s has an invalid interval %f, changing to 0.1\n", loadmodel->name, double(interval));
        return 0.1f;
    }
    return interval;
}

// Skips every skin once: the number of sub-skins.
int Mod_JDPO_WalkSkins(jdpo_cursor_t *cursor, const jdpo_header_t &h)
{
    // Widened before multiplying: 65535 x 65535 is 4294836225, more than a 32-bit int can hold.
    const std::int64_t skinsize = std::int64_t(h.skinwidth) * h.skinheight;
    int total = 0;
    for (int i = 0; i < h.numskins; i++) {
        if (!cursor->Int("a skin")) {
            cursor->Take(skinsize, "a skin");
            total++;
            continue;
        }
        const int n = Mod_JDPO_GroupSize(cursor, "skin group");
        // A group stores all its intervals first, then all its images. With n = 3 and 64 x 64
        // skins that is 12 + 12288 bytes.
        cursor->Take(4 * std::int64_t(n) + n * skinsize, "a skin group");
        total += n;
    }
    return total;
}

// A frame is 24 bytes of header, whose last 16 are the name, followed by 4 bytes per vertex. With
// 100 vertices it takes 424 bytes.
std::int64_t Mod_JDPO_FrameSize(const jdpo_header_t &h)
{
    return 24 + 4 * std::int64_t(h.numverts);
}

// Skips every frame once: the number of single frames.
int Mod_JDPO_WalkFrames(jdpo_cursor_t *cursor, const jdpo_header_t &h)
{
    int total = 0;
    for (int i = 0; i < h.numframes; i++) {
        if (!cursor->Int("a frame")) {
            cursor->Take(Mod_JDPO_FrameSize(h), "a frame");
            total++;
            continue;
        }
        const int n = Mod_JDPO_GroupSize(cursor, "frame group");
        // A frame group has 8 bytes ahead of its intervals, then the frames. For 3 frames of 100
        // vertices: 8 + 12 + 1272 = 1292 bytes.
        cursor->Take(8 + 4 * std::int64_t(n) + n * Mod_JDPO_FrameSize(h), "a frame group");
        total += n;
    }
    return total;
}

// The welded vertices: remap[old pair] is the new number or -1; returns the count.
int Mod_JDPO_Weld(int *elements, int numtris, int numpairs, int *remap)
{
    // Counting relies on these entries starting at zero. Every element must already lie in 0 to
    // numpairs - 1.
    const auto uses = Mod_Alias_TempArray<int>(std::size_t(numpairs));
    for (int i = 0; i < 3 * numtris; i++)
        uses[std::size_t(elements[i])]++;
    // Used pairs are numbered in their old order and unused ones dropped. With 6 pairs and one
    // triangle 0, 4, 2, remap becomes 0, -1, 1, -1, 2, -1, the triangle becomes 0, 2, 1 and the
    // count is 3.
    int count = 0;
    for (int i = 0; i < numpairs; i++)
        remap[i] = uses[std::size_t(i)] ? count++ : -1;
    for (int i = 0; i < 3 * numtris; i++)
        elements[i] = remap[elements[i]];
    return count;
}

// The second pass over the frames, now storing them. It needs num_morphframes from the first walk
// and num_vertices from the weld, since both size the vertex array, and a remap of 2 x numverts
// entries.
void Mod_JDPO_LoadFrames(jdpo_cursor_t *cursor, const jdpo_header_t &h, const int *remap)
{
    model_t *mod = loadmodel;
    model_mesh_t &mesh = mod->surfmesh;
    mod->animscenes =
        Mod_Alias_PoolArray<animscene_t>(std::size_t(h.numframes));
    // At least one byte is requested, so a model without vertices or frames still gets an array.
    mesh.data_morphvertex4 = static_cast<morph_vertex4_t *>(Mem_Alloc(
        mod->mempool, nullptr,
        std::max<std::size_t>(sizeof(morph_vertex4_t) * std::size_t(mesh.num_vertices) * std::size_t(mesh.num_morphframes), 1)));
    // Runs on across single frames and groups, so each scene covers a consecutive range of poses.
    // A single frame, a group of 3 and another single frame start at poses 0, 1 and 4.
    int pose = 0;
    for (int i = 0; i < h.numframes; i++) {
        animscene_t &scene = mod->animscenes[i];
        int n = 1;
        scene.framerate = 10;
        if (cursor->Int("a frame")) {
            // Read without a lower check because Mod_JDPO_WalkFrames has already refused groups of
            // fewer than one frame.
            n = cursor->Int("a frame group");
            cursor->Take(8, "a frame group");
            const unsigned char *intervals = cursor->Take(4 * std::int64_t(n), "a frame group");
            // Only the first interval sets the rate for the whole group: 0.2 gives 5 frames a
            // second. The other intervals are skipped by the Take above.
            scene.framerate = 1 / Mod_JDPO_Interval(Bytes_GetLittleFloat(intervals));
        }
        scene.firstframe = pose;
        scene.framecount = n;
        scene.loop = 1;
        for (int j = 0; j < n; j++, pose++) {
            const unsigned char *frame = cursor->Take(Mod_JDPO_FrameSize(h), "a frame");
            // A scene is named after the first frame of its group.
            if (!j)
                Mod_Alias_CopyName(scene.name, sizeof(scene.name), frame + 8, 16);
            morph_vertex4_t *out = mesh.data_morphvertex4 + std::size_t(pose) * std::size_t(mesh.num_vertices);
            for (int v = 0; v < h.numverts; v++) {
                const unsigned char *in = frame + 24 + 4 * v;
                const morph_vertex4_t vertex = {{in[0], in[1], in[2]}, in[3]};
                // A stored vertex can end up as two welded ones, when front triangles use it as it
                // is and back triangles use its seam copy. Both get the same position and normal
                // byte; a copy that no triangle uses has -1 and is skipped.
                for (const int copy : {remap[v], remap[v + h.numverts]})
                    if (copy >= 0)
                        out[copy] = vertex;
            }
        }
    }
}

// Appends one skin per image set "%s_%i" found after the last skin.
void Mod_JDPO_LoadImageSkins()
{
    model_t *mod = loadmodel;
    if (cls.state == CA_DEDICATED)
        return;
    for (;;) {
        char name[MAX_MODEL_NAME + 16];
        // The number is the current skin count, which grows each round. A model with 2 skins looks
        // for "_2", then "_3", and stops at the first one missing.
        Str_SNPrintf(name, sizeof(name), "%s_%i", mod->name, mod->numskins);
        skin_frame_t *skinframe = R_SkinFrame_LoadFromImageFiles(name, Mod_Alias_TextureFlags(0x301), false);
        if (!skinframe)
            return;
        const std::size_t surfaces = std::size_t(mod->num_surfaces);
        const std::size_t textures = std::size_t(mod->num_textures);
        // The arrays are sized exactly, so each added skin allocates larger ones and copies the
        // old contents across.
        auto *scenes = Mod_Alias_PoolArray<animscene_t>(std::size_t(mod->numskins + 1));
        std::copy_n(mod->skinscenes, mod->numskins, scenes);
        auto *texturelist = Mod_Alias_PoolArray<texture_t>((textures + surfaces));
        std::copy_n(mod->data_textures, textures, texturelist);
        // A texture whose currentframe points at itself would still point into the old array after
        // the copy. It is moved to the new element before that array is freed.
        for (std::size_t t = 0; t < textures; t++)
            if (texturelist[t].currentframe == &mod->data_textures[t])
                texturelist[t].currentframe = &texturelist[t];
        if (mod->skinscenes)
            Mem_Free(mod->skinscenes);
        if (mod->data_textures)
            Mem_Free(mod->data_textures);
        mod->skinscenes = scenes;
        mod->data_textures = texturelist;
        Mod_Alias_SkinFrameMaterial(&texturelist[textures], skinframe);
        animscene_t &scene = scenes[mod->numskins];
        // The new scene starts at the old texture count, where the added texture lies. This
        // assignment also clears the name, so the name is written after it.
        scene = {.firstframe = int(textures), .framecount = 1, .loop = 1, .framerate = 10};
        Str_SNPrintf(scene.name, sizeof(scene.name), "skin %i", mod->numskins);
        // The counts are raised last, because the steps above use their old values as the index of
        // the new entries.
        mod->num_textures += int(surfaces);
        mod->numskins++;
    }
}

// The embedded skins, each sub-skin a material of that name or the pixels.
void Mod_JDPO_LoadEmbeddedSkins(jdpo_cursor_t cursor, const jdpo_header_t &h, int totalskins)
{
    model_t *mod = loadmodel;
    const std::int64_t skinsize = std::int64_t(h.skinwidth) * h.skinheight;
    mod->numskins = h.numskins;
    // One texture per surface for every sub-skin, with groups counted by their members: a single
    // skin and a group of 3 give 4 textures for one surface.
    mod->num_textures = totalskins * mod->num_surfaces;
    mod->data_textures = Mod_Alias_PoolArray<texture_t>(std::size_t(mod->num_textures));
    mod->skinscenes = Mod_Alias_PoolArray<animscene_t>(std::size_t(h.numskins));
    int subskin = 0;
    for (int i = 0; i < h.numskins; i++) {
        animscene_t &scene = mod->skinscenes[i];
        int n = 1;
        scene.framerate = 10;
        if (cursor.Int("a skin")) {
            n = cursor.Int("a skin group");
            // Taking the whole interval table moves the cursor to the first image, though only the
            // first interval is used. The group count was checked by Mod_JDPO_WalkSkins.
            scene.framerate = 1 / Mod_JDPO_Interval(Bytes_GetLittleFloat(cursor.Take(4 * std::int64_t(n), "a skin group")));
        }
        Str_SNPrintf(scene.name, sizeof(scene.name), "skin %i", i);
        scene.firstframe = subskin;
        scene.framecount = n;
        scene.loop = 1;
        for (int j = 0; j < n; j++, subskin++) {
            const unsigned char *pixels = cursor.Take(skinsize, "a skin");
            // The pixels are taken before this test, so a dedicated server still moves past each
            // image and reaches the next skin correctly.
            if (cls.state == CA_DEDICATED)
                continue;
            char name[MAX_MODEL_NAME + 32];
            // A group with one member is named like a plain skin. Skin 2 gives "_2" after the
            // model name, or "_2_0" to "_2_2" if it is a group of 3.
            if (n == 1)
                Str_SNPrintf(name, sizeof(name), "%s_%i", mod->name, i);
            else
                Str_SNPrintf(name, sizeof(name), "%s_%i_%i", mod->name, i, j);
            texture_t *texture = &mod->data_textures[subskin * mod->num_surfaces];
            // A material of this name wins over the embedded pixels, which are used only when none
            // is found.
            if (Mod_LoadTextureFromZ3Shader(texture, name, false, true, Mod_Alias_TextureFlags(0x301)))
                continue;
            skin_frame_t *skinframe = R_SkinFrame_LoadPaletted(name, Mod_Alias_TextureFlags(0x100), true,
                                                               r_fullbrights.integer != 0, pixels, h.skinwidth,
                                                               h.skinheight);
            Mod_Alias_SkinFrameMaterial(texture, skinframe ? skinframe : R_SkinFrame_CreateMissing());
        }
    }
}

// Picks the source of the skins. Skin files replace the embedded skins entirely; numbered images
// are then appended to whichever set was loaded, so they must come second.
void Mod_JDPO_LoadSkins(const jdpo_cursor_t &skins, const jdpo_header_t &h, int totalskins)
{
    model_t *mod = loadmodel;
    if (skinfile_t *skinfiles = Mod_LoadSkinFiles()) {
        Mod_Alias_MakeSkinScenes(mod->numskins);
        mod->num_textures = mod->numskins * mod->num_surfaces;
        mod->data_textures = Mod_Alias_PoolArray<texture_t>(std::size_t(mod->num_textures));
        Mod_LoadTexturesFromSkinFiles(mod->data_textures, skinfiles, "default", "");
        // The skin files are freed only after the textures have been filled from them.
        Mod_FreeSkinFiles(skinfiles);
    } else {
        Mod_JDPO_LoadEmbeddedSkins(skins, h, totalskins);
    }
    Mod_JDPO_LoadImageSkins();
    if (!mod->num_textures) {
        // Without any skin the surface would draw and trace with no material.
        Mod_Alias_MakeSkinScenes(1);
        mod->numskins = mod->num_textures = 1;
        mod->data_textures = Mod_Alias_PoolArray<texture_t>(1);
        Mod_Alias_MissingSkinMaterial(mod->data_textures);
    }
}

} // namespace

// Walks the file twice. The first pass checks the regions and counts sub-skins and poses; the
// second fills arrays of those sizes. The helpers write to loadmodel while this function writes to
// mod, so both must be the same model.
void Mod_JDPO_Load(model_t *mod, void *buffer, void *bufferend)
{
    jdpo_cursor_t cursor = {{static_cast<const unsigned char *>(buffer),
                             static_cast<const unsigned char *>(bufferend) - static_cast<const unsigned char *>(buffer)}};
    const unsigned char *header = cursor.Take(JDPO_HEADERSIZE, "its header");
    const int version = Bytes_GetLittleLong(header + 4);
    if (version != JDPO_VERSION)
        Host_Error("%s has wrong version number (%i should be %i)", mod->name, version, JDPO_VERSION);
    mod->modeldatatypestring = "MDL";
    Mod_Alias_SetSlots(mod, Mod_Morph_AnimateVertices);
    mod->num_surfaces = mod->nummodelsurfaces = 1;
    jdpo_header_t h;
    h.numskins = Mod_JDPO_Count(header, 48, "number of skins", 65536);
    h.skinwidth = Mod_JDPO_Count(header, 52, "skin width", 65536);
    h.skinheight = Mod_JDPO_Count(header, 56, "skin height", 65536);
    h.numverts = Mod_JDPO_Count(header, 60, "number of vertices", 65536);
    h.numtris = Mod_JDPO_Count(header, 64, "number of triangles", 65536);
    h.numframes = Mod_JDPO_Count(header, 68, "number of frames", 65536);
    h.synctype = Mod_JDPO_Count(header, 72, "sync type", 2);
    // With no vertices, the index check below would replace bad indices with vertex 0, which does
    // not exist either, and the seam lookup would then read past its array.
    if (h.numtris && !h.numverts)
        Host_Error("%s has %i triangles but no vertices", mod->name, h.numtris);
    const std::uint32_t flags = std::uint32_t(Bytes_GetLittleLong(header + 76));
    mod->synctype = h.synctype;
    // Bits 8 to 23 stay in place, the low byte moves to the top, and the old top byte is dropped.
    // Flags 0x108 become 0x08000100.
    mod->effects = int((flags & 0xFFFF00u) | (flags << 24));
    for (int k = 0; k < 3; k++) {
        mod->morphscale[k] = Bytes_GetLittleFloat(header + 8 + 4 * k);
        mod->morphtranslate[k] = Bytes_GetLittleFloat(header + 20 + 4 * k);
    }
    mod->numframes = h.numframes;

    // Remembers where the skins start. They are loaded last, but their sizes must be walked now to
    // find the texture coordinates behind them.
    const jdpo_cursor_t skins = cursor;
    const int totalskins = Mod_JDPO_WalkSkins(&cursor, h);
    const unsigned char *texcoords = cursor.Take(12 * std::int64_t(h.numverts), "texture coordinates");
    const unsigned char *triangles = cursor.Take(16 * std::int64_t(h.numtris), "triangles");
    const jdpo_cursor_t frames = cursor;
    model_mesh_t &mesh = mod->surfmesh;
    mesh.num_morphframes = mod->num_poses = Mod_JDPO_WalkFrames(&cursor, h);

    // Pair i is vertex i as stored; pair i + numverts its copy for back faces on the seam.
    const int numpairs = 2 * h.numverts;
    const auto pairs = Mod_Alias_TempArray<float>(2 * std::size_t(numpairs));
    const auto onseam = Mod_Alias_TempArray<int>(std::size_t(h.numverts));
    const float iwidth = 1.0f / float(h.skinwidth), iheight = 1.0f / float(h.skinheight);
    for (int i = 0; i < h.numverts; i++) {
        const unsigned char *in = texcoords + 12 * i;
        onseam[std::size_t(i)] = Bytes_GetLittleLong(in);
        // Texel positions become fractions of the skin size: 64 on a 256 wide skin is 0.25. The
        // back copy below is shifted by half the skin, to 0.75.
        const float s = float(Bytes_GetLittleLong(in + 4)) * iwidth, t = float(Bytes_GetLittleLong(in + 8)) * iheight;
        pairs[std::size_t(2 * i)] = s;
        pairs[std::size_t(2 * i + 1)] = t;
        pairs[std::size_t(2 * (i + h.numverts))] = s + 0.5f;
        pairs[std::size_t(2 * (i + h.numverts) + 1)] = t;
    }
    mesh.num_triangles = h.numtris;
    mesh.data_element3i = Mod_Alias_PoolArray<int>(3 * std::size_t(h.numtris));
    // Each triangle is 16 bytes: a facing flag, then three indices. Element 7 is corner 1 of
    // triangle 2 and is read at offset 32 + 4 + 4 = 40.
    for (int i = 0; i < 3 * h.numtris; i++)
        mesh.data_element3i[i] = Bytes_GetLittleLong(triangles + 16 * (i / 3) + 4 + 4 * (i % 3));
    // Must run before the seam loop, which uses these indices to look up onseam.
    Mod_ValidateElements(mesh.data_element3i, h.numtris, 0, h.numverts, __FILE__, __LINE__);
    for (int i = 0; i < h.numtris; i++) {
        // A nonzero flag marks a front triangle, which keeps the stored coordinates.
        if (Bytes_GetLittleLong(triangles + 16 * i))
            continue;
        for (int c = 0; c < 3; c++) {
            // Corners on the seam switch to their back copy: with 100 vertices, 7 becomes 107.
            // Corners off the seam keep their index on back triangles too.
            int &e = mesh.data_element3i[3 * i + c];
            if (onseam[std::size_t(e)])
                e += h.numverts;
        }
    }
    const auto remap = Mod_Alias_TempArray<int>(std::size_t(numpairs));
    // From here the elements hold welded numbers, and num_vertices counts only pairs that a
    // triangle uses. The arrays below are sized by it.
    mesh.num_vertices = Mod_JDPO_Weld(mesh.data_element3i, h.numtris, numpairs, remap.get());
    mesh.data_texcoordtexture2f = static_cast<float *>(Mem_Alloc(
        mod->mempool, nullptr, std::max<std::size_t>(sizeof(float) * 2 * std::size_t(mesh.num_vertices), 1)));
    for (int i = 0; i < numpairs; i++)
        if (remap[std::size_t(i)] >= 0)
            std::copy_n(&pairs[std::size_t(2 * i)], 2, mesh.data_texcoordtexture2f + 2 * remap[std::size_t(i)]);
    Mod_Alias_FinishElements();
    jdpo_cursor_t framecursor = frames;
    Mod_JDPO_LoadFrames(&framecursor, h, remap.get());
    mesh.isanimated = Mod_Alias_ComputeBounds();
    Mod_Morph_CompileFrames();
    Mod_JDPO_LoadSkins(skins, h, totalskins);
    Mod_Alias_MakeSingleSurface();
    Mod_Alias_FinishLoad();
}
