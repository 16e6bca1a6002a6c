// net_bench.cpp - 64 KB reliable messages between two connections over UDP
// 127.0.0.1 and over loopback sockets, beside a bare sendto/recvfrom
// stop-and-wait loop of the same 1032-byte fragments and 8-byte acks; and
// 1400-byte unreliable packets beside a bare loop of the same datagrams.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/zone.h"
#include "net/netconn.h"

namespace {

constexpr int RELIABLE_BYTES = 65536;
constexpr int UNRELIABLE_BYTES = 1400;

void NetBench_Init()
{
    static const bool ready = [] {
        Memory_Init();
        Cmd_Init();
        cls.state = CA_DISCONNECTED;
        NetConn_Init();
        return true;
    }();
    (void)ready;
}

// The address a socket is bound to, with the port the system chose.
netaddress_t NetBench_Bound(netsocket_t *socket)
{
    netaddress_t address = *NetSock_SocketAddress(socket);
    if (address.type == NETADDRESSTYPE_INET4) {
        sockaddr_in in;
        std::memcpy(&in, address.sockaddr, sizeof(in));
        address.port = ntohs(in.sin_port);
    }
    return address;
}

// Two connected connections over two sockets of one kind.
struct bench_pair_t {
    netsocket_t *sockets[2] = {};
    netconn_t *conns[2] = {};

    explicit bench_pair_t(const char *address)
    {
        NetBench_Init();
        netaddress_t bind_to;
        NetSock_AddressFromString(&bind_to, address, 0);
        for (netsocket_t *&s : sockets)
            s = NetSock_OpenSocket_Connectionless(&bind_to);
        for (int i = 0; i < 2; i++) {
            const netaddress_t peer = NetBench_Bound(sockets[1 - i]);
            conns[i] = NetConn_Open(sockets[i], &peer);
        }
    }
    ~bench_pair_t()
    {
        for (int i = 0; i < 2; i++) {
            NetConn_Close(conns[i]);
            NetSock_FreeSocket(sockets[i]);
        }
    }
    // Processes what waits on side i; the last result seen.
    int Pump(int i)
    {
        unsigned char packet[NET_MAXMESSAGE + NET_HEADERSIZE];
        netaddress_t from;
        int result = 0;
        for (int n; (n = NetConn_Read(sockets[i], packet, sizeof(packet), &from)) > 0;)
            result = std::max(result, NetConn_ProcessPacket(conns[i], packet, n, PROTOCOL_TOLVA, 10));
        return result;
    }
};

void BM_ReliableMessage(benchmark::State &state, const char *address)
{
    bench_pair_t pair(address);
    std::vector<unsigned char> message(RELIABLE_BYTES, 0x5A);
    msgbuffer_t none{};
    for (auto _ : state) {
        SZ_Write(&pair.conns[0]->message, message.data(), RELIABLE_BYTES);
        NetConn_SendUnreliableMessage(pair.conns[0], &none, PROTOCOL_TOLVA, 1000000000, 1000000, 0);
        bool arrived = false;
        while (!arrived || pair.conns[0]->sendMessageLength) {
            arrived = pair.Pump(1) == 2 || arrived;
            pair.Pump(0);
        }
    }
    state.SetBytesProcessed(state.iterations() * RELIABLE_BYTES);
}

void BM_UnreliablePackets(benchmark::State &state, const char *address)
{
    bench_pair_t pair(address);
    std::vector<unsigned char> data(UNRELIABLE_BYTES, 0x33);
    msgbuffer_t unreliable = {.data = data.data(), .maxsize = UNRELIABLE_BYTES, .cursize = UNRELIABLE_BYTES};
    for (auto _ : state) {
        NetConn_SendUnreliableMessage(pair.conns[0], &unreliable, PROTOCOL_TOLVA, 1000000000, 1000000, 0);
        while (pair.Pump(1) != 2) {
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// Two plain UDP sockets on 127.0.0.1, each knowing the other's address.
struct bare_pair_t {
    int fds[2] = {-1, -1};
    sockaddr_in addresses[2] = {};

    bare_pair_t()
    {
        for (int i = 0; i < 2; i++) {
            fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
            addresses[i].sin_family = AF_INET;
            addresses[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fds[i], reinterpret_cast<sockaddr *>(&addresses[i]), sizeof(addresses[i]));
            socklen_t length = sizeof(addresses[i]);
            getsockname(fds[i], reinterpret_cast<sockaddr *>(&addresses[i]), &length);
        }
    }
    ~bare_pair_t()
    {
        for (int fd : fds)
            close(fd);
    }
    void Send(int from, const unsigned char *data, std::size_t length)
    {
        sendto(fds[from], data, length, 0, reinterpret_cast<sockaddr *>(&addresses[1 - from]), sizeof(sockaddr_in));
    }
    // Spins without blocking, as the engine's reads do.
    void Receive(int at, unsigned char *buffer, std::size_t size)
    {
        while (recvfrom(fds[at], buffer, size, MSG_DONTWAIT, nullptr, nullptr) < 0) {
        }
    }
};

void BM_BareStopAndWait(benchmark::State &state)
{
    bare_pair_t pair;
    unsigned char fragment[MAX_PACKETFRAGMENT + NET_HEADERSIZE] = {};
    unsigned char ack[NET_HEADERSIZE] = {};
    unsigned char buffer[2048];
    for (auto _ : state) {
        for (int sent = 0; sent < RELIABLE_BYTES; sent += MAX_PACKETFRAGMENT) {
            pair.Send(0, fragment, sizeof(fragment));
            pair.Receive(1, buffer, sizeof(buffer));
            pair.Send(1, ack, sizeof(ack));
            pair.Receive(0, buffer, sizeof(buffer));
        }
    }
    state.SetBytesProcessed(state.iterations() * RELIABLE_BYTES);
}

void BM_BareDatagrams(benchmark::State &state)
{
    bare_pair_t pair;
    unsigned char datagram[UNRELIABLE_BYTES + NET_HEADERSIZE] = {};
    unsigned char buffer[2048];
    for (auto _ : state) {
        pair.Send(0, datagram, sizeof(datagram));
        pair.Receive(1, buffer, sizeof(buffer));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_ReliableMessage, udp, "127.0.0.1:0");
BENCHMARK_CAPTURE(BM_ReliableMessage, loopback, "local:0");
BENCHMARK(BM_BareStopAndWait);
BENCHMARK_CAPTURE(BM_UnreliablePackets, udp, "127.0.0.1:0");
BENCHMARK(BM_BareDatagrams);

} // namespace
