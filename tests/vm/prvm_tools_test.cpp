// The VM console tools, run through the console on a loaded server program:
// program lookup, usage lines, entity and global printing and changing, the
// field statistics and the GameCommand forwarders.
#include <gtest/gtest.h>

#include <string>

#include "core/cmd.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace {

// What GameCommand passed to the record builtin, and how often it ran.
std::string recorded;
int recordcalls = 0;

// The builtin that the assembled GameCommand function calls, so a test can see from C++ what text
// reached the program.
void BuiltinRecord(prvm_prog_t *prog)
{
    // Parameter 0 is a string index that has to be resolved through the program. Assigning it to a
    // std::string copies the text, so the tests can still read it after the command has finished
    // with its temporary strings.
    recorded = PRVM_GetString(prog, prog->globals[OFS_PARM0].i);
    ++recordcalls;
}

// Builtins are looked up by number. Slot 0 is a null placeholder, which puts the record builtin at
// number 1, the number Load gives it in the program.
const prvm_builtin_t builtins[] = {nullptr, BuiltinRecord};

// SetUp only brings up the engine parts. Each test calls Load itself, because the choice between a
// program with and without GameCommand is made there.
class PRVMToolsTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    // Cell offsets that Load fills in: the first three index prog->globals, the last three index
    // an entity's fields. They mean nothing before Load has run.
    int score = 0, spot = 0, title = 0, health = 0, origin = 0, netname = 0;

    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Cmd_InitCommands();
        PRVM_Init();
        // The tests compare captured output byte for byte, so colour translation is pinned to 0.
        sys_colortranslation.integer = 0;
        // The recorder's state lives at file scope and would otherwise carry over from one test to
        // the next.
        recorded.clear();
        recordcalls = 0;
    }

    // A server program installed as the server's owner does; with or without
    // a GameCommand function.
    void Load(bool gamecommand = true)
    {
        progs_assembler_t p;
        p.global("self", ev_entity);
        score = p.global_float("score", 2);
        // Three distinct components, so that a change of only the first two shows whether the
        // third survived.
        spot = p.global_vector("spot", 1, 2, 3);
        title = p.global_string("title", "hello");
        health = p.field("health", ev_float);
        origin = p.field("origin", ev_vector);
        // The components get definitions of their own beside the vector, as
        // FieldsCountEntitiesUsingEachField checks that the listing leaves them out.
        p.field("origin_x", ev_float);
        p.field("origin_y", ev_float);
        p.field("origin_z", ev_float);
        netname = p.field("netname", ev_string);
        // No test writes this field, which gives the statistics a line with a count of 0.
        p.field("unused", ev_float);
        p.builtin("record", 1, 1);
        if (gamecommand)
            p.function("GameCommand", {{"text", ev_string}}, {},
                       {{OP_STORE_S, "text", OFS_PARM0}, {OP_CALL1, "record"}, {OP_DONE}});
        p.function("main", {}, {}, {progs_asm_statement_t{}});
        const progs_file_t file = p.build();

        // A capacity of 8 makes 7 the highest entity number inside the store.
        // EntityNumbersOutsideTheStoreAreFatal relies on this when it uses 8.
        const vmfixture_setup_t setup = {.entity_capacity = 8, .limit_edicts = 64, .command_state = false};
        VMFixture_Load(prog, file, setup,
                       [&](prvm_prog_t *vm) {
            // prvm_edictcount leaves its output to this callback, so a recognisable line proves
            // that the command reached it.
            vm->count_edicts = [](prvm_prog_t *vm) { Con_Printf("counted %i\n", vm->num_edicts); };
            vm->builtins = builtins;
            // The count includes the null slot 0.
            vm->numbuiltins = 2;
            vm->execute_program = SVVM_ExecuteProgram;
        });
    }

    // Entity 2 in use, with a health and an origin.
    prvm_edict_t *Spawn()
    {
        // A freshly loaded program already has entities 0 and 1 in use, so the first call after
        // Load returns number 2, which the tests then write into their command lines.
        prvm_edict_t *edict = PRVM_ED_Alloc(prog);
        edict->fields[health].f = 75;
        // A vector takes three consecutive cells, so offset 2 is the z component and the origin
        // reads as 0 0 -4.
        edict->fields[origin + 2].f = -4;
        return edict;
    }

    // Runs one console line and returns what it printed. Use it only for lines that return
    // normally: a host_error_t would leave before the capture is ended. ErrorOf handles those.
    static std::string Run(const std::string &line)
    {
        testing::internal::CaptureStdout();
        Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, false);
        return testing::internal::GetCapturedStdout();
    }

    // The error a command raised through the VM's error callback.
    static std::string ErrorOf(const std::string &line)
    {
        testing::internal::CaptureStdout();
        // Stays in place when nothing is thrown, which lets a caller tell a normal return from an
        // error.
        std::string message = "(no error)";
        try {
            Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, false);
        } catch (const host_error_t &e) {
            message = e.message;
        }
        // The text is discarded, but the call is needed on both paths to end the capture.
        testing::internal::GetCapturedStdout();
        return message;
    }
};

TEST_F(PRVMToolsTest, BadProgramsAndArgumentCountsOnlyPrint)
{
    Load();
    const struct {
        const char *line, *printed;
    } cases[] = {
        {"prvm_global Server score", "Server: unknown program name\n"},
        {"prvm_edicts nothing", "nothing: unknown program name\n"},
        {"prvm_globalset client score 1", "client: program is not loaded\n"},
        {"prvm_fields menu", "menu: program is not loaded\n"},
        {"menu_cmd some text", "menu: program is not loaded\n"},
        {"prvm_edictcount", "prvm_count <program name>\n"},
        {"prvm_edictcount server extra", "prvm_count <program name>\n"},
        {"prvm_edict server", "prvm_edict <program name> <edict number> <optional field name wildcard>\n"},
        {"prvm_global server", "prvm_global <program name> <global name>\n"},
        {"prvm_globalset server score", "prvm_globalset <program name> <global name> <value>\n"},
        {"prvm_globalget server score v extra", "prvm_globalget <program name> <global> [<cvar>]\n"},
        {"prvm_edictset server 2 health", "prvm_edictset <program name> <edict number> <field> <value>\n"},
        {"prvm_edictget server 2", "prvm_edictget <program name> <edict number> <field> [<cvar>]\n"},
        {"prvm_globals", "prvm_globals <program name> <optional name wildcard>\n"},
        {"prvm_fields", "prvm_fields <program name>\n"},
        {"prvm_global server nope", "No global 'nope' in server!\n"},
        {"prvm_globalset server Score 5", "No global 'Score' in server!\n"},
        {"prvm_globalget server nope", "No global 'nope' in server!\n"},
        {"prvm_edictset server 1 nope 5", "Key nope not found !\n"},
        {"prvm_edictget server 1 nope", "Key nope not found !\n"},
        {"prvm_edict server 2", "Bad edict number\n"},       // 2 entities in use
        {"prvm_edictcount server", "counted 2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Run(c.line), c.printed);
    }
    // The refused changes left no trace: one line had no value and the other spelled the name with
    // a capital S. The globalget with too many arguments did not create its variable either.
    EXPECT_EQ(prog->globals[score].f, 2);
    EXPECT_EQ(Cvar_FindVar("v"), nullptr);
}

TEST_F(PRVMToolsTest, GlobalsPrintAndChange)
{
    Load();
    EXPECT_EQ(Run("prvm_global server score"), "score: 2\n");
    EXPECT_EQ(Run("prvm_globalset server score 7.5"), "");
    EXPECT_EQ(prog->globals[score].f, 7.5f);
    EXPECT_EQ(Run("prvm_global server score"), "score: 7.5\n");

    // The quotes make both numbers a single argument. From 1 2 3, the two given components become
    // 4 and 5.
    Run("prvm_globalset server spot \"4 5\"");
    EXPECT_EQ(Run("prvm_global server spot"), "spot: '4 5 3'\n");   // the third is kept

    // Backslash sequences of the value are read.
    Run("prvm_globalset server title \"two\\nlines\"");
    EXPECT_STREQ(PRVM_GetString(prog, prog->globals[title].i), "two\nlines");

    EXPECT_EQ(Run("prvm_globalget server score"), "7.5\n");
    // With a variable name as the last argument the value goes into that variable and nothing is
    // printed.
    EXPECT_EQ(Run("prvm_globalget server title copy"), "");
    ASSERT_NE(Cvar_FindVar("copy"), nullptr);
    EXPECT_STREQ(Cvar_FindVar("copy")->string, "two\\nlines");   // saved-game text
}

TEST_F(PRVMToolsTest, GlobalsListNamesWithCulling)
{
    Load();
    const std::string all = Run("prvm_globals server");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(all.rfind("server :", 0), 0u) << all;
    EXPECT_NE(all.find("\nscore\n"), std::string::npos) << all;
    // The total counts cells of 4 bytes, so a vector adds 12 bytes. The culled figure below counts
    // definitions instead.
    const std::string total = std::to_string(prog->numglobals) + " global variables, 0 culled, totalling "
                              + std::to_string(prog->numglobals * 4) + " bytes\n";
    EXPECT_EQ(all.substr(all.size() - total.size()), total);

    // Matching ignores case; every other definition is culled.
    const std::string some = Run("prvm_globals server SC*");
    const std::string culled = std::to_string(prog->numglobaldefs - 1) + " culled";
    EXPECT_EQ(some.rfind("server :score\n", 0), 0u) << some;
    EXPECT_NE(some.find(culled), std::string::npos) << some;
}

TEST_F(PRVMToolsTest, EdictsPrintChangeAndGet)
{
    Load();
    Spawn();
    const std::string edicts = Run("prvm_edicts server");
    EXPECT_EQ(edicts.rfind("server: 3 entities\n", 0), 0u) << edicts;
    EXPECT_NE(edicts.find("server EDICT 2:\nhealth"), std::string::npos) << edicts;

    EXPECT_EQ(Run("prvm_edictset server 2 netname bob"), "");
    EXPECT_STREQ(PRVM_GetString(prog, prog->edicts[2].fields[netname].i), "bob");
    EXPECT_EQ(Run("prvm_edictset server 2 health 42"), "");
    EXPECT_EQ(prog->edicts[2].fields[health].f, 42);

    // The wildcard keeps only the matching fields.
    const std::string one = Run("prvm_edict server 2 HEAL*");
    EXPECT_NE(one.find("health"), std::string::npos) << one;
    // Entity 2 has a nonzero origin and a netname by now, so their absence comes from the wildcard
    // and not from empty fields.
    EXPECT_EQ(one.find("origin"), std::string::npos) << one;
    EXPECT_EQ(one.find("netname"), std::string::npos) << one;

    EXPECT_EQ(Run("prvm_edictget server 2 origin"), "0 0 -4\n");
    EXPECT_EQ(Run("prvm_edictget server 2 health hp"), "");
    ASSERT_NE(Cvar_FindVar("hp"), nullptr);
    EXPECT_STREQ(Cvar_FindVar("hp")->string, "42");
    // Changed behind the console's back, so the second get must overwrite the existing variable
    // with a fresh value.
    prog->edicts[2].fields[health].f = 5;
    Run("prvm_edictget server 2 health hp");
    EXPECT_STREQ(Cvar_FindVar("hp")->string, "5");

    // A read-only variable is left as it is.
    cvar_t *locked = Cvar_Get("locked", "old", CVAR_READONLY, nullptr);
    EXPECT_EQ(Run("prvm_edictget server 2 health locked"), "prvm_edictget: locked is read-only\n");
    EXPECT_EQ(Run("prvm_globalget server score locked"), "prvm_globalget: locked is read-only\n");
    EXPECT_STREQ(locked->string, "old");
}

TEST_F(PRVMToolsTest, EntityNumbersOutsideTheStoreAreFatal)
{
    Load();
    // Numbers below 0 or at the capacity raise an error, unlike an unused number inside the store,
    // which prvm_edict answers with "Bad edict number".
    for (const char *line : {"prvm_edict server -1", "prvm_edictset server 8 health 1", "prvm_edictget server -3 health"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(ErrorOf(line), "(no error)");
    }
    // The refused prvm_edictset did not write to entity 0 instead.
    EXPECT_EQ(prog->edicts[0].fields[health].f, 0);
}

TEST_F(PRVMToolsTest, FieldsCountEntitiesUsingEachField)
{
    Load();
    Spawn();
    PRVM_ED_Alloc(prog)->fields[health].f = 1;
    PRVM_ED_Free(prog, PRVM_ED_Alloc(prog));   // a free entity counts for nothing
    // The freed entity is number 4, after Spawn's 2 and the 3 allocated above. With a value in its
    // health, counting it by mistake would print 3 instead of 2.
    prog->edicts[4].fields[health].f = 9;
    const std::string printed = Run("prvm_fields server");
    EXPECT_NE(printed.find("float    health                       2\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("vector   origin                       1\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("float    unused                       0\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("origin_x"), std::string::npos) << printed;
    // health and origin are in use: 4 cells.
    const int fields = prog->entity_fields, capacity = prog->entity_capacity;
    // Health takes 1 cell and origin 3, so 4 cells of 4 bytes give the 16 bytes in use; at a
    // capacity of 8 that makes 128 bytes needed.
    const std::string summary = "server: " + std::to_string(fields) + " entity fields (2 in use), totalling "
                                + std::to_string(fields * 4) + " bytes per edict (16 in use), "
                                + std::to_string(capacity) + " edicts allocated, "
                                + std::to_string(fields * 4 * capacity) + " bytes total spent on edict fields ("
                                + std::to_string(16 * capacity) + " needed)\n";
    // Stops the test before the unsigned subtraction below could wrap around on short output.
    ASSERT_GE(printed.size(), summary.size());
    EXPECT_EQ(printed.substr(printed.size() - summary.size()), summary);
}

TEST_F(PRVMToolsTest, GameCommandGetsTheTextAfterTheCommand)
{
    Load();
    // Compared again at the end: the temporary string space must be back at this mark after both
    // commands.
    const int tempstrings = prog->tempstringsbuf.cursize;
    EXPECT_EQ(Run("sv_cmd say \"hi there\" 3"), "");
    // The text arrives as typed, with its quotes, not rebuilt from the split arguments.
    EXPECT_EQ(recorded, "say \"hi there\" 3");
    // Without arguments the function still runs and receives an empty string, hence the two
    // recorded calls.
    EXPECT_EQ(Run("sv_cmd"), "");
    EXPECT_EQ(recorded, "");
    EXPECT_EQ(recordcalls, 2);
    EXPECT_EQ(prog->tempstringsbuf.cursize, tempstrings);
}

TEST_F(PRVMToolsTest, GameCommandNeedsTheFunction)
{
    Load(false);
    // A loaded program that lacks the function and a program that is not loaded give different
    // messages, and neither reaches the builtin.
    EXPECT_EQ(Run("sv_cmd x"), "server program do not support GameCommand!\n");
    EXPECT_EQ(Run("cl_cmd x"), "client: program is not loaded\n");
    EXPECT_EQ(recordcalls, 0);
}

} // namespace
