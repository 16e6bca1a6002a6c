// cvar.h - console variables: named text settings with cached numbers.
#pragma once
#include <cstdint>

struct fsfile_t;

constexpr std::uint32_t CVAR_SAVE = 1;               // written to config.cfg when not at its default
constexpr std::uint32_t CVAR_NOTIFY = 2;             // changes announced to the players
constexpr std::uint32_t CVAR_READONLY = 4;           // only engine code sets it
constexpr std::uint32_t CVAR_USERINFO = 16;          // mirrored into the client's user info
constexpr std::uint32_t CVAR_PRIVATE = 32;           // its text never shown
constexpr std::uint32_t CVAR_SIDEEFFECT = 64;        // a change has a side effect named by the variable
constexpr std::uint32_t CVAR_NORESET = 128;          // left alone by resets and the snapshot restore
constexpr std::uint32_t CVAR_DEFAULTLOCKED = 0x40000000;
constexpr std::uint32_t CVAR_ALLOCATED = 0x80000000; // created by name at run time; may be deleted

constexpr int CVAR_HASHSIZE = 65536;                 // one chain per CRC-16 of the name

// A static definition fills flags, name, string (its default) and description;
// registration copies the texts into zone blocks.
struct cvar_t {
    std::uint32_t flags = 0;
    const char *name = nullptr;
    const char *string = nullptr;
    const char *description = nullptr;
    int integer = 0;                       // value truncated toward zero
    float value = 0;
    const char *defstring = nullptr;

    int initstate = 0;                     // 1 once the start-up snapshot was taken
    std::uint32_t initflags = 0;
    const char *initstring = nullptr;
    const char *initdefstring = nullptr;
    int initinteger = 0;
    float initvalue = 0;

    int vmglobal[3] = {-1, -1, -1};        // server, client, menu program: bound global or -1
    int vmglobalstring[3] = {};            // engine string reserved for a string global
    cvar_t *next = nullptr;
    cvar_t *nexthash = nullptr;
};

// The script programs' side of the bindings, installed by the VM. While it is
// null no program is loaded. Programs are numbered 0 server, 1 client, 2 menu.
struct cvar_vmbinding_t {
    bool (*loaded)(int prog);
    // Writes the variable's text or number into the bound global, by its type.
    void (*update)(int prog, cvar_t *var);
};
extern const cvar_vmbinding_t *cvar_vmbinding;

extern cvar_t *cvar_list;                  // ascending byte-wise order of names

// Registration and creation.
void Cvar_RegisterVariable(cvar_t *variable);
// Finds or creates the variable; null for an empty name or a command's name.
cvar_t *Cvar_Get(const char *name, const char *value, std::uint32_t flags, const char *newdescription);
// Forgets every variable, for a complete release: frees the run-time ones and
// unlinks the static records as they are (their texts stay in the zone pool).
void Cvar_ForgetAll();

// Lookup and read.
cvar_t *Cvar_FindVar(const char *name);
// The text to show on the console for a variable with these flags: a private
// variable's texts never show.
const char *Cvar_Shown(std::uint32_t flags, const char *text);
// The first variable after prev_var_name ("" for the start) whose flags share a
// bit with neededflags (any when 0); null when prev_var_name is unknown.
cvar_t *Cvar_FindVarAfter(const char *prev_var_name, std::uint32_t neededflags);
float Cvar_VariableValue(const char *name);
float Cvar_VariableValueOr(const char *name, float def);
const char *Cvar_VariableString(const char *name);
const char *Cvar_VariableStringOr(const char *name, const char *def);
const char *Cvar_VariableDefString(const char *name);
const char *Cvar_VariableDescription(const char *name);

// Completion: prefixes compare without case.
const char *Cvar_CompleteVariable(const char *partial);
int Cvar_CompleteCountPossible(const char *partial);
const char **Cvar_CompleteBuildList(const char *partial);   // null-terminated, temporary pool
void Cvar_PrintHelp(const char *partial);

// Set: every change goes through one path (announce, user info, side effects, bindings).
void Cvar_SetQuick(cvar_t *var, const char *value);
void Cvar_Set(const char *name, const char *value);
void Cvar_SetValueQuick(cvar_t *var, float value);
void Cvar_SetValue(const char *name, float value);

// Life cycle.
void Cvar_SaveInitState();
void Cvar_RestoreInitState();
void Cvar_UnlockDefaults();
void Cvar_UpdateAutoCvar(cvar_t *var);
void Cvar_UpdateAllAutoCvars();

// Writes a config line for each saved variable that is not at its default
// (and for each created by seta whose default is not locked yet); false when
// the file took less than every line.
bool Cvar_WriteVariables(fsfile_t *f);

// Prints or sets the variable named by the current command's first token;
// false when no variable has that name.
bool Cvar_Command();

// Console command handlers.
// True, after printing "<prefix>: <name> is read-only", when the console must
// not change var; the variable commands and toggle share the refusal.
bool Cvar_RefuseReadOnly(const char *prefix, const cvar_t *var);
void Cvar_Set_f();
void Cvar_SetA_f();
void Cvar_Del_f();
void Cvar_List_f();
void Cvar_LockDefaults_f();
void Cvar_ResetToDefaults_All_f();
void Cvar_ResetToDefaults_NoSaveOnly_f();
void Cvar_ResetToDefaults_SaveOnly_f();
