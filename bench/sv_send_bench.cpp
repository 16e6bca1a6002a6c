// sv_send_bench.cpp - the send path of one server frame for 255 clients in
// the game (VX7, rate 25000) over UDP on 127.0.0.1, with 500 entities in
// view: all still, or one in ten moving while every client's move (with its
// acknowledgement) arrives each frame, so that every frame carries entities.
// The frame's time, mean and 99th percentile, beside half the tick (the room
// the rest of a frame needs), with bytes per datagram; on the send workers
// sized from the machine, and on one thread beside them.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/host.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/server_fixture.h"
#include "net/entityframe5.h"
#include "net/netconn.h"
#include "net/netsock.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_send.h"
#include "server/sv_send_workers.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

constexpr int BENCH_SENDCLIENTS = 255;
constexpr int BENCH_SENDENTITIES = 500;
constexpr double BENCH_TICK = 1.0 / 72;
constexpr int BENCH_MOVING_EVERY = 10;     // with movement, one entity in ten moves every frame

struct bench_sendscene_t {
    serverfixture_t server{{"room"}};
    loopback_udp_t peer{true};             // every client's packets land here
    std::vector<prvm_edict_t *> moving;
};

prvm_cell_t *BenchSend_Field(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return PRVM_EdictField(&prvm_prog_list[PRVM_SERVERPROG], ent, field);
}

bool BenchSend_Build(bench_sendscene_t *scene)
{
    scene->server.Command("maxplayers " + std::to_string(BENCH_SENDCLIENTS));
    scene->server.Command("sv_protocolname VX7");
    scene->server.Command("map room");
    if (!sv.active || svs.maxclients != BENCH_SENDCLIENTS)
        return false;
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    netaddress_t address = {};
    const std::string text = "127.0.0.1:" + std::to_string(scene->peer.port);
    NetSock_AddressFromString(&address, text.c_str(), 0);
    netsocket_t *socket = NetConn_FindServerSocketForAddress(&address);
    if (!socket)
        return false;
    for (int i = 0; i < BENCH_SENDCLIENTS; i++) {
        SV_ConnectClient(i, NetConn_Open(socket, &address));
        server_client_t *client = svs.clients + i;
        SZ_Clear(&client->connection->message);
        client->signon_stage = 0;
        client->begun = 1;
        current_client = client;
        Cmd_ExecuteString("rate 25000", CMD_SRC_CLIENT, false);
    }
    const int model = SV_ModelIndex("null", 2);
    for (int i = 0; i < BENCH_SENDENTITIES; i++) {
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        BenchSend_Field(ent, PRVM_FIELD_model)->i = PRVM_SetEngineString(prog, "null");
        BenchSend_Field(ent, PRVM_FIELD_modelindex)->f = float(model);
        prvm_cell_t *origin = BenchSend_Field(ent, PRVM_FIELD_origin);
        origin[0].f = 16 + float(i % 20) * 10, origin[1].f = 16 + float(i / 20) * 8, origin[2].f = 24;
        if (i % BENCH_MOVING_EVERY == 0)
            scene->moving.push_back(ent);
    }
    return true;
}

// What a move from the client brings: its sequence, and the acknowledgement
// of the latest entity frame.
void BenchSend_Move(server_client_t *client)
{
    ++client->executed_move_sequence;
    if (entityframe5_database_t *d = client->entity_db5)
        EntityFrame5_AckFrame(d, d->latest_frame);
}

void BenchSend_Drain(int fd)
{
    unsigned char data[70000];
    while (recv(fd, data, sizeof(data), MSG_DONTWAIT) > 0) {
    }
}

void BM_SendPath255ClientsBesideHalfTick(benchmark::State &state)
{
    const auto scene = std::make_unique<bench_sendscene_t>();
    if (!BenchSend_Build(scene.get())) {
        state.SkipWithError("the level did not start");
        return;
    }
    using clock = std::chrono::steady_clock;
    std::vector<double> times;
    long long datagrams = 0, bytes = 0;
    const bool moving = state.range(0) != 0;
    SV_SetSendWorkers(int(state.range(1)));
    float step = 1;
    for (auto _ : state) {
        // Back and forth in turn, so that the scene stays where it is.
        if (moving) {
            for (prvm_edict_t *ent : scene->moving)
                BenchSend_Field(ent, PRVM_FIELD_origin)[0].f += step;
            for (int i = 0; i < BENCH_SENDCLIENTS; i++)
                BenchSend_Move(svs.clients + i);
        }
        step = -step;
        host.realtime += BENCH_TICK;
        sv.time += BENCH_TICK;
        std::vector<int> before(BENCH_SENDCLIENTS);
        for (int i = 0; i < BENCH_SENDCLIENTS; i++)
            before[i] = svs.clients[i].connection->stats.unreliableMessagesSent;
        const auto start = clock::now();
        SV_SendClientMessages();
        times.push_back(std::chrono::duration<double, std::milli>(clock::now() - start).count());
        for (int i = 0; i < BENCH_SENDCLIENTS; i++) {
            const netconn_t *conn = svs.clients[i].connection;
            if (conn->stats.unreliableMessagesSent == before[i])
                continue;
            ++datagrams;
            bytes += conn->outgoing_netgraph[conn->outgoing_packetcounter].unreliablebytes - NET_HEADERSIZE -
                     NET_PACKETOVERHEAD;
        }
        BenchSend_Drain(scene->peer.fd);
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (const double t : times)
        sum += t;
    const double mean = sum / double(times.size());
    state.counters["frame_ms_mean"] = mean;
    state.counters["frame_ms_p99"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    state.counters["half_tick_ms"] = BENCH_TICK * 500;
    state.counters["mean_per_half_tick"] = mean / (BENCH_TICK * 500);
    state.counters["bytes_per_datagram"] = datagrams ? double(bytes) / double(datagrams) : 0;
    state.counters["datagrams_per_client_frame"] = double(datagrams) / double(times.size()) / BENCH_SENDCLIENTS;
    state.counters["workers"] = SV_SendWorkers();
    state.SetLabel(moving ? "one entity in ten moving, a move from every client" : "all entities still");
    SV_SetSendWorkers(0);
}
BENCHMARK(BM_SendPath255ClientsBesideHalfTick)
    ->ArgNames({"moving", "workers"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);

} // namespace
