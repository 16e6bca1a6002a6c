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

} // namespace
