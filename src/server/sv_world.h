// sv_world.h - the server's questions to its collision world: point, line
// and box traces over the world model and the linked entities, the entities
// in a box, the contents at a point, and the contents an entity collides with.
#pragma once
#include "client/cl_collision.h"           // the trace and solid types, shared with the client

struct prvm_edict_t;

constexpr int SV_MAX_EDICTSINBOX = 32768;  // entities one listing operation takes

// The supercontents a trace made for the entity (or none) stops at.
int SV_HitSuperContentsMask(prvm_edict_t *passedict);

// The pass entity is the entity the trace is made for, or none; the world
// counts as none. extend is handed to the collision layer unchanged.
trace_t SV_TracePoint(const float *start, int type, prvm_edict_t *passedict, int hitsupercontentsmask,
                      int skipsupercontentsmask, int skipmaterialflagsmask);
trace_t SV_TraceLine(const float *start, const float *end, int type, prvm_edict_t *passedict,
                     int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask, float extend);
trace_t SV_TraceBox(const float *start, const float *mins, const float *maxs, const float *end, int type,
                    prvm_edict_t *passedict, int hitsupercontentsmask, int skipsupercontentsmask,
                    int skipmaterialflagsmask, float extend);

// Stores up to maxedicts entities whose absolute boxes touch mins..maxs and
// returns how many the area grid found (which may exceed maxedicts; the
// sv_areadebug scan stops at it).
int SV_EntitiesInBox(const float *mins, const float *maxs, int maxedicts, prvm_edict_t **list);
// The supercontents at a point: the world's, and with
// sv_gameplayfix_swiminbmodels those of the brush entities there.
int SV_PointSuperContents(const float *point);
