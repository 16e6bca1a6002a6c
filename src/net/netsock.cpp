// netsock.cpp - addresses, the name cache, UDP sockets and the loopback queue.
#include "net/netsock.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "core/zone.h"
#include "net/netconn.h"

// An address keeps the system's socket address as raw bytes, so that array must hold the larger of
// the two forms. The copies below rely on it.
static_assert(sizeof(sockaddr_in6) <= sizeof(netaddress_t::sockaddr));
// The family and the port share their places in both forms, so one write serves both.
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
// Because of this, code below writes the family and port at the IPv4 offsets even for an IPv6
// address.
static_assert(offsetof(sockaddr_in, sin_family) == offsetof(sockaddr_in6, sin6_family));

// One queued loopback datagram; its data follows the header in the same block.
struct netpacket_t {
    // Points just behind this header, so it is never freed by itself: freeing the packet's block
    // releases both.
    unsigned char *data = nullptr;
    int length = 0;
    int sourceport = 0;
    int destinationport = 0;
    std::int64_t expiry = 0;               // wall-clock second after which it is freed
    double sent = 0;                       // host real time when written
    netpacket_t *next = nullptr;
    netpacket_t *prev = nullptr;
};

// The cached part of an address: type, port and a socket address of up to 28 bytes.
constexpr int NETSOCK_CACHEDADDRESS = 28;

// Only the look-up's outcome is kept. The caller's port is written over the copied address on each
// hit, so one entry serves a host name whatever port is asked for.
struct netnamecache_t {
    int type = NETADDRESSTYPE_NONE;        // NONE records a failed look-up
    int port = 0;
    unsigned char sockaddr[NETSOCK_CACHEDADDRESS] = {};
    double expiry = 0;                     // host real time
    char name[64] = {};
};

// Both sentinels start with null links, so no list may be walked before NetSock_InitLists has run;
// initialised says whether it has.
struct netsock_state_t {
    netsocket_t sockets;                   // sentinel of the socket list
    netpacket_t packets;                   // sentinel of the loopback queue
    bool initialised = false;
    netnamecache_t namecache[NETSOCK_NAMECACHE_SIZE];
    int namecacheindex = 0;
    int codepoint = 0;                     // DiffServ code point of new sockets
};

// Constant initialisation means the state is ready before any start-up code of another source file
// can call in here.
static constinit netsock_state_t netsock;

// Whole seconds of calendar time, used for loopback expiry only. The simulated delay and the name
// cache run on host.realtime instead.
static std::int64_t NetSock_WallClock()
{
    return std::int64_t(std::time(nullptr));
}

// These two are variables, so the resolver and the clock can be swapped without touching the code
// that calls them.
constinit netsock_resolver_t netsock_resolver = NetSock_ResolveSystem;
constinit netsock_wallclock_t netsock_wallclock = NetSock_WallClock;

// The lists are circular with a sentinel inside netsock. An empty list is a sentinel linked to
// itself, so appending and unlinking need no null checks or special case for the ends.
template <typename T>
static void NetSock_ListClear(T *sentinel)
{
    sentinel->next = sentinel->prev = sentinel;
}

// The item goes in before the sentinel, which is the tail. The loopback queue is walked from the
// head, so datagrams come out in the order they were written.
template <typename T>
static void NetSock_ListAppend(T *sentinel, T *item)
{
    item->prev = sentinel->prev;
    item->next = sentinel;
    sentinel->prev->next = item;
    sentinel->prev = item;
}

// The item's links are nulled afterwards; NetSock_FreeSocket takes a null next to mean that the
// socket is not in the list.
template <typename T>
static void NetSock_ListUnlink(T *item)
{
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->next = item->prev = nullptr;
}

// Repeated calls do nothing, which matters because every socket opening calls this: clearing the
// lists a second time would lose the open sockets and queued packets.
void NetSock_InitLists()
{
    if (netsock.initialised)
        return;
    NetSock_ListClear(&netsock.sockets);
    NetSock_ListClear(&netsock.packets);
    netsock.initialised = true;
}

static void NetSock_FreePacket(netpacket_t *packet)
{
    NetSock_ListUnlink(packet);
    Mem_Free(packet);
}

// Each loop frees the head until the sentinel points at itself again. Clearing initialised at the
// end lets a later NetSock_InitLists start over. The name cache and the code point survive.
void NetSock_CloseAll()
{
    if (!netsock.initialised)
        return;
    while (netsock.sockets.next != &netsock.sockets)
        NetSock_FreeSocket(netsock.sockets.next);
    while (netsock.packets.next != &netsock.packets)
        NetSock_FreePacket(netsock.packets.next);
    netsock.initialised = false;
}

// Returns the value from before the call, and a negative argument only asks for it. Sockets
// already open keep their marking, since the code point is read when a descriptor is created.
int NetSock_SetTrafficClass(int codepoint)
{
    const int previous = netsock.codepoint;
    if (codepoint >= 0)
        netsock.codepoint = codepoint;
    return previous;
}

static bool NetSock_IsInternet(int type)
{
    return type == NETADDRESSTYPE_INET4 || type == NETADDRESSTYPE_INET6;
}

// Anything but IPv4 counts as IPv6 here and in the length below, so callers must have checked
// NetSock_IsInternet first.
static int NetSock_Family(int type)
{
    return type == NETADDRESSTYPE_INET4 ? AF_INET : AF_INET6;
}

static socklen_t NetSock_SockaddrLength(int type)
{
    return type == NETADDRESSTYPE_INET4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

static const sockaddr *NetSock_Sockaddr(const netaddress_t *address)
{
    return reinterpret_cast<const sockaddr *>(address->sockaddr);
}

// The address bytes of an IPv4 or IPv6 socket address, and how many.
static const unsigned char *NetSock_HostBytes(const netaddress_t *address, int *count)
{
    if (address->type == NETADDRESSTYPE_INET4) {
        *count = 4;
        return address->sockaddr + offsetof(sockaddr_in, sin_addr);
    }
    *count = 16;
    return address->sockaddr + offsetof(sockaddr_in6, sin6_addr);
}

// Builds the wildcard address of a type: the host bytes stay zero, which binds to all interfaces.
// A loopback address has no socket address, just its port. An unsupported type leaves the address
// cleared and returns 0.
int NetSock_AddressFromType(netaddress_t *address, int type, int port)
{
    if (!address)
        return 0;
    *address = {};
    if (type == NETADDRESSTYPE_LOOP) {
        address->type = type;
        address->port = port;
        return 1;
    }
    if (!NetSock_IsInternet(type))
        return 0;
    address->type = type;
    const sa_family_t family = sa_family_t(NetSock_Family(type));
    // The family must be in place because bind, sendto and NetSock_AddressCompare read it from the
    // raw bytes. Copying with memcpy avoids any demand on the alignment of the byte array.
    std::memcpy(address->sockaddr + offsetof(sockaddr_in, sin_family), &family, sizeof(family));
    NetSock_AddressSetPort(address, port);
    return 1;
}

// Blocks until the system has resolved the name. Only the first result counts: if it is neither
// IPv4 nor IPv6 the look-up fails, even when later results would do.
int NetSock_ResolveSystem(const char *host, int port, netaddress_t *address)
{
    char service[16];
    Str_SNPrintf(service, sizeof(service), "%d", port);
    // Without the datagram hint the system would list each address once per socket type.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, service, &hints, &found) != 0 || !found)
        return 0;
    int ok = 0;
    if (found->ai_family == AF_INET || found->ai_family == AF_INET6) {
        const int type = found->ai_family == AF_INET ? NETADDRESSTYPE_INET4 : NETADDRESSTYPE_INET6;
        *address = {};
        address->type = type;
        // The length is capped by the family's own size, so the copy stays inside the address
        // whatever length the system reports.
        std::memcpy(address->sockaddr, found->ai_addr, std::min<std::size_t>(found->ai_addrlen, NetSock_SockaddrLength(type)));
        NetSock_AddressSetPort(address, port);
        ok = 1;
    }
    freeaddrinfo(found);
    return ok;
}

// Through the name cache: a look-up, good or failed, is remembered for 12 hours.
static int NetSock_LookUpName(netaddress_t *address, const char *name, int port)
{
    for (netnamecache_t &entry : netsock.namecache) {
        if (std::strcmp(entry.name, name))
            continue;
        if (entry.expiry <= host.realtime)
            break;
        *address = {};
        address->type = entry.type;
        std::memcpy(address->sockaddr, entry.sockaddr, sizeof(entry.sockaddr));
        // A remembered failure is answered at once with a cleared address, so a dead name does not
        // block on the resolver again.
        if (entry.type == NETADDRESSTYPE_NONE)
            return 0;
        NetSock_AddressSetPort(address, port);
        return 1;
    }
    // Slots are reused in a ring: once all are taken, the one filled longest ago is overwritten,
    // whether or not it has expired.
    netnamecache_t &slot = netsock.namecache[netsock.namecacheindex];
    netsock.namecacheindex = (netsock.namecacheindex + 1) % NETSOCK_NAMECACHE_SIZE;
    // The name and expiry are stored before the resolver runs, and clearing the slot sets its type
    // to NONE. A failed look-up can therefore just return, and the slot already records the
    // failure.
    slot = {};
    Str_SNPrintf(slot.name, sizeof(slot.name), "%s", name);
    slot.expiry = host.realtime + NETSOCK_NAMECACHE_SECONDS;
    netaddress_t found;
    if (!netsock_resolver(name, port, &found) || !NetSock_IsInternet(found.type)) {
        *address = {};
        return 0;
    }
    slot.type = found.type;
    slot.port = port;
    std::memcpy(slot.sockaddr, found.sockaddr, sizeof(slot.sockaddr));
    *address = found;
    NetSock_AddressSetPort(address, port);
    return 1;
}

// One to four dot-separated decimal numbers below 256 and nothing else;
// missing ones are 0, so 10.1 is 10.1.0.0.
static bool NetSock_ParseDottedQuad(const char *host, unsigned char out[4])
{
    int count = 0;
    const char *p = host;
    for (;;) {
        // Reached at the start of each number, so an empty text, a trailing dot as in "10." and a
        // fifth number are all rejected. The caller then treats the text as a name.
        if (count == 4 || *p < '0' || *p > '9')
            return false;
        int value = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            value = value * 10 + (*p - '0');
            // Checking after every digit also keeps value from overflowing on a long run of
            // digits: "300" stops at its third digit.
            if (value > 255)
                return false;
        }
        out[count++] = static_cast<unsigned char>(value);
        if (!*p)
            break;
        if (*p++ != '.')
            return false;
    }
    for (; count < 4; ++count)
        out[count] = 0;
    return true;
}

int NetSock_AddressFromString(netaddress_t *address, const char *text, int defaultport)
{
    if (!address)
        return 0;
    *address = {};
    if (!text || !*text)
        return 0;
    const char *hoststart = text;
    std::size_t hostlength;
    const char *porttext = nullptr;
    bool nameonly = false;                 // bracketed or a bare IPv6 literal: no dotted-quad reading
    const char *colon = std::strchr(text, ':');
    if (text[0] == '[') {
        const char *close = std::strchr(text, ']');
        // After the closing bracket only the end of the text or a colon with a port may follow.
        if (!close || (close[1] && close[1] != ':'))
            return 0;
        hoststart = text + 1;
        hostlength = std::size_t(close - hoststart);
        if (close[1])
            porttext = close + 2;
        // Exactly one colon separates host and port. Two or more outside brackets mean a bare IPv6
        // literal, which cannot carry a port.
        nameonly = true;
    } else if (colon && !std::strchr(colon + 1, ':')) {
        hostlength = std::size_t(colon - text);
        porttext = colon + 1;
    } else {
        hostlength = std::strlen(text);
        nameonly = colon != nullptr;
    }
    char hostname[128];
    hostlength = std::min(hostlength, sizeof(hostname) - 1);
    std::memcpy(hostname, hoststart, hostlength);
    hostname[hostlength] = 0;
    // A missing port, port 0 and text that is not a number all come out as 0 and take the default.
    int port = porttext ? std::atoi(porttext) : 0;
    if (port == 0)
        port = defaultport;

    // Compared before any look-up, so "local" never reaches the resolver.
    if (!std::strcmp(hostname, "local"))
        return NetSock_AddressFromType(address, NETADDRESSTYPE_LOOP, port);
    unsigned char quad[4];
    if (!nameonly && NetSock_ParseDottedQuad(hostname, quad)) {
        NetSock_AddressFromType(address, NETADDRESSTYPE_INET4, port);
        std::memcpy(address->sockaddr + offsetof(sockaddr_in, sin_addr), quad, sizeof(quad));
        return 1;
    }
    // IPv6 literals come through here too; the system resolver reads them as numeric addresses.
    return NetSock_LookUpName(address, hostname, port);
}

// Refuses a buffer smaller than the worst case for the type, even if this address would fit, so a
// caller never gets a cut address. On failure the text is empty, provided there is a buffer at
// all.
int NetSock_AddressToString(const netaddress_t *address, char *text, int size, int withport)
{
    if (!text || size <= 0)
        return 0;
    *text = 0;
    if (!address)
        return 0;
    const int need[4][2] = {{0, 0}, {6, 12}, {16, 22}, {80, 88}};   // worst case without / with the port
    // The type is range-checked before it indexes the table; the order of the tests matters.
    if (address->type < NETADDRESSTYPE_LOOP || address->type > NETADDRESSTYPE_INET6 ||
        size < need[address->type][withport ? 1 : 0])
        return 0;
    const std::size_t n = std::size_t(size);
    if (address->type == NETADDRESSTYPE_LOOP) {
        if (withport)
            std::snprintf(text, n, "local:%d", address->port);
        else
            std::snprintf(text, n, "local");
        return 1;
    }
    int count;
    const unsigned char *b = NetSock_HostBytes(address, &count);
    if (address->type == NETADDRESSTYPE_INET4) {
        if (withport)
            std::snprintf(text, n, "%d.%d.%d.%d:%d", b[0], b[1], b[2], b[3], address->port);
        else
            std::snprintf(text, n, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        return 1;
    }
    unsigned g[8];
    // Each group joins two bytes, high byte first: 0x20 and 0x01 become 2001. Runs of zero groups
    // are written out, not shortened to "::".
    for (int i = 0; i < 8; i++)
        g[i] = unsigned(b[2 * i] << 8 | b[2 * i + 1]);
    if (withport)
        std::snprintf(text, n, "[%x:%x:%x:%x:%x:%x:%x:%x]:%d", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7],
                      address->port);
    else
        std::snprintf(text, n, "%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
    return 1;
}

int NetSock_AddressGetType(const netaddress_t *address)
{
    return address ? address->type : NETADDRESSTYPE_NONE;
}

int NetSock_AddressGetPort(const netaddress_t *address)
{
    return address ? address->port : -1;
}

// The port is kept twice, as a plain int and in network order inside the socket address. Going
// through this function keeps them equal; the system calls use only the second.
int NetSock_AddressSetPort(netaddress_t *address, int port)
{
    if (!address || address->type < NETADDRESSTYPE_LOOP || address->type > NETADDRESSTYPE_INET6)
        return 0;
    address->port = port;
    if (NetSock_IsInternet(address->type)) {
        const std::uint16_t netport = htons(std::uint16_t(port));
        std::memcpy(address->sockaddr + offsetof(sockaddr_in, sin_port), &netport, sizeof(netport));
    }
    return 1;
}

// Returns 0 for the same address and port, -1 when only the port differs and 1 for anything else.
// Missing addresses and two of type NONE count as different. A caller that ignores ports must
// accept both 0 and -1.
int NetSock_AddressCompare(const netaddress_t *a, const netaddress_t *b)
{
    if (!a || !b || a->type != b->type || a->type == NETADDRESSTYPE_NONE)
        return 1;
    if (NetSock_IsInternet(a->type)) {
        // Only the family and host bytes are compared, since the rest of the socket address, such
        // as an IPv6 scope, may differ for the same host.
        constexpr std::size_t familyat = offsetof(sockaddr_in, sin_family);
        if (std::memcmp(a->sockaddr + familyat, b->sockaddr + familyat, sizeof(sa_family_t)))
            return 1;
        int count;
        const unsigned char *ab = NetSock_HostBytes(a, &count);
        if (std::memcmp(ab, NetSock_HostBytes(b, &count), std::size_t(count)))
            return 1;
    }
    return a->port == b->port ? 0 : -1;
}

// The scope number of an IPv6 address is the index of a network interface. Null comes back for
// other types, a short buffer or an index that names no interface.
char *NetSock_AddressInterfaceName(const netaddress_t *address, char *buffer, int size)
{
    if (!address || !buffer || address->type != NETADDRESSTYPE_INET6 || size < IF_NAMESIZE)
        return nullptr;
    std::uint32_t scope;
    std::memcpy(&scope, address->sockaddr + offsetof(sockaddr_in6, sin6_scope_id), sizeof(scope));
    return if_indextoname(scope, buffer);
}

static netsocket_t *NetSock_FindLoopback(int port)
{
    for (netsocket_t *s = netsock.sockets.next; s != &netsock.sockets; s = s->next)
        if (s->address.type == NETADDRESSTYPE_LOOP && s->address.port == port)
            return s;
    return nullptr;
}

// Creates and binds the descriptor of an IPv4/IPv6 socket; false after printing the failure.
// The port field from the system's socket address.
static void NetSock_PortFromSockaddr(netaddress_t *address)
{
    std::uint16_t netport;
    std::memcpy(&netport, address->sockaddr + offsetof(sockaddr_in, sin_port), sizeof(netport));
    address->port = ntohs(netport);
}

// The steps run in a fixed order and every failure past the first closes the descriptor, so the
// caller only has to free the socket's memory.
static bool NetSock_OpenDescriptor(netsocket_t *s)
{
    const int type = s->address.type;
    s->descriptor = socket(NetSock_Family(type), SOCK_DGRAM, IPPROTO_UDP);
    if (s->descriptor < 0) {
        Con_Printf("NetSock_OpenSocket_Connectionless: socket returned error: %s\n", std::strerror(errno));
        return false;
    }
    const int one = 1;
    // Must be set before bind. Otherwise an IPv6 wildcard socket would also claim the IPv4 side of
    // its port and collide with an IPv4 socket there.
    if (type == NETADDRESSTYPE_INET6 && setsockopt(s->descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one))) {
        Con_Printf("NetSock_OpenSocket_Connectionless: setsockopt(IPV6_V6ONLY) returned error: %s\n",
                   std::strerror(errno));
        close(s->descriptor);
        return false;
    }
    socklen_t length = NetSock_SockaddrLength(type);
    // getsockname runs only if bind succeeded and replaces the requested address with the one
    // actually bound.
    if (bind(s->descriptor, NetSock_Sockaddr(&s->address), length) ||
        getsockname(s->descriptor, reinterpret_cast<sockaddr *>(s->address.sockaddr), &length)) {
        Con_Printf("NetSock_OpenSocket_Connectionless: bind returned error: %s\n", std::strerror(errno));
        close(s->descriptor);
        return false;
    }
    NetSock_PortFromSockaddr(&s->address);   // the port the system chose for 0
    // Without this the system refuses to send to a broadcast address. The results of this call and
    // the next are ignored: a socket that lacks either option still opens.
    setsockopt(s->descriptor, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    // The code point fills the upper six bits of the byte, above two congestion bits: 46 becomes
    // 184.
    const int tos = netsock.codepoint << 2;
    setsockopt(s->descriptor, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
    return true;
}

netsocket_t *NetSock_OpenSocket_Connectionless(const netaddress_t *address)
{
    if (!address)
        return nullptr;
    NetSock_InitLists();                   // a caller may open before the connection layer started
    netaddress_t bound = *address;
    if (bound.type == NETADDRESSTYPE_LOOP) {
        if (bound.port == 0) {
            // Loopback port 0 takes the lowest free port from 1024 up, much as the system picks
            // one for a real socket. A named port already in use is refused instead.
            for (bound.port = 1024; NetSock_FindLoopback(bound.port); ++bound.port) {
            }
        } else if (NetSock_FindLoopback(bound.port)) {
            return nullptr;
        }
    } else if (!NetSock_IsInternet(bound.type)) {
        return nullptr;
    }
    auto *s = new (Mem_Alloc(zone_pool, nullptr, sizeof(netsocket_t), alignof(netsocket_t))) netsocket_t;
    s->address = bound;
    // The socket is linked only after its descriptor is open, so the list never holds a half-made
    // one and a failure needs no unlinking.
    if (NetSock_IsInternet(bound.type) && !NetSock_OpenDescriptor(s)) {
        Mem_Free(s);
        return nullptr;
    }
    NetSock_ListAppend(&netsock.sockets, s);
    return s;
}

static void NetSock_FlushBatchOf(const netsocket_t *socket);
static void NetSock_ForgetHeld(const netsocket_t *socket);

// Its queued datagrams go first; those held from it are dropped, as the
// system drops what waits at a closed socket.
void NetSock_FreeSocket(netsocket_t *socket)
{
    if (!socket || !socket->next)
        return;
    // Both calls must come before the close and the free: the batch and the held datagrams refer
    // to this socket by pointer, and flushing still needs its descriptor.
    NetSock_FlushBatchOf(socket);
    NetSock_ForgetHeld(socket);
    NetSock_ListUnlink(socket);
    if (NetSock_IsInternet(socket->address.type))
        close(socket->descriptor);
    Mem_Free(socket);
}

netaddress_t *NetSock_SocketAddress(netsocket_t *socket)
{
    return &socket->address;
}

// One walk of the queue: frees what expired and takes the first due datagram for the socket.
static int NetSock_ReadLoopback(netsocket_t *socket, unsigned char *buffer, int size, netaddress_t *from)
{
    const std::int64_t now = netsock_wallclock();
    // Half the wanted ping delays each direction. With cl_netlocalping at 100, a datagram becomes
    // due 0.05 seconds after it was written, so a round trip takes 100 ms.
    const double due = host.realtime - cl_netlocalping.value * 0.0005;
    int result = 0;
    bool taken = false;
    for (netpacket_t *p = netsock.packets.next, *next; p != &netsock.packets; p = next) {
        // Taken first, because the packet may be freed before the loop moves on.
        next = p->next;
        if (p->expiry < now) {
            NetSock_FreePacket(p);
            continue;
        }
        // Once one datagram is taken the walk still continues, only to free expired ones. That is
        // also how packets for a port nobody reads are reclaimed.
        if (taken || p->destinationport != socket->address.port || (cl_netlocalping.value && p->sent > due))
            continue;
        taken = true;
        // A datagram too big for the buffer is consumed as well and reported as -1; left in the
        // queue it would block every later read.
        if (p->length <= size) {
            std::memcpy(buffer, p->data, std::size_t(p->length));
            *from = socket->address;
            from->port = p->sourceport;
            result = p->length;
        } else {
            result = -1;
        }
        NetSock_FreePacket(p);
    }
    return result;
}

// The type comes from the receiving socket, as an IPv6 socket accepts no IPv4 peers. The port is
// then read back out of the copied bytes, so both places agree.
static void NetSock_SetSender(const netsocket_t *socket, const sockaddr_storage &peer, socklen_t length,
                              netaddress_t *from)
{
    *from = {};
    from->type = socket->address.type;
    std::memcpy(from->sockaddr, &peer, std::min<std::size_t>(length, NetSock_SockaddrLength(from->type)));
    NetSock_PortFromSockaddr(from);
}

// What a failed read means: 0 when nothing is waiting (or the peer refused), else -1, reported.
static int NetSock_ReadFailure()
{
    if (errno == EWOULDBLOCK || errno == EAGAIN)
        return 0;
    if (errno == ECONNREFUSED) {
        Con_Printf("Connection refused\n");
        return 0;
    }
    Con_Printf("NetSock_Read: recvfrom returned error: %s\n", std::strerror(errno));
    return -1;
}

// An empty datagram is consumed and the read goes on, so 0 always means nothing is waiting.
static int NetSock_ReadOne(netsocket_t *socket, unsigned char *buffer, int size, netaddress_t *from)
{
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        // MSG_DONTWAIT makes this one call non-blocking, so the descriptor itself can stay in
        // blocking mode.
        const ssize_t got = recvfrom(socket->descriptor, buffer, std::size_t(size), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&peer), &length);
        if (got > 0) {
            NetSock_SetSender(socket, peer, length, from);
            return int(got);
        }
        if (got < 0)
            return NetSock_ReadFailure();
    }
}

#if defined(__linux__)
// Whether this thread is inside a batch. The batch's records belong to the
// one thread in a batch, the server's: another thread's reads and writes
// bypass them.
static constinit thread_local bool netsock_batching = false;

// A server reads a datagram from each client each frame: recvmmsg takes what
// is waiting in one call. A slot holds the largest datagram, so none is cut.
constexpr int NETSOCK_HELDCOUNT = 32;
constexpr std::size_t NETSOCK_HELDSLOT = 65536;

// One record serves all sockets and takes 2 MiB for the data alone (32 slots of 64 KiB), hence
// static storage rather than the stack.
struct netsock_held_t {
    const netsocket_t *socket = nullptr;   // the one socket whose datagrams are held
    int count = 0;
    int next = 0;                          // the next held datagram to hand out
    mmsghdr messages[NETSOCK_HELDCOUNT] = {};
    iovec parts[NETSOCK_HELDCOUNT] = {};
    sockaddr_storage peers[NETSOCK_HELDCOUNT] = {};
    unsigned char data[NETSOCK_HELDCOUNT][NETSOCK_HELDSLOT] = {};
};
static constinit netsock_held_t netsock_held;

static void NetSock_DropHeld()
{
    netsock_held.socket = nullptr;
    netsock_held.count = netsock_held.next = 0;
}

// The next held datagram of the socket, empty ones passed over; 0 when none is left.
static int NetSock_TakeHeld(netsocket_t *socket, unsigned char *buffer, int size, netaddress_t *from)
{
    netsock_held_t &h = netsock_held;
    while (h.socket == socket && h.next < h.count) {
        const int i = h.next++;
        // Cut to the caller's buffer, as recvfrom would do with a datagram that is too long.
        const std::size_t got = std::min<std::size_t>(h.messages[i].msg_len, std::size_t(size));
        if (!got)
            continue;
        std::memcpy(buffer, h.data[i], got);
        NetSock_SetSender(socket, h.peers[i], h.messages[i].msg_hdr.msg_namelen, from);
        return int(got);
    }
    return 0;
}

// Takes what is waiting at the socket; false when nothing is, with the read's result in *result.
static bool NetSock_FetchHeld(netsocket_t *socket, int *result)
{
    netsock_held_t &h = netsock_held;
    // The headers are rebuilt for each call because the system overwrites them, notably the name
    // length, which must again state the full room for a peer's address.
    for (int i = 0; i < NETSOCK_HELDCOUNT; i++) {
        h.parts[i] = {.iov_base = h.data[i], .iov_len = NETSOCK_HELDSLOT};
        h.messages[i] = {};
        h.messages[i].msg_hdr.msg_name = &h.peers[i];
        h.messages[i].msg_hdr.msg_namelen = sizeof(h.peers[i]);
        h.messages[i].msg_hdr.msg_iov = &h.parts[i];
        h.messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(socket->descriptor, h.messages, NETSOCK_HELDCOUNT, MSG_DONTWAIT, nullptr);
    if (got <= 0) {
        NetSock_DropHeld();
        *result = NetSock_ReadFailure();
        return false;
    }
    h.socket = socket;
    h.count = got;
    h.next = 0;
    return true;
}

// While another socket's datagrams are held, this one is read one at a time.
static int NetSock_ReadInternet(netsocket_t *socket, unsigned char *buffer, int size, netaddress_t *from)
{
    netsock_held_t &h = netsock_held;
    // Fetching for this socket now would overwrite the other's unread datagrams. Once those are
    // used up, any socket may take over the record.
    if (!netsock_batching || (h.next < h.count && h.socket != socket))
        return NetSock_ReadOne(socket, buffer, size, from);
    // Hands out what is held, and fetches when that runs out. A fetch of nothing but empty
    // datagrams leads to another fetch, so 0 is returned only when the system has no more.
    for (;;) {
        if (const int got = NetSock_TakeHeld(socket, buffer, size, from))
            return got;
        int result;
        if (!NetSock_FetchHeld(socket, &result))
            return result;
    }
}

static void NetSock_ForgetHeld(const netsocket_t *socket)
{
    // The batching flag is tested first, since a thread outside the batch must not even look at
    // the shared record.
    if (netsock_batching && netsock_held.socket == socket)
        NetSock_DropHeld();
}
#else
static int NetSock_ReadInternet(netsocket_t *socket, unsigned char *buffer, int size, netaddress_t *from)
{
    return NetSock_ReadOne(socket, buffer, size, from);
}

static void NetSock_ForgetHeld(const netsocket_t *) {}
#endif

// Returns the datagram's length, 0 when nothing is ready and -1 for bad arguments or a failed
// read. Callers loop until the result is no longer positive.
int NetSock_Read(netsocket_t *socket, unsigned char *buffer, int size, netaddress_t *from)
{
    if (!socket || !buffer || !from || size <= 0)
        return -1;
    if (socket->address.type == NETADDRESSTYPE_LOOP)
        return NetSock_ReadLoopback(socket, buffer, size, from);
    return NetSock_ReadInternet(socket, buffer, size, from);
}

static void NetSock_ReportSendError()
{
    Con_Printf("NetSock_Write: sendto returned error: %s\n", std::strerror(errno));
}

#if defined(__linux__)
// A server writes one datagram per client per frame: sendmmsg takes a run of
// them in one call instead of a call each.
constexpr int NETSOCK_BATCHCOUNT = 64;
constexpr std::size_t NETSOCK_BATCHBYTES = 128 * 1024;

// Datagrams are copied back to back into data, so a caller may reuse its buffer as soon as
// NetSock_Write returns. With 1400-byte datagrams the 64 messages run out first, at 89600 bytes.
struct netsock_batch_t {
    netsocket_t *socket = nullptr;         // the queued datagrams all leave from it
    int count = 0;
    std::size_t used = 0;                  // bytes of data taken
    mmsghdr messages[NETSOCK_BATCHCOUNT] = {};
    iovec parts[NETSOCK_BATCHCOUNT] = {};
    sockaddr_storage peers[NETSOCK_BATCHCOUNT] = {};
    unsigned char data[NETSOCK_BATCHBYTES] = {};
};
static constinit netsock_batch_t netsock_batch;

// A datagram the system refuses is handled as a direct write's would be:
// reported unless the socket would block, and the rest still go.
static void NetSock_FlushBatch()
{
    netsock_batch_t &b = netsock_batch;
    for (int done = 0; done < b.count;) {
        // sendmmsg may send only part of the run, so the loop goes on behind what went out. An
        // error concerns the first unsent datagram, which is skipped; retrying it could loop
        // forever.
        const int sent = sendmmsg(b.socket->descriptor, b.messages + done, unsigned(b.count - done), 0);
        if (sent > 0) {
            done += sent;
            continue;
        }
        if (errno != EWOULDBLOCK && errno != EAGAIN)
            NetSock_ReportSendError();
        ++done;
    }
    b.socket = nullptr;
    b.count = 0;
    b.used = 0;
}

// False when no batch is open or the datagram is too big for one: it is then
// sent directly, after what was queued before it.
static bool NetSock_QueueDatagram(netsocket_t *socket, const unsigned char *data, int length, const netaddress_t *to)
{
    netsock_batch_t &b = netsock_batch;
    if (!netsock_batching)
        return false;
    const std::size_t size = std::size_t(length);
    // The queue is sent when the socket changes or when the count or the bytes run out. It runs
    // before the size test below so that an oversized datagram cannot overtake earlier ones.
    if ((b.count && b.socket != socket) || b.count == NETSOCK_BATCHCOUNT || NETSOCK_BATCHBYTES - b.used < size)
        NetSock_FlushBatch();
    if (size > NETSOCK_BATCHBYTES)
        return false;
    const int i = b.count++;
    b.socket = socket;
    std::memcpy(b.data + b.used, data, size);
    // The destination is copied because the message header keeps a pointer to it until the flush,
    // when the caller's address may be gone.
    std::memcpy(&b.peers[i], NetSock_Sockaddr(to), NetSock_SockaddrLength(to->type));
    b.parts[i] = {.iov_base = b.data + b.used, .iov_len = size};
    b.messages[i] = {};
    b.messages[i].msg_hdr.msg_name = &b.peers[i];
    b.messages[i].msg_hdr.msg_namelen = NetSock_SockaddrLength(to->type);
    b.messages[i].msg_hdr.msg_iov = &b.parts[i];
    b.messages[i].msg_hdr.msg_iovlen = 1;
    b.used += size;
    return true;
}

// Batches do not nest, and the flag is per thread, so the same thread must call NetSock_EndBatch.
void NetSock_BeginBatch()
{
    assert(!netsock_batching);
    netsock_batching = true;
}

// Sends what is queued and discards held datagrams not yet read, so a reader should drain its
// socket until 0 before the batch ends.
void NetSock_EndBatch()
{
    NetSock_FlushBatch();
    NetSock_DropHeld();
    netsock_batching = false;
}

// Keeps the queue from outliving its socket; a batch filled for another socket is left alone.
static void NetSock_FlushBatchOf(const netsocket_t *socket)
{
    if (netsock_batching && netsock_batch.count && netsock_batch.socket == socket)
        NetSock_FlushBatch();
}
#else
static bool NetSock_QueueDatagram(netsocket_t *, const unsigned char *, int, const netaddress_t *)
{
    return false;
}

void NetSock_BeginBatch() {}
void NetSock_EndBatch() {}
static void NetSock_FlushBatchOf(const netsocket_t *) {}
#endif

// Returns the bytes accepted, 0 when the socket would block and -1 on bad arguments or an error.
// Inside a batch the full length only means queued: a later send failure is printed by the flush,
// not returned.
int NetSock_Write(netsocket_t *socket, const unsigned char *data, int length, const netaddress_t *to)
{
    if (!socket || !data || !to || length <= 0 || socket->address.type != to->type)
        return -1;
    if (socket->address.type == NETADDRESSTYPE_LOOP) {
        // Header and data share one block. Nothing checks that a socket listens on the destination
        // port; an unread packet simply waits for its expiry.
        void *block = Mem_Alloc(zone_pool, nullptr, sizeof(netpacket_t) + std::size_t(length), alignof(netpacket_t));
        auto *p = new (block) netpacket_t;
        p->data = static_cast<unsigned char *>(block) + sizeof(netpacket_t);
        std::memcpy(p->data, data, std::size_t(length));
        p->length = length;
        p->sourceport = socket->address.port;
        p->destinationport = to->port;
        p->expiry = netsock_wallclock() + NETSOCK_LOOPBACK_LIFETIME;
        // The sender's time stamp is what NetSock_ReadLoopback measures the simulated delay from.
        p->sent = host.realtime;
        NetSock_ListAppend(&netsock.packets, p);
        return length;
    }
    if (NetSock_QueueDatagram(socket, data, length, to))
        return length;
    const ssize_t sent = sendto(socket->descriptor, data, std::size_t(length), 0, NetSock_Sockaddr(to),
                                NetSock_SockaddrLength(to->type));
    if (sent >= 0)
        return int(sent);
    if (errno == EWOULDBLOCK || errno == EAGAIN)
        return 0;
    NetSock_ReportSendError();
    return -1;
}

// Sleeps until an Internet socket has something to read or the time is up. Loopback sockets have
// no descriptor and cannot end the wait. With no sockets at all it is a plain sleep.
void NetSock_Select(int microseconds)
{
    fd_set readable;
    FD_ZERO(&readable);
    int highest = -1;
    if (netsock.initialised)
        for (netsocket_t *s = netsock.sockets.next; s != &netsock.sockets; s = s->next)
            if (NetSock_IsInternet(s->address.type) && s->descriptor < FD_SETSIZE) {
                // FD_SET on a descriptor at or above FD_SETSIZE would write outside the set, so
                // such sockets are left out and do not wake the wait.
                FD_SET(s->descriptor, &readable);
                highest = std::max(highest, s->descriptor);
            }
    // Split into seconds and the rest, as timeval wants: 1500000 becomes 1 second and 500000
    // microseconds.
    timeval timeout{microseconds / 1000000, microseconds % 1000000};
    // The first argument is one above the highest descriptor, which comes to 0 when none was
    // added. The result is ignored, as callers read their sockets afterwards either way.
    select(highest + 1, &readable, nullptr, nullptr, &timeout);
}
