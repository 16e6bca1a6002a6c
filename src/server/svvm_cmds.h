// svvm_cmds.h - the server's own builtins.
#pragma once

struct msgbuffer_t;
struct prvm_prog_t;

// #2 setorigin(e, v): moves the entity and relinks it; triggers are not touched.
void VM_setorigin(prvm_prog_t *prog);
// #3 setmodel(e, s): precaches the model when needed and gives the entity its box.
void VM_setmodel(prvm_prog_t *prog);
// #4 setsize(e, v mins, v maxs)
void VM_setsize(prvm_prog_t *prog);

// The message a raw writer's destination (parameter 0) names: 0 broadcast,
// 1 msg_entity's reliable message, 2 reliable broadcast, 3 sign-on, 5 the
// frame datagram being built; anything else warns and gives the reliable
// broadcast.
msgbuffer_t *WriteDest(prvm_prog_t *prog);
// #52-#59, #456: one value to WriteDest's message each.
void VM_SV_WriteByte(prvm_prog_t *prog);
void VM_SV_WriteChar(prvm_prog_t *prog);
void VM_SV_WriteShort(prvm_prog_t *prog);
void VM_SV_WriteLong(prvm_prog_t *prog);
void VM_SV_WriteCoord(prvm_prog_t *prog);
void VM_SV_WriteAngle(prvm_prog_t *prog);
void VM_SV_WriteString(prvm_prog_t *prog);
void VM_SV_WriteEntity(prvm_prog_t *prog);
void VM_SV_WriteUnterminatedString(prvm_prog_t *prog);
