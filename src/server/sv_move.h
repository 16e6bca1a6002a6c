// sv_move.h - monster movement: steps that keep to the ground, and the chase
// of a goal.
#pragma once
#include "server/sv_phys.h"                // movement types and flag bits

struct cvar_t;
struct prvm_edict_t;
struct prvm_prog_t;
struct trace_t;

// The world a monster step moves in: the server's, or the client's for its
// program's entities. Every trace is made for the mover: its box, its hit
// mask, passing through itself.
struct movestep_world_t {
    prvm_prog_t *(*prog)();
    trace_t (*box)(prvm_edict_t *ent, const float *start, const float *end);
    trace_t (*groundline)(prvm_edict_t *ent, const float *start, const float *end);   // the ground test's
    int (*groundcontents)(const float *point);     // supercontents under the corners
    int (*liquidcontents)(const float *point);     // supercontents a swimmer must find liquid in
    void (*relink)(prvm_edict_t *ent);
    const cvar_t *nosteepslopes;           // refuses steps onto slopes steeper than 60 degrees when set; may be null
};

// True when the entity has ground under it: solid under every corner, or
// floors under the corners within a step of the floor under the centre.
bool MoveStep_CheckBottom(const movestep_world_t &world, prvm_edict_t *ent);
// Tries the step; true when the entity moved (or, partly on ground, may stay
// or fall). relink links it after a successful move; noenemy ignores its enemy.
bool MoveStep_Move(const movestep_world_t &world, prvm_edict_t *ent, const float *move, bool relink, bool noenemy);

// True when the entity has ground under it.
bool SV_CheckBottom(prvm_edict_t *ent);
// Tries the step; true when the entity moved (or, partly on ground, may stay
// or fall). relink links it and touches triggers after a successful move;
// noenemy ignores its enemy.
bool SV_MoveStep(prvm_edict_t *ent, const float *move, bool relink, bool noenemy);
// Turns towards yaw and steps dist along it; true when the step was possible.
bool SV_StepDirection(prvm_edict_t *ent, float yaw, float dist);
// #67 movetogoal(float dist): steps self toward its goalentity, choosing a
// new heading when blocked; returns 1 when a step was taken, else 0.
void SV_MoveToGoal(prvm_prog_t *prog);
