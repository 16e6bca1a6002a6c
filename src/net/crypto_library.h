// crypto_library.h - the player-identification library (zg_blind_id) and the
// packet cipher (zg_rijndael), our own layer over OpenSSL's libcrypto.
//
// Formats (both peers run this layer, so these bytes are the protocol):
// - CA keys and IDs are RSA-2048; every signature is RSA-PSS over SHA-256
//   (MGF1 with SHA-256, salt of 32 bytes).
// - Public key block: DER SubjectPublicKeyInfo of the CA key.
// - Modulus block: DER DH parameters (PKCS#3), 2048 to 4096 bits; proofs use
//   ephemeral Diffie-Hellman in that group with 256-bit exponents.
// - Private ID block: DER PKCS#8 of the ID key, a u32 little-endian length n,
//   then n bytes: the CA's signature of the ID's DER public key (0: unsigned).
// - Signing request: the ID's DER SubjectPublicKeyInfo. Signing reply: the CA's
//   signature of exactly those bytes.
// - Fingerprint: standard Base64 of the SHA-256 of a DER public key, 44 characters.
// - Proof, each field of start and of detached signatures u32-length-prefixed:
//   start     = ID public key, its CA signature, the prover's DH value, the message;
//   challenge = 32 random bytes, then the verifier's DH value (u32-length-prefixed);
//   response  = the ID's signature of start || challenge;
//   verify checks the response and reports whether the CA signature holds.
//   Session key = the first 16 bytes of SHA-256(DH secret || start || challenge),
//   the secret padded to the modulus' length. DH values outside 2..p-2 fail.
// - Detached signature = ID public key, CA signature, the ID's signature of the data.
// An object plays one role per proof: the prover holds its private ID; the
// verifier holds a CA key, and its challenge step makes the prover's public ID
// the object's ID (its fingerprint is then the peer's).
//
// Every operation but zg_blind_id_new and zg_blind_id_free returns 0 on failure.
// Outputs go to a caller buffer whose size is passed by pointer and replaced
// by the length written.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int ZG_BLIND_ID_FINGERPRINT_LENGTH = 44;
constexpr int ZG_BLIND_ID_SESSIONKEY_LENGTH = 16;
constexpr int ZG_BLIND_ID_MESSAGE_MAX = 32;   // what a proof's verify step gives back at most

struct zg_blind_id_t;                      // opaque

using zg_blind_id_malloc_t = void *(*)(std::size_t size);
using zg_blind_id_free_t = void (*)(void *block);
using zg_blind_id_createmutex_t = void *(*)();
using zg_blind_id_destroymutex_t = void (*)(void *mutex);
using zg_blind_id_lockmutex_t = void (*)(void *mutex);
using zg_blind_id_unlockmutex_t = void (*)(void *mutex);

// Before INITIALIZE. The allocator holds the library's own objects (OpenSSL
// keeps its allocator); the mutex guards those allocations, which the server
// thread and the main thread both make.
void zg_blind_id_setmallocfuncs(zg_blind_id_malloc_t allocate, zg_blind_id_free_t release);
void zg_blind_id_setmutexfuncs(zg_blind_id_createmutex_t create, zg_blind_id_destroymutex_t destroy,
                               zg_blind_id_lockmutex_t lock, zg_blind_id_unlockmutex_t unlock);
int zg_blind_id_INITIALIZE();
void zg_blind_id_SHUTDOWN();

zg_blind_id_t *zg_blind_id_new();
void zg_blind_id_free(zg_blind_id_t *ctx);
// The target gets the source's key, modulus and ID; no proof state.
int zg_blind_id_copy(zg_blind_id_t *target, const zg_blind_id_t *source);

int zg_blind_id_read_public_key(zg_blind_id_t *ctx, const unsigned char *data, std::size_t length);
int zg_blind_id_read_private_id_modulus(zg_blind_id_t *ctx, const unsigned char *data, std::size_t length);
int zg_blind_id_read_private_id(zg_blind_id_t *ctx, const unsigned char *data, std::size_t length);

// Exactly 44 characters, no terminator; *size must be at least 44.
int zg_blind_id_fingerprint64_public_key(const zg_blind_id_t *ctx, char *out, std::size_t *size);
int zg_blind_id_fingerprint64_public_id(const zg_blind_id_t *ctx, char *out, std::size_t *size);

// The private ID is a sound RSA-2048 key pair.
int zg_blind_id_verify_private_id(const zg_blind_id_t *ctx);
// The ID exists; *issigned tells whether it carries a CA signature that
// verifies. A signature that does not verify fails.
int zg_blind_id_verify_public_id(const zg_blind_id_t *ctx, int *issigned);

int zg_blind_id_generate_private_id_start(zg_blind_id_t *ctx);
int zg_blind_id_generate_private_id_request(const zg_blind_id_t *ctx, unsigned char *out, std::size_t *size);
int zg_blind_id_write_private_id(const zg_blind_id_t *ctx, unsigned char *out, std::size_t *size);
// Takes the CA's signature of the request when it verifies.
int zg_blind_id_finish_private_id_request(zg_blind_id_t *ctx, const unsigned char *data, std::size_t length);

// One proof: start (prover), challenge (verifier), response (prover), verify
// (verifier). isfirst must be 1 and the modulus flags 0; the message is at
// most 32 bytes. The challenge's *status is 1 when it took the start.
int zg_blind_id_authenticate_with_private_id_start(zg_blind_id_t *ctx, int isfirst, int sendmodulus,
                                                   const unsigned char *message, std::size_t messagelength,
                                                   unsigned char *out, std::size_t *size);
int zg_blind_id_authenticate_with_private_id_challenge(zg_blind_id_t *ctx, int isfirst, int recvmodulus,
                                                       const unsigned char *in, std::size_t length,
                                                       unsigned char *out, std::size_t *size, int *status);
int zg_blind_id_authenticate_with_private_id_response(zg_blind_id_t *ctx, const unsigned char *in,
                                                      std::size_t length, unsigned char *out, std::size_t *size);
int zg_blind_id_authenticate_with_private_id_verify(zg_blind_id_t *ctx, const unsigned char *in, std::size_t length,
                                                    unsigned char *message, std::size_t *messagesize,
                                                    int *issigned);
// After the response or a successful verify: the proof's 16-byte key.
int zg_blind_id_sessionkey_public_id(const zg_blind_id_t *ctx, unsigned char *out, std::size_t *size);

int zg_blind_id_sign_with_private_id_sign_detached(const zg_blind_id_t *ctx, int isfirst, int sendmodulus,
                                                   const unsigned char *data, std::size_t length,
                                                   unsigned char *out, std::size_t *size);

int zg_blind_id_util_sha256(unsigned char *out, const unsigned char *data, std::size_t length);

// AES round keys, set up on the caller's stack.
struct zg_rijndael_roundkeys_t {
    alignas(16) unsigned char storage[256];
};

// The number of rounds (10 for 128 bits), or 0 for another key size.
int zg_rijndael_setup_encrypt(zg_rijndael_roundkeys_t *roundkeys, const unsigned char *key, int keybits);
int zg_rijndael_setup_decrypt(zg_rijndael_roundkeys_t *roundkeys, const unsigned char *key, int keybits);
// One 16-byte block; in and out may be the same.
void zg_rijndael_encrypt(const zg_rijndael_roundkeys_t *roundkeys, int rounds, const unsigned char *in,
                         unsigned char *out);
void zg_rijndael_decrypt(const zg_rijndael_roundkeys_t *roundkeys, int rounds, const unsigned char *in,
                         unsigned char *out);
