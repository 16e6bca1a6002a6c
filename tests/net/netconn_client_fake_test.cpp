// The client's connect attempt against scripted fake servers on 127.0.0.1:
// the exact bytes it sends, the connect string after a challenge, the accept,
// replies from the wrong address with the source check on and off, the retry
// timeline of a silent server, and stray replies that leave the attempt alone.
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

#include "client/cl_disconnect.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/test_ca.h"
#include "menu/menu.h"
#include "net/crypto.h"
#include "net/netconn.h"
#include "net/protocol.h"
#include "net_fixture.h"

namespace {

// A UDP socket on 127.0.0.1 that plays a server by hand.
class fakeserver_t {
public:
    fakeserver_t()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof(any));
        socklen_t length = sizeof(any);
        getsockname(fd, reinterpret_cast<sockaddr *>(&any), &length);
        port = ntohs(any.sin_port);
    }
    ~fakeserver_t() { close(fd); }
    fakeserver_t(const fakeserver_t &) = delete;
    fakeserver_t &operator=(const fakeserver_t &) = delete;

    int port = 0;

    // The next datagram the client sent, "" when none came within a second.
    std::string Receive()
    {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, 1000) <= 0)
            return "";
        char buffer[4096];
        socklen_t length = sizeof(client);
        const ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&client), &length);
        return n > 0 ? std::string(buffer, std::size_t(n)) : "";
    }
    // Forgets what the client sent so far.
    void Drain()
    {
        char buffer[4096];
        usleep(2000);
        while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) {
        }
    }
    void Reply(const std::string &bytes)
    {
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&client), sizeof(client));
    }
    // The same reply from another socket of this machine: the wrong sender.
    void ReplyFrom(const fakeserver_t &other, const std::string &bytes) const
    {
        sendto(other.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&client), sizeof(client));
    }

private:
    int fd = -1;
    sockaddr_in client{};
};

const std::string prefix = "\xFF\xFF\xFF\xFF";

class NetClientFakeTest : public NetTest {
protected:
    fakeserver_t server, stranger;

    void SetUp() override
    {
        NetTest::SetUp();
        Cvar_RegisterVariable(&developer);
        Cvar_SetQuick(&net_address, "127.0.0.1");
        host.realtime = 100;
        Capture_Printed([] { NetConn_UpdateSockets(); });
    }
    void Begin()
    {
        Capture_Printed([&] { CL_BeginConnect(("127.0.0.1:" + std::to_string(server.port)).c_str(), -2); });
    }
    // One client network frame, its output.
    static std::string Frame(double seconds = 0.05)
    {
        return Capture_Printed([&] {
            host.realtime += seconds;
            usleep(2000);
            NetConn_ClientParsePacket();
        });
    }
    // The challenge request and the classic connect of one retry.
    void ExpectRequests()
    {
        EXPECT_EQ(server.Receive(), prefix + "getchallenge");
        const std::string classic = server.Receive();
        const std::string expected("\x80\x00\x00\x13\x01TOLVA\x00\x03\x01\x22\x00\x00\x00\x00\x00", 19);
        EXPECT_EQ(classic, expected);
    }
};

TEST_F(NetClientFakeTest, ChallengeConnectAndAccept)
{
    Begin();
    Frame();
    ExpectRequests();
    server.Reply(prefix + "challenge ABCDEFGHIJK");
    Frame();
    char protocols[1400];
    Protocol_Names(protocols, sizeof protocols);
    EXPECT_EQ(server.Receive(),
              prefix + "connect\\protocol\\glimmerfen 3\\protocols\\" + protocols + "\\challenge\\ABCDEFGHIJK");
    EXPECT_STREQ(m_return_reason, "Got challenge response");
    server.Reply(prefix + "accept");
    const std::string printed = Frame();
    EXPECT_EQ(cls.state, CA_CONNECTED);
    EXPECT_NE(printed.find("Connection accepted to 127.0.0.1:" + std::to_string(server.port) + "\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(cls.protocol, PROTOCOL_VX3);
}

TEST_F(NetClientFakeTest, RepliesFromTheWrongAddressCountOnlyWithoutTheSourceCheck)
{
    struct row_t {
        int check;
        bool connected;
    };
    for (const row_t row : {row_t{1, false}, row_t{0, true}}) {
        SCOPED_TRACE(row.check);
        Cvar_SetValueQuick(&net_sourceaddresscheck, float(row.check));
        Cvar_SetValueQuick(&developer, 1);
        Begin();
        Frame();
        ExpectRequests();
        server.ReplyFrom(stranger, prefix + "accept");
        const std::string printed = Frame();
        EXPECT_EQ(cls.state == CA_CONNECTED, row.connected);
        if (!row.connected) {
            EXPECT_NE(printed.find("accept message from wrong server 127.0.0.1:" + std::to_string(stranger.port)),
                      std::string::npos)
                << printed;
        }
        Capture_Printed([] { CL_Disconnect(); });
        cls.connect_trying = 0;
    }
}

TEST_F(NetClientFakeTest, ASilentServerIsAskedOnceASecondUntilTheAttemptFails)
{
    Begin();
    int requests = 0;
    bool waited = false;
    for (int second = 0; second < 20 && cls.connect_trying; ++second) {
        Frame(1.01);
        if (server.Receive() == prefix + "getchallenge") {
            ++requests;
            server.Receive();              // its classic connect
        }
        waited = waited || !std::strcmp(m_return_reason, "Connect: Waiting 10 seconds for reply");
    }
    EXPECT_FALSE(cls.connect_trying);
    EXPECT_STREQ(m_return_reason, "Connect: Failed");
    EXPECT_TRUE(waited);
    EXPECT_EQ(requests, 12);               // three tries, then nine while waiting
}

// A classic accept names the port to use, then optionally the server's kind,
// version and flags.
TEST_F(NetClientFakeTest, AClassicAcceptTakesItsPortAndTheServersKind)
{
    struct row_t {
        std::string tail;                  // after the port
        int kind, version;
        bool notice;
    };
    const row_t rows[] = {{"", 0, 0, false}, {std::string("\x01\x22\x00", 3), 1, 34, true}};
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.tail.size());
        Begin();
        Frame();
        ExpectRequests();
        const int p = server.port;
        std::string accept = {char(0x80), 0, 0, char(9 + row.tail.size()), char(0x81), char(p & 255),
                              char(p >> 8 & 255), 0, 0};
        server.Reply(accept + row.tail);
        const std::string printed = Frame();
        ASSERT_EQ(cls.state, CA_CONNECTED) << printed;
        EXPECT_EQ(cls.protocol, PROTOCOL_TOLVA);
        EXPECT_EQ(cls.classic_servermodkind, row.kind);
        EXPECT_EQ(cls.classic_servermodversion, row.version);
        EXPECT_EQ(printed.find("Connected to ProTolva 3.4 server, enabling precise aim\n") != std::string::npos,
                  row.notice)
            << printed;
        Capture_Printed([] { CL_Disconnect(); });
        server.Drain();                    // the connection's last words
    }
}

TEST_F(NetClientFakeTest, ARejectEndsTheAttemptWithItsReasonCut)
{
    Begin();
    Frame();
    ExpectRequests();
    server.Reply(prefix + "reject " + std::string(200, 'r'));
    Frame();
    EXPECT_FALSE(cls.connect_trying);
    EXPECT_EQ(std::string(m_return_reason), std::string(127, 'r'));
}

// A server whose host key this client holds must prove it: an acceptance in
// plain text, whatever its form, ends the attempt instead of connecting.
TEST_F(NetClientFakeTest, APinnedServerCannotAcceptInPlainText)
{
    const testca_t ca(0);
    const testca_keystore_t keys(ca, "pinnedclient");
    Capture_Printed([] { Crypto_LoadKeys(); });
    const int p = server.port;
    const struct {
        const char *form;
        std::string accept;
    } rows[] = {
        {"text", prefix + "accept"},
        {"classic", {char(0x80), 0, 0, 9, char(0x81), char(p & 255), char(p >> 8 & 255), 0, 0}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.form);
        Begin();
        char keyfp[CRYPTO_FINGERPRINTSIZE], idfp[CRYPTO_FINGERPRINTSIZE];
        int issigned = 0;
        ASSERT_EQ(Crypto_GetLocalKeyInfo(0, keyfp, sizeof keyfp, idfp, sizeof idfp, &issigned), 1);
        Crypto_StoreHostKey(&cls.connect_address, (std::string("1 ") + idfp + "@" + keyfp).c_str(), 0);
        Frame();
        ExpectRequests();
        server.Reply(row.accept);
        Frame();
        EXPECT_EQ(cls.state, CA_DISCONNECTED);
        EXPECT_FALSE(cls.connect_trying);
        EXPECT_STREQ(m_return_reason, "Server tried an unauthenticated connection even though a host key is present");
        Capture_Printed([] { CL_Disconnect(); });
        server.Drain();
    }
}

// Once the server's challenge began a handshake, the attempt no longer asks
// that server for a plain classic connection, and a classic accept from it
// is ignored.
TEST_F(NetClientFakeTest, ABegunHandshakeIsNotOvertakenByTheClassicForm)
{
    const testca_t ca(0);
    const testca_keystore_t keys(ca, "begunclient");
    Capture_Printed([] { Crypto_LoadKeys(); });
    Begin();
    Frame();
    ExpectRequests();
    unsigned char challenge[1400];
    std::size_t length = std::size_t(std::snprintf(reinterpret_cast<char *>(challenge), sizeof challenge,
                                                   "challenge ABCDEFGHIJK")) + 1;
    Crypto_ServerAppendFingerprints(challenge, &length, sizeof challenge);
    server.Reply(prefix + std::string(reinterpret_cast<char *>(challenge), length));
    Frame();
    const std::string first = server.Receive();
    EXPECT_EQ(first.substr(0, 15), prefix + "zgpk\\cnt\\0\\");   // the handshake's first message
    const int p = server.port;
    server.Reply({char(0x80), 0, 0, 9, char(0x81), char(p & 255), char(p >> 8 & 255), 0, 0});
    Frame();
    EXPECT_EQ(cls.state, CA_DISCONNECTED);
    EXPECT_TRUE(cls.connect_trying);
    Frame(1.01);                           // the next retry
    EXPECT_EQ(server.Receive(), prefix + "getchallenge");
    EXPECT_EQ(server.Receive(), "");
}

// Stray replies of every kind, cut and mutated, from another address while
// the source check is on: the attempt keeps its target and goes on.
TEST_F(NetClientFakeTest, StrayRepliesLeaveTheAttemptAlone)
{
    Begin();
    Frame();
    ExpectRequests();
    const std::string replies[] = {
        prefix + "challenge ABCDEFGHIJK",
        prefix + "accept",
        prefix + "reject go away",
        prefix + "c12345",
        prefix + "j",
        prefix + "n\\hostname\\x",
        prefix + "nprinted",
        prefix + "extResponse hello",
        prefix + "ping",
        prefix + "statusResponse\n\\hostname\\x\n0 0 \"p\"\n",
        prefix + "infoResponse\n\\hostname\\x",
        std::string("\x80\x00\x00\x09\x81\x00\x00\x00\x00", 9),
        std::string("\x80\x00\x00\x0a\x82reject\x00", 10),
    };
    std::mt19937 random(5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int round = 0; round < 600 && std::chrono::steady_clock::now() < deadline; ++round) {
        std::string reply = replies[random() % std::size(replies)];
        if (round % 2)
            reply.resize(random() % (reply.size() + 1));
        else
            reply[random() % reply.size()] = char(random());
        server.ReplyFrom(stranger, reply);
        Frame(0.001);
        ASSERT_TRUE(cls.connect_trying) << round;
        ASSERT_EQ(cls.state, CA_DISCONNECTED) << round;
    }
    server.Reply(prefix + "accept");
    Frame();
    EXPECT_EQ(cls.state, CA_CONNECTED);
}

} // namespace
