// host.h - the host: global state, its variables, errors that end the current game,
// fatal errors, and the server's text messages to its clients.
#pragma once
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

// Reports a fatal error of the current game and unwinds to the frame.
[[noreturn, gnu::format(printf, 1, 2)]] void Host_Error(const char *fmt, ...);

// Prints "Tolva Error: %s\n" and exits with status 1.
[[noreturn, gnu::format(printf, 1, 2)]] void System_Error(const char *fmt, ...);

// Appends a print message to every active client with a connection; a dedicated
// server with sv_echobprint also prints it on its console.
void Host_BroadcastPrint(const char *text);
[[gnu::format(printf, 1, 2)]] void Host_BroadcastPrintf(const char *fmt, ...);
