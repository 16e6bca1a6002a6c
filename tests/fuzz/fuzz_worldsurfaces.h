// fuzz_worldsurfaces.h - what the renderer does with the world surfaces of a
// loaded map, run on the map targets' loads: the world visibility of a view
// at the map's centre, the light info of lights about it, a stain there and
// the lightmap rebuilds of the flagged surfaces (texture records without
// device objects).
#pragma once

struct model_t;

// Runs them all on mod and checks that every output stays inside the map.
void FuzzWorldSurfaces_Run(model_t *mod);
