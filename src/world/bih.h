// bih.h - the bounding interval hierarchy records: the collision and render
// hierarchies of a model. The caller owns every array; the builder only fills them.
#pragma once
#include <cstdint>

struct collision_sweeptriangle_t;

constexpr int BIH_MAXCHILDREN = 8;         // leaf slots of a bottom node

enum bih_nodetype_t : int {
    BIH_SPLITX = 0,
    BIH_SPLITY = 1,
    BIH_SPLITZ = 2,
    BIH_UNORDERED = 3,                     // a bottom node holding a leaf list
};

enum bih_leaftype_t : int {
    BIH_BRUSH = 4,
    BIH_COLLISIONTRIANGLE = 5,
    BIH_RENDERTRIANGLE = 6,
};

struct bih_leaf_t {
    int type = 0;                          // bih_leaftype_t
    float mins[3] = {};
    float maxs[3] = {};
    int textureindex = 0;                  // in the model's texture list
    int surfaceindex = 0;                  // in the model's surface list
    int itemindex = 0;                     // brush, or triangle in the surface's mesh
};

struct bih_node_t {
    int type = 0;                          // bih_nodetype_t
    float mins[3] = {};
    float maxs[3] = {};
    int front = 0;                         // child on the high side of the split
    int back = 0;
    float frontmin = 0;                    // along the split axis
    float backmax = 0;
    int children[BIH_MAXCHILDREN] = {};    // bottom node: leaf indices, -1 for an empty slot
};

// The walk layout of a hierarchy, for the traces: a record per split node
// that holds its two children side by side (their boxes and where they
// lead), in node order, and a copy of each bottom node's leaves side by side
// in the walk leaves. A walk reads one record per split node it enters, and
// one vector load gives both children's bounds on an axis.
struct alignas(64) bih_walknode_t {
    float bounds[3][4];                    // per axis: front mins, back mins, front maxs, back maxs
    int child[2];                          // front, back: split child: its walk node; bottom child: its first walk leaf
    std::uint8_t numleafs[2];              // bottom child: its leaves, 1 to 8; split child: 0
    std::uint8_t type;                     // the split axis
};
static_assert(sizeof(bih_walknode_t) == 64);

// The line walk's record of a split node: the nodes BIH_LINELEVELS levels
// below it in the order of the tree, a bottom node above them standing in
// for those below it, so that a line walk reads one record per that many
// levels. Each slot's bounds are the meet of its box and its ancestors' in
// the record, each grown by the margins the walk gives it, so that one clip
// against them narrows a span as the clips in turn do.
constexpr int BIH_LINELEVELS = 3;
constexpr int BIH_LINESLOTS = 1 << BIH_LINELEVELS;

struct alignas(64) bih_linenode_t {
    float lo[3][BIH_LINESLOTS];            // per axis, per slot
    float hi[3][BIH_LINESLOTS];
    int child[BIH_LINESLOTS];              // split slot: its line node; bottom slot: its line leaf run
    std::uint8_t numleafs[BIH_LINESLOTS];  // bottom slot: its leaves, 1 to 8; split slot: 0
    std::uint8_t numslots;                 // 2 to BIH_LINESLOTS
};
static_assert(sizeof(bih_linenode_t) == 32 * BIH_LINESLOTS);

// The line walk's record of a bottom node's leaves: their boxes grown by the
// margin the walk gives a leaf, per axis in a lane each, and where they lie
// among the walk leaves.
struct alignas(64) bih_lineleafs_t {
    float lo[3][BIH_MAXCHILDREN];          // lanes past count: not numbers
    float hi[3][BIH_MAXCHILDREN];
    int first;                             // walk leaf
    int count;                             // 1 to BIH_MAXCHILDREN
};
static_assert(sizeof(bih_lineleafs_t) == 256);

struct bih_corners_t {
    float points[3][3];
};

struct bih_t {
    int numleafs = 0;
    bih_leaf_t *leafs = nullptr;
    int numnodes = 0;                      // made so far
    bih_node_t *nodes = nullptr;
    int rootnode = 0;
    float mins[3] = {};
    float maxs[3] = {};
    int maxnodes = 0;                      // capacity of nodes
    int error = 0;                         // 1 when nodes ran out
    int *leafsort = nullptr;               // numleafs entries of build storage
    int *leafsortscratch = nullptr;
    bih_leaf_t *walkleafs = nullptr;       // numleafs entries, or none: no walk layout
    bih_walknode_t *walknodes = nullptr;   // numwalknodes entries; the first is the root's, if it splits
    int numwalknodes = 0;
    // The line layout, beside the walk layout of a tree that splits: the root's
    // line node first, and a run per bottom node; none where the walk nodes'
    // bounds do not allow one, and lines walk the walk nodes.
    bih_linenode_t *linenodes = nullptr;
    int numlinenodes = 0;
    bih_lineleafs_t *lineleafs = nullptr;
    int numlineleafs = 0;
    // Beside the walk leaves, each triangle made ready for box sweeps; none
    // for a hierarchy that box traces do not walk or that has no triangles.
    collision_sweeptriangle_t *walktriangles = nullptr;
    // And each triangle's corners, which line traces read there instead of
    // through the mesh; none for a hierarchy without triangles.
    bih_corners_t *walkcorners = nullptr;
};

// Builds the hierarchy over the leaves in the caller's arrays (maxnodes nodes,
// numleafs entries in each sort array); returns error: 1 when nodes ran out.
int BIH_Build(bih_t *bih, int numleafs, bih_leaf_t *leafs, int maxnodes, bih_node_t *nodes, int *leafsort,
              int *leafsortscratch);
// Fills the walk layout of a hierarchy built without running out of nodes
// into room for numnodes walk nodes and numleafs walk leaves; returns the
// number of walk nodes, or -1 when a path holds more than maxdepth split nodes.
int BIH_BuildWalkLayout(const bih_t *bih, int maxdepth, bih_walknode_t *walknodes, bih_leaf_t *walkleafs);
// Builds the node over the listed leaves, reordering the list, and writes their box.
int BIH_BuildNode(bih_t *bih, int numchildren, int *leaflist, float *totalmins, float *totalmaxs);
// The render triangles whose boxes touch mins..maxs: writes up to maxtriangles
// item indices (and surface indices when trianglelist_surf is given) and
// returns the full count.
int BIH_GetTriangleListForBox(const bih_t *bih, int maxtriangles, int *trianglelist_idx, int *trianglelist_surf,
                              const float *mins, const float *maxs);
// The walk of that query from one node; *numtriangles is the running count.
void BIH_TriangleListNode(const bih_t *bih, int node, int maxtriangles, int *trianglelist_idx,
                          int *trianglelist_surf, int *numtriangles, const float *mins, const float *maxs);
