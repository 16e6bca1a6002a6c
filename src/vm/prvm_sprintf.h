// prvm_sprintf.h - the script VMs' printf over script values.
#pragma once
#include "vm/progsvm.h"

// Builtin: parameter 0 is the format, parameters 1 to 7 its arguments; missing
// arguments read as 0, "" or the zero vector. Returns a temporary string; a bad
// directive ends the text there with a warning.
void VM_sprintf(prvm_prog_t *prog);
