// r_shadow_model.cpp - model shadows, thrown away from each model along one
// direction: stencil volumes darkened by a screen quad, or an orthographic
// block of the shadow-map atlas that the surface shaders sample.
#include "render/r_shadow_model.h"

#include <algorithm>
#include <cmath>

#include "core/matrixlib.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_animcache.h"
#include "render/r_entity.h"
#include "render/r_main_cvars.h"
#include "render/r_scene.h"
#include "render/r_shader_generic.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightmode.h"
#include "render/r_shadow_lightpass.h"
#include "render/r_shadow_volume.h"
#include "render/r_surfstate.h"
#include "render/r_vec3.h"
#include "render/r_view.h"
#include "render/r_viewstate.h"
#include "sound/snd_main.h"

// Picks the entities that throw a model shadow and draws the shadows with one of two techniques.
// R_Shadow_SetupModelShadows comes first: it empties r_modelshadows, chooses the technique and
// lists the casters that the drawing functions then read. For the atlas,
// R_Shadow_DrawModelShadowMap renders the list into one block and leaves the matrix and parameters
// for sampling it in r_shadow. For the stencil, R_Shadow_RenderModelShadows draws volumes and then
// one darkening quad. Setup and atlas drawing each compute the frame from the view and the
// variables, so these must not change in between.
constinit r_modelshadows_t r_modelshadows = {};

namespace {

// Where the shadow-map technique looks: the throw direction t, the side
// axis u, the focus F, the centre Q of the covered square and its half
// width h in world units.
struct modelshadow_frame_t {
    float t[3], u[3], w[3], focus[3], centre[3];
    float h = 0;
    float k = 0;                           // texels per world unit over the block
    float shift = 0;                       // K: 1 - K is the centre's shift along u, in half widths
};

// The throw direction, normalised unless it is the zero vector.
void R_ModelShadow_ThrowDirection(float t[3])
{
    Vec3_FromString(r_shadows_throwdirection.string, t);
    if (R_Dot(t, t) != 0)
        Vec3_Normalize(t);
}

// With a scale of 1 and a block of 1024 texels, texelsperunit is 1/1024: the square is 1024 units
// wide and h is 512. Multiplying a world distance by k gives a fraction of the block's width.
modelshadow_frame_t R_ModelShadow_Frame(float texelsperunit)
{
    const render_view_t &v = r_refdef.view;
    modelshadow_frame_t f;
    R_ModelShadow_ThrowDirection(f.t);
    const float *forward = v.axis_forward, *up = v.axis_up, *right = v.axis_right;
    // Takes the view axis less parallel to the throw, so that enough of it is left to normalise
    // once its part along t is removed. For a downward throw a level view picks forward, a view
    // straight down picks up.
    const float *axis = std::fabs(R_Dot(f.t, up)) < std::fabs(R_Dot(f.t, forward)) ? up : forward;
    const float along = R_Dot(axis, f.t);
    for (int i = 0; i < 3; ++i)
        f.u[i] = axis[i] - f.t[i] * along;
    Vec3_Normalize(f.u);
    R_Cross(f.t, f.u, f.w);
    float focus[3];
    Vec3_FromString(r_shadows_focus.string, focus);
    for (int i = 0; i < 3; ++i)
        f.focus[i] = v.eye[i] + right[i] * focus[0] + up[i] * focus[1] - forward[i] * focus[2];
    f.k = texelsperunit;
    f.h = 0.5f / texelsperunit;
    const bool nofocus = focus[0] == 0 && focus[1] == 0 && focus[2] == 0;
    // Without a focus offset the square slides ahead of the eye as the view turns across the
    // throw. A level view and a downward throw give shift 0: the centre lies h along u and the eye
    // on the square's edge. Looking along the throw gives 1, which centres the square on the eye.
    f.shift = nofocus ? std::fabs(R_Dot(f.t, forward)) : 1;
    for (int i = 0; i < 3; ++i)
        f.centre[i] = f.focus[i] + (1 - f.shift) * f.h * f.u[i];
    return f;
}

// The box the throw and the square cover around centre, per axis.
void R_ModelShadow_Box(const float centre[3], const float t[3], const float a[3], const float b[3], float h,
                       float mins[3], float maxs[3])
{
    const float d = r_shadows_throwdistance.value;
    for (int i = 0; i < 3; ++i) {
        // The throw reaches d both ways along t, the square h both ways along a and b. With t =
        // (0, 0, -1), d = 500, h = 512 and a, b along x and y, the extents are 512, 512 and 500.
        const float extent = d * std::fabs(t[i]) + h * (std::fabs(a[i]) + std::fabs(b[i]));
        mins[i] = centre[i] - extent;
        maxs[i] = centre[i] + extent;
    }
}

bool R_ModelShadow_BoxesTouch(const float *amins, const float *amaxs, const float *bmins, const float *bmaxs)
{
    for (int i = 0; i < 3; ++i)
        if (amins[i] > bmaxs[i] || amaxs[i] < bmins[i])
            return false;
    return true;
}

// A scene entity casts a model shadow when it has the slot the technique
// draws with, the shadow flag and, for world submodels, the variable's leave.
bool R_ModelShadow_Casts(const render_entity_t *ent, bool shadowmap)
{
    const model_t *m = ent->model;
    if (!m || !(shadowmap ? m->DrawShadowMap != nullptr : m->DrawShadowVolume != nullptr))
        return false;
    if (m->brush.submodel > 0 && !r_shadows_castfrombmodels.integer)
        return false;
    return (ent->render_flags & ENTFLAG_SHADOW) != 0;
}

void R_ModelShadow_List(render_entity_t *ent)
{
    // Casters beyond the list's capacity are dropped silently and throw no shadow this frame.
    if (r_modelshadows.count >= R_SHADOW_MAXMODELSHADOWS)
        return;
    r_modelshadows.list[r_modelshadows.count++] = ent;
    R_AnimCache_PrepareEntity(ent, 0, 0);
}

void R_ModelShadow_ListForShadowMap()
{
    const int size = r_shadow.texturesize / 4;
    const float scale = r_shadow_shadowmapping_precision.value * r_shadows_shadowmapscale.value;
    const modelshadow_frame_t f = R_ModelShadow_Frame(scale / float(size));
    float tu[3], mins[3], maxs[3];
    R_Cross(f.t, f.u, tu);
    R_ModelShadow_Box(f.centre, f.t, tu, f.u, f.h, mins, maxs);
    for (int i = 0; i < r_scene.entity_count; ++i) {
        render_entity_t *ent = r_scene.entity_list[i];
        if (R_ModelShadow_BoxesTouch(ent->bounds_min, ent->bounds_max, mins, maxs) && R_ModelShadow_Casts(ent, true))
            R_ModelShadow_List(ent);
    }
    // The block is reserved only when something casts; otherwise modelshadow_side stays 0 and no
    // atlas is asked for on behalf of the models.
    if (r_modelshadows.count) {
        r_shadow.modelshadow_side = size;
        r_shadow.modelshadow_position[0] = r_shadow.modelshadow_position[1] = 0;
    }
}

void R_ModelShadow_ListForStencil()
{
    if (!R_View_HasStencil())
        return;
    for (int i = 0; i < r_scene.entity_count; ++i)
        if (R_ModelShadow_Casts(r_scene.entity_list[i], false))
            R_ModelShadow_List(r_scene.entity_list[i]);
}

// The block's projection: x and y across the square (x shifted by K / 2),
// depth along the throw over twice its distance.
mat4_t R_ModelShadow_Projection(const modelshadow_frame_t &f)
{
    // The focus gets depth 0.5, a point the full throw distance down the throw gets 1, and one as
    // far up it gets 0.
    const float depthscale = 1 / (2 * r_shadows_throwdistance.value);
    const float *rows[3] = {f.u, f.w, f.t};
    const float scales[3] = {f.k, f.k, depthscale};
    const float offsets[3] = {0.5f * f.shift, 0.5f, 0.5f};
    mat4_t p;
    Mat4_SetIdentity(&p);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            p.m[r][c] = rows[r][c] * scales[r];
        // Puts the focus at offsets[r]. At shift 0 that is x = 0, and the square's centre, h
        // further along u, lands on k * h = 0.5, in agreement with R_ModelShadow_Frame.
        p.m[r][3] = offsets[r] - scales[r] * R_Dot(rows[r], f.focus);
    }
    return p;
}

float R_ModelShadow_Bias(int size)
{
    if (r_shadows_shadowmapbias.value < 0)
        return r_shadow_shadowmapping_bias.value;
    // Fitted to the block's resolution and to a depth range of twice the throw distance. With bias
    // 0.03, nearclip 1 and distance 500, size 1024 gives 0.00003 and size 512 gives double that.
    return 1024.0f / float(size) * r_shadows_shadowmapbias.value * r_shadow_shadowmapping_nearclip.value /
           (2 * r_shadows_throwdistance.value);
}

// Screen position of the view to the block's texel coordinates and biased depth.
void R_ModelShadow_SetTextureMatrix(const mat4_t *projection, int size, float bias)
{
    const r_viewport_t &vp = r_refdef.view.viewport;
    mat4_t viewproj, screentoworld, toblock, s;
    Mat4_Concat(&viewproj, &vp.projectmatrix, &vp.viewmatrix);
    Mat4_InvertFull(&screentoworld, &viewproj);
    Mat4_Concat(&toblock, projection, &screentoworld);
    // Scales 0 to 1 up to texels and mirrors y: at size 1024, (0.25, 0.25) becomes (256, 768). The
    // result is relative to the block, whose position goes separately into
    // modelshadow_texturescale.
    Mat4_CreateScale3(&s, float(size), -float(size), 1);
    s.m[1][3] = float(size);
    s.m[2][3] = -0.5f * bias;
    Mat4_Concat(&r_shadow.shadowmap_matrix, &s, &toblock);
}

void R_ModelShadow_SetParameters(int size)
{
    const float texel = 1.0f / float(r_shadow.texturesize);
    r_shadow.modelshadow_texturescale[0] = r_shadow.modelshadow_texturescale[1] = texel;
    r_shadow.modelshadow_texturescale[2] = float(r_shadow.modelshadow_position[0]);
    r_shadow.modelshadow_texturescale[3] = float(r_shadow.modelshadow_position[1]);
    r_shadow.modelshadow_parameters[0] = r_shadow.modelshadow_parameters[1] = float(size);
    r_shadow.modelshadow_parameters[2] = 1;
    r_shadow.modelshadow_parameters[3] = std::clamp(1 - r_shadows_darken.value, 0.0f, 1.0f);
}

void R_ModelShadow_DrawIntoBlock(render_entity_t *ent, const modelshadow_frame_t &f)
{
    // The scale of the inverse matrix turns world units into the entity's: a model enlarged twice
    // has 0.5 here, so a throw of 500 becomes 250.
    const float d = r_shadows_throwdistance.value * Mat4_GetScale(&ent->world_to_model);
    float q[3], t[3], u[3], w[3], mins[3], maxs[3];
    Mat4_TransformPoint(&ent->world_to_model, f.centre, q);
    Mat4_TransformDirection(&ent->world_to_model, f.t, t);
    Mat4_TransformDirection(&ent->world_to_model, f.u, u);
    Mat4_TransformDirection(&ent->world_to_model, f.w, w);
    R_ModelShadow_Box(q, t, u, w, f.h, mins, maxs);
    R_SurfState_ActivateModelEntity(ent, false, false, false);
    const model_t *m = ent->model;
    m->DrawShadowMap(0, ent, q, t, d, m->nummodelsurfaces, m->sortedmodelsurfaces, nullptr, mins, maxs);
    r_surface.entity = nullptr;
}

// The throw direction in entity space for the stencil technique: the
// variable's, or away from the entity's own light.
void R_ModelShadow_EntityDirection(const render_entity_t *ent, const float throwdir[3], float out[3])
{
    float world[3];
    // Just the value 2 shares one direction between the casters; other values that get here follow
    // the entity's light.
    if (r_shadows.integer == 2)
        std::copy_n(throwdir, 3, world);
    else
        for (int i = 0; i < 3; ++i)
            world[i] = -ent->modellight_direction[i];
    Mat4_TransformDirection(&ent->world_to_model, world, out);
}

void R_ModelShadow_DrawVolume(render_entity_t *ent, const float throwdir[3])
{
    const float d = r_shadows_throwdistance.value * Mat4_GetScale(&ent->world_to_model);
    float dir[3], origin[3];
    R_ModelShadow_EntityDirection(ent, throwdir, dir);
    for (int i = 0; i < 3; ++i)
        origin[i] = dir[i] * -d;
    const float mins[3] = {-d, -d, -d}, maxs[3] = {d, d, d};
    R_SurfState_ActivateModelEntity(ent, false, false, false);
    const model_t *m = ent->model;
    m->DrawShadowVolume(ent, origin, dir, d, m->nummodelsurfaces, m->sortedmodelsurfaces, mins, maxs);
    r_surface.entity = nullptr;
}

// Darkens every pixel whose stencil a volume changed.
void R_ModelShadow_DarkenStencil()
{
    R_View_SetupState2DUnscaled(r_shadow.fbo, r_shadow.fbo_depthtexture, r_shadow.fbo_colortexture);
    // Black blended by alpha leaves 1 - r_shadows_darken of the colour, so 0.8 keeps a fifth. One
    // quad covers the view after the volumes, so a pixel inside several shadows is darkened once.
    GL_BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    GL_Color(0, 0, 0, r_shadows_darken.value);
    R_SetStencil(true, 255, GL_KEEP, GL_KEEP, GL_KEEP, GL_NOTEQUAL, 128, 255);
    static constexpr float quad[12] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    R_Mesh_PrepareVertices_Vertex3f(4, quad, nullptr, 0);
    R_SetupShader_GenericUntextured(false, true);
    R_Mesh_Draw(0, 4, 0, 2, reinterpret_cast<const int *>(quad_elements32.data()), nullptr, 0,
                quad_elements16.data(), nullptr, 0);
}

} // namespace

void R_Shadow_SetupModelShadows()
{
    // Reset ahead of the early return, so that turning the shadows off does not leave the previous
    // frame's casters or block in use.
    r_modelshadows.count = 0;
    r_shadow.modelshadow_side = 0;
    r_shadow_shadowmaps_wanted = 0;
    // A throw distance that is not positive reaches nothing, and would fill
    // the block's matrix with infinities.
    if (r_shadows.integer <= 0 || r_scene.entity_count == 0 || r_scene.lightmap_brightness <= 0 ||
        !(r_shadows_throwdistance.value > 0))
        return;
    // A value of 1 keeps to stencil volumes even when shadowmode is 1. R_Shadow_RenderModelShadows
    // relies on the same split in its first test.
    if (r_shadow.shadowmode == 1 && r_shadows.integer >= 2) {
        R_ModelShadow_ListForShadowMap();
        r_shadow_shadowmaps_wanted = r_shadow.modelshadow_side > 0;
        return;
    }
    R_ModelShadow_ListForStencil();
}

void R_Shadow_DrawModelShadowMap()
{
    const int size = r_shadow.modelshadow_side;
    R_ModelShadow_SetParameters(size);
    r_modelshadows.mapdrawn = 1;
    const float bias = R_ModelShadow_Bias(size);
    const float scale = r_shadow_shadowmapping_precision.value * r_shadows_shadowmapscale.value;
    const modelshadow_frame_t f = R_ModelShadow_Frame(scale / float(size));
    const mat4_t projection = R_ModelShadow_Projection(f);
    mat4_t camera;
    // The inverse of the projection serves as the camera. As the projection already maps the block
    // to the unit square, the orthographic window runs from 0 to 1.
    Mat4_InvertFull(&camera, &projection);
    r_viewport_t viewport;
    const int x = r_shadow.modelshadow_position[0], y = r_shadow.modelshadow_position[1];
    R_Viewport_InitOrtho(&viewport, &camera, x, y, size, size, 0, 0, 1, 1, 0, -1, nullptr);
    R_SetViewport(&viewport);
    const int border = r_shadow.border;
    // Keeps casters off the block's outer texels: size 1024 with a border of 4 leaves a square of
    // 1016.
    GL_Scissor(x + border, y + border, size - 2 * border, size - 2 * border);
    for (int i = 0; i < r_modelshadows.count; ++i)
        R_ModelShadow_DrawIntoBlock(r_modelshadows.list[i], f);
    R_ModelShadow_SetTextureMatrix(&projection, size, bias);
    if (r_scene.sound_between_passes)
        S_ExtraUpdate();
}

void R_Shadow_RenderModelShadows()
{
    if (!r_modelshadows.count || (r_shadow.shadowmode != 0 && r_shadows.integer != 1))
        return;
    R_View_SetupState3D(r_shadow.fbo, r_shadow.fbo_depthtexture, r_shadow.fbo_colortexture);
    R_Shadow_BeginLightPass();
    R_Shadow_SetCurrentLight(nullptr);
    const r_viewport_t &vp = r_refdef.view.viewport;
    r_shadow.lightscissor[0] = vp.x;
    // Measures y from the opposite edge of the window: with height 1080, a viewport at y 100 and
    // 600 high gives 380.
    r_shadow.lightscissor[1] = vid.height - (vp.y + vp.height);
    r_shadow.lightscissor[2] = vp.width;
    r_shadow.lightscissor[3] = vp.height;
    R_Shadow_BeginStencilVolumes();
    float throwdir[3];
    R_ModelShadow_ThrowDirection(throwdir);
    // Cleared once before the loop, not per model, because the volumes of all listed casters
    // accumulate in one stencil that the quad tests afterwards.
    R_Shadow_ClearLightStencil();
    for (int i = 0; i < r_modelshadows.count; ++i)
        R_ModelShadow_DrawVolume(r_modelshadows.list[i], throwdir);
    R_Shadow_EndLightPass();
    R_ModelShadow_DarkenStencil();
    R_SetViewport(&r_refdef.view.viewport);
}
