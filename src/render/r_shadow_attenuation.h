// r_shadow_attenuation.h - how a real-time light fades with distance: the
// attenuation function, its table for vertex lighting, the textures the
// fixed-function light modes sample and the matrices into their space.
#pragma once
#include "core/matrixlib.h"

constexpr int R_SHADOW_ATTENTABLESIZE = 257;   // 256 steps per unit of radius, then 0
// Texel coordinates reach slightly past the radius, so the outer texels are 0.
constexpr double R_SHADOW_ATTENSCALE = 1.0666666666666667;

// Light space [-1, 1] onto texture space [0, 1] on each axis.
constexpr mat4_t r_shadow_attenuation_xyz = {{
    {0.5f, 0, 0, 0.5f},
    {0, 0.5f, 0, 0.5f},
    {0, 0, 0.5f, 0.5f},
    {0, 0, 0, 1},
}};
// Light-space z onto the first coordinate, the other two fixed at the centre.
constexpr mat4_t r_shadow_attenuation_z = {{
    {0, 0, 0.5f, 0.5f},
    {0, 0, 0, 0.5f},
    {0, 0, 0, 0.5f},
    {0, 0, 0, 1},
}};

// The light's intensity at distance x (1 = the radius), 0..1; 0 from the
// radius on and for a quotient that is not a number.
double R_Shadow_Attenuation(double x, double linearscale, double dividebias);
// What a texel stores for x: the intensity in 1/256 steps, at most 255.
unsigned char R_Shadow_AttenuationTexel(double x, double linearscale, double dividebias);
// Builds r_shadow's table and its "attenuation1d", "attenuation2d" and (with
// with3d) "attenuation3d" in r_shadow's texture pool, for the stored
// attenuation parameters; the textures are none without a pool.
void R_Shadow_MakeAttenuation(bool with3d);
