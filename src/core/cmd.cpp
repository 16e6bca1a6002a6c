// cmd.cpp - the command registry, and the tokenizing and dispatch of one line.
#include "core/cmd.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <strings.h>

#include "client/client.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/thread_sdl.h"
#include "core/zone.h"
#include "server/server.h"

constinit cmdargs_t cmd_args = {};
constinit command_t *cmd_functions = nullptr;
constinit cmd_clientgamecommand_t cmd_clientgamecommand = nullptr;

static constinit mempool_t *cmd_mempool = nullptr;
static constinit thread_mutex_t *cmd_mutex = nullptr;    // the command-buffer lock, when threads exist

void Cmd_Init()
{
    cmd_mempool = Mem_AllocPool("commands", 0, nullptr);
    if (Thread_HasThreads())
        cmd_mutex = Thread_CreateMutex();
}

void Cmd_Shutdown()
{
    if (cmd_mutex)
        Thread_DestroyMutex(cmd_mutex);
    cmd_mutex = nullptr;
    Mem_FreePool(&cmd_mempool);
    cmd_functions = nullptr;
}

struct cmd_row_t {
    const char *name;
    xcommand_t function;
    const char *description;
};

static constexpr cmd_row_t cmd_commandtable[] = {
    {"set", Cvar_Set_f, "create or change the value of a console variable"},
    {"seta", Cvar_SetA_f, "create or change the value of a console variable that will be saved to config.cfg"},
    {"unset", Cvar_Del_f, "delete a cvar (does not work for static ones like _cl_name, or read-only ones)"},
    {"cvarlist", Cvar_List_f,
     "lists all console variables beginning with the specified prefix or matching the specified wildcard pattern"},
    {"cvar_lockdefaults", Cvar_LockDefaults_f,
     "stores the current values of all cvars into their default values, only used once during startup after "
     "parsing default.cfg"},
    {"cvar_resettodefaults_all", Cvar_ResetToDefaults_All_f, "sets all cvars to their locked default values"},
    {"cvar_resettodefaults_nosaveonly", Cvar_ResetToDefaults_NoSaveOnly_f,
     "sets all non-saved cvars to their locked default values (variables that will not be saved to config.cfg)"},
    {"cvar_resettodefaults_saveonly", Cvar_ResetToDefaults_SaveOnly_f,
     "sets all saved cvars to their locked default values (variables that will be saved to config.cfg)"},
};

void Cmd_InitCommands()
{
    for (const cmd_row_t &row : cmd_commandtable)
        Cmd_AddConsoleCommand(row.name, row.function, row.description);
}

void Cmd_AddCommand(const char *name, xcommand_t consolefunction, xcommand_t clientfunction,
                    const char *description)
{
    if (Cvar_FindVar(name)) {
        Con_Printf("Cmd_AddCommand: %s already defined as a var\n", name);
        return;
    }
    const bool scriptdefined = !consolefunction && !clientfunction;
    command_t **link = &cmd_functions;
    for (; *link && std::strcmp((*link)->name, name) < 0; link = &(*link)->next) {
    }
    if (*link && !std::strcmp((*link)->name, name)) {
        // A script registering an engine command only asks for the first chance at it.
        if (scriptdefined)
            (*link)->scriptdefined = 1;
        else
            Con_Printf("Cmd_AddCommand: %s already defined\n", name);
        return;
    }

    auto *cmd = static_cast<command_t *>(Mem_Alloc(cmd_mempool, nullptr, sizeof(command_t)));
    *cmd = {
        .next = *link,
        .name = name,
        .description = description,
        .consolefunction = consolefunction,
        .clientfunction = clientfunction,
        .scriptdefined = scriptdefined,
        .initstate = 0,
    };
    *link = cmd;
}

void Cmd_AddConsoleCommand(const char *name, xcommand_t consolefunction, const char *description)
{
    Cmd_AddCommand(name, consolefunction, nullptr, description);
}

bool Cmd_Exists(const char *name)
{
    for (const command_t *cmd = cmd_functions; cmd; cmd = cmd->next)
        if (!std::strcmp(cmd->name, name))
            return true;
    return false;
}

int Cmd_Argc()
{
    return cmd_args.argc;
}

const char *Cmd_Argv(int arg)
{
    return arg >= 0 && arg < cmd_args.argc ? cmd_args.argv[arg] : "";
}

const char *Cmd_Args()
{
    return cmd_args.args;
}

// Splits the first line of text into arguments in the store, after whatever an
// outer command still keeps there.
static void Cmd_TokenizeString(const char *text)
{
    cmd_args.argc = 0;
    cmd_args.args = nullptr;
    for (;;) {
        while (*text == ' ' || *text == '\t')
            text++;
        if (!*text || *text == '\n' || *text == '\r')
            return;
        if (cmd_args.argc == 1)
            cmd_args.args = text;
        if (!Token_ParseConsole(&text))
            return;
        if (cmd_args.argc >= MAX_ARGS)
            continue;
        const std::size_t len = std::strlen(token_buffer) + 1;
        if (len > static_cast<std::size_t>(CMD_TOKENIZELENGTH - cmd_args.tokenizebufferpos)) {
            Con_Printf("Cmd_TokenizeString: ran out of %i character buffer space for command arguements\n",
                       CMD_TOKENIZELENGTH);
            return;
        }
        char *arg = cmd_args.tokenizebuffer + cmd_args.tokenizebufferpos;
        std::memcpy(arg, token_buffer, len);
        cmd_args.argv[cmd_args.argc++] = arg;
        cmd_args.tokenizebufferpos += static_cast<int>(len);
    }
}

// Runs the first command named by argument 0; false when none took the line.
static bool Cmd_RunCommand(const char *text, cmd_source_t src)
{
    command_t *cmd = cmd_functions;
    while (cmd && strcasecmp(cmd->name, cmd_args.argv[0]))
        cmd = cmd->next;
    if (!cmd)
        return false;
    if (cmd->scriptdefined && cmd_clientgamecommand && cmd_clientgamecommand(text))
        return true;
    if (src == CMD_SRC_CLIENT) {
        if (!cmd->clientfunction)
            return false;
        cmd->clientfunction();
        return true;
    }
    if (cmd->consolefunction)
        cmd->consolefunction();
    else if (cmd->clientfunction) {
        if (cls.state == CA_CONNECTED)
            Cmd_ForwardToServer();
        else
            Con_Printf("Can not send command \"%s\", not connected.\n", Cmd_Argv(0));
    } else
        Con_Printf("Command \"%s\" can not be executed\n", Cmd_Argv(0));
    return true;
}

void Cmd_ExecuteString(const char *text, cmd_source_t src, bool lockmutex)
{
    std::optional<thread_lockguard_t> guard;
    if (lockmutex && cmd_mutex)
        guard.emplace(cmd_mutex);

    // A command run from inside another keeps the outer command's arguments.
    const int oldpos = cmd_args.tokenizebufferpos;
    cmd_args.source = src;
    Cmd_TokenizeString(text);
    if (cmd_args.argc) {
        const bool found = Cmd_RunCommand(text, src);
        if (src == CMD_SRC_CLIENT) {
            // A menu program's client commands run with no client slot selected.
            if (!found)
                Con_Printf("player \"%s\" tried to %s\n", current_client ? current_client->name : "", text);
        } else if (!found && !Cvar_Command() && host.framecount > 0)
            Con_Printf("Unknown command \"%s\"\n", Cmd_Argv(0));
    }
    cmd_args.tokenizebufferpos = oldpos;
}

void Cmd_ForwardToServer()
{
    char text[1024];
    const char *args = Cmd_Args();
    if (!strcasecmp(Cmd_Argv(0), "cmd")) {
        if (!args)
            return;
        std::snprintf(text, sizeof(text), "%s", args);
    } else
        std::snprintf(text, sizeof(text), "%s %s", Cmd_Argv(0), args ? args : "");
    if (*text)
        Cmd_ForwardStringToServer(text);
}

void Cmd_ForwardStringToServer(const char *text)
{
    if (cls.state != CA_CONNECTED) {
        Con_Printf("Can't \"%s\", not connected\n", text);
        return;
    }
}

bool Cmd_QuoteString(char *out, std::size_t outlen, const char *in, const char *quoteset, bool putquotes)
{
    if (!outlen)
        return false;
    if (putquotes) {
        if (outlen < 3) {
            *out = 0;
            return false;
        }
        *out++ = '"';
        outlen -= 2;                       // the opening quote, and room kept for the closing one
    }
    // outlen counts the room left, the terminator's included.
    bool whole = true;
    for (; *in; in++) {
        const char c = *in;
        const bool escaped = (c == '"' || c == '\\' || c == '$') && std::strchr(quoteset, c);
        if (outlen < (escaped ? 3u : 2u)) {
            whole = false;
            break;
        }
        if (escaped) {
            *out++ = c == '$' ? '$' : '\\';
            outlen--;
        }
        *out++ = c;
        outlen--;
    }
    if (putquotes)
        *out++ = '"';
    *out = 0;
    return whole;
}
