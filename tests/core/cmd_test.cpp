// The command registry, the tokenizing of one line and its dispatch to a
// command or a console variable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "server/server.h"

namespace {

// Drives text lines through Cmd_ExecuteString and checks both what the handler received and what
// was printed. CmdTest builds a new registry for each test and adds "record", whose handler
// Record_f copies the call into the global seen; Run executes one line and returns its console
// output. The fixture does not clear seen, so a test that counts calls assigns seen = {} first.
// Later tests cover the order of dispatch, the script hook and registration, reading the registry
// directly through cmd_functions. The last test checks Cmd_QuoteString alone and needs no
// registry.
struct seen_t {
    int calls = 0;
    std::vector<std::string> argv;
    std::string args;
    bool hasargs = false;
    cmd_source_t source = CMD_SRC_CONSOLE;
};
seen_t seen;

// Copies the arguments into strings because the tests look at them after Cmd_ExecuteString has
// returned. The call count adds up across runs, while argv, args and source describe the latest
// call only.
void Record_f()
{
    seen.calls++;
    seen.argv.clear();
    for (int i = 0; i < Cmd_Argc(); i++)
        seen.argv.emplace_back(Cmd_Argv(i));
    // Cmd_Args returns null when nothing follows the command. A std::string cannot hold that, so
    // the flag keeps "no arguments" apart from an empty text.
    seen.hasargs = Cmd_Args() != nullptr;
    seen.args = seen.hasargs ? Cmd_Args() : "";
    seen.source = cmd_args.source;
}

class CmdTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    // "record" comes on top of the commands from Cmd_InitCommands, so the registry holds one more
    // entry than that call made. The size check in the sorting test counts it.
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Cmd_InitCommands();
        Cmd_AddConsoleCommand("record", Record_f, "records its arguments");
    }

    // Googletest allows one stdout capture at a time, so Run must not be called from inside a
    // command handler. The nested test calls Cmd_ExecuteString directly for that reason.
    static std::string Run(const char *line, cmd_source_t src = CMD_SRC_CONSOLE)
    {
        testing::internal::CaptureStdout();
        Cmd_ExecuteString(line, src, true);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(CmdTest, TokenizesOneLine)
{
    const struct {
        const char *line;
        std::vector<std::string> argv;
        const char *args;                  // null: no second argument
    } cases[] = {
        {"record a b", {"record", "a", "b"}, "a b"},
        {"record", {"record"}, nullptr},
        {"  \trecord \t a", {"record", "a"}, "a"},
        {"record \"hello world\" x", {"record", "hello world", "x"}, "\"hello world\" x"},
        {"record \"q\\\"x\" \"\"", {"record", "q\"x", ""}, "\"q\\\"x\" \"\""},
        {"record a\nrecord b", {"record", "a"}, "a\nrecord b"},   // the rest of a multi-line text is ignored
        {"record a\rb", {"record", "a"}, "a\rb"},
        {"record a // rest", {"record", "a"}, "a // rest"},
        {"record http://x", {"record", "http://x"}, "http://x"},
        {"RECORD x", {"RECORD", "x"}, "x"},                         // command names ignore case
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        seen = {};
        Run(c.line);
        // Exactly one call also shows that the second line of "record a\nrecord b" was not
        // dispatched. With no call at all, the checks below would only see the cleared record.
        ASSERT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.argv, c.argv);
        EXPECT_EQ(seen.hasargs, c.args != nullptr);
        EXPECT_EQ(seen.args, c.args ? c.args : "");
    }
}

TEST_F(CmdTest, KeepsEightyArgumentsAndStopsWhenTheStoreIsFull)
{
    // Builds 86 words, the command and a1 to a85. The limit of 80 includes the command at index 0,
    // so the last one kept is a79.
    std::string many = "record";
    for (int i = 1; i <= 85; i++)
        many += " a" + std::to_string(i);
    Run(many.c_str());
    ASSERT_EQ(seen.argv.size(), 80u);
    EXPECT_EQ(seen.argv[79], "a79");

    // 16464 bytes hold "record", one 8000-byte word and the start of no other.
    const std::string word(8000, 'w');
    // The command and two of the words take 6 + 8000 + 8000 = 16006 characters; a third would
    // bring that to 24006, past 16464. The command still runs with what was stored, hence three
    // arguments after the warning.
    const std::string line = "record " + word + " " + word + " " + word;
    const std::string out = Run(line.c_str());
    EXPECT_EQ(out, "Cmd_TokenizeString: ran out of 16464 character buffer space for command arguements\n");
    EXPECT_EQ(seen.argv.size(), 3u);
}

// A command run from inside another must not overwrite the arguments the outer
// command still holds.
TEST_F(CmdTest, NestedExecutionKeepsTheOuterArguments)
{
    // Static, because a lambda converts to a plain function pointer only if it captures nothing.
    // The same holds for the counters and flags that handlers in later tests use.
    static const char *outerarg;
    static std::string afterinner;
    Cmd_AddConsoleCommand("outer", [] {
        // Keeps the pointer, not a copy: reading through it after the inner command shows whether
        // the inner tokenizing wrote over the outer words.
        outerarg = Cmd_Argv(1);
        Cmd_ExecuteString("record inner words here", CMD_SRC_CONSOLE, false);
        afterinner = outerarg;
    }, "runs another command");
    Run("outer first");
    EXPECT_EQ(afterinner, "first");
    EXPECT_EQ(seen.argv, (std::vector<std::string>{"record", "inner", "words", "here"}));
    // Each execution gives back the buffer space it took, so once the outermost command has
    // returned the position is at the start again.
    EXPECT_EQ(cmd_args.tokenizebufferpos, 0);
}

TEST_F(CmdTest, DispatchesByHandlerAndSource)
{
    static int clientcalls;
    // The second parameter is the console handler, the third the client handler. Both may be null,
    // which leaves a name that is known but has nothing to run from the console.
    Cmd_AddCommand("clientonly", nullptr, [] { clientcalls++; }, "client handler only");
    Cmd_AddCommand("scriptonly", nullptr, nullptr, "registered by a script");
    // The console changes this object in place, as the checks of testvar.integer show, so it must
    // outlive the test body; hence static.
    static cvar_t testvar = {0, "testvar", "5", "a variable"};
    Cvar_RegisterVariable(&testvar);

    // From the console, a command with only a client handler is meant for the server, so without a
    // connection it is reported and the handler stays uncalled.
    EXPECT_EQ(Run("clientonly"), "Can not send command \"clientonly\", not connected.\n");
    EXPECT_EQ(clientcalls, 0);
    EXPECT_EQ(Run("scriptonly"), "Command \"scriptonly\" can not be executed\n");

    // A client reaches only client handlers; the rest is reported, never run.
    EXPECT_EQ(Run("clientonly", CMD_SRC_CLIENT), "");
    EXPECT_EQ(clientcalls, 1);
    seen = {};
    EXPECT_EQ(Run("record x", CMD_SRC_CLIENT), "player \"\" tried to record x\n");   // no slot selected
    server_client_t player = {};
    std::strcpy(player.name, "Rook");
    current_client = &player;
    EXPECT_EQ(Run("testvar 7", CMD_SRC_CLIENT), "player \"Rook\" tried to testvar 7\n");
    // player is a local variable, so the global must stop pointing at it before the test ends.
    current_client = nullptr;
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(testvar.integer, 5);

    // Then console variables; unknown words are silent until the first frame.
    EXPECT_EQ(Run("testvar"), "\"testvar\" is \"5\" [\"5\"]\n");
    EXPECT_EQ(Run("testvar 7"), "");
    EXPECT_EQ(testvar.integer, 7);
    // The other spelling finds no variable and counts as an unknown word, which prints nothing
    // while host.framecount is still 0.
    EXPECT_EQ(Run("TESTVAR"), "");                     // variable names keep their case
    EXPECT_EQ(Run("nosuchthing"), "");
    host.framecount = 1;
    EXPECT_EQ(Run("nosuchthing 1"), "Unknown command \"nosuchthing\"\n");
    EXPECT_EQ(Run("   "), "");
    seen = {};
    Run("record a", CMD_SRC_CONSOLE);
    EXPECT_EQ(seen.source, CMD_SRC_CONSOLE);
}

TEST_F(CmdTest, ScriptRegistrationGetsTheFirstChance)
{
    static std::string offered;
    static bool take;
    // Stands in for the script: it notes the line it was offered, and its return value tells the
    // dispatcher whether the line has been dealt with.
    cmd_clientgamecommand = [](const char *text) {
        offered = text;
        return take;
    };
    seen = {};
    Run("record 1");
    EXPECT_EQ(offered, "");                            // not flagged yet: the script is not asked

    // Registering an existing console command with no handlers does not replace it. It marks the
    // name for the script and keeps Record_f as the fallback.
    Cmd_AddCommand("record", nullptr, nullptr, "the script's own");
    take = true;
    Run("record 2");
    EXPECT_EQ(offered, "record 2");
    // Still the one call from "record 1": the script took the second line, so Record_f was not
    // reached. Once the hook returns false, the third line falls through to it.
    EXPECT_EQ(seen.calls, 1);
    take = false;
    Run("record 3");
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.argv[1], "3");
}

TEST_F(CmdTest, RegistrationKeepsNamesSortedAndRefusesClashes)
{
    static cvar_t clash = {0, "clash", "0", "a variable"};
    Cvar_RegisterVariable(&clash);
    const struct {
        const char *name;
        const char *out;
    } cases[] = {
        {"clash", "Cmd_AddCommand: clash already defined as a var\n"},
        {"record", "Cmd_AddCommand: record already defined\n"},
        {"Record", ""},                                // case counts when registering
        {"aaa", ""},
        {"zzz", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        Cmd_AddConsoleCommand(c.name, Record_f, "another");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
    // A refused registration leaves no entry behind. Cmd_Exists compares exactly, unlike dispatch,
    // which ran "RECORD x" in the tokenizing test.
    EXPECT_FALSE(Cmd_Exists("clash"));
    EXPECT_TRUE(Cmd_Exists("Record"));
    EXPECT_FALSE(Cmd_Exists("RECORD"));
    std::vector<std::string> names;
    for (const command_t *cmd = cmd_functions; cmd; cmd = cmd->next)
        names.emplace_back(cmd->name);
    ASSERT_FALSE(names.empty());
    // Strings compare by byte value, which puts capitals before small letters, so "Record" comes
    // ahead of "aaa".
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(names.front(), "Record");
    EXPECT_EQ(names.back(), "zzz");
    // Twenty commands from Cmd_InitCommands plus record, Record, aaa and zzz. The two refused
    // names add nothing.
    EXPECT_EQ(names.size(), 20u + 4u);
}

TEST_F(CmdTest, InitCommandsRegistersTheCommandSystemsCommands)
{
    const struct {
        const char *name, *description;
    } rows[] = {
        {"stuffcmds", "execute commandline parameters (must be present in tolva.rc script)"},
        {"exec", "execute a script file"},
        {"echo", "print a message to the console (useful in scripts)"},
        {"alias", "create a script function (parameters are passed in as $X (being X a number), $* for all "
                  "parameters, $X- for all parameters starting from $X). Without arguments show the list of all "
                  "alias"},
        {"unalias", "remove an alias"},
        {"cmd", "send a console commandline to the server (used by some mods)"},
        {"wait", "make script execution wait for next rendered frame"},
        {"cmdlist", "lists all console commands beginning with the specified prefix or matching the specified "
                    "wildcard pattern"},
        {"apropos", "lists all console variables/commands/aliases containing the specified string in the name or "
                    "description"},
        {"cprint", "print something at the screen center"},
        {"defer", "execute a command in the future"},
        {"toggle", "toggles a console variable's values (use for more info)"},
        {"set", "create or change the value of a console variable"},
        {"seta", "create or change the value of a console variable that will be saved to config.cfg"},
        {"unset", "delete a cvar (does not work for static ones like _cl_name, or read-only ones)"},
        {"cvarlist", "lists all console variables beginning with the specified prefix or matching the specified "
                     "wildcard pattern"},
        {"cvar_lockdefaults", "stores the current values of all cvars into their default values, only used once "
                              "during startup after parsing default.cfg"},
        {"cvar_resettodefaults_all", "sets all cvars to their locked default values"},
        {"cvar_resettodefaults_nosaveonly", "sets all non-saved cvars to their locked default values (variables "
                                            "that will not be saved to config.cfg)"},
        {"cvar_resettodefaults_saveonly", "sets all saved cvars to their locked default values (variables that "
                                          "will be saved to config.cfg)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const command_t *cmd = cmd_functions;
        // Walks the list with an exact compare; a missing name ends in null, and the assertion
        // then stops the test before cmd is read.
        while (cmd && std::strcmp(cmd->name, row.name))
            cmd = cmd->next;
        ASSERT_NE(cmd, nullptr);
        EXPECT_STREQ(cmd->description, row.description);
        EXPECT_NE(cmd->consolefunction, nullptr);
        EXPECT_EQ(cmd->clientfunction, nullptr);
    }
}

TEST(CmdQuoteString, EscapesTheChosenCharactersWithinTheRoom)
{
    // set lists the characters to escape: a dollar sign is doubled, the others get a backslash.
    // outlen counts the terminator, and whole tells whether all of the input fitted. With wrap,
    // both quotes and the terminator come off first, so a size of 5 leaves two characters of
    // "abc", and a size of 2 cannot even hold the quotes and gives an empty string.
    const struct {
        const char *in, *set;
        bool wrap;
        std::size_t outlen;
        const char *out;
        bool whole;
    } cases[] = {
        {"a\"b\\c$d", "\"\\$", false, 64, "a\\\"b\\\\c$$d", true},
        {"a\"b\\c$d", "\"\\", false, 64, "a\\\"b\\\\c$d", true},
        {"a\"b\\c$d", "$", false, 64, "a\"b\\c$$d", true},
        {"a\"b", "\"", true, 64, "\"a\\\"b\"", true},
        {"abc", "", false, 4, "abc", true},
        {"abcd", "", false, 4, "abc", false},
        {"ab\"", "\"", false, 4, "ab", false},           // a pair needs three bytes of room
        {"ab\"", "\"", false, 5, "ab\\\"", true},
        {"abc", "", true, 5, "\"ab\"", false},           // the closing quote takes its room
        {"abc", "", true, 6, "\"abc\"", true},
        {"abc", "", true, 3, "\"\"", false},
        {"abc", "", true, 2, "", false},
        {"", "", false, 1, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " in " << c.outlen);
        char out[64];
        // The filler makes a missing terminator visible, as the result would run on into the X
        // characters.
        std::memset(out, 'X', sizeof(out));
        EXPECT_EQ(Cmd_QuoteString(out, c.outlen, c.in, c.set, c.wrap), c.whole);
        EXPECT_STREQ(out, c.out);
        EXPECT_LT(std::strlen(out), c.outlen);
    }
}

} // namespace
