// mathlib.h - vectors, Euler angles, planes and boxes, the reciprocal table
// and the 128-bit random number generator.
//
// World axes: +x forward at yaw 0, +y left, +z up. Angles are pitch, yaw, roll
// in degrees; a positive pitch looks down, yaw turns counter-clockwise seen
// from above, roll turns about the forward axis.
#pragma once
#include <cstddef>
#include <cstdint>

using vec3_t = float[3];
using vec3d_t = double[3];
static_assert(sizeof(vec3_t) == 12);

// Degrees to radians and back, both taken in double precision.
constexpr double MATH_DEG2RAD = 0.017453292519943295;
constexpr double MATH_RAD2DEG = 57.29577951308232;

constexpr int PLANE_X = 0;                 // types 0 to 2: the normal is exactly +1 on that axis
constexpr int PLANE_Y = 1;
constexpr int PLANE_Z = 2;
constexpr int PLANE_NONAXIAL = 3;

// The plane holds the points p with normal . p == dist.
struct plane_t {
    vec3_t normal = {};
    float dist = 0;
    int type = 0;                          // PLANE_X, PLANE_Y, PLANE_Z or PLANE_NONAXIAL
    int signbits = 0;                      // bit i set when normal[i] < 0
};
static_assert(sizeof(plane_t) == 24);
static_assert(offsetof(plane_t, dist) == 12);
static_assert(offsetof(plane_t, type) == 16);
static_assert(offsetof(plane_t, signbits) == 20);

// The 128-bit number s0*2^96 + s1*2^64 + s2*2^32 + s3; s3 is odd once seeded.
struct rand128_t {
    std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
};
static_assert(sizeof(rand128_t) == 16);
static_assert(offsetof(rand128_t, s3) == 12);

constexpr int MATH_RECIPROCALS = 4096;
extern float math_reciprocals[MATH_RECIPROCALS];  // [0] = 0, [i] = 1/i

void Math_InitReciprocals();

// Angles and vectors. Every output may be null and is then not computed.
void Angles_ToVectors(const vec3_t angles, vec3_t forward, vec3_t right, vec3_t up);
void Angles_ToVectorsFLU(const vec3_t angles, vec3_t forward, vec3_t left, vec3_t up);
// Shows pitch within +-maxangle degrees by vertical shearing instead of rotation.
void Angles_ToVectorsYShear(const vec3_t angles, vec3_t forward, vec3_t left, vec3_t up, double maxangle);
// Angles in [0, 360) from a forward vector and an optional up vector (for the
// roll); a non-zero flippitch negates the pitch first.
void Angles_FromVectors(vec3_t angles, const vec3_t forward, const vec3_t up, int flippitch);
void Vec3_RightUpFromForward(const vec3_t forward, vec3_t right, vec3_t up);
void Vec3d_RightUpFromForward(const vec3d_t forward, vec3d_t right, vec3d_t up);
// Right-hand rule about a unit axis through the origin.
void Vec3_RotateAroundAxis(vec3_t out, const vec3_t axis, const vec3_t point, float degrees);
float Vec3_Normalize(vec3_t v);
// The plain decimal number that begins at text, or 0: not hexadecimal, an infinity or a NaN.
float Math_ReadDecimal(const char *text);
void Vec3_FromString(const char *text, vec3_t out);
void Bounds_FromPoints(vec3_t mins, vec3_t maxs, int count, const vec3_t *points);
float Bounds_Radius(const vec3_t mins, const vec3_t maxs);
float Bounds_RadiusFromOrigin(const vec3_t mins, const vec3_t maxs, const vec3_t origin);
// Row-major products; out must be neither a nor b. The 3x4 form treats each
// operand as a 4x4 matrix whose last row is (0, 0, 0, 1).
void Mat3_Concat(const float a[3][3], const float b[3][3], float out[3][3]);
void Mat3x4_Concat(const float a[3][4], const float b[3][4], float out[3][4]);

// Planes and boxes.
void Plane_SetTypeAndSignbits(plane_t *plane);
// 1 when the box lies in front, 2 behind, 3 across the plane.
int Plane_BoxOnSide(const vec3_t mins, const vec3_t maxs, const plane_t *plane);
void Plane_BoxCorners(const vec3_t mins, const vec3_t maxs, const plane_t *plane, vec3_t first, vec3_t second);
void Normal_BoxCorners(const vec3_t mins, const vec3_t maxs, const vec3_t normal, vec3_t first, vec3_t second);
void Plane_BoxDistances(const vec3_t mins, const vec3_t maxs, const plane_t *plane, float *first, float *second);
void Normal_BoxDots(const vec3_t mins, const vec3_t maxs, const vec3_t normal, float *first, float *second);

// Numbers.
std::uint32_t Math_CeilPowerOfTwo(std::uint32_t n);  // 0 when n is above 2^31
int Math_WrapToInt(int n, double x);

// Random numbers from a state the caller owns.
void Rand128_Seed(rand128_t *state, std::uint32_t s0, std::uint32_t s1, std::uint32_t s2, std::uint32_t s3);
std::uint64_t Rand128_Next64(rand128_t *state);
float Rand128_UnitFloat(rand128_t *state);
float Rand128_SignedFloat(rand128_t *state);
float Rand128_RangeFloat(rand128_t *state, float min, float max);
int Rand128_RangeInt(rand128_t *state, int min, int max);  // in [min, max) when max > min
