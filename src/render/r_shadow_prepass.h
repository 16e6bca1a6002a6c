// r_shadow_prepass.h - the deferred lighting prepass: depth and normals of
// the scene, then every light as a box accumulating into two light buffers.
#pragma once

// One light's box into the light buffers; shadowmapped samples its atlas block.
void R_Shadow_DrawDeferredLightVolume(int shadowmapped);
