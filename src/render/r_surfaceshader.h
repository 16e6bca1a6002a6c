// r_surfaceshader.h - choosing and setting up the shader of a batch of
// surfaces: mode, permutation, blending, uniforms and textures.
#pragma once
#include <cstdint>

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

// What one set-up selects and blends with.
struct surface_shader_choice_t {
    std::uint32_t mode = 0;
    std::uint64_t permutation = 0;         // after the fog adjustment, without the skeletal bit
    int blendfunc[2] = {};                 // source, destination GL factors
    int allowances = 0;                    // BLENDALLOW_ bits
    int alphatocoverage = 0;               // only where the device has it
};

int R_BlendFuncAllowances(int src, int dst);
// The choice for the current material, surface state and frame in the pass;
// diffuse and specular are the light pass's colours. Changes nothing.
surface_shader_choice_t R_SurfaceShader_Choose(const float diffuse[3], const float specular[3], surface_pass_t pass,
                                               bool notrippy);
// Blend, alpha-to-coverage, the batch's vertex arrays, the program and
// every uniform and texture it reads. The colours are the light pass's.
void R_SetupShader_Surface(const float ambient[3], const float diffuse[3], const float specular[3],
                           surface_pass_t pass, int texturenumsurfaces, const model_surface_t *const *texturesurfacelist,
                           const water_plane_t *waterplane, bool notrippy);
void R_SetupShader_DeferredLight(const rt_light_t *rtlight);
