// Gamma: the ramps against a double-precision reference, the clamps of the
// variables, the serial and the trivial flag, and the grey of the colour
// curve landing where it says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "gfx/vid.h"
#include "gfx/vid_gamma.h"

namespace {

// The ramp as the formula gives it, in doubles.
double Gamma_Reference(int i, int n, double prescale, double gamma, double scale, double base, double boost)
{
    // Dividing by n - 1 puts the last entry exactly at prescale, so n must be at least 2 here.
    const double x = i * (prescale / (n - 1));
    // The boost bends the curve but keeps 0 and 1 in place: with boost 3 an input of 0.5 becomes
    // 1.5 / 2 = 0.75, and boost 1 changes nothing. Gamma is applied next, then scale and base.
    const double v = std::pow(boost * x / ((boost - 1) * x + 1), 1 / gamma) * scale + base;
    return std::fmin(std::fmax(v, 0.0), 1.0);
}

TEST(BuildGammaTable, RampsFollowTheFormulaWithinOne)
{
    // The rows include results below 0 and above 1, which must be clamped, and a ramp of only 7
    // entries. In the fifth row a prescale of 0.5 and a scale of 2 cancel out.
    const struct { int n; float prescale, gamma, scale, base, boost; } cases[] = {
        {256, 1, 1, 1, 0, 1},   {256, 1, 2.2f, 1, 0, 1},     {256, 1, 0.5f, 1.5f, 0.1f, 1},
        {1024, 1, 1.3f, 1, -0.2f, 3}, {256, 0.5f, 1, 2, 0, 1}, {7, 1, 0.1f, 5, 0.8f, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.prescale << " " << c.gamma << " " << c.scale << " "
                                        << c.base << " " << c.boost);
        std::vector<unsigned short> ramp16(c.n);
        std::vector<unsigned char> ramp8(c.n);
        BuildGammaTable16(ramp16.data(), c.n, c.prescale, c.gamma, c.scale, c.base, c.boost);
        BuildGammaTable8(ramp8.data(), c.n, c.prescale, c.gamma, c.scale, c.base, c.boost);
        for (int i = 0; i < c.n; ++i) {
            const double v = Gamma_Reference(i, c.n, c.prescale, c.gamma, c.scale, c.base, c.boost);
            // One step of tolerance allows for the rounding and for single precision against the
            // doubles of the reference.
            ASSERT_NEAR(ramp16[i], v * 65535, 1) << "entry " << i;
            ASSERT_NEAR(ramp8[i], v * 255, 1) << "entry " << i;
        }
    }
    // The identity, exactly.
    unsigned short identity[256];
    BuildGammaTable16(identity, 256, 1, 1, 1, 0, 1);
    // 65535 / 255 is 257, so entry i must be exactly i * 257, with no tolerance.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(identity[i], int(std::lround(i * 65535.0 / 255))) << i;
}

TEST(BuildGammaTable, ValuesThatAreNotFiniteBecomeZero)
{
    // Boost 0 at input 1: 0 / 0. The byte ramp takes the input as 0 (so the
    // base); the 16-bit ramp's NaN becomes 0.
    unsigned short ramp16[2] = {1, 1};
    unsigned char ramp8[2] = {1, 1};
    BuildGammaTable16(ramp16, 2, 1, 1, 1, 0.5f, 0);
    BuildGammaTable8(ramp8, 2, 1, 1, 1, 0.5f, 0);
    EXPECT_EQ(ramp16[1], 0);
    // The base of 0.5 gives 127.5, which rounds up to 128.
    EXPECT_EQ(ramp8[1], 128);
    // A single entry: a step of 1 / 0.
    BuildGammaTable16(ramp16, 1, 1, 1, 1, 0, 1);
    EXPECT_EQ(ramp16[0], 0);
    BuildGammaTable16(ramp16, 0, 1, 1, 1, 0, 1);   // nothing written
    EXPECT_EQ(ramp16[0], 0);
}

class VIDGamma : public testing::Test {
    enginestate_guard_t engine_state;
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        VID_Gamma_RegisterVariables();
        // The state, serial and flag are globals that VID_UpdateGamma changes, so they are saved
        // before the first call and put back in TearDown.
        savedstate = vid_gammastate;
        savedserial = vid_gamma_serial;
        savedtrivial = vid_gamma_trivial;
        savedvid = vid;
        // With both sRGB flags off and the variables at their defaults, this update leaves the
        // trivial flag at 1, which the serial test takes as its starting point.
        vid.sRGB2D = vid.sRGB3D = 0;
        VID_UpdateGamma();
    }
    void TearDown() override
    {
        vid_gammastate = savedstate;
        vid_gamma_serial = savedserial;
        vid_gamma_trivial = savedtrivial;
        vid = savedvid;
    }
    vid_gammastate_t savedstate;
    int savedserial = 0, savedtrivial = 0;
    viddef_t savedvid;
};

TEST_F(VIDGamma, VariablesAreClampedAndWrittenBack)
{
    const struct { cvar_t *var; const char *set, *after; } cases[] = {
        {&v_gamma, "0", "0.1"},          {&v_gamma, "5", "5"},         {&v_gamma, "7", "5"},
        {&v_contrast, "10", "5"},        {&v_contrast, "0.1", "0.2"},  {&v_brightness, "-1", "-0.8"},
        {&v_brightness, "0.9", "0.8"},   {&v_color_black_g, "1", "0.8"}, {&v_color_grey_b, "-1", "0"},
        {&v_color_grey_r, "1", "0.95"},  {&v_color_white_g, "0.5", "1"}, {&v_color_white_b, "9", "5"},
        {&v_gamma, "1.5", "1.5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.var->name) + " " + c.set);
        Cvar_SetQuick(c.var, c.set);
        VID_UpdateGamma();
        EXPECT_FLOAT_EQ(c.var->value, float(std::atof(c.after)));
        // Back to the default, so that one case's value cannot shift another's limits: the
        // brightness floor depends on the contrast.
        Cvar_SetQuick(c.var, c.var->defstring);
    }
    // The brightness floor follows the contrast after its clamp.
    Cvar_SetQuick(&v_contrast, "0.5");
    // The floor is -0.8 times the contrast, so at contrast 0.5 a brightness of -1 stops at -0.4
    // instead of -0.8.
    Cvar_SetQuick(&v_brightness, "-1");
    VID_UpdateGamma();
    EXPECT_FLOAT_EQ(v_brightness.value, -0.4f);
}

TEST_F(VIDGamma, SerialCountsChangesAndTrivialMeansIdentity)
{
    EXPECT_EQ(vid_gamma_trivial, 1);
    const int serial = vid_gamma_serial;
    // An update with nothing changed must leave the serial alone. Below, two updates after one
    // change add just one.
    VID_UpdateGamma();
    EXPECT_EQ(vid_gamma_serial, serial);
    Cvar_SetQuick(&v_gamma, "1.2");
    VID_UpdateGamma();
    VID_UpdateGamma();
    EXPECT_EQ(vid_gamma_trivial, 0);
    EXPECT_EQ(vid_gamma_serial, serial + 1);
    Cvar_SetQuick(&v_gamma, "1");
    Cvar_SetQuick(&v_color_enable, "1");   // the curve's defaults are the identity too
    // Gamma and the colour switch changed together, but a single update sees both, so the serial
    // goes up by one.
    VID_UpdateGamma();
    EXPECT_EQ(vid_gamma_trivial, 1);
    EXPECT_EQ(vid_gamma_serial, serial + 2);
    // The comparison with the identity has a tolerance: grey off by 0.0000005 still counts as
    // trivial, while black at 0.01 does not.
    Cvar_SetQuick(&v_color_grey_g, "0.5000005");
    VID_UpdateGamma();
    EXPECT_EQ(vid_gamma_trivial, 1);
    Cvar_SetQuick(&v_color_black_r, "0.01");
    VID_UpdateGamma();
    EXPECT_EQ(vid_gamma_trivial, 0);
    Cvar_SetQuick(&v_color_black_r, "0");
    // The variables are back at the identity, so here sRGB output alone clears the flag.
    vid.sRGB3D = 1;
    VID_UpdateGamma();
    EXPECT_EQ(vid_gamma_trivial, 0);
    vid.sRGB3D = 0;
    Cvar_SetQuick(&v_psycho, "1");         // every frame counts
    const int before = vid_gamma_serial;
    VID_UpdateGamma();
    VID_UpdateGamma();
    EXPECT_EQ(vid_gamma_serial, before + 2);
    EXPECT_EQ(vid_gamma_trivial, 0);
}

// Grey is the curve's output at input 0.5; grey 0 is the limit curve, 0 below input 1.
TEST_F(VIDGamma, GreyIsTheOutputAtHalf)
{
    const struct { const char *grey; int low, half, high; } cases[] = {
        {"0.5", 0, 32768, 65535}, {"0.25", 0, 16384, 65535}, {"0.75", 0, 49151, 65535}, {"0", 0, 0, 65535},
    };
    Cvar_SetQuick(&v_color_enable, "1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.grey);
        Cvar_SetQuick(&v_color_grey_r, c.grey);
        Cvar_SetQuick(&v_color_grey_g, c.grey);
        Cvar_SetQuick(&v_color_grey_b, c.grey);
        VID_UpdateGamma();
        // Three entries per channel, the channels one after another, so the inputs are 0, 0.5 and
        // 1 and the middle entry is the grey. For grey 0.25 it is 0.25 * 65535, about 16384.
        unsigned short ramps[3 * 3];
        VID_BuildGammaRamps(ramps, 3);
        for (int channel = 0; channel < 3; ++channel) {
            EXPECT_NEAR(ramps[channel * 3 + 0], c.low, 1);
            EXPECT_NEAR(ramps[channel * 3 + 1], c.half, 1);
            EXPECT_NEAR(ramps[channel * 3 + 2], c.high, 1);
        }
        const float in[3] = {0.5f, 0.5f, 0.5f};
        float out[3];
        // The single-colour path must agree with the ramps, so the same input of 0.5 has to return
        // the grey itself.
        VID_ApplyGammaToColor(in, out);
        EXPECT_NEAR(out[0], std::atof(c.grey), 1e-5);
    }
}

TEST_F(VIDGamma, RampsWithoutColourControlAndInSRGB)
{
    Cvar_SetQuick(&v_gamma, "2");
    Cvar_SetQuick(&v_contrast, "0.9");
    Cvar_SetQuick(&v_brightness, "0.05");
    VID_UpdateGamma();
    std::vector<unsigned short> ramps(3 * 256);
    VID_BuildGammaRamps(ramps.data(), 256);
    // Without colour control the three channels are the same curve, so the index wraps at 256 and
    // each is held against one reference.
    for (int i = 0; i < 3 * 256; ++i)
        ASSERT_NEAR(ramps[i], Gamma_Reference(i % 256, 256, 1, 2, 0.9, 0.05, 1) * 65535, 1) << i;
    vid.sRGB2D = 1;
    VID_UpdateGamma();
    VID_BuildGammaRamps(ramps.data(), 256);
    for (int i = 0; i < 256; ++i) {
        const double v = Gamma_Reference(i, 256, 1, 2, 0.9, 0.05, 1);
        // The sRGB encoding: a straight line near black, a power curve above it. It is applied to
        // the finished, clamped value, after gamma, contrast and brightness.
        const double encoded = v < 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
        ASSERT_NEAR(ramps[i], encoded * 65535, 1) << i;
    }
}

// Colour cycling: each channel a cosine of period n / 1.5 over the ramp,
// standing still over no time and moving a quarter cycle a second.
TEST_F(VIDGamma, PsychoRampsAreMovingCosines)
{
    constexpr int n = 300;                 // the cosine's period: 200 entries
    const double savedtime = cl.realframetime;
    Cvar_SetQuick(&v_psycho, "1");
    VID_UpdateGamma();
    std::vector<unsigned short> first(3 * n), again(3 * n), moved(3 * n);
    cl.realframetime = 0;
    VID_BuildGammaRamps(first.data(), n);
    VID_BuildGammaRamps(again.data(), n);
    cl.realframetime = 0.5;                // an eighth of a cycle: 25 entries
    VID_BuildGammaRamps(moved.data(), n);
    // Restored before the first check, because a failing ASSERT leaves the test at once and
    // TearDown does not touch this value.
    cl.realframetime = savedtime;
    EXPECT_EQ(first, again);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        const unsigned short *ramp = first.data() + c * n, *next = moved.data() + c * n;
        int forward = 0, backward = 0;
        // Stops 200 entries before the end so that the partner one full period on is still inside
        // the ramp.
        for (int i = 0; i < n - 200; ++i)
            ASSERT_NEAR(ramp[i], ramp[i + 200], 2) << i;
        // The shift may go either way, so both directions are counted, and the bounds keep i - 25
        // and i + 25 inside the ramp. One direction has to match at each of the 250 entries; a few
        // chance matches are not enough.
        for (int i = 25; i < n - 25; ++i) {
            forward += std::abs(next[i] - ramp[i + 25]) <= 2;
            backward += std::abs(next[i] - ramp[i - 25]) <= 2;
        }
        EXPECT_EQ(std::max(forward, backward), n - 50);
    }
}

} // namespace
