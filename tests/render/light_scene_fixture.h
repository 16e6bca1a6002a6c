// light_scene_fixture.h - one light over a floor finely cut into quads (the
// world) and a box above it (an entity), for the light pass on Mesa. The two
// models' light and shadow-volume slots do what a model's do - light a batch
// of the listed surfaces with the current light, or mark the triangles facing
// the light and draw their volume - and log each call with the state it met;
// their shadow-map slot is the models' own.
#pragma once
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/matrixlib.h"
#include "fixtures/console_capture.h"
#include "fixtures/mesh_fixture.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "models/model_material.h"
#include "models/model_mesh.h"
#include "models/model_procmesh.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_cull.h"
#include "render/r_entity.h"
#include "render/r_material.h"
#include "render/r_shadow.h"
#include "render/r_shadow_lightmode.h"
#include "render/r_shadow_volume.h"
#include "world/collision.h"
#include "surface_gl_fixture.h"

// One slot call: what and for whom, the light render mode, whether the
// stencil test was on and how many stencil clears the frame had made.
struct lightscene_call_t {
    std::string what;
    int rendermode = 0;
    int stenciltest = 0;
    int clears = 0;
    int scissor[4] = {};                   // the device's scissor box
};
inline std::vector<lightscene_call_t> lightscene_calls;
inline std::map<const render_entity_t *, std::string> lightscene_names;

inline void LightScene_Log(const char *what, const render_entity_t *ent)
{
    const auto name = lightscene_names.find(ent);
    lightscene_call_t call;
    call.what = std::string(what) + " " + (name == lightscene_names.end() ? "?" : name->second);
    call.rendermode = r_shadow.rendermode;
    call.stenciltest = gl_entry.glIsEnabled(GL_STENCIL_TEST) ? 1 : 0;
    call.clears = r_refdef.counters[R_COUNTER_LIGHTS_CLEARS];
    gl_entry.glGetIntegerv(GL_SCISSOR_BOX, call.scissor);
    lightscene_calls.push_back(call);
}

// The listed surfaces lit as one batch of their (shared) material.
inline void LightScene_DrawLight(render_entity_t *ent, int numsurfaces, const int *surfacelist, const unsigned char *)
{
    LightScene_Log("light", ent);
    std::vector<const model_surface_t *> list;
    for (int i = 0; i < numsurfaces; ++i)
        list.push_back(ent->model->data_surfaces + surfacelist[i]);
    r_surface.current_texture = R_Texture_ResolveCurrent(list[0]->texture);
    R_Shadow_RenderLighting(numsurfaces, list.data());
}

// The triangles of the listed surfaces that face the light, as one volume.
inline void LightScene_DrawShadowVolume(render_entity_t *ent, const float *origin, const float *direction,
                                        float radius, int numsurfaces, const int *surfacelist, const float *mins,
                                        const float *maxs)
{
    LightScene_Log("shadow", ent);
    const model_t *model = ent->model;
    const model_mesh_t &mesh = model->surfmesh;
    const float *positions = r_surface.positions.data;
    R_Shadow_ResetTriangleMarks(mesh.num_triangles);
    for (int i = 0; i < numsurfaces; ++i) {
        const model_surface_t &s = model->data_surfaces[surfacelist[i]];
        R_Shadow_MarkVolumeTriangles(s.num_firsttriangle, s.num_triangles, positions, mesh.data_element3i, origin,
                                     direction, mins, maxs, s.mins, s.maxs);
    }
    R_Shadow_Volume(mesh.num_vertices, mesh.num_triangles, positions, mesh.data_element3i, mesh.data_neighbor3i,
                    origin, 2 * model->radius + radius, direction, r_shadow_volume.nummarks, r_shadow_volume.marklist);
}

class LightSceneTest : public SurfaceGLTest {
protected:
    using SurfaceGLTest::SurfaceGLTest;
    static constexpr int floor_cells = 40;     // per side: 8 units a cell
    static constexpr float floor_half = 160;
    static constexpr float box_mins[3] = {-16, -16, 32};
    static constexpr float box_maxs[3] = {16, 16, 64};
    static constexpr float light_origin[3] = {-48, 0, 96};
    static constexpr float light_radius = 200;
    static constexpr float light_colour[3] = {1, 0.5f, 0.25f};
    static constexpr float eye[3] = {0, 0, 128};  // looking straight down over +-128

    model_t boxmodel;
    render_entity_t box;
    render_entity_t boxnoself;             // the same box as an entity that must not shadow itself
    texture_t material;
    std::vector<int> floorneighbours, boxneighbours;
    rt_light_t light;
    rt_light_t *lightlist[1] = {&light};
    std::vector<unsigned char> lighttris, shadowtris;
    int surfacelist[1] = {0};
    // The light's entity lists; the tests choose what is in them.
    std::vector<render_entity_t *> lit, litnoself, shadows, shadowsnoself;

    void SetUp() override
    {
        SurfaceGLTest::SetUp();
        if (HasFatalFailure())
            return;
        savedshadow = std::make_unique<r_shadow_state_t>(r_shadow);
        Capture_Printed([] { R_Shadow_InitModule(); });
        Cvar_RegisterVariable(&developer_extra);
        // Stencil volumes unless a test asks for the atlas.
        Cvar_SetValueQuick(&r_shadow_shadowmapping, 0);
        r_shadow_start();
        MakeFloor();
        MakeBox();
        MakeLight();
        lightscene_calls.clear();
        lightscene_names = {{&world, "world"}, {&box, "box"}, {&boxnoself, "boxnoself"}};
        const float down[3] = {eye[0], eye[1], eye[2]};
        View(down, 90, 0);
        R_View_BuildFrustum(nullptr);
        r_refdef.view.cull_mirrored = GL_BACK;
        r_refdef.view.cull_normal = GL_FRONT;
        r_refdef.view.debug_allowed = 1;
        r_refdef.scene.world_light_shadows_on = r_refdef.scene.dynamic_light_shadows_on = 1;
        vid.bitsperpixel = 32;
        r_shadow.lights = lightlist;
        r_shadow.numlights = 1;
    }
    void TearDown() override
    {
        if (savedshadow) {
            r_shadow.lights = nullptr;     // the fixture's, not the pool's
            r_shadow.numlights = 0;
            r_shadow_shutdown();
            Mod_Mesh_Release(&boxmodel);
            Mod_Mesh_Release(&worldmodel);
            r_shadow = *savedshadow;
        }
        lightscene_calls.clear();
        lightscene_names.clear();
        SurfaceGLTest::TearDown();
    }
    // Draws the light as the frame does: every listed light, then the pass closed.
    void DrawLights()
    {
        std::fill(std::begin(r_refdef.counters), std::end(r_refdef.counters), 0);
        SyncLists();
        R_Shadow_RenderAllLights();
    }
    // The floor point a window position (pixels, y from the bottom) sees.
    void FloorPoint(float px, float py, float out[3]) const
    {
        const render_view_t &v = r_refdef.view;
        const float x = 2 * (px + 0.5f) / float(contextwidth) - 1, y = 2 * (py + 0.5f) / float(contextheight) - 1;
        float dir[3];
        for (int k = 0; k < 3; ++k)
            dir[k] = v.axis_forward[k] + v.axis_right[k] * x * v.tan_half_fov_x + v.axis_up[k] * y * v.tan_half_fov_y;
        const float t = -eye[2] / dir[2];
        for (int k = 0; k < 3; ++k)
            out[k] = eye[k] + dir[k] * t;
    }
    // True when the segment from a to b passes through the box grown by grow.
    static bool SegmentHitsBox(const float a[3], const float b[3], float grow)
    {
        float enter = 0, leave = 1;
        for (int k = 0; k < 3; ++k) {
            const float lo = box_mins[k] - grow, hi = box_maxs[k] + grow, d = b[k] - a[k];
            if (std::fabs(d) < 1e-6f) {
                if (a[k] < lo || a[k] > hi)
                    return false;
                continue;
            }
            float t0 = (lo - a[k]) / d, t1 = (hi - a[k]) / d;
            if (t0 > t1)
                std::swap(t0, t1);
            enter = std::max(enter, t0);
            leave = std::min(leave, t1);
        }
        return enter <= leave;
    }

    // The light's entity lists from the tests' vectors.
    void SyncLists()
    {
        light.cached_numlightentities = int(lit.size());
        light.cached_lightentities = lit.data();
        light.cached_numlightentities_noselfshadow = int(litnoself.size());
        light.cached_lightentities_noselfshadow = litnoself.data();
        light.cached_numshadowentities = int(shadows.size());
        light.cached_shadowentities = shadows.data();
        light.cached_numshadowentities_noselfshadow = int(shadowsnoself.size());
        light.cached_shadowentities_noselfshadow = shadowsnoself.data();
    }

private:
    std::unique_ptr<r_shadow_state_t> savedshadow;

    void SetSlots(model_t *model, std::vector<int> *neighbours)
    {
        model->DrawLight = LightScene_DrawLight;
        model->DrawShadowVolume = LightScene_DrawShadowVolume;
        model->DrawShadowMap = R_Model_DrawShadowMap;
        const model_mesh_t &mesh = model->surfmesh;
        neighbours->assign(std::size_t(mesh.num_triangles) * 3, -1);
        Mod_FindTriangleNeighbors(neighbours->data(), mesh.data_element3i, mesh.num_triangles);
        model->surfmesh.data_neighbor3i = neighbours->data();
    }
    static void Entity(render_entity_t *ent, model_t *model, std::uint32_t flags)
    {
        *ent = render_entity_t{};
        ent->model = model;
        ent->render_flags = ENTFLAG_LIGHT | flags;
        std::fill_n(ent->rtlight_diffuse, 3, 1.0f);
        std::fill_n(ent->rtlight_specular, 3, 1.0f);
        std::fill_n(ent->fullbright_colour, 3, 1.0f);
    }
    void MakeFloor()
    {
        Mod_Mesh_Create(&worldmodel, "lightscene-floor");
        loadmodel = &worldmodel;
        const std::vector<unsigned char> white(4 * 4 * 4, 255);
        skin_frame_t *skin = R_SkinFrame_LoadBGRA("lightscene/white", 0, white.data(), 4, 4, false);
        Capture_Printed([&] { Mod_LoadCustomMaterial(&material, "lightscene/white", SUPERCONTENTS_SOLID,
                                                     MATERIALFLAG_WALL, skin); });
        loadmodel = nullptr;
        Mod_Mesh_Reset(&worldmodel);
        model_surface_t *surf = Mod_Mesh_AddSurface(&worldmodel, &material);
        const float step = 2 * floor_half / floor_cells;
        const auto corner = [&](int i, int j) {
            const float x = -floor_half + step * float(i), y = -floor_half + step * float(j);
            return Mod_Mesh_IndexForVertex(&worldmodel, surf, x, y, 0, 0, 0, 1, x / 64, y / 64, 0, 0, 1, 1, 1, 1);
        };
        for (int j = 0; j < floor_cells; ++j)
            for (int i = 0; i < floor_cells; ++i) {
                const int c00 = corner(i, j), c10 = corner(i + 1, j), c11 = corner(i + 1, j + 1),
                          c01 = corner(i, j + 1);
                Mod_Mesh_AddTriangle(&worldmodel, surf, c00, c11, c10);   // facing up
                Mod_Mesh_AddTriangle(&worldmodel, surf, c00, c01, c11);
            }
        Mod_Mesh_Finalize(&worldmodel);
        SetSlots(&worldmodel, &floorneighbours);
        Entity(&world, &worldmodel, 0);
        Mat4_SetIdentity(&world.model_to_world);
        Mat4_SetIdentity(&world.world_to_model);
        R_Shadow_GrowWorldScratch(&worldmodel);
    }
    void MakeBox()
    {
        Mod_Mesh_Create(&boxmodel, "lightscene-box");
        Mod_Mesh_Reset(&boxmodel);
        model_surface_t *surf = Mod_Mesh_AddSurface(&boxmodel, &material);
        meshbox_t shape;
        std::copy_n(box_mins, 3, shape.mins);
        std::copy_n(box_maxs, 3, shape.maxs);
        float corners[8][3];
        MeshFixture_BoxCorners(shape, 0, corners);
        for (const auto &tri : meshfixture_boxtriangles) {
            const float *p0 = corners[tri[0]], *p1 = corners[tri[1]], *p2 = corners[tri[2]];
            float n[3] = {(p0[1] - p1[1]) * (p2[2] - p1[2]) - (p0[2] - p1[2]) * (p2[1] - p1[1]),
                          (p0[2] - p1[2]) * (p2[0] - p1[0]) - (p0[0] - p1[0]) * (p2[2] - p1[2]),
                          (p0[0] - p1[0]) * (p2[1] - p1[1]) - (p0[1] - p1[1]) * (p2[0] - p1[0])};
            const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            int e[3];
            for (int k = 0; k < 3; ++k) {
                const float *p = corners[tri[k]];
                e[k] = Mod_Mesh_IndexForVertex(&boxmodel, surf, p[0], p[1], p[2], n[0] / length, n[1] / length,
                                               n[2] / length, 0, 0, 0, 0, 1, 1, 1, 1);
            }
            Mod_Mesh_AddTriangle(&boxmodel, surf, e[0], e[1], e[2]);
        }
        Mod_Mesh_Finalize(&boxmodel);
        SetSlots(&boxmodel, &boxneighbours);
        for (render_entity_t *ent : {&box, &boxnoself}) {
            Entity(ent, &boxmodel, ENTFLAG_SHADOW);
            Mat4_SetIdentity(&ent->model_to_world);
            Mat4_SetIdentity(&ent->world_to_model);
            std::copy_n(box_mins, 3, ent->bounds_min);
            std::copy_n(box_maxs, 3, ent->bounds_max);
        }
        boxnoself.render_flags |= ENTFLAG_NOSELFSHADOW;
    }
    void MakeLight()
    {
        mat4_t matrix;
        Mat4_CreateFromOriginAnglesScale(&matrix, light_origin[0], light_origin[1], light_origin[2], 0, 0, 0,
                                         light_radius);
        R_RTLight_InitFromParams(&light, 0, &matrix, light_colour, 0, nullptr, 1, 0, 0, 0, 1, 0,
                                 LIGHTFLAG_REALTIMEMODE);
        std::copy_n(light_colour, 3, light.currentcolor);
        light.currentcubemap = r_texture_whitecube;   // unfiltered, as the frame's preparation leaves it
        light.draw = 1;
        light.castshadows = 1;
        std::copy_n(light.cullmins, 3, light.cached_cullmins);
        std::copy_n(light.cullmaxs, 3, light.cached_cullmaxs);
        const int triangles = worldmodel.surfmesh.num_triangles;
        lighttris.assign(std::size_t(triangles + 7) / 8, 0xff);
        shadowtris = lighttris;
        light.cached_numsurfaces = 1;
        light.cached_surfacelist = surfacelist;
        light.cached_lighttrispvs = lighttris.data();
        light.cached_shadowtrispvs = shadowtris.data();
        lit = {&box};
        shadows = {&box};
    }
};
