// entityframe_bench.cpp - the entity codecs over one frame of 255 players and
// 2,000 entities, every state changed or a tenth of them: encode and decode
// MB/s of the classic, VX3, VX4 and VX5 codecs, each beside memcpy of the
// same bytes in the same run; the internet-play readers over 64 packet
// entities and 32 player infos beside memcpy; and the client-script entity
// writer with a trivial SendEntity beside the bare loop of its VM calls; and
// the server-message parser over VX7 frames beside memcpy and the bare reader.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "client/cl_entities.h"
#include "client/cl_parse.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/host.h"
#include "core/zone.h"
#include "net/entityframe.h"
#include "net/entityframe4.h"
#include "net/entityframe5.h"
#include "net/entityframe_cszh.h"
#include "net/entityframe_kj.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "server/server.h"
#include "vm/progsvm.h"
#include "vm/prvm_builtins.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_exec.h"
#include "fixtures/vm_fixture.h"

namespace {

constexpr int BENCH_STATES = 255 + 2000;
constexpr int BENCH_BUFFER = 1 << 20;      // above any frame of the scene

// The reference every codec codes against (the classic baselines, the
// acknowledged frame) and the frame's states, every nth of them changed.
struct bench_scene_t {
    std::vector<entity_state_t> reference;     // by number
    std::vector<entity_state_t> states;        // 1..BENCH_STATES
    std::vector<const entity_state_t *> list;
    std::vector<const entity_state_t *> reference_list;
};

bench_scene_t EntityFrameBench_Scene(int changing_every)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> coord(-4000.0f, 4000.0f);
    bench_scene_t scene;
    scene.reference.assign(BENCH_STATES + 1, entity_state_defaults);
    for (int n = 1; n <= BENCH_STATES; n++) {
        entity_state_t &b = scene.reference[std::size_t(n)];
        b.number = std::uint16_t(n);
        b.active = 1;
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
    for (int n = 1; n <= BENCH_STATES; n++)
        scene.reference_list.push_back(&scene.reference[std::size_t(n)]);
    return scene;
}

// The server program's entity store, as the loader leaves it: no entity
// sends itself.
struct bench_server_t {
    std::vector<prvm_cell_t> fields = std::vector<prvm_cell_t>(BENCH_STATES + 1);
    std::vector<prvm_edict_t> edicts = std::vector<prvm_edict_t>(BENCH_STATES + 1);
};

// The memory system, the client's entity array and the server record (set
// each time: the other benchmarks of the program use the same record).
void EntityFrameBench_Engine()
{
    static bench_server_t server;
    static const bool ready = [] {
        Memory_Init();
        Cmd_Init();
        cls.level_pool = Mem_AllocPool("client (per-level memory)", 0, nullptr);
        CL_ResetLevelState();
        CL_ExpandEntities(BENCH_STATES);
        for (int n = 0; n <= BENCH_STATES; n++)
            server.edicts[std::size_t(n)].fields = &server.fields[std::size_t(n)];
        return true;
    }();
    (void)ready;
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    prog->edicts = server.edicts.data();
    prog->num_edicts = BENCH_STATES + 1;
    prog->fieldoffsets[PRVM_FIELD_SendEntity] = 0;
    prog->fieldoffsets[PRVM_FIELD_classname] = 0;
    prog->loaded = 1;
}

msgbuffer_t EntityFrameBench_Message(std::vector<unsigned char> &storage)
{
    storage.resize(BENCH_BUFFER);
    msgbuffer_t msg = {};
    msg.data = storage.data();
    msg.maxsize = BENCH_BUFFER;
    return msg;
}

void EntityFrameBench_StartReading(std::vector<unsigned char> &bytes, double time)
{
    SZ_InitReadBuffer(&cl_netmessage, bytes.data(), int(bytes.size()));
    cl.mtime[1] = cl.mtime[0];
    cl.mtime[0] = time;
}

// ---- the codecs: each sets both sides to the reference, then writes and
// reads the frame as often as the benchmark asks ----

struct bench_codec_t {
    protocolversion_t protocol;
    void (*prepare)(bench_scene_t &scene);
    int (*encode)(bench_scene_t &scene, msgbuffer_t *msg);
    void (*decode)(std::vector<unsigned char> &frame, double time);
};

void Classic_Prepare(bench_scene_t &scene)
{
    sv_classic_baselines = scene.reference.data();
    sv_num_classic_baselines = int(scene.reference.size());
    for (int n = 1; n <= BENCH_STATES; n++)
        cl.entities[n].state_baseline = scene.reference[std::size_t(n)];
}

int Classic_Encode(bench_scene_t &scene, msgbuffer_t *msg)
{
    EntityFrameTolva_WriteFrame(msg, msg->maxsize, int(scene.list.size()), scene.list.data());
    return msg->cursize;
}

void Classic_Decode(std::vector<unsigned char> &frame, double time)
{
    EntityFrameBench_StartReading(frame, time);
    while (cl_netmessage.readcount < cl_netmessage.cursize)
        EntityFrameTolva_ReadEntity(SZ_ReadByte(&cl_netmessage) & 0x7f);
    EntityFrameTolva_ExpireEntities();
}

// VX3: frame 1 holds the reference, acknowledged on both sides; every frame
// after it is a delta against it, dropped again from the database so that the
// next one is too.
entityframe_database_t *bench_vx3 = nullptr;

void VX3_Read(std::vector<unsigned char> &frame, double time)
{
    EntityFrameBench_StartReading(frame, time);
    SZ_ReadByte(&cl_netmessage);           // svc_entities
    EntityFrame_Read();
}

void VX3_Prepare(bench_scene_t &scene)
{
    if (bench_vx3)
        EntityFrame_FreeDatabase(bench_vx3);
    bench_vx3 = EntityFrame_AllocDatabase(cls.level_pool);
    std::vector<unsigned char> storage;
    msgbuffer_t msg = EntityFrameBench_Message(storage);
    EntityFrame_WriteFrame(&msg, msg.maxsize, bench_vx3, BENCH_STATES, scene.reference_list.data(), 1);
    EntityFrame_AckFrame(bench_vx3, bench_vx3->latest_frame);
    storage.resize(std::size_t(msg.cursize));
    if (cl.entityframe_database)
        EntityFrame_FreeDatabase(cl.entityframe_database);
    cl.entityframe_database = nullptr;
    VX3_Read(storage, 1);
}

int VX3_Encode(bench_scene_t &scene, msgbuffer_t *msg)
{
    EntityFrame_WriteFrame(msg, msg->maxsize, bench_vx3, BENCH_STATES, scene.list.data(), 1);
    bench_vx3->frame_count--;
    return msg->cursize;
}

void VX3_Decode(std::vector<unsigned char> &frame, double time)
{
    VX3_Read(frame, time);
    cl.entityframe_database->frame_count--;
}

// VX4: frame 1 holds the reference; every frame after it codes against it,
// and its commit is dropped, as no acknowledgement comes.
entityframe4_database_t *bench_vx4 = nullptr;

void VX4_DropCommits(entityframe4_database_t *d)
{
    for (entity_commit_t &c : d->commits)
        c.state_count = 0;
}

void VX4_Read(std::vector<unsigned char> &frame, double time)
{
    EntityFrameBench_StartReading(frame, time);
    SZ_ReadByte(&cl_netmessage);           // svc_entities
    EntityFrame4_CL_ReadFrame();
}

void VX4_Prepare(bench_scene_t &scene)
{
    if (bench_vx4)
        EntityFrame4_FreeDatabase(bench_vx4);
    bench_vx4 = EntityFrame4_AllocDatabase(cls.level_pool);
    std::vector<unsigned char> storage;
    msgbuffer_t msg = EntityFrameBench_Message(storage);
    EntityFrame4_WriteFrame(&msg, msg.maxsize, bench_vx4, BENCH_STATES, scene.reference_list.data());
    EntityFrame4_AckFrame(bench_vx4, bench_vx4->latest_frame);
    storage.resize(std::size_t(msg.cursize));
    if (cl.entityframe4_database)
        EntityFrame4_FreeDatabase(cl.entityframe4_database);
    cl.entityframe4_database = nullptr;
    VX4_Read(storage, 1);
}

int VX4_Encode(bench_scene_t &scene, msgbuffer_t *msg)
{
    EntityFrame4_WriteFrame(msg, msg->maxsize, bench_vx4, BENCH_STATES, scene.list.data());
    VX4_DropCommits(bench_vx4);
    return msg->cursize;
}

void VX4_Decode(std::vector<unsigned char> &frame, double time)
{
    VX4_Read(frame, time);
    VX4_DropCommits(cl.entityframe4_database);
}

// VX5: the reference is sent in full and acknowledged; then the frames swap
// between the scene and the reference, so that each carries the same
// changes. What waits for a later frame (the 1024 entries one frame logs)
// is dropped, as the benchmark repeats one frame. The last entity views,
// so that it always goes.
entityframe5_database_t *bench_vx5 = nullptr;
bool bench_vx5_toscene = true;

void VX5_Read(std::vector<unsigned char> &frame, double time)
{
    EntityFrameBench_StartReading(frame, time);
    SZ_ReadByte(&cl_netmessage);           // svc_entities
    EntityFrame5_CL_ReadFrame();
}

int VX5_Write(msgbuffer_t *msg, const entity_state_t *const *list)
{
    EntityFrame5_WriteFrame(msg, msg->maxsize, bench_vx5, BENCH_STATES, list, BENCH_STATES, 0, true, nullptr, current_client);
    EntityFrame5_AckFrame(bench_vx5, bench_vx5->latest_frame);
    return msg->cursize;
}

void VX5_DropWaiting()
{
    std::memset(bench_vx5->changed_bits, 0, sizeof(std::uint32_t) * std::size_t(bench_vx5->capacity));
    std::memset(bench_vx5->priorities, 0, std::size_t(bench_vx5->capacity));
}

void VX5_Prepare(bench_scene_t &scene)
{
    if (bench_vx5)
        EntityFrame5_FreeDatabase(bench_vx5);
    bench_vx5 = EntityFrame5_AllocDatabase(cls.level_pool);
    std::vector<unsigned char> storage;
    for (int frame = 0; frame < 4; frame++) {  // 1024 entries a frame
        msgbuffer_t msg = EntityFrameBench_Message(storage);
        storage.resize(std::size_t(VX5_Write(&msg, scene.reference_list.data())));
        VX5_Read(storage, 1);
    }
    bench_vx5_toscene = true;
}

int VX5_Encode(bench_scene_t &scene, msgbuffer_t *msg)
{
    const int size = VX5_Write(msg, bench_vx5_toscene ? scene.list.data() : scene.reference_list.data());
    bench_vx5_toscene = !bench_vx5_toscene;
    VX5_DropWaiting();
    return size;
}

constexpr bench_codec_t classic_codec = {PROTOCOL_TOLVAVX, Classic_Prepare, Classic_Encode, Classic_Decode};
constexpr bench_codec_t vx3_codec = {PROTOCOL_VX3, VX3_Prepare, VX3_Encode, VX3_Decode};
constexpr bench_codec_t vx4_codec = {PROTOCOL_VX4, VX4_Prepare, VX4_Encode, VX4_Decode};
constexpr bench_codec_t vx5_codec = {PROTOCOL_VX5, VX5_Prepare, VX5_Encode, VX5_Read};

// The scene of the argument, both sides set to its reference, and its frame.
struct bench_prepared_t {
    bench_scene_t *scene;
    std::vector<unsigned char> frame;
};

bench_prepared_t EntityFrameBench_Prepare(const bench_codec_t &codec, int changing_every)
{
    static bench_scene_t full = EntityFrameBench_Scene(1);
    static bench_scene_t tenth = EntityFrameBench_Scene(10);
    EntityFrameBench_Engine();
    bench_prepared_t p = {changing_every == 1 ? &full : &tenth, {}};
    sv.protocol = cls.protocol = codec.protocol;
    codec.prepare(*p.scene);
    msgbuffer_t msg = EntityFrameBench_Message(p.frame);
    p.frame.resize(std::size_t(codec.encode(*p.scene, &msg)));
    return p;
}

// Times the action and a memcpy of the message's bytes in each iteration,
// and reports both rates and how many times memcpy's the codec takes.
template <typename F>
void EntityFrameBench_BesideMemcpy(benchmark::State &state, const std::vector<unsigned char> &message, F &&action)
{
    using clock = std::chrono::steady_clock;
    const std::size_t bytes = message.size();
    std::vector<unsigned char> to(bytes);
    std::chrono::duration<double> codec{}, copy{};
    for (auto _ : state) {
        const auto start = clock::now();
        action();
        const auto middle = clock::now();
        std::memcpy(to.data(), message.data(), bytes);
        benchmark::ClobberMemory();
        const auto end = clock::now();
        codec += middle - start;
        copy += end - middle;
    }
    const double total = double(bytes) * double(state.iterations()) / 1e6;
    state.counters["frame_bytes"] = double(bytes);
    state.counters["codec_MBps"] = total / codec.count();
    state.counters["memcpy_MBps"] = total / copy.count();
    state.counters["codec_to_memcpy_time"] = codec.count() / copy.count();
}

void BM_EntityFrameEncode(benchmark::State &state, const bench_codec_t &codec)
{
    bench_prepared_t p = EntityFrameBench_Prepare(codec, int(state.range(0)));
    std::vector<unsigned char> out;
    msgbuffer_t msg = EntityFrameBench_Message(out);
    EntityFrameBench_BesideMemcpy(state, p.frame, [&] {
        SZ_Clear(&msg);
        benchmark::DoNotOptimize(codec.encode(*p.scene, &msg));
    });
    if (std::size_t(msg.cursize) != p.frame.size())
        state.SkipWithError("the frame changed between writes");
}

void BM_EntityFrameDecode(benchmark::State &state, const bench_codec_t &codec)
{
    bench_prepared_t p = EntityFrameBench_Prepare(codec, int(state.range(0)));
    double time = 1;
    EntityFrameBench_BesideMemcpy(state, p.frame, [&] { codec.decode(p.frame, time += 1); });
    const entity_state_t &last = p.scene->states.back();
    if (cl.entities[last.number].state_current.frame != last.frame || cl_netmessage.badread)
        state.SkipWithError("the frame did not read back");
}

// The server-message parser over VX7 frame datagrams of the scene (svc_time,
// then the entity frame), beside memcpy of the same bytes and the bare frame
// reader on the same frame, in each iteration; the ratios say what the
// parser's loop and clock add.
constexpr bench_codec_t vx7_codec = {PROTOCOL_VX7, VX5_Prepare, VX5_Encode, VX5_Read};

void BM_ParseServerMessage(benchmark::State &state)
{
    using clock = std::chrono::steady_clock;
    bench_prepared_t p = EntityFrameBench_Prepare(vx7_codec, int(state.range(0)));
    cls.state = CA_CONNECTED;
    cls.signon = SIGNONS;
    std::vector<unsigned char> message(5);
    message[0] = svc_time;
    message.insert(message.end(), p.frame.begin(), p.frame.end());
    std::vector<unsigned char> to(message.size());
    std::chrono::duration<double> parser{}, reader{}, copy{};
    float time = 1;
    for (auto _ : state) {
        time += 1;
        std::memcpy(message.data() + 1, &time, 4);
        const auto start = clock::now();
        SZ_InitReadBuffer(&cl_netmessage, message.data(), int(message.size()));
        CL_ParseServerMessage();
        const auto parsed = clock::now();
        VX5_Read(p.frame, time + 0.5);
        const auto read = clock::now();
        std::memcpy(to.data(), message.data(), message.size());
        benchmark::ClobberMemory();
        const auto end = clock::now();
        parser += parsed - start;
        reader += read - parsed;
        copy += end - read;
    }
    const double megabytes = double(message.size()) * double(state.iterations()) / 1e6;
    state.counters["message_bytes"] = double(message.size());
    state.counters["parser_messages_per_s"] = double(state.iterations()) / parser.count();
    state.counters["parser_MBps"] = megabytes / parser.count();
    state.counters["reader_MBps"] = megabytes / reader.count();
    state.counters["memcpy_MBps"] = megabytes / copy.count();
    state.counters["parser_to_reader_time"] = parser.count() / reader.count();
    state.counters["parser_to_memcpy_time"] = parser.count() / copy.count();
    const entity_state_t &last = p.scene->states.back();
    // mtime[1]: the parser's time, which the reader's own moved back.
    if (cl.entities[last.number].state_current.frame != last.frame || cl.mtime[1] != double(time))
        state.SkipWithError("the message did not parse");
}

// Argument: every nth state changes (1 all, 10 a tenth).
BENCHMARK(BM_ParseServerMessage)->Arg(1)->Arg(10);
BENCHMARK_CAPTURE(BM_EntityFrameEncode, classic, classic_codec)->Arg(1)->Arg(10);
BENCHMARK_CAPTURE(BM_EntityFrameDecode, classic, classic_codec)->Arg(1)->Arg(10);
BENCHMARK_CAPTURE(BM_EntityFrameEncode, vx3, vx3_codec)->Arg(1)->Arg(10);
BENCHMARK_CAPTURE(BM_EntityFrameDecode, vx3, vx3_codec)->Arg(1)->Arg(10);
BENCHMARK_CAPTURE(BM_EntityFrameEncode, vx4, vx4_codec)->Arg(1)->Arg(10);
BENCHMARK_CAPTURE(BM_EntityFrameDecode, vx4, vx4_codec)->Arg(1)->Arg(10);
BENCHMARK_CAPTURE(BM_EntityFrameEncode, vx5, vx5_codec)->Arg(1)->Arg(10);
BENCHMARK_CAPTURE(BM_EntityFrameDecode, vx5, vx5_codec)->Arg(1)->Arg(10);

// ---- the internet-play readers ----

constexpr int KJ_BENCH_PLAYERS = 32;

// A full packet-entities message of 64 entities with every field, then 32
// player infos with move and velocity, as one message holds them.
struct kj_bench_t {
    std::vector<unsigned char> entities;
    std::vector<unsigned char> players;
};

kj_bench_t &EntityFrameBench_KJ()
{
    static kj_bench_t bench = [] {
        kj_bench_t b;
        std::mt19937 rng(9);
        auto put = [](std::vector<unsigned char> &w, int v, int bytes) {
            for (int i = 0; i < bytes; i++)
                w.push_back(static_cast<unsigned char>(v >> (8 * i)));
        };
        for (int n = 0; n < MAX_PACKETENTITIES; n++) {
            put(b.entities, (KJ_BENCH_PLAYERS + 1 + n * 3) | 0xbe00, 2);      // every field, no remove
            put(b.entities, 0x3f, 1);
            for (int f = 0; f < 5; f++)
                put(b.entities, int(rng() & 0xff), 1);
            for (int f = 0; f < 3; f++) {
                put(b.entities, int(rng()), 2);
                put(b.entities, int(rng()), 1);
            }
        }
        put(b.entities, 0, 2);
        for (int p = 0; p < KJ_BENCH_PLAYERS; p++) {
            put(b.players, p, 1);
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
    EntityFrameBench_Engine();
    cls.protocol = PROTOCOL_KJ;
    cl.maxclients = KJ_BENCH_PLAYERS;
    cl.viewentity = 1;
    cl.num_entities = KJ_BENCH_PLAYERS + 1;
    return bench;
}

void EntityFrameBench_DecodeKJ(kj_bench_t &b, double time)
{
    cl.mtime[0] = time;
    SZ_InitReadBuffer(&cl_netmessage, b.entities.data(), int(b.entities.size()));
    EntityFrameKJ_CL_ReadFrame(false);
    SZ_InitReadBuffer(&cl_netmessage, b.players.data(), int(b.players.size()));
    EntityStateKJ_ClearPlayerMarks();
    for (int p = 0; p < KJ_BENCH_PLAYERS; p++)
        EntityStateKJ_ReadPlayerUpdate();
}

void BM_KJDecode(benchmark::State &state)
{
    kj_bench_t &b = EntityFrameBench_KJ();
    double time = 0;
    std::vector<unsigned char> message = b.entities;
    message.insert(message.end(), b.players.begin(), b.players.end());
    EntityFrameBench_BesideMemcpy(state, message, [&] { EntityFrameBench_DecodeKJ(b, time += 1); });
}
BENCHMARK(BM_KJDecode);

// ---- client-script entities ----

// A server program whose SendEntity writes the flags as a byte and accepts,
// over the scene's entity count, every entity owing a flag.
struct cszh_bench_t {
    int sendentity = 0;                    // its function number
    std::vector<std::uint16_t> numbers;
    std::vector<unsigned char> storage = std::vector<unsigned char>(BENCH_BUFFER);
    msgbuffer_t msg = {};
    server_client_t *client = nullptr;
};

cszh_bench_t &EntityFrameBench_CSZH()
{
    static cszh_bench_t b;
    EntityFrameBench_Engine();             // memory, commands and the client record
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    progs_assembler_t p;
    p.global("self", ev_entity);
    p.field("SendEntity", ev_function);
    p.field("classname", ev_string);
    p.builtin("WriteByte", 52, 2);
    b.sendentity = p.function("send", {{"to", ev_entity}, {"sf", ev_float}}, {}, {
        {OP_STORE_F, p.constant(5), OFS_PARM0},
        {OP_STORE_F, "sf", OFS_PARM0 + 3},
        {OP_CALL2, "WriteByte"},
        {OP_RETURN, p.constant(1)},
    });
    static const bool vm_ready = (Cmd_InitCommands(), PRVM_Init(), true);
    (void)vm_ready;
    prog->loaded = 0;                      // the codec benchmarks' stand-in entity store, not a program
    VMFixture_Load(prog, p.build(), {.reserved_edicts = 1, .entity_capacity = BENCH_STATES + 1,
                                     .limit_edicts = BENCH_STATES + 1},
                   [](prvm_prog_t *vm) {
                       vm->builtins = svvm_builtins.data();
                       vm->numbuiltins = svvm_numbuiltins;
                       vm->execute_program = SVVM_ExecuteProgram;
                   });
    prog->num_edicts = BENCH_STATES + 1;
    b.numbers.clear();
    for (int n = 1; n <= BENCH_STATES; n++) {
        PRVM_EdictField(prog, &prog->edicts[n], PRVM_FIELD_SendEntity)->i = b.sendentity;
        b.numbers.push_back(std::uint16_t(n));
    }
    if (!b.client)
        b.client = new (Mem_Alloc(cls.level_pool, nullptr, sizeof(server_client_t))) server_client_t{};
    EntityFrameCSZH_ResetClient(b.client);
    current_client = b.client;
    sv.client_entity_number = 1;
    sv.entity_message = &b.msg;
    b.msg.data = b.storage.data();
    b.msg.maxsize = BENCH_BUFFER;
    return b;
}

// One frame of the writer, and the same VM calls alone: self, the client,
// the flags, SendEntity, for as many entities as the writer offered.
void BM_CSZHWrite(benchmark::State &state)
{
    cszh_bench_t &b = EntityFrameBench_CSZH();
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    using clock = std::chrono::steady_clock;
    std::chrono::duration<double> writer{}, calls{};
    int frame = 0, offered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int n = 1; n <= BENCH_STATES; n++)
            b.client->cszh_send_flags[n] = 1;
        SZ_Clear(&b.msg);
        state.ResumeTiming();
        const auto start = clock::now();
        EntityFrameCSZH_WriteFrame(&b.msg, BENCH_BUFFER, BENCH_STATES, b.numbers.data(), ++frame);
        const auto middle = clock::now();
        offered = b.client->cszh_frames[(b.client->cszh_frame_index + CSZH_FRAMES - 1) % CSZH_FRAMES].count;
        SZ_Clear(&b.msg);
        for (int i = 0; i < offered; i++) {
            PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i = b.numbers[std::size_t(i)];
            prog->globals[OFS_PARM0].i = 1;
            prog->globals[OFS_PARM0 + 3].f = 1;
            SVVM_ExecuteProgram(prog, b.sendentity, "Null SendEntity\n");
        }
        benchmark::DoNotOptimize(b.msg.cursize);
        const auto end = clock::now();
        writer += middle - start;
        calls += end - middle;
    }
    state.counters["entities_offered"] = offered;
    state.counters["writer_us"] = writer.count() * 1e6 / double(state.iterations());
    state.counters["vm_calls_us"] = calls.count() * 1e6 / double(state.iterations());
    state.counters["writer_to_calls_time"] = writer.count() / calls.count();
    current_client = nullptr;
    sv.entity_message = nullptr;
}
BENCHMARK(BM_CSZHWrite);

} // namespace
