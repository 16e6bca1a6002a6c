// console.cpp - the print path. Today it writes to standard output; the
// console issue routes it through the ring, the log and the terminal.
#include "core/console.h"

#include <cstdarg>
#include <cstdio>

void Con_Print(const char *text)
{
    std::fputs(text, stdout);
}

static void Con_VPrintf(const char *fmt, va_list args)
{
    char text[16384];
    std::vsnprintf(text, sizeof(text), fmt, args);
    Con_Print(text);
}

void Con_Printf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    Con_VPrintf(fmt, args);
    va_end(args);
}

// Developer messages are kept until the developer variable exists.
void Con_DevPrintf(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    Con_VPrintf(fmt, args);
    va_end(args);
}
