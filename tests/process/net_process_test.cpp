// net_process_test.cpp - the real tolva binary: the port and address switches,
// net_stats, and a dedicated host whose UDP log opens the server ports on the
// next free port and sends from it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "fixtures/loopback_udp.h"
#include "fixtures/process_fixture.h"

namespace {

using NetProcess = TolvaProcess;

TEST_F(NetProcess, PortAndAddressSwitches)
{
    // Each row runs its own process. All three port switches report themselves as -port, and with
    // both -udpport 2 and -port 1 the result is 1. A rejected value leaves the default: 70000 is
    // above 65535, so port stays 26000, and an address without its closing bracket leaves
    // net_address empty.
    const struct {
        std::vector<std::string> switches;
        const char *line;
        const char *port;                  // the value of port afterwards
        const char *address;               // the value of net_address afterwards
    } cases[] = {
        {{"-port", "27001"}, "-port option used, setting port cvar to 27001\n", "27001", ""},
        {{"-ipport", "27002"}, "-port option used, setting port cvar to 27002\n", "27002", ""},
        {{"-udpport", "27003"}, "-port option used, setting port cvar to 27003\n", "27003", ""},
        {{"-udpport", "2", "-port", "1"}, "-port option used, setting port cvar to 1\n", "1", ""},
        {{"-port", "70000"}, "-port option used, but 70000 is not a valid port number\n", "26000", ""},
        {{"-ip", "127.0.0.1"}, "-ip option used, setting net_address to \"127.0.0.1\"\n", "26000", "127.0.0.1"},
        {{"-ip", "[::1"}, "-ip option used, but unable to parse the address \"[::1\"\n", "26000", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.switches));
        std::vector<std::string> args = c.switches;
        // A variable's name without a value prints its current setting, which is read back below.
        args.insert(args.end(), {"+port", "+net_address", "+quit"});
        const process_result_t r = RunDedicated(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        // The quotes on both sides make the comparison exact, so an expected 1 is not satisfied by
        // 27001.
        EXPECT_NE(r.out.find("\"port\" is \"" + std::string(c.port) + "\""), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"net_address\" is \"" + std::string(c.address) + "\""), std::string::npos) << r.out;
    }
}

TEST_F(NetProcess, NetStatsWithoutConnectionsPrintsItsHeader)
{
    const process_result_t r = RunDedicated({"+net_stats", "+quit"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("connections                =\n"), std::string::npos) << r.out;
    // No connection may be listed below the header.
    EXPECT_EQ(r.out.find("address="), std::string::npos) << r.out;
}

TEST_F(NetProcess, UdpLogOpensTheNextFreePortAndSendsFromIt)
{
    // Stays in scope until the test ends, so the port is still occupied when the server tries it.
    const loopback_udp_t held;               // 127.0.0.1:P is taken
    const loopback_udp_t receiver;
    const std::string p = std::to_string(held.port);
    // If P is 40000, the server has to fail there and listen on 40001, so the test relies on that
    // next port being free.
    const std::string next = std::to_string(held.port + 1);
    // The port and address are set before the log destination, and quit is deferred so that the
    // host keeps running for a while and the log line can leave before it exits.
    const process_result_t r = RunDedicated({"-port", p, "+net_address", "127.0.0.1", "+log_dest_udp",
                                    "127.0.0.1:" + std::to_string(receiver.port), "+echo", "net-log-line", "+defer",
                                    "1", "quit"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Server using port " + p + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Server failed to open socket on address 127.0.0.1:" + p + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Server listening on address 127.0.0.1:" + next + "\n"), std::string::npos) << r.out;

    // The process has already ended, but datagrams it sent wait in the receiver's socket buffer.
    // The limit of 5000 milliseconds only matters when nothing arrived, and poll then returns 0.
    pollfd waiting = {.fd = receiver.fd, .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&waiting, 1, 5000), 1);
    bool seen = false;
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    // Drains the queue without blocking: once it is empty recvfrom returns -1 and the loop ends.
    // The call overwrites length with the size of the sender's address, so it is reset before each
    // further call.
    for (ssize_t n; (n = recvfrom(receiver.fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &length)) > 0;
         length = sizeof(from)) {
        // The source port shows that the log leaves through the socket the server opened, not
        // through one of its own.
        EXPECT_EQ(ntohs(from.sin_port), held.port + 1);
        // Four 0xff bytes come before the text. The n ends the last hex escape, as it is no hex
        // digit, and is the fifth byte compared.
        EXPECT_EQ(std::string(buffer, 5), "\xff\xff\xff\xffn");
        // Other log output may arrive in separate datagrams, so one of them carrying the line is
        // enough.
        seen = seen || std::string(buffer, std::size_t(n)).find("net-log-line") != std::string::npos;
    }
    EXPECT_TRUE(seen);
}

} // namespace
