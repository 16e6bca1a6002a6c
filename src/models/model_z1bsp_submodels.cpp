// model_z1bsp_submodels.cpp - what a Z1 map becomes after its lumps: hull 0
// from the nodes, the tree checks and parent pass shared with the other map
// loaders, leaf portals and recomputed node boxes, the shadow mesh, and one
// record per sub-model with its hulls, draw order, bounds, light-style lists
// and hierarchy.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "models/model_brush.h"
#include "models/model_collision.h"
#include "models/model_mesh.h"
#include "models/model_procmesh.h"
#include "models/model_shared.h"
#include "models/model_z1bsp.h"
#include "models/model_z1bsp_trace.h"
#include "render/gl_rsurf.h"
#include "world/polygon.h"

namespace {

// --- tree checks ---------------------------------------------------------------------------

enum z1bsp_treefault_t {
    // No path loops back or holds more than BSP_MAXTREEDEPTH nodes, with the root counted as the
    // first.
    Z1TREE_SOUND,
    Z1TREE_LOOP,                           // a node leads back to itself
    Z1TREE_SHARED,                         // a node is reached twice
    Z1TREE_DEEP,                           // a path longer than BSP_MAXTREEDEPTH
};

// One level of the path being walked. nextchild is the child to look at next: 0, then 1, and 2
// once both have been looked at.
struct z1bsp_treestep_t {
    int node = 0;
    int nextchild = 0;
};

// The nodes below one node, -1 for a child that is not a node.
using z1bsp_children_t = void (*)(int node, int children[2]);

// Depth-first from root without recursion. state: 0 unseen, 1 on the path, 2
// done; height (when shared nodes are allowed) the longest path below a done
// node. *where gets the node at fault.
z1bsp_treefault_t Mod_Z1BSP_WalkTree(int root, z1bsp_children_t childrenof, unsigned char *state, int *height,
                                     int *where)
{
    // A push happens only while depth is below BSP_MAXTREEDEPTH, so the stack keeps its fixed size
    // and the reference top stays valid through each round of the loop.
    const auto stack = Mod_Z1BSP_TempAlloc<z1bsp_treestep_t>(BSP_MAXTREEDEPTH + 1);
    int depth = 0;
    stack[depth++] = {root, 0};
    state[root] = 1;
    while (depth) {
        z1bsp_treestep_t &top = stack[depth - 1];
        int children[2];
        childrenof(top.node, children);
        // Both children are finished. A node's height is one more than its taller child's: 1 with
        // no nodes below it, 4 above children of heights 3 and 1. The height array has to start
        // out zeroed for this.
        if (top.nextchild == 2) {
            if (height)
                for (int child : children)
                    if (child >= 0)
                        height[top.node] = std::max(height[top.node], height[child]);
            if (height)
                ++height[top.node];
            state[top.node] = 2;
            --depth;
            continue;
        }
        const int child = children[top.nextchild++];
        if (child < 0)
            continue;
        *where = child;
        // State 1 means the child is still on the stack, so stepping into it would close a circle.
        if (state[child] == 1)
            return Z1TREE_LOOP;
        // A finished child is not walked again. Without a height array a second visit is a fault;
        // with one, the stored height tells how long the path would get: 10 nodes on the path and
        // a child of height 5 make 15.
        if (state[child] == 2) {
            if (!height)
                return Z1TREE_SHARED;
            if (depth + height[child] > BSP_MAXTREEDEPTH)
                return Z1TREE_DEEP;
            continue;
        }
        if (depth >= BSP_MAXTREEDEPTH)
            return Z1TREE_DEEP;
        state[child] = 1;
        stack[depth++] = {child, 0};
    }
    return Z1TREE_SOUND;
}

// Turns child pointers into indices of data_nodes. A head without a plane is a leaf and gives -1,
// so the walk never sees leafs and several nodes may lead to the same one.
void Mod_Z1BSP_NodeChildren(int node, int children[2])
{
    const model_brush_t &brush = loadmodel->brush;
    for (int side = 0; side < 2; ++side) {
        const bsp_nodehead_t *child = brush.data_nodes[node].children[side];
        children[side] = child->plane ? int(static_cast<const bsp_node_t *>(child) - brush.data_nodes) : -1;
    }
}

// Children below 0 are contents, not clip nodes, and end the path as they stand. The others index
// state and height directly, so they must already lie below numclipnodes.
void Mod_Z1BSP_ClipnodeChildren(int node, int children[2])
{
    const bsp_clipnode_t &clipnode = loadmodel->brush.z1.clipnodes[node];
    children[0] = clipnode.children[0];
    children[1] = clipnode.children[1];
}

// Passes no height array, so a node reached twice is refused: a node has one parent field and
// could not record two. The state array is new for each call, so sharing is judged within the tree
// below root, not between trees. The cases have no break and rely on Host_Error not returning.
void Mod_Z1BSP_CheckNodeTree(const bsp_node_t *root)
{
    const model_brush_t &brush = loadmodel->brush;
    const int index = int(root - brush.data_nodes);
    const auto state = Mod_Z1BSP_TempAlloc<unsigned char>(std::size_t(brush.num_nodes));
    int where = index;
    switch (Mod_Z1BSP_WalkTree(index, Mod_Z1BSP_NodeChildren, state.get(), nullptr, &where)) {
    case Z1TREE_SOUND:
        return;
    case Z1TREE_LOOP:
        Host_Error("Mod_Z1BSP_LoadNodes_RecursiveSetParent: %s: the node tree from node %i loops back to node %i",
                   loadmodel->name, index, where);
    case Z1TREE_SHARED:
        Host_Error("Mod_Z1BSP_LoadNodes_RecursiveSetParent: %s: node %i is reached twice in the node tree from "
                   "node %i",
                   loadmodel->name, where, index);
    case Z1TREE_DEEP:
        Host_Error("Mod_Z1BSP_LoadNodes_RecursiveSetParent: %s: the node tree from node %i is deeper than %i levels",
                   loadmodel->name, index, BSP_MAXTREEDEPTH);
    }
}

// The OR of the contents of the leaf's brushes and collision surfaces.
void Mod_Z1BSP_SetLeafContents(bsp_leaf_t *leaf)
{
    const model_t *mod = loadmodel;
    // Starting again from 0 gives the same result on a repeat visit, which happens when several
    // nodes lead to one leaf.
    leaf->combinedsupercontents = 0;
    for (int i = 0; i < leaf->numleafbrushes; ++i)
        leaf->combinedsupercontents |= int(mod->brush.data_brushes[leaf->firstleafbrush[i]].texture->supercontents);
    for (int i = 0; i < leaf->numleafsurfaces; ++i) {
        const model_surface_t &surface = mod->data_surfaces[leaf->firstleafsurface[i]];
        // A surface without collision triangles neither marks the leaf nor adds its texture's
        // contents.
        if (!surface.num_collisiontriangles)
            continue;
        leaf->containscollisionsurfaces = 1;
        leaf->combinedsupercontents |= int(surface.texture->supercontents);
    }
}

// Works from the bottom up: both children are finished before their contents are combined in the
// node. A leaf that several nodes lead to keeps the parent that was visited last. The recursion
// has no limit of its own, which is why the tree is checked before it starts.
void Mod_Z1BSP_SetParents(bsp_nodehead_t *head, bsp_node_t *parent)
{
    head->parent = parent;
    if (!head->plane) {
        Mod_Z1BSP_SetLeafContents(static_cast<bsp_leaf_t *>(head));
        return;
    }
    auto *node = static_cast<bsp_node_t *>(head);
    for (bsp_nodehead_t *child : node->children)
        Mod_Z1BSP_SetParents(child, node);
    node->combinedsupercontents = node->children[0]->combinedsupercontents | node->children[1]->combinedsupercontents;
}

// --- hull 0 ---------------------------------------------------------------------------------

void Mod_Z1BSP_MakeHull0()
{
    model_brush_t &brush = loadmodel->brush;
    hull_t &hull = brush.z1.hulls[0];
    // Clip node i stands for node i, so a node index, such as a sub-model's head node, can be used
    // in this hull unchanged.
    hull.clipnodes = Mod_Z1BSP_Alloc<bsp_clipnode_t>(std::size_t(brush.num_nodes));
    hull.planes = brush.data_planes;
    hull.firstclipnode = 0;
    hull.lastclipnode = brush.num_nodes - 1;
    for (int i = 0; i < brush.num_nodes; ++i) {
        const bsp_node_t &node = brush.data_nodes[i];
        bsp_clipnode_t &clipnode = hull.clipnodes[i];
        // The hull shares the map's plane array, so the plane number is simply the offset into it.
        clipnode.planenum = int(node.plane - brush.data_planes);
        for (int side = 0; side < 2; ++side) {
            const bsp_nodehead_t *child = node.children[side];
            if (child->plane) {
                clipnode.children[side] = int(static_cast<const bsp_node_t *>(child) - brush.data_nodes);
                continue;
            }
            // A leaf's value of 0 or more would read as a node of the hull.
            const int contents = static_cast<const bsp_leaf_t *>(child)->contents;
            clipnode.children[side] = contents < 0 ? contents : CONTENTS_EMPTY;
        }
    }
}

// The contents hull 0 gives the point, from the head node down.
int Mod_Z1BSP_Hull0Contents(int headnode, const float *point)
{
    const hull_t &hull = loadmodel->brush.z1.hulls[0];
    int num = headnode;
    while (num >= 0) {
        const bsp_clipnode_t &clipnode = hull.clipnodes[num];
        const bsp_plane_t &plane = hull.planes[clipnode.planenum];
        // For types 0 to 2 the normal is taken to be the unit vector of that axis, so the dot
        // product comes down to one coordinate.
        const float value = plane.type < 3 ? point[plane.type]
                                           : point[0] * plane.normal[0] + point[1] * plane.normal[1] +
                                                 point[2] * plane.normal[2];
        // A point exactly on the plane goes to child 0, the front. A number below 0 is no longer a
        // clip node but the contents of the leaf, which ends the loop.
        num = clipnode.children[value >= plane.dist ? 0 : 1];
    }
    return num;
}

// --- portals -------------------------------------------------------------------------------

constexpr int Z1PORTAL_MAXPOINTS = 64;
// Counted in doubles: 2 * 64 * 3 = 384, of which the front winding takes the first 192 and the
// back winding the rest.
constexpr int Z1PORTAL_SCRATCH = 2 * Z1PORTAL_MAXPOINTS * 3;   // two windings per tree level
// The distance from a plane, 0.03125 units, passed as the tolerance to each PolygonD_Divide call
// here.
constexpr double Z1PORTAL_EPSILON = 1.0 / 32.0;
// Must stay larger than the biggest single request, the points of a full portal: 64 * 24 = 1536
// bytes.
constexpr std::size_t Z1PORTAL_CHUNKBYTES = 1 << 20;

// A portal while the tree is cut up: between a front and a back node or leaf.
struct z1bsp_portal_t {
    // Points from nodes[1] towards nodes[0], the front. The code that cuts windings and the code
    // that makes the leaf portals both depend on this.
    float normal[3] = {};
    float dist = 0;
    bsp_nodehead_t *nodes[2] = {};
    z1bsp_portal_t *next[2] = {};          // in each node's list
    // The pointer that holds this portal in each list: unlinking takes no
    // walk of the list, which for the one solid leaf holds every wall.
    z1bsp_portal_t **link[2] = {};
    z1bsp_portal_t *made = nullptr;        // the next portal made after this one
    int numpoints = 0;
    int maxpoints = 0;                     // room at points
    // Null until points are first stored. The room lies in a chunk and is given back with the
    // chunk, not with the portal.
    double (*points)[3] = nullptr;
};

// The working portals and their points, taken in order from chunks of the
// temporary pool and freed together. A map cuts some 200,000 working
// portals, most of a few points: room for 64 points in each, from an
// expandable array searched for a free slot, was most of its load time.
struct z1bsp_portalchunk_t {
    z1bsp_portalchunk_t *next = nullptr;
    std::size_t used = 0;                  // bytes
    alignas(double) unsigned char bytes[Z1PORTAL_CHUNKBYTES] = {};
};

// The state of one portal run. Portals hold pointers to each other and into lists, so neither may
// move during the run. The scratch may move when it grows, because no level reads its windings
// after a deeper level has reserved its own.
struct z1bsp_portalgen_t {
    z1bsp_portalchunk_t *chunks = nullptr; // the newest first
    z1bsp_portal_t *first = nullptr;       // in the order made
    z1bsp_portal_t *last = nullptr;
    z1bsp_tempblock_t<double> scratch;
    std::size_t scratchsize = 0;           // doubles
    std::size_t scratchused = 0;
    z1bsp_tempblock_t<z1bsp_portal_t *> lists;   // per node, then per leaf
};

// Zeroed room in the newest chunk; bytes is a multiple of 8, at most a chunk.
void *Mod_Z1BSP_PortalRoom(z1bsp_portalgen_t *gen, std::size_t bytes)
{
    // The tail of a chunk too short for the request stays unused, and older chunks are not
    // searched again. Room that was handed out keeps its address until the chunks are freed.
    if (!gen->chunks || gen->chunks->used + bytes > Z1PORTAL_CHUNKBYTES) {
        auto *chunk = static_cast<z1bsp_portalchunk_t *>(Mem_Alloc(temp_pool, nullptr, sizeof(z1bsp_portalchunk_t)));
        chunk->next = gen->chunks;
        gen->chunks = chunk;
    }
    void *room = gen->chunks->bytes + gen->chunks->used;
    gen->chunks->used += bytes;
    return room;
}

// The head of the list of portals around a node or leaf. Nodes come first, then leafs: with 100
// nodes, leaf 5 has slot 105. It returns a reference because a portal's link stores the address of
// the slot itself.
z1bsp_portal_t *&Mod_Z1BSP_PortalList(z1bsp_portalgen_t *gen, const bsp_nodehead_t *head)
{
    const model_brush_t &brush = loadmodel->brush;
    if (head->plane)
        return gen->lists[std::size_t(static_cast<const bsp_node_t *>(head) - brush.data_nodes)];
    return gen->lists[std::size_t(brush.num_nodes) +
                      std::size_t(static_cast<const bsp_leaf_t *>(head) - brush.data_leafs)];
}

// Makes a portal that has no points and is in no node's list yet, and appends it to the made
// chain. Portals are never taken off that chain, so the final passes find each one there.
z1bsp_portal_t *Mod_Z1BSP_NewPortal(z1bsp_portalgen_t *gen, const float *normal, float dist)
{
    static_assert(sizeof(z1bsp_portal_t) % alignof(double) == 0);
    // The room is raw bytes, so the portal is constructed in place. The size check above keeps the
    // next request in the chunk aligned for doubles.
    auto *portal = new (Mod_Z1BSP_PortalRoom(gen, sizeof(z1bsp_portal_t))) z1bsp_portal_t{};
    (gen->last ? gen->last->made : gen->first) = portal;
    gen->last = portal;
    std::copy_n(normal, 3, portal->normal);
    portal->dist = dist;
    return portal;
}

// Puts the portal at the head of the lists of both sides. A portal that is still linked is
// refused, so moving one means removing it from both of its nodes first.
void Mod_Z1BSP_AddPortalToNodes(z1bsp_portalgen_t *gen, z1bsp_portal_t *portal, bsp_nodehead_t *front,
                                bsp_nodehead_t *back)
{
    if (!front)
        Host_Error("AddPortalToNodes: NULL front node");
    if (!back)
        Host_Error("AddPortalToNodes: NULL back node");
    if (portal->nodes[0] || portal->nodes[1])
        Host_Error("AddPortalToNodes: already included");
    bsp_nodehead_t *const nodes[2] = {front, back};
    // A portal between the one solid leaf and itself is in its list once.
    for (int side = 0; side < (front == back ? 1 : 2); ++side) {
        // The old first portal is now held by the new portal's next pointer, so its link has to
        // follow. Its own side for this node can differ from the new portal's side and is looked
        // up.
        z1bsp_portal_t *&list = Mod_Z1BSP_PortalList(gen, nodes[side]);
        if (list)
            list->link[list->nodes[0] == nodes[side] ? 0 : 1] = &portal->next[side];
        portal->nodes[side] = nodes[side];
        portal->next[side] = list;
        portal->link[side] = &list;
        list = portal;
    }
    // The loop has set this already unless front and back are the same. Then both sides must still
    // name the leaf, since PortalSide and PortalLeafs recognise such a portal by its equal nodes.
    portal->nodes[1] = back;
}

// Unlinks in constant time through the stored link, which is either the list head or the next
// pointer of the portal before. Clearing the fields afterwards is what lets AddPortalToNodes
// accept the portal again.
void Mod_Z1BSP_RemovePortalFromNode(z1bsp_portal_t *portal, bsp_nodehead_t *node)
{
    const int side = portal->nodes[0] == node ? 0 : portal->nodes[1] == node ? 1 : -1;
    if (side < 0)
        Host_Error("RemovePortalFromNodes: portal not bounding leaf");
    if (!portal->link[side] || *portal->link[side] != portal)
        Host_Error("RemovePortalFromNodes: portal not in leaf");
    z1bsp_portal_t *next = portal->next[side];
    *portal->link[side] = next;
    if (next)
        next->link[next->nodes[0] == node ? 0 : 1] = portal->link[side];
    portal->nodes[side] = nullptr;
    portal->next[side] = nullptr;
    portal->link[side] = nullptr;
}

// The side of the portal that node is on; message names the caller's check.
int Mod_Z1BSP_PortalSide(const z1bsp_portal_t *portal, const bsp_nodehead_t *node, const char *message)
{
    if (portal->nodes[0] == portal->nodes[1])
        Host_Error("%s", message);
    if (portal->nodes[0] == node)
        return 0;
    if (portal->nodes[1] != node)
        Host_Error("Mod_Z1BSP_RecursiveNodePortals: mislinked portal");
    return 1;
}

// The scratch of one tree level; earlier levels no longer read theirs.
double *Mod_Z1BSP_ReserveScratch(z1bsp_portalgen_t *gen)
{
    // Growth at least doubles the part in use: with 49152 doubles taken, the next level makes it
    // 98304. The block may move, so a pointer from an earlier reservation must not be used
    // afterwards.
    if (gen->scratchused + Z1PORTAL_SCRATCH > gen->scratchsize) {
        gen->scratchsize = std::max(gen->scratchused * 2, gen->scratchused + Z1PORTAL_SCRATCH);
        gen->scratch.reset(static_cast<double *>(
            Mem_Alloc(temp_pool, gen->scratch.release(), sizeof(double) * gen->scratchsize)));
    }
    double *reserved = gen->scratch.get() + gen->scratchused;
    gen->scratchused += Z1PORTAL_SCRATCH;
    return reserved;
}

// A portal's points move to new room only when a cut gives it more than it had.
void Mod_Z1BSP_SetPortalPoints(z1bsp_portalgen_t *gen, z1bsp_portal_t *portal, const double *points, int count)
{
    // A cut can report more points than a winding has room for, so the count is capped before the
    // copy.
    portal->numpoints = std::min(count, Z1PORTAL_MAXPOINTS);
    // Outgrown room is left behind in its chunk until the run ends. Fewer points reuse the room
    // the portal has.
    if (portal->numpoints > portal->maxpoints) {
        portal->points =
            static_cast<double(*)[3]>(Mod_Z1BSP_PortalRoom(gen, sizeof(double[3]) * std::size_t(portal->numpoints)));
        portal->maxpoints = portal->numpoints;
    }
    if (portal->numpoints)
        std::memcpy(portal->points, points, sizeof(double) * 3 * std::size_t(portal->numpoints));
}

// The node's plane, cut down to the part inside every portal bounding the node.
z1bsp_portal_t *Mod_Z1BSP_NodePortal(z1bsp_portalgen_t *gen, bsp_node_t *node, double *winding)
{
    const bsp_plane_t &plane = *node->plane;
    z1bsp_portal_t *portal = Mod_Z1BSP_NewPortal(gen, plane.normal, plane.dist);
    double quad[4][3];
    // Starts from a square on the plane with a size of 2^30 units, to be cut down by the portals
    // around the node. The root has none, so its portal keeps the full square.
    PolygonD_QuadForPlane(&quad[0][0], plane.normal[0], plane.normal[1], plane.normal[2], plane.dist, 1073741824.0);
    Mod_Z1BSP_SetPortalPoints(gen, portal, &quad[0][0], 4);
    int count = 4;
    // The new portal is in no list yet, so this walk does not meet it. It stops early once nothing
    // is left of the winding or it has reached the limit of 64 points.
    for (z1bsp_portal_t *p = Mod_Z1BSP_PortalList(gen, node); p && count > 0 && count < Z1PORTAL_MAXPOINTS;) {
        const int side = Mod_Z1BSP_PortalSide(p, node, "Mod_Z1BSP_RecursiveNodePortals: portal has same node on both "
                                                       "sides(1)");
        // The bounding portal's normal points at its side 0. Flipping the plane for a node on side
        // 1 makes the front half, the one kept, always the half facing the node.
        const double sign = side ? -1 : 1;
        PolygonD_Divide(portal->numpoints, &portal->points[0][0], Z1PORTAL_MAXPOINTS, winding, &count, 0,
                        sign * p->normal[0], sign * p->normal[1], sign * p->normal[2], sign * p->dist,
                        Z1PORTAL_EPSILON, nullptr, nullptr, nullptr);
        // The divide reads the portal's points and writes to the scratch winding, so the result is
        // copied back to be the input of the next cut.
        Mod_Z1BSP_SetPortalPoints(gen, portal, winding, count);
        p = p->next[side];
    }
    // A portal that loses its points is still returned and linked by the caller. Its plane goes on
    // cutting the portals of the two children, but it is not handed further down and never becomes
    // a leaf portal.
    if (count < 3) {
        Con_Printf("Mod_Z1BSP_RecursiveNodePortals: WARNING: new portal was clipped away\n");
        portal->numpoints = 0;
    } else if (count > Z1PORTAL_MAXPOINTS - 1) {
        Con_Printf("Mod_Z1BSP_RecursiveNodePortals: WARNING: new portal has too many points\n");
        portal->numpoints = 0;
    }
    return portal;
}

// Relinks portal between node's child on side childside and other, keeping
// node's side of the portal.
void Mod_Z1BSP_MovePortal(z1bsp_portalgen_t *gen, z1bsp_portal_t *portal, int side, bsp_nodehead_t *child,
                          bsp_nodehead_t *other)
{
    if (side == 0)
        Mod_Z1BSP_AddPortalToNodes(gen, portal, child, other);
    else
        Mod_Z1BSP_AddPortalToNodes(gen, portal, other, child);
}

// Hands each portal bounding node down to the child (or both children) it lies on.
void Mod_Z1BSP_SplitNodePortals(z1bsp_portalgen_t *gen, bsp_node_t *node, double *front, double *back)
{
    const bsp_plane_t &plane = *node->plane;
    z1bsp_portal_t *next = nullptr;
    for (z1bsp_portal_t *p = Mod_Z1BSP_PortalList(gen, node); p; p = next) {
        const int side = Mod_Z1BSP_PortalSide(p, node, "Mod_Z1BSP_RecursiveNodePortals: portal has same node on both "
                                                       "sides(2)");
        // Has to be read before the portal is unlinked, because removal clears its next pointers.
        next = p->next[side];
        // Stays in this node's list. As the node has a plane, PortalLeafs turns the portal down
        // later.
        if (!p->numpoints)
            continue;
        bsp_nodehead_t *other = p->nodes[1 - side];
        // Both ends come off, although only this node's end changes, because AddPortalToNodes
        // takes none but fully unlinked portals.
        Mod_Z1BSP_RemovePortalFromNode(p, p->nodes[0]);
        Mod_Z1BSP_RemovePortalFromNode(p, p->nodes[1]);
        int numfront = 0, numback = 0;
        PolygonD_Divide(p->numpoints, &p->points[0][0], Z1PORTAL_MAXPOINTS, front, &numfront, Z1PORTAL_MAXPOINTS,
                        plane.normal[0], plane.normal[1], plane.normal[2], plane.dist, Z1PORTAL_EPSILON, back,
                        &numback, nullptr);
        // The portal crosses the node's plane. The old record keeps the front part and a new one
        // takes the back part, each with the same neighbour on the other side. Both parts are
        // already in scratch, so overwriting the portal's points loses nothing.
        if (numfront > 0 && numback > 0) {
            z1bsp_portal_t *split = Mod_Z1BSP_NewPortal(gen, p->normal, p->dist);
            Mod_Z1BSP_SetPortalPoints(gen, split, back, numback);
            Mod_Z1BSP_SetPortalPoints(gen, p, front, numfront);
            Mod_Z1BSP_MovePortal(gen, p, side, node->children[0], other);
            Mod_Z1BSP_MovePortal(gen, split, side, node->children[1], other);
        } else {
            // Wholly on one side, so the portal moves with its points untouched. Without any front
            // points it goes to the back child.
            Mod_Z1BSP_MovePortal(gen, p, side, node->children[numfront > 0 ? 0 : 1], other);
        }
    }
}

// Cuts space from the top down. On entry the node's list holds the portals around its volume; on
// return they have been passed to the children and on to the leafs. A portal whose other side is
// still a node is cut again when the walk gets to that node.
void Mod_Z1BSP_RecursiveNodePortals(z1bsp_portalgen_t *gen, bsp_nodehead_t *head)
{
    if (!head->plane)
        return;
    auto *node = static_cast<bsp_node_t *>(head);
    // front and back are used up before the recursion below and must not be read after it, since a
    // deeper level may have moved the scratch.
    double *front = Mod_Z1BSP_ReserveScratch(gen);
    double *back = front + Z1PORTAL_SCRATCH / 2;
    if (node->children[0] == node->children[1])
        Host_Error("Mod_Z1BSP_RecursiveNodePortals: corrupt node hierarchy");
    // The order matters. The node's own portal is cut by the portals in the node's list, so it is
    // made before SplitNodePortals hands them away. It is linked to the children and not to the
    // node, so the split does not cut it by its own plane.
    z1bsp_portal_t *portal = Mod_Z1BSP_NodePortal(gen, node, front);
    Mod_Z1BSP_AddPortalToNodes(gen, portal, node->children[0], node->children[1]);
    Mod_Z1BSP_SplitNodePortals(gen, node, front, back);
    Mod_Z1BSP_RecursiveNodePortals(gen, node->children[0]);
    Mod_Z1BSP_RecursiveNodePortals(gen, node->children[1]);
    gen->scratchused -= Z1PORTAL_SCRATCH;
}

// The two leafs a finished portal joins, when it has area and joins two.
bool Mod_Z1BSP_PortalLeafs(const z1bsp_portal_t *portal, bsp_leaf_t **front, bsp_leaf_t **back)
{
    // Rejects portals with fewer than 3 points, those with the same leaf on both sides, and those
    // with an end still at a node. front and back are set only when the result is true.
    if (portal->numpoints <= 2 || portal->nodes[0] == portal->nodes[1] || !portal->nodes[0] || !portal->nodes[1] ||
        portal->nodes[0]->plane || portal->nodes[1]->plane)
        return false;
    *front = static_cast<bsp_leaf_t *>(portal->nodes[0]);
    *back = static_cast<bsp_leaf_t *>(portal->nodes[1]);
    return true;
}

// Visits the portals in the order they were made, which gives the counting pass and the filling
// pass the same sequence.
template <class F>
void Mod_Z1BSP_ForEachPortal(const z1bsp_portalgen_t &gen, F visit)
{
    for (const z1bsp_portal_t *portal = gen.first; portal; portal = portal->made)
        visit(portal);
}

// Completes a one-way portal whose plane the caller has already set: links it at the head of the
// list of here and boxes its points. At least one point is needed to start the box; PortalLeafs
// ensures three.
void Mod_Z1BSP_FinishPortal(mportal_t *portal, float *points, int numpoints, bsp_leaf_t *here, bsp_leaf_t *past)
{
    portal->points = points;
    portal->numpoints = numpoints;
    portal->here = here;
    portal->past = past;
    portal->next = here->portals;
    here->portals = portal;
    std::copy_n(points, 3, portal->mins);
    std::copy_n(points, 3, portal->maxs);
    for (int j = 1; j < numpoints; ++j)
        for (int k = 0; k < 3; ++k) {
            portal->mins[k] = std::min(portal->mins[k], points[3 * j + k]);
            portal->maxs[k] = std::max(portal->maxs[k], points[3 * j + k]);
        }
    Plane_SetTypeAndSignbits(&portal->plane);
}

// Two one-way portals for each portal between two leafs with clusters.
void Mod_Z1BSP_MakeLeafPortals(const z1bsp_portalgen_t &gen)
{
    model_brush_t &brush = loadmodel->brush;
    int numportals = 0, numpoints = 0;
    // This pass sizes the arrays and the second one fills them, so both must apply the same test.
    // A portal of 4 points counts as 2 portals and 8 points, which take 24 floats.
    Mod_Z1BSP_ForEachPortal(gen, [&](const z1bsp_portal_t *p) {
        bsp_leaf_t *front, *back;
        if (Mod_Z1BSP_PortalLeafs(p, &front, &back) && front->clusterindex >= 0 && back->clusterindex >= 0) {
            numportals += 2;
            numpoints += 2 * p->numpoints;
        }
    });
    brush.num_portals = numportals;
    brush.num_portalpoints = numpoints;
    brush.data_portals = Mod_Z1BSP_Alloc<mportal_t>(std::size_t(numportals));
    brush.data_portalpoints = Mod_Z1BSP_Alloc<float>(3 * std::size_t(numpoints));
    // FinishPortal links each portal in front of what the leaf already has, so the lists must
    // start empty.
    for (int i = 0; i < brush.num_leafs; ++i)
        brush.data_leafs[i].portals = nullptr;
    mportal_t *portal = brush.data_portals;
    float *points = brush.data_portalpoints;
    Mod_Z1BSP_ForEachPortal(gen, [&](const z1bsp_portal_t *p) {
        bsp_leaf_t *front, *back;
        if (!Mod_Z1BSP_PortalLeafs(p, &front, &back) || front->clusterindex < 0 || back->clusterindex < 0)
            return;
        const int n = p->numpoints;
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < 3; ++k) {
                points[3 * j + k] = float(p->points[j][k]);
                // The second copy runs backwards, as seen from the other leaf: with 4 points its
                // point 0 is the original point 3. This keeps the winding in step with the negated
                // plane.
                points[3 * (n + j) + k] = float(p->points[n - 1 - j][k]);
            }
        std::copy_n(p->normal, 3, portal[0].plane.normal);
        portal[0].plane.dist = p->dist;
        for (int k = 0; k < 3; ++k)
            portal[1].plane.normal[k] = -p->normal[k];
        portal[1].plane.dist = -p->dist;
        // Both planes point from here to past. The original normal faces the front leaf, so it
        // serves the portal that leads out of the back leaf.
        Mod_Z1BSP_FinishPortal(&portal[0], points, n, back, front);
        Mod_Z1BSP_FinishPortal(&portal[1], points + 3 * n, n, front, back);
        portal += 2;
        points += 6 * n;
    });
}

// Expects a box that was emptied beforehand, with mins above and maxs below any point to come;
// MakePortals does this for the leafs.
void Mod_Z1BSP_ExtendBox(bsp_nodehead_t *head, const double *point)
{
    for (int k = 0; k < 3; ++k) {
        head->mins[k] = std::min(head->mins[k], float(point[k]));
        head->maxs[k] = std::max(head->maxs[k], float(point[k]));
    }
}

// Children first, since a node's box is made from theirs. Leafs are left as they are.
void Mod_Z1BSP_RecursiveRecalcNodeBBox(bsp_nodehead_t *head)
{
    if (!head->plane)
        return;
    auto *node = static_cast<bsp_node_t *>(head);
    Mod_Z1BSP_RecursiveRecalcNodeBBox(node->children[0]);
    Mod_Z1BSP_RecursiveRecalcNodeBBox(node->children[1]);
    for (int k = 0; k < 3; ++k) {
        node->mins[k] = std::min(node->children[0]->mins[k], node->children[1]->mins[k]);
        node->maxs[k] = std::max(node->children[0]->maxs[k], node->children[1]->maxs[k]);
    }
}

// Leaf boxes from the portals around each leaf, node boxes from the leafs.
void Mod_Z1BSP_RecalcBoxes(const z1bsp_portalgen_t &gen, bsp_nodehead_t *head)
{
    // Clusters are not asked for here, unlike in MakeLeafPortals, so leafs without one get their
    // boxes too. A leaf that no portal touches keeps its emptied box, which adds nothing to the
    // box of the node above.
    Mod_Z1BSP_ForEachPortal(gen, [](const z1bsp_portal_t *p) {
        bsp_leaf_t *front, *back;
        if (!Mod_Z1BSP_PortalLeafs(p, &front, &back))
            return;
        for (int j = 0; j < p->numpoints; ++j) {
            Mod_Z1BSP_ExtendBox(front, p->points[j]);
            Mod_Z1BSP_ExtendBox(back, p->points[j]);
        }
    });
    Mod_Z1BSP_RecursiveRecalcNodeBBox(head);
}

// Frees the working portals and their points however portal generation ends.
struct z1bsp_portalrelease_t {
    // The generator must outlive this object, so it is declared first. The scratch and the lists
    // have owners of their own and are not freed here.
    z1bsp_portalgen_t *gen;
    ~z1bsp_portalrelease_t()
    {
        while (z1bsp_portalchunk_t *chunk = gen->chunks) {
            gen->chunks = chunk->next;
            Mem_Free(chunk);
        }
    }
};

// --- the sub-models -----------------------------------------------------------------------

int Mod_Z1BSP_SurfaceStyles(const model_surface_t &surface)
{
    // 255 marks an unused style slot, so styles of 0, 5, 255, 255 count as 2.
    return int(std::count_if(surface.lightmapinfo->styles, surface.lightmapinfo->styles + BSP_MAXLIGHTMAPS,
                             [](std::uint8_t s) { return s != 255; }));
}

} // namespace

z1bsp_submodelblock_t Mod_Z1BSP_AllocSubmodelBlock()
{
    const model_t *mod = loadmodel;
    const model_brushz1_t &z1 = mod->brush.z1;
    std::size_t indices = 0;
    for (int i = 0; i < mod->brush.numsubmodels; ++i) {
        const bsp_submodel_t &submodel = z1.submodels[i];
        // Each face takes one index in the draw order and one for each light style in use. Ten
        // faces with one style each need 20. Faces in the ranges of two sub-models are counted for
        // both.
        indices += std::size_t(submodel.numfaces);
        for (int s = 0; s < submodel.numfaces; ++s)
            indices += std::size_t(Mod_Z1BSP_SurfaceStyles(mod->data_surfaces[submodel.firstface + s]));
    }
    const std::size_t heads = 255 * std::size_t(mod->brush.numsubmodels);
    // One allocation holds the heads and then the indices. The extra byte keeps the size above 0
    // for a map without sub-models.
    auto *block = static_cast<unsigned char *>(Mem_Alloc(
        mod->mempool, nullptr, sizeof(model_brush_lightstyleinfo_t) * heads + sizeof(int) * indices + 1));
    z1bsp_submodelblock_t parts;
    parts.styles = reinterpret_cast<model_brush_lightstyleinfo_t *>(block);
    parts.indices = reinterpret_cast<int *>(block + sizeof(model_brush_lightstyleinfo_t) * heads);
    return parts;
}

// The record of sub-model i: a copy of the map with the map's own services
// left out, and no hierarchies of the map's.
model_t *Mod_Z1BSP_SubmodelRecord(model_t *map, int i)
{
    char name[16];
    Str_SNPrintf(name, sizeof(name), "*%i", i);
    // The whole map record is copied over the new one, name included, so the name is written
    // again. The pointers in the copy lead to the map's own surfaces, nodes and mesh.
    model_t *mod = Mod_ForName(name, map->name);
    *mod = *map;
    Str_SNPrintf(mod->name, sizeof(mod->name), "%s", name);
    mod->brush.parentmodel = map;
    // The data stay in the map's pools; the record must not appear to own them.
    mod->mempool = nullptr;
    mod->texturepool = nullptr;
    mod->render_bih = {};
    mod->collision_bih = {};
    model_brush_t &brush = mod->brush;
    brush.GetPVS = nullptr;
    brush.FatPVS = nullptr;
    brush.BoxTouchingPVS = nullptr;
    brush.BoxTouchingLeafPVS = nullptr;
    brush.BoxTouchingVisibleLeafs = nullptr;
    brush.FindBoxClusters = nullptr;
    brush.LightPoint = nullptr;
    brush.AmbientSoundLevelsForPoint = nullptr;
    return mod;
}

// Sky surfaces with no solid just behind them draw with the no-shadow twin.
void Mod_Z1BSP_SetSkyTwins(model_t *mod, int headnode)
{
    // Works on the map's surfaces through loadmodel, so the change shows in every record sharing
    // them. Hull 0 must exist by now, and the draw order and draw slots are worked out later
    // because they read the texture set here.
    const model_mesh_t &mesh = loadmodel->surfmesh;
    for (int s = 0; s < mod->nummodelsurfaces; ++s) {
        model_surface_t &surface = loadmodel->data_surfaces[mod->firstmodelsurface + s];
        if (!(surface.texture->basematerialflags & MATERIALFLAG_SKY) || !surface.texture->shadowtexture ||
            !surface.num_vertices)
            continue;
        // The normal of the first vertex stands for the whole face. The test point is the middle
        // of the face's box moved a quarter unit against it: a ceiling at z 128 with normal z -1
        // is tested at 128.25.
        const float *normal = mesh.data_normal3f + 3 * surface.num_firstvertex;
        float point[3];
        for (int k = 0; k < 3; ++k)
            point[k] = (surface.mins[k] + surface.maxs[k]) * 0.5f - 0.25f * normal[k];
        if (Mod_Z1BSP_Hull0Contents(headnode, point) != CONTENTS_SOLID)
            surface.texture = surface.texture->shadowtexture;
    }
}

void Mod_Z1BSP_SetBounds(model_t *mod, const bsp_submodel_t &submodel)
{
    std::copy_n(submodel.mins, 3, mod->normalmins);
    std::copy_n(submodel.maxs, 3, mod->normalmaxs);
    // Takes the farther end of each axis from the origin, so that the radii hold for any rotation
    // about it. A box from -16 -16 -24 to 16 16 32 gives 16, 16 and 32, so r is about 22.6 and big
    // about 39.2.
    const auto larger = [](float a, float b) { return std::max(std::fabs(a), std::fabs(b)); };
    const float x = larger(submodel.mins[0], submodel.maxs[0]), y = larger(submodel.mins[1], submodel.maxs[1]);
    const float z = larger(submodel.mins[2], submodel.maxs[2]);
    const float r = std::sqrt(x * x + y * y);
    const float big = std::sqrt(z * z + r * r);
    Mod_SetRotatedBounds(mod, r, big);
}

void Mod_Z1BSP_SetDrawSlots(model_t *mod)
{
    // The record was copied from the map and may carry the map's functions, so both slots are
    // cleared before this sub-model's own materials decide.
    mod->DrawSky = nullptr;
    mod->DrawAddWaterPlanes = nullptr;
    constexpr std::uint32_t waterplanes =
        MATERIALFLAG_WATERSHADER | MATERIALFLAG_REFRACTION | MATERIALFLAG_REFLECTION | MATERIALFLAG_CAMERA;
    for (int s = 0; s < mod->nummodelsurfaces; ++s) {
        const std::uint32_t flags = loadmodel->data_surfaces[mod->firstmodelsurface + s].texture->basematerialflags;
        if (flags & MATERIALFLAG_SKY)
            mod->DrawSky = R_Model_DrawSky;
        if (flags & waterplanes)
            mod->DrawAddWaterPlanes = R_Model_AddWaterPlanes;
    }
}

void Mod_Z1BSP_SetLightStyles(model_t *mod, z1bsp_submodelblock_t *block)
{
    model_brushz1_t &z1 = mod->brush.z1;
    // Counts first, then gives each style a list of exactly that length, then fills the lists. If
    // face 3 has style 0 and face 4 has styles 0 and 2, the result is style 0 with faces 3 and 4,
    // and style 2 with face 4.
    int counts[255] = {};
    for (int s = 0; s < mod->nummodelsurfaces; ++s)
        for (std::uint8_t style : loadmodel->data_surfaces_lightmapinfo[mod->firstmodelsurface + s].styles)
            if (style != 255)
                ++counts[style];
    z1.data_light_styles = block->styles;
    z1.num_light_styles = 0;
    // Set just for styles with a count above 0, which are the only ones the last loop looks up.
    int slot[255];
    for (int style = 0; style < 255; ++style) {
        if (!counts[style])
            continue;
        slot[style] = z1.num_light_styles;
        z1.data_light_styles[z1.num_light_styles++] = {style, 0, 0, block->indices};
        block->indices += counts[style];
    }
    // The full share is passed over, however few styles are in use, to match the 255 heads per
    // sub-model reserved in AllocSubmodelBlock.
    block->styles += 255;
    for (int s = 0; s < mod->nummodelsurfaces; ++s) {
        const int surface = mod->firstmodelsurface + s;
        for (std::uint8_t style : loadmodel->data_surfaces_lightmapinfo[surface].styles)
            if (style != 255) {
                model_brush_lightstyleinfo_t &list = z1.data_light_styles[slot[style]];
                // numsurfaces starts at 0 and serves as the write position, so the surfaces stay
                // in increasing order.
                list.surfacelist[list.numsurfaces++] = surface;
            }
    }
}

namespace {

// Turns a record into sub-model i. It relies on hull 0 and on the shared block, from which the
// sub-models take their parts in turn, so each must take exactly what was counted for it. For i 0
// the record is the map itself.
void Mod_Z1BSP_SetUpSubmodel(model_t *mod, int i, z1bsp_submodelblock_t *block)
{
    model_t *map = loadmodel;
    const bsp_submodel_t &submodel = map->brush.z1.submodels[i];
    mod->brush.submodel = i;
    map->brush.submodels[i] = mod;
    // The hulls share their clip nodes between sub-models; what differs is the node where a trace
    // starts.
    for (int h = 0; h < BSP_MAXHULLS; ++h)
        mod->brush.z1.hulls[h].firstclipnode = submodel.headnode[h];
    mod->firstmodelsurface = submodel.firstface;
    mod->nummodelsurfaces = submodel.numfaces;
    // The walk from the head the sub-model before walked would write what it
    // wrote again: sub-models sharing a head (empty ones often do) walk once.
    if (!i || submodel.headnode[0] != map->brush.z1.submodels[i - 1].headnode[0])
        Mod_Z1BSP_LoadNodes_RecursiveSetParent(map->brush.data_nodes + submodel.headnode[0], nullptr);
    // Must come before the sort by material and the draw slots, as it can exchange a surface's
    // texture.
    Mod_Z1BSP_SetSkyTwins(mod, submodel.headnode[0]);
    mod->sortedmodelsurfaces = block->indices;
    block->indices += mod->nummodelsurfaces;
    Mod_SortSurfacesByMaterial(mod);
    Mod_Z1BSP_SetBounds(mod, submodel);
    Mod_Z1BSP_SetDrawSlots(mod);
    if (mod->nummodelsurfaces) {
        Mod_Z1BSP_SetLightStyles(mod, block);
    } else {
        // Clears what was copied from the map. The unused style heads are still passed over, so
        // that the next sub-model starts at its own.
        mod->brush.z1.num_light_styles = 0;
        mod->brush.z1.data_light_styles = nullptr;
        block->styles += 255;
        Con_Printf("warning: empty submodel *%i in %s\n", i, map->name);
    }
    Mod_MakeCollisionBIH(mod, true, &mod->render_bih);
    if (mod_z1bsp_polygoncollisions.integer)
        Mod_Z1BSP_InstallPolygonCollisions(mod);
    if (i == 0)
        Mod_BuildVBOs();
}

} // namespace

void Mod_Z1BSP_LoadNodes_RecursiveSetParent(bsp_nodehead_t *node, bsp_node_t *parent)
{
    // The check has to come first, because SetParents recurses without a limit and would not end
    // on a loop. A head that is a leaf has nothing to check.
    if (node->plane)
        Mod_Z1BSP_CheckNodeTree(static_cast<bsp_node_t *>(node));
    Mod_Z1BSP_SetParents(node, parent);
}

void Mod_Z1BSP_CheckClipHulls()
{
    const model_brushz1_t &z1 = loadmodel->brush.z1;
    const std::size_t count = std::size_t(z1.numclipnodes);
    // state and height are kept from one start to the next, so each clip node is expanded once
    // however many hulls lead to it, and the heights found earlier still count towards the depth
    // of later paths.
    const auto state = Mod_Z1BSP_TempAlloc<unsigned char>(count);
    const auto height = Mod_Z1BSP_TempAlloc<int>(count);
    for (int i = 0; i < z1.numclipnodes; ++i) {
        if (state[i])
            continue;
        int where = i;
        switch (Mod_Z1BSP_WalkTree(i, Mod_Z1BSP_ClipnodeChildren, state.get(), height.get(), &where)) {
        // Clip nodes may be shared between branches. With a height array the walk does not report
        // sharing; the case is here for completeness of the switch.
        case Z1TREE_SOUND:
        case Z1TREE_SHARED:
            break;
        case Z1TREE_LOOP:
            Host_Error("Mod_Z1BSP_LoadClipnodes: %s: clip node %i leads back to itself", loadmodel->name, where);
        case Z1TREE_DEEP:
            Host_Error("Mod_Z1BSP_LoadClipnodes: %s: the clip hulls are deeper than %i levels at clip node %i",
                       loadmodel->name, BSP_MAXTREEDEPTH, where);
        }
    }
}

void Mod_Z1BSP_MakePortals()
{
    model_brush_t &brush = loadmodel->brush;
    z1bsp_portalgen_t gen;
    // Declared after gen, so it is destroyed first and finds gen intact when it frees the chunks.
    const z1bsp_portalrelease_t release{&gen};
    // Room for 128 tree levels at 384 doubles each; ReserveScratch makes it larger for a deeper
    // tree.
    gen.scratchsize = 49152;
    gen.scratch = Mod_Z1BSP_TempAlloc<double>(gen.scratchsize);
    // Zeroed, so every node and leaf starts with an empty list.
    gen.lists = Mod_Z1BSP_TempAlloc<z1bsp_portal_t *>(std::size_t(brush.num_nodes) + std::size_t(brush.num_leafs));
    bsp_nodehead_t *head = brush.data_nodes + brush.z1.hulls[0].firstclipnode;
    Mod_Z1BSP_RecursiveNodePortals(&gen, head);
    gen.scratch.reset();
    const bool recalculate = mod_recalculatenodeboxes.integer != 0;
    if (recalculate)
        for (int i = 0; i < brush.num_leafs; ++i) {
            // Turned inside out, so that the first point of a portal sets both ends of the box.
            std::fill_n(brush.data_leafs[i].mins, 3, 2000000000.0f);
            std::fill_n(brush.data_leafs[i].maxs, 3, -2000000000.0f);
        }
    Mod_Z1BSP_MakeLeafPortals(gen);
    if (recalculate)
        Mod_Z1BSP_RecalcBoxes(gen, head);
}

void Mod_Z1BSP_BuildShadowMesh(model_t *mod)
{
    const model_mesh_t &mesh = mod->surfmesh;
    int numtriangles = 0;
    // Running totals: surfaces of 2, 3 and 4 triangles start at 0, 2 and 5. The loop that adds the
    // triangles must keep the same order for these starts to fit.
    for (int i = 0; i < mod->num_surfaces; ++i) {
        mod->data_surfaces[i].num_firstshadowmeshtriangle = numtriangles;
        numtriangles += mod->data_surfaces[i].num_triangles;
    }
    shadowmesh_t *shadow =
        Mod_ShadowMesh_Begin(mod->mempool, numtriangles * 3, numtriangles, nullptr, nullptr, nullptr, false, false, true);
    for (int i = 0; i < mod->num_surfaces; ++i) {
        const model_surface_t &surface = mod->data_surfaces[i];
        Mod_ShadowMesh_AddMesh(mod->mempool, shadow, nullptr, nullptr, nullptr, mesh.data_vertex3f, nullptr, nullptr,
                               nullptr, nullptr, surface.num_triangles, mesh.data_element3i + 3 * surface.num_firsttriangle);
    }
    shadow = Mod_ShadowMesh_Finish(mod->mempool, shadow, false, r_enableshadowvolumes.integer != 0, false);
    // Finish may return no mesh, or one without neighbour data, so both are tested before the
    // neighbours are worked out.
    if (shadow && shadow->neighbor3i)
        Mod_FindTriangleNeighbors(shadow->neighbor3i, shadow->element3i, shadow->numtriangles);
    mod->brush.shadowmesh = shadow;
}

// The order of the steps carries the work: hull 0 gives the portals their start node and the sky
// test its tree, and the shadow mesh and hull 0 are in place on the map before the sub-model
// records are copied from it.
void Mod_Z1BSP_FinishLoad()
{
    model_t *map = loadmodel;
    model_brush_t &brush = map->brush;
    if (brush.z1.data_compressedpvs)
        Mem_Free(brush.z1.data_compressedpvs);
    // Cleared before the records are made, so that no copy keeps a pointer to the freed data.
    brush.z1.data_compressedpvs = nullptr;
    brush.z1.num_compressedpvs = 0;
    Mod_Z1BSP_MakeHull0();
    if (mod_bsp_portalize.integer)
        Mod_Z1BSP_MakePortals();
    CL_KeepaliveMessage(false);
    map->numframes = 2;
    map->numskins = 1;
    if (cls.state != CA_DEDICATED)
        Mod_Z1BSP_BuildShadowMesh(map);
    CL_KeepaliveMessage(false);
    brush.submodels = Mod_Z1BSP_Alloc<model_t *>(std::size_t(brush.numsubmodels));
    // Sized for all sub-models together before the loop; each then takes its share in order, which
    // advances the two pointers.
    z1bsp_submodelblock_t block = Mod_Z1BSP_AllocSubmodelBlock();
    for (int i = 0; i < brush.numsubmodels; ++i) {
        // Sub-model 0 is the map and is set up first, so the later records copy a map that is
        // already finished, vertex buffers included. What differs per sub-model is then set again
        // in SetUpSubmodel.
        model_t *mod = i ? Mod_Z1BSP_SubmodelRecord(map, i) : map;
        Mod_Z1BSP_SetUpSubmodel(mod, i, &block);
        CL_KeepaliveMessage(false);
    }
    Con_DevPrintf("Stats for z1bsp model \"%s\": %i faces, %i nodes, %i leafs, %i visleafs, %i visleafportals, mesh: %i "
                  "vertices, %i triangles, %i surfaces\n",
                  map->name, map->num_surfaces, brush.num_nodes, brush.num_leafs, brush.num_pvsclusters,
                  brush.num_portals, map->surfmesh.num_vertices, map->surfmesh.num_triangles, map->num_surfaces);
}
