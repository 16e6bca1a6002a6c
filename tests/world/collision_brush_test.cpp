// Brushes from planes: corners, triangles, edge directions and culling boxes of
// random convex plane sets, the refusals with their messages, the validation,
// and the planes of triangle brushes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/brush_fixture.h"
#include "fixtures/console_capture.h"
#include "world/collision.h"

namespace {

// Builds collision brushes and compares them with shapes whose corners, planes and boxes can be
// worked out beforehand. Build passes a plane list to Collision_NewBrushFromPlanes, which returns
// null when it refuses; its complaints are printed, so the tests run it inside Capture_Printed and
// compare the text as well as the brush. Triangle brushes go another way: trianglebrush_t supplies
// the storage and Collision_BuildTriangleBrushPlanes fills in planes and edge directions. Console
// variables choose the style of side plane and how much is checked, so they are set before a
// build.
class CollisionBrushTest : public testing::Test {
protected:
    collisionfixture_t engine;

    // The brush comes from the fixture's pool, so tests never free it. Null means the planes were
    // refused, and callers check for that before they read a field.
    collision_brush_t *Build(const std::vector<collision_plane_t> &planes, int hasaabbplanes = 0)
    {
        return Collision_NewBrushFromPlanes(engine.pool(), int(planes.size()), planes.data(), SUPERCONTENTS_SOLID,
                                            0, nullptr, hasaabbplanes);
    }
};

// Odd rounds build prisms and even ones rotated boxes, from a fixed seed so that a failing round
// can be repeated.
TEST_F(CollisionBrushTest, RandomConvexSetsGiveSoundBrushes)
{
    std::mt19937 rng(77);
    for (int b = 0; b < 200; b++) {
        SCOPED_TRACE(b);
        float centre[3], half[3];
        BrushFixture_UniformVector(rng, -2000, 2000, centre);
        BrushFixture_UniformVector(rng, 2, 300, half);
        // Gives 3 to 11 sides. Round 7 has 3 + 7 = 10, and so a prism of 20 corners.
        const int sides = 3 + b % 9;
        std::vector<collision_plane_t> planes = b % 2 ? BrushFixture_Prism(rng, centre, sides, half[0], half[1])
                                                      : BrushFixture_RotatedBox(rng, centre, half);
        // Rounds 2 and 3 of every four add planes that cut nothing off, so both shapes are tried
        // with and without them. The corner count must not change, though numplanes counts the
        // extra ones.
        if (b % 4 >= 2)
            BrushFixture_AddRedundant(rng, planes);
        collision_brush_t *brush = nullptr;
        const std::string printed = Capture_Printed([&] { brush = Build(planes); });
        EXPECT_EQ(printed, "");            // the validation has nothing to say
        ASSERT_NE(brush, nullptr);
        const int corners = b % 2 ? 2 * sides : 8;
        EXPECT_EQ(brush->numpoints, corners);
        EXPECT_EQ(brush->numplanes, int(planes.size()));
        for (int p = 0; p < brush->numpoints; p++) {
            int on = 0;
            for (int i = 0; i < brush->numplanes; i++) {
                const float d = BrushFixture_PlaneDistance(brush->planes[i], brush->points[p]);
                EXPECT_LE(d, 1.0f / 16) << "point " << p << " in front of plane " << i;
                // Counts the planes that pass through the corner, within 1/16 on either side.
                on += std::fabs(d) <= 1.0f / 16;
            }
            // Three planes fix a corner. More may pass through it, as a redundant plane can touch
            // there too.
            EXPECT_GE(on, 3) << "point " << p;
            for (int k = 0; k < 3; k++) {
                // Strict, because the culling box is kept larger than the points; the cube test
                // pins the margin at one unit.
                EXPECT_LT(brush->mins[k], brush->points[p][k]);
                EXPECT_GT(brush->maxs[k], brush->points[p][k]);
            }
        }
        // Three elements make a triangle, and each one is an index into points.
        for (int e = 0; e < brush->numtriangles * 3; e++) {
            EXPECT_GE(brush->elements[e], 0);
            EXPECT_LT(brush->elements[e], brush->numpoints);
        }
        EXPECT_EQ(brush->isaabb, 0);       // rotated: no plane is axial
    }
}

TEST_F(CollisionBrushTest, CubeHasEightCornersTwelveTrianglesAndThreeEdgeDirections)
{
    const float mins[3] = {-16, 0, 8}, maxs[3] = {16, 64, 40};
    collision_brush_t *cube = nullptr;
    // Turned on so that the messages a developer would see are caught too; without it the empty
    // output would show less.
    Cvar_SetQuick(&developer, "1");
    const std::string printed =
        Capture_Printed([&] { cube = Build(BrushFixture_AxialBox(mins, maxs), 1); });
    EXPECT_EQ(printed, "");
    ASSERT_NE(cube, nullptr);
    EXPECT_EQ(cube->numpoints, 8);
    EXPECT_EQ(cube->numtriangles, 12);
    // The twelve edges share three directions, since parallel edges are stored once. The sign is
    // left open, hence the fabs below.
    EXPECT_EQ(cube->numedgedirs, 3);
    EXPECT_EQ(cube->isaabb, 1);
    EXPECT_EQ(cube->hasaabbplanes, 1);
    EXPECT_EQ(cube->markframe, 0);
    int axes = 0;
    for (int i = 0; i < 3; i++) {
        int nonzero = 0;
        for (int k = 0; k < 3; k++)
            if (cube->edgedirs[i][k] != 0) {
                EXPECT_FLOAT_EQ(std::fabs(cube->edgedirs[i][k]), 1);
                // Collects x as 1, y as 2 and z as 4. Three directions with one axis each can only
                // reach 7 if no axis repeats.
                axes |= 1 << k;
                nonzero++;
            }
        EXPECT_EQ(nonzero, 1);
    }
    EXPECT_EQ(axes, 7);                    // each axis once
    for (int k = 0; k < 3; k++) {
        // The box is one unit wider on every side: x runs from -17 to 17, y from -1 to 65 and z
        // from 7 to 41.
        EXPECT_EQ(cube->mins[k], mins[k] - 1);
        EXPECT_EQ(cube->maxs[k], maxs[k] + 1);
    }
    // One block: the brush, then planes, points, edge directions, elements.
    const auto *base = reinterpret_cast<const unsigned char *>(cube);
    // Every array starts where the one before it ends, at 6 planes, 8 points and 3 edge
    // directions. A change to the order or sizes of the parts must keep this chain.
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(cube->planes), base + sizeof(collision_brush_t));
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(cube->points),
              reinterpret_cast<const unsigned char *>(cube->planes + 6));
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(cube->edgedirs),
              reinterpret_cast<const unsigned char *>(cube->points + 8));
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(cube->elements),
              reinterpret_cast<const unsigned char *>(cube->edgedirs + 3));
}

TEST_F(CollisionBrushTest, RedundantPlaneStaysAndReportsItsDistance)
{
    const float mins[3] = {0, 0, 0}, maxs[3] = {64, 64, 64};
    // Scales the diagonal (1, 1, 0) to unit length. The plane x + y = 128 then has the distance
    // 128 * s, about 90.5, and runs through the edge at x = y = 64; adding 4 lifts it clear of the
    // cube.
    const float s = float(M_SQRT1_2);
    const struct {
        const char *name;
        collision_plane_t extra;
        bool mismatch;
    } cases[] = {
        {"touching an edge", {nullptr, 0, {s, s, 0}, 128 * s}, false},
        {"touching nothing", {nullptr, 0, {s, s, 0}, 128 * s + 4}, true},
    };
    Cvar_SetQuick(&developer, "1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto planes = BrushFixture_AxialBox(mins, maxs);
        planes.push_back(c.extra);
        collision_brush_t *brush = nullptr;
        const std::string printed = Capture_Printed([&] { brush = Build(planes); });
        ASSERT_NE(brush, nullptr);
        EXPECT_EQ(brush->numplanes, 7);
        // The plane keeps the distance it was given, even where no corner reaches it; the gap is
        // only reported.
        EXPECT_EQ(brush->planes[6].dist, c.extra.dist);
        EXPECT_EQ(brush->numpoints, 8);
        EXPECT_EQ(printed.find("mismatches dist") != std::string::npos, c.mismatch) << printed;
        // A loose plane is no fault of the brush: the corners all lie behind it, so the validation
        // stays quiet.
        EXPECT_EQ(printed.find("Collision_ValidateBrush"), std::string::npos) << printed;
    }
}

TEST_F(CollisionBrushTest, RefusalsPrintTheirMessage)
{
    const float mins[3] = {0, 0, 0}, maxs[3] = {64, 64, 64};
    const auto cube = BrushFixture_AxialBox(mins, maxs);
    std::vector<collision_plane_t> many = cube;
    collision_plane_t far;                 // beyond the cube: no polygon of its own
    far.normal[0] = 1;
    far.dist = 1000;
    // Fills up behind the cube's 6 planes with 249 copies of the far one, to exactly the 255
    // allowed. One more makes the list too long.
    many.resize(COLLISION_MAXBRUSHPLANES, far);
    std::vector<collision_plane_t> toomany = many;
    toomany.push_back(far);
    const std::vector<collision_plane_t> three(cube.begin(), cube.begin() + 3);
    const struct {
        const char *name;
        std::vector<collision_plane_t> planes;
        const char *message;               // null: built
    } cases[] = {
        {"255 planes", many, nullptr},
        {"256 planes", toomany,
         "Collision_NewBrushFromPlanes: failed to build collision brush: too many planes for buffer\n"},
        {"no planes", {},
         "Collision_NewBrushFromPlanes: failed to build collision brush: 0 triangles, 0 planes (input was 0 "
         "planes), 0 vertices\n"},
        // The open slab's faces still make polygons, whose outer corners lie on two planes only.
        {"three planes", three,
         "Collision_NewBrushFromPlanes: failed to build collision brush: 6 triangles, 3 planes (input was 3 "
         "planes), 8 vertices\n"},
    };
    Cvar_SetQuick(&developer, "1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        collision_brush_t *brush = nullptr;
        const std::string printed = Capture_Printed([&] { brush = Build(c.planes); });
        if (c.message) {
            EXPECT_EQ(brush, nullptr);
            // Earlier lines may come before the refusal, so only the last is compared. The search
            // starts at size - 2 to step over the closing newline; npos means that there was just
            // one line.
            const std::size_t last = printed.rfind('\n', printed.size() - 2);
            EXPECT_EQ(printed.substr(last == std::string::npos ? 0 : last + 1), c.message) << printed;
        } else {
            ASSERT_NE(brush, nullptr);
            // The 249 equal planes are all kept: repeats are not merged, and they add no corners.
            EXPECT_EQ(brush->numplanes, COLLISION_MAXBRUSHPLANES);
            EXPECT_EQ(brush->numpoints, 8);
        }
    }
}

TEST_F(CollisionBrushTest, NearPointsMerge)
{
    // A thin slab: the corners of a 0.2 thick face are closer than 0.25 and merge.
    const float mins[3] = {0, 0, 0}, maxs[3] = {64, 64, 0.2f};
    collision_brush_t *brush = nullptr;
    // The output is dropped here, as this test is about the merged points alone.
    Capture_Printed([&] { brush = Build(BrushFixture_AxialBox(mins, maxs)); });
    ASSERT_NE(brush, nullptr);
    ASSERT_EQ(brush->numpoints, 4);
    int corners = 0;
    // Numbers the corners 0 to 3 by which half of x and y they lie in: (64, 0) is 1 and sets bit
    // 1. Four points give 15 only if no corner is taken twice.
    for (int p = 0; p < 4; p++)
        corners |= 1 << ((brush->points[p][0] > 32) + 2 * (brush->points[p][1] > 32));
    EXPECT_EQ(corners, 15);                // one point per corner of the square
}

TEST_F(CollisionBrushTest, ValidationNamesEachFault)
{
    float points[4][3] = {{0, 0, 0}, {64, 0, 0}, {0, 64, 0}, {0, 0, 64}};
    collision_plane_t planes[2];
    // The distance stays 0, so the points at z = 0 lie on the plane and the one at z = 64 lies 64
    // behind it.
    planes[0].normal[2] = -1;              // the floor: three points on it, one behind
    // Point 1 is 64 - 10 = 54 in front, the others 10 behind. No point lies on more than one
    // plane, which also brings out the complaint about insufficient planes.
    planes[1].normal[0] = 1;               // x <= 10: the point at 64 lies in front
    planes[1].dist = 10;
    collision_brush_t brush;
    brush.numpoints = 4;
    brush.points = points;
    brush.numplanes = 2;
    brush.planes = planes;
    const std::string printed = Capture_Printed([&] { Collision_ValidateBrush(&brush); });
    EXPECT_NE(printed.find("Collision_ValidateBrush: point #1 (64.000000 0.000000 0.000000) infront of plane #1 "
                           "(1.000000 0.000000 0.000000 10.000000)\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Collision_ValidateBrush: some points have insufficient planes"), std::string::npos);
    // After the complaints the brush itself is printed: a heading, the number of points, then
    // their coordinates.
    EXPECT_NE(printed.find("3 unnamed\n4\n0.000000 0.000000 0.000000\n"), std::string::npos);
    // The plane count follows a line with 4, then each plane's normal and distance. That 4 is not
    // the point count, as the empty brush below prints it too.
    EXPECT_NE(printed.find("4\n2\n0.000000 0.000000 -1.000000 0.000000\n1.000000 0.000000 0.000000 10.000000\n"),
              std::string::npos);

    // Only the counts go to zero, while the pointers still lead to the arrays. The whole output is
    // compared, so nothing but the one complaint and the empty listing may appear.
    brush.numpoints = 0;
    brush.numplanes = 0;
    EXPECT_EQ(Capture_Printed([&] { Collision_ValidateBrush(&brush); }),
              "Collision_ValidateBrush: brush with no points!\n3 unnamed\n0\n4\n0\n");
}

// A triangle brush over points p0, p1, p2, with storage for its planes.
struct trianglebrush_t {
    collision_trianglebrush_t holder;
    // Points the brush at arrays inside the same holder, so the object must stay where it is: a
    // plain copy would still refer to the first one's storage. The plane count is left to the
    // build.
    explicit trianglebrush_t(const float (&p)[3][3])
    {
        holder.brush.numpoints = 3;
        holder.brush.points = holder.points;
        holder.brush.planes = holder.planes;
        holder.brush.edgedirs = holder.edgedirs;
        for (int i = 0; i < 3; i++)
            for (int k = 0; k < 3; k++)
                holder.points[i][k] = p[i][k];
    }
};

TEST_F(CollisionBrushTest, TriangleBrushSidesFollowTheVariables)
{
    // Wound clockwise seen from above, the order that gives the upward normal.
    const float flat[3][3] = {{0, 0, 0}, {0, 64, 0}, {64, 0, 0}};   // normal +z
    // Raising one corner by 32 tips the face to z = y / 2, so sides that stand perpendicular to it
    // no longer all stand upright. This is what tells the perpendicular style from the axial one.
    const float tilted[3][3] = {{0, 0, 0}, {0, 64, 32}, {64, 0, 0}};
    const struct {
        const char *name;
        const float (*points)[3];
        const char *bevel, *axial;
        bool vertical;                     // no side normal has a z part
    } cases[] = {
        {"axial, flat", flat, "0", "1", true},
        {"perpendicular, flat", flat, "0", "0", true},
        {"axial, tilted", tilted, "0", "1", true},
        {"perpendicular, tilted", tilted, "0", "0", false},
        {"bevelled, flat", flat, "1", "1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetQuick(&collision_triangle_bevelsides, c.bevel);
        Cvar_SetQuick(&collision_triangle_axialsides, c.axial);
        float p[3][3];
        for (int i = 0; i < 3; i++)
            for (int k = 0; k < 3; k++)
                p[i][k] = c.points[i][k];
        trianglebrush_t t(p);
        Collision_BuildTriangleBrushPlanes(&t.holder.brush);
        const collision_brush_t &b = t.holder.brush;
        // The two faces and three sides. The faces are one plane seen from both sides, so the
        // brush has no thickness.
        ASSERT_EQ(b.numplanes, 5);
        EXPECT_EQ(b.numedgedirs, 3);
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(b.planes[1].normal[k], -b.planes[0].normal[k]);
        EXPECT_EQ(b.planes[1].dist, -b.planes[0].dist);
        int verticalsides = 0;
        for (int i = 0; i < 5; i++) {
            const float length2 = b.planes[i].normal[0] * b.planes[i].normal[0] +
                                  b.planes[i].normal[1] * b.planes[i].normal[1] +
                                  b.planes[i].normal[2] * b.planes[i].normal[2];
            EXPECT_NEAR(length2, 1, 1e-5) << i;
            // All three points must lie on or behind every plane, whichever style of side is
            // chosen.
            for (int v = 0; v < 3; v++)
                EXPECT_LE(BrushFixture_PlaneDistance(b.planes[i], b.points[v]), 1e-3f)
                    << "plane " << i << " point " << v;
            // Planes 0 and 1 are the faces, so counting starts at 2. The comparison is exact: the
            // upright styles must leave no z part at all.
            verticalsides += i >= 2 && b.planes[i].normal[2] == 0;
        }
        EXPECT_EQ(verticalsides == 3, c.vertical) << verticalsides;
        for (int k = 0; k < 3; k++) {
            // Each direction is a plain difference of corners, not scaled to length 1. For the
            // flat triangle they are (64, 0, 0), (0, -64, 0) and (-64, 64, 0).
            EXPECT_EQ(b.edgedirs[0][k], p[2][k] - p[0][k]);
            EXPECT_EQ(b.edgedirs[1][k], p[0][k] - p[1][k]);
            EXPECT_EQ(b.edgedirs[2][k], p[1][k] - p[2][k]);
        }
    }
    Cvar_SetQuick(&collision_triangle_bevelsides, "0");
    Cvar_SetQuick(&collision_triangle_axialsides, "1");

    // Points on one line span no face, so no normal can be found.
    const float collinear[3][3] = {{0, 0, 0}, {32, 32, 32}, {64, 64, 64}};
    trianglebrush_t t(collinear);
    // A stale count, so that the 0 below must have been written by the build and not left from
    // before.
    t.holder.brush.numplanes = 99;
    Collision_BuildTriangleBrushPlanes(&t.holder.brush);
    EXPECT_EQ(t.holder.brush.numplanes, 0);
}

TEST_F(CollisionBrushTest, TriangleBrushCheckRunsWithDeveloperExtra)
{
    const float p[3][3] = {{0, 0, 0}, {0, 64, 0}, {64, 0, 0}};
    trianglebrush_t t(p);
    Cvar_SetQuick(&developer, "1");
    // Has to be on before the build, which runs its check only then; otherwise the empty output
    // would prove nothing.
    Cvar_SetQuick(&developer_extra, "1");
    // Every point lies on both faces and on two side planes: nothing to report.
    EXPECT_EQ(Capture_Printed([&] { Collision_BuildTriangleBrushPlanes(&t.holder.brush); }), "");
}

} // namespace
