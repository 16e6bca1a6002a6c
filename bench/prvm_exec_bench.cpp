// prvm_exec_bench.cpp - the interpreter's plain loop on a mix of arithmetic,
// field reads, pointer stores, a branch and a cheap builtin call, beside the
// same loop in Lua 5.4 and on LuaJIT's interpreter (JIT off); statements per
// second of each and the interpreter's ratio to both.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <lua.hpp>

#include "core/zone.h"
#include "luajit_peer.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"

namespace {

// Runs one counting loop three ways in every iteration: as hand-built statements in the program
// interpreter, as Lua source in a standard Lua state, and as the same source through the LuaJIT
// peer. Each way adds to its own time total, and the rates come from dividing one shared statement
// count by those totals. The statement table and the Lua text mirror each other, so a change to
// one needs the same change in the other, and in LOOP_STATEMENTS, for the ratios to stay
// meaningful.
[[gnu::noreturn, gnu::format(printf, 1, 2)]] void BenchError(const char *fmt, ...)
{
    std::fprintf(stderr, "%s\n", fmt);
    std::abort();
}

// Cells of the program's globals.
enum : int { G_I = RESERVED_OFS, G_X, G_Y, G_Z, G_ONE, G_E, G_FIELD, G_T, G_PTR, G_W, G_CHEAP, G_N, G_COUNT };

// 909,090 passes of 11 statements make 9,999,990. The counter is a float cell, and whole numbers
// of this size are exact in a float, so counting down by 1 reaches exactly 0.
constexpr int ITERATIONS = 909090;                     // about 10^7 statements
constexpr int LOOP_STATEMENTS = 11;                    // statements per iteration
constexpr double RUN_STATEMENTS = double(LOOP_STATEMENTS) * ITERATIONS + 3;
constexpr int LOOP_FUNCTION = 2;

// Execution enters at index 1, which sets the counter. OP_IF jumps back to index 2, the
// subtraction, while the counter is nonzero, and otherwise falls through to the last OP_DONE.
// Inserting a statement before the loop means changing that target.
prvm_statement_t bench_code[] = {
    {OP_DONE, 0, -1, -1, -1},
    {OP_STORE_F, G_N, G_I, -1, -1},
    {OP_SUB_F, G_I, G_ONE, G_I, -1},                   // the loop
    {OP_ADD_F, G_X, G_Y, G_X, -1},
    {OP_MUL_F, G_X, G_Z, G_X, -1},
    {OP_FIELD_F, G_E, G_FIELD, G_T, -1},
    {OP_ADD_F, G_T, G_ONE, G_T, -1},
    {OP_ADDRESS, G_E, G_FIELD, G_PTR, -1},
    {OP_STOREP_F, G_T, G_PTR, -1, -1},
    {OP_STORE_F, G_X, OFS_PARM0, -1, -1},
    {OP_CALL1, G_CHEAP, -1, -1, -1},
    {OP_STORE_F, OFS_RETURN, G_W, -1, -1},
    {OP_IF, G_I, -1, -1, 2},
    {OP_DONE, 0, -1, -1, -1},
};

void BenchCheap(prvm_prog_t *prog)
{
    // Takes its argument from the cell that the loop's OP_STORE_F fills before OP_CALL1, and
    // leaves the result where the next OP_STORE_F picks it up.
    prog->globals[OFS_RETURN].f = prog->globals[OFS_PARM0].f + 1;
}

const prvm_builtin_t bench_builtins[] = {nullptr, BenchCheap};

// The server record with the program built in memory, as the loader leaves it.
prvm_prog_t *BenchProgram()
{
    static prvm_function_t functions[3];
    static prvm_cell_t globals[G_COUNT + 2];
    static prvm_cell_t fields[2 * 4];
    // Names are given below as offsets into this text: bench.zh at 1, loop at 10, cheap at 15.
    // Changing a name's length shifts the ones after it.
    static char strings[] = "\0bench.zh\0loop\0cheap";
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    Memory_Init();
    PRVM_Prog_Init(prog);
    prog->name = "server";
    prog->error_callback = BenchError;
    prog->strings = strings;
    prog->stringssize = int(sizeof(strings));
    prog->statements = bench_code;
    prog->numstatements = int(std::size(bench_code));
    // A negative first_statement selects a builtin: -1 is entry 1 of bench_builtins, BenchCheap.
    functions[1] = {.first_statement = -1, .s_name = 15};
    functions[LOOP_FUNCTION] = {.first_statement = 1, .parm_start = RESERVED_OFS, .s_name = 10, .s_file = 1};
    prog->functions = functions;
    prog->numfunctions = 3;
    prog->globals = globals;
    prog->numglobals = G_COUNT;
    prog->entity_fields = 4;
    prog->entity_capacity = 2;
    prog->field_store_words = 8;
    prog->field_store = fields;
    prog->builtins = bench_builtins;
    prog->numbuiltins = int(std::size(bench_builtins));
    prog->execute_program = SVVM_ExecuteProgram;
    globals[G_Y].f = 0.5f;
    globals[G_Z].f = 0.999f;
    globals[G_ONE].f = 1;
    // Entity 1 and field 2 stay inside the store of two entities with four cells each.
    globals[G_E].i = 1;
    globals[G_FIELD].i = 2;
    globals[G_CHEAP].i = 1;
    globals[G_N].f = ITERATIONS;
    return prog;
}

int LuaCheap(lua_State *L)
{
    // A nonnumeric argument raises a Lua error; the 1 returned below is the number of results.
    lua_pushnumber(L, luaL_checknumber(L, 1) + 1);
    return 1;
}

// The first line copies the global cheap into a local when the chunk runs, so cheap must be
// registered before that. The loop tests after subtracting, so n must be a positive whole number;
// 0 would step to -1 and never meet the exit test.
const char lua_loop[] = R"(
local cheap = cheap
function run(n, e)
    local x, y, z, one = 1.0, 0.5, 0.999, 1.0
    local i = n
    repeat
        i = i - one
        x = x + y
        x = x * z
        local t = e.health
        t = t + one
        e.health = t
        local w = cheap(x)
    until i == 0
    return x
end
)";

void BM_PRVMExecuteVersusLua(benchmark::State &state)
{
    // Opened before anything else, so the early return has nothing to clean up.
    luajit_peer_t *luajit = LuaJITPeer_Open(lua_loop);
    if (!luajit) {
        state.SkipWithError("LuaJIT is not available");
        return;
    }
    prvm_prog_t *prog = BenchProgram();
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    lua_register(L, "cheap", LuaCheap);
    if (luaL_dostring(L, lua_loop) != LUA_OK)
        BenchError("%s", lua_tostring(L, -1));
    lua_newtable(L);
    // Pushing the number moves the table to -2, where lua_setfield expects it.
    lua_pushnumber(L, 0);
    lua_setfield(L, -2, "health");
    // Pops the table and keeps it in the registry, so it survives garbage collection and each run
    // can fetch it by this key.
    const int entity = luaL_ref(L, LUA_REGISTRYINDEX);

    using clock = std::chrono::steady_clock;
    std::chrono::duration<double> vm{}, lua{}, jit{};
    for (auto _ : state) {
        // The three runs sit side by side in each iteration, so slow drifts in machine speed touch
        // them alike. The benchmark's own time covers all three together; the separate figures are
        // in the counters.
        const auto start = clock::now();
        prog->execute_program(prog, LOOP_FUNCTION, "bench loop");
        const auto middle = clock::now();
        lua_getglobal(L, "run");
        lua_pushinteger(L, ITERATIONS);
        lua_rawgeti(L, LUA_REGISTRYINDEX, entity);
        // The call replaces the function and its two arguments with one result, which is popped
        // below so the stack does not grow between iterations.
        if (lua_pcall(L, 2, 1, 0) != LUA_OK)
            BenchError("%s", lua_tostring(L, -1));
        benchmark::DoNotOptimize(lua_tonumber(L, -1));
        lua_pop(L, 1);
        const auto last = clock::now();
        benchmark::DoNotOptimize(LuaJITPeer_Run(luajit, ITERATIONS));
        vm += middle - start;
        lua += last - middle;
        jit += clock::now() - last;
    }
    // Lua's loop does the same work as the program's statements.
    const double statements = RUN_STATEMENTS * double(state.iterations());
    const double vm_rate = statements / vm.count(), lua_rate = statements / lua.count();
    const double jit_rate = statements / jit.count();
    state.counters["vm_statements_per_s"] = vm_rate;
    state.counters["lua_statements_per_s"] = lua_rate;
    state.counters["luajit_statements_per_s"] = jit_rate;
    // The statement count cancels out, leaving Lua's time over the interpreter's: 0.10 s against
    // 0.05 s gives 2, so a value above 1 means the interpreter is faster.
    state.counters["vm_to_lua"] = vm_rate / lua_rate;
    state.counters["vm_to_luajit"] = vm_rate / jit_rate;
    benchmark::DoNotOptimize(prog->globals[G_W].f);
    lua_close(L);
    LuaJITPeer_Close(luajit);
}
BENCHMARK(BM_PRVMExecuteVersusLua)->Unit(benchmark::kMillisecond);

} // namespace
