// r_batchdynamic.h - the work done on a dynamic batch once its arrays are
// private copies in frame data: CPU skinning, vertex colours from
// lightmaps, vertex deformations and generated texture coordinates.
#pragma once

struct model_surface_t;

// Skins every batch vertex by its bones on the CPU and drops the bone
// matrices, so the batch draws unskinned. Nothing without bone matrices.
void R_Batch_SkinOnCPU();
// Vertex colours from the surfaces' lightmap samples and the scene's style values.
void R_Batch_ColorsFromLightmap(int texturenumsurfaces, const model_surface_t *const *texturesurfacelist);
// The current material's vertex deformations in slot order; batchneed is the widened request.
void R_Batch_ApplyDeformations(int batchneed);
// The current layer's texture-coordinate generator, then its turbulence.
void R_Batch_GenerateTexcoords();
