// model_z3bsp_local.h - what the steps of the Z3 map loader share while one
// map loads: the lump views, the file's vertex arrays and the atlas layout.
#pragma once
#include <cstddef>
#include <cstdint>

#include "models/model_curves.h"
#include "models/model_shared.h"
#include "models/model_z1bsp.h"
#include "models/model_z3bsp.h"

struct z3bsp_lumpdata_t {
    const unsigned char *data = nullptr;
    int length = 0;                        // never negative
};

// Scratch of one load, from the temporary pool.
struct z3bsp_loadstate_t {
    int numvertices = 0;
    z1bsp_tempblock_t<float> vertices;     // the five arrays below in one block
    float *position = nullptr;
    float *normal = nullptr;
    float *texcoord = nullptr;
    float *lightcoord = nullptr;
    float *color = nullptr;
    int numtriangles = 0;
    z1bsp_tempblock_t<int> elements;       // relative to each face's first vertex
    int nummodels = 0;
    z1bsp_tempblock_t<z3bsp_submodelinfo_t> models;
};

// count zeroed records from loadmodel's pool (none for 0).
template <class T>
T *Mod_Z3BSP_Alloc(std::size_t count)
{
    return count ? static_cast<T *>(Mem_Alloc(loadmodel->mempool, nullptr, sizeof(T) * count)) : nullptr;
}

// Whole records of the lump; a remainder is a host error naming the step.
int Mod_Z3BSP_CountRecords(const z3bsp_lumpdata_t &lump, int recordsize, const char *step);
bool Mod_Z3BSP_RangeFits(long long first, long long count, long long total);
// first + count for a message, clamped to int.
int Mod_Z3BSP_RangeEnd(long long first, long long count);
// vid_sRGB and vid_sRGB_fallback on while the view is not drawn in sRGB.
bool Mod_Z3BSP_SRGBFallback();

// Lightmap images, deluxemap detection (which reads the faces lump) and the atlases.
void Mod_Z3BSP_LoadLightmaps(const z3bsp_lumpdata_t &lump, const z3bsp_lumpdata_t &faces);
// Surfaces and the render and collision meshes; frees the file's vertex arrays.
void Mod_Z3BSP_LoadFaces(const z3bsp_lumpdata_t &lump, z3bsp_loadstate_t *state);
