// model_collision.cpp - collision services of the models and maps: building
// the bounding interval hierarchies and their walk layouts, the leaf tests and
// traces through them (the walks are in model_bihwalk.h), and the Z2 contents
// conversions.
#include "models/model_collision.h"

#include <algorithm>
#include <cassert>

#include "core/cvar.h"
#include "core/zone.h"
#include "models/model_bihwalk.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "world/bih.h"
#include "world/collision.h"

namespace {

// What the leaves of a model's hierarchies point at.
struct mod_bihprimitives_t {
    // Indexed by the itemindex of a BIH_BRUSH leaf, which counts from the start of the map's
    // brushes and not from the sub-model's first one.
    const bsp_brush_t *brushes;
    // Indexed by textureindex, which the leaf builders set for all leaf types.
    const texture_t *textures;
    const float *vertex3f;                 // render triangles
    const int *element3i;
    const float *collisionvertex3f;        // collision triangles
    const int *collisionelement3i;
    // Read once at the start of a trace. When false, the collision triangles stay in the tree but
    // the leaf tests pass over them, so changing the cvar needs no rebuild.
    bool collisiontriangles;               // mod_z3bsp_curves_collisions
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
    // An empty hierarchy has no nodes: Mod_MakeCollisionBIH leaves a zeroed record when the model
    // has nothing to collide with.
    return bih->numnodes > 0 && !bih->error;
}

void Mod_BIH_ClearTrace(trace_t *trace, int hitsupercontentsmask, int skipsupercontentsmask,
                        int skipmaterialflagsmask)
{
    *trace = {};
    // A fraction of 1 stands for the full distance travelled, so a trace that meets nothing needs
    // no further work.
    trace->fraction = 1;
    trace->hitsupercontentsmask = hitsupercontentsmask;
    trace->skipsupercontentsmask = skipsupercontentsmask;
    trace->skipmaterialflagsmask = skipmaterialflagsmask;
}

// Gathers borrowed pointers only, so the result is cheap to make for each trace and must not
// outlive the model's arrays.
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

inline const float *Mod_BIH_Corner(const float *vertex3f, const int *element3i, int triangle, int corner)
{
    // Corner 2 of triangle 5 is element 17, and the vertex number found there is scaled by 3
    // floats a vertex.
    return vertex3f + 3 * element3i[3 * triangle + corner];
}

// Calls corners(p0, p1, p2) with the corners of a triangle leaf, taken from
// the mesh of its type.
template <typename F>
inline void Mod_BIH_TriangleCorners(const mod_bihprimitives_t &p, const bih_leaf_t &leaf, F &&corners)
{
    // Anything but a collision triangle is looked up in the render mesh, so a brush leaf must
    // never get here: its itemindex would be taken for a triangle number.
    const bool collision = leaf.type == BIH_COLLISIONTRIANGLE;
    const float *v = collision ? p.collisionvertex3f : p.vertex3f;
    const int *e = collision ? p.collisionelement3i : p.element3i;
    const int t = leaf.itemindex;
    corners(Mod_BIH_Corner(v, e, t, 0), Mod_BIH_Corner(v, e, t, 1), Mod_BIH_Corner(v, e, t, 2));
}

// What the walk layout holds beside walk leaf index for the leaf, if anything.
template <typename T>
inline const T *Mod_BIH_BesideWalkLeaf(const T *beside, int index)
{
    // Null sends the leaf tests back to the slower way, which reads the corners from the mesh.
    return beside && index >= 0 ? beside + index : nullptr;
}

// Equal points; a not-a-number component is unequal.
inline bool Mod_BIH_SamePoint(const float *a, const float *b)
{
    // The comparison is exact on purpose of no tolerance: even a tiny move stays a line trace with
    // a direction.
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// A brush that is a single point, as Collision_BrushForBox makes of an empty box.
inline bool Mod_BIH_IsPointBrush(const collision_brush_t *brush)
{
    return brush->numpoints == 1 && brush->numplanes == 0;
}

inline bool Mod_BIH_BoxesTouch(const float *amins, const float *amaxs, const float *bmins, const float *bmaxs)
{
    // Touching faces count as overlap. Passing one point as both corners of a box turns this into
    // a test of whether the other box contains the point.
    return amaxs[0] >= bmins[0] && amins[0] <= bmaxs[0] && amaxs[1] >= bmins[1] && amins[1] <= bmaxs[1] &&
           amaxs[2] >= bmins[2] && amins[2] <= bmaxs[2];
}

// Calls trace(p0, p1, p2, texture) for a triangle leaf that takes part,
// with its corners copied beside the walk leaves when given.
template <typename F>
inline void Mod_BIH_TriangleLeaf(const mod_bihprimitives_t &p, const bih_leaf_t &leaf, const bih_corners_t *corners,
                                 F &&trace)
{
    // The check is made before either source of corners is used, so copied corners do not bring
    // back triangles that are switched off.
    if (leaf.type == BIH_COLLISIONTRIANGLE && !p.collisiontriangles)
        return;
    const texture_t *texture = &p.textures[leaf.textureindex];
    if (corners) {
        trace(corners->points[0], corners->points[1], corners->points[2], texture);
        return;
    }
    Mod_BIH_TriangleCorners(p, leaf, [&](const float *p0, const float *p1, const float *p2) {
        trace(p0, p1, p2, texture);
    });
}

void Mod_BIH_LineLeaf(const mod_bihprimitives_t &p, trace_t *trace, const float *start, const float *end,
                      const bih_leaf_t &leaf, const bih_corners_t *corners)
{
    if (leaf.type == BIH_BRUSH) {
        // The brush fills both brush arguments because it stays in place during the trace. It
        // cannot be null, as Mod_BIH_FillLeafs makes no leaf for a brush without a colbrush.
        const collision_brush_t *brush = p.brushes[leaf.itemindex].colbrush;
        Collision_TraceLineBrushFloat(trace, start, end, brush, brush);
        return;
    }
    Mod_BIH_TriangleLeaf(p, leaf, corners,
                         [&](const float *p0, const float *p1, const float *p2, const texture_t *texture) {
                             Collision_TraceLineTriangle(trace, start, end, p0, p1, p2, int(texture->supercontents),
                                                         int(texture->z3surfaceflags), texture);
                         });
}

// A triangle made ready spares the sweep its corners' fetch, snap and normals.
void Mod_BIH_BrushLeaf(const mod_bihprimitives_t &p, trace_t *trace, const collision_brushsweep_t *sweep,
                       const bih_leaf_t &leaf, const collision_sweeptriangle_t *ready, const bih_corners_t *corners)
{
    if (leaf.type == BIH_BRUSH) {
        const collision_brush_t *brush = p.brushes[leaf.itemindex].colbrush;
        Collision_TraceBrushBrushFloat(trace, sweep->start, sweep->end, brush, brush);
        return;
    }
    // Mod_BIH_TriangleLeaf makes the same check, but the ready triangle below does not go through
    // it and needs its own.
    if (leaf.type == BIH_COLLISIONTRIANGLE && !p.collisiontriangles)
        return;
    const texture_t *surface = &p.textures[leaf.textureindex];
    // Only a true return settles the leaf. Without a ready triangle, or when the ready test
    // returns false, the plain test from the corners follows.
    if (ready && Collision_TraceBrushSweepReadyTriangle(trace, sweep, ready, int(surface->supercontents),
                                                        int(surface->z3surfaceflags), surface))
        return;
    Mod_BIH_TriangleLeaf(p, leaf, corners,
                         [&](const float *p0, const float *p1, const float *p2, const texture_t *texture) {
                             Collision_TraceBrushSweepTriangle(trace, sweep, p0, p1, p2, int(texture->supercontents),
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
        // Taken before the pop, because a split node may push two children while the pop frees
        // only one place. If the stack was full, the split is skipped; otherwise both children
        // fit.
        const bool stackfull = depth >= MOD_BIH_MAXSTACK;
        const bih_node_t &node = nodes[stack[--depth]];
        if (!Mod_BIH_BoxesTouch(node.mins, node.maxs, point, point))
            continue;
        if (node.type != BIH_UNORDERED) {
            if (stackfull)
                continue;
            // The two halves may overlap or leave a gap, so these are separate tests. With
            // frontmin 10 and backmax 14, a point at 12 goes down both sides; with the values
            // swapped it goes down neither.
            if (point[node.type] >= node.frontmin)
                stack[depth++] = node.front;
            if (point[node.type] <= node.backmax)
                stack[depth++] = node.back;
            continue;
        }
        // The child list of a bottom node ends at the first negative entry, or at BIH_MAXCHILDREN
        // when it is full. The entries index bih->leafs here, not the walk leaves.
        for (int i = 0; i < BIH_MAXCHILDREN && node.children[i] >= 0; i++) {
            const bih_leaf_t &leaf = leafs[node.children[i]];
            // Triangles enclose no volume, so only brushes can contain the point. The box test
            // spares most of the brushes' plane tests.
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
    // The conditions here must stay the same as those in Mod_BIH_FillLeafs, which writes into an
    // array of exactly this size without checking its end.
    if (!userendersurfaces)
        for (int i = 0; i < model->nummodelbrushes; i++)
            count += model->brush.data_brushes[model->firstmodelbrush + i].colbrush != nullptr;
    for (int i = 0; i < model->nummodelsurfaces; i++) {
        const model_surface_t &surface = model->data_surfaces[model->firstmodelsurface + i];
        // A surface with 12 drawn and 4 collision triangles counts 12 for a render hierarchy. For
        // a collision hierarchy it counts 4, or 16 when its material asks for mesh collisions.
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
        // The margin gives flat triangles some thickness: one lying in the plane z = 64 gets a box
        // from 63 to 65, so rounding at the plane does not make a walk miss it.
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
        // The texture must be an element of the model's data_textures, since only its index is
        // kept.
        leaf->textureindex = int(surface.texture - model->data_textures);
        leaf->surfaceindex = surfaceindex;
        leaf->itemindex = first + j;
        // Reads leaf->itemindex, so it has to come after the assignment above.
        Mod_BIH_TriangleLeafBox(*leaf, vertex3f, element3i);
    }
    // The end of what was written, which the caller passes on as the start for the next surface.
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
    // A render hierarchy holds drawn triangles only, just as Mod_BIH_CountLeafs counted it.
    if (userendersurfaces)
        return;
    for (int b = model->firstmodelbrush; b < model->firstmodelbrush + model->nummodelbrushes; b++) {
        const bsp_brush_t &brush = model->brush.data_brushes[b];
        if (!brush.colbrush)
            continue;
        assert(brush.texture);
        leaf->type = BIH_BRUSH;
        leaf->textureindex = int(brush.texture - model->data_textures);
        // A brush belongs to no surface, and -1 keeps it apart from surface 0.
        leaf->surfaceindex = -1;
        leaf->itemindex = b;
        // The bounds of a brush are taken as they are, without the margin that triangles get.
        std::copy(brush.colbrush->mins, brush.colbrush->mins + 3, leaf->mins);
        std::copy(brush.colbrush->maxs, brush.colbrush->maxs + 3, leaf->maxs);
        leaf++;
    }
    for (int s = firstsurface; s < endsurface; s++) {
        const model_surface_t &surface = model->data_surfaces[s];
        // Collision triangles are added whatever the cvar says; mod_z3bsp_curves_collisions is
        // looked at when tracing.
        leaf = Mod_BIH_AddTriangles(leaf, model, s, BIH_COLLISIONTRIANGLE, surface.num_firstcollisiontriangle,
                                    surface.num_collisiontriangles, model->brush.data_collisionvertex3f,
                                    model->brush.data_collisionelement3i);
    }
}

// A record of type T beside each walk leaf, made for each triangle leaf by
// make(record, p0, p1, p2); none when there are no triangles.
template <typename T, typename F>
T *Mod_BIH_BesideTriangles(mempool_t *pool, const model_t *model, const bih_t *bih, F &&make)
{
    const auto istriangle = [](const bih_leaf_t &leaf) { return leaf.type != BIH_BRUSH; };
    // Looks at bih->walkleafs, so the walk leaves must be in place before this is called.
    if (std::none_of(bih->walkleafs, bih->walkleafs + bih->numleafs, istriangle))
        return nullptr;
    // There is one slot for each walk leaf, brushes included, so that one index serves both
    // arrays. The slots beside brushes are not filled in and must not be read as triangles.
    auto *out = static_cast<T *>(Mem_Alloc(pool, nullptr, sizeof(T) * std::size_t(bih->numleafs)));
    const mod_bihprimitives_t p = Mod_BIH_Primitives(model);
    for (int i = 0; i < bih->numleafs; i++) {
        const bih_leaf_t &leaf = bih->walkleafs[i];
        if (!istriangle(leaf))
            continue;
        Mod_BIH_TriangleCorners(p, leaf, [&](const float *p0, const float *p1, const float *p2) {
            make(out[i], p0, p1, p2);
        });
    }
    return out;
}

// The walk layout: walk nodes and walk leaves, the line layout, the
// triangles' corners and, for the hierarchy of box traces, the triangles
// made ready; none for a tree deep enough to fill a walk's stack.
void Mod_BIH_MakeWalkLayout(mempool_t *pool, const model_t *model, bool userendersurfaces, bih_t *bih)
{
    int numsplits = 0;
    // Only split nodes become walk nodes. A tree that is a single bottom node has none, and
    // walknodes stays null.
    for (int n = 0; n < bih->numnodes; n++)
        numsplits += bih->nodes[n].type != BIH_UNORDERED;
    auto *walknodes = numsplits ? static_cast<bih_walknode_t *>(Mem_Alloc(
                                      pool, nullptr, sizeof(bih_walknode_t) * std::size_t(numsplits),
                                      alignof(bih_walknode_t)))
                                : nullptr;
    auto *walkleafs =
        static_cast<bih_leaf_t *>(Mem_Alloc(pool, nullptr, sizeof(bih_leaf_t) * std::size_t(bih->numleafs)));
    // The limit stays two places below the stack size of the walks. On refusal both arrays are
    // released and bih gets no walk pointers, so no half-built layout can be walked.
    if (BIH_BuildWalkLayout(bih, MOD_BIH_MAXSTACK - 2, walknodes, walkleafs) < 0) {
        if (walknodes)
            Mem_Free(walknodes);
        Mem_Free(walkleafs);
        return;
    }
    bih->walknodes = walknodes;
    bih->numwalknodes = numsplits;
    // Set before the calls below, which find the triangles through bih->walkleafs.
    bih->walkleafs = walkleafs;
    if (numsplits)
        Mod_BIH_MakeLineLayout(pool, bih);
    // Copying the corners beside the leaves saves a trace the two lookups through the element and
    // vertex arrays.
    bih->walkcorners = Mod_BIH_BesideTriangles<bih_corners_t>(
        pool, model, bih, [](bih_corners_t &out, const float *p0, const float *p1, const float *p2) {
            const float *from[3] = {p0, p1, p2};
            for (int c = 0; c < 3; c++)
                std::copy(from[c], from[c] + 3, out.points[c]);
        });
    // Only brush sweeps use ready triangles, and Mod_BIH_TraceBrush walks nothing but
    // collision_bih, so a render hierarchy would carry them for no use.
    if (!userendersurfaces)
        bih->walktriangles = Mod_BIH_BesideTriangles<collision_sweeptriangle_t>(
            pool, model, bih, [](collision_sweeptriangle_t &out, const float *p0, const float *p1, const float *p2) {
                Collision_PrepareSweepTriangle(&out, p0, p1, p2);
            });
}

// Kept out of the table below because it maps to the absence of a supercontents bit, not to its
// presence.
constexpr int Z2CONTENTS_TRANSLUCENT = 0x10000000;

// Z2 contents bit and supercontents bit that stand for the same thing.
struct mod_contentspair_t {
    int native;
    int super;
};

// Both conversions walk this one table, so a pair added here works in both directions. Bits
// without a pair are dropped, and a round trip does not bring them back.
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
    // Counted first because the leaf array is allocated once at its final size and then filled in
    // a second pass over the same surfaces and brushes.
    const int numleafs = Mod_BIH_CountLeafs(model, userendersurfaces);
    *bih = {};
    if (!numleafs)
        return;
    mempool_t *pool = Mod_BIH_Pool(model);
    auto *leafs = static_cast<bih_leaf_t *>(Mem_Alloc(pool, nullptr, sizeof(bih_leaf_t) * std::size_t(numleafs)));
    Mod_BIH_FillLeafs(model, userendersurfaces, leafs);
    const int maxnodes = 2 * numleafs - 1;
    auto *nodes = static_cast<bih_node_t *>(Mem_Alloc(pool, nullptr, sizeof(bih_node_t) * std::size_t(maxnodes)));
    // One block serves as two arrays of numleafs integers; the second half is handed to the build
    // as sort + numleafs.
    auto *sort = static_cast<int *>(Mem_Alloc(pool, nullptr, sizeof(int) * 2 * std::size_t(numleafs)));
    BIH_Build(bih, numleafs, leafs, maxnodes, nodes, sort, sort + numleafs);
    Mem_Free(sort);
    // The sort block has just been freed, so the pointers the hierarchy may still hold to it must
    // go.
    bih->leafsort = bih->leafsortscratch = nullptr;
    // Gives back the unused tail: 100 leaves reserve 199 nodes, while bottom nodes holding several
    // leaves need far fewer. The block may move, so from here on only bih->nodes is valid, not the
    // local pointer.
    if (bih->numnodes < maxnodes) {
        bih->nodes = static_cast<bih_node_t *>(
            Mem_Alloc(pool, bih->nodes, sizeof(bih_node_t) * std::size_t(bih->numnodes)));
        bih->maxnodes = bih->numnodes;
    }
    // Comes last because it reads the finished nodes and leaves from bih.
    Mod_BIH_MakeWalkLayout(pool, model, userendersurfaces, bih);
}

void Mod_BIH_TraceBox(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                      const float *start, const float *mins, const float *maxs, const float *end,
                      int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask)
{
    float boxmins[3], boxmaxs[3];
    collision_boxbrush_t startbrush, endbrush;
    for (int k = 0; k < 3; k++) {
        // The box is given relative to the traced point, while the brushes are in model space. A
        // start of 100 with -16 and 16 spans 84 to 116.
        boxmins[k] = start[k] + mins[k];
        boxmaxs[k] = start[k] + maxs[k];
    }
    Collision_BrushForBox(&startbrush, boxmins, boxmaxs, 0, 0, nullptr);
    for (int k = 0; k < 3; k++) {
        boxmins[k] = end[k] + mins[k];
        boxmaxs[k] = end[k] + maxs[k];
    }
    Collision_BrushForBox(&endbrush, boxmins, boxmaxs, 0, 0, nullptr);
    // Both brushes live on this stack frame, so nothing may keep them after the call. A box
    // without size arrives there as two point brushes and can take the line walk.
    Mod_BIH_TraceBrush(model, frameblend, skeleton, trace, &startbrush.brush, &endbrush.brush, hitsupercontentsmask,
                       skipsupercontentsmask, skipmaterialflagsmask);
}

// Point brushes take the line walk, the cheaper sweep with the same result.
void Mod_BIH_TraceBrush(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                        collision_brush_t *start, collision_brush_t *end, int hitsupercontentsmask,
                        int skipsupercontentsmask, int skipmaterialflagsmask)
{
    // Both ends have to be points; a brush that has a size at either end needs the full sweep
    // below.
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
    // Returns before the trace is cleared, so with no usable hierarchy the caller's trace keeps
    // what it held.
    if (!Mod_BIH_Usable(bih))
        return;
    Mod_BIH_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
    float s[3], e[3], relmins[3], relmaxs[3];
    for (int k = 0; k < 3; k++) {
        // The walk follows the middle of the brush's bounds and carries its extent separately.
        // Bounds of 84 to 116 become a middle of 100 with -16 and 16 around it.
        s[k] = (start->mins[k] + start->maxs[k]) * 0.5f;
        e[k] = (end->mins[k] + end->maxs[k]) * 0.5f;
        // The wider of the two ends is used on each side, so the swept box covers both brushes. If
        // one reaches 16 and the other 20 from its middle, 20 is taken.
        relmins[k] = std::min(start->mins[k] - s[k], end->mins[k] - e[k]);
        relmaxs[k] = std::max(start->maxs[k] - s[k], end->maxs[k] - e[k]);
    }
    const mod_bihprimitives_t p = Mod_BIH_Primitives(model);
    collision_brushsweep_t sweep;
    // Done once for the whole walk, since the sweep stays the same for every leaf it meets. The
    // leaf tests also take the start and end brushes from it.
    Collision_PrepareBrushSweep(&sweep, start, end);
    // The false stands where the line trace passes collision_bih_fullrecursion, so that cvar has
    // no effect on brush sweeps.
    Mod_BIH_WalkSegment<true>(bih, Mod_BIH_Sweep(s, e, relmins, relmaxs), false,
                        [&](const bih_leaf_t &leaf, int walkindex) {
                            Mod_BIH_BrushLeaf(p, trace, &sweep, leaf,
                                              Mod_BIH_BesideWalkLeaf(bih->walktriangles, walkindex),
                                              Mod_BIH_BesideWalkLeaf(bih->walkcorners, walkindex));
                        });
}

void Mod_BIH_TraceLine(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                       const float *start, const float *end, int hitsupercontentsmask, int skipsupercontentsmask,
                       int skipmaterialflagsmask)
{
    // Mod_BIH_TraceLineTree checks this too, but only after it has refused an unusable hierarchy.
    // Checked here first, a line without length always gets a cleared trace.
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
    // A line without length has no direction to walk along. The point test reads
    // model->collision_bih, whichever hierarchy was passed in.
    if (Mod_BIH_SamePoint(start, end)) {
        Mod_BIH_TracePoint(model, frameblend, skeleton, trace, start, hitsupercontentsmask, skipsupercontentsmask,
                           skipmaterialflagsmask);
        return;
    }
    Mod_BIH_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
    const mod_bihprimitives_t p = Mod_BIH_Primitives(model);
    // A line is a sweep with no extent, so it shares the segment walk with the brushes.
    const float none[3] = {};
    Mod_BIH_WalkSegment<false>(bih, Mod_BIH_Sweep(start, end, none, none), collision_bih_fullrecursion.value != 0,
                        [&](const bih_leaf_t &leaf, int walkindex) {
                            // Start and end are the unclipped ends of the line for every leaf, so
                            // the fractions found in different leaves can be compared with each
                            // other.
                            Mod_BIH_LineLeaf(p, trace, start, end, leaf,
                                             Mod_BIH_BesideWalkLeaf(bih->walkcorners, walkindex));
                        });
}

void Mod_Z1BSP_TraceLineAgainstRenderBIH(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                                         trace_t *trace, const float *start, const float *end,
                                         int hitsupercontentsmask, int skipsupercontentsmask,
                                         int skipmaterialflagsmask)
{
    // Runs against the drawn triangles instead of the collision shapes; the rest of the trace is
    // the same.
    Mod_BIH_TraceLineTree(model, frameblend, skeleton, trace, start, end, hitsupercontentsmask,
                          skipsupercontentsmask, skipmaterialflagsmask, &model->render_bih);
}

void Mod_BIH_TracePoint(model_t *model, const frameblend_t *, const skeleton_t *, trace_t *trace, const float *start,
                        int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask)
{
    // Cleared before the hierarchy is checked, so a model without one still reports a valid trace
    // that hit nothing.
    Mod_BIH_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
    if (Mod_BIH_Usable(&model->collision_bih))
        Mod_BIH_WalkPoint(&model->collision_bih, model->brush.data_brushes, trace, start);
}

int Mod_BIH_PointSuperContents(model_t *model, int, const float *point)
{
    trace_t trace;
    // The masks are zero because only the contents at the start are wanted. Only brushes are
    // tested, so a point on a triangle surface reports nothing from it, and a model without a
    // usable hierarchy gives 0.
    Mod_BIH_TracePoint(model, nullptr, nullptr, &trace, point, 0, 0, 0);
    return trace.startsupercontents;
}

void Mod_MeshModel_TracePoint(model_t *, const frameblend_t *, const skeleton_t *, trace_t *trace, const float *,
                              int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask)
{
    // Reports a miss: the fraction stays 1 and the contents 0, wherever the point lies.
    Mod_BIH_ClearTrace(trace, hitsupercontentsmask, skipsupercontentsmask, skipmaterialflagsmask);
}

int Mod_MeshModel_PointSuperContents(model_t *, int, const float *)
{
    // Agrees with Mod_MeshModel_TracePoint, which finds no contents at any point either.
    return 0;
}

// Translucency is the inverse of opaque: a value without it blocks sight.
int Mod_Z2BSP_SuperContentsFromNativeContents(int nativecontents)
{
    int supercontents = 0;
    // Each pair is tested on its own, so combined contents keep all their bits. A native value of
    // 0x21 gives solid and water, and opaque as well because the translucent bit is missing.
    for (const mod_contentspair_t &pair : mod_z2contents)
        if (nativecontents & pair.native)
            supercontents |= pair.super;
    // This holds for empty contents too: a native value of 0 becomes SUPERCONTENTS_OPAQUE alone.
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
    // The mirror of the rule above, which lets the two functions undo each other: solid with
    // opaque gives 0x1, solid alone gives 0x10000001, and 0 gives just the translucent bit.
    if (!(supercontents & SUPERCONTENTS_OPAQUE))
        nativecontents |= Z2CONTENTS_TRANSLUCENT;
    return nativecontents;
}
