// r_fog.cpp - the frame's fog parameters.
#include "render/r_fog.h"

constinit r_fog_t r_fog = {};

void R_Fog_ResetState()
{
    r_fog = {};
}
