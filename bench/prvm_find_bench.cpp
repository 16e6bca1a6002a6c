// prvm_find_bench.cpp - one frame of a game program's entity searches: 1,000
// string-field find calls over 8,192 entities, each continuing from the last
// match as a script's search loop does; entities examined per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/zone.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"

namespace {

[[gnu::noreturn, gnu::format(printf, 1, 2)]] void BenchError(const char *fmt, ...)
{
    std::fprintf(stderr, "%s\n", fmt);
    std::abort();
}

constexpr int ENTITIES = 8192;
constexpr int CALLS_PER_FRAME = 1000;
constexpr int PLAYER_EVERY = 1024;     // eight matches spread over the store
constexpr int FIELD_NETNAME = 0;
constexpr int FIELDS = 2;

// Offsets into the program's string area.
char bench_strings[] = "\0monster\0player";
constexpr int S_MONSTER = 1, S_PLAYER = 9;

struct bench_world_t {
    std::vector<prvm_edict_private_t> privs = std::vector<prvm_edict_private_t>(ENTITIES);
    std::vector<prvm_cell_t> fields = std::vector<prvm_cell_t>(std::size_t(ENTITIES) * FIELDS);
    std::vector<prvm_edict_t> edicts = std::vector<prvm_edict_t>(ENTITIES);
    std::vector<prvm_cell_t> globals = std::vector<prvm_cell_t>(RESERVED_OFS + 16);
    prvm_function_t caller = {};
};

// The server record over an in-memory entity store, as the loader leaves it.
prvm_prog_t *BenchProgram(bench_world_t &w)
{
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    Memory_Init();
    PRVM_Prog_Init(prog);
    prog->name = "server";
    prog->error_callback = BenchError;
    prog->strings = bench_strings;
    prog->stringssize = int(sizeof(bench_strings));
    prog->globals = w.globals.data();
    prog->numglobals = int(w.globals.size());
    prog->entity_fields = FIELDS;
    prog->entity_capacity = ENTITIES;
    prog->limit_edicts = ENTITIES;
    prog->num_edicts = ENTITIES;
    prog->reserved_edicts = 1;
    for (int e = 0; e < ENTITIES; ++e) {
        w.edicts[e] = {&w.privs[e], &w.fields[std::size_t(e) * FIELDS]};
        w.edicts[e].fields[FIELD_NETNAME].i = e % PLAYER_EVERY == PLAYER_EVERY - 1 ? S_PLAYER : S_MONSTER;
        w.privs[e].free = e % 7 == 3;      // a few holes, as after removals
    }
    prog->edicts = w.edicts.data();
    prog->current_function = &w.caller;
    prog->argc = 3;
    return prog;
}

void BM_FindFrame(benchmark::State &state)
{
    bench_world_t world;
    prvm_prog_t *prog = BenchProgram(world);
    VM_Parm(prog, 1)->i = FIELD_NETNAME;
    VM_Parm(prog, 2)->i = S_PLAYER;
    int found = 0;
    for (auto _ : state) {
        for (int call = 0; call < CALLS_PER_FRAME; ++call) {
            VM_Parm(prog, 0)->i = found;
            VM_find(prog);
            found = VM_Return(prog)->i;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["entities/s"] = benchmark::Counter(world.caller.builtin_cost, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FindFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
