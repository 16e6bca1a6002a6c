// cmd_bench.cpp - executing a configuration script of 5,000 lines through the
// command buffer, with a registry the size of the whole engine's; an alias
// that inserts itself at the front of the buffer until the expansion limit;
// and one whose lines grow to the full line size until the byte limit.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/common.h"
#include "core/zone.h"

namespace {

constexpr int BENCH_LINES = 5000;
constexpr int BENCH_COMMANDS = 600;        // about what every subsystem registers together

void Bench_CmdInit()
{
    if (!zone_pool)
        Memory_Init();
    if (cmd_text.data)
        return;
    Cmd_Init();
    Cmd_InitCommands();
    static std::vector<std::string> names;
    for (int i = 0; i < BENCH_COMMANDS; i++)
        names.push_back("bench_cmd_" + std::to_string(i * 7919 % 10007));
    for (const std::string &name : names)
        Cmd_AddConsoleCommand(name.c_str(), [] {}, "does nothing");
}

// A saved configuration: mostly variables, some aliases and a comment now and then.
const std::string &Bench_Config()
{
    static const std::string text = [] {
        std::string config;
        for (int i = 0; i < BENCH_LINES; i++) {
            const std::string n = std::to_string(i);
            if (i % 50 == 0)
                config += "// section " + n + "\n";
            else if (i % 10 == 0)
                config += "alias bench_alias_" + n + " \"seta bench_var_" + n + " $1; echo done\"\n";
            else
                config += "seta bench_var_" + n + " \"" + n + "\"\n";
        }
        return config;
    }();
    return text;
}

void BM_CbufExecuteConfig(benchmark::State &state)
{
    Bench_CmdInit();
    const std::string &config = Bench_Config();
    for (auto _ : state) {
        Cbuf_AddText(config.c_str());
        Cbuf_Execute();
    }
    state.SetItemsProcessed(state.iterations() * BENCH_LINES);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(config.size()));
}
BENCHMARK(BM_CbufExecuteConfig)->Unit(benchmark::kMillisecond);

// Every expansion inserts at the front while the held text grows by two bytes,
// up to 200 KB: the cost of a front insertion must not grow with the held text.
void BM_CbufSelfDoublingAlias(benchmark::State &state)
{
    Bench_CmdInit();
    Cbuf_AddText("alias b \"b;b\"\n");
    Cbuf_Execute();
    for (auto _ : state) {
        Cbuf_AddText("b\n");
        Cbuf_Execute();                    // stopped by the expansion limit, which empties the buffer
    }
    state.SetItemsProcessed(state.iterations() * CMD_MAXEXPANSIONS);
}
BENCHMARK(BM_CbufSelfDoublingAlias)->Unit(benchmark::kMillisecond);

// Every expansion passes its arguments on with one more, so its line grows by
// two bytes until the byte limit stops the run, after about 2,900 expansions;
// under the expansion count alone it ran 100,000, most of them full lines (20 s).
void BM_CbufGrowingAlias(benchmark::State &state)
{
    Bench_CmdInit();
    Cbuf_AddText("alias grow \"grow x $*\"\n");
    Cbuf_Execute();
    for (auto _ : state) {
        Cbuf_AddText("grow\n");
        Cbuf_Execute();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(CMD_MAXEXPANDEDBYTES));
}
BENCHMARK(BM_CbufGrowingAlias)->Unit(benchmark::kMillisecond);

} // namespace
