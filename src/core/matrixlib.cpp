// matrixlib.cpp - mat4_t operations over caller-owned storage, no allocation.
#include "core/matrixlib.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "core/console.h"

// Works on 4x4 transforms that the caller owns; the routines read their arguments, write through
// out or m, and share no state. Constructors fill rows 0 to 2 from angles, an axis, vectors or a
// quaternion and give row 3 its affine value, and the Concat family builds such a matrix on the
// stack before multiplying it in through Mat4_Concat. The short poses go through the origin and
// quaternion conversions, the plane transforms through one normal helper, and the array forms
// through two strided templates. Where the source is first copied to a local, out may be the same
// matrix.
void Mat4_Copy(mat4_t *out, const mat4_t *in)
{
    *out = *in;
}

// Zeroes m[3][3] as well, so the result is no usable transform but the starting sum for
// Mat4_Accumulate.
void Mat4_Clear(mat4_t *m)
{
    *m = {};
}

void Mat4_SetIdentity(mat4_t *m)
{
    *m = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
}

void Mat4_CopyRotateOnly(mat4_t *out, const mat4_t *in)
{
    // The copy is taken before the identity is written, so out may be in; column 3 and row 3 keep
    // their identity values.
    const mat4_t copy = *in;
    Mat4_SetIdentity(out);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            out->m[i][j] = copy.m[i][j];
}

void Mat4_CopyTranslateOnly(mat4_t *out, const mat4_t *in)
{
    // The three elements are passed by value, so they are read before the identity overwrites out
    // and out may be in.
    Mat4_CreateTranslate(out, in->m[0][3], in->m[1][3], in->m[2][3]);
}

void Mat4_Concat(mat4_t *out, const mat4_t *a, const mat4_t *b)
{
    // Row 3 is multiplied like the others, so projections work too. With a a translation by (1, 2,
    // 3) and b a scale of 2, the origin stays (1, 2, 3), since the scale acts first.
    assert(out != a && out != b);
    // Built in a local so that the stores cannot alias the operands' loads.
    mat4_t product;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            product.m[i][j] = a->m[i][0] * b->m[0][j] + a->m[i][1] * b->m[1][j] + a->m[i][2] * b->m[2][j] +
                              a->m[i][3] * b->m[3][j];
    *out = product;
}

void Mat4_Transpose(mat4_t *out, const mat4_t *in)
{
    // Without the copy an in-place transpose would read elements it had already replaced. An
    // affine matrix has its origin moved into row 3 by this.
    const mat4_t copy = *in;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            out->m[i][j] = copy.m[j][i];
}

// The adjugate from the twelve 2x2 minors of rows 0-1 and rows 2-3, each
// cofactor being the 3x3 minor expanded over them.
int Mat4_InvertFull(mat4_t *out, const mat4_t *in)
{
    // a points into in itself, so every read has to come before the store to out; that order lets
    // out be in.
    const float(*a)[4] = in->m;
    // s0 to s5 take the column pairs 01, 02, 03, 12, 13 and 23 of rows 0 and 1; c0 to c5 take the
    // same pairs of rows 2 and 3.
    const float s0 = a[0][0] * a[1][1] - a[1][0] * a[0][1];
    const float s1 = a[0][0] * a[1][2] - a[1][0] * a[0][2];
    const float s2 = a[0][0] * a[1][3] - a[1][0] * a[0][3];
    const float s3 = a[0][1] * a[1][2] - a[1][1] * a[0][2];
    const float s4 = a[0][1] * a[1][3] - a[1][1] * a[0][3];
    const float s5 = a[0][2] * a[1][3] - a[1][2] * a[0][3];
    const float c5 = a[2][2] * a[3][3] - a[3][2] * a[2][3];
    const float c4 = a[2][1] * a[3][3] - a[3][1] * a[2][3];
    const float c3 = a[2][1] * a[3][2] - a[3][1] * a[2][2];
    const float c2 = a[2][0] * a[3][3] - a[3][0] * a[2][3];
    const float c1 = a[2][0] * a[3][2] - a[3][0] * a[2][2];
    const float c0 = a[2][0] * a[3][1] - a[3][0] * a[2][1];
    // The cofactors are stored transposed, so adj * in is det times the identity. For diag(2, 2,
    // 2, 1), s0 is 4 and c5 is 2, adj.m[0][0] is 2 * 2 = 4 and det is 2 * 4 = 8, which scales that
    // element to 0.5.
    const mat4_t adj = {{
        {a[1][1] * c5 - a[1][2] * c4 + a[1][3] * c3, -a[0][1] * c5 + a[0][2] * c4 - a[0][3] * c3,
         a[3][1] * s5 - a[3][2] * s4 + a[3][3] * s3, -a[2][1] * s5 + a[2][2] * s4 - a[2][3] * s3},
        {-a[1][0] * c5 + a[1][2] * c2 - a[1][3] * c1, a[0][0] * c5 - a[0][2] * c2 + a[0][3] * c1,
         -a[3][0] * s5 + a[3][2] * s2 - a[3][3] * s1, a[2][0] * s5 - a[2][2] * s2 + a[2][3] * s1},
        {a[1][0] * c4 - a[1][1] * c2 + a[1][3] * c0, -a[0][0] * c4 + a[0][1] * c2 - a[0][3] * c0,
         a[3][0] * s4 - a[3][1] * s2 + a[3][3] * s0, -a[2][0] * s4 + a[2][1] * s2 - a[2][3] * s0},
        {-a[1][0] * c3 + a[1][1] * c1 - a[1][2] * c0, a[0][0] * c3 - a[0][1] * c1 + a[0][2] * c0,
         -a[3][0] * s3 + a[3][1] * s1 - a[3][2] * s0, a[2][0] * s3 - a[2][1] * s1 + a[2][2] * s0},
    }};
    // Expansion along in's first column.
    const float det = a[0][0] * adj.m[0][0] + a[1][0] * adj.m[0][1] + a[2][0] * adj.m[0][2] + a[3][0] * adj.m[0][3];
    *out = adj;
    // Compared with exactly 0: a tiny determinant still goes on to the division and gives very
    // large elements.
    if (det == 0)
        return 0;
    const float scale = 1.0f / det;
    for (auto &row : out->m)
        for (float &v : row)
            v *= scale;
    return 1;
}

void Mat4_InvertSimple(mat4_t *out, const mat4_t *in)
{
    // Lets out be in, since the loop below reads the source after it has begun to write.
    const mat4_t copy = *in;
    const float(*a)[4] = copy.m;
    // The transpose of a rotation scaled by s still carries s, and the inverse needs 1 / s, so the
    // transpose is divided by s squared. At scale 2 this is 4, q is 0.25 and an element 2 becomes
    // 0.5. Row 0 speaks for all rows, which holds for uniform scale.
    const float squaredscale = a[0][0] * a[0][0] + a[0][1] * a[0][1] + a[0][2] * a[0][2];
    assert(squaredscale != 0);
    const float q = 1.0f / squaredscale;
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++)
            out->m[i][j] = a[j][i] * q;
        // Uses the three inverse elements just stored in this row, so it must follow the inner
        // loop. With scale 2 and origin (4, 0, 0) it gives -(0.5 * 4) = -2, which takes the image
        // 6 of x = 1 back to 0.5 * 6 - 2 = 1.
        out->m[i][3] = -(out->m[i][0] * a[0][3] + out->m[i][1] * a[1][3] + out->m[i][2] * a[2][3]);
    }
    out->m[3][0] = out->m[3][1] = out->m[3][2] = 0;
    out->m[3][3] = 1;
}

// out = a * wa + b * wb element by element.
static void Mat4_Mix(mat4_t *out, const mat4_t *a, float wa, const mat4_t *b, float wb)
{
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            out->m[i][j] = a->m[i][j] * wa + b->m[i][j] * wb;
}

// Mixes element by element, without clamping fraction or restoring axis lengths: halfway between
// forward axes (1, 0, 0) and (0, 1, 0) lies (0.5, 0.5, 0), of length about 0.71.
// Mat4_NormalizeAxes can restore unit axes afterwards.
void Mat4_Interpolate(mat4_t *out, const mat4_t *a, const mat4_t *b, float fraction)
{
    // Each element depends on the same position in a and b alone, so out may be either of them.
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            out->m[i][j] = a->m[i][j] + (b->m[i][j] - a->m[i][j]) * fraction;
}

void Mat4_Blend(mat4_t *out, const mat4_t *a, const mat4_t *b, float fraction)
{
    // With finite elements the weights give exactly a at fraction 0 and exactly b at 1, whereas a
    // + (b - a) in Mat4_Interpolate can round at 1.
    Mat4_Mix(out, a, 1 - fraction, b, fraction);
}

void Mat4_Accumulate(mat4_t *out, const mat4_t *in, float weight)
{
    // out is both operand and result, so it must hold a valid sum beforehand. Starting from zero,
    // weights that add up to 1 bring row 3 of affine inputs back to (0, 0, 0, 1).
    Mat4_Mix(out, out, 1, in, weight);
}

void Mat4_Normalize(mat4_t *out, const mat4_t *in)
{
    // One factor from row 0 serves all three axes, so unequal axis lengths keep their ratios;
    // Mat4_NormalizeAxes treats each axis by itself.
    const float length = Mat4_GetScale(in);
    assert(length != 0);
    *out = *in;
    // The origin factor of 1 leaves the position alone.
    Mat4_Scale(out, 1.0f / length, 1);
}

void Mat4_NormalizeAxes(mat4_t *out, const mat4_t *in)
{
    *out = *in;
    // An axis is a column, whose elements lie four floats apart, so it is gathered into an array
    // for Vec3_Normalize and scattered back. The origin column is not touched.
    for (int j = 0; j < 3; j++) {
        float column[3] = {out->m[0][j], out->m[1][j], out->m[2][j]};
        Vec3_Normalize(column);
        for (int i = 0; i < 3; i++)
            out->m[i][j] = column[i];
    }
}

// With an originscale of 1 this equals Mat4_ConcatScale on an affine matrix; with both factors
// equal it scales the whole transform about the outer origin.
void Mat4_Scale(mat4_t *m, float rotatescale, float originscale)
{
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++)
            m->m[i][j] *= rotatescale;
        m->m[i][3] *= originscale;
    }
}

void Mat4_Abs(mat4_t *m)
{
    // The range covers all four elements of a row, so the origin loses its signs too; row 3 is
    // left as it is.
    for (int i = 0; i < 3; i++)
        for (float &v : m->m[i])
            v = std::fabs(v);
}

// Axis columns (m[3][j] == 0) reflect as directions, the origin column as a point.
void Mat4_Reflect(mat4_t *m, float normalx, float normaly, float normalz, float dist, float axisfactor)
{
    const float n[3] = {normalx, normaly, normalz};
    for (int j = 0; j < 4; j++) {
        // Taken from the whole column before the loop changes it. For a unit normal it is the
        // signed distance of the origin from the plane: with normal (1, 0, 0), dist 2 and origin x
        // 5, t is 3 and a factor of -2 moves x to 5 - 6 = -1, as far behind the plane.
        const float t = n[0] * m->m[0][j] + n[1] * m->m[1][j] + n[2] * m->m[2][j] - dist * m->m[3][j];
        for (int i = 0; i < 3; i++)
            m->m[i][j] += n[i] * axisfactor * t;
    }
}

void Mat4_CreateTranslate(mat4_t *m, float x, float y, float z)
{
    // Must come first, because Mat4_SetOrigin writes three elements and leaves the other thirteen
    // alone.
    Mat4_SetIdentity(m);
    Mat4_SetOrigin(m, x, y, z);
}

void Mat4_CreateRotate(mat4_t *m, float angle, float x, float y, float z)
{
    double ax = x, ay = y, az = z;
    const double length = std::sqrt(ax * ax + ay * ay + az * az);
    // The formula below needs a unit axis. A zero axis skips the division and ends with the cosine
    // on the first three diagonal elements and 0 beside them.
    if (length != 0) {
        ax /= length;
        ay /= length;
        az /= length;
    }
    // angle is in degrees. At 90 about z, c is 0 and s is 1, so the first rows are (0, -1, 0) and
    // (1, 0, 0), and the x axis turns to y. Doubles are rounded to float once, at the store.
    const double a = angle * MATH_DEG2RAD;
    const double c = std::cos(a), s = std::sin(a), k = 1 - c;
    *m = {{
        {float(ax * ax * k + c), float(ax * ay * k - az * s), float(ax * az * k + ay * s), 0},
        {float(ax * ay * k + az * s), float(ay * ay * k + c), float(ay * az * k - ax * s), 0},
        {float(ax * az * k - ay * s), float(ay * az * k + ax * s), float(az * az * k + c), 0},
        {0, 0, 0, 1},
    }};
}

void Mat4_CreateScale3(mat4_t *m, float x, float y, float z)
{
    *m = {{{x, 0, 0, 0}, {0, y, 0, 0}, {0, 0, z, 0}, {0, 0, 0, 1}}};
}

void Mat4_CreateScale(mat4_t *m, float s)
{
    Mat4_CreateScale3(m, s, s, s);
}

// Narrows the axis elements as the last step of a double calculation. The origin is passed
// separately so that the callers' scale does not reach it, and row 3 is left to them.
static void Mat4_SetRow(mat4_t *m, int i, double a, double b, double c, float origin)
{
    m->m[i][0] = float(a);
    m->m[i][1] = float(b);
    m->m[i][2] = float(c);
    m->m[i][3] = origin;
}

// The shorter branches skip the trigonometry of the angles that are 0.
void Mat4_CreateFromOriginAnglesScale(mat4_t *m, float x, float y, float z, float pitch, float yaw, float roll,
                                      float scale)
{
    const double S = scale;
    m->m[3][0] = m->m[3][1] = m->m[3][2] = 0;
    m->m[3][3] = 1;
    // Roll is tested first, then pitch, then yaw, so each later branch may rely on the earlier
    // angles being 0. The full form is yaw about z times pitch about y times roll about x, so roll
    // acts first.
    if (roll != 0) {
        const double sp = std::sin(pitch * MATH_DEG2RAD), cp = std::cos(pitch * MATH_DEG2RAD);
        const double sy = std::sin(yaw * MATH_DEG2RAD), cy = std::cos(yaw * MATH_DEG2RAD);
        const double sr = std::sin(roll * MATH_DEG2RAD), cr = std::cos(roll * MATH_DEG2RAD);
        Mat4_SetRow(m, 0, cp * cy * S, (sp * sr * cy - cr * sy) * S, (sp * cr * cy + sr * sy) * S, x);
        Mat4_SetRow(m, 1, cp * sy * S, (sp * sr * sy + cr * cy) * S, (sp * cr * sy - sr * cy) * S, y);
        Mat4_SetRow(m, 2, -sp * S, sr * cp * S, cr * cp * S, z);
    } else if (pitch != 0) {
        // The full form with sr = 0 and cr = 1. A pitch of 90 with yaw 0 gives forward (0, 0, -1),
        // so positive pitch looks down.
        const double sp = std::sin(pitch * MATH_DEG2RAD), cp = std::cos(pitch * MATH_DEG2RAD);
        const double sy = std::sin(yaw * MATH_DEG2RAD), cy = std::cos(yaw * MATH_DEG2RAD);
        Mat4_SetRow(m, 0, cp * cy * S, -sy * S, sp * cy * S, x);
        Mat4_SetRow(m, 1, cp * sy * S, cy * S, sp * sy * S, y);
        Mat4_SetRow(m, 2, -sp * S, 0, cp * S, z);
    } else if (yaw != 0) {
        // Yaw 90 at scale 2 gives rows (0, -2, 0) and (2, 0, 0), so forward becomes (0, 2, 0).
        const double sy = std::sin(yaw * MATH_DEG2RAD), cy = std::cos(yaw * MATH_DEG2RAD);
        Mat4_SetRow(m, 0, cy * S, -sy * S, 0, x);
        Mat4_SetRow(m, 1, sy * S, cy * S, 0, y);
        Mat4_SetRow(m, 2, 0, 0, S, z);
    } else {
        Mat4_SetRow(m, 0, S, 0, 0, x);
        Mat4_SetRow(m, 1, 0, S, 0, y);
        Mat4_SetRow(m, 2, 0, 0, S, z);
    }
}

void Mat4_FromVectors(mat4_t *m, const vec3_t forward, const vec3_t left, const vec3_t up, const vec3_t origin)
{
    // Writes one row per pass, taking component i of every vector, so the vectors end up as
    // columns. They are stored as given, neither normalised nor made perpendicular.
    for (int i = 0; i < 3; i++)
        Mat4_SetRow(m, i, forward[i], left[i], up[i], origin[i]);
    m->m[3][0] = m->m[3][1] = m->m[3][2] = 0;
    m->m[3][3] = 1;
}

void Mat4_ToVectors(const mat4_t *m, vec3_t forward, vec3_t left, vec3_t up, vec3_t origin)
{
    for (int i = 0; i < 3; i++) {
        forward[i] = m->m[i][0];
        left[i] = m->m[i][1];
        up[i] = m->m[i][2];
        origin[i] = m->m[i][3];
    }
}

// The quaternion is used as given, not normalised.
void Mat4_FromOriginQuat(mat4_t *m, float ox, float oy, float oz, float x, float y, float z, float w)
{
    *m = {{
        {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w), ox},
        {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w), oy},
        {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y), oz},
        {0, 0, 0, 1},
    }};
}

void Mat4_FromOriginQuatXYZ(mat4_t *m, float ox, float oy, float oz, float x, float y, float z)
{
    // A unit quaternion has w * w equal to this remainder. The negative root matches the sign kept
    // by the short poses: x = 0.6 alone leaves 0.64 and w = -0.8. Rounding can push the remainder
    // below 0, where w becomes 0 instead of the root of a negative number.
    const float r = 1 - x * x - y * y - z * z;
    Mat4_FromOriginQuat(m, ox, oy, oz, x, y, z, r > 0 ? -std::sqrt(r) : 0);
}

void Mat4_ToOriginQuat(const mat4_t *m, vec3_t origin, float quat[4])
{
    const float(*a)[4] = m->m;
    origin[0] = a[0][3];
    origin[1] = a[1][3];
    origin[2] = a[2][3];
    // For unit axes, trace + 1 is 4 * w * w; scaled axes break this relation, so the scale should
    // be removed first.
    const float trace = a[0][0] + a[1][1] + a[2][2];
    if (trace > 0) {
        // r is 2 * w, so f is 1 / (4 * w), and a[2][1] - a[1][2], which is 4 * x * w, yields x.
        // The identity has trace 3, r = 2 and w = 1.
        const float r = std::sqrt(trace + 1), f = 0.5f / r;
        quat[0] = (a[2][1] - a[1][2]) * f;
        quat[1] = (a[0][2] - a[2][0]) * f;
        quat[2] = (a[1][0] - a[0][1]) * f;
        quat[3] = 0.5f * r;
    } else if (a[0][0] > a[1][1] && a[0][0] > a[2][2]) {
        // With the trace not positive w may be near 0, so the largest diagonal element picks the
        // component to divide by. A half turn about x has diagonal (1, -1, -1), giving r = 2 and
        // the quaternion (1, 0, 0, 0).
        const float r = std::sqrt(a[0][0] + 1 - a[1][1] - a[2][2]), f = 0.5f / r;
        quat[0] = 0.5f * r;
        quat[1] = (a[1][0] + a[0][1]) * f;
        quat[2] = (a[0][2] + a[2][0]) * f;
        quat[3] = (a[2][1] - a[1][2]) * f;
    } else if (a[1][1] > a[2][2]) {
        const float r = std::sqrt(a[1][1] + 1 - a[0][0] - a[2][2]), f = 0.5f / r;
        quat[0] = (a[1][0] + a[0][1]) * f;
        quat[1] = 0.5f * r;
        quat[2] = (a[2][1] + a[1][2]) * f;
        quat[3] = (a[0][2] - a[2][0]) * f;
    } else {
        const float r = std::sqrt(a[2][2] + 1 - a[0][0] - a[1][1]), f = 0.5f / r;
        quat[0] = (a[0][2] + a[2][0]) * f;
        quat[1] = (a[2][1] + a[1][2]) * f;
        quat[2] = 0.5f * r;
        quat[3] = (a[1][0] - a[0][1]) * f;
    }
}

// Both directions keep w not positive, so q and -q (the same rotation) share
// one encoding.
void Mat4_FromShortPose(mat4_t *m, const std::int16_t pose[MAT4_SHORTPOSE], float originfactor)
{
    // Negating all four components leaves the rotation unchanged, so a stored w of 16384 is read
    // as about -0.5 with x, y and z flipped to match.
    const float g = pose[6] > 0 ? -1.0f / 32767 : 1.0f / 32767;
    // Both directions multiply by originfactor, so the reader passes the reciprocal of the
    // writer's: 10.5 written with 32 is 336, and 336 read with 1 / 32 is 10.5 again.
    Mat4_FromOriginQuat(m, pose[0] * originfactor, pose[1] * originfactor, pose[2] * originfactor, pose[3] * g,
                        pose[4] * g, pose[5] * g, pose[6] * g);
}

void Mat4_ToShortPose(const mat4_t *m, std::int16_t pose[MAT4_SHORTPOSE], float originfactor)
{
    vec3_t origin;
    float q[4];
    Mat4_ToOriginQuat(m, origin, q);
    const float n = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    // Normalises, scales and fixes the sign in one factor. For (0, 0, 0, 1), k is -32767 and the
    // stored w is -32767. A zero quaternion gets k = 0 rather than a division by zero.
    const float k = n == 0 ? 0 : (q[3] >= 0 ? -32767.0f : 32767.0f) / std::sqrt(n);
    // Limited before the truncation, which gives the same value and stays
    // defined; fmin and fmax also take a NaN (a pose from a file or a script) to the limit.
    const auto limit = [](float x, float lo, float hi) { return std::fmax(lo, std::fmin(x, hi)); };
    // The conversion drops the fraction toward zero. An origin of 5000 with factor 8 would be
    // 40000 and is held at 32767.
    for (int i = 0; i < 3; i++)
        pose[i] = std::int16_t(limit(origin[i] * originfactor, -32768.0f, 32767.0f));
    for (int i = 0; i < 4; i++)
        pose[3 + i] = std::int16_t(limit(q[i] * k, -32767.0f, 32767.0f));
}

void Mat4_PitchToYShear(const mat4_t *in, mat4_t *out, double maxangle)
{
    vec3_t axes[3], angles;
    float lengths[3];
    // Lengths are set aside so that the angles come from unit axes and the scale can be put back
    // at the end. All axes are read before out is written, which allows out to be in.
    for (int j = 0; j < 3; j++) {
        for (int i = 0; i < 3; i++)
            axes[j][i] = in->m[i][j];
        lengths[j] = Vec3_Normalize(axes[j]);
    }
    // Derived from forward and up; the left axis does not take part.
    Angles_FromVectors(angles, axes[0], axes[2], 0);
    Angles_ToVectorsYShear(angles, axes[0], axes[1], axes[2], maxangle);
    *out = *in;
    for (int j = 0; j < 3; j++)
        for (int i = 0; i < 3; i++)
            out->m[i][j] = axes[j][i] * lengths[j];
}

// One stack copy keeps the in-place products safe.
static void Mat4_ConcatInPlace(mat4_t *m, const mat4_t *x)
{
    // Mat4_Concat asserts that out is neither operand; the copy stands in for the left one, and x
    // must still not be m.
    const mat4_t copy = *m;
    Mat4_Concat(m, &copy, x);
}

// Moves along m's own axes, scale included: if m is yawed by 90, x = 1 shifts the origin by (0, 1,
// 0). Mat4_AdjustOrigin would shift it by (1, 0, 0).
void Mat4_ConcatTranslate(mat4_t *m, float x, float y, float z)
{
    mat4_t t;
    Mat4_CreateTranslate(&t, x, y, z);
    Mat4_ConcatInPlace(m, &t);
}

// The rotation acts before m, so the object turns about its own origin and column 3 of m stays
// unchanged.
void Mat4_ConcatRotate(mat4_t *m, float angle, float x, float y, float z)
{
    mat4_t r;
    Mat4_CreateRotate(&r, angle, x, y, z);
    Mat4_ConcatInPlace(m, &r);
}

void Mat4_ConcatScale(mat4_t *m, float s)
{
    Mat4_ConcatScale3(m, s, s, s);
}

void Mat4_ConcatScale3(mat4_t *m, float x, float y, float z)
{
    // Scales column 0 by x, column 1 by y and column 2 by z; the origin stays.
    mat4_t s;
    Mat4_CreateScale3(&s, x, y, z);
    Mat4_ConcatInPlace(m, &s);
}

void Mat4_GetOrigin(const mat4_t *m, vec3_t out)
{
    out[0] = m->m[0][3];
    out[1] = m->m[1][3];
    out[2] = m->m[2][3];
}

void Mat4_SetOrigin(mat4_t *m, float x, float y, float z)
{
    m->m[0][3] = x;
    m->m[1][3] = y;
    m->m[2][3] = z;
}

void Mat4_AdjustOrigin(mat4_t *m, float x, float y, float z)
{
    m->m[0][3] += x;
    m->m[1][3] += y;
    m->m[2][3] += z;
}

// Stands for the whole matrix when the scale is uniform. With scale (2, 1, 1) it gives 2 unrotated
// but 1 after a yaw of 90, when row 0 is (0, -1, 0).
float Mat4_GetScale(const mat4_t *m)
{
    const float(*a)[4] = m->m;
    return std::sqrt(a[0][0] * a[0][0] + a[0][1] * a[0][1] + a[0][2] * a[0][2]);
}

void Mat4_TransformPoint(const mat4_t *m, const vec3_t in, vec3_t out)
{
    // Read up front, or storing out[0] would change x for the next rows when out is in. Row 3 is
    // not used, so there is no perspective divide.
    const float x = in[0], y = in[1], z = in[2];
    for (int i = 0; i < 3; i++)
        out[i] = m->m[i][0] * x + m->m[i][1] * y + m->m[i][2] * z + m->m[i][3];
}

void Mat4_Transform4(const mat4_t *m, const float in[4], float out[4])
{
    // Row 3 counts here, and the result is not divided by its w. An input w of 1 picks up column 3
    // and a w of 0 ignores it.
    const float x = in[0], y = in[1], z = in[2], w = in[3];
    for (int i = 0; i < 4; i++)
        out[i] = m->m[i][0] * x + m->m[i][1] * y + m->m[i][2] * z + m->m[i][3] * w;
}

void Mat4_TransformDirection(const mat4_t *m, const vec3_t in, vec3_t out)
{
    // Column 3 is left out, so translation has no effect, but the scale still changes the length.
    const float x = in[0], y = in[1], z = in[2];
    for (int i = 0; i < 3; i++)
        out[i] = m->m[i][0] * x + m->m[i][1] * y + m->m[i][2] * z;
}

// The normal turns with the 3x3 part divided by the scale; returns normal' . origin.
static float Mat4_TransformNormal(const mat4_t *m, float out[4], float normalx, float normaly, float normalz)
{
    const vec3_t normal = {normalx, normaly, normalz};
    Mat4_TransformDirection(m, normal, out);
    // Dividing by the scale keeps a unit normal at unit length; that takes equal scale on all
    // axes. out[3] is left for the caller.
    const float iscale = 1.0f / Mat4_GetScale(m);
    for (int i = 0; i < 3; i++)
        out[i] *= iscale;
    return out[0] * m->m[0][3] + out[1] * m->m[1][3] + out[2] * m->m[2][3];
}

void Mat4_TransformPlane(const mat4_t *m, float out[4], float normalx, float normaly, float normalz, float dist)
{
    const float moved = Mat4_TransformNormal(m, out, normalx, normaly, normalz);
    // Distances grow with the scale, then shift by the origin's part along the new normal. The
    // plane x = 3 under scale 2 and origin (1, 0, 0) becomes 3 * 2 + 1 = 7.
    out[3] = dist * Mat4_GetScale(m) + moved;
}

void Mat4_TransformPlaneEquation(const mat4_t *m, float out[4], float normalx, float normaly, float normalz,
                                 float dist)
{
    const float moved = Mat4_TransformNormal(m, out, normalx, normaly, normalz);
    // Here dist has the opposite sign, so the shift is subtracted: the same plane comes in as -3
    // and leaves as -3 * 2 - 1 = -7.
    out[3] = dist * Mat4_GetScale(m) - moved;
}

// One body for every array form: element (r, c) lives at r * rowstride + c * colstride.
template <typename T> static void Mat4_ToArray(const mat4_t *m, T *out, int rows, int rowstride, int colstride)
{
    // For m[1][3], strides 1 and 4 give index 13, strides 4 and 1 give index 7, and the 12-element
    // column form with strides 1 and 3 gives 10.
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < 4; c++)
            out[r * rowstride + c * colstride] = T(m->m[r][c]);
}

template <typename T>
static void Mat4_FromArray(mat4_t *m, const T *in, int rows, int rowstride, int colstride)
{
    // Supplies row 3 when rows is 3; with 4 rows every element is overwritten.
    Mat4_SetIdentity(m);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < 4; c++)
            m->m[r][c] = float(in[r * rowstride + c * colstride]);
}

void Mat4_ToFloatArrayColumnMajor(const mat4_t *m, float out[16])
{
    Mat4_ToArray(m, out, 4, 1, 4);
}

void Mat4_FromFloatArrayColumnMajor(mat4_t *m, const float in[16])
{
    Mat4_FromArray(m, in, 4, 1, 4);
}

void Mat4_ToFloatArrayRowMajor(const mat4_t *m, float out[16])
{
    Mat4_ToArray(m, out, 4, 4, 1);
}

void Mat4_FromFloatArrayRowMajor(mat4_t *m, const float in[16])
{
    Mat4_FromArray(m, in, 4, 4, 1);
}

void Mat4_ToDoubleArrayColumnMajor(const mat4_t *m, double out[16])
{
    Mat4_ToArray(m, out, 4, 1, 4);
}

void Mat4_FromDoubleArrayColumnMajor(mat4_t *m, const double in[16])
{
    // Each double is rounded to float, so values that came from a float matrix return exactly and
    // finer ones lose digits.
    Mat4_FromArray(m, in, 4, 1, 4);
}

void Mat4_ToDoubleArrayRowMajor(const mat4_t *m, double out[16])
{
    Mat4_ToArray(m, out, 4, 4, 1);
}

void Mat4_FromDoubleArrayRowMajor(mat4_t *m, const double in[16])
{
    Mat4_FromArray(m, in, 4, 4, 1);
}

void Mat4_To12FloatColumnMajor(const mat4_t *m, float out[12])
{
    // A column stride of 3 packs the columns without row 3, so the origin fills out[9] to out[11].
    Mat4_ToArray(m, out, 3, 1, 3);
}

void Mat4_From12FloatColumnMajor(mat4_t *m, const float in[12])
{
    Mat4_FromArray(m, in, 3, 1, 3);
}

void Mat4_To12FloatRowMajor(const mat4_t *m, float out[12])
{
    // The same layout as the 16-element row form with its last four elements left off.
    Mat4_ToArray(m, out, 3, 4, 1);
}

void Mat4_From12FloatRowMajor(mat4_t *m, const float in[12])
{
    Mat4_FromArray(m, in, 3, 4, 1);
}

void Mat4_Print(const mat4_t *m)
{
    const float(*a)[4] = m->m;
    // One call carries all four rows. %f shows six decimals, so an element such as 1e-7 prints as
    // 0.000000.
    Con_Printf("%f %f %f %f\n%f %f %f %f\n%f %f %f %f\n%f %f %f %f\n", a[0][0], a[0][1], a[0][2], a[0][3],
               a[1][0], a[1][1], a[1][2], a[1][3], a[2][0], a[2][1], a[2][2], a[2][3], a[3][0], a[3][1], a[3][2],
               a[3][3]);
}
