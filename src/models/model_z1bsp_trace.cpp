// model_z1bsp_trace.cpp - Z1 map traces: the clip-hull sweep, the point test
// and the surface line trace. Each recurses only where the segment crosses a
// plane and keeps its working record on the caller's stack.
#include "models/model_z1bsp_trace.h"

#include <algorithm>
#include <cmath>

#include "models/model_brush.h"
#include "models/model_bsp_query.h"
#include "models/model_collision.h"
#include "models/model_shared.h"
#include "models/model_z1bsp.h"
#include "server/server.h"
#include "world/collision.h"

namespace {

// Material flags a line of sight looks through: 0x10, sky, nodraw, alpha
// test, blended, water shader and refraction.
constexpr int Z1BSP_SIGHTSKIPMATERIALFLAGS = 793232;

// Working record shared by one whole trace. The recursion passes sub-segments as arguments, while
// start and end here keep the full segment, so fractions and impact distances are measured against
// the original line and rounding does not build up from split to split. The surface trace leaves
// hull null, because it walks the render tree instead.
struct hulltrace_t {
    const hull_t *hull = nullptr;
    trace_t *trace = nullptr;
    double start[3] = {};
    double end[3] = {};
    // End minus start, not normalised, so start + fraction * dist gives a point on the line
    // directly.
    double dist[3] = {};
};

const bsp_node_t *AsNode(const bsp_nodehead_t *head)
{
    return static_cast<const bsp_node_t *>(head);
}

// Signed distance in double precision, positive in front. For axial planes the type doubles as the
// index of the coordinate to read, which assumes that the normal is the positive unit axis.
double ModZ1_PlaneDistance(const bsp_plane_t *plane, const double *p)
{
    if (plane->type < PLANE_NONAXIAL)
        return p[plane->type] - plane->dist;
    return plane->normal[0] * p[0] + plane->normal[1] * p[1] + plane->normal[2] * p[2] - plane->dist;
}

// The float counterpart for point walks. It leaves dist unsubtracted; callers compare the result
// with plane->dist, so a point exactly on the plane goes to child 0.
float ModZ1_PlaneValue(const bsp_plane_t *plane, const float *p)
{
    if (plane->type < PLANE_NONAXIAL)
        return p[plane->type];
    return plane->normal[0] * p[0] + plane->normal[1] * p[1] + plane->normal[2] * p[2];
}

double ModZ1_DotD(const float *normal, const double *p)
{
    return normal[0] * p[0] + normal[1] * p[1] + normal[2] * p[2];
}

// Resets the trace to "nothing hit, everything solid so far". A fraction of 1 stands unless an
// impact lowers it, and allsolid stands until the first leaf that does not block. The surface
// trace also relies on hittexture being null after this call, since it reads a set hittexture as a
// hit.
void ModZ1_ClearTrace(trace_t *trace, int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask)
{
    *trace = {};
    trace->hitsupercontentsmask = hitsupercontentsmask;
    trace->skipsupercontentsmask = skipsupercontentsmask;
    trace->skipmaterialflagsmask = skipmaterialflagsmask;
    trace->fraction = 1;
    trace->allsolid = 1;
}

void ModZ1_SetSegment(hulltrace_t *info, const double *start, const double *end)
{
    for (int k = 0; k < 3; ++k) {
        info->start[k] = start[k];
        info->end[k] = end[k];
        info->dist[k] = end[k] - start[k];
    }
}

bool ModZ1_ZeroLength(const double *dist)
{
    return dist[0] * dist[0] + dist[1] * dist[1] + dist[2] * dist[2] == 0;
}

bool ModZ1_Equal(const float *a, const float *b)
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// The order is a priority: contents with several of these bits take the first match. Whatever
// matches none, including empty contents of 0, falls through to water, so after a hull sweep a set
// hittexture alone does not mean that something was hit.
const texture_t *ModZ1_TemplateMaterial(int supercontents)
{
    if (supercontents & SUPERCONTENTS_SOLID)
        return &mod_z1bsp_texture_solid;
    if (supercontents & SUPERCONTENTS_SKY)
        return &mod_z1bsp_texture_sky;
    if (supercontents & SUPERCONTENTS_LAVA)
        return &mod_z1bsp_texture_lava;
    if (supercontents & SUPERCONTENTS_SLIME)
        return &mod_z1bsp_texture_slime;
    return &mod_z1bsp_texture_water;
}

// The contents of a leaf the segment reaches; 1 when it blocks, 0 when not.
int ModZ1_LeafContents(trace_t *trace, int supercontents)
{
    // The sweeps visit leaves in order from the start, so the first one to arrive here holds the
    // start point and supplies startsupercontents.
    if (!trace->startfound) {
        trace->startfound = 1;
        trace->startsupercontents |= supercontents;
    }
    if (supercontents & SUPERCONTENTS_LIQUIDSMASK)
        trace->inwater = 1;
    else if (!supercontents)
        trace->inopen = 1;
    // If allsolid is still set, no passable leaf came before this one, so the segment began in
    // blocking contents. A line from open space into solid clears allsolid at the first leaf and
    // therefore does not get startsolid at the second.
    if (supercontents & trace->hitsupercontentsmask) {
        if (trace->allsolid)
            trace->startsolid = 1;
        return 1;
    }
    trace->allsolid = 0;
    return 0;
}

// The fraction is relative to the full segment in info, not to the piece being split.
void ModZ1_MidPoint(const hulltrace_t *info, double midf, double *mid)
{
    for (int k = 0; k < 3; ++k)
        mid[k] = info->start[k] + midf * info->dist[k];
}

// 0 empty, 1 solid, 2 impact found.
int ModZ1_HullSweep(hulltrace_t *info, int num, double p1f, double p2f, const double *p1, const double *p2)
{
    // Walks down while the piece p1..p2 stays on one side of each plane, and splits it at the
    // first plane it crosses. The near half is searched before the far half, so the first blocking
    // leaf found is the one closest to the start. p1f and p2f are the fractions of the piece's
    // ends along the full segment.
    const hull_t *hull = info->hull;
    const bsp_clipnode_t *node = nullptr;
    const bsp_plane_t *plane = nullptr;
    int side = 0;
    for (;;) {
        // A negative child is not a node index but the native contents value of a leaf.
        if (num < 0) {
            const int supercontents = Mod_Z1BSP_SuperContentsFromNativeContents(num);
            trace_t *trace = info->trace;
            const texture_t *material = ModZ1_TemplateMaterial(supercontents);
            const int blocked = ModZ1_LeafContents(trace, supercontents);
            trace->hittexture = material;
            trace->hitz3surfaceflags = int(material->z3surfaceflags);
            trace->hitsupercontents = supercontents;
            return blocked;
        }
        node = hull->clipnodes + num;
        plane = hull->planes + node->planenum;
        const double t1 = ModZ1_PlaneDistance(plane, p1);
        const double t2 = ModZ1_PlaneDistance(plane, p2);
        // A distance of exactly 0 counts as the front side. A piece that merely touches the plane
        // from the front is therefore not split.
        if (!(t1 < 0) && !(t2 < 0)) {
            num = node->children[0];
        } else if (t1 < 0 && t2 < 0) {
            num = node->children[1];
        } else {
            // The child that holds p1, which is the near side: 0 for front, 1 for back.
            side = t1 < 0;
            break;
        }
    }
    // The crossing is computed from the original endpoints rather than from p1 and p2. With the
    // start 30 in front and the end 10 behind, midf is 30 / (30 + 10) = 0.75 of the full line,
    // however deep the recursion is.
    double t1 = ModZ1_PlaneDistance(plane, info->start);
    double t2 = ModZ1_PlaneDistance(plane, info->end);
    double midf = t1 / (t1 - t2);
    // Rounding can push the crossing outside the current piece, so it is held within p1f..p2f. The
    // negated comparison also turns a NaN into p1f.
    midf = !(midf >= p1f) ? p1f : std::min(midf, p2f);
    double mid[3];
    ModZ1_MidPoint(info, midf, mid);
    int r = ModZ1_HullSweep(info, node->children[side], p1f, midf, p1, mid);
    // Either the near half already recorded an impact (2), or its first leaf blocks (1). In both
    // cases the far half no longer matters. If the trace itself starts in solid, the 1 travels all
    // the way up, leaving fraction at 1 and no impact plane set.
    if (r != 0)
        return r;
    r = ModZ1_HullSweep(info, node->children[side ^ 1], midf, p2f, mid, p2);
    // A 1 from the far half means that the leaf just beyond this plane blocks, while the near half
    // was passable. This node's plane is therefore the surface that was struck. 0 and 2 pass up
    // unchanged.
    if (r != 1)
        return r;
    trace_t *trace = info->trace;
    // Turns the plane to face the start. Coming from behind a plane with normal (1,0,0) and dist
    // 64, the trace reports (-1,0,0) and -64, which is the same plane seen from the other side.
    const float sign = side ? -1.0f : 1.0f;
    for (int k = 0; k < 3; ++k)
        trace->plane.normal[k] = plane->normal[k] * sign;
    trace->plane.dist = plane->dist * sign;
    t1 = ModZ1_DotD(trace->plane.normal, info->start) - double(trace->plane.dist);
    t2 = ModZ1_DotD(trace->plane.normal, info->end) - double(trace->plane.dist);
    // Stops short of the plane by the nudge distance, measured along the normal. With t1 = 30, t2
    // = -10 and a nudge of 2 the fraction is 28 / 40 = 0.7 rather than 0.75. A start closer to the
    // plane than the nudge gives a negative value, which is clamped to 0 so that the trace does
    // not move backwards; a NaN also becomes 0.
    double fraction = (t1 - double(collision_impactnudge.value)) / (t1 - t2);
    if (!(fraction >= 0))
        fraction = 0;
    else if (fraction > 1)
        fraction = 1;
    trace->fraction = fraction;
    return 2;
}

// Contents test for a segment without length. No plane can be struck, so fraction stays at 1 and
// the result is carried by startsolid, allsolid and the contents flags.
void ModZ1_HullPointTest(hulltrace_t *info, int num)
{
    // Narrowed to float so that the descent makes the same side choices as
    // Mod_Z1BSP_PointSuperContents does for the same point.
    const float p[3] = {float(info->start[0]), float(info->start[1]), float(info->start[2])};
    const hull_t *hull = info->hull;
    while (num >= 0) {
        const bsp_clipnode_t *node = hull->clipnodes + num;
        const bsp_plane_t *plane = hull->planes + node->planenum;
        num = node->children[ModZ1_PlaneValue(plane, p) < plane->dist];
    }
    const int supercontents = Mod_Z1BSP_SuperContentsFromNativeContents(num);
    trace_t *trace = info->trace;
    if (supercontents & SUPERCONTENTS_LIQUIDSMASK) {
        trace->startsupercontents |= supercontents;
        trace->inwater = 1;
    } else if (supercontents) {
        trace->startsupercontents |= supercontents;
    } else {
        trace->inopen = 1;
    }
    trace->startsolid = trace->allsolid = (supercontents & trace->hitsupercontentsmask) ? 1 : 0;
}

// Clears and fills the trace, but does not write endpos; the line traces do that through
// ModZ1_SetEndPos.
void ModZ1_PointTrace(const hull_t *hull, trace_t *trace, const double *start, int hitmask, int skipmask,
                      int skipmaterialmask)
{
    ModZ1_ClearTrace(trace, hitmask, skipmask, skipmaterialmask);
    hulltrace_t info;
    info.hull = hull;
    info.trace = trace;
    ModZ1_SetSegment(&info, start, start);
    ModZ1_HullPointTest(&info, hull->firstclipnode);
}

// Whether mid lies inside the surface's polygon; a surface without vertices
// has no plane and is never hit.
bool ModZ1_PointInSurface(const model_t *model, const model_surface_t *surface, const float *normal, const float *mid)
{
    // Takes the surface's vertices as a convex outline, stored consecutively and running clockwise
    // when seen from the side the normal points to. The caller has to rule out a count of 0, as
    // previous starts at the last vertex to close the loop.
    const float *vertex = model->surfmesh.data_vertex3f + 3 * surface->num_firstvertex;
    const int count = surface->num_vertices;
    const float *previous = vertex + 3 * (count - 1);
    for (int i = 0; i < count; previous = vertex + 3 * i, ++i) {
        const float *current = vertex + 3 * i;
        const float edge[3] = {previous[0] - current[0], previous[1] - current[1], previous[2] - current[2]};
        // The cross product of edge and normal lies in the polygon's plane and points outwards.
        // For the edge from (0,0,0) to (0,1,0) with normal (0,0,1) it is (-1,0,0), so a point with
        // x = -1 is outside. A point exactly on the edge counts as inside.
        const float c[3] = {edge[1] * normal[2] - edge[2] * normal[1], edge[2] * normal[0] - edge[0] * normal[2],
                            edge[0] * normal[1] - edge[1] * normal[0]};
        if (mid[0] * c[0] + mid[1] * c[1] + mid[2] * c[2] > previous[0] * c[0] + previous[1] * c[1] + previous[2] * c[2])
            return false;
    }
    return true;
}

// Stops the trace at the first of the node's surfaces that mid lies on.
void ModZ1_NodeSurfaces(hulltrace_t *info, const model_t *model, const bsp_node_t *node, const float *mid)
{
    trace_t *trace = info->trace;
    const model_surface_t *surface = model->data_surfaces + node->firstsurface;
    for (int i = 0; i < node->numsurfaces; ++i, ++surface) {
        const texture_t *texture = surface->texture;
        if (!texture || surface->num_vertices <= 0)
            continue;
        // The texture must share a bit with the hit mask and none with either skip mask. The test
        // reads the base texture, while the reported hit below uses the current animation frame if
        // there is one.
        if (!(int(texture->supercontents) & trace->hitsupercontentsmask) ||
            (int(texture->supercontents) & trace->skipsupercontentsmask) ||
            (int(texture->currentmaterialflags) & trace->skipmaterialflagsmask))
            continue;
        // The first vertex's normal stands for the whole surface, which is taken to be flat.
        const float *normal = model->surfmesh.data_normal3f + 3 * surface->num_firstvertex;
        // A positive product means that the line travels along the normal and would meet the
        // surface from behind, so such surfaces let it through.
        if (ModZ1_DotD(normal, info->dist) > 0 || !ModZ1_PointInSurface(model, surface, normal, mid))
            continue;
        for (int k = 0; k < 3; ++k)
            trace->plane.normal[k] = normal[k];
        // The plane is rebuilt from the crossing point and the surface normal, not copied from the
        // node, whose plane may face the other way.
        trace->plane.dist = mid[0] * normal[0] + mid[1] * normal[1] + mid[2] * normal[2];
        const float t1 = float(ModZ1_DotD(normal, info->start) - trace->plane.dist);
        const float t2 = float(ModZ1_DotD(normal, info->end) - trace->plane.dist);
        // The same nudge and clamp as in the hull sweep, but calculated in float.
        float fraction = (t1 - collision_impactnudge.value) / (t1 - t2);
        if (!(fraction >= 0))
            fraction = 0;
        else if (fraction > 1)
            fraction = 1;
        trace->fraction = fraction;
        const texture_t *hit = texture->currentframe ? texture->currentframe : texture;
        trace->hittexture = hit;
        trace->hitz3surfaceflags = int(hit->z3surfaceflags);
        trace->hitsupercontents = int(hit->supercontents);
        return;
    }
}

int ModZ1_SurfaceLineTrace(hulltrace_t *info, const model_t *model, const bsp_nodehead_t *head, const double *p1,
                           const double *p2)
{
    const bsp_node_t *node = nullptr;
    int side = 0;
    for (;;) {
        // A head without a plane is a leaf; this test is what makes the casts to leaf and node
        // valid.
        if (!head->plane)
            return ModZ1_LeafContents(info->trace, Mod_Z1BSP_SuperContentsFromNativeContents(
                                                       static_cast<const bsp_leaf_t *>(head)->contents));
        node = AsNode(head);
        const double t1 = ModZ1_PlaneDistance(node->plane, p1);
        const double t2 = ModZ1_PlaneDistance(node->plane, p2);
        if (t1 >= 0 && t2 >= 0) {
            head = node->children[0];
        } else if (t1 < 0 && t2 < 0) {
            head = node->children[1];
        } else {
            side = t1 < 0;
            break;
        }
    }
    // As in the hull sweep, the crossing is measured on the full segment.
    const double t1 = ModZ1_PlaneDistance(node->plane, info->start);
    const double t2 = ModZ1_PlaneDistance(node->plane, info->end);
    double mid[3];
    ModZ1_MidPoint(info, t1 / (t1 - t2), mid);
    // Near half, then this node's surfaces, then the far half: this order makes the first hit the
    // nearest. Just 2 ends the search here. A 1 from a blocking leaf is ignored, because leaves
    // merely update the contents flags in this trace and surfaces decide the hit.
    if (ModZ1_SurfaceLineTrace(info, model, node->children[side], p1, mid) == 2)
        return 2;
    const float midf[3] = {float(mid[0]), float(mid[1]), float(mid[2])};
    ModZ1_NodeSurfaces(info, model, node, midf);
    // ModZ1_NodeSurfaces returns nothing, so a hit shows in hittexture, which was null until now.
    // Leaf contents do not write it.
    if (info->trace->hittexture)
        return 2;
    return ModZ1_SurfaceLineTrace(info, model, node->children[side ^ 1], mid, p2);
}

void ModZ1_Widen(const float *in, double *out)
{
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
}

// Call this after fraction is final. The nudge is already part of fraction, so an impact puts
// endpos slightly before the surface, and a fraction of 1 gives the segment's end.
void ModZ1_SetEndPos(trace_t *trace, const hulltrace_t *info)
{
    for (int k = 0; k < 3; ++k)
        trace->endpos[k] = info->start[k] + trace->fraction * info->dist[k];
}

void ModZ1_TraceSurfaces(model_t *model, trace_t *trace, const float *start, const float *end, int hitmask,
                         int skipmask, int skipmaterialmask)
{
    ModZ1_ClearTrace(trace, hitmask, skipmask, skipmaterialmask);
    hulltrace_t info;
    info.trace = trace;
    double s[3], e[3];
    ModZ1_Widen(start, s);
    ModZ1_Widen(end, e);
    ModZ1_SetSegment(&info, s, e);
    const bsp_nodehead_t *head = Mod_BSP_HeadNode(model);
    // Without a head node the trace stays as cleared, and endpos becomes the requested end.
    if (head)
        ModZ1_SurfaceLineTrace(&info, model, head, info.start, info.end);
    ModZ1_SetEndPos(trace, &info);
}

// Sweeps the line through hull 0, the point hull. A hit reports one of the template materials
// instead of the texture of a drawn surface.
void ModZ1_TraceHullLine(model_t *model, trace_t *trace, const float *start, const float *end, int hitmask,
                         int skipmask, int skipmaterialmask)
{
    ModZ1_ClearTrace(trace, hitmask, skipmask, skipmaterialmask);
    hulltrace_t info;
    info.hull = &model->brush.z1.hulls[0];
    info.trace = trace;
    double s[3], e[3];
    ModZ1_Widen(start, s);
    ModZ1_Widen(end, e);
    ModZ1_SetSegment(&info, s, e);
    if (ModZ1_ZeroLength(info.dist))
        ModZ1_HullPointTest(&info, info.hull->firstclipnode);
    else
        ModZ1_HullSweep(&info, info.hull->firstclipnode, 0, 1, info.start, info.end);
    ModZ1_SetEndPos(trace, &info);
}

} // namespace

// The choice depends on width along x and, for the low hull, on height; depth along y is not read.
// A 32 wide, 56 high box gets hull 1, and a 64 wide box gets hull 2.
int Mod_Z1BSP_HullForBox(const model_t *model, const float *boxmins, const float *boxmaxs)
{
    const float sx = boxmaxs[0] - boxmins[0];
    const float sz = boxmaxs[2] - boxmins[2];
    if (sx < 3)
        return 0;
    // The slack above 32 keeps a box whose width has picked up a small rounding error, say 32.05,
    // in hull 1.
    if (double(sx) < 32.1)
        return model->brush.ishlbsp && sz < 54 ? 3 : 1;
    return 2;
}

void Mod_Z1BSP_TraceBox(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                        const float *start, const float *boxmins, const float *boxmaxs, const float *end,
                        int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask)
{
    // A box without extent needs no hull choice or corner offset and goes to the point or line
    // query.
    if (ModZ1_Equal(boxmins, boxmaxs)) {
        if (ModZ1_Equal(start, end))
            Mod_Z1BSP_TracePoint(model, frameblend, skeleton, trace, start, hitsupercontentsmask,
                                 skipsupercontentsmask, skipmaterialflagsmask);
        else
            Mod_Z1BSP_TraceLine(model, frameblend, skeleton, trace, start, end, hitsupercontentsmask,
                                skipsupercontentsmask, skipmaterialflagsmask);
        return;
    }
    ModZ1_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
    hulltrace_t info;
    info.hull = &model->brush.z1.hulls[Mod_Z1BSP_HullForBox(model, boxmins, boxmaxs)];
    info.trace = trace;
    double s[3], e[3];
    for (int k = 0; k < 3; ++k) {
        // Hull planes are already expanded for a fixed box, so the swept point is moved until the
        // mins corners of both boxes coincide. With boxmins z = 0 and clip_mins z = -24 the path
        // is raised by 24. The box is thus swept at the hull's size, not its own. Start and end
        // shift equally, so the fraction also holds for the caller's path.
        s[k] = start[k] + boxmins[k] - info.hull->clip_mins[k];
        e[k] = end[k] + boxmins[k] - info.hull->clip_mins[k];
    }
    // This path leaves endpos unwritten, and the segment in info is the shifted one, so a caller
    // has to derive the end position from fraction and its own start and end.
    ModZ1_SetSegment(&info, s, e);
    if (ModZ1_ZeroLength(info.dist))
        ModZ1_HullPointTest(&info, info.hull->firstclipnode);
    else
        ModZ1_HullSweep(&info, info.hull->firstclipnode, 0, 1, info.start, info.end);
}

void Mod_Z1BSP_TraceLine(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                         const float *start, const float *end, int hitsupercontentsmask, int skipsupercontentsmask,
                         int skipmaterialflagsmask)
{
    if (ModZ1_Equal(start, end))
        Mod_Z1BSP_TracePoint(model, frameblend, skeleton, trace, start, hitsupercontentsmask, skipsupercontentsmask,
                             skipmaterialflagsmask);
    else if (sv_gameplayfix_z1bsptracelinereportstexture.integer)
        ModZ1_TraceSurfaces(model, trace, start, end, hitsupercontentsmask, skipsupercontentsmask,
                            skipmaterialflagsmask);
    else
        ModZ1_TraceHullLine(model, trace, start, end, hitsupercontentsmask, skipsupercontentsmask,
                            skipmaterialflagsmask);
}

// Fills a trace for a single position from hull 0; the frame blend and skeleton are ignored.
void Mod_Z1BSP_TracePoint(model_t *model, const frameblend_t *, const skeleton_t *, trace_t *trace, const float *start,
                          int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask)
{
    double s[3];
    ModZ1_Widen(start, s);
    ModZ1_PointTrace(&model->brush.z1.hulls[0], trace, s, hitsupercontentsmask, skipsupercontentsmask,
                     skipmaterialflagsmask);
}

void Mod_Z1BSP_TraceLineAgainstSurfaces(model_t *model, const frameblend_t *, const skeleton_t *, trace_t *trace,
                                        const float *start, const float *end, int hitsupercontentsmask,
                                        int skipsupercontentsmask, int skipmaterialflagsmask)
{
    ModZ1_TraceSurfaces(model, trace, start, end, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
}

// Walks hull 0 like ModZ1_HullPointTest but returns the contents directly without a trace. The
// frame argument is ignored.
int Mod_Z1BSP_PointSuperContents(model_t *model, int, const float *point)
{
    const hull_t *hull = &model->brush.z1.hulls[0];
    int num = hull->firstclipnode;
    while (num >= 0) {
        const bsp_clipnode_t *node = hull->clipnodes + num;
        const bsp_plane_t *plane = hull->planes + node->planenum;
        num = node->children[ModZ1_PlaneValue(plane, point) < plane->dist];
    }
    return Mod_Z1BSP_SuperContentsFromNativeContents(num);
}

bool Mod_Z1BSP_TraceLineOfSight(model_t *model, const float *start, const float *end, const float *acceptmins,
                                const float *acceptmaxs)
{
    trace_t trace;
    // Calls the Z1 line trace directly rather than through the model's slot, so replacing the
    // TraceLine slot does not alter this query.
    Mod_Z1BSP_TraceLine(model, nullptr, nullptr, &trace, start, end, SUPERCONTENTS_OPAQUE, 0,
                        Z1BSP_SIGHTSKIPMATERIALFLAGS);
    // This exit also covers start equal to end, where the point query leaves fraction at 1 and
    // endpos unwritten, so endpos is read below after a real line trace.
    if (trace.fraction == 1)
        return true;
    // The bounds are inclusive on each axis, and the negated test rejects a NaN position.
    for (int k = 0; k < 3; ++k)
        if (!(double(acceptmins[k]) <= trace.endpos[k] && trace.endpos[k] <= double(acceptmaxs[k])))
            return false;
    return true;
}

// Fills all outsize bytes whatever happens. An outsize of 6 yields four levels from the leaf and
// two zeros; a null model or a missing leaf yields zeros throughout.
void Mod_Z1BSP_AmbientSoundLevelsForPoint(model_t *model, const float *p, std::uint8_t *out, int outsize)
{
    int copied = 0;
    if (model) {
        const bsp_leaf_t *leaf = Mod_BSP_PointInLeaf(model, p);
        if (leaf) {
            // The leaf supplies at most four levels. A negative outsize is clamped to 0, and the
            // fill below then writes nothing either.
            copied = std::clamp(outsize, 0, 4);
            std::copy(leaf->ambient_sound_level, leaf->ambient_sound_level + copied, out);
        }
    }
    std::fill(out + copied, out + std::max(outsize, copied), std::uint8_t(0));
}

// Keeps the mins corner and replaces the extent on all three axes with that of the chosen hull.
// With mins x = -10, maxs x = 10 and a hull 32 wide, the result runs from -10 to 22. A box larger
// than hull 2 comes out at the size of hull 2.
void Mod_Z1BSP_RoundUpToHullSize(model_t *cmodel, const float *inmins, const float *inmaxs, float *outmins,
                                 float *outmaxs)
{
    const float sx = inmaxs[0] - inmins[0];
    const float sz = inmaxs[2] - inmins[2];
    int hull = 2;
    if (sx < 3)
        hull = 0;
    else if (sx <= 32)
        hull = cmodel->brush.ishlbsp && sz < 54 ? 3 : 1;
    const float *size = cmodel->brush.z1.hulls[hull].clip_size;
    for (int k = 0; k < 3; ++k) {
        outmins[k] = inmins[k];
        outmaxs[k] = inmins[k] + size[k];
    }
}

void Mod_Z1BSP_InstallQueries(model_t *model)
{
    // Runs first so that the Z1 functions assigned below win over any shared default in the same
    // slot.
    Mod_BSP_InstallQueries(model);
    model->TraceBox = Mod_Z1BSP_TraceBox;
    model->TraceLine = Mod_Z1BSP_TraceLine;
    model->TracePoint = Mod_Z1BSP_TracePoint;
    model->PointSuperContents = Mod_Z1BSP_PointSuperContents;
    model->TraceLineAgainstSurfaces = Mod_Z1BSP_TraceLineAgainstSurfaces;
    model_brush_t &brush = model->brush;
    brush.TraceLineOfSight = Mod_Z1BSP_TraceLineOfSight;
    brush.AmbientSoundLevelsForPoint = Mod_Z1BSP_AmbientSoundLevelsForPoint;
    brush.RoundUpToHullSize = Mod_Z1BSP_RoundUpToHullSize;
}

// Call this after Mod_Z1BSP_InstallQueries, which would otherwise put the hull versions back into
// the TraceBox, TraceLine and surface trace slots. The point, contents and line of sight slots are
// left as they are.
void Mod_Z1BSP_InstallPolygonCollisions(model_t *model)
{
    // The render hierarchy has to be built by now, since its present value is what the collision
    // queries receive.
    model->collision_bih = model->render_bih;
    model->TraceBox = Mod_BIH_TraceBox;
    model->TraceBrush = Mod_BIH_TraceBrush;
    model->TraceLine = Mod_BIH_TraceLine;
    model->TraceLineAgainstSurfaces = Mod_Z1BSP_TraceLineAgainstRenderBIH;
}
