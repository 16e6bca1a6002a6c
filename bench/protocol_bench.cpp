// protocol_bench.cpp - the classic entity codec over one frame of 255 players
// and 2,000 entities, every state changed or a tenth of them, encoded and
// decoded, beside memcpy of the same bytes; and the internet-play readers over
// 64 packet entities and 32 player infos.
#include <benchmark/benchmark.h>

#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/zone.h"
#include "net/entityframe_kj.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "server/server.h"

namespace {

// 2,255 states in all, numbered from 1.
constexpr int BENCH_STATES = 255 + 2000;

// The list points into states, so a copied scene would still point at the original's states. Keep
// scenes in place once built, as ProtocolBench_Prepared does.
struct protocol_scene_t {
    std::vector<entity_state_t> baselines;
    std::vector<entity_state_t> states;
    std::vector<const entity_state_t *> list;
    std::vector<unsigned char> wire;       // the encoded frame
};

// Baselines for every entity; the changing ones move, turn and animate.
protocol_scene_t ProtocolBench_Scene(int changing_every)
{
    // The fixed seed gives the same scene in every run, so frame sizes and times can be compared
    // between runs.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> coord(-4000.0f, 4000.0f);
    protocol_scene_t scene;
    // One extra element lets the baselines be indexed by entity number, with 0 left at the
    // defaults.
    scene.baselines.assign(BENCH_STATES + 1, entity_state_defaults);
    for (int n = 1; n <= BENCH_STATES; n++) {
        entity_state_t &b = scene.baselines[std::size_t(n)];
        b.number = std::uint16_t(n);
        b.modelindex = std::uint16_t(1 + n % 300);
        for (float &o : b.origin)
            o = coord(rng);
        entity_state_t s = b;
        // Starting from a copy of the baseline, 1 changes every state and 10 changes the 225 whose
        // number is a multiple of ten. The rest stay identical to their baselines.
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
    // Collected only now that states has stopped growing; an earlier pointer could dangle after a
    // push_back reallocated the vector.
    for (const entity_state_t &s : scene.states)
        scene.list.push_back(&s);
    return scene;
}

// Start-up happens once, but the part after it runs on every call, because it points the global
// codec state at the scene given. That scene must outlive its use, which is why the prepared
// scenes are static.
void ProtocolBench_Init(protocol_scene_t &scene)
{
    static const bool ready = [] {
        Memory_Init();
        Cmd_Init();
        cls.level_pool = Mem_AllocPool("client (per-level memory)", 0, nullptr);
        cl.entities_classic = static_cast<unsigned char *>(Mem_Alloc(cls.level_pool, nullptr, MAX_EDICTS));
        // Rounds up to a block of 256 above the highest number: 2,255 & ~255 is 2,048, plus 256
        // makes 2,304, so index 2,255 fits.
        const int capacity = (BENCH_STATES & ~255) + 256;
        cl.entities = static_cast<cl_entity_t *>(Mem_Alloc(cls.level_pool, nullptr, sizeof(cl_entity_t) * capacity));
        // The allocation is raw memory; constructing each element in place gives it its proper
        // initial values.
        for (int i = 0; i < capacity; i++)
            new (&cl.entities[i]) cl_entity_t{};
        cl.entity_capacity = capacity;
        return true;
    }();
    (void)ready;
    sv.protocol = cls.protocol = PROTOCOL_TOLVAVX;
    sv_classic_baselines = scene.baselines.data();
    sv_num_classic_baselines = int(scene.baselines.size());
    // The client gets the same baselines as the server, so what is encoded against one is decoded
    // against the other.
    for (int n = 1; n <= BENCH_STATES; n++)
        cl.entities[n].state_baseline = scene.baselines[std::size_t(n)];
}

// Starts a fresh message at the front of out on each call and returns the bytes written. The
// vector's current size is the limit, so it must be large enough beforehand.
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
    // Points the shared read buffer back at the start of the encoded frame, so the same bytes can
    // be decoded on every pass.
    SZ_InitReadBuffer(&cl_netmessage, scene.wire.data(), int(scene.wire.size()));
    cl.mtime[0] = time;
    // The leading byte loses its top bit before it is handed on: 0x81 becomes 0x01. The reader
    // consumes the rest of the entity, so the loop goes on until the frame is used up.
    while (cl_netmessage.readcount < cl_netmessage.cursize)
        EntityFrameTolva_ReadEntity(SZ_ReadByte(&cl_netmessage) & 0x7f);
    EntityFrameTolva_ExpireEntities();
}

// Builds both scenes on the first call, then on each call makes the chosen one current and encodes
// it again. Every benchmark must come through here, as another may have left the globals on the
// other scene.
protocol_scene_t &ProtocolBench_Prepared(int changing_every)
{
    static protocol_scene_t full = ProtocolBench_Scene(1);
    static protocol_scene_t tenth = ProtocolBench_Scene(10);
    protocol_scene_t &scene = changing_every == 1 ? full : tenth;
    ProtocolBench_Init(scene);
    // Gives the encoder 1 MiB of room; the next line shrinks the vector to the bytes written,
    // which keeps them intact.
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
    // Grows by one each pass, so each decoded frame carries a later time than the last.
    double time = 0;
    for (auto _ : state)
        ProtocolBench_Decode(scene, time += 1);
    state.SetBytesProcessed(state.iterations() * std::int64_t(scene.wire.size()));
}

void BM_ClassicMemcpy(benchmark::State &state)
{
    // Copies the very bytes that the codec benchmarks produce and consume, and counts them the
    // same way, so all three rates are comparable.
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

constexpr int KJ_BENCH_PLAYERS = 32;

// A full packet-entities message of 64 entities with every field, then 32
// player infos with move and velocity, as one message holds them.
struct kj_bench_t {
    std::vector<unsigned char> entities;
    std::vector<unsigned char> players;
};

kj_bench_t &ProtocolBench_KJ()
{
    static kj_bench_t bench = [] {
        kj_bench_t b;
        std::mt19937 rng(9);
        // Appends the low bytes of v, lowest first: 0x1234 over two bytes becomes 0x34, 0x12.
        auto put = [](std::vector<unsigned char> &w, int v, int bytes) {
            for (int i = 0; i < bytes; i++)
                w.push_back(static_cast<unsigned char>(v >> (8 * i)));
        };
        for (int n = 0; n < MAX_PACKETENTITIES; n++) {
            // Numbers run 33, 36 and so on up to 222, ascending and clear of the flag bits. The
            // first word is 0x21 | 0xbe00 = 0xbe21.
            put(b.entities, (KJ_BENCH_PLAYERS + 1 + n * 3) | 0xbe00, 2);      // every field, no remove
            put(b.entities, 0x3f, 1);
            for (int f = 0; f < 5; f++)
                put(b.entities, int(rng() & 0xff), 1);
            // Three pairs of a 16-bit value and a byte. An entity takes 2 + 1 + 5 + 9 = 17 bytes,
            // so 64 of them take 1,088.
            for (int f = 0; f < 3; f++) {
                put(b.entities, int(rng()), 2);
                put(b.entities, int(rng()), 1);
            }
        }
        // A zero word ends the entity list; with it the part is 1,090 bytes long.
        put(b.entities, 0, 2);
        for (int p = 0; p < KJ_BENCH_PLAYERS; p++) {
            put(b.players, p, 1);
            // The flag word decides what the reader expects next, so a changed bit needs a
            // matching change in the bytes below. Each player takes 27 bytes, 864 for all 32.
            put(b.players, 0x1ff, 2);
            for (int f = 0; f < 3; f++)
                put(b.players, int(rng()), 2);
            put(b.players, int(rng() & 0xff), 1);
            put(b.players, 12, 1);                     // msec
            put(b.players, 0x81, 1);                   // move: pitch and yaw
            put(b.players, int(rng()), 2);
            put(b.players, int(rng()), 2);
            put(b.players, 16, 1);
            for (int f = 0; f < 3; f++)
                put(b.players, int(rng() % 640), 2);
            for (int f = 0; f < 4; f++)
                put(b.players, int(rng() & 0xff), 1);
        }
        return b;
    }();
    ProtocolBench_Prepared(1);             // the engine and the client's entity array
    cl.maxclients = KJ_BENCH_PLAYERS;
    cl.viewentity = 1;
    // Entity 0 and the 32 players take numbers 0 to 32, which is why the packet entities start at
    // 33.
    cl.num_entities = KJ_BENCH_PLAYERS + 1;
    return bench;
}

// Decodes the two parts one after the other through the same read buffer. The player marks are
// cleared once, before the first player of the message.
void ProtocolBench_DecodeKJ(kj_bench_t &b, double time)
{
    cl.mtime[0] = time;
    SZ_InitReadBuffer(&cl_netmessage, b.entities.data(), int(b.entities.size()));
    EntityFrameKJ_CL_ReadFrame(false);
    SZ_InitReadBuffer(&cl_netmessage, b.players.data(), int(b.players.size()));
    EntityStateKJ_ClearPlayerMarks();
    // The player part carries no count or end mark, so exactly as many reads are made as players
    // were written.
    for (int p = 0; p < KJ_BENCH_PLAYERS; p++)
        EntityStateKJ_ReadPlayerUpdate();
}

void BM_KJDecode(benchmark::State &state)
{
    kj_bench_t &b = ProtocolBench_KJ();
    double time = 0;
    for (auto _ : state)
        ProtocolBench_DecodeKJ(b, time += 1);
    state.SetBytesProcessed(state.iterations() * std::int64_t(b.entities.size() + b.players.size()));
    state.counters["message_bytes"] = double(b.entities.size() + b.players.size());
}

void BM_KJMemcpy(benchmark::State &state)
{
    kj_bench_t &b = ProtocolBench_KJ();
    // Both parts are copied back to back, so the total equals the message_bytes that BM_KJDecode
    // reports.
    std::vector<unsigned char> out(b.entities.size() + b.players.size());
    for (auto _ : state) {
        std::memcpy(out.data(), b.entities.data(), b.entities.size());
        std::memcpy(out.data() + b.entities.size(), b.players.data(), b.players.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(out.size()));
}

BENCHMARK(BM_KJDecode);
BENCHMARK(BM_KJMemcpy);

} // namespace
