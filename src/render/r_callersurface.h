// r_callersurface.h - surfaces whose arrays the caller gives (sky, sprites,
// coronas, the light editor, decals, debug geometry): making the arrays
// current, the depth state every surface draw starts with, and drawing a
// triangle range with a skin frame or a material.
#pragma once
#include <cstdint>

struct mat4_t;
struct skin_frame_t;
struct texture_t;

// Makes the caller's arrays current in r_surface. Only positions are
// required; normals and vectors asked for but not given are computed from
// the 32-bit elements, or zero without them. A colour other than (1, 1, 1, 1)
// tints a private copy of the scene's world entity.
void R_SurfState_ActivateCustomEntity(const mat4_t *matrix, const mat4_t *inversematrix, std::uint32_t renderflags,
                                      double shadertimebase, float red, float green, float blue, float alpha,
                                      int numvertices, const float *vertex3f, const float *texcoord2f,
                                      const float *normal3f, const float *svector3f, const float *tvector3f,
                                      const float *color4f, int numtriangles, const int *element3i,
                                      const unsigned short *element3s, bool wantnormals, bool wanttangents);
// Depth range, polygon offset, depth test and culling of r_surface's current texture.
void R_SetSurfaceDepthState();
// Draw a triangle range of the current caller arrays with a skin frame
// (materialflags gain MATERIALFLAG_WALL and MATERIALFLAG_KEEPTEXMATRIX) or
// with a material, which is left unmodified.
void R_DrawCallerSurface(skin_frame_t *skinframe, const mat4_t *texmatrix, std::uint32_t materialflags,
                         int firstvertex, int numvertices, int firsttriangle, int numtriangles, bool writedepth,
                         bool prepass);
void R_DrawCallerTextureSurface(texture_t *texture, int firstvertex, int numvertices, int firsttriangle,
                                int numtriangles, bool writedepth, bool prepass);
