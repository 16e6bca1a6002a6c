// server.h - the server's records and variables. Today no level can start, so
// the records hold only what the host, its commands and the server VM use.
#pragma once
#include <cstdint>

#include "core/common.h"
#include "core/cvar.h"
#include "core/thread_sdl.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "world/world.h"

struct fsfile_t;
struct mempool_t;
struct model_t;
struct netconn_t;
struct prvm_edict_t;

constexpr int SV_MAXSPAWNPARMS = 16;
constexpr int SV_MESSAGEBUFFERSIZE = 65536;
constexpr int SV_MAX_UNRELIABLE_PARTS = 4096;   // whole messages queued in a client's unreliable message
constexpr int MAX_MODELS = 8192;           // model precache indexes; 0 is never used
constexpr int MAX_SOUNDS = 4096;           // sound precache indexes; 0 is never used
constexpr int MAX_LIGHTSTYLES = 256;
constexpr int MAX_STYLESTRING = 64;        // a light style's pattern with its terminator

// One client slot. A slot is freed by zeroing the whole record.
struct server_client_t {
    int active = 0;
    int connect_called = 0;                // the script's ClientConnect ran, so ClientDisconnect must run
    int prespawned = 0;
    int spawned = 0;
    int begun = 0;                         // in the game: its moves run and datagrams are sent
    int signon_stage = 0;                  // 1 server info pending, 2 sign-on sent, 0 normal
    int rate = 0;                          // bytes per second
    int rate_burstsize = 0;                // bytes
    double connect_time = 0;               // host real time the slot was taken
    netconn_t *netconnection = nullptr;    // null: no network connection (a bot, or a slot filled by a saved game)
    std::int8_t move_receipts[256] = {};   // per move sequence modulo 256: -1 lost, else times received
    prvm_edict_t *edict = nullptr;         // entity number = slot + 1
    float ping = 0;                        // seconds
    float spawnparms[SV_MAXSPAWNPARMS] = {};
    char name[128] = {};
    char announced_name[128] = {};
    float nametime = 0;                    // server time of the last name change
    int colors = 0;                        // shirt in the high nibble, pants in the low
    int announced_colors = 0;
    int frags = 0;
    char playermodel[128] = {};
    char playermodel_prev[128] = {};
    char playerskin[128] = {};
    char playerskin_prev[128] = {};
    entityframe_database_t *entity_db = nullptr;     // at most one of the three is set
    entityframe4_database_t *entity_db4 = nullptr;
    entityframe5_database_t *entity_db5 = nullptr;
    msgbuffer_t unreliable_message = {};   // unreliable data queued for this client; over its store once connected
    unsigned char unreliable_message_buf[SV_MESSAGEBUFFERSIZE] = {};
    int unreliable_part_count = 0;         // whole messages queued, 0..SV_MAX_UNRELIABLE_PARTS
    int unreliable_part_ends[SV_MAX_UNRELIABLE_PARTS] = {};    // cursize at the end of each, ascending
    fsfile_t *download_file = nullptr;
    char download_name[128] = {};
};

// The running level, cleared whole when the server shuts down.
struct server_t {
    int active = 0;                        // a level runs in this process
    int paused = 0;                        // 1: paused by a player
    double pause_started = 0;              // host real time the pause began
    int from_saved_game = 0;               // set by a saved-game load until every player has spawned again
    protocolversion_t protocol = PROTOCOL_UNKNOWN;
    double time = 0;                       // game time, seconds
    double frametime = 0;                  // seconds simulated by the current physics frame
    world_t world;
    char name[64] = {};                    // the map name given to SpawnServer
    char worldname[128] = {};              // the map's path, "maps/%s.bsp"
    model_t *worldmodel = nullptr;
    char model_precache[MAX_MODELS][128] = {};   // names by index; empty marks a free index
    model_t *models[MAX_MODELS] = {};
    char sound_precache[MAX_SOUNDS][128] = {};
    char lightstyles[MAX_LIGHTSTYLES][MAX_STYLESTRING] = {};
    msgbuffer_t broadcast = {};            // unreliable data for every client this frame
    unsigned char broadcast_buf[SV_MESSAGEBUFFERSIZE] = {};
    msgbuffer_t reliable_broadcast;        // reliable data for every client
    unsigned char reliable_broadcast_buf[SV_MESSAGEBUFFERSIZE] = {};
    netconn_floodentry_t connect_flood_table[NET_CONNECTFLOOD_ENTRIES];   // connection requests by address
    netconn_floodentry_t status_flood_table[NET_QUERYFLOOD_ENTRIES];      // info and status queries by address
};

// What lasts across levels.
struct server_persistent_t {
    int maxclients = 0;                    // 1..255
    int pending_maxclients = 0;            // slot count for the next level
    server_client_t *clients = nullptr;    // maxclients slots from sv_mempool
    int serverflags = 0;                   // the game's episode-completion flags
    int level_change_requested = 0;        // the game queued a level change

    // Load statistics, kept by the host frame over 5-second spans. The
    // accumulators are zeroed together, in this order.
    float load_realtime = 0;
    float load_sleeptime = 0;
    float load_lost = 0;
    float load_offset = 0;
    float load_offset_squared = 0;
    float load_offset_max = 0;
    int load_offset_samples = 0;
    // Results of the last span.
    float load_cpu = 0;
    float load_lostfraction = 0;
    float load_offset_avg = 0;
    float load_offset_peak = 0;
    float load_offset_sdev = 0;

    int thread_running = 0;                // the server thread runs
    int thread_quit = 0;                   // asks the server thread to end
    thread_mutex_t *server_lock = nullptr; // held around server work while the thread runs
    thread_t *thread_handle = nullptr;
};

extern server_t sv;
extern server_persistent_t svs;
extern mempool_t *sv_mempool;              // "server": the client slots come from it

// Variables registered by SV_Init, in its order.
extern cvar_t cszh_progcrc;                // of the client game program the server offers; -1 none
extern cvar_t cszh_progsize;
extern cvar_t sv_disablenotify;
extern cvar_t coop;
extern cvar_t deathmatch;
extern cvar_t fraglimit;
extern cvar_t gamecfg;
extern cvar_t noexit;
extern cvar_t nomonsters;
extern cvar_t pausable;
extern cvar_t samelevel;
extern cvar_t skill;
extern cvar_t slowmo;
extern cvar_t sv_checkforpacketsduringsleep;
extern cvar_t sv_echobprint;
extern cvar_t sv_fixedframeratesingleplayer;
extern cvar_t sv_random_seed;
extern cvar_t sys_ticrate;
extern cvar_t teamplay;
extern cvar_t timelimit;
extern cvar_t sv_threaded;

// Appends the broadcast datagram to the unreliable message of every client in
// the game with a connection, as one more queued part, where it fits; then
// empties it. A client without room misses this broadcast.
void SV_FlushBroadcastMessages();

// Runs work holding the server lock while a server thread runs, so that it
// never overlaps one of the thread's frames.
template <typename F>
void SV_RunLocked(F &&work)
{
    if (!svs.thread_running) {
        work();
        return;
    }
    thread_lockguard_t serverlock(svs.server_lock);
    work();
}
