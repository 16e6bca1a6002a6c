// crypto_packet.cpp - HMAC-SHA-256 and AES-128-CBC protection of sequenced packets.
#include "net/crypto_packet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

#include "core/common.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/hmac.h"
#include "net/crypto.h"
#include "net/netconn.h"

namespace {

// Protects sequenced packets with a truncated HMAC-SHA-256 of the plaintext, alone or together
// with AES-128-CBC, both keyed from the session's dhkey. Until the session is authenticated,
// packets pass through unchanged; after that use_aes picks the format, so both peers must agree on
// it. The result is a returned pointer, which may be the input, a place inside it or the output
// buffer, and null means the packet must be dropped. Cipher contexts belong to the session once
// Crypto_MakeCiphers has run; without them a per-thread context is keyed anew for each packet.
constexpr std::size_t CRYPTO_BLOCK = 16;
// SHA-256's input block and output size in bytes. HMAC needs both, so they change together with
// the hash passed in Crypto_Digest.
constexpr int CRYPTO_HMAC_BLOCK = 64;
constexpr int CRYPTO_DIGEST = 32;

// What the receiver's dispatch would take for a connectionless or control packet.
bool Crypto_LooksUnsequenced(const unsigned char *p, std::size_t length)
{
    const std::uint32_t head = std::uint32_t(Bytes_GetBigLong(p));
    // The second form is the top bit plus the packet's own length: for 100 bytes, 0x80000064. Four
    // bytes must be readable at p.
    return head == 0xFFFFFFFFu || head == 0x80000000u + std::uint32_t(length);
}

bool Crypto_Digest(const crypto_t *crypto, const unsigned char *data, std::size_t length,
                   unsigned char (&digest)[CRYPTO_DIGEST])
{
    return HMAC_Digest(Crypto_SHA256, CRYPTO_DIGEST, CRYPTO_HMAC_BLOCK, digest, data, int(length), crypto->dhkey,
                       int(sizeof crypto->dhkey)) != 0;
}

void Crypto_DumpIfDeveloper(const char *title, const unsigned char *data, std::size_t length)
{
    if (!developer_networking.integer)
        return;
    Con_Printf("%s", title);
    Bytes_HexDumpToConsole(data, int(length));
}

const void *Crypto_EncryptFailed(std::size_t length, std::size_t capacity)
{
    Con_Printf("Crypto_EncryptPacket failed (not enough space: %d bytes in, %d bytes out)\n", int(length),
               int(capacity));
    return nullptr;
}

// A thread's context for sessions without their own, freed when the thread ends.
struct crypto_scratchcipher_t {
    EVP_CIPHER_CTX *ctx = nullptr;
    ~crypto_scratchcipher_t() { EVP_CIPHER_CTX_free(ctx); }
};
// One context per direction and thread, so packets handled on different threads never share cipher
// state.
thread_local crypto_scratchcipher_t crypto_scratch_encrypt, crypto_scratch_decrypt;

// A context keyed with the key for one direction, padding off; null when OpenSSL refuses.
EVP_CIPHER_CTX *Crypto_KeyedCipher(EVP_CIPHER_CTX *ctx, const unsigned char *key, int encrypt)
{
    // A null ctx is accepted, so callers can pass an allocation's result unchecked. No IV is set
    // here; it comes with each packet. With padding off, whole blocks in give the same number of
    // bytes out and no final call is needed.
    if (!ctx || !EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, nullptr, encrypt) ||
        !EVP_CIPHER_CTX_set_padding(ctx, 0))
        return nullptr;
    return ctx;
}

// The context for a packet in one direction, its IV set: the session's own,
// else the thread's, keyed for this packet.
EVP_CIPHER_CTX *Crypto_PacketCipher(const crypto_t *crypto, const unsigned char *iv, int encrypt)
{
    EVP_CIPHER_CTX *ctx = encrypt ? crypto->encrypt_ctx : crypto->decrypt_ctx;
    if (!ctx) {
        crypto_scratchcipher_t &scratch = encrypt ? crypto_scratch_encrypt : crypto_scratch_decrypt;
        if (!scratch.ctx)
            scratch.ctx = EVP_CIPHER_CTX_new();
        // Other sessions may have used this context since, so it takes this session's key every
        // time.
        ctx = Crypto_KeyedCipher(scratch.ctx, crypto->dhkey, encrypt);
    }
    // Null cipher and key keep the key schedule already set up; only the IV is replaced, which
    // also ends the chain of the previous packet.
    return ctx && EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt) ? ctx : nullptr;
}

// CBC over n bytes, a multiple of the block, continuing the context's chain.
bool Crypto_CipherBlocks(EVP_CIPHER_CTX *ctx, const unsigned char *in, std::size_t n, unsigned char *out)
{
    int written = 0;
    // An empty run succeeds without touching the context, so callers need not special-case a
    // missing body or tail.
    return !n || EVP_CipherUpdate(ctx, out, &written, in, int(n));
}

// The first block is the IV: the padding count and the digest's first 15
// bytes; the plaintext follows zero-padded under CBC.
const void *Crypto_EncryptAes(const crypto_t *crypto, const unsigned char *in, std::size_t length,
                              unsigned char *out, std::size_t *outlength, std::size_t capacity)
{
    Crypto_DumpIfDeveloper("To be encrypted:\n", in, length);
    unsigned char digest[CRYPTO_DIGEST];
    // The 32 spare bytes cover the header block and up to 15 bytes of padding. Testing capacity
    // first keeps the subtraction from wrapping.
    if (capacity < CRYPTO_BLOCK * 2 || length > capacity - CRYPTO_BLOCK * 2 || !Crypto_Digest(crypto, in, length, digest))
        return Crypto_EncryptFailed(length, capacity);
    const std::size_t padded = (length + CRYPTO_BLOCK - 1) / CRYPTO_BLOCK * CRYPTO_BLOCK;
    *outlength = padded + CRYPTO_BLOCK;
    // Counts header and padding together, so it is 16 to 31: 20 bytes are padded to 32, sent as
    // 48, and the count is 28. A first byte in that range can never look unsequenced.
    out[0] = static_cast<unsigned char>(*outlength - length);
    // This overwrites the start of out before the plaintext is encrypted, so in and out must not
    // overlap.
    std::memcpy(out + 1, digest, CRYPTO_BLOCK - 1);
    // A partial last block is encrypted zero-padded, all of it sent.
    const std::size_t whole = length / CRYPTO_BLOCK * CRYPTO_BLOCK;
    unsigned char tail[CRYPTO_BLOCK] = {};
    if (length > whole)
        std::memcpy(tail, in + whole, length - whole);
    EVP_CIPHER_CTX *ctx = Crypto_PacketCipher(crypto, out, 1);
    // Both calls share one chain: the tail block is chained to the last whole block as if the
    // padded plaintext were contiguous.
    if (!ctx || !Crypto_CipherBlocks(ctx, in, whole, out + CRYPTO_BLOCK) ||
        !Crypto_CipherBlocks(ctx, tail, padded - whole, out + CRYPTO_BLOCK + whole))
        return Crypto_EncryptFailed(length, capacity);
    return out;
}

const void *Crypto_EncryptHmacOnly(const crypto_t *crypto, const unsigned char *in, std::size_t length,
                                   unsigned char *out, std::size_t *outlength, std::size_t capacity)
{
    unsigned char digest[CRYPTO_DIGEST];
    if (capacity < CRYPTO_BLOCK || length > capacity - CRYPTO_BLOCK || !Crypto_Digest(crypto, in, length, digest))
        return Crypto_EncryptFailed(length, capacity);
    *outlength = length + CRYPTO_BLOCK;
    std::memcpy(out, digest, CRYPTO_BLOCK);
    if (length)
        std::memcpy(out + CRYPTO_BLOCK, in, length);
    // Flipping the top bit takes the packet out of both reserved forms: 0x80000064 becomes
    // 0x00000064 in a 100-byte packet. Crypto_DecryptHmacOnly recognises exactly these results.
    if (Crypto_LooksUnsequenced(out, *outlength))
        out[0] ^= 0x80;
    return out;
}

const void *Crypto_DecryptFailed(std::size_t length, std::size_t capacity)
{
    Con_Printf("Crypto_DecryptPacket failed (not enough space: %d bytes in, %d bytes out)\n", int(length),
               int(capacity));
    return nullptr;
}

const void *Crypto_DecryptOverflow(std::size_t length, std::size_t plainlength, std::size_t capacity)
{
    Con_Printf("Crypto_DecryptPacket failed (not enough space: %d bytes in, %d->%d bytes out)\n", int(length),
               int(plainlength), int(capacity));
    return nullptr;
}

const void *Crypto_DecryptAes(const crypto_t *crypto, const unsigned char *in, std::size_t length,
                              unsigned char *out, std::size_t *outlength, std::size_t capacity)
{
    if (length < CRYPTO_BLOCK || length % CRYPTO_BLOCK)
        return Crypto_DecryptFailed(length, capacity);
    // A count above length wraps to a huge value, which the capacity test rejects. A count of at
    // least 16 keeps the plaintext within the blocks after the header. For 48 bytes and a count of
    // 28, 20 remain.
    const std::size_t plainlength = length - in[0];
    if (plainlength > capacity || in[0] < CRYPTO_BLOCK)
        return Crypto_DecryptOverflow(length, plainlength, capacity);
    // Of a partial last block only the plaintext's own bytes are kept.
    const std::size_t whole = plainlength / CRYPTO_BLOCK * CRYPTO_BLOCK;
    unsigned char tail[CRYPTO_BLOCK];
    EVP_CIPHER_CTX *ctx = Crypto_PacketCipher(crypto, in, 0);
    // The tail is decrypted to a local block because out may have room for just plainlength bytes.
    if (!ctx || !Crypto_CipherBlocks(ctx, in + CRYPTO_BLOCK, whole, out) ||
        !Crypto_CipherBlocks(ctx, in + CRYPTO_BLOCK + whole, plainlength > whole ? CRYPTO_BLOCK : 0, tail))
        return Crypto_DecryptFailed(length, capacity);
    std::memcpy(out + whole, tail, plainlength - whole);
    *outlength = plainlength;
    unsigned char digest[CRYPTO_DIGEST];
    if (!Crypto_Digest(crypto, out, plainlength, digest)) {
        Con_Printf("HMAC fail\n");
        return nullptr;
    }
    // The digest covers the plaintext, so it can be checked only after decryption. By then out and
    // *outlength are already written; the returned pointer alone tells whether they may be used.
    // The comparison takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(digest, in + 1, CRYPTO_BLOCK - 1) != 0) {
        Con_Printf("HMAC mismatch\n");
        return nullptr;
    }
    Crypto_DumpIfDeveloper("Decrypted:\n", out, plainlength);
    return out;
}

const void *Crypto_HmacRefused(const char *message, const unsigned char *in, std::size_t length)
{
    Con_Printf("%s", message);
    Bytes_HexDumpToConsole(in, int(length));
    return nullptr;
}

const void *Crypto_DecryptHmacOnly(const crypto_t *crypto, const unsigned char *in, std::size_t length,
                                   std::size_t *outlength, std::size_t capacity)
{
    if (length < CRYPTO_BLOCK)
        return Crypto_DecryptFailed(length, capacity);
    const std::size_t plainlength = length - CRYPTO_BLOCK;
    if (plainlength > capacity)
        return Crypto_DecryptOverflow(length, plainlength, capacity);
    unsigned char digest[CRYPTO_DIGEST];
    if (!Crypto_Digest(crypto, in + CRYPTO_BLOCK, plainlength, digest))
        return Crypto_HmacRefused("HMAC fail\n", in, length);
    *outlength = plainlength;
    // The plaintext is returned in place, so it lives only as long as the input buffer. An
    // unaltered digest is tried first, since one may naturally begin with a value tested below.
    if (CRYPTO_memcmp(digest, in, CRYPTO_BLOCK) == 0)
        return in + CRYPTO_BLOCK;
    // The sender inverts bit 7 of a digest that looks unsequenced.
    const std::uint32_t head = std::uint32_t(Bytes_GetBigLong(in));
    // These are the two reserved forms with the top bit cleared. Only for them is the flipped
    // digest accepted too, so any other packet must match exactly.
    if (head == 0x7FFFFFFFu || head == std::uint32_t(length)) {
        digest[0] ^= 0x80;
        if (CRYPTO_memcmp(digest, in, CRYPTO_BLOCK) == 0)
            return in + CRYPTO_BLOCK;
    }
    return Crypto_HmacRefused("HMAC mismatch\n", in, length);
}

} // namespace

const void *Crypto_EncryptPacket(const crypto_t *crypto, const void *data, std::size_t length, void *out,
                                 std::size_t *outlength, std::size_t capacity)
{
    const auto *in = static_cast<const unsigned char *>(data);
    auto *bytes = static_cast<unsigned char *>(out);
    if (!crypto->authenticated) {
        *outlength = length;
        return data;
    }
    // Both formats need more room than the plaintext: 16 bytes extra for HMAC only, 32 for AES.
    return crypto->use_aes ? Crypto_EncryptAes(crypto, in, length, bytes, outlength, capacity)
                           : Crypto_EncryptHmacOnly(crypto, in, length, bytes, outlength, capacity);
}

const void *Crypto_DecryptPacket(const crypto_t *crypto, const void *data, std::size_t length, void *out,
                                 std::size_t *outlength, std::size_t capacity)
{
    const auto *in = static_cast<const unsigned char *>(data);
    // Refused before the session state is looked at, so this holds for unauthenticated sessions
    // too. Shorter packets cannot hold the four bytes read.
    if (length >= 4 && Crypto_LooksUnsequenced(in, length))
        return nullptr;
    if (!crypto->authenticated) {
        *outlength = length;
        return data;
    }
    return crypto->use_aes ? Crypto_DecryptAes(crypto, in, length, static_cast<unsigned char *>(out), outlength, capacity)
                           : Crypto_DecryptHmacOnly(crypto, in, length, outlength, capacity);
}

// Must run again whenever dhkey or use_aes changes, because the contexts keep the key they were
// given. The old ones are freed first, so both pointers must be null or valid on entry.
void Crypto_MakeCiphers(crypto_t *crypto)
{
    Crypto_FreeCiphers(crypto);
    if (!crypto->use_aes)
        return;
    crypto->encrypt_ctx = EVP_CIPHER_CTX_new();
    crypto->decrypt_ctx = EVP_CIPHER_CTX_new();
    // If either context fails, both are dropped, and Crypto_PacketCipher falls back to the
    // thread's contexts.
    if (!Crypto_KeyedCipher(crypto->encrypt_ctx, crypto->dhkey, 1) ||
        !Crypto_KeyedCipher(crypto->decrypt_ctx, crypto->dhkey, 0))
        Crypto_FreeCiphers(crypto);
}

void Crypto_FreeCiphers(crypto_t *crypto)
{
    EVP_CIPHER_CTX_free(crypto->encrypt_ctx);
    EVP_CIPHER_CTX_free(crypto->decrypt_ctx);
    // Nulling makes a second call harmless and sends later packets to the thread's contexts.
    crypto->encrypt_ctx = crypto->decrypt_ctx = nullptr;
}
