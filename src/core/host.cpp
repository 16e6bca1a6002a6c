// host.cpp - the host: start-up in its fixed order, the frame loop with its
// clock rules and load statistics, host and system errors, the orderly
// shutdown, config.cfg, and the server's text messages to its clients.
#include "core/host.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "client/cl_demo.h"
#include "client/cl_disconnect.h"
#include "client/cl_input.h"
#include "client/cl_main.h"
#include "client/cl_meshentities.h"
#include "client/cl_world.h"
#include "client/cl_parse.h"
#include "client/client.h"
#include "client/csprogs.h"
#include "client/keys.h"
#include "client/keys_event.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host_cmd.h"
#include "core/mathlib.h"
#include "core/sys_sdl.h"
#include "core/sys_shared.h"
#include "core/thread_sdl.h"
#include "core/utf8lib.h"
#include "core/zone.h"
#include "gfx/gl_backend.h"
#include "gfx/palette.h"
#include "gfx/vid.h"
#include "gfx/vid_input.h"
#include "gfx/vid_sdl.h"
#include "menu/menu.h"
#include "models/model_shared.h"
#include "net/crypto.h"
#include "net/libcurl.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "render/gl_rmain.h"
#include "render/r_modules.h"
#include "screen/cl_screen.h"
#include "screen/view.h"
#include "server/sv_demo.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "sound/cdaudio.h"
#include "sound/cl_video.h"
#include "sound/snd_main.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_exec.h"
#include "world/collision.h"
#include "world/world.h"

// The record is constant-initialised to zeros, so no start-up code of another file can see it half
// set. The zeros matter: framecount 0 makes Host_Error end the process and keeps
// Host_WriteConfiguration from touching the saved settings until three frames have been counted.
constinit host_t host = {};
// The implicit argument of Host_ClientPrint, Host_ClientStuffText and Host_DropClient, which use
// it without a null check: set it to a slot of svs.clients before calling them.
// Host_ShutdownServer moves it through the slots and does not put the old value back.
constinit server_client_t *current_client = nullptr;

constinit cvar_t sessionid = {CVAR_READONLY, "sessionid", "", "name of the current session; always empty or beginning with \".\""};
constinit cvar_t locksession = {0, "locksession", "0", "0 no session lock, 1 lock and abort on failure, 2 lock and continue on failure"};
constinit cvar_t cl_maxphysicsframesperserverframe = {0, "cl_maxphysicsframesperserverframe", "10", "most server steps per host frame"};
constinit cvar_t host_framerate = {0, "host_framerate", "0", "fixed frame time in seconds, 0 off"};
constinit cvar_t host_speeds = {0, "host_speeds", "0", "print per-frame timing"};
constinit cvar_t host_maxwait = {0, "host_maxwait", "1000", "longest single sleep in milliseconds"};
constinit cvar_t cl_minfps = {CVAR_SAVE, "cl_minfps", "40", "quality adaptation target"};
constinit cvar_t cl_minfps_fade = {CVAR_SAVE, "cl_minfps_fade", "1", "quality adaptation speed"};
constinit cvar_t cl_minfps_qualitymax = {CVAR_SAVE, "cl_minfps_qualitymax", "1", "highest draw-distance multiplier"};
constinit cvar_t cl_minfps_qualitymin = {CVAR_SAVE, "cl_minfps_qualitymin", "0.25", "lowest draw-distance multiplier"};
constinit cvar_t cl_minfps_qualitystepmax = {CVAR_SAVE, "cl_minfps_qualitystepmax", "0.1", "largest change per frame"};
constinit cvar_t cl_minfps_qualityhysteresis = {CVAR_SAVE, "cl_minfps_qualityhysteresis", "0.05", "reduction of every increase"};
constinit cvar_t cl_minfps_qualitymultiply = {CVAR_SAVE, "cl_minfps_qualitymultiply", "0.2", "change per second of render time"};
constinit cvar_t cl_minfps_force = {0, "cl_minfps_force", "0", "adapt also in timedemo and capture"};
constinit cvar_t cl_maxfps = {CVAR_SAVE, "cl_maxfps", "0", "client frame cap, 0 unlimited"};
constinit cvar_t cl_maxfps_alwayssleep = {0, "cl_maxfps_alwayssleep", "1", "milliseconds slept each capped client frame"};
constinit cvar_t cl_maxidlefps = {CVAR_SAVE, "cl_maxidlefps", "20", "client frame cap while the window is inactive"};
constinit cvar_t developer = {CVAR_SAVE, "developer", "0", "developer messages; -1 also suppresses their buffering and logging"};
constinit cvar_t developer_extra = {0, "developer_extra", "0", "verbose developer messages"};
constinit cvar_t developer_insane = {0, "developer_insane", "0", "very verbose internal tracing"};
constinit cvar_t developer_loadfile = {0, "developer_loadfile", "0", "print name and size of every file loaded"};
constinit cvar_t developer_loading = {0, "developer_loading", "0", "print files loaded and unloaded"};
constinit cvar_t developer_entityparsing = {0, "developer_entityparsing", "0", "print entity parsing details"};
constinit cvar_t timestamps = {CVAR_SAVE, "timestamps", "0", "time stamps on console lines"};
constinit cvar_t timeformat = {CVAR_SAVE, "timeformat", "[%Y-%m-%d %H:%M:%S] ", "format of the console time stamps"};
constinit cvar_t sv_writepicture_quality = {CVAR_SAVE, "sv_writepicture_quality", "10", "quality offset of pictures written for scripts"};
constinit cvar_t r_texture_jpeg_fastpicmip = {CVAR_SAVE, "r_texture_jpeg_fastpicmip", "1", "picture mip reduction during JPEG decoding"};

// Registered after the host's commands, in this order.
static cvar_t *const host_variables[] = {
    &cl_maxphysicsframesperserverframe, &host_framerate, &host_speeds, &host_maxwait,
    &cl_minfps, &cl_minfps_fade, &cl_minfps_qualitymax, &cl_minfps_qualitymin,
    &cl_minfps_qualitystepmax, &cl_minfps_qualityhysteresis, &cl_minfps_qualitymultiply,
    &cl_minfps_force, &cl_maxfps, &cl_maxfps_alwayssleep, &cl_maxidlefps, &developer,
    &developer_extra, &developer_insane, &developer_loadfile, &developer_loading,
    &developer_entityparsing, &timestamps, &timeformat, &sv_writepicture_quality,
    &r_texture_jpeg_fastpicmip,
};

// Host_DropClient writes a slot number as one byte, which 255 slots (0 to 254) fit.
constexpr int HOST_MAXPLAYERS = 255;
// Shared by Host_ClockStep and Host_Elapsed; a step of exactly this length already counts as a
// jump.
constexpr double HOST_CLOCKJUMP = 1800;    // seconds: a forward step this long is a clock jump
// Serves four limits: the advance of one server step, the real time spent in one run of steps, the
// server time still owed at the start of a frame, and the client time handed to a frame.
constexpr double HOST_MAXFRAMETIME = 0.1;  // seconds of server or client time one frame may take
constexpr double HOST_LOADSPAN = 5;        // seconds of one server load span
constexpr double HOST_LOADWARMUP = 10;     // server seconds of a new map that are not measured
constexpr double HOST_IDLETICK = 0.0138889; // seconds: the default sys_ticrate

// Loop locals that live across frames: time still to simulate (negative when ahead).
struct host_timers_t {
    // Real time adds to both timers each frame and simulated time is taken off. Above 0 means work
    // is due; below 0 is the time left until the next step, which Host_SleepIfIdle sleeps out.
    double server_timer = 0;
    double client_timer = 0;
};
// Host_Frame copies and restores this record whole, so a field added to it is also rolled back
// when a frame is aborted.
static constinit host_timers_t host_timers = {};

// host_speeds time stamps, kept across frames; they start at the first frame,
// so that its server time is not measured from the clock's zero.
static constinit struct {
    double preinput, render, audio;
} host_speedstamps = {};

// Decides who owns the server. While a thread runs it, the main loop does not step it, parse its
// packets or touch the span_ statistics.
static bool Host_ServerThreadRuns()
{
    return svs.thread_running != 0;
}

// The server program, or null while none is loaded.
static prvm_prog_t *Host_ServerProg()
{
    // Looked up anew at each use, because an error or a shutdown can unload the program between
    // two calls.
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    return prog->loaded ? prog : nullptr;
}

// Calls a function of the server program at the server's time.
static void Host_CallServerFunction(prvm_prog_t *prog, int function, const char *missing)
{
    // The time global is a float while sv.time is kept apart from it, so it is refreshed before
    // the call. Setting self and the parameters is up to the caller.
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = float(sv.time);
    prog->execute_program(prog, function, missing);
}

// Host_ShutdownServer under the server lock while a server thread runs.
static void Host_ShutdownServerLocked()
{
    // The flag is read before locking, so without a server thread the lock is not touched at all.
    // With one, the guard holds the lock until Host_ShutdownServer is done.
    if (!Host_ServerThreadRuns()) {
        Host_ShutdownServer();
        return;
    }
    thread_lockguard_t guard(svs.server_lock);
    Host_ShutdownServer();
}

// Start-up

static const char host_startuptext[] =
    "alias startmap_sp \"map start\"\nalias startmap_dm \"map start\"\nexec tolva.rc\n";

// Editions with a startup text of their own; the rest run host_startuptext.
static constexpr struct {
    int edition;
    const char *text;
} host_editionstartup[] = {
    {5, host_startuptext},
    {6, host_startuptext},
    {12, host_startuptext},
    {14, "alias startmap_sp \"map qstart\"\nalias startmap_dm \"map qarena\"\nexec tolva.rc\n"},
    {15, "alias startmap_sp \"map mdintro\"\nalias startmap_dm \"map mdpit\"\nexec tolva.rc\n"},
    {13, "alias startmap_sp \"map start\"\nalias startmap_dm \"map start\"\nexec cindervault.rc\n"},
};

// Editions played only over the network: a client of one keeps all its slots.
static constexpr int host_multiplayeronly[] = {7, 9, 10, 16, 20};

static const char *Host_StartupText()
{
    // The first row of the running edition wins. An edition without a row falls through to
    // host_startuptext, so a new edition needs a row only when its text differs.
    for (const auto &row : host_editionstartup)
        if (row.edition == game_edition)
            return row.text;
    return host_startuptext;
}

// A positive integer after the switch replaces count; anything else ("16abc",
// "3.5", "-2") leaves it. Values past the player limit only need to stay past it.
static int Host_SwitchCount(const char *name, int count)
{
    // Reads digits one by one and holds the number at 256 once it passes that, so a long row of
    // digits cannot overflow: "99999" goes 9, 99, 256, 256, 256. The caller clamps that to 255.
    // "0" counts as no number and leaves count as it was.
    const char *value = Args_SwitchValue(name);
    if (!value || !*value)
        return count;
    int n = 0;
    for (const char *c = value; *c; c++) {
        if (*c < '0' || *c > '9')
            return count;
        n = std::min(n * 10 + (*c - '0'), HOST_MAXPLAYERS + 1);
    }
    return n > 0 ? n : count;
}

// Applied to the records before they are registered, so the value becomes their default.
static void Host_ApplyDeveloperSwitches()
{
    if (Args_FindSwitch("-developer"))
        developer.string = "1";
    // The stronger switch includes the weaker one: -developer3 sets these five variables too and
    // adds the two renderer checks below.
    if (Args_FindSwitch("-developer2") || Args_FindSwitch("-developer3"))
        for (cvar_t *var : {&developer, &developer_extra, &developer_insane, &developer_memory,
                            &developer_memorydebug})
            var->string = "1";
    if (Args_FindSwitch("-developer3"))
        gl_paranoid.string = gl_printcheckerror.string = "1";
}

static void Host_InitSession()
{
    Cvar_RegisterVariable(&sessionid);
    Cvar_RegisterVariable(&locksession);
    const char *value = Args_SwitchValue("-sessionid");
    if (!value)
        return;
    char text[1024];
    // "abc" becomes ".abc" and ".abc" stays as it is. The format is one of two constants, so a
    // percent sign in the switch's value is copied as plain text.
    Str_SNPrintf(text, sizeof(text), value[0] == '.' ? "%s" : ".%s", value);
    Cvar_SetQuick(&sessionid, text);
}

// The player count and the role of the process.
static void Host_InitPlayers()
{
    // Eight slots is the default for -dedicated and -listen without a usable number, and for a
    // client of a network-only edition; any other client gets one slot. "-dedicated 300" arrives
    // here as 256 and is clamped to 255.
    int count = 8;
    if (Args_FindSwitch("-dedicated")) {
        cls.state = CA_DEDICATED;
        count = Host_SwitchCount("-dedicated", count);
        if (Args_FindSwitch("-listen"))
            Con_Printf("Only one of -dedicated or -listen can be specified\n");
        // Set before the startup scripts run, so a script that sets sv_public has the last word.
        // The same holds for deathmatch below.
        Cvar_SetValueQuick(&sv_public, 1);
    } else {
        cls.state = CA_DISCONNECTED;
        if (Args_FindSwitch("-listen"))
            count = Host_SwitchCount("-listen", count);
        else if (std::find(std::begin(host_multiplayeronly), std::end(host_multiplayeronly), game_edition) ==
                 std::end(host_multiplayeronly))
            count = 1;
    }
    count = std::clamp(count, 1, HOST_MAXPLAYERS);
    svs.maxclients = svs.pending_maxclients = count;
    svs.clients = static_cast<server_client_t *>(
        Mem_Alloc(sv_mempool, nullptr, sizeof(server_client_t) * std::size_t(count)));
    // The block from Mem_Alloc is raw storage. Constructing the slots gives each member its
    // default value, which the record needs before its first use and before Host_ShutdownServer
    // assigns over it.
    std::uninitialized_value_construct_n(svs.clients, count);
    // More than one slot needs a multiplayer mode; deathmatch is the fallback when neither mode is
    // set.
    if (count > 1 && !deathmatch.integer && !coop.integer)
        Cvar_SetValueQuick(&deathmatch, 1);
}

static void Host_InitClient()
{
    Con_DevPrintf("Initializing client\n");
    R_Modules_RegisterCommands();
    Palette_Init();
    Menu_RegisterCommands();
    VID_Shared_Init();
    VID_Init();
    R_Renderer_Init();
    S_Init();
    CDAudio_Setup();
    Key_Init();
    CL_Init();
}

static void Host_SaveConfig_f()
{
    if (Cmd_Argc() >= 2) {
        Con_Printf("Saving to %s\n", Cmd_Argv(1));
        Host_WriteConfiguration(Cmd_Argv(1));
    } else {
        Host_SaveConfig();
    }
}

// What start-up runs when the startup scripts did not run stuffcmds.
static constexpr char host_standardscripts[] = "exec default.cfg\nexec config.cfg\nexec autoexec.cfg\nstuffcmds\n";

// stuffcmds calls seen when loadconfig queued the startup scripts; stuffcmds
// itself runs once per program, so only the count tells whether they called it.
static constinit int host_loadconfigstuffcmds = 0;

static void Host_LoadConfig_f()
{
    // The state goes back to what Cmd_SaveInitState recorded in Host_Init, and the request count
    // is noted before any script can raise it. Inserted text goes to the front of the command
    // buffer, so the startup text, inserted last, runs first; then come loadconfig_standardscripts
    // and menu_restart.
    Cmd_RestoreInitState();
    host_loadconfigstuffcmds = cmd_stuffcmdsrequests;
    Cbuf_InsertText("\nloadconfig_standardscripts\nmenu_restart\n");
    Cbuf_InsertText(Host_StartupText());
}

// Queued by loadconfig after the startup scripts: the same fallback as start-up,
// so a game without a startup script keeps its saved settings.
static void Host_LoadConfigStandardScripts_f()
{
    // Inserted rather than appended, so that the configs run before the menu_restart still waiting
    // in the buffer.
    if (cmd_stuffcmdsrequests == host_loadconfigstuffcmds)
        Cbuf_InsertText(host_standardscripts);
}

// Appends the text and runs it at once, unless a game, a demo or a connection
// attempt has started since.
static void Host_StartIfIdle(const char *fmt, const char *value)
{
    // Start-up calls this several times in a row, from the most specific request to the least;
    // once one has started something, the later calls do nothing. fmt must take exactly one
    // string.
    if (sv.active || cls.demoplayback || cls.connect_trying)
        return;
    char text[1024];
    Str_SNPrintf(text, sizeof(text), fmt, value);
    Cbuf_AddText(text);
    Cbuf_Execute();
}

// The startup scripts, then the first game, demo or menu.
static void Host_RunStartupScripts()
{
    // Run at once, because the next test depends on what the scripts did.
    Cbuf_InsertText(Host_StartupText());
    Cbuf_Execute();
    // True once a startup script has called stuffcmds. If the script is absent or leaves it out,
    // the standard configs are run here, so that saved settings and the command line still take
    // effect.
    if (!cmd_stuffcmdsrun) {
        Cbuf_AddText(host_standardscripts);
        Cbuf_Execute();
    }
    SCR_BeginLoadingScreen(true);
    if (cls.state != CA_DEDICATED)
        M_BuildVideoModeList();
    // The order is the priority: with both -benchmark and -demo given, the second is passed over
    // if the first demo has started or is running.
    static constexpr struct {
        const char *name;
        const char *fmt;
    } demoswitches[] = {
        {"-benchmark", "timedemo %s\n"},
        {"-demo", "playdemo %s\n"},
        {"-capturedemo", "playdemo %s\ncl_capturevideo 1\n"},
    };
    for (const auto &sw : demoswitches)
        if (const char *demo = Args_SwitchValue(sw.name))
            Host_StartIfIdle(sw.fmt, demo);
    // A dedicated or listen host starts a map when no demo is running. The menu after it is the
    // last resort, for a host where nothing has started.
    if (cls.state == CA_DEDICATED || Args_FindSwitch("-listen"))
        Host_StartIfIdle("%s", "startmap_dm\n");
    Host_StartIfIdle("%s", "togglemenu 1\n");
    Con_DevPrintf("========Initialized=========\n");
    // Started last, so that the scripts and the first map load run with no server thread beside
    // them. A dedicated host starts none here and runs its server from the frame loop.
    if (cls.state != CA_DEDICATED)
        SV_StartThread();
}

void Host_Init()
{
    if (Args_FindSwitch("-profilegameonly"))
        System_SetProfiling(false);
    // A benchmark gets the same random sequence on each run; other runs are seeded from the clock.
    std::srand(Args_FindSwitch("-benchmark") ? 0 : unsigned(std::time(nullptr)));
    Host_ApplyDeveloperSwitches();
    // Set before the first subsystem starts, so that it already applies to the earliest console
    // output.
    if (Args_FindSwitch("-nostdout"))
        host.nostdout = 1;

    // The order from here on is a chain of dependencies: memory before the command system, and the
    // command system before the modules that register commands and variables with it. Move a call
    // only after checking what it registers, allocates or reads.
    Memory_Init();
    Cmd_Init();
    Memory_InitCommands();
    Con_Init();
    UTF8_Init();
    Curl_InitCommands();
    Cmd_InitCommands();
    System_InitCommands();
    Args_InitCmdline();
    FS_Init_Commands();
    FS_Init_SelfPack();
    // The edition is chosen before the version line prints gamename, before FS_Init sets up the
    // directories, and before Host_InitPlayers and Host_StartupText look at game_edition.
    GameEdition_ChooseAtStartup();

    Str_SNPrintf(host.versionstring, sizeof(host.versionstring), "%s %s %s", gamename, "Linux", buildstring);
    Con_Printf("%s\n", host.versionstring);

    Math_InitReciprocals();
    FS_Init();
    Host_InitSession();

    Crypto_Init();
    Crypto_InitCommands();
    NetConn_Init();
    Curl_Init();
    PRVM_Init();
    Mod_Init();
    World_Init();
    SV_Init();
    V_Init();
    Host_InitCommands();
    Cmd_AddConsoleCommand("saveconfig", Host_SaveConfig_f,
                          "save settings to config.cfg (or a specified filename) immediately (also automatic when quitting)");
    Cmd_AddConsoleCommand("loadconfig", Host_LoadConfig_f, "reset everything and reload configs");
    Cmd_AddConsoleCommand("loadconfig_standardscripts", Host_LoadConfigStandardScripts_f,
                          "run by loadconfig after the startup scripts: exec default.cfg, config.cfg and "
                          "autoexec.cfg unless they ran stuffcmds");
    for (cvar_t *var : host_variables)
        Cvar_RegisterVariable(var);

    Host_InitPlayers();
    Thread_Init();
    // CL_Init runs for clients alone, through Host_InitClient, so a dedicated host registers the
    // disconnect command itself.
    if (cls.state == CA_DEDICATED)
        Cmd_AddConsoleCommand("disconnect", CL_Disconnect_f,
                              "disconnect from server (or disconnect all clients if running a server)");
    else
        Host_InitClient();

    // This is the state loadconfig returns to. It is taken after the registrations above and
    // before any script runs, so what scripts define or change is undone by a reload.
    Cmd_SaveInitState();
    // Host_Error cannot bring control here: framecount is still 0, so it ends the process through
    // System_Error. What is caught is a direct Host_AbortCurrentFrame, which skips the rest of
    // Host_RunStartupScripts, the server thread included.
    try {
        Host_RunStartupScripts();
    } catch (const host_error_t &) {
        // An abort while starting up ends the start-up; the frame loop begins.
    }
}

void Host_StartVideo()
{
    // The flag is set before the work, so further calls, even one made from inside VID_Start,
    // return at once.
    if (host.videostarted || cls.state == CA_DEDICATED)
        return;
    host.videostarted = 1;
    NetConn_UpdateSockets();
    VID_Start();
    CDAudio_Init();
}

void Host_UnlockSession()
{
    // May be called repeatedly. The session can be marked as locked without a lock file, so the
    // handle is tested separately.
    if (!host.sessionlocked)
        return;
    host.sessionlocked = 0;
    if (host.lockfile)
        FS_Close(host.lockfile);
    host.lockfile = nullptr;
}

// The frame's time arithmetic

double Host_ClockStep(double previous, double now)
{
    // From 10.0 to 10.016 gives 0.016. From 10.0 to 9.995 gives 0 silently, since tiny backward
    // steps are ordinary clock noise; from 10.0 to 9.0 gives 0 with a message, as does a step of
    // 1800 seconds or more. The caller takes the new reading as its reference in each case, so a
    // jump costs a single frame's time.
    const double step = now - previous;
    if (step < 0) {
        if (step < -0.01)
            Con_Printf("Host_Mingled: time stepped backwards (went from %f to %f, difference %f)\n", previous,
                       now, step);
        return 0;
    }
    if (step >= HOST_CLOCKJUMP) {
        Con_Printf("Host_Mingled: time stepped forward (went from %f to %f, difference %f)\n", previous, now,
                   step);
        return 0;
    }
    return step;
}

int Host_SleepTime(double timer)
{
    // A timer of -0.005 means the next step is due in 5 milliseconds and gives 5000 microseconds.
    // A due timer gives 0, which the caller reads as "do not sleep". host_maxwait caps the result,
    // with one second standing in for 0 or a negative value. The last max keeps a tiny
    // host_maxwait from rounding the sleep down to that special 0.
    double wait = -timer * 1000000;
    if (wait < 1)
        return 0;
    wait = std::min(wait, host_maxwait.value > 0 ? host_maxwait.value * 1000.0 : 1000000.0);
    return int(std::max(wait, 1.0));
}

host_serverstep_t Host_ServerStepPlan(double server_timer, double clienttime, bool followclient)
{
    // Three ways to step. Without a tick rate, one step takes all the time that is due. A local
    // game that follows the client steps by the client's frame time, but at least 0.01 seconds.
    // Otherwise steps have the fixed length sys_ticrate, and as many as
    // cl_maxphysicsframesperserverframe may run to catch up, within a real-time limit.
    host_serverstep_t plan;
    if (sys_ticrate.value <= 0)
        plan.advance = server_timer;
    else if (followclient)
        plan.advance = std::max(clienttime, 0.01);
    else
        plan = {.advance = sys_ticrate.value, .framelimit = cl_maxphysicsframesperserverframe.integer,
                .timelimited = true};
    // The cap is on real time, so slow motion raises it: at slowmo 0.5 a step may take 0.2 real
    // seconds, which Host_ServerFrameTime turns into 0.1 seconds of game time. The range test also
    // keeps the division away from 0.
    const double cap = slowmo.value > 0 && slowmo.value < 1 ? HOST_MAXFRAMETIME / slowmo.value : HOST_MAXFRAMETIME;
    plan.advance = std::min(plan.advance, cap);
    return plan;
}

double Host_ServerFrameTime(double advance, bool paused)
{
    // A result of 0, from a pause or a slowmo of 0, tells Host_ServerFrame to run its steps
    // without physics. host_framerate replaces the scaled time, so slowmo has no effect while it
    // is set.
    if (paused)
        return 0;
    return host_framerate.value ? double(host_framerate.value) : advance * slowmo.value;
}

int Host_ServerSteps(double *server_timer, const host_serverstep_t &plan, bool physics, double (*rawclock)())
{
    // A limit of 0 or below runs nothing and leaves the timer alone; the end of Host_RunFrame then
    // drops the time owed.
    if (plan.framelimit <= 0)
        return 0;
    const double aborttime = plan.timelimited ? rawclock() + HOST_MAXFRAMETIME : 0;
    int steps = 0;
    // At least one step runs, and the last may overshoot. With steps of 0.0138889 and 0.03 seconds
    // due, the timer goes to 0.0161, 0.0022 and -0.0117: three steps, after which the host can
    // sleep 11.7 milliseconds. The timer is lowered even without physics, or a paused server would
    // stay due forever.
    for (;;) {
        if (physics)
            SV_PhysicsFrame();
        *server_timer -= plan.advance;
        steps++;
        // When the steps themselves are slower than real time, catching up would only fall further
        // behind. After 0.1 real seconds the loop gives way, so that networking and drawing get
        // their turn.
        if (plan.framelimit > 1 && plan.timelimited && rawclock() >= aborttime)
            break;
        if (steps >= plan.framelimit || *server_timer <= 0)
            break;
    }
    return steps;
}

host_clientframe_t Host_ClientFrameTime(double clienttime, const host_clientclock_t &clock)
{
    host_clientframe_t frame;
    // Capture gives each frame exactly 1/capturefps of game time, 0.04 seconds at 25 frames per
    // second, however long it took to draw. In realtime mode the game time follows realframetime
    // instead.
    if (clock.capturing) {
        frame.realframetime = std::max(clienttime, 1 / clock.capturefps);
        frame.frametime = clock.capturerealtime ? frame.realframetime : 1 / clock.capturefps;
    } else {
        double cap = 0;
        if (clock.focused && cl_maxfps.value >= 1 && !clock.timedemo) {
            cap = cl_maxfps.value;
            frame.sleep = int(std::clamp(cl_maxfps_alwayssleep.value * 1000.0, 0.0, 100000.0));
        } else if (!clock.focused && !clock.timedemo && cl_maxidlefps.value >= 1) {
            cap = cl_maxidlefps.value;
        }
        // The frame is charged at least the cap's period. At cl_maxfps 100 and 0.004 seconds due,
        // realframetime is 0.01; Host_ClientFrame then leaves the client timer at -0.006, and that
        // debt, not this function, holds back the next frame.
        frame.realframetime = cap ? std::max(clienttime, 1 / cap) : clienttime;
        frame.frametime = frame.realframetime;
    }
    // The order of the overrides matters. The time scale comes first; a demo then applies slowmo
    // or its pause; outside a demo host_framerate replaces the scaled value, and a pause beats
    // host_framerate.
    frame.frametime *= clock.timescale;
    if (clock.demoplayback) {
        frame.frametime *= clock.demopaused ? 0 : slowmo.value;
    } else {
        if (host_framerate.value)
            frame.frametime = host_framerate.value;
        if (clock.paused)
            frame.frametime = 0;
    }
    // A timedemo measures speed, so it discards all the adjustments above and uses the time that
    // really passed.
    if (clock.timedemo)
        frame.frametime = frame.realframetime = clienttime;
    return frame;
}

double Host_CapServerTimer(double *server_timer)
{
    // A timer of 0.25 is cut to 0.1 and 0.15 is returned as lost. A timer at or below 0.1,
    // negative ones included, is left alone and loses nothing.
    const double lost = std::max(*server_timer - HOST_MAXFRAMETIME, 0.0);
    *server_timer -= lost;
    return lost;
}

// A clock reading's distance from an earlier one, 0 when the clock jumped.
static double Host_Elapsed(double since, double now)
{
    // The same rule as Host_ClockStep but without messages, so that one bad reading cannot spoil
    // the load statistics.
    const double elapsed = now - since;
    return elapsed < 0 || elapsed >= HOST_CLOCKJUMP ? 0 : elapsed;
}

// Server load statistics

static void Host_ClearServerLoad()
{
    // Clears the sums of the current span. The load_ results stay, so Host_ServerLoadString keeps
    // showing the last finished span.
    svs.span_realtime = svs.span_sleeptime = svs.span_lost = 0;
    svs.span_offset_sum = svs.span_offset_sumsq = svs.span_offset_max = 0;
    svs.span_offset_count = 0;
}

void Host_UpdateServerLoad(bool playing)
{
    // Loading and settling make the first seconds of a map untypical, so the sums are wiped on
    // each call until the map is 10 seconds old.
    if (sv.time < HOST_LOADWARMUP) {
        Host_ClearServerLoad();
        return;
    }
    if (svs.span_realtime <= HOST_LOADSPAN)
        return;
    // The span is longer than 5 seconds here, so the divisions are sound. A span of 6 seconds with
    // 4.5 asleep and 0.3 lost gives a CPU load of 0.25 and a loss of 0.05.
    svs.load_cpu = 1 - svs.span_sleeptime / svs.span_realtime;
    svs.load_lost = svs.span_lost / svs.span_realtime;
    if (svs.span_offset_count > 0) {
        // The deviation is the root of the mean square less the squared mean. Offsets of 0.01 and
        // 0.03 give a mean of 0.02, a mean square of 0.0005 and so a deviation of 0.01. A span
        // without samples keeps the earlier offset figures.
        const float samples = float(svs.span_offset_count);
        svs.load_offset_max = svs.span_offset_max;
        svs.load_offset_avg = svs.span_offset_sum / samples;
        // Rounding can take the variance a little below 0.
        svs.load_offset_sdev = std::sqrt(std::max(
            svs.span_offset_sumsq / samples - svs.load_offset_avg * svs.load_offset_avg, 0.0f));
    }
    if (svs.load_lost > 0 && developer_extra.integer && playing) {
        char text[1024];
        Con_DevPrintf("Server can't keep up: %s\n", Host_ServerLoadString(text, sizeof(text)));
    }
    Host_ClearServerLoad();
}

char *Host_ServerLoadString(char *buffer, std::size_t size)
{
    // The stored figures are fractions and seconds; they are shown as percentages and
    // milliseconds. The buffer is returned so that the call can stand as a printf argument.
    Str_SNPrintf(buffer, size, "%.1f%% CPU, %.2f%% lost, offset avg %.1fms, max %.1fms, sdev %.1fms",
                 svs.load_cpu * 100.0, svs.load_lost * 100.0, svs.load_offset_avg * 1000.0,
                 svs.load_offset_max * 1000.0, svs.load_offset_sdev * 1000.0);
    return buffer;
}

// The frame loop

bool Host_LocalGamePaused()
{
    // Read by both the server frame and the client frame, so that the two clocks stop together. On
    // a remote server local_game is 0 and an open menu or console pauses nothing.
    return cl.local_game && (key_dest != key_game || key_consoleactive || cl.cszh_paused);
}

static void Host_ServerFrame(double framestart, double clienttime)
{
    const host_serverstep_t plan = Host_ServerStepPlan(host_timers.server_timer, clienttime,
                                                       cl.local_game && !sv_fixedframeratesingleplayer.integer);
    // The offset is how late this step starts: the time already owed plus what has passed since
    // the frame's clock reading.
    if (plan.advance > 0) {
        const float offset = float(Host_Elapsed(framestart, System_RawTime()) + host_timers.server_timer);
        svs.span_offset_count++;
        svs.span_offset_sum += offset;
        svs.span_offset_sumsq += offset * offset;
        svs.span_offset_max = std::max(svs.span_offset_max, offset);
    }
    // With a frame time of 0 the steps only use up the timer. SV_EndFrame still runs, so a paused
    // server goes on serving its clients.
    sv.frametime = Host_ServerFrameTime(plan.advance, sv.paused || Host_LocalGamePaused());
    Host_ServerSteps(&host_timers.server_timer, plan, sv.frametime != 0, System_RawTime);
    R_TimeReport("serverphysics");
    SV_EndFrame();
    R_TimeReport("servernetwork");
}

// With no level running nothing is simulated, but the server's ticks still
// pass, so that a dedicated host sleeps out the rest of each one. A tick rate
// of 0 or below steps by whatever is due and would leave nothing to sleep out:
// idle, the default rate paces the host instead of a busy loop.
static void Host_PassIdleTicks(double clienttime)
{
    // Also reached while a level runs but no step is due yet; the timer is then at or below 0 and
    // stays as it is.
    if (host_timers.server_timer <= 0)
        return;
    host_serverstep_t plan = Host_ServerStepPlan(host_timers.server_timer, clienttime, false);
    if (sys_ticrate.value <= 0)
        plan.advance = HOST_IDLETICK;
    Host_ServerSteps(&host_timers.server_timer, plan, false, System_RawTime);
}

// Whole microseconds between two stamps, in 64 bits: a stamp that is old (the
// last one taken before host_speeds was switched off) can be hours away.
static std::int64_t Host_Microseconds(double from, double to)
{
    return std::int64_t((to - from) * 1000000);
}

static double Host_SpeedStamp()
{
    // With host_speeds off the clock is not read, and preinput and render become 0. The audio
    // stamp is written only while it is on, so the first line after switching it on counts the
    // whole gap as server time.
    return host_speeds.integer ? System_RawTime() : 0;
}

static void Host_ClientFrame(double clienttime)
{
    R_TimeReport("---");
    Collision_Cache_NewFrame();
    R_TimeReport("photoncache");
    // The client's state is copied into plain values, so Host_ClientFrameTime depends on these and
    // the console variables alone.
    const host_clientclock_t clock = {
        .capturing = cls.capturevideo.active != 0,
        .capturerealtime = cls.capturevideo.realtime != 0,
        .capturefps = cls.capturevideo.framerate,
        .focused = vid_window_active != 0,
        .timedemo = cls.timedemo != 0,
        .timescale = cl.movevars_timescale,
        .demoplayback = cls.demoplayback != 0,
        .demopaused = cls.demopaused != 0,
        .paused = cl.paused || Host_LocalGamePaused(),
    };
    const host_clientframe_t frame = Host_ClientFrameTime(clienttime, clock);
    if (frame.sleep > 0)
        System_Sleep(frame.sleep);
    cl.realframetime = frame.realframetime;
    cl.oldtime = cl.time;
    cl.time += frame.frametime;

    // Saved before this frame overwrites it. The "server" figure runs from the end of the last
    // frame's audio to this frame's input, so it also holds the pumping, sleeping and command work
    // in between.
    const double lastaudio = host_speedstamps.audio;
    host_speedstamps.preinput = Host_SpeedStamp();
    R_TimeReport("pre-input");
    // Input is gathered and the server's or the demo's messages are read before the move is sent
    // and the world updated, so the picture shows the newest known state. Drawing follows the
    // update, and the sound follows the view that was drawn.
    CL_Input();
    R_TimeReport("input");
    NetConn_ClientParsePacket();
    CL_ReadDemoMessage();
    R_TimeReport("clientnetwork");
    CL_SendMove();
    R_TimeReport("sendmove");
    CL_UpdateWorld();
    R_TimeReport("lerpworld");
    CL_VideoFrame();
    R_TimeReport("client");
    SCR_UpdateScreen();
    CL_MeshEntities_Reset();
    host_speedstamps.render = Host_SpeedStamp();
    R_TimeReport("render");
    S_Update(cszh_use_listener ? &cszh_listener_matrix : &r_refdef.view.camera_matrix);
    // The script's listener holds for one frame; unless it is set again, the next frame hears from
    // the camera.
    cszh_use_listener = 0;
    CDAudio_Update();
    R_TimeReport("audio");

    // Time charged beyond what was due leaves the timer negative, which is how a frame cap turns
    // into sleep.
    host_timers.client_timer = clienttime - frame.realframetime;
    // This frame has used the mouse movement; left in place, it would be applied again in the next
    // one.
    vid_mouse_dx = vid_mouse_dy = 0;
    if (host_speeds.integer) {
        host_speedstamps.audio = System_RawTime();
        const std::int64_t server = Host_Microseconds(lastaudio, host_speedstamps.preinput);
        const std::int64_t gfx = Host_Microseconds(host_speedstamps.preinput, host_speedstamps.render);
        const std::int64_t snd = Host_Microseconds(host_speedstamps.render, host_speedstamps.audio);
        Con_Printf("%6" PRId64 "us total %6" PRId64 "us server %6" PRId64 "us gfx %6" PRId64 "us snd\n",
                   server + gfx + snd, server, gfx, snd);
    }
}

// Input, sockets, downloads and the terminal's lines.
static void Host_Pump()
{
    // Runs in each pass of the loop, also in those that then sleep, so input and sockets are
    // served while no frame is due.
    Key_EventQueue_Unblock();
    SndSys_FrameHook();
    VID_PumpEvents();
    NetConn_UpdateSockets();
    Log_DestBuffer_Flush();
    if (sv.active && !Host_ServerThreadRuns())
        NetConn_ServerParsePacket();
    // Completions can run the server program's request callback, which the
    // server thread must not be running at the same time.
    SV_RunLocked(Curl_Frame);
    // The added newline ends the last line. The text is only queued here; Cbuf_Frame runs it once
    // a frame is due.
    if (const char *lines = System_ReadTerminalLine()) {
        Cbuf_AddText(lines);
        Cbuf_AddText("\n");
    }
    if (System_QuitSignalled())
        Host_Quit();
}

// Sleeps while nothing is due; true when it slept.
static bool Host_SleepIfIdle()
{
    const bool thread = Host_ServerThreadRuns();
    // The timer nearest to being due decides. With a server at -0.010 and a client at -0.002 the
    // host sleeps 2 milliseconds. A dedicated host has no client frames to wait for, and a server
    // thread keeps its own time, so there the client timer alone counts.
    double timer = host_timers.client_timer;
    if (cls.state == CA_DEDICATED)
        timer = host_timers.server_timer;
    else if (sv.active && !thread)
        timer = std::max(host_timers.server_timer, host_timers.client_timer);
    const int wait = cls.timedemo ? 0 : Host_SleepTime(timer);
    if (!wait)
        return false;
    const double before = System_RawTime();
    // Waiting on the sockets lets a packet end the sleep early, and the client reads it straight
    // away instead of at its next frame.
    if (sv_checkforpacketsduringsleep.integer && !sys_usenoclockbutbenchmark.integer && !thread) {
        NetConn_SleepUntilPacket(wait);
        if (cls.state != CA_DEDICATED)
            NetConn_ClientParsePacket();
    } else {
        System_Sleep(wait);
    }
    // Measured rather than taken from wait, since a packet can cut the sleep short. With a server
    // thread running, the span sums are not this loop's to change.
    if (!thread)
        svs.span_sleeptime += float(Host_Elapsed(before, System_RawTime()));
    return true;
}

static void Host_RunFrame()
{
    // An error on the server thread is raised here, on the main thread, before the frame has
    // changed any timer.
    SV_RaiseThreadError();
    const bool thread = Host_ServerThreadRuns();
    const double now = System_RawTime();
    const double step = Host_ClockStep(host.lastrawtime, now);
    host.realtime += step;
    // Stored even when the step was judged a jump, so that the next frame measures from the new
    // clock value.
    host.lastrawtime = now;
    if (!thread) {
        svs.span_realtime += float(step);
        Host_UpdateServerLoad(std::any_of(svs.clients, svs.clients + svs.maxclients,
                                          [](const server_client_t &c) { return c.active && c.connection; }));
    }
    // Negative and vanishingly small values are turned into 0, which the time arithmetic treats as
    // stopped or off; a tiny slowmo would otherwise give a huge step cap.
    for (cvar_t *var : {&slowmo, &host_framerate})
        if (var->value && var->value < 0.00001f)
            Cvar_SetValue(var->name, 0);
    // Drawing one number per pass makes the random sequence depend on timing. It is left out under
    // a set seed or in a demo, where the sequence has to be repeatable.
    if (!sv_random_seed.string[0] && !cls.demoplayback)
        static_cast<void>(std::rand());
    Host_Pump();

    host_timers.server_timer += step;
    host_timers.client_timer += step;
    // Queued commands run only when a frame is due, paced by the server's clock while a level runs
    // and by the client's otherwise.
    if (sv.active ? host_timers.server_timer > 0 : host_timers.client_timer > 0) {
        CL_VM_ClearTraceGlobals();
        Cbuf_Frame();
    }
    // Leaves the timers as they are and does not raise framecount; the time slept is added at the
    // next pass.
    if (Host_SleepIfIdle())
        return;

    const double lost = Host_CapServerTimer(&host_timers.server_timer);
    if (!thread)
        svs.span_lost += float(lost);
    const double clienttime = std::min(host_timers.client_timer, HOST_MAXFRAMETIME);
    R_TimeReport("---");

    // A due level is simulated. Otherwise the idle branch runs, which also covers a level that is
    // not due, and still makes both time reports, so each frame has the same set of them.
    if (!thread && sv.active && host_timers.server_timer > 0) {
        Host_ServerFrame(now, clienttime);
    } else if (!thread) {
        Host_PassIdleTicks(clienttime);
        R_TimeReport("serverphysics");
        R_TimeReport("servernetwork");
    }

    if (cls.state != CA_DEDICATED) {
        // A cap below 1 means unlimited: the client frame then runs even when its timer is not
        // above 0. With a cap, a negative timer holds the frame back.
        const float cap = vid_window_active ? cl_maxfps.value : cl_maxidlefps.value;
        if (host_timers.client_timer > 0 || cls.timedemo || cap < 1)
            Host_ClientFrame(clienttime);
    }
    if (developer_memorydebug.integer)
        Mem_CheckSentinelsGlobal();

    // Time still owed after the steps is dropped and counted as lost, not carried over, or a slow
    // host would pile up ever more work. A negative timer stays, being the time to sleep.
    if (host_timers.server_timer >= 0) {
        if (!thread)
            svs.span_lost += float(host_timers.server_timer);
        host_timers.server_timer = 0;
    }
    if (host_timers.client_timer >= 0)
        host_timers.client_timer = 0;
    host.framecount++;
}

void Host_Frame()
{
    // Saved before the frame adds its step. lastrawtime is not put back, so an aborted frame's
    // time is dropped instead of being simulated again.
    const host_timers_t saved = host_timers;
    try {
        Host_RunFrame();
    } catch (const host_error_t &) {
        // Reported and cleaned up by Host_Error; the frame starts over.
        SCR_ClearLoadingScreen(false);
        host_timers = saved;
    }
}

void Host_Mingled()
{
    Host_Init();
    // Start-up time is left out: the clock reference is taken after Host_Init, so the first frame
    // does not try to catch up with the loading.
    host.realtime = 0;
    host.lastrawtime = System_RawTime();
    host_speedstamps = {host.lastrawtime, host.lastrawtime, host.lastrawtime};
    // Has no way out of its own; the process ends through std::exit in System_Quit or
    // System_Error.
    for (;;)
        Host_Frame();
}

// Errors and shutdown

void Host_AbortCurrentFrame()
{
    // Has to run beneath one of the handlers in Host_Init, Host_Frame or Host_Shutdown. errorbuf
    // is passed on as it stands, so a direct call that did not come from Host_Error carries the
    // text of the last error, if any.
    System_LeaveMapLoad();
    throw host_error_t{host.errorbuf};
}

void Host_Error(const char *fmt, ...)
{
    // Formatted apart first: an argument may be the previous error's text.
    char text[sizeof(host.errorbuf)];
    va_list args;
    va_start(args, fmt);
    Str_VSNPrintf(text, sizeof(text), fmt, args);
    va_end(args);
    // The clean-up belongs to the main thread: the server thread's loop hands
    // the message over, and the main thread's next frame raises it here again.
    if (SV_OnServerThread())
        throw host_error_t{text};
    Con_RconRedirectAbort();
    std::memcpy(host.errorbuf, text, sizeof(text));
    Con_Printf("Host_Error: %s\n", host.errorbuf);

    // In the first three frames or while quitting there is no sound frame loop to go back to, so
    // the error ends the process.
    if (host.framecount < 3 || host.quitting)
        System_Error("Host_Error: %s", host.errorbuf);
    // An error raised by the clean-up below would run the clean-up again without end.
    // originalerror keeps the first message, since errorbuf already holds the new one.
    if (host.inerror)
        System_Error("Host_Error: recursively entered (original error was: %s    new error is: %s)",
                     host.originalerror, host.errorbuf);
    host.inerror = 1;
    std::memcpy(host.originalerror, host.errorbuf, sizeof(host.errorbuf));

    CL_DumpPacket();
    CL_StopDownload();
    for (prvm_prog_t &prog : prvm_prog_list)   // server, client, menu
        PRVM_Crash(&prog);
    cl.cszh_loaded = 0;
    Cvar_SetValueQuick(&cszh_progcrc, -1);
    Cvar_SetValueQuick(&cszh_progsize, -1);
    Host_ShutdownServerLocked();
    // A dedicated host does not go on after an error. The first message is the one reported, as
    // the clean-up may have used errorbuf.
    if (cls.state == CA_DEDICATED)
        System_Error("Host_Error: %s", host.originalerror);
    CL_Disconnect();
    cls.demonum = -1;
    // Cleared just before the jump back to the frame loop, so that a later, unrelated error is not
    // taken for a recursive one.
    host.inerror = 0;
    Host_AbortCurrentFrame();
}

void System_Error(const char *fmt, ...)
{
    System_SetTerminalInputBlocking(true);
    char text[16384];
    va_list args;
    va_start(args, fmt);
    Str_VSNPrintf(text, sizeof(text), fmt, args);
    va_end(args);
    // Printed before the shutdown, which closes the log and the console.
    Con_Printf("Tolva Error: %s\n", text);
    // If the error arose inside Host_Shutdown, this call returns at once and the process exits
    // without a second clean-up.
    Host_Shutdown();
    std::exit(1);
}

void System_Quit(int status)
{
    if (Host_ServerThreadRuns())
        Thread_UnlockMutex(svs.server_lock);
    if (Args_FindSwitch("-profilegameonly"))
        System_SetProfiling(false);
    // Marks the process as ending, so that a Host_Error during the shutdown goes to System_Error
    // instead of trying to resume the frame loop.
    host.quitting = 1;
    Host_Shutdown();
    std::exit(status);
}

void Host_Shutdown()
{
    // The flag is not reset, so the shutdown runs once per process; errors raised within it come
    // back here and return.
    if (host.shuttingdown) {
        Con_Printf("recursive shutdown\n");
        return;
    }
    try {
        host.shuttingdown = 1;
        // A program that ends before its first loading screen still logs its start-up.
        Log_Start();
        S_StopAllSounds();
        // The thread is stopped before the client and the server are taken down, so nothing steps
        // the level while its state is being freed.
        if (Host_ServerThreadRuns())
            SV_StopThread();
        CL_Disconnect();
        Host_ShutdownServerLocked();
        // The pointer is null when no menu has been set up, as on a host that ended early.
        if (MR_Shutdown)
            MR_Shutdown();
        CL_Video_Shutdown();
        // Written while key bindings and variables still exist; Cmd_Shutdown and Key_Shutdown come
        // later.
        Host_WriteConfiguration("config.cfg");
        CDAudio_Shutdown();
        S_Shutdown();
        Curl_Shutdown();
        NetConn_Shutdown();
        if (cls.state != CA_DEDICATED) {
            R_Modules_Shutdown();
            VID_Shutdown();
        }
        SV_StopThread();
        Thread_Shutdown();
        Cmd_Shutdown();
        Key_Shutdown();
        CL_Shutdown();
        System_Shutdown();
        Log_Close();
        Crypto_Shutdown();
        // Released after the configuration is written and the log is closed, so the lock covers
        // the session's last file writes.
        Host_UnlockSession();
        S_ShutdownOutput();
        Con_Shutdown();
        // Last, because the modules above may still free or use memory from its pools while they
        // close.
        Memory_Shutdown();
    } catch (const host_error_t &) {
        Con_Printf("aborted the quitting frame?!?\n");
    }
}

void Host_ShutdownServer()
{
    Con_DevPrintf("Host_ShutdownServer\n");
    if (!sv.active)
        return;
    NetConn_Heartbeat(2);
    NetConn_Heartbeat(2);
    World_Physics_End(&sv.world);
    // The script's shutdown function runs while the clients are still connected and the level's
    // state is intact.
    SV_RunShutdownFunction();
    for (int i = 0; i < svs.maxclients; i++) {
        current_client = &svs.clients[i];
        if (current_client->active)
            Host_DropClient(false);
    }
    // Closed after the loop, since dropping a client still sends it a disconnect message.
    NetConn_CloseServerPorts();
    SV_ClearState();
    std::fill_n(svs.clients, svs.maxclients, server_client_t{});
    cl.local_game = 0;
}

void Host_SaveConfig()
{
    Host_WriteConfiguration("config.cfg");
}

struct host_fileclose_t {
    // Closes the file on an early exit. The normal path releases the pointer and closes it by
    // hand, because there the result of FS_Close is needed.
    void operator()(fsfile_t *file) const { FS_Close(file); }
};

// Written beside the old file, on the disk, and renamed over it only when complete,
// so a full disk, a crash or a power loss mid-write leaves the old settings or the new.
void Host_WriteConfiguration(const char *file)
{
    // In the first three frames the saved settings may not have been read yet, and writing would
    // replace them with defaults. Dedicated hosts, benchmarks and demo captures leave the file
    // alone altogether.
    if (host.framecount < 3 || cls.state == CA_DEDICATED || Args_FindSwitch("-benchmark") ||
        Args_FindSwitch("-capturedemo"))
        return;
    const std::string temp = std::string(file) + ".tmp";
    std::unique_ptr<fsfile_t, host_fileclose_t> f(FS_OpenRealFile(temp.c_str(), "wb", false));
    if (!f) {
        Con_Printf("Couldn't write %s.\n", file);
        return;
    }
    // The bindings and the variables are both attempted, and one failure is enough to reject the
    // file. The sync is skipped after a failure, but the close is made in any case, and its result
    // counts because buffered data can still fail to reach the disk there.
    bool written = Key_WriteBindings(f.get());
    written = Cvar_WriteVariables(f.get()) && written;
    written = written && FS_Sync(f.get());
    written = FS_Close(f.release()) == 0 && written;
    // The paths FS_OpenRealFile opened: the name passed its check.
    const std::string temppath = std::string(fs_writedir) + '/' + temp;
    const std::string path = std::string(fs_writedir) + '/' + file;
    // Both names lie in the same directory, so the rename swaps the file in one step. If the
    // writing or the rename failed, the temporary file is removed and the old settings remain.
    if (written && !std::rename(temppath.c_str(), path.c_str()))
        return;
    std::remove(temppath.c_str());
    Con_Printf("Couldn't write %s.\n", file);
}

// Messages to clients

static void Host_WriteTextMessage(netconn_t *conn, int code, const char *text)
{
    // Appends to the connection's message buffer; nothing is sent here.
    SZ_WriteByte(&conn->message, code);
    SZ_WriteString(&conn->message, text);
}

void Host_ClientPrint(const char *text)
{
    // An active slot can lack a connection, so output to such a client is dropped silently.
    if (current_client->connection)
        Host_WriteTextMessage(current_client->connection, svc_print, text);
}

void Host_ClientPrintf(const char *fmt, ...)
{
    char text[16384];
    va_list args;
    va_start(args, fmt);
    Str_VSNPrintf(text, sizeof(text), fmt, args);
    va_end(args);
    // Passed on as finished text, so a percent sign that came in through an argument is not
    // interpreted again. Text longer than the buffer is cut.
    Host_ClientPrint(text);
}

void Host_BroadcastPrint(const char *text)
{
    for (int i = 0; i < svs.maxclients; i++)
        if (svs.clients[i].active && svs.clients[i].connection)
            Host_WriteTextMessage(svs.clients[i].connection, svc_print, text);
    // A dedicated host has no client of its own to show the message, so its console can echo it.
    if (sv_echobprint.integer && cls.state == CA_DEDICATED)
        Con_Print(text);
}

void Host_BroadcastPrintf(const char *fmt, ...)
{
    char text[16384];
    va_list args;
    va_start(args, fmt);
    Str_VSNPrintf(text, sizeof(text), fmt, args);
    va_end(args);
    Host_BroadcastPrint(text);
}

void Host_ClientStuffText(const char *fmt, ...)
{
    // Tested before formatting, which saves the work for a slot that could not receive the
    // command.
    if (!current_client->connection)
        return;
    char text[16384];
    va_list args;
    va_start(args, fmt);
    Str_VSNPrintf(text, sizeof(text), fmt, args);
    va_end(args);
    Host_WriteTextMessage(current_client->connection, svc_stufftext, text);
}

// Runs the server program's ClientDisconnect for the current client, once.
static void Host_ClientDisconnectScript(prvm_prog_t *prog)
{
    // A client can be dropped from within script code that is using self, so the value is saved
    // and put back. connect_called is cleared before the call, so a nested drop of the same client
    // does not run the function a second time.
    prvm_cell_t *self = PRVM_GlobalField(prog, PRVM_GLOBAL_self);
    const prvm_cell_t saved = *self;
    current_client->connect_called = 0;
    self->i = PRVM_NUM_FOR_EDICT(prog, current_client->edict);
    Host_CallServerFunction(prog, prog->funcoffsets[PRVM_FUNCTION_ClientDisconnect],
                            "ZH function ClientDisconnect is missing");
    *self = saved;
}

void Host_DropClient(bool crash)
{
    server_client_t *client = current_client;
    const int slot = int(client - svs.clients);
    Con_Printf("Client \"%s\" dropped\n", client->name);
    SV_StopDemoRecording(client);
    prvm_prog_t *prog = Host_ServerProg();
    // Entity 0 is the world, so slot 0 owns entity 1. The pointer is looked up afresh, as the
    // script call and the clearing below rely on it.
    if (prog)
        client->edict = PRVM_EDICT_NUM(prog, slot + 1);
    // The message goes out unreliably and can be lost, hence three copies. The one-byte buffer
    // holds exactly the svc_disconnect code. On a crash drop nothing is sent.
    if (!crash && client->connection) {
        unsigned char data[1];
        msgbuffer_t message = {.data = data, .maxsize = sizeof(data)};
        SZ_WriteByte(&message, svc_disconnect);
        for (int i = 0; i < 3; i++)
            NetConn_SendUnreliableMessage(client->connection, &message, sv.protocol, 10000, 0, false);
    }
    // Runs while the client's name, connection and entity are still in place, so that the script
    // can use them.
    if (prog && client->connect_called && sv.active && client->edict)
        Host_ClientDisconnectScript(prog);
    if (client->connection) {
        NetConn_Close(client->connection);
        client->connection = nullptr;
    }
    if (client->download_file) {
        Con_DevPrintf("Download of %s aborted when %s dropped\n", client->download_name, client->name);
        FS_Close(client->download_file);
        client->download_file = nullptr;
        client->download_name[0] = 0;
    }
    // The other clients keep their own copy of the scoreboard; an empty name, colour 0 and 0 frags
    // in the broadcast clear this slot there.
    client->name[0] = 0;
    client->colors = 0;
    client->frags = 0;
    msgbuffer_t *broadcast = &sv.reliable_broadcast;
    SZ_WriteByte(broadcast, svc_updatename);
    SZ_WriteByte(broadcast, slot);
    SZ_WriteString(broadcast, "");
    SZ_WriteByte(broadcast, svc_updatecolors);
    SZ_WriteByte(broadcast, slot);
    SZ_WriteByte(broadcast, 0);
    SZ_WriteByte(broadcast, svc_updatefrags);
    SZ_WriteByte(broadcast, slot);
    SZ_WriteShort(broadcast, 0);
    // Done before the record is reset, which would otherwise overwrite what is needed to find and
    // free them.
    SV_FreeEntityDatabases(client);
    if (prog && sv.active)
        PRVM_ED_ClearEdict(prog, client->edict);
    *client = {};
    NetConn_Heartbeat(1);
    // A loaded game stays paused until its players are back. Dropping the last one that had not
    // spawned also fulfils the condition: with one slot spawned and the other just emptied, the
    // game goes on. No active client at all fulfils it too.
    if (sv.from_saved_game &&
        std::all_of(svs.clients, svs.clients + svs.maxclients,
                    [](const server_client_t &c) { return !c.active || c.spawned; })) {
        Con_Printf("Loaded game, everyone rejoined - unpausing\n");
        sv.from_saved_game = 0;
        sv.paused = 0;
    }
}
