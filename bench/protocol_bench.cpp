// protocol_bench.cpp - the classic entity codec over one frame of 255 players
// and 2,000 entities, every state changed or a tenth of them, encoded and
// decoded, beside memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/zone.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "server/server.h"

namespace {

constexpr int BENCH_STATES = 255 + 2000;

struct protocol_scene_t {
    std::vector<entity_state_t> baselines;
    std::vector<entity_state_t> states;
    std::vector<const entity_state_t *> list;
    std::vector<unsigned char> wire;       // the encoded frame
};

// Baselines for every entity; the changing ones move, turn and animate.
protocol_scene_t ProtocolBench_Scene(int changing_every)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> coord(-4000.0f, 4000.0f);
    protocol_scene_t scene;
    scene.baselines.assign(BENCH_STATES + 1, entity_state_defaults);
    for (int n = 1; n <= BENCH_STATES; n++) {
        entity_state_t &b = scene.baselines[std::size_t(n)];
        b.number = std::uint16_t(n);
        b.modelindex = std::uint16_t(1 + n % 300);
        for (float &o : b.origin)
            o = coord(rng);
        entity_state_t s = b;
        if (n % changing_every == 0) {
            for (int i = 0; i < 3; i++) {
                s.origin[i] += 10.0f;
                s.angles[i] = float(rng() % 360);
            }
            s.frame = std::uint16_t(rng() % 40);
            s.effects = rng() & 0xff;
        }
        scene.states.push_back(s);
    }
    for (const entity_state_t &s : scene.states)
        scene.list.push_back(&s);
    return scene;
}

void ProtocolBench_Init(protocol_scene_t &scene)
{
    static const bool ready = [] {
        Memory_Init();
        Cmd_Init();
        cls.level_pool = Mem_AllocPool("client (per-level memory)", 0, nullptr);
        cl.entities_classic = static_cast<unsigned char *>(Mem_Alloc(cls.level_pool, nullptr, MAX_EDICTS));
        const int capacity = (BENCH_STATES & ~255) + 256;
        cl.entities = static_cast<cl_entity_t *>(Mem_Alloc(cls.level_pool, nullptr, sizeof(cl_entity_t) * capacity));
        for (int i = 0; i < capacity; i++)
            new (&cl.entities[i]) cl_entity_t{};
        cl.entity_capacity = capacity;
        return true;
    }();
    (void)ready;
    sv.protocol = cls.protocol = PROTOCOL_TOLVAVX;
    sv_classic_baselines = scene.baselines.data();
    sv_num_classic_baselines = int(scene.baselines.size());
    for (int n = 1; n <= BENCH_STATES; n++)
        cl.entities[n].state_baseline = scene.baselines[std::size_t(n)];
}

int ProtocolBench_Encode(protocol_scene_t &scene, std::vector<unsigned char> &out)
{
    msgbuffer_t msg = {};
    msg.data = out.data();
    msg.maxsize = int(out.size());
    EntityFrameTolva_WriteFrame(&msg, msg.maxsize, int(scene.list.size()), scene.list.data());
    return msg.cursize;
}

void ProtocolBench_Decode(protocol_scene_t &scene, double time)
{
    SZ_InitReadBuffer(&cl_netmessage, scene.wire.data(), int(scene.wire.size()));
    cl.mtime[0] = time;
    while (cl_netmessage.readcount < cl_netmessage.cursize)
        EntityFrameTolva_ReadEntity(SZ_ReadByte(&cl_netmessage) & 0x7f);
    EntityFrameTolva_ExpireEntities();
}

protocol_scene_t &ProtocolBench_Prepared(int changing_every)
{
    static protocol_scene_t full = ProtocolBench_Scene(1);
    static protocol_scene_t tenth = ProtocolBench_Scene(10);
    protocol_scene_t &scene = changing_every == 1 ? full : tenth;
    ProtocolBench_Init(scene);
    scene.wire.assign(1 << 20, 0);
    scene.wire.resize(std::size_t(ProtocolBench_Encode(scene, scene.wire)));
    return scene;
}

void BM_ClassicEncode(benchmark::State &state)
{
    protocol_scene_t &scene = ProtocolBench_Prepared(int(state.range(0)));
    std::vector<unsigned char> out(1 << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(ProtocolBench_Encode(scene, out));
    state.SetBytesProcessed(state.iterations() * std::int64_t(scene.wire.size()));
    state.counters["frame_bytes"] = double(scene.wire.size());
}

void BM_ClassicDecode(benchmark::State &state)
{
    protocol_scene_t &scene = ProtocolBench_Prepared(int(state.range(0)));
    double time = 0;
    for (auto _ : state)
        ProtocolBench_Decode(scene, time += 1);
    state.SetBytesProcessed(state.iterations() * std::int64_t(scene.wire.size()));
}

void BM_ClassicMemcpy(benchmark::State &state)
{
    protocol_scene_t &scene = ProtocolBench_Prepared(int(state.range(0)));
    std::vector<unsigned char> out(scene.wire.size());
    for (auto _ : state) {
        std::memcpy(out.data(), scene.wire.data(), scene.wire.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(scene.wire.size()));
}

// Argument: every nth state changes (1 all, 10 a tenth).
BENCHMARK(BM_ClassicEncode)->Arg(1)->Arg(10);
BENCHMARK(BM_ClassicDecode)->Arg(1)->Arg(10);
BENCHMARK(BM_ClassicMemcpy)->Arg(1)->Arg(10);

} // namespace
