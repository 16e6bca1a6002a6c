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
#include "fixtures/light_scene_meshes.h"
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

inline void LightScene_DrawLight(render_entity_t *ent, int numsurfaces, const int *surfacelist, const unsigned char *)
{
    LightScene_Log("light", ent);
    LightScene_LightBatch(ent, numsurfaces, surfacelist);
}

inline void LightScene_DrawShadowVolume(render_entity_t *ent, const float *origin, const float *direction,
                                        float radius, int numsurfaces, const int *surfacelist, const float *mins,
                                        const float *maxs)
{
    LightScene_Log("shadow", ent);
    LightScene_FacingVolume(ent, origin, direction, radius, numsurfaces, surfacelist, mins, maxs);
}

class LightSceneTest : public SurfaceGLTest, protected LightSceneLayout {
protected:
    using SurfaceGLTest::SurfaceGLTest;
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
        savedshadow = LightScene_InitShadowModule();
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
            LightScene_StopShadowModule(*savedshadow, {&boxmodel, &worldmodel});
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
    void MakeFloor()
    {
        LightScene_BuildFloor(&worldmodel, "lightscene-floor", &material, floor_cells, floor_half, 1);
        SetSlots(&worldmodel, &floorneighbours);
        LightScene_Entity(&world, &worldmodel, 0);
        R_Shadow_GrowWorldScratch(&worldmodel);
    }
    void MakeBox()
    {
        LightScene_BuildBox(&boxmodel, "lightscene-box", &material, box_mins, box_maxs, 1);
        SetSlots(&boxmodel, &boxneighbours);
        for (render_entity_t *ent : {&box, &boxnoself}) {
            LightScene_Entity(ent, &boxmodel, ENTFLAG_SHADOW);
            std::copy_n(box_mins, 3, ent->bounds_min);
            std::copy_n(box_maxs, 3, ent->bounds_max);
        }
        boxnoself.render_flags |= ENTFLAG_NOSELFSHADOW;
    }
    void MakeLight()
    {
        LightScene_Light(&light, light_origin, light_radius, light_colour, true, surfacelist);
        const int triangles = worldmodel.surfmesh.num_triangles;
        lighttris.assign(std::size_t(triangles + 7) / 8, 0xff);
        shadowtris = lighttris;
        light.cached_lighttrispvs = lighttris.data();
        light.cached_shadowtrispvs = shadowtris.data();
        lit = {&box};
        shadows = {&box};
    }
};
