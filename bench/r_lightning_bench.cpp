// r_lightning_bench.cpp - 1,000 lightning beams appended to the particle
// mesh, beside the 12,000 bare Mod_Mesh_IndexForVertex calls of the same
// corners (and their triangles) into the same mesh, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench_maps.h"
#include "client/cl_meshentities.h"
#include "models/model_procmesh.h"
#include "render/gl_rmain.h"
#include "render/r_lightning.h"
#include "render/r_modules.h"
#include "render/r_skinframe.h"

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr int BENCH_BEAMS = 1000;

void Bench_LightningOnce()
{
    // The library may call the benchmark function several times while it settles on an iteration
    // count; a static initialiser runs this setup just once per process.
    static const bool started = [] {
        BenchMaps_GameDirectory();
        R_SkinFrame_ResetStore();
        R_LightningBeams_Init();
        // The module's start is reached through the table by name. Entries may have a null name,
        // which strcmp must not be given.
        for (const render_module_t &m : r_modules)
            if (m.name && !std::strcmp(m.name, "R_LightningBeams"))
                m.start();
        return true;
    }();
    (void)started;
}

void BM_LightningBeams(benchmark::State &state)
{
    Bench_LightningOnce();
    model_t *mesh = &cl_meshentitymodels[MESH_PARTICLES];
    // Made anew on each call of this function and released at its end.
    Mod_Mesh_Create(mesh, "MESH_PARTICLES");
    // The eye is global state: it is raised above the beams, which lie between heights 0 and 40,
    // and put back to 0 at the end.
    r_refdef.view.eye[2] = 200;
    std::vector<float> starts, ends;
    for (int i = 0; i < BENCH_BEAMS; ++i) {
        // Beams start on a grid 32 wide with a spacing of 20, and all run in the same direction:
        // beam 33 goes from (20, 20, 0) to (320, 70, 40).
        starts.insert(starts.end(), {float(i % 32) * 20, float(i / 32) * 20, 0});
        ends.insert(ends.end(), {float(i % 32) * 20 + 300, float(i / 32) * 20 + 50, 40});
    }
    // The corners the beams make, read back from one filled mesh.
    for (int i = 0; i < BENCH_BEAMS; ++i)
        R_LightningBeam_Add(&starts[std::size_t(i) * 3], &ends[std::size_t(i) * 3]);
    const model_mesh_t &m = mesh->surfmesh;
    const int vertices = m.num_vertices;
    // These must be copies, because the loop resets and refills the mesh whose arrays they come
    // from.
    const std::vector<float> vertex3f(m.data_vertex3f, m.data_vertex3f + vertices * 3),
        normal3f(m.data_normal3f, m.data_normal3f + vertices * 3),
        texcoord2f(m.data_texcoordtexture2f, m.data_texcoordtexture2f + vertices * 2);
    std::chrono::duration<double> ours{}, bare{};
    for (auto _ : state) {
        // Both sides start from an emptied mesh, and both resets stay outside the clock readings.
        Mod_Mesh_Reset(mesh);
        const auto t0 = bench_clock::now();
        for (int i = 0; i < BENCH_BEAMS; ++i)
            R_LightningBeam_Add(&starts[std::size_t(i) * 3], &ends[std::size_t(i) * 3]);
        const auto t1 = bench_clock::now();
        Mod_Mesh_Reset(mesh);
        const auto t2 = bench_clock::now();
        model_surface_t *surf = Mod_Mesh_AddSurface(mesh, &r_lightning_builtintexture);
        // Every four vertices form one quad, so 12,000 vertices give 3,000 quads and 6,000
        // triangles.
        for (int v = 0; v < vertices; v += 4) {
            int corner[4];
            for (int c = 0; c < 4; ++c) {
                const int k = v + c;
                corner[c] = Mod_Mesh_IndexForVertex(mesh, surf, vertex3f[k * 3], vertex3f[k * 3 + 1],
                                                    vertex3f[k * 3 + 2], normal3f[k * 3], normal3f[k * 3 + 1],
                                                    normal3f[k * 3 + 2], texcoord2f[k * 2], texcoord2f[k * 2 + 1], 0,
                                                    0, 1, 1, 1, 1);
            }
            // The triangles use the indices handed back by the mesh, not v + c, since the mesh
            // decides where a corner is stored.
            Mod_Mesh_AddTriangle(mesh, surf, corner[0], corner[1], corner[2]);
            Mod_Mesh_AddTriangle(mesh, surf, corner[0], corner[2], corner[3]);
        }
        const auto t3 = bench_clock::now();
        ours += t1 - t0;
        bare += t3 - t2;
    }
    // Both rates are counted in beams, as the bare side adds the corners of the same 1,000.
    const double total = double(BENCH_BEAMS) * double(state.iterations());
    state.counters["beams_per_s"] = total / ours.count();
    state.counters["bare_beams_per_s"] = total / bare.count();
    state.counters["ours_to_bare_time"] = ours.count() / bare.count();
    state.counters["vertices_per_frame"] = vertices;
    Mod_Mesh_Release(mesh);
    r_refdef.view.eye[2] = 0;
}
BENCHMARK(BM_LightningBeams)->Unit(benchmark::kMicrosecond);

} // namespace
