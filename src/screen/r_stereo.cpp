// r_stereo.cpp - the stereo switches.
#include "screen/r_stereo.h"

#include "core/cvar.h"

// Holds the stereo settings and the stereo switch, which starts at 0; R_Stereo_Active returns the
// switch as it stands, while R_Stereo_ColorMasking returns 0 whatever its state.
constinit cvar_t r_stereo_separation = {0, "r_stereo_separation", "4", "distance between the two eyes, in world units"};
constinit cvar_t r_stereo_angle = {0, "r_stereo_angle", "0", "angle between the two eyes' views, in degrees"};
constinit int r_stereo_active = 0;
constinit int r_stereo_side = 0;

void R_Stereo_Init()
{
    Cvar_RegisterVariable(&r_stereo_separation);
    Cvar_RegisterVariable(&r_stereo_angle);
}

int R_Stereo_Active()
{
    return r_stereo_active;
}

int R_Stereo_ColorMasking()
{
    return 0;
}
