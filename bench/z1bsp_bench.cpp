// z1bsp_bench.cpp - loading a generated Z1 map of 50,232 faces through the
// model cache (as a client: textures, lightmaps, portals, shadow mesh and
// hierarchies), beside reading the same file and taking its CRC-16 and the
// MD4 sums of its lumps alone: the least any load of the file costs.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_maps.h"
#include "core/common.h"
#include "core/fs.h"
#include "core/md4.h"
#include "core/zone.h"
#include "models/model_shared.h"

namespace {

// The grid map written and loaded once in the map benchmarks' engine.
struct bench_z1map_t {
    z1map_t map = Z1Map_RoomGrid(92, 91);
    z1map_file_t file = Z1Map_Make(map, Z1MAP_BSP2);
    model_t *mod = BenchMaps_LoadZ1(map, Z1MAP_BSP2, "grid", false);
    static bench_z1map_t &Get()
    {
        static bench_z1map_t bench;
        return bench;
    }
};

// What every load of the file does before its loader runs, and the checksums.
std::uint32_t Bench_ReadAndSum(const z1map_file_t &layout)
{
    std::int64_t size = 0;
    unsigned char *data = FS_LoadVirtualFile("maps/grid.bsp", temp_pool, true, &size);
    std::uint32_t sum = CRC16_Block(data, std::size_t(size));
    for (int lump = 1; lump < Z1MAP_LUMPS; ++lump)
        sum ^= MD4_BlockChecksum(data + layout.lumps[lump].offset, int(layout.lumps[lump].length));
    Mem_Free(data);
    return sum;
}

// Both in one loop, so the ratio compares the same state of the file cache.
void BM_Z1BSPLoadVersusReadAndSums(benchmark::State &state)
{
    bench_z1map_t &bench = bench_z1map_t::Get();
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> load{}, read{};
    model_t *mod = bench.mod;
    if (!mod) {
        state.SkipWithError("the map was refused");
        return;
    }
    for (auto _ : state) {
        const auto start = clock::now();
        mod->loaded = 0;
        Mod_LoadModel(mod, true, true);
        const auto middle = clock::now();
        benchmark::DoNotOptimize(Bench_ReadAndSum(bench.file));
        const auto end = clock::now();
        if (mod->type != mod_brushz1 || mod->num_surfaces < 50000) {
            state.SkipWithError("the map did not load its 50,000 faces");
            return;
        }
        load += middle - start;
        read += end - middle;
    }
    const double runs = double(state.iterations());
    state.counters["faces"] = double(mod->num_surfaces);
    state.counters["load_ms"] = load.count() / runs;
    state.counters["read_and_sums_ms"] = read.count() / runs;
    state.counters["load_to_read_time"] = load.count() / read.count();
}
BENCHMARK(BM_Z1BSPLoadVersusReadAndSums)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
