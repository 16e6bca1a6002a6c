// netconn_server.cpp - the server's intake: connectionless and classic
// control requests, and sequenced packets of known clients.
#include "net/netconn_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/com_game.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "net/crypto.h"
#include "net/crypto_handshake.h"
#include "net/netconn.h"
#include "net/netconn_challenge.h"
#include "net/netconn_rcon.h"
#include "net/netsock.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/sv_user.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_string.h"

namespace {

// Longer requests are cut to this length, not refused; the buffer that holds one has an extra byte
// for the closing zero.
constexpr int NET_REQUESTMAX = 16383;      // characters of a text request kept

// The request being handled: where it came from and where replies go.
struct netconn_request_t {
    // The socket the request came in on; replies leave through the same one, and the classic
    // replies also quote its address or port.
    netsocket_t *socket;
    const netaddress_t *from;
    // The sender's address for messages and logs, or "?" when it has no text form. Comparisons use
    // from, not this.
    char fromtext[128];
    // A loopback sender passes the sv_public limits below and may connect without quoting a
    // challenge.
    bool loopback;
};

// Takes the text alone. Replies that build their own four 0xFF bytes in front, such as the
// challenge and the status reply, go through NetConn_Write instead.
void NetConn_SendText(const netconn_request_t &request, const char *data, std::size_t length)
{
    NetConn_WriteConnectionless(request.socket, data, length, request.from);
}

void NetConn_SendString(const netconn_request_t &request, const char *text)
{
    NetConn_SendText(request, text, std::strlen(text));
}

// Text requests

void NetConn_ReplyChallenge(const netconn_request_t &request)
{
    // No challenge means the request goes unanswered.
    const char *challenge =
        NetConn_HandOutChallenge(request.from, host.realtime, net_challengefloodblockingtimeout.value);
    if (!challenge)
        return;
    unsigned char packet[NET_STATUSREPLYSIZE];
    std::memset(packet, 0xFF, 4);
    // Counts the header, the text and its closing zero: an 11-character challenge gives 4 + 10 +
    // 11 + 1 = 26. The zero is part of the packet, so that what is appended next stays apart from
    // the challenge string.
    std::size_t length = 4 + std::size_t(std::snprintf(reinterpret_cast<char *>(packet) + 4, sizeof(packet) - 4,
                                                       "challenge %s", challenge)) + 1;
    Crypto_ServerAppendFingerprints(packet, &length, sizeof(packet));
    NetConn_Write(request.socket, packet, int(length), request.from);
}

void NetConn_Reject(const netconn_request_t &request, const char *reason)
{
    char reply[1400];
    Str_SNPrintf(reply, sizeof(reply), "reject %s", reason);
    if (developer_extra.integer)
        Con_Printf("Datagram_ParseConnectionless: sending \"reject %s\" to %s.\n", reason, request.fromtext);
    NetConn_SendString(request, reply);
}

void NetConn_Accept(const netconn_request_t &request, bool duplicate)
{
    if (developer_extra.integer)
        Con_Printf(duplicate ? "Datagram_ParseConnectionless: sending duplicate accept to %s.\n"
                             : "Datagram_ParseConnectionless: sending \"accept\" to %s.\n",
                   request.fromtext);
    NetConn_SendString(request, "accept");
}

// The lowest active slot whose peer has this address, or null. Bots have no connection and are
// passed over. The socket is not compared here, unlike in the search for sequenced packets.
server_client_t *NetConn_ClientAtAddress(const netaddress_t *from)
{
    for (int i = 0; i < svs.maxclients; i++) {
        server_client_t *client = &svs.clients[i];
        if (client->active && client->connection && !NetSock_AddressCompare(&client->connection->peeraddress, from))
            return client;
    }
    return nullptr;
}

// The two sessions count as the same identity when the id and key fingerprints of both sides
// agree; one difference in the four is enough to fail.
bool NetConn_SameKeys(const crypto_t *a, const crypto_t *b)
{
    return !std::strcmp(a->client_idfp, b->client_idfp) && !std::strcmp(a->client_keyfp, b->client_keyfp) &&
           !std::strcmp(a->server_idfp, b->server_idfp) && !std::strcmp(a->server_keyfp, b->server_keyfp);
}

// Moves a finished handshake into the connection. With a null or unauthenticated session the
// connection keeps the crypto state it has.
void NetConn_TakePendingSession(netconn_t *connection, crypto_t *session)
{
    if (session && session->authenticated)
        Crypto_TakeSession(&connection->crypto, session);
}

// How a connect form answers: its accept, its reject and the full server's reason.
struct netconn_connectreplies_t {
    // Lets the text and classic connect forms share NetConn_ConnectNewClient while each answers in
    // its own packet format; the classic reasons also end in a newline.
    void (*accept)(const netconn_request_t &request, bool duplicate);
    void (*reject)(const netconn_request_t &request, const char *reason);
    const char *full;
};

// A new client: the flood check, the first free slot, its connection.
void NetConn_ConnectNewClient(const netconn_request_t &request, crypto_t *session,
                              const netconn_connectreplies_t &replies)
{
    // Comes before the slot search, and a blocked sender gets no answer, not even a reject.
    if (NetConn_PreventFlood(request.from, sv.connect_flood_table, NET_CONNECTFLOOD_ENTRIES,
                             net_connectfloodblockingtimeout.value, true))
        return;
    int slot = 0;
    // With slots 0 and 1 active out of 4 this stops at 2; with all 4 active it stops at 4, which
    // equals maxclients and means full.
    while (slot < svs.maxclients && svs.clients[slot].active)
        ++slot;
    if (slot == svs.maxclients) {
        replies.reject(request, replies.full);
        return;
    }
    netconn_t *connection = NetConn_Open(request.socket, request.from);
    replies.accept(request, false);
    // The keys must be in the connection before SV_ConnectClient receives it, so that the new
    // client starts with its crypto state in place.
    NetConn_TakePendingSession(connection, session);
    SV_ConnectClient(slot, connection);
    NetConn_Heartbeat(1);
}

// A client connecting again from the address of a slot.
void NetConn_Reconnect(const netconn_request_t &request, server_client_t *client, crypto_t *session)
{
    // Four cases follow. Both sides authenticated: the keys must match. Slot authenticated,
    // request not: refused as a downgrade. Request authenticated, slot not: accepted, and the slot
    // gains the session. Neither: a plain reconnect.
    const bool authenticated = session && session->authenticated;
    if (authenticated && client->connection->crypto.authenticated &&
        !NetConn_SameKeys(session, &client->connection->crypto)) {
        NetConn_Reject(request, "Attempt to change key of crypto.");
        return;
    }
    // Without this, a plain connect from the same address could take over a slot whose player had
    // proved a key.
    if (!authenticated && client->connection->crypto.authenticated) {
        NetConn_Reject(request, "Attempt to downgrade crypto.");
        return;
    }
    // The duplicate flag changes no more than the developer message; the accept sent is the same.
    NetConn_Accept(request, !client->begun);
    NetConn_TakePendingSession(client->connection, session);
    // A client that had already begun gets the server info again to start over; one still
    // connecting gets just the repeated accept.
    if (client->begun)
        SV_SendServerinfo(client);
}

// Whether a connect without an authenticated session quotes a challenge the
// table holds for its sender; only a loopback sender may come without one.
bool NetConn_ConnectChallengeValid(const netconn_request_t &request, const char *info)
{
    char challenge[64];
    // A missing key and an empty value are treated alike. A loopback sender that does quote a
    // challenge still has it looked up below.
    if (!InfoString_GetValue(info, "challenge", challenge, sizeof(challenge)) || !challenge[0])
        return request.loopback;
    return NetConn_FindChallenge(request.from, challenge) != nullptr;
}

// Handles "connect" with its info string, which starts at the backslash. The sender first has to
// prove its address, by an authenticated session or a challenge; until then it gets no reply at
// all, so a forged sender address draws no reject to another host. After that, each refusal on the
// way to a slot is answered with a reason, except for the flood check.
void NetConn_HandleConnect(const netconn_request_t &request, const char *info)
{
    crypto_t *session = Crypto_FindPendingSession(request.from);
    const bool authenticated = session && session->authenticated;
    // An authenticated session stands in for the challenge, since its handshake already went back
    // and forth with this address.
    if (!authenticated && !NetConn_ConnectChallengeValid(request, info))
        return;
    if (authenticated && crypto_developer.integer)
        Crypto_PrintConnection(session, request.fromtext, true);
    char value[1400];
    if (developer.integer && InfoString_GetValue(info, "message", value, sizeof(value)))
        Con_Printf("Connecting client %s sent us the message: %s\n", request.fromtext, value);
    // The sv_public limits are graded: queries need 0 or more, connects -1 or more, and
    // getchallenge -2 or more. At -1 the server is unlisted to queries but can still be joined.
    if (!request.loopback && sv_public.integer < -1) {
        NetConn_Reject(request, sv_public_rejectreason.string);
        return;
    }
    if (!InfoString_GetValue(info, "protocol", value, sizeof(value)) || std::strcmp(value, NET_GAMEPROTOCOL)) {
        NetConn_Reject(request, "Wrong game protocol.");
        return;
    }
    // An address that already holds a slot is handled before the flood check and the search for a
    // free slot, so a player can reconnect even while the server is full.
    if (server_client_t *client = NetConn_ClientAtAddress(request.from)) {
        NetConn_Reconnect(request, client, session);
        return;
    }
    NetConn_ConnectNewClient(request, session, {NetConn_Accept, NetConn_Reject, "Server is full."});
}

// The query's challenge, when it has one and it can be echoed safely: a
// backslash, quote or control byte would inject keys or player lines into
// the reply, which a spoofed query aims at another host.
bool NetConn_QueryChallenge(std::string_view text, std::size_t wordlength, const char **challenge)
{
    *challenge = nullptr;
    // No challenge is a valid query: the result is true with a null challenge. For "getinfo" (7)
    // the shortest text with a challenge is 9 characters: the word, a space and one character.
    if (text.size() < wordlength + 2 || text[wordlength] != ' ')
        return true;
    // The whole rest of the text is the challenge, spaces included. The cast in the loop keeps
    // bytes from 128 up from comparing as negative and being taken for control bytes.
    const std::string_view value = text.substr(wordlength + 1);
    for (const char c : value)
        if (c == '\\' || c == '"' || static_cast<unsigned char>(c) < ' ' || c == 127)
            return false;
    *challenge = value.data();
    // The pointer goes out without a length. That works because the request buffer ends in a zero
    // byte and a zero within the value was refused as a control byte.
    return true;
}

// Answers getinfo (full false) and getstatus (full true). Hidden servers, flooding senders,
// refused challenges and replies that do not fit all end in silence.
void NetConn_HandleQuery(const netconn_request_t &request, std::string_view text, bool full)
{
    if (!request.loopback && sv_public.integer < 0)
        return;
    if (NetConn_PreventFlood(request.from, sv.status_flood_table, NET_QUERYFLOOD_ENTRIES,
                             net_getstatusfloodblockingtimeout.value, false))
        return;
    const char *challenge;
    // 9 and 7 are the lengths of "getstatus" and "getinfo".
    if (!NetConn_QueryChallenge(text, full ? 9 : 7, &challenge))
        return;
    char reply[NET_STATUSREPLYSIZE];
    if (!NetConn_BuildStatusResponse(challenge, reply, full))
        return;
    if (developer_extra.integer)
        Con_Printf(full ? "Sending reply to client %s - %s\n" : "Sending reply to master %s - %s\n",
                   request.fromtext, reply + 4);
    // The reply starts with four 0xFF bytes, so its text is measured from offset 4 and the header
    // added back; the closing zero is not sent.
    NetConn_Write(request.socket, reply, int(std::strlen(reply + 4) + 4), request.from);
}

// The plain form: the password word after "rcon ", one separator, the commands.
void NetConn_HandlePlainRcon(const netconn_request_t &request, const char *text, std::size_t length)
{
    // Any nonzero rcon_secure turns off the form that carries the password in the clear.
    if (rcon_secure.integer)
        return;
    const char *end = text + length;
    // Skips "rcon ". For "rcon secret status" the word starts at 5, stop ends at 11 and the
    // commands start at 12.
    const char *word = text + 5;
    const char *stop = word;
    // strchr also finds the terminator of its set, so a zero byte in the request ends the word as
    // well.
    while (stop < end && !std::strchr(" \t\n\r", *stop))
        ++stop;
    char password[64];
    // A word longer than 63 characters is cut to 63 for the comparison; the commands are still
    // found from the full word's end.
    const std::size_t kept = std::min<std::size_t>(std::size_t(stop - word), sizeof(password) - 1);
    std::memcpy(password, word, kept);
    password[kept] = 0;
    if (!kept)
        return;
    // With nothing after the password the command range is empty, and the pointer stays within the
    // request.
    const char *commands = stop < end ? stop + 1 : end;
    // RCon_Execute is called even when authentication returned null, because it also logs denied
    // requests; the commands run only with a description.
    RCon_Execute(request.socket, request.from, request.fromtext,
                 RCon_Authenticate(request.from, password, commands, end, RCon_ComparePlain, nullptr, 0), commands,
                 end, 0);
}

// A digest form: the header, the digest, one byte, then the signed text to
// the end, whose commands follow its first space.
void NetConn_HandleSignedRcon(const netconn_request_t &request, const char *text, std::size_t length,
                              std::size_t header, rcon_comparator_t comparator)
{
    // For the time form the header is 20 bytes: the digest fills 20 to 35, the separator is 36 and
    // the signed text starts at 37. The caller has checked for at least 37 or 42 bytes, so
    // signedtext cannot lie beyond end.
    const char *digest = text + header;
    const char *signedtext = digest + RCON_DIGEST_SIZE + 1;
    const char *end = text + length;
    // Searches by length, not as a string, since zero bytes separate the commands. What precedes
    // the space is the clock or the challenge; without a space there is no command part and the
    // request is dropped.
    const char *space = static_cast<const char *>(std::memchr(signedtext, ' ', std::size_t(end - signedtext)));
    if (!space)
        return;
    // The digest travels in the password parameter, and the comparator checks it against the
    // signed text, which covers the commands too: a changed command no longer matches.
    const char *description = RCon_Authenticate(request.from, digest, space + 1, end, comparator, signedtext,
                                                int(end - signedtext));
    // Spent after acceptance, so a denied request does not use up a digest. The challenge form
    // needs no such step: its comparator spends the challenge itself.
    if (description && comparator == RCon_CompareTime)
        RCon_SpendTimeDigest(digest);
    RCon_Execute(request.socket, request.from, request.fromtext, description, space + 1, end, 0);
}

// rcon_secure sets the weakest form taken: 0 allows all three, 1 drops the plain password, and 2
// or more leaves just the challenge form. A time request refused here is dropped and does not fall
// through to the plain form.
void NetConn_HandleRcon(const netconn_request_t &request, const char *text, std::size_t length)
{
    const std::string_view request_text(text, length);
    if (request_text.starts_with("srcon HMAC-MD4 TIME ")) {
        if (rcon_secure.integer <= 1)
            NetConn_HandleSignedRcon(request, text, length, 20, RCon_CompareTime);
    } else if (request_text.starts_with("srcon HMAC-MD4 CHALLENGE ")) {
        NetConn_HandleSignedRcon(request, text, length, 25, RCon_CompareChallenge);
    } else {
        NetConn_HandlePlainRcon(request, text, length);
    }
}

// Picks the handler by the opening word; text that matches none is ignored. The text must be
// zero-terminated beyond length, as several handlers read it as a string.
void NetConn_HandleText(const netconn_request_t &request, const char *text, std::size_t length)
{
    const std::string_view request_text(text, length);
    // A prefix test: whatever follows the word is ignored.
    if (length >= 12 && request_text.starts_with("getchallenge")) {
        if (request.loopback || sv_public.integer >= -2)
            NetConn_ReplyChallenge(request);
        return;
    }
    // Passing text + 7 keeps the backslash, which opens the info string. The length of 9 asks for
    // at least one character after it.
    if (length >= 9 && request_text.starts_with("connect\\")) {
        NetConn_HandleConnect(request, text + 7);
        return;
    }
    if (length >= 7 && request_text.starts_with("getinfo")) {
        NetConn_HandleQuery(request, request_text, false);
        return;
    }
    if (length >= 9 && request_text.starts_with("getstatus")) {
        NetConn_HandleQuery(request, request_text, true);
        return;
    }
    // The minimums are the header, the 16-byte digest and its separator: 20 + 16 + 1 = 37 and 25 +
    // 16 + 1 = 42. NetConn_HandleSignedRcon relies on them for its pointers.
    if ((length >= 37 && request_text.starts_with("srcon HMAC-MD4 TIME ")) ||
        (length >= 42 && request_text.starts_with("srcon HMAC-MD4 CHALLENGE ")) ||
        request_text.starts_with("rcon ")) {
        NetConn_HandleRcon(request, text, length);
        return;
    }
    if (request_text.starts_with("extResponse ")) {
        char stored[1400];
        // Stored as the quoted sender and then what follows "extResponse " (12 characters).
        const int n = std::snprintf(stored, sizeof(stored), "'%s' %.*s", request.fromtext, int(length - 12),
                                    text + 12);
        // snprintf returns the length it wanted, not the length written, and a negative value on
        // failure. The clamp turns 1500 into 1399 and -1 into 0, so the view stays within stored.
        NetConn_AppendExtResponse(&net_extresponses_server,
                                  std::string_view(stored, std::min<std::size_t>(std::size_t(std::max(n, 0)),
                                                                                 sizeof(stored) - 1)));
        return;
    }
    if (request_text.starts_with("ping")) {
        if (developer_extra.integer)
            Con_Printf("Received ping from %s, sending ack\n", request.fromtext);
        NetConn_SendString(request, "ack");
    }
}

// Handles a packet that opened with four 0xFF bytes. The caller guarantees a length of at least 5,
// so length - 4 cannot be negative. The crypto layer sees the text first and may answer it,
// swallow it or put other text in its place before the ordinary handlers run.
void NetConn_HandleConnectionless(const netconn_request_t &request, const unsigned char *data, int length)
{
    char text[NET_REQUESTMAX + 1];
    std::size_t n = std::min<std::size_t>(std::size_t(length - 4), NET_REQUESTMAX);
    // The copy gives the text a closing zero, which the received bytes need not have, and a buffer
    // that a crypto replacement can overwrite.
    std::memcpy(text, data + 4, n);
    text[n] = 0;
    if (developer_extra.integer) {
        Con_Printf("NetConn_ServerParsePacket: %s sent us a command:\n", request.fromtext);
        Bytes_HexDumpToConsole(reinterpret_cast<const unsigned char *>(text), int(n));
    }
    char reply[NET_STATUSREPLYSIZE];
    // Goes in as the room available and comes back as the reply's length; zero means there is
    // nothing to send.
    std::size_t replylength = sizeof(reply) - 4;
    switch (Crypto_ServerParsePacket(text, n, reply, &replylength, request.from)) {
    // The reply is sent and the text still goes on to the ordinary handlers, unlike with a
    // discard.
    case CRYPTO_MATCH:
        if (replylength)
            NetConn_SendText(request, reply, replylength);
        break;
    case CRYPTO_DISCARD:
        if (replylength)
            NetConn_SendText(request, reply, replylength);
        return;
    // Here reply is not an answer to the sender: it is the text to handle instead of the received
    // one, so it is copied back and terminated again.
    case CRYPTO_REPLACE:
        n = std::min(replylength, sizeof(reply) - 4);
        std::memcpy(text, reply, n);
        text[n] = 0;
        break;
    default: break;
    }
    NetConn_HandleText(request, text, n);
}

// Classic control requests

bool NetConn_ServerSpeaksClassic()
{
    // Classic requests are taken under the listed protocols alone, and even there not with
    // crypto_aeslevel above 2.
    switch (sv.protocol) {
    case PROTOCOL_VX3:
    case PROTOCOL_VX2:
    case PROTOCOL_VX1:
    case PROTOCOL_TOLVAVX:
    case PROTOCOL_VANDRELMOVIE:
    case PROTOCOL_TOLVA:
    case PROTOCOL_VANDRELBJP:
    case PROTOCOL_VANDRELBJP2:
    case PROTOCOL_VANDRELBJP3: return crypto_aeslevel.integer <= 2;
    default: return false;
    }
}

// Starts a reply with a four-byte placeholder for the header, which NetConn_SendClassicReply fills
// in once the size is known. It clears sv_netmessage, the same buffer the request is read from, so
// everything needed from the request must be copied out first.
void NetConn_BeginClassicReply(int code)
{
    SZ_Clear(&sv_netmessage);
    SZ_WriteLong(&sv_netmessage, 0);
    SZ_WriteByte(&sv_netmessage, code);
}

void NetConn_SendClassicReply(const netconn_request_t &request)
{
    // The header holds the control flag and the size of the whole packet, itself included. An
    // accept is 4 + 1 + 4 = 9 bytes, so it carries 9.
    Bytes_PutBigLong(sv_netmessage.data, int(NETHDR_CONTROL | (std::uint32_t(sv_netmessage.cursize) & NETHDR_LENGTHMASK)));
    NetConn_Write(request.socket, sv_netmessage.data, sv_netmessage.cursize, request.from);
    SZ_Clear(&sv_netmessage);
}

void NetConn_ClassicReject(const netconn_request_t &request, const char *reason)
{
    if (developer_extra.integer)
        Con_Printf("Datagram_ParseConnectionless: sending CCREP_REJECT \"%s\" to %s.\n", reason, request.fromtext);
    NetConn_BeginClassicReply(CCREP_REJECT);
    SZ_WriteString(&sv_netmessage, reason);
    NetConn_SendClassicReply(request);
}

void NetConn_ClassicAccept(const netconn_request_t &request, bool duplicate)
{
    if (developer_extra.integer)
        Con_Printf(duplicate ? "Datagram_ParseConnectionless: sending duplicate CCREP_ACCEPT to %s.\n"
                             : "Datagram_ParseConnectionless: sending CCREP_ACCEPT to %s.\n",
                   request.fromtext);
    NetConn_BeginClassicReply(CCREP_ACCEPT);
    // Tells the client the port of the socket that took its request.
    SZ_WriteLong(&sv_netmessage, NetSock_AddressGetPort(NetSock_SocketAddress(request.socket)));
    NetConn_SendClassicReply(request);
}

// The classic counterpart of NetConn_HandleConnect, with the same order for a known address:
// reconnect first, a new slot otherwise. It takes no session along, so a new client from here
// starts without crypto.
void NetConn_ClassicConnect(const netconn_request_t &request, const char *game, int version)
{
    if (!request.loopback && sv_public.integer < -1) {
        char reason[1024];
        Str_SNPrintf(reason, sizeof(reason), "%s\n", sv_public_rejectreason.string);
        NetConn_ClassicReject(request, reason);
        return;
    }
    if (std::strcmp(game, NET_CLASSIC_GAMENAME) || version != NET_CLASSIC_VERSION) {
        NetConn_ClassicReject(request, "Incompatible version.\n");
        return;
    }
    if (server_client_t *client = NetConn_ClientAtAddress(request.from)) {
        const crypto_t *session = Crypto_FindPendingSession(request.from);
        // This form cannot carry a key, so a proven session on either side, pending or in the
        // slot, makes it a downgrade.
        if ((session && session->authenticated) || client->connection->crypto.authenticated) {
            NetConn_ClassicReject(request, "Attempt to downgrade crypto.\n");
            return;
        }
        NetConn_ClassicAccept(request, true);
        if (client->begun)
            SV_SendServerinfo(client);
        return;
    }
    NetConn_ConnectNewClient(request, nullptr, {NetConn_ClassicAccept, NetConn_ClassicReject, "Server is full.\n"});
}

// Active slots, and those without a network connection.
void NetConn_CountClients(int *clients, int *bots)
{
    *clients = *bots = 0;
    for (int i = 0; i < svs.maxclients; i++)
        if (svs.clients[i].active) {
            // Bots count in both numbers: five active slots, two of them without a connection,
            // give 5 clients and 2 bots.
            ++*clients;
            *bots += !svs.clients[i].connection;
        }
}

// The public check comes first, so a query to a hidden server does not reach the flood table. That
// table is shared with getinfo and getstatus, so both kinds of query fall under the same limit.
bool NetConn_QueryAllowed(const netconn_request_t &request)
{
    return (request.loopback || sv_public.integer >= 0) &&
           !NetConn_PreventFlood(request.from, sv.status_flood_table, NET_QUERYFLOOD_ENTRIES,
                                 net_getstatusfloodblockingtimeout.value, false);
}

void NetConn_ClassicServerInfo(const netconn_request_t &request, const char *game)
{
    // The flood check runs before the game name is compared, so a query for another game passes
    // through it too.
    if (!NetConn_QueryAllowed(request) || !sv.active || std::strcmp(game, NET_CLASSIC_GAMENAME))
        return;
    if (developer_extra.integer)
        Con_Printf("Datagram_ParseConnectionless: sending CCREP_SERVER_INFO to %s.\n", request.fromtext);
    char address[128];
    NetSock_AddressToString(NetSock_SocketAddress(request.socket), address, sizeof(address), 1);
    int clients, bots;
    NetConn_CountClients(&clients, &bots);
    NetConn_BeginClassicReply(CCREP_SERVER_INFO);
    SZ_WriteString(&sv_netmessage, address);
    SZ_WriteString(&sv_netmessage, hostname.string);
    SZ_WriteString(&sv_netmessage, sv.name);
    SZ_WriteByte(&sv_netmessage, clients);
    SZ_WriteByte(&sv_netmessage, svs.maxclients);
    SZ_WriteByte(&sv_netmessage, NET_CLASSIC_VERSION);
    NetConn_SendClassicReply(request);
}

void NetConn_ClassicPlayerInfo(const netconn_request_t &request, int player)
{
    if (!NetConn_QueryAllowed(request) || player < 0)
        return;
    // player counts active slots, not slot numbers: with slots 0, 2 and 3 active, player 1 is slot
    // 2. The counter advances on active slots alone, and a number past the last one gets no reply.
    const server_client_t *found = nullptr;
    for (int i = 0, n = 0; i < svs.maxclients && !found; i++)
        if (svs.clients[i].active && n++ == player)
            found = &svs.clients[i];
    if (!found)
        return;
    NetConn_BeginClassicReply(CCREP_PLAYER_INFO);
    SZ_WriteByte(&sv_netmessage, player);
    SZ_WriteString(&sv_netmessage, found->name);
    SZ_WriteLong(&sv_netmessage, found->colors);
    SZ_WriteLong(&sv_netmessage, found->frags);
    // Whole seconds since the client connected.
    SZ_WriteLong(&sv_netmessage, int(host.realtime - found->connect_time));
    // The bot test has to come first, because a bot has no connection to take an address from.
    SZ_WriteString(&sv_netmessage, !found->connection   ? "botclient"
                                   : sv_status_privacy.integer ? "hidden"
                                                               : found->connection->address);
    NetConn_SendClassicReply(request);
}

// Lets a requester walk the notify cvars one at a time by sending back the last name it received.
// When none follows, the reply holds just its code, which marks the end.
void NetConn_ClassicRuleInfo(const netconn_request_t &request, const char *previous)
{
    if (!(request.loopback || sv_public.integer >= 0) || !sv.active)
        return;
    const cvar_t *var = Cvar_FindVarAfter(previous, CVAR_NOTIFY);
    NetConn_BeginClassicReply(CCREP_RULE_INFO);
    if (var) {
        SZ_WriteString(&sv_netmessage, var->name);
        SZ_WriteString(&sv_netmessage, var->string);
    }
    NetConn_SendClassicReply(request);
}

void NetConn_HandleClassic(const netconn_request_t &request, const unsigned char *data, int length)
{
    SZ_Clear(&sv_netmessage);
    // The payload without its header goes into sv_netmessage for reading. From here until the
    // final clear the buffer belongs to this request and then to its reply.
    SZ_Write(&sv_netmessage, data + 4, length - 4);
    SZ_BeginReading(&sv_netmessage);
    const int code = SZ_ReadByte(&sv_netmessage);
    if (sv_netmessage.badread)
        return;
    // Indexed by code - 1, so the names must stay in the order of the request codes.
    static constexpr const char *names[] = {"CCREQ_CONNECT", "CCREQ_SERVER_INFO", "CCREQ_PLAYER_INFO",
                                            "CCREQ_RULE_INFO", "CCREQ_RCON"};
    if (developer_extra.integer && code >= CCREQ_CONNECT && code <= CCREQ_RCON)
        Con_Printf("Datagram_ParseConnectionless: received %s from %s.\n", names[code - 1], request.fromtext);
    // Copies, because the replies are built in the buffer these strings are read from.
    char first[2048], second[2048];
    switch (code) {
    case CCREQ_CONNECT: {
        SZ_ReadString(&sv_netmessage, first, sizeof(first));
        const int version = SZ_ReadByte(&sv_netmessage);
        NetConn_ClassicConnect(request, first, version);
        break;
    }
    case CCREQ_SERVER_INFO:
        SZ_ReadString(&sv_netmessage, first, sizeof(first));
        NetConn_ClassicServerInfo(request, first);
        break;
    case CCREQ_PLAYER_INFO: {
        const int player = SZ_ReadByte(&sv_netmessage);
        // A request cut off before the number becomes player -1, which NetConn_ClassicPlayerInfo
        // refuses.
        NetConn_ClassicPlayerInfo(request, sv_netmessage.badread ? -1 : player);
        break;
    }
    case CCREQ_RULE_INFO:
        SZ_ReadString(&sv_netmessage, first, sizeof(first));
        NetConn_ClassicRuleInfo(request, first);
        break;
    case CCREQ_RCON:
        // This form sends the password in the clear, so it follows the same rcon_secure rule as
        // the plain text form.
        if (!sv.active || rcon_secure.integer)
            break;
        SZ_ReadString(&sv_netmessage, first, sizeof(first));
        SZ_ReadString(&sv_netmessage, second, sizeof(second));
        // The first string is the password, the second the command text. The final 1 asks for the
        // console output in the classic reply form.
        RCon_Execute(request.socket, request.from, request.fromtext,
                     RCon_Authenticate(request.from, first, second, second + std::strlen(second),
                                       RCon_ComparePlain, nullptr, 0),
                     second, second + std::strlen(second), 1);
        break;
    default: break;
    }
    SZ_Clear(&sv_netmessage);
}

// Status replies

// The text with the removed characters left out, at most limit characters.
void NetConn_CleanText(const char *in, const char *removed, std::size_t limit, char *out)
{
    std::size_t n = 0;
    for (; *in && n < limit; ++in)
        if (!std::strchr(removed, *in))
            out[n++] = *in;
    out[n] = 0;
}

// The team column of a player line, with its own leading space so that it can be left out
// entirely. Outside the three editions or without teamplay it is empty.
const char *NetConn_TeamSuffix(const server_client_t *client)
{
    if ((game_edition != 5 && game_edition != 6 && game_edition != 32) || teamplay.integer <= 0)
        return "";
    // Checked before the colours, so these clients report team 0 whatever they wear.
    if (client->frags == -666)
        return " 0";
    switch (client->colors) {
    case 68: return " 1";
    case 221: return " 2";
    case 204: return " 3";
    case 153: return " 4";
    default: return " 0";
    }
}

// The player line of one active slot.
int NetConn_PlayerLine(const server_client_t *client, char *out, std::size_t size)
{
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    // Milliseconds, held to 1 to 9999 for a connected client: 0.0457 seconds gives 45. The lower
    // bound keeps 0 for bots alone.
    const int ping = client->connection ? std::clamp(int(client->ping * 1000), 1, 9999) : 0;
    char name[128], status[256] = "";
    // The name stands between quotes in the line, so a quote within it would end it early.
    NetConn_CleanText(client->name, "\\\"", 127, name);
    // The game program may not be loaded or may lack the field, whose offset is then negative.
    // Whitespace is removed as well, so that the status stays a single word in the first column.
    if (prog->loaded && client->edict && prog->fieldoffsets[PRVM_FIELD_clientstatus] >= 0)
        NetConn_CleanText(PRVM_GetString(prog, PRVM_EdictField(prog, client->edict, PRVM_FIELD_clientstatus)->i),
                          "\t\n\r \"\\", 255, status);
    // A status takes the place of the frags. Without one, a client with 5 frags, a ping of 45 and
    // team 1 gives: 5 45 1 "name". Either way the returned length may exceed size, which tells the
    // caller that the line was cut.
    if (status[0])
        return std::snprintf(out, size, "%s %d%s \"%s\"\n", status, ping, NetConn_TeamSuffix(client), name);
    return std::snprintf(out, size, "%d %d%s \"%s\"\n", client->frags, ping, NetConn_TeamSuffix(client), name);
}

} // namespace

// Builds an info reply, or with full a status reply with player lines, in out, which must hold
// NET_STATUSREPLYSIZE bytes. Returns 0 when the head alone does not fit and 1 otherwise. Player
// lines that do not fit turn a status reply into an info reply instead of failing.
int NetConn_BuildStatusResponse(const char *challenge, char *out, int full)
{
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    int clients, bots;
    NetConn_CountClients(&clients, &bots);
    char worldstatus[256] = "";
    // Newlines and backslashes are removed because they separate lines and keys in the reply.
    if (prog->loaded && prog->globaloffsets[PRVM_GLOBAL_worldstatus] >= 0)
        NetConn_CleanText(PRVM_GetString(prog, PRVM_GlobalField(prog, PRVM_GLOBAL_worldstatus)->i), "\n\\", 255,
                          worldstatus);
    const char *keylist = Crypto_GetKeyListString();
    std::memset(out, 0xFF, 4);
    // Each optional key is a pair of strings that are both empty when it has no value, so the key
    // vanishes along with it. A full head ends in a newline, so the first player line starts on
    // its own line.
    const int head = std::snprintf(
        out + 4, NET_STATUSREPLYSIZE - 4,
        "%s\n\\gamename\\%s\\modname\\%s\\gameversion\\%d\\sv_maxclients\\%d\\clients\\%d\\bots\\%d\\mapname\\%s"
        "\\hostname\\%s\\protocol\\%d%s%s%s%s%s%s%s",
        full ? "statusResponse" : "infoResponse", gamenetworkfiltername, fs_modname, gameversion.integer,
        svs.maxclients, clients, bots, sv.worldbasename, hostname.string, NET_CLASSIC_VERSION,
        worldstatus[0] ? "\\zhstatus\\" : "", worldstatus, challenge ? "\\challenge\\" : "", challenge ? challenge : "",
        keylist ? "\\zg_blind_id\\" : "", keylist ? keylist : "", full ? "\n" : "");
    // snprintf reports the length without the closing zero, so a result equal to the room already
    // means a cut text.
    if (head < 0 || head >= NET_STATUSREPLYSIZE - 4)
        return 0;
    if (!full)
        return 1;
    std::size_t used = 4 + std::size_t(head);
    for (int i = 0; i < svs.maxclients; i++) {
        if (!svs.clients[i].active)
            continue;
        // Writes over the previous closing zero, so the lines join into one string.
        const int n = NetConn_PlayerLine(&svs.clients[i], out + used, NET_STATUSREPLYSIZE - used);
        if (n < 0 || std::size_t(n) >= NET_STATUSREPLYSIZE - used) {
            // Too many players: an info reply instead, with the head's closing newline kept.
            out[4 + head] = 0;
            // "statusResponse" is two characters longer than "infoResponse", so the text moves
            // down by two before the new word goes over its start. With a head of 100, 99 bytes
            // move: the remaining 98 characters and the zero.
            std::memmove(out + 4, out + 4 + 2, std::size_t(head) - 2 + 1);
            std::memcpy(out + 4, "infoResponse", 12);
            return 1;
        }
        used += std::size_t(n);
    }
    return 1;
}

// A control request from the sender, its address as text for the messages
// (made only for these: a game packet needs none).
static netconn_request_t NetConn_Request(netsocket_t *socket, const netaddress_t *from)
{
    // Keeps the pointer to the address, not a copy, so the request must not outlive the packet
    // being handled.
    netconn_request_t request{socket, from, {}, NetSock_AddressGetType(from) == NETADDRESSTYPE_LOOP};
    if (!NetSock_AddressToString(from, request.fromtext, sizeof(request.fromtext), 1))
        Str_SNPrintf(request.fromtext, sizeof(request.fromtext), "?");
    return request;
}

// Sorts a packet into one of three kinds: connectionless text after four 0xFF bytes, a classic
// control request, or a sequenced packet of a known client. current_client is set or cleared
// before that, and the last kind depends on it.
void NetConn_ServerHandlePacket(netsocket_t *socket, const unsigned char *data, int length, const netaddress_t *from)
{
    if (!sv.active)
        return;
    // The highest slot of that peer; searched from the top, so a full server
    // stops at the match instead of comparing every slot for every packet.
    current_client = nullptr;
    for (int i = svs.maxclients - 1; i >= 0 && !current_client; i--) {
        server_client_t *client = &svs.clients[i];
        // The port first: it tells most slots apart at the cost of one compare.
        if (client->active && client->connection && client->connection->mysocket == socket &&
            client->connection->peeraddress.port == from->port &&
            !NetSock_AddressCompare(&client->connection->peeraddress, from))
            current_client = client;
    }
    if (length >= 5 && !std::memcmp(data, "\xFF\xFF\xFF\xFF", 4)) {
        NetConn_HandleConnectionless(NetConn_Request(socket, from), data, length);
        return;
    }
    // A control request has exactly 0x8000 in its upper half and a length field equal to the size
    // received: a 12-byte packet must say 12. Packets too short for a header and a byte give 0 and
    // fail the test.
    const std::uint32_t word = length >= 5 ? std::uint32_t(Bytes_GetBigLong(data)) : 0;
    if ((word >> 16) == 0x8000 && int(word & NETHDR_LENGTHMASK) == length) {
        // A control packet ends here even when the protocol takes no classic requests; it is not
        // tried as a game packet.
        if (NetConn_ServerSpeaksClassic())
            NetConn_HandleClassic(NetConn_Request(socket, from), data, length);
        return;
    }
    if (!current_client)
        return;
    // A client that has not begun yet gets the connect timeout in place of the message timeout.
    const double timeout = current_client->begun ? net_messagetimeout.value : net_connecttimeout.value;
    // A result of 2 is the one that leads to reading a message; SV_ReadClientMessage takes no
    // argument and relies on current_client set above.
    if (NetConn_ProcessPacket(current_client->connection, data, length, sv.protocol, timeout) == 2)
        SV_ReadClientMessage();
}

void NetConn_ServerTimeOutClients()
{
    for (int i = 0; i < svs.maxclients; i++) {
        server_client_t *client = &svs.clients[i];
        // timeout is a point in time, not a duration: at 100.0 it expires once host.realtime
        // passes 100.0. Bots have no connection to time out, and loopback clients are exempt.
        if (!client->connection || client->connection->timeout >= host.realtime ||
            NetSock_AddressGetType(&client->connection->peeraddress) == NETADDRESSTYPE_LOOP)
            continue;
        Con_Printf("Client \"%s\" connection timed out\n", client->name);
        // Host_DropClient takes no client and acts on current_client, so that is switched for the
        // call and put back for whoever was using it.
        server_client_t *const saved = current_client;
        current_client = client;
        Host_DropClient(false);
        current_client = saved;
    }
}
