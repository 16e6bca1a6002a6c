// gl_textures.h - textures and texture pools: the records, the type table
// that decides the stored format, the stored-size rule, creation, uploads
// through GL or the software rasteriser, updates and filtering.
#pragma once
#include <cstdint>

struct cvar_t;

// Texture types (textype_t).
constexpr int TEXTYPE_PALETTE = 0;         // 8-bit indices through the texture's palette
constexpr int TEXTYPE_RGBA = 1;
constexpr int TEXTYPE_BGRA = 2;
constexpr int TEXTYPE_ALPHA = 3;
constexpr int TEXTYPE_DXT1 = 4;
constexpr int TEXTYPE_DXT1A = 5;
constexpr int TEXTYPE_DXT3 = 6;
constexpr int TEXTYPE_DXT5 = 7;
constexpr int TEXTYPE_SRGB_PALETTE = 9;    // the sRGB types: converted to linear where the driver has none
constexpr int TEXTYPE_SRGB_RGBA = 10;
constexpr int TEXTYPE_SRGB_BGRA = 11;
constexpr int TEXTYPE_SRGB_DXT1 = 12;
constexpr int TEXTYPE_SRGB_DXT1A = 13;
constexpr int TEXTYPE_SRGB_DXT3 = 14;
constexpr int TEXTYPE_SRGB_DXT5 = 15;
constexpr int TEXTYPE_COLORBUFFER = 16;
constexpr int TEXTYPE_COLORBUFFER16F = 17;
constexpr int TEXTYPE_COLORBUFFER32F = 18;
constexpr int TEXTYPE_DEPTHBUFFER16 = 19;  // render buffers only
constexpr int TEXTYPE_DEPTHBUFFER24 = 20;
constexpr int TEXTYPE_DEPTHBUFFER24STENCIL8 = 21;
constexpr int TEXTYPE_SHADOWMAP16_COMP = 22;   // compares depth in the sampler
constexpr int TEXTYPE_SHADOWMAP16_RAW = 23;
constexpr int TEXTYPE_SHADOWMAP24_COMP = 24;
constexpr int TEXTYPE_SHADOWMAP24_RAW = 25;
constexpr int TEXTYPE_COUNT = 26;

// Texture flags.
constexpr std::uint32_t TEXF_ALPHA = 0x1;
constexpr std::uint32_t TEXF_MIPMAP = 0x2;
constexpr std::uint32_t TEXF_PREMULTIPLY = 0x4;
constexpr std::uint32_t TEXF_CLAMP = 0x20;
constexpr std::uint32_t TEXF_NEAREST = 0x40;
constexpr std::uint32_t TEXF_LINEAR = 0x80;
constexpr std::uint32_t TEXF_PICMIP = 0x100;
constexpr std::uint32_t TEXF_COMPRESS = 0x200;
constexpr std::uint32_t TEXF_KEEP = 0x400;
constexpr std::uint32_t TEXF_UPDATABLE = 0x2000;
constexpr std::uint32_t TEXF_WORLD = 0x4000;
constexpr std::uint32_t TEXF_SPRITE = 0x8000;
constexpr std::uint32_t TEXF_RENDERTARGET = 0x10000;
constexpr std::uint32_t TEXF_DYNAMIC = 0x80000;    // set by R_MakeTextureDynamic

// Texture kinds.
constexpr int GLTEXTURETYPE_2D = 0;
constexpr int GLTEXTURETYPE_3D = 1;
constexpr int GLTEXTURETYPE_CUBEMAP = 2;

constexpr std::uint32_t TEXTUREPOOL_SENTINEL = 0xC0DEDBAD;     // magic of a live pool

extern cvar_t gl_max_size;
extern cvar_t gl_picmip;
extern cvar_t gl_picmip_world;
extern cvar_t r_picmipworld;
extern cvar_t gl_picmip_sprites;
extern cvar_t r_picmipsprites;
extern cvar_t gl_picmip_other;
extern cvar_t gl_max_lightmapsize;
extern cvar_t r_lerpimages;
extern cvar_t gl_texture_anisotropy;
extern cvar_t gl_texturecompression;
extern cvar_t gl_texturecompression_color;
extern cvar_t gl_texturecompression_normal;
extern cvar_t gl_texturecompression_gloss;
extern cvar_t gl_texturecompression_glow;
extern cvar_t gl_texturecompression_2d;
extern cvar_t gl_texturecompression_z3bsplightmaps;
extern cvar_t gl_texturecompression_z3bspdeluxemaps;
extern cvar_t gl_texturecompression_sky;
extern cvar_t gl_texturecompression_lightcubemaps;
extern cvar_t gl_texturecompression_reflectmask;
extern cvar_t gl_texturecompression_sprites;
extern cvar_t gl_nopartialtextureupdates;
constexpr int R_TEXTURES_VARIABLES = 23;
extern cvar_t *const r_textures_variables[R_TEXTURES_VARIABLES];   // in registration order

// A row of the texture-type table.
struct textypeinfo_t {
    const char *name;
    int textype;                           // base type: 0 to 7 for the sRGB rows too
    int inputbytesperpixel;
    int internalbytesperpixel;
    float glbytesperpixel;                 // memory statistics only
    std::uint32_t glinternalformat;
    std::uint32_t glformat;                // 0 where the upload takes compressed blocks
    std::uint32_t gltype;
};

struct rtexture_t;
struct rtexturepool_t;
// Refills a dynamic texture before it is drawn; data is what R_MakeTextureDynamic was given.
using rtexture_updatecallback_t = void (*)(rtexture_t *texture, void *data);

// The backend reads the first five fields directly; everyone else goes
// through the functions below.
struct rtexture_t {
    std::uint32_t texnum = 0;              // GL texture name or rasteriser handle; 0 = no object
    std::uint32_t renderbuffer = 0;        // GL render-buffer name of a render buffer
    int dirty = 0;                         // refresh before the next bind
    int isdepthstencil = 0;                // render buffer attached as depth and stencil
    std::uint32_t target = 0;              // GL_TEXTURE_2D, GL_TEXTURE_3D or GL_TEXTURE_CUBE_MAP
    rtexture_updatecallback_t updatecallback = nullptr;   // of a dynamic texture
    void *updatedata = nullptr;
    unsigned char *bufferpixels = nullptr; // stored pixels kept for deferred updates, tile size
    int buffermodified = 0;                // bufferpixels changed since the last upload
    rtexturepool_t *pool = nullptr;
    rtexture_t *next = nullptr;            // in its pool
    char identifier[160] = {};
    int inputwidth = 0;
    int inputheight = 0;
    int inputdepth = 0;                    // 1 for 2D and cube maps
    int inputdatasize = 0;                 // bytes given at creation
    std::uint32_t flags = 0;
    int miplevel = 0;                      // picmip level applied
    const textypeinfo_t *typeinfo = nullptr;
    int kind = 0;                          // GLTEXTURETYPE_*
    const unsigned int *palette = nullptr; // borrowed: 256 B, G, R, A entries
    int tilewidth = 0;                     // the stored size
    int tileheight = 0;
    int tiledepth = 0;
    int sides = 0;                         // 6 for a cube map, else 1
    int miplevels = 0;                     // stored levels, 1 without mipmaps
    int bytesperpixel = 0;                 // internal
    std::uint32_t glformat = 0;
    std::uint32_t glinternalformat = 0;
    std::uint32_t gltype = 0;
};

struct rtexturepool_t {
    std::uint32_t magic = 0;               // TEXTUREPOOL_SENTINEL while alive
    rtexture_t *textures = nullptr;        // newest first
    rtexturepool_t *next = nullptr;        // in the module's list, newest first
};

// Registers the variables, commands and the renderer module "R_Textures".
void R_Textures_Init();
// The module's callbacks.
void r_textures_start();
void r_textures_shutdown();

// A new empty pool; none while the module is not started.
rtexturepool_t *R_AllocTexturePool();
// Frees every texture of *pool and the pool, then nulls *pool; none does nothing.
void R_FreeTexturePool(rtexturepool_t **pool);
void R_FreeTexture(rtexture_t *texture);
// Frees the texture unless it is none or carries TEXF_KEEP.
void R_PurgeTexture(rtexture_t *texture);
int R_TextureWidth(const rtexture_t *texture);      // input size; 0 for none
int R_TextureHeight(const rtexture_t *texture);
std::uint32_t R_TextureFlags(const rtexture_t *texture);

// The row of the type table for the type and flags.
const textypeinfo_t *R_GetTexTypeInfo(int textype, std::uint32_t flags);
// The picmip level the flags call for.
int R_PicmipForFlags(std::uint32_t flags);
// The stored size and mip-level count of a texture of the kind, flags and input size.
void R_CalcTextureTileSize(int kind, std::uint32_t flags, int miplevel, int inwidth, int inheight, int indepth,
                           int *outwidth, int *outheight, int *outdepth, int *outmiplevels);
// Memory statistics: each texture, each pool, the total.
void R_TextureStats_Print(bool printeach, bool printpool, bool printtotal);

// A texture from the pixels (none: content undefined), or none after a
// message. A miplevel below 0 means the data is at full size.
rtexture_t *R_LoadTexture(rtexturepool_t *pool, const char *identifier, int width, int height, int depth, int sides,
                          std::uint32_t flags, int miplevel, int textype, int kind, const unsigned char *data,
                          const unsigned int *palette);
rtexture_t *R_LoadTexture2D(rtexturepool_t *pool, const char *identifier, int width, int height,
                            const unsigned char *data, int textype, std::uint32_t flags, int miplevel,
                            const unsigned int *palette);
rtexture_t *R_LoadTexture3D(rtexturepool_t *pool, const char *identifier, int width, int height, int depth,
                            const unsigned char *data, int textype, std::uint32_t flags, int miplevel,
                            const unsigned int *palette);
// Six square faces one after another: +X, -X, +Y, -Y, +Z, -Z.
rtexture_t *R_LoadTextureCubeMap(rtexturepool_t *pool, const char *identifier, int size, const unsigned char *data,
                                 int textype, std::uint32_t flags, int miplevel, const unsigned int *palette);
rtexture_t *R_LoadTextureShadowMap2D(rtexturepool_t *pool, const char *identifier, int width, int height,
                                     int textype, bool filter);
rtexture_t *R_LoadTextureRenderBuffer(rtexturepool_t *pool, const char *identifier, int width, int height,
                                      int textype);
// Replaces a box of the texture's pixels.
void R_UpdateTexture(rtexture_t *texture, const unsigned char *data, int x, int y, int z, int width, int height,
                     int depth);

// Makes the texture dynamic: callback (may be null) refills it with data
// whenever it is bound after R_MarkDirtyTexture. None does nothing.
void R_MakeTextureDynamic(rtexture_t *texture, rtexture_updatecallback_t callback, void *data);
// Asks for a refresh of a dynamic texture before its next bind; others and none are left alone.
void R_MarkDirtyTexture(rtexture_t *texture);
// Refreshes a dirty texture (callback, buffered pixels) and clears dirty;
// the texture's number, 0 for none.
std::uint32_t R_UpdateDirtyTexture(rtexture_t *texture);

// For loaders that upload stored levels themselves (DDS files).
// Device objects exist on the GL paths and on the software path only.
bool R_Textures_OnGL();
bool R_Textures_OnSoft();
// A zeroed record first in its pool, filled from the row and the sizes.
rtexture_t *R_NewTextureRecord(rtexturepool_t *pool, const char *identifier, const textypeinfo_t *row, int width,
                               int height, int depth, int sides, int kind);
// Makes the record's device object; on the software path in that texel format.
void R_CreateTextureObjectAs(rtexture_t *t, int softformat);
// Binds the texture on unit 0; the binding it replaced, for R_UnbindForUpload.
int R_BindForUpload(const rtexture_t *t);
void R_UnbindForUpload(const rtexture_t *t, int previous);
// Anisotropy, wrap, filters and shadow compare of the bound texture.
void R_SetTextureParameters(std::uint32_t target, std::uint32_t flags, int basetype, int kind);
// The rasteriser filter of the texture mode for the flags.
int R_SoftFilter(std::uint32_t flags);

// Once a rendered frame: frees the scratch buffers and applies a changed anisotropy.
void R_Textures_Frame();
// The gl_texturemode command.
void GL_TextureMode_f();
