// r_visibility_bench.cpp - marking 4,096 entities visible on a 10 x 10 room
// grid, beside the same marking without occlusion traces and beside the
// cached traces alone; material resolution of 64 textures for 512 entities,
// beside the cached return and a memcpy of the state it writes; world
// visibility and light info on the 92 x 91 grid.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_maps.h"
#include "client/cl_collision.h"
#include "client/client.h"
#include "core/cvar.h"
#include "core/host.h"
#include "models/model_brush.h"
#include "models/model_mesh.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_cull.h"
#include "render/r_framedata.h"
#include "render/r_lightinfo.h"
#include "render/r_main_cvars.h"
#include "render/r_material.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_surfstate.h"
#include "render/r_viewframe.h"
#include "render/r_visibility.h"
#include "render/r_worldvis.h"
#include "screen/view.h"

namespace {

using bench_clock_t = std::chrono::steady_clock;

// Measures three parts of scene preparation, each beside a cheaper loop that serves as a
// yardstick: marking entities visible, resolving materials, and finding what the world view and
// lights reach. The helpers place a camera in a generated grid of rooms and fill the global
// r_refdef, which the timed calls read. Console variables and globals outlive a benchmark, so each
// view set-up assigns the settings it depends on. Pointers to the world and to local objects are
// cleared when a benchmark ends. Every timed span adds to its own sum, which is divided by the
// iterations or calls at the end.
constexpr int BENCH_VIS_ENTITIES = 4096;
constexpr int BENCH_MAT_TEXTURES = 64;
constexpr int BENCH_MAT_ENTITIES = 512;

// Registers the shared variables once per process, since several benchmarks call it in whatever
// order they are run.
void BenchVis_Variables()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    R_Main_RegisterVariables();
    for (cvar_t *var : {&chase_active, &r_trippy, &r_novis, &r_shadow_gloss, &r_shadow_glossintensity,
                        &r_shadow_gloss2intensity, &r_shadow_glossexponent, &r_shadow_gloss2exponent,
                        &r_shadow_bumpscale_basetexture})
        Cvar_RegisterVariable(var);
    R_WorldSurfaces_Init();
}

// The grid's rooms are 96 units wide, 128 apart; the eye in the first room
// looks along the row of rooms, diagonally across the grid.
void BenchVis_PlaceView(model_t *world)
{
    cl.worldmodel = world;
    r_refdef.scene.world_model = world;
    r_refdef.near_clip = 1;
    render_view_t &v = r_refdef.view;
    Mat4_CreateFromOriginAnglesScale(&v.camera_matrix, 20, 20, 48, 0, 45, 0, 1);
    Mat4_GetOrigin(&v.camera_matrix, v.eye);
    v.perspective = 1;
    // A tangent of 1 is a view 90 degrees wide, and 0.75 beside it gives a 4:3 picture.
    v.tan_half_fov_x = 1;
    v.tan_half_fov_y = 0.75f;
}

// The list holds pointers into the entities vector, so that vector must keep its size while the
// list is in use, and a copied scene's list would still lead to the first one.
struct benchvis_scene_t {
    std::vector<render_entity_t> entities = std::vector<render_entity_t>(BENCH_VIS_ENTITIES);
    std::vector<render_entity_t *> list;
};

// The entities over the grid, seen from the view.
void BenchVis_Setup(benchvis_scene_t &scene, model_t *world)
{
    BenchVis_Variables();
    BenchVis_PlaceView(world);
    // Fixes the sequence of std::rand, so that anything drawing on it repeats from run to run.
    std::srand(65);
    for (int i = 0; i < BENCH_VIS_ENTITIES; ++i) {
        render_entity_t &ent = scene.entities[std::size_t(i)];
        // Lays out 64 rows of 64 entities, 20 units apart: entity 65 sits at x = 30, y = 30. The
        // last centre is at 1270, so they span the 1280 units of ten rooms.
        const float x = float(i % 64) * 20 + 10, y = float(i / 64) * 20 + 10;
        const float mins[3] = {x - 4, y - 4, 20}, maxs[3] = {x + 4, y + 4, 36};
        std::copy(mins, mins + 3, ent.bounds_min);
        std::copy(maxs, maxs + 3, ent.bounds_max);
        ent.last_seen_time = 1;            // seen before: traced with samples
        scene.list.push_back(&ent);
    }
    // The scene borrows the list's storage, so the caller has to keep it alive and clear these
    // fields before it goes.
    r_refdef.scene.entity_list = scene.list.data();
    r_refdef.scene.entity_count = BENCH_VIS_ENTITIES;
    // Half a second after the stamp of 1 that each entity was given.
    host.realtime = 1.5;
    // The map's visibility open, so that every room's entities are traced.
    Cvar_SetValue("r_novis", 1);
    Cvar_SetValue("r_useportalculling", 0);
    R_View_PrepareCache();
    R_View_BuildFrustum(nullptr);
    // Runs after the variables, the view cache and the frustum are set, since the entity marking
    // that follows works from this view.
    R_WorldVisibility_Mark(0);
}

void BM_MarkVisibleEntities(benchmark::State &state)
{
    model_t *world = BenchMaps_LoadZ1(Z1Map_RoomGrid(10, 10), Z1MAP_V29, "vis_grid", false);
    if (!world) {
        state.SkipWithError("the room grid was refused");
        return;
    }
    benchvis_scene_t scene;
    BenchVis_Setup(scene, world);
    Cvar_SetValue("r_cullentities_trace", 1);
    R_View_MarkVisibleEntities();          // fills the trace cache
    // The fixed lines the traced entities cast, as the cache sees them.
    std::vector<float> lines;
    for (render_entity_t *ent : scene.list) {
        const int i = int(ent - scene.entities.data());
        // Leaves out an entity only when it is both hidden and last seen over a second ago. With
        // the clock at 1.5 the limit is 0.5, so one still stamped 1 is kept.
        if (!r_refdef.entity_visible[i] && ent->last_seen_time < host.realtime - 1)
            continue;
        // Corner 0 is the centre of the box and 1 to 8 are its corners. Bit k of corner - 1 picks
        // the maximum on axis k: corner 6 gives 5, binary 101, so maximum x, minimum y and maximum
        // z.
        for (int corner = 0; corner < 9; ++corner)
            for (int k = 0; k < 3; ++k)
                lines.push_back(corner == 0 ? (ent->bounds_min[k] + ent->bounds_max[k]) / 2
                                            : ((corner - 1) >> k & 1 ? ent->bounds_max[k] : ent->bounds_min[k]));
    }
    std::chrono::duration<double> traced{}, untraced{}, cached{};
    for (auto _ : state) {
        // The variable is switched before the clock is read, here and below, so its cost stays out
        // of both spans.
        Cvar_SetValue("r_cullentities_trace", 1);
        auto t0 = bench_clock_t::now();
        R_View_MarkVisibleEntities();
        auto t1 = bench_clock_t::now();
        Cvar_SetValue("r_cullentities_trace", 0);
        auto t2 = bench_clock_t::now();
        R_View_MarkVisibleEntities();
        auto t3 = bench_clock_t::now();
        // Each end point takes three floats, and every line starts at the eye.
        for (std::size_t i = 0; i < lines.size(); i += 3) {
            trace_t trace;
            CL_Cache_TraceLineSurfaces(&trace, r_refdef.view.eye, &lines[i], 0, 1, 0, 0xc1a90);
            benchmark::DoNotOptimize(trace.fraction);
        }
        auto t4 = bench_clock_t::now();
        traced += t1 - t0;
        untraced += t3 - t2;
        cached += t4 - t3;
    }
    const double n = double(state.iterations());
    state.counters["us_per_view"] = traced.count() / n * 1e6;
    state.counters["untraced_us_per_view"] = untraced.count() / n * 1e6;
    state.counters["cached_traces_us"] = cached.count() / n * 1e6;
    state.counters["traced_to_untraced"] = traced.count() / untraced.count();
    state.counters["traced_to_cached_traces"] = traced.count() / cached.count();
    // The scene is a local object, so the globals must not keep its list after the return.
    cl.worldmodel = nullptr;
    r_refdef.scene.world_model = nullptr;
    r_refdef.scene.entity_list = nullptr;
    r_refdef.scene.entity_count = 0;
}
BENCHMARK(BM_MarkVisibleEntities)->Unit(benchmark::kMillisecond);

void BM_TextureResolveCurrent(benchmark::State &state)
{
    BenchMaps_GameDirectory();             // the engine's pools
    BenchVis_Variables();
    model_t model;
    model.numskins = 1;
    model.num_surfaces = BENCH_MAT_TEXTURES;
    std::vector<texture_t> textures(BENCH_MAT_TEXTURES);
    // Both vectors get their full size at once, so the pass pointers stored in the textures below
    // stay valid.
    std::vector<material_pass_t> passes(BENCH_MAT_TEXTURES);
    for (int i = 0; i < BENCH_MAT_TEXTURES; ++i) {
        texture_t &t = textures[std::size_t(i)];
        t.basealpha = 1;
        // Every fourth texture is blended, 16 of the 64, so that both kinds of material are
        // resolved.
        t.basematerialflags = MATERIALFLAG_WALL | (i % 4 == 0 ? MATERIALFLAG_ALPHA : 0u);
        t.glossexponentmod = t.glossintensitymod = 1;
        // The first kind of entry goes to the 42 textures whose index is not a multiple of 3, the
        // second to the other 22.
        passes[std::size_t(i)].tcmods[0] = {i % 3 ? 4 : 2, {0.1f, 0.2f}};
        t.materialpass = &passes[std::size_t(i)];
    }
    std::vector<render_entity_t> entities(BENCH_MAT_ENTITIES);
    for (render_entity_t &ent : entities) {
        ent.model = &model;
        ent.render_flags = ENTFLAG_LIGHT;
    }
    // A full copy of the shared surface state, put back after the loop because r_surface.entity
    // would otherwise point at a destroyed entity.
    const surface_state_t saved = r_surface;
    r_surface.player_colorskin_index = -1;
    r_surface.shader_time = 3.25;
    std::vector<texture_t> copies(BENCH_MAT_TEXTURES);
    std::chrono::duration<double> first{}, again{}, copy{};
    for (auto _ : state) {
        // Moves to a new frame before the clock starts, so that results left by the previous
        // iteration belong to an older one.
        ++r_framecount;
        auto t0 = bench_clock_t::now();
        // The entity is the outer loop, so a texture meets a different entity on each visit and
        // cannot reuse its last result. This makes 512 * 64 = 32768 resolutions per iteration.
        for (render_entity_t &ent : entities) {
            r_surface.entity = &ent;
            for (texture_t &t : textures)
                benchmark::DoNotOptimize(R_Texture_ResolveCurrent(&t));
        }
        auto t1 = bench_clock_t::now();
        for (texture_t &t : textures)
            benchmark::DoNotOptimize(R_Texture_ResolveCurrent(&t));     // the last entity: cached
        auto t2 = bench_clock_t::now();
        for (int e = 0; e < BENCH_MAT_ENTITIES; ++e)
            for (int i = 0; i < BENCH_MAT_TEXTURES; ++i) {
                std::memcpy(static_cast<void *>(&copies[std::size_t(i)]), &textures[std::size_t(i)],
                            sizeof(texture_t));
                // Forces each copy to be carried out. Otherwise the compiler could keep just the
                // last of the 512 copies made to the same place.
                benchmark::ClobberMemory();
            }
        auto t3 = bench_clock_t::now();
        first += t1 - t0;
        again += t2 - t1;
        copy += t3 - t2;
    }
    r_surface = saved;
    // The first pass and the memcpy run 32768 times per iteration but the cached pass only 64
    // times, so they need separate divisors. The ratio to cached is therefore taken per call,
    // while the ratio to memcpy can use the plain totals.
    const double resolutions = double(state.iterations()) * BENCH_MAT_ENTITIES * BENCH_MAT_TEXTURES;
    const double cachedcalls = double(state.iterations()) * BENCH_MAT_TEXTURES;
    state.counters["ns_per_first"] = first.count() / resolutions * 1e9;
    state.counters["ns_per_cached"] = again.count() / cachedcalls * 1e9;
    state.counters["ns_per_memcpy"] = copy.count() / resolutions * 1e9;
    state.counters["first_to_cached"] = (first.count() / resolutions) / (again.count() / cachedcalls);
    state.counters["first_to_memcpy"] = first.count() / copy.count();
}
BENCHMARK(BM_TextureResolveCurrent)->Unit(benchmark::kMillisecond);

// World visibility and light info on the grid of 50,232 faces: the marking
// of a view beside a memset of the bytes it writes, and the light info of 32
// lights of radius 300 beside a loop testing every surface box against each
// light box.
constexpr int BENCH_LI_LIGHTS = 32;
constexpr float BENCH_LI_RADIUS = 300;

// The grid of 92 x 91 rooms (96 units wide, 128 apart), loaded once.
model_t *BenchWorldVis_Grid()
{
    // The static's initialiser runs on the first call only. A refused map leaves a null pointer
    // that is kept as well, so each caller has to test the result.
    static model_t *const world = [] {
        model_t *grid = BenchMaps_LoadZ1(Z1Map_RoomGrid(92, 91), Z1MAP_BSP2, "worldvis_grid", false);
        BenchVis_Variables();
        R_Shadow_InitModule();
        return grid;
    }();
    return world;
}

// Sets both visibility variables again, because the entity benchmark leaves them at 1 and 0 when
// it has run earlier in the same process.
void BenchWorldVis_View(model_t *world)
{
    BenchVis_PlaceView(world);
    Cvar_SetValue("r_novis", 0);
    Cvar_SetValue("r_useportalculling", 2);
    R_View_PrepareCache();
    R_View_BuildFrustum(nullptr);
}

// Shared by both world benchmarks. The world entity matters most, as it is a local variable of the
// light benchmark.
void BenchWorldVis_Forget()
{
    cl.worldmodel = nullptr;
    r_refdef.scene.world_model = nullptr;
    r_refdef.scene.world_entity = nullptr;
}

void BM_WorldVisibilityMark(benchmark::State &state)
{
    model_t *world = BenchWorldVis_Grid();
    if (!world) {
        state.SkipWithError("the room grid was refused");
        return;
    }
    BenchWorldVis_View(world);
    std::chrono::duration<double> marked{}, cleared{};
    for (auto _ : state) {
        auto t0 = bench_clock_t::now();
        R_WorldVisibility_Mark(0);
        auto t1 = bench_clock_t::now();
        // One byte per leaf and one per surface, the same arrays the marking fills, so the memset
        // is a floor for its cost.
        std::memset(r_refdef.world_leaf_visible, 0, std::size_t(r_refdef.vis_leafs));
        std::memset(r_refdef.world_surface_visible, 0, std::size_t(r_refdef.vis_surfaces));
        benchmark::ClobberMemory();
        auto t2 = bench_clock_t::now();
        marked += t1 - t0;
        cleared += t2 - t1;
    }
    const double n = double(state.iterations());
    state.counters["us_per_view"] = marked.count() / n * 1e6;
    state.counters["memset_us"] = cleared.count() / n * 1e6;
    state.counters["mark_to_memset"] = marked.count() / cleared.count();
    BenchWorldVis_Forget();
}
BENCHMARK(BM_WorldVisibilityMark)->Unit(benchmark::kMicrosecond);

void BM_GetLightInfo(benchmark::State &state)
{
    model_t *world = BenchWorldVis_Grid();
    if (!world) {
        state.SkipWithError("the room grid was refused");
        return;
    }
    render_entity_t entity;
    entity.model = world;
    r_refdef.scene.world_model = world;
    r_refdef.scene.world_entity = &entity;
    // One light in each of 32 rooms spread over the grid.
    std::vector<float> lights;
    // Lights stand 11 rooms apart in x and 22 in y, at room centres: light 9 is at x = 1408 + 48 =
    // 1456 and y = 2816 + 48 = 2864. The furthest is in room 77 by 66, inside the grid.
    for (int i = 0; i < BENCH_LI_LIGHTS; ++i)
        lights.insert(lights.end(), {float(i % 8) * 128 * 11 + 48, float(i / 8) * 128 * 22 + 48, 48});
    const std::size_t leafs = std::size_t(world->brush.num_leafs), surfaces = std::size_t(world->num_surfaces);
    const std::size_t tris = std::size_t(world->surfmesh.num_triangles);
    std::vector<int> leaflist(leafs), surfacelist(surfaces);
    // Bit arrays are rounded up to whole bytes: 9 leafs take (9 + 7) / 8 = 2.
    std::vector<unsigned char> leafbits((leafs + 7) / 8), visited((leafs + 7) / 8), surfacebits((surfaces + 7) / 8);
    std::vector<unsigned char> shadowbits((tris + 7) / 8), litbits((tris + 7) / 8);
    std::chrono::duration<double> searched{}, tested{};
    long long found = 0, touched = 0;
    for (auto _ : state) {
        R_FrameData_BeginFrame();
        auto t0 = bench_clock_t::now();
        for (int i = 0; i < BENCH_LI_LIGHTS; ++i) {
            float mins[3], maxs[3];
            int numleafs = 0, numsurfaces = 0;
            // All lights write into the same arrays, so each overwrites the one before, and only
            // the surface count is kept.
            R_GetLightInfo(&entity, &lights[3 * std::size_t(i)], BENCH_LI_RADIUS, mins, maxs, leaflist.data(),
                           leafbits.data(), &numleafs, surfacelist.data(), surfacebits.data(), &numsurfaces,
                           shadowbits.data(), litbits.data(), visited.data(), 0, nullptr, false);
            found += numsurfaces;
        }
        auto t1 = bench_clock_t::now();
        for (int i = 0; i < BENCH_LI_LIGHTS; ++i) {
            const float *o = &lights[3 * std::size_t(i)];
            for (std::size_t s = 0; s < surfaces; ++s) {
                const model_surface_t &surface = world->data_surfaces[s];
                bool in = true;
                // Two boxes overlap when they do so on all three axes. A light at x = 48 with
                // radius 300 spans -252 to 348, so a surface from 340 to 400 passes on x and one
                // from 350 does not.
                for (int k = 0; k < 3; ++k)
                    in = in && surface.mins[k] <= o[k] + BENCH_LI_RADIUS && surface.maxs[k] >= o[k] - BENCH_LI_RADIUS;
                touched += in;
            }
        }
        // Keeps the sum in use, without which the whole box loop could be removed.
        benchmark::DoNotOptimize(touched);
        auto t2 = bench_clock_t::now();
        searched += t1 - t0;
        tested += t2 - t1;
    }
    // Counts lights over all iterations, which fits found, as that also grows through the whole
    // run.
    const double n = double(state.iterations()) * BENCH_LI_LIGHTS;
    state.counters["us_per_light"] = searched.count() / n * 1e6;
    state.counters["box_loop_us_per_light"] = tested.count() / n * 1e6;
    state.counters["getlightinfo_to_box_loop"] = searched.count() / tested.count();
    state.counters["surfaces_per_light"] = double(found) / n;
    R_FrameData_FreeAll();
    BenchWorldVis_Forget();
}
BENCHMARK(BM_GetLightInfo)->Unit(benchmark::kMicrosecond);

}  // namespace
