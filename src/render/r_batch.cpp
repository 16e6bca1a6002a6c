// r_batch.cpp - surface batches (being built: no batch is prepared yet).
#include "render/r_batch.h"

void R_Batch_PrepareVertices(int, int, const model_surface_t *const *) {}

void R_Batch_Draw() {}
