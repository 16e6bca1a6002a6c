// r_viewstate.cpp - the view's projection and the 3D and 2D state setups.
#include "render/r_viewstate.h"

#include <cmath>

#include "core/matrixlib.h"
#include "gfx/draw.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_targets.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_matrix.h"
#include "render/r_screentargets.h"
#include "render/r_vec3.h"
#include "render/r_view.h"
#include "softrast/vxsoftrast.h"

namespace {

// Eye space (x right, y up, z back) to camera space (x forward, y left, z up):
// an orthographic view looks along the camera's forward axis, as a
// perspective one does.
constexpr mat4_t R_VIEW_EYETOCAMERA = {{{0, 0, -1, 0}, {-1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}}};

// The near plane that the view's clip plane gives, as (a, b, c, d) with
// a x + b y + c z + d = 0; the bias keeps the plane off a surface the eye
// lies close to.
void R_View_CustomNearPlane(float plane[4])
{
    const render_view_t &view = r_refdef.view;
    const plane_t &clip = view.clip_plane;
    const float bias = r_water_clippingplanebias.value;
    const float eyedist = R_Dot(view.eye, clip.normal);
    plane[0] = clip.normal[0];
    plane[1] = clip.normal[1];
    plane[2] = clip.normal[2];
    plane[3] = -(eyedist < clip.dist + bias ? clip.dist : clip.dist - bias);
}

int R_View_ReferenceHeight(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture)
{
    if (!framebuffer)
        return vid.height;
    return R_TextureHeight(depthtexture ? depthtexture : colortexture);
}

// The plane given to the rasteriser in clip space: the transpose of the
// inverse of (projection x view) applied to the world plane.
void R_View_SoftClipPlane(const r_viewport_t &viewport, const float plane[4])
{
    mat4_t viewprojection, inverse, inversetranspose;
    Mat4_Concat(&viewprojection, &viewport.projectmatrix, &viewport.viewmatrix);
    Mat4_InvertFull(&inverse, &viewprojection);
    Mat4_Transpose(&inversetranspose, &inverse);
    float clip[4];
    Mat4_Transform4(&inversetranspose, plane, clip);
    VXSOFTRAST_ClipPlane(clip[0], clip[1], clip[2], clip[3]);
}

// Scissor, colour, blend, depth range and function, entity matrix, textures
// and stencil as both setups want them.
void R_View_SetCommonState(const r_viewport_t &viewport)
{
    const render_view_t &view = r_refdef.view;
    GL_Scissor(viewport.x, viewport.y, viewport.width, viewport.height);
    GL_Color(1, 1, 1, 1);
    GL_ColorMask(view.channel_mask[0], view.channel_mask[1], view.channel_mask[2], 1);
    GL_BlendFunc(GL_ONE, GL_ZERO);
    GL_DepthRange(0, 1);
    GL_DepthFunc(GL_LEQUAL);
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    R_SetEntityMatrix(&identity);
    R_Mesh_ResetTextureState();
    R_SetStencil(false, 255, GL_KEEP, GL_KEEP, GL_KEEP, GL_ALWAYS, 128, 255);
}

void R_View_PolygonOffsetFillOff()
{
    if (!GL_PathIsGL(vid.renderpath))
        return;
    gl_entry.glDisable(GL_POLYGON_OFFSET_FILL);
    CHECKGLERROR;
}

}  // namespace

void R_View_ApplyProjection(int allowclipplane, int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture)
{
    render_view_t &view = r_refdef.view;
    const bool useplane = allowclipplane && view.clip_enabled;
    float plane[4] = {};
    if (useplane)
        R_View_CustomNearPlane(plane);
    const bool soft = vid.renderpath == RP_SOFT;
    const float *nearplane = useplane && !soft ? plane : nullptr;
    const float scale = R_View_Scale();
    const int width = int(std::ceil(view.rect_width * scale));
    const int height = int(std::ceil(view.rect_height * scale));
    const int x = view.rect_x;
    const int y = R_View_ReferenceHeight(framebuffer, depthtexture, colortexture) - (view.rect_y + height);
    if (!view.perspective) {
        mat4_t camera;
        Mat4_Concat(&camera, &view.camera_matrix, &R_VIEW_EYETOCAMERA);
        R_Viewport_InitOrtho(&view.viewport, &camera, x, y, width, height, -view.ortho_half_x, -view.ortho_half_y,
                             view.ortho_half_x, view.ortho_half_y, float(-r_refdef.far_clip),
                             float(r_refdef.far_clip), nearplane);
        view.viewport.cameramatrix = view.camera_matrix;
    } else if (R_View_HasStencil() && r_useinfinitefarclip.integer) {
        R_Viewport_InitPerspectiveInfinite(&view.viewport, &view.camera_matrix, x, y, width, height,
                                           view.tan_half_fov_x, view.tan_half_fov_y, float(r_refdef.near_clip),
                                           nearplane);
    } else {
        R_Viewport_InitPerspective(&view.viewport, &view.camera_matrix, x, y, width, height, view.tan_half_fov_x,
                                   view.tan_half_fov_y, float(r_refdef.near_clip), float(r_refdef.far_clip),
                                   nearplane);
    }
    R_Mesh_SetRenderTargets(framebuffer, depthtexture, colortexture, nullptr, nullptr, nullptr);
    R_SetViewport(&view.viewport);
    if (soft && useplane)
        R_View_SoftClipPlane(view.viewport, plane);
}

void R_View_SetupState3D(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture)
{
    DrawQ_Finish();
    R_View_ApplyProjection(1, framebuffer, depthtexture, colortexture);
    R_View_SetCommonState(r_refdef.view.viewport);
    GL_ScissorTest(1);
    GL_DepthMask(1);
    GL_DepthTest(1);
    GL_PolygonOffset(r_refdef.surface_offset_factor, r_refdef.surface_offset_units);
    R_View_PolygonOffsetFillOff();
    GL_CullFace(r_refdef.view.cull_normal);
}

void R_View_SetupState2D(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture, float xscale,
                         float yscale)
{
    const render_view_t &view = r_refdef.view;
    R_Mesh_SetRenderTargets(framebuffer, depthtexture, colortexture, nullptr, nullptr, nullptr);
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    r_viewport_t viewport;
    // The viewport builder puts its second y bound at the top: y runs down.
    R_Viewport_InitOrtho(&viewport, &identity, view.rect_x, vid.height - view.rect_height - view.rect_y,
                         view.rect_width, view.rect_height, 0, yscale, xscale, 0, -10, 100, nullptr);
    R_SetViewport(&viewport);
    R_View_SetCommonState(viewport);
    GL_ScissorTest(0);
    GL_DepthMask(0);
    GL_DepthTest(0);
    GL_PolygonOffset(0, 0);
    R_View_PolygonOffsetFillOff();
    GL_CullFace(0);
}

void R_View_SetupState2DUnscaled(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture)
{
    DrawQ_Finish();
    R_View_SetupState2D(framebuffer, depthtexture, colortexture, 1, 1);
}
