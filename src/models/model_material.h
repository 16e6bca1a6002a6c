// model_material.h - setting up materials (texture_t) from material-script
// entries, from plain images and from given skin frames.
#pragma once
#include <cstdint>

#include "models/model_shared.h"

struct z3shaderlayer_t;

// A pass holding one skin frame (may be none), in the loading model's pool.
material_pass_t *Mod_MaterialPassFromSkinFrame(skin_frame_t *skinframe);
// A pass from a layer, one skin frame per texture name (none on a dedicated server).
material_pass_t *Mod_MaterialPassFromLayer(const z3shaderlayer_t *layer, int layerindex, int texflags,
                                           const char *texturename);
// Sets up the material of that name from its script entry or a default;
// true when it is usable. texture is zeroed or partly filled by a map loader.
bool Mod_LoadTextureFromZ3Shader(texture_t *texture, const char *name, bool warnmissing, bool fallback,
                                 int defaulttexflags);
// Sets up a material from one given skin frame, without a script lookup.
void Mod_LoadCustomMaterial(texture_t *texture, const char *name, int supercontents, std::uint32_t materialflags,
                            skin_frame_t *skinframe);
