// z1bsp_trace_bench.cpp - box and line traces per second through a generated
// Z1 map's clip hulls, beside the same traces through the hierarchy over its
// drawn polygons (the same map loaded with mod_z1bsp_polygoncollisions 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "bench_maps.h"
#include "core/cvar.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "world/collision.h"

namespace {

struct z1trace_t {
    float start[3], end[3];
};

// Random moves inside the grid's rooms, most of them ending in a wall.
std::vector<z1trace_t> BenchZ1_Traces(int count)
{
    std::mt19937 rng(4111);
    // Rooms repeat every 128 units and starts lie 8 to 88 units into one, so room 3 gives x from
    // 392 to 472. Room numbers 0 to 9 match the 10 by 10 grid loaded by the benchmark; change the
    // two together.
    std::uniform_real_distribution<float> inroom(8, 88), reach(-200, 200);
    std::uniform_int_distribution<int> room(0, 9);
    std::vector<z1trace_t> traces(static_cast<std::size_t>(count));
    for (z1trace_t &t : traces) {
        const float base[3] = {128.0f * float(room(rng)), 128.0f * float(room(rng)), 0};
        for (int k = 0; k < 3; ++k) {
            t.start[k] = base[k] + inroom(rng);
            t.end[k] = t.start[k] + reach(rng);
        }
    }
    return traces;
}

// Times the whole batch with one pair of clock readings, so the clock's cost is spread over all
// traces: 20,000 traces in 0.01 s give 2,000,000 per second. The model's own function pointers
// pick the collision path, and the model must not be null.
double BenchZ1_TracesPerSecond(model_t *mod, const std::vector<z1trace_t> &traces, bool box)
{
    const float mins[3] = {-16, -16, -24}, maxs[3] = {16, 16, 32};
    const auto start = std::chrono::steady_clock::now();
    trace_t trace;
    for (const z1trace_t &t : traces) {
        if (box)
            mod->TraceBox(mod, nullptr, nullptr, &trace, t.start, mins, maxs, t.end, SUPERCONTENTS_SOLID, 0, 0);
        else
            mod->TraceLine(mod, nullptr, nullptr, &trace, t.start, t.end, SUPERCONTENTS_SOLID, 0, 0);
        benchmark::DoNotOptimize(trace.fraction);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return double(traces.size()) / took.count();
}

void BM_Z1BSPHullTracesVersusPolygonBIH(benchmark::State &state)
{
    const bool box = state.range(0) != 0;
    // The same layout is loaded under two names, so each collision setting gets a model of its own
    // and both stay available during the loop.
    model_t *hulls = BenchMaps_LoadZ1(Z1Map_RoomGrid(10, 10), Z1MAP_V29, "tracegrid", false);
    model_t *polygons = BenchMaps_LoadZ1(Z1Map_RoomGrid(10, 10), Z1MAP_V29, "tracegridpoly", true);
    // Equal TraceLine pointers would mean that both models use the same collision path, and the
    // comparison would measure nothing.
    if (!hulls || !polygons || polygons->TraceLine == hulls->TraceLine) {
        state.SkipWithError("the trace maps did not load");
        return;
    }
    const std::vector<z1trace_t> traces = BenchZ1_Traces(20000);
    // These add up one rate per iteration, so dividing by the runs gives the mean rate. The ratio
    // needs no such division, as the run count cancels out.
    double hullrate = 0, bihrate = 0;
    for (auto _ : state) {
        hullrate += BenchZ1_TracesPerSecond(hulls, traces, box);
        bihrate += BenchZ1_TracesPerSecond(polygons, traces, box);
    }
    const double runs = double(state.iterations());
    state.counters["hull_traces_per_s"] = hullrate / runs;
    state.counters["bih_traces_per_s"] = bihrate / runs;
    state.counters["hull_to_bih"] = hullrate / bihrate;
    state.SetLabel(box ? "player box" : "line");
}
BENCHMARK(BM_Z1BSPHullTracesVersusPolygonBIH)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
