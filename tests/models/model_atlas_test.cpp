// The atlas allocator: blocks never overlap nor leave the page, shelves open
// and reopen as they fill, and blocks with no shelf are refused.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "models/model_atlas.h"

namespace {

struct placed_t {
    int x, y, w, h;
};

class AllocLightmap : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override { Memory_Init(); }
    void TearDown() override { Mod_AllocLightmap_Free(&atlas); }
    void Start(int width, int height) { Mod_AllocLightmap_Init(&atlas, zone_pool, width, height); }
    // The corner of a block that must fit.
    placed_t Place(int w, int h)
    {
        placed_t p = {-1, -1, w, h};
        EXPECT_EQ(Mod_AllocLightmap_Block(&atlas, w, h, &p.x, &p.y), 1) << w << "x" << h;
        return p;
    }
    void ExpectAt(int w, int h, int x, int y)
    {
        const placed_t p = Place(w, h);
        EXPECT_EQ(p.x, x) << w << "x" << h;
        EXPECT_EQ(p.y, y) << w << "x" << h;
    }
    void ExpectRefused(int w, int h)
    {
        int x = -7, y = -7;
        EXPECT_EQ(Mod_AllocLightmap_Block(&atlas, w, h, &x, &y), 0) << w << "x" << h;
        EXPECT_EQ(x, -7);
        EXPECT_EQ(y, -7);
    }
    mod_alloclightmap_t atlas = {};
};

TEST_F(AllocLightmap, RandomBlocksNeverOverlapNorLeaveThePage)
{
    std::mt19937 rng(115);
    for (int page = 0; page < 40; page++) {
        const int width = 8 + int(rng() % 200), height = 8 + int(rng() % 200);
        Start(width, height);
        std::vector<placed_t> blocks;
        std::vector<unsigned char> used(std::size_t(width) * height);
        for (int i = 0; i < 400; i++) {
            // Now and then a block wider than the page or not lower than it.
            const int w = 1 + int(rng() % (width + width / 8 + 2));
            const int h = int(rng() % (height / 3 + 2)) + (rng() % 16 == 0 ? height : 0);
            placed_t p = {0, 0, w, h};
            if (!Mod_AllocLightmap_Block(&atlas, w, h, &p.x, &p.y))
                continue;
            ASSERT_LE(w, width);
            ASSERT_LT(h, height);
            ASSERT_GE(p.x, 0);
            ASSERT_GE(p.y, 0);
            ASSERT_LE(p.x + w, width);
            ASSERT_LE(p.y + h, height);
            for (int y = p.y; y < p.y + h; y++)
                for (int x = p.x; x < p.x + w; x++)
                    ASSERT_EQ(used[std::size_t(y) * width + x]++, 0) << "overlap at " << x << "," << y;
        }
        Mod_AllocLightmap_Free(&atlas);
    }
}

TEST_F(AllocLightmap, ShelvesFillOpenAndReopen)
{
    Start(64, 64);
    ExpectAt(10, 8, 0, 0);
    ExpectAt(10, 8, 10, 0);
    ExpectAt(10, 4, 0, 8);                 // a new shelf 4 below shelf 8
    ExpectAt(10, 16, 0, 12);
    for (int x = 20; x <= 50; x += 10)
        ExpectAt(10, 8, x, 0);             // shelf 8 now holds 60 of 64
    ExpectAt(10, 8, 0, 28);                // full: shelf 8 reopens below, the old rest is lost
    ExpectAt(10, 24, 0, 36);               // currenty reaches 60
    ExpectAt(54, 8, 10, 28);
    ExpectAt(10, 8, 10, 12);               // no room on shelf 8 nor below: the taller shelf 16
    ExpectAt(44, 16, 20, 12);
    ExpectAt(54, 24, 10, 36);
    ExpectAt(54, 4, 10, 8);
    ExpectRefused(10, 8);                  // every shelf of 8 or more is full
    ExpectAt(4, 4, 0, 60);                 // shelf 4 is full: a new one fits the last rows

    Mod_AllocLightmap_Reset(&atlas);
    ExpectAt(10, 8, 0, 0);
}

TEST_F(AllocLightmap, BlocksWithoutAShelfAreRefused)
{
    Start(32, 16);
    const struct {
        int w, h;
    } refused[] = {{33, 1}, {33, 0}, {8, 16}, {8, 17}, {40, 40}};
    for (const auto &r : refused)
        ExpectRefused(r.w, r.h);
    ExpectAt(32, 15, 0, 0);                // the largest block there is room for
    ExpectRefused(1, 15);
}

} // namespace
