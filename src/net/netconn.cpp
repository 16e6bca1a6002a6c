// netconn.cpp - address parsing, the client and server UDP sockets and the
// connection records. No connection protocol runs yet: packets that arrive
// are read and dropped, so that a wait on the sockets does not wake for them again.
#include "net/netconn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "core/console.h"
#include "core/zone.h"

static_assert(sizeof(sockaddr_in6) <= sizeof(netaddress_t::sockaddr));

struct netsocket_t {
    netaddress_t address;                  // the address it is bound to
    int descriptor = -1;
};

// One IPv4 and one IPv6 socket per side.
constexpr int NETCONN_MAXSOCKETS = 2;

struct netconn_socketset_t {
    netsocket_t sockets[NETCONN_MAXSOCKETS];
    int count = 0;
};

static constinit netconn_socketset_t netconn_client;
static constinit netconn_socketset_t netconn_server;

static constinit mempool_t *netconn_mempool = nullptr;
constinit netconn_t *netconn_list = nullptr;
constinit netconn_extresponses_t net_extresponses_client;
constinit netconn_extresponses_t net_extresponses_server;

constinit cvar_t hostname = {CVAR_SAVE, "hostname", "UNNAMED", "server message to show in server browser"};
constinit cvar_t port = {0, "port", "26000", "server port for players to connect to"};
constinit cvar_t sv_public = {0, "sv_public", "0",
    "1: the server is announced to the master servers; -1 answers no queries from the network, "
    "-2 also refuses connections, -3 also ignores challenges"};
constinit cvar_t net_slist_favorites = {CVAR_SAVE, "net_slist_favorites", "",
    "server addresses the server browser lists as favourites"};

static int NetSock_Family(int type)
{
    return type == NETADDRESSTYPE_INET4 ? AF_INET : AF_INET6;
}

static socklen_t NetSock_AddressLength(const netaddress_t *address)
{
    return address->type == NETADDRESSTYPE_INET4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// The family and the port share their places in both forms, so one write serves both.
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
static_assert(offsetof(sockaddr_in, sin_family) == offsetof(sockaddr_in6, sin6_family));

static void NetSock_SetPort(netaddress_t *address, int port)
{
    address->port = port;
    const std::uint16_t netport = htons(std::uint16_t(port));
    std::memcpy(address->sockaddr + offsetof(sockaddr_in, sin_port), &netport, sizeof(netport));
}

// The any-address of the family with the port.
static void NetSock_AddressFromType(netaddress_t *address, int type, int port)
{
    *address = {};
    address->type = type;
    const sa_family_t family = sa_family_t(NetSock_Family(type));
    std::memcpy(address->sockaddr + offsetof(sockaddr_in, sin_family), &family, sizeof(family));
    NetSock_SetPort(address, port);
}

static bool NetSock_Resolve(netaddress_t *address, const char *host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return false;
    bool ok = false;
    for (const addrinfo *a = found; a && !ok; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        address->type = a->ai_family == AF_INET ? NETADDRESSTYPE_INET4 : NETADDRESSTYPE_INET6;
        std::memcpy(address->sockaddr, a->ai_addr, a->ai_addrlen);
        NetSock_SetPort(address, port);
        ok = true;
    }
    freeaddrinfo(found);
    return ok;
}

bool NetSock_AddressFromString(netaddress_t *address, const char *text, int defaultport)
{
    *address = {};
    if (!text || !*text)
        return false;
    char host[128];
    const char *porttext = nullptr;
    bool lookuponly = false;               // bracketed or bare IPv6: no dotted-quad reading
    const char *colon = std::strchr(text, ':');
    std::size_t hostlen;
    if (text[0] == '[') {
        const char *close = std::strchr(text, ']');
        if (!close || (close[1] && close[1] != ':'))
            return false;
        ++text;
        hostlen = std::size_t(close - text);
        if (close[1])
            porttext = close + 2;
        lookuponly = true;
    } else if (colon && !std::strchr(colon + 1, ':')) {
        hostlen = std::size_t(colon - text);
        porttext = colon + 1;
    } else {
        hostlen = std::strlen(text);
        lookuponly = colon != nullptr;
    }
    if (hostlen > sizeof(host) - 1)
        hostlen = sizeof(host) - 1;
    std::memcpy(host, text, hostlen);
    host[hostlen] = 0;
    int port = porttext ? std::atoi(porttext) : 0;
    if (port == 0)
        port = defaultport;

    if (!std::strcmp(host, "local")) {
        address->type = NETADDRESSTYPE_LOOP;
        address->port = port;
        return true;
    }
    if (!lookuponly) {
        unsigned d[4] = {};
        const int n = std::sscanf(host, "%u.%u.%u.%u", &d[0], &d[1], &d[2], &d[3]);
        if (n >= 1 && d[0] < 256 && d[1] < 256 && d[2] < 256 && d[3] < 256) {
            NetSock_AddressFromType(address, NETADDRESSTYPE_INET4, port);
            const std::uint32_t ip = htonl(d[0] << 24 | d[1] << 16 | d[2] << 8 | d[3]);
            std::memcpy(address->sockaddr + offsetof(sockaddr_in, sin_addr), &ip, sizeof(ip));
            return true;
        }
    }
    return NetSock_Resolve(address, host, port);
}

static bool NetConn_OpenSocket(netconn_socketset_t *set, int type, int port)
{
    netsocket_t &s = set->sockets[set->count];
    NetSock_AddressFromType(&s.address, type, port);
    s.descriptor = socket(NetSock_Family(type), SOCK_DGRAM, IPPROTO_UDP);
    if (s.descriptor < 0)
        return false;
    const int one = 1;
    if (type == NETADDRESSTYPE_INET6)
        setsockopt(s.descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    if (bind(s.descriptor, reinterpret_cast<const sockaddr *>(s.address.sockaddr), NetSock_AddressLength(&s.address))) {
        Con_Printf("NetSock_OpenSocket_Connectionless: bind returned error: %s\n", std::strerror(errno));
        close(s.descriptor);
        s.descriptor = -1;
        return false;
    }
    ++set->count;
    return true;
}

static void NetConn_OpenSockets(netconn_socketset_t *set, int port)
{
    NetConn_OpenSocket(set, NETADDRESSTYPE_INET4, port);
    NetConn_OpenSocket(set, NETADDRESSTYPE_INET6, port);
}

static void NetConn_CloseSockets(netconn_socketset_t *set)
{
    for (int i = 0; i < set->count; i++)
        close(set->sockets[i].descriptor);
    set->count = 0;
}

static netsocket_t *NetConn_FindSocket(netconn_socketset_t *set, const netaddress_t *address)
{
    for (int i = 0; i < set->count; i++)
        if (set->sockets[i].address.type == address->type)
            return &set->sockets[i];
    return nullptr;
}

void NetConn_Init()
{
    netconn_mempool = Mem_AllocPool("network connections", 0, nullptr);
    for (cvar_t *var : {&port, &hostname, &sv_public, &net_slist_favorites})
        Cvar_RegisterVariable(var);
}

void NetConn_Shutdown()
{
    NetConn_CloseSockets(&netconn_client);
    NetConn_CloseSockets(&netconn_server);
}

void NetConn_UpdateSockets()
{
    if (!netconn_client.count)
        NetConn_OpenSockets(&netconn_client, 0);
}

void NetConn_OpenServerPorts(bool opennew)
{
    NetConn_CloseSockets(&netconn_server);
    if (opennew)
        NetConn_OpenSockets(&netconn_server, NET_DEFAULTPORT);
}

void NetConn_CloseServerPorts()
{
    NetConn_CloseSockets(&netconn_server);
}

bool NetConn_HaveClientPorts()
{
    return netconn_client.count > 0;
}

bool NetConn_HaveServerPorts()
{
    return netconn_server.count > 0;
}

netsocket_t *NetConn_FindClientSocketForAddress(const netaddress_t *address)
{
    return NetConn_FindSocket(&netconn_client, address);
}

netsocket_t *NetConn_FindServerSocketForAddress(const netaddress_t *address)
{
    return NetConn_FindSocket(&netconn_server, address);
}

int NetConn_Write(netsocket_t *socket, const void *data, int length, const netaddress_t *address)
{
    if (!socket || !data || !address || length <= 0 || socket->address.type != address->type)
        return -1;
    const ssize_t sent = sendto(socket->descriptor, data, std::size_t(length), 0,
                                reinterpret_cast<const sockaddr *>(address->sockaddr), NetSock_AddressLength(address));
    if (sent >= 0)
        return int(sent);
    if (errno == EWOULDBLOCK || errno == EAGAIN)
        return 0;
    Con_Printf("NetSock_Write: sendto returned error: %s\n", std::strerror(errno));
    return -1;
}

int NetConn_WriteString(netsocket_t *socket, const char *text, const netaddress_t *address)
{
    return NetConn_Write(socket, text, int(std::strlen(text)), address);
}

bool NetSock_AddressToString(const netaddress_t *address, char *text, std::size_t size, bool includeport)
{
    char host[INET6_ADDRSTRLEN] = "local";
    if (address->type == NETADDRESSTYPE_INET4 || address->type == NETADDRESSTYPE_INET6) {
        const std::size_t offset = address->type == NETADDRESSTYPE_INET4 ? offsetof(sockaddr_in, sin_addr)
                                                                         : offsetof(sockaddr_in6, sin6_addr);
        if (!inet_ntop(NetSock_Family(address->type), address->sockaddr + offset, host, sizeof(host)))
            return false;
    } else if (address->type != NETADDRESSTYPE_LOOP)
        return false;
    const bool brackets = includeport && address->type == NETADDRESSTYPE_INET6;
    const int n = includeport ? std::snprintf(text, size, brackets ? "[%s]:%d" : "%s:%d", host, address->port)
                              : std::snprintf(text, size, "%s", host);
    return n >= 0 && std::size_t(n) < size;
}

netconn_t *NetConn_Open(netsocket_t *mysocket, const netaddress_t *peeraddress)
{
    auto *conn = static_cast<netconn_t *>(Mem_Alloc(netconn_mempool, nullptr, sizeof(netconn_t), alignof(netconn_t)));
    conn = new (conn) netconn_t;
    conn->mysocket = mysocket;
    conn->peeraddress = *peeraddress;
    conn->message.data = conn->messagedata;
    conn->message.maxsize = sizeof(conn->messagedata);
    NetSock_AddressToString(peeraddress, conn->address, sizeof(conn->address), true);
    conn->next = netconn_list;
    netconn_list = conn;
    return conn;
}

void NetConn_Close(netconn_t *conn)
{
    for (netconn_t **link = &netconn_list; *link; link = &(*link)->next)
        if (*link == conn) {
            *link = conn->next;
            Mem_Free(conn);
            return;
        }
}

int NetConn_SendUnreliableMessage(netconn_t *conn, msgbuffer_t *, protocolversion_t, int, int, bool)
{
    Con_Printf("NetConn_SendUnreliableMessage: no connection protocol is built, nothing sent to %s\n", conn->address);
    return -1;
}

// Reads every waiting datagram of the set and drops it.
static void NetConn_DropPackets(const netconn_socketset_t *set)
{
    unsigned char data[65536];
    for (int i = 0; i < set->count; i++) {
        ssize_t length;
        while ((length = recv(set->sockets[i].descriptor, data, sizeof(data), MSG_DONTWAIT)) >= 0)
            Con_DevPrintf("NetConn: dropped a %d-byte packet: no connection protocol is built\n", int(length));
    }
}

void NetConn_AppendExtResponse(netconn_extresponses_t *ring, std::string_view text)
{
    ring->newest = (ring->newest + 1) % NET_EXTRESPONSE_MAX;
    char *entry = ring->text[ring->newest];
    const std::size_t length = std::min(text.size(), std::size_t(NET_EXTRESPONSE_SIZE - 1));
    std::memcpy(entry, text.data(), length);
    entry[length] = '\0';
    ring->count = std::min(ring->count + 1, NET_EXTRESPONSE_MAX);
}

void NetConn_ServerParsePacket()
{
    NetConn_DropPackets(&netconn_server);
}

void NetConn_ClientParsePacket()
{
    NetConn_DropPackets(&netconn_client);
}

void NetConn_SleepUntilPacket(int microseconds)
{
    fd_set readable;
    FD_ZERO(&readable);
    int highest = -1;
    for (const netconn_socketset_t *set : {&netconn_client, &netconn_server})
        for (int i = 0; i < set->count; i++) {
            FD_SET(set->sockets[i].descriptor, &readable);
            highest = std::max(highest, set->sockets[i].descriptor);
        }
    timeval timeout{microseconds / 1000000, microseconds % 1000000};
    select(highest + 1, &readable, nullptr, nullptr, &timeout);
}

// No master server is known yet, so there is no one to tell.
void NetConn_Heartbeat(int)
{
}

void ServerList_UpdateFavorites()
{
}
