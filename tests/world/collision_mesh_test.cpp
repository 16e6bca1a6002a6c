// Triangle traces: the one-sided line test, its nudge and edges, the culling of
// mesh triangles by group boxes and by their own bounds, and brush sweeps
// against snapped triangle brushes.
#include <gtest/gtest.h>

#include <vector>

#include "fixtures/brush_fixture.h"
#include "world/collision.h"

namespace {

constexpr float NUDGE = 0.03125f;

class CollisionMeshTest : public testing::Test {
protected:
    collisionfixture_t engine;
};

// A floor triangle at z = 0 facing up (its front is +z).
const float P0[3] = {0, 0, 0}, P1[3] = {0, 64, 0}, P2[3] = {64, 0, 0};

TEST_F(CollisionMeshTest, LineHitsTheFrontSideOnly)
{
    const struct {
        const char *name;
        float start[3], end[3];
        bool hit;
        double fraction;
    } cases[] = {
        {"down through the middle", {16, 16, 10}, {16, 16, -10}, true, (10 - NUDGE / (64 * 64)) / 20},
        {"up through the middle", {16, 16, -10}, {16, 16, 10}, false, 1},
        {"ending on the plane", {16, 16, 10}, {16, 16, 0}, false, 1},
        {"on an edge", {32, 0, 10}, {32, 0, -10}, true, (10 - NUDGE / (64 * 64)) / 20},
        {"on the slanted edge", {32, 32, 10}, {32, 32, -10}, true, (10 - NUDGE / (64 * 64)) / 20},
        {"on a vertex", {64, 0, 10}, {64, 0, -10}, true, (10 - NUDGE / (64 * 64)) / 20},
        {"just outside an edge", {32, -0.01f, 10}, {32, -0.01f, -10}, false, 1},
        {"outside the slanted edge", {32.01f, 32.01f, 10}, {32.01f, 32.01f, -10}, false, 1},
        // 1 / (sd - ed) overflows, so the nudged fraction is not a number.
        {"crossing the plane by a hair", {16, 16, 1.4e-43f}, {16, 16, -1.4e-43f}, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        trace_t trace = BrushFixture_ClearTrace();
        Collision_TraceLineTriangle(&trace, c.start, c.end, P0, P1, P2, SUPERCONTENTS_SOLID, 5, nullptr);
        EXPECT_NEAR(trace.fraction, c.fraction, 1e-6);
        if (!c.hit)
            continue;
        EXPECT_FLOAT_EQ(trace.plane.normal[2], 1);
        EXPECT_EQ(trace.plane.dist, 0);
        EXPECT_EQ(trace.hitsupercontents, SUPERCONTENTS_SOLID);
        EXPECT_EQ(trace.hitz3surfaceflags, 5);
        EXPECT_EQ(trace.startsolid, 0);
    }
}

TEST_F(CollisionMeshTest, LineTestKeepsNearerHitsAndRecordsNegativeFractions)
{
    const float high[3] = {16, 16, 10}, low[3] = {16, 16, -10};
    trace_t trace = BrushFixture_ClearTrace();
    trace.fraction = 0.25;
    Collision_TraceLineTriangle(&trace, high, low, P0, P1, P2, SUPERCONTENTS_SOLID, 0, nullptr);
    EXPECT_EQ(trace.fraction, 0.25);
    EXPECT_EQ(trace.hitsupercontents, 0);

    // Within the nudge of the plane: the back-off takes the fraction below 0.
    const float near[3] = {16, 16, 0.000001f};
    trace = BrushFixture_ClearTrace();
    Collision_TraceLineTriangle(&trace, near, low, P0, P1, P2, SUPERCONTENTS_SOLID, 0, nullptr);
    EXPECT_LT(trace.fraction, 0);

    // A triangle the masks reject, and a degenerate one, are not hit.
    trace = BrushFixture_ClearTrace();
    Collision_TraceLineTriangle(&trace, high, low, P0, P1, P2, SUPERCONTENTS_WATER, 0, nullptr);
    EXPECT_EQ(trace.fraction, 1);
    const float a[3] = {0, 0, 0}, b[3] = {16, 16, 0}, c[3] = {32, 32, 0};
    Collision_TraceLineTriangle(&trace, high, low, a, b, c, SUPERCONTENTS_SOLID, 0, nullptr);
    EXPECT_EQ(trace.fraction, 1);
}

// Two triangles far apart, each in its own group of one.
struct twofloors_t {
    std::vector<float> vertices = {0, 0, 0, 64, 0, 0, 0, 64, 0, 200, 0, 0, 264, 0, 0, 200, 64, 0};
    std::vector<int> elements = {0, 2, 1, 3, 5, 4};   // facing up, as the floor above
    std::vector<float> groupboxes = {0, 0, 0, 64, 64, 0, 200, 0, 0, 264, 64, 0};
};

TEST_F(CollisionMeshTest, LineMeshCullsByGroupsOnly)
{
    twofloors_t mesh;
    const float start[3] = {16, 16, 10}, end[3] = {16, 16, -10};
    const struct {
        const char *name;
        int stride;
        float segmentmins[3], segmentmaxs[3];
        bool hit;
    } cases[] = {
        {"stride 0 tests every triangle, whatever the box", 0, {500, 500, 500}, {600, 600, 600}, true},
        {"group box away from the segment", 1, {100, 0, -10}, {150, 64, 10}, false},
        {"group box touching the segment", 1, {64, 16, -10}, {100, 16, 10}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        trace_t trace = BrushFixture_ClearTrace();
        Collision_TraceLineTriangleMesh(&trace, start, end, 2, mesh.elements.data(), mesh.vertices.data(), c.stride,
                                        mesh.groupboxes.data(), SUPERCONTENTS_SOLID, 0, nullptr, c.segmentmins,
                                        c.segmentmaxs);
        EXPECT_EQ(trace.fraction < 1, c.hit);
    }
}

TEST_F(CollisionMeshTest, BrushMeshCullsByTriangleBoundsOrGroups)
{
    twofloors_t mesh;
    // A box of half size 4 falling onto the first triangle, from z 20 to z 4.
    const float smins[3] = {12, 12, 16}, smaxs[3] = {20, 20, 24};
    const float emins[3] = {12, 12, -4}, emaxs[3] = {20, 20, 4};
    collision_boxbrush_t start, end;
    Collision_BrushForBox(&start, smins, smaxs, 0, 0, nullptr);
    Collision_BrushForBox(&end, emins, emaxs, 0, 0, nullptr);
    const struct {
        const char *name;
        int stride;
        float segmentmins[3], segmentmaxs[3];
        bool hit;
    } cases[] = {
        {"stride 0, overlapping", 0, {12, 12, -4}, {20, 20, 24}, true},
        {"stride 0, only touching the bounds", 0, {64, 12, -4}, {80, 20, 24}, false},
        {"stride 0, touching at z", 0, {12, 12, 0}, {20, 20, 24}, false},
        {"group touching the segment box", 1, {64, 12, -4}, {80, 20, 24}, true},
        {"group apart", 1, {65, 12, -4}, {80, 20, 24}, false},
        {"no culling", -1, {500, 500, 500}, {600, 600, 600}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        trace_t trace = BrushFixture_ClearTrace();
        Collision_TraceBrushTriangleMesh(&trace, &start.brush, &end.brush, 2, mesh.elements.data(),
                                         mesh.vertices.data(), c.stride, mesh.groupboxes.data(), SUPERCONTENTS_SOLID,
                                         0, nullptr, c.segmentmins, c.segmentmaxs);
        EXPECT_EQ(trace.fraction < 1, c.hit);
        if (c.hit) {
            EXPECT_NEAR(trace.fraction, (16 - NUDGE) / 20, 1e-6);
            EXPECT_FLOAT_EQ(trace.plane.normal[2], 1);
        }
    }
}

TEST_F(CollisionMeshTest, BrushTriangleSnapsAndUsesEdgeAxesWhenDegenerate)
{
    // The same fall against a triangle off the grid by less than 1/64: it snaps to z 0.
    const float q0[3] = {0, 0, 0.01f}, q1[3] = {0, 64, -0.01f}, q2[3] = {64, 0, 0.01f};
    const float smins[3] = {12, 12, 16}, smaxs[3] = {20, 20, 24};
    const float emins[3] = {12, 12, -4}, emaxs[3] = {20, 20, 4};
    collision_boxbrush_t start, end;
    Collision_BrushForBox(&start, smins, smaxs, 0, 0, nullptr);
    Collision_BrushForBox(&end, emins, emaxs, 0, 0, nullptr);
    texture_t *none = nullptr;
    trace_t trace = BrushFixture_ClearTrace();
    Collision_TraceBrushTriangle(&trace, &start.brush, &end.brush, q0, q1, q2, SUPERCONTENTS_SOLID, 2, none);
    EXPECT_NEAR(trace.fraction, (16 - NUDGE) / 20, 1e-6);
    EXPECT_FLOAT_EQ(trace.plane.dist, 0);
    EXPECT_EQ(trace.hitz3surfaceflags, 2);

    // A collinear triangle has no planes: the box's planes and the edge axes
    // still stop a box falling onto the segment, and a line never hits it.
    const float a[3] = {0, 16, 0}, b[3] = {32, 16, 0}, c[3] = {64, 16, 0};
    trace = BrushFixture_ClearTrace();
    Collision_TraceBrushTriangle(&trace, &start.brush, &end.brush, a, b, c, SUPERCONTENTS_SOLID, 0, nullptr);
    EXPECT_NEAR(trace.fraction, (16 - NUDGE) / 20, 1e-6);
    const float high[3] = {16, 16, 10}, low[3] = {16, 16, -10};
    trace = BrushFixture_ClearTrace();
    Collision_TraceLineTriangle(&trace, high, low, a, b, c, SUPERCONTENTS_SOLID, 0, nullptr);
    EXPECT_EQ(trace.fraction, 1);
}

} // namespace
