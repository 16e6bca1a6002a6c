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

// Registers the gamma and colour variables, in their order.
void VID_Gamma_RegisterVariables();
// Recomputes the gamma state from the variables each presented frame; today
// no ramp is built from it, so it does nothing.
void VID_UpdateGamma();
