// r_explosion_bench.cpp - 64 clipped explosion shells spawned in a generated
// room, beside the 5,184 bare CL_TraceLine calls (81 a shell, from the centre
// to each vertex) that they make, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "bench_maps.h"
#include "client/cl_collision.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/cvar.h"
#include "render/r_explosion.h"
#include "render/r_modules.h"
#include "world/collision.h"

namespace {

using bench_clock = std::chrono::steady_clock;

// The function-local static runs its initialiser on the first call only, so the variables are
// registered and the module set up once, however often the library calls the benchmark.
void Bench_ExplosionsOnce()
{
    static const bool registered = [] {
        for (cvar_t *v : {&cl_explosions_alpha_start, &cl_explosions_alpha_end, &cl_explosions_size_start,
                          &cl_explosions_size_end, &cl_explosions_lifetime})
            Cvar_RegisterVariable(v);
        R_Explosion_Init();
        return true;
    }();
    (void)registered;
}

// Slots and count are reset together; clearing one without the other would leave them in
// disagreement.
void Bench_ClearShells()
{
    std::fill(std::begin(r_explosions), std::end(r_explosions), explosion_t{});
    r_numexplosions = 0;
}

// Centres spread over the room, some near its walls.
void Bench_ShellCentre(int i, float centre[3])
{
    // An 8 x 8 layout in x and y with five heights. Shell 13 is column 5, row 1, height 3, which
    // gives (170, 50, 88).
    centre[0] = 20 + float(i % 8) * 30;
    centre[1] = 20 + float(i / 8) * 30;
    centre[2] = 16 + float(i % 5) * 24;
}

void BM_ClippedShells(benchmark::State &state)
{
    model_t *room = BenchMaps_LoadZ1(Z1Map_Room(), Z1MAP_V29, "shellroom", false);
    if (!room) {
        state.SkipWithError("the room did not load");
        return;
    }
    // Set before any spawn or trace, as both are meant to hit the room's walls.
    cl.worldmodel = room;
    Bench_ExplosionsOnce();
    // The ends the shells trace to, taken from one spawn of each.
    float ends[MAX_EXPLOSIONS][EXPLOSIONVERTS][3];
    for (int i = 0; i < MAX_EXPLOSIONS; ++i) {
        float centre[3];
        Bench_ShellCentre(i, centre);
        // Each end lies 16 times the unit vertex away from the centre. Working them out ahead
        // keeps this arithmetic out of the bare loop's time.
        for (int v = 0; v < EXPLOSIONVERTS; ++v)
            for (int k = 0; k < 3; ++k)
                ends[i][v][k] = centre[k] + R_Explosion_UnitVertex(v)[k] * 16;
    }
    std::chrono::duration<double> ours{}, bare{};
    trace_t trace;
    for (auto _ : state) {
        // Clearing comes before the first clock reading, so every round spawns into an empty table
        // without paying for it.
        Bench_ClearShells();
        const auto t0 = bench_clock::now();
        for (int i = 0; i < MAX_EXPLOSIONS; ++i) {
            float centre[3];
            Bench_ShellCentre(i, centre);
            R_Explosion_Spawn(centre);
        }
        const auto t1 = bench_clock::now();
        for (int i = 0; i < MAX_EXPLOSIONS; ++i) {
            float centre[3];
            // The centre is computed again so that both spans carry this small cost.
            Bench_ShellCentre(i, centre);
            for (int v = 0; v < EXPLOSIONVERTS; ++v)
                CL_TraceLine(&trace, centre, ends[i][v], MOVE_NOMONSTERS, nullptr, SUPERCONTENTS_SOLID, 0, 0,
                             collision_extendmovelength.value, 1, 0, nullptr, 0, 0);
        }
        // Using the last trace's result keeps the compiler from discarding the bare traces.
        benchmark::DoNotOptimize(trace.fraction);
        const auto t2 = bench_clock::now();
        ours += t1 - t0;
        bare += t2 - t1;
    }
    const double total = double(state.iterations());
    // A frame here is one round of all the shells, not a single shell.
    state.counters["frames_per_s"] = total / ours.count();
    state.counters["bare_frames_per_s"] = total / bare.count();
    state.counters["ours_to_bare_time"] = ours.count() / bare.count();
    // Shells and world model are globals, so they are reset for whatever runs next in the process.
    Bench_ClearShells();
    cl.worldmodel = nullptr;
}
BENCHMARK(BM_ClippedShells)->Unit(benchmark::kMicrosecond);

} // namespace
