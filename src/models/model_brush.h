// model_brush.h - the map formats' shared set-up and records: planes, nodes,
// leafs, clip hulls, portals and the tables of Z1-family maps.
#pragma once
#include <cstdint>

#include "core/mathlib.h"
#include "core/matrixlib.h"

struct cvar_t;
struct rtexture_t;
struct texture_t;

// Z1 native contents values (leaf contents and clip-hull children).
constexpr int CONTENTS_EMPTY = -1;
constexpr int CONTENTS_SOLID = -2;
constexpr int CONTENTS_WATER = -3;
constexpr int CONTENTS_SLIME = -4;
constexpr int CONTENTS_LAVA = -5;
constexpr int CONTENTS_SKY = -6;

constexpr int BSP_MAXHULLS = 16;           // collision hulls of a map model
constexpr int BSP_FILEHULLS = 4;           // head nodes in a Z1 sub-model record
constexpr int BSP_MAXLIGHTMAPS = 4;        // light styles of a face
constexpr int BSP_MAXTREEDEPTH = 4096;     // deeper than any compiled map

// A map plane; type and sign bits are computed on load.
using bsp_plane_t = plane_t;

struct bsp_node_t;
struct mportal_t;

// What nodes and leafs share; a leaf is the one without a plane.
struct bsp_nodehead_t {
    bsp_plane_t *plane = nullptr;          // never null for a node
    bsp_node_t *parent = nullptr;
    mportal_t *portals = nullptr;          // leafs only
    float mins[3] = {};
    float maxs[3] = {};
    int combinedsupercontents = 0;
};

struct bsp_node_t : bsp_nodehead_t {
    bsp_nodehead_t *children[2] = {};      // front, back: nodes or leafs
    int firstsurface = 0;
    int numsurfaces = 0;
};

struct bsp_leaf_t : bsp_nodehead_t {
    int clusterindex = 0;                  // -1: no cluster
    int areaindex = 0;
    int containscollisionsurfaces = 0;
    int numleafsurfaces = 0;
    int *firstleafsurface = nullptr;       // into data_leafsurfaces
    int numleafbrushes = 0;                // Z2 and Z3 maps
    int *firstleafbrush = nullptr;
    std::uint8_t ambient_sound_level[4] = {};
    int contents = 0;                      // native
};

// A face's texture projection.
struct mtexinfo_t {
    float vecs[2][4] = {};                 // s and t: xyz and offset
    int texture = 0;                       // index into data_textures
    int flags = 0;                         // bit 0: special surface without lightmap
};

struct bsp_edge_t {
    int v[2] = {};                         // vertex indices
};

// A clip-hull node; a child of 0 or more is another clip node, a negative
// child a native contents value.
struct bsp_clipnode_t {
    int planenum = 0;
    int children[2] = {};
};

struct hull_t {
    bsp_clipnode_t *clipnodes = nullptr;
    bsp_plane_t *planes = nullptr;
    int firstclipnode = 0;
    int lastclipnode = 0;
    float clip_mins[3] = {};
    float clip_maxs[3] = {};
    float clip_size[3] = {};
};

// A sub-model record of a Z1 map file; the box is widened by 1 on each side.
struct bsp_submodel_t {
    float mins[3] = {};
    float maxs[3] = {};
    float origin[3] = {};
    int headnode[BSP_MAXHULLS] = {};
    int visleafs = 0;
    int firstface = 0;
    int numfaces = 0;
};

// A one-way portal from the leaf here to the leaf past; its plane faces past.
struct mportal_t {
    mportal_t *next = nullptr;             // in here's list
    bsp_leaf_t *here = nullptr;
    bsp_leaf_t *past = nullptr;
    int numpoints = 0;
    float *points = nullptr;               // 3 floats a point, in data_portalpoints
    float mins[3] = {};
    float maxs[3] = {};
    bsp_plane_t plane;
};
static_assert(sizeof(mportal_t) == 88);

// The surfaces of a (sub)model that one light style lights.
struct model_brush_lightstyleinfo_t {
    int style = 0;                         // 0..254
    int value = 0;                         // the renderer's last value
    int numsurfaces = 0;
    int *surfacelist = nullptr;            // map-wide surface indices
};
static_assert(sizeof(model_brush_lightstyleinfo_t) == 24);

// The tables of a Z1-family map beside the shared map part.
struct model_brushz1_t {
    int numfilehulls = 0;
    bsp_submodel_t *submodels = nullptr;   // numsubmodels records
    int numvertexes = 0;
    float *vertexes = nullptr;             // 3 floats a vertex
    int numedges = 0;
    bsp_edge_t *edges = nullptr;
    int numtexinfo = 0;
    mtexinfo_t *texinfo = nullptr;
    int numsurfedges = 0;
    int *surfedges = nullptr;              // negative: edge -e used backwards
    int numclipnodes = 0;
    bsp_clipnode_t *clipnodes = nullptr;
    hull_t hulls[BSP_MAXHULLS] = {};
    int num_compressedpvs = 0;
    unsigned char *data_compressedpvs = nullptr;
    std::int64_t num_lightdata = 0;        // bytes of lightdata (and of nmaplightdata)
    unsigned char *lightdata = nullptr;    // 3 bytes a sample
    unsigned char *nmaplightdata = nullptr;    // deluxe directions, 3 bytes a sample
    int deluxemapping = 0;
    int haslightmaps = 0;                  // some face is lightmapped
    int num_lightmaps = 0;
    rtexture_t **lightmaptextures = nullptr;
    rtexture_t **deluxemaptextures = nullptr;   // when deluxemapping
    int num_light_styles = 0;              // of this (sub)model
    model_brush_lightstyleinfo_t *data_light_styles = nullptr;
};

// A side of a Z2 or Z3 map brush.
struct bsp_brushside_t {
    bsp_plane_t *plane = nullptr;
    texture_t *texture = nullptr;
};

// An effect record of a Z3 map (a fog volume's shader and brush).
struct z3bsp_effect_t {
    char shadername[64] = {};
    int brushindex = 0;                    // -1: none
    int unknown = 0;                       // kept as read
};

// One light-grid cell of a Z3 map.
struct z3bsp_lightgridcell_t {
    std::uint8_t ambientrgb[3] = {};
    std::uint8_t diffusergb[3] = {};
    std::uint8_t diffusepitch = 0;         // latitude, 256 steps a turn
    std::uint8_t diffuseyaw = 0;           // longitude
};
static_assert(sizeof(z3bsp_lightgridcell_t) == 8);

// The tables of a Z3 map beside the shared map part.
struct model_brushz3_t {
    int num_effects = 0;
    z3bsp_effect_t *data_effects = nullptr;
    int deluxemapping = 0;                 // even lightmaps light, odd ones their directions
    int deluxemapping_modelspace = 0;
    int lit = 0;                           // some vertex colour or face lightmap
    int num_originallightmaps = 0;         // images in the file or beside it
    int num_mergedlightmaps = 0;           // atlases
    int lightmapsize = 0;                  // side of one image
    int num_lightmapmergedwidthpower = 0;  // atlas cells: 2^X across
    int num_lightmapmergedheightpower = 0; // and 2^Y down
    int num_lightmapmergedwidthheightdeluxepower = 0;   // X + Y, + 1 when deluxemapped
    rtexture_t **data_lightmaps = nullptr;
    rtexture_t **data_deluxemaps = nullptr;
    float num_lightgrid_cellsize[3] = {};
    float num_lightgrid_scale[3] = {};     // 1 / cell size
    int num_lightgrid_imins[3] = {};
    int num_lightgrid_imaxs[3] = {};
    int num_lightgrid_isize[3] = {};
    mat4_t num_lightgrid_indexfromworld = {};
    int num_lightgrid = 0;                 // cells; 0: no grid
    z3bsp_lightgridcell_t *data_lightgrid = nullptr;
};

extern cvar_t mod_bsp_portalize;
extern cvar_t r_novis;
extern cvar_t r_nosurftextures;
extern cvar_t r_subdivisions_tolerance;
extern cvar_t r_subdivisions_mintess;
extern cvar_t r_subdivisions_maxtess;
extern cvar_t r_subdivisions_maxvertices;
extern cvar_t r_subdivisions_collision_tolerance;
extern cvar_t r_subdivisions_collision_mintess;
extern cvar_t r_subdivisions_collision_maxtess;
extern cvar_t r_subdivisions_collision_maxvertices;
extern cvar_t r_trippy;
extern cvar_t r_fxaa;
extern cvar_t mod_noshader_default_offsetmapping;
extern cvar_t mod_obj_orientation;
extern cvar_t mod_z2bsp_littransparentsurfaces;
extern cvar_t mod_z3bsp_curves_collisions;
extern cvar_t mod_z3bsp_curves_collisions_stride;
extern cvar_t mod_z3bsp_curves_stride;
extern cvar_t mod_z3bsp_optimizedtraceline;
extern cvar_t mod_z3bsp_debugtracebrush;
extern cvar_t mod_z3bsp_lightmapmergepower;
extern cvar_t mod_z3bsp_nolightmaps;
extern cvar_t mod_z3bsp_sRGBlightmaps;
extern cvar_t mod_z3bsp_tracelineofsight_brushes;
extern cvar_t mod_z3shader_default_offsetmapping;
extern cvar_t mod_z3shader_default_offsetmapping_scale;
extern cvar_t mod_z3shader_default_offsetmapping_bias;
extern cvar_t mod_z3shader_default_polygonfactor;
extern cvar_t mod_z3shader_default_polygonoffset;
extern cvar_t mod_z3shader_force_addalpha;
extern cvar_t mod_z3shader_force_terrain_alphaflag;
extern cvar_t mod_z1bsp_polygoncollisions;
extern cvar_t mod_collision_bih;
extern cvar_t mod_recalculatenodeboxes;

// The materials whose name, Z3 surface flags and supercontents a Z1 map's
// textures copy by texture name.
extern texture_t mod_z1bsp_texture_solid;
extern texture_t mod_z1bsp_texture_sky;
extern texture_t mod_z1bsp_texture_lava;
extern texture_t mod_z1bsp_texture_slime;
extern texture_t mod_z1bsp_texture_water;

// Registers the variables of every map format and prepares the template
// materials; the predecessor edition treats additive blends of material
// scripts as alpha-weighted.
void Mod_BrushInit();
