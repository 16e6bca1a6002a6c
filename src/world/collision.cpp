// collision.cpp - traces. No trace cache is kept yet, so a new frame ages nothing.
#include "world/collision.h"

void Collision_Cache_NewFrame()
{
}
