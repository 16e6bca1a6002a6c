// r_batchdynamic_bench.cpp - the dynamic batch's own work: CPU skinning of
// 20,000 vertices with 64 bones beside the mesh's SSE skinning of the same
// pose, and dynamic preparation of a 50,232-face map in runs of 64 surfaces,
// copied alone and with a wave deformation, beside memcpy of the same bytes.
#include "render/r_batchdynamic.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench_maps.h"
#include "bench_skeleton.h"
#include "core/cvar.h"
#include "models/model_shared.h"
#include "models/model_skeletal.h"
#include "render/gl_rmain.h"
#include "render/r_batch.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_surfstate.h"

namespace {

using bench_clock = std::chrono::steady_clock;
using bench_ms = std::chrono::duration<double, std::milli>;

// The skeleton's four-bone blends as per-vertex bone indices and weights.
void BenchBatch_BoneBytes(const benchskeleton_t &b, std::vector<std::uint8_t> *indices,
                          std::vector<std::uint8_t> *weights)
{
    // Appends in the order of the blends, so blend k has its four indices and its four weights at
    // bytes 4k to 4k + 3 of the two arrays.
    for (const skeletal_blend_t &blend : b.blends) {
        indices->insert(indices->end(), blend.index, blend.index + 4);
        weights->insert(weights->end(), blend.influence, blend.influence + 4);
    }
}

// Times two ways of skinning one pose, each including the work of making the bone matrices, and
// reports their mean times and ratio.
void BM_BatchSkinOnCPU(benchmark::State &state)
{
    BenchMaps_GameDirectory();             // the engine's memory, started once for every benchmark
    benchskeleton_t b;
    Bench_MakeSkeleton(&b);
    std::vector<std::uint8_t> indices, weights;
    BenchBatch_BoneBytes(b, &indices, &weights);
    std::vector<float> batch[4], out[4];
    // The index s runs over positions, normals, svectors and tvectors in that order, here and in
    // the copies below.
    for (int s = 0; s < 4; ++s) {
        batch[s].resize(b.base[s].size());
        out[s].resize(b.base[s].size());
    }
    // Twelve floats a bone, a matrix of three rows by four.
    std::vector<float> bones(12 * std::size_t(BENCH_BONES));
    // The weights add up to 1, and the entries not listed are zero.
    const frameblend_t blend[MAX_FRAMEBLENDS] = {{0, 0.7f}, {1, 0.3f}};
    // The loop points r_surface at vectors local to this function, so the old state has to be back
    // before they are destroyed.
    const surface_state_t saved = r_surface;
    bench_ms cpu{}, sse{};
    for (auto _ : state) {
        // The batch's side: the pose's bone block, the copied arrays, the skinning.
        const auto t0 = bench_clock::now();
        // Counted in the batch's time because the SSE call is given the frame blend too and has to
        // work out the pose itself.
        Mod_Skeletal_BuildTransforms(&b.model, blend, nullptr, nullptr, bones.data());
        // Each pass must start from the base pose. Without a fresh copy, arrays that were already
        // skinned would be skinned again.
        for (int s = 0; s < 4; ++s)
            std::memcpy(batch[s].data(), b.base[s].data(), b.base[s].size() * sizeof(float));
        // R_Batch_SkinOnCPU takes no arguments: count, arrays and bones all reach it through
        // r_surface. They are set again in each pass, so nothing left there by the last one
        // matters.
        r_surface.batch_vertex_count = BENCH_VERTICES;
        r_surface.batch_positions = {batch[0].data()};
        r_surface.batch_normals = {batch[1].data()};
        r_surface.batch_svectors = {batch[2].data()};
        r_surface.batch_tvectors = {batch[3].data()};
        r_surface.batch_bone_indices = {indices.data()};
        r_surface.batch_bone_weights = {weights.data()};
        r_surface.batch_bone_transforms = {bones.data()};
        r_surface.batch_bone_transform_count = BENCH_BONES;
        R_Batch_SkinOnCPU();
        benchmark::DoNotOptimize(batch[0].data());
        const auto t1 = bench_clock::now();
        // Writes to its own output arrays and so needs no copy beforehand.
        Mod_Skeletal_AnimateMeshSSE(&b.model, blend, nullptr, out[0].data(), out[1].data(), out[2].data(),
                                    out[3].data());
        benchmark::DoNotOptimize(out[0].data());
        const auto t2 = bench_clock::now();
        cpu += t1 - t0;
        sse += t2 - t1;
    }
    r_surface = saved;
    Mod_Skeletal_FreeScratch();
    const double runs = double(state.iterations());
    state.counters["batch_ms"] = cpu.count() / runs;
    state.counters["sse_ms"] = sse.count() / runs;
    // Both totals cover the same passes, so their ratio is also that of the two means.
    state.counters["batch_to_sse"] = cpu.count() / sse.count();
}
BENCHMARK(BM_BatchSkinOnCPU)->Unit(benchmark::kMillisecond);

// Lives as long as the program, because r_surface is pointed at its entity and material while
// batches are prepared.
struct benchbatch_map_t {
    model_t *world = nullptr;
    render_entity_t entity;
    texture_t material;
    std::vector<const model_surface_t *> surfaces;
};

// Fills the static map on the first successful call and hands out the same one later. After a
// failed load world is still null, so the caller gets null and the next call tries again.
benchbatch_map_t *BenchBatch_Map()
{
    static benchbatch_map_t map;
    if (map.world)
        return &map;
    // The same map as the fast and copied batches' benchmark: loaded once.
    map.world = BenchMaps_LoadZ1(Z1Map_RoomGrid(92, 91), Z1MAP_BSP2, "batchgrid", false);
    if (!map.world)
        return nullptr;
    // Another benchmark in the same program may have registered the renderer's variables already.
    if (!Cvar_FindVar(r_framedatasize.name))
        R_Main_RegisterVariables();
    // Set before the frame begins, so that the frame data is started with this size.
    Cvar_SetQuick(&r_framedatasize, "64");
    R_FrameData_BeginFrame();
    // Kept in map order, so that 64 neighbours in the vector form one contiguous run.
    for (int i = 0; i < map.world->nummodelsurfaces; ++i)
        map.surfaces.push_back(&map.world->data_surfaces[map.world->firstmodelsurface + i]);
    // The wave stays in the material for both timed passes; r_deformvertexes decides whether it
    // has an effect.
    map.material.deforms[0] = {.deform = Z3DEFORM_WAVE, .parms = {64}, .wavefunc = 4, .waveparms = {0, 2, 0, 1}};
    map.entity.model = map.world;
    return &map;
}

constexpr int BENCHBATCH_RUN = 64;
// These three arrays are what Bench_MemcpyPass's counterpart below copies for each vertex: 12, 12
// and 8 bytes.
constexpr int BENCHBATCH_NEED = BATCH_WANT_VERTEX | BATCH_WANT_NORMAL | BATCH_WANT_TEXCOORD;

// One pass over every run: its milliseconds; the vertices it prepared in vertices.
double BenchBatch_Pass(benchbatch_map_t *map, long long *vertices)
{
    // Done before the clock starts, so only the preparation is timed.
    R_FrameData_BeginFrame();
    *vertices = 0;
    const auto start = bench_clock::now();
    const int count = int(map->surfaces.size());
    // The last run may be short: with 50,232 surfaces it starts at 50,176 and takes the 56 that
    // are left.
    for (int i = 0; i < count; i += BENCHBATCH_RUN) {
        R_Batch_PrepareVertices(BENCHBATCH_NEED, std::min(BENCHBATCH_RUN, count - i), map->surfaces.data() + i);
        *vertices += r_surface.batch_vertex_count;
    }
    benchmark::DoNotOptimize(r_surface.batch_positions.data);
    return bench_ms(bench_clock::now() - start).count();
}

// The bytes the dynamic copy writes, moved by memcpy from the model's arrays.
double BenchBatch_MemcpyPass(const benchbatch_map_t *map, std::vector<unsigned char> *scratch)
{
    const model_mesh_t &mesh = map->world->surfmesh;
    const auto start = bench_clock::now();
    // Runs on through the whole scratch buffer, which must therefore hold every surface's data one
    // after another.
    unsigned char *out = scratch->data();
    for (const model_surface_t *s : map->surfaces) {
        const std::size_t v = std::size_t(s->num_vertices), f = std::size_t(s->num_firstvertex);
        // Captures out by reference, so each copy lands right behind the one before it.
        const auto copy = [&](const void *from, std::size_t bytes) {
            std::memcpy(out, from, bytes);
            out += bytes;
        };
        // Offsets count floats and sizes count bytes. A surface of 4 vertices and 2 triangles
        // moves 48 + 48 + 32 + 24 = 152 bytes.
        copy(mesh.data_vertex3f + 3 * f, 12 * v);
        copy(mesh.data_normal3f + 3 * f, 12 * v);
        copy(mesh.data_texcoordtexture2f + 2 * f, 8 * v);
        copy(mesh.data_element3i + 3 * std::size_t(s->num_firsttriangle), 12 * std::size_t(s->num_triangles));
    }
    benchmark::DoNotOptimize(scratch->data());
    return bench_ms(bench_clock::now() - start).count();
}

void BM_BatchDynamicPreparation(benchmark::State &state)
{
    benchbatch_map_t *map = BenchBatch_Map();
    if (!map) {
        state.SkipWithError("the grid map did not load");
        return;
    }
    const surface_state_t saved = r_surface;
    R_SurfState_ActivateModelEntity(&map->entity, true, false, false);
    r_surface.current_texture = &map->material;
    const model_mesh_t &mesh = map->world->surfmesh;
    // 32 bytes a vertex and 12 a triangle, exactly what the memcpy pass writes when each vertex
    // and triangle belongs to one surface.
    std::vector<unsigned char> scratch(std::size_t(mesh.num_vertices) * 32 + std::size_t(mesh.num_triangles) * 12);
    bench_ms copied{}, waved{}, memcopy{};
    long long vertices = 0;
    for (auto _ : state) {
        // Dynamic by the debugging switch alone: the copy; then by the wave.
        Cvar_SetQuick(&r_deformvertexes, "0");
        Cvar_SetQuick(&r_batch_debugdynamicvertexpath, "1");
        copied += bench_ms(BenchBatch_Pass(map, &vertices));
        // The two switches change places between the passes, so each pass is dynamic for one
        // reason only. Both are set again in each iteration, as this half leaves them reversed.
        Cvar_SetQuick(&r_deformvertexes, "1");
        Cvar_SetQuick(&r_batch_debugdynamicvertexpath, "0");
        waved += bench_ms(BenchBatch_Pass(map, &vertices));
        memcopy += bench_ms(BenchBatch_MemcpyPass(map, &scratch));
    }
    // The static map stays valid, but other benchmarks must not find its entity and material still
    // active.
    r_surface = saved;
    const double runs = double(state.iterations());
    // The count of one pass, not a sum, since BenchBatch_Pass starts it from zero.
    state.counters["vertices"] = double(vertices);
    state.counters["copy_ms"] = copied.count() / runs;
    state.counters["wave_ms"] = waved.count() / runs;
    state.counters["memcpy_ms"] = memcopy.count() / runs;
    // The total time is in milliseconds: 200,000 vertices over 10 runs in 500 ms would give
    // 4,000,000 a second.
    state.counters["wave_vertices_per_s"] = double(vertices) * runs / (waved.count() / 1000);
    state.counters["copy_to_memcpy"] = copied.count() / memcopy.count();
    state.counters["wave_to_memcpy"] = waved.count() / memcopy.count();
}
// With no fixed count the library may call the function several times to find one, and the static
// map saves loading the grid each time.
BENCHMARK(BM_BatchDynamicPreparation)->Unit(benchmark::kMillisecond);

}  // namespace
