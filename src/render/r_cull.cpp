// r_cull.cpp - the view's frustum and box culling.
#include "render/r_cull.h"

#include <cmath>

#include "core/mathlib.h"
#include "core/matrixlib.h"
#include "models/model_brush.h"
#include "render/gl_rmain.h"
#include "render/r_vec3.h"

namespace {

// Turns the current view into inward-facing planes and tests boxes against them.
// R_View_BuildFrustum fills r_refdef.view with four sides, built in the perspective or the
// orthographic way from shared edge factors, then adds the near plane and an enabled clip plane.
// The box tests read those planes together with their sign bits, so the frustum has to be built
// for a view before its boxes are tested.
constexpr float R_FRUSTUM_CORNERDIST = 1024;

struct r_edgefactors_t {
    float left = 1, right = -1, top = 1, bottom = -1;
};

// Expresses each scissor edge as a multiple of the half extent along left or up, so left is
// positive. With a viewport at x 0, width 640, and a scissor at x 160, width 320, left is 1 -
// 320/640 = 0.5 and right is 1 - 960/640 = -0.5.
r_edgefactors_t R_View_EdgeFactors(const int *scissor)
{
    if (!scissor)
        return {};
    const r_viewport_t &v = r_refdef.view.viewport;
    const float vx = float(v.x), vy = float(v.y), vw = float(v.width), vh = float(v.height);
    const float sx = float(scissor[0]), sy = float(scissor[1]), sw = float(scissor[2]), sh = float(scissor[3]);
    return {.left = 1 - 2 * (sx - vx) / vw, .right = 1 - 2 * (sx - vx + sw) / vw,
            .top = 2 * (sy - vy + sh) / vh - 1, .bottom = 2 * (sy - vy) / vh - 1};
}

// A plane through the eye with the given normal, normalised (a zero normal
// stays zero and culls nothing in front of the eye).
void R_View_SetPlane(plane_t &plane, const float normal[3], const float eye[3])
{
    const float length = std::sqrt(R_Dot(normal, normal));
    const float scale = length > 0 ? 1 / length : 0;
    for (int k = 0; k < 3; ++k)
        plane.normal[k] = normal[k] * scale;
    plane.dist = R_Dot(plane.normal, eye);
}

void R_View_PerspectiveSides(const r_edgefactors_t &e, const vec3_t f, const vec3_t l, const vec3_t u,
                             const vec3_t eye)
{
    render_view_t &view = r_refdef.view;
    const float x = R_FRUSTUM_CORNERDIST * view.tan_half_fov_x, y = R_FRUSTUM_CORNERDIST * view.tan_half_fov_y;
    vec3_t c[4];
    const float sides[4][2] = {{e.right, e.bottom}, {e.left, e.bottom}, {e.right, e.top}, {e.left, e.top}};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k)
            c[i][k] = R_FRUSTUM_CORNERDIST * f[k] + sides[i][0] * x * l[k] + sides[i][1] * y * u[k];
    // Corners 0 to 3 are right-bottom, left-bottom, right-top and left-top. The order within a
    // pair decides which way the cross product points: right top crossed with right bottom gives a
    // normal towards the middle of the view.
    const int pairs[4][2] = {{2, 0}, {1, 3}, {0, 1}, {3, 2}};
    vec3_t fl;
    R_Cross(f, l, fl);
    const float sign = R_Dot(u, fl) < 0 ? -1.0f : 1.0f;      // a mirrored camera
    for (int i = 0; i < 4; ++i) {
        vec3_t n;
        R_Cross(c[pairs[i][0]], c[pairs[i][1]], n);
        for (float &component : n)
            component *= sign;
        R_View_SetPlane(view.planes[i], n, eye);
        R_MulAdd(eye, 1, c[i], view.corners[i]);
    }
}

// The four sides of the box eye +- ortho_half_x along left, +- ortho_half_y
// along up, inward; the scissor factors narrow them as they do a frustum.
void R_View_OrthoSides(const r_edgefactors_t &e, const vec3_t l, const vec3_t u, const vec3_t eye)
{
    render_view_t &view = r_refdef.view;
    const struct { const float *axis; float sign, edge, half; } sides[4] = {
        {l, 1, e.right, view.ortho_half_x},     // right: inward is +left
        {l, -1, e.left, view.ortho_half_x},     // left: inward is -left
        {u, 1, e.bottom, view.ortho_half_y},    // bottom: inward is +up
        {u, -1, e.top, view.ortho_half_y},      // top: inward is -up
    };
    for (int i = 0; i < 4; ++i) {
        plane_t &p = view.planes[i];
        for (int k = 0; k < 3; ++k)
            p.normal[k] = sides[i].sign * sides[i].axis[k];
        // The side lies edge x half along the axis from the eye.
        vec3_t point;
        // With the eye at the origin, a half size of 100 and a right factor of -1, the point is
        // -100 along left and the plane keeps whatever has a left coordinate of -100 or more.
        R_MulAdd(eye, sides[i].edge * sides[i].half, sides[i].axis, point);
        p.dist = R_Dot(p.normal, point);
    }
}

}  // namespace

void R_View_BuildFrustum(const int *scissor)
{
    render_view_t &view = r_refdef.view;
    const r_edgefactors_t edges = R_View_EdgeFactors(scissor);
    vec3_t f, l, u, eye;
    Mat4_ToVectors(&view.camera_matrix, f, l, u, eye);
    if (view.perspective)
        R_View_PerspectiveSides(edges, f, l, u, eye);
    else
        R_View_OrthoSides(edges, l, u, eye);
    plane_t &nearplane = view.planes[4];
    for (int k = 0; k < 3; ++k)
        nearplane.normal[k] = f[k];
    nearplane.dist = R_Dot(f, eye) + float(r_refdef.near_clip);
    view.plane_count = 5;
    if (view.clip_enabled) {
        view.planes[5] = view.clip_plane;
        view.plane_count = 6;
    }
    // The box test picks corners by sign bits, so this runs after the last normal is in place, the
    // clip plane's included.
    for (int i = 0; i < view.plane_count; ++i)
        Plane_SetTypeAndSignbits(&view.planes[i]);
}

// Tests one corner per plane, the one farthest along the normal; if even that lies behind, the
// whole box does. For normal (1, 0, 0) and dist 10, a box ending at x 8 is culled and one ending
// at x 10 is kept. A box outside the view but not wholly behind a single plane is also kept.
bool R_IsBoxCulledByPlanes(const float *mins, const float *maxs, int count, const plane_t *planes)
{
    if (r_trippy.integer)
        return false;
    for (int i = 0; i < count; ++i) {
        const plane_t &p = planes[i];
        const int s = p.signbits;
        const float corner = p.normal[0] * (s & 1 ? mins[0] : maxs[0]) + p.normal[1] * (s & 2 ? mins[1] : maxs[1]) +
                             p.normal[2] * (s & 4 ? mins[2] : maxs[2]);
        if (p.dist > corner)
            return true;
    }
    return false;
}

bool R_View_IsBoxCulled(const float *mins, const float *maxs)
{
    return R_IsBoxCulledByPlanes(mins, maxs, r_refdef.view.plane_count, r_refdef.view.planes);
}
