// Protected packets: the first byte chooses AES (bit 0), the rest is the
// received packet. Decryption never reads or writes out of bounds, and the
// plaintext of a packet it accepts comes back whole through encryption and
// decryption. The bytes need not: the padding and any blocks past the
// plaintext are not authenticated, the plaintext is.
#include <cstring>
#include <string>
#include <vector>

#include "core/zone.h"
#include "fuzz_target.h"
#include "net/crypto.h"

namespace {

crypto_t CryptoPacket_Session(bool aes)
{
    crypto_t session;
    for (int i = 0; i < 16; ++i)
        session.dhkey[i] = static_cast<unsigned char>(i * 13 + 5);
    session.authenticated = 1;
    session.use_aes = aes;
    return session;
}

std::string CryptoPacket_Seed(bool aes, const std::string &plain)
{
    Memory_Init();
    const crypto_t session = CryptoPacket_Session(aes);
    std::vector<unsigned char> out(plain.size() + 32);
    std::size_t n = 0;
    const void *p = Crypto_EncryptPacket(&session, plain.data(), plain.size(), out.data(), &n, out.size());
    return std::string(1, aes ? '\1' : '\0') + std::string(static_cast<const char *>(p), n);
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    return {CryptoPacket_Seed(false, "\x01\x02\x03\x04sequenced payload"), CryptoPacket_Seed(true, ""),
            CryptoPacket_Seed(true, std::string(100, 'x')), CryptoPacket_Seed(true, "seventeen bytes!!")};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    Memory_Init();
    const crypto_t session = CryptoPacket_Session(data[0] & 1);
    const std::vector<unsigned char> packet(data + 1, data + size);
    static unsigned char plain[65575], again[65575 + 32], plainagain[65575];
    std::size_t n = 0;
    const auto *p = static_cast<const unsigned char *>(
        Crypto_DecryptPacket(&session, packet.data(), packet.size(), plain, &n, sizeof plain));
    if (!p)
        return 0;
    FUZZ_CHECK(n <= packet.size());
    std::size_t m = 0;
    const void *q = Crypto_EncryptPacket(&session, p, n, again, &m, sizeof again);
    FUZZ_CHECK(q);
    std::size_t k = 0;
    const void *r = Crypto_DecryptPacket(&session, q, m, plainagain, &k, sizeof plainagain);
    FUZZ_CHECK(r && k == n && std::memcmp(r, p, n) == 0);
    return 0;
}
