// sv_world.cpp - the server's traces and world queries. The world model is
// clipped first; the entities come from the area grid, searched only over
// the region the move covers up to the world hit.
#include "server/sv_world.h"

#include <algorithm>

#include "core/console.h"
#include "core/matrixlib.h"
#include "models/model_shared.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_touch.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "world/collision_clip.h"
#include "world/world.h"

namespace {

constexpr float SV_MISSILE_GROWTH = 15;    // monsters meet missiles with a box grown by this
// Half-width of the region used when sv_debugmove is set, large enough that position no longer
// narrows the entity search.
constexpr float SV_DEBUGMOVE_EXTENT = 1e9f;

// The first four values also index sv_tracelists, and SV_TRACE_LISTS is the number of lists, so a
// new kind must go before it. SV_TRACE_CONTENTS never reaches SV_Trace; it only gives
// SV_PointSuperContents a list of its own.
enum sv_tracekind_t { SV_TRACE_POINT, SV_TRACE_LINE, SV_TRACE_BOX, SV_TRACE_CONTENTS, SV_TRACE_LISTS };

// One trace, as its caller gave it.
struct sv_trace_t {
    // Chooses both the collision routine and the entity list of the trace.
    sv_tracekind_t kind;
    // These point into the caller's vectors, which must stay valid until SV_Trace returns. A point
    // trace has both set to the same vector.
    const float *start, *end;
    const float *mins, *maxs;              // the moving box; none for points and lines
    int type;
    prvm_edict_t *passedict;               // none for the world too
    int hitmask, skipmask, skipmaterialmask;
    float extend;
};

// A listing operation's own entities: no query allocates, and none runs
// script code while its list is in use.
prvm_edict_t *sv_tracelists[SV_TRACE_LISTS][SV_MAX_EDICTSINBOX];

prvm_prog_t *SV_WorldProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

// Script numbers are floats, so flags, indices and solid types arrive as floats too; callers
// truncate them before using them as integers.
float SV_EdictFloat(prvm_edict_t *ed, prvm_knownfield_t field)
{
    return PRVM_EdictField(SV_WorldProg(), ed, field)->f;
}

// The result points at the first of three consecutive floats inside the entity's own fields, so it
// shows later changes to the field.
const float *SV_EdictVector(prvm_edict_t *ed, prvm_knownfield_t field)
{
    return &PRVM_EdictField(SV_WorldProg(), ed, field)->f;
}

bool SV_IsMonster(prvm_edict_t *ed)
{
    return (VM_TruncateToInt(SV_EdictFloat(ed, PRVM_FIELD_flags)) & FL_MONSTER) != 0;
}

// The comparison is exact, without a tolerance: two corners that differ by the smallest amount
// still make a box with size.
bool SV_SameVectors(const float *a, const float *b)
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// The area query with the overflow message of every caller.
int SV_ListEntities(const float *mins, const float *maxs, prvm_edict_t **list)
{
    // The count is what was found, not what was stored, so it has to be clamped before a caller
    // loops over the list. With 40000 entities found, only 32768 are in the list and 32768 is
    // returned.
    const int count = SV_EntitiesInBox(mins, maxs, SV_MAX_EDICTSINBOX, list);
    if (count <= SV_MAX_EDICTSINBOX)
        return count;
    Con_Printf("SV_EntitiesInBox returned %i edicts, max was %i\n", count, SV_MAX_EDICTSINBOX);
    return SV_MAX_EDICTSINBOX;
}

// Fills the trace that the entity results are later combined into. Its end position also bounds
// the entity search, so this must run before SV_SearchRegion.
void SV_ClipWorld(trace_t *trace, const sv_trace_t &t)
{
    switch (t.kind) {
    case SV_TRACE_POINT:
        Collision_ClipPointToWorld(trace, sv.worldmodel, t.start, t.hitmask, t.skipmask, t.skipmaterialmask);
        break;
    case SV_TRACE_LINE:
        Collision_ClipLineToWorld(trace, sv.worldmodel, t.start, t.end, t.hitmask, t.skipmask, t.extend,
                                  t.skipmaterialmask, false);
        break;
    default:
        Collision_ClipToWorld(trace, sv.worldmodel, t.start, t.mins, t.maxs, t.end, t.extend, t.hitmask,
                              t.skipmask, t.skipmaterialmask);
        break;
    }
    // At this stage a solid start can only come from the world, so both specific flags take the
    // general one.
    trace->worldstartsolid = trace->bmodelstartsolid = trace->startsolid;
    // Entity 0 stands for the world. It is named only when the move starts in solid or is cut
    // short; a fraction of 1 means the world was not hit.
    if (trace->startsolid || trace->fraction < 1)
        trace->ent = SV_WorldProg()->edicts;
}

// The hull box the world model rounds a box to; the box itself without one.
void SV_RoundUpToHullSize(const float *mins, const float *maxs, float *hullmins, float *hullmaxs)
{
    if (sv.worldmodel && sv.worldmodel->brush.RoundUpToHullSize) {
        sv.worldmodel->brush.RoundUpToHullSize(sv.worldmodel, mins, maxs, hullmins, hullmaxs);
    } else {
        std::copy(mins, mins + 3, hullmins);
        std::copy(maxs, maxs + 3, hullmaxs);
    }
}

// The region every entity must touch: the move up to the world hit, grown by
// the moving box (the hull it rounds to, or the monster box when larger).
void SV_SearchRegion(const sv_trace_t &t, const trace_t &world, const float *monstermins,
                     const float *monstermaxs, float *regionmins, float *regionmaxs)
{
    // Bypasses the narrowing below, so that entities the computed region would miss are still
    // offered to the trace.
    if (sv_debugmove.integer) {
        for (int k = 0; k < 3; k++) {
            regionmins[k] = -SV_DEBUGMOVE_EXTENT;
            regionmaxs[k] = SV_DEBUGMOVE_EXTENT;
        }
        return;
    }
    // A brush entity meets the missile box with the hull that box rounds to
    // as well, which may be larger on some axis.
    float lowgrow[3], highgrow[3];
    SV_RoundUpToHullSize(monstermins, monstermaxs, lowgrow, highgrow);
    // Each axis takes the outermost of three boxes: the rounded missile box, the rounded moving
    // box and the missile box itself. Rounding may shrink an axis as well as enlarge it, so no
    // single one can be relied on to cover the others. Points and lines have no moving box and
    // keep the first.
    if (t.kind == SV_TRACE_BOX) {
        float hullmins[3], hullmaxs[3];
        SV_RoundUpToHullSize(t.mins, t.maxs, hullmins, hullmaxs);
        for (int k = 0; k < 3; k++) {
            lowgrow[k] = std::min({lowgrow[k], hullmins[k], monstermins[k]});
            highgrow[k] = std::max({highgrow[k], hullmaxs[k], monstermaxs[k]});
        }
    }
    // The move may run either way along an axis, hence the sorting, and one unit of margin is
    // added on both sides. A box of -16 to 16 going from 0 to a world hit at 100, with no hull
    // rounding, searches -17 to 117; as a missile its box is -31 to 31 and it searches -32 to 132.
    for (int k = 0; k < 3; k++) {
        const double lo = std::min(double(t.start[k]), world.endpos[k]);
        const double hi = std::max(double(t.start[k]), world.endpos[k]);
        regionmins[k] = float(lo + lowgrow[k] - 1);
        regionmaxs[k] = float(hi + highgrow[k] + 1);
    }
}

// Whether the entity cannot block this trace.
bool SV_SkipsEntity(const sv_trace_t &t, prvm_edict_t *touch, const prvm_edict_t *traceowner, int passnumber)
{
    // Solid types numbered below SOLID_BBOX never block a trace, and MOVE_NOMONSTERS leaves only
    // brush entities.
    const float solid = SV_EdictFloat(touch, PRVM_FIELD_solid);
    if (solid < SOLID_BBOX || (t.type == MOVE_NOMONSTERS && solid != SOLID_BSP))
        return true;
    // Number 0 means no pass entity, or the world. The return is needed because an entity without
    // an owner has 0 in its owner field, which would match passnumber below and skip it.
    if (!passnumber)
        return false;
    // A trace ignores its own entity, that entity's owner and whatever that entity owns. For
    // entity 7 owned by 3, it passes through 7, 3 and every entity whose owner field is 7, so a
    // projectile does not hit its shooter.
    if (touch == t.passedict || touch == traceowner ||
        PRVM_EdictField(SV_WorldProg(), touch, PRVM_FIELD_owner)->i == passnumber)
        return true;
    // Points cannot hit points, but a missile's grown box meets a monster.
    return t.kind != SV_TRACE_BOX &&
           SV_SameVectors(SV_EdictVector(touch, PRVM_FIELD_mins), SV_EdictVector(touch, PRVM_FIELD_maxs)) &&
           !(t.type == MOVE_MISSILE && SV_IsMonster(touch));
}

// The entity's animation state for the current server time; its skeleton
// as the model slots take it, or none.
const skeleton_t *SV_RefreshAnimation(prvm_edict_t *touch, model_t *model)
{
    // The order matters: the frame blend is worked out from the group blend made just before it,
    // at the current server time.
    prvm_prog_t *prog = SV_WorldProg();
    auto *priv = reinterpret_cast<server_edict_private_t *>(touch->priv);
    VM_GenerateFrameGroupBlend(prog, priv->framegroupblend, touch);
    VM_FrameBlendFromFrameGroupBlend(priv->frameblend, priv->framegroupblend, model, sv.time);
    VM_UpdateEdictSkeleton(prog, touch, model);
    if (!priv->anim.skeleton_bones)
        return nullptr;
    // The record is kept in the entity's private data, so the returned pointer outlives this call;
    // the next refresh of the same entity overwrites it.
    priv->skeleton = {priv->anim.skeleton_model, priv->anim.skeleton_bones, priv->anim.skeleton_numbones};
    return &priv->skeleton;
}

// Clips the whole move against one entity and merges the outcome into cliptrace. The entity is met
// as its model, placed and turned, or as its upright mins and maxs box when there is no model.
void SV_ClipEntity(trace_t *cliptrace, const sv_trace_t &t, prvm_edict_t *touch, const float *monstermins,
                   const float *monstermaxs)
{
    const float solid = SV_EdictFloat(touch, PRVM_FIELD_solid);
    const int bodycontents = solid == SOLID_CORPSE ? SUPERCONTENTS_CORPSE : SUPERCONTENTS_BODY;
    model_t *model = nullptr;
    // Other solid types collide by their box even if they have a model, unless the trace asks for
    // MOVE_HITMODEL. A null model from the lookup falls back to the box as well.
    if (t.type == MOVE_HITMODEL || solid == SOLID_BSP)
        model = SV_GetModelByIndex(VM_TruncateToInt(SV_EdictFloat(touch, PRVM_FIELD_modelindex)));
    const float *origin = SV_EdictVector(touch, PRVM_FIELD_origin);
    mat4_t matrix, inverse;
    if (model) {
        const float *angles = SV_EdictVector(touch, PRVM_FIELD_angles);
        const float pitchsign = float(SV_GetPitchSign(SV_WorldProg(), touch));
        Mat4_CreateFromOriginAnglesScale(&matrix, origin[0], origin[1], origin[2], pitchsign * angles[0], angles[1],
                                         angles[2], 1);
    } else {
        // Angles are left out here, so a turned entity without a model keeps a box aligned to the
        // world axes.
        Mat4_CreateTranslate(&matrix, origin[0], origin[1], origin[2]);
    }
    Mat4_InvertSimple(&inverse, &matrix);
    const skeleton_t *skeleton = SV_RefreshAnimation(touch, model);
    // Read only after SV_RefreshAnimation, which brings this blend up to the current time.
    const frameblend_t *frameblend = reinterpret_cast<server_edict_private_t *>(touch->priv)->frameblend;
    const float *bodymins = SV_EdictVector(touch, PRVM_FIELD_mins);
    const float *bodymaxs = SV_EdictVector(touch, PRVM_FIELD_maxs);
    trace_t trace;
    // Tested before the trace kind, because here even a point or line becomes a box trace with the
    // grown box. A point has no length, so it ends at its start with no extension.
    if (t.type == MOVE_MISSILE && SV_IsMonster(touch)) {
        const float *end = t.kind == SV_TRACE_POINT ? t.start : t.end;
        const float extend = t.kind == SV_TRACE_POINT ? 0 : t.extend;
        Collision_ClipToGenericEntity(&trace, model, frameblend, skeleton, bodymins, bodymaxs, extend, bodycontents,
                                      &matrix, &inverse, t.start, monstermins, monstermaxs, end, t.hitmask,
                                      t.skipmask, t.skipmaterialmask);
    } else if (t.kind == SV_TRACE_POINT) {
        Collision_ClipPointToGenericEntity(&trace, model, frameblend, skeleton, bodymins, bodymaxs, bodycontents,
                                           &matrix, &inverse, t.start, t.hitmask, t.skipmask, t.skipmaterialmask);
    } else if (t.kind == SV_TRACE_LINE) {
        Collision_ClipLineToGenericEntity(&trace, model, frameblend, skeleton, bodymins, bodymaxs, t.extend,
                                          bodycontents, &matrix, &inverse, t.start, t.end, t.hitmask, t.skipmask,
                                          t.skipmaterialmask, false);
    } else {
        Collision_ClipToGenericEntity(&trace, model, frameblend, skeleton, bodymins, bodymaxs, t.extend,
                                      bodycontents, &matrix, &inverse, t.start, t.mins, t.maxs, t.end, t.hitmask,
                                      t.skipmask, t.skipmaterialmask);
    }
    // The last argument tells the combining step whether the hit belongs to a brush entity, which
    // the trace records apart from the world.
    Collision_CombineTraces(cliptrace, &trace, touch, solid == SOLID_BSP);
}

// The world, then every entity in the search region that may block the trace.
trace_t SV_Trace(const sv_trace_t &t)
{
    trace_t cliptrace;
    // Must come first: a wall that stops the move early also shrinks the region searched for
    // entities.
    SV_ClipWorld(&cliptrace, t);
    if (t.type == MOVE_WORLDONLY)
        return cliptrace;
    const float growth = t.type == MOVE_MISSILE ? SV_MISSILE_GROWTH : 0;
    float monstermins[3], monstermaxs[3];
    for (int k = 0; k < 3; k++) {
        // A missile box of -16 to 16 becomes -31 to 31, and a missile line gets -15 to 15. For
        // other move types the growth is 0 and this is the moving box itself.
        monstermins[k] = (t.kind == SV_TRACE_BOX ? t.mins[k] : 0) - growth;
        monstermaxs[k] = (t.kind == SV_TRACE_BOX ? t.maxs[k] : 0) + growth;
    }
    float regionmins[3], regionmaxs[3];
    SV_SearchRegion(t, cliptrace, monstermins, monstermaxs, regionmins, regionmaxs);
    prvm_edict_t **list = sv_tracelists[t.kind];
    const int count = SV_ListEntities(regionmins, regionmaxs, list);
    if (!count)
        return cliptrace;
    // The missile box of points and lines is the 15-unit cube.
    if (t.kind != SV_TRACE_BOX)
        for (int k = 0; k < 3; k++) {
            monstermins[k] = -SV_MISSILE_GROWTH;
            monstermaxs[k] = SV_MISSILE_GROWTH;
        }
    prvm_prog_t *prog = SV_WorldProg();
    const prvm_edict_t *traceowner = nullptr;
    int passnumber = 0;
    // For the world as pass entity the number stays 0 and the owner null, which SV_SkipsEntity
    // treats like having none.
    if (t.passedict && t.passedict != prog->edicts) {
        passnumber = PRVM_NUM_FOR_EDICT(prog, t.passedict);
        traceowner = PRVM_EDICT_NUM(prog, PRVM_EdictField(prog, t.passedict, PRVM_FIELD_owner)->i);
    }
    // Each entity is clipped over the full move rather than up to the nearest hit so far;
    // combining the results settles which one counts.
    for (int i = 0; i < count; i++)
        if (!SV_SkipsEntity(t, list[i], traceowner, passnumber))
            SV_ClipEntity(&cliptrace, t, list[i], monstermins, monstermaxs);
    return cliptrace;
}

// The sv_areadebug scan: every entity in use, by its absmin and absmax fields.
int SV_ScanEntitiesInBox(const float *mins, const float *maxs, int maxedicts, prvm_edict_t **list)
{
    prvm_prog_t *prog = SV_WorldProg();
    int count = 0;
    // Starts at 1 because entity 0 is the world, which SV_ClipWorld handles separately.
    for (int number = 1; number < prog->num_edicts && count < maxedicts; number++) {
        prvm_edict_t *ed = prog->edicts + number;
        if (ed->priv->free)
            continue;
        const float *absmin = SV_EdictVector(ed, PRVM_FIELD_absmin);
        const float *absmax = SV_EdictVector(ed, PRVM_FIELD_absmax);
        // Boxes that merely touch count as overlapping: an absmax of 10 meets a mins of 10.
        if (absmin[0] <= maxs[0] && absmin[1] <= maxs[1] && absmin[2] <= maxs[2] && absmax[0] >= mins[0] &&
            absmax[1] >= mins[1] && absmax[2] >= mins[2])
            list[count++] = ed;
    }
    return count;
}

// The contents of a brush entity at a world point, in its frame.
int SV_BrushEntityContents(prvm_edict_t *ed, model_t *model, const float *point)
{
    const float *origin = SV_EdictVector(ed, PRVM_FIELD_origin);
    const float *angles = SV_EdictVector(ed, PRVM_FIELD_angles);
    mat4_t matrix, inverse;
    Mat4_CreateFromOriginAnglesScale(&matrix, origin[0], origin[1], origin[2], angles[0], angles[1], angles[2], 1);
    Mat4_InvertSimple(&inverse, &matrix);
    vec3_t local;
    Mat4_TransformPoint(&inverse, point, local);
    // The upper limit is applied before the lower, so a model with no frames gives -1 and then 0.
    // Frame 7 of a 4-frame model becomes 3.
    int frame = std::min(VM_TruncateToInt(SV_EdictFloat(ed, PRVM_FIELD_frame)), model->numframes - 1);
    frame = std::max(frame, 0);
    return model->PointSuperContents(model, frame, local);
}

} // namespace

int SV_HitSuperContentsMask(prvm_edict_t *passedict)
{
    constexpr int everything = SUPERCONTENTS_SOLID | SUPERCONTENTS_BODY | SUPERCONTENTS_CORPSE;
    if (!passedict)
        return everything;
    // A nonzero mask set by the program overrides the choice by solid type; 0 counts as unset.
    if (const int mask = VM_TruncateToInt(SV_EdictFloat(passedict, PRVM_FIELD_vxhitcontentsmask)))
        return mask;
    // Sliding movers, corpses and triggers pass through corpses, as their masks lack
    // SUPERCONTENTS_CORPSE. Sliding movers are also stopped by the clip contents meant for
    // monsters or for players, depending on the FL_MONSTER flag.
    switch (VM_TruncateToInt(SV_EdictFloat(passedict, PRVM_FIELD_solid))) {
    case SOLID_SLIDEBOX:
        return SUPERCONTENTS_SOLID | SUPERCONTENTS_BODY |
               (SV_IsMonster(passedict) ? SUPERCONTENTS_MONSTERCLIP : SUPERCONTENTS_PLAYERCLIP);
    case SOLID_CORPSE:
    case SOLID_TRIGGER:
        return SUPERCONTENTS_SOLID | SUPERCONTENTS_BODY;
    default:
        return everything;
    }
}

trace_t SV_TracePoint(const float *start, int type, prvm_edict_t *passedict, int hitsupercontentsmask,
                      int skipsupercontentsmask, int skipmaterialflagsmask)
{
    return SV_Trace({SV_TRACE_POINT, start, start, nullptr, nullptr, type, passedict, hitsupercontentsmask,
                     skipsupercontentsmask, skipmaterialflagsmask, 0});
}

trace_t SV_TraceLine(const float *start, const float *end, int type, prvm_edict_t *passedict,
                     int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask, float extend)
{
    // A move of no length becomes a point trace, where extend no longer applies.
    if (SV_SameVectors(start, end))
        return SV_TracePoint(start, type, passedict, hitsupercontentsmask, skipsupercontentsmask,
                             skipmaterialflagsmask);
    return SV_Trace({SV_TRACE_LINE, start, end, nullptr, nullptr, type, passedict, hitsupercontentsmask,
                     skipsupercontentsmask, skipmaterialflagsmask, extend});
}

trace_t SV_TraceBox(const float *start, const float *mins, const float *maxs, const float *end, int type,
                    prvm_edict_t *passedict, int hitsupercontentsmask, int skipsupercontentsmask,
                    int skipmaterialflagsmask, float extend)
{
    // Boxes with size go straight to SV_Trace; the rest are reduced to a line, and by SV_TraceLine
    // to a point if they do not move.
    if (!SV_SameVectors(mins, maxs))
        return SV_Trace({SV_TRACE_BOX, start, end, mins, maxs, type, passedict, hitsupercontentsmask,
                         skipsupercontentsmask, skipmaterialflagsmask, extend});
    // A box of no size is the line (or point) its corner sweeps.
    float shiftedstart[3], shiftedend[3];
    for (int k = 0; k < 3; k++) {
        shiftedstart[k] = start[k] + mins[k];
        shiftedend[k] = end[k] + mins[k];
    }
    trace_t trace = SV_TraceLine(shiftedstart, shiftedend, type, passedict, hitsupercontentsmask,
                                 skipsupercontentsmask, skipmaterialflagsmask, extend);
    // Turns the corner's end position back into the box origin's. With mins and maxs both 24 high,
    // a start at height 100 is traced at 124, and an end at 124 is returned as 100.
    for (int k = 0; k < 3; k++)
        trace.endpos[k] -= mins[k];
    return trace;
}

int SV_EntitiesInBox(const float *mins, const float *maxs, int maxedicts, prvm_edict_t **list)
{
    // A list without room or a null list yields 0 before either search can write to it.
    if (maxedicts <= 0 || !list)
        return 0;
    if (sv_areadebug.integer)
        return SV_ScanEntitiesInBox(mins, maxs, maxedicts, list);
    return World_EntitiesInBox(&sv.world, mins, maxs, maxedicts, list);
}

int SV_PointSuperContents(const float *point)
{
    model_t *world = sv.worldmodel;
    // Without a world model, or one that cannot answer for a point, the world contributes no
    // contents.
    int contents = world && world->PointSuperContents ? world->PointSuperContents(world, 0, point) : 0;
    if (!sv_gameplayfix_swiminbmodels.integer)
        return contents;
    prvm_edict_t **list = sv_tracelists[SV_TRACE_CONTENTS];
    // The point serves as both corners, so this lists the entities whose absolute boxes contain or
    // touch it.
    const int count = SV_ListEntities(point, point, list);
    for (int i = 0; i < count; i++) {
        prvm_edict_t *ed = list[i];
        if (SV_EdictFloat(ed, PRVM_FIELD_solid) != SOLID_BSP)
            continue;
        model_t *model = SV_GetModelByIndex(VM_TruncateToInt(SV_EdictFloat(ed, PRVM_FIELD_modelindex)));
        // SV_BrushEntityContents calls this function pointer unchecked, so the test has to be made
        // here. Contents are merged by bits: a point in both world water and a brush entity
        // reports both.
        if (model && model->PointSuperContents)
            contents |= SV_BrushEntityContents(ed, model, point);
    }
    return contents;
}
