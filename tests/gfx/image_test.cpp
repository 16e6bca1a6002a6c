// The image helpers: TGA files of every supported type and their refusals,
// truncated files, the WAL header, extension stripping and the lightmap and
// palette conversions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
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
#include "gfx/palette.h"
#include "gfx/pcx.h"
#include "gfx/tga.h"
#include "gfx/wal.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;

// The defaults describe an uncompressed 2 x 2 image of 24 bits a pixel, so a case names only the
// fields it changes. Designated initialisers must follow declaration order, so moving a field here
// breaks the cases that name it.
struct tgafixture_t {
    int image_type = 2;
    int width = 2;
    int height = 2;
    int pixel_size = 24;
    int attributes = 0;
    bytes_t colormap = {};                 // entries as stored
    // Bits per entry, not a count. Zero means no colour map: TGA_Build then writes 0 for both the
    // map flag and the entry count.
    int colormap_size = 0;
    bytes_t id = {};
    bytes_t data = {};
};

bytes_t TGA_Build(const tgafixture_t &t)
{
    // The entry count is derived from the stored bytes: 6 bytes at 24 bits are 6 / 3 = 2 entries.
    // A nonzero colormap_size must be at least 8, or this divides by zero.
    const int entries = t.colormap_size ? int(t.colormap.size()) / (t.colormap_size / 8) : 0;
    // The fixed 18-byte header, with 16-bit fields stored low byte first. The id length has a
    // single byte, so an id of more than 255 bytes would not be described correctly.
    bytes_t out = {std::uint8_t(t.id.size()), std::uint8_t(t.colormap_size ? 1 : 0), std::uint8_t(t.image_type),
                   0, 0, std::uint8_t(entries), std::uint8_t(entries >> 8), std::uint8_t(t.colormap_size),
                   0, 0, 0, 0,
                   std::uint8_t(t.width), std::uint8_t(t.width >> 8), std::uint8_t(t.height),
                   std::uint8_t(t.height >> 8), std::uint8_t(t.pixel_size), std::uint8_t(t.attributes)};
    // The order is part of the format: id, colour map, then pixel data directly after the header.
    out.insert(out.end(), t.id.begin(), t.id.end());
    out.insert(out.end(), t.colormap.begin(), t.colormap.end());
    out.insert(out.end(), t.data.begin(), t.data.end());
    return out;
}

// The decoded pixels as bytes, or empty for none.
bytes_t TGA_Decode(const bytes_t &file, std::string *printed = nullptr)
{
    unsigned char *pixels = nullptr;
    // Here the name still means the global loader. Once the test class of the same name is
    // declared below, unqualified uses in this namespace find the class instead.
    const std::string out = Capture_Printed([&] { pixels = LoadTGA(file.data(), file.size(), nullptr); });
    if (printed)
        *printed = out;
    if (!pixels)
        return {};
    // The loader reports its size through the globals image_width and image_height, so they must
    // be read before another load changes them. Each decoded pixel takes 4 bytes, whatever the
    // file's pixel size.
    bytes_t result(pixels, pixels + std::size_t(image_width) * std::size_t(image_height) * 4);
    // The caller owns the loader's block; copying it into a vector first lets the tests compare
    // and return without having to free anything.
    Mem_Free(pixels);
    return result;
}

// The guard is a member, so it is constructed before SetUp initialises the memory system and
// destroyed only after the test body has finished.
class LoadTGA : public testing::Test {
    enginestate_guard_t engine_state;
protected:
    void SetUp() override { Memory_Init(); }
};

TEST_F(LoadTGA, DecodesEveryTypeIntoTopDownBGRA)
{
    // Two rows: top B=1.., bottom B=5..; the file stores them bottom up unless 0x20.
    const bytes_t grey = {10, 20, 30, 40};
    // In the first case the file starts with the bottom row 5..10, yet the expected pixels start
    // with 1, 2, 3. Attribute 0x28 combines 0x20 for top down with 8 alpha bits. A packet byte
    // with the high bit set is a run of its low seven bits plus one: 0x81 repeats a pixel twice,
    // 0x00 is one raw pixel, and 0x82 asks for three pixels in a row of two.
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
    // Index 8 is the run past the row, decoded again for its message. Insert new cases after it,
    // or adjust the index.
    TGA_Decode(TGA_Build(cases[8].tga), &printed);
    EXPECT_EQ(printed, "LoadTGA: corrupt file\n");
}

TEST_F(LoadTGA, RefusesWhatItCannotDecode)
{
    // Each case departs from a decodable header in the field its message names. Where the size is
    // valid, enough pixel data is supplied that shortage of data is not the reason for refusal.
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
        // Only the beginning is compared, because the loader may print further lines after the
        // reason, such as a dump of the header. Taking substr from 0 is valid even if nothing was
        // printed.
        EXPECT_EQ(printed.substr(0, std::strlen(c.message)), c.message);
    }
}

// Every prefix of a valid run-length file decodes inside its own bytes; one
// cut inside its colour map is refused.
TEST_F(LoadTGA, EveryTruncationStaysInsideTheFile)
{
    // The packets cover the 3 x 2 pixels exactly: 0x82 is a run of three for the first row, 0x01
    // two raw indices, and 0x80 a run of one.
    const bytes_t file = TGA_Build({.image_type = 9, .width = 3, .height = 2, .pixel_size = 8,
                                    .colormap = {1, 2, 3, 4, 5, 6}, .colormap_size = 24,
                                    .data = {0x82, 1, 0x01, 0, 1, 0x80, 0}});
    EXPECT_FALSE(TGA_Decode(file).empty());
    for (std::size_t size = 0; size < file.size(); ++size) {
        SCOPED_TRACE(size);
        // Each prefix gets a vector of exactly its own size, so a read past the cut leaves the
        // allocation instead of quietly landing in the rest of the file.
        const bytes_t prefix(file.begin(), file.begin() + std::ptrdiff_t(size));
        const bytes_t pixels = TGA_Decode(prefix);
        // 18 header bytes plus 6 of colour map must be present. From 24 bytes on an image is
        // expected even when pixel data is missing, so only the boundary is checked here, not the
        // colours.
        EXPECT_EQ(pixels.empty(), size < 18 + 6);
    }
}

// The image of a base name comes from its TGA file, whatever extension was asked for.
TEST_F(LoadTGA, LoadsTheTGAFileOfABaseName)
{
    // The pool is assigned before the first filesystem call. The two files are written only after
    // the directory is added, so the loads have to find files that were not there at that moment.
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    const temp_dir_t dir;
    FS_AddGameDirectory((dir.path() + "/").c_str());
    const bytes_t tga = TGA_Build({.width = 1, .height = 1, .data = {1, 2, 3}});
    dir.Write("gfx/pic.tga", std::string(tga.begin(), tga.end()));
    dir.Write("textures/#water.tga", std::string(tga.begin(), tga.end()));
    for (const char *name : {"gfx/pic", "gfx/pic.pcx", "textures/*water.png"}) {
        SCOPED_TRACE(name);
        // Cleared on every pass, so that the width check proves this load set it and does not see
        // a value left by the previous name.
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
    // The second argument turns the complaint on; the same miss with false, below, must print
    // nothing. The message quotes the name as asked for, extension included, and its %s patterns
    // are literal text.
    EXPECT_EQ(Capture_Printed([&] { missing = loadimagepixelsrgba("gfx/none.lmp", true, false, false, nullptr); }),
              "Couldn't load gfx/none.lmp using \"%s.tga\", \"%s.png\", \"%s.jpg\" or \"%s.pcx\".\n");
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(Capture_Printed([&] { missing = loadimagepixelsrgba("gfx/none", false, false, false, nullptr); }), "");
}

TEST(LoadWALMetadata, ReadsTheHeaderOrGivesTheDefaults)
{
    // Exactly the 100 header bytes with no pixels behind them: reading the metadata must not
    // depend on image data.
    bytes_t wal(100);
    // Stores a 32-bit value low byte first, independent of the byte order of the machine running
    // the test.
    const auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            wal[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
    };
    put(32, 64);
    put(36, 32);
    // Offsets 88, 92 and 96 hold flags, contents and value in that order, while the function takes
    // flags, value, contents. Distinct numbers make a swap of the last two show up.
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
    // Every output is optional: a null pointer skips that field and the call still succeeds.
    EXPECT_TRUE(LoadWAL_Metadata(wal.data(), wal.size(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));

    bool valid = true;
    EXPECT_EQ(Capture_Printed([&] {
                  // One byte short of a header. The variables still hold 64, 32, 5 and so on from
                  // the successful call, so the checks below prove that a failure overwrites them
                  // with the defaults.
                  valid = LoadWAL_Metadata(wal.data(), 99, &width, &height, &flags, &value, &contents, anim);
              }),
              "LoadWAL: invalid WAL file\n");
    EXPECT_FALSE(valid);
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 16);
    // The OR of the three is zero only if each of them is zero.
    EXPECT_EQ(flags | value | contents, 0);
    EXPECT_EQ(anim[0], 0);
}

TEST(ImageStripImageExtension, DropsOnlyImageExtensions)
{
    // The size is that of the output buffer including the terminator: with 5, only the four
    // characters "gfx/" fit. A dot in a directory name does not count as an extension, and .mdl is
    // kept because it is no image extension.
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
    // Two pixels of four bytes. The first three bytes go through the curve, which raises 64 to 94,
    // leaves 127 alone and lowers 255 to 173; the fourth, 9 and 200 here, is copied unchanged.
    const unsigned char in[8] = {0, 127, 255, 9, 64, 64, 64, 200};
    unsigned char out[8];
    Image_LightmapToSRGB(out, in, 2);
    const unsigned char srgb[8] = {0, 127, 173, 9, 94, 94, 94, 200};
    EXPECT_EQ(std::memcmp(out, srgb, 8), 0) << int(out[4]);

    unsigned int palette[256] = {};
    // The entry is copied in as bytes, so the expected pixel is the same four bytes in memory
    // order on any machine. Index 0 keeps its zero entry and gives a pixel whose alpha is zero
    // too.
    const unsigned char entry[4] = {1, 2, 3, 4};
    std::memcpy(&palette[7], entry, 4);
    const unsigned char indices[2] = {7, 0};
    unsigned char pixels[8];
    Image_PaletteToBGRA(indices, pixels, 2, palette);
    const unsigned char expected[8] = {1, 2, 3, 4, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(pixels, expected, 8), 0);
}

TEST_F(LoadTGA, MendedRefusals)
{
    bytes_t shortcolormap = TGA_Build({.image_type = 1, .width = 1, .height = 1, .pixel_size = 8,
                                       .colormap = {1, 2, 3, 4, 5, 6}, .colormap_size = 24, .data = {0}});
    // Byte 5 is the low byte of the entry count. 200 entries of 3 bytes would need 600 bytes, far
    // more than the whole file, so the map must be checked before it is read.
    shortcolormap[5] = 200;                // 200 entries claimed, 2 present
    const struct {
        const char *why;
        bytes_t file;
        const char *message;               // the first line printed; "" decodes
    } cases[] = {
        // 19 bytes claiming 32768 x 32768: no 4 GiB block for it.
        {"huge claim", TGA_Build({.image_type = 10, .width = 32768, .height = 32768, .data = {0}}),
         "LoadTGA: invalid size\n"},
        // One run-length packet of 1 + 3 bytes holds at most 128 pixels.
        {"128 pixels in one packet", TGA_Build({.image_type = 10, .width = 128, .height = 1,
                                                .data = {0xFF, 1, 2, 3}}), ""},
        {"129 pixels in one packet", TGA_Build({.image_type = 10, .width = 129, .height = 1,
                                                .data = {0xFF, 1, 2, 3}}), "LoadTGA: invalid size\n"},
        {"colour map past the end", shortcolormap,
         "LoadTGA: colormap runs past the end of the file\nTargaHeader:\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::string printed;
        const bytes_t pixels = TGA_Decode(c.file, &printed);
        // An image must come back exactly when the message is empty. For such a case the prefix
        // comparison below has nothing to compare, so this line decides it.
        EXPECT_EQ(pixels.empty(), *c.message != 0);
        EXPECT_EQ(printed.substr(0, std::strlen(c.message)), c.message);
    }
}

// A PCX file: header, run-length data, 768-byte palette.
bytes_t PCX_Build(int xmin, int ymin, int xmax, int ymax, const bytes_t &data, const bytes_t &palette = {})
{
    // The header is zero except for the fields set below. With the 768 palette bytes at the end, a
    // file holding no pixel data is 128 + 768 = 896 bytes, the figure the later limits rest on.
    bytes_t f(128);
    // Signature, version 5, run-length encoding and 8 bits a pixel, one byte each.
    f[0] = 0x0A;
    f[1] = 5;
    f[2] = 1;
    f[3] = 8;
    // The bounds are inclusive, so the width is xmax - xmin + 1: 0 to 2 means three pixels. Each
    // is stored in 16 bits, low byte first, from offset 4.
    const int fields[4] = {xmin, ymin, xmax, ymax};
    for (int i = 0; i < 4; ++i) {
        f[std::size_t(4 + i * 2)] = std::uint8_t(fields[i]);
        f[std::size_t(5 + i * 2)] = std::uint8_t(fields[i] >> 8);
    }
    f.insert(f.end(), data.begin(), data.end());
    bytes_t pal = palette;
    // A short palette is padded with zeroes to its full length. It follows the pixel data
    // directly, with no marker byte between.
    pal.resize(768);
    f.insert(f.end(), pal.begin(), pal.end());
    return f;
}

// Palette entries 0 to 2 as R, G, B.
const bytes_t pcx_palette = {10, 20, 30, 40, 50, 60, 70, 80, 90};

class PCXFiles : public testing::Test {
    enginestate_guard_t engine_state;
protected:
    void SetUp() override { Memory_Init(); }
    // Works like TGA_Decode: the pixels are copied out using the global image size, the loader's
    // block is freed, and an empty vector stands for a refusal.
    static bytes_t Decode(const bytes_t &file, std::string *printed = nullptr)
    {
        unsigned char *pixels = nullptr;
        const std::string out = Capture_Printed([&] { pixels = LoadPCX(file.data(), file.size(), nullptr); });
        if (printed)
            *printed = out;
        if (!pixels)
            return {};
        bytes_t result(pixels, pixels + std::size_t(image_width) * std::size_t(image_height) * 4);
        Mem_Free(pixels);
        return result;
    }
};

TEST_F(PCXFiles, DecodesRunsThroughItsPalette)
{
    // Two set high bits mark a run whose low six bits are the count, so 0xC5 is five pixels. In
    // the first case a literal leaves two places in a row of three; the run fills those, its other
    // three are dropped, and the next packet starts the second row. Palette entries are stored R,
    // G, B, so entry 1 (40, 50, 60) comes out as 60, 50, 40, 255.
    const struct {
        const char *why;
        bytes_t file;
        bytes_t pixels;                    // B, G, R, A; empty: "Bad pcx file\n"
    } cases[] = {
        {"a literal and a run cut at the row's end",
         PCX_Build(0, 0, 2, 1, {1, 0xC5, 2, 0xC3, 1}, pcx_palette),
         {60, 50, 40, 255, 90, 80, 70, 255, 90, 80, 70, 255, 60, 50, 40, 255, 60, 50, 40, 255, 60, 50, 40, 255}},
        {"data ending early: index 0, opaque", PCX_Build(0, 0, 1, 0, {2}, pcx_palette),
         {90, 80, 70, 255, 30, 20, 10, 255}},
        {"a run without its value byte", PCX_Build(0, 0, 1, 0, {2, 0xC2}, pcx_palette),
         {90, 80, 70, 255, 30, 20, 10, 255}},
        {"minimums from the header", PCX_Build(5, 7, 5, 7, {1}, pcx_palette), {60, 50, 40, 255}},
        {"xmax below xmin", PCX_Build(3, 0, 1, 0, {1}), {}},
        {"no data at all", PCX_Build(0, 0, 0, 0, {}), {}},
        // Two bytes give at most 63 pixels.
        {"63 pixels in two bytes", PCX_Build(0, 0, 62, 0, {0xFF, 1}, pcx_palette), bytes_t()},
        {"64 pixels in two bytes", PCX_Build(0, 0, 63, 0, {0xFF, 1}, pcx_palette), {}},
        {"65535 x 65535 claimed", PCX_Build(0, 0, 65534, 65534, {0xFF, 1}), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::string printed;
        const bytes_t pixels = Decode(c.file, &printed);
        // This case does decode, although its expected pixels are left empty, so it is picked out
        // by its text and judged by size and last pixel. Renaming the case means changing this
        // string as well.
        if (!std::strcmp(c.why, "63 pixels in two bytes")) {
            ASSERT_EQ(pixels.size(), 63u * 4);
            EXPECT_EQ(bytes_t(pixels.end() - 4, pixels.end()), (bytes_t{60, 50, 40, 255}));
            continue;
        }
        EXPECT_EQ(pixels, c.pixels);
        EXPECT_EQ(printed, c.pixels.empty() ? "Bad pcx file\n" : "");
    }
    // The same file with version 5 has a valid size and one data byte, so the version alone causes
    // the refusal.
    bytes_t bad = PCX_Build(0, 0, 0, 0, {1});
    bad[1] = 4;                            // version
    EXPECT_TRUE(Decode(bad).empty());
}

TEST_F(PCXFiles, EveryTruncationStaysInsideTheFile)
{
    // A 4 x 3 image in nine data bytes. The last row is a literal followed by a run of four with
    // only three places left, so the cut at the row's end is exercised too.
    const bytes_t file = PCX_Build(0, 0, 3, 2, {0xC4, 1, 2, 0xC2, 0, 1, 1, 0xC4, 2}, pcx_palette);
    for (std::size_t size = 0; size <= file.size(); ++size) {
        SCOPED_TRACE(size);
        const bytes_t prefix(file.begin(), file.begin() + std::ptrdiff_t(size));
        // Below 897 bytes there is no data byte between header and palette. A shorter file's last
        // 768 bytes are no longer the original palette, so only success is checked, not colours.
        EXPECT_EQ(Decode(prefix).empty(), size < 896 + 1);
        unsigned char indices[16];
        // The result is ignored: this call is here for its reads and writes. The 16 bytes match
        // the 4 x 4 output size passed in.
        LoadPCX_Indices(prefix.data(), prefix.size(), indices, 4, 4);
    }
}

TEST_F(PCXFiles, IndicesFitTheCallersBuffer)
{
    // This reader is stricter than LoadPCX: a run past the image width or data ending inside a row
    // fails instead of being cut or filled. A file without pixel data succeeds and leaves the
    // buffer alone. In the first case 0xC1, 7 is a run of one for the third column, which a
    // two-wide output drops.
    const struct {
        const char *why;
        bytes_t file;
        int outwidth, outheight;
        bool ok;
        bytes_t indices;                   // when ok
    } cases[] = {
        {"wider than the output: dropped, rows below zero",
         PCX_Build(0, 0, 2, 0, {1, 2, 0xC1, 7}), 2, 2, true, {1, 2, 0, 0}},
        {"narrower than the output: the row's rest zero", PCX_Build(0, 0, 0, 1, {5, 6}), 2, 2, true,
         {5, 0, 6, 0}},
        {"a run past the image width", PCX_Build(0, 0, 1, 0, {0xC3, 1}), 2, 1, false, {}},
        {"data ending inside a row", PCX_Build(0, 0, 2, 0, {1}), 3, 1, false, {}},
        {"no pixel data", PCX_Build(0, 0, 2, 0, {}), 3, 1, true, {9, 9, 9}},
        {"wider than 4096", PCX_Build(0, 0, 4096, 0, {1}), 3, 1, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Filled with 9, which tells a zero the loader wrote from a byte it never touched.
        bytes_t out(std::size_t(c.outwidth * c.outheight), 9);
        EXPECT_EQ(LoadPCX_Indices(c.file.data(), c.file.size(), out.data(), c.outwidth, c.outheight), c.ok);
        // After a failure the buffer's contents are not promised, so they are compared only on
        // success.
        if (c.ok) {
            EXPECT_EQ(out, c.indices);
        }
    }
}

// The WAL palette is the palette module's; cases set it and put it back.
class WALFiles : public testing::Test {
    enginestate_guard_t engine_state;
    // Must match the size of palette_bgra_wal, since both copies use sizeof(saved).
    unsigned int saved[256];
protected:
    void SetUp() override
    {
        Memory_Init();
        std::memcpy(saved, palette_bgra_wal, sizeof(saved));
        // Entry 4 is the one that matters because Build fills every byte with 4, making each pixel
        // index 4. A decoded pixel is therefore 1, 2, 3, 255.
        const unsigned char entry[4] = {1, 2, 3, 255};
        std::memcpy(&palette_bgra_wal[4], entry, 4);
    }
    // The framework runs this even after a failed assertion in the body, so the changed palette
    // does not reach later tests.
    void TearDown() override { std::memcpy(palette_bgra_wal, saved, sizeof(saved)); }
    static bytes_t Build(std::uint32_t width, std::uint32_t height, std::uint32_t offset, std::size_t size)
    {
        // The size is given separately from the dimensions so that a case can claim more pixels
        // than it holds. It must be at least 44, as the three header fields end there.
        bytes_t wal(size, 4);
        const auto put = [&](std::size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i)
                wal[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
        };
        put(32, width);
        put(36, height);
        put(40, offset);
        return wal;
    }
};

TEST_F(WALFiles, NeedsItsPixelsAfterTheOffset)
{
    // 64 x 64 is 4096 pixels, and 100 + 4096 = 4196 is an exact fit. With offset 0xFFFFFFF0 a
    // 32-bit sum would wrap to 4080 and seem to fit. Width 32769 must be refused for its size even
    // though its pixels would not fit either, so the size check comes first. In "0x64" the x
    // separates width from height; it is not hexadecimal.
    const struct {
        const char *why;
        bytes_t file;
        const char *message;               // "" decodes
    } cases[] = {
        {"64 x 64 at 100 in 4196 bytes", Build(64, 64, 100, 4196), ""},
        {"one byte short", Build(64, 64, 100, 4195), "LoadWAL: invalid WAL file\n"},
        {"an offset that would wrap", Build(64, 64, 0xFFFFFFF0u, 4196), "LoadWAL: invalid WAL file\n"},
        {"32768 x 32768 of a small file", Build(32768, 32768, 100, 4196), "LoadWAL: invalid WAL file\n"},
        {"width 0", Build(0, 64, 100, 4196), "LoadWAL: invalid size 0x64\n"},
        {"width 32769", Build(32769, 1, 100, 4196), "LoadWAL: invalid size 32769x1\n"},
        {"short header", bytes_t(99), "LoadWAL: invalid WAL file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        unsigned char *pixels = nullptr;
        // The whole output is compared, so a successful load must print nothing.
        EXPECT_EQ(Capture_Printed([&] { pixels = LoadWAL(c.file.data(), c.file.size(), nullptr); }), c.message);
        EXPECT_EQ(pixels != nullptr, !*c.message);
        if (!pixels)
            continue;
        EXPECT_EQ(bytes_t(pixels, pixels + 4), (bytes_t{1, 2, 3, 255}));
        Mem_Free(pixels);
    }
}

// Every reader over every cut of its fixture, then a seeded mutation loop,
// header bytes first: a message or an image no larger than its file could
// hold, never a read past the file (the copies are exactly the file's size).
TEST(ImageFileReaders, SurviveCutsAndMutations)
{
    // A plain test without a fixture class, so it sets up the guard and the memory system itself.
    enginestate_guard_t engine_state;
    Memory_Init();
    using reader_t = bool (*)(const bytes_t &);
    // The three readers capture nothing, which is what lets them convert to the plain function
    // pointer in the table.
    const auto tga = [](const bytes_t &f) {
        // The leading :: is needed because the test class LoadTGA hides the loader's name in this
        // namespace.
        unsigned char *pixels = ::LoadTGA(f.data(), f.size(), nullptr);
        const bool ok = pixels;
        if (pixels) {
            // A packet byte yields at most 128 pixels. The subtraction counts everything after the
            // header, id and colour map included, so the bound is generous. It relies on a decoded
            // file having at least 18 bytes, as the unsigned difference would otherwise wrap.
            EXPECT_LE(std::uint64_t(image_width) * image_height, 128 * std::uint64_t(f.size() - 18));
            Mem_Free(pixels);
        }
        return ok;
    };
    const auto pcx = [](const bytes_t &f) {
        unsigned char *pixels = LoadPCX(f.data(), f.size(), nullptr);
        const bool ok = pixels;
        if (pixels) {
            // Data bytes are the file less 896. Two of them give at most 63 pixels, and an odd one
            // is rounded up: one byte allows 63, three allow 126.
            EXPECT_LE(std::uint64_t(image_width) * image_height, (f.size() - 896 + 1) / 2 * 63);
            Mem_Free(pixels);
        }
        // Larger than the fixture's 6 x 4, and independent of the header, so mutated dimensions
        // also try the clipping against a fixed output.
        unsigned char indices[8 * 8];
        LoadPCX_Indices(f.data(), f.size(), indices, 8, 8);
        return ok;
    };
    const auto wal = [](const bytes_t &f) {
        unsigned char *pixels = LoadWAL(f.data(), f.size(), nullptr);
        const bool ok = pixels;
        if (pixels) {
            // WAL pixels are uncompressed, one byte each, so an image can never have more pixels
            // than its file has bytes.
            EXPECT_LE(std::uint64_t(image_width) * image_height, f.size());
            Mem_Free(pixels);
        }
        int width, height, flags, value, contents;
        char anim[32];
        LoadWAL_Metadata(f.data(), f.size(), &width, &height, &flags, &value, &contents, anim);
        // Holds for every input, including files too short for a header: the name's last byte is
        // always zero.
        EXPECT_EQ(anim[31], 0);
        return ok;
    };
    // 100 header bytes and 4 x 4 pixels, filled with 3.
    bytes_t walfile(100 + 16, 3);
    walfile[32] = walfile[36] = 4;
    walfile[40] = 100;
    // Clears the upper three bytes of width (33 to 35), height (37 to 39) and offset (41 to 43),
    // which the fill had set to 3.
    for (int i = 41; i < 44; ++i)
        walfile[std::size_t(i)] = walfile[std::size_t(i - 8)] = walfile[std::size_t(i - 4)] = 0;
    const struct {
        const char *what;
        reader_t read;
        bytes_t file;
        std::size_t header;                // bytes the mutations favour
    } cases[] = {
        {"TGA type 9", tga, TGA_Build({.image_type = 9, .width = 5, .height = 3, .pixel_size = 8,
                                       .colormap = {1, 2, 3, 4, 5, 6}, .colormap_size = 24,
                                       .data = {0x84, 1, 0x01, 0, 1, 0x82, 0, 0x84, 1}}), 18},
        {"TGA type 2", tga, TGA_Build({.width = 3, .height = 2, .pixel_size = 32, .attributes = 8,
                                       .data = bytes_t(24, 9)}), 18},
        {"PCX", pcx, PCX_Build(0, 0, 5, 3, {0xC6, 1, 2, 3, 0xC2, 0, 1, 1, 0xC6, 2, 0xC6, 1}, pcx_palette), 128},
        {"WAL", wal, walfile, 100},
    };
    // The fixed seed makes a failure repeatable. All cases draw from this one generator, so a new
    // case or a changed round count alters the mutations of the cases after it.
    std::mt19937 random(57);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The untouched file must decode; otherwise the cuts and mutations would only exercise the
        // refusals.
        ASSERT_TRUE(c.read(c.file));
        for (std::size_t size = 0; size < c.file.size(); ++size)
            Capture_Printed([&] { c.read(bytes_t(c.file.begin(), c.file.begin() + std::ptrdiff_t(size))); });
        for (int round = 0; round < 2000; ++round) {
            bytes_t mutated = c.file;
            // One to three bytes change in each round. The first 1000 rounds aim at the header,
            // where sizes and offsets live; the rest may hit any byte. Positions can repeat, and a
            // byte may be given the value it already had.
            for (int n = 0; n < 1 + round % 3; ++n) {
                const std::size_t at = round < 1000 ? random() % c.header : random() % mutated.size();
                mutated[at] = static_cast<unsigned char>(random());
            }
            Capture_Printed([&] { c.read(mutated); });
        }
    }
}

TEST(ImageHelpers, FixTransparentSpreadsTheVisibleColour)
{
    Memory_Init();
    // 4 x 3, one opaque red pixel at (1, 1); the others transparent, one of them red already.
    bytes_t pixels(4 * 3 * 4, 0);
    // Returns the address of a pixel's four bytes in the row-by-row buffer; (1, 1) is pixel 5, at
    // byte 20.
    const auto at = [&](int x, int y) { return &pixels[(std::size_t(y) * 4 + std::size_t(x)) * 4]; };
    std::memcpy(at(1, 1), "\x00\x00\xff\xff", 4);
    std::memcpy(at(3, 0), "\x00\x00\xff\x00", 4);
    // The result counts changed pixels: 12, less the opaque one and the transparent one that is
    // already red. The last column lies two away from the opaque pixel, so colour has to travel
    // beyond direct neighbours.
    EXPECT_EQ(Image_FixTransparent(pixels.data(), 4, 3), 10);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            // Encodes the position in one number: 31 is x = 3, y = 1.
            SCOPED_TRACE(x * 10 + y);
            EXPECT_EQ(bytes_t(at(x, y), at(x, y) + 3), (bytes_t{0, 0, 255}));
            // Only the colour may spread; alpha has to stay as it was.
            EXPECT_EQ(at(x, y)[3], x == 1 && y == 1 ? 255 : 0);
        }
    // With no visible pixel there is no colour to spread, so nothing is changed and the count is
    // 0.
    bytes_t clear(16, 0);
    EXPECT_EQ(Image_FixTransparent(clear.data(), 2, 2), 0);
    Memory_Shutdown();
}

TEST(ImageHelpers, MipReduceCopyRemapAndSRGB)
{
    Memory_Init();
    // One call makes one halving step: 4 x 1 becomes 2 x 1 although 1 x 1 was asked for. Averages
    // are rounded down: 20 and 31 give 25, and 0, 4, 8 and 13 give 25 / 4 = 6. A side already at
    // its target is left alone.
    const struct {
        int width, height, destwidth, destheight;
        bytes_t in, out;
        int outwidth, outheight;
    } reductions[] = {
        {4, 1, 1, 1, {0, 0, 0, 0, 10, 10, 10, 10, 20, 20, 20, 20, 31, 31, 31, 31}, {5, 5, 5, 5, 25, 25, 25, 25}, 2, 1},
        {1, 2, 1, 1, {0, 2, 4, 6, 10, 11, 13, 255}, {5, 6, 8, 130}, 1, 1},
        {2, 2, 1, 1, {0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 13, 13, 13, 13}, {6, 6, 6, 6}, 1, 1},
    };
    for (const auto &r : reductions) {
        bytes_t pixels = r.in;
        int width = r.width, height = r.height, depth = 1;
        // Source and destination are the same buffer, so the reduction must work in place. The
        // sizes are passed by address and come back updated.
        Image_MipReduce(pixels.data(), pixels.data(), &width, &height, &depth, r.destwidth, r.destheight, 1);
        EXPECT_EQ(width, r.outwidth);
        EXPECT_EQ(height, r.outheight);
        // Only the reduced part is compared, since the vector keeps its original length and old
        // bytes remain behind the result.
        EXPECT_EQ(bytes_t(pixels.begin(), pixels.begin() + std::ptrdiff_t(r.out.size())), r.out);
    }
    int width = 1, height = 1, depth = 1;
    unsigned char one[4] = {1, 2, 3, 4};
    EXPECT_EQ(Capture_Printed([&] { Image_MipReduce(one, one, &width, &height, &depth, 1, 1, 1); }),
              "Image_MipReduce: desired size already achieved\n");

    // 2 x 2 turned by flips in x and y; 3 x 2 transposed to 2 x 3; BGRA to RGB.
    const unsigned char square[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
    unsigned char out[24];
    const int identity[4] = {0, 1, 2, 3};
    // Flipping both axes reverses the pixel order. Only each pixel's first byte differs from zero,
    // so bytes 0, 4, 8 and 12 show the order.
    Image_CopyRemap(out, square, 2, 2, true, true, false, 4, 4, identity);
    EXPECT_EQ(bytes_t({out[0], out[4], out[8], out[12]}), (bytes_t{4, 3, 2, 1}));
    const unsigned char wide[6] = {1, 2, 3, 4, 5, 6};      // 3 x 2, one byte a pixel
    const int one_component[1] = {0};
    // The transpose turns columns into rows: the first column, 1 and 4, becomes the first output
    // row.
    Image_CopyRemap(out, wide, 3, 2, false, false, true, 1, 1, one_component);
    EXPECT_EQ(bytes_t(out, out + 6), (bytes_t{1, 4, 2, 5, 3, 6}));
    const unsigned char bgra[4] = {10, 20, 30, 40};
    // Each entry names the input component for that output place, and -1 writes 255. Output 0
    // takes input 2, so 10, 20, 30, 40 becomes 30, 20, 10, 255.
    const int torgb[4] = {2, 1, 0, -1};
    Image_CopyRemap(out, bgra, 1, 1, false, false, false, 4, 4, torgb);
    EXPECT_EQ(bytes_t(out, out + 4), (bytes_t{30, 20, 10, 255}));

    // The second pixel uses 128 in all four bytes to show the difference: as a colour it becomes
    // 55, as alpha it stays 128. The ends of the range, 0 and 255, map to themselves.
    const unsigned char srgb[8] = {0, 128, 255, 77, 128, 128, 128, 128};
    unsigned char linear[8];
    Image_SRGBToLinear(linear, srgb, 2);
    EXPECT_EQ(bytes_t(linear, linear + 8), (bytes_t{0, 55, 255, 77, 55, 55, 55, 128}));
    Memory_Shutdown();
}

} // namespace
