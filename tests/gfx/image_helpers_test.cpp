// Resampling against a floating-point reference and normal maps from height
// maps; the other helpers are tested with the loaders in image_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "gfx/image_helpers.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;

// A smooth pattern: neighbouring pixels differ little, so that a sample a
// fraction of a pixel off still lands within the tolerance.
bytes_t ResampleTestImage(int width, int height)
{
    bytes_t pixels(std::size_t(width) * std::size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t *p = &pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
            const double u = width > 1 ? double(x) / (width - 1) : 0, v = height > 1 ? double(y) / (height - 1) : 0;
            p[0] = std::uint8_t(std::lround(255 * u));
            p[1] = std::uint8_t(std::lround(255 * v));
            p[2] = std::uint8_t(std::lround(127.5 + 127.5 * std::sin(6 * u + 4 * v)));
            p[3] = std::uint8_t(std::lround(255 * (1 - u) * v));
        }
    return pixels;
}

// The step of each axis is the integer part of input x 65536 / output, in 16.16.
double ResampleStep(int in, int out)
{
    return std::floor(in * 65536.0 / out) / 65536.0;
}

// Bilinear: a row is blended between input pixels i and i + 1 at the output
// position j x step, the last input pixel copied; rows likewise.
double BilinearReference(const bytes_t &in, int inwidth, int inheight, int outwidth, int outheight, int x, int y,
                         int c)
{
    const auto sample = [&](int row, double position) {
        const int i = int(std::floor(position));
        const double a = in[(std::size_t(row) * std::size_t(inwidth) + std::size_t(i)) * 4 + std::size_t(c)];
        if (i >= inwidth - 1)
            return a;
        const double b = in[(std::size_t(row) * std::size_t(inwidth) + std::size_t(i) + 1) * 4 + std::size_t(c)];
        return a + (b - a) * (position - i);
    };
    const double px = x * ResampleStep(inwidth, outwidth), py = y * ResampleStep(inheight, outheight);
    const int r = int(std::floor(py));
    if (r >= inheight - 1)
        return sample(r, px);
    return sample(r, px) + (sample(r + 1, px) - sample(r, px)) * (py - r);
}

// Nearest: the input pixel under the centre of the output column; the row
// output row x input height / output height.
double NearestReference(const bytes_t &in, int inwidth, int inheight, int outwidth, int outheight, int x, int y,
                        int c)
{
    const auto column = std::size_t(std::floor((x + 0.5) * inwidth / outwidth));
    const auto row = std::size_t(std::int64_t(y) * inheight / outheight);
    return in[(row * std::size_t(inwidth) + column) * 4 + std::size_t(c)];
}

} // namespace

// Each of the two blends truncates, so a result lies below the exact value by
// less than 2; the truncated step may move a nearest sample to the next
// column, which the smooth pattern keeps within 1.
TEST(ImageResample, MatchesTheReferenceWithinTwo)
{
    Memory_Init();
    const struct {
        int inwidth, inheight, outwidth, outheight;
    } sizes[] = {
        {1, 1, 4, 3}, {1, 1, 1, 1}, {3, 1, 1, 1}, {1, 5, 2, 2}, {5, 3, 7, 9}, {7, 5, 3, 2}, {100, 60, 128, 64},
        {64, 64, 64, 64}, {17, 1, 16, 1}, {2, 2, 1, 7},
        {32768, 1, 1024, 1}, {1024, 1, 32768, 1}, {40000, 1, 999, 1}, {1, 40000, 2, 999}, {32768, 1, 65536, 1},
    };
    for (const auto &s : sizes)
        for (const int quality : {1, 0}) {
            SCOPED_TRACE(testing::Message() << s.inwidth << "x" << s.inheight << " to " << s.outwidth << "x"
                                            << s.outheight << (quality ? " bilinear" : " nearest"));
            const bytes_t in = ResampleTestImage(s.inwidth, s.inheight);
            bytes_t out(std::size_t(s.outwidth) * std::size_t(s.outheight) * 4, 0xAA);
            Image_Resample(in.data(), s.inwidth, s.inheight, 1, out.data(), s.outwidth, s.outheight, 1, quality);
            double worst = 0;
            int worstat = 0;
            for (int y = 0; y < s.outheight; ++y)
                for (int x = 0; x < s.outwidth; ++x)
                    for (int c = 0; c < 4; ++c) {
                        const double want = quality
                            ? BilinearReference(in, s.inwidth, s.inheight, s.outwidth, s.outheight, x, y, c)
                            : NearestReference(in, s.inwidth, s.inheight, s.outwidth, s.outheight, x, y, c);
                        const double got = out[(std::size_t(y) * std::size_t(s.outwidth) + std::size_t(x)) * 4 +
                                               std::size_t(c)];
                        if (std::abs(got - want) > worst) {
                            worst = std::abs(got - want);
                            worstat = y * s.outwidth + x;
                        }
                    }
            EXPECT_LT(worst, quality ? 2.0 : 1.5) << "at pixel " << worstat;
        }
    Memory_Shutdown();
}

TEST(ImageResample, EdgeCasesOfThePositions)
{
    Memory_Init();
    // One pixel to four copies it; 2 x 1 to 4 x 1 blends at the half.
    const bytes_t one = {10, 20, 30, 40};
    bytes_t four(16);
    Image_Resample(one.data(), 1, 1, 1, four.data(), 4, 1, 1, 1);
    EXPECT_EQ(four, (bytes_t{10, 20, 30, 40, 10, 20, 30, 40, 10, 20, 30, 40, 10, 20, 30, 40}));
    const bytes_t pair = {0, 100, 200, 255, 100, 0, 50, 255};
    Image_Resample(pair.data(), 2, 1, 1, four.data(), 4, 1, 1, 1);
    EXPECT_EQ(four, (bytes_t{0, 100, 200, 255, 50, 50, 125, 255, 100, 0, 50, 255, 100, 0, 50, 255}));

    // 3D sizes leave the output alone.
    bytes_t untouched(16, 7);
    EXPECT_EQ(Capture_Printed([&] { Image_Resample(pair.data(), 2, 1, 2, untouched.data(), 4, 1, 1, 1); }),
              "Image_Resample: 3D resampling not supported\n");
    EXPECT_EQ(untouched, bytes_t(16, 7));
    Memory_Shutdown();
}

TEST(ImageHeightToNormalMap, SlopesTiltTheNormalAndEdgesWrap)
{
    Memory_Init();
    // Flat: the normal is (0, 0, 1); alpha the height / 3.
    bytes_t flat(3 * 2 * 4);
    for (std::size_t i = 0; i < flat.size(); i += 4)
        flat[i] = 30, flat[i + 1] = 60, flat[i + 2] = 90, flat[i + 3] = 1;
    bytes_t normals(flat.size());
    Image_HeightToNormalMap(flat.data(), normals.data(), 3, 2, 1);
    for (std::size_t i = 0; i < normals.size(); i += 4)
        EXPECT_EQ(bytes_t(normals.begin() + std::ptrdiff_t(i), normals.begin() + std::ptrdiff_t(i) + 4),
                  (bytes_t{255, 128, 128, 60}));

    // A 3 x 1 ramp of heights 0, 255, 765 (grey levels 0, 85, 255), in place:
    // pixel 0 sees 765 to its left (wrapped) and 255 to its right.
    bytes_t ramp = {0, 0, 0, 9, 85, 85, 85, 9, 255, 255, 255, 9};
    Image_HeightToNormalMap(ramp.data(), ramp.data(), 3, 1, 2);
    const int heights[3] = {0, 255, 765};
    for (int x = 0; x < 3; ++x) {
        SCOPED_TRACE(x);
        const double nx = heights[(x + 2) % 3] - heights[(x + 1) % 3], nz = 1530 / 2.0;
        const double length = std::sqrt(nx * nx + nz * nz);
        EXPECT_EQ(ramp[std::size_t(x) * 4 + 2], int(128 + nx / length * 127));
        EXPECT_EQ(ramp[std::size_t(x) * 4 + 1], 128);
        EXPECT_EQ(ramp[std::size_t(x) * 4 + 0], int(128 + nz / length * 127));
        EXPECT_EQ(ramp[std::size_t(x) * 4 + 3], heights[x] / 3);
    }
    Memory_Shutdown();
}
