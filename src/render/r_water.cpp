// r_water.cpp - water planes.
#include "render/r_water.h"

#include "render/r_screentargets.h"

void R_Water_PrepareFrame()
{
    r_fb.water.enabled = 0;
}

void R_Water_QueuePlane(const model_surface_t *)
{
}

void R_Water_ProcessPlanes(int, rtexture_t *, rtexture_t *)
{
}
