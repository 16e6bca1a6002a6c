// sys_shared.h - the system layer: terminal, clock and sleep, time strings,
// profiling, the run-time library loader, the program's own file, processor switches.
#pragma once

struct cvar_t;

// One function an optional library must provide: its name and the pointer it fills.
struct system_libraryfunction_t {
    const char *name;                      // null ends a table
    void **slot;
};

extern int terminal_fd;                    // -1 none, 1 standard output, 2 standard error
extern int system_executable_fd;           // the program's own file, -1 until opened

// Registered by System_InitCommands, in this order.
extern cvar_t sys_debugsleep;
extern cvar_t sys_usenoclockbutbenchmark;
extern cvar_t sys_usesdlgetticks;
extern cvar_t sys_usesdldelay;
extern cvar_t sys_useclockgettime;

void System_InitCommands();

// Terminal. Standard input stays non-blocking while the program runs, so that
// reading it never stalls a frame.
void System_SetTerminalInputBlocking(bool blocking);
void System_PrintToTerminal(const char *text);
[[gnu::format(printf, 1, 2)]] void System_PrintfToTerminal(const char *fmt, ...);
// The lines completed since the last call (joined by newlines, the final
// newline removed), or null. A line waits for its newline, except at the end
// of input; one of MAX_INPUTLINE characters or more comes back cut to that
// length, too long for the command buffer, and its rest is dropped. Valid
// until the next call.
const char *System_ReadTerminalLine();

// SIGINT and SIGTERM ask for an orderly quit, which the frame loop makes at
// its next frame; a second signal ends the program at once.
void System_CatchQuitSignals();
bool System_QuitSignalled();

// Time.
double System_RawTime();                   // seconds
void System_Sleep(int microseconds);
// The local time by a strftime format, in a static buffer that the next call overwrites.
const char *System_TimeString(const char *format);

void System_SetProfiling(bool enable);

// Binds every function of the table (null-terminated, may be null) from the
// program itself, else from the first candidate name (null-terminated list)
// that has them all, else from the same names in the executable's directory.
// True with *handle set; false with every slot cleared.
bool System_LoadLibrary(const char *const *names, void **handle, const system_libraryfunction_t *functions);
void System_UnloadLibrary(void **handle);
void *System_GetProcAddress(void *handle, const char *name);

// Opens the program's own file into system_executable_fd.
void System_FindExecutable();

bool System_HaveSSE();
bool System_HaveSSE2();

// Hooks around a dedicated server's map load; nothing to do on this platform.
void System_EnterMapLoad();
void System_LeaveMapLoad();
