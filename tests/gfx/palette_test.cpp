// The palette: the game's own file when it is there, else the built-in one,
// and the two B, G, R, A tables made from it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/process_fixture.h"
#include "gfx/palette.h"

namespace {

class PaletteInit : public testing::Test {
    enginestate_guard_t engine_state;
protected:
    void SetUp() override
    {
        std::memcpy(saved_rgb, palette_rgb, sizeof(saved_rgb));
        std::memcpy(saved_complete, palette_bgra_complete, sizeof(saved_complete));
        std::memcpy(saved_transparent, palette_bgra_transparent, sizeof(saved_transparent));
        Memory_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        FS_AddGameDirectory((dir.path() + "/").c_str());
    }
    void TearDown() override
    {
        std::memcpy(palette_rgb, saved_rgb, sizeof(saved_rgb));
        std::memcpy(palette_bgra_complete, saved_complete, sizeof(saved_complete));
        std::memcpy(palette_bgra_transparent, saved_transparent, sizeof(saved_transparent));
    }
    // The bytes of a table entry in memory order.
    static std::string Bytes(unsigned int entry) { return std::string(reinterpret_cast<const char *>(&entry), 4); }

    temp_dir_t dir;
    unsigned char saved_rgb[256][3];
    unsigned int saved_complete[256];
    unsigned int saved_transparent[256];
};

TEST_F(PaletteInit, TheGamesFileGivesTheTables)
{
    std::string lmp(768, '\0');
    for (int i = 0; i < 768; ++i)
        lmp[std::size_t(i)] = char(i * 7);
    dir.Write("gfx/palette.lmp", lmp);
    Palette_Init();
    EXPECT_EQ(std::memcmp(palette_rgb, lmp.data(), 768), 0);
    EXPECT_EQ(Bytes(palette_bgra_complete[1]), std::string({char(5 * 7), char(4 * 7), char(3 * 7), char(255)}));
    EXPECT_EQ(palette_bgra_transparent[1], palette_bgra_complete[1]);
    EXPECT_EQ(Bytes(palette_bgra_complete[255]).substr(3), std::string(1, char(255)));
    EXPECT_EQ(palette_bgra_transparent[255], 0u);
}

TEST_F(PaletteInit, AMissingOrShortFileGivesTheBuiltInPalette)
{
    for (const bool shortfile : {false, true}) {
        SCOPED_TRACE(shortfile);
        if (shortfile)
            dir.Write("gfx/palette.lmp", std::string(767, '\x10'));
        std::memset(palette_rgb, 1, sizeof(palette_rgb));
        Palette_Init();
        EXPECT_EQ(Bytes(palette_bgra_complete[0]), std::string({0, 0, 0, char(255)}));
        EXPECT_EQ(Bytes(palette_bgra_complete[215]), std::string({char(255), char(255), char(255), char(255)}));
        EXPECT_EQ(Bytes(palette_bgra_complete[5]), std::string({char(255), 0, 0, char(255)}));   // blue
        EXPECT_EQ(palette_rgb[255][0], 255);
        EXPECT_EQ(palette_bgra_transparent[255], 0u);
    }
}

} // namespace
