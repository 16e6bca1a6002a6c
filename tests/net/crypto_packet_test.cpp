// Packet protection against OpenSSL's HMAC-SHA-256 and AES-128-CBC computed
// apart from the engine: the layouts with and without AES, the refusals and
// their messages, and protected packets cut and mutated.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "net/crypto.h"
#include "net/crypto_handshake.h"
#include "net_fixture.h"

namespace {

using bytes_t = std::vector<unsigned char>;

// The key is the first 16 bytes of dhkey, the same ones AES uses. The full 32-byte digest is
// returned; a packet carries 16 bytes of it without AES and 15 with AES, so callers compare a
// prefix.
bytes_t OpenSslHmac(const crypto_t &session, const bytes_t &data)
{
    unsigned char digest[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), session.dhkey, 16, data.data(), data.size(), digest, &n);
    return bytes_t(digest, digest + n);
}

// AES-128-CBC without padding of data already a multiple of 16.
bytes_t OpenSslCbc(const crypto_t &session, const unsigned char *iv, const bytes_t &data)
{
    // With padding off, the final call adds no bytes and the result is as long as the input. This
    // holds only for whole blocks, so callers fill the data with zeros first.
    bytes_t out(data.size() + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, session.dhkey, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), int(data.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(std::size_t(n + tail));
    return out;
}

class CryptoPacketTest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    crypto_t session;
    // Encrypt writes here on every call, which is why it returns a copy: a packet kept by a test
    // would otherwise change with the next one.
    unsigned char out[65575] = {};

    void SetUp() override
    {
        Memory_Init();
        // The last byte is 0xA0 + 105 = 265, which the cast wraps to 9. The bytes are all
        // different, so a key read in the wrong order would show.
        for (int i = 0; i < 16; ++i)
            session.dhkey[i] = static_cast<unsigned char>(0xA0 + i * 7);
        session.authenticated = 1;
    }
    // The same size and seed give the same bytes, so a test can build its plaintext again without
    // keeping it.
    static bytes_t Plain(std::size_t n, unsigned seed = 1)
    {
        bytes_t data(n);
        std::mt19937 random(seed);
        for (unsigned char &b : data)
            b = static_cast<unsigned char>(random());
        return data;
    }
    bytes_t Encrypt(const bytes_t &plain, std::size_t capacity = 65575)
    {
        std::size_t n = 0;
        // The result may point at out or, for an unauthenticated session, at the plaintext itself,
        // so the copy is taken through the returned pointer and not from out. An empty vector
        // stands for a refusal; a protected packet has at least 16 bytes.
        const void *p = Crypto_EncryptPacket(&session, plain.data(), plain.size(), out, &n, capacity);
        if (!p)
            return {};
        const auto *b = static_cast<const unsigned char *>(p);
        return bytes_t(b, b + n);
    }
    // The plaintext, or nullopt-like empty marker via ok.
    bytes_t Decrypt(const bytes_t &packet, bool *ok, std::size_t capacity = 65575)
    {
        // The result can point into this local buffer or into packet, so it is copied before
        // returning. Success is reported through ok because an empty plaintext is a valid result,
        // as the case of 0 bytes shows.
        unsigned char plain[65575];
        std::size_t n = 0;
        const void *p = Crypto_DecryptPacket(&session, packet.data(), packet.size(), plain, &n, capacity);
        *ok = p != nullptr;
        if (!p)
            return {};
        const auto *b = static_cast<const unsigned char *>(p);
        return bytes_t(b, b + n);
    }
};

TEST_F(CryptoPacketTest, UnauthenticatedSessionsPassTheVeryBytes)
{
    session.authenticated = 0;
    const bytes_t plain = Plain(40);
    std::size_t n = 0;
    // The pointers are compared, not the contents: without authentication the input is handed back
    // and out is not the result. A caller must therefore keep its input alive as long as it uses
    // the return value.
    EXPECT_EQ(Crypto_EncryptPacket(&session, plain.data(), plain.size(), out, &n, sizeof out), plain.data());
    EXPECT_EQ(n, plain.size());
    n = 0;
    EXPECT_EQ(Crypto_DecryptPacket(&session, plain.data(), plain.size(), out, &n, sizeof out), plain.data());
    EXPECT_EQ(n, plain.size());
    // A connectionless packet is never a session packet.
    const bytes_t connectionless = {0xff, 0xff, 0xff, 0xff, 'x'};
    // Four leading 0xff bytes are refused even in a session without authentication, where other
    // bytes pass unchanged.
    EXPECT_EQ(Crypto_DecryptPacket(&session, connectionless.data(), connectionless.size(), out, &n, sizeof out), nullptr);
}

TEST_F(CryptoPacketTest, AuthenticatedOnlyPacketsLeadWithTheDigest)
{
    const bytes_t plain = Plain(100);
    const bytes_t packet = Encrypt(plain);
    ASSERT_EQ(packet.size(), 116u);
    bytes_t digest = OpenSslHmac(session, plain);
    EXPECT_EQ(bytes_t(packet.begin(), packet.begin() + 16), bytes_t(digest.begin(), digest.begin() + 16));
    EXPECT_EQ(bytes_t(packet.begin() + 16, packet.end()), plain);
    unsigned char buffer[256];
    std::size_t n = 0;
    // Without AES the plaintext is not copied: the result points just past the 16-byte digest
    // inside the packet, and is valid only as long as the packet is.
    EXPECT_EQ(Crypto_DecryptPacket(&session, packet.data(), packet.size(), buffer, &n, sizeof buffer),
              packet.data() + 16);
    EXPECT_EQ(n, 100u);
}

TEST_F(CryptoPacketTest, AesPacketsAreCbcOfTheZeroPaddedPlaintext)
{
    session.use_aes = 1;
    // The plaintext is filled up to a whole block and 16 bytes go in front; overhead is everything
    // that is not plaintext. For 17 bytes: padded to 32, packet 48, overhead 48 - 17 = 31. The
    // receiver subtracts it from the packet size to get the true length back.
    const struct { std::size_t in, out; int overhead; } cases[] = {{0, 16, 16}, {1, 32, 31}, {16, 32, 16},
                                                                   {17, 48, 31}, {1400, 1424, 24}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const bytes_t plain = Plain(c.in, unsigned(c.in));
        const bytes_t packet = Encrypt(plain);
        ASSERT_EQ(packet.size(), c.out);
        EXPECT_EQ(packet[0], c.overhead);
        const bytes_t digest = OpenSslHmac(session, plain);
        // The header is the overhead byte followed by 15 digest bytes. These same 16 bytes serve
        // as the CBC initialisation vector, so they must be complete before encryption starts.
        EXPECT_EQ(bytes_t(packet.begin() + 1, packet.begin() + 16), bytes_t(digest.begin(), digest.begin() + 15));
        bytes_t padded = plain;
        padded.resize(c.out - 16);
        EXPECT_EQ(OpenSslCbc(session, packet.data(), padded), bytes_t(packet.begin() + 16, packet.end()));
        bool ok = false;
        EXPECT_EQ(Decrypt(packet, &ok), plain);
        EXPECT_TRUE(ok);
    }
}

// A session moved into a connection keys AES contexts of its own once: its
// packets are the bytes of the layout above, packet after packet in both
// directions, while another session's packets come between them.
TEST_F(CryptoPacketTest, ASessionsOwnCiphersGiveTheLayoutsBytes)
{
    session.use_aes = 1;
    crypto_t pending = session, other = session;
    // One bit of difference in the key is enough to make this another session, whose packets must
    // differ and be refused.
    other.dhkey[15] ^= 1;
    crypto_t owned;
    // Taking the session is what creates the contexts. The fixture's own session never goes
    // through this, so it serves as the reference that both directions are compared with.
    ASSERT_EQ(Crypto_TakeSession(&owned, &pending), 1);
    ASSERT_NE(owned.encrypt_ctx, nullptr);
    ASSERT_NE(owned.decrypt_ctx, nullptr);
    // The sizes lie on and around block boundaries. The largest, 4000, is exactly 250 blocks and
    // makes a packet of 4016 bytes, within the 4128 of the buffers.
    for (const std::size_t n : {0, 1, 15, 16, 17, 100, 1400, 1401, 4000}) {
        SCOPED_TRACE(n);
        const bytes_t plain = Plain(n, unsigned(n) + 3);
        const bytes_t expected = Encrypt(plain);   // by the session made by hand, keyed per packet
        unsigned char packet[4096 + 32], back[4096];
        std::size_t length = 0, backlength = 0;
        ASSERT_NE(Crypto_EncryptPacket(&owned, plain.data(), n, packet, &length, sizeof packet), nullptr);
        EXPECT_EQ(bytes_t(packet, packet + length), expected);
        std::size_t otherlength = 0;
        unsigned char otherpacket[4096 + 32];
        ASSERT_NE(Crypto_EncryptPacket(&other, plain.data(), n, otherpacket, &otherlength, sizeof otherpacket), nullptr);
        EXPECT_NE(bytes_t(otherpacket, otherpacket + otherlength), expected);
        const auto *p = static_cast<const unsigned char *>(
            Crypto_DecryptPacket(&owned, expected.data(), expected.size(), back, &backlength, sizeof back));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(bytes_t(p, p + backlength), plain);
        bool ok = false;
        EXPECT_EQ(Decrypt(bytes_t(packet, packet + length), &ok), plain);
        EXPECT_TRUE(ok);
        // The other key's packet is refused by this session's own contexts.
        std::string printed = Capture_Printed([&] {
            // The refusal comes before the next round uses the same contexts again, so a rejected
            // packet must not disturb later ones.
            EXPECT_EQ(Crypto_DecryptPacket(&owned, otherpacket, otherlength, back, &backlength, sizeof back), nullptr);
        });
        EXPECT_EQ(printed, "HMAC mismatch\n");
    }
    Crypto_FreeCiphers(&owned);
}

TEST_F(CryptoPacketTest, RefusalsPrintTheirReason)
{
    const bytes_t plain = Plain(20);
    // The lambda leaves use_aes changed in the fixture, so the code after it sets the mode again
    // before it encrypts.
    const auto encrypt = [&](int aes, std::size_t capacity) {
        session.use_aes = aes;
        return Capture_Printed([&] { EXPECT_TRUE(Encrypt(plain, capacity).empty()); });
    };
    // 51 bytes are refused although this packet would take 48, so the AES check asks for more room
    // than the packet's own length. Without AES the need is exact: 20 + 16 = 36, and 35 is one too
    // few.
    EXPECT_EQ(encrypt(1, 51), "Crypto_EncryptPacket failed (not enough space: 20 bytes in, 51 bytes out)\n");
    EXPECT_EQ(encrypt(0, 35), "Crypto_EncryptPacket failed (not enough space: 20 bytes in, 35 bytes out)\n");
    EXPECT_EQ(encrypt(0, 4), "Crypto_EncryptPacket failed (not enough space: 20 bytes in, 4 bytes out)\n");
    session.use_aes = 1;
    const bytes_t good = Encrypt(plain);
    ASSERT_EQ(good.size(), 48u);
    // The good packet has overhead 28, since 48 - 28 = 20. An overhead of 15 would claim 33 bytes
    // out of 32 encrypted ones, and 60 would give -12, so both fail the length check. Flipping the
    // low bit gives 29 and a believable length of 19, and there only the digest can refuse it.
    const struct { bytes_t packet; std::size_t capacity; const char *printed; } cases[] = {
        {bytes_t(good.begin(), good.begin() + 40), 1000, "Crypto_DecryptPacket failed (not enough space: 40 bytes in, 1000 bytes out)\n"},
        {bytes_t(good.begin(), good.begin() + 8), 1000, "Crypto_DecryptPacket failed (not enough space: 8 bytes in, 1000 bytes out)\n"},
        {[&] { bytes_t b = good; b[0] = 15; return b; }(), 1000, "Crypto_DecryptPacket failed (not enough space: 48 bytes in, 33->1000 bytes out)\n"},
        {[&] { bytes_t b = good; b[0] = 60; return b; }(), 1000, "Crypto_DecryptPacket failed (not enough space: 48 bytes in, -12->1000 bytes out)\n"},
        {good, 19, "Crypto_DecryptPacket failed (not enough space: 48 bytes in, 20->19 bytes out)\n"},
        {[&] { bytes_t b = good; b[0] ^= 1; return b; }(), 1000, "HMAC mismatch\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.printed);
        // Starts as true, so that the check below passes only if Decrypt has reported the refusal.
        bool ok = true;
        EXPECT_EQ(Capture_Printed([&] { Decrypt(c.packet, &ok, c.capacity); }), c.printed);
        EXPECT_FALSE(ok);
    }
    session.use_aes = 0;
    bool ok = true;
    // Ten bytes can't hold the 16-byte digest, so the packet is refused before any digest is
    // compared.
    EXPECT_EQ(Capture_Printed([&] { Decrypt(bytes_t(10, 1), &ok); }),
              "Crypto_DecryptPacket failed (not enough space: 10 bytes in, 65575 bytes out)\n");
    const bytes_t plainpacket = Encrypt(plain);
    EXPECT_EQ(Capture_Printed([&] { Decrypt(plainpacket, &ok, 19); }),
              "Crypto_DecryptPacket failed (not enough space: 36 bytes in, 20->19 bytes out)\n");
}

// Every cut and seeded mutations of protected packets, both forms: only the
// unchanged packet is accepted; a changed byte prints "HMAC mismatch".
TEST_F(CryptoPacketTest, CutAndMutatedPacketsAreNeverAccepted)
{
    std::mt19937 random(5117);
    // One limit covers both forms, and only the mutation loop looks at it. The cuts run in full
    // however slow the machine is.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int aes = 0; aes < 2; ++aes) {
        session.use_aes = aes;
        const bytes_t plain = Plain(200, 7);
        const bytes_t packet = Encrypt(plain);
        // Stops one short of the full size, because the whole packet would rightly be accepted.
        for (std::size_t cut = 0; cut < packet.size(); ++cut) {
            bool ok = true;
            Capture_Printed([&] { Decrypt(bytes_t(packet.begin(), packet.begin() + long(cut)), &ok); });
            ASSERT_FALSE(ok) << "accepted a cut of " << cut << " bytes";
        }
        for (std::size_t at = 0; at < packet.size() && std::chrono::steady_clock::now() < deadline; ++at) {
            // For 200 bytes the overhead is 208 + 16 - 200 = 24. Flipping its low bit gives 25 and
            // a length of 199, which passes the length check and reaches the digest. A larger
            // change could fail earlier with the space message instead of the one expected here.
            bytes_t changed = packet;
            // Byte 0 of an AES packet is its length: a low bit keeps it in range.
            changed[at] ^= aes && at == 0 ? 1 : static_cast<unsigned char>(1 + random() % 255);
            bool ok = true;
            const std::string printed = Capture_Printed([&] { Decrypt(changed, &ok); });
            ASSERT_FALSE(ok) << "accepted a change at " << at;
            EXPECT_EQ(printed.substr(0, 14), "HMAC mismatch\n") << at;
        }
    }
}

// Two connections of one AES session over loopback sockets: the framing
// protects what it sends, drops a packet with one flipped byte, and the next
// packet still arrives.
class CryptoFramingTest : public NetTest {
protected:
    netsocket_t *sockets[2] = {};
    netconn_t *conns[2] = {};

    void SetUp() override
    {
        NetTest::SetUp();
        // Both sockets must be open before either connection is made, because each connection is
        // opened towards the other socket's address.
        for (netsocket_t *&socket : sockets) {
            netaddress_t any;
            NetSock_AddressFromType(&any, NETADDRESSTYPE_LOOP, 0);
            socket = NetSock_OpenSocket_Connectionless(&any);
        }
        for (int i = 0; i < 2; ++i) {
            // Index 1 - i is the opposite end. Both ends get the same key bytes and modes, as if a
            // handshake had already finished.
            conns[i] = NetConn_Open(sockets[i], NetSock_SocketAddress(sockets[1 - i]));
            for (int k = 0; k < 16; ++k)
                conns[i]->crypto.dhkey[k] = static_cast<unsigned char>(k * 3 + 1);
            conns[i]->crypto.authenticated = 1;
            conns[i]->crypto.use_aes = 1;
        }
        host.realtime = 100;
    }
    // The one datagram the message became on the wire.
    bytes_t Send(const std::string &text)
    {
        // The text has to fit these 256 bytes. The datagram is read raw from the peer's socket and
        // not processed there, so a test can alter it before passing it on to Receive.
        unsigned char data[256];
        msgbuffer_t message{};
        message.data = data;
        message.maxsize = sizeof data;
        SZ_Write(&message, reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
        EXPECT_EQ(NetConn_SendUnreliableMessage(conns[0], &message, PROTOCOL_TOLVA, 100000, 100000, 0), 0);
        unsigned char buffer[NET_MAXMESSAGE + 64];
        netaddress_t from;
        const int n = NetSock_Read(sockets[1], buffer, sizeof buffer, &from);
        return n > 0 ? bytes_t(buffer, buffer + n) : bytes_t{};
    }
    int Receive(const bytes_t &packet)
    {
        return NetConn_ProcessPacket(conns[1], packet.data(), int(packet.size()), PROTOCOL_TOLVA, 10);
    }
};

TEST_F(CryptoFramingTest, ATamperedPacketIsLostAndTheConnectionGoesOn)
{
    bytes_t first = Send("first message");
    ASSERT_FALSE(first.empty());
    // The plaintext is 8 bytes of framing plus the 13 of "first message", 21 in all. Padded to 32
    // and with the 16-byte header that makes 48, so the first byte should be 48 - 21 = 27. The
    // framing bytes are thus encrypted with the text.
    EXPECT_EQ(first[0], first.size() - (8 + 13));          // the overhead byte of an AES packet
    // The end is moved back by one to leave out the literal's NUL, so just the five letters are
    // searched for and must not appear in the clear.
    EXPECT_EQ(std::search(first.begin(), first.end(), std::begin("first"), std::end("first") - 1), first.end());
    // The middle of the packet lies past the 16-byte header, so this flips one bit of the
    // encrypted part.
    first[first.size() / 2] ^= 0x20;
    int result = -1;
    EXPECT_EQ(Capture_Printed([&] { result = Receive(first); }), "HMAC mismatch\n");
    // A dropped packet gives 0 and a delivered message 2. The second packet has to arrive although
    // the first never counted as received, so a gap must not stall the connection.
    EXPECT_EQ(result, 0);
    const bytes_t second = Send("second message");
    ASSERT_EQ(Receive(second), 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sv_netmessage.data), std::size_t(sv_netmessage.cursize)),
              "second message");
}

} // namespace
