// netconn.h - connections over datagram sockets: the framing of reliable and
// unreliable messages, the client's and the server's sockets, flood tables and
// the networking start-up. The connectionless protocol of each side lives in
// netconn_server and netconn_client.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/common.h"
#include "core/cvar.h"
#include "net/crypto.h"
#include "net/netsock.h"
#include "net/protocol.h"

constexpr int NET_DEFAULTPORT = 26000;     // the server port when none is configured
constexpr int NET_MAXMESSAGE = 65536;      // bytes of a reliable message and of a receive buffer
constexpr int NET_HEADERSIZE = 8;
constexpr int NET_CONNECTIONLESSMAX = 16384;   // bytes of a connectionless request or reply after its prefix          // the two words of a sequenced packet
constexpr int MAX_PACKETFRAGMENT = 1024;   // reliable payload bytes per packet
constexpr int NET_KJ_MAXPACKET = 1400;
constexpr int NET_PACKETOVERHEAD = 28;     // IP and UDP header bytes counted per packet
constexpr int NET_MAXSOCKETS = 16;         // per side
constexpr int NETGRAPH_PACKETS = 256;
constexpr int NETGRAPH_LOSTPACKET = -1;    // unreliablebytes of a packet that never arrived
constexpr int NETGRAPH_CHOKEDPACKET = -2;  // unreliablebytes of a packet the limiter held back
constexpr int NET_CONNECTFLOOD_ENTRIES = 16;
constexpr int NET_QUERYFLOOD_ENTRIES = 128;
constexpr int NET_LOOPBACK_SERVERPORT = 1; // the local client reaches the local server at local:1
constexpr int NET_LOOPBACK_CLIENTPORT = 2;

constexpr std::uint32_t NETHDR_DATA = 0x00010000;
constexpr std::uint32_t NETHDR_ACK = 0x00020000;
constexpr std::uint32_t NETHDR_EOM = 0x00080000;
constexpr std::uint32_t NETHDR_UNRELIABLE = 0x00100000;
constexpr std::uint32_t NETHDR_CONTROL = 0x80000000;
constexpr std::uint32_t NETHDR_LENGTHMASK = 0x0000FFFF;
// The length field counts the header too, so a longer unreliable message cannot be framed.
constexpr int NET_UNRELIABLE_MAX = int(NETHDR_LENGTHMASK) - NET_HEADERSIZE;

// One entry of a connection's packet log (the network graph and statistics).
// Byte counts include NET_PACKETOVERHEAD per packet.
struct netconn_packetlog_t {
    double time = 0;                       // host real time
    int reliablebytes = 0;
    int unreliablebytes = 0;               // NETGRAPH_LOSTPACKET or NETGRAPH_CHOKEDPACKET as marks
    int ackbytes = 0;
    double cleartime = 0;
};

struct netconn_kjstate_t {
    std::uint32_t incoming_sequence = 0;
    std::uint32_t incoming_acknowledged = 0;
    std::uint32_t incoming_reliable_acknowledged = 0;   // 0/1
    std::uint32_t incoming_reliable_sequence = 0;       // 0/1, toggled by each reliable packet received
    std::uint32_t reliable_sequence = 0;                // 0/1, our own reliable bit
    std::uint32_t last_reliable_sequence = 0;           // outgoing sequence after the last reliable packet
};

struct netconn_statistics_t {
    int packetsSent = 0;
    int packetsReSent = 0;
    int packetsReceived = 0;
    int receivedDuplicateCount = 0;
    int droppedDatagrams = 0;
    int unreliableMessagesSent = 0;
    int unreliableMessagesReceived = 0;
    int reliableMessagesSent = 0;
    int reliableMessagesReceived = 0;
};

// A connection to one peer, from the "network connections" pool.
struct netconn_t {
    netconn_t *next = nullptr;             // the connection list, newest first
    netsocket_t *mysocket = nullptr;
    netaddress_t peeraddress;
    double timeout = 0;                    // host real time after which it is dead
    double lastMessageTime = 0;
    double lastSendTime = 0;               // of the last reliable fragment, for the resend timer
    msgbuffer_t message;                   // the reliable message being built
    unsigned char messagedata[NET_MAXMESSAGE] = {};
    int sendMessageLength = 0;             // reliable bytes in flight, from the unacknowledged fragment on
    unsigned char sendMessage[NET_MAXMESSAGE] = {};
    int receiveMessageLength = 0;          // reassembled bytes of the reliable message being received
    unsigned char receiveMessage[NET_MAXMESSAGE] = {};
    std::uint32_t outgoing_unreliable_sequence = 0;     // also the KJ outgoing sequence
    std::uint32_t ackSequence = 0;
    std::uint32_t sendSequence = 0;
    std::uint32_t receiveSequence = 0;
    std::uint32_t unreliableReceiveSequence = 0;
    netconn_kjstate_t kj;
    double cleartime = 0;                  // host real time the limiter allows the next packet
    double incoming_cleartime = 0;         // the same for received traffic at the client's rate
    int incoming_packetcounter = 0;
    netconn_packetlog_t incoming_netgraph[NETGRAPH_PACKETS];
    int outgoing_packetcounter = 0;
    netconn_packetlog_t outgoing_netgraph[NETGRAPH_PACKETS];
    char address[128] = {};                // peeraddress as text with its port
    crypto_t crypto;
    netconn_statistics_t stats;
    bool lostconnection = false;           // its socket refused a packet to the peer
};

// A slot of a flood table: time 0 marks it empty; the address is kept with port 0.
struct netconn_floodentry_t {
    double time = 0;
    netaddress_t address;
};

extern netconn_t *netconn_list;
extern msgbuffer_t cl_netmessage;          // the payload of the client's own connection
extern msgbuffer_t sv_netmessage;          // the payload of every other connection
extern netsocket_t *cl_sockets[NET_MAXSOCKETS];
extern int cl_numsockets;
extern netsocket_t *sv_sockets[NET_MAXSOCKETS];
extern int sv_numsockets;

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

extern cvar_t net_test;
extern cvar_t net_usesizelimit;
extern cvar_t net_burstreserve;
extern cvar_t net_messagetimeout;
extern cvar_t net_connecttimeout;
extern cvar_t net_connectfloodblockingtimeout;
extern cvar_t net_challengefloodblockingtimeout;
extern cvar_t net_getstatusfloodblockingtimeout;
extern cvar_t net_sourceaddresscheck;
extern cvar_t cl_netlocalping;
extern cvar_t cl_netpacketloss_send;
extern cvar_t cl_netpacketloss_receive;
extern cvar_t developer_networking;
extern cvar_t cl_port;
extern cvar_t port;
extern cvar_t net_address;
extern cvar_t net_address_ipv6;
extern cvar_t net_tos_dscp;
extern cvar_t hostname;
extern cvar_t sv_public;
extern cvar_t gameversion;                 // the game data's version, sent in info replies
extern cvar_t sv_public_rejectreason;
extern cvar_t net_slist_favorites;

void NetConn_Init();
void NetConn_Shutdown();
void NetConn_OpenClientPorts();
void NetConn_CloseClientPorts();
// Every caller passes 1; without it only the loopback socket opens.
void NetConn_OpenServerPorts(int opennetports);
void NetConn_CloseServerPorts();
bool NetConn_HaveClientPorts();
bool NetConn_HaveServerPorts();
// The first socket of the table with the address's type, or null.
netsocket_t *NetConn_FindClientSocketForAddress(const netaddress_t *address);
netsocket_t *NetConn_FindServerSocketForAddress(const netaddress_t *address);
// Per-frame upkeep: traffic class, client sockets by cl_port, port change notices.
void NetConn_UpdateSockets();

// NetSock_Read/Write under the loopback mutex, with simulated loss on client
// sockets and dumps with developer_networking.
int NetConn_Read(netsocket_t *socket, unsigned char *buffer, int size, netaddress_t *from);
int NetConn_Write(netsocket_t *socket, const void *data, int length, const netaddress_t *to);
// The text without its terminator as one datagram.
int NetConn_WriteString(netsocket_t *socket, const char *text, const netaddress_t *to);
// The four 0xFF bytes and up to NET_CONNECTIONLESSMAX bytes of data as one datagram.
int NetConn_WriteConnectionless(netsocket_t *socket, const char *data, std::size_t length, const netaddress_t *to);

// A zeroed connection to the peer with an empty reliable message, at the head of the list.
netconn_t *NetConn_Open(netsocket_t *mysocket, const netaddress_t *peeraddress);
// Clears the peer's connect-flood entries, unlinks and frees the connection;
// one not in the list is left alone.
void NetConn_Close(netconn_t *conn);

// Advances the outgoing log; 1 when the limiter allows a packet now.
int NetConn_CanSendPacket(netconn_t *conn);
// Sends what is due of the reliable stream and the unreliable message (may be
// empty) in the KJ form or the engine's; 0, or -1 on a size error.
int NetConn_SendUnreliableMessage(netconn_t *conn, msgbuffer_t *data, protocolversion_t protocol, int rate,
                                  int burstsize, int suppress_reliables);
// 0 ignored, 1 handled, 2 a message is ready in cl_netmessage (the client's
// own connection) or sv_netmessage. timeout: seconds from now the connection lives.
int NetConn_ProcessPacket(netconn_t *conn, const unsigned char *data, int length, protocolversion_t protocol,
                          double timeout);
// The noise bits of header word 0: 0 unless the session is authenticated.
std::uint32_t NetConn_HeaderRandomBits(const crypto_t *crypto);
void NetConn_AdvanceClearTime(double *cleartime, double rate, double burst, double bytes);

void NetConn_ClearFloodEntries(const netaddress_t *address, netconn_floodentry_t *table, int count);
// True when the address must be refused; records the request otherwise.
bool NetConn_PreventFlood(const netaddress_t *address, netconn_floodentry_t *table, int count, double seconds,
                          bool renew);
int NetConn_IsLocalGame();

// Stores the text as the ring's newest entry, cut to fit an entry.
void NetConn_AppendExtResponse(netconn_extresponses_t *ring, std::string_view text);

// The server's and the client's network frames: every waiting packet is read
// and handled, sequenced packets of a connection's peer going through
// NetConn_ProcessPacket to the message parsers; then timed-out connections end.
void NetConn_ServerParsePacket();
void NetConn_ClientParsePacket();
// Waits on every open socket until a packet arrives or the time passes.
void NetConn_SleepUntilPacket(int microseconds);
// Master-server heartbeats of a public server (netconn_serverlist): 0 when
// due, 1 brings the next one within 30 s, 2 at once.
void NetConn_Heartbeat(int priority);

// Re-reads the server browser's favourites from net_slist_favorites.
void ServerList_UpdateFavorites();
