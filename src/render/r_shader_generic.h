// r_shader_generic.h - the three shader set-ups used outside the surface
// code: generic (2D and simple textured geometry), generic untextured, and
// depth/shadow, on every render path.
#pragma once
#include <cstdint>

#include "render/r_glsl.h"

struct rtexture_t;

// Binds the texture to the current program's unit for the sampler, when it has one.
void R_Shader_BindSampler(shader_sampler_t sampler, rtexture_t *texture);

// The permutation bits the generic shader would use for these arguments.
std::uint64_t R_SetupShader_GenericPermutation(const rtexture_t *first, const rtexture_t *second, int texturemode,
                                               bool usegamma, bool notrippy, bool suppresstexalpha);
// texturemode is a texture-environment constant: GL_MODULATE, GL_ADD,
// GL_DECAL or another (no combine bit); colorscale that of the second unit
// on the fixed-function path (1, 2 or 4).
void R_SetupShader_Generic(rtexture_t *first, rtexture_t *second, int texturemode, int colorscale, bool usegamma,
                           bool notrippy, bool suppresstexalpha);
void R_SetupShader_GenericUntextured(bool usegamma, bool notrippy);
// Depth-only passes and shadow maps; depthrgb asks for depth encoded as colour.
void R_SetupShader_DepthOrShadow(bool notrippy, bool depthrgb, bool skeletal);

// Shared by every set-up. The software path's shader with the two model
// matrices and the client time in their slots.
void R_Shader_SetSoftShader(std::uint32_t mode, std::uint64_t permutation);
// Binds the current batch's bone range to the current program's skeletal
// block, when the program has the block and the batch a bone buffer.
void R_Shader_BindSkeletalBlock();
