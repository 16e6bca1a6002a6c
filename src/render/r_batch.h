// r_batch.h - turning a list of surfaces of the current entity that share
// one material into the arrays the backend draws from, and drawing them.
#pragma once

struct model_surface_t;

// Request flags: what the caller's vertex and shader setup will read.
enum : int {
    BATCH_WANT_VERTEX = 0x100,
    BATCH_WANT_NORMAL = 0x200,
    BATCH_WANT_VECTOR = 0x400,
    BATCH_WANT_COLOR = 0x800,
    BATCH_WANT_TEXCOORD = 0x1000,
    BATCH_WANT_LIGHTMAPCOORD = 0x2000,
    BATCH_WANT_BONES = 0x4000,
    BATCH_WANT_NOGAPS = 0x8000,
    BATCH_WANT_MULTIDRAW = 0x10000,
};

// Why a batch had to be made of private copies, in the order they are
// tested; the statistics name only the first found.
enum r_batch_reason_t : int {
    R_BATCH_REASON_CVAR,                   // r_batch_debugdynamicvertexpath
    R_BATCH_REASON_LIGHTMAPVERTEX,         // colours computed from lightmaps
    R_BATCH_REASON_DEFORM_AUTOSPRITE,
    R_BATCH_REASON_DEFORM_AUTOSPRITE2,
    R_BATCH_REASON_DEFORM_NORMAL,
    R_BATCH_REASON_DEFORM_WAVE,
    R_BATCH_REASON_DEFORM_BULGE,
    R_BATCH_REASON_DEFORM_MOVE,
    R_BATCH_REASON_TCGEN_LIGHTMAP,
    R_BATCH_REASON_TCGEN_VECTOR,
    R_BATCH_REASON_TCGEN_ENVIRONMENT,
    R_BATCH_REASON_TCMOD_TURBULENT,
    R_BATCH_REASON_NOGAPS,                 // the caller needs a gap-free range from vertex 0
    R_BATCH_REASON_COUNT
};

// Fills r_surface's batch fields from surfaces of the current entity's model,
// all with the current material. A count of 0 changes nothing. The list must
// stay alive until R_Batch_Draw: a batch drawn per run refers to it.
void R_Batch_PrepareVertices(int batchneed, int texturenumsurfaces, const model_surface_t *const *texturesurfacelist);
// Draws the prepared batch with the vertex arrays and shader the caller made current.
void R_Batch_Draw();
