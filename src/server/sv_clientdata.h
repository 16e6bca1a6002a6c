// sv_clientdata.h - the player's own data at the head of each frame datagram:
// damage feedback, forced view angles, svc_clientdata, and the 256 stats of
// the frame (the engine's and those the game registered with AddStat).
#pragma once

#include "server/server.h"

struct msgbuffer_t;
struct prvm_edict_t;

// Writes svc_damage and svc_setangle when due and svc_clientdata into msg,
// in the server's protocol, and fills stats with the engine's stats (every
// other stat becomes 0). client must be current_client and ent its entity:
// the ideal-pitch update runs on current_client. Called by the send path and
// once at "spawn".
void SV_WriteClientdataToMessage(server_client_t *client, prvm_edict_t *ent, msgbuffer_t *msg,
                                 int stats[SV_MAXSTATS]);
// Fills stats 32 and up from ent's fields that the game registered; writes
// nothing. Runs after SV_WriteClientdataToMessage, so a registered stat
// overrides an engine stat of the same number.
void SV_CollectCustomStats(prvm_edict_t *ent, int stats[SV_MAXSTATS]);
