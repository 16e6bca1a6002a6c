// collision_clip.cpp - world and entity clips and trace merging. Entities are
// traced in their model space, so a model is never transformed; only a rotated
// model that sweeps brushes gets the moving box as two transformed brushes.
#include "world/collision_clip.h"

#include <algorithm>
#include <cmath>

#include "core/matrixlib.h"
#include "models/model_shared.h"
#include "world/collision.h"

namespace {

// The traced segment: start + delta * scale is the extended end.
struct collision_segment_t {
    // The real start-to-end vector, without the extension; Collision_FinishSegment measures the
    // end point along it, so the extension never shows up in the result.
    float delta[3] = {};
    // Extended length over real length. It stays 1 when there is no extension or the segment has
    // no length.
    float scale = 1;
    float end[3] = {};                     // the end actually traced
};

} // namespace

// Puts the trace in its "nothing hit" state. A fraction of 1 is what a miss looks like, so a clip
// that finds no slot to call still returns a valid result.
static void Collision_ClearTrace(trace_t *trace, int hitsupercontentsmask, int skipsupercontentsmask,
                                 int skipmaterialflagsmask)
{
    *trace = {};
    trace->fraction = 1;
    trace->hitsupercontentsmask = hitsupercontentsmask;
    trace->skipsupercontentsmask = skipsupercontentsmask;
    trace->skipmaterialflagsmask = skipmaterialflagsmask;
}

// Lengthens the segment by extend units (single precision), so that hits
// within the impact nudge of the real end are still seen.
static collision_segment_t Collision_ExtendSegment(const float *start, const float *end, float extend)
{
    collision_segment_t s;
    for (int i = 0; i < 3; i++)
        s.delta[i] = end[i] - start[i];
    // A segment of zero length has no direction to extend along, and dividing by its length would
    // spoil the scale, so it is traced as it is.
    const float len = std::sqrt(s.delta[0] * s.delta[0] + s.delta[1] * s.delta[1] + s.delta[2] * s.delta[2]);
    if (extend != 0 && len != 0)
        s.scale = (extend + len) / len;
    // Without an extension the given end is copied, because start + (end - start) can round to a
    // slightly different point.
    for (int i = 0; i < 3; i++)
        s.end[i] = s.scale == 1 ? end[i] : start[i] + s.delta[i] * s.scale;
    return s;
}

// Maps the traced fraction back to the real segment (a hit in the extension
// only is no hit) and sets the end point, in double precision.
static void Collision_FinishSegment(trace_t *trace, const float *start, const collision_segment_t &s)
{
    if (trace->fraction != 1) {
        // The slot's fraction is relative to the extended segment. With a length of 100 and an
        // extension of 1 the scale is 1.01: a traced 0.5 becomes 0.505, while 0.995 becomes
        // 1.00495, which lies beyond the real end.
        const double f = trace->fraction * double(s.scale);
        // Only the fields describing the impact are reset. The start-solid flags and start
        // contents stay, since they concern the start point, which the extension does not move.
        if (f > 1) {
            trace->plane = {};
            trace->ent = nullptr;
            trace->hitsupercontents = 0;
            trace->hitz3surfaceflags = 0;
            trace->hittexture = nullptr;
        }
        // The lower bound keeps a negative fraction from placing the end point behind the start.
        trace->fraction = std::clamp(f, 0.0, 1.0);
    }
    // Built from the world-space start and delta, so it replaces whatever the slot left in endpos.
    // That is why entity clips never have to transform an end point back from model space.
    for (int i = 0; i < 3; i++)
        trace->endpos[i] = start[i] + double(s.delta[i]) * trace->fraction;
}

// The entity clips call this last, because their slots and box tests work in model space and leave
// the plane there. The result goes through a temporary since normal and dist are separate fields
// of the plane.
static void Collision_PlaneToWorld(trace_t *trace, const mat4_t *matrix)
{
    float plane[4];
    Mat4_TransformPlane(matrix, plane, trace->plane.normal[0], trace->plane.normal[1], trace->plane.normal[2],
                        trace->plane.dist);
    trace->plane.normal[0] = plane[0];
    trace->plane.normal[1] = plane[1];
    trace->plane.normal[2] = plane[2];
    trace->plane.dist = plane[3];
}

// World model coordinates are world coordinates, so the points go to the slot untransformed, and
// null stands in for the frame blend and skeleton. The steps must stay in this order: clear,
// extend, trace to s.end, then map the fraction back with the same segment.
void Collision_ClipToWorld(trace_t *trace, model_t *model, const float *start, const float *mins, const float *maxs,
                           const float *end, float extend, int hitsupercontentsmask, int skipsupercontentsmask,
                           int skipmaterialflagsmask)
{
    Collision_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
    const collision_segment_t s = Collision_ExtendSegment(start, end, extend);
    if (model && model->TraceBox)
        model->TraceBox(model, nullptr, nullptr, trace, start, mins, maxs, s.end, hitsupercontentsmask,
                        skipsupercontentsmask, skipmaterialflagsmask);
    Collision_FinishSegment(trace, start, s);
}

// The line slot a clip uses: the surface trace when asked for and present.
static mod_traceline_t Collision_LineSlot(const model_t *model, bool hitsurfaces)
{
    // A null result means different things to the callers: the world clip then hits nothing, while
    // the entity clip falls back to the entity's box.
    if (!model)
        return nullptr;
    // A model without a surface trace still gets its ordinary line trace, so asking for surfaces
    // never turns a line trace off.
    if (hitsurfaces && model->TraceLineAgainstSurfaces)
        return model->TraceLineAgainstSurfaces;
    return model->TraceLine;
}

void Collision_ClipLineToWorld(trace_t *trace, model_t *model, const float *start, const float *end,
                               int hitsupercontentsmask, int skipsupercontentsmask, float extend,
                               int skipmaterialflagsmask, bool hitsurfaces)
{
    Collision_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
    const collision_segment_t s = Collision_ExtendSegment(start, end, extend);
    if (const mod_traceline_t slot = Collision_LineSlot(model, hitsurfaces))
        slot(model, nullptr, nullptr, trace, start, s.end, hitsupercontentsmask, skipsupercontentsmask,
             skipmaterialflagsmask);
    Collision_FinishSegment(trace, start, s);
}

// A point has no segment, so there is nothing to extend or map back; the end point is simply the
// point itself.
void Collision_ClipPointToWorld(trace_t *trace, model_t *model, const float *start, int hitsupercontentsmask,
                                int skipsupercontentsmask, int skipmaterialflagsmask)
{
    Collision_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
    if (model && model->TracePoint)
        model->TracePoint(model, nullptr, nullptr, trace, start, hitsupercontentsmask, skipsupercontentsmask,
                          skipmaterialflagsmask);
    for (int i = 0; i < 3; i++)
        trace->endpos[i] = start[i];
}

// Looks at the six off-diagonal terms of the 3x3 part, with no tolerance: any nonzero value
// counts. Translation and the diagonal are ignored, so a model that is only moved keeps the
// cheaper box sweep.
static bool Collision_MatrixRotates(const mat4_t *m)
{
    return m->m[0][1] != 0 || m->m[0][2] != 0 || m->m[1][0] != 0 || m->m[1][2] != 0 || m->m[2][0] != 0 ||
           m->m[2][1] != 0;
}

// Moves a brush by offset without changing its shape.
static void Collision_TranslateBrush(collision_brush_t *brush, const float *offset)
{
    // Sliding a plane changes only its distance, by the part of the offset along its normal:
    // normal (0,0,1) with dist 16, moved by (0,0,100), gets dist 116. Normals and edge directions
    // stay as they are.
    for (int i = 0; i < brush->numplanes; i++) {
        collision_plane_t &plane = brush->planes[i];
        plane.dist += plane.normal[0] * offset[0] + plane.normal[1] * offset[1] + plane.normal[2] * offset[2];
    }
    for (int i = 0; i < brush->numpoints; i++)
        for (int j = 0; j < 3; j++)
            brush->points[i][j] += offset[j];
    for (int j = 0; j < 3; j++) {
        brush->mins[j] += offset[j];
        brush->maxs[j] += offset[j];
    }
}

void Collision_TransformBrush(const mat4_t *matrix, collision_brush_t *brush)
{
    // The planes may no longer line up with the axes, so the axis-aligned marks are dropped
    // whatever the matrix is, even a pure translation.
    brush->isaabb = 0;
    brush->hasaabbplanes = 0;
    for (int i = 0; i < brush->numplanes; i++) {
        collision_plane_t &plane = brush->planes[i];
        float out[4];
        Mat4_TransformPlane(matrix, out, plane.normal[0], plane.normal[1], plane.normal[2], plane.dist);
        plane.normal[0] = out[0];
        plane.normal[1] = out[1];
        plane.normal[2] = out[2];
        plane.dist = out[3];
    }
    // Edge directions are vectors, not positions, so they use the direction transform and must not
    // pick up the translation.
    for (int i = 0; i < brush->numedgedirs; i++)
        Mat4_TransformDirection(matrix, brush->edgedirs[i], brush->edgedirs[i]);
    for (int i = 0; i < brush->numpoints; i++) {
        // Source and destination are the same array here, as for the edge directions, so the
        // transform has to read its whole input before writing.
        Mat4_TransformPoint(matrix, brush->points[i], brush->points[i]);
        for (int j = 0; j < 3; j++) {
            // The first point seeds the bounds and the later ones widen them. A square of
            // half-size 1 turned by 45 degrees gets bounds of about -1.414 to 1.414. A brush
            // without points keeps its old bounds.
            brush->mins[j] = i ? std::min(brush->mins[j], brush->points[i][j]) : brush->points[i][j];
            brush->maxs[j] = i ? std::max(brush->maxs[j], brush->points[i][j]) : brush->points[i][j];
        }
    }
}

// Three ways to trace: the body box when the model cannot trace boxes, a brush sweep for a rotated
// model, and a plain box sweep otherwise. All three run in model space and write to the same
// trace, and the shared tail brings the result back to world space.
void Collision_ClipToGenericEntity(trace_t *trace, model_t *model, const frameblend_t *frameblend,
                                   const skeleton_t *skeleton, const float *bodymins, const float *bodymaxs,
                                   float extend, int bodysupercontents, const mat4_t *matrix,
                                   const mat4_t *inversematrix, const float *start, const float *mins,
                                   const float *maxs, const float *end, int hitsupercontentsmask,
                                   int skipsupercontentsmask, int skipmaterialflagsmask)
{
    Collision_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
    // Extended before the transform, so that extend is measured in world units.
    const collision_segment_t s = Collision_ExtendSegment(start, end, extend);
    float localstart[3], localend[3];
    // The transform keeps proportions along a line, so a fraction found between the local points
    // also holds for the world segment and needs no conversion.
    Mat4_TransformPoint(inversematrix, start, localstart);
    Mat4_TransformPoint(inversematrix, s.end, localend);
    if (!model || !model->TraceBox) {
        Collision_ClipTraceToBox(trace, bodymins, bodymaxs, localstart, mins, maxs, localend, hitsupercontentsmask,
                                 skipsupercontentsmask, skipmaterialflagsmask, bodysupercontents, 0, nullptr);
    } else if (model->TraceBrush && Collision_MatrixRotates(inversematrix)) {
        // A rotated box is no longer axis-aligned in model space: sweep it as brushes.
        collision_boxbrush_t from, to;
        // The box is needed at both ends of the move, hence two brushes. Both start out as the
        // same mins..maxs box around the origin.
        Collision_BrushForBox(&from, mins, maxs, 0, 0, nullptr);
        Collision_BrushForBox(&to, mins, maxs, 0, 0, nullptr);
        // The translation must come before the transform: mins and maxs are relative to the
        // world-space start and end and lie along the world axes, so the box has to be placed in
        // the world first.
        Collision_TranslateBrush(&from.brush, start);
        Collision_TranslateBrush(&to.brush, s.end);
        Collision_TransformBrush(inversematrix, &from.brush);
        Collision_TransformBrush(inversematrix, &to.brush);
        model->TraceBrush(model, frameblend, skeleton, trace, &from.brush, &to.brush, hitsupercontentsmask,
                          skipsupercontentsmask, skipmaterialflagsmask);
    } else {
        // Also reached by a rotated model that has no TraceBrush; mins and maxs are then used
        // unchanged along the model's axes.
        model->TraceBox(model, frameblend, skeleton, trace, localstart, mins, maxs, localend, hitsupercontentsmask,
                        skipsupercontentsmask, skipmaterialflagsmask);
    }
    // Takes the world-space start, because the segment's delta is in world units too. The plane is
    // still in model space until the next call.
    Collision_FinishSegment(trace, start, s);
    Collision_PlaneToWorld(trace, matrix);
}

// Works like the box clip but needs no case for rotation: a transformed line is still a line, so
// the two local points describe it fully.
void Collision_ClipLineToGenericEntity(trace_t *trace, model_t *model, const frameblend_t *frameblend,
                                       const skeleton_t *skeleton, const float *bodymins, const float *bodymaxs,
                                       float extend, int bodysupercontents, const mat4_t *matrix,
                                       const mat4_t *inversematrix, const float *start, const float *end,
                                       int hitsupercontentsmask, int skipsupercontentsmask,
                                       int skipmaterialflagsmask, bool hitsurfaces)
{
    Collision_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
    const collision_segment_t s = Collision_ExtendSegment(start, end, extend);
    float localstart[3], localend[3];
    Mat4_TransformPoint(inversematrix, start, localstart);
    Mat4_TransformPoint(inversematrix, s.end, localend);
    if (const mod_traceline_t slot = Collision_LineSlot(model, hitsurfaces)) {
        slot(model, frameblend, skeleton, trace, localstart, localend, hitsupercontentsmask, skipsupercontentsmask,
             skipmaterialflagsmask);
    } else {
        // A moving box with no extent is a line, so the box sweep serves here as well.
        const float zero[3] = {};
        Collision_ClipTraceToBox(trace, bodymins, bodymaxs, localstart, zero, zero, localend, hitsupercontentsmask,
                                 skipsupercontentsmask, skipmaterialflagsmask, bodysupercontents, 0, nullptr);
    }
    Collision_FinishSegment(trace, start, s);
    Collision_PlaneToWorld(trace, matrix);
}

// The frame blend and skeleton are accepted but unused: TracePoint gets null for both, so the
// current pose has no effect on a point test.
void Collision_ClipPointToGenericEntity(trace_t *trace, model_t *model, const frameblend_t *,
                                        const skeleton_t *, const float *bodymins, const float *bodymaxs,
                                        int bodysupercontents, const mat4_t *matrix, const mat4_t *inversematrix,
                                        const float *start, int hitsupercontentsmask, int skipsupercontentsmask,
                                        int skipmaterialflagsmask)
{
    Collision_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
    float localpoint[3];
    Mat4_TransformPoint(inversematrix, start, localpoint);
    if (model && model->TracePoint)
        model->TracePoint(model, nullptr, nullptr, trace, localpoint, hitsupercontentsmask, skipsupercontentsmask,
                          skipmaterialflagsmask);
    else
        Collision_ClipPointToBox(trace, bodymins, bodymaxs, localpoint, hitsupercontentsmask,
                                 skipsupercontentsmask, skipmaterialflagsmask, bodysupercontents);
    // The caller's world point, not localpoint, which is in model space.
    for (int i = 0; i < 3; i++)
        trace->endpos[i] = start[i];
    Collision_PlaneToWorld(trace, matrix);
}

// Called once per entity with that entity's finished trace. Flags and start contents accumulate
// over all the entities, while the impact fields are taken together from the nearest hit.
void Collision_CombineTraces(trace_t *cliptrace, const trace_t *trace, prvm_edict_t *touch, bool isbmodel)
{
    if (trace->allsolid)
        cliptrace->allsolid = 1;
    if (trace->startsolid) {
        if (isbmodel)
            cliptrace->bmodelstartsolid = 1;
        cliptrace->startsolid = 1;
        // An entity that the trace starts inside is reported only while nothing has been hit; a
        // nearer impact below, or in a later call, replaces it.
        if (cliptrace->fraction == 1)
            cliptrace->ent = touch;
        // Keeps the smallest depth together with its normal. A running trace that began cleared
        // holds 0, so only a negative depth replaces it.
        if (cliptrace->startdepth > trace->startdepth) {
            cliptrace->startdepth = trace->startdepth;
            for (int i = 0; i < 3; i++)
                cliptrace->startdepthnormal[i] = trace->startdepthnormal[i];
        }
    }
    if (trace->inwater)
        cliptrace->inwater = 1;
    const float *n = trace->plane.normal;
    // The comparison is strict, so on equal fractions the entity merged first wins. A hit whose
    // plane has a zero normal does not shorten the trace. With a running fraction of 0.6, a hit at
    // 0.4 with normal (0,0,1) takes over all the fields below.
    if (trace->fraction < cliptrace->fraction && n[0] * n[0] + n[1] * n[1] + n[2] * n[2] > 0) {
        cliptrace->fraction = trace->fraction;
        for (int i = 0; i < 3; i++)
            cliptrace->endpos[i] = trace->endpos[i];
        cliptrace->plane = trace->plane;
        cliptrace->hitsupercontents = trace->hitsupercontents;
        cliptrace->hitz3surfaceflags = trace->hitz3surfaceflags;
        cliptrace->hittexture = trace->hittexture;
        cliptrace->ent = touch;
    }
    cliptrace->startsupercontents |= trace->startsupercontents;
}
