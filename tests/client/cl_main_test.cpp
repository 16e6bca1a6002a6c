// The client's records and lifecycle: the level reset, the growth of the
// entity array, a render entity's derived box, and the commands the client
// registers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "client/cl_entities.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"
#include "models/model_shared.h"
#include "render/r_fog.h"
#include "render/r_scene.h"

namespace {

// Checks the client's level state as CL_ResetLevelState builds it, then how the entity arrays
// grow, how a render entity's box is derived and what several console commands print and change.
// SetUp runs CL_Init before the reset, so each test starts with the commands registered and a
// fresh level in the globals cl and r_scene. Run executes a console line and returns what it
// printed, which the command tests compare with the full expected text. Tests that put pointers to
// locals into those globals take them out again before returning.
class CLMain : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
    tempgame_t game{"clmain"};             // memory, commands and files
protected:
    void SetUp() override
    {
        CL_Init();
        host.framecount = 3;               // past start-up: a host error aborts the frame
        CL_ResetLevelState();
    }

    static std::string Run(const char *line)
    {
        return Capture_Printed([&] { Cmd_ExecuteString(line, CMD_SRC_CONSOLE, true); });
    }
};

// Samples a few fields rather than the whole record. Apart from active, they are compared with
// literal numbers and not with entity_state_defaults, so a changed default shows up as a failure.
bool IsDefaultState(const entity_state_t &s)
{
    return s.active == entity_state_defaults.active && s.modelindex == 0 && s.alpha == 255 && s.scale == 16 &&
           s.glowcolor == 254 && s.colormod[0] == 32;
}

TEST_F(CLMain, LevelResetMakesTheWorldEntity)
{
    EXPECT_EQ(cl.entity_capacity, 256);
    EXPECT_EQ(cl.static_entity_capacity, 1024);
    EXPECT_EQ(cl.lightstyle_capacity, 256);
    EXPECT_EQ(cl.viewzoom[0], 1);
    const cl_entity_t &world = cl.entities[0];
    // Entity 0, the world, is the one record the reset marks active; the loop below starts at 1
    // because the others hold the defaults.
    EXPECT_EQ(world.state_current.active, 1);
    EXPECT_EQ(world.render.model, nullptr);
    EXPECT_EQ(world.render.opacity, 1);
    EXPECT_EQ(world.render.render_flags, 0x30000);
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            EXPECT_EQ(world.render.model_to_world.m[r][c], r == c ? 1 : 0);
    EXPECT_EQ(world.render.bounds_min[0], -16);        // no model: 16 around the origin
    EXPECT_EQ(world.render.bounds_max[2], 16);
    EXPECT_EQ(world.render.blended_frames[0].subframe, 0);   // no model: frame 0 alone
    EXPECT_EQ(world.render.blended_frames[0].lerp, 1);
    for (int i = 1; i < 256; i++) {
        const cl_entity_t &e = cl.entities[i];
        EXPECT_TRUE(IsDefaultState(e.state_baseline) && IsDefaultState(e.state_previous) &&
                    IsDefaultState(e.state_current)) << i;
    }
    // A value other than zero, so clearing the memory alone would not be enough.
    EXPECT_EQ(cl.kj_delta_sequence[63], -1);
    EXPECT_EQ(r_scene.entity_capacity, 33536);
    EXPECT_EQ(r_scene.frame_entity_capacity, 4096);
}

TEST_F(CLMain, EntityArrayGrowsInStepsOf256)
{
    const struct {
        int number;
        int capacity;
        const char *error;
    } cases[] = {{255, 256, ""}, {256, 512, ""}, {1000, 1024, ""}, {32767, 32768, ""},
                 {32768, 32768, "CL_ExpandEntities: num 32768 >= 32768"}};
    // A mark in an old record, looked for after each growth to show that the contents were carried
    // over.
    cl.entities[200].state_current.modelindex = 9;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        std::string error;
        // The inner capture returns the host error's text, or an empty string if there was none;
        // the outer one keeps the console output out of the test log.
        Capture_Printed([&] { error = Capture_HostError([&] { CL_ExpandEntities(c.number); }); });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(cl.entity_capacity, c.capacity);
        if (!*c.error) {
            EXPECT_EQ(cl.entities[200].state_current.modelindex, 9) << "old records are kept";
            // The last slot, such as 511 after the first growth, must hold the defaults too, not
            // just the entity asked for.
            EXPECT_TRUE(IsDefaultState(cl.entities[c.capacity - 1].state_current));
        }
    }
}

// The client program's render entities grow the same way, and the scene's
// references into them follow.
TEST_F(CLMain, ClientProgramRenderEntitiesGrow)
{
    // Unlike cl.entities, this array starts empty after a reset and gets its first 256 records
    // when one is asked for.
    EXPECT_EQ(cl.cszh_render_entity_capacity, 0);
    CL_ExpandCSZHRenderEntities(10);
    ASSERT_EQ(cl.cszh_render_entity_capacity, 256);
    cl.cszh_render_entities[10].opacity = 0.25f;
    render_entity_t other;
    // One pointer into the array and one outside it. Growing may move the array, so the first must
    // be shifted to the new storage and the second left alone.
    r_scene.entity_list[0] = &cl.cszh_render_entities[10];
    r_scene.entity_list[1] = &other;
    r_scene.entity_count = 2;
    CL_ExpandCSZHRenderEntities(300);
    EXPECT_EQ(cl.cszh_render_entity_capacity, 512);
    EXPECT_EQ(r_scene.entity_list[0], &cl.cszh_render_entities[10]);
    EXPECT_EQ(r_scene.entity_list[0]->opacity, 0.25f);
    EXPECT_EQ(r_scene.entity_list[1], &other);
    // The list still points at a local, so the scene is emptied before that local goes away.
    r_scene.entity_count = 0;
    std::string error;
    Capture_Printed([&] { error = Capture_HostError([] { CL_ExpandCSZHRenderEntities(40000); }); });
    // The same limit of 32768 holds here, with the same message text.
    EXPECT_EQ(error, "CL_ExpandEntities: num 40000 >= 32768");
}

TEST_F(CLMain, PlayerHullsByEdition)
{
    EXPECT_EQ(cl.player_stand_maxs[2], 24);
    EXPECT_EQ(cl.player_crouch_mins[0], -16);
    // The hull sizes are chosen during the reset, so the edition is changed before a second one.
    // The checks in between are EXPECTs, which do not return early, so the old value is always put
    // back.
    const int saved = game_edition;
    game_edition = GAME_PREDECESSOR;
    CL_ResetLevelState();
    EXPECT_EQ(cl.player_stand_maxs[2], 45);
    EXPECT_EQ(cl.player_crouch_maxs[2], 25);
    EXPECT_EQ(cl.player_stand_mins[2], -24);
    game_edition = saved;
}

// A pure yaw takes the model's yaw box, a pitch its rotated box.
TEST_F(CLMain, RenderEntityBoxFollowsTheMatrix)
{
    // The three boxes have half widths 1, 2 and 3, so the result tells which one was taken.
    model_t model;
    for (int i = 0; i < 3; i++) {
        model.normalmins[i] = -1;
        model.normalmaxs[i] = 1;
        model.yawmins[i] = -2;
        model.yawmaxs[i] = 2;
        model.rotatedmins[i] = -3;
        model.rotatedmaxs[i] = 3;
    }
    const struct {
        float pitch, yaw, scale;
        // The last case has no rotation and scale 2: the normal box's 1 * 2 = 2. The yaw box would
        // have given 4.
        float half;                        // half the box's width
    } cases[] = {{0, 0, 1, 1}, {0, 30, 1, 2}, {10, 0, 1, 3}, {0, 0, 2, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.pitch << " " << c.yaw << " " << c.scale);
        render_entity_t r;
        r.model = &model;
        Mat4_CreateFromOriginAnglesScale(&r.model_to_world, 100, 200, 300, c.pitch, c.yaw, 0, c.scale);
        CL_UpdateRenderEntity(&r);
        EXPECT_FLOAT_EQ(r.bounds_min[0], 100 - c.half);
        EXPECT_FLOAT_EQ(r.bounds_max[2], 300 + c.half);
        float back[3];
        const float origin[3] = {100, 200, 300};
        // The update must also refresh the inverse matrix, which takes the entity's origin back to
        // zero whatever the angles and scale.
        Mat4_TransformPoint(&r.world_to_model, origin, back);
        EXPECT_NEAR(back[0], 0, 1e-3);
    }
}

TEST_F(CLMain, FogCommands)
{
    R_Fog_ResetState();
    // A leftover value that the next command has to wipe: fog with only a density puts the other
    // settings back to their defaults.
    r_fog.red = 0.7f;
    EXPECT_EQ(Run("fog 0.5"), "");
    EXPECT_EQ(r_fog.density, 0.5f);
    EXPECT_EQ(r_fog.red, 0) << "the state was reset first";
    EXPECT_EQ(r_fog.end, 16384);
    EXPECT_EQ(Run("fog"), "\"fog\" is \"0.500000 0.000000 0.000000 0.000000 1.000000 0.000000 16384.000000 "
                          "1073741824.000000 128.000000\"\n");
    EXPECT_EQ(Run("fog_heighttexture 1 2 3 4 5 6 7 8 9 textures/m/fog.tga"), "");
    EXPECT_EQ(r_fog.fadedepth, 9);
    EXPECT_STREQ(r_fog.heighttexturename, "textures/m/fog.tga");
    // With too few arguments the command prints the current settings and changes nothing, so the
    // values 1 to 9 set above come back.
    EXPECT_EQ(Run("fog_heighttexture 1"),
              "\"fog_heighttexture\" is \"1.000000 2.000000 3.000000 4.000000 5.000000 6.000000 7.000000 8.000000 "
              "9.000000 textures/m/fog.tga\"\n");
}

TEST_F(CLMain, IndexListsAndDemoPause)
{
    model_t map, box;
    std::strcpy(map.name, "maps/a.bsp");
    std::strcpy(box.name, "progs/box.mdl");
    cl.model_precache[1] = &map;
    cl.model_precache[2] = &box;
    EXPECT_EQ(Run("cl_modelindexlist"),
              " ID: Name                           Type     Triangles\n"
              "  1: maps/a.bsp                              0         \n"
              "  2: progs/box.mdl                  --no local model found--      \n");
    // Both models are locals, so the precache must not keep their addresses after the test.
    cl.model_precache[1] = cl.model_precache[2] = nullptr;
    EXPECT_EQ(Run("pausedemo"), "Demo paused\n");
    // The same command toggles: the second call undoes the first.
    EXPECT_EQ(Run("pausedemo"), "Demo unpaused\n");
}

} // namespace
