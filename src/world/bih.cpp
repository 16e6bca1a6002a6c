// bih.cpp - building the bounding interval hierarchy in the caller's arrays,
// and the render-triangle query that places decals.
#include "world/bih.h"

#include <algorithm>

namespace {

// The box of the listed leaves; left as it is for an empty list.
void BIH_LeafBox(const bih_t *bih, int numchildren, const int *leaflist, float *mins, float *maxs)
{
    // A build of no leaves thus keeps the zero box that BIH_Build put into the hierarchy.
    if (numchildren < 1)
        return;
    const bih_leaf_t &first = bih->leafs[leaflist[0]];
    std::copy(first.mins, first.mins + 3, mins);
    std::copy(first.maxs, first.maxs + 3, maxs);
    for (int i = 1; i < numchildren; i++) {
        const bih_leaf_t &leaf = bih->leafs[leaflist[i]];
        for (int k = 0; k < 3; k++) {
            mins[k] = std::min(mins[k], leaf.mins[k]);
            maxs[k] = std::max(maxs[k], leaf.maxs[k]);
        }
    }
}

// The longest side of the box: ties go to the earlier axis.
int BIH_LongestAxis(const float *mins, const float *maxs)
{
    const float size[3] = {maxs[0] - mins[0], maxs[1] - mins[1], maxs[2] - mins[2]};
    if (size[2] > std::max(size[0], size[1]))
        return 2;
    return size[1] > size[0] ? 1 : 0;
}

// Stable partition at the box's midpoint on axis: the high side first, the low
// side after it through the scratch array. Returns the size of the high side.
int BIH_Partition(bih_t *bih, int numchildren, int *leaflist, int axis, const float *mins, const float *maxs)
{
    // Leaves are sorted by their centres. In a box from 0 to 8 the split is 4: a leaf from 0 to 2
    // has centre 1 and goes low, one from 3 to 5 has centre 4 and goes high, as a centre on the
    // split counts as high.
    const float split = (mins[axis] + maxs[axis]) / 2;
    int high = 0, low = 0;
    for (int i = 0; i < numchildren; i++) {
        const int index = leaflist[i];
        const bih_leaf_t &leaf = bih->leafs[index];
        if (split > (leaf.mins[axis] + leaf.maxs[axis]) / 2)
            bih->leafsortscratch[low++] = index;
        else
            leaflist[high++] = index;
    }
    // The high leaves were packed in place, which is safe because high never passes i; the low
    // ones had to wait in the scratch array until the final high count was known.
    std::copy(bih->leafsortscratch, bih->leafsortscratch + low, leaflist + high);
    return high;
}

// Where the walk layout is being written.
struct bih_walkwriter_t {
    const bih_t *bih;
    int maxdepth;
    bih_walknode_t *nodes;
    int numnodes;
    bih_leaf_t *leafs;
    int numleafs;
};

// Appends the leaves of a bottom node; returns the first.
int BIH_WalkLeafRun(bih_walkwriter_t &w, const bih_node_t &bottom, std::uint8_t *count)
{
    const int first = w.numleafs;
    // A partly filled node ends its list with -1, a full one has no end mark, so both tests are
    // needed.
    for (int i = 0; i < BIH_MAXCHILDREN && bottom.children[i] >= 0; i++)
        w.leafs[w.numleafs++] = w.bih->leafs[bottom.children[i]];
    *count = std::uint8_t(w.numleafs - first);
    return first;
}

// Writes the record of split node n and those below it, in node order;
// false when the tree is deeper than allowed.
bool BIH_WalkNode(bih_walkwriter_t &w, int n, int depth)
{
    if (depth > w.maxdepth)
        return false;
    const bih_node_t &node = w.bih->nodes[n];
    // The record is taken before the children are written, so a parent's number is lower than its
    // children's. The reference stays valid during the recursion because the caller's array does
    // not move.
    bih_walknode_t &out = w.nodes[w.numnodes++];
    out.type = std::uint8_t(node.type);
    const int children[2] = {node.front, node.back};
    for (int side = 0; side < 2; side++) {
        const bih_node_t &child = w.bih->nodes[children[side]];
        for (int k = 0; k < 3; k++) {
            // A record holds the boxes of both children, grouped by axis: minimum of front and
            // back, then maximum of front and back. The back child's y maximum lands in
            // bounds[1][3].
            out.bounds[k][side] = child.mins[k];
            out.bounds[k][2 + side] = child.maxs[k];
        }
        out.numleafs[side] = 0;
        // A leaf count above zero makes child the first leaf of a run; a count of zero makes it a
        // record number. The two cannot be confused, since BIH_BuildNode leaves no side of a split
        // empty.
        if (child.type == BIH_UNORDERED) {
            out.child[side] = BIH_WalkLeafRun(w, child, &out.numleafs[side]);
            continue;
        }
        out.child[side] = w.numnodes;
        if (!BIH_WalkNode(w, children[side], depth + 1))
            return false;
    }
    return true;
}

} // namespace

// Returns the number of records written, or -1 when the tree is too deep. 0 means that the root is
// itself a bottom node: there is no record, and its leaves start at walkleafs[0].
int BIH_BuildWalkLayout(const bih_t *bih, int maxdepth, bih_walknode_t *walknodes, bih_leaf_t *walkleafs)
{
    bih_walkwriter_t w = {bih, maxdepth, walknodes, 0, walkleafs, 0};
    const bih_node_t &root = bih->nodes[bih->rootnode];
    if (root.type == BIH_UNORDERED) {
        std::uint8_t count;
        BIH_WalkLeafRun(w, root, &count);
        return 0;
    }
    return BIH_WalkNode(w, bih->rootnode, 1) ? w.numnodes : -1;
}

// The hierarchy keeps pointers to the caller's arrays, so they must outlive it. leafsort and
// leafsortscratch each need room for numleafs entries. As both sides of a split hold leaves, 2 *
// numleafs - 1 nodes are enough for one leaf or more: 19 for 10 leaves. Returns 0, or 1 when the
// nodes ran out.
int BIH_Build(bih_t *bih, int numleafs, bih_leaf_t *leafs, int maxnodes, bih_node_t *nodes, int *leafsort,
              int *leafsortscratch)
{
    *bih = {};
    bih->numleafs = numleafs;
    bih->leafs = leafs;
    bih->nodes = nodes;
    bih->maxnodes = maxnodes;
    bih->leafsort = leafsort;
    bih->leafsortscratch = leafsortscratch;
    std::fill(nodes, nodes + maxnodes, bih_node_t{});
    for (int i = 0; i < numleafs; i++)
        leafsort[i] = i;
    bih->rootnode = BIH_BuildNode(bih, numleafs, leafsort, bih->mins, bih->maxs);
    return bih->error;
}

int BIH_BuildNode(bih_t *bih, int numchildren, int *leaflist, float *totalmins, float *totalmaxs)
{
    BIH_LeafBox(bih, numchildren, leaflist, totalmins, totalmaxs);
    if (bih->numnodes == bih->maxnodes) {
        bih->error = 1;
        return 0;
    }
    const int nodenum = bih->numnodes++;
    bih_node_t *node = &bih->nodes[nodenum];
    *node = {};
    std::copy(totalmins, totalmins + 3, node->mins);
    std::copy(totalmaxs, totalmaxs + 3, node->maxs);
    std::fill(node->children, node->children + BIH_MAXCHILDREN, -1);
    if (numchildren <= BIH_MAXCHILDREN) {
        node->type = BIH_UNORDERED;
        std::copy(leaflist, leaflist + numchildren, node->children);
        return nodenum;
    }
    const int longest = BIH_LongestAxis(node->mins, node->maxs);
    int axis = longest, high = 0;
    // Tries the longest axis first, then the others in turn: from z the order is z, x, y. An axis
    // fails when all centres fall on one side, as they do when they are equal.
    for (int attempt = 0; attempt < 3; attempt++) {
        axis = (longest + attempt) % 3;
        high = BIH_Partition(bih, numchildren, leaflist, axis, node->mins, node->maxs);
        if (high > 0 && high < numchildren)
            break;
    }
    if (high == 0 || high == numchildren) {
        // Every axis left one side empty: cut the list by count.
        axis = BIH_SPLITX;
        // With 9 leaves the front gets 5 and the back 4, so the recursion still shrinks.
        high = numchildren - numchildren / 2;
    }
    node->type = axis;
    float mins[3] = {}, maxs[3] = {};
    const int front = BIH_BuildNode(bih, high, leaflist, mins, maxs);
    bih->nodes[nodenum].front = front;
    // Read before the back side is built, because that call overwrites mins and maxs.
    bih->nodes[nodenum].frontmin = mins[axis];
    const int back = BIH_BuildNode(bih, numchildren - high, leaflist + high, mins, maxs);
    bih->nodes[nodenum].back = back;
    bih->nodes[nodenum].backmax = maxs[axis];
    return nodenum;
}

// Returns the number of triangles found, which may exceed maxtriangles; only that many are stored.
// With room for 8 and 12 found it returns 12, so callers must limit their loop themselves.
// trianglelist_surf may be null.
int BIH_GetTriangleListForBox(const bih_t *bih, int maxtriangles, int *trianglelist_idx, int *trianglelist_surf,
                              const float *mins, const float *maxs)
{
    // A hierarchy built short of nodes has subtrees pointing back to the root:
    // walking it would never end.
    if (bih->error)
        return 0;
    int numtriangles = 0;
    BIH_TriangleListNode(bih, bih->rootnode, maxtriangles, trianglelist_idx, trianglelist_surf, &numtriangles, mins,
                         maxs);
    return numtriangles;
}

void BIH_TriangleListNode(const bih_t *bih, int node, int maxtriangles, int *trianglelist_idx,
                          int *trianglelist_surf, int *numtriangles, const float *mins, const float *maxs)
{
    for (;;) {
        const bih_node_t &n = bih->nodes[node];
        if (n.type == BIH_UNORDERED)
            break;
        // The node type doubles as the axis number here, so the split types must stay 0, 1 and 2.
        const bool front = maxs[n.type] > n.frontmin;
        const bool back = n.backmax > mins[n.type];
        // Only a box that reaches both sides costs a recursion, for the front; the loop itself
        // goes on with the back.
        if (front && back)
            BIH_TriangleListNode(bih, n.front, maxtriangles, trianglelist_idx, trianglelist_surf, numtriangles, mins,
                                 maxs);
        if (back)
            node = n.back;
        else if (front)
            node = n.front;
        else
            return;
    }
    const bih_node_t &bottom = bih->nodes[node];
    for (int i = 0; i < BIH_MAXCHILDREN && bottom.children[i] >= 0; i++) {
        const bih_leaf_t &leaf = bih->leafs[bottom.children[i]];
        if (leaf.type != BIH_RENDERTRIANGLE || !(mins[0] <= leaf.maxs[0] && leaf.mins[0] <= maxs[0]) ||
            !(mins[1] <= leaf.maxs[1] && leaf.mins[1] <= maxs[1]) || !(mins[2] <= leaf.maxs[2] && leaf.mins[2] <= maxs[2]))
            continue;
        if (*numtriangles < maxtriangles) {
            if (trianglelist_surf)
                trianglelist_surf[*numtriangles] = leaf.surfaceindex;
            trianglelist_idx[*numtriangles] = leaf.itemindex;
        }
        ++*numtriangles;
    }
}
