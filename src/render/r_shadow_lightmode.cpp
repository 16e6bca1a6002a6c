// r_shadow_lightmode.cpp - what each light render mode draws.
#include "render/r_shadow_lightmode.h"

#include "core/cvar.h"
#include "gfx/gl_backend.h"
#include "gfx/vid.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"

int R_Shadow_ChooseLightingMode()
{
    if (GL_PathGroup(vid.renderpath) != GL_PATH_FIXED)
        return LIGHTRENDERMODE_SHADER;
    const bool twounits = r_textureunits.integer >= 2 && vid.texunits >= 2;
    if (twounits && r_shadow_texture3d.integer && r_shadow.attenuation3d_texture)
        return LIGHTRENDERMODE_VERTEX_ATTEN3D;
    if (r_textureunits.integer >= 3 && vid.texunits >= 3)
        return LIGHTRENDERMODE_VERTEX_ATTEN2D1D;
    return twounits ? LIGHTRENDERMODE_VERTEX_ATTEN2D : LIGHTRENDERMODE_VERTEX;
}

void R_Shadow_ChooseStencilModes(int *zpass, int *zfail)
{
    if (gl_ext_separatestencil.integer && vid.support.ati_separate_stencil) {
        *zpass = LIGHTRENDERMODE_ZPASS_SEPARATESTENCIL;
        *zfail = LIGHTRENDERMODE_ZFAIL_SEPARATESTENCIL;
    } else if (gl_ext_stenciltwoside.integer && vid.support.ext_stencil_two_side) {
        *zpass = LIGHTRENDERMODE_ZPASS_TWOSIDEDSTENCIL;
        *zfail = LIGHTRENDERMODE_ZFAIL_TWOSIDEDSTENCIL;
    } else {
        *zpass = LIGHTRENDERMODE_ZPASS_STENCIL;
        *zfail = LIGHTRENDERMODE_ZFAIL_STENCIL;
    }
}

void R_Shadow_RenderLighting(int, const model_surface_t *const *)
{
}

void R_Shadow_ShowVolumesMode()
{
}

void R_Shadow_ShowLightingMode(bool, bool)
{
}

void R_Shadow_EndLightPass()
{
}

void R_Shadow_VertexLightingPasses(int, int, int, const int *, const float[3], const float[3])
{
}
