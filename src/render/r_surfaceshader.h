// r_surfaceshader.h - choosing and setting up the shader of a batch of
// surfaces: mode, permutation, blending, uniforms and textures.
#pragma once

struct model_surface_t;
struct rt_light_t;
struct water_plane_t;

enum surface_pass_t : int {
    SURFACEPASS_BASE = 0,
    SURFACEPASS_BACKGROUND = 1,
    SURFACEPASS_LIGHT = 2,
    SURFACEPASS_DEFERREDGEOMETRY = 3,
};

// What a blend function pair lets the shader add.
enum : int {
    BLENDALLOW_COLORMOD = 1,
    BLENDALLOW_FOG = 2,
    BLENDALLOW_FOG_BLACK = 4,
    BLENDALLOW_FOG_ALPHA = 8,
};

int R_BlendFuncAllowances(int src, int dst);
// Blend, alpha-to-coverage, the batch's vertex arrays, the program and
// every uniform and texture it reads. The colours are the light pass's.
void R_SetupShader_Surface(const float ambient[3], const float diffuse[3], const float specular[3],
                           surface_pass_t pass, int texturenumsurfaces, const model_surface_t *const *texturesurfacelist,
                           const water_plane_t *waterplane, bool notrippy);
void R_SetupShader_DeferredLight(const rt_light_t *rtlight);
