// r_texturesurface.h - drawing a list of surfaces of the current entity
// with their resolved material.
#pragma once

struct model_surface_t;

// Unlit: the material's base texture modulated by one colour (an entity-lit
// material's ambient colour, else its base layer's), with the base layer's
// blend and depth mask, depth writes only when writedepth. A prepass and a
// material without layers draw nothing.
void R_DrawTextureSurfaceList(int numsurfaces, const model_surface_t *const *surfacelist, bool writedepth,
                              bool prepass);
