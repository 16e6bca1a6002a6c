// cl_loading_test.cpp - the start of level loading: cl_begindownloads as the
// client registers it, once per level, waiting for the map's HTTP
// downloads; and the end of an autodownload that began after loading did,
// which reconnects exactly once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/cl_disconnect.h"
#include "client/cl_entities.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/pack_fixture.h"
#include "fixtures/tempgame_fixture.h"
#include "net/libcurl.h"
#include "net/netconn.h"

namespace fsys = std::filesystem;

namespace {

// A client on a game directory of its own under a fresh temporary root.
class CLLoading : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
    tempgame_t game{"clloading"};
protected:
    void SetUp() override
    {
        Cmd_InitCommands();
        Cvar_RegisterVariable(&developer);
        Curl_InitCommands();
        Curl_Init();
        NetConn_Init();
        Cvar_SetQuick(&net_address, "127.0.0.1");
        cls.state = CA_DISCONNECTED;
        CL_Init();
    }
    void TearDown() override
    {
        cls.netcon = nullptr;
    }

    static std::string Run(const std::string &line)
    {
        return Capture_Printed([&] { Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, false); });
    }
    static std::string Execute(const std::string &text)
    {
        return Capture_Printed([&] {
            Cbuf_AddText(text.c_str());
            Cbuf_Execute();
        });
    }
    // What runs when the map's downloads are done, as the download screen says it.
    static std::string WhenDone()
    {
        char text[128];
        const char *addinfo = nullptr;
        int count = 0;
        Mem_Free(Curl_GetDownloadInfo(&count, &addinfo, text, sizeof text));
        return addinfo ? addinfo : "(nothing)";
    }
};

TEST_F(CLLoading, TheClientRegistersTheCommand)
{
    const command_t *command = cmd_functions;
    while (command && std::strcmp(command->name, "cl_begindownloads"))
        command = command->next;
    ASSERT_NE(command, nullptr);
    EXPECT_STREQ(command->description, "used internally by glimmerfen client while connecting (causes loading of "
                                       "models and sounds or triggers downloads for missing ones)");
    EXPECT_NE(command->consolefunction, nullptr);
}

TEST_F(CLLoading, BeginsOncePerLevel)
{
    EXPECT_EQ(Run("cl_begindownloads"), "");
    EXPECT_EQ(cl.loading_begun, 1);
    EXPECT_EQ(Run("cl_begindownloads"), "cl_begindownloads is only valid once per match\n");
    Capture_Printed([] { CL_Disconnect(); });
    EXPECT_EQ(cl.loading_begun, 1);        // only the next level's reset starts loading anew
    CL_ResetLevelState();
    EXPECT_EQ(cl.loading_begun, 0);
    EXPECT_EQ(Run("cl_begindownloads"), "");
    EXPECT_EQ(cl.loading_begun, 1);
}

TEST_F(CLLoading, WaitsForTheMapsDownloadsSucceededOrNot)
{
    ASSERT_TRUE(Curl_BeginToFile("http://127.0.0.1:1/needed.pk3", nullptr, LOADTYPE_PAK, true, 0));
    EXPECT_EQ(WhenDone(), "(nothing)");
    EXPECT_EQ(Run("cl_begindownloads"), "");
    EXPECT_EQ(cl.loading_begun, 0);
    EXPECT_EQ(WhenDone(), "(will enter the game when done)");
    Curl_CancelAll();                      // the map's download failed: loading goes on regardless
    EXPECT_EQ(Execute(""), "");
    Capture_Printed([] { Curl_Frame(); });
    EXPECT_EQ(Execute(""), "");
    EXPECT_EQ(cl.loading_begun, 1);
    EXPECT_FALSE(Curl_HaveMapDownloads());
}

// Loading already began and the pack is on disk already: the map's downloads
// are done the moment the server's last line runs, so the reconnect command
// runs then, once, and no later frame runs it again.
TEST_F(CLLoading, AnAutodownloadAlreadyDoneReconnectsOnce)
{
    const zipfixture_file_t files[] = {{.name = "maps/have.bsp", .data = "map"}};
    const fsys::path dlcache = fsys::path(fs_writedir) / "dlcache";
    fsys::create_directories(dlcache);
    PackFixture_WriteFile((dlcache / "have.pk3").string(), PackFixture_ZIP(files));
    auto conn = std::make_unique<netconn_t>();
    Str_SNPrintf(conn->address, sizeof conn->address, "%s", "10.0.0.9:26000");
    cls.netcon = conn.get();
    cls.state = CA_CONNECTED;
    cl.loading_begun = 1;
    Run("alias connect \"echo reconnecting\"");
    const std::string lines = "curl --clear_autodownload\n"
                              "curl --pak --forthismap --as have.pk3 --for maps/have.bsp http://127.0.0.1:1/have.pk3\n"
                              "curl --finish_autodownload\n";
    std::string printed = Execute(lines);
    EXPECT_EQ(cls.netcon, nullptr);        // disconnected, to reconnect
    EXPECT_TRUE(FS_FileExists("maps/have.bsp"));
    EXPECT_FALSE(Curl_HaveMapDownloads());
    for (int frame = 0; frame < 3; ++frame) {
        printed += Capture_Printed([] { Curl_Frame(); });
        printed += Execute("");
    }
    std::size_t runs = 0;
    for (std::size_t at = printed.find("reconnecting"); at != std::string::npos;
         at = printed.find("reconnecting", at + 1))
        ++runs;
    EXPECT_EQ(runs, 1u) << printed;
}

} // namespace
