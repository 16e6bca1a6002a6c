// The light at a point on the two-room map: the baked light's share, the
// attenuation of dynamic and world lights, opposite lights cancelling into
// ambient, shadow lines through the wall, and a map without light data.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_shadow.h"
#include "render/r_worldlights.h"
#include "world/collision.h"

namespace {

// The first room is 0..256 along x, the second 288..544: a wall of 32 between.
constexpr float point_in_a[3] = {200, 128, 64};
// Handed to every sample, so it is part of each expected ambient, and is all that is left when no
// kind of light is asked for.
constexpr float ambient_bias = 0.05f;

class LightPoint : public testing::Test {
    // As the first member it is constructed before the others and destroyed after them, so it
    // spans the whole life of the temporary game.
    enginestate_guard_t engine_state;

protected:
    std::optional<tempgame_t> game;
    // The scene's list keeps pointers to these, so they must live as long as the test. There is
    // room for two lights, the largest number a test adds.
    rt_light_t dynamic[2];

    // The order matters: memory comes up before the pool is allocated, and the temporary game
    // exists before the collision and model modules start. The scene begins with no dynamic lights
    // and with world lights on.
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        for (cvar_t *v : r_main_cvars)
            Cvar_RegisterVariable(v);
        R_Shadow_InitModule();
        R_Shadow_NewWorldLightStore();
        game.emplace("lightpoint", false);
        Collision_Init();
        Mod_Init();
        r_scene.light_count = 0;
        r_scene.world_lights_on = 1;
    }
    // The pointers to the world model are cleared before the model module shuts down, so nothing
    // global is left pointing at a freed model.
    void TearDown() override
    {
        R_Shadow_ClearWorldLights();
        r_scene.world_model = nullptr;
        r_scene.light_count = 0;
        cl.worldmodel = nullptr;
        Mod_Shutdown();
        game.reset();
    }
    void LoadMap(bool light)
    {
        z1map_t map = Z1Map_TwoRooms();
        map.light = light;
        // Separate names let one test load both maps; under a single name the second load could be
        // answered with the first model.
        const std::string name = light ? "lit" : "unlit";
        Z1Map_WriteTree(game->base(), "base", name, Z1Map_Make(map, Z1MAP_V29));
        FS_Rescan();
        const int state = cls.state;
        // The client poses as a dedicated server only while the map loads. The old state is put
        // back before the assertion, so a failed load doesn't leave it changed.
        cls.state = CA_DEDICATED;
        cl.worldmodel = Mod_LoadByName(("maps/" + name + ".bsp").c_str(), false, false, nullptr);
        cls.state = static_cast<decltype(cls.state)>(state);
        ASSERT_NE(cl.worldmodel, nullptr);
        r_scene.world_model = cl.worldmodel;
    }
    // A scene light of colour red alone at origin.
    void AddDynamic(const float origin[3], float radius, float red)
    {
        // The scene's light count doubles as the index of the next free entry in the array.
        rt_light_t &l = dynamic[r_scene.light_count];
        l = rt_light_t{};
        std::copy(origin, origin + 3, l.shadoworigin);
        l.radius = radius;
        // Green and blue stay 0, so those channels show what the sampler adds without any light.
        l.currentcolor[0] = red;
        r_scene.light_list[r_scene.light_count++] = &l;
    }
    static world_light_t *AddWorld(const float origin[3], float radius, int shadow, int flags = LIGHTFLAG_REALTIMEMODE)
    {
        const float angles[3] = {}, color[3] = {1, 1, 1};
        world_light_t *light = R_Shadow_NewWorldLight(origin, angles, color, 0, shadow, radius, 0, 0.25f, 0, 1, 1,
                                                      nullptr, flags);
        light->rtlight.currentcolor[0] = 1;    // as the frame's light preparation leaves it
        return light;
    }
    struct sample_t {
        float ambient[3], diffuse[3], direction[3];
    };
    // The result struct is not initialised, so the sampler has to write every output, including
    // the direction when no light contributes.
    static sample_t Sample(const float point[3], int kinds, float lightmapscale = 1)
    {
        sample_t s;
        R_SampleLightingAtPoint(s.ambient, s.diffuse, s.direction, point, kinds, lightmapscale, ambient_bias);
        return s;
    }
};

TEST_F(LightPoint, ADynamicLightAtHalfItsRadius)
{
    LoadMap(true);
    // The light is 50 away with a radius of 100, a fraction of 0.5: (1 - 0.5) x 2 / (0.5 x 0.5 +
    // 1) = 0.8. Half of that goes to ambient, 0.333 of the diffuse comes off again and the bias is
    // added: 0.4 - 0.2664 + 0.05 = 0.1836. The direction points from the sample towards the light,
    // hence -1 along x.
    const float origin[3] = {point_in_a[0] - 50, point_in_a[1], point_in_a[2]};
    AddDynamic(origin, 100, 1);
    const sample_t s = Sample(point_in_a, LP_DYNLIGHT);
    EXPECT_NEAR(s.diffuse[0], 0.8f, 1e-5f);
    EXPECT_NEAR(s.ambient[0], 0.4f - 0.333f * 0.8f + ambient_bias, 1e-5f);
    EXPECT_NEAR(s.ambient[1], ambient_bias, 1e-6f);
    EXPECT_NEAR(s.direction[0], -1, 1e-6f);
    EXPECT_NEAR(s.diffuse[1], 0, 1e-6f);
}

// Very close, a dynamic light's attenuation passes 1 and stays so; a world
// light in the same place is limited to 1.
TEST_F(LightPoint, OnlyWorldLightsAreLimitedToOne)
{
    LoadMap(true);
    // One unit away is 0.01 of the radius, so the formula gives about 1.98.
    const float origin[3] = {point_in_a[0] - 1, point_in_a[1], point_in_a[2]};
    AddDynamic(origin, 100, 1);
    const float expected = (1 - 0.01f) * 2 / (0.01f * 0.01f + 1);
    EXPECT_NEAR(Sample(point_in_a, LP_DYNLIGHT).diffuse[0], expected, 1e-4f);
    EXPECT_GT(expected, 1.9f);
    // Both lights now share one place, but the kinds argument picks one set at a time, so the
    // dynamic light doesn't leak into the world light's result.
    AddWorld(origin, 100, 0);
    EXPECT_NEAR(Sample(point_in_a, LP_RTWORLD).diffuse[0], 1, 1e-5f);
    // A light for the other mode adds nothing.
    r_scene.world_lights_on = 0;
    EXPECT_EQ(Sample(point_in_a, LP_RTWORLD).diffuse[0], 0);
}

TEST_F(LightPoint, OppositeLightsCancelIntoAmbient)
{
    LoadMap(true);
    const float left[3] = {point_in_a[0] - 50, point_in_a[1], point_in_a[2]};
    const float right[3] = {point_in_a[0] + 50, point_in_a[1], point_in_a[2]};
    AddDynamic(left, 100, 1);
    AddDynamic(right, 100, 1);
    const sample_t s = Sample(point_in_a, LP_DYNLIGHT);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s.direction[i], 0);
        EXPECT_EQ(s.diffuse[i], 0);
    }
    // Each light is worth 0.8 and leaves half in ambient. The directed parts cancel, so no diffuse
    // share is taken off: 0.4 + 0.4 + 0.05 = 0.85.
    EXPECT_NEAR(s.ambient[0], 0.5f * 0.8f * 2 + ambient_bias, 1e-5f);
}

TEST_F(LightPoint, AShadowedLightBehindTheWallAddsNothing)
{
    LoadMap(true);
    // In the second room, 100 from the point and well within the radius of 200, so only the wall
    // between x 256 and 288 can keep the light out.
    const float beyond[3] = {300, point_in_a[1], point_in_a[2]};
    world_light_t *light = AddWorld(beyond, 200, 1);
    EXPECT_EQ(Sample(point_in_a, LP_RTWORLD).diffuse[0], 0);
    const float angles[3] = {}, color[3] = {1, 1, 1};
    // The same light in the same place, now without shadows, must reach the point; this proves
    // that the zero above came from the shadow line and not from distance.
    R_Shadow_UpdateWorldLight(light, beyond, angles, color, 0, 0, 200, 0, 0.25f, 0, 1, 1, nullptr,
                              LIGHTFLAG_REALTIMEMODE);
    light->rtlight.currentcolor[0] = 1;
    const sample_t s = Sample(point_in_a, LP_RTWORLD);
    EXPECT_GT(s.diffuse[0], 0.3f);
    EXPECT_NEAR(s.direction[0], 1, 1e-6f);
}

// The baked light enters as one source from its direction plus its ambient,
// both scaled by the lightmap scale; without light data the ambient is the scale.
TEST_F(LightPoint, BakedLightAndAMapWithoutLightData)
{
    LoadMap(true);
    model_t *world = cl.worldmodel;
    ASSERT_NE(world->brush.LightPoint, nullptr);
    float a[3] = {}, b[3] = {}, e[3] = {};
    // Asks the map directly for its ambient, diffuse and direction, to work out by hand what the
    // sampler should make of them.
    world->brush.LightPoint(world, point_in_a, a, b, e);
    // With no baked light at this point, the comparisons below would hold for zeros and prove
    // nothing.
    ASSERT_GT(b[0] + a[0], 0);
    const float k = 2;
    const sample_t s = Sample(point_in_a, LP_LIGHTMAP, k);
    // The direction need not have length 1; its length scales the diffuse part.
    const float length = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    for (int i = 0; i < 3; i++) {
        const float diffuse = b[i] * k * length;
        EXPECT_NEAR(s.diffuse[i], diffuse, 1e-4f);
        EXPECT_NEAR(s.ambient[i], (0.5f * b[i] + a[i]) * k - 0.333f * diffuse + ambient_bias, 1e-4f);
    }
    // A tolerance of 0 demands the exact bias: with no kinds chosen, nothing else may be added.
    EXPECT_NEAR(Sample(point_in_a, 0).ambient[0], ambient_bias, 0);

    LoadMap(false);
    // Here the scale itself becomes the ambient, 2 + 0.05 = 2.05, with no diffuse part and no
    // direction.
    const sample_t unlit = Sample(point_in_a, LP_LIGHTMAP, k);
    for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(unlit.ambient[i], k + ambient_bias, 1e-6f);
        EXPECT_EQ(unlit.diffuse[i], 0);
        EXPECT_EQ(unlit.direction[i], 0);
    }
}

} // namespace
