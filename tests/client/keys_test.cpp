// Key names, the bindmaps and their commands, the bind lines written to
// config.cfg, and where key events go: console, chat, menu or bindings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client/keys.h"
#include "client/keys_event.h"
#include "core/cmd.h"
#include "core/console_display.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/utf8lib.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"

namespace {

// Checks the path of a key from its name and binding to the place its events end up. The fixture
// starts from a fresh key state in a temporary game. One helper runs console commands and returns
// what they print, another sends an event through Key_Event and returns the commands it queued
// without running them, and a third writes the bindings to a file and reads it back. Bindings, the
// active bindmaps, key_dest and key_consoleactive are global, so the steps of a test build on each
// other, and a press comes before its release.
class Keys : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
    // Destroyed before the guard above, as members go in reverse order.
    tempgame_t game{"keys"};
protected:
    void SetUp() override
    {
        Key_Init();
        sys_colortranslation.integer = 2;  // colour codes printed as they are
    }

    // What the lines printed.
    static std::string Run(const std::string &lines)
    {
        // The commands run inside the capture, so the result holds just their output. Each line
        // needs its newline to end the command.
        return Capture_PrintedPlain([&] {
            Cbuf_AddText(lines.c_str());
            Cbuf_Execute();
        });
    }
    static std::string Queued()
    {
        // The pending text lies between readcount and cursize, so it is copied by length. Setting
        // both to 0 afterwards means a later call sees only new commands.
        const std::string text(reinterpret_cast<const char *>(cmd_text.data) + cmd_text.readcount,
                               std::size_t(cmd_text.cursize - cmd_text.readcount));
        cmd_text.readcount = cmd_text.cursize = 0;
        return text;
    }
    // An empty result means the event queued no command, for instance because the console, the
    // chat or the menu took it.
    static std::string Key(int key, int character, bool down)
    {
        Key_Event(key, character, down);
        return Queued();
    }
    // What Key_WriteBindings wrote into a file of the game directory.
    static std::string WrittenBindings()
    {
        fsfile_t *f = FS_OpenRealFile("binds.cfg", "wb", false);
        EXPECT_TRUE(Key_WriteBindings(f));
        // Closed before the file is opened again, so that the whole text can be read back.
        FS_Close(f);
        std::FILE *in = std::fopen((std::string(fs_writedir) + "/binds.cfg").c_str(), "rb");
        std::string text;
        // c is an int so that a byte of 0xFF stays distinct from EOF.
        for (int c; (c = std::fgetc(in)) != EOF;)
            text += char(c);
        std::fclose(in);
        return text;
    }
};

TEST_F(Keys, NamesAndNumbersTranslateBothWays)
{
    const struct {
        const char *name;
        // Names ignore case, and a single letter gives its lowercase code, so "A" is 97. Any other
        // single character gives its char value: the byte 0xE9 as a signed char is 233 - 256 =
        // -23. Empty and unknown names give -1.
        int keynum;
    } names[] = {
        {"MOUSE1", 512}, {"mOuSe1", 512}, {"A", 97}, {"KP_0", 157}, {"KP_INS", 157}, {"F12", 146},
        {"MOUSE16", 529}, {"AUX32", 815}, {"X360_RIGHT_THUMB_RIGHT", 839}, {"JOY_RIGHT", 843},
        {"MIDINOTE127", 1023}, {"semicolon", 59}, {"", -1}, {"NOSUCHKEY", -1}, {"\xe9", -23},
    };
    for (const auto &n : names) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(Key_StringToKeynum(n.name), n.keynum);
    }
    EXPECT_EQ(Key_StringToKeynum(nullptr), -1);
    const struct {
        // Going back, a number with two names yields one of them: both KP_0 and KP_INS read as
        // 157, which prints as KP_INS. 1024 is one past the last key, 1023.
        int keynum;
        const char *name;
    } numbers[] = {
        {157, "KP_INS"}, {59, "SEMICOLON"}, {65, "A"}, {300, "<UNKNOWN KEYNUM>"}, {-1, "<KEY NOT FOUND>"},
        {9, "TAB"}, {32, "SPACE"}, {34, "QUOTE"}, {126, "TILDE"}, {896, "MIDINOTE0"}, {1024, "<UNKNOWN KEYNUM>"},
        {517, "MOUSE4"}, {768, "JOY1"}, {816, "X360_DPAD_UP"},
    };
    for (const auto &n : numbers) {
        SCOPED_TRACE(n.keynum);
        // Two bytes suffice for a one-character name and its terminator; longer names such as
        // SEMICOLON come back whole in spite of the small buffer.
        char buffer[2];
        EXPECT_STREQ(Key_KeynumToString(n.keynum, buffer, sizeof(buffer)), n.name);
    }
    // There is room for the terminator but not for the letter, so the result is the unknown name.
    char one[1];
    EXPECT_STREQ(Key_KeynumToString('a', one, sizeof(one)), "<UNKNOWN KEYNUM>");
}

TEST_F(Keys, BindCommandsCheckTheirBindmapAndKey)
{
    const struct {
        const char *line;
        const char *printed;
        // Bindmaps run from 0 to 7. The number may be written as 0x1 or 07, but trailing letters
        // as in 1x are refused. A keynum of 0 skips the check of the binding.
        int bindmap, keynum;
        const char *binding;               // null: not bound
    } cases[] = {
        {"in_bind 0x1 a \"echo one\"", "", 1, 'a', "echo one"},
        {"in_bind 07 b x", "", 7, 'b', "x"},
        {"in_bind 8 a x", "8 isn't a valid bindmap\n", 0, 'a', nullptr},
        {"in_bind 1x c x", "1x isn't a valid bindmap\n", 1, 'c', nullptr},
        {"bind NOSUCHKEY x", "\"NOSUCHKEY\" isn't a valid key\n", 0, 0, nullptr},
        {"bind q \"say hi\"", "", 0, 'q', "say hi"},
        {"bind q", "\"q\" = \"say hi\"\n", 0, 'q', "say hi"},
        {"bind q say hi", "bind <key> [command] : attach a command to a key\n", 0, 'q', "say hi"},
        {"unbind q", "", 0, 'q', nullptr},
        {"bind q", "\"q\" is not bound\n", 0, 'q', nullptr},
        {"in_unbind 0x1 a", "", 1, 'a', nullptr},
        {"in_bindmap 9 0", "9 isn't a valid bindmap\n", 0, 0, nullptr},
        {"unbind", "unbind <key> : remove commands from a key\n", 0, 0, nullptr},
    };
    // The rows run in order on the same bindings: q is bound, shown, left alone by a command with
    // too many arguments, and then unbound.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Run(std::string(c.line) + "\n"), c.printed);
        if (c.keynum) {
            const char *binding = Key_GetBinding(c.keynum, c.bindmap);
            EXPECT_STREQ(binding ? binding : "(none)", c.binding ? c.binding : "(none)");
        }
    }
    // The refused "in_bind 8 a x" must not have ended up in map 0.
    EXPECT_EQ(Run("in_bind 0 a\n"), "\"a\" is not bound\n");
}

TEST_F(Keys, ThePrimaryBindmapFallsBackToTheSecondary)
{
    // Plain bind writes to map 0, and in_bindmap 1 0 makes map 1 the primary with map 0 behind it.
    // So e has a different command in each map, while w exists only in the fallback.
    Run("bind w +forward\nin_bind 1 e +use\nbind e +jump\nin_bindmap 1 0\n");
    // A bindmap of -1 searches the primary and then the secondary, while an explicit map is looked
    // up alone, so w is not found in map 1.
    EXPECT_STREQ(Key_GetBinding('w', -1), "+forward");
    EXPECT_STREQ(Key_GetBinding('e', -1), "+use");
    EXPECT_EQ(Key_GetBinding('w', 1), nullptr);
    EXPECT_EQ(Key_GetBinding('w', 8), nullptr);
    EXPECT_EQ(Key_GetBinding(1024, 0), nullptr);
    int found[3];
    Run("bind r +use\nbind t +use\n");
    Key_FindKeysForCommand("+use", found, 3, -1);
    EXPECT_EQ(found[0], 'e');              // from map 1; map 0's r and t follow
    EXPECT_EQ(found[1], 'r');
    EXPECT_EQ(found[2], 't');
    // With map 0 alone only r and t match, and the slot left over is filled with -1.
    Key_FindKeysForCommand("+use", found, 3, 0);
    EXPECT_EQ(found[0], 'r');
    EXPECT_EQ(found[2], -1);
    int primary = -1, fallback = -1;
    // 8 is out of range, so the call is refused with 0. In the next call -1 leaves the primary at
    // 1 and only the fallback changes to 2.
    EXPECT_EQ(Key_SetBindMap(-1, 8), 0);
    EXPECT_EQ(Key_SetBindMap(-1, 2), 1);
    Key_GetBindMap(&primary, &fallback);
    EXPECT_EQ(primary, 1);
    EXPECT_EQ(fallback, 2);
    EXPECT_EQ(Key_SetBinding(1024, 0, "x"), 0);
    EXPECT_EQ(Key_SetBinding(0, 8, "x"), 0);
}

TEST_F(Keys, BindListsEscapeTheirBindings)
{
    Run("bind w \"say \\\"hi\\\\\"\nin_bind 2 KP_0 \"+attack\"\n");
    EXPECT_EQ(Run("bindlist\n"), "^2w ^7= \"say \\\"hi\\\\\"\n");
    // KP_0 is listed under its other name, KP_INS, and maps other than 0 are shown with their
    // number.
    EXPECT_EQ(Run("in_bindlist 2\n"), "^3bindmap 2: ^2KP_INS ^7= \"+attack\"\n");
    EXPECT_EQ(Run("in_bindlist\n"), "^2w ^7= \"say \\\"hi\\\\\"\n^3bindmap 2: ^2KP_INS ^7= \"+attack\"\n");
    // Clears all maps, not just map 0: the entry in map 2 is gone too.
    Run("unbindall\n");
    EXPECT_EQ(Run("in_bindlist\n"), "");
}

TEST_F(Keys, WrittenBindingsReadBackAsTheyWereOnOneLineEach)
{
    Key_SetBinding('w', 0, "say \"a\\b\"; echo c");
    Key_SetBinding(157, 3, "+attack");
    Key_SetBinding(';', 0, "echo semi");
    // Written as they are, these line breaks would end the bind command when the file is read, and
    // quit would run by itself. They are written as spaces instead.
    Key_SetBinding('x', 1, "echo one\nquit\recho two");
    const std::string written = WrittenBindings();
    // The order is by map and then by key number, not by when a key was bound: the semicolon is 59
    // and w is 119. It is written by name because a bare semicolon would separate commands.
    EXPECT_EQ(written, "bind SEMICOLON \"echo semi\"\n"
                       "bind w \"say \\\"a\\\\b\\\"; echo c\"\n"
                       "in_bind 1 x \"echo one quit echo two\"\n"
                       "in_bind 3 KP_INS \"+attack\"\n");
    // The bindings are cleared first, so what is found below can only come from the written text.
    Run("unbindall\n" + written);
    EXPECT_STREQ(Key_GetBinding('w', 0), "say \"a\\b\"; echo c");
    EXPECT_STREQ(Key_GetBinding(157, 3), "+attack");
    EXPECT_STREQ(Key_GetBinding(';', 0), "echo semi");
    EXPECT_STREQ(Key_GetBinding('x', 1), "echo one quit echo two");
}

TEST_F(Keys, TheConsoleTakesTypedKeysAndAToggleKeyClosesItAsAsked)
{
    const struct {
        // With 0 the key never closes the console, with 1 only on an empty line, and with 2 also
        // on a line with text. Typing ^ closes it only with 3; otherwise the character goes into
        // the line.
        int setting;
        const char *line;                  // the input line, cursor at its end
        int character;
        bool closes;
    } cases[] = {
        {1, "]", '`', true},
        {1, "]abc", '`', false},
        {2, "]abc", '`', true},
        {2, "]abc", '^', false},
        {3, "]abc", '^', true},
        {0, "]", '`', false},
    };
    Run("bind ` toggleconsole\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.setting << " " << c.line << " " << char(c.character));
        Cvar_SetValueQuick(&con_closeontoggleconsole, float(c.setting));
        // Reopened for each row, since the one before may have closed it.
        key_consoleactive = KEY_CONSOLEACTIVE_USER;
        std::strcpy(key_line, c.line);
        key_linepos = int(std::strlen(key_line));
        Key('`', c.character, true);
        Key('`', c.character, false);
        EXPECT_EQ(key_consoleactive == 0, c.closes);
        EXPECT_EQ(std::strlen(key_line) > std::strlen(c.line), !c.closes);   // typed instead
    }
}

TEST_F(Keys, EscapeWithShiftTogglesTheConsoleAndSwallowsItsRelease)
{
    Key(K_SHIFT, 0, true);
    Key(K_ESCAPE, 27, true);
    EXPECT_EQ(key_consoleactive, KEY_CONSOLEACTIVE_USER);
    // Shift is let go first, so the Escape release arrives without it and would act as a plain
    // Escape if it were not swallowed.
    Key(K_SHIFT, 0, false);
    Key(K_ESCAPE, 27, false);
    EXPECT_EQ(key_consoleactive, KEY_CONSOLEACTIVE_USER);
    Key(K_ESCAPE, 27, true);               // without Shift, in the console: closes it
    EXPECT_EQ(key_consoleactive, 0);
    Key(K_ESCAPE, 27, false);
    // Escape clears only the user's flag; the forced one stays set.
    key_consoleactive = KEY_CONSOLEACTIVE_USER | KEY_CONSOLEACTIVE_FORCED;
    Key(K_ESCAPE, 27, true);               // forced open: the menu is asked for instead
    EXPECT_EQ(key_consoleactive, KEY_CONSOLEACTIVE_FORCED);
}

TEST_F(Keys, InTheMenuAToggleConsoleKeyOpensTheConsoleAndItsReleaseIsSwallowed)
{
    Run("bind ` \"toggleconsole\"\nbind m +forward\n");
    key_dest = key_menu;
    EXPECT_EQ(Key('`', '`', true), "toggleconsole\n");
    // The press records key_void as the key's destination, and its release follows that record
    // rather than key_dest, so nothing is queued for it.
    EXPECT_EQ(keys.keydest['`'], key_void);
    EXPECT_EQ(Key('`', '`', false), "");
    EXPECT_EQ(Key('m', 'm', true), "");    // the menu's key, not the binding
    EXPECT_EQ(Key('m', 'm', false), "");
    key_dest = key_menu_grabbed;
    EXPECT_EQ(Key(K_F1, 0, true), "");     // a grabbing menu takes even the function keys
}

TEST_F(Keys, TheChatLineTakesPressesOnly)
{
    Run("bind h +forward\n");
    key_dest = key_message;
    EXPECT_EQ(Key('h', 'h', true), "");
    // A second press without a release is a repeat and types the letter again.
    EXPECT_EQ(Key('h', 'h', true), "");
    // The release neither types nor queues anything for the +forward binding.
    EXPECT_EQ(Key('h', 'h', false), "");
    EXPECT_STREQ(chat_buffer, "hh");
    // Escape leaves the chat and throws the unsent text away.
    Key(K_ESCAPE, 27, true);
    EXPECT_EQ(key_dest, key_game);
    EXPECT_STREQ(chat_buffer, "");
}

TEST_F(Keys, KeyNumbersOutsideTheTableAreIgnoredAtBothEnds)
{
    key_consoleactive = KEY_CONSOLEACTIVE_USER;
    // -1 and 1024 lie just outside the table at either end, the other two far beyond it.
    for (int key : {-1, -1024, 1024, 1 << 30}) {
        SCOPED_TRACE(key);
        Key_Event(key, 'x', 1);
        Key_Event(key, 'x', 0);
        EXPECT_STREQ(key_line, "]");
    }
}

TEST_F(Keys, ARepeatTypesTheCharacterOfThePressEvenBeyondOneByte)
{
    // With UTF-8 on, 0xE9 is typed as the two bytes c3 a9, so the press and its repeat leave four
    // bytes after the prompt.
    utf8_enable.integer = 1;
    key_consoleactive = KEY_CONSOLEACTIVE_USER;
    Key_Event('e', 0xE9, 1);
    Key_Event('e', 0, 1);                  // repeats carry no character of their own
    Key_Event('e', 0, 0);
    EXPECT_STREQ(key_line, "]\xc3\xa9\xc3\xa9");
}

} // namespace
