// cl_demo_bench.cpp - timedemo without rendering: a 10,000-record VX7 demo of
// 500 moving entities, recorded by the server's per-client demo, played back
// by the client one record a frame; records per second, beside FS_Read of
// the same file in the same run.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/cl_demo.h"
#include "client/cl_disconnect.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/server_fixture.h"
#include "net/entityframe5.h"
#include "net/netconn.h"
#include "net/netsock.h"
#include "server/server.h"
#include "server/sv_demo.h"
#include "server/sv_main.h"
#include "server/sv_send.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"
#include "world/collision.h"

namespace {

// Builds a demo file once, outside the timed loop, then times two ways of getting through it.
// Recording runs a real level with one client connected over loopback, signs that client on by
// hand, and sends a frame per record while the demo writer listens. The server is then shut down
// and the client brought up, because playback needs only the file. Each iteration plays the file
// through the client's demo reader and then reads it raw, so both sums cover the same bytes.
// Server and client meet only through the path.
constexpr int BENCH_DEMO_RECORDS = 10000;
constexpr int BENCH_DEMO_ENTITIES = 500;
constexpr double BENCH_DEMO_TICK = 1.0 / 72;

// Returns the field's first cell, so the caller picks .f or .i to suit the field's type, and a
// vector field continues in the next two cells.
prvm_cell_t *BenchDemo_Field(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return PRVM_EdictField(&prvm_prog_list[PRVM_SERVERPROG], ent, field);
}

// One frame's send; the peer acknowledges at once whatever reliable data
// went, so that the next reliable message joins the demo.
void BenchDemo_Send(server_client_t *client)
{
    SV_SendClientMessages();
    // Clearing the pending length by hand stands in for an acknowledgement packet, as the loopback
    // peer never answers.
    client->connection->sendMessageLength = 0;
}

// Walks the client through the sign-on commands in order, sending before each one so that what the
// previous step queued goes out first. The send after the loop carries what "begin" left behind.
void BenchDemo_SignOn(server_client_t *client)
{
    // Set before the commands run, since they are executed as coming from a client and carry no
    // client argument.
    current_client = client;
    for (const char *command : {"prespawn", "spawn", "begin"}) {
        host.realtime += BENCH_DEMO_TICK;
        BenchDemo_Send(client);
        Cmd_ExecuteString(command, CMD_SRC_CLIENT, false);
    }
    host.realtime += BENCH_DEMO_TICK;
    BenchDemo_Send(client);
}

std::vector<prvm_edict_t *> BenchDemo_Entities()
{
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    const int model = SV_ModelIndex("null", 2);
    std::vector<prvm_edict_t *> entities;
    for (int i = 0; i < BENCH_DEMO_ENTITIES; i++) {
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        BenchDemo_Field(ent, PRVM_FIELD_model)->i = PRVM_SetEngineString(prog, "null");
        BenchDemo_Field(ent, PRVM_FIELD_modelindex)->f = float(model);
        prvm_cell_t *origin = BenchDemo_Field(ent, PRVM_FIELD_origin);
        // Lays the entities on a grid of 20 columns and 25 rows: entity 0 stands at (16, 16, 24),
        // and entity 499 at 16 + 19 * 10 = 206 by 16 + 24 * 8 = 208.
        origin[0].f = 16 + float(i % 20) * 10, origin[1].f = 16 + float(i / 20) * 8, origin[2].f = 24;
        entities.push_back(ent);
    }
    return entities;
}

void BenchDemo_Frame(server_client_t *client)
{
    ++client->executed_move_sequence;
    // Runs before the send, so it acknowledges the frame of the previous call; the new frame is
    // then built against a state the client is known to have.
    if (entityframe5_database_t *d = client->entity_db5)
        EntityFrame5_AckFrame(d, d->latest_frame);
    host.realtime += BENCH_DEMO_TICK;
    // No server frame runs here, so the level clock has to be moved by hand together with the host
    // clock.
    sv.time += BENCH_DEMO_TICK;
    BenchDemo_Send(client);
}

// The server's demo of one client over BENCH_DEMO_RECORDS frames in which
// every entity moves, at path under the writable directory; false when the
// level did not start.
bool BenchDemo_Record(serverfixture_t &server, const char *path)
{
    loopback_udp_t peer(true);
    server.Command("maxplayers 1");
    server.Command("sv_protocolname VX7");
    server.Command("map room");
    netaddress_t address = {};
    NetSock_AddressFromString(&address, ("127.0.0.1:" + std::to_string(peer.port)).c_str(), 0);
    // The address is looked up only when the map came up; a null socket therefore covers both a
    // failed level and a missing server socket.
    netsocket_t *socket = sv.active ? NetConn_FindServerSocketForAddress(&address) : nullptr;
    if (!socket)
        return false;
    SV_ConnectClient(0, NetConn_Open(socket, &address));
    server_client_t *client = svs.clients;
    SV_BeginDemoRecording(client, path, -1);   // the server info waits in the reliable message
    BenchDemo_SignOn(client);
    const std::vector<prvm_edict_t *> entities = BenchDemo_Entities();
    float step = 1;
    for (int frame = 0; frame < BENCH_DEMO_RECORDS; frame++) {
        for (prvm_edict_t *ent : entities)
            BenchDemo_Field(ent, PRVM_FIELD_origin)[0].f += step;
        // The sign flips each frame, so an x of 16 goes to 17 and back to 16. Every entity differs
        // from the frame before, yet none drifts out of the room over 10,000 frames.
        step = -step;
        BenchDemo_Frame(client);
        // Larger than any UDP datagram, and read without blocking, so the peer's queue is emptied
        // after each frame instead of filling up.
        unsigned char drain[70000];
        while (recv(peer.fd, drain, sizeof(drain), MSG_DONTWAIT) > 0) {
        }
    }
    // The recording is ended while the client still exists, before the shutdown, so that the file
    // is complete when playback opens it.
    SV_StopDemoRecording(client);
    Host_ShutdownServer();
    return true;
}

// Plays the demo as timedemo does, without a screen; the records read.
int BenchDemo_TimeDemo(const char *path)
{
    fsfile_t *file = FS_OpenRealFile(path, "rb", false);
    if (!file)
        return 0;
    cls.demofile = file;
    cls.demoplayback = 1;
    cls.state = CA_CONNECTED;
    cls.protocol = PROTOCOL_TOLVA;
    // Must come before the first message is read, as it moves the file past the header to the
    // first record.
    cls.forcetrack = CL_ReadDemoHeader(file);
    cls.timedemo = 1;
    cls.timedemo_frames = -2;
    int frames = 0;
    while (cls.demoplayback) {
        cl.time += BENCH_DEMO_TICK;
        CL_ReadDemoMessage();
        // Counts calls, including the one in which playback ends.
        frames++;
    }
    return frames;
}

void BM_TimeDemoBesideFSRead(benchmark::State &state)
{
    serverfixture_t server{{"room"}};
    const char *path = "bench_timedemo.dem";
    if (!BenchDemo_Record(server, path)) {
        state.SkipWithError("the level did not start");
        return;
    }
    cls.state = CA_DISCONNECTED;
    Collision_Init();
    CL_Init();
    std::vector<std::byte> chunk(65536);
    using clock = std::chrono::steady_clock;
    double play = 0, read = 0;
    std::int64_t bytes = 0;
    int frames = 0;
    for (auto _ : state) {
        auto start = clock::now();
        frames = BenchDemo_TimeDemo(path);
        play += std::chrono::duration<double>(clock::now() - start).count();
        start = clock::now();
        fsfile_t *file = FS_OpenRealFile(path, "rb", false);
        // Reset on each pass, so the size reported at the end is that of one file and not of
        // three.
        bytes = 0;
        for (std::int64_t n; (n = FS_Read(file, chunk)) > 0;)
            bytes += n;
        FS_Close(file);
        read += std::chrono::duration<double>(clock::now() - start).count();
    }
    const double runs = double(state.iterations());
    // The count comes from the last pass but holds for each, as the file does not change: 10,000
    // records in 3 runs taking 1.5 s would give 20,000 per second.
    state.counters["records_per_s"] = frames * runs / play;
    state.counters["fsread_records_per_s"] = frames * runs / read;
    state.counters["timedemo_per_fsread"] = play / read;
    state.counters["file_mb"] = double(bytes) / 1e6;
    CL_Shutdown();
}
BENCHMARK(BM_TimeDemoBesideFSRead)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
