// gl_backend_texunits.h - the texture units: bindings by handle, texture
// matrices and texture-environment combine state, each sent only when changed.
#pragma once

struct mat4_t;
struct rtexture_t;

// Makes unit the active unit (the cache changes on every path).
void GL_SelectTextureUnit(int unit);
// Makes unit the active client-array unit.
void GL_SelectClientTextureUnit(int unit);
// Binds texture (none unbinds; on the GLSL and software paths the white
// texture stands in) on unit; a unit beyond those that can hold a texture is ignored.
void R_Mesh_TexBind(int unit, rtexture_t *texture);
// The cached device name bound to target on unit, or 0.
int R_Mesh_GetBoundTexture(int unit, int target);
// Forgets name on every unit, so that the next bind of that target reaches the device.
void R_Mesh_ForgetTextureName(int name);
// Sets the unit's texture matrix; none, or a bottom-right element of 0, clears it.
void R_Mesh_TexMatrix(int unit, const mat4_t *matrix);
void R_Mesh_TexCombine(int unit, int combinergb, int combinealpha, int rgbscale, int alphascale);
// Unbinds every unit and turns its arrays, combiners and matrix back to the defaults.
void R_Mesh_ResetTextureState();
