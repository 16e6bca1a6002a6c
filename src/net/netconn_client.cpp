// netconn_client.cpp - the client's connect attempt and its connectionless
// replies.
#include "net/netconn_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "client/cl_disconnect.h"
#include "client/cl_parse.h"
#include "client/client.h"
#include "client/keys.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/hmac.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/md4.h"
#include "menu/menu.h"
#include "net/crypto.h"
#include "net/crypto_handshake.h"
#include "net/netconn.h"
#include "net/netconn_rcon.h"
#include "net/netconn_server.h"
#include "net/netconn_serverlist.h"
#include "net/netsock.h"
#include "server/server.h"

namespace {

// Asks a server for a connection, sorts what comes back and turns an acceptance into the live
// connection in cls.netcon. Incoming packets enter at NetConn_ClientHandlePacket, which splits
// them by their first four bytes into text replies, classic control packets and connection data.
// Both reply kinds go through the crypto handshake layer before they are interpreted, except a
// challenge that a waiting remote-console command claims first. The text, classic and KJ
// acceptances all end in NetConn_ConnectionEstablished. The attempt and the remote-console slots
// live in cls, where rcon_trying has to keep step with the slots that are filled.
constexpr int NET_REPLYMAX = 16383;        // characters of a text reply kept
constexpr int NET_KJ_PROTOCOLVERSION = 28;
constexpr int RCON_SIGNED_MAX = 1500;      // a challenge-signed text, digested whole
// Four marker bytes plus 25 characters, the last of them a space. The string's terminator is not
// counted, so the digest starts right behind that space.
constexpr int RCON_CHALLENGE_HEADER = 29;  // the marker and "srcon HMAC-MD4 CHALLENGE "
constexpr int RCON_CHALLENGE_TEXT = 1453;  // characters of the signed text the packet carries

// The reply being handled.
struct netconn_reply_t {
    // Answers go out through the socket the packet came in on.
    netsocket_t *socket;
    // Borrowed from the caller for the handling of one packet, so nothing may keep the pointer.
    const netaddress_t *from;
    // Holds "?" when the address cannot be printed, so it can be used in messages without a check.
    char fromtext[128];
};

// Whether a reply that concerns the attempt comes from its server; a stray
// one is reported under developer and ignored.
bool NetConn_FromConnectTarget(const netconn_reply_t &reply, const char *kind)
{
    // NetSock_AddressCompare gives zero for equal addresses, so a nonzero result means a stranger.
    // With net_sourceaddresscheck off, any sender passes.
    if (!net_sourceaddresscheck.integer || !NetSock_AddressCompare(reply.from, &cls.connect_address))
        return true;
    Con_DevPrintf("%s message from wrong server %s\n", kind, reply.fromtext);
    return false;
}

// Accepts two senders, because console output may come from the address last connected to or from
// the peer of the running connection, and the two can differ: a classic accept moves the
// connection to another port.
bool NetConn_FromRconTarget(const netconn_reply_t &reply, const char *kind)
{
    const bool fromtarget = !NetSock_AddressCompare(reply.from, &cls.connect_address) ||
                            (cls.netcon && !NetSock_AddressCompare(reply.from, &cls.netcon->peeraddress));
    if (!net_sourceaddresscheck.integer || fromtarget)
        return true;
    Con_DevPrintf("%s message from wrong server %s\n", kind, reply.fromtext);
    return false;
}

// Records the server's address text in the userinfo. It has to run before a KJ connect request is
// built, since that request includes cls.userinfo.
void NetConn_SetIpInfo(const netconn_reply_t &reply)
{
    InfoString_SetValue(cls.userinfo, sizeof(cls.userinfo), "*ip", reply.fromtext);
}

// Builds the text connect request, with the server's challenge quoted back as its last key. No
// backslash is put before connect_userinfo, so that string must bring its own leading one or be
// empty.
void NetConn_SendConnect(const netconn_reply_t &reply, const char *challenge)
{
    char protocols[1400];
    Protocol_Names(protocols, sizeof(protocols));
    char request[2048];
    const int n = std::snprintf(request, sizeof(request), "connect\\protocol\\%s\\protocols\\%s%s\\challenge\\%s",
                                NET_GAMEPROTOCOL, protocols, cls.connect_userinfo, challenge);
    // snprintf returns the length the full text would have had, or a negative value on error. The
    // clamp turns 3000 into 2047, the characters really in the buffer, and -1 into 0.
    NetConn_WriteConnectionless(reply.socket, request,
                                std::min<std::size_t>(std::size_t(std::max(n, 0)), sizeof(request) - 1), reply.from);
}

// Answers a challenge with a connect request. It leaves connect_trying set, so the retries go on
// until an accept or a reject arrives or the tries run out.
void NetConn_ReplyChallenge(const netconn_reply_t &reply, const char *text)
{
    if (!cls.connect_trying || !NetConn_FromConnectTarget(reply, "challenge"))
        return;
    Con_DevPrintf("\"%s\" received, sending connect request back to %s\n", text, reply.fromtext);
    M_SetReturnReason("Got challenge response");
    NetConn_SetIpInfo(reply);
    // Skips the 10 characters of "challenge " so that only the server's own text is echoed.
    NetConn_SendConnect(reply, text + 10);
}

// The KJ form of the same step: the challenge is a number right after the letter c, so "c123" is
// answered with 123 as the third number of the connect line.
void NetConn_ReplyKJChallenge(const netconn_reply_t &reply, const char *text)
{
    if (!cls.connect_trying || !NetConn_FromConnectTarget(reply, "c"))
        return;
    Con_Printf("challenge %s received, sending TolvaWorld connect request back to %s\n", text + 1, reply.fromtext);
    M_SetReturnReason("Got TolvaWorld challenge response");
    // The value sent in the request is kept in cls, so a later change of the qport cvar does not
    // alter what this attempt announced.
    cls.kj_qport = qport.integer;
    NetConn_SetIpInfo(reply);
    char request[2048];
    const int n = std::snprintf(request, sizeof(request), "connect %i %i %i \"%s%s\"\n", NET_KJ_PROTOCOLVERSION,
                                cls.kj_qport, std::atoi(text + 1), cls.userinfo, cls.connect_userinfo);
    NetConn_WriteConnectionless(reply.socket, request,
                                std::min<std::size_t>(std::size_t(std::max(n, 0)), sizeof(request) - 1), reply.from);
}

// Whether another waiting remote-console command is for address.
bool NetConn_RconWaitsFor(const netaddress_t *address)
{
    // An empty command marks a free slot, whose address may be left over from an earlier command
    // and must not be compared.
    for (int i = 0; i < MAX_RCONS; i++)
        if (cls.rcon_commands[i][0] && !NetSock_AddressCompare(&cls.rcon_addresses[i], address))
            return true;
    return false;
}

// Sends the waiting command in slot signed with the server's challenge.
void NetConn_SendRconWithChallenge(const netconn_reply_t &reply, int slot, const char *challenge)
{
    char signedtext[RCON_SIGNED_MAX + 1];
    Str_SNPrintf(signedtext, sizeof(signedtext), "%s %s", challenge, cls.rcon_commands[slot]);
    unsigned char packet[RCON_CHALLENGE_HEADER + RCON_DIGEST_SIZE + 1 + RCON_CHALLENGE_TEXT];
    std::memcpy(packet, "\377\377\377\377srcon HMAC-MD4 CHALLENGE ", RCON_CHALLENGE_HEADER);
    // The key is the first word of rcon_password, since the variable may hold a space-separated
    // list: "one two" signs with "one".
    const int keylength = int(std::strcspn(rcon_password.string, " "));
    // When no digest can be made, nothing is sent and the slot stays filled, so the command is
    // left to NetConn_ClientRconTimeOut.
    if (!HMAC_Digest(MD4_BlockDigest, MD4_DIGEST_SIZE, MD4_BLOCK_SIZE, packet + RCON_CHALLENGE_HEADER,
                     reinterpret_cast<const std::uint8_t *>(signedtext), int(std::strlen(signedtext)),
                     reinterpret_cast<const std::uint8_t *>(rcon_password.string), keylength))
        return;
    packet[RCON_CHALLENGE_HEADER + RCON_DIGEST_SIZE] = ' ';
    const std::size_t textlength = std::min(std::strlen(signedtext), std::size_t(RCON_CHALLENGE_TEXT));
    std::memcpy(packet + RCON_CHALLENGE_HEADER + RCON_DIGEST_SIZE + 1, signedtext, textlength);
    NetConn_Write(reply.socket, packet, int(RCON_CHALLENGE_HEADER + RCON_DIGEST_SIZE + 1 + textlength), reply.from);
    // Emptying the slot and lowering rcon_trying belong together; the count decides whether the
    // slots are searched at all.
    cls.rcon_commands[slot][0] = 0;
    cls.rcon_trying--;
    // Each command is signed with a challenge of its own, so if more commands wait for this server
    // another challenge is requested. Their timeouts are restarted, because the time they spent
    // queued behind this one would otherwise count against the new request.
    if (!NetConn_RconWaitsFor(reply.from))
        return;
    NetConn_WriteString(reply.socket, "\377\377\377\377getchallenge", reply.from);
    for (int i = 0; i < MAX_RCONS; i++)
        if (cls.rcon_commands[i][0] && !NetSock_AddressCompare(&cls.rcon_addresses[i], reply.from))
            cls.rcon_timeout[i] = host.realtime + rcon_secure_challengetimeout.value;
}

// A challenge goes first to the oldest remote-console command waiting for its
// sender; false when none waits.
bool NetConn_RconTakeChallenge(const netconn_reply_t &reply, const char *challenge)
{
    // Skips the slot search for the usual case of a challenge that belongs to a connect attempt.
    if (cls.rcon_trying <= 0)
        return false;
    for (int k = 0; k < MAX_RCONS; k++) {
        // Starts at rcon_ringpos and wraps around, so the commands leave in the order of the ring.
        const int slot = (cls.rcon_ringpos + k) % MAX_RCONS;
        if (cls.rcon_commands[slot][0] && !NetSock_AddressCompare(&cls.rcon_addresses[slot], reply.from)) {
            NetConn_SendRconWithChallenge(reply, slot, challenge);
            // True even if the command could not be signed: the challenge counts as used and does
            // not go on to the connect attempt.
            return true;
        }
    }
    return false;
}

// Interprets one text reply, either as received or as replaced by the handshake layer. The tests
// run from the specific words to the single-letter KJ forms, and that order matters because the
// later ones match very loosely. The text must be terminated, as several branches read it as a C
// string.
void NetConn_HandleReplyText(const netconn_reply_t &reply, const char *text, std::size_t length)
{
    const std::string_view reply_text(text, length);
    if (length > 9 && reply_text.starts_with("challenge ")) {
        NetConn_ReplyChallenge(reply, text);
        return;
    }
    // Compares the whole reply, so "accept" followed by anything else is not an acceptance and
    // falls through to the tests below.
    if (reply_text == "accept") {
        if (cls.connect_trying && NetConn_FromConnectTarget(reply, "accept")) {
            M_SetReturnReason("Accepted");
            NetConn_ConnectionEstablished(reply.socket, reply.from, PROTOCOL_VX3);
        }
        return;
    }
    if (length > 7 && reply_text.starts_with("reject ")) {
        if (cls.connect_trying && NetConn_FromConnectTarget(reply, "reject")) {
            // Ends the attempt at once, so no more requests go to a server that has refused; the
            // text after "reject " becomes the reason shown in the menu.
            cls.connect_trying = 0;
            char reason[128];
            Str_SNPrintf(reason, sizeof(reason), "%s", text + 7);
            M_SetReturnReason(reason);
        }
        return;
    }
    // The server list has to see its replies before the one-letter tests below can claim them.
    if (ServerList_ClientReply(reply.from, reply.fromtext, text, length))
        return;
    if (reply_text.starts_with("extResponse ")) {
        char stored[1400];
        // Stores the sender in quotes ahead of the response text, which starts after the 12
        // characters of "extResponse ". A response too long for the buffer is cut, and the length
        // is clamped to match.
        const int n = std::snprintf(stored, sizeof(stored), "\"%s\" %s", reply.fromtext, text + 12);
        NetConn_AppendExtResponse(&net_extresponses_client,
                                  std::string_view(stored, std::min<std::size_t>(std::size_t(std::max(n, 0)),
                                                                                 sizeof(stored) - 1)));
        return;
    }
    if (reply_text.starts_with("ping")) {
        if (developer_extra.integer)
            Con_Printf("Received ping from %s, sending ack\n", reply.fromtext);
        NetConn_WriteConnectionless(reply.socket, "ack", 3, reply.from);
        return;
    }
    // Swallowed without an answer, so that a ping and its ack end the exchange.
    if (reply_text.starts_with("ack"))
        return;
    // Requires a digit or minus sign after the c, which keeps ordinary words with that first
    // letter out. An empty reply is harmless here because text[0] is then the terminator.
    if (text[0] == 'c' && (text[1] == '-' || (text[1] >= '0' && text[1] <= '9'))) {
        NetConn_ReplyKJChallenge(reply, text);
        return;
    }
    // The first letter alone decides, so the check for a running attempt and the right sender is
    // what keeps a stray word from opening a connection.
    if (text[0] == 'j') {
        if (cls.connect_trying && NetConn_FromConnectTarget(reply, "j")) {
            M_SetReturnReason("TolvaWorld Accepted");
            NetConn_ConnectionEstablished(reply.socket, reply.from, PROTOCOL_KJ);
        }
        return;
    }
    if (text[0] == 'n' && NetConn_FromRconTarget(reply, "n"))
        Con_Printf("KJ print command from server at %s:\n%s\n", reply.fromtext, text + 1);
}

// What the handshake layer put in place of a packet, terminated.
struct netconn_answer_t {
    char text[NET_STATUSREPLYSIZE];
    // Goes in as the room the handshake layer may fill and comes out as the length it wrote.
    std::size_t length = sizeof(text) - 4;
};

// Every connectionless packet passes the handshake layer first; its reply is
// sent here and its result returned.
int NetConn_CryptoFilter(const netconn_reply_t &reply, const char *data, std::size_t length, netconn_answer_t *answer)
{
    const int result = Crypto_ClientParsePacket(data, length, answer->text, &answer->length, reply.from);
    // Clamped before it is used as an index, so the terminator lands inside the buffer whatever
    // length came back.
    answer->length = std::min(answer->length, sizeof(answer->text) - 4);
    answer->text[answer->length] = 0;
    // In these two results the buffer holds a message for the server. With CRYPTO_REPLACE it holds
    // the text the caller must handle instead of the packet, so it is not sent.
    if ((result == CRYPTO_MATCH || result == CRYPTO_DISCARD) && answer->length)
        NetConn_WriteConnectionless(reply.socket, answer->text, answer->length, reply.from);
    return result;
}

// Copies the reply behind the four marker bytes into a terminated buffer, then offers it to the
// remote console, the handshake and the text handler in that order. The caller guarantees a length
// above 4, without which the subtraction below would wrap around.
void NetConn_HandleReply(const netconn_reply_t &reply, const unsigned char *data, int length)
{
    char text[NET_REPLYMAX + 1];
    // A reply longer than NET_REPLYMAX is cut rather than refused.
    std::size_t n = std::min<std::size_t>(std::size_t(length - 4), NET_REPLYMAX);
    std::memcpy(text, data + 4, n);
    text[n] = 0;
    if (developer_networking.integer) {
        Con_Printf("NetConn_ClientParsePacket: %s sent us a command:\n", reply.fromtext);
        Bytes_HexDumpToConsole(reinterpret_cast<const unsigned char *>(text), int(n));
    }
    // A waiting remote-console command gets its look at a challenge before
    // the handshake, which drops one from anyone but the connect target.
    if (n > 9 && std::string_view(text, n).starts_with("challenge ") && NetConn_RconTakeChallenge(reply, text + 10))
        return;
    netconn_answer_t answer;
    switch (NetConn_CryptoFilter(reply, text, n, &answer)) {
    case CRYPTO_DISCARD: return;
    case CRYPTO_REPLACE: NetConn_HandleReplyText(reply, answer.text, answer.length); return;
    default: NetConn_HandleReplyText(reply, text, n); return;
    }
}

// Classic control replies

void NetConn_ClassicAccepted(const netconn_reply_t &reply, int length)
{
    if (developer_extra.integer)
        Con_Printf("Datagram_ParseConnectionless: received CCREP_ACCEPT from %s.\n", reply.fromtext);
    if (!cls.connect_trying || !NetConn_FromConnectTarget(reply, "CCREP_ACCEPT"))
        return;
    // The accept names the port to use from now on, so the connection is opened to a copy of the
    // sender's address with that port.
    netaddress_t server = *reply.from;
    NetSock_AddressSetPort(&server, SZ_ReadLong(&cl_netmessage));
    // Header, code and port fill the first 4 + 1 + 4 = 9 bytes. Servers may leave out the three
    // bytes after them, so each is read only if the packet is long enough and is 0 otherwise.
    cls.classic_servermodkind = length >= 10 ? SZ_ReadByte(&cl_netmessage) : 0;
    cls.classic_servermodversion = length >= 11 ? SZ_ReadByte(&cl_netmessage) : 0;
    cls.classic_servermodflags = length >= 12 ? SZ_ReadByte(&cl_netmessage) : 0;
    // The version byte counts tenths: 35 prints as 3.5.
    if (cls.classic_servermodkind == 1)
        Con_Printf("Connected to ProTolva %.1f server, enabling precise aim\n", cls.classic_servermodversion / 10.0);
    NetConn_SetIpInfo(reply);
    M_SetReturnReason("Accepted");
    NetConn_ConnectionEstablished(reply.socket, &server, PROTOCOL_TOLVA);
}

// Reads a control packet through the shared cl_netmessage buffer, which is cleared before and
// after so that nothing from one packet is left for the next reader.
void NetConn_HandleClassicReply(const netconn_reply_t &reply, const unsigned char *data, int length)
{
    SZ_Clear(&cl_netmessage);
    // Drops the four header bytes, so reading begins at the reply code. ClassicAccepted still gets
    // the full packet length and counts its offsets with the header.
    SZ_Write(&cl_netmessage, data + 4, length - 4);
    SZ_BeginReading(&cl_netmessage);
    const int code = SZ_ReadByte(&cl_netmessage);
    char text[2048];
    switch (code) {
    case CCREP_ACCEPT: NetConn_ClassicAccepted(reply, length); break;
    case CCREP_REJECT:
        if (net_sourceaddresscheck.integer && NetSock_AddressCompare(reply.from, &cls.connect_address)) {
            Con_DevPrintf("CCREP_REJECT message from wrong server %s\n", reply.fromtext);
            break;
        }
        cls.connect_trying = 0;
        SZ_ReadString(&cl_netmessage, text, sizeof(text));
        M_SetReturnReason(text);
        break;
    case CCREP_SERVER_INFO:
        Con_DevPrintf("Datagram_ParseConnectionless: received CCREP_SERVER_INFO from %s.\n", reply.fromtext);
        ServerList_ClassicInfoReply(reply.fromtext, &cl_netmessage);
        break;
    case CCREP_PLAYER_INFO:
        Con_DevPrintf("Datagram_ParseConnectionless: received CCREP_PLAYER_INFO from %s.\n", reply.fromtext);
        break;
    case CCREP_RULE_INFO:
        Con_DevPrintf("Datagram_ParseConnectionless: received CCREP_RULE_INFO from %s.\n", reply.fromtext);
        break;
    case CCREP_RCON:
        if (!NetConn_FromRconTarget(reply, "CCREP_RCON"))
            break;
        if (developer_extra.integer)
            Con_Printf("Datagram_ParseConnectionless: received CCREP_RCON from %s.\n", reply.fromtext);
        SZ_ReadString(&cl_netmessage, text, sizeof(text));
        Con_Printf("%s\n", text);
        break;
    default: break;
    }
    SZ_Clear(&cl_netmessage);
}

// Hands the handshake layer the whole packet, header included, unlike the text path, which strips
// the marker first. A replacement is plain text and therefore goes to the text handler.
void NetConn_HandleClassicPacket(const netconn_reply_t &reply, const unsigned char *data, int length)
{
    netconn_answer_t answer;
    switch (NetConn_CryptoFilter(reply, reinterpret_cast<const char *>(data), std::size_t(length), &answer)) {
    case CRYPTO_DISCARD: return;
    case CRYPTO_REPLACE: NetConn_HandleReplyText(reply, answer.text, answer.length); return;
    default: NetConn_HandleClassicReply(reply, data, length); return;
    }
}

// Both the socket and the address must match; a packet from the same peer on another socket is not
// part of the connection.
bool NetConn_FromServer(const netsocket_t *socket, const netaddress_t *from)
{
    return cls.netcon && cls.netcon->mysocket == socket && !NetSock_AddressCompare(&cls.netcon->peeraddress, from);
}

// Only a result of 2 leads on to parsing a server message. The callers have checked that
// cls.netcon exists and that the packet has at least 8 bytes.
void NetConn_ProcessServerPacket(const unsigned char *data, int length)
{
    if (NetConn_ProcessPacket(cls.netcon, data, length, cls.protocol, net_messagetimeout.value) == 2)
        CL_ParseServerMessage();
}

} // namespace

void NetConn_ClientConnectRetries()
{
    // The send time moves a second past host.realtime in the body, so one call sends at most one
    // round however long the last frame took.
    while (cls.connect_trying && cls.connect_next_send_time < host.realtime) {
        if (cls.connect_remaining_tries == 0)
            M_SetReturnReason("Connect: Waiting 10 seconds for reply");
        cls.connect_next_send_time = host.realtime + 1;
        // The count runs on below zero as a waiting period. Starting from 3, requests go out at 3,
        // 2, 1, 0 and on down to -8, and the round that finds -9 gives up without sending.
        if (cls.connect_remaining_tries-- <= -9) {
            cls.connect_trying = 0;
            M_SetReturnReason("Connect: Failed");
            return;
        }
        NetConn_WriteConnectionless(cls.connect_socket, "getchallenge", 12, &cls.connect_address);
        if (Crypto_ClientHandshakeBegun())
            continue;                      // the handshake's server is not asked for a plain connection too
        unsigned char classic[] = {0, 0, 0, 0, CCREQ_CONNECT, 'T', 'O', 'L', 'V', 'A', 0, NET_CLASSIC_VERSION,
                                   1, 34, 0, 0, 0, 0, 0};
        // The header carries the control flag together with the packet's full length, the same
        // form NetConn_ClientHandlePacket checks on the way in. It overwrites the four leading
        // zeros.
        Bytes_PutBigLong(classic, int(NETHDR_CONTROL | sizeof(classic)));
        NetConn_Write(cls.connect_socket, classic, int(sizeof(classic)), &cls.connect_address);
    }
}

void NetConn_ClientHandlePacket(netsocket_t *socket, const unsigned char *data, int length, const netaddress_t *from)
{
    // The four-byte reads below and the length - 4 in the handlers depend on this.
    if (length <= 4)
        return;
    netconn_reply_t reply{socket, from, {}};
    if (!NetSock_AddressToString(from, reply.fromtext, sizeof(reply.fromtext), 1))
        Str_SNPrintf(reply.fromtext, sizeof(reply.fromtext), "?");
    if (!std::memcmp(data, "\xFF\xFF\xFF\xFF", 4)) {
        NetConn_HandleReply(reply, data, length);
        return;
    }
    const bool fromserver = NetConn_FromServer(socket, from);
    // A KJ connection has no classic control packets, so its data must not reach the header test
    // below.
    if (cls.protocol == PROTOCOL_KJ) {
        if (fromserver && length >= 8)
            NetConn_ProcessServerPacket(data, length);
        return;
    }
    // The length in the header must equal the received length exactly, so a cut or padded control
    // packet is not taken for one.
    if (std::uint32_t(Bytes_GetBigLong(data)) == (NETHDR_CONTROL | std::uint32_t(length))) {
        // At level 3 and above, unencrypted control packets are dropped, yet they still return
        // here and are not handed on as connection data.
        if (crypto_aeslevel.integer <= 2)
            NetConn_HandleClassicPacket(reply, data, length);
        return;
    }
    if (fromserver && length >= 8)
        NetConn_ProcessServerPacket(data, length);
}

void NetConn_ClientTimeOut()
{
    if (!cls.netcon || cls.netcon->timeout >= host.realtime || sv.active)
        return;
    Con_Printf("Connection timed out\n");
    CL_Disconnect();
    SV_RunLocked(Host_ShutdownServer);
}

// Tears down the old session before building the new one: CL_Disconnect and the server shutdown
// must come before NetConn_Open, and the fields of cls are set last so that the disconnect cannot
// undo them.
void NetConn_ConnectionEstablished(netsocket_t *socket, const netaddress_t *address, protocolversion_t protocol)
{
    cls.connect_trying = 0;
    M_SetReturnReason("");
    CL_Disconnect();
    // A loopback address means the client is joining its own local server, which must then keep
    // running.
    if (NetSock_AddressGetType(address) != NETADDRESSTYPE_LOOP && sv.active)
        SV_RunLocked(Host_ShutdownServer);
    cls.netcon = NetConn_Open(socket, address);
    // The handshake result in cls.crypto is moved into the new connection, so it has to survive
    // the CL_Disconnect above.
    if (cls.crypto.authenticated) {
        Crypto_TakeSession(&cls.netcon->crypto, &cls.crypto);
        Crypto_PrintConnection(&cls.netcon->crypto, cls.netcon->address, false);
    }
    Con_Printf("Connection accepted to %s\n", cls.netcon->address);
    key_dest = key_game;
    MR_ToggleMenu(0);
    cls.demonum = -1;
    cls.state = CA_CONNECTED;
    cls.signon = 0;
    cls.protocol = protocol;
    cls.kj_incoming_sequence = cls.kj_outgoing_sequence = 0;
    cls.server_move_sequence = 0;
    if (protocol == PROTOCOL_KJ) {
        Cmd_ForwardStringToServer("new");
    } else if (protocol == PROTOCOL_TOLVA) {
        // A one-byte unreliable message goes out at once, so the server hears from this connection
        // before the client has anything else to send.
        unsigned char nop = 1;
        msgbuffer_t message = {.data = &nop, .maxsize = 1, .cursize = 1};
        NetConn_SendUnreliableMessage(cls.netcon, &message, protocol, 10000, 0, 0);
    }
}

void NetConn_ClientRconTimeOut()
{
    if (cls.rcon_trying <= 0)
        return;
    // Visits each slot once, beginning after rcon_ringpos and ending with it. Commands already
    // sent have an empty slot and are passed over.
    for (int k = 1; k <= MAX_RCONS; k++) {
        const int slot = (cls.rcon_ringpos + k) % MAX_RCONS;
        if (!cls.rcon_commands[slot][0] || cls.rcon_timeout[slot] >= host.realtime)
            continue;
        char address[128];
        NetSock_AddressToString(&cls.rcon_addresses[slot], address, sizeof(address), 1);
        Con_Printf("rcon to %s (for command %s) failed: challenge request timed out\n", address,
                   cls.rcon_commands[slot]);
        cls.rcon_commands[slot][0] = 0;
        cls.rcon_trying--;
        return;
    }
}
