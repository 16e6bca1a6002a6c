// cl_demo_test.cpp - demos: the header line, recording with its pause and
// its final record, playback of records due, skipped and over-long records,
// damaged files that end through CL_Disconnect or a parser error and never
// read out of bounds, and the cut and paste of a recording.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "client/cl_demo.h"
#include "client/cl_disconnect.h"
#include "client/cl_entities.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/svc_builder.h"
#include "fixtures/tempgame_fixture.h"
#include "net/netconn.h"
#include "server/server.h"

namespace fsys = std::filesystem;

namespace {

std::string LittleLong(std::int32_t v)
{
    std::string s(4, 0);
    for (int i = 0; i < 4; i++)
        s[std::size_t(i)] = char(std::uint32_t(v) >> (8 * i));
    return s;
}

std::string Record(const std::vector<std::uint8_t> &message)
{
    return SVC_DemoRecord(message);
}

std::string SessionDemo()
{
    return SVC_SessionDemo(PROTOCOL_VX7);
}

class CLDemo : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
    tempgame_t game{"cldemo"};
protected:
    void SetUp() override
    {
        // As the host registers them: no server announced a client program.
        Cvar_RegisterVariable(&cszh_progcrc);
        Cvar_RegisterVariable(&cszh_progsize);
        CL_Init();
        host.framecount = 3;               // past start-up: a host error aborts the frame
        cls.state = CA_DISCONNECTED;
        svc_clientscope.emplace();
        SVC_PrimeClient(PROTOCOL_VX7, 0);  // the services a server info reaches
        cls.state = CA_DISCONNECTED;
    }
    void TearDown() override
    {
        if (cls.demofile)
            FS_Close(cls.demofile);
        cls.demofile = nullptr;
        svc_clientscope.reset();
    }

    static void Write(const std::string &name, const std::string &bytes)
    {
        ASSERT_TRUE(FS_WriteFile(name.c_str(), std::as_bytes(std::span(bytes.data(), bytes.size()))));
    }
    static std::string Read(const std::string &name)
    {
        std::ifstream in(fsys::path(fs_writedir) / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static std::string Run(const std::string &line)
    {
        return Capture_Printed([&] { Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, false); });
    }
    // Plays the demo to its end, as frames would; a host error ends it as the
    // host's would. The game-ending text, or "".
    static std::string PlayToEnd(const std::string &name, std::string *printed = nullptr)
    {
        std::string error;
        const std::string out = Capture_Printed([&] {
            Cmd_ExecuteString(("playdemo " + name).c_str(), CMD_SRC_CONSOLE, false);
            for (int frame = 0; frame < 100 && cls.demoplayback; frame++) {
                cl.time += 1;              // the client's clock runs ahead of every message
                try {
                    CL_ReadDemoMessage();
                } catch (const host_error_t &e) {
                    error = e.message;
                    CL_Disconnect();
                }
            }
        });
        if (printed)
            *printed = out;
        return error;
    }
    std::optional<svc_clientscope_t> svc_clientscope;
};

TEST_F(CLDemo, HeaderLineGivesTheTrack)
{
    const struct {
        const char *line;
        int track;
    } cases[] = {
        {"-1\n", -1}, {"--12\n", -12}, {"5\n", 5}, {"7", 7}, {"", 0},
        {"1234567890123456789012345678901234567890\n", INT_MAX},
        {"-1234567890123456789012345678901234567890\n", -INT_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        fsfile_t *file = FS_FileFromData(reinterpret_cast<const unsigned char *>(c.line), std::strlen(c.line));
        EXPECT_EQ(CL_ReadDemoHeader(file), c.track);
        FS_Close(file);
    }
}

TEST_F(CLDemo, RecordsWhatIsParsedAndEndsWithADisconnect)
{
    Cmd_AddConsoleCommand("map", [] {}, "");   // record's map argument starts a level
    EXPECT_EQ(Run("record take 0 7"), "Forcing CD track to 7\nrecording to take.dem.\n");
    const unsigned char bytes[] = {1, 2, 3};
    const msgbuffer_t message = {.data = const_cast<unsigned char *>(bytes), .maxsize = 3, .cursize = 3};
    cl.viewangles[1] = 90;
    CL_WriteDemoMessage(&message);
    Run("pausedemo");
    CL_WriteDemoMessage(&message);         // paused: neither this nor the stop record is written
    EXPECT_EQ(Run("stop"), "Completed demo\n");
    std::string expected = "7\n" + LittleLong(3) + LittleLong(0) + LittleLong(0x42B40000) + LittleLong(0) + "\1\2\3";
    EXPECT_EQ(Read("take.dem"), expected);
    Run("pausedemo");
    cl.viewangles[1] = 0;
    EXPECT_EQ(Run("record take2"), "Forcing CD track to -1\nrecording to take2.dem.\n");
    Run("stop");
    EXPECT_EQ(Read("take2.dem"), "-1\n" + Record({2}));
    EXPECT_EQ(Run("stop"), "Not recording a demo.\n");
    cls.state = CA_CONNECTED;
    EXPECT_EQ(Run("record take3"), "Can not record - already connected to server\nClient demo recording must be "
                                   "started before connecting\n");
    EXPECT_EQ(Run("record ../take3"), "Relative pathnames are not allowed.\n");
}

TEST_F(CLDemo, PlaysASessionThroughItsSignOn)
{
    Write("session.dem", SessionDemo());
    std::string printed;
    EXPECT_EQ(PlayToEnd("session", &printed), "");
    EXPECT_NE(printed.find("Playing demo session.dem.\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Server disconnected\n"), std::string::npos) << printed;
    EXPECT_EQ(cls.demoplayback, 0);
    EXPECT_EQ(cls.demofile, nullptr);
    EXPECT_STREQ(cl.worldmessage, "Hall");
}

TEST_F(CLDemo, SkipsMarkedRecordsAndRefusesOverLongOnes)
{
    // Top bit and 16: 16 bytes of body and the 12 of the angles are passed over.
    const std::string skipped = LittleLong(std::int32_t(0x80000010u)) + std::string(28, '\xff');
    Write("skip.dem", "-1\n" + skipped + SessionDemo().substr(3));
    EXPECT_EQ(PlayToEnd("skip"), "");
    EXPECT_STREQ(cl.worldmessage, "Hall");

    Write("long.dem", "-1\n" + LittleLong(NET_MAXMESSAGE + 1) + std::string(12, '\0'));
    std::string printed;
    EXPECT_EQ(PlayToEnd("long", &printed), "");
    EXPECT_NE(printed.find("Demo message (65537) > cl_message.maxsize (65536)"), std::string::npos) << printed;
    EXPECT_EQ(cls.demoplayback, 0);
}

// Every cut of the session and every mutation ends through CL_Disconnect or
// a parser error; under ASan nothing reads outside its buffers.
TEST_F(CLDemo, DamagedDemosEndCleanly)
{
    const std::string whole = SessionDemo();
    std::vector<std::string> damaged;
    for (std::size_t n = 0; n < whole.size(); n++)
        damaged.push_back(whole.substr(0, n));
    std::mt19937 random(48);
    for (int i = 0; i < 300; i++) {
        std::string d = whole;
        for (int k = 0; k < 3; k++)
            d[3 + random() % (d.size() - 3)] = char(random());
        damaged.push_back(d);
    }
    for (const std::int32_t length : {-1, 0, INT_MIN, INT_MAX, NET_MAXMESSAGE})
        damaged.push_back("-1\n" + LittleLong(length) + std::string(12, '\0'));
    for (std::size_t i = 0; i < damaged.size(); i++) {
        SCOPED_TRACE(i);
        Write("damaged.dem", damaged[i]);
        const std::string error = PlayToEnd("damaged");
        EXPECT_TRUE(error.empty() || SVC_IsParserError(error)) << error;
        EXPECT_EQ(cls.demoplayback, 0);
    }
}

TEST_F(CLDemo, CutThenPasteLeavesTheFileAsItWas)
{
    Run("record cut 0 3");
    const unsigned char bytes[] = {9, 8, 7, 6};
    const msgbuffer_t message = {.data = const_cast<unsigned char *>(bytes), .maxsize = 4, .cursize = 4};
    CL_WriteDemoMessage(&message);
    FS_Sync(cls.demofile);
    const std::string recorded = Read("cut.dem");
    unsigned char *buffer = nullptr;
    std::int64_t size = 0;
    CL_CutDemo(&buffer, &size);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), std::size_t(size)), recorded);
    FS_Sync(cls.demofile);
    EXPECT_EQ(Read("cut.dem"), "3\n");
    CL_PasteDemo(&buffer, &size);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0);
    Run("stop");
    EXPECT_EQ(Read("cut.dem"), recorded + Record({2}));
}

// The recording's path turns into a directory: the file cannot be made again,
// so the recording ends with a message and nothing is handed out.
TEST_F(CLDemo, ACutThatCannotRecreateTheFileEndsTheRecording)
{
    Run("record lost");
    const fsys::path path = fsys::path(fs_writedir) / "lost.dem";
    fsys::remove(path);
    fsys::create_directory(path);
    unsigned char *buffer = reinterpret_cast<unsigned char *>(1);
    std::int64_t size = 1;
    const std::string printed = Capture_Printed([&] { CL_CutDemo(&buffer, &size); });
    EXPECT_NE(printed.find("CL_CutDemo: cannot write lost.dem again, the recording ends\n"), std::string::npos)
        << printed;
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(cls.demorecording, 0);
    EXPECT_EQ(cls.demofile, nullptr);
    CL_PasteDemo(&buffer, &size);          // the caller embeds nothing
    EXPECT_EQ(Run("stop"), "Not recording a demo.\n");
}

// The loop plays the listed demos in turn and wraps after the last entry.
TEST_F(CLDemo, TheLoopPlaysTheListedDemosInTurn)
{
    Write("one.dem", SessionDemo());
    Write("two.dem", SessionDemo());
    std::strcpy(cls.demos[0], "one");
    std::strcpy(cls.demos[1], "two");
    cls.demonum = 0;
    for (const char *name : {"one", "two", "one"}) {
        const std::string printed = Capture_Printed([] {
            CL_NextDemo();
            Cbuf_Execute();
        });
        EXPECT_NE(printed.find(std::string("Playing demo ") + name + ".dem.\n"), std::string::npos) << printed;
    }
    EXPECT_EQ(cls.demonum, 1);
    cls.demos[0][0] = 0;
    cls.demonum = 0;
    EXPECT_EQ(Capture_Printed([] { CL_NextDemo(); }), "No demos listed with startdemos\n");
    EXPECT_EQ(cls.demonum, -1);
}

} // namespace
