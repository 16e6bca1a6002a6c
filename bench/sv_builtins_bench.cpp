// sv_builtins_bench.cpp - a game-program loop that calls traceline,
// setorigin, findradius, sound, te_explosion and WriteByte each iteration on
// a room of 1,000 linked entities, beside the interpreter's plain counting
// loop in the same run: statements and builtin calls per second, and how many
// times faster the plain loop runs its statements.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/svprobe_fixture.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_phys.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"

namespace {

constexpr int BENCH_GRID = 10;             // 10 x 10 x 10 entities
constexpr float BENCH_SPACING = 20;
constexpr int BENCH_LOOPS = 1000;          // iterations of each program loop per run
constexpr int BENCH_HEAVY_STATEMENTS = 25; // per iteration of the heavy loop, its builtin calls included
constexpr int BENCH_HEAVY_CALLS = 6;
constexpr int BENCH_PLAIN_STATEMENTS = 3;

struct bench_builtin_t {
    const char *name;
    int number;
};
constexpr bench_builtin_t bench_builtins[] = {
    {"setorigin", 2}, {"sound", 8}, {"traceline", 16}, {"findradius", 22}, {"WriteByte", 52},
    {"te_explosion", 421},
};

// The loop body's calls, each with its parameters stored first.
std::vector<progs_asm_statement_t> BenchBuiltins_Calls(progs_assembler_t &p)
{
    return {
        {OP_STORE_V, "start", OFS_PARM0}, {OP_STORE_V, "end", OFS_PARM0 + 3},
        {OP_STORE_F, p.constant(0), OFS_PARM0 + 6}, {OP_STORE_ENT, "mover", OFS_PARM0 + 9},
        {OP_CALL4, "traceline"},
        {OP_STORE_ENT, "mover", OFS_PARM0}, {OP_STORE_V, "start", OFS_PARM0 + 3}, {OP_CALL2, "setorigin"},
        {OP_STORE_V, "start", OFS_PARM0}, {OP_STORE_F, "radius", OFS_PARM0 + 3}, {OP_CALL2, "findradius"},
        {OP_STORE_ENT, "mover", OFS_PARM0}, {OP_STORE_F, p.constant(1), OFS_PARM0 + 3},
        {OP_STORE_S, "sample", OFS_PARM0 + 6}, {OP_STORE_F, p.constant(1), OFS_PARM0 + 9},
        {OP_STORE_F, p.constant(1), OFS_PARM0 + 12}, {OP_CALL5, "sound"},
        {OP_STORE_V, "start", OFS_PARM0}, {OP_CALL1, "te_explosion"},
        {OP_STORE_F, p.constant(0), OFS_PARM0}, {OP_STORE_F, p.constant(1), OFS_PARM0 + 3}, {OP_CALL2, "WriteByte"},
    };
}

// A loop of count iterations around body: i = 0; body; i += 1; if (i < count) again.
std::vector<progs_asm_statement_t> BenchBuiltins_Loop(progs_assembler_t &p, std::vector<progs_asm_statement_t> body)
{
    std::vector<progs_asm_statement_t> code = {{OP_STORE_F, p.constant(0), "i"}, progs_label("again")};
    code.insert(code.end(), body.begin(), body.end());
    code.insert(code.end(), {{OP_ADD_F, "i", p.constant(1), "i"},
                             {OP_LT, "i", p.constant(float(BENCH_LOOPS)), "more"},
                             {OP_IF, "more", "@again"},
                             {OP_DONE}});
    return code;
}

struct bench_builtinscene_t {
    svprobe_t probe{[](progs_assembler_t &p) {
        for (const char *name : {"i", "more", "radius"})
            p.global(name, ev_float);
        p.global("mover", ev_entity);
        p.global_vector("start", 60, 60, 40);
        p.global_vector("end", 200, 180, 90);
        p.global_string("sample", "misc/hum.wav");
        for (const bench_builtin_t &b : bench_builtins)
            p.builtin(b.name, b.number);
        p.function("heavy", {}, {}, BenchBuiltins_Loop(p, BenchBuiltins_Calls(p)));
        p.function("plain", {}, {}, BenchBuiltins_Loop(p, {}));
    }};
    int heavy = 0, plain = 0;
};

// 1,000 small linked boxes filling the room, and a mover among them.
bool BenchBuiltins_Build(bench_builtinscene_t *scene)
{
    prvm_prog_t *prog = scene->probe.prog;
    for (int n = 0; n < BENCH_GRID * BENCH_GRID * BENCH_GRID; n++) {
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        PRVM_EdictField(prog, ent, PRVM_FIELD_solid)->f = SOLID_BBOX;
        const int cell[3] = {n % BENCH_GRID, n / BENCH_GRID % BENCH_GRID, n / (BENCH_GRID * BENCH_GRID)};
        for (int k = 0; k < 3; k++) {
            PRVM_EdictField(prog, ent, PRVM_FIELD_origin)[k].f =
                (k == 2 ? 10 : 28) + BENCH_SPACING * float(cell[k]) * (k == 2 ? 0.5f : 1);
            PRVM_EdictField(prog, ent, PRVM_FIELD_mins)[k].f = -2;
            PRVM_EdictField(prog, ent, PRVM_FIELD_maxs)[k].f = 2;
        }
        SV_LinkEdict(ent);
    }
    prvm_edict_t *mover = PRVM_ED_Alloc(prog);
    prog->globals[PRVM_ED_FindGlobalOffset(prog, "mover")].i = PRVM_NUM_FOR_EDICT(prog, mover);
    prog->globals[PRVM_ED_FindGlobalOffset(prog, "radius")].f = 48;
    SV_SoundIndex("misc/hum.wav", 2);
    scene->heavy = PRVM_ED_FindFunctionNumber(prog, "heavy");
    scene->plain = PRVM_ED_FindFunctionNumber(prog, "plain");
    return scene->heavy && scene->plain;
}

void BM_ServerBuiltinsBesidePlainLoop(benchmark::State &state)
{
    // Built for each run and freed after it: the server holds one level at a time.
    const auto scenestore = std::make_unique<bench_builtinscene_t>();
    const bool built = BenchBuiltins_Build(scenestore.get());
    if (!built) {
        state.SkipWithError("the benchmark program did not load");
        return;
    }
    prvm_prog_t *prog = scenestore->probe.prog;
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double> heavytime{}, plaintime{};
    for (auto _ : state) {
        const auto start = clock::now();
        prog->execute_program(prog, scenestore->heavy, "heavy");
        const auto middle = clock::now();
        prog->execute_program(prog, scenestore->plain, "plain");
        const auto end = clock::now();
        heavytime += middle - start;
        plaintime += end - middle;
        sv.reliable_broadcast.cursize = 0;     // nobody reads it: keep it from filling
    }
    const double loops = double(state.iterations()) * BENCH_LOOPS;
    const double heavyrate = loops * BENCH_HEAVY_STATEMENTS / heavytime.count();
    const double plainrate = loops * BENCH_PLAIN_STATEMENTS / plaintime.count();
    state.counters["builtin_statements_per_s"] = heavyrate;
    state.counters["builtin_calls_per_s"] = loops * BENCH_HEAVY_CALLS / heavytime.count();
    state.counters["plain_statements_per_s"] = plainrate;
    state.counters["plain_per_builtin_statement_rate"] = plainrate / heavyrate;
    state.SetLabel("1,000 linked entities; 6 builtin calls per iteration");
}
BENCHMARK(BM_ServerBuiltinsBesidePlainLoop)->Unit(benchmark::kMillisecond);

} // namespace
