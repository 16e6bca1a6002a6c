// world.cpp - collision worlds. No collision code or rigid-body library is
// built yet, so a world has nothing linked and nothing simulated.
#include "world/world.h"

void World_Init()
{
}

void World_Physics_End(world_t *)
{
}

void World_UnlinkAll(world_t *)
{
}
