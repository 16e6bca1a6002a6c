// r_coronas.h - glows drawn at the lights after the scene: faded near the
// eye and hidden where covered, found by occlusion queries or by a trace.
#pragma once

struct rt_light_t;

// Deletes the buffer that takes query results on the GPU; the next use in a
// new context makes it again.
void R_Coronas_DeleteQueryBuffer();
// Sets the light's fade by its depth along the view and, with use_queries and
// two free names, issues its all-pixels and visible-pixels queries for a
// square of half-size scale.
void R_BeginCoronaQuery(rt_light_t *light, float scale, int use_queries);
// Reads the light's queries (or traces to it without them) and draws its
// corona of half-size scale, its colour scaled by colourscale.
void R_DrawCorona(rt_light_t *light, float colourscale, float scale);
