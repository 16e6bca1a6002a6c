// mathlib.cpp - vectors, angles, planes, boxes and the random number generator.
#include "core/mathlib.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <numbers>

// Does arithmetic on vectors, angles, planes and boxes, and steps a 128-bit multiplicative random
// generator. Results go to storage the caller passes in; the shared state is the reciprocal table,
// which holds zeros until Math_InitReciprocals has run. The plane tests rely on type and signbits,
// so Plane_SetTypeAndSignbits must run again after a normal changes. Each draw advances the
// caller's rand128_t, which has to be seeded first.
float math_reciprocals[MATH_RECIPROCALS];

void Math_InitReciprocals()
{
    math_reciprocals[0] = 0;
    for (int i = 1; i < MATH_RECIPROCALS; i++)
        math_reciprocals[i] = 1.0f / float(i);
}

static void Vec3_Set(float *v, double x, double y, double z)
{
    v[0] = float(x);
    v[1] = float(y);
    v[2] = float(z);
}

// Shared body of the right and left forms: side is right times sidesign.
static void Angles_ToVectorsSided(const vec3_t angles, vec3_t forward, vec3_t side, vec3_t up, double sidesign)
{
    const double pitch = angles[0] * MATH_DEG2RAD, yaw = angles[1] * MATH_DEG2RAD;
    const double sy = std::sin(yaw), cy = std::cos(yaw);
    const double sp = std::sin(pitch), cp = std::cos(pitch);
    if (forward)
        Vec3_Set(forward, cp * cy, cp * sy, -sp);
    if (!side && !up)
        return;
    // With roll 0, sr is 0 and cr is 1, so the long products reduce to the short forms in the else
    // branch.
    if (angles[2] != 0) {
        const double roll = angles[2] * MATH_DEG2RAD;
        const double sr = std::sin(roll), cr = std::cos(roll);
        if (side)
            Vec3_Set(side, sidesign * (-sr * sp * cy + cr * sy), sidesign * (-sr * sp * sy - cr * cy),
                     sidesign * (-sr * cp));
        if (up)
            Vec3_Set(up, cr * sp * cy + sr * sy, cr * sp * sy - sr * cy, cr * cp);
    } else {
        if (side)
            Vec3_Set(side, sidesign * sy, -sidesign * cy, 0);
        if (up)
            Vec3_Set(up, sp * cy, sp * sy, cp);
    }
}

void Angles_ToVectors(const vec3_t angles, vec3_t forward, vec3_t right, vec3_t up)
{
    Angles_ToVectorsSided(angles, forward, right, up, 1);
}

void Angles_ToVectorsFLU(const vec3_t angles, vec3_t forward, vec3_t left, vec3_t up)
{
    Angles_ToVectorsSided(angles, forward, left, up, -1);
}

void Angles_ToVectorsYShear(const vec3_t angles, vec3_t forward, vec3_t left, vec3_t up, double maxangle)
{
    const double m = maxangle * MATH_DEG2RAD;
    const double pitch = angles[0] * MATH_DEG2RAD, yaw = angles[1] * MATH_DEG2RAD;
    const double cm = std::cos(m);
    const double sp = std::sin(pitch), cp = std::cos(pitch);
    const double sy = std::sin(yaw), cy = std::cos(yaw);
    double h, v, f, e;
    // For maxangle from 0 to 90, true while pitch is less than maxangle from level. Up stays
    // vertical and only forward tilts: pitch 45, yaw 0 and maxangle 60 give (1, 0, -1), not a unit
    // vector.
    if (std::fabs(cp) > cm) {
        // Within the sheared range the forward vector keeps a unit horizontal part.
        h = 1;
        v = -std::tan(pitch);
        f = 0;
        e = 1;
    } else {
        // Past the limit these terms take over without a jump: at pitch equal to maxangle g is 1 /
        // cm, so h is 1, v is -t, f is 0 and e is 1, as above. The root stays real because cp is
        // at most cm in size.
        const double t = std::tan(m);
        const double g = std::fabs(sp) * t + std::sqrt(1 - (t * cp) * (t * cp));
        h = cp * g;
        const double f0 = sp > 0 ? sp * g - t : sp * g + t;
        v = -sp * g;
        const double k = cm * cm / ((h * h - f0 * v) / (h * h + v * v));
        f = f0 * k;
        e = k * h;
    }
    if (forward)
        Vec3_Set(forward, h * cy, h * sy, v);
    if (!left && !up)
        return;
    if (angles[2] != 0) {
        const double roll = angles[2] * MATH_DEG2RAD;
        const double sr = std::sin(roll), cr = std::cos(roll);
        if (left)
            Vec3_Set(left, cy * f * sr - sy * cr, sy * f * sr + cy * cr, e * sr);
        if (up)
            Vec3_Set(up, cy * f * cr + sy * sr, sy * f * cr - cy * sr, e * cr);
    } else {
        if (left)
            Vec3_Set(left, -sy, cy, 0);
        if (up)
            Vec3_Set(up, f * cy, f * sy, e);
    }
}

void Angles_FromVectors(vec3_t angles, const vec3_t forward, const vec3_t up, int flippitch)
{
    const double fx = forward[0], fy = forward[1], fz = forward[2];
    double pitch, yaw, roll = 0;
    // A vertical or zero forward has no horizontal direction to give a yaw, so the other branches
    // take it from up, or use 0, and leave roll at 0.
    if (fx != 0 || fy != 0) {
        yaw = std::atan2(fy, fx);
        pitch = -std::atan2(fz, std::sqrt(fx * fx + fy * fy));
        if (up) {
            const float sp = float(std::sin(pitch)), cp = float(std::cos(pitch));
            const float sy = float(std::sin(yaw)), cy = float(std::cos(yaw));
            // Roll is the angle of up between the left and up axes that this pitch and yaw have
            // without roll. It is converted to degrees here, since the conversions below cover
            // only pitch and yaw.
            roll = -std::atan2(double(-sy * up[0] + cy * up[1]),
                               double(sp * cy * up[0] + sp * sy * up[1] + cp * up[2])) * MATH_RAD2DEG;
        }
    } else if (fz > 0) {
        pitch = -std::numbers::pi / 2;
        // Looking straight up, an unrolled up vector points backward, hence the negation; looking
        // down it points forward.
        yaw = up ? std::atan2(-double(up[1]), -double(up[0])) : 0;
    } else {
        pitch = std::numbers::pi / 2;
        yaw = up ? std::atan2(double(up[1]), double(up[0])) : 0;
    }
    pitch *= MATH_RAD2DEG;
    yaw *= MATH_RAD2DEG;
    if (flippitch)
        pitch = -pitch;
    Vec3_Set(angles, pitch < 0 ? pitch + 360 : pitch, yaw < 0 ? yaw + 360 : yaw, roll < 0 ? roll + 360 : roll);
}

// Lengths and their reciprocals in single precision whatever the component type.
template <typename T> static float Vec3_NormalizeT(T *v)
{
    const float length = std::sqrt(float(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    // A zero vector has no direction: it is left unchanged and 0 is returned. (3, 4, 0) returns 5
    // and becomes (0.6, 0.8, 0).
    if (length != 0) {
        const float scale = 1.0f / length;
        v[0] *= scale;
        v[1] *= scale;
        v[2] *= scale;
    }
    return length;
}

float Vec3_Normalize(vec3_t v)
{
    return Vec3_NormalizeT(v);
}

template <typename T> static void Vec3_RightUpFromForwardT(const T *f, T *right, T *up)
{
    // A vertical forward would make both vectors below zero. The fixed axes are those of yaw 0:
    // straight up gives up (-1, 0, 0).
    if (f[0] == 0 && f[1] == 0) {
        right[0] = 0;
        right[1] = -1;
        right[2] = 0;
        up[0] = f[2] > 0 ? -1 : 1;
        up[1] = 0;
        up[2] = 0;
        return;
    }
    // f is read again for up after this write, so right must not share its storage.
    right[0] = f[1];
    right[1] = -f[0];
    right[2] = 0;
    Vec3_NormalizeT(right);
    // The cross product of the unscaled right with f; its z is a sum of squares and so not
    // negative.
    up[0] = -f[2] * f[0];
    up[1] = -f[2] * f[1];
    up[2] = f[0] * f[0] + f[1] * f[1];
    Vec3_NormalizeT(up);
}

void Vec3_RightUpFromForward(const vec3_t forward, vec3_t right, vec3_t up)
{
    Vec3_RightUpFromForwardT(forward, right, up);
}

void Vec3d_RightUpFromForward(const vec3d_t forward, vec3d_t right, vec3d_t up)
{
    Vec3_RightUpFromForwardT(forward, right, up);
}

// Rodrigues' formula: p cos a + (k x p) sin a + k (k . p)(1 - cos a).
void Vec3_RotateAroundAxis(vec3_t out, const vec3_t axis, const vec3_t point, float degrees)
{
    const float a = degrees * 0.017453292f;
    const float s = std::sin(a), c = std::cos(a);
    const float along = (axis[0] * point[0] + axis[1] * point[1] + axis[2] * point[2]) * (1 - c);
    // Computed before out is written, so out may be the same array as point. Axis (0, 0, 1), point
    // (1, 0, 0) and 90 degrees give (0, 1, 0).
    const float cross[3] = {
        axis[1] * point[2] - axis[2] * point[1],
        axis[2] * point[0] - axis[0] * point[2],
        axis[0] * point[1] - axis[1] * point[0],
    };
    for (int i = 0; i < 3; i++)
        out[i] = point[i] * c + cross[i] * s + axis[i] * along;
}

static bool Vec3_IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

static bool Vec3_IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The plain decimal number that begins at p, or 0. strtod also takes
// hexadecimal, infinities and NaNs; those are not numbers here, and a "0x"
// prefix reads as its decimal 0.
float Math_ReadDecimal(const char *p)
{
    const char *mantissa = p + (*p == '+' || *p == '-');
    const bool hexadecimal = mantissa[0] == '0' && (mantissa[1] == 'x' || mantissa[1] == 'X');
    // Screens the first characters before strtod sees them: "-.5" and "1e3" pass, while ".", "inf"
    // and a leading blank give 0.
    const bool decimal = Vec3_IsDigit(mantissa[0]) ? !hexadecimal : mantissa[0] == '.' && Vec3_IsDigit(mantissa[1]);
    return decimal ? float(std::strtod(p, nullptr)) : 0.0f;
}

void Vec3_FromString(const char *text, vec3_t out)
{
    out[0] = out[1] = out[2] = 0;
    const char *p = text;
    if (*p == '\'')
        p++;
    for (int i = 0; i < 3; i++) {
        while (Vec3_IsBlank(*p))
            p++;
        out[i] = Math_ReadDecimal(p);
        // A result of 0 may be a written zero or no number at all; a sign or digit at p counts as
        // written, and reading goes on.
        if (out[i] == 0 && *p != '+' && *p != '-' && !Vec3_IsDigit(*p))
            return;
        // A closing quote ends the text: the next read finds no number there.
        while (*p && *p != '\'' && !Vec3_IsBlank(*p))
            p++;
    }
}

void Bounds_FromPoints(vec3_t mins, vec3_t maxs, int count, const vec3_t *points)
{
    assert(count >= 1);
    for (int j = 0; j < 3; j++)
        mins[j] = maxs[j] = points[0][j];
    for (int i = 1; i < count; i++) {
        for (int j = 0; j < 3; j++) {
            mins[j] = std::min(mins[j], points[i][j]);
            maxs[j] = std::max(maxs[j], points[i][j]);
        }
    }
}

float Bounds_RadiusFromOrigin(const vec3_t mins, const vec3_t maxs, const vec3_t origin)
{
    float sum = 0;
    for (int i = 0; i < 3; i++) {
        const float lo = mins[i] - origin[i], hi = maxs[i] - origin[i];
        // The farther side on each axis leads to the farthest corner. Sides at -1 and 2 on each
        // axis add 4 three times, a radius of about 3.46.
        sum += std::max(lo * lo, hi * hi);
    }
    return std::sqrt(sum);
}

float Bounds_Radius(const vec3_t mins, const vec3_t maxs)
{
    const vec3_t origin = {0, 0, 0};
    return Bounds_RadiusFromOrigin(mins, maxs, origin);
}

void Mat3_Concat(const float a[3][3], const float b[3][3], float out[3][3])
{
    assert(out != a && out != b);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
}

void Mat3x4_Concat(const float a[3][4], const float b[3][4], float out[3][4])
{
    assert(out != a && out != b);
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 4; j++)
            out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
        out[i][3] += a[i][3];
    }
}

static int Normal_Signbits(const vec3_t normal)
{
    return (normal[0] < 0) | (normal[1] < 0) << 1 | (normal[2] < 0) << 2;
}

void Plane_SetTypeAndSignbits(plane_t *plane)
{
    const float *n = plane->normal;
    // Only an exact +1 is axial. A normal of -1 must stay non-axial, because the axial shortcuts
    // compare box sides with dist without a sign.
    plane->type = n[0] == 1.0f ? PLANE_X : n[1] == 1.0f ? PLANE_Y : n[2] == 1.0f ? PLANE_Z : PLANE_NONAXIAL;
    plane->signbits = Normal_Signbits(n);
}

// The corners farthest along and against a normal whose negative components
// are the set bits of signbits: per axis the front corner takes maxs where the
// component is not negative, mins where it is.
static void Box_Corners(const vec3_t mins, const vec3_t maxs, int signbits, vec3_t front, vec3_t back)
{
    // Indexed by the sign bit: normal (0.6, -0.8, 0) has signbits 2, so front is (maxs x, mins y,
    // maxs z) and back the opposite corner.
    const float *const sides[2] = {maxs, mins};
    for (int i = 0; i < 3; i++) {
        const int negative = signbits >> i & 1;
        front[i] = sides[negative][i];
        back[i] = sides[negative ^ 1][i];
    }
}

static float Vec3_Dot(const vec3_t a, const vec3_t b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

int Plane_BoxOnSide(const vec3_t mins, const vec3_t maxs, const plane_t *plane)
{
    if (plane->type < PLANE_NONAXIAL) {
        const int a = plane->type;
        // The type doubles as the axis index. For a box from 0 to 10 on that axis, dist 5 gives 3,
        // dist 0 gives 1 and dist 11 gives 2; touching from behind, at dist 10, gives 3.
        return (maxs[a] >= plane->dist) | (mins[a] < plane->dist) << 1;
    }
    vec3_t front, back;
    Box_Corners(mins, maxs, plane->signbits, front, back);
    return (Vec3_Dot(plane->normal, front) >= plane->dist) | (Vec3_Dot(plane->normal, back) < plane->dist) << 1;
}

void Plane_BoxCorners(const vec3_t mins, const vec3_t maxs, const plane_t *plane, vec3_t first, vec3_t second)
{
    if (plane->type < PLANE_NONAXIAL) {
        const int a = plane->type;
        first[0] = first[1] = first[2] = 0;
        second[0] = second[1] = second[2] = 0;
        first[a] = mins[a];
        second[a] = maxs[a];
        return;
    }
    Box_Corners(mins, maxs, plane->signbits, first, second);
}

void Normal_BoxCorners(const vec3_t mins, const vec3_t maxs, const vec3_t normal, vec3_t first, vec3_t second)
{
    Box_Corners(mins, maxs, Normal_Signbits(normal), first, second);
}

void Plane_BoxDistances(const vec3_t mins, const vec3_t maxs, const plane_t *plane, float *first, float *second)
{
    if (plane->type < PLANE_NONAXIAL) {
        const int a = plane->type;
        *first = mins[a] - plane->dist;
        *second = maxs[a] - plane->dist;
        return;
    }
    vec3_t front, back;
    Box_Corners(mins, maxs, plane->signbits, front, back);
    *first = Vec3_Dot(plane->normal, front) - plane->dist;
    *second = Vec3_Dot(plane->normal, back) - plane->dist;
}

void Normal_BoxDots(const vec3_t mins, const vec3_t maxs, const vec3_t normal, float *first, float *second)
{
    vec3_t front, back;
    Normal_BoxCorners(mins, maxs, normal, front, back);
    *first = Vec3_Dot(normal, front);
    *second = Vec3_Dot(normal, back);
}

std::uint32_t Math_CeilPowerOfTwo(std::uint32_t n)
{
    // std::bit_ceil is undefined when the result does not fit, hence the guard. 0 gives 1 and 5
    // gives 8.
    return n > 0x80000000u ? 0 : std::bit_ceil(n);
}

int Math_WrapToInt(int n, double x)
{
    if (n == 0)
        return int(x);
    // floor rounds toward minus infinity, so a negative x wraps up into the range: n 360 and x -30
    // give 330.
    return int(x - std::floor(x / n) * n);
}

// Setting the lowest bit keeps the state from being zero, which the multiplication could never
// leave.
void Rand128_Seed(rand128_t *state, std::uint32_t s0, std::uint32_t s1, std::uint32_t s2, std::uint32_t s3)
{
    *state = {s0, s1, s2, s3 | 1};
}

// state = state * M modulo 2^128.
static void Rand128_Step(rand128_t *state)
{
    using u128 = unsigned __int128;
    // Joined from two halves because there is no 128-bit literal. The multiplier is odd, so an odd
    // state stays odd.
    constexpr u128 multiplier = u128(0x12E15E35B500F16Eull) << 64 | 0x2E714EB2B37916A5ull;
    const u128 s = u128(state->s0) << 96 | u128(state->s1) << 64 | u128(state->s2) << 32 | state->s3;
    const u128 n = s * multiplier;
    *state = {std::uint32_t(n >> 96), std::uint32_t(n >> 64), std::uint32_t(n >> 32), std::uint32_t(n)};
}

std::uint64_t Rand128_Next64(rand128_t *state)
{
    Rand128_Step(state);
    return std::uint64_t(state->s3) << 32 | state->s2;
}

float Rand128_UnitFloat(rand128_t *state)
{
    // Rounding to float can take the largest integers up to 2^64, so 1 itself can be returned.
    return float(Rand128_Next64(state)) * 0x1p-64f;
}

float Rand128_SignedFloat(rand128_t *state)
{
    return float(std::int64_t(Rand128_Next64(state))) * 0x1p-63f;
}

float Rand128_RangeFloat(rand128_t *state, float min, float max)
{
    return min + (max - min) * Rand128_UnitFloat(state);
}

int Rand128_RangeInt(rand128_t *state, int min, int max)
{
    Rand128_Step(state);
    // Drops the lowest bit, which is always 1 in a seeded state, leaving 0 to 2^31 - 1.
    const std::int64_t q = state->s3 >> 1;
    // The 64-bit difference holds for any two ints, and its product with q still fits. Min 1, max
    // 7 and q 2^30 give 1 + 3 = 4.
    return min + int(q * (std::int64_t(max) - min) >> 31);
}
