// model_collision.cpp - collision services of the models and maps: building
// the bounding interval hierarchies, the walks that trace through them, and the
// Z2 contents conversions.
#include "models/model_collision.h"

#include <algorithm>
#include <cassert>

#include "core/cvar.h"
#include "core/zone.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "world/bih.h"
#include "world/collision.h"

namespace {

// What the leaves of a model's hierarchies point at.
struct mod_bihprimitives_t {
    const bsp_brush_t *brushes;
    const texture_t *textures;
    const float *vertex3f;                 // render triangles
    const int *element3i;
    const float *collisionvertex3f;        // collision triangles
    const int *collisionelement3i;
    bool collisiontriangles;               // mod_z3bsp_curves_collisions
};

// One walk stack entry: a node and the piece of the traced segment that reaches it.
struct mod_bihsegment_t {
    int node;
    float start[3];
    float end[3];
};

// The swept shape around the traced segment; zero for a line.
struct mod_bihextents_t {
    float relmins[3];
    float relmaxs[3];
};

mempool_t *Mod_BIH_Pool(const model_t *model)
{
    // Sub-model records own no memory: their map does.
    if (model->mempool || !model->brush.parentmodel)
        return model->mempool;
    return model->brush.parentmodel->mempool;
}

// A hierarchy that may be walked; one built short of nodes has subtrees that
// point back at its root.
inline bool Mod_BIH_Usable(const bih_t *bih)
{
    return bih->numnodes > 0 && !bih->error;
}

void Mod_BIH_ClearTrace(trace_t *trace, int hitsupercontentsmask, int skipsupercontentsmask,
                        int skipmaterialflagsmask)
{
    *trace = {};
    trace->fraction = 1;
    trace->hitsupercontentsmask = hitsupercontentsmask;
    trace->skipsupercontentsmask = skipsupercontentsmask;
    trace->skipmaterialflagsmask = skipmaterialflagsmask;
}

mod_bihprimitives_t Mod_BIH_Primitives(const model_t *model)
{
    return {
        .brushes = model->brush.data_brushes,
        .textures = model->data_textures,
        .vertex3f = model->surfmesh.data_vertex3f,
        .element3i = model->surfmesh.data_element3i,
        .collisionvertex3f = model->brush.data_collisionvertex3f,
        .collisionelement3i = model->brush.data_collisionelement3i,
        .collisiontriangles = mod_z3bsp_curves_collisions.value != 0,
    };
}

// Equal points; a not-a-number component is unequal.
inline bool Mod_BIH_SamePoint(const float *a, const float *b)
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// A brush that is a single point, as Collision_BrushForBox makes of an empty box.
inline bool Mod_BIH_IsPointBrush(const collision_brush_t *brush)
{
    return brush->numpoints == 1 && brush->numplanes == 0;
}

inline bool Mod_BIH_BoxesTouch(const float *amins, const float *amaxs, const float *bmins, const float *bmaxs)
{
    return amaxs[0] >= bmins[0] && amins[0] <= bmaxs[0] && amaxs[1] >= bmins[1] && amins[1] <= bmaxs[1] &&
           amaxs[2] >= bmins[2] && amins[2] <= bmaxs[2];
}

// The box the shape sweeps along s..e, grown by 1 unit on every side.
inline void Mod_BIH_SweptBox(const float *s, const float *e, const mod_bihextents_t &x, float *mins, float *maxs)
{
    for (int k = 0; k < 3; k++) {
        mins[k] = std::min(s[k], e[k]) + x.relmins[k] - 1;
        maxs[k] = std::max(s[k], e[k]) + x.relmaxs[k] + 1;
    }
}

inline void Mod_BIH_Lerp(const float *s, const float *e, float f, float *out)
{
    for (int k = 0; k < 3; k++)
        out[k] = s[k] + (e[k] - s[k]) * f;
}

// The piece of s..e where the linear measure d (ds at s, de at e) is not
// negative; false when there is none.
inline bool Mod_BIH_Piece(float ds, float de, const float *s, const float *e, float *outs, float *oute)
{
    if (ds < 0 && de < 0)
        return false;
    std::copy(s, s + 3, outs);
    std::copy(e, e + 3, oute);
    if (ds < 0 || de < 0)
        Mod_BIH_Lerp(s, e, ds / (ds - de), ds < 0 ? outs : oute);
    return true;
}

// Cuts s..e at bound on axis k, keeping the side where (p - bound) * sign is
// not negative; false when both ends lie beyond.
inline bool Mod_BIH_ClipToBound(float *s, float *e, int k, float bound, float sign)
{
    const float ds = s[k] - bound, de = e[k] - bound;
    const bool sout = ds * sign < 0, eout = de * sign < 0;
    if (sout && eout)
        return false;
    if (sout || eout) {
        float p[3];
        Mod_BIH_Lerp(s, e, ds / (ds - de), p);
        std::copy(p, p + 3, sout ? s : e);
    }
    return true;
}

// Clips s..e to where the shape overlaps the box, axis by axis.
bool Mod_BIH_ClipToBox(float *s, float *e, const float *mins, const float *maxs, const mod_bihextents_t &x)
{
    for (int k = 0; k < 3; k++) {
        if (!Mod_BIH_ClipToBound(s, e, k, mins[k] - x.relmaxs[k], 1) ||
            !Mod_BIH_ClipToBound(s, e, k, maxs[k] - x.relmins[k], -1))
            return false;
    }
    return true;
}

inline void Mod_BIH_Push(mod_bihsegment_t *stack, int &depth, int node, const float *s, const float *e)
{
    mod_bihsegment_t &entry = stack[depth++];
    entry.node = node;
    std::copy(s, s + 3, entry.start);
    std::copy(e, e + 3, entry.end);
}

// Stacks the children of a split node that the shape reaches, each with its
// piece of the segment: the back child first, so the front child is walked first.
inline void Mod_BIH_Split(mod_bihsegment_t *stack, int &depth, const bih_node_t &node, const mod_bihsegment_t &seg,
                          const mod_bihextents_t &x)
{
    const int a = node.type;
    const float ss = seg.start[a], se = seg.end[a];
    float fs[3], fe[3], bs[3], be[3];
    const bool front = Mod_BIH_Piece(ss + x.relmaxs[a] - node.frontmin, se + x.relmaxs[a] - node.frontmin,
                                     seg.start, seg.end, fs, fe);
    const bool back = Mod_BIH_Piece(node.backmax - (ss + x.relmins[a]), node.backmax - (se + x.relmins[a]),
                                    seg.start, seg.end, bs, be);
    if (back)
        Mod_BIH_Push(stack, depth, node.back, bs, be);
    if (front)
        Mod_BIH_Push(stack, depth, node.front, fs, fe);
}

// Walks the hierarchy with the shape swept from start to end and hands every
// leaf whose box the shape may touch to testleaf. With fullrecursion the walk
// neither culls nor splits the segment above the bottom nodes.
template <typename F>
void Mod_BIH_WalkSegment(const bih_t *bih, const float *start, const float *end, const mod_bihextents_t &x,
                         bool fullrecursion, F &&testleaf)
{
    const bih_node_t *const nodes = bih->nodes;
    const bih_leaf_t *const leafs = bih->leafs;
    mod_bihsegment_t stack[MOD_BIH_MAXSTACK];
    int depth = 0;
    Mod_BIH_Push(stack, depth, bih->rootnode, start, end);
    while (depth > 0) {
        // A split node whose children could not both be stacked is skipped.
        const bool stackfull = depth >= MOD_BIH_MAXSTACK;
        mod_bihsegment_t seg = stack[--depth];
        const bih_node_t &node = nodes[seg.node];
        float mins[3], maxs[3];
        if (!fullrecursion) {
            Mod_BIH_SweptBox(seg.start, seg.end, x, mins, maxs);
            if (!Mod_BIH_BoxesTouch(node.mins, node.maxs, mins, maxs))
                continue;
        }
        if (node.type != BIH_UNORDERED) {
            if (stackfull)
                continue;
            if (fullrecursion) {
                Mod_BIH_Push(stack, depth, node.back, seg.start, seg.end);
                Mod_BIH_Push(stack, depth, node.front, seg.start, seg.end);
            } else {
                Mod_BIH_Split(stack, depth, node, seg, x);
            }
            continue;
        }
        if (!Mod_BIH_ClipToBox(seg.start, seg.end, node.mins, node.maxs, x))
            continue;
        Mod_BIH_SweptBox(seg.start, seg.end, x, mins, maxs);
        for (int i = 0; i < BIH_MAXCHILDREN && node.children[i] >= 0; i++) {
            const bih_leaf_t &leaf = leafs[node.children[i]];
            if (Mod_BIH_BoxesTouch(leaf.mins, leaf.maxs, mins, maxs))
                testleaf(leaf);
        }
    }
}

inline const float *Mod_BIH_Corner(const float *vertex3f, const int *element3i, int triangle, int corner)
{
    return vertex3f + 3 * element3i[3 * triangle + corner];
}

// Calls trace(p0, p1, p2, texture) for a triangle leaf that takes part.
template <typename F>
inline void Mod_BIH_TriangleLeaf(const mod_bihprimitives_t &p, const bih_leaf_t &leaf, F &&trace)
{
    const float *v = p.vertex3f;
    const int *e = p.element3i;
    if (leaf.type == BIH_COLLISIONTRIANGLE) {
        if (!p.collisiontriangles)
            return;
        v = p.collisionvertex3f;
        e = p.collisionelement3i;
    }
    const int t = leaf.itemindex;
    trace(Mod_BIH_Corner(v, e, t, 0), Mod_BIH_Corner(v, e, t, 1), Mod_BIH_Corner(v, e, t, 2),
          &p.textures[leaf.textureindex]);
}

void Mod_BIH_LineLeaf(const mod_bihprimitives_t &p, trace_t *trace, const float *start, const float *end,
                      const bih_leaf_t &leaf)
{
    if (leaf.type == BIH_BRUSH) {
        const collision_brush_t *brush = p.brushes[leaf.itemindex].colbrush;
        Collision_TraceLineBrushFloat(trace, start, end, brush, brush);
        return;
    }
    Mod_BIH_TriangleLeaf(p, leaf, [&](const float *p0, const float *p1, const float *p2, const texture_t *texture) {
        Collision_TraceLineTriangle(trace, start, end, p0, p1, p2, int(texture->supercontents),
                                    int(texture->z3surfaceflags), texture);
    });
}

void Mod_BIH_BrushLeaf(const mod_bihprimitives_t &p, trace_t *trace, const collision_brush_t *start,
                       const collision_brush_t *end, const bih_leaf_t &leaf)
{
    if (leaf.type == BIH_BRUSH) {
        const collision_brush_t *brush = p.brushes[leaf.itemindex].colbrush;
        Collision_TraceBrushBrushFloat(trace, start, end, brush, brush);
        return;
    }
    Mod_BIH_TriangleLeaf(p, leaf, [&](const float *p0, const float *p1, const float *p2, const texture_t *texture) {
        Collision_TraceBrushTriangle(trace, start, end, p0, p1, p2, int(texture->supercontents),
                                     int(texture->z3surfaceflags), texture);
    });
}

// The point walk: descends only where the point lies and tests the brushes
// that contain it.
void Mod_BIH_WalkPoint(const bih_t *bih, const bsp_brush_t *brushes, trace_t *trace, const float *point)
{
    const bih_node_t *const nodes = bih->nodes;
    const bih_leaf_t *const leafs = bih->leafs;
    int stack[MOD_BIH_MAXSTACK];
    int depth = 0;
    stack[depth++] = bih->rootnode;
    while (depth > 0) {
        const bool stackfull = depth >= MOD_BIH_MAXSTACK;
        const bih_node_t &node = nodes[stack[--depth]];
        if (!Mod_BIH_BoxesTouch(node.mins, node.maxs, point, point))
            continue;
        if (node.type != BIH_UNORDERED) {
            if (stackfull)
                continue;
            if (point[node.type] >= node.frontmin)
                stack[depth++] = node.front;
            if (point[node.type] <= node.backmax)
                stack[depth++] = node.back;
            continue;
        }
        for (int i = 0; i < BIH_MAXCHILDREN && node.children[i] >= 0; i++) {
            const bih_leaf_t &leaf = leafs[node.children[i]];
            if (leaf.type == BIH_BRUSH && Mod_BIH_BoxesTouch(leaf.mins, leaf.maxs, point, point))
                Collision_TracePointBrush(trace, point, brushes[leaf.itemindex].colbrush);
        }
    }
}

// Counts the leaves of the model's surface range (and brush range, for
// collision hierarchies) that Mod_BIH_FillLeafs writes.
int Mod_BIH_CountLeafs(const model_t *model, bool userendersurfaces)
{
    int count = 0;
    if (!userendersurfaces)
        for (int i = 0; i < model->nummodelbrushes; i++)
            count += model->brush.data_brushes[model->firstmodelbrush + i].colbrush != nullptr;
    for (int i = 0; i < model->nummodelsurfaces; i++) {
        const model_surface_t &surface = model->data_surfaces[model->firstmodelsurface + i];
        if (userendersurfaces || (surface.texture->basematerialflags & MATERIALFLAG_MESHCOLLISIONS))
            count += surface.num_triangles;
        if (!userendersurfaces)
            count += surface.num_collisiontriangles;
    }
    return count;
}

// The leaf of a triangle: its bounds grown by 1 unit on every side.
void Mod_BIH_TriangleLeafBox(bih_leaf_t &leaf, const float *vertex3f, const int *element3i)
{
    const float *corners[3];
    for (int c = 0; c < 3; c++)
        corners[c] = Mod_BIH_Corner(vertex3f, element3i, leaf.itemindex, c);
    for (int k = 0; k < 3; k++) {
        leaf.mins[k] = std::min({corners[0][k], corners[1][k], corners[2][k]}) - 1;
        leaf.maxs[k] = std::max({corners[0][k], corners[1][k], corners[2][k]}) + 1;
    }
}

// Appends the leaves of count triangles from first of one surface.
bih_leaf_t *Mod_BIH_AddTriangles(bih_leaf_t *leaf, const model_t *model, int surfaceindex, int type, int first,
                                 int count, const float *vertex3f, const int *element3i)
{
    const model_surface_t &surface = model->data_surfaces[surfaceindex];
    for (int j = 0; j < count; j++, leaf++) {
        leaf->type = type;
        leaf->textureindex = int(surface.texture - model->data_textures);
        leaf->surfaceindex = surfaceindex;
        leaf->itemindex = first + j;
        Mod_BIH_TriangleLeafBox(*leaf, vertex3f, element3i);
    }
    return leaf;
}

// Drawn triangles first, then the brushes, then the collision triangles.
void Mod_BIH_FillLeafs(const model_t *model, bool userendersurfaces, bih_leaf_t *leaf)
{
    const int firstsurface = model->firstmodelsurface, endsurface = firstsurface + model->nummodelsurfaces;
    for (int s = firstsurface; s < endsurface; s++) {
        const model_surface_t &surface = model->data_surfaces[s];
        if (userendersurfaces || (surface.texture->basematerialflags & MATERIALFLAG_MESHCOLLISIONS))
            leaf = Mod_BIH_AddTriangles(leaf, model, s, BIH_RENDERTRIANGLE, surface.num_firsttriangle,
                                        surface.num_triangles, model->surfmesh.data_vertex3f,
                                        model->surfmesh.data_element3i);
    }
    if (userendersurfaces)
        return;
    for (int b = model->firstmodelbrush; b < model->firstmodelbrush + model->nummodelbrushes; b++) {
        const bsp_brush_t &brush = model->brush.data_brushes[b];
        if (!brush.colbrush)
            continue;
        assert(brush.texture);
        leaf->type = BIH_BRUSH;
        leaf->textureindex = int(brush.texture - model->data_textures);
        leaf->surfaceindex = -1;
        leaf->itemindex = b;
        std::copy(brush.colbrush->mins, brush.colbrush->mins + 3, leaf->mins);
        std::copy(brush.colbrush->maxs, brush.colbrush->maxs + 3, leaf->maxs);
        leaf++;
    }
    for (int s = firstsurface; s < endsurface; s++) {
        const model_surface_t &surface = model->data_surfaces[s];
        leaf = Mod_BIH_AddTriangles(leaf, model, s, BIH_COLLISIONTRIANGLE, surface.num_firstcollisiontriangle,
                                    surface.num_collisiontriangles, model->brush.data_collisionvertex3f,
                                    model->brush.data_collisionelement3i);
    }
}

constexpr int Z2CONTENTS_TRANSLUCENT = 0x10000000;

// Z2 contents bit and supercontents bit that stand for the same thing.
struct mod_contentspair_t {
    int native;
    int super;
};

constexpr mod_contentspair_t mod_z2contents[] = {
    {0x1, SUPERCONTENTS_SOLID},
    {0x8, SUPERCONTENTS_LAVA},
    {0x10, SUPERCONTENTS_SLIME},
    {0x20, SUPERCONTENTS_WATER},
    {0x10000, SUPERCONTENTS_PLAYERCLIP},
    {0x20000, SUPERCONTENTS_MONSTERCLIP},
    {0x2000000, SUPERCONTENTS_BODY},
    {0x4000000, SUPERCONTENTS_CORPSE},
};

} // namespace

// A hierarchy over n leaves never needs more than 2n - 1 nodes: every bottom
// node holds a leaf and every split node has two children.
void Mod_MakeCollisionBIH(model_t *model, bool userendersurfaces, bih_t *bih)
{
    const int numleafs = Mod_BIH_CountLeafs(model, userendersurfaces);
    *bih = {};
    if (!numleafs)
        return;
    mempool_t *pool = Mod_BIH_Pool(model);
    auto *leafs = static_cast<bih_leaf_t *>(Mem_Alloc(pool, nullptr, sizeof(bih_leaf_t) * std::size_t(numleafs)));
    Mod_BIH_FillLeafs(model, userendersurfaces, leafs);
    const int maxnodes = 2 * numleafs - 1;
    auto *nodes = static_cast<bih_node_t *>(Mem_Alloc(pool, nullptr, sizeof(bih_node_t) * std::size_t(maxnodes)));
    auto *sort = static_cast<int *>(Mem_Alloc(pool, nullptr, sizeof(int) * 2 * std::size_t(numleafs)));
    BIH_Build(bih, numleafs, leafs, maxnodes, nodes, sort, sort + numleafs);
    Mem_Free(sort);
    bih->leafsort = bih->leafsortscratch = nullptr;
    if (bih->numnodes < maxnodes) {
        bih->nodes = static_cast<bih_node_t *>(
            Mem_Alloc(pool, bih->nodes, sizeof(bih_node_t) * std::size_t(bih->numnodes)));
        bih->maxnodes = bih->numnodes;
    }
}

void Mod_BIH_TraceBox(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                      const float *start, const float *mins, const float *maxs, const float *end,
                      int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask)
{
    float boxmins[3], boxmaxs[3];
    collision_boxbrush_t startbrush, endbrush;
    for (int k = 0; k < 3; k++) {
        boxmins[k] = start[k] + mins[k];
        boxmaxs[k] = start[k] + maxs[k];
    }
    Collision_BrushForBox(&startbrush, boxmins, boxmaxs, 0, 0, nullptr);
    for (int k = 0; k < 3; k++) {
        boxmins[k] = end[k] + mins[k];
        boxmaxs[k] = end[k] + maxs[k];
    }
    Collision_BrushForBox(&endbrush, boxmins, boxmaxs, 0, 0, nullptr);
    Mod_BIH_TraceBrush(model, frameblend, skeleton, trace, &startbrush.brush, &endbrush.brush, hitsupercontentsmask,
                       skipsupercontentsmask, skipmaterialflagsmask);
}

// Point brushes take the line walk, the cheaper sweep with the same result.
void Mod_BIH_TraceBrush(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                        collision_brush_t *start, collision_brush_t *end, int hitsupercontentsmask,
                        int skipsupercontentsmask, int skipmaterialflagsmask)
{
    if (mod_z3bsp_optimizedtraceline.value != 0 && Mod_BIH_IsPointBrush(start) && Mod_BIH_IsPointBrush(end)) {
        const float *p0 = start->points[0], *p1 = end->points[0];
        if (Mod_BIH_SamePoint(p0, p1))
            Mod_BIH_TracePoint(model, frameblend, skeleton, trace, p0, hitsupercontentsmask, skipsupercontentsmask,
                               skipmaterialflagsmask);
        else
            Mod_BIH_TraceLine(model, frameblend, skeleton, trace, p0, p1, hitsupercontentsmask,
                              skipsupercontentsmask, skipmaterialflagsmask);
        return;
    }
    const bih_t *bih = &model->collision_bih;
    if (!Mod_BIH_Usable(bih))
        return;
    Mod_BIH_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
    float s[3], e[3];
    mod_bihextents_t x;
    for (int k = 0; k < 3; k++) {
        s[k] = (start->mins[k] + start->maxs[k]) * 0.5f;
        e[k] = (end->mins[k] + end->maxs[k]) * 0.5f;
        x.relmins[k] = std::min(start->mins[k] - s[k], end->mins[k] - e[k]);
        x.relmaxs[k] = std::max(start->maxs[k] - s[k], end->maxs[k] - e[k]);
    }
    const mod_bihprimitives_t p = Mod_BIH_Primitives(model);
    Mod_BIH_WalkSegment(bih, s, e, x, false,
                        [&](const bih_leaf_t &leaf) { Mod_BIH_BrushLeaf(p, trace, start, end, leaf); });
}

void Mod_BIH_TraceLine(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                       const float *start, const float *end, int hitsupercontentsmask, int skipsupercontentsmask,
                       int skipmaterialflagsmask)
{
    if (Mod_BIH_SamePoint(start, end)) {
        Mod_BIH_TracePoint(model, frameblend, skeleton, trace, start, hitsupercontentsmask, skipsupercontentsmask,
                           skipmaterialflagsmask);
        return;
    }
    Mod_BIH_TraceLineTree(model, frameblend, skeleton, trace, start, end, hitsupercontentsmask,
                          skipsupercontentsmask, skipmaterialflagsmask, &model->collision_bih);
}

void Mod_BIH_TraceLineTree(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                           trace_t *trace, const float *start, const float *end, int hitsupercontentsmask,
                           int skipsupercontentsmask, int skipmaterialflagsmask, const bih_t *bih)
{
    if (!Mod_BIH_Usable(bih))
        return;
    if (Mod_BIH_SamePoint(start, end)) {
        Mod_BIH_TracePoint(model, frameblend, skeleton, trace, start, hitsupercontentsmask, skipsupercontentsmask,
                           skipmaterialflagsmask);
        return;
    }
    Mod_BIH_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
    const mod_bihprimitives_t p = Mod_BIH_Primitives(model);
    const mod_bihextents_t line = {};
    Mod_BIH_WalkSegment(bih, start, end, line, collision_bih_fullrecursion.value != 0,
                        [&](const bih_leaf_t &leaf) { Mod_BIH_LineLeaf(p, trace, start, end, leaf); });
}

void Mod_Z1BSP_TraceLineAgainstRenderBIH(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                                         trace_t *trace, const float *start, const float *end,
                                         int hitsupercontentsmask, int skipsupercontentsmask,
                                         int skipmaterialflagsmask)
{
    Mod_BIH_TraceLineTree(model, frameblend, skeleton, trace, start, end, hitsupercontentsmask,
                          skipsupercontentsmask, skipmaterialflagsmask, &model->render_bih);
}

void Mod_BIH_TracePoint(model_t *model, const frameblend_t *, const skeleton_t *, trace_t *trace, const float *start,
                        int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask)
{
    Mod_BIH_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
    if (Mod_BIH_Usable(&model->collision_bih))
        Mod_BIH_WalkPoint(&model->collision_bih, model->brush.data_brushes, trace, start);
}

int Mod_BIH_PointSuperContents(model_t *model, int, const float *point)
{
    trace_t trace;
    Mod_BIH_TracePoint(model, nullptr, nullptr, &trace, point, 0, 0, 0);
    return trace.startsupercontents;
}

void Mod_MeshModel_TracePoint(model_t *, const frameblend_t *, const skeleton_t *, trace_t *trace, const float *,
                              int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask)
{
    Mod_BIH_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
}

int Mod_MeshModel_PointSuperContents(model_t *, int, const float *)
{
    return 0;
}

// Translucency is the inverse of opaque: a value without it blocks sight.
int Mod_Z2BSP_SuperContentsFromNativeContents(int nativecontents)
{
    int supercontents = 0;
    for (const mod_contentspair_t &pair : mod_z2contents)
        if (nativecontents & pair.native)
            supercontents |= pair.super;
    if (!(nativecontents & Z2CONTENTS_TRANSLUCENT))
        supercontents |= SUPERCONTENTS_OPAQUE;
    return supercontents;
}

int Mod_Z2BSP_NativeContentsFromSuperContents(int supercontents)
{
    int nativecontents = 0;
    for (const mod_contentspair_t &pair : mod_z2contents)
        if (supercontents & pair.super)
            nativecontents |= pair.native;
    if (!(supercontents & SUPERCONTENTS_OPAQUE))
        nativecontents |= Z2CONTENTS_TRANSLUCENT;
    return nativecontents;
}
