// The image formats against ImageMagick: files it makes decode to its own
// reading of them (exactly, JPEG within 2) or are refused with their
// message, and the files our writers make read back in it to our pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/image_fixture.h"
#include "fixtures/tempgame_fixture.h"
#include "gfx/image.h"
#include "gfx/jpeg.h"
#include "gfx/pcx.h"
#include "gfx/png.h"
#include "gfx/tga.h"
#include "screen/cl_screen.h"

namespace {

using imageloader_t = unsigned char *(*)(const unsigned char *, std::size_t, int *);

constexpr int picture_width = 7;           // odd sides: no row or block lines up by chance
constexpr int picture_height = 5;

// R, G, B, A samples with every channel told apart and some alpha below 255.
imagebytes_t Picture_RGBA(int width, int height)
{
    // Samples are appended row by row from the top, so pixel (x, y) starts at (y * width + x) * 4.
    imagebytes_t rgba;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The cast keeps the low eight bits, so the values wrap: at (3, 2) red is 111 + 182 =
            // 293, stored as 37. Neighbours therefore differ sharply, and a swapped row, column or
            // channel shows up in an exact comparison.
            rgba.push_back(static_cast<unsigned char>(x * 37 + y * 91));
            rgba.push_back(static_cast<unsigned char>(x * 53 + y * 11 + 7));
            rgba.push_back(static_cast<unsigned char>(x * 13 + y * 71 + 100));
            // Pixels where x + y divides by 3 take x * 40 as alpha, the others 255: (0, 0) is
            // fully transparent, (3, 0) has 120 and (1, 2) has 40.
            rgba.push_back(static_cast<unsigned char>((x + y) % 3 ? 255 : x * 40));
        }
    return rgba;
}

// A smooth picture, which JPEG keeps within a step or two.
imagebytes_t Picture_SmoothRGBA(int width, int height)
{
    imagebytes_t rgba;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (const int v : {x * 255 / width, y * 255 / height, 128, 255})
                rgba.push_back(static_cast<unsigned char>(v));
    return rgba;
}

imagebytes_t Picture_File(const imagebytes_t &rgba, int width, int height, const std::vector<std::string> &options,
                          const std::string &format)
{
    // Raw samples have no header, so their size and depth must be given with the input. The
    // options of a case go in the second list, which keeps a "-depth 16" there from changing how
    // the 8-bit samples are read.
    return ImageFixture_Convert(rgba, "rgba", {"-size", std::to_string(width) + "x" + std::to_string(height),
                                               "-depth", "8"},
                                options, format);
}

// Each test gets a fresh fixture with its own game directory. Decode turns a loader's result into
// a vector that can be compared, and Written fetches what a writer left in the write directory.
class ImagePeer : public testing::Test {
    // Declared before game, so it is constructed first and destroyed last, after the temporary
    // game is gone.
    enginestate_guard_t engine_state;
protected:
    tempgame_t game{"imagepeer"};
    void SetUp() override
    {
        for (cvar_t *var : {&r_texture_jpeg_fastpicmip, &scr_screenshot_jpeg_quality, &sv_writepicture_quality})
            Cvar_RegisterVariable(var);
        // A fatal failure in SetUp keeps the test body from running, so no test calls the PNG
        // functions without a bound library.
        ASSERT_TRUE(PNG_BindLibrary());
    }
    // The decoded pixels, or empty; what was printed in *printed.
    static imagebytes_t Decode(imageloader_t loader, const imagebytes_t &file, std::string *printed = nullptr,
                               int *miplevel = nullptr)
    {
        // A loader that refuses its input leaves this null. Its result is allocated for the
        // caller, and the size comes back in the globals image_width and image_height.
        unsigned char *pixels = nullptr;
        const std::string out = Capture_Printed([&] { pixels = loader(file.data(), file.size(), miplevel); });
        if (printed)
            *printed = out;
        // A refused file becomes an empty vector. The text is stored in *printed before this
        // return, so that callers can check the message of a refusal.
        if (!pixels)
            return {};
        // The copy relies on image_width and image_height still describing this image, so it has
        // to be made before another load. The loader's memory is released here and the callers own
        // only the vector.
        imagebytes_t result(pixels, pixels + std::size_t(image_width) * std::size_t(image_height) * 4);
        Mem_Free(pixels);
        return result;
    }
    static imagebytes_t Written(const std::string &name)
    {
        // Binary mode and the unformatted stream iterator keep every byte, including those that
        // look like white space or line ends. A file that can't be opened yields an empty vector.
        std::ifstream in(std::filesystem::path(fs_writedir) / name, std::ios::binary);
        return imagebytes_t(std::istreambuf_iterator<char>(in), {});
    }
};

// The largest difference of two images of the same size, and where.
std::string Image_Compare(const imagebytes_t &a, const imagebytes_t &b, int width, int tolerance)
{
    // This must come before the loop, which indexes both images by the size of a. It also reports
    // an image that failed to decode, whose size is 0.
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    int worst = 0;
    std::size_t at = 0;
    // The bytes are promoted to int, so a difference may be negative before abs. The strict
    // comparison keeps the first of several equally large differences.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::abs(a[i] - b[i]) > worst) {
            worst = std::abs(a[i] - b[i]);
            at = i;
        }
    // Success is the empty string, so that a test comparing the result with "" prints the
    // description when it fails.
    if (worst <= tolerance)
        return "";
    // At width 7, byte 30 belongs to pixel 30 / 4 = 7, which is (0, 1), and to channel 30 % 4 = 2.
    const std::size_t pixel = at / 4;
    return "difference " + std::to_string(worst) + " at pixel (" + std::to_string(pixel % std::size_t(width)) +
           ", " + std::to_string(pixel / std::size_t(width)) + ") channel " + std::to_string(at % 4);
}

// The peak signal-to-noise ratio in dB of b against a over the colour channels.
double Image_PSNR(const imagebytes_t &a, const imagebytes_t &b, int channels)
{
    double sum = 0;
    std::size_t count = 0;
    // With four channels the index test leaves alpha out of the sum and the count; with three
    // every sample counts.
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (int(i % std::size_t(channels)) < 3) {
            sum += double(a[i] - b[i]) * double(a[i] - b[i]);
            ++count;
        }
    // Without any error the quotient would divide by zero, so 99 stands for equality. An error of
    // 8 in every sample gives 10 * log10(65025 / 64), about 30.1 dB, so the limit of 30 used below
    // allows a root mean square error of about 8 levels.
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(count) / sum);
}

// The same file goes through our loader and through ImageMagick, and the two readings are
// compared. The source picture is not the reference, because a conversion to grey, palette or JPEG
// may change the pixels before either decoder sees them.
TEST_F(ImagePeer, FilesOfImageMagickDecodeToItsPixels)
{
    const struct {
        const char *why;
        std::vector<std::string> options;
        const char *format;
        imageloader_t loader;
        bool smooth;                       // the smooth picture, for lossy formats
        // The largest difference allowed in any channel of any pixel; 0 demands equality.
        int tolerance;
    } cases[] = {
        {"TGA type 2, 24 bits, bottom up", {"-flip", "-type", "TrueColor"}, "tga", LoadTGA, false, 0},
        {"TGA type 2, 32 bits", {"-flip", "-type", "TrueColorAlpha"}, "tga", LoadTGA, false, 0},
        {"TGA type 2, top down", {"-type", "TrueColorAlpha", "-orient", "TopLeft"}, "tga", LoadTGA, false, 0},
        {"TGA type 10", {"-flip", "-type", "TrueColorAlpha", "-compress", "RLE"}, "tga", LoadTGA, false, 0},
        {"TGA type 10, 24 bits, top down", {"-type", "TrueColor", "-compress", "RLE", "-orient", "TopLeft"}, "tga",
         LoadTGA, false, 0},
        {"TGA type 1", {"-flip", "-type", "Palette"}, "tga", LoadTGA, false, 0},
        {"TGA type 9", {"-flip", "-type", "Palette", "-compress", "RLE"}, "tga", LoadTGA, false, 0},
        {"TGA type 3", {"-flip", "-type", "Grayscale"}, "tga", LoadTGA, false, 0},
        {"TGA type 11, top down", {"-type", "Grayscale", "-compress", "RLE", "-orient", "TopLeft"}, "tga", LoadTGA,
         false, 0},
        {"PCX 8 bits", {"-alpha", "off", "-type", "Palette"}, "pcx", LoadPCX, false, 0},
        {"PNG grey", {"-type", "Grayscale"}, "png", PNG_LoadImage, false, 0},
        {"PNG RGB", {"-alpha", "off"}, "png24", PNG_LoadImage, false, 0},
        {"PNG RGBA", {}, "png32", PNG_LoadImage, false, 0},
        {"PNG palette with tRNS", {"-type", "PaletteAlpha"}, "png8", PNG_LoadImage, false, 0},
        {"JPEG RGB", {"-quality", "95"}, "jpg", JPEG_LoadImage, true, 2},
        {"JPEG grey", {"-type", "Grayscale"}, "jpg", JPEG_LoadImage, true, 2},
        {"JPEG progressive", {"-interlace", "Plane"}, "jpg", JPEG_LoadImage, true, 2},
        {"JPEG 4:2:0", {"-sampling-factor", "2x2"}, "jpg", JPEG_LoadImage, true, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Neither 37 nor 29 is a multiple of 8, so the JPEG cases also cover blocks that are only
        // partly inside the picture.
        const int width = c.smooth ? 37 : picture_width, height = c.smooth ? 29 : picture_height;
        const imagebytes_t rgba = c.smooth ? Picture_SmoothRGBA(width, height) : Picture_RGBA(width, height);
        const imagebytes_t file = Picture_File(rgba, width, height, c.options, c.format);
        ASSERT_FALSE(file.empty());
        // The digits of png8, png24 and png32 only choose the kind of file to be written; for
        // reading, the first three letters name the format.
        const std::string inspec = std::string(c.format).substr(0, 3);
        const imagebytes_t expected = ImageFixture_MagickBGRA(file, inspec);
        std::string printed;
        const imagebytes_t decoded = Decode(c.loader, file, &printed);
        EXPECT_EQ(printed, "");
        // The comparison below sees only byte counts, and 7 x 5 and 5 x 7 both have 140 bytes.
        // Checking the sides separately catches a swap.
        EXPECT_EQ(image_width, width);
        EXPECT_EQ(image_height, height);
        EXPECT_EQ(Image_Compare(decoded, expected, width, c.tolerance), "");
    }
}

// The loader takes 8 bits a channel only. One case lies above that depth and one below, and both
// must give no pixels and the same message.
TEST_F(ImagePeer, PNGOfOtherDepthsIsRefused)
{
    const imagebytes_t rgba = Picture_RGBA(picture_width, picture_height);
    const struct {
        const char *why;
        std::vector<std::string> options;
        const char *format;
    } cases[] = {
        {"16 bits a channel", {"-depth", "16"}, "png64"},
        {"4-bit palette", {"-define", "png:bit-depth=4", "-type", "Palette", "-colors", "4"}, "png"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const imagebytes_t file = Picture_File(rgba, picture_width, picture_height, c.options, c.format);
        // The depth is at offset 24 of a PNG: 8 bytes of signature, 8 of chunk length and type,
        // then 4 each of width and height. The size is checked first so that the index is valid.
        ASSERT_GT(file.size(), 25u);
        ASSERT_NE(file[24], 8);            // the depth ImageMagick chose
        std::string printed;
        EXPECT_TRUE(Decode(PNG_LoadImage, file, &printed).empty());
        EXPECT_EQ(printed, "PNG_LoadImage : bad color depth\n");
    }
}

// A large JPEG at picmip 2 decodes at a quarter of each side, the level used up.
TEST_F(ImagePeer, JPEGAtPicmipDecodesReduced)
{
    const imagebytes_t file = Picture_File(Picture_SmoothRGBA(1024, 1024), 1024, 1024, {"-quality", "90"}, "jpg");
    // The level is passed by address and written back: two halvings take 1024 to 256 and leave 0
    // for the caller to apply.
    int level = 2;
    EXPECT_EQ(Decode(JPEG_LoadImage, file, nullptr, &level).size(), 256u * 256 * 4);
    EXPECT_EQ(image_width, 256);
    EXPECT_EQ(level, 0);
}

// The writers want different layouts of one picture: Image_SaveTGA takes BGRA from the top row,
// Image_SaveTGA24 BGR from the bottom row, PNG_SaveImage bottom-up BGRA or BGR depending on its
// alpha argument. ImageMagick's reading is always compared with top-down BGRA.
TEST_F(ImagePeer, OurFilesReadBackInImageMagick)
{
    constexpr int width = 9, height = 6;
    const imagebytes_t rgba = Picture_RGBA(width, height);
    imagebytes_t bgra = rgba, opaque, bgrbottomup, rgbbottomup, rgbtopdown;
    for (std::size_t i = 0; i < bgra.size(); i += 4)
        std::swap(bgra[i], bgra[i + 2]);
    // What a file without alpha must read back as: the same colours with alpha 255.
    opaque = bgra;
    for (std::size_t i = 3; i < opaque.size(); i += 4)
        opaque[i] = 255;
    // Rows run from the last to the first, so the first pixel stored is (0, 5), at byte 5 * 9 * 4
    // = 180 of bgra.
    for (int y = height - 1; y >= 0; --y)
        for (int x = 0; x < width; ++x) {
            const unsigned char *p = &bgra[(std::size_t(y) * width + x) * 4];
            bgrbottomup.insert(bgrbottomup.end(), {p[0], p[1], p[2]});
            rgbbottomup.insert(rgbbottomup.end(), {p[2], p[1], p[0]});
        }
    for (std::size_t i = 0; i < bgra.size(); i += 4)
        rgbtopdown.insert(rgbtopdown.end(), {bgra[i + 2], bgra[i + 1], bgra[i]});
    // The same rows bottom up, as the PNG writer takes them.
    imagebytes_t bgrabottomup;
    for (int y = height - 1; y >= 0; --y)
        bgrabottomup.insert(bgrabottomup.end(), bgra.begin() + std::ptrdiff_t(y) * width * 4,
                            bgra.begin() + std::ptrdiff_t(y + 1) * width * 4);

    ASSERT_TRUE(Image_SaveTGA("alpha.tga", width, height, bgra.data()));
    // Byte 16 of a TGA header is the number of bits per pixel. This picture has alpha below 255,
    // so the writer must keep all four channels.
    EXPECT_EQ(Written("alpha.tga")[16], 32);
    EXPECT_EQ(Image_Compare(ImageFixture_MagickBGRA(Written("alpha.tga"), "tga"), bgra, width, 0), "");
    ASSERT_TRUE(Image_SaveTGA("opaque.tga", width, height, opaque.data()));
    // With every alpha at 255 the writer drops the channel: an 18-byte header and 9 * 6 * 3 = 162
    // bytes of pixels, uncompressed.
    EXPECT_EQ(Written("opaque.tga").size(), 18u + width * height * 3);
    EXPECT_EQ(Image_Compare(ImageFixture_MagickBGRA(Written("opaque.tga"), "tga"), opaque, width, 0), "");
    ASSERT_TRUE(Image_SaveTGA24("bgr.tga", width, height, bgrbottomup.data()));
    EXPECT_EQ(Image_Compare(ImageFixture_MagickBGRA(Written("bgr.tga"), "tga"), opaque, width, 0), "");

    ASSERT_TRUE(PNG_SaveImage("alpha.png", width, height, true, bgrabottomup.data()));
    EXPECT_EQ(Image_Compare(ImageFixture_MagickBGRA(Written("alpha.png"), "png"), bgra, width, 0), "");
    imagebytes_t bgrbottomupcopy = bgrbottomup;
    ASSERT_TRUE(PNG_SaveImage("opaque.png", width, height, false, bgrbottomupcopy.data()));
    EXPECT_EQ(Image_Compare(ImageFixture_MagickBGRA(Written("opaque.png"), "png"), opaque, width, 0), "");

    // JPEG: the smooth picture, above 30 dB.
    constexpr int jw = 40, jh = 24;
    imagebytes_t smooth = Picture_SmoothRGBA(jw, jh), smoothrgb, smoothrgbbottomup;
    for (std::size_t i = 0; i < smooth.size(); i += 4)
        smoothrgb.insert(smoothrgb.end(), {smooth[i], smooth[i + 1], smooth[i + 2]});
    for (int y = jh - 1; y >= 0; --y)
        smoothrgbbottomup.insert(smoothrgbbottomup.end(), smoothrgb.begin() + std::ptrdiff_t(y) * jw * 3,
                                 smoothrgb.begin() + std::ptrdiff_t(y + 1) * jw * 3);
    // JPEG_SaveImage takes RGB rows from the bottom up, while JPEG_SaveImage_to_Buffer below takes
    // them from the top down. Both results are compared with the top-down smoothrgb, so a flipped
    // picture would lower the ratio.
    ASSERT_TRUE(JPEG_SaveImage("shot.jpg", jw, jh, smoothrgbbottomup.data()));
    const imagebytes_t shot = Written("shot.jpg");
    EXPECT_GT(Image_PSNR(ImageFixture_Convert(shot, "jpg", {}, {"-depth", "8"}, "rgb"), smoothrgb, 3), 30);
    unsigned char buffer[4000];
    const std::size_t size = JPEG_SaveImage_to_Buffer(buffer, sizeof(buffer), jw, jh, smoothrgb.data());
    // A size of 0 means that nothing was written. Only the first size bytes of the buffer belong
    // to the file.
    ASSERT_GT(size, 0u);
    const imagebytes_t memory(buffer, buffer + size);
    EXPECT_GT(Image_PSNR(ImageFixture_Convert(memory, "jpg", {}, {"-depth", "8"}, "rgb"), smoothrgb, 3), 30);
}

} // namespace
