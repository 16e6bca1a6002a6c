// Vector, angle, plane and box helpers, the reciprocal table and the generator.
#include "core/mathlib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Checks the math helpers against literal tables, and against identities where a table would not
// reach. A test copies its v3 literals into the array types the library takes, calls one or two
// functions and compares the outputs through ExpectNear or the gtest macros. The angle tests work
// in pairs: Angles_ToVectors is first pinned to the world axes, and its frames then serve as input
// or reference for the inverse and the y-shear form. The generator tests share nothing between
// them; they seed a local state, and the order of draws after a seed decides the expected numbers.
struct v3 {
    float x, y, z;
};

// A tolerance of 0 asks for equal values, though 0 and -0 still match. A NaN component fails at
// any tolerance, since its difference compares false.
void ExpectNear(const float *actual, v3 expected, float tolerance = 1e-6f)
{
    EXPECT_NEAR(actual[0], expected.x, tolerance);
    EXPECT_NEAR(actual[1], expected.y, tolerance);
    EXPECT_NEAR(actual[2], expected.z, tolerance);
}

// Written out here so that the frame checks do not rest on the library's own vector code.
float Dot(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Right-handed: x cross y gives z. out must not be a or b, because out[0] is written before the
// later lines read a[0] and b[0].
void Cross(const float *a, const float *b, float *out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Angles spread over every quadrant, with and without roll.
std::vector<v3> SampleAngles()
{
    // 5 pitches by 5 yaws by 4 rolls, 100 triples. Pitch stays strictly between -90 and 90: at the
    // poles yaw and roll turn about the same line, and a round trip could not give both back.
    std::vector<v3> angles;
    for (float pitch : {-80.0f, -33.0f, 0.0f, 12.5f, 61.0f})
        for (float yaw : {0.0f, 47.0f, 135.0f, 210.0f, 300.0f})
            for (float roll : {0.0f, 25.0f, 170.0f, 290.0f})
                angles.push_back({pitch, yaw, roll});
    return angles;
}

// Angle difference modulo 360, in degrees.
float AngleDistance(float a, float b)
{
    // The way round may be shorter through 360. For 359.9995 and 0, d is 359.9995 and the result
    // 0.0005; for 280 and -80 the difference is 360, which fmod turns into 0.
    const float d = std::fmod(std::fabs(a - b), 360.0f);
    return std::min(d, 360.0f - d);
}

} // namespace

TEST(AnglesToVectors, FollowsTheWorldAxes)
{
    // Angles are pitch, yaw, roll in degrees. Forward's z is minus the sine of pitch, so pitch 30
    // gives (cos 30, 0, -sin 30), and yaw runs from +x towards +y.
    const struct { const char *name; v3 angles, forward, right, up; } cases[] = {
        {"level", {0, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 0, 1}},
        {"yaw 90 faces +y", {0, 90, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}},
        {"positive pitch looks down", {90, 0, 0}, {0, 0, -1}, {0, -1, 0}, {1, 0, 0}},
        {"pitch 30", {30, 0, 0}, {0.8660254f, 0, -0.5f}, {0, -1, 0}, {0.5f, 0, 0.8660254f}},
        {"roll 90 turns right down", {0, 0, 90}, {1, 0, 0}, {0, 0, -1}, {0, -1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const vec3_t angles = {c.angles.x, c.angles.y, c.angles.z};
        vec3_t forward, right, up, left;
        Angles_ToVectors(angles, forward, right, up);
        ExpectNear(forward, c.forward);
        ExpectNear(right, c.right);
        ExpectNear(up, c.up);
        // Null marks an output that is not wanted. The FLU form differs from the first call in
        // giving left, the negated right.
        Angles_ToVectorsFLU(angles, nullptr, left, nullptr);
        ExpectNear(left, {-c.right.x, -c.right.y, -c.right.z});
    }
}

TEST(AnglesToVectors, GivesARightHandedOrthonormalFrame)
{
    for (const v3 &a : SampleAngles()) {
        SCOPED_TRACE(testing::Message() << a.x << " " << a.y << " " << a.z);
        const vec3_t angles = {a.x, a.y, a.z};
        vec3_t forward, right, up, left, crossed, alone;
        Angles_ToVectors(angles, forward, right, up);
        Angles_ToVectorsFLU(angles, nullptr, left, nullptr);
        EXPECT_NEAR(Dot(forward, forward), 1, 1e-5f);
        EXPECT_NEAR(Dot(right, right), 1, 1e-5f);
        EXPECT_NEAR(Dot(up, up), 1, 1e-5f);
        EXPECT_NEAR(Dot(forward, right), 0, 1e-5f);
        // Right against up has no line of its own: the cross product below makes up perpendicular
        // to left, and so to right.
        EXPECT_NEAR(Dot(forward, up), 0, 1e-5f);
        // forward x left = up, with left the negated right.
        Cross(forward, left, crossed);
        ExpectNear(crossed, {up[0], up[1], up[2]}, 1e-5f);
        // Zero tolerance, because left must be the plain negation of right and not a second
        // computation that rounds differently.
        ExpectNear(left, {-right[0], -right[1], -right[2]}, 0);
        // An output asked for alone is the same as when all are asked for.
        Angles_ToVectors(angles, nullptr, nullptr, alone);
        ExpectNear(alone, {up[0], up[1], up[2]}, 0);
    }
}

TEST(AnglesFromVectors, InvertsAnglesToVectors)
{
    for (const v3 &a : SampleAngles()) {
        SCOPED_TRACE(testing::Message() << a.x << " " << a.y << " " << a.z);
        const vec3_t angles = {a.x, a.y, a.z};
        vec3_t forward, right, up, back;
        Angles_ToVectors(angles, forward, right, up);
        // up is needed to recover roll, since forward alone fixes just pitch and yaw. The final 0
        // keeps the pitch sign that Angles_ToVectors uses.
        Angles_FromVectors(back, forward, up, 0);
        // A tiny negative angle plus 360 may round to 360 itself.
        for (int i = 0; i < 3; i++) {
            // Results lie in 0 to 360 while the samples include negative pitches, so -80 comes
            // back as 280. That is why the comparison below goes through AngleDistance and not a
            // plain difference.
            EXPECT_GE(back[i], 0);
            EXPECT_LE(back[i], 360);
        }
        EXPECT_LT(AngleDistance(back[0], a.x), 1e-3f);
        EXPECT_LT(AngleDistance(back[1], a.y), 1e-3f);
        EXPECT_LT(AngleDistance(back[2], a.z), 1e-3f);
    }
}

TEST(AnglesFromVectors, HandlesVerticalAndFlippedForwards)
{
    // A vertical forward has no horizontal part to take yaw from, so yaw is 0 without an up vector
    // and comes from up when there is one. For straight up with up (0, 1, 0): at pitch 270 up is
    // (-cos yaw, -sin yaw, 0), which gives yaw 270. A nonzero flip negates pitch: (1, 0, -1) has
    // pitch 45, which becomes -45 and is reported as 315.
    const struct { const char *name; v3 forward; bool hasup; v3 up; int flip; v3 angles; } cases[] = {
        {"forward", {1, 0, 0}, false, {}, 0, {0, 0, 0}},
        {"right along -y", {0, -1, 0}, false, {}, 0, {0, 270, 0}},
        {"straight up", {0, 0, 1}, false, {}, 0, {270, 0, 0}},
        {"straight up, pitch up positive", {0, 0, 1}, false, {}, 1, {90, 0, 0}},
        {"straight down with up", {0, 0, -1}, true, {1, 0, 0}, 0, {90, 0, 0}},
        {"straight up with up", {0, 0, 1}, true, {0, 1, 0}, 0, {270, 270, 0}},
        {"non-unit forward", {0, 0, -7}, false, {}, 0, {90, 0, 0}},
        {"down and ahead, flipped", {1, 0, -1}, false, {}, 1, {315, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const vec3_t forward = {c.forward.x, c.forward.y, c.forward.z};
        const vec3_t up = {c.up.x, c.up.y, c.up.z};
        vec3_t angles;
        // hasup is a separate flag because a zero v3 in the table would still be a valid pointer;
        // the case without up must pass null.
        Angles_FromVectors(angles, forward, c.hasup ? up : nullptr, c.flip);
        ExpectNear(angles, c.angles, 1e-4f);
    }
}

TEST(AnglesToVectorsYShear, KeepsAUnitHorizontalForwardWithinTheRange)
{
    // The pitches stay inside the maximum of 30 passed below, where pitch is expressed by sliding
    // forward up or down and up stays vertical.
    for (float pitch : {-29.0f, 0.0f, 10.0f, 29.0f}) {
        SCOPED_TRACE(pitch);
        const vec3_t angles = {pitch, 40, 0};
        vec3_t forward, left, up, plain;
        Angles_ToVectorsYShear(angles, forward, left, up, 30);
        Angles_ToVectors(angles, plain, nullptr, nullptr);
        const float cp = std::cos(pitch * float(MATH_DEG2RAD));
        // plain is (cp cos yaw, cp sin yaw, -sin pitch), so dividing by cp leaves a horizontal
        // part of length 1 and a z of -tan pitch. At pitch 10 that z is about -0.176. The whole
        // vector is therefore longer than 1 unless pitch is 0.
        ExpectNear(forward, {plain[0] / cp, plain[1] / cp, -std::tan(pitch * float(MATH_DEG2RAD))}, 1e-5f);
        ExpectNear(up, {0, 0, 1});
        // Left depends on yaw alone here, as roll is 0.
        ExpectNear(left, {-std::sin(40 * float(MATH_DEG2RAD)), std::cos(40 * float(MATH_DEG2RAD)), 0});
    }
}

TEST(AnglesToVectorsYShear, IsContinuousAtTheRangeAndRollTurnsLeftAndUp)
{
    // Just inside and just outside the maximum angle give nearly the same frame.
    for (float limit : {30.0f, -30.0f}) {
        SCOPED_TRACE(limit);
        // 29.997 and 30.003 degrees. Over that 0.006 degree step the tangent changes by about
        // 0.00014, well under the 1e-3 allowed, so a larger difference means a jump where the two
        // cases meet.
        const vec3_t inside = {limit * 0.9999f, 0, 0}, outside = {limit * 1.0001f, 0, 0};
        vec3_t f1, l1, u1, f2, l2, u2;
        Angles_ToVectorsYShear(inside, f1, l1, u1, 30);
        Angles_ToVectorsYShear(outside, f2, l2, u2, 30);
        ExpectNear(f2, {f1[0], f1[1], f1[2]}, 1e-3f);
        ExpectNear(u2, {u1[0], u1[1], u1[2]}, 1e-3f);
    }
    // With roll the left and up axes are those of roll 0 turned about forward.
    for (float pitch : {10.0f, 60.0f, -75.0f}) {
        SCOPED_TRACE(pitch);
        const float roll = 35;
        // Pitch and yaw are the same in both sets, which leaves roll as the sole cause of a
        // difference.
        const vec3_t flat = {pitch, 120, 0}, rolled = {pitch, 120, roll};
        vec3_t f0, l0, u0, f1, l1, u1;
        Angles_ToVectorsYShear(flat, f0, l0, u0, 30);
        Angles_ToVectorsYShear(rolled, f1, l1, u1, 30);
        const float sr = std::sin(roll * float(MATH_DEG2RAD)), cr = std::cos(roll * float(MATH_DEG2RAD));
        ExpectNear(f1, {f0[0], f0[1], f0[2]});
        // Roll mixes the two flat axes: for 35 degrees left becomes about 0.819 l0 + 0.574 u0, and
        // up 0.819 u0 - 0.574 l0. A roll of 90 would put left where up was, the same direction of
        // turn as in the plain angle vectors.
        ExpectNear(l1, {cr * l0[0] + sr * u0[0], cr * l0[1] + sr * u0[1], cr * l0[2] + sr * u0[2]}, 1e-5f);
        ExpectNear(u1, {cr * u0[0] - sr * l0[0], cr * u0[1] - sr * l0[1], cr * u0[2] - sr * l0[2]}, 1e-5f);
    }
}

TEST(Vec3RightUpFromForward, BuildsAPerpendicularFrameInBothPrecisions)
{
    // Right is horizontal and perpendicular to forward, and up is right cross the unit forward.
    // For (3, 4, 5) the horizontal length is 5, so right is (4/5, -3/5, 0). A vertical forward has
    // no horizontal part, and right is then fixed at (0, -1, 0). Forward need not be unit length,
    // but the outputs are.
    const struct { v3 forward, right, up; } cases[] = {
        {{0, 0, 1}, {0, -1, 0}, {-1, 0, 0}},
        {{0, 0, -2}, {0, -1, 0}, {1, 0, 0}},
        {{1, 0, 0}, {0, -1, 0}, {0, 0, 1}},
        {{0, 3, 0}, {1, 0, 0}, {0, 0, 1}},
        {{3, 4, 5}, {0.8f, -0.6f, 0}, {-0.424264f, -0.565685f, 0.707107f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.forward.x << " " << c.forward.y << " " << c.forward.z);
        const vec3_t forward = {c.forward.x, c.forward.y, c.forward.z};
        vec3_t right, up;
        Vec3_RightUpFromForward(forward, right, up);
        ExpectNear(right, c.right);
        ExpectNear(up, c.up);
        const vec3d_t forwardd = {forward[0], forward[1], forward[2]};
        vec3d_t rightd, upd;
        Vec3d_RightUpFromForward(forwardd, rightd, upd);
        // Narrowed to float because ExpectNear takes float pointers; the double form must meet the
        // same table.
        const vec3_t rightf = {float(rightd[0]), float(rightd[1]), float(rightd[2])};
        const vec3_t upf = {float(upd[0]), float(upd[1]), float(upd[2])};
        ExpectNear(rightf, c.right);
        ExpectNear(upf, c.up);
    }
}

TEST(Vec3RotateAroundAxis, TurnsByTheRightHandRule)
{
    // The axes are unit length. The row with point (2, 0, 5) shows that the part along the axis is
    // kept while the rest turns, and the 120 degree turn about the diagonal carries x to y.
    const struct { v3 axis, point; float degrees; v3 out; } cases[] = {
        {{0, 0, 1}, {1, 0, 0}, 90, {0, 1, 0}},
        {{1, 0, 0}, {0, 1, 0}, 90, {0, 0, 1}},
        {{0, 1, 0}, {0, 0, 1}, 90, {1, 0, 0}},
        {{0, 0, 1}, {2, 0, 5}, 180, {-2, 0, 5}},
        {{0, 0, 1}, {1, 2, 3}, 0, {1, 2, 3}},
        {{0.57735027f, 0.57735027f, 0.57735027f}, {1, 0, 0}, 120, {0, 1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.degrees);
        const vec3_t axis = {c.axis.x, c.axis.y, c.axis.z}, point = {c.point.x, c.point.y, c.point.z};
        vec3_t out;
        Vec3_RotateAroundAxis(out, axis, point, c.degrees);
        ExpectNear(out, c.out, 1e-5f);
    }
}

TEST(Vec3Normalize, ReturnsTheLengthAndLeavesZeroAlone)
{
    // The zero row expects length 0 and an unchanged vector, where a plain division by the length
    // would give NaN.
    const struct { v3 in; float length; v3 out; } cases[] = {
        {{0, 0, 0}, 0, {0, 0, 0}},
        {{3, 0, 4}, 5, {0.6f, 0, 0.8f}},
        {{0, -2, 0}, 2, {0, -1, 0}},
    };
    for (const auto &c : cases) {
        // Vec3_Normalize works in place, so the vector is a fresh copy that can be changed.
        vec3_t v = {c.in.x, c.in.y, c.in.z};
        EXPECT_FLOAT_EQ(Vec3_Normalize(v), c.length);
        ExpectNear(v, c.out);
    }
}

TEST(Vec3FromString, ReadsUpToThreeNumbers)
{
    // What follows a number is dropped up to the next space, so "1,2 3" reads 1 and then 3, and
    // "0x10 2 3" reads 0, 2, 3. A word that does not begin like a number ends the reading, as in
    // "1 b 3", and so does a closing quote. Components not reached become 0.
    const struct { const char *text; v3 out; } cases[] = {
        {"1 2 3", {1, 2, 3}},
        {"'1 2 3'", {1, 2, 3}},
        {"  -1.5\t+2e1   .25", {-1.5f, 20, 0.25f}},
        {"1,2 3", {1, 3, 0}},
        {"1 b 3", {1, 0, 0}},
        {"x 2 3", {0, 0, 0}},
        {"", {0, 0, 0}},
        {"4 5", {4, 5, 0}},
        {"'7 8' 9", {7, 8, 0}},
        {"0 0 6", {0, 0, 6}},
        {"1 2 3 4", {1, 2, 3}},
        // Plain decimal numbers only: no hexadecimal, infinity or NaN.
        {"nan 1 2", {0, 0, 0}},
        {"inf", {0, 0, 0}},
        {"infinity 1 2", {0, 0, 0}},
        {"1 nan 2", {1, 0, 0}},
        {"0x10 2 3", {0, 2, 3}},
        {"0X1p4 2 3", {0, 2, 3}},
        {"1 -0x8 3", {1, 0, 3}},
        {"-inf 1 2", {0, 1, 2}},   // a sign begins a number that reads as 0
        {"+nan", {0, 0, 0}},
        {"1.5e2 .5 -.25", {150, 0.5f, -0.25f}},
        {"7e 1. 010", {7, 1, 10}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from 9 exposes a component the parser leaves unwritten, since no row expects a
        // 9.
        vec3_t out = {9, 9, 9};
        Vec3_FromString(c.text, out);
        ExpectNear(out, c.out, 0);
    }
}

TEST(Bounds, FromPointsAndRadii)
{
    const vec3_t points[] = {{1, -2, 3}, {-4, 5, 0}, {2, 0, -6}};
    vec3_t mins, maxs;
    // With a single point the box has no size: mins and maxs both equal it.
    Bounds_FromPoints(mins, maxs, 1, points);
    ExpectNear(mins, {1, -2, 3}, 0);
    ExpectNear(maxs, {1, -2, 3}, 0);
    Bounds_FromPoints(mins, maxs, 3, points);
    // Extremes are taken per axis and may come from different points: -4 from the second, -2 from
    // the first, -6 from the third.
    ExpectNear(mins, {-4, -2, -6}, 0);
    ExpectNear(maxs, {2, 5, 3}, 0);
    // The farthest extent per axis: 4, 5, 6.
    EXPECT_FLOAT_EQ(Bounds_Radius(mins, maxs), std::sqrt(16.0f + 25 + 36));
    const vec3_t origin = {2, 5, 3};
    // The origin is the maxs corner, so the farthest corner is mins, at distances 2 + 4 = 6, 5 + 2
    // = 7 and 3 + 6 = 9.
    EXPECT_FLOAT_EQ(Bounds_RadiusFromOrigin(mins, maxs, origin), std::sqrt(36.0f + 49 + 81));
}

TEST(Mat3Concat, AppliesTheRightOperandFirst)
{
    const float a[3][3] = {{1, 2, 0}, {0, 1, 3}, {4, 0, 1}};
    const float b[3][3] = {{2, 0, 1}, {1, 1, 0}, {0, 5, 1}};
    float out[3][3];
    Mat3_Concat(a, b, out);
    // out[0][0] is 1*2 + 2*1 + 0*0 = 4. With the operands swapped it would be 2*1 + 0*0 + 1*4 = 6,
    // so the table tells the two orders apart. Small integers are exact in float, hence EXPECT_EQ.
    const float expected[3][3] = {{4, 2, 1}, {1, 16, 3}, {8, 5, 5}};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(out[i][j], expected[i][j]) << i << "," << j;

    // 3x4: b moves by (1, 2, 3) after its 3x3 part, a by (10, 20, 30).
    const float a4[3][4] = {{0, -1, 0, 10}, {1, 0, 0, 20}, {0, 0, 2, 30}};
    const float b4[3][4] = {{1, 0, 0, 1}, {0, 0, -1, 2}, {0, 1, 0, 3}};
    float out4[3][4];
    Mat3x4_Concat(a4, b4, out4);
    const float p[3] = {1, 2, 3};
    // Point (1, 2, 3) goes through b to (2, -1, 5) and then through a to (11, 22, 40); the
    // combined matrix must take it there in one step.
    float bp[3], abp[3], direct[3];
    for (int i = 0; i < 3; i++)
        bp[i] = b4[i][0] * p[0] + b4[i][1] * p[1] + b4[i][2] * p[2] + b4[i][3];
    for (int i = 0; i < 3; i++) {
        abp[i] = a4[i][0] * bp[0] + a4[i][1] * bp[1] + a4[i][2] * bp[2] + a4[i][3];
        direct[i] = out4[i][0] * p[0] + out4[i][1] * p[1] + out4[i][2] * p[2] + out4[i][3];
    }
    ExpectNear(direct, {abp[0], abp[1], abp[2]}, 0);
    EXPECT_EQ(out4[0][3], 8);              // 10 - (b's row 1 origin 2)
}

TEST(PlaneSetTypeAndSignbits, ClassifiesTheNormal)
{
    // Types 0 to 2 stand for the positive x, y and z axes and 3 for every other normal, negated
    // axes included. Bit i of signbits is set when component i is below zero: (-0.6, -0.8, 0)
    // gives 1 + 2 = 3.
    const struct { v3 normal; int type, signbits; } cases[] = {
        {{1, 0, 0}, 0, 0},
        {{0, 1, 0}, 1, 0},
        {{0, 0, 1}, 2, 0},
        {{-1, 0, 0}, 3, 1},
        {{0, -1, 0}, 3, 2},
        {{0.6f, 0, -0.8f}, 3, 4},
        {{-0.6f, -0.8f, 0}, 3, 3},
        {{-0.57735f, -0.57735f, -0.57735f}, 3, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.normal.x << " " << c.normal.y << " " << c.normal.z);
        plane_t plane;
        plane.normal[0] = c.normal.x;
        plane.normal[1] = c.normal.y;
        plane.normal[2] = c.normal.z;
        Plane_SetTypeAndSignbits(&plane);
        EXPECT_EQ(plane.type, c.type);
        EXPECT_EQ(plane.signbits, c.signbits);
    }
}

namespace {

plane_t MakePlane(v3 normal, float dist)
{
    plane_t plane;
    plane.normal[0] = normal.x;
    plane.normal[1] = normal.y;
    plane.normal[2] = normal.z;
    plane.dist = dist;
    // Must follow the normal, from which type and signbits are derived. The box functions take
    // planes prepared in this way.
    Plane_SetTypeAndSignbits(&plane);
    return plane;
}

} // namespace

TEST(PlaneBoxOnSide, SortsBoxesToFrontBehindOrAcross)
{
    // The side is 1 for front, 2 for behind and 3 for both. Touching is not symmetric: a box whose
    // nearest point lies on the plane is in front, but one whose farthest point lies on it counts
    // as across. In "diagonal, front" the least dot product is 0.6*2 + 0.8*2 = 2.8, above the
    // distance 1.
    const struct { const char *name; v3 normal; float dist; v3 mins, maxs; int side; } cases[] = {
        {"axial, front touching", {1, 0, 0}, 0, {0, -5, -5}, {1, 5, 5}, 1},
        {"axial, behind touching counts as across", {1, 0, 0}, 0, {-1, -5, -5}, {0, 5, 5}, 3},
        {"axial, behind", {1, 0, 0}, 0, {-2, -5, -5}, {-1, 5, 5}, 2},
        {"axial z, across", {0, 0, 1}, 10, {0, 0, 5}, {1, 1, 15}, 3},
        {"negated axis is not axial, front", {-1, 0, 0}, 0, {-3, 0, 0}, {-1, 1, 1}, 1},
        {"negated axis, behind", {-1, 0, 0}, 0, {1, 0, 0}, {3, 1, 1}, 2},
        {"diagonal, across", {0.6f, 0.8f, 0}, 1, {-1, -1, -1}, {1, 1, 1}, 3},
        {"diagonal, front", {0.6f, -0.8f, 0}, 1, {2, -3, 0}, {3, -2, 1}, 1},
        {"diagonal, behind", {-0.6f, 0, -0.8f}, 1, {0, 0, 0}, {1, 1, 1}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const plane_t plane = MakePlane(c.normal, c.dist);
        const vec3_t mins = {c.mins.x, c.mins.y, c.mins.z}, maxs = {c.maxs.x, c.maxs.y, c.maxs.z};
        EXPECT_EQ(Plane_BoxOnSide(mins, maxs, &plane), c.side);
    }
}

TEST(PlaneBoxCorners, PicksExtremeCornersAndDistances)
{
    const vec3_t mins = {-1, -2, -3}, maxs = {4, 5, 6};
    // For a non-axial plane the first corner is the farthest along the normal and the second the
    // nearest; a zero component counts as positive, so y is 5 in "negative x and z". The distances
    // are dot minus dist at those corners: 0.6 + 2.4 + 1 = 4. The axial row differs twice: the
    // near side comes first, and the other components are 0.
    const struct { const char *name; v3 normal; float dist; v3 first, second; float d1, d2; } cases[] = {
        // Axial planes give the mins side first.
        {"axial y", {0, 1, 0}, 1, {0, -2, 0}, {0, 5, 0}, -3, 4},
        {"negative x and z", {-0.6f, 0, -0.8f}, -1, {-1, 5, -3}, {4, -2, 6}, 4.0f, -6.2f},
        {"mixed", {0.6f, -0.8f, 0}, 0.5f, {4, -2, 6}, {-1, 5, -3}, 3.5f, -5.1f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const plane_t plane = MakePlane(c.normal, c.dist);
        vec3_t first, second;
        float d1, d2;
        Plane_BoxCorners(mins, maxs, &plane, first, second);
        ExpectNear(first, c.first, 0);
        ExpectNear(second, c.second, 0);
        Plane_BoxDistances(mins, maxs, &plane, &d1, &d2);
        EXPECT_NEAR(d1, c.d1, 1e-5f);
        EXPECT_NEAR(d2, c.d2, 1e-5f);
    }
    // The bare-normal forms have no axial case.
    const vec3_t normal = {0, 1, 0};
    vec3_t first, second;
    float dot1, dot2;
    Normal_BoxCorners(mins, maxs, normal, first, second);
    ExpectNear(first, {4, 5, 6}, 0);
    ExpectNear(second, {-1, -2, -3}, 0);
    Normal_BoxDots(mins, maxs, normal, &dot1, &dot2);
    EXPECT_EQ(dot1, 5);
    EXPECT_EQ(dot2, -2);
}

TEST(MathCeilPowerOfTwo, RoundsUpOrGivesZero)
{
    // Zero gives 1, the smallest power. Above 0x80000000 the next power is 2^32, which 32 bits
    // cannot hold, and the result is 0.
    const struct { std::uint32_t n, out; } cases[] = {
        {0, 1}, {1, 1}, {2, 2}, {3, 4}, {1000, 1024}, {0x80000000u, 0x80000000u}, {0x80000001u, 0}, {0xffffffffu, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Math_CeilPowerOfTwo(c.n), c.out) << c.n;
}

TEST(MathWrapToInt, WrapsIntoTheCycle)
{
    // The wrap comes before the fraction is dropped: -1.5 in a cycle of 4 is 2.5 and gives 2,
    // where truncating first would give 3. A cycle of 0 means no wrapping, just truncation towards
    // zero, so -3.7 gives -3.
    const struct { int n; double x; int out; } cases[] = {
        {4, -1.5, 2}, {0, 3.7, 3}, {4, 9.0, 1}, {0, -3.7, -3}, {5, 4.99, 4}, {3, -6.0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Math_WrapToInt(c.n, c.x), c.out) << c.n << " " << c.x;
}

TEST(MathReciprocals, HoldsOneOverIndex)
{
    // The table has to be filled before the reads below.
    Math_InitReciprocals();
    // Index 0 holds 0 in place of an infinity.
    EXPECT_EQ(math_reciprocals[0], 0);
    EXPECT_EQ(math_reciprocals[1], 1);
    EXPECT_EQ(math_reciprocals[3], 1.0f / 3);
    // The last index must be 4095, which also pins the table at 4096 entries.
    EXPECT_EQ(math_reciprocals[MATH_RECIPROCALS - 1], 1.0f / 4095);
}

TEST(Rand128, SeedsOddAndMultipliesByTheConstant)
{
    rand128_t state;
    Rand128_Seed(&state, 1, 2, 3, 4);
    EXPECT_EQ(state.s0, 1u);
    EXPECT_EQ(state.s1, 2u);
    EXPECT_EQ(state.s2, 3u);
    // The lowest word is forced odd, so 4 becomes 5. An even state would keep its factor of two
    // through every multiplication and lose part of the cycle.
    EXPECT_EQ(state.s3, 5u);

    // From the state 1 the steps give M, M^2 and M^3 modulo 2^128.
    Rand128_Seed(&state, 0, 0, 0, 0);
    EXPECT_EQ(state.s3, 1u);
    EXPECT_EQ(Rand128_Next64(&state), 0xb37916a52e714eb2ull);
    // The returned value does not contain s0 and s1, so they are read from the state. This covers
    // the carries into the high words.
    EXPECT_EQ(state.s0, 0x12e15e35u);
    EXPECT_EQ(state.s1, 0xb500f16eu);
    EXPECT_EQ(Rand128_Next64(&state), 0x27fac65925ac9865ull);
    EXPECT_EQ(state.s0, 0x3890c842u);
    EXPECT_EQ(state.s1, 0x552576f1u);
    EXPECT_EQ(Rand128_Next64(&state), 0x4cbe7d5da03130bcull);
}

TEST(Rand128, FloatsScaleTheSixtyFourBitOutput)
{
    rand128_t state;
    Rand128_Seed(&state, 0, 0, 0, 0);
    // The output is about 0.701 of 2^64, so the unit float is near 0.701.
    EXPECT_FLOAT_EQ(Rand128_UnitFloat(&state), float(0xb37916a52e714eb2ull) * 0x1p-64f);
    // Read as signed, the second output is positive, the first negative.
    Rand128_Seed(&state, 0, 0, 0, 0);
    // The top bit of the first output is set, so as a signed number it is negative, near -0.598;
    // the second gives about 0.312.
    EXPECT_FLOAT_EQ(Rand128_SignedFloat(&state), float(std::int64_t(0xb37916a52e714eb2ull)) * 0x1p-63f);
    EXPECT_FLOAT_EQ(Rand128_SignedFloat(&state), float(0x27fac65925ac9865ll) * 0x1p-63f);
    // A draw moves the state on, so it is seeded again to get the first output once more: 10 + 10
    // * 0.701, near 17.01.
    Rand128_Seed(&state, 0, 0, 0, 0);
    EXPECT_FLOAT_EQ(Rand128_RangeFloat(&state, 10, 20), 10 + 10 * (float(0xb37916a52e714eb2ull) * 0x1p-64f));
}

TEST(Rand128, RangeIntStaysInTheHalfOpenRange)
{
    rand128_t state;
    Rand128_Seed(&state, 0, 0, 0, 0);
    // (0xb37916a5 >> 1) * 10 >> 31 == 7.
    EXPECT_EQ(Rand128_RangeInt(&state, 0, 10), 7);
    Rand128_Seed(&state, 7, 8, 9, 10);
    bool seen[7] = {};
    for (int i = 0; i < 1000; i++) {
        // The upper bound is excluded, so the range from 0 to 1 holds just 0.
        EXPECT_EQ(Rand128_RangeInt(&state, 0, 1), 0);
        const int n = Rand128_RangeInt(&state, -3, 4);
        // ASSERT stops the test here, because a value outside the range would index past the ends
        // of seen below.
        ASSERT_GE(n, -3);
        ASSERT_LT(n, 4);
        seen[n + 3] = true;
        const float f = Rand128_SignedFloat(&state);
        // Both ends are allowed: a signed output close to 2^63 rounds up to 2^63 as a float, which
        // scales to exactly 1.
        ASSERT_GE(f, -1);
        ASSERT_LE(f, 1);
    }
    // The seven values -3 to 3 map to slots 0 to 6. The seed is fixed, so whether they have all
    // turned up after 1000 passes does not vary between runs.
    for (bool s : seen)
        EXPECT_TRUE(s);
}
