// hmac.cpp - HMAC: key and message are hashed in one pass from one work block.
#include "core/hmac.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

namespace {

// Each thread has its own work block, kept at the longest size it needed: the
// server thread and the main thread sign packets at once, and a packet's
// digest then costs no allocation and no lock.
thread_local std::vector<std::uint8_t> hmac_work;

} // namespace

int HMAC_Digest(hmac_hash_t hash, int digestsize, int blocksize, std::uint8_t *out, const std::uint8_t *message,
                int messagelength, const std::uint8_t *key, int keylength)
{
    assert(digestsize > 0 && blocksize > 0 && messagelength >= 0 && keylength >= 0);
    if (digestsize > HMAC_MAX_DIGEST || blocksize > HMAC_MAX_BLOCK)
        return 0;
    const std::size_t block = std::size_t(blocksize);
    const std::size_t worksize = std::size_t(std::max(messagelength, digestsize)) + block;
    if (hmac_work.size() < worksize)
        hmac_work.resize(worksize);
    std::uint8_t *const work = hmac_work.data();

    // A long key is replaced by its digest; the rest of the block stays zero.
    std::uint8_t hashedkey[HMAC_MAX_DIGEST];
    if (keylength > blocksize) {
        hash(hashedkey, key, keylength);
        key = hashedkey;
        keylength = digestsize;
    }
    std::uint8_t padded[HMAC_MAX_BLOCK] = {};
    if (keylength)
        std::memcpy(padded, key, std::size_t(std::min(keylength, blocksize)));

    std::uint8_t inner[HMAC_MAX_DIGEST];
    for (std::size_t i = 0; i < block; i++)
        work[i] = padded[i] ^ 0x36;
    if (messagelength)
        std::memcpy(work + block, message, std::size_t(messagelength));
    hash(inner, work, blocksize + messagelength);

    for (std::size_t i = 0; i < block; i++)
        work[i] = padded[i] ^ 0x5c;
    std::memcpy(work + block, inner, std::size_t(digestsize));
    hash(out, work, blocksize + digestsize);
    return 1;
}
