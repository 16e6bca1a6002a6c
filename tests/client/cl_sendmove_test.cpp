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
#include "client/cl_disconnect.h"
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
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_viewport.h"
#include "net/netconn.h"
#include "net/netsock.h"
#include "render/gl_rmain.h"
#include "screen/view.h"
#include "server/server.h"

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
        if (cls.netcon)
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

// The cursor's ray leaves the eye through the cursor, spread by the view's
// field of view: x and y clamped to the window (0 without the cursor), the
// side mirrored in a flipped view, straight ahead before any perspective
// view was set up; with the trace off it ends unhit.
TEST_F(CLSendMove, TheCursorsRayGoesThroughTheCursor)
{
    for (cvar_t *v : {&cl_wendalcursor, &cl_wendalcursor_notrace, &v_flipped, &chase_active})
        Cvar_RegisterVariable(v);
    const render_view_t saved = r_refdef.view;
    Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, 10, 20, 30, 0, 90, 0, 1);   // looking along +y
    constexpr float far = 1000000;
    const struct {
        const char *name;
        float cursor, flipped, notrace, perspective;
        float screen_in[2], screen_out[2];
    } cases[] = {
        {"inside the window", 1, 0, 1, 1, {0.5f, -0.25f}, {0.5f, -0.25f}},
        {"clamped to its edges", 1, 0, 1, 1, {2, -3}, {1, -1}},
        {"mirrored", 1, 1, 1, 1, {0.5f, -0.25f}, {0.5f, -0.25f}},
        {"no cursor", 0, 0, 1, 1, {0.5f, -0.25f}, {0, 0}},
        {"no perspective view yet", 1, 0, 1, 0, {0.5f, -0.25f}, {0.5f, -0.25f}},
        {"traced into nothing", 1, 0, 0, 1, {0.5f, -0.25f}, {0.5f, -0.25f}},
    };
    cls.signon = SIGNONS;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&cl_wendalcursor, c.cursor);
        Cvar_SetValueQuick(&v_flipped, c.flipped);
        Cvar_SetValueQuick(&cl_wendalcursor_notrace, c.notrace);
        r_refdef.view.viewport = {};
        if (c.perspective)
            R_Viewport_InitPerspective(&r_refdef.view.viewport, &r_refdef.view.camera_matrix, 0, 0, 640, 480, 1, 0.75f, 1,
                                       4096, nullptr);
        cl.cmd.cursor_screen[0] = c.screen_in[0];
        cl.cmd.cursor_screen[1] = c.screen_in[1];
        cl.cmd.cursor_entitynumber = 5;
        host.realtime += 1;                // a packet slot is due
        in_impulse = 1;
        CL_SendMove();
        const move_command_t &m = cl.cmd;
        EXPECT_EQ(m.cursor_screen[0], c.screen_out[0]);
        EXPECT_EQ(m.cursor_screen[1], c.screen_out[1]);
        EXPECT_EQ(m.cursor_screen[2], 1);
        const float side = (c.flipped ? -1 : 1) * c.screen_out[0] * -1 * far * c.perspective;
        const float up = c.screen_out[1] * -0.75f * far * c.perspective;
        // Forward is +y, left is -x.
        const float end[3] = {10 - side, 20 + far, 30 + up}, eye[3] = {10, 20, 30};
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(m.cursor_start[k], eye[k]) << k;
            EXPECT_NEAR(m.cursor_end[k], end[k], 0.5) << k;
            EXPECT_NEAR(m.cursor_impact[k], end[k], 0.5) << k;
            EXPECT_EQ(m.cursor_normal[k], 0) << k;
        }
        EXPECT_EQ(m.cursor_fraction, 1);
        EXPECT_EQ(m.cursor_entitynumber, 0);
    }
    r_refdef.view = saved;
}

// A connection whose socket refuses its packets is lost: the move that finds
// it so ends the game.
TEST_F(CLSendMove, ALostConnectionEndsTheGame)
{
    NetConn_Close(cls.netcon);
    netaddress_t nowhere;                  // port 0: the system refuses to send there
    ASSERT_TRUE(NetSock_AddressFromString(&nowhere, "127.0.0.1:0", 0));
    NetSock_AddressSetPort(&nowhere, 0);
    cls.netcon = NetConn_Open(LoopbackUdp_ClientInet4Socket(), &nowhere);
    cls.netcon->timeout = 1e9;
    cls.state = CA_CONNECTED;
    cls.signon = SIGNONS;
    host.realtime += 1;
    in_impulse = 1;
    const std::string printed = Capture_Printed([] { CL_SendMove(); });
    EXPECT_NE(printed.find("CL_SendMove: lost server connection\n"), std::string::npos) << printed;
    EXPECT_EQ(cls.netcon, nullptr);
    EXPECT_EQ(cls.state, CA_DISCONNECTED);
}

} // namespace
