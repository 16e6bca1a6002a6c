// netconn.h - network addresses and the client and server sockets, as far as
// the console's replies and the UDP log send through them.
#pragma once

constexpr int NETADDRESSTYPE_NONE = 0;
constexpr int NETADDRESSTYPE_LOOP = 1;
constexpr int NETADDRESSTYPE_INET4 = 2;
constexpr int NETADDRESSTYPE_INET6 = 3;

constexpr int NET_DEFAULTPORT = 26000;     // the server port when none is configured

// Copied by value everywhere.
struct netaddress_t {
    int type = NETADDRESSTYPE_NONE;
    int port = 0;                          // host order
    alignas(8) unsigned char sockaddr[256] = {};   // the system's socket address, port in network order
};

struct netsocket_t;                        // opaque: only netconn.cpp looks inside

// Parses "[v6]:port", "host:port", "local", a dotted quad or a name to look up;
// a missing or zero port gives defaultport. False when it does not parse or resolve.
bool NetSock_AddressFromString(netaddress_t *address, const char *text, int defaultport);

void NetConn_Shutdown();
// Opens the client ports (IPv4 and IPv6, any port) when none are open.
void NetConn_UpdateSockets();
// Closes the server sockets and, with opennew, opens them again on the default port.
void NetConn_OpenServerPorts(bool opennew);
void NetConn_CloseServerPorts();
bool NetConn_HaveClientPorts();
bool NetConn_HaveServerPorts();
// The first open socket of the address's family, or null.
netsocket_t *NetConn_FindClientSocketForAddress(const netaddress_t *address);
netsocket_t *NetConn_FindServerSocketForAddress(const netaddress_t *address);
// One datagram; the bytes sent, 0 when the system would block, -1 on error.
int NetConn_Write(netsocket_t *socket, const void *data, int length, const netaddress_t *address);
// The text without its terminator as one datagram.
int NetConn_WriteString(netsocket_t *socket, const char *text, const netaddress_t *address);

// Re-reads the favourite servers of the server browser; there is no browser yet.
void ServerList_UpdateFavorites();
