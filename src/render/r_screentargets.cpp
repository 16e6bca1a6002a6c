// r_screentargets.cpp - the screen's render targets, water planes and
// post-processing, all still absent.
#include "render/r_screentargets.h"

constinit screen_targets_t r_fb = {};

void R_ScreenTargets_Clear()
{
    r_fb = {};
}

void R_ScreenTargets_Prepare()
{
}

float R_View_Scale()
{
    return 1;
}

void R_BlendView(int, rtexture_t *, rtexture_t *)
{
}

void R_HDR_AdaptExposure(const float *)
{
}

void R_Water_PrepareFrame()
{
    r_fb.water.enabled = 0;
}

void R_Water_ProcessPlanes(int, rtexture_t *, rtexture_t *)
{
}
