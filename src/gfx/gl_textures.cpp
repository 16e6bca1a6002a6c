// gl_textures.cpp - texture records and pools, the type table and the
// stored-size rule, creation and uploads on GL and the software rasteriser,
// updates, filtering and the statistics.
#include "gfx/gl_textures.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include <strings.h>

#include "client/client.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "gfx/dds.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_entry.h"
#include "gfx/image_helpers.h"
#include "gfx/png.h"
#include "gfx/vid.h"
#include "render/r_modules.h"
#include "screen/cl_screen.h"
#include "softrast/vxsoftrast.h"

// Turns callers' pixels into device textures on GL or the software rasteriser, and keeps a record
// of each until it is freed. R_LoadTexture settles the type row, the alpha flag and the tile size,
// links a record into a pool, makes the device object and uploads. Later changes go through
// R_UpdateTexture, either straight to the device or into a kept copy that R_UpdateDirtyTexture
// sends. The records, scratch buffers and filter mode live in r_textures, whose memory exists only
// between r_textures_start and r_textures_shutdown. On other render paths the records are made
// without a device object.
constinit cvar_t gl_max_size = {CVAR_SAVE, "gl_max_size", "2048", "maximum allowed texture size, can be used to "
                                "reduce video memory usage, limited by hardware capabilities (typically 2048, 4096, or "
                                "8192)"};
// Applies only to textures with TEXF_PICMIP. The level is a right shift of each side: 2 turns 1024
// into 256.
constinit cvar_t gl_picmip = {CVAR_SAVE, "gl_picmip", "0", "reduces resolution of textures by powers of 2, for "
                              "example 1 will halve width/height, reducing texture memory usage by 75%"};
// Added to gl_picmip, with the sum held at 0 or above: gl_picmip 2 and -1 here give level 1, and
// -5 gives level 0.
constinit cvar_t gl_picmip_world = {CVAR_SAVE, "gl_picmip_world", "0", "extra picmip level for world textures "
                                    "(may be negative, which will then reduce gl_picmip for these)"};
// At 0, R_PicmipForFlags returns level 0 for world textures and ignores gl_picmip and
// gl_picmip_world.
constinit cvar_t r_picmipworld = {CVAR_SAVE, "r_picmipworld", "1", "whether gl_picmip shall apply to world "
                                  "textures too (setting this to 0 is a shorthand for gl_picmip_world -9999999)"};
constinit cvar_t gl_picmip_sprites = {CVAR_SAVE, "gl_picmip_sprites", "0", "extra picmip level for sprite "
                                      "textures (may be negative, which will then reduce gl_picmip for these)"};
constinit cvar_t r_picmipsprites = {CVAR_SAVE, "r_picmipsprites", "1", "make gl_picmip affect sprites too (saves "
                                    "some graphics memory in sprite heavy games) (setting this to 0 is a shorthand "
                                    "for gl_picmip_sprites -9999999)"};
// Covers textures with neither the world nor the sprite flag; unlike those two kinds they have no
// on/off variable.
constinit cvar_t gl_picmip_other = {CVAR_SAVE, "gl_picmip_other", "0", "extra picmip level for other textures "
                                    "(may be negative, which will then reduce gl_picmip for these)"};
constinit cvar_t gl_max_lightmapsize = {
    CVAR_SAVE, "gl_max_lightmapsize", "1024",
    "maximum allowed texture size for lightmap textures, use larger values to improve rendering speed, as long as "
    "there is enough video memory available (setting it too high for the hardware will cause very bad performance)"};
constinit cvar_t r_lerpimages = {CVAR_SAVE, "r_lerpimages", "1", "bilinear filters images when scaling them up "
                                 "to power of 2 size (mode 1), looks better than glquake (mode 0)"};
// R_ClampAnisotropy writes a value outside the device's range back into this variable, so it can
// differ from what the user typed.
constinit cvar_t gl_texture_anisotropy = {CVAR_SAVE, "gl_texture_anisotropy", "1", "anisotropic filtering "
                                          "quality (if supported by hardware), 1 sample (no anisotropy) and 8 "
                                          "sample (8 tap anisotropy) are recommended values"};
// Here the value only picks the driver's compression hint. Whether a texture is stored compressed
// depends on TEXF_COMPRESS and on driver support.
constinit cvar_t gl_texturecompression = {CVAR_SAVE, "gl_texturecompression", "0", "0 = no texture compression, "
                                          "1 = fast compression, 2 = high quality compression"};
constinit cvar_t gl_texturecompression_color = {CVAR_SAVE, "gl_texturecompression_color", "1", "whether to "
                                                "compress colormap (diffuse) textures"};
constinit cvar_t gl_texturecompression_normal = {CVAR_SAVE, "gl_texturecompression_normal", "0", "whether to "
                                                 "compress normalmap (normalmap) textures"};
constinit cvar_t gl_texturecompression_gloss = {CVAR_SAVE, "gl_texturecompression_gloss", "1", "whether to "
                                                "compress glossmap (specular) textures"};
constinit cvar_t gl_texturecompression_glow = {CVAR_SAVE, "gl_texturecompression_glow", "1", "whether to compress "
                                               "glowmap (luma) textures"};
constinit cvar_t gl_texturecompression_2d = {CVAR_SAVE, "gl_texturecompression_2d", "0", "whether to compress 2d "
                                             "(hud/menu) textures other than the font"};
constinit cvar_t gl_texturecompression_z3bsplightmaps = {CVAR_SAVE, "gl_texturecompression_z3bsplightmaps", "0",
                                                         "whether to compress the lightmaps of Z3 maps"};
constinit cvar_t gl_texturecompression_z3bspdeluxemaps = {CVAR_SAVE, "gl_texturecompression_z3bspdeluxemaps", "0",
                                                          "whether to compress the deluxemaps of Z3 maps"};
constinit cvar_t gl_texturecompression_sky = {CVAR_SAVE, "gl_texturecompression_sky", "0", "whether to compress "
                                              "sky textures"};
constinit cvar_t gl_texturecompression_lightcubemaps = {CVAR_SAVE, "gl_texturecompression_lightcubemaps", "1",
                                                        "whether to compress light cubemaps (spotlights and other "
                                                        "light projection images)"};
constinit cvar_t gl_texturecompression_reflectmask = {CVAR_SAVE, "gl_texturecompression_reflectmask", "1",
                                                      "whether to compress reflection cubemap masks (mask of which "
                                                      "areas of the texture should reflect the generic shiny "
                                                      "cubemap)"};
constinit cvar_t gl_texturecompression_sprites = {CVAR_SAVE, "gl_texturecompression_sprites", "1",
                                                  "whether to compress sprites"};
// Read once, when a texture with TEXF_UPDATABLE is made. A later change does not touch existing
// textures.
constinit cvar_t gl_nopartialtextureupdates = {CVAR_SAVE, "gl_nopartialtextureupdates", "0", "use alternate path "
                                               "for dynamic lightmap updates that avoids a possibly slow code path "
                                               "in the driver"};

// R_Textures_Init registers what is listed here. The array length is fixed by
// R_TEXTURES_VARIABLES, so with too few entries the rest would be null pointers handed to the
// registration loop.
constinit cvar_t *const r_textures_variables[R_TEXTURES_VARIABLES] = {
    &gl_max_size, &gl_picmip, &gl_picmip_world, &r_picmipworld, &gl_picmip_sprites, &r_picmipsprites,
    &gl_picmip_other, &gl_max_lightmapsize, &r_lerpimages, &gl_texture_anisotropy, &gl_texturecompression,
    &gl_texturecompression_color, &gl_texturecompression_normal, &gl_texturecompression_gloss,
    &gl_texturecompression_glow, &gl_texturecompression_2d, &gl_texturecompression_z3bsplightmaps,
    &gl_texturecompression_z3bspdeluxemaps, &gl_texturecompression_sky, &gl_texturecompression_lightcubemaps,
    &gl_texturecompression_reflectmask, &gl_texturecompression_sprites, &gl_nopartialtextureupdates};

// The texture-type table, in its specified order.
static constexpr textypeinfo_t textype_rows[] = {
    {"dxt1", 4, 4, 0, 0.5f, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, 0, 0},
    {"dxt1a", 5, 4, 0, 0.5f, GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, 0, 0},
    {"dxt3", 6, 4, 0, 1, GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, 0, 0},
    {"dxt5", 7, 4, 0, 1, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 0, 0},
    {"palette_alpha", 0, 1, 4, 4, GL_RGBA, GL_BGRA, GL_UNSIGNED_BYTE},
    {"palette", 0, 1, 4, 4, GL_RGB, GL_BGRA, GL_UNSIGNED_BYTE},
    {"rgba_alpha_compress", 1, 4, 4, 1, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_RGBA, GL_UNSIGNED_BYTE},
    {"rgba_compress", 1, 4, 4, 0.5f, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, GL_RGBA, GL_UNSIGNED_BYTE},
    {"rgba_alpha", 1, 4, 4, 4, GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE},
    {"rgba", 1, 4, 4, 4, GL_RGB, GL_RGBA, GL_UNSIGNED_BYTE},
    {"bgra_alpha_compress", 2, 4, 4, 1, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, GL_BGRA, GL_UNSIGNED_BYTE},
    {"bgra_compress", 2, 4, 4, 0.5f, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, GL_BGRA, GL_UNSIGNED_BYTE},
    {"bgra_alpha", 2, 4, 4, 4, GL_RGBA, GL_BGRA, GL_UNSIGNED_BYTE},
    {"bgra", 2, 4, 4, 4, GL_RGB, GL_BGRA, GL_UNSIGNED_BYTE},
    {"alpha", 3, 1, 4, 4, GL_ALPHA, GL_ALPHA, GL_UNSIGNED_BYTE},
    {"colorbuffer", 16, 4, 4, 4, GL_RGBA, GL_BGRA, GL_UNSIGNED_BYTE},
    {"colorbuffer16f", 17, 8, 8, 8, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT},
    {"colorbuffer32f", 18, 16, 16, 16, GL_RGBA32F, GL_RGBA, GL_FLOAT},
    {"depth16", 19, 2, 2, 2, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT},
    {"depth24", 20, 4, 4, 4, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT},
    {"depth24stencil8", 21, 4, 4, 4, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8},
    {"shadowmap16_comp", 22, 2, 2, 2, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT},
    {"shadowmap16_raw", 23, 2, 2, 2, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT},
    {"shadowmap24_comp", 24, 4, 4, 4, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT},
    {"shadowmap24_raw", 25, 4, 4, 4, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT},
    {"sRGB_dxt1", 4, 4, 0, 0.5f, GL_COMPRESSED_SRGB_S3TC_DXT1_EXT, 0, 0},
    {"sRGB_dxt1a", 5, 4, 0, 0.5f, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1_EXT, 0, 0},
    {"sRGB_dxt3", 6, 4, 0, 1, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT3_EXT, 0, 0},
    {"sRGB_dxt5", 7, 4, 0, 1, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT, 0, 0},
    {"sRGB_palette_alpha", 0, 1, 4, 4, GL_SRGB_ALPHA, GL_BGRA, GL_UNSIGNED_BYTE},
    {"sRGB_palette", 0, 1, 4, 4, GL_SRGB, GL_BGRA, GL_UNSIGNED_BYTE},
    {"sRGB_rgba_alpha_compress", 1, 4, 4, 1, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT, GL_RGBA, GL_UNSIGNED_BYTE},
    {"sRGB_rgba_compress", 1, 4, 4, 0.5f, GL_COMPRESSED_SRGB_S3TC_DXT1_EXT, GL_RGBA, GL_UNSIGNED_BYTE},
    {"sRGB_rgba_alpha", 1, 4, 4, 4, GL_SRGB_ALPHA, GL_RGBA, GL_UNSIGNED_BYTE},
    {"sRGB_rgba", 1, 4, 4, 4, GL_SRGB, GL_RGBA, GL_UNSIGNED_BYTE},
    {"sRGB_bgra_alpha_compress", 2, 4, 4, 1, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT, GL_BGRA, GL_UNSIGNED_BYTE},
    {"sRGB_bgra_compress", 2, 4, 4, 0.5f, GL_COMPRESSED_SRGB_S3TC_DXT1_EXT, GL_BGRA, GL_UNSIGNED_BYTE},
    {"sRGB_bgra_alpha", 2, 4, 4, 4, GL_SRGB_ALPHA, GL_BGRA, GL_UNSIGNED_BYTE},
    {"sRGB_bgra", 2, 4, 4, 4, GL_SRGB, GL_BGRA, GL_UNSIGNED_BYTE},
};
// textype_choice refers to rows by position, so moving or inserting a row means renumbering there.
// This check notices a changed total, not a changed order.
static_assert(std::size(textype_rows) == 39);

// Rows of each type: compressed with alpha, compressed, alpha, plain; -1 for
// the unused type 8.
static constexpr signed char textype_choice[TEXTYPE_COUNT][4] = {
    {4, 5, 4, 5}, {6, 7, 8, 9}, {10, 11, 12, 13}, {14, 14, 14, 14}, {0, 0, 0, 0}, {1, 1, 1, 1},
    {2, 2, 2, 2}, {3, 3, 3, 3}, {-1, -1, -1, -1}, {29, 30, 29, 30}, {31, 32, 33, 34}, {35, 36, 37, 38},
    {25, 25, 25, 25}, {26, 26, 26, 26}, {27, 27, 27, 27}, {28, 28, 28, 28}, {15, 15, 15, 15}, {16, 16, 16, 16},
    {17, 17, 17, 17}, {18, 18, 18, 18}, {19, 19, 19, 19}, {20, 20, 20, 20}, {21, 21, 21, 21}, {22, 22, 22, 22},
    {23, 23, 23, 23}, {24, 24, 24, 24},
};

// The texture mode of gl_texturemode.
struct gltexturemode_t {
    // Compared without regard to case when the console command looks a mode up.
    const char *name;
    // The minification filter is for textures with mip levels; without them the magnification
    // filter serves both directions.
    int minification, magnification;
    // For GL_LINEAR_MIPMAP_LINEAR these are 3 for a texture with TEXF_MIPMAP and 1 for one
    // without.
    int softmipmapped, softplain;          // rasteriser filters
};
static constexpr gltexturemode_t gltexturemodes[] = {
    {"GL_NEAREST", GL_NEAREST, GL_NEAREST, 0, 0},
    {"GL_LINEAR", GL_LINEAR, GL_LINEAR, 1, 1},
    {"GL_NEAREST_MIPMAP_NEAREST", GL_NEAREST_MIPMAP_NEAREST, GL_NEAREST, 2, 0},
    {"GL_LINEAR_MIPMAP_NEAREST", GL_LINEAR_MIPMAP_NEAREST, GL_LINEAR, 3, 1},
    {"GL_NEAREST_MIPMAP_LINEAR", GL_NEAREST_MIPMAP_LINEAR, GL_NEAREST, 2, 0},
    {"GL_LINEAR_MIPMAP_LINEAR", GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, 3, 1},
};

static constexpr int R_TEXTURES_PER_ARRAY = 512;

// The one shared state of the module. The records and both scratch buffers are allocated from
// mempool, so none of these pointers may be used after it is freed. The mode starts as row 5,
// GL_LINEAR_MIPMAP_LINEAR.
struct r_textures_state_t {
    mempool_t *mempool = nullptr;          // "texture management"; none while stopped
    memexpandablearray_t records = {};
    rtexturepool_t *pools = nullptr;       // newest first
    std::size_t uploadbuffersize = 0;      // bytes of each scratch buffer
    unsigned char *resizebuffer = nullptr;
    unsigned char *colorconvertbuffer = nullptr;
    gltexturemode_t mode = gltexturemodes[5];
    bool modeforced = false;
    float anisotropy = 0;                  // last applied
    bool anisotropyseen = false;           // the first change after start-up has passed
};
static constinit r_textures_state_t r_textures = {};

// True for the fixed-function and the GLSL paths alike. Where neither this nor R_Textures_OnSoft
// holds, device work is skipped and texnum stays 0.
bool R_Textures_OnGL()
{
    const gl_pathgroup_t group = GL_PathGroup(vid.renderpath);
    return group == GL_PATH_FIXED || group == GL_PATH_GLSL;
}

bool R_Textures_OnSoft()
{
    return GL_PathGroup(vid.renderpath) == GL_PATH_SOFT;
}

const textypeinfo_t *R_GetTexTypeInfo(int textype, std::uint32_t flags)
{
    // The range is tested first, so the table is read only with a valid index. The last test
    // refuses type 8, whose row numbers are -1.
    if (textype < 0 || textype >= TEXTYPE_COUNT || textype_choice[textype][0] < 0)
        Host_Error("R_GetTexTypeInfo: unknown texture format");
    // Without driver support the flag is ignored and an uncompressed row is chosen.
    const bool compressed = (flags & TEXF_COMPRESS) && vid.support.arb_texture_compression;
    // Columns are 0 compressed with alpha, 1 compressed, 2 alpha, 3 plain. Type 1 with TEXF_ALPHA
    // and no compression gives column 2, which is row 8, "rgba_alpha".
    const int column = (compressed ? 0 : 2) + ((flags & TEXF_ALPHA) ? 0 : 1);
    return &textype_rows[textype_choice[textype][column]];
}

int R_PicmipForFlags(std::uint32_t flags)
{
    // Without TEXF_PICMIP the variables have no say.
    if (!(flags & TEXF_PICMIP))
        return 0;
    // World is tested before sprite, so a texture with both flags counts as world. With gl_picmip
    // 1 and gl_picmip_world 1 a world texture gets level 2, a quarter of each side.
    int level = gl_picmip.integer;
    if (flags & TEXF_WORLD)
        level = r_picmipworld.integer ? level + gl_picmip_world.integer : 0;
    else if (flags & TEXF_SPRITE)
        level = r_picmipsprites.integer ? level + gl_picmip_sprites.integer : 0;
    else
        level += gl_picmip_other.integer;
    // A negative extra level may cancel gl_picmip but cannot enlarge a texture.
    return std::max(level, 0);
}

// One side of the tile: sides are computed in 64 bits so that no input side overflows.
static int R_TileSide(int input, int miplevel, int maxsize)
{
    // Holds the side before it is limited: rounding INT_MAX up to a power of two gives 2^31, which
    // an int cannot hold.
    std::int64_t side;
    // With free sizes the side is shifted, then capped: 300 at level 1 becomes 150. The shift can
    // reach 0; the caller raises that to 1.
    if (vid.support.arb_texture_non_power_of_two)
        side = std::min<std::int64_t>(std::int64_t(input) >> miplevel, maxsize);
    else {
        // Otherwise the side is rounded up to a power of two before the shift: 300 becomes 512,
        // and 256 at level 1.
        side = 1;
        while (side < input)
            side <<= 1;
        side >>= miplevel;
        // Halving, rather than taking the limit itself, keeps a power of two: 1024 with a limit of
        // 700 becomes 512.
        while (side > maxsize)
            side >>= 1;
    }
    // The side is at most maxsize by now, so it fits an int.
    return int(side);
}

void R_CalcTextureTileSize(int kind, std::uint32_t flags, int miplevel, int inwidth, int inheight, int indepth,
                           int *outwidth, int *outheight, int *outdepth, int *outmiplevels)
{
    // Starts from the device limit of the kind. gl_max_size lowers it only for 2D textures with
    // TEXF_PICMIP, so other textures keep their size whatever the user sets; a value below 1
    // counts as 1.
    int maxsize = vid.maxtexturesize_2d;
    if (kind == GLTEXTURETYPE_3D)
        maxsize = vid.maxtexturesize_3d;
    else if (kind == GLTEXTURETYPE_CUBEMAP)
        maxsize = vid.maxtexturesize_cubemap;
    else if (flags & TEXF_PICMIP)
        maxsize = std::min(maxsize, std::max(gl_max_size.integer, 1));
    // Only 2D textures are reduced by picmip, even when a caller passes a level for another kind.
    if (kind != GLTEXTURETYPE_2D || !(flags & TEXF_PICMIP))
        miplevel = 0;
    // Shifting by a negative count, or by 64 or more, is undefined, so the level is limited; 31
    // already brings any int side down to 0 or 1.
    miplevel = std::clamp(miplevel, 0, 31);
    // Depth goes through the same reduction, so the depth 1 of a 2D texture becomes 0 at level 1
    // and is raised to 1 below.
    const int width = R_TileSide(inwidth, miplevel, maxsize), height = R_TileSide(inheight, miplevel, maxsize),
              depth = R_TileSide(indepth, miplevel, maxsize);
    // Counts level 0 and each halving of the largest side down to 1: a 256 x 64 texture has 9
    // levels.
    int levels = 1;
    if (flags & TEXF_MIPMAP)
        for (int largest = std::max({width, height, depth}); largest > 1; largest >>= 1)
            ++levels;
    *outwidth = std::max(width, 1);
    *outheight = std::max(height, 1);
    *outdepth = std::max(depth, 1);
    *outmiplevels = levels;
}

// Pools and freeing.

rtexturepool_t *R_AllocTexturePool()
{
    // Null while the module is stopped. R_LoadTexture accepts a null pool and returns null in
    // turn.
    if (!r_textures.mempool)
        return nullptr;
    // The sentinel in magic is checked when the pool is freed.
    auto *pool = static_cast<rtexturepool_t *>(Mem_Alloc(r_textures.mempool, nullptr, sizeof(rtexturepool_t)));
    *pool = {.magic = TEXTUREPOOL_SENTINEL, .textures = nullptr, .next = r_textures.pools};
    // Put at the head, so the statistics and r_textures_shutdown meet the newest pool first.
    r_textures.pools = pool;
    return pool;
}

void R_FreeTexture(rtexture_t *texture)
{
    // Null is an error here; R_PurgeTexture is the form that accepts it.
    if (!texture)
        Host_Error("R_FreeTexture: texture == NULL");
    // Walks the links rather than the records, so that removing the first texture is no special
    // case.
    rtexture_t **link = &texture->pool->textures;
    while (*link && *link != texture)
        link = &(*link)->next;
    // Checked before anything is released: a record that is not in its pool's list stops here with
    // its device object still in place.
    if (!*link)
        Host_Error("R_FreeTexture: texture \"%s\" not linked in pool", texture->identifier);
    *link = texture->next;
    // Done before the name is deleted, because GL may give the same number to the next texture
    // that is made.
    R_Mesh_ForgetTextureName(int(texture->texnum));
    if (R_Textures_OnGL()) {
        // A texnum of 0 means no device object, as with GL render buffers, which keep their name
        // in renderbuffer instead.
        if (texture->texnum) {
            const GLuint name = texture->texnum;
            gl_entry.glDeleteTextures(1, &name);
            CHECKGLERROR;
        }
        if (texture->renderbuffer) {
            const GLuint name = texture->renderbuffer;
            gl_entry.glDeleteRenderbuffers(1, &name);
            CHECKGLERROR;
        }
    } else if (R_Textures_OnSoft() && texture->texnum)
        VXSOFTRAST_Texture_Free(int(texture->texnum));
    // Present only when the texture was made with TEXF_UPDATABLE while gl_nopartialtextureupdates
    // was set. The palette is not freed, as it belongs to the caller.
    if (texture->bufferpixels)
        Mem_Free(texture->bufferpixels);
    // The record goes back to the array for reuse, so other pointers to this texture are invalid
    // from here on.
    Mem_ExpandableArray_FreeRecord(&r_textures.records, texture);
}

void R_PurgeTexture(rtexture_t *texture)
{
    // Textures with TEXF_KEEP stay until their pool is freed, since R_FreeTexturePool calls
    // R_FreeTexture directly.
    if (texture && !(texture->flags & TEXF_KEEP))
        R_FreeTexture(texture);
}

void R_FreeTexturePool(rtexturepool_t **poolvariable)
{
    // Freeing twice through the same variable is harmless, because the first call sets it to null.
    if (!poolvariable || !*poolvariable)
        return;
    rtexturepool_t *pool = *poolvariable;
    *poolvariable = nullptr;
    // The list is searched first, by address alone: a freed pool's record is
    // not read again.
    rtexturepool_t **link = &r_textures.pools;
    while (*link && *link != pool)
        link = &(*link)->next;
    // Also reached when a second variable still holds the address of a pool that is already gone.
    if (!*link)
        Host_Error("R_FreeTexturePool: pool not linked");
    // A linked pool must carry the sentinel set by R_AllocTexturePool; anything else means its
    // record was overwritten.
    if (pool->magic != TEXTUREPOOL_SENTINEL)
        Host_Error("R_FreeTexturePool: pool already freed");
    *link = pool->next;
    // R_FreeTexture unlinks the record it is given, so the head moves on each round and its search
    // ends at the first link.
    while (pool->textures)
        R_FreeTexture(pool->textures);
    // Cleared so that the released memory no longer looks like a live pool.
    pool->magic = 0;
    Mem_Free(pool);
}

// The size as supplied, not the stored tile size, so layout based on it does not shift with picmip
// or power-of-two rounding. Null gives 0.
int R_TextureWidth(const rtexture_t *texture)
{
    return texture ? texture->inputwidth : 0;
}

int R_TextureHeight(const rtexture_t *texture)
{
    return texture ? texture->inputheight : 0;
}

// These are the flags after R_DetectAlpha, so TEXF_ALPHA can be absent although the caller asked
// for it.
std::uint32_t R_TextureFlags(const rtexture_t *texture)
{
    return texture ? texture->flags : 0;
}

// Statistics.

struct texturestats_t {
    // A texture counts as loaded when it has a device object; the printout derives the "upload on
    // demand" figures as total minus loaded.
    int count = 0, loadedcount = 0;
    // bytes is the size computed for storage, mip levels included; inputbytes is the size of the
    // source data. The loaded pair sums the same two over loaded textures only.
    double bytes = 0, inputbytes = 0, loadedbytes = 0, loadedinputbytes = 0;
    // Joins the sums of one pool to the grand total.
    void Add(const texturestats_t &o)
    {
        count += o.count;
        loadedcount += o.loadedcount;
        bytes += o.bytes;
        inputbytes += o.inputbytes;
        loadedbytes += o.loadedbytes;
        loadedinputbytes += o.loadedinputbytes;
    }
};

// Stored bytes from the tile size as the variables give it now.
static std::int64_t R_TextureStoredBytes(const rtexture_t *t)
{
    // Worked out afresh from the input size and the recorded miplevel, so after a change to
    // gl_max_size this can differ from the tile that was uploaded.
    int w, h, d, levels;
    R_CalcTextureTileSize(t->kind, t->flags, t->miplevel, t->inputwidth, t->inputheight, t->inputdepth, &w, &h, &d,
                          &levels);
    double pixels = double(w) * h * d;
    // Adds each smaller level down to 1 x 1 x 1. A 4 x 4 texture counts 16 + 4 + 1 = 21 pixels, or
    // 84 bytes at 4 bytes per pixel.
    if (t->flags & TEXF_MIPMAP)
        while (w > 1 || h > 1 || d > 1) {
            w = std::max(w >> 1, 1), h = std::max(h >> 1, 1), d = std::max(d >> 1, 1);
            pixels += double(w) * h * d;
        }
    // Compressed rows have fractions such as 0.5 bytes per pixel. The product is cut to whole
    // bytes per side first, then multiplied by the sides: 21 pixels at 0.5 give 10, and 60 for a
    // cube map.
    return std::int64_t(pixels * t->typeinfo->glbytesperpixel) * t->sides;
}

static void R_PrintTextureStats(const char *prefix, const texturestats_t &s)
{
    constexpr double MB = 1048576;
    Con_Printf("%s total: %i (%.3fMB, %.3fMB original), uploaded %i (%.3fMB, %.3fMB original), upload on demand %i "
               "(%.3fMB, %.3fMB original)\n",
               prefix, s.count, s.bytes / MB, s.inputbytes / MB, s.loadedcount, s.loadedbytes / MB,
               s.loadedinputbytes / MB, s.count - s.loadedcount, (s.bytes - s.loadedbytes) / MB,
               (s.inputbytes - s.loadedinputbytes) / MB);
}

// One walk over the pools serves all three parts; the sums are gathered whichever of them are
// printed.
void R_TextureStats_Print(bool printeach, bool printpool, bool printtotal)
{
    if (printeach)
        Con_Printf("glsize input loaded mip alpha name\n");
    texturestats_t total;
    for (const rtexturepool_t *pool = r_textures.pools; pool; pool = pool->next) {
        texturestats_t stats;
        for (const rtexture_t *t = pool->textures; t; t = t->next) {
            const std::int64_t bytes = R_TextureStoredBytes(t);
            // A GL render buffer has no texnum, so both names have to be tested.
            const bool loaded = t->texnum || t->renderbuffer;
            ++stats.count;
            stats.bytes += double(bytes);
            stats.inputbytes += t->inputdatasize;
            if (loaded) {
                ++stats.loadedcount;
                stats.loadedbytes += double(bytes);
                stats.loadedinputbytes += t->inputdatasize;
            }
            // Sizes are shown in KB rounded up, so 84 bytes print as 1; the first size is in
            // square brackets when the texture is loaded.
            if (printeach)
                Con_Printf("%c%4i%c%c%4i%c %-24s %s %s %s %s\n", loaded ? '[' : ' ', int((bytes + 1023) / 1024),
                           loaded ? ']' : ' ', ' ', int((std::int64_t(t->inputdatasize) + 1023) / 1024), ' ',
                           t->typeinfo->name, loaded ? "loaded" : "      ", (t->flags & TEXF_MIPMAP) ? "mip" : "   ",
                           (t->flags & TEXF_ALPHA) ? "alpha" : "     ", t->identifier);
        }
        if (printpool) {
            char prefix[64];
            // The pool's address is its only label, as a pool has no name.
            Str_SNPrintf(prefix, sizeof(prefix), "texturepool %10p", static_cast<const void *>(pool));
            R_PrintTextureStats(prefix, stats);
        }
        total.Add(stats);
    }
    if (printtotal)
        R_PrintTextureStats("textures", total);
}

static void R_TextureStats_f()
{
    R_TextureStats_Print(true, true, true);
}

// Module lifecycle.

void r_textures_start()
{
    if (R_Textures_OnGL()) {
        // Rows are handed over tightly packed. With GL's default alignment of 4, a one-byte format
        // 5 pixels wide would be read as 8 bytes per row and come out skewed.
        gl_entry.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        gl_entry.glPixelStorei(GL_PACK_ALIGNMENT, 1);
        CHECKGLERROR;
    }
    // Must come before the record array, which takes its memory from this pool.
    r_textures.mempool = Mem_AllocPool("texture management", 0, nullptr);
    Mem_ExpandableArray_NewArray(&r_textures.records, r_textures.mempool, sizeof(rtexture_t), R_TEXTURES_PER_ARRAY);
    // Without the PNG library the screenshot variable is turned off, so that screenshots do not
    // ask for a format that cannot be written.
    if (!PNG_BindLibrary())
        Cvar_SetValueQuick(&scr_screenshot_png, 0);
}

void r_textures_shutdown()
{
    while (r_textures.pools) {
        // A local copy is passed because R_FreeTexturePool sets its argument to null before it
        // searches the list; given r_textures.pools itself, it would clear the list head and find
        // nothing.
        rtexturepool_t *pool = r_textures.pools;
        R_FreeTexturePool(&pool);
    }
    // Both scratch buffers belong to mempool and go with it below, so here they are only
    // forgotten. The size must return to 0 too, or the next start would take the buffers as
    // already allocated.
    r_textures.uploadbuffersize = 0;
    r_textures.resizebuffer = r_textures.colorconvertbuffer = nullptr;
    // The textures had to be freed first, since their records live in this array.
    Mem_ExpandableArray_FreeArray(&r_textures.records);
    Mem_FreePool(&r_textures.mempool);
}

// R_RegisterModule takes a function for each event. This one and the next two have no work to do,
// as textures last until their pools are freed.
static void r_textures_newmap()
{
}

static void r_textures_devicelost()
{
}

static void r_textures_devicerestored()
{
}

void R_Textures_Init()
{
    // The variables have to be known before the module starts, since creating a texture reads
    // them.
    for (cvar_t *var : r_textures_variables)
        Cvar_RegisterVariable(var);
    DDS_Init();
    Cmd_AddConsoleCommand("gl_texturemode", GL_TextureMode_f,
                          "set texture filtering mode (GL_NEAREST, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR, etc); an "
                          "additional argument 'force' forces the texture mode even in cases where it may not be "
                          "appropriate");
    Cmd_AddConsoleCommand("r_texturestats", R_TextureStats_f,
                          "print information about all loaded textures and some statistics");
    // Only registers the start and shutdown functions; the memory pool does not exist until
    // r_textures_start runs.
    R_RegisterModule("R_Textures", r_textures_start, r_textures_shutdown, r_textures_newmap, r_textures_devicelost,
                     r_textures_devicerestored);
}

// Scratch buffers.

static void R_GrowUploadBuffers(std::size_t size)
{
    // Buffers only grow here. Growing drops their contents, so an upload must ask for its largest
    // need before it writes to either.
    if (r_textures.uploadbuffersize >= size)
        return;
    r_textures.uploadbuffersize = size;
    if (r_textures.resizebuffer)
        Mem_Free(r_textures.resizebuffer);
    if (r_textures.colorconvertbuffer)
        Mem_Free(r_textures.colorconvertbuffer);
    // Both are the same size, because a conversion may fill one while a resample fills the other.
    r_textures.resizebuffer = static_cast<unsigned char *>(Mem_Alloc(r_textures.mempool, nullptr, size, 16));
    r_textures.colorconvertbuffer = static_cast<unsigned char *>(Mem_Alloc(r_textures.mempool, nullptr, size, 16));
    if (!r_textures.resizebuffer || !r_textures.colorconvertbuffer)
        Host_Error("R_Upload: out of memory");
}

static void R_FreeUploadBuffers()
{
    if (r_textures.resizebuffer)
        Mem_Free(r_textures.resizebuffer);
    if (r_textures.colorconvertbuffer)
        Mem_Free(r_textures.colorconvertbuffer);
    // Cleared together with the size, so that the next upload allocates both again.
    r_textures.resizebuffer = r_textures.colorconvertbuffer = nullptr;
    r_textures.uploadbuffersize = 0;
}

// Parameters.

static float R_ClampAnisotropy()
{
    // The inner max keeps the upper bound at 1 or more; std::clamp is undefined when its upper
    // bound is below its lower one.
    const float anisotropy = std::clamp(gl_texture_anisotropy.value, 1.0f, float(std::max(vid.max_anisotropy, 1)));
    // Written back so that R_Textures_Frame, which compares the variable with the applied value,
    // does not see a change on every frame.
    if (anisotropy != gl_texture_anisotropy.value)
        Cvar_SetValueQuick(&gl_texture_anisotropy, anisotropy);
    return anisotropy;
}

// The minification filter of the texture mode for the flags.
static int R_ModeMinification(std::uint32_t flags)
{
    // A texture without mip levels is incomplete in GL under a mipmap filter, so it takes the
    // magnification filter for both directions.
    return (flags & TEXF_MIPMAP) ? r_textures.mode.minification : r_textures.mode.magnification;
}

// Works on whatever is bound to target on the active unit, so it must be called between
// R_BindForUpload and R_UnbindForUpload. The filter comes from the texture's own flags unless the
// mode is forced, then from the texture mode.
void R_SetTextureParameters(std::uint32_t target, std::uint32_t flags, int basetype, int kind)
{
    if ((flags & TEXF_MIPMAP) && vid.support.ext_texture_filter_anisotropic)
        gl_entry.glTexParameterf(target, GL_TEXTURE_MAX_ANISOTROPY_EXT, R_ClampAnisotropy());
    const GLint wrap = (flags & TEXF_CLAMP) ? GL_CLAMP_TO_EDGE : GL_REPEAT;
    gl_entry.glTexParameteri(target, GL_TEXTURE_WRAP_S, wrap);
    gl_entry.glTexParameteri(target, GL_TEXTURE_WRAP_T, wrap);
    // The third coordinate matters only for a 3D texture.
    if (kind == GLTEXTURETYPE_3D)
        gl_entry.glTexParameteri(target, GL_TEXTURE_WRAP_R, wrap);
    int minification, magnification;
    const bool mipmap = flags & TEXF_MIPMAP;
    // A texture's own filter flag wins over the texture mode, nearest before linear when both are
    // set. "force" switches both of these branches off.
    if ((flags & TEXF_NEAREST) && !r_textures.modeforced) {
        minification = mipmap ? GL_NEAREST_MIPMAP_NEAREST : GL_NEAREST;
        magnification = GL_NEAREST;
    } else if ((flags & TEXF_LINEAR) && !r_textures.modeforced) {
        // A linear texture still follows the mode in one respect: whether levels are blended.
        // Under GL_LINEAR_MIPMAP_NEAREST it gets GL_LINEAR_MIPMAP_NEAREST; under
        // GL_NEAREST_MIPMAP_LINEAR it gets GL_LINEAR_MIPMAP_LINEAR.
        const bool linearmips = r_textures.mode.minification == GL_NEAREST_MIPMAP_LINEAR ||
                                r_textures.mode.minification == GL_LINEAR_MIPMAP_LINEAR;
        minification = !mipmap ? GL_LINEAR : linearmips ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST;
        magnification = GL_LINEAR;
    } else {
        minification = R_ModeMinification(flags);
        magnification = r_textures.mode.magnification;
    }
    gl_entry.glTexParameteri(target, GL_TEXTURE_MIN_FILTER, minification);
    gl_entry.glTexParameteri(target, GL_TEXTURE_MAG_FILTER, magnification);
    // Relies on the four shadow map types being consecutive, from TEXTYPE_SHADOWMAP16_COMP to
    // TEXTYPE_SHADOWMAP24_RAW.
    if (basetype >= TEXTYPE_SHADOWMAP16_COMP && basetype <= TEXTYPE_SHADOWMAP24_RAW) {
        // The COMP types return the result of a depth comparison when sampled, the RAW types the
        // stored depth.
        const bool compare = basetype == TEXTYPE_SHADOWMAP16_COMP || basetype == TEXTYPE_SHADOWMAP24_COMP;
        gl_entry.glTexParameteri(target, GL_TEXTURE_COMPARE_MODE, compare ? GL_COMPARE_R_TO_TEXTURE : GL_NONE);
        // The comparison passes when the reference depth is less than or equal to the stored one.
        gl_entry.glTexParameteri(target, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
        // Puts the sampled value in red, green and blue with alpha 1.
        gl_entry.glTexParameteri(target, GL_DEPTH_TEXTURE_MODE, GL_LUMINANCE);
    }
    CHECKGLERROR;
}

int R_SoftFilter(std::uint32_t flags)
{
    // A texture with its own filter flag gets a fixed code, 1 for linear or 0 for nearest; the
    // rest take the code of the current mode.
    if (flags & TEXF_LINEAR)
        return 1;
    if (flags & TEXF_NEAREST)
        return 0;
    return (flags & TEXF_MIPMAP) ? r_textures.mode.softmipmapped : r_textures.mode.softplain;
}

// Makes t current on unit 0 and returns what the backend had bound there, for R_UnbindForUpload to
// put back.
int R_BindForUpload(const rtexture_t *t)
{
    GL_SelectTextureUnit(0);
    const int previous = R_Mesh_GetBoundTexture(0, int(t->target));
    // Calls GL directly, so the backend's record of the unit is not told. Each bind therefore
    // needs its matching unbind, or later draws could use the wrong texture.
    gl_entry.glBindTexture(t->target, t->texnum);
    CHECKGLERROR;
    return previous;
}

// An unknown previous binding (a freed name) stays unknown to the backend,
// so whatever is bound now is as true as anything.
void R_UnbindForUpload(const rtexture_t *t, int previous)
{
    if (previous < 0)
        return;
    // With the old texture bound again, GL and the backend's record agree.
    gl_entry.glBindTexture(t->target, GLuint(previous));
    CHECKGLERROR;
}

// Uploads.

struct uploadsize_t {
    int width, height, depth;
};

static bool R_SameSize(const uploadsize_t &a, const uploadsize_t &b)
{
    return a.width == b.width && a.height == b.height && a.depth == b.depth;
}

// Scales a block of source pixels at the input size to the tile size: a
// resample to the working size, then 2:1 reductions. Returns the prepared
// pixels (the resize buffer, or the source when nothing changed).
static const unsigned char *R_PrepareToTile(const unsigned char *source, uploadsize_t input, uploadsize_t working,
                                            uploadsize_t *size, const uploadsize_t &tile)
{
    *size = input;
    // The input must be no larger than the working size. An input of 300 x 200 for a 256 x 128
    // tile has a working size of 512 x 256: it is resampled to that, then reduced once.
    if (!R_SameSize(input, working)) {
        // The source is the caller's data or the colour buffer, not the resize buffer, so this
        // does not write over its own input.
        Image_Resample(source, input.width, input.height, input.depth, r_textures.resizebuffer, working.width,
                       working.height, working.depth, r_lerpimages.integer);
        source = r_textures.resizebuffer;
        *size = working;
    }
    // The working size is the tile size times a power of two on each side, so halving lands
    // exactly on the tile.
    while (size->width > tile.width || size->height > tile.height || size->depth > tile.depth) {
        // From the second round on, source and destination are the same buffer, so Image_MipReduce
        // has to work in place. It also updates the size, which is what ends the loop.
        Image_MipReduce(source, r_textures.resizebuffer, &size->width, &size->height, &size->depth, tile.width,
                        tile.height, tile.depth);
        source = r_textures.resizebuffer;
    }
    // The result may lie in the shared resize buffer and holds only until the next call that
    // writes there.
    return source;
}

static void R_TexImage(const rtexture_t *t, GLenum target, int level, const uploadsize_t &size,
                       const unsigned char *pixels)
{
    // Null pixels make GL allocate the level without filling it. Cube map faces take the 2D call,
    // with the face as target.
    if (t->kind == GLTEXTURETYPE_3D)
        gl_entry.glTexImage3D(target, level, GLint(t->glinternalformat), size.width, size.height, size.depth, 0,
                              t->glformat, t->gltype, pixels);
    else
        gl_entry.glTexImage2D(target, level, GLint(t->glinternalformat), size.width, size.height, 0, t->glformat,
                              t->gltype, pixels);
    CHECKGLERROR;
}

// Level 0 and, with TEXF_MIPMAP, every smaller level down to 1 x 1 x 1.
static void R_UploadLevels(const rtexture_t *t, GLenum target, const unsigned char *pixels, uploadsize_t size)
{
    R_TexImage(t, target, 0, size, pixels);
    if (!(t->flags & TEXF_MIPMAP))
        return;
    // GL needs the whole chain before a mipmap filter works. A side that reaches 1 stays there: 8
    // x 2 is followed by 4 x 1, 2 x 1 and 1 x 1 as levels 1 to 3.
    for (int level = 1; size.width > 1 || size.height > 1 || size.depth > 1; ++level) {
        if (pixels) {
            // The first reduction reads the caller's pixels and writes to the resize buffer; later
            // ones work in place, each level made from the one before.
            Image_MipReduce(pixels, r_textures.resizebuffer, &size.width, &size.height, &size.depth, 1, 1, 1);
            pixels = r_textures.resizebuffer;
        } else
            size = {std::max(size.width >> 1, 1), std::max(size.height >> 1, 1), std::max(size.depth >> 1, 1)};
        R_TexImage(t, target, level, size, pixels);
    }
}

// The source after palette expansion and premultiplication, at the input size.
static const unsigned char *R_ConvertSource(const rtexture_t *t, const unsigned char *data, std::size_t pixels)
{
    const unsigned char *source = data;
    // Indices cannot be scaled or blended, so they are expanded to four bytes per pixel before any
    // resampling. The sRGB palette rows carry the same base type and come here too.
    if (t->typeinfo->textype == TEXTYPE_PALETTE) {
        Image_PaletteToBGRA(source, r_textures.colorconvertbuffer, int(pixels), t->palette);
        source = r_textures.colorconvertbuffer;
    }
    // Expects four bytes per pixel with alpha last, which the palette expansion also produces.
    if (t->flags & TEXF_PREMULTIPLY) {
        // Writing to the colour buffer leaves the caller's data unchanged. After a palette
        // expansion source and out are the same buffer, which works because each alpha is read
        // before its pixel is written.
        unsigned char *out = r_textures.colorconvertbuffer;
        for (std::size_t i = 0; i < pixels * 4; i += 4) {
            const int alpha = source[i + 3];
            // Shifting by 8 divides by 256, not 255, so results are slightly low: 200 at alpha 128
            // gives 100, and 255 at alpha 255 gives 254.
            for (int c = 0; c < 3; ++c)
                out[i + std::size_t(c)] = static_cast<unsigned char>((source[i + std::size_t(c)] * alpha) >> 8);
            out[i + 3] = static_cast<unsigned char>(alpha);
        }
        source = out;
    }
    return source;
}

static void R_UploadFullTextureGL(rtexture_t *t, const unsigned char *source, const uploadsize_t &input,
                                  const uploadsize_t &working, const uploadsize_t &tile)
{
    const int previous = R_BindForUpload(t);
    // The slot is filled with the texture compression set, so it shows whether the hint is
    // meaningful.
    if (gl_entry.glGetCompressedTexImage)
        gl_entry.glHint(GL_TEXTURE_COMPRESSION_HINT, gl_texturecompression.integer >= 2 ? GL_NICEST : GL_FASTEST);
    if (t->kind == GLTEXTURETYPE_CUBEMAP) {
        // The six faces follow each other in the source, each at the input size with four bytes
        // per pixel.
        const std::size_t facebytes = std::size_t(input.width) * std::size_t(input.height) * 4;
        // The face targets are consecutive values in GL, from positive X on. Each face is uploaded
        // with all its levels before the next overwrites the resize buffer.
        for (int face = 0; face < 6; ++face) {
            uploadsize_t size = tile;
            const unsigned char *pixels =
                source ? R_PrepareToTile(source + std::size_t(face) * facebytes, input, working, &size, tile)
                       : nullptr;
            R_UploadLevels(t, GLenum(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face), pixels, size);
        }
    } else {
        // Starts as the tile size for the case without data, where the levels are only allocated.
        uploadsize_t size = tile;
        const unsigned char *pixels = source ? R_PrepareToTile(source, input, working, &size, tile) : nullptr;
        R_UploadLevels(t, t->target, pixels, size);
    }
    // Set once on the texture's own target; for a cube map that covers all six faces.
    R_SetTextureParameters(t->target, t->flags, t->typeinfo->textype, t->kind);
    R_UnbindForUpload(t, previous);
}

static void R_UploadFullTextureSoft(rtexture_t *t, const unsigned char *source, const uploadsize_t &input,
                                    const uploadsize_t &working, const uploadsize_t &tile)
{
    // Three cases: a cube map that must be scaled, one that already fits and is passed as it is,
    // and any other kind, scaled as a single block.
    if (source && t->kind == GLTEXTURETYPE_CUBEMAP && !R_SameSize(input, tile)) {
        // Each face scaled to the tile, the six joined in one block.
        const std::size_t facebytes = std::size_t(input.width) * std::size_t(input.height) * 4;
        const std::size_t tilebytes = std::size_t(tile.width) * std::size_t(tile.height) * 4;
        auto *joined = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, tilebytes * 6));
        for (int face = 0; face < 6; ++face) {
            uploadsize_t size;
            const unsigned char *pixels =
                R_PrepareToTile(source + std::size_t(face) * facebytes, input, working, &size, tile);
            // Each face has to be copied out at once, because the next R_PrepareToTile reuses the
            // resize buffer.
            std::memcpy(joined + std::size_t(face) * tilebytes, pixels, tilebytes);
        }
        // The rasteriser takes all six faces in one call, hence the joined block.
        VXSOFTRAST_Texture_UpdateFull(int(t->texnum), joined);
        Mem_Free(joined);
    } else if (source) {
        uploadsize_t size;
        VXSOFTRAST_Texture_UpdateFull(int(t->texnum),
                                      t->kind == GLTEXTURETYPE_CUBEMAP
                                          ? source
                                          : R_PrepareToTile(source, input, working, &size, tile));
    }
    // Set even when there was no data, so an empty texture has its filter too.
    VXSOFTRAST_Texture_Filter(int(t->texnum), R_SoftFilter(t->flags));
}

// Uploads data of the given size (the input size, or the tile size of a kept
// copy) to the tile.
static void R_UploadFullTextureFrom(rtexture_t *t, const unsigned char *data, const uploadsize_t &input)
{
    const uploadsize_t tile = {t->tilewidth, t->tileheight, t->tiledepth};
    // A cube map of another size is reported but still scaled face by face; a 3D texture only gets
    // its storage.
    if (t->kind != GLTEXTURETYPE_2D && !R_SameSize(input, tile)) {
        Con_Printf("R_UploadFullTexture \"%s\": stretch uploads allowed only on 2D textures\n", t->identifier);
        if (t->kind == GLTEXTURETYPE_3D)
            data = nullptr;                // a 3D texture cannot be scaled: it stays empty
    }
    if (!t->texnum)
        return;                            // nothing to fill: no device object
    // Finds the smallest size that is the tile times a power of two and covers the input on each
    // side. For an input no larger than the tile this is the tile itself, and the image is only
    // stretched.
    uploadsize_t working = tile;
    while (working.width < input.width)
        working.width *= 2;
    while (working.height < input.height)
        working.height *= 2;
    while (working.depth < input.depth)
        working.depth *= 2;
    const std::size_t inputpixels = std::size_t(input.width) * std::size_t(input.height) * std::size_t(input.depth);
    const std::size_t workingpixels =
        std::size_t(working.width) * std::size_t(working.height) * std::size_t(working.depth);
    // At least 4, since the expanded palette and the premultiplied pixels take four bytes whatever
    // the source uses.
    const std::size_t pixelbytes = std::size_t(std::max({4, t->bytesperpixel, t->typeinfo->inputbytesperpixel}));
    // The colour buffer must hold all sides of the input at once, the resize buffer one side at
    // the working size; both are made as large as the greater need.
    R_GrowUploadBuffers(std::max(inputpixels * std::size_t(t->sides), workingpixels) * pixelbytes);
    // Converts all sides in one go, after the buffers have grown, because growing would discard
    // the result.
    const unsigned char *source = data ? R_ConvertSource(t, data, inputpixels * std::size_t(t->sides)) : nullptr;
    if (R_Textures_OnGL())
        R_UploadFullTextureGL(t, source, input, working, tile);
    else if (R_Textures_OnSoft())
        R_UploadFullTextureSoft(t, source, input, working, tile);
}

static void R_UploadFullTexture(rtexture_t *t, const unsigned char *data)
{
    // New data from a caller has the input size; only the kept copy has the tile size.
    R_UploadFullTextureFrom(t, data, {t->inputwidth, t->inputheight, t->inputdepth});
}

// Creation.

// The video layer's forced type (BGRA on the software path) and the sRGB
// fallback; a converted copy of the data in *scratch when one is needed.
static int R_ForceTextureType(int textype, const unsigned char *data, std::size_t pixels, unsigned char **scratch)
{
    // Only the byte order differs between these types, so the sRGB form moves to the matching BGRA
    // type.
    if (vid.forcetextype == TEXTYPE_BGRA && (textype == TEXTYPE_RGBA || textype == TEXTYPE_SRGB_RGBA)) {
        textype = textype == TEXTYPE_RGBA ? TEXTYPE_BGRA : TEXTYPE_SRGB_BGRA;
        if (data) {
            // Output byte i comes from input byte swap[i]: red and blue change places, green and
            // alpha stay.
            static constexpr int swap[4] = {2, 1, 0, 3};
            *scratch = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, pixels * 4));
            Image_CopyRemap(*scratch, data, int(pixels), 1, false, false, false, 4, 4, swap);
        }
    }
    if (vid.support.ext_texture_srgb)      // never set on the software path
        return textype;
    // The data are palette indices, not colours, so they are left alone and only the type changes.
    if (textype == TEXTYPE_SRGB_PALETTE)
        return TEXTYPE_PALETTE;
    // Relies on the sRGB colour types being consecutive, in the same order as the table below.
    if (textype < TEXTYPE_SRGB_RGBA || textype > TEXTYPE_SRGB_DXT5)
        return textype;
    static constexpr int linear[] = {TEXTYPE_RGBA, TEXTYPE_BGRA, TEXTYPE_DXT1, TEXTYPE_DXT1A, TEXTYPE_DXT3,
                                     TEXTYPE_DXT5};
    if (data) {
        // Converts in place when the byte swap already made a copy; otherwise a copy is made so
        // that the caller's data is not changed.
        const unsigned char *source = *scratch ? *scratch : data;
        if (!*scratch)
            *scratch = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, pixels * 4));
        Image_SRGBToLinear(*scratch, source, int(pixels));
    }
    // The offset from the first sRGB type indexes the table: TEXTYPE_SRGB_BGRA is one past it and
    // gives TEXTYPE_BGRA.
    return linear[textype - TEXTYPE_SRGB_RGBA];
}

// TEXF_ALPHA after looking at the data.
static std::uint32_t R_DetectAlpha(int textype, std::uint32_t flags, const unsigned char *data, std::size_t pixels,
                                   const unsigned int *palette)
{
    // For colour types TEXF_ALPHA is a request that the data must justify. Some types always have
    // it, and the depth buffer types are refused.
    switch (textype) {
    case TEXTYPE_PALETTE: case TEXTYPE_SRGB_PALETTE:
    case TEXTYPE_RGBA: case TEXTYPE_BGRA: case TEXTYPE_SRGB_RGBA: case TEXTYPE_SRGB_BGRA: {
        // Alpha in the data is not looked for when the caller did not ask for it.
        if (!(flags & TEXF_ALPHA))
            return flags;
        const bool indexed = textype == TEXTYPE_PALETTE || textype == TEXTYPE_SRGB_PALETTE;
        bool alpha = false;
        // Stops at the first pixel that is not opaque. A palette entry has its alpha in the top 8
        // bits. Without data nothing is found, so the flag is dropped.
        for (std::size_t i = 0; data && i < pixels && !alpha; ++i)
            alpha = indexed ? (palette[data[i]] >> 24) != 255 : data[i * 4 + 3] != 255;
        // An opaque image then gets a row without alpha, such as "rgba" in place of "rgba_alpha".
        return alpha ? flags : flags & ~TEXF_ALPHA;
    }
    // The flag is set for these formats even if the caller left it out.
    case TEXTYPE_ALPHA: case TEXTYPE_DXT1A: case TEXTYPE_DXT3: case TEXTYPE_DXT5: case TEXTYPE_SRGB_DXT1A:
    case TEXTYPE_SRGB_DXT3: case TEXTYPE_SRGB_DXT5: case TEXTYPE_COLORBUFFER: case TEXTYPE_COLORBUFFER16F:
    case TEXTYPE_COLORBUFFER32F:
        return flags | TEXF_ALPHA;
    // R_LoadTextureRenderBuffer is the way to make these; it does not come through here.
    case TEXTYPE_DEPTHBUFFER16: case TEXTYPE_DEPTHBUFFER24: case TEXTYPE_DEPTHBUFFER24STENCIL8:
        System_Error("R_LoadTexture: unknown texture type");
    default:
        return flags;
    }
}

// The rasteriser's format code of a base type; -1 where it has none.
static int R_SoftFormat(int basetype)
{
    switch (basetype) {
    // Paletted textures count as BGRA because R_ConvertSource has expanded them before the upload.
    case TEXTYPE_PALETTE: case TEXTYPE_BGRA: case TEXTYPE_COLORBUFFER: return VXSOFT_TEXFMT_BGRA8;
    case TEXTYPE_RGBA: return VXSOFT_TEXFMT_RGBA8;
    case TEXTYPE_ALPHA: return VXSOFT_TEXFMT_ALPHA8;
    case TEXTYPE_COLORBUFFER16F: return VXSOFT_TEXFMT_RGBA16F;
    case TEXTYPE_COLORBUFFER32F: return VXSOFT_TEXFMT_RGBA32F;
    // All depth and shadow map types share one format here, whatever their precision on GL.
    case TEXTYPE_DEPTHBUFFER16: case TEXTYPE_DEPTHBUFFER24: case TEXTYPE_DEPTHBUFFER24STENCIL8:
    case TEXTYPE_SHADOWMAP16_COMP: case TEXTYPE_SHADOWMAP16_RAW: case TEXTYPE_SHADOWMAP24_COMP:
    case TEXTYPE_SHADOWMAP24_RAW:
        return VXSOFT_TEXFMT_DEPTH;
    default: return -1;
    }
}

static constexpr GLenum R_TargetOfKind(int kind)
{
    return kind == GLTEXTURETYPE_3D ? GL_TEXTURE_3D : kind == GLTEXTURETYPE_CUBEMAP ? GL_TEXTURE_CUBE_MAP
                                                                                    : GL_TEXTURE_2D;
}

// Allocates a record, links it into pool and copies what the type row gives. The caller must still
// set the flags, tile size and level count, since R_CreateTextureObjectAs reads them.
rtexture_t *R_NewTextureRecord(rtexturepool_t *pool, const char *identifier, const textypeinfo_t *row, int width,
                               int height, int depth, int sides, int kind)
{
    auto *t = static_cast<rtexture_t *>(Mem_ExpandableArray_AllocRecord(&r_textures.records));
    // A null identifier becomes an empty name, and a long one is cut to the size of the field.
    Str_SNPrintf(t->identifier, sizeof(t->identifier), "%s", identifier ? identifier : "");
    t->pool = pool;
    // Linked at once, so freeing the pool also frees a texture whose creation an error cut short.
    t->next = pool->textures;
    pool->textures = t;
    t->inputwidth = width;
    t->inputheight = height;
    t->inputdepth = depth;
    t->typeinfo = row;
    t->kind = kind;
    t->sides = sides;
    t->target = R_TargetOfKind(kind);
    t->glformat = row->glformat;
    t->glinternalformat = row->glinternalformat;
    t->gltype = row->gltype;
    // The stored size of a pixel, not the input size: for a paletted texture 4, not 1. The kept
    // copy and update offsets are measured in it.
    t->bytesperpixel = row->internalbytesperpixel;
    return t;
}

void R_CreateTextureObjectAs(rtexture_t *t, int softformat)
{
    if (R_Textures_OnGL()) {
        GLuint name = 0;
        gl_entry.glGenTextures(1, &name);
        CHECKGLERROR;
        t->texnum = name;
    } else if (R_Textures_OnSoft()) {
        // Level count, alpha, cube map and clamping become flag bits beside the format, which is
        // why these fields must be set first.
        const int flags = softformat | (t->miplevels > 1 ? VXSOFT_TEXFLAG_MIPMAP : 0) |
                          ((t->flags & TEXF_ALPHA) ? VXSOFT_TEXFLAG_USEALPHA : 0) |
                          (t->sides == 6 ? VXSOFT_TEXFLAG_CUBEMAP : 0) |
                          ((t->flags & TEXF_CLAMP) ? VXSOFT_TEXFLAG_CLAMPTOEDGE : 0);
        // A negative result means failure and is stored as 0, which the rest of the module reads
        // as no device object.
        t->texnum = std::uint32_t(std::max(VXSOFTRAST_Texture_New(flags, t->tilewidth, t->tileheight,
                                                                  t->tiledepth), 0));
    }
}

// Makes the device object of a new texture; a type the rasteriser cannot
// hold is a programming error.
static void R_CreateTextureObject(rtexture_t *t)
{
    // GL takes its format from the type row at upload, so 0 is passed there and the check below
    // cannot fail.
    const int format = R_Textures_OnSoft() ? R_SoftFormat(t->typeinfo->textype) : 0;
    if (format < 0)
        System_Error("R_LoadTexture: unsupported texture type %i when picking VXSOFTRAST_TEXTURE_FLAGS",
                     t->typeinfo->textype);
    R_CreateTextureObjectAs(t, format);
}

rtexture_t *R_LoadTexture(rtexturepool_t *pool, const char *identifier, int width, int height, int depth, int sides,
                          std::uint32_t flags, int miplevel, int textype, int kind, const unsigned char *data,
                          const unsigned int *palette)
{
    // A dedicated server shows nothing, so it gets null; the size, flag and free-by-purge
    // functions accept that.
    if (cls.state == CA_DEDICATED || !pool)
        return nullptr;
    // Counted in 64 bits, with negative sides taken as 0, so that a bad size shows up as out of
    // range.
    const std::int64_t pixels64 = std::int64_t(std::max(width, 0)) * std::max(height, 0) * std::max(depth, 0) *
                                  std::max(sides, 0);
    unsigned char *scratch = nullptr;
    // The scratch copies are only made for data of a sane size.
    const bool sane = pixels64 > 0 && pixels64 <= INT_MAX;
    textype = R_ForceTextureType(textype, sane ? data : nullptr, std::size_t(sane ? pixels64 : 0), &scratch);
    // From here on the converted copy is the data, and scratch remembers that it has to be freed.
    if (scratch)
        data = scratch;
    if (kind == GLTEXTURETYPE_CUBEMAP && !vid.support.arb_texture_cube_map) {
        Con_Printf("R_LoadTexture: cubemap texture not supported by driver\n");
        return nullptr;
    }
    if (kind == GLTEXTURETYPE_3D && !vid.support.ext_texture_3d) {
        Con_Printf("R_LoadTexture: 3d texture not supported by driver\n");
        return nullptr;
    }
    const textypeinfo_t *row = R_GetTexTypeInfo(textype, flags);
    // In 64 bits: a size beyond the record's int is refused like one below a byte.
    const std::int64_t size = std::int64_t(width) * height * depth * sides * row->inputbytesperpixel;
    // A zero or negative side gives a size below 1. The check comes before the data is scanned and
    // before a record exists.
    if (size < 1 || size > INT_MAX) {
        Con_Printf("R_LoadTexture: bogus texture size (%dx%dx%dx%dbppx%dsides = %lld bytes)\n", width, height,
                   depth, 8 * row->inputbytesperpixel, sides, static_cast<long long>(size));
        if (scratch)
            Mem_Free(scratch);
        return nullptr;
    }
    // The alpha scan may drop TEXF_ALPHA, so the row is looked up again with the new flags.
    flags = R_DetectAlpha(textype, flags, data, std::size_t(pixels64), palette);
    const textypeinfo_t *final = R_GetTexTypeInfo(textype, flags);
    // The size was computed from the first row, so the second may replace it only with equal input
    // bytes. In the present table the rows of one type do agree.
    if (final->inputbytesperpixel != row->inputbytesperpixel)
        Con_Printf("R_LoadTexture: input size changed after alpha fallback\n");
    else
        row = final;
    rtexture_t *t = R_NewTextureRecord(pool, identifier, row, width, height, depth, sides, kind);
    t->inputdatasize = int(size);
    t->flags = flags;
    // A negative miplevel asks for the level set by the picmip variables. It is recorded, so later
    // changes to them do not alter this texture's level.
    t->miplevel = miplevel < 0 ? R_PicmipForFlags(flags) : miplevel;
    // Only the pointer is kept, so the palette must outlive the texture: a full update expands its
    // data through it again.
    t->palette = palette;
    // Has to come before the device object and the upload, which both use the tile size.
    R_CalcTextureTileSize(kind, flags, t->miplevel, width, height, depth, &t->tilewidth, &t->tileheight,
                          &t->tiledepth, &t->miplevels);
    R_CreateTextureObject(t);
    R_UploadFullTexture(t, data);
    // Holds a copy at the tile size. Its presence decides the path of R_UpdateTexture: updates are
    // written here and sent whole by R_UpdateDirtyTexture.
    if ((flags & TEXF_UPDATABLE) && gl_nopartialtextureupdates.integer)
        t->bufferpixels = static_cast<unsigned char *>(Mem_Alloc(
            r_textures.mempool, nullptr,
            std::size_t(t->tilewidth) * t->tileheight * t->tiledepth * t->sides * t->bytesperpixel));
    // Freed only now, because the upload above read from it.
    if (scratch)
        Mem_Free(scratch);
    return t;
}

rtexture_t *R_LoadTexture2D(rtexturepool_t *pool, const char *identifier, int width, int height,
                            const unsigned char *data, int textype, std::uint32_t flags, int miplevel,
                            const unsigned int *palette)
{
    return R_LoadTexture(pool, identifier, width, height, 1, 1, flags, miplevel, textype, GLTEXTURETYPE_2D, data,
                         palette);
}

rtexture_t *R_LoadTexture3D(rtexturepool_t *pool, const char *identifier, int width, int height, int depth,
                            const unsigned char *data, int textype, std::uint32_t flags, int miplevel,
                            const unsigned int *palette)
{
    return R_LoadTexture(pool, identifier, width, height, depth, 1, flags, miplevel, textype, GLTEXTURETYPE_3D,
                         data, palette);
}

// Expects the six faces one after another in data, each size x size.
rtexture_t *R_LoadTextureCubeMap(rtexturepool_t *pool, const char *identifier, int size, const unsigned char *data,
                                 int textype, std::uint32_t flags, int miplevel, const unsigned int *palette)
{
    return R_LoadTexture(pool, identifier, size, size, 1, 6, flags, miplevel, textype, GLTEXTURETYPE_CUBEMAP, data,
                         palette);
}

rtexture_t *R_LoadTextureShadowMap2D(rtexturepool_t *pool, const char *identifier, int width, int height,
                                     int textype, bool filter)
{
    // Null data allocates storage only. Without TEXF_PICMIP the miplevel of -1 comes out as 0, so
    // the map is not reduced by the user's settings.
    return R_LoadTexture2D(pool, identifier, width, height, nullptr, textype,
                           TEXF_RENDERTARGET | TEXF_CLAMP | (filter ? TEXF_LINEAR : TEXF_NEAREST), -1, nullptr);
}

// Rasteriser flags of a render buffer by type; 0 where it has none.
static int R_SoftRenderBufferFlags(int textype)
{
    switch (textype) {
    case TEXTYPE_COLORBUFFER: return 0xC0;
    case TEXTYPE_COLORBUFFER16F: return 0xC4;
    case TEXTYPE_COLORBUFFER32F: return 0xC5;
    case TEXTYPE_DEPTHBUFFER16: case TEXTYPE_DEPTHBUFFER24: case TEXTYPE_DEPTHBUFFER24STENCIL8: return 0x81;
    default: return 0;
    }
}

rtexture_t *R_LoadTextureRenderBuffer(rtexturepool_t *pool, const char *identifier, int width, int height,
                                      int textype)
{
    if (cls.state == CA_DEDICATED || !pool)
        return nullptr;
    const textypeinfo_t *row = R_GetTexTypeInfo(textype, 0);
    rtexture_t *t = R_NewTextureRecord(pool, identifier, row, width, height, 1, 1, GLTEXTURETYPE_2D);
    t->flags = TEXF_RENDERTARGET | TEXF_NEAREST | TEXF_CLAMP;
    // Limited to the range of int, so that a large or negative size does not wrap in the record.
    t->inputdatasize = int(std::clamp<std::int64_t>(std::int64_t(width) * height * row->internalbytesperpixel, 0,
                                                    INT_MAX));
    t->isdepthstencil = textype == TEXTYPE_DEPTHBUFFER24STENCIL8;
    // Without TEXF_PICMIP neither picmip nor gl_max_size applies; only the device limit and, where
    // needed, rounding up to a power of two change the size.
    R_CalcTextureTileSize(GLTEXTURETYPE_2D, TEXF_NEAREST | TEXF_CLAMP, 0, width, height, 1, &t->tilewidth,
                          &t->tileheight, &t->tiledepth, &t->miplevels);
    if (R_Textures_OnGL()) {
        GLuint name = 0;
        gl_entry.glGenRenderbuffers(1, &name);
        gl_entry.glBindRenderbuffer(GL_RENDERBUFFER, name);
        gl_entry.glRenderbufferStorage(GL_RENDERBUFFER, t->glinternalformat, t->tilewidth, t->tileheight);
        // Leaves no render buffer bound after the storage is made.
        gl_entry.glBindRenderbuffer(GL_RENDERBUFFER, 0);
        CHECKGLERROR;
        // Kept apart from texnum, which stays 0. The filter loops and R_UpdateTexture therefore
        // leave GL render buffers alone.
        t->renderbuffer = name;
    } else if (R_Textures_OnSoft()) {
        const int flags = R_SoftRenderBufferFlags(textype);
        if (!flags)
            System_Error("R_LoadTextureRenderbuffer: unsupported texture type %i when picking "
                         "VXSOFTRAST_TEXTURE_FLAGS", textype);
        // The rasteriser has no separate kind of object, so here the index goes into texnum and
        // R_FreeTexture releases it like a texture.
        t->texnum = std::uint32_t(std::max(VXSOFTRAST_Texture_New(flags, t->tilewidth, t->tileheight, 1), 0));
    }
    return t;
}

// Updates.

// Clips a box to the tile: a negative corner moves the source start in by as
// many pixels or rows. False when nothing is left.
struct updatebox_t {
    int x, y, width, height;
    std::size_t sourceoffset;              // bytes into the caller's data
};

static bool R_ClipUpdateBox(const rtexture_t *t, updatebox_t *box)
{
    // Taken before the width is clipped, because source rows keep the caller's full width.
    const std::size_t rowbytes = std::size_t(std::max(box->width, 0)) * std::size_t(t->bytesperpixel);
    // With x = -3, width 10 and 4 bytes per pixel the source starts 12 bytes further on, the width
    // becomes 7 and x becomes 0.
    if (box->x < 0) {
        // Negated in 64 bits, as the smallest int has no positive counterpart.
        box->sourceoffset += std::size_t(-std::int64_t(box->x)) * std::size_t(t->bytesperpixel);
        box->width += box->x;
        box->x = 0;
    }
    if (box->y < 0) {
        box->sourceoffset += std::size_t(-std::int64_t(box->y)) * rowbytes;
        box->height += box->y;
        box->y = 0;
    }
    // On a tile 16 wide, x = 12 with width 7 leaves 4. A box that starts beyond the edge gets a
    // width of 0 or less and is refused below.
    box->width = int(std::min<std::int64_t>(box->width, std::int64_t(t->tilewidth) - box->x));
    box->height = int(std::min<std::int64_t>(box->height, std::int64_t(t->tileheight) - box->y));
    return box->width >= 1 && box->height >= 1;
}

static void R_UpdateBufferedTexture(rtexture_t *t, const unsigned char *data, int x, int y, int width, int height)
{
    // The copy is addressed by column and row alone, so it cannot serve a cube map or a 3D
    // texture.
    if (t->inputdepth != 1 || t->sides != 1)
        System_Error("R_UpdateTexture on buffered texture that is not 2D\n");
    updatebox_t box = {x, y, width, height, 0};
    // The distance between source rows, from the width before clipping.
    const std::size_t sourcerow = std::size_t(std::max(width, 0)) * std::size_t(t->bytesperpixel);
    if (!R_ClipUpdateBox(t, &box))
        return;
    const std::size_t bpp = std::size_t(t->bytesperpixel), tilerow = std::size_t(t->tilewidth) * bpp;
    // Copied row by row because the caller's rows and the tile's rows differ in length.
    for (int row = 0; row < box.height; ++row)
        std::memcpy(t->bufferpixels + (std::size_t(box.y) + std::size_t(row)) * tilerow + std::size_t(box.x) * bpp,
                    data + box.sourceoffset + std::size_t(row) * sourcerow, std::size_t(box.width) * bpp);
    // Nothing is sent to the device here; R_UpdateDirtyTexture uploads the whole copy, so many
    // small updates cost one upload.
    t->dirty = 1;
    t->buffermodified = 1;
}

static void R_UploadPartialTexture(rtexture_t *t, const unsigned char *data, int x, int y, int width, int height)
{
    if (t->kind != GLTEXTURETYPE_2D)
        System_Error("R_UploadPartialTexture \"%s\": partial update of type other than 2D", t->identifier);
    // The pixels go to the device as they are, without the expansion that a full upload does.
    if (t->typeinfo->textype == TEXTYPE_PALETTE)
        System_Error("R_UploadPartialTexture \"%s\": partial update of paletted texture", t->identifier);
    // The smaller levels would keep the old image, and with picmip the caller's coordinates would
    // not fit the tile.
    if (t->flags & (TEXF_MIPMAP | TEXF_PICMIP))
        System_Error("R_UploadPartialTexture \"%s\": partial update not supported with MIPMAP or PICMIP flags",
                     t->identifier);
    // The stored size must equal the input size, or the box would land in the wrong place.
    if (t->tilewidth != t->inputwidth || t->tileheight != t->inputheight || t->tiledepth != 1)
        System_Error("R_UploadPartialTexture \"%s\": partial update not supported with stretched or special textures",
                     t->identifier);
    // Clipped: GL refuses a box outside the texture, and the rasteriser would
    // write outside it; the source keeps its row stride.
    updatebox_t box = {x, y, width, height, 0};
    if (!R_ClipUpdateBox(t, &box))
        return;
    if (R_Textures_OnGL()) {
        const int previous = R_BindForUpload(t);
        // Tells GL that source rows are as long as the caller's width, so that after clipping it
        // still steps from row to row correctly.
        gl_entry.glPixelStorei(GL_UNPACK_ROW_LENGTH, width);
        gl_entry.glTexSubImage2D(GL_TEXTURE_2D, 0, box.x, box.y, box.width, box.height, t->glformat, t->gltype,
                                 data + box.sourceoffset);
        // Must return to 0, since full uploads rely on rows being as long as the image.
        gl_entry.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        CHECKGLERROR;
        R_UnbindForUpload(t, previous);
    } else if (R_Textures_OnSoft()) {
        // The rasteriser's call has no row length. At full width the rows are contiguous and go in
        // one call; otherwise each row is sent alone from its own offset.
        if (box.width == width)
            VXSOFTRAST_Texture_UpdatePartial(int(t->texnum), 0, data + box.sourceoffset, box.x, box.y, box.width,
                                             box.height);
        else
            for (int row = 0; row < box.height; ++row)
                VXSOFTRAST_Texture_UpdatePartial(
                    int(t->texnum), 0,
                    data + box.sourceoffset + std::size_t(row) * std::size_t(width) * std::size_t(t->bytesperpixel),
                    box.x, box.y + row, box.width, 1);
    }
}

void R_UpdateTexture(rtexture_t *t, const unsigned char *data, int x, int y, int z, int width, int height, int depth)
{
    if (!data)
        Host_Error("R_UpdateTexture: no data supplied");
    if (!t)
        Host_Error("R_UpdateTexture: no texture supplied");
    // Without a device object there is nothing to update, so the data is dropped with a developer
    // message and not kept for later.
    if (!t->texnum) {
        Con_DevPrintf("R_UpdateTexture: texture %p \"%s\" in pool %p has not been uploaded yet\n",
                      static_cast<void *>(t), t->identifier, static_cast<void *>(t->pool));
        return;
    }
    // A kept copy takes every update. Otherwise a box that covers the whole input is a full
    // upload, with scaling and mip levels, and anything else takes the stricter partial path.
    if (t->bufferpixels)
        R_UpdateBufferedTexture(t, data, x, y, width, height);
    else if (!x && !y && !z && width == t->inputwidth && height == t->inputheight && depth == t->inputdepth)
        R_UploadFullTexture(t, data);
    else
        R_UploadPartialTexture(t, data, x, y, width, height);
}

// Registers a callback that R_UpdateDirtyTexture runs with data. Only the pointer is stored, so
// data must stay valid as long as the texture can be updated.
void R_MakeTextureDynamic(rtexture_t *texture, rtexture_updatecallback_t callback, void *data)
{
    if (!texture)
        return;
    texture->flags |= TEXF_DYNAMIC;
    texture->updatecallback = callback;
    texture->updatedata = data;
}

void R_MarkDirtyTexture(rtexture_t *texture)
{
    // Ignored for a texture that R_MakeTextureDynamic has not marked, as it has no callback to
    // run.
    if (texture && (texture->flags & TEXF_DYNAMIC))
        texture->dirty = 1;
}

// Brings the texture up to date and returns its device name, or 0 for null.
std::uint32_t R_UpdateDirtyTexture(rtexture_t *texture)
{
    if (!texture)
        return 0;
    // dirty is not tested here: each call runs the callback of a dynamic texture.
    if (texture->flags & TEXF_DYNAMIC) {
        texture->dirty = 0;
        if (texture->updatecallback)
            texture->updatecallback(texture, texture->updatedata);
    }
    // Comes after the callback, because the callback may itself call R_UpdateTexture and change
    // the kept copy.
    if (texture->buffermodified && texture->bufferpixels) {
        texture->buffermodified = 0;
        // The copy holds the stored size, which picmip or a power-of-two side
        // can make other than the input size.
        R_UploadFullTextureFrom(texture, texture->bufferpixels,
                                {texture->tilewidth, texture->tileheight, texture->tiledepth});
    }
    // Cleared again because an update into the kept copy, made by the callback, sets it.
    texture->dirty = 0;
    return texture->texnum;
}

// Texture mode and anisotropy.

// Calls apply(texture) for every texture with an object that the filter
// change reaches.
template <typename F>
static void R_ForEachLoadedTexture(F apply)
{
    // Render buffers on GL have a texnum of 0 and are passed over.
    for (rtexturepool_t *pool = r_textures.pools; pool; pool = pool->next)
        for (rtexture_t *t = pool->textures; t; t = t->next)
            if (t->texnum)
                apply(t);
}

static void R_ApplyTextureMode()
{
    // Textures with a filter flag of their own are left alone unless the mode is forced, as in
    // R_SetTextureParameters.
    const auto reached = [](const rtexture_t *t) {
        return r_textures.modeforced || !(t->flags & (TEXF_NEAREST | TEXF_LINEAR));
    };
    if (R_Textures_OnGL()) {
        GL_SelectTextureUnit(0);
        R_ForEachLoadedTexture([&](rtexture_t *t) {
            if (!reached(t))
                return;
            // Each texture is bound and the old one restored, so the backend's view of unit 0
            // still holds after the loop.
            const int previous = R_BindForUpload(t);
            gl_entry.glTexParameteri(t->target, GL_TEXTURE_MIN_FILTER, R_ModeMinification(t->flags));
            gl_entry.glTexParameteri(t->target, GL_TEXTURE_MAG_FILTER, r_textures.mode.magnification);
            R_UnbindForUpload(t, previous);
        });
    } else if (R_Textures_OnSoft())
        R_ForEachLoadedTexture([&](rtexture_t *t) {
            if (reached(t))
                VXSOFTRAST_Texture_Filter(int(t->texnum), (t->flags & TEXF_MIPMAP) ? r_textures.mode.softmipmapped
                                                                                     : r_textures.mode.softplain);
        });
}

void GL_TextureMode_f()
{
    // Without an argument it reports the current mode and changes nothing.
    if (Cmd_Argc() == 1) {
        Con_Printf("Texture mode is %sforced\n", r_textures.modeforced ? "" : "not ");
        // The minification filter differs in every row, so it is enough to identify the mode.
        for (const gltexturemode_t &mode : gltexturemodes)
            if (mode.minification == r_textures.mode.minification) {
                Con_Printf("%s\n", mode.name);
                return;
            }
        Con_Printf("current filter is unknown???\n");
        return;
    }
    const gltexturemode_t *chosen = nullptr;
    for (const gltexturemode_t &mode : gltexturemodes)
        if (!strcasecmp(mode.name, Cmd_Argv(1))) {
            chosen = &mode;
            break;
        }
    // An unknown name leaves the mode and the force setting as they were.
    if (!chosen) {
        Con_Printf("bad filter name\n");
        return;
    }
    r_textures.mode = *chosen;
    // Set on every change, so choosing a mode without "force" ends an earlier forced one.
    r_textures.modeforced = !strcasecmp(Cmd_Argv(2), "force");
    R_ApplyTextureMode();
}

void R_Textures_Frame()
{
    // Scratch memory lasts until the next frame at most, so one large upload does not hold it for
    // the rest of the game.
    R_FreeUploadBuffers();
    if (gl_texture_anisotropy.value == r_textures.anisotropy)
        return;
    // The clamped value is also what the variable now holds, so the next frame finds them equal
    // and returns early.
    r_textures.anisotropy = R_ClampAnisotropy();
    const bool first = !r_textures.anisotropyseen;
    r_textures.anisotropyseen = true;
    // The textures made until the first change were made with that value.
    if (first || !R_Textures_OnGL() || !vid.support.ext_texture_filter_anisotropic)
        return;
    GL_SelectTextureUnit(0);
    R_ForEachLoadedTexture([](rtexture_t *t) {
        // Anisotropy is set only on textures with mip levels, the same rule as at creation.
        if (!(t->flags & TEXF_MIPMAP))
            return;
        const int previous = R_BindForUpload(t);
        gl_entry.glTexParameterf(t->target, GL_TEXTURE_MAX_ANISOTROPY_EXT, r_textures.anisotropy);
        R_UnbindForUpload(t, previous);
    });
}
