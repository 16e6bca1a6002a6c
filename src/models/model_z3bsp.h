// model_z3bsp.h - the Z3 map loader (versions 46, 47 and 48): lumps, textures,
// brushes, lightmap atlases, faces with curved patches, the tree, visibility,
// the light grid and the sub-model records. The sub-model step serves the Z2
// loader too.
#pragma once
#include "models/model_z1bsp.h"

struct bsp_brush_t;
struct collision_plane_t;
struct model_t;

constexpr int Z3BSP_HEADERSIZE = 8 + 18 * 8;   // the 18-entry directory, whatever the version
constexpr int Z3BSP_MAXLUMPS = 18;

enum z3bsp_lump_t : int {
    Z3LUMP_ENTITIES = 0,
    Z3LUMP_TEXTURES = 1,
    Z3LUMP_PLANES = 2,
    Z3LUMP_NODES = 3,
    Z3LUMP_LEAFS = 4,
    Z3LUMP_LEAFFACES = 5,
    Z3LUMP_LEAFBRUSHES = 6,
    Z3LUMP_MODELS = 7,
    Z3LUMP_BRUSHES = 8,
    Z3LUMP_BRUSHSIDES = 9,
    Z3LUMP_VERTICES = 10,
    Z3LUMP_TRIANGLES = 11,
    Z3LUMP_EFFECTS = 12,
    Z3LUMP_FACES = 13,
    Z3LUMP_LIGHTMAPS = 14,
    Z3LUMP_LIGHTGRID = 15,
    Z3LUMP_PVS = 16,
    Z3LUMP_ADVERTISEMENTS = 17,            // version 47 only
};

// What the sub-model step takes of one model record.
struct z3bsp_submodelinfo_t {
    float mins[3] = {};
    float maxs[3] = {};
    int firstface = 0;
    int numfaces = 0;
    int firstbrush = 0;
    int numbrushes = 0;
};

// Room for the collision planes of the largest brush so far, from the temporary pool.
struct z3bsp_planescratch_t {
    z1bsp_tempblock_t<collision_plane_t> planes;
    int room = 0;
};
// Gives a map brush the collision brush of its sides' planes, in loadmodel's pool.
void Mod_Z3BSP_MakeBrushCollision(bsp_brush_t *out, z3bsp_planescratch_t *scratch);

// The loader the JBSP dispatch calls: fills loadmodel from [buffer, bufferend).
void Mod_Z3BSP_Load(model_t *mod, void *buffer, void *bufferend);

// Sub-model m of loadmodel (m = 0 the map itself, else its "*m" record made
// by Mod_Z3BSP_SubmodelRecord): its number, surfaces, brushes, draw order,
// bounds (widened by its vertices when widen is set), draw slots and both
// hierarchies, and the vertex buffers for m = 0.
model_t *Mod_Z3BSP_SubmodelRecord(model_t *map, int m);
void Mod_Z3BSP_SetUpSubmodel(model_t *mod, int m, const z3bsp_submodelinfo_t &info, bool widen);
