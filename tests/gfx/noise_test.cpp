// Noise: both image generators pinned by checksums of seeded images of every
// size from 1 to 256, their refusals, and the 4D lattice noise's blending,
// wrapping and floor cells.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "gfx/noise.h"

namespace {

using noisefn_t = void (*)(unsigned char *, int, int);

// Folds each byte in by xor before multiplying, which is the FNV-1a order. The 32-bit unsigned
// arithmetic wraps modulo 2^32 by design, and an empty vector gives the starting value 2166136261.
std::uint32_t Noise_Fnv1a(const std::vector<unsigned char> &bytes)
{
    std::uint32_t h = 2166136261u;
    for (const unsigned char b : bytes)
        h = (h ^ b) * 16777619u;
    return h;
}

// Seeds right before the call, so the image depends only on the seed, size and grid and not on
// earlier tests. The 0xAA fill gives a pixel the generator leaves unwritten a fixed value, which
// then shows in a comparison or checksum.
std::vector<unsigned char> Noise_Seeded(noisefn_t fn, unsigned seed, int size, int grid)
{
    std::vector<unsigned char> image(std::size_t(size) * std::size_t(size), 0xAA);
    std::srand(seed);
    fn(image.data(), size, grid);
    return image;
}

class Noise : public testing::Test {
    // As a member it is built before SetUp runs and destroyed after the test body, so it spans
    // everything Memory_Init and the test change.
    enginestate_guard_t engine_state;
protected:
    void SetUp() override { Memory_Init(); }
};

} // namespace

TEST_F(Noise, SeededImagesMatchTheirChecksums)
{
    // The sums hold for one std::rand sequence, so a C library with another generator yields other
    // images from the same seeds.
    const struct {
        int size, grid;
        std::uint32_t fractal, inplace;
    } cases[] = {
        {1, 1, 2047574606u, 252472541u}, {2, 2, 2424728452u, 1314527441u},
        {4, 4, 799935641u, 3929012950u}, {8, 4, 1260560179u, 1410176335u},
        {16, 8, 3618997020u, 2205020478u}, {32, 32, 4065328251u, 3016974774u},
        {64, 16, 2586871538u, 1361733282u}, {128, 64, 3452640167u, 3832901741u},
        {256, 256, 2361278830u, 4071273969u}, {256, 8, 956731675u, 318579119u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " grid " << c.grid);
        // Gives every row its own seed, such as 256 * 31 + 8 = 7944 for the last one. Both
        // generators get the same seed because Noise_Seeded seeds again for each.
        const unsigned seed = unsigned(c.size * 31 + c.grid);
        EXPECT_EQ(Noise_Fnv1a(Noise_Seeded(fractalnoise, seed, c.size, c.grid)), c.fractal);
        EXPECT_EQ(Noise_Fnv1a(Noise_Seeded(fractalnoise_inplace, seed, c.size, c.grid)), c.inplace);
    }
}

TEST_F(Noise, SizeOneHoldsOneRescaledRandomValue)
{
    std::srand(7);
    const int n = std::rand() & 0x7FFF;
    // The rescale stays within a byte: n = 0 gives 0, n = 100 gives 25600 / 101 = 253, and from n
    // = 255 upwards the result is 255.
    EXPECT_EQ(Noise_Seeded(fractalnoise, 7, 1, 1)[0], (n << 8) / (n + 1));
    // Seeds again so that b comes from the first value of the sequence, the one the generator will
    // draw. Here the byte is the masked value itself, with no rescaling.
    std::srand(7);
    const int b = std::rand() & 127;
    EXPECT_EQ(Noise_Seeded(fractalnoise_inplace, 7, 1, 1)[0], b);
}

TEST_F(Noise, AGridLargerThanTheImageStartsAtTheImageSize)
{
    // Equal images also mean that the larger grid draws no extra random numbers, since one more
    // draw would shift all later ones.
    for (const noisefn_t fn : {fractalnoise, fractalnoise_inplace})
        EXPECT_EQ(Noise_Seeded(fn, 11, 64, 128), Noise_Seeded(fn, 11, 64, 64));
}

TEST_F(Noise, SidesAndGridsThatAreNotPowersOfTwoAreRefused)
{
    const struct {
        int size, grid;
        const char *message;
    } cases[] = {
        {48, 8, "fractalnoise: size must be power of 2\n"},
        {0, 8, "fractalnoise: size must be power of 2\n"},
        {-16, 8, "fractalnoise: size must be power of 2\n"},
        {16, 0, "fractalnoise: grid must be power of 2\n"},
        {16, 3, "fractalnoise: grid must be power of 2\n"},
    };
    for (const auto &c : cases)
        for (const noisefn_t fn : {fractalnoise, fractalnoise_inplace}) {
            SCOPED_TRACE(testing::Message() << "size " << c.size << " grid " << c.grid);
            // Sized for the largest side in the table, because a side of 0 or -16 cannot size a
            // buffer. The comparison below then shows that a refusal writes nothing.
            std::vector<unsigned char> image(48 * 48, 0xAA);
            const std::string printed = Capture_PrintedPlain([&] { fn(image.data(), c.size, c.grid); });
            EXPECT_EQ(printed, c.message);
            EXPECT_EQ(image, std::vector<unsigned char>(48 * 48, 0xAA));
        }
}

// The blend is linear between lattice corners, the lattice repeats every 256
// cells and a negative coordinate lies in the cell below it.
TEST_F(Noise, LatticeNoiseBlendsItsCornersAndWraps)
{
    // Whole numbers on three axes leave only x to blend.
    const float y = 3, z = 70, w = 200;
    float lowest = 1, highest = -1;
    for (int x = 0; x < 256; ++x) {
        SCOPED_TRACE(x);
        // The mask makes cell 0 the neighbour of cell 255.
        const float here = valuenoise4d(float(x), y, z, w), next = valuenoise4d(float((x + 1) & 255), y, z, w);
        EXPECT_GE(here, -1.0f);
        EXPECT_LE(here, 1.0f);
        EXPECT_EQ(valuenoise4d(float(x + 256), y, z, w), here);
        EXPECT_EQ(valuenoise4d(float(x - 512), y, z, w), here);
        EXPECT_FLOAT_EQ(valuenoise4d(float(x) + 0.5f, y, z, w), here * 0.5f + next * 0.5f);
        EXPECT_FLOAT_EQ(valuenoise4d(float(x) + 0.25f, y, z, w), here * 0.75f + next * 0.25f);
        lowest = std::min(lowest, here);
        highest = std::max(highest, here);
    }
    // A table of zeros would pass every check in the loop, so the values must also spread over the
    // range.
    EXPECT_LT(lowest, -0.5f);
    EXPECT_GT(highest, 0.5f);
    // The floor of -0.25 is -1, which wraps to cell 255. The fraction above it is 0.75, hence the
    // weights 0.25 and 0.75.
    EXPECT_FLOAT_EQ(valuenoise4d(-0.25f, y, z, w), valuenoise4d(255, y, z, w) * 0.25f + valuenoise4d(0, y, z, w) * 0.75f);
    // Every axis blends the same way.
    EXPECT_FLOAT_EQ(valuenoise4d(1, 2, 3, 4.5f), (valuenoise4d(1, 2, 3, 4) + valuenoise4d(1, 2, 3, 5)) * 0.5f);
    EXPECT_FLOAT_EQ(valuenoise4d(1, 2.5f, 3, 4), (valuenoise4d(1, 2, 3, 4) + valuenoise4d(1, 3, 3, 4)) * 0.5f);
}

TEST(NoiseDeathTest, LatticeTablesFollowTheSeedOfTheFirstCall)
{
    // This style runs the test binary again for the child instead of only forking, so tables made
    // by earlier tests are not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, so that the first call makes the tables from this seed.
    EXPECT_EXIT(
        {
            std::srand(1234);
            std::uint32_t h = 2166136261u;
            for (int i = 0; i < 4096; ++i) {
                // The coordinates pass 256 on x, y and w and go below zero on z, so the sum covers
                // wrapping and negative cells too.
                const float v = valuenoise4d(i * 0.37f, i * 0.11f, -i * 0.05f, i * 0.73f);
                // Maps -1..1 to 0..65534, with 0 at 32767, and mixes the whole number in at once
                // rather than byte by byte.
                h = (h ^ std::uint32_t(int((v + 1) * 32767))) * 16777619u;
            }
            std::exit(h == 1167717950u ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
