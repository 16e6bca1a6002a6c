// The client's move messages against the server's reader, in process: every
// clc_move layout byte for byte beside the test client's writer and read
// back into the same fields, repeated moves, frame and download
// acknowledgements, and the KJ block through a decoder of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/cl_input.h"
#include "client/cl_moves.h"
#include "client/client.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/matrixlib.h"
#include "fixtures/client_slots.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/server_fixture.h"
#include "fixtures/svc_builder.h"
#include "fixtures/wire_codec.h"
#include "fixtures/z1map_fixture.h"
#include "net/netconn.h"
#include "server/server.h"
#include "server/sv_user.h"

namespace {

// Each test calls Start for a running level and one connected client slot, fills the client's
// globals cl and cls with known moves, and runs one or two of the client's move functions on them.
// The messages are compared with bytes put together here from the test client's writer, or decoded
// by DecodeKJDelta. Where the engine's server reads the protocol, Feed also passes the message to
// the server's reader, which acts on current_client, so Start has to come first. The sequence 20
// is that of the packet being built, and the move sequences in the tables count back from it.
constexpr std::uint32_t OUTGOING_SEQUENCE = 20;

class CLMoves : public testing::Test {
protected:
    serverfixture_t server;
    loopback_udp_t peer{true};
    server_client_t *const saved_client = current_client;
    // Copies the buffer's descriptor, not the bytes it points at. Feed changes the size and read
    // position, and the destructor puts them back.
    const msgbuffer_t saved_message = sv_netmessage;
    svc_clientscope_t scope;
    std::unique_ptr<netconn_t> connection = std::make_unique<netconn_t>();

    ~CLMoves() override
    {
        current_client = saved_client;
        sv_netmessage = saved_message;
        // The connection is a member and is freed after this body has run, so the global pointer
        // to it is cleared first.
        cls.netcon = nullptr;
    }

    // Can be called again within a test to change protocol. The protocol name is set before the
    // level starts, and the assertion on sv.protocol confirms that the level took it up. A failed
    // ASSERT leaves just this method, so a caller that loops has to check for it.
    void Start(protocolversion_t protocol)
    {
        server.Command(std::string("sv_protocolname ") + Protocol_NameForEnum(protocol));
        const std::string out = server.Level(Z1Map_PhysicsRoom(), "phys");
        ASSERT_TRUE(sv.active) << out;
        ASSERT_EQ(sv.protocol, protocol);
        sv.frametime = 0.1;
        ClientSlots_Connect(0, peer);
        current_client = svs.clients;
        CL_InitInput();
        cls.protocol = protocol;
        cls.signon = SIGNONS;
        cls.state = CA_CONNECTED;
        connection->outgoing_unreliable_sequence = OUTGOING_SEQUENCE;
        cls.netcon = connection.get();
    }

    // Parses the bytes as a packet of the connected client.
    void Feed(const std::vector<std::uint8_t> &bytes)
    {
        // The bytes are copied into the server's own message buffer, so the size is checked before
        // the copy.
        ASSERT_LE(bytes.size(), std::size_t(sv_netmessage.maxsize));
        std::memcpy(sv_netmessage.data, bytes.data(), bytes.size());
        sv_netmessage.cursize = int(bytes.size());
        // Reading starts from the first byte with the error flag cleared, so nothing carries over
        // from an earlier message.
        sv_netmessage.readcount = 0;
        sv_netmessage.badread = 0;
        testing::internal::CaptureStdout();
        SV_ReadClientMessage();
        const std::string printed = testing::internal::GetCapturedStdout();
        // A client still active after the read is the sign that the message was accepted; what the
        // server printed is shown if it is not.
        EXPECT_TRUE(svs.clients[0].active) << printed;
    }
};

std::vector<std::uint8_t> Bytes(const msgbuffer_t &buf)
{
    return {buf.data, buf.data + buf.cursize};
}

// A move of known values and the same move as the test client writes it.
move_command_t KnownMove(std::uint32_t sequence)
{
    move_command_t m;
    m.time = 12.5;
    // 45 and 90 degrees are exact fractions of a turn, 8192 and 16384 in 16 bits, so they survive
    // the wire without rounding.
    m.viewangles[0] = 45;
    m.viewangles[1] = 90;
    m.forwardmove = 200;
    m.sidemove = -100;
    m.upmove = 50;
    // Two bits in the low byte and two above it, so a layout that sends a single byte of buttons
    // is told from one that sends them whole: the low byte alone is 3.
    m.buttons = 1 | 2 | 1u << 8 | 1u << 18;
    m.impulse = 300;                       // the byte forms send its low byte, 44
    m.cursor_screen[0] = 0.5f;
    m.cursor_screen[1] = -0.25f;
    for (int i = 0; i < 3; i++) {
        m.cursor_start[i] = float(i + 1);
        m.cursor_impact[i] = float(i + 4);
    }
    m.sequence = sequence;
    m.predicted = 1;
    m.msec = 14;
    return m;
}

// Depends on cls.protocol for the width of the buttons, so the protocol has to be set before the
// call.
testmove_t AsTestMove(const move_command_t &m, bool precise)
{
    testmove_t t;
    t.sequence = m.sequence;
    t.time = float(m.time);
    std::copy_n(m.viewangles, 3, t.angles);
    t.forward = int(m.forwardmove);
    t.side = int(m.sidemove);
    t.up = int(m.upmove);
    t.buttons = ClientSlots_MoveHasCursor(cls.protocol) ? m.buttons : m.buttons & 255;
    t.impulse = m.impulse & 255;
    // The conversion truncates toward zero: 0.5 gives 16383 and -0.25 gives -8191.
    t.cursor_x = int(m.cursor_screen[0] * 32767);
    t.cursor_y = int(m.cursor_screen[1] * 32767);
    t.precise_aim = precise;
    return t;
}

// Server mod 1 is the case written with precise aim. It is compared with the test client's bytes
// but not fed to the server.
TEST_F(CLMoves, EveryMoveLayoutIsWhatTheServerReads)
{
    const struct {
        protocolversion_t protocol;
        int servermod;
        std::size_t size;
    } cases[] = {
        {PROTOCOL_TOLVA, 0, 16}, {PROTOCOL_TOLVA, 1, 19}, {PROTOCOL_VX3, 0, 25}, {PROTOCOL_VX5, 0, 19},
        {PROTOCOL_VX6, 0, 52},   {PROTOCOL_VX7, 0, 56},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(Protocol_NameForEnum(c.protocol)) + " server mod " + std::to_string(c.servermod));
        Start(c.protocol);
        // An ASSERT that fails inside Start returns from Start alone; without this check the loop
        // would go on without a usable level.
        if (HasFatalFailure())
            return;
        cls.classic_servermodkind = c.servermod;
        // With no repeats the message holds a single move, so its length can be checked against
        // the layout's size.
        Cvar_SetValueQuick(&cl_netrepeatinput, 0);
        cl.cmd = KnownMove(OUTGOING_SEQUENCE);
        cl.movecmd[0] = cl.cmd;
        unsigned char bytes[1024];
        msgbuffer_t buf = {.data = bytes, .maxsize = sizeof(bytes)};
        ASSERT_TRUE(CL_WriteMoves(&buf));
        ASSERT_EQ(std::size_t(buf.cursize), c.size);
        wire_t expected;
        ClientSlots_WriteMove(expected, c.protocol, AsTestMove(cl.cmd, c.servermod == 1));
        EXPECT_EQ(Bytes(buf), expected.bytes);
        if (c.servermod)
            continue;                      // the engine's server never asks for precise aim
        Cvar_SetValueQuick(&sv_clmovement_enable, 0);   // the move stands until the physics frame
        Feed(Bytes(buf));
        const move_command_t &read = svs.clients[0].current_move;
        // Of these layouts VX7 is the one expected to give the server a sequence; for the others
        // the field reads 0.
        EXPECT_EQ(read.sequence, c.protocol == PROTOCOL_VX7 ? OUTGOING_SEQUENCE : 0u);
        EXPECT_FLOAT_EQ(read.viewangles[0], 45);
        EXPECT_FLOAT_EQ(read.viewangles[1], 90);
        EXPECT_EQ(read.forwardmove, 200);
        EXPECT_EQ(read.sidemove, -100);
        EXPECT_EQ(read.upmove, 50);
        EXPECT_EQ(read.buttons, ClientSlots_MoveHasCursor(c.protocol) ? cl.cmd.buttons : 3u);
        EXPECT_EQ(read.impulse, 44);
        EXPECT_FLOAT_EQ(float(read.clienttime), 12.5f);
    }
}

// VX7 with prediction repeats the unacknowledged moves, the older first,
// and leaves out those the server has already executed.
TEST_F(CLMoves, PredictedMovesAreRepeatedOldestFirst)
{
    Start(PROTOCOL_VX7);
    // Sequence 20 is the newest. With the server at 19, move 19 is still expected in the packet
    // and 18 is left out, although two repeats would allow it; with the server at 21 even the
    // current move is dropped.
    const struct {
        const char *name;
        int repeat;
        int predicted;
        int server_move_sequence;
        std::vector<std::uint32_t> sent;
    } cases[] = {
        {"one repeat", 1, 1, 0, {19, 20}},
        {"three at most", 5, 1, 0, {18, 19, 20}},
        {"unpredicted: one", 1, 0, 0, {20}},
        {"executed moves skipped", 2, 1, 19, {19, 20}},
        {"all executed: nothing", 1, 1, 21, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&cl_netrepeatinput, float(c.repeat));
        cls.server_move_sequence = c.server_move_sequence;
        // Slot 0 holds the newest move, so the slots get 20, 19 and 18. They are refilled for each
        // case.
        for (std::uint32_t i = 0; i < 3; i++)
            cl.movecmd[i] = KnownMove(OUTGOING_SEQUENCE - i);
        cl.cmd = cl.movecmd[0];
        // The history moves keep predicted at 1, so the unpredicted case shows that the current
        // move's flag alone turns the repeats off.
        cl.cmd.predicted = c.predicted;
        unsigned char bytes[1024];
        msgbuffer_t buf = {.data = bytes, .maxsize = sizeof(bytes)};
        // The writer returns false when it has no move to send, and the buffer then stays empty.
        EXPECT_EQ(CL_WriteMoves(&buf), !c.sent.empty());
        wire_t expected;
        for (std::uint32_t s : c.sent)
            ClientSlots_WriteMove(expected, PROTOCOL_VX7, AsTestMove(KnownMove(s), false));
        EXPECT_EQ(Bytes(buf), expected.bytes);
        if (c.sent.empty())
            continue;
        Feed(Bytes(buf));
        EXPECT_EQ(svs.clients[0].highest_move_sequence, OUTGOING_SEQUENCE);
    }
}

// Entity frames that arrived while the packet's moves were built are
// acknowledged, oldest first; download chunks until the first empty pair.
TEST_F(CLMoves, AcknowledgementsFollowTheMoves)
{
    Start(PROTOCOL_VX7);
    Cvar_SetValueQuick(&cl_netrepeatinput, 1);
    cl.cmd = KnownMove(OUTGOING_SEQUENCE);
    entity_frame_ack_ring_t &ring = cl.entity_frame_ack_ring;
    const int frames[][2] = {{100, 17}, {101, 18}, {102, 19}, {103, 20}};   // frame, move sequence
    // Frames 100 and 101 go into the last two slots, 102 and 103 into slots 0 and 1. Reading in
    // slot order would put 102 first, so the expected order shows that the ring is walked from its
    // oldest entry.
    ring.next = CL_ENTITYFRAME_ACKS - 2;   // the ring wraps between the second and third
    for (const auto &f : frames) {
        ring.frames[ring.next] = f[0];
        ring.move_sequences[ring.next] = f[1];
        ring.next = (ring.next + 1) % CL_ENTITYFRAME_ACKS;
    }
    cls.download_acks[0] = {0, 1024};
    cls.download_acks[1] = {1024, 512};
    cls.download_acks[3] = {4096, 1};      // after an empty pair: not sent
    unsigned char bytes[1024];
    msgbuffer_t buf = {.data = bytes, .maxsize = sizeof(bytes)};
    CL_WriteFrameAcks(&buf);
    CL_WriteDownloadAcks(&buf);
    wire_t expected;
    // Frame 100, noted with move 17, is the one left out.
    for (int frame : {101, 102, 103}) {    // two moves per packet: sequences 18 and up
        expected.Byte(clc_ackframe);
        expected.Long(frame);
    }
    for (const auto &[start, size] : {std::pair{0, 1024}, std::pair{1024, 512}}) {
        expected.Byte(clc_ackdownloaddata);
        expected.Long(start);
        expected.Short(size);
    }
    EXPECT_EQ(Bytes(buf), expected.bytes);
    // An acknowledged chunk has its size set to 0, so the next packet does not send it again. The
    // entry behind the gap at index 2 is left as it was.
    EXPECT_EQ(cls.download_acks[0].size, 0);
    EXPECT_EQ(cls.download_acks[1].size, 0);
    EXPECT_EQ(cls.download_acks[3].size, 1);
    Feed(Bytes(buf));
}

// A decoder of the KJ delta move: applies one to from; false when short.
bool DecodeKJDelta(const std::vector<std::uint8_t> &b, std::size_t *at, move_command_t *m)
{
    // Takes n bytes, low byte first. Two-byte values are signed, so DB FF reads as -37; single
    // bytes stay unsigned.
    auto take = [&](int n) -> long {
        if (*at + std::size_t(n) > b.size())
            return 0;
        long v = 0;
        for (int i = 0; i < n; i++)
            v |= long(b[*at + i]) << (8 * i);
        *at += std::size_t(n);
        return n == 2 ? long(std::int16_t(v)) : v;
    };
    const long bits = take(1);
    // The rows stand in the order of the fields on the wire, which is not the order of their bits:
    // yaw has bit 128 but follows pitch.
    const struct { int bit; float *field; bool angle; } shorts[] = {
        {1, &m->viewangles[0], true}, {128, &m->viewangles[1], true}, {2, &m->viewangles[2], true},
        {4, &m->forwardmove, false},  {8, &m->sidemove, false},       {16, &m->upmove, false},
    };
    // A field whose bit is clear keeps the value already in m, which is why the caller starts from
    // the previous move. The cast to unsigned undoes the sign for angles: 32768 becomes 180
    // degrees, not -180.
    for (const auto &s : shorts)
        if (bits & s.bit)
            *s.field = s.angle ? float(std::uint16_t(take(2))) * 360.0f / 65536 : float(take(2));
    if (bits & 32)
        m->buttons = std::uint32_t(take(1));
    if (bits & 64)
        m->impulse = int(take(1));
    // The duration has no flag bit and follows every delta.
    m->msec = int(take(1));
    return *at <= b.size();
}

TEST_F(CLMoves, KJMoveCarriesThreeDeltasACheckByteAndTheDeltaRequest)
{
    Start(PROTOCOL_VX7);                   // any level: no engine server reads KJ
    cls.protocol = PROTOCOL_KJ;
    connection->incoming_netgraph[0].unreliablebytes = NETGRAPH_LOSTPACKET;
    connection->incoming_netgraph[9].unreliablebytes = NETGRAPH_LOSTPACKET;
    connection->incoming_netgraph[77].unreliablebytes = NETGRAPH_LOSTPACKET;
    cl.movecmd[2] = KnownMove(18);
    cl.movecmd[1] = KnownMove(19);
    // Against move 18 the yaw changes and the buttons fall to 0, so the delta has to carry a
    // change to zero as well.
    cl.movecmd[1].viewangles[1] = 180;
    cl.movecmd[1].buttons = 0;
    cl.cmd = cl.movecmd[1];
    cl.cmd.forwardmove = -37.9f;           // truncated toward zero: -37
    cl.cmd.impulse = 5;
    cl.cmd.msec = 9;
    cl.kj_valid_sequence = OUTGOING_SEQUENCE - 3;
    unsigned char bytes[1024];
    msgbuffer_t buf = {.data = bytes, .maxsize = sizeof(bytes)};
    ASSERT_TRUE(CL_WriteMoves(&buf));
    const std::vector<std::uint8_t> b = Bytes(buf);
    ASSERT_GE(b.size(), 3u);
    EXPECT_EQ(b[0], kj_clc_move);
    // Three lost packets give 300 / 256, which is 1 in whole numbers.
    EXPECT_EQ(b[2], 3 * 100 / 256);
    // The deltas begin after the command, the check byte and the loss byte.
    std::size_t at = 3;
    move_command_t decoded[3];
    ASSERT_TRUE(DecodeKJDelta(b, &at, &decoded[0]));
    // Each delta builds on the move decoded before it, the first on a default move.
    decoded[1] = decoded[0];
    ASSERT_TRUE(DecodeKJDelta(b, &at, &decoded[1]));
    decoded[2] = decoded[1];
    ASSERT_TRUE(DecodeKJDelta(b, &at, &decoded[2]));
    const std::size_t blockend = at;
    // The check byte covers the loss byte and the three deltas, mixed with the packet's sequence.
    // The command, the check byte itself and the delta request behind the moves are outside it.
    EXPECT_EQ(b[1], Bytes_SequenceCheckByte(b.data() + 2, blockend - 2, int(OUTGOING_SEQUENCE)));
    const move_command_t *sent[3] = {&cl.movecmd[2], &cl.movecmd[1], &cl.cmd};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(decoded[i].viewangles[1], sent[i]->viewangles[1]);
        EXPECT_EQ(decoded[i].forwardmove, std::trunc(sent[i]->forwardmove));
        EXPECT_EQ(decoded[i].sidemove, sent[i]->sidemove);
        EXPECT_EQ(decoded[i].buttons, sent[i]->buttons & 255);
        EXPECT_EQ(decoded[i].impulse, sent[i]->impulse & 255);
        EXPECT_EQ(decoded[i].msec, sent[i]->msec);
    }
    const std::vector<std::uint8_t> request(b.begin() + long(blockend), b.end());
    EXPECT_EQ(request, (std::vector<std::uint8_t>{kj_clc_delta, (OUTGOING_SEQUENCE - 3) & 255}));
    // The base asked for, 17, is remembered in the slot of this packet's sequence.
    EXPECT_EQ(cl.kj_delta_sequence[OUTGOING_SEQUENCE % KJ_UPDATE_BACKUP], int(OUTGOING_SEQUENCE - 3));
    // The unsigned subtraction wraps below zero, but the distance back from 20 is still 63.
    cl.kj_valid_sequence = OUTGOING_SEQUENCE - 63;   // too old a base: none asked for
    buf.cursize = 0;
    ASSERT_TRUE(CL_WriteMoves(&buf));
    EXPECT_EQ(cl.kj_valid_sequence, 0u);
    EXPECT_EQ(cl.kj_delta_sequence[OUTGOING_SEQUENCE % KJ_UPDATE_BACKUP], -1);
    // The same three moves are written again, so a length of exactly blockend means that no
    // request follows them.
    EXPECT_EQ(std::size_t(buf.cursize), blockend);
    cls.protocol = PROTOCOL_VX7;
}

// The client program turns the moves the server has not executed; the
// executed ones keep their angles.
TEST_F(CLMoves, RotateMovesTurnsOnlyUnexecutedMoves)
{
    Start(PROTOCOL_VX7);
    cls.server_move_sequence = 18;
    for (std::uint32_t i = 0; i < 3; i++) {
        cl.movecmd[i] = KnownMove(OUTGOING_SEQUENCE - i);   // 20, 19, 18
        cl.movecmd[i].viewangles[0] = 30;
        cl.movecmd[i].viewangles[1] = 10;
    }
    mat4_t turn;
    Mat4_CreateRotate(&turn, 90, 0, 0, 1);
    CL_RotateMoves(&turn);
    // Moves 20 and 19 turn from 10 to 100 degrees; move 18, already executed, stays at 10.
    const float expected_yaw[3] = {100, 100, 10};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // The remainder compares the angles modulo a full turn, so -260 would pass for 100.
        EXPECT_NEAR(std::remainder(cl.movecmd[i].viewangles[1] - expected_yaw[i], 360.0f), 0, 1e-3);
        EXPECT_NEAR(cl.movecmd[i].viewangles[0], 30, 1e-3);   // a turn about the vertical keeps the pitch
    }
}

} // namespace
