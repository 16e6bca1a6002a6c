// r_bouncegrid.h - indirect light: photons shot from the real-time lights,
// their flight pieces splatted into a 3D grid the surface shaders sample.
#pragma once
#include <cstdint>

#include "core/matrixlib.h"

struct rtexture_t;

// Rebuilt from the variables at every update and compared byte for byte with
// the copy of the last computed update, so it must hold no padding.
struct bouncegrid_settings_t {
    int staticmode;
    int bounceanglediffuse;
    int directionalshading;
    int includedirectlighting;
    int blur;
    int normalizevectors;
    int floatcolors;                       // 0 8-bit, 1 half floats, 2 floats
    float dlightparticlemultiplier;
    int hitmodels;
    float lightradiusscale;
    int maxbounce;
    float lightpathsize_initial;           // cells
    float lightpathsize_conespread;        // cells per cell travelled
    float particlebounceintensity;
    float particleintensity;
    int maxphotons;
    float energyperphoton;
    float spacing[3];                      // cell size, world units
    int rng_type;
    int rng_seed;
    float bounceminimumintensity2;
};
static_assert(sizeof(bouncegrid_settings_t) == 92);

// One straight piece of a photon's flight, in grid units.
struct bouncegrid_lightpath_t {
    float start[3];                        // the end with the lower z
    float step[3];                         // one cell along the dominant axis
    float color[3];
    float direction[3];                    // unit, back towards the light; zero for no length
    float intensity;
    float width;                           // cells
    float widthgrowth;                     // per step
    int steps;                             // 0..1024
};

struct bouncegrid_state_t {
    int allowed = 0;                       // GL2.0 with 3D textures
    int allowdirectional = 0;              // GL2.0
    bouncegrid_settings_t settings = {};
    // What the surface shaders read.
    rtexture_t *texture = nullptr;         // none: no grid
    int directional = 0;
    mat4_t matrix;                         // world position to texture coordinates
    float intensity = 0;
    int createtexture = 0;
    double lastupdatetime = 0;
    int resolution[3] = {};
    float spacing[3] = {};
    float ispacing[3] = {};
    float mins[3] = {};
    float maxs[3] = {};
    float size[3] = {};                    // resolution x spacing
    int pixelsperband = 0;
    int pixelbands = 0;
    int numpixels = 0;
    int bytesperband = 0;
    float *blurpixels[2] = {};             // numpixels x 4 floats; the second only with blur
    int highpixels_index = 0;
    float *highpixels = nullptr;           // blurpixels[highpixels_index]
    unsigned char *u8pixels = nullptr;     // numpixels x 4 bytes
    std::uint16_t *fp16pixels = nullptr;   // numpixels x 4 halves
    bouncegrid_lightpath_t *lightpaths = nullptr;
    int numlightpaths = 0;
    int maxlightpaths = 0;
};

// The shadow module's start, shutdown and new-map work for the grid.
void R_BounceGrid_Start();
void R_BounceGrid_Shutdown();
void R_BounceGrid_NewMap();
// The texture's pool is about to go: the next update makes the grid anew.
void R_BounceGrid_ForgetTexture();
// Once per view: leaves the texture, its matrix, the directional flag and the
// intensity in the shadow module's state for the surface shaders.
void R_BounceGrid_Update();

// qsort order of light paths: by the z of their start.
int R_BounceGrid_CompareLightPaths(const void *a, const void *b);
// The mean of each interior cell and its two neighbours offset floats away,
// over every band of the current grid; border cells of dest are not written.
void R_BounceGrid_BlurAxis(const float *source, float *dest, int offset);
// A half float that keeps bright light bright: 65536 and above saturate to
// the largest finite half, not a number and values below 2^-15 give 0.
std::uint16_t R_BounceGrid_HalfFromFloat(float value);
// The 32-bit generator: three components in [-1, 1) from the state, advanced.
void R_BounceGrid_Random32Vector(std::uint32_t *state, float out[3]);
