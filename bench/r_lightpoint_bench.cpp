// r_lightpoint_bench.cpp - the light at a point on an 8 x 8 room grid with
// 200 world lights (50 shadowed) and 32 scene lights, in microseconds per
// sample, beside the bare shadow-line traces the same samples make.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <random>
#include <vector>

#include "bench_maps.h"
#include "client/cl_collision.h"
#include "client/client.h"
#include "core/cvar.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_worldlights.h"
#include "world/collision.h"

namespace {

constexpr int BENCH_LP_ROOMS = 8;          // rooms of 96 units, 128 apart
constexpr int BENCH_LP_WORLDLIGHTS = 200;
constexpr int BENCH_LP_SHADOWED = 50;
constexpr int BENCH_LP_SCENELIGHTS = 32;
constexpr int BENCH_LP_SAMPLES = 1000;
constexpr float BENCH_LP_RADIUS = 150;

void BenchLightPoint_Place(std::mt19937 &random, float out[3])
{
    // The upper bound is 984. The last room spans 896 to 992, so points keep 8 units from the
    // outer walls.
    std::uniform_real_distribution<float> across(8, 128.0f * BENCH_LP_ROOMS - 40), height(8, 88);
    out[0] = across(random);
    out[1] = across(random);
    out[2] = height(random);
}

// The traces the sampler makes: one per shadowed world light within reach.
int BenchLightPoint_BareTraces(const float point[3])
{
    // The count of blocked lines is returned so that the caller has a result to keep, and the
    // traces are not optimised away.
    int blocked = 0;
    const std::size_t range = R_Shadow_WorldLightRange();
    for (std::size_t i = 0; i < range; ++i) {
        const rt_light_t &l = R_Shadow_WorldLightAt(i)->rtlight;
        float d2 = 0;
        for (int k = 0; k < 3; ++k)
            d2 += (l.shadoworigin[k] - point[k]) * (l.shadoworigin[k] - point[k]);
        // Squared values avoid a square root. A light offset by 90 and 120 has d2 = 22,500, equal
        // to 150 squared, and is skipped: reach excludes the radius itself.
        if (!l.shadow || d2 >= l.radius * l.radius)
            continue;
        trace_t trace;
        CL_TraceLine(&trace, point, l.shadoworigin, MOVE_NOMONSTERS, nullptr, SUPERCONTENTS_SOLID, 0, 0xc1a90,
                     collision_extendmovelength.value, true, false, nullptr, false, true);
        // A fraction below 1 means the line was stopped before it got to the light.
        blocked += trace.fraction < 1;
    }
    return blocked;
}

void BM_SampleLightingVersusBareTraces(benchmark::State &state)
{
    BenchMaps_LightEngine();
    model_t *world = BenchMaps_LoadZ1(Z1Map_RoomGrid(BENCH_LP_ROOMS, BENCH_LP_ROOMS), Z1MAP_V29, "lightpointgrid", false);
    if (!world) {
        state.SkipWithError("the grid did not load");
        return;
    }
    // Both globals must name the grid while sampling and tracing run; they are cleared again
    // before the model is unloaded.
    cl.worldmodel = world;
    r_scene.world_model = world;
    r_scene.world_lights_on = 1;
    // The fixed seed gives the same lights and points in every run. All placements draw from this
    // one sequence, so reordering them changes the scene.
    std::mt19937 random(73);
    R_Shadow_ClearWorldLights();
    const float angles[3] = {}, color[3] = {1, 1, 1};
    for (int i = 0; i < BENCH_LP_WORLDLIGHTS; ++i) {
        float origin[3];
        BenchLightPoint_Place(random, origin);
        // The first 50 lights cast shadows; the other 150 are lit without a trace on the bare
        // side.
        world_light_t *l = R_Shadow_NewWorldLight(origin, angles, color, 0, i < BENCH_LP_SHADOWED, BENCH_LP_RADIUS, 0,
                                                  0.25f, 0, 1, 1, nullptr, LIGHTFLAG_REALTIMEMODE);
        // No frame is run here, so the current colour is filled in by hand.
        std::copy(color, color + 3, l->rtlight.currentcolor);
    }
    // The scene list stores pointers to these elements, so the vector is sized once and must not
    // grow while they are listed.
    std::vector<rt_light_t> scenelights(BENCH_LP_SCENELIGHTS);
    for (rt_light_t &l : scenelights) {
        BenchLightPoint_Place(random, l.shadoworigin);
        l.radius = BENCH_LP_RADIUS;
        std::copy(color, color + 3, l.currentcolor);
        r_scene.light_list[r_scene.light_count++] = &l;
    }
    std::vector<std::array<float, 3>> points(BENCH_LP_SAMPLES);
    for (auto &p : points)
        BenchLightPoint_Place(random, p.data());
    std::chrono::duration<double> ours{}, bare{};
    float ambient[3], diffuse[3], dir[3];
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (const auto &p : points) {
            R_SampleLightingAtPoint(ambient, diffuse, dir, p.data(), LP_LIGHTMAP | LP_RTWORLD | LP_DYNLIGHT, 1, 0);
            // Keeps the sampled result alive for the compiler; the same is done with the blocked
            // count below.
            benchmark::DoNotOptimize(ambient);
        }
        auto t1 = std::chrono::steady_clock::now();
        int blocked = 0;
        for (const auto &p : points)
            blocked += BenchLightPoint_BareTraces(p.data());
        benchmark::DoNotOptimize(blocked);
        auto t2 = std::chrono::steady_clock::now();
        ours += t1 - t0;
        bare += t2 - t1;
    }
    const double samples = double(state.iterations()) * BENCH_LP_SAMPLES;
    // Seconds over all samples, scaled to microseconds: 10 iterations make 10,000 samples, and
    // 0.05 s over them is 5 us each.
    state.counters["us_per_sample"] = ours.count() / samples * 1e6;
    state.counters["traces_us_per_sample"] = bare.count() / samples * 1e6;
    state.counters["ratio"] = ours.count() / bare.count();
    // The count is zeroed before scenelights goes out of scope, so the scene keeps no reachable
    // pointers to it, and a repeated call appends from slot 0.
    r_scene.light_count = 0;
    r_scene.world_model = nullptr;
    cl.worldmodel = nullptr;
    R_Shadow_ClearWorldLights();
    Mod_UnloadModel(world);
}
BENCHMARK(BM_SampleLightingVersusBareTraces)->Unit(benchmark::kMillisecond);

} // namespace
