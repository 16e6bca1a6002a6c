// host_save.cpp - saved games: the writer, and the save and load commands.
#include "core/host_save.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/client.h"
#include "client/cl_disconnect.h"
#include "client/cl_main.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/zone.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "server/sv_vm.h"
#include "vm/progsvm.h"
#include "vm/prvm_bufstr.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_entitytext.h"
#include "vm/prvm_string.h"

namespace {

// Writes a game to a text file and rebuilds it from one. The classic part holds version,
// description, spawn parameters, skill, map, time, light styles, globals and entity blocks, in an
// order that writer and reader must share because most values carry no name. An extended section
// follows inside a block comment, so the classic token reader passes over it. Loading first reads
// the header, then spawns the named map, and then lays the saved state over that fresh level. The
// parsing functions pass a cursor along the text and share token_buffer, which the next token
// overwrites.
constexpr int SAVEGAME_VERSION = 5;
constexpr int SAVEGAME_COMMENT_LENGTH = 39;
constexpr int SAVEGAME_CLASSIC_LIGHTSTYLES = 64;
constexpr std::size_t SAVEGAME_LINE_SIZE = 16384;

// The description as one 39-character token: blanks, control and high bytes
// and the padding after the text all become underscores.
void Host_SaveComment(prvm_prog_t *prog, bool server, char (&comment)[SAVEGAME_COMMENT_LENGTH + 1])
{
    // The buffer starts zeroed, so the bytes behind a short text are nulls, which the loop below
    // also turns into underscores. The server form fills 21 + 7 + 3 + 1 + 3 = 35 characters while
    // the counts fit three digits, leaving four underscores at the end.
    char text[SAVEGAME_COMMENT_LENGTH + 1] = {};
    if (server)
        Str_SNPrintf(text, sizeof(text), "%-21.21s kills:%3i/%3i",
                     PRVM_GetString(prog, PRVM_EdictField(prog, prog->edicts, PRVM_FIELD_message)->i),
                     int(PRVM_GlobalField(prog, PRVM_GLOBAL_killed_monsters)->f),
                     int(PRVM_GlobalField(prog, PRVM_GLOBAL_total_monsters)->f));
    else
        Str_SNPrintf(text, sizeof(text), "(crash dump of %s progs)", prog->name);
    // The signed cast makes bytes from 128 up negative, so they fall under the blank test too. No
    // blank may remain, because the loader takes the description as one token and a second word
    // would be read as a spawn parameter.
    for (int i = 0; i < SAVEGAME_COMMENT_LENGTH; ++i)
        comment[i] = static_cast<signed char>(text[i]) <= ' ' ? '_' : text[i];
    comment[SAVEGAME_COMMENT_LENGTH] = 0;
}

// The string with newlines, carriage returns, quotes and backslashes escaped,
// cut before the line is full.
void Host_SaveEscape(const char *in, char (&out)[SAVEGAME_LINE_SIZE])
{
    std::size_t n = 0;
    // Stopping at SIZE - 2 leaves room for a two-byte escape and the null: the last pass may begin
    // at n = 16381, write two bytes and put the null at 16383. An escape is therefore never split.
    for (; *in && n < SAVEGAME_LINE_SIZE - 2; ++in) {
        const char c = *in;
        const char escaped = c == '\n' ? 'n' : c == '\r' ? 'r' : c == '"' || c == '\\' ? c : 0;
        if (escaped) {
            out[n++] = '\\';
            out[n++] = escaped;
        } else {
            out[n++] = c;
        }
    }
    out[n] = 0;
}

// The classic part holds 64 styles, or as many as reach the highest one in
// use beyond them.
int Host_SaveLightStyleCount()
{
    // Searching from the top finds the highest used style first: with style 70 in use the result
    // is 71, and gaps below it are counted too.
    for (int i = MAX_LIGHTSTYLES - 1; i >= SAVEGAME_CLASSIC_LIGHTSTYLES; --i)
        if (sv.lightstyles[i][0])
            return i + 1;
    return SAVEGAME_CLASSIC_LIGHTSTYLES;
}

// An empty style is written as "m", since a blank line gives the loader no token and would shift
// the following styles down by one. The extended section records which styles were really set.
void Host_SaveLightStyles(bool server, fsfile_t *file)
{
    const int count = Host_SaveLightStyleCount();
    for (int i = 0; i < count; ++i)
        FS_Printf(file, "%s\n", server && sv.lightstyles[i][0] ? sv.lightstyles[i] : "m");
}

// The extended section's styles and precache lists, which the classic part
// cannot hold.
void Host_SaveServerLists(bool server, fsfile_t *file)
{
    // Each line carries its index and empty entries are left out, so gaps survive the round trip.
    // The lists are cleared before these lines are read back.
    for (int i = 0; server && i < MAX_LIGHTSTYLES; ++i)
        if (sv.lightstyles[i][0])
            FS_Printf(file, "sv.lightstyles %i %s\n", i, sv.lightstyles[i]);
    for (int i = 1; i < MAX_MODELS; ++i)
        if (sv.model_precache[i][0])
            FS_Printf(file, "sv.model_precache %i %s\n", i, sv.model_precache[i]);
    for (int i = 1; i < MAX_SOUNDS; ++i)
        if (sv.sound_precache[i][0])
            FS_Printf(file, "sv.sound_precache %i %s\n", i, sv.sound_precache[i]);
}

// Writes a sv.buffer line for each buffer flagged STRINGBUFFER_SAVED, followed by a sv.bufstr line
// for each non-empty string in it. The static line buffer keeps 16 KB off the stack, so the
// function must not be entered twice at once.
void Host_SaveStringBuffers(prvm_prog_t *prog, fsfile_t *file)
{
    static char line[SAVEGAME_LINE_SIZE];
    const std::size_t count = Mem_ExpandableArray_IndexRange(&prog->string_buffers);
    for (std::size_t number = 0; number < count; ++number) {
        const auto *buffer = static_cast<const vm_stringbuffer_t *>(
            Mem_ExpandableArray_RecordAtIndex(&prog->string_buffers, number));
        // The index range may contain numbers without a live record, hence the null test.
        if (!buffer || !(buffer->flags & STRINGBUFFER_SAVED))
            continue;
        FS_Printf(file, "sv.buffer %i %i \"string\"\n", int(number), 1);
        for (int index = 0; index < buffer->num_strings; ++index) {
            if (!buffer->strings[index] || !buffer->strings[index][0])
                continue;
            Host_SaveEscape(buffer->strings[index], line);
            FS_Printf(file, "sv.bufstr %i %i \"%s\"\n", int(number), index, line);
        }
    }
}

} // namespace

// Serves both the save command and dumps of other programs. For a program that isn't the server's,
// placeholders fill the header so that its count of lines stays the same.
void Host_SaveGameToFile(prvm_prog_t *prog, const char *name)
{
    Con_Printf("Saving game to %s...\n", name);
    fsfile_t *file = FS_OpenRealFile(name, "wb", false);
    if (!file) {
        Con_Print("ERROR: couldn't open.\n");
        return;
    }
    // Identity with the server's slot in the program list decides whether sv and svs describe this
    // program.
    const bool server = prog == &prvm_prog_list[PRVM_SERVERPROG];
    char comment[SAVEGAME_COMMENT_LENGTH + 1];
    Host_SaveComment(prog, server, comment);
    FS_Printf(file, "%i\n%s\n", SAVEGAME_VERSION, comment);
    for (int i = 0; i < SV_MAXSPAWNPARMS; ++i) {
        // The loader counts these values instead of naming them, so a line is written for each one
        // even when there are no clients.
        if (server)
            FS_Printf(file, "%f\n", svs.clients ? svs.clients[0].spawnparms[i] : 0.0f);
        else
            FS_Print(file, "(dummy)\n");
    }
    if (server)
        FS_Printf(file, "%d\n%s\n%f\n", int(skill.value), sv.name, sv.time);
    else
        FS_Printf(file, "%d\n%s\n%f\n", 0, "(dummy)", host.realtime);
    Host_SaveLightStyles(server, file);
    PRVM_ED_WriteGlobals(prog, file);
    // An entity's number is not stored in its block; the loader counts blocks, so they must come
    // in index order. The "// edict" line is a comment to it.
    for (int i = 0; i < prog->num_edicts; ++i) {
        FS_Printf(file, "// edict %d\n", i);
        PRVM_ED_Write(prog, file, PRVM_EDICT_NUM(prog, i));
    }
    FS_Print(file, "/*\n// Glimmerfen extended savegame\n");
    Host_SaveServerLists(server, file);
    Host_SaveStringBuffers(prog, file);
    FS_Print(file, "*/\n");
    FS_Close(file);
    Con_Print("done.\n");
}

namespace {

constexpr std::size_t SAVEGAME_NAME_SIZE = 128;
constexpr const char *SAVEGAME_EXTENSION = ".sav";
constexpr int SAVEGAME_MAX_STRINGBUFFERS = BUFSTR_MAX_INDEX;   // buffer numbers a saved game may name

// The text comes from the engine's own allocator and must go back through Mem_Free, not delete.
struct host_savetext_free_t {
    void operator()(char *text) const { Mem_Free(text); }
};
using host_savetext_t = std::unique_ptr<char, host_savetext_free_t>;

// Tokens of the classic part: comments skipped, no newline tokens, no escapes.
bool Host_LoadToken(const char **cursor)
{
    return Token_ParseBasic(cursor, false, false, true);
}

// The next token of the current line; false at the line's end, whose newline
// stays unread, or at the end of the text.
bool Host_LoadLineToken(const char **cursor)
{
    // The position is kept so that a newline can be handed back for Host_LoadSkipLine to consume.
    const char *const before = *cursor;
    if (!Token_ParseBasic(cursor, true, false, true))
        return false;
    if (token_buffer[0] == '\n' && !token_buffer[1]) {
        *cursor = before;
        // Emptying the shared buffer lets callers that ignore the result read a missing token as
        // "", which is the number 0 or an empty name.
        token_buffer[0] = 0;
        return false;
    }
    return true;
}

// Consumes tokens up to and including the next newline. Calling it twice for one line would
// swallow the line after it.
void Host_LoadSkipLine(const char **cursor)
{
    while (Token_ParseBasic(cursor, true, false, true) && std::strcmp(token_buffer, "\n"))
        continue;
}

// Progress messages appear only while developer_entityparsing is set.
void Host_LoadProgress(const char *text)
{
    if (developer_entityparsing.integer)
        Con_Print(text);
}

// A decimal number as the file writes them, saturating instead of overflowing.
int Host_LoadInt(const char *text)
{
    // strtoll saturates at its own limits and the clamp narrows that to int, so "9999999999" gives
    // 2147483647. Text that doesn't start with a number gives 0.
    return int(std::clamp<long long>(std::strtoll(text, nullptr, 10), INT_MIN, INT_MAX));
}

// A number kept in single precision; beyond its range it reads as the
// infinity IEEE rounding gives, without the undefined conversion.
float Host_LoadFloat(double value)
{
    // 1e39 becomes infinity here. A NaN fails the comparison and passes through the cast
    // unchanged.
    if (std::fabs(value) > FLT_MAX)
        return value < 0 ? -INFINITY : INFINITY;
    return float(value);
}

// Up to 256 styles, one token each, until the globals' opening brace.
void Host_LoadLightStyles(const char **cursor)
{
    Host_LoadProgress("Host_Loadgame_f: loading light styles\n");
    for (int i = 0; i < MAX_LIGHTSTYLES; ++i) {
        const char *const before = *cursor;
        if (!Host_LoadToken(cursor))
            return;
        // The brace is handed back by restoring the cursor, because Host_LoadBlocks expects to
        // read it itself. Styles past the last one in the file keep what the spawned level gave
        // them for now.
        if (token_buffer[0] == '{') {
            *cursor = before;
            return;
        }
        Str_SNPrintf(sv.lightstyles[i], sizeof(sv.lightstyles[i]), "%s", token_buffer);
    }
}

// Passes over whatever is left before the globals, such as more styles than the array holds, and
// leaves the cursor in front of the brace.
void Host_LoadSkipToBrace(const char **cursor)
{
    Host_LoadProgress("Host_Loadgame_f: skipping until globals\n");
    for (;;) {
        const char *const before = *cursor;
        if (!Host_LoadToken(cursor))
            return;
        if (token_buffer[0] == '{') {
            *cursor = before;
            return;
        }
    }
}

// data is just past the block's opening brace.
void Host_LoadEntity(prvm_prog_t *prog, host_savetext_t &text, int entnum, const char *data)
{
    // The VM cannot grow past its limit, which no protocol sets above MAX_EDICTS.
    if (entnum >= prog->limit_edicts) {
        // The text is freed before Host_Error instead of being left to the owner's destructor,
        // since the code below depends on that call not returning.
        text.reset();
        Host_Error("Host_PerformLoadGame: too many edicts in save file (reached MAX_EDICTS %i)", prog->limit_edicts);
    }
    // Storage must reach this index before the edict is looked up.
    while (entnum >= prog->entity_capacity)
        PRVM_ED_GrowEdicts(prog);
    prvm_edict_t *ent = PRVM_EDICT_NUM(prog, entnum);
    // The spawned level may already have used this slot. Clearing the fields keeps its values from
    // lingering where the saved block names no value.
    std::fill_n(ent->fields, prog->entity_fields, prvm_cell_t{});
    ent->priv->free = 0;
    if (developer_entityparsing.integer)
        Con_Printf("Host_Loadgame_f: loading edict %d\n", entnum);
    PRVM_ED_ParseEdict(prog, data, ent);
    // The free flag was cleared above, so if it is set now the parse set it, and such an entity
    // must not enter the world's links.
    if (!ent->priv->free && SV_VM_EdictHasBox(prog, ent))
        SV_LinkEdict(ent);
}

// The globals block, then entity blocks 0, 1, 2 ... Returns where the last
// block ended (null at the end of the text) and the number of entity blocks.
const char *Host_LoadBlocks(prvm_prog_t *prog, host_savetext_t &text, const char *cursor, int *numentities)
{
    const char *end = cursor;
    int entnum = -1;
    // Counting starts at -1 for the globals, so the first entity block is number 0. With globals
    // and three entities the loop breaks at entnum 3, which is the number of entities; an empty
    // text breaks at -1 and is reported as 0.
    for (;; ++entnum) {
        // Two positions are used: cursor runs ahead to the closing brace, while start stays at the
        // block's beginning for the parser. The next block is thus found without relying on how
        // far the parser read.
        const char *start = cursor;
        while (Host_LoadToken(&cursor) && std::strcmp(token_buffer, "}"))
            continue;
        if (!Host_LoadToken(&start))
            break;
        if (std::strcmp(token_buffer, "{")) {
            text.reset();
            Host_Error("First token isn't a brace");
        }
        if (entnum < 0) {
            Host_LoadProgress("Host_Loadgame_f: loading globals\n");
            PRVM_ED_ParseGlobals(prog, start);
            // The saved globals have just overwritten those tied to cvars, so they are refreshed
            // before any entity is loaded.
            Cvar_UpdateAllAutoCvars();
        } else {
            Host_LoadEntity(prog, text, entnum, start);
        }
        // Recorded only after a complete pass, so at the end of the text it still points behind
        // the last block, where the extended section is looked for.
        end = cursor;
    }
    *numentities = std::max(entnum, 0);
    return end;
}

// Saved games name buffers and string indexes the VM's own builtins could
// have made, and no more.
vm_stringbuffer_t *Host_LoadFindCreateBuffer(prvm_prog_t *prog, int number, int flags)
{
    return number < SAVEGAME_MAX_STRINGBUFFERS ? BufStr_FindCreate(prog, number, flags) : nullptr;
}

// The number and name of a numbered-name line; the name is empty when missing.
int Host_LoadNumberAndName(const char **cursor, char *name, std::size_t size)
{
    // The number is converted before the name is fetched, because both arrive in token_buffer. The
    // name is copied out for the same reason.
    Host_LoadLineToken(cursor);
    const int number = Host_LoadInt(token_buffer);
    Host_LoadLineToken(cursor);
    Str_SNPrintf(name, size, "%s", token_buffer);
    return number;
}

// An index outside the array is reported and its line dropped; loading goes on.
void Host_LoadLightStyleLine(prvm_prog_t *, const char **cursor)
{
    char text[TOKEN_BUFFER_SIZE];
    const int number = Host_LoadNumberAndName(cursor, text, sizeof(text));
    if (number >= 0 && number < MAX_LIGHTSTYLES)
        Str_SNPrintf(sv.lightstyles[number], sizeof(sv.lightstyles[number]), "%s", text);
    else
        Con_Printf("unsupported lightstyle %i \"%s\"\n", number, text);
}

// Restores the name and the model pointer together, so that sv.models matches sv.model_precache at
// this index.
void Host_LoadModelLine(prvm_prog_t *, const char **cursor)
{
    char name[TOKEN_BUFFER_SIZE];
    const int number = Host_LoadNumberAndName(cursor, name, sizeof(name));
    if (number < 0 || number >= MAX_MODELS) {
        Con_Printf("unsupported model %i \"%s\"\n", number, name);
        return;
    }
    Str_SNPrintf(sv.model_precache[number], sizeof(sv.model_precache[number]), "%s", name);
    // A line without a name leaves the index free.
    const char *precached = sv.model_precache[number];
    // A name starting with '*' is a part of the map's own model, so the world's name is passed
    // along as its parent.
    sv.models[number] = precached[0] ? Mod_LoadByName(precached, true, false, precached[0] == '*' ? sv.worldname : nullptr)
                                     : nullptr;
}

void Host_LoadSoundLine(prvm_prog_t *, const char **cursor)
{
    char name[TOKEN_BUFFER_SIZE];
    const int number = Host_LoadNumberAndName(cursor, name, sizeof(name));
    if (number >= 0 && number < MAX_SOUNDS)
        Str_SNPrintf(sv.sound_precache[number], sizeof(sv.sound_precache[number]), "%s", name);
    else
        Con_Printf("unsupported sound %i \"%s\"\n", number, name);
}

// Recreates a buffer under its saved number, since saved values may refer to it by that number.
// The trailing "string" word isn't read here; Host_LoadSkipLine drops it.
void Host_LoadBufferLine(prvm_prog_t *prog, const char **cursor)
{
    if (!Host_LoadLineToken(cursor)) {
        Con_Print("unexpected end of line when parsing sv.buffer (expected buffer index)\n");
        return;
    }
    const int number = Host_LoadInt(token_buffer);
    if (number < 0) {
        Con_Printf("unsupported stringbuffer index %i \"%s\"\n", number, token_buffer);
        return;
    }
    int flags = STRINGBUFFER_SAVED;
    // The flags token may be missing. STRINGBUFFER_SAVED is set either way, so the buffer will be
    // written again by the next save.
    if (Host_LoadLineToken(cursor))
        flags |= Host_LoadInt(token_buffer);
    if (!Host_LoadFindCreateBuffer(prog, number, flags))
        Con_Printf("failed to create stringbuffer %i\n", number);
}

// The string of an sv.bufstr line, quoted with the writer's four escapes
// undone (another backslash stays as it is) or a bare word, into out; false
// at the line's end. A quote left open ends with its line.
bool Host_LoadBufferString(const char **cursor, char (&out)[SAVEGAME_LINE_SIZE])
{
    // This scans by hand because the token reader is called without escape handling. The cursor
    // may be null when the text has ended.
    const char *p = *cursor;
    while (p && *p && *p != '\n' && *p != '\r' && static_cast<unsigned char>(*p) <= ' ')
        ++p;
    if (!p || !*p || *p == '\n' || *p == '\r')
        return false;
    if (*p != '"') {
        Host_LoadLineToken(cursor);
        Str_SNPrintf(out, sizeof(out), "%s", token_buffer);
        return true;
    }
    std::size_t n = 0;
    // The text "a\"b\qc" between quotes yields a"b\qc: the escaped quote doesn't end the string,
    // and the unknown escape keeps its backslash.
    for (++p; *p && *p != '"' && *p != '\n' && *p != '\r'; ++p) {
        char c = *p;
        if (c == '\\') {
            const char next = p[1];
            const char unescaped = next == 'n' ? '\n' : next == 'r' ? '\r' : next == '"' || next == '\\' ? next : 0;
            if (unescaped) {
                c = unescaped;
                ++p;
            }
        }
        // Characters that don't fit are dropped but still scanned, so the cursor ends up behind
        // the string whatever its length.
        if (n < sizeof(out) - 1)
            out[n++] = c;
    }
    out[n] = 0;
    *cursor = *p == '"' ? p + 1 : p;
    return true;
}

void Host_LoadBufferStringLine(prvm_prog_t *prog, const char **cursor)
{
    if (!Host_LoadLineToken(cursor)) {
        Con_Print("unexpected end of line when parsing sv.bufstr\n");
        return;
    }
    const int number = Host_LoadInt(token_buffer);
    // The buffer is found or created here as well, so a string line doesn't depend on a sv.buffer
    // line before it.
    vm_stringbuffer_t *buffer = Host_LoadFindCreateBuffer(prog, number, STRINGBUFFER_SAVED);
    if (!buffer) {
        Con_Printf("failed to create stringbuffer %i \"%s\"\n", number, token_buffer);
        return;
    }
    if (!Host_LoadLineToken(cursor)) {
        Con_Print("unexpected end of line when parsing sv.bufstr (expected strindex)\n");
        return;
    }
    const int index = Host_LoadInt(token_buffer);
    static char text[SAVEGAME_LINE_SIZE];
    if (!Host_LoadBufferString(cursor, text)) {
        Con_Print("unexpected end of line when parsing sv.bufstr (expected string)\n");
        return;
    }
    // The index is judged only after the string is read, so that the message can show both.
    if (index < 0 || index >= BUFSTR_MAX_INDEX) {
        Con_Printf("unsupported stringbuffer string index %i \"%s\"\n", index, text);
        return;
    }
    BufStr_Set(prog, buffer, index, text);
}

using host_loadline_fn_t = void (*)(prvm_prog_t *prog, const char **cursor);
// Ties the first word of an extended line to its reader. A reader gets the cursor just behind that
// word and must leave the line's newline unread.
struct host_loadline_t {
    const char *name;
    host_loadline_fn_t load;
};
constexpr host_loadline_t host_loadlines[] = {
    {"sv.lightstyles", Host_LoadLightStyleLine},
    {"sv.model_precache", Host_LoadModelLine},
    {"sv.sound_precache", Host_LoadSoundLine},
    {"sv.buffer", Host_LoadBufferLine},
    {"sv.bufstr", Host_LoadBufferStringLine},
};

// What the classic part cannot hold replaces the level's own: every light
// style, precache name and string buffer; a line of any other kind is skipped.
void Host_LoadExtended(prvm_prog_t *prog, const char *cursor)
{
    Host_LoadProgress("Host_Loadgame_f: loading extended data\n");
    Con_Print("Loading extended Glimmerfen savegame\n");
    // The writer omits empty entries, so without this clearing the spawned level's own names would
    // remain at indexes the saved game had empty.
    std::memset(sv.lightstyles, 0, sizeof(sv.lightstyles));
    std::memset(sv.model_precache, 0, sizeof(sv.model_precache));
    std::memset(sv.sound_precache, 0, sizeof(sv.sound_precache));
    BufStr_Flush(prog);
    while (Token_ParseBasic(&cursor, true, false, true)) {
        // Newlines come back as tokens here, and a blank line must be passed over before the skip
        // below, which would otherwise eat the next line.
        if (!std::strcmp(token_buffer, "\n"))
            continue;
        for (const host_loadline_t &line : host_loadlines) {
            if (!std::strcmp(token_buffer, line.name)) {
                line.load(prog, &cursor);
                break;
            }
        }
        Host_LoadSkipLine(&cursor);
    }
}

// The extended section begins at "/*" alone on its line after the classic part.
const char *Host_LoadExtendedStart(const char *end)
{
    if (!end)
        return nullptr;
    while (*end == '\n' || *end == '\r')
        ++end;
    return end[0] == '/' && end[1] == '*' && (end[2] == '\n' || end[2] == '\r') ? end + 2 : nullptr;
}

// Removes buffers still flagged STRINGBUFFER_TEMP. It has to follow the extended section, whose
// lines get the first chance to claim those numbers.
void Host_LoadDeletePlaceholders(prvm_prog_t *prog)
{
    const std::size_t count = Mem_ExpandableArray_IndexRange(&prog->string_buffers);
    for (std::size_t number = 0; number < count; ++number) {
        auto *buffer = static_cast<vm_stringbuffer_t *>(Mem_ExpandableArray_RecordAtIndex(&prog->string_buffers, number));
        if (buffer && buffer->flags & STRINGBUFFER_TEMP)
            BufStr_Del(prog, buffer);
    }
}

// The running server's program.
prvm_prog_t *Host_ServerProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

// The command's one argument with the default extension, in 128 bytes.
void Host_SaveGameName(char (&name)[SAVEGAME_NAME_SIZE])
{
    Str_SNPrintf(name, sizeof(name), "%s", Cmd_Argv(1));
    FS_DefaultExtension(name, SAVEGAME_EXTENSION, sizeof(name));
}

} // namespace

// Reads the values up to the time, leaving the cursor at the first light style. It changes no
// server state, and on a version mismatch it returns false with only the version read.
bool Host_LoadGameHeader(const char **cursor, savegame_header_t *header)
{
    Host_LoadProgress("Host_Loadgame_f: loading version\n");
    Host_LoadToken(cursor);
    const int version = Host_LoadInt(token_buffer);
    if (version != SAVEGAME_VERSION) {
        Con_Printf("Savegame is version %i, not %i\n", version, SAVEGAME_VERSION);
        return false;
    }
    Host_LoadProgress("Host_Loadgame_f: loading description\n");
    // The description is read just to step over it; it is a single token by the writer's design.
    Host_LoadToken(cursor);
    for (float &parm : header->spawnparms) {
        Host_LoadToken(cursor);
        parm = Host_LoadFloat(std::atof(token_buffer));
    }
    Host_LoadToken(cursor);
    // Adding 0.5 before truncation rounds to the nearest level: 0.9 becomes 1.4 and then 1.
    // Host_LoadFloat comes first so that the narrowing to float is always defined.
    header->skill = VM_TruncateToInt(Host_LoadFloat(std::atof(token_buffer) + 0.5));
    Host_LoadProgress("Host_Loadgame_f: loading mapname\n");
    Host_LoadToken(cursor);
    Str_SNPrintf(header->mapname, sizeof(header->mapname), "%s", token_buffer);
    Host_LoadProgress("Host_Loadgame_f: loading time\n");
    Host_LoadToken(cursor);
    header->time = Host_LoadFloat(std::atof(token_buffer));
    return true;
}

// Takes ownership of textdata, which must come from the engine's allocator, and cursor must point
// into it behind the header. The map must already be spawned, because the saved state is laid over
// it.
void Host_LoadGameState(prvm_prog_t *prog, char *textdata, const char *cursor, const savegame_header_t &header)
{
    host_savetext_t text(textdata);
    Host_LoadLightStyles(&cursor);
    Host_LoadSkipToBrace(&cursor);
    // Spawning linked the level's entities into the world. Those links must go before the fields
    // behind them are cleared and refilled; Host_LoadEntity then links each restored entity anew.
    World_UnlinkAll(&sv.world);
    int numentities = 0;
    const char *end = Host_LoadBlocks(prog, text, cursor, &numentities);
    // The world and the player entities exist whatever the file holds.
    prog->num_edicts = std::max(numentities, prog->reserved_edicts + 1);
    sv.time = header.time;
    if (svs.clients)
        std::copy_n(header.spawnparms, SV_MAXSPAWNPARMS, svs.clients[0].spawnparms);
    Host_LoadProgress("Host_Loadgame_f: skipping until extended data\n");
    // A file with only the classic part is accepted and keeps the level's own precache lists.
    if (const char *extended = Host_LoadExtendedStart(end))
        Host_LoadExtended(prog, extended);
    // The cursor, end and extended pointers all point into this text, so it is freed only after
    // the last of them has been used.
    text.reset();
    Host_LoadDeletePlaceholders(prog);
    Host_LoadProgress("Host_Loadgame_f: finished\n");
}

// Checks that the game can be saved before looking at the argument. A local game is refused during
// intermission or with a dead player, while a multiplayer game only draws a warning.
void Host_Savegame_f()
{
    if (!sv.active) {
        Con_Print("Can't save - no server running.\n");
        return;
    }
    prvm_prog_t *prog = Host_ServerProg();
    if (cl.local_game) {
        if (cl.intermission) {
            Con_Print("Can't save in intermission.\n");
            return;
        }
        const server_client_t *player = svs.clients;
        if (player->active && PRVM_EdictField(prog, player->edict, PRVM_FIELD_deadflag)->f) {
            Con_Print("Can't savegame with a dead player\n");
            return;
        }
    } else {
        Con_Print("Warning: saving a multiplayer game may have strange results when restored (to properly resume, "
                  "all players must join in the same player slots and then the game can be reloaded).\n");
    }
    if (Cmd_Argc() != 2) {
        Con_Print("save <savename> : save a game\n");
        return;
    }
    // Any ".." is refused, even inside a plain name such as "a..b".
    if (std::strstr(Cmd_Argv(1), "..")) {
        Con_Print("Relative pathnames are not allowed.\n");
        return;
    }
    char name[SAVEGAME_NAME_SIZE];
    Host_SaveGameName(name);
    Host_SaveGameToFile(prog, name);
}

void Host_Loadgame_f()
{
    if (Cmd_Argc() != 2) {
        Con_Print("load <savename> : load a game\n");
        return;
    }
    char name[SAVEGAME_NAME_SIZE];
    Host_SaveGameName(name);
    Con_Printf("Loading game from %s...\n", name);
    if (cls.demoplayback)
        CL_Disconnect();
    Host_CloseMenuForGame();
    cls.demonum = -1;
    // The file is read whole into temp_pool and owned from here on, so the early returns below
    // release it.
    host_savetext_t text(static_cast<char *>(static_cast<void *>(FS_LoadVirtualFile(name, temp_pool, true, nullptr))));
    if (!text) {
        Con_Print("ERROR: couldn't open.\n");
        return;
    }
    const char *cursor = text.get();
    savegame_header_t header;
    // A wrong version stops here, before a new server is spawned, so a running game isn't
    // replaced.
    if (!Host_LoadGameHeader(&cursor, &header))
        return;
    // Skill and cheats are set before SpawnServer so that the level starts under the saved skill
    // and the current cheat setting.
    current_skill = header.skill;
    Cvar_SetValueQuick(&skill, float(header.skill));
    host_allowcheats = sv_cheats.integer != 0;
    Host_LoadProgress("Host_Loadgame_f: spawning server\n");
    SpawnServer(header.mapname);
    if (!sv.active) {
        text.reset();
        Con_Print("Couldn't load map\n");
        return;
    }
    // These flags are set after SpawnServer, which starts the level anew, and mark it as paused
    // and restored.
    sv.paused = 1;
    sv.from_saved_game = 1;
    // Ownership passes with release(), while cursor still points into the same text.
    Host_LoadGameState(Host_ServerProg(), text.release(), cursor, header);
    // A client that has no connection is joined to the local server; one that is already connected
    // is left as it is.
    if (sv.active && cls.state == CA_DISCONNECTED)
        CL_BeginConnect("local:1", -2);
}
