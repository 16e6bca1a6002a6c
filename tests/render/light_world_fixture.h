// light_world_fixture.h - fixtures of the light tests: the model cache with
// the renderer's variables and the shadow module started, for asking what a
// light reaches on loaded models; and the view, saved and restored, for the
// tests that build frustums.
#pragma once
#include <gtest/gtest.h>

#include "core/cmd.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "models/meshmodel_fixture.h"
#include "models/model_brush.h"
#include "render/gl_rmain.h"
#include "render/r_framedata.h"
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
        r_surface = savedsurface;
        r_refdef = savedrefdef;
        MeshModelFixture::TearDown();
    }
    render_frame_t savedrefdef;
    surface_state_t savedsurface;
};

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
