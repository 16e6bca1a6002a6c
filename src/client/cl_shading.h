// cl_shading.h - entity shading before a view renders: where each scene
// entity is lit from and with what light, stored in its render entity.
#pragma once

struct render_entity_t;

// Shades the scene's world entity, then every scene entity in list order.
void CL_UpdateEntityShading();
// Computes the entity's model-light, lightmap and real-time-light colours
// and the two flags that tell the renderer which of them to use.
void CL_ShadeEntity(render_entity_t *ent);
