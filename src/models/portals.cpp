// portals.cpp - portal flows through a map's leafs.
#include "models/portals.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/console.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "world/polygon.h"

namespace {

// Finds what an eye point can see by depth-first recursion. Portal_Visibility copies the frustum
// planes to the bottom of portal_planes and walks the node tree to the leaf or leafs at the eye;
// from there Portal_RecursiveFlow and Portal_FollowPortal call each other. Each step carries a
// window, first and count, into portal_planes: a portal's winding is clipped by it, and planes
// through the eye and the remaining edges become the next window, stacked above. Results collect
// in one portalrecursion_t that points at the caller's arrays.
constexpr float PORTAL_CLIPEPSILON = 0.03125f;

// A point p is in front when Portal_Dot(normal, p) > dist.
struct portal_plane_t {
    float normal[3] = {};
    float dist = 0;
};

// The state of one flow, shared by all its recursion levels; only the window (first, count)
// differs from level to level and is passed as arguments. The pointers are the caller's arrays.
struct portalrecursion_t {
    bool exact = false;
    int numfrustumplanes = 0;
    float boxmins[3] = {};
    float boxmaxs[3] = {};
    int numsurfaces = 0;
    int *surfacelist = nullptr;
    unsigned char *surfacepvs = nullptr;
    int numleafs = 0;
    int *leaflist = nullptr;
    unsigned char *leafpvs = nullptr;
    // Leafs on the current recursion path only, unlike leafpvs, which gathers them over the whole
    // flow.
    unsigned char *visitingleafpvs = nullptr;
    unsigned char *shadowtrispvs = nullptr;
    unsigned char *lighttrispvs = nullptr;
    const model_t *model = nullptr;
    float eye[3] = {};
    float *outmins = nullptr;
    float *outmaxs = nullptr;
};

// Used as a stack without a stored top: a window [first, first + count) puts its successor at
// first + count. With 4 frustum planes in 0..3, a four-sided portal writes 4..7 and a five-sided
// one behind it 8..12; the next portal of the starting leaf writes from 4 again.
portal_plane_t portal_planes[PORTAL_MAXPLANES];
bool portal_planeoverflow = false;
// Portal_ClipPolygon returns a pointer into these buffers, so its result lasts only until the next
// call.
float portal_points[2][PORTAL_MAXPOINTS * 3];

float Portal_Dot(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

bool Portal_TestBit(const unsigned char *bits, int n)
{
    return bits[n >> 3] >> (n & 7) & 1;
}

void Portal_SetBit(unsigned char *bits, int n)
{
    bits[n >> 3] |= static_cast<unsigned char>(1 << (n & 7));
}

// The limits are inclusive: boxes that share only a face, edge or corner still touch.
bool Portal_BoxesTouch(const float *amins, const float *amaxs, const float *bmins, const float *bmaxs)
{
    return amins[0] <= bmaxs[0] && amaxs[0] >= bmins[0] && amins[1] <= bmaxs[1] && amaxs[1] >= bmins[1] &&
           amins[2] <= bmaxs[2] && amaxs[2] >= bmins[2];
}

// Lists n in list once, marking it in bits.
void Portal_Append(int *list, unsigned char *bits, int *count, int n)
{
    // A negative n has no bit, so it is listed without a check for duplicates.
    if (n >= 0 && Portal_TestBit(bits, n))
        return;
    list[(*count)++] = n;
    if (n >= 0)
        Portal_SetBit(bits, n);
}

// Keeps the front part of the polygon against planes [first, first + count)
// in the alternating buffers; returns what is left, at most PORTAL_MAXPOINTS.
int Portal_ClipPolygon(const float *points, int numpoints, int first, int count, const float **out)
{
    int current = 0;
    // Longer windings are cut to the buffer size. With count 0 the polygon comes back otherwise
    // unchanged.
    numpoints = std::min(numpoints, PORTAL_MAXPOINTS);
    std::memcpy(portal_points[current], points, sizeof(float) * 3 * std::size_t(numpoints));
    for (int i = 0; i < count && numpoints > 0; ++i) {
        const portal_plane_t &plane = portal_planes[first + i];
        int front = 0;
        PolygonF_Divide(numpoints, portal_points[current], PORTAL_MAXPOINTS, portal_points[current ^ 1], &front, 0,
                        plane.normal[0], plane.normal[1], plane.normal[2], plane.dist, PORTAL_CLIPEPSILON, nullptr,
                        nullptr, nullptr);
        numpoints = std::min(front, PORTAL_MAXPOINTS);
        // The front part just written becomes the input for the next plane.
        current ^= 1;
    }
    *out = portal_points[current];
    return numpoints;
}

bool Portal_TriangleQualifies(const portalrecursion_t *info, const model_surface_t *surface, const float *a,
                              const float *b, const float *c, int first, int count)
{
    // The normal is (a - b) x (c - b), which points at viewers who see a, b, c clockwise. For a
    // (0,0,0), b (0,1,0), c (1,0,0) it is (0,0,1), so an eye at (0,0,5) gives 5 and passes.
    // Triangles seen edge-on or without area give 0 and are dropped.
    const float ab[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    const float cb[3] = {c[0] - b[0], c[1] - b[1], c[2] - b[2]};
    const float normal[3] = {ab[1] * cb[2] - ab[2] * cb[1], ab[2] * cb[0] - ab[0] * cb[2], ab[0] * cb[1] - ab[1] * cb[0]};
    const float toeye[3] = {info->eye[0] - a[0], info->eye[1] - a[1], info->eye[2] - a[2]};
    if (!(Portal_Dot(normal, toeye) > 0))
        return false;
    // A surface wholly inside the query box has all its triangles inside too, so the test per
    // triangle is needed only for surfaces that stick out.
    bool inside = true;
    for (int k = 0; k < 3; ++k)
        inside = inside && surface->mins[k] >= info->boxmins[k] && surface->maxs[k] <= info->boxmaxs[k];
    if (!inside)
        for (int k = 0; k < 3; ++k) {
            const float lo = std::min({a[k], b[k], c[k]});
            const float hi = std::max({a[k], b[k], c[k]});
            if (!(info->boxmaxs[k] > lo && info->boxmins[k] < hi))
                return false;
        }
    // Without exact, or with no planes in the window, facing the eye and meeting the box is
    // enough; the costlier clip is skipped.
    if (!info->exact || count <= 0)
        return true;
    const float corners[9] = {a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]};
    const float *left = nullptr;
    return Portal_ClipPolygon(corners, 3, first, count, &left) > 0;
}

// Tests the leaf's surfaces against the current window. A surface can come up again through
// another leaf or another path with a different window; its triangle bits then add up, while
// Portal_Append lists it once.
void Portal_LeafSurfaces(portalrecursion_t *info, const bsp_leaf_t *leaf, int first, int count)
{
    const model_t *model = info->model;
    const model_mesh_t &mesh = model->surfmesh;
    for (int i = 0; i < leaf->numleafsurfaces; ++i) {
        const int surfaceindex = leaf->firstleafsurface[i];
        const model_surface_t *surface = model->data_surfaces + surfaceindex;
        if (!Portal_BoxesTouch(surface->mins, surface->maxs, info->boxmins, info->boxmaxs))
            continue;
        bool any = false;
        for (int t = 0; t < surface->num_triangles; ++t) {
            // Triangle numbers count through the whole model's mesh, so the bit arrays must cover
            // all its triangles, not just one surface's.
            const int triangle = surface->num_firsttriangle + t;
            const int *e = mesh.data_element3i + 3 * triangle;
            if (!Portal_TriangleQualifies(info, surface, mesh.data_vertex3f + 3 * e[0], mesh.data_vertex3f + 3 * e[1],
                                          mesh.data_vertex3f + 3 * e[2], first, count))
                continue;
            any = true;
            if (info->shadowtrispvs)
                Portal_SetBit(info->shadowtrispvs, triangle);
            if (info->lighttrispvs)
                Portal_SetBit(info->lighttrispvs, triangle);
        }
        if (any)
            Portal_Append(info->surfacelist, info->surfacepvs, &info->numsurfaces, surfaceindex);
    }
}

bool Portal_EyeBehind(const portalrecursion_t *info, const bsp_plane_t &plane)
{
    // For axial planes the type is the axis number, so one coordinate replaces the dot product.
    // The comparison is strict: an eye exactly on the plane is not behind it, and the portal is
    // not followed.
    const float value = plane.type < PLANE_NONAXIAL ? info->eye[plane.type] : Portal_Dot(info->eye, plane.normal);
    return value < plane.dist;
}

// One plane through each edge of the winding and the eye, above the window;
// false when the winding's centre is not strictly in front of one of them.
bool Portal_BuildEdgePlanes(const portalrecursion_t *info, const float *points, int numpoints, int base)
{
    float centre[3] = {};
    for (int i = 0; i < numpoints; ++i)
        for (int k = 0; k < 3; ++k)
            centre[k] += points[3 * i + k];
    for (int k = 0; k < 3; ++k)
        centre[k] /= float(numpoints);
    // Starting from the last point makes the first edge the one that closes the winding.
    const float *previous = points + 3 * (numpoints - 1);
    for (int i = 0; i < numpoints; previous = points + 3 * i, ++i) {
        const float *p = points + 3 * i;
        const float edge[3] = {previous[0] - p[0], previous[1] - p[1], previous[2] - p[2]};
        const float toeye[3] = {info->eye[0] - p[0], info->eye[1] - p[1], info->eye[2] - p[2]};
        portal_plane_t &plane = portal_planes[base + i];
        // The normal is edge x toeye, so the plane holds both the edge and the eye. With the eye
        // at the origin, previous (8,-4,-4) and p (8,-4,4), it is (32,64,0) before scaling and
        // dist is 0; the centre (8,0,0) then gives about 3.6 and lies in front.
        plane.normal[0] = edge[1] * toeye[2] - edge[2] * toeye[1];
        plane.normal[1] = edge[2] * toeye[0] - edge[0] * toeye[2];
        plane.normal[2] = edge[0] * toeye[1] - edge[1] * toeye[0];
        Vec3_Normalize(plane.normal);
        plane.dist = Portal_Dot(plane.normal, info->eye);
        // Fails when the eye lies in the portal's plane or the points run the other way round.
        // Planes already written stay above the caller's window, where the next portal overwrites
        // them.
        if (!(Portal_Dot(plane.normal, centre) > plane.dist))
            return false;
    }
    return true;
}

void Portal_RecursiveFlow(portalrecursion_t *info, const bsp_leaf_t *leaf, int first, int count);

void Portal_FollowPortal(portalrecursion_t *info, const mportal_t *portal, int first, int count)
{
    // The cheap tests come first. Requiring the eye behind the plane makes the flow cross portals
    // only away from the eye.
    if (!Portal_EyeBehind(info, portal->plane) ||
        !Portal_BoxesTouch(portal->past->mins, portal->past->maxs, info->boxmins, info->boxmaxs))
        return;
    const float *points = nullptr;
    const int numpoints = Portal_ClipPolygon(portal->points, portal->numpoints, first, count, &points);
    // Fewer than three points enclose no area, so nothing shows through this portal.
    if (numpoints <= 2)
        return;
    const int base = first + count;
    // Only this portal is given up; the flow goes on through the others. At base 1020 a winding of
    // 4 points just fits, one of 5 does not.
    if (base + numpoints > PORTAL_MAXPLANES) {
        portal_planeoverflow = true;
        return;
    }
    // The new planes can replace the old window because the winding was already clipped by it, so
    // the narrower pyramid lies within the wider one. If they can't be built, the old window is
    // kept, which may let through too much but loses nothing. The recursion reuses the clip
    // buffers, so points must not be read after it.
    if (Portal_BuildEdgePlanes(info, points, numpoints, base))
        Portal_RecursiveFlow(info, portal->past, base, numpoints);
    else
        Portal_RecursiveFlow(info, portal->past, first, count);
}

void Portal_RecursiveFlow(portalrecursion_t *info, const bsp_leaf_t *leaf, int first, int count)
{
    const int leafnumber = int(leaf - info->model->brush.data_leafs);
    // Stops the flow from running in a circle. A bit left set by the caller would shut that leaf
    // out of the whole flow.
    if (Portal_TestBit(info->visitingleafpvs, leafnumber))
        return;
    Portal_SetBit(info->visitingleafpvs, leafnumber);
    // The bounds grow by the whole leaf, not by its part inside the query box, and only when both
    // pointers are given.
    if (info->outmins && info->outmaxs)
        for (int k = 0; k < 3; ++k) {
            info->outmins[k] = std::min(info->outmins[k], leaf->mins[k]);
            info->outmaxs[k] = std::max(info->outmaxs[k], leaf->maxs[k]);
        }
    if (info->leafpvs)
        Portal_Append(info->leaflist, info->leafpvs, &info->numleafs, leafnumber);
    // The triangle bits are set in this call as well, so they too are filled only when surfacepvs
    // is given.
    if (leaf->numleafsurfaces && info->surfacepvs)
        Portal_LeafSurfaces(info, leaf, first, count);
    for (const mportal_t *portal = leaf->portals; portal; portal = portal->next)
        Portal_FollowPortal(info, portal, first, count);
    // Cleared on the way out so that another path may enter this leaf again with a different
    // window and find more triangles.
    info->visitingleafpvs[leafnumber >> 3] &= static_cast<unsigned char>(~(1 << (leafnumber & 7)));
}

// Descends to the leaf at the eye; a head without a plane is a leaf. Within 0.1 of a node's plane
// both sides are entered: d = 0.05 starts in both children, d = 3 only in the front one, d = -3
// only in the back one.
void Portal_StartFlowFromPoint(portalrecursion_t *info, const bsp_nodehead_t *head)
{
    while (head->plane) {
        const bsp_node_t *node = static_cast<const bsp_node_t *>(head);
        const double d = double(Portal_Dot(info->eye, node->plane->normal) - node->plane->dist);
        if (d > -0.1)
            Portal_StartFlowFromPoint(info, node->children[0]);
        if (!(d < 0.1))
            return;
        head = node->children[1];
    }
    const bsp_leaf_t *leaf = static_cast<const bsp_leaf_t *>(head);
    // A leaf outside every cluster starts no flow, so an eye there can end with both counts at 0.
    if (leaf->clusterindex >= 0)
        Portal_RecursiveFlow(info, leaf, 0, info->numfrustumplanes);
}

} // namespace

void Portal_Visibility(model_t *model, const float *eye, int *leaflist, unsigned char *leafpvs, int *numleafspointer,
                       int *surfacelist, unsigned char *surfacepvs, int *numsurfacespointer,
                       const plane_t *frustumplanes, int numfrustumplanes, bool exact, const float *boxmins,
                       const float *boxmaxs, float *outmins, float *outmaxs, unsigned char *shadowtrispvs,
                       unsigned char *lighttrispvs, unsigned char *visitingleafpvs)
{
    // Both early returns leave the counts behind the caller's pointers unwritten.
    if (!model) {
        Con_Print("Portal_Visibility: NULL model\n");
        return;
    }
    if (!model->brush.num_nodes) {
        Con_Print("Portal_Visibility: not a brush model\n");
        return;
    }
    // Without planes the first window is empty and clips nothing until a portal has been passed.
    numfrustumplanes = frustumplanes ? std::clamp(numfrustumplanes, 0, PORTAL_MAXPLANES) : 0;
    for (int i = 0; i < numfrustumplanes; ++i) {
        std::copy(frustumplanes[i].normal, frustumplanes[i].normal + 3, portal_planes[i].normal);
        portal_planes[i].dist = frustumplanes[i].dist;
    }
    portal_planeoverflow = false;
    portalrecursion_t info;
    info.exact = exact;
    info.numfrustumplanes = numfrustumplanes;
    std::copy(boxmins, boxmins + 3, info.boxmins);
    std::copy(boxmaxs, boxmaxs + 3, info.boxmaxs);
    info.surfacelist = surfacelist;
    info.surfacepvs = surfacepvs;
    info.leaflist = leaflist;
    info.leafpvs = leafpvs;
    info.visitingleafpvs = visitingleafpvs;
    info.shadowtrispvs = shadowtrispvs;
    info.lighttrispvs = lighttrispvs;
    info.model = model;
    std::copy(eye, eye + 3, info.eye);
    info.outmins = outmins;
    info.outmaxs = outmaxs;
    Portal_StartFlowFromPoint(&info, model->brush.data_nodes);
    // Reported once after the flow, however many portals were given up.
    if (portal_planeoverflow)
        Con_Printf("Portal_RecursiveFlow: ran out of %d plane stack when recursing through portals\n",
                   PORTAL_MAXPLANES);
    if (numleafspointer)
        *numleafspointer = info.numleafs;
    if (numsurfacespointer)
        *numsurfacespointer = info.numsurfaces;
}
