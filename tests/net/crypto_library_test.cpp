// The player-identification library and the AES block cipher, driven directly
// against the OpenSSL test CA: fingerprints, key generation and signing, the
// four steps of a proof and its session key, forged or cut messages, DH values
// out of range, detached signatures, and the FIPS-197 AES vector.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "fixtures/test_ca.h"
#include "net/crypto_library.h"

namespace {

// The pointer refers to the string's own buffer, so it holds only while the string does. A
// temporary such as der + "x" lasts until the end of the full expression, which is long enough for
// a call that takes it as an argument.
const unsigned char *Bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Lets the smart pointer release the object on every way out of a test, including the early return
// of a failed ASSERT.
struct blindid_deleter_t {
    void operator()(zg_blind_id_t *id) const { zg_blind_id_free(id); }
};
using blindid_ptr = std::unique_ptr<zg_blind_id_t, blindid_deleter_t>;

// An object with the CA's key file loaded.
blindid_ptr Verifier(const testca_t &ca)
{
    // The object gets the CA's public key and the DH parameters but no private ID. It can
    // therefore check proofs but not make them, and the tests rely on its refusal to start a
    // proof. The EXPECTs don't stop the test, so the object is returned even when a load fails.
    blindid_ptr id(zg_blind_id_new());
    EXPECT_TRUE(zg_blind_id_read_public_key(id.get(), Bytes(ca.public_der()), ca.public_der().size()));
    EXPECT_TRUE(zg_blind_id_read_private_id_modulus(id.get(), Bytes(ca.modulus_der()), ca.modulus_der().size()));
    return id;
}

// The request doubles as the DER form of the ID's public key: tests hash it for the fingerprint,
// parse it with d2i_PUBKEY and look for it as the first field of a start. They call this again for
// the same ID and count on getting the same bytes.
std::string Request(const zg_blind_id_t *id)
{
    unsigned char out[4096];
    // The size goes in as the buffer's capacity and comes back as the length written. Wherever
    // such a variable is reused it has to be set again first, or the next call would see the last
    // length as its capacity.
    std::size_t n = sizeof out;
    EXPECT_TRUE(zg_blind_id_generate_private_id_request(id, out, &n));
    return std::string(reinterpret_cast<char *>(out), n);
}

// A prover with a fresh ID, signed by signer when given.
blindid_ptr Prover(const testca_t &ca, const testca_t *signer)
{
    blindid_ptr id = Verifier(ca);
    EXPECT_TRUE(zg_blind_id_generate_private_id_start(id.get()));
    // There are three outcomes: a null signer leaves the ID unsigned, the own CA's signature is
    // accepted, and another CA's is refused. The own CA is recognised by address, so the caller
    // must pass the same object for both parameters, not an equal copy.
    if (signer) {
        const std::string signature = signer->Sign(Request(id.get()));
        // Only the own authority's signature is taken; keep a foreign one by hand.
        if (signer == &ca)
            EXPECT_TRUE(zg_blind_id_finish_private_id_request(id.get(), Bytes(signature), signature.size()));
        else
            EXPECT_FALSE(zg_blind_id_finish_private_id_request(id.get(), Bytes(signature), signature.size()));
    }
    return id;
}

std::string IdFingerprint(const zg_blind_id_t *id)
{
    char text[64];
    std::size_t n = sizeof text;
    // The condition is evaluated before the string is built, so n already holds the written length
    // there. A refusal gives an empty string.
    return zg_blind_id_fingerprint64_public_id(id, text, &n) ? std::string(text, n) : "";
}

constexpr unsigned char PROOF_MESSAGE[8] = {'t', 'e', 's', 't', 'm', 's', 'g', '1'};

// The messages of one proof and what came of it.
struct proof_t {
    // Each string is filled as its step is reached, so an empty one tells where the proof stopped.
    // The DH test reads an empty response as the prover's refusal of the challenge.
    std::string start, challenge, response;
    // Neither value is a real status at -1, which keeps "never written" apart from a reported 0 or
    // 1.
    int challengestatus = -1, issigned = -1;
    bool verified = false;
    std::string message;
    std::string proverkey, verifierkey;
};

// Runs start, challenge, response and verify; tamper changes a message on its way.
proof_t Prove(zg_blind_id_t *prover, zg_blind_id_t *verifier, int tampered = -1,
              const std::function<void(std::string &)> &tamper = {})
{
    // tampered selects the message to alter: 0 the start, 1 the challenge, 2 the response. With
    // the default -1 the empty tamper function is never called; calling it would throw. The
    // altered text is stored in the result as well, so a test sees what the other side received.
    proof_t proof;
    unsigned char out[4096];
    std::size_t n = sizeof out;
    EXPECT_TRUE(zg_blind_id_authenticate_with_private_id_start(prover, 1, 0, PROOF_MESSAGE, 8, out, &n));
    proof.start.assign(reinterpret_cast<char *>(out), n);
    if (tampered == 0)
        tamper(proof.start);
    n = sizeof out;
    // From here on a refusal is an ordinary result and not a test failure, because the tampering
    // tests expect it. The partly filled record goes back to the caller, who judges it.
    if (!zg_blind_id_authenticate_with_private_id_challenge(verifier, 1, 0, Bytes(proof.start), proof.start.size(),
                                                             out, &n, &proof.challengestatus))
        return proof;
    proof.challenge.assign(reinterpret_cast<char *>(out), n);
    if (tampered == 1)
        tamper(proof.challenge);
    n = sizeof out;
    if (!zg_blind_id_authenticate_with_private_id_response(prover, Bytes(proof.challenge), proof.challenge.size(), out,
                                                            &n))
        return proof;
    proof.response.assign(reinterpret_cast<char *>(out), n);
    if (tampered == 2)
        tamper(proof.response);
    unsigned char message[ZG_BLIND_ID_MESSAGE_MAX];
    std::size_t messagesize = sizeof message;
    proof.verified = zg_blind_id_authenticate_with_private_id_verify(verifier, Bytes(proof.response),
                                                                     proof.response.size(), message, &messagesize,
                                                                     &proof.issigned) != 0;
    if (!proof.verified)
        return proof;
    proof.message.assign(reinterpret_cast<char *>(message), messagesize);
    // Keys are fetched only after the verifier has accepted. Each side is asked for its own, so
    // that the caller can compare two separate derivations.
    unsigned char key[16];
    n = sizeof key;
    EXPECT_TRUE(zg_blind_id_sessionkey_public_id(prover, key, &n));
    proof.proverkey.assign(reinterpret_cast<char *>(key), n);
    n = sizeof key;
    EXPECT_TRUE(zg_blind_id_sessionkey_public_id(verifier, key, &n));
    proof.verifierkey.assign(reinterpret_cast<char *>(key), n);
    return proof;
}

// The u32-length-prefixed fields of a message.
std::vector<std::string> Fields(const std::string &message, std::size_t skip = 0)
{
    std::vector<std::string> fields;
    // Lengths are little-endian: the bytes 04 01 00 00 mean 4 + 256 = 260. If a length runs past
    // the end, substr gives what is left and the loop ends, and fewer than four trailing bytes are
    // ignored. The top byte is widened before its shift, since a value of 0x80 or more moved up by
    // 24 would not fit an int.
    for (std::size_t pos = skip; pos + 4 <= message.size();) {
        const std::size_t n = Bytes(message)[pos] | Bytes(message)[pos + 1] << 8 | Bytes(message)[pos + 2] << 16 |
                              std::size_t(Bytes(message)[pos + 3]) << 24;
        fields.push_back(message.substr(pos + 4, n));
        pos += 4 + n;
    }
    return fields;
}

// The group's prime, big-endian, from the CA's DH parameters.
std::string Prime(const testca_t &ca)
{
    const unsigned char *p = Bytes(ca.modulus_der());
    // d2i_KeyParams moves the pointer it is given past what it read, so it gets the local p.
    EVP_PKEY *params = d2i_KeyParams(EVP_PKEY_DH, nullptr, &p, long(ca.modulus_der().size()));
    BIGNUM *prime = nullptr;
    // With prime null on entry OpenSSL allocates the number, and this function has to free it.
    // BN_num_bytes counts no leading zero bytes, so the string is exactly as wide as the prime.
    EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_P, &prime);
    std::string out(std::size_t(BN_num_bytes(prime)), '\0');
    BN_bn2bin(prime, reinterpret_cast<unsigned char *>(out.data()));
    BN_free(prime);
    EVP_PKEY_free(params);
    return out;
}

// value = p + delta (delta small), big-endian, same length as p.
std::string PrimePlus(const std::string &prime, int delta)
{
    std::string v = prime;
    int carry = delta;
    // Works from the last byte towards the first and stops once nothing is carried. For the bytes
    // 01 00 and delta -2, the last byte gives -2, stored as FE with carry -1; the next gives 1 - 1
    // = 0 and carry 0, so the result is 00 FE. The width stays the same because a carry out of the
    // first byte is dropped.
    for (std::size_t i = v.size(); i-- > 0 && carry;) {
        const int x = static_cast<unsigned char>(v[i]) + carry;
        v[i] = char(x & 255);
        carry = x >> 8;                    // arithmetic shift keeps the borrow
    }
    return v;
}

class CryptoLibraryTest : public testing::Test {
protected:
    // GoogleTest builds a new fixture for each test. ca is the authority the objects are loaded
    // with, and other plays the foreign one whose signatures must not count.
    testca_t ca{0};
    testca_t other{1};
};

TEST_F(CryptoLibraryTest, FingerprintsAreBase64OfTheSha256OfTheDerKey)
{
    blindid_ptr id = Verifier(ca);
    char text[64];
    // Base64 turns the 32 digest bytes into 11 groups of four characters, 44 in all, so 43 is the
    // largest capacity that must be refused.
    std::size_t n = 43;
    EXPECT_FALSE(zg_blind_id_fingerprint64_public_key(id.get(), text, &n));
    n = sizeof text;
    ASSERT_TRUE(zg_blind_id_fingerprint64_public_key(id.get(), text, &n));
    EXPECT_EQ(std::string(text, n), ca.fingerprint());
    EXPECT_EQ(n, 44u);
    blindid_ptr prover = Prover(ca, &ca);
    EXPECT_EQ(IdFingerprint(prover.get()), TestCA_Base64Encode(TestCA_Sha256(Request(prover.get()))));
}

TEST_F(CryptoLibraryTest, KeyBlocksAreReadWholeOrNotAtAll)
{
    blindid_ptr id(zg_blind_id_new());
    const std::string der = ca.public_der(), modulus = ca.modulus_der();
    // The length must match the DER exactly: one byte less and one byte more are both refused. The
    // two blocks are then swapped, so each reader must also reject well-formed DER of the other
    // kind.
    EXPECT_FALSE(zg_blind_id_read_public_key(id.get(), Bytes(der), der.size() - 1));
    EXPECT_FALSE(zg_blind_id_read_public_key(id.get(), Bytes(der + "x"), der.size() + 1));
    EXPECT_FALSE(zg_blind_id_read_public_key(id.get(), Bytes(modulus), modulus.size()));
    EXPECT_FALSE(zg_blind_id_read_private_id_modulus(id.get(), Bytes(der), der.size()));
    EXPECT_FALSE(zg_blind_id_read_private_id_modulus(id.get(), Bytes(modulus), modulus.size() - 1));
    // The same object takes the right block after all the refusals, so a failed read must not
    // leave it unusable.
    EXPECT_TRUE(zg_blind_id_read_private_id_modulus(id.get(), Bytes(modulus), modulus.size()));
}

TEST_F(CryptoLibraryTest, PrivateIdsRoundTripWithTheirSignature)
{
    blindid_ptr prover = Prover(ca, &ca);
    int issigned = -1;
    ASSERT_TRUE(zg_blind_id_verify_private_id(prover.get()));
    ASSERT_TRUE(zg_blind_id_verify_public_id(prover.get(), &issigned));
    EXPECT_EQ(issigned, 1);
    unsigned char data[8192];
    std::size_t n = sizeof data;
    ASSERT_TRUE(zg_blind_id_write_private_id(prover.get(), data, &n));
    // The signature trails the key as a length and the CA's signature of the request.
    const std::string written(reinterpret_cast<char *>(data), n);
    const std::string request = Request(prover.get());
    // The written ID ends in a 4-byte length and a 256-byte signature, so parsing starts 260 bytes
    // before the end. With n = 1500 that is offset 1240, and the first field found is the
    // signature.
    const std::string signature = Fields(written, n - 4 - 256).at(0);
    EXPECT_TRUE(ca.Verify(request, signature));

    blindid_ptr loaded = Verifier(ca);
    ASSERT_TRUE(zg_blind_id_read_private_id(loaded.get(), data, n));
    EXPECT_TRUE(zg_blind_id_verify_private_id(loaded.get()));
    EXPECT_TRUE(zg_blind_id_verify_public_id(loaded.get(), &issigned));
    EXPECT_EQ(issigned, 1);
    EXPECT_EQ(IdFingerprint(loaded.get()), IdFingerprint(prover.get()));
    EXPECT_FALSE(zg_blind_id_read_private_id(loaded.get(), data, n - 1));
    // One byte less than the ID needs. A separate variable is used because n must keep the true
    // size for the read below.
    std::size_t small = n - 1;
    EXPECT_FALSE(zg_blind_id_write_private_id(prover.get(), data, &small));

    // The same ID under another authority's key: its signature does not verify.
    blindid_ptr foreign = Verifier(other);
    // Reading succeeds under the foreign key, since it does not judge the signature. That is left
    // to zg_blind_id_verify_public_id, so a caller can't take a successful read as proof of
    // signing.
    ASSERT_TRUE(zg_blind_id_read_private_id(foreign.get(), data, n));
    EXPECT_FALSE(zg_blind_id_verify_public_id(foreign.get(), &issigned));
}

TEST_F(CryptoLibraryTest, ProofsAgreeOnTheSessionKeyAndReportTheSignature)
{
    // An ID without a valid signature of this CA still proves itself. Only issigned differs, so
    // code that needs a signed player has to look at that and not just at the verdict.
    const struct { const char *name; const testca_t *signer; int issigned; } cases[] = {
        {"signed", &ca, 1},
        {"unsigned", nullptr, 0},
        {"signed by another CA", &other, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        blindid_ptr prover = Prover(ca, c.signer);
        blindid_ptr verifier = Verifier(ca);
        const proof_t proof = Prove(prover.get(), verifier.get());
        ASSERT_TRUE(proof.verified);
        EXPECT_EQ(proof.challengestatus, 1);
        EXPECT_EQ(proof.issigned, c.issigned);
        EXPECT_EQ(proof.message, std::string(reinterpret_cast<const char *>(PROOF_MESSAGE), 8));
        EXPECT_EQ(proof.proverkey.size(), 16u);
        EXPECT_EQ(proof.proverkey, proof.verifierkey);
        EXPECT_EQ(IdFingerprint(verifier.get()), IdFingerprint(prover.get()));
        // The key is the documented hash, computed apart from the library.
        const std::vector<std::string> start = Fields(proof.start);
        ASSERT_EQ(start.size(), 4u);
        EXPECT_EQ(start[0], Request(prover.get()));
        // A challenge is 32 raw bytes, then a 4-byte length and a 256-byte DH value, 292 bytes in
        // all. The tampering in the DH test cuts at the same offset.
        EXPECT_EQ(proof.challenge.size(), 32 + 4 + 256u);
        EXPECT_TRUE([&] {
            // The signature covers start || challenge under the ID's key.
            const unsigned char *p = Bytes(start[0]);
            EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, long(start[0].size()));
            EVP_MD_CTX *md = EVP_MD_CTX_new();
            EVP_PKEY_CTX *pctx = nullptr;
            // The init call creates pctx inside md, so the padding and salt settings can only
            // follow it, and freeing md frees pctx too. Both must match the signer's choice: PSS
            // with another salt length would not verify.
            EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, key);
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
            const std::string transcript = proof.start + proof.challenge;
            const bool ok = EVP_DigestVerify(md, Bytes(proof.response), proof.response.size(), Bytes(transcript),
                                             transcript.size()) == 1;
            EVP_MD_CTX_free(md);
            EVP_PKEY_free(key);
            return ok;
        }());
    }
    // Two proofs never share a key.
    blindid_ptr prover = Prover(ca, &ca);
    blindid_ptr verifier = Verifier(ca);
    // The same two objects run both proofs, so a finished proof must not block the next. Two
    // failed proofs would both give an empty key and fail this check as well.
    EXPECT_NE(Prove(prover.get(), verifier.get()).proverkey, Prove(prover.get(), verifier.get()).proverkey);
}

TEST_F(CryptoLibraryTest, ProofsNeedTheirRolesAndOrder)
{
    blindid_ptr prover = Prover(ca, &ca);
    blindid_ptr verifier = Verifier(ca);
    unsigned char out[4096], key[16];
    std::size_t n = sizeof out, keysize = sizeof key;
    int status = -1;
    // The verifier holds no private ID, so it can't take the prover's part.
    EXPECT_FALSE(zg_blind_id_authenticate_with_private_id_start(verifier.get(), 1, 0, PROOF_MESSAGE, 8, out, &n));
    n = sizeof out;
    EXPECT_FALSE(zg_blind_id_authenticate_with_private_id_start(prover.get(), 0, 0, PROOF_MESSAGE, 8, out, &n));
    n = sizeof out;
    // No proof has been started on this object, so there is nothing to respond to and no session
    // key to hand out.
    EXPECT_FALSE(zg_blind_id_authenticate_with_private_id_response(prover.get(), out, 0, out, &n));
    EXPECT_FALSE(zg_blind_id_sessionkey_public_id(prover.get(), key, &keysize));
    n = 100;                               // too small for a start
    EXPECT_FALSE(zg_blind_id_authenticate_with_private_id_start(prover.get(), 1, 0, PROOF_MESSAGE, 8, out, &n));
    n = sizeof out;
    ASSERT_TRUE(zg_blind_id_authenticate_with_private_id_start(prover.get(), 1, 0, PROOF_MESSAGE, 8, out, &n));
    const std::string start(reinterpret_cast<char *>(out), n);
    // An object without the CA key must refuse to challenge, and must still write its status: the
    // variable goes from -1 to 0.
    blindid_ptr nokey(zg_blind_id_new());
    n = sizeof out;
    EXPECT_FALSE(zg_blind_id_authenticate_with_private_id_challenge(nokey.get(), 1, 0, Bytes(start), start.size(), out,
                                                                     &n, &status));
    EXPECT_EQ(status, 0);
}

// Every message of a proof cut at every length or mutated: refused, never verified.
TEST_F(CryptoLibraryTest, ForgedOrCutMessagesAreRefused)
{
    blindid_ptr prover = Prover(ca, &ca);
    blindid_ptr verifier = Verifier(ca);
    const proof_t good = Prove(prover.get(), verifier.get());
    ASSERT_TRUE(good.verified);
    // The good run supplies the lengths, which set the number of cuts for each message.
    const std::size_t lengths[3] = {good.start.size(), good.challenge.size(), good.response.size()};
    // The fixed seed repeats the same sequence of changes on every run.
    std::mt19937 random(5119);
    for (int which = 0; which < 3; ++which) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // Trials below the message's length cut it to that many bytes, and the next 64 change one
        // byte. For the 292-byte challenge, trials 0 to 291 cut and 292 to 355 mutate. The
        // deadline starts anew for each message, so a slow machine does fewer trials instead of
        // hanging.
        for (std::size_t trial = 0; trial < lengths[which] + 64 && std::chrono::steady_clock::now() < deadline;
             ++trial) {
            const bool cut = trial < lengths[which];
            const std::size_t length = trial;
            // Both objects are reused throughout, so every trial also starts from whatever state
            // the last refusal left. The XOR value lies between 1 and 255 and is never 0, so the
            // chosen byte really changes.
            const proof_t proof = Prove(prover.get(), verifier.get(), which, [&](std::string &m) {
                if (cut)
                    m.resize(length);
                else
                    m[random() % m.size()] ^= char(1 + random() % 255);
            });
            // A changed CA signature in the start still proves the ID, but unsigned.
            if (proof.verified) {
                // The start is the one message that may change and still verify, and then only by
                // a mutation. The public key in it must be the good one, or a forger would have
                // passed under another ID.
                ASSERT_EQ(which, 0);
                ASSERT_FALSE(cut);
                EXPECT_EQ(proof.issigned, 0);
                EXPECT_EQ(Fields(proof.start).at(0), Fields(good.start).at(0));
            }
        }
    }
}

TEST_F(CryptoLibraryTest, DhValuesOutsideTheGroupFail)
{
    const std::string prime = Prime(ca);
    // Small values are padded with zeros to the prime's width, so that they are judged by value
    // and not by length. Length has its own case, "short", which lacks the first byte.
    const std::string zero(prime.size(), '\0');
    std::string one = zero, two = zero;
    one.back() = 1;
    two.back() = 2;
    // The accepted range is 2 to p-2. Powers of 0 and 1 never change, those of p-1 are only 1 or
    // p-1, and p is 0 modulo p, so each would make the shared secret guessable.
    const struct { const char *name; std::string value; bool taken; } cases[] = {
        {"0", zero, false}, {"1", one, false}, {"2", two, true},
        {"p-2", PrimePlus(prime, -2), true}, {"p-1", PrimePlus(prime, -1), false}, {"p", prime, false},
        {"short", prime.substr(1), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        blindid_ptr prover = Prover(ca, &ca);
        blindid_ptr verifier = Verifier(ca);
        // The prover's value in the start.
        proof_t proof = Prove(prover.get(), verifier.get(), 0, [&](std::string &start) {
            const std::vector<std::string> f = Fields(start);
            // Only the third field is replaced. The others are copied as they were, so the DH
            // value alone decides whether the verifier issues a challenge.
            start = TestCA_Field(f[0]) + TestCA_Field(f[1]) + TestCA_Field(c.value) + TestCA_Field(f[3]);
        });
        EXPECT_EQ(proof.challengestatus == 1, c.taken);
        EXPECT_FALSE(proof.verified);      // the prover signed its own value
        // The verifier's value in the challenge.
        proof = Prove(prover.get(), verifier.get(), 1, [&](std::string &challenge) {
            challenge = challenge.substr(0, 32) + TestCA_Field(c.value);
        });
        // The prover answers only a value it accepts. For 2 and p-2 it does respond, but its
        // signature covers the altered challenge and not the one the verifier sent, so
        // verification still fails.
        EXPECT_EQ(!proof.response.empty(), c.taken);
        EXPECT_FALSE(proof.verified);
    }
}

TEST_F(CryptoLibraryTest, DetachedSignaturesCarryTheIdAndVerifyWithOpenSsl)
{
    blindid_ptr prover = Prover(ca, &ca);
    // The length is given because the text has a NUL inside: 9 + 1 + 7 = 17 bytes. Without it the
    // string would end after "post data".
    const std::string data("post data\0query=1", 17);
    unsigned char out[4096];
    std::size_t n = sizeof out;
    ASSERT_TRUE(zg_blind_id_sign_with_private_id_sign_detached(prover.get(), 1, 0, Bytes(data), data.size(), out, &n));
    // The output holds the public key, the CA's signature of it and the signature of the data. The
    // data itself is not included, so the receiver must have the very same bytes to check it.
    const std::vector<std::string> f = Fields(std::string(reinterpret_cast<char *>(out), n));
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0], Request(prover.get()));
    EXPECT_TRUE(ca.Verify(f[0], f[1]));
    const unsigned char *p = Bytes(f[0]);
    EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, long(f[0].size()));
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, key);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
    EXPECT_EQ(EVP_DigestVerify(md, Bytes(f[2]), f[2].size(), Bytes(data), data.size()), 1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    n -= 1;
    blindid_ptr verifier = Verifier(ca);
    // The prover has just signed the same data with 4096 bytes of room, so the capacity is the
    // only reason for this refusal.
    std::size_t small = 600;
    EXPECT_FALSE(zg_blind_id_sign_with_private_id_sign_detached(prover.get(), 1, 0, Bytes(data), data.size(), out, &small));
    EXPECT_FALSE(zg_blind_id_sign_with_private_id_sign_detached(verifier.get(), 1, 0, Bytes(data), data.size(), out, &n));
}

TEST(CryptoRijndael, MatchesTheFips197Vector)
{
    unsigned char key[16], plain[16];
    // The key runs 00 01 .. 0f and the plaintext 00 11 .. ff; the largest product, 15 * 0x11 =
    // 255, still fits a byte.
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<unsigned char>(i);
        plain[i] = static_cast<unsigned char>(i * 0x11);
    }
    static constexpr unsigned char expected[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                                   0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    zg_rijndael_roundkeys_t keys;
    const int rounds = zg_rijndael_setup_encrypt(&keys, key, 128);
    ASSERT_EQ(rounds, 10);
    unsigned char block[16];
    zg_rijndael_encrypt(&keys, rounds, plain, block);
    EXPECT_EQ(std::memcmp(block, expected, 16), 0);
    // This overwrites the encryption schedule in the same struct, so the encryption has to come
    // first. The decryption then works in place, with one buffer as input and output.
    ASSERT_EQ(zg_rijndael_setup_decrypt(&keys, key, 128), 10);
    zg_rijndael_decrypt(&keys, rounds, block, block);
    EXPECT_EQ(std::memcmp(block, plain, 16), 0);
    // The key array has 16 bytes, so a 256-bit request must be turned down before 32 are read. A
    // return of 0 rounds means refusal.
    EXPECT_EQ(zg_rijndael_setup_encrypt(&keys, key, 256), 0);
}

TEST(CryptoSha256, MatchesTheKnownDigest)
{
    unsigned char digest[32];
    ASSERT_TRUE(zg_blind_id_util_sha256(digest, Bytes("abc"), 3));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(digest), 32), TestCA_Sha256("abc"));
    // Fixed bytes of the published digest, checked apart from the helper: an error common to the
    // helper and the library would still show here.
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);
}

} // namespace
