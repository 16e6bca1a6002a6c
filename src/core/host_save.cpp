// host_save.cpp - the saved-game writer.
#include "core/host_save.h"

#include <cstdint>

#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/zone.h"
#include "server/server.h"
#include "vm/progsvm.h"
#include "vm/prvm_bufstr.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_entitytext.h"
#include "vm/prvm_string.h"

namespace {

constexpr int SAVEGAME_VERSION = 5;
constexpr int SAVEGAME_COMMENT_LENGTH = 39;
constexpr int SAVEGAME_CLASSIC_LIGHTSTYLES = 64;
constexpr std::size_t SAVEGAME_LINE_SIZE = 16384;

// The description as one 39-character token: blanks, control and high bytes
// and the padding after the text all become underscores.
void Host_SaveComment(prvm_prog_t *prog, bool server, char (&comment)[SAVEGAME_COMMENT_LENGTH + 1])
{
    char text[SAVEGAME_COMMENT_LENGTH + 1] = {};
    if (server)
        Str_SNPrintf(text, sizeof(text), "%-21.21s kills:%3i/%3i",
                     PRVM_GetString(prog, PRVM_EdictField(prog, prog->edicts, PRVM_FIELD_message)->i),
                     int(PRVM_GlobalField(prog, PRVM_GLOBAL_killed_monsters)->f),
                     int(PRVM_GlobalField(prog, PRVM_GLOBAL_total_monsters)->f));
    else
        Str_SNPrintf(text, sizeof(text), "(crash dump of %s progs)", prog->name);
    for (int i = 0; i < SAVEGAME_COMMENT_LENGTH; ++i)
        comment[i] = static_cast<signed char>(text[i]) <= ' ' ? '_' : text[i];
    comment[SAVEGAME_COMMENT_LENGTH] = 0;
}

// The string with newlines, carriage returns, quotes and backslashes escaped,
// cut before the line is full.
void Host_SaveEscape(const char *in, char (&out)[SAVEGAME_LINE_SIZE])
{
    std::size_t n = 0;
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
    for (int i = MAX_LIGHTSTYLES - 1; i >= SAVEGAME_CLASSIC_LIGHTSTYLES; --i)
        if (sv.lightstyles[i][0])
            return i + 1;
    return SAVEGAME_CLASSIC_LIGHTSTYLES;
}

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

void Host_SaveStringBuffers(prvm_prog_t *prog, fsfile_t *file)
{
    static char line[SAVEGAME_LINE_SIZE];
    const std::size_t count = Mem_ExpandableArray_IndexRange(&prog->string_buffers);
    for (std::size_t number = 0; number < count; ++number) {
        const auto *buffer = static_cast<const vm_stringbuffer_t *>(
            Mem_ExpandableArray_RecordAtIndex(&prog->string_buffers, number));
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

void Host_SaveGameToFile(prvm_prog_t *prog, const char *name)
{
    Con_Printf("Saving game to %s...\n", name);
    fsfile_t *file = FS_OpenRealFile(name, "wb", false);
    if (!file) {
        Con_Print("ERROR: couldn't open.\n");
        return;
    }
    const bool server = prog == &prvm_prog_list[PRVM_SERVERPROG];
    char comment[SAVEGAME_COMMENT_LENGTH + 1];
    Host_SaveComment(prog, server, comment);
    FS_Printf(file, "%i\n%s\n", SAVEGAME_VERSION, comment);
    for (int i = 0; i < SV_MAXSPAWNPARMS; ++i) {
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
