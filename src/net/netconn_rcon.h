// netconn_rcon.h - the server side of the remote console: which password a
// request proves (in the clear, by a digest over the clock or over a
// challenge the server handed out), and running the proven command lines
// with their console output sent back to the requester.
#pragma once
#include "core/cvar.h"

struct netaddress_t;
struct netsocket_t;

constexpr int RCON_DIGEST_SIZE = 16;       // HMAC-MD4

extern cvar_t rcon_restricted_password;
extern cvar_t rcon_restricted_commands;
extern cvar_t rcon_secure_maxdiff;

// 1 when the received password or digest (hash) proves the candidate
// password, for the signed text where the form has one.
using rcon_comparator_t = int (*)(const netaddress_t *peer, const char *password, const char *hash,
                                  const char *signedtext, int signedlength);
int RCon_ComparePlain(const netaddress_t *peer, const char *password, const char *hash, const char *signedtext,
                      int signedlength);
// The clock at the start of the signed text within rcon_secure_maxdiff of
// ours, a digest not seen in an accepted request before, and the digest.
int RCon_CompareTime(const netaddress_t *peer, const char *password, const char *hash, const char *signedtext,
                     int signedlength);
// A live challenge of the peer opening the signed text, and the digest; the
// challenge is spent.
int RCon_CompareChallenge(const netaddress_t *peer, const char *password, const char *hash,
                          const char *signedtext, int signedlength);

// The access the request proves for the command text [s, endpos) (commands
// separated by zero bytes): "rcon", "restricted rcon", "rcon (username u)",
// or null when it is denied. The text is valid until the next call.
const char *RCon_Authenticate(const netaddress_t *peer, const char *password, const char *s, const char *endpos,
                              rcon_comparator_t comparator, const char *signedtext, int signedlength);
// Refuses the digest of an accepted time-form request for the next
// 2 x rcon_secure_maxdiff seconds, so that a captured request cannot be replayed.
void RCon_SpendTimeDigest(const char *hash);

// Logs the request; when described (accepted) runs each non-empty command
// with the console output sent to peer through socket (in the classic reply
// form when classic). While a server thread runs, the commands wait for the
// main thread's next command-buffer run.
void RCon_Execute(netsocket_t *socket, const netaddress_t *peer, const char *peertext, const char *description,
                  const char *s, const char *endpos, int classic);

void RCon_InitCommands();
// Forgets spent digests and queued lines.
void RCon_Shutdown();
