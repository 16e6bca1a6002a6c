// r_sky_bench.cpp - the sky box and the classic layers' sphere filling a
// 1920 x 1080 view on Mesa's llvmpipe, each beside one bare full-screen quad
// of the generic shader in the same run (glFinish after each, so the fill is
// counted).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "gfx/gl_entry.h"
#include "render/r_skinframe.h"
#include "render/r_sky.h"
#include "render_scene_fixture.h"

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr int BENCH_SKYWIDTH = 1920;
constexpr int BENCH_SKYHEIGHT = 1080;

void Bench_Sky(benchmark::State &state, bool sphere)
{
    benchscene_t scene(BENCH_SKYWIDTH, BENCH_SKYHEIGHT);
    if (!scene.ok) {
        state.SkipWithError("no GL context");
        return;
    }
    R_Sky_Init();
    std::vector<std::uint8_t> layer(64 * 64 * 4, 160);
    if (sphere)
        scene.worldmodel.brush.solidskyskinframe = scene.worldmodel.brush.alphaskyskinframe =
            R_SkinFrame_LoadBGRA("sky_solidtexture", 0, layer.data(), 64, 64, false);
    else {
        for (const char *suffix : {"px", "nx", "py", "ny", "pz", "nz"})
            scene.WriteTGA(std::string("benchsky_") + suffix, 256, 256, 0xff4080c0);
        R_Sky_SetName("benchsky");
    }
    std::chrono::duration<double> ours{}, bare{};
    for (auto _ : state) {
        scene.View();
        const auto t0 = bench_clock::now();
        R_Sky_BeginFrame();
        r_sky_state.masked = 1;
        r_sky_state.scissor[2] = BENCH_SKYWIDTH;
        r_sky_state.scissor[3] = BENCH_SKYHEIGHT;
        R_Sky_Draw();
        gl_entry.glFinish();
        const auto t1 = bench_clock::now();
        scene.BareFullScreenQuad();
        gl_entry.glFinish();
        const auto t2 = bench_clock::now();
        ours += t1 - t0;
        bare += t2 - t1;
    }
    BenchScene_Report(state, "frames", 1, ours, bare);
    R_SkyBox_Unload();
}

void BM_SkyBoxFill(benchmark::State &state)
{
    Bench_Sky(state, false);
}
BENCHMARK(BM_SkyBoxFill)->Unit(benchmark::kMillisecond);

void BM_SkySphereFill(benchmark::State &state)
{
    Bench_Sky(state, true);
}
BENCHMARK(BM_SkySphereFill)->Unit(benchmark::kMillisecond);

} // namespace
