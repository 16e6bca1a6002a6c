// r_viewstate.h - the view's projection and the full GL state for drawing 3D
// or 2D over the view rectangle into a render target.
#pragma once

struct rtexture_t;

// Builds the view's viewport from its rectangle, field of view or box and
// clip distances, and makes it current with the render target. With
// allowclipplane the view's clip plane (when enabled) replaces the near plane.
void R_View_ApplyProjection(int allowclipplane, int framebuffer, rtexture_t *depthtexture,
                            rtexture_t *colortexture);
void R_View_SetupState3D(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture);
// 2D over the view rectangle: x runs 0..xscale to the right, y 0..yscale down.
void R_View_SetupState2D(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture, float xscale,
                         float yscale);
void R_View_SetupState2DUnscaled(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture);
