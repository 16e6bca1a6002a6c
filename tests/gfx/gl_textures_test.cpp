// Texture pools and mesh buffers: what a record keeps, what a dedicated server
// keeps (nothing), and frees that leave no pool behind.
#include <gtest/gtest.h>

#include <cstring>

#include "client/client.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_textures.h"

namespace {

// No GL context is made here, the records are tested in memory alone. The guard is a member, so it
// exists before SetUp runs and goes after the test body has ended.
class TexturePool : public testing::Test {
    enginestate_guard_t engine_state;
protected:
    void SetUp() override { Memory_Init(); }
};

TEST_F(TexturePool, TexturesKeepTheirSizeTypeAndACopyOfThePixels)
{
    rtexturepool_t *pool = R_AllocTexturePool();
    unsigned char pixels[2 * 3 * 4];
    for (std::size_t i = 0; i < sizeof(pixels); ++i)
        pixels[i] = static_cast<unsigned char>(i);
    rtexture_t *texture = R_LoadTexture2D(pool, "skins/a", 2, 3, pixels, TEXTYPE_BGRA, TEXF_ALPHA | TEXF_MIPMAP, -1,
                                          nullptr);
    ASSERT_NE(texture, nullptr);
    // The caller's array changes after the load. The record must still hold 0 in its first byte,
    // and the comparison below therefore starts at byte 1.
    pixels[0] = 99;
    EXPECT_STREQ(texture->name, "skins/a");
    EXPECT_EQ(R_TextureWidth(texture), 2);
    EXPECT_EQ(R_TextureHeight(texture), 3);
    EXPECT_EQ(texture->textype, TEXTYPE_BGRA);
    EXPECT_EQ(texture->flags, TEXF_ALPHA | TEXF_MIPMAP);
    EXPECT_EQ(texture->miplevel, -1);
    ASSERT_EQ(texture->pixelsize, sizeof(pixels));
    EXPECT_EQ(texture->pixels[0], 0);
    EXPECT_EQ(std::memcmp(texture->pixels + 1, pixels + 1, sizeof(pixels) - 1), 0);
    const unsigned char indices[4] = {1, 2, 3, 4};
    rtexture_t *paletted = R_LoadTexture2D(pool, "skins/b", 2, 2, indices, TEXTYPE_PALETTE, 0, 0, nullptr);
    // Palette pixels are kept as their one-byte indices, so 2 x 2 takes 4 bytes and not 16.
    EXPECT_EQ(paletted->pixelsize, 4u);
    // A new texture goes to the head of the pool's list, and freeing it makes the older one the
    // head again.
    EXPECT_EQ(pool->textures, paletted);
    R_FreeTexture(paletted);
    EXPECT_EQ(pool->textures, texture);
    EXPECT_EQ(texture->next, nullptr);
    // The pool goes while a texture is still in it. The call takes the address of the pointer, so
    // that it can set it to null.
    R_FreeTexturePool(&pool);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(R_TextureWidth(nullptr), 0);

    // From here on loads and mesh buffers give null, but a pool can still be allocated and freed,
    // so callers need no separate path for it.
    cls.state = CA_DEDICATED;
    pool = R_AllocTexturePool();
    EXPECT_EQ(R_LoadTexture2D(pool, "skins/a", 2, 3, pixels, TEXTYPE_BGRA, 0, -1, nullptr), nullptr);
    EXPECT_EQ(R_Mesh_CreateMeshBuffer(pixels, sizeof(pixels), "mesh", false, false, false, false), nullptr);
    R_FreeTexturePool(&pool);
}

} // namespace
