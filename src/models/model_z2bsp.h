// model_z2bsp.h - the Z2 map loader (a "JBSP" file of version 38): its own
// lumps (texture info with .wal sizes, brushes, leafs, nodes, visibility and
// models) beside the Z1 steps for the lumps the two formats share.
#pragma once

struct model_t;

constexpr int Z2BSP_VERSION = 38;
constexpr int Z2BSP_LUMPS = 19;
constexpr int Z2BSP_HEADERSIZE = 8 + Z2BSP_LUMPS * 8;
constexpr int Z2BSP_MAXTEXTURES = 1024;
constexpr int Z2BSP_MAXANIMFRAMES = 10;

enum z2bsp_lump_t : int {
    Z2LUMP_ENTITIES = 0,
    Z2LUMP_PLANES = 1,
    Z2LUMP_VERTEXES = 2,
    Z2LUMP_VISIBILITY = 3,
    Z2LUMP_NODES = 4,
    Z2LUMP_TEXINFO = 5,
    Z2LUMP_FACES = 6,
    Z2LUMP_LIGHTING = 7,
    Z2LUMP_LEAFS = 8,
    Z2LUMP_LEAFFACES = 9,
    Z2LUMP_LEAFBRUSHES = 10,
    Z2LUMP_EDGES = 11,
    Z2LUMP_SURFEDGES = 12,
    Z2LUMP_MODELS = 13,
    Z2LUMP_BRUSHES = 14,
    Z2LUMP_BRUSHSIDES = 15,
    Z2LUMP_UNUSED16 = 16,                  // 16, 17 and 18 are counted as read
};

// Surface flags of a texture-info record.
constexpr int Z2SURF_LIGHT = 0x1;
constexpr int Z2SURF_SKY = 0x4;
constexpr int Z2SURF_WARP = 0x8;
constexpr int Z2SURF_TRANS33 = 0x10;
constexpr int Z2SURF_TRANS66 = 0x20;
constexpr int Z2SURF_FLOWING = 0x40;
constexpr int Z2SURF_NODRAW = 0x80;
constexpr int Z2SURF_HINT = 0x100;
constexpr int Z2SURF_SKIP = 0x200;
constexpr int Z2SURF_ALPHATEST = 0x2000000;

// Native contents bits the loader itself looks at.
constexpr int Z2CONTENTS_SOLID = 0x1;
constexpr int Z2CONTENTS_WINDOW = 0x2;
constexpr int Z2CONTENTS_PLAYERCLIP = 0x10000;
constexpr int Z2CONTENTS_MONSTERCLIP = 0x20000;
constexpr int Z2CONTENTS_DETAIL = 0x8000000;
constexpr int Z2CONTENTS_TRANSLUCENT = 0x10000000;

// Fills loadmodel from [buffer, bufferend), a file whose magic is "JBSP".
void Mod_Z2BSP_Load(model_t *mod, void *buffer, void *bufferend);
