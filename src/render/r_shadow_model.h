// r_shadow_model.h - model shadows: each shadow-casting model throws a shadow
// a fixed distance in one direction, by stencil volumes and one darkening
// quad, or through one orthographic block of the shadow-map atlas.
#pragma once

struct render_entity_t;

constexpr int R_SHADOW_MAXMODELSHADOWS = 1024;

// The frame's model-shadow casters.
struct r_modelshadows_t {
    render_entity_t *list[R_SHADOW_MAXMODELSHADOWS] = {};
    int count = 0;
    int mapdrawn = 0;                      // the atlas block was drawn this frame
};
extern r_modelshadows_t r_modelshadows;

// The model-shadow map of the atlas block the packing reserved, its
// parameters and texture matrix for the surface shaders; the atlas is bound.
void R_Shadow_DrawModelShadowMap();
