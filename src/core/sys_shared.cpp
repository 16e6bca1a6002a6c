// sys_shared.cpp - the system layer over POSIX: terminal, clocks, sleeping,
// time strings, the library loader and the program's own file.
#include "core/sys_shared.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/sys_sdl.h"

int terminal_fd = 1;
int system_executable_fd = -1;

constinit cvar_t sys_debugsleep = {
    .name = "sys_debugsleep", .string = "0",
    .description = "print requested and attained sleep times"};
constinit cvar_t sys_usenoclockbutbenchmark = {
    .flags = CVAR_SAVE, .name = "sys_usenoclockbutbenchmark", .string = "0",
    .description = "use the simulated clock instead of any real timing"};
constinit cvar_t sys_usesdlgetticks = {
    .flags = CVAR_SAVE, .name = "sys_usesdlgetticks", .string = "0",
    .description = "clock from SDL's millisecond ticks"};
constinit cvar_t sys_usesdldelay = {
    .flags = CVAR_SAVE, .name = "sys_usesdldelay", .string = "0",
    .description = "sleep with SDL's millisecond delay"};
// Its numbers are set here too: the clock may be read before registration, and
// must not jump from one time base to another when the variable is registered.
constinit cvar_t sys_useclockgettime = {
    .flags = CVAR_SAVE, .name = "sys_useclockgettime", .string = "1",
    .description = "clock from the monotonic clock instead of the time of day", .integer = 1, .value = 1};

// glibc's profile switch; it has no header of its own. Without profiling
// built in it only stops a collection that never started.
extern "C" void moncontrol(int mode);

static char system_timestring[128];
static double system_benchmarktime;        // the simulated clock, microseconds

void System_InitCommands()
{
    for (cvar_t *var : {&sys_debugsleep, &sys_usenoclockbutbenchmark, &sys_usesdlgetticks,
                        &sys_usesdldelay, &sys_useclockgettime})
        Cvar_RegisterVariable(var);
}

// Terminal

void System_SetTerminalInputBlocking(bool blocking)
{
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    fcntl(STDIN_FILENO, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// Standard output often shares its open file with the non-blocking standard
// input, so the writes block for their duration and nothing is dropped.
void System_PrintToTerminal(const char *text)
{
    if (terminal_fd == -1)
        return;
    const int flags = fcntl(terminal_fd, F_GETFL);
    fcntl(terminal_fd, F_SETFL, flags & ~O_NONBLOCK);
    for (std::size_t left = std::strlen(text); left > 0;) {
        const ssize_t written = write(terminal_fd, text, left);
        if (written <= 0)
            break;
        text += written;
        left -= std::size_t(written);
    }
    fcntl(terminal_fd, F_SETFL, flags);
}

void System_PrintfToTerminal(const char *fmt, ...)
{
    char text[16384];
    va_list args;
    va_start(args, fmt);
    Str_VSNPrintf(text, sizeof(text), fmt, args);
    va_end(args);
    System_PrintToTerminal(text);
}

// Bytes read but not yet handed out, [0, pending): a line is handed out only
// once its newline has arrived, so a line split across reads reaches the
// command buffer whole. The buffer holds one more character than a command
// line may have, so that a line too long to run reaches the command buffer too
// long, which refuses it; the rest of such a line is dropped up to its newline.
static char system_terminalinput[MAX_INPUTLINE + 1];
static constinit struct {
    std::size_t pending = 0;
    std::size_t handedout = 0;             // bytes at the front given by the last call
    bool skipping = false;                 // dropping the rest of an overlong line
} system_terminal;

static bool System_TerminalReadable()
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(STDIN_FILENO, &readable);
    timeval timeout = {};
    return select(STDIN_FILENO + 1, &readable, nullptr, nullptr, &timeout) > 0;
}

// Drops the first count pending bytes.
static void System_DropTerminalInput(std::size_t count)
{
    std::memmove(system_terminalinput, system_terminalinput + count, system_terminal.pending - count);
    system_terminal.pending -= count;
}

// Hands out the first length pending bytes as text; the next call drops them
// and the dropped bytes after them (the newline).
static const char *System_HandOutTerminalInput(std::size_t length, std::size_t dropped)
{
    system_terminalinput[length] = 0;
    system_terminal.handedout = length + dropped;
    return system_terminalinput;
}

const char *System_ReadTerminalLine()
{
    System_DropTerminalInput(system_terminal.handedout);
    system_terminal.handedout = 0;
    if (!System_TerminalReadable())
        return nullptr;
    char *const end = system_terminalinput + system_terminal.pending;
    const ssize_t length = read(STDIN_FILENO, end, MAX_INPUTLINE - system_terminal.pending);
    if (length < 0)
        return nullptr;
    if (length == 0) {
        // End of input: a last line without a newline still runs.
        system_terminal.skipping = false;
        return system_terminal.pending ? System_HandOutTerminalInput(system_terminal.pending, 0) : nullptr;
    }
    system_terminal.pending += std::size_t(length);
    if (system_terminal.skipping) {
        const char *newline = static_cast<const char *>(std::memchr(end, '\n', std::size_t(length)));
        System_DropTerminalInput(newline ? std::size_t(newline + 1 - system_terminalinput) : system_terminal.pending);
        system_terminal.skipping = !newline;
    }
    const char *const begin = system_terminalinput;
    for (const char *c = begin + system_terminal.pending; c > begin;)
        if (*--c == '\n')
            return System_HandOutTerminalInput(std::size_t(c - begin), 1);
    if (system_terminal.pending < MAX_INPUTLINE)
        return nullptr;
    system_terminal.skipping = true;
    return System_HandOutTerminalInput(system_terminal.pending, 0);
}

// Quit signals

static volatile sig_atomic_t system_quitsignal = 0;

static void System_OnQuitSignal(int)
{
    system_quitsignal = 1;
}

// Without SA_RESTART a signal also cuts short the frame's sleep, so the quit
// follows at once; SA_RESETHAND leaves a second signal its default action for
// a shutdown that hangs. A signal the launcher ignores (a background job's
// SIGINT) stays ignored.
void System_CatchQuitSignals()
{
    struct sigaction action = {};
    action.sa_handler = System_OnQuitSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction inherited;
        if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
}

bool System_QuitSignalled()
{
    return system_quitsignal != 0;
}

// Time

static double System_AdvanceBenchmarkTime(double microseconds)
{
    const double before = system_benchmarktime;
    system_benchmarktime += microseconds;
    if (system_benchmarktime == before)
        System_Error("sys_usenoclockbutbenchmark cannot run any longer, sorry");
    return system_benchmarktime;
}

double System_RawTime()
{
    if (sys_usenoclockbutbenchmark.integer)
        return System_AdvanceBenchmarkTime(1) * 0.000001;
    if (sys_useclockgettime.integer) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return double(now.tv_sec) + now.tv_nsec / 1000000000.0;
    }
    if (sys_usesdlgetticks.integer)
        return System_SDL_GetTicks() / 1000.0;
    timeval now;
    gettimeofday(&now, nullptr);
    return double(now.tv_sec) + now.tv_usec / 1000000.0;
}

void System_Sleep(int microseconds)
{
    if (sys_usenoclockbutbenchmark.integer) {
        if (microseconds)
            System_AdvanceBenchmarkTime(microseconds);
        return;
    }
    const double before = sys_debugsleep.integer ? System_RawTime() : 0;
    if (sys_usesdldelay.integer) {
        System_SDL_Delay(std::uint32_t(microseconds / 1000));
    } else {
        timeval timeout = {.tv_sec = microseconds / 1000000, .tv_usec = microseconds % 1000000};
        select(0, nullptr, nullptr, nullptr, &timeout);
    }
    if (sys_debugsleep.integer)
        System_PrintfToTerminal("%d %d # debugsleep\n", microseconds,
                                int((System_RawTime() - before) * 1000000));
}

const char *System_TimeString(const char *format)
{
    const std::time_t now = std::time(nullptr);
    std::tm local;
    localtime_r(&now, &local);
    if (std::strftime(system_timestring, sizeof(system_timestring), format, &local) == 0)
        system_timestring[0] = 0;
    return system_timestring;
}

void System_SetProfiling(bool enable)
{
    moncontrol(enable);
}

// Library loader

static void System_ClearSlots(const system_libraryfunction_t *functions)
{
    for (const system_libraryfunction_t *f = functions; f && f->name; ++f)
        *f->slot = nullptr;
}

// Fills every slot from the library; the first missing function's name, or null.
static const char *System_BindFunctions(void *library, const system_libraryfunction_t *functions)
{
    for (const system_libraryfunction_t *f = functions; f && f->name; ++f) {
        *f->slot = dlsym(library, f->name);
        if (!*f->slot)
            return f->name;
    }
    return nullptr;
}

// One attempt: true with the library bound; a broken library is closed and
// its slots cleared, announcing the next attempt when one follows.
static bool System_TryLibrary(const char *path, void **handle, const system_libraryfunction_t *functions,
                              bool anotherfollows)
{
    Con_DevPrintf(" \"%s\"", path);
    void *library = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
    if (!library)
        return false;
    if (const char *missing = System_BindFunctions(library, functions)) {
        Con_DevPrintf(" - missing function \"%s\" - broken library!", missing);
        if (anotherfollows)
            Con_DevPrintf("\nContinuing with");
        System_ClearSlots(functions);
        dlclose(library);
        return false;
    }
    *handle = library;
    return true;
}

bool System_LoadLibrary(const char *const *names, void **handle, const system_libraryfunction_t *functions)
{
    assert(names && names[0]);
    if (!handle)
        return false;

    if (void *self = dlopen(nullptr, RTLD_LAZY | RTLD_GLOBAL)) {
        if (!System_BindFunctions(self, functions)) {
            Con_DevPrintf("All of %s's functions were already linked in! Not loading dynamically...\n", names[0]);
            *handle = self;
            return true;
        }
        dlclose(self);
    }

    System_ClearSlots(functions);
    Con_DevPrintf("Trying to load library...");
    const char *const argv0 = program_args.argc > 0 ? program_args.argv[0] : "";
    const char *const lastslash = std::strrchr(argv0, '/');
    bool loaded = false;
    for (const char *const *name = names; *name && !loaded; ++name)
        loaded = System_TryLibrary(*name, handle, functions, name[1] || lastslash);
    if (lastslash) {
        char directory[1024];
        Str_SNPrintf(directory, sizeof(directory), "%.*s", int(lastslash + 1 - argv0), argv0);
        for (const char *const *name = names; *name && !loaded; ++name) {
            char path[1024];
            Str_SNPrintf(path, sizeof(path), "%s%s", directory, *name);
            loaded = System_TryLibrary(path, handle, functions, name[1] != nullptr);
        }
    }
    Con_DevPrintf(loaded ? " - loaded.\n" : " - failed.\n");
    return loaded;
}

void System_UnloadLibrary(void **handle)
{
    if (handle && *handle) {
        dlclose(*handle);
        *handle = nullptr;
    }
}

void *System_GetProcAddress(void *handle, const char *name)
{
    return dlsym(handle, name);
}

// The program's own file

void System_FindExecutable()
{
    if (system_executable_fd >= 0)
        return;
    char path[1025];
    const ssize_t length = readlink("/proc/self/exe", path, 1024);
    if (length >= 1 && length <= 1024) {
        path[length] = 0;
    } else {
        const char *const argv0 = program_args.argc > 0 ? program_args.argv[0] : "";
        Str_SNPrintf(path, sizeof(path), "%s", argv0);
        const char *searchpath = std::getenv("PATH");
        if (!std::strchr(argv0, '/') && searchpath) {
            for (const char *entry = searchpath;; ++entry) {
                const char *const end = std::strchr(entry, ':');
                char candidate[1025];
                if (end)
                    Str_SNPrintf(candidate, sizeof(candidate), "%.*s%c%s", int(end - entry), entry, '/', argv0);
                else
                    Str_SNPrintf(candidate, sizeof(candidate), "%s%c%s", entry, '/', argv0);
                if (FS_SysFileExists(candidate)) {
                    std::memcpy(path, candidate, sizeof(path));
                    break;
                }
                if (!end)
                    break;
                entry = end;
            }
        }
    }
    system_executable_fd = FS_SysOpen(path, "rb", false);
}

// Processor switches: they steer the hand-written vector routines.

bool System_HaveSSE()
{
    return !Args_FindSwitch("-nosse");
}

bool System_HaveSSE2()
{
    return !Args_FindSwitch("-nosse") && !Args_FindSwitch("-nosse2");
}

void System_EnterMapLoad()
{
}

void System_LeaveMapLoad()
{
}
