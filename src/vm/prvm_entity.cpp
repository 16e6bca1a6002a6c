// prvm_entity.cpp - the entity store, definition lookups, value texts and the
// entity printer of the script VMs.
#include "vm/prvm_entity.h"

#include <algorithm>
#include <cstring>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/filematch.h"
#include "core/host.h"
#include "core/zone.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

// Keeps a program's entity slots, finds its definitions by name or offset, and turns cell values
// into text for the console or for saving. Each slot is a handle pointing into two parallel
// blocks, private records and field cells, which grow together and may move. Allocation takes a
// freed slot once its waiting time has passed, or else extends the used range, and clears the slot
// either way. The printer walks the field definitions, takes each value's text from the shared
// formatter and sends it to the console in chunks. The -1 below matches no non-negative clock
// time, so the load shortcut in PRVM_ED_CanAlloc stays off until a time is stored.
constinit double prvm_edictload_time = -1;

constexpr std::size_t PRVM_ORIGIN_SIZE = 256;     // bytes of an allocation-origin text
// Counts the text before the dots, so a cut name or value takes 259 bytes.
constexpr std::size_t PRVM_PRINT_CUT = 256;       // longer names and values are cut, "..." appended
constexpr std::size_t PRVM_PRINT_FLUSH = 8192;    // the printer's text is printed once this long
constexpr std::size_t PRVM_PRINT_NAMEWIDTH = 14;

void PRVM_EDICT_NUM_Error(prvm_prog_t *prog, int n, const source_location_t &where)
{
    prog->error_callback("PRVM_EDICT_NUM: %s: bad number %i (called at %s:%i)", prog->name, n, where.file_name(),
                         static_cast<int>(where.line()));
}

// Must run after either block is reallocated, since the handles hold raw addresses into both. The
// handle array needs room for entity_capacity entries.
void PRVM_ED_PointHandles(prvm_prog_t *prog)
{
    for (int k = 0; k < prog->entity_capacity; k++) {
        prog->edicts[k].priv = reinterpret_cast<prvm_edict_private_t *>(
            prog->edict_private + static_cast<std::size_t>(k) * prog->edict_private_size);
        // Slots lie entity_fields cells apart: with 100 cells per entity, slot 3 starts at cell
        // 300.
        prog->edicts[k].fields = prog->field_store + static_cast<std::size_t>(k) * prog->entity_fields;
    }
}

// Growth stops at limit_edicts, and at the limit the call returns without running the callbacks.
// Field and private pointers taken earlier may be stale afterwards, while prvm_edict_t pointers
// stay good because the handle array is not reallocated here.
void PRVM_ED_GrowEdicts(prvm_prog_t *prog)
{
    if (prog->entity_capacity >= prog->limit_edicts)
        return;
    // The two callbacks bracket the whole change: this one runs while the old blocks and capacity
    // still stand, the closing one once the handles point into the new blocks.
    prog->begin_increase_edicts(prog);
    prog->entity_capacity = std::min(prog->entity_capacity + PRVM_EDICTS_GROWTH, prog->limit_edicts);
    prog->field_store_words = prog->entity_fields * prog->entity_capacity;
    prog->field_store = static_cast<prvm_cell_t *>(
        Mem_Alloc(prog->progs_mempool, prog->field_store,
                  static_cast<std::size_t>(prog->field_store_words) * sizeof(prvm_cell_t)));
    prog->edict_private = static_cast<unsigned char *>(
        Mem_Alloc(prog->progs_mempool, prog->edict_private,
                  static_cast<std::size_t>(prog->entity_capacity) * prog->edict_private_size));
    PRVM_ED_PointHandles(prog);
    prog->end_increase_edicts(prog);
}

// Tells whether a slot may be handed out now. The wait after a free keeps leftover references to
// the old entity from suddenly meaning a new one.
bool PRVM_ED_CanAlloc(prvm_prog_t *prog, const prvm_edict_t *edict)
{
    const prvm_edict_private_t *priv = edict->priv;
    if (!priv->free)
        return false;
    const double now = host.realtime;
    // While the clock still equals the recorded load time, a free slot is reusable without any
    // wait.
    if (prvm_edictload_time == now)
        return true;
    // In double: a float time of day drifts by more than the 0.1 s guard after
    // some weeks of uptime, and a slot freed this frame would be handed out again.
    const double freetime = priv->freetime;
    if (prvm_reuseedicts_neverinsameframe.integer && now <= freetime + 0.1)
        return false;
    // Slots freed early in the program's run skip the one-second wait. With a start time of 10 and
    // a startup time of 2, a slot freed at 11 passes here, but one freed at 100 has to wait until
    // the clock is past 101.
    if (freetime < prog->starttime + prvm_reuseedicts_startuptime.value)
        return true;
    return now > freetime + 1;
}

// Gives a cleared slot, preferring the lowest reusable one. It may grow the store, so callers must
// fetch field pointers again after it.
prvm_edict_t *PRVM_ED_Alloc(prvm_prog_t *prog)
{
    // Entity 0 and the reserved entities after it are skipped; PRVM_ED_Free refuses the same
    // range.
    int n = prog->reserved_edicts + 1;
    for (; n < prog->num_edicts; n++) {
        prvm_edict_t *edict = prog->edicts + n;
        if (PRVM_ED_CanAlloc(prog, edict)) {
            PRVM_ED_ClearEdict(prog, edict);
            return edict;
        }
    }
    // With nothing reusable, n equals num_edicts, provided that count already exceeds
    // reserved_edicts. The slot is used below, so the error callback must not return.
    if (n >= prog->limit_edicts)
        prog->error_callback("%s: PRVM_ED_Alloc: no free edicts", prog->name);
    prog->num_edicts++;
    // Growing as soon as the count reaches the capacity keeps a spare slot until the limit is hit.
    // It has to come before the clear, which writes through the handle's pointers.
    if (prog->num_edicts >= prog->entity_capacity)
        PRVM_ED_GrowEdicts(prog);
    prvm_edict_t *edict = prog->edicts + n;
    PRVM_ED_ClearEdict(prog, edict);
    return edict;
}

// Nulling the pointer makes a repeat harmless: PRVM_ED_Free releases the text, and
// PRVM_ED_ClearEdict does so again when the slot is reused.
static void PRVM_ED_ReleaseOrigin(prvm_edict_private_t *priv)
{
    if (priv->allocation_origin)
        Mem_Free(priv->allocation_origin);
    priv->allocation_origin = nullptr;
}

// Makes the slot live with all cells zero. The old allocation_origin is released here, so it must
// be null or a valid allocation on entry.
void PRVM_ED_ClearEdict(prvm_prog_t *prog, prvm_edict_t *edict)
{
    std::fill_n(edict->fields, prog->entity_fields, prvm_cell_t{});
    prvm_edict_private_t *priv = edict->priv;
    priv->free = 0;
    priv->freetime = host.realtime;
    PRVM_ED_ReleaseOrigin(priv);
    priv->allocation_origin = PRVM_AllocationOrigin(prog);
    // Runs last so that the owner's callback sees zeroed fields and a live slot, and its own
    // settings are not wiped.
    prog->init_edict(prog, edict);
}

// The field cells are left as they were; they are zeroed when the slot is allocated again.
void PRVM_ED_Free(prvm_prog_t *prog, prvm_edict_t *edict)
{
    if (PRVM_NUM_FOR_EDICT(prog, edict) <= prog->reserved_edicts)
        return;
    // Called before the slot is marked free, so the callback can still read the entity's state.
    prog->free_edict(prog, edict);
    prvm_edict_private_t *priv = edict->priv;
    priv->free = 1;
    priv->freetime = host.realtime;
    PRVM_ED_ReleaseOrigin(priv);
}

// Returns a call stack text that the caller must free, or null when the leak test is off or no
// program function is running.
char *PRVM_AllocationOrigin(prvm_prog_t *prog)
{
    if (!prog->leaktest_active || prog->call_depth <= 0)
        return nullptr;
    char *origin = static_cast<char *>(Mem_Alloc(prog->progs_mempool, nullptr, PRVM_ORIGIN_SIZE));
    PRVM_CallStackText(prog, origin, PRVM_ORIGIN_SIZE);
    return origin;
}

// Definitions and function records both carry s_name.
template <typename T>
static T *PRVM_ED_FindNamed(prvm_prog_t *prog, T *records, int count, const char *name)
{
    // Scans in table order, so the first of several equal names wins. The cost grows with the
    // table, which matters for lookups made often.
    for (int i = 0; i < count; i++)
        if (!std::strcmp(PRVM_GetString(prog, records[i].s_name), name))
            return records + i;
    return nullptr;
}

static progs_def_t *PRVM_ED_DefAtOffset(progs_def_t *defs, int count, int offset)
{
    for (int i = 0; i < count; i++)
        if (defs[i].ofs == offset)
            return defs + i;
    return nullptr;
}

progs_def_t *PRVM_ED_FindField(prvm_prog_t *prog, const char *name)
{
    return PRVM_ED_FindNamed(prog, prog->fielddefs, prog->numfielddefs, name);
}

int PRVM_ED_FindFieldOffset(prvm_prog_t *prog, const char *name)
{
    const progs_def_t *def = PRVM_ED_FindField(prog, name);
    // Offset 0 is a possible result, so absence is -1.
    return def ? def->ofs : -1;
}

progs_def_t *PRVM_ED_FindGlobal(prvm_prog_t *prog, const char *name)
{
    return PRVM_ED_FindNamed(prog, prog->globaldefs, prog->numglobaldefs, name);
}

int PRVM_ED_FindGlobalOffset(prvm_prog_t *prog, const char *name)
{
    const progs_def_t *def = PRVM_ED_FindGlobal(prog, name);
    return def ? def->ofs : -1;
}

prvm_function_t *PRVM_ED_FindFunction(prvm_prog_t *prog, const char *name)
{
    return PRVM_ED_FindNamed(prog, prog->functions, prog->numfunctions, name);
}

int PRVM_ED_FindFunctionNumber(prvm_prog_t *prog, const char *name)
{
    const prvm_function_t *f = PRVM_ED_FindFunction(prog, name);
    // 0 stands for "not found", so a match on record 0 can't be told apart from a miss.
    return f ? static_cast<int>(f - prog->functions) : 0;
}

progs_def_t *PRVM_ED_FieldAtOffset(prvm_prog_t *prog, int offset)
{
    return PRVM_ED_DefAtOffset(prog->fielddefs, prog->numfielddefs, offset);
}

// Cells of a value of the type; an unknown type is read as one cell.
static int PRVM_TypeCells(int type)
{
    return type < ev_count ? prvm_type_size[type] : 1;
}

// Entity text escapes; an escape is never split, so at least three bytes of
// room must remain for the next byte.
static void PRVM_EscapeString(const char *s, char *buffer, std::size_t size)
{
    // Three bytes cover a two-byte escape and the terminator. With size 5, the input a"b gives a\"
    // and stops: 3 bytes are used and only 2 remain. The size must be at least 1, as the
    // terminator is written regardless.
    std::size_t used = 0;
    for (; *s && size - used >= 3; s++) {
        char escape = 0;
        switch (*s) {
        case '\n': escape = 'n'; break;
        case '\r': escape = 'r'; break;
        case '"': escape = '"'; break;
        case '\\': escape = '\\'; break;
        default: break;
        }
        if (escape) {
            buffer[used++] = '\\';
            buffer[used++] = escape;
        } else {
            buffer[used++] = *s;
        }
    }
    buffer[used] = 0;
}

// One body for both texts of a value: forsave gives the entity-text form.
static char *PRVM_ValueText(prvm_prog_t *prog, int type, const prvm_cell_t *val, char *buffer, std::size_t size,
                            bool forsave)
{
    // Definition types can carry the save flag, which would otherwise match no case.
    type &= ~DEF_SAVEGLOBAL;
    switch (type) {
    case ev_void:
        Str_SNPrintf(buffer, size, "void");
        break;
    case ev_string:
        if (forsave)
            PRVM_EscapeString(PRVM_GetString(prog, val->i), buffer, size);
        else
            Str_SNPrintf(buffer, size, "%s", PRVM_GetString(prog, val->i));
        break;
    case ev_float:
        // Nine significant digits are enough to read the same float back.
        Str_SNPrintf(buffer, size, "%.9g", static_cast<double>(val->f));
        break;
    case ev_vector:
        Str_SNPrintf(buffer, size, forsave ? "%.9g %.9g %.9g" : "'%.9g %.9g %.9g'", static_cast<double>(val[0].f),
                     static_cast<double>(val[1].f), static_cast<double>(val[2].f));
        break;
    case ev_entity:
        if (forsave)
            Str_SNPrintf(buffer, size, "%i", val->i);
        else if (val->i < 0 || val->i >= prog->entity_capacity)
            Str_SNPrintf(buffer, size, "entity %i (invalid!)", val->i);
        else
            Str_SNPrintf(buffer, size, "entity %i", val->i);
        break;
    case ev_field: {
        // A field value is a cell offset; if several definitions share it, the first in the table
        // supplies the name.
        const progs_def_t *def = PRVM_ED_FieldAtOffset(prog, val->i);
        if (def)
            Str_SNPrintf(buffer, size, ".%s", PRVM_GetString(prog, def->s_name));
        else
            Str_SNPrintf(buffer, size, "bad field %i", val->i);
        break;
    }
    case ev_function:
        if (val->i < 0 || val->i >= prog->numfunctions)
            Str_SNPrintf(buffer, size, "bad function %i", val->i);
        else
            Str_SNPrintf(buffer, size, forsave ? "%s" : "%s()", PRVM_GetString(prog, prog->functions[val->i].s_name));
        break;
    case ev_pointer:
        // Pointers have no saved form, so saving falls through to the "bad type" text.
        if (!forsave) {
            Str_SNPrintf(buffer, size, "pointer");
            break;
        }
        [[fallthrough]];
    default:
        Str_SNPrintf(buffer, size, "bad type %i", type);
        break;
    }
    return buffer;
}

char *PRVM_ValueString(prvm_prog_t *prog, int type, const prvm_cell_t *val, char *buffer, std::size_t size)
{
    return PRVM_ValueText(prog, type, val, buffer, size, false);
}

char *PRVM_SaveValueString(prvm_prog_t *prog, int type, const prvm_cell_t *val, char *buffer, std::size_t size)
{
    return PRVM_ValueText(prog, type, val, buffer, size, true);
}

char *PRVM_GlobalValueString(prvm_prog_t *prog, int ofs, char *buffer, std::size_t size)
{
    // The offset is used on the globals only after a definition matched it. A float global named
    // time holding 1.5 reads "time (=1.5)".
    const progs_def_t *def = PRVM_ED_DefAtOffset(prog->globaldefs, prog->numglobaldefs, ofs);
    if (!def) {
        Str_SNPrintf(buffer, size, "GLOBAL%i", ofs);
        return buffer;
    }
    char value[PRVM_VALUESTRING_SIZE];
    PRVM_ValueString(prog, def->type, prog->globals + ofs, value, sizeof(value));
    Str_SNPrintf(buffer, size, "%s (=%s)", PRVM_GetString(prog, def->s_name), value);
    return buffer;
}

char *PRVM_GlobalNameString(prvm_prog_t *prog, int ofs, char *buffer, std::size_t size)
{
    const progs_def_t *def = PRVM_ED_DefAtOffset(prog->globaldefs, prog->numglobaldefs, ofs);
    if (def)
        Str_SNPrintf(buffer, size, "%s", PRVM_GetString(prog, def->s_name));
    else
        Str_SNPrintf(buffer, size, "GLOBAL%i", ofs);
    return buffer;
}

// The per-component fields a vector field comes with ("origin_x").
static bool PRVM_ED_IsVectorComponent(const char *name)
{
    const std::size_t len = std::strlen(name);
    // Judged by name alone: any field ending in _x, _y or _z counts, whatever its type.
    return len >= 2 && name[len - 2] == '_' && (name[len - 1] == 'x' || name[len - 1] == 'y' || name[len - 1] == 'z');
}

// The printer's text: appends are cut at the buffer's end, which the flush
// length keeps far away.
struct prvm_printtext_t {
    char text[16384];
    std::size_t used = 0;
};

static void PRVM_ED_PrintAppend(prvm_printtext_t &out, const char *s, std::size_t len)
{
    // One byte is kept for the terminator. The subtraction relies on used staying below the buffer
    // size, which this cut ensures.
    len = std::min(len, sizeof(out.text) - 1 - out.used);
    std::memcpy(out.text + out.used, s, len);
    out.used += len;
    out.text[out.used] = 0;
}

static void PRVM_ED_PrintAppendCut(prvm_printtext_t &out, const char *s)
{
    const std::size_t len = std::strlen(s);
    if (len <= PRVM_PRINT_CUT) {
        PRVM_ED_PrintAppend(out, s, len);
        return;
    }
    PRVM_ED_PrintAppend(out, s, PRVM_PRINT_CUT);
    PRVM_ED_PrintAppend(out, "...", 3);
}

// Prints the fields that are not zero, optionally filtered by a name pattern; a free slot gets a
// single line.
void PRVM_ED_Print(prvm_prog_t *prog, prvm_edict_t *edict, const char *wildcard)
{
    if (edict->priv->free) {
        Con_Printf("%s: FREE\n", prog->name);
        return;
    }
    prvm_printtext_t out;
    // A negative result from the formatter counts as no text, so used can't wrap to a huge value.
    out.used = static_cast<std::size_t>(std::max(
        0, Str_SNPrintf(out.text, sizeof(out.text), "\n%s EDICT %i:\n", prog->name, PRVM_NUM_FOR_EDICT(prog, edict))));
    char value[PRVM_VALUESTRING_SIZE];
    // The first definition is the program's empty one.
    for (int i = 1; i < prog->numfielddefs; i++) {
        const progs_def_t &def = prog->fielddefs[i];
        const char *name = PRVM_GetString(prog, def.s_name);
        if (PRVM_ED_IsVectorComponent(name))
            continue;
        if (wildcard && !Pattern_Match(name, wildcard, true))
            continue;
        const int type = def.type & ~DEF_SAVEGLOBAL;
        const prvm_cell_t *cells = edict->fields + def.ofs;
        // Compares the raw bits, so a float of -0 is still printed. A vector is skipped only if
        // all three cells are zero.
        if (std::all_of(cells, cells + PRVM_TypeCells(type), [](prvm_cell_t c) { return c.i == 0; }))
            continue;
        PRVM_ED_PrintAppendCut(out, name);
        const std::size_t namelen = std::strlen(name);
        // "health" has 6 letters and gets 8 spaces plus the separator, so values start after 15
        // characters. Longer names get just the separator.
        for (std::size_t pad = namelen; pad < PRVM_PRINT_NAMEWIDTH; pad++)
            PRVM_ED_PrintAppend(out, " ", 1);
        PRVM_ED_PrintAppend(out, " ", 1);
        PRVM_ED_PrintAppendCut(out, PRVM_ValueString(prog, type, cells, value, sizeof(value)));
        PRVM_ED_PrintAppend(out, "\n", 1);
        // One field adds at most 259 + 1 + 259 + 1 = 520 bytes, so text below 8192 stays far from
        // the 16384 limit until this check.
        if (out.used >= PRVM_PRINT_FLUSH) {
            Con_Print(out.text);
            out.used = 0;
            out.text[0] = 0;
        }
    }
    // Prints what is left since the last flush; the reset above makes that an empty string if
    // nothing followed.
    Con_Print(out.text);
}

void PRVM_ED_PrintNum(prvm_prog_t *prog, int n, const char *wildcard)
{
    PRVM_ED_Print(prog, PRVM_EDICT_NUM(prog, n), wildcard);
}

void PRVM_ED_PrintEdicts_f()
{
    // The count includes the command itself, so 2 means a program name and 3 adds the wildcard.
    if (Cmd_Argc() < 2 || Cmd_Argc() > 3) {
        Con_Print("prvm_edicts <program name> <optional field name wildcard>\n");
        return;
    }
    prvm_prog_t *prog = PRVM_LoadedProgFromName(Cmd_Argv(1));
    if (!prog)
        return;
    const char *wildcard = Cmd_Argc() == 3 ? Cmd_Argv(2) : nullptr;
    Con_Printf("%s: %i entities\n", prog->name, prog->num_edicts);
    // Starts at entity 0 and includes free slots, which show up as FREE lines.
    for (int i = 0; i < prog->num_edicts; i++)
        PRVM_ED_PrintNum(prog, i, wildcard);
}
