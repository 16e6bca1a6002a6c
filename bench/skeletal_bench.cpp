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
#include "client/client.h"
#include "core/fs.h"
#include "core/zone.h"
#include "fixtures/harnest_fixture.h"
#include "fixtures/itm_fixture.h"
#include "fixtures/psk_fixture.h"
#include "fixtures/pack_fixture.h"
#include "models/model_shared.h"

namespace {

constexpr int BENCH_VERTICES = 20000;
constexpr int BENCH_BONES = 64;

struct benchskeleton_t {
    std::vector<model_bone_t> bones = std::vector<model_bone_t>(BENCH_BONES);
    std::vector<short> poses;
    std::vector<float> baseinverse;
    std::vector<skeletal_blend_t> blends = std::vector<skeletal_blend_t>(BENCH_VERTICES);
    std::vector<std::uint16_t> vertexblend = std::vector<std::uint16_t>(BENCH_VERTICES);
    std::vector<float> base[4];
    model_t model = {};
};

// A chain-and-branch skeleton in two poses; every vertex its own blend of four bones.
void Bench_MakeSkeleton(benchskeleton_t *b)
{
    std::mt19937 rng(64);
    std::uniform_real_distribution<float> unit(-1, 1);
    for (int i = 0; i < BENCH_BONES; i++)
        b->bones[i].parent = i == 0 ? -1 : int(rng() % i);
    for (int i = 0; i < 2 * BENCH_BONES; i++) {
        const float q[4] = {unit(rng), unit(rng), unit(rng), unit(rng)};
        const float n = 32767 / std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        b->poses.insert(b->poses.end(), {short(rng() % 200), short(rng() % 200), short(rng() % 200), short(q[0] * n),
                                         short(q[1] * n), short(q[2] * n), short(q[3] * n)});
    }
    for (int i = 0; i < BENCH_BONES; i++)
        b->baseinverse.insert(b->baseinverse.end(), {1, 0, 0, unit(rng), 0, 1, 0, unit(rng), 0, 0, 1, unit(rng)});
    for (int v = 0; v < BENCH_VERTICES; v++) {
        skeletal_blend_t &blend = b->blends[v];
        for (int k = 0; k < 4; k++) {
            blend.index[k] = std::uint8_t(rng() % BENCH_BONES);
            blend.influence[k] = std::uint8_t(k == 0 ? 100 : 51);
        }
        b->vertexblend[v] = std::uint16_t(BENCH_BONES + v);
    }
    for (auto &stream : b->base) {
        stream.resize(std::size_t(3) * BENCH_VERTICES);
        for (float &f : stream)
            f = unit(rng) * 32;
    }
    model_t &m = b->model;
    m.num_bones = BENCH_BONES;
    m.data_bones = b->bones.data();
    m.data_poses7s = b->poses.data();
    m.num_poses = 2;
    m.num_posescale = 0.25f;
    m.data_baseposeinverse = b->baseinverse.data();
    m.surfmesh.num_vertices = BENCH_VERTICES;
    m.surfmesh.num_blends = BENCH_VERTICES;
    m.surfmesh.data_blends = b->blends.data();
    m.surfmesh.data_vertexblend = b->vertexblend.data();
    m.surfmesh.data_vertex3f = b->base[0].data();
    m.surfmesh.data_normal3f = b->base[1].data();
    m.surfmesh.data_svector3f = b->base[2].data();
    m.surfmesh.data_tvector3f = b->base[3].data();
}

void BM_SkeletalSkinning(benchmark::State &state)
{
    static const bool ready = [] {
        Memory_Init();
        return true;
    }();
    (void)ready;
    benchskeleton_t b;
    Bench_MakeSkeleton(&b);
    std::vector<float> out[4], copy[4];
    for (int s = 0; s < 4; s++) {
        out[s].resize(b.base[s].size());
        copy[s].resize(b.base[s].size());
    }
    const frameblend_t blend[MAX_FRAMEBLENDS] = {{0, 0.7f}, {1, 0.3f}};
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> generic{}, sse{}, memcopy{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        Mod_Skeletal_AnimateMeshGeneric(&b.model, blend, nullptr, out[0].data(), out[1].data(), out[2].data(),
                                        out[3].data());
        benchmark::DoNotOptimize(out[0].data());
        const auto t1 = clock::now();
        Mod_Skeletal_AnimateMeshSSE(&b.model, blend, nullptr, out[0].data(), out[1].data(), out[2].data(),
                                    out[3].data());
        benchmark::DoNotOptimize(out[0].data());
        const auto t2 = clock::now();
        for (int s = 0; s < 4; s++)
            std::memcpy(copy[s].data(), out[s].data(), out[s].size() * sizeof(float));
        benchmark::DoNotOptimize(copy[0].data());
        const auto t3 = clock::now();
        generic += t1 - t0;
        sse += t2 - t1;
        memcopy += t3 - t2;
    }
    Mod_Skeletal_FreeScratch();
    const double runs = double(state.iterations());
    state.counters["generic_ms"] = generic.count() / runs;
    state.counters["sse_ms"] = sse.count() / runs;
    state.counters["memcpy_ms"] = memcopy.count() / runs;
    state.counters["generic_to_memcpy"] = generic.count() / memcopy.count();
    state.counters["sse_to_memcpy"] = sse.count() / memcopy.count();
    state.counters["sse_to_generic"] = sse.count() / generic.count();
}
BENCHMARK(BM_SkeletalSkinning)->Unit(benchmark::kMillisecond);

// The fixtures at 2,500 box copies: 20,000 vertices; the PSK with three
// weights a vertex (60,000 raw weights).
skelfixture_file_t Bench_SkeletalFile(int format)
{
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
    const char *const names[] = {"models/bench.hrn", "models/bench.vxm", "models/bench.psk", "models/bench.itm"};
    const char *const name = names[state.range(0)];
    std::filesystem::create_directories(BenchMaps_GameDirectory() + "models");
    PackFixture_WriteFile(BenchMaps_GameDirectory() + name, Bench_SkeletalFile(int(state.range(0))).bytes);
    model_t *mod = Mod_ForName(name, nullptr);
    // The geometry as a dedicated server builds it: no skin images to look for.
    const auto state_before = cls.state;
    cls.state = CA_DEDICATED;
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> load{}, read{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        std::int64_t size = 0;
        unsigned char *bytes = FS_LoadVirtualFile(name, temp_pool, true, &size);
        benchmark::DoNotOptimize(bytes);
        const auto t1 = clock::now();
        const mod_loaderrow_t *row = Mod_ChooseLoader(name, bytes, size);
        mod->mempool = Mem_AllocPool(name, 0, nullptr);
        loadmodel = mod;
        row->load(mod, bytes, bytes + size);
        benchmark::DoNotOptimize(mod->surfmesh.data_vertex3f);
        const auto t2 = clock::now();
        if (mod->surfmesh.num_vertices != BENCH_VERTICES)
            state.SkipWithError("the model did not load");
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
