// The screen targets and post-processing on Mesa: which textures a frame
// makes, the frame-time scale, the bloom chain, the composite's options and
// uniforms, the motion blur and the eye adaptation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "fixtures/texture_module.h"
#include "fixtures/view_frame.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/r_glsl.h"
#include "render/r_hdr.h"
#include "render/r_main_cvars.h"
#include "render/r_screentargets.h"
#include "softrast/vxsoftrast.h"

namespace {

constexpr int view_width = 96;
constexpr int view_height = 64;

class ScreenTargets : public ViewFrameTest {
protected:
    ScreenTargets() : ViewFrameTest(view_width, view_height) {}
    void SetUp() override
    {
        ViewFrameTest::SetUp();
        if (HasFatalFailure())
            return;
        if (!vid.maxtexturesize_2d)
            vid.maxtexturesize_2d = 4096;
        r_fpsscale = 1;
    }
    void TearDown() override
    {
        r_fpsscale = 1;
        ViewFrameTest::TearDown();
    }
    // Sets each variable, runs body, then puts every variable back.
    template <typename F>
    static void With(std::initializer_list<std::pair<const char *, const char *>> settings, F body)
    {
        for (const auto &[name, value] : settings)
            Cvar_Set(name, value);
        body();
        for (const auto &[name, value] : settings)
            Cvar_Set(name, Cvar_VariableDefString(name));
    }
};

// What the frame made, for the path, device and variables of each row.
TEST_F(ScreenTargets, FrameMakesTheTexturesItsSettingsNeed)
{
    const struct {
        const char *name;
        int path, npot, samples, vidwidth, vidheight;
        std::vector<std::pair<const char *, const char *>> settings;
        int width, height, bloomtexw, bloomtexh, bloomw, bloomh;
        bool framebuffer, ghost;
        int colortype;
        int bloomafter;                    // r_bloom after the frame
    } cases[] = {
        {"defaults on GL2.0", RP_GL20, 1, 0, view_width, view_height, {}, 0, 0, 0, 0, 0, 0, false, false,
         0, 0},
        {"bloom with blur 0 is switched off", RP_GL20, 1, 0, view_width, view_height,
         {{"r_bloom", "1"}, {"r_bloom_blur", "0"}, {"r_motionblur", "1"}}, 0, 0, 0, 0, 0, 0, false, false, 0, 0},
        {"bloom at resolution 3 is switched off", RP_GL20, 1, 0, view_width, view_height,
         {{"r_bloom", "1"}, {"r_bloom_resolution", "3"}}, 0, 0, 0, 0, 0, 0, false, false, 0, 0},
        {"bloom without NPOT at 1024x768", RP_GL20, 0, 0, 1024, 768, {{"r_bloom", "1"}}, 1024, 1024, 512, 256,
         320, 240, false, false, TEXTYPE_COLORBUFFER, 1},
        {"bloom with NPOT", RP_GL20, 1, 0, view_width, view_height, {{"r_bloom", "1"}}, view_width, view_height,
         view_width, view_height, view_width, view_height, false, false, TEXTYPE_COLORBUFFER, 1},
        {"framebuffer", RP_GL20, 1, 0, view_width, view_height, {{"r_viewfbo", "1"}}, view_width, view_height, 0,
         0, 0, 0, true, false, TEXTYPE_COLORBUFFER, 0},
        {"half-float framebuffer", RP_GL20, 1, 0, view_width, view_height, {{"r_viewfbo", "2"}}, view_width,
         view_height, 0, 0, 0, 0, true, false, TEXTYPE_COLORBUFFER16F, 0},
        {"no framebuffer with multisampling", RP_GL20, 1, 4, view_width, view_height, {{"r_viewfbo", "1"}}, 0, 0,
         0, 0, 0, 0, false, false, 0, 0},
        {"framebuffer wants NPOT", RP_GL20, 0, 0, view_width, view_height, {{"r_viewfbo", "1"}}, 0, 0, 0, 0, 0,
         0, false, false, 0, 0},
        {"motion blur makes a ghost", RP_GL20, 1, 0, view_width, view_height, {{"r_motionblur", "1"}},
         view_width, view_height, 0, 0, 0, 0, false, true, TEXTYPE_COLORBUFFER, 0},
        {"saturation", RP_GL20, 0, 0, view_width, view_height, {{"r_glsl_saturation", "0.5"}}, 128, 64, 0, 0, 0,
         0, false, false, TEXTYPE_COLORBUFFER, 0},
        {"view scale", RP_GL20, 1, 0, view_width, view_height, {{"r_viewscale", "0.5"}}, view_width, view_height,
         0, 0, 0, 0, false, false, TEXTYPE_COLORBUFFER, 0},
        {"bloom on the rasteriser", RP_SOFT, 0, 0, view_width, view_height, {{"r_bloom", "1"}}, 128, 64, 128, 64,
         view_width, view_height, false, false, TEXTYPE_COLORBUFFER, 1},
        {"GL1.1 never makes targets", RP_GL11, 1, 0, view_width, view_height,
         {{"r_bloom", "1"}, {"r_viewfbo", "1"}}, 0, 0, 0, 0, 0, 0, false, false, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UsePath(c.path);
        vid.support.arb_texture_non_power_of_two = c.npot;
        vid.samples = c.samples;
        vid.width = c.vidwidth;
        vid.height = c.vidheight;
        r_refdef.view.rect_width = c.vidwidth;
        r_refdef.view.rect_height = c.vidheight;
        for (const auto &[name, value] : c.settings)
            Cvar_Set(name, value);
        Frame();
        EXPECT_EQ(r_fb.width, c.width);
        EXPECT_EQ(r_fb.height, c.height);
        EXPECT_EQ(r_fb.bloom_texture_width, c.bloomtexw);
        EXPECT_EQ(r_fb.bloom_texture_height, c.bloomtexh);
        EXPECT_EQ(r_fb.bloom_width, c.bloomw);
        EXPECT_EQ(r_fb.bloom_height, c.bloomh);
        EXPECT_EQ(r_fb.framebuffer != 0, c.framebuffer);
        EXPECT_EQ(r_fb.depth_texture != nullptr, c.framebuffer);
        EXPECT_EQ(r_fb.color_texture != nullptr, c.width != 0);
        EXPECT_EQ(r_fb.ghost_texture != nullptr, c.ghost);
        EXPECT_EQ(r_fb.bloom_textures[0] != nullptr, c.bloomtexw != 0);
        EXPECT_EQ(r_bloom.integer, c.bloomafter);
        if (c.width) {
            EXPECT_EQ(r_fb.color_type, c.colortype);
            // Corners (0,0) (1,0) (1,1) (0,1) of the 2D quad into the rendered part.
            const float scale = R_View_Scale();
            const float s = std::ceil(c.vidwidth * scale) / c.width, t = std::ceil(c.vidheight * scale) / c.height;
            const float o = c.framebuffer ? 1 - t : 0;
            const float want[8] = {0, t + o, s, t + o, s, o, 0, o};
            for (int i = 0; i < 8; ++i)
                EXPECT_NEAR(r_fb.screen_texcoords[i], want[i], 1e-6) << "coordinate " << i;
        }
        for (const auto &[name, value] : c.settings)
            Cvar_Set(name, Cvar_VariableDefString(name));
        vid.samples = 0;
        vid.width = view_width;
        vid.height = view_height;
        r_refdef.view.rect_width = view_width;
        r_refdef.view.rect_height = view_height;
        // Nothing wanted: the next frame frees them.
        Frame();
        EXPECT_EQ(r_fb.color_texture, nullptr);
    }
}

// Without screen textures only the view blend is drawn: a translucent quad
// over the whole view on every path.
TEST_F(ScreenTargets, PlainViewBlendIsATranslucentQuad)
{
    for (int path : {RP_GL11, RP_GL20}) {
        SCOPED_TRACE(path);
        UsePath(path);
        const float blend[4] = {1, 0, 0, 0.5f};
        std::copy(blend, blend + 4, r_refdef.screen_blend);
        Frame();
        ASSERT_EQ(r_fb.color_texture, nullptr);
        const std::vector<int> corner = Pixel(0, 0);
        EXPECT_NEAR(corner[2], 128, 2);
        EXPECT_NEAR(corner[1], 0, 2);
        // Over the white box: half white, half red.
        const std::vector<int> middle = Pixel(view_width / 2, view_height / 2);
        EXPECT_NEAR(middle[2], 255, 2);
        EXPECT_NEAR(middle[1], 128, 2);
        std::fill(r_refdef.screen_blend, r_refdef.screen_blend + 4, 0.0f);
    }
}

// The frame-time scale follows the last screen update's duration by steps
// of the step size, at most the step limit, between the minimum and 1.
TEST_F(ScreenTargets, FrameTimeScaleStepsTowardsTheTarget)
{
    With({{"r_viewscale_fpsscaling", "1"}}, [&] {
        const struct { double seconds; const char *stepmax; float scale; } steps[] = {
            {0.1, "1", 0.58f},             // 5 x (1/70 - 0.1) = -0.4286: -0.42 by 0.01 steps
            {0.1, "1", 0.16f},
            {0.1, "1", 0.0625f},           // below the minimum
            {0, "1", 0.1325f},             // 5 / 70 = 0.0714: +0.07
            {0, "0.05", 0.1825f},          // the step limit
            {0, "1", 0.2525f},
            {-1, "1", 1},                  // never above 1
        };
        for (const auto &step : steps) {
            SCOPED_TRACE(step.seconds);
            Cvar_Set("r_viewscale_fpsscaling_stepmax", step.stepmax);
            r_refdef.last_screen_seconds = step.seconds;
            Frame();
            EXPECT_NEAR(r_fpsscale, step.scale, 1e-5);
            EXPECT_NEAR(R_View_Scale(), std::sqrt(step.scale), 1e-5);
        }
    });
    Frame();
    EXPECT_EQ(r_fpsscale, 1);
}

// With a framebuffer the 3D view covers the scaled share of the pixels and
// the composite stretches it back; the fixed-function path keeps the whole
// viewport, with nothing to stretch.
TEST_F(ScreenTargets, ViewScaleRendersFewerPixelsAndTheCompositeStretches)
{
    vid.support.arb_texture_non_power_of_two = 1;
    Frame();
    const std::vector<std::uint8_t> full = ReadPixelsBGRA();
    With({{"r_viewscale", "0.5"}, {"r_viewfbo", "1"}}, [&] {
        Frame();
        ASSERT_NE(r_fb.framebuffer, 0);
        EXPECT_EQ(r_refdef.view.viewport.width, view_width / 2);
        EXPECT_EQ(r_refdef.view.viewport.height, view_height / 2);
        // The box edges land within a pixel of the full-size frame's: compare
        // each column's and row's coverage.
        const std::vector<std::uint8_t> scaled = ReadPixelsBGRA();
        int fullcount = 0, scaledcount = 0;
        for (std::size_t i = 0; i < full.size(); i += 4) {
            fullcount += full[i + 2] > 128;
            scaledcount += scaled[i + 2] > 128;
        }
        EXPECT_GT(fullcount, 0);
        EXPECT_NEAR(scaledcount, fullcount, fullcount * 0.35);
    });
    UsePath(RP_GL11);
    With({{"r_viewscale", "0.5"}}, [&] {
        Frame();
        EXPECT_EQ(R_View_Scale(), 1);
        EXPECT_EQ(r_refdef.view.viewport.width, view_width);
        EXPECT_EQ(r_refdef.view.viewport.height, view_height);
    });
}

// The colour exponent squares the bloom image once per pass: 1 runs none,
// 2 one, 3 two and anything from 32 up five.
TEST_F(ScreenTargets, BloomExponentPassesByExponent)
{
    vid.support.arb_texture_non_power_of_two = 1;
    const auto draws = [&](const char *exponent) {
        int count = 0;
        With({{"r_bloom", "1"}, {"r_bloom_colorexponent", exponent}}, [&] {
            Frame();
            count = r_refdef.counters[R_COUNTER_DRAWS];
            EXPECT_EQ(r_refdef.counters[R_COUNTER_BLOOM], 1);
        });
        return count;
    };
    const int base = draws("1");
    const struct { const char *exponent; int passes; } cases[] = {{"2", 1}, {"3", 2}, {"100", 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.exponent);
        EXPECT_EQ(draws(c.exponent) - base, c.passes);
    }
}

// One white pixel at the viewport's centre, cleared through a scissor.
void ScreenTargets_DrawPixel(render_entity_t *)
{
    const r_viewport_t &vp = r_refdef.view.viewport;
    const float white[4] = {1, 1, 1, 1};
    GL_Scissor(vp.x + vp.width / 2, vp.y + vp.height / 2, 1, 1);
    GL_ScissorTest(1);
    GL_Clear(GL_COLOR_BUFFER_BIT, white, 1, 0);
    GL_ScissorTest(0);
}

// The blurred bloom of one white pixel read back against a float
// convolution with the blur's weights: r = width x blur / 320 taps either
// side, each b (1 - x^2 / r^2), down then across, each pass clamped to 1 as
// the 8-bit target stores it. The bloom image is the view's size, so the
// bright copy moves the pixel to one texel unchanged.
TEST_F(ScreenTargets, BloomBlurMatchesTheWeightedConvolution)
{
    vid.support.arb_texture_non_power_of_two = 1;
    model.Draw = ScreenTargets_DrawPixel;
    for (int width : {80, 320}) {
        SCOPED_TRACE(width);
        const int height = width * 5 / 8;
        vid.width = r_refdef.view.rect_width = width;
        vid.height = r_refdef.view.rect_height = height;
        const std::string resolution = std::to_string(width);
        With({{"r_bloom", "1"}, {"r_viewfbo", "1"}, {"r_bloom_resolution", resolution.c_str()}}, [&] {
            Frame();
            ASSERT_NE(r_fb.bloom_framebuffers[0], 0);
            ASSERT_EQ(r_fb.bloom_width, width);
            const std::vector<std::uint8_t> bloom = TextureModule_Pixels(r_fb.bloom_textures[r_fb.bloom_index]);
            ASSERT_EQ(bloom.size(), std::size_t(width) * height * 4);
            const int r = width * 4 / 320;
            float b = std::sqrt(2.0f);
            if (r >= 1)
                b *= float((3 * r) / (2 * r - 1));
            b /= float(2 * r + 1);
            const auto weight = [&](int x) {
                return std::abs(x) > r ? 0.0f : (r >= 1 ? b * (1 - float(x * x) / float(r * r)) : b);
            };
            const int cx = width / 2, cy = height / 2;
            int worst = 0;
            for (int y = cy - r - 1; y <= cy + r + 1; ++y)
                for (int x = cx - r - 1; x <= cx + r + 1; ++x) {
                    const float down = std::min(1.0f, weight(y - cy));
                    const float want = 255 * std::min(1.0f, down * weight(x - cx));
                    const int got = bloom[(std::size_t(y) * width + x) * 4 + 2];
                    worst = std::max(worst, int(std::lround(std::fabs(got - want))));
                    EXPECT_NEAR(got, want, 2) << "texel " << x - cx << ", " << y - cy;
                }
            EXPECT_LE(worst, 2);
        });
    }
    vid.width = r_refdef.view.rect_width = view_width;
    vid.height = r_refdef.view.rect_height = view_height;
}

}  // namespace

namespace {

// The GL_Main start and shutdown clear the record: its framebuffer objects,
// which no texture pool holds, are deleted with it.
TEST_F(ScreenTargets, ClearingDeletesTheFramebuffers)
{
    vid.support.arb_texture_non_power_of_two = 1;
    Cvar_Set("r_viewfbo", "1");
    Cvar_Set("r_bloom", "1");
    Frame();
    const GLuint names[3] = {GLuint(r_fb.framebuffer), GLuint(r_fb.bloom_framebuffers[0]),
                             GLuint(r_fb.bloom_framebuffers[1])};
    for (GLuint name : names)
        ASSERT_TRUE(gl_entry.glIsFramebuffer(name)) << name;
    R_ScreenTargets_Clear();
    for (GLuint name : names)
        EXPECT_FALSE(gl_entry.glIsFramebuffer(name)) << name;
    EXPECT_EQ(r_fb.framebuffer, 0);
    Cvar_Set("r_viewfbo", "0");
    Cvar_Set("r_bloom", "0");
}

}  // namespace
