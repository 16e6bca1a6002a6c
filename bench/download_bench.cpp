// download_bench.cpp - the two download paths. A 64 MB file fetched over
// loopback HTTP into "dlcache/" through Curl_BeginToFile and the per-frame
// pump, beside a bare libcurl transfer of the same URL from the same server
// into a file beside it; and the in-game download's file bytes per second of
// server time beside the client's rate, at 25000 and at the largest rate
// (sv_maxrate), and beside the ceiling of one chunk per server frame, the
// chunks acknowledged as the client would.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/cl_main.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/http_server.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/server_fixture.h"
#include "fixtures/vm_fixture.h"
#include "fixtures/wire_codec.h"
#include "fixtures/z1map_fixture.h"
#include "net/libcurl.h"
#include "net/netconn.h"
#include "net/netsock.h"
#include "net/protocol.h"
#include "server/server.h"
#include "server/sv_download.h"
#include "server/sv_main.h"
#include "server/sv_send.h"
#include "server/sv_user.h"

namespace {

namespace fsys = std::filesystem;
using bench_clock = std::chrono::steady_clock;

constexpr std::size_t DLBENCH_HTTPBYTES = std::size_t(64) << 20;
constexpr int DLBENCH_INGAMEBYTES = 256 * 1024;
constexpr const char *DLBENCH_INGAMEFILE = "progs/download.mdl";

double DownloadBench_Seconds(bench_clock::time_point start)
{
    return std::chrono::duration<double>(bench_clock::now() - start).count();
}

// The bare peer: the same library, opened the same way, one easy transfer.
struct dlbench_bare_t {
    void *library = dlopen("libcurl.so.4", RTLD_NOW);
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;

    dlbench_bare_t()
    {
        if (!library)
            return;
        easy_init = reinterpret_cast<decltype(easy_init)>(dlsym(library, "curl_easy_init"));
        easy_setopt = reinterpret_cast<decltype(easy_setopt)>(dlsym(library, "curl_easy_setopt"));
        easy_perform = reinterpret_cast<decltype(easy_perform)>(dlsym(library, "curl_easy_perform"));
        easy_cleanup = reinterpret_cast<decltype(easy_cleanup)>(dlsym(library, "curl_easy_cleanup"));
    }
    ~dlbench_bare_t()
    {
        if (library)
            dlclose(library);
    }
    dlbench_bare_t(const dlbench_bare_t &) = delete;
    dlbench_bare_t &operator=(const dlbench_bare_t &) = delete;
    bool ready() const { return easy_init && easy_setopt && easy_perform && easy_cleanup; }
};

std::size_t DownloadBench_Write(char *data, std::size_t size, std::size_t count, void *file) noexcept
{
    return std::fwrite(data, size, count, static_cast<std::FILE *>(file)) * size;
}

// Seconds of one bare transfer of url into path; negative when it failed.
double DownloadBench_Bare(const dlbench_bare_t &bare, const std::string &url, const std::string &path)
{
    fsys::remove(path);
    std::FILE *file = std::fopen(path.c_str(), "wb");
    CURL *curle = bare.easy_init();
    if (!file || !curle)
        return -1;
    bare.easy_setopt(curle, CURLOPT_URL, url.c_str());
    bare.easy_setopt(curle, CURLOPT_WRITEFUNCTION, DownloadBench_Write);
    bare.easy_setopt(curle, CURLOPT_WRITEDATA, static_cast<void *>(file));
    const auto start = bench_clock::now();
    const CURLcode result = bare.easy_perform(curle);
    std::fclose(file);
    const double seconds = DownloadBench_Seconds(start);
    bare.easy_cleanup(curle);
    return result == CURLE_OK && fsys::file_size(path) == DLBENCH_HTTPBYTES ? seconds : -1;
}

bool DownloadBench_Idle()
{
    int count = 0;
    Mem_Free(Curl_GetDownloadInfo(&count, nullptr, nullptr, 0));
    return count == 0;
}

// Seconds of one engine download of url into dlcache/name, its frames pumped
// back to back as a host with no frame limit would; negative when it failed.
double DownloadBench_Engine(const std::string &url, const std::string &path)
{
    fsys::remove(path);
    const auto start = bench_clock::now();
    if (!Curl_BeginToFile(url.c_str(), "engine.bin", LOADTYPE_NONE, false, 0))
        return -1;
    double last = System_RawTime();
    do {
        const double now = System_RawTime();
        host.realtime += now - last;
        last = now;
        Curl_Frame();
    } while (!DownloadBench_Idle() && DownloadBench_Seconds(start) < 60);
    const double seconds = DownloadBench_Seconds(start);
    return fsys::exists(path) && fsys::file_size(path) == DLBENCH_HTTPBYTES ? seconds : -1;
}

// The engine with libcurl bound, a game tree to write into, and the server.
struct dlbench_http_t {
    enginestate_guard_t engine_state;      // first: restores what the rest changed
    fsys::path root;
    std::unique_ptr<httpserver_t> server;

    dlbench_http_t()
    {
        Memory_Init();
        Cmd_Init();
        root = VMFixture_MakeGameTree("tolva_dlbench");
        Curl_InitCommands();
        Curl_Init();
        Cvar_SetQuick(&cl_curl_maxspeed, "0");
        std::string body(DLBENCH_HTTPBYTES, 0);
        for (std::size_t i = 0; i < body.size(); i += 4096)
            body[i] = char(i >> 12);
        server = std::make_unique<httpserver_t>(std::vector<httpserver_reply_t>{
            {httpserver_reply_t::FULL, 200, std::move(body)}});
    }
    ~dlbench_http_t()
    {
        server.reset();
        Curl_Shutdown();
        fsys::remove_all(root);
    }
    dlbench_http_t(const dlbench_http_t &) = delete;
    dlbench_http_t &operator=(const dlbench_http_t &) = delete;
};

void BM_DownloadToDlcacheBesideBareLibcurl(benchmark::State &state)
{
    const auto scene = std::make_unique<dlbench_http_t>();
    const dlbench_bare_t bare;
    if (!scene->server->port() || !bare.ready()) {
        state.SkipWithError("no loopback server or no libcurl");
        return;
    }
    const std::string url = scene->server->url("/file.bin");
    const std::string dlcache = (fsys::path(fs_writedir) / "dlcache").string();
    fsys::create_directories(dlcache);
    double engine = 0, peer = 0;
    for (auto _ : state) {
        const double e = DownloadBench_Engine(url, dlcache + "/engine.bin");
        const double b = DownloadBench_Bare(bare, url, dlcache + "/bare.bin");
        if (e < 0 || b < 0) {
            state.SkipWithError("a download failed");
            return;
        }
        engine += e;
        peer += b;
    }
    const double megabytes = double(DLBENCH_HTTPBYTES) / double(1 << 20) * double(state.iterations());
    state.counters["engine_MB_per_s"] = megabytes / engine;
    state.counters["bare_libcurl_MB_per_s"] = megabytes / peer;
    state.counters["engine_speed_per_bare"] = peer / engine;
    state.SetLabel("64 MB over 127.0.0.1 into dlcache/, cl_curl_maxspeed 0");
}
BENCHMARK(BM_DownloadToDlcacheBesideBareLibcurl)->Unit(benchmark::kMillisecond)->Iterations(5);

// A level running, one client slot connected from a UDP socket of ours and
// still signing on (downloads come before the game), with a file the level
// uses to fetch.
struct dlbench_ingame_t {
    serverfixture_t server;
    loopback_udp_t peer{true};
    const msgbuffer_t saved_message = sv_netmessage;

    ~dlbench_ingame_t() { sv_netmessage = saved_message; }
};

bool DownloadBench_StartLevel(dlbench_ingame_t *scene)
{
    std::string file(DLBENCH_INGAMEBYTES, 0);
    for (std::size_t i = 0; i < file.size(); i++)
        file[i] = char(i * 131 >> 3);
    scene->server.Write(DLBENCH_INGAMEFILE, file);
    scene->server.Level(Z1Map_PhysicsRoom(), "phys");
    if (!sv.active)
        return false;
    netaddress_t address = {};
    const std::string text = "127.0.0.1:" + std::to_string(scene->peer.port);
    NetSock_AddressFromString(&address, text.c_str(), 0);
    netsocket_t *socket = NetConn_FindServerSocketForAddress(&address);
    if (!socket)
        return false;
    SV_ConnectClient(0, NetConn_Open(socket, &address));
    int model = 1;
    while (sv.model_precache[model][0])
        model++;
    Str_SNPrintf(sv.model_precache[model], sizeof sv.model_precache[model], "%s", DLBENCH_INGAMEFILE);
    return true;
}

// Runs what the client sent as one message from it.
void DownloadBench_Feed(const wire_t &w)
{
    std::memcpy(sv_netmessage.data, w.bytes.data(), w.bytes.size());
    sv_netmessage.cursize = int(w.bytes.size());
    sv_netmessage.readcount = 0;
    sv_netmessage.badread = 0;
    current_client = svs.clients;
    SV_ReadClientMessage();
}

void DownloadBench_StringCommand(const std::string &text)
{
    wire_t w;
    w.Byte(clc_stringcmd);
    for (const char c : text)
        w.Byte(c);
    w.Byte(0);
    DownloadBench_Feed(w);
}

// What the peer acknowledged.
struct dlbench_acks_t {
    int bytes = 0;
    int chunks = 0;
};

// Acknowledges every chunk of the datagrams that reached the peer. A
// datagram's messages past the chunk are not looked at.
void DownloadBench_AckChunks(int fd, dlbench_acks_t *acks)
{
    std::vector<std::uint8_t> packet(70000);
    for (ssize_t n; (n = recv(fd, packet.data(), packet.size(), MSG_DONTWAIT)) > 0;) {
        const std::vector<std::uint8_t> payload(packet.begin() + NET_HEADERSIZE, packet.begin() + n);
        wirereader_t r{payload};
        while (r.pos < payload.size()) {
            const int cmd = r.Byte();
            if (cmd == svc_nop)
                continue;
            if (cmd != svc_downloaddata)
                break;
            const std::int32_t position = r.Long();
            const int count = r.Short();
            r.pos += std::size_t(count);
            if (r.bad || r.pos > payload.size())
                break;
            wire_t ack;
            ack.Byte(clc_ackdownloaddata);
            ack.Long(position);
            ack.Short(count);
            DownloadBench_Feed(ack);
            acks->bytes += count;
            acks->chunks++;
        }
    }
}

// Server frames at sys_ticrate from sv_startdownload until the file is
// acknowledged whole; the seconds of server time, or negative.
double DownloadBench_InGameTransfer(int fd, dlbench_acks_t *acks)
{
    DownloadBench_StringCommand(std::string("download ") + DLBENCH_INGAMEFILE);
    server_client_t *const client = svs.clients;
    if (!client->download_file)
        return -1;
    SZ_Clear(&client->connection->message);  // cl_downloadbegin: the client read it
    DownloadBench_StringCommand("sv_startdownload");
    const double start = host.realtime;
    const int before = acks->bytes;
    while (client->download_file && host.realtime - start < 600) {
        host.realtime += sys_ticrate.value;
        sv.time += sys_ticrate.value;
        SV_SendClientMessages();
        DownloadBench_AckChunks(fd, acks);
    }
    SZ_Clear(&client->connection->message);  // cl_downloadfinished
    return acks->bytes - before == DLBENCH_INGAMEBYTES && !client->download_file ? host.realtime - start : -1;
}

void BM_InGameDownloadBesideRate(benchmark::State &state)
{
    const auto scene = std::make_unique<dlbench_ingame_t>();
    if (!DownloadBench_StartLevel(scene.get())) {
        state.SkipWithError("the level did not start");
        return;
    }
    const int rate = int(state.range(0)) ? int(state.range(0)) : sv_maxrate.integer;
    // Both as the client sends them at sign-on, from its own variables.
    current_client = svs.clients;
    Cmd_ExecuteString(("rate " + std::to_string(rate)).c_str(), CMD_SRC_CLIENT, false);
    const std::string burst = "rate_burstsize " + std::to_string(cl_rate_burstsize.integer);
    Cmd_ExecuteString(burst.c_str(), CMD_SRC_CLIENT, false);
    double seconds = 0;
    dlbench_acks_t acks;
    for (auto _ : state) {
        const double s = DownloadBench_InGameTransfer(scene->peer.fd, &acks);
        if (s < 0) {
            state.SkipWithError("the download did not complete");
            return;
        }
        seconds += s;
    }
    const double bytes_per_second = double(DLBENCH_INGAMEBYTES) * double(state.iterations()) / seconds;
    state.counters["file_bytes_per_server_s"] = bytes_per_second;
    state.counters["rate"] = rate;
    state.counters["bytes_per_rate"] = bytes_per_second / rate;
    state.counters["chunks_per_server_s"] = double(acks.chunks) / seconds;
    state.counters["file_bytes_per_chunk"] = double(acks.bytes) / double(acks.chunks);
    // The other bound: one chunk of file per server frame.
    state.counters["chunk_ceiling_bytes_per_s"] = SV_DOWNLOAD_MAXCHUNK / sys_ticrate.value;
    state.SetLabel("256 KiB, server frames at sys_ticrate; wall time per whole download");
}
// 0 stands for the largest rate, sv_maxrate.
BENCHMARK(BM_InGameDownloadBesideRate)->Arg(25000)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
