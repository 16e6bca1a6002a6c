// Model shadows: which technique and which casters a frame gets, what the
// stencil technique hands each caster's volume slot, and the shadow-map
// block's parameters and the matrix that takes a screen position to its texels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "fixtures/mesh_fixture.h"
#include "fixtures/view_frame.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/vid.h"
#include "light_world_fixture.h"
#include "models/model_mesh.h"
#include "render/r_entity.h"
#include "render/r_main_cvars.h"
#include "render/r_scene.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_model.h"
#include "render/r_shadow_volume.h"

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

// The caster of the pixel test: a closed box of twelve triangles, its volume
// thrown along the direction the stencil technique gives it.
struct castermesh_t {
    float positions[8][3];
    int elements[36];
    int neighbours[36];
};
castermesh_t castermesh;

void CasterBox_DrawShadowVolume(render_entity_t *, const float *origin, const float *direction, float radius,
                                int, const int *, const float *lightmins, const float *lightmaxs)
{
    castermesh_t &m = castermesh;
    const float *p = &m.positions[0][0];
    R_Shadow_ResetTriangleMarks(12);
    R_Shadow_MarkVolumeTriangles(0, 12, p, m.elements, origin, direction, lightmins, lightmaxs, m.positions[0],
                                 m.positions[7]);
    R_Shadow_Volume(8, 12, p, m.elements, m.neighbours, origin, radius, direction, r_shadow_volume.nummarks,
                    r_shadow_volume.marklist);
}

// What the frame drew, in order: the floor lit by a real-time light, the
// model shadow's volume or its shadow map.
std::vector<std::string> framelog;

void FrameLog(const char *what)
{
    if (framelog.empty() || framelog.back() != what)
        framelog.push_back(what);
}

void Floor_DrawLight(render_entity_t *, int, const int *, const unsigned char *)
{
    FrameLog("light");
}

void CasterBox_LogVolume(render_entity_t *ent, const float *origin, const float *direction, float radius, int n,
                         const int *list, const float *lightmins, const float *lightmaxs)
{
    FrameLog("model shadow volume");
    CasterBox_DrawShadowVolume(ent, origin, direction, radius, n, list, lightmins, lightmaxs);
}

void CasterBox_LogMap(int, render_entity_t *, const float *, const float *, float, int, const int *,
                      const unsigned char *, const float *, const float *)
{
    FrameLog("model shadow map");
}

// A white floor seen from above and a white box floating over it, its light
// coming from up and +x: the shadow falls on the floor towards -x.
class ModelShadowPixels : public ViewFrameTest {
protected:
    static constexpr int width = 96, height = 72;
    static constexpr float eye[3] = {0, 0, 150};
    static constexpr float boxmins[3] = {-16, -16, 24}, boxmaxs[3] = {16, 16, 56};
    ModelShadowPixels() : ViewFrameTest(width, height) {}
    void SetUp() override
    {
        ViewFrameTest::SetUp();
        if (HasFatalFailure())
            return;
        savedbits = vid.bitsperpixel;
        vid.bitsperpixel = 32;             // a stencil buffer
        Cvar_SetValueQuick(&r_shadow_shadowmapping, 0);
        meshbox_t shape;
        std::copy_n(boxmins, 3, shape.mins);
        std::copy_n(boxmaxs, 3, shape.maxs);
        MeshFixture_BoxCorners(shape, 0, castermesh.positions);
        std::copy_n(&meshfixture_boxtriangles[0][0], 36, castermesh.elements);
        Mod_FindTriangleNeighbors(castermesh.neighbours, castermesh.elements, 12);
        castermodel.Draw = ViewFrame_DrawBox;
        castermodel.DrawShadowVolume = CasterBox_DrawShadowVolume;
        const float floormins[3] = {-400, -400, -2}, floormaxs[3] = {400, 400, 0};
        SetBoxes(2, floormins, floormaxs);
        render_entity_t &caster = entities[1];
        caster.model = &castermodel;
        caster.render_flags = ENTFLAG_SHADOW;
        std::copy_n(boxmins, 3, caster.bounds_min);
        std::copy_n(boxmaxs, 3, caster.bounds_max);
        const float light[3] = {float(M_SQRT1_2), 0, float(M_SQRT1_2)};
        std::copy_n(light, 3, caster.modellight_direction);
        Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, eye[0], eye[1], eye[2], 90, 0, 0, 1);
    }
    void TearDown() override
    {
        r_refdef.scene.light_count = 0;
        r_refdef.scene.dynamic_lights_on = 0;
        framelog.clear();
        for (cvar_t *var : {&r_shadows, &r_shadows_darken, &r_shadow_shadowmapping, &r_shadows_drawafterrtlighting})
            Cvar_SetQuick(var, var->defstring);
        vid.bitsperpixel = savedbits;
        ViewFrameTest::TearDown();
    }
    // Where the ray through a pixel's centre (y from the bottom) meets the
    // floor, or nothing when the box is in the way.
    static bool FloorPoint(int px, int py, float out[3])
    {
        const render_view_t &v = r_refdef.view;
        const float x = 2 * (float(px) + 0.5f) / width - 1, y = 2 * (float(py) + 0.5f) / height - 1;
        float dir[3];
        for (int k = 0; k < 3; ++k)
            dir[k] = v.axis_forward[k] + x * v.tan_half_fov_x * v.axis_right[k] + y * v.tan_half_fov_y * v.axis_up[k];
        float enter = 0, leave = 1e9f;
        for (int k = 0; k < 3; ++k) {
            if (dir[k] == 0) {
                if (eye[k] < boxmins[k] || eye[k] > boxmaxs[k])
                    leave = -1;
                continue;
            }
            const float t0 = (boxmins[k] - eye[k]) / dir[k], t1 = (boxmaxs[k] - eye[k]) / dir[k];
            enter = std::max(enter, std::min(t0, t1));
            leave = std::min(leave, std::max(t0, t1));
        }
        if (enter <= leave)
            return false;
        const float t = -eye[2] / dir[2];
        for (int k = 0; k < 3; ++k)
            out[k] = eye[k] + t * dir[k];
        return true;
    }
    int savedbits = 32;
    model_t castermodel;
    model_t floormodel;
};

// Thrown along (-1, 0, -1), the box's shadow on the floor is its projection
// x - z, y: x from -16 - 56 to 16 - 24, y from -16 to 16. More than 2 pixels
// (9 units) inside it the floor reads half its unshadowed value within 2,
// more than 2 pixels outside it the same as without model shadows.
TEST_F(ModelShadowPixels, ABoxDarkensTheFloorBelowItToHalf)
{
    Cvar_SetValueQuick(&r_shadows, 0);
    Frame();
    const std::vector<std::uint8_t> unshadowed = ReadPixelsBGRA();
    Cvar_SetValueQuick(&r_shadows, 1);
    Frame();
    ASSERT_EQ(r_modelshadows.count, 1);
    const std::vector<std::uint8_t> shadowed = ReadPixelsBGRA();
    constexpr float margin = 9;
    const float lo[2] = {-72, -16}, hi[2] = {-8, 16};
    int inside = 0, outside = 0, worst = 0;
    std::string where;
    for (int py = 0; py < height; ++py)
        for (int px = 0; px < width; ++px) {
            float q[3];
            if (!FloorPoint(px, py, q))
                continue;
            const bool in = q[0] > lo[0] + margin && q[0] < hi[0] - margin && q[1] > lo[1] + margin &&
                            q[1] < hi[1] - margin;
            const bool out = q[0] < lo[0] - margin || q[0] > hi[0] + margin || q[1] < lo[1] - margin ||
                             q[1] > hi[1] + margin;
            if (!in && !out)
                continue;
            (in ? inside : outside)++;
            for (int c = 0; c < 3; ++c) {
                const std::size_t i = (std::size_t(py) * width + std::size_t(px)) * 4 + std::size_t(c);
                const float want = in ? float(unshadowed[i]) / 2 : float(unshadowed[i]);
                const int d = int(std::lround(std::fabs(float(shadowed[i]) - want)));
                if (d > worst) {
                    worst = d;
                    where = std::to_string(px) + ", " + std::to_string(py) + (in ? " in the shadow" : " outside");
                }
            }
        }
    EXPECT_GT(inside, 40);
    EXPECT_GT(outside, width * height / 2);
    EXPECT_LE(worst, 2) << where;
    EXPECT_EQ(unshadowed[(std::size_t(height / 2) * width + 4) * 4], 255) << "a white floor";
}

// r_shadows 1 draws the volumes and their darkening before the real-time
// lights, or after them with r_shadows_drawafterrtlighting; so does
// r_shadows 2 without shadow maps. With them, r_shadows 2 renders the
// model's shadow map in the atlas, ahead of every light.
TEST_F(ModelShadowPixels, TheTechniqueAndItsPlaceAmongTheLights)
{
    floormodel.Draw = ViewFrame_DrawBox;
    floormodel.DrawLight = Floor_DrawLight;
    entities[0].model = &floormodel;
    entities[0].render_flags = ENTFLAG_LIGHT;
    castermodel.DrawShadowVolume = CasterBox_LogVolume;
    castermodel.DrawShadowMap = CasterBox_LogMap;
    rt_light_t light;
    mat4_t m;
    Mat4_CreateFromOriginAnglesScale(&m, 0, 0, 100, 0, 0, 0, 300);
    const float white[3] = {1, 1, 1};
    R_RTLight_InitFromParams(&light, 0, &m, white, -1, nullptr, 0, 0, 0, 0, 1, 1, LIGHTFLAG_REALTIMEMODE);
    r_refdef.scene.light_list[0] = &light;
    r_refdef.scene.light_count = 1;
    r_refdef.scene.dynamic_lights_on = 1;  // as the view's variables leave it
    using log_t = std::vector<std::string>;
    const struct {
        int shadows, shadowmapping, after;
        log_t log;
    } rows[] = {
        {1, 0, 0, {"model shadow volume", "light"}},
        {1, 0, 1, {"light", "model shadow volume"}},
        {1, 1, 0, {"model shadow volume", "light"}},
        {1, 1, 1, {"light", "model shadow volume"}},
        {2, 0, 0, {"model shadow volume", "light"}},
        {2, 0, 1, {"light", "model shadow volume"}},
        {2, 1, 0, {"model shadow map", "light"}},
        {2, 1, 1, {"model shadow map", "light"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << "r_shadows " << row.shadows << ", shadow maps " << row.shadowmapping
                                        << ", after the lights " << row.after);
        Cvar_SetValueQuick(&r_shadows, float(row.shadows));
        Cvar_SetValueQuick(&r_shadow_shadowmapping, float(row.shadowmapping));
        Cvar_SetValueQuick(&r_shadows_drawafterrtlighting, float(row.after));
        Frame();                           // the shadow mode follows the variable from the next frame on
        framelog.clear();
        Frame();
        EXPECT_EQ(framelog, row.log);
    }
}

} // namespace
