// cl_serverinfo_test.cpp - the KJ server data's player slot, and the
// keepalive of long loads on a clock the test turns.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/svc_builder.h"
#include "fixtures/tempgame_fixture.h"
#include "screen/cl_screen.h"

namespace {

class CLServerInfo : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    tempgame_t game{"clserverinfo"};
    void SetUp() override
    {
        CL_Init();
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
TEST_F(CLServerInfo, AKJPlayerNumberPastTheSlotsEndsTheGame)
{
    const struct {
        int byte;
        std::string error;
    } cases[] = {
        {0, ""}, {31, ""}, {32, "CL_ParseServerInfo: bad player number 33"},
        {127, "CL_ParseServerInfo: bad player number 128"},
    };
    std::filesystem::create_directories(game.base() + "kjgame");
    std::ofstream(game.base() + "kjgame/readme.txt") << "kj\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.byte);
        cls.protocol = PROTOCOL_VX7;       // the message comes through the classic loop
        svc_builder_t b(PROTOCOL_VX7);
        b.Command(11).Long(Protocol_NumberForEnum(PROTOCOL_KJ)).Long(5).String("kjgame");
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

} // namespace
