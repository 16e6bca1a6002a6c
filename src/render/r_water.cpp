// r_water.cpp - water planes: surfaces merged into planes, then per plane a
// mirrored view, a view cut off at the plane, or a camera's view, each a
// full visibility and scene-pass run into the plane's own textures.
#include "render/r_water.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "client/csprogs.h"
#include "core/console.h"
#include "core/cvar.h"
#include "gfx/gl_backend_framebuffer.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_animcache.h"
#include "render/r_batch.h"
#include "render/r_cull.h"
#include "render/r_material.h"
#include "render/r_screentargets.h"
#include "render/r_surfstate.h"
#include "render/r_vec3.h"
#include "render/r_viewframe.h"
#include "render/r_viewstate.h"
#include "render/r_viewvectors.h"
#include "render/r_visibility.h"
#include "render/r_worldvis.h"
#include "screen/cl_screen.h"
#include "screen/view.h"
#include "softrast/vxsoftrast.h"
#include "sound/snd_main.h"

namespace {

// A water surface is in both masks and so needs two views, while a material that only refracts or
// only reflects needs one. Tests against a mask ask for any of its bits.
constexpr std::uint32_t R_WATER_REFRACTS = MATERIALFLAG_WATERSURFACE | MATERIALFLAG_REFRACT;
constexpr std::uint32_t R_WATER_REFLECTS = MATERIALFLAG_WATERSURFACE | MATERIALFLAG_REFLECT;
constexpr std::uint32_t R_WATER_TEXTUREFLAGS = TEXF_RENDERTARGET | TEXF_LINEAR | TEXF_CLAMP;
constexpr std::uint32_t R_WATER_CAMERAFLAGS = TEXF_RENDERTARGET | TEXF_LINEAR;

// Render paths for which this is true get no water views: R_Water_PrepareFrame returns before it
// sizes or enables anything.
bool R_Water_FixedFunction()
{
    return vid.renderpath != RP_GL20 && vid.renderpath != RP_SOFT;
}

// When this is false, each water view is drawn into the back buffer and copied to its texture, and
// the main view has to be cleared afterwards. Multisampling of 2 or more takes that route.
bool R_Water_UseFramebuffers()
{
    return vid.support.ext_framebuffer_object && vid.support.arb_texture_non_power_of_two &&
           (r_water_fbo.integer > 0 || r_viewfbo.integer > 0) && vid.samples < 2;
}

// The largest power of two not above n: 800 gives 512. An n below 2 gives 1.
int R_Water_RoundDownPow2(int n)
{
    int p = 1;
    while (p * 2 <= n)
        p *= 2;
    return p;
}

// The multiplier's share of a size, at most the size and at least 1.
int R_Water_Share(int size)
{
    // A multiplier of 0.5 turns 1280 into 640, 2 leaves it at 1280 and 0 gives 1. The size must be
    // at least 1, because std::clamp needs its lower bound not to exceed the upper.
    return int(std::clamp(r_water_resolutionmultiplier.value * float(size), 1.0f, float(size)));
}

void R_Water_FreeAll()
{
    water_state_t &w = r_fb.water;
    // The whole array is walked, not just the queued planes, because a slot keeps its textures
    // from frame to frame even when fewer planes are queued.
    for (water_plane_t &p : w.planes) {
        R_ScreenTargets_FreeTexture(&p.refraction_texture);
        R_ScreenTargets_FreeFramebuffer(&p.refraction_framebuffer);
        R_ScreenTargets_FreeTexture(&p.reflection_texture);
        R_ScreenTargets_FreeFramebuffer(&p.reflection_framebuffer);
        R_ScreenTargets_FreeTexture(&p.camera_texture);
        R_ScreenTargets_FreeFramebuffer(&p.camera_framebuffer);
    }
    R_ScreenTargets_FreeTexture(&w.depth_buffer);
}

// The plane of the surface's points, facing the eye, with its box and centre.
struct r_waterplane_t {
    plane_t plane;
    float mins[3], maxs[3], centre[3];
};

// The normal is the mean of the world-space vertex normals, not one computed from the triangles,
// and the plane is laid through the centre of the points' box. A curved or rippled surface is thus
// reduced to one flat plane.
r_waterplane_t R_Water_SurfacePlane(const float *positions, const float *normals, int count)
{
    r_waterplane_t s = {};
    const mat4_t &m = r_surface.matrix;
    float sum[3] = {};
    for (int i = 0; i < count; ++i) {
        float p[3], n[3];
        Mat4_TransformPoint(&m, positions + 3 * i, p);
        Mat4_TransformDirection(&m, normals + 3 * i, n);
        for (int k = 0; k < 3; ++k) {
            // The first point seeds the box, so the zeros of the initialiser never widen it.
            s.mins[k] = i ? std::min(s.mins[k], p[k]) : p[k];
            s.maxs[k] = i ? std::max(s.maxs[k], p[k]) : p[k];
            sum[k] += n[k];
        }
    }
    const float length = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
    for (int k = 0; k < 3; ++k) {
        s.centre[k] = (s.mins[k] + s.maxs[k]) * 0.5f;
        // Normals that cancel out give a zero normal instead of a division by zero; the distance
        // is then 0 too and the flip below does not happen.
        s.plane.normal[k] = length > 0 ? sum[k] / length : 0;
    }
    s.plane.dist = R_Dot(s.plane.normal, s.centre);
    Plane_SetTypeAndSignbits(&s.plane);
    // Both the normal and the distance change sign, which leaves the plane in place: (0,0,1) at 64
    // with the eye at height 32 becomes (0,0,-1) at -64. The views rely on the eye being on the
    // positive side.
    if (R_Dot(r_refdef.view.eye, s.plane.normal) < s.plane.dist) {
        for (float &v : s.plane.normal)
            v = -v;
        s.plane.dist = -s.plane.dist;
        Plane_SetTypeAndSignbits(&s.plane);
    }
    return s;
}

// The queued plane of the camera entity that lies nearest this one, when it is
// near enough to share: about 2.5 degrees, or 1 unit of distance.
water_plane_t *R_Water_FindMergePlane(const plane_t &plane, int cameraentity)
{
    water_state_t &w = r_fb.water;
    water_plane_t *best = nullptr;
    float bestscore = 0;
    for (int i = 0; i < w.plane_count; ++i) {
        water_plane_t &p = w.planes[i];
        // The camera entity chooses what a plane shows, so planes of different entities stay apart
        // even when they coincide.
        if (p.camera_entity != cameraentity)
            continue;
        // Angle and distance share one budget of 0.001: parallel planes 1 unit apart use all of
        // it, and so does a tilt of about 2.5 degrees at equal distance.
        const float score = (1 - R_Dot(plane.normal, p.plane.normal)) + 0.001f * std::fabs(plane.dist - p.plane.dist);
        if (!best || score < bestscore) {
            best = &p;
            bestscore = score;
        }
    }
    return best && bestscore <= 0.001f ? best : nullptr;
}

// Adds what can be seen from one surface's centre to the plane's bits. The last argument of FatPVS
// is false for the first centre and true for later ones, so that surfaces merged into the plane
// gather their visibility together.
void R_Water_MarkPVS(water_plane_t &p, const float centre[3])
{
    model_t *world = r_refdef.scene.world_model;
    if (!world || !world->brush.FatPVS || !world->brush.PointInLeaf)
        return;
    const bsp_leaf_t *leaf = world->brush.PointInLeaf(world, centre);
    // A centre in a leaf without a cluster adds nothing, and pvs_valid stays as it was.
    if (!leaf || leaf->clusterindex < 0)
        return;
    world->brush.FatPVS(world, centre, 2, p.pvs_bits, WATER_PVS_BYTES, p.pvs_valid != 0);
    p.pvs_valid = 1;
}

// A PVS row for the world from the plane's bits. Rows longer than the bits
// (maps of more than 65536 clusters) see the clusters past them as visible.
void R_Water_CopyPVSRow(const water_plane_t &p)
{
    const int row = r_refdef.vis_pvs_bytes;
    // A plane without valid bits copies nothing and has the whole row set visible, so a failed
    // lookup draws too much rather than too little. With 8192 bytes of bits, a row of 10000 bytes
    // copies 8192 and fills the other 1808 with ones.
    const int known = p.pvs_valid ? std::min(row, WATER_PVS_BYTES) : 0;
    std::memcpy(r_refdef.world_pvs_bits, p.pvs_bits, std::size_t(known));
    std::memset(r_refdef.world_pvs_bits + known, 0xff, std::size_t(row - known));
}

// The low-quality switches of the water views, remembered while zeroed.
struct r_waterlowquality_t {
    const char *name;
    int level;                             // r_water_lowquality from which it is zeroed
    int saved;
};

// Saving and restoring take the same array and test the same level, so r_water_lowquality has to
// keep its value between the two calls. Level 1 zeroes the entries marked 1; level 2 zeroes the
// whole table.
void R_Water_LowQuality(r_waterlowquality_t (&vars)[6], bool restore)
{
    const int level = r_water_lowquality.integer;
    for (r_waterlowquality_t &v : vars) {
        cvar_t *var = Cvar_FindVar(v.name);
        if (!var || level < v.level)
            continue;
        if (restore) {
            Cvar_SetValueQuick(var, float(v.saved));
        } else {
            v.saved = var->integer;
            Cvar_SetValueQuick(var, 0);
        }
    }
}

// A skipped plane gets neither textures nor a view.
bool R_Water_Skipped(const water_plane_t &p)
{
    return r_water_cameraentitiesonly.integer && !p.camera_entity;
}

// The texture and, with framebuffers, the shared depth buffer and the
// texture's framebuffer; false when a texture could not be made.
bool R_Water_EnsureTarget(rtexture_t **texture, int *framebuffer, const char *kind, int index, int width, int height,
                          std::uint32_t flags, bool usefbo)
{
    water_state_t &w = r_fb.water;
    // Textures outlive the frame, so a slot makes each one only once until R_Water_FreeAll.
    if (!*texture) {
        char name[64];
        std::snprintf(name, sizeof(name), "waterplane%i_%s", index, kind);
        *texture = R_LoadTexture2D(r_main_texturepool, name, width, height, nullptr, r_fb.color_type, flags, -1,
                                   nullptr);
        if (!*texture)
            return false;
    }
    if (usefbo) {
        // One depth buffer serves the framebuffers of all planes, since views are drawn one after
        // another. It has the water texture's size, which is never below the camera's: the former
        // is rounded up, the latter down.
        if (!w.depth_buffer)
            w.depth_buffer = R_LoadTextureRenderBuffer(r_main_texturepool, "waterviewdepth", w.texture_width,
                                                       w.texture_height, TEXTYPE_DEPTHBUFFER24STENCIL8);
        if (!*framebuffer)
            *framebuffer = R_Mesh_CreateFramebufferObject(w.depth_buffer, *texture, nullptr, nullptr, nullptr);
    }
    return true;
}

// The choices match those of R_Water_RenderPlane, so each view finds its target there: refraction
// comes before camera, and reflection is decided on its own.
bool R_Water_EnsurePlaneTargets(water_plane_t &p, int index, bool usefbo)
{
    const water_state_t &w = r_fb.water;
    if (p.material_flags & R_WATER_REFRACTS) {
        if (!R_Water_EnsureTarget(&p.refraction_texture, &p.refraction_framebuffer, "refraction", index,
                                  w.texture_width, w.texture_height, R_WATER_TEXTUREFLAGS, usefbo))
            return false;
    } else if (p.material_flags & MATERIALFLAG_CAMERA) {
        if (!R_Water_EnsureTarget(&p.camera_texture, &p.camera_framebuffer, "camera", index, w.camera_width,
                                  w.camera_height, R_WATER_CAMERAFLAGS, usefbo))
            return false;
    }
    if (p.material_flags & R_WATER_REFLECTS)
        return R_Water_EnsureTarget(&p.reflection_texture, &p.reflection_framebuffer, "reflection", index,
                                    w.texture_width, w.texture_height, R_WATER_TEXTUREFLAGS, usefbo);
    return true;
}

void R_Water_Report(const char *label)
{
    if (r_speeds.integer >= 2)
        R_TimeReport(label);
}

// One water view: visibility and the scene passes into the target, copied
// into the texture when there is no framebuffer.
void R_Water_RunView(int framebuffer, rtexture_t *texture, const int *scissor)
{
    const int mode = r_water_scissormode.integer;
    // The view must be complete by now, with matrix, rectangle and clip plane set, because the
    // viewport, frustum and visibility are all derived from it.
    R_View_SetupState3D(framebuffer, r_fb.water.depth_buffer, texture);
    R_ClearScreen(r_fogstate.enabled != 0);
    R_View_PrepareCache();
    // Bit 2 of the mode narrows the frustum to the plane's rectangle, which drops entities and
    // world outside it; bit 1 below only cuts pixels. Mode 3 does both.
    R_View_BuildFrustum(scissor && (mode & 2) ? scissor : nullptr);
    // Entities come after the world, because their leaf test reads the leaves marked here.
    R_WorldVisibility_Mark(r_refdef.view.clip_enabled);
    R_View_MarkVisibleEntities();
    R_AnimCache_PrepareVisibleEntities();
    // This follows the clear, which therefore covers the view's whole rectangle and not just the
    // plane's part.
    if (scissor && (mode & 1)) {
        GL_Scissor(scissor[0], scissor[1], scissor[2], scissor[3]);
        GL_ScissorTest(1);
    }
    R_View_DrawScenePasses(framebuffer, r_fb.water.depth_buffer, texture);
    GL_ScissorTest(0);
    if (!framebuffer) {
        const r_viewport_t &vp = r_refdef.view.viewport;
        // The viewport's lower left corner lands at 0, 0 of the texture, so a view smaller than
        // the texture fills that corner.
        R_Mesh_CopyToTexture(texture, 0, 0, vp.x, vp.y, vp.width, vp.height);
    }
}

// With a scissor mode, the plane's screen rectangle through the view's
// projection into the target; false when the box lies off screen.
bool R_Water_Scissor(const water_plane_t &p, int framebuffer, rtexture_t *texture, int *scissor)
{
    // The rectangle is not filled in here; R_Water_RunView does not use it in mode 0 either.
    if (!r_water_scissormode.integer)
        return true;
    // The box is projected with the current viewport, so this view's projection must be set first.
    // The unmirrored view serves reflections too: points on the plane keep their screen position
    // in the mirrored view.
    R_View_ApplyProjection(1, framebuffer, r_fb.water.depth_buffer, texture);
    return !R_ScissorForBBox(p.box_min, p.box_max, scissor);
}

// Mirrors the camera's three axes and its origin in the plane, one matrix column at a time. With
// the plane at height 64, an origin at 100 moves by 72 to 28, and a downward axis turns upward.
// The normal must have unit length.
void R_Water_Reflect(mat4_t *m, const plane_t &plane)
{
    for (int c = 0; c < 4; ++c) {
        // Axes are directions, so only the origin's column takes the plane's distance into
        // account.
        const float w = c == 3 ? 1.0f : 0.0f;
        const float v[3] = {m->m[0][c], m->m[1][c], m->m[2][c]};
        const float k = 2 * (R_Dot(plane.normal, v) - plane.dist * w);
        for (int r = 0; r < 3; ++r)
            m->m[r][c] = v[r] - k * plane.normal[r];
    }
}

// The same plane seen from its other side. The type and sign bits are still those of the old
// normal, so both callers recompute them once the clip plane is final.
plane_t R_Water_Negated(const plane_t &plane)
{
    plane_t p = plane;
    for (float &v : p.normal)
        v = -v;
    p.dist = -p.dist;
    return p;
}

// Marks the world from the camera's own position instead of the plane's. The row must already have
// its size, so callers run R_View_PrepareCache first.
void R_Water_CameraPVS(const float origin[3])
{
    model_t *world = r_refdef.scene.world_model;
    if (!world || !world->brush.FatPVS)
        return;
    r_refdef.view.custom_pvs = 1;
    // The write is limited to the bytes the clusters need, and never exceeds the allocated row.
    const int bytes = std::min((r_refdef.vis_clusters + 7) / 8, r_refdef.vis_pvs_bytes);
    world->brush.FatPVS(world, origin, 2, r_refdef.world_pvs_bits, bytes, false);
}

// The client game's camera transform of the plane's entity; true when it has one.
bool R_Water_TransformCamera(const water_plane_t &p, float visorigin[3])
{
    render_view_t &view = r_refdef.view;
    // A camera_entity of 0 means the plane has no entity. When false is returned, visorigin must
    // not be read.
    if (!p.camera_entity || !CL_VM_TransformView(p.camera_entity - 32768, &view.camera_matrix, &view.clip_plane,
                                                 visorigin))
        return false;
    // The matrix may have moved, so the eye, the axes and the inverse have to follow.
    R_View_RecalcVectors();
    return true;
}

void R_Water_ReflectionView(const water_plane_t &p, int usefbo, const render_view_t &waterview, const int *scissor)
{
    render_view_t &view = r_refdef.view;
    view = waterview;
    const int fbo = usefbo ? p.reflection_framebuffer : 0;
    R_Water_Reflect(&view.camera_matrix, p.plane);
    Mat4_GetOrigin(&view.camera_matrix, view.eye);
    // The plane faces the real eye, so clipping keeps the eye's side and removes what lies behind
    // the surface, where the mirrored camera stands.
    view.clip_plane = p.plane;
    // Mirroring reverses the winding of triangles, so the view sets its own faces to cull.
    view.cull_mirrored = GL_FRONT;
    view.cull_normal = GL_BACK;
    const model_t *world = r_refdef.scene.world_model;
    if (world && world->brush.num_pvsclusterbytes > 0) {
        view.custom_pvs = 1;
        // The row gets its size before it is filled. R_View_PrepareCache inside R_Water_RunView
        // then finds the same cluster count and keeps the bits.
        R_View_PrepareCache();
        R_Water_CopyPVSRow(p);
    }
    // A value of 1 hides the player in refractions and 2 in reflections as well; the chase camera
    // always shows the player. The flag is read while entities are marked and cleared after the
    // view.
    r_fb.water.hide_player = !chase_active.integer && r_water_hideplayer.integer >= 2;
    R_Water_RunView(fbo, p.reflection_texture, scissor);
    r_fb.water.hide_player = 0;
}

void R_Water_RefractionView(const water_plane_t &p, int usefbo, const int *scissor)
{
    render_view_t &view = r_refdef.view;
    const int fbo = usefbo ? p.refraction_framebuffer : 0;
    r_fb.water.hide_player = !chase_active.integer && r_water_hideplayer.integer >= 1;
    // The negated plane keeps the far side of the surface, which is what a refraction shows.
    view.clip_plane = R_Water_Negated(p.plane);
    float visorigin[3];
    // A material that both refracts and is a camera comes through here, not through
    // R_Water_CameraView, and shows the entity's view in its refraction texture.
    if ((p.material_flags & MATERIALFLAG_CAMERA) && p.camera_entity) {
        r_fb.water.hide_player = 0;
        if (R_Water_TransformCamera(p, visorigin)) {
            R_View_PrepareCache();
            R_Water_CameraPVS(visorigin);
        }
    }
    // This waits until after the camera transform, which is handed the clip plane and may change
    // it.
    Plane_SetTypeAndSignbits(&view.clip_plane);
    R_Water_RunView(fbo, p.refraction_texture, scissor);
    r_fb.water.hide_player = 0;
}

void R_Water_CameraView(const water_plane_t &p, int usefbo, const render_view_t &waterview)
{
    render_view_t &view = r_refdef.view;
    view = waterview;
    view.clip_plane = R_Water_Negated(p.plane);
    // The view fills the camera texture completely, whatever the main view's shape; a half-angle
    // tangent of 1 gives 90 degrees both ways.
    view.rect_width = r_fb.water.camera_width;
    view.rect_height = r_fb.water.camera_height;
    view.tan_half_fov_x = view.tan_half_fov_y = 1;
    view.ortho_half_x = view.ortho_half_y = 90;
    float visorigin[3];
    const bool transformed = R_Water_TransformCamera(p, visorigin);
    view.cull_mirrored = GL_FRONT;
    view.cull_normal = GL_BACK;
    // The up axis negated: the camera's image is mirrored vertically.
    Mat4_ConcatScale3(&view.camera_matrix, 1, 1, -1);
    // The transform already derived the vectors, but the flipped up axis changed the matrix again.
    R_View_RecalcVectors();
    if (transformed && r_refdef.scene.world_model) {
        R_View_PrepareCache();
        R_Water_CameraPVS(visorigin);
    }
    // The plane was needed only as input to the transform; the camera's view is drawn without
    // clipping at it.
    view.clip_enabled = 0;
    Plane_SetTypeAndSignbits(&view.clip_plane);
    r_fb.water.hide_player = 0;
    R_Water_RunView(usefbo ? p.camera_framebuffer : 0, p.camera_texture, nullptr);
}

// Each view starts again from waterview, because the one before it has changed the camera, clip
// plane and cull faces.
void R_Water_RenderPlane(const water_plane_t &p, int usefbo, const render_view_t &waterview)
{
    int scissor[4] = {};
    render_view_t &view = r_refdef.view;
    if (p.material_flags & R_WATER_REFLECTS) {
        view = waterview;
        if (!R_Water_Scissor(p, usefbo ? p.reflection_framebuffer : 0, p.reflection_texture, scissor))
            return;
        R_Water_ReflectionView(p, usefbo, waterview, scissor);
    }
    if (p.material_flags & R_WATER_REFRACTS) {
        view = waterview;
        if (!R_Water_Scissor(p, usefbo ? p.refraction_framebuffer : 0, p.refraction_texture, scissor))
            return;
        R_Water_RefractionView(p, usefbo, scissor);
    } else if (p.material_flags & MATERIALFLAG_CAMERA) {
        R_Water_CameraView(p, usefbo, waterview);
    }
}

void R_Water_Collect()
{
    const render_scene_t &scene = r_refdef.scene;
    model_t *world = scene.world_model;
    if (cl.cszh_draw_world && world && world->DrawAddWaterPlanes) {
        world->DrawAddWaterPlanes(scene.world_entity);
        R_Water_Report("waterworld");
    }
    if (scene.sound_between_passes)
        S_ExtraUpdate();
    // entity_visible must still hold the main view's marks here; the water views overwrite them
    // later.
    for (int i = 0; i < scene.entity_count; ++i) {
        render_entity_t *ent = scene.entity_list[i];
        if (r_refdef.entity_visible[i] && ent->model && ent->model->DrawAddWaterPlanes)
            ent->model->DrawAddWaterPlanes(ent);
    }
    R_Water_Report("watermodels");
}

// Back to the main view: its render target, a clear when the water views
// used the back buffer, and its visibility marked again.
void R_Water_RestoreMainView(const render_view_t &saved, int framebuffer, rtexture_t *depthtexture,
                             rtexture_t *colortexture)
{
    if (vid.renderpath == RP_SOFT)
        VXSOFTRAST_ClipPlane(0, 0, 0, 1);
    // This is cleared before entities are marked again, since it decides whether the view model or
    // the exterior model is hidden.
    r_fb.water.rendering_views = 0;
    r_refdef.view = saved;
    R_View_SetupState3D(framebuffer, depthtexture, colortexture);
    if (!r_fb.water.depth_buffer)
        R_ClearScreen(r_fogstate.enabled != 0);
    // The water views left their own marks in the shared arrays, so the main view's visibility is
    // worked out once more, with the full frustum.
    R_View_PrepareCache();
    R_View_BuildFrustum(nullptr);
    R_WorldVisibility_Mark(r_refdef.view.clip_enabled);
    R_View_MarkVisibleEntities();
    R_AnimCache_PrepareVisibleEntities();
}

}  // namespace

void R_Water_PrepareFrame()
{
    water_state_t &w = r_fb.water;
    if (R_Water_FixedFunction() || vid.width > vid.maxtexturesize_2d || vid.height > vid.maxtexturesize_2d)
        return;
    // Sizes of zero mean that water is off. Turning it off is thus a size change, which frees the
    // textures below.
    int texw = 0, texh = 0, camw = 0, camh = 0;
    if (r_water.integer && !r_showsurfaces.integer) {
        const float scale = R_View_Scale();
        const int width = int(std::ceil(float(R_Water_Share(vid.width)) * scale));
        const int height = int(std::ceil(float(R_Water_Share(vid.height)) * scale));
        texw = camw = width;
        texh = camh = height;
        if (!vid.support.arb_texture_non_power_of_two) {
            // Without free texture sizes the water texture rounds up, as a view may fill only part
            // of it, while the camera texture rounds down because its view fills it whole. A width
            // of 800 gives 1024 and 512.
            texw = R_ScreenTargets_RoundUpPow2(width);
            texh = R_ScreenTargets_RoundUpPow2(height);
            camw = R_Water_RoundDownPow2(width);
            camh = R_Water_RoundDownPow2(height);
        }
    }
    if (texw != w.texture_width || texh != w.texture_height || camw != w.camera_width || camh != w.camera_height) {
        R_Water_FreeAll();
        // Textures are freed before the state is reset, as the reset erases their handles.
        w = {};
        w.texture_width = texw;
        w.texture_height = texh;
        w.camera_width = camw;
        w.camera_height = camh;
    }
    if (w.texture_width) {
        const render_view_t &view = r_refdef.view;
        const float scale = R_View_Scale();
        w.enabled = 1;
        w.water_width = R_Water_Share(view.rect_width);
        w.water_height = R_Water_Share(view.rect_height);
        // Centre minus and plus scale span the part of the texture the view fills: 640 pixels of
        // 1024 at view scale 1 give 0.3125 for both, a range of 0 to 0.625.
        w.screen_scale[0] = w.screen_center[0] = 0.5f * std::ceil(float(w.water_width) * scale) / float(w.texture_width);
        w.screen_scale[1] = w.screen_center[1] =
            0.5f * std::ceil(float(w.water_height) * scale) / float(w.texture_height);
    }
    w.max_planes = WATER_MAX_PLANES;
    // Only the count restarts; the slots keep their textures for this frame's planes.
    w.plane_count = 0;
}

void R_Water_QueueSurfacePlane(const float *positions, const float *normals, int count, const texture_t *material)
{
    water_state_t &w = r_fb.water;
    if (!positions || !normals || count <= 0)
        return;
    const r_waterplane_t s = R_Water_SurfacePlane(positions, normals, count);
    water_plane_t *p = R_Water_FindMergePlane(s.plane, material->camera_entity);
    if (p) {
        // Only the box grows. The plane stays that of the first surface, so merging many surfaces
        // cannot make it drift.
        for (int k = 0; k < 3; ++k) {
            p->box_min[k] = std::min(p->box_min[k], s.mins[k]);
            p->box_max[k] = std::max(p->box_max[k], s.maxs[k]);
        }
    } else {
        // Once the slots are used up, a surface that fits no queued plane is dropped.
        if (w.plane_count >= w.max_planes)
            return;
        p = &w.planes[w.plane_count++];
        p->plane = s.plane;
        p->material_flags = 0;
        p->pvs_valid = 0;
        p->camera_entity = material->camera_entity;
        std::copy(s.mins, s.mins + 3, p->box_min);
        std::copy(s.maxs, s.maxs + 3, p->box_max);
    }
    // Flags add up over merged surfaces, so one plane gets the views that any of its materials
    // needs.
    p->material_flags |= int(material->currentmaterialflags);
    // Camera planes gather no bits here; an entity's camera marks visibility from its own
    // position.
    if (p->material_flags & MATERIALFLAG_CAMERA)
        return;
    if (p->material_flags & (R_WATER_REFRACTS | R_WATER_REFLECTS))
        R_Water_MarkPVS(*p, s.centre);
}

void R_Water_QueuePlane(const model_surface_t *surface)
{
    // The material is resolved first, because its current flags and camera entity are what gets
    // queued.
    texture_t *material = R_Texture_ResolveCurrent(surface->texture);
    r_surface.current_texture = material;
    // The request for no gaps matters, because the vertices are then read as one run from the
    // first on.
    R_Batch_PrepareVertices(BATCH_WANT_VERTEX | BATCH_WANT_NORMAL | BATCH_WANT_NOGAPS, 1, &surface);
    const surface_state_t &s = r_surface;
    if (!s.batch_positions.data || !s.batch_normals.data || s.batch_vertex_count <= 0)
        return;
    const int first = s.batch_first_vertex;
    R_Water_QueueSurfacePlane(s.batch_positions.data + 3 * first, s.batch_normals.data + 3 * first,
                              s.batch_vertex_count, material);
}

// Runs once the main view's visibility is marked. It returns with that view current again, its
// marks rebuilt and the low-quality cvars restored.
void R_Water_ProcessPlanes(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture)
{
    water_state_t &w = r_fb.water;
    R_Water_Collect();
    if (!w.plane_count)
        return;
    const bool usefbo = R_Water_UseFramebuffers();
    const render_view_t saved = r_refdef.view;
    r_waterlowquality_t lowquality[6] = {{"r_shadows", 1, 0},        {"r_shadow_realtime_world", 1, 0},
                                         {"r_shadow_realtime_dlight", 1, 0}, {"r_dynamic", 2, 0},
                                         {"r_drawparticles", 2, 0},  {"r_drawdecals", 2, 0}};
    R_Water_LowQuality(lowquality, false);
    // All targets are made before any view is drawn, so a failure can return without rebuilding
    // the main view's state or marks.
    for (int i = 0; i < w.plane_count; ++i) {
        if (R_Water_Skipped(w.planes[i]) || R_Water_EnsurePlaneTargets(w.planes[i], i, usefbo))
            continue;
        r_refdef.view = saved;
        w.rendering_views = 0;
        // With r_water at 0 the next R_Water_PrepareFrame sees sizes of zero and frees what was
        // made.
        Cvar_SetValueQuick(&r_water, 0);
        Con_Printf("R_Water_ProcessPlanes: Error: texture creation failed!  Turned off r_water.\n");
        R_Water_LowQuality(lowquality, true);
        R_Water_Report("waterscenes");
        return;
    }
    // The water views share this template: a scaled rectangle, with clipping on so that each
    // view's plane replaces the near plane.
    r_refdef.view = saved;
    render_view_t &view = r_refdef.view;
    view.debug_allowed = 0;
    view.rect_width = w.water_width;
    view.rect_height = w.water_height;
    view.clip_enabled = 1;
    const render_view_t waterview = view;
    w.rendering_views = 1;
    for (int i = 0; i < w.plane_count; ++i)
        if (!R_Water_Skipped(w.planes[i]))
            R_Water_RenderPlane(w.planes[i], usefbo, waterview);
    R_Water_RestoreMainView(saved, framebuffer, depthtexture, colortexture);
    // The saved values live only in this call, so both ways out after the zeroing have to put them
    // back.
    R_Water_LowQuality(lowquality, true);
    R_Water_Report("waterscenes");
}
