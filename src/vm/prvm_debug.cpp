// prvm_debug.cpp - disassembly, profile listings and the breakpoint and
// watchpoint settings with their console commands.
#include "vm/prvm_debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cmd.h"
#include "core/console.h"
#include "core/sys_shared.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

// Turns the breakpoint and watchpoint texts kept for each VM into statement numbers and cell
// offsets of the program now loaded, and prints listings of its code and timings. A setting
// command stores its text in the VM's slot and then has PRVM_ApplyDebugSettings resolve all three
// settings again, so the texts outlive a load while the resolved numbers belong to one. The
// listing commands read the program's own function table and counters, and some of them clear
// those counters as they print. A zeroed slot holds empty texts, which mean that nothing is set.
constinit prvm_debug_settings_t prvm_debug_settings[PRVM_PROG_MAX] = {};

// The slot number is the program's position in prvm_prog_list, so prog must point into that array
// and not at a copy.
static prvm_debug_settings_t &PRVM_DebugSettings(const prvm_prog_t *prog)
{
    return prvm_debug_settings[prog - prvm_prog_list];
}

// A global's type can carry the DEF_SAVEGLOBAL bit; without masking it, a saved vector would count
// as one cell and lose y and z.
static int PRVM_WatchCells(int type)
{
    return (type & ~DEF_SAVEGLOBAL) == ev_vector ? 3 : 1;
}

// A leading digit makes the text a statement number, so "120" breaks at statement 120, and "12abc"
// at 12 because atoi stops at the first other character. Other text must name a function; an
// unknown name leaves -1, which is no statement.
static void PRVM_ApplyBreakpoint(prvm_prog_t *prog, const char *text)
{
    if (!text[0]) {
        prog->break_statement = -1;
        return;
    }
    if (text[0] >= '0' && text[0] <= '9') {
        prog->break_statement = std::atoi(text);
        prog->break_stack_index = 0;
    } else if (const prvm_function_t *f = PRVM_ED_FindFunction(prog, text)) {
        // The report then shows the caller of the function.
        prog->break_statement = f->first_statement;
        prog->break_stack_index = 1;
    } else {
        Con_Printf("%s progs: no function or statement named %s to break on!\n", prog->name, text);
        prog->break_statement = -1;
    }
    if (prog->break_statement >= -1)
        Con_Printf("%s progs: breakpoint is at statement %d\n", prog->name, prog->break_statement);
}

// Stores the global's offset and type together with its present value, the starting point for
// noticing a change.
static void PRVM_ApplyGlobalWatchpoint(prvm_prog_t *prog, const char *text)
{
    // ev_void is the off state. Setting it before the lookups means that an empty text or an
    // unknown name leaves no stale watchpoint behind.
    prog->watch_global_type = ev_void;
    if (!text[0])
        return;
    const progs_def_t *def = PRVM_ED_FindGlobal(prog, text);
    if (!def) {
        Con_Printf("%s progs: no global named '%s' to watch!\n", prog->name, text);
        return;
    }
    prog->watch_global = def->ofs;
    prog->watch_global_type = def->type;
    // A vector at offset 100 fills three cells, from globals 100 to 102; other types fill the
    // first cell alone.
    std::memcpy(prog->watch_global_value, prog->globals + def->ofs, PRVM_WatchCells(def->type) * sizeof(prvm_cell_t));
    if (prog->watch_global_type != ev_void)
        Con_Printf("%s progs: global watchpoint is at global index %d\n", prog->name, prog->watch_global);
}

static void PRVM_ApplyFieldWatchpoint(prvm_prog_t *prog, int edict, const char *text)
{
    // As with the global watchpoint, the watch is off until the name has been resolved.
    prog->watch_field_type = ev_void;
    if (!text[0])
        return;
    const progs_def_t *def = PRVM_ED_FindField(prog, text);
    if (!def) {
        Con_Printf("%s progs: no field named '%s' to watch!\n", prog->name, text);
        return;
    }
    prog->watch_edict = edict;
    prog->watch_field = def->ofs;
    prog->watch_field_type = def->type;
    // PRVM_EDICT_NUM treats a bad number as fatal, so the range is tested before it is called. An
    // entity number that is not in use yet is still accepted, with zeros as its starting value.
    const std::size_t bytes = PRVM_WatchCells(def->type) * sizeof(prvm_cell_t);
    // A negative number from the console names no entity.
    if (edict >= 0 && edict < prog->num_edicts)
        std::memcpy(prog->watch_field_value, PRVM_EDICT_NUM(prog, edict)->fields + def->ofs, bytes);
    else
        std::memset(prog->watch_field_value, 0, bytes);
    Con_Printf("%s progs: edict field watchpoint is at edict %d field index %d\n", prog->name, edict,
               prog->watch_field);
}

// Even when one setting changed, all three are resolved anew, so both watchpoints also take the
// current values as their new starting points.
void PRVM_ApplyDebugSettings(prvm_prog_t *prog)
{
    // Names can be resolved only against a loaded program; until then the texts simply wait in
    // their slot.
    if (!prog->loaded)
        return;
    const prvm_debug_settings_t &settings = PRVM_DebugSettings(prog);
    PRVM_ApplyBreakpoint(prog, settings.break_statement);
    PRVM_ApplyGlobalWatchpoint(prog, settings.watch_global);
    PRVM_ApplyFieldWatchpoint(prog, settings.watch_edict, settings.watch_field);
}

void PRVM_DisassembleFunction(prvm_prog_t *prog, const char *name)
{
    prvm_function_t *f = PRVM_ED_FindFunction(prog, name);
    if (!f) {
        Con_Printf("%s progs: no function named %s\n", prog->name, name);
        return;
    }
    // A builtin has no statements to list: its first_statement is the negated builtin number, so
    // -7 is shown as builtin #7.
    if (f->first_statement < 0) {
        Con_Printf("%s progs: function %s is builtin #%i\n", prog->name, name, -f->first_statement);
        return;
    }
    // The function ends where the next one in statement order begins.
    const int first = f->first_statement;
    // Starting from the statement count lets the last function run to the end of the program. The
    // table need not be sorted: for a function at 100 with others at 40, 250 and 180, the scan
    // lowers end to 250 and then to 180.
    int end = prog->numstatements;
    for (int i = 0; i < prog->numfunctions; ++i)
        if (prog->functions[i].first_statement > first && prog->functions[i].first_statement < end)
            end = prog->functions[i].first_statement;
    // The second statement number is exclusive but the last local is inclusive: a parm_start of 50
    // with 4 locals prints 50-53.
    Con_Printf("%s progs: disassembly of function %s (statements %i-%i, locals %i-%i):\n", prog->name, name, first,
               end, f->parm_start, f->parm_start + f->locals - 1);
    // The statement printer names the current function's source file.
    prog->current_function = f;
    // Bit value 4 asks for statement coverage, which needs the counts to survive a listing.
    // Otherwise each count is zeroed after its line, and the next listing starts afresh.
    const bool keep_counts = (prvm_coverage.integer & 4) != 0;
    for (int i = first; i < end; ++i) {
        PRVM_TraceStatement(prog, prog->statements + i);
        if (!keep_counts)
            prog->statement_profile[i] = 0;
    }
    if (keep_counts)
        Con_Print("Collecting statement coverage, not flushing statement profile.\n");
}

void VM_coverage(prvm_prog_t *prog)
{
    const int statement = prog->current_statement;
    // Counting goes on whether or not bit value 2 is set, so a call that already ran before the
    // bit was switched on is not announced later.
    if (prog->explicit_coverage[statement]++ == 0 && (prvm_coverage.integer & 2))
        PRVM_ExplicitCoverageHit(prog, prog->current_function, statement);
}

static void PRVM_PrintFunction_f()
{
    // The count includes the command's own name, hence 3 for two arguments.
    if (Cmd_Argc() != 3) {
        Con_Print("usage: prvm_printfunction <program name> <function name>\n");
        return;
    }
    if (prvm_prog_t *prog = PRVM_LoadedProgFromName(Cmd_Argv(1)))
        PRVM_DisassembleFunction(prog, Cmd_Argv(2));
}

// Shared body of the two profile commands, which differ in usage text and sort order.
static void PRVM_Profile(const char *usage, int sortorder)
{
    if (prvm_coverage.integer & 1) {
        // A listing resets the call counts that function coverage rests on.
        Con_Print("Collecting function coverage, cannot profile - sorry!\n");
        return;
    }
    int maxlines;
    // An optional third word limits the number of lines, and one that is not a number reads as 0.
    // Without it the limit is 2^30, in practice no limit.
    if (Cmd_Argc() == 3)
        maxlines = std::atoi(Cmd_Argv(2));
    else if (Cmd_Argc() == 2)
        maxlines = 1073741824;
    else {
        Con_Print(usage);
        return;
    }
    if (prvm_prog_t *prog = PRVM_LoadedProgFromName(Cmd_Argv(1)))
        PRVM_ListProfile(prog, maxlines, sortorder, 0);
}

static void PRVM_Profile_f()
{
    PRVM_Profile("prvm_profile <program name>\n", 0);
}

static void PRVM_ChildProfile_f()
{
    PRVM_Profile("prvm_childprofile <program name>\n", 1);
}

// Lists functions by falling engine_time by picking the largest again and again. Times of 0.2, 0
// and 0.5 print 0.5, then 0.2, and then the loop ends.
static void PRVM_CallProfile_f()
{
    if (Cmd_Argc() != 2) {
        Con_Print("prvm_callprofile <program name>\n");
        return;
    }
    prvm_prog_t *prog = PRVM_LoadedProgFromName(Cmd_Argv(1));
    if (!prog)
        return;
    Con_Printf("%s Call Profile:\n", prog->name);
    double sum = 0;
    for (;;) {
        prvm_function_t *best = nullptr;
        // The comparison starts from 0 and is strict, so functions that took no time are left out
        // and the search finally finds nothing.
        for (int i = 0; i < prog->numfunctions; ++i)
            if (prog->functions[i].engine_time > (best ? best->engine_time : 0))
                best = prog->functions + i;
        if (!best)
            break;
        Con_Printf("%9.4f %s\n", best->engine_time, PRVM_GetString(prog, best->s_name));
        sum += best->engine_time;
        // Zeroing the time takes the function out of the next scan, without which the loop would
        // not end, and also resets it for the next listing.
        best->engine_time = 0;
    }
    // One reading serves both the report and the new start time, so no time is lost between two
    // listings.
    const double now = System_RawTime();
    Con_Printf("Total time since last profile reset: %9.4f\n", now - prog->profiletime);
    Con_Printf("       - used by ZH code of this VM: %9.4f\n", sum);
    prog->profiletime = now;
}

// How one of the three setting commands reads its arguments.
struct prvm_debug_command_t {
    const char *usage;
    // Counted as Cmd_Argc does, with the command's name included.
    int setting_argc;                                  // arguments that set rather than clear
    // Selects which text of the settings the command writes.
    char (prvm_debug_settings_t::*text)[PRVM_DEBUG_TEXT_SIZE];
};

static void PRVM_DebugSettingCommand(const prvm_debug_command_t &command)
{
    const int argc = Cmd_Argc();
    prvm_prog_t *prog;
    if (argc == 2) {
        // Clearing asks for a loaded program, while setting below also accepts one that is not
        // loaded, whose text then takes effect at its next load.
        prog = PRVM_LoadedProgFromName(Cmd_Argv(1));
        if (!prog)
            return;
        (PRVM_DebugSettings(prog).*command.text)[0] = 0;
    } else if (argc == command.setting_argc) {
        prog = PRVM_ProgFromName(Cmd_Argv(1));
        if (!prog)
            return;
        prvm_debug_settings_t &settings = PRVM_DebugSettings(prog);
        // Only the entity watchpoint has four words; an entity number that is not numeric reads as
        // 0.
        if (argc == 4)
            settings.watch_edict = std::atoi(Cmd_Argv(2));
        // The name is the last word in both forms; text beyond 255 characters is cut.
        std::snprintf(settings.*command.text, PRVM_DEBUG_TEXT_SIZE, "%s", Cmd_Argv(argc - 1));
    } else {
        Con_Print(command.usage);
        return;
    }
    PRVM_ApplyDebugSettings(prog);
}

static void PRVM_Breakpoint_f()
{
    PRVM_DebugSettingCommand({"prvm_breakpoint <program name> <function name | statement>\n", 3,
                              &prvm_debug_settings_t::break_statement});
}

static void PRVM_GlobalWatchpoint_f()
{
    PRVM_DebugSettingCommand(
        {"prvm_globalwatchpoint <program name> <global name>\n", 3, &prvm_debug_settings_t::watch_global});
}

static void PRVM_EdictWatchpoint_f()
{
    PRVM_DebugSettingCommand({"prvm_edictwatchpoint <program name> <edict number> <field name>\n", 4,
                              &prvm_debug_settings_t::watch_field});
}

void PRVM_InitDebugCommands()
{
    // A new command needs only a row here, since the loop below registers them all.
    static constexpr struct {
        const char *name;
        xcommand_t function;
        const char *description;
    } commands[] = {
        {"prvm_printfunction", PRVM_PrintFunction_f,
         "prints a disassembly (TolvaC instructions) of the specified function in the selected VM (server, client, "
         "menu)"},
        {"prvm_profile", PRVM_Profile_f,
         "prints execution statistics about the most used TolvaC functions in the selected VM (server, client, "
         "menu)"},
        {"prvm_childprofile", PRVM_ChildProfile_f,
         "prints execution statistics about the most used TolvaC functions in the selected VM (server, client, "
         "menu), sorted by time taken in function with child calls"},
        {"prvm_callprofile", PRVM_CallProfile_f,
         "prints execution statistics about the most time consuming TolvaC calls from the engine in the selected VM "
         "(server, client, menu)"},
        {"prvm_breakpoint", PRVM_Breakpoint_f,
         "marks a statement or function as breakpoint (when this is executed, a stack trace is printed); to "
         "actually halt and investigate state, combine this with a gdb breakpoint on PRVM_Breakpoint, or with "
         "prvm_breakpointdump; run with just progs name to clear breakpoint"},
        {"prvm_globalwatchpoint", PRVM_GlobalWatchpoint_f,
         "marks a global as watchpoint (when this is executed, a stack trace is printed); to actually halt and "
         "investigate state, combine this with a gdb breakpoint on PRVM_Breakpoint, or with prvm_breakpointdump; "
         "run with just progs name to clear watchpoint"},
        {"prvm_edictwatchpoint", PRVM_EdictWatchpoint_f,
         "marks an entity field as watchpoint (when this is executed, a stack trace is printed); to actually halt "
         "and investigate state, combine this with a gdb breakpoint on PRVM_Breakpoint, or with "
         "prvm_breakpointdump; run with just progs name to clear watchpoint"},
    };
    for (const auto &c : commands)
        Cmd_AddConsoleCommand(c.name, c.function, c.description);
}
