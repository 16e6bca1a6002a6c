// hmac.h - HMAC (RFC 2104) over any hash function the caller passes in.
#pragma once
#include <cstdint>

constexpr int HMAC_MAX_DIGEST = 32;
constexpr int HMAC_MAX_BLOCK = 128;

// Writes the digest of in[0..length) to out; MD4_BlockDigest has this form.
using hmac_hash_t = void (*)(std::uint8_t *out, const std::uint8_t *in, int length);

// Writes digestsize bytes to out and returns 1; returns 0, writing nothing,
// when digestsize is above HMAC_MAX_DIGEST or blocksize above HMAC_MAX_BLOCK.
int HMAC_Digest(hmac_hash_t hash, int digestsize, int blocksize, std::uint8_t *out, const std::uint8_t *message,
                int messagelength, const std::uint8_t *key, int keylength);
