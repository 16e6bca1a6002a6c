// The server's intake on a running level in this process: text requests from
// a UDP peer on 127.0.0.1 and from the loopback socket under each sv_public,
// the challenge table's rules for connects, the status reply, and the
// classic control requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/intake_peer.h"
#include "fixtures/server_fixture.h"
#include "net/crypto.h"
#include "net/netconn.h"
#include "net/netconn_challenge.h"
#include "net/netconn_server.h"
#include "net/netsock.h"
#include "server/server.h"

namespace {

// Runs a listen server on the map "room" with two slots, sends it raw requests from network and
// loopback peers, and checks both the reply text and the slots left behind in svs.clients. Silence
// shows up as an empty reply, so a refused request is compared with "". The tests work on
// process-wide state such as sv.protocol and svs.clients: a test that swaps one of these saves the
// old value first and puts it back. Slots fill in order of accepted connects, so the order of
// requests within a test matters.
class NetIntakeTest : public testing::Test {
protected:
    serverfixture_t server;

    void SetUp() override
    {
        cls.state = CA_DISCONNECTED;       // a listen server: the loopback socket opens too
        host.realtime = 100;               // a challenge handed out at time 0 would count as empty
        server.Command("maxplayers 2");
        // The comma expression loads the map first and then yields sv.active. A fatal failure in
        // SetUp keeps the test body from running without a level.
        ASSERT_TRUE((server.Command("map room"), sv.active));
        // The tests ask the same thing from one address many times in a row. With a blocking time
        // above zero the repeats could meet silence, which would look like a refusal.
        for (cvar_t *var : {&net_challengefloodblockingtimeout, &net_getstatusfloodblockingtimeout,
                            &net_connectfloodblockingtimeout})
            Cvar_SetValueQuick(var, 0);
    }
};

// The first word of a reply, or "" for silence.
std::string Head(const std::string &reply)
{
    // The word ends at a space, a newline or a backslash, so "infoResponse\n..." gives
    // "infoResponse". With none of them, as in "ack", find_first_of returns npos and the whole
    // reply is kept.
    return reply.substr(0, reply.find_first_of(" \n\\", 0));
}

TEST_F(NetIntakeTest, WhoIsAnsweredUnderEachPublicSetting)
{
    intakepeer_t udp(false), loop(true);
    struct row_t {
        const char *request;
        int lowest;                        // the lowest sv_public a network sender is answered at
        const char *reply;
    };
    const row_t rows[] = {
        {"getchallenge", -2, "challenge"}, {"getinfo", 0, "infoResponse"},
        {"getstatus", 0, "statusResponse"}, {"pingpong", -3, "ack"},
    };
    // Level -3 leaves a network sender only pingpong, -2 adds getchallenge, and from 0 on all four
    // requests are answered.
    for (int level = -3; level <= 1; ++level) {
        Cvar_SetValueQuick(&sv_public, float(level));
        for (const row_t &row : rows) {
            SCOPED_TRACE(std::string(row.request) + " at " + std::to_string(level));
            EXPECT_EQ(Head(udp.AskText(row.request)), level >= row.lowest ? row.reply : "");
            // The loopback peer expects the same reply at every level, since sv_public limits only
            // network senders here.
            EXPECT_EQ(Head(loop.AskText(row.request)), row.reply);
        }
    }
}

TEST_F(NetIntakeTest, ConnectsNeedTheirChallenge)
{
    intakepeer_t udp(false), loop(true);
    const std::string connect = "connect\\protocol\\glimmerfen 3";
    // Without a challenge only a loopback sender gets in.
    EXPECT_EQ(udp.AskText(connect), "");
    // An empty challenge value counts the same as a missing one.
    EXPECT_EQ(udp.AskText(connect + "\\challenge\\"), "");
    const std::string challenge = udp.AskText("getchallenge");
    ASSERT_EQ(challenge.compare(0, 10, "challenge "), 0);
    // The challenge runs from after the 10 characters of "challenge " to the first null byte.
    // Without a null, npos - 10 is still a huge count and substr stops at the end of the reply.
    const std::string text = challenge.substr(10, challenge.find('\0') - 10);
    EXPECT_EQ(text.size(), std::size_t(NETCONN_CHALLENGELENGTH));
    // The challenge is pasted into a backslash-separated connect string, so a backslash inside it
    // would end its value early.
    EXPECT_EQ(text.find_first_of("\"%/;\\"), std::string::npos);
    EXPECT_EQ(udp.AskText(connect + "\\challenge\\wrong"), "");
    // Rejections with a reason go to a peer whose challenge is right; the wrong challenge above
    // got silence. The same text is used again below, so a rejection must not spend it.
    EXPECT_EQ(udp.AskText("connect\\protocol\\other 1\\challenge\\" + text), "reject Wrong game protocol.");
    Cvar_SetValueQuick(&sv_public, -2);
    EXPECT_EQ(udp.AskText(connect + "\\challenge\\" + text), "reject The server is closing.");
    Cvar_SetValueQuick(&sv_public, 0);
    EXPECT_EQ(udp.AskText(connect + "\\challenge\\" + text), "accept");
    EXPECT_TRUE(svs.clients[0].active);
    // The same peer again: a duplicate accept, no second slot.
    EXPECT_EQ(udp.AskText(connect + "\\challenge\\" + text), "accept");
    EXPECT_FALSE(svs.clients[1].active);
    // The loopback peer takes the second slot without a challenge, which fills the server for the
    // third peer.
    EXPECT_EQ(loop.AskText(connect), "accept");
    EXPECT_TRUE(svs.clients[1].active);
    // A third peer finds the server full.
    intakepeer_t third(false);
    const std::string other = third.AskText("getchallenge");
    // The third peer needs a challenge of its own, or it would get silence in place of the "full"
    // message.
    EXPECT_EQ(third.AskText(connect + "\\challenge\\" + other.substr(10, other.find('\0') - 10)),
              "reject Server is full.");
}

TEST_F(NetIntakeTest, ChallengesRepeatAndResistFloods)
{
    intakepeer_t udp(false);
    Cvar_SetValueQuick(&net_challengefloodblockingtimeout, 1000);
    const std::string first = udp.AskText("getchallenge");
    EXPECT_EQ(udp.AskText("getchallenge"), "");    // within the blocking time
    Cvar_SetValueQuick(&net_challengefloodblockingtimeout, 0);
    // 21 characters cover "challenge " and the 11 after it. A repeated request must return the
    // same challenge, so that asking twice does not change the one already handed out.
    EXPECT_EQ(udp.AskText("getchallenge").substr(0, 21), first.substr(0, 21));
}

TEST_F(NetIntakeTest, StatusRepliesListPlayersAndRefuseInjectedChallenges)
{
    intakepeer_t udp(false);
    server_client_t &bot = svs.clients[0];
    // The slot is marked active by hand with no connect behind it, and the reply counts it both as
    // a client and as a bot.
    bot.active = 1;
    bot.frags = 7;
    std::strcpy(bot.name, "a\"b\\c");
    const std::string status = udp.AskText("getstatus xyz");
    EXPECT_EQ(status.compare(0, 15, "statusResponse\n"), 0) << status;
    EXPECT_NE(status.find("\\clients\\1\\bots\\1\\mapname\\room\\"), std::string::npos) << status;
    EXPECT_NE(status.find("\\challenge\\xyz"), std::string::npos);
    // The quote and the backslash are dropped from the name, so a"b\c is listed as "abc". The
    // expected line is 11 characters long, counting both newlines.
    EXPECT_EQ(status.substr(status.size() - 11), "\n7 0 \"abc\"\n");
    // The reply echoes the challenge among its backslash-separated keys. A backslash in it could
    // add a second hostname, and a quote or newline could break the layout, so such requests get
    // no reply.
    for (const char *bad : {"getstatus x\\hostname\\fake", "getinfo a\"b", "getinfo a\nb"})
        EXPECT_EQ(udp.AskText(bad), "") << bad;
    EXPECT_EQ(udp.AskText("getinfo").find("\\challenge\\"), std::string::npos);
    // More players than fit: an info reply with the head alone.
    char reply[NET_STATUSREPLYSIZE];
    std::memset(bot.name, 'n', 127);
    bot.name[127] = 0;
    server_client_t *saved = svs.clients;
    const int savedmax = svs.maxclients;
    // Forty names of 127 characters make 5080 characters before any scores or quotes are added.
    std::vector<server_client_t> many(40);
    // The assignment zeroes the rest of each client, so the 127 letters are followed by a null.
    for (server_client_t &c : many)
        c = {.active = 1}, std::memset(c.name, 'n', 127);
    svs.clients = many.data();
    svs.maxclients = int(many.size());
    ASSERT_EQ(NetConn_BuildStatusResponse(nullptr, reply, 1), 1);
    // The first four bytes are the packet marker; the text starts after them.
    const std::string info(reply + 4);
    EXPECT_EQ(info.compare(0, 13, "infoResponse\n"), 0) << info.substr(0, 40);
    EXPECT_EQ(info.find("\"nnn"), std::string::npos);
    EXPECT_EQ(info.back(), '\n');
    // The real array must be back before the vector is destroyed, or svs.clients would point at
    // freed memory.
    svs.clients = saved;
    svs.maxclients = savedmax;
}

// A classic control packet: the length word, the code, the fields.
std::string Classic(int code, const std::string &fields)
{
    // The length counts the whole packet, the four-byte length word and the code byte included,
    // high byte first. Six bytes of fields give n = 11, sent as 0 and 11.
    const std::size_t n = 5 + fields.size();
    return std::string{char(0x80), 0, char(n >> 8), char(n & 255), char(code)} + fields;
}

TEST_F(NetIntakeTest, ClassicRequestsFollowTheProtocolInUse)
{
    intakepeer_t udp(false);
    // The explicit size keeps the null that ends the name; building from the bare literal would
    // stop before it.
    const std::string info = Classic(CCREQ_SERVER_INFO, std::string("TOLVA\0", 6));
    EXPECT_EQ(udp.Ask(info), "");          // this level speaks a protocol without them
    const protocolversion_t saved = sv.protocol;
    sv.protocol = PROTOCOL_TOLVA;
    const std::string reply = udp.Ask(info);
    ASSERT_GE(reply.size(), 5u);
    // The length word of the reply must equal the number of bytes received, header included.
    EXPECT_EQ(std::size_t(std::uint8_t(reply[2]) << 8 | std::uint8_t(reply[3])), reply.size());
    EXPECT_EQ(std::uint8_t(reply[4]), CCREP_SERVER_INFO);
    char address[128];
    NetSock_AddressToString(NetSock_SocketAddress(sv_sockets[1]), address, sizeof(address), 1);
    const std::string fields = reply.substr(5);
    EXPECT_EQ(fields.substr(fields.size() - 3), std::string("\0\x02\x03", 3));   // no players, 2 slots, version 3
    EXPECT_NE(fields.find(std::string("UNNAMED\0room\0", 13)), std::string::npos);
    const std::string reject = udp.Ask(Classic(CCREQ_CONNECT, std::string("OTHER\0\x03", 7)));
    // From offset 4 the reply is the code byte, 22 characters of text with the newline, and a
    // closing null: 24 bytes.
    EXPECT_EQ(reject.substr(4), std::string("\x82Incompatible version.\n\0", 24));
    Cvar_RegisterVariable(&crypto_aeslevel);
    Cvar_SetValueQuick(&crypto_aeslevel, 3);
    EXPECT_EQ(udp.Ask(info), "");          // encryption required: no classic requests
    sv.protocol = saved;
}

// Every request cut at every length and mutated, from the network: the server
// stays up and the connected player keeps its slot.
TEST_F(NetIntakeTest, CutAndMutatedRequestsLeaveTheServerUp)
{
    intakepeer_t udp(false), loop(true);
    // The loopback player takes slot 0 before the flood starts, and the last checks look for it
    // there.
    ASSERT_EQ(loop.AskText("connect\\protocol\\glimmerfen 3"), "accept");
    const std::string challenge = udp.AskText("getchallenge");
    const std::string text = challenge.substr(10, challenge.find('\0') - 10);
    const std::string prefix = "\xFF\xFF\xFF\xFF";
    const std::vector<std::string> requests = {
        prefix + "getchallenge",
        prefix + "connect\\protocol\\glimmerfen 3\\challenge\\" + text + "\\message\\hi",
        prefix + "getinfo abc",
        prefix + "getstatus abc",
        prefix + "rcon secret status",
        prefix + "srcon HMAC-MD4 TIME 0123456789abcdef 1000.000001 status",
        prefix + "srcon HMAC-MD4 CHALLENGE 0123456789abcdef " + text + " status",
        prefix + "extResponse hello",
        prefix + std::string("zgpk\\cnt\\0\\id\\1\\aeslevel\\1\\challenge\\") + text + std::string("\0\0\0", 3),
        Classic(CCREQ_CONNECT, std::string("TOLVA\0\x03", 7)),
        Classic(CCREQ_SERVER_INFO, std::string("TOLVA\0", 6)),
        Classic(CCREQ_PLAYER_INFO, std::string("\0", 1)),
        Classic(CCREQ_RULE_INFO, std::string("\0", 1)),
        Classic(CCREQ_RCON, std::string("pw\0status\0", 10)),
    };
    Cvar_SetValueQuick(&developer_extra, 1);
    const protocolversion_t saved = sv.protocol;
    sv.protocol = PROTOCOL_TOLVA;          // classic requests are read too
    // The fixed seed gives the same sequence of picks on each run.
    std::mt19937 random(99);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int sent = 0;
    Capture_Printed([&] {
        // The cuts run from the empty packet to the whole request: the 16 bytes of getchallenge
        // with its marker make 17 packets. Both loops share one deadline.
        for (const std::string &request : requests)
            for (std::size_t n = 0; n <= request.size() && std::chrono::steady_clock::now() < deadline; ++n, ++sent)
                udp.Send(request.substr(0, n));
        for (int round = 0; round < 2000 && std::chrono::steady_clock::now() < deadline; ++round, ++sent) {
            std::string mutated = requests[random() % requests.size()];
            // One to four bytes are overwritten at random places; the length stays the same, so
            // the length word of a classic packet may stop matching its size.
            for (int k = 1 + int(random() % 4); k > 0; --k)
                mutated[random() % mutated.size()] = char(random());
            udp.Send(mutated);
        }
    });
    sv.protocol = saved;
    // On a slow machine the deadline may cut the loops short; this fails a run that sent too
    // little to mean anything.
    EXPECT_GT(sent, 200);
    EXPECT_TRUE(sv.active);
    ASSERT_TRUE(svs.clients[0].active);
    // A mutated connect may take the other slot, but slot 0 must still belong to the loopback
    // peer.
    EXPECT_EQ(NetSock_AddressGetType(&svs.clients[0].connection->peeraddress), NETADDRESSTYPE_LOOP);
}

} // namespace
