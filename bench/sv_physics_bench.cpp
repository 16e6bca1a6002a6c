// sv_physics_bench.cpp - one physics frame of 1,000 entities in the physics
// room, beside a bare loop of the traces their moves need anyway (each box
// from its origin along velocity x frame time, with its mask) and beside the
// 13.9 ms server tick, with the ratios: all tossed and bouncing, and a mix of
// 600 tossed, 300 walkers (50 of them riding lifts), 50 monsters calling
// movetogoal in their thinks and 50 lifts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "fixtures/physscene_fixture.h"
#include "fixtures/svprobe_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "server/server.h"
#include "server/sv_phys.h"
#include "server/sv_world.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "world/collision.h"

namespace {

constexpr double BENCH_TICK_MS = 13.9;     // the server's frame at 72 per second
constexpr double BENCH_FRAMETIME = BENCH_TICK_MS / 1000;

struct bench_physscene_t {
    svprobe_t probe{PhysScene_Program, Z1Map_PhysicsRoom()};
    std::vector<prvm_edict_t *> entities;
    std::mt19937 random{72};
};

float *BenchPhys_Vector(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return &PRVM_EdictField(&prvm_prog_list[PRVM_SERVERPROG], ent, field)->f;
}

int BenchPhys_Movetype(prvm_edict_t *ent)
{
    return int(*BenchPhys_Vector(ent, PRVM_FIELD_movetype));
}

// Untimed: a tossed entity that came to rest is thrown up again, in a new
// direction, so that the frame keeps flying and bouncing.
void BenchPhys_Rethrow(bench_physscene_t *scene)
{
    std::uniform_real_distribution<float> across(-300, 300), up(100, 500);
    for (prvm_edict_t *ent : scene->entities) {
        const int movetype = BenchPhys_Movetype(ent);
        if ((movetype != MOVETYPE_TOSS && movetype != MOVETYPE_BOUNCE) ||
            !(int(*BenchPhys_Vector(ent, PRVM_FIELD_flags)) & FL_ONGROUND))
            continue;
        float *velocity = BenchPhys_Vector(ent, PRVM_FIELD_velocity);
        velocity[0] = across(scene->random);
        velocity[1] = across(scene->random);
        velocity[2] = up(scene->random);
        *BenchPhys_Vector(ent, PRVM_FIELD_flags) = 0;
    }
}

// The traces of the frame's moves alone: each mover's box along its velocity for one frame, with its mask.
void BenchPhys_BareTraces(const bench_physscene_t &scene)
{
    for (prvm_edict_t *ent : scene.entities) {
        if (BenchPhys_Movetype(ent) == MOVETYPE_NONE)
            continue;
        const float *origin = BenchPhys_Vector(ent, PRVM_FIELD_origin);
        const float *velocity = BenchPhys_Vector(ent, PRVM_FIELD_velocity);
        float end[3];
        for (int k = 0; k < 3; k++)
            end[k] = origin[k] + velocity[k] * float(BENCH_FRAMETIME);
        const trace_t trace = SV_TraceBox(origin, BenchPhys_Vector(ent, PRVM_FIELD_mins),
                                          BenchPhys_Vector(ent, PRVM_FIELD_maxs), end, MOVE_NORMAL, ent,
                                          SV_HitSuperContentsMask(ent), 0, 0, collision_extendmovelength.value);
        benchmark::DoNotOptimize(trace.fraction);
    }
}

void BenchPhys_Run(benchmark::State &state, const physscene_counts_t &counts, const char *label)
{
    // A level of its own for each run, gone before the next benchmark starts
    // one: the server holds one level at a time.
    if (sv.active) {
        state.SkipWithError("another benchmark still holds the server's level");
        return;
    }
    const auto scene = std::make_unique<bench_physscene_t>();
    scene->entities = PhysScene_Build(scene->probe.prog, counts, 72);
    sv.frametime = BENCH_FRAMETIME;
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double, std::milli> frametime{}, tracetime{};
    for (auto _ : state) {
        BenchPhys_Rethrow(scene.get());
        const auto start = clock::now();
        BenchPhys_BareTraces(*scene);
        const auto middle = clock::now();
        SV_PhysicsFrame();
        const auto end = clock::now();
        tracetime += middle - start;
        frametime += end - middle;
    }
    const double runs = double(state.iterations());
    state.counters["frame_ms"] = frametime.count() / runs;
    state.counters["bare_traces_ms"] = tracetime.count() / runs;
    state.counters["frame_per_traces"] = frametime.count() / tracetime.count();
    state.counters["frame_per_tick"] = frametime.count() / runs / BENCH_TICK_MS;
    state.SetLabel(label);
}

void BM_PhysicsFrameBesideTraces(benchmark::State &state)
{
    BenchPhys_Run(state, {.tossed = 1000, .walkers = 0, .monsters = 0, .lifts = 0},
                  "1,000 tossed and bouncing; tick 13.9 ms");
}
BENCHMARK(BM_PhysicsFrameBesideTraces)->Unit(benchmark::kMillisecond);

void BM_MixedPhysicsFrameBesideTraces(benchmark::State &state)
{
    BenchPhys_Run(state, {}, "600 tossed, 300 walkers, 50 monsters, 50 lifts; tick 13.9 ms");
}
BENCHMARK(BM_MixedPhysicsFrameBesideTraces)->Unit(benchmark::kMillisecond);

} // namespace
