// r_shadow_prepass.h - the deferred lighting prepass: depth and normals of
// the scene, then every light as a box accumulating into two light buffers.
#pragma once

// The light volume: the cube from -1 to 1 in light space, 12 triangles
// over its 8 corners (corner i has x, y, z = +1 where bits 0, 1, 2 are set).
constexpr int R_SHADOW_LIGHTVOLUME_CORNERS = 8;
constexpr int R_SHADOW_LIGHTVOLUME_TRIANGLES = 12;
extern const float r_shadow_lightvolume_corners[R_SHADOW_LIGHTVOLUME_CORNERS][3];
extern const int r_shadow_lightvolume_elements[R_SHADOW_LIGHTVOLUME_TRIANGLES * 3];

// Clears the geometry targets and draws the world and the visible models'
// depth and normals into them, then clears the light buffers and draws
// every light of the frame's list into them.
void R_Shadow_DeferredPrepass();
// The current light's box into the light buffers: both, or the diffuse one
// alone when the light or r_shadow_gloss has no specular; shadowmapped
// samples its atlas block.
void R_Shadow_DrawDeferredLightVolume(int shadowmapped);
