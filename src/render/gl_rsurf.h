// gl_rsurf.h - the operations loaders store in a model's slots: drawing for
// each pass, water planes, and the light and shadow callbacks of the
// real-time lights.
#pragma once

struct cvar_t;
struct model_t;
struct render_entity_t;
struct rt_light_t;

constexpr int R_MODEL_MAXBATCH = 8192;     // surfaces lit or drawn into a shadow map at once

extern cvar_t r_ambient;                   // brightens the map by r_ambient / 64
extern cvar_t r_z3bsp_renderskydepth;      // sky masking writes depth on third-format maps

// Registers the world surfaces' variables and commands; part of the renderer's start-up chain.
void R_WorldSurfaces_Init();

// The drawing, light and shadow slots of every map and mesh model.
void R_Mod_SetSurfaceSlots(model_t *mod);

// The passes; nothing for an entity without a model.
void R_Model_DrawSky(render_entity_t *ent);
void R_Model_Draw(render_entity_t *ent);
void R_Model_DrawDepth(render_entity_t *ent);
void R_Model_DrawDebug(render_entity_t *ent);
void R_Model_DrawPrepass(render_entity_t *ent);
// Hands the model's water, refracting, reflecting and camera surfaces to the
// frame's water planes (of the world, only those visible in the view).
void R_Model_AddWaterPlanes(render_entity_t *ent);

// Light and shadow callbacks. Positions and directions are in the entity's
// model space; a null direction means a point light at the origin.
// Appends the listed surfaces' volume to the compiling light's z-fail mesh.
void R_Model_CompileShadowVolume(render_entity_t *ent, const float *relativelightorigin,
                                 const float *relativelightdirection, float lightradius, int numsurfaces,
                                 const int *surfacelist);
// Draws the listed surfaces' stencil volume for the current light.
void R_Model_DrawShadowVolume(render_entity_t *ent, const float *relativelightorigin,
                              const float *relativelightdirection, float lightradius, int numsurfaces,
                              const int *surfacelist, const float *lightmins, const float *lightmaxs);
// Sorts the listed surfaces' casting triangles by cube side into the
// compiling light's shadow-map mesh and narrows its compiled side masks.
void R_Model_CompileShadowMap(render_entity_t *ent, const float *relativelightorigin,
                              const float *relativelightdirection, float lightradius, int numsurfaces,
                              const int *surfacelist);
// Draws the casters among the listed surfaces into one side of the current
// shadow map; surfacesides (or none) holds a side mask per listed surface.
void R_Model_DrawShadowMap(int side, render_entity_t *ent, const float *relativelightorigin,
                           const float *relativelightdirection, float lightradius, int numsurfaces,
                           const int *surfacelist, const unsigned char *surfacesides, const float *lightmins,
                           const float *lightmaxs);
// Lights the listed surfaces with the current light: opaque ones now,
// blended ones queued; the triangle bits are not read.
void R_Model_DrawLight(render_entity_t *ent, int numsurfaces, const int *surfacelist, const unsigned char *trispvs);
// The mesh queue's callback for a queued lit surface: a light pass of its own.
void R_Model_DrawLightTransparent_Callback(const void *entity, const rt_light_t *light, int numsurfaces,
                                           const int *surfacelist);
