// A client's sign-on in process: the server info, the prespawn and spawn
// messages in every protocol, the spawn parameters, the reliable stream and
// sign-on stages of the send path, and the player-info commands from the
// console and from a client.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/csprogs.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/server_fixture.h"
#include "fixtures/spawn_reply.h"
#include "fixtures/svc_decoder.h"
#include "net/crypto.h"
#include "net/netconn.h"
#include "net/netsock.h"
#include "net/protocol.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_send.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

std::string Lines(const std::vector<std::string> &messages)
{
    std::string text;
    for (const std::string &m : messages)
        text += m + "\n";
    return text;
}

std::string Quoted(const std::string &field, const std::string &text)
{
    return " " + field + " \"" + text + "\"";
}

std::string Number(double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

prvm_prog_t *ServerProg()
{
    return &prvm_prog_list[PRVM_SERVERPROG];
}

class SVSignon : public testing::Test {
public:
    serverfixture_t server;
    loopback_udp_t peer{true};             // where the server's packets to the test client go
    server_client_t *const saved_client = current_client;
    const char *const saved_gamename = gamename;

    SVSignon() { gamename = "signontest"; }
    ~SVSignon() override
    {
        current_client = saved_client;
        gamename = saved_gamename;
    }

    // A level with two slots in the given protocol.
    void Start(protocolversion_t protocol = PROTOCOL_VX7)
    {
        server.Command("maxplayers 2");
        server.Command(std::string("sv_protocolname ") + Protocol_NameForEnum(protocol));
        const std::string out = server.Command("map room");
        ASSERT_TRUE(sv.active) << out;
        ASSERT_EQ(sv.protocol, protocol);
    }

    // Slot 0 connected from the peer socket; its server info is queued.
    server_client_t *Connect()
    {
        netaddress_t address = {};
        const std::string text = "127.0.0.1:" + std::to_string(peer.port);
        EXPECT_TRUE(NetSock_AddressFromString(&address, text.c_str(), 0));
        netsocket_t *socket = NetConn_FindServerSocketForAddress(&address);
        EXPECT_NE(socket, nullptr);
        SV_ConnectClient(0, NetConn_Open(socket, &address));
        current_client = svs.clients;
        // The send path takes the name from the entity, as a client's "name" leaves it.
        PRVM_EdictField(ServerProg(), svs.clients->edict, PRVM_FIELD_netname)->i =
            PRVM_SetEngineString(ServerProg(), svs.clients->name);
        return svs.clients;
    }

    // Runs text as current_client's string command; what the console printed.
    std::string ClientCommand(const std::string &text)
    {
        testing::internal::CaptureStdout();
        Cmd_ExecuteString(text.c_str(), CMD_SRC_CLIENT, false);
        return testing::internal::GetCapturedStdout();
    }

    std::vector<std::string> Decode(msgbuffer_t *buffer)
    {
        const svc_decoded_t d = SVC_Decode(SVC_Take(buffer), sv.protocol);
        EXPECT_TRUE(d.ok) << d.error << "\n" << Lines(d.messages);
        return d.messages;
    }

    std::vector<std::string> TakeReliable() { return Decode(&current_client->connection->message); }
    std::vector<std::string> TakeBroadcast() { return Decode(&sv.reliable_broadcast); }

    // The packets the server sent the peer so far.
    std::vector<std::vector<unsigned char>> Received()
    {
        std::vector<std::vector<unsigned char>> packets;
        pollfd p = {peer.fd, POLLIN, 0};
        while (poll(&p, 1, 50) > 0) {
            std::vector<unsigned char> data(70000);
            const ssize_t n = recv(peer.fd, data.data(), data.size(), 0);
            if (n < 0)
                break;
            data.resize(std::size_t(n));
            packets.push_back(data);
        }
        return packets;
    }

    // The message of the host error that work raises; "" when none. The host
    // is a listen host meanwhile, since a dedicated one exits on the error.
    template <typename F>
    static std::string HostError(F &&work)
    {
        cls.state = CA_DISCONNECTED;
        std::string error;
        testing::internal::CaptureStdout();
        try {
            work();
        } catch (const host_error_t &e) {
            error = e.message;
        }
        testing::internal::GetCapturedStdout();
        cls.state = CA_DEDICATED;
        return error;
    }

    // Sends this frame's messages a moment later, so the limiter lets them go.
    void SendFrame(double advance = 0.01)
    {
        host.realtime += advance;
        SV_SendClientMessages();
    }
};

std::string ServerBanner()
{
    return std::string("svc_print") +
           Quoted("text", std::string("\nServer: ") + gamename + " build " + buildstring + " (progs " +
                              std::to_string(int(ServerProg()->filecrc)) + " crc)\n");
}

// The messages of the server info that the level decides, from the server info on.
std::vector<std::string> ServerinfoTail(protocolversion_t protocol)
{
    std::string info = "svc_serverinfo protocol " + std::to_string(Protocol_NumberForEnum(protocol)) +
                       " maxclients 2 gametype 1" + Quoted("message", "");
    int models = 0;
    for (int i = 1; i < MAX_MODELS && sv.model_precache[i][0]; i++, models++)
        info += Quoted("model", sv.model_precache[i]);
    info += " models " + std::to_string(models);
    int sounds = 0;
    for (int i = 1; i < MAX_SOUNDS && sv.sound_precache[i][0]; i++, sounds++)
        info += Quoted("sound", sv.sound_precache[i]);
    info += " sounds " + std::to_string(sounds);
    return {info, "svc_cdtrack track 0 loop 0", "svc_setview entity 1", "svc_signonnum stage 1"};
}

// Server info, then the three sign-on commands, in every server protocol:
// each step's messages decoded in that protocol's encodings.
TEST_F(SVSignon, SignsOnInEveryProtocol)
{
    for (const protocolversion_t protocol : svc_server_protocols) {
        SCOPED_TRACE(Protocol_NameForEnum(protocol));
        Start(protocol);
        server_client_t *bot = svs.clients + 1;
        SV_ConnectClient(1, nullptr);
        bot->frags = -7;
        bot->colors = 0x2d;
        std::strcpy(bot->name, "bot");
        server_client_t *client = Connect();
        const std::vector<std::string> info = TakeReliable();
        ASSERT_GE(info.size(), 6u) << Lines(info);
        EXPECT_EQ(info[0], ServerBanner());
        EXPECT_EQ(info[1], "svc_stufftext" + Quoted("text", "cl_serverextension_download 2\n"));
        const std::vector<std::string> tail(info.end() - 4, info.end());
        EXPECT_EQ(Lines(tail), Lines(ServerinfoTail(protocol)));
        EXPECT_EQ(client->signon_stage, 1);
        EXPECT_EQ(client->camera_entity, 1);

        // prespawn: the level's sign-on buffer as it is, then stage 2.
        const std::vector<unsigned char> signon(sv.signon.data, sv.signon.data + sv.signon.cursize);
        EXPECT_EQ(ClientCommand("prespawn"), "");
        msgbuffer_t *msg = &client->connection->message;
        ASSERT_EQ(msg->cursize, int(signon.size()) + 2);
        EXPECT_EQ(std::vector<unsigned char>(msg->data, msg->data + signon.size()), signon);
        EXPECT_EQ(msg->data[signon.size()], svc_signonnum);
        EXPECT_EQ(msg->data[signon.size() + 1], 2);
        SZ_Clear(msg);

        // spawn: time, the scoreboard of both slots, light styles, level
        // statistics, the view angles with no roll, stage 3.
        prvm_prog_t *prog = ServerProg();
        std::strcpy(sv.lightstyles[5], "azm");
        PRVM_GlobalField(prog, PRVM_GLOBAL_total_secrets)->f = 3;
        PRVM_GlobalField(prog, PRVM_GLOBAL_total_monsters)->f = 12.7f;
        PRVM_GlobalField(prog, PRVM_GLOBAL_found_secrets)->f = 1;
        PRVM_GlobalField(prog, PRVM_GLOBAL_killed_monsters)->f = 4;
        prvm_cell_t *angles = PRVM_EdictField(prog, client->edict, PRVM_FIELD_angles);
        angles[0].f = 45;
        angles[1].f = 90;
        angles[2].f = 30;
        const std::string spawned = ClientCommand("spawn");
        EXPECT_NE(spawned.find("ClientConnect\n"), std::string::npos) << spawned;
        EXPECT_NE(spawned.find("unconnected connected\n"), std::string::npos) << spawned;
        EXPECT_NE(spawned.find("PutClientInServer\n"), std::string::npos) << spawned;
        EXPECT_EQ(client->connect_called, 1);
        const std::vector<std::string> expected = {
            "svc_time time " + Number(float(sv.time)),
            "svc_updatename slot 0" + Quoted("name", "unconnected"),
            "svc_updatefrags slot 0 frags 0",
            "svc_updatecolors slot 0 colors 0",
            "svc_updatename slot 1" + Quoted("name", "bot"),
            "svc_updatefrags slot 1 frags -7",
            "svc_updatecolors slot 1 colors 45",
            "svc_lightstyle style 5" + Quoted("pattern", "azm"),
            "svc_updatestat stat 11 value 3",
            "svc_updatestat stat 12 value 12",
            "svc_updatestat stat 13 value 1",
            "svc_updatestat stat 14 value 4",
            "svc_setangle pitch 45 yaw 90 roll 0",
        };
        const spawnreply_t reply = SpawnReply_Split(SVC_Take(msg), expected.size(), protocol);
        EXPECT_EQ(Lines(reply.before), Lines(expected));
        if (!reply.clientdata.empty()) {
            EXPECT_EQ(reply.clientdata[0], svc_clientdata);
        }
        EXPECT_EQ(Lines(reply.after), "svc_signonnum stage 3\n");

        EXPECT_EQ(ClientCommand("begin"), "");
        EXPECT_EQ(client->begun, 1);
        EXPECT_TRUE(TakeReliable().empty());
        current_client = client;
        Host_DropClient(true);
        current_client = bot;
        Host_DropClient(true);
        sv.lightstyles[5][0] = 0;
    }
}

// The sign-on commands run once each and only in order; a refusal is told on
// the server's console and sends nothing.
TEST_F(SVSignon, SignonCommandsRunInOrderOnce)
{
    Start();
    server_client_t *client = Connect();
    TakeReliable();
    const struct {
        const char *command;
        const char *refusal;               // "" when accepted
    } steps[] = {
        {"spawn", "Spawn not valid -- not yet prespawned\n"},
        {"begin", "Begin not valid -- not yet spawned\n"},
        {"prespawn", ""},
        {"prespawn", "prespawn not valid -- already prespawned\n"},
        {"begin", "Begin not valid -- not yet spawned\n"},
        {"spawn", ""},
        {"spawn", "Spawn not valid -- already spawned\n"},
        {"begin", ""},
        {"begin", "Begin not valid -- already begun\n"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.command);
        const std::string out = ClientCommand(step.command);
        msgbuffer_t *sent = &client->connection->message;
        if (step.refusal[0]) {
            EXPECT_EQ(out, step.refusal);
            EXPECT_EQ(sent->cursize, 0);
        } else {
            EXPECT_EQ(out.find("not valid"), std::string::npos) << out;
        }
        SZ_Clear(sent);
    }
    EXPECT_TRUE(client->prespawned && client->spawned && client->begun);
}

// After a loaded game the server stays paused until every active slot has spawned and begun.
TEST_F(SVSignon, LoadedGameUnpausesWhenEveryoneHasBegun)
{
    Start();
    sv.from_saved_game = 1;
    sv.paused = 1;
    server_client_t *client = Connect();
    svs.clients[1].active = 1;             // a second player, still loading
    for (const char *command : {"prespawn", "spawn", "begin"})
        EXPECT_EQ(ClientCommand(command).find("Loaded game"), std::string::npos) << command;
    EXPECT_EQ(sv.paused, 1);
    current_client = svs.clients + 1;
    svs.clients[1].prespawned = svs.clients[1].spawned = 1;
    EXPECT_EQ(ClientCommand("begin"), "Loaded game, everyone rejoined - unpausing\n");
    EXPECT_EQ(sv.paused, 0);
    EXPECT_EQ(sv.from_saved_game, 0);
    svs.clients[1] = {};
    current_client = client;
}

// A spawn after a loaded game restores, it does not reconnect: without
// RestoreGame the connect functions run; the view angles come from v_angle.
TEST_F(SVSignon, SpawnAfterLoadedGameUsesViewAngles)
{
    Start();
    server_client_t *client = Connect();
    TakeReliable();
    ClientCommand("prespawn");
    SZ_Clear(&client->connection->message);
    sv.from_saved_game = 1;
    prvm_prog_t *prog = ServerProg();
    prvm_cell_t *v_angle = PRVM_EdictField(prog, client->edict, PRVM_FIELD_v_angle);
    v_angle[0].f = 90;
    v_angle[1].f = 180;
    const std::string out = ClientCommand("spawn");
    EXPECT_NE(out.find("ClientConnect\n"), std::string::npos) << out;
    const spawnreply_t reply = SpawnReply_Split(SVC_Take(&client->connection->message), 9, sv.protocol);
    ASSERT_EQ(reply.before.size(), 9u);
    EXPECT_EQ(reply.before.back(), "svc_setangle pitch 90 yaw 180 roll 0");
}

// The server info's client-program lines, before the download extension.
TEST_F(SVSignon, ServerinfoNamesTheClientProgram)
{
    Start();
    std::strcpy(sv.cszh_progname, "csprogs.dat");
    sv.cszh_progsize = 1234;
    sv.cszh_progcrc = 4321;
    Connect();
    const std::vector<std::string> info = TakeReliable();
    ASSERT_GE(info.size(), 6u) << Lines(info);
    const std::vector<std::string> expected = {
        ServerBanner(),
        "svc_stufftext" + Quoted("text", "cszh_progname csprogs.dat\n"),
        "svc_stufftext" + Quoted("text", "cszh_progsize 1234\n"),
        "svc_stufftext" + Quoted("text", "cszh_progcrc 4321\n"),
        "svc_stufftext" + Quoted("text", "\n"),     // the program has no SV_InitCmd text
        "svc_stufftext" + Quoted("text", "cl_serverextension_download 2\n"),
    };
    EXPECT_EQ(Lines({info.begin(), info.begin() + 6}), Lines(expected));
}

// An authenticated connection is announced with both sides' fingerprints;
// a key not signed by its identity is marked with a tilde.
TEST_F(SVSignon, AuthenticatedConnectionIsAnnounced)
{
    Start();
    const int saved_prefix = crypto_fingerprint_prefix_length;
    crypto_fingerprint_prefix_length = 7;
    const struct {
        int use_aes, client_issigned;
        const char *client_idfp;
        const char *announced;
    } cases[] = {
        {1, 1, "clientid", "Encrypted connection to %s has been established: client is clientid@clientk, I am "
                           "-@~serverk\n"},
        {0, 0, "", "Authenticated connection to %s has been established: client is -@~clientk, I am -@~serverk\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.announced);
        netaddress_t address = {};
        const std::string text = "127.0.0.1:" + std::to_string(peer.port);
        ASSERT_TRUE(NetSock_AddressFromString(&address, text.c_str(), 0));
        netconn_t *conn = NetConn_Open(NetConn_FindServerSocketForAddress(&address), &address);
        conn->crypto.authenticated = 1;
        conn->crypto.use_aes = c.use_aes;
        conn->crypto.client_issigned = c.client_issigned;
        std::strcpy(conn->crypto.client_idfp, c.client_idfp);
        std::strcpy(conn->crypto.client_keyfp, "clientkeyfingerprint");
        std::strcpy(conn->crypto.server_keyfp, "serverkeyfingerprint");
        testing::internal::CaptureStdout();
        SV_ConnectClient(0, conn);
        const std::string out = testing::internal::GetCapturedStdout();
        char expected[512];
        std::snprintf(expected, sizeof(expected), c.announced, conn->address);
        EXPECT_NE(out.find(expected), std::string::npos) << out;
        current_client = svs.clients;
        Host_DropClient(true);
    }
    crypto_fingerprint_prefix_length = saved_prefix;
}

// A level change keeps the player's parms and starts its sign-on again.
TEST_F(SVSignon, ChangelevelRestartsTheSignon)
{
    Start();
    server_client_t *client = Connect();
    for (const char *command : {"prespawn", "spawn", "begin"})
        ClientCommand(command);
    SZ_Clear(&client->connection->message);
    const std::string out = server.Command("changelevel room");
    EXPECT_NE(out.find("SetChangeParms\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("SetNewParms\n"), std::string::npos) << out;
    EXPECT_EQ(client->active, 1);
    EXPECT_EQ(client->signon_stage, 1);
    EXPECT_EQ(client->prespawned + client->spawned + client->begun, 0);
    ASSERT_NE(client->connection, nullptr);
    const std::vector<std::string> info = Decode(&client->connection->message);
    ASSERT_GE(info.size(), 6u) << Lines(info);
    EXPECT_EQ(info[0], ServerBanner());
    EXPECT_EQ(Lines({info.end() - 4, info.end()}), Lines(ServerinfoTail(PROTOCOL_VX7)));
}

// With per-client demos, a client's demo is named after the level, its
// entity and its address made of letters, digits and dashes, and carries the
// client program as a download would.
TEST_F(SVSignon, AutoDemoEmbedsTheClientProgram)
{
    Start();
    static unsigned char program[] = {'A', 'B', 'C', 'D', 'E'};
    std::strcpy(sv.cszh_progname, "csprogs.dat");
    sv.cszh_progsize = int(sizeof(program));
    sv.cszh_progcrc = 4321;
    svs.client_program_data = program;
    server.Command("sv_autodemo_perclient 1");
    server_client_t *client = Connect();
    EXPECT_NE(client->demo_file, nullptr);
    Host_DropClient(true);
    svs.client_program_data = nullptr;

    std::vector<std::filesystem::path> demos;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(server.root()))
        if (entry.path().extension() == ".dem")
            demos.push_back(entry.path());
    ASSERT_EQ(demos.size(), 1u);
    const std::string name = demos[0].filename().string();
    const std::string ending = "_room_1_127-0-0-1-" + std::to_string(peer.port) + ".dem";
    ASSERT_GE(name.size(), ending.size());
    EXPECT_EQ(name.substr(name.size() - ending.size()), ending);
    std::ifstream file(demos[0], std::ios::binary);
    const std::string demo((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t begin = demo.find("\ncl_downloadbegin 5 csprogs.dat\n");
    const std::size_t data = demo.find("ABCDE");
    const std::size_t finish = demo.find("\ncl_downloadfinished 5 4321\n");
    EXPECT_NE(begin, std::string::npos);
    EXPECT_TRUE(begin < data && data < finish && finish != std::string::npos) << begin << " " << data << " " << finish;
}

// The messages that carry a program inside a demo: the begin line, chunks of
// the buffer's size less 7 with their offsets, the finish line; none in KJ.
TEST(SVSignonDemoProgram, ChunksFitTheBuffer)
{
    std::vector<unsigned char> program(100);
    for (std::size_t i = 0; i < program.size(); i++)
        program[i] = static_cast<unsigned char>('!' + i);
    unsigned char store[47];                // chunks of 40 bytes
    msgbuffer_t buf = {.data = store, .maxsize = int(sizeof(store))};
    const std::vector<std::string> expected = {
        "svc_stufftext text \"\ncl_downloadbegin 100 p.dat\n\"",
        "svc_downloaddata offset 0 length 40",
        "svc_downloaddata offset 40 length 40",
        "svc_downloaddata offset 80 length 20",
        "svc_stufftext text \"\ncl_downloadfinished 100 99\n\"",
    };
    std::string chunks;
    int n = 0;
    for (; CL_VM_MakeDemoDownloadMessage("p.dat", program.data(), program.size(), 99, n, &buf, PROTOCOL_VX7); n++) {
        std::vector<std::uint8_t> bytes(store, store + buf.cursize);
        const svc_decoded_t d = SVC_Decode(bytes, PROTOCOL_VX7);
        ASSERT_TRUE(d.ok) << d.error;
        ASSERT_LT(std::size_t(n), expected.size());
        EXPECT_EQ(Lines(d.messages), expected[std::size_t(n)] + "\n");
        if (bytes[0] == svc_downloaddata)
            chunks.append(bytes.begin() + 7, bytes.end());
    }
    EXPECT_EQ(n, 5);
    EXPECT_EQ(chunks, std::string(program.begin(), program.end()));
    EXPECT_FALSE(CL_VM_MakeDemoDownloadMessage("p.dat", program.data(), program.size(), 99, 0, &buf, PROTOCOL_KJ));
}

// Each protocol's entity database, and the state a server info resets.
TEST_F(SVSignon, ServerinfoResetsTheSlot)
{
    const struct {
        protocolversion_t protocol;
        bool db, db4, db5;
    } cases[] = {
        {PROTOCOL_VX7, false, false, true}, {PROTOCOL_VX5, false, false, true},
        {PROTOCOL_VX4, false, true, false}, {PROTOCOL_VX3, true, false, false},
        {PROTOCOL_VX1, true, false, false}, {PROTOCOL_TOLVA, false, false, false},
        {PROTOCOL_VANDRELBJP3, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Protocol_NameForEnum(c.protocol));
        Start(c.protocol);
        server_client_t *client = Connect();
        EXPECT_EQ(client->entity_db != nullptr, c.db);
        EXPECT_EQ(client->entity_db4 != nullptr, c.db4);
        EXPECT_EQ(client->entity_db5 != nullptr, c.db5);
        client->prespawned = client->spawned = client->begun = 1;
        client->stats[3] = 9;
        client->move_receipts[7] = -1;
        client->ping = 0.5f;
        client->camera_entity = 0;
        SV_SendServerinfo(client);
        EXPECT_EQ(client->prespawned + client->spawned + client->begun, 0);
        EXPECT_EQ(client->signon_stage, 1);
        EXPECT_EQ(client->stats[3], 0);
        EXPECT_EQ(client->move_receipts[7], 0);
        EXPECT_EQ(client->ping, 0);
        EXPECT_EQ(client->camera_entity, 1);
        EXPECT_EQ(client->cszh_send_flags[5], 0xffffff);
        EXPECT_DOUBLE_EQ(client->connection->timeout, host.realtime + net_connecttimeout.value);
        Host_DropClient(true);
    }
}

// Spawn parameters: a new game asks SetNewParms, a level from a saved game
// keeps the slot's; a program without the function is a host error.
TEST_F(SVSignon, SpawnParms)
{
    Start();
    svs.clients[0].spawnparms[4] = 77;
    sv.from_saved_game = 1;
    testing::internal::CaptureStdout();
    Connect();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("SetNewParms"), std::string::npos);
    EXPECT_EQ(svs.clients[0].spawnparms[4], 77);
    Host_DropClient(true);

    sv.from_saved_game = 0;
    prvm_prog_t *prog = ServerProg();
    PRVM_GlobalField(prog, PRVM_GLOBAL_parm5)->f = 5;
    testing::internal::CaptureStdout();
    Connect();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("SetNewParms\n"), std::string::npos);
    EXPECT_EQ(svs.clients[0].spawnparms[4], 5);

    PRVM_GlobalField(prog, PRVM_GLOBAL_parm5)->f = 6;
    testing::internal::CaptureStdout();
    SV_SaveSpawnParms();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("SetChangeParms\n"), std::string::npos);
    EXPECT_EQ(svs.clients[0].spawnparms[4], 6);
    Host_DropClient(true);

    const struct {
        prvm_knownfunction_t function;
        const char *message;
        void (*run)(SVSignon *);
    } missing[] = {
        {PRVM_FUNCTION_SetNewParms, "SVVM_ExecuteProgram: ZH function SetNewParms is missing",
         [](SVSignon *t) { t->Connect(); }},
        {PRVM_FUNCTION_SetChangeParms, "SVVM_ExecuteProgram: ZH function SetChangeParms is missing",
         [](SVSignon *) { SV_SaveSpawnParms(); }},
    };
    for (const auto &m : missing) {
        SCOPED_TRACE(m.message);
        Start();
        if (m.function == PRVM_FUNCTION_SetChangeParms)
            Connect();
        prog->funcoffsets[m.function] = 0;
        const std::string error = HostError([&] { m.run(this); });
        EXPECT_NE(error.find(m.message), std::string::npos) << error;
    }
}

// The send path

// The reliable datagram reaches the slots in the game and those whose
// ClientConnect ran, nobody else.
TEST_F(SVSignon, ReliableDatagramReachesPlayers)
{
    Start();
    const struct {
        int begun, connect_called;
        bool reached;
    } cases[] = {{0, 0, false}, {1, 0, true}, {0, 1, true}, {1, 1, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "begun " << c.begun << " connect_called " << c.connect_called);
        server_client_t *client = Connect();
        SZ_Clear(&client->connection->message);
        client->begun = c.begun;
        client->connect_called = c.connect_called;
        client->connection->cleartime = host.realtime + 100;    // the limiter holds the packet back
        SZ_Clear(&sv.reliable_broadcast);
        SZ_WriteByte(&sv.reliable_broadcast, svc_setpause);
        SZ_WriteByte(&sv.reliable_broadcast, 1);
        SV_SendClientMessages();
        EXPECT_EQ(sv.reliable_broadcast.cursize, 0);
        const std::vector<std::string> got = TakeReliable();
        EXPECT_EQ(Lines(got), c.reached ? "svc_setpause paused 1\n" : "");
        Host_DropClient(true);
    }
}

// Stage 1 ends once the server info left; in stage 2 no new reliable message
// starts until a string command of the client (here prespawn) ends it.
TEST_F(SVSignon, SignonStagesHoldReliableDataBack)
{
    Start();
    server_client_t *client = Connect();
    netconn_t *conn = client->connection;
    const std::vector<unsigned char> info(conn->message.data, conn->message.data + conn->message.cursize);
    SendFrame();
    EXPECT_EQ(client->signon_stage, 2);
    const auto packets = Received();
    ASSERT_FALSE(packets.empty());
    const std::vector<unsigned char> &first = packets[0];
    ASSERT_GE(first.size(), 8u);
    const std::uint32_t word0 = std::uint32_t(Bytes_GetBigLong(first.data()));
    const std::size_t fragment = std::min<std::size_t>(info.size(), 1024);
    EXPECT_EQ(word0 & NETHDR_LENGTHMASK, fragment + 8);
    EXPECT_TRUE(word0 & NETHDR_DATA);
    EXPECT_EQ(std::vector<unsigned char>(first.begin() + 8, first.end()),
              std::vector<unsigned char>(info.begin(), info.begin() + std::ptrdiff_t(fragment)));

    // Every fragment acknowledged: the server info has arrived.
    while (conn->sendMessageLength > 0) {
        unsigned char ack[8];
        Bytes_PutBigLong(ack, int(NET_HEADERSIZE | NETHDR_ACK));
        Bytes_PutBigLong(ack + 4, int(conn->sendSequence - 1));
        ASSERT_EQ(NetConn_ProcessPacket(conn, ack, sizeof(ack), sv.protocol, 10), 1);
    }
    Received();
    SZ_WriteByte(&conn->message, svc_nop);
    SendFrame();
    EXPECT_EQ(conn->message.cursize, 1);   // held back
    EXPECT_EQ(conn->sendMessageLength, 0);
    ClientCommand("prespawn");
    EXPECT_EQ(client->signon_stage, 0);
    SendFrame();
    EXPECT_EQ(conn->message.cursize, 0);
    EXPECT_GT(conn->sendMessageLength, 0);
}

// A client still signing on gets a keep-alive at most every five seconds,
// a client in the game none.
TEST_F(SVSignon, KeepAliveDuringSignon)
{
    Start();
    server_client_t *client = Connect();
    SZ_Clear(&client->connection->message);
    const auto nops = [this] {
        int n = 0;
        for (const auto &p : Received())
            if (p.size() == 9 && (std::uint32_t(Bytes_GetBigLong(p.data())) & NETHDR_UNRELIABLE) && p[8] == svc_nop)
                ++n;
        return n;
    };
    SendFrame();
    EXPECT_EQ(nops(), 1);
    SendFrame(1);
    EXPECT_EQ(nops(), 0);
    SendFrame(4.5);
    EXPECT_EQ(nops(), 1);
    client->begun = 1;
    SendFrame(6);
    EXPECT_EQ(nops(), 0);
}

// The rate a packet is paced at: the client's own within 1000 and sv_maxrate.
TEST_F(SVSignon, RateIsClampedForSending)
{
    Start(PROTOCOL_TOLVA);                 // a stored rate below 1000 never reaches the rate-sized protocols
    const struct {
        int rate, maxrate, paced, maxrate_after;
    } cases[] = {
        {500, 10000, 1000, 10000},
        {5000, 10000, 5000, 10000},
        {20000, 10000, 10000, 10000},
        {5000, 300, 1000, 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " sv_maxrate " << c.maxrate);
        server_client_t *client = Connect();
        SZ_Clear(&client->connection->message);
        Cvar_SetValueQuick(&sv_maxrate, float(c.maxrate));
        client->rate = c.rate;
        client->rate_burstsize = 0;
        SendFrame();                        // one keep-alive: 8 + 1 bytes and 28 of overhead
        EXPECT_NEAR(client->connection->cleartime - host.realtime, 37.0 / c.paced, 1e-6);
        EXPECT_EQ(sv_maxrate.integer, c.maxrate_after);
        Received();
        Host_DropClient(true);
    }
}

// An overflowed reliable message drops the client as crashed; KJ is not served.
TEST_F(SVSignon, SendPathFailures)
{
    Start();
    server_client_t *client = Connect();
    client->connection->message.overflowed = 1;
    testing::internal::CaptureStdout();
    SendFrame();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Client \"unconnected\" dropped\n"), std::string::npos);
    EXPECT_EQ(client->active, 0);
    EXPECT_TRUE(Received().empty());       // a crashed client is not sent the disconnect

    sv.protocol = PROTOCOL_KJ;
    EXPECT_EQ(HostError(SV_SendClientMessages), "SV_SendClientMessages: no tolvaworld support\n");
}

// Player-info commands

// Names a client sends, as the server keeps them.
TEST_F(SVSignon, ClientNamesAreNeutralised)
{
    Start();
    Connect();
    Cvar_SetValueQuick(&sv_namechangetimer, 0);
    const struct {
        const char *sent, *kept;
    } cases[] = {
        {"plain", "plain"},
        {"li\nne\rs", "lines"},
        {"\x01notice", "^7\x01notice"},
        {"\x02notice", "^7\x02notice"},
        {"\x03" "chat", "^7\x03" "chat"},
        {"open^", "open^^"},
        {"^1red", "^1red^7"},
        {"^x0f0green", "^x0f0green^7"},
        {"^1red^7white", "^1red^7white"},
        {"^^1literal", "^^1literal"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sent);
        ClientCommand(std::string("name \"") + c.sent + "\"");
        EXPECT_STREQ(current_client->name, c.kept);
        prvm_prog_t *prog = ServerProg();
        EXPECT_STREQ(PRVM_GetString(prog, PRVM_EdictField(prog, current_client->edict, PRVM_FIELD_netname)->i),
                     c.kept);
        EXPECT_EQ(Lines(TakeBroadcast()), "svc_updatename slot 0" + Quoted("name", c.kept) + "\n");
    }
}

// A rename is told to everyone once the player is in the game; renames come
// at most once per sv_namechangetimer, and the sign-on steps lift the wait.
TEST_F(SVSignon, ClientRenames)
{
    Start();
    server_client_t *client = Connect();
    TakeReliable();
    EXPECT_EQ(ClientCommand("name first"), "");
    EXPECT_EQ(Lines(TakeBroadcast()), "svc_updatename slot 0" + Quoted("name", "first") + "\n");
    EXPECT_EQ(ClientCommand("name second"), "");
    EXPECT_STREQ(client->name, "first");
    EXPECT_TRUE(TakeBroadcast().empty());
    EXPECT_EQ(Lines(TakeReliable()),
              "svc_print" + Quoted("text", "You can't change name more than once every 5.0 seconds!\n") + "\n");
    ClientCommand("prespawn");
    ClientCommand("spawn");
    ClientCommand("begin");
    SZ_Clear(&client->connection->message);   // the sign-on replies
    EXPECT_EQ(ClientCommand("name second"), "first changed name to second\n");   // the console drops colours
    EXPECT_EQ(Lines(TakeReliable()), "svc_print" + Quoted("text", "first ^7changed name to second\n") + "\n");
    EXPECT_EQ(Lines(TakeBroadcast()), "svc_updatename slot 0" + Quoted("name", "second") + "\n");
    host.realtime += 10;
    EXPECT_EQ(ClientCommand("name second"), "");
    EXPECT_TRUE(TakeBroadcast().empty());
}

TEST_F(SVSignon, ConsoleName)
{
    const std::string longname(130, 'n');
    const std::string out = server.Command("name " + longname);
    const std::string kept(127, 'n');
    EXPECT_EQ(out, "Your name is longer than 127 chars! It has been truncated.\nname: " + kept + "\n");
    EXPECT_EQ(cl_name.string, kept);
    EXPECT_EQ(server.Command("name"), "name: " + kept + "\n");
}

// Colours from the console set _cl_color; from a client the entity, the slot and everyone's scoreboard.
TEST_F(SVSignon, Colours)
{
    const struct {
        const char *line;
        int color;
    } console[] = {{"color 4", 68}, {"topcolor 2", 36}, {"bottomcolor 9", 41}, {"color 20 20", 68}, {"color 1 2", 18}};
    for (const auto &c : console) {
        server.Command(c.line);
        EXPECT_EQ(cl_color.integer, c.color) << c.line;
    }
    EXPECT_EQ(server.Command("color"), "\"color\" is \"1 2\"\ncolor <0-15> [0-15]\n");
    EXPECT_EQ(server.Command("topcolor"), "\"topcolor\" is \"1\"\ntopcolor <0-15>\n");

    Start();
    server_client_t *client = Connect();
    ClientCommand("color 3 5");
    prvm_prog_t *prog = ServerProg();
    EXPECT_EQ(PRVM_EdictField(prog, client->edict, PRVM_FIELD_clientcolors)->f, 53);
    EXPECT_EQ(PRVM_EdictField(prog, client->edict, PRVM_FIELD_team)->f, 6);
    EXPECT_EQ(client->colors, 53);
    EXPECT_EQ(Lines(TakeBroadcast()), "svc_updatecolors slot 0 colors 53\n");
    ClientCommand("color 3 5");
    EXPECT_TRUE(TakeBroadcast().empty());

    // A program with SV_ChangeTeam decides itself (here a logging function stands in).
    prog->funcoffsets[PRVM_FUNCTION_SV_ChangeTeam] = prog->funcoffsets[PRVM_FUNCTION_ClientKill];
    EXPECT_EQ(ClientCommand("color 7"), "ClientKill\n");
    EXPECT_EQ(PRVM_GlobalField(prog, PRVM_GLOBAL_self)->i, 1);
    EXPECT_EQ(client->colors, 53);
    EXPECT_TRUE(TakeBroadcast().empty());
}

// Rate, burst, model and skin: the console stores the client's variables, a
// client's line its slot and entity; a client's rate is at least 1000 and
// its burst at least 0.
TEST_F(SVSignon, PlayerSettings)
{
    const struct {
        const char *line;
        cvar_t *var;
        const char *value;
    } console[] = {
        {"rate 500", &cl_rate, "1000"},         {"rate 25000", &cl_rate, "25000"},
        {"rate_burstsize -5", &cl_rate_burstsize, "-5"},
        {"pmodel 3", &cl_pmodel, "3"},          {"playermodel models/a.mdl", &cl_playermodel, "models/a.mdl"},
        {"playerskin 2", &cl_playerskin, "2"},
    };
    for (const auto &c : console) {
        server.Command(c.line);
        EXPECT_STREQ(c.var->string, c.value) << c.line;
    }
    EXPECT_EQ(server.Command("rate"), "\"rate\" is \"25000\"\nrate <bytespersecond>\n");
    EXPECT_EQ(server.Command("playerskin"), "\"playerskin\" is \"2\"\n");

    Start();
    server_client_t *client = Connect();
    TakeReliable();
    const struct {
        const char *line;
        int rate, burst;
    } rates[] = {{"rate 500", 1000, 0}, {"rate 25000", 25000, 0}, {"rate_burstsize -5", 25000, 0},
                 {"rate_burstsize 4096", 25000, 4096}, {"rate", 25000, 4096}};
    for (const auto &r : rates) {
        EXPECT_EQ(ClientCommand(r.line), "") << r.line;
        EXPECT_EQ(client->rate, r.rate) << r.line;
        EXPECT_EQ(client->rate_burstsize, r.burst) << r.line;
    }
    prvm_prog_t *prog = ServerProg();
    ClientCommand("pmodel 4");
    EXPECT_EQ(PRVM_EdictField(prog, client->edict, PRVM_FIELD_pmodel)->f, 4);
    ClientCommand("playermodel models/b.mdl");
    ClientCommand("playerskin 1 2");
    EXPECT_STREQ(client->playermodel, "models/b.mdl");
    EXPECT_STREQ(client->playermodel_prev, "models/b.mdl");
    EXPECT_STREQ(client->playerskin, "1 2");
    EXPECT_STREQ(PRVM_GetString(prog, PRVM_EdictField(prog, client->edict, PRVM_FIELD_playermodel)->i),
                 "models/b.mdl");
    EXPECT_STREQ(PRVM_GetString(prog, PRVM_EdictField(prog, client->edict, PRVM_FIELD_playerskin)->i), "1 2");
    EXPECT_TRUE(TakeBroadcast().empty());
    EXPECT_TRUE(TakeReliable().empty());
}

// Random argument texts to each player-info and sign-on command from a
// client: what the slot keeps stays within its fields and its rules.
TEST_F(SVSignon, ClientCommandsSurviveRandomArguments)
{
    Start();
    server_client_t *client = Connect();
    Cvar_SetValueQuick(&sv_namechangetimer, 0);
    const char *const commands[] = {"name", "color", "rate", "rate_burstsize", "pmodel", "playermodel",
                                    "playerskin", "prespawn", "spawn", "begin"};
    std::mt19937 random(20261219);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 4000 && std::chrono::steady_clock::now() < deadline; i++) {
        std::string line = commands[random() % std::size(commands)];
        const std::size_t length = random() % 300;
        line += ' ';
        for (std::size_t k = 0; k < length; k++)
            line += char(1 + random() % 255);
        ClientCommand(line);
        SCOPED_TRACE(line);
        ASSERT_LT(strnlen(client->name, sizeof(client->name)), sizeof(client->name));
        ASSERT_LT(strnlen(client->playermodel, sizeof(client->playermodel)), sizeof(client->playermodel));
        ASSERT_LT(strnlen(client->playerskin, sizeof(client->playerskin)), sizeof(client->playerskin));
        ASSERT_EQ(std::strpbrk(client->name, "\n\r"), nullptr);
        ASSERT_FALSE(client->name[0] >= 1 && client->name[0] <= 3);
        ASSERT_GE(client->rate, 1000);
        ASSERT_GE(client->rate_burstsize, 0);
        ASSERT_TRUE(client->colors >= 0 && client->colors <= 255);
        SZ_Clear(&client->connection->message);
        SZ_Clear(&sv.reliable_broadcast);
    }
}

// A dedicated server asks every connected client for a variable's value.
TEST_F(SVSignon, SendCvarAsksClients)
{
    Start();
    Connect();
    TakeReliable();
    server.Command("sendcvar _cl_name");
    EXPECT_EQ(Lines(TakeReliable()), "svc_stufftext" + Quoted("text", "sendcvar _cl_name\n") + "\n");
    server.Command("sendcvar");
    EXPECT_TRUE(TakeReliable().empty());
}

} // namespace
