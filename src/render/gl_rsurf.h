// gl_rsurf.h - the drawing and lighting operations loaders store in a model's
// slots. The normal pass draws; the others do nothing yet.
#pragma once

struct cvar_t;
struct model_t;
struct render_entity_t;

extern cvar_t r_ambient;                   // brightens the map by r_ambient / 64
extern cvar_t r_z3bsp_renderskydepth;      // sky masking writes depth on third-format maps

// Registers the world surfaces' variables and commands; part of the renderer's start-up chain.
void R_WorldSurfaces_Init();

// The drawing and lighting slots of every map and mesh model.
void R_Mod_SetSurfaceSlots(model_t *mod);

void R_Mod_DrawSky(render_entity_t *ent);
void R_Mod_DrawAddWaterPlanes(render_entity_t *ent);
void R_Mod_Draw(render_entity_t *ent);
void R_Mod_DrawDepth(render_entity_t *ent);
void R_Mod_DrawDebug(render_entity_t *ent);
void R_Mod_DrawPrepass(render_entity_t *ent);
void R_Mod_CompileShadowVolume(render_entity_t *ent, const float *relativelightorigin,
                               const float *relativelightdirection, float lightradius, int numsurfaces,
                               const int *surfacelist);
void R_Mod_DrawShadowVolume(render_entity_t *ent, const float *relativelightorigin,
                            const float *relativelightdirection, float lightradius, int numsurfaces,
                            const int *surfacelist, const float *lightmins, const float *lightmaxs);
void R_Mod_CompileShadowMap(render_entity_t *ent, const float *relativelightorigin,
                            const float *relativelightdirection, float lightradius, int numsurfaces,
                            const int *surfacelist);
void R_Mod_DrawShadowMap(int side, render_entity_t *ent, const float *relativelightorigin,
                         const float *relativelightdirection, float lightradius, int numsurfaces,
                         const int *surfacelist, const unsigned char *surfacesides, const float *lightmins,
                         const float *lightmaxs);
void R_Mod_DrawLight(render_entity_t *ent, int numsurfaces, const int *surfacelist, const unsigned char *trispvs);
