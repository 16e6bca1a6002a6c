// Pictures, turned pictures, super pictures, fills and the clip area on Mesa,
// on the fixed-function and GLSL paths, against references built from the
// picture's own texels. Pictures sit with texel centres on pixel centres, so
// filtering gives the texels themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/draw2d_fixture.h"
#include "gfx/draw.h"

namespace {

// The window is square and eight pictures wide, which leaves black space around the shapes, so
// pixels drawn outside their corners show up too.
constexpr int QUAD_SIZE = 64;
constexpr int QUAD_PIC = 8;
// In steps of 255, enough to absorb rounding in blending and interpolation.
constexpr int QUAD_TOLERANCE = 2;

// Expected B, G, R of a window pixel, or false where the frame must stay black.
using quadref_t = std::function<bool(int x, int y, float bgr[3])>;

// Draws a shape into a cleared window, reads the frame back and compares each pixel with a
// reference computed on the CPU. TestPic fills texels and uploads them, and the references read
// the same array through Texel, so it must run before any reference that samples the picture.
class DrawQuads : public Draw2DTest {
public:
    // Public because the reference lambdas in the test's table are not members and get the fixture
    // as an argument. Coordinates must lie within the picture, since nothing is checked here.
    const std::uint8_t *Texel(int x, int y) const { return &texels[std::size_t(y * QUAD_PIC + x) * 4]; }
protected:
    DrawQuads() : Draw2DTest(QUAD_SIZE, QUAD_SIZE) {}

    // An opaque 8 x 8 picture whose every texel differs.
    cachepic_t *TestPic()
    {
        texels.resize(QUAD_PIC * QUAD_PIC * 4);
        for (int y = 0; y < QUAD_PIC; ++y)
            for (int x = 0; x < QUAD_PIC; ++x) {
                std::uint8_t *t = &texels[std::size_t(y * QUAD_PIC + x) * 4];
                // Blue grows with x and green with y, so a shifted, mirrored or turned picture
                // cannot match. The largest values are 7 * 32 = 224, which fit in a byte.
                t[0] = std::uint8_t(x * 32), t[1] = std::uint8_t(y * 32), t[2] = std::uint8_t(255 - x * 16), t[3] = 255;
            }
        return Draw_NewPic("test/quads", QUAD_PIC, QUAD_PIC, 0, texels.data());
    }

    // The largest difference over the whole window, with its pixel.
    std::string CompareFrame(const quadref_t &ref)
    {
        const std::vector<std::uint8_t> frame = ReadPixelsBGRA();
        int worst = 0;
        std::string where;
        for (int y = 0; y < QUAD_SIZE; ++y)
            for (int x = 0; x < QUAD_SIZE; ++x) {
                // Black is the default, and the references return before writing when a pixel lies
                // outside their shape, so the result of ref is not needed.
                float bgr[3] = {0, 0, 0};
                ref(x, y, bgr);
                const std::uint8_t *p = Pixel(frame, x, y);
                for (int c = 0; c < 3; ++c) {
                    const int diff = std::abs(int(p[c]) - int(std::lround(bgr[c])));
                    if (diff > worst)
                        worst = diff, where = std::to_string(x) + "," + std::to_string(y) + " channel " +
                                              std::to_string(c) + " is " + std::to_string(p[c]);
                }
            }
        // An empty string means the frames match. Otherwise the text names the worst pixel, and
        // the expectation prints it on failure.
        return worst > QUAD_TOLERANCE ? "largest difference " + std::to_string(worst) + " at " + where : "";
    }

    std::vector<std::uint8_t> texels;
};

TEST_F(DrawQuads, EachShapeDrawsItsTexelsWhereItsCornersSay)
{
    const struct {
        const char *name;
        std::function<void(cachepic_t *)> draw;
        std::function<bool(const DrawQuads &, int, int, float *)> ref;
    } cases[] = {
        {"Pic at its cache size, tinted",
         [](cachepic_t *pic) { DrawQ_Pic(4, 4, pic, 0, 0, 1, 0.5f, 1, 1, 0); },
         [](const DrawQuads &t, int x, int y, float *bgr) {
             if (x < 4 || y < 4 || x >= 4 + QUAD_PIC || y >= 4 + QUAD_PIC)
                 return false;
             const std::uint8_t *texel = t.Texel(x - 4, y - 4);
             // The draw call passes a size of 0 x 0, which stands for the picture's own 8 x 8, and
             // a green tint of one half.
             bgr[0] = texel[0], bgr[1] = texel[1] * 0.5f, bgr[2] = texel[2];
             return true;
         }},
        {"RotPic a quarter turn about its top-left corner",
         [](cachepic_t *pic) { DrawQ_RotPic(32, 32, pic, 0, 0, 0, 0, 90, 1, 1, 1, 1, 0); },
         [](const DrawQuads &t, int x, int y, float *bgr) {
             // Window pixel (32, 31) shows texel (0, 0) and (32, 24) shows texel (7, 0), so the
             // turned picture lies above the corner it was placed at.
             const int s = 31 - y, tt = x - 32;    // the picture's x runs up the window, its y to the right
             if (s < 0 || tt < 0 || s >= QUAD_PIC || tt >= QUAD_PIC)
                 return false;
             const std::uint8_t *texel = t.Texel(s, tt);
             bgr[0] = texel[0], bgr[1] = texel[1], bgr[2] = texel[2];
             return true;
         }},
        {"SuperPic of the top-left quarter with corner colours",
         [](cachepic_t *pic) {
             // Half the texture range over 4 x 4 pixels keeps one texel to a pixel. Red is 0 at
             // both right corners and green is 0 at both bottom ones.
             DrawQ_SuperPic(40, 8, pic, 4, 4, 0, 0, 1, 1, 1, 1, 0.5f, 0, 0, 1, 1, 1, 0, 0.5f, 1, 0, 1, 1, 0.5f,
                            0.5f, 0, 0, 1, 1, 0);
         },
         [](const DrawQuads &t, int x, int y, float *bgr) {
             if (x < 40 || y < 8 || x >= 44 || y >= 12)
                 return false;
             // Colours are interpolated at pixel centres: the leftmost column has fx = 0.5 / 4 =
             // 0.125, so red is scaled by 0.875 there.
             const float fx = (float(x - 40) + 0.5f) / 4, fy = (float(y - 8) + 0.5f) / 4;
             const std::uint8_t *texel = t.Texel(x - 40, y - 8);
             bgr[0] = texel[0], bgr[1] = texel[1] * (1 - fy), bgr[2] = texel[2] * (1 - fx);
             return true;
         }},
        {"Fill at half alpha over black",
         [](cachepic_t *) { DrawQ_Fill(10, 40, 20, 5, 0, 1, 0.5f, 0.5f, 0); },
         [](const DrawQuads &, int x, int y, float *bgr) {
             if (x < 10 || y < 40 || x >= 30 || y >= 45)
                 return false;
             // Colour times alpha over black: blue is 0.5 * 0.5 = 0.25 and green 1 * 0.5 = 0.5 of
             // full.
             bgr[0] = 0.25f * 255, bgr[1] = 0.5f * 255, bgr[2] = 0;
             return true;
         }},
        {"Fill through a clip area",
         [](cachepic_t *) {
             // The fill covers the window, so the white that remains, x 16 to 23 and y 20 to 23,
             // is purely the clip area. It is reset so that later cases draw unclipped.
             DrawQ_SetClipArea(16, 20, 8, 4);
             DrawQ_Fill(0, 0, QUAD_SIZE, QUAD_SIZE, 1, 1, 1, 1, 0);
             DrawQ_ResetClipArea();
         },
         [](const DrawQuads &, int x, int y, float *bgr) {
             if (x < 16 || y < 20 || x >= 24 || y >= 24)
                 return false;
             bgr[0] = bgr[1] = bgr[2] = 255;
             return true;
         }},
        {"A clip area of the whole screen clips nothing away",
         [](cachepic_t *) {
             DrawQ_SetClipArea(0, 0, QUAD_SIZE, QUAD_SIZE);
             DrawQ_Fill(0, 0, QUAD_SIZE, QUAD_SIZE, 0, 0, 1, 1, 0);
             DrawQ_ResetClipArea();
         },
         [](const DrawQuads &, int, int, float *bgr) {
             bgr[0] = 255;
             return true;
         }},
    };
    for (int path : {RP_GL20, RP_GL11}) {
        StartDrawing(path);
        // Made anew after each StartDrawing, so the picture belongs to the path being tested.
        cachepic_t *pic = TestPic();
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on path " + std::to_string(path));
            // The references expect black outside their shape, so what the previous case drew has
            // to go first.
            ClearWindow();
            c.draw(pic);
            EXPECT_EQ(CompareFrame([&](int x, int y, float *bgr) { return c.ref(*this, x, y, bgr); }), "");
        }
    }
}

} // namespace
