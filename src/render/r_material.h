// r_material.h - a texture's material resolved for the current entity and
// view: animation frame, skin frame, flags, alpha, light colours, texture
// matrices, the concrete textures of each role and the fixed-function layers.
#pragma once
#include <cstdint>

struct mat4_t;
struct texture_t;
struct z3shadertcmodinfo_t;

// The resolved texture (never null) for the surface state's entity, which
// must be set; cached per texture, entity and rendered view.
texture_t *R_Texture_ResolveCurrent(texture_t *t);
// Fake light stands in for lightmaps: forced, or asked for while the
// scene's world has no light data.
bool R_Material_UsesFakeLight();
// matrix = (the modifier's matrix) x matrix, at the surface's shader time.
void R_Texture_ApplyTcMod(mat4_t *matrix, const z3shadertcmodinfo_t *tcmod, std::uint32_t materialflags);
