// The server thread: with sv_threaded 1 the level's frames run on it, under
// the server lock; a script error there stops its work, and the main
// thread's next frame raises it, which ends the game.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/client.h"
#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/server_fixture.h"
#include "server/server.h"
#include "server/sv_main.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The server time read under the lock.
double ServerTime()
{
    double time = 0;
    SV_RunLocked([&] { time = sv.time; });
    return time;
}

// Polls until done() or the time limit; true when done.
template <typename F>
bool WaitFor(F &&done, std::chrono::seconds limit = std::chrono::seconds(20))
{
    const auto end = clock_type::now() + limit;
    while (!done()) {
        if (clock_type::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(SVThread, FramesRunOnTheThreadAndAScriptErrorEndsTheGameInTheNextFrame)
{
    serverfixture_t server{{"room"}, {.frame = 0, .steps = {}, .error_frame = 12}};
    cls.state = CA_DISCONNECTED;           // a host error ends the game, not the program
    server.Command("sv_threaded 1");
    server.Command("map room");
    ASSERT_TRUE(sv.active);
    const double spawned = sv.time;        // after the two settle frames
    SV_StartThread();
    ASSERT_TRUE(svs.thread_running);
    // Nine more frames of sys_ticrate, without the main thread running any.
    EXPECT_TRUE(WaitFor([&] { return ServerTime() > spawned + 8.5 * sys_ticrate.value; }));
    EXPECT_FALSE(SV_OnServerThread());

    // The error stops the thread's work: time stands still, and the level
    // runs until the main thread takes the error up.
    double stopped = 0;
    EXPECT_TRUE(WaitFor([&] {
        const double before = ServerTime();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopped = ServerTime();
        return stopped == before;
    }));
    EXPECT_NEAR(stopped, spawned + 9 * sys_ticrate.value, 1e-6);
    EXPECT_TRUE(sv.active);
    std::string raised;
    testing::internal::CaptureStdout();
    try {
        SV_RaiseThreadError();
    } catch (const host_error_t &error) {
        raised = error.message;
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(raised.find("the fixture's StartFrame failed on purpose"), std::string::npos) << raised;
    EXPECT_NE(printed.find("Host_Error: "), std::string::npos) << printed;
    EXPECT_FALSE(sv.active);
    // Raised once.
    EXPECT_NO_THROW(SV_RaiseThreadError());
    SV_StopThread();
    EXPECT_FALSE(svs.thread_running);
}

} // namespace
