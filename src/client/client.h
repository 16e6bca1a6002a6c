// client.h - the client's two records: what lasts the whole program and what
// belongs to the level being played.
#pragma once
#include <cstddef>
#include <cstdint>

#include "net/crypto.h"
#include "net/move_command.h"
#include "net/netsock.h"
#include "net/protocol.h"
#include "render/r_entity.h"
#include "server/server.h"
#include "world/world.h"

struct fsfile_t;
struct mempool_t;
struct netconn_t;
struct entityframe_database_t;
struct entityframekj_database_t;

// client_persistent_t::state
constexpr int CA_DEDICATED = 1;            // no client runs in this process
constexpr int CA_DISCONNECTED = 2;
constexpr int CA_CONNECTED = 3;

constexpr int SIGNONS = 4;                 // the sign-on stage of a fully signed-on client
constexpr int MAX_DEMOS = 8;
constexpr int MAX_DEMONAME = 16;
constexpr int MAX_DEMOFILENAME = 128;
constexpr std::size_t MAX_USERINFO_STRING = 1280;
constexpr int MAX_CL_STATS = 256;
constexpr int MAX_SCOREBOARD = 255;        // the most player slots a level can have
constexpr int MAX_SCOREBOARDNAME = 128;
constexpr int MAX_CL_MODELS = 8192;        // model precache indexes, 1..8191 used, as the server's
constexpr int MAX_CL_MODELNAME = 128;
constexpr int MAX_CL_SOUNDS = 4096;        // sound precache indexes, 1..4095 used
constexpr int MAX_STATIC_ENTITIES = 1024;
constexpr int MAX_WORLDMESSAGE = 40;       // the level title with its terminator
constexpr int KJ_UPDATE_BACKUP = 64;       // moves whose asked-for delta snapshot is kept
constexpr int CL_ENTITYFRAME_ACKS = 32;    // entity frames remembered for acknowledgement
constexpr int CL_MAX_MOVECMDS = 128;       // moves kept for prediction
constexpr int MAX_RCONS = 16;              // remote-console commands waiting for a challenge
constexpr int MAX_RCON_COMMAND = 16384;    // one waiting command with its terminator
constexpr int MAX_DOWNLOAD_NAME = 128;     // a download's name with its terminator

// The video capture: the host paces the client by it.
struct capturevideostate_t {
    int active = 0;
    int realtime = 0;                      // frames follow the wall clock
    double framerate = 0;                  // frames per second
};

struct sfx_t;
struct cl_effect_t;
struct beam_t;
struct cl_dlight_t;
struct particle_t;
struct cl_decal_t;
struct cl_locnode_t;

// A received chunk of a server-extension download, acknowledged with the next move.
struct download_ack_t {
    int start = 0;
    int size = 0;
};

struct client_persistent_t {
    int state = 0;
    mempool_t *level_pool = nullptr;       // "client (per-level memory)": every array of cl
    mempool_t *long_term_pool = nullptr;   // "client (long term memory)": what outlives a level
    int demonum = -1;                      // next entry of the loop; -1: stopped, as it starts
    char demos[MAX_DEMOS][MAX_DEMONAME] = {};   // the demo loop
    char demoname[MAX_DEMOFILENAME] = {};  // the demo being recorded
    int demorecording = 0;
    std::int64_t demo_cszh_size = -1;      // the client program last embedded in the recording; -1 none
    int demo_cszh_crc = -1;
    int demoplayback = 0;
    int demo_starting = 0;                 // playdemo is opening a demo
    int timedemo = 0;
    int forcetrack = -1;                   // the music track from the demo's first line, -1 none
    fsfile_t *demofile = nullptr;          // the demo being written or read
    // Timedemo: frames counted (from -2, so the first two level frames are
    // not), when counting began, and the one-second samples.
    int timedemo_frames = 0;
    double timedemo_start_time = 0;
    double timedemo_second_next_time = 0;  // client time of the next sample
    double timedemo_second_real_time = 0;  // real time of the last sample
    double timedemo_second_frames = 0;
    double timedemo_second_min_fps = 0;
    double timedemo_second_max_fps = 0;
    double timedemo_second_fps_sum = 0;
    int timedemo_seconds = 0;
    int demopaused = 0;
    int connect_trying = 0;                // a connection attempt runs
    int connect_remaining_tries = 0;       // challenge requests before the waiting notice
    double connect_next_send_time = 0;     // real time of the attempt's next packet
    netsocket_t *connect_socket = nullptr; // the client socket the attempt uses
    netaddress_t connect_address;          // the server being connected to
    // The remote console: the target of the last command, and the commands of
    // the challenge mode waiting for their server's challenge. The commands
    // fill the ring; no challenge reply takes one yet.
    netaddress_t rcon_target;
    char rcon_commands[MAX_RCONS][MAX_RCON_COMMAND] = {};   // empty: a free entry
    netaddress_t rcon_addresses[MAX_RCONS];
    double rcon_timeout[MAX_RCONS] = {};   // host real time the entry is given up
    int rcon_ringpos = 0;                  // the entry written next, 0..MAX_RCONS-1
    int rcon_trying = 0;                   // commands waiting for a challenge
    protocolversion_t protocol = PROTOCOL_UNKNOWN;
    int signon = 0;                        // SIGNONS when fully signed on
    netconn_t *netcon = nullptr;           // the connection to the server, or null
    download_ack_t download_acks[4];
    // The download record both schemes share; idle while download_name is empty.
    char download_name[MAX_DOWNLOAD_NAME] = {};
    char download_requested[MAX_DOWNLOAD_NAME] = {};    // the last "download" request, "" none outstanding
    unsigned char *download_buffer = nullptr;           // long_term_pool, download_capacity bytes
    int download_capacity = 0;
    int download_written = 0;              // end of the last chunk received; KJ: bytes received
    int download_size = 0;                 // the size the server announced; KJ: the buffer's capacity
    int download_number = 0;               // downloads begun; KJ: the position in the list checked
    int download_percent = 0;              // 0..100
    int download_type = 0;                 // KJ: the list being checked
    int download_deflate = 0;              // the server sends the file deflated
    int download_speed_bytes = 0;          // received since the screen last sampled the speed
    unsigned char *upload_data = nullptr;  // long_term_pool; null while idle
    int upload_size = 0;
    int upload_pos = 0;
    unsigned char *cszh_buffer = nullptr;  // the client program received, long_term_pool
    std::size_t cszh_buffer_size = 0;
    int server_move_sequence = 0;          // VX7: the newest move the server says it executed
    int kj_qport = 0;                      // KJ: the qport value sent with the connect
    unsigned kj_incoming_sequence = 0;     // KJ: the last sequence received, for the move code
    unsigned kj_outgoing_sequence = 0;     // KJ: the sequence of the next packet sent
    int classic_servermodkind = 0;         // a classic server's modification: kind, version, flags
    int classic_servermodversion = 0;
    int classic_servermodflags = 0;
    char userinfo[MAX_USERINFO_STRING] = {};    // "\key\value..." sent to servers
    char connect_userinfo[MAX_USERINFO_STRING] = {};   // extra "\key\value" pairs of the connect command
    capturevideostate_t capturevideo;
    crypto_t crypto;                       // the session negotiated for the connection being made
};

// One player slot of the scoreboard.
struct player_record_t {
    char name[MAX_SCOREBOARDNAME] = {};    // first byte 0 for an empty slot
    int frags = 0;
    int colors = 0;                        // top colour x 16 + bottom colour
    int userid = 0;                        // internet-play user number
    char userinfo[MAX_USERINFO_STRING] = {};    // internet-play settings as an info string
    float entertime = 0;                   // client time the player joined
    int ping = 0;                          // milliseconds
    int packetloss = 0;                    // percent
    int movementloss = 0;                  // percent
    int spectator = 0;
    char team[8] = {};
    char skin[MAX_SCOREBOARDNAME] = {};    // "base" when none
};

// One network entity: its three network states, the effect bits of its
// current state, its interpolation history and what the renderer draws of it.
struct cl_entity_t {
    entity_state_t state_baseline;
    entity_state_t state_previous;
    entity_state_t state_current;
    int state_effects = 0;
    int updated = 0;                       // a message made its current state active
    float trail_start[3] = {};             // where the entity's last trail ended
    float prev_origin[3] = {};             // interpolation from
    float prev_angles[3] = {};
    float next_origin[3] = {};             // interpolation to
    float next_angles[3] = {};
    float lerp_start = 0;                  // client time the interpolation starts
    float lerp_span = 0;                   // seconds it runs; 0 = none
    float flash_level = 0;                 // muzzle flash, 1 when set, decays to 0
    int trail_ready = 0;                   // placed once since its history was reset
    render_entity_t render;
};

// KJ: a nail in flight, as the server's nails message places it.
struct kj_nail_t {
    float origin[3] = {};
    float angles[3] = {};
};
constexpr int KJ_MAX_NAILS = 255;

// One light style: its pattern of brightness letters.
struct cl_lightstyle_t {
    int length = 0;
    char map[MAX_STYLESTRING] = {};
};

// Entity frames received, each with the sequence of the move being built when
// it arrived; the move sender acknowledges those of its latest moves.
struct entity_frame_ack_ring_t {
    int frames[CL_ENTITYFRAME_ACKS] = {};
    int move_sequences[CL_ENTITYFRAME_ACKS] = {};
    int next = 0;                          // the entry written next, oldest first from here
};

struct client_state_t {
    int local_game = 0;                   // connected to this process's own one-player server
    // The move being built, and the history: 0 the move of this frame, 1 the
    // last one sent, and so on.
    move_command_t cmd;
    move_command_t movecmd[CL_MAX_MOVECMDS];
    int stats[MAX_CL_STATS] = {};          // 0 health, 4 armour, 8 rockets, 9 cells, 15 items
    // Item bits of the last message and when each was picked up; the active
    // weapon of the last message and when it changed.
    int old_items = 0;
    float item_pickup_time[32] = {};
    int old_active_weapon = 0;
    float weapon_change_time = 0;
    // View values from the server: 0 newest, 1 previous, 2 interpolated.
    float net_viewangles[2][3] = {};
    float viewangles[3] = {};              // the local player's view
    float punchangle[3][3] = {};
    float punchvector[3][3] = {};
    float velocity[3][3] = {};             // the view entity's velocity
    float viewzoom[3] = {};
    int fixangle[2] = {};                  // the server set the view angles: this message, the previous
    int movement_replay = 0;               // the predicted movement is to be replayed
    double last_packet_time = 0;           // host real time slot of the last move packet
    float idealpitch = 0;
    float sensitivity_scale = 1;
    int cszh_draw_world = 0;               // the client program's drawing switches
    int cszh_draw_engine_status_bar = 0;
    int cszh_draw_crosshair = 0;
    model_t *cszh_model_precache[MAX_CL_MODELS] = {};   // model index -n is entry n - 1
    int paused = 0;                        // paused by the server
    int onground = 0;
    int inwater = 0;
    int intermission = 0;                  // 0 none, 1 intermission, 2 finale, 3 cutscene
    double completed_time = 0;             // time the level was completed
    double mtime[2] = {};                  // server time of the newest and the previous message
    double time = 0;                       // the client's clock, seconds
    double oldtime = 0;                    // time at the previous frame
    double realframetime = 0;              // wall time of the last client frame
    float last_message_time = 0;           // host real time of the last server message
    model_t *model_precache[MAX_CL_MODELS] = {};        // by model index 1..8191
    sfx_t *sound_precache[MAX_CL_SOUNDS] = {};          // by sound index 1..4095
    char model_name[MAX_CL_MODELS][MAX_CL_MODELNAME] = {};   // precache names; 1 is the level's map
    char sound_name[MAX_CL_SOUNDS][MAX_CL_MODELNAME] = {};
    char worldmessage[MAX_WORLDMESSAGE] = {};
    char worldbasename[MAX_CL_MODELNAME] = {};
    char worldname[MAX_CL_MODELNAME] = {};
    char worldnamenoextension[MAX_CL_MODELNAME] = {};
    int viewentity = 0;
    int realplayerentity = 0;              // the first view entity of the level
    int playerentity = 0;                  // the local player's entity number
    int maxclients = 0;                    // player slots of the level
    int gametype = 0;                      // 1 deathmatch
    model_t *model_bolt = nullptr;         // the beam models of the temporary entities
    model_t *model_bolt2 = nullptr;
    model_t *model_bolt3 = nullptr;
    model_t *model_beam = nullptr;
    sfx_t *sfx_wizardhit = nullptr;        // the sounds of the temporary entities
    sfx_t *sfx_hknighthit = nullptr;
    sfx_t *sfx_tink1 = nullptr;
    sfx_t *sfx_ric1 = nullptr;
    sfx_t *sfx_ric2 = nullptr;
    sfx_t *sfx_ric3 = nullptr;
    sfx_t *sfx_r_exp3 = nullptr;
    int talk2_exists = 0;                  // "sound/misc/talk2.wav" was found for this level
    model_t *worldmodel = nullptr;         // the level's map, or none
    int cdtrack = 0;
    int looptrack = 0;
    player_record_t *scores = nullptr;     // maxclients slots, or null
    // Interception of the server's ping and status replies: the text mode (0
    // none, 1 ping lines, 2 status header, 3 status player line expected, 4
    // status address line expected), the player slot expected next, and 0
    // none, 1 requested, 2 swallowing for the expecting-ping flag.
    int text_mode = 0;
    int text_player_index = 0;
    int text_expecting_ping = 0;
    entity_frame_ack_ring_t entity_frame_ack_ring;
    entityframe_database_t *entityframe_database = nullptr;       // VX1-VX3, from cls.level_pool
    entityframe4_database_t *entityframe4_database = nullptr;     // VX4, from cls.level_pool
    entityframekj_database_t *entityframekj_database = nullptr;   // from cls.level_pool
    entity_skeleton_t *entity_skeletons = nullptr;  // VX5-VX7: MAX_EDICTS slots by entity number, from cls.level_pool on first use
    float player_stand_mins[3] = {};       // the standing box other players are traced as
    float player_stand_maxs[3] = {};
    float player_crouch_mins[3] = {};
    float player_crouch_maxs[3] = {};
    cl_entity_t *entities = nullptr;       // num_entities in use
    int num_entities = 0;
    int entity_capacity = 0;               // records in entities
    render_entity_t *cszh_render_entities = nullptr;    // the client program's, from level_pool
    int cszh_render_entity_capacity = 0;
    unsigned char *entities_active = nullptr;           // one flag per entity number
    cl_entity_t *static_entities = nullptr;             // static_entity_capacity records
    int static_entity_capacity = 0;
    int num_static_entities = 0;
    cl_lightstyle_t *lightstyles = nullptr;             // lightstyle_capacity records
    int lightstyle_capacity = 0;
    int *brush_entities = nullptr;         // entity numbers whose model is a brush model
    int brush_entity_capacity = 0;
    int num_brush_entities = 0;
    unsigned char *entities_classic = nullptr;          // MAX_EDICTS marks: updated by classic updates
    int highest_classic_entity = 0;
    // Loading of the level: the next index of the loading and the checking
    // passes, the name counts + 1, and what remains to be done once.
    int model_load_index = 0;
    int model_check_index = 0;
    int model_count = 0;
    int sound_load_index = 0;
    int sound_check_index = 0;
    int sound_count = 0;
    int cszh_download_pending = 0;         // the client program is still to be checked for download
    int cszh_load_pending = 0;             // the client program is still to be started by the world setup
    int loading_begun = 0;
    int prespawn_sent = 0;
    // KJ: the server info the server sent last, and its team play. Only the
    // fullserverinfo command fills them yet.
    char kj_serverinfo[MAX_USERINFO_STRING] = {};
    int kj_teamplay = 0;
    int playermodel = 0;                   // KJ: model index of players that send none
    unsigned kj_valid_sequence = 0;        // the last snapshot usable as a delta base, 0 none
    // KJ: by move sequence mod 64, the snapshot that move asked a delta from,
    // -1 none; the move code fills it once moves are sent.
    int kj_delta_sequence[KJ_UPDATE_BACKUP] = {};
    // The movement variables of prediction: the server's movement stats, or
    // the client's variables when it sends none.
    int moveflags = 0;
    float movevars_wallfriction = 0;
    float movevars_waterfriction = 0;
    float movevars_friction = 0;
    float movevars_timescale = 1;
    float movevars_gravity = 800;
    float movevars_stopspeed = 0;
    float movevars_maxspeed = 320;
    float movevars_spectatormaxspeed = 0;
    float movevars_accelerate = 0;
    float movevars_airaccelerate = 0;
    float movevars_wateraccelerate = 0;
    float movevars_entgravity = 1;
    float movevars_jumpvelocity = 0;
    float movevars_edgefriction = 0;
    float movevars_maxairspeed = 0;
    float movevars_stepheight = 0;
    float movevars_airaccel_kj = 0;
    float movevars_airaccel_kj_stretchfactor = 0;
    float movevars_airaccel_sideways_friction = 0;
    float movevars_airstopaccelerate = 0;
    float movevars_airstrafeaccelerate = 0;
    float movevars_maxairstrafespeed = 0;
    float movevars_airstrafeaccel_kj = 0;
    float movevars_aircontrol = 0;
    float movevars_aircontrol_power = 2;
    float movevars_aircontrol_penalty = 0;
    float movevars_bunny_airforwardaccel = 0;
    float movevars_bunny_accel = 0;
    float movevars_bunny_topspeed = 0;
    float movevars_bunny_turnaccel = 0;
    float movevars_bunny_backtosideratio = 0;
    float movevars_ticrate = 0;            // seconds per server tick
    float movevars_airspeedlimit_nonkj = 0;
    // The prediction's result: predicted this frame, and where to draw the player.
    int movement_predicted = 0;
    float movement_origin[3] = {};
    float movement_velocity[3] = {};
    float damage_cshift_percent = 0;       // strength of the damage colour shift, percent
    float motionbluralpha = 0;             // the motion blur's opacity this frame, set by the renderer
    int cszh_loaded = 0;                   // a client game program runs
    int cszh_paused = 0;                   // the client game program asked for a pause
    world_t world;                         // its area grid holds the client game's entities
    // Input: the client program's pointer mode and pitch recentering (driven
    // by the input, applied by the view).
    int cszh_wants_mouse_position = 0;     // the program takes the mouse as a pointer, not as steering
    float pitchdrift_velocity = 0;         // degrees per second
    int pitchdrift_nodrift = 0;            // stopped; starts again only after running forward
    float pitchdrift_driftmove = 0;        // seconds of running forward while stopped
    double pitchdrift_laststop = 0;        // client time of the last stop
    // KJ: the server count the sign-on commands carry, the lists' indices of
    // the built-in models, the intermission's view, the nails of the last
    // message, the weapon kick (a pitch offset in degrees, 0 or negative) and
    // whether the message being read held a player info.
    int kj_servercount = 0;
    int kj_modelindex_spike = 0;
    int kj_modelindex_flag = 0;
    int kj_modelindex_explosion = 0;
    float kj_intermission_origin[3] = {};
    float kj_intermission_angles[3] = {};
    kj_nail_t kj_nails[KJ_MAX_NAILS];
    int kj_num_nails = 0;
    float kj_weaponkick = 0;
    int kj_playerinfo_seen = 0;
    // Short-lived things of the world update and the scene, from level_pool.
    cl_entity_t viewmodel_entity;          // the weapon model
    cl_effect_t *effects = nullptr;
    int effect_capacity = 0;
    int num_effects = 0;                   // one more than the highest slot in use
    beam_t *beams = nullptr;
    int beam_capacity = 0;
    int num_beams = 0;
    cl_dlight_t *dlights = nullptr;
    int dlight_capacity = 0;
    int num_dlights = 0;
    particle_t *particles = nullptr;
    int particle_capacity = 0;
    int num_particles = 0;
    cl_decal_t *decals = nullptr;
    int decal_capacity = 0;
    int num_decals = 0;
    unsigned int decal_sequence = 0;       // numbers every queued splat, shared with the classic decals
    cl_locnode_t *locnodes = nullptr;      // the map's named locations, in file and insertion order
};

extern client_persistent_t cls;
extern client_state_t cl;
