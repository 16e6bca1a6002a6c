// r_viewframe.cpp - one rendered view and its scene passes.
#include "render/r_viewframe.h"

#include <cmath>
#include <cstdlib>

#include "client/cl_locs.h"
#include "client/csprogs.h"
#include "client/csprogs_polygons.h"
#include "client/client.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_targets.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_animcache.h"
#include "render/r_cull.h"
#include "render/r_debug.h"
#include "render/r_editlights.h"
#include "render/r_explosion.h"
#include "render/r_fog.h"
#include "render/r_glsl.h"
#include "render/r_main_cvars.h"
#include "render/r_matrix.h"
#include "render/r_meshqueue.h"
#include "render/r_scenerecord.h"
#include "render/r_blendview.h"
#include "render/r_screentargets.h"
#include "render/r_water.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_sky.h"
#include "render/r_surfstate.h"
#include "render/r_viewstate.h"
#include "render/r_viewvectors.h"
#include "render/r_visibility.h"
#include "render/r_worldvis.h"
#include "screen/cl_particles.h"
#include "screen/cl_screen.h"
#include "screen/r_stereo.h"
#include "sound/cl_video.h"
#include "sound/snd_main.h"
#include "vm/progsvm.h"

// Renders one view of the scene held in r_refdef. R_View_RenderFrame prepares the entity list and
// camera, then draws an overlay, skips the view, or runs the full path of targets, visibility,
// water and final blend. Both drawing routes go through R_View_DrawScenePasses, whose order
// matters: opaque passes draw directly, while see-through items collect in the mesh queue and are
// drawn near the end. The steps communicate through r_refdef, r_fb and the entity visibility array
// rather than through return values.
constinit int r_framecount = 0;
constinit int r_frame_test = 0;
constinit mat4_t r_waterscrollmatrix = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

void R_Frame_Report(const char *label)
{
    if (r_speeds.integer >= 2)
        R_TimeReport(label);
}

namespace {

void R_Frame_ExtraSound()
{
    if (r_refdef.scene.sound_between_passes)
        S_ExtraUpdate();
}

// Gates sky, depth pass, world, effects and coronas; entities and their shadows are drawn
// regardless.
bool R_Frame_DrawWorld()
{
    return cl.cszh_draw_world != 0;
}

// The render target the frame draws into: the screen targets, or the screen.
struct r_target_t {
    int framebuffer;
    rtexture_t *depth;
    rtexture_t *color;
};

r_target_t R_Frame_Target()
{
    return {r_fb.framebuffer, r_fb.depth_texture, r_fb.color_texture};
}

// The eye's offset for stereo: half the separation and angle to either side.
void R_Frame_ApplyStereo(const mat4_t &saved)
{
    // Side 0 gives +0.5 and side 1 gives -0.5, so a separation of 4 moves the eyes to +2 and -2.
    const float e = 0.5f - float(r_stereo_side);
    mat4_t offset;
    Mat4_CreateFromOriginAnglesScale(&offset, 0, r_stereo_separation.value * e, 0, 0, r_stereo_angle.value * e, 0,
                                     1);
    // Built from the caller's copy, not from camera_matrix itself, so the matrix being written is
    // not also an input.
    Mat4_Concat(&r_refdef.view.camera_matrix, &saved, &offset);
}

void R_Frame_PrepareEntities()
{
    render_scene_t &scene = r_refdef.scene;
    // A zero count is enough to disable entities, since the later loops over the list run up to
    // it.
    if (!r_drawentities.integer) {
        scene.entity_count = 0;
        return;
    }
    // Sorting has to precede visibility marking, because entity_visible is indexed by position in
    // this list. Lists of fewer than three entities keep their order.
    if (r_sortentities.integer && scene.entity_count >= 3)
        std::qsort(scene.entity_list, std::size_t(scene.entity_count), sizeof(render_entity_t *),
                   R_Entities_SortCompare);
    R_AnimCache_ClearAll();
}

// The standard sRGB curve: a straight line near zero, a power curve above. 0.002 gives about
// 0.026, 0.5 about 0.735, and 1 stays 1.
float R_Frame_LinearToSRGB(float x)
{
    return x < 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1 / 2.4f) - 0.055f;
}

void R_Frame_SetBrightness()
{
    float brightness = r_hdr_scenebrightness.value * r_hdr_irisadaptation_value.value;
    // The curve is applied here only when sRGB is requested with its fallback and the 3D output
    // cannot do it.
    if (vid_sRGB.integer && vid_sRGB_fallback.integer && !vid.sRGBcapable3D)
        brightness = R_Frame_LinearToSRGB(brightness);
    r_refdef.view.brightness = brightness;
}

void R_Frame_Overlay()
{
    R_Mesh_SetRenderTargets(0, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Only depth is cleared, so the overlay lands on top of the picture already in the window.
    GL_Clear(GL_DEPTH_BUFFER_BIT, nullptr, 1.0f, 0);
    R_Frame_Report("depthclear");
    // Turns off both debug steps of the scene passes; R_Frame_SetupAndClear turns them on again
    // for the next full view.
    r_refdef.view.debug_allowed = 0;
    r_fb.water.enabled = 0;
    r_fb.water.plane_count = 0;
    // The passes read the visibility of the last full view: sized to this
    // scene and world first, so that they never read past it.
    R_View_PrepareCache();
    R_View_DrawScenePasses(0, nullptr, nullptr);
}

// A missing entity list, an empty view rectangle, rendering switched off or a playing video each
// suppress the full view. Overlays are not subject to this test.
bool R_Frame_IsSkipped()
{
    const render_view_t &view = r_refdef.view;
    return !r_refdef.scene.entity_list || view.rect_width == 0 || view.rect_height == 0 || !r_renderview.integer ||
           cl_videoplaying;
}


void R_Frame_SetupAndClear(const r_target_t &target)
{
    R_Frame_Report("viewsetup");
    R_View_SetupState3D(target.framebuffer, target.depth, target.color);
    const bool fog = r_fogstate.enabled != 0;
    // The clear is left out only for an unfogged view straight into the window whose needs_clear
    // is 0.
    if (fog || r_refdef.view.needs_clear || target.framebuffer) {
        R_ClearScreen(fog);
        R_Frame_Report("viewclear");
    }
    // Whoever zeroed the flag skips the clear for one view only.
    r_refdef.view.needs_clear = 1;
    r_refdef.view.debug_allowed = 1;
}

void R_Frame_Visibility()
{
    // The arrays are sized before the marking below fills them.
    R_View_PrepareCache();
    R_View_BuildFrustum(nullptr);
    R_WorldVisibility_Mark(r_refdef.view.clip_enabled);
    R_View_MarkVisibleEntities();
    R_Frame_Report("visibility");
}

// The frame's steps after the overlay and skip tests.
void R_Frame_RenderView()
{
    R_Frame_SetBrightness();
    R_View_RecalcVectors();
    R_EditLights_UpdateCursor();
    R_ScreenTargets_Prepare();
    R_Water_PrepareFrame();
    // Taken after the targets are prepared, so the copy holds what that step left in r_fb.
    const r_target_t target = R_Frame_Target();
    R_Frame_SetupAndClear(target);
    R_Frame_Visibility();
    // Follows the visibility step because it works on the entities marked there.
    R_AnimCache_PrepareVisibleEntities();
    R_Frame_Report("animcache");
    R_BounceGrid_Update();
    if (r_shadow_bouncegrid.integer)
        R_Frame_Report("bouncegrid");
    // The plane list starts empty and is emptied again after the scene passes, so no plane carries
    // over into another view, even with water off.
    r_fb.water.plane_count = 0;
    if (r_fb.water.enabled)
        R_Water_ProcessPlanes(target.framebuffer, target.depth, target.color);
    R_View_DrawScenePasses(target.framebuffer, target.depth, target.color);
    r_fb.water.plane_count = 0;
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    // Drawing models can leave an entity's matrix set; the blend needs the identity.
    R_SetEntityMatrix(&identity);
    R_BlendView(target.framebuffer, target.depth, target.color);
    R_Frame_Report("blendview");
    // Opens the scissor to the whole window again, so that later drawing is not confined to this
    // view.
    GL_Scissor(0, 0, vid.width, vid.height);
    GL_ScissorTest(0);
}

// ---- The scene passes

bool R_Frame_IsVisible(int i)
{
    // i is a position in scene.entity_list, not an entity number.
    return r_refdef.entity_visible[i] != 0;
}

// The operation of every visible entity's model that has it; true when any ran.
bool R_Frame_ForVisibleModels(mod_drawentity_t model_t::*operation)
{
    bool any = false;
    const render_scene_t &scene = r_refdef.scene;
    for (int i = 0; i < scene.entity_count; ++i) {
        render_entity_t *ent = scene.entity_list[i];
        // operation selects a function pointer inside model_t, so with &model_t::DrawSky this
        // calls ent->model->DrawSky(ent). Entities without a model, and models whose pointer is
        // null, are passed over.
        if (R_Frame_IsVisible(i) && ent->model && ent->model->*operation) {
            (ent->model->*operation)(ent);
            any = true;
        }
    }
    return any;
}

void R_Frame_WaterScroll()
{
    const float t = float(r_refdef.scene.time), w = r_waterscroll.value;
    // Each axis swings within 0.025 x w. The rates of 1 and 0.8 make the path repeat only after 10
    // pi, about 31 seconds.
    Mat4_CreateTranslate(&r_waterscrollmatrix, std::sin(t) * 0.025f * w, std::sin(0.8f * t) * 0.025f * w, 0);
    R_Frame_Report("skystartframe");
}

void R_Frame_Sky(const r_target_t &target)
{
    const render_scene_t &scene = r_refdef.scene;
    R_Frame_ExtraSound();
    if (scene.world_model && scene.world_model->DrawSky) {
        scene.world_model->DrawSky(scene.world_entity);
        R_Frame_Report("worldsky");
    }
    if (R_Frame_ForVisibleModels(&model_t::DrawSky))
        R_Frame_Report("bmodelsky");
    if (r_sky_state.active && r_sky_state.masked) {
        // The projection is set with 0 for the sky and again with 1 afterwards, so that later
        // passes do not inherit the sky's.
        R_View_ApplyProjection(0, target.framebuffer, target.depth, target.color);
        R_Sky_Draw();
        R_View_ApplyProjection(1, target.framebuffer, target.depth, target.color);
        R_Frame_Report("sky");
    }
}

void R_Frame_Depth()
{
    const render_scene_t &scene = r_refdef.scene;
    // Level 1 lays down the world's depth and level 2 adds the visible models. Without a world
    // that has a depth pass, the models get none either.
    if (r_depthfirst.integer <= 0 || !R_Frame_DrawWorld() || !scene.world_model || !scene.world_model->DrawDepth)
        return;
    scene.world_model->DrawDepth(scene.world_entity);
    R_Frame_Report("worlddepth");
    if (r_depthfirst.integer >= 2) {
        R_Frame_ForVisibleModels(&model_t::DrawDepth);
        R_Frame_Report("modeldepth");
    }
}

void R_Frame_ModelLess(render_entity_t *ent)
{
    // Opaque entities are drawn at once; an additive one, or one with opacity 0.5, is queued at
    // its origin to be drawn with the transparent items.
    if (!(ent->render_flags & ENTFLAG_ADDITIVE) && ent->opacity >= 1) {
        R_Debug_DrawModelLessEntity(ent);
        return;
    }
    float origin[3];
    Mat4_GetOrigin(&ent->model_to_world, origin);
    // The queue keeps the entity pointer until it is drawn, so the entity must stay valid until
    // then.
    MeshQueue_QueueTransparentDraw(ent->render_flags & ENTFLAG_NODEPTHTEST ? 2 : 1, origin,
                                   R_Debug_DrawModelLessEntityCallback, ent, 0, nullptr);
}

void R_Frame_Models()
{
    const render_scene_t &scene = r_refdef.scene;
    for (int i = 0; i < scene.entity_count; ++i) {
        if (!R_Frame_IsVisible(i))
            continue;
        render_entity_t *ent = scene.entity_list[i];
        ++r_refdef.counters[R_COUNTER_ENTITIES];
        // A model with no Draw function takes the same fallback as an entity with no model.
        if (ent->model && ent->model->Draw)
            ent->model->Draw(ent);
        else
            R_Frame_ModelLess(ent);
    }
    R_Frame_Report("models");
    R_Frame_ExtraSound();
}

// Called once before and once after the realtime lights, with afterlights 0 and 1; the console
// variable lets only the matching call through. r_shadows 1 draws these shadows in either case,
// while higher values do so only when shadow maps are not in use. Without lightmap brightness
// there is no baked light to darken.
void R_Frame_ModelShadows(int afterlights, const r_target_t &target)
{
    const bool wanted = r_shadows.integer == 1 || (!R_Shadow_UsingShadowMaps() && r_shadows.integer > 0);
    if (!wanted || (r_shadows_drawafterrtlighting.integer != 0) != (afterlights != 0) ||
        r_refdef.scene.lightmap_brightness <= 0)
        return;
    R_View_SetupState3D(target.framebuffer, target.depth, target.color);
    R_Shadow_RenderModelShadows();
    // The 3D state is set up again because the shadow drawing can change it, and the passes that
    // follow rely on it.
    R_View_SetupState3D(target.framebuffer, target.depth, target.color);
    R_Frame_ExtraSound();
}

void R_Frame_Effects()
{
    if (!R_Frame_DrawWorld())
        return;
    // The two decal systems are alternatives; only the selected one draws.
    if (cl_decals_newsystem.integer) {
        R_DecalSystem_ApplyQueuedSplats();
        R_DecalSystem_DrawVisible();
        R_Frame_Report("modeldecals");
    } else {
        R_DrawDecals();
        R_Frame_Report("decals");
    }
    R_DrawParticles();
    R_Frame_Report("particles");
    R_Explosion_MoveAndQueue();
    R_Frame_Report("explosions");
}

// The client program's 3D polygons of this frame join the transparent queue.
void R_Frame_ProgramPolygons()
{
    if (prvm_polygons_t *polys = CL_VM_Prog()->polygons)
        CL_VM_AddPolygonsToMeshQueue(polys);
}

void R_Frame_QueueLocations()
{
    const cl_locnode_t *nearest = CL_Locs_FindNearest(r_refdef.view.eye);
    int index = 0;
    for (const cl_locnode_t *loc = cl.locnodes; loc; loc = loc->next, ++index) {
        const float centre[3] = {(loc->mins[0] + loc->maxs[0]) * 0.5f, (loc->mins[1] + loc->maxs[1]) * 0.5f,
                                 (loc->mins[2] + loc->maxs[2]) * 0.5f};
        // The nearest location passes -1 in place of its index so that the callback can tell it
        // apart. The count still advances: if the third of four is nearest, they get 0, 1, -1 and
        // 3.
        MeshQueue_QueueTransparentDraw(1, centre, R_Debug_DrawLocationBox, loc, loc == nearest ? -1 : index,
                                       nullptr);
    }
    R_Frame_Report("showlocs");
}

// Queued items appear only when MeshQueue_DrawAll runs, so this must come before it, and
// r_transparent 0 hides them.
void R_Frame_DebugQueues()
{
    if (!r_refdef.view.debug_allowed)
        return;
    if (locs_show.integer)
        R_Frame_QueueLocations();
    if (r_drawportals.integer) {
        R_DrawWorldPortals();
        R_Frame_Report("portals");
    }
    if (r_showbboxes_client.value > 0) {
        R_Debug_QueueEntityBoxes(&prvm_prog_list[PRVM_CLIENTPROG]);
        R_Frame_Report("clbboxes");
    }
    if (r_showbboxes.value > 0) {
        R_Debug_QueueEntityBoxes(&prvm_prog_list[PRVM_SERVERPROG]);
        R_Frame_Report("svbboxes");
    }
}

void R_Frame_DebugDraw()
{
    const model_t *world = r_refdef.scene.world_model;
    // A world without a debug pass ends the step for the models too.
    if (!r_refdef.view.debug_allowed || !world || !world->DrawDebug)
        return;
    // Normals count as requested for any non-zero value, the other three only above zero.
    if (r_showtris.value <= 0 && !r_shownormals.value && r_showcollisionbrushes.value <= 0 &&
        r_showoverdraw.value <= 0)
        return;
    world->DrawDebug(r_refdef.scene.world_entity);
    R_Frame_Report("worlddebug");
    R_Frame_ForVisibleModels(&model_t::DrawDebug);
    R_Frame_Report("modeldebug");
}

}  // namespace

void R_View_RenderFrame()
{
    R_SceneRecord_Frame();
    // Stereo alters the camera, so the caller's matrix is kept here and put back on every path,
    // including skipped views.
    const mat4_t saved = r_refdef.view.camera_matrix;
    r_frame_test = r_test.integer;
    R_Frame_Report("start");
    ++r_framecount;
    // Drops the entity remembered from earlier drawing, so that no stale pointer is taken for the
    // current one.
    r_surface.entity = nullptr;
    if (R_GLSL_UpdateStaticParameters())
        R_GLSL_Restart_f();
    R_Frame_PrepareEntities();
    if (R_Stereo_Active())
        R_Frame_ApplyStereo(saved);
    if (r_refdef.view.overlay)
        R_Frame_Overlay();
    else if (!R_Frame_IsSkipped())
        R_Frame_RenderView();
    r_refdef.view.camera_matrix = saved;
}

void R_View_DrawScenePasses(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture)
{
    const r_target_t target = {framebuffer, depthtexture, colortexture};
    const render_scene_t &scene = r_refdef.scene;
    R_Frame_Report("beginscene");
    ++r_refdef.counters[R_COUNTER_RENDERS];
    R_Fog_UpdateFrame();
    R_Frame_ExtraSound();
    // Emptied before any pass can add to it; whatever an earlier view left undrawn is discarded.
    MeshQueue_Reset();
    R_Sky_BeginFrame();
    R_Frame_WaterScroll();
    if (R_Frame_DrawWorld())
        R_Frame_Sky(target);
    R_Shadow_SetupModelShadows();
    R_Shadow_SetupFrameLights(framebuffer, depthtexture, colortexture);
    R_Frame_Report("preparelights");
    // The maps have to exist before the prepass or the light pass below can sample them.
    if (R_Shadow_UsingShadowMaps() || r_shadow_shadowmaps_wanted) {
        R_Shadow_RenderAllShadowMaps();
        R_Frame_Report("shadowmaps");
    }
    // Deferred and direct lighting exclude each other: with the prepass in use,
    // R_Shadow_RenderAllLights is skipped further down.
    if (r_shadow.prepass_inuse)
        R_Shadow_DeferredPrepass();
    R_Frame_Depth();
    if (R_Frame_DrawWorld() && scene.world_model && scene.world_model->Draw) {
        scene.world_model->Draw(scene.world_entity);
        R_Frame_Report("world");
        R_Frame_ExtraSound();
    }
    R_Frame_Models();
    R_Frame_ModelShadows(0, target);
    if (!r_shadow.prepass_inuse) {
        R_Shadow_RenderAllLights();
        R_Frame_Report("rtlights");
        R_Frame_ExtraSound();
    }
    R_Frame_ModelShadows(1, target);
    R_Frame_Effects();
    R_Frame_ProgramPolygons();
    R_Frame_DebugQueues();
    // Everything that queues has run by now. With r_transparent 0 the items stay undrawn until the
    // next reset.
    if (r_transparent.integer) {
        MeshQueue_DrawAll();
        R_Frame_Report("drawtrans");
    }
    R_Frame_DebugDraw();
    // Coronas come after the transparent queue, so they are laid over its surfaces.
    if (R_Frame_DrawWorld()) {
        R_Shadow_DrawCoronas();
        R_Frame_Report("coronas");
        R_Frame_ExtraSound();
    }
}
