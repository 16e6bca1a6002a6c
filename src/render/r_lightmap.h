// r_lightmap.h - a surface's lightmap and deluxemap rebuilt from its light
// samples, the current light-style values and its stain map.
#pragma once

struct model_surface_t;
struct render_entity_t;

// Rebuilds the block of the surface (of the entity's brush model) in its
// lightmap texture, and in its deluxemap unless that is the flat normal map,
// and clears the surface's update flag.
void R_Lightmap_RebuildSurface(const render_entity_t *ent, const model_surface_t *surface);
// Forgets the rebuild's scratch buffer, whose memory goes with the client's
// permanent pool.
void R_Lightmap_ForgetScratch();
