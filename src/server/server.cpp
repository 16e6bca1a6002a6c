// server.cpp - the server's records and variables, and the broadcast flush.
#include "server/server.h"

// Holds the server's global records, registers its console variables and hands gathered broadcasts
// to the clients. Each variable is defined with its default text and listed again in a table that
// SV_RegisterVariables walks, so a new one needs both a definition and a table entry.
// SV_FlushBroadcastMessages appends the bytes waiting in sv.broadcast to the unreliable message of
// the clients that have begun, then empties the buffer. The two records meet there: sv holds the
// pending bytes, svs the client slots and their count.
constinit server_t sv = {};
constinit server_persistent_t svs = {};
constinit mempool_t *sv_mempool = nullptr;


// The values stand in the order flags, name, default text, description; defaults are text even
// where a number is meant. With constinit the compiler rejects a definition that would need work
// at run time, so the variables are ready before any dynamic initialiser runs.
constinit cvar_t sv_worldmessage = {CVAR_READONLY, "sv_worldmessage", "", "title of the current level"};
// This and the next two describe one path at different lengths: for maps/start.bsp they would hold
// "maps/start.bsp", "maps/start" and "start".
constinit cvar_t sv_worldname = {CVAR_READONLY, "sv_worldname", "", "path of the current level's map"};
constinit cvar_t sv_worldnamenoextension = {CVAR_READONLY, "sv_worldnamenoextension", "",
    "path of the current level's map without its extension"};
constinit cvar_t sv_worldbasename = {CVAR_READONLY, "sv_worldbasename", "",
    "name of the current level's map without \"maps/\" and extension"};
constinit cvar_t cszh_progname = {0, "cszh_progname", "csprogs.dat", "client game program file the server offers"};
// A CRC-16 lies between 0 and 65535, so -1 cannot be mistaken for a real one, whereas 0 could.
constinit cvar_t cszh_progcrc = {CVAR_READONLY, "cszh_progcrc", "-1",
    "CRC-16 of the client game program the server offers; -1 none"};
// Marks "none" like the checksum above; 0 would be the size of an empty file.
constinit cvar_t cszh_progsize = {CVAR_READONLY, "cszh_progsize", "-1",
    "size in bytes of the client game program the server offers; -1 none"};
constinit cvar_t cszh_usedemoprogs = {0, "cszh_usedemoprogs", "1",
    "records the client game program into demos so that they play back with it"};
// The sense is negative: 1 keeps quiet, 0 lets the notices through.
constinit cvar_t sv_disablenotify = {0, "sv_disablenotify", "1",
    "keeps changes of announced variables from being told to the players"};
constinit cvar_t coop = {0, "coop", "0", "cooperative play; it turns deathmatch off at the next level"};
constinit cvar_t deathmatch = {0, "deathmatch", "0",
    "deathmatch play; the game program gives its values their meaning"};
constinit cvar_t fraglimit = {CVAR_NOTIFY, "fraglimit", "0",
    "ends the level when a player reaches this many frags; 0 no limit"};
constinit cvar_t gamecfg = {0, "gamecfg", "0", "a setting the game program reads"};
constinit cvar_t noexit = {CVAR_NOTIFY, "noexit", "0", "keeps players from leaving the level through its exits"};
constinit cvar_t nomonsters = {0, "nomonsters", "0", "spawns no monsters"};
constinit cvar_t pausable = {0, "pausable", "1", "lets players pause the game"};
constinit cvar_t pr_checkextension = {CVAR_READONLY, "pr_checkextension", "1",
    "the server offers the game program its extension list"};
constinit cvar_t samelevel = {CVAR_NOTIFY, "samelevel", "0", "exits restart the same level"};
// Rounding turns 1.4 into 1 and 2.6 into 3. A change made during a level waits for the next start.
constinit cvar_t skill = {0, "skill", "1",
    "difficulty, rounded at each level start: 0 easy, 1 normal, 2 hard, 3 hardest"};
// A factor on game time: 0.5 is half speed, 2 is double, and 1.0 leaves time unchanged.
constinit cvar_t slowmo = {0, "slowmo", "1.0", "game speed factor"};
constinit cvar_t sv_accelerate = {0, "sv_accelerate", "10", "ground acceleration of players"};
// A cosine is at most 1, so no direction can reach 2, and that value serves as off. Smaller values
// aim wider: 0.93 allows about 21.6 degrees, 1 only straight ahead.
constinit cvar_t sv_aim = {CVAR_SAVE, "sv_aim", "2",
    "vertical auto-aim: the cosine of the widest angle aimed at; 2 off"};
constinit cvar_t sv_airaccel_kj = {0, "sv_airaccel_kj", "1", "air acceleration in the internet-play style"};
constinit cvar_t sv_airaccel_kj_stretchfactor = {0, "sv_airaccel_kj_stretchfactor", "0",
    "how far the internet-play air acceleration stretches with speed"};
constinit cvar_t sv_airaccel_sideways_friction = {0, "sv_airaccel_sideways_friction", "",
    "friction against sideways movement in the air; empty: none"};
// Part of a chain of fallbacks: -1 here refers to sv_accelerate, and 0 in the next two refers back
// to this one. At the defaults all three therefore end at 10. A 0 here is a real value, not a
// fallback.
constinit cvar_t sv_airaccelerate = {0, "sv_airaccelerate", "-1", "air acceleration of players; -1: sv_accelerate"};
constinit cvar_t sv_airstopaccelerate = {0, "sv_airstopaccelerate", "0",
    "air acceleration against the direction of movement; 0: sv_airaccelerate"};
constinit cvar_t sv_airstrafeaccelerate = {0, "sv_airstrafeaccelerate", "0",
    "air acceleration while strafing; 0: sv_airaccelerate"};
// Here 0 means no limit, unlike the two variables above, where 0 borrows another variable's value.
constinit cvar_t sv_maxairstrafespeed = {0, "sv_maxairstrafespeed", "0",
    "speed limit while strafing in the air; 0 none"};
constinit cvar_t sv_airstrafeaccel_kj = {0, "sv_airstrafeaccel_kj", "0",
    "internet-play style air acceleration while strafing"};
constinit cvar_t sv_airspeedlimit_nonkj = {0, "sv_airspeedlimit_nonkj", "0",
    "air speed limit of the other styles; 0 none"};
constinit cvar_t sv_aircontrol = {0, "sv_aircontrol", "0", "steering in the air"};
// An exponent: at 2 a factor of 0.5 counts as 0.25, while at 1 it stays 0.5.
constinit cvar_t sv_aircontrol_power = {0, "sv_aircontrol_power", "2", "exponent of the steering in the air"};
constinit cvar_t sv_aircontrol_penalty = {0, "sv_aircontrol_penalty", "0", "speed lost by steering in the air"};
// The general switch, on by default. The four variables below each open a further class of files
// and are off by default, so a class has to be allowed by name.
constinit cvar_t sv_allowdownloads = {0, "sv_allowdownloads", "1", "clients may download files from the server"};
constinit cvar_t sv_allowdownloads_archive = {0, "sv_allowdownloads_archive", "0", "clients may download pack files"};
constinit cvar_t sv_allowdownloads_config = {0, "sv_allowdownloads_config", "0",
    "clients may download configuration files"};
constinit cvar_t sv_allowdownloads_dlcache = {0, "sv_allowdownloads_dlcache", "0",
    "clients may download files of the download cache"};
constinit cvar_t sv_allowdownloads_inarchive = {0, "sv_allowdownloads_inarchive", "0",
    "clients may download files that lie in pack files"};
// The trade-off is cells per object against objects per cell. An object 512 units wide touches 4
// or 5 cells along an axis at 128, but 8 or 9 at 64, while smaller cells hold fewer small objects
// to test.
constinit cvar_t sv_areagrid_mingridsize = {CVAR_NOTIFY, "sv_areagrid_mingridsize", "128",
    "minimum areagrid cell size, smaller values work better for lots of small objects, higher values for large objects"};
constinit cvar_t sv_checkforpacketsduringsleep = {0, "sv_checkforpacketsduringsleep", "0",
    "while idle, waits on the network sockets so that a packet ends the sleep at once"};
constinit cvar_t sv_clmovement_enable = {0, "sv_clmovement_enable", "1",
    "clients move their own players between server frames"};
// A ping is not negative, so at 0 no client falls below the limit and none loses prediction
// through it.
constinit cvar_t sv_clmovement_minping = {0, "sv_clmovement_minping", "0",
    "clients with a lower ping do not predict their movement"};
// Given in milliseconds, unlike the input timeout below, which is in seconds; 1000 is one second.
constinit cvar_t sv_clmovement_minping_disabletime = {0, "sv_clmovement_minping_disabletime", "1000",
    "milliseconds prediction stays off after the ping fell below sv_clmovement_minping"};
// At the default sys_ticrate 0.2 seconds is a little over 14 server frames.
constinit cvar_t sv_clmovement_inputtimeout = {0, "sv_clmovement_inputtimeout", "0.2",
    "seconds a player keeps moving without fresh input"};
constinit cvar_t sv_cullentities_nevercullbmodels = {0, "sv_cullentities_nevercullbmodels", "0",
    "brush entities are always sent"};
constinit cvar_t sv_cullentities_pvs = {0, "sv_cullentities_pvs", "1",
    "entities outside the potentially visible set are not sent"};
constinit cvar_t sv_cullentities_stats = {0, "sv_cullentities_stats", "0", "prints entity culling statistics"};
// Off by default, so the variables below that tune the traces matter once this is set. The test of
// the potentially visible set above is separate and on by default.
constinit cvar_t sv_cullentities_trace = {0, "sv_cullentities_trace", "0",
    "entities no trace line reaches are not sent"};
// Traces from a randomly displaced eye point can miss an entity that is in sight. The holding time
// bridges such misses so that the entity does not flicker: 1 second is 72 frames at the default
// sys_ticrate.
constinit cvar_t sv_cullentities_trace_delay = {0, "sv_cullentities_trace_delay", "1",
    "seconds an entity stays visible after its last successful trace"};
// Shorter than for other entities, so a player who goes out of sight stops being sent sooner,
// after about 14 frames at the default sys_ticrate.
constinit cvar_t sv_cullentities_trace_delay_players = {0, "sv_cullentities_trace_delay_players", "0.2",
    "the same for players"};
constinit cvar_t sv_cullentities_trace_enlarge = {0, "sv_cullentities_trace_enlarge", "0",
    "grows each entity's box for the culling traces"};
constinit cvar_t sv_cullentities_trace_eyejitter = {0, "sv_cullentities_trace_eyejitter", "16",
    "random displacement of the traces' eye point"};
constinit cvar_t sv_cullentities_trace_entityocclusion = {0, "sv_cullentities_trace_entityocclusion", "0",
    "entities hide what lies behind them"};
constinit cvar_t sv_cullentities_trace_prediction = {0, "sv_cullentities_trace_prediction", "1",
    "traces also start from where the player will be"};
// A player at the default sv_maxspeed of 320 covers 64 units in this time, which is how far ahead
// the second eye point may lie.
constinit cvar_t sv_cullentities_trace_prediction_time = {0, "sv_cullentities_trace_prediction_time", "0.2",
    "seconds of that prediction"};
constinit cvar_t sv_cullentities_trace_samples = {0, "sv_cullentities_trace_samples", "2",
    "traces per entity and frame"};
constinit cvar_t sv_cullentities_trace_samples_extra = {0, "sv_cullentities_trace_samples_extra", "2",
    "traces for entities that just became hidden"};
// Cost grows with entities times samples: 10 entities and 4 players at the defaults make about 10
// * 2 + 4 * 8 = 52 traces for one viewer, leaving the extra ones aside.
constinit cvar_t sv_cullentities_trace_samples_players = {0, "sv_cullentities_trace_samples_players", "8",
    "traces for players"};
constinit cvar_t sv_debugmove = {CVAR_NOTIFY, "sv_debugmove", "0",
    "disables collision detection optimizations for debugging purposes"};
constinit cvar_t sv_echobprint = {CVAR_SAVE, "sv_echobprint", "1",
    "prints messages broadcast to the players on the console of a dedicated server"};
constinit cvar_t edgefriction = {0, "edgefriction", "1", "extra friction near ledges"};
constinit cvar_t sv_entpatch = {0, "sv_entpatch", "1",
    "replaces a map's entities by those of maps/<map>.ent when it exists"};
constinit cvar_t sv_fixedframeratesingleplayer = {0, "sv_fixedframeratesingleplayer", "1",
    "0: a single-player server runs one frame per client frame instead of frames of sys_ticrate"};
constinit cvar_t sv_freezenonclients = {CVAR_NOTIFY, "sv_freezenonclients", "0",
    "stops time and every entity but the players"};
constinit cvar_t sv_friction = {CVAR_NOTIFY, "sv_friction", "4", "ground friction of players"};
constinit cvar_t sv_gameplayfix_blowupfallenzombies = {0, "sv_gameplayfix_blowupfallenzombies", "1",
    "dead bodies can be gibbed even when they lie on the ground"};
constinit cvar_t sv_gameplayfix_consistentplayerprethink = {0, "sv_gameplayfix_consistentplayerprethink", "0",
    "every player's pre-think runs before any player moves"};
// At the default frame length the first move comes about 14 milliseconds later than the shot.
constinit cvar_t sv_gameplayfix_delayprojectiles = {0, "sv_gameplayfix_delayprojectiles", "1",
    "projectiles fired this frame first move in the next frame"};
constinit cvar_t sv_gameplayfix_droptofloorstartsolid = {0, "sv_gameplayfix_droptofloorstartsolid", "1",
    "dropping to the floor works for entities that start inside a solid"};
constinit cvar_t sv_gameplayfix_droptofloorstartsolid_nudgetocorrect = {0, "sv_gameplayfix_droptofloorstartsolid_nudgetocorrect", "1",
    "such entities are first nudged out of the solid before they drop"};
constinit cvar_t sv_gameplayfix_easierwaterjump = {0, "sv_gameplayfix_easierwaterjump", "1",
    "jumping out of water is easier"};
// For a box reaching 16 units from an origin 110 units away, the near side is 94 units away: a
// search of radius 100 finds it by its box but not by its origin.
constinit cvar_t sv_gameplayfix_findradiusdistancetobox = {0, "sv_gameplayfix_findradiusdistancetobox", "1",
    "radius searches measure to the entity's box, not its origin"};
// Adding a whole frame's gravity to the speed and then moving makes the fall depend on the frame
// length. With 800 units per second squared, one second gives 440 units in frames of 0.1 s and
// about 405.6 in frames of 1/72 s, where the exact fall is 400.
constinit cvar_t sv_gameplayfix_gravityunaffectedbyticrate = {0, "sv_gameplayfix_gravityunaffectedbyticrate", "0",
    "gravity gives the same fall at every sys_ticrate"};
constinit cvar_t sv_gameplayfix_grenadebouncedownslopes = {0, "sv_gameplayfix_grenadebouncedownslopes", "1",
    "bouncing objects slide down slopes instead of sticking"};
// Matters when the interval between thinks is shorter than a frame: at 1/72 s per frame, an entity
// that thinks every 0.005 s comes due two or three times in each.
constinit cvar_t sv_gameplayfix_multiplethinksperframe = {0, "sv_gameplayfix_multiplethinksperframe", "1",
    "an entity may think several times in one frame"};
constinit cvar_t sv_gameplayfix_noairborncorpse = {0, "sv_gameplayfix_noairborncorpse", "1",
    "corpses left in the air fall to the ground"};
constinit cvar_t sv_gameplayfix_noairborncorpse_allowsuspendeditems = {0, "sv_gameplayfix_noairborncorpse_allowsuspendeditems", "1",
    "items placed in the air stay where they are"};
constinit cvar_t sv_gameplayfix_nudgeoutofsolid = {0, "sv_gameplayfix_nudgeoutofsolid", "0",
    "entities stuck in a solid are pushed out of it"};
// This is 1/32, a power of two, so a float holds it exactly.
constinit cvar_t sv_gameplayfix_nudgeoutofsolid_separation = {0, "sv_gameplayfix_nudgeoutofsolid_separation", "0.03125",
    "distance kept from the surface after such a push"};
constinit cvar_t sv_gameplayfix_z2airaccelerate = {0, "sv_gameplayfix_z2airaccelerate", "0",
    "air acceleration in the second map format's game style"};
constinit cvar_t sv_gameplayfix_nogravityonground = {0, "sv_gameplayfix_nogravityonground", "0",
    "no gravity is applied to entities standing on the ground"};
constinit cvar_t sv_gameplayfix_setmodelrealbox = {0, "sv_gameplayfix_setmodelrealbox", "1",
    "setting a model gives the entity the model's real bounds"};
constinit cvar_t sv_gameplayfix_slidemoveprojectiles = {0, "sv_gameplayfix_slidemoveprojectiles", "1",
    "projectiles slide along the surfaces they hit"};
constinit cvar_t sv_gameplayfix_stepdown = {0, "sv_gameplayfix_stepdown", "0",
    "walking players step down stairs instead of falling"};
constinit cvar_t sv_gameplayfix_stepmultipletimes = {0, "sv_gameplayfix_stepmultipletimes", "0",
    "a move may climb several steps"};
constinit cvar_t sv_gameplayfix_nostepmoveonsteepslopes = {0, "sv_gameplayfix_nostepmoveonsteepslopes", "0",
    "no stepping up on slopes too steep to stand on"};
constinit cvar_t sv_gameplayfix_swiminbmodels = {0, "sv_gameplayfix_swiminbmodels", "1",
    "water inside moving brush models can be swum in"};
constinit cvar_t sv_gameplayfix_upwardvelocityclearsongroundflag = {0, "sv_gameplayfix_upwardvelocityclearsongroundflag", "1",
    "moving upwards leaves the ground"};
constinit cvar_t sv_gameplayfix_downtracesupportsongroundflag = {0, "sv_gameplayfix_downtracesupportsongroundflag", "1",
    "a trace downwards keeps an entity on the ground"};
constinit cvar_t sv_gameplayfix_z1bsptracelinereportstexture = {0, "sv_gameplayfix_z1bsptracelinereportstexture", "1",
    "enables mods to get accurate trace_texture results on z1bsp by using a surface-hitting traceline "
    "implementation rather than the standard solidbsp method, z3bsp always reports texture accurately"};
// Players and other entities have separate switches, so one can be turned off without the other.
constinit cvar_t sv_gameplayfix_unstickplayers = {0, "sv_gameplayfix_unstickplayers", "1",
    "players stuck in a solid are moved out of it"};
constinit cvar_t sv_gameplayfix_unstickentities = {0, "sv_gameplayfix_unstickentities", "1",
    "entities stuck in a solid are moved out of it"};
constinit cvar_t sv_gameplayfix_fixedcheckwatertransition = {0, "sv_gameplayfix_fixedcheckwatertransition", "1",
    "entering and leaving water is detected on every move"};
constinit cvar_t sv_gravity = {CVAR_NOTIFY, "sv_gravity", "800", "gravity in units per second squared"};
constinit cvar_t sv_init_frame_count = {0, "sv_init_frame_count", "2",
    "physics frames run when a level starts, to settle its entities"};
constinit cvar_t sv_idealpitchscale = {0, "sv_idealpitchscale", "0.8", "how much slopes tilt the view"};
constinit cvar_t sv_jumpstep = {CVAR_NOTIFY, "sv_jumpstep", "0", "players can climb steps while jumping"};
// With the default sv_gravity a jump rises 270 * 270 / (2 * 800), about 45.6 units, and lands on
// level ground after 0.675 seconds. Changing either variable changes which ledges players can
// reach.
constinit cvar_t sv_jumpvelocity = {0, "sv_jumpvelocity", "270", "upward speed of a jump"};
constinit cvar_t sv_legacy_bbox_expand = {0, "sv_legacy_bbox_expand", "1",
    "grows every linked box by 1 (items by 15 sideways)"};
constinit cvar_t sv_maxairspeed = {0, "sv_maxairspeed", "30", "speed limit in the air"};
// The unit is bytes, not bits: the default is 8 megabits per second, or about 13889 bytes for each
// frame at the default sys_ticrate.
constinit cvar_t sv_maxrate = {CVAR_SAVE | CVAR_NOTIFY, "sv_maxrate", "1000000",
    "highest rate in bytes per second a client may ask for"};
constinit cvar_t sv_maxspeed = {CVAR_NOTIFY, "sv_maxspeed", "320", "speed limit on the ground"};
// Also bounds how far an entity gets in one frame: 2000 units per second is about 27.8 units in
// 1/72 s, but 200 units in a frame of 0.1 s.
constinit cvar_t sv_maxvelocity = {CVAR_NOTIFY, "sv_maxvelocity", "2000", "speed limit of every entity"};
constinit cvar_t sv_nostep = {CVAR_NOTIFY, "sv_nostep", "0", "no stepping up stairs"};
constinit cvar_t sv_playerphysicszh = {CVAR_NOTIFY, "sv_playerphysicszh", "1",
    "the game program's SV_PlayerPhysics moves the players when it has one"};
constinit cvar_t sv_progs = {0, "sv_progs", "progs.dat", "server game program file"};
constinit cvar_t sv_protocolname = {0, "sv_protocolname", "VX7", "protocol of the next level"};
// A fixed seed repeats the same sequence from each level start, which makes two runs comparable.
constinit cvar_t sv_random_seed = {0, "sv_random_seed", "",
    "seeds the random numbers at each level start, for debugging and benchmarks; empty: real random numbers"};
constinit cvar_t sv_ratelimitlocalplayer = {0, "sv_ratelimitlocalplayer", "0",
    "the local player's datagrams are rate-limited too"};
constinit cvar_t sv_sound_land = {0, "sv_sound_land", "demon/dland2.wav", "sound of a landing monster"};
constinit cvar_t sv_sound_watersplash = {0, "sv_sound_watersplash", "misc/h2ohit1.wav",
    "sound of an entity entering or leaving water"};
constinit cvar_t sv_stepheight = {CVAR_NOTIFY, "sv_stepheight", "18", "highest step a walking entity climbs"};
constinit cvar_t sv_stopspeed = {CVAR_NOTIFY, "sv_stopspeed", "100", "speed below which friction stops a player"};
constinit cvar_t sv_wallfriction = {CVAR_NOTIFY, "sv_wallfriction", "1", "friction against walls"};
// Uses -1 for the fallback, as the next one does, so that 0 stays usable as a real value. At the
// defaults water takes 10 from sv_accelerate and 4 from sv_friction.
constinit cvar_t sv_wateraccelerate = {0, "sv_wateraccelerate", "-1", "acceleration in water; -1: sv_accelerate"};
constinit cvar_t sv_waterfriction = {CVAR_NOTIFY, "sv_waterfriction", "-1", "friction in water; -1: sv_friction"};
constinit cvar_t sv_warsowbunny_airforwardaccel = {0, "sv_warsowbunny_airforwardaccel", "1.00001",
    "forward acceleration in the air of the bunny-hop style"};
constinit cvar_t sv_warsowbunny_accel = {0, "sv_warsowbunny_accel", "0.1585", "acceleration of the bunny-hop style"};
constinit cvar_t sv_warsowbunny_topspeed = {0, "sv_warsowbunny_topspeed", "925",
    "speed limit of the bunny-hop style"};
constinit cvar_t sv_warsowbunny_turnaccel = {0, "sv_warsowbunny_turnaccel", "0",
    "turning acceleration of the bunny-hop style; 0 off"};
constinit cvar_t sv_warsowbunny_backtosideratio = {0, "sv_warsowbunny_backtosideratio", "0.8",
    "how much less backwards than sideways acceleration the bunny-hop style gives"};
constinit cvar_t sv_onlycszhnetworking = {0, "sv_onlycszhnetworking", "0",
    "only entities with a SendEntity function are sent"};
constinit cvar_t sv_areadebug = {0, "sv_areadebug", "0", "prints the area-grid searches"};
// The default is 1/72 second rounded to seven places, so 72 frames a second. A larger number means
// longer and fewer frames.
constinit cvar_t sys_ticrate = {CVAR_SAVE, "sys_ticrate", "0.0138889",
    "server frame length in seconds; 0 = as fast as possible"};
constinit cvar_t teamplay = {CVAR_NOTIFY, "teamplay", "0",
    "team play; the game program gives its values their meaning"};
// Counted in minutes, where most other times here are in seconds: 20 is 1200 seconds.
constinit cvar_t timelimit = {CVAR_NOTIFY, "timelimit", "0", "ends the level after this many minutes; 0 no limit"};
constinit cvar_t sv_threaded = {0, "sv_threaded", "0", "runs the server in a thread of its own"};
// The CVAR_SAVE flag is what carries these five over to the next run; the scratch variables below
// lack it.
constinit cvar_t saved1 = {CVAR_SAVE, "saved1", "0", "storage for the game program, saved in config.cfg"};
constinit cvar_t saved2 = {CVAR_SAVE, "saved2", "0", "storage for the game program, saved in config.cfg"};
constinit cvar_t saved3 = {CVAR_SAVE, "saved3", "0", "storage for the game program, saved in config.cfg"};
constinit cvar_t saved4 = {CVAR_SAVE, "saved4", "0", "storage for the game program, saved in config.cfg"};
constinit cvar_t savedgamecfg = {CVAR_SAVE, "savedgamecfg", "0", "storage for the game program, saved in config.cfg"};
constinit cvar_t scratch1 = {0, "scratch1", "0", "storage for the game program"};
constinit cvar_t scratch2 = {0, "scratch2", "0", "storage for the game program"};
constinit cvar_t scratch3 = {0, "scratch3", "0", "storage for the game program"};
constinit cvar_t scratch4 = {0, "scratch4", "0", "storage for the game program"};
constinit cvar_t temp1 = {0, "temp1", "0", "storage for the game program"};
constinit cvar_t vdlx00 = {0, "vdlx00", "0", "storage for the game program"};
constinit cvar_t vdlx01 = {0, "vdlx01", "0", "storage for the game program"};
constinit cvar_t vdlx02 = {0, "vdlx02", "0", "storage for the game program"};
constinit cvar_t vdlx03 = {0, "vdlx03", "0", "storage for the game program"};
constinit cvar_t vdlx04 = {0, "vdlx04", "0", "storage for the game program"};
constinit cvar_t vdlx05 = {0, "vdlx05", "0", "storage for the game program"};
constinit cvar_t vdlx06 = {0, "vdlx06", "0", "storage for the game program"};
constinit cvar_t vdlx07 = {0, "vdlx07", "0", "storage for the game program"};
constinit cvar_t vdlx08 = {0, "vdlx08", "0", "storage for the game program"};
constinit cvar_t vdlx09 = {0, "vdlx09", "0", "storage for the game program"};
constinit cvar_t vdlx10 = {0, "vdlx10", "0", "storage for the game program"};
constinit cvar_t vdlx11 = {0, "vdlx11", "0", "storage for the game program"};
constinit cvar_t vdlx12 = {0, "vdlx12", "0", "storage for the game program"};
constinit cvar_t vdlx13 = {0, "vdlx13", "0", "storage for the game program"};
constinit cvar_t vdlx14 = {0, "vdlx14", "0", "storage for the game program"};
constinit cvar_t vdlx15 = {0, "vdlx15", "0", "storage for the game program"};
constinit cvar_t vdlx16 = {0, "vdlx16", "0", "storage for the game program"};
constinit cvar_t vdlx17 = {0, "vdlx17", "0", "storage for the game program"};
constinit cvar_t vdlx18 = {0, "vdlx18", "0", "storage for the game program"};
constinit cvar_t vdlx19 = {0, "vdlx19", "0", "storage for the game program"};
// Starts at 1, unlike the storage variables before it, which start at 0.
constinit cvar_t cutscene = {0, "cutscene", "1", "storage for the game program"};
constinit cvar_t sv_autodemo_perclient = {CVAR_SAVE, "sv_autodemo_perclient", "0",
    "records a demo of every client that connects"};
// The fields run from year to minute, each of fixed width, so sorting the names also sorts the
// demos by time. The slash puts them in a folder of their own.
constinit cvar_t sv_autodemo_perclient_nameformat = {CVAR_SAVE, "sv_autodemo_perclient_nameformat", "sv_autodemos/%Y-%m-%d_%H-%M",
    "strftime format of those demos' names"};
constinit cvar_t sv_autodemo_perclient_discardable = {CVAR_SAVE, "sv_autodemo_perclient_discardable", "0",
    "lets the game program discard such a demo"};
constinit cvar_t halflifebsp = {0, "halflifebsp", "0", "the level's map is of the Half-Life format"};
constinit cvar_t sv_mapformat_is_tolva2 = {0, "sv_mapformat_is_tolva2", "0",
    "the level's map is of the second game's format"};
constinit cvar_t sv_mapformat_is_tolva3 = {0, "sv_mapformat_is_tolva3", "0",
    "the level's map is of the third game's format"};

// In the order SV_Init registers them.
static cvar_t *const sv_variables[] = {
    &sv_worldmessage, &sv_worldname, &sv_worldnamenoextension, &sv_worldbasename, &cszh_progname, &cszh_progcrc,
    &cszh_progsize, &cszh_usedemoprogs, &sv_disablenotify, &coop, &deathmatch, &fraglimit, &gamecfg, &noexit,
    &nomonsters, &pausable, &pr_checkextension, &samelevel, &skill, &slowmo, &sv_accelerate, &sv_aim,
    &sv_airaccel_kj, &sv_airaccel_kj_stretchfactor, &sv_airaccel_sideways_friction, &sv_airaccelerate,
    &sv_airstopaccelerate, &sv_airstrafeaccelerate, &sv_maxairstrafespeed, &sv_airstrafeaccel_kj,
    &sv_airspeedlimit_nonkj, &sv_aircontrol, &sv_aircontrol_power, &sv_aircontrol_penalty, &sv_allowdownloads,
    &sv_allowdownloads_archive, &sv_allowdownloads_config, &sv_allowdownloads_dlcache,
    &sv_allowdownloads_inarchive, &sv_areagrid_mingridsize, &sv_checkforpacketsduringsleep,
    &sv_clmovement_enable, &sv_clmovement_minping, &sv_clmovement_minping_disabletime,
    &sv_clmovement_inputtimeout, &sv_cullentities_nevercullbmodels, &sv_cullentities_pvs,
    &sv_cullentities_stats, &sv_cullentities_trace, &sv_cullentities_trace_delay,
    &sv_cullentities_trace_delay_players, &sv_cullentities_trace_enlarge, &sv_cullentities_trace_eyejitter,
    &sv_cullentities_trace_entityocclusion, &sv_cullentities_trace_prediction,
    &sv_cullentities_trace_prediction_time, &sv_cullentities_trace_samples,
    &sv_cullentities_trace_samples_extra, &sv_cullentities_trace_samples_players, &sv_debugmove, &sv_echobprint,
    &edgefriction, &sv_entpatch, &sv_fixedframeratesingleplayer, &sv_freezenonclients, &sv_friction,
    &sv_gameplayfix_blowupfallenzombies, &sv_gameplayfix_consistentplayerprethink,
    &sv_gameplayfix_delayprojectiles, &sv_gameplayfix_droptofloorstartsolid,
    &sv_gameplayfix_droptofloorstartsolid_nudgetocorrect, &sv_gameplayfix_easierwaterjump,
    &sv_gameplayfix_findradiusdistancetobox, &sv_gameplayfix_gravityunaffectedbyticrate,
    &sv_gameplayfix_grenadebouncedownslopes, &sv_gameplayfix_multiplethinksperframe,
    &sv_gameplayfix_noairborncorpse, &sv_gameplayfix_noairborncorpse_allowsuspendeditems,
    &sv_gameplayfix_nudgeoutofsolid, &sv_gameplayfix_nudgeoutofsolid_separation,
    &sv_gameplayfix_z2airaccelerate, &sv_gameplayfix_nogravityonground, &sv_gameplayfix_setmodelrealbox,
    &sv_gameplayfix_slidemoveprojectiles, &sv_gameplayfix_stepdown, &sv_gameplayfix_stepmultipletimes,
    &sv_gameplayfix_nostepmoveonsteepslopes, &sv_gameplayfix_swiminbmodels,
    &sv_gameplayfix_upwardvelocityclearsongroundflag, &sv_gameplayfix_downtracesupportsongroundflag,
    &sv_gameplayfix_z1bsptracelinereportstexture, &sv_gameplayfix_unstickplayers,
    &sv_gameplayfix_unstickentities, &sv_gameplayfix_fixedcheckwatertransition, &sv_gravity,
    &sv_init_frame_count, &sv_idealpitchscale, &sv_jumpstep, &sv_jumpvelocity, &sv_legacy_bbox_expand,
    &sv_maxairspeed, &sv_maxrate, &sv_maxspeed, &sv_maxvelocity, &sv_nostep, &sv_playerphysicszh, &sv_progs,
    &sv_protocolname, &sv_random_seed, &sv_ratelimitlocalplayer, &sv_sound_land, &sv_sound_watersplash,
    &sv_stepheight, &sv_stopspeed, &sv_wallfriction, &sv_wateraccelerate, &sv_waterfriction,
    &sv_warsowbunny_airforwardaccel, &sv_warsowbunny_accel, &sv_warsowbunny_topspeed, &sv_warsowbunny_turnaccel,
    &sv_warsowbunny_backtosideratio, &sv_onlycszhnetworking, &sv_areadebug, &sys_ticrate, &teamplay, &timelimit,
    &sv_threaded, &saved1, &saved2, &saved3, &saved4, &savedgamecfg, &scratch1, &scratch2, &scratch3, &scratch4,
    &temp1, &vdlx00, &vdlx01, &vdlx02, &vdlx03, &vdlx04, &vdlx05, &vdlx06, &vdlx07, &vdlx08, &vdlx09, &vdlx10,
    &vdlx11, &vdlx12, &vdlx13, &vdlx14, &vdlx15, &vdlx16, &vdlx17, &vdlx18, &vdlx19, &cutscene,
    &sv_autodemo_perclient, &sv_autodemo_perclient_nameformat, &sv_autodemo_perclient_discardable, &halflifebsp,
    &sv_mapformat_is_tolva2, &sv_mapformat_is_tolva3,
};

// Walks the table from front to back, so the table's order is the order of registration. The loop
// takes its length from the array, so there is no count to keep up to date. The table holds
// pointers to variables that live as long as the program, so a registered pointer does not go
// stale.
void SV_RegisterVariables()
{
    for (cvar_t *var : sv_variables)
        Cvar_RegisterVariable(var);
}

// Gives each client that can take it the whole broadcast as one part of its unreliable message. A
// part is added entirely or not at all, so no client receives a message cut in the middle. The
// buffer is emptied at the end whether or not anyone took the bytes, so what a client misses here
// is not offered to it again.
void SV_FlushBroadcastMessages()
{
    // Taken once before the loop; the loop only reads the broadcast buffer, so the size holds for
    // every client.
    const int size = sv.broadcast.cursize;
    // Without this return an empty broadcast would still use up one part entry per client while
    // adding no bytes.
    if (size <= 0)
        return;
    // Goes over all slots up to maxclients, including those nobody uses; the test below sorts them
    // out.
    for (int i = 0; i < svs.maxclients; ++i) {
        server_client_t *client = svs.clients + i;
        // A client still signing on gets no broadcasts.
        if (!client->begun || !client->connection)
            continue;
        msgbuffer_t *message = &client->unreliable_message;
        // Both limits are checked before anything is written. With maxsize 1024 and cursize 1000
        // there are 24 bytes left, so a broadcast of 30 is skipped, while one of exactly 24 still
        // fits. The second test keeps the index used below under SV_MAX_UNRELIABLE_PARTS.
        if (message->maxsize - message->cursize < size || client->unreliable_part_count >= SV_MAX_UNRELIABLE_PARTS)
            continue;
        SZ_Write(message, sv.broadcast.data, size);
        // Must follow the write, since it records where the part ends, not where it starts; a part
        // begins where the one before it ended. If the message held 100 bytes in one part, a
        // broadcast of 40 stores 140 as the second end and raises the count to 2.
        client->unreliable_part_ends[client->unreliable_part_count++] = message->cursize;
    }
    // Cleared only after the loop, because every client copies from the same bytes; left
    // uncleared, the next flush would send them a second time.
    SZ_Clear(&sv.broadcast);
}
