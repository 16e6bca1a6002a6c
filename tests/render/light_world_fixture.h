// light_world_fixture.h - fixtures of the light tests: the model cache with
// the renderer's variables and the shadow module started, for asking what a
// light reaches on loaded models; and the view, saved and restored, for the
// tests that build frustums.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>

#include "core/cmd.h"
#include "core/host.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "gfx/gl_backend_viewport.h"
#include "models/meshmodel_fixture.h"
#include "models/model_brush.h"
#include "render/gl_rmain.h"
#include "render/r_cull.h"
#include "render/r_framedata.h"
#include "render/r_shadow_volume.h"
#include "render/r_lightinfo.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow.h"
#include "render/r_surfstate.h"

class LightWorldFixture : public MeshModelFixture {
protected:
    void SetUp() override
    {
        MeshModelFixture::SetUp();
        savedrefdef = r_refdef;
        savedsurface = r_surface;
        R_Main_RegisterVariables();
        R_Shadow_InitModule();
        for (cvar_t *var : {&r_trippy, &r_novis, &developer_extra})
            Cvar_RegisterVariable(var);
        R_FrameData_BeginFrame();
    }
    void TearDown() override
    {
        r_shadow_compilingrtlight = nullptr;
        R_FrameData_FreeAll();
        R_LightInfo_Forget();
        R_Shadow_ClearVolumeState();       // its arrays go with the renderer's pool
        r_surface = savedsurface;
        r_refdef = savedrefdef;
        MeshModelFixture::TearDown();
    }
    // Loads the map (version 29) as the scene's world model with ent its
    // entity; null, with a failure, when it does not load.
    model_t *UseWorld(const z1map_t &map, const char *name, render_entity_t *ent)
    {
        const z1bsp_load_t load = Load(Z1Map_Make(map, Z1MAP_V29), name);
        EXPECT_EQ(load.error, "");
        if (load.mod) {
            ent->model = load.mod;
            r_refdef.scene.world_entity = ent;
            r_refdef.scene.world_model = load.mod;
        }
        return load.mod;
    }
    render_frame_t savedrefdef;
    surface_state_t savedsurface;
};

// Places the view at eye along the angles, 90 degrees wide, 4:3, and builds its frustum.
inline void LightTest_PlaceView(bool perspective, const float eye[3], float pitch, float yaw)
{
    render_view_t &v = r_refdef.view;
    Mat4_CreateFromOriginAnglesScale(&v.camera_matrix, eye[0], eye[1], eye[2], pitch, yaw, 0, 1);
    std::copy_n(eye, 3, v.eye);
    v.perspective = perspective;
    v.tan_half_fov_x = 1;
    v.tan_half_fov_y = 0.75f;
    v.ortho_half_x = 100;
    v.ortho_half_y = 75;
    v.clip_enabled = 0;
    // A real projection: light scissors project boxes through it.
    if (perspective)
        R_Viewport_InitPerspective(&v.viewport, &v.camera_matrix, 0, 0, 100, 75, 1, 0.75f, 1, 4096, nullptr);
    else
        R_Viewport_InitOrtho(&v.viewport, &v.camera_matrix, 0, 0, 100, 75, -100, -75, 100, 75, -4096, 4096, nullptr);
    R_View_BuildFrustum(nullptr);
}

class ViewFixture : public testing::Test {
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Cvar_RegisterVariable(&r_trippy);
        saved = r_refdef.view;
        savednear = r_refdef.near_clip;
        r_refdef.near_clip = 1;
    }
    void TearDown() override
    {
        r_refdef.view = saved;
        r_refdef.near_clip = savednear;
    }
    enginestate_guard_t engine_state;
    render_view_t saved;
    double savednear = 0;
};
