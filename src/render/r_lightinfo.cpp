// r_lightinfo.cpp - the leaves, surfaces and triangles a light reaches.
#include "render/r_lightinfo.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/console.h"
#include "core/host.h"
#include "core/mathlib.h"
#include "models/model_bsp_query.h"
#include "models/model_mesh.h"
#include "models/model_shared.h"
#include "models/portals.h"
#include "render/gl_rmain.h"
#include "render/r_cull.h"
#include "render/r_framedata.h"
#include "render/r_material.h"
#include "render/r_scene.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_surfstate.h"
#include "render/svbsp.h"

namespace {

// The shadow-volume BSP kept from search to search: only its node capacity
// lasts; the nodes live in the frame scratch for one search.
struct r_lightinfo_svbspstate_t {
    // After a search the frame scratch is rewound under this tree, so its nodes must not be read
    // again until the next SVBSP_Begin gives it new ones.
    shadow_volume_bsp_t tree;
    // Zero until the first build, which raises it to R_LIGHTINFO_MINNODES. A doubled value is
    // kept, so the next light starts at the size the last one needed.
    int capacity = 0;
};
constinit r_lightinfo_svbspstate_t r_lightinfo_svbsp;

// Bit n is in byte n >> 3 at position n & 7, lowest bit first: n = 13 reads byte 1 with mask 32.
// The array must not be null here, unlike in R_LightInfo_ClearBits.
bool R_LightInfo_Bit(const unsigned char *bits, int n)
{
    return bits[n >> 3] & (1 << (n & 7));
}

void R_LightInfo_SetBit(unsigned char *bits, int n)
{
    bits[n >> 3] |= std::uint8_t(1 << (n & 7));
}

// The byte count rounds up, so 13 bits clear 2 bytes. A null array is skipped.
void R_LightInfo_ClearBits(unsigned char *bits, int count)
{
    if (bits)
        std::memset(bits, 0, (std::size_t(count) + 7) / 8);
}

// Boxes that share only a face, an edge or a corner still count as touching, so a leaf or surface
// lying exactly on the light's limit is kept.
bool R_LightInfo_BoxesTouch(const float *amins, const float *amaxs, const float *bmins, const float *bmaxs)
{
    return amins[0] <= bmaxs[0] && amaxs[0] >= bmins[0] && amins[1] <= bmaxs[1] && amaxs[1] >= bmins[1] &&
           amins[2] <= bmaxs[2] && amaxs[2] >= bmins[2];
}

// Strict, unlike R_LightInfo_BoxesTouch: a triangle that only meets a face of the light box is
// left out. A flat triangle within the box still passes: at z = 5 in a light box from 0 to 10, 5 <
// 10 and 5 > 0.
bool R_LightInfo_BoxesOverlap(const float *amins, const float *amaxs, const float *bmins, const float *bmaxs)
{
    return amins[0] < bmaxs[0] && amaxs[0] > bmins[0] && amins[1] < bmaxs[1] && amaxs[1] > bmins[1] &&
           amins[2] < bmaxs[2] && amaxs[2] > bmins[2];
}

// Shared faces count as inside, so a box equal to the outer one passes.
bool R_LightInfo_BoxInside(const float *mins, const float *maxs, const float *outermins, const float *outermaxs)
{
    return mins[0] >= outermins[0] && maxs[0] <= outermaxs[0] && mins[1] >= outermins[1] &&
           maxs[1] <= outermaxs[1] && mins[2] >= outermins[2] && maxs[2] <= outermaxs[2];
}

// The lit bounds begin as a single point at the light origin, so whatever is added here, they
// contain the origin.
void R_LightInfo_GrowBounds(r_lightinfo_t *info, const float *mins, const float *maxs)
{
    for (int k = 0; k < 3; ++k) {
        info->litmins[k] = std::min(info->litmins[k], mins[k]);
        info->litmaxs[k] = std::max(info->litmaxs[k], maxs[k]);
    }
}

// The leaf bit keeps a leaf from being listed twice, which matters because the list is written
// without a bounds check. Only the listing is skipped for a repeat: R_LightInfo_Leaf still goes on
// to the leaf's surfaces.
void R_LightInfo_AddLeaf(r_lightinfo_t *info, int leaf)
{
    if (leaf >= 0) {
        if (R_LightInfo_Bit(info->leafbits, leaf))
            return;
        R_LightInfo_SetBit(info->leafbits, leaf);
    }
    info->leaflist[info->numleafs++] = leaf;
}

// The triangles of the model that shadows are made of: the shadow mesh, or
// the render mesh of a model without one.
struct r_lightinfo_triangles_t {
    const float *vertex3f = nullptr;
    const int *element3i = nullptr;
};

// Vertices and elements are taken from the same mesh, since the element numbers only have meaning
// within it.
r_lightinfo_triangles_t R_LightInfo_Triangles(const model_t *model)
{
    if (const shadowmesh_t *shadow = model->brush.shadowmesh)
        return {shadow->vertex3f, shadow->element3i};
    return {model->surfmesh.data_vertex3f, model->surfmesh.data_element3i};
}

// Must pick the mesh by the same test as R_LightInfo_Triangles, or the number would index the
// wrong elements. Callers count on num_triangles holding for either mesh.
int R_LightInfo_FirstTriangle(const model_t *model, const model_surface_t &surface)
{
    return model->brush.shadowmesh ? surface.num_firstshadowmeshtriangle : surface.num_firsttriangle;
}

// The corners are gathered into nine floats in a row because SVBSP_InsertPolygon takes the
// triangle as one packed point array.
void R_LightInfo_Corners(const r_lightinfo_triangles_t &tris, int t, float corners[3][3])
{
    for (int v = 0; v < 3; ++v)
        std::memcpy(corners[v], tris.vertex3f + 3 * tris.element3i[3 * t + v], sizeof(float[3]));
}

// The surface box inside the light box, or the triangle's own box overlapping it.
bool R_LightInfo_TriangleInLight(const r_lightinfo_t *info, bool surfaceinside, const float corners[3][3])
{
    // A surface box inside the light box holds all its triangles inside too, so their own boxes
    // need not be built.
    if (surfaceinside)
        return true;
    float mins[3], maxs[3];
    for (int k = 0; k < 3; ++k) {
        mins[k] = std::min({corners[0][k], corners[1][k], corners[2][k]});
        maxs[k] = std::max({corners[0][k], corners[1][k], corners[2][k]});
    }
    return R_LightInfo_BoxesOverlap(mins, maxs, info->lightmins, info->lightmaxs);
}

// The normal is (a - b) x (c - b), left unnormalized because only the sign of the result counts.
// With a = (1,0,0), b = (0,0,0), c = (0,1,0) it is (0,0,1), and a light at (0,0,5) gives 5, in
// front. A light in the triangle's plane, or a triangle without area, gives 0 and is not in front.
bool R_LightInfo_LightInFront(const float *origin, const float corners[3][3])
{
    const float *a = corners[0], *b = corners[1], *c = corners[2];
    const float u[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]}, w[3] = {c[0] - b[0], c[1] - b[1], c[2] - b[2]};
    const float n[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    return n[0] * (origin[0] - a[0]) + n[1] * (origin[1] - a[1]) + n[2] * (origin[2] - a[2]) > 0;
}

// The last argument 0 makes this a query, where R_LightInfo_InsertOccluders passes 1 to add the
// triangle. Bit 2 of the answer is taken as some part being visible. Without an active tree every
// triangle passes.
bool R_LightInfo_TriangleVisible(r_lightinfo_t *info, const float corners[3][3])
{
    return !info->svbspactive || (SVBSP_InsertPolygon(info->svbsp, 3, corners[0], 0) & 2);
}

// Whether a triangle lit by the light casts its shadow.
bool R_LightInfo_Casts(const r_lightinfo_t *info, bool facingtest, const float corners[3][3])
{
    // Two-sided materials and searches without occlusion skip the facing test, so each triangle
    // they light also casts.
    if (!facingtest)
        return true;
    // With front-side casting the triangles facing the light cast. Turning that off also sets
    // noocclusion in R_GetLightInfo, which turns the facing test off.
    return R_LightInfo_LightInFront(info->origin, corners) == (info->frontsidecasting != 0);
}

// The first of the two passes over the surfaces: it only feeds the tree and sets no triangle bits,
// so nothing is reported as lit yet.
void R_LightInfo_InsertOccluders(r_lightinfo_t *info, const model_surface_t &surface, bool surfaceinside)
{
    const texture_t *material = R_Texture_ResolveCurrent(surface.texture);
    // A material that casts no shadow must hide nothing from the light, so it stays out of the
    // tree.
    if (material->currentmaterialflags & MATERIALFLAG_NOSHADOW)
        return;
    const r_lightinfo_triangles_t tris = R_LightInfo_Triangles(info->model);
    const int first = R_LightInfo_FirstTriangle(info->model, surface);
    for (int t = first; t < first + surface.num_triangles; ++t) {
        float corners[3][3];
        R_LightInfo_Corners(tris, t, corners);
        if (R_LightInfo_TriangleInLight(info, surfaceinside, corners))
            SVBSP_InsertPolygon(info->svbsp, 3, corners[0], 1);
    }
}

// Marks the lit and shadow-casting triangles of a surface; true when any is lit.
bool R_LightInfo_GatherTriangles(r_lightinfo_t *info, const model_surface_t &surface, bool surfaceinside)
{
    const std::uint32_t flags = R_Texture_ResolveCurrent(surface.texture)->currentmaterialflags;
    const bool facingtest = !info->noocclusion && !(flags & MATERIALFLAG_TWOSIDED);
    const r_lightinfo_triangles_t tris = R_LightInfo_Triangles(info->model);
    const int first = R_LightInfo_FirstTriangle(info->model, surface);
    bool lit = false;
    for (int t = first; t < first + surface.num_triangles; ++t) {
        float corners[3][3];
        R_LightInfo_Corners(tris, t, corners);
        // The box test comes first because it is much cheaper than asking the tree, and it spares
        // the tree triangles out of reach.
        if (!R_LightInfo_TriangleInLight(info, surfaceinside, corners) || !R_LightInfo_TriangleVisible(info, corners))
            continue;
        R_LightInfo_SetBit(info->littrisbits, t);
        lit = true;
        // Reached only for a lit triangle, so the shadow bits are a subset of the lit bits.
        if (!(flags & MATERIALFLAG_NOSHADOW) && R_LightInfo_Casts(info, facingtest, corners))
            R_LightInfo_SetBit(info->shadowtrisbits, t);
    }
    return lit;
}

// Called for each surface of each leaf that passes, in the occluder pass and in the gathering
// pass. A surface shared by several leaves is handled at the first one only, thanks to its bit.
void R_LightInfo_Surface(r_lightinfo_t *info, int number)
{
    if (number >= 0) {
        if (R_LightInfo_Bit(info->surfacebits, number))
            return;
        // Set before the box test, so a surface out of reach is not tested again from the next
        // leaf. After a full walk the bit therefore means visited; the surfaces with lit triangles
        // are those in surfacelist.
        R_LightInfo_SetBit(info->surfacebits, number);
    }
    const model_surface_t &surface = info->model->data_surfaces[number];
    if (!R_LightInfo_BoxesTouch(surface.mins, surface.maxs, info->lightmins, info->lightmaxs))
        return;
    const bool inside = R_LightInfo_BoxInside(surface.mins, surface.maxs, info->lightmins, info->lightmaxs);
    // While occluders are inserted no surface is listed. Otherwise a surface is listed only when
    // at least one of its triangles is lit.
    if (info->svbspinsertoccluders)
        R_LightInfo_InsertOccluders(info, surface, inside);
    else if (R_LightInfo_GatherTriangles(info, surface, inside))
        info->surfacelist[info->numsurfaces++] = number;
}

// A portal of more than the buffer's points is never copied; the tree sees
// no visible part of a polygon that large anyway.
bool R_LightInfo_PortalVisible(r_lightinfo_t *info, const mportal_t *portal)
{
    // One static buffer serves all calls, so two searches must not run at the same time.
    static float points[R_LIGHTINFO_PORTALPOINTS * 3];
    if (portal->numpoints > R_LIGHTINFO_PORTALPOINTS)
        return false;
    // A negative count is raised to 0 first, as it would turn into a huge size when converted to
    // size_t.
    std::memcpy(points, portal->points, sizeof(float[3]) * std::size_t(std::max(portal->numpoints, 0)));
    return SVBSP_InsertPolygon(info->svbsp, portal->numpoints, points, 0) & 2;
}

// One visible portal is enough to keep the leaf. A leaf without portals has nothing to ask the
// tree about and is kept.
bool R_LightInfo_LeafPortalsVisible(r_lightinfo_t *info, const bsp_leaf_t &leaf)
{
    if (!leaf.portals)
        return true;
    for (const mportal_t *portal = leaf.portals; portal; portal = portal->next)
        if (R_LightInfo_PortalVisible(info, portal))
            return true;
    return false;
}

// The tests run from cheap to costly: a bit of the visibility set, the light box, the frustum
// planes, and last the tree queries for the portals.
bool R_LightInfo_LeafPasses(r_lightinfo_t *info, const bsp_leaf_t &leaf)
{
    if (!info->noocclusion && info->pvs) {
        const int cluster = leaf.clusterindex;
        // A leaf with no cluster, or one beyond the set's range, is rejected before the bit is
        // read, which keeps the read within the set.
        if (cluster < 0 || cluster >= info->pvsclusters || !R_LightInfo_Bit(info->pvs, cluster))
            return false;
    }
    if (!R_LightInfo_BoxesTouch(leaf.mins, leaf.maxs, info->lightmins, info->lightmaxs))
        return false;
    // The frustum belongs to the current view, so a light being compiled skips it and its result
    // does not depend on where the viewer looks.
    if (!r_shadow_compilingrtlight &&
        R_IsBoxCulledByPlanes(leaf.mins, leaf.maxs, info->numfrustumplanes, info->frustumplanes))
        return false;
    // The tree is marked active only after it is fully built, so the occluder pass itself is not
    // culled by a half-filled tree.
    return !info->svbspactive || R_LightInfo_LeafPortalsVisible(info, leaf);
}

void R_LightInfo_Leaf(r_lightinfo_t *info, const bsp_leaf_t &leaf, bool leafsonly)
{
    if (!R_LightInfo_LeafPasses(info, leaf))
        return;
    // The whole leaf box is added, even the part outside the light; R_GetLightInfo clamps the
    // result to the light box at the end.
    R_LightInfo_GrowBounds(info, leaf.mins, leaf.maxs);
    // The leaf number is its distance from data_leafs, so the leaf must be an element of that
    // array and not a copy.
    R_LightInfo_AddLeaf(info, int(&leaf - info->model->brush.data_leafs));
    if (leafsonly)
        return;
    for (int i = 0; i < leaf.numleafsurfaces; ++i)
        R_LightInfo_Surface(info, leaf.firstleafsurface[i]);
}

// Which children of a node the light box reaches: 1 front, 2 back, 3 both.
int R_LightInfo_NodeSides(const r_lightinfo_t *info, const bsp_plane_t *plane)
{
    // A type below 3 names the axis the plane is square to, so one coordinate decides. With dist
    // 64, a light box from 0 to 50 gives 2, one from 70 to 100 gives 1, and one that reaches or
    // touches 64 gives 3.
    if (plane->type < 3) {
        if (info->lightmins[plane->type] > plane->dist)
            return 1;
        return plane->dist > info->lightmaxs[plane->type] ? 2 : 3;
    }
    return Plane_BoxOnSide(info->lightmins, info->lightmaxs, plane);
}

// A light exactly on the plane counts as in front. The walk and R_LightInfo_LeafOfOrigin both use
// this test, so they agree on which side the light is.
bool R_LightInfo_LightOnFront(const r_lightinfo_t *info, const bsp_plane_t *plane)
{
    if (plane->type < 3)
        return info->origin[plane->type] >= plane->dist;
    return info->origin[0] * plane->normal[0] + info->origin[1] * plane->normal[1] +
               info->origin[2] * plane->normal[2] - plane->dist >= 0;
}

// Goes down one child per node until it meets one without a plane, which is a leaf; the last cast
// depends on that. A model without a head node gives null.
const bsp_leaf_t *R_LightInfo_LeafOfOrigin(const r_lightinfo_t *info)
{
    const bsp_nodehead_t *node = Mod_BSP_HeadNode(info->model);
    while (node && node->plane) {
        const auto *n = static_cast<const bsp_node_t *>(node);
        node = n->children[R_LightInfo_LightOnFront(info, n->plane) ? 0 : 1];
    }
    return static_cast<const bsp_leaf_t *>(node);
}

// The surfaces of the render-triangle hierarchy in the light box.
void R_LightInfo_Hierarchy(r_lightinfo_t *info)
{
    const model_t *model = info->model;
    const bih_t &bih = model->render_bih;
    const r_lightinfo_triangles_t tris = R_LightInfo_Triangles(model);
    int stack[R_LIGHTINFO_MAXSTACK];
    int depth = 0;
    stack[depth++] = bih.rootnode;
    while (depth) {
        const bih_node_t *node = &bih.nodes[stack[--depth]];
        // Here the node type is the split axis. The two halves may overlap, so each is tested by
        // itself: with backmax 40 and frontmin 30, a light spanning 35 to 50 enters both, one
        // spanning 45 to 50 only the front.
        if (node->type <= BIH_SPLITZ) {
            const bool front = info->lightmaxs[node->type] >= node->frontmin;
            const bool back = node->backmax >= info->lightmins[node->type];
            // Two pushes need two free slots. With only one left the back child alone is followed,
            // which keeps the writes within the stack.
            if (front && back && depth < R_LIGHTINFO_MAXSTACK - 1) {
                stack[depth++] = node->front;
                stack[depth++] = node->back;
            } else if (back) {
                stack[depth++] = node->back;
            } else if (front) {
                stack[depth++] = node->front;
            }
            continue;
        }
        // The child list ends at the first negative index or when the node is full.
        for (int i = 0; i < BIH_MAXCHILDREN && node->children[i] >= 0; ++i) {
            const bih_leaf_t &leaf = bih.leafs[node->children[i]];
            if (leaf.type != BIH_RENDERTRIANGLE ||
                !R_LightInfo_BoxesTouch(leaf.mins, leaf.maxs, info->lightmins, info->lightmaxs))
                continue;
            if (!r_shadow_compilingrtlight &&
                R_IsBoxCulledByPlanes(leaf.mins, leaf.maxs, info->numfrustumplanes, info->frustumplanes))
                continue;
            const model_surface_t &surface = model->data_surfaces[leaf.surfaceindex];
            // The item number counts in the render mesh and is moved to the mesh the shadows use.
            // If the surface starts at 100 in the render mesh and at 40 in the shadow mesh, item
            // 103 becomes triangle 43; without a shadow mesh it stays 103.
            const int t = R_LightInfo_FirstTriangle(model, surface) + (leaf.itemindex - surface.num_firsttriangle);
            float corners[3][3];
            R_LightInfo_Corners(tris, t, corners);
            if (!R_LightInfo_TriangleVisible(info, corners))
                continue;
            R_LightInfo_SetBit(info->littrisbits, t);
            const std::uint32_t flags = R_Texture_ResolveCurrent(surface.texture)->currentmaterialflags;
            const bool facingtest = !info->noocclusion && !(flags & MATERIALFLAG_TWOSIDED);
            if (!(flags & MATERIALFLAG_NOSHADOW) && R_LightInfo_Casts(info, facingtest, corners))
                R_LightInfo_SetBit(info->shadowtrisbits, t);
            // Triangles of one surface can turn up in many nodes, so the surface is listed with
            // its first lit triangle. On this path the bit is set only for lit surfaces.
            if (!R_LightInfo_Bit(info->surfacebits, leaf.surfaceindex)) {
                R_LightInfo_SetBit(info->surfacebits, leaf.surfaceindex);
                info->surfacelist[info->numsurfaces++] = leaf.surfaceindex;
            }
        }
    }
}

int R_LightInfo_TriangleCount(const model_t *model, bool shadow)
{
    if (shadow && model->brush.shadowmesh)
        return model->brush.shadowmesh->numtriangles;
    return model->surfmesh.num_triangles;
}

// The marks must go before each new walk, since a set bit makes the walk pass over that surface.
// The visited-leaf bits are not touched here; R_GetLightInfo clears them once.
void R_LightInfo_ClearOutputs(r_lightinfo_t *info)
{
    const model_t *model = info->model;
    R_LightInfo_ClearBits(info->leafbits, model->brush.num_leafs);
    R_LightInfo_ClearBits(info->surfacebits, model->nummodelsurfaces);
    R_LightInfo_ClearBits(info->shadowtrisbits, R_LightInfo_TriangleCount(model, true));
    R_LightInfo_ClearBits(info->littrisbits, R_LightInfo_TriangleCount(model, false));
    info->numleafs = info->numsurfaces = 0;
}

// Portal_Visibility fills the lists, counts, bits and lit bounds directly, so neither the tree nor
// the node walk is used on this path.
void R_LightInfo_PortalFlow(r_lightinfo_t *info, bool exact)
{
    Portal_Visibility(info->model, info->origin, info->leaflist, info->leafbits, &info->numleafs, info->surfacelist,
                      info->surfacebits, &info->numsurfaces, nullptr, 0, exact, info->lightmins, info->lightmaxs,
                      info->litmins, info->litmaxs, info->shadowtrisbits, info->littrisbits, info->visitedleafbits);
}

// Builds the occluder tree, doubling its nodes while it runs out; the frame
// scratch is rewound before each new node array so they do not pile up, and
// each build walks with cleared marks so every occluder goes in again.
void R_LightInfo_BuildOccluders(r_lightinfo_t *info)
{
    r_lightinfo_svbspstate_t &s = r_lightinfo_svbsp;
    s.capacity = std::max(R_LIGHTINFO_MINNODES, s.capacity);
    info->svbsp = &s.tree;
    // Switches R_LightInfo_Surface to inserting for the walk below.
    info->svbspinsertoccluders = 1;
    for (;;) {
        R_LightInfo_ClearOutputs(info);
        auto *nodes = static_cast<shadow_volume_bsp_node_t *>(
            R_FrameData_Allocate(std::size_t(s.capacity) * sizeof(shadow_volume_bsp_node_t)));
        // The tree is made for this light's origin, so it has to be built anew for each search.
        SVBSP_Begin(&s.tree, info->origin, s.capacity, nodes);
        R_GetLightInfo_Walk(info, false);
        // At the node limit the tree is used as it is, even if it ran out, so the loop is sure to
        // end.
        if (!s.tree.ranoutofnodes || s.capacity >= R_LIGHTINFO_MAXNODES)
            break;
        s.capacity *= 2;
        R_FrameData_RewindToMark();
    }
    // From here on the tree is queried and no longer filled. The marks left by the build are
    // cleared so that the gathering walk visits every surface again.
    info->svbspinsertoccluders = 0;
    info->svbspactive = 1;
    R_LightInfo_ClearOutputs(info);
}

// Called after the gathering walk, so the query counts include it, and before the scratch is
// rewound.
void R_LightInfo_PrintTree(const shadow_volume_bsp_t &tree)
{
    Con_DevPrintf("GetLightInfo: svbsp built with %i nodes, polygon stats:\n", tree.numnodes);
    Con_DevPrintf("occluders: %i accepted, %i rejected, %i fragments accepted, %i fragments rejected.\n",
                  tree.stat_occluders_accepted, tree.stat_occluders_rejected, tree.stat_occluders_fragments_accepted,
                  tree.stat_occluders_fragments_rejected);
    Con_DevPrintf("queries  : %i accepted, %i rejected, %i fragments accepted, %i fragments rejected.\n",
                  tree.stat_queries_accepted, tree.stat_queries_rejected, tree.stat_queries_fragments_accepted,
                  tree.stat_queries_fragments_rejected);
}

// Takes the first method that applies: portal flow with the compile setting, portal flow with the
// dynamic light setting, or the node walk, with or without an occluder tree. Without occlusion
// only the plain walk is left.
void R_LightInfo_Search(r_lightinfo_t *info)
{
    const model_t *model = info->model;
    const bool compiling = r_shadow_compilingrtlight != nullptr;
    const bool portals = model->brush.num_portals > 0;
    if (!info->noocclusion && compiling && r_shadow_realtime_world_compileportalculling.integer && portals) {
        R_LightInfo_PortalFlow(info, true);
        return;
    }
    // This does not look at whether the light is being compiled, so a compiled light with its own
    // portal setting off can still come here. A setting of 1 asks for the inexact flow, 2 or more
    // for the exact one.
    if (!info->noocclusion && r_shadow_realtime_dlight_portalculling.integer && portals) {
        R_LightInfo_PortalFlow(info, r_shadow_realtime_dlight_portalculling.integer >= 2);
        return;
    }
    const bool svbsp = !info->noocclusion && (compiling ? r_shadow_realtime_world_compilesvbsp.integer
                                                        : r_shadow_realtime_dlight_svbspculling.integer);
    if (svbsp)
        R_LightInfo_BuildOccluders(info);
    // The light's own leaf is put in without any of the tests in R_LightInfo_LeafPasses. This must
    // follow the occluder build, which empties the leaf list.
    if (const bsp_leaf_t *own = R_LightInfo_LeafOfOrigin(info)) {
        R_LightInfo_GrowBounds(info, own->mins, own->maxs);
        R_LightInfo_AddLeaf(info, int(own - model->brush.data_leafs));
    }
    // Setting 2 uses the triangle hierarchy for any model that has one; other positive settings
    // only for a model of a single leaf, where the node tree separates nothing.
    const bool hierarchy = r_shadow_usebihculling.integer > 0 &&
                           (r_shadow_usebihculling.integer == 2 || model->brush.num_leafs == 1) &&
                           model->render_bih.numleafs > 0;
    // With the hierarchy the walk only collects leaves, and the surfaces come from
    // R_LightInfo_Hierarchy afterwards.
    R_GetLightInfo_Walk(info, hierarchy);
    if (hierarchy)
        R_LightInfo_Hierarchy(info);
    if (svbsp && developer_extra.integer)
        R_LightInfo_PrintTree(r_lightinfo_svbsp.tree);
}

}  // namespace

// Visits the leaves the light box reaches depth first, with an explicit stack in place of
// recursion. It serves both the occluder pass and the gathering pass; the flags in info decide
// what happens to each surface.
void R_GetLightInfo_Walk(r_lightinfo_t *info, bool leafsonly)
{
    const bsp_nodehead_t *stack[R_LIGHTINFO_MAXSTACK];
    int depth = 0;
    if (const bsp_nodehead_t *root = Mod_BSP_HeadNode(info->model))
        stack[depth++] = root;
    while (depth) {
        const bsp_nodehead_t *node = stack[depth - 1];
        if (!node->plane) {
            --depth;
            R_LightInfo_Leaf(info, *static_cast<const bsp_leaf_t *>(node), leafsonly);
            continue;
        }
        const auto *n = static_cast<const bsp_node_t *>(node);
        const int sides = R_LightInfo_NodeSides(info, n->plane);
        if (sides != 3) {
            // When the light box is on one side only, the child takes the node's own slot, so such
            // steps never deepen the stack.
            stack[depth - 1] = n->children[sides == 1 ? 0 : 1];
            continue;
        }
        // The light's own side waits and the far side is taken next; a full
        // stack keeps only the far side.
        const int near = R_LightInfo_LightOnFront(info, n->plane) ? 0 : 1;
        if (depth < R_LIGHTINFO_MAXSTACK) {
            // The near child overwrites the node just read, so a split costs one extra slot, not
            // two.
            stack[depth - 1] = n->children[near];
            stack[depth++] = n->children[near ^ 1];
        } else {
            stack[depth - 1] = n->children[near ^ 1];
        }
    }
}

// Groups surfaces by texture and orders equal textures by surface number, which gives std::sort
// the strict order it needs. std::less is used because a plain < between unrelated pointers has no
// specified result. The order of the textures follows their addresses and can change between runs.
bool R_GetLightInfo_CompareSurfaces(const model_t *model, int a, int b)
{
    const texture_t *ta = model->data_surfaces[a].texture, *tb = model->data_surfaces[b].texture;
    if (ta != tb)
        return std::less<const texture_t *>()(ta, tb);
    return a < b;
}

// The origin is in the model's own space. The lists are written without bounds checks, so the
// caller must give them room for every leaf and surface of the model, and the bit arrays one bit
// per leaf, surface or triangle.
void R_GetLightInfo(render_entity_t *ent, const float *relativelightorigin, float lightradius, float *outmins,
                    float *outmaxs, int *outleaflist, unsigned char *outleafpvs, int *outnumleafspointer,
                    int *outsurfacelist, unsigned char *outsurfacepvs, int *outnumsurfacespointer,
                    unsigned char *outshadowtrispvs, unsigned char *outlighttrispvs, unsigned char *visitingleafpvs,
                    int numfrustumplanes, const void *frustumplanes, bool noocclusion)
{
    r_lightinfo_t info;
    for (int k = 0; k < 3; ++k) {
        info.origin[k] = relativelightorigin[k];
        info.lightmins[k] = relativelightorigin[k] - lightradius;
        info.lightmaxs[k] = relativelightorigin[k] + lightradius;
    }
    model_t *model = ent->model;
    // Without a model the bounds are the whole light box and both counts are 0; the lists and bit
    // arrays are left as they were.
    if (!model) {
        std::copy_n(info.lightmins, 3, outmins);
        std::copy_n(info.lightmaxs, 3, outmaxs);
        *outnumleafspointer = *outnumsurfacespointer = 0;
        return;
    }
    info.model = model;
    info.radius = lightradius;
    info.leaflist = outleaflist;
    info.leafbits = outleafpvs;
    info.visitedleafbits = visitingleafpvs;
    info.surfacelist = outsurfacelist;
    info.surfacebits = outsurfacepvs;
    info.shadowtrisbits = outshadowtrispvs;
    info.littrisbits = outlighttrispvs;
    info.numfrustumplanes = numfrustumplanes;
    info.frustumplanes = static_cast<const plane_t *>(frustumplanes);
    R_LightInfo_ClearBits(visitingleafpvs, model->brush.num_leafs);
    R_LightInfo_ClearOutputs(&info);
    // The lit bounds start at the origin and can only grow, so a light that reaches nothing ends
    // with a small box around itself.
    std::copy_n(info.origin, 3, info.litmins);
    std::copy_n(info.origin, 3, info.litmaxs);
    info.frontsidecasting = r_shadow_frontsidecasting.integer != 0;
    info.noocclusion = noocclusion || !info.frontsidecasting;
    // When pvs stays null, R_LightInfo_LeafPasses leaves out the cluster test.
    if (!info.noocclusion && model->brush.GetPVS) {
        info.pvs = model->brush.GetPVS(model, info.origin);
        info.pvsclusters = model->brush.num_pvsclusters;
    }
    R_SurfState_ActivateModelEntity(r_refdef.scene.world_entity, false, false, false);
    // The scratch taken by the search is given back at the rewind below.
    // R_LightInfo_BuildOccluders rewinds to this same mark between attempts, so it must be set
    // before the search.
    R_FrameData_MarkPosition();
    R_LightInfo_Search(&info);
    R_FrameData_RewindToMark();
    r_surface.entity = nullptr;
    for (int k = 0; k < 3; ++k) {
        // One unit of margin is added, then the box is cut to the light's. With origin 0 and
        // radius 100, lit bounds of -150 to 60 come out as -100 to 61.
        outmins[k] = std::max(info.litmins[k] - 1, info.lightmins[k]);
        outmaxs[k] = std::min(info.litmaxs[k] + 1, info.lightmaxs[k]);
    }
    *outnumleafspointer = info.numleafs;
    *outnumsurfacespointer = info.numsurfaces;
    // Only the filled part of the list is sorted; the bit arrays are indexed by number and are not
    // affected.
    if (r_shadow_sortsurfaces.integer)
        std::sort(outsurfacelist, outsurfacelist + info.numsurfaces,
                  [model](int a, int b) { return R_GetLightInfo_CompareSurfaces(model, a, b); });
}

void R_LightInfo_Forget()
{
    // The nodes are not owned here, so nothing needs freeing. The capacity returns to 0 and the
    // next build starts from R_LIGHTINFO_MINNODES again.
    r_lightinfo_svbsp = {};
}
