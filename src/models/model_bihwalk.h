// model_bihwalk.h - the walks that trace a shape through a bounding interval
// hierarchy: over its nodes as built, over its walk layout, and for lines over
// its line layout, each handing the leaves the shape may touch to a test in
// the order of the tree. Private to the model collision code.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <emmintrin.h>

#include "models/model_collision.h"
#include "world/bih.h"

struct mempool_t;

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

// The segment from start to end with the shape's extent. A delta too small
// to invert moves less than any box edge can tell, so it counts as none.
inline mod_bihsweep_t Mod_BIH_Sweep(const float *start, const float *end, const float *relmins, const float *relmaxs)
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

inline mod_bihlanes_t Mod_BIH_Lanes(const mod_bihsweep_t &w)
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
inline constexpr mod_bihmargins_t mod_bihmargins = Mod_BIH_Margins();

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
inline constexpr mod_bihslotmasks_t mod_bihslotmasks = Mod_BIH_SlotMasks();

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

// Mod_BIH_LineClip over the first count of eight boxes given per axis, four
// at a time: the boxes reached, bit i for box i, and where s0, s1 are given
// each box's span.
inline int Mod_BIH_LineClipEight(const mod_bihlanes_t &l, const float (&boxlo)[3][8], const float (&boxhi)[3][8],
                                 int count, float t0, float t1, float *s0, float *s1)
{
    int reached = 0;
    for (int q = 0; q < count; q += 4) {
        const float *const bounds[3][2] = {
            {boxlo[0] + q, boxhi[0] + q}, {boxlo[1] + q, boxhi[1] + q}, {boxlo[2] + q, boxhi[2] + q}};
        __m128 lo = _mm_set1_ps(t0), hi = _mm_set1_ps(t1);
        reached |= Mod_BIH_LineClip(l, bounds, Mod_BIH_SlotMask(std::min(4, count - q)), lo, hi) << q;
        if (s0) {
            _mm_store_ps(s0 + q, lo);
            _mm_store_ps(s1 + q, hi);
        }
    }
    return reached;
}

// Mod_BIH_WalkLeafRun over a line leaf run: the leaves reached, in order.
template <typename F>
void Mod_BIH_WalkLineLeafs(const bih_t *bih, const mod_bihlanes_t &l, const bih_lineleafs_t &run, float t0,
                           float t1, F &&testleaf)
{
    for (int reached = Mod_BIH_LineClipEight(l, run.lo, run.hi, run.count, t0, t1, nullptr, nullptr); reached;
         reached &= reached - 1) {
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
            const int reached = Mod_BIH_LineClipEight(l, node.lo, node.hi, node.numslots, span.t0, span.t1, s0, s1);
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

// Builds the line layout beside a walk layout whose root splits, in pool;
// none when the walk nodes' bounds do not allow one.
void Mod_BIH_MakeLineLayout(mempool_t *pool, bih_t *bih);
