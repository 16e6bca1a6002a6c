// cl_collision.h - the client's traces: the world, the network brush-model
// entities, the other players and the client game's entities, merged; the
// client game's entity linking, model lookup and cursor selection.
#pragma once
#include "world/collision.h"

struct model_t;
struct prvm_edict_t;
struct render_entity_t;

// Trace types (the type argument of the traces).
constexpr int MOVE_NORMAL = 0;
constexpr int MOVE_NOMONSTERS = 1;         // client-game entities count only when SOLID_BSP
constexpr int MOVE_MISSILE = 2;            // monsters are met with a box grown by 15 units
constexpr int MOVE_WORLDONLY = 3;
constexpr int MOVE_HITMODEL = 4;           // entities with a model are traced against it

// The solid field of an entity.
constexpr int SOLID_NOT = 0;
constexpr int SOLID_TRIGGER = 1;
constexpr int SOLID_BBOX = 2;
constexpr int SOLID_SLIDEBOX = 3;
constexpr int SOLID_BSP = 4;               // collides with the polygons of its model
constexpr int SOLID_CORPSE = 5;

constexpr int FL_MONSTER = 32;             // bit of the flags field

constexpr int CL_MAX_EDICTSINBOX = 32768;  // entities one trace takes from the area grid

model_t *CL_GetModelByIndex(int modelindex);
model_t *CL_GetModelFromEdict(prvm_edict_t *ed);
// Computes the entity's absolute box and links it into the client world.
void CL_LinkEdict(prvm_edict_t *ent);
int CL_HitSuperContentsMask(const prvm_edict_t *passedict);
void CL_FindNonSolidLocation(const float *in, float *out, float radius);

// The hit switches and hitnetworkentity are optional (0 or none).
void CL_TracePoint(trace_t *trace, const float *start, int type, prvm_edict_t *passedict, int hitsupercontentsmask,
                   int skipsupercontentsmask, int skipmaterialflagsmask, int hitnetworkbrushmodels,
                   int hitnetworkplayers, int *hitnetworkentity, int hitcszhentities);
void CL_TraceLine(trace_t *trace, const float *start, const float *end, int type, prvm_edict_t *passedict,
                  int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask, float extend,
                  int hitnetworkbrushmodels, int hitnetworkplayers, int *hitnetworkentity, int hitcszhentities,
                  int hitsurfaces);
void CL_TraceBox(trace_t *trace, const float *start, const float *mins, const float *maxs, const float *end,
                 int type, float extend, prvm_edict_t *passedict, int hitsupercontentsmask,
                 int skipsupercontentsmask, int skipmaterialflagsmask, int hitnetworkbrushmodels,
                 int hitnetworkplayers, int *hitnetworkentity, int hitcszhentities);
// A line trace with hit surfaces through the trace cache, for the renderer.
void CL_Cache_TraceLineSurfaces(trace_t *trace, const float *start, const float *end, int type,
                                int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask);
// The network entity a line hits first (for the cursor); returns the fraction.
// Every output may be none.
float CL_SelectTraceLine(const float *start, const float *end, float *impact, float *normal, int *hitent,
                         const render_entity_t *ignoreent);

// The cl_areastats command.
void CL_AreaStats_f();
