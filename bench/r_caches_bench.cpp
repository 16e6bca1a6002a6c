// r_caches_bench.cpp - the renderer's caches beside their peers in the same
// run: skin-frame lookups of 10,000 cached names beside std::unordered_map;
// R_SkinFrame_LoadBGRA of 256 x 256 on Mesa beside bare R_LoadTexture2D, and
// its repeated hit beside CRC16_Block alone; the mesh queue's 100,000 entries
// beside std::sort by distance; the animation cache over 256 entities of the
// benchmark skeleton beside the model's skinning (CPU) or the bone matrices
// and a copy of the block (GPU).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_skeleton.h"
#include "client/client.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/r_animcache.h"
#include "render/r_bufferdata.h"
#include "render/r_entity.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_meshqueue.h"
#include "render/r_skinframe.h"
#include "render/r_view.h"

namespace {

using clock_type = std::chrono::steady_clock;
using ms_t = std::chrono::duration<double, std::milli>;

// The renderer's pools, the texture module on the path, and the skin-frame
// store; everything goes again with the object.
class benchrenderer_t {
public:
    // Memory comes up first, then the pools, then the variables and the texture module. The
    // skin-frame store is reset last, when the pools and built-in textures exist.
    explicit benchrenderer_t(int path)
    {
        Memory_Init();
        cls.state = CA_DISCONNECTED;
        cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        for (cvar_t *var : {&r_transparent_sortarraysize, &r_transparent_sortmindist, &r_transparent_sortmaxdist,
                            &r_transparent_useplanardistance, &r_framedatasize, &r_buffermegs_vertex,
                            &r_buffermegs_index16, &r_buffermegs_index32, &r_buffermegs_uniform})
            Cvar_RegisterVariable(var);
        TextureModule_Start(path);
        // Tells whether the requested path was really reached. The benchmarks that need GL skip
        // themselves when it is false; the two that pass 3 never read it.
        ok = vid.renderpath == path;
        TextureModule_MakeBuiltins();
        R_SkinFrame_ResetStore();
    }
    // Takes things down in the reverse direction: whatever may hold textures or buffers goes while
    // the texture module still runs. The guard member restores the engine state after this body.
    ~benchrenderer_t()
    {
        R_FrameData_FreeAll();
        R_BufferData_FreeAll();
        R_SkinFrame_FreeStore();
        TextureModule_FreeBuiltins();
        TextureModule_Stop();
    }
    bool ok = false;
private:
    enginestate_guard_t engine_state;      // first made, last gone
};

// Turns two summed times into means and a ratio. Sums of 30 and 10 ms over 5 iterations give 6, 2
// and 3; a ratio above 1 means that ours took longer. The peer's time must not be zero.
void Bench_Ratio(benchmark::State &state, const char *ours, ms_t a, const char *peer, ms_t b)
{
    const double runs = double(state.iterations());
    state.counters[std::string(ours) + "_ms"] = a.count() / runs;
    state.counters[std::string(peer) + "_ms"] = b.count() / runs;
    state.counters[std::string(ours) + "_to_" + peer] = a.count() / b.count();
}

// Looks up each cached name once per iteration in both stores, so both sides do 10,000 hits and no
// inserts.
void BM_SkinFrameFindOrCreate(benchmark::State &state)
{
    benchrenderer_t renderer(3);
    constexpr int count = 10000;
    std::vector<std::string> names;
    std::unordered_map<std::string, skin_frame_t *> peer;
    for (int i = 0; i < count; ++i) {
        // Both factors are prime, so the 10,000 numbers are all different yet out of order: i = 13
        // gives 102,947 % 100,003 = 2,944. The largest product, about 79 million, still fits an
        // int.
        names.push_back("textures/bench/wall" + std::to_string(i * 7919 % 100003));
        skin_frame_t *frame = R_SkinFrame_FindOrCreate(names.back().c_str(), 0, 0, 0, 0, true);
        frame->base_texture = r_texture_white;     // as if loaded: a hit returns at once
        peer[names.back()] = frame;
    }
    ms_t ours{}, theirs{};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        // The last argument is false here, as the names were all added above and nothing should be
        // created while timing.
        for (const std::string &name : names)
            benchmark::DoNotOptimize(R_SkinFrame_FindOrCreate(name.c_str(), 0, 0, 0, 0, false));
        const auto t1 = clock_type::now();
        for (const std::string &name : names)
            benchmark::DoNotOptimize(peer.find(name)->second);
        const auto t2 = clock_type::now();
        ours += t1 - t0;
        theirs += t2 - t1;
    }
    Bench_Ratio(state, "findorcreate", ours, "unordered_map", theirs);
}
BENCHMARK(BM_SkinFrameFindOrCreate)->Unit(benchmark::kMillisecond);

// Times four things on the same pixels: a forced reload, a bare texture load, a repeated load that
// hits, and the checksum alone.
void BM_SkinFrameLoadBGRA(benchmark::State &state)
{
    benchrenderer_t renderer(RP_GL20);
    if (!renderer.ok) {
        state.SkipWithError("no Mesa context");
        return;
    }
    constexpr int side = 256;
    std::vector<unsigned char> pixels(std::size_t(side) * side * 4);
    // Takes bits 24 to 31 of the product, which vary from byte to byte: i = 1 gives 158 and i = 2
    // gives 60. The wider product of a 64-bit size_t changes nothing in those bits.
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    // Creates the frame before timing, so that even the first forced load is a reload of an
    // existing name.
    R_SkinFrame_LoadBGRA("skins/bench", 0, pixels.data(), side, side, false);
    ms_t load{}, bare{}, hit{}, crc{};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        benchmark::DoNotOptimize(
            R_SkinFrame_LoadBGRA("skins/bench", SKINFRAME_FORCERELOAD, pixels.data(), side, side, false));
        const auto t1 = clock_type::now();
        rtexture_t *t = R_LoadTexture2D(r_main_texturepool, "skins/bare", side, side, pixels.data(), TEXTYPE_BGRA,
                                        0, -1, nullptr);
        const auto t2 = clock_type::now();
        // Freed between two clock readings that no sum uses, so the peer is charged for loading
        // only, and textures do not pile up.
        R_FreeTexture(t);
        const auto t3 = clock_type::now();
        // Same name, size and pixels but no forced reload, so this measures recognising unchanged
        // data.
        benchmark::DoNotOptimize(R_SkinFrame_LoadBGRA("skins/bench", 0, pixels.data(), side, side, false));
        const auto t4 = clock_type::now();
        benchmark::DoNotOptimize(CRC16_Block(pixels.data(), pixels.size()));
        const auto t5 = clock_type::now();
        load += t1 - t0;
        bare += t2 - t1;
        hit += t4 - t3;
        crc += t5 - t4;
    }
    Bench_Ratio(state, "loadbgra", load, "loadtexture2d", bare);
    Bench_Ratio(state, "hit", hit, "crc16", crc);
}
BENCHMARK(BM_SkinFrameLoadBGRA)->Unit(benchmark::kMillisecond);

// Stands in for a surface renderer, so the queue's own work dominates. It reads the last surface
// index, so count must be at least 1.
void Bench_EmptyDraw(const void *, const rt_light_t *, int count, const int *surfaces)
{
    benchmark::DoNotOptimize(surfaces[count - 1]);
}

void BM_MeshQueue(benchmark::State &state)
{
    benchrenderer_t renderer(3);
    constexpr int count = 100000;
    struct entry_t {
        float centre[3];
        const void *entity;
        int surface;
        float distance;
    };
    // A fixed seed gives the same entries in each run of the program.
    std::mt19937 random(64);
    std::uniform_real_distribution<float> coordinate(-4000, 4000);
    std::vector<entry_t> entries(count);
    // Only the addresses matter: they serve as 16 distinct entities, and Bench_EmptyDraw never
    // looks at the pointer.
    static const char entities[16] = {};
    for (int i = 0; i < count; ++i) {
        entry_t &e = entries[std::size_t(i)];
        e = {{coordinate(random), coordinate(random), coordinate(random)}, &entities[random() % 16], i, 0};
        // Worked out before timing, so the peer's sort compares finished distances.
        e.distance = std::sqrt(e.centre[0] * e.centre[0] + e.centre[1] * e.centre[1] + e.centre[2] * e.centre[2]);
    }
    std::vector<entry_t> sorted;
    ms_t ours{}, theirs{};
    for (auto _ : state) {
        const auto t0 = clock_type::now();
        // Emptied first in each pass, so the entries of the last one are not drawn again. Reset,
        // queueing and drawing are all in the queue's time.
        MeshQueue_Reset();
        for (const entry_t &e : entries)
            MeshQueue_QueueTransparentDraw(1, e.centre, Bench_EmptyDraw, e.entity, e.surface, nullptr);
        MeshQueue_DrawAll();
        const auto t1 = clock_type::now();
        // Sorting a fresh copy keeps the input unsorted in each pass; a vector sorted already
        // would flatter the peer. The copy is part of the peer's time.
        sorted = entries;
        // Farthest first, the order in which transparent surfaces are blended.
        std::sort(sorted.begin(), sorted.end(), [](const entry_t &a, const entry_t &b) { return a.distance > b.distance; });
        benchmark::DoNotOptimize(sorted.data());
        const auto t2 = clock_type::now();
        ours += t1 - t0;
        theirs += t2 - t1;
    }
    Bench_Ratio(state, "meshqueue", ours, "std_sort", theirs);
}
BENCHMARK(BM_MeshQueue)->Unit(benchmark::kMillisecond);

// Gives the model a Draw that is not null and does nothing.
void Bench_NoDraw(render_entity_t *)
{
}

// 256 visible entities of the benchmark skeleton; gpu: skinned by the shaders.
void BM_AnimCachePrepareVisibleEntities(benchmark::State &state)
{
    // The two registered arguments select the case: 0 skins on the CPU, 1 leaves the vertices to
    // the shaders and prepares bones only.
    const bool gpu = state.range(0) != 0;
    benchrenderer_t renderer(RP_GL20);
    if (!renderer.ok) {
        state.SkipWithError("no Mesa context");
        return;
    }
    benchskeleton_t b;
    Bench_MakeSkeleton(&b);
    std::vector<std::uint8_t> indices(std::size_t(4) * BENCH_VERTICES);
    // The model keeps a bare pointer, so indices must live as long as the model is used.
    b.model.surfmesh.data_skeletalindex4ub = indices.data();
    b.model.surfmesh.isanimated = 1;
    b.model.Draw = Bench_NoDraw;
    // The same function that the CPU peer calls directly, so the difference between them is the
    // cache's own cost.
    b.model.AnimateVertices = Mod_Skeletal_AnimateVertices;
    constexpr int count = 256;
    std::vector<render_entity_t> ents(count);
    std::vector<render_entity_t *> list;
    for (int i = 0; i < count; ++i) {
        ents[std::size_t(i)].model = &b.model;
        // Each entity gets its own pose, so no two share a result. The weights always add up to 1:
        // entity 255 has about 0.749 and 0.251.
        ents[std::size_t(i)].blended_frames[0] = {0, 0.5f + float(i) / 1024};
        ents[std::size_t(i)].blended_frames[1] = {1, 0.5f - float(i) / 1024};
        list.push_back(&ents[std::size_t(i)]);
    }
    std::vector<unsigned char> visible(count, 1);
    // The scene takes pointers to vectors local to this function, which is why they are cleared
    // again at the end.
    r_refdef.scene.entity_list = list.data();
    r_refdef.scene.entity_count = count;
    r_refdef.entity_visible = visible.data();
    r_refdef.vis_entity_capacity = count;
    r_gpuskeletal = gpu;
    // Set before the first frame begins. Four arrays of three floats for 20,000 vertices and 256
    // entities come to 245,760,000 bytes a frame on the CPU path.
    Cvar_SetQuick(&r_framedatasize, "300");
    const std::size_t floats = std::size_t(3) * BENCH_VERTICES;
    // One set of outputs is overwritten by each entity in turn, so the peer needs far less memory
    // than the cache does.
    std::vector<float> out[4];
    for (auto &o : out)
        o.resize(floats);
    std::vector<float> block(std::size_t(12) * BENCH_BONES), copy(block.size());
    ms_t ours{}, theirs{};
    for (auto _ : state) {
        // Both frames begin outside the timed span, before the cache asks for space.
        R_FrameData_BeginFrame();
        R_BufferData_BeginFrame();
        const auto t0 = clock_type::now();
        // Without this the entities would still count as prepared, and later passes would time
        // almost nothing.
        R_AnimCache_ClearAll();
        R_AnimCache_PrepareVisibleEntities();
        const auto t1 = clock_type::now();
        for (const render_entity_t &e : ents) {
            if (gpu) {
                // The peer for shader skinning does what the cache cannot avoid: building 64
                // matrices of 12 floats and moving those 3,072 bytes once.
                Mod_Skeletal_BuildTransforms(&b.model, e.blended_frames, nullptr, nullptr, block.data());
                std::memcpy(copy.data(), block.data(), block.size() * sizeof(float));
                benchmark::DoNotOptimize(copy.data());
            } else {
                Mod_Skeletal_AnimateVertices(&b.model, e.blended_frames, nullptr, out[0].data(), out[1].data(),
                                             out[2].data(), out[3].data());
                benchmark::DoNotOptimize(out[0].data());
            }
        }
        const auto t2 = clock_type::now();
        ours += t1 - t0;
        theirs += t2 - t1;
    }
    Bench_Ratio(state, "animcache", ours, gpu ? "bones_and_memcpy" : "animatevertices", theirs);
    // Globals are put back to empty while the vectors still exist, so nothing that runs later can
    // follow a pointer into them.
    r_gpuskeletal = 0;
    r_refdef.scene.entity_list = nullptr;
    r_refdef.scene.entity_count = 0;
    r_refdef.entity_visible = nullptr;
    r_refdef.vis_entity_capacity = 0;
    Mod_Skeletal_FreeScratch();
}
// Three iterations are enough for 256 entities a pass, and the fixed count avoids trial runs that
// would start the renderer again.
BENCHMARK(BM_AnimCachePrepareVisibleEntities)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
