// cl_world_bench.cpp - the client's world update over 4,096 interpolated
// entities (a quarter attached to another, a quarter trailing, 64 lit), in
// microseconds per frame beside the 4.2 ms of a 240 Hz frame and beside a
// bare loop of the same matrix builds and render-entity updates, in one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "client/cl_entities.h"
#include "client/cl_main.h"
#include "client/cl_world.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/host.h"
#include "core/zone.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_scene.h"

namespace {

// Times one client world update over a synthetic level and compares it with the least work such a
// frame could do. Setup initialises the engine once, then rebuilds the level state for each run,
// giving every entity two states 50 ms apart so that there is something to interpolate. Each
// iteration steps the client clock, runs the full update, then rebuilds the same matrices directly
// from the newest states. A final check on the scene counts makes sure the update really produced
// the entities and lights.
constexpr int BENCH_ENTITIES = 4096;
constexpr int BENCH_LIGHTS = 64;
constexpr double BENCH_BUDGET_US = 1e6 / 240;

// Has static storage because the precache table keeps a pointer to it between runs.
model_t bench_model;

// Each entity's state at message time t: a slow drift from its start.
entity_state_t ClWorldBench_State(int n, double t, std::mt19937 &rng)
{
    entity_state_t s = entity_state_defaults;
    s.number = std::uint16_t(n);
    s.active = 1;
    s.modelindex = 2;
    s.time = t;
    std::uniform_real_distribution<float> coord(-2000, 2000);
    for (int i = 0; i < 3; i++) {
        s.origin[i] = coord(rng) + float(t) * 10;
        s.angles[i] = float(rng() % 360);
    }
    // Entity 5 hangs on 4, entity 9 on 8, and so on. The parents are multiples of four and carry
    // no tag themselves, so chains are one link deep; entity 1 is left out because its parent
    // would be entity 0.
    if (n % 4 == 1 && n > 1)
        s.tagentity = std::uint16_t(n - 1);
    if (n % 4 == 2)
        s.effects = EF_ROCKET;
    // 4096 / 64 = 64, so entities 3, 67, up to 4035 are lit. All leave remainder 3 when divided by
    // four, so none is also attached or trailing.
    if (n % (BENCH_ENTITIES / BENCH_LIGHTS) == 3)
        s.effects |= EF_DIMLIGHT;
    return s;
}

void ClWorldBench_Engine()
{
    // The benchmark library may call the function several times while it settles on an iteration
    // count; the static runs this part once, and the level state below is rebuilt on each call.
    static const bool ready = [] {
        Memory_Init();
        Cmd_Init();
        host.videostarted = 1;
        CL_Init();
        R_Main_RegisterVariables();
        R_Shadow_InitModule();
        return true;
    }();
    (void)ready;
    CL_ResetLevelState();
    bench_model = {};
    bench_model.type = mod_alias;
    bench_model.numframes = bench_model.numskins = 1;
    cl.model_precache[2] = &bench_model;
    CL_ExpandEntities(BENCH_ENTITIES);
    // One more than the entities, as slot 0 is not used by them and the numbers run from 1 to
    // 4096.
    cl.num_entities = BENCH_ENTITIES + 1;
    cls.state = CA_CONNECTED;
    cls.signon = SIGNONS;
    // The newest message time is at index 0 and the one before it at index 1.
    cl.mtime[1] = 1;
    cl.mtime[0] = 1.05;
    std::mt19937 rng(4096);
    for (int n = 1; n <= BENCH_ENTITIES; n++) {
        cl_entity_t &e = cl.entities[n];
        // Copied before the first state draws from it, so the second state gets the same random
        // numbers. Only the time differs, which moves each origin by 0.05 * 10 = 0.5 units.
        std::mt19937 again = rng;
        e.state_current = ClWorldBench_State(n, 1, rng);
        // Called once per state, in time order, so that the history holds both ends of the
        // interpolation.
        CL_UpdateEntityLerpHistory(n);
        e.state_previous = e.state_current;
        e.state_current = ClWorldBench_State(n, 1.05, again);
        CL_UpdateEntityLerpHistory(n);
    }
}

void BM_ClientWorldUpdate(benchmark::State &state)
{
    using clock = std::chrono::steady_clock;
    ClWorldBench_Engine();
    std::chrono::duration<double> world{}, bare{};
    int frame = 0;
    for (auto _ : state) {
        cl.oldtime = cl.time;
        // Cycles through 40 steps from 1.05 to 1.089, so the clock stays close to the last message
        // however many iterations run.
        cl.time = 1.05 + 0.001 * (frame++ % 40);
        const auto start = clock::now();
        CL_UpdateWorld();
        const auto updated = clock::now();
        for (int n = 1; n <= BENCH_ENTITIES; n++) {
            const entity_state_t &s = cl.entities[n].state_current;
            render_entity_t &r = cl.entities[n].render;
            Mat4_CreateFromOriginAnglesScale(&r.model_to_world, s.origin[0], s.origin[1], s.origin[2], s.angles[0],
                                             s.angles[1], s.angles[2], 1);
            CL_UpdateRenderEntity(&r);
        }
        benchmark::ClobberMemory();
        const auto end = clock::now();
        world += updated - start;
        bare += end - updated;
    }
    const double iterations = double(state.iterations());
    const double world_us = world.count() * 1e6 / iterations, bare_us = bare.count() * 1e6 / iterations;
    state.counters["world_us_per_frame"] = world_us;
    state.counters["budget_us_240hz"] = BENCH_BUDGET_US;
    state.counters["world_to_budget"] = world_us / BENCH_BUDGET_US;
    state.counters["bare_us_per_frame"] = bare_us;
    state.counters["world_to_bare"] = world_us / bare_us;
    state.counters["scene_lights"] = r_scene.light_count;
    // Guards against a fast but empty result, where the update would have skipped entities or
    // lights.
    if (r_scene.entity_count < BENCH_ENTITIES || r_scene.light_count < BENCH_LIGHTS)
        state.SkipWithError("the scene lacks entities or lights");
}

BENCHMARK(BM_ClientWorldUpdate)->Unit(benchmark::kMicrosecond);

} // namespace
