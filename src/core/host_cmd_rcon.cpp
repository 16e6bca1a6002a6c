// host_cmd_rcon.cpp - the client's remote-console, raw packet and user-info
// commands.
#include "core/host_cmd_rcon.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <strings.h>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/cmd.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/hmac.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/md4.h"
#include "net/netconn.h"
#include "net/netconn_server.h"
#include "net/netsock.h"

namespace {

// Builds and sends the client's remote-console requests and raw datagrams, and reads or changes
// user info. The rcon commands share a path: check the password, find the target with
// Host_RconTarget, find a client socket that can reach it, then hand over the command text.
// Host_Rcon_f picks one of three senders; two transmit at once, while the third parks the command
// in the ring of cls.rcon_commands until a challenge comes back. The user-info commands stay away
// from that state and work on cls.userinfo, cl.kj_serverinfo and the score slots in cl.scores.
constexpr char RCON_MARKER[] = "\377\377\377\377";
constexpr int RCON_TIME_HEADER = 24;       // the marker and "srcon HMAC-MD4 TIME "
constexpr int RCON_TIME_TEXT = 1458;       // the most of the signed text a datagram carries
constexpr int INFO_PART_MAX = 511;         // fullinfo's keys and values, each

// The first user:password pair of rcon_password.
int Host_RconPasswordLength()
{
    // A space ends the first pair: "op:one mod:two" gives 6, so "op:one" alone is used. Without a
    // space the whole string counts.
    return int(std::strcspn(rcon_password.string, " "));
}

// The server the remote console talks to: the connected one, else
// rcon_address. False with the message when neither exists.
bool Host_RconTarget(netaddress_t *to)
{
    // An open connection wins over rcon_address, even when both are set.
    if (cls.netcon) {
        *to = cls.netcon->peeraddress;
    } else {
        if (!rcon_address.string[0]) {
            Con_Printf("You must either be connected, or set the rcon_address cvar to issue rcon commands\n");
            return false;
        }
        *to = {};
        NetSock_AddressFromString(to, rcon_address.string, port.integer);
    }
    cls.rcon_target = *to;
    return true;
}

// Prints the usage line under the name that was typed and returns true when no command text
// follows, so callers stop on true.
bool Host_RconUsage()
{
    if (Cmd_Argc() != 1)
        return false;
    Con_Printf("%s: Usage: %s command\n", Cmd_Argv(0), Cmd_Argv(0));
    return true;
}

// Six decimal digits from the cryptographic random source; false when it fails.
bool Host_RconNonce(int *digits)
{
    // Rejection keeps the digits uniform: 4294000000 is the largest multiple
    // of a million a 32-bit draw reaches.
    for (;;) {
        // A plain remainder of all 2^32 draws would yield 0..967295 one time more often than the
        // higher values. A draw of 4293999999 gives 999999, while 4294000000 is drawn again.
        std::uint32_t draw = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&draw), sizeof(draw)) != 1)
            return false;
        if (draw < 4294000000u) {
            *digits = int(draw % 1000000);
            return true;
        }
    }
}

// True if a queued command for this address still awaits its challenge; an empty command string
// marks a free slot.
bool Host_RconWaitsFor(const netaddress_t *to)
{
    for (int i = 0; i < MAX_RCONS; i++)
        if (cls.rcon_commands[i][0] && !NetSock_AddressCompare(&cls.rcon_addresses[i], to))
            return true;
    return false;
}

// Queues the command until the server's challenge arrives, asking for one
// unless a queued command already did.
void Host_RconQueue(netsocket_t *socket, const netaddress_t *to, const char *command)
{
    const int pos = cls.rcon_ringpos;
    // The slot at the ring position is occupied only when the ring has come round to a command
    // that is still waiting. That older command is dropped and its count taken back. It must be
    // cleared before Host_RconWaitsFor runs, or it would pass for a pending request and no new
    // challenge would be asked for.
    if (cls.rcon_commands[pos][0]) {
        char address[128];
        NetSock_AddressToString(&cls.rcon_addresses[pos], address, sizeof(address), 1);
        Con_Printf("rcon to %s (for command %s) failed: too many buffered commands (possibly increase MAX_RCONS)\n",
                   address, cls.rcon_commands[pos]);
        cls.rcon_commands[pos][0] = 0;
        cls.rcon_trying--;
    }
    // This check precedes storing the new command, which would otherwise find itself in the ring
    // and suppress its own request.
    if (!Host_RconWaitsFor(to))
        NetConn_WriteString(socket, "\377\377\377\377getchallenge", to);
    cls.rcon_trying++;
    Str_SNPrintf(cls.rcon_commands[pos], sizeof(cls.rcon_commands[pos]), "%s", command);
    cls.rcon_addresses[pos] = *to;
    cls.rcon_timeout[pos] = host.realtime + rcon_secure_challengetimeout.value;
    cls.rcon_ringpos = (pos + 1) % MAX_RCONS;
}

// The text signed and sent is the same: it is cut to what the datagram holds
// before the digest is made.
void Host_RconSendTimed(netsocket_t *socket, const netaddress_t *to, const char *command)
{
    int digits = 0;
    if (!Host_RconNonce(&digits))
        return;
    char text[RCON_TIME_TEXT + 1];
    // The text reads like "1700000000.004217 status": seconds, a dot, six padded random digits,
    // then the command. The digits make two equal commands within one second differ.
    Str_SNPrintf(text, sizeof(text), "%ld.%06d %s", long(std::time(nullptr)), digits, command);
    const int textlength = int(std::strlen(text));
    // The packet is the 24-byte header, the digest, one space and the text. The text's terminating
    // null is not sent, so there is no room for it here.
    unsigned char packet[RCON_TIME_HEADER + MD4_DIGEST_SIZE + 1 + RCON_TIME_TEXT];
    std::memcpy(packet, "\377\377\377\377srcon HMAC-MD4 TIME ", RCON_TIME_HEADER);
    // The first password pair is the key and the text is the message. The digest goes straight
    // into its place behind the header, and on failure nothing is sent.
    if (!HMAC_Digest(MD4_BlockDigest, MD4_DIGEST_SIZE, MD4_BLOCK_SIZE, packet + RCON_TIME_HEADER,
                     reinterpret_cast<const std::uint8_t *>(text), textlength,
                     reinterpret_cast<const std::uint8_t *>(rcon_password.string), Host_RconPasswordLength()))
        return;
    packet[RCON_TIME_HEADER + MD4_DIGEST_SIZE] = ' ';
    std::memcpy(packet + RCON_TIME_HEADER + MD4_DIGEST_SIZE + 1, text, std::size_t(textlength));
    NetConn_Write(socket, packet, RCON_TIME_HEADER + MD4_DIGEST_SIZE + 1 + textlength, to);
}

// Sends marker, "rcon", the first password pair and the command as one string; the %.*s precision
// is what stops the password at its first space.
void Host_RconSendPlain(netsocket_t *socket, const netaddress_t *to, const char *command)
{
    char text[MAX_INPUTLINE + 2048];
    Str_SNPrintf(text, sizeof(text), "%srcon %.*s %s", RCON_MARKER, Host_RconPasswordLength(), rcon_password.string,
                 command);
    NetConn_WriteString(socket, text, to);
}

// Copies text up to the next backslash, at most INFO_PART_MAX characters
// kept; returns where it stopped.
const char *Host_InfoPart(const char *text, char *out)
{
    // Characters past the limit are still stepped over, so an overlong part is cut without
    // throwing the following key or value out of step.
    std::size_t length = 0;
    for (; *text && *text != '\\'; text++)
        if (length < INFO_PART_MAX)
            out[length++] = *text;
    out[length] = 0;
    return text;
}

} // namespace

// A command name starting with 's' takes the challenge route whatever rcon_secure says. Otherwise
// 2 or more queues the command, 1 signs it with the time, and other values send it plain.
void Host_Rcon_f()
{
    if (Host_RconUsage())
        return;
    if (!rcon_password.string[0]) {
        Con_Printf("You must set rcon_password before issuing an rcon command.\n");
        return;
    }
    netaddress_t to;
    if (!Host_RconTarget(&to))
        return;
    netsocket_t *socket = NetConn_FindClientSocketForAddress(&to);
    const char *command = Cmd_Args();
    if (!socket || !command[0])
        return;
    if (Cmd_Argv(0)[0] == 's' || rcon_secure.integer >= 2)
        Host_RconQueue(socket, &to, command);
    else if (rcon_secure.integer == 1)
        Host_RconSendTimed(socket, &to, command);
    else
        Host_RconSendPlain(socket, &to, command);
}

void Host_PQRcon_f()
{
    if (Host_RconUsage())
        return;
    // This request carries the password unsigned, so it is refused as soon as rcon_secure asks for
    // signing.
    if (!rcon_password.string[0] || rcon_secure.integer > 0) {
        Con_Printf("You must set rcon_password before issuing an pqrcon command, and rcon_secure must be 0.\n");
        return;
    }
    const int passwordlength = Host_RconPasswordLength();
    const char *command = Cmd_Args();
    // These limits are what make the fixed buffer below large enough: 4 + 1 + 2 * 2048 = 4101
    // bytes hold the header, the request byte and two null-terminated texts of 2047 characters.
    if (passwordlength > PQRCON_MAX_TEXT || std::strlen(command) > std::size_t(PQRCON_MAX_TEXT)) {
        Con_Printf("pqrcon: the password and the command may hold at most %i characters each\n", PQRCON_MAX_TEXT);
        return;
    }
    netaddress_t to;
    if (!Host_RconTarget(&to))
        return;
    netsocket_t *socket = NetConn_FindClientSocketForAddress(&to);
    if (!socket)
        return;
    unsigned char data[4 + 1 + 2 * (PQRCON_MAX_TEXT + 1)];
    msgbuffer_t msg = {.data = data, .maxsize = sizeof(data)};
    // Four bytes are reserved for the header, which can be filled in only when the final size is
    // known.
    SZ_WriteLong(&msg, 0);
    SZ_WriteByte(&msg, CCREQ_RCON);
    SZ_Write(&msg, rcon_password.string, passwordlength);
    SZ_WriteByte(&msg, 0);
    SZ_WriteString(&msg, command);
    // The header is big-endian, with the top bit marking a control packet and the low bits holding
    // the total length, header included.
    Bytes_PutBigLong(msg.data, int(0x80000000u | std::uint32_t(msg.cursize & NETHDR_LENGTHMASK)));
    NetConn_Write(socket, msg.data, msg.cursize, &to);
}

void Host_Packet_f()
{
    if (Cmd_Argc() != 3) {
        Con_Printf("packet <destination> <contents>\n");
        return;
    }
    netaddress_t address = {};
    if (!NetSock_AddressFromString(&address, Cmd_Argv(1), port.integer)) {
        Con_Printf("Bad address\n");
        return;
    }
    unsigned char packet[2048];
    std::memcpy(packet, RCON_MARKER, 4);
    int length = 4;
    // Contents beyond 2047 bytes in total, marker included, are dropped.
    for (const char *in = Cmd_Argv(2); *in && length < int(sizeof(packet)) - 1; in++) {
        // strchr also matches the terminating null, so without the in[1] test a backslash at the
        // very end would count as an escape and the extra in++ would step past the text. Such a
        // backslash, or one before another letter, is sent as it stands.
        const char *escape = in[0] == '\\' && in[1] ? std::strchr("\"0nrt", in[1]) : nullptr;
        if (!escape) {
            packet[length++] = static_cast<unsigned char>(*in);
            continue;
        }
        static constexpr char decoded[] = {'"', 0, '\n', '\r', '\t'};
        packet[length++] = static_cast<unsigned char>(decoded[escape - "\"0nrt"]);
        in++;
    }
    // A client socket is preferred; a server socket serves when there is none, and with neither
    // the packet is silently dropped.
    netsocket_t *socket = NetConn_FindClientSocketForAddress(&address);
    if (!socket)
        socket = NetConn_FindServerSocketForAddress(&address);
    if (socket)
        NetConn_Write(socket, packet, length, &address);
}

void Host_SetInfo_f()
{
    if (Cmd_Argc() == 1) {
        InfoString_Print(cls.userinfo);
        return;
    }
    if (Cmd_Argc() != 3) {
        Con_Printf("usage: setinfo [ <key> <value> ]\n");
        return;
    }
    CL_SetInfo(Cmd_Argv(1), Cmd_Argv(2), true, false, false, false);
}

// Walks a string such as "\name\Bob\team\red" and sets name to Bob, then team to red. The leading
// backslash is optional.
void Host_FullInfo_f()
{
    if (Cmd_Argc() != 2) {
        Con_Printf("fullinfo <complete info string>\n");
        return;
    }
    const char *s = Cmd_Argv(1);
    if (*s == '\\')
        s++;
    char key[INFO_PART_MAX + 1], value[INFO_PART_MAX + 1];
    while (*s) {
        s = Host_InfoPart(s, key);
        // The key ran to the end with no backslash after it. Pairs before it have already been
        // applied and stay so.
        if (!*s) {
            Con_Printf("MISSING VALUE\n");
            return;
        }
        s = Host_InfoPart(s + 1, value);
        CL_SetInfo(key, value, false, false, false, false);
        if (!*s)
            return;
        s++;
    }
}

void Host_FullServerinfo_f()
{
    if (Cmd_Argc() != 2) {
        Con_Printf("usage: fullserverinfo <complete info string>\n");
        return;
    }
    // The string is stored first because teamplay is then read from the stored copy, keeping the
    // two in agreement.
    Str_SNPrintf(cl.kj_serverinfo, sizeof(cl.kj_serverinfo), "%s", Cmd_Argv(1));
    char teamplay[512];
    InfoString_GetValue(cl.kj_serverinfo, "teamplay", teamplay, sizeof(teamplay));
    cl.kj_teamplay = std::atoi(teamplay);
}

void Host_User_f()
{
    if (Cmd_Argc() != 2) {
        Con_Printf("Usage: user <username / userid>\n");
        return;
    }
    const int userid = std::atoi(Cmd_Argv(1));
    // Without a score table the loop ends at once and the user is reported missing. An empty name
    // marks a free slot.
    for (int i = 0; cl.scores && i < cl.maxclients; i++) {
        const player_record_t &score = cl.scores[i];
        if (!score.name[0])
            continue;
        // The first slot that matches by number or by name, ignoring case, is the one printed.
        if (score.userid == userid || !strcasecmp(score.name, Cmd_Argv(1))) {
            InfoString_Print(score.userinfo);
            return;
        }
    }
    Con_Printf("User not in server.\n");
}

// Lists the slots that have a name; with no score table it still prints the heading and a total of
// 0.
void Host_Users_f()
{
    Con_Printf("userid frags name\n");
    Con_Printf("------ ----- ----\n");
    int users = 0;
    for (int i = 0; cl.scores && i < cl.maxclients; i++) {
        const player_record_t &score = cl.scores[i];
        if (!score.name[0])
            continue;
        Con_Printf("%6i %4i %s\n", score.userid, score.frags, score.name);
        users++;
    }
    Con_Printf("%i total users\n", users);
}
