// r_fog.cpp - the frame's fog parameters.
#include "render/r_fog.h"

#include "render/gl_rmain.h"

constinit r_fog_t &r_fog = r_refdef.fog;

void R_Fog_ResetState()
{
    r_fog = {};
}

// No fog table is built yet, so nothing is cached.
void R_Fog_ForgetCache()
{
}
