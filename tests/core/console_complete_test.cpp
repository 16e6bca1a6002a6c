// console_complete_test.cpp - Tab completion of the console input line (file
// patterns, maps, command, variable and alias names) and the map list with
// each format's label and title.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/keys.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/console_complete.h"
#include "core/console_display.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/utf8lib.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/map_fixture.h"
#include "fixtures/pack_fixture.h"

namespace fsys = std::filesystem;

namespace {

// Stands in as the handler of the test commands: completion works on their names and descriptions,
// so the body never matters here.
void Nothing()
{
}

// Lives at namespace scope because its address is registered again by each test's SetUp.
cvar_t tolvavar = {.name = "tolvavar", .string = "1", .description = "a test variable"};

// One game directory with scripts, a subdirectory and maps; a few commands,
// a variable and an alias to complete.
class ConComplete : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    // Order matters: the memory system comes before the pool taken from it, the command system
    // before the commands and the alias, and the files exist before their directory is added.
    void SetUp() override
    {
        // The process id keeps test processes running side by side out of each other's tree. The
        // removal below clears what an earlier process with the same id may have left.
        root = fsys::temp_directory_path() / ("tolva_concomplete_" + std::to_string(getpid()));
        fsys::remove_all(root);
        // The trailing slash lets file names be appended directly. Sitting one level below root,
        // the directory gives "../outside.cfg" a place that TearDown still removes.
        dir = root.string() + "/game/";
        // outside.cfg really exists next to the game directory, so "]exec ../o" staying unchanged
        // shows a refusal and not merely a lack of matches.
        for (const char *name : {"config.cfg", "cool.cfg", "subdir/a.cfg", "demo1.dem", "../outside.cfg"})
            Write(name, "x");
        for (const char *name : {"maps/f1k1.bsp", "maps/f1k2.bsp", "maps/f2k1.bsp"})
            Write(name, MapFixture_BuildTitled("", 29, "The Title"));
        Memory_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        Cmd_Init();
        Cmd_InitCommands();
        for (cvar_t *var : {&developer, &developer_extra, &timestamps, &utf8_enable, &tolvavar})
            Cvar_RegisterVariable(var);
        Con_Init();
        cls.state = CA_DISCONNECTED;
        sys_colortranslation.integer = 0;
        for (const char *name : {"tolvaone", "tolvaonly", "tolvatwo"})
            Cmd_AddConsoleCommand(name, Nothing, "a test command");
        Cmd_ExecuteString("alias tolvaalias echo", CMD_SRC_CONSOLE, false);
        FS_AddGameDirectory(dir.c_str());
        // Drops whatever the setup printed, so that Printed() starts with a test's own output;
        // some tests compare exact positions and line counts.
        ConRing_Clear(&con);
    }
    void TearDown() override { fsys::remove_all(root); }

    void Write(const std::string &name, const std::string &text)
    {
        Write(name, std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    void Write(const std::string &name, const std::vector<std::uint8_t> &bytes)
    {
        // Creates maps/ and subdir/ on demand. The parent of "../outside.cfg" is reached through
        // game/, which the names written before it have already created.
        fsys::create_directories(fsys::path(dir + name).parent_path());
        PackFixture_WriteFile(dir + name, bytes);
    }

    // The ring's lines without the colour reset each begins with.
    static std::vector<std::string> Printed()
    {
        std::vector<std::string> lines;
        for (int i = 0; i < con.lines_count; i++) {
            std::string line = ConRing_GetLine(&con, i);
            if (line.starts_with("^7"))
                line.erase(0, 2);
            lines.push_back(line);
        }
        return lines;
    }

    // Both cursors are offsets into the line with the ']' prompt counted as index 0, so 8 is the
    // end of "]exec co".
    struct tabcase_t {
        const char *line;
        int cursor;
        const char *completed;
        int newcursor;
    };

    // Con_CompleteCommandLine works on the globals key_line and key_linepos, so they are loaded
    // first and read back after. The console ring is not cleared, which lets a test search the
    // listings of all its cases afterwards.
    static void Tab(const tabcase_t &c)
    {
        SCOPED_TRACE(c.line);
        Str_SNPrintf(key_line, sizeof(key_line), "%s", c.line);
        key_linepos = c.cursor;
        Con_CompleteCommandLine();
        EXPECT_STREQ(key_line, c.completed);
        EXPECT_EQ(key_linepos, c.newcursor);
    }

    fsys::path root;
    std::string dir;
};

TEST_F(ConComplete, FileNamesFollowTheCommandsPattern)
{
    // For "]exec conf" the word starts at 6, config.cfg takes ten characters and a blank follows,
    // giving cursor 17. With " x" behind the cursor the old blank stays too, hence two. A
    // directory gets no blank, so the next Tab can go on inside it.
    const tabcase_t cases[] = {
        {"]exec co", 8, "]exec co", 8},                    // config.cfg and cool.cfg share only "co"
        {"]exec co;echo", 8, "]exec co;echo", 8},          // the text after the cursor stays
        {"]exec conf", 10, "]exec config.cfg ", 17},
        {"]exec conf x", 10, "]exec config.cfg  x", 17},
        {"]exec su", 8, "]exec subdir/", 13},              // a lone directory ends in '/'
        {"]exec subdir/", 13, "]exec subdir/a.cfg ", 19},
        {"]exec zz", 8, "]exec zz", 8},
        {"]playdemo d", 11, "]playdemo demo1.dem ", 20},
        {"]exec co", 6, "]exec co", 6},                    // an empty word lists every script
        {"]exec ../o", 10, "]exec ../o", 10},              // nothing outside the game directory
        {"]exec subdir/../../o", 20, "]exec subdir/../../o", 20},
    };
    for (const tabcase_t &c : cases)
        Tab(c);
    // std::search wants the expected lines next to each other and in order, while output of other
    // cases may surround them.
    const std::vector<std::string> printed = Printed();
    const std::vector<std::string> listing = {"2 possible filenames", "config.cfg", "cool.cfg"};
    EXPECT_NE(std::search(printed.begin(), printed.end(), listing.begin(), listing.end()), printed.end());
    // Comes from the case with the cursor at 6. Directories are listed ahead of files, and
    // demo1.dem is absent because it does not fit the pattern of exec.
    const std::vector<std::string> all = {"4 possible filenames", "^4maps^7/", "^4subdir^7/", "config.cfg",
                                          "cool.cfg"};
    EXPECT_NE(std::search(printed.begin(), printed.end(), all.begin(), all.end()), printed.end());

    // With cool.cfg gone "co" has a single match, so the same input now completes fully. This
    // fails if an earlier directory listing is reused.
    fsys::remove(dir + "cool.cfg");
    Tab({"]exec co", 8, "]exec config.cfg ", 17});
}

TEST_F(ConComplete, MapCommandsCompleteMapNames)
{
    // The variable named con_completion_ plus the command name supplies the pattern, which makes
    // tolvaone, an ordinary command, complete maps.
    Cvar_Get("con_completion_tolvaone", "map", 0, nullptr);
    // Unlike file names, a finished map name gets no blank: "]changelevel " is 13 characters and
    // f2k1 four more, so the cursor ends at 17. "F1" matches without case and is replaced by the
    // spelling on disk.
    const tabcase_t cases[] = {
        {"]map f", 6, "]map f", 6},                        // f1k1, f1k2, f2k1 share only "f"
        {"]map f1", 7, "]map f1k", 8},
        {"]map f1;x", 7, "]map f1k;x", 8},
        {"]changelevel f2", 15, "]changelevel f2k1", 17},
        {"]tolvaone F1", 12, "]tolvaone f1k", 13},        // any command whose pattern is "map"
        {"]map f1k1", 9, "]map f1k1", 9},
        {"]map zz", 7, "]map zz", 7},
    };
    for (const tabcase_t &c : cases)
        Tab(c);
    const std::vector<std::string> printed = Printed();
    EXPECT_NE(std::find(printed.begin(), printed.end(), "^1 2 maps found :"), printed.end());
    // The name is right-aligned in 16 columns and the format label padded to 8.
    EXPECT_NE(std::find(printed.begin(), printed.end(), "            f1k2 (BSP29   ) The Title"), printed.end());
}

TEST_F(ConComplete, NamesCompleteToTheirCommonPrefix)
{
    // The word starts after a ';' or a blank as well as after the prompt: in "]a;tolvat" it begins
    // at 3, and tolvatwo plus a blank puts the cursor at 12.
    const tabcase_t cases[] = {
        {"]tolvao", 7, "]tolvaon", 8},                     // tolvaone and tolvaonly
        {"]tolvaone", 9, "]tolvaone ", 10},
        {"]TOLVAT", 7, "]tolvatwo ", 10},                  // matched without case, written as registered
        {"]tolvav", 7, "]tolvavar ", 10},
        {"]tolvaa", 7, "]tolvaalias ", 12},
        {"]tolvat;x", 7, "]tolvatwo ;x", 10},
        {"]a;tolvat", 9, "]a;tolvatwo ", 12},
        {"]echo tolvat", 12, "]echo tolvatwo ", 15},     // a command without a pattern
        {"]tolva", 6, "]tolva", 6},                        // commands, a variable and an alias
        {"]zzz", 4, "]zzz", 4},
        {"]", 1, "]", 1},
    };
    for (const tabcase_t &c : cases)
        Tab(c);
    const std::vector<std::string> printed = Printed();
    // The word "tolva" matches three commands, one variable and one alias. The plural header ends
    // in a blank, the singular ones do not.
    for (const char *header : {"3 possible commands: ", "1 possible variable:", "1 possible alias:"})
        EXPECT_NE(std::find(printed.begin(), printed.end(), header), printed.end()) << header;
}

TEST_F(ConComplete, PlayerNamesJoinTheCandidates)
{
    const char *names[] = {"^1Wendel", "", "Mr Bob", "Mr Bill", "TolvaTom", "Dr. Xavier", "Dr. Xena", "Mr J.Smith",
                           "Mr J Smith"};
    std::vector<player_record_t> players(std::size(names));
    for (std::size_t i = 0; i < players.size(); i++)
        Str_SNPrintf(players[i].name, sizeof(players[i].name), "%s", names[i]);
    // cl.scores points into the local vector, so the vector must keep its size while completions
    // run; maxclients tells how many entries may be read.
    cl.scores = players.data();
    cl.maxclients = static_cast<int>(players.size());
    // In the second case the nine characters up to the word stay, then come the eight of
    // "^1Wendel", "^2" to restore the colour set earlier in the line, and a blank: cursor 20.
    const tabcase_t cases[] = {
        {"]say wen", 8, "]say ^1Wendel^7 ", 16},         // one player: the full name, the colour in force, a blank
        {"]say ^2x wen;y", 12, "]say ^2x ^1Wendel^2 ;y", 20},
        {"]say mr bo", 10, "]say Mr Bob^7 ", 14},        // a name with a blank typed in full
        {"]say mr b", 9, "]say mr B", 9},                  // the part of the names after the typed word
        {"]say dr x", 9, "]say dr X", 9},                  // ... past the '.' left out
        {"]tolvat", 7, "]TolvaT", 7},                      // tolvatwo and TolvaTom: the name is the reference
        {"]say zz", 7, "]say zz", 7},
    };
    for (const tabcase_t &c : cases)
        Tab(c);
    // The line is MAX_INPUTLINE - 3 characters long. Swapping "wen" for the eleven of "^1Wendel^7
    // " would make it MAX_INPUTLINE + 5, so the last six are lost and one byte remains for the
    // terminator.
    const std::string full = "]say " + std::string(MAX_INPUTLINE - 12, 'x') + " wen";
    const std::string cut = (full.substr(0, full.size() - 3) + "^1Wendel^7 ").substr(0, MAX_INPUTLINE - 1);
    Tab({full.c_str(), static_cast<int>(full.size()), cut.c_str(), MAX_INPUTLINE - 1});   // cut to the line
    const std::vector<std::string> printed = Printed();
    // The players appear in slot order, not sorted: Bob comes before Bill.
    const std::vector<std::string> two = {"2 possible nicks: ", "Mr Bob", "Mr Bill"};
    EXPECT_NE(std::search(printed.begin(), printed.end(), two.begin(), two.end()), printed.end());
    const std::vector<std::string> mixed = {"1 possible command:", "^2tolvatwo^7: a test command", "",
                                            "1 possible nick:", "TolvaTom"};
    EXPECT_NE(std::search(printed.begin(), printed.end(), mixed.begin(), mixed.end()), printed.end());

    // Takes over the slot with the empty name. Xeno fits "x" but not "dr x", and with it among the
    // candidates the line no longer changes.
    Str_SNPrintf(players[1].name, sizeof(players[1].name), "Xeno");   // matches the last word alone
    Tab({"]say dr x", 9, "]say dr x", 9});
    Cvar_SetQuick(&con_nickcompletion_flags, "24");
    Tab({"]say mr js", 10, "]say mr JSmith", 14});          // what both share without '.' and blanks
    // Repeats the first case with nick completion off: the player is no longer a candidate and the
    // line stays.
    Cvar_SetQuick(&con_nickcompletion, "0");
    Tab({"]say wen", 8, "]say wen", 8});
}

TEST_F(ConComplete, MapListShowsEachFormatAndTitle)
{
    // All names begin with 'a', so "maps a" lists these maps and none of the fixture's f maps.
    struct mapcase_t {
        const char *name;
        std::vector<std::uint8_t> bytes;
        const char *label;
        const char *title;
    };
    std::vector<std::uint8_t> badlump = MapFixture_BuildTitled("", 29, "never read");
    // Byte 8 follows the four-byte version and the lump's four-byte offset, so it is the low byte
    // of the length.
    badlump[8] = 0xff;                     // the lump's length runs past the end of the file
    // A label does not imply a readable title: ajb is recognised as JBSP7, and the two-byte ashort
    // still counts as BSP29, yet both show the error. For aent the .ent file wins over the lump,
    // and a worldspawn without a message gives an empty title.
    const mapcase_t cases[] = {
        {"aq1", MapFixture_BuildTitled("", 29, "First Light"), "BSP29", "First Light"},
        {"ahl", MapFixture_BuildTitled("", 30, "Thirty"), "BSPHL", "Thirty"},
        {"abs2", MapFixture_BuildTitled("BSP2", 0, "Big"), "BSP2", "Big"},
        {"armz", MapFixture_BuildTitled("2PSB", 0, "Odd"), "BSP2RMZe", "Odd"},
        {"az2", MapFixture_BuildTitled("JBSP", 38, "Second"), "Z2BSP38", "Second"},
        {"az3", MapFixture_BuildTitled("JBSP", 46, "Third"), "Z3BSP46", "Third"},
        {"ajb", MapFixture_BuildTitled("JBSP", 7, "unread"), "JBSP7", "^1ERROR: not a known map format^7"},
        {"aunk", MapFixture_BuildTitled("", 12345, "unread"), "unknown12345", "^1ERROR: not a known map format^7"},
        {"ashort", {29, 0}, "BSP29", "^1ERROR: not a known map format^7"},
        {"abad", badlump, "BSP29", "^1ERROR: not a known map format^7"},
        {"aent", MapFixture_BuildTitled("", 29, "from the lump"), "BSP29", "from the ent file"},
        {"anotitle", MapFixture_Build("", 29, "{\n\"classname\" \"worldspawn\"\n}\n"), "BSP29", ""},
    };
    for (const mapcase_t &c : cases)
        Write(std::string("maps/") + c.name + ".bsp", c.bytes);
    Write("maps/aent.ent", "{ \"message\" \"from the ent file\" }");

    Cmd_ExecuteString("maps a", CMD_SRC_CONSOLE, false);
    const std::vector<std::string> printed = Printed();
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed[0], "^1 12 maps found :");
    for (const mapcase_t &c : cases) {
        char line[256];
        // The widths are minimums, so a longer label such as unknown12345 is printed whole and
        // pushes the title to the right.
        Str_SNPrintf(line, sizeof(line), "%16s (%-8s) %s", c.name, c.label, c.title);
        EXPECT_NE(std::find(printed.begin(), printed.end(), line), printed.end()) << line;
    }
    EXPECT_EQ(printed[1], "maps/abad.bsp: entity lump lies outside the file");   // a developer line
    EXPECT_EQ(printed.size(), 2 + std::size(cases) + 1);   // header, that line, the maps, a blank line

    ConRing_Clear(&con);
    Cmd_ExecuteString("maps a b", CMD_SRC_CONSOLE, false);
    EXPECT_EQ(Printed(), std::vector<std::string>{"usage: maps [mapnameprefix]"});
    ConRing_Clear(&con);
    Cmd_ExecuteString("maps f2", CMD_SRC_CONSOLE, false);   // one map: no count line
    EXPECT_EQ(Printed(), (std::vector<std::string>{"            f2k1 (BSP29   ) The Title", ""}));
}

TEST_F(ConComplete, MapListCompletionIsTheSharedPrefix)
{
    // A result of 1 means the shared prefix is longer than the typed one; otherwise the buffer
    // stays empty. With size 3, "f2k1" keeps two characters and the terminator, and the result is
    // still 1.
    const struct { const char *prefix; int result; const char *completion; std::size_t size; } cases[] = {
        {"f1", 1, "f1k", 128},
        {"f", 0, "", 128},
        {"f1k1", 0, "", 128},
        {"zz", 0, "", 128},
        {"f2", 1, "f2", 3},                 // cut to the buffer
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefix);
        char completion[128] = "";
        EXPECT_EQ(Con_GetMapList(c.prefix, completion, c.size), c.result);
        EXPECT_STREQ(completion, c.completion);
    }
    ConRing_Clear(&con);
    char completion[128] = "";
    // The path climbs out of the game directory and back into its maps, where f*.bsp has real
    // matches, so the 0 comes from the refusal.
    EXPECT_EQ(Con_GetMapList("../../game/maps/f", completion, sizeof(completion)), 0);
    // Refused, and not even a listing of the maps reached that way.
    EXPECT_EQ(Printed(),
              std::vector<std::string>{"FS_Search(\"maps/../../game/maps/f*.bsp\"): nasty filename rejected"});
}

TEST_F(ConComplete, DisplayListPrintsColumnsWithinTheWidth)
{
    // The longest name has three characters, so a column is 4 wide. Three columns end at 12; a
    // fourth would end at 16, so "dd" starts a new row.
    con_linewidth = 20;                    // columns of 4 while they end before 16
    // The list carries no count; the null pointer ends it.
    const char *names[] = {"aaa", "bb", "c", "dd", "e", nullptr};
    Con_DisplayList(names);
    EXPECT_EQ(Printed(), (std::vector<std::string>{"aaa bb  c   ", "dd  e   ", ""}));
}

} // namespace
