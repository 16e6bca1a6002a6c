// server.cpp - the server's records and variables, and the broadcast flush.
#include "server/server.h"

constinit server_t sv = {};
constinit server_persistent_t svs = {};
constinit mempool_t *sv_mempool = nullptr;

constinit cvar_t cszh_progcrc = {CVAR_READONLY, "cszh_progcrc", "-1",
    "CRC-16 of the client game program the server offers; -1 none"};
constinit cvar_t cszh_progsize = {CVAR_READONLY, "cszh_progsize", "-1",
    "size in bytes of the client game program the server offers; -1 none"};
constinit cvar_t sv_disablenotify = {0, "sv_disablenotify", "1",
    "keeps changes of announced variables from being told to the players"};
constinit cvar_t coop = {0, "coop", "0", "cooperative play; it turns deathmatch off at the next level"};
constinit cvar_t deathmatch = {0, "deathmatch", "0", "deathmatch play; the game program gives its values their meaning"};
constinit cvar_t fraglimit = {CVAR_NOTIFY, "fraglimit", "0", "ends the level when a player reaches this many frags; 0 no limit"};
constinit cvar_t gamecfg = {0, "gamecfg", "0", "a setting the game program reads"};
constinit cvar_t noexit = {CVAR_NOTIFY, "noexit", "0", "keeps players from leaving the level through its exits"};
constinit cvar_t nomonsters = {0, "nomonsters", "0", "spawns no monsters"};
constinit cvar_t pausable = {0, "pausable", "1", "lets players pause the game"};
constinit cvar_t samelevel = {CVAR_NOTIFY, "samelevel", "0", "exits restart the same level"};
constinit cvar_t skill = {0, "skill", "1", "difficulty, rounded at each level start: 0 easy, 1 normal, 2 hard, 3 hardest"};
constinit cvar_t slowmo = {0, "slowmo", "1.0", "game speed factor"};
constinit cvar_t sv_checkforpacketsduringsleep = {0, "sv_checkforpacketsduringsleep", "0",
    "while idle, waits on the network sockets so that a packet ends the sleep at once"};
constinit cvar_t sv_echobprint = {CVAR_SAVE, "sv_echobprint", "1",
    "prints messages broadcast to the players on the console of a dedicated server"};
constinit cvar_t sv_fixedframeratesingleplayer = {0, "sv_fixedframeratesingleplayer", "1",
    "0: a single-player server runs one frame per client frame instead of frames of sys_ticrate"};
constinit cvar_t sv_random_seed = {0, "sv_random_seed", "",
    "seeds the random numbers at each level start, for debugging and benchmarks; empty: real random numbers"};
constinit cvar_t sys_ticrate = {CVAR_SAVE, "sys_ticrate", "0.0138889",
    "server frame length in seconds; 0 = as fast as possible"};
constinit cvar_t teamplay = {CVAR_NOTIFY, "teamplay", "0", "team play; the game program gives its values their meaning"};
constinit cvar_t timelimit = {CVAR_NOTIFY, "timelimit", "0", "ends the level after this many minutes; 0 no limit"};
constinit cvar_t sv_threaded = {0, "sv_threaded", "0", "runs the server in a thread of its own"};

void SV_FlushBroadcastMessages()
{
    const int size = sv.broadcast.cursize;
    if (size <= 0)
        return;
    for (int i = 0; i < svs.maxclients; ++i) {
        server_client_t *client = svs.clients + i;
        // A client still signing on gets no broadcasts.
        if (!client->begun || !client->netconnection)
            continue;
        msgbuffer_t *message = &client->unreliable_message;
        if (message->maxsize - message->cursize < size || client->unreliable_part_count >= SV_MAX_UNRELIABLE_PARTS)
            continue;
        SZ_Write(message, sv.broadcast.data, size);
        client->unreliable_part_ends[client->unreliable_part_count++] = message->cursize;
    }
    SZ_Clear(&sv.broadcast);
}
