// Model shadows: which technique and which casters a frame gets, what the
// stencil technique hands each caster's volume slot, and the shadow-map
// block's parameters and the matrix that takes a screen position to its texels.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/cvar.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/vid.h"
#include "light_world_fixture.h"
#include "render/r_entity.h"
#include "render/r_main_cvars.h"
#include "render/r_scene.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_model.h"

namespace {

struct volumecall_t {
    const render_entity_t *ent;
    float origin[3], direction[3], radius;
};
std::vector<volumecall_t> volumecalls;
std::vector<const render_entity_t *> mapcalls;

void RecordVolume(render_entity_t *ent, const float *origin, const float *direction, float radius, int,
                  const int *, const float *, const float *)
{
    volumecall_t c{ent, {}, {}, radius};
    std::copy_n(origin, 3, c.origin);
    std::copy_n(direction, 3, c.direction);
    volumecalls.push_back(c);
}

void RecordMap(int, render_entity_t *ent, const float *, const float *, float, int, const int *,
               const unsigned char *, const float *, const float *)
{
    mapcalls.push_back(ent);
}

class ModelShadows : public LightWorldFixture {
protected:
    void SetUp() override
    {
        LightWorldFixture::SetUp();
        savedvid = vid;
        savedshadow = r_shadow;
        vid.bitsperpixel = 32;
        vid.renderpath = 3;                // no device: the backend sends nothing
        caster.DrawShadowVolume = RecordVolume;
        caster.DrawShadowMap = RecordMap;
        door = caster;
        door.brush.submodel = 2;
        // The view at the origin along +x, up +z.
        render_view_t &v = r_refdef.view;
        v = render_view_t{};
        const float forward[3] = {1, 0, 0}, left[3] = {0, 1, 0}, right[3] = {0, -1, 0}, up[3] = {0, 0, 1};
        std::copy_n(forward, 3, v.axis_forward);
        std::copy_n(left, 3, v.axis_left);
        std::copy_n(right, 3, v.axis_right);
        std::copy_n(up, 3, v.axis_up);
        Mat4_SetIdentity(&v.camera_matrix);
        R_Viewport_InitPerspective(&v.viewport, &v.camera_matrix, 0, 0, 320, 240, 1, 0.75f, 1, 4096, nullptr);
        r_refdef.scene.lightmap_brightness = 1;
        r_shadow.texturesize = 1024;
        r_shadow.shadowmode = 0;
        volumecalls.clear();
        mapcalls.clear();
    }
    void TearDown() override
    {
        for (cvar_t *var : {&r_shadows, &r_shadows_castfrombmodels, &r_shadows_throwdistance,
                            &r_shadows_throwdirection, &r_shadows_darken, &r_shadows_focus})
            Cvar_SetQuick(var, var->defstring);
        r_modelshadows.count = 0;
        r_shadow = savedshadow;
        vid = savedvid;
        LightWorldFixture::TearDown();
    }
    // An entity of model m with the shadow flag (or not) in a 32-unit box at x.
    render_entity_t *Add(model_t *m, float x, bool shadows = true)
    {
        render_entity_t &e = entities.emplace_back();
        e.model = m;
        e.render_flags = shadows ? ENTFLAG_SHADOW : 0;
        const float mins[3] = {x - 16, -16, -16}, maxs[3] = {x + 16, 16, 16};
        std::copy_n(mins, 3, e.bounds_min);
        std::copy_n(maxs, 3, e.bounds_max);
        return &e;
    }
    void Scene()
    {
        list.clear();
        for (render_entity_t &e : entities)
            list.push_back(&e);
        r_refdef.scene.entity_list = list.data();
        r_refdef.scene.entity_count = int(list.size());
    }
    viddef_t savedvid;
    r_shadow_state_t savedshadow;
    model_t caster, door;
    std::vector<render_entity_t> entities = std::vector<render_entity_t>();
    std::vector<render_entity_t *> list;
};

TEST_F(ModelShadows, TechniqueAndCastersFollowTheVariablesAndTheDevice)
{
    entities.reserve(8);
    const render_entity_t *near = Add(&caster, 100);
    Add(&caster, 120, false);              // no shadow flag
    const render_entity_t *doorentity = Add(&door, 140);
    const render_entity_t *far = Add(&caster, 20000);  // outside the shadow map's cover
    Scene();
    const struct {
        const char *name;
        int shadows, shadowmode, bits, frombmodels;
        std::vector<const render_entity_t *> listed;
        bool block;                        // the shadow-map technique reserved its block
    } rows[] = {
        {"off", 0, 0, 32, 0, {}, false},
        {"stencil", 1, 0, 32, 0, {near, far}, false},
        {"stencil with shadow maps on", 1, 1, 32, 0, {near, far}, false},
        {"throw direction without shadow maps", 2, 0, 32, 0, {near, far}, false},
        {"shadow map", 2, 1, 32, 0, {near}, true},
        {"shadow map with brush models", 2, 1, 32, 1, {near, doorentity}, true},
        {"stencil with brush models", 1, 0, 32, 1, {near, doorentity, far}, false},
        {"no stencil buffer", 1, 0, 16, 0, {}, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Cvar_SetValueQuick(&r_shadows, row.shadows);
        Cvar_SetValueQuick(&r_shadows_castfrombmodels, row.frombmodels);
        r_shadow.shadowmode = row.shadowmode;
        vid.bitsperpixel = row.bits;
        R_Shadow_SetupModelShadows();
        const std::vector<const render_entity_t *> listed(r_modelshadows.list,
                                                          r_modelshadows.list + r_modelshadows.count);
        EXPECT_EQ(listed, row.listed);
        EXPECT_EQ(r_shadow.modelshadow_side, row.block ? 256 : 0);
        EXPECT_EQ(r_shadow_shadowmaps_wanted, row.block ? 1 : 0);
    }
}

TEST_F(ModelShadows, NothingIsListedWhereNoShadowCanFall)
{
    Add(&caster, 100);
    Scene();
    Cvar_SetValueQuick(&r_shadows, 1);
    const struct {
        const char *name;
        float brightness;
        const char *distance;
    } rows[] = {
        {"lightmaps off", 0, "500"},
        {"zero throw distance", 1, "0"},
        {"negative throw distance", 1, "-5"},
        {"throw distance not a number", 1, "nan"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        r_refdef.scene.lightmap_brightness = row.brightness;
        Cvar_SetQuick(&r_shadows_throwdistance, row.distance);
        R_Shadow_SetupModelShadows();
        EXPECT_EQ(r_modelshadows.count, 0);
    }
}

TEST_F(ModelShadows, TheListHoldsTheFirst1024Casters)
{
    entities.reserve(1100);
    for (int i = 0; i < 1100; ++i)
        Add(&caster, float(i));
    Scene();
    Cvar_SetValueQuick(&r_shadows, 1);
    R_Shadow_SetupModelShadows();
    ASSERT_EQ(r_modelshadows.count, 1024);
    EXPECT_EQ(r_modelshadows.list[1023], &entities[1023]);
}

// The stencil technique throws along the variable (a zero vector stays zero)
// or away from the entity's own light, turned into the entity's space.
TEST_F(ModelShadows, VolumesAreThrownAlongTheDirectionInEntitySpace)
{
    render_entity_t *e = Add(&caster, 100);
    Mat4_CreateFromOriginAnglesScale(&e->model_to_world, 100, 0, 0, 0, 90, 0, 2);
    Mat4_InvertSimple(&e->world_to_model, &e->model_to_world);
    const float lightdir[3] = {0, 1, 0};
    std::copy_n(lightdir, 3, e->modellight_direction);
    Scene();
    const struct {
        const char *name;
        int shadows;
        const char *direction;
        float expected[3];                 // entity space, unscaled by the entity's 2
    } rows[] = {
        {"straight down", 2, "0 0 -1", {0, 0, -1}},
        {"zero throw direction", 2, "0 0 0", {0, 0, 0}},
        {"away from the entity's light", 1, "0 0 -1", {-1, 0, 0}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Cvar_SetValueQuick(&r_shadows, row.shadows);
        Cvar_SetQuick(&r_shadows_throwdirection, row.direction);
        R_Shadow_SetupModelShadows();
        volumecalls.clear();
        R_Shadow_RenderModelShadows();
        ASSERT_EQ(volumecalls.size(), 1u);
        const volumecall_t &c = volumecalls[0];
        EXPECT_FLOAT_EQ(c.radius, 250);    // 500 units at scale 2
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(c.direction[i], row.expected[i] * 0.5f, 1e-6f) << i;
            EXPECT_NEAR(c.origin[i], -c.direction[i] * 250, 1e-4f) << i;
        }
    }
}

// The block's parameters, and its texture matrix: a point seen on screen
// lands on the texel of its place in the block, measured across the square
// beside the view (u along the view, w across it) and along the throw.
TEST_F(ModelShadows, TheBlockMatrixTakesAScreenPositionToItsTexel)
{
    Add(&caster, 100);
    Scene();
    Cvar_SetValueQuick(&r_shadows, 2);
    r_shadow.shadowmode = 1;
    R_Shadow_SetupModelShadows();
    ASSERT_EQ(r_shadow.modelshadow_side, 256);
    const float darkens[][2] = {{0.5f, 0.5f}, {1.5f, 0}, {-1, 1}};
    for (const auto &d : darkens) {
        Cvar_SetValueQuick(&r_shadows_darken, d[0]);
        mapcalls.clear();
        R_Shadow_DrawModelShadowMap();
        EXPECT_EQ(mapcalls.size(), 1u);
        EXPECT_FLOAT_EQ(r_shadow.modelshadow_parameters[3], d[1]);
    }
    EXPECT_FLOAT_EQ(r_shadow.modelshadow_parameters[0], 256);
    EXPECT_FLOAT_EQ(r_shadow.modelshadow_texturescale[0], 1.0f / 1024);
    EXPECT_EQ(r_modelshadows.mapdrawn, 1);
    // Throwing down while looking along +x: u is +x, w is -y; with no focus
    // the square's near edge sits at the eye. k texels per unit over the block.
    const float k = r_shadow_shadowmapping_precision.value * r_shadows_shadowmapscale.value / 256;
    const struct {
        float point[3];
        float texel[2];                    // x, and y counted down from the block's top
    } rows[] = {
        {{0.5f / k, 0, -10}, {128, 128}},
        {{0.25f / k, 0.1f / k, -40}, {64, 256 - 0.4f * 256}},
        {{0.9f / k, -0.3f / k, 30}, {0.9f * 256, 256 - 0.8f * 256}},
    };
    const r_viewport_t &vp = r_refdef.view.viewport;
    for (const auto &row : rows) {
        const float p[4] = {row.point[0], row.point[1], row.point[2], 1};
        float eye[4], clip[4], block[4];
        Mat4_Transform4(&vp.viewmatrix, p, eye);
        Mat4_Transform4(&vp.projectmatrix, eye, clip);
        Mat4_Transform4(&r_shadow.shadowmap_matrix, clip, block);
        EXPECT_NEAR(block[0] / block[3], row.texel[0], 1) << row.point[0];
        EXPECT_NEAR(block[1] / block[3], row.texel[1], 1) << row.point[0];
    }
}

} // namespace
