// Aliases and '$' expansion, the loop guard, the start-up snapshot and the
// command system's own commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "net/netconn.h"

namespace {

// Drives the command system as console input does: text goes through Cbuf_AddText and
// Cbuf_Execute, or one line goes straight to Cmd_ExecuteString, and the printed output, the alias
// list or the variables are compared afterwards. The base fixture brings up memory and the command
// system before it registers its variables. The forwarding fixture builds on it with a connection
// that exists just in memory, and reads back the bytes queued for the server. Command handlers
// here are lambdas without captures, so what they report passes through static variables.
class CmdAliasTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Cmd_InitCommands();
        host.framecount = 1;
        sys_colortranslation.integer = 0;  // the terminal shows plain text, without colour codes
        for (cvar_t *var : {&word, &quoted, &pointer, &secret})
            Cvar_RegisterVariable(var);
    }

    // Runs the text through the buffer until it is empty; what it printed.
    static std::string Execute(const std::string &text)
    {
        // One Cbuf_Execute call per text: whatever follows a wait stays queued for the next call,
        // which the loop paced by wait depends on.
        return Capture_Printed([&] {
            Cbuf_AddText(text.c_str());
            Cbuf_Execute();
        });
    }

    // Walks the linked list from cmd_alias and compares with case, unlike a call of an alias.
    // Gives null when the list ends without a match, so tests that read value directly rely on the
    // alias being there.
    static const cmdalias_t *FindAlias(const char *name)
    {
        const cmdalias_t *alias = cmd_alias;
        while (alias && std::strcmp(alias->name, name))
            alias = alias->next;
        return alias;
    }

    static inline cvar_t word = {0, "word", "bar", "a plain value"};
    static inline cvar_t quoted = {0, "quoted", "say \"hi\\", "a value with a quote and a backslash"};
    // The value is the name of word, so ${$pointer} takes two lookups: pointer gives word, and
    // word gives bar.
    static inline cvar_t pointer = {0, "pointer", "word", "names another variable"};
    static inline cvar_t secret = {CVAR_PRIVATE, "secret", "hunter2", "never shown"};
};

// Expansion inside an alias called as: probe a "b c" d
TEST_F(CmdAliasTest, ExpandsEveryReferenceForm)
{
    // Each row gives the input, whether it is expanded as part of an alias, the expected output,
    // the expected result and the printed warning. A failed row still has the output written
    // before the failure: "a ${nothing !} b" leaves "a " and returns false. An unknown name
    // without a modifier is copied through with a warning and counts as success.
    static const struct {
        const char *in;
        bool inalias;
        const char *out;
        bool ok;
        const char *printed;
    } cases[] = {
        {"x $$ y", false, "x $ y", true, ""},
        {"$word.$word", false, "bar.bar", true, ""},
        {"${word}s", false, "bars", true, ""},
        {"${ word }", false, "$", true, "Warning: Could not expand $\n"},   // the name ends at the first space
        {"$quoted", false, "say \\\"hi\\\\", true, ""},
        {"${quoted q}", false, "say \\\"hi\\\\", true, ""},
        {"${quoted asis}", false, "say \"hi\\", true, ""},
        {"${quoted what}", false, "say \"hi\\", true, "Unknown variable function what\n"},
        {"${$pointer}", false, "bar", true, ""},
        {"${$word}", false, "$$word", true, "Warning: Could not expand $$word\n"},
        {"$secret", false, "$secret", true, "Warning: Could not expand $secret\n"},
        {"$nothing!", false, "$nothing!", true, "Warning: Could not expand $nothing\n"},
        {"${nothing ?}", false, "", true, ""},
        {"${nothing ? }x", false, "x", true, ""},
        {"a ${nothing !} b", false, "a ", false, "Error: Could not expand $nothing\n"},
        {"${nothing ?!}", false, "", false, "Error: Could not expand $nothing\n"},
        {"end $", false, "end $", true, "Warning: Could not expand $\n"},
        {"$.", false, "$.", true, "Warning: Could not expand $\n"},
        {"open ${word", false, "open ${word", true, ""},
        {"$1", false, "$1", true, "Warning: Could not expand $1\n"},       // no parameters outside an alias
        {"$0:$1:$2:$3", true, "probe:a:b c:d", true, ""},
        {"$#", true, "4", true, ""},
        {"$*", true, "a \"b c\" d", true, ""},
        {"${* q}", true, "a \\\"b c\\\" d", true, ""},
        {"$2-", true, "\"b c\" d", true, ""},
        {"$3-", true, "d", true, ""},
        {"$5-", true, "$5-", true, "Warning: Could not expand $5- in alias t\n"},
        {"$4", true, "$4", true, "Warning: Could not expand $4 in alias t\n"},
        {"$1x", true, "$1x", true, "Warning: Could not expand $1x in alias t\n"},
        {"${4 ?}", true, "", true, ""},
        {"${4 !}", true, "", false, "Error: Could not expand $4 in alias t\n"},
        {"${$1}", true, "$$1", true, "Warning: Could not expand $$1 in alias t\n"},
        {"$word", true, "bar", true, ""},
    };
    // Just the name is filled in; it is what the "in alias t" part of the warnings shows.
    static cmdalias_t alias = {};
    std::strcpy(alias.name, "t");
    static std::string out;
    static bool ok;
    static const char *in;
    static bool inalias;
    // The expansion runs inside a command handler because $1, $* and $# refer to the command line
    // being executed. For probe a "b c" d the count is 4, as the command name is included.
    Cmd_AddConsoleCommand("probe", [] {
        char text[256];
        // A null alias means expansion outside an alias, where $1 is not a parameter and ends in a
        // warning.
        ok = Cmd_PreprocessString(in, text, sizeof(text), inalias ? &alias : nullptr);
        out = text;
    }, "expands in the context of its arguments");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        in = c.in;
        inalias = c.inalias;
        // The capture has to come first: running probe is what fills out and ok for the two checks
        // after it.
        EXPECT_EQ(Capture_Printed([] { Cmd_ExecuteString("probe a \"b c\" d", CMD_SRC_CONSOLE, false); }), c.printed);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(ok, c.ok);
    }
}

TEST_F(CmdAliasTest, ExpansionStopsAtTheOutputSize)
{
    char out[8];
    // Filled with a non-zero byte, so that a missing terminator would show in the comparison.
    std::memset(out, 'X', sizeof(out));
    // The full expansion is abbarbar, eight characters. With the terminator just seven fit in out,
    // so the last r is cut, and the cut still counts as success.
    EXPECT_TRUE(Cmd_PreprocessString("ab$word$word", out, sizeof(out), nullptr));
    EXPECT_STREQ(out, "abbarba");
    EXPECT_TRUE(Cmd_PreprocessString("abcdefghij", out, sizeof(out), nullptr));
    EXPECT_STREQ(out, "abcdefg");
}

TEST_F(CmdAliasTest, AliasesRunWithTheirParametersWhenCalled)
{
    // The trailing space in the output comes from echo, which puts one after every argument. In
    // the row with ${1 !} the first echo prints nothing either, because the whole alias text is
    // expanded before any of its commands run.
    const struct {
        const char *lines;
        const char *printed;
    } cases[] = {
        {"alias greet \"echo hi $1\";greet there", "hi there \n"},
        {"alias greet \"echo hi $1\";greet", "Warning: Could not expand $1 in alias greet\nhi $1 \n"},
        {"alias greet \"echo hi ${1 ?}\";greet", "hi \n"},
        {"alias greet \"echo a;echo ${1 !}\";greet", "Error: Could not expand $1 in alias greet\n"},
        {"alias greet \"echo $*\";greet \"x y\" \\z", "x y \\z \n"},
        {"alias greet \"echo \\\"${* q}\\\"\";greet \"x y\" \\z", "\"x y\" \\z \n"},
        {"alias greet \"echo $# $2-\";greet 1 2 3", "4 2 3 \n"},
        // Values are read when the alias runs, each reference at the start.
        {"set word one;alias show \"echo $word\";set word two;show", "two \n"},
        {"alias show \"set word three;echo $word\";show", "bar \n"},
        // The bare word alias keeps its references; a quoted one is expanded at once.
        {"alias show echo $word;set word later;show", "later \n"},
        {"\"alias\" show echo $word;set word later;show", "bar \n"},
        // A '$' in a parameter is not expanded again.
        {"alias greet \"echo $1\";greet $$word", "$word \n"},
        {"alias GREET \"echo upper\";alias greet \"echo lower\";Greet", "upper \n"},
        // An alias named like a command runs after it.
        {"alias set \"echo after\";set word first;echo $word", "after \nfirst \n"},
    };
    // Aliases carry over from row to row, so the rows define greet and show anew before calling
    // them. The alias named set belongs in the last row: after it, every set line would print
    // "after" as well.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        // Earlier rows change word, and some rows expect to read bar from it.
        Cvar_SetQuick(&word, "bar");
        EXPECT_EQ(Execute(c.lines), c.printed);
    }
}

TEST_F(CmdAliasTest, AliasCommandDefinesListsAndCuts)
{
    // The arguments are joined by single spaces, and the list comes out sorted by name although b
    // was defined first.
    EXPECT_EQ(Execute("alias b \"echo x\" y;alias a;alias"), "Current alias commands:\na : \nb : echo x y\n");
    // A stored value ends with a line end, even when the alias was given no text.
    EXPECT_STREQ(FindAlias("a")->value, "\n");
    Execute("alias a second");
    EXPECT_STREQ(FindAlias("a")->value, "second\n");

    // The longest name that fits leaves one byte of MAX_ALIAS_NAME for the terminator; one more n
    // is refused.
    const std::string longest(MAX_ALIAS_NAME - 1, 'n');
    EXPECT_EQ(Execute("alias " + longest + " x"), "");
    EXPECT_NE(FindAlias(longest.c_str()), nullptr);
    EXPECT_EQ(Execute("alias " + longest + "n x"), "Alias name is too long\n");

    // A value cut at the line size still ends its line.
    const std::string big(MAX_INPUTLINE / 2, 'v');
    // Run directly, because the two halves together with the command name exceed MAX_INPUTLINE,
    // and the buffer would drop such a line before alias saw it.
    Cmd_ExecuteString(("alias big " + big + " " + big).c_str(), CMD_SRC_CONSOLE, false);
    const char *value = FindAlias("big")->value;
    EXPECT_EQ(std::strlen(value), static_cast<std::size_t>(MAX_INPUTLINE - 1));
    // The line end takes the last place before the terminator, so the text is cut one character
    // earlier to make room for it.
    EXPECT_EQ(value[MAX_INPUTLINE - 2], '\n');

    // The list is kept in name order whatever the order of definition, and the name that was too
    // long has left no entry.
    std::vector<std::string> names;
    for (const cmdalias_t *alias = cmd_alias; alias; alias = alias->next)
        names.emplace_back(alias->name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "big", longest}));
}

TEST_F(CmdAliasTest, UnaliasRemovesOnlyWhatStartUpDidNotDefine)
{
    Execute("alias early x;alias keep y");
    // Aliases that exist at this point become part of the start-up state; late, defined
    // afterwards, does not.
    Cmd_SaveInitState();
    Execute("alias late z");
    // A name that cannot be removed does not end the command: nothing is still looked up after
    // early was refused. The refusal of early says not found although the alias stays defined.
    EXPECT_EQ(Execute("unalias late early nothing"),
              "unalias: early alias not found\nunalias: nothing alias not found\n");
    EXPECT_EQ(FindAlias("late"), nullptr);
    EXPECT_NE(FindAlias("early"), nullptr);
    EXPECT_EQ(Execute("unalias"), "unalias: Usage: unalias alias1 [alias2 ...]\n");
    EXPECT_EQ(Execute("late"), "Unknown command \"late\"\n");
}

TEST_F(CmdAliasTest, FindsEachOfManyAliasesWithoutCase)
{
    for (int i = 0; i < 300; i++)
        Execute("alias many" + std::to_string(i) + " \"echo " + std::to_string(i) + "\"");
    // The calls differ in case from the definitions. Adding 4 to the pointer skips the word many,
    // so MANY150 has to print 150.
    for (const char *call : {"many0", "MANY150", "Many299"}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(Execute(call), std::string(call + 4) + " \n");
    }
    // Removing one alias from the middle must leave the others reachable, which the call of
    // many151 checks.
    Execute("unalias many150");
    EXPECT_EQ(Execute("many150"), "Unknown command \"many150\"\n");
    EXPECT_EQ(Execute("many151"), "151 \n");
}

TEST_F(CmdAliasTest, RestoreReturnsToTheStartUpSnapshot)
{
    static int runs;
    Cmd_AddConsoleCommand("early", [] { runs++; }, "registered at start-up");
    Execute("alias kept one;alias changed two");
    // The snapshot holds the command early and the aliases kept and changed. Restoring it has to
    // undo three kinds of change: a new command, a redefined alias and a new alias.
    Cmd_SaveInitState();
    Cmd_AddConsoleCommand("late", [] { runs++; }, "registered afterwards");
    Execute("alias changed three;alias added four");
    Cmd_RestoreInitState();

    EXPECT_TRUE(Cmd_Exists("early"));
    EXPECT_FALSE(Cmd_Exists("late"));
    EXPECT_STREQ(FindAlias("kept")->value, "one\n");
    EXPECT_STREQ(FindAlias("changed")->value, "two\n");
    EXPECT_EQ(FindAlias("added"), nullptr);
}

// An alias or script that feeds itself must not hang the frame; a loop paced
// by wait runs for ever.
TEST_F(CmdAliasTest, LoopGuardEmptiesTheBufferAndLaterLinesRun)
{
    const std::string tripped =
        "Cbuf_Execute: more than 100000 alias expansions and script executions in one run, probably a loop; the "
        "command buffer was emptied\n";
    // The three loops are an alias that calls itself, two that call each other, and one that runs
    // an ordinary command between its calls.
    for (const char *loop : {"alias a a;a;echo dropped", "alias ping pong;alias pong ping;ping;echo dropped",
                             "alias a \"echo -n;a\";a;echo dropped"}) {
        SCOPED_TRACE(loop);
        std::string out = Execute(loop);
        // Compares just the end of the output, since the loop may print before the guard stops it.
        // Output shorter than the message is compared whole, because the subtraction would wrap
        // round and substr would throw.
        EXPECT_EQ(out.size() >= tripped.size() ? out.substr(out.size() - tripped.size()) : out, tripped);
        EXPECT_EQ(out.find("dropped"), std::string::npos);
        EXPECT_EQ(cmd_text.cursize, 0);
        // The aliases are still defined, but the emptied buffer and a fresh count let a later line
        // run normally.
        EXPECT_EQ(Execute("echo after"), "after \n");
    }
}

TEST_F(CmdAliasTest, LoopPacedByWaitKeepsRunning)
{
    static int ticks;
    Cmd_AddConsoleCommand("tick", [] { ticks++; }, "counts");
    // The first tick happens here, before the wait ends the run. Each of the CMD_MAXEXPANSIONS +
    // 10 executions below adds one more, which gives the 11 in the check. The expansions exceed
    // the limit in total, but the guard counts them per run.
    Execute("alias loop \"tick;wait;loop\";loop");
    for (int frame = 0; frame < CMD_MAXEXPANSIONS + 10; frame++)
        Cbuf_Execute();
    EXPECT_EQ(ticks, CMD_MAXEXPANSIONS + 11);
}

TEST_F(CmdAliasTest, ToggleSwitchesAndCycles)
{
    // With no argument, 0 becomes 1 and other values become 0. With one argument, 0 becomes that
    // value and other values become 0. With several, the value after the match is taken, the last
    // wraps round to the first, and a value not in the list also leads to the first.
    const struct {
        const char *start, *args, *end;
    } cases[] = {
        {"0", "", "1"},
        {"1", "", "0"},
        {"2", "", "0"},
        {"0", " 5", "5"},
        {"2", " 5", "0"},
        {"5", " 5", "0"},
        {"0", " 0", "0"},
        {"b", " b c d", "c"},
        {"d", " b c d", "b"},
        {"x", " b c d", "b"},
        {"c", " c c d", "c"},                 // the first equal value decides
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " toggle" << c.args);
        Cvar_SetQuick(&word, c.start);
        EXPECT_EQ(Execute(std::string("toggle word") + c.args), "");
        EXPECT_STREQ(word.string, c.end);
    }
    EXPECT_EQ(Execute("toggle nothing"), "ERROR : CVar 'nothing' not found\n");
    // The first 32 characters are exactly the first line of the usage text, with its line end.
    EXPECT_EQ(Execute("toggle").substr(0, 32), "Toggle Console Variable - Usage\n");
}

TEST_F(CmdAliasTest, CmdlistAndAproposListWhatMatches)
{
    Cmd_AddConsoleCommand("wordy", [] {}, "talks much");
    Execute("alias aword \"echo x;say y\"");
    // A pattern with a wildcard is summed up as "matching", a plain prefix as "beginning with".
    // The match respects case, so WA* finds nothing, whereas apropos below finds word from WORD.
    EXPECT_EQ(Execute("cmdlist wa*"), "wait : make script execution wait for next rendered frame\n"
                                      "1 Command matching \"wa*\"\n\n");
    EXPECT_EQ(Execute("cmdlist WA*"), "0 Command matching \"WA*\"\n\n");
    EXPECT_EQ(Execute("cmdlist un"), "unalias : remove an alias\n"
                                     "unset : delete a cvar (does not work for static ones like _cl_name, or "
                                     "read-only ones)\n"
                                     "2 Commands beginning with \"un\"\n\n");
    // The total covers the whole set of registered commands, including wordy from this test, so
    // adding or removing a start-up command changes it.
    EXPECT_NE(Execute("cmdlist").find("\n21 Commands\n\n"), std::string::npos);

    EXPECT_EQ(Execute("apropos WORD"), "cvar word is \"bar\" [\"bar\"] a plain value\n"
                                       "command wordy: talks much\n"
                                       "alias aword: echo x;say y\n"
                                       "3 results\n\n");
    // An alias is found by its text too.
    EXPECT_EQ(Execute("apropos say y"), "alias aword: echo x;say y\n1 result\n\n");
    EXPECT_EQ(Execute("apropos echo?x*"), "alias aword: echo x;say y\n1 result\n\n");
    // The private variable is found through its description, but its value and default are masked.
    // The mask has eight characters for a value of seven, so it does not give the length away.
    EXPECT_EQ(Execute("apropos shown"), "cvar secret is \"********\" [\"********\"] never shown\n"
                                        "1 result\n\n");
    EXPECT_EQ(Execute("apropos"), "usage: apropos <string>\n");
}

TEST_F(CmdAliasTest, EchoAndCprint)
{
    EXPECT_EQ(Execute("echo a \"b  c\""), "a b  c \n");
    static std::string shown;
    static constexpr cmd_clientservices_t services = {
        .locationname = [](char *out, std::size_t size, bool) { std::snprintf(out, size, "hall"); },
        .centerprint = [](const char *text) { shown = text; },
    };
    // The services object is static because a pointer to it is stored here.
    cmd_clientservices = &services;
    // Backslashes are reduced twice. The tokenizer halves the pairs inside the quotes, so the four
    // before \n become two; cprint then turns those two into one and \n into a line end. Sequences
    // it does not know, \o and \x, stay as they are.
    Cmd_ExecuteString("cprint one \"tw\\\\o\\\\\\\\\\nthree\" \\x", CMD_SRC_CONSOLE, false);
    EXPECT_EQ(shown, "one tw\\o\\\nthree \\x");
    shown = "kept";
    // Without arguments centerprint is not called, so the marker text survives.
    Cmd_ExecuteString("cprint", CMD_SRC_CONSOLE, false);
    EXPECT_EQ(shown, "kept");
}

TEST_F(CmdAliasTest, CompletionAndParameterHelpers)
{
    Execute("alias apple x;alias Apricot y;alias banana z");
    // Completion ignores case and gives the first match in name order, here one of the three
    // commands counted for cvar_reset below.
    EXPECT_STREQ(Cmd_CompleteCommand("CVAR_R"), "cvar_resettodefaults_all");
    EXPECT_EQ(Cmd_CompleteCommand(""), nullptr);
    EXPECT_EQ(Cmd_CompleteCommand("zz"), nullptr);
    EXPECT_EQ(Cmd_CompleteCountPossible("cvar_reset"), 3);
    EXPECT_EQ(Cmd_CompleteCountPossible(""), 0);
    EXPECT_EQ(Cmd_CompleteAliasCountPossible("ap"), 2);
    // Apricot comes before apple because the list is ordered by character code, capitals first,
    // although the prefix is matched without case.
    EXPECT_STREQ(Cmd_CompleteAlias("AP"), "Apricot");
    // The list ends with a null entry and belongs to the caller, who frees it with Mem_Free.
    const char **list = Cmd_CompleteAliasBuildList("ap");
    ASSERT_STREQ(list[0], "Apricot");
    EXPECT_STREQ(list[1], "apple");
    EXPECT_EQ(list[2], nullptr);
    Mem_Free(list);
    // Even with no matches there is a list to free; it holds just the closing null.
    list = Cmd_CompleteBuildList("");
    EXPECT_EQ(list[0], nullptr);
    Mem_Free(list);
    EXPECT_EQ(Capture_Printed([] { Cmd_CompleteAliasPrint("b"); }), "banana: z\n");
    EXPECT_EQ(Capture_Printed([] { Cmd_CompleteCommandPrint("unal"); }), "unalias: remove an alias\n");

    static int found[3];
    Cmd_AddConsoleCommand("parm", [] {
        // Matches without case and gives the first position, 2 for the line parm -a -b -b. The
        // command name is not found as a parameter, and null gives 0 with a message.
        found[0] = Cmd_CheckParm("-B");
        found[1] = Cmd_CheckParm("parm");
        found[2] = Cmd_CheckParm(nullptr);
    }, "looks for words");
    EXPECT_EQ(Capture_Printed([] {
        Cmd_ExecuteString("parm -a -b -b", CMD_SRC_CONSOLE, false);
        Con_Print("\n");                 // the console shows whole lines
    }), "Cmd_CheckParm: NULL\n");
    EXPECT_EQ(found[0], 2);
    EXPECT_EQ(found[1], 0);
    EXPECT_EQ(found[2], 0);
}

// The client game program is offered only local lines of the commands it registered.
TEST_F(CmdAliasTest, ScriptCommandsAreOfferedOnlyLocalLines)
{
    static std::vector<std::string> offered;
    static int engine;
    // Returning true tells the command system that the line was taken, so the engine's handler
    // does not run for it.
    cmd_clientgamecommand = [](const char *text) {
        offered.emplace_back(text);
        return true;
    };
    Cmd_AddCommand("shared", [] { engine++; }, [] { engine++; }, "both handlers");
    // Registering again without handlers marks shared as a script command but keeps the engine's
    // handlers, as "shared 2" shows by raising the counter.
    Cmd_AddCommand("shared", nullptr, nullptr, "the script's");
    Cmd_AddCommand("scriptonly", nullptr, nullptr, "the script's");
    EXPECT_EQ(Capture_Printed([] { Cmd_ExecuteString("shared 1", CMD_SRC_CONSOLE, true); }), "");
    EXPECT_EQ(Capture_Printed([] { Cmd_ExecuteString("shared 2", CMD_SRC_CLIENT, true); }), "");
    EXPECT_EQ(Capture_Printed([] { Cmd_ExecuteString("scriptonly 3", CMD_SRC_CLIENT, true); }),
              "player \"\" tried to scriptonly 3\n");
    EXPECT_EQ(offered, std::vector<std::string>{"shared 1"});
    EXPECT_EQ(engine, 1);                  // the remote player's line ran the engine's handler

    // Once the marks are cleared, shared 4 goes to the engine's handler again, while scriptonly
    // has no handler left and cannot be executed.
    Cmd_ClearCSZHFlags();
    offered.clear();
    Cmd_ExecuteString("shared 4", CMD_SRC_CONSOLE, true);
    EXPECT_TRUE(offered.empty());
    EXPECT_EQ(engine, 2);
    EXPECT_EQ(Capture_Printed([] { Cmd_ExecuteString("scriptonly", CMD_SRC_CONSOLE, true); }),
              "Command \"scriptonly\" can not be executed\n");
    cmd_clientgamecommand = nullptr;
}

// Gives the client a connected state and a message buffer inside the fixture, so forwarded
// commands can be read back without a network.
class CmdForwardTest : public CmdAliasTest {
protected:
    void SetUp() override
    {
        CmdAliasTest::SetUp();
        Cvar_RegisterVariable(&locs_enable);
        // The message writes into the connection's own array, so the buffer must be attached
        // before the client is pointed at the connection.
        connection.message = {.data = connection.messagedata, .maxsize = static_cast<int>(sizeof(connection.messagedata))};
        cls.netcon = &connection;
        cls.state = CA_CONNECTED;
    }

    // The string commands sent so far, each without its message byte.
    std::vector<std::string> Sent()
    {
        std::vector<std::string> sent;
        const char *data = reinterpret_cast<const char *>(connection.message.data);
        // An entry is the message byte, the text and a zero, so the step is the text length plus
        // two: "kill " takes 7 bytes.
        for (int at = 0; at < connection.message.cursize;) {
            EXPECT_EQ(data[at], clc_stringcmd);
            sent.emplace_back(data + at + 1);
            at += 1 + static_cast<int>(sent.back().size()) + 1;
        }
        // Empties the message, so the next call returns just what was queued after this one.
        connection.message.cursize = 0;
        return sent;
    }

    static inline cvar_t locs_enable = {0, "locs_enable", "1", "chat macros"};
    netconn_t connection;
};

TEST_F(CmdForwardTest, SendsCommandLinesToTheServer)
{
    // With no local handler, a kill typed at the console is forwarded to the server.
    Cmd_AddCommand("kill", nullptr, [] {}, "a server command");
    // A bare cmd sends nothing, quotes are kept as typed, and kill without arguments goes out with
    // a trailing space.
    Execute("cmd say \"hi there\";cmd;kill now;kill");
    EXPECT_EQ(Sent(), (std::vector<std::string>{"say \"hi there\"", "kill now", "kill "}));

    cls.netcon = nullptr;                  // connected without a network connection: nothing is sent
    EXPECT_EQ(Execute("cmd x"), "");
    cls.state = CA_DISCONNECTED;
    EXPECT_EQ(Execute("cmd x;kill"), "Can't \"x\", not connected\nCan not send command \"kill\", not connected.\n");
}

// cmd sends its line whole or, past what the server keeps of a string command,
// not at all; the forwarding of other commands is cut to 1,023 characters.
TEST_F(CmdForwardTest, CmdSendsTheWholeLineOrRefusesIt)
{
    // Repeats "word " and cuts it to the exact length, so a line can be built for either side of a
    // limit.
    const auto words = [](std::size_t length) {
        std::string text;
        while (text.size() < length)
            text += "word ";
        return text.substr(0, length);
    };
    const struct {
        std::size_t length;
        bool sent;
    } cases[] = {{1500, true}, {16383, true}, {16384, false}, {40000, false}};
    // The lines go straight to Cmd_ExecuteString, which keeps the command buffer's own line limit
    // out of the result.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        const std::string args = words(c.length);
        const std::string printed =
            Capture_Printed([&] { Cmd_ExecuteString(("cmd " + args).c_str(), CMD_SRC_CONSOLE, false); });
        EXPECT_EQ(printed, c.sent ? "" : "cmd: the line is too long to send (" + std::to_string(c.length) +
                                             " characters, at most 16383)\n");
        EXPECT_EQ(Sent(), c.sent ? std::vector<std::string>{args} : std::vector<std::string>{});
    }

    // A reliable message with room for 100 more bytes: the byte and the zero leave 98.
    connection.message.cursize = connection.message.maxsize - 100;
    EXPECT_EQ(Capture_Printed([&] { Cmd_ExecuteString(("cmd " + words(99)).c_str(), CMD_SRC_CONSOLE, false); }),
              "cmd: the line is too long to send (99 characters, at most 98)\n");
    // The refusal comes before anything is written, so no part of the line is left in the message.
    EXPECT_EQ(connection.message.cursize, connection.message.maxsize - 100);
    Cmd_ExecuteString(("cmd " + words(98)).c_str(), CMD_SRC_CONSOLE, false);
    // 98 characters plus the message byte and the zero use up the 100 free bytes exactly.
    EXPECT_EQ(connection.message.cursize, connection.message.maxsize);
    // The space before the last command was skipped, not filled with commands, so Sent could not
    // parse it.
    connection.message.cursize = 0;

    Cmd_AddCommand("kill", nullptr, [] {}, "a server command");
    Cmd_ExecuteString(("kill " + words(2000)).c_str(), CMD_SRC_CONSOLE, false);
    // "kill " takes 5 of the 1,023 characters, which leaves 1,018 for the arguments.
    EXPECT_EQ(Sent(), std::vector<std::string>{"kill " + words(1018)});
}

TEST_F(CmdForwardTest, ExpandsChatMacrosInSayLines)
{
    static constexpr cmd_clientservices_t services = {
        .locationname = [](char *out, std::size_t size, bool lastdeath) {
            std::snprintf(out, size, "%s", lastdeath ? "pit" : "bridge");
        },
        .centerprint = [](const char *) {},
    };
    cmd_clientservices = &services;
    // The values differ so that the rows show which one a macro reads: %h gives 75, %a 50, %x 0
    // and %c 30. The flags in stats[15] decide the text of %p, %w and %r.
    cl.stats[0] = 75;
    cl.stats[4] = 50;
    cl.stats[8] = 0;
    cl.stats[9] = 30;
    cl.stats[15] = 0x400000 | 0x80000 | 0x2 | 0x20;
    // %t prints whole minutes and seconds without padding: 125.4 seconds become 2:5.
    cl.time = 125.4;
    // Macros are expanded in say and say_team lines, not in sayx. An unknown macro such as %q and
    // a lone % at the end go out unchanged.
    const struct {
        const char *line, *sent;
    } cases[] = {
        {"say at %l with %h/%a", "say at bridge with 75/50"},
        {"say_team died at %d, %c cells %x rockets", "say_team died at pit, 30 cells 0 rockets"},
        {"say %p|%w|%r|%t", "say quad eyes|SSG::::RL:|I need rockets|2:5"},
        {"say 100%", "say 100%"},
        {"say %q%%", "say %q%%"},
        {"sayx %h", "sayx %h"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Cmd_ForwardStringToServer(c.line);
        EXPECT_EQ(Sent(), std::vector<std::string>{c.sent});
    }
    cl.stats[8] = 5;
    Cmd_ForwardStringToServer("say %r");
    cl.stats[15] = 0;
    Cmd_ForwardStringToServer("say %r%p.");
    // Turning the variable off sends say lines as typed, macros included.
    Cvar_SetQuick(&locs_enable, "0");
    Cmd_ForwardStringToServer("say %h");
    EXPECT_EQ(Sent(), (std::vector<std::string>{"say I have RL", "say I need RL.", "say %h"}));
}

} // namespace
