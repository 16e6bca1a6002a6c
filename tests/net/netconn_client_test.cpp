// The client's side of the connectionless protocol against the server's, in
// one process over the loopback sockets of a listen server: the attempt's
// requests, the accept that makes the connection, rejects and their reasons,
// retries that give up, and a handshake that encrypts the connection.
#include <gtest/gtest.h>


#include <cstring>
#include <string>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/console_capture.h"
#include "fixtures/server_fixture.h"
#include "fixtures/test_ca.h"
#include "menu/menu.h"
#include "net/crypto.h"
#include "net/netconn.h"
#include "net/netconn_client.h"
#include "net/netsock.h"
#include "server/server.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_string.h"

namespace {

class NetClientTest : public testing::Test {
protected:
    serverfixture_t server;

    void SetUp() override
    {
        cls.state = CA_DISCONNECTED;       // a listen server: the client and its loopback socket
        host.realtime = 100;
        Cvar_SetValueQuick(&net_connectfloodblockingtimeout, 0);
    }
    void TearDown() override
    {
        cls.netcon = nullptr;              // freed with the connections by the guard
    }

    // Runs both sides' network frames, a tenth of a second apart, until done.
    template <typename F>
    std::string Pump(F done, int frames = 50)
    {
        return Capture_Printed([&] {
            for (int i = 0; i < frames && !done(); ++i) {
                host.realtime += 0.1;
                NetConn_ClientParsePacket();
                NetConn_ServerParsePacket();
            }
        });
    }
    // Both sides ask for encryption; the handshake has no CPU budget to run out of.
    static void EncryptWithoutBudget()
    {
        Cvar_SetValueQuick(&crypto_aeslevel, 2);
        Cvar_SetValueQuick(&crypto_servercpupercent, 0);
        Cvar_SetValueQuick(&crypto_servercpumaxtime, 0);
    }
    std::string Level()
    {
        const std::string out = server.Command("map room");
        return out;
    }
};

TEST_F(NetClientTest, TheLocalClientConnectsToItsServer)
{
    Level();
    ASSERT_TRUE(sv.active);
    ASSERT_TRUE(cls.connect_trying);       // the map command started the attempt to local:1
    EXPECT_STREQ(m_return_reason, "Trying to connect...");
    const std::string printed = Pump([] { return cls.state == CA_CONNECTED; });
    EXPECT_EQ(cls.state, CA_CONNECTED) << printed;
    EXPECT_NE(printed.find("Connection accepted to local:1\n"), std::string::npos) << printed;
    EXPECT_FALSE(cls.connect_trying);
    EXPECT_EQ(cls.protocol, PROTOCOL_VX3);
    ASSERT_NE(cls.netcon, nullptr);
    EXPECT_TRUE(svs.clients[0].active);
    EXPECT_NE(svs.clients[0].connection, nullptr);
    EXPECT_EQ(cls.demonum, -1);
}

TEST_F(NetClientTest, ARejectStopsTheAttemptWithItsReason)
{
    Level();
    Cvar_SetQuick(&sv_public_rejectreason, std::string(200, 'r').c_str());
    server.Command("maxplayers 1");
    // Fill the only slot so the local client is refused.
    svs.clients[0].active = 1;
    Pump([] { return !cls.connect_trying; });
    EXPECT_FALSE(cls.connect_trying);
    EXPECT_STREQ(m_return_reason, "Server is full.");
    EXPECT_EQ(cls.state, CA_DISCONNECTED);
    svs.clients[0].active = 0;
}

TEST_F(NetClientTest, AnAttemptWithoutAnswerWaitsThenFails)
{
    NetConn_UpdateSockets();
    CL_BeginConnect("local:7", -2);        // no server listens there
    ASSERT_TRUE(cls.connect_trying);
    int waited = 0;
    for (int second = 0; second < 20 && cls.connect_trying; ++second) {
        host.realtime += 1.01;
        NetConn_ClientParsePacket();
        waited += !std::strcmp(m_return_reason, "Connect: Waiting 10 seconds for reply");
    }
    EXPECT_FALSE(cls.connect_trying);
    EXPECT_STREQ(m_return_reason, "Connect: Failed");
    EXPECT_GE(waited, 1);
}

TEST_F(NetClientTest, AKeyedClientAndServerEncryptTheirConnection)
{
    // The key files of both sides: one process, one key store.
    const testca_t ca(0);
    const testca_keystore_t keys(ca, "clientkeys");
    EncryptWithoutBudget();
    Cvar_SetValueQuick(&crypto_developer, 1);
    const std::string level = Level();
    ASSERT_TRUE(sv.active) << level;
    const std::string printed = Pump([] { return cls.state == CA_CONNECTED; });
    ASSERT_EQ(cls.state, CA_CONNECTED) << printed;
    EXPECT_NE(printed.find("Encrypted connection to local:1 has been established: server is "), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Encrypted connection to local:"), std::string::npos);
    ASSERT_NE(svs.clients[0].connection, nullptr);
    EXPECT_TRUE(svs.clients[0].connection->crypto.authenticated);
    EXPECT_TRUE(cls.netcon->crypto.use_aes);
    EXPECT_EQ(std::memcmp(cls.netcon->crypto.dhkey, svs.clients[0].connection->crypto.dhkey, 16), 0);
    // The player's entity carries the identity the client proved.
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    const int idfp = PRVM_EdictField(prog, svs.clients[0].edict, PRVM_FIELD_crypto_idfp)->i;
    EXPECT_STREQ(PRVM_GetString(prog, idfp), cls.netcon->crypto.client_idfp);
    EXPECT_EQ(std::strlen(cls.netcon->crypto.client_idfp), 44u);
}

// A session proved in a refused attempt stays with that attempt: the next one
// to the same pinned server is not vouched for by it when a bare "accept"
// arrives before any handshake.
TEST_F(NetClientTest, ASessionOfARefusedAttemptDoesNotVouchForTheNext)
{
    const testca_t ca(0);
    const testca_keystore_t keys(ca, "twoattempts");
    EncryptWithoutBudget();
    Level();
    server.Command("maxplayers 1");
    svs.clients[0].active = 1;             // full: refused after the handshake
    std::string printed = Pump([] { return !cls.connect_trying; });
    ASSERT_STREQ(m_return_reason, "Server is full.") << printed;
    ASSERT_TRUE(Crypto_LookupHostKey(&cls.connect_address, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr))
        << printed;                        // the handshake pinned the server
    svs.clients[0].active = 0;

    printed = Capture_Printed([] { CL_BeginConnect("local:1", -2); });
    const unsigned char accept[] = "\xFF\xFF\xFF\xFF" "accept";
    printed += Capture_Printed(
        [&] { NetConn_ClientHandlePacket(cls.connect_socket, accept, int(sizeof accept - 1), &cls.connect_address); });
    EXPECT_EQ(cls.state, CA_DISCONNECTED) << printed;
    EXPECT_FALSE(cls.connect_trying);
    EXPECT_STREQ(m_return_reason, "Server tried an unauthenticated connection even though a host key is present");
}

} // namespace
