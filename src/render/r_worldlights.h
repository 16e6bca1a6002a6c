// r_worldlights.h - the world lights of the current map: the editable light
// record, the store that holds them and the operations on it.
#pragma once
#include <cstddef>

#include "core/matrixlib.h"
#include "core/zone.h"
#include "render/r_shadow.h"

// One editable light; its fields follow the client's dynamic-light record,
// whose dynamic-only fields stay 0 here.
struct world_light_t {
    float die;                             // dynamic only
    unsigned char key[8];                  // dynamic only
    float origin[3];
    float angles[3];                       // degrees, each kept in [0, 360)
    mat4_t matrix;                         // dynamic only
    float color[3];
    char cubemapname[64];                  // empty: none
    int selected;                          // 1 while the editor has this light selected
    float radius;                          // never negative
    float decay, intensity, initialradius; // dynamic only
    float initialcolor[3];                 // dynamic only
    int style;
    int shadow;
    float corona;
    float coronasizescale;
    float ambientscale;
    float diffusescale;
    float specularscale;
    int flags;                             // LIGHTFLAG_ bits
    world_light_t *next;                   // not used
    rt_light_t rtlight;                    // rebuilt from the fields above on every change
};

constexpr std::size_t R_WORLDLIGHTS_PER_BLOCK = 128;

extern memexpandablearray_t r_shadow_worldlightsarray;
extern world_light_t *r_shadow_selectedlight;
extern char r_shadow_mapname[128];         // the world's full name at the last reload

// Makes the store empty in the renderer's pool, loaded for no map; the old
// records are dropped unfreed (the pool they were in is gone or about to be).
void R_Shadow_NewWorldLightStore();
std::size_t R_Shadow_WorldLightRange();
// The light in slot index, or null for an empty slot or one past the range.
world_light_t *R_Shadow_WorldLightAt(std::size_t index);
std::size_t R_Shadow_CountWorldLights();

// Sets every saved field and rebuilds the light's real-time light.
void R_Shadow_UpdateWorldLight(world_light_t *light, const float origin[3], const float angles[3],
                               const float color[3], int style, int shadow, float radius, float corona,
                               float coronasizescale, float ambientscale, float diffusescale, float specularscale,
                               const char *cubemapname, int flags);
// A fresh record of the store made into a light.
world_light_t *R_Shadow_NewWorldLight(const float origin[3], const float angles[3], const float color[3],
                                      int style, int shadow, float radius, float corona, float coronasizescale,
                                      float ambientscale, float diffusescale, float specularscale,
                                      const char *cubemapname, int flags);
// Releases the light's compiled data and frees its record; a selected light
// leaves the selection empty.
void R_Shadow_FreeWorldLight(world_light_t *light);
void R_Shadow_ClearWorldLights();
// Makes light (or none) the selection, keeping the records' flags in step.
void R_Shadow_SelectLight(world_light_t *light);

// -1 at or past the index range, 0 for an empty slot, 1 with the light's
// real-time origin, radius and colour written.
int R_Shadow_GetWorldLightInfo(unsigned int index, float *origin, float *radius, float *color);
