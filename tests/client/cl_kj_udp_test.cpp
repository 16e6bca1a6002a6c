// cl_kj_udp_test.cpp - a whole internet-play session over 127.0.0.1 UDP
// against the scripted KJ server: the challenge and connect, the server data,
// the lists, downloads and skins of the sign-on as a golden sequence of the
// client's commands, then packet entities, a player who leaves, and nails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/cl_disconnect.h"
#include "client/cl_kj_signon.h"
#include "client/cl_main.h"
#include "client/cl_parse.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "fixtures/client_connection.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/kj_server.h"
#include "fixtures/kj_wire.h"
#include "fixtures/svc_builder.h"
#include "fixtures/tempgame_fixture.h"
#include "models/model_shared.h"
#include "net/crypto.h"
#include "net/netconn.h"
#include "server/server.h"
#include "world/collision.h"

namespace fsys = std::filesystem;

namespace {

constexpr int SERVERCOUNT = 7;
constexpr int KJSVC_PRINT = 8, KJSVC_SERVERDATA = 11, KJSVC_PLAYERINFO = 42, KJSVC_NAILS = 43,
              KJSVC_PACKETENTITIES = 47;

std::vector<std::uint8_t> ServerData()
{
    svc_builder_t b(PROTOCOL_KJ);
    b.Byte(KJSVC_SERVERDATA).Long(Protocol_NumberForEnum(PROTOCOL_KJ)).Long(SERVERCOUNT).String("kjgame");
    b.Byte(0).String("The Hall");          // the player's slot: entity 1
    for (float v : {800.f, 4.f, 320.f, 320.f, 500.f, 4.f, 10.f, 6.f, 0.f, 1.f})
        b.Float(v);
    return b.Bytes();
}

// The player infos of one message.
std::vector<std::uint8_t> Players(const std::vector<kjplayer_t> &players)
{
    kjwire_t w;
    for (const kjplayer_t &p : players) {
        w.Byte(KJSVC_PLAYERINFO);
        w.Append(KJWire_Player(p));
    }
    return w.bytes;
}

class CLKJOverUDP : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
    tempgame_t game{"clkjudp"};
protected:
    kjudpserver_t server;

    void SetUp() override
    {
        fsys::create_directories(game.base() + "kjgame");
        std::ofstream(game.base() + "kjgame/readme.txt") << "kj\n";
        ClientConn_StartClient();
        Collision_Init();
        NetConn_Init();
        Crypto_Init();
        cls.state = CA_DISCONNECTED;
        Cvar_SetQuick(&net_address, "127.0.0.1");
        host.realtime = 100;
        host.framecount = 3;               // past start-up: a host error aborts the frame
    }
    void TearDown() override
    {
        Capture_Printed([] { CL_Disconnect(); });
        Crypto_Shutdown();
        Mod_ClearUsed();                   // the maps loaded give their mesh buffers back
        Mod_PurgeUnused();
    }

    // Client frames until the condition holds or 20,000 frames went by: the
    // client reads its packets and runs what they stuffed, sends its
    // reliable commands, and the server answers.
    template <typename F>
    std::string RunUntil(F &&done)
    {
        return Capture_Printed([&] {
            for (int frame = 0; frame < 20000 && !done(); frame++) {
                host.realtime += 0.01;
                host.videostarted = 1;     // the server's game directory stops the video: no window opens here
                NetConn_ClientParsePacket();
                Cbuf_Execute();
                if (cls.netcon) {
                    unsigned char none[1];
                    msgbuffer_t nothing = {.data = none, .maxsize = 1};
                    NetConn_SendUnreliableMessage(cls.netcon, &nothing, PROTOCOL_KJ, 1000000, 100000, 0);
                }
                server.Serve();
            }
        });
    }
    static std::string ReadWritten(const std::string &name)
    {
        std::ifstream in(fsys::path(fs_writedir) / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(CLKJOverUDP, ASessionSignsOnWithTheGoldenCommandsAndPlays)
{
    server.serverdata = ServerData();
    KJScript_GoldenSignOn(server);
    const std::string &big = server.files["progs/big.mdl"];

    const std::string connecting = Capture_Printed(
        [&] { CL_BeginConnect(server.address().c_str(), -2); });
    const std::string signon = RunUntil([] { return cls.signon == SIGNONS; });
    ASSERT_EQ(cls.signon, SIGNONS) << connecting << signon;
    EXPECT_EQ(cls.protocol, PROTOCOL_KJ);
    EXPECT_TRUE(server.connect.starts_with("connect 28 " + std::to_string(qport.integer) + " 52 \"")) << server.connect;

    ASSERT_NE(cl.model_precache[1], nullptr);
    std::vector<std::string> golden = {"new"};
    for (const std::string &command : KJScript_GoldenCommands(server, int(cl.model_precache[1]->brush.checksum2)))
        golden.push_back(command);
    EXPECT_EQ(server.received, golden);
    EXPECT_NE(signon.find("File not found.\n"), std::string::npos);
    EXPECT_EQ(ReadWritten("sound/s/new.wav"), server.files["sound/s/new.wav"]);
    EXPECT_TRUE(ReadWritten("progs/big.mdl") == big);
    EXPECT_EQ(ReadWritten("skins/red.pcx"), server.files["skins/red.pcx"]);
    EXPECT_STREQ(cl.scores[2].skin, "red");

    // The game: two players and a door, then the second player leaves while
    // nails fly.
    entity_state_t door = entity_state_defaults;
    door.modelindex = 2;
    door.origin[0] = 64;
    door.origin[2] = -24;
    kjwire_t frame;
    frame.Byte(KJSVC_PACKETENTITIES);
    KJWire_Entity(frame, 40, KJW_MODEL | KJW_ORIGIN1 | KJW_ORIGIN3, door);
    frame.Short(0);
    const kjplayer_t me{.player = 0, .origin = {8, 16, 24}}, bob{.player = 2, .origin = {-40, 80, 24}};
    std::vector<std::uint8_t> both = Players({me, bob});
    both.insert(both.end(), frame.bytes.begin(), frame.bytes.end());
    server.Queue(both);
    const std::size_t before = server.received.size();
    RunUntil([&] { return cl.entities[40].state_current.active; });
    ASSERT_TRUE(cl.entities[40].state_current.active);
    EXPECT_EQ(cl.entities[40].state_current.modelindex, 2);
    EXPECT_EQ(cl.entities[40].state_current.origin[0], 64);
    EXPECT_EQ(cl.entities[40].state_current.origin[2], -24);
    EXPECT_TRUE(cl.entities[3].state_current.active);
    EXPECT_EQ(cl.entities[3].state_current.origin[1], 80);

    std::vector<std::uint8_t> left = Players({me});
    for (int b : {KJSVC_NAILS, 2, 0, 0, 0, 0, 0, 0, 0x10, 0x08, 0x20, 0x30, 0xa0, 64})
        left.push_back(std::uint8_t(b));
    left.push_back(KJSVC_PRINT);
    left.push_back(2);
    for (char c : std::string("bob left the game\n"))
        left.push_back(std::uint8_t(c));
    left.push_back(0);
    server.Queue(left);
    const std::string played = RunUntil([] { return cl.kj_num_nails > 0; });
    ASSERT_EQ(cl.kj_num_nails, 2) << played;
    EXPECT_FALSE(cl.entities[3].state_current.active);
    EXPECT_TRUE(cl.entities[1].state_current.active);
    EXPECT_EQ(cl.kj_nails[0].origin[0], -4096);
    const kj_nail_t &n = cl.kj_nails[1];
    // b0 0x10, b1 0x08, b2 0x20, b3 0x30, b4 0xa0, b5 64.
    EXPECT_EQ(n.origin[0], float(((0x08 & 15) * 256 + 0x10) * 2 - 4096));
    EXPECT_EQ(n.origin[1], float((0x20 * 16 + (0x08 >> 4)) * 2 - 4096));
    EXPECT_EQ(n.origin[2], float(((0xa0 & 15) * 256 + 0x30) * 2 - 4096));
    EXPECT_EQ(n.angles[0], float(-((0xa0 >> 4) * 360 / 16)));
    EXPECT_EQ(n.angles[1], float(64 * 360 / 256));
    EXPECT_NE(played.find("bob left the game\n"), std::string::npos);
    EXPECT_EQ(server.received.size(), before);   // playing sends no commands
}

} // namespace
