// svbsp_bench.cpp - inserting 50,000 occluder triangles into a shadow-volume
// BSP beside querying the same triangles against the finished tree.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <random>
#include <vector>

#include "render/svbsp.h"

namespace {

// Small triangles scattered in a shell around the light, as map faces are.
std::vector<std::array<float, 9>> Bench_Triangles(int count)
{
    // The fixed seed gives the same triangles in every run, so that timings and node counts can be
    // compared between runs.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(-2048, 2048), size(-24, 24);
    std::vector<std::array<float, 9>> out(static_cast<std::size_t>(count));
    for (auto &t : out) {
        const float centre[3] = {coord(rng), coord(rng), coord(rng)};
        // i % 3 picks the axis and i / 3 the corner: values 0, 3 and 6 are the three x
        // coordinates, each within 24 units of the centre's x.
        for (int i = 0; i < 9; i++)
            t[std::size_t(i)] = centre[i % 3] + size(rng);
    }
    return out;
}

void BM_SVBSPInsertBesideQuery(benchmark::State &state)
{
    const auto triangles = Bench_Triangles(50000);
    // 1 << 22 is 4,194,304 nodes, about 83 for each triangle. The array is allocated once, outside
    // the timed loop.
    constexpr int capacity = 1 << 22;
    std::vector<shadow_volume_bsp_node_t> nodes(capacity);
    const float origin[3] = {0, 0, 0};
    std::chrono::duration<double, std::milli> insert{}, query{};
    int visible = 0;
    for (auto _ : state) {
        shadow_volume_bsp_t tree;
        // A new tree begins over the same node array in each iteration, so the inserts below never
        // meet the last iteration's triangles.
        SVBSP_Begin(&tree, origin, capacity, nodes.data());
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto &t : triangles)
            SVBSP_InsertPolygon(&tree, 3, t.data(), 1);
        const auto t1 = std::chrono::steady_clock::now();
        // The last argument is now 0 where the inserts passed 1. The shift keeps the upper bit of
        // the result: 2 or 3 adds one to the count, 0 or 1 adds nothing.
        for (const auto &t : triangles)
            visible += SVBSP_InsertPolygon(&tree, 3, t.data(), 0) >> 1;
        const auto t2 = std::chrono::steady_clock::now();
        insert += t1 - t0;
        query += t2 - t1;
        state.counters["nodes"] = tree.numnodes;
    }
    // Using the sum keeps the compiler from dropping the work that produces it.
    benchmark::DoNotOptimize(visible);
    const double runs = double(state.iterations());
    state.counters["insert_ms"] = insert.count() / runs;
    state.counters["query_ms"] = query.count() / runs;
    state.counters["insert_to_query"] = insert.count() / query.count();
}
BENCHMARK(BM_SVBSPInsertBesideQuery)->Unit(benchmark::kMillisecond);

}  // namespace
