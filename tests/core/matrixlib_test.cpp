// mat4_t: inverses, construction, array forms, quaternions, compact poses,
// shearing, plane transforms and the axis conventions.
#include "core/matrixlib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Tests 4x4 transforms mainly by composing them: a matrix is built from angles, an axis or
// numbered elements, passed through the function under test, and compared element by element with
// a literal or a second route to the same result. Inverses must multiply back to the identity,
// while array, quaternion and short pose forms must load back to the matrix they were stored from.
// Vectors are columns, so the right operand of a product acts first, and columns 0 to 3 hold
// forward, left, up and origin. Helpers build fresh matrices by value, so no test depends on
// another.
struct v3 {
    float x, y, z;
};

mat4_t Identity()
{
    mat4_t m;
    Mat4_SetIdentity(&m);
    return m;
}

// Angles are pitch, yaw, roll in degrees. The scale multiplies the three axes but not the origin.
mat4_t FromAngles(v3 origin, v3 angles, float scale)
{
    mat4_t m;
    Mat4_CreateFromOriginAnglesScale(&m, origin.x, origin.y, origin.z, angles.x, angles.y, angles.z, scale);
    return m;
}

// Covers the bottom row too, and a tolerance of 0 demands equal elements.
void ExpectMatrixNear(const mat4_t &actual, const mat4_t &expected, float tolerance)
{
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            EXPECT_NEAR(actual.m[i][j], expected.m[i][j], tolerance) << "element " << i << "," << j;
}

void ExpectNear(const float *actual, v3 expected, float tolerance)
{
    EXPECT_NEAR(actual[0], expected.x, tolerance);
    EXPECT_NEAR(actual[1], expected.y, tolerance);
    EXPECT_NEAR(actual[2], expected.z, tolerance);
}

// Takes rows 0 to 2 of column j and leaves the bottom row out. Passing the matrix scale as divisor
// turns an axis column back into a unit vector.
v3 Column(const mat4_t &m, int j, float divisor = 1)
{
    return {m.m[0][j] / divisor, m.m[1][j] / divisor, m.m[2][j] / divisor};
}

// Angle sets reaching every branch of the angle constructor.
const v3 sample_angles[] = {
    {0, 0, 0}, {0, 75, 0}, {-30, 200, 0}, {45, 0, 0}, {20, 310, 40}, {-70, 15, 185}, {5, 5, -90},
};

// Matrices whose rotations reach every branch of the quaternion extraction.
std::vector<mat4_t> SampleRotations()
{
    // At 170 degrees the diagonal sum is 1 + 2 cos 170, about -0.97, so the extraction cannot
    // start from w. The turns about x, y and z then make each diagonal element the largest in
    // turn.
    std::vector<mat4_t> rotations;
    const struct { float angle; v3 axis; } cases[] = {
        {0, {0, 0, 1}}, {40, {1, 2, 3}}, {170, {1, 0, 0}}, {170, {0, 1, 0}}, {170, {0, 0, 1}},
        {200, {0, 0, 1}}, {-120, {1, -1, 0.5f}},
    };
    for (const auto &c : cases) {
        mat4_t m;
        Mat4_CreateRotate(&m, c.angle, c.axis.x, c.axis.y, c.axis.z);
        // Must come after Mat4_CreateRotate, which writes the whole matrix, origin included.
        Mat4_SetOrigin(&m, 3, -4, 5);
        rotations.push_back(m);
    }
    return rotations;
}

} // namespace

TEST(Mat4InvertFull, InvertsGeneralMatricesAndRefusesSingularOnes)
{
    std::vector<mat4_t> cases;
    for (const v3 &a : sample_angles)
        cases.push_back(FromAngles({10, -20, 30}, a, 1.5f));
    cases.push_back({{{1.2f, 0, 0.3f, 0}, {0, 1.9f, 0.4f, 0}, {0, 0, -1.002f, -0.2f}, {0, 0, -1, 0}}});  // projection
    // This matrix has a bottom row unlike 0 0 0 1, as has the projection, so an inverse that
    // assumes a plain transform would fail on both.
    cases.push_back({{{1, 2, 0, 1}, {0, 1, 3, 0}, {4, 0, 1, 2}, {1, 1, 1, 1}}});
    for (const mat4_t &m : cases) {
        mat4_t inverse, product;
        // ASSERT, because a refused inversion leaves no inverse for the products below.
        ASSERT_EQ(Mat4_InvertFull(&inverse, &m), 1);
        // The product is taken in both orders, since rounding errors in the inverse can show in
        // one and stay small in the other.
        Mat4_Concat(&product, &inverse, &m);
        ExpectMatrixNear(product, Identity(), 1e-5f);
        Mat4_Concat(&product, &m, &inverse);
        ExpectMatrixNear(product, Identity(), 1e-5f);
    }

    const mat4_t identity = Identity();
    mat4_t out;
    EXPECT_EQ(Mat4_InvertFull(&out, &identity), 1);
    ExpectMatrixNear(out, identity, 0);

    const mat4_t zerorow = {{{1, 2, 3, 4}, {0, 0, 0, 0}, {5, 6, 7, 8}, {0, 0, 0, 1}}};
    EXPECT_EQ(Mat4_InvertFull(&out, &zerorow), 0);
    // A singular matrix leaves its unscaled adjugate.
    const mat4_t flat = {{{1, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 3, 0}, {0, 0, 0, 0}}};
    EXPECT_EQ(Mat4_InvertFull(&out, &flat), 0);
    ExpectMatrixNear(out, {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 6}}}, 0);
}

TEST(Mat4InvertSimple, InvertsRotationScaleAndTranslation)
{
    for (const v3 &a : sample_angles) {
        SCOPED_TRACE(testing::Message() << a.x << " " << a.y << " " << a.z);
        // The scale is uniform, so the axes stay perpendicular and of equal length.
        const mat4_t m = FromAngles({10, 20, 30}, a, 2);
        mat4_t inverse, product;
        Mat4_InvertSimple(&inverse, &m);
        Mat4_Concat(&product, &inverse, &m);
        ExpectMatrixNear(product, Identity(), 1e-5f);
        // Compared exactly, as the bottom row is fixed and not a result of the arithmetic.
        EXPECT_EQ(inverse.m[3][3], 1);
    }
}

TEST(Mat4CreateFromOriginAnglesScale, ColumnsAreTheAngleVectors)
{
    for (const v3 &a : sample_angles) {
        SCOPED_TRACE(testing::Message() << a.x << " " << a.y << " " << a.z);
        const float scale = 2;
        const mat4_t m = FromAngles({7, 8, 9}, a, scale);
        const vec3_t angles = {a.x, a.y, a.z};
        vec3_t forward, left, up, origin;
        Angles_ToVectorsFLU(angles, forward, left, up);
        // The columns are twice as long as the angle vectors, so Column divides by the scale
        // before the comparison.
        ExpectNear(forward, Column(m, 0, scale), 1e-6f);
        ExpectNear(left, Column(m, 1, scale), 1e-6f);
        ExpectNear(up, Column(m, 2, scale), 1e-6f);
        const vec3_t at = {7, 8, 9};
        mat4_t fromvectors;
        Mat4_FromVectors(&fromvectors, forward, left, up, at);
        // Built from unit vectors, so the reference has scale 1 and not the 2 of m.
        ExpectMatrixNear(fromvectors, FromAngles({7, 8, 9}, a, 1), 1e-6f);

        // And back: the axes give the angles again.
        Mat4_ToVectors(&m, forward, left, up, origin);
        ExpectNear(origin, {7, 8, 9}, 0);
        vec3_t back;
        Angles_FromVectors(back, forward, up, 0);
        for (int i = 0; i < 3; i++) {
            // Brings the sample angle into the range of the results: -30 becomes 330, and 75 stays
            // 75. remainder then folds the difference into -180 to 180, so 359.9999 against 0
            // counts as -0.0001.
            const float wanted = std::fmod(angles[i] + 360, 360);
            EXPECT_NEAR(std::remainder(back[i] - wanted, 360.0f), 0, 1e-3f) << "angle " << i;
        }
    }
}

TEST(Mat4CreateFromOriginAnglesScale, FollowsTheWorldAxes)
{
    // in is a vector in the local frame, and out is its direction in the world before the origin
    // is added.
    const struct { const char *name; v3 angles, in, out; } cases[] = {
        {"yaw 0 keeps +x forward", {0, 0, 0}, {1, 0, 0}, {1, 0, 0}},
        {"yaw 90 turns forward to +y", {0, 90, 0}, {1, 0, 0}, {0, 1, 0}},
        {"left at yaw 0 is +y", {0, 0, 0}, {0, 1, 0}, {0, 1, 0}},
        {"positive pitch looks down", {30, 0, 0}, {1, 0, 0}, {0.8660254f, 0, -0.5f}},
        {"roll 90 tips left up", {0, 0, 90}, {0, 1, 0}, {0, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const mat4_t m = FromAngles({100, 200, 300}, c.angles, 1);
        const vec3_t in = {c.in.x, c.in.y, c.in.z};
        vec3_t out;
        Mat4_TransformPoint(&m, in, out);
        // A point picks up the origin and a direction does not. The tolerance is wider here
        // because floats near 300 are about 0.00003 apart, which already exceeds 1e-6.
        ExpectNear(out, {c.out.x + 100, c.out.y + 200, c.out.z + 300}, 1e-4f);
        Mat4_TransformDirection(&m, in, out);
        ExpectNear(out, c.out, 1e-6f);
    }
}

TEST(Mat4CreateRotate, TurnsAboutANormalisedAxis)
{
    // Positive angles follow the right-hand rule. About y that carries x towards -z, so -90
    // degrees gives +z.
    const struct { const char *name; float angle; v3 axis, in, out; } cases[] = {
        {"z by 90", 90, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {"long axis is normalised", 90, {0, 0, 5}, {1, 0, 0}, {0, 1, 0}},
        {"x by 90", 90, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"y by -90", -90, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}},
        {"diagonal by 120", 120, {1, 1, 1}, {1, 0, 0}, {0, 1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mat4_t m;
        Mat4_CreateRotate(&m, c.angle, c.axis.x, c.axis.y, c.axis.z);
        const vec3_t in = {c.in.x, c.in.y, c.in.z};
        vec3_t out;
        Mat4_TransformPoint(&m, in, out);
        ExpectNear(out, c.out, 1e-6f);
    }
    // A zero axis leaves only the cosine on the diagonal.
    mat4_t m;
    // With no axis to normalise, the sine and axis terms vanish and cos 60 = 0.5 remains. The
    // result is not a rotation, so callers need a nonzero axis.
    Mat4_CreateRotate(&m, 60, 0, 0, 0);
    ExpectMatrixNear(m, {{{0.5f, 0, 0, 0}, {0, 0.5f, 0, 0}, {0, 0, 0.5f, 0}, {0, 0, 0, 1}}}, 1e-6f);
}

TEST(Mat4Concat, AppliesTheRightOperandFirstAndPostMultipliesInPlace)
{
    // The two transforms do not commute, so a product taken in the wrong order moves p elsewhere.
    const mat4_t a = FromAngles({1, 2, 3}, {10, 20, 30}, 1.5f);
    const mat4_t b = FromAngles({-4, 5, -6}, {-40, 50, 0}, 0.5f);
    mat4_t ab;
    Mat4_Concat(&ab, &a, &b);
    const vec3_t p = {0.5f, -7, 2};
    vec3_t bp, abp, direct;
    Mat4_TransformPoint(&b, p, bp);
    Mat4_TransformPoint(&a, bp, abp);
    Mat4_TransformPoint(&ab, p, direct);
    ExpectNear(direct, {abp[0], abp[1], abp[2]}, 1e-5f);

    // Pairs an in-place function with the one that creates the same transform alone. The lambdas
    // capture nothing, which lets them convert to plain function pointers.
    const struct { const char *name; void (*concat)(mat4_t *); void (*create)(mat4_t *); } cases[] = {
        {"translate", [](mat4_t *m) { Mat4_ConcatTranslate(m, 1, -2, 3); },
         [](mat4_t *m) { Mat4_CreateTranslate(m, 1, -2, 3); }},
        {"rotate", [](mat4_t *m) { Mat4_ConcatRotate(m, 33, 1, 2, -1); },
         [](mat4_t *m) { Mat4_CreateRotate(m, 33, 1, 2, -1); }},
        {"scale", [](mat4_t *m) { Mat4_ConcatScale(m, 3); }, [](mat4_t *m) { Mat4_CreateScale(m, 3); }},
        {"scale3", [](mat4_t *m) { Mat4_ConcatScale3(m, 2, 3, 4); },
         [](mat4_t *m) { Mat4_CreateScale3(m, 2, 3, 4); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a copy of a, since concat overwrites its argument and a is needed again for
        // the expected product.
        mat4_t inplace = a, x, expected;
        c.concat(&inplace);
        c.create(&x);
        Mat4_Concat(&expected, &a, &x);
        // Zero tolerance: the in-place form must round just as the general product does.
        ExpectMatrixNear(inplace, expected, 0);
        EXPECT_EQ(x.m[3][0], 0);
        EXPECT_EQ(x.m[3][3], 1);
    }
    mat4_t scale3;
    Mat4_CreateScale3(&scale3, 2, 3, 4);
    ExpectMatrixNear(scale3, {{{2, 0, 0, 0}, {0, 3, 0, 0}, {0, 0, 4, 0}, {0, 0, 0, 1}}}, 0);
}

namespace {

// m[r][c] = 10r + c, so every element names its place.
mat4_t Numbered()
{
    // The values are distinct small integers, exact in float and double, so a misplaced element
    // shows by its value: 21 where 12 belongs means a transposed layout.
    mat4_t m;
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            m.m[r][c] = float(10 * r + c);
    return m;
}

// Pairs a store and a load function with the array that Numbered() must produce. The length of
// array carries meaning: 12 marks a layout without the bottom row.
template <typename T> struct arrayform_t {
    const char *name;
    void (*to)(const mat4_t *, T *);
    void (*from)(mat4_t *, const T *);
    std::vector<T> array;
};

template <typename T> void CheckArrayForms(const std::vector<arrayform_t<T>> &forms)
{
    const mat4_t m = Numbered();
    for (const auto &f : forms) {
        SCOPED_TRACE(f.name);
        // One slot more than the layout needs, filled with -1, a value that Numbered() does not
        // contain.
        std::vector<T> out(f.array.size() + 1, T(-1));
        f.to(&m, out.data());
        EXPECT_EQ(std::vector<T>(out.begin(), out.end() - 1), f.array);
        EXPECT_EQ(out.back(), T(-1));      // nothing written past the array
        mat4_t back;
        // Cleared first, so an element the load function skips reads as 0 and not as leftover
        // memory.
        Mat4_Clear(&back);
        f.from(&back, f.array.data());
        mat4_t expected = m;
        // Twelve numbers cannot carry the bottom row 30 31 32 33, so loading has to supply 0 0 0 1
        // in its place.
        if (f.array.size() == 12) {
            expected.m[3][0] = expected.m[3][1] = expected.m[3][2] = 0;
            expected.m[3][3] = 1;
        }
        ExpectMatrixNear(back, expected, 0);
    }
}

} // namespace

TEST(Mat4ArrayForms, StoreAndLoadEachLayout)
{
    const std::vector<float> rows16 = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33};
    const std::vector<float> columns16 = {0, 10, 20, 30, 1, 11, 21, 31, 2, 12, 22, 32, 3, 13, 23, 33};
    // The type is given explicitly because it cannot be deduced from a braced list.
    CheckArrayForms<float>({
        {"float row", Mat4_ToFloatArrayRowMajor, Mat4_FromFloatArrayRowMajor, rows16},
        {"float column", Mat4_ToFloatArrayColumnMajor, Mat4_FromFloatArrayColumnMajor, columns16},
        {"12 row", Mat4_To12FloatRowMajor, Mat4_From12FloatRowMajor, {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}},
        {"12 column (forward, left, up, origin)", Mat4_To12FloatColumnMajor, Mat4_From12FloatColumnMajor,
         {0, 10, 20, 1, 11, 21, 2, 12, 22, 3, 13, 23}},
    });
    // The expected arrays are the float ones widened to double through their iterators.
    CheckArrayForms<double>({
        {"double row", Mat4_ToDoubleArrayRowMajor, Mat4_FromDoubleArrayRowMajor, {rows16.begin(), rows16.end()}},
        {"double column", Mat4_ToDoubleArrayColumnMajor, Mat4_FromDoubleArrayColumnMajor,
         {columns16.begin(), columns16.end()}},
    });
}

TEST(Mat4Quaternion, RoundTripsThroughEveryExtractionBranch)
{
    for (const mat4_t &m : SampleRotations()) {
        vec3_t origin;
        float q[4];
        // q is stored as x, y, z, w.
        Mat4_ToOriginQuat(&m, origin, q);
        ExpectNear(origin, {3, -4, 5}, 0);
        EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1, 1e-5f);
        mat4_t back;
        Mat4_FromOriginQuat(&back, origin[0], origin[1], origin[2], q[0], q[1], q[2], q[3]);
        // The matrices are compared and not the quaternions, because q and -q describe the same
        // rotation and the sign may depend on the branch taken.
        ExpectMatrixNear(back, m, 1e-5f);
    }
}

TEST(Mat4Quaternion, DerivesANonPositiveW)
{
    // w is minus the square root of 1 - x*x - y*y - z*z. For x = 0.6 that is -sqrt(0.64) = -0.8.
    // For (0.8, 0.8, 0) the radicand is -0.28, and w becomes 0 where a bare square root would give
    // NaN.
    const struct { v3 xyz; float w; } cases[] = {
        {{0.6f, 0, 0}, -0.8f},
        {{0, 0, 0}, -1},
        {{1, 0, 0}, 0},                    // radicand 0
        {{0.8f, 0.8f, 0}, 0},              // radicand below 0
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.xyz.x << " " << c.xyz.y << " " << c.xyz.z);
        mat4_t derived, given;
        Mat4_FromOriginQuatXYZ(&derived, 1, 2, 3, c.xyz.x, c.xyz.y, c.xyz.z);
        // Both functions get the same x, y and z, so the matrices agree when the derived w equals
        // the one in the table.
        Mat4_FromOriginQuat(&given, 1, 2, 3, c.xyz.x, c.xyz.y, c.xyz.z, c.w);
        ExpectMatrixNear(derived, given, 1e-6f);
    }
    mat4_t half;
    Mat4_FromOriginQuatXYZ(&half, 0, 0, 0, 1, 0, 0);
    // x = 1 with w = 0 is a half turn about x, which negates y and z.
    ExpectMatrixNear(half, {{{1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}}, 0);
}

TEST(Mat4ShortPose, EncodesWithANonPositiveW)
{
    const mat4_t identity = Identity();
    std::int16_t pose[MAT4_SHORTPOSE];
    // The pose is three origin shorts followed by x, y, z, w scaled by 32767. The identity has w =
    // 1, and the whole quaternion is negated to make w non-positive, hence -32767.
    Mat4_ToShortPose(&identity, pose, 1);
    EXPECT_EQ(std::vector<std::int16_t>(pose, pose + MAT4_SHORTPOSE),
              (std::vector<std::int16_t>{0, 0, 0, 0, 0, 0, -32767}));

    // Either sign of w decodes to the same rotation.
    for (std::int16_t w : {std::int16_t(-32767), std::int16_t(32767)}) {
        SCOPED_TRACE(w);
        const std::int16_t stored[MAT4_SHORTPOSE] = {0, 0, 0, 0, 0, 0, w};
        mat4_t m;
        Mat4_FromShortPose(&m, stored, 1);
        ExpectMatrixNear(m, identity, 1e-6f);
    }

    for (const mat4_t &m : SampleRotations()) {
        // The origin is multiplied by 64 when stored, so loading takes the inverse factor 1/64.
        // Small whole origins survive this exactly.
        Mat4_ToShortPose(&m, pose, 64);
        EXPECT_LE(pose[6], 0);
        EXPECT_EQ(pose[0], 3 * 64);
        EXPECT_EQ(pose[1], -4 * 64);
        EXPECT_EQ(pose[2], 5 * 64);
        mat4_t back;
        Mat4_FromShortPose(&back, pose, 1.0f / 64);
        // A quaternion step is 1/32767, about 0.00003, and a matrix element combines several of
        // them, so the tolerance is a few steps wide.
        ExpectMatrixNear(back, m, 2e-4f);
    }
}

TEST(Mat4ShortPose, TruncatesAndClampsTheOrigin)
{
    // Truncation is towards zero: 511.9 * 64 = 32761.6 is stored as 32761, and -1.99 as -1. 1000 *
    // 64 = 64000 does not fit a short and is clamped. The 1e30 row needs the clamp before the
    // conversion, because turning an out-of-range float into an integer is undefined.
    const struct { v3 origin; float factor; std::int16_t x, y, z; } cases[] = {
        {{1.99f, -1.99f, 0.5f}, 1, 1, -1, 0},
        {{1000, -1000, 511.9f}, 64, 32767, -32768, 32761},
        {{1e30f, -1e30f, 0}, 1, 32767, -32768, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.origin.x);
        mat4_t m;
        Mat4_CreateTranslate(&m, c.origin.x, c.origin.y, c.origin.z);
        std::int16_t pose[MAT4_SHORTPOSE];
        Mat4_ToShortPose(&m, pose, c.factor);
        EXPECT_EQ(pose[0], c.x);
        EXPECT_EQ(pose[1], c.y);
        EXPECT_EQ(pose[2], c.z);
    }
}

TEST(Mat4PitchToYShear, ShearsPitchWithinTheMaximumAngle)
{
    mat4_t m = FromAngles({1, 2, 3}, {20, 40, 0}, 2);
    // Source and result are the same matrix, so the function may not read elements it has already
    // replaced.
    Mat4_PitchToYShear(&m, &m, 30);        // in place
    const float yaw = 40 * float(MATH_DEG2RAD), pitch = 20 * float(MATH_DEG2RAD);
    const v3 forward = Column(m, 0), left = Column(m, 1), up = Column(m, 2);
    const vec3_t f = {forward.x, forward.y, forward.z}, l = {left.x, left.y, left.z}, u = {up.x, up.y, up.z};
    // The scale of 2 applies to the sheared axes as well: forward's z is -2 tan 20, about -0.728,
    // and its horizontal part has length 2.
    ExpectNear(f, {2 * std::cos(yaw), 2 * std::sin(yaw), -2 * std::tan(pitch)}, 1e-5f);
    ExpectNear(l, {-2 * std::sin(yaw), 2 * std::cos(yaw), 0}, 1e-5f);
    ExpectNear(u, {0, 0, 2}, 1e-5f);
    EXPECT_EQ(m.m[0][3], 1);
    EXPECT_EQ(m.m[1][3], 2);
    EXPECT_EQ(m.m[2][3], 3);
    EXPECT_EQ(m.m[3][3], 1);

    // Beyond the maximum angle the axes follow Angles_ToVectorsYShear.
    const mat4_t steep = FromAngles({0, 0, 0}, {60, 0, 0}, 1);
    mat4_t out;
    Mat4_PitchToYShear(&steep, &out, 30);
    const vec3_t angles = {60, 0, 0};
    vec3_t sf, sl, su;
    Angles_ToVectorsYShear(angles, sf, sl, su, 30);
    ExpectNear(sf, Column(out, 0), 1e-5f);
    ExpectNear(su, Column(out, 2), 1e-5f);
}

TEST(Mat4Blends, InterpolateBlendAndAccumulate)
{
    const mat4_t a = Numbered();
    mat4_t b;
    Mat4_CreateScale(&b, 5);
    mat4_t interpolated, blended;
    Mat4_Interpolate(&interpolated, &a, &b, 0.25f);
    Mat4_Blend(&blended, &a, &b, 0.25f);
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            // A fraction of 0.25 takes three quarters of a and one quarter of b, the bottom row
            // included: element 0,0 is 0*0.75 + 5*0.25 = 1.25 and element 3,3 is 33*0.75 + 0.25 =
            // 25.
            const float expected = a.m[i][j] * 0.75f + b.m[i][j] * 0.25f;
            EXPECT_FLOAT_EQ(interpolated.m[i][j], expected);
            EXPECT_FLOAT_EQ(blended.m[i][j], expected);
        }
    }
    mat4_t sum;
    // Mat4_Accumulate adds to what is there, so the sum has to start from zero.
    Mat4_Clear(&sum);
    Mat4_Accumulate(&sum, &a, 0.5f);
    Mat4_Accumulate(&sum, &b, 2);
    // 0*0.5 + 5*2 = 10, then 12*0.5 + 0 = 6 and 33*0.5 + 1*2 = 18.5. The weights 0.5 and 2 do not
    // add up to 1, and the sum is not divided by their total.
    EXPECT_EQ(sum.m[0][0], 10);
    EXPECT_EQ(sum.m[1][2], 6);
    EXPECT_EQ(sum.m[3][3], 18.5f);
}

TEST(Mat4Normalize, DividesOutScaleAndKeepsZeroAxes)
{
    mat4_t scaled = FromAngles({4, 5, 6}, {10, 20, 30}, 3), normalized;
    Mat4_Normalize(&normalized, &scaled);
    ExpectMatrixNear(normalized, FromAngles({4, 5, 6}, {10, 20, 30}, 1), 1e-6f);
    EXPECT_FLOAT_EQ(Mat4_GetScale(&scaled), 3);

    Mat4_ConcatScale3(&scaled, 1, 0.5f, 0);  // columns of length 3, 1.5 and 0
    // Each column is divided by its own length, where a single factor would leave the second at
    // half length. The third has length 0 and must stay zero and not turn into NaN.
    Mat4_NormalizeAxes(&normalized, &scaled);
    const mat4_t unit = FromAngles({4, 5, 6}, {10, 20, 30}, 1);
    for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(normalized.m[i][0], unit.m[i][0], 1e-6f);
        EXPECT_NEAR(normalized.m[i][1], unit.m[i][1], 1e-6f);
        EXPECT_EQ(normalized.m[i][2], 0);
    }
    // The origin is not an axis and keeps its value.
    EXPECT_EQ(normalized.m[0][3], 4);
}

TEST(Mat4Parts, CopyTransposeScaleAbsAndOrigin)
{
    // The bottom row is 1 2 3 4 to show what happens to it: the two partial copies reset it to 0 0
    // 0 1, while Mat4_Scale leaves it as it was.
    const mat4_t m = {{{1, -2, 3, 4}, {-5, 6, -7, 8}, {9, -10, 11, -12}, {1, 2, 3, 4}}};
    mat4_t out;
    Mat4_CopyRotateOnly(&out, &m);
    ExpectMatrixNear(out, {{{1, -2, 3, 0}, {-5, 6, -7, 0}, {9, -10, 11, 0}, {0, 0, 0, 1}}}, 0);
    Mat4_CopyTranslateOnly(&out, &m);
    ExpectMatrixNear(out, {{{1, 0, 0, 4}, {0, 1, 0, 8}, {0, 0, 1, -12}, {0, 0, 0, 1}}}, 0);
    out = m;
    // In place, so a pair of elements must be swapped and not overwritten one after the other.
    Mat4_Transpose(&out, &out);
    ExpectMatrixNear(out, {{{1, -5, 9, 1}, {-2, 6, -10, 2}, {3, -7, 11, 3}, {4, 8, -12, 4}}}, 0);
    out = m;
    // The first factor goes to the 3x3 part and the second to the origin, so 4 becomes -4 while 1
    // becomes 2.
    Mat4_Scale(&out, 2, -1);
    ExpectMatrixNear(out, {{{2, -4, 6, -4}, {-10, 12, -14, -8}, {18, -20, 22, 12}, {1, 2, 3, 4}}}, 0);
    out = m;
    Mat4_Abs(&out);
    ExpectMatrixNear(out, {{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {1, 2, 3, 4}}}, 0);
    Mat4_Copy(&out, &m);
    // Setting replaces the origin and adjusting adds to it: 1 + 10 = 11.
    Mat4_SetOrigin(&out, 1, 2, 3);
    Mat4_AdjustOrigin(&out, 10, 20, 30);
    vec3_t origin;
    Mat4_GetOrigin(&out, origin);
    ExpectNear(origin, {11, 22, 33}, 0);
    EXPECT_EQ(out.m[3][0], 1);
}

TEST(Mat4Reflect, MirrorsAxesAsDirectionsAndOriginAsPoint)
{
    mat4_t view = FromAngles({1, 2, 3}, {-30, 0, 0}, 1);  // looking up
    // The arguments are the plane normal, its distance and the factor -2, by which the distance
    // from the plane is multiplied and added along the normal. The origin's z is 3 + -2*(3 - 5) =
    // 7. The axes ignore the plane distance, so forward's z just changes from 0.5 to -0.5.
    Mat4_Reflect(&view, 0, 0, 1, 5, -2);                // the mirror z = 5
    const float c = 0.8660254f;
    ExpectMatrixNear(view, {{{c, 0, -0.5f, 1}, {0, 1, 0, 2}, {-0.5f, 0, -c, 7}, {0, 0, 0, 1}}}, 1e-6f);
}

TEST(Mat4TransformPlane, KeepsTransformedPointsOnTheTransformedPlane)
{
    const mat4_t m = FromAngles({10, 20, 30}, {15, 70, 5}, 2);
    const v3 n = {0.48f, 0.6f, 0.64f};     // unit length
    const float dist = 7;
    // Two points of normal . p == dist and of normal . p + dist == 0.
    const vec3_t tangent = {0.6f, -0.48f, 0};
    // sign selects the convention: 1 for normal . p = dist and -1 for normal . p + dist = 0. In
    // the second the points lie at normal . p = -7.
    for (float sign : {1.0f, -1.0f}) {
        SCOPED_TRACE(sign);
        float plane[4];
        if (sign > 0)
            Mat4_TransformPlane(&m, plane, n.x, n.y, n.z, dist);
        else
            Mat4_TransformPlaneEquation(&m, plane, n.x, n.y, n.z, dist);
        // The normal must come back at unit length although the matrix scales by 2; the distance
        // has to absorb the scale.
        EXPECT_NEAR(plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2], 1, 1e-5f);
        for (float t : {0.0f, 3.0f}) {
            const vec3_t p = {sign * dist * n.x + t * tangent[0], sign * dist * n.y + t * tangent[1],
                              sign * dist * n.z + t * tangent[2]};
            vec3_t q;
            Mat4_TransformPoint(&m, p, q);
            // The output keeps the convention of the input, so the fourth number takes the same
            // sign as dist did.
            EXPECT_NEAR(plane[0] * q[0] + plane[1] * q[1] + plane[2] * q[2], sign * plane[3], 1e-4f);
        }
    }
}

TEST(Mat4Transform, PointsDirectionsAndFourVectorsInPlace)
{
    // The bottom row 0 0 1 0 affects Mat4_Transform4 alone. Points come out as (8, 21, 36) with no
    // divide by the fourth component.
    const mat4_t m = {{{0, -1, 0, 10}, {1, 0, 0, 20}, {0, 0, 2, 30}, {0, 0, 1, 0}}};
    vec3_t v = {1, 2, 3};
    // Input and output are the same array. The second row needs the old x: 1 + 20 = 21, where the
    // new x of 8 would give 28.
    Mat4_TransformPoint(&m, v, v);
    ExpectNear(v, {8, 21, 36}, 0);
    vec3_t d = {1, 2, 3};
    Mat4_TransformDirection(&m, d, d);
    ExpectNear(d, {-2, 1, 6}, 0);
    float h[4] = {1, 2, 3, 0.5f};
    Mat4_Transform4(&m, h, h);
    // The fourth component 0.5 weighs the origin: -2 + 10*0.5 = 3. The last row copies z, so h[3]
    // is 3.
    EXPECT_EQ(h[0], 3);
    EXPECT_EQ(h[1], 11);
    EXPECT_EQ(h[2], 21);
    EXPECT_EQ(h[3], 3);
}

TEST(Mat4Print, PrintsFourRowsOfSixDecimals)
{
    const mat4_t identity = Identity();
    // Capturing has to begin before the print, and fetching the text ends it.
    testing::internal::CaptureStdout();
    Mat4_Print(&identity);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "1.000000 0.000000 0.000000 0.000000\n0.000000 1.000000 0.000000 0.000000\n"
              "0.000000 0.000000 1.000000 0.000000\n0.000000 0.000000 0.000000 1.000000\n");
}
