// sv_phys_walk.h - the sliding move, walking with its steps, and the position
// and water tests other movement types share.
#pragma once
#include "server/sv_phys.h"                // movement types and flag bits

struct prvm_edict_t;

// 1 when the entity's box at origin + offset is in something it collides
// with; a 0 may have moved the origin.
int SV_TestEntityPosition(prvm_edict_t *ent, const float *offset);
// 1 when the entity's contentstransition function was called.
int SV_CheckContentsTransition(prvm_edict_t *ent, int nativecontents);
// Moves the entity along its velocity for time seconds, sliding along what it
// meets, and climbs walls up to stepheight on the way when that is not 0.
// Returns the blocked bits (1 floor, 2 wall, 8 moved by the program), or 3
// when stuck in solid or 7 when no direction is left. stepnormal, when
// given, receives the wall normal.
int SV_FlyMove(prvm_edict_t *ent, float time, bool applygravity, float *stepnormal, float stepheight);
// The whole move of one walker for this frame.
void SV_WalkMove(prvm_edict_t *ent);
// Sets waterlevel and watertype; 1 when waterlevel is above 1.
int SV_CheckWater(prvm_edict_t *ent);
// Damps the horizontal velocity of an entity running into a wall.
void SV_WallFriction(prvm_edict_t *ent, const float *stepnormal);
