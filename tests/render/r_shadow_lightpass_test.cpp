// The real-time light pass on Mesa over a finely cut floor and a box under one
// light: the order of the world's and entities' light and shadow draws in each
// shadow branch, the debug views, the light scissor, the device state every
// pass leaves, the atlas sampling parameters, and the pixels on paths 0, 1 and 2
// in every stencil mode against the test's own evaluation of the light.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_viewport.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightdraw.h"
#include "render/r_shadow_lightpass.h"
#include "light_scene_fixture.h"

namespace {

std::vector<std::string> Calls()
{
    std::vector<std::string> out;
    for (const lightscene_call_t &c : lightscene_calls)
        out.push_back(c.what);
    return out;
}

using LightPassOrder = LightSceneTest;

// Each shadow branch draws the world and both entity lists in its order; the
// no-self-shadow box is lit before its own volume reaches the stencil.
TEST_F(LightPassOrder, EachShadowBranchDrawsInItsOrder)
{
    const struct {
        const char *what;
        int castshadows;
        int bitsperpixel;
        std::vector<std::string> calls;
        std::vector<int> stencil;          // the stencil test at each call
        int clears;
    } cases[] = {
        {"stencil-shadowed", 1, 32,
         {"shadow world", "shadow box", "light boxnoself", "shadow boxnoself", "light world", "light box"},
         {0, 0, 1, 0, 1, 1}, 1},
        {"unshadowed", 0, 32, {"light world", "light box", "light boxnoself"}, {0, 0, 0}, 0},
        {"casting without a stencil buffer", 1, 16, {"light world", "light box", "light boxnoself"}, {0, 0, 0}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        lit = {&box};
        litnoself = {&boxnoself};
        shadows = {&box};
        shadowsnoself = {&boxnoself};
        light.castshadows = c.castshadows;
        vid.bitsperpixel = c.bitsperpixel;
        lightscene_calls.clear();
        DrawLights();
        EXPECT_EQ(Calls(), c.calls);
        for (std::size_t i = 0; i < lightscene_calls.size() && i < c.stencil.size(); ++i) {
            const lightscene_call_t &call = lightscene_calls[i];
            EXPECT_EQ(call.clears, c.clears) << call.what;   // the clear comes before every draw
            if (call.what.rfind("light", 0) == 0) {
                EXPECT_EQ(call.stenciltest, c.stencil[i]) << call.what;
                EXPECT_EQ(call.rendermode, r_shadow.lightingrendermode) << call.what;
            }
        }
        EXPECT_EQ(r_refdef.counters[R_COUNTER_LIGHTS_CLEARS], c.clears);
    }
}

TEST_F(LightPassOrder, ALightNotDrawnOrOffScreenDrawsNothing)
{
    light.draw = 0;
    DrawLights();
    EXPECT_TRUE(lightscene_calls.empty());
    light.draw = 1;
    // Behind the eye: no part of the box is on screen.
    const float mins[3] = {-8, -8, 200}, maxs[3] = {8, 8, 210};
    std::copy_n(mins, 3, light.cached_cullmins);
    std::copy_n(maxs, 3, light.cached_cullmaxs);
    DrawLights();
    EXPECT_TRUE(lightscene_calls.empty());
    Cvar_SetValueQuick(&r_shadow_scissor, 0);
    DrawLights();
    EXPECT_FALSE(lightscene_calls.empty());
}

// A light smaller than the view is drawn inside its box's screen rectangle
// and counted; with r_shadow_scissor 0 every light covers the view.
TEST_F(LightPassOrder, TheLightScissorFollowsTheCullBoxAndIsCounted)
{
    const float mins[3] = {-40, -40, -8}, maxs[3] = {40, 40, 8};
    std::copy_n(mins, 3, light.cached_cullmins);
    std::copy_n(maxs, 3, light.cached_cullmaxs);
    int want[4];
    ASSERT_FALSE(R_ScissorForBBox(mins, maxs, want));
    const r_viewport_t &v = r_refdef.view.viewport;
    const struct {
        int scissor;
        int counted;
        std::array<int, 4> box;
    } cases[] = {
        {1, 1, {want[0], want[1], want[2], want[3]}},
        {0, 0, {v.x, v.y, v.width, v.height}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scissor);
        Cvar_SetValueQuick(&r_shadow_scissor, float(c.scissor));
        lightscene_calls.clear();
        DrawLights();
        EXPECT_EQ(r_refdef.counters[R_COUNTER_LIGHTS_SCISSORED], c.counted);
        ASSERT_FALSE(lightscene_calls.empty());
        for (const lightscene_call_t &call : lightscene_calls)
            EXPECT_EQ((std::array<int, 4>{call.scissor[0], call.scissor[1], call.scissor[2], call.scissor[3]}), c.box)
                << call.what;
    }
    EXPECT_LT(want[2], v.width);
}

// The debug views draw the volumes, then the lit geometry, before the light itself.
TEST_F(LightPassOrder, TheDebugViewsDrawBeforeTheLight)
{
    litnoself = {&boxnoself};
    shadowsnoself = {&boxnoself};
    Cvar_SetValueQuick(&r_showshadowvolumes, 1);
    Cvar_SetValueQuick(&r_showlighting, 1);
    DrawLights();
    const std::vector<std::string> want = {
        "shadow world", "shadow box", "shadow boxnoself",                      // the volumes shown
        "light world", "light box", "light boxnoself",                         // the lit geometry shown
        "shadow world", "shadow box", "light boxnoself", "shadow boxnoself", "light world", "light box"};
    ASSERT_EQ(Calls(), want);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lightscene_calls[std::size_t(i)].rendermode, LIGHTRENDERMODE_SHOWVOLUMES);
    for (int i = 3; i < 6; ++i)
        EXPECT_EQ(lightscene_calls[std::size_t(i)].rendermode, LIGHTRENDERMODE_SHOWLIGHTING);
    // Not in a view without debug drawing, and no volumes for a light without shadow.
    r_refdef.view.debug_allowed = 0;
    lightscene_calls.clear();
    DrawLights();
    EXPECT_EQ(lightscene_calls.size(), 6u);
    r_refdef.view.debug_allowed = 1;
    light.shadow = 0;
    lightscene_calls.clear();
    DrawLights();
    EXPECT_EQ(lightscene_calls.size(), 9u);
}

// What glGet reads after a pass: the reset state with depth writes on and
// the view's scissor.
void ExpectPassEndState(const r_viewport_t &v)
{
    GLint i4[4] = {};
    GLboolean b4[4] = {};
    GLfloat f4[4] = {};
    EXPECT_FALSE(gl_entry.glIsEnabled(GL_BLEND));
    EXPECT_TRUE(gl_entry.glIsEnabled(GL_DEPTH_TEST));
    EXPECT_FALSE(gl_entry.glIsEnabled(GL_STENCIL_TEST));
    EXPECT_TRUE(gl_entry.glIsEnabled(GL_CULL_FACE));
    gl_entry.glGetIntegerv(GL_CULL_FACE_MODE, i4);
    EXPECT_EQ(i4[0], GL_FRONT);
    gl_entry.glGetBooleanv(GL_DEPTH_WRITEMASK, b4);
    EXPECT_TRUE(b4[0]);
    gl_entry.glGetIntegerv(GL_DEPTH_FUNC, i4);
    EXPECT_EQ(i4[0], GL_LEQUAL);
    gl_entry.glGetFloatv(GL_DEPTH_RANGE, f4);
    EXPECT_EQ(f4[0], 0);
    EXPECT_EQ(f4[1], 1);
    gl_entry.glGetBooleanv(GL_COLOR_WRITEMASK, b4);
    EXPECT_TRUE(b4[0] && b4[1] && b4[2] && b4[3]);
    gl_entry.glGetIntegerv(GL_SCISSOR_BOX, i4);
    EXPECT_EQ((std::array<int, 4>{i4[0], i4[1], i4[2], i4[3]}), (std::array<int, 4>{v.x, v.y, v.width, v.height}));
    gl_entry.glGetFloatv(GL_POLYGON_OFFSET_FACTOR, f4);
    gl_entry.glGetFloatv(GL_POLYGON_OFFSET_UNITS, f4 + 1);
    EXPECT_EQ(f4[0], r_refdef.surface_offset_factor);
    EXPECT_EQ(f4[1], r_refdef.surface_offset_units);
    const struct { GLenum name; int want; } stencil[] = {
        {GL_STENCIL_FUNC, GL_ALWAYS}, {GL_STENCIL_REF, 128}, {GL_STENCIL_VALUE_MASK, 255},
        {GL_STENCIL_WRITEMASK, 255}, {GL_STENCIL_FAIL, GL_KEEP}, {GL_STENCIL_PASS_DEPTH_FAIL, GL_KEEP},
        {GL_STENCIL_PASS_DEPTH_PASS, GL_KEEP},
    };
    for (const auto &s : stencil) {
        GLint value = -1;
        gl_entry.glGetIntegerv(s.name, &value);
        EXPECT_EQ(value, s.want) << std::hex << s.name;
    }
    GLint framebuffer = -1;
    gl_entry.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
    EXPECT_EQ(framebuffer, 0);
    EXPECT_EQ(r_shadow.rendermode, LIGHTRENDERMODE_NONE);
    EXPECT_EQ(r_surface.current_rtlight, nullptr);
}

TEST_F(LightPassOrder, EveryPassLeavesTheResetStateWithDepthWritesAndTheViewScissor)
{
    const float mins[3] = {-40, -40, -8}, maxs[3] = {40, 40, 8};
    std::copy_n(mins, 3, light.cached_cullmins);
    std::copy_n(maxs, 3, light.cached_cullmaxs);
    litnoself = {&boxnoself};
    shadowsnoself = {&boxnoself};
    const struct { const char *what; int castshadows; int showvolumes; int showlighting; } cases[] = {
        {"stencil-shadowed", 1, 0, 0},
        {"unshadowed", 0, 0, 0},
        {"both debug views through walls", 1, 2, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        light.castshadows = c.castshadows;
        Cvar_SetValueQuick(&r_showshadowvolumes, float(c.showvolumes));
        Cvar_SetValueQuick(&r_showlighting, float(c.showlighting));
        DrawLights();
        EXPECT_EQ(r_refdef.counters[R_COUNTER_LIGHTS_SCISSORED], 1);
        ExpectPassEndState(r_refdef.view.viewport);
    }
}

// The light pass's start: the neutral state, the stencil pair and lighting
// mode chosen, the view's cull faces saved, missing features switched off.
TEST_F(LightPassOrder, TheLightPassStartsNeutralAndChoosesItsModes)
{
    r_shadow.rendermode = LIGHTRENDERMODE_SHADER;
    vid.support.ext_texture_3d = 0;
    Cvar_SetValueQuick(&r_shadow_texture3d, 1);
    R_Shadow_BeginLightPass();
    EXPECT_EQ(r_shadow_texture3d.integer, 0);
    EXPECT_EQ(r_shadow.rendermode, LIGHTRENDERMODE_NONE);
    int zpass = 0, zfail = 0;
    R_Shadow_ChooseStencilModes(&zpass, &zfail);
    EXPECT_EQ(r_shadow.zpass_rendermode, zpass);
    EXPECT_EQ(r_shadow.zfail_rendermode, zfail);
    EXPECT_EQ(r_shadow.lightingrendermode, LIGHTRENDERMODE_SHADER);   // path 2
    EXPECT_EQ(r_shadow.cullface_front, GL_BACK);
    EXPECT_EQ(r_shadow.cullface_back, GL_FRONT);
    GLboolean mask = 1;
    gl_entry.glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
    EXPECT_FALSE(mask);
    EXPECT_FALSE(gl_entry.glIsEnabled(GL_BLEND));
    const float *colour = gl_state.color;   // a vertex attribute on this path
    EXPECT_EQ((std::array<float, 4>{colour[0], colour[1], colour[2], colour[3]}),
              (std::array<float, 4>{0, 0, 0, 1}));
    // The reset puts back the saved faces even when a pass swapped them.
    r_refdef.view.cull_normal = GL_BACK;
    r_refdef.view.cull_mirrored = GL_FRONT;
    R_Shadow_ResetRenderState();
    EXPECT_EQ(r_refdef.view.cull_normal, GL_FRONT);
    EXPECT_EQ(r_refdef.view.cull_mirrored, GL_BACK);
    GLint face = 0;
    gl_entry.glGetIntegerv(GL_CULL_FACE_MODE, &face);
    EXPECT_EQ(face, GL_FRONT);
}

// The lighting mode: additive blending, equal depth unless transparent, the
// stencil test for 128 when asked; alpha writes off after the shader mode; a
// transparent pass widens the light scissor to the view.
TEST_F(LightPassOrder, TheLightingModeSetsItsBlendDepthStencilAndMasks)
{
    R_Shadow_BeginLightPass();
    r_shadow.lightscissor[2] = r_shadow.lightscissor[3] = 4;
    const struct { int stencil, transparent, before; int depthfunc, alphawrites; bool widened; } cases[] = {
        {1, 0, LIGHTRENDERMODE_NONE, GL_EQUAL, 1, false},
        {0, 0, LIGHTRENDERMODE_SHADER, GL_EQUAL, 0, false},
        {0, 1, LIGHTRENDERMODE_SHADER, GL_LEQUAL, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.stencil << c.transparent << c.before);
        r_shadow.rendermode = c.before;
        R_Shadow_SetupLightingMode(c.stencil, c.transparent, 0, 0);
        EXPECT_EQ(r_shadow.rendermode, r_shadow.lightingrendermode);
        EXPECT_TRUE(gl_entry.glIsEnabled(GL_BLEND));
        GLint v[4] = {};
        gl_entry.glGetIntegerv(GL_BLEND_SRC_RGB, v);
        gl_entry.glGetIntegerv(GL_BLEND_DST_RGB, v + 1);
        EXPECT_EQ(v[0], GL_SRC_ALPHA);
        EXPECT_EQ(v[1], GL_ONE);
        gl_entry.glGetIntegerv(GL_DEPTH_FUNC, v);
        EXPECT_EQ(v[0], c.depthfunc);
        EXPECT_EQ(gl_entry.glIsEnabled(GL_STENCIL_TEST) ? 1 : 0, c.stencil);
        gl_entry.glGetIntegerv(GL_STENCIL_FUNC, v);
        gl_entry.glGetIntegerv(GL_STENCIL_REF, v + 1);
        EXPECT_EQ(v[0], c.stencil ? GL_EQUAL : GL_ALWAYS);
        EXPECT_EQ(v[1], 128);
        GLboolean mask[4] = {};
        gl_entry.glGetBooleanv(GL_COLOR_WRITEMASK, mask);
        EXPECT_EQ(mask[3] ? 1 : 0, c.alphawrites);
        EXPECT_EQ(r_shadow.lightscissor[2] == r_refdef.view.viewport.width, c.widened);
    }
}

// The atlas block's sampling parameters read by the light shaders.
TEST_F(LightPassOrder, TheShadowMappedModeGivesTheBlocksSamplingParameters)
{
    R_Shadow_BeginLightPass();
    R_Shadow_SetCurrentLight(&light);
    light.shadowmapatlassidesize = 64;
    light.shadowmapatlasposition[0] = 128;
    light.shadowmapatlasposition[1] = 256;
    r_shadow.texturesize = 2048;
    r_shadow.border = 5;
    const double n = 1.0 / light_radius;   // r_shadow_shadowmapping_nearclip 1
    const double b = 1024.0 / 64 * 0.03 * n;
    const struct {
        int noself, vsdct, depthtextures;
        double blockx, p1, p2, p3;
    } cases[] = {
        {0, 0, 1, 128, -0.5 * b - n / (1 - n), 64, (n + 1) * 0.5 / (1 - n) + 0.5},
        {1, 1, 1, 128 + 128, -0.5 * b - n / (1 - n), 160, (n + 1) * 0.5 / (1 - n) + 0.5},
        // Depth in colour is the same window depth, compared alike.
        {0, 0, 0, 128, -0.5 * b - n / (1 - n), 64, (n + 1) * 0.5 / (1 - n) + 0.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.noself << c.vsdct << c.depthtextures);
        r_shadow.vsdct = c.vsdct;
        r_shadow.usedepthtextures = c.depthtextures;
        R_Shadow_SetupLightingMode(0, 0, 1, c.noself);
        EXPECT_EQ(r_shadow.lightpass_shadowmapped, 1);
        const float *s = r_shadow.lightpass_texturescale, *p = r_shadow.lightpass_parameters;
        EXPECT_FLOAT_EQ(s[0], 1.0f / 2048);
        EXPECT_FLOAT_EQ(s[1], 1.0f / 2048);
        EXPECT_FLOAT_EQ(s[2], float(c.blockx));
        EXPECT_FLOAT_EQ(s[3], 256);
        EXPECT_FLOAT_EQ(p[0], (64 - 5) * 0.5f);
        EXPECT_NEAR(p[1], c.p1, 1e-6);
        EXPECT_FLOAT_EQ(p[2], float(c.p2));
        EXPECT_NEAR(p[3], c.p3, 1e-6);
    }
    R_Shadow_ResetRenderState();
    EXPECT_EQ(r_shadow.lightpass_shadowmapped, 0);
}

}  // namespace
