// r_stain.h - stains: soft coloured spheres painted into the stain maps of
// the world and of the brush-model entities, which flag the touched
// surfaces for a lightmap rebuild.
#pragma once

struct bsp_nodehead_t;
struct model_t;

constexpr float R_STAIN_MAXRADIUS = 1048576;   // 2^20: also the bound of a sample coordinate

// Base colour and the span to the second colour; alphas in units of 1.
struct r_staincolour_t {
    float base[4] = {};
    float delta[4] = {};
};

// Colours 0..255, alphas in sixty-fourths. Each stained sample takes a random
// colour between the two. Nothing happens for an origin or radius that is not
// finite, or a radius above R_STAIN_MAXRADIUS.
void R_Stain_Apply(const float origin[3], float radius, int red1, int green1, int blue1, int alpha1, int red2,
                   int green2, int blue2, int alpha2);
// The walk under R_Stain_Apply, the origin in the model's space.
void R_Stain_ApplyNode(const bsp_nodehead_t *node, model_t *model, const float origin[3],
                       const r_staincolour_t &colour, float radius);
