// The shadow-volume BSP: against a brute-force segment test over random
// occluders, the square cases, repeated and coplanar occluders, a too-small
// node array and a triangle across the two starting planes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "render/svbsp.h"

namespace {

using tri_t = std::array<std::array<float, 3>, 3>;

struct svbsp_tree_t {
    std::vector<shadow_volume_bsp_node_t> nodes;
    shadow_volume_bsp_t tree;
    explicit svbsp_tree_t(int capacity, std::array<float, 3> origin = {0, 0, 0}) : nodes(std::size_t(capacity))
    {
        SVBSP_Begin(&tree, origin.data(), capacity, nodes.data());
    }
    int Insert(const std::vector<std::array<float, 3>> &points, int insert)
    {
        return SVBSP_InsertPolygon(&tree, int(points.size()), points.data()->data(), insert);
    }
};

std::vector<std::array<float, 3>> Square(float x, float y, float z, float half)
{
    return {{x - half, y - half, z}, {x + half, y - half, z}, {x + half, y + half, z}, {x - half, y + half, z}};
}

float Dot(const float *a, const float *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void Cross(const float *a, const float *b, float *out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Distance of p to the plane through a, b, c (unit normal).
float PlaneDistance(const float *a, const float *b, const float *c, const float *p)
{
    const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    float n[3];
    Cross(u, v, n);
    const float length = std::sqrt(Dot(n, n));
    const float d[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]};
    return std::fabs(Dot(n, d)) / length;
}

// The segment from the origin (0, 0, 0) to p crosses the triangle.
bool SegmentCrosses(const tri_t &t, const float *p)
{
    const float *a = t[0].data(), *b = t[1].data(), *c = t[2].data();
    const float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    float h[3];
    Cross(p, e2, h);
    const float det = Dot(e1, h);
    if (std::fabs(det) < 1e-9f)
        return false;
    const float s[3] = {-a[0], -a[1], -a[2]};
    const float u = Dot(s, h) / det;
    float q[3];
    Cross(s, e1, q);
    const float v = Dot(p, q) / det;
    const float t_ = Dot(e2, q) / det;
    return u >= 0 && v >= 0 && u + v <= 1 && t_ > 0 && t_ < 1;
}

// True when p lies well away from every plane the tree may hold.
bool ClearOfPlanes(const std::vector<tri_t> &tris, const float *p, float margin)
{
    const float origin[3] = {0, 0, 0};
    if (std::fabs(p[0]) < margin || std::fabs(p[1]) < margin)
        return false;
    for (const tri_t &t : tris) {
        for (int k = 0; k < 3; k++)
            if (PlaneDistance(origin, t[k].data(), t[(k + 1) % 3].data(), p) < margin)
                return false;
        if (PlaneDistance(t[0].data(), t[1].data(), t[2].data(), p) < margin)
            return false;
    }
    return true;
}

// No corner of t lies near an edge plane of the others (or of the starting
// planes), and no corner of the others near an edge plane of t.
bool CornersClear(const std::vector<tri_t> &tris, const tri_t &t)
{
    const float origin[3] = {0, 0, 0};
    constexpr float margin = 0.1f;
    for (const auto &p : t)
        if (std::fabs(p[0]) < margin || std::fabs(p[1]) < margin)
            return false;
    for (const tri_t &other : tris)
        for (int k = 0; k < 3; k++)
            for (int c = 0; c < 3; c++)
                if (PlaneDistance(origin, other[k].data(), other[(k + 1) % 3].data(), t[c].data()) < margin ||
                    PlaneDistance(origin, t[k].data(), t[(k + 1) % 3].data(), other[c].data()) < margin)
                    return false;
    return true;
}

TEST(SVBSP, PointsAreShadowedExactlyBehindInsertedTriangles)
{
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> coord(-200, 200), size(-40, 40);
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        svbsp_tree_t bsp(1 << 18);
        std::vector<tri_t> tris;
        for (int i = 0; i < 60; i++) {
            tri_t t;
            const float centre[3] = {coord(rng), coord(rng), coord(rng)};
            for (auto &p : t)
                for (int k = 0; k < 3; k++)
                    p[k] = centre[k] + size(rng);
            // Seen edge-on from the light, an occluder's edge planes merge
            // within the epsilon; so do the edges of a sliver cut off where a
            // corner lies next to another occluder's edge plane.
            const float origin[3] = {0, 0, 0};
            if (PlaneDistance(t[0].data(), t[1].data(), t[2].data(), origin) < 1 || !CornersClear(tris, t)) {
                i--;
                continue;
            }
            tris.push_back(t);
            bsp.Insert({t[0], t[1], t[2]}, 1);
        }
        ASSERT_EQ(bsp.tree.ranoutofnodes, 0);
        int checked = 0, shadowed = 0;
        for (int i = 0; i < 3000; i++) {
            const float p[3] = {2 * coord(rng), 2 * coord(rng), 2 * coord(rng)};
            if (!ClearOfPlanes(tris, p, 0.05f))
                continue;
            bool crosses = false;
            for (const tri_t &t : tris)
                crosses = crosses || SegmentCrosses(t, p);
            const int result = bsp.Insert({{p[0], p[1], p[2]}}, 0);
            ASSERT_EQ(result, crosses ? 1 : 2) << p[0] << " " << p[1] << " " << p[2];
            checked++;
            shadowed += crosses;
        }
        EXPECT_GT(checked, 1000);
        EXPECT_GT(shadowed, 50);               // the shadowed side is exercised too
    }
}

TEST(SVBSP, FreshTreeAnswersVisibleAndRefusesBadCounts)
{
    svbsp_tree_t bsp(64);
    std::vector<std::array<float, 3>> points;
    for (int n = 1; n <= 64; n++) {
        points.push_back({float(n), float(n * n % 7), 10});
        EXPECT_EQ(bsp.Insert(points, 0), 2) << n;
    }
    points.push_back({1, 2, 3});
    EXPECT_EQ(bsp.Insert(points, 0), 0);
    EXPECT_EQ(SVBSP_InsertPolygon(&bsp.tree, 0, points.data()->data(), 0), 0);
    EXPECT_EQ(bsp.tree.stat_queries_accepted, 64);
    EXPECT_EQ(bsp.tree.numnodes, 3);
}

TEST(SVBSP, SquaresBehindBesideAndHalfBehindAnOccluder)
{
    svbsp_tree_t bsp(1024, {1, 2, 0});
    ASSERT_EQ(bsp.Insert(Square(1, 2, 100, 20), 1), 2);
    EXPECT_EQ(bsp.tree.stat_occluders_accepted, 1);
    const struct {
        const char *why;
        std::vector<std::array<float, 3>> square;
        int result;
    } cases[] = {
        {"straight behind", Square(1, 2, 200, 10), 1},
        {"beside", Square(200, 2, 200, 10), 2},
        {"half behind", Square(41, 2, 200, 20), 3},
        {"between the light and the occluder", Square(1, 2, 50, 5), 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bsp.Insert(c.square, 0), c.result) << c.why;
    EXPECT_EQ(bsp.tree.stat_queries_rejected, 1);
    EXPECT_EQ(bsp.tree.stat_queries_accepted, 3);
}

TEST(SVBSP, RepeatedAndCoplanarOccludersAreRejected)
{
    svbsp_tree_t bsp(1024, {1, 2, 0});
    const auto square = Square(1, 2, 100, 20);
    ASSERT_EQ(bsp.Insert(square, 1), 2);
    const int nodes = bsp.tree.numnodes;
    EXPECT_EQ(bsp.Insert(square, 1), 1);
    EXPECT_EQ(bsp.tree.stat_occluders_rejected, 1);
    EXPECT_EQ(bsp.tree.numnodes, nodes);
    // A polygon in the occluder's own plane: rejected when inserted, carried
    // on to the front (lit) side when queried.
    EXPECT_EQ(bsp.Insert(Square(1, 2, 100, 5), 1), 1);
    EXPECT_EQ(bsp.Insert(Square(1, 2, 100, 5), 0), 2);
    // Adjacent occluders share the edge plane between them.
    svbsp_tree_t pair(1024, {1, 2, 0});
    pair.Insert({{-30, -30, 100}, {10, -30, 100}, {10, 30, 100}}, 1);
    const int afterfirst = pair.tree.numnodes;
    pair.Insert({{-30, -30, 100}, {10, 30, 100}, {-30, 30, 100}}, 1);
    EXPECT_LT(pair.tree.numnodes - afterfirst, afterfirst - 3);
}

TEST(SVBSP, TooSmallCapacityTreatsOccludersAsLit)
{
    svbsp_tree_t bsp(7, {1, 2, 0});
    EXPECT_EQ(bsp.Insert(Square(1, 2, 100, 20), 1), 2);
    EXPECT_EQ(bsp.tree.ranoutofnodes, 1);
    EXPECT_EQ(bsp.tree.numnodes, 3);
    EXPECT_EQ(bsp.Insert(Square(1, 2, 200, 5), 0), 2);
    EXPECT_EQ(bsp.Insert({{1, 2, 300}}, 0), 2);
}

TEST(SVBSP, TriangleAcrossTheStartingPlanesIsInsertedPerQuadrant)
{
    svbsp_tree_t bsp(1024);
    ASSERT_EQ(bsp.Insert({{-50, -50, 100}, {50, -50, 100}, {0, 60, 100}}, 1), 2);
    EXPECT_EQ(bsp.tree.stat_occluders_fragments_accepted, 4);
    for (const auto &p : std::vector<std::array<float, 3>>{{-5, 5, 200}, {5, 5, 200}, {-5, -5, 200}, {5, -5, 200}})
        EXPECT_EQ(bsp.Insert({p}, 0), 1) << p[0] << " " << p[1];
    EXPECT_EQ(bsp.Insert({{1, 130, 200}}, 0), 2);
    EXPECT_EQ(bsp.Insert({{-5, 5, 50}}, 0), 2);
}

}  // namespace
