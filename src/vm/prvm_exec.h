// prvm_exec.h - the script VMs' interpreter and its debugging, profiling and
// coverage reports; VM set-up: the VM's console variables, the runaway switch
// and the debug settings that survive reloading a program.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/cvar.h"
#include "vm/progsvm.h"

constexpr int PRVM_RUNAWAY_JUMPS = 10000000;           // taken jumps of one run before it is stopped
constexpr std::size_t PRVM_STATEMENTPOSITION_SIZE = 128;

extern cvar_t prvm_language;
extern cvar_t prvm_tracezh;
extern cvar_t prvm_statementprofiling;
extern cvar_t prvm_timeprofiling;
extern cvar_t prvm_coverage;
extern cvar_t prvm_backtraceforwarnings;
extern cvar_t prvm_leaktest;
extern cvar_t prvm_leaktest_follow_targetname;
extern cvar_t prvm_leaktest_ignore_classnames;
extern cvar_t prvm_errordump;
extern cvar_t prvm_breakpointdump;
extern cvar_t prvm_reuseedicts_startuptime;
extern cvar_t prvm_reuseedicts_neverinsameframe;

// The interpreter stops a run after too many jumps unless -norunaway was given.
extern bool prvm_runawaycheck;

// Names of the opcodes, most behind a colour code, as the statement printer shows them.
extern const char *const prvm_opnames[OP_COUNT];

// Registers the VM's variables and reads -norunaway; once, at host start-up.
void PRVM_Init();

// Resolves the VM's breakpoint and watchpoints into its record; re-applied
// whenever a program loads.
void PRVM_ApplyDebugSettings(prvm_prog_t *prog);

// The execute callbacks of the three VMs: run function fnum of the loaded
// program to completion (arguments in the parameter cells, result in the
// return cells). errormessage names what the caller wanted, for the error on
// an invalid function number. Temporary strings made by the run die with it.
void SVVM_ExecuteProgram(prvm_prog_t *prog, int fnum, const char *errormessage);
void CLVM_ExecuteProgram(prvm_prog_t *prog, int fnum, const char *errormessage);
void MVM_ExecuteProgram(prvm_prog_t *prog, int fnum, const char *errormessage);

// Pushes a call frame, saves f's locals and copies the parameters into them;
// returns the statement before f's first one.
int PRVM_EnterFunction(prvm_prog_t *prog, prvm_function_t *f);
// Pops the current function's frame and restores its locals; returns the
// caller's CALL statement.
int PR_LeaveFunction(prvm_prog_t *prog);

// The builtin that record f (first_statement < 0) stands for; null when the
// table has none for its number: an empty slot or a number past the table,
// INT32_MIN's 2^31 among them.
inline prvm_builtin_t PRVM_FindBuiltin(const prvm_prog_t *prog, const prvm_function_t *f)
{
    const std::int64_t n = -std::int64_t(f->first_statement);
    return n < prog->numbuiltins ? prog->builtins[n] : nullptr;
}
// Calls builtin record f with the VM record; one the table lacks is the "No
// such builtin" error. The caller sets argc and charges the call's cost.
void PRVM_CallBuiltin(prvm_prog_t *prog, const prvm_function_t *f);

// Reports. PRVM_TraceStatement prints one statement line; PRVM_ReportState the
// caller-provided text, the statements before the current one (stack index k
// > 0 shows the k-th caller instead) and the call stack.
void PRVM_TraceStatement(prvm_prog_t *prog, const prvm_statement_t *s);
void PRVM_ReportState(prvm_prog_t *prog, int stack_index);
void PRVM_PrintCallStack(prvm_prog_t *prog);
// The running script's call stack as one line, "(vm) file:function(statement) ...",
// cut to fit the buffer; "<NO PROG>" without a VM.
void PRVM_CallStackText(prvm_prog_t *prog, char *buffer, std::size_t size);
// Lists functions by cost (sort order 0: own counts, 1: inclusive), at most
// maxlines with a cost above threshold, and resets the counts of each.
void PRVM_ListProfile(prvm_prog_t *prog, int maxlines, int sortorder, double threshold);
// After a fatal error: forgets the program's SV_Shutdown, reports where a run
// stood and leaves the VM idle (no frames, locals or temporary strings), so
// that the next run starts clean. Nothing for a VM without a loaded program.
void PRVM_Crash(prvm_prog_t *prog);
void PRVM_Breakpoint(prvm_prog_t *prog, int stack_index, const char *text);
// Reports and remembers a change of a watched value (type as stored in its definition).
void PRVM_CheckWatchpoint(prvm_prog_t *prog, int stack_index, const char *text, int type, prvm_cell_t *last,
                          const prvm_cell_t *current);

// Coverage events: count the first execution and announce it.
void PRVM_FunctionCoverageHit(prvm_prog_t *prog, const prvm_function_t *f);
void PRVM_StatementCoverageHit(prvm_prog_t *prog, const prvm_function_t *f, int statement);
void PRVM_ExplicitCoverageHit(prvm_prog_t *prog, const prvm_function_t *f, int statement);
// "file:line:column(function, offset)" or its shorter forms into buffer
// (PRVM_STATEMENTPOSITION_SIZE bytes); returns buffer.
char *PRVM_StatementPosition(char *buffer, prvm_prog_t *prog, const prvm_function_t *f, int statement);
