// crypto_library.cpp - zg_blind_id and zg_rijndael over OpenSSL's libcrypto.
#include "net/crypto_library.h"

// The one-block AES calls and the direct SHA-256 are this layer's natural form
// (no provider look-up per packet); OpenSSL 3 marks them old.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>

namespace {

// The size ID keys are generated with and the one size accepted when an ID or the CA's key is
// read.
constexpr int BLINDID_RSA_BITS = 2048;
constexpr int BLINDID_DH_MINBITS = 2048;
// The upper bound keeps a group value at 4096 / 8 = 512 bytes, so it fits the BLINDID_FIELD_MAX
// buffers that BlindId_ModExp writes into without a size check of its own.
constexpr int BLINDID_DH_MAXBITS = 4096;
constexpr int BLINDID_DH_EXPONENTBITS = 256;
constexpr std::size_t BLINDID_FIELD_MAX = 1024;        // longest key, signature or DH value a message may carry
constexpr std::size_t BLINDID_NONCE_LENGTH = 32;
constexpr std::size_t BLINDID_TRANSCRIPT_MAX = 8192;   // start || challenge

// A prover goes from IDLE to STARTED to DONE, a verifier from IDLE to CHALLENGED to DONE. Each
// step checks the state it needs, and the session key is handed out in DONE alone.
enum blindid_proofstate_t { BLINDID_IDLE, BLINDID_STARTED, BLINDID_CHALLENGED, BLINDID_DONE };

// Deleters for the owning pointers below, so that every early return releases what the function
// had created.
struct blindid_pkeyfree_t { void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); } };
// BN_clear_free wipes the number before releasing it, which matters for the Diffie-Hellman
// exponent; public numbers share the same deleter.
struct blindid_bnfree_t { void operator()(BIGNUM *b) const { BN_clear_free(b); } };
struct blindid_bnctxfree_t { void operator()(BN_CTX *c) const { BN_CTX_free(c); } };
struct blindid_mdctxfree_t { void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); } };
struct blindid_p8free_t { void operator()(PKCS8_PRIV_KEY_INFO *p) const { PKCS8_PRIV_KEY_INFO_free(p); } };
using blindid_pkey_ptr = std::unique_ptr<EVP_PKEY, blindid_pkeyfree_t>;
using blindid_bn_ptr = std::unique_ptr<BIGNUM, blindid_bnfree_t>;
using blindid_bnctx_ptr = std::unique_ptr<BN_CTX, blindid_bnctxfree_t>;
using blindid_mdctx_ptr = std::unique_ptr<EVP_MD_CTX, blindid_mdctxfree_t>;
using blindid_p8_ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, blindid_p8free_t>;

// Process-wide hooks and the mutex that serializes calls to the allocation hooks. The defaults
// work without any set-up: malloc, free and no locking.
struct blindid_library_t {
    zg_blind_id_malloc_t allocate = std::malloc;
    zg_blind_id_free_t release = std::free;
    zg_blind_id_createmutex_t createmutex = nullptr;
    zg_blind_id_destroymutex_t destroymutex = nullptr;
    zg_blind_id_lockmutex_t lockmutex = nullptr;
    zg_blind_id_unlockmutex_t unlockmutex = nullptr;
    // Null until zg_blind_id_INITIALIZE creates it; while it is null the lock guard does nothing.
    void *mutex = nullptr;
};
// constinit makes the defaults part of static initialization, so they are in place before any
// constructor elsewhere can run.
constinit blindid_library_t blindid_library;

// Bounded byte writer: a piece that does not fit marks the whole output bad.
struct blindid_writer_t {
    unsigned char *out;
    std::size_t size;
    // Never exceeds size, which keeps the subtraction size - pos in BlindId_Space from wrapping
    // around.
    std::size_t pos = 0;
    // Sticky: once set, later pieces are refused too, so a caller can write several fields and
    // test the flag once at the end.
    bool bad = false;
};

// Reserves n bytes and returns where they start, or null when they do not fit. The test compares n
// with the room left instead of adding to pos, which could overflow: with size 10 and pos 8, n = 4
// exceeds the 2 left and marks the writer bad.
unsigned char *BlindId_Space(blindid_writer_t &w, std::size_t n)
{
    if (w.bad || n > w.size - w.pos) {
        w.bad = true;
        return nullptr;
    }
    unsigned char *p = w.out + w.pos;
    w.pos += n;
    return p;
}

// Little-endian whatever the host's byte order, the counterpart of BlindId_TakeU32: 260 is written
// as the bytes 4, 1, 0, 0.
void BlindId_PutU32(blindid_writer_t &w, std::size_t value)
{
    if (unsigned char *p = BlindId_Space(w, 4))
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void BlindId_PutBytes(blindid_writer_t &w, std::span<const unsigned char> bytes)
{
    // The empty check keeps memcpy from being called with the null pointer an empty span may hold.
    if (unsigned char *p = BlindId_Space(w, bytes.size()); p && !bytes.empty())
        std::memcpy(p, bytes.data(), bytes.size());
}

// A field is a four-byte length followed by that many bytes, so an empty field still takes four
// bytes. BlindId_TakeField reads the same form.
void BlindId_PutField(blindid_writer_t &w, std::span<const unsigned char> bytes)
{
    BlindId_PutU32(w, bytes.size());
    BlindId_PutBytes(w, bytes);
}

// Reader of untrusted bytes; a short read sets bad.
struct blindid_reader_t {
    // Borrowed, not copied: the spans taken from the reader point into this memory and are valid
    // as long as the caller's buffer is.
    std::span<const unsigned char> bytes;
    std::size_t pos = 0;
    bool bad = false;
};

// Returns the next n bytes, or an empty span once anything has gone wrong. An empty span also
// results from n = 0, so callers judge success by bad or BlindId_Finished, not by the span.
std::span<const unsigned char> BlindId_Take(blindid_reader_t &r, std::size_t n)
{
    if (r.bad || n > r.bytes.size() - r.pos) {
        r.bad = true;
        return {};
    }
    const auto out = r.bytes.subspan(r.pos, n);
    r.pos += n;
    return out;
}

std::size_t BlindId_TakeU32(blindid_reader_t &r)
{
    const auto p = BlindId_Take(r, 4);
    // Each byte is widened before its shift, so a top byte of 128 or more does not shift into the
    // sign bit of an int. A short read yields 0, with bad already set.
    return p.empty() ? 0 : std::size_t(p[0]) | std::size_t(p[1]) << 8 | std::size_t(p[2]) << 16 |
                               std::size_t(p[3]) << 24;
}

// A length-prefixed field of at most max bytes.
std::span<const unsigned char> BlindId_TakeField(blindid_reader_t &r, std::size_t max)
{
    const std::size_t n = BlindId_TakeU32(r);
    // Setting bad before the take makes it return an empty span, so a field that is too long never
    // reaches the fixed-size arrays the callers copy into.
    if (n > max)
        r.bad = true;
    return BlindId_Take(r, n);
}

// Demands that the input was used up exactly; a message with bytes left over after its last field
// is rejected like a short one.
bool BlindId_Finished(const blindid_reader_t &r)
{
    return !r.bad && r.pos == r.bytes.size();
}

// Output of n bytes into the caller's buffer: *size becomes n.
int BlindId_Output(std::span<const unsigned char> bytes, unsigned char *out, std::size_t *size)
{
    // When the capacity is too small, neither the buffer nor *size is touched.
    if (bytes.size() > *size)
        return 0;
    std::memcpy(out, bytes.data(), bytes.size());
    *size = bytes.size();
    return 1;
}

} // namespace

// One context serves as prover, verifier or key holder, depending on what was loaded. Keys, group
// and signature outlast a proof; the members from the proof state on belong to one run and are
// reset by BlindId_ResetProof.
struct zg_blind_id_t {
    blindid_pkey_ptr ca;                   // the CA's public key
    blindid_bn_ptr p, g;                   // the Diffie-Hellman group of the modulus block
    blindid_pkey_ptr id;                   // own private ID, or on a verifier the prover's public ID
    // Tells which meaning id has at present; functions that sign or export the private key test it
    // through BlindId_HasPrivateId.
    bool idprivate = false;
    unsigned char idsig[BLINDID_FIELD_MAX] = {};   // the CA's signature of the ID's DER public key
    // 0 means the ID carries no CA signature, whatever bytes idsig still holds.
    std::size_t idsiglength = 0;
    // Proof state.
    blindid_proofstate_t state = BLINDID_IDLE;
    // Lives from BlindId_NewExchange until the session key has been derived from it.
    blindid_bn_ptr dhprivate;
    unsigned char transcript[BLINDID_TRANSCRIPT_MAX] = {};  // start, then challenge
    // Length of the start message, which is the first part of the transcript.
    std::size_t startlength = 0;
    std::size_t transcriptlength = 0;
    unsigned char peervalue[BLINDID_FIELD_MAX] = {};        // the verifier's copy of the prover's DH value
    std::size_t peervaluelength = 0;
    // The verifier's copy of the text in the start message, held back until the prover's signature
    // over it has been checked.
    unsigned char message[ZG_BLIND_ID_MESSAGE_MAX] = {};
    std::size_t messagelength = 0;
    unsigned char sessionkey[ZG_BLIND_ID_SESSIONKEY_LENGTH] = {};
};

namespace {

// Holds the library mutex for the enclosing scope, if there is one. Here it surrounds the calls of
// the allocation hooks, not the OpenSSL work.
class blindid_lockguard_t {
public:
    blindid_lockguard_t()
    {
        if (blindid_library.mutex)
            blindid_library.lockmutex(blindid_library.mutex);
    }
    ~blindid_lockguard_t()
    {
        if (blindid_library.mutex)
            blindid_library.unlockmutex(blindid_library.mutex);
    }
    // A copy would unlock the mutex a second time.
    blindid_lockguard_t(const blindid_lockguard_t &) = delete;
    blindid_lockguard_t &operator=(const blindid_lockguard_t &) = delete;
};

// Applied to every key that is read, so the code that signs and verifies can count on RSA and on
// signatures of 2048 / 8 = 256 bytes.
bool BlindId_IsRsa2048(const EVP_PKEY *key)
{
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) == BLINDID_RSA_BITS;
}

// A DER public key of exactly length bytes that is an RSA-2048 key.
blindid_pkey_ptr BlindId_ParsePublicKey(std::span<const unsigned char> der)
{
    const unsigned char *p = der.data();
    blindid_pkey_ptr key(d2i_PUBKEY(nullptr, &p, long(der.size())));
    // d2i_PUBKEY moves p behind what it parsed, so comparing p with the end rejects trailing bytes
    // after a valid key.
    if (!key || p != der.data() + der.size() || !BlindId_IsRsa2048(key.get()))
        return nullptr;
    return key;
}

// The DER public key into out (at most BLINDID_FIELD_MAX bytes); its length or 0.
std::size_t BlindId_PublicDer(const EVP_PKEY *key, unsigned char (&out)[BLINDID_FIELD_MAX])
{
    // With a null output i2d_PUBKEY only reports the length, which allows the check against the
    // buffer before anything is written. An RSA-2048 key with exponent 65537 takes 294 bytes.
    const int n = i2d_PUBKEY(const_cast<EVP_PKEY *>(key), nullptr);
    if (n <= 0 || std::size_t(n) > sizeof out)
        return 0;
    unsigned char *p = out;
    return i2d_PUBKEY(const_cast<EVP_PKEY *>(key), &p) == n ? std::size_t(n) : 0;
}

// Signing and verifying both go through this, since the padding parameters must agree on the two
// sides: changing one invalidates every signature already made. The salt is as long as the digest,
// 32 bytes for SHA-256.
bool BlindId_SetPss(EVP_PKEY_CTX *pctx)
{
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) > 0;
}

// RSA-PSS over SHA-256; the signature's length or 0.
std::size_t BlindId_Sign(EVP_PKEY *key, std::span<const unsigned char> data, unsigned char *out, std::size_t size)
{
    blindid_mdctx_ptr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    std::size_t n = 0;
    // The first EVP_DigestSign, with a null output, asks for the signature's size so that a buffer
    // that is too small is refused before signing. pctx belongs to md and is not freed separately.
    if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key) != 1 || !BlindId_SetPss(pctx) ||
        EVP_DigestSign(md.get(), nullptr, &n, data.data(), data.size()) != 1 || n > size)
        return 0;
    return EVP_DigestSign(md.get(), out, &n, data.data(), data.size()) == 1 ? n : 0;
}

bool BlindId_Verify(EVP_PKEY *key, std::span<const unsigned char> data, std::span<const unsigned char> signature)
{
    blindid_mdctx_ptr md(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    // The empty signature is ruled out first, so an unsigned ID counts as not verified without a
    // call into OpenSSL.
    return md && !signature.empty() &&
           EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key) == 1 && BlindId_SetPss(pctx) &&
           EVP_DigestVerify(md.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

// Whether the CA signature verifies the ID's public key.
bool BlindId_IdSigned(const zg_blind_id_t *ctx)
{
    unsigned char der[BLINDID_FIELD_MAX];
    // A missing CA key, ID or signature leaves n at 0 and the answer is false. What the CA signs
    // is exactly this DER encoding, the same bytes zg_blind_id_generate_private_id_request hands
    // out.
    const std::size_t n = ctx->ca && ctx->id && ctx->idsiglength ? BlindId_PublicDer(ctx->id.get(), der) : 0;
    return n && BlindId_Verify(ctx->ca.get(), {der, n}, {ctx->idsig, ctx->idsiglength});
}

// Base64 of the SHA-256 of the DER public key: 32 bytes become 44 characters, the last one a
// padding sign.
int BlindId_Fingerprint(const EVP_PKEY *key, char *out, std::size_t *size)
{
    unsigned char der[BLINDID_FIELD_MAX];
    const std::size_t n = key ? BlindId_PublicDer(key, der) : 0;
    unsigned char digest[32];
    // One byte more than the text because EVP_EncodeBlock adds a terminator. The terminator is not
    // copied to the caller, whose *size counts the characters alone.
    unsigned char text[ZG_BLIND_ID_FINGERPRINT_LENGTH + 1];
    if (!n || *size < std::size_t(ZG_BLIND_ID_FINGERPRINT_LENGTH) || !zg_blind_id_util_sha256(digest, der, n) ||
        EVP_EncodeBlock(text, digest, sizeof digest) != ZG_BLIND_ID_FINGERPRINT_LENGTH)
        return 0;
    std::memcpy(out, text, ZG_BLIND_ID_FINGERPRINT_LENGTH);
    *size = ZG_BLIND_ID_FINGERPRINT_LENGTH;
    return 1;
}

// Fixed width of every DH value on the wire and in the key derivation, 256 bytes for a 2048-bit
// prime. Needs a loaded group.
std::size_t BlindId_GroupBytes(const zg_blind_id_t *ctx)
{
    return std::size_t(BN_num_bytes(ctx->p.get()));
}

// 2 <= v <= p - 2.
bool BlindId_InGroupRange(const BIGNUM *v, const BIGNUM *p)
{
    blindid_bn_ptr limit(BN_dup(p));
    // Leaves out 0, 1 and p - 1, whose powers take at most two different values and would make the
    // shared secret predictable. With p = 23 the accepted values are 2 to 21.
    return limit && BN_sub_word(limit.get(), 2) && BN_cmp(v, BN_value_one()) > 0 && BN_cmp(v, limit.get()) <= 0;
}

// base^exponent mod p, written big-endian padded to the group's length.
bool BlindId_ModExp(const zg_blind_id_t *ctx, const BIGNUM *base, const BIGNUM *exponent, unsigned char *out)
{
    blindid_bnctx_ptr bnctx(BN_CTX_new());
    blindid_bn_ptr r(BN_new());
    // The constant-time Montgomery routine needs an odd modulus, which
    // zg_blind_id_read_private_id_modulus ensures. The padding keeps leading zero bytes, without
    // which the two sides could hash secrets of different lengths.
    return bnctx && r && BN_mod_exp_mont_consttime(r.get(), base, exponent, ctx->p.get(), bnctx.get(), nullptr) &&
           BN_bn2binpad(r.get(), out, int(BlindId_GroupBytes(ctx))) >= 0;
}

// A fresh exponent and its public value g^x, written padded to the group's length.
bool BlindId_NewExchange(zg_blind_id_t *ctx, unsigned char *value)
{
    ctx->dhprivate.reset(BN_secure_new());
    // BN_RAND_TOP_ONE sets the highest bit, so the exponent always has its full 256 bits.
    return ctx->dhprivate && BN_priv_rand_ex(ctx->dhprivate.get(), BLINDID_DH_EXPONENTBITS, BN_RAND_TOP_ONE,
                                             BN_RAND_BOTTOM_ANY, 0, nullptr) &&
           BlindId_ModExp(ctx, ctx->g.get(), ctx->dhprivate.get(), value);
}

// The session key from the peer's DH value and the whole transcript.
bool BlindId_DeriveSessionKey(zg_blind_id_t *ctx, std::span<const unsigned char> peervalue)
{
    const std::size_t n = BlindId_GroupBytes(ctx);
    blindid_bn_ptr peer(BN_bin2bn(peervalue.data(), int(peervalue.size()), nullptr));
    unsigned char secret[BLINDID_FIELD_MAX + BLINDID_TRANSCRIPT_MAX];
    // The peer's value must have the exact group width and lie in range before the private
    // exponent is applied to it. Since n is at most 512, secret and a full transcript fit the
    // buffer.
    if (!peer || peervalue.size() != n || !BlindId_InGroupRange(peer.get(), ctx->p.get()) ||
        !BlindId_ModExp(ctx, peer.get(), ctx->dhprivate.get(), secret))
        return false;
    std::memcpy(secret + n, ctx->transcript, ctx->transcriptlength);
    unsigned char digest[32];
    const bool ok = zg_blind_id_util_sha256(digest, secret, n + ctx->transcriptlength);
    // Wipes the shared secret; the transcript behind it went over the wire and needs no wiping.
    OPENSSL_cleanse(secret, n);
    std::memcpy(ctx->sessionkey, digest, sizeof ctx->sessionkey);
    // The exponent serves one exchange and is destroyed as soon as the key exists.
    ctx->dhprivate.reset();
    return ok;
}

// Start and challenge are stored as the exact bytes sent, so prover and verifier sign, check and
// hash the same data. With a 2048-bit group and a signed ID of 294 bytes, a start is 298 + 260 +
// 260 + 4 = 822 bytes plus the message, and a challenge 32 + 260 = 292.
bool BlindId_AppendTranscript(zg_blind_id_t *ctx, std::span<const unsigned char> bytes)
{
    if (bytes.size() > sizeof ctx->transcript - ctx->transcriptlength)
        return false;
    std::memcpy(ctx->transcript + ctx->transcriptlength, bytes.data(), bytes.size());
    ctx->transcriptlength += bytes.size();
    return true;
}

// Writes ID public key and CA signature as the first two fields.
void BlindId_PutIdentity(blindid_writer_t &w, const zg_blind_id_t *ctx)
{
    unsigned char der[BLINDID_FIELD_MAX];
    const std::size_t n = BlindId_PublicDer(ctx->id.get(), der);
    // The writer carries the failure to the caller, which checks bad once after its last field.
    if (!n)
        w.bad = true;
    BlindId_PutField(w, {der, n});
    BlindId_PutField(w, {ctx->idsig, ctx->idsiglength});
}

bool BlindId_HasGroup(const zg_blind_id_t *ctx)
{
    return ctx->p && ctx->g;
}

bool BlindId_HasPrivateId(const zg_blind_id_t *ctx)
{
    return ctx->id && ctx->idprivate;
}

// Drops all that belongs to a proof and keeps the keys, the group and the CA signature. Clearing
// the lengths is enough for the buffers; the session key is overwritten because it is secret.
void BlindId_ResetProof(zg_blind_id_t *ctx)
{
    ctx->state = BLINDID_IDLE;
    ctx->dhprivate.reset();
    ctx->startlength = ctx->transcriptlength = ctx->peervaluelength = ctx->messagelength = 0;
    OPENSSL_cleanse(ctx->sessionkey, sizeof ctx->sessionkey);
}

} // namespace

// Call this before the first zg_blind_id_new: a context is released with whatever function is set
// at that time, which has to match the one that allocated it.
void zg_blind_id_setmallocfuncs(zg_blind_id_malloc_t allocate, zg_blind_id_free_t release)
{
    blindid_library.allocate = allocate;
    blindid_library.release = release;
}

// Takes effect at zg_blind_id_INITIALIZE, which creates the mutex. Once a mutex exists the other
// three functions are called without a null check, so they are set together.
void zg_blind_id_setmutexfuncs(zg_blind_id_createmutex_t create, zg_blind_id_destroymutex_t destroy,
                               zg_blind_id_lockmutex_t lock, zg_blind_id_unlockmutex_t unlock)
{
    blindid_library.createmutex = create;
    blindid_library.destroymutex = destroy;
    blindid_library.lockmutex = lock;
    blindid_library.unlockmutex = unlock;
}

int zg_blind_id_INITIALIZE()
{
    // A repeated call keeps the mutex it already has instead of creating a second one.
    if (blindid_library.createmutex && !blindid_library.mutex)
        blindid_library.mutex = blindid_library.createmutex();
    // The random generator must be seeded before any key or nonce is made.
    return RAND_status() == 1 && (!blindid_library.createmutex || blindid_library.mutex) ? 1 : 0;
}

void zg_blind_id_SHUTDOWN()
{
    if (blindid_library.mutex)
        blindid_library.destroymutex(blindid_library.mutex);
    // Restores the default hooks too. Contexts from a custom allocator have to be freed before
    // this, and its functions set again before the library is next initialized.
    blindid_library = {};
}

zg_blind_id_t *zg_blind_id_new()
{
    void *block;
    {
        blindid_lockguard_t guard;
        block = blindid_library.allocate(sizeof(zg_blind_id_t));
    }
    // The hook returns raw memory, so the context is constructed in place; this gives every member
    // its initial value.
    return block ? new (block) zg_blind_id_t{} : nullptr;
}

void zg_blind_id_free(zg_blind_id_t *ctx)
{
    if (!ctx)
        return;
    // Wipes the session key, which the destructor would leave in the released memory.
    BlindId_ResetProof(ctx);
    // The counterpart of the placement new: it releases the OpenSSL objects, which the release
    // hook knows nothing about.
    ctx->~zg_blind_id_t();
    blindid_lockguard_t guard;
    blindid_library.release(ctx);
}

// Copies keys, group and signature but not a running proof, so the target starts idle. After a
// failure the target may hold part of the source.
int zg_blind_id_copy(zg_blind_id_t *target, const zg_blind_id_t *source)
{
    BlindId_ResetProof(target);
    // EVP_PKEY is reference counted, so both contexts share one key object. A key the source lacks
    // is cleared in the target and counts as success; a reference that could not be taken is a
    // failure.
    const auto share = [](blindid_pkey_ptr &to, const blindid_pkey_ptr &from) {
        to.reset(from && EVP_PKEY_up_ref(from.get()) ? from.get() : nullptr);
        return !from || to;
    };
    // A BIGNUM has no reference count and needs a real copy, or both contexts would free it.
    const auto dup = [](blindid_bn_ptr &to, const blindid_bn_ptr &from) {
        to.reset(from ? BN_dup(from.get()) : nullptr);
        return !from || to;
    };
    const bool ok = share(target->ca, source->ca) && share(target->id, source->id) && dup(target->p, source->p) &&
                    dup(target->g, source->g);
    target->idprivate = source->idprivate;
    std::memcpy(target->idsig, source->idsig, source->idsiglength);
    target->idsiglength = source->idsiglength;
    return ok ? 1 : 0;
}

int zg_blind_id_read_public_key(zg_blind_id_t *ctx, const unsigned char *data, std::size_t length)
{
    // Assigned before the test, so a key that does not parse also removes the one loaded earlier.
    ctx->ca = BlindId_ParsePublicKey({data, length});
    return ctx->ca ? 1 : 0;
}

int zg_blind_id_read_private_id_modulus(zg_blind_id_t *ctx, const unsigned char *data, std::size_t length)
{
    const unsigned char *p = data;
    blindid_pkey_ptr params(d2i_KeyParams(EVP_PKEY_DH, nullptr, &p, long(length)));
    BIGNUM *prime = nullptr, *generator = nullptr;
    if (!params || p != data + length || !EVP_PKEY_get_bn_param(params.get(), OSSL_PKEY_PARAM_FFC_P, &prime))
        return 0;
    // The context takes ownership of the number that EVP_PKEY_get_bn_param allocated; prime stays
    // usable as a plain pointer below.
    ctx->p.reset(prime);
    if (!EVP_PKEY_get_bn_param(params.get(), OSSL_PKEY_PARAM_FFC_G, &generator))
        return 0;
    ctx->g.reset(generator);
    const int bits = BN_num_bits(prime);
    // Checks size, oddness and the generator's range; it does not test that the modulus is prime.
    // A group that fails is removed entirely, so BlindId_HasGroup reports none.
    if (bits < BLINDID_DH_MINBITS || bits > BLINDID_DH_MAXBITS || !BN_is_odd(prime) ||
        !BlindId_InGroupRange(generator, prime)) {
        ctx->p.reset();
        ctx->g.reset();
        return 0;
    }
    return 1;
}

// Reads what zg_blind_id_write_private_id writes: the PKCS #8 key, then a field with the CA
// signature, empty for an unsigned ID. The context changes after everything has parsed. The
// signature is not checked here; zg_blind_id_verify_public_id does that.
int zg_blind_id_read_private_id(zg_blind_id_t *ctx, const unsigned char *data, std::size_t length)
{
    const unsigned char *p = data;
    blindid_p8_ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(length)));
    if (!info || p < data || std::size_t(p - data) > length)
        return 0;
    blindid_pkey_ptr key(EVP_PKCS82PKEY(info.get()));
    // The key has no length prefix: its DER encoding says where it ends, and d2i has moved p
    // there.
    blindid_reader_t r{{p, length - std::size_t(p - data)}};
    const auto signature = BlindId_TakeField(r, BLINDID_FIELD_MAX);
    if (!key || !BlindId_IsRsa2048(key.get()) || !BlindId_Finished(r))
        return 0;
    ctx->id = std::move(key);
    ctx->idprivate = true;
    if (!signature.empty())
        std::memcpy(ctx->idsig, signature.data(), signature.size());
    ctx->idsiglength = signature.size();
    return 1;
}

int zg_blind_id_fingerprint64_public_key(const zg_blind_id_t *ctx, char *out, std::size_t *size)
{
    return BlindId_Fingerprint(ctx->ca.get(), out, size);
}

int zg_blind_id_fingerprint64_public_id(const zg_blind_id_t *ctx, char *out, std::size_t *size)
{
    return BlindId_Fingerprint(ctx->id.get(), out, size);
}

// Checks that the private and public halves belong together, independently of any CA signature.
int zg_blind_id_verify_private_id(const zg_blind_id_t *ctx)
{
    if (!BlindId_HasPrivateId(ctx))
        return 0;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(
        EVP_PKEY_CTX_new_from_pkey(nullptr, ctx->id.get(), nullptr), EVP_PKEY_CTX_free);
    return check && EVP_PKEY_pairwise_check(check.get()) == 1 ? 1 : 0;
}

int zg_blind_id_verify_public_id(const zg_blind_id_t *ctx, int *issigned)
{
    if (!ctx->id)
        return 0;
    const bool valid = BlindId_IdSigned(ctx);
    // An ID without a signature is acceptable and reported as not signed. One with a signature
    // that does not verify, or for which no CA key is loaded, is an error.
    if (ctx->idsiglength && !valid)
        return 0;
    *issigned = valid ? 1 : 0;
    return 1;
}

// The first of three steps to a signed ID: this makes the key,
// zg_blind_id_generate_private_id_request exports its public part for the CA, and
// zg_blind_id_finish_private_id_request takes the CA's signature back.
int zg_blind_id_generate_private_id_start(zg_blind_id_t *ctx)
{
    blindid_pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t(BLINDID_RSA_BITS)));
    if (!key)
        return 0;
    ctx->id = std::move(key);
    ctx->idprivate = true;
    // A signature of a previous ID would not fit the new key.
    ctx->idsiglength = 0;
    return 1;
}

int zg_blind_id_generate_private_id_request(const zg_blind_id_t *ctx, unsigned char *out, std::size_t *size)
{
    unsigned char der[BLINDID_FIELD_MAX];
    const std::size_t n = BlindId_HasPrivateId(ctx) ? BlindId_PublicDer(ctx->id.get(), der) : 0;
    return n ? BlindId_Output({der, n}, out, size) : 0;
}

int zg_blind_id_write_private_id(const zg_blind_id_t *ctx, unsigned char *out, std::size_t *size)
{
    if (!BlindId_HasPrivateId(ctx))
        return 0;
    blindid_p8_ptr info(EVP_PKEY2PKCS8(ctx->id.get()));
    const int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : 0;
    blindid_writer_t w{out, *size};
    // Space has already advanced the writer by n; i2d moves its own pointer p, so the signature
    // field lands right behind the key.
    unsigned char *p = n > 0 ? BlindId_Space(w, std::size_t(n)) : nullptr;
    if (!p || i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != n)
        return 0;
    BlindId_PutField(w, {ctx->idsig, ctx->idsiglength});
    if (w.bad)
        return 0;
    *size = w.pos;
    return 1;
}

int zg_blind_id_finish_private_id_request(zg_blind_id_t *ctx, const unsigned char *data, std::size_t length)
{
    unsigned char der[BLINDID_FIELD_MAX];
    const std::size_t n = BlindId_HasPrivateId(ctx) && ctx->ca ? BlindId_PublicDer(ctx->id.get(), der) : 0;
    // The signature is checked against the CA key before it is stored, so a wrong answer leaves
    // the ID as it was.
    if (!n || length > sizeof ctx->idsig || !BlindId_Verify(ctx->ca.get(), {der, n}, {data, length}))
        return 0;
    std::memcpy(ctx->idsig, data, length);
    ctx->idsiglength = length;
    return 1;
}

// Prover's first step. The message is four fields: public ID, CA signature, g^x and the caller's
// text. It is kept as the start of the transcript that the response will sign.
int zg_blind_id_authenticate_with_private_id_start(zg_blind_id_t *ctx, int isfirst, int sendmodulus,
                                                   const unsigned char *message, std::size_t messagelength,
                                                   unsigned char *out, std::size_t *size)
{
    BlindId_ResetProof(ctx);
    unsigned char value[BLINDID_FIELD_MAX];
    // Of the protocol's variants only a first message without the modulus is supported. The
    // exchange comes last in the chain, so no exponent is made for a call that is refused anyway.
    if (isfirst != 1 || sendmodulus || messagelength > ZG_BLIND_ID_MESSAGE_MAX || !BlindId_HasPrivateId(ctx) ||
        !BlindId_HasGroup(ctx) || !BlindId_NewExchange(ctx, value))
        return 0;
    blindid_writer_t w{out, *size};
    BlindId_PutIdentity(w, ctx);
    BlindId_PutField(w, {value, BlindId_GroupBytes(ctx)});
    BlindId_PutField(w, {message, messagelength});
    if (w.bad || !BlindId_AppendTranscript(ctx, {out, w.pos}))
        return 0;
    ctx->startlength = w.pos;
    ctx->state = BLINDID_STARTED;
    *size = w.pos;
    return 1;
}

// Verifier's step: it parses the start, answers with a nonce and g^y, and derives the session key
// at once. The prover has proved nothing yet, so the key stays locked until the verify step
// reaches CHALLENGED's successor, DONE.
int zg_blind_id_authenticate_with_private_id_challenge(zg_blind_id_t *ctx, int isfirst, int recvmodulus,
                                                       const unsigned char *in, std::size_t length,
                                                       unsigned char *out, std::size_t *size, int *status)
{
    BlindId_ResetProof(ctx);
    *status = 0;
    if (isfirst != 1 || recvmodulus || !ctx->ca || !BlindId_HasGroup(ctx))
        return 0;
    blindid_reader_t r{{in, length}};
    const auto idder = BlindId_TakeField(r, BLINDID_FIELD_MAX);
    const auto idsig = BlindId_TakeField(r, BLINDID_FIELD_MAX);
    const auto value = BlindId_TakeField(r, BLINDID_FIELD_MAX);
    const auto message = BlindId_TakeField(r, ZG_BLIND_ID_MESSAGE_MAX);
    blindid_pkey_ptr id = BlindId_Finished(r) ? BlindId_ParsePublicKey(idder) : nullptr;
    // The transcript takes the whole message as received, not the parsed fields, to match byte for
    // byte what the prover stored.
    if (!id || value.size() != BlindId_GroupBytes(ctx) || !BlindId_AppendTranscript(ctx, {in, length}))
        return 0;
    ctx->startlength = length;
    // The prover's public ID replaces the context's own, private one included, so a verifier needs
    // a context apart from the one that holds its private ID.
    ctx->id = std::move(id);
    ctx->idprivate = false;
    if (!idsig.empty())
        std::memcpy(ctx->idsig, idsig.data(), idsig.size());
    ctx->idsiglength = idsig.size();
    std::memcpy(ctx->peervalue, value.data(), value.size());
    ctx->peervaluelength = value.size();
    if (!message.empty())
        std::memcpy(ctx->message, message.data(), message.size());
    ctx->messagelength = message.size();

    unsigned char myvalue[BLINDID_FIELD_MAX];
    blindid_writer_t w{out, *size};
    if (unsigned char *nonce = BlindId_Space(w, BLINDID_NONCE_LENGTH); !nonce || RAND_bytes(nonce, int(BLINDID_NONCE_LENGTH)) != 1)
        return 0;
    if (!BlindId_NewExchange(ctx, myvalue))
        return 0;
    BlindId_PutField(w, {myvalue, BlindId_GroupBytes(ctx)});
    // Appended after both pieces are written and before the key is derived, so that the key covers
    // the nonce and both DH values.
    if (w.bad || !BlindId_AppendTranscript(ctx, {out, w.pos}) ||
        !BlindId_DeriveSessionKey(ctx, {ctx->peervalue, ctx->peervaluelength}))
        return 0;
    ctx->state = BLINDID_CHALLENGED;
    *size = w.pos;
    *status = 1;
    return 1;
}

// Prover's second step: it derives the same key as the verifier and signs start and challenge
// together. The bare signature is the response, without a length prefix.
int zg_blind_id_authenticate_with_private_id_response(zg_blind_id_t *ctx, const unsigned char *in,
                                                      std::size_t length, unsigned char *out, std::size_t *size)
{
    if (ctx->state != BLINDID_STARTED)
        return 0;
    ctx->state = BLINDID_IDLE;             // one answer per start, good or bad
    blindid_reader_t r{{in, length}};
    // The nonce needs no use of its own, as it enters the signature through the transcript; a
    // challenge that is too short is caught by BlindId_Finished.
    BlindId_Take(r, BLINDID_NONCE_LENGTH);
    const auto value = BlindId_TakeField(r, BLINDID_FIELD_MAX);
    if (!BlindId_Finished(r) || !BlindId_AppendTranscript(ctx, {in, length}) || !BlindId_DeriveSessionKey(ctx, value))
        return 0;
    const std::size_t n = BlindId_Sign(ctx->id.get(), {ctx->transcript, ctx->transcriptlength}, out, *size);
    if (!n)
        return 0;
    ctx->state = BLINDID_DONE;
    *size = n;
    return 1;
}

int zg_blind_id_authenticate_with_private_id_verify(zg_blind_id_t *ctx, const unsigned char *in, std::size_t length,
                                                    unsigned char *message, std::size_t *messagesize,
                                                    int *issigned)
{
    if (ctx->state != BLINDID_CHALLENGED)
        return 0;
    // Left before the check, so each challenge allows one attempt and a failed one needs a new
    // start.
    ctx->state = BLINDID_IDLE;
    // The public key that came in the start must verify the signature over both messages. The text
    // is cut to the caller's buffer: 40 bytes into room for 32 gives 32, and *messagesize says so.
    if (!BlindId_Verify(ctx->id.get(), {ctx->transcript, ctx->transcriptlength}, {in, length}) ||
        !BlindId_Output({ctx->message, std::min(ctx->messagelength, *messagesize)}, message, messagesize))
        return 0;
    *issigned = BlindId_IdSigned(ctx) ? 1 : 0;
    ctx->state = BLINDID_DONE;
    return 1;
}

int zg_blind_id_sessionkey_public_id(const zg_blind_id_t *ctx, unsigned char *out, std::size_t *size)
{
    if (ctx->state != BLINDID_DONE)
        return 0;
    return BlindId_Output(ctx->sessionkey, out, size);
}

// Output is the public ID, the CA signature and the signature as three fields, so a receiver gets
// the key needed for checking along with it. It takes no part in the proof and leaves its state
// alone.
int zg_blind_id_sign_with_private_id_sign_detached(const zg_blind_id_t *ctx, int isfirst, int sendmodulus,
                                                   const unsigned char *data, std::size_t length,
                                                   unsigned char *out, std::size_t *size)
{
    if (isfirst != 1 || sendmodulus || !BlindId_HasPrivateId(ctx))
        return 0;
    blindid_writer_t w{out, *size};
    BlindId_PutIdentity(w, ctx);
    // The signature's length is known after signing, so its four bytes are reserved first and the
    // signature is written right behind them.
    unsigned char *lengthfield = BlindId_Space(w, 4);
    const std::size_t room = w.bad ? 0 : w.size - w.pos;
    const std::size_t n = lengthfield ? BlindId_Sign(ctx->id.get(), {data, length}, w.out + w.pos, room) : 0;
    if (!n)
        return 0;
    // Steps back to fill in the reserved length, then forward over the signature. If the signature
    // starts at 604 and has 256 bytes, pos goes to 600, back to 604 and ends at 860.
    w.pos -= 4;
    BlindId_PutU32(w, n);
    w.pos += n;
    *size = w.pos;
    return 1;
}

int zg_blind_id_util_sha256(unsigned char *out, const unsigned char *data, std::size_t length)
{
    SHA256_CTX sha;
    return SHA256_Init(&sha) && SHA256_Update(&sha, data, length) && SHA256_Final(out, &sha) ? 1 : 0;
}

namespace {

// The header offers opaque storage in place of OpenSSL's type; these two checks stop the build if
// an AES_KEY would not fit or not be aligned in it.
static_assert(sizeof(AES_KEY) <= sizeof(zg_rijndael_roundkeys_t::storage));
static_assert(alignof(AES_KEY) <= alignof(zg_rijndael_roundkeys_t));

const AES_KEY *Rijndael_Key(const zg_rijndael_roundkeys_t *roundkeys)
{
    // The storage is declared as something else than AES_KEY, so std::launder is needed to reach
    // the object that Rijndael_Setup constructed there.
    return std::launder(reinterpret_cast<const AES_KEY *>(roundkeys->storage));
}

using rijndael_setup_t = int (*)(const unsigned char *, int, AES_KEY *);

// Returns the number of rounds, 10 for a 128-bit key, or 0 on failure. Callers pass that number
// back when they encrypt or decrypt.
int Rijndael_Setup(rijndael_setup_t setup, zg_rijndael_roundkeys_t *roundkeys, const unsigned char *key, int keybits)
{
    if (keybits != 128)
        return 0;
    AES_KEY *schedule = new (roundkeys->storage) AES_KEY;
    return setup(key, keybits, schedule) == 0 ? schedule->rounds : 0;
}

} // namespace

int zg_rijndael_setup_encrypt(zg_rijndael_roundkeys_t *roundkeys, const unsigned char *key, int keybits)
{
    return Rijndael_Setup(AES_set_encrypt_key, roundkeys, key, keybits);
}

// Decryption has a round key schedule of its own, so keys set up here work with
// zg_rijndael_decrypt and not with zg_rijndael_encrypt.
int zg_rijndael_setup_decrypt(zg_rijndael_roundkeys_t *roundkeys, const unsigned char *key, int keybits)
{
    return Rijndael_Setup(AES_set_decrypt_key, roundkeys, key, keybits);
}

// Handles one block of 16 bytes; chaining is up to the caller. AES_encrypt takes the round count
// from the schedule, so rounds serves the assertion alone and is unused when assertions are
// compiled out.
void zg_rijndael_encrypt(const zg_rijndael_roundkeys_t *roundkeys, [[maybe_unused]] int rounds,
                         const unsigned char *in, unsigned char *out)
{
    assert(Rijndael_Key(roundkeys)->rounds == rounds);
    AES_encrypt(in, out, Rijndael_Key(roundkeys));
}

void zg_rijndael_decrypt(const zg_rijndael_roundkeys_t *roundkeys, [[maybe_unused]] int rounds,
                         const unsigned char *in, unsigned char *out)
{
    assert(Rijndael_Key(roundkeys)->rounds == rounds);
    AES_decrypt(in, out, Rijndael_Key(roundkeys));
}
