// netsock.h - network addresses and connectionless datagram sockets: UDP over
// IPv4 and IPv6, and in-process loopback sockets over a queue in memory.
#pragma once
#include <cstdint>

constexpr int NETADDRESSTYPE_NONE = 0;
constexpr int NETADDRESSTYPE_LOOP = 1;
constexpr int NETADDRESSTYPE_INET4 = 2;
constexpr int NETADDRESSTYPE_INET6 = 3;

constexpr int NETSOCK_NAMECACHE_SIZE = 64;
constexpr double NETSOCK_NAMECACHE_SECONDS = 43200;   // a look-up, good or failed, is kept 12 hours
constexpr int NETSOCK_LOOPBACK_LIFETIME = 10;         // wall-clock seconds an unread loopback datagram lives

// Copied by value everywhere.
struct netaddress_t {
    int type = NETADDRESSTYPE_NONE;
    int port = 0;                          // host order; for loopback the number of the loopback socket
    alignas(8) unsigned char sockaddr[256] = {};   // the system's socket address, port in network order
};

struct netsocket_t {
    netaddress_t address;                  // bound address, with the port the system chose for 0
    int descriptor = -1;                   // IPv4/IPv6 only
    netsocket_t *next = nullptr;
    netsocket_t *prev = nullptr;
};

// The name look-up behind NetSock_AddressFromString: fills the address (type,
// socket address, port) and returns 1, or returns 0. Tests replace it.
using netsock_resolver_t = int (*)(const char *host, int port, netaddress_t *address);
extern netsock_resolver_t netsock_resolver;
int NetSock_ResolveSystem(const char *host, int port, netaddress_t *address);

// The wall-clock second that loopback expiry reads. Tests replace it.
using netsock_wallclock_t = std::int64_t (*)();
extern netsock_wallclock_t netsock_wallclock;

void NetSock_InitLists();
void NetSock_CloseAll();
// Stores a code point >= 0 for sockets opened later; returns the previous one.
int NetSock_SetTrafficClass(int codepoint);

int NetSock_AddressFromType(netaddress_t *address, int type, int port);
int NetSock_AddressFromString(netaddress_t *address, const char *text, int defaultport);
int NetSock_AddressToString(const netaddress_t *address, char *text, int size, int withport);
int NetSock_AddressGetType(const netaddress_t *address);
int NetSock_AddressGetPort(const netaddress_t *address);
int NetSock_AddressSetPort(netaddress_t *address, int port);
// 0 same address and port, -1 same address on another port, 1 otherwise.
int NetSock_AddressCompare(const netaddress_t *a, const netaddress_t *b);
char *NetSock_AddressInterfaceName(const netaddress_t *address, char *buffer, int size);

netsocket_t *NetSock_OpenSocket_Connectionless(const netaddress_t *address);
void NetSock_FreeSocket(netsocket_t *socket);
netaddress_t *NetSock_SocketAddress(netsocket_t *socket);
// Bytes received, 0 when nothing is waiting, -1 on error.
int NetSock_Read(netsocket_t *socket, unsigned char *buffer, int size, netaddress_t *from);
// Bytes sent, 0 when the system would block, -1 on error. Inside a batch an
// Internet datagram is queued and counts as sent whole; a failure of its
// later send is printed as a direct one is.
int NetSock_Write(netsocket_t *socket, const unsigned char *data, int length, const netaddress_t *to);
// Datagrams written between these two go out in their order, several per
// system call where the system has a call for that, and a read takes what
// waits at the socket at once; elsewhere each is sent or read on its own. A
// batch's reader reads until nothing waits: what a batch leaves unread is
// dropped. One thread at a time is in a batch; batches do not nest.
void NetSock_BeginBatch();
void NetSock_EndBatch();

// A batch for one scope, ended also when a host error leaves it.
class netsock_batch_scope_t {
public:
    netsock_batch_scope_t() { NetSock_BeginBatch(); }
    ~netsock_batch_scope_t() { NetSock_EndBatch(); }
    netsock_batch_scope_t(const netsock_batch_scope_t &) = delete;
    netsock_batch_scope_t &operator=(const netsock_batch_scope_t &) = delete;
};
void NetSock_Select(int microseconds);
