// send_process_test.cpp - the send path of the real binary over loopback UDP
// for half a minute: four dedicated servers at once, one per protocol (a
// server speaks the protocol of its sv_protocolname, whatever a client asks
// for in its connect request), each with two test clients that ask for it,
// see each other and move their players every frame. Every frame datagram
// must decode to its last byte in its protocol, keep within the size its
// protocol and rate allow, and come once per server frame.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/client_slots.h"
#include "fixtures/process_fixture.h"
#include "fixtures/server_fixture.h"
#include "fixtures/svc_decoder.h"
#include "fixtures/udp_testclient.h"
#include "fixtures/wire_codec.h"
#include "net/protocol.h"

namespace {

constexpr double WAIT = 10;                // seconds any one reply may take
constexpr double SESSION = 30;             // seconds of wall time the clients move
constexpr double TICK = 0.0138889;         // sys_ticrate: seconds per server frame
constexpr int PLAYERS = 2;                 // test clients per server
constexpr int RATE = 1000000;              // the clients' rate, sv_maxrate's default
constexpr int BURST = 1024;                // rate_burstsize's default
constexpr std::uint8_t CLC_ACKFRAME = 50;
constexpr int EF_LOWPRECISION = 0x400000;

using sendclock_t = std::chrono::steady_clock;

// The largest frame datagram the send path builds for a client of the
// protocol at rate: fixed ceilings, or for VX5-VX7 the bytes the rate buys
// in one frame plus the whole burst, within one packet.
int MaxDatagram(protocolversion_t protocol, int rate)
{
    if (protocol == PROTOCOL_VX4)
        return 65536;
    if (protocol != PROTOCOL_VX5 && protocol != PROTOCOL_VX6 && protocol != PROTOCOL_VX7)
        return 1024;
    const double burst = 0.7 * BURST / rate;
    const int budget = int(rate * (TICK + burst));
    return budget < 156 ? 128 : std::min(budget, 1428) - 28;
}

// A test client of one server, with what its frame datagrams showed.
struct sendclient_t {
    std::unique_ptr<udp_testclient_t> udp;
    protocolversion_t protocol = PROTOCOL_UNKNOWN;
    int maxsize = 0;
    svc_session_t session;                 // entity frames read so far
    std::vector<std::int32_t> acks;        // entity frames read since the last move
    std::uint32_t moves = 0;
    int datagrams = 0;                     // frame datagrams, from the first with svc_time
    int entity_datagrams = 0;              // of them with an entity section
    int others_seen = 0;                   // of them carrying the other player's entity
    int largest = 0;
    int oversize = 0;
    int steps_off = 0;                     // datagrams whose time is not one frame after the last one's
    double first_time = -1, last_time = -1;
    std::string fault;                     // the first datagram that failed, and why
};

// One dedicated server in its own base directory.
struct sendserver_t {
    protocolversion_t protocol = PROTOCOL_UNKNOWN;
    int port = 0;
    process_t process;
};

bool Carries(const std::vector<std::string> &messages, int entity)
{
    const std::string fast = "fastupdate entity " + std::to_string(entity) + " ";
    const std::string entry = " update " + std::to_string(entity);
    for (const std::string &m : messages) {
        if (m.rfind(fast, 0) == 0)
            return true;
        if (m.rfind("svc_entities", 0) == 0 && (m + " ").find(entry + " ") != std::string::npos)
            return true;
    }
    return false;
}

bool HasEntitySection(const std::vector<std::string> &messages)
{
    for (const std::string &m : messages)
        if (m.rfind("svc_entities", 0) == 0 || m.rfind("fastupdate", 0) == 0)
            return true;
    return false;
}

// Reads one frame datagram into the client's record.
void Read(sendclient_t &c, int other, const std::vector<std::uint8_t> &bytes)
{
    const std::int32_t before = c.session.last_frame;
    const svc_decoded_t d = SVC_Decode(bytes, c.protocol, c.session);
    if (c.session.last_frame != before)
        c.acks.push_back(c.session.last_frame);
    if (!d.ok && c.fault.empty())
        c.fault = "datagram " + std::to_string(c.datagrams) + " of " + std::to_string(bytes.size()) + " bytes: " +
                  d.error + "\n" + testing::PrintToString(bytes);
    const bool timed = !bytes.empty() && bytes[0] == svc_time;
    if (!timed) {
        if (c.first_time >= 0 && c.fault.empty())
            c.fault = "datagram " + std::to_string(c.datagrams) + " without svc_time after the first";
        return;
    }
    wirereader_t r{bytes, 1};
    const double time = r.Float();
    if (c.first_time < 0)
        c.first_time = time;
    else if (std::lround((time - c.last_time) / TICK) != 1)
        ++c.steps_off;
    c.last_time = time;
    ++c.datagrams;
    c.largest = std::max(c.largest, int(bytes.size()));
    c.oversize += int(bytes.size()) > c.maxsize;
    c.entity_datagrams += HasEntitySection(d.messages);
    c.others_seen += Carries(d.messages, other);
}

// A move each frame, forward and back by turns so that the player stays in
// the room, with the acknowledgements of the entity frames read since the
// last one.
void SendMove(sendclient_t &c, int slot)
{
    ++c.moves;
    wire_t w;
    testmove_t m;
    m.sequence = c.moves;
    m.time = float(c.moves * TICK);
    m.angles[1] = 90.0f * float(slot);
    m.forward = (c.moves / 36) % 2 ? -200 : 200;
    ClientSlots_WriteMove(w, c.protocol, m);
    for (const std::int32_t frame : c.acks) {
        w.Byte(CLC_ACKFRAME);
        w.Long(frame);
    }
    c.acks.clear();
    c.udp->SendUnreliable(w.bytes);
}

std::string Lines(const std::vector<std::string> &messages)
{
    std::string text;
    for (const std::string &m : messages)
        text += m + "\n";
    return text;
}

class SendProcess : public TolvaProcess {
protected:
    std::vector<sendserver_t> servers;

    // A case that stopped early leaves no server behind.
    void TearDown() override
    {
        for (sendserver_t &s : servers)
            if (s.process.pid > 0)
                Process_Finish(&s.process, "quit\n", 10);
    }

    void StartServer(sendserver_t &s, int index)
    {
        const std::string name = Protocol_NameForEnum(s.protocol);
        const std::string root = dir.path() + "/" + name;
        ServerFixture_WriteTree(root, "base", {"room"}, ServerFixture_Program());
        s.port = 20000 + int((getpid() * 4 + index) % 10000);
        // One physics frame per sending, so that each frame has its own svc_time.
        const std::vector<std::string> args = {
            "-basedir", root, "-nohome", "-dedicated", "+net_address", "127.0.0.1", "+net_address_ipv6", "::1",
            "+port", std::to_string(s.port), "+net_connectfloodblockingtimeout", "0",
            "+maxplayers", std::to_string(PLAYERS), "+sv_protocolname", name,
            "+cl_maxphysicsframesperserverframe", "1", "+map", "room"};
        ASSERT_TRUE(Process_Start(&s.process, process_tolva, args)) << name;
        ASSERT_TRUE(Process_WaitForOutput(&s.process, "StartFrame 3\n")) << name << s.process.outread;
    }

    // Connects, reads the server info, signs on and sets the rate.
    static void SignOn(sendclient_t &c, const sendserver_t &s, int slot)
    {
        const char *name = Protocol_NameForEnum(s.protocol);
        c.protocol = s.protocol;
        c.maxsize = MaxDatagram(s.protocol, RATE);
        c.udp = std::make_unique<udp_testclient_t>(AF_INET, s.port);
        ASSERT_EQ(c.udp->Connect("\\name\\player" + std::to_string(slot), WAIT, name), "accept");
        std::vector<std::string> info;
        std::vector<std::uint8_t> message;
        while (info.empty() || info.back() != "svc_signonnum stage 1") {
            ASSERT_TRUE(c.udp->NextReliable(&message, WAIT)) << Lines(info);
            const svc_decoded_t d = SVC_Decode(message, s.protocol);
            ASSERT_TRUE(d.ok) << d.error;
            info.insert(info.end(), d.messages.begin(), d.messages.end());
        }
        const std::string announced = "svc_serverinfo protocol " + std::to_string(Protocol_NumberForEnum(s.protocol));
        EXPECT_NE(Lines(info).find(announced + " "), std::string::npos) << Lines(info);
        for (const char *command : {"prespawn", "spawn"}) {
            ASSERT_TRUE(c.udp->StringCommand(command, WAIT)) << command;
            ASSERT_TRUE(c.udp->NextReliable(&message, WAIT)) << command;
        }
        ASSERT_TRUE(c.udp->StringCommand("begin", WAIT));
        ASSERT_TRUE(c.udp->StringCommand("rate " + std::to_string(RATE), WAIT));
    }

    // The fixture's program gives its players nothing: the console gives
    // each a body, a place and a model, so that the other sees it, and the
    // second one low precision.
    static void ShapePlayers(sendserver_t &s)
    {
        std::string text;
        for (int e = 1; e <= PLAYERS; ++e) {
            const std::string set = "prvm_edictset server " + std::to_string(e) + " ";
            text += set + "movetype 3\n" + set + "solid 3\n" + set + "mins \"-16 -16 -24\"\n" + set +
                    "maxs \"16 16 32\"\n" + set + "origin \"" + std::to_string(64 * e) + " 128 40\"\n" + set +
                    "health 100\n" + set + "model maps/room.bsp\n" + set + "modelindex 1\n";
        }
        text += "prvm_edictset server 2 effects " + std::to_string(EF_LOWPRECISION) + "\n";
        ASSERT_EQ(write(s.process.in, text.data(), text.size()), ssize_t(text.size()));
    }
};

TEST_F(SendProcess, FrameDatagramsOfFourProtocolsDecodeWholeOncePerFrame)
{
    for (const protocolversion_t p : {PROTOCOL_TOLVA, PROTOCOL_VX4, PROTOCOL_VX6, PROTOCOL_VX7})
        servers.push_back(sendserver_t{.protocol = p, .port = 0, .process = {}});
    for (std::size_t i = 0; i < servers.size(); ++i)
        ASSERT_NO_FATAL_FAILURE(StartServer(servers[i], int(i)));
    std::vector<sendclient_t> clients(servers.size() * PLAYERS);
    for (std::size_t i = 0; i < clients.size(); ++i)
        ASSERT_NO_FATAL_FAILURE(SignOn(clients[i], servers[i / PLAYERS], int(i % PLAYERS)));
    for (sendserver_t &s : servers)
        ShapePlayers(s);

    const auto end = sendclock_t::now() + std::chrono::duration<double>(SESSION);
    auto next = sendclock_t::now();
    while (sendclock_t::now() < end) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            sendclient_t &c = clients[i];
            SendMove(c, int(i % PLAYERS));
            c.udp->Poll();
            const int other = 1 + int((i + 1) % PLAYERS);
            for (const auto &bytes : c.udp->TakeUnreliable())
                Read(c, other, bytes);
        }
        next += std::chrono::duration_cast<sendclock_t::duration>(std::chrono::duration<double>(TICK));
        std::this_thread::sleep_until(next);
    }

    for (std::size_t i = 0; i < clients.size(); ++i) {
        const sendclient_t &c = clients[i];
        SCOPED_TRACE(testing::Message() << Protocol_NameForEnum(c.protocol) << " player" << i % PLAYERS << ": "
                                        << c.datagrams << " datagrams, " << c.entity_datagrams << " with entities, "
                                        << c.others_seen << " with the other player, the largest " << c.largest);
        EXPECT_EQ(c.fault, "");
        const int frames = int(std::lround((c.last_time - c.first_time) / TICK)) + 1;
        EXPECT_GT(frames, int(SESSION / TICK / 8));    // a loaded machine runs the servers late
        EXPECT_EQ(c.datagrams, frames);
        EXPECT_EQ(c.steps_off, 0);
        EXPECT_EQ(c.udp->UnreliableMissed(), 0u);
        EXPECT_EQ(c.oversize, 0) << "largest " << c.largest << " of at most " << c.maxsize;
        EXPECT_GT(c.entity_datagrams, 0);
        EXPECT_GT(c.others_seen, 0);
    }
    for (sendserver_t &s : servers) {
        const process_result_t r = Process_Finish(&s.process, "quit\n", 30);
        EXPECT_EQ(r.status, 0) << Protocol_NameForEnum(s.protocol) << r.out << r.err;
    }
}

} // namespace
