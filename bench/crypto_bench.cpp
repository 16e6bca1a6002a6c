// crypto_bench.cpp - packet protection at 1400 bytes beside OpenSSL's EVP
// AES-128-CBC with HMAC-SHA-256 on the same bytes, a whole proof of identity
// beside the raw RSA and Diffie-Hellman operations it contains, and a whole
// handshake of two proofs through both sides' packet parsers beside the raw
// operations of two proofs.
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>


#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/test_ca.h"
#include "net/crypto.h"
#include "net/crypto_handshake.h"
#include "net/crypto_library.h"
#include "net/netconn_challenge.h"
#include "net/netsock.h"

namespace {

// Times the engine's cryptography at three scales, a packet, a proof and a handshake, each beside
// direct OpenSSL calls in the same loop. The clock is read around each part and the parts are
// summed separately, so every ratio compares work from the same iterations. Proofs use a prover
// whose identity was signed by a test CA and a verifier that knows only the CA's public values.
// The handshake passes packets between the client's and the server's parsers in one process,
// through global client and host state that a guard puts back afterwards.
constexpr std::size_t CRYPTOBENCH_BYTES = 1400;
using cryptobench_clock = std::chrono::steady_clock;

double CryptoBench_Seconds(cryptobench_clock::time_point since)
{
    return std::chrono::duration<double>(cryptobench_clock::now() - since).count();
}

// The peer: HMAC-SHA-256 then EVP AES-128-CBC over the zero-padded bytes, and
// back with the digest check. Its contexts are keyed once, as the session's
// are, so that each packet only sets the IV on both sides.
struct cryptobench_peer_t {
    EVP_CIPHER_CTX *sealctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX *openctx = EVP_CIPHER_CTX_new();
    explicit cryptobench_peer_t(const unsigned char *key)
    {
        EVP_EncryptInit_ex(sealctx, EVP_aes_128_cbc(), nullptr, key, nullptr);
        // Seal pads by hand to whole blocks, so the cipher must not add a block of its own.
        EVP_CIPHER_CTX_set_padding(sealctx, 0);
        EVP_DecryptInit_ex(openctx, EVP_aes_128_cbc(), nullptr, key, nullptr);
        // With padding on, EVP_DecryptUpdate would hold back the last block for a final call that
        // Open does not make.
        EVP_CIPHER_CTX_set_padding(openctx, 0);
    }
    ~cryptobench_peer_t()
    {
        EVP_CIPHER_CTX_free(sealctx);
        EVP_CIPHER_CTX_free(openctx);
    }
    cryptobench_peer_t(const cryptobench_peer_t &) = delete;
    cryptobench_peer_t &operator=(const cryptobench_peer_t &) = delete;
    // Writes a 16-byte digest followed by the ciphertext and returns their total: 1400 bytes are
    // padded to 1408 and give 1424. n must not exceed CRYPTOBENCH_BYTES, the size the padding
    // buffer is built for.
    std::size_t Seal(const unsigned char *key, const unsigned char *in, std::size_t n, unsigned char *out)
    {
        unsigned char digest[32];
        unsigned int dn = 0;
        HMAC(EVP_sha256(), key, 16, in, n, digest, &dn);
        // Half of the SHA-256 digest is kept, and the same 16 bytes serve as the IV below, so
        // nothing else needs to be sent.
        std::memcpy(out, digest, 16);
        unsigned char padded[CRYPTOBENCH_BYTES + 16] = {};
        std::memcpy(padded, in, n);
        // Rounds up to a whole block: (1400 + 15) / 16 is 88, and 88 * 16 is 1408.
        const int p = int((n + 15) / 16 * 16);
        int written = 0;
        EVP_EncryptInit_ex(sealctx, nullptr, nullptr, nullptr, out);
        EVP_EncryptUpdate(sealctx, out + 16, &written, padded, p);
        return std::size_t(16 + written);
    }
    // m is the sealed length and n the plain length, which the caller must supply because zero
    // padding does not record it. The output needs room for m - 16 bytes, padding included. The
    // digest covers the plain bytes, so decryption has to come before the check.
    bool Open(const unsigned char *key, const unsigned char *in, std::size_t m, std::size_t n, unsigned char *out)
    {
        int written = 0;
        EVP_DecryptInit_ex(openctx, nullptr, nullptr, nullptr, in);
        EVP_DecryptUpdate(openctx, out, &written, in + 16, int(m - 16));
        unsigned char digest[32];
        unsigned int dn = 0;
        HMAC(EVP_sha256(), key, 16, out, n, digest, &dn);
        return CRYPTO_memcmp(digest, in, 16) == 0;
    }
};

void BM_CryptoPacket1400(benchmark::State &state)
{
    enginestate_guard_t engine_state;
    Memory_Init();
    // Moved into its connection as a negotiated session is, with its contexts.
    crypto_t negotiated, session;
    // The key and flags are set by hand in place of a negotiation, and must be in place before the
    // session is taken over below.
    for (int i = 0; i < 16; ++i)
        negotiated.dhkey[i] = static_cast<unsigned char>(i * 29 + 3);
    negotiated.authenticated = 1;
    negotiated.use_aes = 1;
    Crypto_TakeSession(&session, &negotiated);
    // The 32 spare bytes leave room for the digest and the padding; the peer's packet needs 24 of
    // them.
    std::vector<unsigned char> plain(CRYPTOBENCH_BYTES), packet(CRYPTOBENCH_BYTES + 32), back(65575);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>(i * 7);
    // Keyed from the session itself, so both sides do their work under the same key.
    cryptobench_peer_t peer(session.dhkey);
    double encrypt = 0, decrypt = 0, peerseal = 0, peeropen = 0;
    for (auto _ : state) {
        std::size_t n = 0, m = 0;
        auto t = cryptobench_clock::now();
        benchmark::DoNotOptimize(
            Crypto_EncryptPacket(&session, plain.data(), plain.size(), packet.data(), &n, packet.size()));
        encrypt += CryptoBench_Seconds(t);
        t = cryptobench_clock::now();
        // Opens the packet just written, n bytes long. The peer then reuses the same buffers, so
        // each opening must directly follow its own sealing.
        benchmark::DoNotOptimize(Crypto_DecryptPacket(&session, packet.data(), n, back.data(), &m, back.size()));
        decrypt += CryptoBench_Seconds(t);
        t = cryptobench_clock::now();
        const std::size_t sealed = peer.Seal(session.dhkey, plain.data(), plain.size(), packet.data());
        peerseal += CryptoBench_Seconds(t);
        t = cryptobench_clock::now();
        benchmark::DoNotOptimize(peer.Open(session.dhkey, packet.data(), sealed, plain.size(), back.data()));
        peeropen += CryptoBench_Seconds(t);
    }
    // Counts plain bytes in units of 10^6, leaving out the digest and padding.
    const double mb = double(state.iterations()) * double(CRYPTOBENCH_BYTES) / 1e6;
    state.counters["encrypt_MBps"] = mb / encrypt;
    state.counters["decrypt_MBps"] = mb / decrypt;
    state.counters["evp_seal_MBps"] = mb / peerseal;
    state.counters["evp_open_MBps"] = mb / peeropen;
    // A ratio of speeds, so the times are inverted: 4 s here against the peer's 3 s gives 0.75.
    state.counters["encrypt_to_evp"] = peerseal / encrypt;
    state.counters["decrypt_to_evp"] = peeropen / decrypt;
    // The session owns the cipher contexts it took over, and they are released before the guard
    // restores the engine.
    Crypto_FreeCiphers(&session);
}
BENCHMARK(BM_CryptoPacket1400);

// A prover and a verifier, ready for any number of proofs. Both read the CA's public key and
// modulus, but only the prover goes through the private ID steps: start, request, signature by the
// CA, finish. Those steps depend on one another and must keep this order.
struct cryptobench_keys_t {
    testca_t ca{0};
    zg_blind_id_t *verifier = zg_blind_id_new();
    zg_blind_id_t *prover = zg_blind_id_new();
    cryptobench_keys_t()
    {
        const auto *der = reinterpret_cast<const unsigned char *>(ca.public_der().data());
        const auto *modulus = reinterpret_cast<const unsigned char *>(ca.modulus_der().data());
        for (zg_blind_id_t *id : {verifier, prover}) {
            zg_blind_id_read_public_key(id, der, ca.public_der().size());
            zg_blind_id_read_private_id_modulus(id, modulus, ca.modulus_der().size());
        }
        zg_blind_id_generate_private_id_start(prover);
        unsigned char request[2048];
        // Goes in as the buffer's capacity and comes back as the request's length; the proof steps
        // use their sizes the same way.
        std::size_t n = sizeof request;
        zg_blind_id_generate_private_id_request(prover, request, &n);
        const std::string signature = ca.Sign(std::string(reinterpret_cast<char *>(request), n));
        zg_blind_id_finish_private_id_request(prover, reinterpret_cast<const unsigned char *>(signature.data()),
                                              signature.size());
    }
};

// One proof: start, challenge, response, verify.
bool CryptoBench_Proof(cryptobench_keys_t &keys)
{
    static constexpr unsigned char message[8] = {'b', 'e', 'n', 'c', 'h', 'm', 's', 'g'};
    unsigned char start[4096], challenge[4096], response[4096], text[32];
    std::size_t s = sizeof start, c = sizeof challenge, r = sizeof response, t = sizeof text;
    int status = 0;
    // Each step reads what the one before it wrote, and the chain stops at the first failure, so
    // true means that all four succeeded.
    return zg_blind_id_authenticate_with_private_id_start(keys.prover, 1, 0, message, 8, start, &s) &&
           zg_blind_id_authenticate_with_private_id_challenge(keys.verifier, 1, 0, start, s, challenge, &c, &status) &&
           zg_blind_id_authenticate_with_private_id_response(keys.prover, challenge, c, response, &r) &&
           zg_blind_id_authenticate_with_private_id_verify(keys.verifier, response, r, text, &t, &status);
}

// What a proof contains: one RSA-PSS signature, two verifications (the
// response and the CA's), and four 256-bit exponentiations in the 2048-bit group.
void CryptoBench_RawOperations(EVP_PKEY *key, const BIGNUM *p, const BIGNUM *g, BN_CTX *bnctx)
{
    static constexpr unsigned char data[64] = {};
    unsigned char signature[512];
    std::size_t n = sizeof signature;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, key);
    // The padding can only be set once the init call has supplied pctx, and verification must
    // choose the same padding as signing.
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_DigestSign(md, signature, &n, data, sizeof data);
    for (int i = 0; i < 2; ++i) {
        // Clears the previous operation so that one context can serve the signature and both
        // verifications.
        EVP_MD_CTX_reset(md);
        EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, key);
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        benchmark::DoNotOptimize(EVP_DigestVerify(md, signature, n, data, sizeof data));
    }
    EVP_MD_CTX_free(md);
    BIGNUM *x = BN_new(), *r = BN_new();
    for (int i = 0; i < 4; ++i) {
        // Forcing the top bit makes every exponent a full 256 bits long, so the four
        // exponentiations cost about the same.
        BN_priv_rand_ex(x, 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY, 0, nullptr);
        BN_mod_exp_mont_consttime(r, g, x, p, bnctx, nullptr);
    }
    BN_free(x);
    BN_free(r);
}

void BM_CryptoProof(benchmark::State &state)
{
    // The benchmark function may be called several times while the library settles on an iteration
    // count; a static keeps key generation to the first call.
    static cryptobench_keys_t keys;
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t(2048));
    BIGNUM *p = nullptr, *g = nullptr;
    {
        const auto *der = reinterpret_cast<const unsigned char *>(keys.ca.modulus_der().data());
        // Takes p and g from the CA's own parameters, so that the raw exponentiations run in the
        // group the proof uses.
        EVP_PKEY *params = d2i_KeyParams(EVP_PKEY_DH, nullptr, &der, long(keys.ca.modulus_der().size()));
        // With p and g null, these calls allocate new numbers, which outlive params and are freed
        // separately at the end.
        EVP_PKEY_get_bn_param(params, "p", &p);
        EVP_PKEY_get_bn_param(params, "g", &g);
        EVP_PKEY_free(params);
    }
    BN_CTX *bnctx = BN_CTX_new();
    double proofs = 0, raw = 0;
    for (auto _ : state) {
        auto t = cryptobench_clock::now();
        if (!CryptoBench_Proof(keys))
            state.SkipWithError("proof failed");
        proofs += CryptoBench_Seconds(t);
        t = cryptobench_clock::now();
        CryptoBench_RawOperations(key, p, g, bnctx);
        raw += CryptoBench_Seconds(t);
    }
    const double runs = double(state.iterations());
    state.counters["proofs_per_s"] = runs / proofs;
    state.counters["raw_ops_per_s"] = runs / raw;
    // Time of a proof over time of its raw operations: 1.2 would mean a fifth on top for
    // everything else.
    state.counters["proof_to_raw"] = proofs / raw;
    BN_CTX_free(bnctx);
    BN_free(p);
    BN_free(g);
    EVP_PKEY_free(key);
}
BENCHMARK(BM_CryptoProof)->Unit(benchmark::kMillisecond);

// The raw operations' group and key, made once.
struct cryptobench_raw_t {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t(2048));
    BIGNUM *p = nullptr, *g = nullptr;
    BN_CTX *bnctx = BN_CTX_new();
    explicit cryptobench_raw_t(const testca_t &ca)
    {
        const auto *der = reinterpret_cast<const unsigned char *>(ca.modulus_der().data());
        EVP_PKEY *params = d2i_KeyParams(EVP_PKEY_DH, nullptr, &der, long(ca.modulus_der().size()));
        EVP_PKEY_get_bn_param(params, "p", &p);
        EVP_PKEY_get_bn_param(params, "g", &g);
        EVP_PKEY_free(params);
    }
    ~cryptobench_raw_t()
    {
        BN_CTX_free(bnctx);
        BN_free(p);
        BN_free(g);
        EVP_PKEY_free(key);
    }
};

// Both sides in one process with one key store: the ID proves itself both ways.
struct cryptobench_handshake_t {
    enginestate_guard_t engine_state;      // first: restores what the rest changed
    // A pointer because the key store may only be made after Memory_Init and Cmd_Init have run in
    // the constructor body.
    std::unique_ptr<testca_keystore_t> keys;
    netaddress_t server, client;
    explicit cryptobench_handshake_t(const testca_t &ca)
    {
        Memory_Init();
        Cmd_Init();
        keys = std::make_unique<testca_keystore_t>(ca, "handshakebench");
        Cvar_SetValueQuick(&crypto_servercpupercent, 0);
        Cvar_SetValueQuick(&crypto_servercpumaxtime, 0);
        // Loading the keys prints messages; capturing them keeps them out of the benchmark's
        // output.
        Capture_Printed([] { Crypto_LoadKeys(); });
        // Two loopback addresses that differ in their port, so each parser is given a distinct
        // peer.
        NetSock_AddressFromString(&server, "127.0.0.1:26000", 26000);
        NetSock_AddressFromString(&client, "127.0.0.1:27001", 26000);
        host.realtime = 100;
        // Puts the client by hand into the state of a connection attempt to this server, since no
        // connect command is run.
        cls.connect_trying = 1;
        cls.connect_address = server;
    }
    // The handshake is freed before the keys are unloaded. The members follow in reverse order, so
    // the engine state is restored last.
    ~cryptobench_handshake_t()
    {
        Crypto_FreeHandshake(&cls.crypto);
        Crypto_UnloadKeys();
    }
    cryptobench_handshake_t(const cryptobench_handshake_t &) = delete;
    cryptobench_handshake_t &operator=(const cryptobench_handshake_t &) = delete;
    // The exchange from the server's challenge to the client's connect.
    bool Run()
    {
        // Drops what the previous run left, so that an old authenticated flag cannot pass for this
        // run's result.
        Crypto_FreeHandshake(&cls.crypto);
        cls.crypto = {};
        char packet[1400], reply[1400];
        // The extra 1 counts the terminating zero, after which the fingerprints are appended: an
        // 11-character challenge gives a length of 22.
        std::size_t length = std::size_t(std::snprintf(packet, sizeof packet, "challenge %s",
                                                       NetConn_HandOutChallenge(&client, host.realtime, 0))) + 1;
        Crypto_ServerAppendFingerprints(reinterpret_cast<unsigned char *>(packet), &length, sizeof packet);
        // The cap ends an exchange that never settles, which then counts as a failure.
        for (int round = 0; round < 8; ++round) {
            std::size_t n = sizeof reply;
            // The client's reply feeds the server and the server's packet feeds the next round.
            // Any result but a discard ends the exchange here, and success still depends on the
            // authenticated flag.
            if (Crypto_ClientParsePacket(packet, length, reply, &n, &server) != CRYPTO_DISCARD)
                return cls.crypto.authenticated;
            // The length is both capacity and result, so it must be set back to the full buffer
            // before the server writes.
            length = sizeof packet;
            if (Crypto_ServerParsePacket(reply, n, packet, &length, &client) == CRYPTO_MATCH)
                return cls.crypto.authenticated;
        }
        return false;
    }
};

void BM_CryptoHandshake(benchmark::State &state)
{
    static cryptobench_keys_t keys;        // OpenSSL alone: made once for the run
    cryptobench_handshake_t handshake(keys.ca);
    cryptobench_raw_t raw(keys.ca);
    double handshakes = 0, operations = 0;
    for (auto _ : state) {
        auto t = cryptobench_clock::now();
        if (!handshake.Run())
            state.SkipWithError("handshake failed");
        handshakes += CryptoBench_Seconds(t);
        t = cryptobench_clock::now();
        // Two sets of raw operations, because a handshake proves an identity in each direction.
        for (int proof = 0; proof < 2; ++proof)
            CryptoBench_RawOperations(raw.key, raw.p, raw.g, raw.bnctx);
        operations += CryptoBench_Seconds(t);
    }
    const double runs = double(state.iterations());
    state.counters["handshakes_per_s"] = runs / handshakes;
    state.counters["raw_two_proofs_per_s"] = runs / operations;
    // Time over time, so the part above 1 is what parsing, packet building and the rest of the
    // exchange add.
    state.counters["handshake_to_raw"] = handshakes / operations;
}
BENCHMARK(BM_CryptoHandshake)->Unit(benchmark::kMillisecond);

} // namespace
