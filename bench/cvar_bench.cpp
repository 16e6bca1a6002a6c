// cvar_bench.cpp - a console variable's lookup by name beside a standard hash map.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cvar.h"
#include "core/zone.h"

namespace {

constexpr int BENCH_CVARS = 3000;

// Names shaped like the engine's own: a subsystem prefix and a setting.
const std::vector<std::string> &Bench_Names()
{
    static const std::vector<std::string> names = [] {
        static const char *const prefixes[] = {"cl_", "sv_", "r_", "snd_", "net_", "vid_", "con_", "gl_"};
        std::vector<std::string> list;
        for (int i = 0; i < BENCH_CVARS; i++)
            list.push_back(std::string(prefixes[i % 8]) + "setting_" + std::to_string(i * 7919 % 10007));
        return list;
    }();
    return names;
}

void BM_CvarFindVar(benchmark::State &state)
{
    if (!zone_pool)
        Memory_Init();
    // Its variables go again afterwards: the benchmarks share one process.
    Cvar_SaveInitState();
    const std::vector<std::string> &names = Bench_Names();
    for (const std::string &name : names)
        Cvar_Get(name.c_str(), "0", 0, nullptr);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Cvar_FindVar(names[i].c_str()));
        i = i + 1 == names.size() ? 0 : i + 1;
    }
    Cvar_RestoreInitState();
}
BENCHMARK(BM_CvarFindVar);

// The same lookups from a C string, as the console's callers pass them.
void BM_UnorderedMapFind(benchmark::State &state)
{
    const std::vector<std::string> &names = Bench_Names();
    std::vector<cvar_t> records(names.size());
    std::unordered_map<std::string_view, cvar_t *> map;
    for (std::size_t n = 0; n < names.size(); n++)
        map.emplace(names[n], &records[n]);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(std::string_view(names[i].c_str()))->second);
        i = i + 1 == names.size() ? 0 : i + 1;
    }
}
BENCHMARK(BM_UnorderedMapFind);

} // namespace
