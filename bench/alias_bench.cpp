// alias_bench.cpp - morph animation of 5,000 vertices with two blends beside a
// copy of the output bytes, and box traces against a posed morph model
// (animated triangles) beside the BIH trace of the same model posed statically.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/zone.h"
#include "models/model_alias.h"
#include "models/model_collision.h"
#include "world/collision.h"

namespace {

// Each of the two output streams holds three floats a vertex, so 15,000 floats or 60,000 bytes for
// positions and as many for normals.
constexpr int BENCH_MORPHVERTICES = 5000;
// A side has 49 vertices placed 5 apart, so the largest coordinate is 240 and still fits a byte.
// 51 quads would just reach 255; more would wrap round.
constexpr int BENCH_GRID = 48;             // quads per side of the traced height field

// The model holds a bare pointer into the vector, so the vector must not grow after
// Bench_MakeMorph, and a copied struct would still point at the vertices of the first.
struct benchmorph_t {
    model_t model;
    std::vector<morph_vertex4_t> vertices;
};

// A two-frame morph model of count vertices of pseudo-random bytes.
void Bench_MakeMorph(benchmorph_t *b, int count)
{
    // The fixed seed gives the same vertices in each run, so that timings can be compared.
    std::mt19937 random(7);
    // Both frames lie back to back: frame 0 in the first count entries, frame 1 from index count
    // on.
    b->vertices.resize(2 * std::size_t(count));
    for (morph_vertex4_t &v : b->vertices)
        v = {{std::uint8_t(random()), std::uint8_t(random()), std::uint8_t(random())}, std::uint8_t(random() % 162)};
    model_t &m = b->model;
    m.surfmesh.num_vertices = count;
    m.surfmesh.num_morphframes = m.num_poses = 2;
    m.surfmesh.data_morphvertex4 = b->vertices.data();
    for (int k = 0; k < 3; k++) {
        m.morphscale[k] = 0.25f;
        m.morphtranslate[k] = -32;
    }
}

void BM_MorphAnimateVertices(benchmark::State &state)
{
    benchmorph_t b;
    Bench_MakeMorph(&b, BENCH_MORPHVERTICES);
    const std::size_t floats = 3 * std::size_t(BENCH_MORPHVERTICES);
    // copy has room for both streams, so the memcpy moves exactly as many bytes as the animation
    // writes.
    std::vector<float> vertex(floats), normal(floats), copy(2 * floats);
    // Frame 0 weighs 0.7 and frame 1 weighs 0.3, which sum to 1. Both weights are nonzero, so
    // neither frame drops out of the blend.
    const frameblend_t blend[MAX_FRAMEBLENDS] = {{0, 0.7f}, {1, 0.3f}};
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> animate{}, memcopy{};
    // The clock is read three times in an iteration to split animation from copy. The time the
    // library itself reports covers both parts together.
    for (auto _ : state) {
        const auto t0 = clock::now();
        Mod_Morph_AnimateVertices(&b.model, blend, nullptr, vertex.data(), normal.data(), nullptr, nullptr);
        // Marks the results as used before the second clock reading, so that the compiler cannot
        // drop the work or move it out of the timed span.
        benchmark::DoNotOptimize(vertex.data());
        benchmark::DoNotOptimize(normal.data());
        const auto t1 = clock::now();
        std::memcpy(copy.data(), vertex.data(), floats * sizeof(float));
        std::memcpy(copy.data() + floats, normal.data(), floats * sizeof(float));
        benchmark::DoNotOptimize(copy.data());
        const auto t2 = clock::now();
        animate += t1 - t0;
        memcopy += t2 - t1;
    }
    // The sums become means per iteration. The ratio needs no such division, because both sums
    // cover the same iterations.
    const double runs = double(state.iterations());
    state.counters["animate_ms"] = animate.count() / runs;
    state.counters["memcpy_ms"] = memcopy.count() / runs;
    state.counters["animate_to_memcpy"] = animate.count() / memcopy.count();
}
BENCHMARK(BM_MorphAnimateVertices)->Unit(benchmark::kMicrosecond);

// A height field of BENCH_GRID x BENCH_GRID quads whose frame 1 is frame 0 raised
// by 4 units, with its compiled frames and render-surface BIH.
struct benchgrid_t {
    // Its pointers aim at the other members of this struct, so a filled grid must stay where it is
    // and its vectors must keep their storage.
    model_t model;
    std::vector<morph_vertex4_t> vertices;
    std::vector<int> elements;
    std::vector<float> texcoords;
    texture_t texture;
    model_surface_t surface;
    // The one-entry surface order: the model's sorted list points here and names surface 0.
    int sorted = 0;
};

// Needs the memory system started, because it allocates a pool, and a fresh grid, because the
// elements are appended. The caller frees the model's pool.
void Bench_MakeGrid(benchgrid_t *g)
{
    // 49 x 49 makes 2,401 vertices a frame, 4,802 for both.
    const int side = BENCH_GRID + 1, count = side * side;
    g->vertices.resize(2 * std::size_t(count));
    g->texcoords.resize(2 * std::size_t(count));
    for (int f = 0; f < 2; f++)
        for (int y = 0; y < side; y++)
            for (int x = 0; x < side; x++) {
                // The wave adds at most 24 either way, so frame 0 stays within 40 to 88 and frame
                // 1 within 56 to 104, well inside a byte.
                const int height = 64 + int(24 * std::sin(x * 0.4) * std::cos(y * 0.3)) + 16 * f;
                // Frame, then row, then column: frame 1 at x 2, y 3 is entry 2401 + 3 * 49 + 2 =
                // 2550.
                g->vertices[std::size_t(f * count + y * side + x)] = {
                    {std::uint8_t(x * 5), std::uint8_t(y * 5), std::uint8_t(height)}, 0};
                // Both frames share one set of texture coordinates. The second pass over f writes
                // the same values again.
                g->texcoords[std::size_t(2 * (y * side + x))] = float(x) / BENCH_GRID;
                g->texcoords[std::size_t(2 * (y * side + x) + 1)] = float(y) / BENCH_GRID;
            }
    for (int y = 0; y < BENCH_GRID; y++)
        for (int x = 0; x < BENCH_GRID; x++) {
            // Corner a is at (x, y), b one step along x, c one row on, d opposite a. The first
            // quad gives triangles 0, 49, 1 and 1, 49, 50, which share the edge from b to c.
            const int a = y * side + x, b = a + 1, c = a + side, d = c + 1;
            // Wound so that (v0 - v1) x (v2 - v1) points up.
            for (int e : {a, c, b, b, c, d})
                g->elements.push_back(e);
        }
    model_t &m = g->model;
    std::snprintf(m.name, sizeof(m.name), "bench/grid");
    m.mempool = Mem_AllocPool("alias bench", 0, nullptr);
    m.surfmesh.num_vertices = count;
    m.surfmesh.num_triangles = 2 * BENCH_GRID * BENCH_GRID;
    m.surfmesh.num_morphframes = m.num_poses = 2;
    m.surfmesh.data_morphvertex4 = g->vertices.data();
    m.surfmesh.data_element3i = g->elements.data();
    m.surfmesh.data_texcoordtexture2f = g->texcoords.data();
    m.morphscale[0] = m.morphscale[1] = m.morphscale[2] = 1;
    m.AnimateVertices = Mod_Morph_AnimateVertices;
    g->texture.supercontents = SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE;
    g->texture.currentframe = &g->texture;
    m.num_textures = 1;
    m.data_textures = &g->texture;
    g->surface.texture = &g->texture;
    g->surface.num_triangles = m.surfmesh.num_triangles;
    g->surface.num_vertices = count;
    m.num_surfaces = m.nummodelsurfaces = 1;
    m.data_surfaces = &g->surface;
    m.sortedmodelsurfaces = &g->sorted;
    // Mod_Morph_CompileFrames takes no argument, so the model reaches it through this global. It
    // is cleared afterwards because the grid is a local of the benchmark and would leave the
    // pointer dangling.
    loadmodel = &m;
    Mod_Morph_CompileFrames();
    Mod_MakeCollisionBIH(&m, true, &m.collision_bih);
    loadmodel = nullptr;
}

void BM_AliasTraceAnimatedBesideBIH(benchmark::State &state)
{
    // The library may call this function several times while it settles the number of iterations.
    // The static makes the memory start-up run once, before the first pool is allocated.
    static const bool ready = [] {
        Memory_Init();
        return true;
    }();
    (void)ready;
    benchgrid_t g;
    Bench_MakeGrid(&g);
    model_t *mod = &g.model;
    std::mt19937 random(11);
    std::vector<std::array<float, 2>> drops(256);
    // Both coordinates fall in 5 to 234, so a box reaching 4 units to each side covers 1 to 238 at
    // most and stays over the field, which spans 0 to 240.
    for (auto &d : drops)
        d = {float(random() % 230) + 5, float(random() % 230) + 5};
    const float mins[3] = {-4, -4, -4}, maxs[3] = {4, 4, 4};
    // Frame 1 alone at full weight.
    const frameblend_t posed[MAX_FRAMEBLENDS] = {{1, 1}};
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> animated{}, bih{};
    // Counts hits of both loops together, so hits_per_run can reach 512: 256 drops traced twice.
    double hits = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (const auto &d : drops) {
            // A straight drop from well above the highest vertex to height 0, which is below the
            // lowest.
            const float start[3] = {d[0], d[1], 300}, end[3] = {d[0], d[1], 0};
            trace_t trace;
            Mod_Alias_TraceBox(mod, posed, nullptr, &trace, start, mins, maxs, end, SUPERCONTENTS_SOLID, 0, 0);
            hits += trace.fraction < 1;
        }
        const auto t1 = clock::now();
        for (const auto &d : drops) {
            const float start[3] = {d[0], d[1], 300}, end[3] = {d[0], d[1], 0};
            trace_t trace;
            // A fraction of 1 is the whole way without a hit; anything less is counted below as a
            // hit.
            trace.fraction = 1;
            Mod_BIH_TraceBox(mod, nullptr, nullptr, &trace, start, mins, maxs, end, SUPERCONTENTS_SOLID, 0, 0);
            hits += trace.fraction < 1;
        }
        const auto t2 = clock::now();
        animated += t1 - t0;
        bih += t2 - t1;
    }
    // The pool goes only after the last trace, while the grid that owns the model is still in
    // scope.
    Mem_FreePool(&g.model.mempool);
    const double runs = double(state.iterations());
    state.counters["hits_per_run"] = hits / runs;
    state.counters["animated_ms"] = animated.count() / runs;
    state.counters["bih_ms"] = bih.count() / runs;
    state.counters["animated_to_bih"] = animated.count() / bih.count();
}
BENCHMARK(BM_AliasTraceAnimatedBesideBIH)->Unit(benchmark::kMillisecond);

} // namespace
