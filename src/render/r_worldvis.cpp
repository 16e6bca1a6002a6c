// r_worldvis.cpp - world visibility of a view and the portal debug drawing.
#include "render/r_worldvis.h"

#include <algorithm>
#include <cstring>

#include "core/cvar.h"
#include "core/mathlib.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_cull.h"
#include "render/r_debug.h"
#include "render/r_matrix.h"
#include "render/r_meshqueue.h"
#include "render/r_shader_generic.h"
#include "render/r_surfstate.h"

// Decides which leaves and surfaces of the world the current view can see, and keeps the answer as
// marks in r_refdef. R_WorldVisibility_Mark drives it: PVS bits are refreshed, old marks cleared,
// and leaves marked by a scan over the whole map or by a walk from the eye's leaf through portals.
// Marking a leaf marks its surfaces as well, so a last pass unmarks surfaces whose own box is
// outside the frustum. R_DrawWorldPortals reads the leaf marks, so it has to run after the
// marking; its callback draws each portal later, when the queue calls it.
constinit cvar_t r_lockpvs = {0, "r_lockpvs", "0", "keeps the potentially visible set of where the view was when set"};
constinit cvar_t r_lockvisibility = {0, "r_lockvisibility", "0",
                                     "keeps the visible leaves and surfaces of the view when set; surfaces still leave "
                                     "with the frustum"};
constinit cvar_t r_useportalculling = {0, "r_useportalculling", "2",
                                       "flows through the map's portals to find visible leaves: 1 when r_novis is "
                                       "set, 2 always"};
constinit cvar_t r_usesurfaceculling = {0, "r_usesurfaceculling", "1", "drops visible surfaces outside the frustum"};

namespace {

// One bit per cluster: cluster 19 is bit 3 of byte 2 (19 >> 3 = 2, 19 & 7 = 3). The range test
// comes first, so a negative cluster or one past the view cache reads no byte and counts as not
// visible.
bool R_WorldVis_InPVS(int cluster)
{
    return cluster >= 0 && cluster < r_refdef.vis_clusters &&
           (r_refdef.world_pvs_bits[cluster >> 3] & (1 << (cluster & 7)));
}

// The pointer difference is the array index, so the leaf must be an element of this same world's
// data_leafs.
int R_WorldVis_LeafNumber(const model_t *world, const bsp_leaf_t *leaf)
{
    return int(leaf - world->brush.data_leafs);
}

void R_WorldVis_MarkLeaf(const model_t *world, const bsp_leaf_t &leaf)
{
    ++r_refdef.counters[R_COUNTER_WORLD_LEAFS];
    r_refdef.world_leaf_visible[R_WorldVis_LeafNumber(world, &leaf)] = 1;
    // Several leaves may list the same surface; writing 1 again changes nothing.
    for (int i = 0; i < leaf.numleafsurfaces; ++i)
        r_refdef.world_surface_visible[leaf.firstleafsurface[i]] = 1;
}

void R_WorldVis_Clear()
{
    std::fill_n(r_refdef.world_leaf_visible, r_refdef.vis_leafs, 0);
    std::fill_n(r_refdef.world_surface_visible, r_refdef.vis_surfaces, 0);
    r_refdef.world_novis = 0;
}

// Every non-solid leaf in the frustum, those outside the PVS too unless usepvs.
void R_WorldVis_MarkLeafs(const model_t *world, bool usepvs)
{
    for (int i = 0; i < world->brush.num_leafs; ++i) {
        const bsp_leaf_t &leaf = world->brush.data_leafs[i];
        // A negative cluster is skipped even when usepvs is false, so the no-PVS path still leaves
        // such leaves unmarked.
        if (leaf.clusterindex < 0 || (usepvs && !R_WorldVis_InPVS(leaf.clusterindex)))
            continue;
        if (!R_View_IsBoxCulled(leaf.mins, leaf.maxs))
            R_WorldVis_MarkLeaf(world, leaf);
    }
}

bool R_WorldVis_PortalQualifies(const mportal_t *portal, float grow)
{
    const bsp_leaf_t *past = portal->past;
    const model_t *world = r_refdef.scene.world_model;
    // Leaves are marked when popped, not when pushed, so this refuses those already visited but
    // not those still waiting on the stack. A far leaf with a negative cluster fails the PVS test.
    if (r_refdef.world_leaf_visible[R_WorldVis_LeafNumber(world, past)] || !R_WorldVis_InPVS(past->clusterindex))
        return false;
    float mins[3], maxs[3];
    for (int k = 0; k < 3; ++k) {
        // Widening the box lets a portal that misses the frustum by less than grow still pass.
        // With r_nearclip at 1, grow is 2, and a flat portal at x = 64 is tested as 62..66.
        mins[k] = portal->mins[k] - grow;
        maxs[k] = portal->maxs[k] + grow;
    }
    return !R_View_IsBoxCulled(mins, maxs);
}

// From the view leaf through every portal whose far leaf is in the PVS and
// whose box is in the frustum; a full stack ends the current leaf's portals.
void R_WorldVis_FlowPortals(const model_t *world, const bsp_leaf_t *viewleaf)
{
    // Static, so the array takes no call stack space, but the function must not be entered twice
    // at once. Old entries do no harm because depth starts again from 0.
    static const bsp_leaf_t *stack[R_WORLDVIS_MAXSTACK];
    const float grow = 2 * r_nearclip.value;
    int depth = 0;
    stack[depth++] = viewleaf;
    while (depth) {
        const bsp_leaf_t *leaf = stack[--depth];
        // Two portals can push the same leaf before it is first popped; this test drops the second
        // copy. It also ends loops of portals, since a marked leaf is not expanded again.
        if (r_refdef.world_leaf_visible[R_WorldVis_LeafNumber(world, leaf)] || leaf->clusterindex < 0)
            continue;
        // Marked before its portals are walked, so a portal leading back to this leaf is refused.
        R_WorldVis_MarkLeaf(world, *leaf);
        for (const mportal_t *portal = leaf->portals; portal; portal = portal->next) {
            ++r_refdef.counters[R_COUNTER_WORLD_PORTALS];
            if (!R_WorldVis_PortalQualifies(portal, grow))
                continue;
            if (depth >= R_WORLDVIS_MAXSTACK)
                break;
            stack[depth++] = portal->past;
        }
    }
}

bool R_WorldVis_UsePortalFlow(const model_t *world)
{
    // At 1 the flow needs r_novis as well, at 2 or more it does not. At 0, or on a map without
    // portals, the caller scans all leaves instead.
    return world->brush.num_portals > 0 && r_useportalculling.integer > 0 &&
           (r_useportalculling.integer >= 2 || r_novis.integer);
}

// The order of steps gives the two locks their meaning. r_lockpvs stops only the refresh of the
// bits, and marks are still rebuilt from the old ones. r_lockvisibility returns after the refresh
// but before the clear, so marks and world_novis stay while the bits go on following the eye.
void R_WorldVis_MarkFromView(model_t *world, int forceall)
{
    const bsp_leaf_t *viewleaf =
        world->brush.PointInLeaf ? world->brush.PointInLeaf(world, r_refdef.view.eye) : nullptr;
    // A map of no clusters has no PVS bytes to fill.
    if (!r_lockpvs.integer && world->brush.FatPVS && r_refdef.world_pvs_bits) {
        // Rounded up to whole bytes, so 9 clusters take (9 + 7) / 8 = 2, then capped at the size
        // of the buffer.
        const int bytes = std::min((r_refdef.vis_clusters + 7) / 8, r_refdef.vis_pvs_bytes);
        world->brush.FatPVS(world, r_refdef.view.eye, 2, r_refdef.world_pvs_bits, bytes, false);
    }
    if (r_lockvisibility.integer)
        return;
    R_WorldVis_Clear();
    // Without a leaf that has a cluster there is no place to start from, so an eye outside such
    // leaves falls through to the frustum-only scan, as forceall and r_trippy do.
    if (viewleaf && !forceall && viewleaf->clusterindex >= 0 && !r_trippy.integer) {
        if (R_WorldVis_UsePortalFlow(world))
            R_WorldVis_FlowPortals(world, viewleaf);
        else
            R_WorldVis_MarkLeafs(world, true);
        return;
    }
    // Set after R_WorldVis_Clear, which resets it to 0.
    r_refdef.world_novis = 1;
    R_WorldVis_MarkLeafs(world, false);
}

void R_WorldVis_CullSurfaces(const model_t *world)
{
    if (r_trippy.integer || r_usesurfaceculling.integer <= 0)
        return;
    const int end = world->firstmodelsurface + world->nummodelsurfaces;
    for (int i = world->firstmodelsurface; i < end; ++i) {
        const model_surface_t &surface = world->data_surfaces[i];
        // Marks are only taken away here. While r_lockvisibility holds, nothing sets them again,
        // so a surface that has left the frustum stays hidden until the lock is released.
        if (r_refdef.world_surface_visible[i] && R_View_IsBoxCulled(surface.mins, surface.maxs))
            r_refdef.world_surface_visible[i] = 0;
    }
}

}  // namespace

void R_WorldVisibility_Mark(int forceall)
{
    model_t *world = r_refdef.scene.world_model;
    if (!world)
        return;
    // The caller has already filled the PVS bits, so FatPVS must not overwrite them; forceall, the
    // locks and the portal flow are not consulted on this path.
    if (r_refdef.view.custom_pvs) {
        R_WorldVis_Clear();
        R_WorldVis_MarkLeafs(world, true);
    } else {
        R_WorldVis_MarkFromView(world, forceall);
    }
    R_WorldVis_CullSurfaces(world);
}

void R_DrawWorldPortals()
{
    const model_t *world = r_refdef.scene.world_model;
    if (!world)
        return;
    for (int i = 0; i < world->brush.num_leafs; ++i) {
        if (!r_refdef.world_leaf_visible[i])
            continue;
        for (const mportal_t *portal = world->brush.data_leafs[i].portals; portal; portal = portal->next) {
            if (portal->numpoints > R_WORLDPORTAL_MAXPOINTS || R_View_IsBoxCulled(portal->mins, portal->maxs))
                continue;
            // The centre is the mean of the corners, and the queue gets it as the position of this
            // draw.
            const float scale = math_reciprocals[portal->numpoints];
            float centre[3] = {};
            for (int p = 0; p < portal->numpoints; ++p)
                for (int k = 0; k < 3; ++k)
                    centre[k] += portal->points[3 * p + k];
            for (float &c : centre)
                c *= scale;
            // Only the portal's address is queued, so the world must stay loaded until the queue
            // has run. The leaf number i travels in the surface argument and comes back as
            // surfaces[0].
            MeshQueue_QueueTransparentDraw(1, centre, R_DrawWorldPortal_Callback, portal, i, r_surface.current_rtlight);
        }
    }
}

void R_DrawWorldPortal_Callback(const void *entity, const rt_light_t *, int, const int *surfaces)
{
    const auto *portal = static_cast<const mportal_t *>(entity);
    R_Debug_SetOverlayState();

    const int leaf = surfaces[0];
    // Each colour channel is a three-bit number, 0..7, so dividing by 7 maps it to 0..brightness.
    const float scale = r_refdef.view.brightness / 7.0f;
    // A portal between two different clusters is drawn four times as opaque (1/8) as one inside a
    // cluster or beside a leaf without one (1/32).
    const bool between = portal->here->clusterindex >= 0 && portal->past->clusterindex >= 0 &&
                         portal->here->clusterindex != portal->past->clusterindex;
    const int numpoints = std::min(portal->numpoints, R_WORLDPORTAL_MAXPOINTS);
    if (numpoints < 3)
        return;
    float points[R_WORLDPORTAL_MAXPOINTS * 3];
    std::memcpy(points, portal->points, sizeof(float) * 3 * std::size_t(numpoints));
    R_Mesh_PrepareVertices_Generic_Arrays(numpoints, points, nullptr, nullptr);
    R_SetupShader_GenericUntextured(false, false);
    // Leaf 300 gives red 6, green 2 and blue 2, in sevenths of the brightness. Bit 0 is not used,
    // so leaves 300 and 301 share a colour.
    GL_Color(float((leaf >> 1) & 7) * scale, float((leaf >> 4) & 7) * scale, float((leaf >> 7) & 7) * scale,
             between ? 0.125f : 0.03125f);
    // A fan over n corners has n - 2 triangles, so a quad draws 2; fewer than 3 corners returned
    // above.
    R_Mesh_Draw(0, numpoints, 0, numpoints - 2, reinterpret_cast<const int *>(polygon_fan_elements32.data()), nullptr,
                0, polygon_fan_elements16.data(), nullptr, 0);
}
