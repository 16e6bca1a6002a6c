// world.h - collision worlds (the server's and the client's) and their
// rigid-body simulation. Today a world holds nothing: no area grid is built
// and no rigid-body library is bound.
#pragma once

struct world_t {
};

// Initialises the collision code and the rigid-body layer; today there is neither.
void World_Init();
// Ends the world's rigid-body simulation; with none started there is nothing to end.
void World_Physics_End(world_t *world);
// Unlinks every entity from the world's area grid; with no grid nothing is linked.
void World_UnlinkAll(world_t *world);
