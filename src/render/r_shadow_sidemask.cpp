// r_shadow_sidemask.cpp - the cube sides a box or a triangle reaches. A point
// lies on the side of its largest coordinate; in each plane of two axes the
// diagonals a = c and a = -c split that choice, so a shape wholly on one side
// of a diagonal keeps only the two sides of that half (and both of the third
// axis, which the plane does not decide).
#include "render/r_shadow_sidemask.h"

#include <cmath>

#include "core/matrixlib.h"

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
