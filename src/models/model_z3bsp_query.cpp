// model_z3bsp_query.cpp - the Z3 map queries: traces through the collision
// hierarchy, the tree (under one lock, since they write check marks) or a
// sub-model's brush and surface lists; contents; line of sight through the
// structural leafs; contents conversions; the light grid.
#include "models/model_z3bsp_query.h"

#include <algorithm>
#include <cmath>

#include "core/cvar.h"
#include "core/thread_sdl.h"
#include "gfx/vid.h"
#include "models/model_brush.h"
#include "models/model_bsp_query.h"
#include "models/model_collision.h"
#include "models/model_shared.h"
#include "models/model_skeletal.h"
#include "render/gl_rmain.h"
#include "world/collision.h"

namespace {

// Tree traces write check marks into the map's shared records and take the
// counter's next value: one at a time, whatever thread asks.
constinit thread_mutex_t *mod_z3bsp_treelock = nullptr;
// Shared by every map and guarded by mod_z3bsp_treelock. It keeps counting from one map to the
// next, so a walk tells its own marks from older ones without clearing anything first.
constinit int mod_z3bsp_checkcount = 0;

// Material flags that the line of sight's line trace passes as its skip mask. The structural walk
// through the tree does not use them.
constexpr int Z3BSP_SIGHTSKIPFLAGS = 0xc1a90;

// Native bit, supercontents bit.
constexpr int Z3BSP_CONTENTSMAP[][2] = {
    {0x1, SUPERCONTENTS_SOLID},        {0x8, SUPERCONTENTS_LAVA},         {0x10, SUPERCONTENTS_SLIME},
    {0x20, SUPERCONTENTS_WATER},       {0x10000, SUPERCONTENTS_PLAYERCLIP}, {0x20000, SUPERCONTENTS_MONSTERCLIP},
    {0x200000, SUPERCONTENTS_DONOTENTER}, {0x400000, SUPERCONTENTS_BOTCLIP}, {0x2000000, SUPERCONTENTS_BODY},
    {0x4000000, SUPERCONTENTS_CORPSE}, {int(0x80000000u), SUPERCONTENTS_NODROP},
};
// Handled outside the table because its sense is inverted: SUPERCONTENTS_OPAQUE is set exactly
// when this native bit is missing.
constexpr int Z3BSP_TRANSLUCENT = 0x20000000;

// The next check value; 0, which fresh marks hold, is skipped when the counter wraps.
int Mod_Z3BSP_NextCheck()
{
    // The sum is done in unsigned, since signed overflow would be undefined. After 2147483647 the
    // counter goes on at -2147483648 and climbs towards 0 again.
    mod_z3bsp_checkcount = int(unsigned(mod_z3bsp_checkcount) + 1u);
    if (!mod_z3bsp_checkcount)
        mod_z3bsp_checkcount = 1;
    // Call this with the tree lock held. Two walks that drew the same value would take each
    // other's marks for their own and skip brushes.
    return mod_z3bsp_checkcount;
}

// Resets the result before a trace. The masks are stored in the trace itself, because the
// collision routines called from here for single brushes and surfaces get no masks as arguments.
void Mod_Z3BSP_ClearTrace(trace_t *trace, int hitsupercontentsmask, int skipsupercontentsmask,
                          int skipmaterialflagsmask)
{
    *trace = {};
    // 1 stands for the whole way travelled. The line walk compares this fraction with its split
    // points, so it has to start at the far end.
    trace->fraction = 1;
    trace->hitsupercontentsmask = hitsupercontentsmask;
    trace->skipsupercontentsmask = skipsupercontentsmask;
    trace->skipmaterialflagsmask = skipmaterialflagsmask;
}

float Mod_Z3BSP_Dot(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

bool Mod_Z3BSP_BoxesOverlap(const float *amins, const float *amaxs, const float *bmins, const float *bmaxs)
{
    // Boxes that merely touch count as overlapping, so a brush flush with the edge of the sweep is
    // still traced.
    return amaxs[0] >= bmins[0] && bmaxs[0] >= amins[0] && amaxs[1] >= bmins[1] && bmaxs[1] >= amins[1] &&
           amaxs[2] >= bmins[2] && bmaxs[2] >= amins[2];
}

bool Mod_Z3BSP_IsWorld(const model_t *model)
{
    // Sub-model 0 is traced through the node tree; the others go through their own ranges of
    // brushes and surfaces.
    return model->brush.submodel == 0;
}

bool Mod_Z3BSP_PatchCollisions()
{
    // Read anew by each trace that gets as far as surfaces, so a change of the cvar takes effect
    // without reloading the map.
    return mod_z3bsp_curves_collisions.integer != 0;
}

// The box of two boxes (or points) grown by 1.
void Mod_Z3BSP_SweepBox(const float *amins, const float *amaxs, const float *bmins, const float *bmaxs, float *mins,
                        float *maxs)
{
    for (int k = 0; k < 3; ++k) {
        // The margin keeps contacts right at the edge from being culled by rounding. A box from 0
        // to 16 that moves to 32 to 48 gives -1 to 49 on that axis.
        mins[k] = std::min(amins[k], bmins[k]) - 1;
        maxs[k] = std::max(amaxs[k], bmaxs[k]) + 1;
    }
}

// The model's surfaces and brushes that a sub-model lists.
template <class F>
void Mod_Z3BSP_ForEachBrush(const model_t *model, F visit)
{
    // Visits a consecutive range of the shared brush array, starting at firstmodelbrush. Each
    // index comes up once, so these walks need no check marks and no tree lock. Brushes without a
    // collision brush are passed over.
    for (int i = 0; i < model->nummodelbrushes; ++i) {
        const bsp_brush_t &brush = model->brush.data_brushes[model->firstmodelbrush + i];
        if (brush.colbrush)
            visit(brush.colbrush);
    }
}

// The same for the model's range of surfaces; those without collision triangles are left out. The
// callers check mod_z3bsp_curves_collisions before they come here.
template <class F>
void Mod_Z3BSP_ForEachCollisionSurface(const model_t *model, F visit)
{
    for (int i = 0; i < model->nummodelsurfaces; ++i) {
        const model_surface_t &surface = model->data_surfaces[model->firstmodelsurface + i];
        if (surface.num_collisiontriangles)
            visit(surface);
    }
}

// Traces a moving brush against the surface's collision triangles, which take their contents and
// surface flags from the texture. The texture is read without a test, so a surface with collision
// triangles must have one.
void Mod_Z3BSP_TraceBrushSurface(trace_t *trace, const collision_brush_t *start, const collision_brush_t *end,
                                 const model_surface_t &surface, const float *sweepmins, const float *sweepmaxs)
{
    const texture_t *texture = surface.texture;
    Collision_TraceBrushTriangleMesh(trace, start, end, surface.num_collisiontriangles, surface.data_collisionelement3i,
                                     surface.data_collisionvertex3f, surface.num_collisionbboxstride,
                                     surface.data_collisionbbox6f, int(texture->supercontents),
                                     int(texture->z3surfaceflags), texture, sweepmins, sweepmaxs);
}

// The line counterpart of Mod_Z3BSP_TraceBrushSurface, with the same need for a texture. The sweep
// box passed along covers the whole line, not just the piece inside one leaf.
void Mod_Z3BSP_TraceLineSurface(trace_t *trace, const float *start, const float *end, const model_surface_t &surface,
                                const float *sweepmins, const float *sweepmaxs)
{
    const texture_t *texture = surface.texture;
    Collision_TraceLineTriangleMesh(trace, start, end, surface.num_collisiontriangles, surface.data_collisionelement3i,
                                    surface.data_collisionvertex3f, surface.num_collisionbboxstride,
                                    surface.data_collisionbbox6f, int(texture->supercontents),
                                    int(texture->z3surfaceflags), texture, sweepmins, sweepmaxs);
}

// What a tree walk shares: the trace, the check value and the sweep box.
struct z3bsp_walk_t {
    // Holds the nearest hit so far; the line walk reads its fraction to decide whether the far
    // side of a plane still matters.
    trace_t *trace;
    const model_t *model;
    // A brush or surface whose mark equals this value was already traced in this walk. It stays 0
    // until the tree branch draws a value under the lock, and the other branches do not use it.
    int markframe;
    // Bounds of the whole move, grown by 1 unit on each side.
    float sweepmins[3];
    float sweepmaxs[3];
};

// Marks a brush or surface for this walk; false when it was marked already.
bool Mod_Z3BSP_Mark(int *mark, int markframe)
{
    // Brushes and surfaces that span several leafs are listed in each of them; the mark keeps them
    // from being traced again for every leaf.
    if (*mark == markframe)
        return false;
    *mark = markframe;
    return true;
}

// Tells which children the move can touch: 1 for the front, 2 for the back, 3 for both. Bits
// instead of an index let the results for the start and end boxes be combined with an or.
int Mod_Z3BSP_BrushSides(const bsp_plane_t *plane, const collision_brush_t *start, const collision_brush_t *end,
                         const z3bsp_walk_t &walk)
{
    // Types 0 to 2 are axial planes, with the type as the axis, so comparing the sweep box is
    // enough. With dist 64, a sweep from 60 to 70 gives 1 | 2 = 3, while one from 64 to 70 gives
    // only 1.
    if (plane->type < 3) {
        const int axis = plane->type;
        return (walk.sweepmaxs[axis] >= plane->dist ? 1 : 0) | (plane->dist > walk.sweepmins[axis] ? 2 : 0);
    }
    // For a sloped plane the sweep box would be too loose, so the start and end boxes are tested
    // separately. If both lie wholly in front, everything between them does too; if they lie on
    // opposite sides, the or gives 3.
    return Plane_BoxOnSide(start->mins, start->maxs, plane) | Plane_BoxOnSide(end->mins, end->maxs, plane);
}

// Walks down to every leaf the move may touch. It recurses only for the front child of a plane
// that is straddled and loops for the rest, so the depth of recursion grows with straddled planes,
// not with the depth of the tree. The caller holds the tree lock.
void Mod_Z3BSP_TraceBrushNode(z3bsp_walk_t &walk, const bsp_nodehead_t *head, const collision_brush_t *start,
                              const collision_brush_t *end)
{
    // A head without a plane is a leaf; this is the test that makes the casts to node and leaf
    // valid.
    while (head->plane) {
        const auto *node = static_cast<const bsp_node_t *>(head);
        const int sides = Mod_Z3BSP_BrushSides(node->plane, start, end, walk);
        if (!sides)
            return;
        if (sides == 3)
            Mod_Z3BSP_TraceBrushNode(walk, node->children[0], start, end);
        head = node->children[sides == 1 ? 0 : 1];
    }
    const auto *leaf = static_cast<const bsp_leaf_t *>(head);
    float mins[3], maxs[3];
    for (int k = 0; k < 3; ++k) {
        // The part of the sweep inside this leaf, with the leaf grown by 1. A large sweep through
        // many small leafs thus tests each leaf's brushes against a small box.
        mins[k] = std::max(walk.sweepmins[k], leaf->mins[k] - 1);
        maxs[k] = std::min(walk.sweepmaxs[k], leaf->maxs[k] + 1);
    }
    const model_brush_t &brush = walk.model->brush;
    for (int i = 0; i < leaf->numleafbrushes; ++i) {
        collision_brush_t *colbrush = brush.data_brushes[leaf->firstleafbrush[i]].colbrush;
        // The mark has to come last. A brush that misses the box in this leaf must stay unmarked,
        // because it may reach into the sweep in another leaf that lists it. Once it is traced, it
        // is traced against the whole move, so one time is enough.
        if (colbrush && Mod_Z3BSP_BoxesOverlap(colbrush->mins, colbrush->maxs, mins, maxs) &&
            Mod_Z3BSP_Mark(&colbrush->markframe, walk.markframe))
            Collision_TraceBrushBrushFloat(walk.trace, start, end, colbrush, colbrush);
    }
    // containscollisionsurfaces spares most of the work in leafs whose surface list holds nothing
    // to collide with.
    if (!leaf->containscollisionsurfaces || !Mod_Z3BSP_PatchCollisions())
        return;
    for (int i = 0; i < leaf->numleafsurfaces; ++i) {
        model_surface_t &surface = walk.model->data_surfaces[leaf->firstleafsurface[i]];
        if (surface.num_collisiontriangles && Mod_Z3BSP_BoxesOverlap(surface.mins, surface.maxs, mins, maxs) &&
            Mod_Z3BSP_Mark(&surface.collisionmarkframe, walk.markframe))
            Mod_Z3BSP_TraceBrushSurface(walk.trace, start, end, surface, walk.sweepmins, walk.sweepmaxs);
    }
}

// The back side of a point: below the plane.
bool Mod_Z3BSP_Behind(const bsp_plane_t *plane, const float *p)
{
    // A point exactly on the plane counts as front, here as well as in Mod_Z3BSP_PointLeaf, so
    // both pick the same child for it.
    if (plane->type < 3)
        return plane->dist > p[plane->type];
    return Mod_Z3BSP_Dot(plane->normal, p) < plane->dist;
}

// Signed distance in double: the line walk divides by the difference of two of these, where float
// rounding would shift the split point on long lines.
double Mod_Z3BSP_Distance(const bsp_plane_t *plane, const float *p)
{
    if (plane->type < 3)
        return double(p[plane->type]) - plane->dist;
    return double(plane->normal[0]) * p[0] + double(plane->normal[1]) * p[1] + double(plane->normal[2]) * p[2] -
           plane->dist;
}

// Culls with the piece p1 to p2 that lies in this leaf, but traces the full line from linestart to
// lineend. The fractions of all hits are therefore on one scale, and a brush marked here needs no
// second trace in a later leaf.
void Mod_Z3BSP_TraceLineLeaf(z3bsp_walk_t &walk, const bsp_leaf_t *leaf, const float *p1, const float *p2,
                             const float *linestart, const float *lineend)
{
    float mins[3], maxs[3];
    for (int k = 0; k < 3; ++k) {
        mins[k] = std::min(p1[k], p2[k]) - 1;
        maxs[k] = std::max(p1[k], p2[k]) + 1;
    }
    const model_brush_t &brush = walk.model->brush;
    for (int i = 0; i < leaf->numleafbrushes; ++i) {
        collision_brush_t *colbrush = brush.data_brushes[leaf->firstleafbrush[i]].colbrush;
        // As in the brush walk, overlap is tested before marking, so a brush missed by this piece
        // stays available to the next leaf.
        if (colbrush && Mod_Z3BSP_BoxesOverlap(colbrush->mins, colbrush->maxs, mins, maxs) &&
            Mod_Z3BSP_Mark(&colbrush->markframe, walk.markframe))
            Collision_TraceLineBrushFloat(walk.trace, linestart, lineend, colbrush, colbrush);
    }
    // A split can leave a piece of no length. Its brushes are still traced, but surfaces are
    // passed over and stay unmarked.
    const bool point = p1[0] == p2[0] && p1[1] == p2[1] && p1[2] == p2[2];
    if (!leaf->containscollisionsurfaces || !Mod_Z3BSP_PatchCollisions() || point)
        return;
    for (int i = 0; i < leaf->numleafsurfaces; ++i) {
        model_surface_t &surface = walk.model->data_surfaces[leaf->firstleafsurface[i]];
        if (surface.num_collisiontriangles && Mod_Z3BSP_BoxesOverlap(surface.mins, surface.maxs, mins, maxs) &&
            Mod_Z3BSP_Mark(&surface.collisionmarkframe, walk.markframe))
            Mod_Z3BSP_TraceLineSurface(walk.trace, linestart, lineend, surface, walk.sweepmins, walk.sweepmaxs);
    }
}

// Visits the leafs along the line from start to end. The piece is cut at each plane it crosses:
// the near part is handled by recursion, the far part by the loop. The caller holds the tree lock.
void Mod_Z3BSP_TraceLineNode(z3bsp_walk_t &walk, const bsp_nodehead_t *head, const float *p1, const float *p2,
                             const float *linestart, const float *lineend)
{
    // A copy, because the loop moves the near end forward while the caller's points must stay as
    // they are.
    float piece[2][3] = {{p1[0], p1[1], p1[2]}, {p2[0], p2[1], p2[2]}};
    while (head->plane) {
        const auto *node = static_cast<const bsp_node_t *>(head);
        const int side1 = Mod_Z3BSP_Behind(node->plane, piece[0]), side2 = Mod_Z3BSP_Behind(node->plane, piece[1]);
        // Both ends on one side: go down without cutting. The side, 0 for front or 1 for back, is
        // also the index of the child.
        if (side1 == side2) {
            head = node->children[side1];
            continue;
        }
        const double d1 = Mod_Z3BSP_Distance(node->plane, linestart), d2 = Mod_Z3BSP_Distance(node->plane, lineend);
        // The fraction along the whole line, not along the piece, so that it compares directly
        // with trace->fraction and rounding does not build up over nested cuts. With d1 = 30 and
        // d2 = -10 the plane is crossed at 30 / 40 = 0.75. Equal distances would divide by zero
        // and give 0.
        const double f = d1 == d2 ? 0 : d1 / (d1 - d2);
        float split[3];
        for (int k = 0; k < 3; ++k)
            split[k] = float(linestart[k] + f * (double(lineend[k]) - linestart[k]));
        Mod_Z3BSP_TraceLineNode(walk, node->children[side1], piece[0], split, linestart, lineend);
        // A hit before the plane ends the walk, since whatever lies beyond the plane is farther
        // away. With the plane at 0.75, a hit at 0.5 stops here, and one at 0.8, found on a brush
        // that extends past the plane, does not. This holds only because the near child was
        // visited first.
        if (walk.trace->fraction < f)
            return;
        std::copy_n(split, 3, piece[0]);
        head = node->children[side2];
    }
    Mod_Z3BSP_TraceLineLeaf(walk, static_cast<const bsp_leaf_t *>(head), piece[0], piece[1], linestart, lineend);
}

// Finds the one leaf that holds the point by going down from the root. It writes nothing, so it
// needs no lock of its own. The model must have its tree loaded, as data_nodes is read without a
// test.
const bsp_leaf_t *Mod_Z3BSP_PointLeaf(const model_t *model, const float *p)
{
    const bsp_nodehead_t *head = model->brush.data_nodes;
    while (head->plane) {
        const auto *node = static_cast<const bsp_node_t *>(head);
        head = node->children[Mod_Z3BSP_Distance(node->plane, p) >= 0 ? 0 : 1];
    }
    return static_cast<const bsp_leaf_t *>(head);
}

bool Mod_Z3BSP_BoxHolds(const float *mins, const float *maxs, const float *p)
{
    return p[0] >= mins[0] && p[0] <= maxs[0] && p[1] >= mins[1] && p[1] <= maxs[1] && p[2] >= mins[2] &&
           p[2] <= maxs[2];
}

// The double version serves the line of sight, whose stop points are kept in double; the bounds
// are inclusive in both versions.
bool Mod_Z3BSP_BoxHolds(const float *mins, const float *maxs, const double *p)
{
    return p[0] >= mins[0] && p[0] <= maxs[0] && p[1] >= mins[1] && p[1] <= maxs[1] && p[2] >= mins[2] &&
           p[2] <= maxs[2];
}

// 0 clear, 1 blocked in this subtree, 2 blocked with stop set.
int Mod_Z3BSP_LineOfSightNode(const bsp_nodehead_t *head, const double *start, const double *end, double *stop)
{
    // Leafs with a negative cluster block the view; brushes and surfaces play no part in this
    // walk.
    if (!head->plane)
        return static_cast<const bsp_leaf_t *>(head)->clusterindex < 0 ? 1 : 0;
    const auto *node = static_cast<const bsp_node_t *>(head);
    const bsp_plane_t *plane = node->plane;
    const auto distance = [plane](const double *p) {
        if (plane->type < 3)
            return p[plane->type] - plane->dist;
        return plane->normal[0] * p[0] + plane->normal[1] * p[1] + plane->normal[2] * p[2] - plane->dist;
    };
    // The ends are in double because every cut feeds its midpoint to the next level, so rounding
    // would add up here, unlike in the trace walk, which cuts the original line.
    const double d1 = distance(start), d2 = distance(end);
    if (d1 < 0 && d2 < 0)
        return Mod_Z3BSP_LineOfSightNode(node->children[1], start, end, stop);
    if (d1 >= 0 && d2 >= 0)
        return Mod_Z3BSP_LineOfSightNode(node->children[0], start, end, stop);
    // The two tests above leave only ends on opposite sides, so d1 - d2 cannot be 0. With d1 = -8
    // and d2 = 24, f is -8 / -32 = 0.25, and the back child is searched first.
    const double f = d1 / (d1 - d2);
    double mid[3];
    for (int k = 0; k < 3; ++k)
        mid[k] = start[k] + f * (end[k] - start[k]);
    const int side = d1 < 0 ? 1 : 0;
    const int first = Mod_Z3BSP_LineOfSightNode(node->children[side], start, mid, stop);
    // Passed up unchanged: 1 means blocked from the very start of this piece, a point that only
    // the caller who made the cut knows; 2 means stop is already set.
    if (first)
        return first;
    const int second = Mod_Z3BSP_LineOfSightNode(node->children[side ^ 1], mid, end, stop);
    // The far part is blocked from its first leaf on, so the view ends at the cut. A 2 from below
    // has already stored a point farther along and must not be overwritten.
    if (second == 1) {
        std::copy_n(mid, 3, stop);
        return 2;
    }
    return second;
}

// Adds cell's light at weight w.
void Mod_Z3BSP_AddCell(const z3bsp_lightgridcell_t &cell, float w, float *ambient, float *diffuse, float *direction)
{
    // Light is stored with 128 as full: a value of 128 at weight 1 adds 1.0, and 255 adds just
    // under 2. The sums are added to what is already there.
    for (int k = 0; k < 3; ++k) {
        ambient[k] += float(cell.ambientrgb[k]) * w * (1.0f / 128.0f);
        diffuse[k] += float(cell.diffusergb[k]) * w * (1.0f / 128.0f);
    }
    // The angles index a sine table in which 64 steps are a quarter turn, so the entry 64 further
    // on is the cosine. The table must reach 64 entries past the largest angle.
    const float sinlat = mod_latlong_sin[cell.diffusepitch], coslat = mod_latlong_sin[cell.diffusepitch + 64];
    const float sinlong = mod_latlong_sin[cell.diffuseyaw], coslong = mod_latlong_sin[cell.diffuseyaw + 64];
    // Adds the cell's unit vector scaled by its weight. A diffusepitch of 0 points straight up,
    // whatever the yaw.
    direction[0] += w * coslong * sinlat;
    direction[1] += w * sinlong * sinlat;
    direction[2] += w * coslat;
}

} // namespace

void Mod_Z3BSP_InstallQueries(model_t *model)
{
    // Loading runs on the main thread, before any trace of the map.
    if (!mod_z3bsp_treelock)
        mod_z3bsp_treelock = Thread_CreateMutex();
    // This has to run first: the assignments below replace some of the common BSP queries it
    // installs.
    Mod_BSP_InstallQueries(model);
    model->TraceBox = Mod_Z3BSP_TraceBox;
    model->TraceBrush = Mod_Z3BSP_TraceBrush;
    model->TraceLine = Mod_Z3BSP_TraceLine;
    model->TracePoint = Mod_Z3BSP_TracePoint;
    model->PointSuperContents = Mod_Z3BSP_PointSuperContents;
    model->TraceLineAgainstSurfaces = Mod_BIH_TraceLine;
    model_brush_t &brush = model->brush;
    brush.TraceLineOfSight = Mod_Z3BSP_TraceLineOfSight;
    brush.SuperContentsFromNativeContents = Mod_Z3BSP_SuperContentsFromNativeContents;
    brush.NativeContentsFromSuperContents = Mod_Z3BSP_NativeContentsFromSuperContents;
    brush.LightPoint = Mod_Z3BSP_LightPoint;
}

// Turns the box at both ends of the move into brushes and passes them to Mod_Z3BSP_TraceBrush. The
// brushes live on the stack for this one call. Equal mins and maxs give one-point brushes, which
// can take the shorter line or point route there.
void Mod_Z3BSP_TraceBox(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                        const float *start, const float *mins, const float *maxs, const float *end,
                        int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask)
{
    float boxes[4][3];
    for (int k = 0; k < 3; ++k) {
        boxes[0][k] = start[k] + mins[k];
        boxes[1][k] = start[k] + maxs[k];
        boxes[2][k] = end[k] + mins[k];
        boxes[3][k] = end[k] + maxs[k];
    }
    collision_boxbrush_t startbrush, endbrush;
    Collision_BrushForBox(&startbrush, boxes[0], boxes[1], 0, 0, nullptr);
    Collision_BrushForBox(&endbrush, boxes[2], boxes[3], 0, 0, nullptr);
    Mod_Z3BSP_TraceBrush(model, frameblend, skeleton, trace, &startbrush.brush, &endbrush.brush, hitsupercontentsmask,
                         skipsupercontentsmask, skipmaterialflagsmask);
}

void Mod_Z3BSP_TraceBrush(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                          collision_brush_t *start, collision_brush_t *end, int hitsupercontentsmask,
                          int skipsupercontentsmask, int skipmaterialflagsmask)
{
    // An empty box makes a brush of one point (its culling box is still 1 unit larger).
    const auto degenerate = [](const collision_brush_t *b) { return b->numpoints == 1 && b->numplanes == 0; };
    // With both ends reduced to a point, a line or point trace does the job. The hand-over comes
    // before this function takes the tree lock, and the callee resets the trace itself.
    if (mod_z3bsp_optimizedtraceline.integer && degenerate(start) && degenerate(end)) {
        const float *s = start->points[0], *e = end->points[0];
        if (s[0] == e[0] && s[1] == e[1] && s[2] == e[2])
            Mod_Z3BSP_TracePoint(model, frameblend, skeleton, trace, s, hitsupercontentsmask, skipsupercontentsmask,
                                 skipmaterialflagsmask);
        else
            Mod_Z3BSP_TraceLine(model, frameblend, skeleton, trace, s, e, hitsupercontentsmask,
                                skipsupercontentsmask, skipmaterialflagsmask);
        return;
    }
    Mod_Z3BSP_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
    z3bsp_walk_t walk{trace, model, 0, {}, {}};
    Mod_Z3BSP_SweepBox(start->mins, start->maxs, end->mins, end->maxs, walk.sweepmins, walk.sweepmaxs);
    if (mod_collision_bih.integer) {
        Mod_BIH_TraceBrush(model, frameblend, skeleton, trace, start, end, hitsupercontentsmask, skipsupercontentsmask,
                           skipmaterialflagsmask);
    } else if (Mod_Z3BSP_IsWorld(model)) {
        // Taken before the check value is drawn and held until the walk ends, because both the
        // counter and the marks are shared between threads.
        const thread_lockguard_t guard(mod_z3bsp_treelock);
        walk.markframe = Mod_Z3BSP_NextCheck();
        Mod_Z3BSP_TraceBrushNode(walk, model->brush.data_nodes, start, end);
    } else {
        Mod_Z3BSP_ForEachBrush(model, [&](const collision_brush_t *brush) {
            if (Mod_Z3BSP_BoxesOverlap(brush->mins, brush->maxs, walk.sweepmins, walk.sweepmaxs))
                Collision_TraceBrushBrushFloat(trace, start, end, brush, brush);
        });
        if (Mod_Z3BSP_PatchCollisions())
            Mod_Z3BSP_ForEachCollisionSurface(model, [&](const model_surface_t &surface) {
                if (Mod_Z3BSP_BoxesOverlap(surface.mins, surface.maxs, walk.sweepmins, walk.sweepmaxs))
                    Mod_Z3BSP_TraceBrushSurface(trace, start, end, surface, walk.sweepmins, walk.sweepmaxs);
            });
    }
}

void Mod_Z3BSP_TraceLine(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                         const float *start, const float *end, int hitsupercontentsmask, int skipsupercontentsmask,
                         int skipmaterialflagsmask)
{
    // A line without length has no direction to trace along, so it becomes a point query.
    if (start[0] == end[0] && start[1] == end[1] && start[2] == end[2]) {
        Mod_Z3BSP_TracePoint(model, frameblend, skeleton, trace, start, hitsupercontentsmask, skipsupercontentsmask,
                             skipmaterialflagsmask);
        return;
    }
    Mod_Z3BSP_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
    z3bsp_walk_t walk{trace, model, 0, {}, {}};
    Mod_Z3BSP_SweepBox(start, start, end, end, walk.sweepmins, walk.sweepmaxs);
    if (mod_collision_bih.integer) {
        Mod_BIH_TraceLineTree(model, frameblend, skeleton, trace, start, end, hitsupercontentsmask,
                              skipsupercontentsmask, skipmaterialflagsmask, &model->collision_bih);
    } else if (Mod_Z3BSP_IsWorld(model)) {
        const thread_lockguard_t guard(mod_z3bsp_treelock);
        walk.markframe = Mod_Z3BSP_NextCheck();
        // The points are passed twice: first as the piece that gets cut on the way down, then as
        // the full line that brushes are traced with.
        Mod_Z3BSP_TraceLineNode(walk, model->brush.data_nodes, start, end, start, end);
    } else {
        Mod_Z3BSP_ForEachBrush(model, [&](const collision_brush_t *brush) {
            if (Mod_Z3BSP_BoxesOverlap(brush->mins, brush->maxs, walk.sweepmins, walk.sweepmaxs))
                Collision_TraceLineBrushFloat(trace, start, end, brush, brush);
        });
        if (Mod_Z3BSP_PatchCollisions())
            Mod_Z3BSP_ForEachCollisionSurface(model, [&](const model_surface_t &surface) {
                if (Mod_Z3BSP_BoxesOverlap(surface.mins, surface.maxs, walk.sweepmins, walk.sweepmaxs))
                    Mod_Z3BSP_TraceLineSurface(trace, start, end, surface, walk.sweepmins, walk.sweepmaxs);
            });
    }
}

// Tests brushes only, in all branches below that do not use the hierarchy: the surface lists are
// not read for a point.
void Mod_Z3BSP_TracePoint(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                          const float *start, int hitsupercontentsmask, int skipsupercontentsmask,
                          int skipmaterialflagsmask)
{
    Mod_Z3BSP_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
    if (mod_collision_bih.integer) {
        Mod_BIH_TracePoint(model, frameblend, skeleton, trace, start, hitsupercontentsmask, skipsupercontentsmask,
                           skipmaterialflagsmask);
        return;
    }
    if (!Mod_Z3BSP_IsWorld(model)) {
        Mod_Z3BSP_ForEachBrush(model,
                               [&](const collision_brush_t *brush) { Collision_TracePointBrush(trace, start, brush); });
        return;
    }
    const thread_lockguard_t guard(mod_z3bsp_treelock);
    const int markframe = Mod_Z3BSP_NextCheck();
    // One leaf is enough for a point. The marks then only keep a brush that is listed twice in it
    // from being traced twice.
    const bsp_leaf_t *leaf = Mod_Z3BSP_PointLeaf(model, start);
    for (int i = 0; i < leaf->numleafbrushes; ++i) {
        collision_brush_t *colbrush = model->brush.data_brushes[leaf->firstleafbrush[i]].colbrush;
        if (colbrush && colbrush->markframe != markframe &&
            Mod_Z3BSP_BoxHolds(colbrush->mins, colbrush->maxs, start)) {
            colbrush->markframe = markframe;
            Collision_TracePointBrush(trace, start, colbrush);
        }
    }
}

// Combines the contents of all the brushes around the point. Unlike Mod_Z3BSP_TracePoint it takes
// no lock on the tree path: combining the same bits twice changes nothing, so it needs no marks.
int Mod_Z3BSP_PointSuperContents(model_t *model, int, const float *point)
{
    if (mod_collision_bih.integer) {
        trace_t trace;
        Mod_BIH_TracePoint(model, nullptr, nullptr, &trace, point, 0, 0, 0);
        return trace.startsupercontents;
    }
    int contents = 0;
    if (!Mod_Z3BSP_IsWorld(model)) {
        Mod_Z3BSP_ForEachBrush(model, [&](const collision_brush_t *brush) {
            if (Collision_PointInsideBrush(point, brush))
                contents |= brush->supercontents;
        });
        return contents;
    }
    const bsp_leaf_t *leaf = Mod_Z3BSP_PointLeaf(model, point);
    for (int i = 0; i < leaf->numleafbrushes; ++i) {
        const collision_brush_t *colbrush = model->brush.data_brushes[leaf->firstleafbrush[i]].colbrush;
        if (colbrush && Collision_PointInsideBrush(point, colbrush))
            contents |= colbrush->supercontents;
    }
    return contents;
}

// Tells whether the view from start reaches end or at least stops inside the accept box. A
// target's own box can be given, so that a line halted within it still counts as seen.
bool Mod_Z3BSP_TraceLineOfSight(model_t *model, const float *start, const float *end, const float *acceptmins,
                                const float *acceptmaxs)
{
    if (mod_z3bsp_tracelineofsight_brushes.integer || !Mod_Z3BSP_IsWorld(model)) {
        trace_t trace;
        model->TraceLine(model, nullptr, nullptr, &trace, start, end, SUPERCONTENTS_OPAQUE, 0,
                         Z3BSP_SIGHTSKIPFLAGS);
        if (trace.fraction == 1)
            return true;
        // The hierarchy walk leaves endpos unwritten: take it from the fraction.
        double endpos[3];
        // On an axis from 0 to 100 with fraction 0.75 the line stops at 75, which an accept box
        // from 70 to 90 holds.
        for (int k = 0; k < 3; ++k)
            endpos[k] = start[k] + trace.fraction * (double(end[k]) - start[k]);
        return Mod_Z3BSP_BoxHolds(acceptmins, acceptmaxs, endpos);
    }
    const double s[3] = {start[0], start[1], start[2]}, e[3] = {end[0], end[1], end[2]};
    // Preset to the end, since a clear walk does not write stop; the box is then tested against
    // the end point.
    double stop[3] = {e[0], e[1], e[2]};
    Mod_Z3BSP_LineOfSightNode(model->brush.data_nodes, s, e, stop);
    return Mod_Z3BSP_BoxHolds(acceptmins, acceptmaxs, stop);
}

// Translates bit by bit; native bits outside the table are dropped. 0x21 becomes
// SUPERCONTENTS_SOLID, SUPERCONTENTS_WATER and, as the translucent bit is missing,
// SUPERCONTENTS_OPAQUE.
int Mod_Z3BSP_SuperContentsFromNativeContents(int nativecontents)
{
    int supercontents = 0;
    for (const auto &bits : Z3BSP_CONTENTSMAP)
        if (nativecontents & bits[0])
            supercontents |= bits[1];
    if (!(nativecontents & Z3BSP_TRANSLUCENT))
        supercontents |= SUPERCONTENTS_OPAQUE;
    return supercontents;
}

// The reverse direction. SUPERCONTENTS_SOLID without SUPERCONTENTS_OPAQUE gives 0x20000001;
// supercontents without a native counterpart are lost.
int Mod_Z3BSP_NativeContentsFromSuperContents(int supercontents)
{
    int nativecontents = 0;
    for (const auto &bits : Z3BSP_CONTENTSMAP)
        if (supercontents & bits[1])
            nativecontents |= bits[0];
    if (!(supercontents & SUPERCONTENTS_OPAQUE))
        nativecontents |= Z3BSP_TRANSLUCENT;
    return nativecontents;
}

// Blends the up to eight light grid cells around p. Ambient and diffuse light are added to the
// values the caller passes in, while diffusenormal is started afresh and comes back as a unit
// vector, or zero when no cell gave a direction.
void Mod_Z3BSP_LightPoint(model_t *model, const float *p, float *ambientcolor, float *diffusecolor,
                          float *diffusenormal)
{
    const int path = vid.renderpath;
    const float scale = path == 0 || path == 1 || path == 7 ? r_refdef.scene.style_brightness[0] : 1.0f;
    const model_brushz3_t &z3 = model->brush.z3;
    // Without a grid there is only flat ambient light; diffusecolor and diffusenormal are left as
    // the caller had them.
    if (!z3.num_lightgrid) {
        std::fill_n(ambientcolor, 3, scale);
        return;
    }
    float transformed[3];
    Mat4_TransformPoint(&z3.num_lightgrid_indexfromworld, p, transformed);
    int index[3];
    float frac[3];
    for (int k = 0; k < 3; ++k) {
        // std::clamp lets a NaN through, and its cell would be far outside the grid.
        const float v = std::isfinite(transformed[k])
                            ? std::clamp(transformed[k], 0.0f, float(z3.num_lightgrid_isize[k] - 1))
                            : 0.0f;
        // The clamp keeps the index from 0 to size - 1, which needs at least one cell on each
        // axis. On the last cell the remainder is 0, so its missing neighbour gets no weight.
        index[k] = int(std::floor(v));
        frac[k] = v - float(index[k]);
    }
    std::fill_n(diffusenormal, 3, 0.0f);
    const int *size = z3.num_lightgrid_isize;
    for (int dz = 0; dz < 2; ++dz) {
        // The weight is built up axis by axis. With remainders of 0.25, 0.5 and 0 in x, y and z,
        // the cell at dx = 1, dy = 0, dz = 0 gets 1 * 0.5 * 0.25 = 0.125. Later factors are at
        // most 1, so a tiny weight can drop its whole row or layer.
        const float wz = dz ? frac[2] : 1 - frac[2];
        if (wz < 0.001f || index[2] + dz >= size[2])
            continue;
        for (int dy = 0; dy < 2; ++dy) {
            const float wy = wz * (dy ? frac[1] : 1 - frac[1]);
            if (wy < 0.001f || index[1] + dy >= size[1])
                continue;
            for (int dx = 0; dx < 2; ++dx) {
                const float wx = wy * (dx ? frac[0] : 1 - frac[0]);
                if (wx < 0.001f || index[0] + dx >= size[0])
                    continue;
                const float w = wx * scale;
                // Checked again after scaling: a style brightness of 0 leaves out all cells, and
                // the normal stays zero.
                if (w < 0.001f)
                    continue;
                // x runs fastest, then y, then z. In a grid of 4 by 3 by 2, cell 1, 2, 1 is (1 * 3
                // + 2) * 4 + 1 = 21.
                const int cell = ((index[2] + dz) * size[1] + index[1] + dy) * size[0] + index[0] + dx;
                Mod_Z3BSP_AddCell(z3.data_lightgrid[cell], w, ambientcolor, diffusecolor, diffusenormal);
            }
        }
    }
    const float length = std::sqrt(Mod_Z3BSP_Dot(diffusenormal, diffusenormal));
    // Opposite directions can cancel out, and all cells may have been skipped; the test avoids a
    // division by zero then.
    if (length != 0)
        for (int k = 0; k < 3; ++k)
            diffusenormal[k] /= length;
}
