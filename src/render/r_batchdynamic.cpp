// r_batchdynamic.cpp - dynamic batch work (being built: nothing changes yet).
#include "render/r_batchdynamic.h"

void R_Batch_SkinOnCPU() {}

void R_Batch_ColorsFromLightmap(int, const model_surface_t *const *) {}

void R_Batch_ApplyDeformations(int) {}

void R_Batch_GenerateTexcoords() {}
