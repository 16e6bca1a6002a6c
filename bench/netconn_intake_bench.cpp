// netconn_intake_bench.cpp - the server's connectionless intake answering
// getchallenge and getstatus requests from 127.0.0.1, beside a bare
// recvfrom/sendto echo of the same datagrams, in one run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/server_fixture.h"
#include "net/netconn.h"
#include "server/server.h"

namespace {

// An even number, so the alternating requests split into 5,000 of each kind.
constexpr int INTAKE_REQUESTS = 10000;
using intake_clock = std::chrono::steady_clock;

// Takes the port in host order; 0 leaves the choice to bind.
sockaddr_in Intake_Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(std::uint16_t(port));
    return address;
}

// The port is known only after the bind, so it is read back into bound for the caller. Closing the
// returned descriptor is the caller's task.
int Intake_Socket(sockaddr_in *bound)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = Intake_Loopback(0);
    bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof(any));
    socklen_t length = sizeof(*bound);
    getsockname(fd, reinterpret_cast<sockaddr *>(bound), &length);
    return fd;
}

// True once the socket is readable, false after 1,000 ms without data or on a poll error.
bool Intake_Wait(int fd)
{
    pollfd wait{fd, POLLIN, 0};
    return poll(&wait, 1, 1000) > 0;
}

// Request i: getchallenge and getstatus in turn.
const std::string &Intake_Request(int i)
{
    // Each literal relies on g not being a hex digit, which ends the last escape. Split the
    // literal before any word that starts with a to f.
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
        // Client and server share this thread, so the receive must not block: the server would
        // never get to run. Parsing and looking alternate until the reply is there, which makes an
        // answer to each request a precondition.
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
        // Holds the size of from going in and the length of the sender's address coming out; the
        // reply is sent back with it.
        socklen_t length = sizeof(from);
        Intake_Wait(echo);
        const ssize_t n = recvfrom(echo, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from), &length);
        sendto(echo, buffer, std::size_t(n), 0, reinterpret_cast<sockaddr *>(&from), length);
        Intake_Wait(client);
        benchmark::DoNotOptimize(recv(client, buffer, sizeof(buffer), 0));
    }
    return std::chrono::duration<double>(intake_clock::now() - start).count();
}

// Starts a real level through the fixture, then times the server and the echo with the same client
// socket. The fixture outlives both sockets and is freed on return, also on the early exit.
void BM_ConnectionlessIntakeBesideEcho(benchmark::State &state)
{
    // Built for each run and freed after it: the server holds one level at a time.
    const auto server = std::make_unique<serverfixture_t>();
    server->Command("map room");
    // Checked before any socket is opened: without a running level the wait for replies in
    // Intake_ServerSeconds might not end.
    if (!sv.active) {
        state.SkipWithError("the level did not start");
        return;
    }
    // With a timeout left in force, repeated requests from this single address could go unanswered
    // and stall the loop.
    for (cvar_t *var : {&net_challengefloodblockingtimeout, &net_getstatusfloodblockingtimeout})
        Cvar_SetValueQuick(var, 0);
    host.realtime = 100;
    sockaddr_in clientaddress{}, echoaddress{};
    const int client = Intake_Socket(&clientaddress), echo = Intake_Socket(&echoaddress);
    // Read after the level has started, so the requests go to the port setting then in force.
    const sockaddr_in serveraddress = Intake_Loopback(port.integer);
    double intake = 0, bare = 0;
    for (auto _ : state) {
        intake += Intake_ServerSeconds(client, serveraddress);
        bare += Intake_EchoSeconds(client, echo, echoaddress);
    }
    close(client);
    close(echo);
    // Requests sent to one side; both sides get the same number, so it cancels out of the time
    // ratio.
    const double requests = double(INTAKE_REQUESTS) * double(state.iterations());
    state.counters["intake_requests_per_s"] = requests / intake;
    state.counters["echo_requests_per_s"] = requests / bare;
    state.counters["intake_time_per_echo"] = intake / bare;
    state.SetLabel("10,000 getchallenge and getstatus requests from 127.0.0.1");
}
BENCHMARK(BM_ConnectionlessIntakeBesideEcho)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
