// r_visibility.h - the view cache, which entities a view sees, the occlusion
// test of boxes and the order that groups entities by model and skin.
#pragma once

// Sizes the view cache to the scene and the world: the entity array only
// grows; a world array is made anew (zeroed) when its size changed and keeps
// its marks otherwise.
void R_View_PrepareCache();
// Fills entity_visible for the scene's entities: hidden kinds, the frustum,
// the world's visible leaves and the occlusion traces.
void R_View_MarkVisibleEntities();
// True when a line from about the eye (jitter j) reaches the box enlarged by
// k of its size, trying the centre and the corners, then samples random
// lines; a negative sample count, a clipped or orthographic view always see it.
bool R_TraceBoxVisibility(int samples, const float eye[3], const float mins[3], const float maxs[3], float jitter,
                          float enlarge);
// qsort order of render_entity_t pointers: by model address, then skin.
int R_Entities_SortCompare(const void *a, const void *b);
