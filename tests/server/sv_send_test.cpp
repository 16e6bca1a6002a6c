// The frame datagram of the send path, in process: its size ceilings by
// protocol and peer, the queue of unreliable parts, the player-info and
// effect updates around it, and many clients at hostile rates.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/server_fixture.h"
#include "fixtures/svc_decoder.h"
#include "net/entityframe5.h"
#include "net/netconn.h"
#include "net/netsock.h"
#include "net/protocol.h"
#include "server/server.h"
#include "server/sv_clientdata.h"
#include "server/sv_demo.h"
#include "server/sv_main.h"
#include "server/sv_send.h"
#include "server/sv_user.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

constexpr int UDP_CEILING = 65507 - 8 - 32;    // one UDP payload less the header and the encryption
constexpr int LOOPBACK_CEILING = 65535 - 8;    // what the header's length field frames

prvm_prog_t *ServerProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

class SVSend : public testing::Test {
public:
    serverfixture_t server;
    loopback_udp_t peer{true};             // where the server's UDP packets go
    server_client_t *const saved_client = current_client;

    ~SVSend() override { current_client = saved_client; }

    void Start(protocolversion_t protocol, int slots = 2)
    {
        server.Command("maxplayers " + std::to_string(slots));
        server.Command(std::string("sv_protocolname ") + Protocol_NameForEnum(protocol));
        const std::string out = server.Command("map room");
        ASSERT_TRUE(sv.active) << out;
        ASSERT_EQ(sv.protocol, protocol);
    }

    // Slot i in the game, its packets aimed at the peer socket, or at a
    // loopback address (never read: only the logged sizes count then).
    server_client_t *Connect(int slot, bool loopback = false)
    {
        netaddress_t address = {};
        const std::string text = "127.0.0.1:" + std::to_string(peer.port);
        EXPECT_TRUE(NetSock_AddressFromString(&address, text.c_str(), 0));
        netsocket_t *socket = NetConn_FindServerSocketForAddress(&address);
        EXPECT_NE(socket, nullptr);
        netconn_t *conn = NetConn_Open(socket, &address);
        if (loopback)
            NetSock_AddressFromType(&conn->peeraddress, NETADDRESSTYPE_LOOP, NET_LOOPBACK_CLIENTPORT);
        SV_ConnectClient(slot, conn);
        server_client_t *client = svs.clients + slot;
        PRVM_EdictField(ServerProg(), client->edict, PRVM_FIELD_netname)->i =
            PRVM_SetEngineString(ServerProg(), client->name);
        SZ_Clear(&conn->message);
        client->signon_stage = 0;
        client->begun = 1;
        return client;
    }

    void SendFrame(double advance = 0.02)
    {
        host.realtime += advance;
        sv.time += advance;
        SV_SendClientMessages();
    }

    // Payload bytes of the unreliable datagram the connection sent last, from its log.
    static int LastDatagramSize(const netconn_t *conn)
    {
        return conn->outgoing_netgraph[conn->outgoing_packetcounter].unreliablebytes - NET_HEADERSIZE -
               NET_PACKETOVERHEAD;
    }

    // The unreliable payloads that reached the peer socket.
    std::vector<std::vector<std::uint8_t>> Received() { return peer.UnreliablePayloads(20); }

    // Queues one whole message of length bytes: svc_print of a text naming it.
    static void QueuePart(server_client_t *client, int length, char tag)
    {
        msgbuffer_t &q = client->unreliable_message;
        SZ_WriteByte(&q, svc_print);
        for (int i = 0; i < length - 2; i++)
            SZ_WriteByte(&q, tag);
        SZ_WriteByte(&q, 0);
        client->unreliable_part_ends[client->unreliable_part_count++] = q.cursize;
    }

    // What the datagram holds before its queued parts: the time and the client data.
    static int DatagramHead(server_client_t *client)
    {
        static unsigned char store[SV_MESSAGEBUFFERSIZE];
        msgbuffer_t scratch = {.data = store, .maxsize = SV_MESSAGEBUFFERSIZE};
        int stats[SV_MAXSTATS];
        server_client_t *const saved = current_client;
        current_client = client;
        SV_WriteClientdataToMessage(client, client->edict, &scratch, stats);
        current_client = saved;
        return 5 + scratch.cursize;
    }

    // Runs a client command on the slot.
    static void ClientCommand(server_client_t *client, const std::string &text)
    {
        server_client_t *const saved = current_client;
        current_client = client;
        Cmd_ExecuteString(text.c_str(), CMD_SRC_CLIENT, false);
        current_client = saved;
    }
};

bool Contains(const std::vector<std::uint8_t> &bytes, char tag, int run)
{
    const std::string needle(std::size_t(run), tag);
    return std::string(bytes.begin(), bytes.end()).find(needle) != std::string::npos;
}

// An acknowledgement as a client sends it, chosen at random: of a lost
// frame's successor, a repeated or older frame, or a frame not yet sent.
void Acknowledge(server_client_t *client, std::mt19937 &random)
{
    const entityframe5_database_t *d = client->entity_db5;
    if (!d || random() % 2)
        return;
    const int frame = d->latest_frame + int(random() % 7) - 4;
    unsigned char bytes[5] = {clc_ackframe};
    Bytes_PutLittleLong(bytes + 1, frame);
    const msgbuffer_t saved_message = sv_netmessage;
    server_client_t *const saved = current_client;
    sv_netmessage = {.data = bytes, .maxsize = 5, .cursize = 5};
    current_client = client;
    SV_ReadClientMessage();
    current_client = saved;
    sv_netmessage = saved_message;
}

// A datagram never outgrows what its path carries: one part that brings it
// exactly to the ceiling goes, one byte more is lost, and a loopback VX3
// frame of 65528-65536 bytes is never formed.
TEST_F(SVSend, DatagramCeilingByPeer)
{
    const struct {
        protocolversion_t protocol;
        bool loopback;
        int ceiling;
    } cases[] = {
        {PROTOCOL_VX3, false, UDP_CEILING},
        {PROTOCOL_VX1, false, UDP_CEILING},
        {PROTOCOL_VX4, false, UDP_CEILING},
        {PROTOCOL_VX3, true, LOOPBACK_CEILING},
        {PROTOCOL_VX7, true, LOOPBACK_CEILING},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << Protocol_NameForEnum(c.protocol) << (c.loopback ? " loopback" : " udp"));
        Start(c.protocol);
        server_client_t *client = Connect(0, c.loopback);
        SendFrame();
        Received();
        const int head = DatagramHead(client);
        for (const int over : {0, 1, 8, LOOPBACK_CEILING + 9 - c.ceiling}) {
            SCOPED_TRACE(testing::Message() << "over " << over);
            QueuePart(client, c.ceiling - head + over, 'x');
            testing::internal::CaptureStdout();
            SendFrame(0.2);                // the last datagram's time at sv_maxrate has passed
            EXPECT_EQ(testing::internal::GetCapturedStdout().find("too big"), std::string::npos);
            EXPECT_EQ(client->unreliable_part_count, 0);
            const int size = LastDatagramSize(client->connection);
            if (over == 0)
                EXPECT_EQ(size, c.ceiling);
            else
                EXPECT_LT(size, c.ceiling / 2);
            const auto got = Received();
            if (!c.loopback) {
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(int(got[0].size()), size);
            }
        }
        Host_DropClient(true);
    }
}

// Whole parts leave the front of the queue: one part may fill maxsize2, more
// share half the datagram; what does not fit is dropped, not kept.
TEST_F(SVSend, QueuedPartsLeaveWhole)
{
    Start(PROTOCOL_VX7);
    Cvar_SetValueQuick(&net_usesizelimit, 0);  // maxsize and maxsize2 are 1400
    server_client_t *client = Connect(0);
    SendFrame();
    Received();
    const int head = DatagramHead(client);
    const struct {
        const char *what;
        std::vector<int> parts;            // lengths, from head's share of the half
        std::vector<bool> sent;
        int left;                          // parts still queued
    } cases[] = {
        {"two halves: only the first", {600 - head, 600}, {true, false}, 1},
        {"one too large", {2000}, {false}, 0},
        {"one up to maxsize2", {1400 - head}, {true}, 0},
        {"three within half", {200, 200, 200}, {true, true, true}, 0},
        {"three past half together", {300, 300, 300}, {true, true, false}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        client->unreliable_part_count = 0;
        SZ_Clear(&client->unreliable_message);
        for (std::size_t i = 0; i < c.parts.size(); i++)
            QueuePart(client, c.parts[i], char('a' + i));
        SendFrame();
        const auto got = Received();
        ASSERT_EQ(got.size(), 1u);
        for (std::size_t i = 0; i < c.parts.size(); i++)
            EXPECT_EQ(Contains(got[0], char('a' + i), c.parts[i] - 2), c.sent[i]) << "part " << i;
        EXPECT_EQ(client->unreliable_part_count, c.left);
        if (c.left) {
            EXPECT_EQ(client->unreliable_part_ends[c.left - 1], client->unreliable_message.cursize);
        }
    }
}

// Around the datagrams: the camera falls back to the player, frags and
// colours are announced, a muzzle flash lasts one frame.
TEST_F(SVSend, PlayerInfoAndEffects)
{
    Start(PROTOCOL_VX7);
    server_client_t *client = Connect(0);
    prvm_prog_t *prog = ServerProg();
    SendFrame();
    const struct {
        int camera;                        // clientcamera: free, past the end, or none
        int view;                          // the camera_entity after the frame
    } cameras[] = {{2000, 1}, {0, 1}};
    for (const auto &c : cameras) {
        client->camera_entity = 5;
        PRVM_EdictField(prog, client->edict, PRVM_FIELD_clientcamera)->i = c.camera;
        SendFrame();
        EXPECT_EQ(client->camera_entity, c.camera > 0 ? c.view : 5);
    }
    PRVM_EdictField(prog, client->edict, PRVM_FIELD_frags)->f = 7.9f;
    PRVM_EdictField(prog, client->edict, PRVM_FIELD_clientcolors)->f = 0x2d;
    PRVM_EdictField(prog, client->edict, PRVM_FIELD_effects)->f = 3;
    SZ_Clear(&client->connection->message);
    client->connection->cleartime = host.realtime + 100;    // only the reliable message is looked at
    SendFrame();
    EXPECT_EQ(client->frags, 7);
    EXPECT_EQ(client->colors, 0x2d);
    EXPECT_EQ(PRVM_EdictField(prog, client->edict, PRVM_FIELD_effects)->f, 1);
    EXPECT_EQ(sv.entity_message, nullptr);  // destination 5 has no datagram between frames
    const svc_decoded_t d = SVC_Decode(SVC_Take(&client->connection->message), sv.protocol);
    ASSERT_TRUE(d.ok) << d.error;
    std::string text;
    for (const std::string &m : d.messages)
        text += m + "\n";
    EXPECT_EQ(text, "svc_updatecolors slot 0 colors 45\nsvc_updatefrags slot 0 frags 7\n");
}

// Script floats beyond the int range: frags, colours and the muzzle-flash
// clear truncate as the VM does, to the nearest end of the range.
TEST_F(SVSend, PlayerInfoAndEffectsBeyondTheIntRange)
{
    Start(PROTOCOL_VX7);
    server_client_t *client = Connect(0);
    prvm_prog_t *prog = ServerProg();
    SendFrame();
    const struct { float value; int truncated; float effects; } cases[] = {
        {3e9f, 2147483647, 2147483648.0f},  // 0x7ffffffd as a float
        {-3e9f, -2147483647 - 1, -2147483648.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0, 0.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        PRVM_EdictField(prog, client->edict, PRVM_FIELD_frags)->f = c.value;
        PRVM_EdictField(prog, client->edict, PRVM_FIELD_clientcolors)->f = c.value;
        PRVM_EdictField(prog, client->edict, PRVM_FIELD_effects)->f = c.value;
        SendFrame();
        EXPECT_EQ(client->frags, c.truncated);
        EXPECT_EQ(client->colors, c.truncated);
        EXPECT_EQ(PRVM_EdictField(prog, client->edict, PRVM_FIELD_effects)->f, c.effects);
    }
}

// A game program whose entity callbacks, once armed, drop the client named
// by victim with dropclient: a camera function, a customize function, and a
// SendEntity that writes one byte.
progs_file_t SVSendDrop_Program()
{
    progs_assembler_t p;
    for (const char *name : {"self", "other", "victim"})
        p.global(name, ev_entity);
    p.global("time", ev_float);
    p.global("trace_endpos", ev_vector);
    p.global_float("armed", 0);
    p.field("SendEntity", ev_function);
    p.builtin("WriteByte", 52, 2);
    p.builtin("dropclient", 453, 1);
    for (const char *name : {"ClientConnect", "ClientDisconnect", "PutClientInServer", "SetNewParms",
                             "SetChangeParms", "PlayerPreThink", "PlayerPostThink", "StartFrame", "worldspawn",
                             "info_player_start"})
        p.function(name, {}, {}, {{OP_DONE}});
    const std::vector<progs_asm_statement_t> drop = {
        {OP_IFNOT, "armed", "@kept"},
        {OP_STORE_F, p.constant(0), "armed"},
        {OP_STORE_ENT, "victim", OFS_PARM0},
        {OP_CALL1, "dropclient"},
        progs_label("kept"),
    };
    auto with = [&](std::vector<progs_asm_statement_t> tail) {
        std::vector<progs_asm_statement_t> code = drop;
        code.insert(code.end(), tail.begin(), tail.end());
        return code;
    };
    p.function("camera_drops", {}, {}, with({{OP_DONE}}));
    p.function("customize_drops", {}, {}, with({{OP_RETURN, p.constant(1)}}));
    p.function("send_drops", {{"to", ev_entity}, {"sf", ev_float}}, {},
               with({{OP_STORE_F, p.constant(5), OFS_PARM0},
                     {OP_STORE_F, p.constant(7), OFS_PARM0 + 3},
                     {OP_CALL2, "WriteByte"},
                     {OP_RETURN, p.constant(1)}}));
    return p.build();
}

// A callback the send path runs for a client drops that client, or the next
// one, in the middle of the first client's pass: the pass stops serving a
// dropped slot, the dropped client gets only its disconnect, the other one
// its whole datagram, and the next frame serves the survivor alone.
TEST_F(SVSend, CallbackDropsAClient)
{
    const struct {
        prvm_knownfield_t field;
        const char *function;
        int victim;                        // slot: 0 is served first
    } cases[] = {
        {PRVM_FIELD_camera_transform, "camera_drops", 0},
        {PRVM_FIELD_camera_transform, "camera_drops", 1},
        {PRVM_FIELD_customizeentityforclient, "customize_drops", 0},
        {PRVM_FIELD_customizeentityforclient, "customize_drops", 1},
        {PRVM_FIELD_SendEntity, "send_drops", 0},
        {PRVM_FIELD_SendEntity, "send_drops", 1},
    };
    SVSendDrop_Program().write((server.root() / "game" / "progs.dat").string());
    prvm_prog_t *prog = ServerProg();
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.function << " drops slot " << c.victim);
        Start(PROTOCOL_VX7);
        Connect(0);
        Connect(1);
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        PRVM_EdictField(prog, ent, PRVM_FIELD_model)->i = PRVM_SetEngineString(prog, "null");
        PRVM_EdictField(prog, ent, PRVM_FIELD_modelindex)->f = float(SV_ModelIndex("null", 2));
        PRVM_EdictField(prog, ent, PRVM_FIELD_effects)->f = 0x2000;    // drawn through walls: never culled
        PRVM_EdictField(prog, ent, c.field)->i = PRVM_ED_FindFunctionNumber(prog, c.function);
        Received();
        prog->globals[PRVM_ED_FindGlobalOffset(prog, "victim")].i = c.victim + 1;
        prog->globals[PRVM_ED_FindGlobalOffset(prog, "armed")].f = 1;
        testing::internal::CaptureStdout();
        SendFrame(0.2);
        const std::string out = testing::internal::GetCapturedStdout();
        const server_client_t *victim = svs.clients + c.victim;
        const server_client_t *survivor = svs.clients + (1 - c.victim);
        EXPECT_FALSE(victim->active);
        EXPECT_EQ(victim->connection, nullptr);
        ASSERT_TRUE(survivor->active);
        ASSERT_NE(survivor->connection, nullptr);
        EXPECT_NE(out.find("dropped"), std::string::npos) << out;
        svc_session_t session;
        session.cszh_payload = [](wirereader_t &r, int) { return r.Byte() == 7 && !r.bad; };
        for (int frame = 0; frame < 2; frame++) {
            SCOPED_TRACE(testing::Message() << "frame " << frame);
            int disconnects = 0, datagrams = 0;
            for (const auto &bytes : Received()) {
                if (bytes == std::vector<std::uint8_t>{svc_disconnect}) {
                    ++disconnects;
                    continue;
                }
                const svc_decoded_t d = SVC_Decode(bytes, PROTOCOL_VX7, session);
                ASSERT_TRUE(d.ok) << d.error;
                ASSERT_FALSE(d.messages.empty());
                EXPECT_EQ(d.messages[0].rfind("svc_time", 0), 0u);
                ++datagrams;
            }
            EXPECT_EQ(disconnects, frame ? 0 : 3);
            EXPECT_EQ(datagrams, 1);
            SendFrame(0.2);
        }
        EXPECT_TRUE(survivor->active);
        current_client = svs.clients + (1 - c.victim);
        Host_DropClient(true);
    }
}

// Every frame datagram: one per frame, within the size its rate allows,
// decoded to its last byte in a stream as the client reads it: the time
// first, and the player's own entity in the entity section, in every frame
// of the protocols that send each visible entity each frame, in the first of
// the others.
TEST_F(SVSend, FrameDatagramsDecode)
{
    const struct {
        protocolversion_t protocol;
        const char *entity;                // the message carrying entity 1
        bool everyframe;
    } cases[] = {
        {PROTOCOL_TOLVA, "fastupdate entity 1 ", true},
        {PROTOCOL_VX4, "svc_entities reference -1 frame ", true},
        {PROTOCOL_VX6, "svc_entities frame 1 update 1", false},
        {PROTOCOL_VX7, "svc_entities frame 1 movesequence 0 update 1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Protocol_NameForEnum(c.protocol));
        Start(c.protocol);
        server_client_t *client = Connect(0);
        ClientCommand(client, "rate 25000");
        Received();
        svc_session_t session;
        for (int frame = 0; frame < 20; frame++) {
            SCOPED_TRACE(testing::Message() << "frame " << frame);
            SendFrame(0.05);
            const auto got = Received();
            ASSERT_EQ(got.size(), 1u);
            const std::vector<std::uint8_t> &bytes = got[0];
            EXPECT_LE(int(bytes.size()), c.protocol == PROTOCOL_TOLVA ? 1024 : c.protocol == PROTOCOL_VX4 ? 65536 : 1400);
            const svc_decoded_t d = SVC_Decode(bytes, c.protocol, session);
            ASSERT_TRUE(d.ok) << d.error;
            ASSERT_FALSE(d.messages.empty());
            EXPECT_EQ(d.messages[0].rfind("svc_time", 0), 0u);
            if (frame > 0 && !c.everyframe)
                continue;
            const bool carried = std::any_of(d.messages.begin(), d.messages.end(), [&](const std::string &m) {
                return m.rfind(c.entity, 0) == 0 && (c.protocol != PROTOCOL_VX4 || m.find(" update 1") != std::string::npos);
            });
            EXPECT_TRUE(carried) << testing::PrintToString(d.messages);
        }
        Host_DropClient(true);
    }
}

// Moves carry a sequence only in VX7; in VX5 and VX6 a moving entity still
// reaches the client in every frame, not in every 16th.
TEST_F(SVSend, UnsequencedProtocolsSendEveryFrame)
{
    for (const protocolversion_t protocol : {PROTOCOL_VX5, PROTOCOL_VX6}) {
        SCOPED_TRACE(Protocol_NameForEnum(protocol));
        Start(protocol);
        server_client_t *client = Connect(0);
        ClientCommand(client, "rate 25000");
        Received();
        svc_session_t session;
        prvm_cell_t *origin = PRVM_EdictField(ServerProg(), client->edict, PRVM_FIELD_origin);
        for (int frame = 0; frame < 20; frame++) {
            SCOPED_TRACE(testing::Message() << "frame " << frame);
            origin[0].f += 8;
            SendFrame(0.05);
            const auto got = Received();
            ASSERT_EQ(got.size(), 1u);
            const svc_decoded_t d = SVC_Decode(got[0], protocol, session);
            ASSERT_TRUE(d.ok) << d.error;
            const bool moved = std::any_of(d.messages.begin(), d.messages.end(), [](const std::string &m) {
                return m.starts_with("svc_entities frame ") && (m + " ").find(" update 1 ") != std::string::npos;
            });
            EXPECT_TRUE(moved) << testing::PrintToString(d.messages);
        }
        Host_DropClient(true);
    }
}

// While a file downloads, each datagram ends with the next chunk, within
// min(2 x the halved maxsize, 1400); the chunks rebuild the file.
TEST_F(SVSend, DownloadChunksFollowTheDatagram)
{
    const struct {
        const char *rate;
        int limit;                         // the largest datagram
    } cases[] = {{"25000", 318}, {"1000000", 1400}};
    std::string file;
    for (int i = 0; i < 5000; i++)
        file += char('A' + i * 7 % 26);
    server.Write("blob.dat", file);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate);
        Start(PROTOCOL_VX7);
        server_client_t *client = Connect(0);
        ClientCommand(client, std::string("rate ") + c.rate);
        client->download_file = FS_OpenVirtualFile("blob.dat", true);
        ASSERT_NE(client->download_file, nullptr);
        client->download_started = 1;
        Received();
        std::string rebuilt;
        for (int frame = 0; frame < 200 && rebuilt.size() < file.size(); frame++) {
            SendFrame(0.1);
            for (const auto &bytes : Received()) {
                EXPECT_LE(int(bytes.size()), c.limit);
                const int size = int(bytes.size());
                bool found = false;
                for (int p = 0; p + 7 <= size && !found; p++) {
                    const int count = bytes[std::size_t(p) + 5] | bytes[std::size_t(p) + 6] << 8;
                    found = bytes[std::size_t(p)] == svc_downloaddata && p + 7 + count == size &&
                            int(Bytes_GetLittleLong(&bytes[std::size_t(p) + 1])) == int(rebuilt.size());
                    if (found)
                        rebuilt.append(bytes.begin() + p + 7, bytes.end());
                }
                EXPECT_TRUE(found) << "no chunk at offset " << rebuilt.size();
            }
        }
        EXPECT_EQ(rebuilt, file);
        FS_Close(client->download_file);
        client->download_file = nullptr;
        client->download_started = 0;
        Host_DropClient(true);
    }
}

// The client's demo holds its reliable message, once nothing is in flight,
// before the frame datagram it went out with, then each frame datagram.
TEST_F(SVSend, DemoRecordsWhatWasSent)
{
    Start(PROTOCOL_VX7);
    server_client_t *client = Connect(0);
    SendFrame();
    Received();
    const std::string name = "sendpath_" + std::to_string(getpid()) + ".dem";
    testing::internal::CaptureStdout();
    SV_BeginDemoRecording(client, name.c_str(), -1);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(client->demo_file, nullptr);
    SZ_Clear(&client->connection->message);
    SZ_WriteByte(&client->connection->message, svc_print);
    SZ_WriteString(&client->connection->message, "reliable\n");
    const std::vector<std::uint8_t> reliable = {client->connection->message.data,
                                                client->connection->message.data + client->connection->message.cursize};
    std::vector<std::vector<std::uint8_t>> expected = {reliable};
    for (int frame = 0; frame < 3; frame++) {
        SendFrame(0.1);
        const auto got = Received();
        ASSERT_EQ(got.size(), 1u);
        expected.push_back(got[0]);
    }
    SV_StopDemoRecording(client);
    std::ifstream in(std::filesystem::path(fs_writedir) / name, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::filesystem::remove(std::filesystem::path(fs_writedir) / name);
    std::vector<std::vector<std::uint8_t>> blocks;
    std::size_t pos = std::size_t(std::find(bytes.begin(), bytes.end(), '\n') - bytes.begin()) + 1;
    while (pos + 16 <= bytes.size()) {
        const std::size_t length = std::uint32_t(Bytes_GetLittleLong(&bytes[pos])) & 0x7fffffffu;
        ASSERT_LE(length, bytes.size() - pos - 16);
        blocks.emplace_back(bytes.begin() + std::ptrdiff_t(pos + 16), bytes.begin() + std::ptrdiff_t(pos + 16 + length));
        pos += 16 + length;
    }
    EXPECT_EQ(pos, bytes.size());
    const auto at = std::search(blocks.begin(), blocks.end(), expected.begin(), expected.end());
    EXPECT_NE(at, blocks.end()) << blocks.size() << " blocks";
}

// 32 clients at hostile rates and bursts, acknowledging at random, with
// pauses: no datagram past 1400 bytes, no host error, every client kept.
TEST_F(SVSend, HostileRatesManyClients)
{
    Start(PROTOCOL_VX7, 32);
    const char *const values[] = {"0", "-1", "999", "25000", "2147483647"};
    std::mt19937 random(1234);
    std::vector<server_client_t *> clients;
    for (int i = 0; i < 32; i++) {
        server_client_t *client = Connect(i);
        ClientCommand(client, std::string("rate ") + values[random() % 5]);
        ClientCommand(client, std::string("rate_burstsize ") + values[random() % 5]);
        ASSERT_NE(client->entity_db5, nullptr);
        clients.push_back(client);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int frame = 0; frame < 300 && std::chrono::steady_clock::now() < deadline; frame++) {
        const double pause = random() % 50 == 0 ? 1.0 : 0;
        ASSERT_NO_THROW(SendFrame(pause + 0.0138889 * (1 + random() % 4)));
        for (std::size_t i = 0; i < clients.size(); i++) {
            netconn_t *conn = clients[i]->connection;
            ASSERT_NE(conn, nullptr);
            if (conn->outgoing_netgraph[conn->outgoing_packetcounter].unreliablebytes == NETGRAPH_CHOKEDPACKET)
                continue;                  // the limiter held it back
            const int size = LastDatagramSize(conn);
            EXPECT_GE(size, 0);
            EXPECT_LE(size, 1400) << "client " << i << " frame " << frame;
            Acknowledge(clients[i], random);
        }
        Received();
    }
    for (server_client_t *c : clients)
        EXPECT_TRUE(c->active);
}

} // namespace
