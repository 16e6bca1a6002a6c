// sv_main.h - the server's start-up, level spawning, thread and send path.
#pragma once

struct cvar_t;
struct prvm_prog_t;

extern cvar_t sv_areagrid_mingridsize;     // cell size floor of every world's area grid
extern cvar_t sv_debugmove;                // non-zero: client traces cull nothing

// Registers the server variables and creates the "server" pool.
void SV_Init();

// The server thread; today it never starts (see SV_StartThread).
void SV_StartThread();
void SV_StopThread();

// Starts a level on "maps/<map>.bsp"; sv.active tells whether it worked.
void SpawnServer(const char *map);
// Keeps every active client's spawn parameters before a level change.
void SV_SaveSpawnParms();
// Sends every active client its datagram and reliable data for this frame.
void SV_SendClientMessages();

// The server VM's entity-growth callbacks: the server world's grid is emptied
// before the entity arrays move and relinked after.
void SV_VM_BeginIncreaseEdicts(prvm_prog_t *prog);
void SV_VM_EndIncreaseEdicts(prvm_prog_t *prog);
