// The server's remote console on a running level in this process, asked by a
// UDP peer on 127.0.0.1: which forms each rcon_secure takes, the clock window,
// spent challenges and replayed requests, user accounts and the restricted
// password, any cut or mutated request, and a level change asked while a
// server thread reads the packets.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "fixtures/console_capture.h"
#include "fixtures/intake_peer.h"
#include "fixtures/server_fixture.h"
#include "net/netconn.h"
#include "net/netconn_rcon.h"
#include "net/netconn_server.h"
#include "net/netsock.h"
#include "server/server.h"
#include "server/sv_main.h"

namespace {

const std::string MARKER = "\xFF\xFF\xFF\xFF";
const std::string COMMAND = "echo rcon-marker";

// A classic control packet: the length word, the code, the fields.
std::string Classic(int code, const std::string &fields)
{
    const std::size_t n = 5 + fields.size();
    return std::string{char(0x80), 0, char(n >> 8), char(n & 255), char(code)} + fields;
}

std::string PlainRequest(const std::string &password, const std::string &commands)
{
    return MARKER + "rcon " + password + " " + commands;
}

std::string TimeRequest(const std::string &password, long offset, const std::string &commands)
{
    const std::string signedtext = std::to_string(long(std::time(nullptr)) + offset) + ".123456 " + commands;
    return MARKER + "srcon HMAC-MD4 TIME " + IntakePeer_HMACMD4(password, signedtext) + " " + signedtext;
}

std::string ChallengeRequest(const std::string &password, const std::string &challenge,
                             const std::string &commands)
{
    const std::string signedtext = challenge + " " + commands;
    return MARKER + "srcon HMAC-MD4 CHALLENGE " + IntakePeer_HMACMD4(password, signedtext) + " " + signedtext;
}

std::string ClassicRequest(const std::string &password, const std::string &commands)
{
    return Classic(CCREQ_RCON, password + std::string(1, 0) + commands + std::string(1, 0));
}

// The challenge the server hands the peer.
std::string ChallengeFor(intakepeer_t &peer)
{
    const std::string reply = peer.AskText("getchallenge");
    return reply.compare(0, 10, "challenge ") ? "" : reply.substr(10, reply.find('\0') - 10);
}

enum class verdict_t { accepted, denied, ignored };

const char *Name(verdict_t verdict)
{
    switch (verdict) {
    case verdict_t::accepted: return "accepted";
    case verdict_t::denied: return "denied";
    default: return "ignored";
    }
}

class NetRconTest : public testing::Test {
protected:
    serverfixture_t server{{"room", "hall"}};
    protocolversion_t savedprotocol{};

    void SetUp() override
    {
        cls.state = CA_DISCONNECTED;       // a listen server: the loopback socket opens too
        host.realtime = 100;
        server.Command("maxplayers 2");
        ASSERT_TRUE((server.Command("map room"), sv.active));
        Cvar_SetValueQuick(&net_challengefloodblockingtimeout, 0);
        savedprotocol = sv.protocol;
        sv.protocol = PROTOCOL_TOLVA;      // classic requests are read too
    }
    void TearDown() override
    {
        sv.protocol = savedprotocol;
        RCon_Shutdown();
        for (auto &command : cls.rcon_commands)
            command[0] = 0;
        cls.rcon_ringpos = cls.rcon_trying = 0;
    }

    static void Passwords(int secure, const char *full, const char *restricted = "", const char *allowed = "")
    {
        Cvar_SetValueQuick(&rcon_secure, float(secure));    // clears rcon_password: set it first
        Cvar_SetQuick(&rcon_password, full);
        Cvar_SetQuick(&rcon_restricted_password, restricted);
        Cvar_SetQuick(&rcon_restricted_commands, allowed);
    }

    // What became of the request (any reply: accepted), and what the server logged meanwhile.
    static verdict_t Outcome(intakepeer_t &peer, const std::string &request, std::string *log = nullptr)
    {
        std::string reply;
        const std::string printed = Capture_Printed([&] { reply = peer.Ask(request); });
        if (log)
            *log = printed;
        if (!reply.empty())
            return verdict_t::accepted;
        return printed.find("server denied rcon access to") != std::string::npos ? verdict_t::denied
                                                                                 : verdict_t::ignored;
    }
};

TEST_F(NetRconTest, EachSecureLevelTakesItsFormsOnceWithinTheClock)
{
    enum form_t { plain, classic, timed, challenge };
    const struct {
        int secure;
        form_t form;
        long offset;                       // of the sender's clock, seconds
        verdict_t first, again;            // the request, then the same bytes once more
    } rows[] = {
        {0, plain, 0, verdict_t::accepted, verdict_t::accepted},
        {0, classic, 0, verdict_t::accepted, verdict_t::accepted},
        {0, timed, 4, verdict_t::accepted, verdict_t::denied},
        {0, timed, -4, verdict_t::accepted, verdict_t::denied},
        {0, timed, -6, verdict_t::denied, verdict_t::denied},
        {0, challenge, 0, verdict_t::accepted, verdict_t::denied},
        {1, plain, 0, verdict_t::ignored, verdict_t::ignored},
        {1, classic, 0, verdict_t::ignored, verdict_t::ignored},
        {1, timed, 4, verdict_t::accepted, verdict_t::denied},
        {1, timed, -6, verdict_t::denied, verdict_t::denied},
        {1, challenge, 0, verdict_t::accepted, verdict_t::denied},
        {2, plain, 0, verdict_t::ignored, verdict_t::ignored},
        {2, classic, 0, verdict_t::ignored, verdict_t::ignored},
        {2, timed, 4, verdict_t::ignored, verdict_t::ignored},
        {2, timed, -6, verdict_t::ignored, verdict_t::ignored},
        {2, challenge, 0, verdict_t::accepted, verdict_t::denied},
    };
    intakepeer_t peer(false);
    for (const auto &row : rows) {
        SCOPED_TRACE("rcon_secure " + std::to_string(row.secure) + ", form " + std::to_string(row.form) +
                     ", clock off by " + std::to_string(row.offset));
        Passwords(row.secure, "pw");
        std::string request;
        switch (row.form) {
        case plain: request = PlainRequest("pw", COMMAND); break;
        case classic: request = ClassicRequest("pw", COMMAND); break;
        case timed: request = TimeRequest("pw", row.offset, COMMAND); break;
        case challenge: request = ChallengeRequest("pw", ChallengeFor(peer), COMMAND); break;
        }
        EXPECT_STREQ(Name(Outcome(peer, request)), Name(row.first));
        EXPECT_STREQ(Name(Outcome(peer, request)), Name(row.again));
        // A wrong password never gets in.
        Passwords(row.secure, "other");
        EXPECT_NE(Outcome(peer, request), verdict_t::accepted);
    }
}

TEST_F(NetRconTest, RepliesCarryTheOutputOfEveryCommandInTheirForm)
{
    intakepeer_t peer(false);
    Passwords(0, "pw");
    const std::string commands = "echo one" + std::string(1, 0) + std::string(1, 0) + "echo two";
    std::string reply = peer.Ask(PlainRequest("pw", commands));
    EXPECT_EQ(reply, MARKER + "none \ntwo \n") << reply;   // echo ends each word with a space
    reply = peer.Ask(ClassicRequest("pw", "echo three"));
    ASSERT_GE(reply.size(), 5u);
    EXPECT_EQ(std::size_t(std::uint8_t(reply[2]) << 8 | std::uint8_t(reply[3])), reply.size());
    EXPECT_EQ(reply.substr(4), "\x86three \n") << reply;
    // A level change reopens the server's ports in the middle of the reply.
    reply = peer.Ask(PlainRequest("pw", "echo before" + std::string(1, 0) + "map hall" + std::string(1, 0) +
                                            "echo after"));
    EXPECT_EQ(reply.compare(0, 12, MARKER + "nbefore "), 0) << reply;
    EXPECT_NE(reply.find("after \n"), std::string::npos) << reply;
    EXPECT_STREQ(sv.worldbasename, "hall");
    // Plain passwords end at any blank, and an empty one drops the request.
    for (const char *separator : {"\t", "\n", "\r"})
        EXPECT_EQ(Outcome(peer, MARKER + "rcon pw" + separator + COMMAND), verdict_t::accepted);
    EXPECT_EQ(Outcome(peer, MARKER + "rcon  " + COMMAND), verdict_t::ignored);
    // A digest form without a space after its clock carries no command.
    Passwords(1, "pw");
    const std::string signedtext = std::to_string(long(std::time(nullptr)));
    EXPECT_EQ(Outcome(peer, MARKER + "srcon HMAC-MD4 TIME " + IntakePeer_HMACMD4("pw", signedtext) + " " +
                                signedtext + "x"),
              verdict_t::ignored);
    // Another peer cannot spend this peer's challenge.
    intakepeer_t other(false);
    Passwords(2, "pw");
    EXPECT_EQ(Outcome(other, ChallengeRequest("pw", ChallengeFor(peer), COMMAND)), verdict_t::denied);
}

TEST_F(NetRconTest, AccountsNameTheirUserAndTheRestrictedPasswordRunsOnlyItsCommands)
{
    intakepeer_t peer(false);
    const std::string LONG(64, 'p');
    const struct {
        const char *full;
        const char *sent;
        const char *logged;                // "" for denied
    } accounts[] = {
        {"alice:pw1 bob:pw2", "bob:pw2", "server received rcon (username bob) command from"},
        {"alice:pw1  bob:pw2", "alice:pw1", "server received rcon (username alice) command from"},
        {"carol:pw3", "carol:pw3", "server received rcon command from"},
        {"alice:pw1 bob:pw2", "pw2", ""},
        {LONG.c_str(), LONG.c_str(), ""},    // the server keeps 63 characters of a plain password
    };
    for (const auto &c : accounts) {
        SCOPED_TRACE(std::string(c.full) + " / " + c.sent);
        Passwords(0, c.full);
        std::string log;
        const verdict_t verdict = Outcome(peer, PlainRequest(c.sent, COMMAND), &log);
        if (c.logged[0]) {
            EXPECT_EQ(verdict, verdict_t::accepted);
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(verdict, verdict_t::denied);
        }
    }

    const struct {
        std::string commands;
        bool allowed;
    } restricted[] = {
        {"status", true}, {"status foo", true}, {"kickban", true}, {"kickban x", false},
        {"say hello", true}, {"say hello world", false}, {"status;echo x", false}, {"STATUS", false},
        {"kick\"x", false}, {"kick", false}, {"status" + std::string(1, 0) + "kickban x", false},
        {"status" + std::string(1, 0) + "say hello", true}, {"status\tfoo", false},
    };
    for (const auto &c : restricted) {
        SCOPED_TRACE(c.commands);
        Passwords(0, "full", "guest", "status kick* \"say hello\"");
        std::string log;
        Outcome(peer, PlainRequest("guest", c.commands), &log);
        EXPECT_EQ(log.find("server received restricted rcon command from") != std::string::npos, c.allowed) << log;
        EXPECT_EQ(log.find("server denied rcon access to") != std::string::npos, !c.allowed) << log;
        // The full password is never held to the list.
        Outcome(peer, PlainRequest("full", c.commands), &log);
        EXPECT_NE(log.find("server received rcon command from"), std::string::npos) << log;
    }
}

// Every form with a valid digest, cut at every length and mutated: the
// server stays up and nothing reads past the packet.
TEST_F(NetRconTest, CutAndMutatedRequestsLeaveTheServerUp)
{
    intakepeer_t peer(false);
    Passwords(0, "pw", "guest", "status kick*");
    const std::string commands = COMMAND + std::string(1, 0) + "status";
    const std::vector<std::string> requests = {
        PlainRequest("pw", commands),
        PlainRequest("guest", "kick x"),
        TimeRequest("pw", 0, commands),
        ChallengeRequest("pw", ChallengeFor(peer), commands),
        ClassicRequest("pw", COMMAND),
    };
    std::mt19937 random(7);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int sent = 0;
    Capture_Printed([&] {
        for (const std::string &request : requests)
            for (std::size_t n = 0; n <= request.size() && std::chrono::steady_clock::now() < deadline; ++n, ++sent)
                peer.Send(request.substr(0, n));
        for (int round = 0; round < 1500 && std::chrono::steady_clock::now() < deadline; ++round, ++sent) {
            std::string mutated = requests[random() % requests.size()];
            for (int k = 1 + int(random() % 4); k > 0; --k)
                mutated[random() % mutated.size()] = char(random());
            peer.Send(mutated);
        }
    });
    EXPECT_GT(sent, 200);
    EXPECT_TRUE(sv.active);
    EXPECT_EQ(Outcome(peer, PlainRequest("pw", COMMAND)), verdict_t::accepted);
}

// This process's own client asking its server by address: each queued srcon
// command takes the next challenge of that server, and one whose challenge
// never comes times out, one a frame.
TEST_F(NetRconTest, ClientSignsQueuedCommandsWithTheServersChallenges)
{
    // Not connecting to the level: srcon aims at rcon_address.
    const int trying = cls.connect_trying;
    cls.connect_trying = 0;
    ASSERT_EQ(cls.netcon, nullptr);
    Passwords(2, "pw extra");              // the client signs with the first word
    Cvar_SetQuick(&rcon_address, ("127.0.0.1:" + std::to_string(port.integer)).c_str());
    const std::string printed = Capture_Printed([&] {
        NetConn_UpdateSockets();           // the client's sockets
        Cmd_ExecuteString("srcon echo first-marker", CMD_SRC_CONSOLE, false);
        Cmd_ExecuteString("srcon echo second-marker", CMD_SRC_CONSOLE, false);
        EXPECT_EQ(cls.rcon_trying, 2);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (cls.rcon_trying && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            NetConn_ServerParsePacket();
            NetConn_ClientParsePacket();
        }
        for (int round = 0; round < 20; ++round) {  // the last reply
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            NetConn_ServerParsePacket();
            NetConn_ClientParsePacket();
        }
    });
    EXPECT_EQ(cls.rcon_trying, 0);
    // rcon_secure 2 takes nothing but the challenge form: both were signed right, in order.
    const std::size_t first = printed.find("server received rcon command from 127.0.0.1");
    ASSERT_NE(first, std::string::npos) << printed;
    EXPECT_NE(printed.find("  echo first-marker;\n", first), std::string::npos) << printed;
    EXPECT_NE(printed.find("server received rcon command from 127.0.0.1", first + 1), std::string::npos) << printed;
    EXPECT_LT(printed.find("first-marker;"), printed.find("second-marker;"));
    EXPECT_EQ(printed.find("server denied"), std::string::npos) << printed;

    // Nobody answers at port 9 of this host.
    Cvar_SetQuick(&rcon_address, "127.0.0.1:9");
    std::string expired = Capture_Printed([&] {
        Cmd_ExecuteString("srcon echo lost-a", CMD_SRC_CONSOLE, false);
        Cmd_ExecuteString("srcon echo lost-b", CMD_SRC_CONSOLE, false);
        NetConn_UpdateSockets();
        EXPECT_EQ(cls.rcon_trying, 2);     // not yet due
        host.realtime += rcon_secure_challengetimeout.value + 1;
        NetConn_UpdateSockets();
    });
    EXPECT_EQ(expired, "rcon to 127.0.0.1:9 (for command echo lost-a) failed: challenge request timed out\n");
    EXPECT_EQ(cls.rcon_trying, 1);
    expired = Capture_Printed([] { NetConn_UpdateSockets(); });
    EXPECT_EQ(expired, "rcon to 127.0.0.1:9 (for command echo lost-b) failed: challenge request timed out\n");
    EXPECT_EQ(cls.rcon_trying, 0);
    cls.connect_trying = trying;
}

// While the client tries to connect elsewhere, a challenge from the server a
// queued command waits for still goes to that command.
TEST_F(NetRconTest, AConnectAttemptElsewhereLeavesTheChallengeToTheQueuedCommand)
{
    const int trying = cls.connect_trying;
    ASSERT_EQ(cls.netcon, nullptr);
    Passwords(2, "pw");
    Cvar_SetValueQuick(&net_sourceaddresscheck, 1);
    Cvar_SetQuick(&rcon_address, ("127.0.0.1:" + std::to_string(port.integer)).c_str());
    const std::string printed = Capture_Printed([&] {
        NetConn_UpdateSockets();
        cls.connect_trying = 1;
        NetSock_AddressFromString(&cls.connect_address, "127.0.0.1:9", 26000);
        cls.connect_next_send_time = host.realtime + 1000;   // the attempt stays quiet
        Cmd_ExecuteString("srcon echo while-connecting", CMD_SRC_CONSOLE, false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (cls.rcon_trying && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            NetConn_ServerParsePacket();
            NetConn_ClientParsePacket();
        }
        for (int round = 0; round < 20; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            NetConn_ServerParsePacket();
            NetConn_ClientParsePacket();
        }
    });
    cls.connect_trying = trying;
    EXPECT_EQ(cls.rcon_trying, 0) << printed;
    EXPECT_NE(printed.find("  echo while-connecting;\n"), std::string::npos) << printed;
}

// The map name read under the server lock.
std::string WorldName()
{
    std::string name;
    SV_RunLocked([&] { name = sv.worldbasename; });
    return name;
}

// With a server thread reading the packets, a level change asked by rcon
// waits for the main thread's command buffer, and its output still comes back.
TEST_F(NetRconTest, ThreadedServerRunsRconLinesOnTheMainThread)
{
    server.Command("sv_threaded 1");
    ASSERT_TRUE((server.Command("map room"), sv.active));
    Passwords(0, "pw");
    SV_StartThread();
    ASSERT_TRUE(svs.thread_running);
    const struct threadstop_t {
        ~threadstop_t() { SV_StopThread(); }
    } stop;
    intakepeer_t peer(false);
    std::string reply;
    Capture_Printed([&] {
        peer.SendOnly(PlainRequest("pw", "echo rcon-marker" + std::string(1, 0) + "map hall"));
        // The thread reads the request meanwhile; only the main thread may change the level.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(WorldName(), "room");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (reply.empty() && std::chrono::steady_clock::now() < deadline) {
            Cbuf_Frame();
            reply = peer.Receive(10);
        }
    });
    EXPECT_NE(reply.find("rcon-marker"), std::string::npos) << reply;
    EXPECT_EQ(WorldName(), "hall");
    EXPECT_TRUE(sv.active);
}

} // namespace
