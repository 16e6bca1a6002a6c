// prvm_exec.cpp - the interpreter with its four statement loops, the call
// frames, the debugging, profiling and coverage reports, and VM set-up.
#include "vm/prvm_exec.h"

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <utility>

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
    int next = 0;                          // the statement a loop resumes at
    int runfirst = 0;                      // the first statement of the current straight run
    std::int64_t jumps = 0;                // taken jumps of this run; -norunaway lets it pass 2^31
    int trace = 0;                         // prog->trace when the loop was chosen
    bool timing = false;                   // the loop profiles time
    double lasttime = 0;                   // time profiling: end of the last accounted stretch
};

// The entity store as the loop keeps it at hand; a builtin may grow the store,
// so it is checked after each one. Unsigned, so one comparison also rejects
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

// After a builtin: the bounds again when it moved or grew the store.
static inline void PRVM_RefreshBounds(const prvm_prog_t *prog, prvm_bounds_t &b)
{
    if (prog->field_store != b.store || std::uint32_t(prog->entity_capacity) != b.capacity ||
        std::uint32_t(prog->field_store_words) != b.words) [[unlikely]]
        b = PRVM_Bounds(prog);
}

// Statement profiling or statement coverage: runs then walk their statements'
// counters. Only a builtin can change it during a run.
static bool PRVM_ProfilesStatements()
{
    return prvm_statementprofiling.integer || (prvm_coverage.integer & 4);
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

// Accounts the straight run of statements from first to last: the function's
// statement count, with profile set the statement profile and coverage, and
// with timed set the stretch's time. Counting per run keeps the loop free of
// per-statement work.
[[gnu::always_inline]] static inline void PRVM_SettleRun(prvm_prog_t *prog, prvm_run_t &run,
                                                        const prvm_statement_t *first,
                                                        const prvm_statement_t *last, bool profile, bool timed)
{
    prvm_function_t *const f = prog->current_function;
    f->statement_count += double(last - first + 1);
    if (profile) [[unlikely]]
        PRVM_ProfileRun(prog, int(first - prog->statements), int(last - prog->statements));
    if (timed) {
        const double now = System_RawTime();
        f->self_time += PRVM_Elapsed(run.lasttime, now);
        run.lasttime = now;
    }
}

// A boundary raised by a report at statement at: the run is settled and
// current_statement set, so that the report shows where the program stood.
[[gnu::cold, gnu::noinline]] static void PRVM_SettleForReport(prvm_prog_t *prog, prvm_run_t &run,
                                                             const prvm_statement_t *first,
                                                             const prvm_statement_t *at)
{
    PRVM_SettleRun(prog, run, first, at, PRVM_ProfilesStatements(), run.timing);
    prog->current_statement = int(at - prog->statements);
}

[[noreturn, gnu::cold, gnu::noinline, gnu::format(printf, 5, 6)]]
static void PRVM_RunError(prvm_prog_t *prog, prvm_run_t &run, const prvm_statement_t *first,
                          const prvm_statement_t *at, const char *fmt, ...)
{
    PRVM_SettleForReport(prog, run, first, at);
    char text[16384];
    va_list args;
    va_start(args, fmt);
    Str_VSNPrintf(text, sizeof(text), fmt, args);
    va_end(args);
    prog->error_callback("%s", text);
}

// Warns about a division by zero; the next run starts after the statement.
[[gnu::cold, gnu::noinline]] static void PRVM_DivisionWarning(prvm_prog_t *prog, prvm_run_t &run,
                                                             const prvm_statement_t *first,
                                                             const prvm_statement_t *at)
{
    PRVM_SettleForReport(prog, run, first, at);
    VM_Warning(prog, "Attempted division by zero in %s\n", prog->name);
}

// A pointer store outside the entities above the world: past limit an error,
// into the world's fields a warning unless they are open. Returns whether it
// settled the run (which then starts after the statement); the store is made
// when it returns.
[[gnu::cold, gnu::noinline]] static bool PRVM_StoreOutside(prvm_prog_t *prog, prvm_run_t &run,
                                                          const prvm_statement_t *first, const prvm_statement_t *at,
                                                          std::uint32_t p, std::uint32_t limit)
{
    if (p >= limit)
        PRVM_RunError(prog, run, first, at, "%s attempted to write to an out of bounds edict (%i)", prog->name, int(p));
    if (prog->allow_world_writes)
        return false;
    PRVM_SettleForReport(prog, run, first, at);
    const progs_def_t *def = PRVM_ED_FieldAtOffset(prog, int(p));
    VM_Warning(prog, "assignment to world.%s (field %i) in %s\n", def ? PRVM_GetString(prog, def->s_name) : "?",
               int(p), prog->name);
    return true;
}

// The text of a string offset outside the program's own strings, which
// PRVM_GetString may warn about: the run is settled first, so that the warning
// shows the statement.
[[gnu::cold, gnu::noinline]] static const char *PRVM_ReportedString(prvm_prog_t *prog, prvm_run_t &run,
                                                                   const prvm_statement_t *first,
                                                                   const prvm_statement_t *at, int num)
{
    PRVM_SettleForReport(prog, run, first, at);
    return PRVM_GetString(prog, num);
}

[[gnu::noinline]] static void PRVM_State(prvm_prog_t *prog, prvm_run_t &run, const prvm_statement_t *first,
                                         const prvm_statement_t *at)
{
    if (!(prog->flags & PRVM_OP_STATE))
        PRVM_RunError(prog, run, first, at, "OP_STATE not supported by %s", prog->name);
    const int self = PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i;
    if (unsigned(self) >= unsigned(prog->entity_capacity))
        PRVM_SettleForReport(prog, run, first, at);
    const prvm_edict_t *ed = PRVM_EDICT_NUM(prog, self);
    PRVM_EdictField(prog, ed, PRVM_FIELD_nextthink)->f = float(double(PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f) + 0.1);
    PRVM_EdictField(prog, ed, PRVM_FIELD_frame)->f = prog->globals[at->a].f;
    PRVM_EdictField(prog, ed, PRVM_FIELD_think)->i = prog->globals[at->b].i;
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
// changes made while no statement ran) and after each statement; next is the
// statement that runs next.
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

[[noreturn, gnu::cold, gnu::noinline]] static void PRVM_NoSuchBuiltin(prvm_prog_t *prog, const prvm_function_t *f)
{
    prog->error_callback("No such builtin #%lld in %s; most likely cause: outdated engine build. Try updating!",
                         -static_cast<long long>(f->first_statement), prog->name);
}

void PRVM_CallBuiltin(prvm_prog_t *prog, const prvm_function_t *f)
{
    assert(f->first_statement < 0);
    const prvm_builtin_t builtin = PRVM_FindBuiltin(prog, f);
    if (!builtin) [[unlikely]]
        PRVM_NoSuchBuiltin(prog, f);
    builtin(prog);
}

// Counts a call of f; the first one is a function coverage event.
static inline void PRVM_CountCall(prvm_prog_t *prog, prvm_function_t *f)
{
    if (f->call_count++ == 0 && (prvm_coverage.integer & 1)) [[unlikely]]
        PRVM_FunctionCoverageHit(prog, f);
}

// Calls builtin f for the current function; with TIMING its time goes to the
// builtin's own time and the caller's builtin time, not to the caller's own.
template <bool TIMING>
static inline void PRVM_RunBuiltin(prvm_prog_t *prog, prvm_run_t &run, prvm_function_t *f)
{
    prvm_function_t *const caller = prog->current_function;
    caller->builtin_cost += 1;
    PRVM_CallBuiltin(prog, f);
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

// The operator families. Each reads its operands from the statement once.

// body(0) to body(CELLS - 1), in that order, unrolled: the compiler keeps
// three-cell loops at -O2.
template <int CELLS, typename body_t>
[[gnu::always_inline]] static inline void PRVM_ForCells(body_t body)
{
    [&]<int... K>(std::integer_sequence<int, K...>) { (body(K), ...); }(std::make_integer_sequence<int, CELLS>());
}

// Float operators: C = op(A, B).
template <typename op_t>
[[gnu::always_inline]] static inline void PRVM_FloatOp(prvm_cell_t *g, const prvm_statement_t *s, op_t op)
{
    g[s->c].f = op(g[s->a].f, g[s->b].f);
}

// Vector operators, component by component, each reading its operands just
// before it is stored, so overlapping operands see what was written.
template <typename op_t>
[[gnu::always_inline]] static inline void PRVM_VectorOp(prvm_cell_t *g, const prvm_statement_t *s, op_t op)
{
    const int a = s->a, b = s->b, c = s->c;
    PRVM_ForCells<3>([&](int k) { g[c + k].f = op(g[a + k].f, g[b + k].f); });
}

// A vector scaled by a float read once, before the first component is stored.
[[gnu::always_inline]] static inline void PRVM_ScaleOp(prvm_cell_t *g, int vector, int scale, int c)
{
    const float factor = g[scale].f;
    PRVM_ForCells<3>([&](int k) { g[c + k].f = g[vector + k].f * factor; });
}

// Cell operators on the raw bits: C = op(A, B).
template <typename op_t>
[[gnu::always_inline]] static inline void PRVM_CellOp(prvm_cell_t *g, const prvm_statement_t *s, op_t op)
{
    g[s->c].f = op(g[s->a], g[s->b]);
}

// Copies CELLS cells from cell from to cell to, in order.
template <int CELLS>
[[gnu::always_inline]] static inline void PRVM_Copy(prvm_cell_t *g, int from, int to)
{
    PRVM_ForCells<CELLS>([&](int k) { g[to + k] = g[from + k]; });
}

// The interpreter's own position: the statement executing, the first one of
// the current straight run, and the run's jump count.
struct prvm_position_t {
    const prvm_statement_t *pc;
    const prvm_statement_t *runfirst;
    std::int64_t jumps;
};

// The loop's report of an error at the current statement (the VM name first).
template <typename... args_t>
[[noreturn, gnu::always_inline]] static inline void PRVM_Fail(prvm_prog_t *prog, prvm_run_t &run,
                                                             const prvm_position_t &at, const char *fmt,
                                                             args_t... args)
{
    PRVM_RunError(prog, run, at.runfirst, at.pc, fmt, prog->name, args...);
}

// A string operand's text. The program's own strings cannot warn; others go
// through the reporting path.
[[gnu::always_inline]] static inline const char *PRVM_StringOperand(prvm_prog_t *prog, prvm_run_t &run,
                                                                   prvm_position_t &at, int num)
{
    if (unsigned(num) < unsigned(prog->stringssize)) [[likely]]
        return prog->strings + num;
    const char *text = PRVM_ReportedString(prog, run, at.runfirst, at.pc, num);
    at.runfirst = at.pc + 1;
    return text;
}

// FIELD_* (CELLS 1) and FIELD_V (3): C = cells of entity A's field B.
template <int CELLS>
[[gnu::always_inline]] static inline void PRVM_FieldRead(prvm_prog_t *prog, prvm_run_t &run, const prvm_position_t &at,
                                                        prvm_cell_t *g, const prvm_bounds_t &b)
{
    const prvm_statement_t *s = at.pc;
    const std::uint32_t e = g[s->a].u, f = g[s->b].u;
    if (e >= b.capacity) [[unlikely]]
        PRVM_Fail(prog, run, at, "%s Progs attempted to read an out of bounds edict number");
    if (f >= (CELLS == 3 ? b.vecfields : b.fields)) [[unlikely]]
        PRVM_Fail(prog, run, at, "%s attempted to read an invalid field in an edict (%i)", int(f));
    const prvm_cell_t *field = b.store + std::size_t(e) * b.fields + f;
    const int c = s->c;
    PRVM_ForCells<CELLS>([&](int k) { g[c + k] = field[k]; });
}

// STOREP_* (CELLS 1) and STOREP_V (3): the field-store cells at pointer B = A.
template <int CELLS>
[[gnu::always_inline]] static inline void PRVM_PointerStore(prvm_prog_t *prog, prvm_run_t &run, prvm_position_t &at,
                                                           prvm_cell_t *g, const prvm_bounds_t &b)
{
    const prvm_statement_t *s = at.pc;
    const std::uint32_t p = g[s->b].u;
    if (p - b.fields >= (CELLS == 3 ? b.vecspan : b.span)) [[unlikely]] {
        if (PRVM_StoreOutside(prog, run, at.runfirst, at.pc, p, CELLS == 3 ? b.vecwords : b.words))
            at.runfirst = at.pc + 1;
    }
    const int a = s->a;
    PRVM_ForCells<CELLS>([&](int k) { b.store[p + k] = g[a + k]; });
}

// A taken jump: the run is settled and the next one starts at the target.
[[gnu::always_inline]] static inline void PRVM_Jump(prvm_prog_t *prog, prvm_run_t &run, prvm_position_t &at,
                                                   bool profile)
{
    PRVM_SettleRun(prog, run, at.runfirst, at.pc, profile, false);
    at.pc = at.runfirst = prog->statements + at.pc->jump_target;
    if (++at.jumps == PRVM_RUNAWAY_JUMPS && prvm_runawaycheck) [[unlikely]]
        PRVM_Runaway(prog, int(at.pc - prog->statements) - 1);
}

// The plain loops dispatch by computed goto (GCC and Clang), one indirect jump
// per handler: on the benchmark loop 7% fewer instructions and about 15% less
// time than the switch, which stays the reference (false here) and the
// checking loops' dispatch.
constexpr bool PRVM_THREADED_DISPATCH = true;

// One body serves both dispatches: PRVM_CASE opens an opcode's handler as a
// case of the switch and as a label of the threaded table; PRVM_DISPATCH runs
// the handler of the statement at pc, PRVM_NEXT that of the following one.
#define PRVM_CASE(op) case op: prvm_label_##op:
#define PRVM_DISPATCH                                                                                 \
    {                                                                                                 \
        if constexpr (THREADED) {                                                                     \
            assert(unsigned(at.pc->opcode) < OP_COUNT);                                               \
            goto *prvm_labels[at.pc->opcode];                                                         \
        } else {                                                                                      \
            break;                                                                                    \
        }                                                                                             \
    }
#define PRVM_NEXT                                                                                     \
    {                                                                                                 \
        ++at.pc;                                                                                      \
        PRVM_DISPATCH                                                                                 \
    }
#define PRVM_LABEL(op) &&prvm_label_##op,

// Left to itself, GCC hoists the dispatch table's address into a stack slot
// and merges the handlers' dispatch tails into one, which costs about 3
// instructions a statement (counted with callgrind).
#if defined(__GNUC__) && !defined(__clang__)
#define PRVM_LOOP_OPTIMIZE [[gnu::optimize("no-gcse", "no-crossjumping")]]
#else
#define PRVM_LOOP_OPTIMIZE
#endif

// The statement loop. CHECKING adds tracing, the breakpoint, watchpoints and
// the opcode check; TIMING adds time profiling. Returns true when the run's
// function has returned, false when the loop must be chosen again (a builtin
// changed the trace flag).
template <bool CHECKING, bool TIMING>
PRVM_LOOP_OPTIMIZE static bool PRVM_ExecuteLoop(prvm_prog_t *const prog, prvm_run_t &run)
{
    constexpr bool THREADED = PRVM_THREADED_DISPATCH && !CHECKING;
    [[maybe_unused]] static const void *const prvm_labels[OP_COUNT] = {PRVM_FOR_EACH_OPCODE(PRVM_LABEL)};
    const prvm_statement_t *const code = prog->statements;
    prvm_cell_t *const g = prog->globals;
    prvm_bounds_t b = PRVM_Bounds(prog);
    bool profile = PRVM_ProfilesStatements();
    prvm_position_t at = {code + run.next, code + run.runfirst, run.jumps};

    if constexpr (CHECKING)
        PRVM_CheckWatches(prog, run.next, true);
    for (;;) {
        if constexpr (CHECKING) {
            if (prog->trace)
                PRVM_TraceStatement(prog, at.pc);
            if (at.pc - code == prog->break_statement) {
                prog->current_statement = prog->break_statement;
                PRVM_Breakpoint(prog, prog->break_stack_index, "Breakpoint hit");
            }
            if (unsigned(at.pc->opcode) >= OP_COUNT)
                PRVM_RunError(prog, run, at.runfirst, at.pc, "Bad opcode %i in %s", at.pc->opcode, prog->name);
        } else {
            // The loader zeroes unknown opcodes.
            assert(unsigned(at.pc->opcode) < OP_COUNT);
        }
        switch (static_cast<prvm_opcode_t>(at.pc->opcode)) {
        PRVM_CASE(OP_ADD_F) PRVM_FloatOp(g, at.pc, [](float x, float y) { return x + y; }); PRVM_NEXT
        PRVM_CASE(OP_SUB_F) PRVM_FloatOp(g, at.pc, [](float x, float y) { return x - y; }); PRVM_NEXT
        PRVM_CASE(OP_MUL_F) PRVM_FloatOp(g, at.pc, [](float x, float y) { return x * y; }); PRVM_NEXT
        PRVM_CASE(OP_DIV) {
            const prvm_statement_t *d = at.pc;
            if (g[d->b].f == 0.0f) [[unlikely]] {
                g[d->c].f = 0.0f;
                if (developer.integer) {
                    PRVM_DivisionWarning(prog, run, at.runfirst, at.pc);
                    at.runfirst = at.pc + 1;
                }
            } else {
                g[d->c].f = g[d->a].f / g[d->b].f;
            }
            PRVM_NEXT
        }
        PRVM_CASE(OP_ADD_V) PRVM_VectorOp(g, at.pc, [](float x, float y) { return x + y; }); PRVM_NEXT
        PRVM_CASE(OP_SUB_V) PRVM_VectorOp(g, at.pc, [](float x, float y) { return x - y; }); PRVM_NEXT
        PRVM_CASE(OP_MUL_V) {
            const int a = at.pc->a, v = at.pc->b;
            g[at.pc->c].f = (g[a].f * g[v].f + g[a + 1].f * g[v + 1].f) + g[a + 2].f * g[v + 2].f;
            PRVM_NEXT
        }
        PRVM_CASE(OP_MUL_FV) PRVM_ScaleOp(g, at.pc->b, at.pc->a, at.pc->c); PRVM_NEXT
        PRVM_CASE(OP_MUL_VF) PRVM_ScaleOp(g, at.pc->a, at.pc->b, at.pc->c); PRVM_NEXT

        PRVM_CASE(OP_EQ_F) PRVM_FloatOp(g, at.pc, [](float x, float y) { return PRVM_Bool(x == y); }); PRVM_NEXT
        PRVM_CASE(OP_NE_F) PRVM_FloatOp(g, at.pc, [](float x, float y) { return PRVM_Bool(x != y); }); PRVM_NEXT
        PRVM_CASE(OP_LE) PRVM_FloatOp(g, at.pc, [](float x, float y) { return PRVM_Bool(x <= y); }); PRVM_NEXT
        PRVM_CASE(OP_GE) PRVM_FloatOp(g, at.pc, [](float x, float y) { return PRVM_Bool(x >= y); }); PRVM_NEXT
        PRVM_CASE(OP_LT) PRVM_FloatOp(g, at.pc, [](float x, float y) { return PRVM_Bool(x < y); }); PRVM_NEXT
        PRVM_CASE(OP_GT) PRVM_FloatOp(g, at.pc, [](float x, float y) { return PRVM_Bool(x > y); }); PRVM_NEXT
        PRVM_CASE(OP_EQ_V) {
            const int a = at.pc->a, v = at.pc->b;
            g[at.pc->c].f = PRVM_Bool(g[a].f == g[v].f && g[a + 1].f == g[v + 1].f && g[a + 2].f == g[v + 2].f);
            PRVM_NEXT
        }
        PRVM_CASE(OP_NE_V) {
            const int a = at.pc->a, v = at.pc->b;
            g[at.pc->c].f = PRVM_Bool(g[a].f != g[v].f || g[a + 1].f != g[v + 1].f || g[a + 2].f != g[v + 2].f);
            PRVM_NEXT
        }
        PRVM_CASE(OP_EQ_S) PRVM_CASE(OP_NE_S) {
            const prvm_statement_t *t = at.pc;
            const char *x = PRVM_StringOperand(prog, run, at, g[t->a].i);
            const char *y = PRVM_StringOperand(prog, run, at, g[t->b].i);
            const int order = std::strcmp(x, y);
            g[t->c].f = t->opcode == OP_EQ_S ? PRVM_Bool(order == 0) : float(order);
            PRVM_NEXT
        }
        PRVM_CASE(OP_EQ_E) PRVM_CASE(OP_EQ_FNC)
            PRVM_CellOp(g, at.pc, [](prvm_cell_t x, prvm_cell_t y) { return PRVM_Bool(x.i == y.i); }); PRVM_NEXT
        PRVM_CASE(OP_NE_E) PRVM_CASE(OP_NE_FNC)
            PRVM_CellOp(g, at.pc, [](prvm_cell_t x, prvm_cell_t y) { return PRVM_Bool(x.i != y.i); }); PRVM_NEXT
        PRVM_CASE(OP_NOT_F) g[at.pc->c].f = PRVM_Bool(!PRVM_IsTrue(g[at.pc->a])); PRVM_NEXT
        PRVM_CASE(OP_NOT_V) {
            const int a = at.pc->a;
            g[at.pc->c].f = PRVM_Bool(g[a].f == 0.0f && g[a + 1].f == 0.0f && g[a + 2].f == 0.0f);
            PRVM_NEXT
        }
        PRVM_CASE(OP_NOT_S) {
            const prvm_statement_t *t = at.pc;
            const int num = g[t->a].i;
            g[t->c].f = PRVM_Bool(!num || !*PRVM_StringOperand(prog, run, at, num));
            PRVM_NEXT
        }
        PRVM_CASE(OP_NOT_ENT) PRVM_CASE(OP_NOT_FNC) g[at.pc->c].f = PRVM_Bool(!g[at.pc->a].i); PRVM_NEXT
        PRVM_CASE(OP_AND)
            PRVM_CellOp(g, at.pc, [](prvm_cell_t x, prvm_cell_t y) { return PRVM_Bool(PRVM_IsTrue(x) && PRVM_IsTrue(y)); });
            PRVM_NEXT
        PRVM_CASE(OP_OR)
            PRVM_CellOp(g, at.pc, [](prvm_cell_t x, prvm_cell_t y) { return PRVM_Bool(PRVM_IsTrue(x) || PRVM_IsTrue(y)); });
            PRVM_NEXT
        PRVM_CASE(OP_BITAND)
            PRVM_FloatOp(g, at.pc, [](float x, float y) { return float(PRVM_FloatToInt(x) & PRVM_FloatToInt(y)); });
            PRVM_NEXT
        PRVM_CASE(OP_BITOR)
            PRVM_FloatOp(g, at.pc, [](float x, float y) { return float(PRVM_FloatToInt(x) | PRVM_FloatToInt(y)); });
            PRVM_NEXT

        PRVM_CASE(OP_STORE_F) PRVM_CASE(OP_STORE_S) PRVM_CASE(OP_STORE_ENT) PRVM_CASE(OP_STORE_FLD)
        PRVM_CASE(OP_STORE_FNC) PRVM_Copy<1>(g, at.pc->a, at.pc->b); PRVM_NEXT
        PRVM_CASE(OP_STORE_V) PRVM_Copy<3>(g, at.pc->a, at.pc->b); PRVM_NEXT

        PRVM_CASE(OP_FIELD_F) PRVM_CASE(OP_FIELD_S) PRVM_CASE(OP_FIELD_ENT) PRVM_CASE(OP_FIELD_FLD)
        PRVM_CASE(OP_FIELD_FNC) PRVM_FieldRead<1>(prog, run, at, g, b); PRVM_NEXT
        PRVM_CASE(OP_FIELD_V) PRVM_FieldRead<3>(prog, run, at, g, b); PRVM_NEXT
        PRVM_CASE(OP_ADDRESS) {
            const prvm_statement_t *t = at.pc;
            const std::uint32_t e = g[t->a].u, f = g[t->b].u;
            if (e >= b.capacity) [[unlikely]]
                PRVM_Fail(prog, run, at, "%s Progs attempted to address an out of bounds edict number");
            if (f >= b.fields) [[unlikely]]
                PRVM_Fail(prog, run, at, "%s attempted to address an invalid field (%i) in an edict", int(f));
            g[t->c].i = std::int32_t(e * b.fields + f);
            PRVM_NEXT
        }
        PRVM_CASE(OP_STOREP_F) PRVM_CASE(OP_STOREP_S) PRVM_CASE(OP_STOREP_ENT) PRVM_CASE(OP_STOREP_FLD)
        PRVM_CASE(OP_STOREP_FNC) PRVM_PointerStore<1>(prog, run, at, g, b); PRVM_NEXT
        PRVM_CASE(OP_STOREP_V) PRVM_PointerStore<3>(prog, run, at, g, b); PRVM_NEXT

        PRVM_CASE(OP_IF)
            if (PRVM_IsTrue(g[at.pc->a])) {
                PRVM_Jump(prog, run, at, profile);
                PRVM_DISPATCH
            }
            PRVM_NEXT
        PRVM_CASE(OP_IFNOT)
            if (!PRVM_IsTrue(g[at.pc->a])) {
                PRVM_Jump(prog, run, at, profile);
                PRVM_DISPATCH
            }
            PRVM_NEXT
        PRVM_CASE(OP_GOTO) PRVM_Jump(prog, run, at, profile); PRVM_DISPATCH

        PRVM_CASE(OP_CALL0) PRVM_CASE(OP_CALL1) PRVM_CASE(OP_CALL2) PRVM_CASE(OP_CALL3) PRVM_CASE(OP_CALL4)
        PRVM_CASE(OP_CALL5) PRVM_CASE(OP_CALL6) PRVM_CASE(OP_CALL7) PRVM_CASE(OP_CALL8) {
            const prvm_statement_t *t = at.pc;
            PRVM_SettleRun(prog, run, at.runfirst, t, profile, TIMING);
            prog->current_statement = int(t - code);
            prog->argc = t->opcode - OP_CALL0;
            const std::int32_t fnum = g[t->a].i;
            if (fnum <= 0 || fnum >= prog->numfunctions) [[unlikely]]
                PRVM_BadCall(prog, fnum);
            prvm_function_t *const f = prog->functions + fnum;
            PRVM_CountCall(prog, f);
            if (f->first_statement >= 0) {
                at.pc = at.runfirst = code + PRVM_EnterFunction(prog, f) + 1;
                PRVM_DISPATCH
            }
            PRVM_RunBuiltin<TIMING>(prog, run, f);
            PRVM_RefreshBounds(prog, b);
            profile = PRVM_ProfilesStatements();
            at.runfirst = t + 1;
            if (prog->trace != run.trace) [[unlikely]] {
                if constexpr (CHECKING)
                    PRVM_CheckWatches(prog, int(t - code) + 1, false);
                run.next = int(t - code) + 1;
                run.runfirst = run.next;
                run.jumps = at.jumps;
                return false;
            }
            PRVM_NEXT
        }
        PRVM_CASE(OP_DONE) PRVM_CASE(OP_RETURN) {
            const prvm_statement_t *t = at.pc;
            PRVM_SettleRun(prog, run, at.runfirst, t, profile, TIMING);
            prog->current_statement = int(t - code);
            PRVM_Copy<3>(g, t->a, OFS_RETURN);
            const int caller = PR_LeaveFunction(prog);
            if (prog->call_depth <= run.exitdepth)
                return true;
            at.pc = at.runfirst = code + caller + 1;
            PRVM_DISPATCH
        }
        PRVM_CASE(OP_STATE) PRVM_State(prog, run, at.runfirst, at.pc); PRVM_NEXT
        default: __builtin_unreachable();
        }
        if constexpr (CHECKING)
            PRVM_CheckWatches(prog, int(at.pc - code), false);
    }
}

#undef PRVM_CASE
#undef PRVM_DISPATCH
#undef PRVM_NEXT
#undef PRVM_LABEL
#undef PRVM_LOOP_OPTIMIZE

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

// Runs script function f to its return.
static void PRVM_RunFunction(prvm_prog_t *prog, prvm_function_t *f, double calltime)
{
    prvm_run_t run = {.exitdepth = prog->call_depth, .lasttime = calltime};
    run.next = run.runfirst = PRVM_EnterFunction(prog, f) + 1;
    PRVM_CountCall(prog, f);
    while (!PRVM_RunLoop(prog, run)) {
    }
}

// A program may name a builtin where the engine runs a function (a spawn
// function, GameCommand, a callback): it runs as a call of that builtin. The
// engine passes no argument count; the builtin sees none.
static void PRVM_RunBuiltinRecord(prvm_prog_t *prog, prvm_function_t *f)
{
    PRVM_CountCall(prog, f);
    prog->argc = 0;
    PRVM_CallBuiltin(prog, f);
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
    prog->trace = prvm_tracezh.integer;
    if (f->first_statement < 0)
        PRVM_RunBuiltinRecord(prog, f);
    else
        PRVM_RunFunction(prog, f, calltime);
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
