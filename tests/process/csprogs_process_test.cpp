// csprogs_process_test.cpp - the real binary as a dedicated server on the
// fixture's level, offering a client game program that logs its entry calls;
// a headless client binary over 127.0.0.1 that lacks the program downloads
// it, starts it from the buffer and hands it the view, a typed command the
// program registered and the server's print; the demo it recorded replays
// where the program is absent. A cached copy of another version disconnects.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/csprogs_fixture.h"
#include "fixtures/process_fixture.h"
#include "fixtures/server_fixture.h"
#include "fixtures/z1map_fixture.h"

namespace {

class CSProgsProcess : public TolvaProcess {
protected:
    const int port = 34000 + int(getpid() % 20000);
    temp_dir_t clientdir;
    process_t server;

    void TearDown() override
    {
        if (server.pid > 0)
            Process_Finish(&server, "quit\n", 10);
    }

    void StartServer(const progs_file_t &program)
    {
        ServerFixture_WriteTree(dir.path(), "base", {"room"}, ServerFixture_Program());
        program.write(dir.path() + "/base/csprogs.dat");
        ASSERT_TRUE(Process_Start(&server, process_tolva,
                                  Arguments({"-dedicated", "+net_address", "127.0.0.1", "+port", std::to_string(port),
                                             "+maxplayers", "4", "+map", "room"})));
        ASSERT_TRUE(Process_WaitForOutput(&server, "StartFrame 3\n")) << server.outread;
    }

    // The client's game directory: the map, no program.
    void ClientTree()
    {
        ServerFixture_WriteTree(clientdir.path(), "base", {"room"}, ServerFixture_Program());
    }

    bool StartClient(process_t *client, const std::vector<std::string> &script)
    {
        // A slow frame rate keeps the view's log short.
        std::vector<std::string> args = {"-basedir", clientdir.path(), "-nohome", "+developer", "1", "+net_address",
                                         "127.0.0.1", "+net_address_ipv6", "::1", "+cl_maxfps", "50", "+connect",
                                         "127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), script.begin(), script.end());
        return Process_Start(client, process_tolva, args, process_headless);
    }
};

TEST_F(CSProgsProcess, AClientDownloadsTheProgramStartsItAndFeedsItEntryCalls)
{
    const progs_file_t program = CSProgsFixture_Program();
    StartServer(program);
    ClientTree();
    process_t client;
    ASSERT_TRUE(StartClient(&client, {"+record", "session", "+defer", "40", "quit"}));
    ASSERT_TRUE(Process_WaitForOutput(&client, "CSZH_Init\n", 30)) << client.outread << "\nserver:\n"
                                                                    << Process_Finish(&server, "quit\n", 10).out;
    ASSERT_TRUE(Process_WaitForOutput(&client, "CSZH_UpdateView 640 0 0\n", 20)) << "the view goes to the program";
    const std::string typed = "cszhcmd typed\n";
    ASSERT_EQ(write(client.in, typed.data(), typed.size()), ssize_t(typed.size()));
    ASSERT_TRUE(Process_WaitForOutput(&client, "CSZH_ConsoleCommand cszhcmd typed\n", 30)) << client.outread;
    const std::string said = "say joined line\n";
    ASSERT_EQ(write(server.in, said.data(), said.size()), ssize_t(said.size()));
    EXPECT_TRUE(Process_WaitForOutput(&client, "joined line\n]\n", 30));
    const process_result_t c = Process_Finish(&client, "quit\n", 60);
    const std::string out = client.outread + c.out;
    EXPECT_EQ(c.status, 0) << c.err;
    const std::string cache = "dlcache/csprogs.dat." + std::to_string(program.bytes.size()) + "." +
                              std::to_string(CSProgsFixture_CRC(program));
    const std::size_t buffered = out.find("Using buffered \"" + cache + "\"");
    const std::size_t init = out.find("CSZH_Init\n");
    EXPECT_NE(buffered, std::string::npos) << out.substr(0, 20000);
    EXPECT_LT(buffered, init);
    const std::size_t print = out.find("CSZH_Parse_Print [");
    EXPECT_NE(print, std::string::npos);
    EXPECT_EQ(out.find("CSZH_Parse_Print [", print + 1), std::string::npos) << "one line, one call";
    EXPECT_NE(out.find("joined line\n]\n", print), std::string::npos);
    EXPECT_NE(out.find("CSZH_Shutdown\n"), std::string::npos);
    EXPECT_TRUE(clientdir.Exists("base/" + cache)) << "the download is kept in the cache";

    // The demo carries the program: a tree without it replays it.
    temp_dir_t replaydir;
    ServerFixture_WriteTree(replaydir.path(), "base", {"room"}, ServerFixture_Program());
    replaydir.Write("base/session.dem", clientdir.Read("base/session.dem"));
    const process_result_t played = Process_Run(
        process_tolva, {"-basedir", replaydir.path(), "-nohome", "+developer", "1", "+cl_maxfps", "50", "-demo", "session"},
        "", process_headless);
    EXPECT_EQ(played.status, 0) << played.err;
    const std::size_t replayed = played.out.find("Using buffered \"" + cache + "\"");
    EXPECT_NE(replayed, std::string::npos) << played.out.substr(0, 20000);
    EXPECT_NE(played.out.find("CSZH_Init\n", replayed == std::string::npos ? 0 : replayed), std::string::npos);
}

TEST_F(CSProgsProcess, ACachedCopyOfAnotherVersionDisconnects)
{
    const progs_file_t program = CSProgsFixture_Program();
    StartServer(program);
    ClientTree();
    const std::string cache = "dlcache/csprogs.dat." + std::to_string(program.bytes.size()) + "." +
                              std::to_string(CSProgsFixture_CRC(program));
    std::string other(program.bytes.begin(), program.bytes.end());
    other[other.size() / 2] ^= 1;
    clientdir.Write("base/" + cache, other);
    process_t client;
    ASSERT_TRUE(StartClient(&client, {"+defer", "20", "quit"}));
    EXPECT_TRUE(Process_WaitForOutput(&client, "is not the same version as the server", 30));
    EXPECT_TRUE(Process_WaitForOutput(&client, "CL_Disconnect\n", 30));
    const process_result_t c = Process_Finish(&client, "quit\n", 30);
    const std::string out = client.outread + c.out;
    EXPECT_EQ(out.find("CSZH_Init"), std::string::npos) << "the other version never runs";
}

} // namespace
