// r_shadow_prepass.cpp - the deferred lighting prepass.
#include "render/r_shadow_prepass.h"

#include "client/client.h"
#include "core/matrixlib.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_targets.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_entry.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_matrix.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightmode.h"
#include "render/r_shadow_lightpass.h"
#include "render/r_surfaceshader.h"
#include "render/r_surfstate.h"
#include "render/r_viewframe.h"

// Renders the scene's depth and normals into one set of targets, then sums the lights in screen
// space into a diffuse and a specular buffer. R_Shadow_DeferredPrepass fixes the order: geometry
// first, because the light boxes are tested against its depth, then a clear of the light buffers,
// then the frame's lights between R_Shadow_BeginLightPass and R_Shadow_EndLightPass.
// R_Shadow_DrawDeferredLightVolume adds one light, taken from r_surface.current_rtlight, as a box
// whose far side selects the pixels to shade.
constinit const float r_shadow_lightvolume_corners[R_SHADOW_LIGHTVOLUME_CORNERS][3] = {
    {-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {1, 1, -1}, {-1, -1, 1}, {1, -1, 1}, {-1, 1, 1}, {1, 1, 1},
};
// Wound so that culling the view's back face keeps the far side of the box
// wherever the eye is, inside the box or out.
constinit const int r_shadow_lightvolume_elements[R_SHADOW_LIGHTVOLUME_TRIANGLES * 3] = {
    5, 1, 3, 5, 3, 7, 6, 2, 0, 6, 0, 4, 7, 3, 2, 7, 2, 6,
    4, 0, 1, 4, 1, 5, 4, 5, 7, 4, 7, 6, 1, 0, 2, 1, 2, 3,
};

namespace {

constexpr int R_PREPASS_GEOMETRY = 0;
constexpr int R_PREPASS_LIGHTING = 1;
constexpr int R_PREPASS_DIFFUSEONLY = 2;

void R_Shadow_BindPrepassTarget(int which)
{
    r_shadow_state_t &s = r_shadow;
    rtexture_t *second = which == R_PREPASS_LIGHTING ? s.prepass_specular : nullptr;
    rtexture_t *first = which == R_PREPASS_GEOMETRY ? s.prepass_normalmap : s.prepass_diffuse;
    // The three framebuffers share one depth buffer, which is how the lighting passes see the
    // depth written by the geometry pass.
    R_Mesh_SetRenderTargets(s.prepass_fbos[which], s.prepass_depthbuffer, first, second, nullptr, nullptr);
}

void R_Shadow_PrepassGeometry()
{
    const render_scene_t &scene = r_refdef.scene;
    if (cl.cszh_draw_world && scene.world_model && scene.world_model->DrawPrepass)
        scene.world_model->DrawPrepass(scene.world_entity);
    R_Frame_Report("prepassworld");
    for (int i = 0; i < scene.entity_count; ++i) {
        render_entity_t *ent = scene.entity_list[i];
        if (r_refdef.entity_visible[i] && ent->model && ent->model->DrawPrepass)
            ent->model->DrawPrepass(ent);
    }
    R_Frame_Report("prepassmodels");
}

}  // namespace

void R_Shadow_DeferredPrepass()
{
    R_Mesh_ResetTextureState();
    // The write masks have to be open before the clear, since OpenGL clears obey them.
    GL_DepthMask(1);
    GL_ColorMask(1, 1, 1, 1);
    GL_BlendFunc(GL_ONE, GL_ZERO);
    GL_Color(1, 1, 1, 1);
    GL_DepthTest(1);
    // Grey with full alpha: a flat normal towards the eye and the far plane's depth.
    const float geometryclear[4] = {0.5f, 0.5f, 0.5f, 1};
    R_Shadow_BindPrepassTarget(R_PREPASS_GEOMETRY);
    GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, geometryclear, 1, 0);
    R_Frame_Report("prepasscleargeom");
    R_Shadow_PrepassGeometry();
    // From here on depth is tested but not written, and the next clear touches colour alone, so
    // the geometry's depth survives for the lights.
    GL_DepthMask(0);
    GL_ColorMask(1, 1, 1, 1);
    GL_Color(1, 1, 1, 1);
    GL_DepthTest(1);
    const float nolight[4] = {0, 0, 0, 0};
    R_Shadow_BindPrepassTarget(R_PREPASS_LIGHTING);
    GL_Clear(GL_COLOR_BUFFER_BIT, nolight, 1, 0);
    R_Frame_Report("prepassclearlit");
    R_Shadow_BeginLightPass();
    for (int i = 0; i < r_shadow.numlights; ++i)
        R_Shadow_RenderLight(r_shadow.lights[i]);
    R_Shadow_EndLightPass();
    R_Frame_Report("prepasslights");
}

// Needs r_surface.current_rtlight to be set. The reversed depth test and the identity matrix stay
// in place on return, so later drawing must set its own.
void R_Shadow_DrawDeferredLightVolume(int shadowmapped)
{
    const rt_light_t *rtlight = r_surface.current_rtlight;
    R_Shadow_ResetRenderState();
    r_shadow.rendermode = r_shadow.lightingrendermode;
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    // The corners are transformed to world space below, so no entity matrix may be applied on top.
    R_SetEntityMatrix(&identity);
    GL_BlendFunc(GL_SRC_ALPHA, GL_ONE);
    R_SetStencil(false, 255, GL_KEEP, GL_KEEP, GL_KEEP, GL_EQUAL, 128, 255);
    const bool specular = rtlight->specularscale > 0 && r_shadow_gloss.value > 0;
    R_Shadow_BindPrepassTarget(specular ? R_PREPASS_LIGHTING : R_PREPASS_DIFFUSEONLY);
    r_shadow.lightpass_shadowmapped = shadowmapped;
    R_SetupShader_DeferredLight(rtlight);
    float vertex3f[R_SHADOW_LIGHTVOLUME_CORNERS][3];
    for (int i = 0; i < R_SHADOW_LIGHTVOLUME_CORNERS; ++i)
        Mat4_TransformPoint(&rtlight->matrix_lighttoworld, r_shadow_lightvolume_corners[i], vertex3f[i]);
    GL_ColorMask(1, 1, 1, 1);
    GL_DepthMask(0);
    GL_DepthRange(0, 1);
    GL_PolygonOffset(0, 0);
    // With the far side at depth 0.9, a scene depth of 0.7 passes, while 0.95, behind the box,
    // fails, and so does empty background at 1.
    GL_DepthTest(1);
    // The box's far side passes wherever the scene lies in front of it; the
    // attenuation leaves what lies in front of the near side unlit.
    GL_DepthFunc(GL_GREATER);
    // The far side of a convex box covers a pixel at most once, so the additive blend counts the
    // light once there, even with the eye inside the box.
    GL_CullFace(r_refdef.view.cull_normal);
    R_Mesh_PrepareVertices_Vertex3f(R_SHADOW_LIGHTVOLUME_CORNERS, &vertex3f[0][0], nullptr, 0);
    R_Mesh_Draw(0, R_SHADOW_LIGHTVOLUME_CORNERS, 0, R_SHADOW_LIGHTVOLUME_TRIANGLES, r_shadow_lightvolume_elements,
                nullptr, 0, nullptr, nullptr, 0);
}
