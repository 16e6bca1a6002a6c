// fs_path_bench.cpp - FS_FindFile along a search path of 20 packs of 10,000
// entries, and loading large PAK and ZIP directories, whose entries are
// sorted once per load (an unsorted directory shows what the sort costs).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/fs_pack.h"
#include "core/fs_path.h"
#include "core/zone.h"

namespace {

constexpr int BENCH_PACKS = 20;
constexpr int BENCH_PACK_ENTRIES = 10000;
constexpr int BENCH_NAMES = 1024;          // names looked up in turn
constexpr int BENCH_ZIP_ENTRIES = 30000;

enum benchorder_t { ORDER_SORTED, ORDER_SHUFFLED };

// The benchmark's files, removed at exit.
struct benchdir_t {
    std::filesystem::path path;
    ~benchdir_t() { std::filesystem::remove_all(path); }
};

const std::filesystem::path &FSBench_Dir()
{
    static const benchdir_t dir{std::filesystem::temp_directory_path() /
                                ("tolva_fs_path_bench_" + std::to_string(getpid()))};
    std::filesystem::create_directories(dir.path);
    if (!temp_pool)
        Memory_Init();
    if (!fs_mempool)
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
    return dir.path;
}

std::string FSBench_Name(int pack, int entry)
{
    char name[64];
    std::snprintf(name, sizeof(name), "textures/p%02d/wall%05d.tga", pack, entry);
    return name;
}

// Names in directory order: sorted, or shuffled as a tool that packs in
// its own order would leave them.
std::vector<std::string> FSBench_Names(int pack, int count, benchorder_t order)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back(FSBench_Name(pack, i));
    if (order == ORDER_SHUFFLED)
        std::shuffle(names.begin(), names.end(), std::mt19937(std::uint32_t(pack)));
    return names;
}

void FSBench_Put32(std::string &out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += char(value >> (8 * i));
}

// A PAK of empty files: the header, then the directory right after it.
std::string FSBench_WritePAK(const std::string &file, const std::vector<std::string> &names)
{
    std::string bytes = "PACK";
    FSBench_Put32(bytes, 12);
    FSBench_Put32(bytes, std::uint32_t(names.size() * 64));
    for (const std::string &name : names) {
        std::string record = name;
        record.resize(56, '\0');
        bytes += record;
        FSBench_Put32(bytes, 12);          // every file empty, at the directory's start
        FSBench_Put32(bytes, 0);
    }
    const std::string path = (FSBench_Dir() / file).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// A ZIP made by the zip tool from empty files, its entries in the given order.
std::string FSBench_WriteZIP(const std::string &file, const std::vector<std::string> &names)
{
    const std::filesystem::path tree = FSBench_Dir() / "tree";
    std::string list;
    for (const std::string &name : names) {
        std::filesystem::create_directories((tree / name).parent_path());
        std::ofstream(tree / name).put('\0');
        list += name + "\n";
    }
    std::ofstream(FSBench_Dir() / "list.txt") << list;
    const std::string path = (FSBench_Dir() / file).string();
    const std::string command = "cd '" + tree.string() + "' && zip -q -0 -D -X '" + path + "' -@ < ../list.txt";
    if (std::system(command.c_str()) != 0)
        std::abort();
    return path;
}

// 20 packs on the search path; pack 0 is searched last.
void FSBench_SearchPath()
{
    if (fs_searchpaths)
        return;
    for (int pack = 0; pack < BENCH_PACKS; ++pack) {
        const std::string file = "p" + std::to_string(pack) + ".pak";
        const std::string path = FSBench_WritePAK(file, FSBench_Names(pack, BENCH_PACK_ENTRIES, ORDER_SHUFFLED));
        if (!FS_AddPackFullPath(path.c_str(), file.c_str(), nullptr, false))
            std::abort();
    }
}

// Arg 0: names of the pack searched first; 1: of the pack searched last;
// 2: names no pack holds, so every pack is searched.
void BM_FSFindFile(benchmark::State &state)
{
    FSBench_SearchPath();
    const int pack = state.range(0) == 0 ? BENCH_PACKS - 1 : state.range(0) == 1 ? 0 : BENCH_PACKS;
    std::vector<std::string> names;
    std::mt19937 random(5);
    for (int i = 0; i < BENCH_NAMES; ++i)
        names.push_back(FSBench_Name(pack, int(random() % BENCH_PACK_ENTRIES)));
    std::size_t next = 0;
    for (auto _ : state) {
        int index;
        benchmark::DoNotOptimize(FS_FindFile(names[next].c_str(), &index, true));
        next = (next + 1) % names.size();
    }
}
BENCHMARK(BM_FSFindFile)->Arg(0)->Arg(1)->Arg(2);

// Arg: ORDER_SORTED or ORDER_SHUFFLED.
void BM_FSLoadPAKDirectory(benchmark::State &state)
{
    const auto order = benchorder_t(state.range(0));
    const std::string path =
        FSBench_WritePAK("big" + std::to_string(order) + ".pak", FSBench_Names(0, PAK_MAX_FILES, order));
    for (auto _ : state) {
        fspack_t *pack = FS_LoadPAK(path.c_str(), FS_SysOpen(path.c_str(), "rb", false));
        benchmark::DoNotOptimize(pack);
        FS_FreePack(pack);
    }
    state.SetItemsProcessed(state.iterations() * PAK_MAX_FILES);
}
BENCHMARK(BM_FSLoadPAKDirectory)->Arg(ORDER_SORTED)->Arg(ORDER_SHUFFLED)->Unit(benchmark::kMillisecond);

void BM_FSLoadZIPDirectory(benchmark::State &state)
{
    const auto order = benchorder_t(state.range(0));
    const std::string path =
        FSBench_WriteZIP("big" + std::to_string(order) + ".pk3", FSBench_Names(1, BENCH_ZIP_ENTRIES, order));
    for (auto _ : state) {
        fspack_t *pack = FS_LoadPK3(path.c_str(), FS_SysOpen(path.c_str(), "rb", false), false);
        benchmark::DoNotOptimize(pack);
        FS_FreePack(pack);
    }
    state.SetItemsProcessed(state.iterations() * BENCH_ZIP_ENTRIES);
}
BENCHMARK(BM_FSLoadZIPDirectory)->Arg(ORDER_SORTED)->Arg(ORDER_SHUFFLED)->Unit(benchmark::kMillisecond);

}  // namespace
