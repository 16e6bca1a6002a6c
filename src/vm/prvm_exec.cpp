// prvm_exec.cpp - the interpreter with its four statement loops, the call
// frames, the debugging, profiling and coverage reports, and VM set-up.
#include "vm/prvm_exec.h"

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "core/host_save.h"
#include "core/sys_shared.h"
#include "server/server.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_debug.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"
#include "vm/prvm_tools.h"

constinit cvar_t prvm_language = {CVAR_SAVE, "prvm_language", "", "when set, loads PROGSFILE.LANGUAGENAME.po and common.LANGUAGENAME.po for string translations; when set to dump, PROGSFILE.pot is written from the strings in the progs"};
constinit cvar_t prvm_tracezh = {0, "prvm_tracezh", "0", "prints every TolvaC statement as it is executed (only for really thorough debugging!)"};
constinit cvar_t prvm_statementprofiling = {0, "prvm_statementprofiling", "0", "counts how many times each TolvaC statement has been executed, these counts are displayed in prvm_printfunction output (if enabled)"};
constinit cvar_t prvm_timeprofiling = {0, "prvm_timeprofiling", "0", "counts how long each function has been executed, these counts are displayed in prvm_profile output (if enabled)"};
constinit cvar_t prvm_coverage = {0, "prvm_coverage", "0", "report and count coverage events (1: per-function, 2: coverage() builtin, 4: per-statement)"};
constinit cvar_t prvm_backtraceforwarnings = {0, "prvm_backtraceforwarnings", "0", "print a backtrace for warnings too"};
constinit cvar_t prvm_leaktest = {0, "prvm_leaktest", "0", "try to detect memory leaks in strings or entities"};
constinit cvar_t prvm_leaktest_follow_targetname = {0, "prvm_leaktest_follow_targetname", "0", "if set, target/targetname links are considered when leak testing; this should normally not be required, as entities created during startup - e.g. info_notnull - are never considered leaky"};
constinit cvar_t prvm_leaktest_ignore_classnames = {0, "prvm_leaktest_ignore_classnames", "", "classnames of entities to NOT leak check because they are found by find(world, classname, ...) but are actually spawned by ZH code (NOT map entities)"};
constinit cvar_t prvm_errordump = {0, "prvm_errordump", "0", "write a savegame on crash to crash-server.dmp"};
constinit cvar_t prvm_breakpointdump = {0, "prvm_breakpointdump", "0", "write a savegame on breakpoint to breakpoint-server.dmp"};
constinit cvar_t prvm_reuseedicts_startuptime = {0, "prvm_reuseedicts_startuptime", "2", "allows immediate re-use of freed entity slots during start of new level (value in seconds)"};
constinit cvar_t prvm_reuseedicts_neverinsameframe = {0, "prvm_reuseedicts_neverinsameframe", "1", "never allows re-use of freed entity slots during same frame"};

constinit bool prvm_runawaycheck = true;

void PRVM_Init()
{
    PRVM_InitCommands();
    PRVM_InitDebugCommands();
    static cvar_t *const variables[] = {
        &prvm_language, &prvm_tracezh, &prvm_statementprofiling, &prvm_timeprofiling,
        &prvm_coverage, &prvm_backtraceforwarnings, &prvm_leaktest,
        &prvm_leaktest_follow_targetname, &prvm_leaktest_ignore_classnames, &prvm_errordump,
        &prvm_breakpointdump, &prvm_reuseedicts_startuptime, &prvm_reuseedicts_neverinsameframe,
    };
    for (cvar_t *variable : variables)
        Cvar_RegisterVariable(variable);
    prvm_runawaycheck = !Args_FindSwitch("-norunaway");
}

// Reports

constinit const char *const prvm_opnames[OP_COUNT] = {
    "^5DONE", "MUL_F", "MUL_V", "MUL_FV", "MUL_VF", "DIV", "ADD_F", "ADD_V", "SUB_F", "SUB_V",
    "^2EQ_F", "^2EQ_V", "^2EQ_S", "^2EQ_E", "^2EQ_FNC",
    "^2NE_F", "^2NE_V", "^2NE_S", "^2NE_E", "^2NE_FNC",
    "^2LE", "^2GE", "^2LT", "^2GT",
    "^6FIELD_F", "^6FIELD_V", "^6FIELD_S", "^6FIELD_ENT", "^6FIELD_FLD", "^6FIELD_FNC",
    "^1ADDRESS",
    "STORE_F", "STORE_V", "STORE_S", "STORE_ENT", "STORE_FLD", "STORE_FNC",
    "^1STOREP_F", "^1STOREP_V", "^1STOREP_S", "^1STOREP_ENT", "^1STOREP_FLD", "^1STOREP_FNC",
    "^5RETURN",
    "^2NOT_F", "^2NOT_V", "^2NOT_S", "^2NOT_ENT", "^2NOT_FNC",
    "^5IF", "^5IFNOT",
    "^3CALL0", "^3CALL1", "^3CALL2", "^3CALL3", "^3CALL4", "^3CALL5", "^3CALL6", "^3CALL7", "^3CALL8",
    "^1STATE", "^5GOTO", "^2AND", "^2OR", "BITAND", "BITOR",
};

void PRVM_TraceStatement(prvm_prog_t *prog, const prvm_statement_t *s)
{
    const int index = int(s - prog->statements);
    Con_Printf("s%i: ", index);
    if (prog->statement_linenums) {
        const char *file = PRVM_GetString(prog, prog->current_function->s_file);
        if (prog->statement_columnnums)
            Con_Printf("%s:%i:%i: ", file, prog->statement_linenums[index], prog->statement_columnnums[index]);
        else
            Con_Printf("%s:%i: ", file, prog->statement_linenums[index]);
    }
    if (prvm_statementprofiling.integer)
        Con_Printf("%7.0f ", prog->statement_profile[index]);
    if (unsigned(s->opcode) < OP_COUNT) {
        const char *name = prvm_opnames[s->opcode];
        Con_Printf("%s ", name);
        // Operands line up whatever the colour code.
        static const char blanks[] = "          ";
        const int visible = int(std::strlen(name)) - (name[0] == '^' ? 2 : 0);
        if (visible <= 9)
            Con_Print(blanks + visible);
    }
    bool first = true;
    for (const int operand : {s->a, s->b, s->c}) {
        if (operand < 0)
            continue;
        char text[PRVM_VALUESTRING_SIZE];
        Con_Printf(first ? "%s" : ", %s", PRVM_GlobalValueString(prog, operand, text, sizeof(text)));
        first = false;
    }
    if (s->jump_target >= 0)
        Con_Printf(", statement %i", s->jump_target);
    Con_Print("\n");
}

void PRVM_ReportState(prvm_prog_t *prog, int stack_index)
{
    const prvm_function_t *f = prog->current_function;
    int statement = prog->current_statement;
    if (stack_index > 0 && prog->call_depth >= stack_index) {
        const prvm_frame_t &frame = prog->call_stack[prog->call_depth - stack_index];
        f = frame.function;
        statement = frame.return_statement;
    }
    if (prog->activity_text)
        Con_Printf("Caller-provided information: %s\n", prog->activity_text);
    if (f)
        for (int i = std::max(statement - 7, f->first_statement); i <= statement; ++i)
            PRVM_TraceStatement(prog, prog->statements + i);
    PRVM_PrintCallStack(prog);
}

void PRVM_PrintCallStack(prvm_prog_t *prog)
{
    // The spare frame beyond the deepest one takes the current position.
    prvm_frame_t *const stack = prog->call_stack;
    stack[prog->call_depth].return_statement = prog->current_statement;
    stack[prog->call_depth].function = prog->current_function;
    for (int depth = prog->call_depth; depth > 0; --depth) {
        const prvm_function_t *f = stack[depth].function;
        if (!f) {
            Con_Print("<NULL FUNCTION>\n");
            continue;
        }
        const int statement = stack[depth].return_statement;
        const char *file = PRVM_GetString(prog, f->s_file), *name = PRVM_GetString(prog, f->s_name);
        const int offset = statement - f->first_statement;
        if (prog->statement_linenums && prog->statement_columnnums)
            Con_Printf("%12s:%i:%i : %s : statement %i\n", file, prog->statement_linenums[statement],
                       prog->statement_columnnums[statement], name, offset);
        else if (prog->statement_linenums)
            Con_Printf("%12s:%i : %s : statement %i\n", file, prog->statement_linenums[statement], name, offset);
        else
            Con_Printf("%12s : %s : statement %i\n", file, name, offset);
    }
}

void PRVM_CallStackText(prvm_prog_t *prog, char *buffer, std::size_t size)
{
    if (!prog) {
        Str_SNPrintf(buffer, size, "<NO PROG>");
        return;
    }
    Str_SNPrintf(buffer, size, "(%s) ", prog->name);
    // The spare frame beyond the deepest one takes the current position.
    prvm_frame_t *const stack = prog->call_stack;
    stack[prog->call_depth].return_statement = prog->current_statement;
    stack[prog->call_depth].function = prog->current_function;
    for (int depth = prog->call_depth; depth > 0; depth--) {
        const std::size_t used = std::strlen(buffer);
        if (used + 1 >= size)
            break;
        const prvm_function_t *f = stack[depth].function;
        if (f)
            Str_SNPrintf(buffer + used, size - used, "%s:%s(%i) ", PRVM_GetString(prog, f->s_file),
                         PRVM_GetString(prog, f->s_name), stack[depth].return_statement - f->first_statement);
        else
            Str_SNPrintf(buffer + used, size - used, "<NULL> ");
    }
}

// The cost a profile listing sorts by; only a cost above 0 is listed.
static double PRVM_ProfileKey(const prvm_function_t &f, bool timing, int sortorder)
{
    if (timing)
        return sortorder == 0 ? f.self_time + f.builtin_time : f.first_statement < 0 ? f.self_time : f.total_time;
    return sortorder == 0 ? (f.statement_count + f.builtin_cost) + f.call_count
                          : (f.total_statements + f.total_builtin_cost) + f.call_count;
}

void PRVM_ListProfile(prvm_prog_t *prog, int maxlines, int sortorder, double threshold)
{
    const bool timing = prvm_timeprofiling.integer != 0;
    if (!timing)
        threshold *= 10000000;             // then it counts statements, not seconds
    if (timing)
        Con_Printf("%s Profile:\n[CallCount]      [Time] [BuiltinTm] [Statement] [BuiltinCt] [TimeTotal] [StmtTotal] [BltnTotal] [self]\n", prog->name);
    else
        Con_Printf("%s Profile:\n[CallCount] [Statement] [BuiltinCt] [StmtTotal] [BltnTotal] [self]\n", prog->name);
    for (int n = 0;; ++n) {
        prvm_function_t *best = nullptr;
        double bestkey = 0;
        for (int i = 0; i < prog->numfunctions; ++i) {
            const double key = PRVM_ProfileKey(prog->functions[i], timing, sortorder);
            if (key > bestkey) {
                best = prog->functions + i;
                bestkey = key;
            }
        }
        if (!best)
            break;
        prvm_function_t &f = *best;
        const char *name = PRVM_GetString(prog, f.s_name);
        if (n < maxlines && bestkey > threshold) {
            if (timing && f.first_statement < 0)
                Con_Printf("%11.0f %11.6f ------------- builtin ------------- %11.6f ----------- builtin ----------- %s\n",
                           f.call_count, f.self_time, f.self_time, name);
            else if (timing)
                Con_Printf("%11.0f %11.6f %11.6f %11.0f %11.0f %11.6f %11.0f %11.0f %6.2f%% %s\n", f.call_count,
                           f.self_time, f.builtin_time, f.statement_count, f.builtin_cost, f.total_time,
                           f.total_statements, f.total_builtin_cost,
                           f.total_time > 0 ? f.self_time * 100 / f.total_time : -99.99, name);
            else if (f.first_statement < 0)
                Con_Printf("%11.0f ----------------------- builtin ----------------------- %s\n", f.call_count, name);
            else
                Con_Printf("%11.0f %11.0f %11.0f %11.0f %11.0f %6.2f%% %s\n", f.call_count, f.statement_count,
                           f.builtin_cost, f.total_statements, f.total_builtin_cost,
                           (f.statement_count + f.builtin_cost) * 100 / (f.total_statements + f.total_builtin_cost),
                           name);
        }
        f.self_time = f.builtin_time = f.statement_count = f.builtin_cost = f.call_count = 0;
        f.total_time = f.total_statements = f.total_builtin_cost = 0;
    }
}

// Writes the VM's state as a saved game to "<kind>-<vm>.dmp".
static void PRVM_DumpState(prvm_prog_t *prog, const char *kind)
{
    char name[128];
    Str_SNPrintf(name, sizeof(name), "%s-%s.dmp", kind, prog->name);
    Host_SaveGameToFile(prog, name);
}

void PRVM_Crash(prvm_prog_t *prog)
{
    if (!prog || !prog->loaded)
        return;
    // The shutdown that follows the error must not run the program again.
    prog->funcoffsets[PRVM_FUNCTION_SV_Shutdown] = 0;
    if (prog->call_depth > 0) {
        Con_Printf("TolvaC crash report for %s:\n", prog->name);
        PRVM_ReportState(prog, 0);
    }
    if (prvm_errordump.integer)
        PRVM_DumpState(prog, "crash");
    // The unwound invocations never returned; left counted, they would keep
    // their functions' inclusive totals from ever being added again.
    for (int i = 0; i < prog->numfunctions; ++i)
        prog->functions[i].active_calls = 0;
    prog->call_depth = 0;
    prog->local_stack_used = 0;
    prog->tempstringsbuf.cursize = 0;
}

void PRVM_Breakpoint(prvm_prog_t *prog, int stack_index, const char *text)
{
    Con_Printf("PRVM_Breakpoint: %s\n", text);
    PRVM_ReportState(prog, stack_index);
    if (prvm_breakpointdump.integer)
        PRVM_DumpState(prog, "breakpoint");
}

void PRVM_CheckWatchpoint(prvm_prog_t *prog, int stack_index, const char *text, int type, prvm_cell_t *last,
                          const prvm_cell_t *current)
{
    const std::size_t size = (type & ~DEF_SAVEGLOBAL) == ev_vector ? 3 * sizeof(prvm_cell_t) : sizeof(prvm_cell_t);
    if (!std::memcmp(last, current, size))
        return;
    char before[128], after[128], message[1024];
    Str_SNPrintf(message, sizeof(message), "%s: %s -> %s", text,
                 PRVM_SaveValueString(prog, type, last, before, sizeof(before)),
                 PRVM_SaveValueString(prog, type, current, after, sizeof(after)));
    PRVM_Breakpoint(prog, stack_index, message);
    std::memcpy(last, current, size);
}

void PRVM_FunctionCoverageHit(prvm_prog_t *prog, const prvm_function_t *f)
{
    ++prog->functions_covered;
    Con_Printf("prvm_coverage: %s just called %s for the first time. Coverage: %.2f%%.\n", prog->name,
               PRVM_GetString(prog, f->s_name), prog->functions_covered * 100.0 / prog->numfunctions);
}

void PRVM_StatementCoverageHit(prvm_prog_t *prog, const prvm_function_t *f, int statement)
{
    ++prog->statements_covered;
    char position[PRVM_STATEMENTPOSITION_SIZE];
    Con_Printf("prvm_coverage: %s just executed a statement at %s for the first time. Coverage: %.2f%%.\n",
               prog->name, PRVM_StatementPosition(position, prog, f, statement),
               prog->statements_covered * 100.0 / prog->numstatements);
}

void PRVM_ExplicitCoverageHit(prvm_prog_t *prog, const prvm_function_t *f, int statement)
{
    ++prog->explicit_coverage_hits;
    char position[PRVM_STATEMENTPOSITION_SIZE];
    Con_Printf("prvm_coverage: %s just executed a coverage() statement at %s for the first time. Coverage: %.2f%%.\n",
               prog->name, PRVM_StatementPosition(position, prog, f, statement),
               prog->explicit_coverage_hits * 100.0 / prog->explicit_coverage_total);
}

char *PRVM_StatementPosition(char *buffer, prvm_prog_t *prog, const prvm_function_t *f, int statement)
{
    const char *file = PRVM_GetString(prog, f->s_file), *name = PRVM_GetString(prog, f->s_name);
    const int offset = statement - f->first_statement;
    if (prog->statement_linenums && prog->statement_columnnums)
        Str_SNPrintf(buffer, PRVM_STATEMENTPOSITION_SIZE, "%s:%i:%i(%s, %i)", file, prog->statement_linenums[statement],
                     prog->statement_columnnums[statement], name, offset);
    else if (prog->statement_linenums)
        Str_SNPrintf(buffer, PRVM_STATEMENTPOSITION_SIZE, "%s:%i(%s, %i)", file, prog->statement_linenums[statement],
                     name, offset);
    else
        Str_SNPrintf(buffer, PRVM_STATEMENTPOSITION_SIZE, "%s(%s, %i)", file, name, offset);
    return buffer;
}

// Call frames

// A frame charges its function's own counts in stretches, from the moment its
// function becomes the innermost one until it calls another; what callees
// count comes in through their inclusive totals. A recursive invocation is so
// counted once, and so is the cost a builtin charges to its caller.
static void PRVM_FrameStretchBegins(prvm_frame_t &frame, const prvm_function_t &f)
{
    frame.time_acc -= f.self_time + f.builtin_time;
    frame.statement_acc -= f.statement_count;
    frame.builtin_acc -= f.builtin_cost;
}

static void PRVM_FrameStretchEnds(prvm_frame_t &frame, const prvm_function_t &f)
{
    frame.time_acc += f.self_time + f.builtin_time;
    frame.statement_acc += f.statement_count;
    frame.builtin_acc += f.builtin_cost;
}

int PRVM_EnterFunction(prvm_prog_t *prog, prvm_function_t *f)
{
    if (!f)
        prog->error_callback("PRVM_EnterFunction: NULL function in %s", prog->name);
    // Every error resets the depth, so the spare frame is the most this fills.
    assert(prog->call_depth < PRVM_MAX_STACK_DEPTH);
    if (prog->call_depth > 0)
        PRVM_FrameStretchEnds(prog->call_stack[prog->call_depth - 1], *prog->current_function);
    prvm_frame_t &frame = prog->call_stack[prog->call_depth];
    frame = {.return_statement = prog->current_statement, .function = prog->current_function};
    PRVM_FrameStretchBegins(frame, *f);
    if (prog->call_depth++ >= PRVM_MAX_STACK_DEPTH - 1)
        prog->error_callback("stack overflow");

    if (prog->local_stack_used + f->locals > PRVM_LOCALSTACK_SIZE)
        prog->error_callback("PRVM_ExecuteProgram: locals stack overflow in %s", prog->name);
    prvm_cell_t *const g = prog->globals;
    std::memcpy(prog->local_stack + prog->local_stack_used, g + f->parm_start, std::size_t(f->locals) * sizeof(prvm_cell_t));
    prog->local_stack_used += f->locals;

    // The loader checked that the parameters fit the globals.
    assert(f->numparms >= 0 && f->numparms <= PRVM_MAX_PARMS);
    int o = f->parm_start;
    for (int i = 0; i < f->numparms; ++i)
        for (int j = 0; j < f->parm_size[i]; ++j)
            g[o++] = g[OFS_PARM0 + 3 * i + j];

    ++f->active_calls;
    prog->current_function = f;
    return f->first_statement - 1;
}

int PR_LeaveFunction(prvm_prog_t *prog)
{
    if (prog->call_depth <= 0)
        prog->error_callback("prog stack underflow in %s", prog->name);
    prvm_function_t *const f = prog->current_function;
    if (!f)
        prog->error_callback("PR_LeaveFunction: NULL function in %s", prog->name);
    prog->local_stack_used -= f->locals;
    if (prog->local_stack_used < 0)
        prog->error_callback("PRVM_ExecuteProgram: locals stack underflow in %s", prog->name);
    std::memcpy(prog->globals + f->parm_start, prog->local_stack + prog->local_stack_used,
                std::size_t(f->locals) * sizeof(prvm_cell_t));

    prvm_frame_t &frame = prog->call_stack[--prog->call_depth];
    --f->active_calls;
    prog->current_function = frame.function;
    // The frame now holds what this invocation and all it called added.
    PRVM_FrameStretchEnds(frame, *f);
    if (prog->call_depth > 0) {
        prvm_frame_t &below = prog->call_stack[prog->call_depth - 1];
        below.statement_acc += frame.statement_acc;
        below.time_acc += frame.time_acc;
        below.builtin_acc += frame.builtin_acc;
        PRVM_FrameStretchBegins(below, *frame.function);
    }
    // Recursive invocations are counted once, by the outermost.
    if (f->active_calls == 0) {
        f->total_time += frame.time_acc;
        f->total_statements += frame.statement_acc;
        f->total_builtin_cost += frame.builtin_acc;
    }
    return frame.return_statement;
}

// The interpreter

// State of one run of an entry point, kept across changes of loop.
struct prvm_run_t {
    int exitdepth = 0;                     // call_depth before the entry function was entered
    int statement = 0;                     // where a loop resumes (it advances before executing)
    int runstart = 0;                      // the current straight run began after this statement
    int jumps = 0;                         // taken jumps of this run
    int trace = 0;                         // prog->trace when the loop was chosen
    bool timing = false;                   // the loop profiles time
    double lasttime = 0;                   // time profiling: end of the last accounted stretch
};

// The entity store as the loop keeps it at hand; a builtin may grow the store,
// so it is reloaded after each one. Unsigned, so one comparison also rejects
// negative numbers.
struct prvm_bounds_t {
    prvm_cell_t *store;
    std::uint32_t capacity;                // entities
    std::uint32_t fields;                  // E: cells per entity
    std::uint32_t vecfields;               // a vector field starts below this (E - 2)
    std::uint32_t words;                   // A: cells of the store
    std::uint32_t vecwords;                // a vector pointer lies below this (A - 2)
    std::uint32_t span;                    // A - E: cells past the world's
    std::uint32_t vecspan;                 // A - E - 2
};

static std::uint32_t PRVM_Less2(std::uint32_t n)
{
    return n >= 2 ? n - 2 : 0;
}

static prvm_bounds_t PRVM_Bounds(const prvm_prog_t *prog)
{
    const std::uint32_t fields = std::uint32_t(prog->entity_fields), words = std::uint32_t(prog->field_store_words);
    assert(words >= fields);
    return {prog->field_store, std::uint32_t(prog->entity_capacity), fields, PRVM_Less2(fields),
            words, PRVM_Less2(words), words - fields, PRVM_Less2(words - fields)};
}

// A time difference; a clock step backwards or of half an hour counts as 0.
static double PRVM_Elapsed(double from, double to)
{
    const double d = to - from;
    return d < 0 || d >= 1800 ? 0 : d;
}

[[gnu::cold, gnu::noinline]] static void PRVM_ProfileRun(prvm_prog_t *prog, int first, int last)
{
    const bool coverage = prvm_coverage.integer & 4;
    for (int i = first; i <= last; ++i)
        if (prog->statement_profile[i]++ == 0 && coverage)
            PRVM_StatementCoverageHit(prog, prog->current_function, i);
}

// Accounts the straight run of statements after runstart up to last: the
// function's statement count, the statement profile and coverage, and with
// timed set the stretch's time. Counting per run keeps the plain loop free of
// per-statement work.
static inline void PRVM_SettleRun(prvm_prog_t *prog, prvm_run_t &run, int runstart, int last, bool timed)
{
    prvm_function_t *const f = prog->current_function;
    f->statement_count += last - runstart;
    if (prvm_statementprofiling.integer || (prvm_coverage.integer & 4)) [[unlikely]]
        PRVM_ProfileRun(prog, runstart + 1, last);
    if (timed) {
        const double now = System_RawTime();
        f->self_time += PRVM_Elapsed(run.lasttime, now);
        run.lasttime = now;
    }
}

// A boundary raised by a report: the run is settled and current_statement set
// so that the report shows where the program stood.
[[gnu::cold, gnu::noinline]] static void PRVM_SettleForReport(prvm_prog_t *prog, prvm_run_t &run, int runstart,
                                                             int statement)
{
    PRVM_SettleRun(prog, run, runstart, statement, run.timing);
    prog->current_statement = statement;
}

[[noreturn, gnu::cold, gnu::noinline, gnu::format(printf, 5, 6)]]
static void PRVM_RunError(prvm_prog_t *prog, prvm_run_t &run, int runstart, int statement, const char *fmt, ...)
{
    PRVM_SettleForReport(prog, run, runstart, statement);
    char text[16384];
    va_list args;
    va_start(args, fmt);
    Str_VSNPrintf(text, sizeof(text), fmt, args);
    va_end(args);
    prog->error_callback("%s", text);
}

// Warns about a division by zero; returns the start of the next run.
[[gnu::cold, gnu::noinline]] static int PRVM_DivisionWarning(prvm_prog_t *prog, prvm_run_t &run, int runstart,
                                                            int statement)
{
    PRVM_SettleForReport(prog, run, runstart, statement);
    VM_Warning(prog, "Attempted division by zero in %s\n", prog->name);
    return statement;
}

// A pointer store outside the entities above the world: past limit an error,
// into the world's fields a warning unless they are open. Returns the start of
// the next run; the store is made when it returns.
[[gnu::cold, gnu::noinline]] static int PRVM_StoreOutside(prvm_prog_t *prog, prvm_run_t &run, int runstart,
                                                         int statement, std::uint32_t p, std::uint32_t limit)
{
    if (p >= limit)
        PRVM_RunError(prog, run, runstart, statement, "%s attempted to write to an out of bounds edict (%i)",
                      prog->name, int(p));
    if (prog->allow_world_writes)
        return runstart;
    PRVM_SettleForReport(prog, run, runstart, statement);
    const progs_def_t *def = PRVM_ED_FieldAtOffset(prog, int(p));
    VM_Warning(prog, "assignment to world.%s (field %i) in %s\n", def ? PRVM_GetString(prog, def->s_name) : "?",
               int(p), prog->name);
    return statement;
}

[[gnu::noinline]] static void PRVM_State(prvm_prog_t *prog, prvm_run_t &run, int runstart, int statement,
                                         const prvm_statement_t &s)
{
    if (!(prog->flags & PRVM_OP_STATE))
        PRVM_RunError(prog, run, runstart, statement, "OP_STATE not supported by %s", prog->name);
    const int self = PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i;
    if (unsigned(self) >= unsigned(prog->entity_capacity))
        PRVM_SettleForReport(prog, run, runstart, statement);
    const prvm_edict_t *ed = PRVM_EDICT_NUM(prog, self);
    PRVM_EdictField(prog, ed, PRVM_FIELD_nextthink)->f = float(double(PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f) + 0.1);
    PRVM_EdictField(prog, ed, PRVM_FIELD_frame)->f = prog->globals[s.a].f;
    PRVM_EdictField(prog, ed, PRVM_FIELD_think)->i = prog->globals[s.b].i;
}

[[noreturn, gnu::cold, gnu::noinline]] static void PRVM_Runaway(prvm_prog_t *prog, int statement)
{
    prog->current_statement = statement;
    PRVM_ListProfile(prog, 1 << 30, 0, 0.01);
    prog->error_callback("%s runaway loop counter hit limit of %d jumps\ntip: read above for list of most-executed functions",
                         prog->name, PRVM_RUNAWAY_JUMPS);
}

[[noreturn, gnu::cold, gnu::noinline]] static void PRVM_BadCall(prvm_prog_t *prog, int fnum)
{
    if (!fnum)
        prog->error_callback("NULL function in %s", prog->name);
    prog->error_callback("%s CALL outside the program", prog->name);
}

// Watchpoint checks: on entering the checking loop (engine set, stack index 1:
// changes made while no statement ran) and after each statement.
static void PRVM_CheckWatches(prvm_prog_t *prog, int next, bool engine)
{
    const int stack_index = engine ? 1 : 0;
    if (prog->watch_global_type) {
        prog->current_statement = next;
        PRVM_CheckWatchpoint(prog, stack_index, engine ? "Global watchpoint hit by engine" : "Global watchpoint hit",
                             prog->watch_global_type, prog->watch_global_value, prog->globals + prog->watch_global);
    }
    if (prog->watch_field_type && unsigned(prog->watch_edict) < unsigned(prog->entity_capacity)) {
        prog->current_statement = next;
        PRVM_CheckWatchpoint(prog, stack_index, engine ? "Entityfield watchpoint hit by engine" : "Entityfield watchpoint hit",
                             prog->watch_field_type, prog->watch_field_value,
                             prog->field_store + std::size_t(prog->watch_edict) * std::size_t(prog->entity_fields) + std::size_t(prog->watch_field));
    }
}

// Calls builtin f for the current function; with TIMING its time goes to the
// builtin's own time and the caller's builtin time, not to the caller's own.
template <bool TIMING>
static inline void PRVM_CallBuiltin(prvm_prog_t *prog, prvm_run_t &run, prvm_function_t *f)
{
    prvm_function_t *const caller = prog->current_function;
    caller->builtin_cost += 1;
    const int n = -f->first_statement;
    if (n >= prog->numbuiltins || !prog->builtins[n]) [[unlikely]]
        prog->error_callback("No such builtin #%i in %s; most likely cause: outdated engine build. Try updating!", n,
                             prog->name);
    prog->builtins[n](prog);
    if constexpr (TIMING) {
        const double now = System_RawTime();
        const double spent = PRVM_Elapsed(run.lasttime, now);
        f->self_time += spent;
        caller->builtin_time += spent;
        run.lasttime = now;
    }
}

static bool PRVM_IsTrue(prvm_cell_t v)
{
    return (v.u & 0x7fffffffu) != 0;       // +0.0, -0.0 and integer 0 are false
}

static float PRVM_Bool(bool b)
{
    return b ? 1.0f : 0.0f;
}

// Truncation toward zero; out of range and NaN give the most negative integer.
static std::int32_t PRVM_FloatToInt(float f)
{
    return f >= -2147483648.0f && f < 2147483648.0f ? std::int32_t(f) : INT32_MIN;
}

// The statement loop. CHECKING adds tracing, the breakpoint, watchpoints and
// the opcode check; TIMING adds time profiling. Returns true when the run's
// function has returned, false when the loop must be chosen again (a builtin
// changed the trace flag).
template <bool CHECKING, bool TIMING>
static bool PRVM_ExecuteLoop(prvm_prog_t *const prog, prvm_run_t &run)
{
    const prvm_statement_t *const code = prog->statements;
    prvm_cell_t *const g = prog->globals;
    prvm_bounds_t b = PRVM_Bounds(prog);
    int st = run.statement, runstart = run.runstart, jumps = run.jumps;

    const auto jump = [&](int target) {
        PRVM_SettleRun(prog, run, runstart, st, false);
        st = runstart = target - 1;        // the loop advances onto the target
        if (++jumps == PRVM_RUNAWAY_JUMPS && prvm_runawaycheck) [[unlikely]]
            PRVM_Runaway(prog, st);
    };
    const auto fail = [&](const char *message, auto... args) {
        PRVM_RunError(prog, run, runstart, st, message, prog->name, args...);
    };
    const auto suspend = [&] {
        run.statement = st;
        run.runstart = runstart;
        run.jumps = jumps;
        return false;
    };

    if constexpr (CHECKING)
        PRVM_CheckWatches(prog, st + 1, true);
    for (;;) {
        ++st;
        const prvm_statement_t &s = code[st];
        if constexpr (CHECKING) {
            if (prog->trace)
                PRVM_TraceStatement(prog, &s);
            if (st == prog->break_statement) {
                prog->current_statement = st;
                PRVM_Breakpoint(prog, prog->break_stack_index, "Breakpoint hit");
            }
            if (unsigned(s.opcode) >= OP_COUNT)
                PRVM_RunError(prog, run, runstart, st, "Bad opcode %i in %s", s.opcode, prog->name);
        } else {
            // The loader zeroes unknown opcodes; telling the compiler drops the
            // switch's range check.
            assert(unsigned(s.opcode) < OP_COUNT);
        }
        switch (static_cast<prvm_opcode_t>(s.opcode)) {
        case OP_ADD_F: g[s.c].f = g[s.a].f + g[s.b].f; break;
        case OP_SUB_F: g[s.c].f = g[s.a].f - g[s.b].f; break;
        case OP_MUL_F: g[s.c].f = g[s.a].f * g[s.b].f; break;
        case OP_DIV:
            if (g[s.b].f == 0.0f) [[unlikely]] {
                g[s.c].f = 0.0f;
                if (developer.integer)
                    runstart = PRVM_DivisionWarning(prog, run, runstart, st);
            } else {
                g[s.c].f = g[s.a].f / g[s.b].f;
            }
            break;
        // Vector results are stored component by component, each reading its
        // operands just before, so overlapping operands see what was written.
        case OP_ADD_V:
            for (int k = 0; k < 3; ++k)
                g[s.c + k].f = g[s.a + k].f + g[s.b + k].f;
            break;
        case OP_SUB_V:
            for (int k = 0; k < 3; ++k)
                g[s.c + k].f = g[s.a + k].f - g[s.b + k].f;
            break;
        case OP_MUL_V:
            g[s.c].f = (g[s.a].f * g[s.b].f + g[s.a + 1].f * g[s.b + 1].f) + g[s.a + 2].f * g[s.b + 2].f;
            break;
        case OP_MUL_FV: {
            const float scale = g[s.a].f;
            for (int k = 0; k < 3; ++k)
                g[s.c + k].f = g[s.b + k].f * scale;
            break;
        }
        case OP_MUL_VF: {
            const float scale = g[s.b].f;
            for (int k = 0; k < 3; ++k)
                g[s.c + k].f = g[s.a + k].f * scale;
            break;
        }
        case OP_EQ_F: g[s.c].f = PRVM_Bool(g[s.a].f == g[s.b].f); break;
        case OP_NE_F: g[s.c].f = PRVM_Bool(g[s.a].f != g[s.b].f); break;
        case OP_LE: g[s.c].f = PRVM_Bool(g[s.a].f <= g[s.b].f); break;
        case OP_GE: g[s.c].f = PRVM_Bool(g[s.a].f >= g[s.b].f); break;
        case OP_LT: g[s.c].f = PRVM_Bool(g[s.a].f < g[s.b].f); break;
        case OP_GT: g[s.c].f = PRVM_Bool(g[s.a].f > g[s.b].f); break;
        case OP_EQ_V:
            g[s.c].f = PRVM_Bool(g[s.a].f == g[s.b].f && g[s.a + 1].f == g[s.b + 1].f && g[s.a + 2].f == g[s.b + 2].f);
            break;
        case OP_NE_V:
            g[s.c].f = PRVM_Bool(g[s.a].f != g[s.b].f || g[s.a + 1].f != g[s.b + 1].f || g[s.a + 2].f != g[s.b + 2].f);
            break;
        case OP_EQ_S:
            g[s.c].f = PRVM_Bool(!std::strcmp(PRVM_GetString(prog, g[s.a].i), PRVM_GetString(prog, g[s.b].i)));
            break;
        case OP_NE_S:
            g[s.c].f = float(std::strcmp(PRVM_GetString(prog, g[s.a].i), PRVM_GetString(prog, g[s.b].i)));
            break;
        case OP_EQ_E:
        case OP_EQ_FNC: g[s.c].f = PRVM_Bool(g[s.a].i == g[s.b].i); break;
        case OP_NE_E:
        case OP_NE_FNC: g[s.c].f = PRVM_Bool(g[s.a].i != g[s.b].i); break;
        case OP_NOT_F: g[s.c].f = PRVM_Bool(!PRVM_IsTrue(g[s.a])); break;
        case OP_NOT_V: g[s.c].f = PRVM_Bool(g[s.a].f == 0.0f && g[s.a + 1].f == 0.0f && g[s.a + 2].f == 0.0f); break;
        case OP_NOT_S: g[s.c].f = PRVM_Bool(!g[s.a].i || !*PRVM_GetString(prog, g[s.a].i)); break;
        case OP_NOT_ENT:
        case OP_NOT_FNC: g[s.c].f = PRVM_Bool(!g[s.a].i); break;
        case OP_AND: g[s.c].f = PRVM_Bool(PRVM_IsTrue(g[s.a]) && PRVM_IsTrue(g[s.b])); break;
        case OP_OR: g[s.c].f = PRVM_Bool(PRVM_IsTrue(g[s.a]) || PRVM_IsTrue(g[s.b])); break;
        case OP_BITAND: g[s.c].f = float(PRVM_FloatToInt(g[s.a].f) & PRVM_FloatToInt(g[s.b].f)); break;
        case OP_BITOR: g[s.c].f = float(PRVM_FloatToInt(g[s.a].f) | PRVM_FloatToInt(g[s.b].f)); break;

        case OP_STORE_F:
        case OP_STORE_S:
        case OP_STORE_ENT:
        case OP_STORE_FLD:
        case OP_STORE_FNC: g[s.b] = g[s.a]; break;
        case OP_STORE_V:
            for (int k = 0; k < 3; ++k)
                g[s.b + k] = g[s.a + k];
            break;

        case OP_FIELD_F:
        case OP_FIELD_S:
        case OP_FIELD_ENT:
        case OP_FIELD_FLD:
        case OP_FIELD_FNC:
        case OP_FIELD_V: {
            const std::uint32_t e = g[s.a].u, f = g[s.b].u;
            if (e >= b.capacity) [[unlikely]]
                fail("%s Progs attempted to read an out of bounds edict number");
            const bool vector = s.opcode == OP_FIELD_V;
            if (f >= (vector ? b.vecfields : b.fields)) [[unlikely]]
                fail("%s attempted to read an invalid field in an edict (%i)", int(f));
            const prvm_cell_t *field = b.store + std::size_t(e) * b.fields + f;
            g[s.c] = field[0];
            if (vector) {
                g[s.c + 1] = field[1];
                g[s.c + 2] = field[2];
            }
            break;
        }
        case OP_ADDRESS: {
            const std::uint32_t e = g[s.a].u, f = g[s.b].u;
            if (e >= b.capacity) [[unlikely]]
                fail("%s Progs attempted to address an out of bounds edict number");
            if (f >= b.fields) [[unlikely]]
                fail("%s attempted to address an invalid field (%i) in an edict", int(f));
            g[s.c].i = std::int32_t(e * b.fields + f);
            break;
        }
        case OP_STOREP_F:
        case OP_STOREP_S:
        case OP_STOREP_ENT:
        case OP_STOREP_FLD:
        case OP_STOREP_FNC: {
            const std::uint32_t p = g[s.b].u;
            if (p - b.fields >= b.span) [[unlikely]]
                runstart = PRVM_StoreOutside(prog, run, runstart, st, p, b.words);
            b.store[p] = g[s.a];
            break;
        }
        case OP_STOREP_V: {
            const std::uint32_t p = g[s.b].u;
            if (p - b.fields >= b.vecspan) [[unlikely]]
                runstart = PRVM_StoreOutside(prog, run, runstart, st, p, b.vecwords);
            for (int k = 0; k < 3; ++k)
                b.store[p + k] = g[s.a + k];
            break;
        }

        case OP_IF:
            if (PRVM_IsTrue(g[s.a]))
                jump(s.jump_target);
            break;
        case OP_IFNOT:
            if (!PRVM_IsTrue(g[s.a]))
                jump(s.jump_target);
            break;
        case OP_GOTO: jump(s.jump_target); break;

        case OP_CALL0:
        case OP_CALL1:
        case OP_CALL2:
        case OP_CALL3:
        case OP_CALL4:
        case OP_CALL5:
        case OP_CALL6:
        case OP_CALL7:
        case OP_CALL8: {
            PRVM_SettleRun(prog, run, runstart, st, TIMING);
            prog->current_statement = st;
            prog->argc = s.opcode - OP_CALL0;
            const std::int32_t fnum = g[s.a].i;
            if (fnum <= 0 || fnum >= prog->numfunctions) [[unlikely]]
                PRVM_BadCall(prog, fnum);
            prvm_function_t *const f = prog->functions + fnum;
            if (f->call_count++ == 0 && (prvm_coverage.integer & 1)) [[unlikely]]
                PRVM_FunctionCoverageHit(prog, f);
            if (f->first_statement >= 0) {
                st = runstart = PRVM_EnterFunction(prog, f);
                break;
            }
            PRVM_CallBuiltin<TIMING>(prog, run, f);
            b = PRVM_Bounds(prog);
            runstart = st;
            if (prog->trace != run.trace) [[unlikely]] {
                if constexpr (CHECKING)
                    PRVM_CheckWatches(prog, st + 1, false);
                return suspend();
            }
            break;
        }
        case OP_DONE:
        case OP_RETURN: {
            PRVM_SettleRun(prog, run, runstart, st, TIMING);
            prog->current_statement = st;
            for (int k = 0; k < 3; ++k)
                g[OFS_RETURN + k] = g[s.a + k];
            const int caller = PR_LeaveFunction(prog);
            if (prog->call_depth <= run.exitdepth)
                return true;
            st = runstart = caller;
            break;
        }
        case OP_STATE: PRVM_State(prog, run, runstart, st, s); break;
        case OP_COUNT: __builtin_unreachable();
        }
        if constexpr (CHECKING)
            PRVM_CheckWatches(prog, st + 1, false);
    }
}

// Chooses the loop for the debugging aids now on; returns as the loop does.
static bool PRVM_RunLoop(prvm_prog_t *prog, prvm_run_t &run)
{
    using loop_t = bool (*)(prvm_prog_t *, prvm_run_t &);
    static constexpr loop_t loops[2][2] = {
        {PRVM_ExecuteLoop<false, false>, PRVM_ExecuteLoop<false, true>},
        {PRVM_ExecuteLoop<true, false>, PRVM_ExecuteLoop<true, true>},
    };
    run.trace = prog->trace;
    run.timing = prvm_timeprofiling.integer != 0;
    const bool checking = prog->trace || prog->watch_global_type || prog->watch_field_type || prog->break_statement >= 0;
    return loops[checking][run.timing](prog, run);
}

// The one body of the three entry points; entryname opens their own messages.
static void PRVM_ExecuteProgram(prvm_prog_t *prog, int fnum, const char *errormessage, const char *entryname)
{
    const double calltime = System_RawTime();
    if (fnum <= 0 || fnum >= prog->numfunctions) {
        if (const int self = PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i)
            PRVM_ED_Print(prog, PRVM_EDICT_NUM(prog, self), nullptr);
        prog->error_callback("%s: %s", entryname, errormessage);
    }
    prvm_function_t *const f = prog->functions + fnum;
    const int tempstrings = prog->tempstringsbuf.cursize;
    prvm_run_t run = {.exitdepth = prog->call_depth, .lasttime = calltime};
    prog->trace = prvm_tracezh.integer;
    run.statement = run.runstart = PRVM_EnterFunction(prog, f);
    if (f->call_count++ == 0 && (prvm_coverage.integer & 1))
        PRVM_FunctionCoverageHit(prog, f);
    while (!PRVM_RunLoop(prog, run)) {
    }
    if (developer_insane.integer && prog->tempstringsbuf.cursize > tempstrings)
        Con_DevPrintf("%s: %s used %i bytes of tempstrings\n", entryname, PRVM_GetString(prog, f->s_name),
                      prog->tempstringsbuf.cursize - tempstrings);
    prog->tempstringsbuf.cursize = tempstrings;
    f->engine_time += PRVM_Elapsed(calltime, System_RawTime());
}

void SVVM_ExecuteProgram(prvm_prog_t *prog, int fnum, const char *errormessage)
{
    PRVM_ExecuteProgram(prog, fnum, errormessage, "SVVM_ExecuteProgram");
    // What the run broadcast reaches the clients' messages at once.
    SV_FlushBroadcastMessages();
}

void CLVM_ExecuteProgram(prvm_prog_t *prog, int fnum, const char *errormessage)
{
    PRVM_ExecuteProgram(prog, fnum, errormessage, "CLVM_ExecuteProgram");
}

void MVM_ExecuteProgram(prvm_prog_t *prog, int fnum, const char *errormessage)
{
    PRVM_ExecuteProgram(prog, fnum, errormessage, "MVM_ExecuteProgram");
}
