// download_process_test.cpp - the real binary as a dedicated server that
// offers downloads, and the real binary as a headless client whose game
// directory lacks the level's map and holds a client program other than the
// server's: the client fetches both through the server's own transfer, the
// program deflated when it compresses and plain when it does not, and stores
// each where it belongs; it signs on with the program that loads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "core/common.h"
#include "fixtures/process_fixture.h"
#include "fixtures/progs_assembler.h"
#include "fixtures/server_fixture.h"
#include "fixtures/z1map_fixture.h"

namespace {

constexpr int WAIT = 60;                   // seconds a process may take to reach a step

// A client program with the entry functions a client requires, each empty:
// a few hundred bytes that deflate well.
std::string CompressibleProgram()
{
    progs_assembler_t p;
    for (const char *name : {"CSZH_Init", "CSZH_InputEvent", "CSZH_UpdateView", "CSZH_ConsoleCommand"})
        p.function(name, {}, {}, {{OP_DONE}});
    const progs_file_t file = p.build();
    return std::string(file.bytes.begin(), file.bytes.end());
}

// Bytes that deflate cannot shrink, so the server keeps no deflated copy;
// no loader takes them for a program.
std::string IncompressibleProgram()
{
    std::mt19937 rng(52);
    std::string s(20000, '\0');
    for (char &c : s)
        c = char(rng());
    return s;
}

std::string Downloaded(const std::string &name, const std::string &data)
{
    return "Downloaded \"" + name + "\" (" + std::to_string(data.size()) + " bytes, " +
           std::to_string(CRC16_Block(data.data(), data.size())) + " CRC)\n";
}

std::string CacheName(const std::string &name, const std::string &data)
{
    return "dlcache/" + name + "." + std::to_string(data.size()) + "." +
           std::to_string(CRC16_Block(data.data(), data.size()));
}

class DownloadProcess : public TolvaProcess {
protected:
    const int port = 34000 + int(getpid() % 20000);
    const std::vector<std::uint8_t> mapbytes = Z1Map_Make(Z1Map_Room(), Z1MAP_V29).bsp;
    const std::string map = std::string(mapbytes.begin(), mapbytes.end());
    process_t server, client;

    void TearDown() override
    {
        if (client.pid > 0)
            Process_Finish(&client, "quit\n", 10);
        if (server.pid > 0)
            Process_Finish(&server, "quit\n", 10);
    }

    void StartServer(const std::string &program)
    {
        const progs_file_t progs = ServerFixture_Program();
        dir.Write("base/progs.dat", std::string(progs.bytes.begin(), progs.bytes.end()));
        dir.Write("base/maps/room.bsp", map);
        dir.Write("base/csprogs.dat", program);
        ASSERT_TRUE(Process_Start(&server, process_tolva,
                                  Arguments({"-dedicated", "+developer", "1", "+net_address", "127.0.0.1", "+port",
                                             std::to_string(port), "+sv_allowdownloads", "1", "+map", "room"})));
        ASSERT_TRUE(Process_WaitForOutput(&server, "StartFrame 3\n", WAIT)) << server.outread;
    }

    // The client's output from its start to the awaited line, or to its end.
    std::string Join(const temp_dir_t &tree, const std::string &awaited)
    {
        const std::vector<std::string> args = {"-basedir", tree.path(), "-nohome", "+developer", "1",
                                               "+net_address", "127.0.0.1", "+connect",
                                               "127.0.0.1:" + std::to_string(port)};
        if (!Process_Start(&client, process_tolva, args, process_headless))
            return "not started";
        Process_WaitForOutput(&client, awaited, WAIT);
        const process_result_t ended = Process_Finish(&client, "quit\n", 30);
        EXPECT_EQ(ended.status, 0) << ended.err;
        return client.outread + ended.out;
    }
};

TEST_F(DownloadProcess, TheClientFetchesTheMapAndTheServersProgramAndSignsOn)
{
    const struct {
        const char *label;
        std::string program;
        bool deflated;
        const char *ending;                // a program that is no program is refused once stored
    } cases[] = {
        {"deflated", CompressibleProgram(), true, "CL_SignonReply: 4\n"},
        {"plain", IncompressibleProgram(), false, " has wrong version number ("},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        StartServer(c.program);
        temp_dir_t tree;
        const std::string own = "a client program of the client's own\n";
        tree.Write("base/csprogs.dat", own);
        const std::string out = Join(tree, c.ending);
        const process_result_t s = Process_Finish(&server, "quit\n", 30);
        const std::string served = server.outread + s.out;
        SCOPED_TRACE(served);

        EXPECT_NE(out.find(c.ending), std::string::npos) << out;
        // The map lands under its own name, whole, with the CRC of its bytes.
        EXPECT_NE(out.find(Downloaded("maps/room.bsp", map)), std::string::npos) << out;
        EXPECT_TRUE(tree.Read("base/maps/room.bsp") == map);
        // The program lands in the download cache and in memory; ours stays.
        const std::string cached = CacheName("csprogs.dat", c.program);
        EXPECT_NE(out.find(Downloaded(cached, c.program)), std::string::npos) << out;
        EXPECT_NE(out.find("Buffered \"" + cached + "\"\n"), std::string::npos) << out;
        EXPECT_TRUE(tree.Read("base/" + cached) == c.program);
        EXPECT_EQ(tree.Read("base/csprogs.dat"), own);
        const std::string inflated = "Inflated download: new size: " + std::to_string(c.program.size()) + " (";
        EXPECT_EQ(out.find(inflated) != std::string::npos, c.deflated) << out;

    }
}

} // namespace
