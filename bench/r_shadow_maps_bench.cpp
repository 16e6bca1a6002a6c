// r_shadow_maps_bench.cpp - the shadow-map pass on Mesa's llvmpipe, path 2:
// 32 shadowed lights in the rooms of a generated grid of 2,052 surfaces with
// 100 block entities, seen from above, in milliseconds per frame and cube
// sides rendered per light; beside each light's casters drawn into all six
// of its cells by the bare GL calls they make.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "bench_maps.h"
#include "core/cvar.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "fixtures/gl_replay.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_entry.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_cull.h"
#include "render/r_entity.h"
#include "render/r_framedata.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightdraw.h"
#include "render/r_shadow_lightpass.h"
#include "render/r_shadow_maps.h"
#include "render_scene_fixture.h"

namespace {

constexpr int BENCH_SM_COLUMNS = 19;       // 19 x 18 rooms of 96 units, 128 apart: 2,052 walls
constexpr int BENCH_SM_ROWS = 18;
// Placed in rooms 0, 3, 6 and so on up to 297, which fits within the 342 rooms.
constexpr int BENCH_SM_BLOCKS = 100;
constexpr int BENCH_SM_LIGHTS = 32;
// A light owns two columns and three rows of cells, 256 x 384 texels. Eight lights across and four
// down take 2048 x 1536, within the 2048 texture size set in BenchShadowMaps_Run.
constexpr int BENCH_SM_SIDE = 128;         // each light's granted cell size
constexpr float BENCH_SM_RADIUS = 150;

int bench_sm_worldsides = 0;               // world caster draws: one per side rendered
// The world's real draw function. It has to be stored before the counting wrapper is installed,
// because the wrapper calls through it.
mod_drawshadowmap_t bench_sm_worlddraw = nullptr;

// Stands in for the world model's DrawShadowMap: it counts the call and passes every argument on
// unchanged, so the rendering is the same and the count adds next to nothing to the time.
void BenchShadowMaps_CountWorldSide(int side, render_entity_t *ent, const float *origin, const float *direction,
                                    float radius, int numsurfaces, const int *surfacelist,
                                    const unsigned char *sides, const float *mins, const float *maxs)
{
    ++bench_sm_worldsides;
    bench_sm_worlddraw(side, ent, origin, direction, radius, numsurfaces, surfacelist, sides, mins, maxs);
}

// The room (x, y)'s corner.
void BenchShadowMaps_Room(int index, float *x, float *y)
{
    *x = 128.0f * float(index % BENCH_SM_COLUMNS);
    *y = 128.0f * float(index / BENCH_SM_COLUMNS);
}

z1map_t BenchShadowMaps_Map()
{
    z1map_t map = Z1Map_RoomGrid(BENCH_SM_COLUMNS, BENCH_SM_ROWS);
    for (int i = 0; i < BENCH_SM_BLOCKS; ++i) {
        float x, y;
        // Block 7 goes into room 21, which is column 2, row 1, with its corner at (256, 128). The
        // block then runs from (296, 168, 0) to (312, 184, 24).
        BenchShadowMaps_Room(i * 3, &x, &y);
        z1map_block_t block = {};
        const float mins[3] = {x + 40, y + 40, 0}, maxs[3] = {x + 56, y + 56, 24};
        std::copy(mins, mins + 3, block.mins);
        std::copy(maxs, maxs + 3, block.maxs);
        map.blocks.push_back(block);
    }
    return map;
}

// The light keeps raw pointers into the two vectors beside it, so neither may grow once
// BenchShadowMaps_MakeLight has stored them.
struct bench_sm_light_t {
    rt_light_t light;
    std::vector<int> surfaces;
    std::vector<render_entity_t *> entities;
};

bool BenchShadowMaps_Touch(const float *amins, const float *amaxs, const float *bmins, const float *bmaxs)
{
    // Boxes overlap unless some axis separates them. The tests are strict, so boxes that only
    // share a face count as touching: a maximum of 10 against a minimum of 10 passes.
    for (int k = 0; k < 3; ++k)
        if (amins[k] > bmaxs[k] || amaxs[k] < bmins[k])
            return false;
    return true;
}

// A light in every third room with a block, its world lists from the
// model's search and the blocks its box touches as lit and shadow entities.
void BenchShadowMaps_MakeLight(bench_sm_light_t &l, int index, model_t *world, render_entity_t *worldentity,
                               std::vector<render_entity_t> &blocks)
{
    float x, y;
    // Light 1 goes to room 9, whose corner is (1152, 0), and so stands at (1222, 30, 60). Every
    // ninth room is also a third room, so each light has a block beside it, and its offset of (70,
    // 30) lies outside the block's 40 to 56.
    BenchShadowMaps_Room(index * 9, &x, &y);
    mat4_t m;
    Mat4_CreateFromOriginAnglesScale(&m, x + 70, y + 30, 60, 0, 0, 0, BENCH_SM_RADIUS);
    const float white[3] = {1, 1, 1};
    rt_light_t &rt = l.light;
    // This comes first because the search and the box test below read the light's origin, radius
    // and cull box.
    R_RTLight_InitFromParams(&rt, 1, &m, white, 0, nullptr, 1, 0, 0.25f, 0, 1, 1, LIGHTFLAG_REALTIMEMODE);
    int numleafs = 0, numsurfaces = 0;
    // The results land in the shadow module's shared scratch arrays, which must already be large
    // enough for this world; the caller grows them with R_Shadow_GrowWorldScratch beforehand.
    world->GetLightInfo(worldentity, rt.shadoworigin, rt.radius, rt.cached_cullmins, rt.cached_cullmaxs,
                        r_shadow.scratch_leaflist, r_shadow.scratch_leafpvs, &numleafs, r_shadow.scratch_surfacelist,
                        r_shadow.scratch_surfacepvs, &numsurfaces, r_shadow.scratch_shadowtrispvs,
                        r_shadow.scratch_lighttrispvs, r_shadow.scratch_visitingleafpvs, 0, nullptr, false);
    // Copied out at once, since the next light's search writes over the same scratch list.
    l.surfaces.assign(r_shadow.scratch_surfacelist, r_shadow.scratch_surfacelist + numsurfaces);
    for (render_entity_t &b : blocks)
        if (BenchShadowMaps_Touch(b.bounds_min, b.bounds_max, rt.cullmins, rt.cullmaxs))
            l.entities.push_back(&b);
    // The data pointers are taken only now, after the last push_back, as growth could have moved
    // the storage.
    rt.cached_numsurfaces = int(l.surfaces.size());
    rt.cached_surfacelist = l.surfaces.data();
    rt.cached_numshadowentities = rt.cached_numlightentities = int(l.entities.size());
    rt.cached_shadowentities = rt.cached_lightentities = l.entities.data();
    rt.draw = rt.castshadows = 1;
    rt.shadowmapatlassidesize = BENCH_SM_SIDE;
    // Fixed places in the atlas, eight lights to a row. Light 13 has 13 % 8 = 5 and 13 / 8 = 1,
    // which gives x = 5 x 256 = 1280 and y = 1 x 384 = 384.
    rt.shadowmapatlasposition[0] = (index % 8) * 2 * BENCH_SM_SIDE;
    rt.shadowmapatlasposition[1] = (index / 8) * 3 * BENCH_SM_SIDE;
}

// Above the grid's middle, looking straight down over all of it.
void BenchShadowMaps_View(int width, int height)
{
    render_view_t &v = r_refdef.view;
    const float eye[3] = {64.0f * BENCH_SM_COLUMNS, 64.0f * BENCH_SM_ROWS, 1400};
    Mat4_CreateFromOriginAnglesScale(&v.camera_matrix, eye[0], eye[1], eye[2], 90, 0, 0, 1);
    std::copy(eye, eye + 3, v.eye);
    v.perspective = 1;
    v.tan_half_fov_x = 1;
    v.tan_half_fov_y = 0.75f;
    v.clip_enabled = 0;
    v.cull_normal = GL_FRONT;
    v.cull_mirrored = GL_BACK;
    r_refdef.near_clip = 1;
    r_refdef.far_clip = 4096;
    R_Viewport_InitPerspective(&v.viewport, &v.camera_matrix, 0, 0, width, height, 1, 0.75f, 1, 4096, nullptr);
    // The frustum is built from the view fields set above, so it comes last.
    R_View_BuildFrustum(nullptr);
}

void BenchShadowMaps_Run(benchmark::State &state)
{
    benchscene_t scene(256, 192);
    if (!scene.ok) {
        state.SkipWithError("no GL context");
        return;
    }
    // A whole copy, put back at the end, because the run points the scene at a world and an entity
    // that do not outlive this function.
    const render_frame_t savedrefdef = r_refdef;
    // Both variables are set before r_shadow_start, so the module starts with shadow maps on and
    // the atlas size the light positions assume.
    Cvar_SetValueQuick(&r_shadow_shadowmapping, 1);
    Cvar_SetValueQuick(&r_shadow_shadowmapping_texturesize, 2048);
    r_shadow_start();
    model_t *world = BenchMaps_LoadZ1(BenchShadowMaps_Map(), Z1MAP_V29, "shadowmapgrid", false);
    // Submodel 0 is left out and the blocks use 1 to 100, so the world must report more than 100
    // submodels for the last index to exist.
    if (r_shadow.shadowmode != 1 || !world || world->brush.numsubmodels <= BENCH_SM_BLOCKS) {
        state.SkipWithError(world ? "no shadow maps on this device" : "the grid did not load");
        r_shadow_shutdown();
        return;
    }
    render_entity_t worldentity;
    worldentity.model = world;
    Mat4_SetIdentity(&worldentity.model_to_world);
    Mat4_SetIdentity(&worldentity.world_to_model);
    r_refdef.scene.world_model = world;
    r_refdef.scene.world_entity = &worldentity;
    bench_sm_worlddraw = world->DrawShadowMap;
    world->DrawShadowMap = BenchShadowMaps_CountWorldSide;
    // Sized once and never grown, because the lights store pointers to its elements.
    std::vector<render_entity_t> blocks(BENCH_SM_BLOCKS);
    for (int i = 0; i < BENCH_SM_BLOCKS; ++i) {
        render_entity_t &b = blocks[std::size_t(i)];
        b.model = world->brush.submodels[i + 1];
        b.render_flags = ENTFLAG_SHADOW;
        Mat4_SetIdentity(&b.model_to_world);
        Mat4_SetIdentity(&b.world_to_model);
        // The entity transforms are identities, so the model's own box serves as the world-space
        // box without any conversion.
        std::copy(b.model->normalmins, b.model->normalmins + 3, b.bounds_min);
        std::copy(b.model->normalmaxs, b.model->normalmaxs + 3, b.bounds_max);
    }
    R_FrameData_BeginFrame();
    R_Shadow_GrowWorldScratch(world);
    std::vector<bench_sm_light_t> lights(BENCH_SM_LIGHTS);
    std::array<rt_light_t *, BENCH_SM_LIGHTS> list;
    for (int i = 0; i < BENCH_SM_LIGHTS; ++i) {
        BenchShadowMaps_MakeLight(lights[std::size_t(i)], i, world, &worldentity, blocks);
        list[std::size_t(i)] = &lights[std::size_t(i)].light;
    }
    r_shadow.lights = list.data();
    r_shadow.numlights = BENCH_SM_LIGHTS;
    BenchShadowMaps_View(256, 192);
    R_FrameData_BeginFrame();
    // One untimed pass before the captures and the loop, so that work done only on first use stays
    // out of the figures.
    R_Shadow_RenderAllShadowMaps();
    // The peer: each light's world and entity casters as one capture of GL
    // calls, made again bare into all six cells of its block.
    glreplay_t targets = GLReplay_Capture([] { R_Shadow_SetupShadowMapTargets(); });
    std::vector<glreplay_t> casters;
    for (bench_sm_light_t &l : lights) {
        rt_light_t &rt = l.light;
        R_Shadow_SetCurrentLight(&rt);
        // Set up outside the capture, so the viewport chosen here is not recorded and the replay
        // can choose a cell with its own glViewport.
        R_Shadow_SetupShadowMapSide(0, BENCH_SM_SIDE, rt.shadowmapatlasposition[0], rt.shadowmapatlasposition[1]);
        casters.push_back(GLReplay_Capture([&] {
            R_Shadow_DrawWorldShadowMap(rt.cached_numsurfaces, rt.cached_surfacelist, nullptr);
            for (render_entity_t *e : l.entities)
                R_Shadow_DrawEntityShadow(e);
        }));
    }
    // The captures drove the module by hand. Its render state, current light and backend state are
    // put back before the timed passes begin.
    R_Shadow_ResetRenderState();
    R_Shadow_SetCurrentLight(nullptr);
    GL_Backend_ResetState();
    int baredraws = 0;
    // Already a count per frame: every light's captured draws, made once for each of its six
    // cells.
    for (const glreplay_t &c : casters)
        baredraws += 6 * GLReplay_Draws(c);
    std::chrono::duration<double> ours{}, bare{};
    long long sides = 0, triangles = 0;
    for (auto _ : state) {
        R_FrameData_BeginFrame();
        // Both counters restart each frame and are added to the running sums after the timed pass.
        bench_sm_worldsides = 0;
        r_refdef.counters[R_COUNTER_LIGHTS_SHADOWTRIANGLES] = 0;
        auto t0 = std::chrono::steady_clock::now();
        R_Shadow_RenderAllShadowMaps();
        gl_entry.glFinish();
        auto t1 = std::chrono::steady_clock::now();
        sides += bench_sm_worldsides;
        triangles += r_refdef.counters[R_COUNTER_LIGHTS_SHADOWTRIANGLES];
        // The target setup is replayed once per frame, and all the lights' cells are then drawn
        // into it.
        GLReplay_Run(targets);
        for (std::size_t i = 0; i < lights.size(); ++i) {
            const rt_light_t &rt = lights[i].light;
            for (int side = 0; side < 6; ++side) {
                // Cells lie two across and three down. Side 5 has 5 & 1 = 1 and 5 / 2 = 2, an
                // offset of (128, 256) from the light's corner. Only the viewport changes; the
                // captured calls are the same for all six sides.
                gl_entry.glViewport(rt.shadowmapatlasposition[0] + BENCH_SM_SIDE * (side & 1),
                                    rt.shadowmapatlasposition[1] + BENCH_SM_SIDE * (side / 2), BENCH_SM_SIDE,
                                    BENCH_SM_SIDE);
                GLReplay_Run(casters[i]);
            }
        }
        gl_entry.glFinish();
        auto t2 = std::chrono::steady_clock::now();
        // The replay and glViewport went straight to GL, past the state the backend keeps. Without
        // this reset the next engine pass could skip calls it needs. It falls after t2 and is not
        // timed.
        GL_Backend_ResetState();
        ours += t1 - t0;
        bare += t2 - t1;
    }
    const double frames = double(state.iterations());
    state.counters["ms_per_frame"] = ours.count() / frames * 1e3;
    // An average over frames and lights: 1,920 world draws in 20 frames of 32 lights would be 3
    // sides per light, against the peer's fixed six.
    state.counters["sides_per_light"] = double(sides) / frames / BENCH_SM_LIGHTS;
    state.counters["triangles_per_frame"] = double(triangles) / frames;
    state.counters["six_sides_bare_draws"] = baredraws;
    state.counters["six_sides_bare_ms_per_frame"] = bare.count() / frames * 1e3;
    state.counters["ours_to_bare_time"] = ours.count() / bare.count();
    // The list lives on this function's stack, so the module lets go of it before shutting down.
    r_shadow.lights = nullptr;
    r_shadow.numlights = 0;
    world->DrawShadowMap = bench_sm_worlddraw;
    r_shadow_shutdown();
    // Also drops the scene's pointers to the world and its entity, ahead of unloading the model.
    r_refdef = savedrefdef;
    Mod_UnloadModel(world);
    R_FrameData_FreeAll();                 // its blocks are in the scene's pool
    Cvar_SetQuick(&r_shadow_shadowmapping_texturesize, r_shadow_shadowmapping_texturesize.defstring);
}

void BM_RenderAllShadowMapsVersusSixSides(benchmark::State &state)
{
    BenchMaps_LightEngine();
    // The scene brings a renderer pool of its own and frees it: the map
    // engine's pool and the module's scratch in it are the later benchmarks'.
    const auto savedshadow = std::make_unique<r_shadow_state_t>(r_shadow);
    mempool_t *const savedpool = r_main_mempool;
    // A separate function, so that its scene is destroyed before the two lines below put the
    // earlier pool and shadow state back; restoring them inside would let the scene's own teardown
    // come afterwards.
    BenchShadowMaps_Run(state);
    r_main_mempool = savedpool;
    r_shadow = *savedshadow;
}
// The iteration count is fixed at 20 and not left to the framework to choose.
BENCHMARK(BM_RenderAllShadowMapsVersusSixSides)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
