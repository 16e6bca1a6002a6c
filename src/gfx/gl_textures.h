// gl_textures.h - textures and texture pools. Today a texture keeps its name,
// size, type, flags, mip level and a copy of its pixels; nothing is uploaded.
#pragma once
#include <cstddef>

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

struct cvar_t;
struct rtexturepool_t;

extern cvar_t gl_max_lightmapsize;
extern cvar_t gl_texturecompression;
extern cvar_t gl_texturecompression_sprites;
extern cvar_t gl_texturecompression_z3bsplightmaps;
extern cvar_t gl_texturecompression_z3bspdeluxemaps;

struct rtexture_t {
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

// Prints the memory textures take: each texture, only the total, and the
// total's flags. Nothing is uploaded, so there is nothing to print.
void R_TextureStats_Print(bool printeach, bool printinfo, bool printtotal);
