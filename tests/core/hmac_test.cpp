// MD4 and HMAC against published vectors and an independent HMAC-MD4.
#include "core/hmac.h"
#include "core/md4.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Copies the characters without a terminating 0, so the vector's size is the exact message length.
std::vector<std::uint8_t> Bytes(const std::string &text)
{
    return {text.begin(), text.end()};
}

// Two lower-case digits per byte, leading zero kept, so the text compares directly with the
// digests in the tables.
std::string Hex(const std::uint8_t *p, int n)
{
    std::string s;
    char two[3];
    for (int i = 0; i < n; i++) {
        std::snprintf(two, sizeof(two), "%02x", p[i]);
        s += two;
    }
    return s;
}

// The first n characters of 1234567890 repeated.
std::string Digits(int n)
{
    std::string s;
    // Starts at 1, not 0: Digits(3) is "123" and the tenth character is '0'.
    for (int i = 0; i < n; i++)
        s += char('0' + (i + 1) % 10);
    return s;
}

// Bytes first, first + 1, ... (mod 256).
std::vector<std::uint8_t> Counting(int n, int first, int step)
{
    // step sets the distance between neighbours and may be negative: Counting(100, 255, -1) runs
    // from 255 down to 156. The cast keeps the low eight bits, so values past 255 wrap to 0.
    std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++)
        v[std::size_t(i)] = std::uint8_t(first + step * i);
    return v;
}

// Puts OpenSSL's SHA256 into the argument order HMAC_Digest expects of its hash: output, input,
// length. The output must have room for 32 bytes.
void SHA256Hash(std::uint8_t *out, const std::uint8_t *in, int length)
{
    SHA256(in, std::size_t(length), out);
}

} // namespace

TEST(MD4Digest, MatchesReferenceVectorsAcrossPaddingBoundaries)
{
    // Padding adds one marker byte and an eight-byte length. A tail of 55 bytes just fills a
    // 64-byte block (55 + 1 + 8), while 56 needs another one. 119 and 120 are the same two tails
    // after one full block.
    const struct { std::string text; const char *digest; } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
        {Digits(80), "e33b4ddc9c38f2199c3e7b164fcc0536"},
        // The tail lengths around the one- or two-block padding split.
        {Digits(55), "f75ceb87e3be2cf77aca6d243716358d"},
        {Digits(56), "5358cc01e39183943dd45986f64cfaa3"},
        {Digits(63), "f8263e413d7ea919a884e9aee176ad73"},
        {Digits(64), "c30a2de7d6eb547b4ceb82d65e28c029"},
        {Digits(65), "2c97929b5131067935064f2dc2fd5e64"},
        {Digits(119), "8073c8f78333fdd1f7496f73a6367483"},
        {Digits(120), "dc4eaeff152753d0aee8e13dece375e7"},
        {Digits(128), "108457968b3f6141002e915484390c1d"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.size());
        const std::vector<std::uint8_t> data = Bytes(c.text);
        std::uint8_t out[MD4_DIGEST_SIZE], again[MD4_DIGEST_SIZE];
        MD4_BlockDigest(out, data.data(), int(data.size()));
        EXPECT_EQ(Hex(out, MD4_DIGEST_SIZE), c.digest);
        // The same digest through the second entry point, which takes the output last instead of
        // first.
        MD4_DigestToBuffer(data.data(), int(data.size()), again);
        EXPECT_EQ(Hex(again, MD4_DIGEST_SIZE), c.digest);
    }
}

TEST(MD4Digest, StateCountsEveryByte)
{
    const std::vector<std::uint8_t> data = Bytes(Digits(130));
    md4_state_t state;
    MD4_Init(&state);
    // 130 bytes are two full blocks and a tail of 2. The count must include the tail, but not the
    // padding.
    MD4_Finish(&state, data.data(), int(data.size()));
    EXPECT_EQ(state.count, 130);
    std::uint8_t out[MD4_DIGEST_SIZE], direct[MD4_DIGEST_SIZE];
    MD4_Result(&state, out);
    MD4_BlockDigest(direct, data.data(), int(data.size()));
    EXPECT_EQ(Hex(out, MD4_DIGEST_SIZE), Hex(direct, MD4_DIGEST_SIZE));
}

TEST(MD4BlockChecksum, FoldsTheDigestWords)
{
    // The checksum is the XOR of the digest's four little-endian words. For the empty text these
    // are e0cfd631, 31e96ad1, d7593cb7 and c089c0e0, which give c6f640b7.
    const struct { std::string text; std::uint32_t checksum; } cases[] = {
        {"", 0xc6f640b7},
        {"abc", 0x5da10e2e},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<std::uint8_t> data = Bytes(c.text);
        EXPECT_EQ(MD4_BlockChecksum(data.data(), int(data.size())), c.checksum);
    }
}

class HMACDigest : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    // The temporary pool that the first case inspects belongs to the memory system, so that has to
    // be set up before a digest is made.
    void SetUp() override { Memory_Init(); }
};

TEST_F(HMACDigest, MatchesIndependentHMACMD4)
{
    // A key of up to 64 bytes is filled with zeros to the block size; a longer one is first
    // replaced by its 16-byte digest. Keys of 64 and 65 bytes sit on either side of that switch.
    // In the empty row data() may be a null pointer, with length 0.
    const struct { const char *name; std::vector<std::uint8_t> key, message; const char *digest; } cases[] = {
        {"short key", Bytes("key"), Bytes("The quick brown fox jumps over the lazy dog"),
         "8d3366c440a9c65124ab0b5f4ca27338"},
        {"empty key and message", {}, {}, "c8d444e3153b538850e7850fa84bb247"},
        {"key of one block, used as it is", Counting(64, 0, 1), Bytes("abc"), "576f58f6b8c6d0ddbcb3d04846569257"},
        {"key one byte over the block, hashed", Counting(65, 0, 1), Bytes("abc"), "8d9d39efd39856463574eae61e02a0e9"},
        {"key of 80 bytes, hashed", Counting(80, 0, 1), Bytes("abc"), "488f99b21f36edfcbeb0645322e6b250"},
        {"message longer than a block", Counting(16, 0, 1), Counting(100, 255, -1),
         "e9bce99e9a1e2c61eaa25ba9efda771b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t out[MD4_DIGEST_SIZE] = {};
        ASSERT_EQ(HMAC_Digest(MD4_BlockDigest, MD4_DIGEST_SIZE, MD4_BLOCK_SIZE, out, c.message.data(),
                              int(c.message.size()), c.key.data(), int(c.key.size())),
                  1);
        EXPECT_EQ(Hex(out, MD4_DIGEST_SIZE), c.digest);
        // Nothing is left in the temporary pool.
        EXPECT_EQ(temp_pool->totalsize, 0u);
    }
}

// RFC 4231 cases 1 and 6: a 32-byte digest, and a key longer than the block.
TEST_F(HMACDigest, MatchesPublishedHMACSHA256)
{
    const struct { std::vector<std::uint8_t> key, message; const char *digest; } cases[] = {
        {std::vector<std::uint8_t>(20, 0x0b), Bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {std::vector<std::uint8_t>(131, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key.size());
        std::uint8_t out[32] = {};
        // The two sizes must match the hash passed in: SHA-256 gives 32 bytes and works on blocks
        // of 64.
        ASSERT_EQ(HMAC_Digest(SHA256Hash, 32, 64, out, c.message.data(), int(c.message.size()), c.key.data(),
                              int(c.key.size())),
                  1);
        EXPECT_EQ(Hex(out, 32), c.digest);
    }
}

TEST_F(HMACDigest, RefusesOversizedDigestOrBlockWithoutWriting)
{
    // The limits are 32 bytes for the digest and 128 for the block, and each refused row exceeds
    // one of them by a single byte. Only the return value and the bytes written count here, so a
    // block size that is not SHA-256's own does no harm.
    const struct { int digestsize, blocksize, result; } cases[] = {
        {33, 64, 0},
        {32, 129, 0},
        {32, 128, 1},                      // the largest sizes still served
    };
    const std::vector<std::uint8_t> key = Bytes("key"), message = Bytes("message");
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.digestsize << "/" << c.blocksize);
        // Twice the largest digest, filled with a marker, so that a write past the end of the
        // digest is seen too.
        std::vector<std::uint8_t> out(64, 0xee);
        EXPECT_EQ(HMAC_Digest(SHA256Hash, c.digestsize, c.blocksize, out.data(), message.data(),
                              int(message.size()), key.data(), int(key.size())),
                  c.result);
        // After success the first 32 bytes hold the digest and are left out of the comparison;
        // after a refusal all 64 must still be the marker.
        const std::size_t untouched = c.result ? 32 : 0;
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + std::ptrdiff_t(untouched), out.end()),
                  std::vector<std::uint8_t>(64 - untouched, 0xee));
    }
}

// The server thread and the main thread sign and check packets at once: each
// digest comes out as it does alone.
TEST_F(HMACDigest, TwoThreadsAtOnceGetTheDigestsOfOne)
{
    struct job_t {
        std::vector<std::uint8_t> key, message, digest;
    };
    std::vector<job_t> jobs;
    // Gives 82 jobs with messages of 0 to 2997 bytes. The key length n % 150 falls on both sides
    // of the 64-byte block, so keys used directly and keys hashed first are mixed.
    for (int n = 0; n < 3000; n += 37) {
        job_t job{Counting(n % 150, n, 3), Counting(n, n * 7, 5), std::vector<std::uint8_t>(32)};
        // The expected digests are made before the second thread exists.
        HMAC_Digest(SHA256Hash, 32, 64, job.digest.data(), job.message.data(), int(job.message.size()),
                    job.key.data(), int(job.key.size()));
        jobs.push_back(job);
    }
    // One counter per thread, so the threads share no variable that they write; jobs is only read
    // while both run.
    int wrong[2] = {};
    const auto sign = [&](int thread) {
        // 60 rounds over 82 jobs make 4920 digests per thread, enough for the two to overlap many
        // times.
        for (int round = 0; round < 60; ++round)
            for (const job_t &job : jobs) {
                std::uint8_t out[32];
                HMAC_Digest(SHA256Hash, 32, 64, out, job.message.data(), int(job.message.size()), job.key.data(),
                            int(job.key.size()));
                wrong[thread] += std::memcmp(out, job.digest.data(), 32) != 0;
            }
    };
    std::thread other(sign, 1);
    sign(0);
    // The other thread uses jobs and wrong by reference, so it must have ended before the counters
    // are read and before these locals go away.
    other.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
}
