// Skin frames: what a frame keeps of its pixels, and none without a renderer
// or on a dedicated server.
#include <gtest/gtest.h>

#include <cstring>

#include "client/client.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_textures.h"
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
    }
    void TearDown() override
    {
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
    skin_frame_t *b = R_SkinFrame_LoadBGRA("skins/b", 0, seethrough, 2, 1, true);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a->basename, "skins/a");
    EXPECT_EQ(a->textureflags, TEXF_ALPHA);
    EXPECT_EQ(a->hasalpha, 0);
    EXPECT_EQ(b->hasalpha, 1);
    ASSERT_NE(b->base, nullptr);
    EXPECT_STREQ(b->base->typeinfo->name, "sRGB_bgra");
    EXPECT_EQ(R_TextureWidth(b->base), 2);

    const unsigned char indices[4] = {0, 17, 255, 3};
    skin_frame_t *p = R_SkinFrame_LoadPaletted("skins/p", 0x100, true, false, indices, 2, 2);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->qpixels, nullptr);
    EXPECT_EQ(std::memcmp(p->qpixels, indices, 4), 0);
    EXPECT_EQ(p->qwidth, 2);
    EXPECT_EQ(p->qheight, 2);
    EXPECT_EQ(p->qhascolormapping, 1);
    EXPECT_EQ(p->hasalpha, 1);             // index 255 is transparent

    r_skinframe_loadsequence = 5;
    R_SkinFrame_Touch(a);
    R_SkinFrame_Touch(nullptr);
    EXPECT_EQ(a->loadsequence, 5);
    EXPECT_EQ(b->loadsequence, 1);
    r_skinframe_loadsequence = 1;
    EXPECT_NE(R_SkinFrame_CreateMissing(), nullptr);

    cls.state = CA_DEDICATED;
    EXPECT_EQ(R_SkinFrame_LoadPaletted("skins/p", 0, false, false, indices, 2, 2), nullptr);
    EXPECT_EQ(R_SkinFrame_LoadBGRA("skins/a", 0, opaque, 2, 1, false), nullptr);
}

} // namespace
