// The picture cache's pictures from callers' pixels: created under their
// name, updated in place, found by Draw_CachePic, and the full cache.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "gfx/draw.h"
#include "render/gl_rmain.h"

namespace {

class DrawNewPic : public testing::Test {
    enginestate_guard_t engine_state;
protected:
    void SetUp() override { Draw_ResetPicCache(); }
    void TearDown() override { Draw_ResetPicCache(); }
};

TEST_F(DrawNewPic, CreatesOrUpdatesThePictureOfThatName)
{
    const unsigned char pixels[4 * 6] = {};
    cachepic_t *asked = Draw_CachePic("gfx/asked", CACHEPICFLAG_NOCLAMP);
    cachepic_t *made = Draw_NewPic("dlcache/pic.png", 3, 2, true, pixels);
    EXPECT_STREQ(made->name, "dlcache/pic.png");
    EXPECT_EQ(made->flags, CACHEPICFLAG_CALLERPIXELS);
    EXPECT_EQ(made->width, 3);
    EXPECT_EQ(made->height, 2);
    EXPECT_EQ(made->tex, r_texture_notexture);
    EXPECT_EQ(Draw_CachePic("dlcache/pic.png", 0), made);

    // Again, at another size: the same entry; a picture asked for before is taken over.
    EXPECT_EQ(Draw_NewPic("dlcache/pic.png", 1, 1, false, pixels), made);
    EXPECT_EQ(made->width, 1);
    EXPECT_EQ(Draw_NewPic("gfx/asked", 2, 3, false, pixels), asked);
    EXPECT_EQ(asked->flags, CACHEPICFLAG_CALLERPIXELS);
    EXPECT_EQ(asked->height, 3);
}

TEST_F(DrawNewPic, AFullCacheGivesItsFirstEntryUnchanged)
{
    const unsigned char pixel[4] = {};
    cachepic_t *first = Draw_NewPic("pic0", 1, 1, false, pixel);
    for (int i = 1; i < 256; ++i)
        ASSERT_EQ(Capture_Printed([&] { Draw_NewPic(("pic" + std::to_string(i)).c_str(), 1, 1, false, pixel); }),
                  "") << i;
    cachepic_t *overflow = nullptr;
    EXPECT_EQ(Capture_Printed([&] { overflow = Draw_NewPic("one too many", 5, 5, false, pixel); }),
              "Draw_NewPic: numcachepics == MAX_CACHED_PICS\n");
    EXPECT_EQ(overflow, first);
    EXPECT_STREQ(first->name, "pic0");
    EXPECT_EQ(first->width, 1);
    // Pictures already there are still updated.
    EXPECT_EQ(Capture_Printed([&] { Draw_NewPic("pic255", 4, 4, false, pixel); }), "");
    EXPECT_EQ(Draw_CachePic("pic255", 0)->width, 4);
}

} // namespace
