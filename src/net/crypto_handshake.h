// crypto_handshake.h - the player-identification handshake that rides on the
// connectionless packets between a server's challenge and a client's
// connect: each side proves its private ID to the other when the other knows
// the key that signed it, and both agree on a session key and on encryption.
//
// Messages are connectionless payloads: an info string beginning "zgpk" with
// the keys cnt (step), id (the client's handshake number), aeslevel and
// challenge (step 0) and aes (the server's first reply), a zero byte, then
// the library's bytes to the end of the packet.
#pragma once
#include <cstddef>

#include "net/crypto.h"

struct netaddress_t;

constexpr int CRYPTO_MAXPENDING = 16;      // server sessions negotiated before their connect

// What the caller does with a connectionless packet after the parse.
enum crypto_parse_result_t {
    CRYPTO_NOMATCH = 0,                    // not a handshake matter: handle the packet
    CRYPTO_MATCH = 1,                      // send the reply (when not empty), then handle the packet
    CRYPTO_DISCARD = 2,                    // send the reply (when not empty), drop the packet
    CRYPTO_REPLACE = 3,                    // handle the reply text instead of the packet
};

// Every connectionless payload the server receives passes here first.
// replylength holds the reply's capacity in and its length out.
int Crypto_ServerParsePacket(const char *data, std::size_t length, char *reply, std::size_t *replylength,
                             const netaddress_t *peer);
// Every connectionless payload the client receives passes here first; the
// connect target and attempt are the client's own.
int Crypto_ClientParsePacket(const char *data, std::size_t length, char *reply, std::size_t *replylength,
                             const netaddress_t *peer);

// The pending session of the address (with port); with create a missing one
// takes over the least recently used slot. Without create a slot whose
// handshake data is gone counts as missing.
crypto_t *Crypto_PendingSessionForAddress(const netaddress_t *peer, bool create);
crypto_t *Crypto_FindPendingSession(const netaddress_t *peer);
// Moves an authenticated source session into target and clears the source;
// 0 (target cleared, a message printed) when there is none.
int Crypto_TakeSession(crypto_t *target, crypto_t *source);
// Frees the session's handshake data (library object and record).
void Crypto_FreeHandshake(crypto_t *crypto);
// A connect attempt starts with no session of the client's own.
void Crypto_ClientBeginAttempt();
// Whether a handshake started in this attempt (and did not fail): its
// server is not also asked to connect in plain text.
bool Crypto_ClientHandshakeBegun();
// Frees every pending session's handshake data.
void Crypto_ShutdownHandshakes();

// Prints the session of a connection being made (the server's side) or made
// (the client's): "Encrypted" or "Authenticated", the peer's identity and ours,
// fingerprints cut to the shortest unique length.
void Crypto_PrintConnection(const crypto_t *session, const char *address, bool serverside);

void Crypto_ServerReject(char *reply, std::size_t *replylength, const char *logged, const char *sent);
void Crypto_ClientReject(char *reply, std::size_t *replylength, const char *text);
// The zero-terminated text at *data, *data moved behind it; null when no
// terminator lies within *length bytes.
const char *Crypto_NextString(const char **data, std::size_t *length);
