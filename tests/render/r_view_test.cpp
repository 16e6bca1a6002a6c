// The per-frame view variables from the console variables, and the switch
// between the client's and the menu's scenes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_view.h"

namespace {

// Checks how console variables and globals become the fields a frame is rendered from, and how the
// live scene is exchanged with a stored one. Rows of settings go through Update, which sets the
// variables, picks the world or none and runs R_View_UpdateVariables; the test then reads r_refdef
// or r_gpuskeletal. Variables keep their values from one row to the next, so a table either sets
// the same variables in each row or puts the defaults back after it. The scene test works on
// r_refdef.scene itself, which holds whichever scene is current.
class ViewVariables : public testing::Test {
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        R_Main_RegisterVariables();
        R_Shadow_InitModule();
        R_WorldSurfaces_Init();
        savedvid = vid;
        // With GL 2.0, 32 bits per pixel and uniform buffers, shadows and GPU skinning come out
        // on; the tests below take these away one at a time.
        vid.renderpath = RP_GL20;
        vid.bitsperpixel = 32;
        vid.support.arb_uniform_buffer_object = 1;
        world.radius = 1000;
        world.lightmapscale = 1;
    }
    void TearDown() override
    {
        vid = savedvid;
        r_gpuskeletal = 0;
    }
    // Sets the variables (name, value pairs), then updates.
    void Update(const std::vector<std::pair<const char *, const char *>> &settings, bool withworld)
    {
        for (const auto &[name, value] : settings)
            Cvar_Set(name, value);
        // This has to precede the update, which reaches the world's radius, light data and
        // lightmap scale through this pointer.
        r_refdef.scene.world_model = withworld ? &world : nullptr;
        R_View_UpdateVariables();
    }
    enginestate_guard_t engine_state;
    viddef_t savedvid = {};
    model_t world = {};
};

TEST_F(ViewVariables, ClipDistances)
{
    // The near distance is held between 0.001 and one less than the far one: 100000 against 65536
    // gives 65535, and -3 gives 0.001. The far distance is the base alone without a world; with
    // one, twice the radius times r_farclip_world is added, so 1000 + 2 * 2 * 1000 = 5000.
    const struct { const char *nearclip, *farbase, *farworld; bool world; double nearwant, farwant; } cases[] = {
        {"1", "65536", "2", false, 1, 65536},
        {"0", "65536", "2", false, 0.001, 65536},
        {"100000", "65536", "2", false, 65535, 65536},
        {"4", "1000", "2", true, 4, 1000 + 2 * 2 * 1000},
        {"-3", "10", "0", true, 0.001, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.nearclip << " " << c.farbase << " " << c.world);
        Update({{"r_nearclip", c.nearclip}, {"r_farclip_base", c.farbase}, {"r_farclip_world", c.farworld}},
               c.world);
        EXPECT_DOUBLE_EQ(r_refdef.near_clip, c.nearwant);
        EXPECT_DOUBLE_EQ(r_refdef.far_clip, c.farwant);
    }
}

TEST_F(ViewVariables, FrontSideCastingAndShadowOffsets)
{
    // The update writes the variable back as a plain switch: 5 and -1 both become 1. Zero negates
    // the shadow offsets, turning factor 3 and units 7 into -3 and -7.
    const struct { const char *casting; int after; float sign; } cases[] = {
        {"1", 1, 1}, {"0", 0, -1}, {"5", 1, 1}, {"-1", 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.casting);
        Update({{"r_shadow_frontsidecasting", c.casting}, {"r_shadow_polygonfactor", "3"},
                {"r_shadow_polygonoffset", "7"}},
               false);
        EXPECT_EQ(r_shadow_frontsidecasting.integer, c.after);
        EXPECT_EQ(r_refdef.shadow_offset_factor, 3 * c.sign);
        EXPECT_EQ(r_refdef.shadow_offset_units, 7 * c.sign);
        EXPECT_EQ(r_refdef.surface_offset_factor, 0);
        EXPECT_EQ(r_refdef.surface_offset_units, 0);
    }
}

TEST_F(ViewVariables, LightingSwitches)
{
    // 16 bits per pixel drop both kinds of shadow but leave dynamic lights on. r_fakelight 1
    // changes the brightness only in a world without light data, while 2 does so even with it.
    // r_showsurfaces zeroes all five results, even though its row also asks for realtime world
    // lights.
    const struct {
        std::vector<std::pair<const char *, const char *>> settings;
        int stencilbits;
        bool lit;                          // the world has light data
        int world, worldshadows, dynamic, dynamicshadows;
        float lightmap;
    } cases[] = {
        {{}, 32, true, 0, 1, 1, 1, 1},
        {{{"r_shadow_realtime_world", "1"}, {"r_shadow_realtime_world_lightmaps", "0.5"}}, 32, true, 1, 1, 1, 1,
         0.5f},
        {{}, 16, true, 0, 0, 1, 0, 1},
        {{{"gl_flashblend", "1"}}, 32, true, 0, 1, 0, 0, 1},
        {{{"r_dynamic", "0"}}, 32, true, 0, 1, 0, 0, 1},
        {{{"r_shadow_realtime_dlight_shadows", "0"}}, 32, true, 0, 1, 1, 0, 1},
        {{{"r_fakelight", "1"}}, 32, false, 0, 1, 1, 1, 0.75f},
        {{{"r_fakelight", "1"}}, 32, true, 0, 1, 1, 1, 1},
        {{{"r_fakelight", "2"}, {"r_fakelight_intensity", "0.5"}}, 32, true, 0, 1, 1, 1, 0.5f},
        {{{"r_shadow_realtime_world", "1"}, {"r_showsurfaces", "1"}}, 32, true, 0, 0, 0, 0, 0},
    };
    unsigned char lightdata[3] = {};
    for (const auto &c : cases) {
        // The rows have no names, so the pointer difference gives the row's index for the failure
        // message.
        SCOPED_TRACE(testing::Message() << &c - cases);
        vid.bitsperpixel = c.stencilbits;
        world.brush.z1.lightdata = c.lit ? lightdata : nullptr;
        Update(c.settings, true);
        const render_scene_t &s = r_refdef.scene;
        EXPECT_EQ(s.world_lights_on, c.world);
        EXPECT_EQ(s.world_light_shadows_on, c.worldshadows);
        EXPECT_EQ(s.dynamic_lights_on, c.dynamic);
        EXPECT_EQ(s.dynamic_light_shadows_on, c.dynamicshadows);
        EXPECT_FLOAT_EQ(s.lightmap_brightness, c.lightmap);
        // Without the defaults back, gl_flashblend 1 would keep dynamic lights off in the rows
        // after its own.
        for (const auto &[name, value] : c.settings)
            Cvar_Set(name, Cvar_FindVar(name)->defstring);
    }
    // The array is local to this test body, while the world is a fixture member that lives on
    // after it.
    world.brush.z1.lightdata = nullptr;
}

TEST_F(ViewVariables, AmbientLightmapScaleAndGPUSkinning)
{
    world.lightmapscale = 2;
    Update({{"r_ambient", "32"}}, true);
    EXPECT_FLOAT_EQ(r_refdef.scene.ambient, 0.5f);
    EXPECT_FLOAT_EQ(r_refdef.scene.lightmap_brightness, 2);
    // The default settings on SetUp's values turn skinning on. Each row below breaks a single
    // condition, so its 0 can be put down to that one.
    EXPECT_EQ(r_gpuskeletal, 1);
    const struct { int path, ubo; const char *skeletal, *showsurfaces; int want; } cases[] = {
        {RP_GL20, 0, "1", "0", 0}, {RP_GL20, 1, "0", "0", 0}, {RP_GL20, 1, "1", "1", 0}, {RP_GL13, 1, "1", "0", 0},
        {RP_SOFT, 1, "1", "0", 0},
    };
    for (const auto &c : cases) {
        vid.renderpath = c.path;
        vid.support.arb_uniform_buffer_object = c.ubo;
        Update({{"r_glsl_skeletal", c.skeletal}, {"r_showsurfaces", c.showsurfaces}}, false);
        EXPECT_EQ(r_gpuskeletal, c.want) << c.path << " " << c.ubo << " " << c.skeletal << " " << c.showsurfaces;
    }
}

class SceneSwitch : public testing::Test {
protected:
    // Runs before the guard member is destroyed, so the client's scene is live again by then.
    void TearDown() override { R_Scene_Switch(R_SCENE_CLIENT); }
    enginestate_guard_t engine_state;
};

TEST_F(SceneSwitch, SwitchesCopyWholeScenesAndKeepTheirArrays)
{
    // Only the addresses of these two arrays matter: a switch has to carry the pointers along, and
    // no element is read here.
    render_entity_t menuentities[4];
    render_entity_t *menulist[8];
    render_scene_t *menu = R_Scene_Get(R_SCENE_MENU);
    EXPECT_NE(menu, &r_refdef.scene);
    *menu = {};
    menu->entity_list = menulist;
    menu->entity_capacity = 8;
    menu->frame_entities = menuentities;
    menu->frame_entity_capacity = 4;
    menu->ambient = 32;
    // 1 here against the menu's 32 tells which scene is live after each switch.
    r_refdef.scene.ambient = 1;
    r_refdef.scene.entity_count = 3;
    EXPECT_EQ(R_Scene_Get(R_SCENE_CLIENT), &r_refdef.scene);
    R_Scene_Switch(R_SCENE_CLIENT);        // already current: nothing copied
    EXPECT_EQ(R_Scene_Get(R_SCENE_MENU)->ambient, 32);
    R_Scene_Switch(R_SCENE_MENU);
    EXPECT_EQ(r_refdef.scene.ambient, 32);
    EXPECT_EQ(r_refdef.scene.entity_list, menulist);
    EXPECT_EQ(r_refdef.scene.frame_entities, menuentities);
    // The current scene is found in r_refdef.scene and the other one in its store, so a pointer
    // from R_Scene_Get may stand for something else after a switch.
    EXPECT_EQ(R_Scene_Get(R_SCENE_MENU), &r_refdef.scene);
    EXPECT_EQ(R_Scene_Get(R_SCENE_CLIENT)->entity_count, 3);
    r_refdef.scene.frame_entity_count = 2;
    R_Scene_Switch(R_SCENE_MENU);
    // A reload from the store would lose the 2 that was written to the live scene only.
    EXPECT_EQ(r_refdef.scene.frame_entity_count, 2);
    R_Scene_Switch(R_SCENE_CLIENT);
    EXPECT_EQ(r_refdef.scene.ambient, 1);
    EXPECT_EQ(r_refdef.scene.entity_count, 3);
    // Switching away saved the live menu scene, including the count changed after it was switched
    // in.
    EXPECT_EQ(R_Scene_Get(R_SCENE_MENU)->frame_entity_count, 2);
    EXPECT_EQ(R_Scene_Get(R_SCENE_MENU)->entity_list, menulist);
    *R_Scene_Get(R_SCENE_MENU) = {};      // no pointer into this test's frame outlives it
}

}  // namespace
