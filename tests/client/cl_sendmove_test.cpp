// cl_sendmove_test.cpp - the move sender on a real connection to a socket of
// the test: with the move still empty, a packet goes out only while reliable
// data waits, in the time slots of cl_netfps.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "client/cl_input.h"
#include "client/cl_main.h"
#include "client/cl_serverinfo.h"
#include "client/client.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/svc_builder.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/udp_framing.h"
#include "net/netconn.h"
#include "net/netsock.h"

namespace {

class CLSendMove : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
    tempgame_t game{"clsendmove"};
protected:
    loopback_udp_t server{true};

    void SetUp() override
    {
        CL_Init();
        scope.emplace();
        SVC_PrimeClient(PROTOCOL_VX7, 1);
        NetConn_Init();
        Cvar_SetQuick(&net_address, "127.0.0.1");
        Capture_Printed([] { NetConn_UpdateSockets(); });
        netsocket_t *socket = LoopbackUdp_ClientInet4Socket();
        ASSERT_NE(socket, nullptr);
        netaddress_t peer;
        ASSERT_TRUE(NetSock_AddressFromString(&peer, ("127.0.0.1:" + std::to_string(server.port)).c_str(), 0));
        cls.netcon = NetConn_Open(socket, &peer);
        cls.netcon->timeout = 1e9;
        host.realtime = 100;
    }
    void TearDown() override
    {
        NetConn_Close(cls.netcon);
        cls.netcon = nullptr;
        scope.reset();
    }

    // The sequenced packets that arrived, by kind: reliable data or not.
    std::vector<udpframe_t> Received()
    {
        std::vector<udpframe_t> frames;
        pollfd p = {server.fd, POLLIN, 0};
        while (poll(&p, 1, 50) > 0) {
            static std::uint8_t data[70000];
            const ssize_t n = recv(server.fd, data, sizeof(data), 0);
            udpframe_t f;
            if (n > 0 && UdpFrame_Read(data, std::size_t(n), &f))
                frames.push_back(f);
        }
        return frames;
    }
    // One second of frames at 100 a second.
    static void RunOneSecond()
    {
        for (int frame = 0; frame < 100; frame++) {
            host.realtime += 0.01;
            CL_SendMove();
        }
    }
    std::optional<svc_clientscope_t> scope;
};

TEST_F(CLSendMove, AnEmptyMoveSendsNothing)
{
    RunOneSecond();
    EXPECT_TRUE(Received().empty());
}

// Reliable data waiting goes out; the packet slots follow cl_netfps: ten a
// second at 10, each a whole number of intervals.
TEST_F(CLSendMove, ReliableDataGoesOutInTheSlotsOfTheNetRate)
{
    Cvar_SetQuick(&cl_netfps, "10");
    CL_SendStringCommand("prespawn");
    std::vector<double> slots;
    for (int frame = 0; frame < 100; frame++) {
        host.realtime += 0.01;
        CL_SendMove();
        if (slots.empty() || cl.last_packet_time != slots.back())
            slots.push_back(cl.last_packet_time);
    }
    // The connection's packet log advances once a slot, not once a frame.
    EXPECT_GE(cls.netcon->outgoing_packetcounter, 9);
    EXPECT_LE(cls.netcon->outgoing_packetcounter, 11);
    for (const double slot : slots)
        EXPECT_NEAR(slot * 10, std::round(slot * 10), 1e-6) << slot;
    const std::vector<udpframe_t> frames = Received();
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames[0].kind & UDPFRAME_DATA, 0u);   // the string command
}

// Signed on, the move goes out at cl_netfps whatever the frame rate, and at
// once when a button goes down; the packets of sequence 0 to 2 carry no input.
TEST_F(CLSendMove, MovesFollowTheNetRateAndButtonsGoOutAtOnce)
{
    for (cvar_t *v : {&cl_rate, &cl_rate_burstsize})   // the rate a client runs with
        Cvar_RegisterVariable(v);
    cls.signon = SIGNONS;
    cl.last_message_time = float(host.realtime);
    std::vector<std::vector<std::uint8_t>> moves;
    auto take = [&] {
        pollfd p = {server.fd, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            std::uint8_t data[2048];
            const ssize_t n = recv(server.fd, data, sizeof(data), 0);
            udpframe_t f;
            if (n > 0 && UdpFrame_Read(data, std::size_t(n), &f) && f.size)
                moves.emplace_back(f.payload, f.payload + f.size);
        }
    };
    std::size_t beforepress = 0, afterpress = 0;
    int attackafter = 0;
    for (int frame = 0; frame < 200; frame++) {  // one second at 200 frames a second
        host.realtime += 0.005;
        cl.mtime[1] = cl.mtime[0];
        cl.mtime[0] += 0.005;
        cl.last_message_time = float(host.realtime);
        cl.cmd.forwardmove = 200;
        if (frame == 101)
            in_attack.state = IN_BUTTON_DOWN | IN_BUTTON_WENTDOWN;
        take();
        if (frame == 101)
            beforepress = moves.size();
        CL_SendMove();
        take();
        if (frame == 101) {
            afterpress = moves.size();
            attackafter = in_attack.state;
        }
    }
    in_attack.state = 0;
    EXPECT_GE(moves.size(), 72u);          // and one more for the press
    EXPECT_LE(moves.size(), 75u);
    EXPECT_EQ(afterpress, beforepress + 1);
    constexpr std::size_t FORWARD_AT = 1 + 4 + 4 + 6, BUTTONS_AT = FORWARD_AT + 6;
    for (std::size_t i = 0; i < moves.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(moves[i].size(), 56u);   // one VX7 move; cl_movement is off
        const int forward = std::int16_t(moves[i][FORWARD_AT] | moves[i][FORWARD_AT + 1] << 8);
        EXPECT_EQ(forward, i < 3 ? 0 : 200);
    }
    EXPECT_EQ(moves[afterpress - 1][BUTTONS_AT] & 1, 1);
    EXPECT_EQ(attackafter, IN_BUTTON_DOWN);   // the went-down bit was spent
}

} // namespace
