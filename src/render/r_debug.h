// r_debug.h - debug shapes: translucent boxes of script entities and of the
// client's locations, and an octahedron for entities that have nothing to draw.
#pragma once

struct render_entity_t;
struct rt_light_t;
struct prvm_prog_t;

extern int r_debug_modelless_draws;        // model-less entities drawn since start

// Draws one entity without a drawable model as a coloured octahedron.
void R_Debug_DrawModelLessEntity(render_entity_t *ent);
// The transparent-queue callback of a model-less entity: draws each queued one.
void R_Debug_DrawModelLessEntityCallback(const void *ent, const rt_light_t *light, int count, const int *surfaces);
// World-space geometry blended over the scene: depth tested, not written,
// both faces, the surfaces' polygon offset and the identity model matrix.
void R_Debug_SetOverlayState();
// The transparent-queue callback of a client location box; the first surface
// number is the location's index, -1 for the one nearest the player.
void R_Debug_DrawLocationBox(const void *loc, const rt_light_t *light, int count, const int *surfaces);
// Queues the boxes of the program's entities that lie in world coordinates;
// none does nothing.
void R_Debug_QueueEntityBoxes(prvm_prog_t *prog);
// The transparent-queue callback of entity boxes: the program rides in the
// light slot, the entity numbers in the surface list.
void R_Debug_DrawEntityBoxes(const void *ent, const rt_light_t *light, int count, const int *surfaces);
