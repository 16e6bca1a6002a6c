// lightmaps_bench.cpp - mod_generatelightmaps on a generated grid of rooms, in
// lightmap texels x lights per second, beside the bare shadow-BSP walks of as
// many sample points (one per texel, light and shadow test).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "bench_maps.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_worldlights.h"
#include "render/svbsp.h"

namespace {

// The grid spans 4 x 128 = 512 units a side and gets one light per room, 16 in all.
constexpr int GRID = 4;                    // rooms of 96 units, 128 apart

// Tells whether the light reaches p by descending the shadow BSP from the root to a leaf; an empty
// leaf means that nothing blocks it.
bool BenchLightmaps_Lit(const std::vector<shadow_volume_bsp_node_t> &nodes, const float *p)
{
    int num = 0;
    // Node numbers are zero or more and leaves are negative, so the sign ends the walk. The root
    // is read unconditionally, so the tree needs at least one node.
    while (num >= 0) {
        const shadow_volume_bsp_node_t &node = nodes[std::size_t(num)];
        // The comparison is used as an index: a point on or in front of the plane takes child 0,
        // one behind it takes child 1.
        num = node.children[node.dist > node.normal[0] * p[0] + node.normal[1] * p[1] + node.normal[2] * p[2]];
    }
    return num == SVBSP_EMPTYLEAF;
}

// Walks per second through one light's shadow BSP over the map's triangles.
double BenchLightmaps_WalksPerSecond(const model_t *mod, std::size_t walks)
{
    // Room for 262,144 nodes. The BSP builds into this storage through a raw pointer, so the
    // vector must not grow while polygons are inserted.
    std::vector<shadow_volume_bsp_node_t> nodes(16384 * 16);
    shadow_volume_bsp_t bsp;
    // The middle of the first room's floor plan, the same offset that the benchmark's lights have
    // in their rooms.
    const float origin[3] = {48, 48, 48};
    SVBSP_Begin(&bsp, origin, int(nodes.size()), nodes.data());
    const model_mesh_t &mesh = mod->surfmesh;
    // Gathers each triangle's three corners through the element indices and inserts it as a shadow
    // caster.
    for (int t = 0; t < mesh.num_triangles; ++t) {
        float points[9];
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                points[3 * c + k] = mesh.data_vertex3f[3 * mesh.data_element3i[3 * t + c] + k];
        SVBSP_InsertPolygon(&bsp, 3, points, 1);
    }
    // Drops the unused nodes once building is done; shrinking a vector does not move its elements.
    nodes.resize(std::size_t(bsp.numnodes));
    // A fixed seed, so each call walks the same points.
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> coordinate(0, 128.0f * GRID);
    // 4,096 points drawn before the clock starts and reused in turn, which keeps random number
    // generation out of the measured time.
    std::vector<float> points(3 * 4096);
    for (float &c : points)
        c = coordinate(rng);
    const auto start = std::chrono::steady_clock::now();
    int lit = 0;
    for (std::size_t i = 0; i < walks; ++i)
        lit += BenchLightmaps_Lit(nodes, &points[3 * (i % 4096)]);
    benchmark::DoNotOptimize(lit);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return double(walks) / took.count();
}

std::size_t BenchLightmaps_Texels(const model_t *mod)
{
    std::size_t texels = 0;
    for (int i = 0; i < mod->brush.z3.num_mergedlightmaps; ++i) {
        const std::vector<std::uint8_t> pixels = TextureModule_Pixels(mod->brush.z3.data_lightmaps[i]);
        // Looks at the fourth byte of each texel and counts those where it is not zero, so blank
        // parts of a lightmap add no work to the rate.
        for (std::size_t p = 3; p < pixels.size(); p += 4)
            texels += pixels[p] != 0;
    }
    return texels;
}

void BM_GenerateLightmapsVersusShadowWalks(benchmark::State &state)
{
    BenchMaps_GameDirectory();
    // A known cvar means the module is already set up, so entering the benchmark again does not
    // initialize it twice.
    if (!Cvar_FindVar(r_shadow_lightattenuationlinearscale.name))
        R_Shadow_InitModule();
    vid.maxtexturesize_2d = 1024;
    // Leftover lights would raise the light count that the units below are multiplied by.
    R_Shadow_ClearWorldLights();
    const float angles[3] = {}, color[3] = {1, 1, 1};
    for (int y = 0; y < GRID; ++y)
        for (int x = 0; x < GRID; ++x) {
            const float origin[3] = {128.0f * float(x) + 48, 128.0f * float(y) + 48, 48};
            R_Shadow_NewWorldLight(origin, angles, color, 0, 1, 200, 0, 0.25f, 0, 1, 1, nullptr,
                                   LIGHTFLAG_REALTIMEMODE);
        }
    double generated = 0, walked = 0;
    for (auto _ : state) {
        // Each pass generates on a newly loaded map, with loading kept outside the measured span.
        model_t *mod = BenchMaps_LoadZ1(Z1Map_RoomGrid(GRID, GRID), Z1MAP_V29, "lightmapgrid", false);
        // The command is given no model, so the world model is set before it runs. It is cleared
        // again before the unload, so that no pointer to a freed model remains.
        cl.worldmodel = mod;
        const auto start = std::chrono::steady_clock::now();
        Cmd_ExecuteString("mod_generatelightmaps", CMD_SRC_CONSOLE, true);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        // Counted after the command, as the texels are its result: 10,000 texels and 16 lights
        // make 160,000 units.
        const double units = double(BenchLightmaps_Texels(mod)) * double(R_Shadow_CountWorldLights());
        generated += units / took.count();
        // The lower bound of 1 keeps the division below from dividing by zero.
        const int samples = std::max(1, int(Cvar_VariableValue("mod_generatelightmaps_lightmapsamples")));
        // One walk per sample, with the rate divided by the samples again to give texel-lights:
        // 160,000 units at 4 samples take 640,000 walks, and 8 million walks/s count as 2 million
        // units/s.
        walked += BenchLightmaps_WalksPerSecond(mod, std::size_t(units) * std::size_t(samples)) / samples;
        cl.worldmodel = nullptr;
        Mod_UnloadModel(mod);
    }
    R_Shadow_ClearWorldLights();
    const double runs = double(state.iterations());
    state.counters["texel_lights_per_s"] = generated / runs;
    state.counters["walked_texel_lights_per_s"] = walked / runs;
    // A ratio of rates, so 0.5 means that generating runs at half the speed of the bare walks.
    state.counters["generate_to_walks"] = generated / walked;
}

} // namespace

// The time column also includes loading the map and the walks; the counters hold the separate
// results.
BENCHMARK(BM_GenerateLightmapsVersusShadowWalks)->Unit(benchmark::kMillisecond)->Iterations(3);
