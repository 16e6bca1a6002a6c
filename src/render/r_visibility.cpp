// r_visibility.cpp - the view cache, entity visibility and occlusion traces.
#include "render/r_visibility.h"

#include <cstdlib>
#include <functional>

#include "client/cl_collision.h"
#include "core/host.h"
#include "core/zone.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "models/model_sprite.h"
#include "render/gl_rmain.h"
#include "render/r_cull.h"
#include "render/r_main_cvars.h"
#include "render/r_screentargets.h"
#include "screen/view.h"

namespace {

// Surfaces whose material flags meet this are seen through by the occlusion
// traces: sky, water and the see-through kinds.
constexpr int R_OCCLUSION_SKIPMATERIALFLAGS = 0xc1a90;
constexpr int R_OCCLUSION_HITCONTENTS = 1;

// The nine fixed targets of the occlusion test, as fractions of the box.
constexpr float R_OCCLUSION_FIXEDPOINTS[9][3] = {
    {0.5f, 0.5f, 0.5f}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}, {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1},
};

// A byte array of the Renderer pool made anew with count zeroed bytes.
void R_View_Reallocate(unsigned char **array, int count)
{
    // The old marks are dropped rather than copied, so the array has to be filled again before it
    // is read.
    if (*array)
        Mem_Free(*array);
    *array = static_cast<unsigned char *>(Mem_Alloc(r_main_mempool, nullptr, std::size_t(count)));
}

// The mask of entity kinds this view leaves out. Envmap and player-hiding views drop both kinds,
// other water views and the chase camera drop the view model and so can show the player's exterior
// model, and the plain first-person view does the reverse. The two cvars can only add to the mask.
std::uint32_t R_View_HiddenEntityFlags()
{
    std::uint32_t hidden;
    if (r_refdef.capturing_envmap || r_fb.water.hide_player)
        hidden = ENTFLAG_VIEWMODEL | ENTFLAG_EXTERIORMODEL;
    else if (r_fb.water.rendering_views || chase_active.integer)
        hidden = ENTFLAG_VIEWMODEL;
    else
        hidden = ENTFLAG_EXTERIORMODEL;
    if (!r_drawviewmodel.integer)
        hidden |= ENTFLAG_VIEWMODEL;
    if (!r_drawexteriormodel.integer)
        hidden |= ENTFLAG_EXTERIORMODEL;
    return hidden;
}

// Sprites of these two kinds survive a culled box in R_View_IsEntityInView, but still face the
// hidden mask and the leaf test.
bool R_View_IsLabelSprite(const model_t *model)
{
    return model && model->type == mod_sprite &&
           (model->sprnum_type == SPR_LABEL || model->sprnum_type == SPR_LABEL_SCALED);
}

// Any one of these flags skips the leaf test and the occlusion traces; the hidden mask and the
// frustum still apply.
constexpr std::uint32_t R_ENTFLAGS_ALWAYSSEEN = ENTFLAG_VIEWMODEL | ENTFLAG_NOCULL | ENTFLAG_NODEPTHTEST;

bool R_View_IsEntityInView(const render_entity_t &ent, std::uint32_t hidden, model_t *world)
{
    if (ent.render_flags & hidden)
        return false;
    if (R_View_IsBoxCulled(ent.bounds_min, ent.bounds_max) && !R_View_IsLabelSprite(ent.model))
        return false;
    // Without a world, or with one that has no leaf test, the frustum result alone decides.
    if (!world || !world->brush.BoxTouchingVisibleLeafs)
        return true;
    return (ent.render_flags & R_ENTFLAGS_ALWAYSSEEN) ||
           world->brush.BoxTouchingVisibleLeafs(world, r_refdef.world_leaf_visible, ent.bounds_min, ent.bounds_max);
}

// The occlusion test of one visible entity: seen now, or within the delay.
bool R_View_IsEntityUnoccluded(render_entity_t &ent)
{
    // A leading '*' names a brush model that is part of the map, such as *1; these are not traced.
    if ((ent.render_flags & R_ENTFLAGS_ALWAYSSEEN) || (ent.model && ent.model->name[0] == '*'))
        return true;
    // A last_seen_time of 0 marks an entity that no trace has reached yet, which gets its own
    // sample count.
    const int samples = ent.last_seen_time != 0 ? r_cullentities_trace_samples.integer
                                                : r_cullentities_trace_tempentitysamples.integer;
    if (R_TraceBoxVisibility(samples, r_refdef.view.eye, ent.bounds_min, ent.bounds_max,
                             r_cullentities_trace_eyejitter.value, r_cullentities_trace_enlarge.value))
        ent.last_seen_time = host.realtime;
    // With a delay of 1, an entity last reached at time 10 stays visible until 11, so random lines
    // that miss for a few frames do not make it flicker.
    return ent.last_seen_time >= host.realtime - r_cullentities_trace_delay.value;
}

bool R_TraceBox_Inside(const float point[3], const float mins[3], const float maxs[3])
{
    for (int k = 0; k < 3; ++k)
        if (point[k] < mins[k] || point[k] > maxs[k])
            return false;
    return true;
}

// One line of the test: with entity occlusion through the trace cache (any
// entity's brush model can stop it), else the world's line of sight alone.
bool R_TraceBox_Line(const float start[3], const float end[3], const float mins[3], const float maxs[3])
{
    if (r_cullentities_trace_entityocclusion.integer) {
        trace_t trace;
        CL_Cache_TraceLineSurfaces(&trace, start, end, 0, R_OCCLUSION_HITCONTENTS, 0, R_OCCLUSION_SKIPMATERIALFLAGS);
        const float endpos[3] = {float(trace.endpos[0]), float(trace.endpos[1]), float(trace.endpos[2])};
        // The line counts as a hit when it ends inside the box, whether it reached its target or
        // was stopped after entering.
        return R_TraceBox_Inside(endpos, mins, maxs);
    }
    // R_TraceBoxVisibility has already returned when the world or its TraceLineOfSight is null, so
    // neither is tested here.
    model_t *world = r_refdef.scene.world_model;
    return world->brush.TraceLineOfSight(world, start, end, mins, maxs);
}

float R_TraceBox_Random(float low, float high)
{
    return low + (float(std::rand()) + 0.5f) / 2147483648.0f * (high - low);
}

}  // namespace

void R_View_PrepareCache()
{
    render_frame_t &c = r_refdef;
    const int entities = c.scene.entity_count;
    if (entities > c.vis_entity_capacity) {
        c.vis_entity_capacity = entities;
        R_View_Reallocate(&c.entity_visible, entities);
    }
    const model_t *world = c.scene.world_model;
    // Without a world each size is 1, so the arrays are still allocated.
    const int clusters = world ? world->brush.num_pvsclusters : 1;
    const int pvsbytes = world ? world->brush.num_pvsclusterbytes : 1;
    const int leafs = world ? world->brush.num_leafs : 1;
    const int surfaces = world ? world->num_surfaces : 1;
    // The row's byte count is stored only together with a new allocation, so vis_pvs_bytes
    // describes the array that is really there.
    if (clusters != c.vis_clusters) {
        c.vis_clusters = clusters;
        c.vis_pvs_bytes = pvsbytes;
        R_View_Reallocate(&c.world_pvs_bits, pvsbytes);
    }
    if (leafs != c.vis_leafs) {
        c.vis_leafs = leafs;
        R_View_Reallocate(&c.world_leaf_visible, leafs);
    }
    if (surfaces != c.vis_surfaces) {
        c.vis_surfaces = surfaces;
        R_View_Reallocate(&c.world_surface_visible, surfaces);
    }
}

// R_View_PrepareCache must have sized entity_visible, and the frustum and world_leaf_visible must
// already belong to this view, since both are read here.
void R_View_MarkVisibleEntities()
{
    render_scene_t &scene = r_refdef.scene;
    const std::uint32_t hidden = R_View_HiddenEntityFlags();
    unsigned char *visible = r_refdef.entity_visible;
    for (int i = 0; i < scene.entity_count; ++i)
        visible[i] = R_View_IsEntityInView(*scene.entity_list[i], hidden, scene.world_model);
    if (!r_cullentities_trace.integer)
        return;
    // The traces cost most, so they run only for entities the first pass kept, and they can only
    // clear a mark.
    for (int i = 0; i < scene.entity_count; ++i)
        if (visible[i])
            visible[i] = R_View_IsEntityUnoccluded(*scene.entity_list[i]);
}

bool R_TraceBoxVisibility(int samples, const float eye[3], const float mins[3], const float maxs[3], float jitter,
                          float enlarge)
{
    const render_view_t &view = r_refdef.view;
    if (samples < 0 || view.clip_enabled || !view.perspective || r_trippy.integer)
        return true;
    const model_t *world = r_refdef.scene.world_model;
    // With nothing to trace against, the box counts as seen.
    if (!r_cullentities_trace_entityocclusion.integer && (!world || !world->brush.TraceLineOfSight))
        return true;
    float bmin[3], bmax[3], emin[3], emax[3];
    bool eyeinside = true;
    for (int k = 0; k < 3; ++k) {
        // Each side moves out by enlarge times the box's size: 0..10 with an enlarge of 0.1
        // becomes -1..11.
        bmin[k] = (1 + enlarge) * mins[k] - enlarge * maxs[k];
        bmax[k] = (1 + enlarge) * maxs[k] - enlarge * mins[k];
        emin[k] = eye[k] - jitter;
        emax[k] = eye[k] + jitter;
        // A box of half-width jitter about the eye that touches the enlarged box on all three axes
        // counts as seen without a trace.
        eyeinside = eyeinside && emax[k] >= bmin[k] && emin[k] <= bmax[k];
    }
    if (eyeinside)
        return true;
    // Without entity occlusion the one fixed line goes to the centre.
    const int fixedcount = r_cullentities_trace_entityocclusion.integer ? 9 : 1;
    for (int i = 0; i < fixedcount; ++i) {
        float end[3];
        for (int k = 0; k < 3; ++k)
            end[k] = bmin[k] + (bmax[k] - bmin[k]) * R_OCCLUSION_FIXEDPOINTS[i][k];
        if (R_TraceBox_Line(eye, end, bmin, bmax))
            return true;
    }
    if (samples == 0)
        return false;
    // Random lines from around the eye can find a box of which only a part shows between the fixed
    // targets. The first hit ends the search.
    for (int i = 0; i < samples; ++i) {
        float start[3], end[3];
        for (int k = 0; k < 3; ++k)
            start[k] = R_TraceBox_Random(emin[k], emax[k]);
        for (int k = 0; k < 3; ++k)
            end[k] = R_TraceBox_Random(bmin[k], bmax[k]);
        if (R_TraceBox_Line(start, end, bmin, bmax))
            return true;
    }
    return false;
}

int R_Entities_SortCompare(const void *a, const void *b)
{
    const render_entity_t *x = *static_cast<const render_entity_t *const *>(a);
    const render_entity_t *y = *static_cast<const render_entity_t *const *>(b);
    if (x->model != y->model)
        return std::less<const model_t *>()(x->model, y->model) ? -1 : 1;
    // Comparing instead of subtracting cannot overflow; equal model and skin give 0.
    return x->skin < y->skin ? -1 : x->skin > y->skin;
}
