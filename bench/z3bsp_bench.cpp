// z3bsp_bench.cpp - a generated Z3 room with 1,600 curved patches: box and line
// traces through its collision hierarchy beside the same traces through its
// tree, and loading it through the model cache beside reading the file and
// taking its CRC-16.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "bench_maps.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/zone.h"
#include "fixtures/z3map_fixture.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "world/collision.h"

namespace {

// The members are initialised in the order declared: file must come before mod, because loading
// writes out the bytes that file holds.
struct bench_z3map_t {
    z3map_file_t file = Bench_Z3File();
    model_t *mod = Bench_LoadZ3(file);
    // The map is generated, written and loaded on the first call, and all three benchmarks then
    // share it. A refused map leaves mod null, which each of them has to check.
    static bench_z3map_t &Get()
    {
        static bench_z3map_t bench;
        return bench;
    }
    static z3map_file_t Bench_Z3File()
    {
        z3map_t map;
        // The grid has 40 patches along each side, which makes the 1,600 curved patches.
        map.patchgrid = 40;
        map.lightmaps = 4;
        return Z3Map_Make(map);
    }
    static model_t *Bench_LoadZ3(const z3map_file_t &file)
    {
        const std::string &dir = BenchMaps_GameDirectory();
        std::filesystem::create_directories(dir + "maps");
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // file is therefore complete before the model cache opens it below.
        std::ofstream(dir + "maps/z3grid.bsp", std::ios::binary)
            .write(reinterpret_cast<const char *>(file.bsp.data()), std::streamsize(file.bsp.size()));
        model_t *mod = Mod_ForName("maps/z3grid.bsp", nullptr);
        Mod_LoadModel(mod, true, true);
        return mod->type == mod_brushz3 ? mod : nullptr;
    }
};

struct bench_trace_t {
    float start[3], end[3];
};

// Gives 4,096 traces with both ends picked independently, from a fixed seed so that every run sees
// the same set. The comma operators fix the order of the random draws, which the order of function
// arguments would not.
std::vector<bench_trace_t> Bench_Traces()
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> across(4, 252), height(2, 120);
    std::vector<bench_trace_t> traces(4096);
    for (bench_trace_t &t : traces) {
        t.start[0] = across(rng), t.start[1] = across(rng), t.start[2] = height(rng);
        t.end[0] = across(rng), t.end[1] = across(rng), t.end[2] = height(rng);
    }
    return traces;
}

// Traces per second through the hierarchy and through the tree, in one loop.
void Bench_Z3Traces(benchmark::State &state, float halfsize)
{
    model_t *mod = bench_z3map_t::Get().mod;
    if (!mod) {
        state.SkipWithError("the map was refused");
        return;
    }
    const std::vector<bench_trace_t> traces = Bench_Traces();
    const float mins[3] = {-halfsize, -halfsize, -halfsize}, maxs[3] = {halfsize, halfsize, halfsize};
    using clock = std::chrono::steady_clock;
    // Indexed by the value of mod_collision_bih: times[1] is for the hierarchy and times[0] for
    // the tree.
    std::chrono::duration<double> times[2] = {};
    std::size_t next = 0;
    double hits = 0;
    for (auto _ : state) {
        // Both paths trace the same 256 moves in each iteration, since next advances only after
        // the pair is done. Alternating them also spreads any drift in machine speed over both.
        for (int bih = 1; bih >= 0; --bih) {
            // Switched before the clock is read, so the cost of setting the cvar is not timed.
            Cvar_SetValueQuick(&mod_collision_bih, float(bih));
            const auto start = clock::now();
            for (int i = 0; i < 256; ++i) {
                // The index wraps around the 4,096 traces, so the 17th iteration starts again at
                // the first one.
                const bench_trace_t &t = traces[(next + std::size_t(i)) % traces.size()];
                trace_t trace;
                mod->TraceBox(mod, nullptr, nullptr, &trace, t.start, mins, maxs, t.end, SUPERCONTENTS_SOLID, 0, 0);
                hits += trace.fraction < 1;
            }
            times[bih] += clock::now() - start;
        }
        next += 256;
    }
    // The loop ends with the cvar at 0, so it is set to 1 again for the benchmarks that follow.
    Cvar_SetValueQuick(&mod_collision_bih, 1);
    // The traces made by each path, not by both, which is why the share of hits divides by twice
    // this. Ten iterations make 2,560 per path, and 1,280 hits in total give 1,280 / 5,120 = 0.25.
    const double count = 256.0 * double(state.iterations());
    state.counters["bih_traces_per_s"] = count / times[1].count();
    state.counters["tree_traces_per_s"] = count / times[0].count();
    // Tree time over hierarchy time for equal work, so a value above 1 means that the hierarchy is
    // faster.
    state.counters["bih_to_tree_speed"] = times[0].count() / times[1].count();
    state.counters["hit_share"] = hits / (2 * count);
}

void BM_Z3BSPLineTraceBIHVersusTree(benchmark::State &state)
{
    // A half size of 0 makes the box a point, so the line case still goes through TraceBox and
    // differs from the box case only in its extents.
    Bench_Z3Traces(state, 0);
}
BENCHMARK(BM_Z3BSPLineTraceBIHVersusTree);

void BM_Z3BSPBoxTraceBIHVersusTree(benchmark::State &state)
{
    // The half size of 16 gives a cube 32 units wide.
    Bench_Z3Traces(state, 16);
}
BENCHMARK(BM_Z3BSPBoxTraceBIHVersusTree);

void BM_Z3BSPLoadVersusReadAndCRC(benchmark::State &state)
{
    bench_z3map_t &bench = bench_z3map_t::Get();
    model_t *mod = bench.mod;
    if (!mod) {
        state.SkipWithError("the map was refused");
        return;
    }
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> load{}, read{};
    for (auto _ : state) {
        const auto start = clock::now();
        // Clearing the flag marks the cached model as not loaded, so that Mod_LoadModel does the
        // full work again instead of keeping the earlier result.
        mod->loaded = 0;
        Mod_LoadModel(mod, true, true);
        const auto middle = clock::now();
        std::int64_t size = 0;
        unsigned char *data = FS_LoadVirtualFile("maps/z3grid.bsp", temp_pool, true, &size);
        benchmark::DoNotOptimize(CRC16_Block(data, std::size_t(size)));
        // Freed inside the timed part, so the read figure includes releasing the buffer and no
        // iteration leaves its copy of the file in temp_pool.
        Mem_Free(data);
        const auto end = clock::now();
        load += middle - start;
        read += end - middle;
    }
    const double runs = double(state.iterations());
    state.counters["surfaces"] = double(mod->num_surfaces);
    state.counters["load_ms"] = load.count() / runs;
    state.counters["read_and_crc_ms"] = read.count() / runs;
    // How many times longer a full load takes than reading the file and its CRC; 1 would mean that
    // parsing and building cost nothing.
    state.counters["load_to_read_time"] = load.count() / read.count();
}
BENCHMARK(BM_Z3BSPLoadVersusReadAndCRC)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
