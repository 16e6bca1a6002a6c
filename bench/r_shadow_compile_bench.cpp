// r_shadow_compile_bench.cpp - the shadow-map side mask of a box in
// nanoseconds per box, beside transforming its eight corners by the same
// matrix; and compiling 200 static lights on a grid of rooms in
// milliseconds per light, beside the bare light-info searches it makes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "bench_maps.h"
#include "core/cvar.h"
#include "core/matrixlib.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_framedata.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_sidemask.h"

namespace {

constexpr int BOXES = 4096;
constexpr int ROOMS = 8;                   // rooms of 96 units, 128 apart
constexpr int LIGHTS = 200;

struct bench_box_t {
    float mins[3], maxs[3];
};

void BM_BoxSideMaskVersusCornerTransforms(benchmark::State &state)
{
    // The light is moved, turned about all three axes and scaled by 300, so boxes along the
    // world's axes lie askew in light space and no matrix entry is trivially simple.
    mat4_t lighttoworld, worldtolight, absolute;
    Mat4_CreateFromOriginAnglesScale(&lighttoworld, 100, 200, 50, 20, 35, 10, 300);
    Mat4_InvertSimple(&worldtolight, &lighttoworld);
    // Mat4_Abs works in place, so it gets a copy: the mask call needs the signed matrix and the
    // absolute one side by side.
    absolute = worldtolight;
    Mat4_Abs(&absolute);
    std::mt19937 random(73);
    // Sizes are at least 1, so the maximum is above the minimum on every axis and no box is empty
    // or inverted.
    std::uniform_real_distribution<float> around(-300, 300), size(1, 40);
    std::vector<bench_box_t> boxes(BOXES);
    for (bench_box_t &b : boxes)
        for (int k = 0; k < 3; ++k) {
            b.mins[k] = around(random);
            b.maxs[k] = b.mins[k] + size(random);
        }
    double masked = 0, transformed = 0;
    // The sum of the masks has no meaning of its own; it gives DoNotOptimize a result that depends
    // on every call.
    int sides = 0;
    float sum = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (const bench_box_t &b : boxes)
            sides += R_Shadow_BoxSideMask(b.mins, b.maxs, &worldtolight, &absolute, 0.02f);
        benchmark::DoNotOptimize(sides);
        masked += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        start = std::chrono::steady_clock::now();
        for (const bench_box_t &b : boxes)
            for (int c = 0; c < 8; ++c) {
                // The low three bits of c choose the side on x, y and z: c = 5, binary 101, takes
                // the maximum x, the minimum y and the maximum z. That makes 32,768 transforms for
                // each pass over the boxes.
                const float corner[3] = {c & 1 ? b.maxs[0] : b.mins[0], c & 2 ? b.maxs[1] : b.mins[1],
                                         c & 4 ? b.maxs[2] : b.mins[2]};
                float out[3];
                Mat4_TransformPoint(&worldtolight, corner, out);
                sum += out[0] + out[1] + out[2];
            }
        benchmark::DoNotOptimize(sum);
        transformed += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }
    // Both figures are per box, so the one for the corners covers eight transforms. With 2
    // iterations, 81,920 ns come to 10 ns a box.
    const double n = double(state.iterations()) * BOXES;
    state.counters["ns_per_box"] = masked / n;
    state.counters["corners_ns_per_box"] = transformed / n;
    state.counters["mask_to_corners"] = masked / transformed;
}
BENCHMARK(BM_BoxSideMaskVersusCornerTransforms);

void BM_RTLightCompileVersusLightInfo(benchmark::State &state)
{
    BenchMaps_LightEngine();
    model_t *world = BenchMaps_LoadZ1(Z1Map_RoomGrid(ROOMS, ROOMS), Z1MAP_V29, "compilegrid", false);
    render_entity_t worldentity;
    worldentity.model = world;
    r_scene.world_entity = &worldentity;
    r_scene.world_model = world;
    // The searches in the loop write into the scratch arrays of r_shadow, so these have to fit
    // this world before the first of them runs.
    R_Shadow_GrowWorldScratch(world);
    std::mt19937 random(73);
    std::uniform_real_distribution<float> across(8, 128.0f * ROOMS - 40), height(8, 88);
    // Sized once, as the loop goes through the same lights in each iteration.
    std::vector<rt_light_t> lights(LIGHTS);
    const float color[3] = {1, 1, 1};
    for (rt_light_t &l : lights) {
        mat4_t m;
        Mat4_CreateFromOriginAnglesScale(&m, across(random), across(random), height(random), 0, 0, 0, 300);
        R_RTLight_InitFromParams(&l, 1, &m, color, 0, nullptr, 1, 0, 0.25f, 0, 1, 1, LIGHTFLAG_REALTIMEMODE);
    }
    double compiled = 0, searched = 0;
    int found = 0;
    for (auto _ : state) {
        // Comes before the clock is read, so beginning the frame's data is not charged to
        // compiling.
        R_FrameData_BeginFrame();
        auto start = std::chrono::steady_clock::now();
        for (rt_light_t &l : lights)
            R_RTLight_Compile(&l);
        compiled += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Freed outside both timed parts. Each iteration thus compiles from nothing, and no
        // compiled data is left over when the world is unloaded.
        for (rt_light_t &l : lights)
            R_RTLight_FreeCompiled(&l);
        start = std::chrono::steady_clock::now();
        for (rt_light_t &l : lights) {
            float mins[3], maxs[3];
            int numleafs = 0, numsurfaces = 0;
            // Names the light being worked on for the length of the search alone; it is reset
            // straight after, so that no pointer into lights stays behind.
            r_shadow_compilingrtlight = &l;
            // Each search overwrites the same scratch arrays, so only the surface count is kept,
            // to hold the result in use.
            world->GetLightInfo(&worldentity, l.shadoworigin, l.radius, mins, maxs, r_shadow.scratch_leaflist,
                                r_shadow.scratch_leafpvs, &numleafs, r_shadow.scratch_surfacelist,
                                r_shadow.scratch_surfacepvs, &numsurfaces, r_shadow.scratch_shadowtrispvs,
                                r_shadow.scratch_lighttrispvs, r_shadow.scratch_visitingleafpvs, 0, nullptr, false);
            r_shadow_compilingrtlight = nullptr;
            found += numsurfaces;
        }
        benchmark::DoNotOptimize(found);
        searched += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    const double n = double(state.iterations()) * LIGHTS;
    state.counters["ms_per_light"] = compiled / n;
    state.counters["lightinfo_ms_per_light"] = searched / n;
    // The compile makes this search as well, so what the ratio shows above 1 is the work it adds.
    state.counters["compile_to_lightinfo"] = compiled / searched;
    // The scene's pointers are cleared before the world is unloaded and before the local entity
    // goes out of scope.
    r_scene.world_entity = nullptr;
    r_scene.world_model = nullptr;
    Mod_UnloadModel(world);
}
BENCHMARK(BM_RTLightCompileVersusLightInfo)->Unit(benchmark::kMillisecond);

}  // namespace
