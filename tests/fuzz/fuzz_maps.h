// fuzz_maps.h - the model-file targets' engine and one load of an input, as a
// client loads a map or model (textures, lightmaps, portals, shadow mesh,
// sub-models), where a refused file unwinds to the harness.
#pragma once
#include <cstddef>
#include <cstdint>

#include "models/model_shared.h"

// The record "maps/fuzz.bsp" of a client-side model cache, started on the
// first call (on a dedicated server a host error would end the process, and
// libFuzzer with it).
model_t *FuzzMaps_Model();
// Loads the input, copied to exactly its size so that a read past it is
// caught, with loader; false when it was refused with a host error. Either way
// the temporary pool is back to its size; the caller checks a loaded map and
// then calls FuzzMaps_Unload.
bool FuzzMaps_Load(mod_loader_t loader, const std::uint8_t *data, std::size_t size);
void FuzzMaps_Unload();
// Line and box traces across a loaded model's hierarchies; each line must
// answer alike through the line layout and through the walk nodes alone.
void FuzzMaps_TraceHierarchies(model_t *mod);
