// sv_pushmove_bench.cpp - one move of a lift carrying 64 riders, beside a
// bare loop of the riders' own box traces along the same push, and the ratio:
// what the candidate search, the clip tests, the impacts and the relinks
// cost on top of the traces every carried rider needs anyway.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "fixtures/svprobe_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "models/model_shared.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "server/sv_phys_push.h"
#include "server/sv_world.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "world/collision.h"

namespace {

constexpr int BENCH_RIDERS_SIDE = 8;       // 8 x 8 riders on the lift's 64 x 64 top
constexpr int BENCH_LIFT_MODEL = 3;        // "*2"
constexpr float BENCH_RIDE_TIME = 0.01f;
constexpr float BENCH_LIFT_SPEED = 100;

struct bench_pushscene_t {
    svprobe_t probe{[](progs_assembler_t &) {}, Z1Map_PhysicsRoom()};
    prvm_edict_t *lift = nullptr;
    std::vector<prvm_edict_t *> riders;
};

float *BenchPush_Vector(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return &PRVM_EdictField(&prvm_prog_list[PRVM_SERVERPROG], ent, field)->f;
}

prvm_edict_t *BenchPush_Spawn(float solid, int movetype, const float *origin, const float *mins, const float *maxs)
{
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    prvm_edict_t *ent = PRVM_ED_Alloc(prog);
    PRVM_EdictField(prog, ent, PRVM_FIELD_solid)->f = solid;
    PRVM_EdictField(prog, ent, PRVM_FIELD_movetype)->f = float(movetype);
    for (int k = 0; k < 3; k++) {
        BenchPush_Vector(ent, PRVM_FIELD_origin)[k] = origin[k];
        BenchPush_Vector(ent, PRVM_FIELD_mins)[k] = mins[k];
        BenchPush_Vector(ent, PRVM_FIELD_maxs)[k] = maxs[k];
    }
    return ent;
}

// The lift "*2" (768..832 x 512..576, top at 16) with 64 walkers of 6-unit
// boxes standing on it in a grid.
bool BenchPush_Build(bench_pushscene_t *scene)
{
    prvm_prog_t *prog = scene->probe.prog;
    const model_t *model = SV_GetModelByIndex(BENCH_LIFT_MODEL);
    const float zero[3] = {0, 0, 0};
    scene->lift = BenchPush_Spawn(SOLID_BSP, MOVETYPE_PUSH, zero, model->normalmins, model->normalmaxs);
    PRVM_EdictField(prog, scene->lift, PRVM_FIELD_modelindex)->f = BENCH_LIFT_MODEL;
    SV_LinkEdict(scene->lift);
    const float mins[3] = {-3, -3, 0}, maxs[3] = {3, 3, 6};
    for (int i = 0; i < BENCH_RIDERS_SIDE * BENCH_RIDERS_SIDE; i++) {
        const float origin[3] = {772 + 8.0f * float(i % BENCH_RIDERS_SIDE),
                                 516 + 8.0f * float(i / BENCH_RIDERS_SIDE), 16};
        prvm_edict_t *rider = BenchPush_Spawn(SOLID_SLIDEBOX, MOVETYPE_WALK, origin, mins, maxs);
        PRVM_EdictField(prog, rider, PRVM_FIELD_flags)->f = FL_ONGROUND;
        PRVM_EdictField(prog, rider, PRVM_FIELD_groundentity)->i = PRVM_NUM_FOR_EDICT(prog, scene->lift);
        SV_LinkEdict(rider);
        scene->riders.push_back(rider);
    }
    return true;
}

// What each rider's own move costs without the pusher: its box traced along the push.
void BenchPush_RiderTraces(const bench_pushscene_t &scene, float rise)
{
    for (prvm_edict_t *rider : scene.riders) {
        const float *origin = BenchPush_Vector(rider, PRVM_FIELD_origin);
        const float end[3] = {origin[0], origin[1], origin[2] + rise};
        const trace_t trace = SV_TraceBox(origin, BenchPush_Vector(rider, PRVM_FIELD_mins),
                                          BenchPush_Vector(rider, PRVM_FIELD_maxs), end, MOVE_NORMAL, rider,
                                          SV_HitSuperContentsMask(rider), 0, 0, collision_extendmovelength.value);
        benchmark::DoNotOptimize(trace.fraction);
    }
}

void BM_PushMoveBesideRiderTraces(benchmark::State &state)
{
    // Built for each run and freed after it: the server holds one level at a time.
    const auto scenestore = std::make_unique<bench_pushscene_t>();
    const bool built = BenchPush_Build(scenestore.get());
    benchmark::DoNotOptimize(built);
    bench_pushscene_t *const scene = scenestore.get();
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::micro> pushtime{}, tracetime{};
    float *velocity = BenchPush_Vector(scene->lift, PRVM_FIELD_velocity);
    float direction = 1;
    for (auto _ : state) {
        // Up and down in turn, so that the scene stays where it is.
        velocity[2] = direction * BENCH_LIFT_SPEED;
        const auto start = clock::now();
        SV_PushMove(scene->lift, BENCH_RIDE_TIME);
        const auto middle = clock::now();
        BenchPush_RiderTraces(*scene, direction * BENCH_LIFT_SPEED * BENCH_RIDE_TIME);
        const auto end = clock::now();
        pushtime += middle - start;
        tracetime += end - middle;
        direction = -direction;
    }
    const double runs = double(state.iterations());
    state.counters["pushmove_us"] = pushtime.count() / runs;
    state.counters["rider_traces_us"] = tracetime.count() / runs;
    state.counters["pushmove_per_traces"] = pushtime.count() / tracetime.count();
    state.SetLabel("64 riders on a lift");
}
BENCHMARK(BM_PushMoveBesideRiderTraces)->Unit(benchmark::kMicrosecond);

} // namespace
