// The VM debugging commands through the console: disassembly, the profile
// listings and their resets, and breakpoints and watchpoints resolved from
// settings that survive reloading the program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "vm/prvm_debug.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"

namespace {

// The body is empty, so a call leaves nothing behind except the counts the VM keeps for it. That
// makes it a neutral row in the profile listings.
void BuiltinNoop(prvm_prog_t *)
{
}

// noop is #1 and coverage #642, as programs number them.
const std::vector<prvm_builtin_t> builtins = [] {
    // The table is indexed by builtin number, so it needs 642 + 1 entries. The vector
    // value-initialises the slots that are not assigned, leaving them null.
    std::vector<prvm_builtin_t> table(643);
    table[1] = BuiltinNoop;
    table[642] = VM_coverage;
    return table;
}();

// main adds x and y into r and calls helper, which calls the builtin noop;
// positions come from the line-number file.
class PRVMDebugTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    // Points at the server slot of the global program list, so it is valid before Load. One test
    // relies on that and gives commands to a slot with no program in it.
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    progs_file_t file;
    // Offsets handed out by the assembler in SetUp. Tests compare them with the indexes the
    // watchpoint commands print, and use health to index an entity's fields.
    int x = 0, health = 0;

    // Builds the program file but does not load it, so each test chooses which settings and
    // commands come before Load.
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Cmd_InitCommands();
        PRVM_Init();
        // Expected texts are compared exactly, so colour translation is switched off to keep the
        // captured output plain.
        sys_colortranslation.integer = 0;

        progs_assembler_t p;
        health = p.field("health", ev_float);
        x = p.global_float("x", 1);
        p.global_float("y", 2);
        p.global("r", ev_float);
        p.builtin("noop", 1);
        p.builtin("coverage", 642);
        // The last two numbers of each statement are its source line and column, and the optional
        // last argument names the source file. Statements of functions without that argument are
        // reported under test.zh.
        p.function("helper", {}, {}, {{OP_CALL0, "noop", {}, {}, 10, 3}, {OP_DONE, {}, {}, {}, 11, 1}}, "lib.zh");
        p.function("main", {}, {}, {
            {OP_ADD_F, "x", "y", "r", 3, 5},
            {OP_CALL0, "helper", {}, {}, 4, 2},
            {OP_DONE, {}, {}, {}, 5, 1},
        });
        // Doubles x in place, so a run changes its value as long as x is not zero: 1, then 2, then
        // 4. The watchpoint tests depend on this.
        p.function("bump", {}, {}, {{OP_ADD_F, "x", "x", "x", 8, 1}, {OP_DONE, {}, {}, {}, 9, 1}});
        // Two separate call statements to the same builtin give coverage two places to track, so
        // each one is worth 50 percent.
        p.function("covered", {}, {}, {
            {OP_CALL0, "coverage", {}, {}, 13, 2},
            {OP_CALL0, "coverage", {}, {}, 14, 2},
            {OP_DONE, {}, {}, {}, 15, 1},
        });
        file = p.build();
    }

    // Gives the loader a callback that installs the builtin table and the execute function. The
    // table pointer refers to a vector at namespace scope, so it outlives every program loaded
    // here.
    void Load()
    {
        VMFixture_Load(prog, file, {.entity_capacity = 4, .limit_edicts = 8}, [](prvm_prog_t *vm) {
            vm->builtins = builtins.data();
            vm->numbuiltins = int(builtins.size());
            vm->execute_program = SVVM_ExecuteProgram;
        });
        // Positions such as test.zh:3:5 in listings and coverage messages come from this data,
        // which is attached once the program has been loaded.
        PRVM_LoadLineNumbers(prog, file.lno.data(), file.lno.size());
    }

    // The lookup result is used as an index without a check, so the name must be one that SetUp
    // defines. For a builtin the result is negative rather than a statement index.
    int First(const char *function) const
    {
        return prog->functions[PRVM_ED_FindFunctionNumber(prog, function)].first_statement;
    }

    // Goes through the pointer installed by Load, so Load has to come first.
    void Run(const char *function)
    {
        prog->execute_program(prog, PRVM_ED_FindFunctionNumber(prog, function), "missing");
    }

    // Runs the line as if typed at the console and returns what was printed meanwhile, so a test
    // can compare a command's whole output, including an empty one.
    static std::string Command(const std::string &line)
    {
        return Capture_Printed([&] { Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, false); });
    }
};

TEST_F(PRVMDebugTest, PrintFunctionDisassemblesAndFlushesCounts)
{
    Load();
    const int main = First("main");
    const prvm_function_t &f = prog->functions[PRVM_ED_FindFunctionNumber(prog, "main")];
    const std::string s = std::to_string(main);
    // Counts are gathered while statements execute, so profiling has to be on before the two runs
    // that should produce the 2 in each row.
    Cvar_SetQuick(&prvm_statementprofiling, "1");
    Run("main");
    Run("main");
    // The printed statement range ends at main + 3, one past the last row listed. The locals range
    // is inclusive: a start of 40 with 2 locals would print 40-41.
    const std::string listing =
        "server progs: disassembly of function main (statements " + s + "-" + std::to_string(main + 3) +
        ", locals " + std::to_string(f.parm_start) + "-" + std::to_string(f.parm_start + f.locals - 1) + "):\n";
    // Operand values are read when the listing is made, not when the statement ran, which is why r
    // already shows 1 + 2 = 3.
    const std::string lines =
        "s" + s + ": test.zh:3:5:       2 ADD_F      x (=1), y (=2), r (=3)\n"
        "s" + std::to_string(main + 1) + ": test.zh:4:2:       2 CALL0      helper (=helper())\n"
        "s" + std::to_string(main + 2) + ": test.zh:5:1:       2 DONE        (=void)\n";
    EXPECT_EQ(Command("prvm_printfunction server main"), listing + lines);
    // The listing flushed the counts it showed.
    std::string flushed = lines;
    // The pattern and its replacement are both 8 characters, so the columns stay aligned. The
    // position is not advanced, but a replaced spot no longer matches, so the search moves on and
    // ends. The leading spaces keep y (=2) from matching.
    for (std::size_t at = 0; (at = flushed.find("      2 ", at)) != std::string::npos;)
        flushed.replace(at, 8, "      0 ");
    EXPECT_EQ(Command("prvm_printfunction server main"), listing + flushed);

    // Statement coverage keeps the counts.
    Run("main");
    // The value 4 selects statement coverage. The previous listing flushed the counts and main has
    // run once since, so a count of 1 after this listing shows that nothing was cleared.
    Cvar_SetQuick(&prvm_coverage, "4");
    const std::string kept = Command("prvm_printfunction server main");
    EXPECT_NE(kept.find("Collecting statement coverage, not flushing statement profile.\n"), std::string::npos);
    EXPECT_EQ(prog->statement_profile[main], 1);

    // The menu slot is a known name with no program loaded, while bogus names no slot at all. The
    // two cases have different messages.
    const struct {
        const char *line, *printed;
    } errors[] = {
        {"prvm_printfunction server noop", "server progs: function noop is builtin #1\n"},
        {"prvm_printfunction server absent", "server progs: no function named absent\n"},
        {"prvm_printfunction server", "usage: prvm_printfunction <program name> <function name>\n"},
        {"prvm_printfunction menu main", "menu: program is not loaded\n"},
        {"prvm_printfunction bogus main", "bogus: unknown program name\n"},
    };
    for (const auto &e : errors)
        EXPECT_EQ(Command(e.line), e.printed) << e.line;
}

TEST_F(PRVMDebugTest, ProfileCommandsListAndReset)
{
    Load();
    const std::string header = "server Profile:\n[CallCount] [Statement] [BuiltinCt] [StmtTotal] [BltnTotal] [self]\n";
    // The self column is own cost over total cost, counting statements and builtin calls. For main
    // that is (3 + 0) / (5 + 1) = 50%, and for helper (2 + 1) / (2 + 1) = 100%.
    const std::string main = "          1           3           0           5           1  50.00% main\n";
    const std::string helper = "          1           2           1           2           1 100.00% helper\n";
    const std::string noop = "          1 ----------------------- builtin ----------------------- noop\n";
    const struct {
        const char *line;
        std::string listing;
    } cases[] = {
        // Own costs tie at 4: the first record wins.
        {"prvm_profile server", header + helper + main + noop},
        {"prvm_profile server 1", header + helper},
        {"prvm_childprofile server", header + main + helper + noop},
    };
    // Each round expects call counts of 1, so a listing must reset the rows its limit left out as
    // well. Otherwise repeating the command with limit 1 would show main.
    for (const auto &c : cases) {
        Run("main");
        EXPECT_EQ(Command(c.line), c.listing) << c.line;
        // A second listing without activity between shows nothing but the header.
        EXPECT_EQ(Command(c.line), header) << c.line;
    }

    // Function coverage needs the call counts: no listing and no reset.
    Run("main");
    Cvar_SetQuick(&prvm_coverage, "1");
    EXPECT_EQ(Command("prvm_profile server"), "Collecting function coverage, cannot profile - sorry!\n");
    Cvar_SetQuick(&prvm_coverage, "0");
    // Nothing ran since the refusal, so a full listing here proves that the refused command left
    // the counts alone.
    EXPECT_EQ(Command("prvm_profile server"), header + helper + main + noop);

    EXPECT_EQ(Command("prvm_profile"), "prvm_profile <program name>\n");
    EXPECT_EQ(Command("prvm_childprofile server 1 2"), "prvm_childprofile <program name>\n");
    EXPECT_EQ(Command("prvm_callprofile"), "prvm_callprofile <program name>\n");
}

TEST_F(PRVMDebugTest, CallProfileListsEngineTimeAndResetsTheClock)
{
    Load();
    Run("main");
    prvm_function_t *main = prog->functions + PRVM_ED_FindFunctionNumber(prog, "main");
    prvm_function_t *bump = prog->functions + PRVM_ED_FindFunctionNumber(prog, "bump");
    // Measured times differ from run to run, so fixed values replace them. The larger one goes to
    // the function defined later, which shows that the listing sorts by time and not by record
    // order.
    main->engine_time = 1.5;
    bump->engine_time = 2.25;
    // Moving the start back ten seconds gives the reset something measurable: the new start must
    // be at least the old one, which is before + 10.
    prog->profiletime -= 10;
    const double before = prog->profiletime;
    const std::string printed = Command("prvm_callprofile server");
    const std::string listing = "server Call Profile:\n   2.2500 bump\n   1.5000 main\nTotal time since last profile reset: ";
    // Only the start of the output is compared, because the elapsed time that follows varies. The
    // sum 1.5 + 2.25 = 3.75 is looked for separately.
    EXPECT_EQ(printed.substr(0, listing.size()), listing) << printed;
    EXPECT_NE(printed.find("\n       - used by ZH code of this VM:    3.7500\n"), std::string::npos) << printed;
    EXPECT_EQ(main->engine_time, 0);
    EXPECT_EQ(bump->engine_time, 0);
    EXPECT_GE(prog->profiletime, before + 10);
}

TEST_F(PRVMDebugTest, BreakpointCommandResolvesNamesAndNumbers)
{
    Load();
    const int main = First("main");
    // The rows share one program and run in order. The usage and bogus rows change nothing, so
    // they expect the -1 and 1 left by earlier rows; placed right after the first row they would
    // expect 123 and 0. A number gives stack index 0, the name main gives 1.
    const struct {
        const char *line;
        std::string printed;
        int statement, stack_index;
    } cases[] = {
        {"prvm_breakpoint server 123", "server progs: breakpoint is at statement 123\n", 123, 0},
        {"prvm_breakpoint server main", "server progs: breakpoint is at statement " + std::to_string(main) + "\n",
         main, 1},
        {"prvm_breakpoint server absent",
         "server progs: no function or statement named absent to break on!\n"
         "server progs: breakpoint is at statement -1\n", -1, 1},
        // Builtin #1 starts at statement -1, which never triggers.
        {"prvm_breakpoint server noop", "server progs: breakpoint is at statement -1\n", -1, 1},
        {"prvm_breakpoint server", "", -1, 1},
        {"prvm_breakpoint", "prvm_breakpoint <program name> <function name | statement>\n", -1, 1},
        {"prvm_breakpoint bogus 5", "", -1, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Command(c.line), c.printed) << c.line;
        EXPECT_EQ(prog->break_statement, c.statement) << c.line;
        EXPECT_EQ(prog->break_stack_index, c.stack_index) << c.line;
    }

    // A breakpoint on a statement reports when it runs.
    Command("prvm_breakpoint server " + std::to_string(main + 1));
    // Statement main + 1 is the call to helper, so an ordinary run of main reaches it. The check
    // is for a prefix, since more text may follow the hit message.
    const std::string hit = Capture_Printed([&] { Run("main"); });
    EXPECT_EQ(hit.rfind("PRVM_Breakpoint: Breakpoint hit\n", 0), 0u) << hit;

    // The setting is cut to fit.
    Command("prvm_breakpoint server " + std::string(300, 'f'));
    // Of the 300 characters 255 remain, and the stored text is still terminated, which building a
    // string from the array requires.
    EXPECT_EQ(std::string(prvm_debug_settings[PRVM_SERVERPROG].break_statement), std::string(255, 'f'));
}

TEST_F(PRVMDebugTest, SettingsWaitForTheProgramAndSurviveReloading)
{
    // Set before any program loads: stored without a message.
    EXPECT_EQ(Command("prvm_breakpoint server bump"), "");
    EXPECT_EQ(Command("prvm_globalwatchpoint server x"), "");
    // Settings are kept per slot outside the program as text. Loading resolves them into statement
    // and global indexes, and the messages appear at that moment.
    const std::string loaded = Capture_Printed([&] { Load(); });
    EXPECT_NE(loaded.find("server progs: breakpoint is at statement " + std::to_string(First("bump")) + "\n"),
              std::string::npos) << loaded;
    EXPECT_NE(loaded.find("server progs: global watchpoint is at global index " + std::to_string(x) + "\n"),
              std::string::npos) << loaded;
    EXPECT_EQ(prog->break_stack_index, 1);

    // Clearing needs the loaded program.
    PRVM_Prog_Reset(prog);
    // Setting a name on an empty slot is accepted silently, but clearing is refused, so the stored
    // x must still be there afterwards.
    EXPECT_EQ(Command("prvm_globalwatchpoint server"), "server: program is not loaded\n");
    EXPECT_STREQ(prvm_debug_settings[PRVM_SERVERPROG].watch_global, "x");
}

TEST_F(PRVMDebugTest, WatchpointCommandsCaptureValuesAndReportChanges)
{
    Load();
    EXPECT_EQ(Command("prvm_globalwatchpoint server x"),
              "server progs: global watchpoint is at global index " + std::to_string(x) + "\n");
    // Setting the watchpoint records the current value, and that becomes the old side of the
    // reported change: bump computes 1 + 1, hence 1 -> 2.
    EXPECT_EQ(prog->watch_global_value[0].f, 1);
    const std::string hit = Capture_Printed([&] { Run("bump"); });
    EXPECT_EQ(hit.rfind("PRVM_Breakpoint: Global watchpoint hit: 1 -> 2\n", 0), 0u) << hit;
    EXPECT_EQ(Command("prvm_globalwatchpoint server nothere"), "server progs: no global named 'nothere' to watch!\n");
    // A failed lookup also switches off the watch on x that was active before; ev_void marks that
    // no global is watched.
    EXPECT_EQ(prog->watch_global_type, ev_void);
    // Every change re-applies all settings; the failed global lookup would repeat.
    EXPECT_EQ(Command("prvm_globalwatchpoint server"), "");

    prvm_edict_t *edict = PRVM_ED_Alloc(prog);
    edict->fields[health].f = 75;
    const int number = PRVM_NUM_FOR_EDICT(prog, edict);
    const struct {
        int edict;
        float value;
    } cases[] = {
        {number, 75},
        {prog->num_edicts, 0},                  // not handed out yet
        {-1, 0},                                // names no entity
    };
    for (const auto &c : cases) {
        const std::string n = std::to_string(c.edict);
        // A leftover 9 makes the zero cases meaningful: without it, a command that never wrote the
        // captured value could still appear to give 0.
        prog->watch_field_value[0].f = 9;
        EXPECT_EQ(Command("prvm_edictwatchpoint server " + n + " health"),
                  "server progs: edict field watchpoint is at edict " + n + " field index " + std::to_string(health) +
                      "\n");
        EXPECT_EQ(prog->watch_edict, c.edict);
        EXPECT_EQ(prog->watch_field_type, ev_float);
        EXPECT_EQ(prog->watch_field_value[0].f, c.value) << n;
    }
    EXPECT_EQ(Command("prvm_edictwatchpoint server 1 nothere"), "server progs: no field named 'nothere' to watch!\n");
    EXPECT_EQ(Command("prvm_edictwatchpoint server 1"),
              "prvm_edictwatchpoint <program name> <edict number> <field name>\n");
    // Clearing keeps the entity number.
    EXPECT_EQ(Command("prvm_edictwatchpoint server"), "");
    // The 1 comes from the earlier command with the unknown field, whose number was stored
    // although its field was not found. The field type, not the number, shows that the watch is
    // off.
    EXPECT_EQ(prvm_debug_settings[PRVM_SERVERPROG].watch_edict, 1);
    EXPECT_EQ(prog->watch_field_type, ev_void);
    EXPECT_EQ(Command("prvm_globalwatchpoint"), "prvm_globalwatchpoint <program name> <global name>\n");
}

// A tripped breakpoint or watchpoint writes the VM's state only while
// prvm_breakpointdump asks for it.
TEST_F(PRVMDebugTest, BreakpointsAndWatchpointsDumpWhenAsked)
{
    // The process id keeps test processes running at the same time apart, and the removal below
    // clears anything left by an earlier process with the same id.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tolva_dump_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // SetUp does not start the file system, so the test supplies the memory pool and the write
    // directory itself before any dump is written.
    fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    Str_SNPrintf(fs_writedir, sizeof(fs_writedir), "%s", dir.c_str());
    const std::filesystem::path dump = dir / "breakpoint-server.dmp";
    Load();
    const struct {
        std::string setting, clear, run;
    } trips[] = {
        {"prvm_breakpoint server " + std::to_string(First("main") + 1), "prvm_breakpoint server", "main"},
        {"prvm_globalwatchpoint server x", "prvm_globalwatchpoint server", "bump"},
    };
    // The disabled pass goes first, while the directory is still empty, so any dump found there
    // would have been written against the setting.
    for (const int enabled : {0, 1}) {
        Command("prvm_breakpointdump " + std::to_string(enabled));
        for (const auto &trip : trips) {
            SCOPED_TRACE(trip.setting + (enabled ? " dumped" : " not dumped"));
            // Arming again in each pass records x afresh. The first pass sees 1 become 2 and the
            // second sees 2 become 4, so the watchpoint trips both times.
            Command(trip.setting);
            const std::string printed = Capture_Printed([&] { Run(trip.run.c_str()); });
            EXPECT_EQ(printed.rfind("PRVM_Breakpoint: ", 0), 0u) << printed;
            EXPECT_EQ(printed.find("Saving game to breakpoint-server.dmp...\n") != std::string::npos, bool(enabled));
            // Stops the test on a mismatch, so the version is not read from a file that is not
            // there.
            ASSERT_EQ(std::filesystem::exists(dump), bool(enabled));
            if (enabled) {
                std::string version;
                std::ifstream(dump) >> version;
                EXPECT_EQ(version, "5");
                // Removing the file lets the next trip's existence check prove that a new dump was
                // written.
                std::filesystem::remove(dump);
            }
            // Only one trap is armed at a time, so the printed hit and the dump belong to the trip
            // being tested.
            Command(trip.clear);
        }
    }
    std::filesystem::remove_all(dir);
}

TEST_F(PRVMDebugTest, CoverageBuiltinAnnouncesEachCallOnce)
{
    Load();
    // Loading already counts the coverage call statements. This total is the divisor of the
    // percentages below: 1 of 2 is 50.00%, 2 of 2 is 100.00%.
    ASSERT_EQ(prog->explicit_coverage_total, 2);
    const int first = First("covered");
    const struct {
        const char *coverage;
        // The pair in parentheses is the function name and the statement's offset within it, so
        // the two calls show as 0 and 1.
        std::string printed;
    } cases[] = {
        {"2", "prvm_coverage: server just executed a coverage() statement at test.zh:13:2(covered, 0) for the first "
              "time. Coverage: 50.00%.\n"
              "prvm_coverage: server just executed a coverage() statement at test.zh:14:2(covered, 1) for the first "
              "time. Coverage: 100.00%.\n"},
        {"2", ""},
    };
    for (const auto &c : cases) {
        Cvar_SetQuick(&prvm_coverage, c.coverage);
        EXPECT_EQ(Capture_Printed([&] { Run("covered"); }), c.printed);
    }
    // Both runs raise each statement's own counter, giving 2 apiece. The hits total rises only on
    // a first announcement, so it stays at 2 instead of reaching 4.
    EXPECT_EQ(prog->explicit_coverage[first], 2);
    EXPECT_EQ(prog->explicit_coverage[first + 1], 2);
    EXPECT_EQ(prog->explicit_coverage_hits, 2);
}

TEST_F(PRVMDebugTest, CoverageBuiltinCountsSilentlyWhenNotCollecting)
{
    Load();
    EXPECT_EQ(Capture_Printed([&] { Run("covered"); }), "");
    EXPECT_EQ(prog->explicit_coverage[First("covered")], 1);
    // A statement counted before collection began is not announced later.
    Cvar_SetQuick(&prvm_coverage, "2");
    // An announcement needs a counter that was still zero. The silent run already raised both
    // counters, so nothing is printed and the hits total stays 0 even though collection is now on.
    EXPECT_EQ(Capture_Printed([&] { Run("covered"); }), "");
    EXPECT_EQ(prog->explicit_coverage_hits, 0);
}

} // namespace
