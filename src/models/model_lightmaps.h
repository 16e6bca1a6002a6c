// model_lightmaps.h - the mod_generatelightmaps content tool: relights the
// loaded map in memory from the world light list, with new lightmap and
// deluxemap atlases, vertex colours, light grid and light-point query.
#pragma once

struct model_t;

// The result of lighting one point.
struct lightmaps_sample_t {
    float ambient[3] = {};
    float directional[3][3] = {};          // row: world axis; column: R, G, B
    float direction[3] = {};
};

// The room a light's shadow BSP starts with, and the most it grows to before
// the light goes without one (it then grows 16-fold while at most this).
extern int mod_generatelightmaps_firstshadownodes;
extern int mod_generatelightmaps_maxshadownodes;

// The console command "mod_generatelightmaps".
void Mod_GenerateLightmaps_f();

// Lights position from the lights of the current run; normal may be null.
void Mod_GenerateLightmaps_SamplePoint(const float *position, const float *normal, lightmaps_sample_t *sample,
                                       int numoffsets, const float (*offsets)[3]);

// The world model's light-point query after a run.
void Mod_GenerateLightmaps_LightPoint(model_t *model, const float *point, float *ambient, float *diffuse,
                                      float *direction);
