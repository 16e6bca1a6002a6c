// The quad builder of sprites, coronas and the light editor: corner order
// and which side of the quad the first texel column lies on.
#include <gtest/gtest.h>

#include <random>

#include "render/r_sprite.h"

namespace {

TEST(SpriteQuad, CornersRunRightDownRightUpLeftUpLeftDown)
{
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> any(-100, 100);
    for (int seed = 0; seed < 50; ++seed) {
        SCOPED_TRACE(seed);
        float origin[3], h[3], v[3];
        for (int i = 0; i < 3; ++i) {
            origin[i] = any(rng);
            h[i] = any(rng) / 100;
            v[i] = any(rng) / 100;
        }
        const float left = any(rng), right = any(rng), down = any(rng), up = any(rng);
        float out[12];
        R_BuildSpriteQuad(out, origin, h, v, left, right, down, up);
        // Drawn with texture coordinates (0, 1), (0, 0), (1, 0), (1, 1): the
        // first texel column lies along h x right, the first row along v x up.
        const float extents[4][2] = {{right, down}, {right, up}, {left, up}, {left, down}};
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(out[3 * c + i], origin[i] + h[i] * extents[c][0] + v[i] * extents[c][1], 1e-3f)
                    << "corner " << c << " axis " << i;
    }
}

}  // namespace
