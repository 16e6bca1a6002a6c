// r_shadow.h - the world's real-time light list and the attenuation settings
// that tools computing light share with the renderer.
#pragma once
#include <vector>

struct cvar_t;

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

// -1 past the end of the list, 0 for an empty slot, 1 with the light written.
int R_Shadow_GetWorldLightInfo(unsigned int index, float *origin, float *radius, float *color);
