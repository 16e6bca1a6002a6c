// cmd.h - console commands: the registry, and the tokenizing and execution of one command line.
#pragma once
#include <cstddef>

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

// The arguments of the command being executed.
struct cmdargs_t {
    int argc;
    const char *argv[MAX_ARGS];
    const char *args;                      // executed text from the second argument on, or null
    char tokenizebuffer[CMD_TOKENIZELENGTH];
    int tokenizebufferpos;                 // fill position of tokenizebuffer
    cmd_source_t source;
};

extern cmdargs_t cmd_args;
extern command_t *cmd_functions;           // ascending byte-wise order of names

// The client game program's console-command entry, installed while that program
// runs: true when the program took the line of a command it registered.
using cmd_clientgamecommand_t = bool (*)(const char *text);
extern cmd_clientgamecommand_t cmd_clientgamecommand;

void Cmd_Init();
void Cmd_Shutdown();
void Cmd_InitCommands();

void Cmd_AddCommand(const char *name, xcommand_t consolefunction, xcommand_t clientfunction,
                    const char *description);
void Cmd_AddConsoleCommand(const char *name, xcommand_t consolefunction, const char *description);
bool Cmd_Exists(const char *name);

int Cmd_Argc();
const char *Cmd_Argv(int arg);             // "" past the last argument
const char *Cmd_Args();

// Tokenizes one line and runs it as a command, else as a console variable.
// With lockmutex the command-buffer lock is held for the whole execution.
void Cmd_ExecuteString(const char *text, cmd_source_t src, bool lockmutex);

// Sends the current command line to the server; "cmd" sends only its arguments.
void Cmd_ForwardToServer();
// Sends one command line to the server as a string command.
void Cmd_ForwardStringToServer(const char *text);

// Copies in with a backslash before '"' and '\' and with '$' doubled, each only
// when quoteset holds it; putquotes wraps the result in double quotes. False
// when the output was cut (it is still terminated).
bool Cmd_QuoteString(char *out, std::size_t outlen, const char *in, const char *quoteset, bool putquotes);
