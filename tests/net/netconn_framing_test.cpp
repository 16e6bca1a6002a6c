// netconn_framing_test.cpp - sequenced packets checked against readers and a
// writer of the test's own, made from the wire tables: fragments, ACKs,
// unreliable messages, header noise, KJ packets, the limiter and the logs; and
// a bounded mutation loop over every packet of a scripted exchange.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/cl_parse.h"
#include "fixtures/console_capture.h"
#include "fixtures/kj_wire.h"
#include "net_fixture.h"

namespace {

using bytes_t = std::vector<unsigned char>;

// The test's reading of an engine-form packet.
struct wire_packet_t {
    // Counts the whole packet, the eight header bytes included, so it equals the payload size plus
    // 8.
    std::uint32_t length = 0;              // bits 0-15
    bool data = false, ack = false, eom = false, unreliable = false;
    std::uint32_t noise = 0;               // bits 28-30
    std::uint32_t reserved = 0;            // bits 21-27 and the unused 18
    // Second header word. Reliable fragments and their ACKs share one numbering, and unreliable
    // messages have another.
    std::uint32_t sequence = 0;
    bytes_t payload;
};

// Each byte is widened to 32 unsigned bits before its shift, so a top byte of 0x80 or more cannot
// land in the sign bit of an int.
std::uint32_t GetBig(const unsigned char *p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Appends the highest byte first, which makes it the inverse of GetBig: 0x0010000C goes out as 00
// 10 00 0C.
void PutBig(bytes_t &out, std::uint32_t v)
{
    for (int shift : {24, 16, 8, 0})
        out.push_back(static_cast<unsigned char>(v >> shift));
}

// Splits a packet by the test's own masks, without calling the engine's parser, so a mistake in
// the engine's layout cannot cancel itself out. Two header rules are checked on every call: the
// control bit 31 is clear and the length field equals the size received.
wire_packet_t Decode(const bytes_t &packet)
{
    EXPECT_GE(packet.size(), 8u);
    wire_packet_t w;
    const std::uint32_t word0 = GetBig(packet.data());
    w.length = word0 & 0xFFFF;
    w.data = word0 >> 16 & 1;
    w.ack = word0 >> 17 & 1;
    w.eom = word0 >> 19 & 1;
    w.unreliable = word0 >> 20 & 1;
    w.noise = word0 >> 28 & 7;
    // The mask joins bits 21-27 (0x0FE00000) with bit 18 (0x00040000). The bits stay in place,
    // because callers only compare the result with zero.
    w.reserved = word0 & 0x0FE40000;
    EXPECT_EQ(word0 >> 31, 0u);
    EXPECT_EQ(w.length, packet.size());
    w.sequence = GetBig(packet.data() + 4);
    w.payload.assign(packet.begin() + 8, packet.end());
    return w;
}

// The flags are already in their header positions, so Encode can OR them straight onto the length.
constexpr std::uint32_t WIRE_DATA = 1u << 16, WIRE_ACK = 1u << 17, WIRE_EOM = 1u << 19, WIRE_UNRELIABLE = 1u << 20;

// Builds the packets the peer would send. Four payload bytes with WIRE_UNRELIABLE and no noise
// give a first word of 0x0010000C: length 12 in the low half and bit 20 set. The payload has to
// stay within 65527 bytes, or the length would run into the flag bits.
bytes_t Encode(std::uint32_t flags, std::uint32_t sequence, const bytes_t &payload = {}, std::uint32_t noise = 0)
{
    bytes_t out;
    PutBig(out, std::uint32_t(payload.size() + 8) | flags | noise << 28);
    PutBig(out, sequence);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Makes repeatable bytes whose 1024-byte fragments differ from each other. The i * 7 term alone
// repeats every 256 bytes, so all fragments would look alike; i / 251 breaks that. With seed 0,
// byte 0 is 0 while byte 1024 is 7168 + 4, which is 4 after the cut to eight bits. A swapped or
// repeated fragment therefore shows up in a comparison.
bytes_t Pattern(std::size_t size, int seed)
{
    bytes_t out(size);
    for (std::size_t i = 0; i < size; i++)
        out[i] = static_cast<unsigned char>(i * 7 + std::size_t(seed) * 13 + i / 251);
    return out;
}

// Takes everything up to cursize and ignores readcount, so it shows the whole message wherever
// reading stands.
bytes_t MessageBytes(const msgbuffer_t &m)
{
    return bytes_t(m.data, m.data + m.cursize);
}

// A connection whose packets land on a loopback socket the test reads.
class NetFraming : public NetTest {
protected:
    netsocket_t *engine_socket = nullptr;
    netsocket_t *peer_socket = nullptr;
    netconn_t *conn = nullptr;

    // The connection sends from engine_socket to the address of peer_socket, which lets Written
    // pick up its output. The opposite direction skips the sockets: Feed hands packets straight to
    // the connection. The clock is set by hand, so tests of timeouts, resends and the limiter move
    // host.realtime themselves.
    void SetUp() override
    {
        NetTest::SetUp();
        netaddress_t any;
        NetSock_AddressFromType(&any, NETADDRESSTYPE_LOOP, 0);
        engine_socket = NetSock_OpenSocket_Connectionless(&any);
        peer_socket = NetSock_OpenSocket_Connectionless(&any);
        conn = NetConn_Open(engine_socket, NetSock_SocketAddress(peer_socket));
        host.realtime = 100;
    }

    // Drains the peer socket until a read returns nothing. Each call thus yields just the packets
    // sent since the previous one, and an empty result proves that the connection stayed silent.
    std::vector<bytes_t> Written()
    {
        std::vector<bytes_t> out;
        unsigned char buffer[NET_MAXMESSAGE + 64];
        netaddress_t from;
        for (int n; (n = NetSock_Read(peer_socket, buffer, sizeof(buffer), &from)) > 0;)
            out.emplace_back(buffer, buffer + n);
        return out;
    }

    // A packet through the connection's crypto session, as its peer would send or read it.
    bytes_t Protect(const bytes_t &plain)
    {
        // The 32 spare bytes leave room for what the encryption adds. The result is copied from
        // the returned pointer rather than from out, and a null return becomes an empty vector.
        bytes_t out(plain.size() + 32);
        std::size_t n = 0;
        const auto *p = static_cast<const unsigned char *>(
            Crypto_EncryptPacket(&conn->crypto, plain.data(), plain.size(), out.data(), &n, out.size()));
        return p ? bytes_t(p, p + n) : bytes_t{};
    }
    bytes_t Unprotect(const bytes_t &packet)
    {
        bytes_t out(packet.size());
        std::size_t n = 0;
        const auto *p = static_cast<const unsigned char *>(
            Crypto_DecryptPacket(&conn->crypto, packet.data(), packet.size(), out.data(), &n, out.size()));
        return p ? bytes_t(p, p + n) : bytes_t{};
    }

    // Passes one packet to the connection with a timeout of 10 seconds. The tests expect 0 for an
    // ignored packet, 1 for one that was handled without completing a message, and 2 when a
    // message is ready in sv_netmessage, or in cl_netmessage for the client's own connection.
    int Feed(const bytes_t &packet, protocolversion_t protocol = PROTOCOL_TOLVA)
    {
        // An exact-size copy, so that ASan sees any read past the packet.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[packet.size()]);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!packet.empty())
            std::memcpy(exact.get(), packet.data(), packet.size());
        return NetConn_ProcessPacket(conn, exact.get(), int(packet.size()), protocol, 10);
    }

    // Queues the message in the connection's buffer and then sends an empty unreliable message,
    // the call that also moves reliable data. One fragment at most leaves here; the others wait
    // for ACKs.
    int SendReliable(const bytes_t &message)
    {
        SZ_Write(&conn->message, message.data(), int(message.size()));
        msgbuffer_t none{};
        return NetConn_SendUnreliableMessage(conn, &none, PROTOCOL_TOLVA, 100000, 1000, 0);
    }
};

TEST_F(NetFraming, ReliableMessagesLeaveAsFragmentsOfAtMost1024AndAdvanceOnAck)
{
    conn->crypto.authenticated = 1;        // protected packets: the noise bits travel under the digest
    // Runs on across all sizes, since the connection does not restart its numbering for a new
    // message. The sizes take 1, 1, 1, 2, 2, 3 and 64 fragments, so it ends at 74.
    std::uint32_t sequence = 0;
    for (const std::size_t size : {1u, 1023u, 1024u, 1025u, 2048u, 3000u, 65536u}) {
        SCOPED_TRACE(size);
        const bytes_t message = Pattern(size, int(size));
        ASSERT_EQ(SendReliable(message), 0);
        bytes_t reassembled;
        for (bool done = false; !done;) {
            const std::vector<bytes_t> packets = Written();
            // Exactly one packet per turn: the next fragment may not leave before the previous one
            // is acknowledged.
            ASSERT_EQ(packets.size(), 1u);
            const wire_packet_t w = Decode(Unprotect(packets[0]));
            EXPECT_TRUE(w.data);
            EXPECT_FALSE(w.ack || w.unreliable);
            EXPECT_GE(w.noise, 1u);
            EXPECT_EQ(w.reserved, 0u);
            EXPECT_EQ(w.sequence, sequence);
            const std::size_t left = size - reassembled.size();
            EXPECT_EQ(w.payload.size(), std::min<std::size_t>(left, 1024));
            // The end flag belongs to the fragment that empties the message. 1024 bytes make one
            // full fragment with the flag and no empty one after it, while 1025 make a full one
            // without it and a second of one byte.
            EXPECT_EQ(w.eom, left <= 1024);
            reassembled.insert(reassembled.end(), w.payload.begin(), w.payload.end());
            done = w.eom;
            EXPECT_EQ(Feed(Protect(Encode(WIRE_ACK, sequence))), 1);   // the next fragment goes out at once
            ++sequence;
        }
        EXPECT_EQ(reassembled, message);
        // The last ACK has to release the message, or the next size could not be sent.
        EXPECT_EQ(conn->sendMessageLength, 0);
        EXPECT_TRUE(Written().empty());
    }
    // Counts messages, not the 74 fragments they were cut into.
    EXPECT_EQ(conn->stats.reliableMessagesSent, 7);
}

TEST_F(NetFraming, StaleAcksAndResendsFollowTheSequences)
{
    // 1500 bytes need two fragments, 1024 and 476, so the first stays in flight for the rest of
    // the test and the message is never finished.
    ASSERT_EQ(SendReliable(Pattern(1500, 1)), 0);
    ASSERT_EQ(Written().size(), 1u);
    EXPECT_EQ(Feed(Encode(WIRE_ACK, 5)), 1);   // not the fragment in flight
    EXPECT_TRUE(Written().empty());
    EXPECT_EQ(conn->ackSequence, 0u);

    msgbuffer_t none{};
    // The resend needs strictly more than one second since the last send: at 101.0 nothing leaves,
    // at 101.01 the fragment goes out again.
    host.realtime += 1.0;                  // not yet more than a second
    NetConn_SendUnreliableMessage(conn, &none, PROTOCOL_TOLVA, 100000, 1000, 0);
    EXPECT_TRUE(Written().empty());
    host.realtime += 0.01;
    NetConn_SendUnreliableMessage(conn, &none, PROTOCOL_TOLVA, 100000, 1000, 0);
    std::vector<bytes_t> again = Written();
    ASSERT_EQ(again.size(), 1u);
    const wire_packet_t w = Decode(again[0]);
    EXPECT_EQ(w.sequence, 0u);
    const bytes_t message = Pattern(1500, 1);
    // A resend repeats the same sequence and the same bytes. It does not move on to the remaining
    // 476.
    EXPECT_EQ(w.payload, bytes_t(message.begin(), message.begin() + 1024));
    EXPECT_EQ(conn->stats.packetsReSent, 1);

    // A new reliable message waits in the buffer while one is in flight.
    SZ_WriteByte(&conn->message, 9);
    NetConn_SendUnreliableMessage(conn, &none, PROTOCOL_TOLVA, 100000, 1000, 0);
    EXPECT_EQ(conn->message.cursize, 1);
}

TEST_F(NetFraming, SizeLimitsOfReliableAndUnreliableMessages)
{
    // 65537 reliable bytes: refused, flagged, nothing sent.
    std::vector<unsigned char> big(NET_MAXMESSAGE + 1);
    // The connection's own buffer ends at NET_MAXMESSAGE, so a larger one is swapped in to hold
    // the byte too many. The initializer leaves overflowed at zero, which means the 1 seen below
    // was set by the call.
    conn->message = {.data = big.data(), .maxsize = int(big.size()), .cursize = int(big.size())};
    msgbuffer_t none{};
    std::string printed = Capture_Printed([&] { EXPECT_EQ(NetConn_SendUnreliableMessage(conn, &none, PROTOCOL_TOLVA, 100000, 1000, 0), -1); });
    EXPECT_EQ(printed, "NetConn_SendUnreliableMessage: reliable message too big (65537 > 65536)\n");
    EXPECT_EQ(conn->message.overflowed, 1);
    EXPECT_TRUE(Written().empty());
    // Puts the connection's own storage back, empty and with the overflow flag cleared. Otherwise
    // the oversized message would still be pending and the unreliable sends below would fail for
    // the wrong reason.
    conn->message = {.data = conn->messagedata, .maxsize = NET_MAXMESSAGE};

    // An unreliable message fits the 16-bit length field up to 65527 bytes.
    std::vector<unsigned char> store(NET_MAXMESSAGE);
    // 65527 payload bytes and 8 header bytes make 65535, the largest value the length field holds.
    msgbuffer_t unreliable = {.data = store.data(), .maxsize = NET_MAXMESSAGE, .cursize = NET_UNRELIABLE_MAX};
    EXPECT_EQ(NetConn_SendUnreliableMessage(conn, &unreliable, PROTOCOL_TOLVA, 100000, 1000, 0), 0);
    std::vector<bytes_t> packets = Written();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(Decode(packets[0]).payload.size(), std::size_t(NET_UNRELIABLE_MAX));
    // One byte more would need a length of 65536. The store is 65536 bytes long, so the larger
    // cursize still lies within it.
    unreliable.cursize = NET_UNRELIABLE_MAX + 1;
    printed = Capture_Printed([&] { EXPECT_EQ(NetConn_SendUnreliableMessage(conn, &unreliable, PROTOCOL_TOLVA, 100000, 1000, 0), -1); });
    EXPECT_EQ(printed, "NetConn_SendUnreliableMessage: message too big 65528\n");
    EXPECT_TRUE(Written().empty());
}

TEST_F(NetFraming, ReceivingReassemblesAcksEveryFragmentAndCountsDuplicates)
{
    // 2500 bytes split into 1024, 1024 and 452. Sequence 3 arrives while 2 is expected, so it must
    // leave the reassembly untouched until the real 2 completes the message.
    const bytes_t message = Pattern(2500, 3);
    const struct {
        std::uint32_t sequence;
        std::size_t from, to;
        bool eom;
        int result;
    } steps[] = {
        {0, 0, 1024, false, 1},
        {0, 0, 1024, false, 1},            // again: acknowledged again, counted as a duplicate
        {1, 1024, 2048, false, 1},
        {3, 2048, 2500, true, 1},          // out of order: a duplicate, not appended
        {2, 2048, 2500, true, 2},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.sequence);
        const bytes_t payload(message.begin() + long(s.from), message.begin() + long(s.to));
        // Noise 5 sets header bits 28 and 30, which must not change how the packet is handled.
        EXPECT_EQ(Feed(Encode(WIRE_DATA | (s.eom ? WIRE_EOM : 0), s.sequence, payload, 5)), s.result);
        const std::vector<bytes_t> acks = Written();
        ASSERT_EQ(acks.size(), 1u);
        const wire_packet_t w = Decode(acks[0]);
        EXPECT_TRUE(w.ack);
        EXPECT_EQ(w.noise, 0u);            // unauthenticated: no noise
        // The ACK echoes the sequence of the packet just fed, not the one the connection expects
        // next.
        EXPECT_EQ(w.sequence, s.sequence);
        EXPECT_TRUE(w.payload.empty());
    }
    // Equality with the 2500 bytes shows that neither the repeated fragment nor the early one was
    // appended.
    EXPECT_EQ(MessageBytes(sv_netmessage), message);
    EXPECT_EQ(sv_netmessage.readcount, 0);
    EXPECT_EQ(conn->stats.receivedDuplicateCount, 2);
    EXPECT_EQ(conn->stats.reliableMessagesReceived, 1);
    EXPECT_EQ(conn->timeout, host.realtime + 10);
}

TEST_F(NetFraming, UnreliableSequencesDropStaleAndLogGaps)
{
    // The connection starts out expecting 0, so a first packet numbered 5 already counts 0 to 4 as
    // lost. The count is a running total: 5, then 5 + 3 = 8, and the stale and the empty packet
    // leave it alone.
    const struct {
        std::uint32_t sequence;
        std::size_t size;
        int result;
        int dropped;                       // droppedDatagrams after it
    } steps[] = {
        {5, 3, 2, 5},
        {9, 4, 2, 8},                      // 6, 7, 8 lost
        {7, 2, 1, 8},                      // stale
        {10, 0, 1, 8},                     // empty: renews only
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.sequence);
        // Moves the clock before each packet, so the timeout check after the loop can hold only if
        // the last packet, the empty one, renewed it.
        host.realtime += 1;
        const bytes_t payload = Pattern(s.size, int(s.sequence));
        EXPECT_EQ(Feed(Encode(WIRE_UNRELIABLE, s.sequence, payload)), s.result);
        EXPECT_EQ(conn->stats.droppedDatagrams, s.dropped);
        if (s.result == 2) {
            EXPECT_EQ(MessageBytes(sv_netmessage), payload);
        }
    }
    EXPECT_EQ(conn->timeout, host.realtime + 10);
    // Entries: 5 lost, 5 itself, 3 lost, 9 itself, 10 itself.
    int lost = 0;
    for (const netconn_packetlog_t &e : conn->incoming_netgraph)
        lost += e.unreliablebytes == NETGRAPH_LOSTPACKET;
    EXPECT_EQ(lost, 8);
    // The empty packet 10 is still logged, with its 8 header bytes and the per-packet overhead.
    EXPECT_EQ(conn->incoming_netgraph[conn->incoming_packetcounter].unreliablebytes, 8 + NET_PACKETOVERHEAD);
    // The sum has no term for the stale packet 7, which takes no entry in the log.
    EXPECT_EQ(conn->incoming_packetcounter, 5 + 1 + 3 + 1 + 1);
}

// A peer picks its sequence numbers: gaps as wide as it likes never wrap the count.
TEST_F(NetFraming, DroppedDatagramsSaturate)
{
    // The first step loses 0 to 0x7FFFFFFE, exactly the largest int. The second skips just
    // 0x80000000 and would already overflow the count, and the third skips 0x7FFFFFFD more at
    // once.
    const struct {
        std::uint32_t sequence;
        int dropped;
    } steps[] = {
        {0x7FFFFFFFu, 0x7FFFFFFF},
        {0x80000001u, 0x7FFFFFFF},         // one more lost
        {0xFFFFFFFFu, 0x7FFFFFFF},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.sequence);
        EXPECT_EQ(Feed(Encode(WIRE_UNRELIABLE, s.sequence, Pattern(2, 0))), 2);
        EXPECT_EQ(conn->stats.droppedDatagrams, s.dropped);
    }
}

TEST_F(NetFraming, WrongLengthsControlBitAndUnflaggedPacketsAreIgnored)
{
    // The sound packet is 12 bytes long with sequence 0, and each bad one differs from it in a
    // single respect.
    bytes_t good = Encode(WIRE_UNRELIABLE, 0, Pattern(4, 0));
    bytes_t longer = good;
    longer.push_back(0);                   // length field now one short
    bytes_t control = good;
    control[0] |= 0x80;
    bytes_t none = Encode(0, 0, Pattern(4, 0));
    for (bytes_t *p : {&longer, &control, &none})
        EXPECT_EQ(Feed(*p), 0);
    EXPECT_EQ(Feed(bytes_t(good.begin(), good.begin() + 7)), 0);
    EXPECT_EQ(conn->stats.packetsReceived, 1);   // only the unflagged one had a sound header
    // Sequence 0 is still accepted as new, so none of the refused packets advanced the expected
    // sequence.
    EXPECT_EQ(Feed(good), 2);
}

TEST_F(NetFraming, LimiterChokesTheLogEntryUntilAPacketIsSent)
{
    // A clear time 0.2 seconds ahead means the line is still busy with earlier data.
    conn->cleartime = host.realtime + 0.2;
    EXPECT_EQ(NetConn_CanSendPacket(conn), 0);
    EXPECT_EQ(conn->outgoing_netgraph[conn->outgoing_packetcounter].unreliablebytes, NETGRAPH_CHOKEDPACKET);
    unsigned char byte = 1;
    msgbuffer_t one = {.data = &byte, .maxsize = 1, .cursize = 1};
    // The send itself does not ask the limiter; it goes out and pushes the clear time further.
    // Callers have to ask NetConn_CanSendPacket first.
    ASSERT_EQ(NetConn_SendUnreliableMessage(conn, &one, PROTOCOL_TOLVA, 1000, 100, 0), 0);
    const netconn_packetlog_t &e = conn->outgoing_netgraph[conn->outgoing_packetcounter];
    // One payload byte, 8 of header and 28 of overhead make 37.
    EXPECT_EQ(e.unreliablebytes, 1 + 36);
    // cleartime = max(now - 100/1000, now + 0.2) + (9 + 28) / 1000
    EXPECT_DOUBLE_EQ(conn->cleartime, host.realtime + 0.2 + 0.037);
    // The clear time now lies 0.237 seconds after the old clock, so a step of 0.3 passes it.
    host.realtime += 0.3;
    EXPECT_EQ(NetConn_CanSendPacket(conn), 1);

    double cleartime = 0;
    // A clear time far in the past does not build up unlimited credit. It is first raised to
    // 500/1000 = 0.5 seconds before now, and then the 100 bytes add 0.1.
    NetConn_AdvanceClearTime(&cleartime, 1000, 500, 100);
    EXPECT_DOUBLE_EQ(cleartime, host.realtime - 0.5 + 0.1);
}

TEST_F(NetFraming, KJPacketsCarryReliableBitsQportAndTheUnreliableWhenItFits)
{
    cls.netcon = conn;                     // the client's own connection sends qport
    Cvar_RegisterVariable(&qport);
    // 4660 is 0x1234, so swapped qport bytes would read back as 0x3412.
    Cvar_SetQuick(&qport, "4660");
    SZ_Write(&conn->message, Pattern(100, 1).data(), 100);
    bytes_t big = Pattern(1300, 2);
    msgbuffer_t unreliable = {.data = big.data(), .maxsize = int(big.size()), .cursize = int(big.size())};
    ASSERT_EQ(NetConn_SendUnreliableMessage(conn, &unreliable, PROTOCOL_KJ, 100000, 1000, 0), 0);
    std::vector<bytes_t> packets = Written();
    ASSERT_EQ(packets.size(), 1u);
    const bytes_t &p = packets[0];
    ASSERT_EQ(p.size(), 10u + 100u);       // the unreliable part would pass 1400 bytes: left out
    // The top bit marks reliable data and the lower 31 bits hold the sequence, here 0.
    EXPECT_EQ(Bytes_GetLittleLong(p.data()), int(0x80000000u));
    EXPECT_EQ(Bytes_GetLittleLong(p.data() + 4), 0);
    EXPECT_EQ(Bytes_GetLittleShort(p.data() + 8), 0x1234);
    EXPECT_EQ(bytes_t(p.begin() + 10, p.end()), Pattern(100, 1));
    EXPECT_EQ(cls.kj_outgoing_sequence, 1u);

    // The peer's packet 1 acknowledges with our reliable bit: the data is through.
    EXPECT_EQ(Feed(KJWire_Packet(1, true, 0, true, Pattern(20, 3), false), PROTOCOL_KJ), 2);
    EXPECT_EQ(conn->sendMessageLength, 0);
    EXPECT_EQ(MessageBytes(cl_netmessage), Pattern(20, 3));
    EXPECT_EQ(cls.kj_incoming_sequence, 1u);
    EXPECT_EQ(Feed(KJWire_Packet(1, false, 0, true, {}, false), PROTOCOL_KJ), 0);   // not newer
    // Sequence 4 after 1 means that 2 and 3 were lost. An empty payload still gives 2 in this
    // protocol, unlike an empty unreliable message in the engine form.
    EXPECT_EQ(Feed(KJWire_Packet(4, false, 0, true, {}, false), PROTOCOL_KJ), 2);
    EXPECT_EQ(conn->stats.droppedDatagrams, 2);

    unreliable.cursize = 50;
    ASSERT_EQ(NetConn_SendUnreliableMessage(conn, &unreliable, PROTOCOL_KJ, 100000, 1000, 0), 0);
    packets = Written();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].size(), 10u + 50u);
    // Sequence 1 without the top bit, as no reliable data is waiting any more.
    EXPECT_EQ(Bytes_GetLittleLong(packets[0].data()), 1);
    EXPECT_EQ(std::uint32_t(Bytes_GetLittleLong(packets[0].data() + 4)), 4u | 1u << 31);   // seq 4, reliable bit toggled once

    // A server-side connection skips the qport, and needs it.
    cls.netcon = nullptr;
    bytes_t noqport = KJWire_Packet(5, false, 0, true, {}, false);
    noqport.push_back(0);                  // 9 bytes: one short of the qport
    EXPECT_EQ(Feed(noqport, PROTOCOL_KJ), 0);
    EXPECT_EQ(Feed(KJWire_Packet(6, false, 0, true, Pattern(3, 9), true), PROTOCOL_KJ), 2);
    EXPECT_EQ(MessageBytes(sv_netmessage), Pattern(3, 9));
    // A payload larger than a message buffer is ignored, not cut.
    EXPECT_EQ(Feed(KJWire_Packet(7, false, 0, true, Pattern(NET_MAXMESSAGE + 1, 1), true), PROTOCOL_KJ), 0);
    // Sequence 7 is accepted here although the oversized packet used it too, so a refused packet
    // does not consume its number.
    EXPECT_EQ(Feed(KJWire_Packet(7, false, 0, true, Pattern(NET_MAXMESSAGE, 1), true), PROTOCOL_KJ), 2);
}

TEST_F(NetFraming, DeveloperNetworkingDumpsEveryWriteAndRead)
{
    Cvar_SetQuick(&developer_networking, "1");
    const unsigned char data[] = {'a', 'b', 'c'};
    const std::string written = Capture_Printed([&] { NetConn_Write(engine_socket, data, 3, &conn->peeraddress); });
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The pointer values change from run to run, so the checks cover the text around them.
    EXPECT_EQ(written.rfind("NetSock_Write(0x", 0), 0u) << written;
    EXPECT_NE(written.find(" (local:1024), 0x"), std::string::npos) << written;
    EXPECT_NE(written.find(", 3, 0x"), std::string::npos) << written;
    EXPECT_NE(written.find(" (local:1025)) = 3\n0000:616263 "), std::string::npos) << written;
    unsigned char in[8];
    netaddress_t from;
    const std::string read = Capture_Printed([&] { EXPECT_EQ(NetConn_Read(peer_socket, in, sizeof(in), &from), 3); });
    EXPECT_EQ(read.rfind("NetSock_Read(0x", 0), 0u) << read;
    EXPECT_NE(read.find(" (local:1025), 0x"), std::string::npos) << read;
    // The 8 is the room in the buffer; the 3 checked below is what arrived.
    EXPECT_NE(read.find(", 8, 0x"), std::string::npos) << read;
    EXPECT_NE(read.find(") = 3 from local:1024:\n0000:616263 "), std::string::npos) << read;
    // Polling an empty socket must print nothing, or the log would fill up with idle reads.
    EXPECT_EQ(Capture_Printed([&] { EXPECT_EQ(NetConn_Read(peer_socket, in, sizeof(in), &from), 0); }), "");
}

// The packets of a scripted exchange, each with the protocol and whether the
// connection is the client's own while it is fed.
struct scripted_packet_t {
    bytes_t bytes;
    protocolversion_t protocol;
    bool client;
};

// 2100 bytes give fragments of 1024, 1024 and 52 with sequences 0 to 2. An ACK, an unreliable
// message, a packet with both the unreliable and the data flag, and two KJ packets follow, one for
// each side. That makes eight packets to cut and mutate.
std::vector<scripted_packet_t> ScriptedExchange()
{
    std::vector<scripted_packet_t> out;
    const bytes_t message = Pattern(2100, 4);
    for (std::uint32_t i = 0; i < 3; i++) {
        const std::size_t from = i * 1024, to = std::min<std::size_t>(message.size(), from + 1024);
        out.push_back({Encode(WIRE_DATA | (to == message.size() ? WIRE_EOM : 0), i, bytes_t(message.begin() + long(from), message.begin() + long(to)), i), PROTOCOL_TOLVA, false});
    }
    out.push_back({Encode(WIRE_ACK, 0, {}, 7), PROTOCOL_TOLVA, false});
    out.push_back({Encode(WIRE_UNRELIABLE, 2, Pattern(40, 5), 3), PROTOCOL_TOLVA, false});
    out.push_back({Encode(WIRE_UNRELIABLE | WIRE_DATA, 3, Pattern(5, 6)), PROTOCOL_TOLVA, false});
    out.push_back({KJWire_Packet(1, true, 0, false, Pattern(30, 7), true), PROTOCOL_KJ, false});
    out.push_back({KJWire_Packet(2, false, 1, true, Pattern(30, 8), false), PROTOCOL_KJ, true});
    return out;
}

TEST_F(NetFraming, EveryCutAndSeededMutationGivesAResultAndTheNextMessageArrives)
{
    // The fixed seed makes every run feed the same mutations, so a failing round can be repeated.
    std::mt19937 random(12345);
    int results[3] = {};
    const std::vector<scripted_packet_t> script = ScriptedExchange();
    // Shows that the connection still works after whatever was fed before. It asks the connection
    // for its current sequence, because a mutated packet may have moved that far ahead.
    auto check_next_message = [&](const scripted_packet_t &p) {
        // An unreliable message one past whatever the connection expects now.
        const bytes_t payload = Pattern(17, int(random() % 100));
        if (p.protocol == PROTOCOL_KJ) {
            const bytes_t good = KJWire_Packet((conn->kj.incoming_sequence + 1) & 0x7FFFFFFF, false, 0, false, payload, !p.client);
            if (conn->kj.incoming_sequence >= 0x7FFFFFFF)
                return;                    // a mutated sequence at the very top leaves no newer one
            ASSERT_EQ(Feed(good, PROTOCOL_KJ), 2);
            EXPECT_EQ(MessageBytes(p.client ? cl_netmessage : sv_netmessage), payload);
            return;
        }
        const std::uint32_t next = conn->unreliableReceiveSequence;
        ASSERT_EQ(Feed(Encode(WIRE_UNRELIABLE, next, payload)), 2);
        EXPECT_EQ(MessageBytes(sv_netmessage), payload);
    };
    for (const scripted_packet_t &p : script) {
        cls.netcon = p.client ? conn : nullptr;
        // The upper bound is inclusive: the cuts run from the empty packet to the untouched one.
        for (std::size_t cut = 0; cut <= p.bytes.size(); cut++) {
            const int r = Feed(bytes_t(p.bytes.begin(), p.bytes.begin() + long(cut)), p.protocol);
            // The range check has to come before the result is used as an index.
            ASSERT_TRUE(r >= 0 && r <= 2) << cut;
            results[r]++;
            // Throws away any ACKs the packet caused, so they do not pile up on the peer socket.
            Written();
        }
        check_next_message(p);
        for (int round = 0; round < 300; round++) {
            bytes_t mutated = p.bytes;
            const int edits = 1 + int(random() % 4);
            for (int e = 0; e < edits; e++) {
                const std::size_t at = random() % mutated.size();
                // Half of the edits replace a byte with a random one and the other half flip a
                // single bit. Small flips keep most of the header plausible and reach deeper than
                // noise would.
                mutated[at] = static_cast<unsigned char>(random() % 2 ? random() : mutated[at] ^ (1u << (random() % 8)));
            }
            // About a quarter of the rounds also cut the packet to a random length from 0 to its
            // full size.
            if (random() % 4 == 0)
                mutated.resize(random() % (mutated.size() + 1));
            const int r = Feed(mutated, p.protocol);
            ASSERT_TRUE(r >= 0 && r <= 2) << round;
            results[r]++;
            Written();
            check_next_message(p);
        }
        cls.netcon = nullptr;
    }
    // The loop reached all three outcomes.
    EXPECT_GT(results[0], 0);
    EXPECT_GT(results[1], 0);
    EXPECT_GT(results[2], 0);
    // A reliable message still arrives whole after it all.
    conn->receiveMessageLength = 0;
    const bytes_t last = Pattern(300, 77);
    // Mutated fragments may have left part of a message behind. With the receive length reset and
    // the sequence taken from the connection, this single fragment is a complete message of 300
    // bytes.
    EXPECT_EQ(Feed(Encode(WIRE_DATA | WIRE_EOM, conn->receiveSequence, last)), 2);
    EXPECT_EQ(MessageBytes(sv_netmessage), last);
}

} // namespace
