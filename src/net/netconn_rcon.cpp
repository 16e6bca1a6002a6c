// netconn_rcon.cpp - the server side of the remote console.
#include "net/netconn_rcon.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/filematch.h"
#include "core/hmac.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/md4.h"
#include "net/netconn.h"
#include "net/netconn_challenge.h"
#include "net/netsock.h"
#include "server/server.h"

namespace {

// Overlong words are cut to this length before they are compared, and it also sizes the buffer of
// RCon_Describe, which may have to hold a name taken from such a word.
constexpr std::size_t RCON_WORDMAX = 16383;   // characters of a password word tried

// An accepted time-form digest and the real time it stops being refused.
struct rcon_spent_t {
    // Decides whether a remote-console request may run and runs it. RCon_Authenticate tries the
    // words of the password lists through one of three comparators (plain, clock-signed or
    // challenge-signed) and returns a description, or null for a refusal, which RCon_Execute then
    // logs and acts on. Without a server thread the commands run at once; with one they are copied
    // into a locked queue that the main thread drains through the _rcon_queued console command.
    // Accepted clock-signed digests are remembered for a while, and an accepted challenge is used
    // up, so that neither request works twice.
    std::uint8_t digest[RCON_DIGEST_SIZE];
    double until;
};

// Command lines a server thread accepted, waiting for the main thread.
struct rcon_queued_t {
    // May have been closed by the time the line runs, so it is looked up among the open sockets
    // before use.
    netsocket_t *socket;
    // A copy, since the request's own address does not outlive the handling of its packet.
    netaddress_t address;
    bool redirect;
    bool classic;
    std::string commands;                  // zero-separated
};

std::deque<rcon_spent_t> rcon_spent;
// Guards rcon_queue, which server thread and main thread both use.
std::mutex rcon_queue_mutex;
std::deque<rcon_queued_t> rcon_queue;

// Equal bytes, in a time that depends on n alone.
bool RCon_SameBytes(const void *a, const void *b, std::size_t n)
{
    const auto *x = static_cast<const std::uint8_t *>(a);
    const auto *y = static_cast<const std::uint8_t *>(b);
    std::uint8_t diff = 0;
    // Collects the differences instead of stopping at the first, so the duration does not tell how
    // many leading bytes were right.
    for (std::size_t i = 0; i < n; i++)
        diff |= std::uint8_t(x[i] ^ y[i]);
    return !diff;
}

// Equal texts, in a time that depends on the received text alone.
bool RCon_SameText(const char *candidate, const char *received)
{
    const std::size_t have = std::strlen(candidate), want = std::strlen(received);
    // Different lengths leave a nonzero bit here, which the loop can only add to. Past the
    // candidate's end the received bytes are compared with 0.
    std::size_t diff = have ^ want;
    for (std::size_t i = 0; i < want; i++)
        diff |= std::uint8_t(received[i] ^ (i < have ? candidate[i] : 0));
    return !diff;
}

// A last guard against an empty password matching an empty request. RCon_FindWord skips empty
// words, so reaching the message means a caller broke that rule.
bool RCon_CandidateMissing(const char *password)
{
    if (password[0])
        return false;
    Con_Print("^4LOGIC ERROR: RCon_Authenticate should never call the comparator with an empty password. Please "
              "report.\n");
    return true;
}

// Recomputes the digest over the signed text with the password as key. The hash is raw bytes, not
// a string, and must hold RCON_DIGEST_SIZE of them; a digest that cannot be computed counts as a
// mismatch.
bool RCon_DigestMatches(const char *password, const char *hash, const char *signedtext, int signedlength)
{
    std::uint8_t digest[RCON_DIGEST_SIZE];
    if (!HMAC_Digest(MD4_BlockDigest, MD4_DIGEST_SIZE, MD4_BLOCK_SIZE, digest,
                     reinterpret_cast<const std::uint8_t *>(signedtext), signedlength,
                     reinterpret_cast<const std::uint8_t *>(password), int(std::strlen(password))))
        return false;
    return RCon_SameBytes(digest, hash, RCON_DIGEST_SIZE);
}

void RCon_ForgetExpiredDigests()
{
    std::erase_if(rcon_spent, [](const rcon_spent_t &spent) { return spent.until < host.realtime; });
}

bool RCon_DigestSpent(const char *hash)
{
    // Expired entries are dropped on each lookup, which keeps the list from growing without end.
    RCon_ForgetExpiredDigests();
    return std::any_of(rcon_spent.begin(), rcon_spent.end(), [hash](const rcon_spent_t &spent) {
        return RCon_SameBytes(spent.digest, hash, RCON_DIGEST_SIZE);
    });
}

// The clock a time-form text opens with, read with the base its prefix gives.
long RCon_SignedClock(const char *signedtext, int signedlength)
{
    // The signed text need not be terminated, so its start is copied before strtol reads it.
    // Reading stops at the first character that is no digit: "1700000000.25 status" gives
    // 1700000000, and "0x10" gives 16.
    char head[32];
    const std::size_t n = std::min<std::size_t>(std::size_t(std::max(signedlength, 0)), sizeof(head) - 1);
    std::memcpy(head, signedtext, n);
    head[n] = 0;
    return std::strtol(head, nullptr, 0);
}

// The next command of [*cursor, endpos): its text up to a zero byte or the end.
std::string_view RCon_NextCommand(const char **cursor, const char *endpos)
{
    // Expects *cursor to lie before endpos and moves it past the zero byte, or to endpos when the
    // last command has none.
    const char *start = *cursor;
    const char *stop = static_cast<const char *>(std::memchr(start, 0, std::size_t(endpos - start)));
    if (!stop)
        stop = endpos;
    *cursor = stop < endpos ? stop + 1 : endpos;
    return {start, std::size_t(stop - start)};
}

// Visits the commands in order and skips empty ones, so "status", two zero bytes and "map x" make
// two visits. Each visit gets a terminated copy.
template <typename F>
void RCon_ForEachCommand(const char *s, const char *endpos, F &&visit)
{
    for (const char *cursor = s; cursor < endpos;) {
        const std::string_view command = RCon_NextCommand(&cursor, endpos);
        if (!command.empty())
            visit(std::string(command));
    }
}

// An entry takes one of three forms: a wildcard pattern, an exact command line if it contains a
// space, or a bare command name that allows any arguments.
bool RCon_EntryMatches(const char *entry, const std::string &command)
{
    // Quotes are refused for patterns, because a quoted argument can contain the spaces that the
    // pattern treats as separators.
    if (std::strpbrk(entry, "*?"))
        return command.find('"') == std::string::npos &&
               Pattern_MatchWithSeparators(command.c_str(), entry, true, " ", true);
    if (std::strchr(entry, ' '))
        return command == entry;
    // The name must end where the entry ends: "kick" allows "kick 3" but not "kickban". A command
    // shorter than the entry fails the comparison, so command[n] stays in range.
    const std::size_t n = std::strlen(entry);
    return !command.compare(0, n, entry) && (command.size() == n || command[n] == ' ');
}

bool RCon_CommandAllowed(const std::string &command)
{
    // The list is parsed afresh for each command, and token_buffer holds the current entry only
    // until the next parse.
    const char *cursor = rcon_restricted_commands.string;
    while (Token_ParseConsole(&cursor))
        if (RCon_EntryMatches(token_buffer, command))
            return true;
    return false;
}

bool RCon_RestrictedAllowed(const char *s, const char *endpos)
{
    // A control character or semicolon refuses the whole request, since "kick 3;quit" would
    // otherwise pass as kick with arguments. Zero bytes are let through because they separate the
    // commands.
    for (const char *p = s; p < endpos; ++p)
        if ((*p >= 1 && *p <= 31) || *p == ';')
            return false;
    bool allowed = true;
    // One command outside the list refuses them all, so a request is never run in part.
    RCon_ForEachCommand(s, endpos, [&](const std::string &command) { allowed = allowed && RCon_CommandAllowed(command); });
    return allowed;
}

// The word of the password list that the comparator accepts, with the
// number of words the list holds; false when none does.
bool RCon_FindWord(const cvar_t &list, const netaddress_t *peer, const char *hash, rcon_comparator_t comparator,
                   const char *signedtext, int signedlength, std::string *matched, int *words)
{
    // Once a word has matched, the comparator is not called again, which matters because a
    // challenge match uses up its entry. The loop still goes on to count the remaining words for
    // RCon_Describe.
    bool found = false;
    *words = 0;
    for (const char *p = list.string; *p;) {
        const std::size_t length = std::strcspn(p, " ");
        if (length) {
            ++*words;
            const std::string word(p, std::min(length, RCON_WORDMAX));
            if (!found && comparator(peer, word.c_str(), hash, signedtext, signedlength)) {
                *matched = word;
                found = true;
            }
        }
        // Steps over the word and one space if there is one, so the pointer stops on the
        // terminator and not beyond it.
        p += length + (p[length] == ' ');
    }
    return found;
}

const char *RCon_Describe(bool restricted, const std::string &word, int words)
{
    // Shared by all calls: the returned text holds only until the next one.
    static char description[RCON_WORDMAX + 64];
    const std::size_t colon = word.find(':');
    // With several words in the list, the part before the colon tells who asked: "bob:secret" is
    // logged as username bob. The rest of the word stays out of the log.
    if (words > 1 && colon != std::string::npos)
        Str_SNPrintf(description, sizeof(description), "%srcon (username %.*s)", restricted ? "restricted " : "",
                     int(colon), word.c_str());
    else
        Str_SNPrintf(description, sizeof(description), "%srcon", restricted ? "restricted " : "");
    return description;
}

bool RCon_SocketOpen(const netsocket_t *socket)
{
    // Compares pointers without following them, so it also works for a socket that has since been
    // closed.
    return std::find(sv_sockets, sv_sockets + sv_numsockets, socket) != sv_sockets + sv_numsockets;
}

// Sends what the commands print to the peer, when redirect is set. A command
// that reopened the server ports ("map") leaves the rest of the reply to the
// new socket for the peer.
void RCon_RunCommands(netsocket_t *socket, const netaddress_t *peer, bool redirect, bool classic, const char *s,
                      const char *endpos)
{
    if (redirect)
        Con_RconRedirectStart(socket, peer, classic);
    // A command may change current_client, so the value from before is restored after each one.
    server_client_t *const client = current_client;
    RCon_ForEachCommand(s, endpos, [&](const std::string &command) {
        Cmd_ExecuteString(command.c_str(), CMD_SRC_CONSOLE, false);
        current_client = client;
        if (redirect)
            Con_RconRedirectMoveSocket(nullptr, NetConn_FindServerSocketForAddress(peer));
    });
    if (redirect)
        Con_RconRedirectEnd();
}

// Runs the lines a server thread queued; on the main thread, in its command-buffer run.
void RCon_RunQueued_f()
{
    std::deque<rcon_queued_t> queued;
    {
        // The lock is held just for the swap. The commands then run without it, so a server thread
        // can go on queueing meanwhile. One run takes all waiting lines, and a later run may find
        // none.
        std::lock_guard<std::mutex> lock(rcon_queue_mutex);
        queued.swap(rcon_queue);
    }
    for (const rcon_queued_t &line : queued) {
        // If the old socket is gone, another one for the peer is used. With no socket at all the
        // commands still run, but their output is not sent.
        netsocket_t *socket =
            RCon_SocketOpen(line.socket) ? line.socket : NetConn_FindServerSocketForAddress(&line.address);
        const char *s = line.commands.data();
        RCon_RunCommands(socket, &line.address, line.redirect && socket, line.classic, s, s + line.commands.size());
    }
}

} // namespace

int RCon_ComparePlain(const netaddress_t *, const char *password, const char *hash, const char *, int)
{
    if (RCon_CandidateMissing(password))
        return 0;
    return RCon_SameText(password, hash);
}

int RCon_CompareTime(const netaddress_t *, const char *password, const char *hash, const char *signedtext,
                     int signedlength)
{
    if (RCon_CandidateMissing(password))
        return 0;
    // Only whole seconds are compared, and a difference of exactly rcon_secure_maxdiff still
    // passes.
    const double difference = double(RCon_SignedClock(signedtext, signedlength)) - double(std::time(nullptr));
    if (std::abs(difference) > rcon_secure_maxdiff.value)
        return 0;
    // Tests the digest but does not record it; that is left to RCon_SpendTimeDigest, so one
    // request can be tried against several words.
    return !RCon_DigestSpent(hash) && RCon_DigestMatches(password, hash, signedtext, signedlength);
}

int RCon_CompareChallenge(const netaddress_t *peer, const char *password, const char *hash, const char *signedtext,
                          int signedlength)
{
    if (RCon_CandidateMissing(password))
        return 0;
    // The challenge takes up the first 11 characters, which the memcmp below needs to be there.
    if (signedlength <= 10)
        return 0;
    for (netconn_challenge_t &entry : netconn_challenges) {
        if (entry.time <= 0 || NetSock_AddressCompare(&entry.address, peer) ||
            std::strlen(entry.string) != std::size_t(NETCONN_CHALLENGELENGTH) ||
            std::memcmp(entry.string, signedtext, NETCONN_CHALLENGELENGTH))
            continue;
        // The entry stays live after a wrong password, so the next word of the list can be tried
        // with the same challenge.
        if (!RCon_DigestMatches(password, hash, signedtext, signedlength))
            return 0;
        // A time of 0 marks the entry empty, so the same signed text is refused the next time.
        entry.time = 0;
        return 1;
    }
    return 0;
}

const char *RCon_Authenticate(const netaddress_t *peer, const char *password, const char *s, const char *endpos,
                              rcon_comparator_t comparator, const char *signedtext, int signedlength)
{
    std::string word;
    int words;
    // Full access is tried first, so a word found in both lists is not held to the restricted
    // commands. The password argument is the received password or digest, whichever the comparator
    // expects.
    if (RCon_FindWord(rcon_password, peer, password, comparator, signedtext, signedlength, &word, &words))
        return RCon_Describe(false, word, words);
    // Here the command check comes after the password match, so a challenge is used up even if the
    // commands are then refused.
    if (!RCon_FindWord(rcon_restricted_password, peer, password, comparator, signedtext, signedlength, &word,
                       &words) ||
        !RCon_RestrictedAllowed(s, endpos))
        return nullptr;
    return RCon_Describe(true, word, words);
}

void RCon_SpendTimeDigest(const char *hash)
{
    rcon_spent_t spent;
    std::memcpy(spent.digest, hash, RCON_DIGEST_SIZE);
    // A text signed by a clock that runs ahead stays acceptable for longer than the limit itself:
    // with a limit of 5, one that is 5 seconds ahead now is 5 behind after 10 seconds.
    spent.until = host.realtime + 2 * rcon_secure_maxdiff.value;
    rcon_spent.push_back(spent);
}

// A null description is a refusal: it is logged and nothing runs. Otherwise the commands are
// logged before they run, so the record exists even if one of them ends the server.
void RCon_Execute(netsocket_t *socket, const netaddress_t *peer, const char *peertext, const char *description,
                  const char *s, const char *endpos, int classic)
{
    const char *requester = current_client ? current_client->name : peertext;
    if (!description) {
        Con_Printf("server denied rcon access to %s\n", requester);
        return;
    }
    std::string log = std::string("server received ") + description + " command from " + requester + ": ";
    RCon_ForEachCommand(s, endpos, [&log](const std::string &command) { log += " " + command + ";"; });
    Con_Print((log + "\n").c_str());
    // A client on the loopback connection shares this console and sees the output there, so
    // nothing is redirected to it.
    const bool local = current_client && current_client->connection &&
                       NetSock_AddressGetType(&current_client->connection->peeraddress) == NETADDRESSTYPE_LOOP;
    if (!svs.thread_running) {
        RCon_RunCommands(socket, peer, !local, classic, s, endpos);
        return;
    }
    // A server thread read this request: map changes and the like must not
    // run beside the main thread's frame, so the main thread runs it.
    {
        std::lock_guard<std::mutex> lock(rcon_queue_mutex);
        rcon_queue.push_back({socket, *peer, !local, classic != 0, std::string(s, std::size_t(endpos - s))});
    }
    // Added after the line is in the queue; the other way round, the main thread could run the
    // command too early and leave the line waiting.
    Cbuf_AddText("_rcon_queued\n");
}

void RCon_InitCommands()
{
    Cmd_AddConsoleCommand("_rcon_queued", RCon_RunQueued_f,
                          "runs the remote-console commands that the server thread accepted");
}

void RCon_Shutdown()
{
    // Drops queued lines without running them, along with the remembered digests.
    rcon_spent.clear();
    std::lock_guard<std::mutex> lock(rcon_queue_mutex);
    rcon_queue.clear();
}
