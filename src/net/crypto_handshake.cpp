// crypto_handshake.cpp - the player-identification handshake on both sides,
// the server's pending sessions and its crypto CPU budget.
#include "net/crypto_handshake.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "client/client.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "net/crypto_library.h"
#include "net/netconn.h"
#include "net/netconn_challenge.h"
#include "net/netconn_server.h"
#include "net/netconn_serverlist.h"
#include "net/netsock.h"

// Created by Crypto_MakeHandshake in zone_pool and owned through crypto_t::data. It outlives the
// last message: Crypto_FindPendingSession recognises a session by it, so a finished one keeps it
// until Crypto_TakeSession or another reset frees it.
struct crypto_handshake_t {
    zg_blind_id_t *blind = nullptr;        // the exchange's library object, made on first use
    int keyid_server = -1;                 // local slot whose key signed the server's ID; -1: server does not prove
    int keyid_client = -1;                 // local slot of the client's ID (server: of the key that signed it)
    // The server waits for even numbers (2, 4, 6) and the client for odd ones (1, 3, 5). When the
    // server does not prove itself, messages 1 to 4 are left out: 0 is answered by 5, and 6 ends
    // the exchange.
    int next_step = 0;                     // cnt this side expects next; 0 finished
    char challenge[2048] = {};             // client: the server's challenge
    char wanted_serverid_fp[CRYPTO_FINGERPRINTSIZE] = {};   // client: the cached host's ID fingerprint
    int wanted_serverid_aes = 0;           // client: the cached host key asks for encryption
    int wanted_serverid_signed = 0;        // client: the cached host key says the ID is signed
    int id = 0;                            // the handshake number
};

namespace {

// The proof's message: one value of the build, the same on every peer.
constexpr unsigned char crypto_proofmessage[8] = {'t', 'o', 'l', 'v', 'a', 'i', 'd', '1'};
constexpr char crypto_plaintext_only[] = "This server requires encryption to be not required (crypto_aeslevel <= 2)";
constexpr char crypto_needs_aes[] =
    "This server requires encryption to be supported (crypto_aeslevel >= 1, and zg_rijndael library must be present)";
constexpr char crypto_unauthenticated_hostkey[] =
    "Server tried an unauthenticated connection even though a host key is present";

// A slot whose address type is NETADDRESSTYPE_NONE is free and matches no peer. Its lastuse of 0
// makes it the first choice when a new session needs a place.
struct crypto_pending_session_t {
    double lastuse = 0;
    netaddress_t address;
    crypto_t crypto;
};

// Crypto_ServerBudgetAllows refills this and Crypto_ServerChargeBudget draws from it. The balance
// may go below zero, and new handshakes are then refused until it is back at zero or above.
struct crypto_budget_t {
    double allowed = 0;                    // seconds of crypto the server may still spend
    double lastupdate = 0;
    double lastnotice = -1e30;             // the refusal notice prints at most once per 5 seconds
};

constinit crypto_pending_session_t crypto_pending[CRYPTO_MAXPENDING] = {};
constinit crypto_budget_t crypto_budget;
constinit int crypto_client_handshakes = 0;   // numbers the client's handshakes from 1

// A received handshake packet: its info string and the bytes behind it.
struct crypto_message_t {
    char text[2304] = {};                  // the info string after "zgpk", terminated
    const char *attachment = nullptr;      // null when nothing follows the first zero byte
    std::size_t attachment_length = 0;
};

// The info string is copied from offset 4, so it keeps its leading backslash. For "zgpk\cnt\0", a
// zero byte and 9 more bytes (20 in all), the text is "\cnt\0" and the attachment is the 9 bytes
// from offset 11. The attachment points into data, so the message must not outlive the packet
// buffer.
crypto_message_t Crypto_SplitMessage(const char *data, std::size_t length)
{
    crypto_message_t message;
    const char *zero = static_cast<const char *>(std::memchr(data, 0, length));
    const std::size_t textlength = zero ? std::size_t(zero - data) : length;
    // The inner minimum keeps the subtraction from wrapping when a zero byte sits in the first
    // four bytes. The outer one leaves the last byte of text zero, so the copy is terminated even
    // when it is cut.
    const std::size_t copied = std::min(textlength - std::min<std::size_t>(textlength, 4), sizeof(message.text) - 1);
    std::memcpy(message.text, data + 4, copied);
    // A zero byte that ends the packet has nothing behind it and counts as no attachment, which
    // both sides treat as a malformed handshake message.
    if (zero && std::size_t(zero - data) + 1 < length) {
        message.attachment = zero + 1;
        message.attachment_length = length - std::size_t(zero - data) - 1;
    }
    return message;
}

// The key's value, or null when the key is absent.
const char *Crypto_MessageValue(const crypto_message_t &message, const char *key, char *value, std::size_t size)
{
    return InfoString_GetValue(message.text, key, value, size);
}

// An absent key gives missing, but a key with a non-numeric value gives atoi's 0, so callers can
// tell absence apart only by choosing a value such as -1.
int Crypto_MessageInt(const crypto_message_t &message, const char *key, int missing)
{
    char value[32];
    return Crypto_MessageValue(message, key, value, sizeof(value)) ? std::atoi(value) : missing;
}

// The reply under construction: pieces are appended while they fit.
struct crypto_reply_t {
    char *data;
    std::size_t capacity;
    std::size_t length = 0;
};

// Appends the text with its terminating zero, because the receiver finds the binary attachment
// behind the first zero byte. "zgpk\cnt\3\id\1" has 15 characters and takes 16 bytes. A text that
// does not fit is left out whole.
[[gnu::format(printf, 2, 3)]] void Crypto_ReplyText(crypto_reply_t &reply, const char *fmt, ...)
{
    char text[2304];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    const std::size_t piece = n < 0 ? 0 : std::min<std::size_t>(std::size_t(n), sizeof(text) - 1) + 1;
    // The strict comparison leaves at least one byte free after each piece, so capacity minus
    // length stays positive for the next one.
    if (reply.capacity - reply.length > piece) {
        std::memcpy(reply.data + reply.length, text, piece);
        reply.length += piece;
    }
}

void Crypto_ReplyBytes(crypto_reply_t &reply, const char *bytes, std::size_t n)
{
    if (reply.capacity - reply.length > n) {
        std::memcpy(reply.data + reply.length, bytes, n);
        reply.length += n;
    }
}

// Hands the library the unused tail of the reply. The library writes the bytes it used back
// through the same size variable, and the Append functions add that to the length.
unsigned char *Crypto_ReplyRoom(crypto_reply_t &reply, std::size_t *room)
{
    *room = reply.capacity - reply.length;
    return reinterpret_cast<unsigned char *>(reply.data + reply.length);
}

// On entry *replylength is the reply's capacity, on return the text length without its terminator.
// The handlers count their pieces in crypto_reply_t and set *replylength last, so a refusal
// halfway through still finds the full capacity here and overwrites the partial reply.
void Crypto_SetReply(char *reply, std::size_t *replylength, const char *fmt, const char *text)
{
    const int n = std::snprintf(reply, *replylength, fmt, text);
    *replylength = n < 0 ? 0 : std::min<std::size_t>(std::size_t(n), *replylength ? *replylength - 1 : 0);
}

// A second call returns the existing handshake with its old library object and fields, so whoever
// starts an exchange must set the id, slots and next step again. Construction is needed after the
// allocation because the slot fields start at -1, not 0.
crypto_handshake_t *Crypto_MakeHandshake(crypto_t *crypto)
{
    if (!crypto->data) {
        crypto->data = static_cast<crypto_handshake_t *>(Mem_Alloc(zone_pool, nullptr, sizeof(crypto_handshake_t)));
        std::construct_at(crypto->data);
    }
    return crypto->data;
}

// A fresh exchange: no session key, no fingerprints.
void Crypto_ResetSession(crypto_t *crypto)
{
    // Crypto_MixSessionKey XORs into this array, so a leftover key would give the two sides
    // different results. The authenticated and use_aes fields are not touched here; the callers
    // set them.
    OPENSSL_cleanse(crypto->dhkey, sizeof(crypto->dhkey));
    crypto->client_idfp[0] = crypto->client_keyfp[0] = 0;
    crypto->server_idfp[0] = crypto->server_keyfp[0] = 0;
}

// The library object becomes a copy of the local slot's key; the failed
// operation's text, or null.
const char *Crypto_CopyKey(crypto_handshake_t *hs, int slot)
{
    if (!hs->blind && !(hs->blind = zg_blind_id_new()))
        return "zg_blind_id_new failed";
    const zg_blind_id_t *key = Crypto_LocalKey(slot);
    return key && zg_blind_id_copy(hs->blind, key) ? nullptr : "zg_blind_id_copy failed";
}

// First of four steps of a proof: the proving side starts, the verifying side answers with a
// challenge, the prover responds and the verifier checks. The server's proof travels in messages
// 1, 2 and 3, the client's in 0 or 4, then 5 and 6.
bool Crypto_AppendStart(crypto_reply_t &reply, crypto_handshake_t *hs)
{
    std::size_t room;
    unsigned char *out = Crypto_ReplyRoom(reply, &room);
    if (!zg_blind_id_authenticate_with_private_id_start(hs->blind, 1, 0, crypto_proofmessage,
                                                        sizeof(crypto_proofmessage), out, &room))
        return false;
    reply.length += room;
    return true;
}

// The verifying side's answer to a start message: the client calls it for message 1, the server
// for message 4, or for message 0 when only the client proves itself.
bool Crypto_AppendChallenge(crypto_reply_t &reply, crypto_handshake_t *hs, const char *in, std::size_t length)
{
    std::size_t room;
    int status = 0;
    unsigned char *out = Crypto_ReplyRoom(reply, &room);
    if (!zg_blind_id_authenticate_with_private_id_challenge(hs->blind, 1, 0, reinterpret_cast<const unsigned char *>(in),
                                                            length, out, &room, &status))
        return false;
    reply.length += room;
    return true;
}

// The proving side's answer to a challenge. It needs the same library object that made the start
// message, so no key may be copied between the two steps.
bool Crypto_AppendResponse(crypto_reply_t &reply, crypto_handshake_t *hs, const char *in, std::size_t length)
{
    std::size_t room;
    unsigned char *out = Crypto_ReplyRoom(reply, &room);
    if (!zg_blind_id_authenticate_with_private_id_response(hs->blind, reinterpret_cast<const unsigned char *>(in),
                                                           length, out, &room))
        return false;
    reply.length += room;
    return true;
}

// The last step of a proof, on the verifying side: the client runs it on message 3 and the server
// on message 6. Afterwards the object holds the peer's public ID, which Crypto_PublicIdFingerprint
// reads.
bool Crypto_Verify(crypto_handshake_t *hs, const char *in, std::size_t length, int *issigned)
{
    unsigned char message[ZG_BLIND_ID_MESSAGE_MAX];
    std::size_t messagesize = sizeof(message);
    return zg_blind_id_authenticate_with_private_id_verify(hs->blind, reinterpret_cast<const unsigned char *>(in),
                                                           length, message, &messagesize, issigned) != 0;
}

// XORs the exchange's key into the session key; the session starts zeroed,
// so the first exchange sets it.
bool Crypto_MixSessionKey(crypto_t *crypto)
{
    unsigned char key[ZG_BLIND_ID_SESSIONKEY_LENGTH];
    std::size_t size = sizeof(key);
    // The key must fill the whole buffer, or stray stack bytes would enter the session key. The
    // loop below writes that many bytes into dhkey, so ZG_BLIND_ID_SESSIONKEY_LENGTH must not
    // exceed its 16.
    if (!zg_blind_id_sessionkey_public_id(crypto->data->blind, key, &size) || size != sizeof(key))
        return false;
    for (std::size_t i = 0; i < sizeof(key); ++i)
        crypto->dhkey[i] ^= key[i];
    // The exchange key is wiped from the stack with OPENSSL_cleanse, which the compiler may not
    // drop as it could a plain memset.
    OPENSSL_cleanse(key, sizeof(key));
    return true;
}

bool Crypto_PublicIdFingerprint(crypto_handshake_t *hs, char (&out)[CRYPTO_FINGERPRINTSIZE])
{
    std::size_t size = sizeof(out);
    if (!zg_blind_id_fingerprint64_public_id(hs->blind, out, &size))
        return false;
    // The library returns a character count without a terminator. A 44-character fingerprint puts
    // the zero at index 44, the last byte of the array.
    out[std::min<std::size_t>(size, sizeof(out) - 1)] = 0;
    return true;
}

// The last local slot whose key fingerprint is fp, with a private ID when asked.
int Crypto_SlotForFingerprint(const char *fp, bool needprivate)
{
    int found = -1;
    for (int slot = 0; slot < CRYPTO_MAXKEYS; ++slot) {
        char keyfp[CRYPTO_FINGERPRINTSIZE], idfp[CRYPTO_FINGERPRINTSIZE];
        int issigned = 0;
        if (Crypto_GetLocalKeyInfo(slot, keyfp, sizeof(keyfp), idfp, sizeof(idfp), &issigned) == 1 &&
            !std::strcmp(keyfp, fp) && (!needprivate || idfp[0]))
            found = slot;
    }
    return found;
}

// The slot must be one already chosen, 0 to 15: any other leaves the arrays as they were, and some
// callers pass uninitialised ones.
void Crypto_SlotFingerprints(int slot, char (&keyfp)[CRYPTO_FINGERPRINTSIZE], char (&idfp)[CRYPTO_FINGERPRINTSIZE],
                             int *issigned)
{
    Crypto_GetLocalKeyInfo(slot, keyfp, sizeof(keyfp), idfp, sizeof(idfp), issigned);
}

// Brings a configured or received level into the range the decision tables cover: 7 counts as 3
// and -5 as 0.
int Crypto_ClampLevel(int level)
{
    return std::clamp(level, 0, 3);
}

// The id and step tests of a message against the handshake; false drops it.
bool Crypto_InSequence(const crypto_message_t &message, const crypto_handshake_t *hs, const char *cnt)
{
    const int id = Crypto_MessageInt(message, "id", -1);
    if (id >= 0 && id != hs->id) {
        Con_DevPrintf("Got zgpk\\id\\%d when expecting %d\n", id, hs->id);
        return false;
    }
    if (std::atoi(cnt) != hs->next_step) {
        Con_DevPrintf("Got zgpk\\cnt\\%s when expecting %d\n", cnt, hs->next_step);
        return false;
    }
    return true;
}

// A zero reply length together with CRYPTO_DISCARD means the packet is used up and nothing is sent
// back.
int Crypto_DropPacket(std::size_t *replylength)
{
    *replylength = 0;
    return CRYPTO_DISCARD;
}

// Server side.

// The budget for new handshakes; false refuses this message.
bool Crypto_ServerBudgetAllows(const crypto_message_t &message)
{
    const double now = host.realtime;
    if (crypto_servercpupercent.value > 0) {
        crypto_budget.allowed += crypto_servercpupercent.value * (now - crypto_budget.lastupdate) * 0.01;
        // A maximum of 0 means no cap, so credit then builds up for as long as the server is idle.
        if (crypto_servercpumaxtime.value)
            crypto_budget.allowed = std::min(crypto_budget.allowed, double(crypto_servercpumaxtime.value));
    } else if (crypto_servercpumaxtime.value > 0 && now != crypto_budget.lastupdate) {
        crypto_budget.allowed = crypto_servercpumaxtime.value;
    }
    // Moved forward on every call, refused messages included, so that no stretch of time is
    // credited twice.
    crypto_budget.lastupdate = now;
    char cnt[8];
    const bool newhandshake = Crypto_MessageValue(message, "cnt", cnt, sizeof(cnt)) && !std::strcmp(cnt, "0");
    // Only message 0 can be refused. Later messages pass even with a negative balance, so
    // handshakes already begun can finish; their cost is still charged.
    if (!newhandshake || crypto_budget.allowed >= 0)
        return true;
    if (now > crypto_budget.lastnotice + 5) {
        crypto_budget.lastnotice = now;
        Con_Printf("crypto: cannot perform requested crypto operations; denial service attack or "
                   "crypto_servercpupercent/crypto_servercpumaxtime are too low\n");
    }
    return false;
}

// Work is charged after it is done, so one handshake may overdraw the balance. With 5 ms left and
// 20 ms used it stands at -15 ms, and at 10 percent new handshakes wait about 150 ms.
void Crypto_ServerChargeBudget(double started)
{
    // Keeps a raw clock that stepped backwards from adding credit.
    const double used = std::max(0.0, System_RawTime() - started);
    if (crypto_servercpudebug.integer)
        Con_Printf("crypto: accumulator was %.1f ms, used %.1f ms for crypto, ", crypto_budget.allowed * 1000,
                   used * 1000);
    crypto_budget.allowed -= used;
    if (crypto_servercpudebug.integer)
        Con_Printf("is %.1f ms\n", crypto_budget.allowed * 1000);
}

// A library failure ends the server's exchange.
int Crypto_ServerLibraryFailure(crypto_t *crypto, char *reply, std::size_t *replylength, const char *operation)
{
    Crypto_FreeHandshake(crypto);
    Crypto_ServerReject(reply, replylength, operation, "Internal error");
    return CRYPTO_DISCARD;
}

// The AES decision on message 0; -1 with the reply set when the server refuses.
int Crypto_ServerDecideAES(const crypto_message_t &message, char *reply, std::size_t *replylength)
{
    const int server = Crypto_ClampLevel(crypto_aeslevel.integer);
    const int client = Crypto_ClampLevel(Crypto_MessageInt(message, "aeslevel", 0));
    switch (server) {
    case 0:
        if (client == 3) {
            Crypto_ServerReject(reply, replylength, crypto_plaintext_only, nullptr);
            return -1;
        }
        return 0;
    case 1: return client >= 2;
    case 2: return client >= 1;
    default:
        if (client == 0) {
            Crypto_ServerReject(reply, replylength, crypto_needs_aes, nullptr);
            return -1;
        }
        return 1;
    }
}

// Reached when crypto_aeslevel is 3 or more. The connect goes through only if this address has an
// authenticated pending session. The challenge is tested first, so an address without a valid one
// gets no reply at all.
int Crypto_ServerConnectNeedsCrypto(const crypto_message_t &connect, const netaddress_t *peer, char *reply,
                                    std::size_t *replylength)
{
    char challenge[NETCONN_CHALLENGELENGTH + 2];
    if (!Crypto_MessageValue(connect, "challenge", challenge, sizeof(challenge)))
        return CRYPTO_NOMATCH;
    // The lookup ties the challenge to the address it was given to, which shows that the sender
    // can receive packets there.
    if (!NetConn_FindChallenge(peer, challenge)) {
        Con_DevPrintf("missing challenge in connect\n");
        return Crypto_DropPacket(replylength);
    }
    const crypto_t *session = Crypto_FindPendingSession(peer);
    if (session && session->authenticated)
        return CRYPTO_NOMATCH;
    Crypto_ServerReject(reply, replylength,
                        "This server requires authentication and encryption to be supported by your client", nullptr);
    return CRYPTO_DISCARD;
}

// Handles message 0: the attachment holds the fingerprint of the key the server shall prove, that
// of the client's key, and, when the server does not prove itself, the client's start message. A
// side that does not prove sends an empty string.
int Crypto_ServerBegin(const crypto_message_t &message, const netaddress_t *peer, char *reply,
                       std::size_t *replylength)
{
    char challenge[NETCONN_CHALLENGELENGTH + 2];
    if (!Crypto_MessageValue(message, "challenge", challenge, sizeof(challenge))) {
        Con_DevPrintf("missing challenge in zgpk\\0\n");
        return Crypto_DropPacket(replylength);
    }
    if (!NetConn_FindChallenge(peer, challenge)) {
        Con_DevPrintf("invalid challenge in zgpk\\0\n");
        return Crypto_DropPacket(replylength);
    }
    // A refusal has already written its reject text and length, so the function returns without
    // touching them.
    const int aes = Crypto_ServerDecideAES(message, reply, replylength);
    if (aes < 0)
        return CRYPTO_DISCARD;
    const char *rest = message.attachment;
    std::size_t restlength = message.attachment_length;
    const char *serverfp = Crypto_NextString(&rest, &restlength);
    const char *clientfp = Crypto_NextString(&rest, &restlength);
    int serverslot = -1, clientslot = -1;
    // An empty fingerprint is a valid choice and leaves the slot at -1. A named key must exist
    // here, and for the server's proof its slot must also have a private ID.
    if (serverfp && *serverfp && (serverslot = Crypto_SlotForFingerprint(serverfp, true)) < 0) {
        Crypto_ServerReject(reply, replylength, "Invalid server key", nullptr);
        return CRYPTO_DISCARD;
    }
    if (clientfp && *clientfp && (clientslot = Crypto_SlotForFingerprint(clientfp, false)) < 0) {
        Crypto_ServerReject(reply, replylength, "Invalid client key", nullptr);
        return CRYPTO_DISCARD;
    }
    // Taken only after the challenge, level and key tests, because creating a session may push out
    // the one that has been unused longest.
    crypto_t *crypto = Crypto_PendingSessionForAddress(peer, true);
    crypto_handshake_t *hs = Crypto_MakeHandshake(crypto);
    hs->id = Crypto_MessageInt(message, "id", -1);
    hs->keyid_server = serverslot;
    hs->keyid_client = clientslot;
    Crypto_ResetSession(crypto);
    // A new message 0 from the same address cancels a session that was already authenticated in
    // this slot.
    crypto->authenticated = 0;
    crypto->use_aes = aes;
    crypto_reply_t out{reply, *replylength};
    // The server proves itself first when both sides have a key. The client's slot is then kept in
    // the handshake and used once message 2 has been answered.
    if (serverslot >= 0) {
        Crypto_SlotFingerprints(serverslot, crypto->server_keyfp, crypto->server_idfp, &crypto->server_issigned);
        if (const char *failed = Crypto_CopyKey(hs, serverslot))
            return Crypto_ServerLibraryFailure(crypto, reply, replylength, failed);
        Crypto_ReplyText(out, "zgpk\\cnt\\1\\id\\%d\\aes\\%d", hs->id, crypto->use_aes);
        if (!Crypto_AppendStart(out, hs))
            return Crypto_ServerLibraryFailure(crypto, reply, replylength,
                                               "zg_blind_id_authenticate_with_private_id_start failed");
        // The client's challenge comes next, in message 2.
        hs->next_step = 2;
    } else if (clientslot >= 0) {
        if (const char *failed = Crypto_CopyKey(hs, clientslot))
            return Crypto_ServerLibraryFailure(crypto, reply, replylength, failed);
        Crypto_ReplyText(out, "zgpk\\cnt\\5\\id\\%d\\aes\\%d", hs->id, crypto->use_aes);
        // The two strings have been taken off, so rest is the client's start message. It is null
        // when nothing followed them, and the length passed is then 0.
        if (!Crypto_AppendChallenge(out, hs, rest, rest ? restlength : 0))
            return Crypto_ServerLibraryFailure(crypto, reply, replylength,
                                               "zg_blind_id_authenticate_with_private_id_challenge failed");
        hs->next_step = 6;
    } else {
        // Neither side named a key, so the handshake made above is released before the refusal.
        Crypto_FreeHandshake(crypto);
        Crypto_ServerReject(reply, replylength, "Missing client and server key", nullptr);
        return CRYPTO_DISCARD;
    }
    *replylength = out.length;
    return CRYPTO_DISCARD;
}

// Looks the session up without creating one, so messages 2, 4 and 6 from an address that never
// sent a valid message 0 take no slot.
int Crypto_ServerContinue(const crypto_message_t &message, const char *cnt, const netaddress_t *peer, char *reply,
                          std::size_t *replylength)
{
    crypto_t *crypto = Crypto_PendingSessionForAddress(peer, false);
    if (!crypto || !crypto->data)
        return CRYPTO_NOMATCH;
    crypto_handshake_t *hs = crypto->data;
    if (!Crypto_InSequence(message, hs, cnt))
        return Crypto_DropPacket(replylength);
    crypto_reply_t out{reply, *replylength};
    switch (hs->next_step) {
    // Answers the client's challenge with message 3, which completes the server's proof.
    case 2:
        Crypto_ReplyText(out, "zgpk\\cnt\\3\\id\\%d", hs->id);
        if (!Crypto_AppendResponse(out, hs, message.attachment, message.attachment_length))
            return Crypto_ServerLibraryFailure(crypto, reply, replylength,
                                               "zg_blind_id_authenticate_with_private_id_response failed");
        // Must run before Crypto_CopyKey below, which replaces the object that still holds this
        // exchange's session key.
        if (!Crypto_MixSessionKey(crypto))
            return Crypto_ServerLibraryFailure(crypto, reply, replylength, "zg_blind_id_sessionkey_public_id failed");
        // Without a client key the handshake ends here. The handshake object stays, so that the
        // client's later connect still finds the session.
        if (hs->keyid_client < 0) {
            crypto->authenticated = 1;
            hs->next_step = 0;
        } else {
            if (const char *failed = Crypto_CopyKey(hs, hs->keyid_client))
                return Crypto_ServerLibraryFailure(crypto, reply, replylength, failed);
            hs->next_step = 4;
        }
        break;
    // The client's start message arrives; the object was loaded with the client's key at the end
    // of step 2. This message 5 carries no aes value because message 1 already did.
    case 4:
        Crypto_ReplyText(out, "zgpk\\cnt\\5\\id\\%d", hs->id);
        if (!Crypto_AppendChallenge(out, hs, message.attachment, message.attachment_length))
            return Crypto_ServerLibraryFailure(crypto, reply, replylength,
                                               "zg_blind_id_authenticate_with_private_id_challenge failed");
        hs->next_step = 6;
        break;
    // Step 6. The caller passes only the texts 2, 4 and 6 and the sequence test ties them to
    // next_step, so no other step gets here.
    default: {
        int issigned = 0;
        if (!Crypto_Verify(hs, message.attachment, message.attachment_length, &issigned)) {
            Crypto_FreeHandshake(crypto);
            Crypto_ServerReject(reply, replylength,
                                "zg_blind_id_authenticate_with_private_id_verify failed (authentication error)",
                                "Authentication error");
            return CRYPTO_DISCARD;
        }
        char idfp[CRYPTO_FINGERPRINTSIZE];
        int unused = 0;
        // Only the key's fingerprint is wanted from the slot. Its ID is this machine's own; the
        // client's ID is read from the verified exchange below.
        Crypto_SlotFingerprints(hs->keyid_client, crypto->client_keyfp, idfp, &unused);
        crypto->client_issigned = issigned;
        if (!Crypto_PublicIdFingerprint(hs, crypto->client_idfp))
            return Crypto_ServerLibraryFailure(crypto, reply, replylength,
                                               "zg_blind_id_fingerprint64_public_id failed");
        if (!Crypto_MixSessionKey(crypto))
            return Crypto_ServerLibraryFailure(crypto, reply, replylength, "zg_blind_id_sessionkey_public_id failed");
        crypto->authenticated = 1;
        hs->next_step = 0;
        // The reply becomes these 10 characters without a terminator, so the buffer must have room
        // for them.
        std::memcpy(reply, "challenge ", 10);
        *replylength = 10;
        return CRYPTO_MATCH;
    }
    }
    *replylength = out.length;
    return CRYPTO_DISCARD;
}

// Deals with "connect" and "zgpk" packets and leaves others to the caller through CRYPTO_NOMATCH.
int Crypto_ServerHandle(const char *data, std::size_t length, char *reply, std::size_t *replylength,
                        const netaddress_t *peer, const crypto_message_t &message)
{
    if (std::string_view(data, length).starts_with("connect\\") && length >= 9) {
        // Below level 3 the server also takes unauthenticated players, so the connect needs no
        // test here.
        if (crypto_aeslevel.integer < 3)
            return CRYPTO_NOMATCH;
        crypto_message_t connect;
        // The copy starts at the backslash behind "connect", the same form Crypto_SplitMessage
        // gives a handshake's info string.
        std::memcpy(connect.text, data + 7, std::min(length - 7, sizeof(connect.text) - 1));
        connect.text[sizeof(connect.text) - 1] = 0;
        return Crypto_ServerConnectNeedsCrypto(connect, peer, reply, replylength);
    }
    if (length < 6 || !std::string_view(data, length).starts_with("zgpk\\"))
        return CRYPTO_NOMATCH;
    // With sv_public below -2 handshakes are answered for loopback addresses only.
    if (sv_public.integer < -2 && NetSock_AddressGetType(peer) != NETADDRESSTYPE_LOOP)
        return CRYPTO_NOMATCH;
    char cnt[16];
    if (!Crypto_MessageValue(message, "cnt", cnt, sizeof(cnt))) {
        Con_DevPrintf("missing cnt in zgpk\n");
        return Crypto_DropPacket(replylength);
    }
    // Messages 0, 2, 4 and 6 all carry binary data, so this test lets the steps below use the
    // attachment without a null check.
    if (!message.attachment) {
        Con_DevPrintf("missing appended data in zgpk\n");
        return Crypto_DropPacket(replylength);
    }
    if (!std::strcmp(cnt, "0"))
        return Crypto_ServerBegin(message, peer, reply, replylength);
    if (!std::strcmp(cnt, "2") || !std::strcmp(cnt, "4") || !std::strcmp(cnt, "6"))
        return Crypto_ServerContinue(message, cnt, peer, reply, replylength);
    return CRYPTO_NOMATCH;
}

// Client side.

// The client's checks of the server's aes value; false with the reply set.
bool Crypto_ClientAcceptAES(const crypto_message_t &message, crypto_handshake_t *hs, bool cached, char *reply,
                            std::size_t *replylength)
{
    const int aes = Crypto_MessageInt(message, "aes", 0);
    const int level = crypto_aeslevel.integer;
    if (!cached || aes) {
        if (aes && level <= 0) {
            Crypto_ClientReject(reply, replylength, "Server insists on encryption too hard");
            return false;
        }
    } else if (hs->wanted_serverid_aes) {
        Crypto_ClientReject(reply, replylength,
                            "Stored host key requires encryption, but server did not enable encryption");
        return false;
    }
    if (!aes && level >= 3) {
        Crypto_ClientReject(reply, replylength, "Server insists on plaintext too hard");
        return false;
    }
    cls.crypto.use_aes = aes != 0;
    return true;
}

// The refusal a plain connection gets: a cached host's text, the level-3
// text, or none (0: connect in plain text).
int Crypto_ClientRefusePlain(bool cached, const char *cachedtext, char *reply, std::size_t *replylength)
{
    if (cached) {
        Crypto_ClientReject(reply, replylength, cachedtext);
        return CRYPTO_REPLACE;
    }
    if (crypto_aeslevel.integer >= 3) {
        Crypto_ClientReject(reply, replylength, crypto_plaintext_only);
        return CRYPTO_REPLACE;
    }
    return CRYPTO_NOMATCH;
}

// Unlike the server's version, this one puts the operation's name into the reply, because the
// reader is the local user.
int Crypto_ClientLibraryFailure(char *reply, std::size_t *replylength, const char *operation)
{
    Crypto_FreeHandshake(&cls.crypto);
    Crypto_ClientReject(reply, replylength, operation);
    return CRYPTO_REPLACE;
}

// NetSock_AddressCompare gives zero for equal addresses. With net_sourceaddresscheck at 0, packets
// from other addresses are let through as well.
bool Crypto_ClientFromTarget(const netaddress_t *peer, const char *what, std::size_t *replylength)
{
    if (net_sourceaddresscheck.integer && NetSock_AddressCompare(peer, &cls.connect_address)) {
        Con_DevPrintf("%s message from wrong server\n", what);
        *replylength = 0;
        return false;
    }
    return true;
}

// The fingerprint list of the challenge's attachment: the last "vlen" block
// tagged "zgpk".
bool Crypto_FindFingerprintList(const char *data, std::size_t length, const char **list, std::size_t *listlength)
{
    bool found = false;
    while (length >= 8) {
        const auto *p = reinterpret_cast<const unsigned char *>(data);
        // The length is held in 64 bits so that adding 4 or 12 to the largest 32-bit value cannot
        // wrap and pass the size test.
        const std::uint64_t blocklength = std::uint64_t(p[4]) | std::uint64_t(p[5]) << 8 |
                                          std::uint64_t(p[6]) << 16 | std::uint64_t(p[7]) << 24;
        if (!std::memcmp(data, "vlen", 4) && length - 8 >= blocklength + 4) {
            if (!std::memcmp(data + 8, "zgpk", 4)) {
                *list = data + 12;
                *listlength = std::size_t(blocklength);
                found = true;
            }
            data += 12 + blocklength;
            length -= std::size_t(12 + blocklength);
        } else {
            // Anything that is not a complete block is skipped 8 bytes at a time, so a later block
            // is found only if these steps land on its start.
            data += 8;
            length -= 8;
        }
    }
    return found;
}

struct crypto_hostentry_t {
    bool cached = false;
    int keyslot = -1;
    char idfp[CRYPTO_FINGERPRINTSIZE] = {};
    int aeslevel = 0;
    int issigned = 0;
};

// A host that is not cached gives the default entry: slot -1, an empty ID and level 0. Whatever
// the lookup may have written is thrown away.
crypto_hostentry_t Crypto_TargetHostKey()
{
    crypto_hostentry_t entry;
    entry.cached = Crypto_LookupHostKey(&cls.connect_address, &entry.keyslot, nullptr, 0, entry.idfp,
                                        sizeof(entry.idfp), &entry.aeslevel, &entry.issigned) != 0;
    if (!entry.cached)
        entry = {};
    return entry;
}

// Walks the list for the slots that prove each side.
void Crypto_ChooseSlots(const char *list, std::size_t length, const crypto_hostentry_t &host, int *serverslot,
                        int *clientslot)
{
    bool firstsection = true;
    while (const char *fp = Crypto_NextString(&list, &length)) {
        if (!*fp) {
            // The second section matters only while no client slot has been found, and a second
            // empty string ends the list.
            if (!firstsection || *clientslot >= 0)
                return;
            firstsection = false;
            continue;
        }
        for (int slot = 0; slot < CRYPTO_MAXKEYS; ++slot) {
            char keyfp[CRYPTO_FINGERPRINTSIZE], idfp[CRYPTO_FINGERPRINTSIZE];
            int issigned = 0;
            if (Crypto_GetLocalKeyInfo(slot, keyfp, sizeof(keyfp), idfp, sizeof(idfp), &issigned) != 1 ||
                std::strcmp(keyfp, fp))
                continue;
            // The client can prove itself only with a key for which it holds a private ID.
            if (idfp[0])
                *clientslot = slot;
            // For a cached host, only the key it was stored with will do; another key in the list
            // leaves the server slot at -1, and the connection is then refused.
            if (firstsection && (!host.cached || slot == host.keyslot))
                *serverslot = slot;
        }
    }
}

// Reads the server's offer, picks who proves with which key, and answers with message 0. Without
// an offer, or without a common key, the choice is between a refusal and a plain connection.
int Crypto_ClientChallenge(const char *data, std::size_t length, char *reply, std::size_t *replylength)
{
    const crypto_hostentry_t host = Crypto_TargetHostKey();
    // Cleared before any exit, so a result left from an earlier exchange cannot count for this
    // one.
    cls.crypto.authenticated = 0;
    const char *zero = static_cast<const char *>(std::memchr(data, 0, length));
    if (!zero || std::size_t(zero - data) + 1 >= length)
        return Crypto_ClientRefusePlain(host.cached, crypto_unauthenticated_hostkey, reply, replylength);
    const char *list = nullptr;
    std::size_t listlength = 0;
    if (!Crypto_FindFingerprintList(zero + 1, length - std::size_t(zero - data) - 1, &list, &listlength))
        return Crypto_ClientRefusePlain(
            host.cached, "Server tried an unauthenticated connection even though authentication is required", reply,
            replylength);
    int serverslot = -1, clientslot = -1;
    Crypto_ChooseSlots(list, listlength, host, &serverslot, &clientslot);
    // A cached host has to prove itself again with its stored key; falling back to a client-only
    // proof would skip the check of its identity.
    if (host.cached && serverslot < 0) {
        Crypto_ClientReject(reply, replylength, "Server CA does not match stored host key, refusing to connect");
        return CRYPTO_REPLACE;
    }
    if (serverslot < 0 && clientslot < 0) {
        if (host.cached && host.aeslevel >= 3) {
            Crypto_ClientReject(reply, replylength, "Server insists on encryption, but neither can authenticate to the other");
            return CRYPTO_REPLACE;
        }
        return Crypto_ClientRefusePlain(false, nullptr, reply, replylength);
    }
    crypto_t *crypto = &cls.crypto;
    crypto_handshake_t *hs = Crypto_MakeHandshake(crypto);
    // Each answered challenge gets a new number, so replies that still belong to an earlier
    // exchange fail the id test in Crypto_InSequence.
    hs->id = ++crypto_client_handshakes;
    hs->keyid_server = serverslot;
    hs->keyid_client = clientslot;
    Crypto_ResetSession(crypto);
    // The text lies between the ten characters of "challenge " and the zero byte. The caller has
    // checked that prefix, so the zero byte is at offset 10 or later and the subtraction cannot
    // wrap.
    const std::size_t challengelength = std::min(std::size_t(zero - data) - 10, sizeof(hs->challenge) - 1);
    std::memcpy(hs->challenge, data + 10, challengelength);
    hs->challenge[challengelength] = 0;
    // Empty for a host that is not cached, which turns off the ID comparison in
    // Crypto_ClientServerProved.
    std::memcpy(hs->wanted_serverid_fp, host.idfp, sizeof(hs->wanted_serverid_fp));
    hs->wanted_serverid_signed = host.issigned;
    hs->wanted_serverid_aes = 0;
    if (host.cached) {
        // The client's view of the table in Crypto_ServerDecideAES, with the stored host level in
        // the server's place. It foretells the server's choice, so that an unexpected aes value of
        // 0 can be refused later. Own level 1 with host level 2 expects encryption; 1 with 1 does
        // not.
        switch (Crypto_ClampLevel(crypto_aeslevel.integer)) {
        case 0:
            if (host.aeslevel >= 3) {
                Crypto_ClientReject(reply, replylength, crypto_plaintext_only);
                return CRYPTO_REPLACE;
            }
            break;
        case 1: hs->wanted_serverid_aes = host.aeslevel >= 2; break;
        case 2: hs->wanted_serverid_aes = host.aeslevel >= 1; break;
        default:
            if (host.aeslevel < 1) {
                Crypto_ClientReject(reply, replylength, crypto_needs_aes);
                return CRYPTO_REPLACE;
            }
            hs->wanted_serverid_aes = 1;
            break;
        }
    }
    crypto_reply_t out{reply, *replylength};
    // The level is sent as configured, and the server clamps it. Sending the challenge back shows
    // that this client received it.
    Crypto_ReplyText(out, "zgpk\\cnt\\0\\id\\%d\\aeslevel\\%d\\challenge\\%s", hs->id, crypto_aeslevel.integer,
                     hs->challenge);
    char serverkeyfp[CRYPTO_FINGERPRINTSIZE] = {}, idfp[CRYPTO_FINGERPRINTSIZE];
    int unused = 0;
    if (serverslot >= 0)
        Crypto_SlotFingerprints(serverslot, serverkeyfp, idfp, &unused);
    if (clientslot >= 0)
        Crypto_SlotFingerprints(clientslot, crypto->client_keyfp, crypto->client_idfp, &crypto->client_issigned);
    // Crypto_ServerBegin reads the two strings in this order. Both are sent with their zero byte
    // even when empty, or the server would take the second for the first.
    Crypto_ReplyBytes(out, serverkeyfp, std::strlen(serverkeyfp) + 1);
    Crypto_ReplyBytes(out, crypto->client_keyfp, std::strlen(crypto->client_keyfp) + 1);
    if (serverslot >= 0) {
        if (const char *failed = Crypto_CopyKey(hs, serverslot))
            return Crypto_ClientLibraryFailure(reply, replylength, failed);
        // The server proves itself first, so the client's own start message waits until message 4.
        hs->next_step = 1;
    } else {
        if (const char *failed = Crypto_CopyKey(hs, clientslot))
            return Crypto_ClientLibraryFailure(reply, replylength, failed);
        // With only the client proving, its start message follows the two strings at once, and the
        // server's next message is number 5.
        if (!Crypto_AppendStart(out, hs))
            return Crypto_ClientLibraryFailure(reply, replylength,
                                               "zg_blind_id_authenticate_with_private_id_start failed");
        hs->next_step = 5;
    }
    *replylength = out.length;
    return CRYPTO_DISCARD;
}

// A refusal while handling messages 1, 3 and 5 also ends the exchange.
int Crypto_ClientRefuse(char *reply, std::size_t *replylength, const char *text)
{
    Crypto_FreeHandshake(&cls.crypto);
    Crypto_ClientReject(reply, replylength, text);
    return CRYPTO_REPLACE;
}

// Handles message 3: verifies the server's proof, compares signature and ID with the stored host
// key, mixes the session key and stores the host key. Then it either finishes or starts the
// client's own proof.
int Crypto_ClientServerProved(const crypto_message_t &message, crypto_handshake_t *hs, char *reply,
                              std::size_t *replylength)
{
    crypto_t *crypto = &cls.crypto;
    int issigned = 0;
    if (!Crypto_Verify(hs, message.attachment, message.attachment_length, &issigned))
        return Crypto_ClientLibraryFailure(reply, replylength,
                                           "zg_blind_id_authenticate_with_private_id_verify failed (server authentication error)");
    char idfp[CRYPTO_FINGERPRINTSIZE];
    int unused = 0;
    Crypto_SlotFingerprints(hs->keyid_server, crypto->server_keyfp, idfp, &unused);
    if (!issigned && hs->wanted_serverid_signed)
        return Crypto_ClientRefuse(reply, replylength,
                                   "Stored host key requires a valid signature, but server did not provide any");
    crypto->server_issigned = issigned;
    if (!Crypto_PublicIdFingerprint(hs, crypto->server_idfp))
        return Crypto_ClientLibraryFailure(reply, replylength, "zg_blind_id_fingerprint64_public_id failed");
    // A valid proof shows just that the peer owns some ID under this key; the comparison makes
    // sure it is the same ID as before.
    if (hs->wanted_serverid_fp[0] && std::strcmp(hs->wanted_serverid_fp, crypto->server_idfp))
        return Crypto_ClientRefuse(reply, replylength, "Server ID does not match stored host key, refusing to connect");
    if (!Crypto_MixSessionKey(crypto))
        return Crypto_ClientLibraryFailure(reply, replylength, "zg_blind_id_sessionkey_public_id failed");
    char hostkey[256];
    // An encrypted session with an unsigned ID gives "1 ID@~KEY", and a plain one with a signed ID
    // "0 ID@KEY". Two 44-character fingerprints need 93 bytes at most, terminator included.
    std::snprintf(hostkey, sizeof(hostkey), "%d %s@%s%s", crypto->use_aes ? 1 : 0, crypto->server_idfp,
                  issigned ? "" : "~", crypto->server_keyfp);
    // Stored only after the proof and the comparisons have passed, so a refused server does not
    // get its key recorded here.
    Crypto_StoreHostKey(&cls.connect_address, hostkey, 0);
    // This client has no key of its own to prove, so the exchange ends and the reply becomes the
    // 10 characters of "challenge ".
    if (hs->keyid_client < 0) {
        crypto->authenticated = 1;
        hs->next_step = 0;
        std::memcpy(reply, "challenge ", 10);
        *replylength = 10;
        return CRYPTO_REPLACE;
    }
    crypto_reply_t out{reply, *replylength};
    Crypto_ReplyText(out, "zgpk\\cnt\\4\\id\\%d", hs->id);
    // Replaces the server's exchange with this client's key. The session key was mixed in above,
    // while the object still held it.
    if (const char *failed = Crypto_CopyKey(hs, hs->keyid_client))
        return Crypto_ClientLibraryFailure(reply, replylength, failed);
    if (!Crypto_AppendStart(out, hs))
        return Crypto_ClientLibraryFailure(reply, replylength, "zg_blind_id_authenticate_with_private_id_start failed");
    hs->next_step = 5;
    *replylength = out.length;
    return CRYPTO_DISCARD;
}

// Handles messages 1, 3 and 5. A message without cnt or attachment is refused aloud, but one that
// is out of sequence or has no handshake is dropped quietly, because late and repeated packets are
// normal.
int Crypto_ClientMessage(const crypto_message_t &message, char *reply, std::size_t *replylength)
{
    char cnt[16];
    if (!Crypto_MessageValue(message, "cnt", cnt, sizeof(cnt))) {
        Crypto_ClientReject(reply, replylength, "zgpk\\ message without cnt");
        return CRYPTO_REPLACE;
    }
    if (!message.attachment) {
        Crypto_ClientReject(reply, replylength, "zgpk\\ message without attachment");
        return CRYPTO_REPLACE;
    }
    crypto_handshake_t *hs = cls.crypto.data;
    if (!hs || !Crypto_InSequence(message, hs, cnt))
        return Crypto_DropPacket(replylength);
    const int step = std::atoi(cnt);
    // Puts the connect attempt's next send at least one second away while the handshake is moving;
    // a later time already set is kept.
    if (step == 1 || step == 3 || step == 5)
        cls.connect_next_send_time = std::max(cls.connect_next_send_time, host.realtime + 1);
    const bool cached = Crypto_TargetHostKey().cached;
    crypto_reply_t out{reply, *replylength};
    switch (step) {
    // Message 1 carries the server's aes choice, which has to be accepted before the client spends
    // work on a challenge.
    case 1:
        if (!Crypto_ClientAcceptAES(message, hs, cached, reply, replylength)) {
            Crypto_FreeHandshake(&cls.crypto);
            return CRYPTO_REPLACE;
        }
        Crypto_ReplyText(out, "zgpk\\cnt\\2\\id\\%d", hs->id);
        if (!Crypto_AppendChallenge(out, hs, message.attachment, message.attachment_length))
            return Crypto_ClientLibraryFailure(reply, replylength,
                                               "zg_blind_id_authenticate_with_private_id_challenge failed");
        hs->next_step = 3;
        break;
    case 3: return Crypto_ClientServerProved(message, hs, reply, replylength);
    case 5:
        // When the server did not prove itself there was no message 1, so the aes value comes with
        // message 5 and is checked here.
        if (hs->keyid_server < 0 && !Crypto_ClientAcceptAES(message, hs, cached, reply, replylength)) {
            Crypto_FreeHandshake(&cls.crypto);
            return CRYPTO_REPLACE;
        }
        Crypto_ReplyText(out, "zgpk\\cnt\\6\\id\\%d", hs->id);
        if (!Crypto_AppendResponse(out, hs, message.attachment, message.attachment_length))
            return Crypto_ClientLibraryFailure(reply, replylength,
                                               "zg_blind_id_authenticate_with_private_id_response failed");
        // The response is made first, since both calls use the exchange object. If the server
        // proved itself too, this is the second key XORed into the session key.
        if (!Crypto_MixSessionKey(&cls.crypto))
            return Crypto_ClientLibraryFailure(reply, replylength, "zg_blind_id_sessionkey_public_id failed");
        // Set while message 6 is being built; the server reaches its own verdict when that message
        // arrives.
        cls.crypto.authenticated = 1;
        hs->next_step = 0;
        break;
    // Reached when the handshake is finished and next_step is 0: a cnt of 0, or one that is no
    // number, then passes the sequence test.
    default:
        Con_DevPrintf("Got unknown zg_blind_id message from server\n");
        return Crypto_DropPacket(replylength);
    }
    *replylength = out.length;
    return CRYPTO_DISCARD;
}

// An unauthenticated acceptance: refused when the target's key is cached or
// this client requires encryption.
int Crypto_ClientPlainAccept(char *reply, std::size_t *replylength)
{
    return Crypto_ClientRefusePlain(Crypto_TargetHostKey().cached, crypto_unauthenticated_hostkey, reply, replylength);
}

// The host key of an info string from a reply this client asked for.
void Crypto_ClientStoreReplyKey(std::string_view info, const netaddress_t *peer)
{
    const netaddress_t *target = cls.connect_trying ? &cls.connect_address : nullptr;
    if (!Crypto_HostKeyReplyQueried(peer, target, ServerList_QueriedAddresses()))
        return;
    char text[2048];
    const std::size_t n = std::min(info.size(), sizeof(text) - 1);
    std::memcpy(text, info.data(), n);
    text[n] = 0;
    char keylist[CRYPTO_KEYLISTSIZE];
    if (InfoString_GetValue(text, "zg_blind_id", keylist, sizeof(keylist)))
        Crypto_StoreHostKey(peer, keylist, 1);
}

} // namespace

// Pending sessions.

crypto_t *Crypto_PendingSessionForAddress(const netaddress_t *peer, bool create)
{
    crypto_pending_session_t *oldest = &crypto_pending[0];
    for (crypto_pending_session_t &slot : crypto_pending) {
        if (!NetSock_AddressCompare(peer, &slot.address) && slot.address.type != NETADDRESSTYPE_NONE) {
            if (!create && !slot.crypto.data)
                return nullptr;
            // Each successful lookup renews the slot, so an exchange in progress is not the next
            // to be replaced.
            slot.lastuse = host.realtime;
            return &slot.crypto;
        }
        if (slot.lastuse < oldest->lastuse)
            oldest = &slot;
    }
    if (!create)
        return nullptr;
    // Frees only the previous peer's handshake. Its session key and fingerprints remain until
    // Crypto_ServerBegin resets the session, so a new caller has to do the same.
    Crypto_FreeHandshake(&oldest->crypto);
    oldest->address = *peer;
    oldest->lastuse = host.realtime;
    return &oldest->crypto;
}

crypto_t *Crypto_FindPendingSession(const netaddress_t *peer)
{
    return Crypto_PendingSessionForAddress(peer, false);
}

// Moves an authenticated session into a connection and empties the source, so the key ends up in
// one place. On failure the target is left empty and unauthenticated. In both cases the target's
// old cipher contexts are freed first, since overwriting the structure would lose their pointers.
int Crypto_TakeSession(crypto_t *target, crypto_t *source)
{
    Crypto_FreeCiphers(target);
    if (!source || !source->authenticated) {
        Con_Printf("Passed an invalid crypto connect instance\n");
        OPENSSL_cleanse(target, sizeof(*target));
        *target = {};
        return 0;
    }
    // Done before the copy, so that the target receives a null handshake pointer and the two
    // structures never share one.
    Crypto_FreeHandshake(source);
    *target = *source;
    OPENSSL_cleanse(source, sizeof(*source));
    *source = {};
    // Comes after the copy, as the contexts belong to the session that has just moved in.
    Crypto_MakeCiphers(target);
    return 1;
}

// The library object has to go first, because wiping the structure also erases the pointer to it.
// The session key and the authenticated flag in crypto_t stay, so a finished session survives this
// call.
void Crypto_FreeHandshake(crypto_t *crypto)
{
    if (!crypto->data)
        return;
    if (crypto->data->blind)
        zg_blind_id_free(crypto->data->blind);
    OPENSSL_cleanse(crypto->data, sizeof(*crypto->data));
    Mem_Free(crypto->data);
    crypto->data = nullptr;
}

// The handshake is freed before the wipe, which would otherwise lose its pointer.
void Crypto_ClientBeginAttempt()
{
    Crypto_FreeHandshake(&cls.crypto);
    OPENSSL_cleanse(&cls.crypto, sizeof(cls.crypto));
    cls.crypto = {};
}

// Stays true after the last message as well, until the handshake is freed.
bool Crypto_ClientHandshakeBegun()
{
    return cls.crypto.data != nullptr;
}

// Resetting each slot also clears its address, so no old peer matches afterwards. The budget
// returns to its defaults, which lets the refusal notice print again at once.
void Crypto_ShutdownHandshakes()
{
    for (crypto_pending_session_t &slot : crypto_pending) {
        Crypto_FreeHandshake(&slot.crypto);
        slot = {};
    }
    Crypto_FreeHandshake(&cls.crypto);
    crypto_budget = {};
}

namespace {

// A fingerprint cut to the shortest unique length, "-" when empty.
struct crypto_shortfp_t {
    int precision;
    const char *text;
};

// The precision limits how much "%.*s" prints. With a prefix length of 7, the first 7 characters
// of the fingerprint appear.
crypto_shortfp_t Crypto_ShortFingerprint(const char *fp)
{
    return *fp ? crypto_shortfp_t{crypto_fingerprint_prefix_length, fp} : crypto_shortfp_t{1, "-"};
}

// The mark means that the key did not sign the ID. Without a key there is nothing to mark.
const char *Crypto_UnsignedMark(const char *keyfp, int issigned)
{
    return keyfp[0] && !issigned ? "~" : "";
}

} // namespace

void Crypto_PrintConnection(const crypto_t *session, const char *address, bool serverside)
{
    const char *peeridfp = serverside ? session->client_idfp : session->server_idfp;
    const char *peerkeyfp = serverside ? session->client_keyfp : session->server_keyfp;
    const int peersigned = serverside ? session->client_issigned : session->server_issigned;
    const char *myidfp = serverside ? session->server_idfp : session->client_idfp;
    const char *mykeyfp = serverside ? session->server_keyfp : session->client_keyfp;
    const int mysigned = serverside ? session->server_issigned : session->client_issigned;
    const crypto_shortfp_t peerkey = Crypto_ShortFingerprint(peerkeyfp);
    const crypto_shortfp_t myid = Crypto_ShortFingerprint(myidfp);
    const crypto_shortfp_t mykey = Crypto_ShortFingerprint(mykeyfp);
    Con_Printf("%s connection to %s %s: %s is %s@%s%.*s, I am %.*s@%s%.*s\n",
               session->use_aes ? "Encrypted" : "Authenticated", address,
               serverside ? "is being established" : "has been established", serverside ? "client" : "server",
               peeridfp[0] ? peeridfp : "-", Crypto_UnsignedMark(peerkeyfp, peersigned), peerkey.precision,
               peerkey.text, myid.precision, myid.text, Crypto_UnsignedMark(mykeyfp, mysigned), mykey.precision,
               mykey.text);
}

// The log always gets the detailed text. The client gets sent when it is given and logged
// otherwise, and an empty text sends no reply.
void Crypto_ServerReject(char *reply, std::size_t *replylength, const char *logged, const char *sent)
{
    Con_DevPrintf("rejecting client: %s\n", logged);
    const char *text = sent ? sent : logged;
    if (*text)
        Crypto_SetReply(reply, replylength, "reject %s", text);
    else
        *replylength = 0;
}

void Crypto_ClientReject(char *reply, std::size_t *replylength, const char *text)
{
    Crypto_SetReply(reply, replylength, "reject %s", text);
}

// Returns the next zero-terminated string and moves past it. From "ab", zero, "c", zero (5 bytes)
// it gives "ab" with 2 bytes left, then "c" with none, then null. An empty string is returned as
// such, which is how callers see the section divider. A tail without a zero byte ends the list and
// is not returned.
const char *Crypto_NextString(const char **data, std::size_t *length)
{
    if (!*data || !*length) {
        *data = nullptr;
        return nullptr;
    }
    const char *text = *data;
    const char *zero = static_cast<const char *>(std::memchr(text, 0, *length));
    if (!zero) {
        *data = nullptr;
        *length = 0;
        return nullptr;
    }
    const std::size_t used = std::size_t(zero - text) + 1;
    *length -= used;
    *data = *length ? zero + 1 : nullptr;
    return text;
}

// Wraps Crypto_ServerHandle with the CPU budget. Only "zgpk" packets are budgeted, and only while
// one of the two limits is above zero. The whole handling is charged, including messages that end
// in a refusal.
int Crypto_ServerParsePacket(const char *data, std::size_t length, char *reply, std::size_t *replylength,
                             const netaddress_t *peer)
{
    const bool handshake = length >= 6 && std::string_view(data, length).starts_with("zgpk\\");
    const crypto_message_t message = handshake ? Crypto_SplitMessage(data, length) : crypto_message_t{};
    const bool budgeted = handshake && (crypto_servercpupercent.value > 0 || crypto_servercpumaxtime.value > 0);
    if (budgeted && !Crypto_ServerBudgetAllows(message))
        return Crypto_DropPacket(replylength);
    const double started = System_RawTime();
    const int result = Crypto_ServerHandle(data, length, reply, replylength, peer, message);
    if (budgeted)
        Crypto_ServerChargeBudget(started);
    return result;
}

// Sorts the packets a client receives. Plain acceptances are stopped when encryption or a known
// host forbids them, info and status replies may supply a host key, and challenges and handshake
// messages drive the exchange. The latter two count only during a connection attempt.
int Crypto_ClientParsePacket(const char *data, std::size_t length, char *reply, std::size_t *replylength,
                             const netaddress_t *peer)
{
    if (!length)
        return CRYPTO_NOMATCH;
    const bool connecting = cls.connect_trying != 0;
    // An authenticated session lets the acceptance through; otherwise it is an offer of a plain
    // connection and has to pass the checks for one.
    if (connecting && length == 6 && !std::memcmp(data, "accept", 6))
        return cls.crypto.authenticated ? CRYPTO_NOMATCH : Crypto_ClientPlainAccept(reply, replylength);
    if (connecting && data[0] == 'j')
        return Crypto_ClientPlainAccept(reply, replylength);
    if (length >= 5) {
        const auto *p = reinterpret_cast<const unsigned char *>(data);
        const std::uint32_t word = std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
                                   std::uint32_t(p[3]);
        // The first four bytes, highest first, must be 0x80000000 plus the packet's own length: a
        // 9-byte packet starts with 80 00 00 09.
        if (word == 0x80000000u + length) {
            if (p[4] >= 0x83 && p[4] <= 0x85)
                return CRYPTO_NOMATCH;
            // Once this attempt's handshake began, a classic accept would
            // connect in plain text beside it.
            if (connecting && p[4] == CCREP_ACCEPT && cls.crypto.data)
                return Crypto_DropPacket(replylength);
            return connecting ? Crypto_ClientPlainAccept(reply, replylength) : CRYPTO_NOMATCH;
        }
    }
    if (length >= 13 && std::string_view(data, length).starts_with("infoResponse\n")) {
        // The key is picked up in passing; CRYPTO_NOMATCH still leaves the reply to its normal
        // handling.
        Crypto_ClientStoreReplyKey(std::string_view(data + 13, length - 13), peer);
        return CRYPTO_NOMATCH;
    }
    if (length >= 15 && std::string_view(data, length).starts_with("statusResponse\n")) {
        const std::string_view status(data + 15, length - 15);
        // Only the first line is the info string. Without a line break find gives npos, and substr
        // then takes the whole text.
        Crypto_ClientStoreReplyKey(status.substr(0, status.find('\n')), peer);
        return CRYPTO_NOMATCH;
    }
    // Eleven bytes mean at least one character behind the prefix, and Crypto_ClientChallenge
    // relies on the prefix being there.
    if (connecting && length >= 11 && std::string_view(data, length).starts_with("challenge ")) {
        if (!Crypto_ClientFromTarget(peer, "challenge", replylength))
            return CRYPTO_DISCARD;
        return Crypto_ClientChallenge(data, length, reply, replylength);
    }
    if (connecting && length >= 6 && std::string_view(data, length).starts_with("zgpk\\")) {
        if (!Crypto_ClientFromTarget(peer, "zgpk\\", replylength))
            return CRYPTO_DISCARD;
        return Crypto_ClientMessage(Crypto_SplitMessage(data, length), reply, replylength);
    }
    return CRYPTO_NOMATCH;
}
