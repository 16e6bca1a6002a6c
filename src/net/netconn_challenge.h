// netconn_challenge.h - the server's challenge table: the texts handed out to
// connectionless peers, which their connect, handshake and remote-console
// requests must quote back.
#pragma once
#include "net/netsock.h"

constexpr int NETCONN_MAXCHALLENGES = 128;
constexpr int NETCONN_CHALLENGELENGTH = 11;

struct netconn_challenge_t {
    netaddress_t address;                  // with port
    double time = 0;                       // real time last handed out; 0: empty
    char string[16] = {};                  // NETCONN_CHALLENGELENGTH characters and the terminator
};

extern netconn_challenge_t netconn_challenges[NETCONN_MAXCHALLENGES];

// The challenge for a getchallenge from peer at now: its entry's text again,
// or a new entry in the first empty slot (else the oldest). Null when the
// peer asked within floodtime seconds, which gets no reply.
const char *NetConn_HandOutChallenge(const netaddress_t *peer, double now, double floodtime);
// The live entry of peer (address and port) holding exactly text, or null.
netconn_challenge_t *NetConn_FindChallenge(const netaddress_t *peer, const char *text);
// Empties every entry.
void NetConn_ClearChallenges();
