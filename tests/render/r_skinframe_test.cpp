// Skin frames: what a frame keeps of its pixels, and none without a renderer
// or on a dedicated server.
#include <gtest/gtest.h>

#include <cstring>

#include "client/client.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_textures.h"
#include "gfx/palette.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/r_skinframe.h"

namespace {

class SkinFrame : public testing::Test {
    enginestate_guard_t engine_state;
protected:
    void SetUp() override
    {
        Memory_Init();
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        TextureModule_Start(3);            // records without device objects
        r_main_texturepool = R_AllocTexturePool();
        R_SkinFrame_ResetStore();
    }
    void TearDown() override
    {
        R_SkinFrame_FreeStore();
        R_FreeTexturePool(&r_main_texturepool);
        TextureModule_Stop();
        r_main_mempool = nullptr;          // freed with every pool by the guard
    }
};

TEST_F(SkinFrame, FramesKeepFlagsAlphaAndPaletteIndices)
{
    const unsigned char opaque[8] = {1, 2, 3, 255, 4, 5, 6, 255};
    const unsigned char seethrough[8] = {1, 2, 3, 255, 4, 5, 6, 0};
    vid.support.ext_texture_srgb = 1;      // the sRGB type is kept
    skin_frame_t *a = R_SkinFrame_LoadBGRA("skins/a", TEXF_ALPHA, opaque, 2, 1, false);
    skin_frame_t *b = R_SkinFrame_LoadBGRA("skins/b", TEXF_ALPHA, seethrough, 2, 1, true);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a->name, "skins/a");
    EXPECT_EQ(a->texture_flags, TEXF_ALPHA);
    EXPECT_EQ(a->has_alpha, 0);
    EXPECT_EQ(b->has_alpha, 1);
    ASSERT_NE(b->base_texture, nullptr);
    EXPECT_STREQ(b->base_texture->typeinfo->name, "sRGB_bgra_alpha");
    EXPECT_EQ(R_TextureWidth(b->base_texture), 2);

    const unsigned char indices[4] = {0, 17, 255, 3};
    const unsigned char shirtfeature = palette_tables.featureflags[17];
    palette_tables.featureflags[17] = 8;
    skin_frame_t *p = R_SkinFrame_LoadPaletted("skins/p", 0x100, true, false, indices, 2, 2);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->palette_pixels, nullptr);
    EXPECT_EQ(std::memcmp(p->palette_pixels, indices, 4), 0);
    EXPECT_EQ(p->palette_width, 2);
    EXPECT_EQ(p->palette_height, 2);
    EXPECT_EQ(p->has_color_mapping, 1);
    palette_tables.featureflags[17] = shirtfeature;
    EXPECT_EQ(p->has_alpha, 0);             // only a "{" name is transparent

    r_skinframe_loadsequence = 5;
    R_SkinFrame_Touch(a);
    R_SkinFrame_Touch(nullptr);
    EXPECT_EQ(a->load_sequence, 5);
    EXPECT_EQ(b->load_sequence, 1);
    r_skinframe_loadsequence = 1;
    EXPECT_NE(R_SkinFrame_CreateMissing(), nullptr);

    cls.state = CA_DEDICATED;
    EXPECT_EQ(R_SkinFrame_LoadPaletted("skins/p", 0, false, false, indices, 2, 2), nullptr);
    EXPECT_EQ(R_SkinFrame_LoadBGRA("skins/a", 0, opaque, 2, 1, false), nullptr);
}

} // namespace
