// r_shadow_lightpass.h - the real-time light pass: the render-state helpers
// that open and close every light drawing, the lighting mode, one light drawn.
#pragma once

struct rt_light_t;

void R_Shadow_BeginLightPass();
// Back to the frame's render target and the neutral light state.
void R_Shadow_ResetRenderState();
void R_Shadow_SetupLightingMode(int stenciltest, int transparent, int shadowmapping, int noselfshadowpass);
// Draws one prepared light; nothing when its draw flag is clear.
void R_Shadow_RenderLight(rt_light_t *rtlight);
// Clears the stencil to 128 and counts it.
void R_Shadow_ClearLightStencil();
// The light's scissor rectangle into r_shadow.lightscissor, counted when
// smaller than the view; false when the light's box is off screen.
bool R_Shadow_SetupLightScissor(const rt_light_t *rtlight);
