// cl_download_bench.cpp - a 16 MB server-extension download received
// deflated in 1,400-byte chunks through the svc_downloaddata handler and
// finished with CL_FinishDownload (inflated, checked, written), beside zlib
// inflating the same bytes plus CRC16_Block of what was received and of
// what it inflated to, in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "client/cl_download.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "net/netconn.h"

namespace {

constexpr std::size_t BENCH_DOWNLOAD_SIZE = std::size_t(16) << 20;
constexpr int BENCH_CHUNK = 1400;
constexpr char BENCH_DOWNLOAD_NAME[] = "maps/bench.bsp";

struct bench_download_t {
    enginestate_guard_t engine_state;      // first: restores what the rest changed
    std::vector<unsigned char> file;       // what the server holds
    std::vector<unsigned char> sent;       // raw deflate of it, as it goes out
    std::vector<unsigned char> chunks;     // one svc_downloaddata body after another
    std::filesystem::path dir;

    bench_download_t()
    {
        Memory_Init();
        Cmd_Init();
        CL_Download_Init();
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
        dir = std::filesystem::temp_directory_path() / ("tolva_download_bench_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        FS_AddGameDirectory((dir.string() + "/").c_str());   // also the directory written to
        for (unsigned n = 1; file.size() < BENCH_DOWNLOAD_SIZE; n = n * 1103515245 + 12345) {
            const std::string line = "face " + std::to_string(file.size()) + " plane " + std::to_string(n >> 22) + "\n";
            file.insert(file.end(), line.begin(), line.end());
        }
        file.resize(BENCH_DOWNLOAD_SIZE);
        std::size_t size = 0;
        unsigned char *deflated = FS_Deflate(file, &size, -1, zone_pool);
        sent.assign(deflated, deflated + size);
        Mem_Free(deflated);
        for (std::size_t at = 0; at < sent.size(); at += BENCH_CHUNK) {
            const std::size_t length = std::min<std::size_t>(BENCH_CHUNK, sent.size() - at);
            const unsigned char header[6] = {std::uint8_t(at), std::uint8_t(at >> 8), std::uint8_t(at >> 16),
                                             std::uint8_t(at >> 24), std::uint8_t(length), std::uint8_t(length >> 8)};
            chunks.insert(chunks.end(), header, header + 6);
            chunks.insert(chunks.end(), sent.begin() + long(at), sent.begin() + long(at + length));
        }
        cls.state = CA_CONNECTED;          // with no connection: the replies go nowhere
    }
    ~bench_download_t() { std::filesystem::remove_all(dir); }

    void Receive()
    {
        CL_Download_Request(BENCH_DOWNLOAD_NAME, true);
        const std::string begin =
            "cl_downloadbegin " + std::to_string(sent.size()) + " " + BENCH_DOWNLOAD_NAME + " deflate";
        Cmd_ExecuteString(begin.c_str(), CMD_SRC_CONSOLE, false);
        for (std::size_t at = 0; at < chunks.size();) {
            const std::size_t length = 6 + (chunks[at + 4] | std::size_t(chunks[at + 5]) << 8);
            SZ_InitReadBuffer(&cl_netmessage, chunks.data() + at, int(length));
            CL_ParseDownload();
            std::fill(std::begin(cls.download_acks), std::end(cls.download_acks), download_ack_t{});
            at += length;
        }
        CL_FinishDownload(int(sent.size()), CRC16_Block(sent.data(), sent.size()));
    }
    // zlib alone on the same bytes, with the two CRCs the download makes.
    int Peer(std::vector<unsigned char> &out) const
    {
        z_stream zs{};
        inflateInit2(&zs, -MAX_WBITS);
        zs.next_in = const_cast<unsigned char *>(sent.data());
        zs.avail_in = uInt(sent.size());
        zs.next_out = out.data();
        zs.avail_out = uInt(out.size());
        inflate(&zs, Z_FINISH);
        inflateEnd(&zs);
        return CRC16_Block(sent.data(), sent.size()) ^ CRC16_Block(out.data(), zs.total_out);
    }
};

void BM_ServerExtensionDownload(benchmark::State &state)
{
    bench_download_t bench;   // per run: its guard restores the engine before the next benchmark
    std::vector<unsigned char> out(BENCH_DOWNLOAD_SIZE);
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double> download{}, peer{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        bench.Receive();
        const auto t1 = clock::now();
        benchmark::DoNotOptimize(bench.Peer(out));
        const auto t2 = clock::now();
        download += t1 - t0;
        peer += t2 - t1;
        state.PauseTiming();
        if (std::filesystem::file_size(bench.dir / BENCH_DOWNLOAD_NAME) != BENCH_DOWNLOAD_SIZE)
            state.SkipWithError("the download did not land whole");
        std::filesystem::remove(bench.dir / BENCH_DOWNLOAD_NAME);
        state.ResumeTiming();
    }
    const double megabytes = double(BENCH_DOWNLOAD_SIZE) / 1e6 * double(state.iterations());
    state.counters["download_MB_per_s"] = megabytes / download.count();
    state.counters["inflate_crc_MB_per_s"] = megabytes / peer.count();
    state.counters["download_to_inflate_crc"] = download.count() / peer.count();
}
BENCHMARK(BM_ServerExtensionDownload)->Unit(benchmark::kMillisecond);

} // namespace
