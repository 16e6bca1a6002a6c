// vid_gamma.h - the gamma and colour-control settings from which the
// renderer's ramps are built.
#pragma once

struct cvar_t;

extern cvar_t v_gamma;
extern cvar_t v_brightness;
extern cvar_t v_contrastboost;
extern cvar_t v_contrast;
extern cvar_t v_color_enable;
extern cvar_t v_color_black_r, v_color_black_g, v_color_black_b;
extern cvar_t v_color_grey_r, v_color_grey_g, v_color_grey_b;
extern cvar_t v_color_white_r, v_color_white_g, v_color_white_b;
extern cvar_t v_glslgamma_2d;
extern cvar_t v_psycho;

// The settings the ramps were last computed from.
struct vid_gammastate_t {
    int colorenable = 0;
    float contrastboost = 0;
    float grey[3] = {};
    float white[3] = {};
    float black[3] = {};
    float gamma = 0;
    float contrast = 0;
    float brightness = 0;
};

extern vid_gammastate_t vid_gammastate;
extern int vid_gamma_serial;               // grows whenever the state changes, and every frame of v_psycho
extern int vid_gamma_trivial;              // 1 while the ramps would be the identity

// Registers the gamma and colour variables, in their order.
void VID_Gamma_RegisterVariables();
// Clamps the variables and recomputes the gamma state; each presented frame.
void VID_UpdateGamma();
// Red, green and blue ramps of n entries each, in that order, from the state.
void VID_BuildGammaRamps(unsigned short *ramps, int n);
// One colour through the current curve, unclamped.
void VID_ApplyGammaToColor(const float *rgb, float *out);
// One ramp of n entries over inputs 0 to prescale: contrast boost, then the
// inverse gamma, then scale and base; values that are not finite become 0.
void BuildGammaTable16(unsigned short *ramp, int n, float prescale, float gamma, float scale, float base,
                       float contrastboost);
// The same for bytes; an input whose boost denominator is 0 counts as 0.
void BuildGammaTable8(unsigned char *ramp, int n, float prescale, float gamma, float scale, float base,
                      float contrastboost);
