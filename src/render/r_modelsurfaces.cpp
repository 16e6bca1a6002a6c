// r_modelsurfaces.cpp - one entity's model drawn for one pass, in runs of
// adjacent surfaces that share a material and a lightmap.
#include "render/r_modelsurfaces.h"

#include "core/cvar.h"
#include "core/zone.h"
#include "gfx/gl_backend.h"
#include "gfx/vid.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_batch.h"
#include "render/r_callersurface.h"
#include "render/r_framedata.h"
#include "render/r_lightmap.h"
#include "render/r_material.h"
#include "render/r_screentargets.h"
#include "render/r_shader_generic.h"
#include "render/r_shadow.h"
#include "render/r_skymask.h"
#include "render/r_surfdebug.h"
#include "render/r_surfstate.h"
#include "render/r_texturesurface.h"
#include "render/r_worldvis.h"

namespace {

const model_surface_t **r_surfacelist = nullptr;   // "Renderer" pool; only grows
int r_surfacelist_capacity = 0;

void R_Model_GrowSurfaceList(int count)
{
    if (count <= r_surfacelist_capacity)
        return;
    if (r_surfacelist)
        Mem_Free(r_surfacelist);
    r_surfacelist = static_cast<const model_surface_t **>(
        Mem_Alloc(r_main_mempool, nullptr, std::size_t(count) * sizeof(*r_surfacelist), 16));
    r_surfacelist_capacity = count;
}

void R_Model_ActivateEntity(render_entity_t *ent, bool depthonly, bool prepass)
{
    const model_t *m = ent->model;
    const int show = r_showsurfaces.integer;
    const bool shaders = GL_PathGroup(vid.renderpath) != GL_PATH_FIXED;
    if (show != 0 && show != 3)
        R_SurfState_ActivateModelEntity(ent, false, false, false);
    else if (prepass)
        R_SurfState_ActivateModelEntity(ent, true, true, true);
    else if (!depthonly)
        R_SurfState_ActivateModelEntity(ent, true, shaders, false);
    else
        R_SurfState_ActivateModelEntity(ent, m->wantnormals != 0, shaders && m->wanttangents, false);
}

// The sorted surfaces to draw: the visible ones of the world, all of any other model.
int R_Model_ListSurfaces(const render_entity_t *ent)
{
    const model_t *m = ent->model;
    if (!m->sortedmodelsurfaces)
        return 0;
    const bool world = ent == r_refdef.scene.world_entity;
    int count = 0;
    for (int i = 0; i < m->nummodelsurfaces; ++i) {
        const int number = m->sortedmodelsurfaces[i];
        if (world && (number >= r_refdef.vis_surfaces || !r_refdef.world_surface_visible[number]))
            continue;
        r_surfacelist[count++] = m->data_surfaces + number;
    }
    return count;
}

// Every surface of the model's range whose lightmap a style change flagged, listed or not.
void R_Model_RebuildLightmaps(render_entity_t *ent)
{
    const model_t *m = ent->model;
    const std::uint8_t *flags = m->brush.lightmapupdateflags;
    if (!flags)
        return;
    const int end = m->firstmodelsurface + m->nummodelsurfaces;
    for (int i = m->firstmodelsurface; i < end; ++i) {
        if (flags[i])
            R_Lightmap_RebuildSurface(ent, m->data_surfaces + i);
    }
}

// Light styles whose value changed since the model was last drawn flag the
// lightmaps of the surfaces they light; the rebuild clears the flags.
void R_Model_TrackLightStyles(const model_t *m)
{
    std::uint8_t *flags = m->brush.lightmapupdateflags;
    if (!flags || r_refdef.scene.lightmap_brightness <= 0)
        return;
    const model_brushz1_t &z1 = m->brush.z1;
    for (int i = 0; i < z1.num_light_styles; ++i) {
        model_brush_lightstyleinfo_t &style = z1.data_light_styles[i];
        const int value = r_refdef.scene.style_scale256[style.style];
        if (value == style.value)
            continue;
        style.value = value;
        for (int k = 0; k < style.numsurfaces; ++k)
            flags[style.surfacelist[k]] = 1;
    }
}

// Only what hides what lies behind it writes depth early: no blended,
// alpha-tested or depth-ignoring materials, and none that a water view
// being rendered would see itself in.
void R_Model_DrawDepthRun(int n, const model_surface_t *const *run)
{
    const std::uint32_t flags = r_surface.current_texture->currentmaterialflags;
    if (flags & (MATERIALFLAG_BLENDED | MATERIALFLAG_ALPHATEST | MATERIALFLAG_NODEPTHTEST))
        return;
    if (r_fb.water.rendering_views && flags & (MATERIALFLAG_WATERSURFACE | MATERIALFLAG_REFLECT))
        return;
    R_SetSurfaceDepthState();
    R_Model_PrepareDepthBatch(n, run);
    R_SetupShader_DepthOrShadow(false, false, r_surface.batch_bone_transforms.data != nullptr);
    R_Batch_Draw();
}

constexpr std::uint32_t R_MODEL_QUEUEDFLAGS = MATERIALFLAG_BLENDED | MATERIALFLAG_NODEPTHTEST;

// The deferred prepass draws opaque runs and queues the see-through ones,
// which the normal pass then leaves to it.
void R_Model_DrawPrepassRun(int n, const model_surface_t *const *run, bool writedepth)
{
    const texture_t *t = r_surface.current_texture;
    if (t->currentnumlayers == 0)
        return;
    if (t->currentmaterialflags & R_MODEL_QUEUEDFLAGS)
        R_Surfaces_QueueTransparent(n, run);
    else
        R_DrawTextureSurfaceList(n, run, writedepth, true);
}

// A run of the normal or sky-only pass: sky masks, opaque surfaces drawn,
// blended ones queued (unless the deferred prepass queued them).
void R_Model_DrawRun(int n, const model_surface_t *const *run, bool writedepth)
{
    const texture_t *t = r_surface.current_texture;
    const std::uint32_t flags = t->currentmaterialflags;
    const int show = r_showsurfaces.integer;
    if (flags & MATERIALFLAG_SKY && (show == 0 || show == 3)) {
        if (!(flags & R_MODEL_QUEUEDFLAGS))
            R_Model_DrawSkyMask(n, run);
        return;
    }
    if (t->currentnumlayers == 0)
        return;
    if (flags & R_MODEL_QUEUEDFLAGS || (flags & MATERIALFLAG_ALPHATEST && show == 3)) {
        if (!r_shadow.prepass_inuse)
            R_Surfaces_QueueTransparent(n, run);
        return;
    }
    // Alpha-tested surfaces write depth even when the pass does not.
    R_DrawTextureSurfaceList(n, run, writedepth || (flags & MATERIALFLAG_ALPHATEST), false);
}

void R_Model_DrawRuns(int count, bool skyonly, bool writedepth, bool depthonly, bool prepass)
{
    const bool lightmaps = !R_Material_UsesFakeLight() && !depthonly && !prepass;
    const std::uint32_t passflag = skyonly ? MATERIALFLAG_SKY : MATERIALFLAG_WALL;
    for (int i = 0; i < count;) {
        const model_surface_t *const *run = r_surfacelist + i;
        r_surface.current_texture = R_Texture_ResolveCurrent(run[0]->texture);
        const std::uint32_t flags = r_surface.current_texture->currentmaterialflags;
        if (!(flags & passflag) || flags & MATERIALFLAG_NODRAW) {
            i += R_Surfaces_RunLength(run, count - i, count - i, false);
            continue;
        }
        // Without lightmaps (fake light, depth only, prepass) runs cross lightmap textures.
        R_Surfaces_SetRunLightmaps(run[0], lightmaps);
        const int n = R_Surfaces_RunLength(run, count - i, count - i, lightmaps);
        CHECKGLERROR;
        if (depthonly)
            R_Model_DrawDepthRun(n, run);
        else if (prepass)
            R_Model_DrawPrepassRun(n, run, writedepth);
        else
            R_Model_DrawRun(n, run, writedepth);
        CHECKGLERROR;
        i += n;
    }
}

void R_Model_CountSurfaces(int count)
{
    int triangles = 0;
    for (int i = 0; i < count; ++i)
        triangles += r_surfacelist[i]->num_triangles;
    r_refdef.counters[R_COUNTER_ENTITIES_SURFACES] += count;
    r_refdef.counters[R_COUNTER_ENTITIES_TRIANGLES] += triangles;
}

} // namespace

void R_Model_ForgetSurfaceList()
{
    r_surfacelist = nullptr;
    r_surfacelist_capacity = 0;
}

void R_Model_DrawSurfaces(render_entity_t *ent, bool skyonly, bool writedepth, bool depthonly, bool debug,
                          bool prepass)
{
    const model_t *m = ent->model;
    if (!m)
        return;
    R_Model_GrowSurfaceList(m->nummodelsurfaces);
    R_Model_ActivateEntity(ent, depthonly, prepass);
    surface_state_t &s = r_surface;
    if (!skyonly && !depthonly && !prepass)
        R_Model_TrackLightStyles(m);
    if (debug) {
        R_Model_DrawDebugViews(ent);
        s.entity = nullptr;
        return;
    }
    s.current_rtlight = nullptr;
    s.current_texture = nullptr;
    s.current_lightmap_texture = s.current_deluxemap_texture = nullptr;
    s.use_lightmap_texture = 0;
    const int count = R_Model_ListSurfaces(ent);
    if (count == 0) {
        s.entity = nullptr;
        return;
    }
    R_Model_RebuildLightmaps(ent);
    R_FrameData_MarkPosition();
    R_Model_DrawRuns(count, skyonly, writedepth, depthonly, prepass);
    R_FrameData_RewindToMark();
    if (!skyonly && !depthonly && r_speeds.integer)
        R_Model_CountSurfaces(count);
    s.entity = nullptr;
}
