// netconn_ports_test.cpp - the client's and the server's socket tables, the
// ports they open on, their reopening when cl_port changes, the flood tables
// and net_stats.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fixtures/console_capture.h"
#include "fixtures/loopback_udp.h"
#include "net_fixture.h"
#include "server/server.h"

namespace {

class NetPorts : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        Cvar_SetQuick(&net_address, "127.0.0.1");
        // Without an IPv6 loopback the address is made unparsable, so no socket of that family is
        // opened and the tests run with IPv4 alone.
        Cvar_SetQuick(&net_address_ipv6, NetTest_HaveIPv6Loopback() ? "::1" : "[::1");
    }
    // Counts the sockets of one address family, as the number of real sockets depends on the
    // machine.
    static int TypeCount(netsocket_t *const *table, int count, int type)
    {
        int n = 0;
        for (int i = 0; i < count; i++)
            n += NetSock_SocketAddress(table[i])->type == type;
        return n;
    }
};

TEST_F(NetPorts, ServerPortIsClampedOrDefaultedAndRewritten)
{
    // Zero and negative values fall back to 26000, while a value above the range is clamped to
    // 65535.
    const struct {
        const char *value;
        int used;
    } cases[] = {{"0", 26000}, {"-5", 26000}, {"70000", 65535}};
    Cvar_SetQuick(&net_address, "[::1");  // unparsable: no real socket is opened
    Cvar_SetQuick(&net_address_ipv6, "[::1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        Cvar_SetQuick(&port, c.value);
        const std::string printed = Capture_Printed([] { NetConn_OpenServerPorts(1); });
        EXPECT_NE(printed.find("Server using port " + std::to_string(c.used) + "\n"), std::string::npos) << printed;
        // The corrected number is written back to the cvar, so later readers see the port really
        // used.
        EXPECT_EQ(port.integer, c.used);
        EXPECT_NE(printed.find("Server unable to parse address [::1\n"), std::string::npos) << printed;
        // Still 1 after the second and third case: opening again replaces the earlier sockets
        // instead of adding to them.
        EXPECT_EQ(sv_numsockets, 1);       // the loopback socket of a program that is not a dedicated server
        EXPECT_EQ(NetSock_SocketAddress(sv_sockets[0])->port, NET_LOOPBACK_SERVERPORT);
    }
}

TEST_F(NetPorts, ATakenIPv4PortMovesBothFamiliesToTheNextPort)
{
    const loopback_udp_t held;
    // The wanted port is already held on IPv4, so the first attempt has to fail. Both families
    // share one port number, which is why IPv6 moves along with IPv4.
    Cvar_SetValueQuick(&port, float(held.port));
    const std::string printed = Capture_Printed([] { NetConn_OpenServerPorts(1); });
    const std::string p = std::to_string(held.port), next = std::to_string(held.port + 1);
    EXPECT_NE(printed.find("Server failed to open socket on address 127.0.0.1:" + p + "\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("Server listening on address 127.0.0.1:" + next + "\n"), std::string::npos) << printed;
    if (NetTest_HaveIPv6Loopback()) {
        EXPECT_NE(printed.find("Server listening on address [0:0:0:0:0:0:0:1]:" + next + "\n"), std::string::npos)
            << printed;
        EXPECT_EQ(printed.find("[0:0:0:0:0:0:0:1]:" + p), std::string::npos) << printed;   // never tried below
    }
    EXPECT_EQ(TypeCount(sv_sockets, sv_numsockets, NETADDRESSTYPE_LOOP), 1);
    EXPECT_EQ(TypeCount(sv_sockets, sv_numsockets, NETADDRESSTYPE_INET4), 1);
    netaddress_t v4;
    NetSock_AddressFromType(&v4, NETADDRESSTYPE_INET4, 0);
    // The lookup goes by family: the address has port 0 and still finds the IPv4 socket, which
    // comes right after the loopback one.
    EXPECT_EQ(NetConn_FindServerSocketForAddress(&v4), sv_sockets[1]);
}

TEST_F(NetPorts, DedicatedServerOpensNoLoopbackAndNoInternetMeansLoopbackOnly)
{
    cls.state = CA_DEDICATED;
    const loopback_udp_t held;
    Cvar_SetValueQuick(&port, float(held.port));
    Capture_Printed([] { NetConn_OpenServerPorts(1); });
    EXPECT_EQ(TypeCount(sv_sockets, sv_numsockets, NETADDRESSTYPE_LOOP), 0);
    // A lower bound, because an IPv6 socket is opened as well where the machine has that loopback.
    EXPECT_GE(sv_numsockets, 1);
    EXPECT_EQ(cl_numsockets, 0);           // a dedicated server has no client sockets
    // A host error is fatal on a dedicated server, so the empty table is shown
    // on a listen server, where the loopback socket is all that opens.
    cls.state = CA_DISCONNECTED;
    Capture_Printed([] { NetConn_OpenServerPorts(0); });
    EXPECT_EQ(sv_numsockets, 1);
    EXPECT_EQ(TypeCount(sv_sockets, sv_numsockets, NETADDRESSTYPE_LOOP), 1);
}

TEST_F(NetPorts, ClientSocketsReopenWhenClPortChangesWhileDisconnected)
{
    std::string printed = Capture_Printed(NetConn_UpdateSockets);
    // Found at position 0, so this message comes before those of the single sockets.
    EXPECT_EQ(printed.find("Client using an automatically assigned port\n"), 0u) << printed;
    EXPECT_NE(printed.find("Client opened a socket on address 127.0.0.1:0\n"), std::string::npos) << printed;
    EXPECT_EQ(TypeCount(cl_sockets, cl_numsockets, NETADDRESSTYPE_LOOP), 1);
    EXPECT_EQ(NetSock_SocketAddress(cl_sockets[0])->port, NET_LOOPBACK_CLIENTPORT);
    EXPECT_EQ(Capture_Printed(NetConn_UpdateSockets), "");   // nothing changed

    const loopback_udp_t free_port_finder;
    const int chosen = free_port_finder.port + 1;
    Cvar_SetValueQuick(&cl_port, float(chosen));
    printed = Capture_Printed(NetConn_UpdateSockets);
    EXPECT_NE(printed.find("Client using port " + std::to_string(chosen) + "\n"), std::string::npos) << printed;

    // While connected, a change is announced once and the sockets stay open. It is not forgotten:
    // the first update after disconnecting reopens them on the new port.
    cls.state = CA_CONNECTED;
    Cvar_SetValueQuick(&cl_port, float(chosen + 1));
    printed = Capture_Printed(NetConn_UpdateSockets);
    EXPECT_EQ(printed, "Changing \"cl_port\" will not take effect until you reconnect.\n");
    EXPECT_EQ(Capture_Printed(NetConn_UpdateSockets), "");   // once per change
    cls.state = CA_DISCONNECTED;
    printed = Capture_Printed(NetConn_UpdateSockets);
    EXPECT_NE(printed.find("Client using port " + std::to_string(chosen + 1) + "\n"), std::string::npos) << printed;

    Cvar_SetQuick(&cl_port, "70000");
    printed = Capture_Printed(NetConn_UpdateSockets);
    // The client's port is clamped and written back like the server's.
    EXPECT_EQ(cl_port.integer, 65535);
    EXPECT_NE(printed.find("Client using port 65535\n"), std::string::npos) << printed;
}

TEST_F(NetPorts, PortChangeWithAServerRunningIsOnlyAnnounced)
{
    NetConn_UpdateSockets();
    // An active server keeps its sockets; the new port is reported once and the second update is
    // silent.
    sv.active = 1;
    Cvar_SetQuick(&port, "26001");
    EXPECT_EQ(Capture_Printed(NetConn_UpdateSockets),
              "Changing \"port\" will not take effect until \"map\" command is executed.\n");
    EXPECT_EQ(Capture_Printed(NetConn_UpdateSockets), "");
}

// Text without a port gets port 0, the default passed here.
netaddress_t Address(const std::string &text)
{
    netaddress_t a;
    NetSock_AddressFromString(&a, text.c_str(), 0);
    return a;
}

TEST_F(NetPorts, FloodTablesBlockRenewAndEvictTheOldest)
{
    // Follows one host through a window of 5 seconds. The attempt at 104 is blocked and renews the
    // entry; the one at 108 is blocked too, 4 seconds later, but does not renew it. At 109.5 the
    // entry is 5.5 seconds old and the host passes. Had 108 renewed it, only 1.5 seconds would
    // have gone by.
    netconn_floodentry_t table[NET_CONNECTFLOOD_ENTRIES];
    host.realtime = 100;
    const netaddress_t a = Address("10.0.0.1:5");
    EXPECT_FALSE(NetConn_PreventFlood(&a, table, NET_CONNECTFLOOD_ENTRIES, 5, true));
    host.realtime = 104;
    // Another port on the same host must hit the same entry, or a sender could avoid the block by
    // changing ports.
    const netaddress_t other_port = Address("10.0.0.1:6");
    EXPECT_TRUE(NetConn_PreventFlood(&other_port, table, NET_CONNECTFLOOD_ENTRIES, 5, true));   // renewed to 104
    host.realtime = 108;
    EXPECT_TRUE(NetConn_PreventFlood(&a, table, NET_CONNECTFLOOD_ENTRIES, 5, false));
    host.realtime = 109.5;
    EXPECT_FALSE(NetConn_PreventFlood(&a, table, NET_CONNECTFLOOD_ENTRIES, 5, false));
    // All slots were empty: the later one of equal times, the last, took it.
    EXPECT_EQ(table[NET_CONNECTFLOOD_ENTRIES - 1].time, 109.5);
    // The entry is stored without its port, which is what lets the comparison ignore it.
    EXPECT_EQ(table[NET_CONNECTFLOOD_ENTRIES - 1].address.port, 0);

    // 15 more addresses fill the table; the 17th distinct one takes the oldest slot.
    for (int i = 2; i <= 16; i++) {
        // Times run from 112 to 126, one per address, so every slot has a different age. The slots
        // fill from the last towards the first.
        host.realtime = 110 + i;
        const netaddress_t next = Address("10.0.0." + std::to_string(i));
        EXPECT_FALSE(NetConn_PreventFlood(&next, table, NET_CONNECTFLOOD_ENTRIES, 1, true));
    }
    host.realtime = 200;
    const netaddress_t seventeenth = Address("10.0.0.17");
    EXPECT_FALSE(NetConn_PreventFlood(&seventeenth, table, NET_CONNECTFLOOD_ENTRIES, 1, true));
    // The first host's entry dates from 109.5, older than 112, so its slot is the one reused.
    EXPECT_EQ(NetSock_AddressCompare(&table[NET_CONNECTFLOOD_ENTRIES - 1].address, &seventeenth), 0);   // a's, the oldest
    EXPECT_EQ(table[0].time, 126);         // the last of the fifteen, in the first slot

    // Clearing resets the entry of this address alone; the first slot keeps its time of 126.
    NetConn_ClearFloodEntries(&seventeenth, table, NET_CONNECTFLOOD_ENTRIES);
    EXPECT_EQ(table[NET_CONNECTFLOOD_ENTRIES - 1].time, 0);
    EXPECT_EQ(table[NET_CONNECTFLOOD_ENTRIES - 1].address.type, NETADDRESSTYPE_NONE);
    EXPECT_EQ(table[0].time, 126);
}

TEST_F(NetPorts, ClosingAConnectionLetsItsAddressConnectAgainAtOnce)
{
    host.realtime = 50;
    const netaddress_t peer = Address("10.0.0.3:27000");
    // The first attempt is recorded and the second is blocked, which sets up the entry that
    // closing the connection has to remove.
    EXPECT_FALSE(NetConn_PreventFlood(&peer, sv.connect_flood_table, NET_CONNECTFLOOD_ENTRIES, 5, true));
    EXPECT_TRUE(NetConn_PreventFlood(&peer, sv.connect_flood_table, NET_CONNECTFLOOD_ENTRIES, 5, true));
    netconn_t *conn = NetConn_Open(nullptr, &peer);
    EXPECT_EQ(netconn_list, conn);
    EXPECT_STREQ(conn->address, "10.0.0.3:27000");
    // A new connection gets 15 seconds before it times out.
    EXPECT_EQ(conn->timeout, 50 + 15);
    EXPECT_EQ(conn->lastMessageTime, 50);
    NetConn_Close(conn);
    EXPECT_EQ(netconn_list, nullptr);
    // The clock still stands at 50, so only the removed entry can explain why the address passes.
    EXPECT_FALSE(NetConn_PreventFlood(&peer, sv.connect_flood_table, NET_CONNECTFLOOD_ENTRIES, 5, true));
}

TEST_F(NetPorts, NetStatsFollowsEachConnectionWithItsCounters)
{
    const netaddress_t peer = Address("10.0.0.4:26000");
    netconn_t *conn = NetConn_Open(nullptr, &peer);
    // Every number is different, so a counter printed under the wrong label would change the text.
    conn->sendSequence = 12;
    conn->receiveSequence = 34;
    conn->sendMessageLength = 5;
    conn->stats = {.packetsSent = 1, .packetsReSent = 2, .packetsReceived = 3, .receivedDuplicateCount = 4,
                   .droppedDatagrams = 5, .unreliableMessagesSent = 6, .unreliableMessagesReceived = 7,
                   .reliableMessagesSent = 8, .reliableMessagesReceived = 9};
    conn->outgoing_unreliable_sequence = 56;
    conn->kj.incoming_sequence = 78;
    const char *expected = "connections                =\n"
                           "address=       10.0.0.4:26000 canSend=0 sendSeq=    12 recvSeq=    34\n"
                           "unreliable messages sent   = 6\n"
                           "unreliable messages recv   = 7\n"
                           "reliable messages sent     = 8\n"
                           "reliable messages received = 9\n"
                           "packetsSent                = 1\n"
                           "packetsReSent              = 2\n"
                           "packetsReceived            = 3\n"
                           "receivedDuplicateCount     = 4\n"
                           "droppedDatagrams           = 5\n";
    EXPECT_EQ(Capture_Printed([] { Cmd_ExecuteString("net_stats", CMD_SRC_CONSOLE, false); }), expected);
    cls.state = CA_CONNECTED;              // a KJ connection shows the KJ sequences
    cls.protocol = PROTOCOL_KJ;
    const std::string kj = Capture_Printed([] { Cmd_ExecuteString("net_stats", CMD_SRC_CONSOLE, false); });
    // The same line now shows 56 and 78 instead of 12 and 34.
    EXPECT_NE(kj.find("sendSeq=    56 recvSeq=    78\n"), std::string::npos) << kj;
    EXPECT_EQ(Capture_Printed([] { Cmd_ExecuteString("heartbeat", CMD_SRC_CONSOLE, false); }),
              "No server running, can not heartbeat to master server.\n");
    EXPECT_EQ(NetConn_IsLocalGame(), 0);
    // Being connected was not enough above; with a running server and a single client slot the
    // game counts as local.
    cl.maxclients = 1;
    sv.active = 1;
    EXPECT_EQ(NetConn_IsLocalGame(), 1);
    NetConn_Close(conn);
}

} // namespace
