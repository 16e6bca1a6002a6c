// The interpreter's reports: statement lines, the VM state with its call
// stack, the profile listing, coverage events, statement positions and
// watchpoint checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"

namespace {

// A builtin receives only the program, so the stack index for PRVM_ReportState reaches
// BuiltinReport through this variable. It is set before a run and put back to 0 by SetUp.
int report_stack_index = 0;

void BuiltinNoop(prvm_prog_t *)
{
}

// Reports from inside a running program, while the frames of its callers are still on the call
// stack.
void BuiltinReport(prvm_prog_t *prog)
{
    PRVM_ReportState(prog, report_stack_index);
}

// Indexed by builtin number. The null in slot 0 makes noop 1 and report 2, as SetUp declares them,
// and it is included in the numbuiltins value of 3.
const prvm_builtin_t builtins[] = {nullptr, BuiltinNoop, BuiltinReport};

// main calls helper twice, helper calls the builtin noop; line numbers and
// columns come from the line-number file.
class PRVMReportTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    progs_assembler_t p;

    void SetUp() override
    {
        VMFixture_InitRuntime();
        Cvar_RegisterVariable(&developer);
        // The expected lines contain codes such as ^3 and ^5, so the output must keep them.
        sys_colortranslation.integer = 2;  // colour codes as they are
        report_stack_index = 0;

        p.field("health", ev_float);
        p.global_float("x", 1);
        p.global_float("y", 2);
        p.global("r", ev_float);
        p.builtin("noop", 1);
        p.builtin("report", 2);
        // The last two numbers of a statement are its line and column. This function names lib.zh
        // as its source, so positions also show when the file changes.
        p.function("helper", {}, {}, {{OP_CALL0, "noop", {}, {}, 10, 3}, {OP_DONE, {}, {}, {}, 11, 1}}, "lib.zh");
        // r becomes 1 + 2 = 3, so the IF jumps, but its target is the statement right after it.
        // The label is not a statement itself, so main has five, and each run executes them all.
        p.function("main", {}, {}, {
            {OP_ADD_F, "x", "y", "r", 3, 5},
            {OP_IF, "r", "@end", {}, 4, 2},
            progs_label("end"),
            {OP_CALL0, "helper", {}, {}, 5, 7},
            {OP_CALL0, "helper", {}, {}, 6, 7},
            {OP_DONE, {}, {}, {}, 7, 1},
        });
        // The store changes r just before the report, which shows whether operands are printed
        // with their values at that moment.
        p.function("deep", {}, {}, {{OP_STORE_F, "x", "r", {}, 20, 1}, {OP_CALL0, "report", {}, {}, 21, 2}, {OP_DONE, {}, {}, {}, 22, 1}});
        p.function("outer", {}, {}, {{OP_CALL0, "deep", {}, {}, 30, 4}, {OP_DONE, {}, {}, {}, 31, 1}});
        const progs_file_t file = p.build();

        const vmfixture_setup_t setup = {.entity_capacity = 2, .limit_edicts = 8, .command_state = false};
        // Gives the record its builtins and the interpreter that Run later calls through
        // execute_program.
        VMFixture_Load(prog, file, setup, [](prvm_prog_t *vm) {
            vm->builtins = builtins;
            vm->numbuiltins = 3;
            vm->execute_program = SVVM_ExecuteProgram;
        });
        PRVM_LoadLineNumbers(prog, file.lno.data(), file.lno.size());
        // Columns are part of most expected positions. A fatal failure in SetUp keeps the test
        // body from running without them.
        ASSERT_NE(prog->statement_columnnums, nullptr);
    }

    // Statement numbers in the reports count through the whole program, so the tests derive them
    // from here instead of writing them down.
    int First(const char *function) const
    {
        return prog->functions[PRVM_ED_FindFunctionNumber(prog, function)].first_statement;
    }

    void Run(const char *function)
    {
        prog->execute_program(prog, PRVM_ED_FindFunctionNumber(prog, function), "missing");
    }
};

TEST_F(PRVMReportTest, TraceLinesShowPositionCountNameAndOperands)
{
    Cvar_SetQuick(&prvm_tracezh, "1");
    const std::string printed = Capture_PrintedPlain([&] { Run("main"); });
    const int main = First("main"), helper = First("helper");
    // A line is printed before its statement runs: the ADD_F still shows r as 0, and the IF after
    // it shows 3. Only the beginning of the output is compared, up to the end of the first helper
    // call.
    const std::string expected =
        "s" + std::to_string(main) + ": test.zh:3:5: ADD_F      x (=1), y (=2), r (=0)\n"
        "s" + std::to_string(main + 1) + ": test.zh:4:2: ^5IF         r (=3), statement " + std::to_string(main + 2) + "\n"
        "s" + std::to_string(main + 2) + ": test.zh:5:7: ^3CALL0      helper (=helper())\n"
        "s" + std::to_string(helper) + ": lib.zh:10:3: ^3CALL0      noop (=noop())\n"
        "s" + std::to_string(helper + 1) + ": lib.zh:11:1: ^5DONE        (=void)\n";
    EXPECT_EQ(printed.substr(0, expected.size()), expected);

    // With statement profiling each line shows the count so far, without line numbers.
    Cvar_SetQuick(&prvm_statementprofiling, "1");
    // Without the line table the position is left out. Tracing directly executes nothing, so the
    // count stays at 12, and r shows the 3 left by the run above.
    prog->statement_linenums = nullptr;
    prog->statement_profile[main] = 12;
    EXPECT_EQ(Capture_PrintedPlain([&] { PRVM_TraceStatement(prog, prog->statements + main); }),
              "s" + std::to_string(main) + ":      12 ADD_F      x (=1), y (=2), r (=3)\n");
}

// A name is filled up to eleven visible characters, and a colour code does not count. DONE gets
// seven blanks and STOREP_ENT one, although both also carry two characters of colour.
TEST_F(PRVMReportTest, OpcodeNamesArePaddedByVisibleLength)
{
    const struct {
        int opcode;
        std::string text;
    } cases[] = {
        {OP_MUL_F, "MUL_F      "},
        {OP_DONE, "^5DONE       "},
        {OP_FIELD_ENT, "^6FIELD_ENT  "},           // nine visible: one more blank
        {OP_STOREP_ENT, "^1STOREP_ENT "},          // ten visible: none more
        {OP_BITAND, "BITAND     "},
        {OP_EQ_S, "^2EQ_S       "},
        {OP_CALL8, "^3CALL8      "},
        {OP_COUNT, ""},                            // unknown: no name
    };
    prog->statement_linenums = nullptr;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opcode);
        // With -1 in the operand slots nothing follows the name, so the padding stands at the end
        // of the line and can be compared exactly.
        prog->statements[1] = {c.opcode, -1, -1, -1, -1};
        EXPECT_EQ(Capture_PrintedPlain([&] { PRVM_TraceStatement(prog, prog->statements + 1); }), "s1: " + c.text + "\n");
    }
}

TEST_F(PRVMReportTest, ReportStateShowsStatementsAndTheCallStack)
{
    const int deep = First("deep"), outer = First("outer");
    const std::string stack =
        "     test.zh:21:2 : deep : statement 1\n"
        "     test.zh:30:4 : outer : statement 0\n";
    // Index 0 selects the innermost function, deep, and index 1 its caller, outer. The statements
    // shown end with the call in progress in that function, while the stack below them is the same
    // for both.
    const struct {
        int stack_index;
        std::string statements;
    } cases[] = {
        {0, "s" + std::to_string(deep) + ": test.zh:20:1: STORE_F    x (=1), r (=0)\n"
            "s" + std::to_string(deep + 1) + ": test.zh:21:2: ^3CALL0      report (=report())\n"},
        {1, "s" + std::to_string(outer) + ": test.zh:30:4: ^3CALL0      deep (=deep())\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stack_index);
        report_stack_index = c.stack_index;
        prog->activity_text = "spawning entity 7";
        const std::string printed = Capture_PrintedPlain([&] { Run("outer"); });
        // The STORE_F ran before the report, so r shows 1 when the statements print.
        std::string statements = c.statements;
        if (c.stack_index == 0)
            statements.replace(statements.find("r (=0)"), 6, "r (=1)");
        EXPECT_EQ(printed, "Caller-provided information: spawning entity 7\n" + statements + stack);
        // Put back to 0, so the next run begins with the same globals as this one.
        prog->globals[p.cell("r")].f = 0;
    }
}

TEST_F(PRVMReportTest, ProfileListsByCostAndResets)
{
    const std::string header = "server Profile:\n[CallCount] [Statement] [BuiltinCt] [StmtTotal] [BltnTotal] [self]\n";
    // Two calls of two statements make 4, and each call uses the builtin once, which makes 2.
    // Nothing else is called, so the function's own share is 100 percent.
    const std::string helper = "          2           4           2           4           2 100.00% helper\n";
    // The totals add helper to main's own five statements: 5 + 4 = 9, and 2 builtin calls. The
    // share is 5 of 9 + 2, or 45.45 percent.
    const std::string main = "          1           5           0           9           2  45.45% main\n";
    const std::string noop = "          2 ----------------------- builtin ----------------------- noop\n";
    // Order 0 goes by a function's own cost, so helper comes before main; order 1 goes by the
    // totals, so main leads. In the last case the limit is 0.0000007 * 10000000 = 7, which helper
    // passes and main does not.
    const struct {
        int sortorder, maxlines;
        double threshold;
        std::string listing;
    } cases[] = {
        {0, 100, 0, header + helper + main + noop},
        {1, 100, 0, header + main + helper + noop},
        {0, 1, 0, header + helper},
        // The threshold counts 10000000 statements per unit without time profiling.
        {0, 100, 0.0000007, header + helper},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sortorder << " " << c.maxlines << " " << c.threshold);
        // Each listing clears the counts, so each case needs a run of its own.
        Run("main");
        EXPECT_EQ(Capture_PrintedPlain([&] { PRVM_ListProfile(prog, c.maxlines, c.sortorder, c.threshold); }), c.listing);
        // Every listed or skipped record starts afresh.
        EXPECT_EQ(Capture_PrintedPlain([&] { PRVM_ListProfile(prog, 100, 0, 0); }), header);
    }
    // The time is kept although the listing just before has cleared the counts.
    EXPECT_GT(prog->functions[PRVM_ED_FindFunctionNumber(prog, "main")].engine_time, 0);
}

TEST_F(PRVMReportTest, CoverageReportsEachFirstOnce)
{
    Cvar_SetQuick(&prvm_coverage, "1");
    const std::string functions = Capture_PrintedPlain([&] { Run("main"); Run("main"); });
    // The percentages are steps of one seventh: 1/7 is 14.29, 2/7 is 28.57 and 3/7 is 42.86. The
    // second run of main adds no line.
    EXPECT_EQ(functions,
              "prvm_coverage: server just called main for the first time. Coverage: 14.29%.\n"
              "prvm_coverage: server just called helper for the first time. Coverage: 28.57%.\n"
              "prvm_coverage: server just called noop for the first time. Coverage: 42.86%.\n");

    // Setting 1 announced functions; setting 4 announces statements, with a separate count that
    // starts from nothing.
    Cvar_SetQuick(&prvm_coverage, "4");
    const int main = First("main");
    const std::string statements = Capture_PrintedPlain([&] { Run("main"); Run("main"); });
    // Announced in execution order: the run is settled at each CALL.
    const std::string first = "prvm_coverage: server just executed a statement at test.zh:3:5(main, 0) for the first time. Coverage: 7.69%.\n";
    // The fourth new statement is helper's first, after three of main: 4 of 13 is 30.77 percent,
    // as the first was 1 of 13, or 7.69.
    const std::string fourth = "prvm_coverage: server just executed a statement at lib.zh:10:3(helper, 0) for the first time. Coverage: 30.77%.\n";
    EXPECT_EQ(statements.rfind(first, 0), 0u) << statements;
    EXPECT_NE(statements.find(fourth), std::string::npos) << statements;
    // Five statements of main and two of helper, each announced once.
    EXPECT_EQ(std::count(statements.begin(), statements.end(), '\n'), 7) << statements;
    EXPECT_EQ(prog->statements_covered, 7);
    // The per-statement counts are exact although counted per run.
    const double counts[] = {2, 2, 2, 2, 2};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(prog->statement_profile[main + i], counts[i]) << i;
    // Two runs with two calls each make 4. The two earlier runs, under setting 1, are not in these
    // counts.
    EXPECT_EQ(prog->statement_profile[First("helper")], 4);
}

// Columns and lines are separate tables, taken away one after the other, and the position gets
// shorter each time. The number after the function name counts from its first statement, so at
// gives 1.
TEST_F(PRVMReportTest, StatementPositionHasThreeForms)
{
    const prvm_function_t *main = prog->functions + PRVM_ED_FindFunctionNumber(prog, "main");
    const int at = main->first_statement + 1;
    char buffer[PRVM_STATEMENTPOSITION_SIZE];
    EXPECT_STREQ(PRVM_StatementPosition(buffer, prog, main, at), "test.zh:4:2(main, 1)");
    prog->statement_columnnums = nullptr;
    EXPECT_STREQ(PRVM_StatementPosition(buffer, prog, main, at), "test.zh:4(main, 1)");
    prog->statement_linenums = nullptr;
    EXPECT_STREQ(PRVM_StatementPosition(buffer, prog, main, at), "test.zh(main, 1)");
}

TEST_F(PRVMReportTest, WatchpointsCompareByTypeAndRemember)
{
    prog->statement_linenums = nullptr;
    // The first case changes only the third cell and carries the save flag, so it needs both the
    // full vector comparison and a type without its flags. In the second, cells 1 and 2 differ,
    // but a float owns only cell 0, so nothing is reported.
    const struct {
        const char *why;
        int type;
        prvm_cell_t current[3];
        std::string report;
    } cases[] = {
        {"vector, last cell", ev_vector | DEF_SAVEGLOBAL, {{.f = 1}, {.f = 2}, {.f = 4}}, "w: 1 2 3 -> 1 2 4"},
        {"float compares one cell", ev_float, {{.f = 1}, {.f = 5}, {.f = 6}}, ""},
        {"float", ev_float, {{.f = 7}, {.f = 2}, {.f = 3}}, "w: 1 -> 7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Filled again for each case, because a report overwrites the remembered cells.
        prvm_cell_t last[3] = {{.f = 1}, {.f = 2}, {.f = 3}};
        const std::string printed = Capture_PrintedPlain([&] { PRVM_CheckWatchpoint(prog, 0, "w", c.type, last, c.current); });
        if (c.report.empty()) {
            EXPECT_EQ(printed, "");
            // Without a report nothing is remembered either: the cell stays 2 and does not take
            // the 5.
            EXPECT_EQ(last[1].f, 2);
            continue;
        }
        // Only the beginning is compared, so further output after the breakpoint line is allowed.
        EXPECT_EQ(printed.rfind("PRVM_Breakpoint: " + c.report + "\n", 0), 0u) << printed;
        const int cells = (c.type & ~DEF_SAVEGLOBAL) == ev_vector ? 3 : 1;
        // After a report the current value is the remembered one, so the same change would not be
        // reported twice.
        for (int k = 0; k < cells; ++k)
            EXPECT_EQ(last[k].f, c.current[k].f);
    }
}

} // namespace
