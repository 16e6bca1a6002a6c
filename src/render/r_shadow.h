// r_shadow.h - real-time lights: the record a scene holds, the world's light
// list, light sampling at a point and the attenuation settings that tools
// computing light share with the renderer.
#pragma once
#include <vector>

#include "core/matrixlib.h"

struct cvar_t;

// Light-mode flags of a real-time light.
constexpr int LIGHTFLAG_NORMALMODE = 1;
constexpr int LIGHTFLAG_REALTIMEMODE = 2;

// Light kinds R_SampleLightingAtPoint adds up.
constexpr int LP_LIGHTMAP = 1;
constexpr int LP_RTWORLD = 2;
constexpr int LP_DYNLIGHT = 4;

// One real-time light as a scene hands it to the renderer.
struct rt_light_t {
    mat4_t matrix_lighttoworld;            // axes scaled by the radius
    float shadoworigin[3] = {};
    float radius = 0;
    float color[3] = {};
    int style = -1;
    char cubemapname[64] = {};
    int shadow = 0;
    float corona = 0;
    float coronasizescale = 0;
    float ambientscale = 0;
    float diffusescale = 0;
    float specularscale = 0;
    int flags = 0;                         // LIGHTFLAG_ bits
    int isstatic = 0;
};

extern cvar_t r_shadow_lightattenuationlinearscale;
extern cvar_t r_shadow_lightattenuationdividebias;

// One slot of the world light list.
struct r_worldlight_t {
    bool used = false;                     // false: an empty slot
    float origin[3] = {};
    float radius = 0;
    float color[3] = {};
};

extern std::vector<r_worldlight_t> r_shadow_worldlights;

// Registers the attenuation variables.
void R_Shadow_Init();
// Fills a light from its transform (axes scaled by the radius) and its
// parameters; cubemapname may be null.
void R_RTLight_InitFromParams(rt_light_t *rtlight, int isstatic, const mat4_t *matrix, const float color[3],
                              int style, const char *cubemapname, int shadow, float corona, float coronasizescale,
                              float ambientscale, float diffusescale, float specularscale, int flags);
// The light at a point: of the kinds asked (LP_ bits) only the world model's
// baked light is summed yet; the outputs are set, not added to.
void R_SampleLightingAtPoint(float ambient[3], float diffuse[3], float lightdir[3], const float point[3],
                             int kinds, float lightmapintensity, float ambientintensity);

// -1 past the end of the list, 0 for an empty slot, 1 with the light written.
int R_Shadow_GetWorldLightInfo(unsigned int index, float *origin, float *radius, float *color);
