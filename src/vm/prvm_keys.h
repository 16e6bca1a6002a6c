// prvm_keys.h - the key and binding builtins of the client and menu
// programs: key names and numbers, the keys bound to a command, one key's
// binding, and the active pair of bind maps.
#pragma once

struct prvm_prog_t;

void VM_keynumtostring(prvm_prog_t *prog);
void VM_stringtokeynum(prvm_prog_t *prog);
void VM_findkeysforcommand(prvm_prog_t *prog);
void VM_CL_getkeybind(prvm_prog_t *prog);
void VM_CL_setkeybind(prvm_prog_t *prog);
void VM_CL_getbindmap(prvm_prog_t *prog);
void VM_CL_setbindmap(prvm_prog_t *prog);
