// netconn.cpp - connection framing (reliable fragments with acknowledgements,
// unreliable messages, the KJ form), the bandwidth limiter and packet logs, the
// client's and the server's sockets, flood tables and the networking start-up.
#include "net/netconn.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>

#include "client/cl_parse.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/thread_sdl.h"
#include "core/zone.h"
#include "server/server.h"
#include "net/netconn_client.h"
#include "net/netconn_server.h"
#include "net/netconn_rcon.h"
#include "net/netconn_serverlist.h"
#include "server/sv_user.h"

// Moves packets between sockets and connections, with a rate limiter and log rings alongside.
// NetConn_SendUnreliableMessage picks one of two wire forms by protocol and ends in NetConn_Write;
// the drain loops hand what NetConn_Read returns to a handler, and NetConn_ProcessPacket unpacks a
// connection's packet into cl_netmessage or sv_netmessage. The engine form sends reliable data one
// fragment at a time, each waiting for its acknowledgement, while the KJ form confirms a whole
// message with one toggling header bit. NetConn_CanSendPacket opens the log entry that the
// following send fills in. NetConn_Init comes first, as it creates the pool and the mutex.
static constinit mempool_t *netconn_mempool = nullptr;
static constinit thread_mutex_t *netconn_mutex = nullptr;   // guards the loopback queue
// Head of a singly linked list. NetConn_Open pushes at the front and NetConn_Close unlinks, so the
// newest connection comes first.
constinit netconn_t *netconn_list = nullptr;
constinit netconn_extresponses_t net_extresponses_client;
constinit netconn_extresponses_t net_extresponses_server;

static unsigned char cl_netmessage_store[NET_MAXMESSAGE];
static unsigned char sv_netmessage_store[NET_MAXMESSAGE];
// One buffer per side, shared by that side's connections: the next message that arrives overwrites
// it, so a message must be parsed before another packet is processed.
constinit msgbuffer_t cl_netmessage = {.data = cl_netmessage_store, .maxsize = NET_MAXMESSAGE};
constinit msgbuffer_t sv_netmessage = {.data = sv_netmessage_store, .maxsize = NET_MAXMESSAGE};

constinit netsocket_t *cl_sockets[NET_MAXSOCKETS] = {};
constinit int cl_numsockets = 0;
constinit netsocket_t *sv_sockets[NET_MAXSOCKETS] = {};
constinit int sv_numsockets = 0;

// Remembered for change detection; -1 until first seen.
static constinit int netconn_clientport_seen = -1;
// The port value the client sockets were last closed for. It lags behind netconn_clientport_seen
// while the client is connected, which is how a change made during play is kept for later.
static constinit int netconn_clientport_applied = -1;
static constinit int netconn_serverport_seen = -1;

constinit cvar_t net_test = {0, "net_test", "0",
    "internal development use only, leave it alone (usually does nothing anyway)"};
// Not read in this code's receive path: the timeout a packet grants is passed into
// NetConn_ProcessPacket by its caller.
constinit cvar_t net_messagetimeout = {0, "net_messagetimeout", "300",
    "drops players who have not sent any packets for this many seconds"};
// Gives a new connection its first deadline in NetConn_Open; from the first accepted packet on,
// NetConn_Renew replaces that deadline.
constinit cvar_t net_connecttimeout = {0, "net_connecttimeout", "15",
    "after requesting a connection, the client must reply within this many seconds or be dropped (cuts down on "
    "connect floods). Must be above 10 seconds."};
constinit cvar_t net_connectfloodblockingtimeout = {0, "net_connectfloodblockingtimeout", "5",
    "when a connection packet is received, it will block all future connect packets from that IP address for this "
    "many seconds (cuts down on connect floods). Note that this does not include retries from the same IP; these are "
    "handled earlier and let in."};
constinit cvar_t net_challengefloodblockingtimeout = {0, "net_challengefloodblockingtimeout", "0.5",
    "when a challenge packet is received, it will block all future challenge packets from that IP address for this "
    "many seconds (cuts down on challenge floods). Glimmerfen clients retry once per second, so this should be <= 1. "
    "Failure here may lead to connect attempts failing."};
constinit cvar_t net_getstatusfloodblockingtimeout = {0, "net_getstatusfloodblockingtimeout", "1",
    "when a getstatus packet is received, it will block all future getstatus packets from that IP address for this "
    "many seconds; clients retry every 4 seconds, so keep this <= 1 or the server may be missing from server lists"};
constinit cvar_t net_sourceaddresscheck = {0, "net_sourceaddresscheck", "1",
    "compare the source IP address for replies (more secure, may break some bad multihoming setups"};
constinit cvar_t cl_netlocalping = {0, "cl_netlocalping", "0",
    "lags local loopback connection by this much ping time (useful to play more fairly on your own server with "
    "people with higher pings)"};
// Applies to sockets in cl_sockets alone, so a server in the same process sends without simulated
// loss.
constinit cvar_t cl_netpacketloss_send = {0, "cl_netpacketloss_send", "0",
    "drops this percentage of outgoing packets, useful for testing network protocol robustness (jerky movement, "
    "prediction errors, etc)"};
constinit cvar_t cl_netpacketloss_receive = {0, "cl_netpacketloss_receive", "0",
    "drops this percentage of incoming packets, useful for testing network protocol robustness (jerky movement, "
    "effects failing to start, sounds failing to play, etc)"};
constinit cvar_t developer_networking = {0, "developer_networking", "0",
    "prints all received and sent packets (recommended only for debugging)"};
constinit cvar_t cl_port = {0, "cl_port", "0", "forces client to use chosen port number if not 0"};
constinit cvar_t port = {0, "port", "26000", "server port for players to connect to"};
constinit cvar_t net_address = {0, "net_address", "",
    "network address to open ipv4 ports on (if empty, use default interfaces)"};
constinit cvar_t net_address_ipv6 = {0, "net_address_ipv6", "",
    "network address to open ipv6 ports on (if empty, use default interfaces)"};
// Handed to the socket layer on each NetConn_UpdateSockets call, not just when it changes.
constinit cvar_t net_tos_dscp = {CVAR_SAVE, "net_tos_dscp", "32",
    "DiffServ Codepoint for network sockets (may need game restart to apply)"};
constinit cvar_t hostname = {CVAR_SAVE, "hostname", "UNNAMED", "server message to show in server browser"};

// Read by the connectionless protocol, the remote console, the server browser and the send path.
constinit cvar_t sv_public = {0, "sv_public", "0",
    "1: the server is announced to the master servers; -1 answers no queries from the network, "
    "-2 also refuses connections, -3 also ignores challenges"};
constinit cvar_t sv_public_rejectreason = {0, "sv_public_rejectreason", "The server is closing.",
    "the reason given to clients refused while sv_public is -2 or below"};
constinit cvar_t gameversion = {0, "gameversion", "0",
    "version of the game data (set by the mod), sent in replies to server queries"};
constinit cvar_t gameversion_min = {0, "gameversion_min", "-1",
    "lowest server game data version the server browser shows as compatible (-1: only an equal version)"};
constinit cvar_t gameversion_max = {0, "gameversion_max", "-1",
    "highest server game data version the server browser shows as compatible (-1: only an equal version)"};
constinit cvar_t rcon_restricted_password = {CVAR_PRIVATE, "rcon_restricted_password", "",
    "password to authenticate rcon commands in restricted mode; may be set to a string of the form user1:pass1 "
    "user2:pass2 user3:pass3 to allow multiple user accounts - the client then has to specify ONE of these "
    "combinations"};
constinit cvar_t rcon_restricted_commands = {0, "rcon_restricted_commands", "",
    "allowed commands for rcon when the restricted mode password was used"};
constinit cvar_t rcon_secure_maxdiff = {0, "rcon_secure_maxdiff", "5",
    "maximum time difference between rcon request and server system clock (to protect against replay attack)"};
constinit cvar_t net_usesizelimit = {0, "net_usesizelimit", "2",
    "0: never limit the datagram size by rate; 1: limit only when the server offers no client game program; "
    "2 or more: always"};
constinit cvar_t net_burstreserve = {0, "net_burstreserve", "0.3",
    "part of the burst time kept back for size spikes"};
constinit cvar_t net_slist_favorites = {CVAR_SAVE, "net_slist_favorites", "",
    "server addresses the server browser lists as favourites"};
constinit cvar_t net_slist_pause = {0, "net_slist_pause", "0",
    "when not 0, the server browser's list is not redrawn"};
constinit cvar_t net_slist_queriespersecond = {0, "net_slist_queriespersecond", "20",
    "server queries the browser sends per second"};
constinit cvar_t net_slist_queriesperframe = {0, "net_slist_queriesperframe", "4",
    "most server queries the browser sends in one frame"};
constinit cvar_t net_slist_timeout = {0, "net_slist_timeout", "4",
    "seconds the browser waits for a server's reply before asking again"};
constinit cvar_t net_slist_maxtries = {0, "net_slist_maxtries", "3",
    "queries the browser sends to one server before giving up on it"};
constinit cvar_t sv_heartbeatperiod = {CVAR_SAVE, "sv_heartbeatperiod", "120",
    "seconds between heartbeats to the master servers while sv_public is 1 (30 to 270)"};
// No master is built in: nothing leaves the machine unless one is configured.
constinit cvar_t sv_masters[7] = {
    {CVAR_SAVE, "sv_master1", "", "user-chosen master server 1"},
    {CVAR_SAVE, "sv_master2", "", "user-chosen master server 2"},
    {CVAR_SAVE, "sv_master3", "", "user-chosen master server 3"},
    {CVAR_SAVE, "sv_master4", "", "user-chosen master server 4"},
    {0, "sv_masterextra1", "", "extra master server 1"},
    {0, "sv_masterextra2", "", "extra master server 2"},
    {0, "sv_masterextra3", "", "extra master server 3"},
};

// Random choices of the loss simulation and the header noise.
static int NetConn_Random(int bound)
{
    // Gives 0 to bound - 1; bound must be above zero, as the remainder by zero is undefined.
    return std::rand() % bound;
}

static bool NetConn_InTable(netsocket_t *const *table, int count, const netsocket_t *socket)
{
    // std::find returns the end pointer when nothing matches, so a null or already removed socket
    // gives false. Entries past count are stale and must not be searched.
    return std::find(table, table + count, socket) != table + count;
}

static bool NetConn_IsClientSocket(const netsocket_t *socket)
{
    return NetConn_InTable(cl_sockets, cl_numsockets, socket);
}

static bool NetConn_LoopbackLocked(const netsocket_t *socket)
{
    // Client and server sockets in one process share the loopback queue, so its reads and writes
    // take the mutex. Before NetConn_Init and after NetConn_Shutdown the mutex is null and the
    // callers go on without a lock.
    return socket->address.type == NETADDRESSTYPE_LOOP && netconn_mutex;
}

static void NetConn_AddressText(const netaddress_t *address, char *text, int size)
{
    // An address that cannot be formatted becomes "?", so callers can print the text without
    // checking anything.
    if (!NetSock_AddressToString(address, text, size, 1))
        Str_SNPrintf(text, std::size_t(size), "?");
}

// Returns the packet's length, 0 when there is nothing to handle and a negative value on a socket
// error. The drain loop stops on the last two alike.
int NetConn_Read(netsocket_t *socket, unsigned char *buffer, int size, netaddress_t *from)
{
    int length;
    if (socket && NetConn_LoopbackLocked(socket)) {
        // The lock covers the socket call alone and is released before the console printing below.
        thread_lockguard_t guard(netconn_mutex);
        length = NetSock_Read(socket, buffer, size, from);
    } else {
        length = NetSock_Read(socket, buffer, size, from);
    }
    if (length == 0)
        return 0;
    // The packet has already left the socket, so returning 0 loses it for good. With a setting of
    // 25 the random values 0 to 24 are dropped, a quarter of the packets; 100 drops them all. The
    // 0 also ends the current drain of this socket, and packets behind it wait for the next one.
    // Errors are passed on even when loss is simulated.
    if (length > 0 && cl_netpacketloss_receive.integer > 0 && NetConn_IsClientSocket(socket) &&
        NetConn_Random(100) < cl_netpacketloss_receive.integer)
        return 0;
    if (developer_networking.integer) {
        char socktext[128];
        NetConn_AddressText(NetSock_SocketAddress(socket), socktext, sizeof(socktext));
        // On an error there is no sender and no data to show, so from and buffer are not read
        // here.
        if (length < 0) {
            Con_Printf("NetSock_Read(%p (%s), %p, %i, %p) = %i\n", static_cast<void *>(socket), socktext,
                       static_cast<void *>(buffer), size, static_cast<void *>(from), length);
        } else {
            char fromtext[128];
            NetConn_AddressText(from, fromtext, sizeof(fromtext));
            Con_Printf("NetSock_Read(%p (%s), %p, %i, %p) = %i from %s:\n", static_cast<void *>(socket), socktext,
                       static_cast<void *>(buffer), size, static_cast<void *>(from), length, fromtext);
            Bytes_HexDumpToConsole(buffer, length);
        }
    }
    return length;
}

int NetConn_Write(netsocket_t *socket, const void *data, int length, const netaddress_t *to)
{
    // A simulated loss reports the full length, as if the packet had gone out. The senders
    // therefore keep their normal state and do not set lostconnection, and the loss has to be
    // repaired by the resend logic, as on a real network.
    if (cl_netpacketloss_send.integer > 0 && NetConn_IsClientSocket(socket) &&
        NetConn_Random(100) < cl_netpacketloss_send.integer)
        return length;
    const auto *bytes = static_cast<const unsigned char *>(data);
    int result;
    if (socket && NetConn_LoopbackLocked(socket)) {
        thread_lockguard_t guard(netconn_mutex);
        result = NetSock_Write(socket, bytes, length, to);
    } else {
        result = NetSock_Write(socket, bytes, length, to);
    }
    if (developer_networking.integer && socket && to) {
        char socktext[128], totext[128];
        NetConn_AddressText(NetSock_SocketAddress(socket), socktext, sizeof(socktext));
        NetConn_AddressText(to, totext, sizeof(totext));
        // The data is dumped whether or not the write succeeded; a result that differs from length
        // is marked as an error.
        Con_Printf("NetSock_Write(%p (%s), %p, %i, %p (%s)) = %i%s\n", static_cast<void *>(socket), socktext, data,
                   length, static_cast<const void *>(to), totext, length, result == length ? "" : " (ERROR)");
        if (bytes && length > 0)
            Bytes_HexDumpToConsole(bytes, length);
    }
    return result;
}

int NetConn_WriteString(netsocket_t *socket, const char *text, const netaddress_t *to)
{
    // The terminating zero is not sent, so the receiver has to go by the packet's length.
    return NetConn_Write(socket, text, int(std::strlen(text)), to);
}

// Puts four 0xFF bytes in front of the data, which marks a packet that belongs to no connection.
// The result counts those four bytes too.
int NetConn_WriteConnectionless(netsocket_t *socket, const char *data, std::size_t length, const netaddress_t *to)
{
    unsigned char packet[4 + NET_CONNECTIONLESSMAX];
    // Longer data is cut without notice, which keeps the copy below inside the packet array.
    length = std::min(length, std::size_t(NET_CONNECTIONLESSMAX));
    std::memset(packet, 0xFF, 4);
    std::memcpy(packet + 4, data, length);
    return NetConn_Write(socket, packet, int(4 + length), to);
}

// Limiter and logs

void NetConn_AdvanceClearTime(double *cleartime, double rate, double burst, double bytes)
{
    *cleartime = std::max(host.realtime - burst / rate, *cleartime) + bytes / rate;
    // With net_test on, credit for idle time is discarded: a clear time in the past is pulled up
    // to now, so no burst can be saved up.
    if (net_test.integer && *cleartime < host.realtime)
        *cleartime = host.realtime;
}

// Advances a log ring and stamps its new entry.
static netconn_packetlog_t *NetConn_NextLogEntry(netconn_packetlog_t *log, int *counter, double cleartime)
{
    *counter = (*counter + 1) % NETGRAPH_PACKETS;
    // The assignment replaces the whole entry, so byte counts from the ring's previous round go
    // back to their defaults before anything is added.
    log[*counter] = {.time = host.realtime, .cleartime = cleartime};
    return &log[*counter];
}

static netconn_packetlog_t *NetConn_NextIncoming(netconn_t *conn)
{
    // The entry is stamped with the clear time before the arriving packet is charged, because the
    // callers advance incoming_cleartime afterwards.
    return NetConn_NextLogEntry(conn->incoming_netgraph, &conn->incoming_packetcounter, conn->incoming_cleartime);
}

static netconn_packetlog_t &NetConn_CurrentIncoming(netconn_t *conn)
{
    return conn->incoming_netgraph[conn->incoming_packetcounter];
}

static netconn_packetlog_t &NetConn_CurrentOutgoing(netconn_t *conn)
{
    // The entry stays the current one until the next NetConn_CanSendPacket, so fragments,
    // acknowledgements and unreliable data sent in between add up in it.
    return conn->outgoing_netgraph[conn->outgoing_packetcounter];
}

// Tells whether the rate limit allows a packet now. Every call moves the outgoing log on by one
// entry, even when the answer is no, so call it once per send attempt and not as a plain query.
int NetConn_CanSendPacket(netconn_t *conn)
{
    netconn_packetlog_t *entry =
        NetConn_NextLogEntry(conn->outgoing_netgraph, &conn->outgoing_packetcounter, conn->cleartime);
    // The clear time is when the bytes sent so far will have been paid for. With rate 10000 and
    // burst 1000 at time 100, an idle connection starts from 100 - 0.1 = 99.9; a packet of 500
    // bytes adds 0.05 and gives 99.95, so another may go. One of 1000 bytes more gives 100.05, and
    // sending stops until the clock has passed that.
    if (conn->cleartime < host.realtime)
        return 1;
    entry->unreliablebytes = NETGRAPH_CHOKEDPACKET;
    return 0;
}

// Received traffic at the client's rate, for the network graph.
static void NetConn_AdvanceIncoming(netconn_t *conn, int bytes)
{
    // Only the network graph's stamps depend on this value; nothing here refuses incoming packets
    // because of it.
    NetConn_AdvanceClearTime(&conn->incoming_cleartime, cl_rate.value, cl_rate_burstsize.value, bytes);
}

// Logs the sequences skipped before this one as lost, at most a whole ring. The
// peer chooses the gap, so the count stops at the largest int instead of wrapping.
static void NetConn_LogLost(netconn_t *conn, std::uint32_t gap)
{
    // The addition is done in 64 bits, since a gap near the top of the 32-bit range would overflow
    // the int counter.
    const std::int64_t dropped = std::int64_t(conn->stats.droppedDatagrams) + gap;
    conn->stats.droppedDatagrams = int(std::min<std::int64_t>(dropped, std::numeric_limits<int>::max()));
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(gap, NETGRAPH_PACKETS); i++)
        NetConn_NextIncoming(conn)->unreliablebytes = NETGRAPH_LOSTPACKET;
}

std::uint32_t NetConn_HeaderRandomBits(const crypto_t *crypto)
{
    // For an authenticated peer this gives 1 to 7 in bits 28 to 30, so at least one of them is set
    // and bit 31 stays clear. The result is combined with the length and flags by OR, so those
    // must not use these bits.
    return crypto->authenticated ? std::uint32_t(NetConn_Random(7) + 1) << 28 : 0;
}

// A packet to the connection's peer. One its socket refuses (not a full
// buffer, which gives 0) means the peer cannot be reached any more.
static int NetConn_WriteToPeer(netconn_t *conn, const void *data, int length)
{
    const int written = NetConn_Write(conn->mysocket, data, length, &conn->peeraddress);
    // Only a negative result marks the connection as lost. A result of 0 leaves it alone, and for
    // reliable data the resend timer tries again.
    if (written < 0)
        conn->lostconnection = true;
    return written;
}

// Sending, the engine's form

// Frames, encrypts and writes one packet. *wirelength gets the encrypted size
// (0 when encryption failed); true when the whole packet was written.
static bool NetConn_SendPacket(netconn_t *conn, std::uint32_t flags, std::uint32_t sequence,
                               const unsigned char *payload, int length, int *wirelength)
{
    unsigned char packet[NET_MAXMESSAGE + NET_HEADERSIZE];
    // Larger than the plain packet because encryption may add bytes of its own; the size is passed
    // on as the limit of the output.
    unsigned char encrypted[NET_MAXMESSAGE + NET_HEADERSIZE + 32];
    // One word carries the length with the header included, the flags and the random bits. The
    // receiver compares that length with the size it got after decryption.
    Bytes_PutBigLong(packet, int((std::uint32_t(length) + NET_HEADERSIZE) | flags | NetConn_HeaderRandomBits(&conn->crypto)));
    Bytes_PutBigLong(packet + 4, int(sequence));
    // Acknowledgements pass a null payload with length 0, and memcpy must not be given a null
    // pointer.
    if (length)
        std::memcpy(packet + NET_HEADERSIZE, payload, std::size_t(length));
    std::size_t outlength = 0;
    const void *out = Crypto_EncryptPacket(&conn->crypto, packet, std::size_t(length) + NET_HEADERSIZE, encrypted,
                                           &outlength, sizeof(encrypted));
    *wirelength = 0;
    if (!out)
        return false;
    *wirelength = int(outlength);
    // A partial or refused write gives false, but wirelength is set by then, so the caller still
    // charges the bytes to the rate limit.
    return NetConn_WriteToPeer(conn, out, int(outlength)) == int(outlength);
}

// The first fragment of what is in flight; true when written whole.
static bool NetConn_SendFragment(netconn_t *conn, std::uint32_t sequence, int *wirelength)
{
    // The unacknowledged rest always starts at the front of sendMessage, because
    // NetConn_ReceiveAck shifts it down. A message of two and a half fragments thus goes out as
    // full, full and half.
    const int n = std::min(conn->sendMessageLength, MAX_PACKETFRAGMENT);
    // A rest that fits exactly still counts as the last fragment. NetConn_ReceiveAck uses the same
    // comparison, and the two must agree, or the sender would finish without the receiver having
    // seen the end flag.
    const std::uint32_t flags = NETHDR_DATA | (conn->sendMessageLength <= MAX_PACKETFRAGMENT ? NETHDR_EOM : 0);
    return NetConn_SendPacket(conn, flags, sequence, conn->sendMessage, n, wirelength);
}

// The outgoing log's share of a fragment sent from the send path.
static void NetConn_LogFragment(netconn_t *conn)
{
    // Computes the same fragment size as NetConn_SendFragment, so it has to run while
    // sendMessageLength still describes that fragment.
    const int n = std::min(conn->sendMessageLength, MAX_PACKETFRAGMENT);
    NetConn_CurrentOutgoing(conn).reliablebytes += n + NET_HEADERSIZE + NET_PACKETOVERHEAD;
}

static int NetConn_WireBytes(int wirelength)
{
    // Zero means encryption failed and nothing went out, so not even the packet overhead is
    // charged.
    return wirelength ? wirelength + NET_PACKETOVERHEAD : 0;
}

// The reliable stream: a resend after a second, or the next message when nothing is in flight.
static int NetConn_SendReliable(netconn_t *conn, int suppress_reliables, int *sentbytes)
{
    int wirelength;
    // One fragment is in flight at a time, and until the whole message is acknowledged new data
    // stays in conn->message. Suppressing reliables does not stop resends, as this test comes
    // first.
    if (conn->sendMessageLength > 0) {
        if (host.realtime - conn->lastSendTime > 1.0) {
            NetConn_LogFragment(conn);
            // The sequence counter was advanced at the first send, so minus one names the same
            // fragment again. The receiver can then recognise a copy by its number if the first
            // one did arrive.
            if (NetConn_SendFragment(conn, conn->sendSequence - 1, &wirelength)) {
                // Set only after a full write; a refused resend leaves the old time and is tried
                // again on the next call, not a second later.
                conn->lastSendTime = host.realtime;
                conn->stats.packetsReSent++;
            }
            *sentbytes += NetConn_WireBytes(wirelength);
        }
        return 0;
    }
    if (suppress_reliables || !conn->message.cursize)
        return 0;
    // The message is marked as overflowed and stays in its buffer. The -1 makes
    // NetConn_SendEngineForm return before it sends the unreliable part.
    if (conn->message.cursize > NET_MAXMESSAGE) {
        Con_Printf("NetConn_SendUnreliableMessage: reliable message too big (%u > %u)\n",
                   unsigned(conn->message.cursize), unsigned(NET_MAXMESSAGE));
        conn->message.overflowed = 1;
        return -1;
    }
    if (developer_networking.integer && conn == cls.netcon) {
        Con_Print("client sending reliable message to server:\n");
        SZ_HexDumpToConsole(&conn->message);
    }
    // The copy frees conn->message to collect new data while this one is in flight and may have to
    // be resent. The buffer may be cleared only after the copy.
    std::memcpy(conn->sendMessage, conn->message.data, std::size_t(conn->message.cursize));
    conn->sendMessageLength = conn->message.cursize;
    SZ_Clear(&conn->message);
    NetConn_LogFragment(conn);
    NetConn_SendFragment(conn, conn->sendSequence++, &wirelength);
    *sentbytes += NetConn_WireBytes(wirelength);
    // Here the time is set even if the write failed, so a lost first send is repaired by the
    // resend about a second later.
    conn->lastSendTime = host.realtime;
    conn->stats.packetsSent++;
    conn->stats.reliableMessagesSent++;
    return 0;
}

// Sends up to two packets, the reliable fragment and the unreliable message, and charges both to
// the rate limit at the end. Returns -1 when either message is too big.
static int NetConn_SendEngineForm(netconn_t *conn, msgbuffer_t *data, int rate, int burstsize, int suppress_reliables)
{
    netconn_packetlog_t &log = NetConn_CurrentOutgoing(conn);
    // The caller may send although NetConn_CanSendPacket said no. The choke mark shares the field
    // with the byte count, so it is removed before bytes are added to it.
    if (log.unreliablebytes == NETGRAPH_CHOKEDPACKET) {
        log.unreliablebytes = 0;
        log.cleartime = conn->cleartime;
    }
    int sentbytes = 0;
    if (NetConn_SendReliable(conn, suppress_reliables, &sentbytes) < 0)
        return -1;
    // Unlike the KJ form, an empty message sends no unreliable packet at all.
    if (data->cursize) {
        if (data->cursize > NET_UNRELIABLE_MAX) {
            Con_Printf("NetConn_SendUnreliableMessage: message too big %u\n", unsigned(data->cursize));
            return -1;
        }
        int wirelength;
        // The sequence number is used up even if the write fails; the peer then sees a gap and
        // counts one lost packet.
        NetConn_SendPacket(conn, NETHDR_UNRELIABLE, conn->outgoing_unreliable_sequence++, data->data, data->cursize,
                           &wirelength);
        sentbytes += NetConn_WireBytes(wirelength);
        conn->stats.packetsSent++;
        conn->stats.unreliableMessagesSent++;
        log.unreliablebytes += data->cursize + NET_HEADERSIZE + NET_PACKETOVERHEAD;
    }
    NetConn_AdvanceClearTime(&conn->cleartime, rate, burstsize, sentbytes);
    return 0;
}

// Sending, the KJ form: one packet with the reliable data when due and the
// unreliable message when it still fits.
static int NetConn_SendKJForm(netconn_t *conn, msgbuffer_t *data, int rate, int burstsize)
{
    netconn_kjstate_t &kj = conn->kj;
    // Decides whether the last reliable data was lost: the peer has confirmed a later packet, yet
    // its reliable bit still differs from ours. If the data went in packet 10,
    // last_reliable_sequence is 11, and a resend starts once packet 12 or later is confirmed with
    // the old bit.
    bool sendreliable = kj.incoming_acknowledged > kj.last_reliable_sequence &&
                        kj.incoming_reliable_acknowledged != kj.reliable_sequence;
    // A new message is taken only when none is in flight, as a single bit can tell just two
    // neighbouring messages apart.
    if (!conn->sendMessageLength && conn->message.cursize) {
        std::memcpy(conn->sendMessage, conn->message.data, std::size_t(conn->message.cursize));
        conn->sendMessageLength = conn->message.cursize;
        SZ_Clear(&conn->message);
        // Flipping the bit marks new reliable content. Going from 0 to 1, the message counts as
        // delivered once the peer reports 1. A resend leaves the bit alone.
        kj.reliable_sequence ^= 1;
        sendreliable = true;
    }
    unsigned char packet[NET_KJ_MAXPACKET];
    // Bit 31 says that reliable data is in this packet; the lower 31 bits are its sequence number.
    Bytes_PutLittleLong(packet, int(conn->outgoing_unreliable_sequence | std::uint32_t(sendreliable) << 31));
    // The second word acknowledges: the newest sequence received and, in bit 31, the reliable bit
    // reached so far. That is why a packet goes out even with no data to send.
    Bytes_PutLittleLong(packet + 4, int(kj.incoming_sequence | kj.incoming_reliable_sequence << 31));
    conn->outgoing_unreliable_sequence++;
    int length = NET_HEADERSIZE;
    // Only the client's packets carry the qport. NetConn_ProcessKJForm skips two bytes under the
    // opposite condition, and the two have to stay in step.
    if (conn == cls.netcon) {
        Bytes_PutLittleShort(packet + length, qport.integer);
        length += 2;
        cls.kj_outgoing_sequence = conn->outgoing_unreliable_sequence;
    }
    // Reliable data is never split in this form, so the header and the whole message must fit in
    // one packet.
    if (length + (sendreliable ? conn->sendMessageLength : 0) > NET_KJ_MAXPACKET) {
        Con_Printf("NetConn_SendUnreliableMessage: reliable message too big %u\n", unsigned(conn->sendMessageLength));
        return -1;
    }
    netconn_packetlog_t &log = NetConn_CurrentOutgoing(conn);
    log.unreliablebytes += length + NET_PACKETOVERHEAD;
    if (sendreliable) {
        log.reliablebytes += conn->sendMessageLength + NET_PACKETOVERHEAD;
        std::memcpy(packet + length, conn->sendMessage, std::size_t(conn->sendMessageLength));
        length += conn->sendMessageLength;
        // Taken after the counter was advanced, so it is one above this packet's own number; the
        // loss test at the top relies on that.
        kj.last_reliable_sequence = conn->outgoing_unreliable_sequence;
    }
    // The unreliable message is left out whole when the reliable data leaves too little room. It
    // is not kept for later.
    if (data->cursize <= NET_KJ_MAXPACKET - length) {
        std::memcpy(packet + length, data->data, std::size_t(data->cursize));
        length += data->cursize;
    }
    NetConn_WriteToPeer(conn, packet, length);
    conn->stats.packetsSent++;
    conn->stats.unreliableMessagesSent++;
    NetConn_AdvanceClearTime(&conn->cleartime, rate, burstsize, length + NET_PACKETOVERHEAD);
    return 0;
}

// The return value is 0 when sending went ahead and -1 when a message was too big. Failed writes
// are not reported here; they show up in conn->lostconnection. The KJ form does not take
// suppress_reliables.
int NetConn_SendUnreliableMessage(netconn_t *conn, msgbuffer_t *data, protocolversion_t protocol, int rate,
                                  int burstsize, int suppress_reliables)
{
    if (protocol == PROTOCOL_KJ)
        return NetConn_SendKJForm(conn, data, rate, burstsize);
    return NetConn_SendEngineForm(conn, data, rate, burstsize, suppress_reliables);
}

// Receiving

static msgbuffer_t *NetConn_MessageBuffer(const netconn_t *conn)
{
    // Connections other than the client's own count as server side, so this is right only once
    // cls.netcon has been set.
    return conn == cls.netcon ? &cl_netmessage : &sv_netmessage;
}

// The length must not exceed NET_MAXMESSAGE, the size of both stores, since it is not checked
// here.
static void NetConn_CopyMessage(const netconn_t *conn, const unsigned char *data, int length)
{
    msgbuffer_t *out = NetConn_MessageBuffer(conn);
    SZ_Clear(out);
    std::memcpy(out->data, data, std::size_t(length));
    out->cursize = length;
    // Reading starts again at the front; otherwise the position from the previous message would
    // remain.
    SZ_BeginReading(out);
}

// Called only for packets that move the connection forward. Duplicates and stale acknowledgements
// do not push the deadline back, so a peer that just repeats itself still times out.
static void NetConn_Renew(netconn_t *conn, double timeout)
{
    conn->lastMessageTime = host.realtime;
    conn->timeout = host.realtime + timeout;
}

static int NetConn_ReceiveUnreliable(netconn_t *conn, std::uint32_t sequence, const unsigned char *payload,
                                     int payloadlength, int length, double timeout)
{
    // Late and repeated packets are thrown away and not sorted in, so unreliable messages reach
    // the parser in sending order. The result 1 says that the packet was ours but holds nothing to
    // parse.
    if (sequence < conn->unreliableReceiveSequence)
        return 1;
    // If 10 was expected and 13 arrives, the gap of 3 stands for 10, 11 and 12, and the next
    // expected number becomes 14. The losses are logged before this packet to keep the ring in
    // order.
    if (sequence > conn->unreliableReceiveSequence)
        NetConn_LogLost(conn, sequence - conn->unreliableReceiveSequence);
    NetConn_NextIncoming(conn)->unreliablebytes = length + NET_PACKETOVERHEAD;
    NetConn_AdvanceIncoming(conn, length + NET_PACKETOVERHEAD);
    conn->unreliableReceiveSequence = sequence + 1;
    NetConn_Renew(conn, timeout);
    conn->stats.unreliableMessagesReceived++;
    if (!payloadlength)
        return 1;
    NetConn_CopyMessage(conn, payload, payloadlength);
    return 2;
}

static int NetConn_ReceiveAck(netconn_t *conn, std::uint32_t sequence, int length, double timeout)
{
    // An acknowledgement opens no log entry of its own; its bytes join the entry of the latest
    // unreliable packet.
    NetConn_CurrentIncoming(conn).ackbytes += length + NET_PACKETOVERHEAD;
    NetConn_AdvanceIncoming(conn, length + NET_PACKETOVERHEAD);
    // Accepts each acknowledgement once. After fragment 5 is sent, sendSequence is 6 and
    // ackSequence 5, so an acknowledgement of 5 matches and raises ackSequence to 6. A second copy
    // fails the test; if it passed, the next fragment would be dropped before it had arrived.
    if (sequence != conn->sendSequence - 1 || sequence != conn->ackSequence)
        return 1;
    conn->ackSequence++;
    NetConn_Renew(conn, timeout);
    // That was the last fragment. A length of 0 lets NetConn_SendReliable start the next message.
    if (conn->sendMessageLength <= MAX_PACKETFRAGMENT) {
        conn->sendMessageLength = 0;
        return 1;
    }
    conn->sendMessageLength -= MAX_PACKETFRAGMENT;
    // Source and target overlap when more than one fragment remains, which memmove allows and
    // memcpy does not. The length was reduced first, so only the rest is moved.
    std::memmove(conn->sendMessage, conn->sendMessage + MAX_PACKETFRAGMENT, std::size_t(conn->sendMessageLength));
    int wirelength;
    // The next fragment leaves as soon as the previous one is confirmed, without waiting for the
    // send path. If the write fails, lastSendTime stays old, and the resend in
    // NetConn_SendReliable picks the fragment up.
    if (NetConn_SendFragment(conn, conn->sendSequence++, &wirelength)) {
        conn->lastSendTime = host.realtime;
        conn->stats.packetsSent++;
    }
    return 1;
}

static int NetConn_ReceiveData(netconn_t *conn, std::uint32_t flags, std::uint32_t sequence,
                               const unsigned char *payload, int payloadlength, int length, double timeout)
{
    NetConn_CurrentIncoming(conn).reliablebytes += length + NET_PACKETOVERHEAD;
    NetConn_AdvanceIncoming(conn, length + NET_PACKETOVERHEAD);
    NetConn_CurrentOutgoing(conn).ackbytes += NET_HEADERSIZE + NET_PACKETOVERHEAD;
    int wirelength;
    // The acknowledgement goes out before the duplicate check. A repeated fragment usually means
    // that our first acknowledgement was lost, and without another one the peer would resend it
    // for ever.
    NetConn_SendPacket(conn, NETHDR_ACK, sequence, nullptr, 0, &wirelength);
    // Only the fragment expected next is appended; any other number is counted as a duplicate,
    // whichever side of it it lies on.
    if (sequence != conn->receiveSequence) {
        conn->stats.receivedDuplicateCount++;
        return 1;
    }
    NetConn_Renew(conn, timeout);
    conn->receiveSequence++;
    // Compares with the room left, so the sum of the two lengths never has to be formed.
    if (payloadlength > NET_MAXMESSAGE - conn->receiveMessageLength) {
        Con_Printf("Reliable message (seq: %i) too big for message buffer!\nDropping the message!\n", int(sequence));
        conn->receiveMessageLength = 0;
        return 1;
    }
    std::memcpy(conn->receiveMessage + conn->receiveMessageLength, payload, std::size_t(payloadlength));
    conn->receiveMessageLength += payloadlength;
    if (!(flags & NETHDR_EOM))
        return 1;
    conn->stats.reliableMessagesReceived++;
    const int total = conn->receiveMessageLength;
    // Reset before returning so that the next message starts at the front; the bytes stay in
    // receiveMessage for the copy below.
    conn->receiveMessageLength = 0;
    if (!total)
        return 1;
    NetConn_CopyMessage(conn, conn->receiveMessage, total);
    return 2;
}

// Returns 0 for a packet that is not valid for this connection, so the caller may treat it as
// something else.
static int NetConn_ProcessEngineForm(netconn_t *conn, const unsigned char *data, int length, double timeout)
{
    unsigned char decrypted[NET_MAXMESSAGE + 39];
    std::size_t plainlength = 0;
    const auto *plain = static_cast<const unsigned char *>(
        Crypto_DecryptPacket(&conn->crypto, data, std::size_t(length), decrypted, &plainlength, sizeof(decrypted)));
    // Either decryption failed or the result is too short to hold both header words, which are
    // read next.
    if (!plain || plainlength < NET_HEADERSIZE)
        return 0;
    const auto flags = std::uint32_t(Bytes_GetBigLong(plain));
    const auto sequence = std::uint32_t(Bytes_GetBigLong(plain + 4));
    // Control packets do not belong to a connection. The length in the header must match the
    // decrypted size exactly, so cut or padded packets are refused before any counter or sequence
    // changes.
    if ((flags & NETHDR_CONTROL) || (flags & NETHDR_LENGTHMASK) != plainlength)
        return 0;
    conn->stats.packetsReceived++;
    const unsigned char *payload = plain + NET_HEADERSIZE;
    const int payloadlength = int(plainlength) - NET_HEADERSIZE;
    // The type flags are tested in a fixed order, and a packet with none of them gives 0 although
    // it was counted as received.
    if (flags & NETHDR_UNRELIABLE)
        return NetConn_ReceiveUnreliable(conn, sequence, payload, payloadlength, length, timeout);
    if (flags & NETHDR_ACK)
        return NetConn_ReceiveAck(conn, sequence, length, timeout);
    if (flags & NETHDR_DATA)
        return NetConn_ReceiveData(conn, flags, sequence, payload, payloadlength, length, timeout);
    return 0;
}

static int NetConn_ProcessKJForm(netconn_t *conn, const unsigned char *data, int length, double timeout)
{
    int offset = NET_HEADERSIZE;
    if (conn != cls.netcon)
        offset += 2;                       // the client's qport
    // The payload goes whole into a message buffer.
    if (length < offset || length - offset > NET_MAXMESSAGE)
        return 0;
    conn->stats.packetsReceived++;
    const auto word0 = std::uint32_t(Bytes_GetLittleLong(data));
    const auto word1 = std::uint32_t(Bytes_GetLittleLong(data + 4));
    const std::uint32_t sequence = word0 & 0x7FFFFFFF;
    netconn_kjstate_t &kj = conn->kj;
    // Sequences must rise. A repeat would flip the reliable bit a second time below, and an old
    // packet would bring back outdated acknowledgements.
    if (sequence <= kj.incoming_sequence)
        return 0;
    // With 10 as the last sequence and 13 arriving, 13 - 10 - 1 = 2 packets, 11 and 12, are logged
    // as lost.
    if (sequence > kj.incoming_sequence + 1)
        NetConn_LogLost(conn, sequence - kj.incoming_sequence - 1);
    NetConn_NextIncoming(conn)->unreliablebytes = length + NET_PACKETOVERHEAD;
    NetConn_AdvanceIncoming(conn, length + NET_PACKETOVERHEAD);
    if (net_test.integer) {
        conn->cleartime = std::max(conn->cleartime, host.realtime);
        conn->incoming_cleartime = std::max(conn->incoming_cleartime, host.realtime);
    }
    // The peer's bit has caught up with ours, so the message in flight has arrived and its buffer
    // is free for the next one.
    if (word1 >> 31 == kj.reliable_sequence) {
        conn->sendMessageLength = 0;
        conn->stats.reliableMessagesReceived++;
    }
    kj.incoming_sequence = sequence;
    if (conn == cls.netcon)
        cls.kj_incoming_sequence = sequence;
    // Both values feed the loss test in NetConn_SendKJForm, which decides whether the reliable
    // data must go again.
    kj.incoming_acknowledged = word1 & 0x7FFFFFFF;
    kj.incoming_reliable_acknowledged = word1 >> 31;
    // Each arriving reliable part flips our bit, and the next packet we send reports it back in
    // bit 31 of its second word.
    if (word0 >> 31)
        kj.incoming_reliable_sequence ^= 1;
    NetConn_Renew(conn, timeout);
    conn->stats.unreliableMessagesReceived++;
    // Reliable and unreliable data follow each other without a boundary and are parsed as one
    // message. Even an empty payload gives 2 here.
    NetConn_CopyMessage(conn, data + offset, length - offset);
    return 2;
}

// Returns 0 when the packet was not accepted, 1 when it was used up with nothing to parse, and 2
// when a message is ready in the side's buffer.
int NetConn_ProcessPacket(netconn_t *conn, const unsigned char *data, int length, protocolversion_t protocol,
                          double timeout)
{
    if (length < NET_HEADERSIZE)
        return 0;
    if (protocol == PROTOCOL_KJ)
        return NetConn_ProcessKJForm(conn, data, length, timeout);
    return NetConn_ProcessEngineForm(conn, data, length, timeout);
}

// Sockets

static void NetConn_CloseSockets(netsocket_t **table, int *count)
{
    for (int i = 0; i < *count; i++) {
        // This comes before the free because the pointer passed on is no longer valid afterwards.
        Con_RconRedirectMoveSocket(table[i], nullptr);
        NetSock_FreeSocket(table[i]);
    }
    *count = 0;
}

static void NetConn_AddSocket(netsocket_t **table, int *count, netsocket_t *socket)
{
    // The pointer goes in before the count covers it. A socket that does not fit is freed, since
    // nobody else would own it.
    if (*count < NET_MAXSOCKETS)
        table[(*count)++] = socket;
    else
        NetSock_FreeSocket(socket);        // never happens: each side opens at most three
}

// The address to open: the configured text (which may name its own port) or
// the any-address of the family. False when the text does not parse.
static bool NetConn_PortAddress(netaddress_t *address, const char *text, int type, int portnumber)
{
    if (text && *text)
        return NetSock_AddressFromString(address, text, portnumber);
    return NetSock_AddressFromType(address, type, portnumber);
}

// What one side's port opening says and where its sockets go.
struct netconn_portside_t {
    const char *unparsable, *failed, *opened;   // each takes the address text
    netsocket_t **sockets;
    int *numsockets;
};

// Holds pointers to the table and its count, so NetConn_OpenPort can serve both sides with the
// same code.
static const netconn_portside_t netconn_clientside = {
    "Client unable to parse address %s\n", "Client failed to open a socket on address %s\n",
    "Client opened a socket on address %s\n", cl_sockets, &cl_numsockets};
static const netconn_portside_t netconn_serverside = {
    "Server unable to parse address %s\n", "Server failed to open socket on address %s\n",
    "Server listening on address %s\n", sv_sockets, &sv_numsockets};

// The server's port search goes on to the next number only after NETCONN_PORT_FAILED; a text that
// does not parse will not parse with another port either.
enum netconn_portresult_t { NETCONN_PORT_UNPARSABLE, NETCONN_PORT_FAILED, NETCONN_PORT_OPENED };

// Opens one socket of a side on the address; *opened gets the address's port when it opens.
static netconn_portresult_t NetConn_OpenPort(const netconn_portside_t &side, const char *text, int type,
                                             int portnumber, int *opened = nullptr)
{
    netaddress_t address;
    if (!NetConn_PortAddress(&address, text, type, portnumber)) {
        Con_Printf(side.unparsable, text);
        return NETCONN_PORT_UNPARSABLE;
    }
    char addresstext[128];
    // Formatted before the socket is opened, so that the failure message can name the address too.
    NetConn_AddressText(&address, addresstext, sizeof(addresstext));
    netsocket_t *socket = NetSock_OpenSocket_Connectionless(&address);
    if (!socket) {
        Con_Printf(side.failed, addresstext);
        return NETCONN_PORT_FAILED;
    }
    NetConn_AddSocket(side.sockets, side.numsockets, socket);
    // Loopback opens without a message, as it is not an address that others could connect to.
    if (type != NETADDRESSTYPE_LOOP)
        Con_Printf(side.opened, addresstext);
    // Read from the address and not from portnumber, because the configured text may have named a
    // port of its own.
    if (opened)
        *opened = address.port;
    return NETCONN_PORT_OPENED;
}

void NetConn_CloseClientPorts()
{
    NetConn_CloseSockets(cl_sockets, &cl_numsockets);
}

void NetConn_OpenClientPorts()
{
    // Old sockets go first, both to free their port for the new ones and to keep the table within
    // its size.
    NetConn_CloseClientPorts();
    SV_RunLocked(Crypto_LoadKeys);
    const int portnumber = std::clamp(cl_port.integer, 0, 65535);
    // Writes the value in use back to the setting: 70000 becomes 65535 and -5 becomes 0, which
    // lets the system choose.
    if (portnumber != cl_port.integer)
        Cvar_SetValueQuick(&cl_port, float(portnumber));
    if (portnumber == 0)
        Con_Printf("Client using an automatically assigned port\n");
    else
        Con_Printf("Client using port %i\n", portnumber);
    // Results are ignored: the client can work with whichever of the three opened.
    // NetConn_UpdateSockets tries again only when none did.
    NetConn_OpenPort(netconn_clientside, nullptr, NETADDRESSTYPE_LOOP, NET_LOOPBACK_CLIENTPORT);
    NetConn_OpenPort(netconn_clientside, net_address.string, NETADDRESSTYPE_INET4, portnumber);
    NetConn_OpenPort(netconn_clientside, net_address_ipv6.string, NETADDRESSTYPE_INET6, portnumber);
}

// Tries attempts ports from the given one; the port opened, or 0.
static int NetConn_OpenServerPort(const char *text, int type, int portnumber, int attempts)
{
    for (int i = 0; i < attempts; i++) {
        int opened = 0;
        const netconn_portresult_t result = NetConn_OpenPort(netconn_serverside, text, type, portnumber + i, &opened);
        // Success returns the port, and an address that does not parse returns 0, since opened was
        // never set. Starting at 26000 with 101 attempts, the search covers 26000 to 26100.
        if (result != NETCONN_PORT_FAILED)
            return opened;
    }
    return 0;
}

void NetConn_CloseServerPorts()
{
    NetConn_CloseSockets(sv_sockets, &sv_numsockets);
}

void NetConn_OpenServerPorts(int opennetports)
{
    NetConn_CloseServerPorts();
    SV_RunLocked(Crypto_LoadKeys);
    // Gives the client its sockets as well, if it has none, and notes the current port setting.
    NetConn_UpdateSockets();
    // Zero and negative settings select the default port, and values above 65535 become 65535; the
    // setting is then corrected to match.
    const int portnumber = port.integer >= 1 ? std::min(port.integer, 65535) : NET_DEFAULTPORT;
    Con_Printf("Server using port %i\n", portnumber);
    if (portnumber != port.integer)
        Cvar_SetValueQuick(&port, float(portnumber));
    // A dedicated server has no client in its process, so it needs no loopback socket.
    if (cls.state != CA_DEDICATED)
        NetConn_OpenServerPort(nullptr, NETADDRESSTYPE_LOOP, NET_LOOPBACK_SERVERPORT, 2);
    if (opennetports) {
        // Both families on one port: IPv6 follows where IPv4 landed.
        const int ipv4 = NetConn_OpenServerPort(net_address.string, NETADDRESSTYPE_INET4, portnumber, 101);
        // If 26000 is taken and IPv4 lands on 26001, IPv6 tries 26001 and then 26002. Without any
        // IPv4 port, IPv6 searches the full range for itself.
        if (ipv4)
            NetConn_OpenServerPort(net_address_ipv6.string, NETADDRESSTYPE_INET6, ipv4, 2);
        else
            NetConn_OpenServerPort(net_address_ipv6.string, NETADDRESSTYPE_INET6, portnumber, 101);
    }
    // A single open socket is enough: with loopback up, a local game goes on even when no network
    // port could be had.
    if (!sv_numsockets)
        Host_Error("NetConn_OpenServerPorts: unable to open any ports!");
}

bool NetConn_HaveClientPorts()
{
    return cl_numsockets > 0;
}

bool NetConn_HaveServerPorts()
{
    return sv_numsockets > 0;
}

static netsocket_t *NetConn_FindSocket(netsocket_t *const *table, int count, const netaddress_t *address)
{
    // Matches by address family, so the result is a socket that can reach the address, not one
    // bound to it. Null when that family has no open socket.
    for (int i = 0; i < count; i++)
        if (NetSock_AddressGetType(NetSock_SocketAddress(table[i])) == NetSock_AddressGetType(address))
            return table[i];
    return nullptr;
}

netsocket_t *NetConn_FindClientSocketForAddress(const netaddress_t *address)
{
    return NetConn_FindSocket(cl_sockets, cl_numsockets, address);
}

netsocket_t *NetConn_FindServerSocketForAddress(const netaddress_t *address)
{
    return NetConn_FindSocket(sv_sockets, sv_numsockets, address);
}

void NetConn_UpdateSockets()
{
    NetSock_SetTrafficClass(net_tos_dscp.integer);
    if (cls.state != CA_DEDICATED) {
        // Each new value is noted once, so the message is printed once per change and not on every
        // call.
        if (cl_port.integer != netconn_clientport_seen) {
            netconn_clientport_seen = cl_port.integer;
            if (cls.state == CA_CONNECTED)
                Con_Printf("Changing \"cl_port\" will not take effect until you reconnect.\n");
        }
        // Sockets are never replaced under a live connection. If cl_port goes from 0 to 27005
        // during play, seen becomes 27005 and applied stays 0; after the disconnect the two
        // differ, the sockets close, and the check below opens new ones.
        if (cls.state != CA_CONNECTED && netconn_clientport_seen != netconn_clientport_applied) {
            netconn_clientport_applied = netconn_clientport_seen;
            NetConn_CloseClientPorts();
        }
        // Also the retry when opening failed before: as long as the table is empty, each call
        // tries again.
        if (!cl_numsockets)
            NetConn_OpenClientPorts();
    }
    // Only the message depends on this; the server's sockets change in NetConn_OpenServerPorts.
    if (port.integer != netconn_serverport_seen) {
        netconn_serverport_seen = port.integer;
        if (sv.active)
            Con_Printf("Changing \"port\" will not take effect until \"map\" command is executed.\n");
    }
    NetConn_ClientRconTimeOut();
}

// Connections

netconn_t *NetConn_Open(netsocket_t *mysocket, const netaddress_t *peeraddress)
{
    // Pool memory is raw, so placement new builds the object in it and gives the fields their
    // initial values.
    auto *conn = new (Mem_Alloc(netconn_mempool, nullptr, sizeof(netconn_t), alignof(netconn_t))) netconn_t;
    conn->mysocket = mysocket;
    conn->peeraddress = *peeraddress;
    conn->lastMessageTime = host.realtime;
    // The buffer points into the connection itself, so a netconn_t must not be copied or moved in
    // memory.
    conn->message = {.data = conn->messagedata, .maxsize = NET_MAXMESSAGE};
    conn->timeout = host.realtime + net_connecttimeout.value;
    NetConn_AddressText(peeraddress, conn->address, sizeof(conn->address));
    conn->next = netconn_list;
    netconn_list = conn;
    return conn;
}

void NetConn_Close(netconn_t *conn)
{
    // Lets the same address connect again at once and not wait out the flood block. It reads
    // conn->peeraddress, so it has to come before the free.
    NetConn_ClearFloodEntries(&conn->peeraddress, sv.connect_flood_table, NET_CONNECTFLOOD_ENTRIES);
    // Walks the links and not the nodes, so removing the head needs no special case. A connection
    // that is not in the list is not freed.
    for (netconn_t **link = &netconn_list; *link; link = &(*link)->next)
        if (*link == conn) {
            *link = conn->next;
            Crypto_FreeCiphers(&conn->crypto);
            Mem_Free(conn);
            return;
        }
}

// Flood entries are kept per host: with the port set to 0, a peer cannot get a fresh entry by
// changing its source port.
static netaddress_t NetConn_WithoutPort(const netaddress_t *address)
{
    netaddress_t copy = *address;
    NetSock_AddressSetPort(&copy, 0);
    return copy;
}

void NetConn_ClearFloodEntries(const netaddress_t *address, netconn_floodentry_t *table, int count)
{
    const netaddress_t key = NetConn_WithoutPort(address);
    for (int i = 0; i < count; i++)
        if (table[i].time && !NetSock_AddressCompare(&key, &table[i].address)) {
            table[i].time = 0;
            table[i].address.type = NETADDRESSTYPE_NONE;
        }
}

// Returns true when the address must be refused and false when it may pass, in which case the
// table now holds it. A call that passes therefore starts a new blocking period.
bool NetConn_PreventFlood(const netaddress_t *address, netconn_floodentry_t *table, int count, double seconds,
                          bool renew)
{
    const netaddress_t key = NetConn_WithoutPort(address);
    int reuse = 0;
    for (int i = 0; i < count; i++) {
        if (table[i].time && !NetSock_AddressCompare(&key, &table[i].address)) {
            // With 5 seconds and an entry from time 100, a packet at 103 is blocked. With renew
            // the entry moves to 103 and blocks until 108, so steady flooding keeps itself out;
            // without renew the block ends at 105.
            if (table[i].time + seconds > host.realtime) {
                if (renew)
                    table[i].time = host.realtime;
                return true;
            }
            // The block has run out. The address takes its own entry again, so one host does not
            // fill several places.
            reuse = i;
            break;
        }
        // Finds the oldest entry in case the address has none. Free entries have time 0 and so win
        // over used ones; in a full table the oldest address is forgotten.
        if (table[i].time <= table[reuse].time)
            reuse = i;
    }
    table[reuse] = {.time = host.realtime, .address = key};
    return false;
}

int NetConn_IsLocalGame()
{
    // True for a game whose single player is connected while this process runs the server itself.
    return cls.state == CA_CONNECTED && cl.maxclients == 1 && sv.active;
}

void NetConn_AppendExtResponse(netconn_extresponses_t *ring, std::string_view text)
{
    // The index moves first, so newest always names the entry written last. Once the ring is full,
    // the oldest text is overwritten and count stays at its maximum.
    ring->newest = (ring->newest + 1) % NET_EXTRESPONSE_MAX;
    char *entry = ring->text[ring->newest];
    // One byte is kept for the terminator, which has to be added by hand because a string_view
    // need not end in zero.
    const std::size_t length = std::min(text.size(), std::size_t(NET_EXTRESPONSE_SIZE - 1));
    std::memcpy(entry, text.data(), length);
    entry[length] = '\0';
    ring->count = std::min(ring->count + 1, NET_EXTRESPONSE_MAX);
}

// Packet handling

using netconn_packethandler_t = void (*)(netsocket_t *, const unsigned char *, int, const netaddress_t *);

// Drains every socket of a table; a handler may close sockets, so the table is re-read each time.
static void NetConn_DrainSockets(netsocket_t *const *table, const int *count, netconn_packethandler_t handler)
{
    // One buffer serves all packets of the drain, so a handler must copy whatever it wants to
    // keep.
    unsigned char data[NET_MAXMESSAGE + NET_HEADERSIZE];
    for (int i = 0; i < *count; i++) {
        netsocket_t *socket = table[i];
        netaddress_t from;
        int length;
        // The count is tested first because closing sockets resets it to 0 and leaves freed
        // pointers in the table. The second test ends the loop when the slot now holds another
        // socket, so the old pointer is not read again.
        while (i < *count && table[i] == socket && (length = NetConn_Read(socket, data, sizeof(data), &from)) > 0)
            handler(socket, data, length, &from);
    }
}

void NetConn_ServerParsePacket()
{
    {
        const netsock_batch_scope_t batch;   // replies and reads of the whole drain together
        NetConn_DrainSockets(sv_sockets, &sv_numsockets, NetConn_ServerHandlePacket);
    }
    // Runs after the drain, so packets already waiting can renew their connections before the
    // deadlines are checked.
    NetConn_ServerTimeOutClients();
}

void NetConn_ClientParsePacket()
{
    // Sockets are brought up to date first, as the retries and the drain below need them; the
    // timeout check is last, for the same reason as on the server.
    NetConn_UpdateSockets();
    NetConn_ClientConnectRetries();
    NetConn_DrainSockets(cl_sockets, &cl_numsockets, NetConn_ClientHandlePacket);
    ServerList_QueryServers();
    NetConn_ClientTimeOut();
}

void NetConn_SleepUntilPacket(int microseconds)
{
    NetSock_Select(microseconds);
}

// Commands and start-up

static bool NetConn_IsKJ()
{
    // One answer for the whole process: net_stats uses it for every connection it lists to choose
    // which pair of sequence counters to show.
    return (cls.state == CA_CONNECTED && cls.protocol == PROTOCOL_KJ) || (sv.active && sv.protocol == PROTOCOL_KJ);
}

static void Net_Stats_f()
{
    const bool kj = NetConn_IsKJ();
    Con_Print("connections                =\n");
    for (const netconn_t *conn = netconn_list; conn; conn = conn->next) {
        // canSend is 1 when no reliable message is waiting for its acknowledgement.
        Con_Printf("address=%21s canSend=%u sendSeq=%6u recvSeq=%6u\n", conn->address, unsigned(!conn->sendMessageLength),
                   kj ? conn->outgoing_unreliable_sequence : conn->sendSequence,
                   kj ? conn->kj.incoming_sequence : conn->receiveSequence);
        const netconn_statistics_t &s = conn->stats;
        Con_Printf("unreliable messages sent   = %i\n", s.unreliableMessagesSent);
        Con_Printf("unreliable messages recv   = %i\n", s.unreliableMessagesReceived);
        Con_Printf("reliable messages sent     = %i\n", s.reliableMessagesSent);
        Con_Printf("reliable messages received = %i\n", s.reliableMessagesReceived);
        Con_Printf("packetsSent                = %i\n", s.packetsSent);
        Con_Printf("packetsReSent              = %i\n", s.packetsReSent);
        Con_Printf("packetsReceived            = %i\n", s.packetsReceived);
        Con_Printf("receivedDuplicateCount     = %i\n", s.receivedDuplicateCount);
        Con_Printf("droppedDatagrams           = %i\n", s.droppedDatagrams);
    }
}

static void NetConn_Heartbeat_f()
{
    if (!sv.active) {
        Con_Print("No server running, can not heartbeat to master server.\n");
        return;
    }
    NetConn_Heartbeat(2);
}

static void NetConn_ApplySwitches()
{
    if (const char *ip = Args_SwitchValue("-ip")) {
        netaddress_t address;
        // Parsed only to check it; the setting stores the text, which is parsed again whenever
        // ports are opened.
        if (NetSock_AddressFromString(&address, ip, 0)) {
            Con_Printf("-ip option used, setting net_address to \"%s\"\n", ip);
            Cvar_SetQuick(&net_address, ip);
        } else {
            Con_Printf("-ip option used, but unable to parse the address \"%s\"\n", ip);
        }
    }
    for (const char *name : {"-port", "-ipport", "-udpport"}) {
        const char *value = Args_SwitchValue(name);
        if (!value)
            continue;
        // Text that is not a number gives 0, which passes the range check and later selects the
        // default server port.
        const int number = std::atoi(value);
        if (number < 0 || number > 65535) {
            Con_Printf("-port option used, but %i is not a valid port number\n", number);
        } else {
            Con_Printf("-port option used, setting port cvar to %i\n", number);
            Cvar_SetValueQuick(&port, float(number));
        }
        // The first switch present decides, even if its number was refused, so -port 70000
        // together with -udpport 27000 leaves the setting unchanged.
        break;
    }
}

void NetConn_Init()
{
    netconn_mempool = Mem_AllocPool("network connections", 0, nullptr);
    Cmd_AddConsoleCommand("net_stats", Net_Stats_f, "print network statistics");
    ServerList_InitCommands();
    Cmd_AddConsoleCommand("heartbeat", NetConn_Heartbeat_f,
                          "send a heartbeat to the master server (updates your server information)");
    RCon_InitCommands();
    // The variables are registered before NetConn_ApplySwitches sets some of them from the command
    // line.
    for (cvar_t *var : {&net_test, &net_messagetimeout, &net_connecttimeout, &net_connectfloodblockingtimeout,
                        &net_challengefloodblockingtimeout, &net_getstatusfloodblockingtimeout,
                        &net_sourceaddresscheck, &cl_netlocalping, &cl_netpacketloss_send, &cl_netpacketloss_receive,
                        &developer_networking, &cl_port, &port, &net_address, &net_address_ipv6, &net_tos_dscp,
                        &hostname, &net_usesizelimit, &net_burstreserve, &sv_public, &sv_public_rejectreason,
                        &gameversion, &gameversion_min, &gameversion_max, &rcon_restricted_password,
                        &rcon_restricted_commands, &rcon_secure_maxdiff, &net_slist_favorites, &net_slist_pause,
                        &net_slist_queriespersecond, &net_slist_queriesperframe, &net_slist_timeout,
                        &net_slist_maxtries, &sv_heartbeatperiod})
        Cvar_RegisterVariable(var);
    for (cvar_t &var : sv_masters)
        Cvar_RegisterVariable(&var);
    NetConn_ApplySwitches();
    cl_numsockets = sv_numsockets = 0;
    cl_netmessage = {.data = cl_netmessage_store, .maxsize = NET_MAXMESSAGE};
    sv_netmessage = {.data = sv_netmessage_store, .maxsize = NET_MAXMESSAGE};
    // No valid port equals -1, so the first NetConn_UpdateSockets sees a change and opens the
    // client's sockets.
    netconn_clientport_seen = netconn_clientport_applied = -1;
    // Read after the switches were applied, so a port from the command line does not count as a
    // later change.
    netconn_serverport_seen = port.integer;
    NetSock_InitLists();
    netconn_mutex = Thread_CreateMutex();
}

void NetConn_Shutdown()
{
    // Sockets close while the mutex still exists; it is destroyed last because loopback traffic
    // locks it.
    NetConn_CloseClientPorts();
    NetConn_CloseServerPorts();
    NetSock_CloseAll();
    ServerList_Shutdown();
    RCon_Shutdown();
    if (netconn_mutex) {
        Thread_DestroyMutex(netconn_mutex);
        // With the pointer cleared, NetConn_LoopbackLocked gives false, and a second shutdown does
        // not destroy the mutex twice.
        netconn_mutex = nullptr;
    }
}
