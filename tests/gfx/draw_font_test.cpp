// Font slots: the initial titles, FindFont growing in blocks that stay put,
// "loadfont" and its arguments, the sheet fallbacks and width files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/process_fixture.h"
#include "fixtures/texture_module.h"
#include "gfx/draw.h"
#include "gfx/gl_textures.h"
#include "models/wad.h"

namespace {

// Brings the font code up in two steps. SetUp prepares memory, commands, the file system and the
// initial slots, and a test calls Start when it needs sheets, so the state before the draw module
// starts can be tested as well. Tests write sheets and width files into the temporary game
// directory, feed command lines through Run, then read the global fonts array and compare the
// printed text.
class DrawFont : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        FS_AddGameDirectory((dir.path() + "/").c_str());
        Cvar_RegisterVariable(&developer);
        cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
        TextureModule_Start(3);
        Font_Init();
        GL_Draw_Init();
    }
    void TearDown() override
    {
        // Some tests never call Start, so the draw module is shut down only when it was started.
        if (started)
            gl_draw_shutdown();
        W_UnloadAll();
        TextureModule_Stop();
    }
    void Start()
    {
        // The startup messages are captured and dropped, which keeps them out of the test output.
        Capture_Printed([] { gl_draw_start(); });
        started = true;
    }
    static std::string Run(const std::string &line)
    {
        // The command runs inside the capture, so the returned text is what this one line printed
        // and tests can compare it whole.
        return Capture_Printed([&] { Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, false); });
    }
    // A 1 x 1 opaque TGA: enough to be a sheet picture.
    void WriteSheet(const std::string &name) const
    {
        std::string f(18, '\0');
        // TGA header fields: type 2 is uncompressed true colour, bytes 12 and 14 are the low bytes
        // of width and height, then come 32 bits a pixel and 8 alpha bits. One opaque white pixel
        // follows the 18 bytes.
        f[2] = 2, f[12] = 1, f[14] = 1, f[16] = 32, f[17] = 8;
        dir.Write(name + ".tga", f + std::string(4, '\xff'));
    }

    temp_dir_t dir;
    bool started = false;
};

TEST_F(DrawFont, SlotsStartTitledAndGrowInBlocksThatStayPut)
{
    const char *titles[] = {"default", "console", "sbar", "notify", "chat", "centerprint", "infobar", "menu",
                            "user0", "user1", "user2", "user3", "user4", "user5", "user6", "user7"};
    // An assertion rather than an expectation, because the loop below indexes 16 slots.
    ASSERT_EQ(numfonts, 16);
    for (int i = 0; i < 16; ++i)
        EXPECT_STREQ(fonts[i].title, titles[i]);
    EXPECT_EQ(FindFont("sbar", false), &fonts[FONT_SBAR]);
    // With false the call is a pure lookup, so an unknown title gives null and takes no slot.
    EXPECT_EQ(FindFont("new", false), nullptr);
    draw_font_t *console = &fonts[FONT_CONSOLE];
    // The growth message is printed with developer_font set, and the test needs it to see the step
    // from 16 to 24.
    Cvar_SetValueQuick(&developer_font, 1);
    draw_font_t *made = nullptr;
    EXPECT_EQ(Capture_Printed([&] { made = FindFont("new", true); }), "FindFont: enlarging fonts buffer (16 -> 24)\n");
    EXPECT_EQ(numfonts, 24);
    // All 16 slots had titles, so the new one is the first slot of the added block.
    EXPECT_EQ(made, &fonts[16]);
    EXPECT_STREQ(made->title, "new");
    for (int i = 0; i < 40; ++i)
        FindFont(("more" + std::to_string(i)).c_str(), true);
    // 17 titles were in use and 40 more make 57, which rounds up to 64 in blocks of 8.
    EXPECT_EQ(numfonts, 64);
    // Slots held before the growth are where they were.
    EXPECT_EQ(&fonts[FONT_CONSOLE], console);
    EXPECT_STREQ(console->title, "console");
    EXPECT_EQ(FindFont("new", false), made);
}

TEST_F(DrawFont, LoadfontWithoutArgumentsListsTheSlots)
{
    const std::string printed = Run("loadfont");
    // Searching backwards from position 0 can match only there, so a result of 0 means the text
    // starts with this string.
    EXPECT_EQ(printed.rfind("Available font commands:\n  loadfont default gfx/tgafile[...] [custom switches] "
                            "[sizes...]\n  loadfont console gfx/tgafile[...] [custom switches] [sizes...]\n", 0),
              0u) << printed;
    EXPECT_NE(printed.find("  loadfont user7 gfx/tgafile"), std::string::npos);
    EXPECT_NE(printed.find("\n voffset x : offset all chars vertical when rendering, this is multiplied to "
                           "character height\n"),
              std::string::npos);
}

TEST_F(DrawFont, LoadfontArgumentsSetTheFaceFallbacksSizesAndScale)
{
    Start();
    // A comma separates the face from its fallbacks and a colon gives the face index. The repeated
    // 12 is stored once, so the sizes are 8, 12, 16 and then -1 for an unused entry.
    Run("loadfont menu gfx/a:2,gfx/b:1 8 12 12 16 scale 1.5");
    const draw_font_t &menu = fonts[FONT_MENU];
    EXPECT_STREQ(menu.filename, "gfx/a");
    EXPECT_EQ(menu.face, 2);
    EXPECT_STREQ(menu.fallbacks[0], "gfx/b");
    EXPECT_EQ(menu.fallbackfaces[0], 1);
    EXPECT_STREQ(menu.fallbacks[1], "");
    const float sizes[] = {8, 12, 16, -1};
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(menu.sizes[i], sizes[i]) << i;
    EXPECT_FLOAT_EQ(menu.settings.scale, 1.5f);
    // The widest character is 1 wide and maxwidth includes the scale, so 1 * 1.5 gives 1.5.
    EXPECT_FLOAT_EQ(menu.maxwidth, 1.5f);
    ASSERT_NE(menu.sheet, nullptr);        // neither picture exists: the built-in sheet
    EXPECT_EQ(R_TextureWidth(menu.sheet), 256);

    // Sizes are clamped to 0.002 through 999 before duplicates are dropped: 0.001 becomes 0.002
    // and 1000 becomes 999, so the two values that follow add nothing and the third entry stays
    // -1.
    Run("loadfont chat x 0.001 1000 0.002 999 voffset 0.25");
    EXPECT_FLOAT_EQ(fonts[FONT_CHAT].sizes[0], 0.002f);
    EXPECT_FLOAT_EQ(fonts[FONT_CHAT].sizes[1], 999);
    EXPECT_FLOAT_EQ(fonts[FONT_CHAT].sizes[2], -1);
    EXPECT_FLOAT_EQ(fonts[FONT_CHAT].settings.voffset, 0.25f);

    std::string line = "loadfont fresh gfx/c,gfx/d,gfx/e,gfx/f,gfx/g,";
    // Seventeen sizes are one more than a slot holds. The warning must not stop the parsing, since
    // the scale after them still has to take effect.
    for (int i = 1; i <= 17; ++i)
        line += " " + std::to_string(i);
    EXPECT_EQ(Run(line + " scale 2"),
              "Warning: specified more than 16 different font sizes, exceding ones are ignored\n");
    // This title is not one of the initial ones, so loadfont itself has to create the slot.
    const draw_font_t *fresh = FindFont("fresh", false);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FLOAT_EQ(fresh->sizes[15], 16);
    EXPECT_FLOAT_EQ(fresh->settings.scale, 2);
    EXPECT_STREQ(fresh->fallbacks[2], "gfx/f");   // the fourth fallback is dropped

    // One argument reloads the slot from the built-in sheet at scale 1, and the console re-wraps.
    con_linewidth = 80;
    Run("loadfont console");
    EXPECT_STREQ(fonts[FONT_CONSOLE].filename, "gfx/conchars");
    EXPECT_FLOAT_EQ(fonts[FONT_CONSOLE].settings.scale, 1);
    EXPECT_EQ(con_linewidth, -1);
}

TEST_F(DrawFont, TheSheetFallsBackAndItsWidthFileGivesTheWidths)
{
    WriteSheet("gfx/second");
    std::string widths = "extraspacing 0.1\n";
    // Widths cycle through 0, 1, 2, 3 and extraspacing adds 0.1 to each, so character 3 becomes
    // 3.1, which is also the maximum.
    for (int i = 0; i < 256; ++i)
        widths += std::to_string(i % 4) + " ";
    dir.Write("gfx/second.width", widths);
    WriteSheet("gfx/ten");
    // Ten widths cover characters 0 to 9, and the remaining ones keep the default width of 1.
    dir.Write("gfx/ten.width", "0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5");
    WriteSheet("gfx/odd");
    // The unknown property is skipped together with its value. If the 3 were left over, it would
    // become the width of character 0 in place of 0.25.
    dir.Write("gfx/odd.width", "bogus 3 scale 2 0.25");
    Start();
    Run("loadfont user0 gfx/missing,gfx/second");
    const draw_font_t &user0 = fonts[FONT_USER];
    // The built-in sheet is 256 wide, so a width of 1 proves that the written TGA was used.
    EXPECT_EQ(R_TextureWidth(user0.sheet), 1);     // the fallback's picture
    for (int i : {0, 1, 3, 255})
        EXPECT_FLOAT_EQ(user0.widthof[i], float(i % 4) + 0.1f) << i;
    EXPECT_FLOAT_EQ(user0.maxwidth, 3.1f);

    Run("loadfont user1 gfx/ten");
    EXPECT_FLOAT_EQ(fonts[FONT_USER + 1].widthof[9], 0.5f);
    EXPECT_FLOAT_EQ(fonts[FONT_USER + 1].widthof[10], 1);
    EXPECT_FLOAT_EQ(fonts[FONT_USER + 1].widthof[255], 1);

    EXPECT_EQ(Run("loadfont user2 gfx/odd"), "Warning: skipped unknown font property bogus\n");
    EXPECT_FLOAT_EQ(fonts[FONT_USER + 2].settings.scale, 2);
    EXPECT_FLOAT_EQ(fonts[FONT_USER + 2].widthof[0], 0.25f);
    // Characters without a listed width stay at 1, and the scale of 2 makes the maximum 2. The
    // widthof entries themselves are not scaled.
    EXPECT_FLOAT_EQ(fonts[FONT_USER + 2].maxwidth, 2);
}

TEST_F(DrawFont, LoadingBeforeTheModuleStartsOnlyRecordsTheNameAndSettings)
{
    Draw_LoadFont(1, "gfx/early", &fonts[FONT_SBAR], 0, 0.5f);
    EXPECT_STREQ(fonts[FONT_SBAR].filename, "gfx/early");
    EXPECT_FLOAT_EQ(fonts[FONT_SBAR].settings.scale, 1);   // 0 or less becomes 1
    EXPECT_EQ(fonts[FONT_SBAR].sheet, nullptr);
    Start();                               // the start keeps the recorded name
    EXPECT_STREQ(fonts[FONT_SBAR].filename, "gfx/early");
    EXPECT_FLOAT_EQ(fonts[FONT_SBAR].settings.voffset, 0.5f);
    EXPECT_NE(fonts[FONT_SBAR].sheet, nullptr);
    // A slot with no recorded name gets one made from its title when the module starts.
    EXPECT_STREQ(fonts[FONT_NOTIFY].filename, "gfx/font_notify");
}

} // namespace
