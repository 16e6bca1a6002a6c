// The player-identification library's readers of outside bytes: the first
// byte chooses the block (public key, modulus, private ID, proof start, proof
// challenge, signing reply), the rest is the block. None of them crashes, and
// a proof step fed foreign bytes never ends in a verified proof.
#include <string>
#include <vector>

#include "fixtures/test_ca.h"
#include "fuzz_target.h"
#include "net/crypto_library.h"

namespace {

// Builds one CA, a verifier and a prover with a signed ID, then lets each input disturb copies of
// them. The keys are made on first use, by the seeds or by the first input, and stay for the whole
// run. Each input picks one reader or proof step, and the steps that need earlier state are first
// brought to that point with genuine keys. The pointer returned here is valid only while the
// string lives unchanged.
const unsigned char *CryptoBlock_Bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// The CA's key and group, and a prover with a signed ID under them.
struct cryptoblock_keys_t {
    testca_t ca{0};
    zg_blind_id_t *verifier = zg_blind_id_new();
    zg_blind_id_t *prover = zg_blind_id_new();
    // The signed ID and an opening proof message as bytes, kept for the seeds.
    std::string privateid, start;
    cryptoblock_keys_t()
    {
        for (zg_blind_id_t *id : {verifier, prover}) {
            zg_blind_id_read_public_key(id, CryptoBlock_Bytes(ca.public_der()), ca.public_der().size());
            zg_blind_id_read_private_id_modulus(id, CryptoBlock_Bytes(ca.modulus_der()), ca.modulus_der().size());
        }
        // The order is fixed: the prover starts an ID, writes a request, the CA signs those bytes,
        // and the finish step takes the signature. Only then is there an ID to write out or to
        // start a proof with.
        zg_blind_id_generate_private_id_start(prover);
        unsigned char out[8192];
        std::size_t n = sizeof out;
        zg_blind_id_generate_private_id_request(prover, out, &n);
        const std::string signature = ca.Sign(std::string(reinterpret_cast<char *>(out), n));
        zg_blind_id_finish_private_id_request(prover, CryptoBlock_Bytes(signature), signature.size());
        // n holds the length of the last output, so it is set back to the full buffer before each
        // further write.
        n = sizeof out;
        zg_blind_id_write_private_id(prover, out, &n);
        privateid.assign(reinterpret_cast<char *>(out), n);
        static constexpr unsigned char message[8] = {'f', 'u', 'z', 'z', 'i', 'n', 'g', '!'};
        n = sizeof out;
        zg_blind_id_authenticate_with_private_id_start(prover, 1, 0, message, 8, out, &n);
        start.assign(reinterpret_cast<char *>(out), n);
    }
};

cryptoblock_keys_t &CryptoBlock_Keys()
{
    static cryptoblock_keys_t keys;
    return keys;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    const cryptoblock_keys_t &keys = CryptoBlock_Keys();
    return {"\0" + keys.ca.public_der(), "\1" + keys.ca.modulus_der(), "\2" + keys.privateid, "\3" + keys.start,
            std::string("\4") + std::string(32, 'n') + TestCA_Field(std::string(256, '\x55')),
            "\5" + keys.ca.Sign("not the request")};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    cryptoblock_keys_t &keys = CryptoBlock_Keys();
    const unsigned char *block = data + 1;
    const std::size_t length = size - 1;
    zg_blind_id_t *id = zg_blind_id_new();
    // Work on a copy: the readers below overwrite keys in place, and the shared verifier must stay
    // the same for later inputs.
    zg_blind_id_copy(id, keys.verifier);
    unsigned char out[8192], message[ZG_BLIND_ID_MESSAGE_MAX];
    std::size_t n = sizeof out, messagesize = sizeof message;
    int status = 0;
    // Every byte selects a case: 8 % 6 is 2, the private ID, and remainder 5 falls to the default.
    switch (data[0] % 6) {
    case 0:
        zg_blind_id_read_public_key(id, block, length);
        break;
    case 1:
        zg_blind_id_read_private_id_modulus(id, block, length);
        break;
    // The ID is checked only if the block could be read; either outcome is accepted, so status
    // goes unused.
    case 2:
        if (zg_blind_id_read_private_id(id, block, length))
            zg_blind_id_verify_public_id(id, &status);
        break;
    // The block plays the prover's opening message. If it is accepted, out holds the verifier's
    // own challenge, which is then handed back in place of a response.
    case 3:
        // Nobody signed this fresh challenge: no bytes the verifier holds verify it.
        if (zg_blind_id_authenticate_with_private_id_challenge(id, 1, 0, block, length, out, &n, &status))
            FUZZ_CHECK(!zg_blind_id_authenticate_with_private_id_verify(id, out, n, message, &messagesize, &status));
        break;
    case 4: {
        zg_blind_id_t *prover = zg_blind_id_new();
        // A response continues a proof already begun, so a copy of the prover runs the start step
        // before the block arrives as the challenge.
        zg_blind_id_copy(prover, keys.prover);
        static constexpr unsigned char text[8] = {};
        if (zg_blind_id_authenticate_with_private_id_start(prover, 1, 0, text, 8, out, &n)) {
            // The start step left its output length in n; without the reset the response would be
            // given only that much room.
            n = sizeof out;
            zg_blind_id_authenticate_with_private_id_response(prover, block, length, out, &n);
        }
        zg_blind_id_free(prover);
        break;
    }
    // The block plays the CA's reply to a signing request and must be refused. The matching seed
    // is a real CA signature, but over other text.
    default:
        zg_blind_id_copy(id, keys.prover);
        FUZZ_CHECK(!zg_blind_id_finish_private_id_request(id, block, length));
        break;
    }
    zg_blind_id_free(id);
    return 0;
}
