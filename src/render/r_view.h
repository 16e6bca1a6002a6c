// r_view.h - the per-frame view variables derived from the console
// variables, and placing the view for code that does not see the renderer's
// records.
#pragma once

extern int r_gpuskeletal;                  // skeletal models are skinned on the GPU this frame
extern int r_gammaramps_serial;            // the gamma change the "gammaramps" texture was built for

struct model_t;

// The map has baked light (a light lump or lit vertices).
bool R_View_WorldHasLightData(const model_t *world);
// The video mode has a stencil buffer.
bool R_View_HasStencil();
// The view's origin, and the view put at an origin facing the angles,
// unscaled and at full quality.
void R_View_GetOrigin(float origin[3]);
void R_View_Place(const float origin[3], float pitch, float yaw, float roll);
// Once per screen update before any view: the texture manager's frame, the
// scene's ambient and lighting switches, the clip distances, the polygon
// offsets, the GPU-skinning switch and the gamma-ramp texture.
void R_View_UpdateVariables();
