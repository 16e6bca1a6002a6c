// r_shadow_lightpass.cpp - the real-time light pass.
#include "render/r_shadow_lightpass.h"

#include "render/r_shadow.h"

void R_Shadow_BeginLightPass()
{
}

void R_Shadow_ResetRenderState()
{
}

void R_Shadow_SetupLightingMode(int, int, int, int)
{
}

void R_Shadow_RenderLight(rt_light_t *)
{
}

bool R_Shadow_SetupLightScissor(const rt_light_t *)
{
    return true;
}

void R_Shadow_ClearLightStencil()
{
}

void R_Shadow_RenderAllLights()
{
}
