// cl_world.h - the per-frame world update: the view values and every network
// entity interpolated to the client's time, light decay, trails, the view
// model, and the scene built from them.
#pragma once

struct cl_entity_t;

// The frame's step after the move is sent; returns the scene time (cl.time).
double CL_UpdateWorld();
// Re-places every attached or view-model entity, then the view model, so
// that attachments follow entities the client program moved.
void CL_UpdateAttachedEntities();
// Fills the scene: bit 0 of mask the network entities and the internet-play
// projectiles, bit 1 (with bit 0) the view model.
void CL_AddSceneEntities(int mask);
// One entity's lights, trail light and scene entry.
void CL_AddNetworkEntityToScene(cl_entity_t *ent);
