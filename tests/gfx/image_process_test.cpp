// image_process_test.cpp - the real tolva binary's fixtrans command: every
// matching image with transparent pixels is written repaired as
// fixtrans/<name>.tga under the write directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/process_fixture.h"

namespace {

class ImageProcess : public TolvaProcess {
protected:
    void SetUp() override
    {
        TolvaProcess::SetUp();
        // 2 x 1, 32 bits, bottom up: opaque red, then transparent black.
        const std::string edge = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 32, 8,
                                  0, 0, char(255), char(255), 0, 0, 0, 0};
        dir.Write("base/gfx/edge.tga", edge);
        const std::string solid = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, 1, 2, 3};
        dir.Write("base/gfx/solid.tga", solid);
    }
};

TEST_F(ImageProcess, FixtransWritesTheRepairedImages)
{
    const process_result_t r = RunDedicated({"+fixtrans", "gfx/*.tga", "+quit"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("fixtrans/gfx/edge.tga written (1 pixels changed).\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Processing gfx/solid.tga... unchanged.\n"), std::string::npos) << r.out;
    const std::string written = dir.Read("base/fixtrans/gfx/edge.tga");
    ASSERT_EQ(written.size(), 18u + 2 * 4) << r.out;
    // The transparent pixel took the red of its neighbour, its alpha still 0.
    EXPECT_EQ(written.substr(22), std::string({0, 0, char(255), 0}));
    EXPECT_FALSE(dir.Exists("base/fixtrans/gfx/solid.tga"));
}

} // namespace
