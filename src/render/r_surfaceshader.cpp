// r_surfaceshader.cpp - surface shader setup (being built: nothing is set up yet).
#include "render/r_surfaceshader.h"

int R_BlendFuncAllowances(int, int) { return BLENDALLOW_COLORMOD; }

void R_SetupShader_Surface(const float *, const float *, const float *, surface_pass_t, int,
                           const model_surface_t *const *, const water_plane_t *, bool) {}

void R_SetupShader_DeferredLight(const rt_light_t *) {}
