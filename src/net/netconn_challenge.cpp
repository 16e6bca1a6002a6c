// netconn_challenge.cpp - the server's challenge table.
#include "net/netconn_challenge.h"

#include <openssl/rand.h>

#include <cstring>
#include <string_view>

#include "core/host.h"

constinit netconn_challenge_t netconn_challenges[NETCONN_MAXCHALLENGES] = {};

namespace {

// Printable characters that no info string, quoted argument or path takes apart.
bool NetConn_ChallengeCharacterUsable(char c)
{
    return std::string_view("\"%/;\\").find(c) == std::string_view::npos;
}

// A challenge from the system's cryptographic random source: a predictable
// one would let a spoofed sender quote it back.
void NetConn_DrawChallenge(char (&out)[16])
{
    int n = 0;
    while (n < NETCONN_CHALLENGELENGTH) {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof(bytes)) != 1)
            System_Error("NetConn_DrawChallenge: no random source");
        for (unsigned char b : bytes) {
            // 94 printable characters '!'..'~'; bytes of the last partial
            // round of 94 are dropped so each character is equally likely.
            if (b >= 94 * 2)
                continue;
            const char c = char('!' + b % 94);
            if (NetConn_ChallengeCharacterUsable(c) && n < NETCONN_CHALLENGELENGTH)
                out[n++] = c;
        }
    }
    out[n] = 0;
}

} // namespace

const char *NetConn_HandOutChallenge(const netaddress_t *peer, double now, double floodtime)
{
    netconn_challenge_t *reuse = nullptr;
    for (netconn_challenge_t &entry : netconn_challenges) {
        if (entry.time > 0 && !NetSock_AddressCompare(peer, &entry.address)) {
            if (entry.time > now - floodtime)
                return nullptr;
            entry.time = now;
            return entry.string;
        }
        if (!reuse || (reuse->time > 0 && entry.time < reuse->time))
            reuse = &entry;
    }
    reuse->address = *peer;
    reuse->time = now;
    NetConn_DrawChallenge(reuse->string);
    return reuse->string;
}

netconn_challenge_t *NetConn_FindChallenge(const netaddress_t *peer, const char *text)
{
    for (netconn_challenge_t &entry : netconn_challenges)
        if (entry.time > 0 && !NetSock_AddressCompare(peer, &entry.address) && !std::strcmp(text, entry.string))
            return &entry;
    return nullptr;
}

void NetConn_ClearChallenges()
{
    for (netconn_challenge_t &entry : netconn_challenges)
        entry = {};
}
