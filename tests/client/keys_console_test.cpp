// The console's input line and the chat line: editing, pasting, scrolling,
// the command history with its search and its file, and a long run of random
// keys that must keep both lines whole.
#include <gtest/gtest.h>

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/keys.h"
#include "client/keys_console.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/utf8lib.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"
#include "screen/cl_screen.h"

namespace {

// Drives the console's line editor and the chat line by calling Key_Console and Key_Message
// directly, then checks the global buffers they edit. The fixture guards the engine state, makes a
// temporary game and initialises the keys and the screen for each test. Its helpers set up a line
// and cursor, hold Ctrl or Shift for a single press, and throw away what Enter leaves in the
// command buffer. The input line, the insert flag, the chat buffer and keys.history are globals
// that carry over between the steps of one test, so the order of presses matters. The two tests
// that paste also start SDL's video subsystem, which its clipboard needs.
class KeyConsole : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
    // Members are destroyed in reverse order, so the temporary game goes away before the engine
    // state guard does its reset.
    tempgame_t game{"keyconsole"};
protected:
    void SetUp() override
    {
        Key_Init();
        SCR_Init();
        Cvar_RegisterVariable(&con_textsize);
        sys_colortranslation.integer = 2;  // colour codes printed as they are
    }

    static std::string HistoryPath() { return std::string(fs_writedir) + "/" + KEY_HISTORY_FILE; }
    // The text includes the prompt character, which lives at key_line[0]. The cursor is a byte
    // offset, not a count of characters, and a negative one means the end of the text: "]abc"
    // alone gives 4.
    static void Line(const char *text, int cursor = -1)
    {
        Str_SNPrintf(key_line, sizeof(key_line), "%s", text);
        key_linepos = cursor < 0 ? int(std::strlen(key_line)) : cursor;
    }
    // The modifiers are read from keys.keydown, so they are set just before the call and cleared
    // after it; otherwise a held Ctrl would leak into the next press.
    static void Press(int key, int character = 0, bool ctrl = false, bool shift = false)
    {
        keys.keydown[K_CTRL] = ctrl;
        keys.keydown[K_SHIFT] = shift;
        Key_Console(key, character);
        keys.keydown[K_CTRL] = keys.keydown[K_SHIFT] = 0;
    }
    // Types the text and presses Enter; the command buffer is emptied unrun.
    static void Enter(const char *text)
    {
        Line(std::string("]").append(text).c_str());
        // The capture is used only to swallow the echo of the line.
        Capture_PrintedPlain([] { Press(K_ENTER); });
        cmd_text.readcount = cmd_text.cursize = 0;
    }
    // Index 0 is the oldest entry, so the result runs from oldest to newest.
    static std::vector<std::string> History()
    {
        std::vector<std::string> lines;
        for (int i = 0; i < keys.history.lines_count; i++)
            lines.emplace_back(ConRing_GetLine(&keys.history, i));
        return lines;
    }
};

TEST_F(KeyConsole, EditingKeysChangeTheLineAndTheCursor)
{
    // The rows with two- and three-byte characters need UTF-8 on; the part after the loop turns it
    // off.
    utf8_enable.integer = 1;
    const struct {
        const char *name;
        const char *line;
        // Offset 1 is the first place after the prompt and the lowest the cursor may reach, as the
        // backspace, home and Ctrl+U rows show.
        int cursor;
        // 0 overwrites and 1 inserts. Overwriting replaces a character, not a byte count: on "]ab"
        // at 2, the three-byte 0x20AC takes the place of b and moves the cursor to 2 + 3 = 5.
        int insert;
        // The key picks an editing action and the character is what gets typed, so a row may type
        // with key 0, or edit with character 0.
        int key, character;
        bool ctrl, shift;
        const char *after;
        // Colour codes are crossed as a unit with Shift: in "]a^xF00" the cursor goes from 7 to 2,
        // over all five bytes. In "]^1^2ab" it goes from 1 to 6, over both codes and the a that
        // follows them.
        int aftercursor;
    } cases[] = {
        {"overwrite", "]abc", 2, 0, 'x', 'x', false, false, "]axc", 3},
        {"overwrite past the end", "]ab", 2, 0, 0, 0x20AC, false, false, "]a\xe2\x82\xac", 5},
        {"insert", "]abc", 2, 1, 'x', 'x', false, false, "]axbc", 3},
        {"keypad arrow types", "]ab", 3, 1, 161, '4', false, false, "]ab4", 4},
        {"control characters type nothing", "]ab", 3, 1, 'a', 1, false, false, "]ab", 3},
        {"backspace a whole character", "]a\xc3\xa9", 4, 1, K_BACKSPACE, 0, false, false, "]a", 2},
        {"backspace at the prompt", "]ab", 1, 1, K_BACKSPACE, 0, false, false, "]ab", 1},
        {"ctrl+h", "]ab", 3, 1, 'h', 0, true, false, "]a", 2},
        {"delete", "]a\xc3\xa9z", 2, 1, K_DEL, 0, false, false, "]az", 2},
        {"ctrl+left to the word", "]say hello  world", 17, 1, K_LEFTARROW, 0, true, false, "]say hello  world", 12},
        {"ctrl+left to the start", "]  say", 6, 1, K_LEFTARROW, 0, true, false, "]  say", 3},
        {"ctrl+right past separators", "]say hello", 1, 1, K_RIGHTARROW, 0, true, false, "]say hello", 5},
        {"shift+left over a colour", "]a^1", 4, 1, K_LEFTARROW, 0, false, true, "]a^1", 2},
        {"shift+left over a direct colour", "]a^xF00", 7, 1, K_LEFTARROW, 0, false, true, "]a^xF00", 2},
        {"shift+right over colours", "]^1^2ab", 1, 1, K_RIGHTARROW, 0, false, true, "]^1^2ab", 6},
        {"left over a character", "]\xc3\xa9", 3, 1, K_LEFTARROW, 0, false, false, "]\xc3\xa9", 1},
        {"right over a character", "]\xc3\xa9", 1, 1, K_RIGHTARROW, 0, false, false, "]\xc3\xa9", 3},
        {"home", "]abc", 3, 1, K_HOME, 0, false, false, "]abc", 1},
        {"end", "]abc", 1, 1, K_END, 0, false, false, "]abc", 4},
        {"ctrl+u", "]abc", 2, 1, 'u', 0, true, false, "]", 1},
        {"a stray continuation byte", "]\x80", 2, 1, K_BACKSPACE, 0, false, false, "]", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Line(c.line, c.cursor);
        // Set for each row, because key_insert is global and the row before may have left the
        // other mode.
        key_insert = c.insert;
        Press(c.key, c.character, c.ctrl, c.shift);
        EXPECT_STREQ(key_line, c.after);
        EXPECT_EQ(key_linepos, c.aftercursor);
    }
    // With UTF-8 off a character is its low byte; one whose byte is 0 types nothing.
    utf8_enable.integer = 0;
    Line("]a");
    // 0x100 has the low byte 0x00 and is dropped, while 0xE0E9 has 0xE9 and adds that single byte,
    // so the cursor moves from 2 to 3 only once.
    Press('x', 0x100);
    Press('x', 0xE0E9);
    EXPECT_STREQ(key_line, "]a\xe9");
    EXPECT_EQ(key_linepos, 3);
    // The chat line follows the same rule: the low byte of 0x1F600 is 0, so only the b arrives.
    Key_Message('x', 0x1F600);
    Key_Message('x', 'b');
    EXPECT_STREQ(chat_buffer, "b");
    EXPECT_EQ(chat_bufferpos, 1u);
}

TEST_F(KeyConsole, ATypedLineStopsAtTheLineSize)
{
    // The prompt and MAX_INPUTLINE - 2 letters make MAX_INPUTLINE - 1 bytes, which with the
    // terminator fill key_line exactly.
    std::string full = "]" + std::string(MAX_INPUTLINE - 2, 'a');
    Line(full.c_str(), 2);
    Press('b', 'b');
    EXPECT_EQ(std::string(key_line), full);    // insert refused
    key_insert = 0;
    Press('b', 'b');
    EXPECT_EQ(key_line[2], 'b');               // overwrite inside the line
    key_insert = 1;
    utf8_enable.integer = 1;
    // Frees exactly one byte, enough for an ASCII letter but not for the two bytes of 0xE9. The
    // length check below shows that no half of the character is written.
    full.resize(MAX_INPUTLINE - 2);
    Line(full.c_str());
    Press('b', 0xE9);                          // two bytes where one is free
    EXPECT_EQ(std::strlen(key_line), std::size_t(MAX_INPUTLINE - 2));
    Cvar_Get("keytest_value", std::string(100, 'v').c_str(), 0, nullptr);
    // The name ends at offset 14, where the cursor is put. The line is 14 + MAX_INPUTLINE - 60 =
    // MAX_INPUTLINE - 46 bytes long, so the 100-byte value cannot fit behind it.
    Line((std::string("]keytest_value") + std::string(MAX_INPUTLINE - 60, ' ')).c_str(), 14);
    EXPECT_EQ(Capture_PrintedPlain([] { Press(K_TAB, 0, true); }), "Couldn't append cvar value, edit line too long.\n");
    // Offset 8 lies inside the name, which starts at 6. Ctrl+Tab still finds the whole name and
    // puts a space and the value at the end of the line.
    Line("]echo keytest_value", 8);
    Press(K_TAB, 0, true);
    EXPECT_EQ(std::string(key_line), "]echo keytest_value " + std::string(100, 'v'));
    Cvar_Get("keytest_secret", "hunter2", CVAR_PRIVATE, nullptr);   // a private value stays unshown
    Line("]echo keytest_secret", 8);
    Press(K_TAB, 0, true);
    EXPECT_EQ(std::string(key_line), "]echo keytest_secret");
}

TEST_F(KeyConsole, ScrollKeysMoveTheConsoleTextEvenWithATextSizeBelowOne)
{
    const struct {
        float textsize;
        int key;
        bool ctrl, shift;
        // Page keys move half the height of 480 less 3 rows, or with Ctrl a quarter less 1. A text
        // size of 0 or below is divided as 1, which gives 480 / 2 / 1 - 3 = 237 and 480 / 4 / 1 -
        // 1 = 119.
        int rows;
    } cases[] = {
        {8, K_PGUP, false, false, 27},           // 480 / 2 / 8 - 3
        {8, K_PGUP, true, false, 14},            // 480 / 4 / 8 - 1
        {8, K_MWHEELUP, false, true, 14},
        {8, K_MWHEELUP, false, false, 5},
        {8, K_MWHEELUP, true, false, 1},
        {0, K_PGUP, false, false, 237},          // counted as 1
        {-4, K_PGUP, true, false, 119},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.textsize << " " << c.key << " " << c.ctrl << c.shift);
        Cvar_SetValueQuick(&con_textsize, c.textsize);
        con_backscroll = 0;
        Press(c.key, 0, c.ctrl, c.shift);
        EXPECT_EQ(con_backscroll, c.rows);
        // The opposite key must undo the same number of rows, so the scroll ends at 0 again.
        Press(c.key == K_PGUP ? K_PGDN : K_MWHEELDOWN, 0, c.ctrl, c.shift);
        EXPECT_EQ(con_backscroll, 0);
    }
    Press(K_HOME, 0, true);
    EXPECT_EQ(con_backscroll, 1048576);
    // One step below the limit, so the first press reaches 128 and the second, from the keypad,
    // has to leave it there.
    Cvar_SetValueQuick(&con_textsize, 127);
    Press('+', '+', true);
    EXPECT_EQ(con_textsize.integer, 128);
    Press(171, 0, true);                       // KP_PLUS: no more past 128
    EXPECT_EQ(con_textsize.integer, 128);
    Press('0', '0', true);
    EXPECT_EQ(con_textsize.integer, 8);
}

TEST_F(KeyConsole, PastedLinesJoinWithSemicolons)
{
    // SDL picks its video driver when the subsystem starts, so the variable must be set before
    // that call. The offscreen driver lets the clipboard work without a display.
    ASSERT_EQ(setenv("SDL_VIDEODRIVER", "offscreen", 1), 0);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    const struct {
        // A CR LF pair ends up as a semicolon and a space, while a lone CR, a lone LF and a
        // backspace each become one semicolon.
        const char *clip;
        const char *after;
    } cases[] = {
        {"echo a\r\necho b", "]xecho a; echo by"},
        {"a\rb\nc\bd", "]xa;b;c;dy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clip);
        ASSERT_EQ(SDL_SetClipboardText(c.clip), 0);
        // The cursor stands between x and y, so the result shows that the paste goes in at the
        // cursor and leaves it just before the y.
        Line("]xy", 2);
        Press('v', 'v', true);
        EXPECT_STREQ(key_line, c.after);
        EXPECT_EQ(key_linepos, int(std::strlen(c.after)) - 1);
    }
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

TEST_F(KeyConsole, TheHistoryKeepsNoQuitAndNoSecret)
{
    const struct {
        const char *line;
        // Names are compared as whole words, so "quitter" and "rcon_passwords x" stay. Each
        // command of a line counts, but a semicolon inside quotes starts no new command, and a
        // secret's name as an argument of echo does not drop the line.
        bool kept;
    } cases[] = {
        {"quit", false},
        {"quit now", false},
        {"quitter", true},
        {"rcon_password x", false},
        {"rcon_password", false},
        {"rcon_passwords x", true},
        {"set rcon_password x", false},
        {"seta rcon_password x", false},
        {"toggle rcon_password", false},
        {"echo a; rcon_password x", false},
        {"echo a;rcon_password x", false},
        {"  rcon_password x", false},
        {"echo \"a; rcon_password x\"", true},
        {"echo rcon_password", true},
        {"set other x", true},
        {"", false},
    };
    // Registered before the first line is entered, so that the rows are judged with the private
    // cvar in place.
    Cvar_Get("rcon_password", "", CVAR_PRIVATE, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Starting from an empty ring makes the count after Enter either 0 or 1.
        ConRing_Clear(&keys.history);
        Enter(c.line);
        EXPECT_EQ(keys.history.lines_count, c.kept ? 1 : 0);
        // The predicate takes the line without its prompt and must agree with what Enter did.
        EXPECT_EQ(Key_History_Keeps(c.line), c.kept);
    }
}

// The echo of a line that holds a secret shows its first word, never the value.
TEST_F(KeyConsole, TheEchoShowsNoSecret)
{
    const struct {
        const char *line;
        // One secret shortens the whole line to its first word, even when that word belongs to a
        // harmless command before the semicolon. "quit now" is echoed in full although the history
        // drops it.
        const char *echo;
    } cases[] = {
        {"rcon_password hunter2", "]rcon_password ...\n"},
        {"  set rcon_password hunter2", "]set ...\n"},
        {"echo a;private_key hunter2", "]echo ...\n"},
        {"say hunter2", "]say hunter2\n"},
        {"quit now", "]quit now\n"},
    };
    for (const char *name : {"rcon_password", "private_key"})
        Cvar_Get(name, "", CVAR_PRIVATE, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Line(std::string("]").append(c.line).c_str());
        EXPECT_EQ(Capture_PrintedPlain([] { Press(K_ENTER); }), c.echo);
        cmd_text.readcount = cmd_text.cursize = 0;
    }
}

TEST_F(KeyConsole, HistoryBrowsingComesBackToTheTypedText)
{
    Line("]typed");
    Press(K_UPARROW);
    EXPECT_STREQ(key_line, "]typed");          // an empty history
    for (const char *line : {"first", "second"})
        Enter(line);
    // Enter has used up the line, so the text to come back to is typed again before browsing
    // starts.
    Line("]typed");
    Press(K_UPARROW);
    EXPECT_STREQ(key_line, "]second");
    Press(K_UPARROW);
    // One press more than there are entries: the browsing stays on the oldest line.
    Press(K_UPARROW);
    EXPECT_STREQ(key_line, "]first");
    EXPECT_EQ(key_linepos, 6);
    Press(K_DOWNARROW);
    EXPECT_STREQ(key_line, "]second");
    // Going down past the newest entry brings back the text saved when browsing began, and
    // history_line returns to -1, its value outside browsing.
    Press(K_DOWNARROW);
    EXPECT_STREQ(key_line, "]typed");
    EXPECT_EQ(keys.history_line, -1);
    // Ctrl with the comma jumps to the oldest entry and with the full stop to the newest, without
    // passing through those between.
    Press(',', ',', true);
    EXPECT_STREQ(key_line, "]first");
    Press('.', '.', true);
    EXPECT_STREQ(key_line, "]second");
}

TEST_F(KeyConsole, HistorySearchFindsTheNewestMatchAndUpTakesIt)
{
    // The entries get the numbers 1 to 4 that the expected listings show.
    for (const char *line : {"map one", "echo x", "MAP two", "say hi"})
        Enter(line);
    Line("]map");
    // The search takes its pattern from the typed line, ignores case and starts at the newest
    // entry, so "map" finds number 3 first. Pressing again goes on to the older number 1, and
    // Shift turns back to 3. The line itself stays as typed until Up fetches the last match.
    EXPECT_EQ(Capture_PrintedPlain([] { Press('r', 'r', true); }), "^2   3^7 MAP two\n");
    EXPECT_STREQ(key_line, "]map");
    EXPECT_EQ(Capture_PrintedPlain([] { Press('r', 'r', true); }), "^2   1^7 map one\n");
    EXPECT_EQ(Capture_PrintedPlain([] { Press('r', 'r', true, true); }), "^2   3^7 MAP two\n");
    Press(K_UPARROW);
    EXPECT_STREQ(key_line, "]MAP two");
    // Wildcards are allowed in the pattern, and Ctrl+F lists the matches from oldest to newest,
    // unlike the step-by-step search.
    Line("]m?p*");
    EXPECT_EQ(Capture_PrintedPlain([] { Press('f', 'f', true); }),
              "History commands containing \"m?p*\":\n^3   1^7 map one\n^2   3^7 MAP two\n2 results\n\n");
    // The argument limits the listing to the last entries, which keep their own numbers 3 and 4.
    EXPECT_EQ(Capture_PrintedPlain([] { Cmd_ExecuteString("history 2", CMD_SRC_CONSOLE, true); }),
              "^3   3^7 MAP two\n^3   4^7 say hi\n\n");
    Cmd_ExecuteString("history -c", CMD_SRC_CONSOLE, true);
    EXPECT_EQ(Capture_PrintedPlain([] { Cmd_ExecuteString("history", CMD_SRC_CONSOLE, true); }), "\n");
}

TEST_F(KeyConsole, TheHistoryFileIsReadAtEverySeparatorAndWrittenOldestFirst)
{
    // Shutdown writes the history file, so it has to run before the test puts its own file in
    // place.
    Key_History_Shutdown();
    const std::string longline(20000, 'L');
    // The NUL is added as a char, since a string literal converted to std::string would end at it.
    // It separates entries like CR and LF do, and runs of separators make no empty entries.
    const std::string file = std::string("one\r\ntwo\n\n\nthree") + '\0' + "rcon_password p\r" + longline +
                             "\nset rcon_password q\nquit\nfour";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // Key_History_Init reads them.
    std::ofstream(HistoryPath(), std::ios::binary) << file;
    Cvar_Get("rcon_password", "", CVAR_PRIVATE, nullptr);
    Key_History_Init();
    // The overlong line is cut to what an input line can hold, the secret lines and quit are
    // dropped on loading, and "four" counts although no newline follows it.
    const std::vector<std::string> expected = {"one", "two", "three", longline.substr(0, MAX_INPUTLINE - 1), "four"};
    EXPECT_EQ(History(), expected);
    Enter("five");
    Enter("echo a; rcon_password secret");
    Key_History_Shutdown();
    std::stringstream written;
    written << std::ifstream(HistoryPath(), std::ios::binary).rdbuf();
    EXPECT_EQ(written.str(), "one\ntwo\nthree\n" + longline.substr(0, MAX_INPUTLINE - 1) + "\nfour\nfive\n");
    Key_History_Init();                        // for the guard's release
}

TEST_F(KeyConsole, ChatIsSaidToAllOrTheTeamOrRunAsACommand)
{
    const struct {
        // 0 says the text to all, 1 to the team, and -1 takes it as a command.
        int mode;
        const char *printed;
    } cases[] = {
        {0, "Can't \"say  hi there\", not connected\n"},
        {1, "Can't \"say_team hi there\", not connected\n"},
        {-1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // Enter hands the keys back to the game, so the chat destination is set again for each
        // row.
        key_dest = key_message;
        chat_mode = c.mode;
        chat_buffer[0] = 0;
        chat_bufferpos = 0;
        // The wrong last letter is there to be erased, so the message also passes through the chat
        // line's backspace.
        for (const char ch : std::string("hi therx"))
            Key_Message(ch, ch);
        Key_Message(K_BACKSPACE, 0);
        Key_Message('e', 'e');
        EXPECT_STREQ(chat_buffer, "hi there");
        EXPECT_EQ(Capture_PrintedPlain([] { Key_Message(K_ENTER, 13); }), c.printed);
        EXPECT_EQ(key_dest, key_game);
        EXPECT_STREQ(chat_buffer, "");
        EXPECT_EQ(chat_bufferpos, 0u);
    }
}

// Random keys and characters with Ctrl and Shift, insert and overwrite,
// history browsing and search, long pastes with every line end: the lines stay
// whole. ASan watches every byte the editor touches.
TEST_F(KeyConsole, RandomEditingKeepsBothLinesWhole)
{
    ASSERT_EQ(setenv("SDL_VIDEODRIVER", "offscreen", 1), 0);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    // A fixed seed and plain remainders give the same sequence with any standard library, which
    // the standard distributions would not promise, so a failing step can be repeated.
    std::mt19937 random(50);
    const int keylist[] = {K_TAB, K_ENTER, K_KP_ENTER, K_LEFTARROW, K_RIGHTARROW, K_BACKSPACE, K_DEL, K_UPARROW,
                           K_DOWNARROW, K_INS, K_HOME, K_END, K_PGUP, K_PGDN, K_MWHEELUP, 'a', 'v', 'r', 'f', 'h',
                           'u', 'q', 'p', 'n', ',', '.', '^', '1', 'x', K_KP_INS, 163, K_KP_DEL};
    // Includes 0x110000, one past the last Unicode code point, as well as 0 and a control
    // character.
    const std::uint32_t characters[] = {'a', ' ', '^', '1', 'x', 'F', ';', '"', 0xE9, 0x20AC, 0x1F600, 0x10FFFF,
                                        0x110000, 0, 7, 0xE000};
    // The cut-off three-byte sequence and the lone continuation byte put invalid UTF-8 into the
    // line, which the cursor keys must still step through.
    const char *pieces[] = {"\r\n", "\r", "\n", "^1", "^xF0", "\xc3\xa9", "\xe2\x82", "\x80", "abc", ";", "\b"};
    Cvar_Get("rcon_password", "", CVAR_PRIVATE, nullptr);
    const int stdout_fd = dup(1);          // the echoes and listings go nowhere
    const int null_fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(null_fd, 0);
    // Text already buffered must reach the real stdout before descriptor 1 points elsewhere.
    std::fflush(stdout);
    dup2(null_fd, 1);
    // A failed ASSERT returns from the enclosing function. Inside this lambda it ends only the
    // steps, so stdout and SDL are still restored below.
    const auto steps = [&] {
    for (int step = 0; step < 20000; step++) {
        SCOPED_TRACE(step);
        // Switching at each step makes the editor meet bytes in one mode that were typed or pasted
        // in the other.
        utf8_enable.integer = int(random() % 2);
        if (random() % 400 == 0) {
            std::string clip;
            while (clip.size() < 20000)
                clip += pieces[random() % std::size(pieces)];
            ASSERT_EQ(SDL_SetClipboardText(clip.c_str()), 0);
        }
        int key = keylist[random() % std::size(keylist)];
        // A search matches its pattern against every entry: on a line of
        // thousands of bytes that is what costs, not what is tested.
        if ((key == 'r' || key == 'f') && std::strlen(key_line) > 256)
            key = K_END;
        const int character = int(characters[random() % std::size(characters)]);
        const bool ctrl = random() % 3 == 0, shift = random() % 4 == 0;
        if (random() % 5 == 0) {
            // Mode 0 makes Enter say the text; with -1 the random text would be taken as a
            // command.
            chat_mode = 0;
            Key_Message(key, character);
        } else {
            Press(key, character, ctrl, shift);
        }
        // Lines entered by chance are discarded here, so they never run.
        cmd_text.readcount = cmd_text.cursize = 0;
        // The terminator is looked for within the buffer first, because the strlen below would
        // read past an unterminated line.
        const void *lineend = std::memchr(key_line, 0, sizeof(key_line));
        ASSERT_NE(lineend, nullptr);
        ASSERT_EQ(key_line[0], ']');
        ASSERT_GE(key_linepos, 1);
        ASSERT_LE(key_linepos, int(std::strlen(key_line)));
        ASSERT_NE(std::memchr(chat_buffer, 0, sizeof(chat_buffer)), nullptr);
        // The chat position must equal the length: this line is edited only at its end.
        ASSERT_EQ(chat_bufferpos, std::strlen(chat_buffer));
    }
    };
    steps();
    // Flushes what is still buffered into /dev/null before descriptor 1 is pointed back.
    std::fflush(stdout);
    dup2(stdout_fd, 1);
    close(stdout_fd);
    close(null_fd);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

} // namespace
