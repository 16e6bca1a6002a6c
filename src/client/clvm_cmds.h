// clvm_cmds.h - client VM builtins: registering console commands and reading
// the network message the program is asked to parse.
#pragma once

struct prvm_prog_t;

void VM_CL_registercmd(prvm_prog_t *prog);
void VM_CL_ReadByte(prvm_prog_t *prog);
void VM_CL_ReadChar(prvm_prog_t *prog);
void VM_CL_ReadShort(prvm_prog_t *prog);
void VM_CL_ReadLong(prvm_prog_t *prog);
void VM_CL_ReadCoord(prvm_prog_t *prog);
void VM_CL_ReadAngle(prvm_prog_t *prog);
void VM_CL_ReadString(prvm_prog_t *prog);
void VM_CL_ReadFloat(prvm_prog_t *prog);
