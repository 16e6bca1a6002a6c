// Console variables: the set path, registration, config lines, defaults, the
// start-up snapshot, the variable commands and the masking of private texts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "server/server.h"

namespace {

// gtest builds a new fixture object for each test, so the guard resets the engine between tests
// and each one starts from a freshly set up command system. The variables a test defines as static
// live on in the process, while those made with Cvar_Get or set belong to the engine state.
class CvarTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Cmd_InitCommands();
        sys_colortranslation.integer = 0;  // the terminal shows plain text, without colour codes
    }

    // The line is executed at once rather than queued, so its effects are in place when the text
    // returns. gtest permits only one stdout capture at a time: never call this between
    // CaptureStdout and GetCapturedStdout, but use Cmd_ExecuteString directly there.
    static std::string Run(const char *line)
    {
        testing::internal::CaptureStdout();
        Cmd_ExecuteString(line, CMD_SRC_CONSOLE, false);
        return testing::internal::GetCapturedStdout();
    }

    // What Cvar_WriteVariables writes into a fresh file, and whether it said it
    // all went out; the test made fs_mempool.
    static std::string WriteConfig(bool *written = nullptr)
    {
        // The process id keeps test processes running side by side from writing the same file.
        // Within one process the path repeats, which works because the file is opened for writing
        // afresh and removed after each read.
        const std::string path = testing::TempDir() + "cvar_config_test_" + std::to_string(getpid()) + ".cfg";
        fsfile_t *f = FS_SysOpenFile(path.c_str(), "w", false);
        EXPECT_NE(f, nullptr);
        const bool all = Cvar_WriteVariables(f);
        if (written)
            *written = all;
        // Closed before it is read back, so that nothing the file layer may still hold is missing
        // from the returned text.
        FS_Close(f);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        std::remove(path.c_str());
        return text.str();
    }

    // Developer messages on, with the verbose traces of the set path.
    static void EnableTraces()
    {
        // Both variables are registered before they are set, and callers do this before they start
        // a capture, so the output of these four calls stays out of the compared text.
        Cvar_RegisterVariable(&developer);
        Cvar_RegisterVariable(&developer_extra);
        Cvar_SetQuick(&developer, "1");
        Cvar_SetQuick(&developer_extra, "1");
    }
};

TEST_F(CvarTest, NumbersFollowTheText)
{
    cvar_t *var = Cvar_Get("num", "0", 0, nullptr);
    // The text is kept exactly as given, even when it is no number, and the two numbers are
    // derived from it. Parsing stops at the first character that does not fit, so "12abc" gives
    // 12, and the integer drops the fraction towards zero, so -1.9 gives -1. Values beyond the int
    // range end at its limits; the lowest is spelled -2147483647 - 1 because 2147483648 does not
    // fit an int literal.
    const struct {
        const char *text;
        float value;
        int integer;
    } cases[] = {
        {"1.9", 1.9f, 1},
        {"-1.9", -1.9f, -1},
        {"no number", 0, 0},
        {"12abc", 12, 12},
        {"0x10", 16, 16},
        {"1e30", 1e30f, 2147483647},               // saturated, never undefined
        {"-1e30", -1e30f, -2147483647 - 1},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Cvar_SetQuick(var, c.text);
        EXPECT_STREQ(var->string, c.text);
        EXPECT_FLOAT_EQ(var->value, c.value);
        EXPECT_EQ(var->integer, c.integer);
    }
}

TEST_F(CvarTest, SetValueWritesWholeNumbersWithoutDecimals)
{
    cvar_t *var = Cvar_Get("num", "0", 0, nullptr);
    // Whole values lose their decimals, others get six. 1e20 is whole too but far beyond the int
    // range, so it comes out in the decimal form, showing the nearest float rather than a round
    // number.
    const struct {
        float value;
        const char *text;
    } cases[] = {
        {2.0f, "2"}, {0.5f, "0.500000"}, {-3.0f, "-3"}, {-0.25f, "-0.250000"}, {1e20f, "100000002004087734272.000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Cvar_SetValue("num", c.value);
        EXPECT_STREQ(var->string, c.text);
        // Setting 7 in between makes the following set a real change. Without it the text from
        // Cvar_SetValue would already be in place and Cvar_SetValueQuick would be checked against
        // work it had not done.
        Cvar_SetValueQuick(var, 7);
        Cvar_SetValueQuick(var, c.value);
        EXPECT_STREQ(var->string, c.text);
    }
    // Only the first argument after the name becomes the value; the rest is dropped without a
    // message.
    EXPECT_EQ(Run("num 1 2"), "");
    EXPECT_STREQ(var->string, "1");
    testing::internal::CaptureStdout();
    // An unknown name and a null pointer are both reported on the console and otherwise have no
    // effect.
    Cvar_Set("nosuchvar", "1");
    Cvar_SetQuick(nullptr, "1");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Cvar_Set: variable nosuchvar not found\nCvar_SetQuick: var == NULL\n");
}

TEST_F(CvarTest, StaticDefinitionTakesOverARunTimeVariable)
{
    // A variable made by set carries only CVAR_ALLOCATED, takes its first value as its default as
    // well, and gets the stock description.
    EXPECT_EQ(Run("set later 1"), "");
    cvar_t *early = Cvar_FindVar("later");
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->flags, CVAR_ALLOCATED);
    EXPECT_STREQ(early->defstring, "1");
    EXPECT_STREQ(early->description, "custom cvar");
    // Marks the binding slots of program 1 with recognisable numbers, to see below that they move
    // to the static definition.
    early->vmglobal[1] = 4;
    early->vmglobalstring[1] = 9;

    // Static because the list takes the object itself, not a copy: Cvar_FindVar returns its
    // address. The engine state is reset only after the test body has ended, so a local object
    // would leave a dangling pointer until then.
    static cvar_t later = {CVAR_SAVE, "later", "7", "registered late"};
    Cvar_RegisterVariable(&later);
    EXPECT_EQ(Cvar_FindVar("later"), &later);
    // The value and the default come from the run-time variable, so both read "1" and the "7" of
    // the definition is lost. Flags and description come from the definition, which also drops
    // CVAR_ALLOCATED.
    EXPECT_STREQ(later.string, "1");
    EXPECT_STREQ(later.defstring, "1");
    EXPECT_EQ(later.integer, 1);
    EXPECT_EQ(later.flags, CVAR_SAVE);
    EXPECT_STREQ(later.description, "registered late");
    EXPECT_EQ(later.vmglobal[1], 4);
    EXPECT_EQ(later.vmglobalstring[1], 9);
    // Counts list entries by name, since a lookup finds just one and would not show an old entry
    // left behind in the list.
    int listed = 0;
    for (const cvar_t *var = cvar_list; var; var = var->next)
        listed += !std::strcmp(var->name, "later");
    EXPECT_EQ(listed, 1);
    EXPECT_EQ(Run("unset later"), "Del: later is static and cannot be deleted\n");
    EXPECT_EQ(Cvar_FindVar("later"), &later);
}

TEST_F(CvarTest, RegistrationAndCreationRefuseClashes)
{
    EnableTraces();
    static cvar_t first = {0, "dup", "1", "first"};
    static cvar_t second = {0, "dup", "2", "second"};
    static cvar_t command = {0, "set", "1", "a command's name"};
    Cvar_RegisterVariable(&first);
    // The trace of each call is printed before its checks, so refused calls show up as well. Each
    // refusal is then one line that gives the reason: a name already defined, a name taken by a
    // command, or an empty name.
    testing::internal::CaptureStdout();
    Cvar_RegisterVariable(&second);
    Cvar_RegisterVariable(&command);
    EXPECT_EQ(Cvar_Get("seta", "1", 0, nullptr), nullptr);
    EXPECT_EQ(Cvar_Get("", "1", 0, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Cvar_RegisterVariable({\"dup\", \"2\", 0});\n"
              "Can't register variable dup, already defined\n"
              "Cvar_RegisterVariable({\"set\", \"1\", 0});\n"
              "Cvar_RegisterVariable: set is a command\n"
              "Cvar_Get(\"seta\", \"1\", 0);\n"
              "Cvar_Get: seta is a command\n"
              "Cvar_Get(\"\", \"1\", 0);\n"
              "Cvar_Get: invalid variable name\n");
    // The refused definition must not disturb the first one, neither its place nor its text.
    EXPECT_EQ(Cvar_FindVar("dup"), &first);
    EXPECT_STREQ(first.string, "1");
    EXPECT_EQ(Cvar_FindVar("set"), nullptr);
}

TEST_F(CvarTest, GetMergesFlagsAndReplacesRunTimeDescriptions)
{
    cvar_t *var = Cvar_Get("made", "a", CVAR_SAVE, "first words");
    EXPECT_EQ(var->flags, CVAR_SAVE | CVAR_ALLOCATED);
    // Asking again for an existing name returns the same variable. The new flags are added to the
    // old ones, the text is replaced, and the default stays at the "a" of the first call.
    EXPECT_EQ(Cvar_Get("made", "b", CVAR_NOTIFY, "second words"), var);
    EXPECT_EQ(var->flags, CVAR_SAVE | CVAR_NOTIFY | CVAR_ALLOCATED);
    EXPECT_STREQ(var->string, "b");
    EXPECT_STREQ(var->defstring, "a");
    EXPECT_STREQ(var->description, "second words");
    // An empty description puts back the stock text, and a null one afterwards leaves that in
    // place.
    Cvar_Get("made", "b", 0, "");
    EXPECT_STREQ(var->description, "custom cvar");
    Cvar_Get("made", "b", 0, nullptr);
    EXPECT_STREQ(var->description, "custom cvar");

    // For a statically defined variable the script may change the value but not the description.
    static cvar_t fixed = {0, "fixed", "1", "engine words"};
    Cvar_RegisterVariable(&fixed);
    Cvar_Get("fixed", "2", 0, "script words");
    EXPECT_STREQ(fixed.description, "engine words");
    EXPECT_STREQ(fixed.string, "2");
}

TEST_F(CvarTest, ReadOnlyRefusesTheConsoleButNotTheEngine)
{
    static cvar_t ro = {CVAR_READONLY, "ro", "1", "read-only"};
    Cvar_RegisterVariable(&ro);
    // The prefix of the message names the command, but toggle reports as "Set" in each of its
    // forms, and the bare variable name has no prefix. The last row only reads the value, which
    // the flag does not prevent.
    const struct {
        const char *line, *out;
    } cases[] = {
        {"set ro 2", "Set: ro is read-only\n"},
        {"seta ro 2", "SetA: ro is read-only\n"},
        {"unset ro", "Del: ro is read-only\n"},
        {"toggle ro", "Set: ro is read-only\n"},
        {"toggle ro 5", "Set: ro is read-only\n"},
        {"toggle ro 1 2 3", "Set: ro is read-only\n"},
        {"ro 2", "ro is read-only\n"},
        {"ro", "\"ro\" is \"1\" [\"1\"]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // After each line the text and the lookup are checked too, so a command that prints its
        // refusal and still changes or deletes the variable would fail.
        EXPECT_EQ(Run(c.line), c.out);
        EXPECT_STREQ(ro.string, "1");
        EXPECT_EQ(Cvar_FindVar("ro"), &ro);
    }
    // The flag is checked by the console commands, not by the set function, so engine code can
    // still write the variable.
    Cvar_SetQuick(&ro, "2");
    EXPECT_EQ(ro.integer, 2);
}

TEST_F(CvarTest, CommandsPrintTheirTexts)
{
    // The rows share one state and must stay in this order: the set rows make the variables that
    // the lists show, and the unset row removes two of them. A plain argument to cvarlist is a
    // prefix and case matters, so "Alp" finds nothing; with * or ? it is a pattern for the whole
    // name. The summary says "cvars" only above one match. An unknown name does not stop unset, as
    // beta after it is still deleted.
    const struct {
        const char *line, *out;
    } cases[] = {
        {"set", "Set: wrong number of parameters, usage: set <variablename> <value> [<description>]\n"},
        {"set a", "Set: wrong number of parameters, usage: set <variablename> <value> [<description>]\n"},
        {"seta a", "SetA: wrong number of parameters, usage: seta <variablename> <value> [<description>]\n"},
        {"unset", "Del: wrong number of parameters, useage: unset <variablename1> [<variablename2> ...]\n"},
        {"set alpha 1 \"the first\"", ""},
        {"seta alphabet 2", ""},
        {"set beta 3", ""},
        {"cvarlist", "alpha is \"1\" [\"1\"] the first\nalphabet is \"2\" [\"2\"] custom cvar\n"
                     "beta is \"3\" [\"3\"] custom cvar\n3 cvar(s)\n"},
        {"cvarlist alp", "alpha is \"1\" [\"1\"] the first\nalphabet is \"2\" [\"2\"] custom cvar\n"
                         "2 cvars beginning with \"alp\"\n"},
        {"cvarlist Alp", "0 cvar beginning with \"Alp\"\n"},
        {"cvarlist *bet", "alphabet is \"2\" [\"2\"] custom cvar\n1 cvar matching \"*bet\"\n"},
        {"cvarlist ?eta", "beta is \"3\" [\"3\"] custom cvar\n1 cvar matching \"?eta\"\n"},
        {"cvarlist *a*", "alpha is \"1\" [\"1\"] the first\nalphabet is \"2\" [\"2\"] custom cvar\n"
                         "beta is \"3\" [\"3\"] custom cvar\n3 cvars matching \"*a*\"\n"},
        {"unset alpha nothere beta", "Del: nothere is not defined\n"},
        {"cvarlist", "alphabet is \"2\" [\"2\"] custom cvar\n1 cvar(s)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Run(c.line), c.out);
    }
    EXPECT_EQ(Cvar_FindVar("alpha"), nullptr);
    EXPECT_EQ(Cvar_FindVar("beta"), nullptr);
    // seta differs from set in adding CVAR_SAVE.
    EXPECT_EQ(Cvar_FindVar("alphabet")->flags, CVAR_SAVE | CVAR_ALLOCATED);
}

// Two names in one hash chain: removing either keeps the other reachable.
TEST_F(CvarTest, HashChainsSurviveRemoval)
{
    // One slot per hash value holds the first name that produced it. The loop ends at the first
    // name whose slot is taken, at the latest after CVAR_HASHSIZE + 1 names, so the pair is found
    // without naming a known collision.
    std::vector<std::string> byhash(CVAR_HASHSIZE);
    std::string a, b;
    for (int i = 0; a.empty(); i++) {
        const std::string name = "v" + std::to_string(i);
        // The checksum is used as an index without a mask, so CVAR_HASHSIZE has to cover each
        // value it can return.
        std::string &slot = byhash[CRC16_Block(name.data(), name.size())];
        if (slot.empty())
            slot = name;
        else {
            a = slot;
            b = name;
        }
    }
    // The variables are created in the same order in both rounds and removed in opposite orders,
    // so one round unlinks the head of the chain and the other the entry behind it.
    for (const bool dropfirst : {true, false}) {
        SCOPED_TRACE(dropfirst);
        Cvar_Get(a.c_str(), "a", 0, nullptr);
        Cvar_Get(b.c_str(), "b", 0, nullptr);
        const std::string &gone = dropfirst ? a : b;
        const std::string &kept = dropfirst ? b : a;
        Run(("unset " + gone).c_str());
        EXPECT_EQ(Cvar_FindVar(gone.c_str()), nullptr);
        ASSERT_NE(Cvar_FindVar(kept.c_str()), nullptr);
        EXPECT_STREQ(Cvar_FindVar(kept.c_str())->name, kept.c_str());
        Run(("unset " + kept).c_str());
        // Both names are gone from the list too, so the second round starts empty.
        EXPECT_EQ(cvar_list, nullptr);
    }
}

TEST_F(CvarTest, QueriesAndWalks)
{
    // Created out of alphabetical order, so that the walks below show the list being sorted by
    // name.
    Cvar_Get("b_one", "1.5", CVAR_SAVE, "one");
    Cvar_Get("a_two", "two", 0, nullptr);
    Cvar_Get("c_three", "3", CVAR_SAVE | CVAR_NOTIFY, nullptr);
    EXPECT_FLOAT_EQ(Cvar_VariableValue("b_one"), 1.5f);
    EXPECT_FLOAT_EQ(Cvar_VariableValue("nope"), 0);
    EXPECT_FLOAT_EQ(Cvar_VariableValueOr("nope", 4), 4);
    EXPECT_STREQ(Cvar_VariableString("a_two"), "two");
    EXPECT_STREQ(Cvar_VariableString("nope"), "");
    EXPECT_STREQ(Cvar_VariableStringOr("nope", "fb"), "fb");
    EXPECT_STREQ(Cvar_VariableDefString("b_one"), "1.5");
    EXPECT_STREQ(Cvar_VariableDescription("b_one"), "one");
    EXPECT_STREQ(Cvar_VariableDescription("nope"), "");

    // An empty name starts at the head of the list, and flags of 0 accept each variable. Otherwise
    // one shared flag is enough: c_three carries CVAR_NOTIFY but not CVAR_USERINFO and is still
    // found. A name that does not exist ends the walk instead of restarting it.
    const struct {
        const char *after;
        std::uint32_t flags;
        const char *next;                  // null: none
    } walks[] = {
        {"", 0, "a_two"},
        {"", CVAR_SAVE, "b_one"},
        {"b_one", CVAR_SAVE, "c_three"},
        {"b_one", CVAR_NOTIFY | CVAR_USERINFO, "c_three"},
        {"c_three", 0, nullptr},
        {"a_two", CVAR_USERINFO, nullptr},
        {"unknown", 0, nullptr},
    };
    for (const auto &w : walks) {
        SCOPED_TRACE(w.after);
        const cvar_t *var = Cvar_FindVarAfter(w.after, w.flags);
        // EXPECT_STREQ takes two null pointers as equal and null as different from any text, so
        // rows without a successor need no separate check.
        EXPECT_STREQ(var ? var->name : nullptr, w.next);
    }

    // Completion matches prefixes only, so "_" counts nothing although it occurs in each name.
    // Unlike cvarlist it ignores case, and an empty text completes to nothing.
    EXPECT_EQ(Cvar_CompleteVariable(""), nullptr);
    EXPECT_STREQ(Cvar_CompleteVariable("B_"), "b_one");
    EXPECT_EQ(Cvar_CompleteCountPossible("_"), 0);
    EXPECT_EQ(Cvar_CompleteCountPossible("a"), 1);
    Cvar_Get("a_twin", "", 0, nullptr);
    // The caller owns the returned array and frees it with Mem_Free. A null pointer ends it, and
    // the names are sorted, a_twin before a_two.
    const char **list = Cvar_CompleteBuildList("A_TW");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "a_twin");
    EXPECT_STREQ(list[1], "a_two");
    EXPECT_EQ(list[2], nullptr);
    Mem_Free(list);
    testing::internal::CaptureStdout();
    Cvar_PrintHelp("b_");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "b_one is \"1.5\" [\"1.5\"] one\n");
}

TEST_F(CvarTest, ConfigLinesEscapeQuotesBackslashesAndDollars)
{
    static cvar_t saved = {CVAR_SAVE, "saved", "plain", "saved when changed"};
    static cvar_t atdefault = {CVAR_SAVE, "atdefault", "x", "at its default"};
    static cvar_t unsaved = {0, "unsaved", "x", "never saved"};
    for (cvar_t *var : {&saved, &atdefault, &unsaved})
        Cvar_RegisterVariable(var);
    // Of the three registered variables only this one is to be written: atdefault has the flag but
    // was not changed, and unsaved was changed but lacks the flag.
    Cvar_SetQuick(&saved, "a\"b\\c$d");
    Cvar_SetQuick(&unsaved, "y");
    Run("seta sameasdefault 1");
    Cvar_Get("we$ird\"name", "v\\", CVAR_SAVE, nullptr);
    Cvar_Get("made", "m", 0, nullptr);

    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    // Quotes and backslashes get a backslash in front and a dollar is doubled, in names as well as
    // values. Lines follow the sorted list. A variable made at run time is written with seta, so
    // that reading the line creates it again, and while defaults are unlocked it is written even
    // at its default; a registered one needs only its name.
    EXPECT_EQ(WriteConfig(), "seta \"sameasdefault\" \"1\"\n"
                             "\"saved\" \"a\\\"b\\\\c$$d\"\n"
                             "seta \"we$$ird\\\"name\" \"v\\\\\"\n");

    // Locked defaults: a variable created by seta is saved only once it changes.
    Run("cvar_lockdefaults");
    // Locking made the current texts the defaults, so nothing differs from its default and the
    // file is empty, even for saved, which was written before.
    EXPECT_EQ(WriteConfig(), "");
    Run("sameasdefault 2");
    EXPECT_EQ(WriteConfig(), "seta \"sameasdefault\" \"2\"\n");
}

// A script can set any text; the config file's line must not end inside it,
// or the rest would run as a command at every start.
TEST_F(CvarTest, ConfigLinesCarryNoLineEnds)
{
    // Each line-end character becomes one space, without merging: "\r\nquit\n" gives two spaces in
    // front and one behind.
    const struct {
        const char *value, *saved;
    } cases[] = {
        {"a\nquit", "a quit"},
        {"a\rquit", "a quit"},
        {"\r\nquit\n", "  quit "},
    };
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    // A tripwire: should the rest of a value run as a line of its own, the alias changes canary
    // from "calm" to "ran".
    Run("alias quit \"set canary ran\"");
    Run("set canary calm");
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.value));
        Run("seta scripted 1");
        Cvar_Set("scripted", c.value);     // as the script's cvar_set does
        const std::string config = WriteConfig();
        EXPECT_EQ(config, "seta \"scripted\" \"" + std::string(c.saved) + "\"\n");
        // Removed before the config is run, so the text read back can come only from the written
        // line.
        Run("unset scripted");
        // Goes through the command buffer rather than Run, because the buffer is where text is
        // split into lines, which is the step a stray line end would upset.
        Cbuf_AddText(config.c_str());
        Cbuf_Execute();
        EXPECT_STREQ(Cvar_VariableString("scripted"), c.saved);
        EXPECT_STREQ(Cvar_VariableString("canary"), "calm");
        Run("unset scripted");
    }
    Run("unalias quit");
    Run("unset canary");
}

TEST_F(CvarTest, ConfigWriterReportsAFileThatTookLessThanEveryLine)
{
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    Run("seta kept 1");
    bool written = false;
    EXPECT_EQ(WriteConfig(&written), "seta \"kept\" \"1\"\n");
    EXPECT_TRUE(written);

    // The Linux device /dev/full opens normally but fails writes with "no space left", which gives
    // a write error without filling a disk.
    fsfile_t *full = FS_SysOpenFile("/dev/full", "w", false);
    ASSERT_NE(full, nullptr);
    EXPECT_FALSE(Cvar_WriteVariables(full));
    FS_Close(full);
    Run("unset kept");
}

TEST_F(CvarTest, ResetCommandsChooseBySaveAndNoReset)
{
    static cvar_t plain = {0, "plain", "0", ""};
    static cvar_t saved = {CVAR_SAVE, "saved", "0", ""};
    static cvar_t noreset = {CVAR_NORESET, "noreset", "0", ""};
    static cvar_t savednoreset = {CVAR_SAVE | CVAR_NORESET, "savednoreset", "0", ""};
    // The order here must match the columns of the reset arrays below.
    cvar_t *const vars[] = {&plain, &saved, &noreset, &savednoreset};
    for (cvar_t *var : vars)
        Cvar_RegisterVariable(var);
    const struct {
        const char *command;
        bool reset[4];
    } cases[] = {
        {"cvar_resettodefaults_all", {true, true, false, false}},
        {"cvar_resettodefaults_nosaveonly", {true, false, false, false}},
        {"cvar_resettodefaults_saveonly", {false, true, false, false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        // Moves all four off their defaults before each command, as the previous row has already
        // reset some. CVAR_NORESET wins over CVAR_SAVE: savednoreset keeps its "5" in each row.
        for (cvar_t *var : vars)
            Cvar_SetQuick(var, "5");
        Run(c.command);
        for (int i = 0; i < 4; i++)
            EXPECT_STREQ(vars[i]->string, c.reset[i] ? "0" : "5") << vars[i]->name;
    }

    // Locking takes the current texts as defaults; unlocking keeps them.
    Cvar_SetQuick(&plain, "9");
    Run("cvar_lockdefaults");
    Cvar_SetQuick(&plain, "5");
    // Clears the lock flag but not the default taken while locking. The text goes from "9" to "5",
    // and the reset then brings back "9", not the "0" of the definition.
    Cvar_UnlockDefaults();
    EXPECT_EQ(plain.flags & CVAR_DEFAULTLOCKED, 0u);
    Run("cvar_resettodefaults_all");
    EXPECT_STREQ(plain.string, "9");
    EXPECT_EQ(plain.integer, 9);
}

// State shared with the callbacks below. They are lambdas without captures, so what they read and
// record has to be global, and each test that uses them assigns it anew.
struct binding_t {
    bool loaded[3];
    std::vector<int> updates;              // the programs told about a change
};
binding_t binding;
const cvar_vmbinding_t testbinding = {
    .loaded = [](int prog) { return binding.loaded[prog]; },
    .update = [](int prog, cvar_t *) { binding.updates.push_back(prog); },
};

TEST_F(CvarTest, SameTextChangesNothingAndBindingsFollowLoadedPrograms)
{
    binding = {{false, true, false}, {}};
    cvar_vmbinding = &testbinding;
    // The index into vmglobal is the program number. Programs 0 and 1 are both bound, but only 1
    // is loaded, so only 1 hears of the change to "2".
    cvar_t *var = Cvar_Get("bound", "1", 0, nullptr);
    var->vmglobal[0] = 2;                  // bound in a program that is not loaded
    var->vmglobal[1] = 3;
    Cvar_SetQuick(var, "2");
    EXPECT_EQ(binding.updates, std::vector<int>{1});
    // Setting the text it already has is no change, so no program is told a second time.
    Cvar_SetQuick(var, "2");
    EXPECT_EQ(binding.updates, std::vector<int>{1});
    binding.loaded[0] = true;
    // Tells each loaded program about its bound variables whether or not they changed. With
    // program 0 now loaded this adds 0 and 1 after the earlier 1.
    Cvar_UpdateAllAutoCvars();
    EXPECT_EQ(binding.updates, (std::vector<int>{1, 0, 1}));
}

// The side effects act only on variables that carry the flag, and never on a
// dedicated server.
TEST_F(CvarTest, RconSecureClearsThePasswordWhenLowered)
{
    // Zero and negative values clear the password, while a higher value leaves it. The last two
    // rows would clear it too, but for the missing flag and the dedicated state.
    const struct {
        std::uint32_t flags;
        int state;
        const char *secure;
        const char *password;
    } cases[] = {
        {CVAR_SIDEEFFECT, CA_DISCONNECTED, "0", ""},
        {CVAR_SIDEEFFECT, CA_DISCONNECTED, "-1", ""},
        {CVAR_SIDEEFFECT, CA_DISCONNECTED, "2", "pw"},
        {0, CA_DISCONNECTED, "0", "pw"},
        {CVAR_SIDEEFFECT, CA_DEDICATED, "0", "pw"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.flags << " " << c.state << " " << c.secure);
        cls.state = c.state;
        cvar_t *secure = Cvar_Get("rcon_secure", "1", c.flags, nullptr);
        cvar_t *password = Cvar_Get("rcon_password", "pw", CVAR_PRIVATE, nullptr);
        Cvar_SetQuick(secure, c.secure);
        EXPECT_STREQ(password->string, c.password);
        // Both must go before the next row: Cvar_Get adds flags to an existing variable, so a
        // CVAR_SIDEEFFECT from one row would otherwise stay on for the next.
        Run("unset rcon_secure rcon_password");
    }
}

TEST_F(CvarTest, UserInfoAndNamedSideEffects)
{
    // The colour packs two numbers: 90 = 5 * 16 + 10 gives top 5 and bottom 10. The rate loses its
    // fraction. With CVAR_USERINFO the text goes out under the variable's own name and the named
    // side effect does not run, as the row with both flags shows. Refused keys and values print a
    // message and leave the user info empty.
    const struct {
        const char *name;
        std::uint32_t flags;
        int state;
        const char *value;
        const char *userinfo;
        const char *out;
    } cases[] = {
        {"_cl_color", CVAR_SIDEEFFECT, CA_DISCONNECTED, "90", "\\topcolor\\5\\bottomcolor\\10", ""},
        {"_cl_rate", CVAR_SIDEEFFECT, CA_DISCONNECTED, "25000.7", "\\rate\\25000", ""},
        {"_cl_rate_burstsize", CVAR_SIDEEFFECT, CA_DISCONNECTED, "1024", "\\rate_burstsize\\1024", ""},
        {"_cl_playerskin", CVAR_SIDEEFFECT, CA_DISCONNECTED, "blue", "\\playerskin\\blue", ""},
        {"_cl_playermodel", CVAR_SIDEEFFECT, CA_DISCONNECTED, "m.md3", "\\playermodel\\m.md3", ""},
        {"_cl_name", CVAR_SIDEEFFECT, CA_CONNECTED, "Rook", "\\name\\Rook", ""},
        {"_cl_name", CVAR_SIDEEFFECT, CA_DISCONNECTED, "a\"b", "", "Can't setinfo \"name\" \"a\"b\"\n"},
        {"_cl_name", 0, CA_DISCONNECTED, "Rook", "", ""},
        {"_cl_name", CVAR_SIDEEFFECT, CA_DEDICATED, "Rook", "", ""},
        {"_cl_name", CVAR_SIDEEFFECT | CVAR_USERINFO, CA_DISCONNECTED, "Rook", "\\_cl_name\\Rook", ""},
        {"team", CVAR_SIDEEFFECT, CA_DISCONNECTED, "red", "", ""},
        {"team", CVAR_USERINFO, CA_DISCONNECTED, "red", "\\team\\red", ""},
        {"team", CVAR_USERINFO, CA_DEDICATED, "red", "", ""},
        {"*ver", CVAR_USERINFO, CA_DISCONNECTED, "1", "", "Can't setinfo \"*ver\" \"1\"\n"},
        {"pmodel", CVAR_USERINFO, CA_DISCONNECTED, "1", "", "Can't setinfo \"pmodel\" \"1\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.flags << " " << c.state);
        // Emptied for each row, so the comparison sees only the key written by this one set.
        cls.userinfo[0] = 0;
        cls.state = c.state;
        cvar_t *var = Cvar_Get(c.name, "", c.flags, nullptr);
        testing::internal::CaptureStdout();
        Cvar_SetQuick(var, c.value);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_STREQ(cls.userinfo, c.userinfo);
        // Setting the same text again tells nobody.
        cls.userinfo[0] = 0;
        Cvar_SetQuick(var, c.value);
        EXPECT_STREQ(cls.userinfo, "");
        Run((std::string("unset ") + c.name).c_str());
    }
}

TEST_F(CvarTest, AnnouncesNotifyChangesWhileAServerRuns)
{
    Cvar_RegisterVariable(&sv_echobprint);
    Cvar_RegisterVariable(&sv_disablenotify);
    cls.state = CA_DEDICATED;              // a dedicated server echoes broadcasts on its console
    cvar_t *var = Cvar_Get("told", "0", CVAR_NOTIFY, nullptr);
    // The rows build on each other. The values of the last two differ from the text before them,
    // so their silence comes from the disabled notice and the stopped server, not from an
    // unchanged text.
    const struct {
        int active;
        const char *disable;
        const char *value;
        const char *out;
    } cases[] = {
        {1, "0", "1", "\"told\" changed to \"1\"\n"},
        {1, "0", "1", ""},                 // the same text again
        {1, "1", "2", ""},
        {0, "0", "3", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        sv.active = c.active;
        Cvar_SetQuick(&sv_disablenotify, c.disable);
        testing::internal::CaptureStdout();
        Cvar_SetQuick(var, c.value);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
}

// A private variable's text and default never reach the console or the log;
// engine reads and the config file keep the real text.
TEST_F(CvarTest, PrivateTextsAreMaskedInEveryConsoleOutput)
{
    EnableTraces();
    Cvar_RegisterVariable(&sv_echobprint);
    Cvar_RegisterVariable(&sv_disablenotify);
    Cvar_SetQuick(&sv_disablenotify, "0");
    cls.state = CA_DEDICATED;
    sv.active = 1;

    // The traces print flags as a number. These three together are 35, and CVAR_PRIVATE alone is
    // the 32 seen for newsecret.
    static cvar_t secret = {CVAR_PRIVATE | CVAR_SAVE | CVAR_NOTIFY, "secret", "hunter2", "a password"};
    static cvar_t late = {CVAR_PRIVATE, "latesecret", "", "private once registered"};
    // Not private yet, so its own trace may show "carp"; that is why the capture starts only after
    // this call. From then on the definition's flag must hide the old text, even though the
    // variable being replaced does not carry the flag itself.
    Cvar_Get("latesecret", "carp", 0, nullptr);
    testing::internal::CaptureStdout();
    Cvar_RegisterVariable(&late);
    Cvar_RegisterVariable(&secret);
    Cvar_SetQuick(&secret, "swordfish");
    Cvar_Get("secret", "tuna", 0, nullptr);
    Cvar_Get("newsecret", "marlin", CVAR_PRIVATE, nullptr);
    Cmd_ExecuteString("secret", CMD_SRC_CONSOLE, false);
    Cmd_ExecuteString("secret salmon", CMD_SRC_CONSOLE, false);
    Cmd_ExecuteString("cvarlist secret", CMD_SRC_CONSOLE, false);
    Cvar_PrintHelp("secret");
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char *text : {"hunter2", "swordfish", "tuna", "marlin", "salmon", "carp"})
        EXPECT_EQ(out.find(text), std::string::npos) << text << " shown in:\n" << out;
    // Finding no secret would also succeed on empty output, so the masked lines are required as
    // well. The -2147483648 is CVAR_ALLOCATED, the top bit, printed as a signed number.
    for (const char *line : {
             "...  replacing existing allocated cvar {\"latesecret\", \"********\", -2147483648}\n",
             "Cvar_RegisterVariable({\"secret\", \"********\", 35});\n",
             "Cvar_SetQuick({\"secret\", \"********\", 35, \"********\"}, \"********\");\n",
             "\"secret\" changed to \"********\"\n",
             "Cvar_Get(\"secret\", \"********\", 0);\n",
             "Cvar_Get(\"newsecret\", \"********\", 32);\n",
             "\"secret\" is \"********\" [\"********\"]\n",
             "secret is \"********\" [\"********\"] a password\n",
         })
        EXPECT_NE(out.find(line), std::string::npos) << line << " missing in:\n" << out;

    // The last set came from the console line "secret salmon". Masking touches only what is
    // printed: the value and the first default are stored unchanged.
    EXPECT_STREQ(Cvar_VariableString("secret"), "salmon");
    EXPECT_STREQ(Cvar_VariableDefString("secret"), "hunter2");
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    const std::string path = testing::TempDir() + "cvar_private_test_" + std::to_string(getpid()) + ".cfg";
    fsfile_t *f = FS_SysOpenFile(path.c_str(), "w", false);
    ASSERT_NE(f, nullptr);
    Cvar_WriteVariables(f);
    FS_Close(f);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The newline in front makes sure the name starts its line, without a seta before it.
    EXPECT_NE(text.str().find("\n\"secret\" \"salmon\"\n"), std::string::npos) << text.str();
    std::remove(path.c_str());
}

TEST_F(CvarTest, RestoreInitStateReturnsToTheSnapshot)
{
    EnableTraces();
    static cvar_t early = {CVAR_SAVE, "early", "1", "registered before the snapshot"};
    static cvar_t late = {0, "late", "1", "registered after the snapshot"};
    static cvar_t latenoreset = {CVAR_NORESET, "latenoreset", "1", "registered after, never reset"};
    Cvar_RegisterVariable(&early);
    Cvar_Get("kept", "k", 0, nullptr);
    // Holds early and kept as they are now. What is created after this point has no snapshot to
    // return to and is destroyed, or reset where it cannot be.
    Cvar_SaveInitState();

    Cvar_SetQuick(&early, "2");
    early.flags |= CVAR_NOTIFY;
    Cvar_RegisterVariable(&late);
    Cvar_RegisterVariable(&latenoreset);
    Cvar_SetQuick(&late, "5");
    Cvar_SetQuick(&latenoreset, "5");
    Cvar_Get("doomed", "d", 0, nullptr);
    cvar_t *bound = Cvar_Get("bound", "b", 0, nullptr);
    // A global number of 0 still counts as a binding, and with program 2 loaded it protects the
    // variable from being destroyed.
    bound->vmglobal[2] = 0;
    binding = {{false, false, true}, {}};
    cvar_vmbinding = &testbinding;
    Cvar_SetQuick(bound, "c");

    testing::internal::CaptureStdout();
    Cvar_RestoreInitState();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cvar_RestoreInitState: Restoring cvar \"early\"\n"), std::string::npos) << out;
    // kept still matches its snapshot, so it is left alone without a message.
    EXPECT_EQ(out.find("Restoring cvar \"kept\""), std::string::npos) << out;
    EXPECT_NE(out.find("Cvar_RestoreInitState: Unable to destroy cvar \"late\", it was registered after init!\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("Cvar_RestoreInitState: Unable to destroy cvar \"bound\", it is an autocvar used by "
                       "running progs!\n"),
              std::string::npos) << out;
    EXPECT_NE(out.find("Cvar_RestoreInitState: Destroying cvar \"doomed\"\n"), std::string::npos) << out;

    // A variable from the snapshot gets back its text, number and flags. Of the later ones, late
    // and bound survive but return to their defaults, latenoreset keeps its "5" because of its
    // flag, and only doomed is removed.
    EXPECT_STREQ(early.string, "1");
    EXPECT_EQ(early.integer, 1);
    EXPECT_EQ(early.flags, CVAR_SAVE);
    EXPECT_STREQ(late.string, "1");
    EXPECT_STREQ(latenoreset.string, "5");
    EXPECT_STREQ(Cvar_VariableString("bound"), "b");
    EXPECT_STREQ(Cvar_VariableString("kept"), "k");
    EXPECT_EQ(Cvar_FindVar("doomed"), nullptr);
}

} // namespace
