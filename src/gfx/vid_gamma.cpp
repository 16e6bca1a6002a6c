// vid_gamma.cpp - the gamma and colour-control variables.
#include "gfx/vid_gamma.h"

#include <cmath>
#include <cstdlib>

#include "client/client.h"
#include "core/cvar.h"
#include "gfx/vid.h"

constinit cvar_t v_gamma = {
    CVAR_SAVE, "v_gamma", "1",
    "inverse gamma correction value, a brightness effect that does not affect white or black, and tends to make the "
    "image grey and dull"};
constinit cvar_t v_brightness = {CVAR_SAVE, "v_brightness", "0",
                                 "brightness of black, useful for monitors that are too dark"};
constinit cvar_t v_contrastboost = {CVAR_SAVE, "v_contrastboost", "1",
                                    "by how much to multiply the contrast in dark areas (1 is no change)"};
constinit cvar_t v_contrast = {
    CVAR_SAVE, "v_contrast", "1",
    "brightness of white (values above 1 give a brighter image with increased color saturation, unlike v_gamma)"};
constinit cvar_t v_color_enable = {CVAR_SAVE, "v_color_enable", "0",
                                   "enables black-grey-white color correction curve controls"};
constinit cvar_t v_color_black_r = {CVAR_SAVE, "v_color_black_r", "0", "desired color of black"};
constinit cvar_t v_color_black_g = {CVAR_SAVE, "v_color_black_g", "0", "desired color of black"};
constinit cvar_t v_color_black_b = {CVAR_SAVE, "v_color_black_b", "0", "desired color of black"};
constinit cvar_t v_color_grey_r = {CVAR_SAVE, "v_color_grey_r", "0.5", "desired color of grey"};
constinit cvar_t v_color_grey_g = {CVAR_SAVE, "v_color_grey_g", "0.5", "desired color of grey"};
constinit cvar_t v_color_grey_b = {CVAR_SAVE, "v_color_grey_b", "0.5", "desired color of grey"};
constinit cvar_t v_color_white_r = {CVAR_SAVE, "v_color_white_r", "1", "desired color of white"};
constinit cvar_t v_color_white_g = {CVAR_SAVE, "v_color_white_g", "1", "desired color of white"};
constinit cvar_t v_color_white_b = {CVAR_SAVE, "v_color_white_b", "1", "desired color of white"};
constinit cvar_t v_glslgamma_2d = {CVAR_SAVE, "v_glslgamma_2d", "1", "applies GLSL gamma to 2d pictures (HUD, fonts)"};
constinit cvar_t v_psycho = {0, "v_psycho", "0", "cycles the colours of the screen, for those who miss the sixties"};

static cvar_t *const vid_gamma_variables[] = {
    &v_gamma,         &v_brightness,    &v_contrastboost, &v_contrast,      &v_color_enable,
    &v_color_black_r, &v_color_black_g, &v_color_black_b, &v_color_grey_r,  &v_color_grey_g,
    &v_color_grey_b,  &v_color_white_r, &v_color_white_g, &v_color_white_b, &v_glslgamma_2d,
    &v_psycho,
};

void VID_Gamma_RegisterVariables()
{
    for (cvar_t *var : vid_gamma_variables)
        Cvar_RegisterVariable(var);
}

constinit vid_gammastate_t vid_gammastate = {};
constinit int vid_gamma_serial = 0;
constinit int vid_gamma_trivial = 1;

// Colour cycling: per channel a phase, a speed and the time to its reversal.
struct vid_psychostate_t {
    float phase[3] = {};
    float speed[3] = {};
    float reversal[3] = {};               // seconds
    bool started = false;
};
static constinit vid_psychostate_t vid_psycho = {};

static cvar_t *const vid_gamma_black[3] = {&v_color_black_r, &v_color_black_g, &v_color_black_b};
static cvar_t *const vid_gamma_grey[3] = {&v_color_grey_r, &v_color_grey_g, &v_color_grey_b};
static cvar_t *const vid_gamma_white[3] = {&v_color_white_r, &v_color_white_g, &v_color_white_b};

// v = boost x / ((boost - 1) x + 1): steeper in the dark for boost above 1.
static double VID_ContrastBoost(double x, double boost)
{
    return boost * x / ((boost - 1) * x + 1);
}

template <typename T, int MAXVALUE>
static void BuildGammaTable(T *ramp, int n, float prescale, float gamma, float scale, float base, float boost,
                            bool zerodenominator)
{
    if (n < 1)
        return;
    const float step = prescale / float(n - 1);
    for (int i = 0; i < n; ++i) {
        const double x = double(i) * step;
        double v = zerodenominator && (boost - 1) * x + 1 == 0 ? 0 : VID_ContrastBoost(x, boost);
        v = std::pow(v, 1.0 / gamma) * scale + base;
        // Converting a value that is not finite to an integer is undefined.
        const double scaled = std::isfinite(v) ? v * MAXVALUE + 0.5 : 0;
        ramp[i] = T(scaled <= 0 ? 0 : scaled >= MAXVALUE ? MAXVALUE : int(scaled));
    }
}

void BuildGammaTable16(unsigned short *ramp, int n, float prescale, float gamma, float scale, float base,
                       float contrastboost)
{
    BuildGammaTable<unsigned short, 65535>(ramp, n, prescale, gamma, scale, base, contrastboost, false);
}

void BuildGammaTable8(unsigned char *ramp, int n, float prescale, float gamma, float scale, float base,
                      float contrastboost)
{
    BuildGammaTable<unsigned char, 255>(ramp, n, prescale, gamma, scale, base, contrastboost, true);
}

// The exponent that puts the output at input 0.5 on grey; a grey of 0 gives
// exponent 0 and so the limit curve, 0 below input 1.
static float VID_GreyGamma(float grey)
{
    return float(std::log(0.5) / std::log(double(grey)));
}

// Writes the variable back only when the clamp changes it.
static float VID_ClampVariable(cvar_t *var, float low, float high)
{
    const float value = var->value < low ? low : var->value >= high ? high : var->value;
    if (value != var->value)
        Cvar_SetValueQuick(var, value);
    return value;
}

static bool VID_GammaIsTrivial(const vid_gammastate_t &g)
{
    if (v_psycho.integer || g.contrastboost != 1 || vid.sRGB2D || vid.sRGB3D)
        return false;
    if (!g.colorenable)
        return g.gamma == 1 && g.contrast == 1 && g.brightness == 0;
    for (int c = 0; c < 3; ++c)
        if (g.black[c] != 0 || std::fabs(g.grey[c] - 0.5f) > 0.000001f || g.white[c] != 1)
            return false;
    return true;
}

static bool VID_GammaStateDiffers(const vid_gammastate_t &a, const vid_gammastate_t &b)
{
    bool differs = a.colorenable != b.colorenable || a.contrastboost != b.contrastboost || a.gamma != b.gamma ||
                   a.contrast != b.contrast || a.brightness != b.brightness;
    for (int c = 0; c < 3; ++c)
        differs |= a.grey[c] != b.grey[c] || a.white[c] != b.white[c] || a.black[c] != b.black[c];
    return differs;
}

void VID_UpdateGamma()
{
    vid_gammastate_t g;
    g.gamma = VID_ClampVariable(&v_gamma, 0.1f, 5);
    g.contrast = VID_ClampVariable(&v_contrast, 0.2f, 5);
    g.brightness = VID_ClampVariable(&v_brightness, -0.8f * g.contrast, 0.8f);
    for (int c = 0; c < 3; ++c) {
        g.black[c] = VID_ClampVariable(vid_gamma_black[c], 0, 0.8f);
        g.grey[c] = VID_ClampVariable(vid_gamma_grey[c], 0, 0.95f);
        g.white[c] = VID_ClampVariable(vid_gamma_white[c], 1, 5);
    }
    g.colorenable = v_color_enable.integer;
    g.contrastboost = v_contrastboost.value;
    vid_gamma_trivial = VID_GammaIsTrivial(g);
    if (VID_GammaStateDiffers(g, vid_gammastate) || v_psycho.integer)
        ++vid_gamma_serial;
    vid_gammastate = g;
}

static unsigned short VID_EncodeSRGB(unsigned short entry)
{
    float v = float(entry) / 65535.0f;
    v = v < 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 0.41666666f) - 0.055f;
    v = v < 0 ? 0 : v > 1 ? 1 : v;
    return static_cast<unsigned short>(std::floor(v * 65535.0f + 0.5f));
}

static float VID_PsychoRandom()
{
    return float((std::rand() + 0.5) / 2147483648.0);
}

static void VID_BuildPsychoRamps(unsigned short *ramps, int n)
{
    vid_psychostate_t &p = vid_psycho;
    if (!p.started) {
        p.started = true;
        for (int c = 0; c < 3; ++c) {
            p.phase[c] = VID_PsychoRandom();
            p.speed[c] = VID_PsychoRandom() < 0.5f ? 0.25f : -0.25f;
            p.reversal[c] = 1 + 7.2f * VID_PsychoRandom();
        }
    }
    const float frametime = float(cl.realframetime);
    for (int c = 0; c < 3; ++c) {
        p.reversal[c] -= frametime;
        if (p.reversal[c] < 0) {
            p.speed[c] = -p.speed[c];
            p.reversal[c] += 1 + 7.2f * VID_PsychoRandom();
        }
        const float phase = p.phase[c] + p.speed[c] * frametime;
        p.phase[c] = phase - std::floor(phase);
        for (int i = 0; i < n; ++i)
            ramps[c * n + i] = static_cast<unsigned short>(
                int(std::cos((p.phase[c] - 0.75f + float(i) * 1.5f / float(n)) * 2 * float(M_PI)) * 32767 + 32767));
    }
}

void VID_BuildGammaRamps(unsigned short *ramps, int n)
{
    if (v_psycho.integer) {
        VID_BuildPsychoRamps(ramps, n);
        return;
    }
    const vid_gammastate_t &g = vid_gammastate;
    for (int c = 0; c < 3; ++c) {
        if (g.colorenable)
            BuildGammaTable16(ramps + c * n, n, 1, VID_GreyGamma(g.grey[c]), g.white[c], g.black[c],
                              g.contrastboost);
        else
            BuildGammaTable16(ramps + c * n, n, 1, g.gamma, g.contrast, g.brightness, g.contrastboost);
    }
    if (vid.sRGB2D || vid.sRGB3D)
        for (int i = 0; i < 3 * n; ++i)
            ramps[i] = VID_EncodeSRGB(ramps[i]);
}

void VID_ApplyGammaToColor(const float *rgb, float *out)
{
    const vid_gammastate_t &g = vid_gammastate;
    for (int c = 0; c < 3; ++c) {
        const double v = VID_ContrastBoost(rgb[c], g.contrastboost);
        out[c] = g.colorenable ? float(g.white[c] * std::pow(v, 1.0 / VID_GreyGamma(g.grey[c])) + g.black[c])
                               : float(std::pow(v, 1.0 / g.gamma) * g.contrast + g.brightness);
    }
}
