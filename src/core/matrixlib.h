// matrixlib.h - mat4_t, the one transform type: products, inverses, blends,
// construction, array forms, compact poses and transforms.
//
// m[row][column], stored row by row. Columns 0, 1 and 2 of rows 0 to 2 are the
// forward, left and up axes, column 3 the origin; row 3 is (0, 0, 0, 1) for
// every affine transform. Points are column vectors, so a*b applies b first.
// Unless noted, out comes first and must not be an input of a product.
#pragma once
#include <cstdint>

#include "core/mathlib.h"

struct mat4_t {
    float m[4][4] = {};
};
static_assert(sizeof(mat4_t) == 64);

// Compact pose: origin x, y, z times a factor, then quaternion x, y, z, w times
// 32767 with w never positive.
constexpr int MAT4_SHORTPOSE = 7;

void Mat4_Copy(mat4_t *out, const mat4_t *in);
void Mat4_CopyRotateOnly(mat4_t *out, const mat4_t *in);
void Mat4_CopyTranslateOnly(mat4_t *out, const mat4_t *in);
void Mat4_Clear(mat4_t *m);
void Mat4_SetIdentity(mat4_t *m);
void Mat4_Concat(mat4_t *out, const mat4_t *a, const mat4_t *b);
void Mat4_Transpose(mat4_t *out, const mat4_t *in);
// 1 on success; 0 for a singular matrix, leaving the unscaled adjugate in out.
int Mat4_InvertFull(mat4_t *out, const mat4_t *in);
// Inverse of a rotation with uniform scale and translation; in's row 0 is not zero.
void Mat4_InvertSimple(mat4_t *out, const mat4_t *in);
void Mat4_Interpolate(mat4_t *out, const mat4_t *a, const mat4_t *b, float fraction);
void Mat4_Blend(mat4_t *out, const mat4_t *a, const mat4_t *b, float fraction);
void Mat4_Accumulate(mat4_t *out, const mat4_t *in, float weight);
void Mat4_Normalize(mat4_t *out, const mat4_t *in);
void Mat4_NormalizeAxes(mat4_t *out, const mat4_t *in);
void Mat4_Scale(mat4_t *m, float rotatescale, float originscale);
void Mat4_Abs(mat4_t *m);
// Mirrors about the plane normal . p == dist; axisfactor -2 reflects.
void Mat4_Reflect(mat4_t *m, float normalx, float normaly, float normalz, float dist, float axisfactor);

void Mat4_CreateTranslate(mat4_t *m, float x, float y, float z);
void Mat4_CreateRotate(mat4_t *m, float angle, float x, float y, float z);
void Mat4_CreateScale(mat4_t *m, float s);
void Mat4_CreateScale3(mat4_t *m, float x, float y, float z);
void Mat4_CreateFromOriginAnglesScale(mat4_t *m, float x, float y, float z, float pitch, float yaw, float roll,
                                      float scale);
void Mat4_FromVectors(mat4_t *m, const vec3_t forward, const vec3_t left, const vec3_t up, const vec3_t origin);
void Mat4_ToVectors(const mat4_t *m, vec3_t forward, vec3_t left, vec3_t up, vec3_t origin);
void Mat4_FromOriginQuat(mat4_t *m, float ox, float oy, float oz, float x, float y, float z, float w);
void Mat4_FromOriginQuatXYZ(mat4_t *m, float ox, float oy, float oz, float x, float y, float z);
void Mat4_ToOriginQuat(const mat4_t *m, vec3_t origin, float quat[4]);
void Mat4_FromShortPose(mat4_t *m, const std::int16_t pose[MAT4_SHORTPOSE], float originfactor);
void Mat4_ToShortPose(const mat4_t *m, std::int16_t pose[MAT4_SHORTPOSE], float originfactor);
// Shows the pitch of in's axes as vertical shearing; out may be in.
void Mat4_PitchToYShear(const mat4_t *in, mat4_t *out, double maxangle);

// m = m * X, with X made as by the constructors above.
void Mat4_ConcatTranslate(mat4_t *m, float x, float y, float z);
void Mat4_ConcatRotate(mat4_t *m, float angle, float x, float y, float z);
void Mat4_ConcatScale(mat4_t *m, float s);
void Mat4_ConcatScale3(mat4_t *m, float x, float y, float z);

void Mat4_GetOrigin(const mat4_t *m, vec3_t out);
void Mat4_SetOrigin(mat4_t *m, float x, float y, float z);
void Mat4_AdjustOrigin(mat4_t *m, float x, float y, float z);
float Mat4_GetScale(const mat4_t *m);  // length of row 0's first three elements

// out may be in.
void Mat4_TransformPoint(const mat4_t *m, const vec3_t in, vec3_t out);
void Mat4_Transform4(const mat4_t *m, const float in[4], float out[4]);
void Mat4_TransformDirection(const mat4_t *m, const vec3_t in, vec3_t out);
// out holds normal x, y, z and dist. TransformPlane takes planes normal . p == dist,
// TransformPlaneEquation planes normal . p + dist == 0.
void Mat4_TransformPlane(const mat4_t *m, float out[4], float normalx, float normaly, float normalz, float dist);
void Mat4_TransformPlaneEquation(const mat4_t *m, float out[4], float normalx, float normaly, float normalz,
                                 float dist);

// Array forms: column order is array[4c + r] = m[r][c], row order array[4r + c];
// the 12-element forms hold rows 0 to 2 (column order: forward, left, up,
// origin) and their From forms set row 3 to (0, 0, 0, 1).
void Mat4_ToFloatArrayColumnMajor(const mat4_t *m, float out[16]);
void Mat4_FromFloatArrayColumnMajor(mat4_t *m, const float in[16]);
void Mat4_ToFloatArrayRowMajor(const mat4_t *m, float out[16]);
void Mat4_FromFloatArrayRowMajor(mat4_t *m, const float in[16]);
void Mat4_ToDoubleArrayColumnMajor(const mat4_t *m, double out[16]);
void Mat4_FromDoubleArrayColumnMajor(mat4_t *m, const double in[16]);
void Mat4_ToDoubleArrayRowMajor(const mat4_t *m, double out[16]);
void Mat4_FromDoubleArrayRowMajor(mat4_t *m, const double in[16]);
void Mat4_To12FloatColumnMajor(const mat4_t *m, float out[12]);
void Mat4_From12FloatColumnMajor(mat4_t *m, const float in[12]);
void Mat4_To12FloatRowMajor(const mat4_t *m, float out[12]);
void Mat4_From12FloatRowMajor(mat4_t *m, const float in[12]);

// Prints the four rows to the console.
void Mat4_Print(const mat4_t *m);
