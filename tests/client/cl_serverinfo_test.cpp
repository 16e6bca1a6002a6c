// cl_serverinfo_test.cpp - the KJ server data's player slot, and the
// keepalive of long loads on a clock the test turns.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/svc_builder.h"
#include "fixtures/tempgame_fixture.h"
#include "screen/cl_screen.h"
#include "net/netconn.h"
#include "net/netsock.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/udp_framing.h"
#include "fixtures/z1map_fixture.h"
#include "client/cl_demo.h"
#include "client/cl_serverinfo.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host_cmd.h"
#include "models/model_shared.h"
#include "server/server.h"

namespace {

class CLServerInfo : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    tempgame_t game{"clserverinfo"};
    void SetUp() override
    {
        CL_Init();
        for (cvar_t *v : {&cszh_progname, &cszh_progcrc, &cszh_progsize})   // the server names no client program
            Cvar_RegisterVariable(v);
        scope.emplace();
        SVC_PrimeClient(PROTOCOL_VX7, 0);
    }
    void TearDown() override
    {
        scope.reset();
        cl_keepalive_clock = saved_clock;
    }
    std::optional<svc_clientscope_t> scope;
    cl_clock_t saved_clock = cl_keepalive_clock;
};

// The player's slot indexes the 32 player records: 33 and above end the game.
// A game directory the file system refuses, or one too long to hold, ends it too.
TEST_F(CLServerInfo, KJServerDataRefusesABadPlayerNumberOrGameDirectory)
{
    const std::string refused = "CL_ParseServerInfo: unable to switch to server specified gamedir";
    const struct {
        std::string gamedir;
        int byte;
        std::string error;
    } cases[] = {
        {"kjgame", 0, ""}, {"kjgame", 31, ""}, {"kjgame", 32, "CL_ParseServerInfo: bad player number 33"},
        {"kjgame", 127, "CL_ParseServerInfo: bad player number 128"},
        {"../kjgame", 0, refused},
        {std::string(128, 'k'), 0, refused},    // refused whole, never cut to a shorter name
    };
    std::filesystem::create_directories(game.base() + "kjgame");
    std::ofstream(game.base() + "kjgame/readme.txt") << "kj\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gamedir + " " + std::to_string(c.byte));
        cls.protocol = PROTOCOL_VX7;       // the message comes through the classic loop
        svc_builder_t b(PROTOCOL_VX7);
        b.Command(11).Long(Protocol_NumberForEnum(PROTOCOL_KJ)).Long(5).String(c.gamedir);
        b.Byte(c.byte).String("Hall");
        for (int i = 0; i < 10; i++)
            b.Float(1);
        std::string error;
        Capture_Printed([&] { error = SVC_ParseInClient(b.Bytes()); });
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(cl.playerentity, c.byte + 1);
        }
    }
}

double test_clock = 0;

// Two seconds a call: the loading screen is redrawn at every other call, but
// not from a call made inside another.
TEST_F(CLServerInfo, TheKeepaliveRedrawsEveryTwoSecondsButNotNested)
{
    cl_keepalive_clock = [] { return test_clock; };
    cls.state = CA_CONNECTED;
    test_clock = 1000;
    CL_KeepaliveMessage(false);            // takes the clock
    const int before = scr_loadingscreen_redraws;
    for (int i = 0; i < 6; i++) {
        test_clock += 1;
        CL_KeepaliveMessage(false);
    }
    EXPECT_EQ(scr_loadingscreen_redraws - before, 3);
    test_clock += 3600;                    // a jump of an hour is not a step
    CL_KeepaliveMessage(false);
    EXPECT_EQ(scr_loadingscreen_redraws - before, 3);
}

// The string commands written to the connection's reliable message, which is emptied.
std::vector<std::string> TakeStringCommands(netconn_t *conn)
{
    std::vector<std::string> commands;
    for (int at = 0; at < conn->message.cursize;) {
        EXPECT_EQ(conn->message.data[at], clc_stringcmd);
        const char *text = reinterpret_cast<const char *>(conn->message.data + at + 1);
        commands.emplace_back(text);
        at += int(commands.back().size()) + 2;
    }
    SZ_Clear(&conn->message);
    return commands;
}

// The loading passes on the primed level (the map maps/a.bsp on disk, the
// sounds s/1.wav and s/2.wav missing): each missing file asks for a download
// and stops the machine when the server offers downloads; "prespawn" goes out
// once, after the map or after everything.
TEST_F(CLServerInfo, LoadingAsksForMissingFilesAndSendsPrespawnOnce)
{
    Z1Map_WriteTree(game.base(), "base", "a", Z1Map_Make(Z1Map_Room(), Z1MAP_V29));
    FS_Rescan();
    const struct {
        const char *what;
        const char *joinbefore;
        const char *download;
        std::vector<std::vector<std::string>> steps;   // the commands of each call, the first not aborted
    } cases[] = {
        {"joining before the downloads, none offered", "1", "0", {{"prespawn"}}},
        {"joining after the downloads", "0", "1",
         {{"download sound/s/1.wav"}, {"download sound/s/2.wav"}, {"prespawn"}}},
        {"joining before the downloads", "1", "1",
         {{"prespawn", "download sound/s/1.wav"}, {"download sound/s/2.wav"}, {}}},
    };
    auto conn = std::make_unique<netconn_t>();
    conn->message = {.data = conn->messagedata, .maxsize = sizeof(conn->messagedata)};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Capture_Printed([] { SVC_PrimeClient(PROTOCOL_VX7, 1); });
        std::fill_n(cl.sound_precache, cl.sound_count, nullptr);   // no sound decodes: both are missing
        cls.netcon = conn.get();
        Cvar_SetQuick(&cl_joinbeforedownloadsfinish, c.joinbefore);
        for (std::size_t i = 0; i < c.steps.size(); i++) {
            Cvar_SetQuick(&cl_serverextension_download, c.download);
            const std::string printed = Capture_Printed([&] { CL_ContinueLoading(i > 0); });
            EXPECT_EQ(TakeStringCommands(conn.get()), c.steps[i]) << i << "\n" << printed;
        }
        ASSERT_NE(cl.worldmodel, nullptr);
        EXPECT_STREQ(cl.worldmodel->name, "maps/a.bsp");
        EXPECT_EQ(cl.entities[0].render.model, cl.worldmodel);
        EXPECT_EQ(cl.prespawn_sent, 1);
        cls.netcon = nullptr;
    }
}

// A download still open when the next level's server info arrives belongs
// to the level that ended, whose server closed it: it is dropped, so the new
// level's loading does not wait for it.
TEST_F(CLServerInfo, TheNextLevelDropsADownloadOfTheLastOne)
{
    Z1Map_WriteTree(game.base(), "base", "a", Z1Map_Make(Z1Map_Room(), Z1MAP_V29));
    FS_Rescan();
    auto conn = std::make_unique<netconn_t>();
    conn->message = {.data = conn->messagedata, .maxsize = sizeof(conn->messagedata)};
    std::strcpy(cls.download_name, "csprogs.dat");
    Capture_Printed([] { SVC_PrimeClient(PROTOCOL_VX7, 1); });
    EXPECT_EQ(cls.download_name[0], 0);
    cls.netcon = conn.get();
    Cvar_SetQuick(&cl_serverextension_download, "0");
    Capture_Printed([] { CL_ContinueLoading(false); });
    EXPECT_EQ(TakeStringCommands(conn.get()), std::vector<std::string>{"prespawn"});
    cls.netcon = nullptr;
}

// cl_autodemo records each level joined; cl_autodemo_delete's default (bit
// 1) becomes the current demo's (bit 0), which deletes it when it ends.
TEST_F(CLServerInfo, AutoDemoRecordsTheLevelAndDeletesItByTheDefault)
{
    auto conn = std::make_unique<netconn_t>();
    conn->message = {.data = conn->messagedata, .maxsize = sizeof(conn->messagedata)};
    Cvar_SetQuick(&cl_autodemo, "1");
    Cvar_SetQuick(&cl_autodemo_delete, "2");
    cls.netcon = conn.get();
    const std::string printed = Capture_Printed([] { SVC_PrimeClient(PROTOCOL_VX7, 1); });
    const std::size_t at = printed.find("Auto-recording to autodemos/");
    ASSERT_NE(at, std::string::npos) << printed;
    const std::size_t end = printed.find("_a.dem.\n", at);
    ASSERT_NE(end, std::string::npos) << printed;
    const std::string name = printed.substr(at + 18, end + 6 - (at + 18));
    EXPECT_EQ(cls.demorecording, 1);
    EXPECT_STREQ(cls.demoname, name.c_str());
    EXPECT_EQ(cl_autodemo_delete.integer, 3);
    const std::filesystem::path file = std::filesystem::path(fs_writedir) / name;
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(Capture_Printed([] { CL_StopDemoRecording(); }), "Completed and deleted demo\n");
    EXPECT_FALSE(std::filesystem::exists(file)) << file;
    cls.netcon = nullptr;
}

TEST_F(CLServerInfo, SignonRepliesByStage)
{
    for (cvar_t *v : {&cl_name, &cl_color, &cl_rate, &cl_rate_burstsize, &cl_pmodel, &cl_playermodel, &cl_playerskin})
        Cvar_RegisterVariable(v);
    Cvar_SetQuick(&cl_color, "77");        // 4 and 13
    Cvar_SetQuick(&cl_playerskin, "red");
    auto conn = std::make_unique<netconn_t>();
    conn->message = {.data = conn->messagedata, .maxsize = sizeof(conn->messagedata)};
    // During playback stage 1 starts loading at once and sends nothing.
    cls.signon = 1;
    Capture_Printed([] { CL_SignonReply(); });
    EXPECT_EQ(cl.loading_begun, 1);
    cls.netcon = conn.get();
    const std::vector<std::string> stage1 = {"name \"player\"", "color 4 13", "rate 20000", "rate_burstsize 1024",
                                             "playerskin red"};
    const std::vector<std::string> replies[] = {stage1, {"spawn"}, {"begin"}, {}};
    for (int stage = 1; stage <= 4; stage++) {
        cls.signon = stage;
        EXPECT_EQ(Capture_Printed([] { CL_SignonReply(); }), "");
        EXPECT_EQ(TakeStringCommands(conn.get()), replies[stage - 1]) << stage;
    }
    cls.netcon = nullptr;
}

// A sign-on in progress on a real connection to a socket of the test: the
// keepalive's clock turns 2 s at every reading, as a loader taking 2 s a
// model would. A packet that waits is parsed inside the call, whose own
// nested keepalive does not redraw, and the network message is as it was.
TEST_F(CLServerInfo, TheKeepaliveParsesWaitingPacketsAndSendsANopEveryFiveSeconds)
{
    loopback_udp_t server(true);
    NetConn_Init();
    Cvar_SetQuick(&net_address, "127.0.0.1");
    NetConn_UpdateSockets();
    netsocket_t *socket = LoopbackUdp_ClientInet4Socket();
    ASSERT_NE(socket, nullptr);
    netaddress_t peer;
    ASSERT_TRUE(NetSock_AddressFromString(&peer, ("127.0.0.1:" + std::to_string(server.port)).c_str(), 0));
    cls.netcon = NetConn_Open(socket, &peer);
    cls.netcon->timeout = 1e9;
    cls.state = CA_CONNECTED;
    cls.protocol = PROTOCOL_VX7;
    cls.signon = 1;
    cl_keepalive_clock = [] { return test_clock += 2; };
    test_clock = 5000;
    Capture_Printed([] { CL_KeepaliveMessage(false); });   // takes the clock
    server.UnreliablePayloads(50);

    svc_builder_t print(PROTOCOL_VX7);
    print.Text(8, "mid-load\n");
    std::vector<std::uint8_t> packet;
    UdpFrame_Write(&packet, UDPFRAME_UNRELIABLE, 1, print.Bytes().data(), print.Bytes().size());
    sockaddr_in to{};
    socklen_t length = sizeof(to);
    ASSERT_EQ(getsockname(socket->descriptor, reinterpret_cast<sockaddr *>(&to), &length), 0);
    ASSERT_EQ(sendto(server.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
              ssize_t(packet.size()));
    usleep(20000);

    // The message being parsed when the load began.
    std::fill_n(cl_netmessage.data, 3, 7);
    cl_netmessage.cursize = 3;
    cl_netmessage.readcount = 1;
    const int redraws = scr_loadingscreen_redraws;
    std::string printed;
    for (int call = 0; call < 6; call++)
        printed += Capture_Printed([] { CL_KeepaliveMessage(true); });
    EXPECT_EQ(cl_netmessage.cursize, 3);
    EXPECT_EQ(cl_netmessage.readcount, 1);
    EXPECT_EQ(std::vector<unsigned char>(cl_netmessage.data, cl_netmessage.data + 3), std::vector<unsigned char>(3, 7));
    EXPECT_NE(printed.find("mid-load\n"), std::string::npos) << printed;
    EXPECT_EQ(scr_loadingscreen_redraws - redraws, 6);   // the nested call of the parser drew nothing
    // The clock read 14 times in all after the first call: nops at 6 s and 12 s of it.
    std::size_t nops = 0;
    for (std::size_t at = 0; (at = printed.find("--> client to server keepalive\n", at)) != std::string::npos; at++)
        nops++;
    EXPECT_EQ(nops, 2u) << printed;
    const auto sent = server.UnreliablePayloads(100);
    EXPECT_EQ(sent, (std::vector<std::vector<std::uint8_t>>(2, std::vector<std::uint8_t>{1})));
    NetConn_Close(cls.netcon);
    cls.netcon = nullptr;
}

} // namespace
