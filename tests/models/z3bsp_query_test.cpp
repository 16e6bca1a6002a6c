// z3bsp_query_test.cpp - the Z3 map traces: the collision hierarchy and the
// tree agree, the tree tests a brush once per trace, two threads may trace
// the tree at once, patches collide only when asked, and line of sight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "core/cvar.h"
#include "models/model_z3bsp_query.h"
#include "models/z3bsp_fixture.h"
#include "world/collision.h"

namespace {

// One trace from start to end with a box given relative to the moving point. A box of all zeros
// makes it a line, and start equal to end with a zero box makes it a point test.
struct z3bsp_tracecase_t {
    float start[3], end[3], mins[3], maxs[3];
};

// The cases follow from the seed alone, so a failing case comes back on the next run. Adding or
// reordering a draw changes the cases after it.
std::vector<z3bsp_tracecase_t> Z3BSP_RandomTraces(unsigned seed, int count)
{
    std::mt19937 rng(seed);
    // The ranges reach 8 units below 0 and past 256 and 128, so that some traces begin or end
    // beyond the open room and the start flags get compared too.
    std::uniform_real_distribution<float> inside(-8, 264), height(-8, 136), half(0, 16);
    std::vector<z3bsp_tracecase_t> cases;
    for (int i = 0; i < count; ++i) {
        z3bsp_tracecase_t c = {};
        c.start[0] = inside(rng), c.start[1] = inside(rng), c.start[2] = height(rng);
        c.end[0] = inside(rng), c.end[1] = inside(rng), c.end[2] = height(rng);
        const int kind = i % 3;            // line, box, point
        if (kind == 1)
            for (int k = 0; k < 3; ++k) {
                // The two corners are drawn apart, so the box is seldom symmetric about its
                // origin, but mins stays at or below 0 and maxs at or above it.
                c.mins[k] = -half(rng);
                c.maxs[k] = half(rng);
            }
        if (kind == 2)
            std::copy_n(c.start, 3, c.end);
        cases.push_back(c);
    }
    return cases;
}

// Lines and points go through TraceBox as well, with a zero box. Which search answers depends on
// the cvars at the time of the call, so callers set them first.
trace_t Z3BSP_Trace(model_t *mod, const z3bsp_tracecase_t &c)
{
    trace_t trace;
    mod->TraceBox(mod, nullptr, nullptr, &trace, c.start, c.mins, c.maxs, c.end, SUPERCONTENTS_SOLID, 0, 0);
    return trace;
}

} // namespace

class Z3BSPTrace : public Z3BSPFixture {
protected:
    void SetUp() override
    {
        Z3BSPFixture::SetUp();
        for (cvar_t *var : {&mod_collision_bih, &mod_z3bsp_curves_collisions, &mod_z3bsp_optimizedtraceline})
            Cvar_RegisterVariable(var);
        const z1bsp_load_t load = LoadZ3(Z3Map_Make({}));
        // A fatal failure here makes gtest skip the test body, so no test runs with a null world.
        ASSERT_EQ(load.error, "");
        world = load.mod;
    }
    void TearDown() override
    {
        // Cvars are global and outlive the test, so the values the tests switch off are put back
        // for the next one.
        Cvar_SetQuick(&mod_collision_bih, "1");
        Cvar_SetQuick(&mod_z3bsp_curves_collisions, "1");
        Z3BSPFixture::TearDown();
    }
    model_t *world = nullptr;
};

TEST_F(Z3BSPTrace, HierarchyAndTreeAgree)
{
    const std::vector<z3bsp_tracecase_t> cases = Z3BSP_RandomTraces(4242, 3000);
    int hits = 0;
    for (const z3bsp_tracecase_t &c : cases) {
        Cvar_SetQuick(&mod_collision_bih, "1");
        const trace_t bih = Z3BSP_Trace(world, c);
        Cvar_SetQuick(&mod_collision_bih, "0");
        const trace_t tree = Z3BSP_Trace(world, c);
        SCOPED_TRACE(testing::Message() << c.start[0] << " " << c.start[1] << " " << c.start[2] << " -> " << c.end[0]
                                        << " " << c.end[1] << " " << c.end[2] << " box " << c.maxs[0]);
        // The fraction may differ by rounding between the two searches, while the flags below must
        // match exactly. ASSERT stops at the first bad case instead of reporting thousands.
        ASSERT_NEAR(bih.fraction, tree.fraction, 1e-5);
        ASSERT_EQ(bih.startsolid, tree.startsolid);
        ASSERT_EQ(bih.hitsupercontents, tree.hitsupercontents);
        ASSERT_EQ(bih.startsupercontents, tree.startsupercontents);
        hits += bih.fraction < 1;
    }
    // Two searches that hit nothing would agree as well, so more than a tenth of the 3000 traces
    // must be stopped.
    EXPECT_GT(hits, 300);                  // the walls, the pillar and the patches are reached
}

TEST_F(Z3BSPTrace, TreeTestsEachBrushOncePerTrace)
{
    Cvar_SetQuick(&mod_collision_bih, "0");
    // Every brush is listed in all eight leafs; a line through both room
    // leafs still marks each brush it tests with one value.
    const float start[3] = {8, 128, 32}, end[3] = {248, 128, 32};
    trace_t trace;
    world->TraceLine(world, nullptr, nullptr, &trace, start, end, SUPERCONTENTS_SOLID, 0, 0);
    const collision_brush_t *pillar = world->brush.data_brushes[6].colbrush;
    EXPECT_LT(trace.fraction, 0.5);        // stopped by the pillar at x 112
    // The line is 240 units long and meets the pillar after 104, a fraction of about 0.433.
    EXPECT_NEAR(trace.fraction, (112 - 8) / 240.0, 1e-3);
    const int mark = pillar->markframe;
    EXPECT_NE(mark, 0);
    world->TraceLine(world, nullptr, nullptr, &trace, start, end, SUPERCONTENTS_SOLID, 0, 0);
    // The mark moves by one for a whole trace. A new value for each leaf visited would move it
    // further. No other trace may run between the two calls.
    EXPECT_EQ(pillar->markframe, mark + 1);
}

TEST_F(Z3BSPTrace, PatchesCollideOnlyWhenAsked)
{
    const float start[3] = {192, 48, 100}, end[3] = {192, 48, 10};
    for (const char *bih : {"1", "0"}) {
        SCOPED_TRACE(bih);
        Cvar_SetQuick(&mod_collision_bih, bih);
        trace_t trace;
        Cvar_SetQuick(&mod_z3bsp_curves_collisions, "1");
        world->TraceLine(world, nullptr, nullptr, &trace, start, end, SUPERCONTENTS_SOLID, 0, 0);
        EXPECT_LT(trace.fraction, 1);
        // The line falls 90 units from z 100, so a stop at z 64 is fraction 0.4. Anything below
        // 0.39 would mean a hit above the patch.
        EXPECT_GT(trace.fraction, (100 - 64) / 90.0 - 0.01);
        // The map is not loaded again, so the switch has to take effect at trace time.
        Cvar_SetQuick(&mod_z3bsp_curves_collisions, "0");
        world->TraceLine(world, nullptr, nullptr, &trace, start, end, SUPERCONTENTS_SOLID, 0, 0);
        EXPECT_EQ(trace.fraction, 1);
        const float point[3] = {192, 48, 40};
        world->TracePoint(world, nullptr, nullptr, &trace, point, SUPERCONTENTS_SOLID, 0, 0);
        EXPECT_EQ(trace.startsolid, 0);
    }
}

TEST_F(Z3BSPTrace, TwoThreadsTraceTheTreeAtOnce)
{
    // The search is chosen before the second thread starts and stays fixed while both run.
    Cvar_SetQuick(&mod_collision_bih, "0");
    const std::vector<z3bsp_tracecase_t> cases = Z3BSP_RandomTraces(99, 400);
    std::vector<double> expected;
    for (const auto &c : cases)
        expected.push_back(Z3BSP_Trace(world, c).fraction);
    std::atomic<int> mismatches{0};
    // The time is checked between rounds, so a round that has begun still goes through all 400
    // cases.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    const auto run = [&](int offset) {
        for (int round = 0; std::chrono::steady_clock::now() < deadline && round < 50; ++round)
            for (std::size_t i = 0; i < cases.size(); ++i) {
                // The second thread starts half the list ahead and wraps round, so the two mostly
                // trace different cases at the same moment.
                const std::size_t k = (i + std::size_t(offset)) % cases.size();
                // The comparison is exact, because the same code on the same input must give the
                // same bits whatever the other thread does.
                if (Z3BSP_Trace(world, cases[k]).fraction != expected[k])
                    ++mismatches;
            }
    };
    std::thread other(run, 200);
    run(0);
    // The lambda holds the local vectors by reference, so the thread must end before they go away
    // and before the count is read.
    other.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(Z3BSPTrace, LineOfSightSeesThroughDetailButNotWalls)
{
    // The accept boxes hold the end points: what stops short of them blocks.
    const float a[3] = {64, 128, 32}, b[3] = {192, 128, 32}, outside[3] = {400, 128, 32};
    const float bmins[3] = {188, 124, 28}, bmaxs[3] = {196, 132, 36};
    const float omins[3] = {396, 124, 28}, omaxs[3] = {404, 132, 36};
    EXPECT_TRUE(world->brush.TraceLineOfSight(world, a, b, bmins, bmaxs));   // the pillar is no leaf
    EXPECT_FALSE(world->brush.TraceLineOfSight(world, a, outside, omins, omaxs));
    // The same blocked line now counts as seen, because this box surrounds the place at the wall
    // where it stops.
    const float wallmins[3] = {250, 120, 20}, wallmaxs[3] = {262, 136, 40};
    EXPECT_TRUE(world->brush.TraceLineOfSight(world, a, outside, wallmins, wallmaxs));
    Cvar_RegisterVariable(&mod_z3bsp_tracelineofsight_brushes);
    Cvar_SetQuick(&mod_z3bsp_tracelineofsight_brushes, "1");
    // With brushes tested, the pillar at x 112 blocks the line that passed above.
    EXPECT_FALSE(world->brush.TraceLineOfSight(world, a, b, bmins, bmaxs));
    // TearDown does not restore this cvar. The checks above are EXPECTs, so this line is reached
    // even when one fails.
    Cvar_SetQuick(&mod_z3bsp_tracelineofsight_brushes, "0");
}

TEST_F(Z3BSPTrace, PointContents)
{
    const float wall[3] = {-8, 128, 64}, open[3] = {64, 64, 64};
    for (const char *bih : {"1", "0"}) {
        Cvar_SetQuick(&mod_collision_bih, bih);
        // The wall may carry further content bits, so only the solid bit is compared, while the
        // open point must have no bits at all.
        EXPECT_EQ(world->PointSuperContents(world, 0, wall) & SUPERCONTENTS_SOLID, SUPERCONTENTS_SOLID) << bih;
        EXPECT_EQ(world->PointSuperContents(world, 0, open), 0) << bih;
    }
}
