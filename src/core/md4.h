// md4.h - the MD4 message digest (RFC 1320) and a 32-bit checksum folded from it.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int MD4_DIGEST_SIZE = 16;
constexpr int MD4_BLOCK_SIZE = 64;

struct md4_state_t {
    std::uint32_t A = 0, B = 0, C = 0, D = 0;
    std::int32_t count = 0;                // bytes fed in whole 64-byte blocks, then the tail
};
static_assert(sizeof(md4_state_t) == 20);
static_assert(offsetof(md4_state_t, count) == 16);

void MD4_Init(md4_state_t *state);
void MD4_Transform(md4_state_t *state, const std::uint32_t words[16]);
// Feeds one whole message with its padding; once per message, after MD4_Init.
void MD4_Finish(md4_state_t *state, const std::uint8_t *data, int length);
void MD4_Result(const md4_state_t *state, std::uint8_t out[MD4_DIGEST_SIZE]);

// Has the form of an HMAC hash function.
void MD4_BlockDigest(std::uint8_t out[MD4_DIGEST_SIZE], const std::uint8_t *data, int length);
void MD4_DigestToBuffer(const std::uint8_t *data, int length, std::uint8_t out[MD4_DIGEST_SIZE]);
// A ^ B ^ C ^ D of the digest.
std::uint32_t MD4_BlockChecksum(const std::uint8_t *data, int length);
