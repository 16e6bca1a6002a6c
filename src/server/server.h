// server.h - the server's records: what lasts the whole program, the level
// being played and the client slots; the server's variables; the server lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/common.h"
#include "core/cvar.h"
#include "core/thread_sdl.h"
#include "models/model_shared.h"
#include "net/entityframe_cszh.h"
#include "net/move_command.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "vm/progsvm.h"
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
constexpr int SV_MAXEFFECTS = 4096;        // particle effect names; 0 is never used
constexpr int SV_MAXSTATS = 256;

constexpr int SV_MAXEYES = 16;             // points one client sees from
constexpr int SV_MAXCAMERAS = 512;         // camera entities found in one client pass
constexpr int SV_PVSBYTES = 8192;          // the merged visible set of a client's eyes

// server_t::state
constexpr int SS_LOADING = 0;              // SpawnServer runs: precaching is allowed in every protocol
constexpr int SS_ACTIVE = 1;

// The server's engine-private part of each entity, after the parts every
// animated entity shares (the free flag and time, the skeleton cache, the
// area-grid links and the linked box).
struct server_edict_private_t {
    prvm_edict_animprivate_t anim;
    int move_mark = 0;                     // 0 idle, -1 during a move's impact, -2 setorigin moved it meanwhile
    int first_run = 0;                     // its first physics run happened since it was initialised
    float cullmins[3] = {};                // the culling box and the visibility clusters it touches
    float cullmaxs[3] = {};
    int num_clusters = 0;                  // -1: more than the list holds
    int clusters[16] = {};
    framegroupblend_t framegroupblend[4] = {};
    frameblend_t frameblend[8] = {};
    skeleton_t skeleton = {};              // the current skeleton object
    int suspended = 0;                     // a tossed entity resting on a brush entity
    int force_water_check = 0;
    float water_check_origin[3] = {};      // origin of the last water test
    float pushed_from_origin[3] = {};
    float pushed_from_angles[3] = {};
};

// A camera entity found for the client being served; entity 0 once it gave an eye.
struct sv_camera_t {
    float position[3] = {};
    int entity = 0;
};

// Room for the frame's entity states. It gives them no default values, so
// that the level record stays all zero and out of the program's data
// section; a state is filled whole before it is used.
union sv_sendstates_t {
    char unset;
    entity_state_t states[MAX_EDICTS];
    constexpr sv_sendstates_t() : unset(0) {}
    entity_state_t &operator[](int i) { return states[i]; }
};

// The bones an entity's network state was last built with. States point
// here, never at the entity's bone cache, which a script call may free or
// move between the build and the writers; the block, in the server VM's
// pool, is replaced only by a later build of the same entity that needs
// more room.
struct sv_statebones_t {
    mat4_t *bones = nullptr;               // capacity transforms
    int capacity = 0;
    int count = 0;                         // as last built
    bool moved = false;                    // the last build changed them
};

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
    double keepalive_time = 0;             // next keep-alive during sign-on
    float name_change_time = 0;            // host real time before which a rename is refused
    netconn_t *connection = nullptr;       // null: no network connection (a bot, or a slot filled by a saved game)
    std::uint32_t executed_move_sequence = 0;
    std::int8_t move_receipts[256] = {};   // per move sequence modulo 256: -1 lost, else times received
    std::uint32_t highest_move_sequence = 0;
    move_command_t current_move = {};
    prvm_edict_t *edict = nullptr;         // entity number = slot + 1
    float ping = 0;                        // seconds
    double prediction_blocked_until = 0;   // host real time
    float input_timeout = 0;               // seconds the player keeps moving without fresh input
    float spawnparms[SV_MAXSPAWNPARMS] = {};
    char name[128] = {};
    char announced_name[128] = {};
    int colors = 0;                        // shirt in the high nibble, pants in the low
    int announced_colors = 0;
    int frags = 0;
    int announced_frags = 0;
    char playermodel[128] = {};
    char playermodel_prev[128] = {};
    char playerskin[128] = {};
    char playerskin_prev[128] = {};
    char netaddress[128] = {};             // the peer's address text, or "null/botclient"
    std::uint8_t cszh_entity_flags[MAX_EDICTS] = {};  // by entity number: CSZH_FLAG_ bits
    std::int32_t cszh_send_flags[MAX_EDICTS] = {};   // by entity number: client-program changes owed to it
    float visible_until[MAX_EDICTS] = {};  // by entity number: host real time a trace-culled entity stays visible
    int cszh_max_entity = 0;               // highest entity count seen; never shrinks
    cszh_frame_log_t cszh_frames[CSZH_FRAMES] = {};
    int cszh_frame_index = 0;              // the ring slot claimed next
    int cszh_base_frame = 0;               // frame of the first log kept; -1 none
    int acked_frame = 0;                   // highest entity frame the client acknowledged
    char weaponmodel_name[128] = {};
    int weaponmodel_index = 0;
    int camera_entity = 0;
    entityframe_database_t *entity_db = nullptr;     // at most one of the three is set
    entityframe4_database_t *entity_db4 = nullptr;
    entityframe5_database_t *entity_db5 = nullptr;
    std::uint32_t stat_changed_bits[SV_MAXSTATS / 32] = {};
    int stats[SV_MAXSTATS] = {};           // as last sent
    msgbuffer_t unreliable_message = {};   // unreliable data queued for this client; over its store once connected
    unsigned char unreliable_message_buf[SV_MESSAGEBUFFERSIZE] = {};
    int unreliable_part_count = 0;         // whole messages queued, 0..SV_MAX_UNRELIABLE_PARTS
    int unreliable_part_ends[SV_MAX_UNRELIABLE_PARTS] = {};    // cursize at the end of each, ascending
    fsfile_t *download_file = nullptr;
    int download_next_ack = 0;             // next byte the client must acknowledge
    int download_started = 0;              // the client sent "sv_startdownload"
    char download_name[128] = {};
    int download_deflated = 0;
    int fixangle_pending = 0;
    float fixangle_angles[3] = {};
    fsfile_t *demo_file = nullptr;         // the per-client demo being recorded
    int skipped_entity_frames = 0;
    std::uint32_t last_sent_move_sequence = 0;
};

// The running level, cleared whole by every SpawnServer and when the server shuts down.
struct server_t {
    int active = 0;                        // a level runs in this process
    int paused = 0;                        // 1: paused by a player
    double pause_started = 0;              // host real time the pause began
    int from_saved_game = 0;               // set by a saved-game load until every player has spawned again
    protocolversion_t protocol = PROTOCOL_UNKNOWN;
    double time = 0;                       // game time, seconds; a level starts at 1
    double frametime = 0;                  // seconds simulated by the current physics frame
    int check_client = 0;                  // the client entity checkclient chose
    double check_client_time = 0;
    int cszh_progcrc = 0;                  // of the client game program; -1 none
    int cszh_progsize = 0;                 // bytes; -1 none
    char cszh_progname[128] = {};          // empty: none
    world_t world;
    char name[64] = {};                    // the map name given to SpawnServer
    char worldmessage[40] = {};            // the map's title
    char worldbasename[128] = {};          // the map name without "maps/" and extension
    char worldname[128] = {};              // the map's path, "maps/%s.bsp" or "maps/%s"
    char worldnamenoextension[128] = {};
    model_t *worldmodel = nullptr;
    char model_precache[MAX_MODELS][128] = {};   // names by index; empty marks a free index
    model_t *models[MAX_MODELS] = {};
    char sound_precache[MAX_SOUNDS][128] = {};
    char lightstyles[MAX_LIGHTSTYLES][MAX_STYLESTRING] = {};
    int state = SS_LOADING;
    msgbuffer_t broadcast = {};            // unreliable data for every client this frame
    unsigned char broadcast_buf[SV_MESSAGEBUFFERSIZE] = {};
    msgbuffer_t reliable_broadcast;        // reliable data for every client
    unsigned char reliable_broadcast_buf[SV_MESSAGEBUFFERSIZE] = {};
    msgbuffer_t signon = {};               // static entities, baselines and ambient sounds for each client
    unsigned char signon_buf[SV_MESSAGEBUFFERSIZE] = {};
    netconn_floodentry_t connect_flood_table[NET_CONNECTFLOOD_ENTRIES];   // connection requests by address
    netconn_floodentry_t status_flood_table[NET_QUERYFLOOD_ENTRIES];      // info and status queries by address
    int effect_names_loaded = 0;
    char effect_names[SV_MAXEFFECTS][128] = {};
    int cszh_entity_version[MAX_EDICTS] = {};   // by entity number: the last Version seen
    // The client being served by the send path, and the frame datagram it is
    // built in, where the message builtins write for destination 5.
    int client_index = 0;
    int client_entity_number = 0;          // client_index + 1
    msgbuffer_t *entity_message = nullptr;
    // The entity states of this frame and the marks of the client being served.
    sv_sendstates_t send_states;           // in entity-number order
    int send_state_count = 0;
    entity_state_t *send_state_index[MAX_EDICTS] = {};   // by entity number: its state, or null
    sv_statebones_t send_bones[MAX_EDICTS] = {};         // by entity number: its state's bones
    int considered_mark[MAX_EDICTS] = {};  // by entity number: mark_pass when last decided
    int visible_mark[MAX_EDICTS] = {};     // by entity number: mark_pass when last found visible
    int mark_pass = 0;                     // one more per client pass, so the marks need no clearing
    // Indices into send_states of the states the pass found visible, in
    // order, when it took every decision in index order; else count is -1.
    std::uint16_t visible_states[MAX_EDICTS] = {};
    int visible_count = -1;
    float eyes[SV_MAXEYES][3] = {};        // where the client sees from; the player's eye first
    int eye_levels[SV_MAXEYES] = {};       // 0 the player's eye, else one more than the eye that saw its camera
    int eye_count = 0;
    sv_camera_t cameras[SV_MAXCAMERAS] = {};
    int camera_count = 0;
    unsigned char pvs[SV_PVSBYTES] = {};   // clusters seen from every eye, a bit each
    int pvs_bytes = 0;                     // 0: no set, no culling by it
    int stats_considered = 0;
    int stats_visible = 0;
    int stats_culled_pvs = 0;
    int stats_culled_trace = 0;
    // What this pass hands the entity writers: the visible states and the
    // numbers of the visible client-script entities, both ascending.
    const entity_state_t *sent_states[MAX_EDICTS] = {};
    std::uint16_t cszh_numbers[MAX_EDICTS] = {};
};

// What lasts across levels.
struct server_persistent_t {
    int maxclients = 0;                    // 1..255
    int pending_maxclients = 0;            // slot count for the next level
    server_client_t *clients = nullptr;    // maxclients slots from sv_mempool
    int serverflags = 0;                   // the game's episode-completion flags
    int level_change_requested = 0;        // the game queued a level change
    char info_text[1280] = {};             // server info, key/value

    // Load statistics of the last 5-second span.
    float load_cpu = 0;
    float load_lost = 0;                   // fraction of the span lost
    float load_offset_avg = 0;             // seconds
    float load_offset_max = 0;
    float load_offset_sdev = 0;
    // Accumulators of the running span, zeroed together in this order.
    float span_realtime = 0;
    float span_sleeptime = 0;
    float span_lost = 0;
    float span_offset_sum = 0;
    float span_offset_sumsq = 0;
    float span_offset_max = 0;
    int span_offset_count = 0;

    unsigned char *client_program_data = nullptr;       // csprogs.dat as loaded at spawn, in sv_mempool
    std::size_t client_program_deflated_size = 0;
    unsigned char *client_program_deflated = nullptr;

    int thread_running = 0;                // the server thread runs
    int thread_quit = 0;                   // asks the server thread to end
    thread_mutex_t *server_lock = nullptr; // held around server work while the thread runs
    thread_t *thread_handle = nullptr;
};

extern server_t sv;
extern server_persistent_t svs;
extern mempool_t *sv_mempool;
extern int current_skill;                  // skill + 0.5 truncated at each level start, never clamped              // "server": the client slots come from it

// Variables registered by SV_Init, in its order.
extern cvar_t sv_worldmessage;
extern cvar_t sv_worldname;
extern cvar_t sv_worldnamenoextension;
extern cvar_t sv_worldbasename;
extern cvar_t cszh_progname;
extern cvar_t cszh_progcrc;
extern cvar_t cszh_progsize;
extern cvar_t cszh_usedemoprogs;
extern cvar_t sv_disablenotify;
extern cvar_t coop;
extern cvar_t deathmatch;
extern cvar_t fraglimit;
extern cvar_t gamecfg;
extern cvar_t noexit;
extern cvar_t nomonsters;
extern cvar_t pausable;
extern cvar_t pr_checkextension;
extern cvar_t samelevel;
extern cvar_t skill;
extern cvar_t slowmo;
extern cvar_t sv_accelerate;
extern cvar_t sv_aim;
extern cvar_t sv_airaccel_kj;
extern cvar_t sv_airaccel_kj_stretchfactor;
extern cvar_t sv_airaccel_sideways_friction;
extern cvar_t sv_airaccelerate;
extern cvar_t sv_airstopaccelerate;
extern cvar_t sv_airstrafeaccelerate;
extern cvar_t sv_maxairstrafespeed;
extern cvar_t sv_airstrafeaccel_kj;
extern cvar_t sv_airspeedlimit_nonkj;
extern cvar_t sv_aircontrol;
extern cvar_t sv_aircontrol_power;
extern cvar_t sv_aircontrol_penalty;
extern cvar_t sv_allowdownloads;
extern cvar_t sv_allowdownloads_archive;
extern cvar_t sv_allowdownloads_config;
extern cvar_t sv_allowdownloads_dlcache;
extern cvar_t sv_allowdownloads_inarchive;
extern cvar_t sv_areagrid_mingridsize;
extern cvar_t sv_checkforpacketsduringsleep;
extern cvar_t sv_clmovement_enable;
extern cvar_t sv_clmovement_minping;
extern cvar_t sv_clmovement_minping_disabletime;
extern cvar_t sv_clmovement_inputtimeout;
extern cvar_t sv_cullentities_nevercullbmodels;
extern cvar_t sv_cullentities_pvs;
extern cvar_t sv_cullentities_stats;
extern cvar_t sv_cullentities_trace;
extern cvar_t sv_cullentities_trace_delay;
extern cvar_t sv_cullentities_trace_delay_players;
extern cvar_t sv_cullentities_trace_enlarge;
extern cvar_t sv_cullentities_trace_eyejitter;
extern cvar_t sv_cullentities_trace_entityocclusion;
extern cvar_t sv_cullentities_trace_prediction;
extern cvar_t sv_cullentities_trace_prediction_time;
extern cvar_t sv_cullentities_trace_samples;
extern cvar_t sv_cullentities_trace_samples_extra;
extern cvar_t sv_cullentities_trace_samples_players;
extern cvar_t sv_debugmove;
extern cvar_t sv_echobprint;
extern cvar_t edgefriction;
extern cvar_t sv_entpatch;
extern cvar_t sv_fixedframeratesingleplayer;
extern cvar_t sv_freezenonclients;
extern cvar_t sv_friction;
extern cvar_t sv_gameplayfix_blowupfallenzombies;
extern cvar_t sv_gameplayfix_consistentplayerprethink;
extern cvar_t sv_gameplayfix_delayprojectiles;
extern cvar_t sv_gameplayfix_droptofloorstartsolid;
extern cvar_t sv_gameplayfix_droptofloorstartsolid_nudgetocorrect;
extern cvar_t sv_gameplayfix_easierwaterjump;
extern cvar_t sv_gameplayfix_findradiusdistancetobox;
extern cvar_t sv_gameplayfix_gravityunaffectedbyticrate;
extern cvar_t sv_gameplayfix_grenadebouncedownslopes;
extern cvar_t sv_gameplayfix_multiplethinksperframe;
extern cvar_t sv_gameplayfix_noairborncorpse;
extern cvar_t sv_gameplayfix_noairborncorpse_allowsuspendeditems;
extern cvar_t sv_gameplayfix_nudgeoutofsolid;
extern cvar_t sv_gameplayfix_nudgeoutofsolid_separation;
extern cvar_t sv_gameplayfix_z2airaccelerate;
extern cvar_t sv_gameplayfix_nogravityonground;
extern cvar_t sv_gameplayfix_setmodelrealbox;
extern cvar_t sv_gameplayfix_slidemoveprojectiles;
extern cvar_t sv_gameplayfix_stepdown;
extern cvar_t sv_gameplayfix_stepmultipletimes;
extern cvar_t sv_gameplayfix_nostepmoveonsteepslopes;
extern cvar_t sv_gameplayfix_swiminbmodels;
extern cvar_t sv_gameplayfix_upwardvelocityclearsongroundflag;
extern cvar_t sv_gameplayfix_downtracesupportsongroundflag;
extern cvar_t sv_gameplayfix_z1bsptracelinereportstexture;
extern cvar_t sv_gameplayfix_unstickplayers;
extern cvar_t sv_gameplayfix_unstickentities;
extern cvar_t sv_gameplayfix_fixedcheckwatertransition;
extern cvar_t sv_gravity;
extern cvar_t sv_init_frame_count;
extern cvar_t sv_idealpitchscale;
extern cvar_t sv_jumpstep;
extern cvar_t sv_jumpvelocity;
extern cvar_t sv_legacy_bbox_expand;
extern cvar_t sv_maxairspeed;
extern cvar_t sv_maxrate;
extern cvar_t sv_maxspeed;
extern cvar_t sv_maxvelocity;
extern cvar_t sv_nostep;
extern cvar_t sv_playerphysicszh;
extern cvar_t sv_progs;
extern cvar_t sv_protocolname;
extern cvar_t sv_random_seed;
extern cvar_t sv_ratelimitlocalplayer;
extern cvar_t sv_sound_land;
extern cvar_t sv_sound_watersplash;
extern cvar_t sv_stepheight;
extern cvar_t sv_stopspeed;
extern cvar_t sv_wallfriction;
extern cvar_t sv_wateraccelerate;
extern cvar_t sv_waterfriction;
extern cvar_t sv_warsowbunny_airforwardaccel;
extern cvar_t sv_warsowbunny_accel;
extern cvar_t sv_warsowbunny_topspeed;
extern cvar_t sv_warsowbunny_turnaccel;
extern cvar_t sv_warsowbunny_backtosideratio;
extern cvar_t sv_onlycszhnetworking;
extern cvar_t sv_areadebug;
extern cvar_t sys_ticrate;
extern cvar_t teamplay;
extern cvar_t timelimit;
extern cvar_t sv_threaded;
extern cvar_t saved1;
extern cvar_t saved2;
extern cvar_t saved3;
extern cvar_t saved4;
extern cvar_t savedgamecfg;
extern cvar_t scratch1;
extern cvar_t scratch2;
extern cvar_t scratch3;
extern cvar_t scratch4;
extern cvar_t temp1;
extern cvar_t vdlx00;
extern cvar_t vdlx01;
extern cvar_t vdlx02;
extern cvar_t vdlx03;
extern cvar_t vdlx04;
extern cvar_t vdlx05;
extern cvar_t vdlx06;
extern cvar_t vdlx07;
extern cvar_t vdlx08;
extern cvar_t vdlx09;
extern cvar_t vdlx10;
extern cvar_t vdlx11;
extern cvar_t vdlx12;
extern cvar_t vdlx13;
extern cvar_t vdlx14;
extern cvar_t vdlx15;
extern cvar_t vdlx16;
extern cvar_t vdlx17;
extern cvar_t vdlx18;
extern cvar_t vdlx19;
extern cvar_t cutscene;
extern cvar_t sv_autodemo_perclient;
extern cvar_t sv_autodemo_perclient_nameformat;
extern cvar_t sv_autodemo_perclient_discardable;
extern cvar_t halflifebsp;
extern cvar_t sv_mapformat_is_tolva2;
extern cvar_t sv_mapformat_is_tolva3;

// Registers the variables above, in their order.
void SV_RegisterVariables();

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
