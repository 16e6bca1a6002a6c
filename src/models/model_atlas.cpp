// model_atlas.cpp - the shelf allocator: one shelf per block height, opened
// top-down; a block that finds no room on its own shelf may sit on a taller one.
#include "models/model_atlas.h"

#include "core/zone.h"

void Mod_AllocLightmap_Init(mod_alloclightmap_t *state, mempool_t *pool, int width, int height)
{
    *state = {};
    state->width = width;
    state->height = height;
    state->rows = static_cast<mod_alloclightmap_row_t *>(
        Mem_Alloc(pool, nullptr, sizeof(mod_alloclightmap_row_t) * std::size_t(height)));
    Mod_AllocLightmap_Reset(state);
}

void Mod_AllocLightmap_Reset(mod_alloclightmap_t *state)
{
    state->currenty = 0;
    for (int h = 0; h < state->height; h++)
        state->rows[h] = {};
}

void Mod_AllocLightmap_Free(mod_alloclightmap_t *state)
{
    if (state->rows)
        Mem_Free(state->rows);
    *state = {};
}

static int Mod_AllocLightmap_Place(const mod_alloclightmap_t *state, mod_alloclightmap_row_t *row, int blockwidth,
                                   int *outx, int *outy)
{
    if (row->y < 0 || row->x + blockwidth > state->width)
        return 0;
    *outx = row->x;
    *outy = row->y;
    row->x += blockwidth;
    return 1;
}

int Mod_AllocLightmap_Block(mod_alloclightmap_t *state, int blockwidth, int blockheight, int *outx, int *outy)
{
    // One slot per height below the atlas height: anything else has no shelf
    // and would be placed past the table or the page.
    if (blockwidth > state->width || blockheight >= state->height)
        return 0;
    mod_alloclightmap_row_t *row = &state->rows[blockheight];
    if (Mod_AllocLightmap_Place(state, row, blockwidth, outx, outy))
        return 1;
    if (state->currenty + blockheight <= state->height) {
        *row = {state->currenty, 0};       // an older shelf of this height is abandoned
        state->currenty += blockheight;
        return Mod_AllocLightmap_Place(state, row, blockwidth, outx, outy);
    }
    for (int h = blockheight; h < state->height; h++)
        if (Mod_AllocLightmap_Place(state, &state->rows[h], blockwidth, outx, outy))
            return 1;
    return 0;
}
