// cl_collision.cpp - the client's traces. Everything but the world is culled
// by box before a model is traced: the clip box ends at the world hit, and
// the client game's entities come from the client world's area grid.
#include "client/cl_collision.h"

#include <algorithm>

#include "client/client.h"
#include "client/csprogs.h"
#include "core/com_game.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/matrixlib.h"
#include "models/model_alias.h"
#include "render/r_entity.h"
#include "screen/view.h"
#include "server/sv_main.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "world/collision_cache.h"
#include "world/collision_clip.h"
#include "world/world.h"

namespace {

// Frag counts that mark a score slot as a spectator, in game editions whose fragspectators entry
// is set; CL_IsSpectatorFrags accepts either one.
constexpr int CL_SPECTATOR_FRAGS = -666;
constexpr int CL_SPECTATOR_FRAGS_ALT = -616;
// Added on both sides of every axis for MOVE_MISSILE, so a point or line meets monsters as a box
// from -15 to 15, 30 units wide.
constexpr float CL_MISSILE_GROWTH = 15;
constexpr int EF_SELECTABLE = 0x4000;      // network state: selectable even when see-through
constexpr int CL_SELECT_SKIPEFFECTS = 0x20 | 0x2000;    // additive or drawn without depth test

// CL_TRACE_KINDS is the count of kinds and also the index of one extra row in cl_touchlists, which
// belongs to the cached trace. A new kind must go before it.
enum cl_tracekind_t { CL_TRACE_POINT, CL_TRACE_LINE, CL_TRACE_BOX, CL_TRACE_KINDS };

// One trace of the family, as its caller gave it.
struct cl_trace_t {
    cl_tracekind_t kind;
    // Borrowed from the caller, not copied. A point trace sets both to the same address.
    const float *start, *end;
    const float *mins, *maxs;              // the moving box (zero for points and lines)
    // One of the MOVE_ values. It decides which entities count, whether models are used and
    // whether monsters are met with a grown box.
    int type;
    float extend;
    // May be null. The client game's entities skip this one, its owner and whatever it owns; the
    // network entities do not look at it.
    prvm_edict_t *passedict;
    int hitmask, skipmask, skipmaterialmask;
    int hitnetworkbrushmodels, hitnetworkplayers;
    // Optional output: the number of the network entity that gave the nearest hit, or 0 when the
    // world, a client-game entity or nothing did.
    int *hitnetworkentity;
    int hitcszhentities;
    // Only CL_TraceLine can set this, and only the line calls read it.
    bool hitsurfaces;
};

// A model and its placement, as the clipping calls take them.
struct cl_clipbody_t {
    // Left null for a body that is just a box; bodymins, bodymaxs and bodysupercontents then
    // describe it.
    model_t *model = nullptr;
    const frameblend_t *frameblend = nullptr;
    const skeleton_t *skeleton = nullptr;
    // Relative to the body's origin, not in world space.
    const float *bodymins, *bodymaxs;
    int bodysupercontents = 0;
    // The body only points at its matrices, so they must outlive the CL_ClipBody call that uses
    // them.
    const mat4_t *matrix, *inversematrix;
};

// The client game's entities of each trace kind, and of the cached trace.
prvm_edict_t *cl_touchlists[CL_TRACE_KINDS + 1][CL_MAX_EDICTSINBOX];

prvm_prog_t *CL_Prog()
{
    // The client program has a fixed slot in the list, so this is never null, whether or not a
    // program runs. Code that walks the entities therefore tests cl.world.prog first.
    return &prvm_prog_list[PRVM_CLIENTPROG];
}

float CL_EdictFloat(const prvm_edict_t *ed, prvm_knownfield_t field)
{
    return PRVM_EdictField(CL_Prog(), ed, field)->f;
}

// A float field as an integer: the program may store any value, NaN included.
int CL_EdictInt(const prvm_edict_t *ed, prvm_knownfield_t field)
{
    return VM_TruncateToInt(CL_EdictFloat(ed, field));
}

// Returns a pointer into the entity's own field storage, three floats in a row. Nothing is copied,
// so a later write to the field shows through it.
const float *CL_EdictVector(const prvm_edict_t *ed, prvm_knownfield_t field)
{
    return &PRVM_EdictField(CL_Prog(), ed, field)->f;
}

bool CL_BoxesOverlap(const float *amins, const float *amaxs, const float *bmins, const float *bmaxs)
{
    // The comparisons include equality, so boxes that merely touch count: one ending at 10
    // overlaps one starting at 10. A NaN in any bound makes the answer false.
    return amins[0] <= bmaxs[0] && bmins[0] <= amaxs[0] && amins[1] <= bmaxs[1] && bmins[1] <= amaxs[1] &&
           amins[2] <= bmaxs[2] && bmins[2] <= amaxs[2];
}

// Exact comparison with no tolerance. A NaN component never compares equal, so such input stays on
// the caller's general path.
bool CL_SameVectors(const float *a, const float *b)
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// Traces one body with the call of the given kind; mins and maxs are the moving box.
void CL_ClipBody(trace_t *trace, const cl_trace_t &t, cl_tracekind_t kind, const cl_clipbody_t &b,
                 const float *mins, const float *maxs, const float *end)
{
    // The kind is passed apart from t.kind because a point or line trace may have to meet a
    // monster as a box. The moving box and the end come as arguments for the same reason, while
    // start and the masks are always those of t.
    switch (kind) {
    case CL_TRACE_POINT:
        Collision_ClipPointToGenericEntity(trace, b.model, b.frameblend, b.skeleton, b.bodymins, b.bodymaxs,
                                           b.bodysupercontents, b.matrix, b.inversematrix, t.start, t.hitmask,
                                           t.skipmask, t.skipmaterialmask);
        break;
    case CL_TRACE_LINE:
        Collision_ClipLineToGenericEntity(trace, b.model, b.frameblend, b.skeleton, b.bodymins, b.bodymaxs,
                                          t.extend, b.bodysupercontents, b.matrix, b.inversematrix, t.start, end,
                                          t.hitmask, t.skipmask, t.skipmaterialmask, t.hitsurfaces);
        break;
    default:
        Collision_ClipToGenericEntity(trace, b.model, b.frameblend, b.skeleton, b.bodymins, b.bodymaxs, t.extend,
                                      b.bodysupercontents, b.matrix, b.inversematrix, t.start, mins, maxs, end,
                                      t.hitmask, t.skipmask, t.skipmaterialmask);
        break;
    }
}

// Runs before any other body, always with the trace's own kind. Its result is the base that every
// later hit is merged into.
void CL_ClipWorld(trace_t *trace, const cl_trace_t &t)
{
    switch (t.kind) {
    case CL_TRACE_POINT:
        Collision_ClipPointToWorld(trace, cl.worldmodel, t.start, t.hitmask, t.skipmask, t.skipmaterialmask);
        break;
    case CL_TRACE_LINE:
        Collision_ClipLineToWorld(trace, cl.worldmodel, t.start, t.end, t.hitmask, t.skipmask, t.extend,
                                  t.skipmaterialmask, t.hitsurfaces);
        break;
    default:
        Collision_ClipToWorld(trace, cl.worldmodel, t.start, t.mins, t.maxs, t.end, t.extend, t.hitmask,
                              t.skipmask, t.skipmaterialmask);
        break;
    }
}

// The world's result starts the merged trace; its entity is the client game's world.
void CL_StartFromWorld(trace_t *trace)
{
    // Only the world has been traced so far, so a start in solid is a start in the world.
    trace->worldstartsolid = trace->bmodelstartsolid = trace->startsolid;
    // A fraction of 1 without a solid start means nothing was hit, and then ent is left as the
    // clipping call set it.
    if (trace->startsolid || trace->fraction < 1)
        trace->ent = CL_Prog()->edicts;
}

// The box every other candidate must touch: it ends at the world hit.
void CL_ClipBox(const cl_trace_t &t, const trace_t &world, const float *growmins, const float *growmaxs,
                float *clipmins, float *clipmaxs)
{
    // With sv_debugmove on, culling is effectively off: the box spans 2e9 units on each axis, so
    // all the candidates reach the exact traces.
    if (sv_debugmove.integer) {
        for (int i = 0; i < 3; i++) {
            clipmins[i] = -1e9f;
            clipmaxs[i] = 1e9f;
        }
        return;
    }
    // A point has no path to cover, so one unit on each side is enough: a start at 100 gives 99 to
    // 101.
    if (t.kind == CL_TRACE_POINT) {
        for (int i = 0; i < 3; i++) {
            clipmins[i] = t.start[i] - 1;
            clipmaxs[i] = t.start[i] + 1;
        }
        return;
    }
    float lowgrow[3], highgrow[3];
    for (int i = 0; i < 3; i++) {
        lowgrow[i] = growmins[i];
        highgrow[i] = growmaxs[i];
    }
    if (t.kind == CL_TRACE_BOX) {
        float hullmins[3], hullmaxs[3];
        // The world may trace a box at a hull size larger than the one asked for. The clip box has
        // to cover that larger box as well; worlds without the callback use the box as given.
        if (cl.worldmodel && cl.worldmodel->brush.RoundUpToHullSize) {
            cl.worldmodel->brush.RoundUpToHullSize(cl.worldmodel, t.mins, t.maxs, hullmins, hullmaxs);
        } else {
            std::copy(t.mins, t.mins + 3, hullmins);
            std::copy(t.maxs, t.maxs + 3, hullmaxs);
        }
        // Takes the wider of hull and grown box on each side: a hull minimum of -16 and a grown
        // one of -31 give -31.
        for (int i = 0; i < 3; i++) {
            lowgrow[i] = std::min(hullmins[i], growmins[i]);
            highgrow[i] = std::max(hullmaxs[i], growmaxs[i]);
        }
    }
    // The far side is where the world stopped the trace, not its requested end, since anything
    // beyond cannot be nearer. One more unit on each side is margin. A missile line from 0 towards
    // 1000 that the world stops at 300 gives 0 - 15 - 1 = -16 to 300 + 15 + 1 = 316.
    for (int i = 0; i < 3; i++) {
        const double lo = std::min(double(t.start[i]), world.endpos[i]);
        const double hi = std::max(double(t.start[i]), world.endpos[i]);
        clipmins[i] = float(lo + lowgrow[i] - 1);
        clipmaxs[i] = float(hi + highgrow[i] + 1);
    }
}

void CL_MergeNearer(trace_t *cliptrace, const trace_t &trace, int *hitnetworkentity, int number,
                    prvm_edict_t *touch, bool isbmodel)
{
    // This must come before the merge, which may lower cliptrace's fraction and so spoil the
    // comparison. A tie keeps the number already recorded.
    if (hitnetworkentity && trace.fraction < cliptrace->fraction)
        *hitnetworkentity = number;
    Collision_CombineTraces(cliptrace, &trace, touch, isbmodel);
}

// Merges the network entities listed in cl.brush_entities. Their bounds are already in world
// space, so they are compared with the clip box directly.
void CL_ClipNetworkBrushModels(trace_t *cliptrace, const cl_trace_t &t, const float *clipmins,
                               const float *clipmaxs)
{
    const float zero[3] = {};
    for (int i = 0; i < cl.num_brush_entities; i++) {
        const int number = cl.brush_entities[i];
        const render_entity_t &ent = cl.entities[number].render;
        if (!CL_BoxesOverlap(clipmins, clipmaxs, ent.bounds_min, ent.bounds_max))
            continue;
        // The model does the colliding, so the body box and its contents stay zero. The entity's
        // render matrices are used in place, without a copy.
        const cl_clipbody_t body{ent.model, ent.blended_frames, ent.skeleton, zero, zero, 0, &ent.model_to_world,
                                 &ent.world_to_model};
        trace_t trace;
        CL_ClipBody(&trace, t, t.kind, body, t.mins, t.maxs, t.end);
        // These entities have no edict in the client program, so touch is null and the caller can
        // tell them apart only through hitnetworkentity.
        CL_MergeNearer(cliptrace, trace, t.hitnetworkentity, number, nullptr, true);
    }
}

bool CL_IsSpectatorFrags(int frags)
{
    return frags == CL_SPECTATOR_FRAGS || frags == CL_SPECTATOR_FRAGS_ALT;
}

// Clips against the other players as upright standing boxes, whatever model or angles they are
// drawn with.
void CL_ClipNetworkPlayers(trace_t *cliptrace, const cl_trace_t &t, const float *clipmins, const float *clipmaxs)
{
    const bool fragspectators = game_edition_table[game_edition].fragspectators != 0;
    // Player entities count from 1 and score slots from 0, so entity 1 owns slot 0. A playerentity
    // of 0 gives -1, which the range test below keeps from indexing the scores.
    const int localslot = cl.playerentity - 1;
    // A local player who is a spectator hits no players at all.
    if (fragspectators && localslot >= 0 && localslot < cl.maxclients &&
        CL_IsSpectatorFrags(cl.scores[localslot].frags))
        return;
    for (int number = 1; number <= cl.maxclients; number++) {
        const player_record_t &slot = cl.scores[number - 1];
        // Skips the local player, entities that are not active, slots without a name and, where
        // the edition marks them by frags, spectators.
        if (number == cl.playerentity || !cl.entities_active[number] || !slot.name[0] ||
            (fragspectators && CL_IsSpectatorFrags(slot.frags)))
            continue;
        float origin[3], mins[3], maxs[3];
        Mat4_GetOrigin(&cl.entities[number].render.model_to_world, origin);
        for (int i = 0; i < 3; i++) {
            mins[i] = origin[i] + cl.player_stand_mins[i];
            maxs[i] = origin[i] + cl.player_stand_maxs[i];
        }
        if (!CL_BoxesOverlap(clipmins, clipmaxs, mins, maxs))
            continue;
        mat4_t matrix, inverse;
        // A pure translation is undone by negating it, so no matrix inversion is needed: an origin
        // of 64 is reversed by -64.
        Mat4_CreateTranslate(&matrix, origin[0], origin[1], origin[2]);
        Mat4_CreateTranslate(&inverse, -origin[0], -origin[1], -origin[2]);
        // With a null model the standing box is what gets traced, its contents being
        // SUPERCONTENTS_BODY; a hit mask without that bit passes through players.
        const cl_clipbody_t body{nullptr, nullptr, nullptr, cl.player_stand_mins, cl.player_stand_maxs,
                                 SUPERCONTENTS_BODY, &matrix, &inverse};
        trace_t trace;
        CL_ClipBody(&trace, t, t.kind, body, t.mins, t.maxs, t.end);
        CL_MergeNearer(cliptrace, trace, t.hitnetworkentity, number, nullptr, false);
    }
}

// The client game's entities in the clip box, at most CL_MAX_EDICTSINBOX.
int CL_EntitiesInBox(const float *clipmins, const float *clipmaxs, prvm_edict_t **list)
{
    const int count = World_EntitiesInBox(&cl.world, clipmins, clipmaxs, CL_MAX_EDICTSINBOX, list);
    // The returned count can exceed the room in the list, so it is clamped before a caller walks
    // the entries. The surplus entities take no part in the trace, and the console says so.
    if (count <= CL_MAX_EDICTSINBOX)
        return count;
    Con_Printf("CL_EntitiesInBox returned %i edicts, max was %i\n", count, CL_MAX_EDICTSINBOX);
    return CL_MAX_EDICTSINBOX;
}

// Model-space placement of a client-game entity: its model's, turned by its
// angles, or a translation to its origin.
void CL_EdictPlacement(const prvm_edict_t *ed, bool turned, mat4_t *matrix, mat4_t *inverse)
{
    const float *origin = CL_EdictVector(ed, PRVM_FIELD_origin);
    if (turned) {
        const float *angles = CL_EdictVector(ed, PRVM_FIELD_angles);
        // The scale is fixed at 1, so the model is traced at its own size.
        Mat4_CreateFromOriginAnglesScale(matrix, origin[0], origin[1], origin[2], angles[0], angles[1], angles[2],
                                         1);
    } else {
        Mat4_CreateTranslate(matrix, origin[0], origin[1], origin[2]);
    }
    Mat4_InvertSimple(inverse, matrix);
}

// The frame blend the client program's host last computed for the entity;
// none in a VM whose records do not hold one.
const frameblend_t *CL_EdictFrameBlend(prvm_edict_t *ed)
{
    // The size test must come before the cast in CL_VM_EdictPrivate: a smaller record ends before
    // the frame blend, and reading it would run past the record.
    if (CL_Prog()->edict_private_size < int(sizeof(cl_cszh_edict_private_t)))
        return nullptr;
    return CL_VM_EdictPrivate(ed)->frameblend;
}

// The entity's cached skeleton as the model slots take it, or none.
const skeleton_t *CL_EdictSkeleton(prvm_edict_t *ed, skeleton_t *holder)
{
    const auto *anim = reinterpret_cast<const prvm_edict_animprivate_t *>(ed->priv);
    // Without bones the result is null and holder is left untouched. Otherwise the result is
    // holder itself, so the caller must keep it alive as long as the pointer is in use.
    if (!anim->skeleton_bones)
        return nullptr;
    *holder = {anim->skeleton_model, anim->skeleton_bones, anim->skeleton_numbones};
    return holder;
}

// Merges the client program's own entities. The area grid supplies the candidates, field tests
// drop those that cannot block this trace, and the rest are traced as a model or as a box.
void CL_ClipCszhEntities(trace_t *cliptrace, const cl_trace_t &t, const float *clipmins, const float *clipmaxs,
                         const float *growmins, const float *growmaxs)
{
    prvm_prog_t *prog = CL_Prog();
    if (!cl.world.prog)
        return;
    prvm_edict_t *traceowner = nullptr;
    int passnumber = 0;
    // The world as passedict counts as none: passnumber stays 0 and the ownership tests below are
    // skipped. The owner field holds an entity number, read through the integer view of the value.
    if (t.passedict && t.passedict != prog->edicts) {
        passnumber = PRVM_NUM_FOR_EDICT(prog, t.passedict);
        traceowner = PRVM_EDICT_NUM(prog, PRVM_EdictField(prog, t.passedict, PRVM_FIELD_owner)->i);
    }
    // The row is shared by all traces of this kind, so its contents last only until the next one
    // fills it.
    prvm_edict_t **list = cl_touchlists[t.kind];
    const int count = CL_EntitiesInBox(clipmins, clipmaxs, list);
    for (int i = 0; i < count; i++) {
        prvm_edict_t *touch = list[i];
        const int solid = CL_EdictInt(touch, PRVM_FIELD_solid);
        // SOLID_NOT and SOLID_TRIGGER lie below SOLID_BBOX and never block. MOVE_NOMONSTERS leaves
        // only SOLID_BSP.
        if (solid < SOLID_BBOX || (t.type == MOVE_NOMONSTERS && solid != SOLID_BSP))
            continue;
        const bool monster = (CL_EdictInt(touch, PRVM_FIELD_flags) & FL_MONSTER) != 0;
        const float *mins = CL_EdictVector(touch, PRVM_FIELD_mins);
        const float *maxs = CL_EdictVector(touch, PRVM_FIELD_maxs);
        if (passnumber) {
            // An entity does not hit itself, its owner or the things it owns, so a projectile can
            // leave the box of whoever fired it.
            if (touch == t.passedict || touch == traceowner ||
                PRVM_EdictField(prog, touch, PRVM_FIELD_owner)->i == passnumber)
                continue;
            // A point or line cannot meet an entity without size. A missile against a monster is
            // the exception, since the grown box has volume of its own.
            if (t.kind != CL_TRACE_BOX && CL_SameVectors(mins, maxs) && !(t.type == MOVE_MISSILE && monster))
                continue;
        }
        model_t *model = nullptr;
        // Other entities keep a null model and are traced as their mins and maxs box. A model
        // index that finds no model falls back to the same box.
        if (t.type == MOVE_HITMODEL || solid == SOLID_BSP)
            model = CL_GetModelByIndex(CL_EdictInt(touch, PRVM_FIELD_modelindex));
        mat4_t matrix, inverse;
        // Only models turn with the entity's angles; a plain box stays aligned to the axes.
        CL_EdictPlacement(touch, model != nullptr, &matrix, &inverse);
        // Declared here, outside the initializer, because body may keep a pointer to it until the
        // trace below is done.
        skeleton_t skeleton;
        const cl_clipbody_t body{model, model ? CL_EdictFrameBlend(touch) : nullptr,
                                 model ? CL_EdictSkeleton(touch, &skeleton) : nullptr, mins, maxs,
                                 solid == SOLID_CORPSE ? SUPERCONTENTS_CORPSE : SUPERCONTENTS_BODY, &matrix,
                                 &inverse};
        // Monsters are met with the grown box: a point becomes a box at the
        // start, a line a box only for missiles.
        const bool grown = monster && (t.kind != CL_TRACE_LINE || t.type == MOVE_MISSILE);
        trace_t trace;
        // Outside MOVE_MISSILE the growth is 0, so the grown box equals the moving box, or has no
        // size for a point. A point also passes start as its end, so the box does not move.
        if (grown)
            CL_ClipBody(&trace, t, CL_TRACE_BOX, body, growmins, growmaxs, t.kind == CL_TRACE_POINT ? t.start : t.end);
        else
            CL_ClipBody(&trace, t, t.kind, body, t.mins, t.maxs, t.end);
        // The number 0 clears a network entity recorded earlier when this hit is nearer; the
        // caller then finds the entity in the trace instead.
        CL_MergeNearer(cliptrace, trace, t.hitnetworkentity, 0, touch, solid == SOLID_BSP);
    }
}

// The shared procedure of CL_TracePoint, CL_TraceLine and CL_TraceBox after
// their shortcuts.
void CL_Trace(trace_t *trace, const cl_trace_t &t)
{
    // Cleared before the early return below, so a world-only trace also reports 0.
    if (t.hitnetworkentity)
        *t.hitnetworkentity = 0;
    // The world has to come first: CL_ClipBox needs its end position, and the merges need its
    // result as their base.
    CL_ClipWorld(trace, t);
    CL_StartFromWorld(trace);
    if (t.type == MOVE_WORLDONLY)
        return;
    float growmins[3] = {}, growmaxs[3] = {};
    const float growth = t.type == MOVE_MISSILE ? CL_MISSILE_GROWTH : 0;
    for (int i = 0; i < 3; i++) {
        // Points and lines grow from zero and boxes from their own size: for a missile, a box
        // minimum of -16 becomes -31 and a line's becomes -15.
        growmins[i] = (t.kind == CL_TRACE_BOX ? t.mins[i] : 0) - growth;
        growmaxs[i] = (t.kind == CL_TRACE_BOX ? t.maxs[i] : 0) + growth;
    }
    float clipmins[3], clipmaxs[3];
    // Computed once from the world hit. Nearer hits found later do not shrink it.
    CL_ClipBox(t, *trace, growmins, growmaxs, clipmins, clipmaxs);
    if (t.hitnetworkbrushmodels)
        CL_ClipNetworkBrushModels(trace, t, clipmins, clipmaxs);
    if (t.hitnetworkplayers)
        CL_ClipNetworkPlayers(trace, t, clipmins, clipmaxs);
    if (t.hitcszhentities)
        CL_ClipCszhEntities(trace, t, clipmins, clipmaxs, growmins, growmaxs);
}

} // namespace

model_t *CL_GetModelByIndex(int modelindex)
{
    // Positive indices use the network precache and slot 0 is never returned, so 0 means no model.
    if (modelindex > 0 && modelindex < MAX_CL_MODELS)
        return cl.model_precache[modelindex];
    // Negative indices belong to the client game's own precache, counted from -1: -1 is slot 0 and
    // -5 is slot 4. The lowest accepted value, -MAX_CL_MODELS, is slot MAX_CL_MODELS - 1.
    if (modelindex < 0 && modelindex >= -MAX_CL_MODELS)
        return cl.cszh_model_precache[-modelindex - 1];
    return nullptr;
}

model_t *CL_GetModelFromEdict(prvm_edict_t *ed)
{
    // A null or freed entity has no model, so callers need not test for either.
    if (!ed || ed->priv->free)
        return nullptr;
    return CL_GetModelByIndex(CL_EdictInt(ed, PRVM_FIELD_modelindex));
}

// Traces cull by the box stored here, so an entity must be linked again after its origin, size,
// model or angles change; until then it is found at its old place.
void CL_LinkEdict(prvm_edict_t *ent)
{
    prvm_prog_t *prog = CL_Prog();
    // The world entity is traced separately, through cl.worldmodel, and does not belong in the
    // grid.
    if (ent == prog->edicts || ent->priv->free)
        return;
    const float *origin = CL_EdictVector(ent, PRVM_FIELD_origin);
    const float *mins = CL_EdictVector(ent, PRVM_FIELD_mins);
    const float *maxs = CL_EdictVector(ent, PRVM_FIELD_maxs);
    // A SOLID_BSP entity collides by its model, so the box comes from the model and the entity's
    // mins and maxs are ignored.
    if (CL_EdictInt(ent, PRVM_FIELD_solid) == SOLID_BSP) {
        const int number = PRVM_NUM_FOR_EDICT(prog, ent);
        if (const model_t *model = CL_GetModelByIndex(CL_EdictInt(ent, PRVM_FIELD_modelindex))) {
            if (!model->TraceBox)
                Con_DevPrintf("edict %i: SOLID_BSP with non-collidable model\n", number);
            const float *angles = CL_EdictVector(ent, PRVM_FIELD_angles);
            // Angular velocity counts as well as the present angles, so an entity about to turn
            // already has the larger box while its angles are still 0.
            const float *avelocity = CL_EdictVector(ent, PRVM_FIELD_avelocity);
            // A NaN angle counts as turned.
            const bool pitchroll = angles[0] != 0 || angles[2] != 0 || avelocity[0] != 0 || avelocity[2] != 0;
            const bool yaw = angles[1] != 0 || avelocity[1] != 0;
            // Pitch or roll takes the box for any rotation, yaw alone the one for turning about
            // the vertical axis, and no turn the plain one. Angles of 0 90 0 without velocity
            // select the yaw box.
            mins = pitchroll ? model->rotatedmins : yaw ? model->yawmins : model->normalmins;
            maxs = pitchroll ? model->rotatedmaxs : yaw ? model->yawmaxs : model->normalmaxs;
        } else {
            // The entity is still linked, with the mins and maxs from its fields.
            Con_Printf("edict %i: SOLID_BSP with invalid modelindex!\n", number);
        }
    }
    float absmin[3], absmax[3];
    for (int i = 0; i < 3; i++) {
        absmin[i] = origin[i] + mins[i];
        absmax[i] = origin[i] + maxs[i];
    }
    float *absminfield = &PRVM_EdictField(prog, ent, PRVM_FIELD_absmin)->f;
    float *absmaxfield = &PRVM_EdictField(prog, ent, PRVM_FIELD_absmax)->f;
    // The box goes into the program's fields as well as the grid, so both hold the same values. An
    // origin of 100 with a minimum of -16 stores 84.
    std::copy(absmin, absmin + 3, absminfield);
    std::copy(absmax, absmax + 3, absmaxfield);
    World_LinkEdict_AreaGrid(&cl.world, ent, absmin, absmax);
}

// Chooses what a trace made on behalf of an entity collides with, from that entity's own fields.
int CL_HitSuperContentsMask(const prvm_edict_t *passedict)
{
    constexpr int DEFAULT = SUPERCONTENTS_SOLID | SUPERCONTENTS_BODY | SUPERCONTENTS_CORPSE;
    if (!passedict)
        return DEFAULT;
    // A mask set by the program wins over the choice by solid; 0 counts as not set.
    if (const int mask = CL_EdictInt(passedict, PRVM_FIELD_vxhitcontentsmask))
        return mask;
    switch (CL_EdictInt(passedict, PRVM_FIELD_solid)) {
    // Moving characters pass through corpses, and are stopped by the clip brushes meant for their
    // sort: monster clip with FL_MONSTER set, player clip without.
    case SOLID_SLIDEBOX:
        if (CL_EdictInt(passedict, PRVM_FIELD_flags) & FL_MONSTER)
            return SUPERCONTENTS_SOLID | SUPERCONTENTS_BODY | SUPERCONTENTS_MONSTERCLIP;
        return SUPERCONTENTS_SOLID | SUPERCONTENTS_BODY | SUPERCONTENTS_PLAYERCLIP;
    case SOLID_CORPSE:
    case SOLID_TRIGGER:
        return SUPERCONTENTS_SOLID | SUPERCONTENTS_BODY;
    default:
        return DEFAULT;
    }
}

void CL_FindNonSolidLocation(const float *in, float *out, float radius)
{
    // The callback is optional. Without it the point is handed back unchanged, and nothing is
    // copied when in and out are the same array.
    if (cl.worldmodel && cl.worldmodel->brush.FindNonSolidLocation)
        cl.worldmodel->brush.FindNonSolidLocation(cl.worldmodel, in, out, radius);
    else if (out != in)
        std::copy_n(in, 3, out);
}

void CL_TracePoint(trace_t *trace, const float *start, int type, prvm_edict_t *passedict, int hitsupercontentsmask,
                   int skipsupercontentsmask, int skipmaterialflagsmask, int hitnetworkbrushmodels,
                   int hitnetworkplayers, int *hitnetworkentity, int hitcszhentities)
{
    const float zero[3] = {};
    // A point has no extend and no surface hits, hence the constant 0 and false.
    CL_Trace(trace, {CL_TRACE_POINT, start, start, zero, zero, type, 0, passedict, hitsupercontentsmask,
                     skipsupercontentsmask, skipmaterialflagsmask, hitnetworkbrushmodels, hitnetworkplayers,
                     hitnetworkentity, hitcszhentities, false});
}

void CL_TraceLine(trace_t *trace, const float *start, const float *end, int type, prvm_edict_t *passedict,
                  int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask, float extend,
                  int hitnetworkbrushmodels, int hitnetworkplayers, int *hitnetworkentity, int hitcszhentities,
                  int hitsurfaces)
{
    // A line without length is traced as a point, and extend and hitsurfaces then have no effect.
    if (CL_SameVectors(start, end)) {
        CL_TracePoint(trace, start, type, passedict, hitsupercontentsmask, skipsupercontentsmask,
                      skipmaterialflagsmask, hitnetworkbrushmodels, hitnetworkplayers, hitnetworkentity,
                      hitcszhentities);
        return;
    }
    const float zero[3] = {};
    CL_Trace(trace, {CL_TRACE_LINE, start, end, zero, zero, type, extend, passedict, hitsupercontentsmask,
                     skipsupercontentsmask, skipmaterialflagsmask, hitnetworkbrushmodels, hitnetworkplayers,
                     hitnetworkentity, hitcszhentities, hitsurfaces != 0});
}

void CL_TraceBox(trace_t *trace, const float *start, const float *mins, const float *maxs, const float *end,
                 int type, float extend, prvm_edict_t *passedict, int hitsupercontentsmask,
                 int skipsupercontentsmask, int skipmaterialflagsmask, int hitnetworkbrushmodels,
                 int hitnetworkplayers, int *hitnetworkentity, int hitcszhentities)
{
    if (CL_SameVectors(mins, maxs)) {
        // A box of no size is a point or line shifted by its corner.
        float shiftedstart[3], shiftedend[3];
        for (int i = 0; i < 3; i++) {
            shiftedstart[i] = start[i] + mins[i];
            shiftedend[i] = end[i] + mins[i];
        }
        CL_TraceLine(trace, shiftedstart, shiftedend, type, passedict, hitsupercontentsmask, skipsupercontentsmask,
                     skipmaterialflagsmask, extend, hitnetworkbrushmodels, hitnetworkplayers, hitnetworkentity,
                     hitcszhentities, 0);
        for (int i = 0; i < 3; i++)
            trace->endpos[i] -= mins[i];
        return;
    }
    CL_Trace(trace, {CL_TRACE_BOX, start, end, mins, maxs, type, extend, passedict, hitsupercontentsmask,
                     skipsupercontentsmask, skipmaterialflagsmask, hitnetworkbrushmodels, hitnetworkplayers,
                     hitnetworkentity, hitcszhentities, false});
}

// Whether a client-game entity is posed by anything but its first frame: the
// cache key holds no animation state.
static bool CL_EdictAnimated(prvm_edict_t *ed)
{
    skeleton_t skeleton;
    return !Mod_Alias_StaticPose(CL_EdictFrameBlend(ed), CL_EdictSkeleton(ed, &skeleton));
}

// Goes through the same stages as CL_Trace, but with the cached clipping calls. It has no
// passedict, leaves out the players, and always includes the network brush models.
void CL_Cache_TraceLineSurfaces(trace_t *trace, const float *start, const float *end, int type,
                                int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask)
{
    Collision_Cache_ClipLineToWorld(trace, cl.worldmodel, start, end, hitsupercontentsmask, skipsupercontentsmask,
                                    skipmaterialflagsmask);
    CL_StartFromWorld(trace);
    if (type == MOVE_WORLDONLY)
        return;
    float clipmins[3], clipmaxs[3];
    // A line has no width and nothing is grown here, so the clip box is just the path up to the
    // world hit with one unit of margin.
    for (int i = 0; i < 3; i++) {
        clipmins[i] = float(std::min(double(start[i]), trace->endpos[i]) - 1);
        clipmaxs[i] = float(std::max(double(start[i]), trace->endpos[i]) + 1);
    }
    for (int i = 0; i < cl.num_brush_entities; i++) {
        render_entity_t &ent = cl.entities[cl.brush_entities[i]].render;
        if (!CL_BoxesOverlap(clipmins, clipmaxs, ent.bounds_min, ent.bounds_max))
            continue;
        trace_t hit;
        Collision_Cache_ClipLineToGenericEntity(&hit, ent.model, &ent.model_to_world, &ent.world_to_model, start, end,
                                                hitsupercontentsmask, skipsupercontentsmask,
                                                skipmaterialflagsmask);
        Collision_CombineTraces(trace, &hit, nullptr, true);
    }
    if (!cl.world.prog)
        return;
    // The extra row keeps this trace from overwriting the lists of the ordinary ones.
    prvm_edict_t **list = cl_touchlists[CL_TRACE_KINDS];
    const int count = CL_EntitiesInBox(clipmins, clipmaxs, list);
    for (int i = 0; i < count; i++) {
        prvm_edict_t *touch = list[i];
        // The free test comes before CL_EdictAnimated, which reads the entity's private record.
        if (!touch || touch->priv->free || CL_EdictAnimated(touch))
            continue;
        const int solid = CL_EdictInt(touch, PRVM_FIELD_solid);
        // The solid field matters here only for MOVE_NOMONSTERS and for the merge below; otherwise
        // having a model is what counts.
        if (type == MOVE_NOMONSTERS && solid != SOLID_BSP)
            continue;
        model_t *model = CL_GetModelFromEdict(touch);
        // There is no fallback to a box: an entity without a model is not hit.
        if (!model)
            continue;
        mat4_t matrix, inverse;
        CL_EdictPlacement(touch, true, &matrix, &inverse);
        trace_t hit;
        Collision_Cache_ClipLineToGenericEntity(&hit, model, &matrix, &inverse, start, end, hitsupercontentsmask,
                                                skipsupercontentsmask, skipmaterialflagsmask);
        Collision_CombineTraces(trace, &hit, touch, solid == SOLID_BSP);
    }
}

// Whether the cursor may select a network entity.
static bool CL_Selectable(int number, const float *mins, const float *maxs, const render_entity_t *ignoreent)
{
    const cl_entity_t &ent = cl.entities[number];
    const render_entity_t &r = ent.render;
    if (!cl.entities_active[number] || !CL_BoxesOverlap(mins, maxs, r.bounds_min, r.bounds_max) || !r.model ||
        !r.model->TraceLine)
        return false;
    // A model meant for outside views can be picked only while the chase camera is active.
    if ((r.render_flags & RENDER_EXTERIORMODEL) && !chase_active.integer)
        return false;
    if (&r == ignoreent)
        return false;
    // Decided before the opacity and effect tests, which this flag overrides, but after the tests
    // for bounds, model and exterior view.
    if (ent.state_effects & EF_SELECTABLE)
        return true;
    return r.opacity >= 1 && !(r.effect_bits & CL_SELECT_SKIPEFFECTS);
}

// Finds the nearest pickable entity by fraction. The world sets the first limit, then each entity
// has to beat the best so far: a cheap box test first, the model's own line trace after it.
float CL_SelectTraceLine(const float *start, const float *end, float *impact, float *normal, int *hitent,
                         const render_entity_t *ignoreent)
{
    if (hitent)
        *hitent = 0;
    if (normal)
        normal[0] = normal[1] = normal[2] = 0;
    double best = 1;
    if (cl.worldmodel && cl.worldmodel->TraceLine) {
        trace_t trace;
        // The model's TraceLine is called directly here, so the starting fraction and the hit mask
        // have to be set by hand first.
        trace.fraction = 1;
        trace.hitsupercontentsmask = SUPERCONTENTS_SOLID;
        cl.worldmodel->TraceLine(cl.worldmodel, nullptr, nullptr, &trace, start, end, SUPERCONTENTS_SOLID, 0, 0);
        if (normal)
            std::copy(trace.plane.normal, trace.plane.normal + 3, normal);
        best = trace.fraction;
    }
    float mins[3], maxs[3];
    // Covers the whole line rather than the part before the world hit; entities behind the world
    // are turned away by their fraction instead.
    for (int i = 0; i < 3; i++) {
        mins[i] = std::min(start[i], end[i]);
        maxs[i] = std::max(start[i], end[i]);
    }
    for (int number = 0; number < cl.num_entities; number++) {
        if (!CL_Selectable(number, mins, maxs, ignoreent))
            continue;
        render_entity_t &r = cl.entities[number].render;
        float localstart[3], localend[3];
        // The line is moved into the model's space. An affine transform keeps ratios along a line,
        // so fractions found there compare directly with the world's.
        Mat4_TransformPoint(&r.world_to_model, start, localstart);
        Mat4_TransformPoint(&r.world_to_model, end, localend);
        const float zero[3] = {};
        trace_t trace;
        Collision_ClipTraceToBox(&trace, r.model->normalmins, r.model->normalmaxs, localstart, zero, zero,
                                 localend, SUPERCONTENTS_SOLID, 0, 0, SUPERCONTENTS_SOLID, 0, nullptr);
        // The model is taken to lie inside its box, so if the line enters the box only beyond the
        // best hit, the costlier model trace cannot win.
        if (trace.fraction > best)
            continue;
        // The box test has written to the trace, so it is reset before the model uses it.
        trace = {};
        trace.fraction = 1;
        trace.hitsupercontentsmask = SUPERCONTENTS_SOLID;
        r.model->TraceLine(r.model, r.blended_frames, r.skeleton, &trace, localstart, localend, SUPERCONTENTS_SOLID, 0,
                           0);
        // Strictly less, so on a tie the world or the lower entity number keeps the hit.
        if (trace.fraction < best) {
            if (hitent)
                *hitent = number;
            best = trace.fraction;
            // The plane is in model space, so its normal is turned back into world space, as a
            // direction without the translation.
            if (normal)
                Mat4_TransformDirection(&r.model_to_world, trace.plane.normal, normal);
        }
    }
    // Keeps the impact point between start and end: from 0 to 200, a fraction of 0.25 gives 50,
    // and a line that hits nothing gives the end itself.
    best = std::clamp(best, 0.0, 1.0);
    if (impact)
        for (int i = 0; i < 3; i++)
            impact[i] = float(start[i] + (end[i] - start[i]) * best);
    return float(best);
}

void CL_AreaStats_f()
{
    // Reports on the client world's area grid, the one CL_LinkEdict fills and the entity traces
    // query.
    World_PrintAreaStats(&cl.world, "client");
}
