// sv_move.h - monster movement: steps that keep to the ground, and the chase
// of a goal.
#pragma once
#include "server/sv_phys.h"                // movement types and flag bits

struct prvm_edict_t;
struct prvm_prog_t;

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
