// cmd.h - console commands: the command buffer, the registry, aliases, and the
// splitting, expansion, tokenizing and execution of command lines.
#pragma once
#include <cstddef>

struct msgbuffer_t;

// Where an executed line came from; a client's lines reach only client handlers.
enum cmd_source_t : int {
    CMD_SRC_CLIENT = 0,                    // sent by a connected client, executed by the server for it
    CMD_SRC_CONSOLE = 1,                   // the local console, scripts and the command buffer
};

using xcommand_t = void (*)();

// Names and descriptions are not copied: the registering code keeps them alive.
struct command_t {
    command_t *next;
    const char *name;
    const char *description;
    xcommand_t consolefunction;            // null: lines from the console cannot run it here
    xcommand_t clientfunction;             // null: clients cannot run it
    int scriptdefined;                     // the client game script wants the first chance
    int initstate;                         // registered before the start-up snapshot
};

constexpr int MAX_ARGS = 80;
constexpr int CMD_TOKENIZELENGTH = 16464;  // bytes of the argument store
constexpr int CMDBUFSIZE = 655360;         // bytes of the command buffer; it holds one less
constexpr int MAX_INPUTLINE = 16384;       // one command line with its terminator
constexpr int MAX_ALIAS_NAME = 32;         // with its terminator
// Alias expansions and exec insertions allowed in one execution of the buffer,
// and the bytes they may insert together; past either the buffer is emptied, so
// a self-feeding alias or script cannot hang a frame. The byte limit stops a
// loop whose lines grow to the full line size, where one expansion costs what a
// thousand small ones do; a dozen full buffers is more than a script that ends inserts.
constexpr int CMD_MAXEXPANSIONS = 100000;
constexpr int CMD_MAXEXPANDEDBYTES = 8 << 20;

// The arguments of the command being executed.
struct cmdargs_t {
    int argc;
    const char *argv[MAX_ARGS];
    const char *args;                      // executed text from the second argument on, or null
    char tokenizebuffer[CMD_TOKENIZELENGTH];
    int tokenizebufferpos;                 // fill position of tokenizebuffer
    cmd_source_t source;
};

// A named command text; 64 bytes from the zone pool.
struct cmdalias_t {
    cmdalias_t *next;
    char name[MAX_ALIAS_NAME];
    char *value;                           // own copy, always ending in a newline
    int initstate;                         // defined before the start-up snapshot
    char *initialvalue;                    // own copy of the value at the snapshot, or null
};
static_assert(sizeof(cmdalias_t) == 64);

// What cprint and the chat macros need of the client's screen and locations,
// installed by the client once they exist; null until then. Both slots are set.
struct cmd_clientservices_t {
    // The name of the location nearest to the player, or with lastdeath to the place of the last death.
    void (*locationname)(char *out, std::size_t size, bool lastdeath);
    void (*centerprint)(const char *text);
};

extern cmdargs_t cmd_args;
extern command_t *cmd_functions;           // ascending byte-wise order of names
extern cmdalias_t *cmd_alias;              // ascending byte-wise order of names
// The command buffer: its text is data[readcount, cursize), without a terminator.
extern msgbuffer_t cmd_text;
extern bool cmd_stuffcmdsrun;              // stuffcmds has run; start-up then skips the standard scripts
extern int cmd_stuffcmdsrequests;          // stuffcmds without arguments was called, also after its one run
extern const cmd_clientservices_t *cmd_clientservices;

// The client game program's console-command entry, installed while that program
// runs: true when the program took the line of a command it registered.
using cmd_clientgamecommand_t = bool (*)(const char *text);
extern cmd_clientgamecommand_t cmd_clientgamecommand;

void Cmd_Init();
void Cmd_Shutdown();
void Cmd_InitCommands();

// The command buffer. Any thread may add text; text that does not fit whole is dropped.
void Cbuf_AddText(const char *text);
void Cbuf_InsertText(const char *text);    // at the front: it runs before what is queued
// The bytes of the first command of text (size bytes), as the buffer splits
// it: up to a line end, or a ';' outside quotes; *comment is where a "//"
// comment begins in it, or -1.
int Cbuf_CommandLength(const char *text, int size, int *comment);
// Runs lines until the buffer is empty or a wait ran.
void Cbuf_Execute();
// The frame's share: due deferred commands, then the buffer.
void Cbuf_Frame();

void Cmd_AddCommand(const char *name, xcommand_t consolefunction, xcommand_t clientfunction,
                    const char *description);
void Cmd_AddConsoleCommand(const char *name, xcommand_t consolefunction, const char *description);
bool Cmd_Exists(const char *name);
// Drops the client game script's claim on every command (its program was unloaded).
void Cmd_ClearCSZHFlags();

// The start-up snapshot of commands, aliases and variables, and the return to it.
void Cmd_SaveInitState();
void Cmd_RestoreInitState();

int Cmd_Argc();
const char *Cmd_Argv(int arg);             // "" past the last argument
const char *Cmd_Args();
// The index (from 1) of the first argument equal to word without case, or 0.
int Cmd_CheckParm(const char *word);

// Tokenizes one line and runs it as a command, an alias, else a console variable.
// With lockmutex the command-buffer lock is held for the whole execution.
void Cmd_ExecuteString(const char *text, cmd_source_t src, bool lockmutex);

// Sends the current command line to the server; "cmd" sends only its arguments.
void Cmd_ForwardToServer();
// Sends one command line to the server as a string command.
void Cmd_ForwardStringToServer(const char *text);

// Expands the '$' references of input into output (at most outsize - 1
// characters, always terminated); the parameters exist only inside an alias.
// False when a required reference has no value: the line must not run.
bool Cmd_PreprocessString(const char *input, char *output, std::size_t outsize, const cmdalias_t *alias);

// Copies in with a backslash before '"' and '\' and with '$' doubled, each only
// when quoteset holds it; putquotes wraps the result in double quotes. False
// when the output was cut (it is still terminated).
bool Cmd_QuoteString(char *out, std::size_t outlen, const char *in, const char *quoteset, bool putquotes);

// Completion: prefixes compare without case; an empty prefix matches nothing.
const char *Cmd_CompleteCommand(const char *partial);
int Cmd_CompleteCountPossible(const char *partial);
const char **Cmd_CompleteBuildList(const char *partial);   // null-terminated, temporary pool
void Cmd_CompleteCommandPrint(const char *partial);
const char *Cmd_CompleteAlias(const char *partial);
int Cmd_CompleteAliasCountPossible(const char *partial);
const char **Cmd_CompleteAliasBuildList(const char *partial);
void Cmd_CompleteAliasPrint(const char *partial);

// Command handlers owned here (registered by Cmd_InitCommands).
void Cmd_StuffCmds_f();
void Cmd_Exec_f();
