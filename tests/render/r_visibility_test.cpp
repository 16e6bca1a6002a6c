// Which scene entities a view sees on a two-room map: the hidden kinds, label
// sprites, the occlusion traces with their delay, the view cache's sizes and
// the entity order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/client.h"
#include "core/host.h"
#include "models/model_sprite.h"
#include "models/z1bsp_fixture.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_cull.h"
#include "render/r_main_cvars.h"
#include "render/r_screentargets.h"
#include "render/r_viewframe.h"
#include "render/r_visibility.h"
#include "render/r_worldvis.h"
#include "screen/view.h"
#include "world/collision.h"

namespace {

class EntityVisibility : public Z1BSPFixture {
protected:
    void SetUp() override
    {
        Z1BSPFixture::SetUp();
        savedrefdef = r_refdef;
        Collision_Init();
        R_Main_RegisterVariables();
        for (cvar_t *var : {&chase_active, &r_trippy, &r_novis})
            Cvar_RegisterVariable(var);
        R_WorldSurfaces_Init();
        // The map's visibility off, so that the closed second room's leaves
        // are visible and only the traces can hide what is in it.
        Cvar_SetValue("r_novis", 1);
        Cvar_SetValue("r_useportalculling", 0);
        const z1bsp_load_t load = Load(Z1Map_Make(Z1Map_TwoRooms(), Z1MAP_V29), "maps/tworooms.bsp");
        ASSERT_EQ(load.error, "");
        world = load.mod;
        cl.worldmodel = world;
        r_refdef.scene.world_model = world;
        r_refdef.near_clip = 1;
        // In the first room's middle, looking along +x at the wall to the second.
        render_view_t &v = r_refdef.view;
        Mat4_CreateFromOriginAnglesScale(&v.camera_matrix, 128, 128, 64, 0, 0, 0, 1);
        Mat4_GetOrigin(&v.camera_matrix, v.eye);
        v.perspective = 1;
        v.tan_half_fov_x = v.tan_half_fov_y = 1;
        v.clip_enabled = 0;
        host.realtime = 10;
        std::srand(65);
    }
    void TearDown() override
    {
        r_fb = {};
        cl.worldmodel = nullptr;
        Z1BSPFixture::TearDown();
        r_refdef = savedrefdef;
    }
    // An entity whose box is size 16 around the centre.
    render_entity_t *Add(float x, float y, float z, std::uint32_t flags = 0, model_t *model = nullptr)
    {
        render_entity_t &ent = entities.emplace_back();
        ent.render_flags = flags;
        ent.model = model;
        const float centre[3] = {x, y, z};
        for (int k = 0; k < 3; ++k) {
            ent.bounds_min[k] = centre[k] - 8;
            ent.bounds_max[k] = centre[k] + 8;
        }
        return &ent;
    }
    // The marks of this view for every added entity.
    std::vector<int> Mark()
    {
        list.clear();
        for (render_entity_t &ent : entities)
            list.push_back(&ent);
        r_refdef.scene.entity_list = list.data();
        r_refdef.scene.entity_count = int(list.size());
        R_View_PrepareCache();
        R_View_BuildFrustum(nullptr);
        R_WorldVisibility_Mark(0);
        R_View_MarkVisibleEntities();
        return {r_refdef.entity_visible, r_refdef.entity_visible + list.size()};
    }
    model_t *world = nullptr;
    std::vector<render_entity_t> entities = std::vector<render_entity_t>(0);
    std::vector<render_entity_t *> list;
    render_frame_t savedrefdef;
};

TEST_F(EntityVisibility, HiddenKinds)
{
    Cvar_SetValue("r_cullentities_trace", 0);
    entities.reserve(2);
    Add(200, 128, 64, ENTFLAG_VIEWMODEL);
    Add(200, 128, 64, ENTFLAG_EXTERIORMODEL);
    const struct { const char *name; int envmap, hideplayer, waterviews, chase, viewmodel, exterior; int seen[2]; } cases[] = {
        {"first person", 0, 0, 0, 0, 1, 1, {1, 0}},
        {"environment map", 1, 0, 0, 0, 1, 1, {0, 0}},
        {"water view hiding the player", 0, 1, 0, 0, 1, 1, {0, 0}},
        {"water views", 0, 0, 1, 0, 1, 1, {0, 1}},
        {"chase camera", 0, 0, 0, 1, 1, 1, {0, 1}},
        {"r_drawviewmodel 0", 0, 0, 0, 0, 0, 1, {0, 0}},
        {"chase, r_drawexteriormodel 0", 0, 0, 0, 1, 1, 0, {0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        r_refdef.capturing_envmap = c.envmap;
        r_fb.water.hide_player = c.hideplayer;
        r_fb.water.rendering_views = c.waterviews;
        Cvar_SetValue("chase_active", c.chase);
        Cvar_SetValue("r_drawviewmodel", c.viewmodel);
        Cvar_SetValue("r_drawexteriormodel", c.exterior);
        EXPECT_EQ(Mark(), (std::vector<int>{c.seen[0], c.seen[1]}));
    }
}

TEST_F(EntityVisibility, FrustumAndLabelSprites)
{
    Cvar_SetValue("r_cullentities_trace", 0);
    model_t label, sprite;
    label.type = sprite.type = mod_sprite;
    label.sprnum_type = SPR_LABEL;
    sprite.sprnum_type = 2;
    entities.reserve(4);
    Add(200, 128, 64);                     // ahead
    Add(40, 128, 64);                      // behind the eye
    Add(40, 128, 64, 0, &label);
    Add(40, 128, 64, 0, &sprite);
    EXPECT_EQ(Mark(), (std::vector<int>{1, 0, 1, 0}));
}

// The second room is behind a wall: first seen by default, hidden once the
// delay has passed since its last visible trace; the kinds that are always
// seen and brush sub-models are never traced.
TEST_F(EntityVisibility, OcclusionTracesAndTheirDelay)
{
    model_t submodel;
    std::snprintf(submodel.name, sizeof(submodel.name), "*1");
    entities.reserve(6);
    Add(400, 128, 64);
    Add(200, 128, 64);
    Add(400, 128, 64, ENTFLAG_VIEWMODEL);
    Add(400, 128, 64, ENTFLAG_NOCULL);
    Add(400, 128, 64, ENTFLAG_NODEPTHTEST);
    Add(400, 128, 64, 0, &submodel);
    for (int entityocclusion : {1, 0}) {
        SCOPED_TRACE(entityocclusion);
        Cvar_SetValue("r_cullentities_trace_entityocclusion", entityocclusion);
        for (render_entity_t &ent : entities)
            ent.last_seen_time = 0;
        host.realtime = 10;
        EXPECT_EQ(Mark(), (std::vector<int>{1, 1, 1, 1, 1, 1}));
        EXPECT_EQ(entities[0].last_seen_time, 10);
        host.realtime = 10.75;
        EXPECT_EQ(Mark(), (std::vector<int>{1, 1, 1, 1, 1, 1}));
        EXPECT_EQ(entities[0].last_seen_time, 10);
        EXPECT_EQ(entities[1].last_seen_time, 10.75);
        host.realtime = 11.5;
        EXPECT_EQ(Mark(), (std::vector<int>{0, 1, 1, 1, 1, 1}));
        EXPECT_EQ(entities[2].last_seen_time, 0);    // never traced
        EXPECT_EQ(entities[5].last_seen_time, 0);
    }
}

TEST_F(EntityVisibility, TraceBoxShortcuts)
{
    const float mins[3] = {300, 120, 56}, maxs[3] = {320, 136, 72};   // in the second room
    const float *eye = r_refdef.view.eye;
    EXPECT_FALSE(R_TraceBoxVisibility(2, eye, mins, maxs, 16, 0));
    EXPECT_FALSE(R_TraceBoxVisibility(0, eye, mins, maxs, 16, 0));
    EXPECT_TRUE(R_TraceBoxVisibility(-1, eye, mins, maxs, 16, 0));
    // Enlarged by 8 box sizes it reaches x 140 and holds the eye box.
    EXPECT_TRUE(R_TraceBoxVisibility(2, eye, mins, maxs, 16, 8));
    const float eyeinside[3] = {310, 128, 64};
    EXPECT_TRUE(R_TraceBoxVisibility(0, eyeinside, mins, maxs, 0, 0));
    r_refdef.view.clip_enabled = 1;
    EXPECT_TRUE(R_TraceBoxVisibility(2, eye, mins, maxs, 16, 0));
    r_refdef.view.clip_enabled = 0;
    r_refdef.view.perspective = 0;
    EXPECT_TRUE(R_TraceBoxVisibility(2, eye, mins, maxs, 16, 0));
    r_refdef.view.perspective = 1;
    Cvar_SetValue("r_trippy", 1);
    EXPECT_TRUE(R_TraceBoxVisibility(2, eye, mins, maxs, 16, 0));
    Cvar_SetValue("r_trippy", 0);
    // Without entity occlusion and without a world there is nothing to test against.
    Cvar_SetValue("r_cullentities_trace_entityocclusion", 0);
    r_refdef.scene.world_model = nullptr;
    EXPECT_TRUE(R_TraceBoxVisibility(2, eye, mins, maxs, 16, 0));
    // In the same room the centre line passes.
    r_refdef.scene.world_model = world;
    const float near[3] = {200, 120, 56}, nearmax[3] = {220, 136, 72};
    EXPECT_TRUE(R_TraceBoxVisibility(0, eye, near, nearmax, 16, 0));
}

TEST_F(EntityVisibility, CacheSizesFollowSceneAndWorld)
{
    Cvar_SetValue("r_cullentities_trace", 0);
    entities.reserve(8);
    Add(200, 128, 64);
    Add(200, 100, 64);
    Mark();
    EXPECT_EQ(r_refdef.vis_entity_capacity, 2);
    EXPECT_EQ(r_refdef.vis_leafs, world->brush.num_leafs);
    EXPECT_EQ(r_refdef.vis_surfaces, world->num_surfaces);
    EXPECT_EQ(r_refdef.vis_clusters, world->brush.num_pvsclusters);
    EXPECT_EQ(r_refdef.world_novis, 0);    // marked by the (all-seeing) PVS
    const unsigned char *leafs = r_refdef.world_leaf_visible;
    int marked = 0;
    for (int i = 0; i < r_refdef.vis_leafs; ++i)
        marked += leafs[i];
    EXPECT_GT(marked, 0);
    // Unchanged sizes keep the arrays and their marks; fewer entities keep the capacity.
    r_refdef.scene.entity_count = 1;
    R_View_PrepareCache();
    EXPECT_EQ(r_refdef.world_leaf_visible, leafs);
    EXPECT_EQ(r_refdef.vis_entity_capacity, 2);
    int still = 0;
    for (int i = 0; i < r_refdef.vis_leafs; ++i)
        still += leafs[i];
    EXPECT_EQ(still, marked);
    // A grown entity array marks nothing.
    Add(200, 150, 64);
    Add(200, 160, 64);
    list.assign({&entities[0], &entities[1], &entities[2], &entities[3]});
    r_refdef.scene.entity_list = list.data();
    r_refdef.scene.entity_count = 4;
    R_View_PrepareCache();
    EXPECT_EQ(r_refdef.vis_entity_capacity, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(r_refdef.entity_visible[i], 0);
    // Without a world every world array holds one byte.
    r_refdef.scene.world_model = nullptr;
    R_View_PrepareCache();
    EXPECT_EQ(r_refdef.vis_leafs, 1);
    EXPECT_EQ(r_refdef.vis_surfaces, 1);
    EXPECT_EQ(r_refdef.vis_clusters, 1);
    EXPECT_EQ(r_refdef.vis_pvs_bytes, 1);
}

// Sorting groups by model then skin, from three entities on; the frame does it
// before its skip tests, so a view of width 0 shows it.
TEST_F(EntityVisibility, SortGroupsByModelAndSkin)
{
    model_t models[2];
    entities.reserve(3);
    model_t *high = &models[1], *low = &models[0];
    Add(0, 0, 0, 0, high)->skin = 1;
    Add(0, 0, 0, 0, low)->skin = 0;
    Add(0, 0, 0, 0, high)->skin = 0;
    Cvar_SetValue("r_sortentities", 1);
    r_refdef.view.rect_width = 0;
    for (int count : {2, 3}) {
        SCOPED_TRACE(count);
        list = {&entities[0], &entities[1], &entities[2]};
        r_refdef.scene.entity_list = list.data();
        r_refdef.scene.entity_count = count;
        const mat4_t before = r_refdef.view.camera_matrix;
        R_View_RenderFrame();
        EXPECT_EQ(std::memcmp(&before, &r_refdef.view.camera_matrix, sizeof(mat4_t)), 0);
        if (count == 2)
            EXPECT_EQ(list, (std::vector<render_entity_t *>{&entities[0], &entities[1], &entities[2]}));
        else
            EXPECT_EQ(list, (std::vector<render_entity_t *>{&entities[1], &entities[2], &entities[0]}));
    }
}

}  // namespace
