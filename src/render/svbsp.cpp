// svbsp.cpp - the shadow-volume BSP. The node array is fixed for the life of
// a tree, so child slots are addressed by pointer while the tree grows.
#include "render/svbsp.h"

#include <cmath>
#include <cstring>

// Grows a tree of planes around a light and sorts polygons into its lit and solid leaves.
// SVBSP_Begin must set up the tree first; SVBSP_InsertPolygon then copies a polygon and sends it
// down through SVBSP_InsertPolygonNode, which hands a straddling one to SVBSP_Split, and that
// sends both halves on down. An occluder fragment that ends in a lit leaf replaces the leaf with
// new nodes, while a query leaves the tree as it is. The results of all fragments are OR-ed on the
// way back. A query is tested only against occluders inserted before it.
static float SVBSP_Dot(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Plane normal (a - b) x (c - b), unit length unless it is zero.
static void SVBSP_PlaneNormal(const float *a, const float *b, const float *c, float *out)
{
    const float u[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    const float v[3] = {c[0] - b[0], c[1] - b[1], c[2] - b[2]};
    out[0] = u[1] * v[2] - u[2] * v[1];
    out[1] = u[2] * v[0] - u[0] * v[2];
    out[2] = u[0] * v[1] - u[1] * v[0];
    const float length = std::sqrt(SVBSP_Dot(out, out));
    // The length is zero when the three points lie on one line or coincide; the normal then stays
    // zero instead of being divided by zero.
    if (length != 0)
        for (int k = 0; k < 3; k++)
            out[k] /= length;
}

// 1 is in front, 2 behind, 0 within the epsilon of the plane. The values are bits, so OR-ing the
// sides of several points gives 3 exactly when some lie in front and some behind.
static int SVBSP_Side(float d)
{
    return d > SVBSP_CLIP_EPSILON ? 1 : d < -SVBSP_CLIP_EPSILON ? 2 : 0;
}

static bool SVBSP_OnPlane(const shadow_volume_bsp_node_t &node, const float *p)
{
    return std::fabs(SVBSP_Dot(p, node.normal) - node.dist) <= SVBSP_CLIP_EPSILON;
}

void SVBSP_Begin(shadow_volume_bsp_t *b, const float *origin, int maxnodes, shadow_volume_bsp_node_t *nodes)
{
    *b = {};
    std::memcpy(b->origin, origin, sizeof(b->origin));
    b->numnodes = 3;
    b->maxnodes = maxnodes;
    b->nodes = nodes;
    // For a light at (10, 20, 30) the root is the plane x = 10 and both its children are y = 20,
    // which leaves four lit quadrants meeting at the light.
    nodes[0] = {.parent = -1, .children = {1, 2}, .normal = {1, 0, 0}, .dist = origin[0]};
    for (int i = 1; i <= 2; i++)
        nodes[i] = {.parent = 0, .children = {SVBSP_EMPTYLEAF, SVBSP_EMPTYLEAF}, .normal = {0, 1, 0},
                    .dist = origin[1]};
}

// True when a node on the chain from parent up already holds the plane through the origin and both points.
static bool SVBSP_EdgePlaneExists(const shadow_volume_bsp_t *b, int parent, const float *p, const float *q)
{
    // The chain includes nodes this same polygon has just added, as the caller moves parent along.
    // Reusing a plane that already bounds the leaf saves a node.
    for (int n = parent; n >= 0; n = b->nodes[n].parent) {
        const shadow_volume_bsp_node_t &node = b->nodes[n];
        if (SVBSP_OnPlane(node, p) && SVBSP_OnPlane(node, q) && SVBSP_OnPlane(node, b->origin))
            return true;
    }
    return false;
}

// Takes a node for the plane, facing so the polygon lies behind it, links it at *link.
static int SVBSP_NewNode(shadow_volume_bsp_t *b, int *link, int parent, const float *normal, float dist)
{
    // No room check here; the caller must have made one. link may point into the node array
    // itself, which is sound because that array does not move.
    const int n = b->numnodes++;
    b->nodes[n] = {.parent = parent,
                   .children = {SVBSP_EMPTYLEAF, SVBSP_EMPTYLEAF},
                   .normal = {normal[0], normal[1], normal[2]},
                   .dist = dist};
    *link = n;
    return n;
}

// An occluder fragment in a lit leaf: its edge planes, then its own plane.
static int SVBSP_InsertOccluder(shadow_volume_bsp_t *b, int *link, int parent,
                                const shadow_volume_bsp_polygon_t *poly)
{
    // Counted on arrival in a lit leaf, so fragments that go on to add no nodes are included.
    b->stat_occluders_fragments_accepted++;
    const int count = poly->numpoints;
    if (count < 3)
        return 2;
    // Room for the worst case, one plane per edge plus the face, is tested before the first node
    // is taken, so a polygon is never left half inserted.
    if (b->numnodes + count + 1 >= b->maxnodes) {
        b->ranoutofnodes = 1;
        return 2;
    }
    // prev starts at the last corner, so the closing edge comes first: a quad goes 3-0, 0-1, 1-2,
    // 2-3.
    for (int i = 0, prev = count - 1; i < count; prev = i++) {
        const float *p = poly->points[prev];
        const float *q = poly->points[i];
        if (SVBSP_EdgePlaneExists(b, parent, p, q))
            continue;
        float normal[3];
        SVBSP_PlaneNormal(b->origin, p, q, normal);
        float dist = SVBSP_Dot(b->origin, normal);
        // The winding is not relied on: the first corner clearly off the plane decides the facing.
        // With normal (0, 1, 0), dist 5 and a corner at y = 8, the corner is 3 in front, so both
        // are negated; the plane is the same and the corner is now 3 behind.
        for (int k = 0; k < count; k++) {
            const int side = SVBSP_Side(SVBSP_Dot(poly->points[k], normal) - dist);
            if (side == 0)
                continue;
            if (side == 1) {
                for (float &c : normal)
                    c = -c;
                dist = -dist;
            }
            break;
        }
        parent = SVBSP_NewNode(b, link, parent, normal, dist);
        // The next plane hangs in the back child, so it divides only the space behind all earlier
        // edges. The front children stay lit.
        link = &b->nodes[parent].children[1];
    }
    if (!poly->facesplitflag) {
        float normal[3];
        SVBSP_PlaneNormal(poly->points[0], poly->points[1], poly->points[2], normal);
        float dist = SVBSP_Dot(poly->points[0], normal);
        // Turned so that the light is in front. For a light at 0 and a face z = 5 with normal (0,
        // 0, 1), the light's distance is -5, so the plane flips. The front, between light and
        // face, stays lit and only the back becomes solid.
        if (SVBSP_Side(SVBSP_Dot(b->origin, normal) - dist) == 2) {
            for (float &c : normal)
                c = -c;
            dist = -dist;
        }
        const int n = SVBSP_NewNode(b, link, parent, normal, dist);
        b->nodes[n].children[1] = SVBSP_SOLIDLEAF;
    }
    return 2;
}

static int SVBSP_Split(shadow_volume_bsp_t *b, int n, const shadow_volume_bsp_polygon_t *poly, int insertoccluder)
{
    const shadow_volume_bsp_node_t &node = b->nodes[n];
    shadow_volume_bsp_polygon_t front, back;
    front.facesplitflag = back.facesplitflag = poly->facesplitflag;
    const int count = poly->numpoints;
    for (int i = 0; i < count; i++) {
        const int j = i + 1 < count ? i + 1 : 0;
        const float *pi = poly->points[i];
        const float *pj = poly->points[j];
        const float di = SVBSP_Dot(pi, node.normal) - node.dist;
        const float dj = SVBSP_Dot(pj, node.normal) - node.dist;
        const int si = SVBSP_Side(di);
        const int sj = SVBSP_Side(dj);
        // A corner on the plane (side 0) goes into both halves, so an edge that ends on the plane
        // needs no crossing point.
        if (si != 2)
            std::memcpy(front.points[front.numpoints++], pi, sizeof(float[3]));
        if (si != 1)
            std::memcpy(back.points[back.numpoints++], pi, sizeof(float[3]));
        const int remaining = count - i;
        // The crossing is added only if both halves can still hold it and every corner left to
        // visit, which keeps points[] from overflowing.
        if ((si | sj) == 3 && front.numpoints + remaining <= SVBSP_MAXPOINTS - 1 &&
            back.numpoints + remaining <= SVBSP_MAXPOINTS - 1) {
            // With di = 3 and dj = -1, f is 0.75, three quarters of the way from pi to pj. The two
            // have opposite signs here, so the divisor is not zero.
            const float f = di / (di - dj);
            float cross[3];
            for (int k = 0; k < 3; k++)
                cross[k] = pi[k] * (1 - f) + pj[k] * f;
            std::memcpy(front.points[front.numpoints++], cross, sizeof(cross));
            std::memcpy(back.points[back.numpoints++], cross, sizeof(cross));
        }
    }
    // A statement of its own, so the front half is surely finished before the back half starts;
    // both are always inserted.
    const int result = SVBSP_InsertPolygonNode(b, &b->nodes[n].children[0], n, &front, insertoccluder);
    return result | SVBSP_InsertPolygonNode(b, &b->nodes[n].children[1], n, &back, insertoccluder);
}

int SVBSP_InsertPolygonNode(shadow_volume_bsp_t *b, int *link, int parent, shadow_volume_bsp_polygon_t *poly,
                            int insertoccluder)
{
    if (poly->numpoints == 0)
        return 0;
    // Leaves are negative, so the loop ends at one. It goes down without recursion while the
    // polygon stays on one side.
    while (*link >= 0) {
        const int n = *link;
        const shadow_volume_bsp_node_t &node = b->nodes[n];
        int sides = 0;
        for (int i = 0; i < poly->numpoints; i++)
            sides |= SVBSP_Side(SVBSP_Dot(poly->points[i], node.normal) - node.dist);
        if (sides == 3)
            return SVBSP_Split(b, n, poly, insertoccluder);
        // The polygon lies in the node's plane. An occluder stops here and reports 1; a query is
        // flagged and goes on into the front child.
        if (sides == 0) {
            if (insertoccluder)
                return 1;
            poly->facesplitflag = 1;
        }
        link = &b->nodes[n].children[sides == 2 ? 1 : 0];
        parent = n;
    }
    if (*link == SVBSP_SOLIDLEAF) {
        (insertoccluder ? b->stat_occluders_fragments_rejected : b->stat_queries_fragments_rejected)++;
        return 1;
    }
    if (!insertoccluder) {
        b->stat_queries_fragments_accepted++;
        return 2;
    }
    return SVBSP_InsertOccluder(b, link, parent, poly);
}

int SVBSP_InsertPolygon(shadow_volume_bsp_t *b, int numpoints, const float *points, int insertoccluder)
{
    // Such a polygon returns 0 without touching any counter.
    if (numpoints < 1 || numpoints > SVBSP_MAXPOINTS)
        return 0;
    // A working copy, as the walk sets facesplitflag on it; the caller's points are only read.
    shadow_volume_bsp_polygon_t poly;
    poly.numpoints = numpoints;
    std::memcpy(poly.points, points, sizeof(float[3]) * std::size_t(numpoints));
    // A stand-alone slot holding node 0, so the walk enters the root the same way as any child.
    // Node 0 exists after SVBSP_Begin, so this slot is never overwritten.
    int root = 0;
    const int result = SVBSP_InsertPolygonNode(b, &root, -1, &poly, insertoccluder);
    // A result of 3, partly shadowed, counts as accepted; only 1, with no lit fragment, is
    // rejected.
    if (insertoccluder)
        (result >= 2 ? b->stat_occluders_accepted : b->stat_occluders_rejected)++;
    else
        (result >= 2 ? b->stat_queries_accepted : b->stat_queries_rejected)++;
    return result;
}
