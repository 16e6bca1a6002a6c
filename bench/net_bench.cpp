// net_bench.cpp - 64 KB reliable messages between two connections over UDP
// 127.0.0.1 and over loopback sockets, beside a bare sendto/recvfrom
// stop-and-wait loop of the same 1032-byte fragments and 8-byte acks;
// 1400-byte unreliable packets beside a bare loop of the same datagrams; and
// the server's connectionless intake answering getchallenge and getstatus
// requests from 127.0.0.1, beside a bare echo of the same datagrams.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/zone.h"
#include "core/cvar.h"
#include "core/host.h"
#include "net/netconn.h"
#include "server/server.h"

namespace {

// At 1,024 bytes of payload a fragment, one message takes 64 fragments.
constexpr int RELIABLE_BYTES = 65536;
constexpr int UNRELIABLE_BYTES = 1400;

// The static initialiser runs the start-up sequence once, however many benchmarks ask for it.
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
    // Works on a copy, so the socket's own address is left alone. For IPv4 the port is taken from
    // the raw socket address and turned from network to host order; other address types are
    // returned as they are.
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

    // Both sockets are opened before either connection, because each connection needs the address
    // the other socket ended up with. The callers pass port 0, so that address is known only after
    // the bind.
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
    // Each connection is closed before the socket it was opened on is freed.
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
        // Drains the socket until a read returns nothing, and keeps the highest result. A 2, which
        // the callers wait for, is therefore not hidden by a lower result from a later packet; an
        // empty socket gives 0.
        int result = 0;
        for (int n; (n = NetConn_Read(sockets[i], packet, sizeof(packet), &from)) > 0;)
            result = std::max(result, NetConn_ProcessPacket(conns[i], packet, n, PROTOCOL_TOLVA, 10));
        return result;
    }
};

// Side 0 queues one message and sends once. After that the loop only pumps the two sides, so the
// remaining fragments and the acks all come out of packet processing.
void BM_ReliableMessage(benchmark::State &state, const char *address)
{
    bench_pair_t pair(address);
    std::vector<unsigned char> message(RELIABLE_BYTES, 0x5A);
    // An empty unreliable part, so the packets carry only the reliable message.
    msgbuffer_t none{};
    for (auto _ : state) {
        SZ_Write(&pair.conns[0]->message, message.data(), RELIABLE_BYTES);
        NetConn_SendUnreliableMessage(pair.conns[0], &none, PROTOCOL_TOLVA, 1000000000, 1000000, 0);
        bool arrived = false;
        // Waits for two things: the receiver has the whole message, and the sender has nothing
        // left outstanding. Leaving on the first alone would queue the next message while this one
        // was still being acknowledged.
        while (!arrived || pair.conns[0]->sendMessageLength) {
            // Pump must stand before the flag. With the operands swapped, the short circuit would
            // stop reading side 1 once the message had arrived, though side 0 might still be
            // waiting for an answer.
            arrived = pair.Pump(1) == 2 || arrived;
            pair.Pump(0);
        }
    }
    state.SetBytesProcessed(state.iterations() * RELIABLE_BYTES);
}

// One packet is in flight at a time: the next is sent only after side 1 has reported the last one
// with a result of 2.
void BM_UnreliablePackets(benchmark::State &state, const char *address)
{
    bench_pair_t pair(address);
    std::vector<unsigned char> data(UNRELIABLE_BYTES, 0x33);
    // Wraps the vector rather than copying it; cursize equals maxsize, so the buffer counts as
    // already full and is sent whole each pass.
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
        // The addresses start zeroed, so bind sees port 0 and the system picks one; getsockname
        // then writes the chosen port back, which Send needs to reach the other side.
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
    // The destination is the other index: 1 - 0 = 1 and 1 - 1 = 0.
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

// The floor for BM_ReliableMessage: the same datagram sizes in the same lockstep, with no
// connection logic.
void BM_BareStopAndWait(benchmark::State &state)
{
    bare_pair_t pair;
    unsigned char fragment[MAX_PACKETFRAGMENT + NET_HEADERSIZE] = {};
    unsigned char ack[NET_HEADERSIZE] = {};
    unsigned char buffer[2048];
    for (auto _ : state) {
        // 65,536 / 1,024 gives 64 rounds, each a 1,032-byte fragment one way and an 8-byte ack
        // back.
        for (int sent = 0; sent < RELIABLE_BYTES; sent += MAX_PACKETFRAGMENT) {
            pair.Send(0, fragment, sizeof(fragment));
            pair.Receive(1, buffer, sizeof(buffer));
            pair.Send(1, ack, sizeof(ack));
            pair.Receive(0, buffer, sizeof(buffer));
        }
    }
    // Counts payload without headers, as BM_ReliableMessage does, so the two rates compare
    // directly.
    state.SetBytesProcessed(state.iterations() * RELIABLE_BYTES);
}

void BM_BareDatagrams(benchmark::State &state)
{
    bare_pair_t pair;
    // 1,400 bytes of payload plus the 8-byte header make 1,408 bytes on the wire.
    unsigned char datagram[UNRELIABLE_BYTES + NET_HEADERSIZE] = {};
    unsigned char buffer[2048];
    for (auto _ : state) {
        pair.Send(0, datagram, sizeof(datagram));
        pair.Receive(1, buffer, sizeof(buffer));
    }
    state.SetItemsProcessed(state.iterations());
}

constexpr int INTAKE_REQUESTS = 10000;
using intake_clock = std::chrono::steady_clock;

sockaddr_in Intake_Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(port));
    return address;
}

int Intake_Socket(sockaddr_in *bound)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = Intake_Loopback(0);
    bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof(any));
    socklen_t length = sizeof(*bound);
    getsockname(fd, reinterpret_cast<sockaddr *>(bound), &length);
    return fd;
}

// Waits up to 1,000 ms for something to read; false means a timeout or a poll error.
bool Intake_Wait(int fd)
{
    pollfd wait{fd, POLLIN, 0};
    return poll(&wait, 1, 1000) > 0;
}

// Request i: getchallenge and getstatus in turn.
const std::string &Intake_Request(int i)
{
    // The hex escape stops at the g only because g is not a hex digit. A word starting with a to f
    // would be swallowed by the escape, so it would need a split literal.
    static const std::string requests[2] = {"\xFF\xFF\xFF\xFFgetchallenge", "\xFF\xFF\xFF\xFFgetstatus bench"};
    return requests[i % 2];
}

// Seconds for the server to answer every request, one at a time.
double Intake_ServerSeconds(int client, const sockaddr_in &server)
{
    char reply[4096];
    const auto start = intake_clock::now();
    for (int i = 0; i < INTAKE_REQUESTS; ++i) {
        const std::string &request = Intake_Request(i);
        sendto(client, request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&server), sizeof(server));
        // The server is run at least once before the reply is looked for, and the receive does not
        // block, since this one thread plays both client and server. The loop ends only when a
        // reply arrives.
        do
            NetConn_ServerParsePacket();
        while (recv(client, reply, sizeof(reply), MSG_DONTWAIT) <= 0);
    }
    return std::chrono::duration<double>(intake_clock::now() - start).count();
}

// Seconds for a bare echo to send every request back.
double Intake_EchoSeconds(int client, int echo, const sockaddr_in &echoaddress)
{
    char buffer[4096];
    const auto start = intake_clock::now();
    for (int i = 0; i < INTAKE_REQUESTS; ++i) {
        const std::string &request = Intake_Request(i);
        sendto(client, request.data(), request.size(), 0, reinterpret_cast<const sockaddr *>(&echoaddress),
               sizeof(echoaddress));
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        // Each leg costs a poll and a blocking receive, on the echo socket first and then on the
        // client's.
        Intake_Wait(echo);
        const ssize_t n = recvfrom(echo, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from), &length);
        sendto(echo, buffer, std::size_t(n), 0, reinterpret_cast<sockaddr *>(&from), length);
        Intake_Wait(client);
        benchmark::DoNotOptimize(recv(client, buffer, sizeof(buffer), 0));
    }
    return std::chrono::duration<double>(intake_clock::now() - start).count();
}

void BM_ConnectionlessIntakeBesideEcho(benchmark::State &state)
{
    // A running server as the intake sees one: active, one free slot, its ports open.
    NetBench_Init();
    // Static, because the global server state points at it; the assignment below clears what an
    // earlier run left.
    static server_client_t slot;
    slot = {};
    svs.clients = &slot;
    svs.maxclients = 1;
    sv.active = true;
    Cvar_SetQuick(&net_address, "127.0.0.1");
    // Gives a port from 30000 to 49999 that depends on the process: id 12345 gives 42345. Two
    // processes running at once are thus unlikely to ask for the same one.
    Cvar_SetValueQuick(&port, float(30000 + getpid() % 20000));
    // All requests come from one address in quick succession, and Intake_ServerSeconds waits for
    // an answer to each, so flood blocking has to be off.
    for (cvar_t *var : {&net_challengefloodblockingtimeout, &net_getstatusfloodblockingtimeout})
        Cvar_SetValueQuick(var, 0);
    host.realtime = 100;
    NetConn_OpenServerPorts(1);
    sockaddr_in clientaddress{}, echoaddress{};
    const int client = Intake_Socket(&clientaddress), echo = Intake_Socket(&echoaddress);
    const sockaddr_in serveraddress = Intake_Loopback(port.integer);
    double intake = 0, bare = 0;
    for (auto _ : state) {
        // Both sides run within the same pass, so they meet much the same machine load.
        intake += Intake_ServerSeconds(client, serveraddress);
        bare += Intake_EchoSeconds(client, echo, echoaddress);
    }
    close(client);
    close(echo);
    // Puts the global server state back to idle, so that benchmarks run later do not see an active
    // server or the slot.
    NetConn_CloseServerPorts();
    sv.active = false;
    svs.clients = nullptr;
    svs.maxclients = 0;
    const double requests = double(INTAKE_REQUESTS) * double(state.iterations());
    state.counters["intake_requests_per_s"] = requests / intake;
    state.counters["echo_requests_per_s"] = requests / bare;
    // A value of 2 means the intake takes twice as long as the echo for the same requests.
    state.counters["intake_time_per_echo"] = intake / bare;
    state.SetLabel("10,000 getchallenge and getstatus requests from 127.0.0.1");
}

// The address string alone picks the transport; the port of 0 leaves the choice to the system.
BENCHMARK_CAPTURE(BM_ReliableMessage, udp, "127.0.0.1:0");
BENCHMARK_CAPTURE(BM_ReliableMessage, loopback, "local:0");
BENCHMARK(BM_BareStopAndWait);
BENCHMARK_CAPTURE(BM_UnreliablePackets, udp, "127.0.0.1:0");
BENCHMARK(BM_BareDatagrams);
// A single iteration is enough, since it already holds 10,000 round trips for each side.
BENCHMARK(BM_ConnectionlessIntakeBesideEcho)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
