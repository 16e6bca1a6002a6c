// The image helpers: TGA files of every supported type and their refusals,
// truncated files, the WAL header, extension stripping and the lightmap and
// palette conversions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/process_fixture.h"
#include "gfx/image.h"
#include "gfx/image_helpers.h"
#include "gfx/tga.h"
#include "gfx/wal.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;

struct tgafixture_t {
    int image_type = 2;
    int width = 2;
    int height = 2;
    int pixel_size = 24;
    int attributes = 0;
    bytes_t colormap = {};                 // entries as stored
    int colormap_size = 0;
    bytes_t id = {};
    bytes_t data = {};
};

bytes_t TGA_Build(const tgafixture_t &t)
{
    const int entries = t.colormap_size ? int(t.colormap.size()) / (t.colormap_size / 8) : 0;
    bytes_t out = {std::uint8_t(t.id.size()), std::uint8_t(t.colormap_size ? 1 : 0), std::uint8_t(t.image_type),
                   0, 0, std::uint8_t(entries), std::uint8_t(entries >> 8), std::uint8_t(t.colormap_size),
                   0, 0, 0, 0,
                   std::uint8_t(t.width), std::uint8_t(t.width >> 8), std::uint8_t(t.height),
                   std::uint8_t(t.height >> 8), std::uint8_t(t.pixel_size), std::uint8_t(t.attributes)};
    out.insert(out.end(), t.id.begin(), t.id.end());
    out.insert(out.end(), t.colormap.begin(), t.colormap.end());
    out.insert(out.end(), t.data.begin(), t.data.end());
    return out;
}

// The decoded pixels as bytes, or empty for none.
bytes_t TGA_Decode(const bytes_t &file, std::string *printed = nullptr)
{
    unsigned char *pixels = nullptr;
    const std::string out = Capture_Printed([&] { pixels = LoadTGA(file.data(), file.size(), nullptr); });
    if (printed)
        *printed = out;
    if (!pixels)
        return {};
    bytes_t result(pixels, pixels + std::size_t(image_width) * std::size_t(image_height) * 4);
    Mem_Free(pixels);
    return result;
}

class LoadTGA : public testing::Test {
    enginestate_guard_t engine_state;
protected:
    void SetUp() override { Memory_Init(); }
};

TEST_F(LoadTGA, DecodesEveryTypeIntoTopDownBGRA)
{
    // Two rows: top B=1.., bottom B=5..; the file stores them bottom up unless 0x20.
    const bytes_t grey = {10, 20, 30, 40};
    const struct {
        const char *why;
        tgafixture_t tga;
        bytes_t pixels;
    } cases[] = {
        {"true colour, bottom up",
         {.data = {5, 6, 7, 8, 9, 10, 1, 2, 3, 4, 5, 6}},
         {1, 2, 3, 255, 4, 5, 6, 255, 5, 6, 7, 255, 8, 9, 10, 255}},
        {"32-bit with alpha, top down, an id skipped",
         {.pixel_size = 32, .attributes = 0x28, .id = {0xee, 0xee},
          .data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"32-bit without alpha bits: opaque",
         {.width = 1, .height = 1, .pixel_size = 32, .data = {1, 2, 3, 4}},
         {1, 2, 3, 255}},
        {"colour-mapped through 24-bit entries",
         {.image_type = 1, .width = 2, .height = 1, .pixel_size = 8, .colormap = {1, 2, 3, 4, 5, 6},
          .colormap_size = 24, .data = {1, 0}},
         {4, 5, 6, 255, 1, 2, 3, 255}},
        {"grey", {.image_type = 3, .pixel_size = 8, .attributes = 0x20, .data = grey},
         {10, 10, 10, 255, 20, 20, 20, 255, 30, 30, 30, 255, 40, 40, 40, 255}},
        {"run-length true colour: a run and a raw packet",
         {.image_type = 10, .width = 3, .height = 1, .data = {0x81, 1, 2, 3, 0x00, 7, 8, 9}},
         {1, 2, 3, 255, 1, 2, 3, 255, 7, 8, 9, 255}},
        {"run-length colour-mapped with 32-bit entries",
         {.image_type = 9, .width = 2, .height = 1, .pixel_size = 8, .colormap = {1, 2, 3, 4},
          .colormap_size = 32, .data = {0x81, 0}},
         {1, 2, 3, 4, 1, 2, 3, 4}},
        {"too short: all zero", {.width = 1, .height = 1, .data = {1, 2}}, {0, 0, 0, 0}},
        {"a run past the row: corrupt, the rest zero",
         {.image_type = 10, .width = 2, .height = 1, .data = {0x82, 1, 2, 3}},
         {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(TGA_Decode(TGA_Build(c.tga)), c.pixels);
    }
    std::string printed;
    TGA_Decode(TGA_Build(cases[8].tga), &printed);
    EXPECT_EQ(printed, "LoadTGA: corrupt file\n");
}

TEST_F(LoadTGA, RefusesWhatItCannotDecode)
{
    const struct {
        tgafixture_t tga;
        const char *message;               // the first line printed
    } cases[] = {
        {{.width = 0, .data = {0}}, "LoadTGA: invalid size\n"},
        {{.image_type = 1, .pixel_size = 8, .colormap = {1, 2}, .colormap_size = 16, .data = {0, 0, 0, 0}},
         "LoadTGA: Only 32 and 24 bit colormap_size supported\n"},
        {{.pixel_size = 16, .data = bytes_t(8)},
         "LoadTGA: only 24bit and 32bit pixel sizes supported for type 2 and type 10 images\n"},
        {{.image_type = 1, .pixel_size = 24, .data = bytes_t(12)},
         "LoadTGA: only 8bit pixel size for type 1, 3, 9, and 11 images supported\n"},
        {{.image_type = 4, .data = bytes_t(12)},
         "LoadTGA: Only type 1, 2, 3, 9, 10, and 11 targa RGB images supported, image_type = 4\n"},
        {{.attributes = 0x10, .data = bytes_t(12)},
         "LoadTGA: origin must be in top left or bottom left, top right and bottom right are not supported\n"},
        {{.attributes = 0x04, .data = bytes_t(12)}, "LoadTGA: only 0 or 8 attribute (alpha) bits supported\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::string printed;
        EXPECT_TRUE(TGA_Decode(TGA_Build(c.tga), &printed).empty());
        EXPECT_EQ(printed.substr(0, std::strlen(c.message)), c.message);
    }
}

// Every prefix of a valid run-length file decodes inside its own bytes; one
// cut inside its colour map is refused.
TEST_F(LoadTGA, EveryTruncationStaysInsideTheFile)
{
    const bytes_t file = TGA_Build({.image_type = 9, .width = 3, .height = 2, .pixel_size = 8,
                                    .colormap = {1, 2, 3, 4, 5, 6}, .colormap_size = 24,
                                    .data = {0x82, 1, 0x01, 0, 1, 0x80, 0}});
    EXPECT_FALSE(TGA_Decode(file).empty());
    for (std::size_t size = 0; size < file.size(); ++size) {
        SCOPED_TRACE(size);
        const bytes_t prefix(file.begin(), file.begin() + std::ptrdiff_t(size));
        const bytes_t pixels = TGA_Decode(prefix);
        EXPECT_EQ(pixels.empty(), size < 18 + 6);
    }
}

// The image of a base name comes from its TGA file, whatever extension was asked for.
TEST_F(LoadTGA, LoadsTheTGAFileOfABaseName)
{
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    const temp_dir_t dir;
    FS_AddGameDirectory((dir.path() + "/").c_str());
    const bytes_t tga = TGA_Build({.width = 1, .height = 1, .data = {1, 2, 3}});
    dir.Write("gfx/pic.tga", std::string(tga.begin(), tga.end()));
    dir.Write("textures/#water.tga", std::string(tga.begin(), tga.end()));
    for (const char *name : {"gfx/pic", "gfx/pic.pcx", "textures/*water.png"}) {
        SCOPED_TRACE(name);
        image_width = image_height = 0;
        int miplevel = 2;
        unsigned char *pixels = loadimagepixelsrgba(name, true, false, false, &miplevel);
        ASSERT_NE(pixels, nullptr);
        EXPECT_EQ(bytes_t(pixels, pixels + 4), (bytes_t{1, 2, 3, 255}));
        EXPECT_EQ(image_width, 1);
        EXPECT_EQ(miplevel, 2);            // only JPEG applies a level
        Mem_Free(pixels);
    }
    unsigned char *missing = nullptr;
    EXPECT_EQ(Capture_Printed([&] { missing = loadimagepixelsrgba("gfx/none.lmp", true, false, false, nullptr); }),
              "Couldn't load gfx/none.lmp using \"%s.tga\", \"%s.png\", \"%s.jpg\" or \"%s.pcx\".\n");
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(Capture_Printed([&] { missing = loadimagepixelsrgba("gfx/none", false, false, false, nullptr); }), "");
}

TEST(LoadWALMetadata, ReadsTheHeaderOrGivesTheDefaults)
{
    bytes_t wal(100);
    const auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            wal[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
    };
    put(32, 64);
    put(36, 32);
    put(88, 5);
    put(92, 6);
    put(96, 7);
    std::memset(&wal[56], 'a', 32);        // unterminated: the last byte is cut
    int width, height, flags, value, contents;
    char anim[32];
    EXPECT_TRUE(LoadWAL_Metadata(wal.data(), wal.size(), &width, &height, &flags, &value, &contents, anim));
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 32);
    EXPECT_EQ(flags, 5);
    EXPECT_EQ(contents, 6);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(std::string(anim), std::string(31, 'a'));
    EXPECT_TRUE(LoadWAL_Metadata(wal.data(), wal.size(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));

    bool valid = true;
    EXPECT_EQ(Capture_Printed([&] {
                  valid = LoadWAL_Metadata(wal.data(), 99, &width, &height, &flags, &value, &contents, anim);
              }),
              "LoadWAL: invalid WAL file\n");
    EXPECT_FALSE(valid);
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 16);
    EXPECT_EQ(flags | value | contents, 0);
    EXPECT_EQ(anim[0], 0);
}

TEST(ImageStripImageExtension, DropsOnlyImageExtensions)
{
    const struct {
        const char *in;
        std::size_t size;
        const char *out;
    } cases[] = {
        {"gfx/conback.tga", 64, "gfx/conback"},
        {"gfx/conback.lmp", 64, "gfx/conback"},
        {"skins/a.wal", 64, "skins/a"},
        {"models/a.mdl", 64, "models/a.mdl"},
        {"textures/a.TGA", 64, "textures/a.TGA"},      // exact case only
        {"dir.tga/file", 64, "dir.tga/file"},
        {"gfx/conback.tga", 5, "gfx/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char out[64];
        Image_StripImageExtension(c.in, out, c.size);
        EXPECT_STREQ(out, c.out);
    }
}

TEST(ImagePixels, LightmapToSRGBAndPaletteExpansion)
{
    const unsigned char in[8] = {0, 127, 255, 9, 64, 64, 64, 200};
    unsigned char out[8];
    Image_LightmapToSRGB(out, in, 2);
    const unsigned char srgb[8] = {0, 127, 173, 9, 94, 94, 94, 200};
    EXPECT_EQ(std::memcmp(out, srgb, 8), 0) << int(out[4]);

    unsigned int palette[256] = {};
    const unsigned char entry[4] = {1, 2, 3, 4};
    std::memcpy(&palette[7], entry, 4);
    const unsigned char indices[2] = {7, 0};
    unsigned char pixels[8];
    Image_PaletteToBGRA(indices, pixels, 2, palette);
    const unsigned char expected[8] = {1, 2, 3, 4, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(pixels, expected, 8), 0);
}

} // namespace
