// sv_server_bench.cpp - the whole server frame (packet intake, physics frame,
// send path) of a dedicated server with 255 players (and 32, 64 and 128, to
// show the growth) in one open room, VX7 at
// rate 25000 and the default tick, each player a real UDP client on 127.0.0.1
// in this process sending one move a tick and acknowledging its entity
// frames: over a minute of play, the frame's time, mean and 99th percentile,
// beside half the tick (the other half is the host's own), with the frame's
// three shares, bytes per datagram and datagrams per client per frame. Every
// client must stay connected throughout.
//
// One run of a minute per row: `make bench` runs it, CI does not.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/progs_assembler.h"
#include "fixtures/server_frame.h"
#include "fixtures/server_fixture.h"
#include "fixtures/udp_swarm.h"
#include "fixtures/z1map_fixture.h"
#include "net/netconn.h"
#include "server/server.h"
#include "server/sv_main.h"

namespace {

constexpr double BENCH_PLAYSECONDS = 60;
constexpr double BENCH_SIGNONSECONDS = 60; // the most the sign-on of every client may take
constexpr int BENCH_CLIENTS = 255;         // the named row; 32, 64 and 128 show the growth
constexpr int BENCH_HANDSHAKES = 32;       // clients between challenge and accept at once
constexpr float BENCH_ROOMSIZE = 1024;
constexpr float BENCH_SPACING = 60;        // between the players' starting spots
constexpr const char *BENCH_MODEL = "null";

using benchclock_t = std::chrono::steady_clock;

double BenchServer_Seconds(benchclock_t::time_point since)
{
    return std::chrono::duration<double>(benchclock_t::now() - since).count();
}

// The engine-called functions of a game program, all empty: the fixture's own
// program prints a line per player per frame, which would be most of the frame.
progs_file_t BenchServer_Program()
{
    progs_assembler_t p;
    for (const char *name : {"ClientConnect", "ClientDisconnect", "ClientKill", "PutClientInServer", "SetNewParms",
                             "SetChangeParms", "PlayerPreThink", "PlayerPostThink", "StartFrame", "SV_Shutdown",
                             "worldspawn", "info_player_start"})
        p.function(name, {}, {}, {{OP_DONE}});
    return p.build();
}

// One open room of BENCH_ROOMSIZE square, 256 high: every player sees every other.
z1map_t BenchServer_Arena()
{
    z1map_t map = Z1Map_Room();
    map.rooms[0].maxs[0] = map.rooms[0].maxs[1] = BENCH_ROOMSIZE;
    map.rooms[0].maxs[2] = 256;
    return map;
}

bool BenchServer_Start(const serverfixture_t &server, int clients)
{
    BenchServer_Program().write((server.root() / "game" / "progs.dat").string());
    for (const std::string &line : {"maxplayers " + std::to_string(clients), std::string("sv_protocolname VX7"),
                                   std::string("net_connectfloodblockingtimeout 0")})
        server.Command(line);
    server.Level(BenchServer_Arena(), "arena");
    if (!sv.active || svs.maxclients != clients || !NetConn_HaveServerPorts())
        return false;
    SV_ModelIndex(BENCH_MODEL, 2);         // before the clients come: in their model list
    return true;
}

int BenchServer_ClientsInGame()
{
    int count = 0;
    for (int i = 0; i < svs.maxclients; i++)
        count += svs.clients[i].active && svs.clients[i].begun && svs.clients[i].connection;
    return count;
}

// Each player walks at 200 on a circle of its own, turning 2 degrees a tick.
udpswarm_move_t BenchServer_Move(int client, std::uint32_t sequence)
{
    return {.yaw = std::fmod(float(client) * 37 + float(sequence) * 2, 360.0f), .forward = 200};
}

// Seconds until every client was in the game; negative when some never were.
double BenchServer_SignOn(udp_swarm_t *swarm)
{
    const auto start = benchclock_t::now();
    for (long n = 1; BenchServer_Seconds(start) < BENCH_SIGNONSECONDS; n++) {
        ServerFrame_Run(nullptr);
        const int playing = swarm->SignOnStep(BENCH_HANDSHAKES);
        swarm->SendMoves(BenchServer_Move);   // those in the game already play
        if (playing == swarm->size())
            return BenchServer_Seconds(start);
        ServerFrame_SleepUntilTick(start, n);
    }
    return -1;
}

// traffic: what the clients received during the frames.
void BenchServer_Report(benchmark::State &state, serverframe_times_t &times, const udpswarm_traffic_t &traffic,
                        int clients)
{
    std::vector<double> &f = times.frames;
    const double count = double(f.size());
    std::sort(f.begin(), f.end());
    double sum = 0;
    for (const double t : f)
        sum += t;
    const double mean = sum / count, p99 = f[std::min(f.size() - 1, f.size() * 99 / 100)];
    const double half = sys_ticrate.value * 500;
    state.SetIterationTime(mean / 1000);
    state.counters["frames"] = count;
    state.counters["frame_ms_mean"] = mean;
    state.counters["frame_ms_p99"] = p99;
    state.counters["half_tick_ms"] = half;
    state.counters["mean_per_half_tick"] = mean / half;
    state.counters["p99_per_half_tick"] = p99 / half;
    state.counters["intake_ms_mean"] = times.intake / count;
    state.counters["physics_ms_mean"] = times.physics / count;
    state.counters["send_ms_mean"] = times.send / count;
    const double datagrams = double(traffic.datagrams);
    state.counters["bytes_per_datagram"] = datagrams ? double(traffic.bytes) / datagrams : 0;
    state.counters["datagrams_per_client_frame"] = datagrams / count / clients;
    state.counters["entity_frames_per_client_frame"] = double(traffic.entity_frames) / count / clients;
}

void BM_ServerFrame255ClientsBesideHalfTick(benchmark::State &state)
{
    const int clients = int(state.range(0));
    const auto server = std::make_unique<serverfixture_t>();
    if (!BenchServer_Start(*server, clients)) {
        state.SkipWithError("the level did not start");
        return;
    }
    udp_swarm_t swarm(clients, port.integer, {"rate 25000", "rate_burstsize 1024"});
    if (!swarm.ok()) {
        state.SkipWithError("the clients' sockets could not be made");
        return;
    }
    const double signon = BenchServer_SignOn(&swarm);
    if (signon < 0) {
        state.SkipWithError(("only " + std::to_string(BenchServer_ClientsInGame()) + " of " +
                             std::to_string(clients) + " clients signed on").c_str());
        return;
    }
    ServerFrame_GiveBodies(BENCH_ROOMSIZE, BENCH_SPACING, BENCH_MODEL);
    const long ticks = std::lround(BENCH_PLAYSECONDS / sys_ticrate.value);
    serverframe_times_t times;
    times.frames.reserve(std::size_t(ticks));
    int fewest = clients;
    for (auto _ : state) {
        const udpswarm_traffic_t before = swarm.traffic();
        const auto start = benchclock_t::now();
        for (long n = 1; n <= ticks; n++) {
            ServerFrame_Run(&times);
            fewest = std::min(fewest, BenchServer_ClientsInGame());
            swarm.Receive();
            swarm.SendMoves(BenchServer_Move);
            ServerFrame_SleepUntilTick(start, n);
        }
        // Above BENCH_PLAYSECONDS when the frames and clients could not keep to real time.
        state.counters["play_wall_seconds"] = BenchServer_Seconds(start);
        const udpswarm_traffic_t &after = swarm.traffic();
        BenchServer_Report(state, times,
                           {.datagrams = after.datagrams - before.datagrams, .bytes = after.bytes - before.bytes,
                            .entity_frames = after.entity_frames - before.entity_frames},
                           clients);
    }
    state.counters["signon_seconds"] = signon;
    state.counters["drops"] = clients - fewest;
    if (fewest < clients)
        state.SkipWithError((std::to_string(clients - fewest) + " clients dropped during play").c_str());
}
BENCHMARK(BM_ServerFrame255ClientsBesideHalfTick)
    ->ArgName("players")
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Arg(BENCH_CLIENTS)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

} // namespace
