// A headless client binary joins the dedicated binary on make run's level
// over 127.0.0.1 while recording a demo: it signs on through stages 1 to 4,
// loads the map and quits cleanly. Its demo is read record by record, then
// played back and timed by the binary.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/process_fixture.h"
#include "fixtures/svc_decoder.h"
#include "net/protocol.h"

namespace fsys = std::filesystem;

namespace {

const std::vector<std::string> loopback = {"+net_address", "127.0.0.1", "+net_address_ipv6", "::1"};
// The offscreen driver's swaps never wait for the rasteriser: an uncapped
// client queues frames faster than they are drawn, and the backlog stalls
// its clock for seconds at a time.
const std::vector<std::string> client_frame_cap = {"+cl_maxfps", "100"};

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::uint32_t LittleLong(const std::string &bytes, std::size_t at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + at);
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

// One record of a demo file: its message and view angles.
struct demo_record_t {
    std::vector<std::uint8_t> message;
    float angles[3];
};

// Splits a demo into its header line and records; fails the test on a record
// that runs past the end.
std::vector<demo_record_t> ReadDemo(const std::string &file, std::string *header)
{
    const std::size_t line = file.find('\n');
    EXPECT_NE(line, std::string::npos);
    *header = file.substr(0, line);
    std::vector<demo_record_t> records;
    for (std::size_t at = line + 1; at < file.size();) {
        if (file.size() - at < 16) {
            ADD_FAILURE() << "a record head cut at " << at;
            break;
        }
        const std::uint32_t length = LittleLong(file, at);
        if (length > file.size() - at - 16) {
            ADD_FAILURE() << "a record of " << length << " bytes past the end at " << at;
            break;
        }
        demo_record_t r;
        std::memcpy(r.angles, file.data() + at + 4, 12);
        r.message.assign(file.begin() + std::ptrdiff_t(at + 16), file.begin() + std::ptrdiff_t(at + 16 + length));
        records.push_back(std::move(r));
        at += 16 + length;
    }
    return records;
}

class ClientJoinProcess : public TolvaProcess {
protected:
    const int port = 32000 + int(getpid() % 20000);
    process_t server;

    void SetUp() override
    {
        TolvaProcess::SetUp();
        if (IsSkipped())
            return;
        // make run's game directory and its scripts.
        for (const fsys::path &from : {fsys::path(TOLVA_BINARY_DIR) / "run/base", fsys::path(TOLVA_SOURCE_DIR) / "run/base"})
            fsys::copy(from, fsys::path(dir.path()) / "base",
                       fsys::copy_options::recursive | fsys::copy_options::overwrite_existing);
    }
    void TearDown() override
    {
        if (server.pid > 0)
            Process_Finish(&server, "quit\n", 10);
    }

    void StartServer()
    {
        ASSERT_TRUE(Process_Start(&server, process_tolva,
                                  Arguments(Joined({"-dedicated", "-port", std::to_string(port), "+developer", "1",
                                                    "+sv_autodemo_perclient", "2"},
                                                   loopback))));
        ASSERT_TRUE(Process_WaitForOutput(&server, "Server spawned.\n", 60)) << server.outread;
    }

    process_result_t Client(const std::vector<std::string> &args) const
    {
        return Run(Joined(Joined(Joined({"+developer", "1"}, loopback), client_frame_cap), args));
    }
};

TEST_F(ClientJoinProcess, JoinsRecordsAndPlaysTheDemoBack)
{
    StartServer();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const process_result_t c = Client({"+record", "e2e", "+connect", address, "+defer", "4", "cl_worldname", "+defer",
                                       "5", "quit"});
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    std::size_t at = 0;
    for (int stage = 1; stage <= 4; stage++) {
        at = c.out.find("CL_SignonReply: " + std::to_string(stage) + "\n", at);
        ASSERT_NE(at, std::string::npos) << "stage " << stage << "\n" << c.out;
    }
    EXPECT_NE(c.out.find("\"cl_worldname\" is \"maps/start.bsp\""), std::string::npos) << c.out;
    const process_result_t s = Process_Finish(&server, "quit\n", 30);
    const std::string served = server.outread + s.out;
    EXPECT_NE(served.find("Client 127.0.0.1:"), std::string::npos) << served;
    const std::string dropped = "Client \"player\" dropped";
    ASSERT_NE(served.find(dropped), std::string::npos) << served;
    EXPECT_EQ(served.find(dropped, served.find(dropped) + 1), std::string::npos) << served;

    std::string header;
    const std::vector<demo_record_t> records = ReadDemo(dir.Read("base/e2e.dem"), &header);
    EXPECT_EQ(header, "-1");
    ASSERT_GT(records.size(), 2u);
    svc_session_t session;
    for (std::size_t i = 0; i + 1 < records.size(); i++) {
        const svc_decoded_t d = SVC_Decode(records[i].message, PROTOCOL_VX7, session);
        EXPECT_TRUE(d.ok) << "record " << i << ": " << d.error;
        for (const float a : records[i].angles)
            EXPECT_EQ(a, 0.0f) << "record " << i;
    }
    EXPECT_EQ(records.back().message, std::vector<std::uint8_t>{2});   // svc_disconnect

    const process_result_t played = Client({"-demo", "e2e"});
    EXPECT_EQ(played.status, 0) << played.out << played.err;
    EXPECT_NE(played.out.find("CL_SignonReply: 4\n"), std::string::npos) << played.out;
    // No startdemos list was given: the demo loop stays idle when the demo ends.
    EXPECT_EQ(played.out.find("No demos listed"), std::string::npos) << played.out;

    // The server's own demo of the session, its client-to-server blocks passed over.
    const std::string recording = "Recording demo for # 1 (";
    const std::size_t named = served.find(recording);
    ASSERT_NE(named, std::string::npos) << served;
    const std::size_t to = served.find(") to ", named) + 5;
    const std::string serverdemo = served.substr(to, served.find('\n', to) - to);
    const process_result_t replayed = Client({"-demo", serverdemo});
    EXPECT_EQ(replayed.status, 0) << replayed.out << replayed.err;
    EXPECT_NE(replayed.out.find("CL_SignonReply: 4\n"), std::string::npos) << serverdemo << "\n" << replayed.out;

    const process_result_t timed = Run({"-benchmark", "e2e"});
    EXPECT_EQ(timed.status, 0) << timed.out << timed.err;
    const std::string log = dir.Read("base/benchmark.log");
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    const std::size_t result = log.find("| demo e2e.dem | commandline ");
    EXPECT_NE(result, std::string::npos) << log;
    const std::size_t frames = log.find("| run 1 | result ");
    ASSERT_NE(frames, std::string::npos) << log;
    EXPECT_GT(std::atoi(log.c_str() + frames + std::strlen("| run 1 | result ")), 0) << log;
}

// With prediction on, a script that holds +forward for two seconds walks the
// player: the server's player entity stands elsewhere than after a session
// of the same length without it.
TEST_F(ClientJoinProcess, ForwardWalksThePlayer)
{
    dir.Write("base/walk.cfg", "defer 4 \"+forward\"\ndefer 6 \"-forward\"\n");
    dir.Write("base/stand.cfg", "\n");
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string marker = "edict origin";
    std::string origins[2];
    const char *scripts[2] = {"stand.cfg", "walk.cfg"};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(scripts[i]);
        StartServer();
        process_t client;
        ASSERT_TRUE(Process_Start(&client, process_tolva,
                                  Arguments(Joined(Joined(Joined({"+developer", "1"}, loopback), client_frame_cap),
                                                   {"+cl_movement", "1", "+exec", scripts[i], "+connect", address,
                                                    "+defer", "7", "echo session done", "+defer", "12", "quit"})),
                                  process_headless));
        ASSERT_TRUE(Process_WaitForOutput(&client, "session done", 60)) << client.outread;
        const process_result_t s =
            Process_Finish(&server, "echo " + marker + "\nprvm_edictget server 1 origin\nquit\n", 30);
        const std::string served = server.outread + s.out;
        const std::size_t at = served.rfind(marker);
        ASSERT_NE(at, std::string::npos) << served;
        const std::size_t from = served.find('\n', at) + 1;
        origins[i] = served.substr(from, served.find('\n', from) - from);
        const process_result_t c = Process_Finish(&client, "", 30);
        EXPECT_EQ(c.status, 0) << client.outread << c.out << c.err;
    }
    EXPECT_FALSE(origins[0].empty());
    EXPECT_FALSE(origins[1].empty());
    EXPECT_NE(origins[0], origins[1]) << origins[0];
}

} // namespace
