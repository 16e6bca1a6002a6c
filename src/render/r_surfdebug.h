// r_surfdebug.h - the developer views of a model's surfaces: overdraw, the
// collision hierarchy, triangle outlines, and normals with tangent vectors.
#pragma once

struct render_entity_t;

// Draws every view its variable turns on for the entity's model, the entity
// already current in the surface state; the state's current texture is left
// cleared. Only the world gets views unless a local server runs or a demo
// plays, so a network game shows nothing of other entities' shapes.
void R_Model_DrawDebugViews(render_entity_t *ent);
