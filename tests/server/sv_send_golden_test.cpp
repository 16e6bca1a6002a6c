// The frame datagrams of a seeded scene of many clients, pinned by a hash of
// their bytes: entities that move, turn, animate, flicker, attach, hide from
// some players, serve as view models and leave and come back, players who see
// their own model from outside, clients at rates from 1000 up in two rooms
// that do not see each other, and acknowledgements that skip frames.
// Any change to what the send path writes, or to what it decides to write,
// changes the hash; work that only speeds the path up leaves it alone.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/server_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "net/entityframe5.h"
#include "net/netconn.h"
#include "net/netsock.h"
#include "net/protocol.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_send.h"
#include "server/sv_send_workers.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

constexpr int GOLDEN_CLIENTS = 12;
constexpr int GOLDEN_ENTITIES = 240;
constexpr int GOLDEN_FRAMES = 300;
constexpr double GOLDEN_TICK = 1.0 / 72;
constexpr int GOLDEN_RATES[] = {1000, 3000, 10000, 25000, 100000};
constexpr int GOLDEN_DEAF_SLOT = 3;        // acknowledges nothing for a while: its packet logs run out
constexpr int GOLDEN_DEAF_FROM = 60, GOLDEN_DEAF_UNTIL = 160;

prvm_prog_t *GoldenProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

prvm_cell_t *GoldenField(prvm_edict_t *ent, prvm_knownfield_t field)
{
    return PRVM_EdictField(GoldenProg(), ent, field);
}

void GoldenSetVector(prvm_edict_t *ent, prvm_knownfield_t field, float x, float y, float z)
{
    prvm_cell_t *v = GoldenField(ent, field);
    v[0].f = x, v[1].f = y, v[2].f = z;
}

// FNV-1a over every payload, its length first, so that a split or merge shows too.
struct golden_hash_t {
    std::uint64_t value = 0xcbf29ce484222325ull;

    void Add(const std::uint8_t *bytes, std::size_t n)
    {
        for (std::size_t i = 0; i < n; i++)
            value = (value ^ bytes[i]) * 0x100000001b3ull;
    }
    void AddPayload(const std::vector<std::uint8_t> &payload)
    {
        const std::uint32_t n = std::uint32_t(payload.size());
        const std::uint8_t size[4] = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16),
                                      std::uint8_t(n >> 24)};
        Add(size, sizeof(size));
        Add(payload.data(), payload.size());
    }
};

// The send workers for one scope, then the default again.
struct golden_workers_t {
    explicit golden_workers_t(int count) { SV_SetSendWorkers(count); }
    ~golden_workers_t() { SV_SetSendWorkers(0); }
    golden_workers_t(const golden_workers_t &) = delete;
    golden_workers_t &operator=(const golden_workers_t &) = delete;
};

struct golden_case_t {
    protocolversion_t protocol;
    bool trace;                            // line-of-sight culling on
    bool attachments;                      // some entities ride on others: their marking runs the whole test
    std::uint64_t hash;
    int datagrams;
};

class SVSendGolden : public testing::TestWithParam<golden_case_t> {
public:
    serverfixture_t server;
    loopback_udp_t peer{true};
    server_client_t *const saved_client = current_client;
    std::vector<prvm_edict_t *> entities;
    std::mt19937 acks{20261219};           // raw draws only: the distributions differ by library
    int last_ack[GOLDEN_CLIENTS] = {};
    bool attachments = true;

    ~SVSendGolden() override { current_client = saved_client; }

    void Start(const golden_case_t &c)
    {
        attachments = c.attachments;
        server.Command("maxplayers " + std::to_string(GOLDEN_CLIENTS));
        server.Command(std::string("sv_protocolname ") + Protocol_NameForEnum(c.protocol));
        server.Command(std::string("sv_cullentities_trace ") + (c.trace ? "1" : "0"));
        const std::string out = server.Level(Z1Map_TwoRooms(), "two");
        ASSERT_TRUE(sv.active) << out;
        ASSERT_EQ(sv.protocol, c.protocol);
        // Fixed clocks: the host's frames so far ran on the wall clock.
        host.realtime = 1000;
        sv.time = 10;
        std::srand(7);
        for (int i = 0; i < GOLDEN_CLIENTS; i++)
            Connect(i);
        const int model = SV_ModelIndex("null", 2);
        for (int i = 0; i < GOLDEN_ENTITIES; i++) {
            prvm_edict_t *ent = PRVM_ED_Alloc(GoldenProg());
            SetModel(ent, model);
            GoldenSetVector(ent, PRVM_FIELD_mins, -4, -4, -4);
            GoldenSetVector(ent, PRVM_FIELD_maxs, 4, 4, 4);
            entities.push_back(ent);
        }
    }

    void Connect(int slot)
    {
        netaddress_t address = {};
        const std::string text = "127.0.0.1:" + std::to_string(peer.port);
        ASSERT_TRUE(NetSock_AddressFromString(&address, text.c_str(), 0));
        netsocket_t *socket = NetConn_FindServerSocketForAddress(&address);
        ASSERT_NE(socket, nullptr);
        SV_ConnectClient(slot, NetConn_Open(socket, &address));
        server_client_t *client = svs.clients + slot;
        SZ_Clear(&client->connection->message);
        client->connection->cleartime = host.realtime;
        client->signon_stage = 0;
        client->begun = 1;
        client->ping = 0.05f;
        current_client = client;
        Cmd_ExecuteString(("rate " + std::to_string(GOLDEN_RATES[slot % std::size(GOLDEN_RATES)])).c_str(),
                          CMD_SRC_CLIENT, false);
        prvm_edict_t *ent = client->edict;
        SetModel(ent, SV_ModelIndex("null", 2));
        GoldenSetVector(ent, PRVM_FIELD_view_ofs, 0, 0, 22);
        GoldenSetVector(ent, PRVM_FIELD_mins, -16, -16, -24);
        GoldenSetVector(ent, PRVM_FIELD_maxs, 16, 16, 32);
    }

    static void SetModel(prvm_edict_t *ent, int model)
    {
        GoldenField(ent, PRVM_FIELD_model)->i = model ? PRVM_SetEngineString(GoldenProg(), "null") : 0;
        GoldenField(ent, PRVM_FIELD_modelindex)->f = float(model);
    }

    // Room r's point at cell i of a 16 x 16 grid, 14 units apart.
    static float RoomX(int room, int i) { return 16 + 288 * float(room) + 14 * float(i % 16); }
    static float RoomY(int i) { return 16 + 14 * float((i / 16) % 16); }

    static void MovePlayers(int f)
    {
        for (int s = 0; s < GOLDEN_CLIENTS; s++) {
            prvm_edict_t *ent = svs.clients[s].edict;
            const float sway = float((f + 7 * s) % 24);
            GoldenSetVector(ent, PRVM_FIELD_origin, RoomX(s % 2, s * 19) + sway, RoomY(s * 19), 24);
            GoldenSetVector(ent, PRVM_FIELD_velocity, (f / 12 + s) % 2 ? 200.0f : -200.0f, 0, 0);
            GoldenSetVector(ent, PRVM_FIELD_angles, 0, float((f * 3 + s * 40) % 360), 0);
            GoldenField(ent, PRVM_FIELD_exteriormodeltoclient)->i = s + 1;   // each sees its own model from outside
            GoldenField(ent, PRVM_FIELD_health)->f = float(100 - (f + s) % 40);
            GoldenField(ent, PRVM_FIELD_frags)->f = float(f / 50);
        }
    }

    // Entity i by its kind (i % 8) at frame f.
    void ShapeEntity(int i, int f)
    {
        prvm_edict_t *ent = entities[std::size_t(i)];
        const int room = (i / 8) % 2;
        float z = 16 + float(i / 64) * 12;
        float x = RoomX(room, i), y = RoomY(i);
        switch (i % 8) {
        case 0:                            // still; every other one a player's view model
            GoldenField(ent, PRVM_FIELD_viewmodelforclient)->i = i % 16 ? 0 : 1 + (i / 16) % GOLDEN_CLIENTS;
            break;
        case 1:                            // walks to and fro
            x += float((f * 3 + i) % 40) * 0.5f;
            break;
        case 2:                            // turns
            GoldenSetVector(ent, PRVM_FIELD_angles, float(f % 7), float((f * 5 + i) % 360), 0);
            break;
        case 3:                            // animates past frame 255
            GoldenField(ent, PRVM_FIELD_frame)->f = float((f / 2 + i) % 300);
            GoldenField(ent, PRVM_FIELD_skin)->f = float((f / 30) % 3);
            break;
        case 4:                            // changes its effects, low precision at times
            GoldenField(ent, PRVM_FIELD_effects)->f = float((f / 10) % 4 == 0 ? 0x400000 : ((f / 10) % 4) * 0x180);
            z += float(f % 5);
            break;
        case 5:                            // rides on the walker before it, or stands still
            GoldenField(ent, PRVM_FIELD_tag_entity)->i =
                attachments ? PRVM_NUM_FOR_EDICT(GoldenProg(), entities[std::size_t(i - 4)]) : 0;
            GoldenField(ent, PRVM_FIELD_tag_index)->f = float(1 + f / 100);
            break;
        case 6:                            // a light with no model, fading
            SetModel(ent, 0);
            GoldenField(ent, PRVM_FIELD_glow_size)->f = float(40 + (f % 20) * 4);
            GoldenField(ent, PRVM_FIELD_alpha)->f = float((f + i) % 10) / 10;
            break;
        case 7:                            // hidden from one player, or shown to one only, tinted
            GoldenField(ent, PRVM_FIELD_nodrawtoclient)->i = (f / 20) % 2 ? 1 + (i / 8) % GOLDEN_CLIENTS : 0;
            GoldenField(ent, PRVM_FIELD_drawonlytoclient)->i = (f / 20) % 2 ? 0 : 1 + (i / 16) % GOLDEN_CLIENTS;
            GoldenSetVector(ent, PRVM_FIELD_colormod, float((f / 15) % 3), 1, 2);
            break;
        }
        GoldenSetVector(ent, PRVM_FIELD_origin, x, y, z);
    }

    // Every 37 frames a tenth of the entities drops out for a few frames (removals).
    void ShapeScene(int f)
    {
        MovePlayers(f);
        const int model = SV_ModelIndex("null", 2);
        for (int i = 0; i < GOLDEN_ENTITIES; i++) {
            const bool away = (f % 37) < 4 && i % 10 == (f / 37) % 10;
            if (i % 8 != 6)
                SetModel(entities[std::size_t(i)], away ? 0 : model);
            ShapeEntity(i, f);
        }
    }

    // The acknowledgements of this frame: some skip frames (reported lost), the deaf slot sends none.
    void Acknowledge(int f)
    {
        for (int s = 0; s < GOLDEN_CLIENTS; s++) {
            server_client_t *client = svs.clients + s;
            entityframe5_database_t *d = client->entity_db5;
            ASSERT_NE(d, nullptr);
            const std::uint32_t r = acks();
            if ((s == GOLDEN_DEAF_SLOT && f >= GOLDEN_DEAF_FROM && f < GOLDEN_DEAF_UNTIL) || r % 4 == 0)
                continue;
            const int ack = std::min(d->latest_frame, last_ack[s] + 1 + int((r >> 2) % 3));
            if (ack <= last_ack[s])
                continue;
            current_client = client;
            for (int lost = last_ack[s] + 1; lost < ack; lost++)
                EntityFrame5_LostFrame(d, lost);
            EntityFrame5_AckFrame(d, ack);
            last_ack[s] = ack;
        }
    }

    // The unreliable payloads that reached the peer socket.
    std::vector<std::vector<std::uint8_t>> Received() { return peer.UnreliablePayloads(0); }
};

// The same bytes whether the entity frames are written on one thread or on
// several send workers.
TEST_P(SVSendGolden, DatagramsMatchTheirHash)
{
    const golden_case_t &c = GetParam();
    for (const int workers : {1, 2, 8}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        const golden_workers_t scope(workers);
        entities.clear();
        acks.seed(20261219);
        std::fill(std::begin(last_ack), std::end(last_ack), 0);
        Start(c);
        golden_hash_t hash;
        int datagrams = 0;
        for (int f = 0; f < GOLDEN_FRAMES; f++) {
            ShapeScene(f);
            host.realtime += GOLDEN_TICK;
            sv.time += GOLDEN_TICK;
            SV_SendClientMessages();
            for (const auto &payload : Received()) {
                hash.AddPayload(payload);
                ++datagrams;
            }
            Acknowledge(f);
        }
        EXPECT_EQ(datagrams, c.datagrams);
        EXPECT_EQ(hash.value, c.hash) << "hash 0x" << std::hex << hash.value;
        for (int s = 0; s < GOLDEN_CLIENTS; s++) {
            current_client = svs.clients + s;
            Host_DropClient(true);
        }
    }
}

// A client whose rate pays for a full datagram each tick gets one nearly each
// tick (a reliable message riding along costs extra); the slower ones skip
// frames as their rate says.
TEST_P(SVSendGolden, FastRatesGetADatagramNearlyEveryTick)
{
    Start(GetParam());
    int sent[GOLDEN_CLIENTS] = {};
    for (int f = 0; f < GOLDEN_FRAMES; f++) {
        ShapeScene(f);
        host.realtime += GOLDEN_TICK;
        sv.time += GOLDEN_TICK;
        for (int s = 0; s < GOLDEN_CLIENTS; s++)
            sent[s] -= svs.clients[s].connection->stats.unreliableMessagesSent;
        SV_SendClientMessages();
        for (int s = 0; s < GOLDEN_CLIENTS; s++)
            sent[s] += svs.clients[s].connection->stats.unreliableMessagesSent;
        Received();
        Acknowledge(f);
    }
    for (int s = 0; s < GOLDEN_CLIENTS; s++) {
        const int rate = svs.clients[s].rate;
        SCOPED_TRACE(testing::Message() << "slot " << s << " at rate " << rate);
        if (rate >= 25000)
            EXPECT_GE(sent[s], GOLDEN_FRAMES * 95 / 100);
        else
            EXPECT_LT(sent[s], GOLDEN_FRAMES);
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, SVSendGolden,
                         testing::Values(golden_case_t{PROTOCOL_VX7, false, true, 0x566e2f22c4871cf2ull, 1782},
                                         golden_case_t{PROTOCOL_VX6, true, true, 0xb848de157af08565ull, 1785},
                                         golden_case_t{PROTOCOL_VX5, false, true, 0x7fa7214dae6217dbull, 1787},
                                         golden_case_t{PROTOCOL_VX7, false, false, 0x104c430b3233b6f4ull, 1782},
                                         golden_case_t{PROTOCOL_VX6, true, false, 0x21c46436b19c6f20ull, 1785}),
                         [](const testing::TestParamInfo<golden_case_t> &info) {
                             return std::string(Protocol_NameForEnum(info.param.protocol)) +
                                    (info.param.trace ? "Trace" : "") +
                                    (info.param.attachments ? "" : "NoAttachments");
                         });

} // namespace
