// netconn.h - network addresses, the client and server sockets, and the
// connection records. Today the sockets are real UDP sockets, but no
// connection protocol runs over them: nothing connects, and packets that
// arrive are dropped.
#pragma once
#include <cstddef>
#include <string_view>

#include "core/common.h"
#include "core/cvar.h"
#include "net/protocol.h"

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

constexpr int NET_MAXMESSAGE = 65536;      // bytes of a connection's reliable message
constexpr int NETGRAPH_PACKETS = 256;
constexpr int NETGRAPH_LOSTPACKET = -1;    // unreliablebytes of a packet that never arrived

// One entry of a connection's packet log.
struct netgraphitem_t {
    double time = 0;
    int reliablebytes = 0;
    int unreliablebytes = 0;               // NETGRAPH_LOSTPACKET: lost
    int ackbytes = 0;
};

// A connection to one peer. The reliable message is built here and sent by the
// connection protocol; the record lives in the "network connections" pool.
struct netconn_t {
    netconn_t *next = nullptr;             // the connection list
    netsocket_t *mysocket = nullptr;
    netaddress_t peeraddress;
    char address[128] = {};                // peeraddress as text with its port; status shows 48 characters
    msgbuffer_t message;                   // the reliable message being built
    unsigned char messagedata[NET_MAXMESSAGE] = {};
    netgraphitem_t incoming_netgraph[NETGRAPH_PACKETS];
};

extern netconn_t *netconn_list;

constexpr int NET_EXTRESPONSE_MAX = 16;    // entries of an extended-response ring
constexpr int NET_EXTRESPONSE_SIZE = 1400; // bytes of one entry, terminator included

// The "extResponse " texts that arrived and the script programs have not read
// yet; a full ring overwrites its oldest entry. Not locked: only the thread
// that parses the side's packets and runs its programs touches it.
struct netconn_extresponses_t {
    char text[NET_EXTRESPONSE_MAX][NET_EXTRESPONSE_SIZE] = {};
    int count = 0;                         // unread entries, 0 to NET_EXTRESPONSE_MAX
    int newest = 0;                        // index of the newest entry
};

extern netconn_extresponses_t net_extresponses_client;   // read by the client and menu programs
extern netconn_extresponses_t net_extresponses_server;   // read by the server program

extern cvar_t hostname;
extern cvar_t port;
extern cvar_t sv_public;
extern cvar_t net_slist_favorites;

// Parses "[v6]:port", "host:port", "local", a dotted quad or a name to look up;
// a missing or zero port gives defaultport. False when it does not parse or resolve.
bool NetSock_AddressFromString(netaddress_t *address, const char *text, int defaultport);
// "local", a dotted quad or an IPv6 address, with ":port" (and the IPv6 address
// in brackets) when includeport; false when it does not fit.
bool NetSock_AddressToString(const netaddress_t *address, char *text, std::size_t size, bool includeport);

// Creates the "network connections" pool and registers the networking variables.
void NetConn_Init();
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

// A zeroed connection to the peer with an empty reliable message, at the head of the list.
netconn_t *NetConn_Open(netsocket_t *mysocket, const netaddress_t *peeraddress);
// Unlinks and frees the connection; one not in the list is left alone.
void NetConn_Close(netconn_t *conn);
// Sends the message with any pending reliable data; today no connection
// protocol frames it, so it says so and sends nothing. Returns -1 (not sent).
int NetConn_SendUnreliableMessage(netconn_t *conn, msgbuffer_t *data, protocolversion_t protocol, int rate,
                                  int burstsize, bool suppress_reliables);

// Stores the text as the ring's newest entry, cut to fit an entry.
void NetConn_AppendExtResponse(netconn_extresponses_t *ring, std::string_view text);

// The server's and the client's network frames: read every waiting packet.
// With no connection protocol each packet is dropped.
void NetConn_ServerParsePacket();
void NetConn_ClientParsePacket();
// Waits on every open socket until a packet arrives or the time passes.
void NetConn_SleepUntilPacket(int microseconds);
// Master-server heartbeats: 0 when due, 1 brings the next one forward, 2 at
// once. Today no master server is known, so none is sent.
void NetConn_Heartbeat(int priority);

// Re-reads the favourite servers of the server browser; there is no browser yet.
void ServerList_UpdateFavorites();
