// prvm_files.cpp - a script's text files under "data/", its wildcard searches
// over the search path, and entity fields read and written by index.
#include "vm/prvm_files.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <strings.h>

#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_entitytext.h"
#include "vm/prvm_string.h"

namespace {

// A handle parameter truncated toward zero; values beyond the int range and
// NaN stay out of every slot range.
int VM_ParmHandle(prvm_prog_t *prog, int n)
{
    const float value = VM_Parm(prog, n)->f;
    return value != value ? INT32_MIN : VM_TruncateToInt(value);
}

// How a slot lookup names its kind of handle in its two reports.
struct vm_slotkind_t {
    const char *handle;                    // "file " or ""
    const char *closed;                    // note after the number of an empty slot
};
constexpr vm_slotkind_t VM_FILE_SLOT = {"file ", " (or file has been closed)"};
constexpr vm_slotkind_t VM_SEARCH_SLOT = {"", ""};

// The slot's content, or null after a report through VM_Warning (or the
// plain console print when warn is false).
template <typename T, int N>
T *VM_SlotContent(prvm_prog_t *prog, T *const (&slots)[N], int handle, const char *name, const vm_slotkind_t &kind,
                  bool warn = true)
{
    char msg[512];
    if (handle < 0 || handle >= N)
        Str_SNPrintf(msg, sizeof(msg), "%s: invalid %shandle %i used in %s\n", name, kind.handle, handle, prog->name);
    else if (!slots[handle])
        Str_SNPrintf(msg, sizeof(msg), "%s: no such %shandle %i%s in %s\n", name, kind.handle, handle, kind.closed,
                     prog->name);
    else
        return slots[handle];
    if (warn)
        VM_Warning(prog, "%s", msg);
    else
        Con_Print(msg);
    return nullptr;
}

// The lowest empty slot, or -1.
template <typename T, int N>
int VM_FreeSlot(T *const (&slots)[N])
{
    for (int i = 0; i < N; ++i)
        if (!slots[i])
            return i;
    return -1;
}

// Empties a slot and frees its origin text (null when no leak test ran).
template <typename T>
void VM_ClearSlot(T *&slot, const char *&origin)
{
    slot = nullptr;
    if (origin)
        Mem_Free(const_cast<char *>(origin));
    origin = nullptr;
}

// The definition of field index n, or null after the builtin's warning.
const progs_def_t *VM_FieldDef(prvm_prog_t *prog, const char *name)
{
    const int n = VM_ParmHandle(prog, 0);
    if (n < 0 || n >= prog->numfielddefs) {
        VM_Warning(prog, "%s: %s: field index out of bounds\n", name, prog->name);
        return nullptr;
    }
    return prog->fielddefs + n;
}

// Parameter n as a live entity, or null after the warning of the field-data builtins.
prvm_edict_t *VM_FieldDataEdict(prvm_prog_t *prog, int n)
{
    prvm_edict_t *edict = VM_ParmEdict(prog, n);
    if (edict->priv->free) {
        VM_Warning(prog, "VM_entityfielddata: %s: entity %i is free !\n", prog->name, PRVM_NUM_FOR_EDICT(prog, edict));
        return nullptr;
    }
    return edict;
}

constexpr const char *VM_FIELDDATA = "VM_entityfielddata";

}  // namespace

fsfile_t *VM_FileHandle(prvm_prog_t *prog, const char *name, int handle)
{
    return VM_SlotContent(prog, prog->open_files, handle, name, VM_FILE_SLOT);
}

namespace {

// The name a file of the search path is read under: the name it was found
// under after pack symlinks and, for a real file, the path its symbolic links
// resolve to, relative to its game directory while it stays inside (else
// absolute).
std::string VM_ResolvedName(const char *found)
{
    int index;
    const fssearchpath_t *search = FS_FindFile(found, &index, true);
    if (!search || index >= 0)
        return found;
    std::error_code error;
    const std::filesystem::path dir = std::filesystem::weakly_canonical(search->filename, error);
    const std::filesystem::path real = std::filesystem::weakly_canonical(std::string(search->filename) + found, error);
    const std::filesystem::path relative = real.lexically_relative(dir);
    return relative.empty() || *relative.begin() == ".." ? real.generic_string() : relative.generic_string();
}

// A private-ID or public key file of player identification, whatever follows
// the extension (the session suffix of the private ID).
bool VM_IsKeyFile(const char *base)
{
    return !strncasecmp(base, "key_", 4) && (strcasestr(base, ".zgsi") || strcasestr(base, ".zgpk"));
}

// Whether a script may read the file a name resolves to. Its own "data/" is
// always open to it; elsewhere the player's config.cfg never is, and the client
// game program, which a server sends, reaches no setting, log, saved game,
// dump or key file either.
bool VM_MayRead(const prvm_prog_t *prog, const std::string &resolved)
{
    if (resolved.starts_with("data/"))
        return true;
    const char *base = FS_FileWithoutPath(resolved.c_str());
    if (!strcasecmp(base, "config.cfg"))
        return false;
    if (prog != &prvm_prog_list[PRVM_CLIENTPROG])
        return true;
    const char *extension = FS_FileExtension(base);
    for (const char *refused : {"cfg", "log", "sav", "dmp"})
        if (!strcasecmp(extension, refused))
            return false;
    return !VM_IsKeyFile(base);
}

}  // namespace

fsfile_t *VM_OpenDataFile(prvm_prog_t *prog, const char *builtin, const char *name, bool quiet)
{
    char path[1024];
    char found[1024];
    Str_SNPrintf(path, sizeof(path), "data/%s", name);
    fsfile_t *file = FS_OpenVirtualFileFound(path, quiet, found);
    if (!file) {
        Str_SNPrintf(path, sizeof(path), "%s", name);
        file = FS_OpenVirtualFileFound(path, quiet, found);
    }
    if (file && !VM_MayRead(prog, VM_ResolvedName(found))) {
        FS_Close(file);
        VM_Warning(prog, "%s: %s: %s is not readable by scripts\n", builtin, prog->name, name);
        return nullptr;
    }
    return file;
}

void VM_fopen(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_fopen", 2, 2);
    const int handle = VM_FreeSlot(prog->open_files);
    if (handle < 0) {
        VM_Warning(prog, "VM_fopen: %s ran out of file handles (%i)\n", prog->name, PRVM_MAX_OPENFILES);
        VM_ReturnFloat(prog, -2);
        return;
    }
    const char *filename = VM_ParmString(prog, 0);
    const int mode = VM_ParmHandle(prog, 1);
    // Unsafe names (a leading '/', "..", ...) are refused by the opens themselves.
    char path[1024];
    Str_SNPrintf(path, sizeof(path), "data/%s", filename);
    static const char *const modestrings[] = {"rb", "a", "w"};
    fsfile_t *file = nullptr;
    switch (mode) {
    case 0:
        file = VM_OpenDataFile(prog, "VM_fopen", filename, false);
        break;
    case 1:
    case 2:
        file = FS_OpenRealFile(path, modestrings[mode], false);
        break;
    default:
        VM_Warning(prog, "VM_fopen: %s: no such mode %i (valid: 0 = read, 1 = append, 2 = write)\n", prog->name,
                   mode);
        VM_ReturnFloat(prog, -3);
        return;
    }
    if (!file) {
        if (developer_extra.integer)
            VM_Warning(prog, "VM_fopen: %s: %s mode %s failed\n", prog->name, filename, modestrings[mode]);
        VM_ReturnFloat(prog, -1);
        return;
    }
    prog->open_files[handle] = file;
    prog->open_files_origin[handle] = PRVM_AllocationOrigin(prog);
    VM_ReturnFloat(prog, float(handle));
    if (developer_extra.integer)
        Con_DevPrintf("VM_fopen: %s: %s mode %s opened as #%i\n", prog->name, filename, modestrings[mode], handle);
}

void VM_fclose(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_fclose", 1, 1);
    const int handle = VM_ParmHandle(prog, 0);
    fsfile_t *file = VM_FileHandle(prog, "VM_fclose", handle);
    if (!file)
        return;
    FS_Close(file);
    VM_ClearSlot(prog->open_files[handle], prog->open_files_origin[handle]);
    if (developer_extra.integer)
        Con_DevPrintf("VM_fclose: %s: #%i closed\n", prog->name, handle);
}

// One line of a file: it ends at a line feed, a carriage return or a carriage
// return and line feed; bytes beyond the buffer are dropped.
void VM_fgets(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_fgets", 1, 1);
    VM_Return(prog)->i = 0;
    fsfile_t *file = VM_FileHandle(prog, "VM_fgets", VM_ParmHandle(prog, 0));
    if (!file)
        return;
    char line[VM_STRINGTEMP_LENGTH];
    std::size_t length = 0;
    int c;
    bool any = false;
    while ((c = FS_Getc(file)) >= 0) {
        any = true;
        if (c == '\n' || c == '\r')
            break;
        if (length < sizeof(line) - 1)
            line[length++] = static_cast<char>(c);
    }
    if (c == '\r') {
        c = FS_Getc(file);
        if (c >= 0 && c != '\n')
            FS_UnGetc(file, static_cast<unsigned char>(c));
    }
    if (!any)
        return;
    line[length] = '\0';
    VM_ReturnString(prog, line);
    if (developer_extra.integer)
        Con_DevPrintf("fgets: %s: %s\n", prog->name, line);
}

void VM_fputs(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_fputs", 2, 2);
    fsfile_t *file = VM_FileHandle(prog, "VM_fputs", VM_ParmHandle(prog, 0));
    if (!file)
        return;
    char text[VM_STRINGTEMP_LENGTH];
    VM_VarString(prog, 1, text, sizeof(text));
    if (const std::size_t length = std::strlen(text))
        FS_Write(file, std::as_bytes(std::span(text, length)));
    if (developer_extra.integer)
        Con_DevPrintf("fputs: %s: %s\n", prog->name, text);
}

void VM_writetofile(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_writetofile", 2, 2);
    fsfile_t *file =
        VM_SlotContent(prog, prog->open_files, VM_ParmHandle(prog, 0), "VM_GetFileHandle", VM_FILE_SLOT, false);
    if (!file) {
        VM_Warning(prog, "VM_writetofile: invalid or closed file handle\n");
        return;
    }
    prvm_edict_t *edict = VM_ParmEdict(prog, 1);
    if (edict->priv->free) {
        VM_Warning(prog, "VM_writetofile: %s: entity %i is free !\n", prog->name, PRVM_NUM_FOR_EDICT(prog, edict));
        return;
    }
    PRVM_ED_Write(prog, file, edict);
}

void VM_search_begin(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_search_begin", 3, 3);
    const char *pattern = VM_ParmString(prog, 0);
    VM_CheckEmptyString(prog, pattern);
    const bool caseinsensitive = VM_ParmHandle(prog, 1) != 0;
    const bool quiet = VM_ParmHandle(prog, 2) != 0;
    const int handle = VM_FreeSlot(prog->open_searches);
    if (handle < 0) {
        VM_Warning(prog, "VM_search_begin: %s ran out of search handles (%i)\n", prog->name, PRVM_MAX_OPENSEARCHES);
        VM_ReturnFloat(prog, -2);
        return;
    }
    fssearchlist_t *search = FS_Search(pattern, caseinsensitive, quiet);
    if (!search) {
        VM_ReturnFloat(prog, -1);
        return;
    }
    prog->open_searches[handle] = search;
    prog->open_searches_origin[handle] = PRVM_AllocationOrigin(prog);
    VM_ReturnFloat(prog, float(handle));
}

void VM_search_end(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_search_end", 1, 1);
    const int handle = VM_ParmHandle(prog, 0);
    fssearchlist_t *search = VM_SlotContent(prog, prog->open_searches, handle, "VM_search_end", VM_SEARCH_SLOT);
    if (!search)
        return;
    FS_FreeSearch(search);
    VM_ClearSlot(prog->open_searches[handle], prog->open_searches_origin[handle]);
}

void VM_search_getsize(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_M_search_getsize", 1, 1);
    const fssearchlist_t *search =
        VM_SlotContent(prog, prog->open_searches, VM_ParmHandle(prog, 0), "VM_search_getsize", VM_SEARCH_SLOT);
    if (search)
        VM_ReturnFloat(prog, float(search->numfilenames));
}

void VM_search_getfilename(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_search_getfilename", 2, 2);
    const fssearchlist_t *search =
        VM_SlotContent(prog, prog->open_searches, VM_ParmHandle(prog, 0), "VM_search_getfilename", VM_SEARCH_SLOT);
    if (!search)
        return;
    const int index = VM_ParmHandle(prog, 1);
    if (index < 0 || index >= search->numfilenames) {
        VM_Warning(prog, "VM_search_getfilename: invalid filenum %i in %s\n", index, prog->name);
        return;
    }
    VM_ReturnString(prog, search->filenames[index]);
}

void VM_numentityfields(prvm_prog_t *prog)
{
    VM_ReturnFloat(prog, float(prog->numfielddefs));
}

void VM_entityfieldname(prvm_prog_t *prog)
{
    const progs_def_t *def = VM_FieldDef(prog, "VM_entityfieldname");
    if (def)
        VM_Return(prog)->i = def->s_name;
    else
        VM_ReturnString(prog, "");
}

void VM_entityfieldtype(prvm_prog_t *prog)
{
    const progs_def_t *def = VM_FieldDef(prog, "VM_entityfieldtype");
    VM_ReturnFloat(prog, def ? float(def->type) : -1.0f);
}

void VM_getentityfieldstring(prvm_prog_t *prog)
{
    const progs_def_t *def = VM_FieldDef(prog, VM_FIELDDATA);
    const prvm_edict_t *edict = def ? VM_FieldDataEdict(prog, 1) : nullptr;
    if (!edict) {
        VM_ReturnString(prog, "");
        return;
    }
    const prvm_cell_t *value = edict->fields + def->ofs;
    const int cells = (def->type & ~DEF_SAVEGLOBAL) == ev_vector ? 3 : 1;
    bool zero = true;
    for (int i = 0; i < cells; ++i)
        zero = zero && value[i].i == 0;
    if (zero) {
        VM_ReturnString(prog, "");
        return;
    }
    char text[PRVM_VALUESTRING_SIZE];
    VM_ReturnString(prog, PRVM_SaveValueString(prog, def->type, value, text, sizeof(text)));
}

void VM_putentityfieldstring(prvm_prog_t *prog)
{
    const progs_def_t *def = VM_FieldDef(prog, VM_FIELDDATA);
    prvm_edict_t *edict = def ? VM_FieldDataEdict(prog, 1) : nullptr;
    VM_ReturnFloat(prog, edict && PRVM_ED_ParseEpair(prog, edict, def, VM_ParmString(prog, 2), false) ? 1.0f : 0.0f);
}
