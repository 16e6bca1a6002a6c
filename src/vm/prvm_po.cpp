// prvm_po.cpp - translation of a loaded program's string globals and the
// binding of its autocvar_ globals to console variables.
#include "vm/prvm_po.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/zone.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_string.h"

// Translations

struct prvm_po_entry_t {
    char *msgid;
    char *msgstr;
    prvm_po_entry_t *next;
};

struct prvm_po_t {
    prvm_po_entry_t *hash[PRVM_PO_HASHSIZE];
};

// One unescaped msgid or msgstr value; longer results are cut.
struct prvm_po_text_t {
    char text[PRVM_PO_TEXTSIZE];
    std::size_t used = 0;
};

static int PRVM_PO_Bucket(const char *text)
{
    return CRC16_Block(text, std::strlen(text)) & (PRVM_PO_HASHSIZE - 1);
}

static void PRVM_PO_Put(prvm_po_text_t &out, char c)
{
    if (out.used < sizeof(out.text) - 1)
        out.text[out.used++] = c;
}

// Appends one quoted piece's content, escapes resolved. A backslash that ends
// the piece has nothing to escape and stays itself.
static void PRVM_PO_Unescape(prvm_po_text_t &out, const char *p, const char *end)
{
    while (p < end) {
        const char c = *p++;
        if (c != '\\' || p == end) {
            PRVM_PO_Put(out, c);
            continue;
        }
        const char e = *p++;
        switch (e) {
        case 'n': PRVM_PO_Put(out, '\n'); break;
        case 'r': PRVM_PO_Put(out, '\r'); break;
        case 't': PRVM_PO_Put(out, '\t'); break;
        case 'a': PRVM_PO_Put(out, '\a'); break;
        case 'b': PRVM_PO_Put(out, '\b'); break;
        default:
            if (e >= '0' && e <= '7') {
                unsigned value = unsigned(e - '0');
                for (int digits = 1; digits < 3 && p < end && *p >= '0' && *p <= '7'; ++digits)
                    value = value * 8 + unsigned(*p++ - '0');
                PRVM_PO_Put(out, char(value & 255));
            } else {
                PRVM_PO_Put(out, e);           // '"', '\\' and anything else give themselves
            }
        }
    }
    out.text[out.used] = 0;
}

// The end of the line at p (its line feed, or the terminator).
static const char *PRVM_PO_LineEnd(const char *p, const char *end)
{
    const void *lf = std::memchr(p, '\n', std::size_t(end - p));
    return lf ? static_cast<const char *>(lf) : end;
}

// Reads the value whose first piece starts at the quote at p; returns where
// parsing goes on. A first piece that is not well formed leaves the value
// empty and is skipped, so the caller never sees the same line again.
static const char *PRVM_PO_ParseValue(const char *p, const char *end, prvm_po_text_t &out)
{
    out.used = 0;
    out.text[0] = 0;
    for (bool first = true; p < end && *p == '"'; first = false) {
        const char *lf = PRVM_PO_LineEnd(p, end);
        const char *last = lf;
        if (last > p && last[-1] == '\r')
            --last;
        const bool wellformed = lf < end && last - p >= 2 && last[-1] == '"'
                                && std::size_t(last - 1 - (p + 1)) < PRVM_PO_TEXTSIZE - 1;
        if (!wellformed)
            return first ? (lf < end ? lf + 1 : end) : p;
        PRVM_PO_Unescape(out, p + 1, last - 1);
        p = lf + 1;
    }
    return p;
}

static char *PRVM_PO_Copy(prvm_prog_t *prog, const prvm_po_text_t &text)
{
    auto *copy = static_cast<char *>(Mem_Alloc(prog->progs_mempool, nullptr, text.used + 1));
    std::memcpy(copy, text.text, text.used);
    return copy;
}

// Adds the entries of one .po file's text (terminated by a zero byte at end).
static void PRVM_PO_Parse(prvm_prog_t *prog, prvm_po_t *po, const char *p, const char *end)
{
    static constexpr char msgid_tag[] = "msgid \"", msgstr_tag[] = "msgstr \"";
    auto value = std::make_unique<prvm_po_text_t>();
    auto pending = std::make_unique<prvm_po_text_t>();
    bool havepending = false;
    const auto startswith = [&](const char *tag, std::size_t len) {
        return std::size_t(end - p) >= len && std::memcmp(p, tag, len) == 0;
    };
    while (p < end && *p) {
        if (*p == '\n' || *p == '\r') {
            ++p;
        } else if (startswith(msgid_tag, sizeof(msgid_tag) - 1)) {
            p = PRVM_PO_ParseValue(p + sizeof(msgid_tag) - 2, end, *pending);
            havepending = true;
        } else if (startswith(msgstr_tag, sizeof(msgstr_tag) - 1)) {
            p = PRVM_PO_ParseValue(p + sizeof(msgstr_tag) - 2, end, *value);
            if (!havepending || !value->used)
                continue;                  // an empty translation keeps the msgid waiting
            auto *entry = static_cast<prvm_po_entry_t *>(Mem_Alloc(prog->progs_mempool, nullptr, sizeof(prvm_po_entry_t)));
            entry->msgid = PRVM_PO_Copy(prog, *pending);
            entry->msgstr = PRVM_PO_Copy(prog, *value);
            const int bucket = PRVM_PO_Bucket(entry->msgid);
            entry->next = po->hash[bucket];
            po->hash[bucket] = entry;
            havepending = false;
        } else {
            // Comments and every other line.
            const char *lf = PRVM_PO_LineEnd(p, end);
            p = lf < end ? lf + 1 : end;
        }
    }
}

// Loads one .po file into the table, creating the table with the first file.
static void PRVM_PO_LoadFile(prvm_prog_t *prog, prvm_po_t **po, const char *name)
{
    std::int64_t size = 0;
    char *text = reinterpret_cast<char *>(FS_LoadVirtualFile(name, prog->progs_mempool, true, &size));
    if (!text)
        return;
    if (!*po)
        *po = static_cast<prvm_po_t *>(Mem_Alloc(prog->progs_mempool, nullptr, sizeof(prvm_po_t)));
    PRVM_PO_Parse(prog, *po, text, text + size);
    Mem_Free(text);
}

static const char *PRVM_PO_Lookup(const prvm_po_t *po, const char *msgid)
{
    for (const prvm_po_entry_t *e = po->hash[PRVM_PO_Bucket(msgid)]; e; e = e->next)
        if (std::strcmp(e->msgid, msgid) == 0)
            return e->msgstr;
    return nullptr;
}

static bool PRVM_PO_StartsWith(const char *name, const char *prefix)
{
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

static bool PRVM_PO_IsString(const progs_def_t &def)
{
    return (def.type & ~DEF_SAVEGLOBAL) == ev_string;
}

// Whether a global takes part in translation. The client program translates
// every string global unless it marks some with "dotranslate_".
static bool PRVM_PO_Selected(prvm_prog_t *prog, const progs_def_t &def, bool markedonly)
{
    if (!PRVM_PO_IsString(def) || !*PRVM_GetString(prog, prog->globals[def.ofs].i))
        return false;
    const char *name = PRVM_GetString(prog, def.s_name);
    return markedonly ? PRVM_PO_StartsWith(name, "dotranslate_") : !PRVM_PO_StartsWith(name, "notranslate_");
}

// The text as a quoted .pot value: C escapes, octal for other control bytes.
// Stops before an escape that would not fit whole.
static void PRVM_PO_Escape(char *out, std::size_t size, const char *in)
{
    std::size_t used = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in); *p; ++p) {
        char piece[5];
        static constexpr char named[] = "\a\b\t\n\r\"\\", letters[] = "abtnr\"\\";
        const char *hit = *p < 32 || *p == '"' || *p == '\\' ? std::strchr(named, *p) : nullptr;
        int len;
        if (hit)
            len = Str_SNPrintf(piece, sizeof(piece), "\\%c", letters[hit - named]);
        else if (*p < 32)
            len = Str_SNPrintf(piece, sizeof(piece), "\\%03o", unsigned(*p));
        else
            len = Str_SNPrintf(piece, sizeof(piece), "%c", *p);
        if (used + std::size_t(len) >= size)
            break;
        std::memcpy(out + used, piece, std::size_t(len));
        used += std::size_t(len);
    }
    out[used] = 0;
}

static void PRVM_PO_Dump(prvm_prog_t *prog, const char *progname, bool markedonly)
{
    char name[1024];
    Str_SNPrintf(name, sizeof(name), "%s.pot", progname);
    fsfile_t *file = FS_OpenRealFile(name, "w", false);
    Con_Printf("Dumping to %s.pot\n", progname);
    if (!file)
        return;
    auto escaped = std::make_unique<char[]>(PRVM_PO_TEXTSIZE);
    for (int i = 0; i < prog->numglobaldefs; ++i) {
        const progs_def_t &def = prog->globaldefs[i];
        if (!PRVM_PO_Selected(prog, def, markedonly))
            continue;
        PRVM_PO_Escape(escaped.get(), PRVM_PO_TEXTSIZE, PRVM_GetString(prog, prog->globals[def.ofs].i));
        FS_Printf(file, "msgid \"%s\"\nmsgstr \"\"\n\n", escaped.get());
    }
    FS_Close(file);
}

void PRVM_PO_Load(prvm_prog_t *prog, const char *filename)
{
    const bool client = prog == &prvm_prog_list[PRVM_CLIENTPROG];
    const char *progname = client ? Cvar_VariableStringOr("cszh_progname", "csprogs.dat") : filename;
    bool markedonly = !client;
    for (int i = 0; i < prog->numglobaldefs && !markedonly; ++i)
        markedonly = PRVM_PO_IsString(prog->globaldefs[i])
                     && PRVM_PO_StartsWith(PRVM_GetString(prog, prog->globaldefs[i].s_name), "dotranslate_");

    if (std::strcmp(prvm_language.string, "dump") == 0) {
        PRVM_PO_Dump(prog, progname, markedonly);
        return;
    }

    prvm_po_t *po = nullptr;
    char name[1024];
    Str_SNPrintf(name, sizeof(name), "common.%s.po", prvm_language.string);
    PRVM_PO_LoadFile(prog, &po, name);
    Str_SNPrintf(name, sizeof(name), "%s.%s.po", progname, prvm_language.string);
    PRVM_PO_LoadFile(prog, &po, name);
    if (!po)
        return;
    for (int i = 0; i < prog->numglobaldefs; ++i) {
        const progs_def_t &def = prog->globaldefs[i];
        if (!PRVM_PO_Selected(prog, def, markedonly))
            continue;
        if (const char *msgstr = PRVM_PO_Lookup(po, PRVM_GetString(prog, prog->globals[def.ofs].i)))
            prog->globals[def.ofs].i = PRVM_SetEngineString(prog, msgstr);
    }
}

// Autocvars

static bool PRVM_Autocvar_IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Up to three blank-separated numbers of text; the missing ones are 0.
static void PRVM_Autocvar_ReadVector(const char *text, prvm_cell_t *cells)
{
    const char *p = text;
    for (int i = 0; i < 3; ++i) {
        while (PRVM_Autocvar_IsBlank(*p))
            ++p;
        cells[i].f = *p ? float(std::atof(p)) : 0.0f;
        while (*p && !PRVM_Autocvar_IsBlank(*p))
            ++p;
    }
}

// The global's type if it can be bound, else ev_void after the print.
static int PRVM_Autocvar_Type(prvm_prog_t *prog, const progs_def_t &def, const char *name)
{
    const int type = def.type & ~DEF_SAVEGLOBAL;
    if (type == ev_string || type == ev_float || type == ev_vector)
        return type;
    Con_Printf("PRVM_LoadProgs: invalid type of autocvar global %s in %s\n", name, prog->name);
    return ev_void;
}

// The text a new variable starts with: the global's present value.
static void PRVM_Autocvar_ValueText(prvm_prog_t *prog, int type, const prvm_cell_t *cells, char *out, std::size_t size)
{
    if (type == ev_string) {
        Str_SNPrintf(out, size, "%s", PRVM_GetString(prog, cells[0].i));
    } else if (type == ev_vector) {
        Str_SNPrintf(out, size, "%.9g %.9g %.9g", double(cells[0].f), double(cells[1].f), double(cells[2].f));
    } else {
        // Whole numbers print without decimals; beyond the int range "%i" has no value to print.
        const float f = cells[0].f;
        if (f == std::trunc(f) && f >= float(INT_MIN) && f < -float(INT_MIN))
            Str_SNPrintf(out, size, "%i", int(f));
        else
            Str_SNPrintf(out, size, "%.9g", double(f));
    }
}

static bool PRVM_Binding_Loaded(int prog)
{
    return prvm_prog_list[prog].loaded != 0;
}

static void PRVM_Binding_Update(int progindex, cvar_t *var)
{
    prvm_prog_t *prog = &prvm_prog_list[progindex];
    const progs_def_t &def = prog->globaldefs[var->vmglobal[progindex]];
    prvm_cell_t *cells = prog->globals + def.ofs;
    switch (def.type & ~DEF_SAVEGLOBAL) {
    case ev_string:
        PRVM_ChangeEngineString(prog, var->vmglobalstring[progindex], var->string);
        cells[0].i = var->vmglobalstring[progindex];
        break;
    case ev_float:
        cells[0].f = var->value;
        break;
    case ev_vector:
        PRVM_Autocvar_ReadVector(var->string, cells);
        break;
    default:
        break;
    }
}

constinit const cvar_vmbinding_t prvm_cvar_binding = {
    .loaded = PRVM_Binding_Loaded,
    .update = PRVM_Binding_Update,
};

// The components of a vector global ("autocvar_origin_x") are not bound of their own.
static bool PRVM_Autocvar_IsComponent(const char *name)
{
    const std::size_t len = std::strlen(name);
    return len >= 2 && name[len - 2] == '_' && (name[len - 1] == 'x' || name[len - 1] == 'y' || name[len - 1] == 'z');
}

void PRVM_BindAutocvars(prvm_prog_t *prog)
{
    static constexpr char prefix[] = "autocvar_";
    const int index = int(prog - prvm_prog_list);
    cvar_vmbinding = &prvm_cvar_binding;
    for (cvar_t *var = cvar_list; var; var = var->next)
        var->vmglobal[index] = -1;
    for (int i = 0; i < prog->numglobaldefs; ++i) {
        const progs_def_t &def = prog->globaldefs[i];
        const char *name = PRVM_GetString(prog, def.s_name);
        if (!PRVM_PO_StartsWith(name, prefix) || PRVM_Autocvar_IsComponent(name))
            continue;
        cvar_t *var = Cvar_FindVar(name + sizeof(prefix) - 1);
        if (var && (var->flags & CVAR_PRIVATE)) {
            Con_Printf("PRVM_LoadProgs: private cvar for autocvar global %s in %s\n", name, prog->name);
            continue;
        }
        const bool existed = var != nullptr;
        if (!existed)
            Con_DevPrintf("PRVM_LoadProgs: no cvar for autocvar global %s in %s, creating...\n", name, prog->name);
        const int type = PRVM_Autocvar_Type(prog, def, name);
        if (type == ev_void)
            continue;
        if (!existed) {
            auto text = std::make_unique<char[]>(PRVM_PO_TEXTSIZE);
            PRVM_Autocvar_ValueText(prog, type, prog->globals + def.ofs, text.get(), PRVM_PO_TEXTSIZE);
            var = Cvar_Get(name + sizeof(prefix) - 1, text.get(), 0, nullptr);
            if (!var)
                prog->error_callback("PRVM_LoadProgs: could not create cvar for autocvar global %s in %s", name, prog->name);
        }
        if (type == ev_string)
            var->vmglobalstring[index] = PRVM_SetEngineString(prog, var->string);
        var->vmglobal[index] = i;
        // A created number keeps the global's own value, which its text holds exactly.
        if (existed || type == ev_string)
            PRVM_Binding_Update(index, var);
    }
}
