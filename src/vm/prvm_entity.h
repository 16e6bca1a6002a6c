// prvm_entity.h - the entity store of a script VM: growth, allocation with its
// reuse rules, freeing, the checked number-to-entity conversion, definition
// lookups by name, values as text and the entity printer.
#pragma once
#include <cstddef>

#include "core/source_location.h"
#include "vm/progsvm.h"

constexpr int PRVM_EDICTS_GROWTH = 256;    // entities added to the store at a time
constexpr std::size_t PRVM_VALUESTRING_SIZE = 16384;

// host.realtime while an entity text is being spawned, so that every free
// entity may be reused at once; -1 otherwise (realtime is never negative).
extern double prvm_edictload_time;

// Reports a bad entity number through the error callback, which does not return.
[[noreturn, gnu::cold, gnu::noinline]] void PRVM_EDICT_NUM_Error(prvm_prog_t *prog, int n,
                                                                 const source_location_t &where);

// The handle of entity n, a number from script data: n must lie below
// entity_capacity (as an unsigned number, so a negative one fails).
inline prvm_edict_t *PRVM_EDICT_NUM(prvm_prog_t *prog, int n,
                                    const source_location_t &where = source_location_t::current())
{
    if (static_cast<unsigned>(n) >= static_cast<unsigned>(prog->entity_capacity))
        PRVM_EDICT_NUM_Error(prog, n, where);
    return prog->edicts + n;
}

inline int PRVM_NUM_FOR_EDICT(const prvm_prog_t *prog, const prvm_edict_t *edict)
{
    return static_cast<int>(edict - prog->edicts);
}

// Points handles 0 to entity_capacity - 1 at their private records and field cells.
void PRVM_ED_PointHandles(prvm_prog_t *prog);
// Grows the store by PRVM_EDICTS_GROWTH entities, not beyond limit_edicts.
void PRVM_ED_GrowEdicts(prvm_prog_t *prog);
// Whether a free entity may be handed out now.
bool PRVM_ED_CanAlloc(prvm_prog_t *prog, const prvm_edict_t *edict);
// The lowest reusable entity above the reserved ones, else a new number;
// fatal when every number up to limit_edicts is taken.
prvm_edict_t *PRVM_ED_Alloc(prvm_prog_t *prog);
// Makes an entity a fresh one in use: fields zero, then the init_edict callback.
void PRVM_ED_ClearEdict(prvm_prog_t *prog, prvm_edict_t *edict);
// Frees an entity above the reserved ones (others are left alone); its fields
// are kept until it is allocated again.
void PRVM_ED_Free(prvm_prog_t *prog, prvm_edict_t *edict);

// With the leak test on and a script function running, a 256-byte text in
// progs_mempool naming the call stack; otherwise null.
char *PRVM_AllocationOrigin(prvm_prog_t *prog);

// Definition lookups: the first definition of that exact name wins, so a
// program's own definition hides an engine-required one appended after it.
progs_def_t *PRVM_ED_FindField(prvm_prog_t *prog, const char *name);
int PRVM_ED_FindFieldOffset(prvm_prog_t *prog, const char *name);          // -1 when absent
progs_def_t *PRVM_ED_FindGlobal(prvm_prog_t *prog, const char *name);
int PRVM_ED_FindGlobalOffset(prvm_prog_t *prog, const char *name);         // -1 when absent
prvm_function_t *PRVM_ED_FindFunction(prvm_prog_t *prog, const char *name);
int PRVM_ED_FindFunctionNumber(prvm_prog_t *prog, const char *name);       // 0 when absent
// The first field definition at that offset, or null.
progs_def_t *PRVM_ED_FieldAtOffset(prvm_prog_t *prog, int offset);

// A value of the given type (save bit ignored) as text, in buffer (always
// terminated); each returns buffer.
char *PRVM_ValueString(prvm_prog_t *prog, int type, const prvm_cell_t *val, char *buffer, std::size_t size);
// The form written to entity text and saved games.
char *PRVM_SaveValueString(prvm_prog_t *prog, int type, const prvm_cell_t *val, char *buffer, std::size_t size);
// "name (=value)" of the global at a cell index, or "GLOBAL%i".
char *PRVM_GlobalValueString(prvm_prog_t *prog, int ofs, char *buffer, std::size_t size);
// "name" of the global at a cell index, or "GLOBAL%i".
char *PRVM_GlobalNameString(prvm_prog_t *prog, int ofs, char *buffer, std::size_t size);

// Prints an entity's non-zero fields, those matching the wildcard when one is given.
void PRVM_ED_Print(prvm_prog_t *prog, prvm_edict_t *edict, const char *wildcard);
void PRVM_ED_PrintNum(prvm_prog_t *prog, int n, const char *wildcard);
// prvm_edicts <program name> <optional field name wildcard>
void PRVM_ED_PrintEdicts_f();
