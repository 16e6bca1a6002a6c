// A pair of box brushes prepared once for many triangles gives what the
// general brush-against-triangle sweep gives, bit for bit: boxes moving past,
// into and out of triangles of every size and facing, boxes with corners on
// zero, starts inside, each style of triangle side plane, degenerate and
// out-of-range triangles, and brushes that are not boxes; triangles made
// ready once give the same, also under side settings other than their own.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/cvar.h"
#include "fixtures/brush_fixture.h"
#include "world/collision.h"

namespace {

// The bytes of every field a sweep writes.
std::vector<unsigned char> TraceBytes(const trace_t &t)
{
    std::vector<unsigned char> out;
    const auto add = [&](const auto &v) {
        const auto *p = reinterpret_cast<const unsigned char *>(&v);
        out.insert(out.end(), p, p + sizeof(v));
    };
    add(t.fraction);
    add(t.plane.normal);
    add(t.plane.dist);
    add(t.startsolid);
    add(t.allsolid);
    add(t.startsupercontents);
    add(t.hitsupercontents);
    add(t.hitz3surfaceflags);
    add(t.hittexture);
    add(t.startdepth);
    add(t.startdepthnormal);
    add(t.starttexture);
    return out;
}

struct sweepcase_t {
    const char *name;
    const char *bevelsides, *axialsides;
    float spread;                          // triangles and moves within this of the origin
    float trianglesize;
    bool integral;                         // whole-unit boxes and corners, so that projections meet 0
    bool farcorner;                        // one corner so far out that the planes overflow
    bool boxes;                            // the pair is two boxes, else a turned brush
};

struct sweepcount_t {
    int hits = 0, startsolids = 0;
    int ready = 0;                         // sweeps the triangles made ready took
};

// The triangle made ready under the case's side settings, then under other ones.
void MakeReadyTriangles(const sweepcase_t &c, const float (*corners)[3], collision_sweeptriangle_t (&ready)[2])
{
    Collision_PrepareSweepTriangle(&ready[0], corners[0], corners[1], corners[2]);
    Cvar_SetQuick(&collision_triangle_bevelsides, std::strcmp(c.bevelsides, "1") ? "1" : "0");
    Collision_PrepareSweepTriangle(&ready[1], corners[0], corners[1], corners[2]);
    Cvar_SetQuick(&collision_triangle_bevelsides, c.bevelsides);
}

// Sweeps count random moves of the case against a random triangle each, both ways.
sweepcount_t CompareSweeps(const sweepcase_t &c, mempool_t *pool, int count)
{
    std::mt19937 rng(9311);
    const texture_t *texture = reinterpret_cast<const texture_t *>(&c);   // only compared, never read
    const auto draw = [&](float lo, float hi) {
        const float v = BrushFixture_Uniform(rng, lo, hi);
        return c.integral ? float(int(v)) : v;
    };
    sweepcount_t n;
    for (int i = 0; i < count; i++) {
        SCOPED_TRACE(i);
        float start[3], end[3], mins[3], maxs[3], corners[3][3], centre[3];
        for (int k = 0; k < 3; k++) {
            centre[k] = draw(-c.spread, c.spread);
            start[k] = draw(-c.spread, c.spread);
            end[k] = i % 7 == 0 ? start[k] : draw(-c.spread, c.spread);
            mins[k] = draw(-24, -1);
            maxs[k] = draw(1, 24);
        }
        for (float(&corner)[3] : corners)
            for (int k = 0; k < 3; k++)
                corner[k] = centre[k] + draw(-c.trianglesize, c.trianglesize);
        if (c.farcorner)
            corners[1][i % 3] = 0x1p100f;
        if (i % 11 == 0)                   // a line of points: degenerate
            for (int k = 0; k < 3; k++)
                corners[2][k] = corners[0][k];
        collision_boxbrush_t from, to;
        float bmins[3], bmaxs[3];
        for (int k = 0; k < 3; k++) {
            bmins[k] = start[k] + mins[k];
            bmaxs[k] = start[k] + maxs[k];
        }
        Collision_BrushForBox(&from, bmins, bmaxs, 0, 0, nullptr);
        for (int k = 0; k < 3; k++) {
            bmins[k] = end[k] + mins[k];
            bmaxs[k] = end[k] + maxs[k];
        }
        Collision_BrushForBox(&to, bmins, bmaxs, 0, 0, nullptr);
        const collision_brush_t *brushstart = &from.brush, *brushend = &to.brush;
        if (!c.boxes) {
            float half[3];
            BrushFixture_UniformVector(rng, 2, 20, half);
            std::mt19937 turn = rng;       // the same turn at both moments
            const std::vector<collision_plane_t> planes = BrushFixture_RotatedBox(turn, start, half);
            turn = rng;
            const std::vector<collision_plane_t> moved = BrushFixture_RotatedBox(turn, end, half);
            brushstart = Collision_NewBrushFromPlanes(pool, int(planes.size()), planes.data(), 0, 0, nullptr, 0);
            brushend = Collision_NewBrushFromPlanes(pool, int(moved.size()), moved.data(), 0, 0, nullptr, 0);
            if (!brushstart || !brushend)
                continue;
        }
        collision_brushsweep_t sweep;
        Collision_PrepareBrushSweep(&sweep, brushstart, brushend);
        EXPECT_EQ(sweep.boxes, c.boxes);
        const int contents = i % 5 ? SUPERCONTENTS_SOLID : SUPERCONTENTS_WATER;
        trace_t general = BrushFixture_ClearTrace(), prepared = BrushFixture_ClearTrace();
        if (i % 4 == 0)                    // something nearer was hit already
            general.fraction = prepared.fraction = BrushFixture_Uniform(rng, 0, 1);
        const trace_t before = general;
        Collision_TraceBrushTriangle(&general, brushstart, brushend, corners[0], corners[1], corners[2], contents,
                                     i & 3, texture);
        Collision_TraceBrushSweepTriangle(&prepared, &sweep, corners[0], corners[1], corners[2], contents, i & 3,
                                          texture);
        EXPECT_EQ(TraceBytes(prepared), TraceBytes(general));
        collision_sweeptriangle_t ready[2];
        MakeReadyTriangles(c, corners, ready);
        for (const collision_sweeptriangle_t &triangle : ready) {
            trace_t t = before;
            if (Collision_TraceBrushSweepReadyTriangle(&t, &sweep, &triangle, contents, i & 3, texture))
                n.ready++;
            else
                Collision_TraceBrushSweepTriangle(&t, &sweep, corners[0], corners[1], corners[2], contents, i & 3,
                                                  texture);
            EXPECT_EQ(TraceBytes(t), TraceBytes(general));
        }
        n.hits += general.fraction < before.fraction;
        n.startsolids += general.startsolid;
    }
    return n;
}

class CollisionBoxSweep : public testing::Test {
protected:
    collisionfixture_t engine;
};

TEST_F(CollisionBoxSweep, MatchesTheGeneralSweepBitForBit)
{
    const sweepcase_t cases[] = {
        {"player boxes near triangles", "0", "1", 48, 40, false, false, true},
        {"tiny triangles", "0", "1", 24, 0.5f, false, false, true},
        {"corners on zero", "0", "1", 8, 8, true, false, true},
        {"perpendicular sides", "0", "0", 48, 40, false, false, true},
        {"bevelled sides", "1", "1", 48, 40, false, false, true},
        {"a corner far out", "0", "1", 48, 40, false, true, true},
        {"turned brushes", "0", "1", 48, 40, false, false, false},
    };
    for (const sweepcase_t &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetQuick(&collision_triangle_bevelsides, c.bevelsides);
        Cvar_SetQuick(&collision_triangle_axialsides, c.axialsides);
        const sweepcount_t n = CompareSweeps(c, engine.pool(), 3000);
        EXPECT_EQ(n.ready > 0, c.boxes && !c.farcorner);   // boxes against bounded triangles alone
        if (c.farcorner)                   // overflowing planes: only the same answers
            continue;
        // The sweeps must reach every outcome.
        EXPECT_GT(n.hits, 10);
        EXPECT_GT(n.startsolids, 5);
    }
    Cvar_SetQuick(&collision_triangle_bevelsides, collision_triangle_bevelsides.defstring);
    Cvar_SetQuick(&collision_triangle_axialsides, collision_triangle_axialsides.defstring);
}

} // namespace
