// Post-processing on Mesa: the composite's permutation bits and uniforms,
// the motion blur's opacity and ghost, and the eye adaptation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "fixtures/view_frame.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/vid.h"
#include "gfx/vid_gamma.h"
#include "render/gl_rmain.h"
#include "render/r_glsl.h"
#include "render/r_hdr.h"
#include "render/r_main_cvars.h"
#include "render/r_screentargets.h"
#include "softrast/vxsoftrast.h"

namespace {

constexpr int view_width = 64;
constexpr int view_height = 48;

class BlendView : public ViewFrameTest {
protected:
    BlendView() : ViewFrameTest(view_width, view_height) {}
    void SetUp() override
    {
        ViewFrameTest::SetUp();
        if (HasFatalFailure())
            return;
        if (!vid.maxtexturesize_2d)
            vid.maxtexturesize_2d = 4096;
        vid.support.arb_texture_non_power_of_two = 1;
    }
    void TearDown() override
    {
        vid_gamma_trivial = 1;
        std::fill(r_refdef.screen_blend, r_refdef.screen_blend + 4, 0.0f);
        ViewFrameTest::TearDown();
    }
    static void Set(std::initializer_list<std::pair<const char *, const char *>> settings)
    {
        for (const auto &[name, value] : settings)
            Cvar_Set(name, value);
    }
    static void Reset(std::initializer_list<std::pair<const char *, const char *>> settings)
    {
        for (const auto &[name, value] : settings)
            Cvar_Set(name, Cvar_VariableDefString(name));
    }
    // A white wall over the whole view, or nothing.
    void Wall(bool white)
    {
        const float mins[3] = {10, -100, -100}, maxs[3] = {11, 100, 100};
        SetBoxes(white ? 1 : 0, mins, maxs);
    }
};

// Each composite option sets its permutation bit, on the GLSL path and on
// the rasteriser.
TEST_F(BlendView, CompositePermutationBitsFollowTheOptions)
{
    const struct { const char *name; const char *var, *value; float tint; int gamma; std::uint32_t bits; } cases[] = {
        {"none", "r_viewscale", "0.99", 0, 1, 0},
        {"bloom", "r_bloom", "1", 0, 1, 0x1000},
        {"view tint", "r_viewscale", "0.99", 0.25f, 1, 0x4},
        {"gamma ramps", "r_viewscale", "1", 0, 0, 0x200},
        {"post-processing", "r_glsl_postprocess", "1", 0, 1, 0x4000},
        {"saturation", "r_glsl_saturation", "0.5", 0, 1, 0x10},
    };
    for (int path : {RP_GL20, RP_SOFT}) {
        UsePath(path);
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << path << " " << c.name);
            Set({{c.var, c.value}});
            r_refdef.screen_blend[3] = c.tint;
            vid_gamma_trivial = c.gamma;
            Frame();
            ASSERT_NE(r_fb.color_texture, nullptr);
            if (path == RP_SOFT) {
                EXPECT_EQ(vxsoft.shadermode, int(SHADERMODE_POSTPROCESS));
                EXPECT_EQ(vxsoft.shaderpermutation, c.bits);
            } else {
                ASSERT_NE(r_glsl_permutation, nullptr);
                EXPECT_EQ(r_glsl_permutation->mode, SHADERMODE_POSTPROCESS);
                EXPECT_EQ(std::uint32_t(r_glsl_permutation->permutation), c.bits);
            }
            Reset({{c.var, c.value}});
            r_refdef.screen_blend[3] = 0;
            vid_gamma_trivial = 1;
        }
    }
}

// The values the composite sends: by name to the program, by slot to the
// rasteriser; user vectors read as four numbers, missing ones and disabled
// vectors 0.
TEST_F(BlendView, CompositeSendsItsUniforms)
{
    const std::initializer_list<std::pair<const char *, const char *>> settings = {
        {"r_glsl_postprocess", "1"}, {"r_bloom", "1"}, {"r_bloom_colorsubtract", "0.25"},
        {"r_glsl_saturation", "0.5"}, {"r_glsl_postprocess_uservec1", "0.1 0.2 0.3 0.4"},
        {"r_glsl_postprocess_uservec2", "0.5"}, {"r_glsl_postprocess_uservec3", "1 1 1 1"},
        {"r_glsl_postprocess_uservec3_enable", "0"}, {"r_glsl_postprocess_uservec4", "0 0 0 0.75"}};
    const float tint[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    struct expected_t { const char *name; int slot; std::vector<float> value; };
    // Pixel size is of the screen textures: powers of two on the rasteriser.
    const auto expected = [] { return std::vector<expected_t>{
        {"ViewTintColor", 69, {0.2f, 0.4f, 0.6f, 0.8f}},
        {"PixelSize", 53, {1.0f / r_fb.width, 1.0f / r_fb.height}},
        {"UserVec1", 65, {0.1f, 0.2f, 0.3f, 0.4f}},
        {"UserVec2", 66, {0.5f, 0, 0, 0}},
        {"UserVec3", 67, {0, 0, 0, 0}},
        {"UserVec4", 68, {0, 0, 0, 0.75f}},
        {"Saturation", 58, {0.5f}},
        {"PixelToScreenTexCoord", 94, {1.0f / view_width, 1.0f / view_height}},
        {"BloomColorSubtract", 103, {0.25f, 0.25f, 0.25f, 0}},
    }; };
    for (int path : {RP_GL20, RP_SOFT}) {
        SCOPED_TRACE(path);
        UsePath(path);
        Set(settings);
        std::copy(tint, tint + 4, r_refdef.screen_blend);
        Frame();
        int found = 0;
        for (const expected_t &e : expected()) {
            SCOPED_TRACE(e.name);
            float got[4] = {};
            if (path == RP_SOFT) {
                std::copy(vxsoft.uniform4f + 4 * e.slot, vxsoft.uniform4f + 4 * e.slot + 4, got);
            } else {
                const GLuint program = r_glsl_permutation->program;
                const GLint loc = gl_entry.glGetUniformLocation(program, e.name);
                if (loc < 0)
                    continue;          // this permutation has no such uniform
                gl_entry.glGetUniformfv(program, loc, got);
            }
            ++found;
            for (std::size_t i = 0; i < e.value.size(); ++i)
                EXPECT_NEAR(got[i], e.value[i], 1e-6) << "component " << i;
        }
        EXPECT_GE(found, 4);
        if (path == RP_SOFT) {
            EXPECT_FLOAT_EQ(vxsoft.uniform4f[4 * 30], float(cl.time));
            // The 2D quad's matrices: four slots each from 86 and 90.
            EXPECT_EQ(std::memcmp(vxsoft.uniform4f + 4 * 86, gl_matrices.modelviewprojectionmatrix, 64), 0);
            EXPECT_EQ(std::memcmp(vxsoft.uniform4f + 4 * 90, gl_matrices.modelviewmatrix, 64), 0);
        }
        Reset(settings);
        std::fill(r_refdef.screen_blend, r_refdef.screen_blend + 4, 0.0f);
    }
}

// The blur's opacity from speed, turning, damage and frame time, as a
// reference computes it; the speed is smoothed across frames.
TEST_F(BlendView, MotionBlurAlphaFromSpeedTurnAndFrameTime)
{
    Set({{"r_motionblur", "1"}, {"r_motionblur_randomize", "0"}});
    double smoothed = 0;
    float oldangles[3] = {};
    const auto reference = [&](float speed, const float *angles, double dt, float motion, float damage, float percent) {
        const float v = std::clamp((speed - 400) / 400.0f, 0.0f, 1.0f);
        const double turn = std::fabs(std::hypot(angles[0], angles[1], angles[2]) -
                                      std::hypot(oldangles[0], oldangles[1], oldangles[2]));
        const float m = std::clamp(float(10 * turn) / 50.0f, 0.0f, 1.0f);
        const double l = std::clamp(dt / 0.1, 0.0, 1.0);
        smoothed = (1 - l) * smoothed + l * (v + 2 * m);
        std::copy(angles, angles + 3, oldangles);
        const double a = 1 - std::exp(-(damage * percent / 1600 + motion * (0.5 * smoothed + 0.5) / 80) /
                                      std::max(0.0001, dt));
        return std::clamp(a, 0.0, 0.9);
    };
    const struct { float speed; float angles[3]; double dt; const char *motion, *damage; float percent; } frames[] = {
        {0, {0, 0, 0}, 0.1, "1", "0", 0},          // primes the previous angles
        {600, {0, 0, 0}, 0.1, "1", "0", 0},
        {0, {0, 3, 0}, 0.05, "1", "0", 0},         // turning, half-smoothed
        {1000, {0, 3, 0}, 0.2, "1", "0", 0},
        {1000, {0, 3, 0}, 0.1, "20", "0", 0},      // limited to the maximum
        {0, {0, 3, 0}, 0.1, "0", "1", 40},         // damage alone
    };
    for (const auto &f : frames) {
        SCOPED_TRACE(testing::Message() << f.speed << " " << f.angles[1] << " " << f.dt << " " << f.motion);
        Set({{"r_motionblur", f.motion}, {"r_damageblur", f.damage}});
        cl.movement_velocity[0] = f.speed;
        std::copy(f.angles, f.angles + 3, cl.viewangles);
        cl.oldtime = cl.time;
        cl.time += f.dt;
        cl.damage_cshift_percent = f.percent;
        Frame();
        ASSERT_NE(r_fb.ghost_texture, nullptr);
        EXPECT_NEAR(cl.motionbluralpha, reference(f.speed, f.angles, f.dt, std::stof(f.motion),
                                                  std::stof(f.damage), f.percent), 1e-5);
    }
    // The jitter: one draw of rand, scaling by 1 - q + 2 q u.
    Set({{"r_motionblur", "1"}, {"r_damageblur", "0"}, {"r_motionblur_randomize", "0.5"}});
    cl.movement_velocity[0] = 0;
    cl.oldtime = cl.time;
    cl.time += 0.1;
    std::srand(7);
    const double u = (double(std::rand()) + 0.5) / 2147483648.0;
    const double want = reference(0, cl.viewangles, 0.1, 1, 0, 0) * (1 - 0.5 + u);
    std::srand(7);
    Frame();
    EXPECT_NEAR(cl.motionbluralpha, std::min(want, 0.9), 1e-5);
    Reset({{"r_motionblur", ""}, {"r_damageblur", ""}, {"r_motionblur_randomize", ""}});
    cl.damage_cshift_percent = 0;
}

// A white frame then a black one: the ghost of the white shows at the
// blur's opacity, with and without a framebuffer. During an environment
// capture no ghost is drawn, but the ghost still takes the frame.
TEST_F(BlendView, GhostShowsThePreviousFrameAtTheBlurOpacity)
{
    Set({{"r_motionblur", "10"}, {"r_motionblur_randomize", "0"}});
    cl.movement_velocity[0] = 0;
    const double alpha = 1 - std::exp(-(10 * 0.5 / 80) / 0.1);
    const auto step = [&](bool white) {
        Wall(white);
        cl.oldtime = cl.time;
        cl.time += 0.1;
        Frame();
        // Each frame ends as the window's swap would end it: llvmpipe was seen
        // sampling the ghost of two frames back without it.
        gl_entry.glFinish();
    };
    for (const char *fbo : {"0", "1"}) {
        SCOPED_TRACE(testing::Message() << "r_viewfbo " << fbo);
        Set({{"r_viewfbo", fbo}});
        step(true);
        step(true);
        EXPECT_NEAR(Pixel(1, 1)[2], 255, 2);
        step(false);
        EXPECT_NEAR(cl.motionbluralpha, alpha, 1e-5);
        EXPECT_NEAR(Pixel(1, 1)[2], 255 * alpha, 2);
        EXPECT_NEAR(Pixel(view_width - 2, view_height - 2)[1], 255 * alpha, 2);
        // Capturing: the white ghost is not drawn, but replaced by black.
        step(true);
        step(true);
        r_refdef.capturing_envmap = 1;
        step(false);
        EXPECT_NEAR(Pixel(1, 1)[2], 0, 2);
        r_refdef.capturing_envmap = 0;
        step(false);
        EXPECT_NEAR(Pixel(1, 1)[2], 0, 2);
    }
    Reset({{"r_motionblur", ""}, {"r_motionblur_randomize", ""}, {"r_viewfbo", ""}});
}

// The light the test world gives at every point: ambient (a, a, a), and
// diffuse (d, d, d) along +x.
float hdr_ambient = 0, hdr_diffuse = 0;
void BlendView_LightPoint(model_t *, const float *, float *ambient, float *diffuse, float *dir)
{
    std::fill_n(ambient, 3, hdr_ambient);
    std::fill_n(diffuse, 3, hdr_diffuse);
    dir[0] = 1;
    dir[1] = dir[2] = 0;
}

// The exposure's goal from the light around the eye, its clamps and fade
// rates, the threshold below which it stays, and 1 again when off.
TEST_F(BlendView, ExposureAdaptsWithinItsLimitsAndRates)
{
    model_t world = {};
    unsigned char lightdata[3] = {};
    world.brush.z1.lightdata = lightdata;  // the light point is asked only of a world with light data
    world.brush.LightPoint = BlendView_LightPoint;
    r_refdef.scene.world_model = &world;
    r_refdef.scene.lightmap_brightness = 1;
    r_refdef.view.axis_forward[0] = 1;
    cl.realframetime = 1;
    Set({{"r_hdr_irisadaptation", "1"}});
    const float sqrt3 = std::sqrt(3.0f);
    const struct { const char *name; float ambient, diffuse; const char *fadeup; float before, after; } cases[] = {
        // goal 2 / (7 sqrt3 a / 7): a = 1 / sqrt3 gives 2.
        {"fade up by 0.1 a second", 1 / sqrt3, 0, "0.1", 1, 1.1f},
        {"goal reached", 1 / sqrt3, 0, "10", 1.1f, 2},
        // The sampled ambient is a + (0.5 - 0.333) d: a = 0.833 d leaves it d.
        {"diffuse along the view counts", 0.833f * 0.5f / sqrt3, 0.5f / sqrt3, "10", 1.5f, 2},
        {"no light: the maximum", 0, 0, "10", 2, 4},
        {"bright light: the minimum, faded down by 0.5", 100, 0, "10", 4, 3.5f},
        {"below the threshold: unchanged", 100, 0, "10", 0.50005f, 0.50005f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hdr_ambient = c.ambient;
        hdr_diffuse = c.diffuse;
        Cvar_Set("r_hdr_irisadaptation_fade_up", c.fadeup);
        Cvar_SetValue("r_hdr_irisadaptation_value", c.before);
        const float origin[3] = {};
        R_HDR_AdaptExposure(origin);
        EXPECT_NEAR(r_hdr_irisadaptation_value.value, c.after, 1e-4);
    }
    Set({{"r_hdr_irisadaptation", "0"}, {"r_hdr_irisadaptation_value", "3"}});
    const float origin[3] = {};
    R_HDR_AdaptExposure(origin);
    EXPECT_EQ(r_hdr_irisadaptation_value.value, 1);
    r_refdef.scene.world_model = nullptr;
    Reset({{"r_hdr_irisadaptation", ""}, {"r_hdr_irisadaptation_fade_up", ""}});
}

}  // namespace
