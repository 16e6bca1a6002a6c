// host.h - the host: start-up, the frame loop, errors that end the current game,
// fatal errors, the orderly shutdown, config.cfg, and the server's text
// messages to its clients.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/cvar.h"
#include "server/server.h"

struct fsfile_t;

// The host's global state. The frame's abort point is the catch of host_error_t
// in the frame loop, so no jump context is kept here.
struct host_t {
    int framecount = 0;                    // frames completed; 0 during Host_Init
    int quitting = 0;
    char errorbuf[16384] = {};             // the current host error
    char originalerror[16384] = {};        // the host error being handled
    std::uint8_t inerror = 0;
    double realtime = 0;                   // seconds: sum of the accepted frame steps
    double lastrawtime = 0;                // raw clock at the previous frame
    int videostarted = 0;
    int nostdout = 0;                      // -nostdout: nothing written to the terminal
    std::uint8_t sessionlocked = 0;
    fsfile_t *lockfile = nullptr;
    std::uint8_t shuttingdown = 0;
    char versionstring[128] = {};
};

extern host_t host;
// The client slot that the server's print, stuff and drop functions act on: a cursor, not an owner.
extern server_client_t *current_client;

// The host's variables, registered by Host_Init in this order.
extern cvar_t sessionid;
extern cvar_t locksession;
extern cvar_t cl_maxphysicsframesperserverframe;
extern cvar_t host_framerate;
extern cvar_t host_speeds;
extern cvar_t host_maxwait;
extern cvar_t cl_minfps;
extern cvar_t cl_minfps_fade;
extern cvar_t cl_minfps_qualitymax;
extern cvar_t cl_minfps_qualitymin;
extern cvar_t cl_minfps_qualitystepmax;
extern cvar_t cl_minfps_qualityhysteresis;
extern cvar_t cl_minfps_qualitymultiply;
extern cvar_t cl_minfps_force;
extern cvar_t cl_maxfps;
extern cvar_t cl_maxfps_alwayssleep;
extern cvar_t cl_maxidlefps;
extern cvar_t developer;
extern cvar_t developer_extra;
extern cvar_t developer_insane;
extern cvar_t developer_loadfile;
extern cvar_t developer_loading;
extern cvar_t developer_entityparsing;
extern cvar_t timestamps;
extern cvar_t timeformat;
extern cvar_t sv_writepicture_quality;
extern cvar_t r_texture_jpeg_fastpicmip;

// The one exception of the engine: thrown by Host_Error and caught only at the
// frame's abort point.
struct host_error_t {
    std::string message;
};

// Start-up and the loop.
void Host_Init();
// Host_Init, then frames forever; the program leaves through System_Quit or System_Error.
[[noreturn]] void Host_Mingled();
// One turn of the loop with its abort point: a host error ends the turn, the next starts clean.
void Host_Frame();
// Opens the client's sockets, the video mode and the music player, once; nothing on a dedicated server.
void Host_StartVideo();
void Host_UnlockSession();
// Ends a five-second span of the server load statistics once one is complete
// (nothing is measured in a level's first ten seconds); playing: someone is in
// the game, so a lost share is reported under developer_extra.
void Host_UpdateServerLoad(bool playing);
// A local game holds still while its player is in a menu or the console.
bool Host_LocalGamePaused();
// "%.1f%% CPU, %.2f%% lost, ..." of the last five-second span; returns buffer.
char *Host_ServerLoadString(char *buffer, std::size_t size);

// The frame's time arithmetic, apart so that a test can drive it with any clock.

// The accepted step from the previous raw clock reading to now: a step back, or
// one of 1800 s or more forward, counts as 0 (reported, except backwards by 0.01 s or less).
double Host_ClockStep(double previous, double now);
// Microseconds to sleep while the deciding timer is negative (0: do not sleep),
// in one piece of at most host_maxwait milliseconds.
int Host_SleepTime(double timer);

// More than 0.1 s of server time is never made up: cuts *server_timer to 0.1 and
// returns the time dropped.
double Host_CapServerTimer(double *server_timer);

// How the server advances in one host frame.
struct host_serverstep_t {
    double advance = 0;                    // server seconds taken off server_timer per step
    int framelimit = 1;                    // most steps
    bool timelimited = false;              // stop after 0.1 s of wall time
};
// clienttime: the client's share of the frame, min(client_timer, 0.1); followclient:
// a local single-player game whose server follows the client's frames.
host_serverstep_t Host_ServerStepPlan(double server_timer, double clienttime, bool followclient);
// Game time that one step of advance simulates (slowmo, host_framerate, pause).
double Host_ServerFrameTime(double advance, bool paused);
// Takes plan.advance off *server_timer per step until it is no longer positive
// or a limit stops it; physics runs one server physics frame per step. rawclock
// is read for the wall-time limit. Returns the steps taken.
int Host_ServerSteps(double *server_timer, const host_serverstep_t &plan, bool physics, double (*rawclock)());

// What decides the length of one client frame.
struct host_clientclock_t {
    bool capturing = false;                // video capture runs
    bool capturerealtime = false;          // the capture follows the wall clock
    double capturefps = 0;
    bool focused = true;                   // the window has the input focus
    bool timedemo = false;
    double timescale = 1;                  // the server-sent time scale
    bool demoplayback = false;
    bool demopaused = false;
    bool paused = false;                   // paused by the server, or a local game in a menu
};
struct host_clientframe_t {
    double frametime = 0;                  // game time the client advances
    double realframetime = 0;              // wall time the frame stands for
    int sleep = 0;                         // microseconds to sleep first (cl_maxfps_alwayssleep)
};
host_clientframe_t Host_ClientFrameTime(double clienttime, const host_clientclock_t &clock);

// Errors and shutdown.
// Unwinds to the frame's abort point.
[[noreturn]] void Host_AbortCurrentFrame();
// Reports a fatal error of the current game, cleans up and unwinds to the frame;
// before the third frame, on a dedicated server or while quitting it ends the program.
// The GNU spelling of noreturn, which clang keeps in the type a VM error callback takes.
[[gnu::noreturn, gnu::format(printf, 1, 2)]] void Host_Error(const char *fmt, ...);
// Prints "Tolva Error: %s\n", shuts the host down and exits with status 1.
[[noreturn, gnu::format(printf, 1, 2)]] void System_Error(const char *fmt, ...);
[[noreturn]] void System_Quit(int status);
void Host_Shutdown();
void Host_ShutdownServer();
void Host_SaveConfig();
// Key bindings, then the saved variables; nothing before the third frame, on a
// dedicated server, or with -benchmark or -capturedemo.
void Host_WriteConfiguration(const char *file);

// The server's text messages to the current client, or to every client.
void Host_ClientPrint(const char *text);
[[gnu::format(printf, 1, 2)]] void Host_ClientPrintf(const char *fmt, ...);
// Appends a print message to every active client with a connection; a dedicated
// server with sv_echobprint also prints it on its console.
void Host_BroadcastPrint(const char *text);
[[gnu::format(printf, 1, 2)]] void Host_BroadcastPrintf(const char *fmt, ...);
[[gnu::format(printf, 1, 2)]] void Host_ClientStuffText(const char *fmt, ...);
// Drops the current client; with crash the client is not told.
void Host_DropClient(bool crash);
