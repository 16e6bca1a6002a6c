// console_bench.cpp - lines per second through the print path into the console
// ring and a log file, from one thread and from eight at once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "client/client.h"
#include "core/cmd.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/utf8lib.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"

namespace {

// A started console logging under a temporary write directory, no terminal,
// for one run of the benchmark's threads; the guard puts the engine back.
struct consolebench_t {
    enginestate_guard_t engine_state;      // first: restores what the rest changed
    char dir[32] = "/tmp/console_benchXXXXXX";
    consolebench_t()
    {
        if (!mkdtemp(dir))
            std::abort();
        std::snprintf(fs_writedir, sizeof(fs_writedir), "%s", dir);
        Memory_Init();
        Cmd_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        for (cvar_t *var : {&developer, &timestamps, &timeformat, &utf8_enable})
            if (!Cvar_FindVar(var->name))
                Cvar_RegisterVariable(var);
        Con_Init();
        cls.state = CA_DISCONNECTED;
        host.nostdout = 1;
        Cvar_SetQuick(&log_file, "bench.log");
        Log_Start();
    }
    ~consolebench_t() { std::filesystem::remove_all(dir); }
};

std::unique_ptr<consolebench_t> consolebench;

void ConsoleBench_Start(const benchmark::State &)
{
    consolebench = std::make_unique<consolebench_t>();
}

void ConsoleBench_Stop(const benchmark::State &)
{
    consolebench.reset();
}

void BM_ConsolePrintLine(benchmark::State &state)
{
    for (auto _ : state)
        Con_Print("^3a line of console text, about as long as most\n");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsolePrintLine)->Setup(ConsoleBench_Start)->Teardown(ConsoleBench_Stop)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
