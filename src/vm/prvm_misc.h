// prvm_misc.h - the shared builtins without a family of their own: turning
// toward an ideal angle, engine state queries, entity loading from text,
// calls by name, address and URI helpers, the clocks and sound queries, the
// extended-response queues, and the copy of a trace result into a VM's trace
// globals.
#pragma once

#include "vm/progsvm.h"
#include "world/collision.h"

// Builtins: each reads its parameters from the parameter cells and leaves its
// result in the return cells.
void VM_changeyaw(prvm_prog_t *prog);
void VM_changepitch(prvm_prog_t *prog);

void VM_serverstate(prvm_prog_t *prog);
void VM_clientcount(prvm_prog_t *prog);
void VM_clientstate(prvm_prog_t *prog);
void VM_CL_isdemo(prvm_prog_t *prog);
void VM_CL_videoplaying(prvm_prog_t *prog);
void VM_gettime(prvm_prog_t *prog);
void VM_wasfreed(prvm_prog_t *prog);
void VM_getsoundtime(prvm_prog_t *prog);
void VM_soundlength(prvm_prog_t *prog);

void VM_loadentsfromfile(prvm_prog_t *prog);
void VM_loadfromfile(prvm_prog_t *prog);
void VM_parseentitydata(prvm_prog_t *prog);

void VM_module(prvm_prog_t *prog);
void VM_clientcommand(prvm_prog_t *prog);
void VM_whichpack(prvm_prog_t *prog);
void VM_callfunction(prvm_prog_t *prog);
void VM_isfunction(prvm_prog_t *prog);

void VM_uri_escape(prvm_prog_t *prog);
void VM_uri_unescape(prvm_prog_t *prog);
void VM_netaddress_resolve(prvm_prog_t *prog);
// Pop the oldest unread extended response, the client side's (client and
// menu programs) or the server side's.
void VM_getextresponse(prvm_prog_t *prog);
void VM_SV_getextresponse(prvm_prog_t *prog);

// Copies a trace result into the VM's trace globals (a global the program
// lacks is reported and skipped); the hit texture's name becomes a temporary
// string, string offset 0 when no texture was hit.
void VM_SetTraceGlobals(prvm_prog_t *prog, const trace_t *trace);
// Zeroes the trace globals: vectors to the origin, trace_ent to the world,
// the texture name to string offset 0.
void VM_ClearTraceGlobals(prvm_prog_t *prog);

// Placeholders of reserved slots; they check no argument count. 487 and 490
// answer 0, 493 answers 0 in two of the three result cells, the rest do nothing.
void VM_stub487(prvm_prog_t *prog);
void VM_stub488(prvm_prog_t *prog);
void VM_stub489(prvm_prog_t *prog);
void VM_stub490(prvm_prog_t *prog);
void VM_stub491(prvm_prog_t *prog);
void VM_stub492(prvm_prog_t *prog);
void VM_stub493(prvm_prog_t *prog);
