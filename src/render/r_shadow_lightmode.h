// r_shadow_lightmode.h - the light render mode and what each mode draws: lit
// batches, fixed-function vertex lighting passes and the debug views.
#pragma once

struct model_surface_t;

// What the current light drawing is for.
enum lightrendermode_t : int {
    LIGHTRENDERMODE_NONE = 0,
    LIGHTRENDERMODE_ZPASS_STENCIL = 1,
    LIGHTRENDERMODE_ZPASS_SEPARATESTENCIL = 2,
    LIGHTRENDERMODE_ZPASS_TWOSIDEDSTENCIL = 3,
    LIGHTRENDERMODE_ZFAIL_STENCIL = 4,
    LIGHTRENDERMODE_ZFAIL_SEPARATESTENCIL = 5,
    LIGHTRENDERMODE_ZFAIL_TWOSIDEDSTENCIL = 6,
    LIGHTRENDERMODE_VERTEX = 7,
    LIGHTRENDERMODE_VERTEX_ATTEN2D = 8,
    LIGHTRENDERMODE_VERTEX_ATTEN2D1D = 9,
    LIGHTRENDERMODE_VERTEX_ATTEN3D = 10,
    LIGHTRENDERMODE_SHADER = 11,
    LIGHTRENDERMODE_SHOWVOLUMES = 12,
    LIGHTRENDERMODE_SHOWLIGHTING = 13,
    LIGHTRENDERMODE_SHADOWMAP2D = 14,
};

// The lighting mode a light pass enters: the light shader on the GLSL and
// software paths, else the richest vertex-lighting mode the units allow.
int R_Shadow_ChooseLightingMode();
// The stencil pair of a light pass: separate, two-sided or plain stencil, the
// first the variables allow and the device supports.
void R_Shadow_ChooseStencilModes(int *zpass, int *zfail);

// Draws one batch of the current material lit by the current light, in the
// current mode.
void R_Shadow_RenderLighting(int numsurfaces, const model_surface_t *const *surfacelist);
void R_Shadow_ShowVolumesMode();
void R_Shadow_ShowLightingMode(bool stenciltest, bool transparent);
void R_Shadow_EndLightPass();
// Vertex colours for the current light, drawn in up to four additive passes.
void R_Shadow_VertexLightingPasses(int firstvertex, int numvertices, int numtriangles, const int *elements,
                                   const float diffusecolor[3], const float ambientcolor[3]);
