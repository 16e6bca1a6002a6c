// Traces against mesh models: a box dropped onto a posed fixture stops on it
// through the posed triangles when animated and through the hierarchy when
// static; a zero-size box is the line trace offset by its corner.
#include <gtest/gtest.h>

#include <cmath>

#include "models/meshmodel_fixture.h"
#include "world/collision.h"

namespace {

// Checks traces against mesh models in two ways. The first test loads generated MDL, MD2 and MD3
// files, one animated and one with identical frames per format, and compares the height DropHeight
// returns with the top of the pose, within the format's position step. The second calls the box
// and line traces directly on one animated MDL and demands matching results. Both get their model
// from the base fixture's LoadFile and pass the pose in as a frame blend.
class AliasTrace : public MeshModelFixture {
protected:
    // Where a box of half-size 4 dropped from z 100 to -100 comes to rest.
    static double DropHeight(model_t *mod, const frameblend_t *blend)
    {
        trace_t trace;
        trace.fraction = 1;
        const float start[3] = {1, 2, 100}, end[3] = {1, 2, -100};
        const float mins[3] = {-4, -4, -4}, maxs[3] = {4, 4, 4};
        mod->TraceBox(mod, blend, nullptr, &trace, start, mins, maxs, end, SUPERCONTENTS_SOLID, 0, 0);
        EXPECT_LT(trace.fraction, 1);
        EXPECT_NEAR(trace.plane.normal[2], 1, 1e-4);
        // Turns the fraction back into the height of the box's origin, which is 4 above its
        // underside: a fraction of 0.32 gives 100 - 64 = 36, a surface at 32.
        return 100 - 200 * trace.fraction;
    }
};

TEST_F(AliasTrace, ABoxDroppedOnEveryFormatStopsOnThePose)
{
    mdl_options_t still;
    still.identicalframes = true;
    md2_options_t stillmd2;
    stillmd2.identicalframes = true;
    jdp3_options_t stilljdp3;
    stilljdp3.identicalframes = true;
    const struct {
        const char *name;
        fixture_file_t file;
        bool animated;
        float step;                        // position quantisation
    } cases[] = {
        {"progs/a.mdl", MeshFixture_MDL(), true, MDL_SCALE},
        {"progs/s.mdl", MeshFixture_MDL(still), false, MDL_SCALE},
        {"models/a.md2", MeshFixture_MD2(), true, 32.0f / 255},
        {"models/s.md2", MeshFixture_MD2(stillmd2), false, 32.0f / 255},
        {"models/a.md3", MeshFixture_JDP3(), true, 1.0f / 64},
        {"models/s.md3", MeshFixture_JDP3(stilljdp3), false, 1.0f / 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const z1bsp_load_t load = LoadFile(c.name, c.file);
        ASSERT_EQ(load.error, "");
        model_t *mod = load.mod;
        EXPECT_EQ(mod->surfmesh.isanimated, int(c.animated));
        // Identical frames make a model static, and only then is the hierarchy walk installed as
        // its box trace.
        EXPECT_EQ(mod->TraceBox == Mod_BIH_TraceBox, !c.animated);
        // Pose 0 (the static pose, through the hierarchy either way) and pose 1.
        EXPECT_NEAR(DropHeight(mod, poseblend_t(0).blend), 32 + 4, c.step + 0.1);
        EXPECT_NEAR(DropHeight(mod, nullptr), 32 + 4, c.step + 0.1);
        // A static model ignores the pose asked for, so pose 1 must leave the box at 36 there.
        const double lift = c.animated ? MESHFIXTURE_LIFT : 0;
        EXPECT_NEAR(DropHeight(mod, poseblend_t(1).blend), 32 + lift + 4, c.step + 0.1);
    }
}

TEST_F(AliasTrace, AZeroSizeBoxIsTheLineTraceOffsetByItsCorner)
{
    const z1bsp_load_t load = LoadFile("progs/a.mdl", MeshFixture_MDL());
    ASSERT_EQ(load.error, "");
    model_t *mod = load.mod;
    for (const int pose : {0, 2}) {
        SCOPED_TRACE(pose);
        const poseblend_t blend(pose);
        // Passing corner as both mins and maxs gives a box without size that still sits off its
        // origin. The matching line runs from (-28, 2, 23) to (32, 4, 27).
        const float start[3] = {-30, 3, 20}, end[3] = {30, 5, 24}, corner[3] = {2, -1, 3};
        const float linestart[3] = {start[0] + corner[0], start[1] + corner[1], start[2] + corner[2]};
        const float lineend[3] = {end[0] + corner[0], end[1] + corner[1], end[2] + corner[2]};
        trace_t box, line;
        box.fraction = line.fraction = 1;
        Mod_Alias_TraceBox(mod, blend.blend, nullptr, &box, start, corner, corner, end, SUPERCONTENTS_SOLID, 0, 0);
        Mod_Alias_TraceLine(mod, blend.blend, nullptr, &line, linestart, lineend, SUPERCONTENTS_SOLID, 0, 0);
        // Two misses would agree trivially, so the line has to hit.
        EXPECT_LT(line.fraction, 1);
        EXPECT_EQ(box.fraction, line.fraction);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(box.plane.normal[k], line.plane.normal[k]);
            EXPECT_DOUBLE_EQ(box.endpos[k], line.endpos[k] - corner[k]);
        }
    }
}

} // namespace
