// r_shadow_lightmode_bench.cpp - the vertex colours of fixed-function light
// passes over 100,000 vertices, in nanoseconds per vertex, beside a plain
// loop applying the same entity-to-light matrix to the same positions and
// normals. The argument is the light render mode: 7 (attenuation by
// distance), 8 (by light-space z from the table) or 10 (the textures
// attenuate). No triangle is passed, so the first pass draws nothing and
// stops: the figure is the per-vertex work, without a device.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "bench_maps.h"
#include "core/matrixlib.h"
#include "render/r_shadow.h"
#include "render/r_shadow_attenuation.h"
#include "render/r_shadow_lightmode.h"
#include "render/r_surfstate.h"

namespace {

using bench_clock = std::chrono::steady_clock;
constexpr int BENCH_LM_VERTICES = 100000;

// The matrix applied to each position (a point) and normal (a direction),
// with the point and their dot product stored where the colours go.
void Bench_ApplyMatrix(const mat4_t &matrix, const float *positions, const float *normals, float *out, int count)
{
    const float(*m)[4] = matrix.m;
    for (int i = 0; i < count; ++i) {
        const float *p = positions + 3 * i, *n = normals + 3 * i;
        float v[3], d[3];
        for (int k = 0; k < 3; ++k) {
            v[k] = m[k][0] * p[0] + m[k][1] * p[1] + m[k][2] * p[2] + m[k][3];
            d[k] = m[k][0] * n[0] + m[k][1] * n[1] + m[k][2] * n[2];
        }
        float *o = out + 4 * i;
        o[0] = v[0];
        o[1] = v[1];
        o[2] = v[2];
        o[3] = v[0] * d[0] + v[1] * d[1] + v[2] * d[2];
    }
}

void BM_ShadowVertexLightingVersusMatrixLoop(benchmark::State &state)
{
    BenchMaps_LightEngine();
    const auto savedsurface = std::make_unique<surface_state_t>(r_surface);
    const auto savedshadow = std::make_unique<r_shadow_state_t>(r_shadow);
    r_shadow.texturepool = nullptr;       // the table alone
    r_shadow.attenuation_linearscale = 2;
    r_shadow.attenuation_dividebias = 1;
    R_Shadow_MakeAttenuation(false);
    r_shadow.rendermode = int(state.range(0));

    // A cloud of vertices in entity space; the light of radius 300 at its
    // centre, rotated: about 40% lie inside its radius, 90% within its z range.
    std::mt19937 random(72);
    std::uniform_real_distribution<float> unit(-1, 1);
    std::vector<float> positions(3 * std::size_t(BENCH_LM_VERTICES)), normals(positions.size());
    for (int i = 0; i < BENCH_LM_VERTICES; ++i) {
        float n[3] = {unit(random), unit(random), unit(random)};
        const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) + 1e-6f;
        for (int k = 0; k < 3; ++k) {
            positions[3 * std::size_t(i) + k] = 100 + unit(random) * 330;
            normals[3 * std::size_t(i) + k] = n[k] / length;
        }
    }
    std::vector<float> colors(4 * std::size_t(BENCH_LM_VERTICES)), matrixout(colors.size());
    mat4_t lighttoentity;
    Mat4_CreateFromOriginAnglesScale(&lighttoentity, 100, 100, 100, 20, 35, 10, 300);
    Mat4_InvertFull(&r_surface.entity_to_light, &lighttoentity);
    r_surface.batch_positions = {positions.data()};
    r_surface.batch_normals = {normals.data()};
    r_surface.batch_colors = {colors.data()};
    const float ambient[3] = {0.1f, 0.1f, 0.1f}, diffuse[3] = {1, 0.8f, 0.6f};

    double lighting = 0, matrix = 0;
    for (auto _ : state) {
        auto t0 = bench_clock::now();
        R_Shadow_VertexLightingPasses(0, BENCH_LM_VERTICES, 0, nullptr, diffuse, ambient);
        benchmark::DoNotOptimize(colors.data());
        benchmark::ClobberMemory();
        lighting += std::chrono::duration<double>(bench_clock::now() - t0).count();

        t0 = bench_clock::now();
        Bench_ApplyMatrix(r_surface.entity_to_light, positions.data(), normals.data(), matrixout.data(),
                          BENCH_LM_VERTICES);
        benchmark::DoNotOptimize(matrixout.data());
        benchmark::ClobberMemory();
        matrix += std::chrono::duration<double>(bench_clock::now() - t0).count();
    }
    int lit = 0;
    for (int i = 0; i < BENCH_LM_VERTICES; ++i)
        lit += colors[4 * std::size_t(i)] != 0;
    const double vertices = double(state.iterations()) * BENCH_LM_VERTICES;
    state.counters["lit_vertices"] = lit;
    state.counters["ns_per_vertex"] = lighting / vertices * 1e9;
    state.counters["matrix_ns_per_vertex"] = matrix / vertices * 1e9;
    state.counters["lighting_to_matrix_time"] = lighting / matrix;
    r_surface = *savedsurface;
    r_shadow = *savedshadow;
}
BENCHMARK(BM_ShadowVertexLightingVersusMatrixLoop)
    ->Arg(7)
    ->Arg(8)
    ->Arg(10)
    ->Unit(benchmark::kMicrosecond);

} // namespace
