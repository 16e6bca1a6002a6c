// prvm_tools.cpp - the VM console tools. Each takes the program name first
// ("server", "client" or "menu") and reports bad input on the console.
#include "vm/prvm_tools.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/filematch.h"
#include "core/zone.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_entitytext.h"
#include "vm/prvm_string.h"

// Console commands that find a script program by name and print or change its entities and
// globals. Most handlers check the argument count and find the program through one shared helper;
// those that name a value then look up its definition, whose offset leads to its cells. The get
// commands share one way out, to the console or to a variable, while the set commands pass the
// text to the entity parser. The field statistics gather their rows in a buffer printed in parts.
// The GameCommand handlers fix the program's name themselves and run code inside it.
constexpr std::size_t PRVM_FIELDS_TEXTSIZE = 16384;
// A row adds fewer than 300 bytes: a type of at most 21, a name of at most 259 with its dots, a
// count of at most 12. The length is checked after each row, so the text stays below 8192 + 300 =
// 8492 of the 16384 bytes and no append is cut.
constexpr std::size_t PRVM_FIELDS_FLUSH = 8192;        // printed in parts well below the buffer's end
constexpr std::size_t PRVM_FIELDS_NAMECUT = 256;
constexpr std::size_t PRVM_FIELDS_NAMECOLUMN = 25;

// The loaded program named by the first argument, after the argument count
// check; null once the usage or the lookup's message is printed.
static prvm_prog_t *PRVM_Tools_Prog(int minargs, int maxargs, const char *usage)
{
    if (Cmd_Argc() < minargs || Cmd_Argc() > maxargs) {
        Con_Print(usage);
        return nullptr;
    }
    return PRVM_LoadedProgFromName(Cmd_Argv(1));
}

// Finds a global by name. On null the message is already printed, so callers just return. The
// message takes the program's name from argument 1, so this fits only commands that have it there.
static progs_def_t *PRVM_Tools_Global(prvm_prog_t *prog, const char *name)
{
    progs_def_t *def = PRVM_ED_FindGlobal(prog, name);
    if (!def)
        Con_Printf("No global '%s' in %s!\n", name, Cmd_Argv(1));
    return def;
}

static progs_def_t *PRVM_Tools_Field(prvm_prog_t *prog, const char *name)
{
    progs_def_t *def = PRVM_ED_FindField(prog, name);
    if (!def)
        Con_Printf("Key %s not found !\n", name);
    return def;
}

// Cells of a value; a type the engine does not know spans one, as the loader
// checked its offset.
static int PRVM_Tools_TypeCells(int type)
{
    // The field statistics strip DEF_SAVEGLOBAL before they call this; with the flag left in, the
    // number would pass for an unknown type and a vector would count as one cell.
    return type < ev_count ? prvm_type_size[type] : 1;
}

// Prints a value as saved-game text, or gives it to the variable named by
// the command's last argument (created when missing).
static void PRVM_Tools_GetValue(const char *command, prvm_prog_t *prog, const progs_def_t *def,
                                const prvm_cell_t *cells, int cvararg)
{
    auto text = std::make_unique<char[]>(PRVM_VALUESTRING_SIZE);
    PRVM_SaveValueString(prog, def->type, cells, text.get(), PRVM_VALUESTRING_SIZE);
    // cvararg is the variable's place in the argument list. With 3, "prvm_globalget server skill"
    // has 3 arguments and prints; one more word is argument 3 and names the variable.
    if (Cmd_Argc() <= cvararg) {
        Con_Printf("%s\n", text.get());
        return;
    }
    const char *name = Cmd_Argv(cvararg);
    // A missing variable passes this test and is created below; an existing read-only one stops
    // the command before its value can change.
    if (const cvar_t *var = Cvar_FindVar(name); var && (var->flags & CVAR_READONLY)) {
        Con_Printf("%s: %s is read-only\n", command, var->name);
        return;
    }
    Cvar_Get(name, text.get(), 0, nullptr);
}

static void PRVM_ED_PrintEdict_f()
{
    prvm_prog_t *prog = PRVM_Tools_Prog(3, 4, "prvm_edict <program name> <edict number> <optional field name wildcard>\n");
    if (!prog)
        return;
    // Text that is not a number reads as 0 and so selects entity 0. The upper limit is num_edicts,
    // not the allocated capacity.
    const int n = std::atoi(Cmd_Argv(2));
    if (n >= prog->num_edicts) {
        Con_Print("Bad edict number\n");
        return;
    }
    PRVM_ED_PrintNum(prog, n, Cmd_Argc() == 4 ? Cmd_Argv(3) : nullptr);
}

static void PRVM_ED_Count_f()
{
    prvm_prog_t *prog = PRVM_Tools_Prog(2, 2, "prvm_count <program name>\n");
    if (!prog)
        return;
    assert(prog->count_edicts);
    prog->count_edicts(prog);
}

// The per-component fields of a vector field ("origin_x").
static bool PRVM_Tools_IsComponent(const char *name)
{
    const std::size_t len = std::strlen(name);
    // Judged by the name alone: the second to last character is an underscore. The length test
    // comes first because len is unsigned, and len - 2 would wrap for a shorter name.
    return len >= 2 && name[len - 2] == '_';
}

// A text printed in parts; appends are cut at the buffer's end, which the
// flush length keeps far away.
struct prvm_fieldstext_t {
    char text[PRVM_FIELDS_TEXTSIZE];
    std::size_t used = 0;
};

// Adds len bytes of s, which need no terminator, and ends the text with a zero byte again so that
// it can be printed at any time. The limit keeps one byte back for that zero.
static void PRVM_Fields_Append(prvm_fieldstext_t &out, const char *s, std::size_t len)
{
    len = std::min(len, sizeof(out.text) - 1 - out.used);
    std::memcpy(out.text + out.used, s, len);
    out.used += len;
    out.text[out.used] = 0;
}

static void PRVM_Fields_Flush(prvm_fieldstext_t &out)
{
    Con_Print(out.text);
    out.used = 0;
    out.text[0] = 0;
}

// Works in two passes: the first counts, for each field definition, the live entities with a
// non-zero value; the second prints one row per definition and sums up the fields in use. Both
// leave out component fields, whose cells would otherwise be counted again beside their vector's.
static void PRVM_Fields_f()
{
    static constexpr const char *typenames[ev_count] = {
        "void     ", "string   ", "float    ", "vector   ", "entity   ", "field    ", "function ", "pointer  ",
    };
    prvm_prog_t *prog = PRVM_Tools_Prog(2, 2, "prvm_fields <program name>\n");
    if (!prog)
        return;
    auto *counts = static_cast<int *>(Mem_Alloc(temp_pool, nullptr, sizeof(int) * std::size_t(prog->numfielddefs + 1)));
    for (int e = 0; e < prog->entity_capacity; ++e) {
        const prvm_edict_t &edict = prog->edicts[e];
        if (edict.priv->free)
            continue;
        // The first definition is the program's empty one.
        for (int i = 1; i < prog->numfielddefs; ++i) {
            const progs_def_t &def = prog->fielddefs[i];
            if (PRVM_Tools_IsComponent(PRVM_GetString(prog, def.s_name)))
                continue;
            const prvm_cell_t *cells = edict.fields + def.ofs;
            const int n = PRVM_Tools_TypeCells(def.type & ~DEF_SAVEGLOBAL);
            // One non-zero cell is enough, and the break counts the entity once: the vector 0 5 7
            // adds 1, not 2. The test reads the bits as an integer, so a float of minus zero
            // counts as set.
            for (int k = 0; k < n; ++k)
                if (cells[k].i) {
                    ++counts[i];
                    break;
                }
        }
    }
    auto out = std::make_unique<prvm_fieldstext_t>();
    int used = 0, usedcells = 0;
    for (int i = 0; i < prog->numfielddefs; ++i) {
        const progs_def_t &def = prog->fielddefs[i];
        const char *name = PRVM_GetString(prog, def.s_name);
        if (PRVM_Tools_IsComponent(name))
            continue;
        const int type = def.type & ~DEF_SAVEGLOBAL;
        char piece[32];
        if (type < ev_count)
            PRVM_Fields_Append(*out, typenames[type], std::strlen(typenames[type]));
        else
            PRVM_Fields_Append(*out, piece, std::size_t(std::max(0, Str_SNPrintf(piece, sizeof(piece), "bad type %i ", type))));
        const std::size_t namelen = std::strlen(name);
        if (namelen > PRVM_FIELDS_NAMECUT) {
            PRVM_Fields_Append(*out, name, PRVM_FIELDS_NAMECUT);
            PRVM_Fields_Append(*out, "...", 3);
        } else {
            PRVM_Fields_Append(*out, name, namelen);
        }
        // Measured with the full name length: a name of 6 characters gets 19 spaces, one of 25 or
        // more gets none, so cut names are never padded.
        for (std::size_t column = namelen; column < PRVM_FIELDS_NAMECOLUMN; ++column)
            PRVM_Fields_Append(*out, " ", 1);
        PRVM_Fields_Append(*out, piece, std::size_t(std::max(0, Str_SNPrintf(piece, sizeof(piece), "%5d\n", counts[i]))));
        if (out->used >= PRVM_FIELDS_FLUSH)
            PRVM_Fields_Flush(*out);
        // Only fields that some entity uses add to the totals. One vector and one float in use
        // make 2 fields and 4 cells, printed below as 16 bytes per edict.
        if (counts[i]) {
            ++used;
            usedcells += PRVM_Tools_TypeCells(type);
        }
    }
    PRVM_Fields_Flush(*out);
    Mem_Free(counts);
    // Sizes are 4 bytes per cell, and the totals multiply by entity_capacity, so they cover
    // entities that are allocated but free as well.
    Con_Printf("%s: %i entity fields (%i in use), totalling %i bytes per edict (%i in use), %i edicts allocated, %i "
               "bytes total spent on edict fields (%i needed)\n",
               prog->name, prog->entity_fields, used, prog->entity_fields * 4, usedcells * 4, prog->entity_capacity,
               prog->entity_fields * 4 * prog->entity_capacity, usedcells * 4 * prog->entity_capacity);
}

static void PRVM_Globals_f()
{
    prvm_prog_t *prog = PRVM_Tools_Prog(2, 3, "prvm_globals <program name> <optional name wildcard>\n");
    if (!prog)
        return;
    const char *wildcard = Cmd_Argc() == 3 ? Cmd_Argv(2) : nullptr;
    int culled = 0;
    Con_Printf("%s :", prog->name);
    for (int i = 0; i < prog->numglobaldefs; ++i) {
        const char *name = PRVM_GetString(prog, prog->globaldefs[i].s_name);
        if (wildcard && !Pattern_Match(name, wildcard, true)) {
            ++culled;
            continue;
        }
        Con_Printf("%s\n", name);
    }
    // Two different measures: culled counts definitions, while the total counts cells of the
    // globals block. 1000 cells give 4000 bytes whatever the wildcard hides.
    Con_Printf("%i global variables, %i culled, totalling %i bytes\n", prog->numglobals, culled, prog->numglobals * 4);
}

static void PRVM_Global_f()
{
    prvm_prog_t *prog = PRVM_Tools_Prog(3, 3, "prvm_global <program name> <global name>\n");
    if (!prog)
        return;
    const progs_def_t *def = PRVM_Tools_Global(prog, Cmd_Argv(2));
    if (!def)
        return;
    auto text = std::make_unique<char[]>(PRVM_VALUESTRING_SIZE);
    Con_Printf("%s: %s\n", Cmd_Argv(2),
               PRVM_ValueString(prog, def->type, prog->globals + def->ofs, text.get(), PRVM_VALUESTRING_SIZE));
}

static void PRVM_GlobalSet_f()
{
    prvm_prog_t *prog = PRVM_Tools_Prog(4, 4, "prvm_globalset <program name> <global name> <value>\n");
    if (!prog)
        return;
    // No entity goes along, since a global's offset counts from the globals block. The value must
    // be a single argument, so a vector has to be quoted, as in "1 2 3".
    if (const progs_def_t *def = PRVM_Tools_Global(prog, Cmd_Argv(2)))
        PRVM_ED_ParseEpair(prog, nullptr, def, Cmd_Argv(3), true);
}

static void PRVM_GlobalGet_f()
{
    prvm_prog_t *prog = PRVM_Tools_Prog(3, 4, "prvm_globalget <program name> <global> [<cvar>]\n");
    if (!prog)
        return;
    if (const progs_def_t *def = PRVM_Tools_Global(prog, Cmd_Argv(2)))
        PRVM_Tools_GetValue("prvm_globalget", prog, def, prog->globals + def->ofs, 3);
}

static void PRVM_ED_EdictSet_f()
{
    prvm_prog_t *prog = PRVM_Tools_Prog(5, 5, "prvm_edictset <program name> <edict number> <field> <value>\n");
    if (!prog)
        return;
    prvm_edict_t *edict = PRVM_EDICT_NUM(prog, std::atoi(Cmd_Argv(2)));
    if (const progs_def_t *def = PRVM_Tools_Field(prog, Cmd_Argv(3)))
        PRVM_ED_ParseEpair(prog, edict, def, Cmd_Argv(4), true);
}

static void PRVM_ED_EdictGet_f()
{
    prvm_prog_t *prog = PRVM_Tools_Prog(4, 5, "prvm_edictget <program name> <edict number> <field> [<cvar>]\n");
    if (!prog)
        return;
    const prvm_edict_t *edict = PRVM_EDICT_NUM(prog, std::atoi(Cmd_Argv(2)));
    if (const progs_def_t *def = PRVM_Tools_Field(prog, Cmd_Argv(3)))
        PRVM_Tools_GetValue("prvm_edictget", prog, def, edict->fields + def->ofs, 4);
}

// Runs the program's GameCommand with the command's text as its argument.
static void PRVM_GameCommand(const char *whichprogs)
{
    // This lookup can give a VM that has no program in it, so the loaded test has to come before
    // funcoffsets is read.
    prvm_prog_t *prog = PRVM_ProgFromName(whichprogs);
    if (!prog->loaded) {
        Con_Printf("%s: program is not loaded\n", whichprogs);
        return;
    }
    const int function = prog->funcoffsets[PRVM_FUNCTION_GameCommand];
    if (!function) {
        Con_Printf("%s program do not support GameCommand!\n", whichprogs);
        return;
    }
    // Taken before the argument is stored: putting the size back after the call drops the argument
    // together with the temporary strings the program made meanwhile, so repeated commands do not
    // fill the buffer.
    const int tempstrings = prog->tempstringsbuf.cursize;
    const char *text = Cmd_Args();
    prog->globals[OFS_PARM0].i = PRVM_SetTempString(prog, text ? text : "");
    prog->execute_program(prog, function, "ZH function GameCommand is missing");
    prog->tempstringsbuf.cursize = tempstrings;
}

// A console handler takes no parameters, so each VM needs a function of its own to supply the
// program's name.
static void PRVM_GameCommand_Server_f()
{
    PRVM_GameCommand("server");
}

static void PRVM_GameCommand_Client_f()
{
    PRVM_GameCommand("client");
}

static void PRVM_GameCommand_Menu_f()
{
    PRVM_GameCommand("menu");
}

void PRVM_InitCommands()
{
    static constexpr struct {
        const char *name;
        xcommand_t function;
        const char *description;
    } commands[] = {
        {"prvm_edict", PRVM_ED_PrintEdict_f,
         "print all data about an entity number in the selected VM (server, client, menu)"},
        {"prvm_edicts", PRVM_ED_PrintEdicts_f,
         "prints all data about all entities in the selected VM (server, client, menu)"},
        {"prvm_edictcount", PRVM_ED_Count_f,
         "prints number of active entities in the selected VM (server, client, menu)"},
        {"prvm_fields", PRVM_Fields_f,
         "prints usage statistics on properties (how many entities have non-zero values) in the selected VM "
         "(server, client, menu)"},
        {"prvm_globals", PRVM_Globals_f, "prints all global variables in the selected VM (server, client, menu)"},
        {"prvm_global", PRVM_Global_f,
         "prints value of a specified global variable in the selected VM (server, client, menu)"},
        {"prvm_globalset", PRVM_GlobalSet_f,
         "sets value of a specified global variable in the selected VM (server, client, menu)"},
        {"prvm_edictset", PRVM_ED_EdictSet_f,
         "changes value of a specified property of a specified entity in the selected VM (server, client, menu)"},
        {"prvm_edictget", PRVM_ED_EdictGet_f,
         "retrieves the value of a specified property of a specified entity in the selected VM (server, client "
         "menu) into a cvar or to the console"},
        {"prvm_globalget", PRVM_GlobalGet_f,
         "retrieves the value of a specified global variable in the selected VM (server, client menu) into a cvar "
         "or to the console"},
        {"cl_cmd", PRVM_GameCommand_Client_f,
         "calls the client ZH function GameCommand with the supplied string as argument"},
        {"menu_cmd", PRVM_GameCommand_Menu_f,
         "calls the menu ZH function GameCommand with the supplied string as argument"},
        {"sv_cmd", PRVM_GameCommand_Server_f,
         "calls the server ZH function GameCommand with the supplied string as argument"},
    };
    for (const auto &c : commands)
        Cmd_AddConsoleCommand(c.name, c.function, c.description);
}
