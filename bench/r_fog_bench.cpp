// r_fog_bench.cpp - the fog at 1,000,000 points beside one exp() per point,
// and a mask-table rebuild beside 1024 bare exp().
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/zone.h"
#include "gfx/gl_textures.h"
#include "render/gl_rmain.h"
#include "render/r_fog.h"
#include "render/r_main_cvars.h"
#include "render/r_surfstate.h"

namespace {

using bench_clock = std::chrono::steady_clock;

// Gives rates, not times: 10 iterations of 1,000,000 points in 0.5 s come to 20,000,000 per
// second. In the ratio, a value above 1 means the engine's side is the slower.
void Bench_Report(benchmark::State &state, const char *unit, double count, std::chrono::duration<double> ours,
                  std::chrono::duration<double> bare)
{
    const double total = count * double(state.iterations());
    state.counters[std::string(unit) + "_per_s"] = total / ours.count();
    state.counters[std::string("bare_") + unit + "_per_s"] = total / bare.count();
    state.counters["ours_to_bare_time"] = ours.count() / bare.count();
}

constexpr int BENCH_POINTS = 1000000;

void BM_FogFactorAtPoint(benchmark::State &state)
{
    // A plain ramp from 1 down to 1 / FOGMASKTABLEWIDTH stands for the fog curve, since a lookup
    // costs the same whatever the entries hold.
    for (int i = 0; i < FOGMASKTABLEWIDTH; ++i)
        r_fogstate.masktable[i] = 1 - float(i) / FOGMASKTABLEWIDTH;
    r_fogstate.view_above = 1;
    r_surface.fog_plane[2] = 1;
    // The plane is z = 100, and with the viewer at z = 150 the view distance of 50 and the above
    // flag agree with it. These fields are set by hand and must be changed together.
    r_surface.fog_plane[3] = -100;
    r_surface.fog_plane_view_dist = 50;
    r_surface.fog_height_fade = -0.5f / 128;
    // A quarter of a table step per unit, so 1,024 steps span 4,096 units. The farthest point is
    // about 3,553 units from the viewer, which is inside that span.
    r_surface.fog_masktable_multiplier = 1024 / 4096.0f;
    r_surface.local_vieworigin[2] = 150;
    std::mt19937 random(1000000);
    std::uniform_real_distribution<float> coordinate(-2000, 2000);
    std::vector<float> points(std::size_t(BENCH_POINTS) * 3);
    for (float &c : points)
        c = coordinate(random);
    std::chrono::duration<double> ours{}, bare{};
    // Both loops add into one sum that is used after the timing, so neither can be optimised away.
    float sink = 0;
    for (auto _ : state) {
        const auto t0 = bench_clock::now();
        for (int i = 0; i < BENCH_POINTS; ++i)
            sink += R_FogFactorAtPoint(&points[std::size_t(i) * 3]);
        const auto t1 = bench_clock::now();
        for (int i = 0; i < BENCH_POINTS; ++i) {
            const float *p = &points[std::size_t(i) * 3];
            // The peer also needs a square root for the distance, but looks at neither plane nor
            // table.
            sink += std::exp(-0.004f * std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]));
        }
        const auto t2 = bench_clock::now();
        ours += t1 - t0;
        bare += t2 - t1;
    }
    benchmark::DoNotOptimize(sink);
    Bench_Report(state, "points", BENCH_POINTS, ours, bare);
}
BENCHMARK(BM_FogFactorAtPoint)->Unit(benchmark::kMillisecond);

// The rebuild without a device: the texture manager stopped, so no texture is made.
void BM_FogTableRebuild(benchmark::State &state)
{
    Memory_Init();
    Cmd_Init();
    R_Main_RegisterVariables();
    r_fog = {.density = 0.5f, .alpha = 1, .start = 0, .end = 16384};
    std::chrono::duration<double> ours{}, bare{};
    double sink = 0;
    // Matches the density already in r_fog, so the first round switches to 0.25 and is a change
    // too.
    float density = 0.5f;
    for (auto _ : state) {
        density = density == 0.5f ? 0.25f : 0.5f;   // every round a change
        r_fog.density = density;
        const auto t0 = bench_clock::now();
        R_Fog_UpdateFrame();
        const auto t1 = bench_clock::now();
        // One exp per table entry at steps of 4 units. Entry 100 at density 0.5 is exp(-0.5 *
        // 0.004 * 400) = exp(-0.8), about 0.45.
        for (int i = 0; i < FOGMASKTABLEWIDTH; ++i)
            sink += std::exp(-double(density) * 0.004 * i * 4);
        const auto t2 = bench_clock::now();
        ours += t1 - t0;
        bare += t2 - t1;
    }
    benchmark::DoNotOptimize(sink);
    Bench_Report(state, "rebuilds", 1, ours, bare);
    // r_fog is global, so the fog is switched back to its empty state for later benchmarks.
    r_fog = {};
}
BENCHMARK(BM_FogTableRebuild)->Unit(benchmark::kMicrosecond);

} // namespace
