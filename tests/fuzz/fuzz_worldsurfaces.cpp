// fuzz_worldsurfaces.cpp - the world-surface passes over a fuzzed map.
#include "fuzz_worldsurfaces.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "core/host.h"
#include "fuzz_target.h"
#include "models/model_brush.h"
#include "models/model_mesh.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_cull.h"
#include "render/r_framedata.h"
#include "render/r_lightinfo.h"
#include "render/r_lightmap.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_stain.h"
#include "render/r_surfstate.h"
#include "render/r_visibility.h"
#include "render/r_worldvis.h"

namespace {

// Registration belongs to the process, not to a map, so the static's initialiser does it on the
// first run and later runs skip it.
void FuzzWorldSurfaces_Register()
{
    static const bool registered = [] {
        R_Main_RegisterVariables();
        R_Shadow_InitModule();
        for (cvar_t *var : {&r_trippy, &r_novis, &developer_extra})
            Cvar_RegisterVariable(var);
        R_WorldSurfaces_Init();
        return true;
    }();
    (void)registered;
}

// Midpoint of the model's unrotated bounds: -64 and 192 on an axis give 64. The point may lie in
// solid or outside every leaf, as the map is arbitrary.
void FuzzWorldSurfaces_Centre(const model_t *mod, float centre[3])
{
    for (int k = 0; k < 3; ++k)
        centre[k] = (mod->normalmins[k] + mod->normalmaxs[k]) * 0.5f;
}

// Needs r_refdef.scene.world_model set by the caller. The view is filled in first, then the cache
// and the frustum are prepared from it, and only then are the leafs marked.
void FuzzWorldSurfaces_Visibility(const float eye[3])
{
    render_view_t &v = r_refdef.view;
    Mat4_CreateFromOriginAnglesScale(&v.camera_matrix, eye[0], eye[1], eye[2], 0, 30, 0, 1);
    Mat4_GetOrigin(&v.camera_matrix, v.eye);
    v.perspective = 1;
    // A tangent of 1 is a half angle of 45 degrees, so the view spans 90 degrees each way.
    v.tan_half_fov_x = v.tan_half_fov_y = 1;
    r_refdef.near_clip = 1;
    R_View_PrepareCache();
    R_View_BuildFrustum(nullptr);
    const model_t *world = r_refdef.scene.world_model;
    // The same view is marked under both settings. The cvar is left at 0 afterwards, which does
    // not matter to the next map because each pass sets it first.
    for (int portalculling : {2, 0}) {
        Cvar_SetValueQuick(&r_useportalculling, portalculling);
        // Cleared for each pass; otherwise the second would add to the first's count and could
        // exceed the number of leafs on a sound map.
        r_refdef.counters[R_COUNTER_WORLD_LEAFS] = 0;
        R_WorldVisibility_Mark(0);
        FUZZ_CHECK(r_refdef.counters[R_COUNTER_WORLD_LEAFS] <= world->brush.num_leafs);
    }
}

// Runs the light query on the same light under three search methods, with output arrays sized from
// the map's own counts, and checks the counts and surface numbers that come back.
void FuzzWorldSurfaces_LightInfo(model_t *mod, render_entity_t *ent, const float origin[3])
{
    // At least one element, so that data() points at real storage even for a map without leafs or
    // surfaces. The checks below use the true counts, so such a map must still report 0.
    const auto leafs = std::size_t(std::max(mod->brush.num_leafs, 1));
    const auto surfaces = std::size_t(std::max(mod->num_surfaces, 1));
    const int shadowtris = mod->brush.shadowmesh ? mod->brush.shadowmesh->numtriangles : 0;
    // One size serves both triangle bitmaps, so it has to cover the larger of the drawn mesh and
    // the shadow mesh, which may be missing.
    const int tris = std::max({mod->surfmesh.num_triangles, shadowtris, 1});
    std::vector<int> leaflist(leafs), surfacelist(surfaces);
    // One bit per leaf, rounded up to whole bytes: 9 leafs take (9 + 7) / 8 = 2 bytes.
    std::vector<unsigned char> leafbits((leafs + 7) / 8), visited((leafs + 7) / 8);
    std::vector<unsigned char> surfacebits((surfaces + 7) / 8);
    std::vector<unsigned char> shadowbits((std::size_t(tris) + 7) / 8), litbits((std::size_t(tris) + 7) / 8);
    // The plain walk, Portal_Visibility, and the shadow-volume BSP with its portal queries.
    const struct { int portalculling, svbsp; } searches[] = {{0, 0}, {2, 0}, {0, 1}};
    for (const auto &s : searches) {
        // Both cvars are set on every pass, so no search inherits a setting from the one before.
        Cvar_SetValueQuick(&r_shadow_realtime_dlight_portalculling, s.portalculling);
        Cvar_SetValueQuick(&r_shadow_realtime_dlight_svbspculling, s.svbsp);
        R_FrameData_BeginFrame();
        float mins[3], maxs[3];
        int numleafs = 0, numsurfaces = 0;
        R_GetLightInfo(ent, origin, 256, mins, maxs, leaflist.data(), leafbits.data(), &numleafs, surfacelist.data(),
                       surfacebits.data(), &numsurfaces, shadowbits.data(), litbits.data(), visited.data(), 0,
                       nullptr, false);
        // The counts are checked before the loop below uses numsurfaces to index surfacelist.
        FUZZ_CHECK(numleafs >= 0 && numleafs <= mod->brush.num_leafs);
        FUZZ_CHECK(numsurfaces >= 0 && numsurfaces <= mod->num_surfaces);
        for (int i = 0; i < numsurfaces; ++i)
            FUZZ_CHECK(surfacelist[std::size_t(i)] >= 0 && surfacelist[std::size_t(i)] < mod->num_surfaces);
    }
}

// Rebuilds the surfaces whose update flag is set, which is why it runs after the stain. Surfaces
// without lightmap info are skipped and keep their flag.
void FuzzWorldSurfaces_Lightmaps(model_t *mod, const render_entity_t *ent)
{
    if (!mod->brush.lightmapupdateflags)
        return;
    for (int i = 0; i < mod->num_surfaces; ++i) {
        const model_surface_t &surface = mod->data_surfaces[i];
        if (mod->brush.lightmapupdateflags[i] && surface.lightmapinfo) {
            R_Lightmap_RebuildSurface(ent, &surface);
            // A rebuild has to clear the flag, or the surface would count as outdated for ever.
            FUZZ_CHECK(!mod->brush.lightmapupdateflags[i]);
        }
    }
}

}  // namespace

// Expects a loaded model, which must stay loaded until this returns. The globals are pointed at it
// first, since the passes find the world through them, and are cleared at the end.
void FuzzWorldSurfaces_Run(model_t *mod)
{
    FuzzWorldSurfaces_Register();
    static render_entity_t ent;
    // The entity is static but reset on each run, so nothing carries over from the previous map.
    ent = render_entity_t();
    ent.model = mod;
    r_refdef.scene.world_model = mod;
    r_refdef.scene.world_entity = &ent;
    cl.worldmodel = mod;
    // A fixed seed gives every input the same rand sequence, so a saved crash replays the same way
    // whatever ran before it.
    std::srand(1);
    float centre[3];
    FuzzWorldSurfaces_Centre(mod, centre);
    FuzzWorldSurfaces_Visibility(centre);
    FuzzWorldSurfaces_LightInfo(mod, &ent, centre);
    R_Stain_Apply(centre, 64, 255, 0, 0, 64, 0, 0, 255, 32);
    FuzzWorldSurfaces_Lightmaps(mod, &ent);
    // The view cache's arrays stay for the next map; the map itself goes.
    cl.worldmodel = nullptr;
    // The caller unloads the model after this, so the renderer's globals must not keep pointing at
    // it.
    r_refdef.scene.world_model = nullptr;
    r_refdef.scene.world_entity = nullptr;
    r_surface.entity = nullptr;
}
