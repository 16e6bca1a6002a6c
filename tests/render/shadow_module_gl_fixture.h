// shadow_module_gl_fixture.h - the shadow module on a real device: the
// renderer core and the module registered, started on a chosen path (with
// or without the optional features), shut down again after each test.
#pragma once
#include <gtest/gtest.h>

#include "fixtures/engine_state.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "render/r_modules.h"
#include "render/r_shadow.h"
#include "softrast/vxsoftrast.h"

class ShadowModuleGL : public GLContextTest {
    enginestate_guard_t engine_state;

protected:
    void SetUp() override
    {
        GLContextTest::SetUp();
        if (HasFatalFailure())
            return;
        GLContext_RegisterRendererCore();
        R_Shadow_InitModule();
        R_Modules_RegisterCommands();
    }
    void TearDown() override
    {
        R_Modules_Shutdown();
        VXSOFTRAST_Shutdown();
        r_main_mempool = nullptr;
        GLContextTest::TearDown();
    }
    // Without features the device has no 3D textures and neither stencil extension.
    void Start(int renderpath, bool withfeatures = true)
    {
        SetRenderPath(renderpath);
        if (!withfeatures)
            vid.support.ext_texture_3d = vid.support.ati_separate_stencil = vid.support.ext_stencil_two_side = 0;
        if (renderpath == RP_SOFT) {
            StartSoftRasteriser();
            if (HasFatalFailure())
                return;
        }
        R_StartModules();
    }
};
