// net_fixture.h - the networking layer started as the host starts it, with the
// name resolver and the loopback clock put back after each case.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "net/netconn.h"
#include "net/netsock.h"

// Whether this machine can bind a UDP socket on [::1].
inline bool NetTest_HaveIPv6Loopback()
{
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

inline std::string NetTest_AddressText(const netaddress_t &address)
{
    char text[128];
    return NetSock_AddressToString(&address, text, sizeof(text), 1) ? text : "";
}

// Numeric texts only: no test resolves a name through the system.
inline int NetTest_NumericResolver(const char *host, int port, netaddress_t *address)
{
    *address = {};
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    if (inet_pton(AF_INET6, host, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        address->type = NETADDRESSTYPE_INET6;
        std::memcpy(address->sockaddr, &v6, sizeof(v6));
    } else if (inet_pton(AF_INET, host, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        address->type = NETADDRESSTYPE_INET4;
        std::memcpy(address->sockaddr, &v4, sizeof(v4));
    } else {
        return 0;
    }
    return NetSock_AddressSetPort(address, port);
}

// The address a socket is bound to, with the port the system chose.
inline netaddress_t NetTest_BoundAddress(netsocket_t *socket)
{
    netaddress_t address = *NetSock_SocketAddress(socket);
    if (address.type == NETADDRESSTYPE_INET4 || address.type == NETADDRESSTYPE_INET6) {
        std::uint16_t netport;
        std::memcpy(&netport, address.sockaddr + offsetof(sockaddr_in, sin_port), sizeof(netport));
        address.port = ntohs(netport);
    }
    return address;
}

class NetTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
    netsock_resolver_t saved_resolver = netsock_resolver;
    netsock_wallclock_t saved_wallclock = netsock_wallclock;
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        cls.state = CA_DISCONNECTED;
        Cvar_RegisterVariable(&cl_rate);
        Cvar_RegisterVariable(&cl_rate_burstsize);
        NetConn_Init();
        netsock_resolver = NetTest_NumericResolver;
    }
    void TearDown() override
    {
        netsock_resolver = saved_resolver;
        netsock_wallclock = saved_wallclock;
    }
};
