// clvm_cmds_input.h - client VM builtins of the player: the mouse and the
// view steering, the move history, the engine's player movement, and the
// score list.
#pragma once

struct prvm_prog_t;

void VM_CL_setcursormode(prvm_prog_t *prog);
void VM_CL_getmousepos(prvm_prog_t *prog);
void VM_CL_getinputstate(prvm_prog_t *prog);
void VM_CL_setsensitivityscale(prvm_prog_t *prog);
void VM_CL_runplayerphysics(prvm_prog_t *prog);
void VM_CL_getplayerkey(prvm_prog_t *prog);
