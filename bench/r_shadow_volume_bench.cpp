// r_shadow_volume_bench.cpp - the capped shadow volume of a 50,000-triangle
// closed mesh whose half facing a point light is marked: output triangles per
// second, beside memcpy of the same output bytes. The argument is the tube's
// roughness in percent: 0 a smooth torus with one silhouette, 20 a bumpy one
// whose facing half is speckled with islands.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench_maps.h"
#include "fixtures/closedmesh_fixture.h"
#include "render/r_shadow_volume.h"

namespace {

// Times two jobs in one loop: building a capped shadow volume from a generated torus, and copying
// as many bytes as that build reports it produced. The mesh, its marks and the copied mark list
// are made once beforehand, so the loop measures only the prepare and build calls, then the
// memcpy. The output pointers are also taken before the loop, which relies on later prepare calls
// with the same counts leaving the arrays where they are. Each job adds to its own sum of seconds,
// and the counters divide the total triangles by those sums.
void BM_ShadowBuildCappedVolumeVersusMemcpy(benchmark::State &state)
{
    BenchMaps_LightEngine();
    const closedmesh_t mesh = ClosedMesh_Torus(250, 100, 200, 60, 72, float(state.range(0)) / 100);
    const float origin[3] = {900, 300, 400};
    const float mins[3] = {-2000, -2000, -2000}, maxs[3] = {2000, 2000, 2000};
    R_Shadow_ResetTriangleMarks(mesh.NumTriangles());
    R_Shadow_MarkVolumeTriangles(0, mesh.NumTriangles(), mesh.positions.data(), mesh.elements.data(), origin, nullptr,
                                 mins, maxs, mins, maxs);
    // Copied out of the shared r_shadow_volume state, so the loop's input is a list that the
    // prepare and build calls do not own.
    const std::vector<int> list(r_shadow_volume.marklist, r_shadow_volume.marklist + r_shadow_volume.nummarks);
    const int nummarked = int(list.size());
    R_Shadow_PrepareVolume(mesh.NumVertices(), nummarked, list.data());
    int *const outelements = r_shadow_volume.shadowelements;
    float *const outpositions = r_shadow_volume.shadowvertices;
    int triangles = 0, vertices = 0;
    std::vector<unsigned char> source, copy;
    double build = 0, memcpytime = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        R_Shadow_PrepareVolume(mesh.NumVertices(), nummarked, list.data());
        triangles = R_Shadow_BuildCappedVolume(mesh.elements.data(), mesh.neighbours.data(), mesh.positions.data(),
                                               &vertices, outelements, outpositions, 5000, origin, nullptr,
                                               nummarked, list.data());
        benchmark::DoNotOptimize(outelements);
        benchmark::DoNotOptimize(outpositions);
        build += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        // Three indices per triangle and three floats per vertex: with 4-byte types, 1000
        // triangles and 600 vertices make 12000 + 7200 = 19200 bytes.
        const std::size_t elementbytes = std::size_t(triangles) * 3 * sizeof(int);
        const std::size_t vertexbytes = std::size_t(vertices) * 3 * sizeof(float);
        // Sized outside both timed spans. The input is the same each time, so only the first
        // iteration should have to grow the buffers.
        source.resize(elementbytes + vertexbytes, 1);
        copy.resize(source.size());
        t0 = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), source.data(), elementbytes);
        std::memcpy(copy.data() + elementbytes, source.data() + elementbytes, vertexbytes);
        benchmark::DoNotOptimize(copy.data());
        memcpytime += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // Uses the last iteration's triangle count for all of them, which holds because every build
    // gets the same input.
    const double output = double(state.iterations()) * triangles;
    state.counters["marked"] = nummarked;
    state.counters["out_triangles"] = triangles;
    state.counters["triangles_per_s"] = output / build;
    state.counters["memcpy_triangles_per_s"] = output / memcpytime;
    state.counters["build_to_memcpy_time"] = build / memcpytime;
}
BENCHMARK(BM_ShadowBuildCappedVolumeVersusMemcpy)->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond);

} // namespace
