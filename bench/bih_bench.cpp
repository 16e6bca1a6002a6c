// bih_bench.cpp - building the bounding interval hierarchy over 50,000 and
// 500,000 leaves beside std::sort of the same leaf centres.
#include "world/bih.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

namespace {

// Leaves spread like map triangles: small boxes over a wide, flat area.
std::vector<bih_leaf_t> Bench_Leafs(int count)
{
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> where(-4096, 4096), size(1, 64);
    std::vector<bih_leaf_t> leafs(static_cast<std::size_t>(count));
    for (int i = 0; i < count; i++) {
        bih_leaf_t &leaf = leafs[std::size_t(i)];
        leaf.type = BIH_COLLISIONTRIANGLE;
        leaf.itemindex = i;
        for (int k = 0; k < 3; k++) {
            leaf.mins[k] = where(rng) * (k == 2 ? 0.25f : 1);
            leaf.maxs[k] = leaf.mins[k] + size(rng);
        }
    }
    return leafs;
}

void BM_BIHBuildVersusSort(benchmark::State &state)
{
    const int count = int(state.range(0));
    std::vector<bih_leaf_t> leafs = Bench_Leafs(count);
    std::vector<bih_node_t> nodes(std::size_t(2 * count - 1));
    std::vector<int> sort(static_cast<std::size_t>(count)), scratch(static_cast<std::size_t>(count));
    std::vector<float> centres(static_cast<std::size_t>(count));
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> buildtime{}, sorttime{};
    for (auto _ : state) {
        for (int i = 0; i < count; i++)
            centres[std::size_t(i)] = (leafs[std::size_t(i)].mins[0] + leafs[std::size_t(i)].maxs[0]) / 2;
        bih_t bih;
        const auto start = clock::now();
        const int error = BIH_Build(&bih, count, leafs.data(), 2 * count - 1, nodes.data(), sort.data(),
                                    scratch.data());
        const auto middle = clock::now();
        std::sort(centres.begin(), centres.end());
        const auto end = clock::now();
        if (error) {
            state.SkipWithError("the node array ran short");
            return;
        }
        benchmark::DoNotOptimize(bih.numnodes);
        benchmark::DoNotOptimize(centres.data());
        buildtime += middle - start;
        sorttime += end - middle;
    }
    const double runs = double(state.iterations());
    state.counters["bih_build_ms"] = buildtime.count() / runs;
    state.counters["std_sort_ms"] = sorttime.count() / runs;
    state.counters["build_to_sort_time"] = buildtime.count() / sorttime.count();
}
BENCHMARK(BM_BIHBuildVersusSort)->Arg(50000)->Arg(500000)->Unit(benchmark::kMillisecond);

} // namespace
