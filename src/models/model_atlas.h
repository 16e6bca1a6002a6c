// model_atlas.h - a shelf allocator that packs rectangles into a 2D atlas.
#pragma once

struct mempool_t;

// A shelf of blocks of one height; y is -1 while the slot has no shelf.
struct mod_alloclightmap_row_t {
    int y = -1;
    int x = 0;                             // width already used
};

struct mod_alloclightmap_t {
    int width = 0;
    int height = 0;                        // also the number of shelf slots
    int currenty = 0;                      // first row not given to any shelf
    mod_alloclightmap_row_t *rows = nullptr;   // slot h: the shelf for blocks h high
};

void Mod_AllocLightmap_Init(mod_alloclightmap_t *state, mempool_t *pool, int width, int height);
void Mod_AllocLightmap_Reset(mod_alloclightmap_t *state);
void Mod_AllocLightmap_Free(mod_alloclightmap_t *state);
// 1 and the block's top-left corner, or 0 when it does not fit (also for a
// block wider than the atlas or not lower than it).
int Mod_AllocLightmap_Block(mod_alloclightmap_t *state, int blockwidth, int blockheight, int *outx, int *outy);
