// DDS files: the checks and refusals, the alpha and mipmap decisions, picmip
// by skipping levels that are present, software decoding, the average
// colour and the sRGB rewrite, on files of ImageMagick and of our own writer;
// their levels on Mesa and the rasteriser, and textures saved back to DDS.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/gl_context.h"
#include "fixtures/engine_state.h"
#include "fixtures/image_fixture.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "gfx/dds.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"

namespace fsys = std::filesystem;

namespace {

// Blocks of a DXT1 chain from side x side down to 1 x 1, levels present of
// them, every block the given one.
imagebytes_t DXT1_Chain(int side, int present, const imagebytes_t &block)
{
    // Each level is as many whole blocks as its side needs, rounded up, so sides 4, 2 and 1 cost
    // one block each: side 16 with 5 levels gives 16 + 4 + 1 + 1 + 1 = 23 blocks. The block is
    // copied whole, so a 16-byte one works as well as an 8-byte one. Levels are square; for a
    // picture wider than high the chain holds more than the file needs.
    imagebytes_t data;
    for (int level = 0; level < present; ++level, side = side > 1 ? side / 2 : 1)
        for (int i = 0; i < ((side + 3) / 4) * ((side + 3) / 4); ++i)
            data.insert(data.end(), block.begin(), block.end());
    return data;
}

// A message as the terminal shows it, without its leading colour code.
std::string Plain(const std::string &message)
{
    // The search starts and ends at position 0, so this is a prefix test: a "^1" further on in the
    // message is left in place.
    return message.rfind("^1", 0) == 0 ? message.substr(2) : message;
}

// Four-colour blocks (c0 > c1): red and blue.
const imagebytes_t opaque_block = ImageFixture_DXT1Block(0xF800, 0x001F, 0x1B1B1B1B);

// Prepare tests the parser on bytes in memory, Put feeds the tests that load through the file
// system. Members are built in order of declaration and destroyed in reverse, so the state guard
// is constructed before the temporary game directory and outlives it.
class DDSFiles : public testing::Test {
    enginestate_guard_t engine_state;
protected:
    tempgame_t game{"ddsfiles"};
    // Runs before each test body. The messages expected below are compared letter for letter, so
    // the colour setting here and Plain() must agree on what the terminal shows.
    void SetUp() override
    {
        DDS_Init();
        Cvar_RegisterVariable(&developer);
        Cvar_RegisterVariable(&sys_colortranslation);
        Cvar_SetQuick(&sys_colortranslation, "0");     // the terminal shows messages without colour codes
    }
    // DDS_Prepare over a copy; what it printed in *printed.
    static bool Prepare(const imagebytes_t &file, int flags, int miplevel, const dds_support_t &support,
                        dds_image_t *image, std::string *printed = nullptr, bool srgb = false,
                        imagebytes_t *after = nullptr)
    {
        // DDS_Prepare takes writable data and rewrites sRGB end points, so it gets a copy and the
        // caller's file can be prepared again. The copy dies on return: for an image that was not
        // decoded, data may point into it. Callers may look at the scalar fields afterwards but
        // must take the bytes through after.
        imagebytes_t copy = file;
        bool ok = false;
        // Capture_Printed returns the text, so the result of the call leaves the lambda through
        // ok.
        const std::string out = Capture_Printed([&] {
            ok = DDS_Prepare(copy.data(), copy.size(), "x.dds", srgb, flags, miplevel, support, true, image);
        });
        // Filled in on failure too, since the refusal tests need the message that came with false.
        if (printed)
            *printed = out;
        // Decoded pixels are a separate allocation the caller owns. They are copied out before the
        // free, and both pointers are cleared so that a test cannot read freed memory.
        if (ok && image->decoded) {
            if (after)
                *after = imagebytes_t(image->data, image->data + image->datasize);
            Mem_Free(image->decoded);
            image->decoded = nullptr;
            image->data = nullptr;
        } else if (ok && after)
            *after = imagebytes_t(image->data, image->data + image->datasize);
        return ok;
    }
    // Puts a file below the game's write directory, making the directories in its name first. The
    // stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before a loader opens it.
    static void Put(const std::string &name, const imagebytes_t &bytes)
    {
        const fsys::path path = fsys::path(fs_writedir) / name;
        fsys::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                    std::streamsize(bytes.size()));
    }
};

// The usual device of these tests: it takes DXT blocks as stored and sides of any length, but has
// no sRGB textures. An empty dds_support_t stands for a device with none of the three.
constexpr dds_support_t s3tc = {.s3tc = true, .srgb = false, .npot = true};

// Each case breaks one thing in a file that would otherwise load, and the message shows which
// check caught it: header, format, or the size of level 0.
TEST_F(DDSFiles, RefusesWhatIsNotADDSImage)
{
    // 128 bytes of header and one 8-byte block, 136 in all. The first case cuts it right after the
    // header, leaving no data.
    const imagebytes_t dxt1 = ImageFixture_DDS({.data = opaque_block});
    imagebytes_t bigheader = dxt1;
    // Bytes 4 and 5 are the low half of the little-endian header size, which follows the four
    // magic bytes. Setting both to 0xFF claims at least 65535 bytes in a file of 136.
    bigheader[4] = 0xFF;
    bigheader[5] = 0xFF;
    // Sizes at work: 8 x 4 in DXT1 needs two blocks, 16 bytes, and gets 8; 2 x 2 in BGRA needs 16
    // and gets 15. Sides of -1 read as 2^32 - 1, which is 2^30 blocks each way, and 2^30 x 2^30 x
    // 16 = 2^64 wraps to 0, so a plain product would pass any size check. 32768 x 16384 x 4 is
    // 2^31, one more than a signed 32-bit int holds.
    const struct {
        const char *why;
        imagebytes_t file;
        const char *message;
    } cases[] = {
        {"128 bytes", imagebytes_t(dxt1.begin(), dxt1.begin() + 128), "^1x.dds: not a DDS image\n"},
        {"pixel-format size 24", ImageFixture_DDS({.pixelformatsize = 24, .data = opaque_block}),
         "^1x.dds: not a DDS image\n"},
        {"header larger than the file", bigheader, "^1x.dds: not a DDS image\n"},
        {"unknown code", ImageFixture_DDS({.fourcc = "ATI2", .data = opaque_block}),
         "^1x.dds: unrecognized/unsupported DDS format\n"},
        {"DXT1 short of level 0", ImageFixture_DDS({.width = 8, .data = opaque_block}),
         "^1x.dds: invalid DXT1 DDS image\n"},
        {"DXT5 short of level 0", ImageFixture_DDS({.fourcc = "DXT5", .data = opaque_block}),
         "^1x.dds: invalid DXT5 DDS image\n"},
        {"BGRA short of level 0", ImageFixture_DDS({.fourcc = nullptr, .width = 2, .height = 2,
                                                    .data = imagebytes_t(15)}),
         "^1x.dds: invalid BGRA DDS image\n"},
        {"a side of 0", ImageFixture_DDS({.width = 0, .data = opaque_block}), "^1x.dds: invalid DXT1 DDS image\n"},
        {"sides whose level would wrap 64 bits", ImageFixture_DDS({.fourcc = "DXT3", .width = -1, .height = -1,
                                                                  .data = imagebytes_t(64)}),
         "^1x.dds: invalid DXT3 DDS image\n"},
        {"2^31 bytes claimed", ImageFixture_DDS({.fourcc = nullptr, .width = 32768, .height = 16384,
                                                 .data = imagebytes_t(16)}),
         "^1x.dds: invalid BGRA DDS image\n"},
    };
    // The support has S3TC, so a refusal here comes from the file and not from the device.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        dds_image_t image;
        std::string printed;
        EXPECT_FALSE(Prepare(c.file, TEXF_ALPHA, 0, s3tc, &image, &printed));
        EXPECT_EQ(printed, Plain(c.message));
    }
}

// The type, the alpha flag and the size kept depend on three things together: the file's format,
// the alpha mode setting and whether the caller asked for alpha.
TEST_F(DDSFiles, AlphaComesFromTheFormatAndTheData)
{
    // The index word 0x0000000F gives the first two texels index 3, which is transparent in the
    // three-colour mode, and the other fourteen index 0.
    const imagebytes_t transparent = ImageFixture_DXT1Block(0x001F, 0xF800, 0x0000000F);  // c0 <= c1, index 3
    // One 16-byte block: 8 bytes of alpha, then 8 of colour. Dropping the alpha half leaves a
    // valid DXT1 block, which is why the case without alpha expects 8 bytes.
    const imagebytes_t dxt5(16, 0);
    const struct {
        const char *why;
        imagebytes_t file;
        int flags;
        // As the cases show, 0 goes by the file's alpha flag, 1 looks into the blocks or pixels,
        // and 2 goes by the format. The same transparent block therefore loads as DXT1A under 1
        // and as plain DXT1 under 0 and 2.
        int alphamode;
        int textype;
        bool alpha;
        std::size_t datasize;
    } cases[] = {
        {"DXT1, every block four-colour", ImageFixture_DDS({.data = opaque_block}), TEXF_ALPHA, 1, TEXTYPE_DXT1,
         false, 8},
        {"DXT1 with a transparent index", ImageFixture_DDS({.data = transparent}), TEXF_ALPHA, 1, TEXTYPE_DXT1A,
         true, 8},
        {"DXT1 by the format only", ImageFixture_DDS({.data = transparent}), TEXF_ALPHA, 2, TEXTYPE_DXT1, false, 8},
        {"DXT1 trusting the file's flag", ImageFixture_DDS({.alphapixels = true, .data = opaque_block}), TEXF_ALPHA,
         0, TEXTYPE_DXT1A, true, 8},
        {"DXT1 the file says opaque", ImageFixture_DDS({.data = transparent}), TEXF_ALPHA, 0, TEXTYPE_DXT1, false,
         8},
        {"DXT5 without alpha asked: DXT1 of half the data", ImageFixture_DDS({.fourcc = "DXT5", .data = dxt5}), 0, 1,
         TEXTYPE_DXT1, false, 8},
        {"DXT5 with alpha", ImageFixture_DDS({.fourcc = "DXT5", .data = dxt5}), TEXF_ALPHA, 1, TEXTYPE_DXT5, true,
         16},
        {"BGRA all opaque", ImageFixture_DDS({.fourcc = nullptr, .width = 1, .height = 1, .data = {1, 2, 3, 255}}),
         TEXF_ALPHA | TEXF_COMPRESS, 1, TEXTYPE_BGRA, false, 4},
        {"BGRA with alpha", ImageFixture_DDS({.fourcc = nullptr, .width = 1, .height = 1, .data = {1, 2, 3, 254}}),
         TEXF_ALPHA, 1, TEXTYPE_BGRA, true, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Set for each case, since the setting would otherwise carry over from the case before.
        Cvar_SetValueQuick(&r_texture_dds_load_alphamode, float(c.alphamode));
        dds_image_t image;
        ASSERT_TRUE(Prepare(c.file, c.flags, 0, s3tc, &image));
        EXPECT_EQ(image.textype, c.textype);
        EXPECT_EQ((image.flags & TEXF_ALPHA) != 0, c.alpha);
        // A request to compress does not survive loading, not even for the BGRA case that passes
        // TEXF_COMPRESS in.
        EXPECT_EQ(image.flags & TEXF_COMPRESS, 0);
        EXPECT_EQ(image.datasize, c.datasize);
        // Counts the header and the data kept, not the length of the file: DXT5 reduced to DXT1
        // gives 128 + 8 = 136, though the file has 144 bytes.
        EXPECT_EQ(image.inputdatasize, 128 + c.datasize);
    }
}

// DXT2 and DXT4 are DXT3 and DXT5 with colours already multiplied by alpha. A file that differs
// from what TEXF_PREMULTIPLY asks for is still loaded, with a message; the last two cases match
// and print nothing.
TEST_F(DDSFiles, PremultipliedAlphaMismatchesWarnAndLoad)
{
    const struct {
        const char *fourcc;
        int flags;
        const char *message;
    } cases[] = {
        {"DXT2", TEXF_ALPHA,
         "^1x.dds: expecting DXT3 image without premultiplied alpha, got DXT2 image with premultiplied alpha\n"},
        {"DXT3", TEXF_ALPHA | TEXF_PREMULTIPLY,
         "^1x.dds: expecting DXT2 image without premultiplied alpha, got DXT3 image without premultiplied alpha\n"},
        {"DXT4", TEXF_ALPHA,
         "^1x.dds: expecting DXT5 image without premultiplied alpha, got DXT4 image with premultiplied alpha\n"},
        {"DXT5", TEXF_ALPHA | TEXF_PREMULTIPLY,
         "^1x.dds: expecting DXT4 image without premultiplied alpha, got DXT5 image without premultiplied alpha\n"},
        {"DXT2", TEXF_ALPHA | TEXF_PREMULTIPLY, ""},
        {"DXT3", TEXF_ALPHA, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fourcc) + " " + c.message);
        dds_image_t image;
        std::string printed;
        EXPECT_TRUE(Prepare(ImageFixture_DDS({.fourcc = c.fourcc, .data = imagebytes_t(16)}), c.flags, 0, s3tc,
                            &image, &printed));
        EXPECT_EQ(printed, Plain(c.message));
        // Compares the digit of the code: '2' and '3' give DXT3, '4' and '5' give DXT5. The
        // texture type does not record premultiplication.
        EXPECT_EQ(image.textype, c.fourcc[3] <= '3' ? TEXTYPE_DXT3 : TEXTYPE_DXT5);
    }
}

// Picmip skips levels, but only into levels the file holds.
TEST_F(DDSFiles, PicmipSkipsLevelsThatArePresent)
{
    // With all levels present, picmip 2 turns 256 into 64 and 9 levels into 7. With 3 present the
    // last one held is 256 / 4 = 64, so picmip 5 stops after two skips. With 1 present nothing is
    // skipped and the count stays at the declared 9. Without mipmaps the skip still happens, 256
    // to 128, but the level count is 0.
    const struct {
        const char *why;
        int present;                       // of 9 declared
        int miplevel;
        int flags;
        int width, levels;
    } cases[] = {
        {"all present, picmip 2", 9, 2, TEXF_MIPMAP, 64, 7},
        {"1 present, picmip 2: nothing to skip to", 1, 2, TEXF_MIPMAP, 256, 9},
        {"3 present, picmip 5: two levels", 3, 5, TEXF_MIPMAP, 64, 7},
        {"no mipmaps asked", 9, 1, 0, 128, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Every case declares 9 levels, the full chain from 256 to 1; what differs is how many of
        // them have data behind them.
        const imagebytes_t file = ImageFixture_DDS({.width = 256, .height = 256, .mipmaps = 9,
                                                   .data = DXT1_Chain(256, c.present, opaque_block)});
        dds_image_t image;
        ASSERT_TRUE(Prepare(file, c.flags, c.miplevel, s3tc, &image));
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.width);
        EXPECT_EQ(image.levels, c.levels);
        // The flag and the count must agree: an image with levels is mipmapped, one with 0 levels
        // is not.
        EXPECT_EQ((image.flags & TEXF_MIPMAP) != 0, c.levels > 0);
    }
    // A declared count past the chain's end stops at 1 x 1.
    dds_image_t image;
    ASSERT_TRUE(Prepare(ImageFixture_DDS({.width = 4, .height = 4, .mipmaps = 1000, .data = opaque_block}),
                        TEXF_MIPMAP, 0, s3tc, &image));
    // 4, 2, 1 is three levels. The file holds a single block, so the count is bounded by the sides
    // here and not by the data present.
    EXPECT_EQ(image.levels, 3);
}

// Decoding makes one pixel of each 4 x 4 block, so a side shrinks to a quarter: 256 becomes 64.
// The setting r_texture_dds_swdecode decides whether that loss is accepted, and when.
TEST_F(DDSFiles, SoftwareDecodingGivesAPixelABlock)
{
    const imagebytes_t file = ImageFixture_DDS({.width = 256, .height = 256, .mipmaps = 9,
                                               .data = DXT1_Chain(256, 9, opaque_block)});
    dds_image_t image;
    std::string printed;
    // Developer output is on, so the empty text expected from the refusal below covers developer
    // messages as well.
    Cvar_SetQuick(&developer, "1");
    Cvar_SetQuick(&r_texture_dds_swdecode, "0");
    // A device without S3TC and decoding switched off: the file is valid but unusable, and it is
    // turned down without a message.
    EXPECT_FALSE(Prepare(file, TEXF_MIPMAP, 0, {}, &image, &printed));
    EXPECT_EQ(printed, "");
    Cvar_SetQuick(&r_texture_dds_swdecode, "1");
    imagebytes_t pixels;
    // The pixels are taken through the last argument, since Prepare has freed the decoded image by
    // the time it returns.
    ASSERT_TRUE(Prepare(file, TEXF_MIPMAP, 0, {}, &image, &printed, false, &pixels));
    EXPECT_EQ(printed, "WARNING: fake software decoding of compressed texture x.dds degraded quality\n");
    EXPECT_EQ(image.textype, TEXTYPE_BGRA);
    EXPECT_EQ(image.width, 64);
    EXPECT_EQ(image.height, 64);
    // At least level 0, 16384 bytes; with mipmaps smaller levels may follow it. As an assertion it
    // also guards the read of the first pixel below, whose 31 x 4.112903 = 127.5 is cut to 127.
    ASSERT_GE(pixels.size(), 64u * 64 * 4);
    // Red 31 and blue 31 as end points: (31 + 0) x 4.112903 each, green 0.
    EXPECT_EQ(imagebytes_t(pixels.begin(), pixels.begin() + 4), (imagebytes_t{127, 0, 127, 255}));
    // With S3TC, swdecode 1 keeps the blocks; 2 decodes anyway, two picmip levels lighter.
    ASSERT_TRUE(Prepare(file, TEXF_MIPMAP, 0, s3tc, &image));
    EXPECT_EQ(image.textype, TEXTYPE_DXT1);
    Cvar_SetQuick(&r_texture_dds_swdecode, "2");
    // Decoding already divides each side by 4, worth two picmip levels, so of the 3 asked one
    // remains to be skipped: 256 to 128, then 128 / 4 = 32. No warning is printed when the device
    // has S3TC.
    ASSERT_TRUE(Prepare(file, TEXF_MIPMAP, 3, s3tc, &image, &printed));
    EXPECT_EQ(printed, "");
    EXPECT_EQ(image.width, 32);            // one level skipped, then a quarter
    // Sides that are not powers of two without support decode too.
    Cvar_SetQuick(&r_texture_dds_swdecode, "1");
    // The support leaves npot false, and 12 is no power of two. The square chain of side 12 holds
    // 9 blocks where 12 x 4 needs 3; surplus data is accepted.
    ASSERT_TRUE(Prepare(ImageFixture_DDS({.width = 12, .height = 4, .data = DXT1_Chain(12, 1, opaque_block)}), 0, 0,
                        {.s3tc = true}, &image));
    EXPECT_TRUE(image.npotfallback);
    EXPECT_EQ(image.textype, TEXTYPE_BGRA);
    // 12 / 4 = 3 is itself not a power of two: the decoder does not round sides, which is left to
    // the texture upload.
    EXPECT_EQ(image.width, 3);
}

// The average is in the order red, green, blue, alpha on a scale of 0 to 1, whatever the byte
// order of the data. For blocks it comes from the end points: (31 + 0) / 2 / 31 = 0.5.
TEST_F(DDSFiles, AverageColourOfTheFirstLevelKept)
{
    dds_image_t image;
    ASSERT_TRUE(Prepare(ImageFixture_DDS({.width = 8, .height = 4, .data = DXT1_Chain(8, 1, opaque_block)}), 0, 0,
                        s3tc, &image));
    EXPECT_FLOAT_EQ(image.average[0], 0.5f);   // red end points 31 and 0
    EXPECT_FLOAT_EQ(image.average[1], 0.0f);
    EXPECT_FLOAT_EQ(image.average[2], 0.5f);
    EXPECT_FLOAT_EQ(image.average[3], 1.0f);
    // Two pixels in B, G, R, A order, both pure red, one opaque and one transparent. Red averages
    // 1 and alpha (255 + 0) / 2 / 255 = 0.5; the transparent pixel's colour counts in full.
    ASSERT_TRUE(Prepare(ImageFixture_DDS({.fourcc = nullptr, .width = 2, .height = 1,
                                          .data = {0, 0, 255, 255, 0, 0, 255, 0}}), TEXF_ALPHA, 0, s3tc, &image));
    EXPECT_FLOAT_EQ(image.average[0], 1.0f);
    EXPECT_FLOAT_EQ(image.average[3], 0.5f);
}

// Without sRGB textures the end points are made linear; the block's mode stays.
TEST_F(DDSFiles, SRGBEndPointsAreRewrittenInTheirMode)
{
    // The order of the two end points selects the mode: c0 > c1 means four colours, otherwise
    // three and a transparent index 3. Making them linear can reverse or equalise them, so the
    // indices must follow. In four-colour mode a swap exchanges 0 with 1 and 2 with 3, which is an
    // exclusive or with 01 in every pair of bits. In three-colour mode 2 and 3 keep their meaning.
    const struct {
        const char *why;
        imagebytes_t block;
        imagebytes_t after;
    } cases[] = {
        // Grey 16/32/16 (about 0.52) becomes 7/14/7: c0 > c1 still.
        {"four-colour", ImageFixture_DXT1Block(0x8410, 0x0000, 0x12345678),
         ImageFixture_DXT1Block(0x39C7, 0x0000, 0x12345678)},
        // Two dark colours meet at 0: index 0 throughout.
        {"four-colour points that meet", ImageFixture_DXT1Block(0x0021, 0x0001, 0xFFFFFFFF),
         ImageFixture_DXT1Block(0x0000, 0x0000, 0x00000000)},
        // Dark red 1 falls to 0 below green 63: the points and all indices swap.
        {"four-colour points that cross", ImageFixture_DXT1Block(0x0800, 0x07E0, 0x12345678),
         ImageFixture_DXT1Block(0x07E0, 0x0000, 0x12345678 ^ 0x55555555)},
        // The same the other way round: indices 0 and 1 trade places, 3 stays.
        {"three-colour points that cross", ImageFixture_DXT1Block(0x07E0, 0x0800, 0x0000000F),
         ImageFixture_DXT1Block(0x0000, 0x07E0, 0x5555555F)},
        {"three-colour keeps c0 <= c1", ImageFixture_DXT1Block(0x0000, 0x8410, 0x0000000F),
         ImageFixture_DXT1Block(0x0000, 0x39C7, 0x0000000F)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        dds_image_t image;
        imagebytes_t after;
        // The texture is asked for as sRGB on a device without it, which is what triggers the
        // rewrite. The type stays the linear DXT1.
        ASSERT_TRUE(Prepare(ImageFixture_DDS({.data = c.block}), 0, 0, s3tc, &image, nullptr, true, &after));
        EXPECT_EQ(image.textype, TEXTYPE_DXT1);
        EXPECT_EQ(after, c.after);
        // With sRGB support the conversion is left to the device, so the block must come through
        // byte for byte under the sRGB type.
        ASSERT_TRUE(Prepare(ImageFixture_DDS({.data = c.block}), 0, 0, {.s3tc = true, .srgb = true, .npot = true},
                            &image, nullptr, true, &after));
        EXPECT_EQ(image.textype, TEXTYPE_SRGB_DXT1);
        EXPECT_EQ(after, c.block);
    }
}

// Files of ImageMagick: their blocks or pixels come through as stored.
TEST_F(DDSFiles, FilesOfImageMagick)
{
    // An 8 x 8 gradient, opaque in the left half and alpha 100 in the right, so files written with
    // alpha hold both kinds of pixel.
    imagebytes_t rgba;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            rgba.insert(rgba.end(), {static_cast<unsigned char>(x * 32), static_cast<unsigned char>(y * 32), 90,
                                     static_cast<unsigned char>(x < 4 ? 255 : 100)});
    const auto make = [&](const std::vector<std::string> &options) {
        return ImageFixture_Convert(rgba, "rgba", {"-size", "8x8", "-depth", "8"}, options, "dds");
    };
    const imagebytes_t dxt1 = make({"-alpha", "off", "-define", "dds:compression=dxt1", "-define", "dds:mipmaps=0"});
    // Three mipmaps below level 0 make the four levels expected below: 4 + 1 + 1 + 1 blocks of 16
    // bytes.
    const imagebytes_t dxt5 = make({"-define", "dds:compression=dxt5", "-define", "dds:mipmaps=3"});
    const imagebytes_t plain = make({"-define", "dds:compression=none", "-define", "dds:mipmaps=0"});
    // With alpha off the uncompressed pixels are not in the four-channel layout the loader takes,
    // and the file is refused at the end of this test.
    const imagebytes_t plain24 = make({"-alpha", "off", "-define", "dds:compression=none", "-define",
                                       "dds:mipmaps=0"});
    dds_image_t image;
    imagebytes_t after;
    ASSERT_TRUE(Prepare(dxt1, 0, 0, s3tc, &image, nullptr, false, &after));
    EXPECT_EQ(image.textype, TEXTYPE_DXT1);
    // What follows the 128-byte header must equal the data handed on, with nothing converted or
    // dropped.
    EXPECT_EQ(after, imagebytes_t(dxt1.begin() + 128, dxt1.end()));
    ASSERT_TRUE(Prepare(dxt5, TEXF_ALPHA | TEXF_MIPMAP, 0, s3tc, &image, nullptr, false, &after));
    EXPECT_EQ(image.textype, TEXTYPE_DXT5);
    EXPECT_EQ(image.levels, 4);
    EXPECT_EQ(after.size(), 64u + 16 + 16 + 16);
    ASSERT_TRUE(Prepare(plain, TEXF_ALPHA, 0, s3tc, &image, nullptr, false, &after));
    EXPECT_EQ(image.textype, TEXTYPE_BGRA);
    EXPECT_TRUE(image.flags & TEXF_ALPHA);
    // Compared with ImageMagick's own reading of the same file, so the test does not rest on our
    // idea of its byte order.
    EXPECT_EQ(after, ImageFixture_MagickBGRA(plain, "dds"));
    std::string printed;
    EXPECT_FALSE(Prepare(plain24, 0, 0, s3tc, &image, &printed));
    EXPECT_EQ(printed, "x.dds: unrecognized/unsupported DDS format\n");
}

// Every cut of the fixtures, then seeded mutations of their headers and
// blocks: a message or an image, never a read past the file.
TEST_F(DDSFiles, SurvivesCutsAndMutations)
{
    // The first file holds more data than its 16 x 8 chain needs. The second is one level short: 4
    // + 1 + 1 + 1 blocks of 16 bytes are 112, and it has 96. The third fits exactly: 8 + 2 + 1
    // pixels of 4 bytes are 44.
    const std::vector<imagebytes_t> files = {
        ImageFixture_DDS({.width = 16, .height = 8, .mipmaps = 5, .data = DXT1_Chain(16, 5, opaque_block)}),
        ImageFixture_DDS({.fourcc = "DXT5", .width = 8, .height = 8, .mipmaps = 4, .data = imagebytes_t(96, 0x5A)}),
        ImageFixture_DDS({.fourcc = nullptr, .width = 4, .height = 2, .mipmaps = 3, .data = imagebytes_t(44, 7)}),
    };
    Cvar_SetQuick(&r_texture_dds_swdecode, "1");
    // A fixed seed makes the generator give the same sequence in each run, so a failure can be
    // repeated.
    std::mt19937 random(57);
    // Three devices for each file: one with nothing, one with S3TC and free sides, and one with
    // S3TC and sRGB but sides limited to powers of two. Between them they reach both the block and
    // the decoding paths.
    for (const imagebytes_t &file : files)
        for (const dds_support_t &support : {dds_support_t{}, s3tc, dds_support_t{true, true, false}}) {
            // Runs from the empty file up to and including the whole one.
            for (std::size_t size = 0; size <= file.size(); ++size) {
                dds_image_t image;
                // The result is ignored, because a cut behind level 0 may still load. Prepare's
                // copy has exactly the cut length, so a memory checker can notice a read past it.
                // Asking for sRGB brings the rewriting of end points into the test too.
                Prepare(imagebytes_t(file.begin(), file.begin() + std::ptrdiff_t(size)),
                        TEXF_ALPHA | TEXF_MIPMAP, 2, support, &image, nullptr, true);
            }
            for (int round = 0; round < 300; ++round) {
                imagebytes_t mutated = file;
                for (int n = 0; n < 3; ++n) {
                    // The first 150 rounds change header bytes, where sizes, counts and format
                    // lie; the others pick from the whole file.
                    const std::size_t at = round < 150 ? random() % 128 : random() % mutated.size();
                    mutated[at] = static_cast<unsigned char>(random());
                }
                dds_image_t image;
                imagebytes_t after;
                // Flags, picmip level and sRGB are random as well. Passing after matters: Prepare
                // then copies all datasize bytes, so a size larger than the real data would be
                // touched and not just reported.
                if (Prepare(mutated, int(random() & 7), int(random() % 4), support, &image, nullptr, random() & 1,
                            &after)) {
                    // Whatever the header claimed, an accepted image has a level of at least 1 x
                    // 1.
                    EXPECT_GE(image.width, 1);
                    EXPECT_GE(image.height, 1);
                }
            }
        }
}

// The same decisions seen through the texture loader, with the file read from the game directory,
// and then the log of files that were not found.
TEST_F(DDSFiles, TexturesComeDecodedAndMissingFilesAreLogged)
{
    cls.state = CA_DISCONNECTED;
    TextureModule_Start(RP_SOFT);          // the pixels are read from the rasteriser's store
    rtexturepool_t *pool = R_AllocTexturePool();
    Put("dds/wall.dds", ImageFixture_DDS({.width = 8, .height = 8, .data = DXT1_Chain(8, 1, opaque_block)}));
    Cvar_SetQuick(&r_texture_dds_swdecode, "0");
    // The rasteriser takes no blocks, so with decoding off the file is found but gives no texture.
    EXPECT_EQ(R_LoadTextureDDSFile(pool, "dds/wall.dds", false, 0, nullptr, nullptr, 0, false), nullptr);
    Cvar_SetQuick(&r_texture_dds_swdecode, "1");
    // Starts out true, so the false expected below shows that the loader wrote it.
    bool hasalpha = true;
    float average[4] = {};
    rtexture_t *texture = R_LoadTextureDDSFile(pool, "dds/wall.dds", false, TEXF_ALPHA, &hasalpha, average, 0, false);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(R_TextureWidth(texture), 2);
    EXPECT_EQ(texture->typeinfo->textype, TEXTYPE_BGRA);
    // 8 x 8 is 2 x 2 blocks and so 2 x 2 pixels of 4 bytes, the first byte being blue.
    const std::vector<std::uint8_t> pixels = TextureModule_Pixels(texture);
    ASSERT_EQ(pixels.size(), 2u * 2 * 4);
    EXPECT_EQ(pixels[0], 127);
    EXPECT_FALSE(hasalpha);
    // The expectation comes from the decoded pixels, four times 127 over four, about 0.498. The
    // tolerance leaves room for the 0.5 that the end points give.
    EXPECT_NEAR(average[0], 127.0f * 4 / 255 / 4, 0.01f);

    const fsys::path log = fsys::path(fs_writedir) / "ddstexturefailures.log";
    // The same missing file is asked for under each mode. One line in the log at the end means
    // that one of the three requests was recorded; the other two leave no trace.
    for (const int mode : {0, 1, 2}) {
        Cvar_SetValueQuick(&r_texture_dds_load_logfailure, float(mode));
        EXPECT_EQ(R_LoadTextureDDSFile(pool, "dds/glow.dds", false, 0, nullptr, nullptr, 0, true), nullptr);
    }
    std::ifstream in(log);
    const std::string logged((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(logged, "dds/glow.dds\n");
    // The pool goes before the module that its textures belong to is stopped.
    R_FreeTexturePool(&pool);
    TextureModule_Stop();
}

// The module on Mesa with S3TC, sRGB and any side, as llvmpipe has them.
class DDSOnMesa : public DDSFiles {
protected:
    // Belongs to the fixture and is freed in TearDown. A test that restarts the texture module
    // must free it first and allocate a new one, as it does not carry over.
    rtexturepool_t *pool = nullptr;
    // The base class goes first, since it initialises the DDS code and the console variables. The
    // support fields are set after the module has started, because a restart alone leaves a device
    // that resamples sides other than powers of two, as a test below relies on.
    void SetUp() override
    {
        DDSFiles::SetUp();
        cls.state = CA_DISCONNECTED;
        TextureModule_Start(RP_GL20);
        vid.support.arb_texture_compression = 1;
        vid.support.ext_texture_compression_s3tc = 1;
        vid.support.ext_texture_srgb = 1;
        vid.support.arb_texture_non_power_of_two = 1;
        pool = R_AllocTexturePool();
    }
    // Frees whatever pool is current, so textures left behind by a failed assertion go with it,
    // and stops the module after that.
    void TearDown() override
    {
        R_FreeTexturePool(&pool);
        TextureModule_Stop();
    }
    // Loads the file written as name.
    rtexture_t *Load(const imagebytes_t &file, int flags, bool srgb = false, const char *name = "dds/t.dds")
    {
        // The default name is written anew for each call. A test that needs two files at once
        // gives the second its own name.
        Put(name, file);
        return R_LoadTextureDDSFile(pool, name, srgb, flags, nullptr, nullptr, 0, false);
    }
    // Asks GL about the texture itself, or with a level of 0 or more about that level. It binds
    // through the engine's own call on unit 0, so the engine's record matches GL, but the earlier
    // binding of that unit is lost. The value starts at 0 in case the query fails.
    static GLint Parameter(rtexture_t *t, GLenum name, int level = -1)
    {
        R_Mesh_TexBind(0, t);
        GLint value = 0;
        if (level < 0)
            gl_entry.glGetTexParameteriv(GL_TEXTURE_2D, name, &value);
        else
            gl_entry.glGetTexLevelParameteriv(GL_TEXTURE_2D, level, name, &value);
        return value;
    }
    // GL reports width 0 for a level that was not specified, which ends the count. The limit of 16
    // keeps the loop finite.
    static int Levels(rtexture_t *t)
    {
        int levels = 0;
        while (levels < 16 && Parameter(t, GL_TEXTURE_WIDTH, levels) > 0)
            ++levels;
        return levels;
    }
    // Saves the texture and reads the file back; the writer's result in *result.
    static imagebytes_t Save(rtexture_t *t, bool skipuncompressed, bool hasalpha, int *result)
    {
        *result = R_SaveTextureDDSFile(t, "dds/saved.dds", skipuncompressed, hasalpha);
        std::int64_t size = 0;
        unsigned char *bytes = FS_LoadVirtualFile("dds/saved.dds", temp_pool, true, &size);
        // No file means that the writer refused. The caller sees empty bytes and finds the reason
        // in *result.
        if (!bytes)
            return {};
        imagebytes_t file(bytes, bytes + size);
        Mem_Free(bytes);
        // Removed after each reading, so a later save that is refused cannot be mistaken for a
        // success by finding this file.
        fsys::remove(fsys::path(fs_writedir) / "dds/saved.dds");
        return file;
    }
};

// Every format is stored as its blocks or pixels and saved back as the same.
TEST_F(DDSOnMesa, EachFormatIsStoredAndSavedAsItsBlocks)
{
    // Index word 0xC0C0C0C0 puts index 3, the transparent one, in the last texel of each row and
    // index 0 in the others.
    const imagebytes_t transparent = ImageFixture_DXT1Block(0x001F, 0xF800, 0xC0C0C0C0);
    imagebytes_t alphablocks, bgra;
    // 4 + 1 + 1 + 1 blocks for sides 8, 4, 2 and 1. Each differs from the others, so a level
    // stored at the wrong offset or two blocks exchanged would show.
    for (int i = 0; i < 4 + 1 + 1 + 1; ++i) {  // 8 x 8 down to 1 x 1 in 16-byte blocks
        const std::uint8_t a = std::uint8_t(0x11 * i);
        const imagebytes_t colour = ImageFixture_DXT1Block(0xF800 - unsigned(i), 0x07E0, 0x1B1B1B1Bu * unsigned(i + 1));
        // The alpha half is read as sixteen 4-bit values by DXT2 and DXT3, and as two end points
        // with 3-bit indices by DXT4 and DXT5. Any bytes are valid in both, so one set of blocks
        // serves four formats.
        alphablocks.insert(alphablocks.end(), {a, std::uint8_t(a ^ 0xF0), 0x24, 0x92, 0x49, 0x24, 0x92, 0x49});
        alphablocks.insert(alphablocks.end(), colour.begin(), colour.end());
    }
    // One pixel of the eight has alpha 128, enough for the image to count as having alpha.
    for (int i = 0; i < 4 * 2; ++i)
        bgra.insert(bgra.end(), {std::uint8_t(i * 30), std::uint8_t(200 - i), 77, std::uint8_t(i ? 255 : 128)});
    // Bytes 8 to 15 of each block, 7 x 8 = 56 bytes: what remains when DXT5 is loaded without
    // alpha.
    imagebytes_t colourhalves;
    for (std::size_t i = 0; i < alphablocks.size(); i += 16)
        colourhalves.insert(colourhalves.end(), alphablocks.begin() + std::ptrdiff_t(i + 8),
                            alphablocks.begin() + std::ptrdiff_t(i + 16));
    const struct {
        const char *why;
        const char *fourcc;
        imagebytes_t data;
        int width, height, mipmaps;
        int flags;
        bool srgb;
        GLint internalformat;
        const char *saved;                 // the code written back; null for B, G, R, A
        imagebytes_t saveddata;            // empty: the file's data
    } cases[] = {
        {"DXT1", "DXT1", DXT1_Chain(8, 4, opaque_block), 8, 8, 4, TEXF_MIPMAP, false,
         GL_COMPRESSED_RGB_S3TC_DXT1_EXT, "DXT1", {}},
        {"three-colour DXT1 blocks", "DXT1", DXT1_Chain(8, 1, transparent), 8, 8, 0, TEXF_ALPHA, false,
         GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, "DXT1", {}},
        {"DXT2", "DXT2", alphablocks, 8, 8, 4, TEXF_ALPHA | TEXF_MIPMAP | TEXF_PREMULTIPLY, false,
         GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, "DXT2", {}},
        {"DXT3", "DXT3", alphablocks, 8, 8, 4, TEXF_ALPHA | TEXF_MIPMAP, false, GL_COMPRESSED_RGBA_S3TC_DXT3_EXT,
         "DXT3", {}},
        {"DXT4", "DXT4", alphablocks, 8, 8, 4, TEXF_ALPHA | TEXF_MIPMAP | TEXF_PREMULTIPLY, false,
         GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, "DXT4", {}},
        {"DXT5", "DXT5", alphablocks, 8, 8, 4, TEXF_ALPHA | TEXF_MIPMAP, false, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT,
         "DXT5", {}},
        {"DXT5 without alpha: its colour halves", "DXT5", alphablocks, 8, 8, 4, TEXF_MIPMAP, false,
         GL_COMPRESSED_RGB_S3TC_DXT1_EXT, "DXT1", colourhalves},
        {"sRGB DXT1", "DXT1", DXT1_Chain(8, 1, opaque_block), 8, 8, 0, 0, true, GL_COMPRESSED_SRGB_S3TC_DXT1_EXT,
         nullptr, {}},
        {"B, G, R, A", nullptr, bgra, 4, 2, 0, TEXF_ALPHA, false, GL_RGBA, nullptr, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        rtexture_t *t = Load(ImageFixture_DDS({.fourcc = c.fourcc, .width = c.width, .height = c.height,
                                               .mipmaps = c.mipmaps, .data = c.data}),
                             c.flags, c.srgb);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(Parameter(t, GL_TEXTURE_INTERNAL_FORMAT, 0), c.internalformat);
        // A mipmap count of 0 in the header still means one level.
        EXPECT_EQ(Levels(t), std::max(c.mipmaps, 1));
        EXPECT_EQ(gl_entry.glGetError(), GLenum(GL_NO_ERROR));
        int result = 0;
        const imagebytes_t saved = Save(t, false, c.flags & TEXF_ALPHA, &result);
        // On success the writer returns the number of bytes written, which must be the length of
        // the file read back.
        ASSERT_EQ(result, int(saved.size()));
        // Guards the fixed offsets used below: the header takes 128 bytes, and some data must
        // follow.
        ASSERT_GT(saved.size(), 128u);
        const imagebytes_t &expected = c.saveddata.empty() ? c.data : c.saveddata;
        if (c.saved) {
            // Bytes 84 to 87 of the header are the four-character code. DXT2 and DXT4 keep theirs,
            // so the premultiplied state survives the save even though the stored GL format is
            // that of DXT3 or DXT5.
            EXPECT_EQ(std::string(saved.begin() + 84, saved.begin() + 88), c.saved);
            EXPECT_EQ(imagebytes_t(saved.begin() + 128, saved.end()), expected);
        } else if (!c.fourcc) {
            EXPECT_EQ(imagebytes_t(saved.begin() + 128, saved.end()), expected);
        }
        // Byte 80 is the low byte of the pixel-format flags, and its bit 0 declares alpha. It has
        // to follow the hasalpha argument given to the writer.
        EXPECT_EQ(saved[80] & 1, (c.flags & TEXF_ALPHA) ? 1 : 0);
        // What was saved loads again as the same texture; sRGB blocks are
        // saved as pixels.
        if (c.srgb) {
            R_FreeTexture(t);
            continue;
        }
        // Loaded under a second name while the first texture still exists, so that the pixels of
        // both can be compared.
        rtexture_t *again = Load(saved, c.flags, c.srgb, "dds/again.dds");
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(Parameter(again, GL_TEXTURE_INTERNAL_FORMAT, 0), c.internalformat);
        EXPECT_EQ(TextureModule_Pixels(again), TextureModule_Pixels(t));
        R_FreeTexture(again);
        R_FreeTexture(t);
    }
}

// At most the declared levels, and only those the file holds; the sampled
// range ends at the last level uploaded.
TEST_F(DDSOnMesa, LevelsStopAtTheCountAndAtTheFilesEnd)
{
    // The uploaded count is the smaller of the declared and the present levels, and the last level
    // index is one less: 9 declared and 3 present give 3 and 2. The default limit is left alone
    // when the chain reaches 1 x 1 or no mipmaps are wanted. In the last case the texture is
    // mipmapped with one level, so the limit must be 0.
    const struct {
        const char *why;
        int side, declared, present, flags;
        int levels;
        GLint maxlevel;                    // 1000: GL's default, the chain is whole
    } cases[] = {
        {"9 declared, 3 present", 256, 9, 3, TEXF_MIPMAP, 3, 2},
        {"3 declared, 5 present", 16, 3, 5, TEXF_MIPMAP, 3, 2},
        {"the whole chain", 16, 5, 5, TEXF_MIPMAP, 5, 1000},
        {"no mipmaps asked", 16, 5, 5, 0, 1, 1000},
        {"no mipmap count: one level, mipmapped", 16, 0, 5, TEXF_MIPMAP, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        rtexture_t *t = Load(ImageFixture_DDS({.width = c.side, .height = c.side, .mipmaps = c.declared,
                                               .data = DXT1_Chain(c.side, c.present, opaque_block)}),
                             c.flags);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(Levels(t), c.levels);
        EXPECT_EQ(Parameter(t, GL_TEXTURE_MAX_LEVEL), c.maxlevel);
        EXPECT_EQ(gl_entry.glGetError(), GLenum(GL_NO_ERROR));
        R_FreeTexture(t);
    }
}

// A file short of its declared levels is complete up to the last level it
// holds: a mipmap-incomplete texture would sample black.
TEST_F(DDSOnMesa, AFileShortOfItsLevelsSamplesItsLastLevel)
{
    // Both end points are red and all indices are 0, so the block is red in either mode. Levels of
    // 256, 128 and 64 are present of the nine declared.
    rtexture_t *t = Load(ImageFixture_DDS({.width = 256, .height = 256, .mipmaps = 9,
                                           .data = DXT1_Chain(256, 3, ImageFixture_DXT1Block(0xF800, 0xF800, 0))}),
                         TEXF_MIPMAP);
    ASSERT_NE(t, nullptr);
    // One triangle over the window fetching texel (0, 0) of the level.
    const char *vertex = "#version 130\nvoid main() { gl_Position = vec4(float((gl_VertexID & 1) * 4 - 1), "
                         "float((gl_VertexID & 2) * 2 - 1), 0.0, 1.0); }\n";
    // texelFetch names its level, so each level can be read without depending on how the triangle
    // is scaled.
    const char *fragment = "#version 130\nuniform sampler2D tex;\nuniform int level;\nout vec4 colour;\n"
                           "void main() { colour = texelFetch(tex, ivec2(0, 0), level); }\n";
    const GLuint program = gl_entry.glCreateProgram();
    for (const auto &[type, text] : {std::pair{GLenum(GL_VERTEX_SHADER), vertex}, {GL_FRAGMENT_SHADER, fragment}}) {
        const GLuint shader = gl_entry.glCreateShader(type);
        gl_entry.glShaderSource(shader, 1, &text, nullptr);
        gl_entry.glCompileShader(shader);
        gl_entry.glAttachShader(program, shader);
        // A shader attached to a program lives on until it is detached or the program is deleted,
        // so the handle can be given up here.
        gl_entry.glDeleteShader(shader);
    }
    gl_entry.glLinkProgram(program);
    // A shader that failed to compile makes the link fail too, so this one check covers both
    // shaders.
    GLint linked = 0;
    gl_entry.glGetProgramiv(program, GL_LINK_STATUS, &linked);
    ASSERT_TRUE(linked);
    // Uniforms are set on the program in use, so this comes before the glUniform1i calls. The
    // sampler is pointed at unit 0, the unit the texture is bound to.
    gl_entry.glUseProgram(program);
    gl_entry.glUniform1i(gl_entry.glGetUniformLocation(program, "tex"), 0);
    R_Mesh_TexBind(0, t);
    gl_entry.glViewport(0, 0, 16, 16);
    // Depth test and blending are off, so that the pixel read back is the shader's output and
    // nothing else.
    gl_entry.glDisable(GL_DEPTH_TEST);
    gl_entry.glDisable(GL_BLEND);
    // The first level and the last one held, which is also the end of the sampled range.
    for (const int level : {0, 2}) {
        SCOPED_TRACE(level);
        gl_entry.glUniform1i(gl_entry.glGetUniformLocation(program, "level"), level);
        // Needs no vertex data: ids 0, 1 and 2 become (-1, -1), (3, -1) and (-1, 3), a triangle
        // that covers the whole viewport and so pixel (8, 8).
        gl_entry.glDrawArrays(GL_TRIANGLES, 0, 3);
        std::uint8_t pixel[4] = {};
        gl_entry.glReadBuffer(GL_BACK);
        gl_entry.glReadPixels(8, 8, 1, 1, GL_BGRA, GL_UNSIGNED_BYTE, pixel);
        EXPECT_EQ(imagebytes_t(pixel, pixel + 4), (imagebytes_t{0, 0, 255, 255}));    // red, not black
    }
    gl_entry.glUseProgram(0);
    gl_entry.glDeleteProgram(program);
    EXPECT_EQ(gl_entry.glGetError(), GLenum(GL_NO_ERROR));
}

// Without sides other than powers of two each level is resampled to the
// powers-of-two chain, on GL and on the rasteriser.
TEST_F(DDSOnMesa, SidesThatAreNotPowersOfTwoAreResampled)
{
    // 6 x 3, 3 x 1, 1 x 1, each level one colour.
    imagebytes_t data;
    const int sizes[3][2] = {{6, 3}, {3, 1}, {1, 1}};
    // Blue is 10, 60 and 110 for the three levels, so a stored level shows which level of the file
    // it was made from.
    for (int level = 0; level < 3; ++level)
        for (int i = 0; i < sizes[level][0] * sizes[level][1]; ++i)
            data.insert(data.end(), {std::uint8_t(10 + 50 * level), 20, 30, 255});
    const imagebytes_t file = ImageFixture_DDS({.fourcc = nullptr, .width = 6, .height = 3, .mipmaps = 3, .data = data});
    for (const int renderpath : {RP_GL20, RP_SOFT}) {
        SCOPED_TRACE(renderpath);
        // Restarting the module drops the support set in SetUp, and with it the free choice of
        // sides; without this GL would store 6 x 3 as it is. The order is pool, module, module,
        // pool, so that no pool outlives its module.
        R_FreeTexturePool(&pool);
        TextureModule_Stop();
        TextureModule_Start(renderpath);
        pool = R_AllocTexturePool();
        rtexture_t *t = Load(file, TEXF_MIPMAP);
        ASSERT_NE(t, nullptr);
        // The texture reports the size of the file; only the stored levels below have the rounded
        // sides.
        EXPECT_EQ(R_TextureWidth(t), 6);
        // 6 x 3 rounds up to 8 x 4, and the stored chain halves from there. The file's 3 x 1 is
        // therefore stretched to 4 x 2 and its 1 x 1 to 2 x 1.
        const int stored[3][2] = {{8, 4}, {4, 2}, {2, 1}};
        // On the rasteriser the check is limited to level 0.
        for (int level = 0; level < (renderpath == RP_SOFT ? 1 : 3); ++level) {
            SCOPED_TRACE(level);
            int width, height;
            TextureModule_LevelSize(t, level, &width, &height);
            EXPECT_EQ(width, stored[level][0]);
            EXPECT_EQ(height, stored[level][1]);
            const imagebytes_t pixels = TextureModule_Pixels(t, level);
            ASSERT_EQ(pixels.size(), std::size_t(width * height * 4));
            // Resampling a level of one colour must give that colour back, so any other value
            // means that levels or stray bytes were mixed in.
            for (std::size_t i = 0; i < pixels.size(); i += 4)
                ASSERT_EQ(pixels[i], 10 + 50 * level) << i;
        }
        if (renderpath == RP_GL20) {
            EXPECT_EQ(Parameter(t, GL_TEXTURE_MAX_LEVEL), 2);   // 8 x 4 needs a fourth level
        }
    }
}

// Each block format decodes on the rasteriser, which has no S3TC.
TEST_F(DDSOnMesa, BlockFormatsDecodeOnTheRasteriser)
{
    // SetUp has started the GL module, so it is taken down with its pool before the rasteriser
    // takes its place.
    R_FreeTexturePool(&pool);
    TextureModule_Stop();
    TextureModule_Start(RP_SOFT);
    pool = R_AllocTexturePool();
    Cvar_SetQuick(&r_texture_dds_swdecode, "1");
    // Begins as eight zero bytes for the alpha half, whose first two are then set, with the colour
    // block after them. As DXT5 these are the end points 200 and 100, averaging 150. As DXT3 they
    // are nibbles: 200 is 0xC8, 12 + 8, and 100 is 0x64, 6 + 4, together 30, and 30 x 2.125 =
    // 63.75 is cut to 63.
    imagebytes_t dxt5 = ImageFixture_DXT1Block(0, 0, 0);
    dxt5[0] = 200;
    dxt5[1] = 100;
    dxt5.insert(dxt5.end(), opaque_block.begin(), opaque_block.end());
    const struct {
        const char *fourcc;
        imagebytes_t block;
        int flags;
        imagebytes_t pixel;
    } cases[] = {
        {"DXT1", opaque_block, 0, {127, 0, 127, 255}},
        {"DXT1", ImageFixture_DXT1Block(0x001F, 0xF800, 0x0000000F), TEXF_ALPHA, {127, 0, 127, 255}},
        {"DXT2", dxt5, TEXF_ALPHA | TEXF_PREMULTIPLY, {127, 0, 127, 63}},     // nibbles summing 30, x 2.125
        {"DXT3", dxt5, TEXF_ALPHA, {127, 0, 127, 63}},
        {"DXT4", dxt5, TEXF_ALPHA | TEXF_PREMULTIPLY, {127, 0, 127, 150}},
        {"DXT5", dxt5, TEXF_ALPHA, {127, 0, 127, 150}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fourcc);
        // 16 x 16 pixels are 4 x 4 blocks and decode to 4 x 4 pixels. The chain helper repeats the
        // block at its own length, 8 or 16 bytes.
        rtexture_t *t = Load(ImageFixture_DDS({.fourcc = c.fourcc, .width = 16, .height = 16,
                                               .data = DXT1_Chain(16, 1, c.block)}), c.flags);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(R_TextureWidth(t), 4);
        const imagebytes_t pixels = TextureModule_Pixels(t);
        ASSERT_EQ(pixels.size(), 4u * 4 * 4);
        EXPECT_EQ(imagebytes_t(pixels.begin(), pixels.begin() + 4), c.pixel);
        R_FreeTexture(t);
    }
}

// The three negative results tell the refusals apart: -1 for no texture, -2 for a render path that
// cannot be read, -3 for an uncompressed texture the caller wanted skipped.
TEST_F(DDSOnMesa, SavingRefusesWhatItCannotReadAndKeepsTheBinding)
{
    int result = 0;
    EXPECT_EQ(R_SaveTextureDDSFile(nullptr, "dds/x.dds", false, false), -1);
    const imagebytes_t pixels(8 * 8 * 4, 200);
    rtexture_t *plain = R_LoadTexture2D(pool, "plain", 8, 8, pixels.data(), TEXTYPE_BGRA, 0, 0, nullptr);
    rtexture_t *other = R_LoadTexture2D(pool, "other", 8, 8, pixels.data(), TEXTYPE_BGRA, 0, 0, nullptr);
    // Another texture is bound on purpose: the writer must bind the one it reads, and has to put
    // this one back.
    R_Mesh_TexBind(0, other);
    EXPECT_TRUE(Save(plain, true, false, &result).empty());
    EXPECT_EQ(result, -3);
    GLint bound = 0;
    gl_entry.glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    // Checks GL and the engine's record separately. If they differed, a later bind could be
    // skipped as unnecessary while GL held another texture.
    EXPECT_EQ(GLuint(bound), other->texnum);
    EXPECT_EQ(R_Mesh_GetBoundTexture(0, GL_TEXTURE_2D), int(other->texnum));
    // A mipmapped 64 x 16 DXT5: 7 levels after the header.
    imagebytes_t chain;
    // Blocks per level for 64 x 16, 32 x 8, 16 x 4, 8 x 2, 4 x 1, 2 x 1 and 1 x 1: a side below 4
    // still takes a whole block.
    for (const int blocks : {64, 16, 4, 2, 1, 1, 1})
        chain.insert(chain.end(), std::size_t(blocks) * 16, 0x5A);
    rtexture_t *dxt5 = Load(ImageFixture_DDS({.fourcc = "DXT5", .width = 64, .height = 16, .mipmaps = 7,
                                              .data = chain}), TEXF_ALPHA | TEXF_MIPMAP);
    ASSERT_NE(dxt5, nullptr);
    // The same skipuncompressed as in the refusal above, but this texture is compressed and gets
    // written.
    const imagebytes_t saved = Save(dxt5, true, true, &result);
    EXPECT_EQ(result, 128 + 1024 + 256 + 64 + 32 + 16 + 16 + 16);
    ASSERT_EQ(saved.size(), std::size_t(result));
    EXPECT_EQ(imagebytes_t(saved.begin() + 128, saved.end()), chain);
    EXPECT_EQ(saved[28], 7);               // the mip-map count
    // Without a device there is nothing to read.
    vid.renderpath = 3;
    EXPECT_EQ(R_SaveTextureDDSFile(plain, "dds/x.dds", false, false), -2);
    // Put back before the test ends, since TearDown frees the pool and stops the module that was
    // started on the GL path.
    vid.renderpath = RP_GL20;
}

// ImageMagick reads what we write as the pixels the texture holds.
TEST_F(DDSOnMesa, SavedFilesReadBackInImageMagick)
{
    // The same gradient as in the ImageMagick test above, but passed as B, G, R, A, so the first
    // byte, which varies with x, is blue.
    imagebytes_t pattern;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            pattern.insert(pattern.end(), {std::uint8_t(x * 32), std::uint8_t(y * 32), 90,
                                           std::uint8_t(x < 4 ? 255 : 100)});
    rtexture_t *plain = R_LoadTexture2D(pool, "plain", 8, 8, pattern.data(), TEXTYPE_BGRA, TEXF_ALPHA, 0, nullptr);
    int result = 0;
    const imagebytes_t saved = Save(plain, false, true, &result);
    ASSERT_GT(result, 0);
    // Uncompressed pixels lose nothing, so the comparison is with the pattern itself, alpha
    // included.
    EXPECT_EQ(ImageFixture_MagickBGRA(saved, "dds"), pattern);
    const imagebytes_t dxt1 = ImageFixture_Convert(pattern, "bgra", {"-size", "8x8", "-depth", "8"},
                                                   {"-alpha", "off", "-define", "dds:compression=dxt1", "-define",
                                                    "dds:mipmaps=0"}, "dds");
    rtexture_t *blocks = Load(dxt1, 0);
    ASSERT_NE(blocks, nullptr);
    const imagebytes_t resaved = Save(blocks, false, false, &result);
    ASSERT_GT(result, 0);
    // DXT1 compression has already changed the pattern, so the saved file is measured against
    // ImageMagick's reading of the compressed source and not against the original pixels.
    EXPECT_EQ(ImageFixture_MagickBGRA(resaved, "dds"), ImageFixture_MagickBGRA(dxt1, "dds"));
}

} // namespace
