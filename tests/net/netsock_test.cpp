// netsock_test.cpp - address parsing and printing, the name cache in front of
// the resolver, loopback sockets and their queue, and reads of UDP sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures/console_capture.h"
#include "fixtures/loopback_udp.h"
#include "net_fixture.h"

namespace {

// The test's resolver: numeric IPv4/IPv6 texts and "*.good" names (10.0.0.9)
// resolve; everything else fails. Every call is recorded.
std::vector<std::string> resolved_names;

int FakeResolve(const char *host, int port, netaddress_t *address)
{
    // Recorded before the outcome is known, so failed lookups are listed too. The cache test
    // depends on this to see that a remembered failure is not asked for again.
    resolved_names.emplace_back(host);
    *address = {};
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const std::string name = host;
    if (inet_pton(AF_INET6, host, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        address->type = NETADDRESSTYPE_INET6;
        std::memcpy(address->sockaddr, &v6, sizeof(v6));
    } else if (inet_pton(AF_INET, host, &v4.sin_addr) == 1 ||
               (name.size() > 5 && name.substr(name.size() - 5) == ".good" && inet_pton(AF_INET, "10.0.0.9", &v4.sin_addr) == 1)) {
        v4.sin_family = AF_INET;
        address->type = NETADDRESSTYPE_INET4;
        std::memcpy(address->sockaddr, &v4, sizeof(v4));
    } else {
        // The address stays zeroed here, with neither a type nor a port.
        return 0;
    }
    // The port goes in last because the setter needs the type: on an address without one it
    // returns 0, as AddressCompareAndPortAccessors checks.
    NetSock_AddressSetPort(address, port);
    return 1;
}

// SetUp does not put this back, so a test has to move it relative to its present value, as the
// loopback expiry test does with +=.
std::int64_t fake_wallclock = 1000000;
std::int64_t FakeWallClock()
{
    return fake_wallclock;
}

// Each test runs with the module's resolver and wall clock pointing at the fakes above. The list
// of recorded names is a global, so it is emptied here to keep one test's lookups out of the next.
class NetSock : public NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        netsock_resolver = FakeResolve;
        netsock_wallclock = FakeWallClock;
        resolved_names.clear();
    }
};

// Parses a text and gives back its printed form, so that tests can compare whole addresses as
// strings. A refusal gives "" and sets *ok to false; ok must not be null.
std::string Parse(const char *text, int defaultport, bool *ok)
{
    netaddress_t address;
    *ok = NetSock_AddressFromString(&address, text, defaultport) != 0;
    // Printed only on success, since the local address is not initialised before the call.
    return *ok ? NetTest_AddressText(address) : "";
}

TEST_F(NetSock, AddressFromStringSplitsHostAndPortAndChoosesTheReading)
{
    const struct {
        const char *text;
        const char *result;                // "" refused
        const char *lookedup;              // the name given to the resolver, or null when none
    } cases[] = {
        {"[::3]:27000", "[0:0:0:0:0:0:0:3]:27000", "::3"},
        {"[::2]", "[0:0:0:0:0:0:0:2]:26000", "::2"},
        {"[::3]x", "", nullptr},
        {"[::3", "", nullptr},
        {"fe80::3", "[fe80:0:0:0:0:0:0:3]:26000", "fe80::3"},
        {"10.1.2.3:0", "10.1.2.3:26000", nullptr},
        {"10.1.2.3:abc", "10.1.2.3:26000", nullptr},
        {"10.1.2.3:99", "10.1.2.3:99", nullptr},
        {"2001:db8::5:1", "[2001:db8:0:0:0:0:5:1]:26000", "2001:db8::5:1"},   // host:1:2 is a bare IPv6 literal
        {"local:5", "local:5", nullptr},
        {"local", "local:26000", nullptr},
        {"localhost.good", "10.0.0.9:26000", "localhost.good"},
        {"1.2.3.256", "", "1.2.3.256"},    // not a dotted quad: looked up, and our resolver fails it
        {"7", "7.0.0.0:26000", nullptr},
        {"10.1", "10.1.0.0:26000", nullptr},
        {"3com.good", "10.0.0.9:26000", "3com.good"},   // only beginning with a digit: a name
        {"1.2.3.4.5", "", "1.2.3.4.5"},
        {"", "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Emptied for each row, so the check below sees this row's lookups alone. The rows also
        // ask for different names, because a repeated one could be answered by the cache and leave
        // the list empty.
        resolved_names.clear();
        bool ok;
        EXPECT_EQ(Parse(c.text, 26000, &ok), c.result);
        // An empty expected text stands for a refusal, so its first character decides which flag
        // is wanted.
        EXPECT_EQ(ok, *c.result != 0);
        // The whole list is compared, so a needless lookup fails a row just as a missing or second
        // one does.
        EXPECT_EQ(resolved_names, c.lookedup ? std::vector<std::string>{c.lookedup} : std::vector<std::string>{});
    }
    netaddress_t address;
    EXPECT_EQ(NetSock_AddressFromString(&address, nullptr, 1), 0);
}

TEST_F(NetSock, NameCacheRemembersSuccessAndFailureForTwelveHoursInARingOf64)
{
    bool ok;
    EXPECT_EQ(Parse("cache-a.good:5", 0, &ok), "10.0.0.9:5");
    EXPECT_EQ(Parse("cache-a.good:6", 0, &ok), "10.0.0.9:6");   // cached, with the new port
    EXPECT_EQ(Parse("cache-fail.bad", 1, &ok), "");
    EXPECT_EQ(Parse("cache-fail.bad", 1, &ok), "");
    // Four parses made two lookups: the cache is keyed by the name without its port, and a failure
    // is kept like a success.
    EXPECT_EQ(resolved_names, (std::vector<std::string>{"cache-a.good", "cache-fail.bad"}));

    // One second short of the lifetime the entry still answers. One more second brings its age to
    // exactly the lifetime, which already counts as expired. The hit in between did not renew the
    // entry, or the third lookup would not happen.
    host.realtime += NETSOCK_NAMECACHE_SECONDS - 1;
    Parse("cache-fail.bad", 1, &ok);
    EXPECT_EQ(resolved_names.size(), 2u);
    host.realtime += 1;                    // now expired: looked up again
    Parse("cache-fail.bad", 1, &ok);
    EXPECT_EQ(resolved_names.size(), 3u);

    // 64 fresh names fill the ring; the 65th overwrites the oldest slot.
    for (int i = 0; i <= NETSOCK_NAMECACHE_SIZE; i++)
        Parse(("ring" + std::to_string(i) + ".good").c_str(), 1, &ok);
    // Drops the lookups made while filling the ring, which ran from ring0 to ring64, 65 names in
    // all.
    resolved_names.clear();
    // ring64 took the slot of ring0, so ring2 must still be held. It is asked for before ring0,
    // whose new lookup stores an entry again and overwrites another slot.
    Parse("ring2.good", 1, &ok);
    EXPECT_TRUE(resolved_names.empty());
    Parse("ring0.good", 1, &ok);
    EXPECT_EQ(resolved_names, std::vector<std::string>{"ring0.good"});
}

TEST_F(NetSock, AddressToStringPrintsEightGroupsAndRefusesSmallBuffers)
{
    netaddress_t loop, v4, v6;
    NetSock_AddressFromType(&loop, NETADDRESSTYPE_LOOP, 65535);
    ASSERT_TRUE(NetSock_AddressFromString(&v4, "255.255.255.255:65535", 0));
    ASSERT_TRUE(NetSock_AddressFromString(&v6, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535", 0));
    const struct {
        const netaddress_t *address;
        int withport;
        // The smallest buffer size accepted. For local and IPv4 addresses it is the text and its
        // terminator, such as 21 + 1 = 22. For IPv6 it is larger than the text: 80 for 39
        // characters, so a buffer of 79 is refused although the text would fit.
        int need;
        const char *text;
    } cases[] = {
        {&loop, 0, 6, "local"},
        {&loop, 1, 12, "local:65535"},
        {&v4, 0, 16, "255.255.255.255"},
        {&v4, 1, 22, "255.255.255.255:65535"},
        {&v6, 0, 80, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {&v6, 1, 88, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char text[128];
        // Filled with 'x' so that the empty string found after a refusal must have been written by
        // the call.
        std::memset(text, 'x', sizeof(text));
        EXPECT_EQ(NetSock_AddressToString(c.address, text, c.need - 1, c.withport), 0);
        EXPECT_STREQ(text, "");
        EXPECT_EQ(NetSock_AddressToString(c.address, text, c.need, c.withport), 1);
        EXPECT_STREQ(text, c.text);
    }
    char text[128];
    const netaddress_t none{};
    // An address without a type, a null address and a size of 0 are all refused with 0; at size 0
    // there is no room even for a terminator.
    EXPECT_EQ(NetSock_AddressToString(&none, text, sizeof(text), 1), 0);
    EXPECT_EQ(NetSock_AddressToString(nullptr, text, sizeof(text), 1), 0);
    EXPECT_EQ(NetSock_AddressToString(&v4, text, 0, 1), 0);
}

TEST_F(NetSock, AddressCompareAndPortAccessors)
{
    netaddress_t a, b, c, d, l1, l2;
    NetSock_AddressFromString(&a, "10.0.0.1:5", 0);
    NetSock_AddressFromString(&b, "10.0.0.1:6", 0);
    NetSock_AddressFromString(&c, "10.0.0.2:5", 0);
    NetSock_AddressFromString(&d, "[::a]:5", 0);
    NetSock_AddressFromString(&l1, "local:1", 0);
    NetSock_AddressFromString(&l2, "local:2", 0);
    // The result is not an ordering: 0 means the same host and port, -1 that only the port
    // differs, and 1 any other difference, including another type or a null address.
    EXPECT_EQ(NetSock_AddressCompare(&a, &a), 0);
    EXPECT_EQ(NetSock_AddressCompare(&a, &b), -1);
    EXPECT_EQ(NetSock_AddressCompare(&a, &c), 1);
    EXPECT_EQ(NetSock_AddressCompare(&a, &d), 1);
    // Loopback addresses differ by port alone, so two of them give -1 rather than 1.
    EXPECT_EQ(NetSock_AddressCompare(&l1, &l2), -1);
    EXPECT_EQ(NetSock_AddressCompare(&a, nullptr), 1);
    EXPECT_EQ(NetSock_AddressGetPort(nullptr), -1);
    EXPECT_EQ(NetSock_AddressGetType(nullptr), NETADDRESSTYPE_NONE);
    ASSERT_EQ(NetSock_AddressSetPort(&a, 6), 1);
    EXPECT_EQ(NetSock_AddressCompare(&a, &b), 0);   // the network-order port moved too
    netaddress_t none{};
    EXPECT_EQ(NetSock_AddressSetPort(&none, 6), 0);
}

// Two loopback sockets opened with port 0, which leaves the choice of port to the module, together
// with the addresses to reach them.
struct loopback_pair_t {
    netsocket_t *a = nullptr;
    netsocket_t *b = nullptr;
    netaddress_t to_a, to_b;

    loopback_pair_t()
    {
        netaddress_t any;
        NetSock_AddressFromType(&any, NETADDRESSTYPE_LOOP, 0);
        a = NetSock_OpenSocket_Connectionless(&any);
        b = NetSock_OpenSocket_Connectionless(&any);
        // Copied rather than pointed to, so that the address outlives its socket: the port test
        // frees a and then opens a new socket on to_a.
        to_a = *NetSock_SocketAddress(a);
        to_b = *NetSock_SocketAddress(b);
    }
};

// Sends the characters without a terminator and passes on the result of NetSock_Write: the number
// of bytes taken, or -1 when refused.
int Send(netsocket_t *from, const std::string &text, const netaddress_t &to)
{
    return NetSock_Write(from, reinterpret_cast<const unsigned char *>(text.data()), int(text.size()), &to);
}

// Reads one datagram as a string. Both "nothing waits" (0) and "discarded" (-1) come back as "",
// so a test that has to tell them apart passes result. The size must not exceed the 256 bytes of
// the local buffer.
std::string Receive(netsocket_t *socket, int size = 64, int *result = nullptr, netaddress_t *from = nullptr)
{
    unsigned char buffer[256];
    netaddress_t sender;
    const int n = NetSock_Read(socket, buffer, size, from ? from : &sender);
    if (result)
        *result = n;
    return n > 0 ? std::string(reinterpret_cast<char *>(buffer), std::size_t(n)) : "";
}

TEST_F(NetSock, LoopbackSocketsChoosePortsAndDeliverOneDatagramPerRead)
{
    loopback_pair_t p;
    ASSERT_NE(p.a, nullptr);
    ASSERT_NE(p.b, nullptr);
    EXPECT_EQ(p.to_a.port, 1024);
    EXPECT_EQ(p.to_b.port, 1025);
    EXPECT_EQ(NetSock_OpenSocket_Connectionless(&p.to_a), nullptr);   // port taken

    EXPECT_EQ(Send(p.a, "one", p.to_b), 3);
    EXPECT_EQ(Send(p.a, "two", p.to_b), 3);
    netaddress_t from;
    int n;
    EXPECT_EQ(Receive(p.b, 64, &n, &from), "one");
    EXPECT_EQ(from.type, NETADDRESSTYPE_LOOP);
    EXPECT_EQ(from.port, 1024);
    EXPECT_EQ(Receive(p.a, 64, &n), "");   // not for a
    EXPECT_EQ(n, 0);
    EXPECT_EQ(Receive(p.b), "two");
    EXPECT_EQ(Receive(p.b, 64, &n), "");
    EXPECT_EQ(n, 0);

    // Eight bytes meet a buffer of four in the read below. Loopback does not cut a datagram: the
    // read gives -1 and drops it, so the one after it is next in line.
    EXPECT_EQ(Send(p.a, "too long", p.to_b), 8);
    EXPECT_EQ(Send(p.a, "next", p.to_b), 4);
    Receive(p.b, 4, &n);
    EXPECT_EQ(n, -1);                      // discarded unread
    EXPECT_EQ(Receive(p.b), "next");

    netaddress_t v4;
    NetSock_AddressFromString(&v4, "127.0.0.1:1", 0);
    EXPECT_EQ(Send(p.a, "x", v4), -1);     // another type
    EXPECT_EQ(Send(p.a, "", p.to_b), -1);
    // Freeing the socket releases port 1024, which was refused as taken earlier in this test.
    NetSock_FreeSocket(p.a);
    EXPECT_NE(p.a = NetSock_OpenSocket_Connectionless(&p.to_a), nullptr);   // free again
}

TEST_F(NetSock, LoopbackDatagramsExpireAndWaitForTheLocalPing)
{
    loopback_pair_t p;
    Send(p.a, "old", p.to_b);
    Send(p.a, "other", p.to_a);
    // "old" and "other" are now exactly one lifetime old and "new" starts at age 0. The single
    // step after it puts the first two over the limit and leaves "new" at age 1.
    fake_wallclock += NETSOCK_LOOPBACK_LIFETIME;
    Send(p.a, "new", p.to_b);
    fake_wallclock += 1;                   // "old" and "other" are now past their second
    EXPECT_EQ(Receive(p.b), "new");
    EXPECT_EQ(Receive(p.a), "");           // "other" was freed by b's read

    // Half the ping delays a datagram on its one way: 100 ms / 2 = 50 ms, so one sent at 50 is
    // held at 50.049 and handed out at 50.051. This delay runs on host.realtime, while expiry runs
    // on the wall clock, which stands still here.
    Cvar_SetQuick(&cl_netlocalping, "100");
    host.realtime = 50;
    Send(p.a, "late", p.to_b);
    host.realtime = 50.049;
    EXPECT_EQ(Receive(p.b), "");
    host.realtime = 50.051;
    EXPECT_EQ(Receive(p.b), "late");
}

TEST_F(NetSock, UdpReadSkipsEmptyDatagramsAndReportsTheSender)
{
    netaddress_t bind_to;
    // Port 0 asks the system for a free port, so the test cannot collide with a port in use.
    ASSERT_TRUE(NetSock_AddressFromString(&bind_to, "127.0.0.1:0", 0));
    netsocket_t *s = NetSock_OpenSocket_Connectionless(&bind_to);
    ASSERT_NE(s, nullptr);
    sockaddr_in bound;
    std::memcpy(&bound, NetSock_SocketAddress(s)->sockaddr, sizeof(bound));
    ASSERT_NE(bound.sin_port, 0);          // refreshed from the system
    // The record tells the port the system chose, in its field and its text.
    EXPECT_EQ(NetSock_AddressGetPort(NetSock_SocketAddress(s)), ntohs(bound.sin_port));
    EXPECT_EQ(NetTest_AddressText(*NetSock_SocketAddress(s)), "127.0.0.1:" + std::to_string(ntohs(bound.sin_port)));

    const loopback_udp_t sender;
    // An empty datagram is valid in UDP, but a read result of 0 means that nothing waits. The
    // reader therefore has to pass over it and go on to "xy" in the same call.
    sendto(sender.fd, "", 0, 0, reinterpret_cast<sockaddr *>(&bound), sizeof(bound));
    sendto(sender.fd, "xy", 2, 0, reinterpret_cast<sockaddr *>(&bound), sizeof(bound));
    usleep(20000);
    netaddress_t from;
    int n;
    EXPECT_EQ(Receive(s, 64, &n, &from), "xy");
    EXPECT_EQ(from.port, sender.port);
    EXPECT_EQ(NetTest_AddressText(from), "127.0.0.1:" + std::to_string(sender.port));
    Receive(s, 64, &n);
    EXPECT_EQ(n, 0);
}

// A batch's reads hand out what waits at a socket in its order, each from its
// sender: empty datagrams passed over, the largest datagram whole, a long one cut to
// the reader's buffer, and a second socket read meanwhile gets its own.
TEST_F(NetSock, UdpReadsHandOutEveryWaitingDatagramInOrder)
{
    netaddress_t bind_to;
    ASSERT_TRUE(NetSock_AddressFromString(&bind_to, "127.0.0.1:0", 0));
    netsocket_t *s = NetSock_OpenSocket_Connectionless(&bind_to);
    netsocket_t *other = NetSock_OpenSocket_Connectionless(&bind_to);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(other, nullptr);
    // 4 MiB are asked for because all 80 datagrams, one of them 65,507 bytes long, are sent before
    // the first is read.
    const int room = 4 << 20;
    setsockopt(s->descriptor, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    sockaddr_in to, to_other;
    std::memcpy(&to, NetSock_SocketAddress(s)->sockaddr, sizeof(to));
    std::memcpy(&to_other, NetSock_SocketAddress(other)->sockaddr, sizeof(to_other));

    constexpr int count = 80, largest = 40, cut = 50;
    const loopback_udp_t senders[2];
    std::vector<std::string> sent;
    for (int i = 0; i < count; i++) {
        // Every tenth datagram from 3 on is empty. The others have 5 to 304 bytes, for example 5 +
        // 325 % 300 = 30 for i = 25, so the four digits written over their start always fit.
        // 65,507 is the most UDP carries over IPv4: 65,535 less 20 bytes of IP header and 8 of UDP
        // header.
        std::string datagram = i % 10 == 3 ? "" : std::string(std::size_t(i == largest ? 65507 : 5 + i * 13 % 300), char('a' + i % 26));
        if (!datagram.empty())
            datagram.replace(0, 4, std::to_string(1000 + i));
        sendto(senders[i % 2].fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        sent.push_back(datagram);
    }
    sendto(senders[0].fd, "own", 3, 0, reinterpret_cast<sockaddr *>(&to_other), sizeof(to_other));
    usleep(20000);

    std::vector<unsigned char> buffer(65536);
    // The scope lasts to the end of the test, so both sockets are also freed inside the batch.
    const netsock_batch_scope_t batch;
    for (int i = 0; i < count; i++) {
        if (sent[std::size_t(i)].empty())
            continue;
        SCOPED_TRACE(i);
        // Datagram 50 has 5 + 650 % 300 = 55 bytes and is read into 16. A UDP read returns the
        // first 16, unlike the loopback read, which gives -1.
        const std::size_t wanted = i == cut ? 16 : sent[std::size_t(i)].size();
        netaddress_t from;
        const int n = NetSock_Read(s, buffer.data(), i == cut ? 16 : int(buffer.size()), &from);
        ASSERT_EQ(n, int(wanted));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.data()), wanted), sent[std::size_t(i)].substr(0, wanted));
        EXPECT_EQ(from.port, senders[i % 2].port);
        // At this point s still has most of its datagrams waiting, so reading the other socket
        // must neither take from them nor change their order.
        if (i == 1) {
            EXPECT_EQ(Receive(other), "own");
        }
    }
    int n;
    Receive(s, 64, &n);
    EXPECT_EQ(n, 0);
    Receive(other, 64, &n);
    EXPECT_EQ(n, 0);
    NetSock_FreeSocket(other);
    NetSock_FreeSocket(s);
}

// The datagrams waiting at the receiver, in their order.
void DrainUdp(const loopback_udp_t &receiver, std::vector<std::string> *got)
{
    // Larger than any UDP datagram, so nothing is cut. The loop below accepts a length of 0 and
    // ends on the -1 that recv gives once nothing waits.
    static char buffer[70000];
    for (ssize_t n; (n = recv(receiver.fd, buffer, sizeof(buffer), MSG_DONTWAIT)) >= 0;)
        got->emplace_back(buffer, std::size_t(n));
}

// A batch holds what it is given until it ends or is full (by count or by
// bytes), then sends it in order: across two sockets, for a socket freed
// inside it, and past a datagram the system refuses, which is reported.
TEST_F(NetSock, BatchedDatagramsArriveInTheirOrder)
{
    const loopback_udp_t receiver(true);
    const int room = 4 << 20;             // the whole batch may wait at the receiver at once
    setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    netaddress_t bind_to, to;
    ASSERT_TRUE(NetSock_AddressFromString(&bind_to, "127.0.0.1:0", 0));
    ASSERT_TRUE(NetSock_AddressFromString(&to, ("127.0.0.1:" + std::to_string(receiver.port)).c_str(), 0));
    netsocket_t *sockets[2] = {NetSock_OpenSocket_Connectionless(&bind_to), NetSock_OpenSocket_Connectionless(&bind_to)};
    ASSERT_NE(sockets[0], nullptr);
    ASSERT_NE(sockets[1], nullptr);

    std::vector<std::string> sent, got;
    // The full size is expected back even for the datagram that is refused later, since a batch
    // only accepts it here and sends afterwards. With arrives false it is left out of the list
    // compared at the end.
    const auto write = [&](netsocket_t *socket, std::string datagram, bool arrives) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(datagram.data());
        EXPECT_EQ(NetSock_Write(socket, bytes, int(datagram.size()), &to), int(datagram.size()));
        if (arrives)
            sent.push_back(std::move(datagram));
    };
    // Needs a size of at least 4, so that the number replaces existing characters and the length
    // stays as asked.
    const auto numbered = [](int i, std::size_t size) {
        std::string datagram(size, char('a' + i % 26));
        datagram.replace(0, 4, std::to_string(1000 + i));
        return datagram;
    };
    NetSock_BeginBatch();
    for (int i = 0; i < 5; i++)
        write(sockets[0], numbered(i, 100), true);
    // Time enough for the five to arrive had they been sent at once; without it an empty receiver
    // would prove little.
    usleep(20000);
    DrainUdp(receiver, &got);
    EXPECT_TRUE(got.empty());              // held by the batch
    const std::string printed = Capture_Printed([&] {
        for (int i = 5; i < 300; i++) {
            if (i == 150)                  // past the largest UDP datagram: refused at the send
                write(sockets[0], std::string(66000, 'x'), false);
            // 203 / 3 = 67 is odd, so 201 and 202 went to sockets[1]. From here both entries name
            // the same socket, which is why the test frees only sockets[0] at its end.
            if (i == 203) {                // freed with two datagrams queued: they go first
                NetSock_FreeSocket(sockets[1]);
                sockets[1] = sockets[0];
            }
            // Runs of three per socket; sizes of 4 to 5,000 bytes fill the batch's bytes before its count at times.
            write(sockets[(i / 3) % 2], numbered(i, std::size_t(4 + (i * 977) % 4997)), true);
            // Takes what full batches have already sent, so that it does not pile up in the
            // receive buffer.
            DrainUdp(receiver, &got);
        }
        // Ended inside the capture, because whatever is still held is sent here and an error would
        // be printed at this moment.
        NetSock_EndBatch();
    });
    usleep(20000);
    DrainUdp(receiver, &got);
    EXPECT_EQ(printed, "NetSock_Write: sendto returned error: Message too long\n");
    // Stops the test on a lost or extra datagram, before the loop below indexes both lists by the
    // same number.
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); i++)
        ASSERT_EQ(got[i], sent[i]) << "datagram " << i;
    NetSock_FreeSocket(sockets[0]);
}

} // namespace
