// r_shadow.cpp - the world light list and its attenuation settings.
#include "render/r_shadow.h"

#include <algorithm>

#include "core/cvar.h"

constinit cvar_t r_shadow_lightattenuationlinearscale = {0, "r_shadow_lightattenuationlinearscale", "2",
                                                         "changes attenuation texture generation"};
constinit cvar_t r_shadow_lightattenuationdividebias = {0, "r_shadow_lightattenuationdividebias", "1",
                                                        "changes attenuation texture generation"};

std::vector<r_worldlight_t> r_shadow_worldlights;

void R_Shadow_Init()
{
    Cvar_RegisterVariable(&r_shadow_lightattenuationlinearscale);
    Cvar_RegisterVariable(&r_shadow_lightattenuationdividebias);
}

int R_Shadow_GetWorldLightInfo(unsigned int index, float *origin, float *radius, float *color)
{
    if (index >= r_shadow_worldlights.size())
        return -1;
    const r_worldlight_t &light = r_shadow_worldlights[index];
    if (!light.used)
        return 0;
    std::copy_n(light.origin, 3, origin);
    *radius = light.radius;
    std::copy_n(light.color, 3, color);
    return 1;
}
