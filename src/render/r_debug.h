// r_debug.h - the debug shapes: entities without a drawable model, client
// locations and entity boxes. No shape is drawn yet; the model-less shape
// counts its calls so that the frame's choice can be seen.
#pragma once

struct render_entity_t;
struct rt_light_t;
struct prvm_prog_t;

extern int r_debug_modelless_draws;        // R_Debug_DrawModelLessEntity calls since start

void R_Debug_DrawModelLessEntity(render_entity_t *ent);
// The transparent-queue callback of a model-less entity: draws each queued one.
void R_Debug_DrawModelLessEntityCallback(const void *ent, const rt_light_t *light, int count, const int *surfaces);
// The transparent-queue callback of a client location box (surface 1: the nearest).
void R_Debug_DrawLocationBox(const void *loc, const rt_light_t *light, int count, const int *surfaces);
// Queues the boxes of the program's entities; none yet.
void R_Debug_QueueEntityBoxes(prvm_prog_t *prog);
