// r_shadow_maps.h - the shadow-map atlas: its targets, the sides each light
// renders and the world's casters drawn into them.
#pragma once

struct rt_light_t;

extern int r_shadow_shadowmapside;         // the side being rendered, for the models' shadow-map slots

// Creates the missing atlas targets, enters shadow-map rendering and clears the atlas.
void R_Shadow_SetupShadowMapTargets();
// Viewport, scissor and culling of cube side s of the current light, in the
// block at (x, y) of cells size by size.
void R_Shadow_SetupShadowMapSide(int side, int size, int x, int y);
// The world's casters of the current side; sides (one mask per listed
// surface) may be null.
void R_Shadow_DrawWorldShadowMap(int numsurfaces, const int *surfacelist, const unsigned char *sides);
// The cube sides of the light that the view can see, for a granted side size.
int R_Shadow_ViewSideMask(const rt_light_t *rtlight, int size, int border);
