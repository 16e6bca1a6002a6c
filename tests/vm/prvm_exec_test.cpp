// The interpreter: every opcode's result bits in all four loops, field and
// pointer bounds, STATE, calls with their frame and locals limits, builtins and
// re-entry, the runaway stop, temporary strings, tracing and the debug aids.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/vm_fixture.h"
#include "net/netconn.h"
#include "server/server.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_entitytext.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

namespace {

// Assembles tiny programs in memory, loads them into a VM record and checks the cells, fields,
// counters, printed text and error messages that a run leaves behind. A test describes its program
// with the assembler, Load turns that into a loaded VM, and Run or RunNumber executes one function
// and returns its error text. Cells, function numbers and counters can be looked up on the VM only
// after Load, and a further Load starts them afresh. The builtins report what they saw through one
// shared record, which SetUp clears. Which of the interpreter's loops runs is chosen before a run
// by the time profiling variable and the breakpoint.
constexpr std::uint32_t NAN_BITS = 0x7fc00000;
// The sign bit alone. As a float this is -0 and equals +0, but as an integer it is not zero, so it
// tells opcodes that compare numbers from opcodes that compare raw bits.
constexpr std::uint32_t NEGZERO = 0x80000000;

std::uint32_t Bits(float f)
{
    // Comparing bits instead of floats keeps +0 apart from -0 and lets a NaN equal itself, neither
    // of which == on floats would do.
    return std::bit_cast<std::uint32_t>(f);
}

// Kept small so that tests reach the edge of the entity store with small numbers: entities 0 to 3
// exist and 4 is the first one out of bounds.
constexpr int CAPACITY = 4;
// Leaves room above the capacity of 4, because BuiltinGrow has to be able to enlarge the store.
constexpr int LIMIT = 300;

// Builtin numbers of the test table.
enum { BI_ADD = 1, BI_REENTER, BI_TRACEON, BI_TEMP, BI_GROW, BI_EMPTY, BI_SLEEP, BI_COST, BI_RECORD, BI_BEYOND, BI_COUNT };

// What the builtins saw and which function BI_REENTER runs.
struct builtin_log_t {
    // Starts at -1 so that a builtin that never ran cannot be mistaken for one called with 0
    // arguments.
    int argc = -1;
    // Function numbers belong to a loaded program, so tests set this after Load. The 0 it starts
    // with is refused by the execute entry as a missing function.
    int reenter_function = 0;
    int depth_inside = 0;
    // The two sizes surround the nested run. They must come out equal, since a nested run may drop
    // its own temporary strings but not those of the run around it.
    int tempstrings_before_inner = -1, tempstrings_after_inner = -1;
    int records = 0, self = -1;            // BI_RECORD's calls and the self it saw last
} seen;

void BuiltinAdd(prvm_prog_t *prog)
{
    // Parameter slots are three cells wide so that a vector fits, which puts the second argument
    // at OFS_PARM0 + 3 even when both are floats.
    seen.argc = prog->argc;
    prog->globals[OFS_RETURN].f = prog->globals[OFS_PARM0].f + prog->globals[OFS_PARM0 + 3].f;
}

// Runs another function of the program from inside a builtin, as the engine's
// callbacks do.
void BuiltinReenter(prvm_prog_t *prog)
{
    // Everything recorded after the nested call shows the state that the outer run gets back: its
    // own call depth and its own temporary strings.
    seen.tempstrings_before_inner = prog->tempstringsbuf.cursize;
    prog->execute_program(prog, seen.reenter_function, "reentered function is missing");
    seen.depth_inside = prog->call_depth;
    seen.tempstrings_after_inner = prog->tempstringsbuf.cursize;
}

void BuiltinTraceOn(prvm_prog_t *prog)
{
    // Switches tracing on in the middle of a run, so the loop has to notice the change when the
    // builtin returns and not just at the start of a run.
    prog->trace = 1;
}

void BuiltinTemp(prvm_prog_t *prog)
{
    // Strings travel as integer offsets, so the result goes into the integer view of the return
    // cell. The text lasts no longer than the run that made it.
    prog->globals[OFS_RETURN].i = PRVM_SetTempString(prog, "temporary");
}

void BuiltinGrow(prvm_prog_t *prog)
{
    // Enlarges the entity store while a program is executing, so entity bounds the interpreter
    // read before the call no longer hold after it.
    PRVM_ED_GrowEdicts(prog);
}

// Long enough to stand out clearly from the time the interpreter needs for two statements of its
// own.
constexpr double SLEEP_SECONDS = 0.02;

void BuiltinSleep(prvm_prog_t *)
{
    // The sleep is given in microseconds: 0.02 * 1e6 = 20000.
    System_Sleep(int(SLEEP_SECONDS * 1e6));
}

// Costly work, as the entity builtins charge it to their caller.
void BuiltinCost(prvm_prog_t *prog)
{
    // The extra 20 comes on top of the 1 that the call itself costs, so one call of this builtin
    // adds 21 to the caller's builtin cost.
    prog->current_function->builtin_cost += 20;
}

// Counts its calls with the argument count and the self global they had.
void BuiltinRecord(prvm_prog_t *prog)
{
    // A count and not a flag, so that a builtin run twice, or run again on an entry that should
    // have failed, is noticed.
    ++seen.records;
    seen.argc = prog->argc;
    seen.self = PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i;
}

// The index is the builtin number, so the order must follow the enum above. Slot 0 is no builtin,
// slot 6 (BI_EMPTY) is a hole inside the table, and slot 10 (BI_BEYOND) exists in the array but is
// left out of the count given to the VM.
const prvm_builtin_t builtins[BI_COUNT] = {
    nullptr, BuiltinAdd, BuiltinReenter, BuiltinTraceOn, BuiltinTemp, BuiltinGrow, nullptr, BuiltinSleep, BuiltinCost,
    BuiltinRecord, nullptr,
};

class PRVMExecTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    // Points at a record of the engine's own program list and is set by Load, so it is null until
    // then and may move to another record when a test loads for another VM.
    prvm_prog_t *prog = nullptr;

    void SetUp() override
    {
        // Memory comes first, as the steps after it and the pool made in Load build on it.
        Memory_Init();
        Cmd_Init();
        Cmd_InitCommands();
        PRVM_Init();
        Cvar_RegisterVariable(&developer);
        Cvar_RegisterVariable(&developer_insane);
        sys_colortranslation.integer = 0;
        // The record is shared by the whole program, so without this a test would start with what
        // the previous one's builtins saw.
        seen = {};
    }

    // Loads the program into a VM record set up as its owner would.
    void Load(progs_assembler_t &p, int which = PRVM_SERVERPROG)
    {
        // Built anew for each call, so one assembler can be loaded several times. The bytes belong
        // to this local and are gone when Load returns.
        const progs_file_t file = p.build();
        // Both tables are indexed by the program number, so they must keep the order server,
        // client, menu. A name out of place would show up in the error texts the tests compare.
        static const char *const names[] = {"server", "client", "menu"};
        static void (*const entries[])(prvm_prog_t *, int, const char *) = {
            SVVM_ExecuteProgram, CLVM_ExecuteProgram, MVM_ExecuteProgram};
        prog = &prvm_prog_list[which];
        PRVM_Prog_Init(prog);
        prog->name = names[which];
        // Assigned before PRVM_LoadProgs, like the other fields here, since the loader works on
        // the record as its owner has prepared it.
        prog->progs_mempool = Mem_AllocPool("test progs", 0, nullptr);
        prog->entity_capacity = CAPACITY;
        prog->limit_edicts = LIMIT;
        prog->reserved_edicts = 1;
        // Errors go to the fixture's callback, so a failing run ends up as the text that Run
        // returns. HostErrorLeavesTheVMIdle replaces it with Host_Error after loading.
        prog->error_callback = progs_test_error;
        // These hooks do nothing, so that a test sees just the VM's own work on entities. They
        // capture nothing, which is what lets the lambdas convert to plain function pointers.
        prog->init_cmd = [](prvm_prog_t *) {};
        prog->reset_cmd = [](prvm_prog_t *) {};
        prog->begin_increase_edicts = [](prvm_prog_t *) {};
        prog->end_increase_edicts = [](prvm_prog_t *) {};
        prog->init_edict = [](prvm_prog_t *, prvm_edict_t *) {};
        prog->free_edict = [](prvm_prog_t *, prvm_edict_t *) {};
        prog->builtins = builtins;
        // BI_COUNT is 11, so the VM is told of 10 entries, numbers 0 to 9. Number 10 must then be
        // refused by the range check, while the array still has a null slot there.
        prog->numbuiltins = BI_COUNT - 1;  // the last slot lies beyond the table
        prog->execute_program = entries[which];
        // A load error becomes a test failure with its message. FAIL returns from the enclosing
        // function, which therefore has to return void.
        try {
            PRVM_LoadProgs(prog, "test.dat", file.bytes.data(), file.bytes.size(), 0, nullptr, 0, nullptr, 0, nullptr);
        } catch (const host_error_t &error) {
            FAIL() << error.message;
        }
        // The flag is given to the server alone, so that a program loaded for the menu can show
        // how STATE is refused.
        if (which == PRVM_SERVERPROG)
            prog->flags = PRVM_OP_STATE;
    }

    // Runs a function by name; the error text, or "" when it returned.
    std::string Run(const char *function)
    {
        // Looks the number up in the program loaded last, so the same name works after each Load.
        return RunNumber(PRVM_ED_FindFunctionNumber(prog, function));
    }

    // Passes the number on unchecked, which lets tests enter with 0, a negative number or one past
    // the last function.
    std::string RunNumber(int fnum) { return VMFixture_Run(prog, fnum, "test function is missing"); }

    // An assembler for a program with one entity field.
    static progs_assembler_t Program()
    {
        // For tests that do not care about entities. Those that count field offsets start from an
        // empty assembler instead, because this field would take offset 0 and shift theirs.
        progs_assembler_t p;
        p.field("unused", ev_float);
        return p;
    }

    // Gives the live cell, so a test can both set inputs and read results through it. The name
    // must be a global of the loaded program, and the reference is good for that program only.
    prvm_cell_t &Global(const char *name) { return prog->globals[PRVM_ED_FindGlobalOffset(prog, name)]; }
    // Writes the pattern as it is, so that -0, a NaN or an integer reaches the program unchanged
    // by float arithmetic.
    void SetBits(const char *name, std::uint32_t bits) { Global(name).u = bits; }
};

// fact(n): a local that must survive the recursive call, the result in a local;
// one is the cell holding 1.
void AddFactorial(progs_assembler_t &p, int one)
{
    // Calls share the cells of their locals, so the product comes out right only if keep is
    // restored on return. For n = 3, keep is 3, the inner call returns 2 and overwrites keep on
    // its way, and 3 * 2 = 6 needs the old 3. For n of 1 or less the GT fails and the function
    // returns 1.
    p.function("fact", {{"n", ev_float}}, {{"keep", ev_float}, {"cond", ev_float}, {"res", ev_float}}, {
        {OP_STORE_F, "n", "keep"},
        {OP_GT, "n", one, "cond"},
        {OP_IF, "cond", "@recurse"},
        {OP_RETURN, one},
        progs_label("recurse"),
        {OP_SUB_F, "n", one, OFS_PARM0},
        {OP_CALL1, "fact"},
        {OP_MUL_F, "keep", OFS_RETURN, "res"},
        {OP_RETURN, "res"},
    });
}

// One statement {op, x, y, r} per row; x and y are vectors so that every
// operand class fits.
struct value_case_t {
    // Names the case in failure traces and is also part of the name of the function generated for
    // it.
    const char *why;
    int op;
    // Raw bits, so one type holds floats, entity numbers and function numbers. Components a case
    // does not list are 0, so a scalar operand sits in the first cell.
    std::uint32_t x[3], y[3];
    // Its length decides how many result cells are compared: one for a scalar result, three for a
    // vector.
    std::vector<std::uint32_t> r;          // expected cells from r on
};

const value_case_t value_cases[] = {
    {"MUL_F", OP_MUL_F, {Bits(3)}, {Bits(-2)}, {Bits(-6)}},
    {"DIV", OP_DIV, {Bits(7)}, {Bits(2)}, {Bits(3.5f)}},
    {"DIV by +0 gives +0", OP_DIV, {Bits(7)}, {0}, {0}},
    {"DIV by -0 gives +0", OP_DIV, {Bits(-7)}, {NEGZERO}, {0}},
    {"DIV by NaN divides", OP_DIV, {Bits(1)}, {NAN_BITS}, {NAN_BITS}},
    {"ADD_F", OP_ADD_F, {Bits(1.5f)}, {Bits(2.25f)}, {Bits(3.75f)}},
    {"SUB_F", OP_SUB_F, {Bits(1.5f)}, {Bits(2.25f)}, {Bits(-0.75f)}},
    // (1e8 + 1) - 1e8 is 0 in single precision; another order would give 1.
    {"MUL_V sums in order", OP_MUL_V, {Bits(1e8f), Bits(1), Bits(-1e8f)}, {Bits(1), Bits(1), Bits(1)}, {0}},
    {"MUL_V", OP_MUL_V, {Bits(1), Bits(2), Bits(3)}, {Bits(4), Bits(5), Bits(6)}, {Bits(32)}},
    {"MUL_FV", OP_MUL_FV, {Bits(2)}, {Bits(1), Bits(2), Bits(3)}, {Bits(2), Bits(4), Bits(6)}},
    {"MUL_VF", OP_MUL_VF, {Bits(1), Bits(2), Bits(3)}, {Bits(3)}, {Bits(3), Bits(6), Bits(9)}},
    {"ADD_V", OP_ADD_V, {Bits(1), Bits(2), Bits(3)}, {Bits(10), Bits(20), Bits(30)}, {Bits(11), Bits(22), Bits(33)}},
    {"SUB_V", OP_SUB_V, {Bits(1), Bits(2), Bits(3)}, {Bits(10), Bits(20), Bits(30)}, {Bits(-9), Bits(-18), Bits(-27)}},
    {"EQ_F +0 -0", OP_EQ_F, {0}, {NEGZERO}, {Bits(1)}},
    {"EQ_F NaN", OP_EQ_F, {NAN_BITS}, {NAN_BITS}, {0}},
    {"NE_F NaN", OP_NE_F, {NAN_BITS}, {NAN_BITS}, {Bits(1)}},
    {"NE_F equal", OP_NE_F, {Bits(2)}, {Bits(2)}, {0}},
    {"LE NaN", OP_LE, {NAN_BITS}, {Bits(1)}, {0}},
    {"LE equal", OP_LE, {Bits(1)}, {Bits(1)}, {Bits(1)}},
    {"GE NaN", OP_GE, {Bits(1)}, {NAN_BITS}, {0}},
    {"GE", OP_GE, {Bits(2)}, {Bits(1)}, {Bits(1)}},
    {"LT", OP_LT, {Bits(1)}, {Bits(2)}, {Bits(1)}},
    {"LT equal", OP_LT, {Bits(2)}, {Bits(2)}, {0}},
    {"GT", OP_GT, {Bits(2)}, {Bits(1)}, {Bits(1)}},
    {"EQ_V", OP_EQ_V, {Bits(1), Bits(2), 0}, {Bits(1), Bits(2), NEGZERO}, {Bits(1)}},
    {"EQ_V one differs", OP_EQ_V, {Bits(1), Bits(2), Bits(3)}, {Bits(1), Bits(2), Bits(4)}, {0}},
    {"NE_V", OP_NE_V, {Bits(1), Bits(2), Bits(3)}, {Bits(1), Bits(2), Bits(4)}, {Bits(1)}},
    {"NE_V NaN", OP_NE_V, {Bits(1), NAN_BITS, Bits(3)}, {Bits(1), NAN_BITS, Bits(3)}, {Bits(1)}},
    {"EQ_E compares bits", OP_EQ_E, {0}, {NEGZERO}, {0}},
    {"EQ_FNC", OP_EQ_FNC, {7}, {7}, {Bits(1)}},
    {"NE_E", OP_NE_E, {0}, {NEGZERO}, {Bits(1)}},
    {"NE_FNC", OP_NE_FNC, {7}, {7}, {0}},
    {"NOT_F -0", OP_NOT_F, {NEGZERO}, {}, {Bits(1)}},
    {"NOT_F NaN", OP_NOT_F, {NAN_BITS}, {}, {0}},
    {"NOT_F entity number", OP_NOT_F, {1}, {}, {0}},
    {"NOT_V", OP_NOT_V, {0, NEGZERO, 0}, {}, {Bits(1)}},
    {"NOT_V NaN", OP_NOT_V, {0, NAN_BITS, 0}, {}, {0}},
    {"NOT_ENT", OP_NOT_ENT, {0}, {}, {Bits(1)}},
    {"NOT_FNC -0 bits", OP_NOT_FNC, {NEGZERO}, {}, {0}},
    {"AND -0", OP_AND, {NEGZERO}, {Bits(1)}, {0}},
    {"AND NaN", OP_AND, {NAN_BITS}, {Bits(1)}, {Bits(1)}},
    {"OR -0 -0", OP_OR, {NEGZERO}, {NEGZERO}, {0}},
    {"OR NaN", OP_OR, {NEGZERO}, {NAN_BITS}, {Bits(1)}},
    {"BITAND truncates", OP_BITAND, {Bits(3.9f)}, {Bits(1.2f)}, {Bits(1)}},
    {"BITAND NaN", OP_BITAND, {NAN_BITS}, {Bits(-1)}, {Bits(-2147483648.0f)}},
    {"BITAND too large", OP_BITAND, {Bits(3e9f)}, {Bits(-1)}, {Bits(-2147483648.0f)}},
    {"BITAND too small", OP_BITAND, {Bits(-3e9f)}, {Bits(-1)}, {Bits(-2147483648.0f)}},
    {"BITAND least integer", OP_BITAND, {Bits(-2147483648.0f)}, {Bits(-1)}, {Bits(-2147483648.0f)}},
    {"BITOR", OP_BITOR, {Bits(5.5f)}, {Bits(2)}, {Bits(7)}},
    {"BITOR toward zero", OP_BITOR, {Bits(-3.5f)}, {0}, {Bits(-3)}},
    {"BITOR largest below 2^31", OP_BITOR, {Bits(2147483520.0f)}, {0}, {Bits(2147483520.0f)}},
};

// The four loops: plain, timed, checking (a breakpoint that never hits) and both.
struct aids_t {
    const char *why;
    // Text for the prvm_timeprofiling variable, which selects the timed loops when it is 1.
    const char *timeprofiling;
    // Asks for a breakpoint on statement 0. Having a breakpoint at all selects the checking loops,
    // and this one cannot stop the run.
    bool checking;
};
// Plain stands first because EveryLoopRunsAProgramAlike compares the other loops with the first
// result.
const aids_t loop_variants[] = {
    {"plain", "0", false}, {"timed", "1", false}, {"checking", "0", true}, {"checking, timed", "1", true}};

TEST_F(PRVMExecTest, OpcodesGiveExactBitsInEveryLoop)
{
    // All cases share the globals x, y and r, and each has its own function of one opcode and a
    // DONE. The program is loaded once, and the loop is switched between runs.
    progs_assembler_t p = Program();
    p.global("x", ev_vector);
    p.global("y", ev_vector);
    p.global("r", ev_vector);
    // Kept in step with value_cases: entry i is the number of the function that runs case i.
    std::vector<int> functions;
    for (const value_case_t &c : value_cases)
        functions.push_back(p.function(std::string("case_") + c.why, {}, {}, {{c.op, "x", "y", "r"}, {OP_DONE}}));
    Load(p);
    for (const aids_t &aids : loop_variants) {
        SCOPED_TRACE(aids.why);
        Cvar_SetQuick(&prvm_timeprofiling, aids.timeprofiling);
        // -1 means no breakpoint, so it also clears the one a previous variant has set.
        prog->break_statement = aids.checking ? 0 : -1;    // statement 0 never runs
        for (std::size_t i = 0; i < std::size(value_cases); ++i) {
            const value_case_t &c = value_cases[i];
            SCOPED_TRACE(c.why);
            for (int k = 0; k < 3; ++k) {
                prog->globals[p.cell("x") + k].u = c.x[k];
                prog->globals[p.cell("y") + k].u = c.y[k];
                // No case expects this pattern, so an opcode that fails to write a result cell
                // cannot pass on a value left by the case before.
                prog->globals[p.cell("r") + k].u = 0xdeadbeef;
            }
            ASSERT_EQ(RunNumber(functions[i]), "");
            for (std::size_t k = 0; k < c.r.size(); ++k)
                EXPECT_EQ(prog->globals[p.cell("r") + int(k)].u, c.r[k]) << "cell " << k;
        }
    }
}

TEST_F(PRVMExecTest, VectorResultsAreStoredComponentByComponent)
{
    progs_assembler_t p = Program();
    // The next global must directly follow x, because the overlap case writes its last component
    // into y and the check reads six cells from x on.
    const int x = p.global_vector("x", 1, 2, 3);
    p.global_vector("y", 10, 20, 30);                      // follows x
    const int s = p.global_vector("s", 3, 0, 0);
    p.global_vector("twos", 2, 2, 2);
    // The result starts one cell into the first operand. The first sum 1 + 10 = 11 lands in x[1],
    // the second then reads it, 11 + 20 = 31, and the third gives 31 + 30 = 61 in y[0]. Computing
    // all sums before storing would give 11, 22, 33 instead.
    p.function("overlap", {}, {}, {{OP_ADD_V, "x", "y", x + 1}, {OP_DONE}});
    // The float operand is read once, before the first component overwrites it.
    p.function("scale", {}, {}, {{OP_MUL_FV, "s", "twos", "s"}, {OP_DONE}});
    p.function("done_zero", {}, {}, {{OP_DONE, 0}});
    Load(p);
    ASSERT_EQ(Run("overlap"), "");
    const float expect[] = {1, 11, 31, 61, 20, 30};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(prog->globals[x + k].f, expect[k]) << k;
    // The factor is 3 and the vector 2, 2, 2, so all cells become 6. Reading the factor again
    // after the first store would give 6, 12, 12.
    ASSERT_EQ(Run("scale"), "");
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(prog->globals[s + k].f, 6) << k;
    // DONE 0: cell 1 takes cell 0, cell 2 the new cell 1, and so on.
    prog->globals[0].f = 9;
    ASSERT_EQ(Run("done_zero"), "");
    for (int k = 1; k <= 3; ++k)
        EXPECT_EQ(prog->globals[k].f, 9);
}

TEST_F(PRVMExecTest, StringOpcodesCompareTexts)
{
    progs_assembler_t p = Program();
    p.global_string("a", "a");
    p.global_string("b", "b");
    p.global_string("abc", "abc");
    // Left empty here and filled after loading, so that it can hold the text "abc" at an offset of
    // its own.
    p.global("other", ev_string);
    p.global_string("empty", "");
    p.global("r", ev_float);
    p.function("eq", {}, {}, {{OP_EQ_S, "abc", "other", "r"}, {OP_DONE}});
    p.function("ne_ba", {}, {}, {{OP_NE_S, "b", "a", "r"}, {OP_DONE}});
    p.function("ne_ab", {}, {}, {{OP_NE_S, "a", "b", "r"}, {OP_DONE}});
    p.function("ne_eq", {}, {}, {{OP_NE_S, "abc", "other", "r"}, {OP_DONE}});
    p.function("not_empty", {}, {}, {{OP_NOT_S, "empty", {}, "r"}, {OP_DONE}});
    p.function("not_text", {}, {}, {{OP_NOT_S, "abc", {}, "r"}, {OP_DONE}});
    p.function("eq_differ", {}, {}, {{OP_EQ_S, "a", "b", "r"}, {OP_DONE}});
    Load(p);
    // An equal text at another offset.
    Global("other").i = PRVM_SetEngineString(prog, "abc");
    // If both offsets were the same, a comparison of offsets would pass as well and the test would
    // prove nothing about texts.
    ASSERT_NE(Global("other").i, Global("abc").i);
    const struct {
        const char *function;
        // The not-equal opcode gives an ordering, of which just the sign is pinned: positive for
        // "b" against "a", negative the other way round, 0 for equal texts.
        int sign;                          // of r; 2 means exactly 1.0
    } cases[] = {{"eq", 2}, {"ne_ba", 1}, {"ne_ab", -1}, {"ne_eq", 0}, {"not_empty", 2}, {"not_text", 0},
                 {"eq_differ", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        // None of the expected results, so a function that does not write r is caught.
        Global("r").f = 99;
        ASSERT_EQ(Run(c.function), "");
        const float r = Global("r").f;
        if (c.sign == 2)
            EXPECT_EQ(r, 1.0f);
        else
            EXPECT_EQ((r > 0) - (r < 0), c.sign) << r;
    }
    // A null offset counts as empty.
    Global("empty").i = 0;
    ASSERT_EQ(Run("not_empty"), "");
    EXPECT_EQ(Global("r").f, 1.0f);
}

TEST_F(PRVMExecTest, ConditionsIgnoreTheSignBit)
{
    progs_assembler_t p = Program();
    p.global("x", ev_float);
    p.global("r", ev_float);
    // Builds a function that reports its branch: 1 in r if the jump was taken, 0 if execution fell
    // through. The first DONE keeps the fall-through path from running into the taken one.
    const auto branch = [&](const char *name, int op) {
        p.function(name, {}, {}, {
            {op, "x", "@taken"},
            {OP_STORE_F, p.constant(0), "r"},
            {OP_DONE},
            progs_label("taken"),
            {OP_STORE_F, p.constant(1), "r"},
            {OP_DONE},
        });
    };
    branch("if", OP_IF);
    branch("ifnot", OP_IFNOT);
    Load(p);
    // With the sign bit dropped, -0 is zero and counts as false. A NaN counts as true, and so does
    // the bit pattern 1, which is a tiny but nonzero float.
    const struct {
        const char *function;
        std::uint32_t x;
        float jumped;
    } cases[] = {
        {"if", NEGZERO, 0}, {"if", 0, 0}, {"if", NAN_BITS, 1}, {"if", 1, 1}, {"if", Bits(-1), 1},
        {"ifnot", NEGZERO, 1}, {"ifnot", NAN_BITS, 0}, {"ifnot", 0, 1},
    };
    for (const auto &c : cases) {
        // Printed in hex since the interesting inputs are bit patterns and not readable numbers.
        SCOPED_TRACE(testing::Message() << c.function << " " << std::hex << c.x);
        SetBits("x", c.x);
        ASSERT_EQ(Run(c.function), "");
        EXPECT_EQ(Global("r").f, c.jumped);
    }
}

TEST_F(PRVMExecTest, DivisionByZeroWarnsOnlyWithDeveloper)
{
    progs_assembler_t p = Program();
    p.global_float("x", 1);
    p.global_float("zero", 0);
    p.global("r", ev_float);
    // The addition makes r = 0 + 1 = 1. That value shows both that the quotient was 0 and that the
    // statement after the division still ran.
    p.function("divide", {}, {}, {{OP_DIV, "x", "zero", "r"}, {OP_ADD_F, "r", "x", "r"}, {OP_DONE}});
    Load(p);
    // The inner check sits inside the captured call, so the run's error text and its printed
    // output are tested together.
    EXPECT_EQ(Capture_Printed([&] { EXPECT_EQ(Run("divide"), ""); }), "");
    EXPECT_EQ(Global("r").f, 1);
    Cvar_SetQuick(&developer, "1");
    EXPECT_EQ(Capture_Printed([&] { EXPECT_EQ(Run("divide"), ""); }), "Attempted division by zero in server\n");
    EXPECT_EQ(Global("r").f, 1);                           // went on after the warning
}

// Reads and addresses at the edges of the entity store.
TEST_F(PRVMExecTest, FieldAccessIsCheckedAtTheLastValidOffset)
{
    // The fields take offsets 0 (health), 1 to 3 (origin) and 4 (armor), which makes 5 words for
    // each entity.
    progs_assembler_t p;
    p.field("health", ev_float);
    p.field("origin", ev_vector);
    p.field("armor", ev_float);                            // the last field: offset 4 of 5
    p.global("e", ev_entity);
    p.global("f", ev_field);
    p.global("r", ev_vector);
    p.function("field_f", {}, {}, {{OP_FIELD_F, "e", "f", "r"}, {OP_DONE}});
    p.function("field_v", {}, {}, {{OP_FIELD_V, "e", "f", "r"}, {OP_DONE}});
    p.function("address", {}, {}, {{OP_ADDRESS, "e", "f", "r"}, {OP_DONE}});
    Load(p);
    const int E = prog->entity_fields;
    ASSERT_EQ(E, 5);
    // Each word holds its own index, so a result names the word that was read: entity 3, field 4
    // must give 3 * 5 + 4 = 19.
    for (int i = 0; i < prog->field_store_words; ++i)
        prog->field_store[i].f = float(i);
    const std::string readedict = "server Progs attempted to read an out of bounds edict number";
    const std::string addressedict = "server Progs attempted to address an out of bounds edict number";
    // The entity limit is the store's capacity of 4. A vector read needs three words inside the
    // entity, so offset 2 is the last that works and 3 is refused, though 3 alone would be a valid
    // scalar. ADDRESS yields an integer, so its expected value is carried as the float with the
    // same bits.
    const struct {
        const char *function;
        int e, f;
        std::string error;
        float r[3];
    } cases[] = {
        {"field_f", CAPACITY - 1, E - 1, "", {float((CAPACITY - 1) * E + E - 1)}},
        {"field_f", CAPACITY - 1, E, "server attempted to read an invalid field in an edict (5)", {}},
        {"field_f", CAPACITY, 0, readedict, {}},
        {"field_f", -1, 0, readedict, {}},
        {"field_f", 0, -1, "server attempted to read an invalid field in an edict (-1)", {}},
        {"field_v", 2, E - 3, "", {float(2 * E + E - 3), float(2 * E + E - 2), float(2 * E + E - 1)}},
        {"field_v", 2, E - 2, "server attempted to read an invalid field in an edict (3)", {}},
        {"field_v", CAPACITY, 0, readedict, {}},
        {"address", 0, 1, "", {std::bit_cast<float>(1)}},                // the world's fields too
        {"address", 3, E - 1, "", {std::bit_cast<float>(3 * E + E - 1)}},
        {"address", 3, E, "server attempted to address an invalid field (5) in an edict", {}},
        {"address", CAPACITY, 0, addressedict, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.function << " e=" << c.e << " f=" << c.f);
        Global("e").i = c.e;
        Global("f").i = c.f;
        ASSERT_EQ(Run(c.function), c.error);
        if (!c.error.empty()) {
            // An error must leave the failing statement as the current one, which is the
            // function's first here, since reports read the position from there.
            EXPECT_EQ(prog->current_statement, prog->functions[PRVM_ED_FindFunctionNumber(prog, c.function)].first_statement);
            continue;
        }
        // A scalar read and an address fill one cell, so the other two are not compared for them.
        for (int k = 0; k < (c.function == std::string("field_v") ? 3 : 1); ++k)
            EXPECT_EQ(prog->globals[p.cell("r") + k].u, Bits(c.r[k])) << k;
    }
}

TEST_F(PRVMExecTest, PointerStoresAreCheckedAndWarnIntoTheWorld)
{
    progs_assembler_t p;
    p.field("health", ev_float);
    p.field("origin", ev_vector);
    p.global("ptr", ev_pointer);
    p.global_vector("v", 7, 8, 9);
    p.function("storep_f", {}, {}, {{OP_STOREP_F, "v", "ptr"}, {OP_DONE}});
    p.function("storep_v", {}, {}, {{OP_STOREP_V, "v", "ptr"}, {OP_DONE}});
    Load(p);
    // Four words for each of four entities, so the store has words 0 to 15, and 0 to 3 belong to
    // the world.
    const int E = prog->entity_fields, A = prog->field_store_words;
    ASSERT_EQ(A, E * CAPACITY);
    const std::string outside = "server attempted to write to an out of bounds edict (";
    // A pointer is an index into the field store, so the upper edge is 15 for a float and 13 for a
    // vector, whose last cell is then 15.
    const struct {
        const char *function;
        int ptr;
        // Whether writes to the world are allowed. It changes just the warning, as the store
        // itself happens in both cases.
        bool allow;
        std::string error, warning;
    } cases[] = {
        {"storep_f", E, false, "", ""},
        {"storep_f", A - 1, false, "", ""},
        {"storep_f", A, false, outside + std::to_string(A) + ")", ""},
        {"storep_f", -1, false, outside + "-1)", ""},
        {"storep_f", 1, false, "", "assignment to world.origin (field 1) in server\n"},
        {"storep_f", 2, false, "", "assignment to world.? (field 2) in server\n"},     // no definition there
        {"storep_f", 1, true, "", ""},
        {"storep_v", A - 3, false, "", ""},
        {"storep_v", A - 2, false, outside + std::to_string(A - 2) + ")", ""},
        {"storep_v", E - 1, false, "", "assignment to world.? (field 3) in server\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.function << " ptr=" << c.ptr);
        // Resets the whole store, so that both the written cells and the untouched one before them
        // can be told from what earlier cases wrote.
        for (int i = 0; i < A; ++i)
            prog->field_store[i].f = -1;
        Global("ptr").i = c.ptr;
        prog->allow_world_writes = c.allow;
        std::string error;
        // The error is fetched inside the capture and compared after it, because a case can expect
        // output, an error or neither.
        EXPECT_EQ(Capture_Printed([&] { error = Run(c.function); }), c.warning);
        ASSERT_EQ(error, c.error);
        if (!error.empty())
            continue;
        const int cells = c.function == std::string("storep_v") ? 3 : 1;
        for (int k = 0; k < cells; ++k)
            EXPECT_EQ(prog->field_store[c.ptr + k].f, float(7 + k));
        // The accepted pointers in the table are 1 or more, so the index here does not go below 0.
        EXPECT_EQ(prog->field_store[c.ptr - 1].f, -1);     // nothing before the pointer
    }
}

TEST_F(PRVMExecTest, StateSetsThinkingFieldsWhereTheVMAllowsIt)
{
    progs_assembler_t p;
    p.global("self", ev_entity);
    // Chosen because adding 0.1 to it gives different floats in single and in double precision.
    // The check on the two sums further down guards this choice.
    p.global_float("time", 0.02f);
    p.field("frame", ev_float);
    p.field("nextthink", ev_float);
    p.field("think", ev_function);
    p.global_float("newframe", 5);
    // The assembler returns the function number that the loaded program uses, so it can be
    // compared with the think field directly.
    const int think = p.function("thinker", {}, {}, {{OP_DONE}});
    p.function("state", {}, {}, {{OP_STATE, "newframe", "thinker"}, {OP_DONE}});
    Load(p);
    // An entity other than the world, so a STATE that ignored self and wrote to entity 0 would
    // fail the checks.
    Global("self").i = 2;
    ASSERT_EQ(Run("state"), "");
    const prvm_edict_t *ed = prog->edicts + 2;
    EXPECT_EQ(PRVM_EdictField(prog, ed, PRVM_FIELD_frame)->f, 5);
    EXPECT_EQ(PRVM_EdictField(prog, ed, PRVM_FIELD_think)->i, think);
    // Added in double precision: 0.02f + 0.1 rounds to another float than 0.02f + 0.1f.
    volatile float single = 0.02f;
    // Going through a volatile float forces the sum to be rounded to single precision, even if the
    // compiler would compute it with more.
    single = single + 0.1f;
    ASSERT_NE(float(double(0.02f) + 0.1), single);
    EXPECT_EQ(PRVM_EdictField(prog, ed, PRVM_FIELD_nextthink)->f, float(double(0.02f) + 0.1));

    // One past the last entity. STATE finds its entity through self, so a bad self has to end in
    // an error and not in a write outside the store.
    Global("self").i = CAPACITY;
    EXPECT_NE(Run("state").find("PRVM_EDICT_NUM: server: bad number 4"), std::string::npos);

    // The same program in a VM without the STATE flag: the opcode itself is refused.
    Load(p, PRVM_MENUPROG);
    EXPECT_EQ(Run("state"), "OP_STATE not supported by menu");
}

TEST_F(PRVMExecTest, CallsCopyParametersAndRestoreLocals)
{
    progs_assembler_t p = Program();
    const int one = p.constant(1);
    AddFactorial(p, one);
    // Vector and float parameters, sizes 3 and 1.
    p.function("mix", {{"v", ev_vector}, {"s", ev_float}}, {}, {{OP_MUL_VF, "v", "s", "v"}, {OP_RETURN, "v"}});
    Load(p);
    // The engine's side of a call: arguments go into the parameter cells before the function is
    // entered, which copies them to its own cells.
    prog->globals[OFS_PARM0].f = 6;
    ASSERT_EQ(Run("fact"), "");
    EXPECT_EQ(prog->globals[OFS_RETURN].f, 720);
    EXPECT_EQ(prog->call_depth, 0);
    EXPECT_EQ(prog->local_stack_used, 0);
    EXPECT_EQ(prog->globals[p.cell("n", "fact")].f, 0);   // the globals' own value came back
    const prvm_function_t &fact = prog->functions[PRVM_ED_FindFunctionNumber(prog, "fact")];
    // One call for each n from 6 down to 1.
    EXPECT_EQ(fact.call_count, 6);
    EXPECT_EQ(fact.active_calls, 0);
    // 5 levels of 7 statements and the last of 4.
    EXPECT_EQ(fact.statement_count, 39);

    // The vector fills the first parameter slot and the float starts the second, at + 3. If the
    // copy ignored the sizes, s would be taken from a wrong cell.
    for (int k = 0; k < 3; ++k)
        prog->globals[OFS_PARM0 + k].f = float(k + 1);
    prog->globals[OFS_PARM0 + 3].f = 2;
    ASSERT_EQ(Run("mix"), "");
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(prog->globals[OFS_RETURN + k].f, 2.0f * float(k + 1));
}

// Inclusive totals hold each statement and builtin cost once, however deep a
// function recurses, directly or through a builtin that runs it again.
TEST_F(PRVMExecTest, ProfileTotalsCountRecursionOnce)
{
    progs_assembler_t p = Program();
    const int one = p.constant(1);
    p.builtin("cost", BI_COST);
    p.builtin("reenter", BI_REENTER);
    p.global("level", ev_float);
    // down(n): n + 1 invocations, each charging 1 + 20 of builtin cost.
    p.function("down", {{"n", ev_float}}, {}, {
        {OP_CALL0, "cost"},
        {OP_IFNOT, "n", "@end"},
        {OP_SUB_F, "n", one, OFS_PARM0},
        {OP_CALL1, "down"},
        progs_label("end"),
        {OP_DONE},
    });
    // Starts down at 3, which gives four invocations, for n = 3, 2, 1 and 0.
    p.function("main", {}, {}, {{OP_STORE_F, p.constant(3), OFS_PARM0}, {OP_CALL1, "down"}, {OP_DONE}});
    // again(): level + 1 invocations, each nested run started by the builtin.
    p.function("again", {}, {}, {
        {OP_IFNOT, "level", "@end"},
        {OP_SUB_F, "level", one, "level"},
        {OP_CALL0, "reenter"},
        progs_label("end"),
        {OP_DONE},
    });
    // In down the levels 3, 2 and 1 run 5 statements each and level 0 runs 3, so 18, with 4 * 21 =
    // 84 builtin cost. Main adds 3 statements of its own, 21 inclusive. In again the levels 2 and
    // 1 run 4 statements and level 0 runs 2, so 10, with a cost of 1 for each of the two reenter
    // calls. Adding each nested level's total to its callers again would give more.
    const struct {
        const char *entry, *function;
        double statements, builtin_cost;   // of the function alone, and inclusive
        double total_statements, total_builtin_cost;
    } cases[] = {
        {"main", "down", 3 * 5 + 3, 4 * 21, 3 * 5 + 3, 4 * 21},
        {"main", "main", 3, 0, 3 + 3 * 5 + 3, 4 * 21},
        {"again", "again", 2 * 4 + 2, 2, 2 * 4 + 2, 2},
    };
    // Counts must not depend on whether time is measured, so all cases run both ways.
    for (const char *timing : {"0", "1"}) {
        Cvar_SetQuick(&prvm_timeprofiling, timing);
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.function << " timing " << timing);
            Load(p);                       // the counters start at 0
            // Looked up after Load, as the builtin needs the number in the program that is about
            // to run.
            seen.reenter_function = PRVM_ED_FindFunctionNumber(prog, "again");
            Global("level").f = 2;
            ASSERT_EQ(Run(c.entry), "");
            const prvm_function_t &f = prog->functions[PRVM_ED_FindFunctionNumber(prog, c.function)];
            EXPECT_EQ(f.statement_count, c.statements);
            EXPECT_EQ(f.builtin_cost, c.builtin_cost);
            EXPECT_EQ(f.total_statements, c.total_statements);
            EXPECT_EQ(f.total_builtin_cost, c.total_builtin_cost);
            // Holds for down and again, which call no other program function. For main the total
            // also contains the time spent in down, so the sum would not match.
            if (c.statements == c.total_statements) {
                // All the time went to the function itself and its builtins.
                EXPECT_NEAR(f.total_time, f.self_time + f.builtin_time, 1e-9);
            }
        }
    }
}

TEST_F(PRVMExecTest, CallDepthAndLocalsHaveExactLimits)
{
    progs_assembler_t p = Program();
    const int one = p.constant(1);
    p.global("n", ev_float);
    // Each invocation takes 1 from n and calls itself until n reaches 0, so n at the start is the
    // number of functions active at the deepest point.
    p.function("deep", {}, {}, {
        {OP_SUB_F, "n", one, "n"},
        {OP_IFNOT, "n", "@end"},
        {OP_CALL0, "deep"},
        progs_label("end"),
        {OP_DONE},
    });
    // Each float local takes one cell, so a function with these locals fills the locals stack
    // exactly, and one more float overflows it.
    std::vector<progs_var_t> locals(PRVM_LOCALSTACK_SIZE);
    for (std::size_t i = 0; i < locals.size(); ++i)
        locals[i] = {"l" + std::to_string(i), ev_float};
    p.function("fits", {}, locals, {{OP_DONE}});
    locals.push_back({"extra", ev_float});
    p.function("over", {}, locals, {{OP_DONE}});
    Load(p);
    // The run's own function counts: 1023 active functions work.
    Global("n").f = 1023;
    EXPECT_EQ(Run("deep"), "");
    EXPECT_EQ(Global("n").f, 0);
    // The run needs one level more than is allowed, so it fails on the last call and not on entry.
    Global("n").f = 1024;
    EXPECT_EQ(Run("deep"), "stack overflow");
    // Needs the entire locals stack, so it also shows that the overflowed run before it left
    // nothing behind there.
    EXPECT_EQ(Run("fits"), "");
    EXPECT_EQ(Run("over"), "PRVM_ExecuteProgram: locals stack overflow in server");
}

TEST_F(PRVMExecTest, BadCallsAndEntriesReport)
{
    progs_assembler_t p = Program();
    p.global("self", ev_entity);
    p.global("fn", ev_function);
    // A number inside the table whose slot is null, while the next two lie past its end. All of
    // them must give the same kind of message and not a call through a bad pointer.
    p.builtin("empty", BI_EMPTY);
    p.builtin("beyond", BI_COUNT - 1);
    p.builtin("negative_table", 1000);
    p.builtin("unnegatable", 1);
    // Calls through a variable, so one function can try all the bad numbers.
    p.function("call", {}, {}, {{OP_CALL0, "fn"}, {OP_DONE}});
    Load(p);
    // A number whose negation does not exist, however the record came to hold it.
    prog->functions[PRVM_ED_FindFunctionNumber(prog, "unnegatable")].first_statement = INT32_MIN;
    // The shared tail of the builtin errors. The number in front of it must be printed correctly
    // even for 2147483648, which does not fit a signed 32-bit int.
    const std::string nobuiltin = " in server; most likely cause: outdated engine build. Try updating!";
    const struct {
        int fn;
        std::string error;
    } cases[] = {
        {0, "NULL function in server"},
        {-1, "server CALL outside the program"},
        {prog->numfunctions, "server CALL outside the program"},
        {PRVM_ED_FindFunctionNumber(prog, "empty"), "No such builtin #6" + nobuiltin},
        {PRVM_ED_FindFunctionNumber(prog, "beyond"), "No such builtin #" + std::to_string(BI_COUNT - 1) + nobuiltin},
        {PRVM_ED_FindFunctionNumber(prog, "negative_table"), "No such builtin #1000" + nobuiltin},
        {PRVM_ED_FindFunctionNumber(prog, "unnegatable"), "No such builtin #2147483648" + nobuiltin},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fn);
        Global("fn").i = c.fn;
        EXPECT_EQ(Run("call"), c.error);
        // The failed CALL stays the current statement, so a report points at the caller's line.
        EXPECT_EQ(prog->current_statement, prog->functions[PRVM_ED_FindFunctionNumber(prog, "call")].first_statement);
    }
    // A bad entry number prints the engine's self entity first.
    EXPECT_EQ(RunNumber(0), "SVVM_ExecuteProgram: test function is missing");
    // Gives the printout an entity to show that is not the world, so that "EDICT 1:" can only come
    // from self.
    Global("self").i = 1;
    std::string error;
    const std::string printed = Capture_Printed([&] { error = RunNumber(prog->numfunctions); });
    EXPECT_EQ(error, "SVVM_ExecuteProgram: test function is missing");
    EXPECT_NE(printed.find("EDICT 1:"), std::string::npos) << printed;
    // Each VM reports a missing entry under the name of its own execute function.
    Load(p, PRVM_CLIENTPROG);
    EXPECT_EQ(RunNumber(-5), "CLVM_ExecuteProgram: test function is missing");
}

// Where the engine runs a function by number or by name, a program may name a
// builtin instead: it runs as a call of that builtin, with no arguments, and a
// number the table lacks is the builtin error there as in a CALL.
TEST_F(PRVMExecTest, EngineEntriesRunBuiltinRecordsAsCalls)
{
    // The four ways in which the engine reaches a function here: by number, by an entity's
    // classname, by a spawn hook's name and by a console command. Each starts the builtin without
    // a CALL statement around it.
    const struct {
        const char *why;
        const char *name;                  // what the program calls the builtin
        bool spawns;                       // the builtin sees the new entity as self
        std::function<void(prvm_prog_t *)> enter;
    } cases[] = {
        {"engine call by number", "record", false,
         [](prvm_prog_t *vm) { vm->execute_program(vm, PRVM_ED_FindFunctionNumber(vm, "record"), "missing"); }},
        {"map entity of that class", "record", true,
         [](prvm_prog_t *vm) { PRVM_ED_LoadFromFile(vm, R"({ "classname" "record" })"); }},
        {"spawn hook", "SV_OnEntityPreSpawnFunction", true,
         [](prvm_prog_t *vm) { PRVM_ED_LoadFromFile(vm, R"({ "classname" "nothing" })"); }},
        {"GameCommand", "GameCommand", false,
         [](prvm_prog_t *) { Cmd_ExecuteString("sv_cmd hello", CMD_SRC_CONSOLE, false); }},
    };
    const std::string unnegatable =
        "No such builtin #2147483648 in server; most likely cause: outdated engine build. Try updating!";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // A program for each case, because the builtin has to bear the name that the entry looks
        // for.
        progs_assembler_t p;
        p.global("self", ev_entity);
        p.global("time", ev_float);
        p.global("require_spawnfunc_prefix", ev_float);
        p.field("classname", ev_string);
        p.builtin(c.name, BI_RECORD, 1);
        Load(p);
        prog->load_edict = [](prvm_prog_t *, prvm_edict_t *) { return 1; };
        const prvm_function_t &record = prog->functions[PRVM_ED_FindFunctionNumber(prog, c.name)];
        const int tempstrings = prog->tempstringsbuf.cursize;
        // Load does not touch this record, so it is cleared here to count the calls of one case
        // alone.
        seen = {};
        // A stale count from an earlier call. The builtin must see 0 all the same, which shows
        // that the entry sets the count itself.
        prog->argc = 5;
        Capture_Printed([&] { c.enter(prog); });
        EXPECT_EQ(seen.records, 1);
        EXPECT_EQ(seen.argc, 0);
        if (c.spawns) {
            // The new entity is the last one, so its number is the entity count less one.
            EXPECT_EQ(seen.self, prog->num_edicts - 1);
        }
        EXPECT_EQ(record.call_count, 1);
        EXPECT_EQ(prog->call_depth, 0);
        EXPECT_EQ(prog->tempstringsbuf.cursize, tempstrings);

        // Spoils the same record and enters a second time, so each route is tested for both a good
        // and a bad builtin.
        prog->functions[PRVM_ED_FindFunctionNumber(prog, c.name)].first_statement = INT32_MIN;
        std::string error;
        Capture_Printed([&] {
            try {
                c.enter(prog);
            } catch (const host_error_t &e) {
                error = e.message;
            }
        });
        EXPECT_EQ(error, unnegatable);
        // Still the one call from the first pass, so the bad number stopped the entry before any
        // builtin ran.
        EXPECT_EQ(seen.records, 1);
        // This error was caught here and not by the fixture's Run, so the depth and the temporary
        // strings are put back by hand before the next case loads.
        prog->call_depth = 0;
        prog->tempstringsbuf.cursize = 0;
    }
}

// A string operand PRVM_GetString warns about: the warning's report shows the
// statement that read it, and the statement counts stay exact.
TEST_F(PRVMExecTest, StringWarningsShowTheirStatement)
{
    progs_assembler_t p = Program();
    const int one = p.constant(1);
    p.global_string("text", "text");
    p.global("bad", ev_string);
    p.global("r", ev_float);
    const struct {
        const char *function;
        int op;
        const char *x, *y;
        // Two for ne_both, because each of its bad operands warns separately, and 1 where a single
        // operand is bad.
        int reports;                       // one backtrace per warning of the operands
    } cases[] = {
        {"eq_first", OP_EQ_S, "bad", "text", 1},
        {"eq_second", OP_EQ_S, "text", "bad", 1},
        {"ne_both", OP_NE_S, "bad", "bad", 2},
        {"not", OP_NOT_S, "bad", nullptr, 1},
    };
    for (const auto &c : cases) {
        // NOT_S takes one operand, which the table marks with a null y. It has to become an empty
        // operand and not a name.
        const progs_operand_t y = c.y ? progs_operand_t(c.y) : progs_operand_t();
        // The string opcode stands between two additions, so a report that is one statement early
        // or late would name 0 or 2 and not 1.
        p.function(c.function, {}, {}, {{OP_ADD_F, one, one, "r"}, {c.op, c.x, y, "r"}, {OP_ADD_F, one, one, "r"}, {OP_DONE}});
    }
    Load(p);
    Global("bad").i = -5;
    Cvar_SetQuick(&prvm_backtraceforwarnings, "1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        const std::string printed = Capture_Printed([&] { EXPECT_EQ(Run(c.function), ""); });
        // Searching backward from position 0 matches only at the very start, so the warning must
        // be the first thing printed.
        EXPECT_EQ(printed.rfind("PRVM_GetString: Invalid string offset (-5 < 0)\n", 0), 0u) << printed;
        const std::string position = std::string(" : ") + c.function + " : statement 1\n";
        int reports = 0;
        for (std::size_t at = printed.find(position); at != std::string::npos; at = printed.find(position, at + 1))
            ++reports;
        EXPECT_EQ(reports, c.reports) << printed;
        // Two additions, the string opcode and DONE. Bringing the counts up to date for the report
        // must not count statements twice.
        EXPECT_EQ(prog->functions[PRVM_ED_FindFunctionNumber(prog, c.function)].statement_count, 4);
    }
}

// The plain loops dispatch through a table of handlers, the checking loops
// through the switch: one program that uses every kind of opcode leaves the
// same globals, entity fields and counts in all four loops.
TEST_F(PRVMExecTest, EveryLoopRunsAProgramAlike)
{
    progs_assembler_t p;
    const int one = p.constant(1);
    p.global("self", ev_entity);
    p.global_float("time", 2);
    p.field("frame", ev_float);
    p.field("nextthink", ev_float);
    p.field("think", ev_function);
    p.field("health", ev_float);
    p.field("origin", ev_vector);
    p.builtin("add", BI_ADD, 2);
    p.builtin("temp", BI_TEMP);
    // The loop counter of main. It runs from 6 down to 1, and each pass adds its factorial to sum.
    p.global_float("i", 6);
    p.global_float("e", 0);
    p.global_float("half", 0.5f);
    p.global_vector("v", 1, 2, 3);
    p.global_vector("w", 4, 5, 6);
    // The same text that the temp builtin returns, so that EQ_S compares a temporary string with a
    // constant one at another offset.
    p.global_string("word", "temporary");
    for (const char *name : {"sum", "acc", "h", "t", "t2", "t3", "bits", "dot"})
        p.global(name, ev_float);
    p.global("u", ev_vector);
    p.global("ptr", ev_pointer);
    p.global("made", ev_string);
    AddFactorial(p, one);
    // One pass mixes calls, a builtin, field reads, pointer stores, vector and string opcodes and
    // jumps, each feeding globals or fields that are compared later. STATE runs once, after the
    // loop, and sum is returned.
    p.function("main", {}, {}, {
        progs_label("top"),
        {OP_STORE_F, "i", OFS_PARM0},
        {OP_CALL1, "fact"},
        {OP_ADD_F, "sum", OFS_RETURN, "sum"},
        {OP_STORE_F, "sum", OFS_PARM0},
        {OP_STORE_F, "i", OFS_PARM0 + 3},
        {OP_CALL2, "add"},
        {OP_STORE_F, OFS_RETURN, "acc"},
        {OP_ADDRESS, "self", "health", "ptr"},
        {OP_FIELD_F, "self", "health", "h"},
        {OP_ADD_F, "h", "acc", "h"},
        {OP_STOREP_F, "h", "ptr"},
        {OP_ADD_V, "v", "w", "v"},
        {OP_MUL_VF, "v", "half", "w"},
        {OP_MUL_V, "v", "w", "dot"},
        {OP_ADDRESS, "self", "origin", "ptr"},
        {OP_STOREP_V, "w", "ptr"},
        {OP_FIELD_V, "self", "origin", "u"},
        {OP_CALL0, "temp"},
        {OP_STORE_S, OFS_RETURN, "made"},
        {OP_EQ_S, "made", "word", "t"},
        {OP_NE_S, "made", "word", "t2"},
        {OP_AND, "t", "i", "t3"},
        {OP_OR, "t2", "e", "t3"},
        {OP_BITOR, "i", "t", "bits"},
        {OP_SUB_F, "i", one, "i"},
        {OP_IFNOT, "i", "@out"},
        {OP_GOTO, "@top"},
        progs_label("out"),
        {OP_STATE, "half", "fact"},
        {OP_RETURN, "sum"},
    });
    std::vector<std::vector<double>> ends;
    for (const aids_t &aids : loop_variants) {
        SCOPED_TRACE(aids.why);
        // Loads again for each loop, so that all four start from the same globals, fields and
        // counters.
        Load(p);
        Cvar_SetQuick(&prvm_timeprofiling, aids.timeprofiling);
        prog->break_statement = aids.checking ? 0 : -1;    // statement 0 never runs
        Global("self").i = 2;
        ASSERT_EQ(Run("main"), "");
        // 720 + 120 + 24 + 6 + 2 + 1 = 873.
        EXPECT_EQ(Global("sum").f, 873);                    // 1! + 2! + ... + 6!
        // A double holds each 32-bit pattern exactly, so cells and counters fit one list and
        // compare without loss, NaN patterns included.
        std::vector<double> end;
        for (int i = 0; i < prog->numglobals; ++i)
            end.push_back(prog->globals[i].u);
        for (int i = 0; i < prog->field_store_words; ++i)
            end.push_back(prog->field_store[i].u);
        // Takes counts but no times, as times differ between runs and between loops.
        for (int i = 0; i < prog->numfunctions; ++i) {
            const prvm_function_t &f = prog->functions[i];
            end.insert(end.end(), {f.statement_count, f.call_count, f.builtin_cost, f.total_statements});
        }
        ends.push_back(end);
        // The first pass compares with itself. The later ones compare with the plain loop's end
        // state.
        EXPECT_EQ(ends.back(), ends.front());
    }
}

TEST_F(PRVMExecTest, BuiltinsGetArgumentsAndMayReenter)
{
    progs_assembler_t p;
    p.builtin("add", BI_ADD, 2);
    p.builtin("reenter", BI_REENTER, 1);
    p.builtin("temp", BI_TEMP);
    p.builtin("grow", BI_GROW);
    p.global("r", ev_float);
    p.global("keep", ev_string);
    p.global("e", ev_entity);
    p.field("health", ev_float);
    // Leaves 2 + 40 = 42 in r and makes a temporary string of its own, which must be gone when the
    // nested run ends.
    p.function("inner", {}, {}, {
        {OP_CALL0, "temp"},
        {OP_STORE_F, p.constant(2), OFS_PARM0},
        {OP_STORE_F, p.constant(40), OFS_PARM0 + 3},
        {OP_CALL2, "add"},
        {OP_STORE_F, OFS_RETURN, "r"},
        {OP_DONE},
    });
    // Makes its string before the nested run and adds 1 after it, so r = 43 shows that the outer
    // run went on where it stood.
    p.function("outer", {}, {}, {
        {OP_CALL0, "temp"},
        {OP_STORE_S, OFS_RETURN, "keep"},
        {OP_STORE_S, "keep", OFS_PARM0},
        {OP_CALL1, "reenter"},
        {OP_ADD_F, "r", p.constant(1), "r"},
        {OP_DONE},
    });
    // Entities past the old capacity are readable right after the builtin grew the store.
    p.function("growing", {}, {}, {{OP_CALL0, "grow"}, {OP_FIELD_F, "e", "health", "r"}, {OP_DONE}});
    Load(p);
    seen.reenter_function = PRVM_ED_FindFunctionNumber(prog, "inner");
    const int before = prog->tempstringsbuf.cursize;
    ASSERT_EQ(Run("outer"), "");
    EXPECT_EQ(Global("r").f, 43);
    EXPECT_EQ(seen.argc, 2);
    // Just outer is active once the nested run has returned, hence a depth of 1.
    EXPECT_EQ(seen.depth_inside, 1);                       // the inner run ended at its own depth
    // The inner run dropped only its own temp string.
    EXPECT_GT(seen.tempstrings_before_inner, before);
    EXPECT_EQ(seen.tempstrings_after_inner, seen.tempstrings_before_inner);
    EXPECT_EQ(prog->tempstringsbuf.cursize, before);
    const prvm_function_t &outer = prog->functions[PRVM_ED_FindFunctionNumber(prog, "outer")];
    // Its own two builtin calls, temp and reenter, at 1 each. What inner spent on builtins is not
    // part of this figure.
    EXPECT_EQ(outer.builtin_cost, 2);
    EXPECT_EQ(outer.statement_count, 6);

    // Entity 14 is out of bounds at the capacity of 4 and becomes valid within the run, so the
    // read works only if the bounds are taken again after the builtin.
    Global("e").i = CAPACITY + 10;
    prog->field_store[0].f = 0;
    ASSERT_EQ(Run("growing"), "");
    EXPECT_GT(prog->entity_capacity, CAPACITY + 10);
    EXPECT_EQ(Global("r").f, 0);
}

TEST_F(PRVMExecTest, RunawayStopsAtItsExactJumpCount)
{
    progs_assembler_t p = Program();
    const int one = p.constant(1);
    p.global("n", ev_float);
    p.builtin("reenter", BI_REENTER);
    // n - 1 taken jumps.
    p.function("spin", {}, {}, {
        progs_label("top"),
        {OP_SUB_F, "n", one, "n"},
        {OP_IF, "n", "@top"},
        {OP_DONE},
    });
    // m jumps, through IFNOT and GOTO.
    const auto counter = [&](const char *name, const char *m) {
        p.global(m, ev_float);
        p.function(name, {}, {}, {
            progs_label("top"),
            {OP_SUB_F, m, one, m},
            {OP_IFNOT, m, "@out"},
            {OP_GOTO, "@top"},
            progs_label("out"),
            {OP_DONE},
        });
    };
    counter("outer_loop", "m");
    counter("inner_loop", "k");
    // Jumps of a nested run count apart from the outer run's.
    p.function("nested", {}, {}, {{OP_CALL0, "outer_loop"}, {OP_CALL0, "reenter"}, {OP_DONE}});
    Load(p);
    const std::string runaway =
        "server runaway loop counter hit limit of 10000000 jumps\ntip: read above for list of most-executed functions";
    // One jump below the limit, because a start value of n makes n - 1 jumps.
    Global("n").f = PRVM_RUNAWAY_JUMPS;
    EXPECT_EQ(Run("spin"), "");
    Global("n").f = PRVM_RUNAWAY_JUMPS + 1;
    std::string error;
    const std::string listing = Capture_Printed([&] { error = Run("spin"); });
    EXPECT_EQ(error, runaway);
    // Starting at 10000001, the 10000000th jump is taken when n has come down to 1, so the run
    // stopped exactly there. Values of this size are still exact in a float.
    EXPECT_EQ(Global("n").f, 1);
    EXPECT_NE(listing.find("server Profile:\n"), std::string::npos);
    EXPECT_NE(listing.find(" spin\n"), std::string::npos) << listing;
    const int spin = PRVM_ED_FindFunctionNumber(prog, "spin");
    // A jump leaves the statement before its target as current, as the loop moves on by one before
    // it executes. The target is the function's first statement, so this lies one before it.
    EXPECT_EQ(prog->current_statement, prog->functions[spin].first_statement - 1);

    // The check is a global switch, so it is turned on again below for the part that follows.
    prvm_runawaycheck = false;
    Global("n").f = PRVM_RUNAWAY_JUMPS + 1;
    EXPECT_EQ(Run("spin"), "");
    prvm_runawaycheck = true;

    seen.reenter_function = PRVM_ED_FindFunctionNumber(prog, "inner_loop");
    // Each loop stays below the limit of 10000000, but together they make 12000000 jumps. The run
    // passes only because the nested run has a count of its own.
    Global("m").f = 6000000;
    Global("k").f = 6000000;
    EXPECT_EQ(Run("nested"), "");
    EXPECT_EQ(Global("k").f, 0);
}

TEST_F(PRVMExecTest, TempStringsDieWithTheRun)
{
    progs_assembler_t p = Program();
    p.builtin("temp", BI_TEMP);
    p.global("keep", ev_string);
    // Keep is a global, so the offset outlives the run although the text behind it does not.
    p.function("make", {}, {}, {{OP_CALL0, "temp"}, {OP_STORE_S, OFS_RETURN, "keep"}, {OP_DONE}});
    Load(p);
    const int before = prog->tempstringsbuf.cursize;
    ASSERT_EQ(Run("make"), "");
    EXPECT_EQ(prog->tempstringsbuf.cursize, before);
    // Another temp string now takes the dead one's place.
    const int again = PRVM_SetTempString(prog, "different");
    // Getting the same offset shows that the space was really released and not just that the size
    // was set back.
    EXPECT_EQ(again, Global("keep").i);
    EXPECT_STREQ(PRVM_GetString(prog, Global("keep").i), "different");
}

TEST_F(PRVMExecTest, TracingFollowsTheVariableAndTheTraceBuiltin)
{
    progs_assembler_t p = Program();
    p.builtin("traceon", BI_TRACEON);
    p.global_float("x", 1);
    p.function("main", {}, {}, {{OP_ADD_F, "x", "x", "x"}, {OP_CALL0, "traceon"}, {OP_ADD_F, "x", "x", "x"}, {OP_DONE}});
    Load(p);
    const int first = prog->functions[PRVM_ED_FindFunctionNumber(prog, "main")].first_statement;
    const auto lines = [](const std::string &text) { return std::count(text.begin(), text.end(), '\n'); };
    // The builtin's change takes effect at the very next statement.
    std::string printed = Capture_Printed([&] { ASSERT_EQ(Run("main"), ""); });
    // The second addition and DONE. The first addition and the call ran before tracing was on.
    EXPECT_EQ(lines(printed), 2) << printed;
    EXPECT_EQ(printed.rfind("s" + std::to_string(first + 2) + ": ADD_F", 0), 0u) << printed;
    // Doubled twice, from 1 to 2 to 4. Tracing must not change what the statements do.
    EXPECT_EQ(Global("x").f, 4);
    // Every run starts from prvm_tracezh.
    Cvar_SetQuick(&prvm_tracezh, "1");
    printed = Capture_Printed([&] { ASSERT_EQ(Run("main"), ""); });
    // All four statements now, since tracing was on before the first of them.
    EXPECT_EQ(lines(printed), 4) << printed;
    EXPECT_EQ(Global("x").f, 16);
}

TEST_F(PRVMExecTest, BreakpointsAndWatchpointsReport)
{
    progs_assembler_t p = Program();
    p.builtin("add", BI_ADD, 2);
    p.global_float("x", 1);
    p.function("main", {}, {}, {
        {OP_ADD_F, "x", "x", "x"},
        {OP_STORE_F, "x", OFS_PARM0},
        {OP_CALL2, "add"},
        {OP_STORE_F, OFS_RETURN, "x"},
        {OP_DONE},
    });
    Load(p);
    const int first = prog->functions[PRVM_ED_FindFunctionNumber(prog, "main")].first_statement;
    // Breaks on the second statement, the STORE_F, which the report must show as statement 1
    // counted from the function's start.
    prog->break_statement = first + 1;
    prog->break_stack_index = 0;
    std::string printed = Capture_Printed([&] { ASSERT_EQ(Run("main"), ""); });
    EXPECT_EQ(printed.find("PRVM_Breakpoint: Breakpoint hit\n"), 0u) << printed;
    EXPECT_NE(printed.find("test.zh : main : statement 1\n"), std::string::npos) << printed;

    prog->break_statement = -1;
    prog->watch_global = p.cell("x");
    prog->watch_global_type = ev_float;
    // The first run left x at 2: it doubled 1, and the builtin added a second argument of 0. This
    // is the value the watch believes to be current.
    prog->watch_global_value[0].f = 2;
    // Changing x between runs makes it differ from the watched value before any statement has run,
    // so the report has to blame the engine.
    Global("x").f = 5;                                     // changed by the engine
    printed = Capture_Printed([&] { ASSERT_EQ(Run("main"), ""); });
    const std::size_t engine = printed.find("PRVM_Breakpoint: Global watchpoint hit by engine: 2 -> 5\n");
    const std::size_t doubled = printed.find("PRVM_Breakpoint: Global watchpoint hit: 5 -> 10\n");
    EXPECT_EQ(engine, 0u) << printed;
    EXPECT_NE(doubled, std::string::npos) << printed;
    // Stores that leave the value as it was (the builtin's 10 + 0) report nothing.
    std::size_t reports = 0;
    for (std::size_t at = printed.find("PRVM_Breakpoint: "); at != std::string::npos; at = printed.find("PRVM_Breakpoint: ", at + 1))
        ++reports;
    // One report for the engine's change and one for the doubling. The final store writes 10 over
    // 10 and is silent.
    EXPECT_EQ(reports, 2u) << printed;
    // The watch keeps the last value it has seen, so the next change is compared with that and not
    // with the old one.
    EXPECT_EQ(prog->watch_global_value[0].f, Global("x").f);
}

// At the end of a server run its broadcasts reach the clients; the other VMs
// leave the broadcast datagram alone.
TEST_F(PRVMExecTest, ServerRunsFlushTheBroadcast)
{
    progs_assembler_t p = Program();
    p.function("main", {}, {}, {{OP_DONE}});
    std::vector<server_client_t> slot(1);
    netconn_t connection;
    // The one client has to count as active and begun, with a connection, to be among those that
    // receive the broadcast.
    slot[0].begun = slot[0].active = 1;
    slot[0].connection = &connection;
    slot[0].unreliable_message = {.data = slot[0].unreliable_message_buf, .maxsize = SV_MESSAGEBUFFERSIZE};
    svs.maxclients = 1;
    svs.clients = slot.data();
    sv.broadcast = {.data = sv.broadcast_buf, .maxsize = SV_MESSAGEBUFFERSIZE};
    // The client's message is not cleared between cases, so the server comes last: the size stays
    // 0 through the first two and becomes 1 with the third.
    const struct {
        int vm;
        int flushed;                       // bytes moved into the client's message
    } cases[] = {{PRVM_CLIENTPROG, 0}, {PRVM_MENUPROG, 0}, {PRVM_SERVERPROG, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vm);
        Load(p, c.vm);
        // Each case starts with exactly one byte waiting, which is either still there after the
        // run or has moved to the client.
        SZ_Clear(&sv.broadcast);
        SZ_WriteByte(&sv.broadcast, 7);
        ASSERT_EQ(Run("main"), "");
        EXPECT_EQ(slot[0].unreliable_message.cursize, c.flushed);
        // Flushing empties the broadcast, so the byte is found in one of the two buffers and never
        // in both.
        EXPECT_EQ(sv.broadcast.cursize, 1 - c.flushed);
    }
    EXPECT_EQ(slot[0].unreliable_part_count, 1);
}

// A host error inside a nested call reports where the run stood and leaves
// the VM idle, so the next run works.
TEST_F(PRVMExecTest, HostErrorLeavesTheVMIdle)
{
    progs_assembler_t p = Program();
    const int one = p.constant(1);
    p.builtin("temp", BI_TEMP);
    p.global("fn", ev_function);
    // Exists so that its offset is not 0 after loading. The error handling is expected to clear
    // that offset, which could not be seen if it were 0 from the start.
    p.function("SV_Shutdown", {}, {}, {{OP_DONE}});
    // Makes a temporary string and then calls the null function in fn, so the error strikes two
    // calls deep with locals and a temporary string in use.
    p.function("inner", {}, {{"x", ev_float}}, {{OP_CALL0, "temp"}, {OP_CALL0, "fn"}, {OP_DONE}});
    p.function("outer", {}, {{"y", ev_float}}, {{OP_CALL0, "inner"}, {OP_DONE}});
    p.function("ok", {}, {{"z", ev_float}}, {{OP_ADD_F, one, one, "z"}, {OP_RETURN, "z"}});
    Load(p);
    // Uses the engine's real error path in place of the fixture's callback, since the cleanup on
    // that path is what is tested.
    prog->error_callback = Host_Error;
    host.framecount = 3;
    cls.state = CA_DISCONNECTED;
    ASSERT_NE(prog->funcoffsets[PRVM_FUNCTION_SV_Shutdown], 0);

    std::string error;
    const std::string printed = Capture_Printed([&] {
        try {
            // Entered directly and not through Run, so the idle state found below is the work of
            // the error path itself.
            prog->execute_program(prog, PRVM_ED_FindFunctionNumber(prog, "outer"), "outer is missing");
        } catch (const host_error_t &e) {
            error = e.message;
        }
    });
    EXPECT_EQ(error, "NULL function in server");
    EXPECT_NE(printed.find("TolvaC crash report for server:\n"), std::string::npos) << printed;
    // Statement 1 of inner is the call through fn, so the report shows the innermost position and
    // not that of outer.
    EXPECT_NE(printed.find("test.zh : inner : statement 1\n"), std::string::npos) << printed;
    EXPECT_EQ(prog->call_depth, 0);
    EXPECT_EQ(prog->local_stack_used, 0);
    EXPECT_EQ(prog->tempstringsbuf.cursize, 0);
    EXPECT_EQ(prog->funcoffsets[PRVM_FUNCTION_SV_Shutdown], 0);
    const prvm_function_t &outer = prog->functions[PRVM_ED_FindFunctionNumber(prog, "outer")];
    // A count left above 0 would make later runs take outer for a function that is still active.
    EXPECT_EQ(outer.active_calls, 0);

    // A normal run with a local of its own, 1 + 1 = 2, proves that the VM can be used again after
    // the error.
    ASSERT_EQ(Run("ok"), "");
    EXPECT_EQ(prog->globals[OFS_RETURN].f, 2);
    EXPECT_EQ(prog->call_depth, 0);
    EXPECT_EQ(prog->local_stack_used, 0);
}

// With time profiling a builtin's time is its own and the caller's builtin
// time, never the caller's own time.
TEST_F(PRVMExecTest, TimeProfilingChargesBuiltinsApart)
{
    progs_assembler_t p = Program();
    p.builtin("sleep", BI_SLEEP);
    p.function("main", {}, {}, {{OP_CALL0, "sleep"}, {OP_DONE}});
    Load(p);
    Cvar_SetQuick(&prvm_timeprofiling, "1");
    ASSERT_EQ(Run("main"), "");
    const prvm_function_t &main = prog->functions[PRVM_ED_FindFunctionNumber(prog, "main")];
    const prvm_function_t &sleep = prog->functions[PRVM_ED_FindFunctionNumber(prog, "sleep")];
    EXPECT_GE(sleep.self_time, SLEEP_SECONDS);
    // Compared exactly, because the one measured time must be booked both as the builtin's own and
    // as the caller's builtin time.
    EXPECT_EQ(main.builtin_time, sleep.self_time);
    // If the sleep were also charged to main itself, its own time could not stay below the length
    // of the sleep.
    EXPECT_LT(main.self_time, SLEEP_SECONDS);
    // The times nest: the builtin's lies within main's total, and that lies within the time the
    // engine spent in the run.
    EXPECT_GE(main.total_time, main.builtin_time);
    EXPECT_GE(main.engine_time, main.total_time);
}

} // namespace
