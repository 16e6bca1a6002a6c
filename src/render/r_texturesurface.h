// r_texturesurface.h - drawing a list of surfaces of the current entity
// that share one resolved material, and the route of its transparent
// surfaces through the mesh queue.
#pragma once
#include "render/r_meshqueue.h"

struct model_surface_t;
struct rt_light_t;

// The entity must be current and its material resolved into the surface
// state's current texture, with the lightmap textures of the list set.
// Debugging colours, the shader paths (one shader setup per batch, water
// surfaces in runs of one water plane) or the fixed-function layers.
void R_DrawTextureSurfaceList(int numsurfaces, const model_surface_t *const *surfacelist, bool writedepth,
                              bool prepass);
// Queues each surface as a transparent draw at its sort point.
void R_Surfaces_QueueTransparent(int numsurfaces, const model_surface_t *const *surfacelist);
// The same, handed back to another callback.
void R_Surfaces_QueueTransparentDraws(int numsurfaces, const model_surface_t *const *surfacelist,
                                      meshqueue_draw_t callback);
// Where and in which queue category a transparent surface of the current
// entity sorts: the point in world space, category 0, 1 (by distance) or 2.
void R_Surfaces_TransparentSortPoint(const model_surface_t *surface, float out[3]);
int R_Surfaces_TransparentCategory();
// The mesh queue's callback: at most 256 surface numbers of the entity's model.
void R_Surfaces_DrawQueued(const void *entity, const rt_light_t *light, int numsurfaces, const int *surfaces);
// The length of the run that starts the list: surfaces with its texture
// (and, with bylightmap, its lightmap texture), at most limit.
int R_Surfaces_RunLength(const model_surface_t *const *surfaces, int count, int limit, bool bylightmap);
// The run's lightmap and deluxe-map textures from its first surface, or none.
void R_Surfaces_SetRunLightmaps(const model_surface_t *first, bool lightmaps);
// The frame's water plane with the current material's camera entity that
// the surface's vertices lie closest to, or -1.
int R_Water_PlaneIndexForSurface(const model_surface_t *surface);
