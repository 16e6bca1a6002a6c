// model_z3bsp_faces.cpp - the Z3 map loader's lightmaps and faces: internal or
// external lightmap images, deluxemap detection, atlases, and the surfaces
// with their planar, mesh and curved-patch geometry.
#include "models/model_z3bsp_local.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "client/client.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/mathlib.h"
#include "gfx/gl_textures.h"
#include "gfx/image.h"
#include "gfx/image_helpers.h"
#include "gfx/vid.h"
#include "models/model_brush.h"
#include "models/model_mesh.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"

namespace {

// An internal image takes 49152 bytes, three per pixel with no padding between images, so image i
// starts at 49152 * i. Mod_Z3BSP_LoadLightmaps divides the lump length by this, and a remainder
// ends the load.
constexpr int Z3BSP_LIGHTMAPBYTES = 128 * 128 * 3;
// Bytes in one face record: eight ints at 0 to 31, the six group box floats at 60 to 83 and the
// two patch dimensions at 96 and 100. The bytes between these are not read here.
constexpr int Z3BSP_FACESIZE = 104;

enum z3bsp_facetype_t : int { Z3FACE_PLANAR = 1, Z3FACE_PATCH = 2, Z3FACE_MESH = 3, Z3FACE_FLARE = 4 };

model_brushz3_t &Z3()
{
    return loadmodel->brush.z3;
}

// A dedicated server has no lightmap textures, so the lightmap load, the per-face lightmap choice
// and the move into an atlas cell return early on it.
bool Mod_Z3BSP_Dedicated()
{
    return cls.state == CA_DEDICATED;
}

// --- lightmap images ------------------------------------------------------------------

// The images of one load: internal blocks of R, G, B or external B, G, R, A.
struct z3bsp_lightmaps_t {
    int count = 0;
    int size = 0;                          // side in pixels
    // Points into the map's lump and is not freed here. It stays null for external images, and the
    // readers choose the pixel layout by testing it.
    const unsigned char *internal = nullptr;
    z1bsp_tempblock_t<unsigned char *> external;
    int room = 0;
    // The pixel blocks of external images belong to this struct from Mod_Z3BSP_AddExternal on.
    // With internal images the external array is null, so the loop frees nothing although count is
    // set.
    ~z3bsp_lightmaps_t()
    {
        for (int i = 0; external && i < count; ++i)
            Mem_Free(external[i]);
    }
};

// Takes ownership of pixels. The pointer array starts at 16 entries and doubles when full (16, 32,
// 64), which keeps the number of copies small without knowing the image count beforehand.
void Mod_Z3BSP_AddExternal(z3bsp_lightmaps_t *images, unsigned char *pixels)
{
    if (images->count == images->room) {
        images->room = std::max(2 * images->room, 16);
        auto grown = Mod_Z1BSP_TempAlloc<unsigned char *>(std::size_t(images->room));
        std::copy_n(images->external.get(), images->count, grown.get());
        images->external = std::move(grown);
    }
    images->external[images->count++] = pixels;
}

// Probes lm_0000, lm_0001 and so on below the map's name without its extension. The next number is
// the count so far, so the first name that fails to load ends the list, and a gap in the numbering
// hides what follows it.
void Mod_Z3BSP_LoadExternalLightmaps(z3bsp_lightmaps_t *images)
{
    char base[128];
    FS_StripExtension(loadmodel->name, base, sizeof(base));
    for (;;) {
        char name[160];
        Str_SNPrintf(name, sizeof(name), "%s/lm_%04d", base, images->count);
        unsigned char *pixels = loadimagepixelsrgba(name, false, false, false, nullptr);
        if (!pixels)
            return;
        const int width = image_width, height = image_height;
        if (!images->count) {
            // The first image fixes the size for the rest. It has to be a square with a
            // power-of-two side, since the atlas step turns size ratios into shifts: 512 passes,
            // 500 ends the load. The pixels are freed by hand because images does not own them
            // yet.
            if (width != height || std::uint32_t(width) != Math_CeilPowerOfTwo(std::uint32_t(width))) {
                Mem_Free(pixels);
                Host_Error("Mod_Z3BSP_LoadLightmaps: invalid external lightmap size in %s", loadmodel->name);
            }
            images->size = width;
        } else if (width != images->size || height != images->size) {
            // A later image of another size ends the list but keeps the images already added, so
            // the map still loads with those. A face that names a dropped image gets the invalid
            // index message in Mod_Z3BSP_SetFaceLightmap.
            Mem_Free(pixels);
            Con_Printf("Mod_Z3BSP_LoadLightmaps: mismatched lightmap size in %s - external lightmap %s/lm_%04d does "
                       "not match earlier ones\n",
                       loadmodel->name, base, images->count);
            return;
        }
        Mod_Z3BSP_AddExternal(images, pixels);
    }
}

// Whether image 1 holds only black pixels: then it is no deluxemap.
bool Mod_Z3BSP_ImageIsBlack(const z3bsp_lightmaps_t &images, int i)
{
    const int pixels = images.size * images.size;
    for (int p = 0; p < pixels; ++p) {
        // Internal pixels are three bytes apart and external ones four. The fourth byte is left
        // out of the test, so an opaque black image still counts as black.
        const unsigned char *px = images.internal ? images.internal + Z3BSP_LIGHTMAPBYTES * i + 3 * p
                                                  : images.external[i] + 4 * p;
        if (px[0] || px[1] || px[2])
            return false;
    }
    return true;
}

// Decides whether the images come in pairs, a lightmap at an even index and its deluxemap right
// after it. A setting made before this step is kept. Otherwise pairing is assumed for an even
// count and dropped on the first face that contradicts it: with 4 images, faces using 0 and 2 keep
// it, while a face using 1 or 4 ends it.
void Mod_Z3BSP_DetectDeluxemaps(const z3bsp_lightmaps_t &images, const z3bsp_lumpdata_t &faces)
{
    model_brushz3_t &z3 = Z3();
    if (!z3.deluxemapping) {
        const int n = images.count;
        z3.deluxemapping_modelspace = 1;
        z3.deluxemapping = n % 2 == 0;
        int largest = 0;
        for (int f = 0; z3.deluxemapping && f < faces.length / Z3BSP_FACESIZE; ++f) {
            // Offset 28 is the lightmap index, the eighth int of the record. This step runs before
            // the faces are loaded, so it reads the raw lump. A negative index means no lightmap
            // and proves nothing either way.
            const int l = Bytes_GetLittleLong(faces.data + Z3BSP_FACESIZE * f + 28);
            if (l < 0)
                continue;
            largest = std::max(largest, l + 1);
            if (l % 2 || l + 1 >= n)
                z3.deluxemapping = 0;
        }
        // When the faces use just image 0, the index test cannot tell a deluxemap from an unused
        // second lightmap. A black image 1 holds no directions, so the map is then taken as not
        // deluxemapped.
        if (z3.deluxemapping && n >= 2 && largest == 1 && (!images.size || Mod_Z3BSP_ImageIsBlack(images, 1)))
            z3.deluxemapping = 0;
    }
    Con_DevPrintf("%s is %sdeluxemapped\n", loadmodel->name, z3.deluxemapping ? "" : "not ");
}

// Rounds down: 8 gives 3, 5 gives 2 and 1 gives 0. The atlas sides passed in are larger than one
// image, so the ratio is at least 1.
int Mod_Z3BSP_Log2(int ratio)
{
    int power = 0;
    while ((1 << (power + 1)) <= ratio)
        ++power;
    return power;
}

// Atlas side W, height H and the cell powers, from S and the merge power.
void Mod_Z3BSP_LayOutAtlases(int s, int m, int *outwidth, int *outheight)
{
    // Here s is the side of one image and m the number of lightmaps without their deluxemaps. With
    // s = 128, m = 8 and a merge power of 4, the side starts at 2048 if the hardware allows it,
    // shrinks to 512, and the height becomes 256. That is 4 by 2 cells, with powers 2 and 1.
    model_brushz3_t &z3 = Z3();
    const int power = std::clamp(mod_z3bsp_lightmapmergepower.integer, 0, 6);
    const std::int64_t wanted = std::int64_t(128) << power;
    // The wanted side is capped by the largest 2D texture. A wanted side below one image is raised
    // to that image's side, so an atlas then holds a single cell.
    std::int64_t w = std::min<std::int64_t>(wanted, vid.maxtexturesize_2d);
    if (wanted < s)
        w = s;
    const std::int64_t area = std::int64_t(s) * s * m;
    // Halving the side quarters the area, so the side shrinks while a quarter still holds the
    // images. When they do not fit even at the full side, it stays as it is and
    // Mod_Z3BSP_BuildAtlases makes several atlases.
    while (w > s && w * w / 4 >= area)
        w /= 2;
    // Half the height is enough when half the square holds the images. For m = 8 and a side of 512
    // the half is 131072 pixels, exactly 8 * 128 * 128, so the height is 256; for m = 10 it stays
    // 512.
    const std::int64_t h = w * w / 2 >= area ? w / 2 : w;
    z3.num_lightmapmergedwidthpower = w > s ? Mod_Z3BSP_Log2(int(w / s)) : 0;
    z3.num_lightmapmergedheightpower = h > s ? Mod_Z3BSP_Log2(int(h / s)) : 0;
    // This sum is the shift from a face's lightmap index to its atlas. Deluxemapping adds one
    // because the index then counts both images of a pair.
    z3.num_lightmapmergedwidthheightdeluxepower =
        z3.num_lightmapmergedwidthpower + z3.num_lightmapmergedheightpower + (z3.deluxemapping ? 1 : 0);
    *outwidth = int(w);
    *outheight = int(h);
}

// Copies image i into its cell of the atlas buffer as B, G, R, 255.
void Mod_Z3BSP_CopyCell(const z3bsp_lightmaps_t &images, int i, unsigned char *buffer, int width, int cellx,
                        int celly)
{
    const int s = images.size;
    for (int y = 0; y < s; ++y)
        for (int x = 0; x < s; ++x) {
            // The cell's corner is at pixel (cellx * s, celly * s), and rows are a full atlas
            // width apart. Neighbouring cells touch, with no border between them.
            unsigned char *out = buffer + 4 * (std::size_t(celly * s + y) * std::size_t(width) + std::size_t(cellx * s + x));
            if (images.internal) {
                const unsigned char *in = images.internal + Z3BSP_LIGHTMAPBYTES * i + 3 * (y * s + x);
                // Internal images are stored red first, so red and blue change places here.
                // External ones are blue first already and are copied as they are.
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            } else {
                const unsigned char *in = images.external[i] + 4 * (std::size_t(y) * s + x);
                std::copy_n(in, 3, out);
            }
            out[3] = 255;
        }
}

// Uploads one finished atlas. Just lightmaps go through the sRGB choices; a deluxemap's bytes are
// uploaded unchanged. If the lightmaps are marked as sRGB, the texture type says so unless the
// fallback is active, which takes the bytes as plain BGRA. Without that mark the fallback converts
// the pixels in place, so the caller's buffer changes.
rtexture_t *Mod_Z3BSP_Upload(bool deluxe, int atlas, unsigned char *pixels, int width, int height)
{
    const bool fallback = Mod_Z3BSP_SRGBFallback();
    char name[32];
    int flags = TEXF_LINEAR, type = TEXTYPE_BGRA;
    if (deluxe) {
        Str_SNPrintf(name, sizeof(name), "deluxemap%04i", atlas);
        if (gl_texturecompression_z3bspdeluxemaps.integer)
            flags |= TEXF_COMPRESS;
    } else {
        Str_SNPrintf(name, sizeof(name), "lightmap%04i", atlas);
        if (gl_texturecompression_z3bsplightmaps.integer)
            flags |= TEXF_COMPRESS;
        if (mod_z3bsp_sRGBlightmaps.integer)
            type = fallback ? TEXTYPE_BGRA : TEXTYPE_SRGB_BGRA;
        else if (fallback)
            Image_LightmapToSRGB(pixels, pixels, width * height);
    }
    return R_LoadTexture2D(loadmodel->texturepool, name, width, height, pixels, type, flags, -1, nullptr);
}

void Mod_Z3BSP_BuildAtlases(const z3bsp_lightmaps_t &images)
{
    model_t *mod = loadmodel;
    model_brushz3_t &z3 = Z3();
    const int deluxeshift = z3.deluxemapping ? 1 : 0;
    // Counts lightmaps, or pairs when deluxemapped: 8 images make 4 pairs, 9 images also 4, and
    // the ninth is left out by the break below.
    const int m = images.count >> deluxeshift;
    int width = 0, height = 0;
    Mod_Z3BSP_LayOutAtlases(images.size, m, &width, &height);
    const int xpower = z3.num_lightmapmergedwidthpower, xypower = xpower + z3.num_lightmapmergedheightpower;
    const int cells = 1 << xypower;
    // Rounds up, so a partly filled last atlas is counted: 100 images in atlases of 16 cells give
    // 115 >> 4 = 7.
    z3.num_mergedlightmaps = (m + cells - 1) >> xypower;
    z3.data_lightmaps = Mod_Z3BSP_Alloc<rtexture_t *>(std::size_t(z3.num_mergedlightmaps));
    if (z3.deluxemapping)
        z3.data_deluxemaps = Mod_Z3BSP_Alloc<rtexture_t *>(std::size_t(z3.num_mergedlightmaps));
    if (!mod->texturepool)
        mod->texturepool = R_AllocTexturePool();
    const std::size_t bytes = std::size_t(width) * std::size_t(height) * 4;
    // One buffer of each kind is reused for successive atlases. Two are needed because the
    // lightmap and the deluxemap of a pair follow each other in the loop and fill the same cell of
    // two different textures.
    const auto lightbuffer = Mod_Z1BSP_TempAlloc<unsigned char>(bytes);
    const auto deluxebuffer = Mod_Z1BSP_TempAlloc<unsigned char>(z3.deluxemapping ? bytes : 0);
    for (int i = 0; i < images.count; ++i) {
        const int j = i >> deluxeshift;
        if (j >= m)
            break;                         // the odd image out of a deluxemapped count
        // The low bits of j are the column, the next ones the row and the rest the atlas. With 4
        // by 2 cells, j = 6 is column 2, row 1 of atlas 0, and j = 9 is column 1, row 0 of atlas
        // 1. Mod_Z3BSP_PlaceInAtlas works out the same cell from the face's index, so the two must
        // change together.
        const int x = j & ((1 << xpower) - 1), y = (j >> xpower) & ((1 << z3.num_lightmapmergedheightpower) - 1);
        const bool deluxe = z3.deluxemapping && i % 2;
        const int atlas = j >> xypower;
        if (!deluxe)
            Con_DevPrintf("copying original lightmap %i (%ix%i) to %i (at %i,%i)\n", i, images.size, images.size,
                          atlas, images.size * x, images.size * y);
        unsigned char *buffer = deluxe ? deluxebuffer.get() : lightbuffer.get();
        Mod_Z3BSP_CopyCell(images, i, buffer, width, x, y);
        // An atlas goes up when its last cell or the last lightmap has been copied. In a
        // deluxemapped map both images of the pair have the same j, so the lightmap is uploaded
        // first and the deluxemap on the next turn.
        if ((j + 1) % cells && j + 1 != m)
            continue;
        rtexture_t *texture = Mod_Z3BSP_Upload(deluxe, atlas, buffer, width, height);
        (deluxe ? z3.data_deluxemaps : z3.data_lightmaps)[atlas] = texture;
    }
}

// --- faces -----------------------------------------------------------------------------

struct z3bsp_face_t {
    int texture, effect, type, firstvertex, numvertices, firstelement, numelements, lightmap;
    float groupbox[6];
    int patchwidth, patchheight;
};

// Decodes one little-endian record and checks nothing. Mod_Z3BSP_CheckFace and Mod_Z3BSP_PatchFits
// must accept the values before they index an array.
z3bsp_face_t Mod_Z3BSP_ReadFace(const unsigned char *record)
{
    z3bsp_face_t face;
    int *const ints[8] = {&face.texture, &face.effect, &face.type, &face.firstvertex, &face.numvertices,
                          &face.firstelement, &face.numelements, &face.lightmap};
    for (int k = 0; k < 8; ++k)
        *ints[k] = Bytes_GetLittleLong(record + 4 * k);
    for (int k = 0; k < 6; ++k)
        face.groupbox[k] = Bytes_GetLittleFloat(record + 60 + 4 * k);
    face.patchwidth = Bytes_GetLittleLong(record + 96);
    face.patchheight = Bytes_GetLittleLong(record + 100);
    return face;
}

// What the faces steps share.
struct z3bsp_faces_t {
    z1bsp_tempblock_t<z3bsp_face_t> records;
    // Holds the accepted patches packed together, with room for one per face. A patch's face
    // member leads back to its surface, and patchof leads from the face to the patch.
    z1bsp_tempblock_t<z3curvetess_t> patches;
    z1bsp_tempblock_t<int> patchof;        // per face: its entry in patches, or -1
    int numpatches = 0;
    // The totals are 64 bits wide so that they can pass the range of int without wrapping;
    // Mod_Z3BSP_AllocMeshes tests them before narrowing.
    std::int64_t totalvertices = 0;
    std::int64_t totaltriangles = 0;
    std::int64_t totalcollisionvertices = 0;
    std::int64_t totalcollisiontriangles = 0;
};

const char *Mod_Z3BSP_TextureName(const model_surface_t &surface)
{
    return surface.texture ? surface.texture->name : "(none)";
}

// With limits 2 and 8, level 1 becomes 2, 5 stays and 20 becomes 8. If the minimum is set above
// the maximum, a level below the minimum still gets the minimum. The final bounds of 0 and 1024
// hold whatever the cvars say.
int Mod_Z3BSP_ClampLevel(int level, const cvar_t &mintess, const cvar_t &maxtess)
{
    level = level < mintess.integer ? mintess.integer : std::min(level, maxtess.integer);
    level = std::min(level, 1024);
    return std::max(level, 0);
}

// Vertices and triangles of a tessellated grid, in 64 bits.
void Mod_Z3BSP_GridSize(int width, int height, int xlevel, int ylevel, std::int64_t *vertices, std::int64_t *triangles)
{
    // A grid of 5 by 3 vertices has 15 vertices and 2 * 4 * 2 = 16 triangles. This is the count
    // before slivers are dropped, so it is the room a patch needs and not what it ends up drawing.
    const std::int64_t columns = Curve_VertexCount(width, xlevel), rows = Curve_VertexCount(height, ylevel);
    *vertices = columns * rows;
    *triangles = 2 * std::max<std::int64_t>(columns - 1, 0) * std::max<std::int64_t>(rows - 1, 0);
}

// The control grid needs odd sides of at least 3, since neighbouring quadratic pieces share a row
// or column of points. Its product must equal the face's vertex count, which ties the grid to the
// range Mod_Z3BSP_CheckFace has accepted: 5 by 3 needs exactly 15 vertices. The grid must also be
// smaller than both vertex limits.
bool Mod_Z3BSP_PatchFits(const z3bsp_face_t &face)
{
    const int w = face.patchwidth, h = face.patchheight;
    if (w < 3 || h < 3 || !(w & 1) || !(h & 1))
        return false;
    const std::int64_t points = std::int64_t(w) * h;
    return points == face.numvertices &&
           points < std::min(r_subdivisions_maxvertices.integer, r_subdivisions_collision_maxvertices.integer);
}

// The levels of a valid patch.
void Mod_Z3BSP_SetUpPatch(z3curvetess_t *patch, const z3bsp_face_t &face, const float *positions, int f)
{
    // Positions are borrowed from the load state, not copied, so the state's vertices must outlive
    // the second pass. The levels start at 0 and are filled below, one pair for drawing and one
    // for collision, each from its own tolerance and limits.
    const int w = face.patchwidth, h = face.patchheight;
    *patch = {w, h, 0, 0, 0, 0, f, {}, positions};
    std::copy_n(face.groupbox, 6, patch->groupbox);
    patch->renderxtess = Mod_Z3BSP_ClampLevel(Curve_LevelAlongX(w, h, 3, positions, r_subdivisions_tolerance.value),
                                              r_subdivisions_mintess, r_subdivisions_maxtess);
    patch->renderytess = Mod_Z3BSP_ClampLevel(Curve_LevelAlongY(w, h, 3, positions, r_subdivisions_tolerance.value),
                                              r_subdivisions_mintess, r_subdivisions_maxtess);
    patch->collisionxtess =
        Mod_Z3BSP_ClampLevel(Curve_LevelAlongX(w, h, 3, positions, r_subdivisions_collision_tolerance.value),
                             r_subdivisions_collision_mintess, r_subdivisions_collision_maxtess);
    patch->collisionytess =
        Mod_Z3BSP_ClampLevel(Curve_LevelAlongY(w, h, 3, positions, r_subdivisions_collision_tolerance.value),
                             r_subdivisions_collision_mintess, r_subdivisions_collision_maxtess);
}

void Mod_Z3BSP_SetFaceLightmap(model_surface_t *surface, const z3bsp_face_t &face, int f, int numlightmaps)
{
    if (Mod_Z3BSP_Dedicated())
        return;
    // These defaults stay for a face without a usable lightmap. The blank normal map stands in for
    // a deluxemap, so the surface has a texture there in either case.
    surface->lightmaptexture = nullptr;
    surface->deluxemaptexture = r_texture_blanknormalmap;
    const int l = face.lightmap;
    if (l < 0 || !numlightmaps)
        return;
    if (l >= numlightmaps) {
        Con_Printf("Mod_Z3BSP_LoadFaces: face #%i (texture \"%s\"): invalid lightmapindex %i (%i lightmaps)\n", f,
                   Mod_Z3BSP_TextureName(*surface), l, numlightmaps);
        return;
    }
    const model_brushz3_t &z3 = Z3();
    // In a deluxemapped map with 4 by 2 cells the shift is 2 + 1 + 1 = 4, so index 18 lands in
    // atlas 1.
    const int atlas = l >> z3.num_lightmapmergedwidthheightdeluxepower;
    // The last image of an odd count that a key called deluxemapped has no atlas.
    if (atlas >= z3.num_mergedlightmaps)
        return;
    surface->lightmaptexture = z3.data_lightmaps[atlas];
    if (z3.deluxemapping)
        surface->deluxemaptexture = z3.data_deluxemaps[atlas];
    // Set once a face really gets a lightmap. A map that has images but no face using them is not
    // marked as lit by this step.
    Z3().lit = 1;
}

// The checks of the first pass; false leaves the surface empty.
bool Mod_Z3BSP_CheckFace(model_surface_t *surface, const z3bsp_face_t &face, int f, const z3bsp_loadstate_t &state)
{
    model_t *mod = loadmodel;
    // The checks run in an order the messages depend on: the texture must be valid and stored
    // before a later message can print its name. A bad effect or lightmap index costs the face
    // just that feature, while the other failures reject the whole face.
    if (face.type < Z3FACE_PLANAR || face.type > Z3FACE_FLARE) {
        Con_DevPrintf("Mod_Z3BSP_LoadFaces: face #%i: unknown face type %i\n", f, face.type);
        return false;
    }
    if (face.texture < 0 || face.texture >= mod->num_textures) {
        Con_DevPrintf("Mod_Z3BSP_LoadFaces: face #%i: invalid textureindex %i (%i textures)\n", f, face.texture,
                      mod->num_textures);
        return false;
    }
    surface->texture = mod->data_textures + face.texture;
    const model_brushz3_t &z3 = Z3();
    if (face.effect >= 0 && face.effect < z3.num_effects)
        surface->effect = z3.data_effects + face.effect;
    else if (face.effect != -1 && developer_extra.integer)
        Con_DevPrintf("Mod_Z3BSP_LoadFaces: face #%i (texture \"%s\"): invalid effectindex %i (%i effects)\n", f,
                      surface->texture->name, face.effect, z3.num_effects);
    Mod_Z3BSP_SetFaceLightmap(surface, face, f, z3.num_originallightmaps);
    const char *name = surface->texture->name;
    if (face.numelements % 3) {
        Con_Printf("Mod_Z3BSP_LoadFaces: face #%i (texture \"%s\"): numelements %i is not a multiple of 3\n", f, name,
                   face.numelements);
        return false;
    }
    if (!Mod_Z3BSP_RangeFits(face.firstvertex, face.numvertices, state.numvertices)) {
        Con_Printf("Mod_Z3BSP_LoadFaces: face #%i (texture \"%s\"): invalid vertex range %i : %i (%i vertices)\n", f,
                   name, face.firstvertex, Mod_Z3BSP_RangeEnd(face.firstvertex, face.numvertices), state.numvertices);
        return false;
    }
    // The triangle count is multiplied in 64 bits because an element limit held in an int could
    // wrap. A negative count that is a multiple of 3 passes the test above and is caught here.
    if (!Mod_Z3BSP_RangeFits(face.firstelement, face.numelements, 3LL * state.numtriangles)) {
        Con_Printf("Mod_Z3BSP_LoadFaces: face #%i (texture \"%s\"): invalid element range %i : %i (%i elements)\n", f,
                   name, face.firstelement, Mod_Z3BSP_RangeEnd(face.firstelement, face.numelements),
                   3 * state.numtriangles);
        return false;
    }
    if (face.type == Z3FACE_FLARE) {
        if (developer_extra.integer)
            Con_DevPrintf("Mod_Z3BSP_LoadFaces: face #%i (texture \"%s\"): Z3FACETYPE_FLARE not supported (yet)\n", f,
                          name);
        return false;
    }
    return true;
}

void Mod_Z3BSP_FirstPass(const z3bsp_lumpdata_t &lump, const z3bsp_loadstate_t &state, z3bsp_faces_t *faces)
{
    model_t *mod = loadmodel;
    for (int f = 0; f < mod->num_surfaces; ++f) {
        model_surface_t *surface = mod->data_surfaces + f;
        // Gives a face the first texture until its own index is accepted, so a rejected surface
        // still has something for the later reports to name.
        surface->texture = mod->data_textures;
        const z3bsp_face_t &face = faces->records[f] = Mod_Z3BSP_ReadFace(lump.data + Z3BSP_FACESIZE * f);
        faces->patchof[f] = -1;
        if (!Mod_Z3BSP_CheckFace(surface, face, f, state))
            continue;
        if (face.type == Z3FACE_PATCH) {
            // Merely a look at the next free slot. The count grows after the patch has passed, so
            // a rejected one leaves the slot to the next patch.
            z3curvetess_t *patch = &faces->patches[faces->numpatches];
            if (!Mod_Z3BSP_PatchFits(face)) {
                Con_Printf("Mod_Z3BSP_LoadFaces: face #%i (texture \"%s\"): invalid patchsize %ix%i\n", f,
                           surface->texture->name, face.patchwidth, face.patchheight);
                continue;
            }
            Mod_Z3BSP_SetUpPatch(patch, face, state.position + 3 * std::size_t(face.firstvertex), f);
            faces->patchof[f] = faces->numpatches++;
        }
        surface->num_vertices = face.numvertices;
        surface->num_triangles = face.numelements / 3;
        faces->totalvertices += surface->num_vertices;
        faces->totaltriangles += surface->num_triangles;
    }
}

// Brings the levels of adjoining patches into agreement, so that shared edges are cut at the same
// points and show no cracks. Changing one patch can upset a pair already visited: A and B may
// agree before C changes B. Whole passes therefore repeat until one makes no change. This has to
// come before Mod_Z3BSP_SizePatches, which derives the counts from the levels.
void Mod_Z3BSP_StitchPatches(z3bsp_faces_t *faces)
{
    for (bool changed = true; changed;) {
        changed = false;
        for (int i = 0; i < faces->numpatches; ++i)
            for (int j = i + 1; j < faces->numpatches; ++j) {
                z3curvetess_t *a = &faces->patches[i], *b = &faces->patches[j];
                // Patches are compared just within one group, known by six exactly equal floats.
                // This keeps unrelated patches apart and spares the costlier edge test for most
                // pairs of a large map.
                if (!std::equal(a->groupbox, a->groupbox + 6, b->groupbox))
                    continue;
                changed |= Curve_MatchNeighbour(3, a, a->positions, b, b->positions) != 0;
            }
    }
}

// Replaces the control point counts on each patch's surface with those of the tessellated grid.
// The collision totals come from patches alone; planar and mesh faces add nothing to them.
void Mod_Z3BSP_SizePatches(z3bsp_faces_t *faces)
{
    for (int p = 0; p < faces->numpatches; ++p) {
        const z3curvetess_t &patch = faces->patches[p];
        model_surface_t &surface = loadmodel->data_surfaces[patch.face];
        std::int64_t vertices = 0, triangles = 0;
        Mod_Z3BSP_GridSize(patch.width, patch.height, patch.renderxtess, patch.renderytess, &vertices, &triangles);
        // The totals are checked before the mesh is made; a patch past them ends the load.
        surface.num_vertices = int(std::min<std::int64_t>(vertices, INT_MAX));
        surface.num_triangles = int(std::min<std::int64_t>(triangles, INT_MAX));
        faces->totalvertices += vertices;
        faces->totaltriangles += triangles;
        Mod_Z3BSP_GridSize(patch.width, patch.height, patch.collisionxtess, patch.collisionytess, &vertices,
                           &triangles);
        faces->totalcollisionvertices += vertices;
        faces->totalcollisiontriangles += triangles;
    }
}

void Mod_Z3BSP_AllocMeshes(const z3bsp_faces_t &faces)
{
    model_t *mod = loadmodel;
    // Tested before the casts to int below. In the collision arrays a vertex is three floats and a
    // triangle three ints, 12 bytes either way, so the limit of 178956970 keeps their byte sizes
    // within int.
    if (faces.totalvertices > INT_MAX / 20 || faces.totaltriangles > INT_MAX / 12 ||
        faces.totalcollisionvertices > INT_MAX / 12 || faces.totalcollisiontriangles > INT_MAX / 12)
        Host_Error("Mod_Z3BSP_LoadFaces: %s makes too large a mesh", mod->name);
    Mod_AllocMeshArrays(mod->mempool, int(faces.totalvertices), int(faces.totaltriangles), false, true, false);
    // A map without patches has no collision mesh, and its counts and arrays are left untouched.
    if (!faces.totalcollisiontriangles)
        return;
    mod->brush.num_collisionvertices = int(faces.totalcollisionvertices);
    mod->brush.num_collisiontriangles = int(faces.totalcollisiontriangles);
    mod->brush.data_collisionvertex3f = Mod_Z3BSP_Alloc<float>(3 * std::size_t(faces.totalcollisionvertices));
    mod->brush.data_collisionelement3i = Mod_Z3BSP_Alloc<int>(3 * std::size_t(faces.totalcollisiontriangles));
}

void Mod_Z3BSP_CopyVertices(const model_surface_t &surface, const z3bsp_face_t &face, const z3bsp_loadstate_t &state)
{
    model_mesh_t &mesh = loadmodel->surfmesh;
    const std::size_t from = std::size_t(face.firstvertex), to = std::size_t(surface.num_firstvertex);
    const std::size_t n = std::size_t(surface.num_vertices);
    std::copy_n(state.position + 3 * from, 3 * n, mesh.data_vertex3f + 3 * to);
    std::copy_n(state.normal + 3 * from, 3 * n, mesh.data_normal3f + 3 * to);
    std::copy_n(state.texcoord + 2 * from, 2 * n, mesh.data_texcoordtexture2f + 2 * to);
    std::copy_n(state.lightcoord + 2 * from, 2 * n, mesh.data_texcoordlightmap2f + 2 * to);
    std::copy_n(state.color + 4 * from, 4 * n, mesh.data_lightmapcolor4f + 4 * to);
    int *elements = mesh.data_element3i + 3 * surface.num_firsttriangle;
    // Elements in the map count from the face's own first vertex, while those in the mesh count
    // from the start of the whole mesh. For a surface placed at vertex 90, element 2 becomes 92.
    // Values out of range are copied too and repaired by Mod_Z3BSP_CheckSurfaceElements.
    for (int e = 0; e < 3 * surface.num_triangles; ++e)
        elements[e] = surface.num_firstvertex + state.elements[face.firstelement + e];
}

// Positions of the patch at levels into out, triangles from firstvertex,
// snapped and without slivers when collision is set; returns the triangles kept.
int Mod_Z3BSP_PatchGeometry(const z3curvetess_t &patch, int xlevel, int ylevel, float *vertex3f, int *elements,
                            int firstvertex, bool collision)
{
    // The element numbers already include firstvertex, so the sliver test gets the unshifted
    // vertex array, while evaluation and snapping get the shifted one. Snapping comes before the
    // sliver test because it can flatten a triangle that was sound before. Dropping works in place
    // and leaves the vertices alone.
    const int columns = Curve_VertexCount(patch.width, xlevel), rows = Curve_VertexCount(patch.height, ylevel);
    Curve_Evaluate(3, 12, vertex3f + 3 * firstvertex, patch.width, patch.height, 12, patch.positions, xlevel, ylevel);
    Curve_GridTriangles(elements, columns, rows, firstvertex);
    if (collision)
        Curve_SnapVertices(3, columns * rows, vertex3f + 3 * firstvertex, 1);
    return Mesh_DropSlivers(2 * (columns - 1) * (rows - 1), elements, elements, vertex3f);
}

// The next free slot in each shared array, carried from surface to surface by the second pass.
struct z3bsp_offsets_t {
    int vertex = 0;
    int triangle = 0;
    int collisionvertex = 0;
    int collisiontriangle = 0;
};

void Mod_Z3BSP_FillPatch(model_surface_t *surface, const z3curvetess_t &patch, const z3bsp_face_t &face,
                         const z3bsp_loadstate_t &state, z3bsp_offsets_t *offsets)
{
    model_t *mod = loadmodel;
    model_mesh_t &mesh = mod->surfmesh;
    const int w = patch.width, h = patch.height, rx = patch.renderxtess, ry = patch.renderytess;
    const std::size_t from = std::size_t(face.firstvertex), to = std::size_t(surface->num_firstvertex);
    // Normals, texture coordinates, lightmap coordinates and colours are evaluated at the same
    // levels as the positions, so entry v of each array describes the same vertex.
    Curve_Evaluate(3, 12, mesh.data_normal3f + 3 * to, w, h, 12, state.normal + 3 * from, rx, ry);
    Curve_Evaluate(2, 8, mesh.data_texcoordtexture2f + 2 * to, w, h, 8, state.texcoord + 2 * from, rx, ry);
    Curve_Evaluate(2, 8, mesh.data_texcoordlightmap2f + 2 * to, w, h, 8, state.lightcoord + 2 * from, rx, ry);
    Curve_Evaluate(4, 16, mesh.data_lightmapcolor4f + 4 * to, w, h, 16, state.color + 4 * from, rx, ry);
    int *elements = mesh.data_element3i + 3 * surface->num_firsttriangle;
    // Kept for the messages, because the next statement replaces the surface's count with the
    // triangles left after slivers are dropped.
    const int expected = surface->num_triangles;
    surface->num_triangles =
        Mod_Z3BSP_PatchGeometry(patch, rx, ry, mesh.data_vertex3f, elements, surface->num_firstvertex, false);
    if (developer_extra.integer)
        Con_DevPrintf("Mod_Z3BSP_LoadFaces: %ix%i curve subdivided to %i vertices / %i triangles, %i degenerate "
                      "triangles removed (leaving %i)\n",
                      w, h, surface->num_vertices, expected, expected - surface->num_triangles, surface->num_triangles);
    // The surface's own copy for the tree traces.
    std::int64_t cv = 0, ct = 0;
    Mod_Z3BSP_GridSize(w, h, patch.collisionxtess, patch.collisionytess, &cv, &ct);
    // These arrays are sized for the full grid and belong to this surface, so their elements count
    // from 0 and not from an offset in the model's mesh.
    surface->num_collisionvertices = int(cv);
    surface->data_collisionvertex3f = Mod_Z3BSP_Alloc<float>(3 * std::size_t(cv));
    surface->data_collisionelement3i = Mod_Z3BSP_Alloc<int>(3 * std::size_t(ct));
    const int kept = Mod_Z3BSP_PatchGeometry(patch, patch.collisionxtess, patch.collisionytess,
                                             surface->data_collisionvertex3f, surface->data_collisionelement3i, 0, true);
    surface->num_collisiontriangles = kept;
    Curve_GroupBounds(surface->data_collisionelement3i, kept, surface->data_collisionvertex3f,
                      &surface->data_collisionbbox6f, &surface->num_collisionbboxstride,
                      mod_z3bsp_curves_collisions_stride.integer);
    Curve_GroupBounds(elements, surface->num_triangles, mesh.data_vertex3f, &surface->data_bbox6f,
                      &surface->num_bboxstride, mod_z3bsp_curves_stride.integer);
    // The model's collision mesh, which the hierarchy is built from.
    surface->num_firstcollisiontriangle = offsets->collisiontriangle;
    // The same patch at the same levels is built again, now at the running offsets in the shared
    // arrays. Just the numbering should differ, so both runs are expected to keep equally many
    // triangles, and a difference is reported.
    const int bihkept = Mod_Z3BSP_PatchGeometry(
        patch, patch.collisionxtess, patch.collisionytess, mod->brush.data_collisionvertex3f,
        mod->brush.data_collisionelement3i + 3 * offsets->collisiontriangle, offsets->collisionvertex, true);
    if (bihkept != kept)
        Con_Printf("number of collision triangles differs between BIH and BSP. FAIL.\n");
    if (developer_extra.integer)
        Con_DevPrintf("Mod_Z3BSP_LoadFaces: %ix%i curve became %i:%i vertices / %i:%i triangles (%i:%i degenerate)\n",
                      w, h, surface->num_vertices, int(cv), expected, int(ct), expected - surface->num_triangles,
                      int(ct) - kept);
    // Advances by the full grid and not by the triangles kept, in step with the collision totals
    // that sized the shared arrays.
    offsets->collisionvertex += int(cv);
    offsets->collisiontriangle += int(ct);
}

// Needs the surface's elements and counts in their final place. With first vertex 90 and 4
// vertices, 90 to 93 are valid; 94 is printed as 4 and then replaced by 90. The triangle may lose
// its shape, but its elements stay within the surface's own vertices.
void Mod_Z3BSP_CheckSurfaceElements(model_surface_t *surface, const z3bsp_face_t &face, int f)
{
    int *elements = loadmodel->surfmesh.data_element3i + 3 * surface->num_firsttriangle;
    const int first = surface->num_firstvertex, end = first + surface->num_vertices;
    const int count = 3 * surface->num_triangles;
    const int bad = int(std::count_if(elements, elements + count, [&](int e) { return e < first || e >= end; }));
    if (!bad)
        return;
    Con_Printf("Mod_Z3BSP_LoadFaces: Warning: face #%i has %i invalid elements, type = %i, texture->name = \"%s\", "
               "texture->surfaceflags = %i, firstvertex = %i, numvertices = %i, firstelement = %i, numelements = %i, "
               "elements list:\n",
               f, bad, face.type, surface->texture->name, int(surface->texture->z3surfaceflags), face.firstvertex,
               surface->num_vertices, face.firstelement, count);
    for (int e = 0; e < count; ++e) {
        Con_Printf(" %i", elements[e] - first);
        if (elements[e] < first || elements[e] >= end)
            elements[e] = first;
    }
    Con_Printf("\n");
}

// Moves the lightmap coordinates into the face's atlas cell.
void Mod_Z3BSP_PlaceInAtlas(const model_surface_t &surface, const z3bsp_face_t &face)
{
    if (Mod_Z3BSP_Dedicated() || !surface.lightmaptexture)
        return;
    const model_brushz3_t &z3 = Z3();
    // Drops the pair bit, so a face's index becomes the same j that placed the image in
    // Mod_Z3BSP_BuildAtlases.
    const int l = face.lightmap >> (z3.deluxemapping ? 1 : 0);
    const int w = R_TextureWidth(surface.lightmaptexture) / z3.lightmapsize;
    const int h = R_TextureHeight(surface.lightmaptexture) / z3.lightmapsize;
    if (w <= 0 || h <= 0)
        return;
    // The mask picks the cell within the atlas and works because both cell counts are powers of
    // two. In an atlas of 4 by 2 cells without deluxemaps, lightmap 13 is cell 5, column 1 and row
    // 1, so the coordinate (0.5, 0.5) becomes (0.375, 0.75). The coordinates are changed in place,
    // so this must run once per surface.
    const int c = l & (w * h - 1);
    float *st = loadmodel->surfmesh.data_texcoordlightmap2f + 2 * surface.num_firstvertex;
    for (int v = 0; v < surface.num_vertices; ++v) {
        st[2 * v] = st[2 * v] / float(w) + float(c % w) / float(w);
        st[2 * v + 1] = st[2 * v + 1] / float(h) + float(c / w) / float(h);
    }
}

void Mod_Z3BSP_SetSurfaceBounds(model_surface_t *surface)
{
    const float *p = loadmodel->surfmesh.data_vertex3f + 3 * surface->num_firstvertex;
    // Starting from the first vertex requires at least one, which the second pass ensures by
    // skipping surfaces with fewer than three.
    std::copy_n(p, 3, surface->mins);
    std::copy_n(p, 3, surface->maxs);
    for (int v = 1; v < surface->num_vertices; ++v)
        for (int k = 0; k < 3; ++k) {
            surface->mins[k] = std::min(surface->mins[k], p[3 * v + k]);
            surface->maxs[k] = std::max(surface->maxs[k], p[3 * v + k]);
        }
    // One unit of margin on both sides gives a flat surface some thickness: a floor at height 64
    // spans 63 to 65.
    for (int k = 0; k < 3; ++k) {
        surface->mins[k] -= 1;
        surface->maxs[k] += 1;
    }
}

// Lays the surfaces one after another into the shared mesh. Geometry comes first, then the element
// check, the atlas move and the bounds, which work on the copied data. Skipped surfaces keep their
// counts so that Mod_Z3BSP_ReportEmptySurfaces can tell what they lack.
void Mod_Z3BSP_SecondPass(const z3bsp_faces_t &faces, const z3bsp_loadstate_t &state)
{
    model_t *mod = loadmodel;
    z3bsp_offsets_t offsets;
    int f = 0;
    for (; f < mod->num_surfaces; ++f) {
        model_surface_t *surface = mod->data_surfaces + f;
        if (surface->num_vertices < 3 || !surface->num_triangles)
            continue;
        // Compares with the room left instead of adding to the offset. The first surface that does
        // not fit ends the pass, and the loop below clears it and those after it.
        if (surface->num_vertices > mod->surfmesh.num_vertices - offsets.vertex)
            break;
        const z3bsp_face_t &face = faces.records[f];
        surface->num_firstvertex = offsets.vertex;
        surface->num_firsttriangle = offsets.triangle;
        surface->num_firstcollisiontriangle = offsets.collisiontriangle;
        if (face.type == Z3FACE_PATCH)
            Mod_Z3BSP_FillPatch(surface, faces.patches[faces.patchof[f]], face, state, &offsets);
        else
            Mod_Z3BSP_CopyVertices(*surface, face, state);
        Mod_Z3BSP_CheckSurfaceElements(surface, face, f);
        Mod_Z3BSP_PlaceInAtlas(*surface, face);
        Mod_Z3BSP_SetSurfaceBounds(surface);
        offsets.vertex += surface->num_vertices;
        // Read after the surface is filled: for a patch this is the count without slivers, so the
        // next surface's triangles follow directly on those kept.
        offsets.triangle += surface->num_triangles;
    }
    // A surface past the stop keeps no counts: it has no geometry.
    for (; f < mod->num_surfaces; ++f)
        mod->data_surfaces[f].num_vertices = mod->data_surfaces[f].num_triangles = 0;
}

// Runs after the second pass because a patch can lose its triangles there: if each one was a
// sliver, it still has vertices and is reported with a position. Clearing both counts at the end
// means later code need not test for surfaces of one or two vertices.
void Mod_Z3BSP_ReportEmptySurfaces()
{
    model_t *mod = loadmodel;
    for (int f = 0; f < mod->num_surfaces; ++f) {
        model_surface_t &surface = mod->data_surfaces[f];
        const char *name = Mod_Z3BSP_TextureName(surface);
        if (!surface.num_vertices) {
            Con_Printf("Mod_Z3BSP_LoadFaces: surface %d (texture %s) has no vertices, ignoring\n", f, name);
            if (!surface.num_triangles)
                Con_Printf("Mod_Z3BSP_LoadFaces: surface %d (texture %s) has no triangles, ignoring\n", f, name);
        } else if (!surface.num_triangles) {
            const float *p = mod->surfmesh.num_vertices ? mod->surfmesh.data_vertex3f + 3 * surface.num_firstvertex
                                                        : nullptr;
            Con_Printf("Mod_Z3BSP_LoadFaces: surface %d (texture %s, near %f %f %f) has no triangles, ignoring\n", f,
                       name, p ? p[0] : 0.0f, p ? p[1] : 0.0f, p ? p[2] : 0.0f);
        }
        // A surface too small to fill draws nothing.
        if (surface.num_vertices < 3 || !surface.num_triangles)
            surface.num_vertices = surface.num_triangles = 0;
    }
}

// Computes the tangent vectors over the whole mesh at once, so it must follow the element repair
// and the sliver removal. The 16-bit element copy is made last, from the final elements, and just
// when the mesh has such an array.
void Mod_Z3BSP_FinishMesh()
{
    model_mesh_t &mesh = loadmodel->surfmesh;
    Mod_BuildTextureVectors(0, mesh.num_vertices, mesh.num_triangles, mesh.data_vertex3f, mesh.data_texcoordtexture2f,
                            mesh.data_normal3f, mesh.data_element3i, mesh.data_svector3f, mesh.data_tvector3f,
                            r_smoothnormals_areaweighting.integer != 0);
    if (mesh.data_element3s)
        for (int e = 0; e < 3 * mesh.num_triangles; ++e)
            mesh.data_element3s[e] = std::uint16_t(mesh.data_element3i[e]);
}

} // namespace

// Two faces take 208 bytes, so a lump of 210 ends the load. The step name goes into the error
// message. An empty lump gives 0 records.
int Mod_Z3BSP_CountRecords(const z3bsp_lumpdata_t &lump, int recordsize, const char *step)
{
    if (lump.length % recordsize)
        Host_Error("%s: funny lump size in %s", step, loadmodel->name);
    return lump.length / recordsize;
}

// The 64-bit parameters keep first + count from wrapping for values read from 32-bit fields. An
// empty range at the very end, with first equal to total, fits.
bool Mod_Z3BSP_RangeFits(long long first, long long count, long long total)
{
    return first >= 0 && count >= 0 && first + count <= total;
}

// Gives the end of a rejected range for a message. Since the range may be nonsense, the sum is
// clamped to what %i can print.
int Mod_Z3BSP_RangeEnd(long long first, long long count)
{
    return int(std::clamp<long long>(first + count, INT_MIN, INT_MAX));
}

// True when sRGB output is wanted, the fallback is allowed and the video mode offers no sRGB for
// 3D. Lightmaps are then stored with sRGB values in a plain texture.
bool Mod_Z3BSP_SRGBFallback()
{
    return vid_sRGB.integer && vid_sRGB_fallback.integer && !vid.sRGB3D;
}

// Must run before Mod_Z3BSP_LoadFaces, which needs the atlases, the image count and the image
// size; the face lump is passed in just for the deluxemap test. An early return leaves the count
// at 0, and faces then take no lightmap. The lump's images are preferred, and external ones are
// looked for when it is empty.
void Mod_Z3BSP_LoadLightmaps(const z3bsp_lumpdata_t &lump, const z3bsp_lumpdata_t &faces)
{
    model_brushz3_t &z3 = Z3();
    z3.num_originallightmaps = 0;
    if (Mod_Z3BSP_Dedicated() || mod_z3bsp_nolightmaps.integer)
        return;
    z3bsp_lightmaps_t images;
    if (lump.length) {
        if (developer_loading.integer)
            Con_Printf("Using internal lightmaps\n");
        images.count = Mod_Z3BSP_CountRecords(lump, Z3BSP_LIGHTMAPBYTES, "Mod_Z3BSP_LoadLightmaps");
        images.internal = lump.data;
        images.size = 128;
    } else {
        if (developer_loading.integer)
            Con_Printf("Using external lightmaps\n");
        Mod_Z3BSP_LoadExternalLightmaps(&images);
        if (!images.count)
            return;
    }
    z3.lightmapsize = images.size;
    Mod_Z3BSP_DetectDeluxemaps(images, faces);
    // Counts images as the map numbers them, deluxemaps included, because the faces' indexes are
    // checked against it.
    z3.num_originallightmaps = images.count;
    if (images.count)
        Mod_Z3BSP_BuildAtlases(images);
}

// Works in two passes because the mesh is allocated once, at its full size. The first pass checks
// the faces and picks patch levels; then the levels are matched, the grids sized and the arrays
// allocated, and the second pass fills them. Textures, effects, vertices, triangles and lightmaps
// must be in place beforehand.
void Mod_Z3BSP_LoadFaces(const z3bsp_lumpdata_t &lump, z3bsp_loadstate_t *state)
{
    model_t *mod = loadmodel;
    const int count = Mod_Z3BSP_CountRecords(lump, Z3BSP_FACESIZE, "Mod_Z3BSP_LoadFaces");
    mod->data_surfaces = Mod_Z3BSP_Alloc<model_surface_t>(std::size_t(count));
    mod->num_surfaces = count;
    z3bsp_faces_t faces;
    faces.records = Mod_Z1BSP_TempAlloc<z3bsp_face_t>(std::size_t(count));
    faces.patches = Mod_Z1BSP_TempAlloc<z3curvetess_t>(std::size_t(count));
    faces.patchof = Mod_Z1BSP_TempAlloc<int>(std::size_t(count));
    Mod_Z3BSP_FirstPass(lump, *state, &faces);
    Mod_Z3BSP_StitchPatches(&faces);
    Mod_Z3BSP_SizePatches(&faces);
    Mod_Z3BSP_AllocMeshes(faces);
    Mod_Z3BSP_SecondPass(faces, *state);
    Mod_Z3BSP_ReportEmptySurfaces();
    Mod_Z3BSP_FinishMesh();
    // Released last, since both passes read the state's vertex data and elements, and the patches
    // point straight at its positions.
    state->vertices.reset();
    state->elements.reset();
}
