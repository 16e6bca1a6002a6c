// r_shadow_lightmode.cpp - what each light render mode draws.
#include "render/r_shadow_lightmode.h"

void R_Shadow_RenderLighting(int, const model_surface_t *const *)
{
}

void R_Shadow_ShowVolumesMode()
{
}

void R_Shadow_ShowLightingMode(bool, bool)
{
}

void R_Shadow_EndLightPass()
{
}

void R_Shadow_VertexLightingPasses(int, int, int, const int *, const float[3], const float[3])
{
}
