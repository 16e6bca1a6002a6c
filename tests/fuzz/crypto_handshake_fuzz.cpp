// Handshake packets as either side receives them: the first byte chooses the
// server (bit 0 clear) or a connecting client, the rest is the payload after
// the connectionless prefix. No key is loaded, so nothing may authenticate;
// a reply always fits its buffer.
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fuzz_target.h"
#include "net/crypto.h"
#include "net/crypto_handshake.h"
#include "net/netconn_challenge.h"
#include "net/netsock.h"

namespace {

// Runs one payload through the client's or the server's handshake parser and checks the result
// code, the reply length and that neither side counts as authenticated. Both roles use one fixed
// peer address, which is also the key for looking up the server's pending session. Set-up happens
// once; each input then sets the AES level, the connect state and the connect address anew before
// it parses.
netaddress_t CryptoHandshake_Peer()
{
    netaddress_t peer;
    NetSock_AddressFromString(&peer, "127.0.0.1:26000", 26000);
    return peer;
}

void CryptoHandshake_Start()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    Memory_Init();
    Crypto_Init();
    for (cvar_t *var : {&crypto_aeslevel, &crypto_servercpupercent, &crypto_servercpumaxtime, &crypto_servercpudebug})
        Cvar_RegisterVariable(var);
    Cvar_SetValueQuick(&crypto_servercpupercent, 0);
    Cvar_SetValueQuick(&crypto_servercpumaxtime, 0);
    host.realtime = 100;
    const netaddress_t peer = CryptoHandshake_Peer();
    // The challenge is stamped with host.realtime, so the clock has to be set first.
    NetConn_HandOutChallenge(&peer, host.realtime, 0);
}

std::string CryptoHandshake_Seed(char side, const std::string &payload)
{
    return std::string(1, side) + payload;
}

} // namespace

std::vector<std::string> FuzzTarget_Seeds()
{
    // The 5 after vlen counts the bytes that follow the zgpk tag: abc and two zeros.
    const std::string list = std::string("vlen\x05\0\0\0zgpk", 12) + std::string("abc\0\0", 5);
    // Payloads with a zero inside need an explicit length: the second seed has 25 bytes, but would
    // stop after 21 without it, losing the zero and xyz.
    return {CryptoHandshake_Seed(1, "challenge ABCDEFGHIJK" + std::string(1, '\0') + list),
            CryptoHandshake_Seed(1, std::string("zgpk\\cnt\\1\\id\\1\\aes\\1\0xyz", 25)),
            CryptoHandshake_Seed(1, "statusResponse\n\\zg_blind_id\\1 abc@def\n0 0 \"x\"\n"),
            CryptoHandshake_Seed(0, std::string("zgpk\\cnt\\0\\id\\4\\aeslevel\\2\\challenge\\x\0a\0b\0", 43)),
            CryptoHandshake_Seed(0, std::string("zgpk\\cnt\\2\\id\\4\0data", 20)),
            CryptoHandshake_Seed(0, "connect\\protocol\\glimmerfen 3\\challenge\\x")};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    CryptoHandshake_Start();
    const bool client = data[0] & 1;
    // Bits 1 and 2 give a level from 0 to 3: byte 5 means a client at level 2.
    Cvar_SetValueQuick(&crypto_aeslevel, (data[0] >> 1) & 3);
    // A copy of exactly the payload's size, so a read past its end also leaves the heap block. It
    // is empty when the input is one byte.
    const std::vector<char> payload(data + 1, data + size);
    const netaddress_t peer = CryptoHandshake_Peer();
    cls.connect_trying = client;
    cls.connect_address = peer;
    char reply[1400];
    // Goes in as the room in reply and comes back as the reply's length.
    std::size_t length = sizeof reply;
    const int result = client ? Crypto_ClientParsePacket(payload.data(), payload.size(), reply, &length, &peer)
                              : Crypto_ServerParsePacket(payload.data(), payload.size(), reply, &length, &peer);
    FUZZ_CHECK(result >= CRYPTO_NOMATCH && result <= CRYPTO_REPLACE);
    FUZZ_CHECK(length <= sizeof reply);
    FUZZ_CHECK(!cls.crypto.authenticated);
    // Null when the packet left no session for this peer, which is fine too.
    const crypto_t *session = Crypto_FindPendingSession(&peer);
    FUZZ_CHECK(!session || !session->authenticated);
    return 0;
}
