// r_skymask.h - a model's sky surfaces drawn as the mask the sky shows
// through: the frame's sky flags and scissor, and the depth (or fog colour)
// the surfaces leave behind.
#pragma once

struct model_surface_t;

// One run of sky surfaces of the current entity, its sky material current.
// Marks the sky as masked, widens the sky scissor with r_sky_scissor, then
// writes the surfaces' depth where the map's sky masking asks for it: colour
// writes off when the sky is drawn later, else painted in the fog colour.
void R_Model_DrawSkyMask(int n, const model_surface_t *const *run);
// The run's vertex batch for a depth-only draw: positions alone, drawn
// straight from the model's buffers where they allow it.
void R_Model_PrepareDepthBatch(int n, const model_surface_t *const *run);
