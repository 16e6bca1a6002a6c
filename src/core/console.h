// console.h - console text: the line ring, the print path, the log and the
// console's variables.
#pragma once
#include <cstdint>

#include "core/cvar.h"
#include "core/thread_sdl.h"

struct mempool_t;
struct netaddress_t;
struct netsocket_t;

// Line mask bits; a line may carry several.
constexpr int CON_MASK_CHAT = 1;           // text began with chat marker 1 or 3
constexpr int CON_MASK_INPUT = 2;          // echoed input
constexpr int CON_MASK_DEVELOPER = 4;
constexpr int CON_MASK_PRINT = 8;
constexpr int CON_MASK_HIDENOTIFY = 128;   // no longer shown in the notify area

constexpr int CON_TEXTSIZE = 1048576;      // bytes of the console ring's text
constexpr int CON_MAXLINES = 16384;        // line records of the console ring

struct conline_t {
    char *start = nullptr;                 // into the ring's text storage
    std::uint64_t len = 0;                 // bytes, without terminator
    int mask = 0;
    double addtime = 0;                    // the client's clock when the line was added
    int height = -1;                       // wrapped rows at the console width; -1 not measured
};

// Lines stored back to back in one fixed block; line i (0 = oldest) is record
// (lines_first + i) % maxlines.
struct conring_t {
    int active = 0;                        // adding to an inactive ring does nothing
    int textsize = 0;
    char *text = nullptr;
    int maxlines = 0;
    conline_t *lines = nullptr;
    int lines_first = 0;
    int lines_count = 0;
};

extern conring_t con;
extern int con_linewidth;                  // characters per console row
extern int con_backscroll;                 // scroll-back in rows
extern int con_initialized;
extern thread_mutex_t *con_mutex;          // the console lock; null until Con_Init

// Variables registered by Con_Init: the print path and the log.
extern cvar_t sys_colortranslation;
extern cvar_t sys_specialcharactertranslation;
extern cvar_t log_file;
extern cvar_t log_file_stripcolors;
extern cvar_t log_dest_udp;
extern cvar_t con_chatsound;
// The console display.
extern cvar_t con_notifytime;
extern cvar_t con_notify;
extern cvar_t con_notifyalign;
extern cvar_t con_chattime;
extern cvar_t con_chat;
extern cvar_t con_chatpos;
extern cvar_t con_chatrect;
extern cvar_t con_chatrect_x;
extern cvar_t con_chatrect_y;
extern cvar_t con_chatwidth;
extern cvar_t con_textsize;
extern cvar_t con_notifysize;
extern cvar_t con_chatsize;
extern cvar_t condump_stripcolors;
// Completion.
extern cvar_t con_nickcompletion;
extern cvar_t con_nickcompletion_flags;
extern cvar_t con_completion_playdemo;
extern cvar_t con_completion_timedemo;
extern cvar_t con_completion_exec;

void Con_Init();
void Con_Shutdown();

// The print path: any thread may print.
void Con_MaskPrint(int mask, const char *text);
[[gnu::format(printf, 2, 3)]] void Con_MaskPrintf(int mask, const char *fmt, ...);
void Con_Print(const char *text);
[[gnu::format(printf, 1, 2)]] void Con_Printf(const char *fmt, ...);
void Con_DevPrint(const char *text);
[[gnu::format(printf, 1, 2)]] void Con_DevPrintf(const char *fmt, ...);

// Colour codes removed and every byte turned into ASCII; out must hold
// strlen(in) + 1 bytes (the result is never longer than the input).
void Con_SanitizeString(const char *in, char *out);

// Capture of printed text for a remote-console reply; protolva selects the
// length-headed reply form for the first packet.
void Con_RconRedirectStart(netsocket_t *socket, const netaddress_t *address, bool protolva);
void Con_RconRedirectEnd();
void Con_RconRedirectAbort();
// A capture through socket goes on through replacement (null: collected, not
// sent); the network layer closes sockets with it, a remote "map" among them.
void Con_RconRedirectMoveSocket(const netsocket_t *socket, netsocket_t *replacement);

// The log file and the UDP log.
// Opens the log and hands on the start-up queue the first time; the host runs
// it at the first loading screen and again when it shuts down, so text queued
// by a program that ends sooner still reaches the log.
void Log_Start();
// True, after printing why, when a name may not be log_file's: only names
// ending in ".log" are taken (and "", no log).
bool Log_RefusesFileName(const char *name);
void Log_Close();
void Log_DestBuffer_Flush();
[[gnu::format(printf, 2, 3)]] void Log_Printf(const char *filename, const char *fmt, ...);

// Text rings (the console and the command history). They take no lock.
void ConRing_Init(conring_t *ring, int textsize, int maxlines, mempool_t *pool);
void ConRing_Clear(conring_t *ring);
void ConRing_Free(conring_t *ring);
void ConRing_AddLine(conring_t *ring, const char *text, std::uint64_t len, int mask);
// A copy of line i (0 = oldest) in one shared static buffer, cut to 16383 bytes.
const char *ConRing_GetLine(const conring_t *ring, int i);
// The newest line below start (below the count when start is -1) carrying every
// bit of mask_must and none of mask_mustnot; -1 when none.
int ConRing_FindPrevLine(const conring_t *ring, int mask_must, int mask_mustnot, int start);
void ConRing_DeleteFirstLine(conring_t *ring);
void ConRing_DeleteLastLine(conring_t *ring);
// Moves every addtime back when the client's clock went back past the newest line.
void ConRing_FixTimes(conring_t *ring);
