// The mesh entities through the renderer modules' life, and entity shading:
// where an entity is lit from and with what light.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "client/cl_entities.h"
#include "client/cl_meshentities.h"
#include "client/cl_shading.h"
#include "client/client.h"
#include "core/cvar.h"
#include "fixtures/client_world.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"
#include "models/model_procmesh.h"
#include "render/gl_rmain.h"
#include "render/r_lightning.h"
#include "render/r_modules.h"
#include "render/r_scene.h"

namespace {

class CLMeshEntities : public testing::Test {
    enginestate_guard_t engine_state;
    tempgame_t game{"clmesh"};

protected:
    void SetUp() override
    {
        ClientWorld_Start();
        ClientWorld_Connect(PROTOCOL_TOLVA);
    }
    void TearDown() override
    {
        R_Modules_Shutdown();
        ClientWorld_ForgetModels();
    }

    static void Beam(float length)
    {
        const float start[3] = {0, 0, 0}, end[3] = {length, 0, 0};
        R_LightningBeam_Add(start, end);
    }
};

TEST_F(CLMeshEntities, MeshesLiveWhileTheRendererRuns)
{
    R_StartModules();
    const char *names[] = {"MESH_DEBUG", "MESH_CSZH_POLYGONS", "MESH_PARTICLES", "MESH_UI"};
    for (int i = 0; i < NUM_MESHENTITIES; i++) {
        EXPECT_STREQ(cl_meshentitymodels[i].name, names[i]);
        EXPECT_NE(cl_meshentitymodels[i].mempool, nullptr);
        EXPECT_EQ(cl_meshentitymodels[i].num_surfaces, 0);
        EXPECT_EQ(cl_meshentities[i].render.model, &cl_meshentitymodels[i]);
        EXPECT_EQ(cl_meshentities[i].render.render_flags, 0x31000);
    }
    Beam(100);
    R_Modules_Shutdown();
    for (const model_t &m : cl_meshentitymodels) {
        EXPECT_EQ(m.mempool, nullptr) << m.name;
        EXPECT_EQ(m.texturepool, nullptr) << m.name;
        EXPECT_EQ(m.num_surfaces, 0) << m.name;
    }
    // Released meshes take no geometry and are neither drawn nor emptied.
    Beam(100);
    r_scene.entity_count = 0;
    CL_MeshEntities_AppendToScene();
    CL_MeshEntities_Reset();
    EXPECT_EQ(r_scene.entity_count, 0);
    R_StartModules();
    EXPECT_EQ(cl_meshentitymodels[MESH_PARTICLES].num_surfaces, 0) << "started empty";
    R_Modules_Shutdown();                  // a restart releases the old pools first
    R_StartModules();
    EXPECT_NE(cl_meshentitymodels[MESH_PARTICLES].mempool, nullptr);
}

TEST_F(CLMeshEntities, OnlyFilledMeshesJoinTheSceneForOneFrame)
{
    R_StartModules();
    Beam(64);
    r_scene.entity_count = 0;
    CL_MeshEntities_AppendToScene();
    ASSERT_EQ(r_scene.entity_count, 1) << "the empty meshes stay out";
    const render_entity_t &r = *r_scene.entity_list[0];
    EXPECT_EQ(r.model, &cl_meshentitymodels[MESH_PARTICLES]);
    EXPECT_EQ(r.bounds_max[0], 64) << "the bounds of the finished mesh";
    CL_MeshEntities_Reset();
    EXPECT_EQ(cl_meshentitymodels[MESH_PARTICLES].surfmesh.num_triangles, 0);
    r_scene.entity_count = r_scene.entity_capacity;   // a full scene: nothing added, all still emptied
    Beam(64);
    CL_MeshEntities_AppendToScene();
    EXPECT_EQ(r_scene.entity_count, r_scene.entity_capacity);
    CL_MeshEntities_Reset();
    EXPECT_EQ(cl_meshentitymodels[MESH_PARTICLES].num_surfaces, 0);
}

class CLShading : public CLMeshEntities {
protected:
    static render_entity_t Lit(int flags)
    {
        render_entity_t e;
        Mat4_SetIdentity(&e.model_to_world);
        e.render_flags = flags;
        e.tint[0] = 0.5f;
        return e;
    }
};

TEST_F(CLShading, EachKindOfEntityGetsItsLight)
{
    model_t *sprite = ClientWorld_Model(3, mod_sprite);
    const struct {
        const char *name;
        int flags;
        model_t *model;
        int fullbright, directed;
        float ambient, diffuse;            // red channel before colour modulation
        int forced, rtoff;
    } cases[] = {
        {"unlit", 0, nullptr, 0, 0, 1, 0, 1, 1},
        {"fullbright setting", ENTFLAG_LIGHT, nullptr, 1, 0, 1, 0, 1, 1},
        {"custom light", ENTFLAG_LIGHT | ENTFLAG_CUSTOMLIGHT, nullptr, 0, 0, 0.25f, 0.75f, 1, 0},
        {"custom light, fullbright", ENTFLAG_CUSTOMLIGHT, nullptr, 0, 0, 0.25f, 0.75f, 1, 1},
        {"no world light, directed", ENTFLAG_LIGHT, nullptr, 0, 1, 0.5f, 0.75f, 0, 0},
        // No world light data: the baked light is the lightmap scale, 1 here, all round.
        {"no world light", ENTFLAG_LIGHT, nullptr, 0, 0, 1, 0, 0, 0},
        {"lit sprite", ENTFLAG_LIGHT, sprite, 0, 1, 1, 0, 1, 1},
        {"unlit, directed", 0, nullptr, 0, 1, 0.5f, 0.75f, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&r_fullbright, float(c.fullbright));
        Cvar_SetValueQuick(&r_fullbright_directed, float(c.directed));
        render_entity_t e = Lit(c.flags);
        e.model = c.model;
        e.given_light_ambient[0] = 0.25f;
        e.given_light_diffuse[0] = 0.75f;
        CL_ShadeEntity(&e);
        EXPECT_FLOAT_EQ(e.modellight_ambient[0], c.ambient * 0.5f);
        EXPECT_FLOAT_EQ(e.modellight_diffuse[0], c.diffuse * 0.5f);
        EXPECT_FLOAT_EQ(e.modellight_specular[0], c.diffuse);
        EXPECT_EQ(e.uses_entity_light, c.forced);
        EXPECT_EQ(e.no_realtime_light, c.rtoff);
        // Colours the flags leave unused are zero.
        EXPECT_EQ(e.lightmap_diffuse[0], c.forced ? 0 : r_scene.lightmap_brightness * 0.5f);
        EXPECT_EQ(e.rtlight_specular[1], c.rtoff ? 0 : 1);
        const float *dir = e.modellight_direction;
        EXPECT_NEAR(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2], 1, 1e-5) << "normalised, or (0, 0, 1)";
    }
    // The directed light comes from its pitch above the view's yaw.
    Cvar_SetValueQuick(&r_fullbright, 0);
    Cvar_SetValueQuick(&r_fullbright_directed, 1);
    cl.viewangles[1] = 90;
    render_entity_t e = Lit(ENTFLAG_LIGHT);
    CL_ShadeEntity(&e);
    EXPECT_NEAR(e.modellight_direction[1], -std::cos(20 * M_PI / 180), 1e-5);
    EXPECT_NEAR(e.modellight_direction[2], std::sin(20 * M_PI / 180), 1e-5);
}

TEST_F(CLShading, EqualisingPullsTheLightTowardAnEvenGrey)
{
    const struct {
        float by, to, minambient;
        float ambient[3], diffuse[3];      // the custom light in
        float outambient[3], outdiffuse[3];
    } cases[] = {
        // b = 1: pure greys of combined level 1.
        {1, 0.8f, 0, {1, 0, 0}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}},
        {0, 0.8f, 0, {1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 0, 0}},      // by 0: unchanged
        {1, 0, 0, {1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 0, 0}},         // to 0: unchanged
        {1, 0.8f, 0, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},      // no light: unchanged
        // Too little ambient: f = (0 + 0.25) / 0.75 = 1/3 of the diffuse stays,
        // 1/6 of it becomes ambient; fa + 0.25 fd is kept.
        {0, 0.8f, 0.5f, {0, 0, 0}, {1, 1, 1}, {1 / 6.0f, 1 / 6.0f, 1 / 6.0f}, {1 / 3.0f, 1 / 3.0f, 1 / 3.0f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.by << " " << c.to << " " << c.minambient);
        Cvar_SetValueQuick(&r_equalize_entities_by, c.by);
        Cvar_SetValueQuick(&r_equalize_entities_to, c.to);
        Cvar_SetValueQuick(&r_equalize_entities_minambient, c.minambient);
        render_entity_t e = Lit(ENTFLAG_LIGHT | ENTFLAG_DYNAMICLIGHT | ENTFLAG_CUSTOMLIGHT);
        e.tint[0] = 1;
        for (int i = 0; i < 3; i++) {
            e.given_light_ambient[i] = c.ambient[i];
            e.given_light_diffuse[i] = c.diffuse[i];
        }
        CL_ShadeEntity(&e);
        for (int i = 0; i < 3; i++) {
            EXPECT_NEAR(e.modellight_ambient[i], c.outambient[i], 1e-5) << i;
            EXPECT_NEAR(e.modellight_diffuse[i], c.outdiffuse[i], 1e-5) << i;
        }
    }
}

// The world's light here reports where it was asked: x as ambient red, z
// as ambient green.
void CLShading_ReportPoint(model_t *, const float *p, float *ambient, float *, float *)
{
    ambient[0] = p[0];
    ambient[1] = p[2];
}

TEST_F(CLShading, AttachedEntitiesAreLitAtTheirChainsEnd)
{
    model_t *world = ClientWorld_Model(1, mod_brushz1);
    world->brush.LightPoint = CLShading_ReportPoint;
    unsigned char lightdata[3] = {};
    world->brush.z1.lightdata = lightdata;    // the light point is asked only of a world with light data
    r_scene.world_model = world;
    r_scene.lightmap_brightness = 1;
    CL_ExpandEntities(100);
    cl.num_entities = 100;
    // 1 <- 2 <- ... <- 40, each marked active, each at x = its number.
    for (int n = 1; n <= 40; n++) {
        cl.entities_active[n] = 1;
        cl.entities[n].state_current.tagentity = std::uint16_t(n > 1 ? n - 1 : 0);
        Mat4_CreateTranslate(&cl.entities[n].render.model_to_world, float(n), 0, 0);
    }
    cl.entities[41].state_current.tagentity = 900;   // a parent out of range
    Mat4_CreateTranslate(&cl.entities[41].render.model_to_world, 41, 0, 0);
    cl.entities[42].state_current.tagentity = 50;    // a parent that is not active
    Mat4_CreateTranslate(&cl.entities[42].render.model_to_world, 42, 0, 0);
    const struct {
        int entity;
        float origin[3];                   // shading origin; zero: none
        float x, z;                        // where the light was sampled
    } cases[] = {{5, {}, 1, 0}, {40, {}, 8, 0}, {41, {}, 41, 0}, {42, {}, 42, 0}, {5, {0, 0, 3}, 0, 3},
                 {0, {}, 7, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entity);
        render_entity_t e = Lit(ENTFLAG_LIGHT);
        e.tint[0] = 1;
        Mat4_CreateTranslate(&e.model_to_world, 7, 0, 0);
        e.entity_number = c.entity;
        std::copy_n(c.origin, 3, e.light_sample_point);
        CL_ShadeEntity(&e);
        EXPECT_EQ(e.modellight_ambient[0], c.x) << "the chain stops after 32 links, or at a missing parent";
        EXPECT_EQ(e.modellight_ambient[1], c.z);
    }
    world->brush.z1.lightdata = nullptr;
}

} // namespace
