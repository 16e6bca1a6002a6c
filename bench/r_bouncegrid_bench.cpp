// r_bouncegrid_bench.cpp - a static bounce grid over 16 closed rooms with 64
// world lights at 250,000 photons on Mesa's path 2: the whole update in
// photons per second beside the same number of bare CL_TraceLine calls over
// its flight pieces, the light-path sort beside std::sort of the start
// heights alone, and the texture upload beside bare glTexImage3D of the
// same bytes, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "client/cl_collision.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_entry.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_bouncegrid.h"
#include "render/r_cull.h"
#include "render/r_main_cvars.h"
#include "render/r_scene.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_worldlights.h"
#include "world/collision.h"

namespace {

using bench_clock = std::chrono::steady_clock;
constexpr int BENCH_BG_ROOMS = 4;          // a 4 x 4 grid of rooms
constexpr int BENCH_BG_LIGHTS_PER_ROOM = 4;

// The renderer's variables, the texture module with its own Mesa context on
// path 2, the room grid as the client's world and its 64 lights; everything
// goes with the object.
class benchbouncegrid_t {
public:
    benchbouncegrid_t()
    {
        Memory_Init();
        Cmd_Init();
        R_Main_RegisterVariables();
        for (cvar_t *var : r_shadow_cvars)
            Cvar_RegisterVariable(var);
        for (cvar_t *var : {&r_trippy, &r_novis})
            Cvar_RegisterVariable(var);
        Collision_Init();
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        cls.state = CA_DISCONNECTED;
        TextureModule_Start(RP_GL20);
        ok = vid.renderpath == RP_GL20 && vid.support.ext_texture_3d;
        if (!ok)
            return;
        r_shadow.texturepool = R_AllocTexturePool();
        R_BounceGrid_Start();
        game.emplace("bouncegridbench", false);
        Mod_Init();
        Z1Map_WriteTree(game->base(), "base", "rooms",
                        Z1Map_Make(Z1Map_RoomGrid(BENCH_BG_ROOMS, BENCH_BG_ROOMS), Z1MAP_V29));
        FS_Rescan();
        cls.state = CA_DEDICATED;          // the map loads without a renderer's buffers
        cl.worldmodel = Mod_LoadByName("maps/rooms.bsp", false, false, nullptr);
        cls.state = CA_DISCONNECTED;
        ok = cl.worldmodel != nullptr;
        if (!ok)
            return;
        r_scene.world_model = cl.worldmodel;
        r_scene.world_lights_on = 1;
        r_scene.light_count = 0;
        host.realtime = 1;
        render_view_t &v = r_refdef.view;
        v.tan_half_fov_x = v.tan_half_fov_y = 1;
        v.perspective = 1;
        Mat4_CreateFromOriginAnglesScale(&v.camera_matrix, 48, 48, 48, 0, 0, 0, 1);
        Mat4_GetOrigin(&v.camera_matrix, v.eye);
        R_View_BuildFrustum(nullptr);
        R_Shadow_NewWorldLightStore();
        AddLights();
        Cvar_SetValue("r_shadow_bouncegrid", 1);
        Cvar_SetValue("r_shadow_bouncegrid_static_maxphotons", 250000);
        Cvar_SetValue("r_shadow_bouncegrid_dynamic_maxphotons", 250000);
    }
    ~benchbouncegrid_t()
    {
        if (ok) {
            R_Shadow_ClearWorldLights();
            R_BounceGrid_Shutdown();
        }
        r_scene.world_model = nullptr;
        cl.worldmodel = nullptr;
        Mod_Shutdown();
        game.reset();
        R_FreeTexturePool(&r_shadow.texturepool);
        TextureModule_Stop();
    }
    // Four lights in each room of 96 units, 128 apart: at its quarter points, a third of the way up.
    static void AddLights()
    {
        for (int room = 0; room < BENCH_BG_ROOMS * BENCH_BG_ROOMS; ++room)
            for (int l = 0; l < BENCH_BG_LIGHTS_PER_ROOM; ++l) {
                const float x = float(room % BENCH_BG_ROOMS) * 128 + 24 + float(l % 2) * 48;
                const float y = float(room / BENCH_BG_ROOMS) * 128 + 24 + float(l / 2) * 48;
                const float origin[3] = {x, y, 32}, angles[3] = {}, colour[3] = {1, 1, 1};
                R_Shadow_NewWorldLight(origin, angles, colour, 0, 1, 150, 0, 0.25f, 0, 1, 1, nullptr,
                                       LIGHTFLAG_NORMALMODE | LIGHTFLAG_REALTIMEMODE);
            }
    }
    // One update from nothing: the grid forgotten, so it is computed again.
    static void Update()
    {
        R_BounceGrid_ForgetTexture();
        std::fill(std::begin(r_refdef.counters), std::end(r_refdef.counters), 0);
        R_BounceGrid_Update();
    }
    bool ok = false;

private:
    enginestate_guard_t engine_state;      // first made, last gone
    std::optional<tempgame_t> game;
};

// A light path's two ends in world units: its start and start + step x steps.
void Bench_PathEnds(const bouncegrid_lightpath_t &p, const bouncegrid_state_t &g, float a[3], float b[3])
{
    for (int k = 0; k < 3; ++k) {
        a[k] = g.mins[k] + p.start[k] * g.spacing[k];
        b[k] = g.mins[k] + (p.start[k] + p.step[k] * float(p.steps)) * g.spacing[k];
    }
}

double Bench_Seconds(bench_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void BM_BounceGridStaticBesideBareTraces(benchmark::State &state)
{
    benchbouncegrid_t bench;
    if (!bench.ok) {
        state.SkipWithError("no Mesa context with 3D textures, or the map did not load");
        return;
    }
    // One equal update in dynamic mode with full traces and nothing culled
    // keeps its flight pieces and texels for the peers.
    Cvar_SetValue("r_shadow_bouncegrid_static", 0);
    Cvar_SetValue("r_shadow_bouncegrid_dynamic_culllightpaths", 0);
    Cvar_SetValue("r_shadow_bouncegrid_rng_seed", -1);
    benchbouncegrid_t::Update();
    const bouncegrid_state_t &g = r_shadow.bouncegrid_state;
    if (!g.texture || g.numlightpaths == 0) {
        state.SkipWithError("the grid shot no light");
        return;
    }
    const std::vector<bouncegrid_lightpath_t> paths(g.lightpaths, g.lightpaths + g.numlightpaths);
    if (!g.fp16pixels) {
        state.SkipWithError("the grid is not of half floats");
        return;
    }
    std::vector<unsigned char> texels(std::size_t(g.numpixels) * 8);
    std::memcpy(texels.data(), g.fp16pixels, texels.size());
    const int width = g.resolution[0], height = g.resolution[1], depth = g.resolution[2] * g.pixelbands;
    // The static grid's own size may differ: the uploads go to a texture of these texels' size.
    rtexture_t *uploaded = R_LoadTexture3D(r_shadow.texturepool, "benchgrid", width, height, depth, texels.data(),
                                           TEXTYPE_COLORBUFFER16F, TEXF_ALPHA | TEXF_CLAMP | TEXF_LINEAR, 0, nullptr);
    Cvar_SetValue("r_shadow_bouncegrid_static", 1);

    bench_clock::duration update{}, bare{}, sortpaths{}, sortz{}, upload{}, bareupload{};
    long long photons = 0, traces = 0;
    GLuint baretexture = 0;
    gl_entry.glGenTextures(1, &baretexture);
    for (auto _ : state) {
        auto t0 = bench_clock::now();
        benchbouncegrid_t::Update();
        update += bench_clock::now() - t0;
        photons += r_refdef.counters[R_COUNTER_BOUNCEGRID_PARTICLES];
        traces += r_refdef.counters[R_COUNTER_BOUNCEGRID_TRACES];

        t0 = bench_clock::now();
        for (const bouncegrid_lightpath_t &p : paths) {
            float a[3], b[3];
            Bench_PathEnds(p, g, a, b);
            trace_t trace;
            CL_TraceLine(&trace, a, b, MOVE_WORLDONLY, nullptr, SUPERCONTENTS_SOLID, 0, 0,
                         collision_extendmovelength.value, 1, 0, nullptr, 1, 1);
            benchmark::DoNotOptimize(trace.fraction);
        }
        bare += bench_clock::now() - t0;

        std::vector<bouncegrid_lightpath_t> sorted = paths;
        t0 = bench_clock::now();
        std::qsort(sorted.data(), sorted.size(), sizeof(bouncegrid_lightpath_t), R_BounceGrid_CompareLightPaths);
        sortpaths += bench_clock::now() - t0;
        std::vector<float> heights(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i)
            heights[i] = paths[i].start[2];
        t0 = bench_clock::now();
        std::sort(heights.begin(), heights.end());
        sortz += bench_clock::now() - t0;

        t0 = bench_clock::now();
        R_UpdateTexture(uploaded, texels.data(), 0, 0, 0, width, height, depth);
        gl_entry.glFinish();
        upload += bench_clock::now() - t0;
        t0 = bench_clock::now();
        gl_entry.glBindTexture(GL_TEXTURE_3D, baretexture);
        gl_entry.glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA16F, width, height, depth, 0, GL_RGBA, GL_HALF_FLOAT,
                              texels.data());
        gl_entry.glFinish();
        bareupload += bench_clock::now() - t0;
    }
    gl_entry.glDeleteTextures(1, &baretexture);
    const double n = double(state.iterations());
    // The bare traces scaled to the update's own trace count.
    const double baresametraces = Bench_Seconds(bare) * (double(traces) / n) / double(paths.size());
    state.counters["update_ms"] = Bench_Seconds(update) * 1e3 / n;
    state.counters["photons_per_s"] = double(photons) / Bench_Seconds(update);
    state.counters["traces_per_update"] = double(traces) / n;
    state.counters["bare_traces_ms"] = baresametraces * 1e3 / n;
    state.counters["update_to_bare_traces"] = Bench_Seconds(update) / baresametraces;
    state.counters["sort_paths_us"] = Bench_Seconds(sortpaths) * 1e6 / n;
    state.counters["sort_to_std_sort_z"] = Bench_Seconds(sortpaths) / Bench_Seconds(sortz);
    state.counters["upload_us"] = Bench_Seconds(upload) * 1e6 / n;
    state.counters["upload_to_bare_teximage3d"] = Bench_Seconds(upload) / Bench_Seconds(bareupload);
}
BENCHMARK(BM_BounceGridStaticBesideBareTraces)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
