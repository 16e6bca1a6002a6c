// vid_gamma.cpp - the gamma and colour-control variables.
#include "gfx/vid_gamma.h"

#include "core/cvar.h"

// Holds the player's brightness, contrast and colour-curve settings and registers them from a
// single table. VID_Shared_Init triggers the registration, after the GL info variables and before
// the mode variables. The values are only defined here; no code below reads them.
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
// By its description this turns on the nine colour values that follow.
constinit cvar_t v_color_enable = {CVAR_SAVE, "v_color_enable", "0",
                                   "enables black-grey-white color correction curve controls"};
// The nine defaults put black at 0, grey at 0.5 and white at 1 in all three channels. Those points
// lie on a straight line, so as they stand they describe no change of colour.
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
// The only one of these variables without CVAR_SAVE, so it is not marked to be kept with the saved
// settings.
constinit cvar_t v_psycho = {0, "v_psycho", "0", "cycles the colours of the screen, for those who miss the sixties"};

// Both the list and the order of registration: a variable defined above needs an entry here to be
// registered.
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

void VID_UpdateGamma()
{
}
