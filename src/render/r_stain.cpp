// r_stain.cpp - stain spheres painted into surface stain maps.
#include "render/r_stain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "client/client.h"
#include "models/model_bsp_query.h"
#include "models/model_shared.h"
#include "render/r_entity.h"
#include "render/r_view.h"

namespace {

// Size of the per-column table that R_Stain_Surface keeps on the stack. A surface with more sample
// columns is skipped whole and reports no change: an extent of 4095 gives 255 + 1 = 256 columns,
// and 4096 is one too many.
constexpr int R_STAIN_MAXCOLUMNS = 256;

// A sample coordinate as an int; anything beyond 2^20 (NaN included) lies
// far outside every surface, and the clamp keeps the conversion defined.
int R_Stain_Coordinate(float value)
{
    if (value > R_STAIN_MAXRADIUS)
        return int(R_STAIN_MAXRADIUS);
    // A NaN fails both comparisons and so takes the last return, -1048576.
    if (value > -R_STAIN_MAXRADIUS)
        return int(value);
    return -int(R_STAIN_MAXRADIUS);
}

std::int64_t R_Stain_Square(std::int64_t v)
{
    return v * v;
}

float R_Stain_PlaneDistance(const bsp_plane_t *plane, const float origin[3])
{
    // Plane types 0 to 2 are axis-aligned, so one component of the origin stands in for the whole
    // dot product.
    const float along = plane->type < 3 ? origin[plane->type]
                                        : origin[0] * plane->normal[0] + origin[1] * plane->normal[1] +
                                              origin[2] * plane->normal[2];
    return along - plane->dist;
}

// Paints the samples of one surface within the sphere; true when any changed.
bool R_Stain_Surface(const model_surface_t &surface, const float impact[3], float d, float radius,
                     const r_staincolour_t &colour)
{
    const mod_lightmapinfo_t *info = surface.lightmapinfo;
    const int smax = (info->extents[0] >> 4) + 1, tmax = (info->extents[1] >> 4) + 1;
    if (smax > R_STAIN_MAXCOLUMNS)
        return false;
    const float *vs = info->texinfo->vecs[0], *vt = info->texinfo->vecs[1];
    const int s0 = R_Stain_Coordinate(impact[0] * vs[0] + impact[1] * vs[1] + impact[2] * vs[2] + vs[3] -
                                      float(info->texturemins[0]));
    const int t0 = R_Stain_Coordinate(impact[0] * vt[0] + impact[1] * vt[1] + impact[2] * vt[2] + vt[3] -
                                      float(info->texturemins[1]));
    // Distance from the impact point to the sample rectangle, zero inside it. With s0 = -10, ds is
    // 10; with s0 = 20 and three columns it is 0.
    const std::int64_t ds = std::clamp(s0, 0, smax * 16) - s0, dt = std::clamp(t0, 0, tmax * 16) - t0;
    const float r2 = radius * radius, d2 = d * d;
    // Truncation keeps this early out loose: with radius 10 a sum of 100.5 still passes, and the
    // sample tests below settle it.
    if (std::trunc(float(R_Stain_Square(ds) + R_Stain_Square(dt)) + d2) > r2)
        return false;
    float column[R_STAIN_MAXCOLUMNS];
    for (int s = 0; s < smax; ++s)
        column[s] = float(R_Stain_Square(std::int64_t(s0) - 16 * s)) + d2;
    const float m = r2 - d2, k = 1 / radius;
    bool stained = false;
    std::uint8_t *bytes = info->stainsamples;
    for (int t = 0; t < tmax; ++t, bytes += 3 * smax) {
        const float td2 = float(R_Stain_Square(std::int64_t(t0) - 16 * t));
        // m is what the plane distance leaves of the squared radius, so a row at or beyond it has
        // no sample inside the sphere.
        if (m <= td2)
            continue;
        for (int s = 0; s < smax; ++s) {
            if (r2 - td2 <= column[s])
                continue;
            // One random weight serves all four components, so colour and alpha come from the same
            // point between the two colours.
            const float w = (float(std::rand()) + 0.5f) * (1.0f / 2147483648.0f);
            // Opacity falls linearly from the centre to nothing at the radius: at distance 5 of
            // 10, an alpha of 1 becomes 0.5.
            const float alpha = (1 - std::sqrt(column[s] + td2) * k) * (colour.delta[3] * w + colour.base[3]);
            if (alpha < 1.0f / 64.0f)
                continue;
            const float a = std::min(alpha, 1.0f);
            std::uint8_t *b = bytes + 3 * s;
            // Moves each byte towards the colour by the fraction a: 200 towards 100 at 0.5 gives
            // 150. The cap at 1 keeps it from overshooting.
            for (int c = 0; c < 3; ++c)
                b[c] = std::uint8_t(int((colour.delta[c] * w + colour.base[c] - b[c]) * a + b[c]));
            stained = true;
        }
    }
    return stained;
}

void R_Stain_Node(const bsp_node_t *node, model_t *model, const float origin[3], float d, float radius,
                  const r_staincolour_t &colour)
{
    const bsp_plane_t *plane = node->plane;
    const float impact[3] = {origin[0] - plane->normal[0] * d, origin[1] - plane->normal[1] * d,
                             origin[2] - plane->normal[2] * d};
    for (int i = node->firstsurface; i < node->firstsurface + node->numsurfaces; ++i) {
        const model_surface_t &surface = model->data_surfaces[i];
        if (surface.lightmapinfo && surface.lightmapinfo->stainsamples &&
            R_Stain_Surface(surface, impact, d, radius, colour))
            model->brush.lightmapupdateflags[i] = 1;
    }
}

void R_Stain_Walk(model_t *model, const float origin[3], const r_staincolour_t &colour, float radius)
{
    R_Stain_ApplyNode(Mod_BSP_HeadNode(model), model, origin, colour, radius);
}

}  // namespace

void R_Stain_ApplyNode(const bsp_nodehead_t *node, model_t *model, const float origin[3],
                       const r_staincolour_t &colour, float radius)
{
    // A null plane marks a leaf, which ends the walk; the cast to a node is valid only after this
    // test.
    while (node && node->plane) {
        const auto *n = static_cast<const bsp_node_t *>(node);
        const float d = R_Stain_PlaneDistance(n->plane, origin);
        if (d > radius) {
            node = n->children[0];
            continue;
        }
        if (d < -radius) {
            node = n->children[1];
            continue;
        }
        R_Stain_Node(n, model, origin, d, radius, colour);
        const bsp_nodehead_t *front = n->children[0], *back = n->children[1];
        // Recursion is spent only on a real fork. A single remaining child continues in the loop,
        // which keeps the stack shallow.
        if (front->plane && back->plane) {
            R_Stain_ApplyNode(front, model, origin, colour, radius);
            node = back;
        } else {
            node = front->plane ? front : back->plane ? back : nullptr;
        }
    }
}

void R_Stain_Apply(const float origin[3], float radius, int red1, int green1, int blue1, int alpha1, int red2,
                   int green2, int blue2, int alpha2)
{
    model_t *world = cl.worldmodel;
    if (!world || !world->brush.num_nodes || !R_View_WorldHasLightData(world))
        return;
    // Radii of zero and below pass but paint nothing: with zero the row test skips each row, and a
    // negative one sends the walk down a single side at every node.
    if (!std::isfinite(origin[0]) || !std::isfinite(origin[1]) || !std::isfinite(origin[2]) ||
        !std::isfinite(radius) || radius > R_STAIN_MAXRADIUS)
        return;
    r_staincolour_t colour;
    const int first[4] = {red1, green1, blue1, alpha1}, second[4] = {red2, green2, blue2, alpha2};
    for (int c = 0; c < 4; ++c) {
        const float scale = c == 3 ? 1.0f / 64.0f : 1.0f;
        colour.base[c] = float(first[c]) * scale;
        colour.delta[c] = float(second[c] - first[c]) * scale;
    }
    R_Stain_Walk(world, origin, colour, radius);
    for (int i = 0; i < cl.num_brush_entities; ++i) {
        const render_entity_t &ent = cl.entities[cl.brush_entities[i]].render;
        model_t *model = ent.model;
        if (!model || model->name[0] != '*' || !model->brush.num_nodes)
            continue;
        // The walk compares the origin with the model's own planes, so it has to be in model space
        // first; the radius goes over unscaled.
        float local[3];
        Mat4_TransformPoint(&ent.world_to_model, origin, local);
        R_Stain_Walk(model, local, colour, radius);
    }
}
