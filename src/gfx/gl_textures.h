// gl_textures.h - textures and texture pools. Today a texture keeps its name,
// size, type, flags, mip level and a copy of its pixels; nothing is uploaded.
// A dynamic texture runs its refresh callback when it is bound dirty; there is
// no buffered upload yet.
#pragma once
#include <cstddef>
#include <cstdint>

struct mempool_t;

// Texture types of R_LoadTexture2D.
constexpr int TEXTYPE_PALETTE = 1;         // 8-bit indices through the given palette
constexpr int TEXTYPE_BGRA = 2;
constexpr int TEXTYPE_DXT1 = 4;
constexpr int TEXTYPE_DXT1A = 5;
constexpr int TEXTYPE_DXT3 = 6;
constexpr int TEXTYPE_DXT5 = 7;
constexpr int TEXTYPE_SRGB_BGRA = 11;      // converted to linear where sRGB textures are not supported
constexpr int TEXTYPE_SRGB_DXT1 = 12;      // the DXT types in the sRGB colour space, in the same order

// Texture flags.
constexpr int TEXF_ALPHA = 0x1;
constexpr int TEXF_MIPMAP = 0x2;
constexpr int TEXF_PREMULTIPLY = 0x4;
constexpr int TEXF_CLAMP = 0x20;
constexpr int TEXF_FORCELINEAR = 0x80;
constexpr int TEXF_PICMIP = 0x100;
constexpr int TEXF_COMPRESS = 0x200;
constexpr int TEXF_ISWORLD = 0x4000;
constexpr int TEXF_ISSPRITE = 0x8000;
constexpr int TEXF_DYNAMIC = 0x80000;      // set by R_MakeTextureDynamic

struct cvar_t;
struct rtexturepool_t;

extern cvar_t gl_max_lightmapsize;
extern cvar_t gl_texturecompression;
extern cvar_t gl_texturecompression_sprites;
extern cvar_t gl_texturecompression_z3bsplightmaps;
extern cvar_t gl_texturecompression_z3bspdeluxemaps;

struct rtexture_t;
// Refills a dynamic texture before it is drawn; data is what R_MakeTextureDynamic was given.
using rtexture_updatecallback_t = void (*)(rtexture_t *texture, void *data);

// The backend reads the first five fields directly.
struct rtexture_t {
    std::uint32_t texnum = 0;              // GL texture name or rasteriser handle; 0 = no object
    std::uint32_t renderbuffer = 0;        // GL render-buffer name of a render buffer
    int dirty = 0;                         // refresh before the next bind
    int isdepthstencil = 0;                // render buffer attached as depth and stencil
    std::uint32_t target = 0;              // GL_TEXTURE_2D, GL_TEXTURE_3D or GL_TEXTURE_CUBE_MAP
    rtexture_updatecallback_t updatecallback = nullptr;   // of a dynamic texture
    void *updatedata = nullptr;
    rtexturepool_t *pool = nullptr;
    rtexture_t *next = nullptr;            // in its pool
    char name[128] = {};
    int width = 0;
    int height = 0;
    int textype = 0;
    int flags = 0;
    int miplevel = 0;                      // -1: all levels
    unsigned char *pixels = nullptr;       // copy of what was given, or null
    std::size_t pixelsize = 0;             // bytes in pixels
};

// Each texture pool lives in a memory pool of its own, freed with it.
struct rtexturepool_t {
    mempool_t *mempool = nullptr;
    rtexture_t *textures = nullptr;        // newest first
};

// Registers the texture variables and binds libpng, so that PNG images load.
void R_Textures_Init();
rtexturepool_t *R_AllocTexturePool();
// Frees every texture of *pool and the pool, then nulls *pool; null does nothing.
void R_FreeTexturePool(rtexturepool_t **pool);
// Frees one texture and unlinks it from its pool.
void R_FreeTexture(rtexture_t *texture);
// A new texture in the pool from the pixels (may be null), or null on a
// dedicated server, which keeps no textures.
rtexture_t *R_LoadTexture2D(rtexturepool_t *pool, const char *name, int width, int height,
                            const unsigned char *pixels, int textype, int flags, int miplevel,
                            const unsigned int *palette);
int R_TextureWidth(const rtexture_t *texture);      // 0 for none
int R_TextureHeight(const rtexture_t *texture);

// Makes the texture dynamic: callback (may be null) refills it with data
// whenever it is bound after R_MarkDirtyTexture. None does nothing.
void R_MakeTextureDynamic(rtexture_t *texture, rtexture_updatecallback_t callback, void *data);
// Asks for a refresh of a dynamic texture before its next bind; others and none are left alone.
void R_MarkDirtyTexture(rtexture_t *texture);
// Runs a dynamic texture's refresh and clears dirty; the texture's name, 0 for none.
std::uint32_t R_UpdateDirtyTexture(rtexture_t *texture);

// Prints the memory textures take: each texture, only the total, and the
// total's flags. Nothing is uploaded, so there is nothing to print.
void R_TextureStats_Print(bool printeach, bool printinfo, bool printtotal);
