// r_shadow.cpp - the world light list and its attenuation settings.
#include "render/r_shadow.h"

#include <algorithm>
#include <cstdio>

#include "core/cvar.h"
#include "render/r_scene.h"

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

void R_RTLight_InitFromParams(rt_light_t *rtlight, int isstatic, const mat4_t *matrix, const float color[3],
                              int style, const char *cubemapname, int shadow, float corona, float coronasizescale,
                              float ambientscale, float diffusescale, float specularscale, int flags)
{
    *rtlight = {};
    rtlight->matrix_lighttoworld = *matrix;
    Mat4_GetOrigin(matrix, rtlight->shadoworigin);
    rtlight->radius = Mat4_GetScale(matrix);
    std::copy_n(color, 3, rtlight->color);
    rtlight->style = style;
    std::snprintf(rtlight->cubemapname, sizeof(rtlight->cubemapname), "%s", cubemapname ? cubemapname : "");
    rtlight->shadow = shadow;
    rtlight->corona = corona;
    rtlight->coronasizescale = coronasizescale;
    rtlight->ambientscale = ambientscale;
    rtlight->diffusescale = diffusescale;
    rtlight->specularscale = specularscale;
    rtlight->flags = flags;
    rtlight->isstatic = isstatic;
}

void R_SampleLightingAtPoint(float ambient[3], float diffuse[3], float lightdir[3], const float point[3],
                             int kinds, float lightmapintensity, float)
{
    std::fill_n(ambient, 3, 0.0f);
    std::fill_n(diffuse, 3, 0.0f);
    std::fill_n(lightdir, 3, 0.0f);
    model_t *world = r_scene.worldmodel;
    if (!(kinds & LP_LIGHTMAP) || !world || !world->brush.LightPoint)
        return;
    world->brush.LightPoint(world, point, ambient, diffuse, lightdir);
    for (int i = 0; i < 3; i++) {
        ambient[i] *= lightmapintensity;
        diffuse[i] *= lightmapintensity;
    }
}
