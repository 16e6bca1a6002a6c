// cmd.cpp - the command buffer, the command registry and aliases, and the
// splitting, expansion, tokenizing and dispatch of command lines.
#include "core/cmd.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/com_game.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/filematch.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/thread_sdl.h"
#include "core/zone.h"
#include "net/netconn.h"
#include "server/server.h"

constinit cmdargs_t cmd_args = {};
constinit command_t *cmd_functions = nullptr;
constinit cmdalias_t *cmd_alias = nullptr;
constinit msgbuffer_t cmd_text = {};
constinit bool cmd_stuffcmdsrun = false;
constinit int cmd_stuffcmdsrequests = 0;
constinit const cmd_clientservices_t *cmd_clientservices = nullptr;
constinit cmd_clientgamecommand_t cmd_clientgamecommand = nullptr;

// A command queued by defer; records and texts live in the temporary pool.
struct cmddeferred_t {
    cmddeferred_t *next;
    char *text;
    double delay;                          // seconds left
};

static constinit unsigned char cmd_text_buf[CMDBUFSIZE] = {};
static constinit mempool_t *cmd_mempool = nullptr;
static constinit thread_mutex_t *cmd_mutex = nullptr;    // the command-buffer lock, when threads exist
static constinit bool cmd_wait = false;                  // a wait ran: the rest of the buffer waits a frame
static constinit int cmd_expansions = 0;                 // alias and exec insertions in this buffer execution
static constinit std::size_t cmd_expandedbytes = 0;      // the bytes they inserted
static constinit cmddeferred_t *cmd_deferred_list = nullptr;   // in creation order
static constinit double cmd_deferred_oldrealtime = 0;          // host time of the last deferred step

// The work areas of '$' expansion, shared by every expansion.
static constinit char cmd_varname[MAX_INPUTLINE] = {};
static constinit char cmd_varvalue[MAX_INPUTLINE] = {};
static constinit char cmd_varnumber[1024] = {};

// Holds the command-buffer lock for one scope when asked and when the lock exists.
class cmd_lock_t {
public:
    explicit cmd_lock_t(bool take) : mutex(take ? cmd_mutex : nullptr)
    {
        if (mutex)
            Thread_LockMutex(mutex);
    }
    ~cmd_lock_t()
    {
        if (mutex)
            Thread_UnlockMutex(mutex);
    }
    cmd_lock_t(const cmd_lock_t &) = delete;
    cmd_lock_t &operator=(const cmd_lock_t &) = delete;
private:
    thread_mutex_t *mutex;
};

static bool Cmd_IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

static const char *Cmd_SkipSpaces(const char *text)
{
    while (Cmd_IsSpace(*text))
        text++;
    return text;
}

// Name indexes over the command and alias lists, so that executing a line
// does not walk the whole registry. Open addressing by a hash of the name
// without case; the lists stay the order of record (listings, completion).
template <class T>
struct cmd_index_t {
    T **slots = nullptr;                   // capacity a power of two; null marks an empty slot
    std::size_t mask = 0;                  // capacity - 1
    std::size_t count = 0;
};

static constinit cmd_index_t<command_t> cmd_commandindex = {};
static constinit cmd_index_t<cmdalias_t> cmd_aliasindex = {};

static std::size_t Cmd_HashName(const char *name)
{
    std::size_t hash = 2166136261u;
    for (; *name; name++) {
        const unsigned char c = static_cast<unsigned char>(*name);
        hash = (hash ^ (c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c)) * 16777619u;
    }
    return hash;
}

template <class T>
static void Cmd_IndexPlace(cmd_index_t<T> &index, T *item)
{
    std::size_t i = Cmd_HashName(item->name) & index.mask;
    while (index.slots[i])
        i = (i + 1) & index.mask;
    index.slots[i] = item;
    index.count++;
}

// Indexes every item of the list again, with room for at least one more.
template <class T>
static void Cmd_IndexRebuild(cmd_index_t<T> &index, mempool_t *pool, T *list)
{
    std::size_t items = 0;
    for (const T *item = list; item; item = item->next)
        items++;
    std::size_t capacity = 64;
    while (capacity < 2 * (items + 1))
        capacity *= 2;
    if (index.slots)
        Mem_Free(index.slots);
    index = {.slots = static_cast<T **>(Mem_Alloc(pool, nullptr, capacity * sizeof(T *))), .mask = capacity - 1};
    for (T *item = list; item; item = item->next)
        Cmd_IndexPlace(index, item);
}

// Indexes an item just linked into list.
template <class T>
static void Cmd_IndexAdd(cmd_index_t<T> &index, mempool_t *pool, T *list, T *item)
{
    if (2 * (index.count + 1) > index.mask)
        Cmd_IndexRebuild(index, pool, list);
    else
        Cmd_IndexPlace(index, item);
}

// The first item in list order whose name equals name without case (or
// exactly), or null. The lists are sorted byte-wise, so of the names that
// differ only in case the first is the byte-wise smallest.
template <class T>
static T *Cmd_IndexFind(const cmd_index_t<T> &index, const char *name, bool exact)
{
    if (!index.slots)
        return nullptr;
    T *found = nullptr;
    for (std::size_t i = Cmd_HashName(name) & index.mask; T *item = index.slots[i]; i = (i + 1) & index.mask)
        if (exact ? !std::strcmp(item->name, name)
                  : !strcasecmp(item->name, name) && (!found || std::strcmp(item->name, found->name) < 0))
            found = item;
    return found;
}

void Cmd_Init()
{
    cmd_mempool = Mem_AllocPool("commands", 0, nullptr);
    cmd_text = {.data = cmd_text_buf, .maxsize = CMDBUFSIZE};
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
    cmd_commandindex = {};
    // Aliases and deferred commands live in the shared pools: forgotten with the commands.
    cmd_alias = nullptr;
    cmd_aliasindex = {};
    cmd_deferred_list = nullptr;
    cmd_deferred_oldrealtime = 0;
    cmd_wait = false;
}

// The command buffer. Its text sits in data[readcount, cursize): taking a line
// only moves readcount, and text goes into the room before or after it. When
// the room on the needed side is short, the held text moves once so that half
// of the spare room lies on each side: a run of insertions (an alias that
// expands to itself) then costs what it inserts, not the held text each time.

static int Cbuf_Held()
{
    return cmd_text.cursize - cmd_text.readcount;
}

// Moves the held text so that room bytes lie before it.
static void Cbuf_MoveTo(int room)
{
    const int held = Cbuf_Held();
    std::memmove(cmd_text.data + room, cmd_text.data + cmd_text.readcount, static_cast<std::size_t>(held));
    cmd_text.readcount = room;
    cmd_text.cursize = room + held;
}

// Where the held text goes to make room for len more bytes at the front or at
// the end, with what is spare beyond them shared between both sides.
static int Cbuf_RoomBefore(std::size_t len, bool front)
{
    const int spare = cmd_text.maxsize - Cbuf_Held() - static_cast<int>(len);
    return (front ? static_cast<int>(len) : 0) + spare / 2;
}

// Whether len more bytes fit: the buffer always keeps one byte free.
static bool Cbuf_Fits(std::size_t len)
{
    return len < static_cast<std::size_t>(cmd_text.maxsize - Cbuf_Held());
}

void Cbuf_AddText(const char *text)
{
    const std::size_t len = std::strlen(text);
    {
        cmd_lock_t lock(true);
        if (Cbuf_Fits(len)) {
            if (len > static_cast<std::size_t>(cmd_text.maxsize - cmd_text.cursize))
                Cbuf_MoveTo(Cbuf_RoomBefore(len, false));
            std::memcpy(cmd_text.data + cmd_text.cursize, text, len);
            cmd_text.cursize += static_cast<int>(len);
            return;
        }
    }
    Con_Print("Cbuf_AddText: overflow\n");
}

void Cbuf_InsertText(const char *text)
{
    const std::size_t len = std::strlen(text);
    {
        cmd_lock_t lock(true);
        if (Cbuf_Fits(len)) {
            if (len > static_cast<std::size_t>(cmd_text.readcount))
                Cbuf_MoveTo(Cbuf_RoomBefore(len, true));
            cmd_text.readcount -= static_cast<int>(len);
            std::memcpy(cmd_text.data + cmd_text.readcount, text, len);
            return;
        }
    }
    Con_Print("Cbuf_InsertText: overflow\n");
}

static void Cmd_ResetExpansions()
{
    cmd_expansions = 0;
    cmd_expandedbytes = 0;
}

static void Cbuf_Clear()
{
    cmd_lock_t lock(true);
    cmd_text.readcount = cmd_text.cursize = 0;
}

// Counts one alias expansion or script insertion of len bytes in this buffer
// execution. Past a limit the buffer is emptied (the insertions go to its
// front, so they would run again every frame) and the insertion must not be made.
static bool Cmd_CountExpansion(std::size_t len)
{
    cmd_expandedbytes += len;
    const bool toomany = ++cmd_expansions > CMD_MAXEXPANSIONS;
    if (!toomany && cmd_expandedbytes <= std::size_t(CMD_MAXEXPANDEDBYTES))
        return true;
    Cmd_ResetExpansions();
    Cbuf_Clear();
    Con_Printf("Cbuf_Execute: more than %i %s in one run, probably a loop; the command buffer was emptied\n",
               toomany ? CMD_MAXEXPANSIONS : CMD_MAXEXPANDEDBYTES,
               toomany ? "alias expansions and script executions" : "bytes of alias expansions and scripts");
    return false;
}

int Cbuf_CommandLength(const char *text, int size, int *comment)
{
    bool quotes = false;
    *comment = -1;
    int i = 0;
    for (; i < size; i++) {
        const char c = text[i];
        if (c == '\n' || c == '\r')
            break;
        if (*comment >= 0)
            continue;
        if (c == '"')
            quotes = !quotes;
        else if (quotes) {
            if (c == '\\' && i + 1 < size && (text[i + 1] == '"' || text[i + 1] == '\\'))
                i++;
        } else if (c == '/' && i + 1 < size && text[i + 1] == '/' && (i == 0 || Cmd_IsSpace(text[i - 1])))
            *comment = i;
        else if (c == ';')
            break;
    }
    return i;
}

// Takes the first line of the buffer, without its comment, into line
// (MAX_INPUTLINE bytes); false when the buffer is empty.
static bool Cbuf_TakeLine(char *line)
{
    bool overlong = false;
    {
        cmd_lock_t lock(true);
        const int size = Cbuf_Held();
        if (size <= 0)
            return false;
        const char *text = reinterpret_cast<const char *>(cmd_text.data + cmd_text.readcount);
        int comment = -1;
        const int i = Cbuf_CommandLength(text, size, &comment);
        const int linelen = comment >= 0 ? comment : i;
        overlong = linelen >= MAX_INPUTLINE;
        const int kept = overlong ? 0 : linelen;
        std::memcpy(line, text, static_cast<std::size_t>(kept));
        line[kept] = 0;
        cmd_text.readcount += i < size ? i + 1 : size;
        if (cmd_text.readcount == cmd_text.cursize)
            cmd_text.readcount = cmd_text.cursize = 0;
    }
    if (overlong)
        Con_Print("Warning: console input buffer had an overlong line. Ignored.\n");
    return true;
}

// Lines defining aliases and bindings keep their '$' for when they run.
static bool Cbuf_KeepsReferences(const char *line)
{
    for (const char *word : {"alias", "bind", "in_bind"}) {
        const std::size_t len = std::strlen(word);
        if (!std::strncmp(line, word, len) && (!line[len] || Cmd_IsSpace(line[len])))
            return true;
    }
    return false;
}

void Cbuf_Execute()
{
    char line[MAX_INPUTLINE];
    char preprocessed[MAX_INPUTLINE];
    // Arguments left by an aborted execution must not fill the store.
    cmd_args.tokenizebufferpos = 0;
    Cmd_ResetExpansions();
    while (Cbuf_TakeLine(line)) {
        const char *start = Cmd_SkipSpaces(line);
        if (Cbuf_KeepsReferences(start) || !std::strchr(start, '$'))
            Cmd_ExecuteString(start, CMD_SRC_CONSOLE, false);
        else if (Cmd_PreprocessString(start, preprocessed, sizeof(preprocessed), nullptr))
            Cmd_ExecuteString(preprocessed, CMD_SRC_CONSOLE, false);
        if (cmd_wait) {
            cmd_wait = false;
            break;
        }
    }
}

// Queues the deferred commands that are due. Steps shorter than 1/120 s
// accumulate; a clock jump restarts the count.
static void Cbuf_ExecuteDeferred()
{
    double elapsed = host.realtime - cmd_deferred_oldrealtime;
    if (elapsed < 0 || elapsed > 1800) {
        cmd_deferred_oldrealtime = host.realtime;
        elapsed = 0;
    }
    if (elapsed < 1.0 / 120)
        return;
    cmd_deferred_oldrealtime = host.realtime;
    for (cmddeferred_t **link = &cmd_deferred_list; *link;) {
        cmddeferred_t *defer = *link;
        defer->delay -= elapsed;
        if (defer->delay > 0) {
            link = &defer->next;
            continue;
        }
        Cbuf_AddText(defer->text);
        Cbuf_AddText(";\n");
        *link = defer->next;
        Mem_Free(defer->text);
        Mem_Free(defer);
    }
}

void Cbuf_Frame()
{
    Cbuf_ExecuteDeferred();
    bool pending;
    {
        cmd_lock_t lock(true);
        pending = Cbuf_Held() > 0;
    }
    if (!pending)
        return;
    // Commands never run during a frame of a server thread; its lock comes before ours.
    SV_RunLocked(Cbuf_Execute);
}

// The registry.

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
    Cmd_IndexAdd(cmd_commandindex, cmd_mempool, cmd_functions, cmd);
}

void Cmd_AddConsoleCommand(const char *name, xcommand_t consolefunction, const char *description)
{
    Cmd_AddCommand(name, consolefunction, nullptr, description);
}

bool Cmd_Exists(const char *name)
{
    return Cmd_IndexFind(cmd_commandindex, name, true) != nullptr;
}

void Cmd_ClearCSZHFlags()
{
    for (command_t *cmd = cmd_functions; cmd; cmd = cmd->next)
        cmd->scriptdefined = 0;
}

static void Cmd_FreeAlias(cmdalias_t *alias)
{
    Mem_Free(alias->value);
    if (alias->initialvalue)               // only aliases of the start-up snapshot have one
        Mem_Free(alias->initialvalue);
    Mem_Free(alias);
}

void Cmd_SaveInitState()
{
    for (command_t *cmd = cmd_functions; cmd; cmd = cmd->next)
        cmd->initstate = 1;
    for (cmdalias_t *alias = cmd_alias; alias; alias = alias->next) {
        alias->initstate = 1;
        Mem_Free(alias->initialvalue);
        alias->initialvalue = Mem_StrDup(zone_pool, alias->value);
    }
    Cvar_SaveInitState();
}

void Cmd_RestoreInitState()
{
    for (command_t **link = &cmd_functions; *link;) {
        command_t *cmd = *link;
        if (cmd->initstate) {
            link = &cmd->next;
            continue;
        }
        Con_DevPrintf("Cmd_RestoreInitState: Destroying command %s\n", cmd->name);
        *link = cmd->next;
        Mem_Free(cmd);
    }
    for (cmdalias_t **link = &cmd_alias; *link;) {
        cmdalias_t *alias = *link;
        if (alias->initstate) {
            if (std::strcmp(alias->value, alias->initialvalue)) {
                Con_DevPrintf("Cmd_RestoreInitState: Restoring alias %s\n", alias->name);
                Mem_Free(alias->value);
                alias->value = Mem_StrDup(zone_pool, alias->initialvalue);
            }
            link = &alias->next;
            continue;
        }
        Con_DevPrintf("Cmd_RestoreInitState: Destroying alias %s\n", alias->name);
        *link = alias->next;
        Cmd_FreeAlias(alias);
    }
    Cmd_IndexRebuild(cmd_commandindex, cmd_mempool, cmd_functions);
    Cmd_IndexRebuild(cmd_aliasindex, zone_pool, cmd_alias);
    Cvar_RestoreInitState();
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

int Cmd_CheckParm(const char *word)
{
    if (!word) {
        Con_Print("Cmd_CheckParm: NULL");
        return 0;
    }
    for (int i = 1; i < cmd_args.argc; i++)
        if (!strcasecmp(word, cmd_args.argv[i]))
            return i;
    return 0;
}

// Completion over the command and alias lists, which both have next and name.

template <class T>
static bool Cmd_NameBegins(const T *item, const char *partial, std::size_t len)
{
    return len && !strncasecmp(partial, item->name, len);
}

template <class T>
static const char *Cmd_CompleteName(const T *list, const char *partial)
{
    const std::size_t len = std::strlen(partial);
    for (const T *item = list; item; item = item->next)
        if (Cmd_NameBegins(item, partial, len))
            return item->name;
    return nullptr;
}

template <class T, class F>
static int Cmd_ForEachBeginning(const T *list, const char *partial, F &&function)
{
    const std::size_t len = std::strlen(partial);
    int count = 0;
    for (const T *item = list; item; item = item->next)
        if (Cmd_NameBegins(item, partial, len)) {
            function(item);
            count++;
        }
    return count;
}

template <class T>
static const char **Cmd_BuildNameList(const T *list, const char *partial)
{
    const int count = Cmd_ForEachBeginning(list, partial, [](const T *) {});
    auto **names = static_cast<const char **>(
        Mem_Alloc(temp_pool, nullptr, (static_cast<std::size_t>(count) + 1) * sizeof(const char *)));
    const char **next = names;
    Cmd_ForEachBeginning(list, partial, [&next](const T *item) { *next++ = item->name; });
    *next = nullptr;
    return names;
}

const char *Cmd_CompleteCommand(const char *partial)
{
    return Cmd_CompleteName(cmd_functions, partial);
}

int Cmd_CompleteCountPossible(const char *partial)
{
    return Cmd_ForEachBeginning(cmd_functions, partial, [](const command_t *) {});
}

const char **Cmd_CompleteBuildList(const char *partial)
{
    return Cmd_BuildNameList(cmd_functions, partial);
}

void Cmd_CompleteCommandPrint(const char *partial)
{
    Cmd_ForEachBeginning(cmd_functions, partial,
                         [](const command_t *cmd) { Con_Printf("^2%s^7: %s\n", cmd->name, cmd->description); });
}

const char *Cmd_CompleteAlias(const char *partial)
{
    return Cmd_CompleteName(cmd_alias, partial);
}

int Cmd_CompleteAliasCountPossible(const char *partial)
{
    return Cmd_ForEachBeginning(cmd_alias, partial, [](const cmdalias_t *) {});
}

const char **Cmd_CompleteAliasBuildList(const char *partial)
{
    return Cmd_BuildNameList(cmd_alias, partial);
}

void Cmd_CompleteAliasPrint(const char *partial)
{
    Cmd_ForEachBeginning(cmd_alias, partial,
                         [](const cmdalias_t *alias) { Con_Printf("^5%s^7: %s", alias->name, alias->value); });
}

// '$' expansion.

static bool Cmd_IsNameChar(char c)
{
    return c == '#' || c == '*' || c == '_' || c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
}

// Removes every c from text; whether there was one.
static bool Cmd_RemoveAll(char *text, char c)
{
    char *const end = text + std::strlen(text);
    char *const kept = std::remove(text, end, c);
    *kept = 0;
    return kept != end;
}

// The number a name of decimal digits (and nothing after them but suffix) gives, or -1.
static int Cmd_ParseIndex(const char *name, const char *suffix)
{
    const std::size_t digits = std::strspn(name, "0123456789");
    if (!digits || std::strcmp(name + digits, suffix))
        return -1;
    return static_cast<int>(std::min(std::strtol(name, nullptr, 10), long(MAX_ARGS)));
}

// The alias call's parameters from the n-th on, or null when they run out.
static const char *Cmd_ParametersFrom(int n)
{
    const char *text = Cmd_Args();
    for (int i = 1; i < n && text; i++)
        if (!Token_ParseConsole(&text))
            return nullptr;
    return text ? Cmd_SkipSpaces(text) : nullptr;
}

// The value of one name, or null. Parameters exist only inside an alias; the
// forms that stand for several parameters only where *multiple can say so.
static const char *Cmd_GetDirectCvarValue(const char *name, const cmdalias_t *alias, bool *multiple)
{
    if (!*name)
        return nullptr;
    if (alias) {
        if (!std::strcmp(name, "#")) {
            Str_SNPrintf(cmd_varnumber, sizeof(cmd_varnumber), "%i", cmd_args.argc);
            return cmd_varnumber;
        }
        if (multiple) {
            const int from = Cmd_ParseIndex(name, "-");
            const char *value = !std::strcmp(name, "*") ? Cmd_Args() : from >= 0 ? Cmd_ParametersFrom(from) : nullptr;
            if (value) {
                *multiple = true;
                return value;
            }
        }
        const int index = Cmd_ParseIndex(name, "");
        if (index >= 0 && index < cmd_args.argc)
            return cmd_args.argv[index];
    }
    const cvar_t *var = Cvar_FindVar(name);
    return var && !(var->flags & CVAR_PRIVATE) ? var->string : nullptr;
}

// The text that replaces one reference ("name" or "name function"), or null
// when a required reference has no value.
static const char *Cmd_GetCvarValue(const char *reference, std::size_t length, const cmdalias_t *alias)
{
    length = std::min(length, sizeof(cmd_varname) - 1);
    std::memcpy(cmd_varname, reference, length);
    cmd_varname[length] = 0;
    const char *function = nullptr;
    bool optional = false;
    bool required = false;
    if (char *space = std::strchr(cmd_varname, ' ')) {
        *space = 0;
        char *text = space + 1;
        optional = Cmd_RemoveAll(text, '?');
        required = Cmd_RemoveAll(text, '!');
        Cmd_RemoveAll(text, ' ');
        if (*text)
            function = text;
    }

    bool multiple = false;
    const char *value;
    if (cmd_varname[0] == '$') {
        const char *indirect = Cmd_GetDirectCvarValue(cmd_varname + 1, alias, nullptr);
        value = indirect ? Cmd_GetDirectCvarValue(indirect, alias, nullptr) : nullptr;
    } else
        value = Cmd_GetDirectCvarValue(cmd_varname, alias, &multiple);

    const char *level = required ? "Error" : "Warning";
    if (!value) {
        if (optional && !required)
            return "";
        if (alias)
            Con_Printf("%s: Could not expand $%s in alias %s\n", level, cmd_varname, alias->name);
        else
            Con_Printf("%s: Could not expand $%s\n", level, cmd_varname);
        if (required)
            return nullptr;
        Str_SNPrintf(cmd_varvalue, sizeof(cmd_varvalue), "$%s", cmd_varname);
        return cmd_varvalue;
    }
    if (multiple && !function)
        function = "asis";
    if (!function || !std::strcmp(function, "q")) {
        // Quoted so that the value can stand between double quotes.
        Cmd_QuoteString(cmd_varvalue, sizeof(cmd_varvalue), value, "\"\\", false);
        return cmd_varvalue;
    }
    if (std::strcmp(function, "asis"))
        Con_Printf("Unknown variable function %s\n", function);
    return value;
}

bool Cmd_PreprocessString(const char *input, char *output, std::size_t outsize, const cmdalias_t *alias)
{
    const std::size_t room = outsize - 1;
    std::size_t outlen = 0;
    auto put = [&](const char *text, std::size_t len) {
        len = std::min(len, room - outlen);
        std::memcpy(output + outlen, text, len);
        outlen += len;
    };
    bool ok = true;
    while (*input && outlen < room) {
        const std::size_t plain = std::strcspn(input, "$");
        put(input, plain);
        input += plain;
        if (!*input || outlen == room)
            break;
        input++;
        if (*input == '$') {
            put("$", 1);
            input++;
            continue;
        }
        const char *reference = input;
        std::size_t length;
        if (*input == '{') {
            const char *close = std::strchr(input + 1, '}');
            if (!close) {
                put("$", 1);
                put(input, std::strlen(input));
                break;
            }
            reference = input + 1;
            length = static_cast<std::size_t>(close - reference);
            input = close + 1;
        } else {
            while (Cmd_IsNameChar(*input))
                input++;
            length = static_cast<std::size_t>(input - reference);
        }
        const char *value = Cmd_GetCvarValue(reference, length, alias);
        if (!value) {
            ok = false;
            break;
        }
        put(value, std::strlen(value));
    }
    output[outlen] = 0;
    return ok;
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

// Tokenizing and dispatch.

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

// How the command lookup of one line ended.
enum cmd_lookup_t {
    CMD_LOOKUP_NONE,                       // no command took the line
    CMD_LOOKUP_FOUND,                      // a console command took it; an alias may still run
    CMD_LOOKUP_DONE,                       // nothing more runs for this line
};

static cmd_lookup_t Cmd_RunCommand(const char *text, cmd_source_t src)
{
    command_t *cmd = Cmd_IndexFind(cmd_commandindex, cmd_args.argv[0], false);
    if (!cmd)
        return CMD_LOOKUP_NONE;
    if (src == CMD_SRC_CLIENT) {
        // A remote player's line never reaches the local client game program.
        if (!cmd->clientfunction)
            return CMD_LOOKUP_NONE;
        cmd->clientfunction();
        return CMD_LOOKUP_DONE;
    }
    if (cmd->scriptdefined && cmd_clientgamecommand && cmd_clientgamecommand(text))
        return CMD_LOOKUP_DONE;
    if (cmd->consolefunction)
        cmd->consolefunction();
    else if (cmd->clientfunction) {
        if (cls.state == CA_CONNECTED)
            Cmd_ForwardToServer();
        else
            Con_Printf("Can not send command \"%s\", not connected.\n", Cmd_Argv(0));
    } else
        Con_Printf("Command \"%s\" can not be executed\n", Cmd_Argv(0));
    return CMD_LOOKUP_FOUND;
}

// Expands the alias with the current arguments as its parameters and queues
// the result to run next. '$' is doubled so that the buffer's own expansion of
// these lines gives it back instead of expanding it again.
static void Cmd_ExecuteAlias(const cmdalias_t *alias)
{
    char expanded[MAX_INPUTLINE];
    char quoted[MAX_INPUTLINE];
    if (!Cmd_PreprocessString(alias->value, expanded, MAX_INPUTLINE - 2, alias))
        return;
    Cmd_QuoteString(quoted, sizeof(quoted), expanded, "$", false);
    if (Cmd_CountExpansion(std::strlen(quoted)))
        Cbuf_InsertText(quoted);
}

static void Cmd_Dispatch(const char *text, cmd_source_t src)
{
    const cmd_lookup_t lookup = Cmd_RunCommand(text, src);
    if (lookup == CMD_LOOKUP_DONE)
        return;
    if (src == CMD_SRC_CLIENT) {
        // A menu program's client commands run with no client slot selected.
        Con_Printf("player \"%s\" tried to %s\n", current_client ? current_client->name : "", text);
        return;
    }
    // Looked up even after a command ran, so an alias named like a command runs after it.
    if (const cmdalias_t *alias = Cmd_IndexFind(cmd_aliasindex, cmd_args.argv[0], false)) {
        Cmd_ExecuteAlias(alias);
        return;
    }
    if (lookup == CMD_LOOKUP_FOUND)
        return;
    if (!Cvar_Command() && host.framecount > 0)
        Con_Printf("Unknown command \"%s\"\n", Cmd_Argv(0));
}

void Cmd_ExecuteString(const char *text, cmd_source_t src, bool lockmutex)
{
    cmd_lock_t lock(lockmutex);
    // A command run from inside another keeps the outer command's arguments.
    const int oldpos = cmd_args.tokenizebufferpos;
    cmd_args.source = src;
    Cmd_TokenizeString(text);
    if (cmd_args.argc)
        Cmd_Dispatch(text, src);
    cmd_args.tokenizebufferpos = oldpos;
}

// Forwarding to the server.

// The most of a string command that the server keeps.
constexpr std::size_t CMD_MAXFORWARD = MAX_INPUTLINE - 1;

// The longest line cmd can send now: no more than the server keeps, nor than
// the connection's reliable message still holds with the message byte and the zero.
static std::size_t Cmd_ForwardRoom()
{
    if (cls.state != CA_CONNECTED || !cls.netcon)
        return CMD_MAXFORWARD;
    const msgbuffer_t &msg = cls.netcon->message;
    return std::min(CMD_MAXFORWARD, std::size_t(std::max(msg.maxsize - msg.cursize - 2, 0)));
}

void Cmd_ForwardToServer()
{
    const char *args = Cmd_Args();
    if (!strcasecmp(Cmd_Argv(0), "cmd")) {
        // Sent whole or not at all: a cut line would run as a different command.
        if (!args || !*args)
            return;
        const std::size_t len = std::strlen(args);
        if (const std::size_t room = Cmd_ForwardRoom(); len > room) {
            Con_Printf("cmd: the line is too long to send (%zu characters, at most %zu)\n", len, room);
            return;
        }
        Cmd_ForwardStringToServer(args);
        return;
    }
    char text[1024];
    std::snprintf(text, sizeof(text), "%s %s", Cmd_Argv(0), args ? args : "");
    Cmd_ForwardStringToServer(text);
}

// Appends text to out (size bytes, len used), cut to fit; the new length.
static std::size_t Cmd_Append(char *out, std::size_t size, std::size_t len, const char *text)
{
    const std::size_t add = std::min(std::strlen(text), size - 1 - len);
    std::memcpy(out + len, text, add);
    len += add;
    out[len] = 0;
    return len;
}

// The text of chat macro %c (the character after the '%').
static void Cmd_ChatMacro(char *out, std::size_t size, char c)
{
    static constexpr struct {
        char macro;
        int stat;
    } numbers[] = {{'a', 4}, {'c', 9}, {'h', 0}, {'x', 8}};
    static constexpr struct {
        int bit;
        const char *word;
    } powerups[] = {{0x400000, "quad"}, {0x100000, "pent"}, {0x80000, "eyes"}},
      weapons[] = {{0x2, "SSG"}, {0x4, "NG"}, {0x8, "SNG"}, {0x10, "GL"}, {0x20, "RL"}, {0x40, "LG"}};
    constexpr int STAT_ROCKETS = 8;

    for (const auto &n : numbers)
        if (c == n.macro) {
            Str_SNPrintf(out, size, "%i", cl.stats[n.stat]);
            return;
        }
    const int items = cl.stats[STAT_ITEMS];
    *out = 0;
    switch (c) {
    case 'd':
    case 'l':
        if (cmd_clientservices)
            cmd_clientservices->locationname(out, size, c == 'd');
        break;
    case 'p': {
        std::size_t len = 0;
        for (const auto &p : powerups)
            if (items & p.bit)
                len = Cmd_Append(out, size, len ? Cmd_Append(out, size, len, " ") : len, p.word);
        break;
    }
    case 'r':
        Str_SNPrintf(out, size, "%s",
                     !(items & 0x20) ? "I need RL" : cl.stats[STAT_ROCKETS] ? "I have RL" : "I need rockets");
        break;
    case 't': {
        const double minutes = std::floor(cl.time / 60);
        Str_SNPrintf(out, size, "%.0f:%.0f", minutes, cl.time - minutes * 60);
        break;
    }
    case 'w': {
        std::size_t len = 0;
        for (std::size_t i = 0; i < std::size(weapons); i++)
            len = Cmd_Append(out, size, i ? Cmd_Append(out, size, len, ":") : len,
                             items & weapons[i].bit ? weapons[i].word : "");
        break;
    }
    default:
        Str_SNPrintf(out, size, "%%%c", c);
        break;
    }
}

// Writes text to the message with each chat macro replaced by its text.
static void Cmd_WriteChatMacros(msgbuffer_t *msg, const char *text)
{
    for (; *text; text++) {
        if (*text != '%' || !text[1]) {
            SZ_WriteByte(msg, static_cast<unsigned char>(*text));
            continue;
        }
        char macro[128];
        Cmd_ChatMacro(macro, sizeof(macro), *++text);
        SZ_WriteUnterminatedString(msg, macro);
    }
    SZ_WriteByte(msg, 0);
}

void Cmd_ForwardStringToServer(const char *text)
{
    if (cls.state != CA_CONNECTED) {
        Con_Printf("Can't \"%s\", not connected\n", text);
        return;
    }
    if (!cls.netcon)
        return;
    msgbuffer_t *msg = &cls.netcon->message;
    SZ_WriteByte(msg, clc_stringcmd);
    if ((!std::strncmp(text, "say ", 4) || !std::strncmp(text, "say_team ", 9)) &&
        Cvar_VariableValue("locs_enable") != 0)
        Cmd_WriteChatMacros(msg, text);
    else
        SZ_WriteString(msg, text);
}

// The command system's commands.

// The arguments from first on joined by single spaces, cut to size - 1 characters; the length.
static std::size_t Cmd_JoinArgs(char *out, std::size_t size, int first)
{
    std::size_t len = 0;
    out[0] = 0;
    for (int i = first; i < cmd_args.argc; i++) {
        if (i > first)
            len = Cmd_Append(out, size, len, " ");
        len = Cmd_Append(out, size, len, cmd_args.argv[i]);
    }
    return len;
}

static void Cmd_Echo_f()
{
    for (int i = 1; i < Cmd_Argc(); i++)
        Con_Printf("%s ", Cmd_Argv(i));
    Con_Print("\n");
}

static void Cmd_Alias_f()
{
    if (Cmd_Argc() == 1) {
        Con_Print("Current alias commands:\n");
        for (const cmdalias_t *alias = cmd_alias; alias; alias = alias->next)
            Con_Printf("%s : %s", alias->name, alias->value);
        return;
    }
    const char *name = Cmd_Argv(1);
    if (std::strlen(name) >= MAX_ALIAS_NAME) {
        Con_Print("Alias name is too long\n");
        return;
    }
    cmdalias_t **link = &cmd_alias;
    for (; *link && std::strcmp((*link)->name, name) < 0; link = &(*link)->next) {
    }
    cmdalias_t *alias = *link;
    if (alias && !std::strcmp(alias->name, name))
        Mem_Free(alias->value);
    else {
        alias = static_cast<cmdalias_t *>(Mem_Alloc(zone_pool, nullptr, sizeof(cmdalias_t)));
        std::strcpy(alias->name, name);
        alias->next = *link;
        *link = alias;
        Cmd_IndexAdd(cmd_aliasindex, zone_pool, cmd_alias, alias);
    }
    char value[MAX_INPUTLINE];
    const std::size_t len = Cmd_Append(value, sizeof(value), Cmd_JoinArgs(value, sizeof(value), 2), "\n");
    value[len - 1] = '\n';                 // a cut value still ends its line
    alias->value = Mem_StrDup(zone_pool, value);
}

static void Cmd_UnAlias_f()
{
    if (Cmd_Argc() == 1) {
        Con_Print("unalias: Usage: unalias alias1 [alias2 ...]\n");
        return;
    }
    for (int i = 1; i < Cmd_Argc(); i++) {
        const char *name = Cmd_Argv(i);
        cmdalias_t **link = &cmd_alias;
        while (*link && ((*link)->initstate || std::strcmp((*link)->name, name)))
            link = &(*link)->next;
        if (!*link) {
            Con_Printf("unalias: %s alias not found\n", name);
            continue;
        }
        cmdalias_t *alias = *link;
        *link = alias->next;
        Cmd_FreeAlias(alias);
        Cmd_IndexRebuild(cmd_aliasindex, zone_pool, cmd_alias);
    }
}

static void Cmd_Wait_f()
{
    cmd_wait = true;
}

static void Cmd_List_f()
{
    const char *partial = Cmd_Argc() > 1 ? Cmd_Argv(1) : nullptr;
    const bool ispattern = partial && std::strpbrk(partial, "*?");
    const std::size_t len = partial ? std::strlen(partial) : 0;
    int count = 0;
    for (const command_t *cmd = cmd_functions; cmd; cmd = cmd->next) {
        if (partial && (ispattern ? !Pattern_MatchWithSeparators(cmd->name, partial, false, "", false)
                                  : std::strncmp(partial, cmd->name, len)))
            continue;
        Con_Printf("%s : %s\n", cmd->name, cmd->description);
        count++;
    }
    const char *plural = count > 1 ? "s" : "";
    if (partial)
        Con_Printf("%i Command%s %s \"%s\"\n\n", count, plural, ispattern ? "matching" : "beginning with", partial);
    else
        Con_Printf("%i Command%s\n\n", count, plural);
}

static void Cmd_Apropos_f()
{
    if (Cmd_Argc() < 2) {
        Con_Print("usage: apropos <string>\n");
        return;
    }
    const char *pattern = Cmd_Args();
    char wrapped[1024];
    if (!std::strpbrk(pattern, "*?"))
        pattern = Str_FormatToBuffer(wrapped, sizeof(wrapped), "*%s*", pattern);
    auto matches = [pattern](const char *text, const char *separators) {
        return text && Pattern_MatchWithSeparators(text, pattern, true, separators, false);
    };
    int count = 0;
    for (const cvar_t *var = cvar_list; var; var = var->next)
        if (matches(var->name, "") || matches(var->description, "")) {
            Con_Printf("cvar ^3%s^7 is \"%s\" [\"%s\"] %s\n", var->name, Cvar_Shown(var->flags, var->string),
                       Cvar_Shown(var->flags, var->defstring), var->description);
            count++;
        }
    for (const command_t *cmd = cmd_functions; cmd; cmd = cmd->next)
        if (matches(cmd->name, "") || matches(cmd->description, "")) {
            Con_Printf("command ^2%s^7: %s\n", cmd->name, cmd->description);
            count++;
        }
    for (const cmdalias_t *alias = cmd_alias; alias; alias = alias->next) {
        // A wildcard stops at a line end, so the value's own final newline is left out.
        char text[MAX_INPUTLINE];
        Str_SNPrintf(text, sizeof(text), "%.*s", static_cast<int>(std::strlen(alias->value)) - 1, alias->value);
        if (matches(alias->name, "") || matches(text, "\n")) {
            Con_Printf("alias ^5%s^7: %s", alias->name, alias->value);
            count++;
        }
    }
    Con_Printf("%i result%s\n\n", count, count > 1 ? "s" : "");
}

static void Cmd_Centerprint_f()
{
    if (Cmd_Argc() < 2)
        return;
    char text[MAX_INPUTLINE];
    Cmd_JoinArgs(text, sizeof(text), 1);
    char *out = text;
    for (const char *in = text; *in; in++) {
        if (in[0] == '\\' && (in[1] == '\\' || in[1] == 'n'))
            *out++ = *++in == 'n' ? '\n' : '\\';
        else
            *out++ = *in;
    }
    *out = 0;
    if (cmd_clientservices)
        cmd_clientservices->centerprint(text);
}

static void Cmd_Defer_f()
{
    if (Cmd_Argc() == 1) {
        if (!cmd_deferred_list)
            Con_Print("No commands are pending.\n");
        for (const cmddeferred_t *defer = cmd_deferred_list; defer; defer = defer->next)
            Con_Printf("-> In %9.2f: %s\n", defer->delay, defer->text);
    } else if (Cmd_Argc() == 2 && !strcasecmp(Cmd_Argv(1), "clear")) {
        while (cmddeferred_t *defer = cmd_deferred_list) {
            cmd_deferred_list = defer->next;
            Mem_Free(defer->text);
            Mem_Free(defer);
        }
    } else if (Cmd_Argc() == 3) {
        cmddeferred_t **link = &cmd_deferred_list;
        while (*link)
            link = &(*link)->next;
        auto *defer = static_cast<cmddeferred_t *>(Mem_Alloc(temp_pool, nullptr, sizeof(cmddeferred_t)));
        *defer = {.next = nullptr, .text = Mem_StrDup(temp_pool, Cmd_Argv(2)), .delay = std::atof(Cmd_Argv(1))};
        *link = defer;
    } else
        Con_Print("usage: defer <seconds> <command>\n       defer clear\n");
}

static void Cmd_Toggle_f()
{
    const int argc = Cmd_Argc();
    if (argc == 1) {
        Con_Print("Toggle Console Variable - Usage\n"
                  "  toggle <variable> - toggles between 0 and 1\n"
                  "  toggle <variable> <value> - toggles between 0 and <value>\n"
                  "  toggle <variable> [string 1] [string 2]...[string n] - cycles through all strings\n");
        return;
    }
    cvar_t *var = Cvar_FindVar(Cmd_Argv(1));
    if (!var) {
        Con_Printf("ERROR : CVar '%s' not found\n", Cmd_Argv(1));
        return;
    }
    if (Cvar_RefuseReadOnly("Set", var))
        return;
    if (argc == 2)
        Cvar_SetValueQuick(var, var->integer ? 0 : 1);
    else if (argc == 3) {
        if (var->integer || var->integer == std::atoi(Cmd_Argv(2)))
            Cvar_SetValueQuick(var, 0);
        else
            Cvar_SetQuick(var, Cmd_Argv(2));
    } else {
        int i = 2;
        while (i < argc && std::strcmp(var->string, Cmd_Argv(i)))
            i++;
        // After the last value, and when none matches, the first comes next.
        Cvar_SetQuick(var, Cmd_Argv(i + 1 < argc ? i + 1 : 2));
    }
}

// Whether the argument begins with one of the characters of starts and is no
// number (a minus and a digit is a negative value).
static bool Cmd_IsSwitch(const char *arg, const char *starts)
{
    return arg[0] && std::strchr(starts, arg[0]) && !(arg[1] >= '0' && arg[1] <= '9');
}

void Cmd_StuffCmds_f()
{
    if (Cmd_Argc() != 1) {
        Con_Print("stuffcmds : execute command line parameters\n");
        return;
    }
    cmd_stuffcmdsrequests++;
    if (cmd_stuffcmdsrun)
        return;
    cmd_stuffcmdsrun = true;

    constexpr std::size_t limit = MAX_INPUTLINE - 1;
    char text[MAX_INPUTLINE + 1];          // a line may reach the limit before its newline
    std::size_t len = 0;
    for (int i = 1; i < program_args.argc; i++) {
        const char *arg = program_args.argv[i];
        if (!Cmd_IsSwitch(arg, "+") || std::strlen(arg) - 1 + len > limit)
            continue;
        std::strcpy(text + len, arg + 1);
        len += std::strlen(arg + 1);
        // Values follow up to the next switch.
        for (; i + 1 < program_args.argc; i++) {
            const char *value = program_args.argv[i + 1];
            const std::size_t valuelen = std::strlen(value);
            if (Cmd_IsSwitch(value, "+-") || len + valuelen + 4 > limit)
                break;
            const bool quote = std::strchr(value, ' ');
            text[len++] = ' ';
            if (quote)
                text[len++] = '"';
            std::memcpy(text + len, value, valuelen);
            len += valuelen;
            if (quote)
                text[len++] = '"';
        }
        text[len++] = '\n';
    }
    text[len] = 0;
    Cbuf_InsertText(text);
}

static bool Cmd_IsDefaultScript(const char *name)
{
    const std::size_t len = std::strlen(name);
    return !std::strcmp(name, "default.cfg") || (len > 12 && !std::strcmp(name + len - 12, "/default.cfg"));
}

// Queues one script to run next: the file, a newline, and after a default
// script the locking of the defaults it set.
static void Cmd_ExecFile(const char *name)
{
    if (!std::strcmp(name, "config.cfg") && Args_FindSwitch("-noconfig"))
        return;
    auto *text = reinterpret_cast<char *>(FS_LoadVirtualFile(name, temp_pool, true, nullptr));
    if (!text) {
        Con_Printf("couldn't exec %s\n", name);
        return;
    }
    if (!Cmd_CountExpansion(std::strlen(text))) {
        Mem_Free(text);
        return;
    }
    Con_Printf("execing %s\n", name);
    const bool isdefault = Cmd_IsDefaultScript(name);
    if (isdefault)
        Cbuf_InsertText("\ncvar_lockdefaults\n");
    Cbuf_InsertText("\n");
    Cbuf_InsertText(text);
    Mem_Free(text);
    if (isdefault)
        Cbuf_InsertText(GameEdition_DefaultSettings());
}

void Cmd_Exec_f()
{
    if (Cmd_Argc() != 2) {
        Con_Print("exec <filename> : execute a script file\n");
        return;
    }
    fssearchlist_t *files = FS_Search(Cmd_Argv(1), true, true);
    if (!files) {
        Con_Printf("couldn't exec %s\n", Cmd_Argv(1));
        return;
    }
    for (int i = 0; i < files->numfilenames; i++)
        Cmd_ExecFile(files->filenames[i]);
    FS_FreeSearch(files);
}

struct cmd_row_t {
    const char *name;
    xcommand_t function;
    const char *description;
};

static constexpr cmd_row_t cmd_commandtable[] = {
    {"stuffcmds", Cmd_StuffCmds_f, "execute commandline parameters (must be present in tolva.rc script)"},
    {"exec", Cmd_Exec_f, "execute a script file"},
    {"echo", Cmd_Echo_f, "print a message to the console (useful in scripts)"},
    {"alias", Cmd_Alias_f,
     "create a script function (parameters are passed in as $X (being X a number), $* for all parameters, $X- for "
     "all parameters starting from $X). Without arguments show the list of all alias"},
    {"unalias", Cmd_UnAlias_f, "remove an alias"},
    {"cmd", Cmd_ForwardToServer, "send a console commandline to the server (used by some mods)"},
    {"wait", Cmd_Wait_f, "make script execution wait for next rendered frame"},
    {"set", Cvar_Set_f, "create or change the value of a console variable"},
    {"seta", Cvar_SetA_f, "create or change the value of a console variable that will be saved to config.cfg"},
    {"unset", Cvar_Del_f, "delete a cvar (does not work for static ones like _cl_name, or read-only ones)"},
    {"cmdlist", Cmd_List_f,
     "lists all console commands beginning with the specified prefix or matching the specified wildcard pattern"},
    {"cvarlist", Cvar_List_f,
     "lists all console variables beginning with the specified prefix or matching the specified wildcard pattern"},
    {"apropos", Cmd_Apropos_f,
     "lists all console variables/commands/aliases containing the specified string in the name or description"},
    {"cvar_lockdefaults", Cvar_LockDefaults_f,
     "stores the current values of all cvars into their default values, only used once during startup after "
     "parsing default.cfg"},
    {"cvar_resettodefaults_all", Cvar_ResetToDefaults_All_f, "sets all cvars to their locked default values"},
    {"cvar_resettodefaults_nosaveonly", Cvar_ResetToDefaults_NoSaveOnly_f,
     "sets all non-saved cvars to their locked default values (variables that will not be saved to config.cfg)"},
    {"cvar_resettodefaults_saveonly", Cvar_ResetToDefaults_SaveOnly_f,
     "sets all saved cvars to their locked default values (variables that will be saved to config.cfg)"},
    {"cprint", Cmd_Centerprint_f, "print something at the screen center"},
    {"defer", Cmd_Defer_f, "execute a command in the future"},
    {"toggle", Cmd_Toggle_f, "toggles a console variable's values (use for more info)"},
};

void Cmd_InitCommands()
{
    for (const cmd_row_t &row : cmd_commandtable)
        Cmd_AddConsoleCommand(row.name, row.function, row.description);
}
