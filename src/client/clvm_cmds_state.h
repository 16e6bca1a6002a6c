// clvm_cmds_state.h - client program builtins over the client's own state: a
// picture the server sent in the message, the network entities as the
// renderer sees them, the program's pause, the stored input moves and the
// engine's first-person view.
#pragma once

struct msgbuffer_t;
struct prvm_prog_t;

constexpr int CLVM_READPICTURE_MAXSIDE = 4096;     // a sent picture larger than this is not decoded

// Reads a sent picture from the message: its name, a 16-bit byte count and
// that many JPEG bytes, registered under the name when they decode within the
// limit and no other picture has the name. Gives the name.
const char *CL_ReadSentPicture(msgbuffer_t *msg);

void VM_CL_ReadPicture(prvm_prog_t *prog);
void VM_CL_GetEntityVec(prvm_prog_t *prog);
void VM_CL_setpause(prvm_prog_t *prog);
void VM_CL_RotateMoves(prvm_prog_t *prog);
void VM_CL_V_CalcRefdef(prvm_prog_t *prog);
