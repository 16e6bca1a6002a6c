// The shadow module on a real device: on each path a driver without 3D
// textures or either stencil extension turns their variables off, and
// twenty restarts leave no texture or frame buffer of the module behind.
#include <gtest/gtest.h>

#include <SDL.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_textures.h"
#include "render/r_framedata.h"
#include "render/r_modules.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"
#include "shadow_module_gl_fixture.h"
#include "softrast/vxsoftrast.h"
#include "world/collision.h"

namespace {

using glisname_t = GLboolean(APIENTRY *)(GLuint);

TEST_F(ShadowModuleGL, MissingFeaturesTurnTheirVariablesOff)
{
    for (int path : {RP_GL11, RP_GL13, RP_GL20, RP_SOFT}) {
        SCOPED_TRACE(path);
        for (cvar_t *v : {&r_shadow_texture3d, &gl_ext_separatestencil, &gl_ext_stenciltwoside})
            Cvar_SetValueQuick(v, 1);
        Start(path, false);
        EXPECT_EQ(r_shadow_texture3d.integer, 0);
        EXPECT_EQ(gl_ext_separatestencil.integer, 0);
        EXPECT_EQ(gl_ext_stenciltwoside.integer, 0);
        ASSERT_NE(r_shadow.lightcorona, nullptr);
        for (skin_frame_t *sprite : r_shadow.editorsprites)
            ASSERT_NE(sprite, nullptr);
        R_Modules_Shutdown();
        VXSOFTRAST_Shutdown();
    }
}

TEST_F(ShadowModuleGL, RestartsLeaveNoNameOfTheModuleBehind)
{
    const auto istexture = reinterpret_cast<glisname_t>(SDL_GL_GetProcAddress("glIsTexture"));
    const auto isframebuffer = reinterpret_cast<glisname_t>(SDL_GL_GetProcAddress("glIsFramebuffer"));
    ASSERT_NE(istexture, nullptr);
    ASSERT_NE(isframebuffer, nullptr);
    Start(RP_GL20);
    gl_entry.glGetIntegerv(GL_MAX_DRAW_BUFFERS, &vid.maxdrawbuffers);
    ASSERT_GT(vid.maxdrawbuffers, 1);
    Cvar_SetValueQuick(&r_shadow_deferred, 1);
    vid.width = vid.height = 64;
    std::vector<GLuint> textures, framebuffers;
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        R_FrameData_BeginFrame();
        R_Shadow_SetupFrameLights(0, nullptr, nullptr);
        ASSERT_EQ(r_shadow.prepass_inuse, 1);
        ASSERT_NE(r_shadow.prepass_fbos[0], 0);
        textures.push_back(r_shadow.lightcorona->base_texture->texnum);
        for (const skin_frame_t *sprite : r_shadow.editorsprites)
            textures.push_back(sprite->base_texture->texnum);
        for (const rtexture_t *t : {r_shadow.prepass_normalmap, r_shadow.prepass_diffuse, r_shadow.prepass_specular,
                                    r_shadow.attenuation1d_texture, r_shadow.attenuation2d_texture,
                                    r_shadow.attenuation3d_texture})
            textures.push_back(t->texnum);
        framebuffers.insert(framebuffers.end(), std::begin(r_shadow.prepass_fbos), std::end(r_shadow.prepass_fbos));
        // A renewed pool takes the prepass targets with it: the next frame makes new ones.
        if (cycle == 10) {
            R_Shadow_BuildTextures();
            EXPECT_EQ(r_shadow.prepass_width, 0);
            R_Shadow_SetupFrameLights(0, nullptr, nullptr);
            EXPECT_NE(r_shadow.prepass_normalmap, nullptr);
            EXPECT_NE(r_shadow.prepass_fbos[0], 0);
        }
        EXPECT_NE(Capture_Printed([] { Cmd_ExecuteString("r_restart", CMD_SRC_CONSOLE, false); })
                      .find("restarting renderer\n"),
                  std::string::npos);
    }
    R_Modules_Shutdown();
    for (GLuint name : textures)
        EXPECT_FALSE(istexture(name)) << name;
    for (GLuint name : framebuffers)
        EXPECT_FALSE(isframebuffer(name)) << name;
}

} // namespace
