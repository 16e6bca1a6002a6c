// collision.h - traces and the trace cache.
#pragma once

// Ages the trace cache once per client frame; today there is no cache.
void Collision_Cache_NewFrame();
