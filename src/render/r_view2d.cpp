// r_view2d.cpp - the 2D view.
#include "render/r_view2d.h"

#include "core/matrixlib.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_targets.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/vid.h"
#include "render/r_matrix.h"

// Text sits at depth 10 and pictures at 0: both inside the near and far planes.
constexpr float R_VIEW2D_NEAR = -100;
constexpr float R_VIEW2D_FAR = 100;

void R_View_SetupState2D(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture, int width, int height)
{
    R_Mesh_SetRenderTargets(framebuffer, depthtexture, colortexture, nullptr, nullptr, nullptr);
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    r_viewport_t viewport;
    R_Viewport_InitOrtho(&viewport, &identity, 0, 0, vid.width, vid.height, 0, float(height), float(width), 0,
                         R_VIEW2D_NEAR, R_VIEW2D_FAR, nullptr);
    R_SetViewport(&viewport);
    R_SetEntityMatrix(&identity);
    GL_DepthTest(0);
    GL_CullFace(0);
}
