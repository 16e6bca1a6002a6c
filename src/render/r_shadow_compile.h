// r_shadow_compile.h - a static light's world data found once instead of
// every frame, and the planes outside which nothing casts a visible shadow.
#pragma once

struct rt_light_t;

// R_RTLight_Compile is declared with the light record (r_shadow.h).

// The light's caster culling planes (0 to 5) from the current view: the
// region holding the light and the view's frustum.
void R_Shadow_ComputeCasterCullingPlanes(rt_light_t *rtlight);
