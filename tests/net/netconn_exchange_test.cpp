// netconn_exchange_test.cpp - a client and a server connection talking over the
// real socket tables (loopback, UDP 127.0.0.1 and [::1]) under seeded packet
// loss, with host time driven by the test; and two threads exchanging over
// loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/thread_sdl.h"
#include "fixtures/console_capture.h"
#include "server/server.h"
#include "net_fixture.h"
#include "server/sv_user.h"

namespace {

using bytes_t = std::vector<unsigned char>;

constexpr int RELIABLE_SIZES[] = {1, 1024, 1025, 65536};

// Reliable message i of a side: a pattern of the i-th size (cycling through the first sizes).
bytes_t ReliableMessage(int side, int i, int sizes = 4)
{
    bytes_t m(std::size_t(RELIABLE_SIZES[i % sizes]));
    for (std::size_t k = 0; k < m.size(); k++)
        m[k] = static_cast<unsigned char>(k * 31 + std::size_t(i) * 7 + std::size_t(side) * 3);
    return m;
}

// One side of the exchange: what it sends and what it has received.
struct exchange_side_t {
    netconn_t *conn = nullptr;
    netsocket_t *socket = nullptr;
    msgbuffer_t *incoming = nullptr;
    int side = 0;
    int reliable_next = 0;                 // next of RELIABLE_SIZES to queue
    int reliable_total = 4;
    int sizes = 4;                         // how many of RELIABLE_SIZES to cycle through
    std::vector<bytes_t> reliable_received;
    std::atomic<int> received_count = 0;   // reliable_received.size(), for the peer's thread
    std::uint32_t unreliable_next = 0;     // counter carried by the unreliable messages
    std::vector<std::uint32_t> unreliable_received;
    int unreliable_messages = 0;

    void Send(bool with_unreliable = true)
    {
        if (reliable_next < reliable_total && !conn->message.cursize && !conn->sendMessageLength) {
            const bytes_t m = ReliableMessage(side, reliable_next++, sizes);
            SZ_Write(&conn->message, m.data(), int(m.size()));
        }
        unsigned char data[5] = {'U'};
        msgbuffer_t unreliable = {.data = data, .maxsize = 5};
        if (with_unreliable) {
            Bytes_PutLittleLong(data + 1, int(unreliable_next++));
            unreliable.cursize = 5;
        }
        ASSERT_EQ(NetConn_SendUnreliableMessage(conn, &unreliable, PROTOCOL_TOLVA, 10000000, 100000, 0), 0);
    }

    // Reads every waiting packet; an unreliable one must be newer than the last,
    // and the log must mark exactly the sequences it skipped.
    void Receive()
    {
        unsigned char packet[NET_MAXMESSAGE + NET_HEADERSIZE];
        netaddress_t from;
        for (int n; (n = NetConn_Read(socket, packet, sizeof(packet), &from)) > 0;) {
            const int before_counter = conn->incoming_packetcounter;
            const int before_dropped = conn->stats.droppedDatagrams;
            const std::uint32_t expected = conn->unreliableReceiveSequence;
            const int result = NetConn_ProcessPacket(conn, packet, n, PROTOCOL_TOLVA, 30);
            ASSERT_GE(result, 0);
            ASSERT_LE(result, 2);
            if (result != 2)
                continue;
            const bytes_t got(incoming->data, incoming->data + incoming->cursize);
            if (got.size() == 5 && got[0] == 'U' && conn->unreliableReceiveSequence != expected) {
                const auto counter = std::uint32_t(Bytes_GetLittleLong(got.data() + 1));
                ASSERT_TRUE(unreliable_received.empty() || counter > unreliable_received.back());
                unreliable_received.push_back(counter);
                const int gap = conn->stats.droppedDatagrams - before_dropped;
                EXPECT_EQ(std::uint32_t(gap), counter - expected);
                EXPECT_EQ((before_counter + gap + 1) % NETGRAPH_PACKETS, conn->incoming_packetcounter);
                for (int k = 1; k <= gap && k <= NETGRAPH_PACKETS; k++)
                    EXPECT_EQ(conn->incoming_netgraph[(before_counter + k) % NETGRAPH_PACKETS].unreliablebytes,
                              NETGRAPH_LOSTPACKET);
            } else {
                reliable_received.push_back(got);
                received_count = int(reliable_received.size());
            }
        }
    }

    bool Done(const exchange_side_t &peer) const
    {
        return peer.received_count >= reliable_total && !conn->sendMessageLength;
    }
};

struct transport_t {
    const char *name;
    int type;
};

class NetExchange : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        Cvar_SetQuick(&net_address, "127.0.0.1");
        if (NetTest_HaveIPv6Loopback())
            Cvar_SetQuick(&net_address_ipv6, "::1");
        Cvar_SetValueQuick(&port, float(30000 + getpid() % 20000));   // apart from tests running beside it
        NetConn_UpdateSockets();
        NetConn_OpenServerPorts(1);
    }

    // A server connection and the client's own connection between the two tables' sockets of the type.
    bool Connect(int type, exchange_side_t *client, exchange_side_t *server)
    {
        netaddress_t probe;
        NetSock_AddressFromType(&probe, type, 0);
        client->socket = NetConn_FindClientSocketForAddress(&probe);
        server->socket = NetConn_FindServerSocketForAddress(&probe);
        if (!client->socket || !server->socket)
            return false;
        const netaddress_t client_address = NetTest_BoundAddress(client->socket);
        const netaddress_t server_address = NetTest_BoundAddress(server->socket);
        client->conn = cls.netcon = NetConn_Open(client->socket, &server_address);
        server->conn = NetConn_Open(server->socket, &client_address);
        client->incoming = &cl_netmessage;
        server->incoming = &sv_netmessage;
        server->side = 1;
        return true;
    }
};

TEST_F(NetExchange, ReliableMessagesArriveWholeInOrderOnceUnderLoss)
{
    const transport_t transports[] = {
        {"loopback", NETADDRESSTYPE_LOOP},
        {"udp 127.0.0.1", NETADDRESSTYPE_INET4},
        {"udp [::1]", NETADDRESSTYPE_INET6},
    };
    for (const transport_t &t : transports) {
        SCOPED_TRACE(t.name);
        if (t.type == NETADDRESSTYPE_INET6 && !NetTest_HaveIPv6Loopback()) {
            std::printf("skipping %s: this machine has no IPv6 loopback\n", t.name);
            continue;
        }
        exchange_side_t client, server;
        ASSERT_TRUE(Connect(t.type, &client, &server));
        std::srand(29);
        Cvar_SetQuick(&cl_netpacketloss_send, "30");
        Cvar_SetQuick(&cl_netpacketloss_receive, "30");
        const double start = host.realtime;
        int rounds = 0;
        for (; rounds < 20000 && !(client.Done(server) && server.Done(client)); rounds++) {
            host.realtime += 0.26;         // a resend every fourth round
            client.Send();
            server.Send();
            if (t.type != NETADDRESSTYPE_LOOP)
                NetSock_Select(2000);      // let the system deliver what was sent
            server.Receive();
            client.Receive();
            if (HasFatalFailure())
                return;
        }
        EXPECT_LT(host.realtime - start, 20000 * 0.26 + 1);
        ASSERT_TRUE(client.Done(server) && server.Done(client)) << "after " << rounds << " rounds";
        for (exchange_side_t *s : {&client, &server}) {
            const exchange_side_t &sender = s == &client ? server : client;
            ASSERT_EQ(s->reliable_received.size(), 4u);
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(s->reliable_received[std::size_t(i)], ReliableMessage(sender.side, i)) << i;
            EXPECT_EQ(s->conn->stats.reliableMessagesReceived, 4);
            // Every unreliable message the peer sent is either received or counted as dropped,
            // except those lost after the last one received.
            EXPECT_FALSE(s->unreliable_received.empty());
            const std::uint32_t last = s->unreliable_received.back();
            EXPECT_EQ(std::uint32_t(s->conn->stats.droppedDatagrams) + s->unreliable_received.size(), last + 1);
            EXPECT_GT(s->conn->stats.droppedDatagrams, 0);
            EXPECT_EQ(s->conn->stats.unreliableMessagesReceived, int(s->unreliable_received.size()));
        }
        EXPECT_GT(client.conn->stats.packetsReSent + server.conn->stats.packetsReSent, 0);
        Cvar_SetQuick(&cl_netpacketloss_send, "0");
        Cvar_SetQuick(&cl_netpacketloss_receive, "0");
        NetConn_Close(client.conn);
        NetConn_Close(server.conn);
        cls.netcon = nullptr;
    }
}

TEST_F(NetExchange, SendLossOfAHundredReportsSuccessAndSendsNothing)
{
    exchange_side_t client, server;
    ASSERT_TRUE(Connect(NETADDRESSTYPE_LOOP, &client, &server));
    Cvar_SetQuick(&cl_netpacketloss_send, "100");
    unsigned char data[3] = {1, 2, 3};
    EXPECT_EQ(NetConn_Write(client.socket, data, 3, &client.conn->peeraddress), 3);
    server.Receive();
    EXPECT_TRUE(server.reliable_received.empty() && server.unreliable_received.empty());
    // The server's own sockets are not subject to it.
    EXPECT_EQ(NetConn_Write(server.socket, data, 3, &server.conn->peeraddress), 3);
    unsigned char in[8];
    netaddress_t from;
    EXPECT_EQ(NetConn_Read(client.socket, in, sizeof(in), &from), 3);
}

TEST_F(NetExchange, PacketHandlersPassAPeersMessagesOnAndDropConnectionless)
{
    exchange_side_t client, server;
    ASSERT_TRUE(Connect(NETADDRESSTYPE_INET4, &client, &server));
    server_client_t slots[2];
    slots[1] = {.active = 1, .connection = server.conn};
    svs.clients = slots;
    svs.maxclients = 2;
    sv.active = true;                      // a server without a level drops every packet
    // Messages the server's reader takes as they are: no-operations.
    SZ_WriteByte(&client.conn->message, clc_nop);
    unsigned char nops[5] = {clc_nop, clc_nop, clc_nop, clc_nop, clc_nop};
    msgbuffer_t unreliable = {.data = nops, .maxsize = 5, .cursize = 5};
    ASSERT_EQ(NetConn_SendUnreliableMessage(client.conn, &unreliable, PROTOCOL_TOLVA, 10000000, 100000, 0), 0);
    const unsigned char query[] = {0xFF, 0xFF, 0xFF, 0xFF, 'g', 'e', 't', 'i', 'n', 'f', 'o'};
    NetConn_Write(client.socket, query, sizeof(query), &client.conn->peeraddress);
    NetSock_Select(100000);
    usleep(20000);
    NetConn_ServerParsePacket();
    EXPECT_EQ(server.conn->stats.packetsReceived, 2);   // a reliable and an unreliable one; the query never came here
    EXPECT_EQ(server.conn->stats.reliableMessagesReceived, 1);
    EXPECT_EQ(server.conn->stats.unreliableMessagesReceived, 1);
    EXPECT_EQ(current_client, &slots[1]);
    EXPECT_EQ(sv_netmessage.cursize, 5);
    EXPECT_EQ(sv_netmessage.readcount, 5);   // read by the server's message parser

    // Messages the client's parser takes as they are: no-operations.
    unsigned char servernops[5] = {svc_nop, svc_nop, svc_nop, svc_nop, svc_nop};
    msgbuffer_t reply = {.data = servernops, .maxsize = 5, .cursize = 5};
    ASSERT_EQ(NetConn_SendUnreliableMessage(server.conn, &reply, PROTOCOL_TOLVA, 10000000, 100000, 0), 0);
    NetSock_Select(100000);
    usleep(20000);
    Capture_Printed([] { NetConn_ClientParsePacket(); });
    EXPECT_EQ(client.conn->stats.unreliableMessagesReceived, 1);
    EXPECT_EQ(cl_netmessage.cursize, 5);
    EXPECT_EQ(cl_netmessage.readcount, 5);   // read by the client's message parser
}

// A thread that sends a bounded count of reliable messages and receives the peer's.
struct threaded_side_t {
    exchange_side_t *self;
    exchange_side_t *peer;
};

// Bounded in wall time, not in turns: a side that spins while the other thread
// is descheduled on a loaded machine must not give up on a healthy exchange.
int NetExchange_ThreadSide(void *data)
{
    auto *t = static_cast<threaded_side_t *>(data);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(t->self->Done(*t->peer) && t->peer->Done(*t->self)) && std::chrono::steady_clock::now() < deadline) {
        t->self->Send(false);
        t->self->Receive();
    }
    return 0;
}

TEST_F(NetExchange, AServerThreadAndAClientThreadLoseAndDoubleNothing)
{
    exchange_side_t client, server;
    ASSERT_TRUE(Connect(NETADDRESSTYPE_LOOP, &client, &server));
    // 60 messages each way of 1, 1024 and 1025 bytes in turn.
    for (exchange_side_t *s : {&client, &server}) {
        s->reliable_total = 60;
        s->sizes = 3;
    }
    threaded_side_t tc = {&client, &server}, ts = {&server, &client};
    thread_t *a = Thread_CreateThread(NetExchange_ThreadSide, &tc);
    thread_t *b = Thread_CreateThread(NetExchange_ThreadSide, &ts);
    Thread_WaitThread(a, 0);
    Thread_WaitThread(b, 0);
    for (exchange_side_t *s : {&client, &server}) {
        const exchange_side_t &sender = s == &client ? server : client;
        ASSERT_EQ(s->reliable_received.size(), 60u);
        for (int i = 0; i < 60; i++)
            EXPECT_EQ(s->reliable_received[std::size_t(i)], ReliableMessage(sender.side, i, 3)) << i;
        EXPECT_EQ(s->conn->stats.receivedDuplicateCount, 0);
        EXPECT_EQ(s->conn->stats.droppedDatagrams, 0);
    }
}

} // namespace
