// console_bench.cpp - lines per second through the print path into the console
// ring and a log file, from one thread and from eight at once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "client/client.h"
#include "core/cmd.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/utf8lib.h"
#include "core/zone.h"

namespace {

// A started console logging under a temporary write directory, no terminal.
void ConsoleBench_Init()
{
    static char dir[] = "/tmp/console_benchXXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    std::snprintf(fs_writedir, sizeof(fs_writedir), "%s", dir);
    std::atexit([] { std::filesystem::remove_all(dir); });
    if (!zone_pool)
        Memory_Init();
    if (!cmd_text.data)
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

void BM_ConsolePrintLine(benchmark::State &state)
{
    static const bool ready = (ConsoleBench_Init(), true);
    benchmark::DoNotOptimize(ready);
    for (auto _ : state)
        Con_Print("^3a line of console text, about as long as most\n");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsolePrintLine)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
