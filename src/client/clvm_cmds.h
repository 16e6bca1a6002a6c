// clvm_cmds.h - client VM builtins: the stats the server sent, model and
// effect numbers, the sound listener, registering console commands, the
// server's info keys, and reading the network message the program is asked
// to parse.
#pragma once

struct prvm_prog_t;

void VM_CL_getstatf(prvm_prog_t *prog);
void VM_CL_getstati(prvm_prog_t *prog);
void VM_CL_getstats(prvm_prog_t *prog);
void VM_CL_setmodelindex(prvm_prog_t *prog);
void VM_CL_modelnameforindex(prvm_prog_t *prog);
void VM_CL_particleeffectnum(prvm_prog_t *prog);
void VM_CL_trailparticles(prvm_prog_t *prog);
void VM_CL_pointparticles(prvm_prog_t *prog);
void VM_CL_setlistener(prvm_prog_t *prog);
void VM_CL_registercmd(prvm_prog_t *prog);
void VM_CL_serverkey(prvm_prog_t *prog);
void VM_CL_loadcubemap(prvm_prog_t *prog);
void VM_CL_ReadByte(prvm_prog_t *prog);
void VM_CL_ReadChar(prvm_prog_t *prog);
void VM_CL_ReadShort(prvm_prog_t *prog);
void VM_CL_ReadLong(prvm_prog_t *prog);
void VM_CL_ReadCoord(prvm_prog_t *prog);
void VM_CL_ReadAngle(prvm_prog_t *prog);
void VM_CL_ReadString(prvm_prog_t *prog);
void VM_CL_ReadFloat(prvm_prog_t *prog);
