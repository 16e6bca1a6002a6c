// Traces against one brush: the line trace beside the same line swept as a
// point brush, the start-solid rules, box brushes, point tests and the
// clipping of a trace against a box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/brush_fixture.h"
#include "models/model_shared.h"
#include "world/collision.h"

namespace {

// Distance by which a trace stops short of the plane it hits. The expected fractions below
// subtract it from the gap, and the last test compares it with collision_impactnudge, so the two
// must change together. 0.03125 is 1/32, which a float holds exactly, so that test can compare
// with EXPECT_EQ.
constexpr float NUDGE = 0.03125f;

// Gives each test its own engine fixture and a helper that runs one trace through both code paths.
// The brushes stand still, so the helper passes the same brush as start and end pose.
class CollisionTest : public testing::Test {
protected:
    // Its pool() supplies the memory for brushes built from planes, while box brushes live in the
    // test's own collision_boxbrush_t variables.
    collisionfixture_t engine;

    // The line traced directly and again swept as a point brush.
    void TraceBothWays(const float *start, const float *end, const collision_brush_t *brush, trace_t *line,
                       trace_t *box)
    {
        *line = BrushFixture_ClearTrace();
        Collision_TraceLineBrushFloat(line, start, end, brush, brush);
        // The same entry point is called again; the variable alone switches it from the direct
        // line trace to the sweep of a point brush.
        Cvar_SetQuick(&collision_debug_tracelineasbox, "1");
        *box = BrushFixture_ClearTrace();
        Collision_TraceLineBrushFloat(box, start, end, brush, brush);
        // The variable is global, so it has to go back to 0 or the next direct line trace would be
        // swept too and the two results would agree trivially.
        Cvar_SetQuick(&collision_debug_tracelineasbox, "0");
    }
};

// The smallest distance of the point from any plane of the brush.
float NearestPlaneDistance(const float *p, const collision_brush_t *brush)
{
    // Starting from infinity makes a brush without planes infinitely far away, so the caller's
    // retry loop would accept a point at once.
    float nearest = INFINITY;
    for (int i = 0; i < brush->numplanes; i++) {
        // The absolute value counts both sides, and the planes are taken as unbounded: a point far
        // from a face but level with it still counts as near.
        nearest = std::min(nearest, std::fabs(BrushFixture_PlaneDistance(brush->planes[i], p)));
    }
    return nearest;
}

// Compares the two paths on 300 brushes with 40 lines each, 12000 pairs in all. The brushes take
// turns between axial boxes, rotated boxes and prisms, so sloping planes are covered as well as
// axial ones.
TEST_F(CollisionTest, LineTraceAgreesWithPointBrushSweep)
{
    // The seed is fixed so that a failing brush and line number lead back to the same geometry on
    // the next run.
    std::mt19937 rng(1234);
    int hits = 0, startsolids = 0;
    for (int b = 0; b < 300; b++) {
        SCOPED_TRACE(b);
        float centre[3], half[3];
        BrushFixture_UniformVector(rng, -100, 100, centre);
        BrushFixture_UniformVector(rng, 4, 64, half);
        // Declared outside the switch because brush points into it in the first case and is used
        // until the end of the pass.
        collision_boxbrush_t box;
        const collision_brush_t *brush = nullptr;
        switch (b % 3) {
        case 0: {
            const float mins[3] = {centre[0] - half[0], centre[1] - half[1], centre[2] - half[2]};
            const float maxs[3] = {centre[0] + half[0], centre[1] + half[1], centre[2] + half[2]};
            Collision_BrushForBox(&box, mins, maxs, SUPERCONTENTS_SOLID, 0, nullptr);
            brush = &box.brush;
            break;
        }
        case 1: {
            const auto planes = BrushFixture_RotatedBox(rng, centre, half);
            brush = Collision_NewBrushFromPlanes(engine.pool(), int(planes.size()), planes.data(),
                                                 SUPERCONTENTS_SOLID, 0, nullptr, 0);
            break;
        }
        default: {
            // 3 + b % 7 runs from 3 to 9, for example 5 for b = 2 and 8 for b = 5. As 3 and 7
            // share no factor, each of the seven values comes up among these brushes.
            const auto planes = BrushFixture_Prism(rng, centre, 3 + b % 7, half[0], half[1] * 2);
            brush = Collision_NewBrushFromPlanes(engine.pool(), int(planes.size()), planes.data(),
                                                 SUPERCONTENTS_SOLID, 0, nullptr, 0);
            break;
        }
        }
        // The line loop reads the brush's planes, so a failed build has to end the test here.
        ASSERT_NE(brush, nullptr);
        for (int l = 0; l < 40; l++) {
            float start[3], end[3];
            // Draws the line again until its start is more than 1/16, twice the nudge, from each
            // plane. On a face the two paths give different answers by design, which the next test
            // covers. The end point needs no such margin.
            do {
                for (int k = 0; k < 3; k++) {
                    start[k] = centre[k] + BrushFixture_Uniform(rng, -100, 100);
                    end[k] = centre[k] + BrushFixture_Uniform(rng, -100, 100);
                }
            } while (NearestPlaneDistance(start, brush) <= 1.0f / 16);
            trace_t line, swept;
            TraceBothWays(start, end, brush, &line, &swept);
            SCOPED_TRACE(testing::Message() << "line " << l << " from " << start[0] << " " << start[1] << " "
                                            << start[2] << " to " << end[0] << " " << end[1] << " " << end[2]);
            // The paths reach the same point by different float arithmetic, so fractions, normals
            // and distances get tolerances, while the flags and contents must match exactly.
            EXPECT_NEAR(line.fraction, swept.fraction, 1e-4);
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(line.plane.normal[k], swept.plane.normal[k], 1e-5f);
            // A plane distance grows with the coordinates, which reach the hundreds here, so its
            // tolerance is wider than the one for unit normals.
            EXPECT_NEAR(line.plane.dist, swept.plane.dist, 1e-3f);
            EXPECT_EQ(line.startsolid, swept.startsolid);
            EXPECT_EQ(line.allsolid, swept.allsolid);
            EXPECT_EQ(line.startsupercontents, swept.startsupercontents);
            EXPECT_EQ(line.hitsupercontents, swept.hitsupercontents);
            EXPECT_NEAR(line.startdepth, swept.startdepth, 1e-3);
            // The comparison adds 0 or 1. A line that starts inside keeps fraction 1, so it goes
            // into the second counter and not into this one.
            hits += line.fraction < 1;
            startsolids += line.startsolid;
        }
    }
    // Both outcomes occur often enough for the comparison to mean something.
    EXPECT_GT(hits, 1000);
    EXPECT_GT(startsolids, 300);
}

// Exactly on a face: the brush sweep enters through it (a hit at fraction 0),
// the line is already behind it (start-solid, or nothing when moving out).
TEST_F(CollisionTest, StartOnAFaceDiffersBetweenLineAndBrushSweep)
{
    const float mins[3] = {0, 0, 0}, maxs[3] = {64, 64, 64};
    collision_boxbrush_t cube;
    Collision_BrushForBox(&cube, mins, maxs, SUPERCONTENTS_SOLID, 0, nullptr);
    // The line starts solid in both rows. The sweep never does: it reports fraction 0 for the move
    // inwards and no hit, fraction 1, for the move outwards.
    const struct {
        const char *name;
        float start[3], end[3];
        double linefraction, boxfraction;
        // allsolid is 1 for the line that leaves the cube and 0 for the one that ends inside it,
        // the same rule as in StartInsideRecordsTheLeastPenetration.
        int linestartsolid, lineallsolid;
    } cases[] = {
        {"into the face", {0, 32, 32}, {32, 32, 32}, 1, 0, 1, 0},
        {"out of the face", {0, 32, 32}, {-32, 32, 32}, 1, 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        trace_t line, swept;
        TraceBothWays(c.start, c.end, &cube.brush, &line, &swept);
        EXPECT_EQ(line.fraction, c.linefraction);
        EXPECT_EQ(line.startsolid, c.linestartsolid);
        EXPECT_EQ(line.allsolid, c.lineallsolid);
        EXPECT_EQ(swept.fraction, c.boxfraction);
        EXPECT_EQ(swept.startsolid, 0);
        EXPECT_EQ(swept.allsolid, 0);
    }
    trace_t line, swept;
    // Repeats the inward move to look at the plane of the sweep's hit: the face at x = 0, with
    // normal -x and distance 0. The gap there is 0, and the nudge must not push the fraction below
    // 0.
    TraceBothWays(cases[0].start, cases[0].end, &cube.brush, &line, &swept);
    EXPECT_EQ(swept.plane.normal[0], -1);
    EXPECT_EQ(swept.plane.dist, 0);
    EXPECT_EQ(swept.hitsupercontents, SUPERCONTENTS_SOLID);
}

// Sweeps a box of half size 8 against a wall whose face is at x = 16, and expects the gap along x,
// less the nudge, to set the fraction whatever the sideways move.
TEST_F(CollisionTest, BoxStopsTheNudgeBeforeAnAxialFace)
{
    // The wall reaches 64 to both sides in y. The box strays at most 30 + 8 = 38, so the face at x
    // = 16 stays the one it meets.
    const float wallmins[3] = {16, -64, -64}, wallmaxs[3] = {64, 64, 64};
    const float boxmins[3] = {-8, -8, -8}, boxmaxs[3] = {8, 8, 8};
    collision_boxbrush_t wall;
    // The surface flags 7 serve as a marker: finding them in the trace shows that they came from
    // the plane that was hit.
    Collision_BrushForBox(&wall, wallmins, wallmaxs, SUPERCONTENTS_SOLID, 7, nullptr);
    const struct {
        const char *name;
        float from, to;                    // x of the box's centre
        float ymove;                       // sideways part of the move, which the gap does not depend on
    } cases[] = {{"straight", -20, 20, 0}, {"slanted", -28, 12, 10}, {"long", -200, 200, -30}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A sweep takes the moving brush in its start and end pose. Both boxes are made from the
        // same bounds, shifted by the move, so their points and planes correspond.
        collision_boxbrush_t start, end;
        const float smins[3] = {c.from + boxmins[0], boxmins[1], boxmins[2]};
        const float smaxs[3] = {c.from + boxmaxs[0], boxmaxs[1], boxmaxs[2]};
        const float emins[3] = {c.to + boxmins[0], boxmins[1] + c.ymove, boxmins[2]};
        const float emaxs[3] = {c.to + boxmaxs[0], boxmaxs[1] + c.ymove, boxmaxs[2]};
        Collision_BrushForBox(&start, smins, smaxs, 0, 0, nullptr);
        Collision_BrushForBox(&end, emins, emaxs, 0, 0, nullptr);
        trace_t trace = BrushFixture_ClearTrace();
        Collision_TraceBrushBrushFloat(&trace, &start.brush, &end.brush, &wall.brush, &wall.brush);
        // Distance from the box's leading side to the wall. For the straight case it is 16 - (-20
        // + 8) = 28, so the fraction is (28 - 0.03125) / 40 = 0.69921875.
        const double gap = 16 - (c.from + 8);
        EXPECT_NEAR(trace.fraction, (gap - NUDGE) / (c.to - c.from), 1e-6);
        EXPECT_FLOAT_EQ(trace.plane.normal[0], -1);
        EXPECT_EQ(trace.plane.normal[1], 0);
        EXPECT_FLOAT_EQ(trace.plane.dist, -16);   // the wall's own face, not grown by the box
        EXPECT_EQ(trace.hitz3surfaceflags, 7);
        EXPECT_EQ(trace.startsolid, 0);
    }
}

// A cube 0..64 with a texture on its +x face; the starts lie inside it.
TEST_F(CollisionTest, StartInsideRecordsTheLeastPenetration)
{
    // Used for its address alone, to tell which plane the trace took its texture from.
    texture_t face;
    const float mins[3] = {0, 0, 0}, maxs[3] = {64, 64, 64};
    auto planes = BrushFixture_AxialBox(mins, maxs);
    // Set before the brush is built, since the builder gets its textures from these planes. The
    // other five keep none.
    planes[1].texture = &face;             // +x
    collision_brush_t *cube = Collision_NewBrushFromPlanes(engine.pool(), int(planes.size()), planes.data(),
                                                           SUPERCONTENTS_SOLID, 0, nullptr, 1);
    ASSERT_NE(cube, nullptr);
    // The depth is minus the distance to the nearest plane at the start. From (60, 20, 30) the +x
    // face is 4 away and the next, -y, is 20, so the depth is -4. From (30, 10, 40) the -y face is
    // nearest at 10, wherever the move ends.
    const struct {
        const char *name;
        float start[3], end[3];
        // 1 when the move leaves the cube, 0 when it ends inside.
        int allsolid;
        double depth;
        float normal[3];
        const texture_t *texture;
    } cases[] = {
        {"leaves through +x", {60, 20, 30}, {100, 20, 30}, 1, -4, {1, 0, 0}, &face},
        {"leaves through -y", {30, 10, 40}, {30, -50, 40}, 1, -10, {0, -1, 0}, nullptr},
        {"stays inside", {30, 10, 40}, {31, 11, 41}, 0, -10, {0, -1, 0}, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool asline : {true, false}) {
            SCOPED_TRACE(asline ? "line" : "point brush");
            trace_t trace = BrushFixture_ClearTrace();
            if (asline) {
                Collision_TraceLineBrushFloat(&trace, c.start, c.end, cube, cube);
            } else {
                // Bounds with mins equal to maxs give a brush of one point and no planes, which
                // makes this sweep the counterpart of the line.
                collision_boxbrush_t from, to;
                Collision_BrushForBox(&from, c.start, c.start, 0, 0, nullptr);
                Collision_BrushForBox(&to, c.end, c.end, 0, 0, nullptr);
                Collision_TraceBrushBrushFloat(&trace, &from.brush, &to.brush, cube, cube);
            }
            EXPECT_EQ(trace.startsolid, 1);
            EXPECT_EQ(trace.allsolid, c.allsolid);
            // Starting inside is not a hit: the fraction stays 1 and the plane stays zero, and the
            // start fields alone describe the overlap.
            EXPECT_EQ(trace.fraction, 1);
            EXPECT_EQ(trace.plane.normal[0], 0);
            EXPECT_EQ(trace.plane.normal[1], 0);
            EXPECT_EQ(trace.plane.normal[2], 0);
            EXPECT_EQ(trace.plane.dist, 0);
            EXPECT_EQ(trace.startsupercontents, SUPERCONTENTS_SOLID);
            EXPECT_FLOAT_EQ(trace.startdepth, c.depth);
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(trace.startdepthnormal[k], c.normal[k]);
            EXPECT_EQ(trace.starttexture, c.texture);
        }
    }
}

// A brush that holds the start makes it solid when its contents share a bit with hitmask and none
// with skipmask, and the texture of the depth plane has none of the skipmaterialmask flags. The
// line trace and the point test must agree on this.
TEST_F(CollisionTest, StartSolidFollowsTheMasks)
{
    texture_t skipped;
    skipped.currentmaterialflags = MATERIALFLAG_NODRAW;
    const float mins[3] = {0, 0, 0}, maxs[3] = {64, 64, 64};
    collision_boxbrush_t water, textured;
    Collision_BrushForBox(&water, mins, maxs, SUPERCONTENTS_WATER, 0, nullptr);
    // One texture goes on all six planes. The start is the cube's centre, 32 from each face, so it
    // does not matter which plane wins the tie for the depth.
    Collision_BrushForBox(&textured, mins, maxs, SUPERCONTENTS_SOLID, 0, &skipped);
    // The move leaves through the face at z = 64, so allsolid is expected to equal startsolid.
    const float start[3] = {32, 32, 32}, end[3] = {32, 32, 100};
    const struct {
        const char *name;
        const collision_brush_t *brush;
        // In the row "skipped contents" the water bit is in both hitmask and skipmask, and the
        // skip wins.
        int hitmask, skipmask, skipmaterialmask;
        int startsolid;
    } cases[] = {
        {"water does not count as solid", &water.brush, SUPERCONTENTS_SOLID, 0, 0, 0},
        {"water counts when asked for", &water.brush, SUPERCONTENTS_LIQUIDSMASK, 0, 0, 1},
        {"skipped contents", &water.brush, SUPERCONTENTS_WATER, SUPERCONTENTS_WATER, 0, 0},
        {"skipped material of the depth plane", &textured.brush, SUPERCONTENTS_SOLID, 0,
         int(MATERIALFLAG_NODRAW), 0},
        {"other material flags", &textured.brush, SUPERCONTENTS_SOLID, 0, int(MATERIALFLAG_SKY), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        trace_t trace = BrushFixture_ClearTrace(c.hitmask, c.skipmask, c.skipmaterialmask);
        Collision_TraceLineBrushFloat(&trace, start, end, c.brush, c.brush);
        EXPECT_EQ(trace.startsupercontents, c.brush->supercontents);   // gained whatever the masks say
        EXPECT_EQ(trace.startsolid, c.startsolid);
        EXPECT_EQ(trace.allsolid, c.startsolid);
        trace_t point = BrushFixture_ClearTrace(c.hitmask, c.skipmask, c.skipmaterialmask);
        Collision_TracePointBrush(&point, start, c.brush);
        EXPECT_EQ(point.startsupercontents, c.brush->supercontents);
        EXPECT_EQ(point.startsolid, c.startsolid);
        EXPECT_EQ(point.allsolid, c.startsolid);
    }
}

TEST_F(CollisionTest, StartDepthKeepsTheDeeperBrush)
{
    const float amins[3] = {0, 0, 0}, amaxs[3] = {64, 64, 64};
    const float bmins[3] = {20, 0, 0}, bmaxs[3] = {100, 64, 64};
    collision_boxbrush_t a, b;
    Collision_BrushForBox(&a, amins, amaxs, SUPERCONTENTS_SOLID, 0, nullptr);
    Collision_BrushForBox(&b, bmins, bmaxs, SUPERCONTENTS_SOLID, 0, nullptr);
    const float point[3] = {30, 32, 32};
    // Both orders are tried, because keeping simply the first or the last brush would pass in one
    // of them.
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "a then b" : "b then a");
        trace_t trace = BrushFixture_ClearTrace();
        Collision_TracePointBrush(&trace, point, forward ? &a.brush : &b.brush);
        // The trace is not cleared in between: this call has to weigh its own depth against the
        // one already stored. The deeper overlap is the more negative number, so -30 must outlast
        // -10.
        Collision_TracePointBrush(&trace, point, forward ? &b.brush : &a.brush);
        // a's least penetration is 30 (to -x, +x 34, y and z 32), b's is 10 (to -x).
        EXPECT_EQ(trace.startdepth, -30);
        EXPECT_EQ(trace.startdepthnormal[0], -1);
    }
}

// A trace can be run against several brushes in turn, and only a nearer hit may replace what it
// holds. The wall is hit at (32 - 0.03125) / 64, about 0.4995, between the two stored fractions
// 0.25 and 0.75.
TEST_F(CollisionTest, FartherHitLeavesTheTraceAlone)
{
    const float mins[3] = {32, -64, -64}, maxs[3] = {64, 64, 64};
    collision_boxbrush_t wall;
    Collision_BrushForBox(&wall, mins, maxs, SUPERCONTENTS_SOLID, 0, nullptr);
    const float start[3] = {0, 0, 0}, end[3] = {64, 0, 0};
    for (const bool asline : {true, false}) {
        SCOPED_TRACE(asline ? "line" : "point brush");
        Cvar_SetQuick(&collision_debug_tracelineasbox, asline ? "0" : "1");
        trace_t trace = BrushFixture_ClearTrace();
        // An earlier hit, with a distance and contents that this wall could not produce, so that a
        // partial overwrite would show.
        trace.fraction = 0.25;
        trace.plane.dist = 5;
        trace.hitsupercontents = SUPERCONTENTS_WATER;
        Collision_TraceLineBrushFloat(&trace, start, end, &wall.brush, &wall.brush);
        EXPECT_EQ(trace.fraction, 0.25);
        EXPECT_EQ(trace.plane.dist, 5);
        EXPECT_EQ(trace.hitsupercontents, SUPERCONTENTS_WATER);
        trace.fraction = 0.75;             // now the wall is nearer
        Collision_TraceLineBrushFloat(&trace, start, end, &wall.brush, &wall.brush);
        EXPECT_NEAR(trace.fraction, (32 - NUDGE) / 64, 1e-6);
        EXPECT_EQ(trace.hitsupercontents, SUPERCONTENTS_SOLID);
    }
    // Puts the global variable back, as the last pass of the loop left it at 1.
    Cvar_SetQuick(&collision_debug_tracelineasbox, "0");
}

TEST_F(CollisionTest, PointTestsIncludeTheBounds)
{
    const float mins[3] = {0, 0, 0}, maxs[3] = {64, 64, 64};
    collision_boxbrush_t cube;
    Collision_BrushForBox(&cube, mins, maxs, SUPERCONTENTS_SOLID, 0, nullptr);
    // (-0.001, 32, 32) and (32, 64.01, 32) lie outside the cube but within its bounds grown by 1,
    // so the planes must reject them. (32, 32, 100) is already beyond those bounds.
    const struct {
        float point[3];
        bool inside;
    } cases[] = {
        {{32, 32, 32}, true}, {{0, 32, 32}, true},  {{64, 64, 64}, true}, {{-0.001f, 32, 32}, false},
        {{32, 64.01f, 32}, false}, {{32, 32, 100}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.point[0] << " " << c.point[1] << " " << c.point[2]);
        EXPECT_EQ(Collision_PointInsideBrush(c.point, &cube.brush), c.inside);
        trace_t trace = BrushFixture_ClearTrace();
        Collision_TracePointBrush(&trace, c.point, &cube.brush);
        EXPECT_EQ(trace.startsolid, int(c.inside));
        EXPECT_EQ(trace.allsolid, int(c.inside));
        EXPECT_EQ(trace.startsupercontents, c.inside ? SUPERCONTENTS_SOLID : 0);
        trace_t box;
        // The result is handed over without BrushFixture_ClearTrace, so the call itself has to
        // fill in the fields read below. A point does not move, hence fraction 1 inside and
        // outside.
        Collision_ClipPointToBox(&box, mins, maxs, c.point, SUPERCONTENTS_SOLID, 0, 0, SUPERCONTENTS_SOLID);
        EXPECT_EQ(box.startsolid, int(c.inside));
        EXPECT_EQ(box.fraction, 1);
    }
    // Outside the culling box (the cube grown by 1) is outside, planes or not.
    collision_brush_t planeless;
    planeless.maxs[0] = planeless.maxs[1] = planeless.maxs[2] = 8;
    // The second point has y = 9, past the limit of 8, and there is no plane that could reject it.
    const float in[3] = {4, 4, 4}, out[3] = {4, 9, 4};
    EXPECT_TRUE(Collision_PointInsideBrush(in, &planeless));
    EXPECT_FALSE(Collision_PointInsideBrush(out, &planeless));
}

// Fixes the order of points, planes and edge directions that Collision_BrushForBox produces.
TEST_F(CollisionTest, BoxBrushLayout)
{
    texture_t metal;
    // Six different numbers, so a swapped axis or a swapped minimum and maximum shows up.
    const float mins[3] = {1, 2, 3}, maxs[3] = {4, 5, 6};
    collision_boxbrush_t box;
    Collision_BrushForBox(&box, mins, maxs, SUPERCONTENTS_BODY, 9, &metal);
    const collision_brush_t &b = box.brush;
    ASSERT_EQ(b.numpoints, 8);
    ASSERT_EQ(b.numplanes, 6);
    ASSERT_EQ(b.numedgedirs, 3);
    // The brush points into the arrays of its own collision_boxbrush_t. That object must outlive
    // the brush, and a plain copy would still point into the original.
    EXPECT_EQ(b.points, box.points);
    // Bit 0 of the index picks the maximum in x, bit 1 in y and bit 2 in z: point 5 is binary 101,
    // so x = 4, y = 2, z = 6.
    const float expected_points[8][3] = {{1, 2, 3}, {4, 2, 3}, {1, 5, 3}, {4, 5, 3},
                                         {1, 2, 6}, {4, 2, 6}, {1, 5, 6}, {4, 5, 6}};
    for (int i = 0; i < 8; i++)
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(b.points[i][k], expected_points[i][k]) << i;
    // Negative before positive side for x, y and z. The distance is the normal times a point of
    // the face, so the face at x = 1 with normal -x has -1.
    const float expected_planes[6][4] = {{-1, 0, 0, -1}, {1, 0, 0, 4}, {0, -1, 0, -2},
                                         {0, 1, 0, 5},   {0, 0, -1, -3}, {0, 0, 1, 6}};
    for (int i = 0; i < 6; i++) {
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(b.planes[i].normal[k], expected_planes[i][k]) << i;
        EXPECT_EQ(b.planes[i].dist, expected_planes[i][3]) << i;
        EXPECT_EQ(b.planes[i].texture, &metal);
        EXPECT_EQ(b.planes[i].z3surfaceflags, 9);
    }
    for (int i = 0; i < 3; i++)
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(b.edgedirs[i][k], i == k ? 1 : 0);
    EXPECT_EQ(b.supercontents, SUPERCONTENTS_BODY);
    EXPECT_EQ(b.isaabb, 1);
    EXPECT_EQ(b.hasaabbplanes, 1);
    // The culling bounds are 1 wider than the box on either side: 1 - 1 = 0 here and 6 + 1 = 7
    // below.
    EXPECT_EQ(b.mins[0], 0);
    EXPECT_EQ(b.maxs[2], 7);

    // mins == maxs is a single point; a NaN makes the sides differ.
    Collision_BrushForBox(&box, mins, mins, 0, 0, nullptr);
    EXPECT_EQ(box.brush.numpoints, 1);
    EXPECT_EQ(box.brush.numplanes, 0);
    EXPECT_EQ(box.brush.numedgedirs, 0);
    // Only y differs from mins, and it is a NaN, which compares unequal to 2. The box must
    // therefore get its full 8 points and not collapse to one.
    const float nan[3] = {1, NAN, 3};
    Collision_BrushForBox(&box, mins, nan, 0, 0, nullptr);
    EXPECT_EQ(box.brush.numpoints, 8);
}

TEST_F(CollisionTest, ClipTraceToBoxGrowsTheBoxAndReportsTheFirstPlane)
{
    texture_t crate;
    const float cmins[3] = {0, 0, 0}, cmaxs[3] = {64, 64, 64};
    // The bounds are uneven in z, so using the wrong end when growing the box would change the
    // result. The grown box runs from 0 - maxs to 64 - mins, which is (-16, -16, -32) to (80, 80,
    // 88).
    const float mins[3] = {-16, -16, -24}, maxs[3] = {16, 16, 32};
    const struct {
        const char *name;
        float start[3], end[3];
        double fraction;
        float normal[3];
        // Distance of the grown box's plane, for example 64 + 24 = 88 for +z. The brush sweep
        // above reports the obstacle's own face instead.
        float dist;
    } cases[] = {
        {"from -x", {-100, 32, 32}, {0, 32, 32}, (84 - NUDGE) / 100, {-1, 0, 0}, 16},
        {"from +z", {32, 32, 200}, {32, 32, 0}, (200 - 64 - 24 - NUDGE) / 200, {0, 0, 1}, 88},
        // Through the -x and -y planes at once: the x plane comes first.
        {"corner", {-40, -40, 32}, {40, 40, 32}, (24 - NUDGE) / 80, {-1, 0, 0}, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        trace_t trace;
        // A leftover value that the call must overwrite; endpos is expected to be 0 afterwards,
        // not the place where the move stopped.
        trace.endpos[0] = 99;              // cleared by the call
        Collision_ClipTraceToBox(&trace, cmins, cmaxs, c.start, mins, maxs, c.end, SUPERCONTENTS_SOLID, 0, 0,
                                 SUPERCONTENTS_SOLID, 3, &crate);
        EXPECT_NEAR(trace.fraction, c.fraction, 1e-6);
        for (int k = 0; k < 3; k++)
            EXPECT_FLOAT_EQ(trace.plane.normal[k], c.normal[k]);
        EXPECT_FLOAT_EQ(trace.plane.dist, c.dist);
        EXPECT_EQ(trace.hittexture, &crate);
        EXPECT_EQ(trace.hitz3surfaceflags, 3);
        EXPECT_EQ(trace.hitsupercontentsmask, SUPERCONTENTS_SOLID);
        EXPECT_EQ(trace.endpos[0], 0);
    }
}

TEST_F(CollisionTest, InitRegistersTheVariablesAndTheCachePool)
{
    ASSERT_NE(collision_cachepool, nullptr);
    EXPECT_STREQ(collision_cachepool->name, "collision cache");
    // Keeps the constant used by the expected fractions equal to the registered default.
    EXPECT_EQ(collision_impactnudge.value, NUDGE);
    EXPECT_EQ(collision_extendmovelength.value, 16);
    EXPECT_EQ(collision_triangle_axialsides.integer, 1);
}

} // namespace
