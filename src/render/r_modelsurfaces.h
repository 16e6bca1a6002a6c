// r_modelsurfaces.h - one entity's model drawn for one pass: the normal,
// sky-only, depth-only, debug and prepass runs of its surfaces.
#pragma once

struct render_entity_t;

// One entity's model for one pass, in runs of adjacent surfaces that share a
// material and a lightmap.
void R_Model_DrawSurfaces(render_entity_t *ent, bool skyonly, bool writedepth, bool depthonly, bool debug,
                          bool prepass);
// Drops the scratch surface list without freeing it, once its pool has gone.
void R_Model_ForgetSurfaceList();
