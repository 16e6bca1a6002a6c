// The client's remote-console, raw packet and user-info commands: the
// datagrams of rcon in its three modes, srcon's challenge queue, pqrcon and
// packet as a UDP peer receives them, digests recomputed by an HMAC-MD4 of
// the test's own, and the user-info edits.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/host_cmd_rcon.h"
#include "core/md4.h"
#include "fixtures/loopback_udp.h"
#include "fixtures/server_fixture.h"
#include "net/netconn.h"
#include "net/netsock.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;

// HMAC (RFC 2104) written out over MD4: the key padded to a block, inner and
// outer hashes.
bytes_t TestHMACMD4(const std::string &key, const std::string &message)
{
    // The zero fill is the padding that RFC 2104 asks for, so a short key needs only its own bytes
    // copied over the front of the block.
    std::uint8_t k[MD4_BLOCK_SIZE] = {};
    std::memcpy(k, key.data(), key.size());   // the tests' keys are shorter than a block
    bytes_t inner(k, k + MD4_BLOCK_SIZE), outer(k, k + MD4_BLOCK_SIZE);
    for (int i = 0; i < MD4_BLOCK_SIZE; i++) {
        inner[std::size_t(i)] ^= 0x36;
        outer[std::size_t(i)] ^= 0x5c;
    }
    // The inner hash runs over the padded key followed by the message. Its digest, not the
    // message, is then appended to the outer block and hashed again.
    inner.insert(inner.end(), message.begin(), message.end());
    std::uint8_t digest[MD4_DIGEST_SIZE];
    MD4_BlockDigest(digest, inner.data(), int(inner.size()));
    outer.insert(outer.end(), digest, digest + MD4_DIGEST_SIZE);
    MD4_BlockDigest(digest, outer.data(), int(outer.size()));
    return bytes_t(digest, digest + MD4_DIGEST_SIZE);
}

// Copies by iterator and not as a C string, so null bytes inside the text stay in the expected
// datagram.
bytes_t Bytes(const std::string &text)
{
    return bytes_t(text.begin(), text.end());
}

// The four 0xff bytes that open each text datagram expected below. The pqrcon request is the
// exception and carries a binary header in their place.
const std::string MARKER = "\xff\xff\xff\xff";

// Gives each test two UDP sockets: peer is what rcon_address names, other plays a server the
// client is connected to. The server member is declared first, so it is destroyed last and
// outlives the clean-up in the destructor body.
class HostRcon : public testing::Test {
protected:
    serverfixture_t server;
    loopback_udp_t peer{true};
    loopback_udp_t other{true};
    netconn_t *connection = nullptr;
    // Copied while the fixture is constructed, before a test can edit the user info. The
    // destructor writes it back.
    std::string saved_userinfo = cls.userinfo;

    void SetUp() override
    {
        cls.state = CA_DISCONNECTED;       // a client, with client sockets
        NetConn_UpdateSockets();
        ASSERT_EQ(cls.rcon_trying, 0);
        Cvar_SetQuick(&rcon_secure, "0");   // first: a change of mode may clear the password
        Cvar_SetQuick(&rcon_password, "user:pw other:pw2");
        Cvar_SetQuick(&rcon_address, Address(peer).c_str());
    }
    // Undoes the client state by hand, since cls, cl and the cvars are globals that outlive the
    // test. The connection is closed first and cls.netcon is cleared right after, so no pointer to
    // it stays behind.
    ~HostRcon() override
    {
        if (connection)
            NetConn_Close(connection);
        cls.netcon = nullptr;
        // Empties the command slots together with the ring position and the count below, because
        // SetUp asserts that no command is waiting when the next test starts.
        for (auto &command : cls.rcon_commands)
            command[0] = 0;
        cls.rcon_ringpos = cls.rcon_trying = 0;
        Str_SNPrintf(cls.userinfo, sizeof(cls.userinfo), "%s", saved_userinfo.c_str());
        cl.kj_serverinfo[0] = 0;
        cl.kj_teamplay = 0;
        // rcon_secure stands first in the list for the same reason as in SetUp: a change of mode
        // after the password was restored could clear it again.
        for (cvar_t *var : {&rcon_secure, &rcon_password, &rcon_address})
            Cvar_SetQuick(var, var->defstring);
    }

    static std::string Address(const loopback_udp_t &udp) { return "127.0.0.1:" + std::to_string(udp.port); }

    // Runs the line as if typed at the console and returns what it wrote to standard output. The
    // refusal tests compare that text exactly.
    std::string Run(const std::string &line)
    {
        testing::internal::CaptureStdout();
        Cmd_ExecuteString(line.c_str(), CMD_SRC_CONSOLE, false);
        return testing::internal::GetCapturedStdout();
    }

    // The datagrams the socket received so far.
    static std::vector<bytes_t> Received(const loopback_udp_t &udp)
    {
        std::vector<bytes_t> packets;
        pollfd p = {udp.fd, POLLIN, 0};
        // Waits up to 50 ms for each further datagram and stops at the first quiet interval. An
        // empty result therefore means that nothing arrived within 50 ms.
        while (poll(&p, 1, 50) > 0) {
            // Larger than any UDP payload over IPv4, so recv cannot cut a datagram and the sizes
            // the tests compare are the real ones.
            bytes_t data(70000);
            const ssize_t n = recv(udp.fd, data.data(), data.size(), 0);
            if (n < 0)
                break;
            data.resize(std::size_t(n));
            packets.push_back(std::move(data));
        }
        return packets;
    }
};

// Without a connection the command goes to rcon_address. With one it goes to the connected server,
// although rcon_address is still set. Of the two pairs in rcon_password only the first, user:pw,
// is sent.
TEST_F(HostRcon, PlainRconSendsTheFirstPairToTheConnectedServerFirst)
{
    Run("rcon status 1");
    std::vector<bytes_t> got = Received(peer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Bytes(MARKER + "rcon user:pw status 1"));

    netaddress_t address = {};
    // The default port is 0 because the text already carries the port of the socket.
    ASSERT_TRUE(NetSock_AddressFromString(&address, Address(other).c_str(), 0));
    // Kept in the fixture's member so that the destructor closes it even when an assertion ends
    // the test early.
    connection = NetConn_Open(NetConn_FindClientSocketForAddress(&address), &address);
    cls.netcon = connection;
    Run("rcon kick bob");
    EXPECT_TRUE(Received(peer).empty());
    got = Received(other);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Bytes(MARKER + "rcon user:pw kick bob"));
    EXPECT_EQ(NetSock_AddressCompare(&cls.rcon_target, &address), 0);
}

TEST_F(HostRcon, TimedRconSignsFreshDigitsAndTheTimeWithThePassword)
{
    Cvar_SetQuick(&rcon_secure, "1");
    // Set again after the change of mode, which may have cleared the password from SetUp.
    Cvar_SetQuick(&rcon_password, "user:pw other:pw2");
    std::set<std::string> digits;
    for (int i = 0; i < 3; i++) {
        const long before = long(std::time(nullptr));
        Run("rcon status");
        const std::vector<bytes_t> got = Received(peer);
        ASSERT_EQ(got.size(), 1u);
        const bytes_t &d = got[0];
        ASSERT_GT(d.size(), 41u);
        // The fixed part is 4 marker bytes and 20 characters of text, 24 in all. The 16 digest
        // bytes take offsets 24 to 39, a space sits at 40, and the signed text starts at 41.
        EXPECT_EQ(std::string(d.begin(), d.begin() + 24), MARKER + "srcon HMAC-MD4 TIME ");
        EXPECT_EQ(d[40], ' ');
        const std::string text(d.begin() + 41, d.end());
        // "<seconds>.<six digits> status"
        const std::size_t dot = text.find('.');
        ASSERT_NE(dot, std::string::npos) << text;
        const std::string seconds = text.substr(0, dot), six = text.substr(dot + 1, 6);
        // Skips the dot and six digits, 7 characters, so the command must follow them directly.
        ASSERT_EQ(text.substr(dot + 7), " status") << text;
        // Checked before std::stol reads the seconds below, which would throw on text without a
        // leading number.
        for (const std::string &number : {seconds, six})
            ASSERT_TRUE(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) << text;
        EXPECT_GE(std::stol(seconds), before);
        // Leaves two seconds for the clock to move on between reading it here and signing the
        // packet.
        EXPECT_LE(std::stol(seconds), before + 2);
        digits.insert(six);
        // The key is the whole pair user:pw, and the digest covers everything after the separating
        // space: time, digits and command.
        EXPECT_EQ(bytes_t(d.begin() + 24, d.begin() + 40), TestHMACMD4("user:pw", text));
    }
    // Asks only that the three draws are not all equal, so a single chance repeat does not fail
    // the test.
    EXPECT_GT(digits.size(), 1u);          // drawn afresh, not from a seeded sequence
}

// srcon uses the challenge queue even while rcon_secure is 0. The second command joins the queue
// without another getchallenge, because one to the same server is already pending.
TEST_F(HostRcon, ChallengeRconQueuesCommandsAndAsksOncePerServer)
{
    Run("srcon first");
    Run("srcon second");
    std::vector<bytes_t> got = Received(peer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Bytes(MARKER + "getchallenge"));
    EXPECT_EQ(cls.rcon_trying, 2);
    EXPECT_STREQ(cls.rcon_commands[1], "second");
    EXPECT_GT(cls.rcon_timeout[1], host.realtime);

    Cvar_SetQuick(&rcon_secure, "2");
    Cvar_SetQuick(&rcon_password, "user:pw");
    // Fourteen more commands, c2 to c15, fill slots 2 to 15 through plain rcon in mode 2. With the
    // two from srcon that makes 16, and still no second challenge request goes out.
    for (int i = 2; i < 16; i++)
        Run("rcon c" + std::to_string(i));
    EXPECT_TRUE(Received(peer).empty());
    EXPECT_EQ(cls.rcon_trying, 16);
    // With all 16 slots taken, the next command lands on slot 0 and pushes out the oldest,
    // "first", which is reported as failed. The ring position wraps and ends at 1.
    const std::string out = Run("rcon seventeenth");
    EXPECT_EQ(out, "rcon to " + Address(peer) +
                       " (for command first) failed: too many buffered commands (possibly increase MAX_RCONS)\n");
    EXPECT_EQ(cls.rcon_trying, 16);        // one dropped, one queued
    EXPECT_STREQ(cls.rcon_commands[0], "seventeenth");
    EXPECT_EQ(cls.rcon_ringpos, 1);
}

TEST_F(HostRcon, RefusalsSendNothing)
{
    // The address column is a switch: any text stands for the address of peer, an empty one leaves
    // rcon_address empty.
    const struct { const char *password, *address, *secure, *line, *said; } cases[] = {
        {"pw", "x", "0", "rcon", "rcon: Usage: rcon command\n"},
        {"pw", "x", "0", "pqrcon", "pqrcon: Usage: pqrcon command\n"},
        {"", "x", "0", "srcon status", "You must set rcon_password before issuing an rcon command.\n"},
        {"pw", "", "0", "rcon status",
         "You must either be connected, or set the rcon_address cvar to issue rcon commands\n"},
        {"pw", "x", "1", "pqrcon status",
         "You must set rcon_password before issuing an pqrcon command, and rcon_secure must be 0.\n"},
        {"", "x", "0", "pqrcon status",
         "You must set rcon_password before issuing an pqrcon command, and rcon_secure must be 0.\n"},
        {"pw", "x", "0", "packet 127.0.0.1", "packet <destination> <contents>\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The mode is set before the password, or the change could clear the password that the
        // case relies on.
        Cvar_SetQuick(&rcon_secure, c.secure);
        Cvar_SetQuick(&rcon_password, c.password);
        Cvar_SetQuick(&rcon_address, *c.address ? Address(peer).c_str() : "");
        EXPECT_EQ(Run(c.line), c.said);
        EXPECT_TRUE(Received(peer).empty());
    }
}

TEST_F(HostRcon, PQRconSendsTheClassicRequestUpToItsLimits)
{
    Run("pqrcon status");
    std::vector<bytes_t> got = Received(peer);
    ASSERT_EQ(got.size(), 1u);
    // One byte and two null-terminated strings. The nulls are added as counted strings, because a
    // null inside a plain literal would end it.
    const std::string body = std::string("\x05", 1) + "user:pw" + std::string(1, '\0') + "status" + std::string(1, '\0');
    // Bytes 2 and 3 hold the length of the whole datagram, header included, high byte first: 4 + 1
    // + 8 + 7 = 20 here, so the high byte is 0.
    bytes_t expected = {0x80, 0x00, 0x00, std::uint8_t(4 + body.size())};
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(got[0], expected);

    const std::string longest(PQRCON_MAX_TEXT, 'p');
    Cvar_SetQuick(&rcon_password, longest.c_str());
    Run("pqrcon " + std::string(PQRCON_MAX_TEXT, 'c'));
    got = Received(peer);
    ASSERT_EQ(got.size(), 1u);
    // With 2047 characters each this is 4 + 1 + 2 * 2048 = 4101, or 0x1005, so both bytes of the
    // length field are in use.
    const std::size_t size = 4 + 1 + 2 * (PQRCON_MAX_TEXT + 1);
    ASSERT_EQ(got[0].size(), size);
    EXPECT_EQ(got[0][2] << 8 | got[0][3], int(size));
    // Offset 5 + 2047 is the null that ends the longest password, which shows that it was not cut.
    EXPECT_EQ(got[0][5 + PQRCON_MAX_TEXT], 0);

    const std::string out = Run("pqrcon " + std::string(PQRCON_MAX_TEXT + 1, 'c'));
    EXPECT_EQ(out, "pqrcon: the password and the command may hold at most 2047 characters each\n");
    EXPECT_TRUE(Received(peer).empty());
}

TEST_F(HostRcon, PacketDecodesItsEscapesAndStaysBelow2048Bytes)
{
    // Backslashes are doubled once for C++ and once for the quoted console argument. The packet
    // command then turns \n and \0 into single bytes, and keeps the unknown \q and the lone
    // backslash at the end as they are.
    Run("packet " + Address(peer) + " \"a\\\\nb\\\\0c\\\\q\\\\\"");
    std::vector<bytes_t> got = Received(peer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Bytes(MARKER + "a\nb" + std::string(1, '\0') + "c\\q\\"));

    Run("packet " + Address(peer) + " " + std::string(3000, 'x'));
    got = Received(peer);
    ASSERT_EQ(got.size(), 1u);
    // The limit counts the marker too, so 4 + 2043 bytes go out and the rest of the 3000 is
    // dropped without a message.
    EXPECT_EQ(got[0].size(), 2047u);

    EXPECT_EQ(Run("packet \"\" x"), "Bad address\n");
}

TEST_F(HostRcon, FullInfoStoresPairsCutTo511Characters)
{
    Run("fullinfo \\alpha\\1\\beta\\two");
    char value[1024];
    EXPECT_STREQ(InfoString_GetValue(cls.userinfo, "alpha", value, sizeof(value)), "1");
    EXPECT_STREQ(InfoString_GetValue(cls.userinfo, "beta", value, sizeof(value)), "two");

    // A key with no value after it is reported and not stored, so the lookup below finds nothing.
    EXPECT_EQ(Run("fullinfo \\lonely"), "MISSING VALUE\n");
    EXPECT_EQ(InfoString_GetValue(cls.userinfo, "lonely", value, sizeof(value)), nullptr);

    const std::string key(600, 'k'), wide(600, 'v');
    Run("fullinfo \"" + key + "\\" + "x" + "\"");
    // The key is cut just as a value is, so the entry is found under its first 511 characters.
    EXPECT_STREQ(InfoString_GetValue(cls.userinfo, std::string(511, 'k').c_str(), value, sizeof(value)), "x");
    Run("fullinfo \"w\\" + wide + "\"");
    EXPECT_EQ(std::string(InfoString_GetValue(cls.userinfo, "w", value, sizeof(value))), std::string(511, 'v'));

    EXPECT_EQ(Run("fullinfo"), "fullinfo <complete info string>\n");
    Run("setinfo gamma 3");
    EXPECT_STREQ(InfoString_GetValue(cls.userinfo, "gamma", value, sizeof(value)), "3");
    EXPECT_EQ(Run("setinfo gamma"), "usage: setinfo [ <key> <value> ]\n");
}

TEST_F(HostRcon, ServerInfoAndScoreboardReports)
{
    Run("fullserverinfo \\hostname\\box\\teamplay\\2");
    EXPECT_STREQ(cl.kj_serverinfo, "\\hostname\\box\\teamplay\\2");
    EXPECT_EQ(cl.kj_teamplay, 2);

    // cl.scores is pointed at a local vector below, so the saved pointer must be back in place
    // before that vector is destroyed.
    player_record_t *const saved_scores = cl.scores;
    const int saved_maxclients = cl.maxclients;
    std::vector<player_record_t> scores(3);
    Str_SNPrintf(scores[0].name, sizeof(scores[0].name), "Ann");
    scores[0].userid = 12;
    scores[0].frags = 3;
    Str_SNPrintf(scores[0].userinfo, sizeof(scores[0].userinfo), "\\skin\\red");
    // The name and the user id are both 7, so this slot can be found either way. Slot 1 stays
    // without a name between the two players.
    Str_SNPrintf(scores[2].name, sizeof(scores[2].name), "7");
    scores[2].userid = 7;
    scores[2].frags = -1;
    Str_SNPrintf(scores[2].userinfo, sizeof(scores[2].userinfo), "\\skin\\blue");
    cl.scores = scores.data();
    cl.maxclients = 3;
    EXPECT_NE(Run("user 12").find("red"), std::string::npos);
    EXPECT_NE(Run("user ann").find("red"), std::string::npos);
    EXPECT_NE(Run("user 7").find("blue"), std::string::npos);
    EXPECT_EQ(Run("user 0"), "User not in server.\n");    // the empty slot is skipped
    // The total counts the named slots, 2 of the 3, and not cl.maxclients.
    EXPECT_EQ(Run("users"), "userid frags name\n------ ----- ----\n    12    3 Ann\n     7   -1 7\n2 total users\n");
    cl.scores = saved_scores;
    cl.maxclients = saved_maxclients;
}

} // namespace
