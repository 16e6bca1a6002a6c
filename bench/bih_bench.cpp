// bih_bench.cpp - building the bounding interval hierarchy over 50,000 and
// 500,000 leaves beside std::sort of the same leaf centres; line and box
// traces through it against a 50,000-triangle mesh model; its line traces
// beside a loop over every triangle, Embree's rtcIntersect1, the walk over
// the plain hierarchy (no walk layout) and the walk nodes alone (no line
// layout), with the bytes the line layout takes; box traces beside the plain
// walk and beside the same boxes swept by the general brush sweep.
#include "core/cvar.h"
#include "core/zone.h"
#include "models/model_brush.h"
#include "models/model_collision.h"
#include "models/model_shared.h"
#include "world/bih.h"
#include "world/collision.h"

#include <benchmark/benchmark.h>

#if TOLVA_HAVE_EMBREE
#include <embree3/rtcore.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

namespace {

// Leaves spread like map triangles: small boxes over a wide, flat area.
std::vector<bih_leaf_t> Bench_Leafs(int count)
{
    // The fixed seed gives the same leaves for a given count in each run.
    std::mt19937 rng(6);
    std::uniform_real_distribution<float> where(-4096, 4096), size(1, 64);
    std::vector<bih_leaf_t> leafs(static_cast<std::size_t>(count));
    for (int i = 0; i < count; i++) {
        bih_leaf_t &leaf = leafs[std::size_t(i)];
        leaf.type = BIH_COLLISIONTRIANGLE;
        leaf.itemindex = i;
        for (int k = 0; k < 3; k++) {
            // Height is squeezed to a quarter, so boxes start within 1,024 units of zero there
            // against 4,096 on the other axes. Each side is then 1 to 64 units long.
            leaf.mins[k] = where(rng) * (k == 2 ? 0.25f : 1);
            leaf.maxs[k] = leaf.mins[k] + size(rng);
        }
    }
    return leafs;
}

void BM_BIHBuildVersusSort(benchmark::State &state)
{
    const int count = int(state.range(0));
    std::vector<bih_leaf_t> leafs = Bench_Leafs(count);
    // A binary tree with one leaf in each end node has count end nodes and count - 1 inner ones:
    // 99,999 nodes for 50,000 leaves. The same bound is passed to BIH_Build.
    std::vector<bih_node_t> nodes(std::size_t(2 * count - 1));
    std::vector<int> sort(static_cast<std::size_t>(count)), scratch(static_cast<std::size_t>(count));
    std::vector<float> centres(static_cast<std::size_t>(count));
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> buildtime{}, sorttime{};
    for (auto _ : state) {
        // Refilled in each iteration because the last one left the centres sorted, and sorting
        // sorted input is different work. It happens before the first clock reading, so it is not
        // timed.
        for (int i = 0; i < count; i++)
            centres[std::size_t(i)] = (leafs[std::size_t(i)].mins[0] + leafs[std::size_t(i)].maxs[0]) / 2;
        bih_t bih;
        const auto start = clock::now();
        const int error = BIH_Build(&bih, count, leafs.data(), 2 * count - 1, nodes.data(), sort.data(),
                                    scratch.data());
        const auto middle = clock::now();
        std::sort(centres.begin(), centres.end());
        const auto end = clock::now();
        // Looked at only after both timings are taken. A nonzero result ends the benchmark with a
        // message instead of figures from a failed build.
        if (error) {
            state.SkipWithError("the node array ran short");
            return;
        }
        benchmark::DoNotOptimize(bih.numnodes);
        benchmark::DoNotOptimize(centres.data());
        buildtime += middle - start;
        sorttime += end - middle;
    }
    const double runs = double(state.iterations());
    state.counters["bih_build_ms"] = buildtime.count() / runs;
    state.counters["std_sort_ms"] = sorttime.count() / runs;
    // Above 1 the build takes longer than the sort. Both sums span the same iterations, so the
    // totals can be divided directly.
    state.counters["build_to_sort_time"] = buildtime.count() / sorttime.count();
}
BENCHMARK(BM_BIHBuildVersusSort)->Arg(50000)->Arg(500000)->Unit(benchmark::kMillisecond);

// Rolling ground of 250 x 100 cells, two triangles each, facing up: 50,000
// triangles over 8,000 x 3,200 units, in one surface whose material collides.
struct bench_meshmodel_t {
    // The surface points at the texture and the model at all the members before it, so the struct
    // is built in place on the heap and does not move.
    texture_t texture;
    model_surface_t surface;
    std::vector<float> vertex3f;
    std::vector<int> element3i;
    model_t model;
};

// 250 x 100 cells with two triangles each are the 50,000 triangles; their corners are 251 x 101 =
// 25,351 vertices.
constexpr int BENCH_GROUNDCELLSX = 250, BENCH_GROUNDCELLSY = 100;
constexpr float BENCH_GROUNDCELL = 32;
// A multiple of both 64 and 16, so the sampled check and the shortened loop over every triangle
// divide it evenly: 64 and 256 traces.
constexpr int BENCH_TRACES = 4096;         // distinct traces, walked in turn

// Two waves added together, so the height stays within 184 units of zero. It places both the mesh
// vertices and the trace starts. Between vertices the mesh is flat, so the two can differ slightly
// there.
float Bench_GroundHeight(float x, float y)
{
    return 160 * std::sin(x / 700) * std::cos(y / 450) + 24 * std::sin(x / 90 + y / 70);
}

const bench_meshmodel_t &Bench_MeshModel()
{
    // Built on first use, outside the timed loops, and kept for the life of the process, because
    // all the mesh benchmarks and the two stripped copies refer to it.
    static bench_meshmodel_t *const m = [] {
        // Each start-up step is skipped if it has already run in this process, judged by the pool
        // or by one variable of the module. Memory comes first, since the others and the model's
        // pool depend on it.
        if (!zone_pool)
            Memory_Init();
        if (!Cvar_FindVar(collision_impactnudge.name))
            Collision_Init();
        if (!Cvar_FindVar(mod_z3bsp_curves_collisions.name))
            Mod_BrushInit();
        auto *out = new bench_meshmodel_t;
        for (int j = 0; j <= BENCH_GROUNDCELLSY; j++)
            for (int i = 0; i <= BENCH_GROUNDCELLSX; i++) {
                // Vertices go row by row, so the one at column i, row j has index j * 251 + i,
                // which the triangles below rely on.
                const float x = float(i) * BENCH_GROUNDCELL, y = float(j) * BENCH_GROUNDCELL;
                out->vertex3f.insert(out->vertex3f.end(), {x, y, Bench_GroundHeight(x, y)});
            }
        const int row = BENCH_GROUNDCELLSX + 1;
        for (int j = 0; j < BENCH_GROUNDCELLSY; j++)
            for (int i = 0; i < BENCH_GROUNDCELLSX; i++) {
                // The first cell gives triangles 0, 251, 1 and 1, 251, 252. This order of corners
                // makes them face up; swapping two would turn a triangle over.
                const int a = j * row + i, b = a + 1, c = a + row, d = c + 1;
                out->element3i.insert(out->element3i.end(), {a, c, b, b, c, d});
            }
        out->texture.supercontents = SUPERCONTENTS_SOLID;
        out->texture.basematerialflags = MATERIALFLAG_MESHCOLLISIONS;
        out->surface.texture = &out->texture;
        // Counts and data pointers are taken only now that both vectors have their final size,
        // since an insert could move their storage.
        out->surface.num_triangles = int(out->element3i.size() / 3);
        out->surface.num_vertices = int(out->vertex3f.size() / 3);
        model_t &model = out->model;
        model.mempool = Mem_AllocPool("bih bench model", 0, nullptr);
        model.num_textures = 1;
        model.data_textures = &out->texture;
        model.num_surfaces = model.nummodelsurfaces = 1;
        model.data_surfaces = &out->surface;
        model.surfmesh.num_vertices = out->surface.num_vertices;
        model.surfmesh.data_vertex3f = out->vertex3f.data();
        model.surfmesh.num_triangles = out->surface.num_triangles;
        model.surfmesh.data_element3i = out->element3i.data();
        // Comes last: the build reads the geometry, surface and texture set up above.
        Mod_MakeCollisionBIH(&model, false, &model.collision_bih);
        return out;
    }();
    return *m;
}

// The same model with its hierarchy stripped of the walk layout, so that the
// traces walk the plain nodes.
model_t *Bench_PlainWalkModel()
{
    static model_t *const plain = [] {
        // A member-by-member copy that shares the geometry and nodes of the first model, so both
        // trace the same triangles. Clearing the pointers changes only this copy, and the shared
        // arrays must outlive it.
        auto *out = new model_t(Bench_MeshModel().model);
        out->collision_bih.walknodes = nullptr;
        out->collision_bih.numwalknodes = 0;
        out->collision_bih.walkleafs = nullptr;
        return out;
    }();
    return plain;
}

// The same model with its line layout and corners stripped, so that lines
// walk the walk nodes one level at a time.
model_t *Bench_WalkNodesModel()
{
    static model_t *const nodes = [] {
        // Shares its arrays with the first model like the plain copy, but keeps the walk nodes and
        // loses only what was added for lines.
        auto *out = new model_t(Bench_MeshModel().model);
        out->collision_bih.linenodes = nullptr;
        out->collision_bih.lineleafs = nullptr;
        out->collision_bih.walkcorners = nullptr;
        return out;
    }();
    return nodes;
}

// Moves and sight lines over the ground: from 0 to 300 units above it, up to
// 1,024 units in any direction, so that some go into the ground and some not.
struct bench_trace_t {
    float start[3];
    float end[3];
};

std::vector<bench_trace_t> Bench_Traces()
{
    std::mt19937 rng(4112);
    // Starts keep 200 units from the edge of the 8,000 x 3,200 ground. Ends may lie beyond it,
    // which adds traces that leave the mesh.
    std::uniform_real_distribution<float> x(200, 7800), y(200, 3000), up(0, 300), reach(-1024, 1024);
    std::vector<bench_trace_t> traces(BENCH_TRACES);
    for (bench_trace_t &t : traces) {
        t.start[0] = x(rng);
        t.start[1] = y(rng);
        // The height is taken at the start's own x and y, so a start is never far below the
        // surface even on a slope.
        t.start[2] = Bench_GroundHeight(t.start[0], t.start[1]) + up(rng);
        // Each axis is drawn separately, so the longest possible trace is the diagonal, about
        // 1,774 units.
        for (int k = 0; k < 3; k++)
            t.end[k] = t.start[k] + reach(rng);
    }
    return traces;
}

// Gives each query its own starting state: the whole way open and solid contents as what stops it.
// A trace reused from an earlier query would carry over that query's shorter fraction.
trace_t Bench_ClearTrace()
{
    trace_t trace;
    trace.fraction = 1;
    trace.hitsupercontentsmask = SUPERCONTENTS_SOLID;
    return trace;
}

void BM_BIHTraceLine(benchmark::State &state)
{
    const bench_meshmodel_t &m = Bench_MeshModel();
    const std::vector<bench_trace_t> traces = Bench_Traces();
    // The trace functions take a model that is not const, while the shared model is handed out as
    // const.
    model_t *model = const_cast<model_t *>(&m.model);
    std::size_t i = 0;
    std::int64_t hits = 0;
    for (auto _ : state) {
        // One iteration is one trace, so the time reported is the cost of a single line, averaged
        // over the mix.
        const bench_trace_t &t = traces[i];
        trace_t trace = Bench_ClearTrace();
        Mod_BIH_TraceLine(model, nullptr, nullptr, &trace, t.start, t.end, SUPERCONTENTS_SOLID, 0, 0);
        // The comparison adds 1 for a trace that was stopped and 0 for one that ran its full
        // length.
        hits += trace.fraction < 1;
        benchmark::DoNotOptimize(trace.fraction);
        // Steps through the traces and returns to 0 after 4,095. A compare is used instead of a
        // remainder, to add little to such a short timed body.
        i = i + 1 == traces.size() ? 0 : i + 1;
    }
    // A rate counter is divided by the measured time when reported, so the iteration count turns
    // into traces per second.
    state.counters["traces_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // Between 0 and 1. A run shorter than 4,096 iterations covers only the first traces, so its
    // share may differ from that of a full round.
    state.counters["hit_share"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_BIHTraceLine);

// A player-sized box.
void BM_BIHTraceBox(benchmark::State &state)
{
    const bench_meshmodel_t &m = Bench_MeshModel();
    const std::vector<bench_trace_t> traces = Bench_Traces();
    model_t *model = const_cast<model_t *>(&m.model);
    // The box reaches 24 units below its origin, and starts may be 0 to 300 above the ground, so
    // some boxes already overlap the ground when they set out.
    const float mins[3] = {-16, -16, -24}, maxs[3] = {16, 16, 32};
    std::size_t i = 0;
    std::int64_t hits = 0;
    for (auto _ : state) {
        const bench_trace_t &t = traces[i];
        trace_t trace = Bench_ClearTrace();
        Mod_BIH_TraceBox(model, nullptr, nullptr, &trace, t.start, mins, maxs, t.end, SUPERCONTENTS_SOLID, 0, 0);
        hits += trace.fraction < 1;
        benchmark::DoNotOptimize(trace.fraction);
        i = i + 1 == traces.size() ? 0 : i + 1;
    }
    state.counters["traces_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["hit_share"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_BIHTraceBox);

// Every triangle of the mesh against the line, as a model without a hierarchy would.
double Bench_BruteForceLine(const bench_meshmodel_t &m, const bench_trace_t &t)
{
    // One trace goes through all the calls, so a nearer hit replaces a farther one and the final
    // fraction is that of the nearest triangle.
    trace_t trace = Bench_ClearTrace();
    const float *v = m.vertex3f.data();
    const int *e = m.element3i.data();
    // tri steps over index triples. Each index is multiplied by 3 to reach that vertex's x in the
    // flat array.
    for (std::size_t tri = 0; tri < m.element3i.size(); tri += 3)
        Collision_TraceLineTriangle(&trace, t.start, t.end, v + 3 * e[tri], v + 3 * e[tri + 1], v + 3 * e[tri + 2],
                                    SUPERCONTENTS_SOLID, 0, &m.texture);
    return trace.fraction;
}

#if TOLVA_HAVE_EMBREE
// The same triangles in an Embree scene; rays run from start with the
// direction end - start, so that their t is our fraction.
struct bench_embree_t {
    // Device and scene are both owned here, and the scene depends on the device.
    RTCDevice device = nullptr;
    RTCScene scene = nullptr;
    explicit bench_embree_t(const bench_meshmodel_t &m)
    {
        device = rtcNewDevice(nullptr);
        scene = rtcNewScene(device);
        RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        const std::size_t numvertices = m.vertex3f.size() / 3, numtriangles = m.element3i.size() / 3;
        // Embree allocates these buffers and owns them along with the geometry; the returned
        // pointers are only for filling them. That must be done before the geometry is committed.
        auto *vertices = static_cast<float *>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0,
                                                                      RTC_FORMAT_FLOAT3, 3 * sizeof(float),
                                                                      numvertices));
        auto *indices = static_cast<unsigned *>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0,
                                                                        RTC_FORMAT_UINT3, 3 * sizeof(unsigned),
                                                                        numtriangles));
        std::copy(m.vertex3f.begin(), m.vertex3f.end(), vertices);
        std::copy(m.element3i.begin(), m.element3i.end(), indices);
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(scene, geometry);
        // The scene holds its own reference once the geometry is attached, so the local one can be
        // given up.
        rtcReleaseGeometry(geometry);
        // Builds Embree's own hierarchy. As this runs in the constructor, its cost stays out of
        // the trace timings.
        rtcCommitScene(scene);
    }
    ~bench_embree_t()
    {
        // Released in the reverse order of creation.
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }
    // A copy would hold the same two handles, and both destructors would release them.
    bench_embree_t(const bench_embree_t &) = delete;
    bench_embree_t &operator=(const bench_embree_t &) = delete;

    double Trace(const bench_trace_t &t) const
    {
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        RTCRayHit rayhit = {};
        rayhit.ray.org_x = t.start[0];
        rayhit.ray.org_y = t.start[1];
        rayhit.ray.org_z = t.start[2];
        // The direction is left at full length, so distance along the ray counts in whole traces:
        // 0 at the start, 1 at the end, 0.5 halfway.
        rayhit.ray.dir_x = t.end[0] - t.start[0];
        rayhit.ray.dir_y = t.end[1] - t.start[1];
        rayhit.ray.dir_z = t.end[2] - t.start[2];
        rayhit.ray.tnear = 0;
        // Stops the ray at the end point. Without this bound it would report triangles beyond the
        // trace.
        rayhit.ray.tfar = 1;
        // All bits are set, so no geometry is filtered out by its mask.
        rayhit.ray.mask = ~0u;
        // Must be set before the call: a miss leaves it untouched, and that is how the return
        // below tells a miss from a hit.
        rayhit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene, &context, &rayhit);
        // On a hit Embree has lowered tfar to the hit distance, which is the fraction; a miss
        // gives 1, as the engine's own traces do.
        return rayhit.hit.geomID == RTC_INVALID_GEOMETRY_ID ? 1.0 : double(rayhit.ray.tfar);
    }
};
#endif

// Times fn over the traces, the sum of its fractions kept against dead-code removal.
template <typename F>
std::chrono::duration<double> Bench_TimeTraces(const std::vector<bench_trace_t> &traces, std::size_t count, F &&fn)
{
    const auto start = std::chrono::steady_clock::now();
    double sum = 0;
    for (std::size_t i = 0; i < count; i++)
        sum += fn(traces[i % traces.size()]);
    // Placed before the last clock reading, so the sum has to be finished inside the timed span.
    benchmark::DoNotOptimize(sum);
    return std::chrono::steady_clock::now() - start;
}

// The hierarchy's line traces beside the two peers on the same triangles. The
// loop over every triangle is slow, so it runs a sixteenth of the traces.
void BM_BIHLineVersusPeers(benchmark::State &state)
{
    const bench_meshmodel_t &m = Bench_MeshModel();
    const std::vector<bench_trace_t> traces = Bench_Traces();
    model_t *model = const_cast<model_t *>(&m.model);
    // All the contenders have this form, taking a trace and returning a fraction, so one timing
    // function serves them and each pays for a cleared trace.
    const auto bihline = [&](const bench_trace_t &t) {
        trace_t trace = Bench_ClearTrace();
        Mod_BIH_TraceLine(model, nullptr, nullptr, &trace, t.start, t.end, SUPERCONTENTS_SOLID, 0, 0);
        return trace.fraction;
    };
    // Checks 64 traces, every 64th, before any timing. The fractions must be equal to the last
    // bit, so a change that only rounds differently in one of the two paths also stops the
    // benchmark here.
    for (std::size_t i = 0; i < traces.size(); i += 64)
        if (bihline(traces[i]) != Bench_BruteForceLine(m, traces[i])) {
            state.SkipWithError("the hierarchy and the loop over every triangle disagree");
            return;
        }
    model_t *plain = Bench_PlainWalkModel();
    const auto plainline = [&](const bench_trace_t &t) {
        trace_t trace = Bench_ClearTrace();
        Mod_BIH_TraceLine(plain, nullptr, nullptr, &trace, t.start, t.end, SUPERCONTENTS_SOLID, 0, 0);
        return trace.fraction;
    };
    model_t *walknodes = Bench_WalkNodesModel();
    const auto nodeline = [&](const bench_trace_t &t) {
        trace_t trace = Bench_ClearTrace();
        Mod_BIH_TraceLine(walknodes, nullptr, nullptr, &trace, t.start, t.end, SUPERCONTENTS_SOLID, 0, 0);
        return trace.fraction;
    };
    // 65,536 traces for the fast walks and 256 for the loop over every triangle, which even so
    // makes 12.8 million triangle tests an iteration. With such different counts, only rates can
    // be compared.
    const std::size_t count = 16 * traces.size(), brutecount = traces.size() / 16;
    std::chrono::duration<double> bihtime{}, brutetime{}, plaintime{}, nodetime{};
#if TOLVA_HAVE_EMBREE
    const bench_embree_t embree(m);
    std::chrono::duration<double> embreetime{};
#endif
    // All contenders run in each iteration, so a slow change in the machine's speed falls on all
    // of them and not on just one.
    for (auto _ : state) {
        bihtime += Bench_TimeTraces(traces, count, bihline);
        plaintime += Bench_TimeTraces(traces, count, plainline);
        nodetime += Bench_TimeTraces(traces, count, nodeline);
        // Uses the first 256 traces of the list, so its mix of hits and misses can differ a little
        // from that of the full set.
        brutetime += Bench_TimeTraces(traces, brutecount,
                                      [&](const bench_trace_t &t) { return Bench_BruteForceLine(m, t); });
#if TOLVA_HAVE_EMBREE
        embreetime += Bench_TimeTraces(traces, count, [&](const bench_trace_t &t) { return embree.Trace(t); });
#endif
    }
    const double runs = double(state.iterations());
    // Traces done over all iterations divided by seconds spent: 3 iterations of 65,536 in 0.1 s
    // would be 1,966,080 a second.
    const double bihrate = runs * double(count) / bihtime.count();
    const double bruterate = runs * double(brutecount) / brutetime.count();
    state.counters["bih_traces_per_second"] = bihrate;
    state.counters["brute_traces_per_second"] = bruterate;
    state.counters["bih_to_brute_speed"] = bihrate / bruterate;
    // The trace counts are equal and cancel out, leaving plain time over layout time. 2 means that
    // the full layout is twice as fast.
    state.counters["bih_to_plain_walk_speed"] = bihrate / (runs * double(count) / plaintime.count());
    state.counters["bih_to_walk_nodes_speed"] = bihrate / (runs * double(count) / nodetime.count());
    const bih_t &bih = m.model.collision_bih;
    // The line nodes and leaf groups plus one corners record for each leaf: the three arrays that
    // the walk-nodes copy does without.
    state.counters["line_layout_bytes"] = double(sizeof(bih_linenode_t) * std::size_t(bih.numlinenodes) +
                                                 sizeof(bih_lineleafs_t) * std::size_t(bih.numlineleafs) +
                                                 sizeof(bih_corners_t) * std::size_t(bih.numleafs));
#if TOLVA_HAVE_EMBREE
    const double embreerate = runs * double(count) / embreetime.count();
    state.counters["embree_traces_per_second"] = embreerate;
    state.counters["bih_to_embree_speed"] = bihrate / embreerate;
#endif
}
// One iteration already runs many thousands of traces, so a fixed three replaces the library's
// search for a count.
BENCHMARK(BM_BIHLineVersusPeers)->Unit(benchmark::kMillisecond)->Iterations(3);

// Player boxes through the walk layout beside the plain walk, same traces.
void BM_BIHBoxVersusPlainWalk(benchmark::State &state)
{
    const std::vector<bench_trace_t> traces = Bench_Traces();
    // Both models share the same triangles and plain nodes, so the difference in time comes from
    // how the hierarchy is walked.
    model_t *layout = const_cast<model_t *>(&Bench_MeshModel().model), *plain = Bench_PlainWalkModel();
    const float mins[3] = {-16, -16, -24}, maxs[3] = {16, 16, 32};
    const auto box = [&](model_t *model) {
        // box(model) returns the function to be timed. The model is captured by value because that
        // parameter is gone once box returns; the rest is captured by reference and lives until
        // the benchmark ends.
        return [&, model](const bench_trace_t &t) {
            trace_t trace = Bench_ClearTrace();
            Mod_BIH_TraceBox(model, nullptr, nullptr, &trace, t.start, mins, maxs, t.end, SUPERCONTENTS_SOLID, 0, 0);
            return trace.fraction;
        };
    };
    std::chrono::duration<double> layouttime{}, plaintime{};
    for (auto _ : state) {
        layouttime += Bench_TimeTraces(traces, traces.size(), box(layout));
        plaintime += Bench_TimeTraces(traces, traces.size(), box(plain));
    }
    // The same number of boxes goes through both models, so one total serves both rates and the
    // speed ratio is simply the inverse ratio of times.
    const double traced = double(state.iterations()) * double(traces.size());
    state.counters["bih_traces_per_second"] = traced / layouttime.count();
    state.counters["plain_walk_traces_per_second"] = traced / plaintime.count();
    state.counters["bih_to_plain_walk_speed"] = plaintime.count() / layouttime.count();
}
BENCHMARK(BM_BIHBoxVersusPlainWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

// The brush of the box at p, made from its planes: the same box as
// Collision_BrushForBox makes, its corners in another order, so that the
// traces sweep it against each triangle by the general sweep.
collision_brush_t *Bench_PlaneBox(mempool_t *pool, const float *p, const float *mins, const float *maxs)
{
    collision_plane_t planes[6];
    for (int axis = 0; axis < 3; axis++)
        for (int side = 0; side < 2; side++) {
            // Each axis fills two neighbouring entries, the lower face first: x takes 0 and 1, y
            // takes 2 and 3, z takes 4 and 5.
            collision_plane_t &plane = planes[axis * 2 + side];
            plane.normal[axis] = side ? 1.0f : -1.0f;
            // Distances run along the outward normal, so the lower face is negated. With p 100 and
            // a half width of 16, the upper face is at 116 along +1 and the lower at -84 along -1,
            // which keeps the box between 84 and 116.
            plane.dist = side ? p[axis] + maxs[axis] : -(p[axis] + mins[axis]);
        }
    // The brush is allocated from the caller's pool and is not freed by itself; it goes when the
    // pool does.
    return Collision_NewBrushFromPlanes(pool, 6, planes, 0, 0, nullptr, 1);
}

// Player boxes swept against each triangle with the boxes prepared once per
// trace, beside the same boxes swept by the general brush sweep, same traces.
void BM_BIHBoxVersusGeneralSweep(benchmark::State &state)
{
    const std::vector<bench_trace_t> traces = Bench_Traces();
    model_t *model = const_cast<model_t *>(&Bench_MeshModel().model);
    const float mins[3] = {-16, -16, -24}, maxs[3] = {16, 16, 32};
    mempool_t *pool = Mem_AllocPool("bih bench brushes", 0, nullptr);
    std::vector<collision_brush_t *> brushes;
    // Two brushes for each trace, the start box at 2 * i and the end box at 2 * i + 1, 8,192 in
    // all. They are made before the loop, so building them is not timed.
    for (const bench_trace_t &t : traces)
        for (const float *p : {t.start, t.end})
            brushes.push_back(Bench_PlaneBox(pool, p, mins, maxs));
    std::size_t i = 0;
    // Ignores the trace it is given and counts along by itself, since brushes are found by index.
    // This matches because Bench_TimeTraces starts at trace 0 and makes exactly traces.size()
    // calls, which brings i back to 0. Another count could pair brushes with the wrong traces in
    // the next iteration.
    const auto general = [&](const bench_trace_t &) {
        trace_t trace = Bench_ClearTrace();
        Mod_BIH_TraceBrush(model, nullptr, nullptr, &trace, brushes[2 * i], brushes[2 * i + 1], SUPERCONTENTS_SOLID,
                           0, 0);
        i = i + 1 == traces.size() ? 0 : i + 1;
        return trace.fraction;
    };
    // Receives only the corners of the box, so whatever the call does to set up its sweep is part
    // of the time measured.
    const auto prepared = [&](const bench_trace_t &t) {
        trace_t trace = Bench_ClearTrace();
        Mod_BIH_TraceBox(model, nullptr, nullptr, &trace, t.start, mins, maxs, t.end, SUPERCONTENTS_SOLID, 0, 0);
        return trace.fraction;
    };
    std::chrono::duration<double> preparedtime{}, generaltime{};
    for (auto _ : state) {
        preparedtime += Bench_TimeTraces(traces, traces.size(), prepared);
        generaltime += Bench_TimeTraces(traces, traces.size(), general);
    }
    // The brushes are used in each iteration, so their pool is freed only after the loop.
    Mem_FreePool(&pool);
    const double traced = double(state.iterations()) * double(traces.size());
    state.counters["bih_traces_per_second"] = traced / preparedtime.count();
    state.counters["general_sweep_traces_per_second"] = traced / generaltime.count();
    // Above 1 the prepared boxes are faster. Both sides swept the same traces, so the times can be
    // divided directly.
    state.counters["bih_to_general_sweep_speed"] = generaltime.count() / preparedtime.count();
}
BENCHMARK(BM_BIHBoxVersusGeneralSweep)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
