// model_bsp_query.cpp - the render-tree queries of the map formats.
#include "models/model_bsp_query.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/cvar.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "world/collision.h"

namespace {

// The cast is unchecked: head must have a non-null plane, which is what tells a node from a leaf
// in every walk here.
const bsp_node_t *AsNode(const bsp_nodehead_t *head)
{
    return static_cast<const bsp_node_t *>(head);
}

// Valid only once head->plane is null. A null head stays null through the cast, which
// ModBSP_LeafOfPoint relies on for a model without a tree.
const bsp_leaf_t *AsLeaf(const bsp_nodehead_t *head)
{
    return static_cast<const bsp_leaf_t *>(head);
}

float ModBSP_Dot(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The point's value against the plane: its coordinate on an axial plane.
float ModBSP_PlaneValue(const bsp_plane_t *plane, const float *p)
{
    // The type of an axial plane doubles as the index of its axis, so the shortcut equals the dot
    // product only while such a normal is +1 along that axis.
    return plane->type < PLANE_NONAXIAL ? p[plane->type] : ModBSP_Dot(plane->normal, p);
}

const bsp_leaf_t *ModBSP_LeafOfPoint(const model_t *model, const float *p)
{
    const bsp_nodehead_t *head = Mod_BSP_HeadNode(model);
    // The comparison itself picks the child: 0 in front of or on the plane, 1 behind it. With dist
    // 64, a coordinate of 64 goes to child 0 and 63.9 to child 1.
    while (head && head->plane)
        head = AsNode(head)->children[ModBSP_PlaneValue(head->plane, p) < head->plane->dist];
    return AsLeaf(head);
}

const unsigned char *ModBSP_ClusterRow(const model_t *model, int cluster)
{
    const model_brush_t &brush = model->brush;
    // A negative cluster belongs to a leaf outside the visibility data. Callers get null for it
    // and must decide themselves what a missing row means.
    if (cluster < 0 || cluster >= brush.num_pvsclusters || !brush.data_pvsclusters)
        return nullptr;
    // Both factors are widened before the multiplication, so the offset of a late row in a big map
    // cannot overflow int. With 10 bytes a row, cluster 3 starts at byte 30.
    return brush.data_pvsclusters + std::size_t(cluster) * std::size_t(brush.num_pvsclusterbytes);
}

bool ModBSP_Bit(const unsigned char *bits, int n)
{
    // Bit 10 is bit 2 of byte 1. A negative number reads as unset without touching the row; the
    // caller must make sure the row reaches as far as n.
    return n >= 0 && (bits[n >> 3] >> (n & 7) & 1);
}

// Recurses only where the sphere straddles a plane and loops otherwise. Rows are only ORed in,
// never cleared, so bits already in out survive, which the merge mode of Mod_BSP_FatPVS needs.
void ModBSP_FatPVS_Recursive(const model_t *model, const bsp_nodehead_t *head, const float *org, float radius,
                             unsigned char *out, int bytes)
{
    while (head->plane) {
        const bsp_node_t *node = AsNode(head);
        const float d = ModBSP_PlaneValue(node->plane, org) - node->plane->dist;
        // Both comparisons are strict, so a sphere that just touches the plane counts as
        // straddling and takes both sides.
        if (d > radius) {
            head = node->children[0];
        } else if (d < -radius) {
            head = node->children[1];
        } else {
            ModBSP_FatPVS_Recursive(model, node->children[0], org, radius, out, bytes);
            head = node->children[1];
        }
    }
    const unsigned char *row = ModBSP_ClusterRow(model, AsLeaf(head)->clusterindex);
    // A leaf without a row adds nothing. The caller has already limited bytes to the length of a
    // row, so this cannot read into the next cluster's.
    if (row)
        for (int i = 0; i < bytes; ++i)
            out[i] |= row[i];
}

// Walks the leafs the box touches with a fixed stack; visit returns true to
// end the walk. Returns -1 when a plane test fails, 1 when visit ended the
// walk, 0 when every reachable leaf was visited.
template <class Visit>
int ModBSP_BoxWalk(const model_t *model, const float *mins, const float *maxs, Visit visit)
{
    const bsp_nodehead_t *stack[MOD_BSP_BOXSTACK];
    int depth = 0;
    const bsp_nodehead_t *head = Mod_BSP_HeadNode(model);
    if (!head)
        return 0;
    for (;;) {
        if (head->plane) {
            const bsp_node_t *node = AsNode(head);
            switch (Plane_BoxOnSide(mins, maxs, node->plane)) {
            case 1: head = node->children[0]; continue;
            case 2: head = node->children[1]; continue;
            case 3:
                // The front child waits on the stack while the back child is walked at once, so
                // leafs are visited back side first. That order decides which clusters
                // Mod_BSP_FindBoxClusters keeps when its list is too short.
                if (depth < MOD_BSP_BOXSTACK)
                    stack[depth++] = node->children[0];
                head = node->children[1];
                continue;
            default: return -1;
            }
        }
        if (visit(AsLeaf(head)))
            return 1;
        if (!depth)
            return 0;
        head = stack[--depth];
    }
}

int ModBSP_LeafNumber(const model_t *model, const bsp_leaf_t *leaf)
{
    // The leaf must lie in this model's own data_leafs, as the number is a plain pointer
    // difference.
    return int(leaf - model->brush.data_leafs);
}

// The four texels of a bilinear read on one axis of a lightmap: the cell and
// the step to its neighbour. A lightmap one sample wide reads texel 0 twice.
struct modbsp_lightaxis_t {
    int cell = 0;
    int step = 0;
    float frac = 0;
};

modbsp_lightaxis_t ModBSP_LightAxis(float s, int ds, int smax)
{
    modbsp_lightaxis_t axis;
    // The cell stops one short of the last sample so that its neighbour still exists. With smax 2
    // and s 2.0, the cell is 1 and frac 1.0, which puts the whole weight on sample 2 and reads no
    // sample 3.
    axis.cell = smax > 0 ? std::min(ds, smax - 1) : 0;
    // With a step of 0 both reads hit the same texel, and as their weights add up to the full
    // weight, frac no longer matters.
    axis.step = smax > 0 ? 1 : 0;
    axis.frac = s - float(axis.cell);
    return axis;
}

// Adds the surface's light at p when it is lightmapped there; true when it was.
bool ModBSP_SurfaceLight(const model_surface_t *surface, const float *p, float *ambientcolor)
{
    const texture_t *texture = surface->texture;
    const mod_lightmapinfo_t *info = surface->lightmapinfo;
    // A refusal adds nothing to ambientcolor, so the search can simply go on to the next surface.
    if (!texture || !(texture->basematerialflags & MATERIALFLAG_WALL) || !info || !info->samples || !info->texinfo)
        return false;
    const float (*vecs)[4] = info->texinfo->vecs;
    // Turns the point into lightmap samples, which lie 16 texture units apart. A coordinate of 72
    // with texturemins 32 gives 40 / 16 = 2.5, halfway between samples 2 and 3.
    const float s = (ModBSP_Dot(vecs[0], p) + vecs[0][3] - float(info->texturemins[0])) * 0.0625f;
    const float t = (ModBSP_Dot(vecs[1], p) + vecs[1][3] - float(info->texturemins[1])) * 0.0625f;
    // Rounding down matters left of the lightmap: s of -0.5 becomes -1 and is refused below, where
    // a bare cast to int would make it 0 and accept it.
    const int ds = int(std::floor(s));
    const int dt = int(std::floor(t));
    // Extents of 64 give smax 4, the index of the last sample, so a row holds 5 texels.
    const int smax = info->extents[0] >> 4;
    const int tmax = info->extents[1] >> 4;
    if (ds < 0 || ds > smax || dt < 0 || dt > tmax)
        return false;
    const modbsp_lightaxis_t sa = ModBSP_LightAxis(s, ds, smax);
    const modbsp_lightaxis_t ta = ModBSP_LightAxis(t, dt, tmax);
    // The scale is folded into the four weights, so a sample of 128 at a style brightness of 1
    // adds 1.0.
    const float scale = 1.0f / 128.0f;
    const float w00 = (1 - sa.frac) * (1 - ta.frac) * scale;
    const float w10 = sa.frac * (1 - ta.frac) * scale;
    const float w01 = (1 - sa.frac) * ta.frac * scale;
    const float w11 = sa.frac * ta.frac * scale;
    const int rowtexels = smax + 1;
    // The styles of a surface are stored as whole lightmaps one after another, three bytes a
    // texel. With smax 4 and tmax 2 a layer takes 5 * 3 * 3 = 45 bytes.
    const std::size_t layer = std::size_t(rowtexels) * std::size_t(tmax + 1) * 3;
    const std::uint8_t *sample = info->samples + (std::size_t(ta.cell) * rowtexels + sa.cell) * 3;
    const std::size_t right = std::size_t(sa.step) * 3;
    const std::size_t down = std::size_t(ta.step) * rowtexels * 3;
    // Style 255 ends the list early. A surface whose first style is 255 adds no light but still
    // returns true, so it ends the search like a lit one.
    for (int slot = 0; slot < BSP_MAXLIGHTMAPS && info->styles[slot] != 255; ++slot, sample += layer) {
        const float v = r_refdef.scene.style_brightness[info->styles[slot]];
        for (int c = 0; c < 3; ++c)
            ambientcolor[c] += (sample[c] * w00 + sample[right + c] * w10 + sample[down + c] * w01 +
                                sample[down + right + c] * w11) * v;
    }
    return true;
}

// Tests the node's own surfaces at the spot where the vertical segment crosses its plane. The
// first surface that accepts the point wins, so light is never added from two of them.
bool ModBSP_NodeLight(const model_t *model, const bsp_node_t *node, const float *p, float zm, float *ambientcolor)
{
    const float at[3] = {p[0], p[1], zm};
    const model_surface_t *surface = model->data_surfaces + node->firstsurface;
    for (int i = 0; i < node->numsurfaces; ++i, ++surface)
        if (ModBSP_SurfaceLight(surface, at, ambientcolor))
            return true;
    return false;
}

// Searches the vertical segment from zs down to ze at p's x and y.
bool ModBSP_LightPoint_Recursive(const model_t *model, const bsp_nodehead_t *head, const float *p, float zs, float ze,
                                 float *ambientcolor)
{
    while (head->plane) {
        const bsp_node_t *node = AsNode(head);
        const bsp_plane_t *plane = node->plane;
        // The segment is vertical, so its x and y are the same at both ends and it can never cross
        // an X or Y plane.
        if (plane->type == PLANE_X || plane->type == PLANE_Y) {
            head = node->children[p[plane->type] < plane->dist ? 1 : 0];
            continue;
        }
        const float start[3] = {p[0], p[1], zs};
        const float end[3] = {p[0], p[1], ze};
        const float ps = ModBSP_PlaneValue(plane, start);
        const float pe = ModBSP_PlaneValue(plane, end);
        const int side = ps < plane->dist;
        if (side == (pe < plane->dist)) {
            head = node->children[side];
            continue;
        }
        // The height of the crossing. From zs 100 to ze 0 with the ends 25 in front of and 75
        // behind the plane, it is 100 - 100 * 25 / 100 = 75. The divisor is not zero because the
        // ends lie on different sides.
        const float zm = plane->type == PLANE_Z ? plane->dist : zs + (ze - zs) * (ps - plane->dist) / (ps - pe);
        const bsp_nodehead_t *nearside = node->children[side];
        // The upper part is searched first, then this node's surfaces, then the part below, so the
        // highest lightmapped surface under the point is the one found. A leaf child holds nothing
        // to search and is skipped.
        if (nearside->plane && ModBSP_LightPoint_Recursive(model, nearside, p, zs, zm, ambientcolor))
            return true;
        if (ModBSP_NodeLight(model, node, p, zm, ambientcolor))
            return true;
        head = node->children[side ^ 1];
        zs = zm;
    }
    return false;
}

struct nonsolidsearch_t {
    float center[3] = {};
    float absmin[3] = {};
    float absmax[3] = {};
    float radius = 0;
    // The move that the nearest feature found in this pass asks for; it is added to center only
    // after the whole tree has been searched.
    float nudge[3] = {};
    // Starts each pass at radius and only shrinks, so it both rejects farther triangles and prunes
    // the tree walk.
    float bestdist = 0;
    const model_t *model = nullptr;
};

void ModBSP_Sub(const float *a, const float *b, float *out)
{
    out[0] = a[0] - b[0];
    out[1] = a[1] - b[1];
    out[2] = a[2] - b[2];
}

void ModBSP_Cross(const float *a, const float *b, float *out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

float ModBSP_Length(const float *v)
{
    return std::sqrt(ModBSP_Dot(v, v));
}

void ModBSP_TakeNudge(nonsolidsearch_t *search, const float *p, float dist)
{
    // The comparison is strict, so of two features at the same distance the first one found keeps
    // its nudge.
    if (dist < search->bestdist) {
        search->bestdist = dist;
        const float scale = search->radius / dist;
        search->nudge[0] = p[0] * scale;
        search->nudge[1] = p[1] * scale;
        search->nudge[2] = p[2] * scale;
    }
}

void ModBSP_NonSolidTriangle(nonsolidsearch_t *search, const float *a, const float *b, const float *c)
{
    float ba[3], cb[3], normal[3];
    ModBSP_Sub(c, b, cb);
    ModBSP_Sub(b, a, ba);
    ModBSP_Cross(cb, ba, normal);
    // A triangle without area has no plane to measure against and no direction to normalize.
    if (normal[0] == 0 && normal[1] == 0 && normal[2] == 0)
        return;
    Vec3_Normalize(normal);
    const float d = ModBSP_Dot(search->center, normal) - ModBSP_Dot(a, normal);
    // The plane is already farther away than the best feature, and no point of the triangle can be
    // nearer than its plane.
    if (d < -search->bestdist || d > search->bestdist)
        return;
    // The first corner is repeated at the end so that edge i always runs from corner i to corner i
    // + 1.
    const float *corner[4] = {a, b, c, a};
    float edgedir[3][3], edgenormal[3][3];
    bool over = true;
    for (int i = 0; i < 3; ++i) {
        ModBSP_Sub(corner[i + 1], corner[i], edgedir[i]);
        Vec3_Normalize(edgedir[i]);
        ModBSP_Cross(normal, edgedir[i], edgenormal[i]);
        // With the normal taken as cb x ba, the edge normals point out of the triangle, so the
        // center is over it when it lies inside all three edges. Swapping the order of either
        // cross product turns the test around.
        over = over && ModBSP_Dot(search->center, edgenormal[i]) < ModBSP_Dot(corner[i], edgenormal[i]);
    }
    if (over) {
        // d is signed, so a center behind the triangle is pushed through to its front. With radius
        // 16, d of 4 moves it by 12 and d of -4 by 20; both end 16 in front.
        if (std::fabs(d) < search->bestdist) {
            search->bestdist = std::fabs(d);
            for (int k = 0; k < 3; ++k)
                search->nudge[k] = normal[k] * (search->radius - d);
        }
        return;
    }
    for (int i = 0; i < 3; ++i) {
        const float f = ModBSP_Dot(search->center, edgedir[i]);
        float p[3];
        ModBSP_Sub(search->center, corner[i], p);
        // When the center projects between the edge's ends, the nearest point lies on the edge,
        // and removing the part of p along the edge leaves the perpendicular offset. Otherwise
        // corner i is tried.
        if (ModBSP_Dot(corner[i], edgedir[i]) <= f && f <= ModBSP_Dot(corner[i + 1], edgedir[i])) {
            const float along = ModBSP_Dot(p, edgedir[i]);
            for (int k = 0; k < 3; ++k)
                p[k] -= edgedir[i][k] * along;
            ModBSP_TakeNudge(search, p, ModBSP_Length(p));
            ++i;
        } else {
            ModBSP_TakeNudge(search, p, ModBSP_Length(p));
        }
    }
}

void ModBSP_NonSolidLeaf(nonsolidsearch_t *search, const bsp_leaf_t *leaf)
{
    const model_t *model = search->model;
    const model_mesh_t &mesh = model->surfmesh;
    for (int i = 0; i < leaf->numleafsurfaces; ++i) {
        const model_surface_t *surface = model->data_surfaces + leaf->firstleafsurface[i];
        if (!surface->texture || !(surface->texture->supercontents & SUPERCONTENTS_SOLID))
            continue;
        const int *element = mesh.data_element3i + 3 * surface->num_firsttriangle;
        for (int t = 0; t < surface->num_triangles; ++t, element += 3)
            ModBSP_NonSolidTriangle(search, mesh.data_vertex3f + 3 * element[0], mesh.data_vertex3f + 3 * element[1],
                                    mesh.data_vertex3f + 3 * element[2]);
    }
}

void ModBSP_NonSolid_Recursive(nonsolidsearch_t *search, const bsp_nodehead_t *head)
{
    while (head->plane) {
        const bsp_node_t *node = AsNode(head);
        const float d = ModBSP_PlaneValue(node->plane, search->center) - node->plane->dist;
        if (d >= -search->bestdist)
            ModBSP_NonSolid_Recursive(search, node->children[0]);
        // bestdist is read again because the front side may have shrunk it. With bestdist 16 and d
        // 10 both sides are due, but a hit at 5 in front makes the back side unnecessary.
        if (d > search->bestdist)
            return;
        head = node->children[1];
    }
    ModBSP_NonSolidLeaf(search, AsLeaf(head));
}

} // namespace

void Mod_BSP_InstallQueries(model_t *model)
{
    model_brush_t &brush = model->brush;
    brush.GetPVS = Mod_BSP_GetPVS;
    brush.FatPVS = Mod_BSP_FatPVS;
    brush.BoxTouchingPVS = Mod_BSP_BoxTouchingPVS;
    brush.BoxTouchingLeafPVS = Mod_BSP_BoxTouchingLeafPVS;
    brush.BoxTouchingVisibleLeafs = Mod_BSP_BoxTouchingVisibleLeafs;
    brush.FindBoxClusters = Mod_BSP_FindBoxClusters;
    brush.LightPoint = Mod_BSP_LightPoint;
    brush.FindNonSolidLocation = Mod_BSP_FindNonSolidLocation;
    brush.PointInLeaf = Mod_BSP_PointInLeaf;
    brush.AmbientSoundLevelsForPoint = nullptr;
    brush.RoundUpToHullSize = nullptr;
}

const bsp_nodehead_t *Mod_BSP_HeadNode(const model_t *model)
{
    const model_brush_t &brush = model->brush;
    const int head = brush.z1.hulls[0].firstclipnode;
    // A Z2 sub-model may be one leaf, head -1 - leaf.
    if (head < 0)
        return brush.data_leafs + (-1 - head);
    if (brush.num_nodes)
        return brush.data_nodes + head;
    return brush.num_leafs ? brush.data_leafs : nullptr;
}

bsp_leaf_t *Mod_BSP_PointInLeaf(model_t *model, const float *p)
{
    return model ? const_cast<bsp_leaf_t *>(ModBSP_LeafOfPoint(model, p)) : nullptr;
}

// The row lies inside the model's own visibility data and is not a copy, so callers must neither
// write to it nor free it. Unlike Mod_BSP_PointInLeaf, this needs a non-null model.
unsigned char *Mod_BSP_GetPVS(model_t *model, const float *p)
{
    const bsp_leaf_t *leaf = ModBSP_LeafOfPoint(model, p);
    return leaf ? const_cast<unsigned char *>(ModBSP_ClusterRow(model, leaf->clusterindex)) : nullptr;
}

int Mod_BSP_FatPVS(model_t *model, const float *org, float radius, unsigned char *pvsbuffer, int pvsbufferlength,
                   bool merge)
{
    // The lower bound of 0 keeps a negative buffer length from turning into a huge size in the
    // memset calls.
    const int bytes = std::max(0, std::min(model->brush.num_pvsclusterbytes, pvsbufferlength));
    if (r_novis.integer || r_trippy.integer || !model->brush.num_pvsclusters) {
        std::memset(pvsbuffer, 255, std::size_t(bytes));
        return bytes;
    }
    const bsp_leaf_t *leaf = ModBSP_LeafOfPoint(model, org);
    if (!leaf || !ModBSP_ClusterRow(model, leaf->clusterindex)) {
        std::memset(pvsbuffer, 255, std::size_t(bytes));
        return bytes;
    }
    // When merging, the buffer must already hold valid bits, from a clear or an earlier call.
    if (!merge)
        std::memset(pvsbuffer, 0, std::size_t(bytes));
    ModBSP_FatPVS_Recursive(model, Mod_BSP_HeadNode(model), org, radius, pvsbuffer, bytes);
    return bytes;
}

int Mod_BSP_BoxTouchingPVS(model_t *model, const unsigned char *pvs, const float *mins, const float *maxs)
{
    // Without clusters nothing can be ruled out, so the box counts as visible.
    if (!model->brush.num_pvsclusters)
        return 1;
    return ModBSP_BoxWalk(model, mins, maxs, [&](const bsp_leaf_t *leaf) { return ModBSP_Bit(pvs, leaf->clusterindex); });
}

int Mod_BSP_BoxTouchingLeafPVS(model_t *model, const unsigned char *pvs, const float *mins, const float *maxs)
{
    if (!model->brush.num_leafs)
        return 1;
    return ModBSP_BoxWalk(model, mins, maxs,
                          [&](const bsp_leaf_t *leaf) { return ModBSP_Bit(pvs, ModBSP_LeafNumber(model, leaf)); });
}

int Mod_BSP_BoxTouchingVisibleLeafs(model_t *model, const unsigned char *visibleleafs, const float *mins,
                                    const float *maxs)
{
    if (!model->brush.num_leafs)
        return 1;
    return ModBSP_BoxWalk(model, mins, maxs,
                          [&](const bsp_leaf_t *leaf) { return visibleleafs[ModBSP_LeafNumber(model, leaf)] != 0; });
}

int Mod_BSP_FindBoxClusters(model_t *model, const float *mins, const float *maxs, int maxclusters, int *clusterlist)
{
    if (!model->brush.num_pvsclusters)
        return -1;
    int count = 0;
    const int result = ModBSP_BoxWalk(model, mins, maxs, [&](const bsp_leaf_t *leaf) {
        // Counting goes on after the list is full: with room for 4 and 6 leafs touched, 4 are
        // written and 6 returned, so callers must limit their reads to maxclusters. Leafs sharing
        // a cluster repeat its index, and a leaf outside every cluster writes a negative one.
        if (count < maxclusters)
            clusterlist[count] = leaf->clusterindex;
        ++count;
        return false;
    });
    return result < 0 ? -1 : count;
}

void Mod_BSP_LightPoint(model_t *model, const float *p, float *ambientcolor, float *diffusecolor,
                        float *diffusenormal)
{
    diffusenormal[0] = 0;
    diffusenormal[1] = 0;
    diffusenormal[2] = 1;
    const bsp_nodehead_t *head = Mod_BSP_HeadNode(model);
    // A map without baked light is lit fully. These colors are assigned, while the search below
    // adds to what the caller put in ambientcolor.
    if (!model->brush.z1.lightdata || !head) {
        ambientcolor[0] = ambientcolor[1] = ambientcolor[2] = 1;
        diffusecolor[0] = diffusecolor[1] = diffusecolor[2] = 0;
        return;
    }
    // Starting an eighth of a unit up lets a point on the floor, or a hair below it, still cross
    // the floor's plane.
    ModBSP_LightPoint_Recursive(model, head, p, p[2] + 0.125f, p[2] - 65536.0f, ambientcolor);
}

void Mod_BSP_FindNonSolidLocation(model_t *model, const float *in, float *out, float radius)
{
    const bsp_nodehead_t *head = model ? Mod_BSP_HeadNode(model) : nullptr;
    if (!head) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        return;
    }
    nonsolidsearch_t search;
    search.model = model;
    search.radius = radius;
    std::copy(in, in + 3, search.center);
    // Leaving one triangle can push the point against another, so the search repeats, at most ten
    // times. If the last pass still found something near, the position it reached is used as it
    // is.
    for (int pass = 0; pass < 10; ++pass) {
        search.nudge[0] = search.nudge[1] = search.nudge[2] = 0;
        search.bestdist = radius;
        for (int k = 0; k < 3; ++k) {
            search.absmin[k] = search.center[k] - (radius + 1);
            search.absmax[k] = search.center[k] + (radius + 1);
        }
        ModBSP_NonSolid_Recursive(&search, head);
        for (int k = 0; k < 3; ++k)
            search.center[k] += search.nudge[k];
        // Nothing came nearer than radius, so the nudge is zero and another pass would find the
        // same.
        if (search.bestdist >= radius)
            break;
    }
    std::copy(search.center, search.center + 3, out);
}
