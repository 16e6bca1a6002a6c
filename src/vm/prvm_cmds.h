// prvm_cmds.h - what every builtin of the three script VMs shares: the
// parameter and return cells, the argument-count check, the warning path, the
// name and joined-text helpers, the per-VM builtin state, the extension query,
// and the string-buffer records.
#pragma once
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "core/source_location.h"
#include "models/model_shared.h"
#include "vm/progsvm.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

// Bytes of the text that builtins joining all their parameters build.
constexpr std::size_t VM_STRINGTEMP_LENGTH = 16384;

// One string buffer of a VM (a record of prvm_prog_t::string_buffers).
struct vm_stringbuffer_t {
    int max_strings;                       // capacity of strings
    int num_strings;                       // one past the highest used index
    char **strings;                        // owned texts; null: an empty slot
    char *origin;                          // owned allocation origin, for the leak report
    std::uint8_t flags;                    // bit 0 saved with games; bit 7 placeholder
};
static_assert(sizeof(vm_stringbuffer_t) == 32);

// Parameter n (0 to 7) of the current builtin call: three cells, all used by a
// vector, the first by any other type.
inline prvm_cell_t *VM_Parm(prvm_prog_t *prog, int n)
{
    assert(n >= 0 && n < PRVM_MAX_PARMS);
    return prog->globals + OFS_PARM0 + 3 * n;
}
inline const char *VM_ParmString(prvm_prog_t *prog, int n)
{
    return PRVM_GetString(prog, VM_Parm(prog, n)->i);
}
// A bad entity number is fatal and names the builtin that read it.
inline prvm_edict_t *VM_ParmEdict(prvm_prog_t *prog, int n,
                                  const source_location_t &where = source_location_t::current())
{
    return PRVM_EDICT_NUM(prog, VM_Parm(prog, n)->i, where);
}

// The return cells: one, three for a vector.
inline prvm_cell_t *VM_Return(prvm_prog_t *prog)
{
    return prog->globals + OFS_RETURN;
}
inline void VM_ReturnFloat(prvm_prog_t *prog, float value)
{
    VM_Return(prog)->f = value;
}
// The text is copied into a temporary string.
inline void VM_ReturnString(prvm_prog_t *prog, const char *text)
{
    VM_Return(prog)->i = PRVM_SetTempString(prog, text);
}

// Ends the program through its error callback with "NAME wrong parameter count
// %i (MIN expected ) !" ("MIN to MAX" for a range).
[[noreturn, gnu::cold, gnu::noinline]] void VM_ArgcError(prvm_prog_t *prog, const char *name, int min, int max);
// A script float truncated toward zero; values beyond the int range saturate
// and NaN gives 0, instead of being undefined.
int VM_TruncateToInt(float value);
// The count check every counted builtin makes before it reads a parameter.
inline void VM_CheckArgc(prvm_prog_t *prog, const char *name, int min, int max)
{
    if (prog->argc < min || prog->argc > max) [[unlikely]]
        VM_ArgcError(prog, name, min, max);
}

// The non-fatal report of the builtins and the VM: formatted into 16384 bytes
// (longer output is cut) and printed to the console; with
// prvm_backtraceforwarnings set, followed by the VM's state, once even when the
// state print itself warns.
[[gnu::format(printf, 2, 3)]] void VM_Warning(prvm_prog_t *prog, const char *fmt, ...);

// Fatal "%s: Bad string" (the VM's name) when the text starts with NUL, tab,
// line feed, carriage return or a blank.
void VM_CheckEmptyString(prvm_prog_t *prog, const char *text);

// Joins the string parameters from first to the last one passed into out,
// keeping at most size - 1 characters; out is always terminated.
void VM_VarString(prvm_prog_t *prog, int first, char *out, std::size_t size);

// The per-VM builtin state: VM_Cmd_Init empties the file and search slots of a
// newly loaded program without closing anything; VM_Cmd_Reset, at unload,
// frees every search and closes every file.
void VM_Cmd_Init(prvm_prog_t *prog);
void VM_Cmd_Reset(prvm_prog_t *prog);

// Builtin: 1 when parameter 0 names one of the VM's extensions (case ignored).
void VM_checkextension(prvm_prog_t *prog);

// Vector parameter n copied out, and a vector result stored into the return cells.
void VM_ParmVector(prvm_prog_t *prog, int n, float out[3]);
void VM_ReturnVector(prvm_prog_t *prog, const float v[3]);

// The shared builtins of the three VMs: each reads its parameters from the
// parameter cells and leaves its result in the return cells.
void VM_error(prvm_prog_t *prog);
void VM_objerror(prvm_prog_t *prog);
void VM_print(prvm_prog_t *prog);
void VM_bprint(prvm_prog_t *prog);
void VM_sprint(prvm_prog_t *prog);
void VM_centerprint(prvm_prog_t *prog);
void VM_dprint(prvm_prog_t *prog);
void VM_break(prvm_prog_t *prog);
void VM_crash(prvm_prog_t *prog);
void VM_coredump(prvm_prog_t *prog);
void VM_stackdump(prvm_prog_t *prog);
void VM_traceon(prvm_prog_t *prog);
void VM_traceoff(prvm_prog_t *prog);
void VM_eprint(prvm_prog_t *prog);

void VM_cvar(prvm_prog_t *prog);
void VM_cvar_type(prvm_prog_t *prog);
void VM_cvar_string(prvm_prog_t *prog);
void VM_cvar_defstring(prvm_prog_t *prog);
void VM_cvar_description(prvm_prog_t *prog);
void VM_cvar_set(prvm_prog_t *prog);
void VM_registercvar(prvm_prog_t *prog);

void VM_ftos(prvm_prog_t *prog);
void VM_vtos(prvm_prog_t *prog);
void VM_etos(prvm_prog_t *prog);
void VM_stof(prvm_prog_t *prog);
void VM_itof(prvm_prog_t *prog);
void VM_ftoe(prvm_prog_t *prog);
void VM_etof(prvm_prog_t *prog);
void VM_strftime(prvm_prog_t *prog);

void VM_normalize(prvm_prog_t *prog);
void VM_vlen(prvm_prog_t *prog);
void VM_vectoyaw(prvm_prog_t *prog);
void VM_vectoangles(prvm_prog_t *prog);
void VM_random(prvm_prog_t *prog);
void VM_randomvec(prvm_prog_t *prog);
void VM_fabs(prvm_prog_t *prog);
void VM_rint(prvm_prog_t *prog);
void VM_floor(prvm_prog_t *prog);
void VM_ceil(prvm_prog_t *prog);
void VM_sin(prvm_prog_t *prog);
void VM_cos(prvm_prog_t *prog);
void VM_tan(prvm_prog_t *prog);
void VM_asin(prvm_prog_t *prog);
void VM_acos(prvm_prog_t *prog);
void VM_atan(prvm_prog_t *prog);
void VM_log(prvm_prog_t *prog);
void VM_sqrt(prvm_prog_t *prog);
void VM_atan2(prvm_prog_t *prog);
void VM_pow(prvm_prog_t *prog);
void VM_min(prvm_prog_t *prog);
void VM_max(prvm_prog_t *prog);
void VM_bound(prvm_prog_t *prog);
void VM_bitshift(prvm_prog_t *prog);
void VM_makevectors(prvm_prog_t *prog);
void VM_vectorvectors(prvm_prog_t *prog);

void VM_spawn(prvm_prog_t *prog);
void VM_remove(prvm_prog_t *prog);
void VM_find(prvm_prog_t *prog);
void VM_findfloat(prvm_prog_t *prog);
void VM_findflags(prvm_prog_t *prog);
void VM_findchain(prvm_prog_t *prog);
void VM_findchainfloat(prvm_prog_t *prog);
void VM_findchainflags(prvm_prog_t *prog);
void VM_nextent(prvm_prog_t *prog);

void VM_localcmd(prvm_prog_t *prog);
void VM_changelevel(prvm_prog_t *prog);
void VM_localsound(prvm_prog_t *prog);
void VM_precache_sound(prvm_prog_t *prog);
void VM_precache_file(prvm_prog_t *prog);

// An entity's four frame groups from its frame, frameNtime and lerpfrac fields.
void VM_GenerateFrameGroupBlend(prvm_prog_t *prog, framegroupblend_t framegroupblend[MAX_FRAMEGROUPBLENDS],
                                const prvm_edict_t *ed);
// Up to eight weighted frames of the model from four frame groups at curtime;
// without a model, frame 0 alone.
void VM_FrameBlendFromFrameGroupBlend(frameblend_t frameblend[MAX_FRAMEBLENDS],
                                      const framegroupblend_t framegroupblend[MAX_FRAMEGROUPBLENDS],
                                      const model_t *model, double curtime);
// Keeps the entity's cached skeleton in step with its model and its
// skeletonindex: a copy of that skeleton object's bones when their counts
// match, else none (the entity is posed from its frames).
void VM_UpdateEdictSkeleton(prvm_prog_t *prog, prvm_edict_t *edict, const model_t *model);
// Frees the cached bones and forgets the model; called when an entity is freed.
void VM_RemoveEdictSkeleton(prvm_prog_t *prog, prvm_edict_t *edict);

void VM_altstr_count(prvm_prog_t *prog);
void VM_altstr_prepare(prvm_prog_t *prog);
void VM_altstr_get(prvm_prog_t *prog);
void VM_altstr_set(prvm_prog_t *prog);
void VM_altstr_ins(prvm_prog_t *prog);
