// The PNG and JPEG readers over files made by the libraries' own writers:
// every PNG colour type with tRNS, interlacing, the refused depths, the size
// a file cannot hold; RGB and grey JPEG, decoding at a reduced scale; every
// truncation and seeded mutations of both.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/image_fixture.h"
#include "gfx/image.h"
#include "gfx/jpeg.h"
#include "gfx/png.h"

namespace {

using pixels_t = std::vector<unsigned char>;
using loader_t = unsigned char *(*)(const unsigned char *, std::size_t, int *);

// Feeds both readers from memory. Decode hands the file to a loader, collects its console output
// and copies the pixels out, so the tests compare plain vectors and need not free anything.
class ImageReaders : public testing::Test {
    enginestate_guard_t engine_state;
protected:
    void SetUp() override
    {
        Memory_Init();
        Cvar_RegisterVariable(&r_texture_jpeg_fastpicmip);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with the PNG
        // library unbound.
        ASSERT_TRUE(PNG_BindLibrary());
    }

    // The decoded pixels (empty for none) and what the decoder printed.
    static pixels_t Decode(loader_t loader, const imagebytes_t &file, std::string *printed = nullptr,
                           int *miplevel = nullptr)
    {
        // The size comes back through globals. Setting them to -1 keeps the size of an earlier
        // decode from passing as this one's.
        image_width = image_height = -1;
        unsigned char *pixels = nullptr;
        const std::string out = Capture_Printed([&] { pixels = loader(file.data(), file.size(), miplevel); });
        if (printed)
            *printed = out;
        if (!pixels)
            return {};
        // The loader's result belongs to the caller and lives in temp_pool. It is copied into the
        // vector first and then given back with Mem_Free.
        EXPECT_TRUE(Mem_IsAllocated(temp_pool, pixels));
        pixels_t result(pixels, pixels + std::size_t(image_width) * image_height * 4);
        Mem_Free(pixels);
        return result;
    }
};

// B, G, R, A of a pixel given as R, G, B, A.
pixels_t BGRA(std::initializer_list<unsigned char> rgba)
{
    pixels_t out;
    // Takes four values at a time, so the list length must be a multiple of four, or the loop
    // steps over its end.
    for (auto p = rgba.begin(); p != rgba.end(); p += 4)
        out.insert(out.end(), {p[2], p[1], p[0], p[3]});
    return out;
}

TEST_F(ImageReaders, PNGOfEveryColourTypeBecomesBGRA)
{
    const struct {
        const char *what;
        pngfixture_t png;
        // A pixel equal to the tRNS key gets alpha 0 and keeps its colour. A tRNS list shorter
        // than the palette leaves the rest opaque: with alphas 0 and 128, sample 2 still decodes
        // to 70, 80, 90 with 255.
        pixels_t expected;
    } cases[] = {
        {"grey", {.width = 2, .height = 1, .colortype = 0, .samples = {10, 200}},
         BGRA({10, 10, 10, 255, 200, 200, 200, 255})},
        {"grey with a tRNS key", {.width = 2, .height = 1, .colortype = 0, .samples = {10, 200}, .haskey = true,
                                  .key = {200}},
         BGRA({10, 10, 10, 255, 200, 200, 200, 0})},
        {"RGB, two rows", {.width = 1, .height = 2, .colortype = 2, .samples = {1, 2, 3, 4, 5, 6}},
         BGRA({1, 2, 3, 255, 4, 5, 6, 255})},
        {"RGB with a tRNS key", {.width = 2, .height = 1, .colortype = 2, .samples = {1, 2, 3, 4, 5, 6},
                                 .haskey = true, .key = {4, 5, 6}},
         BGRA({1, 2, 3, 255, 4, 5, 6, 0})},
        {"palette", {.width = 3, .height = 1, .colortype = 3, .samples = {2, 0, 1},
                     .palette = {10, 20, 30, 40, 50, 60, 70, 80, 90}},
         BGRA({70, 80, 90, 255, 10, 20, 30, 255, 40, 50, 60, 255})},
        {"palette with tRNS alphas", {.width = 3, .height = 1, .colortype = 3, .samples = {2, 0, 1},
                                      .palette = {10, 20, 30, 40, 50, 60, 70, 80, 90}, .trnsalpha = {0, 128}},
         BGRA({70, 80, 90, 255, 10, 20, 30, 0, 40, 50, 60, 128})},
        {"grey with alpha", {.width = 2, .height = 1, .colortype = 4, .samples = {10, 20, 30, 40}},
         BGRA({10, 10, 10, 20, 30, 30, 30, 40})},
        {"RGBA", {.width = 2, .height = 1, .colortype = 6, .samples = {1, 2, 3, 4, 5, 6, 7, 8}},
         BGRA({1, 2, 3, 4, 5, 6, 7, 8})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const imagebytes_t file = ImageFixture_PNG(c.png);
        // An empty file means the fixture could not write the case, which is not the reader's
        // failure.
        ASSERT_FALSE(file.empty());
        std::string printed;
        EXPECT_EQ(Decode(PNG_LoadImage, file, &printed), c.expected);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(image_width, c.png.width);
        EXPECT_EQ(image_height, c.png.height);
    }
}

TEST_F(ImageReaders, InterlacedPNGReadsLikeTheSameImagePlain)
{
    // Neither side is a multiple of 8, so the interlace passes end in partly filled blocks.
    pngfixture_t png = {.width = 13, .height = 11, .colortype = 6, .samples = ImageFixture_Pattern(13, 11, 4)};
    const pixels_t plain = Decode(PNG_LoadImage, ImageFixture_PNG(png));
    png.interlaced = true;
    std::string printed;
    const pixels_t interlaced = Decode(PNG_LoadImage, ImageFixture_PNG(png), &printed);
    // Two failed decodes would both be empty and compare equal, so the size is checked first.
    ASSERT_EQ(plain.size(), 13u * 11 * 4);
    EXPECT_EQ(interlaced, plain);
    EXPECT_EQ(printed, "");
    // Pixel 14 is 13 for the first row plus 1. Output byte 0 is blue, which is sample 2 in RGBA
    // order.
    EXPECT_EQ(plain[4 * 14], png.samples[4 * 14 + 2]);   // row 1, pixel 1: blue first
}

TEST_F(ImageReaders, PNGOfAnotherDepthIsRefused)
{
    const struct {
        const char *what;
        // Samples are raw row bytes at these depths: two bytes per 16-bit sample, 0x10 for palette
        // pixels 1 and 0, and 0xA5 for eight one-bit pixels.
        pngfixture_t png;
    } cases[] = {
        {"16-bit RGB", {.width = 1, .height = 1, .colortype = 2, .bitdepth = 16, .samples = {1, 2, 3, 4, 5, 6}}},
        {"16-bit grey", {.width = 1, .height = 1, .colortype = 0, .bitdepth = 16, .samples = {1, 2}}},
        {"4-bit palette", {.width = 2, .height = 1, .colortype = 3, .bitdepth = 4, .samples = {0x10},
                           .palette = {1, 2, 3, 4, 5, 6}}},
        {"1-bit grey", {.width = 8, .height = 1, .colortype = 0, .bitdepth = 1, .samples = {0xA5}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string printed;
        EXPECT_TRUE(Decode(PNG_LoadImage, ImageFixture_PNG(c.png), &printed).empty());
        EXPECT_EQ(printed, "PNG_LoadImage : bad color depth\n");
    }
}

// The file's IHDR claims width x height (CRC kept right), its data stays.
imagebytes_t PNG_WithClaimedSize(imagebytes_t file, std::uint32_t width, std::uint32_t height)
{
    // The signature takes 8 bytes and the chunk length and type 4 each, so the width starts at 16
    // and the height at 20, high byte first. A width of 30000 is stored as 0, 0, 0x75, 0x30.
    for (int i = 0; i < 4; ++i) {
        file[16 + i] = static_cast<unsigned char>(width >> (24 - 8 * i));
        file[20 + i] = static_cast<unsigned char>(height >> (24 - 8 * i));
    }
    // The CRC covers the type and the 13 data bytes, 17 in all from offset 12, and is stored right
    // after them at 29. With a stale one libpng would reject the header before the size was looked
    // at.
    const std::uint32_t crc = std::uint32_t(crc32(0, file.data() + 12, 17));
    for (int i = 0; i < 4; ++i)
        file[29 + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    return file;
}

TEST_F(ImageReaders, PNGClaimingMoreThanItsFileCanHoldIsRefused)
{
    const imagebytes_t file = ImageFixture_PNG({.width = 1, .height = 1, .colortype = 0, .samples = {7}});
    std::string printed;
    EXPECT_TRUE(Decode(PNG_LoadImage, PNG_WithClaimedSize(file, 30000, 30000), &printed).empty());
    EXPECT_EQ(printed, "PNG_LoadImage : not enough memory\n");
    // Sides past 32768 are refused as the other readers refuse them.
    for (const auto &[width, height] : {std::pair{100000u, 1u}, {1u, 32769u}}) {
        // Each pair has one side over the limit while the other is 1, so it is the side and not
        // the area that is refused.
        EXPECT_TRUE(Decode(PNG_LoadImage, PNG_WithClaimedSize(file, width, height), &printed).empty());
        EXPECT_EQ(printed, "PNG_LoadImage: invalid image size " + std::to_string(width) + "x" +
                               std::to_string(height) + "\n");
    }
    // A claim the data could hold is read, and fails on the missing rows.
    EXPECT_TRUE(Decode(PNG_LoadImage, PNG_WithClaimedSize(file, 4, 4), &printed).empty());
    EXPECT_NE(printed.find("PNG_LoadImage: error: "), std::string::npos) << printed;
}

// An unknown ancillary chunk with a wrong CRC after IHDR: libpng warns and reads on.
TEST_F(ImageReaders, PNGWarningsAreReportedAndTheImageKept)
{
    imagebytes_t file = ImageFixture_PNG({.width = 2, .height = 1, .colortype = 0, .samples = {10, 200}});
    // One data byte, 'x', and 1, 2, 3, 4 in place of its CRC. The small first letter of the type
    // marks the chunk as ancillary, so a reader may skip it.
    const imagebytes_t chunk = {0, 0, 0, 1, 'a', 'b', 'C', 'd', 'x', 1, 2, 3, 4};
    // Offset 33 is the end of IHDR: 8 for the signature, 8 for length and type, 13 of data and 4
    // of CRC.
    file.insert(file.begin() + 33, chunk.begin(), chunk.end());
    std::string printed;
    EXPECT_EQ(Decode(PNG_LoadImage, file, &printed), BGRA({10, 10, 10, 255, 200, 200, 200, 255}));
    // rfind with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(printed.rfind("PNG_LoadImage: warning: ", 0), 0u) << printed;
    EXPECT_EQ(printed.find("PNG_LoadImage: error: "), std::string::npos) << printed;
}

TEST_F(ImageReaders, PNGCutAnywhereOverrunsAndIsRefused)
{
    const imagebytes_t file =
        ImageFixture_PNG({.width = 5, .height = 3, .colortype = 3, .samples = {0, 1, 2, 1, 0, 2, 2, 2, 1, 0, 0, 1,
                                                                                 2, 2, 0},
                          .palette = {1, 2, 3, 4, 5, 6, 7, 8, 9}, .trnsalpha = {9}});
    // The whole file has to decode, or the refusals below would prove nothing about the cuts.
    ASSERT_EQ(Decode(PNG_LoadImage, file).size(), 5u * 3 * 4);
    for (std::size_t size = 0; size < file.size(); ++size) {
        SCOPED_TRACE(size);
        std::string printed;
        EXPECT_TRUE(Decode(PNG_LoadImage, imagebytes_t(file.begin(), file.begin() + std::ptrdiff_t(size)),
                           &printed).empty());
        // An empty file must give no image as well, but its message is left open.
        if (size) {
            EXPECT_NE(printed.find("PNG_fReadData: overrun by "), std::string::npos) << printed;
        }
    }
}

// Runs the loader over seeded mutations of the file (some bytes replaced,
// the file sometimes cut) for at most a few seconds. skipfrom..skipto are
// left alone. Every result is an image of a sane size or none.
void Mutate(loader_t loader, const imagebytes_t &file, std::size_t skipfrom, std::size_t skipto)
{
    // The fixed seed makes every run try the same mutations in the same order. The deadline only
    // decides how many of them a slow machine reaches.
    std::mt19937 random(1234);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int decoded = 0;
    for (int round = 0; round < 3000 && std::chrono::steady_clock::now() < deadline; ++round) {
        imagebytes_t mutated = file;
        const int changes = 1 + int(random() % 4);
        for (int i = 0; i < changes; ++i) {
            const std::size_t at = random() % mutated.size();
            // The range is half open, and a pick inside it is dropped rather than drawn again.
            // With 0, 0 no byte is protected.
            if (at < skipfrom || at >= skipto)
                mutated[at] = static_cast<unsigned char>(random());
        }
        // About one round in four is also cut, to any length from 0 to one byte short.
        if (random() % 4 == 0)
            mutated.resize(random() % mutated.size());
        image_width = image_height = 0;
        unsigned char *pixels = nullptr;
        Capture_Printed([&] { pixels = loader(mutated.data(), mutated.size(), nullptr); });
        if (!pixels)
            continue;
        ++decoded;
        ASSERT_GT(image_width, 0);
        ASSERT_GT(image_height, 0);
        // The product is taken in 64 bits, since two large int sides could overflow. The bound of
        // 2^20 pixels is far above the small files used here.
        ASSERT_LE(std::int64_t(image_width) * image_height, 1 << 20) << round;
        ASSERT_TRUE(Mem_IsAllocated(temp_pool, pixels));
        // Frees every round's image, so that up to 3000 of them do not pile up in the pool.
        Mem_Free(pixels);
    }
    EXPECT_GT(decoded, 0);                 // the loop reached past the header checks
}

TEST_F(ImageReaders, PNGSurvivesMutation)
{
    const imagebytes_t file =
        ImageFixture_PNG({.width = 9, .height = 7, .colortype = 6, .interlaced = true,
                          .samples = ImageFixture_Pattern(9, 7, 4)});
    // Keeps anything written to standard error during the many failing decodes out of the test
    // log. GetCapturedStderr must follow, as it ends the capture.
    testing::internal::CaptureStderr();
    Mutate(PNG_LoadImage, file, 0, 0);
    testing::internal::GetCapturedStderr();
}

// A JPEG whose top 16 rows are one colour and the rest another (R, G, B or grey).
imagebytes_t JPEG_TwoBands(int width, int height, int components, const pixels_t &top, const pixels_t &bottom)
{
    // Each colour must hold as many values as there are components, as they are appended once per
    // pixel. The change at row 16 falls on a block edge even where chroma is stored at half
    // height.
    imagebytes_t samples;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            samples.insert(samples.end(), (y < 16 ? top : bottom).begin(), (y < 16 ? top : bottom).end());
    return ImageFixture_JPEG(width, height, components, samples, 100);
}

// Every pixel of the band is the B, G, R, A value within the tolerance.
void ExpectBand(const pixels_t &pixels, int width, int firstrow, int rows, const pixels_t &bgra)
{
    for (int y = firstrow; y < firstrow + rows; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(pixels[(std::size_t(y) * width + x) * 4 + c], bgra[c], 3) << x << "," << y << "," << c;
}

TEST_F(ImageReaders, JPEGOfRGBAndGreyBecomesOpaqueBGRA)
{
    const pixels_t rgb = Decode(JPEG_LoadImage, JPEG_TwoBands(24, 32, 3, {200, 100, 30}, {20, 60, 220}));
    ASSERT_EQ(rgb.size(), 24u * 32 * 4);
    EXPECT_EQ(image_width, 24);
    EXPECT_EQ(image_height, 32);
    // The checks cover rows 0 to 13 and 18 to 31. The two rows on each side of the change are left
    // out, because chroma upsampling can mix the colours there. Expected values are in B, G, R, A
    // order.
    ExpectBand(rgb, 24, 0, 14, {30, 100, 200, 255});
    ExpectBand(rgb, 24, 18, 14, {220, 60, 20, 255});

    const pixels_t grey = Decode(JPEG_LoadImage, JPEG_TwoBands(16, 32, 1, {40}, {220}));
    ASSERT_EQ(grey.size(), 16u * 32 * 4);
    ExpectBand(grey, 16, 0, 14, {40, 40, 40, 255});
    ExpectBand(grey, 16, 18, 14, {220, 220, 220, 255});
    // The tolerance would let the channels drift apart, but for grey they must be exactly equal.
    for (std::size_t i = 0; i < grey.size(); i += 4)
        ASSERT_TRUE(grey[i] == grey[i + 1] && grey[i] == grey[i + 2]) << i;
}

TEST_F(ImageReaders, JPEGFastPicmipDecodesAtAReducedScale)
{
    const imagebytes_t file = JPEG_TwoBands(256, 256, 3, {200, 100, 30}, {20, 60, 220});
    // Each level halves the side, down to an eighth at most, and the level is reduced by the
    // halvings done. Level 2 gives 256 / 4 = 64 with 0 left; level 5 gives 256 / 8 = 32 with 2
    // left for the caller. A negative level, or the variable at 0, changes nothing.
    const struct {
        const char *fastpicmip;
        int level;                         // -100: no level given
        int size;
        int left;
    } cases[] = {
        {"1", 0, 256, 0}, {"1", 2, 64, 0}, {"1", 5, 32, 2}, {"1", -1, 256, -1},
        {"1", -100, 256, -100}, {"0", 2, 256, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.fastpicmip << " level " << c.level);
        Cvar_SetQuick(&r_texture_jpeg_fastpicmip, c.fastpicmip);
        // The loader writes the remaining level back, so it gets a copy. For -100 it gets a null
        // pointer, and the copy must stay as it was.
        int level = c.level;
        const pixels_t pixels = Decode(JPEG_LoadImage, file, nullptr, c.level == -100 ? nullptr : &level);
        EXPECT_EQ(image_width, c.size);
        EXPECT_EQ(image_height, c.size);
        EXPECT_EQ(pixels.size(), std::size_t(c.size) * c.size * 4);
        EXPECT_EQ(level, c.left);
    }
}

// The offset of the first byte after the marker segment FF <marker>, 0 when none.
std::size_t JPEG_SegmentEnd(const imagebytes_t &file, unsigned char marker)
{
    // Starts after the two start-of-image bytes and takes the first matching pair. The i + 3 bound
    // keeps both length bytes inside the file. The length counts itself but not the marker, so the
    // end is i + 2 + length.
    for (std::size_t i = 2; i + 3 < file.size(); ++i)
        if (file[i] == 0xFF && file[i + 1] == marker)
            return i + 2 + (std::size_t(file[i + 2]) << 8 | file[i + 3]);
    return 0;
}

TEST_F(ImageReaders, JPEGCutAnywhereAfterItsHeadersDecodesWhole)
{
    const imagebytes_t file = JPEG_TwoBands(32, 32, 3, {200, 100, 30}, {20, 60, 220});
    // C0 marks the baseline frame header, which holds the image size, and DA the scan header,
    // after which the compressed data begins.
    const std::size_t frame = JPEG_SegmentEnd(file, 0xC0);
    const std::size_t scan = JPEG_SegmentEnd(file, 0xDA);
    // A missing marker gives 0, which would make the comparisons with size below meaningless.
    ASSERT_GT(frame, 0u);
    ASSERT_GT(scan, frame);
    testing::internal::CaptureStderr();
    for (std::size_t size = 0; size < file.size(); ++size) {
        SCOPED_TRACE(size);
        const pixels_t pixels = Decode(JPEG_LoadImage, imagebytes_t(file.begin(), file.begin() + std::ptrdiff_t(size)));
        // Cut inside the scan header, the end-of-image bytes fill it and may still decode.
        if (size < frame || size >= scan) {
            EXPECT_EQ(pixels.empty(), size < frame);
        }
        if (!pixels.empty()) {
            // Missing data never shrinks the result: a cut file still gives all 32 x 32 pixels.
            EXPECT_EQ(pixels.size(), 32u * 32 * 4);
        }
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(ImageReaders, JPEGRefusalsSayWhy)
{
    imagebytes_t wide = JPEG_TwoBands(16, 16, 1, {40}, {40});
    const std::size_t sof = JPEG_SegmentEnd(wide, 0xC0);
    ASSERT_GT(sof, 0u);
    // The 13 bytes are 2 + 2 + 1 + 2 + 2 + 1 + 3, which puts the width at offset 7, high byte
    // first. 40000 is stored as 156 and 64, and the height stays 16.
    const std::size_t sofstart = sof - 13;  // FF C0, length, precision, height, width, 1 component of 3 bytes
    wide[sofstart + 7] = 40000 >> 8;
    wide[sofstart + 8] = 40000 & 255;
    std::string printed;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(Decode(JPEG_LoadImage, wide, &printed).empty());
    EXPECT_EQ(printed, "JPEG_LoadImage: invalid image size 40000x16\n");

    // The library's own message comes on the console, none on standard error.
    const imagebytes_t junk = {0xFF, 0xD8, 'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};
    EXPECT_TRUE(Decode(JPEG_LoadImage, junk, &printed).empty());
    EXPECT_NE(printed.find("JPEG datastream contains no image\n"), std::string::npos) << printed;
    // The capture began before the first refusal, so this covers both decodes.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(ImageReaders, JPEGSurvivesMutation)
{
    const imagebytes_t file = JPEG_TwoBands(24, 24, 3, {200, 100, 30}, {20, 60, 220});
    const std::size_t sof = JPEG_SegmentEnd(file, 0xC0);
    // With three components the segment ends in 3 * 3 component bytes after a count byte, and the
    // four size bytes come before those. Stepping back 14 bytes therefore reaches the first height
    // byte.
    ASSERT_GT(sof, 0u);
    // The size fields have their own case: a claim of 32768 x 32768 is a valid 4 GiB image.
    const std::size_t sizefields = sof - 3 * 3 - 1 - 4;
    testing::internal::CaptureStderr();
    Mutate(JPEG_LoadImage, file, sizefields, sizefields + 4);
    testing::internal::GetCapturedStderr();
}

// A header cannot tell a hostile claim from a real picture: 4096 x 4096 grey
// takes a hundred-odd bytes arithmetic-coded, and decodes whole.
TEST_F(ImageReaders, TinyArithmeticJPEGOfAFullSizeDecodesWhole)
{
    const imagebytes_t file = ImageFixture_ArithmeticGreyJPEG(4096, 4096, 128);
    EXPECT_LE(file.size(), 200u);
    const pixels_t pixels = Decode(JPEG_LoadImage, file);
    ASSERT_EQ(pixels.size(), 4096u * 4096 * 4);
    // Blue, green and red are 128 in every pixel while alpha is not, so the count is exactly three
    // per pixel.
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 128), std::ptrdiff_t(4096) * 4096 * 3);
    int width = 0, height = 0;
    EXPECT_TRUE(Image_HeaderSize(file.data(), file.size(), &width, &height));
    EXPECT_EQ(width, 4096);
    EXPECT_EQ(height, 4096);
}

// libjpeg's warning of a cut file reaches the console, and nothing standard error.
TEST_F(ImageReaders, JPEGCutShortSaysSoOnTheConsole)
{
    const imagebytes_t whole = ImageFixture_JPEG(64, 48, 3, ImageFixture_Pattern(64, 48, 3), 90);
    // Half the file still contains both headers, so the reader returns a full-size image and only
    // warns.
    const imagebytes_t half(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() / 2));
    std::string printed;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Decode(JPEG_LoadImage, half, &printed).size(), 64u * 48 * 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Compared as a whole, so the warning must appear once and with nothing around it.
    EXPECT_EQ(printed, "Premature end of JPEG file\n");
}

TEST_F(ImageReaders, HeaderSizeIsReadWithoutDecoding)
{
    const imagebytes_t png = ImageFixture_PNG({.width = 5, .height = 3, .colortype = 0,
                                               .samples = ImageFixture_Pattern(5, 3, 1)});
    const imagebytes_t jpeg = ImageFixture_JPEG(24, 16, 3, ImageFixture_Pattern(24, 16, 3), 90);
    // The PNG height occupies bytes 20 to 23, so a file of 23 bytes lacks its last byte. The GIF
    // entry is padded so that it is turned down for its signature and not for being short.
    const struct {
        const char *what;
        imagebytes_t file;
        bool known;
        int width, height;
    } cases[] = {
        {"PNG", png, true, 5, 3},
        {"PNG cut inside IHDR", imagebytes_t(png.begin(), png.begin() + 23), false, 0, 0},
        {"JPEG", jpeg, true, 24, 16},
        {"JPEG cut before its frame header", imagebytes_t(jpeg.begin(), jpeg.begin() + 20), false, 0, 0},
        {"neither", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int width = 0, height = 0;
        EXPECT_EQ(Image_HeaderSize(c.file.data(), c.file.size(), &width, &height), c.known);
        if (c.known) {
            EXPECT_EQ(width, c.width);
            EXPECT_EQ(height, c.height);
        }
    }
    // Every prefix reads inside itself.
    for (const imagebytes_t &file : {png, jpeg})
        for (std::size_t size = 0; size < file.size(); ++size) {
            // An exact-size copy, so that a memory checker can catch a read past the prefix. The
            // answer is ignored, and the first prefix is empty, whose data pointer may be null.
            const imagebytes_t prefix(file.begin(), file.begin() + std::ptrdiff_t(size));
            int width, height;
            Image_HeaderSize(prefix.data(), prefix.size(), &width, &height);
        }
}

class JPEGWriters : public ImageReaders {
protected:
    void SetUp() override
    {
        // The base SetUp goes first, as it starts the memory system and registers the reader's
        // variable.
        ImageReaders::SetUp();
        Cvar_RegisterVariable(&developer);
        Cvar_RegisterVariable(&sv_writepicture_quality);
    }
};

// The first quality is guessed from the bytes a pixel may take; a limit too
// small for any quality gives 0 after its message, a limit of 0 too.
TEST_F(JPEGWriters, BufferWriterGuessesAndSearchesDown)
{
    // The message with the guessed quality is a developer message, so the variable has to be on
    // for the check below.
    Cvar_SetQuick(&developer, "1");
    const imagebytes_t rgb = ImageFixture_Pattern(64, 64, 3);
    // 10000 bytes for 64 * 64 = 4096 pixels is about 2.4 bytes a pixel, enough for a first guess
    // of quality 100.
    std::vector<unsigned char> buffer(10000);
    std::size_t size = 0;
    const std::string printed = Capture_Printed([&] {
        size = JPEG_SaveImage_to_Buffer(buffer.data(), buffer.size(), 64, 64, rgb.data());
    });
    ASSERT_GT(size, 0u);
    // Only the start is compared, because the size actually reached depends on the encoder.
    EXPECT_EQ(printed.rfind("JPEG_SaveImage_to_Buffer: guessed quality/size 100/10000, actually got ", 0), 0u)
        << printed;
    const pixels_t decoded = Decode(JPEG_LoadImage, imagebytes_t(buffer.begin(), buffer.begin() + std::ptrdiff_t(size)));
    EXPECT_EQ(decoded.size(), 64u * 64 * 4);
    // Only the limit passed in shrinks, the buffer itself stays at 10000 bytes. Since size holds
    // the good result from above, the 0 checked below must come from the new call.
    for (const std::size_t limit : {std::size_t(40), std::size_t(0)}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(Capture_Printed([&] {
                      size = JPEG_SaveImage_to_Buffer(buffer.data(), limit, 64, 64, rgb.data());
                  }),
                  "couldn't write image at all, probably too big\n");
        EXPECT_EQ(size, 0u);
    }
}

} // namespace
