// r_texturesurface_debug.h - a texture surface list in the debugging
// colours of r_showsurfaces: the material's flat colour, its lighting
// alone, or surface, triangle and vertex order.
#pragma once

struct model_surface_t;

// The current material's flat colour: its skin frame's average, tinted by
// pants and shirt, alpha by the current alpha and the water alpha.
void R_ShowSurfaces_BaseColour(const struct texture_t *t, float colour[4]);
// The caller set the depth state.
void R_DrawTextureSurfaceList_ShowSurfaces(int numsurfaces, const model_surface_t *const *surfacelist,
                                           bool writedepth);
