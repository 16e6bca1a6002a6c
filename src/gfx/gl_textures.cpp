// gl_textures.cpp - texture pools holding textures as records with a pixel
// copy; no video driver object is made yet.
#include "gfx/gl_textures.h"

#include <cstring>
#include <initializer_list>

#include "client/client.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "gfx/dds.h"
#include "gfx/png.h"

constinit cvar_t gl_max_lightmapsize = {
    CVAR_SAVE, "gl_max_lightmapsize", "1024",
    "maximum allowed texture size for lightmap textures, use larger values to improve rendering speed, as long as "
    "there is enough video memory available (setting it too high for the hardware will cause very bad performance)"};
constinit cvar_t gl_texturecompression = {CVAR_SAVE, "gl_texturecompression", "0",
                                          "whether to compress textures, with a loss of quality"};
constinit cvar_t gl_texturecompression_sprites = {CVAR_SAVE, "gl_texturecompression_sprites", "1",
                                                  "whether to compress sprites"};
constinit cvar_t gl_texturecompression_z3bsplightmaps = {CVAR_SAVE, "gl_texturecompression_z3bsplightmaps", "0",
                                                         "whether to compress the lightmaps of Z3 maps"};
constinit cvar_t gl_texturecompression_z3bspdeluxemaps = {CVAR_SAVE, "gl_texturecompression_z3bspdeluxemaps", "0",
                                                          "whether to compress the deluxemaps of Z3 maps"};

void R_Textures_Init()
{
    for (cvar_t *var : {&gl_max_lightmapsize, &gl_texturecompression, &gl_texturecompression_sprites,
                        &gl_texturecompression_z3bsplightmaps, &gl_texturecompression_z3bspdeluxemaps})
        Cvar_RegisterVariable(var);
    DDS_Init();
    PNG_BindLibrary();
}

rtexturepool_t *R_AllocTexturePool()
{
    mempool_t *mempool = Mem_AllocPool("texture pool", 0, nullptr);
    auto *pool = static_cast<rtexturepool_t *>(Mem_Alloc(mempool, nullptr, sizeof(rtexturepool_t)));
    pool->mempool = mempool;
    return pool;
}

void R_FreeTexturePool(rtexturepool_t **pool)
{
    if (!*pool)
        return;
    mempool_t *mempool = (*pool)->mempool;
    Mem_FreePool(&mempool);                // the pool record and its textures live in it
    *pool = nullptr;
}

void R_FreeTexture(rtexture_t *texture)
{
    if (!texture)
        return;
    for (rtexture_t **link = &texture->pool->textures; *link; link = &(*link)->next)
        if (*link == texture) {
            *link = texture->next;
            break;
        }
    if (texture->pixels)
        Mem_Free(texture->pixels);
    Mem_Free(texture);
}

static constexpr std::uint32_t R_TEXTURE_TARGET_2D = 0x0DE1;   // GL_TEXTURE_2D

// Bytes a texel of the type takes as given.
static std::size_t R_TexelSize(int textype)
{
    return textype == TEXTYPE_PALETTE ? 1 : 4;
}

rtexture_t *R_LoadTexture2D(rtexturepool_t *pool, const char *name, int width, int height,
                            const unsigned char *pixels, int textype, int flags, int miplevel, const unsigned int *)
{
    if (cls.state == CA_DEDICATED || !pool)
        return nullptr;
    auto *texture = static_cast<rtexture_t *>(Mem_Alloc(pool->mempool, nullptr, sizeof(rtexture_t)));
    *texture = {.target = R_TEXTURE_TARGET_2D, .pool = pool, .next = pool->textures, .width = width,
                .height = height, .textype = textype, .flags = flags, .miplevel = miplevel};
    Str_SNPrintf(texture->name, sizeof(texture->name), "%s", name ? name : "");
    if (pixels && width > 0 && height > 0) {
        texture->pixelsize = std::size_t(width) * std::size_t(height) * R_TexelSize(textype);
        texture->pixels = static_cast<unsigned char *>(Mem_Alloc(pool->mempool, nullptr, texture->pixelsize));
        std::memcpy(texture->pixels, pixels, texture->pixelsize);
    }
    pool->textures = texture;
    return texture;
}

int R_TextureWidth(const rtexture_t *texture)
{
    return texture ? texture->width : 0;
}

int R_TextureHeight(const rtexture_t *texture)
{
    return texture ? texture->height : 0;
}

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
    if (texture && (texture->flags & TEXF_DYNAMIC))
        texture->dirty = 1;
}

std::uint32_t R_UpdateDirtyTexture(rtexture_t *texture)
{
    if (!texture)
        return 0;
    if (texture->flags & TEXF_DYNAMIC) {
        texture->dirty = 0;
        if (texture->updatecallback)
            texture->updatecallback(texture, texture->updatedata);
    }
    texture->dirty = 0;
    return texture->texnum;
}

void R_TextureStats_Print(bool, bool, bool)
{
}
