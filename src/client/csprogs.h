// csprogs.h - the host of the client game program. Today no such program can
// be loaded; what its entities need of the client lives here.
#pragma once
#include <cstddef>

#include "core/matrixlib.h"
#include "net/protocol.h"

struct msgbuffer_t;
struct prvm_edict_t;
struct prvm_prog_t;

// The listener the client game program set for this frame; the sound update
// uses it once, then clears the flag.
extern int cszh_use_listener;
extern mat4_t cszh_listener_matrix;

// Clears the program's trace-result globals; with no program there are none.
void CL_VM_ClearTraceGlobals();
// -1 when the entity's model is a mesh model (its pitch is drawn reversed), else 1.
int CL_GetPitchSign(prvm_prog_t *prog, prvm_edict_t *ent);
// The client VM's entity-growth callbacks: the client world's grid is emptied
// before the entity arrays move and every entity with a box is relinked after.
void CL_VM_BeginIncreaseEdicts(prvm_prog_t *prog);
void CL_VM_EndIncreaseEdicts(prvm_prog_t *prog);
// The client VM's free callback: the entity leaves the client world's rigid-body simulation.
void CL_VM_FreeEdict(prvm_prog_t *prog, prvm_edict_t *ent);
// Builds into buf the n-th message that carries the client game program
// inside a demo: 0 the begin line, then the file in chunks of the buffer's
// size less 7, then the finish line with its CRC. False past the last, and
// always on the KJ protocol.
bool CL_VM_MakeDemoDownloadMessage(const char *name, const unsigned char *data, std::size_t size, int crc, int n,
                                   msgbuffer_t *buf, protocolversion_t protocol);

// The entry calls of the server messages. No program can be loaded yet, so
// each takes its fallback.
// Stuffed text: text beginning "cszh" runs at once with cszh_progcrc and
// cszh_progsize writable for it; other text goes to the command buffer.
void CL_VM_Parse_StuffCmd(const char *text);
// Server prints go to the console.
void CL_VM_Parse_Print(const char *text);
// Centre prints go to SCR_CenterPrint.
void CL_VM_Parse_CenterPrint(const char *text);
// Declines every temporary entity: false, the read position untouched.
bool CL_VM_Parse_TempEntity();
// Declines every started sound: false.
bool CL_VM_Event_Sound(int sound_num, int channel, int ent, const float origin[3], int flags, float volume,
                       float attenuation, float speed);
// Tells the program of an intermission state; there is no program to tell.
void CL_VM_SetIntermission(int state);
// Tells the program the new server times; there is no program to tell.
void CL_VM_SetServerTimeGlobals(double newtime, double oldtime);
// Offers an input event (0 key press, 1 key release, 2 mouse motion, 3 mouse
// position) to the program: true when it took it. No program can be loaded,
// so every event is declined.
bool CL_VM_InputEvent(int type, float a, float b);
// svc_cszhentities: without a loaded program the game ends.
void CSZH_ReadEntities();
// Starts the client game program the server names; no program can be loaded
// yet, so none starts.
void CL_VM_Init();
// Shuts the client game program down; none runs yet, so only the flag clears.
void CL_VM_ShutDown();
