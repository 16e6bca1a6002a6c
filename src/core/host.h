// host.h - the host: errors that end the current game, fatal errors.
#pragma once
#include <string>

// The one exception of the engine: thrown by Host_Error and caught only at the
// frame's abort point.
struct host_error_t {
    std::string message;
};

// Reports a fatal error of the current game and unwinds to the frame.
[[noreturn, gnu::format(printf, 1, 2)]] void Host_Error(const char *fmt, ...);

// Prints "Tolva Error: %s\n" and exits with status 1.
[[noreturn, gnu::format(printf, 1, 2)]] void System_Error(const char *fmt, ...);
