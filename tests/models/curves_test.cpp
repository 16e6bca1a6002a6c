// curves_test.cpp - curved patches: vertex counts, levels, evaluation,
// triangles, edge matching, slivers and group boxes.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "models/model_curves.h"
#include "models/model_shared.h"

// Each curve spans three control points and shares its end with the next, giving (points - 1) / 2
// * 2^level + 1 vertices. Five points at level 2 make 2 * 4 + 1 = 9; level -1 makes 0.
TEST(CurveVertexCount, FollowsTheLevel)
{
    const struct { int points, level, count; } cases[] = {{3, 0, 2}, {3, 1, 3}, {5, 2, 9}, {7, 0, 4}, {3, -1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.points << " points, level " << c.level);
        EXPECT_EQ(Curve_VertexCount(c.points, c.level), c.count);
    }
}

TEST(CurveLevel, GrowsWithTheBend)
{
    std::vector<float> flat, raised;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column) {
            const float p[3] = {8.0f * column, 8.0f * row, 0};
            flat.insert(flat.end(), p, p + 3);
            // Heights run 0, 2, 0 along x, but each column keeps a single height along y. So this
            // one grid needs level 2 in x and level 0 in y.
            const float q[3] = {8.0f * column, 8.0f * row, column == 1 ? 2.0f : 0.0f};
            raised.insert(raised.end(), q, q + 3);
        }
    EXPECT_EQ(Curve_LevelAlongX(3, 3, 3, flat.data(), 4), 0);
    EXPECT_EQ(Curve_LevelAlongY(3, 3, 3, flat.data(), 4), 0);
    EXPECT_EQ(Curve_LevelAlongX(3, 3, 3, raised.data(), 1), 2);
    EXPECT_EQ(Curve_LevelAlongY(3, 3, 3, raised.data(), 1), 0);
}

TEST(CurveGridTriangles, AlternatesRowDirection)
{
    int elements[24];
    Curve_GridTriangles(elements, 3, 3, 0);
    // The first row of squares runs left to right and ends at vertex 2. The second runs back from
    // 7, 8, 5 to 3, 6, 4, so it starts beside the square just finished. The winding stays the same
    // in both rows.
    const int expected[24] = {0, 3, 1, 3, 4, 1, 1, 4, 2, 4, 5, 2, 7, 8, 5, 4, 7, 5, 6, 7, 4, 3, 6, 4};
    EXPECT_TRUE(std::equal(elements, elements + 24, expected));
}

// Random grids of 3 to 7 points a side with integer coordinates.
std::vector<float> Curves_RandomGrid(std::mt19937 &rng, int width, int height)
{
    std::uniform_int_distribution<int> coordinate(-64, 64);
    std::vector<float> grid;
    for (int i = 0; i < 3 * width * height; ++i)
        grid.push_back(float(coordinate(rng)));
    return grid;
}

TEST(CurveEvaluate, CornersAreTheControlPoints)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        const int width = 3 + 2 * int(rng() % 3), height = 3 + 2 * int(rng() % 3);
        const int xlevel = int(rng() % 4), ylevel = int(rng() % 4);
        const std::vector<float> grid = Curves_RandomGrid(rng, width, height);
        const int columns = Curve_VertexCount(width, xlevel), rows = Curve_VertexCount(height, ylevel);
        // The fill value lies outside the grid's -64 to 64, so a corner left unwritten cannot
        // match by chance.
        std::vector<float> out(3 * std::size_t(columns * rows), -99999);
        Curve_Evaluate(3, 12, out.data(), width, height, 12, grid.data(), xlevel, ylevel);
        // Each pair holds a control point index and the vertex index it must land on. A 3 by 5
        // grid at levels 1 and 0 gives 3 columns and 3 rows, so control point 14 maps to vertex 8.
        const int corners[4][2] = {{0, 0}, {width - 1, columns - 1}, {width * (height - 1), columns * (rows - 1)},
                                   {width * height - 1, columns * rows - 1}};
        for (const auto &c : corners)
            for (int k = 0; k < 3; ++k)
                ASSERT_FLOAT_EQ(out[3 * c[1] + k], grid[3 * c[0] + k]) << "round " << round;
    }
}

TEST(CurveMatchNeighbour, SharedEdgesEvaluateAlike)
{
    std::mt19937 rng(777);
    for (int round = 0; round < 200; ++round) {
        // b's first column is a's last column: they share that edge.
        std::vector<float> a = Curves_RandomGrid(rng, 3, 3), b = Curves_RandomGrid(rng, 3, 3);
        for (int row = 0; row < 3; ++row)
            std::copy_n(&a[3 * (row * 3 + 2)], 3, &b[3 * (row * 3)]);
        z3curvetess_t ta = {3, 3, 0, int(rng() % 3), 0, int(rng() % 3), 0, {}, a.data()};
        z3curvetess_t tb = {3, 3, 0, int(rng() % 3), 0, int(rng() % 3), 1, {}, b.data()};
        // The call itself adjusts the levels, so it is repeated until it returns 0; only then are
        // the two patches compared.
        while (Curve_MatchNeighbour(3, &ta, a.data(), &tb, b.data())) {
        }
        ASSERT_EQ(ta.renderytess, tb.renderytess);
        ASSERT_EQ(ta.collisionytess, tb.collisionytess);
        const int rows = Curve_VertexCount(3, ta.renderytess);
        const int acolumns = Curve_VertexCount(3, ta.renderxtess), bcolumns = Curve_VertexCount(3, tb.renderxtess);
        std::vector<float> va(3 * std::size_t(acolumns * rows)), vb(3 * std::size_t(bcolumns * rows));
        Curve_Evaluate(3, 12, va.data(), 3, 3, 12, a.data(), ta.renderxtess, ta.renderytess);
        Curve_Evaluate(3, 12, vb.data(), 3, 3, 12, b.data(), tb.renderxtess, tb.renderytess);
        // The column counts may differ, so a's last column and b's first are each found with their
        // own row length.
        for (int r = 0; r < rows; ++r)
            for (int k = 0; k < 3; ++k)
                ASSERT_FLOAT_EQ(va[3 * (r * acolumns + acolumns - 1) + k], vb[3 * (r * bcolumns) + k]);
    }
}

TEST(CurveMatchNeighbour, LeavesApartPatchesAlone)
{
    std::vector<float> a(27), b(27);
    for (int i = 0; i < 27; ++i) {
        a[i] = float(i);
        // Points with the same index lie 0.06 apart on each axis, too far to count as shared. A
        // wrong match would raise tb.renderytess from 0.
        b[i] = float(i) + 0.06f;
    }
    z3curvetess_t ta = {3, 3, 0, 2, 0, 1, 0, {}, a.data()}, tb = {3, 3, 0, 0, 0, 0, 1, {}, b.data()};
    EXPECT_EQ(Curve_MatchNeighbour(3, &ta, a.data(), &tb, b.data()), 0);
    EXPECT_EQ(tb.renderytess, 0);
}

TEST(MeshDropSlivers, DropsRepeatedAndCollinearTriangles)
{
    const float vertices[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 2, 0, 0};
    int elements[] = {0, 1, 2, 0, 0, 2, 0, 1, 3, 2, 1, 0};
    // Input and output are the same array, so survivors are packed to the front. Triangle 0, 0, 2
    // repeats a vertex and 0, 1, 3 lies along the x axis. The last triangle stays, although it is
    // the first with its winding reversed.
    EXPECT_EQ(Mesh_DropSlivers(4, elements, elements, vertices), 2);
    const int kept[] = {0, 1, 2, 2, 1, 0};
    EXPECT_TRUE(std::equal(kept, kept + 6, elements));
}

class CurveGroupBounds : public testing::Test {
    enginestate_guard_t engine_state;
protected:
    void SetUp() override
    {
        Memory_Init();
        model.mempool = Mem_AllocPool("curve test", 0, nullptr);
        loadmodel = &model;
    }
    void TearDown() override
    {
        // The global is cleared before the pool goes, so it does not outlive the model's memory.
        loadmodel = nullptr;
        Mem_FreePool(&model.mempool);
    }
    model_t model;
};

TEST_F(CurveGroupBounds, OneBoxPerGroup)
{
    std::vector<float> vertices;
    std::vector<int> elements;
    for (int t = 0; t < 33; ++t) {
        for (int k = 0; k < 3; ++k) {
            const float p[3] = {float(t), float(k), float(-t)};
            vertices.insert(vertices.end(), p, p + 3);
            elements.push_back(3 * t + k);
        }
    }
    float *boxes = nullptr;
    int stride = 0;
    // Groups of 16 split 33 triangles into 16, 16 and 1, hence three boxes.
    EXPECT_EQ(Curve_GroupBounds(elements.data(), 33, vertices.data(), &boxes, &stride, 16), 3);
    EXPECT_EQ(stride, 16);
    // A box is six floats, lows then highs, so the third starts at float 12 and covers triangle 32
    // alone.
    const float last[6] = {32, 0, -32, 32, 2, -32};
    EXPECT_TRUE(std::equal(last, last + 6, boxes + 12));
    // The first box covers t from 0 to 15, and z is -t, so z runs from -15 up to 0.
    EXPECT_EQ(boxes[0], 0);
    EXPECT_EQ(boxes[5], 0);
    EXPECT_EQ(boxes[2], -15);
    // A group size of 0 yields no boxes and replaces the earlier pointer with null.
    EXPECT_EQ(Curve_GroupBounds(elements.data(), 33, vertices.data(), &boxes, &stride, 0), 0);
    EXPECT_EQ(boxes, nullptr);
}
