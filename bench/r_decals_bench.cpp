// r_decals_bench.cpp - decals on a 20 x 20 room grid on Mesa's llvmpipe:
// 1,024 splats applied per frame, in microseconds per splat, beside the bare
// triangle queries of the same boxes they make; and 4,096 world decals drawn,
// beside one bare draw of the same arrays.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>

#include "bench_maps.h"
#include "client/client.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_program.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_decals.h"
#include "render/r_framedata.h"
#include "render/r_glsl.h"
#include "screen/cl_particles.h"
#include "world/bih.h"

namespace {

using bench_clock_t = std::chrono::steady_clock;

// The gap of 32 units between neighbouring rooms comes from the 128-unit pitch; RandomFloorPoint
// uses the same pitch.
constexpr int BENCH_DECAL_ROOMS = 20;      // rooms of 96 units, 128 apart
constexpr int BENCH_DECAL_SPLATS = 1024;
constexpr int BENCH_DECAL_DRAWN = 4096;
constexpr float BENCH_DECAL_SIZE = 8;

// The grid loaded once, a GL context on path 2 for the draws and the
// variables and per-level pool the decal stage reads.
class bench_decals_t {
public:
    // Loads the grid, opens the context and puts the renderer's globals in place. On failure it
    // has already marked the state as skipped, so the caller only has to return.
    bool Open(benchmark::State &state)
    {
        BenchMaps_GameDirectory();
        world = BenchMaps_LoadZ1(Z1Map_RoomGrid(BENCH_DECAL_ROOMS, BENCH_DECAL_ROOMS), Z1MAP_V29, "decalgrid", false);
        std::string error;
        if (!world || !GLContext_Open(64, 64, &window, &context, &error)) {
            state.SkipWithError(world ? error.c_str() : "the grid did not load");
            return false;
        }
        // Both copies are taken before the render path and scene are changed; the destructor
        // writes them back.
        savedvid = vid;
        savedrefdef = r_refdef;
        GLContext_SetRenderPath(RP_GL20);
        // Both benchmarks may run in one process and each opens its own object, so variables
        // registered by an earlier one are left as they are here and in the two loops below.
        if (!Cvar_FindVar(cl_decals_time.name))
            CL_Particles_Init();
        for (cvar_t *var : gl_backend_variables)
            if (!Cvar_FindVar(var->name))
                Cvar_RegisterVariable(var);
        for (cvar_t *var : r_main_cvars)
            if (!Cvar_FindVar(var->name))
                Cvar_RegisterVariable(var);
        // Made before any splat is applied and freed by the destructor only after the decals are
        // cleared.
        cls.level_pool = Mem_AllocPool("client (per-level memory)", 0, nullptr);
        R_Shader_InitBuiltinTexts();
        R_GLSL_ResetPermutations();
        // Comes after the context, the render path and the backend's variables, and before any
        // draw.
        gl_backend_start();
        worldentity.model = world;
        worldentity.keeps_decals = 1;
        // Identity both ways, so the world's own coordinates serve as the splat points and boxes
        // without conversion.
        Mat4_SetIdentity(&worldentity.model_to_world);
        Mat4_SetIdentity(&worldentity.world_to_model);
        r_refdef.scene.world_model = world;
        // The scene keeps a pointer into this object, which the destructor drops by restoring the
        // saved r_refdef.
        r_refdef.scene.world_entity = &worldentity;
        r_refdef.scene.entity_count = 0;
        r_refdef.world_surface_visible = nullptr;
        return true;
    }
    ~bench_decals_t()
    {
        // Without a window Open made none of the things below, so there is nothing to undo.
        if (!window)
            return;
        // Decals go before the pool, and shaders and the backend before the context, since GL
        // objects can only be deleted while their context lives. The entry points are emptied
        // last, once nothing calls GL.
        R_DecalSystem_Clear(&worldentity.decals);
        R_FrameData_FreeAll();
        R_GLSL_Restart_f();
        R_GLSL_FreePermutations();
        gl_backend_shutdown();
        Mem_FreePool(&cls.level_pool);
        r_refdef = savedrefdef;
        vid = savedvid;
        GLContext_Close(window, context);
        gl_entry = {};
    }
    // A splat on the floor of a random room.
    static void RandomFloorPoint(std::mt19937 &random, float point[3])
    {
        std::uniform_int_distribution<int> room(0, BENCH_DECAL_ROOMS - 1);
        // Kept 16 units inside a 96-unit room, so a splat reaching 8 units to each side stays at
        // least 8 units from the walls. Room 19 with an inside value of 80 gives the far end, 19 *
        // 128 + 80 = 2512.
        std::uniform_real_distribution<float> inside(16, 80);
        point[0] = float(room(random)) * 128 + inside(random);
        point[1] = float(room(random)) * 128 + inside(random);
        point[2] = 0;
    }
    model_t *world = nullptr;
    render_entity_t worldentity;

private:
    SDL_Window *window = nullptr;
    SDL_GLContext context = nullptr;
    viddef_t savedvid;
    render_frame_t savedrefdef;
};

constexpr float bench_up[3] = {0, 0, 1};

// Turns two summed times into microseconds per item, where count is the number of items in one
// iteration. With 1,024 splats, 0.02048 s over 10 iterations is 0.02048 / 10240, or 2 microseconds
// each. The ratio needs no count, as both sides did the same number.
void Bench_Report(benchmark::State &state, double count, std::chrono::duration<double> ours,
                  std::chrono::duration<double> bare, const char *unit)
{
    const double per = double(state.iterations()) * count;
    state.counters[std::string(unit) + "_ours"] = ours.count() / per * 1e6;
    state.counters[std::string(unit) + "_bare"] = bare.count() / per * 1e6;
    state.counters["ratio"] = ours.count() / bare.count();
}

void BM_DecalSplatsVersusTriangleQueries(benchmark::State &state)
{
    bench_decals_t bench;
    if (!bench.Open(state))
        return;
    // A fixed seed, so repeated runs of one build see the same points.
    std::mt19937 random(70);
    std::chrono::duration<double> ours{}, bare{};
    int triangles[R_DECAL_MAXTRIANGLES], surfaces[R_DECAL_MAXTRIANGLES];
    for (auto _ : state) {
        float points[BENCH_DECAL_SPLATS][3];
        for (auto &p : points)
            bench_decals_t::RandomFloorPoint(random, p);
        // Queueing is left out of the timing; the measured part is the apply step, which works
        // through the whole queue at once.
        for (const auto &p : points)
            R_DecalSystem_QueueSplat(p, bench_up, 1, 1, 1, 1, 0, 0, 1, 1, BENCH_DECAL_SIZE);
        R_FrameData_BeginFrame();
        auto t0 = bench_clock_t::now();
        R_DecalSystem_ApplyQueuedSplats();
        auto t1 = bench_clock_t::now();
        for (const auto &p : points) {
            // The box reaches one splat size each way, 16 units a side, centred on the floor
            // point.
            const float mins[3] = {p[0] - BENCH_DECAL_SIZE, p[1] - BENCH_DECAL_SIZE, p[2] - BENCH_DECAL_SIZE};
            const float maxs[3] = {p[0] + BENCH_DECAL_SIZE, p[1] + BENCH_DECAL_SIZE, p[2] + BENCH_DECAL_SIZE};
            // The bare side only finds the triangles and neither clips nor stores them, so the
            // ratio shows what the decal work adds. The count is kept alive so the compiler cannot
            // drop the query.
            benchmark::DoNotOptimize(BIH_GetTriangleListForBox(&bench.world->render_bih, R_DECAL_MAXTRIANGLES,
                                                               triangles, surfaces, mins, maxs));
        }
        auto t2 = bench_clock_t::now();
        ours += t1 - t0;
        bare += t2 - t1;
        // Emptied after the last clock reading, so decals do not pile up and each round starts
        // from the same state.
        R_DecalSystem_Clear(&bench.worldentity.decals);
    }
    Bench_Report(state, BENCH_DECAL_SPLATS, ours, bare, "us_per_splat");
}
BENCHMARK(BM_DecalSplatsVersusTriangleQueries)->Unit(benchmark::kMillisecond);

// Fills the world entity with decals once, then times the decal pass against one mesh draw from
// the same arrays in every round.
void BM_DecalDrawVersusBareDraw(benchmark::State &state)
{
    bench_decals_t bench;
    if (!bench.Open(state))
        return;
    std::mt19937 random(71);
    // A limit of 16,384, four times the number wanted, so that the limit does not hold the fill
    // below 4,096.
    Cvar_SetValueQuick(&cl_decals_max, BENCH_DECAL_DRAWN * 4);
    decal_system_t &ds = bench.worldentity.decals;
    // Splats are queued and applied one at a time so the count can be tested after each. A splat
    // may leave no decal or several, so the total can end a little above 4,096, and the cap of
    // 16,384 tries keeps the loop from running for ever.
    for (int tries = 0; ds.num_decals < BENCH_DECAL_DRAWN; tries++) {
        if (tries == BENCH_DECAL_DRAWN * 4) {
            state.SkipWithError("the splats left too few decals");
            return;
        }
        float p[3];
        bench_decals_t::RandomFloorPoint(random, p);
        R_DecalSystem_QueueSplat(p, bench_up, 1, 1, 1, 1, 0, 0, 1, 1, BENCH_DECAL_SIZE);
        R_FrameData_BeginFrame();
        R_DecalSystem_ApplyQueuedSplats();
    }
    const float eye[3] = {-1000, -1000, 1000};     // above every decal's plane
    std::copy(eye, eye + 3, r_refdef.view.eye);
    std::chrono::duration<double> ours{}, bare{};
    for (auto _ : state) {
        R_FrameData_BeginFrame();
        auto t0 = bench_clock_t::now();
        R_DecalSystem_DrawVisible();
        // Each side waits for its own drawing to end, so llvmpipe's rasterising is counted where
        // it belongs.
        gl_entry.glFinish();
        auto t1 = bench_clock_t::now();
        // The bare draw takes its size from what the decal pass reports having drawn, so both
        // handle the same number of triangles.
        const int n = r_refdef.counters[R_COUNTER_DRAWNDECALS];
        // One triangle and three vertices per decal: 4,096 decals make 12,288 vertices. No program
        // or blend state is set here, so the draw runs with what the decal pass left behind.
        R_Mesh_PrepareVertices_Generic_Arrays(n * 3, ds.positions, ds.colors, ds.texcoords);
        R_Mesh_Draw(0, n * 3, 0, n, ds.elements32, nullptr, 0, ds.elements16, nullptr, 0);
        gl_entry.glFinish();
        auto t2 = bench_clock_t::now();
        // Reset for the next round, whose bare draw must be sized by that round's decals alone.
        r_refdef.counters[R_COUNTER_DRAWNDECALS] = 0;
        ours += t1 - t0;
        bare += t2 - t1;
    }
    Cvar_SetValueQuick(&cl_decals_max, 4096);
    // With a count of 1 the figures are per whole frame and not per decal.
    Bench_Report(state, 1, ours, bare, "us_per_frame");
}
BENCHMARK(BM_DecalDrawVersusBareDraw)->Unit(benchmark::kMillisecond);

} // namespace
