// gl_backend_viewport.cpp - viewport builders, the current viewport and box
// scissors.
#include "gfx/gl_backend_viewport.h"

#include <algorithm>
#include <cmath>

#include "gfx/gl_backend.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "render/gl_rmain.h"
#include "render/r_matrix.h"
#include "softrast/vxsoftrast.h"

// Builds viewports, makes one current and works out screen rectangles for boxes. An
// R_Viewport_Init function fills an r_viewport_t with a pixel rectangle, a view matrix taken from
// the inverse camera and a projection; R_SetViewport then copies it into gl_matrices and passes it
// to the render path. R_ScissorForBBox instead reads the viewport stored in r_refdef.view and
// projects points through the same matrices. Matrices are indexed row first, with translation in
// column 3, and the eye looks along its negative z axis.
constinit gl_matrixstate_t gl_matrices = {};

// Eye axes of each face in camera-space axes, one row per eye axis. The cube
// faces look along +x, -x, +y, -y, +z, -z.
constexpr mat4_t r_viewport_cubeside[6] = {
    {{{0, 0, -1, 0}, {0, -1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 0, 1}}},
    {{{0, 0, 1, 0}, {0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}}},
    {{{1, 0, 0, 0}, {0, 0, 1, 0}, {0, -1, 0, 0}, {0, 0, 0, 1}}},
    {{{1, 0, 0, 0}, {0, 0, -1, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}}},
    {{{1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}},
    {{{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
};
// Same order of directions, but the two faces of an axis share their right and up rows and differ
// only in the sign of the last one: the first two both take z as right and y as up. One face of
// each pair is therefore a mirror image.
constexpr mat4_t r_viewport_rectsides[6] = {
    {{{0, 0, 1, 0}, {0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 0, 1}}},
    {{{0, 0, 1, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}}},
    {{{1, 0, 0, 0}, {0, 0, 1, 0}, {0, -1, 0, 0}, {0, 0, 0, 1}}},
    {{{1, 0, 0, 0}, {0, 0, 1, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}}},
    {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}},
    {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
};

// Clears the whole structure first, so the builders write only the nonzero matrix elements. Depth
// runs from z = 0 over a range of 1, which R_Viewport_ProjectToScreen uses.
static void R_Viewport_Begin(r_viewport_t *v, const mat4_t *cameramatrix, int x, int y, int width, int height,
                             int type)
{
    *v = {};
    v->cameramatrix = *cameramatrix;
    v->x = x;
    v->y = y;
    v->z = 0;
    v->width = width;
    v->height = height;
    v->depth = 1;
    v->type = type;
}

// view := face * inverse(camera).
static void R_Viewport_SetViewFrom(r_viewport_t *v, const mat4_t *face)
{
    mat4_t inverse;
    Mat4_InvertFull(&inverse, &v->cameramatrix);
    Mat4_Concat(&v->viewmatrix, face, &inverse);
}

// Zero gives 0, so a plane with no tilt along an axis adds nothing for that axis.
static float R_Viewport_Sign(float value)
{
    return value > 0 ? 1.0f : value < 0 ? -1.0f : 0.0f;
}

// Replaces the near plane by a world plane, from the projection as the
// builder left it, so that a reflected view clips at the water surface.
static void R_Viewport_ApplyNearClipPlane(r_viewport_t *v, const float *plane)
{
    float (&p)[4][4] = v->projectmatrix.m;
    const vec3_t normal = {plane[0], plane[1], plane[2]};
    // The point of the plane nearest the world origin, given a unit normal: (0, 0, 1, -5) yields
    // (0, 0, 5).
    const vec3_t onplane = {-plane[3] * plane[0], -plane[3] * plane[1], -plane[3] * plane[2]};
    vec3_t c, point;
    Mat4_TransformDirection(&v->viewmatrix, normal, c);
    Mat4_TransformPoint(&v->viewmatrix, onplane, point);
    const float dist = point[0] * c[0] + point[1] * c[1] + point[2] * c[2];
    // Scales the plane so that the far corner of the frustum opposite it keeps its depth. The old
    // p[2][2] and p[2][3] are read here, before they are overwritten. As a check, near 1 and far 3
    // give -2 and -3; the ordinary near plane, c = (0, 0, -1) with dist 1, gives k = 2/3 and f =
    // 3, and so -2 and -3 again.
    const float k = R_Viewport_Sign(c[0]) / p[0][0] * c[0] + R_Viewport_Sign(c[1]) / p[1][1] * c[1] - c[2] -
                    (p[2][2] + 1) / p[2][3] * dist;
    const float f = 2 / k;
    // With the bottom row at (0, 0, -1, 0), a point on the plane now gets clip z = -w, the near
    // limit.
    p[2][0] = c[0] * f;
    p[2][1] = c[1] * f;
    p[2][2] = c[2] * f + 1;
    p[2][3] = -dist * f;
}

// Ends every builder: the oblique plane, then v_flipped where it applies.
static void R_Viewport_Finish(r_viewport_t *v, const float *nearplane, bool flippable)
{
    if (nearplane)
        R_Viewport_ApplyNearClipPlane(v, nearplane);
    // Negating the first row mirrors the picture left to right. It follows the oblique plane
    // because that step divides by p[0][0] and needs its original sign.
    if (flippable && v_flipped.integer)
        for (float &element : v->projectmatrix.m[0])
            element = -element;
}

// Maps x1..x2 and y1..y2 onto -1..1: with 0 and 640, p[0][0] is 0.003125 and p[0][3] is -1, so 640
// lands on 1. Each pair of limits must differ, or the divisions fail. The view is the plain
// inverse of the camera, without the change of axes that perspective views make.
void R_Viewport_InitOrtho(r_viewport_t *v, const mat4_t *cameramatrix, int x, int y, int width, int height,
                          float x1, float y1, float x2, float y2, float zNear, float zFar, const float *nearplane)
{
    R_Viewport_Begin(v, cameramatrix, x, y, width, height, R_VIEWPORTTYPE_ORTHO);
    Mat4_InvertFull(&v->viewmatrix, cameramatrix);
    float (&p)[4][4] = v->projectmatrix.m;
    p[0][0] = 2 / (x2 - x1);
    p[1][1] = 2 / (y2 - y1);
    p[2][2] = -2 / (zFar - zNear);
    p[0][3] = -(x2 + x1) / (x2 - x1);
    p[1][3] = -(y2 + y1) / (y2 - y1);
    p[2][3] = -(zFar + zNear) / (zFar - zNear);
    p[3][3] = 1;
    v->screentodepth[0] = -zFar / (zFar - zNear);
    v->screentodepth[1] = zFar * zNear / (zFar - zNear);
    R_Viewport_Finish(v, nearplane, false);
}

// Camera space (x forward, y left, z up) to eye space (x right, y up, z back).
static mat4_t R_Viewport_CameraToEye()
{
    mat4_t basis;
    // The turn about z acts on a vector first: forward (1, 0, 0) becomes (0, 1, 0), and the turn
    // about x then makes it (0, 0, -1).
    Mat4_CreateRotate(&basis, -90, 1, 0, 0);
    Mat4_ConcatRotate(&basis, 90, 0, 0, 1);
    return basis;
}

static void R_Viewport_BeginPerspective(r_viewport_t *v, const mat4_t *cameramatrix, int x, int y, int width,
                                        int height, int type, float frustumx, float frustumy)
{
    R_Viewport_Begin(v, cameramatrix, x, y, width, height, type);
    const mat4_t basis = R_Viewport_CameraToEye();
    R_Viewport_SetViewFrom(v, &basis);
    // The frustum values are tangents of half the view angle, so 1 means 90 degrees, and they must
    // not be 0. The -1 in the bottom row makes w the distance in front of the eye.
    v->projectmatrix.m[0][0] = 1 / frustumx;
    v->projectmatrix.m[1][1] = 1 / frustumy;
    v->projectmatrix.m[3][2] = -1;
}

// Stores what is needed to turn a depth value back into a distance, [1] / (-[0] - depth). Near 1
// and far 3 give -1.5 and 1.5: depth 0 returns 1 and depth 1 returns 3. It must run before
// R_Viewport_Finish, which may replace the elements it reads.
static void R_Viewport_SetScreenToDepth(r_viewport_t *v)
{
    v->screentodepth[0] = (v->projectmatrix.m[2][2] + 1) / 2 - 1;
    v->screentodepth[1] = -v->projectmatrix.m[2][3] / 2;
}

void R_Viewport_InitPerspective(r_viewport_t *v, const mat4_t *cameramatrix, int x, int y, int width, int height,
                                float frustumx, float frustumy, float zNear, float zFar, const float *nearplane)
{
    R_Viewport_BeginPerspective(v, cameramatrix, x, y, width, height, R_VIEWPORTTYPE_PERSPECTIVE, frustumx,
                                frustumy);
    v->projectmatrix.m[2][2] = -(zFar + zNear) / (zFar - zNear);
    v->projectmatrix.m[2][3] = -2 * zNear * zFar / (zFar - zNear);
    R_Viewport_SetScreenToDepth(v);
    R_Viewport_Finish(v, nearplane, true);
}

void R_Viewport_InitPerspectiveInfinite(r_viewport_t *v, const mat4_t *cameramatrix, int x, int y, int width,
                                        int height, float frustumx, float frustumy, float zNear,
                                        const float *nearplane)
{
    // Just short of 1, so that depth stays below 1 however far a point is.
    constexpr float nudge = 1.0f - 1.0f / (1 << 23);
    R_Viewport_BeginPerspective(v, cameramatrix, x, y, width, height, R_VIEWPORTTYPE_PERSPECTIVE_INFINITEFARCLIP,
                                frustumx, frustumy);
    // The finite projection with zFar taken to infinity, where the elements tend to -1 and -2 *
    // zNear, both scaled by nudge.
    v->projectmatrix.m[2][2] = -nudge;
    v->projectmatrix.m[2][3] = -2 * zNear * nudge;
    R_Viewport_SetScreenToDepth(v);
    R_Viewport_Finish(v, nearplane, true);
}

// A square frustum of scale 1 / tangent of half the view, for side views.
static void R_Viewport_SetSideProjection(r_viewport_t *v, float scale, float nearclip, float farclip)
{
    float (&p)[4][4] = v->projectmatrix.m;
    p[0][0] = scale;
    p[1][1] = scale;
    p[2][2] = -(farclip + nearclip) / (farclip - nearclip);
    p[3][2] = -1;
    p[2][3] = -2 * nearclip * farclip / (farclip - nearclip);
}

void R_Viewport_InitCubeSideView(r_viewport_t *v, const mat4_t *cameramatrix, int side, int size, float nearclip,
                                 float farclip, const float *nearplane)
{
    R_Viewport_Begin(v, cameramatrix, 0, 0, size, size, R_VIEWPORTTYPE_PERSPECTIVECUBESIDE);
    R_Viewport_SetViewFrom(v, &r_viewport_cubeside[side]);
    // Scale 1 is a 90-degree view, so the six sides meet without gap or overlap. side must be 0 to
    // 5, as it indexes the table directly.
    R_Viewport_SetSideProjection(v, 1, nearclip, farclip);
    R_Viewport_Finish(v, nearplane, false);
}

// With size 256, side 3 lies 256 pixels right and 256 down the y offset. A border of 2 gives a
// scale of 254 / 256, so the 90-degree edge falls 127 pixels from the centre of a half-width of
// 128, leaving one border pixel on each side.
void R_Viewport_InitRectSideView(r_viewport_t *v, const mat4_t *cameramatrix, int side, int size, int border,
                                 float nearclip, float farclip, const float *nearplane, int offsetx, int offsety)
{
    // Two faces a row in the atlas.
    R_Viewport_Begin(v, cameramatrix, offsetx + (side & 1 ? size : 0), offsety + size * (side / 2), size, size,
                     R_VIEWPORTTYPE_PERSPECTIVECUBESIDE);
    R_Viewport_SetViewFrom(v, &r_viewport_rectsides[side]);
    // Widened so that border pixels lie outside the 90-degree view.
    R_Viewport_SetSideProjection(v, float(size - border) / float(size), nearclip, farclip);
    R_Viewport_Finish(v, nearplane, false);
}

// Fixed function takes the projection here, column by column as glLoadMatrixf expects. The other
// paths receive only the pixel rectangle, and the matrices wait in gl_matrices.
static void R_SetViewport_Device(const r_viewport_t *v)
{
    switch (GL_PathGroup(vid.renderpath)) {
    case GL_PATH_FIXED: {
        float projection[16];
        Mat4_ToFloatArrayColumnMajor(&v->projectmatrix, projection);
        gl_entry.glViewport(v->x, v->y, v->width, v->height);
        gl_entry.glMatrixMode(GL_PROJECTION);
        gl_entry.glLoadMatrixf(projection);
        gl_entry.glMatrixMode(GL_MODELVIEW);
        CHECKGLERROR;
        break;
    }
    case GL_PATH_GLSL:
        gl_entry.glViewport(v->x, v->y, v->width, v->height);
        CHECKGLERROR;
        break;
    case GL_PATH_SOFT: VXSOFTRAST_Viewport(v->x, v->y, v->width, v->height); break;
    case GL_PATH_NONE: break;
    }
}

void R_SetViewport(const r_viewport_t *v)
{
    gl_matrices.viewport = *v;
    // The same condition under which the perspective builders negate x. That flip reverses the
    // winding of triangles, so culling has to swap faces along with it.
    GL_SetMirrorState(v_flipped.integer && (v->type == R_VIEWPORTTYPE_PERSPECTIVE ||
                                            v->type == R_VIEWPORTTYPE_PERSPECTIVE_INFINITEFARCLIP));
    gl_matrices.viewmatrix = v->viewmatrix;
    gl_matrices.projectmatrix = v->projectmatrix;
    R_SetViewport_Device(v);
    // The model matrix keeps its value but the view beneath it is new, so it is marked changed and
    // set again. A copy is passed so that the argument does not point into the state being
    // updated.
    gl_matrices.modelmatrixchanged = true;
    const mat4_t model = gl_matrices.modelmatrix;
    R_SetEntityMatrix(&model);
}

void R_Viewport_ProjectToScreen(const r_viewport_t *v, const float in[4], float out[4])
{
    float eye[4], clip[4];
    Mat4_Transform4(&v->viewmatrix, in, eye);
    Mat4_Transform4(&v->projectmatrix, eye, clip);
    // w must not be 0. A point behind the eye has a negative w and would land on the wrong side of
    // the screen, which is why R_ScissorForBBox cuts the box at the near plane first.
    const float w = clip[3];
    out[0] = v->x + v->width * (clip[0] / w + 1.0f) * 0.5f;
    out[1] = v->y + v->height * (clip[1] / w + 1.0f) * 0.5f;
    out[2] = v->z + v->depth * (clip[2] / w + 1.0f) * 0.5f;
    out[3] = w;
}

// The parts of the box on or in front of the near plane: its corners there
// and the points where its edges cross the plane. Returns how many; 0 when
// the box lies wholly behind the plane.
static int R_ScissorForBBox_Points(const float *mins, const float *maxs, const plane_t &nearplane,
                                   float points[20][3])
{
    // Bits 0, 1 and 2 of a corner number choose the maximum in x, y and z, so the ends of an edge
    // differ in one bit: 1 and 3 differ in y. Eight corners and twelve edges bound the result to
    // the 20 points provided.
    constexpr int edges[12][2] = {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {4, 5}, {4, 6},
                                  {5, 7}, {6, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    float corners[8][3], dist[8];
    int count = 0;
    for (int i = 0; i < 8; ++i) {
        corners[i][0] = i & 1 ? maxs[0] : mins[0];
        corners[i][1] = i & 2 ? maxs[1] : mins[1];
        corners[i][2] = i & 4 ? maxs[2] : mins[2];
        dist[i] = nearplane.dist - (nearplane.normal[0] * corners[i][0] + nearplane.normal[1] * corners[i][1] +
                                    nearplane.normal[2] * corners[i][2]);
        if (dist[i] <= 0)
            std::copy_n(corners[i], 3, points[count++]);
    }
    // With all corners on one side no edge crosses the plane.
    if (count == 0 || count == 8)
        return count;
    for (const auto &edge : edges) {
        const int a = edge[0], b = edge[1];
        if ((dist[a] > 0) == (dist[b] > 0))
            continue;
        // One distance is positive and the other is not, so the divisor cannot be 0. Distances of
        // 1 and -3 put the crossing a quarter of the way from a to b.
        const float fraction = dist[a] / (dist[a] - dist[b]);
        for (int axis = 0; axis < 3; ++axis)
            points[count][axis] = corners[a][axis] + (corners[b][axis] - corners[a][axis]) * fraction;
        ++count;
    }
    return count;
}

// Returns true when the box cannot be seen, so the caller can skip it; false leaves in scissor the
// rectangle to draw in.
bool R_ScissorForBBox(const float *mins, const float *maxs, int *scissor)
{
    const render_view_t &view = r_refdef.view;
    const r_viewport_t &viewport = view.viewport;
    // The whole viewport is the starting answer, and it stands when the eye is inside the box,
    // which may then cover the entire view.
    scissor[0] = viewport.x;
    scissor[1] = viewport.y;
    scissor[2] = viewport.width;
    scissor[3] = viewport.height;
    const float *origin = view.eye;
    if (origin[0] >= mins[0] && origin[0] <= maxs[0] && origin[1] >= mins[1] && origin[1] <= maxs[1] &&
        origin[2] >= mins[2] && origin[2] <= maxs[2])
        return false;
    float points[20][3];
    const int count = R_ScissorForBBox_Points(mins, maxs, view.planes[4], points);
    if (!count)
        return true;
    float lowx = 0, lowy = 0, highx = 0, highy = 0;
    for (int i = 0; i < count; ++i) {
        const float in[4] = {points[i][0], points[i][1], points[i][2], 1};
        float out[4];
        R_Viewport_ProjectToScreen(&viewport, in, out);
        lowx = i ? std::min(lowx, out[0]) : out[0];
        lowy = i ? std::min(lowy, out[1]) : out[1];
        highx = i ? std::max(highx, out[0]) : out[0];
        highy = i ? std::max(highy, out[1]) : out[1];
    }
    // Grown by about a pixel on each side to allow for rounding, then held to the viewport: a
    // range of 10.6 to 20.3 becomes 9 to 21.
    const int x1 = std::max(viewport.x, int(lowx - 1));
    const int y1 = std::max(viewport.y, int(lowy - 1));
    const int x2 = std::min(viewport.x + viewport.width, int(highx + 1));
    const int y2 = std::min(viewport.y + viewport.height, int(highy + 1));
    // Nothing is left after the clamp, so the box lies beside the viewport.
    if (x2 <= x1 || y2 <= y1)
        return true;
    scissor[0] = x1;
    scissor[1] = y1;
    scissor[2] = x2 - x1;
    scissor[3] = y2 - y1;
    return false;
}
