// The picture WAD and the texture wads: lookup by name in any case, WAD3
// decoding with its transparent index, and the refusals of bad headers,
// directories and lump sizes; every prefix and random changes of a small wad.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/common.h"
#include "fixtures/console_capture.h"
#include "fixtures/wad_fixture.h"
#include "gfx/image.h"
#include "models/material_fixture.h"
#include "models/wad.h"

namespace {

// A version 30 miptex of w x h: index i at pixel i, palette entry i = (i, 2i, 3i).
std::string MakeMiptex(const char *name, int w, int h)
{
    // The name field is exactly 16 bytes: a shorter name is filled up with NULs and a longer one
    // would be cut.
    std::string tex = name;
    tex.resize(16, '\0');
    WadFixture_PutLong(tex, w);
    WadFixture_PutLong(tex, h);
    // The picture and its three smaller copies, each half the size of the one before: 64, 16, 4
    // and 1 bytes for 8 x 8.
    const int sizes[4] = {w * h, (w / 2) * h / 2, (w / 4) * h / 4, (w / 8) * h / 8};
    // The header is 16 bytes of name, 8 of size and 16 of offsets, so the pixels start at 40. For
    // 8 x 8 the offsets are 40, 104, 120 and 124.
    int offset = 40;
    for (int size : sizes) {
        WadFixture_PutLong(tex, offset);
        offset += size;
    }
    // Pixel 1 gets index 255 instead of 1, so that the tests have one pixel of the transparent
    // index.
    for (int i = 0; i < w * h; ++i)
        tex += char(i == 1 ? 255 : i);
    tex += std::string(std::size_t(sizes[1] + sizes[2] + sizes[3]), '\0');
    // The palette count, 256, as a 16-bit number with the low byte first.
    tex += std::string{char(0), char(1)};
    for (int i = 0; i < 256; ++i)
        tex += std::string{char(i), char(2 * i), char(3 * i)};
    return tex;
}

// The wads are written as files and read back through the W_ functions, which share state between
// calls. W_GetLumpName opens gfx.wad by itself, while texture wads have to be loaded before
// W_GetTexture can find anything in them. The size of a texture comes back in image_width and
// image_height.
class Wad : public MaterialFixture {};

TEST_F(Wad, PictureLumpsAreFoundInAnyCase)
{
    // One name is stored in capitals and the other in small letters, and each is looked up the
    // other way round.
    Write("gfx.wad", WadFixture_Make("WAD2", {{"CONCHARS", "abcd"}, {"num_0", "0123"}}));
    const unsigned char *lump = W_GetLumpName("conchars");
    ASSERT_NE(lump, nullptr);
    // The lump is returned as bare bytes without a length, so the test compares just the four it
    // wrote.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(lump), 4), "abcd");
    ASSERT_NE(W_GetLumpName("NUM_0"), nullptr);
    EXPECT_EQ(W_GetLumpName("NUM_0")[0], '0');
    EXPECT_EQ(W_GetLumpName("missing"), nullptr);
}

TEST_F(Wad, PictureWadRefusalsAreRetried)
{
    // A refused file must not be remembered: each lookup below has to read the newly written
    // gfx.wad, all within one test.
    Write("gfx.wad", WadFixture_Make("WAD3", {{"a", "a"}}));
    EXPECT_EQ(Capture_Printed([] { EXPECT_EQ(W_GetLumpName("a"), nullptr); }), "gfx.wad doesn't have WAD2 id\n");
    // A directory past the end of the file.
    std::string far = WadFixture_Make("WAD2", {{"a", "a"}});
    // Bytes 8 to 11 of the header hold the directory's offset, which becomes 0x01000000, far past
    // the end.
    far.replace(8, 4, std::string{char(0), char(0), char(0), char(1)});
    Write("gfx.wad", far);
    EXPECT_EQ(Capture_Printed([] { EXPECT_EQ(W_GetLumpName("a"), nullptr); }),
              "gfx.wad has its lump table outside the file\n");
    // A lump past the end is not found; the others still are.
    std::string wad = WadFixture_Make("WAD2", {{"a", "aaaa"}, {"b", "bbbb"}});
    // The header is 12 bytes and the two lumps 8, so the directory starts at 20. Four bytes into
    // its first entry is the size on disk of "a", which becomes 16384.
    wad.replace(12 + 8 + 4, 4, std::string{char(0), char(0x40), char(0), char(0)});
    Write("gfx.wad", wad);
    EXPECT_EQ(W_GetLumpName("a"), nullptr);
    EXPECT_NE(W_GetLumpName("b"), nullptr);
}

TEST_F(Wad, TextureWadsDecodeWithTheirPalette)
{
    Write("a.wad", WadFixture_Make("WAD3", {{"{FENCE", MakeMiptex("{fence", 8, 8)}, {"brick", MakeMiptex("brick", 8, 8)}}));
    // The messages of a successful load are captured and dropped to keep the test output short.
    Capture_Printed([] { W_LoadTextureWadFile("a.wad", true); });
    for (const char *name : {"{fence", "BRICK"}) {
        SCOPED_TRACE(name);
        // The caller owns the pixels, four bytes each, and has to release them with Mem_Free.
        unsigned char *pixels = W_GetTexture(name);
        ASSERT_NE(pixels, nullptr);
        EXPECT_EQ(image_width, 8);
        EXPECT_EQ(image_height, 8);
        // Pixel 3 has index 3: blue, green, red from palette entry (3, 6, 9).
        EXPECT_EQ(std::vector<int>(pixels + 12, pixels + 16), (std::vector<int>{9, 6, 3, 255}));
        // Pixel 1 has index 255: transparent only in a '{' texture.
        const std::vector<int> transparent = {0, 0, 0, 0};
        // Palette values wrap at a byte: 3 x 255 = 765 is stored as 253 and 2 x 255 = 510 as 254.
        // The order is blue, green, red, alpha.
        const std::vector<int> opaque = {std::uint8_t(3 * 255), std::uint8_t(2 * 255), 255, 255};
        EXPECT_EQ(std::vector<int>(pixels + 4, pixels + 8), name[0] == '{' ? transparent : opaque);
        Mem_Free(pixels);
    }
    // A leftover width shows that a failed lookup resets it to 0.
    image_width = 5;
    EXPECT_EQ(W_GetTexture("nothing"), nullptr);
    EXPECT_EQ(image_width, 0);
}

TEST_F(Wad, BadTextureWadsAreRefused)
{
    // The rows go deeper into the file step by step: a header cut short, a wrong id, a count of 0
    // or of 65537 (bytes 1, 0, 1, 0), a directory offset past the end, and last an offset of 12 in
    // a file of just 12 bytes, where the two promised entries cannot be read.
    const struct {
        std::string wad;
        std::string message;
    } cases[] = {
        {"WAD3", "W_LoadTextureWadFile: unable to read wad header\n"},
        {WadFixture_Make("WAD2", {{"a", "a"}}), "W_LoadTextureWadFile: Wad file t.wad doesn't have WAD3 id\n"},
        {WadFixture_Make("WAD3", {}), "W_LoadTextureWadFile: invalid number of lumps (0)\n"},
        {std::string("WAD3") + std::string{char(0x01), char(0), char(1), char(0)} + std::string(4, '\0'),
         "W_LoadTextureWadFile: invalid number of lumps (65537)\n"},
        {std::string("WAD3") + std::string{char(1), char(0), char(0), char(0)} + std::string{char(0), char(0), char(0), char(1)},
         "W_LoadTextureWadFile: unable to seek to lump table\n"},
        {std::string("WAD3") + std::string{char(2), char(0), char(0), char(0)} + std::string{char(12), char(0), char(0), char(0)},
         "W_LoadTextureWadFile: unable to read lump table\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Write("t.wad", c.wad);
        EXPECT_EQ(Capture_Printed([] { W_LoadTextureWadFile("t.wad", true); }), c.message);
    }
    // The second argument decides whether a missing file is reported; with false the call prints
    // nothing.
    EXPECT_EQ(Capture_Printed([] { W_LoadTextureWadFile("none.wad", true); }),
              "W_LoadTextureWadFile: couldn't find none.wad\n");
    EXPECT_EQ(Capture_Printed([] { W_LoadTextureWadFile("none.wad", false); }), "");
}

TEST_F(Wad, HugeLumpSizesAndBadMipOffsetsAreNotDecoded)
{
    // A size on disk far past the file is refused before anything is allocated.
    Write("h.wad", WadFixture_Make("WAD3", {{"huge", MakeMiptex("huge", 8, 8), 0x7ff00000}}));
    // The bad size is met when the texture is fetched, so this test expects the message from
    // W_GetTexture.
    Capture_Printed([] { W_LoadTextureWadFile("h.wad", true); });
    EXPECT_EQ(Capture_Printed([] { EXPECT_EQ(W_GetTexture("huge"), nullptr); }), "W_GetTexture: corrupt WAD3 file\n");

    std::string wide = MakeMiptex("wide", 8, 8);
    // The width follows the 16-byte name; the bytes 0x01, 0x10 make 0x1001.
    wide.replace(16, 4, std::string{char(0x01), char(0x10), char(0), char(0)});   // 4097 wide
    std::string shifted = MakeMiptex("shifted", 8, 8);
    shifted[24] = 41;                      // offset 0 must be 40
    // The third texture is cut at 200 bytes. For 8 x 8 the palette starts at 127, so all the
    // pixels are there but the palette is not.
    for (const std::string &tex : {wide, shifted, MakeMiptex("short", 8, 8).substr(0, 200)}) {
        std::string bytes = tex;
        msgbuffer_t reader;
        SZ_InitReadBuffer(&reader, reinterpret_cast<unsigned char *>(bytes.data()), int(bytes.size()));
        EXPECT_EQ(W_ConvertWAD3Texture(&reader), nullptr);
    }
}

TEST_F(Wad, EveryPrefixAndRandomChangesAreSafe)
{
    const std::string wad = WadFixture_Make("WAD3", {{"brick", MakeMiptex("brick", 8, 8)}});
    const std::string gfx = WadFixture_Make("WAD2", {{"conchars", "abcd"}});
    // Whether a damaged file still decodes does not matter here, just that each call returns.
    // W_UnloadAll ends each try, so that the next one starts from its own files.
    const auto tryboth = [&](const std::string &w, const std::string &g) {
        Write("p.wad", w);
        Write("gfx.wad", g);
        Capture_Printed([] {
            W_LoadTextureWadFile("p.wad", false);
            if (unsigned char *pixels = W_GetTexture("brick"))
                Mem_Free(pixels);
            W_GetLumpName("conchars");
            W_UnloadAll();
        });
    };
    // Runs up to and including the full length. The picture wad is the shorter file, so it stays
    // whole once its own length is reached.
    for (std::size_t length = 0; length <= wad.size(); ++length)
        tryboth(wad.substr(0, length), gfx.substr(0, std::min(length, gfx.size())));
    // A fixed seed gives the same changes on every run, so a failure can be repeated.
    std::mt19937 random(104);
    for (int round = 0; round < 500; ++round) {
        std::string w = wad, g = gfx;
        for (int change = 0; change < 4; ++change) {
            // The first 64 bytes hold the wad header, 12 bytes, and the texture header, 40 bytes,
            // so most changes hit sizes and offsets rather than pixels.
            w[random() % 64] = char(random());
            g[random() % g.size()] = char(random());
        }
        tryboth(w, g);
    }
    // After all the damaged files, a good pair must still load and decode, which shows that no bad
    // state was left behind.
    tryboth(wad, gfx);
    Write("p.wad", wad);
    W_LoadTextureWadFile("p.wad", false);
    unsigned char *pixels = W_GetTexture("brick");
    EXPECT_NE(pixels, nullptr);
    Mem_Free(pixels);
}

} // namespace
