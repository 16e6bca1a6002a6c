// prvm_builtins_bench.cpp - a program loop calling one text builtin a million
// times per run (strcat, sprintf, ftos), as a game program's string building
// does; builtin calls per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/zone.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"
#include "vm/prvm_sprintf.h"
#include "vm/prvm_strings.h"

namespace {

[[gnu::noreturn, gnu::format(printf, 1, 2)]] void BenchError(const char *fmt, ...)
{
    std::fprintf(stderr, "%s\n", fmt);
    std::abort();
}

// Cells of the program's globals: the counter, its step, the builtin and the
// constant arguments.
enum : int { G_I = RESERVED_OFS, G_ONE, G_N, G_BUILTIN, G_NAME, G_SCORE, G_FORMAT, G_RATIO, G_COUNT };

constexpr int CALLS = 1000000;
constexpr int LOOP_FUNCTION = 1;
constexpr int BUILTIN_FUNCTION = 2;

const prvm_builtin_t bench_builtins[] = {nullptr, VM_strcat, VM_sprintf, VM_ftos};

struct bench_call_t {
    int builtin;                                       // index in bench_builtins
    std::vector<int> parms;                            // globals copied to the parameters
};

// The record with a loop built in memory, as the loader leaves it: each
// iteration counts down, copies the parameters, calls the builtin and loops.
prvm_prog_t *BenchProgram(const bench_call_t &call)
{
    static const bool memory = (Memory_Init(), true);
    (void)memory;
    static mempool_t *pool = Mem_AllocPool("bench builtins", 0, nullptr);
    static prvm_function_t functions[3];
    static prvm_cell_t globals[G_COUNT];
    static std::vector<prvm_statement_t> code;
    static std::string strings;
    const auto text = [](const char *s) {
        const int offset = int(strings.size());
        strings.append(s, std::strlen(s) + 1);
        return offset;
    };
    strings.assign(1, '\0');
    const int file = text("bench.zh"), loop = text("loop"), builtin = text("builtin");
    globals[G_NAME].i = text("player ");
    globals[G_SCORE].i = text("scored");
    globals[G_FORMAT].i = text("%s %d points (%.2f)");
    globals[G_ONE].f = 1;
    globals[G_N].f = CALLS;
    globals[G_RATIO].f = 0.75f;
    globals[G_BUILTIN].i = BUILTIN_FUNCTION;

    code = {{OP_DONE, 0, -1, -1, -1}, {OP_STORE_F, G_N, G_I, -1, -1}, {OP_SUB_F, G_I, G_ONE, G_I, -1}};
    for (std::size_t k = 0; k < call.parms.size(); ++k)
        code.push_back({OP_STORE_F, call.parms[k], OFS_PARM0 + 3 * int(k), -1, -1});
    code.push_back({OP_CALL0 + int(call.parms.size()), G_BUILTIN, -1, -1, -1});
    code.push_back({OP_IF, G_I, -1, -1, 2});
    code.push_back({OP_DONE, 0, -1, -1, -1});

    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    // An earlier benchmark's record may name a pool of memory that a later one restarted.
    prog->progs_mempool = nullptr;
    PRVM_Prog_Init(prog);
    prog->name = "server";
    prog->error_callback = BenchError;
    prog->progs_mempool = pool;
    prog->strings = strings.data();
    prog->stringssize = int(strings.size());
    prog->statements = code.data();
    prog->numstatements = int(code.size());
    functions[LOOP_FUNCTION] = {.first_statement = 1, .parm_start = RESERVED_OFS, .s_name = loop, .s_file = file};
    functions[BUILTIN_FUNCTION] = {.first_statement = -call.builtin, .s_name = builtin};
    prog->functions = functions;
    prog->numfunctions = 3;
    prog->globals = globals;
    prog->numglobals = G_COUNT;
    prog->builtins = bench_builtins;
    prog->numbuiltins = int(std::size(bench_builtins));
    prog->execute_program = SVVM_ExecuteProgram;
    return prog;
}

void BM_PRVMBuiltinCalls(benchmark::State &state, const bench_call_t &call)
{
    prvm_prog_t *prog = BenchProgram(call);
    for (auto _ : state) {
        prog->execute_program(prog, LOOP_FUNCTION, "bench loop");
        benchmark::DoNotOptimize(prog->globals[OFS_RETURN].i);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * CALLS);
}
// strcat of two texts; sprintf of a text, the counter as an integer and a
// float; ftos of the counter.
BENCHMARK_CAPTURE(BM_PRVMBuiltinCalls, strcat, bench_call_t{1, {G_NAME, G_SCORE}})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PRVMBuiltinCalls, sprintf, bench_call_t{2, {G_FORMAT, G_NAME, G_I, G_RATIO}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PRVMBuiltinCalls, ftos, bench_call_t{3, {G_I}})->Unit(benchmark::kMillisecond);

} // namespace
