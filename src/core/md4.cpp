// md4.cpp - MD4 over one whole buffer: stack copies of each block and of the
// padding, no allocation.
#include "core/md4.h"

#include <bit>
#include <cassert>
#include <cstring>

// Computes an MD4 digest of a message held in one buffer. MD4_Init sets the chaining words,
// MD4_Finish decodes each 64-byte block as little-endian words for MD4_Transform and then handles
// the padded tail, and MD4_Result writes the words out as bytes. The one-call forms at the end run
// that sequence on a local state.
static std::uint32_t MD4_ReadLE32(const std::uint8_t *p)
{
    // The top byte is widened to unsigned first, since 0x80 or more shifted by 24 does not fit in
    // an int.
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

static void MD4_WriteLE32(std::uint8_t *p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

void MD4_Init(md4_state_t *state)
{
    *state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0};
}

// One round: sixteen steps over the words in the given order with four
// repeating shifts; each step rotates the roles of a, b, c and d.
template <std::uint32_t (*F)(std::uint32_t, std::uint32_t, std::uint32_t)>
static inline void MD4_Round(std::uint32_t v[4], const std::uint32_t words[16], std::uint32_t constant,
                             const std::uint8_t (&order)[16], const std::uint8_t (&shifts)[4])
{
#pragma GCC unroll 16
    for (int step = 0; step < 16; step++) {
        // a runs 0, 3, 2, 1 and repeats, so step 1 updates v[3] from v[0], v[1] and v[2]. Sixteen
        // steps end with the roles back in place for the next round.
        const int a = (16 - step) & 3, b = (a + 1) & 3, c = (a + 2) & 3, d = (a + 3) & 3;
        v[a] = std::rotl(v[a] + F(v[b], v[c], v[d]) + words[order[step]] + constant, shifts[step & 3]);
    }
}

static inline std::uint32_t MD4_F(std::uint32_t x, std::uint32_t y, std::uint32_t z)
{
    // Takes the bit of y where x is 1 and that of z where x is 0.
    return (x & y) | (~x & z);
}

static inline std::uint32_t MD4_G(std::uint32_t x, std::uint32_t y, std::uint32_t z)
{
    // Each bit is the majority of the three.
    return (x & y) | (x & z) | (y & z);
}

static inline std::uint32_t MD4_H(std::uint32_t x, std::uint32_t y, std::uint32_t z)
{
    return x ^ y ^ z;
}

static constexpr std::uint8_t md4_order[3][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
    {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15},
};
static constexpr std::uint8_t md4_shifts[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};

void MD4_Transform(md4_state_t *state, const std::uint32_t words[16])
{
    // The rounds work on a copy, because the old state is added to their result below.
    std::uint32_t v[4] = {state->A, state->B, state->C, state->D};
    MD4_Round<MD4_F>(v, words, 0, md4_order[0], md4_shifts[0]);
    MD4_Round<MD4_G>(v, words, 0x5a827999, md4_order[1], md4_shifts[1]);
    MD4_Round<MD4_H>(v, words, 0x6ed9eba1, md4_order[2], md4_shifts[2]);
    state->A += v[0];
    state->B += v[1];
    state->C += v[2];
    state->D += v[3];
}

static void MD4_TransformBytes(md4_state_t *state, const std::uint8_t *block)
{
    std::uint32_t words[16];
    for (int i = 0; i < 16; i++)
        words[i] = MD4_ReadLE32(block + 4 * i);
    MD4_Transform(state, words);
}

void MD4_Finish(md4_state_t *state, const std::uint8_t *data, int length)
{
    assert(length >= 0);
    for (; length >= MD4_BLOCK_SIZE; length -= MD4_BLOCK_SIZE, data += MD4_BLOCK_SIZE) {
        MD4_TransformBytes(state, data);
        state->count += MD4_BLOCK_SIZE;
    }
    state->count += length;
    // The bit length keeps 32 bits, exact below 2^29 bytes.
    const std::uint32_t bits = std::uint32_t(state->count) * 8;
    // Zeroed, so the padding and the upper half of the 64-bit length need no writes.
    std::uint8_t tail[2 * MD4_BLOCK_SIZE] = {};
    // An empty message may come with a null pointer, which memcpy must not receive.
    if (length)
        std::memcpy(tail, data, std::size_t(length));
    tail[length] = 0x80;
    // The 0x80 byte and eight length bytes need nine places, so 55 bytes just fill one block; at
    // 56 the length moves to the end of a second.
    if (length > 55) {
        MD4_WriteLE32(tail + 120, bits);
        MD4_TransformBytes(state, tail);
        MD4_TransformBytes(state, tail + MD4_BLOCK_SIZE);
    } else {
        MD4_WriteLE32(tail + 56, bits);
        MD4_TransformBytes(state, tail);
    }
}

void MD4_Result(const md4_state_t *state, std::uint8_t out[MD4_DIGEST_SIZE])
{
    MD4_WriteLE32(out, state->A);
    MD4_WriteLE32(out + 4, state->B);
    MD4_WriteLE32(out + 8, state->C);
    MD4_WriteLE32(out + 12, state->D);
}

void MD4_BlockDigest(std::uint8_t out[MD4_DIGEST_SIZE], const std::uint8_t *data, int length)
{
    md4_state_t state;
    MD4_Init(&state);
    MD4_Finish(&state, data, length);
    MD4_Result(&state, out);
}

void MD4_DigestToBuffer(const std::uint8_t *data, int length, std::uint8_t out[MD4_DIGEST_SIZE])
{
    MD4_BlockDigest(out, data, length);
}

std::uint32_t MD4_BlockChecksum(const std::uint8_t *data, int length)
{
    md4_state_t state;
    MD4_Init(&state);
    MD4_Finish(&state, data, length);
    // Folds the state words directly; no digest bytes are written.
    return state.A ^ state.B ^ state.C ^ state.D;
}
