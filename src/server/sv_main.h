// sv_main.h - the server's start-up, level spawning, the server frame and its
// thread, precaches, baselines and spawn parameters.
#pragma once

#include "net/protocol.h"

struct cvar_t;
struct model_t;
struct netconn_t;
struct prvm_edict_t;
struct server_client_t;

extern cvar_t sv_areagrid_mingridsize;     // cell size floor of every world's area grid
extern cvar_t sv_debugmove;                // non-zero: client traces cull nothing

// Registers the server variables and commands and creates the "server" pool.
void SV_Init();

// The server thread: started at the end of a client's start-up when
// sv_threaded is set, stopped at shutdown.
void SV_StartThread();
void SV_StopThread();
// True on the server thread, where a host error only unwinds to the thread's loop.
bool SV_OnServerThread();
// Called by the main thread at the top of each frame: a host error caught on
// the server thread is raised here, at the main thread's abort point.
void SV_RaiseThreadError();

// Starts a level on "maps/<map>.bsp" (or "maps/<map>"); sv.active tells whether it worked.
void SpawnServer(const char *map);
// Runs the program's SV_Shutdown at the server's time, once per level: the
// function is forgotten before it runs, so an error inside cannot repeat it.
void SV_RunShutdownFunction();
// Ends the level's state: every field of sv back to zero.
void SV_ClearState();

// One server frame of step seconds on the server thread.
void SV_ServerFrame(double step);
// The end of every server frame after its physics: the clients' messages, the
// pause tic of a paused game and the heartbeat.
void SV_EndFrame();

// Model and sound precaches. mode 0 looks up only, 1 precaches with a warning
// when the name was not precached, 2 precaches silently; 0 is "none".
int SV_ModelIndex(const char *name, int mode);
int SV_SoundIndex(const char *name, int mode);
// The model of a precache index 1..8191, null outside or for an empty slot.
model_t *SV_GetModelByIndex(int index);
// The model of an entity's modelindex, null for a null or free entity.
model_t *SV_GetModelFromEdict(prvm_edict_t *ent);

// Keeps every active client's spawn parameters before a level change.
void SV_SaveSpawnParms();
// Sends a connected client the server info that starts its sign-on.
void SV_SendServerinfo(server_client_t *client);
// The protocols of the classic entity encoding, with its small precache lists
// and byte angles in moves.
bool SV_ClassicProtocol(protocolversion_t protocol);
// Frees whichever entity databases the slot holds.
void SV_FreeEntityDatabases(server_client_t *client);
// Makes slot clientnum (from 0) an active client: a connected player, or a
// bot without a connection, which is in the game at once.
void SV_ConnectClient(int clientnum, netconn_t *connection);

