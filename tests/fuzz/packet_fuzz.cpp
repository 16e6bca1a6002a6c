// Sequenced packets fed to one connection: the first byte chooses the form
// (bit 0 KJ) and whether the connection is the client's own (bit 1); then
// packets follow, each a little-endian 16-bit length and its bytes (the last
// one cut at the end of the input). Every packet gives 0, 1 or 2; a ready
// message lies whole in its buffer; the connection's lengths and log indexes
// stay in range; and afterwards a good unreliable message still arrives.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/zone.h"
#include "fuzz_target.h"
#include "net/netconn.h"

namespace {

constinit netsocket_t *packet_socket = nullptr;    // the connection writes its ACKs here
constinit netsocket_t *packet_peer = nullptr;      // and reads nothing back: the queue is drained

void Packet_FuzzInit()
{
    Memory_Init();
    Cmd_Init();
    cls.state = CA_DISCONNECTED;
    NetConn_Init();
    netaddress_t any;
    NetSock_AddressFromType(&any, NETADDRESSTYPE_LOOP, 0);
    packet_socket = NetSock_OpenSocket_Connectionless(&any);
    packet_peer = NetSock_OpenSocket_Connectionless(&any);
}

void Packet_Drain()
{
    unsigned char buffer[NET_MAXMESSAGE + NET_HEADERSIZE];
    netaddress_t from;
    while (NetSock_Read(packet_peer, buffer, sizeof(buffer), &from) > 0) {
    }
}

int Packet_Feed(netconn_t *conn, const unsigned char *data, std::size_t size, protocolversion_t protocol)
{
    // Exactly the packet's length on the heap, so that ASan sees any overrun.
    const auto exact = std::make_unique<unsigned char[]>(size ? size : 1);
    if (size)
        std::memcpy(exact.get(), data, size);
    const int result = NetConn_ProcessPacket(conn, exact.get(), int(size), protocol, 10);
    FUZZ_CHECK(result >= 0 && result <= 2);
    const msgbuffer_t &out = conn == cls.netcon ? cl_netmessage : sv_netmessage;
    if (result == 2)
        FUZZ_CHECK(out.cursize >= 0 && out.cursize <= NET_MAXMESSAGE && out.readcount == 0);
    FUZZ_CHECK(conn->sendMessageLength >= 0 && conn->sendMessageLength <= NET_MAXMESSAGE);
    FUZZ_CHECK(conn->receiveMessageLength >= 0 && conn->receiveMessageLength <= NET_MAXMESSAGE);
    FUZZ_CHECK(conn->incoming_packetcounter >= 0 && conn->incoming_packetcounter < NETGRAPH_PACKETS);
    FUZZ_CHECK(conn->outgoing_packetcounter >= 0 && conn->outgoing_packetcounter < NETGRAPH_PACKETS);
    Packet_Drain();
    return result;
}

// A packet the connection must take now: unreliable, one sequence past what it expects.
void Packet_CheckNextArrives(netconn_t *conn, protocolversion_t protocol)
{
    const unsigned char payload[] = {'o', 'k', 7};
    std::vector<unsigned char> good(NET_HEADERSIZE);
    if (protocol == PROTOCOL_KJ) {
        if (conn->kj.incoming_sequence >= 0x7FFFFFFF)
            return;                        // nothing newer can be numbered
        Bytes_PutLittleLong(good.data(), int(conn->kj.incoming_sequence + 1));
        Bytes_PutLittleLong(good.data() + 4, 0);
        if (conn != cls.netcon)
            good.insert(good.end(), {0x34, 0x12});
    } else {
        Bytes_PutBigLong(good.data(), int((NET_HEADERSIZE + sizeof(payload)) | NETHDR_UNRELIABLE));
        Bytes_PutBigLong(good.data() + 4, int(conn->unreliableReceiveSequence));
    }
    good.insert(good.end(), payload, payload + sizeof(payload));
    FUZZ_CHECK(Packet_Feed(conn, good.data(), good.size(), protocol) == 2);
    const msgbuffer_t &out = conn == cls.netcon ? cl_netmessage : sv_netmessage;
    FUZZ_CHECK(out.cursize == int(sizeof(payload)) && !std::memcmp(out.data, payload, sizeof(payload)));
}

std::string Packet_Framed(std::initializer_list<std::string> packets, char mode)
{
    std::string out(1, mode);
    for (const std::string &p : packets) {
        out += char(p.size() & 0xFF);
        out += char(p.size() >> 8);
        out += p;
    }
    return out;
}

std::string Packet_Engine(std::uint32_t flags, std::uint32_t sequence, const std::string &payload)
{
    unsigned char header[NET_HEADERSIZE];
    Bytes_PutBigLong(header, int((NET_HEADERSIZE + payload.size()) | flags));
    Bytes_PutBigLong(header + 4, int(sequence));
    return std::string(reinterpret_cast<char *>(header), sizeof(header)) + payload;
}

std::string Packet_KJ(std::uint32_t word0, std::uint32_t word1, const std::string &rest)
{
    unsigned char header[NET_HEADERSIZE];
    Bytes_PutLittleLong(header, int(word0));
    Bytes_PutLittleLong(header + 4, int(word1));
    return std::string(reinterpret_cast<char *>(header), sizeof(header)) + rest;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    const std::string fragment(1024, 'f');
    return {
        Packet_Framed({Packet_Engine(NETHDR_DATA, 0, fragment), Packet_Engine(NETHDR_DATA | NETHDR_EOM, 1, "tail"),
                       Packet_Engine(NETHDR_ACK, 0, ""), Packet_Engine(NETHDR_UNRELIABLE | 0x30000000u, 4, "noise")},
                      0),
        Packet_Framed({Packet_KJ(1u | 0x80000000u, 0, "\x34\x12reliable"), Packet_KJ(3, 0x80000001u, "\x34\x12")}, 1),
        Packet_Framed({Packet_KJ(1, 0x80000000u, "to the client")}, 3),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = (Packet_FuzzInit(), true);
    (void)ready;
    if (size == 0)
        return 0;
    const protocolversion_t protocol = data[0] & 1 ? PROTOCOL_KJ : PROTOCOL_TOLVA;
    netconn_t *conn = NetConn_Open(packet_socket, NetSock_SocketAddress(packet_peer));
    cls.netcon = data[0] & 2 ? conn : nullptr;
    for (std::size_t at = 1; at < size;) {
        std::size_t length = data[at];
        if (at + 1 < size)
            length |= std::size_t(data[at + 1]) << 8;
        at = std::min(size, at + 2);
        length = std::min(length, size - at);
        Packet_Feed(conn, data + at, length, protocol);
        at += length;
    }
    Packet_CheckNextArrives(conn, protocol);
    cls.netcon = nullptr;
    NetConn_Close(conn);
    return 0;
}
