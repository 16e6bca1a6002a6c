// model_z1bsp.h - the Z1 map loader (versions 29 and 30, "BSP2", "2PSB"): its
// lumps and geometry, textures, light data, lightmaps and visibility, and the
// sub-models, portals and collision structures made after the lumps. The steps
// the Z2 loader reuses work on loadmodel and read one lump each.
#pragma once
#include <cstddef>
#include <memory>

#include "core/zone.h"

struct model_t;
struct msgbuffer_t;
struct bsp_node_t;
struct bsp_nodehead_t;
struct bsp_submodel_t;
struct model_brush_lightstyleinfo_t;

constexpr int Z1BSP_LUMPS = 15;
constexpr int Z1BSP_HEADERSIZE = 4 + Z1BSP_LUMPS * 8;

// Lump numbers.
enum z1bsp_lump_t : int {
    Z1LUMP_ENTITIES = 0,
    Z1LUMP_PLANES = 1,
    Z1LUMP_TEXTURES = 2,
    Z1LUMP_VERTEXES = 3,
    Z1LUMP_VISIBILITY = 4,
    Z1LUMP_NODES = 5,
    Z1LUMP_TEXINFO = 6,
    Z1LUMP_FACES = 7,
    Z1LUMP_LIGHTING = 8,
    Z1LUMP_CLIPNODES = 9,
    Z1LUMP_LEAFS = 10,
    Z1LUMP_LEAFFACES = 11,
    Z1LUMP_EDGES = 12,
    Z1LUMP_SURFEDGES = 13,
    Z1LUMP_MODELS = 14,
};

// Frees a block of the temporary pool however the load that made it ends.
struct z1bsp_tempfree_t {
    void operator()(void *block) const { Mem_Free(block); }
};
template <class T>
using z1bsp_tempblock_t = std::unique_ptr<T[], z1bsp_tempfree_t>;

// count zeroed records from the temporary pool (none for 0).
template <class T>
z1bsp_tempblock_t<T> Mod_Z1BSP_TempAlloc(std::size_t count)
{
    return z1bsp_tempblock_t<T>(count ? static_cast<T *>(Mem_Alloc(temp_pool, nullptr, sizeof(T) * count)) : nullptr);
}

// A zeroed block of the loading model's pool, or none for 0 bytes.
void *Mod_Z1BSP_AllocBytes(std::size_t bytes);

template <class T>
T *Mod_Z1BSP_Alloc(std::size_t count)
{
    return static_cast<T *>(Mod_Z1BSP_AllocBytes(sizeof(T) * count));
}

// What the faces' lightmaps add up to, for the atlas made after the last face.
struct z1bsp_lightmapstats_t {
    long long totalsamples = 0;            // of the lightmapped faces
    int largestside = 0;                   // from gl_max_lightmapsize up
    int largestblock = 0;                  // widest or highest lightmap of a face
};

// The loader of the choice table: fills loadmodel from [buffer, bufferend).
void Mod_Z1BSP_Load(model_t *mod, void *buffer, void *bufferend);

int Mod_Z1BSP_SuperContentsFromNativeContents(int nativecontents);
int Mod_Z1BSP_NativeContentsFromSuperContents(int supercontents);

// --- lumps and geometry ---------------------------------------------------------------

void Mod_Z1BSP_LoadEntities(msgbuffer_t *lump);
void Mod_Z1BSP_LoadVertexes(msgbuffer_t *lump);
void Mod_Z1BSP_LoadEdges(msgbuffer_t *lump);
void Mod_Z1BSP_LoadSurfedges(msgbuffer_t *lump);
void Mod_Z1BSP_LoadPlanes(msgbuffer_t *lump);
void Mod_Z1BSP_LoadTexinfo(msgbuffer_t *lump);
// The surfaces and their mesh, then the face lightmaps.
void Mod_Z1BSP_LoadFaces(msgbuffer_t *lump);
void Mod_Z1BSP_LoadLeaffaces(msgbuffer_t *lump);

// --- textures, light data, lightmaps and visibility -------------------------------------

// The texture slots: the miptex, two placeholders and the sky twins.
void Mod_Z1BSP_LoadTextures(msgbuffer_t *lump);
void Mod_Z1BSP_LoadLighting(msgbuffer_t *lump);
// The two layers of a sky image of bytesperpixel 1 (palette indices) or 4 (B, G, R, A).
void Mod_Z1BSP_InitSky(const unsigned char *pixels, int width, int height, int bytesperpixel);
// Stats before the first face.
z1bsp_lightmapstats_t Mod_Z1BSP_BeginLightmaps();
// The lightmap extents and samples of surface i of loadmodel, whose file
// light offset is lightofs; counts it in stats when it is lightmapped.
void Mod_Z1BSP_FaceLightmap(int i, int lightofs, z1bsp_lightmapstats_t *stats);
// Atlas textures, places and lightmap coordinates of every lightmapped
// face, and the stain samples; nothing on a dedicated server.
void Mod_Z1BSP_PlaceLightmaps(const z1bsp_lightmapstats_t &stats);
// Decodes one run-length visibility row into [out, outend); a short or
// overlong input is reported and leaves the rest of the row as it was.
void Mod_Z1BSP_DecompressVis(const unsigned char *in, const unsigned char *inend, unsigned char *out,
                             unsigned char *outend);

// --- sub-models, portals and collision structures -----------------------------------------

// Sets parents and combined contents below node. Refuses first, as a host
// error, a tree with a loop, shared nodes or more than BSP_MAXTREEDEPTH levels.
void Mod_Z1BSP_LoadNodes_RecursiveSetParent(bsp_nodehead_t *node, bsp_node_t *parent);
// Refuses, as a host error, clip hulls with a loop or deeper than BSP_MAXTREEDEPTH.
void Mod_Z1BSP_CheckClipHulls();
// The leaf portals of loadmodel from its node tree, and (with
// mod_recalculatenodeboxes) leaf and node boxes from them.
void Mod_Z1BSP_MakePortals();
void Mod_Z1BSP_BuildShadowMesh(model_t *mod);
// The record of sub-model i of map: a copy of the map with the map's own
// services left out, and no hierarchies of the map's. The Z2 and Z3 loaders
// make theirs with it too.
model_t *Mod_Z1BSP_SubmodelRecord(model_t *map, int i);
// Sky surfaces with no solid just behind them draw with the no-shadow twin.
void Mod_Z1BSP_SetSkyTwins(model_t *mod, int headnode);
// Box, yaw box, rotated box and radius from the sub-model's box.
void Mod_Z1BSP_SetBounds(model_t *mod, const bsp_submodel_t &submodel);
// DrawSky and DrawAddWaterPlanes from the materials of the sub-model's surfaces.
void Mod_Z1BSP_SetDrawSlots(model_t *mod);
// Room in the map's pool for every sub-model's draw order and light-style
// lists, from the face ranges of the sub-model records.
struct z1bsp_submodelblock_t {
    model_brush_lightstyleinfo_t *styles = nullptr;   // 255 heads per sub-model
    int *indices = nullptr;                // draw orders, then surface lists
};
z1bsp_submodelblock_t Mod_Z1BSP_AllocSubmodelBlock();
// Lists of the sub-model's surfaces per light style, styles in increasing
// order, taken from the block. The Z2 loader makes its lists with it too.
void Mod_Z1BSP_SetLightStyles(model_t *mod, z1bsp_submodelblock_t *block);
// Hull 0, portals, the shadow mesh and the sub-model records "*N" of loadmodel.
void Mod_Z1BSP_FinishLoad();
