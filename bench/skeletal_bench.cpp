// skeletal_bench.cpp - skinning 20,000 vertices with 64 bones and four weights
// a vertex, on the generic and the SSE path, beside a plain copy of the same
// output bytes (the memory bound); and loading a 20,000-vertex model of each
// skeletal format beside reading its file.
#include "models/model_skeletal.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "bench_maps.h"
#include "bench_skeleton.h"
#include "client/client.h"
#include "core/fs.h"
#include "core/zone.h"
#include "fixtures/harnest_fixture.h"
#include "fixtures/itm_fixture.h"
#include "fixtures/psk_fixture.h"
#include "fixtures/pack_fixture.h"
#include "models/model_shared.h"

namespace {

// Times skeletal skinning and model loading against the cheapest work on the same data. Each
// iteration takes clock readings between its stages and adds the differences to running sums,
// which become averages and ratios in the counters. Skinning runs the generic path, the SSE path
// and a memcpy back to back; loading reads a generated file, then parses it into a model that is
// unloaded before the next round.
void BM_SkeletalSkinning(benchmark::State &state)
{
    // The library may call this function several times while it settles on an iteration count; a
    // local static runs the initialisation once.
    static const bool ready = [] {
        Memory_Init();
        return true;
    }();
    (void)ready;
    benchskeleton_t b;
    Bench_MakeSkeleton(&b);
    std::vector<float> out[4], copy[4];
    // Four output streams, each sized from its base array before the clock starts, so no
    // allocation of theirs is timed.
    for (int s = 0; s < 4; s++) {
        out[s].resize(b.base[s].size());
        copy[s].resize(b.base[s].size());
    }
    // Two frames are blended with weights that add up to 1; the remaining entries are left empty.
    const frameblend_t blend[MAX_FRAMEBLENDS] = {{0, 0.7f}, {1, 0.3f}};
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> generic{}, sse{}, memcopy{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        Mod_Skeletal_AnimateMeshGeneric(&b.model, blend, nullptr, out[0].data(), out[1].data(), out[2].data(),
                                        out[3].data());
        // Keeps the compiler from dropping work whose result is not otherwise read.
        benchmark::DoNotOptimize(out[0].data());
        const auto t1 = clock::now();
        // Writes over the generic path's output, so both paths store to the same buffers.
        Mod_Skeletal_AnimateMeshSSE(&b.model, blend, nullptr, out[0].data(), out[1].data(), out[2].data(),
                                    out[3].data());
        benchmark::DoNotOptimize(out[0].data());
        const auto t2 = clock::now();
        // Copies exactly as many bytes as one skinning pass puts out, which makes it a floor for
        // the time of writing them.
        for (int s = 0; s < 4; s++)
            std::memcpy(copy[s].data(), out[s].data(), out[s].size() * sizeof(float));
        benchmark::DoNotOptimize(copy[0].data());
        const auto t3 = clock::now();
        generic += t1 - t0;
        sse += t2 - t1;
        memcopy += t3 - t2;
    }
    // Done after the loop, so that freeing is not part of any timing.
    Mod_Skeletal_FreeScratch();
    const double runs = double(state.iterations());
    state.counters["generic_ms"] = generic.count() / runs;
    state.counters["sse_ms"] = sse.count() / runs;
    state.counters["memcpy_ms"] = memcopy.count() / runs;
    state.counters["generic_to_memcpy"] = generic.count() / memcopy.count();
    state.counters["sse_to_memcpy"] = sse.count() / memcopy.count();
    // Below 1 means the SSE path is faster; 0.25 would be four times as fast.
    state.counters["sse_to_generic"] = sse.count() / generic.count();
}
BENCHMARK(BM_SkeletalSkinning)->Unit(benchmark::kMillisecond);

// The fixtures at 2,500 box copies: 20,000 vertices; the PSK with three
// weights a vertex (60,000 raw weights).
skelfixture_file_t Bench_SkeletalFile(int format)
{
    // A box has 8 vertices, so 20,000 / 8 = 2,500 copies. BENCH_VERTICES must stay a multiple of
    // 8, or the division truncates and the vertex check in BM_SkeletalLoad fails.
    constexpr int copies = BENCH_VERTICES / 8;
    switch (format) {
    case 0:
        return SkelFixture_HARNEST({.copies = copies});
    case 1:
        return SkelFixture_GLIMMERFEN(copies);
    case 2:
        return SkelFixture_PSK({.copies = copies, .weightspervertex = 3});
    default:
        return SkelFixture_ITM({.copies = copies});
    }
}

void BM_SkeletalLoad(benchmark::State &state)
{
    // Indexed by the benchmark argument, in the same order as the cases of Bench_SkeletalFile; a
    // new format needs an entry in both and a wider DenseRange.
    const char *const names[] = {"models/bench.hrn", "models/bench.vxm", "models/bench.psk", "models/bench.itm"};
    const char *const name = names[state.range(0)];
    std::filesystem::create_directories(BenchMaps_GameDirectory() + "models");
    PackFixture_WriteFile(BenchMaps_GameDirectory() + name, Bench_SkeletalFile(int(state.range(0))).bytes);
    // One model entry is fetched here and filled again by each iteration.
    model_t *mod = Mod_ForName(name, nullptr);
    // The geometry as a dedicated server builds it: no skin images to look for.
    const auto state_before = cls.state;
    // Global state, put back after the loop so that later benchmarks see the old value.
    cls.state = CA_DEDICATED;
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> load{}, read{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        std::int64_t size = 0;
        unsigned char *bytes = FS_LoadVirtualFile(name, temp_pool, true, &size);
        benchmark::DoNotOptimize(bytes);
        const auto t1 = clock::now();
        // Choosing the loader from the name and bytes counts as load time, as does creating the
        // pool.
        const mod_loaderrow_t *row = Mod_ChooseLoader(name, bytes, size);
        mod->mempool = Mem_AllocPool(name, 0, nullptr);
        // The loader is called directly here, so the model's pool and the global loadmodel are set
        // by hand first; loadmodel is cleared again after the unload.
        loadmodel = mod;
        row->load(mod, bytes, bytes + size);
        benchmark::DoNotOptimize(mod->surfmesh.data_vertex3f);
        const auto t2 = clock::now();
        // Checked after the last clock reading. SkipWithError does not leave the loop body, so the
        // unload and free below still run.
        if (mod->surfmesh.num_vertices != BENCH_VERTICES)
            state.SkipWithError("the model did not load");
        // Unloading and freeing fall outside load_ms and read_ms, but the library's own time per
        // iteration includes them.
        Mod_UnloadModel(mod);
        loadmodel = nullptr;
        Mem_Free(bytes);
        read += t1 - t0;
        load += t2 - t1;
    }
    cls.state = state_before;
    const double runs = double(state.iterations());
    state.counters["load_ms"] = load.count() / runs;
    state.counters["read_ms"] = read.count() / runs;
    state.counters["load_to_read"] = load.count() / read.count();
}
// 0 HARNEST, 1 GLIMMERFEN, 2 PSK, 3 INTERTOLVAMODEL.
BENCHMARK(BM_SkeletalLoad)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

} // namespace
