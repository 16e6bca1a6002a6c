// Z1 map queries on generated maps: hull choice and sweeps, the surface line
// trace against the hull sweep, contents, visibility rows and box walks, baked
// light, ambient sound, unsticking and portal flows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "fixtures/console_capture.h"
#include "models/model_brush.h"
#include "models/model_bsp_query.h"
#include "models/model_shared.h"
#include "models/model_z1bsp_trace.h"
#include "models/portals.h"
#include "render/gl_rmain.h"
#include "server/server.h"
#include "world/collision.h"
#include "z1bsp_fixture.h"

namespace {

// How far short of a plane a hull sweep is expected to stop, 1/32 of a unit; the sweep test
// subtracts it from the expected travel.
constexpr float NUDGE = 0.03125f;

// Adds to the map fixture the collision system, the variable that switches line traces between
// hulls and faces, and a saved copy of the light style brightnesses, which are global renderer
// state that a test here overwrites.
class Z1Queries : public Z1BSPFixture {
protected:
    // The base set-up runs first because it starts memory and commands and builds the model cache
    // that the rest relies on.
    void SetUp() override
    {
        Z1BSPFixture::SetUp();
        Collision_Init();
        Cvar_RegisterVariable(&sv_gameplayfix_z1bsptracelinereportstexture);
        // Taken before the test body runs, so TearDown can put back whatever brightnesses were
        // there.
        std::memcpy(savedstyles, r_refdef.scene.style_brightness.data(), sizeof(savedstyles));
    }
    void TearDown() override
    {
        // Goes back before the base class tears the renderer's pools down.
        std::memcpy(r_refdef.scene.style_brightness.data(), savedstyles, sizeof(savedstyles));
        Z1BSPFixture::TearDown();
    }
    // The map loaded from the description, or null (a test failure) when it was refused.
    model_t *Require(const z1map_t &map, z1map_format_t format = Z1MAP_V29, const std::string &name = "room")
    {
        // The name becomes the file name: a test that holds two maps at once must give them
        // different names, or the second would overwrite the first one's file.
        const z1bsp_load_t load = Load(Z1Map_Make(map, format), "maps/" + name + ".bsp");
        // An EXPECT, because a gtest ASSERT cannot be used in a function that returns a value;
        // callers therefore assert on the returned pointer before using it.
        EXPECT_EQ(load.error, "") << name;
        return load.error.empty() ? load.mod : nullptr;
    }
    model_t *Room(z1map_format_t format = Z1MAP_V29) { return Require(Z1Map_Room(), format); }
    // Goes through the model's own function pointer, so it also checks which trace the loader
    // installed. Only solid contents stop the box.
    static trace_t Box(model_t *mod, const float *start, const float *mins, const float *maxs, const float *end)
    {
        trace_t trace;
        mod->TraceBox(mod, nullptr, nullptr, &trace, start, mins, maxs, end, SUPERCONTENTS_SOLID, 0, 0);
        return trace;
    }
    // The mask can be widened by the caller, as a line to the sky must also be stopped by sky
    // contents.
    static trace_t Line(model_t *mod, const float *start, const float *end, int hitmask = SUPERCONTENTS_SOLID)
    {
        trace_t trace;
        mod->TraceLine(mod, nullptr, nullptr, &trace, start, end, hitmask, 0, 0);
        return trace;
    }

    float savedstyles[R_MAXLIGHTSTYLES] = {};
};

// Choosing a hull to trace and rounding a box up to a hull's size are separate decisions, and this
// test pins both. They part at a width of 32.05: the trace still takes hull 1, while rounding
// already moves on to hull 2.
TEST_F(Z1Queries, BoxesChooseTheirHullAndRoundUpAtThirtyTwo)
{
    // The two expected values are indices into the model's hulls: the one a trace picks, and the
    // one whose size the box is rounded up to.
    struct row_t {
        z1map_format_t format;
        float width, height;
        int traced, rounded;
    };
    // The rows sit on both sides of each limit. In a V29 map a width of 2.9 is traced as a point
    // in hull 0 and 3 goes to hull 1; in a V30 map a 32-wide box takes hull 3 at height 53.9 and
    // hull 1 at 54.
    const row_t rows[] = {
        {Z1MAP_V29, 2.9f, 10, 0, 0},   {Z1MAP_V29, 3, 10, 1, 1},     {Z1MAP_V29, 32.05f, 10, 1, 2},
        {Z1MAP_V29, 33, 10, 2, 2},     {Z1MAP_V30, 32, 53.9f, 3, 3}, {Z1MAP_V30, 32, 54, 1, 1},
        {Z1MAP_V30, 2, 20, 0, 0},
    };
    model_t *maps[2] = {Room(Z1MAP_V29), Require(Z1Map_Room(), Z1MAP_V30, "hl")};
    ASSERT_TRUE(maps[0] && maps[1]);
    for (const row_t &row : rows) {
        // The comparison yields 0 or 1, which matches the order of the array: V29 first, V30
        // second.
        model_t *mod = maps[row.format == Z1MAP_V30];
        // The box is centred in x and y but starts at z 0, so its maxs z is the row's height.
        const float mins[3] = {-row.width / 2, -row.width / 2, 0};
        const float maxs[3] = {row.width / 2, row.width / 2, row.height};
        EXPECT_EQ(Mod_Z1BSP_HullForBox(mod, mins, maxs), row.traced) << row.width << " x " << row.height;
        float outmins[3], outmaxs[3];
        mod->brush.RoundUpToHullSize(mod, mins, maxs, outmins, outmaxs);
        // Rounding leaves the mins alone and moves the maxs: the 33-wide box keeps mins x at -16.5
        // and gets maxs x at -16.5 plus the x size of hull 2.
        const hull_t &hull = mod->brush.z1.hulls[row.rounded];
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(outmins[k], mins[k]);
            EXPECT_EQ(outmaxs[k], mins[k] + hull.clip_size[k]) << row.width << " x " << row.height;
        }
    }
}

// The expected stop is where the box's leading side meets the wall at x 256: the origin halts at
// 256 - 16 = 240 with the first box and at 256 - 32 = 224 with the second.
TEST_F(Z1Queries, HullSweepsStopWhereTheBoxMeetsTheWall)
{
    model_t *mod = Room();
    ASSERT_TRUE(mod);
    struct row_t {
        float mins[3], maxs[3];
        float z, stop;                     // the origin's height and where its x stops
    };
    const row_t rows[] = {
        {{-16, -16, -24}, {16, 16, 32}, 64, 240},   // hull 1
        {{-32, -32, -24}, {32, 32, 64}, 50, 224},   // hull 2
    };
    for (const row_t &row : rows) {
        // Both sweeps must start clear of solid. At its height the first box spans z 40 to 96, the
        // second z 26 to 114.
        const float start[3] = {128, 128, row.z};
        const float end[3] = {300, 128, row.z};
        const trace_t trace = Box(mod, start, row.mins, row.maxs, end);
        EXPECT_FALSE(trace.startsolid);
        EXPECT_FALSE(trace.allsolid);
        // The path is 300 - 128 = 172 units long. The first box travels 240 - 128 - 0.03125 =
        // 111.96875 of them, a fraction of about 0.65098; the second 95.96875, about 0.55796.
        EXPECT_NEAR(trace.fraction, (row.stop - 128 - NUDGE) / 172, 1e-6);
        // The reported normal faces back towards the start of the sweep.
        EXPECT_FLOAT_EQ(trace.plane.normal[0], -1);
        EXPECT_EQ(trace.hitsupercontents, SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE);
        EXPECT_EQ(trace.hittexture, &mod_z1bsp_texture_solid);
    }
}

TEST_F(Z1Queries, TracesThatStartInSolidOrStandStill)
{
    model_t *mod = Room();
    ASSERT_TRUE(mod);
    const float mins[3] = {-16, -16, -24}, maxs[3] = {16, 16, 32};
    // Both ends lie outside the room, in solid, so the box never comes into the open.
    const float outside[3] = {-100, 128, 64}, further[3] = {-60, 128, 64};
    const trace_t solid = Box(mod, outside, mins, maxs, further);
    EXPECT_EQ(solid.allsolid, 1);
    EXPECT_EQ(solid.startsolid, 1);
    // The fraction stays 1 although the box is stuck, so callers have to look at the solid flags
    // to tell this from a free move.
    EXPECT_EQ(solid.fraction, 1);

    // Equal box bounds make the box trace a line trace, equal ends a point test.
    const float point[3] = {0, 0, 0};
    // A slanted line that runs out through the wall, so all three coordinates of the end position
    // take part in the comparison.
    const float start[3] = {128, 128, 64}, end[3] = {400, 100, 30};
    const trace_t asbox = Box(mod, start, point, point, end);
    const trace_t asline = Line(mod, start, end);
    EXPECT_EQ(asbox.fraction, asline.fraction);
    // Compared bit for bit: the box call with equal bounds must give the line trace's own result,
    // not merely a close one.
    EXPECT_EQ(std::memcmp(asbox.endpos, asline.endpos, sizeof(asbox.endpos)), 0);
    EXPECT_EQ(asbox.hittexture, asline.hittexture);

    trace_t still;
    mod->TracePoint(mod, nullptr, nullptr, &still, start, SUPERCONTENTS_SOLID, 0, 0);
    // A line with equal ends has to agree with the point test and report no hit, hence fraction 1
    // and no material.
    const trace_t stilline = Line(mod, start, start);
    EXPECT_EQ(still.inopen, 1);
    EXPECT_EQ(still.startsolid, 0);
    EXPECT_EQ(stilline.inopen, still.inopen);
    EXPECT_EQ(stilline.fraction, 1);
    EXPECT_EQ(stilline.hittexture, nullptr);
}

// Runs each line twice, once through the hull and once against the faces, and expects the same
// stop and normal; only the face trace can name the real material.
TEST_F(Z1Queries, SurfaceLineTraceStopsWithTheHullSweepAndNamesTheFace)
{
    model_t *mod = Room();
    ASSERT_TRUE(mod);
    struct row_t {
        float start[3], end[3];
        const char *face;                  // the material the surface trace reports
    };
    // The lines leave through the floor, a side wall and the sky ceiling. The first falls from z
    // 64 to -50 and meets the floor at z 0, about 64 / 114 = 0.56 of the way.
    const row_t rows[] = {
        {{128, 128, 64}, {128, 128, -50}, "wall"},
        {{100, 30, 40}, {120, -90, 20}, "+alava"},
        {{128, 128, 100}, {200, 128, 500}, "sky1"},
    };
    for (const row_t &row : rows) {
        // The variable is read when the trace runs, so setting it between two calls on the same
        // model is enough to change the method.
        Cvar_SetValueQuick(&sv_gameplayfix_z1bsptracelinereportstexture, 0);
        const trace_t hull = Line(mod, row.start, row.end, SUPERCONTENTS_SOLID | SUPERCONTENTS_SKY);
        Cvar_SetValueQuick(&sv_gameplayfix_z1bsptracelinereportstexture, 1);
        const trace_t surface = Line(mod, row.start, row.end, SUPERCONTENTS_SOLID | SUPERCONTENTS_SKY);
        // Without a hit both fractions would be 1 and the comparisons below would prove nothing.
        ASSERT_LT(hull.fraction, 1) << row.face;
        EXPECT_NEAR(surface.fraction, hull.fraction, 1e-5) << row.face;
        for (int k = 0; k < 3; ++k)
            EXPECT_FLOAT_EQ(surface.plane.normal[k], hull.plane.normal[k]) << row.face;
        // Must hold before the name is read through the pointer.
        ASSERT_NE(surface.hittexture, nullptr);
        EXPECT_STREQ(surface.hittexture->name, row.face);
        EXPECT_NE(std::string(hull.hittexture->name), row.face);   // a template material
        trace_t direct;
        // Calling the face trace directly has to give the same fraction, which shows that the
        // variable really led to it.
        Mod_Z1BSP_TraceLineAgainstSurfaces(mod, nullptr, nullptr, &direct, row.start, row.end,
                                           SUPERCONTENTS_SOLID | SUPERCONTENTS_SKY, 0, 0);
        EXPECT_EQ(direct.fraction, surface.fraction);
    }
}

TEST_F(Z1Queries, PointContentsFollowTheLeafs)
{
    z1map_t water = Z1Map_Room();
    // The shape stays the same and the room's leaf is filled with water, so any difference in the
    // results comes from the leaf contents.
    water.rooms[0].contents = Z1MAP_CONTENTS_WATER;
    model_t *dry = Room();
    model_t *wet = Require(water, Z1MAP_V29, "pool");
    ASSERT_TRUE(dry && wet);
    const float inside[3] = {128, 128, 64}, outside[3] = {-10, 128, 64};
    // An empty leaf gives no contents bits at all.
    EXPECT_EQ(dry->PointSuperContents(dry, 0, inside), 0);
    EXPECT_EQ(dry->PointSuperContents(dry, 0, outside), SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE);
    EXPECT_EQ(wet->PointSuperContents(wet, 0, inside), SUPERCONTENTS_WATER);
    trace_t trace;
    // The mask asks for solid only, yet the water at the start is still reported: the mask does
    // not filter the start contents.
    wet->TracePoint(wet, nullptr, nullptr, &trace, inside, SUPERCONTENTS_SOLID, 0, 0);
    EXPECT_EQ(trace.inwater, 1);
    EXPECT_EQ(trace.startsupercontents, SUPERCONTENTS_WATER);
}

TEST_F(Z1Queries, VisibilityRowsAndBoxWalks)
{
    model_t *mod = Require(Z1Map_TwoRooms());
    ASSERT_TRUE(mod);
    // One point in each room; the solid wall between the rooms keeps them from seeing each other.
    const float a[3] = {128, 128, 64}, b[3] = {416, 128, 64};
    const int ca = mod->brush.PointInLeaf(mod, a)->clusterindex;
    const int cb = mod->brush.PointInLeaf(mod, b)->clusterindex;
    ASSERT_GE(ca, 0);
    ASSERT_GE(cb, 0);
    // If both points shared a cluster, the two bit tests below would contradict each other.
    ASSERT_NE(ca, cb);
    const unsigned char *row = mod->brush.GetPVS(mod, a);
    ASSERT_NE(row, nullptr);
    // A row holds one bit per cluster, lowest bit first: cluster 9 would be bit 1 of byte 1.
    EXPECT_TRUE(row[ca >> 3] >> (ca & 7) & 1);
    EXPECT_FALSE(row[cb >> 3] >> (cb & 7) & 1);

    // Each box lies wholly inside one room, so it touches that room's cluster and no other.
    const float amins[3] = {100, 100, 10}, amaxs[3] = {150, 150, 60};
    const float bmins[3] = {400, 100, 10}, bmaxs[3] = {450, 150, 60};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float nanmins[3] = {nan, nan, nan};
    EXPECT_EQ(mod->brush.BoxTouchingPVS(mod, row, amins, amaxs), 1);
    EXPECT_EQ(mod->brush.BoxTouchingPVS(mod, row, bmins, bmaxs), 0);
    // A box with NaN bounds gets -1, an answer distinct from both visible and hidden.
    EXPECT_EQ(mod->brush.BoxTouchingPVS(mod, row, nanmins, amaxs), -1);

    // The marker value -7 shows whether a call wrote into the list.
    int clusters[4] = {-7, -7, -7, -7};
    // The count covers the clusters found even when there is no room to store them.
    EXPECT_GE(mod->brush.FindBoxClusters(mod, amins, amaxs, 0, clusters), 1);
    EXPECT_EQ(clusters[0], -7);            // maxclusters 0 writes nothing
    EXPECT_EQ(mod->brush.FindBoxClusters(mod, amins, amaxs, 4, clusters), 1);
    EXPECT_EQ(clusters[0], ca);

    const int rowbytes = mod->brush.num_pvsclusterbytes;
    // Four bytes longer than a row and filled with a pattern, so a write past the row's end would
    // show.
    std::vector<unsigned char> fat(std::size_t(rowbytes) + 4, 0xAA);
    // A zero buffer size returns 0 and leaves the buffer untouched.
    EXPECT_EQ(mod->brush.FatPVS(mod, a, 8, fat.data(), 0, false), 0);
    EXPECT_EQ(fat[0], 0xAA);
    // With merging on, the row is ORed into what is there: 0xAA with bit 0 set becomes 0xAB.
    EXPECT_EQ(mod->brush.FatPVS(mod, a, 8, fat.data(), rowbytes + 4, true), rowbytes);
    for (int i = 0; i < rowbytes; ++i)
        EXPECT_EQ(fat[std::size_t(i)], 0xAA | row[i]);
    EXPECT_EQ(fat[std::size_t(rowbytes)], 0xAA);
    // Without merging the old pattern must vanish. A radius of 8 around this point stays within
    // the room, so the result equals the plain row.
    EXPECT_EQ(mod->brush.FatPVS(mod, a, 8, fat.data(), rowbytes, false), rowbytes);
    EXPECT_EQ(std::memcmp(fat.data(), row, std::size_t(rowbytes)), 0);
    const float nowhere[3] = {272, 128, 64};   // inside the wall between the rooms
    // A point in solid has no row, and callers must be ready for null; the fat version below
    // answers with everything visible instead.
    EXPECT_EQ(mod->brush.GetPVS(mod, nowhere), nullptr);
    mod->brush.FatPVS(mod, nowhere, 8, fat.data(), rowbytes, false);
    EXPECT_EQ(fat[0], 255);
    Cvar_SetValueQuick(&r_novis, 1);
    // Cleared because the call before already left 255 here, which would hide a call that wrote
    // nothing.
    std::memset(fat.data(), 0, fat.size());
    mod->brush.FatPVS(mod, a, 8, fat.data(), rowbytes, false);
    EXPECT_EQ(fat[0], 255);
    Cvar_SetValueQuick(&r_novis, 0);
}

TEST_F(Z1Queries, LightUnderAPointReadsTheFloorsLightmap)
{
    const float above[3] = {100, 60, 32};
    // Gives all styles a known brightness, so that the value set per row for style 0 decides the
    // result.
    for (int i = 0; i < R_MAXLIGHTSTYLES; ++i)
        r_refdef.scene.style_brightness[i] = 1;
    struct row_t {
        z1map_t map;
        const char *name;
        float style0, expected;
    };
    z1map_t dark = Z1Map_Room();
    dark.light = false;
    // The first two rows use the same map and differ in the brightness of style 0: at 0.5 the
    // light read is halved.
    const row_t rows[] = {
        {Z1Map_Room(), "room", 1, 1},
        {Z1Map_Room(), "half", 0.5f, 0.5f},
        {Z1Map_NarrowLightmapRoom(), "narrow", 1, 1},   // one sample wide: reads its only column
        {dark, "dark", 1, 1},                           // no light data: full ambient light
    };
    for (const row_t &row : rows) {
        model_t *mod = Require(row.map, Z1MAP_V29, row.name);
        ASSERT_TRUE(mod);
        // Set after the load, since the brightness is applied when the point is queried.
        r_refdef.scene.style_brightness[0] = row.style0;
        float ambient[3] = {}, diffuse[3] = {7, 7, 7}, normal[3] = {};
        mod->brush.LightPoint(mod, above, ambient, diffuse, normal);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(ambient[k], row.expected, 0.02f) << row.name;
        // The normal starts as zero, so a 1 here was written by the call and points up from the
        // floor.
        EXPECT_EQ(normal[2], 1);
    }
}

TEST_F(Z1Queries, AmbientLevelsAndUnsticking)
{
    z1map_t map = Z1Map_Room();
    map.rooms[0].ambient[0] = 10, map.rooms[0].ambient[1] = 20, map.rooms[0].ambient[2] = 30,
    map.rooms[0].ambient[3] = 40;
    model_t *mod = Require(map);
    ASSERT_TRUE(mod);
    const float inside[3] = {128, 128, 64};
    // Filled with ones and longer than the four levels a leaf carries, to show that the surplus
    // entries are cleared to 0.
    std::uint8_t levels[6] = {1, 1, 1, 1, 1, 1};
    mod->brush.AmbientSoundLevelsForPoint(mod, inside, levels, 6);
    const std::uint8_t expected[6] = {10, 20, 30, 40, 0, 0};
    EXPECT_EQ(std::memcmp(levels, expected, 6), 0);
    // Without a model the requested entries are zeroed; the OR below is 0 only when all three are.
    Mod_Z1BSP_AmbientSoundLevelsForPoint(nullptr, inside, levels, 3);
    EXPECT_EQ(levels[0] | levels[1] | levels[2], 0);

    // Four units above the floor, closer than the radius of 16, so the point has to be lifted to z
    // 16 while x and y stay.
    const float nearfloor[3] = {100, 60, 4};
    float out[3];
    mod->brush.FindNonSolidLocation(mod, nearfloor, out, 16);
    EXPECT_NEAR(out[0], 100, 1e-3);
    EXPECT_NEAR(out[1], 60, 1e-3);
    EXPECT_NEAR(out[2], 16, 1e-3);
    // A point that already has room around it comes back unchanged to the bit.
    mod->brush.FindNonSolidLocation(mod, inside, out, 16);
    EXPECT_EQ(std::memcmp(out, inside, sizeof(out)), 0);
}

TEST_F(Z1Queries, LineOfSight)
{
    model_t *mod = Room();
    ASSERT_TRUE(mod);
    // The hull sweep stops in the wall's solid leaf, the surface trace on its
    // face: both block the view.
    for (const int surfaces : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "sv_gameplayfix_z1bsptracelinereportstexture " << surfaces);
        Cvar_SetValueQuick(&sv_gameplayfix_z1bsptracelinereportstexture, float(surfaces));
        // The first target is inside the room, the second beyond the wall at x 256.
        const float eye[3] = {128, 128, 64}, near[3] = {200, 128, 64}, beyond[3] = {400, 128, 64};
        // An unobstructed view succeeds even with an accept box that is a single point.
        EXPECT_TRUE(mod->brush.TraceLineOfSight(mod, eye, near, near, near));
        // An accept box far from where the line stops, so it cannot turn the blocked view into a
        // seen one.
        const float nowhere[3] = {0, 0, 0};
        EXPECT_FALSE(mod->brush.TraceLineOfSight(mod, eye, beyond, nowhere, nowhere));
        trace_t trace;
        // Finds the point at which the view line stops, which the accept box is then built around.
        Mod_Z1BSP_TraceLine(mod, nullptr, nullptr, &trace, eye, beyond, SUPERCONTENTS_OPAQUE, 0, 793232);
        ASSERT_LT(trace.fraction, 1);
        // A stop inside the accept box (here the tightest one around it) counts as seen.
        float lo[3], hi[3];
        // One float step to either side of each coordinate: a stop computed even slightly
        // differently would fall outside.
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::nextafter(float(trace.endpos[k]), -INFINITY);
            hi[k] = std::nextafter(float(trace.endpos[k]), INFINITY);
        }
        EXPECT_TRUE(mod->brush.TraceLineOfSight(mod, eye, beyond, lo, hi));
    }
}

// Runs a portal flow over the whole map from eye and returns the leafs reached.
std::vector<int> FlowFrom(model_t *mod, const float *eye, bool exact = false)
{
    // One bit per leaf, rounded up to whole bytes: 9 leafs take 2 bytes.
    const std::size_t leafbytes = std::size_t(mod->brush.num_leafs + 7) / 8;
    std::vector<int> leafs(std::size_t(mod->brush.num_leafs));
    std::vector<unsigned char> leafpvs(leafbytes), visiting(leafbytes);
    // The spare element keeps the buffer non-empty even for a map without surfaces.
    std::vector<int> surfaces(std::size_t(mod->num_surfaces) + 1);
    std::vector<unsigned char> surfacepvs(std::size_t(mod->num_surfaces + 7) / 8 + 1);
    std::vector<unsigned char> tris(std::size_t(mod->surfmesh.num_triangles + 7) / 8 + 1);
    // Bounds large enough to hold the generated maps, so the box does not limit the flow.
    const float mins[3] = {-1e6f, -1e6f, -1e6f}, maxs[3] = {1e6f, 1e6f, 1e6f};
    // Starts at -1 so that a flow that forgot to set the count would fail at the resize instead of
    // passing as empty.
    int numleafs = -1, numsurfaces = -1;
    Portal_Visibility(mod, eye, leafs.data(), leafpvs.data(), &numleafs, surfaces.data(), surfacepvs.data(),
                      &numsurfaces, nullptr, 0, exact, mins, maxs, nullptr, nullptr, tris.data(), nullptr,
                      visiting.data());
    leafs.resize(std::size_t(numleafs));
    return leafs;
}

TEST_F(Z1Queries, PortalFlowsStayInTheirRoom)
{
    model_t *two = Require(Z1Map_TwoRooms(), Z1MAP_V29, "two");
    ASSERT_TRUE(two);
    const float a[3] = {128, 128, 64}, b[3] = {416, 128, 64};
    // Subtracting the start of the leaf array turns the pointer into the leaf number that the flow
    // lists.
    const int la = int(two->brush.PointInLeaf(two, a) - two->brush.data_leafs);
    const int lb = int(two->brush.PointInLeaf(two, b) - two->brush.data_leafs);
    EXPECT_EQ(FlowFrom(two, a), std::vector<int>{la});
    EXPECT_EQ(FlowFrom(two, b), std::vector<int>{lb});
    const float outside[3] = {-100, 128, 64};
    // From inside solid there is no leaf to flow out of, so the list is empty.
    EXPECT_TRUE(FlowFrom(two, outside).empty());

    model_t *cut = Require(Z1Map_CutRoom(), Z1MAP_V29, "cut");
    ASSERT_TRUE(cut);
    // The room is cut at x 128: one eye stands west of the cut, the other exactly on it.
    const float west[3] = {64, 128, 64}, onplane[3] = {128, 128, 64};
    EXPECT_EQ(FlowFrom(cut, west).size(), 2u);
    EXPECT_EQ(FlowFrom(cut, onplane).size(), 2u);   // started on both sides, each leaf listed once
}

TEST_F(Z1Queries, LongCorridorsRunOutOfPlanesOnce)
{
    // A long row of leafs joined by portals, so the flow recurses until its stack of planes is
    // used up.
    z1map_t corridor = Z1Map_Corridor(400, -1);
    for (z1map_wall_t &wall : corridor.rooms[0].walls)
        wall.texscale[0] = wall.texscale[1] = 0;   // its long walls would exceed a lightmap
    model_t *mod = Require(corridor, Z1MAP_V29, "corridor");
    ASSERT_TRUE(mod);
    const float eye[3] = {32, 32, 64};
    std::vector<int> reached;
    // Only the flow is captured, which lets the whole output be compared: the message must come
    // exactly once, not once per portal.
    const std::string printed = Capture_Printed([&] { reached = FlowFrom(mod, eye); });
    const std::string message = "Portal_RecursiveFlow: ran out of 1024 plane stack when recursing through portals\n";
    EXPECT_EQ(printed, message);
    // Running out ends the recursion but keeps the leafs already reached, so the result is partial
    // rather than empty or complete.
    EXPECT_GT(reached.size(), 200u);
    EXPECT_LT(reached.size(), 400u);

    // With a null model the call must print and return before it touches the other pointers, which
    // are null as well.
    EXPECT_EQ(Capture_Printed([] {
                  Portal_Visibility(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    0, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
              }),
              "Portal_Visibility: NULL model\n");
}

} // namespace
