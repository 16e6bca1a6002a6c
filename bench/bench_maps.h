// bench_maps.h - the engine started once on a temporary game directory, and
// generated maps loaded into it, for the map benchmarks.
#pragma once
#include <string>

#include "fixtures/z1map_fixture.h"

struct model_t;

// Starts the model cache (as a client: textures, lightmaps, shadow meshes) on
// the directory the first time; later calls return it. Removed at exit.
const std::string &BenchMaps_GameDirectory();
// The same engine with the renderer's main variables and the shadow module
// (its variables and world-light store) registered once, for the light benchmarks.
void BenchMaps_LightEngine();
// Writes base/maps/name.bsp and loads it, with polygon collisions or clip
// hulls; null when the loader refused it.
model_t *BenchMaps_LoadZ1(const z1map_t &map, z1map_format_t format, const std::string &name,
                          bool polygoncollisions);
