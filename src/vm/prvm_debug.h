// prvm_debug.h - the VMs' debugging commands: disassembly, the three profile
// listings, and breakpoints and watchpoints kept in settings that outlive a
// loaded program.
#pragma once
#include <cstdint>

#include "vm/progsvm.h"

constexpr int PRVM_DEBUG_TEXT_SIZE = 256;

// One VM's breakpoint and watchpoints as the console set them; re-applied
// whenever its program loads.
struct prvm_debug_settings_t {
    char break_statement[PRVM_DEBUG_TEXT_SIZE];        // function name or statement number
    char watch_global[PRVM_DEBUG_TEXT_SIZE];           // global name
    std::int32_t watch_edict;
    char watch_field[PRVM_DEBUG_TEXT_SIZE];            // field name
};

extern prvm_debug_settings_t prvm_debug_settings[PRVM_PROG_MAX];

// Prints the statements of the named function, resetting their statement
// counts unless statement coverage is being collected.
void PRVM_DisassembleFunction(prvm_prog_t *prog, const char *name);

// The coverage() builtin: counts executions of the CALL that reached it and
// announces the first one while explicit coverage is collected.
void VM_coverage(prvm_prog_t *prog);

// Registers prvm_printfunction, the profile commands and the breakpoint and
// watchpoint commands.
void PRVM_InitDebugCommands();
