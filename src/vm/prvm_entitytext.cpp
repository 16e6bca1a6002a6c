// prvm_entitytext.cpp - writing and reading entity text, and spawning the
// entities of a map's entity list through the program's spawn functions.
#include "vm/prvm_entitytext.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/mathlib.h"
#include "server/server.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

constexpr std::size_t PRVM_ACTIVITY_SIZE = 1024;
constexpr std::size_t PRVM_EDICTKEY_SIZE = 256;     // longer entity keys are cut
constexpr std::size_t PRVM_ANGLE_DIGITS = 32;       // the angle rewrite keeps 31 bytes of the value

// Cells of a definition's type; an unknown type occupies one, as the loader counts it.
static int PRVM_ED_DefinitionCells(int type)
{
    type &= ~DEF_SAVEGLOBAL;
    return type < ev_count ? prvm_type_size[type] : 1;
}

// The entity reader ends a value at any double quote, escaped or not, so an
// entity's string is written with each quote (its escape pair) as an apostrophe.
static void PRVM_ED_QuotesToApostrophes(char *value)
{
    char *out = value;
    for (const char *in = value; *in; ++in) {
        if (in[0] == '\\' && in[1] == '"') {
            *out++ = '\'';
            ++in;
        } else if (in[0] == '\\' && in[1]) {
            *out++ = *in++;
            *out++ = *in;
        } else {
            *out++ = *in;
        }
    }
    *out = 0;
}

// One quoted pair; the activity text names it while the value is converted.
static void PRVM_ED_WritePair(prvm_prog_t *prog, fsfile_t *file, const char *name, int type,
                              const prvm_cell_t *cells, const char *activity, bool entity)
{
    char value[PRVM_VALUESTRING_SIZE];
    FS_Printf(file, "\"%s\" ", name);
    prog->activity_text = activity;
    PRVM_SaveValueString(prog, type, cells, value, sizeof(value));
    if (entity && (type & ~DEF_SAVEGLOBAL) == ev_string)
        PRVM_ED_QuotesToApostrophes(value);
    FS_Printf(file, "\"%s\"\n", value);
    prog->activity_text = nullptr;
}

void PRVM_ED_Write(prvm_prog_t *prog, fsfile_t *file, prvm_edict_t *edict)
{
    FS_Print(file, "{\n");
    if (edict->priv->free) {
        FS_Print(file, "}\n");
        return;
    }
    const int number = PRVM_NUM_FOR_EDICT(prog, edict);
    char activity[PRVM_ACTIVITY_SIZE];
    // The first definition is the program's empty one.
    for (int i = 1; i < prog->numfielddefs; i++) {
        const progs_def_t &def = prog->fielddefs[i];
        const char *name = PRVM_GetString(prog, def.s_name);
        if (developer_entityparsing.integer)
            Con_Printf("PRVM_ED_Write: at entity %d field %s\n", number, name);
        // Vector components ("origin_x") and their kin are written through the vector.
        const std::size_t len = std::strlen(name);
        if (len >= 2 && name[len - 2] == '_')
            continue;
        const prvm_cell_t *cells = edict->fields + def.ofs;
        if (std::all_of(cells, cells + PRVM_ED_DefinitionCells(def.type), [](prvm_cell_t c) { return c.i == 0; }))
            continue;
        Str_SNPrintf(activity, sizeof(activity), "PRVM_ED_Write, ent=%d, name=%s", number, name);
        PRVM_ED_WritePair(prog, file, name, def.type, cells, activity, true);
    }
    FS_Print(file, "}\n");
}

void PRVM_ED_WriteGlobals(prvm_prog_t *prog, fsfile_t *file)
{
    FS_Print(file, "{\n");
    char activity[PRVM_ACTIVITY_SIZE];
    for (int i = 0; i < prog->numglobaldefs; i++) {
        const progs_def_t &def = prog->globaldefs[i];
        if (!(def.type & DEF_SAVEGLOBAL))
            continue;
        const int type = def.type & ~DEF_SAVEGLOBAL;
        if (type != ev_string && type != ev_float && type != ev_entity)
            continue;
        const char *name = PRVM_GetString(prog, def.s_name);
        if (developer_entityparsing.integer)
            Con_Printf("PRVM_ED_WriteGlobals: at global %s\n", name);
        Str_SNPrintf(activity, sizeof(activity), "PRVM_ED_WriteGlobals, name=%s", name);
        PRVM_ED_WritePair(prog, file, name, type, prog->globals + def.ofs, activity, false);
    }
    FS_Print(file, "}\n");
}

static bool PRVM_ED_IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static const char *PRVM_ED_SkipBlanks(const char *s)
{
    while (PRVM_ED_IsBlank(*s))
        s++;
    return s;
}

static float PRVM_ED_ReadFloat(const char *s)
{
    return static_cast<float>(std::atof(s));
}

// An entity number, saturated instead of overflowing on absurd digit runs.
static int PRVM_ED_ReadEntityNumber(const char *s)
{
    return static_cast<int>(std::clamp<long>(std::strtol(s, nullptr, 10), INT_MIN, INT_MAX));
}

bool PRVM_ED_ParseEpair(prvm_prog_t *prog, prvm_edict_t *edict, const progs_def_t *key, const char *value,
                        bool parsebackslash)
{
    // Taken when stored: growing the store for an entity reference moves the field cells.
    const auto target = [&] { return (edict ? edict->fields : prog->globals) + key->ofs; };
    switch (key->type & ~DEF_SAVEGLOBAL) {
    case ev_string: {
        char *out = nullptr;
        target()->i = PRVM_AllocString(prog, std::strlen(value) + 1, &out);
        for (const char *in = value; *in;) {
            if (parsebackslash && in[0] == '\\' && in[1]) {
                const char c = in[1];
                *out++ = c == 'n' ? '\n' : c == 'r' ? '\r' : c;
                in += 2;
            } else {
                *out++ = *in++;
            }
        }
        return true;
    }
    case ev_float:
        target()->f = PRVM_ED_ReadFloat(PRVM_ED_SkipBlanks(value));
        return true;
    case ev_vector: {
        // Plain decimal components: a word spelling a NaN, an infinity or hexadecimal reads as 0.
        prvm_cell_t *cells = target();
        const char *s = value;
        for (int i = 0; i < 3; i++) {
            s = PRVM_ED_SkipBlanks(s);
            if (!*s)
                break;
            cells[i].f = Math_ReadDecimal(s);
            while (*s && !PRVM_ED_IsBlank(*s))
                s++;
        }
        return true;
    }
    case ev_entity: {
        const int n = PRVM_ED_ReadEntityNumber(PRVM_ED_SkipBlanks(value));
        if (n >= prog->limit_edicts)
            Con_Printf("PRVM_ED_ParseEpair: ev_entity reference too large (edict %u >= MAX_EDICTS %u) on %s\n",
                       static_cast<unsigned>(n), static_cast<unsigned>(prog->limit_edicts), prog->name);
        while (n >= prog->entity_capacity && prog->entity_capacity < prog->limit_edicts)
            PRVM_ED_GrowEdicts(prog);
        target()->i = PRVM_NUM_FOR_EDICT(prog, PRVM_EDICT_NUM(prog, n));
        return true;
    }
    case ev_field: {
        if (value[0] != '.') {
            Con_DevPrintf("PRVM_ED_ParseEpair: Bogus field name %s in %s\n", value, prog->name);
            return false;
        }
        const progs_def_t *def = PRVM_ED_FindField(prog, value + 1);
        if (!def) {
            Con_DevPrintf("PRVM_ED_ParseEpair: Can't find field %s in %s\n", value, prog->name);
            return false;
        }
        target()->i = def->ofs;
        return true;
    }
    case ev_function: {
        const prvm_function_t *f = PRVM_ED_FindFunction(prog, value);
        if (!f) {
            Con_Printf("PRVM_ED_ParseEpair: Can't find function %s in %s\n", value, prog->name);
            return false;
        }
        target()->i = static_cast<int>(f - prog->functions);
        return true;
    }
    default:
        Con_Printf("PRVM_ED_ParseEpair: Unknown key->type %i for key \"%s\" on %s\n", key->type,
                   PRVM_GetString(prog, key->s_name), prog->name);
        return false;
    }
}

// Entity text is read with comments skipped and line ends as blanks.
static bool PRVM_ED_ReadToken(const char **cursor, bool parsebackslash)
{
    return Token_ParseBasic(cursor, false, parsebackslash, true);
}

// Records (definitions or functions) by name for one entity text, built at
// the first lookup: a search through every record per key and per entity is
// what spawning a large map would otherwise spend its time on. The first
// record of a name wins, as in the linear lookups.
template <typename T>
class prvm_nameindex_t {
public:
    prvm_nameindex_t(prvm_prog_t *vm, T *first, int count) : prog(vm), records(first), numrecords(count) {}
    T *Find(const char *name)
    {
        if (names.empty())
            for (int i = 0; i < numrecords; i++)
                names.try_emplace(PRVM_GetString(prog, records[i].s_name), records + i);
        const auto found = names.find(name);
        return found == names.end() ? nullptr : found->second;
    }

private:
    prvm_prog_t *prog;
    T *records;
    int numrecords;
    std::unordered_map<std::string_view, T *> names;
};

// A key cut to the buffer, without the formatting cost of a print.
static void PRVM_ED_CopyKey(char *out, std::size_t size, const char *key)
{
    const std::size_t len = strnlen(key, size - 1);
    std::memcpy(out, key, len);
    out[len] = 0;
}

void PRVM_ED_ParseGlobals(prvm_prog_t *prog, const char *text)
{
    char keyname[TOKEN_BUFFER_SIZE];
    for (;;) {
        if (!PRVM_ED_ReadToken(&text, false))
            prog->error_callback("PRVM_ED_ParseGlobals: EOF without closing brace");
        if (token_buffer[0] == '}')
            return;
        if (developer_entityparsing.integer)
            Con_Printf("Key: \"%s\"", token_buffer);
        PRVM_ED_CopyKey(keyname, sizeof(keyname), token_buffer);
        if (!PRVM_ED_ReadToken(&text, true))
            prog->error_callback("PRVM_ED_ParseGlobals: EOF without closing brace");
        if (developer_entityparsing.integer)
            Con_Printf(" \"%s\"\n", token_buffer);
        if (token_buffer[0] == '}')
            prog->error_callback("PRVM_ED_ParseGlobals: closing brace without data");
        const progs_def_t *key = PRVM_ED_FindGlobal(prog, keyname);
        if (!key) {
            Con_DevPrintf("'%s' is not a global on %s\n", keyname, prog->name);
            continue;
        }
        if (!PRVM_ED_ParseEpair(prog, nullptr, key, token_buffer, true))
            prog->error_callback("PRVM_ED_ParseGlobals: parse error");
    }
}

// The entity block reader over a field lookup of the caller's choice.
template <typename FindField>
static const char *PRVM_ED_ParseEdictWith(prvm_prog_t *prog, const char *text, prvm_edict_t *edict,
                                          FindField &&findfield)
{
    bool anypair = false;
    char keyname[PRVM_EDICTKEY_SIZE];
    for (;;) {
        if (!PRVM_ED_ReadToken(&text, false))
            prog->error_callback("PRVM_ED_ParseEdict: EOF without closing brace");
        if (developer_entityparsing.integer)
            Con_Printf("Key: \"%s\"", token_buffer);
        if (token_buffer[0] == '}')
            break;
        // Map editors write a lone yaw as "angle" and a light's level as "light".
        const bool anglehack = !std::strcmp(token_buffer, "angle");
        const char *renamed = anglehack ? "angles" : !std::strcmp(token_buffer, "light") ? "light_lev" : token_buffer;
        PRVM_ED_CopyKey(keyname, sizeof(keyname), renamed);
        for (std::size_t n = std::strlen(keyname); n && keyname[n - 1] == ' ';)
            keyname[--n] = 0;

        if (!PRVM_ED_ReadToken(&text, false))
            prog->error_callback("PRVM_ED_ParseEdict: EOF without closing brace");
        if (developer_entityparsing.integer)
            Con_Printf(" \"%s\"\n", token_buffer);
        if (token_buffer[0] == '}')
            prog->error_callback("PRVM_ED_ParseEdict: closing brace without data");
        anypair = true;

        // Editor-only keys begin with an underscore.
        if (!keyname[0] || keyname[0] == '_')
            continue;
        const progs_def_t *key = findfield(keyname);
        if (!key) {
            Con_DevPrintf("%s: '%s' is not a field\n", prog->name, keyname);
            continue;
        }
        const char *value = token_buffer;
        char angles[PRVM_ANGLE_DIGITS + 4];
        if (anglehack) {
            char yaw[PRVM_ANGLE_DIGITS];
            Str_SNPrintf(yaw, sizeof(yaw), "%s", token_buffer);
            Str_SNPrintf(angles, sizeof(angles), "0 %s 0", yaw);
            value = angles;
        }
        // A wad path keeps its backslashes.
        if (!PRVM_ED_ParseEpair(prog, edict, key, value, std::strcmp(keyname, "wad") != 0))
            prog->error_callback("PRVM_ED_ParseEdict: parse error");
    }
    if (!anypair) {
        edict->priv->free = 1;
        edict->priv->freetime = host.realtime;
    }
    return text;
}

const char *PRVM_ED_ParseEdict(prvm_prog_t *prog, const char *text, prvm_edict_t *edict)
{
    return PRVM_ED_ParseEdictWith(prog, text, edict, [prog](const char *name) { return PRVM_ED_FindField(prog, name); });
}

// Lets every free entity be reused at once while one entity text spawns, and
// ends that even when spawning ends in an error.
struct prvm_loadstamp_t {
    prvm_loadstamp_t() { prvm_edictload_time = host.realtime; }
    ~prvm_loadstamp_t() { prvm_edictload_time = -1; }
    prvm_loadstamp_t(const prvm_loadstamp_t &) = delete;
    prvm_loadstamp_t &operator=(const prvm_loadstamp_t &) = delete;
};

// Runs one spawn step with the entity as self at the server's game time.
static void PRVM_ED_RunSpawnStep(prvm_prog_t *prog, prvm_edict_t *edict, int fnum, const char *missing)
{
    PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f = static_cast<float>(sv.time);
    PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = PRVM_NUM_FOR_EDICT(prog, edict);
    prog->execute_program(prog, fnum, missing);
}

// The spawn function of the entity's classname: "spawnfunc_" and the name, else
// the name itself unless the program asks for the prefix.
static int PRVM_ED_FindSpawnFunction(prvm_prog_t *prog, prvm_nameindex_t<prvm_function_t> &functions,
                                     const char *classname)
{
    char name[1024];
    Str_SNPrintf(name, sizeof(name), "spawnfunc_%s", classname);
    const prvm_function_t *f = functions.Find(name);
    if ((!f || f == prog->functions) && !PRVM_GlobalField(prog, PRVM_GLOBAL_require_spawnfunc_prefix)->f)
        f = functions.Find(classname);
    return f ? static_cast<int>(f - prog->functions) : 0;
}

void PRVM_ED_LoadFromFile(prvm_prog_t *prog, const char *entities)
{
    // Spawn functions run between blocks and may free or move the caller's text
    // (a strunzone, growing temporary strings): parse a copy of our own.
    const std::string copy(entities);
    const char *text = copy.c_str();
    const prvm_loadstamp_t stamp;
    prvm_nameindex_t<prvm_function_t> functions(prog, prog->functions, prog->numfunctions);
    prvm_nameindex_t<progs_def_t> fields(prog, prog->fielddefs, prog->numfielddefs);
    int parsed = 0, inhibited = 0, spawned = 0, died = 0;
    const int prespawn = prog->funcoffsets[PRVM_FUNCTION_SV_OnEntityPreSpawnFunction];
    const int nospawn = prog->funcoffsets[PRVM_FUNCTION_SV_OnEntityNoSpawnFunction];
    const int postspawn = prog->funcoffsets[PRVM_FUNCTION_SV_OnEntityPostSpawnFunction];
    while (PRVM_ED_ReadToken(&text, false)) {
        if (token_buffer[0] != '{')
            prog->error_callback("PRVM_ED_LoadFromFile: %s: found %s when expecting {", prog->name, token_buffer);
        prvm_edict_t *edict = prog->edicts;
        if (prog->load_into_world) {
            prog->load_into_world = 0;
        } else {
            // Fields zeroed again: the init_edict callback fills defaults that entity text must not inherit.
            edict = PRVM_ED_Alloc(prog);
            std::fill_n(edict->fields, prog->entity_fields, prvm_cell_t{});
        }

        text = PRVM_ED_ParseEdictWith(prog, text, edict, [&fields](const char *name) { return fields.Find(name); });
        parsed++;
        if (!prog->load_edict(prog, edict)) {
            PRVM_ED_Free(prog, edict);
            inhibited++;
            continue;
        }
        if (prespawn)
            PRVM_ED_RunSpawnStep(prog, edict, prespawn, "ZH function SV_OnEntityPreSpawnFunction is missing");
        // Removed by the hook, or left free by an empty block.
        if (edict->priv->free) {
            inhibited++;
            continue;
        }
        const int classname = PRVM_EdictField(prog, edict, PRVM_FIELD_classname)->i;
        if (!classname) {
            Con_Print("No classname for:\n");
            PRVM_ED_Print(prog, edict, nullptr);
            PRVM_ED_Free(prog, edict);
            continue;
        }
        if (const int fnum = PRVM_ED_FindSpawnFunction(prog, functions, PRVM_GetString(prog, classname))) {
            PRVM_ED_RunSpawnStep(prog, edict, fnum, "");
        } else if (nospawn) {
            PRVM_ED_RunSpawnStep(prog, edict, nospawn, "ZH function SV_OnEntityNoSpawnFunction is missing");
        } else {
            if (developer.integer > 0) {
                Con_Print("No spawn function for:\n");
                PRVM_ED_Print(prog, edict, nullptr);
            }
            PRVM_ED_Free(prog, edict);
            continue;
        }
        if (!edict->priv->free && postspawn)
            PRVM_ED_RunSpawnStep(prog, edict, postspawn, "ZH function SV_OnEntityPostSpawnFunction is missing");
        spawned++;
        if (edict->priv->free)
            died++;
    }
    Con_DevPrintf("%s: %i new entities parsed, %i new inhibited, %i (%i new) spawned (whereas %i removed self, %i "
                  "stayed)\n",
                  prog->name, parsed, inhibited, prog->num_edicts, spawned, died, spawned - died);
}
