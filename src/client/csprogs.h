// csprogs.h - the host of the client game program. Today no such program can
// be loaded.
#pragma once
#include "core/matrixlib.h"

// The listener the client game program set for this frame; the sound update
// uses it once, then clears the flag.
extern int cszh_use_listener;
extern mat4_t cszh_listener_matrix;

// Clears the program's trace-result globals; with no program there are none.
void CL_VM_ClearTraceGlobals();
