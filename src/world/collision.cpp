// collision.cpp - the sweeps against one brush, box brushes, brushes from
// planes and triangle traces. Brush arithmetic is single precision; only the
// fraction and start depth kept in the trace are double.
#include "world/collision.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>

#include <xmmintrin.h>

#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "models/model_shared.h"
#include "world/collision_cache.h"
#include "world/polygon.h"

// Sweeps points, lines and convex brushes against brushes, boxes and triangles, and builds brushes
// from plane lists. A sweep tries separating axes one after another in a collision_sweep_t,
// narrowing the span between the last entry and the first exit, and writes to the caller's trace
// only once no axis has ruled the hit out. The trace carries state in both directions: its content
// masks and current fraction must be set beforehand, and a later hit has to be nearer to replace
// an earlier one. Box sweeps against triangles take a vector path that keeps the axis order and
// arithmetic of the general one; Collision_PrepareBrushSweep must run first for it.
constinit cvar_t collision_impactnudge = {0, "collision_impactnudge", "0.03125",
                                          "how much to back off from the impact"};
constinit cvar_t collision_extendmovelength = {
    0, "collision_extendmovelength", "16",
    "internal bias on trace length to ensure detection of collisions within the collision_impactnudge distance so "
    "that short moves do not degrade across frames (this does not alter the final trace length)"};
constinit cvar_t collision_extendtracelinelength = {
    0, "collision_extendtracelinelength", "1",
    "internal bias for traceline() zh builtin to account for collision_impactnudge (this does not alter the final "
    "trace length)"};
constinit cvar_t collision_extendtraceboxlength = {
    0, "collision_extendtraceboxlength", "1",
    "internal bias for tracebox() zh builtin to account for collision_impactnudge (this does not alter the final "
    "trace length)"};
// Read by Collision_TraceLineBrushFloat, which then sweeps two boxes without size in place of the
// line.
constinit cvar_t collision_debug_tracelineasbox = {
    0, "collision_debug_tracelineasbox", "0",
    "workaround for any bugs in Collision_TraceLineBrushFloat by using Collision_TraceBrushBrushFloat"};
constinit cvar_t collision_cache = {
    0, "collision_cache", "1", "store results of collision traces for next frame to reuse if possible (optimization)"};
constinit cvar_t collision_triangle_bevelsides = {
    0, "collision_triangle_bevelsides", "0", "generate sloped edge planes on triangles - if 0, see axialedgeplanes"};
// Looked at only when collision_triangle_bevelsides is 0; Collision_SideSettings and
// Collision_TriangleSideNormal both give that one precedence and must keep agreeing.
constinit cvar_t collision_triangle_axialsides = {
    0, "collision_triangle_axialsides", "1",
    "generate axially-aligned edge planes on triangles - otherwise use perpendicular edge planes"};
constinit cvar_t collision_bih_fullrecursion = {
    0, "collision_bih_fullrecursion", "0",
    "debugging option to disable the bih recursion optimizations by iterating the entire tree"};

// Null until Collision_Init makes the pool.
mempool_t *collision_cachepool = nullptr;

namespace {

// Compared with squared lengths, so the shortest usable cross is 1/2048 long. Nearly parallel
// edges fall below it; normalising their cross would blow rounding noise up into an arbitrary
// axis.
constexpr float COLLISION_EDGEAXIS_MINLENGTH2 = 1.0f / (1 << 22);   // shorter edge crosses give no axis
constexpr float COLLISION_PLANE_EPSILON = 1.0f / 16;                // on-plane distance of built brushes
constexpr float COLLISION_MERGE_DISTANCE2 = 1.0f / 16;              // brush points nearer than 0.25 merge
// Compared with the squared length of the cross of two edges, which is twice the area. A limit of
// 0.0001 is a cross length of 0.01, so triangles under 0.005 square units are dropped.
constexpr float COLLISION_TRIANGLE_MINAREA2 = 0.0001f;              // smaller normals are degenerate
constexpr float COLLISION_SNAP = 32;                                // triangle points snap to 1/32

cvar_t *const collision_variables[] = {
    &collision_impactnudge,          &collision_extendmovelength,    &collision_extendtracelinelength,
    &collision_extendtraceboxlength, &collision_debug_tracelineasbox, &collision_cache,
    &collision_triangle_bevelsides,  &collision_triangle_axialsides,  &collision_bih_fullrecursion,
};

// The sum is x plus y, then z. The lane code further down adds in the same order, and its results
// match these bit for bit only as long as neither side is rearranged.
inline float Collision_Dot(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The output must not be one of the inputs: out[0] is written before a[0] and b[0] are read for
// the other components.
inline void Collision_Cross(const float *a, const float *b, float *out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

inline void Collision_Subtract(const float *a, const float *b, float *out)
{
    out[0] = a[0] - b[0];
    out[1] = a[1] - b[1];
    out[2] = a[2] - b[2];
}

// Scales v to unit length; a zero vector stays zero.
inline void Collision_Normalize(float *v)
{
    // Without the test for zero the reciprocal would be infinite, and zero times infinity would
    // fill the vector with values that are not numbers.
    const float length2 = Collision_Dot(v, v);
    if (length2 == 0)
        return;
    const float ilength = 1 / std::sqrt(length2);
    v[0] *= ilength;
    v[1] *= ilength;
    v[2] *= ilength;
}

// Whether contents (with the texture concerned) count for the trace.
inline bool Collision_Counts(const trace_t *trace, int supercontents, const texture_t *texture)
{
    // The contents must share a bit with the hit mask and none with the skip mask. Contents 5
    // count for hit mask 4 and skip mask 0, but not once the skip mask is 1. A null texture passes
    // the material test.
    return (supercontents & trace->hitsupercontentsmask) && !(supercontents & trace->skipsupercontentsmask) &&
           (!texture || !(texture->currentmaterialflags & std::uint32_t(trace->skipmaterialflagsmask)));
}

// The largest projection of the points on normal, the first of equals; 0 without points.
inline float Collision_FurthestPoint(const float (*points)[3], int numpoints, const float *normal)
{
    if (numpoints == 0)
        return 0;
    // std::max keeps its first argument on a tie, so an earlier point wins over a later equal one.
    // This shows only in the sign of a zero, which Collision_LanesFurthest reproduces.
    float best = Collision_Dot(points[0], normal);
    for (int i = 1; i < numpoints; i++)
        best = std::max(best, Collision_Dot(points[i], normal));
    return best;
}

inline float Collision_Furthest(const collision_brush_t *brush, const float *normal)
{
    return Collision_FurthestPoint(brush->points, brush->numpoints, normal);
}

// The smallest projection of the brush's points on normal; 0 without points.
inline float Collision_Nearest(const collision_brush_t *brush, const float *normal)
{
    if (brush->numpoints == 0)
        return 0;
    float best = Collision_Dot(brush->points[0], normal);
    for (int i = 1; i < brush->numpoints; i++)
        best = std::min(best, Collision_Dot(brush->points[i], normal));
    return best;
}

// Along one axis: the moving brush's nearest point less the other brush's
// furthest, at the start and at the end of the move.
struct collision_axisdist_t {
    // Positive means a gap between the brushes along the axis, negative an overlap. A nearest
    // point at 10 against a furthest at 4 gives 6.
    float startdist, enddist;
    // The other brush's furthest projections, which the sweep reports as the distance of the
    // impact plane.
    float furthest_s, furthest_e;
};

// A brush passed for both moments is projected once when the two normals are
// equal (a still brush, a translated one).
inline collision_axisdist_t Collision_AxisDistances(const collision_brush_t *t0, const collision_brush_t *t1,
                                                    const collision_brush_t *b0, const collision_brush_t *b1,
                                                    const float *ns, const float *ne, bool samenormal)
{
    // The other brush is projected for its furthest point and the moving one for its nearest, so
    // one call tests one direction only; the opposite direction needs a call with the negated
    // normal.
    collision_axisdist_t d;
    d.furthest_s = Collision_Furthest(b0, ns);
    d.furthest_e = samenormal && b1 == b0 ? d.furthest_s : Collision_Furthest(b1, ne);
    const float nearest_s = Collision_Nearest(t0, ns);
    const float nearest_e = samenormal && t1 == t0 ? nearest_s : Collision_Nearest(t1, ne);
    d.startdist = nearest_s - d.furthest_s;
    d.enddist = nearest_e - d.furthest_e;
    return d;
}

// The running state of one separating-axis sweep.
struct collision_sweep_t {
    // Entry fractions lie between 0 and 1, so -1 stands for no axis entered yet.
    // Collision_SweepFinish tells a hit from a start inside by this value.
    float enterfrac = -1;
    // Drops below 1 once some axis is left during the move.
    float leavefrac = 1;
    // Real depths are zero or negative, so 1 cannot be mistaken for one.
    float depth = 1;                       // 1: no start depth found yet
    // Borrowed, not copied: the normal it points to has to stay alive and unchanged until
    // Collision_SweepFinish has read it.
    const float *depthnormal = nullptr;
    const texture_t *depthtexture = nullptr;
    // Kept apart from enterfrac: axes are compared by their true entry, and only the fraction
    // handed to the trace is backed off.
    float nudgedfrac = 0;                  // of the entering axis
    trace_plane_t impact;
    int hitz3surfaceflags = 0;
    const texture_t *hittexture = nullptr;
};

// One axis's start distance at or behind zero is a candidate start depth.
inline void Collision_SweepDepth(collision_sweep_t &s, float startdist, const float *normal, const texture_t *texture)
{
    // The shallowest overlap wins within one brush, being the shortest way out. Depths of -5, -2
    // and -3 in turn leave -2, and of equal depths the first keeps its normal.
    if (startdist <= 0 && (s.depth == 1 || startdist > s.depth)) {
        s.depth = startdist;
        s.depthnormal = normal;
        s.depthtexture = texture;
    }
}

// One axis of a sweep: startdist and enddist are the separations at the two
// moments along the start plane (ns, ds) and end plane (ne, de). False when the
// trace is to be left as it is. A line starting exactly on a plane is already
// behind it (lineaxis); a brush there enters through it.
template <bool lineaxis>
inline bool Collision_SweepAxis(collision_sweep_t &s, const trace_t *trace, float nudge, float startdist,
                                float enddist, const float *ns, float ds, const float *ne, float de,
                                int z3surfaceflags, const texture_t *texture)
{
    // The gap shrinks along this axis, so the move may enter here.
    if (startdist > enddist) {
        // A gap remains at the end, and it has only been shrinking, so the two never meet along
        // this axis and the whole sweep is a miss.
        if (enddist > 0)
            return false;
        // Already behind at the start and going deeper, so the axis limits neither entry nor exit.
        if (lineaxis ? startdist <= 0 : startdist < 0)
            return true;
        // A gap of 6 that ends as an overlap of 2 is used up at 6 / (6 + 2) = 0.75 of the move.
        const float f = startdist / (startdist - enddist);
        // Contact begins only when the last axis is entered, so an earlier entry adds nothing. An
        // equal one is ignored too, which makes the order of the axes decide the reported plane.
        if (f <= s.enterfrac)
            return true;
        // Entering here after having left another axis means that the two are never overlapped at
        // once, so it is a miss.
        if (f > s.leavefrac)
            return false;
        // The start gap is shortened by the nudge: 6 to -2 with a nudge of 0.03125 gives 5.96875 /
        // 8 = 0.74609375 instead of 0.75. The line form multiplies by a reciprocal and the brush
        // form divides; the two can round differently, so they are not interchangeable where exact
        // results matter.
        const float nudged = lineaxis ? (startdist - nudge) * (1 / (startdist - enddist))
                                      : (startdist - nudge) / (startdist - enddist);
        // The trace already has a hit at least as near, so this brush cannot improve it. A trace
        // must therefore come in with its fraction set, 1 for a fresh one.
        if (nudged >= trace->fraction)
            return false;
        s.enterfrac = f;
        s.nudgedfrac = nudged;
        // The plane at the moment of contact is blended from the start and end planes. It is not
        // normalised again, so its length is 1 only where the two normals agree.
        const float g = 1 - f;
        for (int k = 0; k < 3; k++)
            s.impact.normal[k] = g * ns[k] + f * ne[k];
        s.impact.dist = g * ds + f * de;
        s.hitz3surfaceflags = z3surfaceflags;
        s.hittexture = texture;
        return true;
    }
    // The gap is constant or growing. In front at the start means in front throughout, hence a
    // miss. For a brush this includes a distance of exactly 0, so one that rests on a face and
    // slides along it is not stopped by that face.
    if (lineaxis ? startdist > 0 : startdist >= 0)
        return false;
    // Behind for the whole move, so nothing is narrowed.
    if (enddist <= 0)
        return true;
    // An overlap of 2 that becomes a gap of 6 is left at -2 / (-2 - 6) = 0.25.
    const float f = startdist / (startdist - enddist);
    if (f < s.leavefrac) {
        s.leavefrac = f;
        // The first exit lies before the last entry, so there is no common span. An exit at the
        // very fraction of the entry still counts as contact.
        if (s.enterfrac > f)
            return false;
    }
    return true;
}

// Records the start-solid state of a start inside the brush.
void Collision_RecordStartSolid(trace_t *trace, int supercontents, float depth, const float *depthnormal,
                                const texture_t *depthtexture, bool leaves)
{
    // Recorded ahead of the mask test, so the trace also reports contents at its start that it
    // does not collide with.
    trace->startsupercontents |= supercontents;
    if (!Collision_Counts(trace, supercontents, depthtexture))
        return;
    trace->startsolid = 1;
    if (leaves)
        trace->allsolid = 1;
    trace->plane = {};
    // Between brushes the deepest overlap is kept, the reverse of the choice among one brush's
    // planes: a trace at -2 that meets a brush with -5 takes -5 along with its normal and texture.
    if (trace->startdepth > depth) {
        trace->startdepth = depth;
        for (int k = 0; k < 3; k++)
            trace->startdepthnormal[k] = depthnormal ? depthnormal[k] : 0;
        // Goes with the depth just stored; the two change together so that they describe the same
        // brush.
        trace->starttexture = depthtexture;
    }
}

// The end of both sweeps: a hit, or a start inside the brush.
void Collision_SweepFinish(trace_t *trace, const collision_sweep_t &s, int supercontents)
{
    // With no axis entered and no axis ruling the sweep out, the start was already behind all the
    // axes tried, which is a start inside.
    if (s.enterfrac > -1) {
        // The masks are tested only here because the texture concerned is that of the plane
        // finally entered, which is not known earlier.
        if (!Collision_Counts(trace, supercontents, s.hittexture))
            return;
        trace->hitsupercontents = supercontents;
        trace->hitz3surfaceflags = s.hitz3surfaceflags;
        trace->hittexture = s.hittexture;
        // A start closer than the nudge gives a negative value: a gap of 0.01 less 0.03125 is
        // below zero, and the trace then stops at 0 instead of moving backwards.
        trace->fraction = std::clamp(double(s.nudgedfrac), 0.0, 1.0);
        trace->plane = s.impact;
        return;
    }
    Collision_RecordStartSolid(trace, supercontents, s.depth, s.depthnormal, s.depthtexture, s.leavefrac < 1);
}

// The planes of one brush as sweep axes (kind a with the other brush, kind b
// with the moving brush): the moving brush's nearest point against the other's
// furthest. False when the trace is to be left as it is.
bool Collision_SweepPlaneAxes(collision_sweep_t &s, const trace_t *trace, float nudge,
                              const collision_brush_t *planes_start, const collision_brush_t *planes_end,
                              const collision_brush_t *t0, const collision_brush_t *t1,
                              const collision_brush_t *b0, const collision_brush_t *b1, bool depth)
{
    // Plane i of the start brush is paired with plane i of the end brush, so the two need the same
    // planes in the same order.
    for (int i = 0; i < planes_start->numplanes; i++) {
        const collision_plane_t &ps = planes_start->planes[i];
        const float *ns = ps.normal;
        const float *ne = planes_end->planes[i].normal;
        // This compares addresses, not values: it holds when one brush is given for both moments,
        // and then each brush that is likewise the same at both moments is projected once.
        const collision_axisdist_t d = Collision_AxisDistances(t0, t1, b0, b1, ns, ne, ns == ne);
        // The normal lies in the brush's own plane array, so the pointer kept as the start depth
        // outlives this loop.
        if (depth)
            Collision_SweepDepth(s, d.startdist, ns, ps.texture);
        // The reported plane distance is the projection of the brush's points, not the stored
        // dist, so the brush must have its points here.
        if (!Collision_SweepAxis<false>(s, trace, nudge, d.startdist, d.enddist, ns, d.furthest_s, ne, d.furthest_e,
                                        ps.z3surfaceflags, ps.texture))
            return false;
    }
    return true;
}

// The crosses of the two brushes' edge directions as sweep axes, both signs.
bool Collision_SweepEdgeAxes(collision_sweep_t &s, const trace_t *trace, float nudge, const collision_brush_t *t0,
                             const collision_brush_t *t1, const collision_brush_t *b0, const collision_brush_t *b1)
{
    const int nt = t0->numedgedirs;
    // Zero when either brush has no edge directions; the loop is then skipped and the division by
    // nt below is never reached.
    const int numaxes = 2 * nt * b0->numedgedirs;
    for (int k = 0; k < numaxes; k++) {
        // The lowest bit of k is the sign, the rest the pair, with the moving brush's edge
        // changing fastest. With nt = 3, k = 7 is pair 3: e = 0, f = 1, odd sign.
        // Collision_SweepBoxesTriangle walks its pairs in this same order.
        const int e = (k >> 1) % nt;
        const int f = (k >> 1) / nt;
        float ns[3], ne[3];
        // Swapping the operands negates the cross. Both directions are needed because an axis is
        // tested from one side only.
        if (k & 1) {
            Collision_Cross(t0->edgedirs[e], b0->edgedirs[f], ns);
            Collision_Cross(t1->edgedirs[e], b1->edgedirs[f], ne);
        } else {
            Collision_Cross(b0->edgedirs[f], t0->edgedirs[e], ns);
            Collision_Cross(b1->edgedirs[f], t1->edgedirs[e], ne);
        }
        // Has to come before the normalising. The axis is dropped if it degenerates at either
        // moment, since the sweep needs a direction at both.
        if (Collision_Dot(ns, ns) < COLLISION_EDGEAXIS_MINLENGTH2 ||
            Collision_Dot(ne, ne) < COLLISION_EDGEAXIS_MINLENGTH2)
            continue;
        Collision_Normalize(ns);
        Collision_Normalize(ne);
        // Compared by value here, as the two arrays are separate even when the edges are the same.
        const bool same = ns[0] == ne[0] && ns[1] == ne[1] && ns[2] == ne[2];
        const collision_axisdist_t d = Collision_AxisDistances(t0, t1, b0, b1, ns, ne, same);
        // An edge axis belongs to no plane, so a hit on it reports the flags and texture of the
        // whole brush. No start depth is taken from it: ns lasts only for this turn of the loop.
        if (!Collision_SweepAxis<false>(s, trace, nudge, d.startdist, d.enddist, ns, d.furthest_s, ne, d.furthest_e,
                                        b0->z3surfaceflags, b0->texture))
            return false;
    }
    return true;
}

} // namespace

// Registers the variables before anything else, then makes the pool and starts the cache with
// nothing remembered.
void Collision_Init()
{
    for (cvar_t *var : collision_variables)
        Cvar_RegisterVariable(var);
    collision_cachepool = Mem_AllocPool("collision cache", 0, nullptr);
    Collision_Cache_Forget();
    Collision_Cache_Reset(1);
}

// The struck brush's planes come first and alone supply start depths; the moving brush's planes
// and the edge crosses follow. As the first of equal entries is reported, reordering these steps
// changes which plane a trace returns. Each early return leaves the trace exactly as it came in.
void Collision_TraceBrushBrushFloat(trace_t *trace, const collision_brush_t *thisbrush_start,
                                    const collision_brush_t *thisbrush_end, const collision_brush_t *brush_start,
                                    const collision_brush_t *brush_end)
{
    const collision_brush_t *t0 = thisbrush_start, *t1 = thisbrush_end;
    const collision_brush_t *b0 = brush_start, *b1 = brush_end;
    const float nudge = collision_impactnudge.value;
    collision_sweep_t s;
    if (!Collision_SweepPlaneAxes(s, trace, nudge, b0, b1, t0, t1, b0, b1, true))
        return;
    // An axial box against a brush with its axial planes is separated, if at
    // all, along one of those planes.
    if (!(t0->isaabb && b0->hasaabbplanes)) {
        if (!Collision_SweepPlaneAxes(s, trace, nudge, t0, t1, t0, t1, b0, b1, false))
            return;
        if (!Collision_SweepEdgeAxes(s, trace, nudge, t0, t1, b0, b1))
            return;
    }
    Collision_SweepFinish(trace, s, b0->supercontents);
}

void Collision_TraceLineBrushFloat(trace_t *trace, const float *linestart, const float *lineend,
                                   const collision_brush_t *brush_start, const collision_brush_t *brush_end)
{
    // Boxes without size become brushes of a single point, so the struck brush's planes remain as
    // the axes. The holders stay in scope for the call because the brushes point into them.
    if (collision_debug_tracelineasbox.value != 0) {
        collision_boxbrush_t from, to;
        Collision_BrushForBox(&from, linestart, linestart, 0, 0, nullptr);
        Collision_BrushForBox(&to, lineend, lineend, 0, 0, nullptr);
        Collision_TraceBrushBrushFloat(trace, &from.brush, &to.brush, brush_start, brush_end);
        return;
    }
    const float nudge = collision_impactnudge.value;
    collision_sweep_t s;
    for (int i = 0; i < brush_start->numplanes; i++) {
        const collision_plane_t &ps = brush_start->planes[i];
        const collision_plane_t &pe = brush_end->planes[i];
        // Measured against the stored plane distance, not the brush's points, so this path also
        // serves a brush that has planes but no points, as Collision_ClipTraceToBox makes it.
        const float d1 = Collision_Dot(ps.normal, linestart) - ps.dist;
        // The end of the line is measured against the end brush's plane, which accounts for a
        // brush that moves or turns during the trace.
        const float d2 = Collision_Dot(pe.normal, lineend) - pe.dist;
        Collision_SweepDepth(s, d1, ps.normal, ps.texture);
        if (!Collision_SweepAxis<true>(s, trace, nudge, d1, d2, ps.normal, ps.dist, pe.normal, pe.dist,
                                       ps.z3surfaceflags, ps.texture))
            return;
    }
    Collision_SweepFinish(trace, s, brush_start->supercontents);
}

// Points on the surface count as inside, for the box as well as for the planes. The box is tried
// first as a cheap rejection.
bool Collision_PointInsideBrush(const float *point, const collision_brush_t *brush)
{
    // Written as a negated range test so that a coordinate that is not a number is rejected too.
    for (int k = 0; k < 3; k++)
        if (!(brush->mins[k] <= point[k] && point[k] <= brush->maxs[k]))
            return false;
    for (int i = 0; i < brush->numplanes; i++)
        if (Collision_Dot(brush->planes[i].normal, point) > brush->planes[i].dist)
            return false;
    return true;
}

// A test of one position: being in front of a single plane ends it with the trace unchanged.
// Otherwise the start is recorded as solid with its shallowest depth, and the fraction is not
// touched.
void Collision_TracePointBrush(trace_t *trace, const float *point, const collision_brush_t *brush)
{
    collision_sweep_t s;
    for (int i = 0; i < brush->numplanes; i++) {
        const collision_plane_t &plane = brush->planes[i];
        const float d = Collision_Dot(plane.normal, point) - plane.dist;
        if (d > 0)
            return;
        Collision_SweepDepth(s, d, plane.normal, plane.texture);
    }
    Collision_RecordStartSolid(trace, brush->supercontents, s.depth, s.depthnormal, s.depthtexture, true);
}

// The brush points into the holder's own arrays, so the holder must outlive it, and a plain copy
// of the holder would still refer to the first one's storage.
void Collision_BrushForBox(collision_boxbrush_t *holder, const float *mins, const float *maxs, int supercontents,
                           int z3surfaceflags, const texture_t *texture)
{
    std::fill(&holder->points[0][0], &holder->points[0][0] + 8 * 3, 0.0f);
    std::fill(&holder->edgedirs[0][0], &holder->edgedirs[0][0] + 3 * 3, 0.0f);
    std::fill(holder->planes, holder->planes + 6, collision_plane_t{});
    collision_brush_t &brush = holder->brush;
    brush = {};
    brush.isaabb = 1;
    brush.hasaabbplanes = 1;
    brush.points = holder->points;
    brush.edgedirs = holder->edgedirs;
    brush.planes = holder->planes;
    // A difference on one axis is enough for the full set, so a flat box still gets 8 corners and
    // 6 planes. Only a box without any size becomes a single point.
    if (mins[0] != maxs[0] || mins[1] != maxs[1] || mins[2] != maxs[2]) {
        brush.numpoints = 8;
        brush.numedgedirs = 3;
        brush.numplanes = 6;
        for (int i = 0; i < 8; i++) {
            // Bits 0, 1 and 2 of the index choose maxs on x, y and z: corner 5 is maxs x, mins y,
            // maxs z. Corner 0 is thus all mins and corner 7 all maxs, which Collision_IsBoxBrush
            // checks and the lane code relies on.
            holder->points[i][0] = i & 1 ? maxs[0] : mins[0];
            holder->points[i][1] = i & 2 ? maxs[1] : mins[1];
            holder->points[i][2] = i & 4 ? maxs[2] : mins[2];
        }
        for (int axis = 0; axis < 3; axis++) {
            for (int k = 0; k < 3; k++)
                holder->edgedirs[axis][k] = axis == k ? 1.0f : 0.0f;
            for (int side = 0; side < 2; side++) {
                // The order is -x, +x, -y, +y, -z, +z; of faces entered at the same fraction the
                // earlier one is reported.
                collision_plane_t &plane = holder->planes[axis * 2 + side];
                plane.texture = texture;
                plane.z3surfaceflags = z3surfaceflags;
                plane.normal[axis] = side ? 1.0f : -1.0f;
                // On the low side the normal is -1, so the distance changes sign as well: mins of
                // -16 gives a distance of 16.
                plane.dist = side ? maxs[axis] : -mins[axis];
            }
        }
    } else {
        brush.numpoints = 1;
        for (int k = 0; k < 3; k++)
            holder->points[0][k] = mins[k];
    }
    brush.supercontents = supercontents;
    brush.z3surfaceflags = z3surfaceflags;
    brush.texture = texture;
    for (int k = 0; k < 3; k++) {
        // One unit of slack on each side, as Collision_SetBrushBox gives, so that culling by this
        // box does not lose contacts at the surface.
        brush.mins[k] = mins[k] - 1;
        brush.maxs[k] = maxs[k] + 1;
    }
}

// Turns a box moving against a box into a line against a grown box: each face is pushed out by the
// moving box's extent towards it. This resets the trace, so hits from earlier calls are not
// carried over.
void Collision_ClipTraceToBox(trace_t *trace, const float *cmins, const float *cmaxs, const float *start,
                              const float *mins, const float *maxs, const float *end, int hitsupercontentsmask,
                              int skipsupercontentsmask, int skipmaterialflagsmask, int boxsupercontents,
                              int boxz3surfaceflags, const texture_t *boxtexture)
{
    // +x first, unlike Collision_BrushForBox: of planes entered at the same
    // fraction the first is reported.
    collision_plane_t planes[6];
    for (int axis = 0; axis < 3; axis++) {
        collision_plane_t &high = planes[axis * 2];
        collision_plane_t &low = planes[axis * 2 + 1];
        high.normal[axis] = 1;
        // With cmaxs at 32 and the moving box's mins at -16, the face lies at 48: the origin of
        // the moving box stops there when its low side touches 32.
        high.dist = cmaxs[axis] - mins[axis];
        low.normal[axis] = -1;
        // With maxs at 16 and cmins at -32 the distance is 48 on the negated normal, which puts
        // the face at -48.
        low.dist = maxs[axis] - cmins[axis];
        for (collision_plane_t *plane : {&high, &low}) {
            plane->texture = boxtexture;
            plane->z3surfaceflags = boxz3surfaceflags;
        }
    }
    collision_brush_t brush;
    brush.supercontents = boxsupercontents;
    brush.numplanes = 6;
    brush.planes = planes;
    brush.isaabb = 1;
    brush.hasaabbplanes = 1;
    *trace = {};
    // Needed before the sweep, which rejects an entry that is not below the current fraction; the
    // 0 of a cleared trace would shut out hits.
    trace->fraction = 1;
    trace->hitsupercontentsmask = hitsupercontentsmask;
    trace->skipsupercontentsmask = skipsupercontentsmask;
    trace->skipmaterialflagsmask = skipmaterialflagsmask;
    Collision_TraceLineBrushFloat(trace, start, end, &brush, &brush);
}

// Also resets the trace. A point on the surface counts as inside, and neither a depth nor a plane
// is worked out.
void Collision_ClipPointToBox(trace_t *trace, const float *cmins, const float *cmaxs, const float *point,
                              int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask,
                              int boxsupercontents)
{
    *trace = {};
    trace->fraction = 1;
    trace->hitsupercontentsmask = hitsupercontentsmask;
    trace->skipsupercontentsmask = skipsupercontentsmask;
    trace->skipmaterialflagsmask = skipmaterialflagsmask;
    for (int k = 0; k < 3; k++)
        if (!(cmins[k] <= point[k] && point[k] <= cmaxs[k]))
            return;
    // Set whatever the masks say, just as Collision_RecordStartSolid does.
    trace->startsupercontents = boxsupercontents;
    if ((boxsupercontents & hitsupercontentsmask) && !(boxsupercontents & skipsupercontentsmask))
        trace->allsolid = trace->startsolid = 1;
}

namespace {

// The working storage of one brush build, all on the stack.
struct collision_brushbuild_t {
    // Only the first numpoints entries of points hold values, and likewise for the other arrays
    // and their counts; the rest is uninitialised.
    int numpoints = 0;
    float points[COLLISION_MAXBRUSHPOINTS][3];
    int numedgedirs = 0;
    float edgedirs[COLLISION_MAXBRUSHEDGEDIRS][3];
    int numelements = 0;
    // Three point indices per triangle.
    int elements[COLLISION_MAXBRUSHELEMENTS];
    // Cleared by the first plane that keeps a polygon and whose normal is not along one axis.
    bool isaabb = true;
};

// Only prints; the caller still has to give up the build itself.
void Collision_RefuseBrush(const char *message)
{
    Con_DevPrint(message);
}

void Collision_PrintBrushCounts(const char *what, const collision_brushbuild_t &build, int numplanes)
{
    Con_DevPrintf("Collision_NewBrushFromPlanes: %s: %i triangles, %i planes (input was %i planes), %i vertices\n",
                  what, build.numelements / 3, numplanes, numplanes, build.numpoints);
}

// Clips the quad of plane j by every other plane, keeping what lies behind
// them; returns the full point count, of which at most 64 are in the result.
int Collision_PolygonForPlane(int numplanes, const collision_plane_t *planes, int j, double quadsize,
                              double (*&result)[3], double (&buffers)[2][COLLISION_MAXPOLYGONPOINTS][3])
{
    const collision_plane_t &plane = planes[j];
    PolygonD_QuadForPlane(buffers[0][0], plane.normal[0], plane.normal[1], plane.normal[2], plane.dist, quadsize);
    int current = 0, numpoints = 4;
    // Stops early when the polygon is clipped away or no longer fits. The count is returned as it
    // is, so the caller can tell the cases apart: below 3 is no face, above the maximum is a
    // refusal.
    for (int k = 0; k < numplanes && numpoints >= 3 && numpoints <= COLLISION_MAXPOLYGONPOINTS; k++) {
        if (k == j)
            continue;
        const collision_plane_t &clip = planes[k];
        // The plane is passed negated so that the half kept is the one behind it. Source and
        // target have to be different buffers.
        PolygonD_Divide(numpoints, buffers[current][0], COLLISION_MAXPOLYGONPOINTS, buffers[!current][0], &numpoints,
                        0, -clip.normal[0], -clip.normal[1], -clip.normal[2], -clip.dist, 1.0 / 16, nullptr,
                        nullptr, nullptr);
        current = !current;
    }
    // Points into the caller's buffers, which the next plane's call overwrites, so the polygon
    // must be used up before then.
    result = buffers[current];
    return numpoints;
}

// Warns once when some point of the polygon lies on fewer than 3 planes.
void Collision_CheckPolygonCorners(int numplanes, const collision_plane_t *planes, int numpoints,
                                   const double (*points)[3])
{
    // Only a message for developers: the build goes on with the polygon as it is.
    for (int i = 0; i < numpoints; i++) {
        int on = 0;
        for (int k = 0; k < numplanes; k++) {
            const collision_plane_t &plane = planes[k];
            const double d = plane.normal[0] * points[i][0] + plane.normal[1] * points[i][1] +
                             plane.normal[2] * points[i][2] - plane.dist;
            on += std::fabs(d) < 1.0 / 16;
        }
        if (on < 3) {
            Con_DevPrint("Collision_NewBrushFromPlanes: warning: polygon point does not lie on at least 3 planes\n");
            return;
        }
    }
}

// The index of the brush point the polygon point merges with, appended when
// none is near; -1 when the points are full.
int Collision_AddBrushPoint(collision_brushbuild_t &build, const double *point)
{
    // The planes of a corner each yield their own slightly different copy of it; merging makes
    // them one brush point. The first copy stays where it is and later ones take its index. At 0.2
    // apart the square is 0.04, under 0.0625, so they merge; at exactly 0.25 they do not.
    const float p[3] = {float(point[0]), float(point[1]), float(point[2])};
    for (int i = 0; i < build.numpoints; i++) {
        float delta[3];
        Collision_Subtract(p, build.points[i], delta);
        if (Collision_Dot(delta, delta) < COLLISION_MERGE_DISTANCE2)
            return i;
    }
    // Checked after the search, so a full array still accepts points that merge.
    if (build.numpoints >= COLLISION_MAXBRUSHPOINTS)
        return -1;
    std::copy(p, p + 3, build.points[build.numpoints]);
    return build.numpoints++;
}

// Adds the direction unless one stored is within 0.999 of it or its opposite;
// false when the directions are full.
bool Collision_AddEdgeDir(collision_brushbuild_t &build, const float *dir)
{
    // Opposite directions count as the same because the sweep tries both signs of each cross
    // anyway. A dot product of 0.999 is an angle of about 2.6 degrees, and it measures that only
    // because dir arrives normalised.
    for (int i = 0; i < build.numedgedirs; i++)
        if (std::fabs(Collision_Dot(build.edgedirs[i], dir)) >= 0.999f)
            return true;
    if (build.numedgedirs >= COLLISION_MAXBRUSHEDGEDIRS)
        return false;
    std::copy(dir, dir + 3, build.edgedirs[build.numedgedirs++]);
    return true;
}

// Adds one plane's polygon: its points, its triangle fan and its edge directions.
bool Collision_AddPolygon(collision_brushbuild_t &build, int numpoints, const double (*points)[3])
{
    // On false the build is left partly filled, so the caller has to abandon it. Room for the
    // elements must have been checked beforehand, as nothing here does.
    int indices[COLLISION_MAXPOLYGONPOINTS];
    for (int i = 0; i < numpoints; i++) {
        indices[i] = Collision_AddBrushPoint(build, points[i]);
        if (indices[i] < 0) {
            Collision_RefuseBrush(
                "Collision_NewBrushFromPlanes: failed to build collision brush: too many points for buffer\n");
            return false;
        }
    }
    // A fan around the first point: a quad gives 0 1 2 and 0 2 3, in general 3 * numpoints - 6
    // elements, the figure Collision_NewBrushFromPlanes checks against the capacity.
    for (int i = 2; i < numpoints; i++) {
        build.elements[build.numelements++] = indices[0];
        build.elements[build.numelements++] = indices[i - 1];
        build.elements[build.numelements++] = indices[i];
    }
    for (int i = 0; i < numpoints; i++) {
        const double *p = points[i];
        // For the first point this wraps round to the last one, which closes the outline.
        const double *before = points[i ? i - 1 : numpoints - 1];
        // Taken from the polygon's own points, before merging, and subtracted in double precision
        // before being narrowed.
        float dir[3] = {float(before[0] - p[0]), float(before[1] - p[1]), float(before[2] - p[2])};
        Collision_Normalize(dir);
        if (!Collision_AddEdgeDir(build, dir)) {
            Collision_RefuseBrush(
                "Collision_NewBrushFromPlanes: failed to build collision brush: too many edgedirs for buffer\n");
            return false;
        }
    }
    return true;
}

// A plane that bounds the brush passes through its furthest point. One more than 1/16 away from it
// is reported and nothing is changed.
void Collision_CheckPlaneDistances(const collision_brush_t *brush)
{
    for (int i = 0; i < brush->numplanes; i++) {
        const collision_plane_t &plane = brush->planes[i];
        const float d = Collision_Furthest(brush, plane.normal);
        if (std::fabs(plane.dist - d) > COLLISION_PLANE_EPSILON)
            Con_DevPrintf("plane %f %f %f %f mismatches dist %f\n", plane.normal[0], plane.normal[1],
                          plane.normal[2], plane.dist, d);
    }
}

// The culling box from the six axial planes when the first six planes hold
// them, else from the points; grown by 1 on every side.
void Collision_SetBrushBox(collision_brush_t *brush)
{
    // One bit per side, the low side of an axis at axis * 2 and the high side at the next, so 0x3f
    // means that all six were found.
    int found = 0;
    for (int i = 0; i < std::min(6, brush->numplanes); i++) {
        const collision_plane_t &plane = brush->planes[i];
        for (int axis = 0; axis < 3; axis++) {
            const float *n = plane.normal;
            // Only exact axial normals count; one that is slightly tilted would place the side
            // wrongly.
            if (n[(axis + 1) % 3] != 0 || n[(axis + 2) % 3] != 0)
                continue;
            if (n[axis] == 1) {
                brush->maxs[axis] = plane.dist;
                found |= 1 << (axis * 2 + 1);
            } else if (n[axis] == -1) {
                brush->mins[axis] = -plane.dist;
                found |= 1 << (axis * 2);
            }
        }
    }
    // A partial set is not used: the points then replace all six sides, including those already
    // taken from planes.
    if (found != 0x3f && brush->numpoints > 0) {
        std::copy(brush->points[0], brush->points[0] + 3, brush->mins);
        std::copy(brush->points[0], brush->points[0] + 3, brush->maxs);
        for (int i = 1; i < brush->numpoints; i++)
            for (int k = 0; k < 3; k++) {
                brush->mins[k] = std::min(brush->mins[k], brush->points[i][k]);
                brush->maxs[k] = std::max(brush->maxs[k], brush->points[i][k]);
            }
    }
    for (int k = 0; k < 3; k++) {
        brush->mins[k] -= 1;
        brush->maxs[k] += 1;
    }
}

void Collision_PrintBrush(const collision_brush_t *brush)
{
    Con_Printf("3 %s\n%i\n", "unnamed", brush->numpoints);
    for (int i = 0; i < brush->numpoints; i++)
        Con_Printf("%f %f %f\n", brush->points[i][0], brush->points[i][1], brush->points[i][2]);
    Con_Printf("4\n%i\n", brush->numplanes);
    for (int i = 0; i < brush->numplanes; i++) {
        const collision_plane_t &plane = brush->planes[i];
        Con_Printf("%f %f %f %f\n", plane.normal[0], plane.normal[1], plane.normal[2], plane.dist);
    }
}

} // namespace

// Returns null when there are too few or too many planes or when a build buffer is full. Otherwise
// the result holds copies of the planes and keeps none of the caller's arrays, though the texture
// pointer is stored as given.
collision_brush_t *Collision_NewBrushFromPlanes(mempool_t *pool, int numplanes, const collision_plane_t *planes,
                                                int supercontents, int z3surfaceflags, const texture_t *texture,
                                                int hasaabbplanes)
{
    collision_brushbuild_t build;
    if (numplanes > COLLISION_MAXBRUSHPLANES) {
        Collision_RefuseBrush(
            "Collision_NewBrushFromPlanes: failed to build collision brush: too many planes for buffer\n");
        return nullptr;
    }
    if (numplanes < 1) {
        Collision_PrintBrushCounts("failed to build collision brush", build, numplanes);
        return nullptr;
    }
    double maxdist = 0;
    for (int j = 0; j < numplanes; j++)
        maxdist = std::max(maxdist, std::fabs(double(planes[j].dist)));
    // The starting quad must reach well beyond the brush or its own border would show up as false
    // edges. It grows with the furthest plane: a distance of 1000 gives 1024 * floor(5.90625) =
    // 5120, and 0 gives 2048.
    const double quadsize = 1024 * std::floor(maxdist / 256 + 2);

    double buffers[2][COLLISION_MAXPOLYGONPOINTS][3];
    for (int j = 0; j < numplanes; j++) {
        double(*polygon)[3] = nullptr;
        const int numpoints = Collision_PolygonForPlane(numplanes, planes, j, quadsize, polygon, buffers);
        // A plane that touches the solid nowhere yields no polygon, but it is still copied into
        // the brush with the others.
        if (numpoints < 3)
            continue;
        // The count can exceed what the buffer holds, so it is cut down before the points are
        // read.
        Collision_CheckPolygonCorners(numplanes, planes, std::min(numpoints, COLLISION_MAXPOLYGONPOINTS), polygon);
        if (numpoints > COLLISION_MAXPOLYGONPOINTS) {
            Collision_RefuseBrush(
                "Collision_NewBrushFromPlanes: failed to build collision brush: too many points for buffer\n");
            return nullptr;
        }
        // Counts the elements this polygon's fan is about to add, 9 for five points;
        // Collision_AddPolygon writes them without a check of its own.
        if (build.numelements + 3 * numpoints - 6 > COLLISION_MAXBRUSHELEMENTS) {
            Collision_RefuseBrush("Collision_NewBrushFromPlanes: failed to build collision brush: too many triangle "
                                  "elements for buffer\n");
            return nullptr;
        }
        if (!Collision_AddPolygon(build, numpoints, polygon))
            return nullptr;
        // Reached only by planes that contribute a face, so a redundant sloped plane does not
        // spoil the axial flag.
        const float *n = planes[j].normal;
        if ((n[0] != 0) + (n[1] != 0) + (n[2] != 0) > 1)
            build.isaabb = false;
    }
    // Three planes cannot enclose a volume. This test comes after the clipping, so the message can
    // include the counts reached.
    if (numplanes < 4) {
        Collision_PrintBrushCounts("failed to build collision brush", build, numplanes);
        return nullptr;
    }
    // A tetrahedron, the smallest solid, has 4 triangles (12 elements) and 4 points. Anything
    // below that is reported, but the brush is still made.
    if (build.numelements < 12 || build.numpoints < 4)
        Collision_PrintBrushCounts("unable to rebuild triangles/points for collision brush", build, numplanes);

    // One block: the brush, then its planes, points, edge directions and elements.
    const std::size_t planesat = sizeof(collision_brush_t);
    // The parts run from the strictest alignment to the least, the records with pointers before
    // the floats and ints, so the offsets need no padding. Each offset builds on the one before,
    // and a new part has to be added to the size too.
    const std::size_t pointsat = planesat + sizeof(collision_plane_t) * std::size_t(numplanes);
    const std::size_t edgedirsat = pointsat + sizeof(float[3]) * std::size_t(build.numpoints);
    const std::size_t elementsat = edgedirsat + sizeof(float[3]) * std::size_t(build.numedgedirs);
    const std::size_t size = elementsat + sizeof(int) * std::size_t(build.numelements);
    // A single allocation, so the brush and its arrays live and go together; the arrays must not
    // be released on their own.
    auto *block = static_cast<unsigned char *>(Mem_Alloc(pool, nullptr, size));
    auto *brush = new (block) collision_brush_t;
    brush->planes = new (block + planesat) collision_plane_t[numplanes];
    brush->points = new (block + pointsat) float[build.numpoints][3];
    brush->edgedirs = new (block + edgedirsat) float[build.numedgedirs][3];
    brush->elements = new (block + elementsat) int[build.numelements];
    std::copy(planes, planes + numplanes, brush->planes);
    std::copy(&build.points[0][0], &build.points[0][0] + 3 * build.numpoints, &brush->points[0][0]);
    std::copy(&build.edgedirs[0][0], &build.edgedirs[0][0] + 3 * build.numedgedirs, &brush->edgedirs[0][0]);
    std::copy(build.elements, build.elements + build.numelements, brush->elements);
    brush->isaabb = build.isaabb;
    // Taken on the caller's word and not checked here. When set, a sweep of an axial box tries
    // this brush's planes and no other axes, so a brush lacking its axial planes would be hit too
    // early.
    brush->hasaabbplanes = hasaabbplanes;
    brush->supercontents = supercontents;
    brush->numplanes = numplanes;
    brush->numedgedirs = build.numedgedirs;
    brush->numpoints = build.numpoints;
    brush->numtriangles = build.numelements / 3;
    brush->z3surfaceflags = z3surfaceflags;
    brush->texture = texture;
    // The checks and the box read the points and planes through the brush, so they come after the
    // copies and counts are in place.
    Collision_CheckPlaneDistances(brush);
    Collision_SetBrushBox(brush);
    Collision_ValidateBrush(brush);
    return brush;
}

// Reports problems on the console and changes nothing; the brush is used as it stands whatever is
// found here.
void Collision_ValidateBrush(const collision_brush_t *brush)
{
    bool printbrush = false;
    if (!brush->numpoints) {
        Con_Print("Collision_ValidateBrush: brush with no points!\n");
        printbrush = true;
    }
    // Without planes the point tests mean nothing and would report the points as lying on all
    // planes, so it ends here.
    if (!brush->numplanes) {
        if (printbrush)
            Collision_PrintBrush(brush);
        return;
    }
    for (int i = 0; i < brush->numplanes; i++) {
        const collision_plane_t &plane = brush->planes[i];
        // A squared length, so this flags normals shorter than 0.01.
        if (Collision_Dot(plane.normal, plane.normal) < 0.0001f)
            Con_Printf("Collision_ValidateBrush: plane #%i (%f %f %f %f) is degenerate\n", i, plane.normal[0],
                       plane.normal[1], plane.normal[2], plane.dist);
    }
    bool insufficient = false;
    int offplane = 0;
    for (int p = 0; p < brush->numpoints; p++) {
        const float *point = brush->points[p];
        int on = 0;
        for (int i = 0; i < brush->numplanes; i++) {
            const collision_plane_t &plane = brush->planes[i];
            const float d = Collision_Dot(plane.normal, point) - plane.dist;
            // Signed, so only points outside are reported here, while the count below uses the
            // absolute distance. A point 1 unit behind a plane is normal and simply not on it.
            if (d > COLLISION_PLANE_EPSILON) {
                Con_Printf("Collision_ValidateBrush: point #%i (%f %f %f) infront of plane #%i (%f %f %f %f)\n", p,
                           point[0], point[1], point[2], i, plane.normal[0], plane.normal[1], plane.normal[2],
                           plane.dist);
                printbrush = true;
            }
            if (std::fabs(d) <= COLLISION_PLANE_EPSILON)
                on++;
            else
                offplane++;
        }
        insufficient |= on < 3;
    }
    if (insufficient)
        Con_Print("Collision_ValidateBrush: some points have insufficient planes, every point must be on at least 3 "
                  "planes to form a corner.\n");
    // Stays 0 when no point was off any plane: a flat brush, and also one without points.
    if (!offplane)
        Con_Print("Collision_ValidateBrush: all points lie on all planes (degenerate, no brush volume!)\n");
    if (!offplane || insufficient || printbrush)
        Collision_PrintBrush(brush);
}

namespace {

// Which side planes Collision_TriangleSideNormal makes: sloped, axial or plain.
std::uint8_t Collision_SideSettings()
{
    // The number records which style was in force, so that side normals made ahead of time can be
    // recognised as out of date after the variables change. It must follow the same precedence as
    // Collision_TriangleSideNormal.
    if (collision_triangle_bevelsides.integer)
        return 1;
    return collision_triangle_axialsides.integer ? 2 : 0;
}

// The normal of a triangle side plane along edge e, by the chosen side style.
void Collision_TriangleSideNormal(const float *e, const float *n, float *out)
{
    if (collision_triangle_bevelsides.integer) {
        float m[3];
        // With the edges of Collision_TriangleEdges, the edge crossed with the triangle's normal
        // points out of the triangle.
        Collision_Cross(e, n, m);
        // Both parts must have unit length before they are added; only then does the side lean 45
        // degrees towards the front whatever the length of the edge.
        Collision_Normalize(m);
        for (int k = 0; k < 3; k++)
            out[k] = m[k] + n[k];
    } else if (collision_triangle_axialsides.integer) {
        const float ax = std::fabs(n[0]), ay = std::fabs(n[1]), az = std::fabs(n[2]);
        // The axis the triangle faces most. On ties x comes before y and y before z, so the choice
        // is the same each time for the same normal.
        const int axis = az > std::max(ax, ay) ? 2 : ay > ax ? 1 : 0;
        float v[3] = {0, 0, 0};
        // Takes the sign of the triangle's normal so that the side still points outwards for
        // triangles facing the negative way.
        v[axis] = n[axis] < 0 ? -1.0f : 1.0f;
        float flat[3] = {e[0], e[1], e[2]};
        // Flattening the edge makes the side plane run parallel to the chosen axis while it still
        // contains the edge. For e = (3, 4, 5) and a normal mostly along +z the cross of (3, 4, 0)
        // with (0, 0, 1) is (4, -3, 0), then (0.8, -0.6, 0).
        flat[axis] = 0;
        Collision_Cross(flat, v, out);
    } else {
        Collision_Cross(e, n, out);
    }
    Collision_Normalize(out);
}

// Developer check of a freshly built triangle brush.
[[gnu::noinline]] void Collision_CheckTriangleBrush(const collision_brush_t *brush)
{
    Collision_ValidateBrush(brush);
    for (int i = 0; i < brush->numplanes; i++)
        for (int p = 0; p < brush->numpoints; p++)
            if (Collision_Dot(brush->planes[i].normal, brush->points[p]) >
                brush->planes[i].dist + COLLISION_PLANE_EPSILON)
                Con_DevPrintf("Error in brush plane generation, plane %i\n", i);
}

inline float Collision_Snap(float v)
{
    // Rounds to the nearest 1/32 with halves going up: 1.02 * 32 + 0.5 = 33.14, so 33 / 32 =
    // 1.03125. floor instead of a cast keeps the rule the same for negative coordinates.
    return std::floor(v * COLLISION_SNAP + 0.5f) * (1 / COLLISION_SNAP);
}

// A triangle brush on the holder's storage with the surface on it and its planes.
void Collision_InitTriangleBrush(collision_trianglebrush_t *holder, int supercontents, int z3surfaceflags,
                                 const texture_t *texture)
{
    // Everything that does not depend on the corners is set here, once; a mesh sweep then reuses
    // the holder for its triangles. The plane builder writes normals and distances but neither
    // texture nor flags, so those must be in place first.
    collision_brush_t &brush = holder->brush;
    brush.numpoints = 3;
    brush.numedgedirs = 3;                 // kept by a degenerate triangle, which has no planes
    brush.points = holder->points;
    brush.edgedirs = holder->edgedirs;
    brush.planes = holder->planes;
    brush.supercontents = supercontents;
    brush.z3surfaceflags = z3surfaceflags;
    brush.texture = texture;
    for (collision_plane_t &plane : holder->planes) {
        plane.texture = texture;
        plane.z3surfaceflags = z3surfaceflags;
    }
}

void Collision_SnapTriangle(float (*points)[3], const float *p0, const float *p1, const float *p2)
{
    // Normals, edges and planes are derived after this, from the snapped points, so that they fit
    // each other exactly.
    const float *corners[3] = {p0, p1, p2};
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++)
            points[i][k] = Collision_Snap(corners[i][k]);
}

// The unit normal of the triangle; false when it is degenerate.
bool Collision_TriangleNormal(const float (*points)[3], float *n)
{
    float a[3], b[3];
    Collision_Subtract(points[0], points[1], a);
    Collision_Subtract(points[2], points[1], b);
    Collision_Cross(a, b, n);
    // Two legs of 1/8 cross to 1/64, squared about 0.00024, and pass; legs of 1/32 are far below
    // the limit. On false n holds the raw cross and is not to be used as a normal.
    if (Collision_Dot(n, n) < COLLISION_TRIANGLE_MINAREA2)
        return false;
    Collision_Normalize(n);
    return true;
}

// The edge directions of a triangle brush: p2 - p0, p0 - p1, p1 - p2.
void Collision_TriangleEdges(const float (*points)[3], float (*edgedirs)[3])
{
    // Collision_BuildTriangleBrushPlanes picks a corner on each edge by this order, and prepared
    // side normals are stored in it, so the three places change together.
    Collision_Subtract(points[2], points[0], edgedirs[0]);
    Collision_Subtract(points[0], points[1], edgedirs[1]);
    Collision_Subtract(points[1], points[2], edgedirs[2]);
}

// Sweeps the brush against the triangle, its points snapped to the grid.
void Collision_SweepTriangle(trace_t *trace, const collision_brush_t *thisbrush_start,
                             const collision_brush_t *thisbrush_end, collision_trianglebrush_t *holder,
                             const float *p0, const float *p1, const float *p2)
{
    Collision_SnapTriangle(holder->points, p0, p1, p2);
    // These matter for a degenerate triangle, where the plane builder returns before writing any
    // directions; for a sound one it replaces them.
    for (int i = 0; i < 3; i++)
        Collision_Subtract(holder->points[(i + 1) % 3], holder->points[i], holder->edgedirs[i]);
    Collision_BuildTriangleBrushPlanes(&holder->brush);
    // The same brush stands for both moments, as the triangle does not move.
    Collision_TraceBrushBrushFloat(trace, thisbrush_start, thisbrush_end, &holder->brush, &holder->brush);
}

inline bool Collision_BoxesTouch(const float *amins, const float *amaxs, const float *bmins, const float *bmaxs)
{
    // Boxes that only share a face count as touching.
    return amaxs[0] >= bmins[0] && bmaxs[0] >= amins[0] && amaxs[1] >= bmins[1] && bmaxs[1] >= amins[1] &&
           amaxs[2] >= bmins[2] && bmaxs[2] >= amins[2];
}

// Calls visit for each triangle of the groups whose boxes touch the segment box.
template <typename F>
void Collision_ForEachGroupTriangle(int numtriangles, int stride, const float *groupboxes, const float *segmentmins,
                                    const float *segmentmaxs, F &&visit)
{
    // Group g covers the triangles from g * stride on, and the last may be short: 10 triangles
    // with a stride of 4 are 0 to 3, 4 to 7 and 8 to 9. The stride must be positive or the loop
    // would not advance.
    for (int first = 0, group = 0; first < numtriangles; first += stride, group++) {
        // Six floats a group: mins, then maxs.
        const float *box = groupboxes + group * 6;
        if (!Collision_BoxesTouch(segmentmins, segmentmaxs, box, box + 3))
            continue;
        const int last = std::min(first + stride, numtriangles);
        for (int t = first; t < last; t++)
            visit(t);
    }
}

// Whether the triangle's bounds overlap the segment box strictly on every axis.
inline bool Collision_TriangleOverlaps(const float *a, const float *b, const float *c, const float *segmentmins,
                                       const float *segmentmaxs)
{
    for (int k = 0; k < 3; k++) {
        const float lo = std::min({a[k], b[k], c[k]});
        const float hi = std::max({a[k], b[k], c[k]});
        // Being strict, this drops a triangle that lies flat on a face of the segment box, where
        // Collision_BoxesTouch would keep it. The negated form also drops coordinates that are not
        // numbers.
        if (!(segmentmaxs[k] > lo && segmentmins[k] < hi))
            return false;
    }
    return true;
}

} // namespace

// Needs the three points set and room for five planes: front, back and a side per edge.
void Collision_BuildTriangleBrushPlanes(collision_brush_t *brush)
{
    const float *p0 = brush->points[0], *p1 = brush->points[1], *p2 = brush->points[2];
    float n[3];
    // No planes at all for a degenerate triangle. The edge directions are left as the caller set
    // them.
    if (!Collision_TriangleNormal(brush->points, n)) {
        brush->numplanes = 0;
        return;
    }
    brush->numplanes = 5;
    brush->numedgedirs = 3;
    collision_plane_t *planes = brush->planes;
    std::copy(n, n + 3, planes[0].normal);
    planes[0].dist = Collision_Dot(n, p0);
    for (int k = 0; k < 3; k++)
        planes[1].normal[k] = -n[k];
    // The back plane is the front one reversed, so the brush has no thickness.
    planes[1].dist = -planes[0].dist;
    Collision_TriangleEdges(brush->points, brush->edgedirs);
    // One end of each edge in the order of Collision_TriangleEdges: p2 for p2 - p0, p0 for p0 -
    // p1, p1 for p1 - p2. Any point of the edge would do, but it must belong to that edge.
    const float *through[3] = {p2, p0, p1};
    for (int i = 0; i < 3; i++) {
        collision_plane_t &side = planes[2 + i];
        Collision_TriangleSideNormal(brush->edgedirs[i], n, side.normal);
        side.dist = Collision_Dot(side.normal, through[i]);
    }
    if (developer_extra.integer)
        Collision_CheckTriangleBrush(brush);
}

void Collision_TraceBrushTriangle(trace_t *trace, const collision_brush_t *thisbrush_start,
                                  const collision_brush_t *thisbrush_end, const float *p0, const float *p1,
                                  const float *p2, int supercontents, int z3surfaceflags, const texture_t *texture)
{
    // Lives on the stack, which suffices because the trace takes copies of the plane and depth
    // normal it is given.
    collision_trianglebrush_t holder;
    Collision_InitTriangleBrush(&holder, supercontents, z3surfaceflags, texture);
    Collision_SweepTriangle(trace, thisbrush_start, thisbrush_end, &holder, p0, p1, p2);
}

namespace {

// Bounds every coordinate of a box sweep so that its products with normals of
// length up to 2, and sums of three of them, are finite.
constexpr float COLLISION_BOXSWEEP_MAXCOORD = 0x1p60f;

inline bool Collision_Bounded(const float (*points)[3], int numpoints)
{
    for (int i = 0; i < numpoints; i++)
        for (int k = 0; k < 3; k++)
            if (!(std::fabs(points[i][k]) <= COLLISION_BOXSWEEP_MAXCOORD))
                return false;
    return true;
}

inline bool Collision_SameBits(float a, float b)
{
    // Stricter than ==, which treats 0 and -0 as equal: they could give results with different
    // signs of zero, and the shortcuts that depend on this must not change a bit.
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// A box with volume as Collision_BrushForBox makes it: corner i at the maxs
// on axis k where bit k of i is set, the axes its edge directions.
bool Collision_IsBoxBrush(const collision_brush_t *brush)
{
    // The counts come first because the loops read corners 0 to 7 and three directions. A box
    // without size has one point and so takes the general sweep.
    if (brush->numpoints != 8 || brush->numedgedirs != 3 || brush->numplanes != 6 ||
        !Collision_Bounded(brush->points, 8))
        return false;
    for (int i = 0; i < 8; i++)
        for (int k = 0; k < 3; k++)
            if (!Collision_SameBits(brush->points[i][k], brush->points[i & (1 << k) ? 7 : 0][k]))
                return false;
    for (int e = 0; e < 3; e++)
        for (int k = 0; k < 3; k++)
            if (!Collision_SameBits(brush->edgedirs[e][k], e == k ? 1.0f : 0.0f))
                return false;
    return true;
}

// The triangle's corners and the two boxes' extreme corners, one lane per
// corner (x, y, z of each in its own register) and one per moment, so that
// each axis takes its products and sums lane by lane: the same operations on
// the same values, in the same order, as the scalar ones.
//
// A box brush's corner i takes its maxs on axis k where bit k of i is set, so
// its nearest on a normal comes from six products instead of 24: rounding is
// monotonic, so the least product on each axis makes the least sum; with
// finite products a nonzero least sum has a single bit pattern, so only a
// zero (whose sign the corners' order picks) takes the full loop.
struct collision_boxlanes_t {
    // Lane 3 only fills the register; the maximum is taken over lanes 0 to 2.
    __m128 px, py, pz;          // triangle corners 0..2, lane 3 a copy of corner 0
    __m128 lox, loy, loz;       // lanes 0, 1: the start and end boxes' mins
    __m128 hix, hiy, hiz;       // lanes 0, 1: their maxs
};

inline collision_boxlanes_t Collision_BoxLanes(const collision_brushsweep_t *sweep, const float (*points)[3])
{
    collision_boxlanes_t l;
    l.px = _mm_setr_ps(points[0][0], points[1][0], points[2][0], points[0][0]);
    l.py = _mm_setr_ps(points[0][1], points[1][1], points[2][1], points[0][1]);
    l.pz = _mm_setr_ps(points[0][2], points[1][2], points[2][2], points[0][2]);
    // Corners 0 and 7 are the mins and maxs only for boxes that passed Collision_IsBoxBrush, so
    // this must not be used for other sweeps.
    const float *slo = sweep->start->points[0], *shi = sweep->start->points[7];
    const float *elo = sweep->end->points[0], *ehi = sweep->end->points[7];
    l.lox = _mm_setr_ps(slo[0], elo[0], 0, 0);
    l.loy = _mm_setr_ps(slo[1], elo[1], 0, 0);
    l.loz = _mm_setr_ps(slo[2], elo[2], 0, 0);
    l.hix = _mm_setr_ps(shi[0], ehi[0], 0, 0);
    l.hiy = _mm_setr_ps(shi[1], ehi[1], 0, 0);
    l.hiz = _mm_setr_ps(shi[2], ehi[2], 0, 0);
    return l;
}

// Collision_FurthestPoint of the three corners: max(best, d) is d > best ? d : best.
inline float Collision_LanesFurthest(const collision_boxlanes_t &l, __m128 n0, __m128 n1, __m128 n2)
{
    const __m128 d = _mm_add_ps(_mm_add_ps(_mm_mul_ps(l.px, n0), _mm_mul_ps(l.py, n1)), _mm_mul_ps(l.pz, n2));
    __m128 best = d;
    // The instruction returns its second operand on a tie, so best has to stay second to keep the
    // earlier corner, as the scalar loop does.
    best = _mm_max_ss(_mm_shuffle_ps(d, d, _MM_SHUFFLE(1, 1, 1, 1)), best);
    best = _mm_max_ss(_mm_shuffle_ps(d, d, _MM_SHUFFLE(2, 2, 2, 2)), best);
    return _mm_cvtss_f32(best);
}

// One axis of the triangle brush or of the edge crosses, as
// Collision_TraceBrushBrushFloat sweeps it: the triangle's furthest point
// against each box's nearest (both moments in two lanes; min(lo, hi) is
// hi < lo ? hi : lo), the normal the same at both moments.
struct collision_boxaxis_t {
    float furthest, startdist, enddist;
};

// The boxes' nearest on the normal n0, n1, n2 from their extreme corners, lane by lane.
inline __m128 Collision_LanesNearest(__m128 lox, __m128 loy, __m128 loz, __m128 hix, __m128 hiy, __m128 hiz,
                                     __m128 n0, __m128 n1, __m128 n2)
{
    // The smaller product is picked whatever the sign of the normal: with x from -16 to 16 and a
    // normal x of -0.5 the products are -8 and 8, and -8 is taken from the high side.
    const __m128 x = _mm_min_ps(_mm_mul_ps(hix, n0), _mm_mul_ps(lox, n0));
    const __m128 y = _mm_min_ps(_mm_mul_ps(hiy, n1), _mm_mul_ps(loy, n1));
    const __m128 z = _mm_min_ps(_mm_mul_ps(hiz, n2), _mm_mul_ps(loz, n2));
    return _mm_add_ps(_mm_add_ps(x, y), z);
}

// The axis's distances from the extreme corners' nearest at both moments; a
// zero, whose sign the corners' order picks, takes the full loop.
inline collision_boxaxis_t Collision_BoxAxisFromNearest(const collision_brushsweep_t *sweep, const float *normal,
                                                        float furthest, float nearest_s, float nearest_e)
{
    if (nearest_s == 0)
        nearest_s = Collision_Nearest(sweep->start, normal);
    if (nearest_e == 0)
        nearest_e = Collision_Nearest(sweep->end, normal);
    return {furthest, nearest_s - furthest, nearest_e - furthest};
}

inline collision_boxaxis_t Collision_BoxAxisDistances(const collision_brushsweep_t *sweep,
                                                      const collision_boxlanes_t &l, const float *normal)
{
    const __m128 n0 = _mm_set1_ps(normal[0]), n1 = _mm_set1_ps(normal[1]), n2 = _mm_set1_ps(normal[2]);
    const float furthest = Collision_LanesFurthest(l, n0, n1, n2);
    // Lane 0 is the start box and lane 1 the end box; both are projected with one set of products.
    const __m128 nearest = Collision_LanesNearest(l.lox, l.loy, l.loz, l.hix, l.hiy, l.hiz, n0, n1, n2);
    return Collision_BoxAxisFromNearest(sweep, normal, furthest, _mm_cvtss_f32(nearest),
                                        _mm_cvtss_f32(_mm_shuffle_ps(nearest, nearest, _MM_SHUFFLE(1, 1, 1, 1))));
}

inline bool Collision_BoxSweepDistances(collision_sweep_t &s, const trace_t *trace, float nudge,
                                        const collision_boxaxis_t &d, const float *normal, bool depth,
                                        int z3surfaceflags, const texture_t *texture)
{
    if (depth)
        Collision_SweepDepth(s, d.startdist, normal, texture);
    // The triangle is still, so the same normal and distance serve both moments. When depth is
    // set, the normal's address is kept in the sweep and must last until it is finished.
    return Collision_SweepAxis<false>(s, trace, nudge, d.startdist, d.enddist, normal, d.furthest, normal,
                                      d.furthest, z3surfaceflags, texture);
}

inline bool Collision_BoxSweepAxis(collision_sweep_t &s, const trace_t *trace, float nudge,
                                   const collision_brushsweep_t *sweep, const collision_boxlanes_t &l,
                                   const float *normal, bool depth, int z3surfaceflags, const texture_t *texture)
{
    return Collision_BoxSweepDistances(s, trace, nudge, Collision_BoxAxisDistances(sweep, l, normal), normal, depth,
                                       z3surfaceflags, texture);
}

// Collision_TraceBrushBrushFloat of two prepared boxes against the brush of
// a sound triangle whose snapped points are given, in the same order of axes
// and with the same arithmetic: the side planes are made only when reached
// (sidenormals, when given, holds them made), the boxes' own planes are
// projected once per sweep, and their projections on other normals come
// from their extreme corners.
void Collision_SweepBoxesTriangle(trace_t *trace, const collision_brushsweep_t *sweep, const float (*points)[3],
                                  const float *normal, const float (*sidenormals)[3], int supercontents,
                                  int z3surfaceflags, const texture_t *texture)
{
    const float nudge = collision_impactnudge.value;
    collision_sweep_t s;
    // Held at function level because the sweep keeps a pointer to the normal of the best start
    // depth until the last line.
    float normals[5][3], edgedirs[3][3];
    for (int k = 0; k < 3; k++) {
        normals[0][k] = normal[k];
        normals[1][k] = -normal[k];
    }
    Collision_TriangleEdges(points, edgedirs);
    const collision_boxlanes_t l = Collision_BoxLanes(sweep, points);
    // Front, back, then the three sides, the plane order of a built triangle brush; only these
    // give start depths.
    for (int i = 0; i < 5; i++) {
        const float *n = normals[i];
        if (i >= 2 && sidenormals)
            n = sidenormals[i - 2];
        else if (i >= 2)
            Collision_TriangleSideNormal(edgedirs[i - 2], normals[0], normals[i]);
        if (!Collision_BoxSweepAxis(s, trace, nudge, sweep, l, n, true, z3surfaceflags, texture))
            return;
    }
    for (int j = 0; j < 6; j++) {
        const collision_plane_t &ps = sweep->start->planes[j];
        const float *ns = ps.normal, *ne = sweep->end->planes[j].normal;
        const float furthest_s = Collision_LanesFurthest(l, _mm_set1_ps(ns[0]), _mm_set1_ps(ns[1]), _mm_set1_ps(ns[2]));
        // A box that keeps its orientation has the same plane normals at both moments, so the
        // triangle need not be projected again.
        const float furthest_e = sweep->samenormals ? furthest_s : Collision_FurthestPoint(points, 3, ne);
        // The nearest values were cached by Collision_PrepareBrushSweep; changing the boxes after
        // that would make them wrong.
        if (!Collision_SweepAxis<false>(s, trace, nudge, sweep->nearest[0][j] - furthest_s,
                                        sweep->nearest[1][j] - furthest_e, ns, furthest_s, ne, furthest_e,
                                        ps.z3surfaceflags, ps.texture))
            return;
    }
    // The two signs of each box axis crossed with each edge: the terms of one
    // are those of the other swapped, so their lengths have the same bits and
    // one square root normalises both. The nine pairs are made and projected
    // four lanes at a time, each lane with the scalar operations in their
    // order; the sweep then takes them one by one.
    alignas(16) float lanes[6][12] = {}, cross[2][3][12], length2[12], dist[2][3][12];
    for (int pair = 0; pair < 9; pair++) {
        // The box axis changes fastest, as in Collision_SweepEdgeAxes: pair 7 is axis 1 with edge
        // 2. Lanes 9 to 11 stay zero and their results are not read.
        const float *axis = sweep->start->edgedirs[pair % 3], *edge = edgedirs[pair / 3];
        for (int k = 0; k < 3; k++) {
            lanes[k][pair] = edge[k];
            lanes[3 + k][pair] = axis[k];
        }
    }
    const __m128 lox = _mm_set1_ps(sweep->start->points[0][0]), loy = _mm_set1_ps(sweep->start->points[0][1]),
                 loz = _mm_set1_ps(sweep->start->points[0][2]);
    const __m128 hix = _mm_set1_ps(sweep->start->points[7][0]), hiy = _mm_set1_ps(sweep->start->points[7][1]),
                 hiz = _mm_set1_ps(sweep->start->points[7][2]);
    const __m128 elox = _mm_set1_ps(sweep->end->points[0][0]), eloy = _mm_set1_ps(sweep->end->points[0][1]),
                 eloz = _mm_set1_ps(sweep->end->points[0][2]);
    const __m128 ehix = _mm_set1_ps(sweep->end->points[7][0]), ehiy = _mm_set1_ps(sweep->end->points[7][1]),
                 ehiz = _mm_set1_ps(sweep->end->points[7][2]);
    for (int q = 0; q < 12; q += 4) {
        const __m128 e0 = _mm_load_ps(&lanes[0][q]), e1 = _mm_load_ps(&lanes[1][q]), e2 = _mm_load_ps(&lanes[2][q]);
        const __m128 a0 = _mm_load_ps(&lanes[3][q]), a1 = _mm_load_ps(&lanes[4][q]), a2 = _mm_load_ps(&lanes[5][q]);
        __m128 n[2][3];
        // Edge crossed with axis, the even turn of the general loop; the odd one, axis crossed
        // with edge, follows below. Which of them is side 0 decides the order in which they are
        // swept.
        n[0][0] = _mm_sub_ps(_mm_mul_ps(e1, a2), _mm_mul_ps(e2, a1));
        n[0][1] = _mm_sub_ps(_mm_mul_ps(e2, a0), _mm_mul_ps(e0, a2));
        n[0][2] = _mm_sub_ps(_mm_mul_ps(e0, a1), _mm_mul_ps(e1, a0));
        const __m128 len2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(n[0][0], n[0][0]), _mm_mul_ps(n[0][1], n[0][1])),
                                       _mm_mul_ps(n[0][2], n[0][2]));
        _mm_store_ps(&length2[q], len2);
        n[1][0] = _mm_sub_ps(_mm_mul_ps(a1, e2), _mm_mul_ps(a2, e1));
        n[1][1] = _mm_sub_ps(_mm_mul_ps(a2, e0), _mm_mul_ps(a0, e2));
        n[1][2] = _mm_sub_ps(_mm_mul_ps(a0, e1), _mm_mul_ps(a1, e0));
        // A zero cross gives an infinite reciprocal and lanes that are not numbers. This is
        // harmless only because the length test in the last loop skips those pairs.
        const __m128 ilength = _mm_div_ps(_mm_set1_ps(1), _mm_sqrt_ps(len2));
        for (int side = 0; side < 2; side++) {
            __m128 *v = n[side];
            for (int k = 0; k < 3; k++) {
                v[k] = _mm_mul_ps(v[k], ilength);
                _mm_store_ps(&cross[side][k][q], v[k]);
            }
            __m128 best = _mm_setzero_ps();
            for (int c = 0; c < 3; c++) {
                const __m128 d =
                    _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(points[c][0]), v[0]),
                                          _mm_mul_ps(_mm_set1_ps(points[c][1]), v[1])),
                               _mm_mul_ps(_mm_set1_ps(points[c][2]), v[2]));
                // The operand order keeps the earlier corner on a tie, as in
                // Collision_LanesFurthest.
                best = c == 0 ? d : _mm_max_ps(d, best);
            }
            _mm_store_ps(&dist[side][0][q], best);
            _mm_store_ps(&dist[side][1][q], Collision_LanesNearest(lox, loy, loz, hix, hiy, hiz, v[0], v[1], v[2]));
            _mm_store_ps(&dist[side][2][q],
                         Collision_LanesNearest(elox, eloy, eloz, ehix, ehiy, ehiz, v[0], v[1], v[2]));
        }
    }
    for (int pair = 0; pair < 9; pair++) {
        // One test drops both signs of the pair, as their lengths are the same, and it covers both
        // moments because the axes and edges do not turn.
        if (length2[pair] < COLLISION_EDGEAXIS_MINLENGTH2)
            continue;
        for (int side = 0; side < 2; side++) {
            // Lasts only for this turn of the loop, so the sweep below is called without a start
            // depth, which would keep its address.
            const float normal[3] = {cross[side][0][pair], cross[side][1][pair], cross[side][2][pair]};
            const collision_boxaxis_t d = Collision_BoxAxisFromNearest(sweep, normal, dist[side][0][pair],
                                                                       dist[side][1][pair], dist[side][2][pair]);
            if (!Collision_BoxSweepDistances(s, trace, nudge, d, normal, false, z3surfaceflags, texture))
                return;
        }
    }
    Collision_SweepFinish(trace, s, supercontents);
}

} // namespace

// Stores pointers to the two brushes, which must stay alive and unchanged while the sweep is used.
// When either is not a plain box, only these pointers matter and the triangle traces fall back on
// the general sweep.
void Collision_PrepareBrushSweep(collision_brushsweep_t *sweep, const collision_brush_t *start,
                                 const collision_brush_t *end)
{
    *sweep = {};
    sweep->start = start;
    sweep->end = end;
    sweep->boxes = Collision_IsBoxBrush(start) && Collision_IsBoxBrush(end);
    if (!sweep->boxes)
        return;
    // Remembers the side style at this moment, to be compared with that of each prepared triangle.
    sweep->sidesettings = Collision_SideSettings();
    // Assumed until some component of some plane differs in its bits.
    sweep->samenormals = true;
    for (int j = 0; j < 6; j++) {
        const float *ns = start->planes[j].normal, *ne = end->planes[j].normal;
        sweep->nearest[0][j] = Collision_Nearest(start, ns);
        sweep->nearest[1][j] = Collision_Nearest(end, ne);
        for (int k = 0; k < 3; k++)
            sweep->samenormals &= Collision_SameBits(ns[k], ne[k]);
    }
}

void Collision_TraceBrushSweepTriangle(trace_t *trace, const collision_brushsweep_t *sweep, const float *p0,
                                       const float *p1, const float *p2, int supercontents, int z3surfaceflags,
                                       const texture_t *texture)
{
    // The developer check and degenerate or unbounded triangles take the general sweep.
    if (sweep->boxes && !developer_extra.integer) {
        float points[3][3], normal[3];
        Collision_SnapTriangle(points, p0, p1, p2);
        // The bound is tested before the normal is computed, as the products of huge coordinates
        // could overflow.
        if (Collision_Bounded(points, 3) && Collision_TriangleNormal(points, normal)) {
            Collision_SweepBoxesTriangle(trace, sweep, points, normal, nullptr, supercontents, z3surfaceflags,
                                         texture);
            return;
        }
    }
    Collision_TraceBrushTriangle(trace, sweep->start, sweep->end, p0, p1, p2, supercontents, z3surfaceflags,
                                 texture);
}

// Does the work on a triangle that does not depend on the box, so it can be kept and used by many
// sweeps. A triangle that cannot be used is marked as such instead of being refused.
void Collision_PrepareSweepTriangle(collision_sweeptriangle_t *out, const float *p0, const float *p1, const float *p2)
{
    *out = {};
    Collision_SnapTriangle(out->points, p0, p1, p2);
    out->usable = Collision_Bounded(out->points, 3) && Collision_TriangleNormal(out->points, out->normal);
    if (!out->usable)
        return;
    float edgedirs[3][3];
    Collision_TriangleEdges(out->points, edgedirs);
    for (int i = 0; i < 3; i++)
        Collision_TriangleSideNormal(edgedirs[i], out->normal, out->sidenormals[i]);
    // Stamps the normals with the style they were made in; a later mismatch has them made afresh.
    out->sidesettings = Collision_SideSettings();
}

bool Collision_TraceBrushSweepReadyTriangle(trace_t *trace, const collision_brushsweep_t *sweep,
                                            const collision_sweeptriangle_t *triangle, int supercontents,
                                            int z3surfaceflags, const texture_t *texture)
{
    // False means the trace was not touched and the triangle not tested, not that it was missed:
    // the caller must then sweep it another way.
    if (!sweep->boxes || developer_extra.integer || !triangle->usable)
        return false;
    // After a change of the side variables the stored normals no longer fit, and null makes the
    // sweep derive them from the corners. The points and the front normal do not depend on the
    // style and stay valid.
    const bool sides = triangle->sidesettings == sweep->sidesettings;
    Collision_SweepBoxesTriangle(trace, sweep, triangle->points, triangle->normal,
                                 sides ? triangle->sidenormals : nullptr, supercontents, z3surfaceflags, texture);
    return true;
}

// The stride chooses the culling: above 0 whole groups by their boxes, at 0 each triangle by its
// own bounds, below 0 none. groupboxes is read only in the first case, the segment box in the
// first two.
void Collision_TraceBrushTriangleMesh(trace_t *trace, const collision_brush_t *thisbrush_start,
                                      const collision_brush_t *thisbrush_end, int numtriangles, const int *elements,
                                      const float *vertices, int stride, const float *groupboxes, int supercontents,
                                      int z3surfaceflags, const texture_t *texture, const float *segmentmins,
                                      const float *segmentmaxs)
{
    collision_trianglebrush_t holder;
    Collision_InitTriangleBrush(&holder, supercontents, z3surfaceflags, texture);
    const auto sweep = [&](int t) {
        // Three indices a triangle, each of a vertex of three packed floats.
        const int *e = elements + t * 3;
        Collision_SweepTriangle(trace, thisbrush_start, thisbrush_end, &holder, vertices + e[0] * 3,
                                vertices + e[1] * 3, vertices + e[2] * 3);
    };
    if (stride > 0) {
        Collision_ForEachGroupTriangle(numtriangles, stride, groupboxes, segmentmins, segmentmaxs, sweep);
        return;
    }
    for (int t = 0; t < numtriangles; t++) {
        const int *e = elements + t * 3;
        if (stride == 0 && !Collision_TriangleOverlaps(vertices + e[0] * 3, vertices + e[1] * 3, vertices + e[2] * 3,
                                                       segmentmins, segmentmaxs))
            continue;
        sweep(t);
    }
}

// Only a positive stride culls here; with any other the triangles are all traced and the segment
// box is not read.
void Collision_TraceLineTriangleMesh(trace_t *trace, const float *linestart, const float *lineend, int numtriangles,
                                     const int *elements, const float *vertices, int stride, const float *groupboxes,
                                     int supercontents, int z3surfaceflags, const texture_t *texture,
                                     const float *segmentmins, const float *segmentmaxs)
{
    const auto trace_one = [&](int t) {
        const int *e = elements + t * 3;
        Collision_TraceLineTriangle(trace, linestart, lineend, vertices + e[0] * 3, vertices + e[1] * 3,
                                    vertices + e[2] * 3, supercontents, z3surfaceflags, texture);
    };
    if (stride > 0) {
        Collision_ForEachGroupTriangle(numtriangles, stride, groupboxes, segmentmins, segmentmaxs, trace_one);
        return;
    }
    for (int t = 0; t < numtriangles; t++)
        trace_one(t);
}

// Works on the corners as given, without the snapping of the brush sweeps, and builds no planes. A
// triangle has no inside here, so a start is never marked solid. The trace is written only after
// the last test has passed.
void Collision_TraceLineTriangle(trace_t *trace, const float *linestart, const float *lineend, const float *p0,
                                 const float *p1, const float *p2, int supercontents, int z3surfaceflags,
                                 const texture_t *texture)
{
    float a[3], b[3], n[3];
    Collision_Subtract(p0, p1, a);
    Collision_Subtract(p2, p1, b);
    Collision_Cross(a, b, n);
    const float length2 = Collision_Dot(n, n);
    if (length2 < COLLISION_TRIANGLE_MINAREA2)
        return;
    // The three distances are all scaled by the length of n. The scale cancels in the fraction, so
    // the square root can wait until there is a hit.
    const float d = Collision_Dot(n, p0);
    const float sd = Collision_Dot(n, linestart);
    const float ed = Collision_Dot(n, lineend);
    // One-sided: only a line from the front to strictly behind hits.
    if (!(d < sd && ed < d))
        return;
    // Positive, as the test above ensures that sd is above d and d above ed. With sd = 10, d = 4
    // and ed = 2, k is 0.125 and f is 0.75.
    const float k = 1 / (sd - ed);
    const float f = (sd - d) * k;
    // The back-off is in units of the unnormalised normal.
    const float nudged = f - collision_impactnudge.value * k;
    // A plane crossed by a hair overflows k and makes nudged not a number.
    if (!(nudged < trace->fraction))
        return;
    float impact[3];
    for (int i = 0; i < 3; i++)
        impact[i] = linestart[i] + (lineend[i] - linestart[i]) * f;
    float c[3], edge[3];
    // Points out of the triangle across the edge p0 p1; the two crosses below do the same for
    // their edges with the operands in the other order. A point exactly on an edge is kept.
    Collision_Cross(a, n, c);
    if (Collision_Dot(c, impact) > Collision_Dot(c, p1))
        return;
    Collision_Subtract(p2, p1, edge);
    Collision_Cross(n, edge, c);
    if (Collision_Dot(c, impact) > Collision_Dot(c, p2))
        return;
    Collision_Subtract(p0, p2, edge);
    Collision_Cross(n, edge, c);
    if (Collision_Dot(c, impact) > Collision_Dot(c, p0))
        return;
    if (!Collision_Counts(trace, supercontents, texture))
        return;
    trace->fraction = nudged;
    // Brings the normal to unit length; the plane distance gets the same factor so that the two
    // still describe one plane.
    const float r = float(1 / std::sqrt(double(length2)));
    for (int i = 0; i < 3; i++)
        trace->plane.normal[i] = n[i] * r;
    trace->plane.dist = d * r;
    trace->hitsupercontents = supercontents;
    trace->hitz3surfaceflags = z3surfaceflags;
    trace->hittexture = texture;
}
