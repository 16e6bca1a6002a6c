// gl_textures.cpp - texture pools holding textures as records with a pixel
// copy; no video driver object is made yet.
#include "gfx/gl_textures.h"

#include <cstring>

#include "client/client.h"
#include "core/common_text.h"
#include "core/zone.h"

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
    Mem_Free(texture->pixels);
    Mem_Free(texture);
}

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
    *texture = {.pool = pool, .next = pool->textures, .width = width, .height = height, .textype = textype,
                .flags = flags, .miplevel = miplevel};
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

void R_TextureStats_Print(bool, bool, bool)
{
}
