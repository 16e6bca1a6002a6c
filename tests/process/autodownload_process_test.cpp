// autodownload_process_test.cpp - the real binary as a dedicated server whose
// map lives in a pack, with sv_curl_defaulturl aimed at the HTTP fixture: a
// UDP test client signs on and reads the stuffed "curl" lines; a client in
// this process, connected to the same server and lacking the pack, runs them,
// fetches the pack into "dlcache/", mounts it and goes on loading.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/cl_disconnect.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/http_server.h"
#include "fixtures/pack_fixture.h"
#include "fixtures/process_fixture.h"
#include "fixtures/server_fixture.h"
#include "fixtures/svc_decoder.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/udp_testclient.h"
#include "fixtures/z1map_fixture.h"
#include "net/crypto.h"
#include "net/libcurl.h"
#include "models/model_shared.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "world/collision.h"

namespace fsys = std::filesystem;

namespace {

constexpr double WAIT = 10;                // seconds any one reply may take
constexpr std::uint8_t CLC_DISCONNECT = 2;

class AutodownloadProcess : public TolvaProcess {
protected:
    enginestate_guard_t engine_state;      // the client's side lives in this process
    const int serverport = 30000 + int(getpid() % 20000);
    const std::vector<std::uint8_t> map = Z1Map_Make(Z1Map_Room(), Z1MAP_V29).bsp;
    packbytes_t pack;
    std::optional<tempgame_t> client;      // the client's game directory, made when it starts
    process_t server;

    void SetUp() override
    {
        TolvaProcess::SetUp();
        const zipfixture_file_t files[] = {{.name = "maps/room.bsp", .data = std::string(map.begin(), map.end())}};
        pack = PackFixture_ZIP(files);
    }
    void TearDown() override
    {
        if (server.pid > 0)
            Process_Finish(&server, "quit\n", 10);
        Crypto_Shutdown();
    }

    // The server's game directory holds its program and the pack with the map.
    void StartServer(const std::string &urlbase)
    {
        ServerFixture_Program().write(dir.path() + "/base/progs.dat");
        PackFixture_WriteFile(dir.path() + "/base/room.pk3", pack);
        const std::vector<std::string> args = {"-dedicated", "+net_address", "127.0.0.1", "+port",
                                               std::to_string(serverport), "+net_connectfloodblockingtimeout", "0",
                                               "+maxplayers", "4", "+sv_curl_defaulturl", urlbase, "+map", "room"};
        ASSERT_TRUE(Process_Start(&server, process_tolva, Arguments(args)));
        ASSERT_TRUE(Process_WaitForOutput(&server, "StartFrame 3\n")) << server.outread;
    }

    // The command text stuffed before the server info's sign-on stage 1 that
    // holds the "curl" lines, or "" when none did.
    static std::string CurlLines(udp_testclient_t *client)
    {
        const std::string stufftext = "svc_stufftext text \"";
        std::string lines;
        std::vector<std::uint8_t> message;
        while (client->NextReliable(&message, WAIT)) {
            const svc_decoded_t d = SVC_Decode(message, PROTOCOL_VX7);
            EXPECT_TRUE(d.ok) << d.error;
            for (const std::string &m : d.messages) {
                if (m.rfind(stufftext + "curl ", 0) == 0)
                    lines = m.substr(stufftext.size(), m.size() - stufftext.size() - 1);   // without the quotes
                if (m == "svc_signonnum stage 1")
                    return lines;
            }
        }
        return lines;
    }

    // The client's engine: memory, commands, a game directory of its own
    // without the pack, downloads, networking on 127.0.0.1 and the client.
    void StartClient()
    {
        client.emplace("autodlclient");
        Cvar_RegisterVariable(&cl_rate);
        Cvar_RegisterVariable(&cl_rate_burstsize);
        Cvar_RegisterVariable(&sessionid);
        Curl_InitCommands();
        Curl_Init();
        NetConn_Init();
        Crypto_Init();
        Crypto_InitCommands();
        cls.state = CA_DISCONNECTED;
        Cvar_SetQuick(&net_address, "127.0.0.1");
        Collision_Init();                  // a server info resets the trace cache and registers the level's models
        Mod_Init();
        CL_Init();
        host.realtime = 100;
        host.videostarted = 1;             // no window opens in a test
    }

    // Runs the client's network frames until connected, for up to 20 seconds.
    std::string Connect()
    {
        return Capture_Printed([&] {
            CL_BeginConnect(("127.0.0.1:" + std::to_string(serverport)).c_str(), -2);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (cls.state != CA_CONNECTED && std::chrono::steady_clock::now() < deadline) {
                host.realtime += 0.01;
                NetConn_ClientParsePacket();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
};

TEST_F(AutodownloadProcess, AClientWithoutTheMapsPackFetchesItAndGoesOn)
{
    httpserver_t http({{httpserver_reply_t::FULL, 200, std::string(pack.begin(), pack.end())}});
    ASSERT_NE(http.port(), 0);
    StartServer(http.url("/dl/"));

    udp_testclient_t signon(AF_INET, serverport);
    ASSERT_TRUE(signon.ok());
    ASSERT_EQ(signon.Connect("\\name\\tester", WAIT), "accept");
    const std::string lines = CurlLines(&signon);
    EXPECT_EQ(lines, "curl --clear_autodownload\n"
                     "curl --pak --forthismap --as room.pk3 --for maps/room.bsp " + http.url("/dl/room.pk3") + "\n"
                     "curl --finish_autodownload\n");
    signon.SendUnreliable({CLC_DISCONNECT});

    StartClient();
    const std::string connecting = Connect();
    ASSERT_EQ(cls.state, CA_CONNECTED) << connecting;
    ASSERT_FALSE(FS_FileExists("maps/room.bsp"));
    const std::string ran = Capture_Printed([&] {
        Cbuf_AddText(lines.c_str());
        Cbuf_Execute();
    });
    EXPECT_TRUE(Curl_HaveMapDownloads()) << ran;
    EXPECT_EQ(cl.loading_begun, 0);
    bool done = false;
    const std::string downloading = Capture_Printed([&] {
        done = HttpServer_PumpDownloads([] {
            Cbuf_Execute();
            return cl.loading_begun != 0;
        });
    });
    ASSERT_TRUE(done) << ran << downloading;

    // The pack arrived under dlcache/, joined the search path, and the
    // command run after the map's downloads began loading.
    const std::vector<httpserver_request_t> requests = http.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].line, "GET /dl/room.pk3 HTTP/1.1");
    EXPECT_EQ(fsys::file_size(fsys::path(fs_writedir) / "dlcache" / "room.pk3"), pack.size());
    EXPECT_STREQ(FS_WhichPack("maps/room.bsp"), "dlcache/room.pk3");
    std::int64_t size = 0;
    unsigned char *bsp = FS_LoadVirtualFile("maps/room.bsp", temp_pool, true, &size);
    ASSERT_NE(bsp, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(bsp, bsp + size), map);
    Mem_Free(bsp);
    EXPECT_EQ(cl.loading_begun, 1);
    EXPECT_NE(cls.netcon, nullptr);        // the connection goes on: loading had not begun
    Capture_Printed([] { CL_Disconnect(); });
}

} // namespace
