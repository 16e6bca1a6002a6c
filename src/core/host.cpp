// host.cpp - the host's state and variables, host errors, and the server's text
// messages to its clients. The host issue adds the frame loop and the shutdown.
#include "core/host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "client/client.h"
#include "core/console.h"

constinit host_t host = {};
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

static std::string Host_VFormat(const char *fmt, va_list args)
{
    char text[16384];
    std::vsnprintf(text, sizeof(text), fmt, args);
    return text;
}

void Host_Error(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Formatted apart first: an argument may be the previous error's text.
    host_error_t error{Host_VFormat(fmt, args)};
    va_end(args);
    std::snprintf(host.errorbuf, sizeof(host.errorbuf), "%s", error.message.c_str());
    Con_Printf("Host_Error: %s\n", host.errorbuf);
    throw error;
}

void System_Error(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::string message = Host_VFormat(fmt, args);
    va_end(args);
    std::fprintf(stderr, "Tolva Error: %s\n", message.c_str());
    std::fflush(stdout);
    std::exit(1);
}

// No slot can hold a network connection until the networking layer defines one,
// so the broadcast reaches only a dedicated server's own console.
void Host_BroadcastPrint(const char *text)
{
    if (sv_echobprint.integer && cls.state == CA_DEDICATED)
        Con_Print(text);
}

void Host_BroadcastPrintf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::string text = Host_VFormat(fmt, args);
    va_end(args);
    Host_BroadcastPrint(text.c_str());
}
