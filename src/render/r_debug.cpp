// r_debug.cpp - the debug shapes, still only counted.
#include "render/r_debug.h"

constinit int r_debug_modelless_draws = 0;

void R_Debug_DrawModelLessEntity(render_entity_t *)
{
    ++r_debug_modelless_draws;
}

void R_Debug_DrawModelLessEntityCallback(const void *ent, const rt_light_t *, int count, const int *)
{
    for (int i = 0; i < count; ++i)
        R_Debug_DrawModelLessEntity(static_cast<render_entity_t *>(const_cast<void *>(ent)));
}

void R_Debug_DrawLocationBox(const void *, const rt_light_t *, int, const int *)
{
}

void R_Debug_QueueEntityBoxes(prvm_prog_t *)
{
}
