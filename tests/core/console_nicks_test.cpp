// console_nicks_test.cpp - player-name completion in the chat line: matching
// by the flags, the colour or quote put after a name, several matches cut to
// their shared part, empty slots, and buffers too small for the result.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/console.h"
#include "core/console_nicks.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"

namespace {

struct tab_t {
    std::string line;
    int cursor;
    std::string printed;
};

// A scoreboard of the given names ("" an empty slot); prints reach standard output.
class NicksChat : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Cvar_RegisterVariable(&con_nickcompletion);
        Cvar_RegisterVariable(&con_nickcompletion_flags);
        sys_colortranslation.integer = 2;  // listed names reach standard output as they are
    }
    void TearDown() override { cl.scores = nullptr; }

    void Players(const std::vector<std::string> &names, int flags = 11)
    {
        players.assign(names.size(), player_record_t{});
        for (std::size_t i = 0; i < names.size(); i++)
            std::snprintf(players[i].name, sizeof(players[i].name), "%s", names[i].c_str());
        cl.scores = players.data();
        cl.maxclients = static_cast<int>(players.size());
        Cvar_SetQuick(&con_nickcompletion_flags, std::to_string(flags).c_str());
    }

    // Tab at cursor in a chat buffer of the given size.
    static tab_t Tab(const std::string &line, int cursor, std::size_t size = MAX_INPUTLINE)
    {
        const std::unique_ptr<char[]> buffer(new char[size]);   // exact size: ASan sees any overrun
        std::snprintf(buffer.get(), size, "%s", line.c_str());
        tab_t result;
        result.printed =
            Capture_Printed([&] { result.cursor = Con_CompleteNickInMessage(buffer.get(), size, cursor); });
        result.line = buffer.get();
        for (std::size_t at = 0; (at = result.printed.find("^7", at)) != std::string::npos;)
            if (at == 0 || result.printed[at - 1] == '\n')
                result.printed.erase(at, 2);   // the colour reset the print path puts before each line
            else
                at += 2;
        return result;
    }

    std::vector<player_record_t> players;
};

struct chatcase_t {
    int flags;
    std::vector<std::string> names;
    const char *line;
    int cursor;
    const char *completed;
    int newcursor;
};

void ExpectChat(const chatcase_t &c, const tab_t &got)
{
    EXPECT_EQ(got.line, c.completed);
    EXPECT_EQ(got.cursor, c.newcursor);
}

TEST_F(NicksChat, OneMatchGetsTheFullNameAndTheFlagsColourOrQuote)
{
    const chatcase_t cases[] = {
        {11, {"^1Hello"}, "hel", 3, "^1Hello^7 ", 10},              // no colour before: the default one
        {0, {"^1Hello"}, "hel", 3, "^1Hello ", 8},
        {8, {"^1Hello"}, "HEL", 3, "^1Hello ", 8},                  // case is ignored
        {1, {"^1Hello"}, "^3hi hel", 8, "^3hi ^1Hello^3 ", 15},      // the colour in force before the name
        {1, {"^1Hello"}, "^xF80hi hel", 11, "^xF80hi ^1Hello^xF80 ", 21},
        {1, {"^1Hello"}, "^3hi ^^5 hel", 12, "^3hi ^^5 ^1Hello^3 ", 19},   // "^^5" is no colour
        {1, {"^1Hello"}, "^2hel", 5, "^2^1Hello^2 ", 12},           // a word starts after a colour code
        {4, {"^1Hello"}, "hel", 3, "^1Hello^7 ", 10},
        {1, {"^1Bob^2"}, "^5bo", 4, "^5^1Bob^5 ", 10},              // the name's closing colour gives way
        {1, {"^1Bob^x123"}, "bo", 2, "^1Bob^7 ", 8},
        {2, {"^1Hello"}, "say \"hel", 8, "say \"^1Hello\" ", 14},   // a quote opened before the name is closed
        {3, {"^1Hello"}, "say \"hel", 8, "say \"^1Hello\" ", 14},
        {6, {"^1Hello"}, "^4say \"hel", 10, "^4say \"^1Hello\"^4 ", 18},
        {3, {"^1Bob^2"}, "\"bo", 3, "\"^1Bob^2\" ", 10},
        {3, {"^1Hello"}, "hel", 3, "^1Hello^7 ", 10},               // no quote: the colour
        {0, {"Hello"}, "hel rest", 3, "Hello  rest", 6},            // what followed the cursor stays
        {0, {"Hello", "Zed"}, "hi hel", 6, "hi Hello ", 9},
    };
    for (const chatcase_t &c : cases) {
        SCOPED_TRACE(testing::Message() << c.line << " flags " << c.flags);
        Players(c.names, c.flags);
        const tab_t got = Tab(c.line, c.cursor);
        ExpectChat(c, got);
        EXPECT_EQ(got.printed, "");
    }
}

TEST_F(NicksChat, FlagsDecideWhichCharactersMayBeLeftOut)
{
    const chatcase_t cases[] = {
        {0, {"[TAG]Bob"}, "tagb", 4, "tagb", 4},                    // every character must be typed
        {0, {"[TAG]Bob"}, "[tag]b", 6, "[TAG]Bob ", 9},
        {8, {"[TAG]Bob"}, "tagb", 4, "[TAG]Bob ", 9},
        {8, {"[TAG]Bob"}, "[ta", 3, "[TAG]Bob ", 9},                // typing them is fine too
        {8, {"Mr Bob"}, "mrb", 3, "mrb", 3},                        // blanks must match
        {24, {"Mr Bob"}, "mrb", 3, "Mr Bob ", 7},
        {16, {"Mr Bob"}, "mrb", 3, "Mr Bob ", 7},
        {16, {"M.Bob"}, "mb", 2, "mb", 2},                          // flag 16 alone drops only blanks
        {0, {"Mr Bob"}, "hi mr bo", 8, "hi Mr Bob ", 10},           // a name with blanks typed in full
        {16, {"Mr Bob"}, "hi mr b", 7, "hi Mr Bob ", 10},
        {24, {"Mr. Bob"}, "hi MR. B", 8, "hi Mr. Bob ", 11},
        {0, {"Bob"}, "bobby", 5, "bobby", 5},                       // typed past the name
        {0, {"Bob"}, "xbo", 3, "xbo", 3},                           // a match starts at a word start
    };
    for (const chatcase_t &c : cases) {
        SCOPED_TRACE(testing::Message() << c.line << " flags " << c.flags);
        Players(c.names, c.flags);
        ExpectChat(c, Tab(c.line, c.cursor));
    }
}

TEST_F(NicksChat, SeveralMatchesAreListedAndCutToWhatTheyShare)
{
    const chatcase_t cases[] = {
        {0, {"Hello", "^4HELIUM", "Zed", "helena"}, "say he", 6, "say Hel", 7},
        {0, {"Hello", "Help"}, "say he x", 6, "say Hel x", 7},
        {0, {"Anna", "Bob"}, "hi ", 3, "hi ", 3},                   // nothing shared beyond the empty word
        {11, {"Dr. Who", "^1Wendel"}, "dr w", 4, "dr w", 4},       // matched from different starts: kept
        {11, {"^1Wendel", "Dr. Who"}, "dr w", 4, "dr w", 4},
        {24, {"J.Smith", "J Smithers"}, "js", 2, "JSmith", 6},      // what they share, as the player may type it
        {8, {"Mr. Bob", "Mr. Bill"}, "mr b", 4, "Mr. B", 5},
        {16, {"ab cd", "abc"}, "a", 1, "abc", 3},
    };
    for (const chatcase_t &c : cases) {
        SCOPED_TRACE(testing::Message() << c.line << " flags " << c.flags);
        Players(c.names, c.flags);
        ExpectChat(c, Tab(c.line, c.cursor));
    }
    Players({"Hello", "^4HELIUM", "Zed", "helena"}, 0);
    EXPECT_EQ(Tab("he", 2).printed, "\n3 possible nicks:\nHello\n^4HELIUM\nhelena\n");
}

TEST_F(NicksChat, NothingChangesWithoutPlayersOrMatches)
{
    const struct { const char *what; void (*setup)(); const char *line; } cases[] = {
        {"no match", [] {}, "zz"},
        {"empty line", [] {}, ""},
        {"completion off", [] { Cvar_SetQuick(&con_nickcompletion, "0"); }, "hel"},
        {"no slots", [] { cl.maxclients = 0; }, "hel"},
        {"no scoreboard", [] { cl.scores = nullptr; }, "hel"},
        {"only empty slots", [] { cl.maxclients = 1; }, "hel"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Players({"", "Hello", ""});
        Cvar_SetQuick(&con_nickcompletion, "1");
        c.setup();
        const int cursor = static_cast<int>(std::strlen(c.line));
        const tab_t got = Tab(c.line, cursor);
        EXPECT_EQ(got.line, c.line);
        EXPECT_EQ(got.cursor, cursor);
        EXPECT_EQ(got.printed, "");
    }
    Players({"", "Hello", ""});
    EXPECT_EQ(Tab("hel", 3).line, "Hello^7 ");                     // empty slots are passed over
}

TEST_F(NicksChat, ResultStaysInsideTheBuffer)
{
    const struct { std::size_t size; const char *completed; } one[] = {
        {5, "^7 !"},                       // the name is cut so that three bytes remain
        {8, "^1Hel !"},
        {10, "^1Hello !"},                 // no room for the colour
        {11, "^1Hello^7 "},                // nor for the rest of the line
        {12, "^1Hello^7 !"},
    };
    Players({"^1Hello"});
    for (const auto &c : one) {
        SCOPED_TRACE(c.size);
        const tab_t got = Tab("hel!", 3, c.size);
        EXPECT_EQ(got.line, c.completed);
        EXPECT_EQ(got.cursor, static_cast<int>(std::strcspn(c.completed, " ")) + 1);
    }
    Players({"Hello", "Help"}, 0);
    EXPECT_EQ(Tab("he tail", 2, 8).line, "Hel tai");
    EXPECT_EQ(Tab("he", 2, 3).line, "He");                          // the shared part is cut to fit

    // Slots past the scoreboard's bound and names without a terminator are never read.
    players.assign(MAX_SCOREBOARD, player_record_t{});
    std::memset(players.back().name, 'a', sizeof(players.back().name));
    cl.scores = players.data();
    cl.maxclients = MAX_SCOREBOARD + 100;
    Cvar_SetQuick(&con_nickcompletion_flags, "0");
    EXPECT_EQ(Tab("aa", 2).line, std::string(MAX_SCOREBOARDNAME - 1, 'a') + " ");
}

} // namespace
