// The generated physics room as the loader and the server's traces see it:
// boxes of every hull land on each step and ledge and stop at their sides,
// ramps slope at their written normals, liquids have their contents, and
// brush entities carry their sub-models, the platform both of its boxes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fixtures/server_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "models/model_shared.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "server/sv_world.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

constexpr int HIT = SUPERCONTENTS_SOLID | SUPERCONTENTS_BODY;

// The boxes the map's hulls are built for: a point, the player's and the big one.
const struct {
    const char *name;
    float mins[3];
    float maxs[3];
} physmap_boxes[] = {
    {"point", {0, 0, 0}, {0, 0, 0}},
    {"player", {-16, -16, -24}, {16, 16, 32}},
    {"big", {-32, -32, -24}, {32, 32, 64}},
};

class SVPhysicsRoom : public testing::Test {
protected:
    serverfixture_t server{{"room"}};
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];

    void SetUp() override
    {
        server.Level(Z1Map_PhysicsRoom(), "phys");
        ASSERT_TRUE(sv.active);
    }

    static trace_t Trace(const float *start, const float *mins, const float *maxs, const float *end)
    {
        return SV_TraceBox(start, mins, maxs, end, MOVE_NOMONSTERS, nullptr, HIT, 0, 0, 0);
    }
};

TEST_F(SVPhysicsRoom, BoxesLandOnStepTopsAndStopAtTheirSides)
{
    const struct {
        const char *name;
        float x, y, top;
        bool boxes;                        // false: only a point fits
    } floors[] = {
        {"floor", 128, 128, 0, true},     {"step 16", 320, 56, 16, true},   {"step 18", 320, 184, 18, true},
        {"step 24", 320, 312, 24, true},  {"ledge", 576, 64, 64, true},     {"far ledge", 736, 64, 64, true},
        {"gap", 656, 64, 0, false},
    };
    for (const auto &f : floors) {
        for (const auto &box : physmap_boxes) {
            if (!f.boxes && box.maxs[0] > 0)
                continue;
            SCOPED_TRACE(std::string(f.name) + ", " + box.name);
            const float start[3] = {f.x, f.y, 250}, end[3] = {f.x, f.y, -50};
            const trace_t t = Trace(start, box.mins, box.maxs, end);
            EXPECT_FALSE(t.startsolid);
            EXPECT_LT(t.fraction, 1);
            EXPECT_NEAR(t.endpos[2], f.top - box.mins[2], 0.05);
            EXPECT_FLOAT_EQ(t.plane.normal[2], 1);
        }
    }
    // Moving east at a height that clears only the floor: each riser and the pillar stop the box at their face.
    const struct {
        const char *name;
        float y, face;
    } sides[] = {
        {"step 16", 56, 256}, {"step 18", 184, 256}, {"step 24", 312, 256}, {"pillar", 512, 416},
    };
    for (const auto &s : sides) {
        for (const auto &box : physmap_boxes) {
            SCOPED_TRACE(std::string(s.name) + ", " + box.name);
            const float start[3] = {160, s.y, 1 - box.mins[2]}, end[3] = {700, s.y, 1 - box.mins[2]};
            const trace_t t = Trace(start, box.mins, box.maxs, end);
            EXPECT_FALSE(t.startsolid);
            EXPECT_NEAR(t.endpos[0], s.face - box.maxs[0], 0.05);
            EXPECT_FLOAT_EQ(t.plane.normal[0], -1);
        }
    }
}

TEST_F(SVPhysicsRoom, RampsSlopeAtTheirWrittenNormals)
{
    const float normalz[4] = {0.8f, 0.707f, 0.7f, 0.45f};
    for (int i = 0; i < 4; i++) {
        const float tangent = std::sqrt(1 - normalz[i] * normalz[i]) / normalz[i];
        for (const auto &box : physmap_boxes) {
            SCOPED_TRACE("normal z " + std::to_string(normalz[i]) + ", " + box.name);
            const float y = 128 * float(i) + 56, start[3] = {944, y, 300}, end[3] = {944, y, -50};
            const trace_t t = Trace(start, box.mins, box.maxs, end);
            ASSERT_LT(t.fraction, 1);
            EXPECT_NEAR(t.plane.normal[0], -std::sqrt(1 - normalz[i] * normalz[i]), 1e-4);
            EXPECT_NEAR(t.plane.normal[1], 0, 1e-6);
            EXPECT_NEAR(t.plane.normal[2], normalz[i], 1e-4);
            // The box rests on its corner nearest the high end.
            const float corner = 944 + box.maxs[0] - 896;
            EXPECT_NEAR(t.endpos[2], corner * tangent - box.mins[2], 0.1);
        }
    }
    const float inside[3] = {1000, 440, 100}, above[3] = {1000, 440, 230};       // under and over the 0.45 ramp
    EXPECT_EQ(SV_PointSuperContents(inside) & SUPERCONTENTS_SOLID, SUPERCONTENTS_SOLID);
    EXPECT_EQ(SV_PointSuperContents(above), 0);
}

TEST_F(SVPhysicsRoom, LiquidsHaveTheirContents)
{
    const struct {
        float x;
        int contents;
    } pools[] = {{160, SUPERCONTENTS_WATER}, {416, SUPERCONTENTS_SLIME}, {672, SUPERCONTENTS_LAVA}};
    for (const auto &pool : pools) {
        SCOPED_TRACE(pool.contents);
        for (const float z : {1.0f, 48.0f, 95.0f}) {
            const float point[3] = {pool.x, 864, z};
            EXPECT_EQ(SV_PointSuperContents(point) & (SUPERCONTENTS_SOLID | SUPERCONTENTS_LIQUIDSMASK), pool.contents)
                << z;
        }
        const float over[3] = {pool.x, 864, 97}, beside[3] = {pool.x, 962, 48};
        EXPECT_EQ(SV_PointSuperContents(over), 0);
        EXPECT_EQ(SV_PointSuperContents(beside), 0);
        // Liquid stops no trace: the box falls through it to the floor.
        const float start[3] = {pool.x, 864, 200}, end[3] = {pool.x, 864, -50};
        const trace_t t = Trace(start, physmap_boxes[1].mins, physmap_boxes[1].maxs, end);
        EXPECT_NEAR(t.endpos[2], 24, 0.05);
    }
}

TEST_F(SVPhysicsRoom, BrushEntitiesCarryTheirSubModels)
{
    const struct {
        const char *name;
        float mins[3], maxs[3];
    } models[] = {
        {"*1", {704, 512, 0}, {720, 640, 128}},
        {"*2", {768, 512, 0}, {832, 576, 16}},
        {"*3", {-48, -8, -4}, {48, 48, 4}},
    };
    for (const auto &m : models) {
        SCOPED_TRACE(m.name);
        const model_t *model = SV_GetModelByIndex(SV_ModelIndex(m.name, 2));
        ASSERT_NE(model, nullptr);
        for (int k = 0; k < 3; k++) {          // the loader widens stored bounds by a unit
            EXPECT_EQ(model->normalmins[k], m.mins[k] - 1);
            EXPECT_EQ(model->normalmaxs[k], m.maxs[k] + 1);
        }
    }
    // The platform at 600 700 200: its bar across x and its arm along +y, with open space between.
    prvm_edict_t *platform = PRVM_ED_Alloc(prog);
    PRVM_EdictField(prog, platform, PRVM_FIELD_solid)->f = SOLID_BSP;
    PRVM_EdictField(prog, platform, PRVM_FIELD_modelindex)->f = float(SV_ModelIndex("*3", 2));
    const float origin[3] = {600, 700, 200};
    for (int k = 0; k < 3; k++) {
        PRVM_EdictField(prog, platform, PRVM_FIELD_origin)[k].f = origin[k];
        PRVM_EdictField(prog, platform, PRVM_FIELD_mins)[k].f = models[2].mins[k];
        PRVM_EdictField(prog, platform, PRVM_FIELD_maxs)[k].f = models[2].maxs[k];
    }
    SV_LinkEdict(platform);
    const struct {
        const char *name;
        float x, y, lands;
        bool platform;
    } drops[] = {
        {"bar", 640, 700, 204, true}, {"arm", 600, 740, 204, true}, {"between", 600, 712, 0, false},
        {"beside the arm", 630, 740, 0, false},
    };
    for (const auto &d : drops) {
        SCOPED_TRACE(d.name);
        const float start[3] = {d.x, d.y, 300}, end[3] = {d.x, d.y, -50}, point[3] = {};
        const trace_t t = Trace(start, point, point, end);
        EXPECT_NEAR(t.endpos[2], d.lands, 0.05);
        EXPECT_EQ(t.ent == platform, d.platform);
    }
}

} // namespace
