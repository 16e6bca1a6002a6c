// Texture records and pools without a device (render path 3).
#include <gtest/gtest.h>

#include "client/client.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_textures.h"

namespace {

class TexturePool : public testing::Test {
    enginestate_guard_t engine_state;
protected:
    void SetUp() override { Memory_Init(); }
};

TEST_F(TexturePool, RecordsWithoutADevice)
{
    EXPECT_EQ(R_AllocTexturePool(), nullptr);      // the module is not started
    TextureModule_Start(3);
    rtexturepool_t *pool = R_AllocTexturePool();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->magic, TEXTUREPOOL_SENTINEL);
    unsigned char pixels[2 * 3 * 4] = {};
    rtexture_t *texture = R_LoadTexture2D(pool, "skins/a", 2, 3, pixels, TEXTYPE_BGRA, TEXF_MIPMAP, -1, nullptr);
    ASSERT_NE(texture, nullptr);
    EXPECT_STREQ(texture->identifier, "skins/a");
    EXPECT_EQ(texture->texnum, 0u);
    EXPECT_EQ(R_TextureWidth(texture), 2);
    EXPECT_EQ(R_TextureHeight(texture), 3);
    EXPECT_EQ(texture->inputdatasize, 24);
    EXPECT_STREQ(texture->typeinfo->name, "bgra");
    rtexture_t *kept = R_LoadTexture2D(pool, "skins/b", 2, 2, pixels, TEXTYPE_BGRA, TEXF_KEEP, 0, nullptr);
    EXPECT_EQ(pool->textures, kept);
    R_PurgeTexture(kept);
    R_PurgeTexture(nullptr);
    EXPECT_EQ(pool->textures, kept);
    R_FreeTexture(kept);
    EXPECT_EQ(pool->textures, texture);
    EXPECT_EQ(texture->next, nullptr);
    R_FreeTexturePool(&pool);
    EXPECT_EQ(pool, nullptr);
    R_FreeTexturePool(&pool);              // through the same variable: harmless
    EXPECT_EQ(R_TextureWidth(nullptr), 0);
    EXPECT_EQ(R_TextureFlags(nullptr), 0u);

    cls.state = CA_DEDICATED;
    pool = R_AllocTexturePool();
    EXPECT_EQ(R_LoadTexture2D(pool, "skins/a", 2, 3, pixels, TEXTYPE_BGRA, 0, -1, nullptr), nullptr);
    EXPECT_EQ(R_LoadTextureRenderBuffer(pool, "rb", 2, 3, TEXTYPE_COLORBUFFER), nullptr);
    EXPECT_EQ(R_Mesh_CreateMeshBuffer(pixels, sizeof(pixels), "mesh", false, false, false, false), nullptr);
    R_FreeTexturePool(&pool);
    TextureModule_Stop();
}

} // namespace
