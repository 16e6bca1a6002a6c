// server_process_test.cpp - the real binary as a dedicated server on the
// fixture's game tree: levels started, changed, restarted, saved and loaded
// by the game program's own localcmd calls, and the protocol choice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/process_fixture.h"
#include "fixtures/server_fixture.h"
#include "net/protocol.h"

namespace {

class ServerProcess : public TolvaProcess {
protected:
    // Runs the binary on the test's base directory, killed after a minute.
    process_result_t RunServer(const std::vector<std::string> &args) const
    {
        process_t process;
        EXPECT_TRUE(Process_Start(&process, process_tolva, Arguments(args)));
        return Process_Finish(&process, "", 60);
    }
};

int Count(const std::string &text, const std::string &line)
{
    int n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

constexpr int FRAMES = 5;                  // StartFrame calls of each level before its next step

TEST_F(ServerProcess, TheProgramWalksThroughLevelsSavesAndLoads)
{
    const serverfixture_script_t script = {
        .frame = FRAMES,
        .steps = {"changelevel hall\n", "restart\n", "save a\nload a\nsave b\nquit\n"},
    };
    ServerFixture_WriteTree(dir.path(), "base", {"room", "hall"}, ServerFixture_Program(script));
    const process_result_t r =
        RunServer({"-dedicated", "+net_address", "127.0.0.1", "+developer", "1", "+map", "room"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // room, hall, hall again, and hall from the saved game.
    EXPECT_EQ(Count(r.out, "SpawnServer: room\n"), 1) << r.out;
    EXPECT_EQ(Count(r.out, "SpawnServer: hall\n"), 3) << r.out;
    EXPECT_EQ(Count(r.out, "Server spawned.\n"), 4) << r.out;
    EXPECT_EQ(Count(r.out, "SV_Shutdown\n"), 4) << r.out;
    EXPECT_EQ(Count(r.out, "StartFrame " + std::to_string(FRAMES) + "\n"), 3) << r.out;
    EXPECT_EQ(Count(r.out, "worldspawn\n"), 4) << r.out;
    ASSERT_TRUE(dir.Exists("base/a.sav"));
    EXPECT_EQ(dir.Read("base/a.sav"), dir.Read("base/b.sav"));
}

TEST_F(ServerProcess, AnUnknownProtocolNameListsTheNamesAndServesTolva)
{
    ServerFixture_WriteTree(dir.path(), "base", {"room"},
                            ServerFixture_Program({.frame = 3, .steps = {"status\nquit\n"}, .error_frame = 0}));
    const process_result_t r =
        RunServer({"-dedicated", "+net_address", "127.0.0.1", "+sv_protocolname", "bogus", "+map", "room"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    char names[1024];
    Protocol_Names(names, sizeof(names));
    EXPECT_NE(r.out.find(std::string("Unknown sv_protocolname \"bogus\", valid values are:\n") + names + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("protocol: 15 (TOLVA)\n"), std::string::npos) << r.out;
}

} // namespace
