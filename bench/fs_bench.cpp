// fs_bench.cpp - reading a 64 MiB deflated pack entry through FS_Read beside
// bare zlib inflating the same stream, FS_Getc over a stored entry, and
// FS_Search over a directory of 50,000 files beside a bare readdir of it.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/fs.h"
#include "core/fs_pack.h"
#include "core/fs_path.h"
#include "core/zone.h"

namespace {

// Times three reading paths of the file system against known work and reports throughput. Two
// fixtures hold the data, a pack file with two entries and a directory of small files, and each is
// built on the first Get call and kept until exit, so its making stays outside the timed loops.
// The deflated entry and its raw stream are the same bytes, which lets the FS_Read figure stand
// directly beside the zlib one. The directory benchmark instead takes its own clock readings,
// because it times two things within one iteration and reports their ratio.
constexpr std::size_t BENCH_FILE_SIZE = std::size_t(64) << 20;

// One pack file holding a stored and a deflated copy of 64 MiB of text, each
// behind a local header, and a pack record over it (no directory needed).
struct bench_pack_t {
    // Its files pointer leads into entries below, so the object must stay where it was built; the
    // static in Get sees to that.
    fspack_t pack;
    fspackentry_t entries[2];              // 0 stored, 1 deflated
    std::vector<unsigned char> stream;     // the deflated copy
    std::string path;

    bench_pack_t()
    {
        // Both checks are needed because bench_dir_t makes the same ones, and either fixture may
        // be the first to run.
        if (!temp_pool)
            Memory_Init();
        if (!fs_mempool)
            fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        std::vector<unsigned char> text;
        for (unsigned n = 0; text.size() < BENCH_FILE_SIZE; n = n * 1103515245 + 12345) {
            const std::string line = "line " + std::to_string(text.size()) + " value " + std::to_string(n >> 20) + "\n";
            text.insert(text.end(), line.begin(), line.end());
        }
        // The last line usually runs past the end; cutting it makes the size exactly 64 MiB, the
        // figure the benchmarks report per iteration.
        text.resize(BENCH_FILE_SIZE);
        std::size_t size = 0;
        unsigned char *deflated = FS_Deflate(text, &size, -1, zone_pool);
        // The vector keeps its own copy for BM_ZlibInflate, so the zone buffer can be freed right
        // away.
        stream.assign(deflated, deflated + size);
        Mem_Free(deflated);

        path = (std::filesystem::temp_directory_path() / ("tolva_fs_bench_" + std::to_string(getpid()))).string();
        std::vector<unsigned char> bytes;
        const auto add = [&](int flags, const std::vector<unsigned char> &data, std::int64_t realsize) {
            // Beyond the signature the header is zero, including the name and extra field lengths,
            // so the data begins directly behind it.
            unsigned char header[ZIP_LOCAL_HEADER_SIZE] = {'P', 'K', 3, 4};
            fspackentry_t &entry = entries[flags ? 1 : 0];
            // The offset is taken before the header is appended, so it names the header and not
            // the data. Entry 0 lies at 0, entry 1 at ZIP_LOCAL_HEADER_SIZE plus 64 MiB.
            entry = {.flags = flags, .offset = std::int64_t(bytes.size()), .packsize = std::int64_t(data.size()),
                     .realsize = realsize};
            bytes.insert(bytes.end(), header, header + sizeof(header));
            bytes.insert(bytes.end(), data.begin(), data.end());
        };
        add(0, text, std::int64_t(text.size()));
        add(PACKFILE_FLAG_DEFLATED, stream, std::int64_t(text.size()));
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        // A failed open is caught here as well, since write on descriptor -1 returns -1.
        if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
            std::abort();
        pack.fd = fd;
        pack.numfiles = 2;
        pack.files = entries;
    }
    ~bench_pack_t()
    {
        close(pack.fd);
        std::filesystem::remove(path);
    }
    static bench_pack_t &Get()
    {
        static bench_pack_t bench;
        return bench;
    }
};

// Pieces below half the buffer go through it; larger ones land in the caller's memory.
void BM_FSReadDeflated(benchmark::State &state)
{
    bench_pack_t &bench = bench_pack_t::Get();
    std::vector<std::byte> out(std::size_t(state.range(0)));
    for (auto _ : state) {
        // Opening and closing are timed too, once per 64 MiB.
        fsfile_t *file = FS_OpenPackedFile(&bench.pack, 1);
        // The span's size sets the piece: 256 bytes take 262,144 full reads for the entry, 65,536
        // bytes take 1,024. Zero or a negative result ends the loop.
        while (FS_Read(file, out) > 0)
            benchmark::DoNotOptimize(out.data());
        FS_Close(file);
    }
    // Counts inflated bytes, as BM_ZlibInflate does, so the two rates compare directly.
    state.SetBytesProcessed(state.iterations() * std::int64_t(BENCH_FILE_SIZE));
}
BENCHMARK(BM_FSReadDeflated)->Arg(256)->Arg(65536);

void BM_ZlibInflate(benchmark::State &state)
{
    bench_pack_t &bench = bench_pack_t::Get();
    std::vector<unsigned char> out(std::size_t(state.range(0)));
    for (auto _ : state) {
        z_stream zs = {};
        // Negative window bits select a raw deflate stream with no zlib header or checksum, as ZIP
        // entries hold it; 15 allows the full 32 KiB window.
        inflateInit2(&zs, -15);
        zs.next_in = bench.stream.data();
        // All the input is handed over at once, so the baseline never refills and does no file
        // reading.
        zs.avail_in = uInt(bench.stream.size());
        int result = Z_OK;
        // Each round offers the same output buffer afresh; Z_STREAM_END, or an error, ends the
        // loop.
        while (result == Z_OK) {
            zs.next_out = out.data();
            zs.avail_out = uInt(out.size());
            result = inflate(&zs, Z_SYNC_FLUSH);
            benchmark::DoNotOptimize(out.data());
        }
        inflateEnd(&zs);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(BENCH_FILE_SIZE));
}
BENCHMARK(BM_ZlibInflate)->Arg(256)->Arg(65536);

// One call per byte, 67,108,864 in an iteration, on an entry that needs no inflating, so the cost
// of the call itself dominates.
void BM_FSGetcStored(benchmark::State &state)
{
    bench_pack_t &bench = bench_pack_t::Get();
    for (auto _ : state) {
        fsfile_t *file = FS_OpenPackedFile(&bench.pack, 0);
        int sum = 0;
        for (int c; (c = FS_Getc(file)) != -1;)
            sum += c;
        benchmark::DoNotOptimize(sum);
        FS_Close(file);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(BENCH_FILE_SIZE));
}
BENCHMARK(BM_FSGetcStored);

constexpr int BENCH_DIR_FILES = 50000;

// A game directory of 50,000 empty files as the only search path entry,
// removed at exit.
struct bench_dir_t {
    std::string path;

    bench_dir_t()
    {
        if (!temp_pool)
            Memory_Init();
        if (!fs_mempool)
            fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        // The trailing slash lets file names be appended directly below.
        path = (std::filesystem::temp_directory_path() / ("tolva_fs_search_bench_" + std::to_string(getpid())))
                   .string() + "/";
        std::filesystem::create_directories(path);
        for (int i = 0; i < BENCH_DIR_FILES; ++i) {
            char name[64];
            // 7919 shares no factor with 50,000, so every number comes up exactly once, but out of
            // order: 0, 7919, 15838 and so on, with i = 7 giving 5433. The largest product,
            // 395,942,081, still fits an int.
            std::snprintf(name, sizeof(name), "file%05d.dat", (i * 7919) % BENCH_DIR_FILES);
            close(open((path + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        }
        FS_AddGameDirectory(path.c_str());
    }
    ~bench_dir_t()
    {
        // The search path lets go of the directory before its files are deleted.
        FS_ClearSearchPath();
        std::filesystem::remove_all(path);
    }
    static bench_dir_t &Get()
    {
        static bench_dir_t bench;
        return bench;
    }
};

// The names readdir gives for a directory, without "." and "..".
int BenchReaddir(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    int count = 0;
    // Both comparisons must be nonzero for an entry to add 1, so other names starting with a dot
    // would count.
    while (const dirent *entry = readdir(dir))
        count += std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..");
    closedir(dir);
    return count;
}

// Both in one loop, so the ratio compares the same cache state of the directory.
void BM_FSSearchVersusReaddir(benchmark::State &state)
{
    bench_dir_t &bench = bench_dir_t::Get();
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double> search{}, bare{};
    for (auto _ : state) {
        const auto start = clock::now();
        fssearchlist_t *list = FS_Search("*", true, true);
        // One reading ends the search and starts the bare listing, so no time falls between them.
        const auto middle = clock::now();
        const int listed = BenchReaddir(bench.path);
        const auto end = clock::now();
        // Checked after the last clock reading, so it costs neither side, and a short listing
        // can't pass as a fast one.
        if (!list || list->numfilenames != BENCH_DIR_FILES || listed != BENCH_DIR_FILES) {
            state.SkipWithError("the directory does not list its 50,000 files");
            return;
        }
        FS_FreeSearch(list);
        search += middle - start;
        bare += end - middle;
    }
    const double files = double(BENCH_DIR_FILES) * double(state.iterations());
    state.counters["search_files_per_s"] = files / search.count();
    state.counters["readdir_files_per_s"] = files / bare.count();
    // Above 1 means the search is slower: 30 ms against 10 ms would give 3.
    state.counters["search_to_readdir_time"] = search.count() / bare.count();
}
BENCHMARK(BM_FSSearchVersusReaddir)->Unit(benchmark::kMillisecond);

}  // namespace
