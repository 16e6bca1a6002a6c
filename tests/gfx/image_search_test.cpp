// The image loader over a game directory: which file of the search table a
// name finds, the "_alpha" companion of a JPEG, automatic repair, fixtrans,
// and the pictures compressed under a byte limit.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/com_game.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/image_fixture.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "client/client.h"
#include "gfx/gl_textures.h"
#include "gfx/image.h"
#include "gfx/vid.h"
#include "gfx/jpeg.h"
#include "gfx/png.h"
#include "gfx/tga.h"

namespace fsys = std::filesystem;

namespace {

// Put and Marker lay out candidate files, each with its own blue value, and Load reports that
// value, so a test can tell which file a name found.
class ImageSearch : public testing::Test {
    enginestate_guard_t engine_state;
    // Taken when the fixture is constructed, before any test changes the edition, and put back in
    // TearDown, which runs even after a fatal failure in the test body.
    int saved_edition = game_edition;
protected:
    tempgame_t game{"imagesearch"};
    void SetUp() override
    {
        for (cvar_t *var : {&r_texture_jpeg_fastpicmip, &r_fixtrans_auto, &sv_writepicture_quality})
            Cvar_RegisterVariable(var);
        ASSERT_TRUE(PNG_BindLibrary());
    }
    void TearDown() override { game_edition = saved_edition; }

    // A file of the game directory, where the search path finds it.
    static void Put(const std::string &name, const imagebytes_t &bytes)
    {
        const fsys::path path = fsys::path(fs_writedir) / name;
        // Names may contain directories, which must exist before the stream can create the file.
        // Directories that are already there are no error.
        fsys::create_directories(path.parent_path());
        // The temporary stream is closed at the end of this statement, so the whole file is
        // written before a loader opens it. An empty vector makes an empty file.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                    std::streamsize(bytes.size()));
    }
    // A 1 x 1 opaque TGA of one blue value, which tells the files apart.
    static imagebytes_t Marker(int blue)
    {
        // After the 18-byte header (type 2, 1 x 1, 24 bits) comes a single pixel in the order
        // blue, green, red. Without an alpha channel it loads as opaque.
        return {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, static_cast<unsigned char>(blue), 0, 0};
    }
    // The blue of the image the name loads, or -1; what was printed in *printed.
    static int Load(const char *name, std::string *printed = nullptr, bool complain = false)
    {
        unsigned char *pixels = nullptr;
        const std::string out =
            Capture_Printed([&] { pixels = loadimagepixelsrgba(name, complain, false, false, nullptr); });
        if (printed)
            *printed = out;
        if (!pixels)
            return -1;
        // The loaded pixels are in BGRA order, so the first byte is blue. It is read before the
        // memory is freed, and -1 can't be confused with it, as a byte is never negative.
        const int blue = pixels[0];
        Mem_Free(pixels);
        return blue;
    }
};

// All the files are in place before the first lookup, so names compete: wall exists in three
// places and only the order of the table decides.
TEST_F(ImageSearch, EachNameSearchesItsTableInOrder)
{
    Put("override/wall.tga", Marker(1));
    Put("textures/wall.tga", Marker(2));
    Put("wall.tga", Marker(3));
    Put("textures/stone.tga", Marker(4));
    Put("textures/floor.pcx", {});         // does not decode: the next row is tried
    Put("textures/floor.wal", {});
    // A WAL header takes 100 bytes, with the width at 32, the height at 36 and the offset of the
    // first level at 40, all little-endian, so setting the low bytes is enough. Byte 100 is the
    // single pixel.
    imagebytes_t wal(101, 0);               // 1 x 1 at 100, colour 0 of the WAL palette
    wal[32] = wal[36] = 1;
    wal[40] = 100;
    Put("TEXTURES/slab.wal", wal);
    Put("gfx/conback.tga", Marker(5));
    // A * in an image name is looked up as # on disk, so models/a*b.tga must find this file.
    Put("models/a#b.tga", Marker(6));
    // The extension .bmp is not stripped from a name as .jpg is from wall.jpg, so foo.bmp is
    // searched with .tga appended.
    Put("foo.bmp.tga", Marker(7));
    Put("texturemaps/lava.tga", Marker(8));
    const struct {
        const char *name;
        int edition;
        int blue;                          // -1: none
    } cases[] = {
        {"wall.jpg", GAME_NORMAL, 1},      // table 2, override first
        {"textures/stone", GAME_NORMAL, 4},
        {"TEXTURES/slab.png", GAME_NORMAL, 0},     // the table of textures/ in any case: its WAL row
        {"gfx/conback.lmp", GAME_NORMAL, 5},
        {"models/a*b.tga", GAME_NORMAL, 6},
        {"foo.bmp", GAME_NORMAL, 7},
        {"textures/floor", GAME_NORMAL, -1},
        {"stone", GAME_NORMAL, 4},         // table 2 looks under textures/
        {"stone", GAME_BARETEXTURES, -1},  // table 1 does not
        {"lava", 17, 8},                   // table 3 looks under texturemaps/
        {"lava", GAME_NORMAL, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.edition));
        // The edition selects the table for names without a known directory, so it is set before
        // each load: stone is found as 4 under one edition and not at all under another.
        game_edition = c.edition;
        EXPECT_EQ(Load(c.name), c.blue);
    }
    game_edition = GAME_NORMAL;
    std::string printed;
    // The third argument asks for a message on failure. The patterns are printed as they stand in
    // the table, with their %s not filled in.
    EXPECT_EQ(Load("textures/none", &printed, true), -1);
    EXPECT_EQ(printed,
              "Couldn't load textures/none using \"%s.tga\", \"%s.png\", \"%s.jpg\", \"%s.pcx\" or \"%s.wal\".\n");
}

TEST_F(ImageSearch, AJPEGTakesItsCompanionsBlueAsAlpha)
{
    // Images of one flat value at quality 100 come through JPEG almost unchanged, which allows the
    // narrow tolerance of 2 below.
    const imagebytes_t colour = ImageFixture_JPEG(16, 8, 3, imagebytes_t(16 * 8 * 3, 200), 100);
    Put("textures/wall.jpg", colour);
    Put("textures/wall_alpha.jpg", ImageFixture_JPEG(16, 8, 1, imagebytes_t(16 * 8, 60), 100));
    Put("textures/odd.jpg", colour);
    // 8 x 8 against a colour image of 16 x 8: a companion of another size must be rejected with a
    // message, while the colour image still loads.
    Put("textures/odd_alpha.jpg", ImageFixture_JPEG(8, 8, 1, imagebytes_t(8 * 8, 60), 100));
    unsigned char *pixels = nullptr;
    EXPECT_EQ(Capture_Printed([&] { pixels = loadimagepixelsrgba("textures/wall", false, false, false, nullptr); }),
              "");
    ASSERT_NE(pixels, nullptr);
    EXPECT_NEAR(pixels[3], 60, 2);
    // The last byte of the image, index 511, is the alpha of the last pixel; with the first pixel
    // it shows that the companion is applied to both ends.
    EXPECT_NEAR(pixels[16 * 8 * 4 - 1], 60, 2);
    Mem_Free(pixels);
    EXPECT_EQ(Capture_Printed([&] { pixels = loadimagepixelsrgba("textures/odd", false, false, false, nullptr); }),
              "loadimagepixelsrgba: corrupt or invalid alpha image textures/odd_alpha\n");
    ASSERT_NE(pixels, nullptr);
    // Decoding the companion sets the same global to 8, so 16 shows that the size of the colour
    // image is in force again. Alpha stays at 255.
    EXPECT_EQ(image_width, 16);
    EXPECT_EQ(pixels[3], 255);
    Mem_Free(pixels);
}

// The texture of an image file takes its picmip from the flags; a JPEG
// decoded at a reduced scale leaves the upload only the rest.
TEST_F(ImageSearch, ImageFilesBecomeTexturesReducedByTheirFlags)
{
    cls.state = CA_DISCONNECTED;
    TextureModule_Start(3);                // records without device objects
    vid.support.ext_texture_srgb = 1;
    rtexturepool_t *pool = R_AllocTexturePool();
    // 64 x 32 at 32 bits, filled with 255 below: white and fully opaque, so a texture that asks
    // for alpha has none to keep.
    imagebytes_t tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 32, 0, 32, 8};
    tga.resize(tga.size() + 64 * 32 * 4, 255);
    Put("gfx/big.tga", tga);
    Put("gfx/photo.jpg", ImageFixture_JPEG(1024, 1024, 3, ImageFixture_Pattern(1024, 1024, 3), 90));
    Cvar_SetQuick(&gl_picmip, "1");
    const struct {
        const char *name;
        std::uint32_t flags;
        bool srgb;
        // The width is that of the decoded pixels, miplevel the halvings still to do at upload,
        // and tilewidth the result: 64 with one level left gives 32. The JPEG is already down from
        // 1024 to 512 when decoded, so its level is 0.
        int width, miplevel, tilewidth;
        const char *row;
    } cases[] = {
        {"gfx/big", TEXF_PICMIP | TEXF_ALPHA, false, 64, 1, 32, "bgra"},     // opaque: alpha dropped
        {"gfx/big.tga", TEXF_ALPHA, true, 64, 0, 64, "sRGB_bgra"},
        {"gfx/photo", TEXF_PICMIP, false, 512, 0, 512, "bgra"},             // decoded at half the size
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rtexture_t *t = Image_LoadTexture(pool, c.name, true, c.flags, false, c.srgb);
        ASSERT_NE(t, nullptr);
        // The identifier is the name as requested, extension included, so gfx/big and gfx/big.tga
        // are told apart although they read the same file.
        EXPECT_STREQ(t->identifier, c.name);
        EXPECT_EQ(R_TextureWidth(t), c.width);
        EXPECT_EQ(t->miplevel, c.miplevel);
        EXPECT_EQ(t->tilewidth, c.tilewidth);
        EXPECT_STREQ(t->typeinfo->name, c.row);
    }
    rtexture_t *missing = nullptr;
    EXPECT_EQ(Capture_Printed([&] { missing = Image_LoadTexture(pool, "gfx/none", true, 0, false, false); }),
              "Couldn't load gfx/none using \"%s.tga\", \"%s.png\", \"%s.jpg\" or \"%s.pcx\".\n");
    EXPECT_EQ(missing, nullptr);
    // The textures are freed with their pool, which has to happen while the texture module is
    // still running.
    R_FreeTexturePool(&pool);
    TextureModule_Stop();
}

// r_fixtrans_auto 2 repairs and saves; fixtrans repairs every match.
TEST_F(ImageSearch, TransparentPixelsAreRepairedAndWritten)
{
    // 2 x 1, bottom up: an opaque red pixel and a transparent black one.
    imagebytes_t tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 32, 8, 0, 0, 255, 255, 0, 0, 0, 0};
    Put("gfx/edge.tga", tga);
    Cvar_SetQuick(&r_fixtrans_auto, "2");
    unsigned char *pixels = nullptr;
    EXPECT_EQ(Capture_Printed([&] { pixels = loadimagepixelsrgba("gfx/edge", false, true, false, nullptr); }),
              "- had to fix gfx/edge.tga (1 pixels changed)\n- fixtrans/gfx/edge.tga written.\n");
    ASSERT_NE(pixels, nullptr);
    // The second pixel starts at byte 4. Its red came from the opaque neighbour, while its alpha
    // must remain 0, or the repair would make it visible.
    EXPECT_EQ(pixels[4 + 2], 255);
    EXPECT_EQ(pixels[4 + 3], 0);
    Mem_Free(pixels);
    EXPECT_TRUE(fsys::exists(fsys::path(fs_writedir) / "fixtrans/gfx/edge.tga"));

    // With automatic repair off and the earlier output removed, the file checked below can only
    // come from the command.
    Cvar_SetQuick(&r_fixtrans_auto, "0");
    // A 24-bit image has no transparent pixels, so the command must report it unchanged and write
    // nothing.
    Put("gfx/solid.tga", Marker(9));
    fsys::remove_all(fsys::path(fs_writedir) / "fixtrans");
    Cmd_AddConsoleCommand("fixtrans", Image_FixTrans_f, "repairs transparent pixels");
    const std::string printed =
        Capture_Printed([] { Cmd_ExecuteString("fixtrans gfx/*.tga", CMD_SRC_CONSOLE, false); });
    // Each line is searched for separately, so the test doesn't depend on the order in which the
    // files match.
    for (const char *line : {"Processing gfx/edge.tga... ", "fixtrans/gfx/edge.tga written (1 pixels changed).\n",
                             "Processing gfx/solid.tga... unchanged.\n"})
        EXPECT_NE(printed.find(line), std::string::npos) << line << printed;
    EXPECT_TRUE(fsys::exists(fsys::path(fs_writedir) / "fixtrans/gfx/edge.tga"));
    EXPECT_FALSE(fsys::exists(fsys::path(fs_writedir) / "fixtrans/gfx/solid.tga"));
    EXPECT_EQ(Capture_Printed([] { Cmd_ExecuteString("fixtrans", CMD_SRC_CONSOLE, false); }),
              "Usage: fixtrans imagefile\n");
}

TEST_F(ImageSearch, PicturesAreCompressedUnderTheirLimitOnce)
{
    // 512 x 512 of a smooth gradient.
    imagebytes_t tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 24, 0x20};
    // Halving keeps the coordinates 0 to 511 within a byte, and the header's descriptor 0x20
    // declares the rows top down.
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x)
            tga.insert(tga.end(), {static_cast<unsigned char>(x / 2), static_cast<unsigned char>(y / 2), 128});
    Put("gfx/face.tga", tga);
    unsigned char *data = nullptr;
    std::size_t size = 0;
    ASSERT_TRUE(JPEG_CompressToSize("gfx/face", 768, &data, &size));
    ASSERT_GT(size, 0u);
    EXPECT_LE(size, 768u);
    // The result must be a complete JPEG, so it is decoded again. From 512 to 32 each side has
    // been halved four times.
    unsigned char *pixels = JPEG_LoadImage(data, size, nullptr);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(image_width, 32);            // 1024 pixels for 768 bytes
    EXPECT_EQ(image_height, 32);
    Mem_Free(pixels);
    unsigned char *again = nullptr;
    std::size_t againsize = 0;
    ASSERT_TRUE(JPEG_CompressToSize("gfx/face", 768, &again, &againsize));
    // The same address shows that the second call returned the stored result instead of
    // compressing again. The store keeps ownership, so the test doesn't free data.
    EXPECT_EQ(again, data);
    EXPECT_EQ(againsize, size);

    // Too small at any quality: refused once, and not tried again.
    EXPECT_EQ(Capture_Printed([&] { EXPECT_FALSE(JPEG_CompressToSize("gfx/face", 60, &data, &size)); }),
              "couldn't write image at all, probably too big\ncould not compress image gfx/face to 60 bytes\n");
    EXPECT_EQ(data, nullptr);
    // The silence is the evidence here: a second attempt would print its messages again.
    EXPECT_EQ(Capture_Printed([&] { EXPECT_FALSE(JPEG_CompressToSize("gfx/face", 60, &data, &size)); }), "");
    EXPECT_NE(Capture_Printed([&] { EXPECT_FALSE(JPEG_CompressToSize("gfx/missing", 768, &data, &size)); }),
              "");
}

} // namespace
