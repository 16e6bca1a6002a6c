// r_batchdynamic.h - the work done on a dynamic batch once its arrays are
// private copies in frame data, vertices and triangles numbered from 0: CPU
// skinning, vertex colours from lightmaps, vertex deformations and generated
// texture coordinates.
#pragma once

struct model_surface_t;

// Skins every batch vertex by its bones on the CPU and drops the bone
// matrices, so the batch draws unskinned. Nothing without bone matrices.
void R_Batch_SkinOnCPU();
// New vertex colours from the surfaces' lightmap samples and the scene's
// style values, the surfaces' vertices in list order; (0, 0, 0, 1) where a
// surface has no samples.
void R_Batch_ColorsFromLightmap(int texturenumsurfaces, const model_surface_t *const *texturesurfacelist);
// The current material's vertex deformations in slot order, unless
// r_deformvertexes is 0; batchneed is the widened request, which holds the
// arrays each deformation needs.
void R_Batch_ApplyDeformations(int batchneed);
// The current layer's texture-coordinate generator, then its turbulence;
// nothing when the batch has no texture coordinates.
void R_Batch_GenerateTexcoords();
