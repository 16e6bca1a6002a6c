// model_collision.cpp - collision services of the models and maps: building
// the bounding interval hierarchies, the walks that trace through them, and the
// Z2 contents conversions.
#include "models/model_collision.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include <emmintrin.h>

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

// The traced shape as the walks see it: the segment start + t * delta for t
// in 0..1, and the shape's extent around it (zero for a line).
struct mod_bihsweep_t {
    float start[3];
    float delta[3];                        // 0 where the segment runs (all but) parallel to the axis
    float inverse[3];                      // 1 / delta where delta is not 0
    float relmins[3];
    float relmaxs[3];
};

// One walk stack entry: a node and the part t0..t1 of the segment that reaches it.
struct mod_bihspan_t {
    int node;
    float t0, t1;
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

inline const float *Mod_BIH_Corner(const float *vertex3f, const int *element3i, int triangle, int corner)
{
    return vertex3f + 3 * element3i[3 * triangle + corner];
}

// Calls corners(p0, p1, p2) with the corners of a triangle leaf, taken from
// the mesh of its type.
template <typename F>
inline void Mod_BIH_TriangleCorners(const mod_bihprimitives_t &p, const bih_leaf_t &leaf, F &&corners)
{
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
    return beside && index >= 0 ? beside + index : nullptr;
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

// The segment from start to end with the shape's extent. A delta too small
// to invert moves less than any box edge can tell, so it counts as none.
mod_bihsweep_t Mod_BIH_Sweep(const float *start, const float *end, const float *relmins, const float *relmaxs)
{
    mod_bihsweep_t w;
    for (int k = 0; k < 3; k++) {
        w.start[k] = start[k];
        w.delta[k] = end[k] - start[k];
        w.inverse[k] = 1 / w.delta[k];
        if (!std::isfinite(w.inverse[k]))
            w.delta[k] = w.inverse[k] = 0;
        w.relmins[k] = relmins[k];
        w.relmaxs[k] = relmaxs[k];
    }
    return w;
}

// Narrows t0..t1 to where coordinate k of the segment lies within lo..hi;
// false when nothing is left. A value that is not a number leaves nothing.
inline bool Mod_BIH_ClipSlab(const mod_bihsweep_t &w, int k, float lo, float hi, float &t0, float &t1)
{
    if (w.delta[k] == 0)
        return w.start[k] >= lo && w.start[k] <= hi;
    const float ta = (lo - w.start[k]) * w.inverse[k], tb = (hi - w.start[k]) * w.inverse[k];
    const float tnear = ta < tb ? ta : tb, tfar = ta < tb ? tb : ta;
    if (!(tnear <= t1 && tfar >= t0))
        return false;
    t0 = std::max(t0, tnear);
    t1 = std::min(t1, tfar);
    return true;
}

// Narrows t0..t1 to where the shape overlaps the box grown by margin on every side.
inline bool Mod_BIH_ClipBox(const mod_bihsweep_t &w, const float *mins, const float *maxs, float margin, float &t0,
                            float &t1)
{
    for (int k = 0; k < 3; k++)
        if (!Mod_BIH_ClipSlab(w, k, mins[k] - w.relmaxs[k] - margin, maxs[k] - w.relmins[k] + margin, t0, t1))
            return false;
    return true;
}

// Stacks the children of a split node that the shape reaches, each with its
// part of the span: the back child first, so the front child is walked first.
template <typename N>
inline void Mod_BIH_Split(mod_bihspan_t *stack, int &depth, const N &node, const mod_bihspan_t &span,
                          const mod_bihsweep_t &w)
{
    constexpr float unbounded = std::numeric_limits<float>::infinity();
    const int a = node.type;
    float t0 = span.t0, t1 = span.t1;
    if (Mod_BIH_ClipSlab(w, a, -unbounded, node.backmax - w.relmins[a], t0, t1))
        stack[depth++] = {node.back, t0, t1};
    t0 = span.t0, t1 = span.t1;
    if (Mod_BIH_ClipSlab(w, a, node.frontmin - w.relmaxs[a], unbounded, t0, t1))
        stack[depth++] = {node.front, t0, t1};
}

// The hierarchy as built: bottom nodes list their leaves by index.
struct mod_bihtree_t {
    using node_t = bih_node_t;
    const bih_t *bih;

    // Calls fn(leaf, -1) for each listed leaf whose box grown by 1 the
    // shape overlaps within t0..t1.
    template <typename F>
    void Leafs(const bih_node_t &node, const mod_bihsweep_t &w, float t0, float t1, F &&fn) const
    {
        for (int i = 0; i < BIH_MAXCHILDREN && node.children[i] >= 0; i++) {
            const bih_leaf_t &leaf = bih->leafs[node.children[i]];
            float l0 = t0, l1 = t1;
            if (Mod_BIH_ClipBox(w, leaf.mins, leaf.maxs, 1, l0, l1))
                fn(leaf, -1);
        }
    }
    const bih_node_t *Nodes() const { return bih->nodes; }
};

// Walks the hierarchy with the shape swept along the segment and hands every
// leaf the shape may touch (its box grown by 1 unit) to testleaf, with its
// index among the walk leaves (-1 here, where there are none), in the order
// of the tree: front children first. Bottom nodes are entered only
// where the shape overlaps their own box. With fullrecursion the walk neither
// culls nor splits the segment above the bottom nodes.
template <typename T, typename F>
void Mod_BIH_WalkTree(const T &tree, const mod_bihsweep_t &w, bool fullrecursion, F &&testleaf)
{
    const typename T::node_t *const nodes = tree.Nodes();
    mod_bihspan_t stack[MOD_BIH_MAXSTACK];
    int depth = 0;
    stack[depth++] = {tree.bih->rootnode, 0, 1};
    while (depth > 0) {
        // A split node whose children could not both be stacked is skipped.
        const bool stackfull = depth >= MOD_BIH_MAXSTACK;
        mod_bihspan_t span = stack[--depth];
        const typename T::node_t &node = nodes[span.node];
        if (!fullrecursion && !Mod_BIH_ClipBox(w, node.mins, node.maxs, 1, span.t0, span.t1))
            continue;
        if (node.type != BIH_UNORDERED) {
            if (stackfull)
                continue;
            if (fullrecursion) {
                stack[depth++] = {node.back, span.t0, span.t1};
                stack[depth++] = {node.front, span.t0, span.t1};
            } else {
                Mod_BIH_Split(stack, depth, node, span, w);
            }
            continue;
        }
        if (Mod_BIH_ClipBox(w, node.mins, node.maxs, 0, span.t0, span.t1))
            tree.Leafs(node, w, span.t0, span.t1, testleaf);
    }
}

// One entry of the layout walk's stack: a split child (its walk node) or a
// bottom child (its run of walk leaves), with the part of the span that reaches it.
struct mod_bihwalkspan_t {
    int index;
    int numleafs;                          // 0 for a split child
    float t0, t1;
};

// The sweep as vectors for the layout walk, with the arithmetic of
// Mod_BIH_ClipSlab lane by lane. Per axis for the two children of a walk
// node, in the lanes of its bounds; xyz for the single box of a leaf.
struct mod_bihlanes_t {
    __m128 start[3];                       // broadcast
    __m128 inverse[3];
    __m128 rel[3];                         // relmaxs, relmaxs, relmins, relmins: taken from the bounds
    bool moving[3];                        // delta is not 0
    __m128 startxyz, inversexyz, relminsxyz, relmaxsxyz;
    __m128 stillxyz;                       // all ones on the axes where delta is 0 and on the unused fourth lane
};

mod_bihlanes_t Mod_BIH_Lanes(const mod_bihsweep_t &w)
{
    mod_bihlanes_t l;
    for (int k = 0; k < 3; k++) {
        l.start[k] = _mm_set1_ps(w.start[k]);
        l.inverse[k] = _mm_set1_ps(w.inverse[k]);
        l.rel[k] = _mm_setr_ps(w.relmaxs[k], w.relmaxs[k], w.relmins[k], w.relmins[k]);
        l.moving[k] = w.delta[k] != 0;
    }
    l.startxyz = _mm_setr_ps(w.start[0], w.start[1], w.start[2], 0);
    l.inversexyz = _mm_setr_ps(w.inverse[0], w.inverse[1], w.inverse[2], 0);
    l.relminsxyz = _mm_setr_ps(w.relmins[0], w.relmins[1], w.relmins[2], 0);
    l.relmaxsxyz = _mm_setr_ps(w.relmaxs[0], w.relmaxs[1], w.relmaxs[2], 0);
    const auto still = [&](int k) { return k == 3 || !l.moving[k] ? -1 : 0; };
    l.stillxyz = _mm_castsi128_ps(_mm_setr_epi32(still(0), still(1), still(2), still(3)));
    return l;
}

// Mod_BIH_ClipBox in the lanes, for a box whose mins and maxs are each
// followed by four more bytes of its record (read, then ignored): the slabs'
// spans meet within t0..t1 exactly when their latest start is no later than
// their earliest end, none being not a number. Narrows t0, t1 (all lanes) as
// ClipBox does, but for the sign of a zero, which no comparison sees.
template <bool EXTENT>
inline bool Mod_BIH_BoxSpan(const mod_bihlanes_t &l, const float *boxmins, const float *boxmaxs, __m128 margin,
                            __m128 &t0, __m128 &t1)
{
    const __m128 mins = _mm_loadu_ps(boxmins), maxs = _mm_loadu_ps(boxmaxs);
    const __m128 lo = _mm_sub_ps(EXTENT ? _mm_sub_ps(mins, l.relmaxsxyz) : mins, margin);
    const __m128 hi = _mm_add_ps(EXTENT ? _mm_sub_ps(maxs, l.relminsxyz) : maxs, margin);
    const __m128 ta = _mm_mul_ps(_mm_sub_ps(lo, l.startxyz), l.inversexyz);
    const __m128 tb = _mm_mul_ps(_mm_sub_ps(hi, l.startxyz), l.inversexyz);
    const __m128 tnear = _mm_min_ps(ta, tb), tfar = _mm_max_ps(tb, ta);
    const __m128 inside = _mm_and_ps(_mm_cmpge_ps(l.startxyz, lo), _mm_cmple_ps(l.startxyz, hi));
    const __m128 ok = _mm_or_ps(_mm_and_ps(l.stillxyz, inside), _mm_andnot_ps(l.stillxyz, _mm_cmpord_ps(tnear, tfar)));
    if ((_mm_movemask_ps(ok) & 7) != 7)
        return false;
    // Axes that do not move, and the fourth lane, narrow nothing.
    __m128 latest = _mm_andnot_ps(l.stillxyz, tnear), earliest = _mm_andnot_ps(l.stillxyz, tfar);
    latest = _mm_or_ps(latest, _mm_and_ps(l.stillxyz, t0));
    earliest = _mm_or_ps(earliest, _mm_and_ps(l.stillxyz, t1));
    latest = _mm_max_ps(latest, _mm_shuffle_ps(latest, latest, _MM_SHUFFLE(1, 0, 3, 2)));
    latest = _mm_max_ps(latest, _mm_shuffle_ps(latest, latest, _MM_SHUFFLE(2, 3, 0, 1)));
    earliest = _mm_min_ps(earliest, _mm_shuffle_ps(earliest, earliest, _MM_SHUFFLE(1, 0, 3, 2)));
    earliest = _mm_min_ps(earliest, _mm_shuffle_ps(earliest, earliest, _MM_SHUFFLE(2, 3, 0, 1)));
    t0 = latest;
    t1 = earliest;
    return _mm_comile_ss(latest, earliest);
}

template <bool EXTENT, typename F>
void Mod_BIH_WalkLeafRun(const bih_t *bih, const mod_bihlanes_t &l, int first, int count, float t0, float t1,
                         F &&testleaf)
{
    const __m128 v0 = _mm_set1_ps(t0), v1 = _mm_set1_ps(t1), one = _mm_set1_ps(1);
    for (int i = first; i < first + count; i++) {
        const bih_leaf_t &leaf = bih->walkleafs[i];
        __m128 l0 = v0, l1 = v1;
        if (Mod_BIH_BoxSpan<EXTENT>(l, leaf.mins, leaf.maxs, one, l0, l1))
            testleaf(leaf, i);
    }
}

// The margins of a child's slabs in the lanes of a walk node's
// bounds, negated for the lower bounds, by whether the axis is the split's
// and whether each child is a bottom one: 1 unit, none past the split bound
// (the child's own box edge on the axis), none for a bottom child, whose own
// box alone is tested. x - m is x + -m, bit for bit.
struct alignas(16) mod_bihmargins_t {
    float lanes[8][4];
};

constexpr mod_bihmargins_t Mod_BIH_Margins()
{
    mod_bihmargins_t m = {};
    for (int i = 0; i < 8; i++) {
        const bool splitaxis = i & 4, bottom[2] = {(i & 2) != 0, (i & 1) != 0};
        for (int side = 0; side < 2; side++) {
            const float lo = bottom[side] || (splitaxis && side == 0) ? 0 : 1;
            const float hi = bottom[side] || (splitaxis && side == 1) ? 0 : 1;
            m.lanes[i][side] = -lo;
            m.lanes[i][2 + side] = hi;
        }
    }
    return m;
}
constexpr mod_bihmargins_t mod_bihmargins = Mod_BIH_Margins();

// Narrows the span t0..t1 to where the shape reaches each child of a split,
// as Mod_BIH_ClipSlab does axis by axis: within the child's box grown by its
// margins (a bottom child's box itself lies within the split bound and the
// grown box, so it alone is tested). Returns the children reached, bit 0 the
// front one; lanes 0 and 1 of c0, c1 hold their spans.
template <bool EXTENT>
inline int Mod_BIH_WalkChildren(const bih_walknode_t &node, const mod_bihlanes_t &l, bool fullrecursion, float t0,
                                float t1, __m128 &c0, __m128 &c1)
{
    const int bottoms = (node.numleafs[0] ? 2 : 0) | (node.numleafs[1] ? 1 : 0);
    __m128 lo = _mm_set1_ps(t0), hi = _mm_set1_ps(t1);
    __m128 ok = _mm_castsi128_ps(_mm_set1_epi32(-1));
    for (int k = 0; k < 3; k++) {
        const __m128 margin = _mm_load_ps(mod_bihmargins.lanes[(k == node.type ? 4 : 0) | bottoms]);
        const __m128 bounds = _mm_load_ps(node.bounds[k]);
        const __m128 b = _mm_add_ps(EXTENT ? _mm_sub_ps(bounds, l.rel[k]) : bounds, margin);
        if (!l.moving[k]) {
            const __m128 bhi = _mm_shuffle_ps(b, b, _MM_SHUFFLE(1, 0, 3, 2));
            ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmpge_ps(l.start[k], b), _mm_cmple_ps(l.start[k], bhi)));
            continue;
        }
        const __m128 t = _mm_mul_ps(_mm_sub_ps(b, l.start[k]), l.inverse[k]);
        const __m128 swapped = _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 0, 3, 2));
        const __m128 tnear = _mm_min_ps(t, swapped), tfar = _mm_max_ps(swapped, t);
        ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmple_ps(tnear, hi), _mm_cmpge_ps(tfar, lo)));
        lo = _mm_max_ps(tnear, lo);
        hi = _mm_min_ps(tfar, hi);
    }
    int reached = _mm_movemask_ps(ok) & 3;
    if (fullrecursion) {
        // Split children are entered with the whole span.
        const int splits = ~((node.numleafs[0] ? 1 : 0) | (node.numleafs[1] ? 2 : 0)) & 3;
        const __m128 keep = _mm_castsi128_ps(_mm_setr_epi32(splits & 1 ? -1 : 0, splits & 2 ? -1 : 0, 0, 0));
        lo = _mm_or_ps(_mm_andnot_ps(keep, lo), _mm_and_ps(keep, _mm_set1_ps(t0)));
        hi = _mm_or_ps(_mm_andnot_ps(keep, hi), _mm_and_ps(keep, _mm_set1_ps(t1)));
        reached |= splits;
    }
    c0 = lo;
    c1 = hi;
    return reached;
}

// Bounds of side of walk node x grown by the margins a line walk gives them
// there, with the walk's arithmetic.
void Mod_BIH_LineBounds(const bih_walknode_t &x, int side, float *lo, float *hi)
{
    const int bottoms = (x.numleafs[0] ? 2 : 0) | (x.numleafs[1] ? 1 : 0);
    for (int k = 0; k < 3; k++) {
        const float *margin = mod_bihmargins.lanes[(k == x.type ? 4 : 0) | bottoms];
        lo[k] = x.bounds[k][side] + margin[side];
        hi[k] = x.bounds[k][2 + side] + margin[2 + side];
    }
}

// A line walk stacks all but one slot of each line node it reads, so a
// path of this many line nodes fits its stack; deeper trees keep lines on
// the walk nodes.
constexpr int MOD_BIH_LINEDEPTH = MOD_BIH_MAXSTACK / (BIH_LINESLOTS - 1);

// Where the line layout is being written: out and runs are null while counting.
struct mod_bihlinewriter_t {
    const bih_t *bih;
    bih_linenode_t *out;
    int count;
    bih_lineleafs_t *runs;
    int numruns;
    int depth;                             // of the line node being written
    bool sound;                            // every bound a number, every meet a box, no path too deep
};

// Writes the run of count walk leaves from first; returns its index.
int Mod_BIH_LineRun(mod_bihlinewriter_t &w, int first, int count)
{
    const int index = w.numruns++;
    if (!w.runs)
        return index;
    bih_lineleafs_t &run = w.runs[index];
    std::fill(&run.lo[0][0], &run.hi[2][BIH_MAXCHILDREN - 1] + 1, std::numeric_limits<float>::quiet_NaN());
    run.first = first;
    run.count = count;
    for (int i = 0; i < count; i++) {
        const bih_leaf_t &leaf = w.bih->walkleafs[first + i];
        for (int k = 0; k < 3; k++) {
            run.lo[k][i] = leaf.mins[k] - 1.0f;
            run.hi[k][i] = leaf.maxs[k] + 1.0f;
        }
    }
    return index;
}

void Mod_BIH_LineSlot(bih_linenode_t &out, const float *lo, const float *hi, int child, int numleafs)
{
    const int slot = out.numslots++;
    for (int k = 0; k < 3; k++) {
        out.lo[k][slot] = lo[k];
        out.hi[k][slot] = hi[k];
    }
    out.child[slot] = child;
    out.numleafs[slot] = std::uint8_t(numleafs);
}

// The meet of a node's grown bounds with those above it in the line node.
// Clipping a span against the meet narrows it as clipping against each in
// turn does,
// bit for bit but for the sign of a zero: rounding is monotonic, so the
// slab of the larger bound gives the larger ends. That holds for bounds
// that are numbers and a meet that is not empty, which a tree of boxes
// gives; anything else leaves lines on the walk nodes.
void Mod_BIH_Meet(mod_bihlinewriter_t &w, const float *lo, const float *hi, float *clo, float *chi)
{
    for (int k = 0; k < 3; k++) {
        if (std::isnan(lo[k]) || std::isnan(hi[k]) || std::isnan(clo[k]) || std::isnan(chi[k]))
            w.sound = false;
        clo[k] = std::max(lo[k], clo[k]);
        chi[k] = std::min(hi[k], chi[k]);
        if (!(clo[k] <= chi[k]))
            w.sound = false;
    }
}

int Mod_BIH_LineNode(mod_bihlinewriter_t &w, int n);

// Appends to out the slots of split walk node n's children and, levels - 1
// more levels down, theirs; lo, hi (none at the record's root) hold the
// meet of the grown bounds above them in the record.
void Mod_BIH_LineSlots(mod_bihlinewriter_t &w, bih_linenode_t &out, int n, int levels, const float *lo,
                       const float *hi)
{
    const bih_walknode_t &x = w.bih->walknodes[n];
    for (int side = 0; side < 2; side++) {
        float clo[3], chi[3];
        Mod_BIH_LineBounds(x, side, clo, chi);
        if (lo)
            Mod_BIH_Meet(w, lo, hi, clo, chi);
        const int child = x.child[side], numleafs = x.numleafs[side];
        if (numleafs)
            Mod_BIH_LineSlot(out, clo, chi, Mod_BIH_LineRun(w, child, numleafs), numleafs);
        else if (levels == 1)
            Mod_BIH_LineSlot(out, clo, chi, Mod_BIH_LineNode(w, child), 0);
        else
            Mod_BIH_LineSlots(w, out, child, levels - 1, clo, chi);
    }
}

// Writes the line node of split walk node n and those below it, in the
// order of the tree; returns its index.
int Mod_BIH_LineNode(mod_bihlinewriter_t &w, int n)
{
    const int index = w.count++;
    if (++w.depth > MOD_BIH_LINEDEPTH)
        w.sound = false;
    bih_linenode_t out = {};
    Mod_BIH_LineSlots(w, out, n, BIH_LINELEVELS, nullptr, nullptr);
    w.depth--;
    if (w.out)
        w.out[index] = out;
    return index;
}

// The lanes of a line node's slots that hold one, by their count.
struct alignas(16) mod_bihslotmasks_t {
    std::int32_t lanes[5][4];
};

constexpr mod_bihslotmasks_t Mod_BIH_SlotMasks()
{
    mod_bihslotmasks_t m = {};
    for (int n = 0; n <= 4; n++)
        for (int i = 0; i < 4; i++)
            m.lanes[n][i] = i < n ? -1 : 0;
    return m;
}
constexpr mod_bihslotmasks_t mod_bihslotmasks = Mod_BIH_SlotMasks();

inline __m128 Mod_BIH_SlotMask(int count)
{
    return _mm_load_ps(reinterpret_cast<const float *>(mod_bihslotmasks.lanes[count]));
}

// Clips the span lo..hi (all lanes) against four boxes given per axis, with
// the arithmetic of Mod_BIH_WalkChildren lane by lane; ok holds the lanes
// to test, and the lanes reached are returned. Slab by slab is as all slabs
// at once (Mod_BIH_BoxSpan): a span left after each slab meets the next one's.
inline int Mod_BIH_LineClip(const mod_bihlanes_t &l, const float *const (&bounds)[3][2], __m128 ok, __m128 &lo,
                            __m128 &hi)
{
    for (int k = 0; k < 3; k++) {
        const __m128 blo = _mm_load_ps(bounds[k][0]), bhi = _mm_load_ps(bounds[k][1]);
        if (!l.moving[k]) {
            ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmpge_ps(l.start[k], blo), _mm_cmple_ps(l.start[k], bhi)));
            continue;
        }
        const __m128 ta = _mm_mul_ps(_mm_sub_ps(blo, l.start[k]), l.inverse[k]);
        const __m128 tb = _mm_mul_ps(_mm_sub_ps(bhi, l.start[k]), l.inverse[k]);
        const __m128 tnear = _mm_min_ps(ta, tb), tfar = _mm_max_ps(tb, ta);
        ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmple_ps(tnear, hi), _mm_cmpge_ps(tfar, lo)));
        lo = _mm_max_ps(tnear, lo);
        hi = _mm_min_ps(tfar, hi);
    }
    return _mm_movemask_ps(ok);
}

// Mod_BIH_WalkLeafRun over a line leaf run: the leaves reached, in order.
template <typename F>
void Mod_BIH_WalkLineLeafs(const bih_t *bih, const mod_bihlanes_t &l, const bih_lineleafs_t &run, float t0,
                           float t1, F &&testleaf)
{
    int reached = 0;
    for (int q = 0; q < run.count; q += 4) {
        const float *const bounds[3][2] = {
            {run.lo[0] + q, run.hi[0] + q}, {run.lo[1] + q, run.hi[1] + q}, {run.lo[2] + q, run.hi[2] + q}};
        __m128 lo = _mm_set1_ps(t0), hi = _mm_set1_ps(t1);
        reached |= Mod_BIH_LineClip(l, bounds, Mod_BIH_SlotMask(std::min(4, run.count - q)), lo, hi) << q;
    }
    for (; reached; reached &= reached - 1) {
        const int i = run.first + __builtin_ctz(unsigned(reached));
        testleaf(bih->walkleafs[i], i);
    }
}

// The line walk of Mod_BIH_WalkLayout over the line layout: the same leaves
// in the same order, with the same spans, BIH_LINELEVELS levels of the tree
// at a time.
template <typename F>
void Mod_BIH_WalkLines(const bih_t *bih, const mod_bihlanes_t &l, float t0, float t1, F &&testleaf)
{
    const bih_linenode_t *const nodes = bih->linenodes;
    mod_bihwalkspan_t stack[MOD_BIH_MAXSTACK];
    int depth = 0;
    mod_bihwalkspan_t span = {0, 0, t0, t1};
    for (;;) {
        if (span.numleafs) {
            Mod_BIH_WalkLineLeafs(bih, l, bih->lineleafs[span.index], span.t0, span.t1, testleaf);
        } else {
            const bih_linenode_t &node = nodes[span.index];
            alignas(16) float s0[BIH_LINESLOTS], s1[BIH_LINESLOTS];
            int reached = 0;
            for (int q = 0; q < node.numslots; q += 4) {
                const float *const bounds[3][2] = {
                    {node.lo[0] + q, node.hi[0] + q}, {node.lo[1] + q, node.hi[1] + q}, {node.lo[2] + q, node.hi[2] + q}};
                __m128 lo = _mm_set1_ps(span.t0), hi = _mm_set1_ps(span.t1);
                reached |= Mod_BIH_LineClip(l, bounds, Mod_BIH_SlotMask(std::min(4, node.numslots - q)), lo, hi) << q;
                _mm_store_ps(s0 + q, lo);
                _mm_store_ps(s1 + q, hi);
            }
            if (reached) {
                // The later slots wait on the stack, the last one deepest.
                for (int rest = reached & (reached - 1); rest;) {
                    const int i = 31 - __builtin_clz(unsigned(rest));
                    stack[depth++] = {node.child[i], node.numleafs[i], s0[i], s1[i]};
                    rest &= ~(1 << i);
                }
                const int first = __builtin_ctz(unsigned(reached));
                span = {node.child[first], node.numleafs[first], s0[first], s1[first]};
                continue;
            }
        }
        if (!depth)
            return;
        span = stack[--depth];
    }
}

// The walk of Mod_BIH_WalkTree over the walk layout, which tests the same
// leaves in the same order: a child is stacked only when the shape reaches
// it, and the layout is only made for trees too shallow to fill the stack.
template <bool EXTENT, typename F>
void Mod_BIH_WalkLayout(const bih_t *bih, const mod_bihsweep_t &w, bool fullrecursion, F &&testleaf)
{
    const bih_node_t &root = bih->nodes[bih->rootnode];
    const mod_bihlanes_t l = Mod_BIH_Lanes(w);
    __m128 v0 = _mm_setzero_ps(), v1 = _mm_set1_ps(1);
    if (!fullrecursion && !Mod_BIH_BoxSpan<EXTENT>(l, root.mins, root.maxs, _mm_set1_ps(1), v0, v1))
        return;
    if (root.type == BIH_UNORDERED) {
        if (Mod_BIH_BoxSpan<EXTENT>(l, root.mins, root.maxs, _mm_setzero_ps(), v0, v1))
            Mod_BIH_WalkLeafRun<EXTENT>(bih, l, 0, bih->numleafs, _mm_cvtss_f32(v0), _mm_cvtss_f32(v1), testleaf);
        return;
    }
    const float t0 = _mm_cvtss_f32(v0), t1 = _mm_cvtss_f32(v1);
    if constexpr (!EXTENT) {
        if (bih->linenodes && !fullrecursion) {
            Mod_BIH_WalkLines(bih, l, t0, t1, testleaf);
            return;
        }
    }
    const bih_walknode_t *const nodes = bih->walknodes;
    mod_bihwalkspan_t stack[MOD_BIH_MAXSTACK];
    int depth = 0;
    // The front child reached is walked next without a trip through the
    // stack; the back child waits there, as the order of the tree asks.
    mod_bihwalkspan_t span = {0, 0, t0, t1};
    for (;;) {
        int reached = 0;
        __m128 c0, c1;
        if (span.numleafs)
            Mod_BIH_WalkLeafRun<EXTENT>(bih, l, span.index, span.numleafs, span.t0, span.t1, testleaf);
        else
            reached = Mod_BIH_WalkChildren<EXTENT>(nodes[span.index], l, fullrecursion, span.t0, span.t1, c0, c1);
        if (!reached) {
            if (!depth)
                return;
            span = stack[--depth];
            continue;
        }
        const bih_walknode_t &node = nodes[span.index];
        alignas(16) float s0[4], s1[4];
        _mm_store_ps(s0, c0);
        _mm_store_ps(s1, c1);
        const mod_bihwalkspan_t back = {node.child[1], node.numleafs[1], s0[1], s1[1]};
        if (!(reached & 1)) {
            span = back;
            continue;
        }
        if (reached & 2)
            stack[depth++] = back;
        span = {node.child[0], node.numleafs[0], s0[0], s1[0]};
    }
}

// EXTENT false for a line, whose extent is +0: x - +0 is x, bit for bit, so
// the layout walk leaves the subtraction out.
template <bool EXTENT, typename F>
void Mod_BIH_WalkSegment(const bih_t *bih, const mod_bihsweep_t &w, bool fullrecursion, F &&testleaf)
{
    if (bih->walkleafs)
        Mod_BIH_WalkLayout<EXTENT>(bih, w, fullrecursion, testleaf);
    else
        Mod_BIH_WalkTree(mod_bihtree_t{bih}, w, fullrecursion, testleaf);
}

// Calls trace(p0, p1, p2, texture) for a triangle leaf that takes part,
// with its corners copied beside the walk leaves when given.
template <typename F>
inline void Mod_BIH_TriangleLeaf(const mod_bihprimitives_t &p, const bih_leaf_t &leaf, const bih_corners_t *corners,
                                 F &&trace)
{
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
    if (leaf.type == BIH_COLLISIONTRIANGLE && !p.collisiontriangles)
        return;
    const texture_t *surface = &p.textures[leaf.textureindex];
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

// A record of type T beside each walk leaf, made for each triangle leaf by
// make(record, p0, p1, p2); none when there are no triangles.
template <typename T, typename F>
T *Mod_BIH_BesideTriangles(mempool_t *pool, const model_t *model, const bih_t *bih, F &&make)
{
    const auto istriangle = [](const bih_leaf_t &leaf) { return leaf.type != BIH_BRUSH; };
    if (std::none_of(bih->walkleafs, bih->walkleafs + bih->numleafs, istriangle))
        return nullptr;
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

// The line layout over a walk layout whose root splits, when its bounds allow one.
void Mod_BIH_MakeLineLayout(mempool_t *pool, bih_t *bih)
{
    mod_bihlinewriter_t w = {bih, nullptr, 0, nullptr, 0, 0, true};
    Mod_BIH_LineNode(w, 0);
    if (!w.sound)
        return;
    auto *linenodes = static_cast<bih_linenode_t *>(
        Mem_Alloc(pool, nullptr, sizeof(bih_linenode_t) * std::size_t(w.count), alignof(bih_linenode_t)));
    auto *runs = static_cast<bih_lineleafs_t *>(
        Mem_Alloc(pool, nullptr, sizeof(bih_lineleafs_t) * std::size_t(w.numruns), alignof(bih_lineleafs_t)));
    w = {bih, linenodes, 0, runs, 0, 0, true};
    Mod_BIH_LineNode(w, 0);
    bih->linenodes = linenodes;
    bih->numlinenodes = w.count;
    bih->lineleafs = runs;
    bih->numlineleafs = w.numruns;
}

// The walk layout: walk nodes and walk leaves, the line layout, the
// triangles' corners and, for the hierarchy of box traces, the triangles
// made ready; none for a tree deep enough to fill a walk's stack.
void Mod_BIH_MakeWalkLayout(mempool_t *pool, const model_t *model, bool userendersurfaces, bih_t *bih)
{
    int numsplits = 0;
    for (int n = 0; n < bih->numnodes; n++)
        numsplits += bih->nodes[n].type != BIH_UNORDERED;
    auto *walknodes = numsplits ? static_cast<bih_walknode_t *>(Mem_Alloc(
                                      pool, nullptr, sizeof(bih_walknode_t) * std::size_t(numsplits),
                                      alignof(bih_walknode_t)))
                                : nullptr;
    auto *walkleafs =
        static_cast<bih_leaf_t *>(Mem_Alloc(pool, nullptr, sizeof(bih_leaf_t) * std::size_t(bih->numleafs)));
    if (BIH_BuildWalkLayout(bih, MOD_BIH_MAXSTACK - 2, walknodes, walkleafs) < 0) {
        if (walknodes)
            Mem_Free(walknodes);
        Mem_Free(walkleafs);
        return;
    }
    bih->walknodes = walknodes;
    bih->numwalknodes = numsplits;
    bih->walkleafs = walkleafs;
    if (numsplits)
        Mod_BIH_MakeLineLayout(pool, bih);
    bih->walkcorners = Mod_BIH_BesideTriangles<bih_corners_t>(
        pool, model, bih, [](bih_corners_t &out, const float *p0, const float *p1, const float *p2) {
            const float *from[3] = {p0, p1, p2};
            for (int c = 0; c < 3; c++)
                std::copy(from[c], from[c] + 3, out.points[c]);
        });
    if (!userendersurfaces)
        bih->walktriangles = Mod_BIH_BesideTriangles<collision_sweeptriangle_t>(
            pool, model, bih, [](collision_sweeptriangle_t &out, const float *p0, const float *p1, const float *p2) {
                Collision_PrepareSweepTriangle(&out, p0, p1, p2);
            });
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
    Mod_BIH_MakeWalkLayout(pool, model, userendersurfaces, bih);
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
    float s[3], e[3], relmins[3], relmaxs[3];
    for (int k = 0; k < 3; k++) {
        s[k] = (start->mins[k] + start->maxs[k]) * 0.5f;
        e[k] = (end->mins[k] + end->maxs[k]) * 0.5f;
        relmins[k] = std::min(start->mins[k] - s[k], end->mins[k] - e[k]);
        relmaxs[k] = std::max(start->maxs[k] - s[k], end->maxs[k] - e[k]);
    }
    const mod_bihprimitives_t p = Mod_BIH_Primitives(model);
    collision_brushsweep_t sweep;
    Collision_PrepareBrushSweep(&sweep, start, end);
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
    const float none[3] = {};
    Mod_BIH_WalkSegment<false>(bih, Mod_BIH_Sweep(start, end, none, none), collision_bih_fullrecursion.value != 0,
                        [&](const bih_leaf_t &leaf, int walkindex) {
                            Mod_BIH_LineLeaf(p, trace, start, end, leaf,
                                             Mod_BIH_BesideWalkLeaf(bih->walkcorners, walkindex));
                        });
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
