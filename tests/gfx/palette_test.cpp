// The palette module: the game's palette file or the built-in palette, the
// texture gamma switches, the colour-map rows, the fullbright colours of the
// colour map, the WAL palette and every table derived from them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/process_fixture.h"
#include "gfx/palette.h"

namespace {

// Runs Palette_Build against real files: a test writes into the temporary directory, which SetUp
// adds as a game directory, builds, and then reads the global palette_tables.
class PaletteBuild : public testing::Test {
    enginestate_guard_t engine_state;
protected:
    void SetUp() override
    {
        // Both are process-wide and the tests overwrite them, so the copies are taken before
        // anything else runs.
        saved = palette_tables;
        savedargs = program_args;
        Memory_Init();
        Cmd_Init();
        Cvar_RegisterVariable(&r_colormap_palette);
        // The tests do no full file system start, so the pool is made here, after Memory_Init and
        // before the directory is added.
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        FS_AddGameDirectory((dir.path() + "/").c_str());
    }
    void TearDown() override
    {
        palette_tables = saved;
        // The gamma test points the arguments at its own local vectors, which are gone by now.
        program_args = savedargs;
    }
    // The bytes of a table entry in memory order.
    static std::string Bytes(unsigned int entry) { return std::string(reinterpret_cast<const char *>(&entry), 4); }
    static std::string BGRA(const unsigned char rgb[3], int alpha)
    {
        // Colour 1, 2, 3 with alpha 255 becomes the bytes 3, 2, 1, 255. The brace list keeps zero
        // bytes, which a C string would end at.
        return std::string({char(rgb[2]), char(rgb[1]), char(rgb[0]), char(alpha)});
    }
    // A palette file of 768 bytes whose colours all differ from the built-in one's.
    static std::string PaletteFile(std::size_t size)
    {
        std::string lmp(size, '\0');
        // Because 7 is odd, the byte values run through all 256 before repeating. Colour 0 is 3,
        // 10, 17 and colour 1 is 24, 31, 38, so a shifted or swapped read shows up.
        for (std::size_t i = 0; i < size; ++i)
            lmp[i] = char(i * 7 + 3);
        return lmp;
    }

    temp_dir_t dir;
    palette_tables_t saved;
    program_args_t savedargs;
};

// Every derived table against its definition from bgra_complete, with the
// first fullbright colour given.
void Palette_ExpectDerived(const palette_tables_t &p, int fullbright)
{
    for (int i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        const unsigned int c = p.bgra_complete[i];
        // A first fullbright colour of 256 means there are none. Colours 16 to 31 and 96 to 111
        // are the shirt and pants rows.
        const bool glow = i >= fullbright, colormapped = (i >= 16 && i < 32) || (i >= 96 && i < 112);
        // The alpha must be checked first, since the expectations below copy whole entries. A
        // failed ASSERT leaves only this function, and the calling test goes on.
        ASSERT_EQ(c >> 24, 255u);
        EXPECT_EQ(p.bgra_font[i], i == 0 ? 0 : c);
        EXPECT_EQ(p.bgra_transparent[i], i == 255 ? 0 : c);
        EXPECT_EQ(p.bgra_nofullbrights[i], glow ? p.bgra_complete[0] : c);
        // Transparency wins over glow: entry 255 is 0 even when it is a fullbright, while other
        // fullbrights turn into colour 0.
        EXPECT_EQ(p.bgra_nofullbrights_transparent[i], i == 255 ? 0 : glow ? p.bgra_complete[0] : c);
        EXPECT_EQ(p.bgra_onlyfullbrights[i], glow ? c : 0);
        EXPECT_EQ(p.bgra_onlyfullbrights_transparent[i], glow && i != 255 ? c : 0);
        EXPECT_EQ(p.bgra_nocolormap[i], colormapped ? 0 : c);
        EXPECT_EQ(p.bgra_nocolormap_nofullbrights[i], colormapped || glow ? 0 : c);
        // The row is replaced by the first sixteen colours, so entry 100 takes colour 4, and
        // everything outside the row is 0. The shirt table does the same from 16.
        EXPECT_EQ(p.bgra_pantsaswhite[i], i >= 96 && i < 112 ? p.bgra_complete[i - 96] : 0);
        EXPECT_EQ(p.bgra_shirtaswhite[i], i >= 16 && i < 32 ? p.bgra_complete[i - 16] : 0);
        const int row = i / 16;
        // The order of the tests decides. Entry 255 is 128 even when it glows, and glow comes
        // before the row tests: with fullbrights from 224, entry 230 is 16, but with none it is in
        // row 14 and gets 1.
        const int flags = i == 0 ? 32 : i == 255 ? 128 : glow ? 16 : row == 1 ? 8 : row == 6 ? 4
                        : row >= 8 && row <= 13 ? 2 : 1;
        EXPECT_EQ(p.featureflags[i], flags);
    }
    // Seven even steps of 255 / 7, rounded down: 36.4 gives 36, 72.9 gives 72, and the seventh is
    // 255. Entries 49 to 55 use them over white.
    const unsigned char alphas[7] = {36, 72, 109, 145, 182, 218, 255};
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(p.bgra_embeddedpic[i], i >= 49 && i <= 55 ? 0x00ffffffu | unsigned(alphas[i - 49]) << 24 : 0u) << i;
}

TEST_F(PaletteBuild, TheGamesFileGivesTheTables)
{
    // The 32 bytes past the palette in the larger file must change nothing.
    for (const std::size_t size : {768, 800}) {
        SCOPED_TRACE(size);
        const std::string lmp = PaletteFile(size);
        dir.Write("gfx/palette.lmp", lmp);
        Palette_Build();
        const palette_tables_t &p = palette_tables;
        EXPECT_EQ(std::memcmp(p.rgb, lmp.data(), 768), 0);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(Bytes(p.bgra_complete[i]), BGRA(p.rgb[i], 255)) << i;
        // No colour map has been written, so no colour is fullbright.
        Palette_ExpectDerived(p, 256);
        // Colour-map rows from the palette: the bright end of each row.
        for (int row = 0; row < 16; ++row) {
            SCOPED_TRACE(row);
            // Rows 8 to 13 take their fifth colour and the others their thirteenth, so row 8 gives
            // colour 132 and row 0 gives colour 12.
            EXPECT_EQ(std::memcmp(p.shirt_colormap[row], p.rgb[row * 16 + (row >= 8 && row <= 13 ? 4 : 12)], 3), 0);
            EXPECT_EQ(std::memcmp(p.shirt_scoreboard[row], p.rgb[row * 16 + 8], 3), 0);
        }
        // With no separate pants rows both tables are equal; 48 bytes are 16 rows of three.
        EXPECT_EQ(std::memcmp(p.pants_colormap, p.shirt_colormap, 48), 0);
        EXPECT_EQ(std::memcmp(p.pants_scoreboard, p.shirt_scoreboard, 48), 0);
        for (unsigned int entry : p.bgra_wal)
            ASSERT_EQ(entry, 0u) << "no pics/colormap.pcx";
    }
}

TEST_F(PaletteBuild, AMissingOrShortFileGivesTheBuiltInPalette)
{
    // The missing file has to come first, because the short one stays in the directory once
    // written.
    for (const bool shortfile : {false, true}) {
        SCOPED_TRACE(shortfile);
        if (shortfile)
            dir.Write("gfx/palette.lmp", std::string(767, '\x10'));
        // Fills the tables with junk so that results of the previous round cannot pass for new
        // ones.
        std::memset(&palette_tables, 1, sizeof(palette_tables));
        Palette_Build();
        const palette_tables_t &p = palette_tables;
        EXPECT_EQ(Bytes(p.bgra_complete[0]), std::string({0, 0, 0, char(255)}));
        EXPECT_EQ(Bytes(p.bgra_complete[215]), std::string({char(255), char(255), char(255), char(255)}));
        EXPECT_EQ(Bytes(p.bgra_complete[5]), std::string({char(255), 0, 0, char(255)}));   // blue
        EXPECT_EQ(p.rgb[255][0], 255);
        Palette_ExpectDerived(p, 256);
    }
}

TEST_F(PaletteBuild, TheColourMapNamesTheFullbrightColours)
{
    dir.Write("gfx/palette.lmp", PaletteFile(768));
    // The byte at offset 16384 counts the fullbrights, so 32 puts the first at 256 - 32 = 224. A
    // file of 16385 bytes is the shortest that holds it, and one byte less means none.
    const struct { std::size_t size; int first; } cases[] = {{16385, 224}, {20000, 224}, {16384, 256}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // The filler is 0x40, so a count read from the wrong place would give 192 instead of 224.
        std::string colormap(c.size, '\x40');
        if (c.size > 16384)
            colormap[16384] = 32;
        dir.Write("gfx/colormap.lmp", colormap);
        Palette_Build();
        Palette_ExpectDerived(palette_tables, c.first);
    }
}

TEST_F(PaletteBuild, AColourMapPaletteOverridesTheRows)
{
    dir.Write("gfx/palette.lmp", PaletteFile(768));
    std::string rows(192, '\0');
    // All 192 bytes differ, so no 48-byte block can be mistaken for another.
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = char(255 - i);
    // The file holds four blocks of 48 bytes: shirt colours, shirt scoreboard, pants colours,
    // pants scoreboard. The shirt pair needs 96 bytes and the pants pair 192, and the sizes sit on
    // both sides of each limit.
    const struct { std::size_t size; bool pants; } cases[] = {{95, false}, {96, false}, {191, false}, {192, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        dir.Write("gfx/colormap_palette.lmp", rows.substr(0, c.size));
        Palette_Build();
        const palette_tables_t &p = palette_tables;
        const bool shirt = c.size >= 96;
        EXPECT_EQ(std::memcmp(p.shirt_colormap, rows.data(), 48) == 0, shirt);
        EXPECT_EQ(std::memcmp(p.shirt_scoreboard, rows.data() + 48, 48) == 0, shirt);
        // Without its own blocks the pants row follows the shirt, whether that came from the file
        // (96 and 191 bytes) or from the palette (95).
        EXPECT_EQ(std::memcmp(p.pants_colormap, c.pants ? rows.data() + 96 : (const char *)p.shirt_colormap, 48), 0);
        EXPECT_EQ(std::memcmp(p.pants_scoreboard, c.pants ? rows.data() + 144 : (const char *)p.shirt_scoreboard, 48),
                  0);
    }
}

TEST_F(PaletteBuild, TheWALPaletteIsTheEndOfColormapPCX)
{
    // The filler ahead of the last 768 bytes has another value, so a palette read from a fixed
    // offset or from the start would not match.
    std::string pcx(128 + 50 + 768, '\x11');
    for (int i = 0; i < 768; ++i)
        pcx[pcx.size() - 768 + std::size_t(i)] = char(i * 5 + 1);
    dir.Write("pics/colormap.pcx", pcx);
    Palette_Build();
    const unsigned char *rgb = reinterpret_cast<const unsigned char *>(pcx.data() + pcx.size() - 768);
    for (int i = 0; i < 255; ++i)
        ASSERT_EQ(Bytes(palette_tables.bgra_wal[i]), BGRA(rgb + 3 * i, 255)) << i;
    EXPECT_EQ(palette_tables.bgra_wal[255], 0u) << "transparent whatever the file says";
    // One byte too short for a palette. The build must also clear the entries left by the good
    // file before it.
    dir.Write("pics/colormap.pcx", std::string(767, '\x22'));
    Palette_Build();
    for (unsigned int entry : palette_tables.bgra_wal)
        ASSERT_EQ(entry, 0u);
}

TEST_F(PaletteBuild, TextureGammaSwitchesPassThePaletteThroughTheirTable)
{
    const std::string lmp = PaletteFile(768);
    dir.Write("gfx/palette.lmp", lmp);
    const struct {
        std::vector<const char *> args;
        double gamma, scale, base;
    } cases[] = {
        {{"tolva", "-texgamma", "2"}, 2, 1, 0},
        {{"tolva", "-texcontrast", "0.5", "-texbrightness", "0.25"}, 1, 0.5, 0.25},
        {{"tolva", "-texgamma", "99", "-texbrightness", "-1"}, 10, 1, 0},   // bounded
        {{"tolva", "-texgamma"}, 1, 1, 0},                                   // no value: the default
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
        // Palette_Build reads the switches from program_args, so they are set before each build.
        program_args = {int(c.args.size()), c.args.data()};
        Palette_Build();
        for (int i = 0; i < 256; ++i)
            for (int channel = 0; channel < 3; ++channel) {
                // The cast is needed because a plain char may be signed, and bytes above 127 would
                // turn negative.
                const double in = (unsigned char)lmp[std::size_t(i * 3 + channel)] / 255.0;
                // With gamma 2 a byte of 3 becomes sqrt(3 / 255) * 255, about 27.7. With contrast
                // 0.5 and brightness 0.25 it becomes 1.5 + 63.75 = 65.25. The upper bound of 1
                // keeps bright colours from passing 255.
                const double expected = std::fmin(std::pow(in, 1 / c.gamma) * c.scale + c.base, 1) * 255;
                const unsigned char got = Bytes(palette_tables.bgra_complete[i])[std::size_t(2 - channel)];
                // Red is byte 2 and blue byte 0 of an entry, hence the 2 - channel above. The
                // tolerance of 1 admits either rounding or truncation.
                ASSERT_NEAR(got, expected, 1) << "colour " << i << " channel " << channel;
            }
    }
}

} // namespace
