// sv_phys_toss.h - thrown and flying things, and the moves every movement type
// shares: one step along a vector with the impact touches of both sides,
// getting an entity out of solid, and the water state with its splash.
#pragma once
#include "server/sv_phys.h"                // movement types and flag bits
#include "client/cl_collision.h"           // trace_t

struct prvm_edict_t;

// Moves the entity once along push; false when the program relocated the
// entity during the trigger touches or the impact (callers stop moving it).
bool SV_MoveAndImpact(trace_t *trace, prvm_edict_t *ent, const float *push, bool dotouchtriggers);
// True when the entity is (now) free of solid.
bool SV_NudgeOutOfSolid(prvm_edict_t *ent);
// False only when the entity stays stuck.
bool SV_UnstickEntity(prvm_edict_t *ent);
// 0 stuck, 1 was not stuck, 2 unstuck by the offset written to offset.
int SV_FindUnstickOffset(prvm_edict_t *ent, float *offset);
// One frame of the toss and bounce movement.
void SV_Physics_TossBounce(prvm_edict_t *ent);
// Updates watertype and waterlevel from the contents at the origin.
void SV_CheckWaterTransition(prvm_edict_t *ent);
