// model_z1bsp_textures.cpp - the colour side of a Z1 map: the texture lump and
// its images, animation chains and sky layers; the light data with its ".lit"
// and ".dlit" companions; face lightmaps in atlas textures; visibility rows.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <strings.h>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/com_game.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "gfx/gl_textures.h"
#include "gfx/image.h"
#include "gfx/palette.h"
#include "gfx/vid.h"
#include "models/model_atlas.h"
#include "models/model_brush.h"
#include "models/model_material.h"
#include "models/model_shared.h"
#include "models/model_z1bsp.h"
#include "models/model_z2bsp.h"
#include "models/wad.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_skinframe.h"
#include "world/collision.h"

namespace {

constexpr std::uint32_t Z1BSP_LIQUIDFLAGS = MATERIALFLAG_WALL | MATERIALFLAG_NOSHADOW | MATERIALFLAG_WATERSCROLL | 0x400;
constexpr std::uint32_t Z1BSP_ALPHAFLAGS = MATERIALFLAG_ALPHA | MATERIALFLAG_BLENDED | MATERIALFLAG_NOSHADOW;
constexpr int Z1BSP_MIPTEXHEADER = 40;     // name, width, height, four mip offsets
// Animation frames run from 0 to 9 on the main list and from 'a' to 'j' on the alternate one, ten
// each.
constexpr int Z1BSP_MAXANIMFRAMES = 10;
// Extents are multiples of 16, so the largest allowed is 4080, which gives 4080 / 16 + 1 = 256
// lightmap samples on a side.
constexpr int Z1BSP_MAXEXTENT = 4096;      // texels of a lightmapped face

bool Mod_Z1BSP_Dedicated()
{
    return cls.state == CA_DEDICATED;
}

bool Mod_Z1BSP_Prefix(const char *name, const char *prefix)
{
    return !std::strncmp(name, prefix, std::strlen(prefix));
}

// --- texture slots ---------------------------------------------------------------------

// A slot before its miptex is read: the "missing" image as a wall, or as
// liquid for the last slot.
void Mod_Z1BSP_SetPlaceholder(texture_t *texture, bool liquid)
{
    *texture = texture_t{};
    Str_SNPrintf(texture->name, sizeof(texture->name), "NO TEXTURE FOUND");
    texture->width = texture->height = 16;
    skin_frame_t *missing = R_SkinFrame_CreateMissing();
    // The pass is reachable both as materialpass and as passes[0], so writing a skin frame through
    // materialpass later replaces the "missing" image in the first pass too.
    texture->materialpass = texture->passes[0] = Mod_MaterialPassFromSkinFrame(missing);
    texture->currentskinframe = missing;
    // This points at the slot itself, so copying the struct into another slot carries a pointer
    // back to the source; the copy has to reset it.
    texture->currentframe = texture;
    texture->basealpha = 1;
    const texture_t &shape = liquid ? mod_z1bsp_texture_water : mod_z1bsp_texture_solid;
    texture->basematerialflags = texture->currentmaterialflags = liquid ? Z1BSP_LIQUIDFLAGS : MATERIALFLAG_WALL;
    texture->z3surfaceflags = shape.z3surfaceflags;
    texture->supercontents = shape.supercontents;
}

// One miptex as the lump states it. Bytes outside the lump read as 255.
struct z1bsp_miptex_t {
    long long start = 0;                   // in the lump
    char name[17] = {};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t offset = 0;              // of the level-0 pixels from start; 0: not embedded
};

// The 255 filler lets a header that runs off the lump be read without a bounds check per field.
// Its offset then reads as 0xFFFFFFFF, which Mod_Z1BSP_MiptexFits refuses.
unsigned Mod_Z1BSP_LumpByte(const msgbuffer_t *lump, long long position)
{
    return position >= 0 && position < lump->cursize ? lump->data[position] : 255;
}

std::uint32_t Mod_Z1BSP_LumpU32(const msgbuffer_t *lump, long long position)
{
    std::uint32_t value = 0;
    // Little-endian: the highest byte is read first and shifted up, so the bytes 40 01 00 00 (hex)
    // give 0x140, or 320.
    for (int b = 3; b >= 0; --b)
        value = value << 8 | Mod_Z1BSP_LumpByte(lump, position + b);
    return value;
}

z1bsp_miptex_t Mod_Z1BSP_ReadMiptex(const msgbuffer_t *lump, long long start)
{
    z1bsp_miptex_t miptex;
    miptex.start = start;
    // The name may fill all 16 bytes without a terminator; the zeroed 17th char of the struct ends
    // it.
    for (int c = 0; c < 16; ++c)
        miptex.name[c] = char(Mod_Z1BSP_LumpByte(lump, start + c));
    miptex.width = Mod_Z1BSP_LumpU32(lump, start + 16);
    miptex.height = Mod_Z1BSP_LumpU32(lump, start + 20);
    miptex.offset = Mod_Z1BSP_LumpU32(lump, start + 24);
    return miptex;
}

// The level-0 pixels, when embedded and inside the lump.
const unsigned char *Mod_Z1BSP_MiptexPixels(const msgbuffer_t *lump, const z1bsp_miptex_t &miptex)
{
    return miptex.offset ? lump->data + (miptex.start + miptex.offset) : nullptr;
}

// Has to pass before Mod_Z1BSP_MiptexPixels is used, since that function adds the offset to the
// lump pointer unchecked. A miptex without embedded pixels passes, as there is nothing to read.
bool Mod_Z1BSP_MiptexFits(const msgbuffer_t *lump, const z1bsp_miptex_t &miptex)
{
    if (!miptex.offset)
        return true;
    const long long first = miptex.start + miptex.offset;
    // An offset below 40 would place the pixels inside the header. An offset equal to the lump
    // size gets through here and leaves a room of 0 bytes for the test below.
    if (miptex.offset < Z1BSP_MIPTEXHEADER || first < 0 || first > lump->cursize)
        return false;
    // Two sizes of up to 2^32 - 1 overflow any product: divide instead.
    const unsigned long long room = static_cast<unsigned long long>(lump->cursize - first);
    // With 4096 bytes of room a width of 64 allows a height up to 64; with 4095 bytes, 4095 / 64 =
    // 63, so 64 x 64 is refused. A width of zero needs no pixels and would divide by zero.
    return !miptex.width || miptex.height <= room / miptex.width;
}

// The texture set-up of one miptex load.
struct z1bsp_textures_t {
    const msgbuffer_t *lump = nullptr;
    int nummiptex = 0;
    int nexttwin = 0;                      // the next free sky twin slot
    char shortname[MAX_MODEL_NAME] = {};   // the map's name without "maps/" and extension
};

// The two image names of a texture: in the map's folder, then shared; the
// bare-name edition looks for the bare name alone. Returns how many.
int Mod_Z1BSP_ImageNames(const z1bsp_textures_t &set, const char *name, char names[2][MAX_MODEL_NAME * 2])
{
    // Here names[1] stays unwritten, so callers must loop to the returned count and not to 2.
    if (game_edition == GAME_BARETEXTURES) {
        Str_SNPrintf(names[0], sizeof(names[0]), "%s", name);
        return 1;
    }
    Str_SNPrintf(names[0], sizeof(names[0]), "textures/%s/%s", set.shortname, name);
    Str_SNPrintf(names[1], sizeof(names[1]), "textures/%s", name);
    return 2;
}

// Prefers an external image and falls back to the embedded pixels when none loads or its shape is
// wrong. With neither, the map's sky layers stay as they were.
void Mod_Z1BSP_LoadSkyImage(const z1bsp_textures_t &set, const z1bsp_miptex_t &miptex, const char *name)
{
    char names[2][MAX_MODEL_NAME * 2];
    const int count = Mod_Z1BSP_ImageNames(set, name, names);
    unsigned char *pixels = nullptr;
    for (int i = 0; i < count && !pixels; ++i)
        pixels = loadimagepixelsrgba(names[i], false, false, false, nullptr);
    const z1bsp_tempblock_t<unsigned char> image(pixels);
    // The sheet holds two square layers side by side, such as 256 x 128. The size comes from the
    // image loader's globals, so it must be read before another image is loaded.
    if (pixels && image_width == 2 * image_height)
        Mod_Z1BSP_InitSky(pixels, image_width, image_height, 4);
    else if (const unsigned char *embedded = Mod_Z1BSP_MiptexPixels(set.lump, miptex))
        Mod_Z1BSP_InitSky(embedded, int(miptex.width), int(miptex.height), 1);
}

// A version 30 texture from its embedded image or from the loaded wads.
skin_frame_t *Mod_Z1BSP_LoadWadImage(const z1bsp_textures_t &set, const z1bsp_miptex_t &miptex, texture_t *texture)
{
    unsigned char *pixels = nullptr;
    // The reader spans from the miptex header to the end of the lump. The range check on start
    // keeps the pointer inside the lump and the remaining length from going negative.
    if (miptex.offset && miptex.start >= 0 && miptex.start <= set.lump->cursize) {
        msgbuffer_t reader;
        SZ_InitReadBuffer(&reader, set.lump->data + miptex.start, set.lump->cursize - int(miptex.start));
        pixels = W_ConvertWAD3Texture(&reader);
    }
    // Reached both when nothing is embedded and when the embedded image could not be converted, so
    // the wads are the second choice.
    if (!pixels)
        pixels = W_GetTexture(texture->name);
    if (!pixels)
        return nullptr;
    const z1bsp_tempblock_t<unsigned char> image(pixels);
    // The size of the decoded image replaces the one Mod_Z1BSP_LoadMiptex took from the header.
    texture->width = image_width;
    texture->height = image_height;
    return R_SkinFrame_LoadBGRA(texture->name, 16643, pixels, image_width, image_height, false);
}

// Picks the first source that delivers: external files, then for a version 30 map its embedded or
// wad image, otherwise the embedded paletted pixels. Null tells the caller to keep the
// placeholder's image.
skin_frame_t *Mod_Z1BSP_LoadTextureImage(const z1bsp_textures_t &set, const z1bsp_miptex_t &miptex,
                                         texture_t *texture)
{
    char names[2][MAX_MODEL_NAME * 2];
    const int count = Mod_Z1BSP_ImageNames(set, texture->name, names);
    for (int i = 0; i < count; ++i)
        if (skin_frame_t *frame = R_SkinFrame_LoadFromImageFiles(names[i], 17155, false)) {
            texture->externalimage = 1;
            return frame;
        }
    if (loadmodel->brush.ishlbsp)
        return Mod_Z1BSP_LoadWadImage(set, miptex, texture);
    if (const unsigned char *pixels = Mod_Z1BSP_MiptexPixels(set.lump, miptex))
        return R_SkinFrame_LoadPaletted(texture->name, 16642, false, r_fullbrights.integer != 0, pixels,
                                        int(miptex.width), int(miptex.height));
    return nullptr;
}

// The images of a texture; the sky's go to the map's two sky layers.
void Mod_Z1BSP_LoadTextureImages(const z1bsp_textures_t &set, const z1bsp_miptex_t &miptex, texture_t *texture)
{
    material_pass_t *pass = texture->materialpass;
    // The product is taken in 64 bits because a 32-bit height could wrap: 0x80000000 * 2 would
    // become 0 and match a width of 0. A sky of another shape is loaded like an ordinary texture.
    if (Mod_Z1BSP_Prefix(texture->name, "sky") && !loadmodel->brush.ishlbsp &&
        std::uint64_t(miptex.height) * 2 == miptex.width) {
        Mod_Z1BSP_LoadSkyImage(set, miptex, texture->name);
    } else if (skin_frame_t *frame = Mod_Z1BSP_LoadTextureImage(set, miptex, texture)) {
        pass->skinframes[0] = frame;
    }
    // Single BGRA texels: black at half alpha and black at full alpha. They replace whatever image
    // was loaded above for these two name groups.
    static const unsigned char glass[4] = {0, 0, 0, 128}, mirror[4] = {0, 0, 0, 255};
    if (Mod_Z1BSP_Prefix(texture->name, "*glassmirror"))
        pass->skinframes[0] = R_SkinFrame_LoadBGRA(texture->name, 3, glass, 1, 1, false);
    else if (Mod_Z1BSP_Prefix(texture->name, "mirror"))
        pass->skinframes[0] = R_SkinFrame_LoadBGRA(texture->name, 0, mirror, 1, 1, false);
    // Mod_Z1BSP_SetMaterialFlags reads has_alpha from this frame, so it must follow the image
    // choices above and come before that call.
    texture->currentskinframe = pass->skinframes[0];
}

bool Mod_Z1BSP_HasAlpha(const texture_t *texture)
{
    return texture->currentskinframe && texture->currentskinframe->has_alpha;
}

// Material flags by name; a sky texture gets its no-shadow twin.
void Mod_Z1BSP_SetMaterialFlags(z1bsp_textures_t *set, texture_t *texture)
{
    // The first match decides. Names are already lower case here, so the plain case-sensitive
    // comparisons are enough.
    const char *name = texture->name;
    std::uint32_t flags;
    if (name[0] == '{') {
        flags = MATERIALFLAG_WALL | MATERIALFLAG_ALPHATEST | MATERIALFLAG_NOSHADOW;
    } else if (name[0] == '*') {
        if (Mod_Z1BSP_Prefix(name, "*glassmirror"))
            flags = MATERIALFLAG_WALL | MATERIALFLAG_ADD | MATERIALFLAG_BLENDED | MATERIALFLAG_NOSHADOW |
                    MATERIALFLAG_REFLECTION;
        else if (Mod_Z1BSP_Prefix(name, "*lava") || Mod_Z1BSP_Prefix(name, "*teleport") ||
                 Mod_Z1BSP_Prefix(name, "*rift"))
            flags = Z1BSP_LIQUIDFLAGS;
        else
            flags = Z1BSP_LIQUIDFLAGS | MATERIALFLAG_WATERALPHA | MATERIALFLAG_WATERSHADER;
        // The image's alpha adds to the flags chosen by name, so even a lava texture becomes
        // blended if its picture has transparent texels.
        if (Mod_Z1BSP_HasAlpha(texture))
            flags |= Z1BSP_ALPHAFLAGS;
    } else if (Mod_Z1BSP_Prefix(name, "mirror")) {
        flags = MATERIALFLAG_WALL | MATERIALFLAG_REFLECTION;
    } else if (Mod_Z1BSP_Prefix(name, "sky")) {
        flags = MATERIALFLAG_SKY;
    } else if (!std::strcmp(name, "caulk")) {
        flags = MATERIALFLAG_NODRAW | MATERIALFLAG_NOSHADOW;
    } else {
        flags = MATERIALFLAG_WALL | (Mod_Z1BSP_HasAlpha(texture) ? Z1BSP_ALPHAFLAGS : 0);
    }
    texture->basematerialflags = texture->currentmaterialflags = flags;
    // From here on the texture is a sky. Its twin slot was reserved by Mod_Z1BSP_CountSkies, which
    // tests the same "sky" prefix without regard to case, so the count covers the skies that reach
    // this point.
    if (!(flags & MATERIALFLAG_SKY))
        return;
    // The twin draws as itself, not as the texture it was copied from.
    assert(set->nexttwin < loadmodel->num_textures);
    texture_t *twin = &loadmodel->data_textures[set->nexttwin++];
    *twin = *texture;
    twin->basematerialflags |= MATERIALFLAG_NOSHADOW;
    twin->currentframe = twin;
    // Set after the copy, so the twin does not inherit a pointer to itself as its shadow texture.
    texture->shadowtexture = twin;
}

// The classic set-up: contents by name, images, material flags.
void Mod_Z1BSP_SetUpClassic(z1bsp_textures_t *set, const z1bsp_miptex_t &miptex, texture_t *texture,
                            const char *name)
{
    // The slot still carries the placeholder's "NO TEXTURE FOUND"; the image lookups, flag tests
    // and animation linking below and later work from texture->name.
    Str_SNPrintf(texture->name, sizeof(texture->name), "%s", name);
    const texture_t *shape = &mod_z1bsp_texture_solid;
    std::uint32_t extracontents = 0;
    if (Mod_Z1BSP_Prefix(name, "*lava"))
        shape = &mod_z1bsp_texture_lava;
    else if (Mod_Z1BSP_Prefix(name, "*slime"))
        shape = &mod_z1bsp_texture_slime;
    else if (name[0] == '*')
        shape = &mod_z1bsp_texture_water;
    else if (Mod_Z1BSP_Prefix(name, "sky")) {
        // Sky contents are widened with solid, which the shape alone would not state here.
        shape = &mod_z1bsp_texture_sky;
        extracontents = SUPERCONTENTS_SOLID;
    }
    texture->z3surfaceflags = shape->z3surfaceflags;
    texture->supercontents = shape->supercontents | extracontents;
    // A dedicated server skips the images, so its has_alpha test in the flags step sees the
    // placeholder's frame and not the texture's own.
    if (!Mod_Z1BSP_Dedicated())
        Mod_Z1BSP_LoadTextureImages(*set, miptex, texture);
    Mod_Z1BSP_SetMaterialFlags(set, texture);
}

// Fills slot i from the miptex at start. Leaving early on a missing or corrupt miptex keeps the
// placeholder in the slot, so the texture indices of the map stay valid.
void Mod_Z1BSP_LoadMiptex(z1bsp_textures_t *set, int i, long long start)
{
    texture_t *texture = &loadmodel->data_textures[i];
    if (start == -1) {
        Con_DevPrintf("%s: miptex #%i missing\n", loadmodel->name, i);
        return;
    }
    const z1bsp_miptex_t miptex = Mod_Z1BSP_ReadMiptex(set->lump, start);
    char name[sizeof(miptex.name) + 16];
    Str_SNPrintf(name, sizeof(name), "%s", miptex.name);
    if (!name[0]) {
        Str_SNPrintf(name, sizeof(name), "unnamed%i", i);
        Con_DevPrintf("%s: warning: renaming unnamed texture to %s\n", loadmodel->name, name);
    }
    // Checked before the header's size is stored, so a corrupt texture keeps the placeholder's 16
    // x 16 and not a nonsense width or height.
    if (!Mod_Z1BSP_MiptexFits(set->lump, miptex)) {
        Con_Printf("%s: Texture \"%s\" is corrupt or incomplete\n", loadmodel->name, name);
        return;
    }
    if (miptex.width % 16 || miptex.height % 16)
        Con_DevPrintf("%s: warning: texture \"%s\" is not 16 aligned\n", loadmodel->name, name);
    // Later steps rely on lower case: the "sky" and "*lava" tests, and the chain code, which knows
    // alternate frames as 'a' to 'j'. "+AButton" becomes "+abutton".
    for (char *c = name; *c; ++c)
        if (*c >= 'A' && *c <= 'Z')
            *c = char(*c - 'A' + 'a');
    // Texture coordinates are in miptex texels whichever way the material is set up.
    texture->width = int(miptex.width);
    texture->height = int(miptex.height);
    // Taken after the size is set, so that undoing a failed shader load brings back the
    // placeholder with the miptex's own width and height. It returns to the same slot, so its
    // currentframe pointer still holds.
    const texture_t placeholder = *texture;
    if (Mod_LoadTextureFromZ3Shader(texture, name, false, false, 0))
        return;
    *texture = placeholder;
    Mod_Z1BSP_SetUpClassic(set, miptex, texture, name);
}

// --- animation chains -----------------------------------------------------------------

struct z1bsp_chain_t {
    texture_t *frames[2][Z1BSP_MAXANIMFRAMES] = {};   // main, alternate
    int count[2] = {};
};

// Gathers the textures that share everything after the frame character: for "+0water" it also
// finds "+1water" and, on the alternate list, "+awater".
void Mod_Z1BSP_CollectChain(const texture_t *first, int nummiptex, z1bsp_chain_t *chain)
{
    for (int j = 0; j < nummiptex; ++j) {
        texture_t *texture = &loadmodel->data_textures[j];
        if (texture->name[0] != '+' || std::strcmp(texture->name + 2, first->name + 2))
            continue;
        const char frame = texture->name[1];
        // Characters outside both ranges fall into list 0 with a number out of range: 'k' - '0' is
        // 59, so the check below drops it.
        const int list = frame >= 'a' && frame <= 'j' ? 1 : 0;
        const int number = list ? frame - 'a' : frame - '0';
        if (number < 0 || number >= Z1BSP_MAXANIMFRAMES)
            continue;
        // Of two textures with the same frame the later one in the lump takes the place, and the
        // earlier one is not linked.
        chain->frames[list][number] = texture;
        // The count is the highest frame number plus one, not the number of textures found. "+0x"
        // and "+2x" give 3 with a null at 1, which is how a gap is recognised.
        chain->count[list] = std::max(chain->count[list], number + 1);
    }
}

// Stops at the first gap. The chain then stays unlinked and its textures unanimated, so
// Mod_Z1BSP_LinkAnimations comes back with the chain's other members and the message can repeat.
bool Mod_Z1BSP_ChainHasGap(const z1bsp_chain_t &chain, const texture_t *first)
{
    static const char *const messages[2] = {"Missing frame %i of %s\n", "Missing altframe %i of %s\n"};
    for (int list = 0; list < 2; ++list)
        for (int f = 0; f < chain.count[list]; ++f)
            if (!chain.frames[list][f]) {
                Con_Printf(messages[list], f, first->name);
                return true;
            }
    return false;
}

// Gives the textures of one list their view of both lists. Expects the lists to be free of gaps,
// since each entry below the count is dereferenced.
void Mod_Z1BSP_LinkFrames(texture_t *const frames[2][Z1BSP_MAXANIMFRAMES], const int count[2], int list)
{
    for (int f = 0; f < count[list]; ++f) {
        texture_t *texture = frames[list][f];
        texture->animated = 1;
        for (int k = 0; k < 2; ++k) {
            // Index 0 is the texture's own list and index 1 the other. For list 1 the XOR swaps
            // them: k = 0 takes list 1 and k = 1 takes list 0, so an alternate frame cycles
            // through alternates first.
            const int from = list ^ k;
            texture->anim_total[k] = count[from];
            std::copy_n(frames[from], Z1BSP_MAXANIMFRAMES, texture->anim_frames[k]);
        }
    }
}

// Links a whole chain from whichever member comes first in the lump. With just one of the two
// lists present, that list serves as both, so a lookup of either finds frames.
void Mod_Z1BSP_LinkChain(texture_t *first, int nummiptex)
{
    const char frame = first->name[1];
    if (!(frame >= '0' && frame <= '9') && !(frame >= 'a' && frame <= 'j')) {
        Con_Printf("Bad animating texture %s\n", first->name);
        return;
    }
    z1bsp_chain_t chain;
    Mod_Z1BSP_CollectChain(first, nummiptex, &chain);
    if (Mod_Z1BSP_ChainHasGap(chain, first))
        return;
    if (chain.count[0] + chain.count[1] < 2)
        Con_Printf("Texture %s is animated (leading +) but has only one frame\n", first->name);
    // Must be worked out before the copying below, after which both counts are nonzero.
    const bool separate = chain.count[0] && chain.count[1];
    if (!chain.count[1]) {
        std::copy_n(chain.frames[0], Z1BSP_MAXANIMFRAMES, chain.frames[1]);
        chain.count[1] = chain.count[0];
    } else if (!chain.count[0]) {
        Con_Printf("Missing frame 0 of %s\n", first->name);
        std::copy_n(chain.frames[1], Z1BSP_MAXANIMFRAMES, chain.frames[0]);
        chain.count[0] = chain.count[1];
    }
    // After a copy both lists hold the same textures, so this one pass reaches them all. Two real
    // lists need the second pass for the alternate ones.
    Mod_Z1BSP_LinkFrames(chain.frames, chain.count, 0);
    if (separate)
        Mod_Z1BSP_LinkFrames(chain.frames, chain.count, 1);
}

void Mod_Z1BSP_LinkAnimations(int nummiptex)
{
    for (int i = 0; i < nummiptex; ++i) {
        texture_t *texture = &loadmodel->data_textures[i];
        // A name needs at least one character after '+' and the frame. The animated flag, set
        // while linking, keeps a finished chain from being walked again for its other members.
        if (texture->name[0] == '+' && std::strlen(texture->name) >= 3 && !texture->animated)
            Mod_Z1BSP_LinkChain(texture, nummiptex);
    }
}

// --- the lump ----------------------------------------------------------------------------

void Mod_Z1BSP_SetShortName(z1bsp_textures_t *set)
{
    // "maps/start.bsp" becomes "start", which Mod_Z1BSP_ImageNames uses as the folder under
    // "textures/".
    const char *name = loadmodel->name;
    if (!strncasecmp(name, "maps/", 5))
        name += 5;
    FS_StripExtension(name, set->shortname, sizeof(set->shortname));
}

// The miptex count and offsets; a table that does not fit the lump is refused.
void Mod_Z1BSP_ReadMiptexTable(msgbuffer_t *lump, z1bsp_tempblock_t<long long> *offsets, int *count)
{
    *count = 0;
    if (!lump->cursize)
        return;
    // The lump opens with a 4-byte count followed by that many 4-byte offsets. The region check
    // comes before the allocation, so a wild count does not lead to a huge block or reads past the
    // end.
    const int n = SZ_ReadLong(lump);
    if (lump->badread || !SZ_RegionFits(lump, {4, n, 4}))
        Host_Error("Mod_Z1BSP_LoadTextures: funny lump size in %s", loadmodel->name);
    *offsets = Mod_Z1BSP_TempAlloc<long long>(std::size_t(n));
    for (int i = 0; i < n; ++i)
        (*offsets)[i] = SZ_ReadLong(lump);
    *count = n;
}

// An upper bound for the twins: it also counts skies that later turn out corrupt or are set up by
// a shader. Their reserved slots simply keep the placeholder.
int Mod_Z1BSP_CountSkies(const msgbuffer_t *lump, const long long *offsets, int count)
{
    int skies = 0;
    for (int i = 0; i < count; ++i)
        if (offsets[i] != -1 && !strncasecmp(Mod_Z1BSP_ReadMiptex(lump, offsets[i]).name, "sky", 3))
            ++skies;
    return skies;
}

// --- lightmaps ---------------------------------------------------------------------------

// A ".lit" or ".dlit" companion: "ZLIT", version 1, then 3 bytes per light
// sample. Returns the samples copied into the model's pool, or none.
unsigned char *Mod_Z1BSP_LoadLitFile(const char *basename, const char *extension, int lumplength)
{
    char name[MAX_MODEL_NAME + 8];
    Str_SNPrintf(name, sizeof(name), "%s%s", basename, extension);
    std::int64_t size = 0;
    const z1bsp_tempblock_t<unsigned char> file(FS_LoadVirtualFile(name, temp_pool, true, &size));
    if (!file)
        return nullptr;
    // The file must match the map's light lump exactly: 1000 samples need 3 * 1000 + 8 = 3008
    // bytes. Face offsets index both alike, so another size would light faces from the wrong
    // place.
    const std::int64_t wanted = std::int64_t(lumplength) * 3 + 8;
    const bool header = size >= 8 && !std::memcmp(file.get(), "ZLIT", 4);
    const int version = header ? Bytes_GetLittleLong(file.get() + 4) : 0;
    if (header && version == 1 && size == wanted) {
        if (developer_loading.integer)
            Con_Printf("loaded %s\n", name);
        auto *samples = Mod_Z1BSP_Alloc<unsigned char>(std::size_t(size - 8));
        std::memcpy(samples, file.get() + 8, std::size_t(size - 8));
        return samples;
    }
    // Each cause gets its own message. A file without the "ZLIT" mark ends up under "corrupt"
    // unless it is exactly 8 bytes long, and the caller gets null in every one of these cases.
    if (header && version != 1)
        Con_Printf("Unknown .lit file version (%d)\n", version);
    else if (size == 8)
        Con_Printf("Empty .lit file, ignoring\n");
    else
        Con_Printf("Corrupt .lit file (file size %i bytes, should be %i bytes), ignoring\n", int(size), int(wanted));
    return nullptr;
}

// The face's texture-space range: texturemins and extents in whole 16-texel
// cells. False when a side reaches the limit (or the face has no usable range).
bool Mod_Z1BSP_FaceExtents(const model_surface_t *surface, mod_lightmapinfo_t *info)
{
    const model_mesh_t &mesh = loadmodel->surfmesh;
    info->texturemins[0] = info->texturemins[1] = 0;
    info->extents[0] = info->extents[1] = 0;
    bool fits = true;
    for (int k = 0; k < 2; ++k) {
        const float *vec = info->texinfo->vecs[k];
        double low = 0, high = 0;
        for (int v = 0; v < surface->num_vertices; ++v) {
            const float *p = mesh.data_vertex3f + 3 * (surface->num_firstvertex + v);
            const double value = double(p[0]) * vec[0] + double(p[1]) * vec[1] + double(p[2]) * vec[2] + vec[3];
            // The first vertex sets both ends. Starting from zero would stretch the range of a
            // face that lies far from the texture origin. A face without vertices keeps 0 to 0,
            // which passes with one cell corner.
            low = v ? std::min(low, value) : value;
            high = v ? std::max(high, value) : value;
        }
        // Rounded outward to the 16-texel grid: a range of 10 to 50 gives mins 0 and an extent of
        // 64, which is four cells.
        const double mins = std::floor(low / 16) * 16;
        const double extent = std::ceil(high / 16) * 16 - mins;
        // NaN compares false, so it fails here too.
        if (!(extent >= 0 && extent < Z1BSP_MAXEXTENT && std::fabs(mins) < double(INT_MAX / 2))) {
            // The failed axis keeps mins and extent 0 while the other is still measured, so sample
            // counts stay small and defined even for a face that is refused.
            fits = false;
            continue;
        }
        info->texturemins[k] = int(mins);
        info->extents[k] = int(extent);
    }
    return fits;
}

// Samples sit on the cell corners, hence the added one: extents of 64 x 32 texels give 5 * 3 = 15.
// This is for a single light style.
int Mod_Z1BSP_LightmapSamples(const mod_lightmapinfo_t *info)
{
    return (info->extents[0] / 16 + 1) * (info->extents[1] / 16 + 1);
}

// Counts used slots wherever they stand and does not stop at the first 255, so {0, 255, 2, 255}
// gives 2.
int Mod_Z1BSP_CountStyles(const mod_lightmapinfo_t *info)
{
    return int(std::count_if(info->styles, info->styles + BSP_MAXLIGHTMAPS, [](std::uint8_t s) { return s != 255; }));
}

// The face's samples in the light data, or none (with a message) when
// its styles would read past it.
void Mod_Z1BSP_SetFaceSamples(int i, mod_lightmapinfo_t *info, int lightofs)
{
    const model_brushz1_t &z1 = loadmodel->brush.z1;
    const bool bytes = loadmodel->brush.ishlbsp || loadmodel->brush.isz2bsp;   // RGB offsets, not samples
    // On a map with one byte per sample, an offset of 100 means byte 300, because the light data
    // was widened to three bytes. The arithmetic is 64-bit, since tripling a large int offset
    // could overflow.
    const long long start = bytes ? lightofs : 3LL * lightofs;
    const long long size = 3LL * Mod_Z1BSP_LightmapSamples(info) * Mod_Z1BSP_CountStyles(info);
    if (lightofs < 0 || start + size > z1.num_lightdata) {
        Con_Printf("Mod_Z1BSP_LoadFaces: %s: face %i has light offset %i past the light data (%lld bytes), it "
                   "gets no light\n",
                   loadmodel->name, i, lightofs, static_cast<long long>(z1.num_lightdata));
        return;
    }
    // The normal-map data comes from a file of the same layout and size, so the one range check
    // covers both pointers.
    info->samples = z1.lightdata + start;
    if (z1.nmaplightdata)
        info->nmapsamples = z1.nmaplightdata + start;
}

// Raises the console setting to the given minimum, but the hardware's largest texture size has the
// last word even when it is lower than that.
int Mod_Z1BSP_LightmapLimit(int least)
{
    return std::min(std::max(gl_max_lightmapsize.integer, least), vid.maxtexturesize_2d);
}

// The atlas side: big enough for the area within the limit, and larger than every block.
int Mod_Z1BSP_AtlasSide(const z1bsp_lightmapstats_t &stats)
{
    const int limit = Mod_Z1BSP_LightmapLimit(128);
    int side = 64;
    // Doubles until the summed sample area fits: 100000 samples go 64, 128, 256 (65536, too
    // small), 512, if both limits allow it. Packing leaves gaps, so more than one texture may
    // still be needed.
    if (stats.largestside >= 65)
        while (side < limit && static_cast<long long>(side) * side < stats.totalsamples && side < stats.largestside)
            side *= 2;
    // Strictly larger than the largest side, because the allocator needs a block lower than the
    // page: a block of 256 asks for 512. If the limit ends this early, Mod_Z1BSP_PlaceLightmaps
    // skips the blocks that do not fit.
    while (side < limit && side <= stats.largestblock)
        side *= 2;
    return side;
}

// A new lightmap texture (and deluxe map) as number k of the lists.
void Mod_Z1BSP_NewLightmapTexture(int side)
{
    model_t *mod = loadmodel;
    model_brushz1_t &z1 = mod->brush.z1;
    // Raised first, so the byte count below already includes the new entry. The deluxe list shares
    // this counter and index, which keeps the two lists in step.
    const int k = z1.num_lightmaps++;
    const std::size_t bytes = sizeof(rtexture_t *) * std::size_t(z1.num_lightmaps);
    z1.lightmaptextures = static_cast<rtexture_t **>(Mem_Alloc(mod->mempool, z1.lightmaptextures, bytes));
    char name[32];
    Str_SNPrintf(name, sizeof(name), "lightmap%i", k);
    z1.lightmaptextures[k] =
        R_LoadTexture2D(mod->texturepool, name, side, side, nullptr, TEXTYPE_BGRA, 0x2080, -1, nullptr);
    if (!z1.deluxemapping)
        return;
    z1.deluxemaptextures = static_cast<rtexture_t **>(Mem_Alloc(mod->mempool, z1.deluxemaptextures, bytes));
    Str_SNPrintf(name, sizeof(name), "deluxemap%i", k);
    z1.deluxemaptextures[k] =
        R_LoadTexture2D(mod->texturepool, name, side, side, nullptr, TEXTYPE_BGRA, 0x2080, -1, nullptr);
}

// Lightmap coordinates and sample offsets of the face's vertices.
void Mod_Z1BSP_SetLightmapCoordinates(const model_surface_t *surface, int side)
{
    model_mesh_t &mesh = loadmodel->surfmesh;
    const mod_lightmapinfo_t *info = surface->lightmapinfo;
    const float smax = float(info->extents[0] / 16), tmax = float(info->extents[1] / 16);
    // The comparison is written so that NaN and negatives both give sample 0; the upper bound
    // keeps the index on the last row or column.
    const auto sample = [](float value, float high) { return int(value > 0 ? std::min(value, high) : 0.0f); };
    for (int v = surface->num_firstvertex; v < surface->num_firstvertex + surface->num_vertices; ++v) {
        const float *p = mesh.data_vertex3f + 3 * v;
        float st[2];
        for (int k = 0; k < 2; ++k) {
            const float *vec = info->texinfo->vecs[k];
            // The 8 texels are half a cell, moving the coordinate to the centre of a lightmap
            // texel. A vertex at texturemins gives 0.5; with an origin of 10 in a 256 texture that
            // is 10.5 / 256.
            st[k] = (p[0] * vec[0] + p[1] * vec[1] + p[2] * vec[2] + vec[3] + 8 - float(info->texturemins[k])) / 16;
            mesh.data_texcoordlightmap2f[2 * v + k] = (st[k] + float(info->lightmaporigin[k])) / float(side);
        }
        // A byte offset within the face's own samples, row by row at 3 bytes each. On a face 5
        // samples wide, row 2 and column 4 give (2 * 5 + 4) * 3 = 42.
        mesh.data_lightmapoffsets[v] = (sample(st[1], tmax) * int(smax + 1) + sample(st[0], smax)) * 3;
    }
}

// One shared block of stain samples, all clean.
void Mod_Z1BSP_AllocStains()
{
    model_t *mod = loadmodel;
    // Both loops use the same flag and the same size formula, so the second hands out exactly what
    // the first summed. The faces point into one block, and none of those pointers can be freed on
    // its own.
    std::size_t total = 0;
    for (int i = 0; i < mod->num_surfaces; ++i)
        if (mod->brush.lightmapupdateflags[i])
            total += 3 * std::size_t(Mod_Z1BSP_LightmapSamples(&mod->data_surfaces_lightmapinfo[i]));
    auto *stains = Mod_Z1BSP_Alloc<unsigned char>(total);
    if (total)
        std::memset(stains, 255, total);
    for (int i = 0; i < mod->num_surfaces; ++i)
        if (mod->brush.lightmapupdateflags[i]) {
            mod_lightmapinfo_t *info = &mod->data_surfaces_lightmapinfo[i];
            info->stainsamples = stains;
            stains += 3 * Mod_Z1BSP_LightmapSamples(info);
        }
}

} // namespace

// Runs in a fixed order: the table, the sky count, placeholders in every slot, then the miptexes,
// and the animation chains last because they need the final names of all textures.
void Mod_Z1BSP_LoadTextures(msgbuffer_t *lump)
{
    model_t *mod = loadmodel;
    z1bsp_textures_t set;
    set.lump = lump;
    z1bsp_tempblock_t<long long> offsets;
    Mod_Z1BSP_ReadMiptexTable(lump, &offsets, &set.nummiptex);
    if (!lump->cursize)
        Con_Printf("%s: no miptex lump to load textures from\n", mod->name);
    // With surface textures ignored, the slots keep their placeholders but the count still follows
    // the map, so its texture indices remain in range. No twins are reserved.
    const bool ignored = r_nosurftextures.integer != 0;
    const int skies = ignored ? 0 : Mod_Z1BSP_CountSkies(lump, offsets.get(), set.nummiptex);
    // Layout of the array: the map's own miptexes, two extra slots, then one slot for each
    // possible sky twin.
    mod->num_textures = set.nummiptex + 2 + skies;
    mod->data_textures = Mod_Z1BSP_Alloc<texture_t>(std::size_t(mod->num_textures));
    for (int i = 0; i < mod->num_textures; ++i)
        Mod_Z1BSP_SetPlaceholder(&mod->data_textures[i], i == mod->num_textures - 1);
    if (ignored)
        return;
    Mod_Z1BSP_SetShortName(&set);
    set.nexttwin = set.nummiptex + 2;
    for (int i = 0; i < set.nummiptex; ++i)
        Mod_Z1BSP_LoadMiptex(&set, i, offsets[i]);
    Mod_Z1BSP_LinkAnimations(set.nummiptex);
}

// Splits a double-wide sheet into its layers: the right half becomes the solid sky, the left half
// the alpha layer drawn from its own transparency. Takes BGRA pixels at 4 bytes, otherwise palette
// indices at 1 byte.
void Mod_Z1BSP_InitSky(const unsigned char *pixels, int width, int height, int bytesperpixel)
{
    model_t *mod = loadmodel;
    if (!mod->texturepool && !Mod_Z1BSP_Dedicated())
        mod->texturepool = R_AllocTexturePool();
    const int half = width / 2;
    const std::size_t count = std::size_t(half) * std::size_t(height);
    // The extra byte keeps the allocation from being zero bytes for an empty image.
    const auto solid = Mod_Z1BSP_TempAlloc<unsigned char>(count * 4 + 1);
    const auto alpha = Mod_Z1BSP_TempAlloc<unsigned char>(count * 4 + 1);
    if (bytesperpixel == 4) {
        for (int y = 0; y < height; ++y) {
            const unsigned char *row = pixels + std::size_t(y) * std::size_t(width) * 4;
            std::memcpy(solid.get() + std::size_t(y) * half * 4, row + std::size_t(half) * 4, std::size_t(half) * 4);
            std::memcpy(alpha.get() + std::size_t(y) * half * 4, row, std::size_t(half) * 4);
        }
    } else {
        // Sums the solid half's colour while it is converted, in 64 bits so that large images
        // cannot overflow.
        unsigned long long sums[3] = {};
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < half; ++x) {
                const std::size_t out = (std::size_t(y) * half + x) * 4;
                std::memcpy(solid.get() + out, &palette_tables.bgra_complete[pixels[std::size_t(y) * width + half + x]], 4);
                for (int c = 0; c < 3; ++c)
                    sums[c] += solid[out + c];
                std::memcpy(alpha.get() + out, &palette_tables.bgra_complete[pixels[std::size_t(y) * width + x]], 4);
            }
        // The fourth byte stays 0, making this colour fully transparent. An empty image would
        // divide by zero, so the loop does not run for it.
        unsigned char average[4] = {};
        for (int c = 0; count && c < 3; ++c)
            average[c] = static_cast<unsigned char>(sums[c] / count);
        // Index 0 in the left half marks a hole. It takes the solid layer's average colour at zero
        // alpha, because texture filtering mixes the colour of transparent texels into their
        // neighbours.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < half; ++x)
                if (!pixels[std::size_t(y) * width + x])
                    std::memcpy(alpha.get() + (std::size_t(y) * half + x) * 4, average, 4);
    }
    // The model has one pair of sky layers, so when a map holds several sky textures of the right
    // shape, the last one loaded stays.
    mod->brush.solidskyskinframe = R_SkinFrame_LoadBGRA("sky_solidtexture", 0, solid.get(), half, height, vid.sRGB3D);
    mod->brush.alphaskyskinframe =
        R_SkinFrame_LoadBGRA("sky_alphatexture", TEXF_ALPHA, alpha.get(), half, height, vid.sRGB3D);
}

// Leaves light data at three bytes per sample whichever source it comes from, and must run before
// Mod_Z1BSP_FaceLightmap, which points faces into it and checks against num_lightdata.
void Mod_Z1BSP_LoadLighting(msgbuffer_t *lump)
{
    model_brushz1_t &z1 = loadmodel->brush.z1;
    const int length = lump->cursize;
    if (loadmodel->brush.ishlbsp) {
        z1.num_lightdata = length;
        z1.lightdata = Mod_Z1BSP_Alloc<unsigned char>(std::size_t(length));
        // Version 30 light is already RGB, so the length is kept as it is. Each byte is halved,
        // 255 becoming 127.
        for (int i = 0; i < length; ++i)
            z1.lightdata[i] = lump->data[i] >> 1;
        return;
    }
    char basename[MAX_MODEL_NAME];
    FS_StripExtension(loadmodel->name, basename, sizeof(basename));
    // Holds for the ".lit" data and the widened lump alike, since the companion is accepted only
    // at exactly three bytes per lump byte.
    z1.num_lightdata = 3 * std::int64_t(length);
    z1.lightdata = Mod_Z1BSP_LoadLitFile(basename, ".lit", length);
    if (z1.lightdata) {
        // The normal-map companion is looked for only beside a usable ".lit" file; without one the
        // map has no deluxe mapping from here.
        z1.nmaplightdata = Mod_Z1BSP_LoadLitFile(basename, ".dlit", length);
        z1.deluxemapping = z1.nmaplightdata != nullptr;
        return;
    }
    z1.lightdata = Mod_Z1BSP_Alloc<unsigned char>(std::size_t(z1.num_lightdata));
    // Grey light: a sample of 200 becomes 200, 200, 200.
    for (int i = 0; i < length; ++i)
        std::fill_n(z1.lightdata + 3 * i, 3, lump->data[i]);
}

// The statistics start from the permitted side, not from zero, so Mod_Z1BSP_AtlasSide uses
// largestside as a ceiling while largestblock records the real blocks.
z1bsp_lightmapstats_t Mod_Z1BSP_BeginLightmaps()
{
    z1bsp_lightmapstats_t stats;
    stats.largestside = Mod_Z1BSP_LightmapLimit(256);
    return stats;
}

// Measures one face, finds its light and adds it to the statistics. Needs the face's vertices,
// texture and texinfo in place, and must have run for the faces before Mod_Z1BSP_PlaceLightmaps
// packs them.
void Mod_Z1BSP_FaceLightmap(int i, int lightofs, z1bsp_lightmapstats_t *stats)
{
    model_t *mod = loadmodel;
    model_surface_t *surface = &mod->data_surfaces[i];
    mod_lightmapinfo_t *info = surface->lightmapinfo;
    const bool fits = Mod_Z1BSP_FaceExtents(surface, info);
    const bool special = info->texinfo->flags & 1;
    // A Z2 sky or warped face states no light as 0.
    if (mod->brush.isz2bsp && lightofs == 0 && (info->texinfo->flags & (Z2SURF_SKY | Z2SURF_WARP)))
        lightofs = -1;
    surface->lightmaptexture = nullptr;
    surface->deluxemaptexture = r_texture_blanknormalmap;
    if (lightofs == -1) {
        // An unlit liquid gets mid-grey samples of its own under style 0, so it passes the test
        // below and receives a lightmap like a lit face.
        if (surface->texture->name[0] == '*' && special && fits) {
            const std::size_t bytes = 3 * std::size_t(Mod_Z1BSP_LightmapSamples(info));
            info->samples = Mod_Z1BSP_Alloc<unsigned char>(bytes);
            std::memset(info->samples, 128, bytes);
            info->styles[0] = 0;
        }
    } else {
        Mod_Z1BSP_SetFaceSamples(i, info, lightofs);
    }
    // This comes before the extents check on purpose: a special face without light may be of any
    // size, while one that needs a lightmap must stay under the limit.
    if (special && !info->samples)
        return;
    if (!fits)
        Host_Error("Bad surface extents");
    // Marks the face as wanting a block. The placing and stain steps go by this flag, including
    // for a plain face whose samples are null.
    mod->brush.lightmapupdateflags[i] = 1;
    mod->brush.z1.haslightmaps = 1;
    const int width = info->extents[0] / 16 + 1, height = info->extents[1] / 16 + 1;
    stats->totalsamples += static_cast<long long>(width) * height;
    stats->largestside = std::max({stats->largestside, width, height});
    stats->largestblock = std::max({stats->largestblock, width, height});
}

// Second stage, run once the statistics cover all faces. It fills one atlas page at a time in face
// order; when a block does not fit, a new page starts and the space left on the old one is not
// revisited.
void Mod_Z1BSP_PlaceLightmaps(const z1bsp_lightmapstats_t &stats)
{
    model_t *mod = loadmodel;
    if (Mod_Z1BSP_Dedicated())
        return;
    const int side = Mod_Z1BSP_AtlasSide(stats);
    mod_alloclightmap_t atlas;
    Mod_AllocLightmap_Init(&atlas, temp_pool, side, side);
    const z1bsp_tempblock_t<mod_alloclightmap_row_t> rows(atlas.rows);
    if (!mod->texturepool)
        mod->texturepool = R_AllocTexturePool();
    model_brushz1_t &z1 = mod->brush.z1;
    for (int i = 0; i < mod->num_surfaces; ++i) {
        if (!mod->brush.lightmapupdateflags[i])
            continue;
        model_surface_t *surface = &mod->data_surfaces[i];
        mod_lightmapinfo_t *info = surface->lightmapinfo;
        const int width = info->extents[0] / 16 + 1, height = info->extents[1] / 16 + 1;
        // The allocator takes a block narrower than the page and lower than it.
        if (width > side || height >= side) {
            Con_Printf("Mod_Z1BSP_LoadFaces: %s: the %i x %i lightmap of face %i does not fit a %i x %i lightmap "
                       "texture, it gets none\n",
                       mod->name, width, height, i, side, side);
            // Clearing the flag also keeps the stain step from reserving samples for this face.
            // Its lightmaptexture stays null from Mod_Z1BSP_FaceLightmap.
            mod->brush.lightmapupdateflags[i] = 0;
            continue;
        }
        int x = 0, y = 0;
        // The first placed face always opens a page. The second attempt needs no check, because
        // the size test above lets through only blocks that an empty page can take.
        if (!z1.num_lightmaps || !Mod_AllocLightmap_Block(&atlas, width, height, &x, &y)) {
            Mod_AllocLightmap_Reset(&atlas);
            Mod_AllocLightmap_Block(&atlas, width, height, &x, &y);
            Mod_Z1BSP_NewLightmapTexture(side);
        }
        surface->lightmaptexture = z1.lightmaptextures[z1.num_lightmaps - 1];
        if (z1.deluxemapping)
            surface->deluxemaptexture = z1.deluxemaptextures[z1.num_lightmaps - 1];
        // The origin must be stored before the coordinates are computed, as they are shifted by
        // it.
        info->lightmaporigin[0] = x;
        info->lightmaporigin[1] = y;
        Mod_Z1BSP_SetLightmapCoordinates(surface, side);
    }
    // Comes last because the loop above may still clear flags, and the stain block is sized from
    // them.
    if (cl_stainmaps.integer)
        Mod_Z1BSP_AllocStains();
}

// Expands a zero-run-coded row: a nonzero byte is copied, a zero is followed by the number of
// zeros to write. 05 00 03 80 becomes 05 00 00 00 80. Stops when the output is full; on bad input
// it reports and leaves the rest of the output untouched.
void Mod_Z1BSP_DecompressVis(const unsigned char *in, const unsigned char *inend, unsigned char *out,
                             unsigned char *outend)
{
    unsigned char *const outstart = out;
    // Captures by reference, so the message shows how far the output had come at the moment of
    // failure.
    const auto report = [&](const char *format) {
        Con_Printf(format, loadmodel->name, int(out - outstart), int(outend - outstart));
    };
    while (out < outend) {
        if (in == inend) {
            report("Mod_Z1BSP_DecompressVis: input underrun on model \"%s\" (decompressed %i of %i output bytes)\n");
            return;
        }
        const unsigned char c = *in++;
        if (c) {
            *out++ = c;
            continue;
        }
        if (in == inend) {
            report("Mod_Z1BSP_DecompressVis: input underrun (during zero-run) on model \"%s\" (decompressed %i of %i "
                   "output bytes)\n");
            return;
        }
        const int run = *in++;
        // A run that is too long is refused whole and not cut to fit. A run of zero passes, writes
        // nothing and still consumes its two input bytes, so the loop moves on.
        if (run > outend - out) {
            report("Mod_Z1BSP_DecompressVis: output overrun on model \"%s\" (decompressed %i of %i output bytes)\n");
            return;
        }
        std::memset(out, 0, std::size_t(run));
        out += run;
    }
}
