// cl_movement_bench.cpp - the prediction replay of 32 moves running up the
// physics room's steps, beside as many bare player-hull CL_TraceBox calls
// as the replay's time would buy, in one run: moves per second, the replay's
// cost per move in bare traces, and the world traces one move really makes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "client/cl_collision.h"
#include "client/cl_input.h"
#include "client/cl_movement.h"
#include "client/client.h"
#include "core/cvar.h"
#include "models/model_shared.h"
#include "fixtures/server_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "server/server.h"
#include "world/collision.h"

namespace {

// Measures client movement prediction in units of a single collision trace. The server fixture
// loads a small physics level, and the client state is filled in by hand to share that world
// model, with a player entity and a queue of moves the server has not answered. Each iteration
// times many replays of the queue, then an equal number of plain box traces over the distance of
// one move. After the timing, one more replay runs with counting functions hooked into the world
// model, which gives the real number of traces per move.
constexpr int BENCH_REPLAY_MOVES = 32;
constexpr int BENCH_REPLAY_ROUNDS = 2000;
constexpr float BENCH_PLAYER_MINS[3] = {-16, -16, -24};
constexpr float BENCH_PLAYER_MAXS[3] = {16, 16, 32};

// The local player standing before the steps with 32 unanswered moves
// running into them.
void BenchReplay_Setup(cl_entity_t *entities)
{
    // Borrowed from the server, not owned; the benchmark clears the pointer again before the
    // fixture goes away.
    cl.worldmodel = sv.worldmodel;
    std::copy_n(BENCH_PLAYER_MINS, 3, cl.player_stand_mins);
    std::copy_n(BENCH_PLAYER_MAXS, 3, cl.player_stand_maxs);
    // Crouching gets the standing hull, so the traced box is the same 32 by 32 by 56 units in
    // either stance.
    std::copy_n(BENCH_PLAYER_MINS, 3, cl.player_crouch_mins);
    std::copy_n(BENCH_PLAYER_MAXS, 3, cl.player_crouch_maxs);
    // The hull reaches 24 units below the origin, so its underside starts at z = 0.03125, just
    // clear of a floor at zero.
    const float origin[3] = {200, 56, 24.03125f};
    std::copy_n(origin, 3, entities[1].state_current.origin);
    cl.entities = entities;
    cl.num_entities = 2;
    cl.playerentity = 1;
    cl.stats[0] = 100;
    cls.protocol = PROTOCOL_VX7;
    cls.signon = SIGNONS;
    // The moves below are numbered 2 to 33, all above this, so each of them still counts as
    // unanswered.
    cls.server_move_sequence = 1;
    Cvar_SetValueQuick(&cl_movement, 1);
    CL_SetupMoveVars();
    for (int i = 0; i < BENCH_REPLAY_MOVES; i++) {
        move_command_t &m = cl.movecmd[i];
        m = {};
        m.forwardmove = 320;
        // The same 14 ms in both forms. The 32 moves span 448 ms, in which a player at 320 units
        // per second would cover about 143 units.
        m.msec = 14;
        m.frametime = 0.014;
        // The newest move comes first: index 0 gets 33 and index 31 gets 2.
        m.sequence = unsigned(BENCH_REPLAY_MOVES + 1 - i);
    }
}

// The world model's traces with a count in front, to tell how many one
// replayed move makes.
struct bench_tracecount_t {
    mod_tracebox_t box = nullptr;
    mod_traceline_t line = nullptr;
    mod_tracepoint_t point = nullptr;
    long calls = 0;
};
// Global because the model's trace hooks are plain function pointers, with no argument through
// which a counter could be passed.
bench_tracecount_t bench_traces;

// Counts, then forwards every argument unchanged, so the replay sees the same collisions as
// without the hook.
void BenchCount_TraceBox(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                         const float *start, const float *mins, const float *maxs, const float *end, int hitmask,
                         int skipmask, int skipmaterialmask)
{
    bench_traces.calls++;
    bench_traces.box(model, frameblend, skeleton, trace, start, mins, maxs, end, hitmask, skipmask, skipmaterialmask);
}

void BenchCount_TraceLine(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                          const float *start, const float *end, int hitmask, int skipmask, int skipmaterialmask)
{
    bench_traces.calls++;
    bench_traces.line(model, frameblend, skeleton, trace, start, end, hitmask, skipmask, skipmaterialmask);
}

void BenchCount_TracePoint(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                           const float *start, int hitmask, int skipmask, int skipmaterialmask)
{
    bench_traces.calls++;
    bench_traces.point(model, frameblend, skeleton, trace, start, hitmask, skipmask, skipmaterialmask);
}

// World traces of one replay of the 32 moves, per move.
double BenchReplay_TracesPerMove()
{
    model_t *world = cl.worldmodel;
    // The originals are saved and the count zeroed before any hook is replaced, since the counting
    // functions call through these pointers.
    bench_traces = {world->TraceBox, world->TraceLine, world->TracePoint, 0};
    world->TraceBox = BenchCount_TraceBox;
    // A missing hook stays null; wrapping it would make it look present and then call through a
    // null pointer.
    world->TraceLine = world->TraceLine ? BenchCount_TraceLine : nullptr;
    world->TracePoint = world->TracePoint ? BenchCount_TracePoint : nullptr;
    cl.movement_replay = 1;
    CL_ReplayPredictedMoves();
    // The model is the server's own, so its hooks are put back before anything else can trace
    // through it.
    world->TraceBox = bench_traces.box;
    world->TraceLine = bench_traces.line;
    world->TracePoint = bench_traces.point;
    return double(bench_traces.calls) / BENCH_REPLAY_MOVES;
}

void BM_ReplayBesideTraceBox(benchmark::State &state)
{
    serverfixture_t server{{"physics"}};
    const std::string out = server.Level(Z1Map_PhysicsRoom(), "phys");
    if (!sv.active) {
        state.SkipWithError(out.c_str());
        return;
    }
    CL_InitInput();
    // Lives on this stack frame while cl.entities points at it, hence the reset at the end of the
    // function.
    cl_entity_t entities[2];
    BenchReplay_Setup(entities);
    using clock = std::chrono::steady_clock;
    double replay = 0, traces = 0;
    // One move's worth of travel: 320 units per second for 0.014 s is 4.48 units, so the trace
    // ends at x = 204.48.
    const float start[3] = {200, 56, 24.03125f}, end[3] = {200 + 320 * 0.014f, 56, 24.03125f};
    for (auto _ : state) {
        auto begin = clock::now();
        for (int round = 0; round < BENCH_REPLAY_ROUNDS; round++) {
            cl.movement_replay = 1;
            CL_ReplayPredictedMoves();
        }
        replay += std::chrono::duration<double>(clock::now() - begin).count();
        begin = clock::now();
        // 2,000 rounds of 32 make 64,000 traces, exactly as many as the moves replayed above.
        for (int round = 0; round < BENCH_REPLAY_ROUNDS * BENCH_REPLAY_MOVES; round++) {
            trace_t trace;
            CL_TraceBox(&trace, start, BENCH_PLAYER_MINS, BENCH_PLAYER_MAXS, end, MOVE_NORMAL,
                        collision_extendmovelength.value, nullptr, SUPERCONTENTS_SOLID | SUPERCONTENTS_BODY, 0, 0, 1,
                        1, nullptr, 1);
            benchmark::DoNotOptimize(trace.fraction);
        }
        traces += std::chrono::duration<double>(clock::now() - begin).count();
    }
    const double moves = double(BENCH_REPLAY_ROUNDS) * BENCH_REPLAY_MOVES * double(state.iterations());
    state.counters["replayed_moves_per_s"] = moves / replay;
    state.counters["bare_traces_per_s"] = moves / traces;
    // Both loops did the same number of operations, so the plain ratio of times is the cost of a
    // move in traces: 0.6 s against 0.1 s would mean 6.
    state.counters["trace_cost_per_move"] = replay / traces;
    // Taken after the timed loop, so the counting wrappers cost the measured replays nothing.
    state.counters["traces_per_move"] = BenchReplay_TracesPerMove();
    cl.entities = nullptr;
    cl.worldmodel = nullptr;
}
BENCHMARK(BM_ReplayBesideTraceBox)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
