// collision_bench.cpp - a million box sweeps against general brushes beside
// the same sweeps against box brushes (the axial path that tests the brush's
// own planes only), and line-triangle tests.
#include "core/cvar.h"
#include "core/zone.h"
#include "world/collision.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

namespace {

constexpr int BENCH_SWEEPS = 1000000;
constexpr int BENCH_MOVES = 4096;          // distinct moves, walked in turn

void Bench_CollisionInit()
{
    static const bool ready = [] {
        if (!zone_pool)
            Memory_Init();
        if (!Cvar_FindVar(collision_impactnudge.name))
            Collision_Init();
        return true;
    }();
    (void)ready;
}

// A moving box of half size 16 from a random start to a random end around the origin.
struct bench_move_t {
    collision_boxbrush_t start, end;
};

std::vector<bench_move_t> Bench_Moves()
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> where(-200, 200);
    std::vector<bench_move_t> moves(BENCH_MOVES);
    for (bench_move_t &move : moves) {
        float a[3], b[3];
        for (int k = 0; k < 3; k++) {
            a[k] = where(rng);
            b[k] = where(rng);
        }
        const float amins[3] = {a[0] - 16, a[1] - 16, a[2] - 16}, amaxs[3] = {a[0] + 16, a[1] + 16, a[2] + 16};
        const float bmins[3] = {b[0] - 16, b[1] - 16, b[2] - 16}, bmaxs[3] = {b[0] + 16, b[1] + 16, b[2] + 16};
        Collision_BrushForBox(&move.start, amins, amaxs, 0, 0, nullptr);
        Collision_BrushForBox(&move.end, bmins, bmaxs, 0, 0, nullptr);
    }
    return moves;
}

// The sweeps against one brush; returns the sum of the fractions, so that both
// sides can be seen to do the same work.
double Bench_Sweeps(const std::vector<bench_move_t> &moves, const collision_brush_t *brush)
{
    double sum = 0;
    for (int i = 0; i < BENCH_SWEEPS; i++) {
        const bench_move_t &move = moves[std::size_t(i % BENCH_MOVES)];
        trace_t trace;
        trace.fraction = 1;
        trace.hitsupercontentsmask = SUPERCONTENTS_SOLID;
        Collision_TraceBrushBrushFloat(&trace, &move.start.brush, &move.end.brush, brush, brush);
        sum += trace.fraction;
    }
    return sum;
}

// The same box brush twice: once as a box brush, once as a general brush that
// does not promise its axial planes, so every separating axis is tried.
void BM_CollisionGeneralVersusBoxBrush(benchmark::State &state)
{
    Bench_CollisionInit();
    const std::vector<bench_move_t> moves = Bench_Moves();
    const float mins[3] = {-64, -48, -32}, maxs[3] = {64, 48, 32};
    collision_boxbrush_t box;
    Collision_BrushForBox(&box, mins, maxs, SUPERCONTENTS_SOLID, 0, nullptr);
    collision_brush_t general = box.brush;
    general.hasaabbplanes = 0;
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::nano> boxtime{}, generaltime{};
    for (auto _ : state) {
        const auto start = clock::now();
        const double boxsum = Bench_Sweeps(moves, &box.brush);
        const auto middle = clock::now();
        const double generalsum = Bench_Sweeps(moves, &general);
        const auto end = clock::now();
        if (std::abs(boxsum - generalsum) > 1e-3 * BENCH_SWEEPS) {
            state.SkipWithError("the two paths disagree");
            return;
        }
        boxtime += middle - start;
        generaltime += end - middle;
    }
    const double sweeps = double(BENCH_SWEEPS) * double(state.iterations());
    state.counters["box_ns_per_sweep"] = boxtime.count() / sweeps;
    state.counters["general_ns_per_sweep"] = generaltime.count() / sweeps;
    state.counters["general_to_box_time"] = generaltime.count() / boxtime.count();
}
BENCHMARK(BM_CollisionGeneralVersusBoxBrush)->Unit(benchmark::kMillisecond)->Iterations(3);

// Downward lines against triangles lying roughly flat below their starts;
// hit_share tells how many hit.
void BM_CollisionLineTriangle(benchmark::State &state)
{
    Bench_CollisionInit();
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> where(-64, 64), height(-8, 8);
    std::vector<float> data(BENCH_MOVES * 15);
    for (std::size_t i = 0; i < data.size(); i++) {
        const std::size_t k = i % 15;      // start, end, then the three corners
        data[i] = k == 2 ? 64 : k == 5 ? -64 : k % 3 == 2 ? height(rng) : where(rng);
    }
    std::size_t i = 0;
    std::int64_t hits = 0;
    for (auto _ : state) {
        const float *d = &data[i * 15];
        trace_t trace;
        trace.fraction = 1;
        trace.hitsupercontentsmask = SUPERCONTENTS_SOLID;
        Collision_TraceLineTriangle(&trace, d, d + 3, d + 6, d + 9, d + 12, SUPERCONTENTS_SOLID, 0, nullptr);
        hits += trace.fraction < 1;
        benchmark::DoNotOptimize(trace.fraction);
        i = i + 1 == BENCH_MOVES ? 0 : i + 1;
    }
    state.counters["hit_share"] = double(hits) / double(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollisionLineTriangle);

} // namespace
