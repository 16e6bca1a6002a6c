// r_fog.h - the frame's fog parameters. No fog is drawn yet: the commands
// and the map's keys only set them.
#pragma once
#include <cstddef>

constexpr std::size_t R_FOG_TEXTURENAME = 64;

struct r_fog_t {
    float density = 0;                     // 0: no fog
    float red = 0, green = 0, blue = 0;
    float alpha = 1;
    float start = 0;                       // distances
    float end = 16384;
    float height = 1073741824;
    float fadedepth = 128;
    char heighttexturename[R_FOG_TEXTURENAME] = {};
};

extern r_fog_t &r_fog;                    // r_refdef.fog

// Fog back to off with the defaults.
void R_Fog_ResetState();
// Forgets the cached fog density and height image, so the next fogged frame
// rebuilds the fog tables and textures.
void R_Fog_ForgetCache();
