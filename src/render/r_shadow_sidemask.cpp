// r_shadow_sidemask.cpp - the cube sides a box or a triangle reaches. A point
// lies on the side of its largest coordinate; in each plane of two axes the
// diagonals a = c and a = -c split that choice, so a shape wholly on one side
// of a diagonal keeps only the two sides of that half (and both of the third
// axis, which the plane does not decide). Also the side marks of a compiled
// light's casters and its shadow-map mesh grouped by side.
#include "render/r_shadow_sidemask.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "core/matrixlib.h"
#include "models/model_mesh.h"
#include "render/gl_rmain.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_volume.h"
#include "render/r_vec3.h"

namespace {

constexpr int R_Shadow_Positive(int axis)
{
    return 1 << (2 * axis);
}

constexpr int R_Shadow_Negative(int axis)
{
    return 2 << (2 * axis);
}

constexpr int R_Shadow_BothSides(int axis)
{
    return 3 << (2 * axis);
}

// The half of the a = -c diagonal a sum a + c lies in.
inline int R_Shadow_SumSides(float sum, int a, int c)
{
    return sum >= 0 ? R_Shadow_Positive(a) | R_Shadow_Positive(c) : R_Shadow_Negative(a) | R_Shadow_Negative(c);
}

// The half of the a = c diagonal a difference a - c lies in.
inline int R_Shadow_DifferenceSides(float difference, int a, int c)
{
    return difference >= 0 ? R_Shadow_Positive(a) | R_Shadow_Negative(c)
                           : R_Shadow_Negative(a) | R_Shadow_Positive(c);
}

// Clear of a diagonal by more than the bias, measured along the other one.
inline bool R_Shadow_Clear(float across, float along, float bias)
{
    return std::fabs(across) > bias * std::fabs(along);
}

// The sides a light-space box from lo to hi keeps in the plane of axes A
// and C; the axes are template arguments so that every index is constant.
template <int A, int C, int Z>
int R_Shadow_BoxPairMask(const float lo[3], const float hi[3], float bias)
{
    // The extremes of a + c and of a - c over the box.
    const float s1 = hi[A] + hi[C], s2 = lo[A] + lo[C], d1 = hi[A] - lo[C], d2 = lo[A] - hi[C];
    // Selects instead of branches: random boxes mispredict every test.
    const bool sumclear = R_Shadow_Clear(s1, d1, bias) & R_Shadow_Clear(s2, d2, bias);
    const bool differenceclear = R_Shadow_Clear(d1, s1, bias) & R_Shadow_Clear(d2, s2, bias);
    const int sums = R_Shadow_BothSides(Z) | R_Shadow_SumSides(s1, A, C) | R_Shadow_SumSides(s2, A, C);
    const int differences =
        R_Shadow_BothSides(Z) | R_Shadow_DifferenceSides(d1, A, C) | R_Shadow_DifferenceSides(d2, A, C);
    return (sumclear ? sums : R_SHADOW_ALLSIDES) & (differenceclear ? differences : R_SHADOW_ALLSIDES);
}

// The same for the three corners of a triangle.
template <int A, int C, int Z>
int R_Shadow_TrianglePairMask(const float *const points[3], float bias)
{
    bool sumclear = true, differenceclear = true;
    int sums = R_Shadow_BothSides(Z), differences = R_Shadow_BothSides(Z);
    for (int i = 0; i < 3; ++i) {
        const float s = points[i][A] + points[i][C], d = points[i][A] - points[i][C];
        sumclear &= R_Shadow_Clear(s, d, bias);
        differenceclear &= R_Shadow_Clear(d, s, bias);
        sums |= R_Shadow_SumSides(s, A, C);
        differences |= R_Shadow_DifferenceSides(d, A, C);
    }
    return (sumclear ? sums : R_SHADOW_ALLSIDES) & (differenceclear ? differences : R_SHADOW_ALLSIDES);
}

bool R_Shadow_BoxInside(const float mins[3], const float maxs[3], const float outermins[3], const float outermaxs[3])
{
    for (int k = 0; k < 3; ++k)
        if (mins[k] < outermins[k] || maxs[k] > outermaxs[k])
            return false;
    return true;
}

// On every axis the triangle's extent overlaps the box's, strictly.
bool R_Shadow_TriangleOverlapsBox(const float *a, const float *b, const float *c, const float mins[3],
                                  const float maxs[3])
{
    for (int k = 0; k < 3; ++k)
        if (std::min({a[k], b[k], c[k]}) >= maxs[k] || std::max({a[k], b[k], c[k]}) <= mins[k])
            return false;
    return true;
}

// 1 when the triangle faces the light: a point light in front of it, or a
// direction running into its front.
int R_Shadow_TriangleFacing(const float *a, const float *b, const float *c, const float origin[3],
                            const float *direction)
{
    const float u[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]}, w[3] = {c[0] - b[0], c[1] - b[1], c[2] - b[2]};
    float n[3];
    R_Cross(u, w, n);
    if (direction)
        return R_Dot(n, direction) < 0;
    const float tolight[3] = {origin[0] - a[0], origin[1] - a[1], origin[2] - a[2]};
    return R_Dot(n, tolight) > 0;
}

}  // namespace

int R_Shadow_BoxSideMask(const float mins[3], const float maxs[3], const mat4_t *worldtolight,
                         const mat4_t *absolute, float bias)
{
    float centre[3], half[3];
    for (int k = 0; k < 3; ++k) {
        centre[k] = (mins[k] + maxs[k]) * 0.5f;
        half[k] = (maxs[k] - mins[k]) * 0.5f;
    }
    float lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        const float *m = worldtolight->m[k], *r = absolute->m[k];
        const float p = m[0] * centre[0] + m[1] * centre[1] + m[2] * centre[2] + m[3];
        const float h = r[0] * half[0] + r[1] * half[1] + r[2] * half[2];
        lo[k] = p - h;
        hi[k] = p + h;
    }
    return R_Shadow_BoxPairMask<0, 1, 2>(lo, hi, bias) & R_Shadow_BoxPairMask<1, 2, 0>(lo, hi, bias) &
           R_Shadow_BoxPairMask<2, 0, 1>(lo, hi, bias);
}

int R_Shadow_TriangleSideMask(const float p0[3], const float p1[3], const float p2[3], float bias)
{
    const float *const points[3] = {p0, p1, p2};
    return R_Shadow_TrianglePairMask<0, 1, 2>(points, bias) & R_Shadow_TrianglePairMask<1, 2, 0>(points, bias) &
           R_Shadow_TrianglePairMask<2, 0, 1>(points, bias);
}

int R_Shadow_MarkTriangleSides(int firsttriangle, int numtris, const float *vertex3f, const int *element3i,
                               const mat4_t *worldtolight, const float origin[3], const float *direction,
                               const float lightmins[3], const float lightmaxs[3], const float surfacemins[3],
                               const float surfacemaxs[3], int *sidetotals)
{
    if (!R_BoxesTouch(surfacemins, surfacemaxs, lightmins, lightmaxs))
        return 0;
    const float bias = float(r_shadow.border) / float(r_shadow.maxsidesize - r_shadow.border);
    const bool inside = R_Shadow_BoxInside(surfacemins, surfacemaxs, lightmins, lightmaxs);
    const int casting = r_shadow_frontsidecasting.integer;
    int outmask = 0;
    const int end = firsttriangle + numtris;
    for (int t = firsttriangle; t < end; ++t) {
        const int *e = element3i + 3 * t;
        const float *a = vertex3f + 3 * e[0], *b = vertex3f + 3 * e[1], *c = vertex3f + 3 * e[2];
        if (!inside && !R_Shadow_TriangleOverlapsBox(a, b, c, lightmins, lightmaxs))
            continue;
        if (R_Shadow_TriangleFacing(a, b, c, origin, direction) != casting)
            continue;
        float la[3], lb[3], lc[3];
        Mat4_TransformPoint(worldtolight, a, la);
        Mat4_TransformPoint(worldtolight, b, lb);
        Mat4_TransformPoint(worldtolight, c, lc);
        const int mask = R_Shadow_TriangleSideMask(la, lb, lc, bias);
        outmask |= mask;
        if (!sidetotals)
            continue;
        for (int side = 0; side < 6; ++side)
            sidetotals[side] += (mask >> side) & 1;
        R_Shadow_AppendSide(t, mask);
    }
    return outmask;
}

void R_Shadow_AddSideTrianglesToMesh(int numverts, int, const float *vertex3f, const int *element3i,
                                     int numsidelist, const int sidetotals[6], const unsigned char *sidearray,
                                     const int *sidelist)
{
    rt_light_t *light = r_shadow_compilingrtlight;
    if (!light || !numverts || !numsidelist)
        return;
    shadowmesh_t *mesh = light->static_meshchain_shadow_shadowmap;
    assert(mesh);
    int total = 0, filled[6];
    for (int side = 0; side < 6; ++side) {
        mesh->sideoffsets[side] = filled[side] = total;
        mesh->sidetotals[side] = sidetotals[side];
        total += sidetotals[side];
    }
    R_Shadow_ResizeShadowArrays(0, total, 1, 1);
    int *out = r_shadow_volume.shadowelements;
    for (int i = 0; i < numsidelist; ++i) {
        const int *e = element3i + 3 * sidelist[i];
        for (int side = 0; side < 6; ++side) {
            if (!(sidearray[i] & (1 << side)))
                continue;
            assert(filled[side] < mesh->sideoffsets[side] + sidetotals[side]);
            std::copy_n(e, 3, out + 3 * filled[side]++);
        }
    }
    Mod_ShadowMesh_AddMesh(r_main_mempool, mesh, nullptr, nullptr, nullptr, vertex3f, nullptr, nullptr, nullptr,
                           nullptr, total, out);
}
