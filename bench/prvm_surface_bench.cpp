// prvm_surface_bench.cpp - a program's walk over every vertex of an animated
// 512-vertex rig through getsurfacepoint, which animates the model once into
// the VM's vertex cache, beside the same walk animating the model for every
// vertex (what the builtin would cost without the cache), in one run:
// vertices per second each way and how many times faster the cached walk is.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "core/fs.h"
#include "fixtures/harnest_fixture.h"
#include "fixtures/svprobe_fixture.h"
#include "models/model_shared.h"
#include "models/model_skeletal.h"
#include "server/sv_main.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_surface.h"

namespace {

constexpr int BENCH_RIG_COPIES = 64;       // 8 vertices each

struct bench_surfacescene_t {
    svprobe_t probe{[](progs_assembler_t &) {}};
    prvm_edict_t *ent = nullptr;
    model_t *model = nullptr;
};

// The rig in the level's game directory (beside the write directory), precached,
// and an entity halfway between its two poses.
bool BenchSurface_Build(bench_surfacescene_t *scene)
{
    const skelfixture_file_t file = SkelFixture_HARNEST({.copies = BENCH_RIG_COPIES});
    const std::filesystem::path path = std::filesystem::path(fs_writedir).parent_path() / "game/models/rig.hrn";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(file.bytes.data()), std::streamsize(file.bytes.size()));
    const int index = SV_ModelIndex("models/rig.hrn", 2);
    scene->model = SV_GetModelByIndex(index);
    if (!scene->model || !scene->model->AnimateVertices)
        return false;
    prvm_prog_t *prog = scene->probe.prog;
    scene->ent = PRVM_ED_Alloc(prog);
    PRVM_EdictField(prog, scene->ent, PRVM_FIELD_modelindex)->f = float(index);
    PRVM_EdictField(prog, scene->ent, PRVM_FIELD_frame)->f = 1;
    PRVM_EdictField(prog, scene->ent, PRVM_FIELD_frame1time)->f = PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f - 0.05f;
    PRVM_EdictField(prog, scene->ent, PRVM_FIELD_origin)->f = 30;
    return true;
}

// One getsurfacepoint call as a program makes it.
void BenchSurface_Point(prvm_prog_t *prog, int ent, int surface, int vertex)
{
    VM_Parm(prog, 0)->i = ent;
    VM_Parm(prog, 1)->f = float(surface);
    VM_Parm(prog, 2)->f = float(vertex);
    prog->argc = 3;
    VM_getsurfacepoint(prog);
}

void BM_SurfacePointWalkBesideReanimating(benchmark::State &state)
{
    // Built for each run and freed after it: the server holds one level at a time.
    const auto scenestore = std::make_unique<bench_surfacescene_t>();
    const bool built = BenchSurface_Build(scenestore.get());
    if (!built) {
        state.SkipWithError("the rig did not load");
        return;
    }
    prvm_prog_t *prog = scenestore->probe.prog;
    const model_t *model = scenestore->model;
    const int number = PRVM_NUM_FOR_EDICT(prog, scenestore->ent);
    const int vertices = model->surfmesh.num_vertices;
    std::vector<float> scratch[4];
    for (std::vector<float> &buffer : scratch)
        buffer.resize(3 * std::size_t(vertices));
    frameblend_t blend[MAX_FRAMEBLENDS] = {{0, 0.5f}, {1, 0.5f}};
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double> cachedtime{}, reanimatingtime{};
    double sink = 0;
    int walk = 0;
    for (auto _ : state) {
        const auto start = clock::now();
        // A cached walk: the pose changes once per walk, so the model animates once.
        PRVM_EdictField(prog, scenestore->ent, PRVM_FIELD_lerpfrac)->f = float(walk++ % 2) * 0.25f;
        for (int s = 0; s < model->nummodelsurfaces; s++)
            for (int v = 0; v < model->data_surfaces[model->firstmodelsurface + s].num_vertices; v++) {
                BenchSurface_Point(prog, number, s, v);
                sink += VM_Return(prog)->f;
            }
        const auto middle = clock::now();
        for (int s = 0; s < model->nummodelsurfaces; s++) {
            const model_surface_t &surface = model->data_surfaces[model->firstmodelsurface + s];
            for (int v = 0; v < surface.num_vertices; v++) {
                model->AnimateVertices(model, blend, nullptr, scratch[0].data(), scratch[1].data(), scratch[2].data(),
                                       scratch[3].data());
                sink += scratch[0][3 * std::size_t(surface.num_firstvertex + v)];
            }
        }
        const auto end = clock::now();
        cachedtime += middle - start;
        reanimatingtime += end - middle;
    }
    benchmark::DoNotOptimize(sink);
    Mod_Skeletal_FreeScratch();
    double walked = 0;
    for (int s = 0; s < model->nummodelsurfaces; s++)
        walked += model->data_surfaces[model->firstmodelsurface + s].num_vertices;
    walked *= double(state.iterations());
    const double cachedrate = walked / cachedtime.count(), reanimatingrate = walked / reanimatingtime.count();
    state.counters["cached_vertices_per_s"] = cachedrate;
    state.counters["reanimating_vertices_per_s"] = reanimatingrate;
    state.counters["cached_per_reanimating_rate"] = cachedrate / reanimatingrate;
    state.SetLabel("512-vertex rig, two surfaces; one pose change per walk");
}
BENCHMARK(BM_SurfacePointWalkBesideReanimating)->Unit(benchmark::kMillisecond);

} // namespace
