// r_animcache.h - each animated entity's vertices (or, skinned on the GPU,
// its bone matrices) computed at most once per view into frame data.
#pragma once

struct render_entity_t;

// Empties the cache of every entity of the scene's list: at the start of each view.
void R_AnimCache_ClearAll();
// Makes sure the entity's cache holds positions and, when asked, normals and
// S and T vectors; 1 when this call computed something.
int R_AnimCache_PrepareEntity(render_entity_t *ent, int want_normals, int want_tangents);
// Prepares every entity the view sees, with what the view's shading needs.
void R_AnimCache_PrepareVisibleEntities();
