// console_display_test.cpp - the console's layout seen through the recorded 2D
// calls: width and wrapping, colour codes, scroll-back, backgrounds, the input
// lines, the notify and chat areas; the console's commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/keys.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/console_display.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/utf8lib.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "gfx/draw.h"
#include "screen/cl_screen.h"

namespace {

struct drawn_t {
    drawcallkind_t kind;
    std::string text;                      // a string's bytes or a picture's name
    float x, y;
    int color;                             // colour index on entry
};

std::vector<drawn_t> drawn;

void Record(const drawcall_t &call)
{
    std::string text = call.kind == DRAWCALL_STRING ? std::string(call.text, call.length)
                       : call.text               ? call.text
                                                 : "";
    drawn.push_back({call.kind, text, call.x, call.y, call.color});
}

std::vector<drawn_t> Strings()
{
    std::vector<drawn_t> out;
    for (const drawn_t &d : drawn)
        if (d.kind == DRAWCALL_STRING)
            out.push_back(d);
    return out;
}

// "text@x,y" of every recorded string, to compare layouts in one line.
std::vector<std::string> Layout()
{
    std::vector<std::string> out;
    for (const drawn_t &d : Strings()) {
        std::ostringstream s;
        s << d.text << '@' << d.x << ',' << d.y;
        out.push_back(s.str());
    }
    return out;
}

class ConDisplay : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/condisplay_testXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        writedir = dir;
        Str_SNPrintf(fs_writedir, sizeof(fs_writedir), "%s", dir);
        Memory_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        Cmd_Init();
        for (cvar_t *var : {&developer, &developer_extra, &timestamps, &utf8_enable})
            Cvar_RegisterVariable(var);
        Con_Init();
        SCR_Init();
        GL_Draw_Init();
        // Every glyph one character wide, as the built-in sheet draws.
        for (int i = 0; i < numfonts; ++i) {
            std::fill(std::begin(fonts[i].widthof), std::end(fonts[i].widthof), 1.0f);
            fonts[i].maxwidth = fonts[i].settings.scale = 1;
        }
        cls.state = CA_DISCONNECTED;
        sys_colortranslation.integer = 0;
        drawn.clear();
        draw_recorder = Record;
        Str_SNPrintf(host.versionstring, sizeof(host.versionstring), "ver^1x");
        Con_CheckResize();
        ConRing_Clear(&con);               // start-up messages out of the way
    }
    void TearDown() override
    {
        draw_recorder = nullptr;
        std::filesystem::remove_all(writedir);
    }

    // The console drawn down to lines, without the version text.
    std::vector<std::string> ConsoleText(int lines)
    {
        drawn.clear();
        Con_DrawConsole(lines);
        std::vector<std::string> out = Layout();
        EXPECT_FALSE(out.empty());
        if (!out.empty())
            out.erase(out.begin());
        return out;
    }

    std::vector<std::string> Notify()
    {
        drawn.clear();
        Con_DrawNotify();
        return Layout();
    }

    static void Run(const char *line) { Cmd_ExecuteString(line, CMD_SRC_CONSOLE, false); }
    static conline_t &Line(int i) { return con.lines[(con.lines_first + i) % con.maxlines]; }

    std::string writedir;
};

TEST_F(ConDisplay, CheckResizeClampsSizeAndSetsWidth)
{
    const struct { const char *size; float conwidth; const char *clamped; int linewidth; } cases[] = {
        {"8", 640, "8", 80},
        {"200", 640, "128", 5},
        {"0", 640, "1", 640},
        {"8", 4, "8", 1},                  // never below one character
        {"1", 1e7f, "1", CON_TEXTSIZE / 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        Cvar_SetQuick(&con_textsize, c.size);
        Cvar_SetValueQuick(&vid_conwidth, c.conwidth);
        Con_CheckResize();
        EXPECT_STREQ(con_textsize.string, c.clamped);
        EXPECT_EQ(con_linewidth, c.linewidth);
    }
}

TEST_F(ConDisplay, ResizeForgetsRowsHidesNotifyAndResetsScroll)
{
    Con_Print("plain\n");
    Con_Print("\003chat\n");
    ConsoleText(100);
    ASSERT_EQ(con.lines_count, 2);
    EXPECT_EQ(Line(0).height, 1);
    con_backscroll = 1;
    Con_CheckResize();                     // same width: nothing changes
    EXPECT_EQ(con_backscroll, 1);
    Cvar_SetValueQuick(&vid_conwidth, 320);
    Con_CheckResize();
    EXPECT_EQ(con_linewidth, 40);
    EXPECT_EQ(con_backscroll, 0);
    EXPECT_EQ(Line(0).height, -1);
    EXPECT_TRUE(Line(0).mask & CON_MASK_HIDENOTIFY);
    EXPECT_FALSE(Line(1).mask & CON_MASK_HIDENOTIFY);   // chat stays
}

TEST_F(ConDisplay, WrapsAtTheWidthAndCarriesColourAcrossRows)
{
    Cvar_SetValueQuick(&vid_conwidth, 80);    // ten characters of 8
    Con_Print("aaaa bbbb cccc dddd\n");
    Con_Print("^1red ^^redder and more\n");
    // Newest row just above the input line (100 - 3 * 8), older lines upwards;
    // "^^" is one glyph, so "red ^redder" (11) needs a second row.
    EXPECT_EQ(ConsoleText(100), (std::vector<std::string>{"^7^1red @0,60", "^^redder @0,68", "and more@0,76",
                                                           "^7aaaa bbbb @0,44", "cccc dddd@0,52"}));
    const std::vector<drawn_t> rows = Strings();
    EXPECT_EQ(rows[1].color, -1);           // a line starts with no colour
    EXPECT_EQ(rows[2].color, 1);            // its later rows keep ^1
    EXPECT_EQ(rows[3].color, 1);
    EXPECT_EQ(rows[4].color, -1);
    EXPECT_EQ(Line(0).height, 2);
    EXPECT_EQ(Line(1).height, 3);
}

TEST_F(ConDisplay, VersionTextIsRedRightAlignedAndLiteral)
{
    Con_DrawConsole(200);
    ASSERT_FALSE(drawn.empty());
    const drawn_t version = Strings()[0];
    EXPECT_EQ(version.text, "ver^1x");
    EXPECT_FLOAT_EQ(version.x, 640 - 6 * 8);  // colour codes shown, so all six characters count
    EXPECT_FLOAT_EQ(version.y, 192);
}

TEST_F(ConDisplay, BackscrollStopsAtTheOldestRowAndDeveloperLinesHide)
{
    Con_Print("one\n");
    Con_DevPrint("dev\n");
    Con_Print("two\n");
    Con_Print("three\n");
    con_backscroll = 10;
    EXPECT_EQ(ConsoleText(100), (std::vector<std::string>{"^7one@0,76"}));
    EXPECT_EQ(con_backscroll, 2);
    con_backscroll = 1;
    EXPECT_EQ(ConsoleText(100), (std::vector<std::string>{"^7two@0,76", "^7one@0,68"}));
    Cvar_SetQuick(&developer, "1");
    con_backscroll = 0;
    EXPECT_EQ(ConsoleText(100),
              (std::vector<std::string>{"^7three@0,76", "^7two@0,68", "^7dev@0,60", "^7one@0,52"}));
    // Lines whose last row would lie above the top are not drawn.
    EXPECT_EQ(ConsoleText(36), (std::vector<std::string>{"^7three@0,12", "^7two@0,4"}));
}

TEST_F(ConDisplay, BackgroundLayersFillOrDrawTheirPictures)
{
    Cvar_Get("scr_conalphafactor", "0.5", 0, nullptr);
    Cvar_Get("scr_conalpha2factor", "1", 0, nullptr);
    Cvar_Get("scr_conalpha3factor", "1", 0, nullptr);
    Cvar_Get("scr_conbrightness", "0.75", 0, nullptr);
    Cvar_Get("scr_conscroll2_x", "0.25", 0, nullptr);
    Cvar_Get("scr_conscroll2_y", "-0.5", 0, nullptr);
    host.realtime = 3.5;
    static int loaded;                      // any texture but the placeholder
    Draw_CachePic("gfx/conback2", PICFLAG_NOCLAMP)->texture = reinterpret_cast<rtexture_t *>(&loaded);

    draw_recorder = [](const drawcall_t &call) {
        if (call.kind != DRAWCALL_STRING)
            drawn.push_back({call.kind, call.text ? call.text : "", call.s0, call.t0, int(call.alpha * 100)});
    };
    drawn.clear();
    Con_DrawConsole(100);
    ASSERT_EQ(drawn.size(), 2u);
    // Layer 1 has no picture: black at its alpha, bottom at the console's edge.
    EXPECT_EQ(drawn[0].kind, DRAWCALL_FILL);
    EXPECT_EQ(drawn[0].color, 50);
    // Layer 2 scrolls: 0.25 * 3.5 and -0.5 * 3.5 less their floors. Layer 3 has no picture and no fill.
    EXPECT_EQ(drawn[1].kind, DRAWCALL_SUPERPIC);
    EXPECT_EQ(drawn[1].text, "gfx/conback2");
    EXPECT_FLOAT_EQ(drawn[1].x, 0.875f);
    EXPECT_FLOAT_EQ(drawn[1].y, 0.25f);

    cls.state = CA_CONNECTED;
    cls.signon = SIGNONS;                   // signed on: scr_conalpha (absent, so 0) scales every layer
    drawn.clear();
    Con_DrawConsole(100);
    EXPECT_TRUE(drawn.empty());
}

TEST_F(ConDisplay, InputLineShowsColourCodeBeforeCursorAndBlinksCursor)
{
    const struct { const char *line; int cursor; const char *shown; } cases[] = {
        {"]ab^1cd", 4, "]ab^1^^1cd"},      // caret right before the cursor, then a digit
        {"]a^^1cd", 4, "]a^^1cd"},         // an escaped caret starts no code
        {"]ab^^cd", 4, "]ab^^^^cd"},
        {"]ab^xf0c1d", 6, "]ab^xf0c^^xf0c1d"},   // an RGB code counts wherever the cursor stands in it
        {"]abc^1", 6, "]abc^1"},           // at the end nothing is doubled
        {"]ab^1cd", 1, "]ab^1cd"},
    };
    key_consoleactive = KEY_CONSOLEACTIVE_USER;
    host.realtime = 0.1;                   // the cursor is hidden in even quarter seconds
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Str_SNPrintf(key_line, sizeof(key_line), "%s", c.line);
        key_linepos = c.cursor;
        drawn.clear();
        Con_DrawConsole(100);
        ASSERT_FALSE(Strings().empty());
        EXPECT_EQ(Strings().back().text, c.shown);
        EXPECT_FLOAT_EQ(Strings().back().y, 84);
    }

    host.realtime = 0.3;
    Str_SNPrintf(key_line, sizeof(key_line), "]abc");
    key_linepos = 2;
    for (const int insert : {1, 0}) {
        key_insert = insert;
        drawn.clear();
        Con_DrawConsole(100);
        EXPECT_EQ(Strings().back().text, std::string(1, char(insert ? 141 : 11)));
        EXPECT_FLOAT_EQ(Strings().back().x, 16);
    }
    Cvar_SetQuick(&utf8_enable, "1");
    drawn.clear();
    Con_DrawConsole(100);
    EXPECT_EQ(Strings().back().text, "\xee\x80\x8b");   // U+E00B

    // A long line scrolls left so that the cursor stays in view.
    key_line[0] = ']';
    std::memset(key_line + 1, 'x', 99);
    key_line[100] = '\0';
    key_linepos = 100;
    drawn.clear();
    Con_DrawConsole(100);
    const std::vector<drawn_t> rows = Strings();
    EXPECT_FLOAT_EQ(rows[rows.size() - 2].x, 0.95f * 640 - 800);
}

TEST_F(ConDisplay, NotifyShowsRecentLinesAndChatByArea)
{
    Cvar_SetQuick(&con_notify, "2");
    cl.time = 10;
    Con_Print("old\n");
    cl.time = 12;
    Con_Print("\003chat\n");
    Con_Print("new\n");
    Con_Print("newest\n");
    cl.time = 13.5;                        // "old" is 3.5 s old: past con_notifytime
    // With con_chatpos 0 the notify area sits one chat row below the top.
    EXPECT_EQ(Notify(), (std::vector<std::string>{"^7new@0,8", "^7newest@0,16"}));
    Cvar_SetQuick(&con_notify, "4");
    EXPECT_EQ(Notify(), (std::vector<std::string>{"^7^3chat@0,8", "^7new@0,16", "^7newest@0,24"}));
    EXPECT_EQ(con.lines_count, 4);          // aged lines stay in the console

    // A chat area of 3 rows at the top, lines at its bottom; the notify area below it leaves chat out.
    Cvar_SetQuick(&con_chat, "3");
    EXPECT_EQ(Notify(), (std::vector<std::string>{"^7new@0,32", "^7newest@0,40", "^7^3chat@0,16"}));
    Cvar_SetQuick(&con_chatpos, "-2");     // counted from the bottom of the screen
    EXPECT_EQ(Notify(), (std::vector<std::string>{"^7new@0,0", "^7newest@0,8", "^7^3chat@0,456"}));
    Cvar_SetQuick(&con_chatpos, "2");      // below the notify lines
    EXPECT_EQ(Notify(), (std::vector<std::string>{"^7new@0,0", "^7newest@0,8", "^7^3chat@0,56"}));
    cl.time = 43;                          // past con_chattime too
    EXPECT_TRUE(Notify().empty());
    cl.time = 13.5;

    Cvar_SetQuick(&con_notifyalign, "1");  // right-aligned rows
    Cvar_SetQuick(&con_chat, "0");
    Cvar_SetQuick(&con_notify, "1");
    EXPECT_EQ(Notify(), (std::vector<std::string>{"^7newest@592,0"}));
    Con_ClearNotify();                     // hides all but chat
    EXPECT_EQ(Notify(), (std::vector<std::string>{"^7^3chat@608,0"}));
}

TEST_F(ConDisplay, ChatAreaWrapsWithContinuationAndShowsTheChatLine)
{
    Cvar_SetQuick(&con_chat, "2");
    Cvar_SetQuick(&con_chatwidth, "0.2");      // 128 pixels: sixteen characters
    cl.time = 1;
    Con_Print("\003^2first part second\n");
    // The continuation string leads the wrapped row, whose text keeps the colour.
    EXPECT_EQ(Notify(), (std::vector<std::string>{"^7^3^2first part @0,0", "^3 ... @0,8", "second@40,8"}));
    EXPECT_EQ(Strings()[2].color, 2);
    // One row: the line's last row only, at the area's top.
    Cvar_SetQuick(&con_chat, "1");
    EXPECT_EQ(Notify(), (std::vector<std::string>{"^3 ... @0,0", "second@40,0"}));
    Cvar_SetQuick(&con_chat, "2");

    key_dest = key_message;
    Cvar_SetQuick(&utf8_enable, "1");
    Str_SNPrintf(chat_buffer, sizeof(chat_buffer), "hi");
    const struct { int mode; double realtime; const char *text; } modes[] = {
        {0, 0.0, "say:hi\xee\x80\x8a"},
        {1, 0.25, "say_team:hi\xee\x80\x8b"},
        {-1, 0.5, "]hi\xee\x80\x8a"},
    };
    for (const auto &m : modes) {
        SCOPED_TRACE(m.text);
        chat_mode = m.mode;
        host.realtime = m.realtime;
        const std::vector<std::string> layout = Notify();
        ASSERT_FALSE(layout.empty());
        EXPECT_EQ(layout.back(), std::string(m.text) + "@0,16");   // below the chat area
    }
    // Without a chat area the line goes below the notify rows drawn; a long one scrolls left.
    Cvar_SetQuick(&con_chat, "0");
    std::string longtext(100, 'y');
    Str_SNPrintf(chat_buffer, sizeof(chat_buffer), "%s", longtext.c_str());
    const std::vector<drawn_t> rows = (Notify(), Strings());
    ASSERT_FALSE(rows.empty());
    EXPECT_FLOAT_EQ(rows.back().y, 16);    // notify at 8, one row drawn
    EXPECT_FLOAT_EQ(rows.back().x, 640 - (1 + 100 + 1) * 8);
}

TEST_F(ConDisplay, ChatAndConsoleCommandsSetModesAndToggle)
{
    const struct { const char *line; int mode; const char *buffer; } cases[] = {
        {"messagemode", 0, ""},
        {"messagemode hello there", 0, "hello there "},
        {"messagemode2 team", 1, "team "},
        {"commandmode map f1k1", -1, "map f1k1 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        chat_buffer[0] = '\0';
        chat_bufferpos = 0;
        key_dest = key_game;
        Run(c.line);
        EXPECT_EQ(key_dest, key_message);
        EXPECT_EQ(chat_mode, c.mode);
        EXPECT_STREQ(chat_buffer, c.buffer);
        EXPECT_EQ(chat_bufferpos, std::strlen(c.buffer));
    }

    Con_Print("line\n");
    Run("toggleconsole");
    EXPECT_EQ(key_consoleactive, KEY_CONSOLEACTIVE_USER);
    EXPECT_TRUE(Line(0).mask & CON_MASK_HIDENOTIFY);
    Run("toggleconsole");
    EXPECT_EQ(key_consoleactive, 0);

    Run("clear");
    EXPECT_EQ(con.lines_count, 0);
}

TEST_F(ConDisplay, NoconsoleOnlyCloses)
{
    const char *const argv[] = {"tolva", "-noconsole"};
    program_args = {2, argv};
    Run("toggleconsole");
    EXPECT_EQ(key_consoleactive, 0);
    key_consoleactive = KEY_CONSOLEACTIVE_USER;
    Run("toggleconsole");
    EXPECT_EQ(key_consoleactive, 0);
}

TEST_F(ConDisplay, CondumpWritesTheRingAndRefusesUnsafeNames)
{
    auto read = [&](const char *name) {
        std::ifstream in(writedir + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    Con_Print("^1red line\n");
    Con_Print("second\n");
    Run("condump dump/out.txt");
    EXPECT_EQ(read("dump/out.txt"), "^7^1red line\n^7second\n");
    Cvar_SetQuick(&condump_stripcolors, "1");
    Run("condump plain.txt");
    EXPECT_EQ(read("plain.txt"), "red line\nsecond\n");

    for (const char *line : {"condump ../escape.txt", "condump /tmp/abs.txt", "condump a/./b.txt", "condump",
                             "condump a b"}) {
        SCOPED_TRACE(line);
        const int before = con.lines_count;
        Run(line);
        ASSERT_GT(con.lines_count, before);
        const std::string last = ConRing_GetLine(&con, con.lines_count - 1);
        const bool usage = std::strcmp(line, "condump") == 0 || std::strcmp(line, "condump a b") == 0;
        EXPECT_EQ(last, usage ? "^7usage: condump <filename>"
                              : "^7condump: unable to write file \"" + std::string(line + 8) + "\"");
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(writedir).parent_path() / "escape.txt"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/abs.txt"));
    EXPECT_FALSE(std::filesystem::exists(writedir + "/a"));
}

} // namespace
