// A client in this process connects to the real binary running as a
// dedicated server: plainly, and with both sides holding IDs of one
// authority, through a relay on 127.0.0.1 that flips one byte of one of the
// server's sequenced packets. The protected connection refuses that packet
// and goes on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common_text.h"
#include "core/cvar.h"
#include "core/fs_path.h"
#include "core/host_cmd.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/process_fixture.h"
#include "fixtures/server_fixture.h"
#include "fixtures/test_ca.h"
#include "net/crypto.h"
#include "models/model_shared.h"
#include "net/netconn.h"
#include "world/collision.h"

namespace {

sockaddr_in ConnectLoopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(port));
    return address;
}

// Forwards datagrams between one client and the server; flips a byte of the
// server's flipth sequenced packet (connectionless ones pass untouched).
class udprelay_t {
public:
    udprelay_t(int serverport, int flip) : server(ConnectLoopback(serverport)), flip(flip)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any = ConnectLoopback(0);
        bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof(any));
        socklen_t length = sizeof(any);
        getsockname(fd, reinterpret_cast<sockaddr *>(&any), &length);
        port = ntohs(any.sin_port);
    }
    ~udprelay_t() { close(fd); }
    udprelay_t(const udprelay_t &) = delete;
    udprelay_t &operator=(const udprelay_t &) = delete;

    int port = 0;
    int flipped = 0;                       // sequenced server packets seen

    void Pump()
    {
        unsigned char buffer[65536];
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        ssize_t n;
        while ((n = recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                             &length)) > 0) {
            const bool fromserver = from.sin_port == server.sin_port;
            if (!fromserver)
                client = from;
            const bool sequenced = n >= 8 && std::memcmp(buffer, "\xFF\xFF\xFF\xFF", 4) != 0;
            if (fromserver && sequenced && ++flipped == flip)
                buffer[n - 1] ^= 0x20;
            const sockaddr_in &to = fromserver ? client : server;
            sendto(fd, buffer, std::size_t(n), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
            length = sizeof(from);
        }
    }

private:
    int fd = -1;
    sockaddr_in server, client{};
    int flip;
};

class ConnectProcess : public TolvaProcess {
protected:
    enginestate_guard_t engine_state;      // the client's side lives in this process
    std::filesystem::path clientkeys;
    int serverport = 30000 + getpid() % 20000;

    void TearDown() override
    {
        Crypto_Shutdown();
        if (!clientkeys.empty())
            std::filesystem::remove_all(clientkeys);
    }

    // The server on the fixture's tree, with its key files when given.
    void StartServer(process_t *server, const std::vector<std::string> &extra)
    {
        ServerFixture_WriteTree(dir.path(), "base", {"room"}, ServerFixture_Program());
        std::vector<std::string> args = {"-dedicated", "+developer", "1", "+net_address", "127.0.0.1", "+port",
                                         std::to_string(serverport), "+net_connectfloodblockingtimeout", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"+map", "room"});
        ASSERT_TRUE(Process_Start(server, process_tolva, Arguments(args)));
        ASSERT_TRUE(Process_WaitForOutput(server, "Server spawned.\n", 60)) << server->outread;
    }

    // The client's engine: memory, commands, networking on 127.0.0.1 and its keys.
    void StartClient()
    {
        Memory_Init();
        Cmd_Init();
        Cvar_RegisterVariable(&cl_rate);
        Cvar_RegisterVariable(&cl_rate_burstsize);
        Cvar_RegisterVariable(&sessionid);
        NetConn_Init();
        Crypto_Init();
        Crypto_InitCommands();
        Collision_Init();                  // a server info resets the trace cache and registers the level's models
        Mod_Init();
        CL_Init();                         // the server's messages are parsed into the client's level
        host.framecount = 3;               // past start-up: a host error ends the game, not the process
        host.videostarted = 1;             // no window opens in a test
        cls.state = CA_DISCONNECTED;
        Cvar_SetQuick(&net_address, "127.0.0.1");
        host.realtime = 100;
    }

    // The server and this client hold IDs of one authority, both at crypto_aeslevel 2.
    void StartKeyedPeers(process_t *server, std::vector<std::string> extra)
    {
        const testca_t ca(0);
        TestCA_WriteIdentity(ca, dir.path(), 0);
        extra.insert(extra.end(), {"+crypto_aeslevel", "2", "+crypto_developer", "1"});
        StartServer(server, extra);
        clientkeys = std::filesystem::temp_directory_path() / ("tolva_connectkeys_" + std::to_string(getpid()));
        std::filesystem::create_directories(clientkeys);
        TestCA_WriteIdentity(ca, clientkeys.string(), 0);
        StartClient();
        Str_SNPrintf(fs_basedir, sizeof fs_basedir, "%s/", clientkeys.c_str());
        fs_userdir[0] = 0;
        Cvar_SetValueQuick(&crypto_aeslevel, 2);
        Capture_Printed([] { Crypto_LoadKeys(); });
    }

    // Runs the client's network frames for up to seconds, until done.
    template <typename F>
    std::string Pump(udprelay_t *relay, F done, double seconds = 20)
    {
        return Capture_Printed([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                if (relay)
                    relay->Pump();
                host.realtime += 0.01;
                NetConn_ClientParsePacket();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
};

TEST_F(ConnectProcess, AClientConnectsToTheDedicatedBinary)
{
    process_t server;
    StartServer(&server, {});
    StartClient();
    Capture_Printed([&] { CL_BeginConnect(("127.0.0.1:" + std::to_string(serverport)).c_str(), -2); });
    const std::string printed = Pump(nullptr, [] { return cls.state == CA_CONNECTED; });
    EXPECT_NE(printed.find("Connection accepted to 127.0.0.1:" + std::to_string(serverport) + "\n"),
              std::string::npos)
        << printed;
    const process_result_t r = Process_Finish(&server, "quit\n", 30);
    EXPECT_NE((server.outread + r.out).find("Client 127.0.0.1:"), std::string::npos) << server.outread << r.out;
}

TEST_F(ConnectProcess, KeyedPeersEncryptAndSurviveATamperedPacket)
{
    process_t server;
    StartKeyedPeers(&server, {});
    udprelay_t relay(serverport, 2);
    Capture_Printed([&] { CL_BeginConnect(("127.0.0.1:" + std::to_string(relay.port)).c_str(), -2); });
    std::string printed = Pump(&relay, [] { return cls.state == CA_CONNECTED; });
    ASSERT_EQ(cls.state, CA_CONNECTED) << printed;
    EXPECT_NE(printed.find("Encrypted connection to 127.0.0.1:" + std::to_string(relay.port) +
                           " has been established: server is "),
              std::string::npos)
        << printed;
    ASSERT_TRUE(cls.netcon && cls.netcon->crypto.use_aes);
    // The server's reliable sign-on keeps coming: the tampered packet is refused and resent.
    printed += Pump(&relay, [&] { return relay.flipped >= 2 && cls.netcon->stats.reliableMessagesReceived >= 1; }, 3);
    printed += Pump(&relay, [] { return false; }, 2);
    EXPECT_NE(printed.find("HMAC mismatch\n"), std::string::npos) << printed;
    EXPECT_GE(cls.netcon->stats.reliableMessagesReceived, 1);
    const process_result_t r = Process_Finish(&server, "quit\n", 30);
    const std::string out = server.outread + r.out;
    EXPECT_NE(out.find("Encrypted connection to 127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find(" is being established: client is "), std::string::npos) << out;
}

// On every protocol, those that also speak the classic form among them, a
// keyed client and a keyed dedicated server end encrypted: the classic accept
// of the first retry does not overtake the handshake the challenge began.
class ConnectProtocolProcess : public ConnectProcess, public testing::WithParamInterface<const char *> {};

TEST_P(ConnectProtocolProcess, KeyedPeersEncryptWhateverTheProtocol)
{
    process_t server;
    StartKeyedPeers(&server, {"+sv_protocolname", GetParam()});
    const std::string target = "127.0.0.1:" + std::to_string(serverport);
    Capture_Printed([&] { CL_BeginConnect(target.c_str(), -2); });
    const std::string printed = Pump(nullptr, [] { return cls.state == CA_CONNECTED; });
    ASSERT_EQ(cls.state, CA_CONNECTED) << printed;
    EXPECT_NE(printed.find("Encrypted connection to " + target + " has been established: server is "),
              std::string::npos)
        << printed;
    EXPECT_TRUE(cls.netcon && cls.netcon->crypto.use_aes);
    const process_result_t r = Process_Finish(&server, "quit\n", 30);
    const std::string out = server.outread + r.out;
    EXPECT_NE(out.find(" is being established: client is "), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Protocols, ConnectProtocolProcess, testing::Values("VX3", "TOLVA", "VX7"));

} // namespace
