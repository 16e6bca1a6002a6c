// r_shadow_lightdraw.h - the world and entities drawn for the current light:
// lit, and as stencil or shadow-map casters.
#pragma once

struct render_entity_t;

// Makes the entity current with lighting and sets its light-space matrices
// and light origin in the surface state.
void R_Shadow_EntityToLightSpace(render_entity_t *ent);
void R_Shadow_DrawEntityLight(render_entity_t *ent);
void R_Shadow_DrawEntityShadow(render_entity_t *ent);
// The world's lit surfaces for the current light.
void R_Shadow_DrawWorldLight(int numsurfaces, const int *surfacelist, const unsigned char *lighttrispvs);
// The world's stencil shadow for the current light.
void R_Shadow_DrawWorldShadowVolume(int numsurfaces, const int *surfacelist, const unsigned char *trispvs);
