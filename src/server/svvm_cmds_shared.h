// svvm_cmds_shared.h - builtin bodies that the server's and the client's
// programs share, each run against its caller's world: the refusal of the
// world and free entities, the box store, the trace checks, the radius
// search, the toss path and the visibility test.
#pragma once
#include "world/collision.h"

struct model_t;
struct prvm_edict_t;
struct prvm_prog_t;

// True, after the warning "OPERATION: can not VERB world entity\n" (or "free
// entity"), for the world or a free entity.
bool VM_RefusedEntity(prvm_prog_t *prog, const prvm_edict_t *ent, const char *operation, const char *verb);
// Entity parameter n, or null after the refusal to "modify" it.
prvm_edict_t *VM_ModifiableEntity(prvm_prog_t *prog, int n, const char *operation);

// copyentity(e from, e to): every field of from copied onto to; to, or null
// after the refusal of either. The caller relinks to in its own world.
prvm_edict_t *VM_CopyEntity(prvm_prog_t *prog, const char *builtin);

// Sets mins, maxs and size and relinks the entity in its VM's world (the
// client's for the client program); mins above maxs on any axis is a fatal
// error of the program, and nothing is set.
void SetMinMaxSize(prvm_prog_t *prog, prvm_edict_t *ent, const float *mins, const float *maxs);

void VM_AddBuiltinCost(prvm_prog_t *prog, double cost);
bool VM_FiniteVector(const float v[3]);
// The error of a trace with a non-finite vector; a line trace has no mins and maxs.
[[noreturn]] void VM_TraceNaNError(prvm_prog_t *prog, const float *start, const float *mins, const float *maxs,
                                   const float *end, int type, int entity);

// A radius search's world and texts.
struct vm_radiussearch_t {
    const char *builtin;                   // named in the bad field offset error
    const char *nochain;                   // the missing chain field error, %s the VM's name
    const char *overflow;                  // the over-full listing print, the count and the maximum
    int (*entitiesinbox)(const float *mins, const float *maxs, int maxedicts, prvm_edict_t **list);
    int maxedicts;
    double cost;                           // builtin cost per listed entity
};
// findradius(v origin, f radius, [chain field]): the entities within the
// radius chained through the field, the last found first, ending at the world.
// A chain field outside the entity's fields ends the game: the chain is
// written into every entity found.
void VM_FindRadius(prvm_prog_t *prog, const vm_radiussearch_t &search);

// The path of a toss: the speed taken off before and after each step's trace,
// a sanitizer run before each step (or none) and the step's box trace.
struct vm_tosspath_t {
    float gravity_before = 0;
    float gravity_after = 0;
    void (*sanitize)(prvm_edict_t *ent) = nullptr;
    trace_t (*trace)(prvm_edict_t *ent, const float *start, const float *mins, const float *maxs,
                     const float *end) = nullptr;
};
// Steps the entity 200 times 0.05 s until a trace is blocked, then puts its
// origin, velocity, angles and avelocity back; the last trace.
trace_t VM_TraceToss(prvm_prog_t *prog, prvm_edict_t *ent, const vm_tosspath_t &path);

// checkpvs's answer for the box mins..maxs of ent seen from viewpos in the
// world model: 4 free entity (after its warning), 3 no visibility data, 2
// the point sees nothing, else 1 visible and 0 not.
float VM_CheckPVSBox(prvm_prog_t *prog, model_t *world, const float viewpos[3], const prvm_edict_t *ent,
                     const float mins[3], const float maxs[3]);
