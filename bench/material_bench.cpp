// material_bench.cpp - reading 500 KB of material scripts into the store,
// beside the tokenizer alone over the same text; and store lookups beside a
// std::unordered_map holding the same names.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common_text.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "models/model_z3shader.h"

namespace {

// 512,000 bytes; generation stops after the first whole material that reaches it.
constexpr std::size_t BENCH_SCRIPT_BYTES = 500 * 1024;
constexpr int BENCH_LOOKUPS = 5000;

// Writes the generated scripts into a temporary game directory and adds it to the file system, so
// the loader finds them as it would find real ones. The text stays in memory for the tokenizer
// benchmark, and the destructor deletes the directory.
struct benchscripts_t {
    std::filesystem::path dir;
    std::string text;
    std::vector<std::string> names;        // lower case, in file order

    benchscripts_t()
    {
        // The pools are created only if still null, so set-up done elsewhere in the program is
        // kept.
        if (!temp_pool)
            Memory_Init();
        if (!fs_mempool)
            fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        // The size is tested before each material, so the last one is complete and the text may
        // run slightly past the limit.
        for (int i = 0; text.size() < BENCH_SCRIPT_BYTES; ++i) {
            const std::string name = "textures/bench/material_" + std::to_string(i);
            names.push_back(name);
            text += name + "\n{\n\tsurfaceparm nonsolid\n\tcull none\n\t{\n\t\tmap " + name +
                    "\n\t\tblendfunc add\n\t\ttcmod scroll 0.1 0.2\n\t}\n\t{\n\t\tmap $lightmap\n\t\trgbgen "
                    "identity\n\t}\n}\n";
        }
        // The process id keeps two runs at the same time from sharing, and deleting, one
        // directory.
        dir = std::filesystem::temp_directory_path() / ("tolva_material_bench_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir / "scripts");
        // The unnamed stream is flushed and closed at the end of this statement, before the
        // directory is added. Binary mode keeps the file byte for byte equal to text.
        std::ofstream(dir / "scripts" / "bench.shader", std::ios::binary) << text;
        FS_AddGameDirectory((dir.string() + "/").c_str());
    }
    ~benchscripts_t() { std::filesystem::remove_all(dir); }
};

// Built on first use and shared by all the benchmarks here; it lives until the program ends, when
// the directory is removed.
const benchscripts_t &Bench_Scripts()
{
    static const benchscripts_t scripts;
    return scripts;
}

void BM_Z3ShaderLoad(benchmark::State &state)
{
    const benchscripts_t &scripts = Bench_Scripts();
    for (auto _ : state)
        Mod_LoadZ3Shaders();
    // Looked up while the store is still filled; the store is freed once, after the last pass.
    benchmark::DoNotOptimize(Mod_FindZ3Shader(scripts.names[0].c_str()));
    Mod_FreeZ3Shaders();
    // This counter kind multiplies by the passes and divides by the time: 3,000 materials loaded
    // ten times in 0.5 s show as 60,000 per second.
    state.counters["entries_per_s"] =
        benchmark::Counter(double(scripts.names.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Z3ShaderLoad)->Unit(benchmark::kMillisecond);

// The tokenizer alone over the same text, with newline tokens as the body reads them.
void BM_Z3ShaderTokensOnly(benchmark::State &state)
{
    const benchscripts_t &scripts = Bench_Scripts();
    for (auto _ : state) {
        int tokens = 0;
        // The cursor starts at the beginning in each pass and the tokenizer moves it forward, so
        // the loop needs no step of its own and ends when no token is left.
        for (const char *cursor = scripts.text.c_str(); Token_ParseBasic(&cursor, true, false, true);)
            ++tokens;
        benchmark::DoNotOptimize(tokens);
    }
    state.counters["entries_per_s"] =
        benchmark::Counter(double(scripts.names.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Z3ShaderTokensOnly)->Unit(benchmark::kMillisecond);

// Every lookup name, found and missing ones alternating.
std::vector<std::string> Bench_LookupNames()
{
    const benchscripts_t &scripts = Bench_Scripts();
    std::vector<std::string> lookups;
    // Odd numbers give names that no script defines. Even ones step through the names by 7919,
    // wrapped to their count, so neighbouring lookups do not hit neighbouring materials: with
    // 3,000 names, i = 2 picks 15838 % 3000 = 838.
    for (int i = 0; i < BENCH_LOOKUPS; ++i)
        lookups.push_back(i % 2 ? "textures/bench/absent_" + std::to_string(i)
                                : scripts.names[std::size_t(i) * 7919 % scripts.names.size()]);
    return lookups;
}

void BM_Z3ShaderFind(benchmark::State &state)
{
    const std::vector<std::string> lookups = Bench_LookupNames();
    // The store is filled before the loop, so only lookups are timed.
    Mod_LoadZ3Shaders();
    for (auto _ : state)
        for (const std::string &name : lookups)
            benchmark::DoNotOptimize(Mod_FindZ3Shader(name.c_str()));
    Mod_FreeZ3Shaders();
    // One pass makes 5,000 lookups, so the rate is per lookup and compares directly with the
    // map's.
    state.SetItemsProcessed(state.iterations() * BENCH_LOOKUPS);
}
BENCHMARK(BM_Z3ShaderFind);

// The same names and lookups as BM_Z3ShaderFind. The keys are ready-made std::string objects, so
// find builds no temporary string.
void BM_Z3ShaderFindInUnorderedMap(benchmark::State &state)
{
    const std::vector<std::string> lookups = Bench_LookupNames();
    std::unordered_map<std::string, int> map;
    for (const std::string &name : Bench_Scripts().names)
        map.emplace(name, int(map.size()));
    for (auto _ : state)
        for (const std::string &name : lookups)
            benchmark::DoNotOptimize(map.find(name));
    state.SetItemsProcessed(state.iterations() * BENCH_LOOKUPS);
}
BENCHMARK(BM_Z3ShaderFindInUnorderedMap);

} // namespace
