// mesh_bench.cpp - 50,000 procedural-mesh vertex look-ups a frame beside a
// std::unordered_map keyed on the same vertices, and triangle neighbours over
// 200,000 triangles beside one clock read a triangle (the throttled keep-alive).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "core/sys_shared.h"
#include "core/zone.h"
#include "models/model_mesh.h"
#include "models/model_procmesh.h"
#include "models/model_shared.h"

namespace {

using benchvertex_t = std::array<float, 14>;

// Hashes the bit patterns of all 14 floats in order. Keys that compare equal must also have equal
// bits; that holds here because the corners contain no negative zero.
struct benchvertexhash_t {
    std::size_t operator()(const benchvertex_t &v) const
    {
        std::size_t h = 0;
        for (float f : v) {
            std::uint32_t bits;
            std::memcpy(&bits, &f, sizeof(bits));
            h = h * 1000003u ^ bits;
        }
        return h;
    }
};

// The static initialiser runs once per process, so each benchmark can call this without starting
// memory twice.
void Bench_Init()
{
    static const bool ready = [] {
        Memory_Init();
        return true;
    }();
    (void)ready;
}

// The corners of a grid of quads, each inner vertex met by several corners.
std::vector<benchvertex_t> Bench_Corners(int count)
{
    // Quad i sits at column i % 100 and row (i / 100) % 100. For 50,000 corners that is 12,500
    // quads on a grid of 10,000, so the last 2,500 repeat the first 25 rows. Only 101 * 101 =
    // 10,201 vertices are distinct, and most look-ups find an existing one.
    std::vector<benchvertex_t> corners;
    const int side = 100;
    for (int i = 0; int(corners.size()) < count; i++) {
        const int x = i % side, y = (i / side) % side;
        for (const auto &[dx, dy] : {std::pair{0, 0}, {1, 0}, {1, 1}, {0, 1}}) {
            const float px = float(x + dx), py = float(y + dy);
            // The fractions derive from the position alone, so corners that meet at a point agree
            // in all 14 floats and count as one vertex.
            corners.push_back({px, py, 0, 0, 0, 1, px / side, py / side, 0, 0, 1, 1, 1, 1});
        }
    }
    corners.resize(std::size_t(count));
    return corners;
}

void BM_MeshIndexForVertex(benchmark::State &state)
{
    Bench_Init();
    const std::vector<benchvertex_t> corners = Bench_Corners(50000);
    model_t mesh;
    Mod_Mesh_Create(&mesh, "bench mesh");
    texture_t material = {};
    std::unordered_map<benchvertex_t, int, benchvertexhash_t> map;
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> ours{}, peer{};
    long long sum = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        // Both sides start over on each pass, and each pays for its own clearing inside its timed
        // span.
        Mod_Mesh_Reset(&mesh);
        model_surface_t *surf = Mod_Mesh_AddSurface(&mesh, &material);
        for (const benchvertex_t &v : corners)
            sum += Mod_Mesh_IndexForVertex(&mesh, surf, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
                                           v[10], v[11], v[12], v[13]);
        const auto t1 = clock::now();
        map.clear();
        // A new vertex gets the current map size as its index; a known one returns its old index.
        // The first quad gets 0, 1, 2, 3 and its right-hand neighbour 1, 4, 5, 2.
        for (const benchvertex_t &v : corners)
            sum += map.emplace(v, int(map.size())).first->second;
        const auto t2 = clock::now();
        ours += t1 - t0;
        peer += t2 - t1;
    }
    benchmark::DoNotOptimize(sum);
    Mod_UnloadModel(&mesh);
    const double runs = double(state.iterations());
    state.counters["indexforvertex_ms"] = ours.count() / runs;
    state.counters["unordered_map_ms"] = peer.count() / runs;
    // Below 1 means the mesh look-up was faster than the map.
    state.counters["indexforvertex_to_map"] = ours.count() / peer.count();
}
BENCHMARK(BM_MeshIndexForVertex)->Unit(benchmark::kMillisecond);

void BM_FindTriangleNeighbors(benchmark::State &state)
{
    Bench_Init();
    constexpr int triangles = 200000;
    // A grid mesh: two triangles a quad, most edges shared by two.
    const int side = 317;
    std::vector<int> elements;
    // 200,000 triangles need 100,000 quads, which fit in the 317 * 317 = 100,489 of the grid; the
    // last row used is only partly filled.
    for (int q = 0; int(elements.size()) < 3 * triangles; q++) {
        // A row has side + 1 = 318 vertices. Quad 0 has a = 0, b = 1, c = 318, d = 319, giving
        // triangles 0-1-319 and 0-319-318 that share the diagonal.
        const int x = q % side, y = q / side, a = y * (side + 1) + x, b = a + 1, c = a + side + 1, d = c + 1;
        elements.insert(elements.end(), {a, b, d, a, d, c});
    }
    elements.resize(std::size_t(3) * triangles);
    // One entry per triangle edge, hence the same length as the element list.
    std::vector<int> neighbors(elements.size());
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> ours{}, clockreads{};
    double sink = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        Mod_FindTriangleNeighbors(neighbors.data(), elements.data(), triangles);
        benchmark::DoNotOptimize(neighbors.data());
        const auto t1 = clock::now();
        // One clock read per triangle, so the ratio below compares the neighbour search with that
        // cost directly.
        for (int i = 0; i < triangles; i++)
            sink += System_RawTime();
        const auto t2 = clock::now();
        ours += t1 - t0;
        clockreads += t2 - t1;
    }
    benchmark::DoNotOptimize(sink);
    const double runs = double(state.iterations());
    state.counters["neighbors_ms"] = ours.count() / runs;
    state.counters["clock_reads_ms"] = clockreads.count() / runs;
    state.counters["neighbors_to_clock_reads"] = ours.count() / clockreads.count();
}
BENCHMARK(BM_FindTriangleNeighbors)->Unit(benchmark::kMillisecond);

} // namespace
