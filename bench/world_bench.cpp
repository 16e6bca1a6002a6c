// world_bench.cpp - the area grid beside a brute-force scan, the cached
// surface trace beside the uncached one, and client box traces through 1,000
// client-game entities with and without the box culling (sv_debugmove).
#include "client/cl_collision.h"
#include "client/client.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "server/sv_main.h"
#include "vm/prvm_edict.h"
#include "world/collision.h"
#include "world/world.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int BENCH_GRID_ENTITIES = 4096;
constexpr int BENCH_GRID_QUERIES = 32768;  // one frame's worth
constexpr int BENCH_CLIENT_ENTITIES = 1000;
constexpr int BENCH_ENTITY_FIELDS = 64;

// Brings up memory, collision and the two cvars once, through the initialiser of a function-local
// static. Each step first checks whether it has been done already, so the benchmarks can run in
// any order or alongside others in the same program.
void Bench_WorldInit()
{
    static const bool ready = [] {
        if (!zone_pool)
            Memory_Init();
        if (!Cvar_FindVar(collision_impactnudge.name))
            Collision_Init();
        for (cvar_t *var : {&sv_areagrid_mingridsize, &sv_debugmove})
            if (!Cvar_FindVar(var->name))
                Cvar_RegisterVariable(var);
        return true;
    }();
    (void)ready;
}

// The entity store of a VM record without a program: fields at fixed offsets.
struct bench_entities_t {
    // Three parallel arrays, indexed by entity number except that fields holds BENCH_ENTITY_FIELDS
    // cells per entity. The edicts point into the other two arrays, and the VM record points at
    // the edicts, so none of them may be resized after Make and the store must outlive the use of
    // the record.
    std::vector<prvm_edict_animprivate_t> privs;
    std::vector<prvm_edict_t> edicts;
    std::vector<prvm_cell_t> fields;

    // Sizes and zeroes the arrays, wires each edict to its private part and its run of cells, then
    // hands the result to the VM record. Entity 2, for example, owns cells 128 to 191. The count
    // includes entity 0, which is why callers pass one more than they link.
    void Make(prvm_prog_t *prog, int count)
    {
        privs.assign(std::size_t(count), {});
        edicts.assign(std::size_t(count), {});
        fields.assign(std::size_t(count) * BENCH_ENTITY_FIELDS, {});
        for (int i = 0; i < count; i++)
            edicts[std::size_t(i)] = {&privs[std::size_t(i)].head, &fields[std::size_t(i) * BENCH_ENTITY_FIELDS]};
        prog->edicts = edicts.data();
        prog->entity_capacity = prog->num_edicts = count;
        prog->entity_fields = BENCH_ENTITY_FIELDS;
        // Every known field first gets offset 61, the last three of the 64 cells, so a lookup of a
        // field not placed below still lands inside the entity's own cells, even when it is a
        // vector. Such fields all share that storage.
        for (int f = 0; f < PRVM_NUM_FIELDOFFSETS; f++)
            prog->fieldoffsets[f] = BENCH_ENTITY_FIELDS - 3;   // an unused scratch vector
        // The seven vectors take offsets 0 to 20 and the five scalars 21 to 25, well below the
        // scratch cells at 61. A field added to either list must keep the total under that limit.
        int next = 0;
        for (prvm_knownfield_t f : {PRVM_FIELD_origin, PRVM_FIELD_angles, PRVM_FIELD_avelocity, PRVM_FIELD_mins,
                                    PRVM_FIELD_maxs, PRVM_FIELD_absmin, PRVM_FIELD_absmax}) {
            prog->fieldoffsets[f] = next;
            next += 3;
        }
        for (prvm_knownfield_t f : {PRVM_FIELD_solid, PRVM_FIELD_modelindex, PRVM_FIELD_flags, PRVM_FIELD_owner,
                                    PRVM_FIELD_vxhitcontentsmask})
            prog->fieldoffsets[f] = next++;
    }
};

// Picks each lower corner in -4000 to 4000 and adds 1 to size units per axis. Entities of up to 64
// units end by 4064, inside the 4096 world bounds, while queries of up to 256 units can reach 4256
// and stick out of it.
void Bench_RandomBox(std::mt19937 &rng, float size, float *mins, float *maxs)
{
    std::uniform_real_distribution<float> where(-4000, 4000), extent(1, size);
    for (int i = 0; i < 3; i++) {
        mins[i] = where(rng);
        maxs[i] = mins[i] + extent(rng);
    }
}

struct bench_grid_t {
    // The record and the world live on the heap, so their addresses stay the same when the struct
    // itself is moved, and the pointers between them hold.
    std::unique_ptr<prvm_prog_t> prog = std::make_unique<prvm_prog_t>();
    std::unique_ptr<world_t> world = std::make_unique<world_t>();
    bench_entities_t store;
    std::vector<float> queries;            // mins then maxs per query
};

// Builds the grid on first use and shares it, so the area grid and the brute-force scan answer the
// same queries over the same entities. Returning g by value is sound because a moved vector hands
// over its buffer, which leaves the record's pointers into the store valid.
bench_grid_t &Bench_Grid()
{
    static bench_grid_t grid = [] {
        Bench_WorldInit();
        bench_grid_t g;
        g.store.Make(g.prog.get(), BENCH_GRID_ENTITIES + 1);
        const float mins[3] = {-4096, -4096, -4096}, maxs[3] = {4096, 4096, 4096};
        World_SetSize(g.world.get(), "bench", mins, maxs, g.prog.get());
        // A fixed seed gives the same boxes on every run, so results can be compared between
        // builds.
        std::mt19937 rng(7);
        // Numbering starts at 1, leaving entity 0 unlinked; the store was made one larger for
        // this.
        for (int n = 1; n <= BENCH_GRID_ENTITIES; n++) {
            float emins[3], emaxs[3];
            Bench_RandomBox(rng, 64, emins, emaxs);
            World_LinkEdict_AreaGrid(g.world.get(), &g.store.edicts[std::size_t(n)], emins, emaxs);
        }
        g.queries.resize(BENCH_GRID_QUERIES * 6);
        for (int q = 0; q < BENCH_GRID_QUERIES; q++)
            Bench_RandomBox(rng, 256, &g.queries[std::size_t(q) * 6], &g.queries[std::size_t(q) * 6 + 3]);
        return g;
    }();
    return grid;
}

void BM_WorldEntitiesInBox(benchmark::State &state)
{
    bench_grid_t &g = Bench_Grid();
    // There is room for every linked entity, so even a query that covers them all fits in the
    // list.
    std::vector<prvm_edict_t *> list(BENCH_GRID_ENTITIES);
    for (auto _ : state) {
        int found = 0;
        for (int q = 0; q < BENCH_GRID_QUERIES; q++) {
            const float *box = &g.queries[std::size_t(q) * 6];
            found += World_EntitiesInBox(g.world.get(), box, box + 3, BENCH_GRID_ENTITIES, list.data());
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * BENCH_GRID_QUERIES);
}
BENCHMARK(BM_WorldEntitiesInBox)->Unit(benchmark::kMillisecond);

// Tests each query against all 4,096 entities, using the bounds in their private parts. Make
// leaves those at zero and nothing in this benchmark fills them, so it depends on the linking in
// Bench_Grid having stored them.
void BM_WorldBruteForceScan(benchmark::State &state)
{
    bench_grid_t &g = Bench_Grid();
    std::vector<prvm_edict_t *> list(BENCH_GRID_ENTITIES);
    for (auto _ : state) {
        int found = 0;
        for (int q = 0; q < BENCH_GRID_QUERIES; q++) {
            const float *box = &g.queries[std::size_t(q) * 6];
            for (int n = 1; n <= BENCH_GRID_ENTITIES; n++) {
                const prvm_edict_animprivate_t &p = g.store.privs[std::size_t(n)];
                // Boxes that merely touch count as overlapping, since all six comparisons are
                // inclusive. The running total spans all queries, so the store index wraps: hit
                // 4,097 goes back to slot 0. The list serves only to make each hit cost a write,
                // as a real query would.
                if (box[0] <= p.absmax[0] && p.absmin[0] <= box[3] && box[1] <= p.absmax[1] &&
                    p.absmin[1] <= box[4] && box[2] <= p.absmax[2] && p.absmin[2] <= box[5])
                    list[std::size_t(found++ % BENCH_GRID_ENTITIES)] = &g.store.edicts[std::size_t(n)];
            }
        }
        benchmark::DoNotOptimize(found);
    }
    // One item is one query here and in the grid benchmark, which makes their items per second
    // directly comparable.
    state.SetItemsProcessed(state.iterations() * BENCH_GRID_QUERIES);
}
BENCHMARK(BM_WorldBruteForceScan)->Unit(benchmark::kMillisecond);

// A world model that is one wall box, traced through Collision_ClipTraceToBox.
constexpr float BENCH_WALL_MINS[3] = {200, -4096, -4096}, BENCH_WALL_MAXS[3] = {216, 4096, 4096};

void Bench_WallLine(model_t *, const frameblend_t *, const skeleton_t *, trace_t *trace, const float *start,
                    const float *end, int hit, int skip, int skipmaterial)
{
    // A line is traced as a box of no size, so both callbacks go through the same clipping code
    // and meet the same wall, 16 units thick from x = 200 to 216.
    const float zero[3] = {};
    Collision_ClipTraceToBox(trace, BENCH_WALL_MINS, BENCH_WALL_MAXS, start, zero, zero, end, hit, skip,
                             skipmaterial, SUPERCONTENTS_SOLID, 0, nullptr);
}

void Bench_WallBox(model_t *, const frameblend_t *, const skeleton_t *, trace_t *trace, const float *start,
                   const float *mins, const float *maxs, const float *end, int hit, int skip, int skipmaterial)
{
    Collision_ClipTraceToBox(trace, BENCH_WALL_MINS, BENCH_WALL_MAXS, start, mins, maxs, end, hit, skip,
                             skipmaterial, SUPERCONTENTS_SOLID, 0, nullptr);
}

// The client with the wall as its world and entities of a client VM linked
// into its world; the client records are the engine's globals.
struct bench_client_t {
    model_t wall;
    bench_entities_t store;
};

// Sets up the global client state once for both client benchmarks. The object is never deleted,
// because cl.worldmodel and the client VM record go on pointing into it until the program ends.
bench_client_t &Bench_Client()
{
    static bench_client_t *client = [] {
        Bench_WorldInit();
        auto *c = new bench_client_t;
        // The surface trace and the plain line trace share one callback, so the cached and
        // uncached paths meet the same world geometry.
        c->wall.TraceLine = c->wall.TraceLineAgainstSurfaces = Bench_WallLine;
        c->wall.TraceBox = Bench_WallBox;
        cl.worldmodel = &c->wall;
        prvm_prog_t *prog = &prvm_prog_list[PRVM_CLIENTPROG];
        c->store.Make(prog, BENCH_CLIENT_ENTITIES + 1);
        const float mins[3] = {-4096, -4096, -4096}, maxs[3] = {4096, 4096, 4096};
        World_SetSize(&cl.world, "client", mins, maxs, prog);
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> where(-2000, 2000);
        for (int n = 1; n <= BENCH_CLIENT_ENTITIES; n++) {
            prvm_edict_t *ed = &c->store.edicts[std::size_t(n)];
            prvm_cell_t *f = ed->fields;
            // Fields are written through the offsets set by Make, and all of them before
            // CL_LinkEdict, which places the entity from its fields. Each entity becomes a solid
            // cube 32 units wide around a random origin.
            f[prog->fieldoffsets[PRVM_FIELD_solid]].f = SOLID_BBOX;
            for (int i = 0; i < 3; i++) {
                f[prog->fieldoffsets[PRVM_FIELD_origin] + i].f = where(rng);
                f[prog->fieldoffsets[PRVM_FIELD_mins] + i].f = -16;
                f[prog->fieldoffsets[PRVM_FIELD_maxs] + i].f = 16;
            }
            CL_LinkEdict(ed);
        }
        return c;
    }();
    return *client;
}

// Lines whose start repeats in 9 of 10 traces (the renderer's coronas and boxes).
std::vector<float> Bench_RepeatedLines(int count)
{
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> where(-2000, 2000);
    std::vector<float> lines(std::size_t(count) * 6);
    for (int i = 0; i < count; i++) {
        float *l = &lines[std::size_t(i) * 6];
        if (i % 10 && i >= 10) {
            std::copy(l - 60, l - 54, l);  // the same line as ten traces before
            continue;
        }
        for (int k = 0; k < 3; k++) {
            l[k] = where(rng);
            l[3 + k] = where(rng);
        }
    }
    return lines;
}

// Argument 1 traces through the cache and argument 0 calls CL_TraceLine directly, both over the
// same lines.
void BM_ClientCachedSurfaceTrace(benchmark::State &state)
{
    Bench_Client();
    const bool cached = state.range(0) != 0;
    constexpr int LINES = 10000;
    const std::vector<float> lines = Bench_RepeatedLines(LINES);
    for (auto _ : state) {
        double sum = 0;
        for (int i = 0; i < LINES; i++) {
            const float *l = &lines[std::size_t(i) * 6];
            trace_t trace;
            if (cached)
                CL_Cache_TraceLineSurfaces(&trace, l, l + 3, MOVE_NORMAL, SUPERCONTENTS_SOLID, 0, 0);
            else
                CL_TraceLine(&trace, l, l + 3, MOVE_NORMAL, nullptr, SUPERCONTENTS_SOLID, 0, 0,
                             collision_extendmovelength.value, 1, 0, nullptr, 1, 1);
            sum += trace.fraction;
        }
        // Each pass over the lines stands for one frame, and the cache is told so at its end. The
        // uncached variant makes the call too, so its cost falls on both.
        Collision_Cache_NewFrame();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * LINES);
    state.SetLabel(cached ? "CL_Cache_TraceLineSurfaces, 90% repeats" : "CL_TraceLine, uncached");
}
BENCHMARK(BM_ClientCachedSurfaceTrace)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The argument becomes the value of sv_debugmove. The seed is fixed, so both settings trace the
// same 4,096 moves.
void BM_ClientTraceBox(benchmark::State &state)
{
    Bench_Client();
    Cvar_SetValueQuick(&sv_debugmove, float(state.range(0)));
    constexpr int MOVES = 4096;
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> where(-2000, 2000), step(-64, 64);
    std::vector<float> moves(MOVES * 6);
    for (int i = 0; i < MOVES; i++)
        for (int k = 0; k < 3; k++) {
            moves[std::size_t(i) * 6 + k] = where(rng);
            // Ends are relative to the start, at most 64 units away on each axis: a start at x =
            // 100 with a step of -30 ends at 70. The moves are therefore short compared with the
            // 4,000-unit spread of the entities, which is where culling can pay off.
            moves[std::size_t(i) * 6 + 3 + k] = moves[std::size_t(i) * 6 + k] + step(rng);
        }
    const float mins[3] = {-16, -16, -24}, maxs[3] = {16, 16, 32};
    for (auto _ : state) {
        double sum = 0;
        for (int i = 0; i < MOVES; i++) {
            const float *m = &moves[std::size_t(i) * 6];
            trace_t trace;
            CL_TraceBox(&trace, m, mins, maxs, m + 3, MOVE_NORMAL, collision_extendmovelength.value, nullptr,
                        SUPERCONTENTS_SOLID | SUPERCONTENTS_BODY, 0, 0, 1, 1, nullptr, 1);
            // Adding up the fractions and handing the sum to DoNotOptimize keeps the compiler from
            // dropping the traces.
            sum += trace.fraction;
        }
        benchmark::DoNotOptimize(sum);
    }
    // The cvar is global, so it goes back to 0 for whatever runs next.
    Cvar_SetValueQuick(&sv_debugmove, 0);
    state.SetItemsProcessed(state.iterations() * MOVES);
    state.SetLabel(state.range(0) ? "sv_debugmove 1" : "culled by the area grid");
}
BENCHMARK(BM_ClientTraceBox)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
