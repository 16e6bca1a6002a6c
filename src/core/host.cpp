// host.cpp - host errors. Today only the reporting and the unwinding; the
// host issue adds the frame loop and the shutdown around them.
#include "core/host.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/console.h"

static std::string Host_VFormat(const char *fmt, va_list args)
{
    char text[4096];
    std::vsnprintf(text, sizeof(text), fmt, args);
    return text;
}

void Host_Error(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    host_error_t error{Host_VFormat(fmt, args)};
    va_end(args);
    Con_Printf("Host_Error: %s\n", error.message.c_str());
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
