// r_fog.h - the scene's height fog: the parameters the client sets, what
// each view derives from them (the mask table, its textures, the fog plane),
// and the fog mask at one point of the current surface.
#pragma once
#include <algorithm>
#include <cstddef>

constexpr std::size_t R_FOG_TEXTURENAME = 64;
constexpr int FOGMASKTABLEWIDTH = 1024;
constexpr int FOGATTENUATIONWIDTH = 256;

struct r_fog_t {
    float density = 0;                     // 0: no fog
    float red = 0, green = 0, blue = 0;
    float alpha = 1;                       // the most the fog hides
    float start = 0;                       // distances
    float end = 16384;
    float height = 1073741824;             // world z of the fog top
    float fadedepth = 128;                 // fog thins out over this above the top
    char heighttexturename[R_FOG_TEXTURENAME] = {};
};

// What R_Fog_UpdateFrame derives, once per view.
struct r_fogstate_t {
    int enabled = 0;
    int editionswitch = 0;                 // forced on by the edition's gl_fog variables
    float plane[4] = {};                   // normal (0, 0, 1), distance -height
    float plane_viewdist = 0;              // the eye's height over the fog top
    int view_above = 0;
    float height_fade = 0;                 // -0.5 / fade depth
    float color[3] = {};                   // times the view's brightness, 0..1
    float range = 0;
    float range_recip = 0;
    float masktable_multiplier = 0;        // table entries per unit of distance
    float masktable[FOGMASKTABLEWIDTH] = {};
    // The values of the last table build.
    float masktable_start = 0, masktable_alpha = 0, masktable_range = 0, masktable_density = 0;
    unsigned char *heighttexture_row = nullptr;    // the gradient image's first row, BGRA
    unsigned char *heighttable = nullptr;  // size x size, BGRA
    int heighttexture_size = 0;            // 0: none
    char heighttexture_loadedname[R_FOG_TEXTURENAME] = {};
    float fadedepth_recip = 0;
    float heighttexture_scale = 0;
};

extern r_fog_t &r_fog;                     // r_refdef.fog
extern r_fogstate_t &r_fogstate;           // r_refdef.fogstate

// Fog back to off with the defaults; in the edition with gl_fog variables
// those are reset first.
void R_Fog_ResetState();
// Validates the parameters and derives the view's fog state, rebuilding the
// table and the textures only when their inputs changed.
void R_Fog_UpdateFrame();
// Forgets the cached table inputs, the height image and both textures (the
// renderer's start), so the next fogged frame rebuilds them.
void R_Fog_ForgetCache();
// The share of a point's distance from the eye that lies in the fog: d is
// the point's height over the fog top, v the eye's, fade the height fade.
// A point level with the eye above the fog (a zero denominator) is unfogged,
// as every other point above the fog top is.
template <typename T>
inline T R_Fog_HeightFraction(T d, T v, T fade, bool viewabove)
{
    const T below = std::min(T(0), d);
    const T numerator = viewabove ? below : v;
    const T denominator = viewabove ? d - v : v - std::max(T(0), d);
    const T fraction = denominator != 0 ? numerator / denominator : T(0);
    return std::min(T(1), fade * (viewabove ? below : below + v)) * fraction;
}
// The fog mask (1 unfogged .. 0) at a point in the current surface's space.
float R_FogFactorAtPoint(const float *point);
// The height table for a gradient row of size pixels: texel (i, j) averages
// pixels min(i, j)..max(i, j), each channel truncated; out holds size² texels.
void R_Fog_BuildHeightTable(const unsigned char *row, int size, unsigned char *out);
