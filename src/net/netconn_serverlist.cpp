// netconn_serverlist.cpp - the server browser and the heartbeats of a public
// server.
#include "net/netconn_serverlist.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "core/zone.h"
#include "menu/menu.h"
#include "net/crypto.h"
#include "net/netconn.h"
#include "net/netconn_server.h"
#include "net/netsock.h"
#include "server/server.h"

// Keeps the client's list of game servers and announces a public server to its masters. A query
// asks the masters and the LAN address; their replies and the favourites become cache entries, and
// ServerList_QueryServers sends those entries status requests at a limited rate. An answer fills
// its entry and, unless the list is paused, offers it to the view, which holds cache indices in
// sort order. Entries, parsed addresses and listed flags share one index. The view is kept sorted
// by insertion, so changed masks or sort settings take effect on entries already shown after
// ServerList_RebuildViewList.
constinit serverlist_mask_t serverlist_andmasks[SERVERLIST_ANDMASKCOUNT];
constinit serverlist_mask_t serverlist_ormasks[SERVERLIST_ORMASKCOUNT];
constinit int serverlist_sortbyfield = SLIF_PING;
constinit int serverlist_sortmode = 0;
// The array can move when it grows, so hold an index, not an entry pointer, across a call that may
// add an entry. Indices stay valid until the cache is cleared.
constinit serverlist_entry_t *serverlist_cache = nullptr;
constinit int serverlist_cachecount = 0;
// The first serverlist_viewcount elements are cache indices in the current sort order; whatever
// stands behind them is left over from earlier views.
constinit int serverlist_viewlist[SERVERLIST_VIEWLISTSIZE] = {};
constinit int serverlist_viewcount = 0;
constinit bool serverlist_consoleoutput = false;
constinit int serverlist_masterquerycount = 0;
constinit int serverlist_masterreplycount = 0;
// Counts entries added for querying, not packets: a retry leaves it as it is.
constinit int serverlist_serverquerycount = 0;
// Counts servers that answered. One that replies without having been added first, as a LAN server
// can, raises this count but not serverlist_serverquerycount.
constinit int serverlist_serverreplycount = 0;
constinit const char *serverlist_lanaddress = "255.255.255.255:26000";
// Null and empty slots are skipped when the masters are queried.
constinit const char *serverlist_kjmasters[SERVERLIST_KJMASTERCOUNT] = {};

namespace {

constexpr int SERVERLIST_MAXMASTERS = NET_MAXSOCKETS * (7 + SERVERLIST_KJMASTERCOUNT);
constexpr double SERVERLIST_MASTERWAIT = 3;      // seconds from a master reply to the first status query
constexpr int SERVERLIST_MAXPING = 9999;
constexpr int SERVERLIST_NOPING = 100000;        // above any measured ping, so the first reply sets it
constexpr int SERVERLIST_COMPARESIZE = 1400;     // a text compared by a mask, terminator included

// Pacing, refresh and heartbeat state; every field starts at zero.
struct serverlist_state_t {
    double masterquerytime = 0;
    bool querieswanted = false;            // some entry still waits for a status query
    double querywaittime = 0;              // no status query before this host real time
    double querybudget = 0;                // queries earned and not yet sent
    // The value of net_slist_pause at the last ServerList_QueryServers call. Nonzero here with
    // zero in the variable marks the end of a pause.
    int lastpause = 0;
    // Also the number of valid elements in serverlist_masters, the table that decides whose lists
    // are accepted.
    int mastercount = 0;                   // masters sent a query by the current refresh
    int favoritecount = 0;
    int fingerprintcount = 0;
    double nextheartbeattime = 0;
};

constinit serverlist_state_t serverlist_state;
constinit mempool_t *serverlist_mempool = nullptr;
constinit int serverlist_cachesize = 0;          // entries allocated
// The parsed address of each cache entry, and whether it is in the queried list.
constinit netaddress_t serverlist_addresses[SERVERLIST_TOTALSIZE];
// Set when the entry's first status query goes out, so that retries do not append its address to
// the queried list again.
constinit bool serverlist_listed[SERVERLIST_TOTALSIZE] = {};
constinit netaddress_t serverlist_queried[SERVERLIST_TOTALSIZE];
constinit int serverlist_queriedcount = 0;
constinit netaddress_t serverlist_masters[SERVERLIST_MAXMASTERS];
constinit netaddress_t serverlist_favorites[SERVERLIST_MAXFAVORITES];
// Each row has one byte more than a fingerprint. Exactly the fingerprint's length is copied in, so
// the last byte stays zero and terminates the row.
constinit char serverlist_fingerprints[SERVERLIST_MAXFAVORITES][SERVERLIST_FINGERPRINTLENGTH + 1] = {};

// A text shorter than the prefix gives a shorter substr and so compares unequal; nothing is read
// past its end.
bool ServerList_Begins(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool ServerList_Paused()
{
    return net_slist_pause.integer != 0;
}

// The entry must lie inside serverlist_cache. The result also selects its slot in
// serverlist_addresses and serverlist_listed, so a copy of an entry cannot be passed here.
int ServerList_IndexOf(const serverlist_entry_t *entry)
{
    return int(entry - serverlist_cache);
}

// The length is explicit: a string's terminator goes out only when the caller counts it in.
void ServerList_Send(netsocket_t *socket, const netaddress_t *to, const void *data, std::size_t length)
{
    NetConn_WriteConnectionless(socket, static_cast<const char *>(data), length, to);
}

// Every client socket of the address's family.
template <typename F>
void ServerList_ForEachSocket(int type, F send)
{
    for (int i = 0; i < cl_numsockets; i++)
        if (NetSock_AddressGetType(NetSock_SocketAddress(cl_sockets[i])) == type)
            send(cl_sockets[i]);
}

// Servers are identified by the exact text of their address. The names built from master lists and
// favourites must therefore be written just as a reply's sender is, or one server would get two
// entries.
int ServerList_Find(const char *cname)
{
    for (int i = 0; i < serverlist_cachecount; i++)
        if (!std::strcmp(serverlist_cache[i].info.cname, cname))
            return i;
    return -1;
}

// A new entry at the end of the cache, or null when it is full.
serverlist_entry_t *ServerList_NewEntry(const char *cname)
{
    if (serverlist_cachecount >= SERVERLIST_TOTALSIZE)
        return nullptr;
    // Grows by a fixed step when the allocated entries are used up. The old block is handed to
    // Mem_Alloc and the pointer replaced, so entry pointers taken before this call must not be
    // used after it.
    if (serverlist_cachecount == serverlist_cachesize) {
        if (!serverlist_mempool)
            serverlist_mempool = Mem_AllocPool("server list", 0, nullptr);
        serverlist_cachesize += SERVERLIST_CACHEGROWTH;
        serverlist_cache = static_cast<serverlist_entry_t *>(Mem_Alloc(
            serverlist_mempool, serverlist_cache, std::size_t(serverlist_cachesize) * sizeof(serverlist_entry_t)));
    }
    const int index = serverlist_cachecount++;
    serverlist_entry_t *entry = &serverlist_cache[index];
    *entry = {};
    Str_SNPrintf(entry->info.cname, sizeof(entry->info.cname), "%s", cname);
    entry->info.ping = SERVERLIST_NOPING;
    // Parsed once here, so that queries and favourite checks can use the binary address without
    // reading the text again.
    NetSock_AddressFromString(&serverlist_addresses[index], cname, 0);
    // The slot may have belonged to an entry of an earlier list; its flag has to be cleared or the
    // new address would be missing from the queried list.
    serverlist_listed[index] = false;
    return entry;
}

// Resets counts and leaves the allocation in place for the next list. The view has to be emptied
// along with the cache because its indices would otherwise point at entries of the new list.
void ServerList_ClearCache()
{
    serverlist_cachecount = 0;
    serverlist_viewcount = 0;
    serverlist_serverquerycount = serverlist_serverreplycount = 0;
    serverlist_queriedcount = 0;
}

// Favourites

bool ServerList_IsFingerprint(std::string_view token)
{
    // The length decides; a leading '[' or a dot marks the token as an address instead, as in a
    // bracketed IPv6 address or 10.0.0.1.
    return token.size() == SERVERLIST_FINGERPRINTLENGTH && token[0] != '[' && token.find('.') == token.npos;
}

// The caller makes sure favoritecount is below SERVERLIST_MAXFAVORITES, since the address is
// parsed straight into the next free slot.
void ServerList_AddFavorite(std::string_view token)
{
    serverlist_state_t &s = serverlist_state;
    if (ServerList_IsFingerprint(token)) {
        // The table holds 256; later fingerprints are ignored.
        if (s.fingerprintcount < SERVERLIST_MAXFAVORITES)
            std::memcpy(serverlist_fingerprints[s.fingerprintcount++], token.data(), token.size());
        return;
    }
    char text[256];
    // The token is a piece of a longer string without a terminator of its own, hence the copy with
    // an explicit length.
    Str_SNPrintf(text, sizeof(text), "%.*s", int(token.size()), token.data());
    // The count moves only when the text parses, so the slot of a bad token is reused by the next
    // one.
    if (NetSock_AddressFromString(&serverlist_favorites[s.favoritecount], text, SERVERLIST_FAVORITEPORT))
        ++s.favoritecount;
}

// Looks up the host key known for the address and compares its fingerprint with the listed ones. A
// failed lookup or an empty fingerprint is no match.
bool ServerList_FingerprintIsFavorite(const netaddress_t *address)
{
    char idfp[CRYPTO_FINGERPRINTSIZE];
    if (!Crypto_LookupHostKey(address, nullptr, nullptr, 0, idfp, sizeof(idfp), nullptr, nullptr) || !idfp[0])
        return false;
    for (int i = 0; i < serverlist_state.fingerprintcount; i++)
        if (!std::strcmp(serverlist_fingerprints[i], idfp))
            return true;
    return false;
}

// Compares the addresses first; the host key is looked up only if none matched and the player
// listed at least one fingerprint.
bool ServerList_IsFavorite(const serverlist_entry_t *entry)
{
    const netaddress_t *address = &serverlist_addresses[ServerList_IndexOf(entry)];
    if (address->type == NETADDRESSTYPE_NONE)
        return false;
    // NetSock_AddressCompare gives zero for equal addresses, here and in
    // ServerList_FromQueriedMaster.
    for (int i = 0; i < serverlist_state.favoritecount; i++)
        if (!NetSock_AddressCompare(address, &serverlist_favorites[i]))
            return true;
    return serverlist_state.fingerprintcount && ServerList_FingerprintIsFavorite(address);
}

// Masks and sort

bool ServerList_GameVersionShown(int version)
{
    // The exact game version passes in any case; the range counts only when both of its ends are
    // zero or more. With a version of 5 and a range of 2 to 4, the versions 2, 3, 4 and 5 are
    // shown; with a minimum of -1, just 5.
    return version == gameversion.integer || (gameversion_min.integer >= 0 && gameversion_max.integer >= 0 &&
                                              version >= gameversion_min.integer &&
                                              version <= gameversion_max.integer);
}

// Lower-cased ASCII, cut to the compare size.
void ServerList_Lower(const char *in, char *out)
{
    std::size_t i = 0;
    // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
    // behaviour is undefined.
    for (; in[i] && i < SERVERLIST_COMPARESIZE - 1; i++)
        out[i] = char(std::tolower(static_cast<unsigned char>(in[i])));
    out[i] = 0;
}

int ServerList_Sign(int a, int b)
{
    // Yields -1, 0 or 1 without subtracting, so distant values cannot overflow.
    return (a > b) - (a < b);
}

} // namespace

// The text operators have no numeric meaning and test as greater or equal. An operator outside the
// list prints a message and fails the test, which hides the entry from an and-mask.
bool _ServerList_CompareInt(int value, int op, int reference)
{
    switch (op) {
    case SLMO_LESSEQUAL: return value <= reference;
    case SLMO_LESS: return value < reference;
    case SLMO_EQUAL: return value == reference;
    case SLMO_GREATER: return value > reference;
    case SLMO_NOTEQUAL: return value != reference;
    case SLMO_CONTAINS:
    case SLMO_NOTCONTAIN:
    case SLMO_GREATEREQUAL:
    case SLMO_STARTSWITH:
    case SLMO_NOTSTARTSWITH: return value >= reference;
    default: Con_Printf("_ServerList_CompareInt: Bad op!\n"); return false;
    }
}

// Color codes are removed from the server's text but not from the reference, and both are then
// lower-cased: a name "^1Foo" equals the reference "foo". At most SERVERLIST_COMPARESIZE - 1
// characters take part, so a match further into a long player list is not found.
bool _ServerList_CompareStr(const char *text, int op, const char *reference)
{
    char plain[SERVERLIST_COMPARESIZE], a[SERVERLIST_COMPARESIZE], b[SERVERLIST_COMPARESIZE];
    Str_StripColorCodes(text, std::strlen(text), plain, sizeof(plain), false);
    ServerList_Lower(plain, a);
    ServerList_Lower(reference, b);
    switch (op) {
    case SLMO_CONTAINS: return std::strstr(a, b) != nullptr;
    case SLMO_NOTCONTAIN: return std::strstr(a, b) == nullptr;
    case SLMO_LESSEQUAL: return std::strcmp(a, b) <= 0;
    case SLMO_LESS: return std::strcmp(a, b) < 0;
    case SLMO_EQUAL: return std::strcmp(a, b) == 0;
    case SLMO_GREATER: return std::strcmp(a, b) > 0;
    case SLMO_GREATEREQUAL: return std::strcmp(a, b) >= 0;
    case SLMO_NOTEQUAL: return std::strcmp(a, b) != 0;
    // Only as many characters as the reference has are compared, so the text "dm_arena" starts
    // with "dm".
    case SLMO_STARTSWITH: return !std::strncmp(a, b, std::strlen(b));
    case SLMO_NOTSTARTSWITH: return std::strncmp(a, b, std::strlen(b)) != 0;
    default: Con_Printf("_ServerList_CompareStr: Bad op!\n"); return false;
    }
}

// All tests must hold. The operator for a field is taken from mask->tests by its SLIF index, so a
// new field needs a row here to have any effect.
bool ServerList_MatchesMask(const serverlist_mask_t *mask, const serverlist_info_t *info)
{
    const serverlist_info_t &ref = mask->info;
    const struct {
        int field, value, reference;
    } numbers[] = {
        {SLIF_PING, info->ping, ref.ping},
        {SLIF_MAXPLAYERS, info->maxplayers, ref.maxplayers},
        {SLIF_NUMPLAYERS, info->numplayers, ref.numplayers},
        {SLIF_NUMBOTS, info->numbots, ref.numbots},
        {SLIF_NUMHUMANS, info->numhumans, ref.numhumans},
        {SLIF_FREESLOTS, info->freeslots, ref.freeslots},
        {SLIF_PROTOCOL, info->protocol, ref.protocol},
        {SLIF_CATEGORY, info->category, ref.category},
        {SLIF_ISFAVORITE, info->isfavorite, ref.isfavorite},
    };
    // Numeric fields are tested even when the mask's author left them alone, so their default
    // reference values matter; see the bot count in ServerList_ResetMasks.
    for (const auto &n : numbers)
        if (!_ServerList_CompareInt(n.value, mask->tests[n.field], n.reference))
            return false;
    const struct {
        int field;
        const char *text, *reference;
    } texts[] = {
        {SLIF_CNAME, info->cname, ref.cname},     {SLIF_GAME, info->game, ref.game},
        {SLIF_MOD, info->mod, ref.mod},           {SLIF_MAP, info->map, ref.map},
        {SLIF_NAME, info->name, ref.name},        {SLIF_ZHSTATUS, info->zhstatus, ref.zhstatus},
        {SLIF_PLAYERS, info->players, ref.players},
    };
    // An empty reference switches the test for a text field off, whatever its operator.
    for (const auto &t : texts)
        if (t.reference[0] && !_ServerList_CompareStr(t.text, mask->tests[t.field], t.reference))
            return false;
    return true;
}

// Tells whether a goes before b. Category and favourite grouping come first and are not turned
// round by SLSF_DESCENDING; only the chosen field is.
bool _ServerList_Entry_Compare(const serverlist_entry_t *a, const serverlist_entry_t *b)
{
    const serverlist_info_t &x = a->info, &y = b->info;
    if ((serverlist_sortmode & SLSF_CATEGORIES) && x.category != y.category)
        return x.category < y.category;
    if ((serverlist_sortmode & SLSF_FAVORITES) && x.isfavorite != y.isfavorite)
        return x.isfavorite > y.isfavorite;
    int result;
    switch (serverlist_sortbyfield) {
    case SLIF_PING: result = ServerList_Sign(x.ping, y.ping); break;
    case SLIF_MAXPLAYERS: result = ServerList_Sign(x.maxplayers, y.maxplayers); break;
    case SLIF_NUMPLAYERS: result = ServerList_Sign(x.numplayers, y.numplayers); break;
    case SLIF_PROTOCOL: result = ServerList_Sign(x.protocol, y.protocol); break;
    case SLIF_NUMBOTS: result = ServerList_Sign(x.numbots, y.numbots); break;
    case SLIF_NUMHUMANS: result = ServerList_Sign(x.numhumans, y.numhumans); break;
    case SLIF_FREESLOTS: result = ServerList_Sign(x.freeslots, y.freeslots); break;
    case SLIF_CATEGORY: result = ServerList_Sign(x.category, y.category); break;
    // The arguments are swapped so that favourites, with the larger value, come first in the
    // normal direction.
    case SLIF_ISFAVORITE: result = ServerList_Sign(y.isfavorite, x.isfavorite); break;
    // The text fields are compared with their sides swapped as well: without SLSF_DESCENDING
    // "zeta" goes before "alpha", and with it "alpha" comes first.
    case SLIF_CNAME: result = std::strcmp(y.cname, x.cname); break;
    case SLIF_GAME: result = strcasecmp(y.game, x.game); break;
    case SLIF_MOD: result = strcasecmp(y.mod, x.mod); break;
    case SLIF_MAP: result = strcasecmp(y.map, x.map); break;
    case SLIF_NAME: result = strcasecmp(y.name, x.name); break;
    case SLIF_ZHSTATUS: result = strcasecmp(y.zhstatus, x.zhstatus); break;
    default:
        Con_Printf("_ServerList_Entry_Compare: Bad serverlist_sortbyfield!\n");
        result = 0;
        break;
    }
    if (result == 0)
        return a < b;                      // cache order
    return (serverlist_sortmode & SLSF_DESCENDING) ? result > 0 : result < 0;
}

// The view

namespace {

// The first view position whose entry the new one sorts before, or the count.
int ServerList_ViewPosition(const serverlist_entry_t *entry)
{
    const int count = serverlist_viewcount;
    if (count == 0 || _ServerList_Entry_Compare(entry, &serverlist_cache[serverlist_viewlist[0]]))
        return 0;
    // With both ends checked, the entry belongs somewhere between the first and the last, as the
    // search below assumes. A view of one element is settled here and does not reach the loop.
    if (!_ServerList_Entry_Compare(entry, &serverlist_cache[serverlist_viewlist[count - 1]]))
        return count;
    int low = 0, high = count - 1;         // entry sorts after low's and before high's
    // For pings 20, 50, 80 and 120 and a new 60, sorted by ping: low 0 and high 3 give middle 1,
    // 60 is not before 50, so low is 1; middle 2 holds 80, so high is 2. The result 2 puts the
    // entry between 50 and 80.
    while (high - low > 1) {
        const int middle = low + (high - low) / 2;
        if (_ServerList_Entry_Compare(entry, &serverlist_cache[serverlist_viewlist[middle]]))
            high = middle;
        else
            low = middle;
    }
    return high;
}

// Every active and-mask must match, and at least one or-mask if there are some. Both tables are
// read up to their first inactive mask, so active masks have to be filled in from the start
// without gaps.
bool ServerList_PassesMasks(const serverlist_info_t *info)
{
    for (const serverlist_mask_t &mask : serverlist_andmasks) {
        if (!mask.active)
            break;
        if (!ServerList_MatchesMask(&mask, info))
            return false;
    }
    // Without this test an empty or-table would match nothing and hide every server.
    if (!serverlist_ormasks[0].active)
        return true;
    for (const serverlist_mask_t &mask : serverlist_ormasks) {
        if (!mask.active)
            break;
        if (ServerList_MatchesMask(&mask, info))
            return true;
    }
    return false;
}

} // namespace

// Does not look for the entry in the view, so one that is already shown must be removed first.
void ServerList_ViewList_Insert(serverlist_entry_t *entry)
{
    serverlist_info_t *info = &entry->info;
    if (!ServerList_GameVersionShown(info->gameversion))
        return;
    // Favourite state and category are worked out before the masks and the sort, since both may
    // read them.
    info->isfavorite = ServerList_IsFavorite(entry);
    info->category = MR_GetServerListEntryCategory(entry);
    if (!ServerList_PassesMasks(info))
        return;
    const int position = ServerList_ViewPosition(entry);
    if (position >= SERVERLIST_VIEWLISTSIZE)
        return;                            // after the last of a full view
    // A full view gives up its last element to make room. As position is below
    // SERVERLIST_VIEWLISTSIZE and not above the count, kept - position cannot be negative, and the
    // shifted block ends at the last slot at most.
    const int kept = std::min(serverlist_viewcount, SERVERLIST_VIEWLISTSIZE - 1);
    std::memmove(&serverlist_viewlist[position + 1], &serverlist_viewlist[position],
                 std::size_t(kept - position) * sizeof(int));
    serverlist_viewlist[position] = ServerList_IndexOf(entry);
    serverlist_viewcount = kept + 1;
}

void ServerList_ViewList_Remove(serverlist_entry_t *entry)
{
    const int index = ServerList_IndexOf(entry);
    int *const end = serverlist_viewlist + serverlist_viewcount;
    // A linear search by index, because the entry's values have usually been rewritten by now and
    // its old place can no longer be found through the sort order.
    int *const found = std::find(serverlist_viewlist, end, index);
    if (found == end)
        return;
    std::memmove(found, found + 1, std::size_t(end - found - 1) * sizeof(int));
    --serverlist_viewcount;
}

// Builds the view from nothing, as is needed after a pause or a change of masks or sort. Entries
// being refreshed stay in with their last known values; new and timed-out ones are left out.
void ServerList_RebuildViewList()
{
    serverlist_viewcount = 0;
    for (int i = 0; i < serverlist_cachecount; i++)
        if (serverlist_cache[i].query == SQS_QUERIED || serverlist_cache[i].query == SQS_REFRESHING)
            ServerList_ViewList_Insert(&serverlist_cache[i]);
}

void ServerList_ResetMasks()
{
    for (serverlist_mask_t *masks : {serverlist_andmasks, serverlist_ormasks})
        for (int i = 0; i < SERVERLIST_ANDMASKCOUNT; i++) {
            masks[i] = {};
            // A server that does not report bots is stored with -1. Against a reference of 0, a
            // greater-or-equal test would turn it away.
            masks[i].info.numbots = -1;
        }
}

// Sums humans and slots over entries in the SQS_QUERIED state; one waiting for its refreshed
// answer is left out until it replies.
void ServerList_GetPlayerStatistics(int *numplayerspointer, int *maxplayerspointer)
{
    *numplayerspointer = *maxplayerspointer = 0;
    for (int i = 0; i < serverlist_cachecount; i++)
        if (serverlist_cache[i].query == SQS_QUERIED) {
            *numplayerspointer += serverlist_cache[i].info.numhumans;
            *maxplayerspointer += serverlist_cache[i].info.maxplayers;
        }
}

// Reads the whole variable again, so it has to run after each change to net_slist_favorites.
// Tokens are separated by white space, and reading stops once the address table is full.
void ServerList_UpdateFavorites()
{
    serverlist_state.favoritecount = serverlist_state.fingerprintcount = 0;
    const std::string_view text = net_slist_favorites.string ? net_slist_favorites.string : "";
    constexpr std::string_view space = " \t\r\n";
    for (std::size_t at = text.find_first_not_of(space); at != text.npos && serverlist_state.favoritecount <
                                                                             SERVERLIST_MAXFAVORITES;
         at = text.find_first_not_of(space, at)) {
        // The last token has no separator behind it: find_first_of then gives npos, which min
        // turns into the text's length.
        const std::size_t end = std::min(text.find_first_of(space, at), text.size());
        ServerList_AddFavorite(text.substr(at, end - at));
        at = end;
    }
}

// The cache

int ServerList_Add(int protocol, const char *cname, bool isfavorite)
{
    // Returns 0 only for a full cache, which tells the list parsers to stop. This comes before the
    // search, so even a known name gives 0 once the cache is full.
    if (serverlist_cachecount >= SERVERLIST_TOTALSIZE)
        return 0;
    // A server listed by several masters, or met again on another socket, keeps its first entry
    // with that entry's protocol and state.
    if (ServerList_Find(cname) >= 0)
        return 1;
    serverlist_entry_t *entry = ServerList_NewEntry(cname);
    // Nothing is sent here; ServerList_QueryServers finds the entry by this state.
    entry->query = SQS_QUERYING;
    entry->protocol = protocol;
    entry->info.isfavorite = isfavorite;
    ++serverlist_serverquerycount;
    return 1;
}

// Records the ping and the reply count for a server and returns its index, or -1 when it is
// unknown and the cache is full. The state of a first answer is left for ServerList_SetAnswered,
// which still needs to tell it from a repeated one.
int ServerList_RecordReply(const char *cname)
{
    int index = ServerList_Find(cname);
    if (index < 0) {
        serverlist_entry_t *entry = ServerList_NewEntry(cname);
        if (!entry)
            return -1;
        entry->querytime = host.realtime;
        if (serverlist_consoleoutput)
            Con_Printf("querying %s\n", cname);
        index = serverlist_cachecount - 1;
    }
    serverlist_entry_t *entry = &serverlist_cache[index];
    // Rounded to whole milliseconds: a query at 10.0000 s answered at 10.0474 s gives 47.4 + 0.5,
    // cut to 47.
    const double measured = (host.realtime - entry->querytime) * 1000 + 0.5;
    const int ping = int(std::clamp(measured, 0.0, double(SERVERLIST_MAXPING)));
    if (entry->query == SQS_REFRESHING) {
        // A refresh replaces the old ping, even by a higher one. The reply count stays as it is,
        // because the server's earlier answer is still included in it.
        entry->info.ping = ping;
        entry->query = SQS_QUERIED;
    } else {
        // Otherwise the lowest ping is kept. SERVERLIST_NOPING lies above the clamp limit, so the
        // first measurement wins.
        entry->info.ping = std::min(entry->info.ping, ping);
        // One server counts once, however often it answers.
        serverlist_serverreplycount += entry->query != SQS_QUERIED;
    }
    return index;
}

// Last step for a reply, after ServerList_RecordReply has run and the info is filled in: writes
// the two display lines and updates the view.
void ServerList_SetAnswered(int index)
{
    serverlist_entry_t *entry = &serverlist_cache[index];
    const serverlist_info_t &info = entry->info;
    // A ping of 150 gets color 7, 250 gets 3 and 300 or more gets 1.
    const char pingcolor = info.ping < 200 ? '7' : info.ping < 300 ? '3' : '1';
    const bool room = info.numhumans < info.maxplayers;
    // By human players, with 8 slots: 2 gives color 3, 5 gives 7, and an empty or full server
    // gives 1.
    const char playercolor = room && info.numhumans >= 1 && info.numhumans <= 3 ? '3'
                             : room && info.numhumans >= 4                       ? '7'
                                                                                 : '1';
    Str_SNPrintf(entry->line1, sizeof(entry->line1), "^%c%5d^7 ^%c%3u^7/%3u %-65.65s", pingcolor, info.ping,
                 playercolor, unsigned(info.numplayers), unsigned(info.maxplayers), info.name);
    Str_SNPrintf(entry->line2, sizeof(entry->line2), "^4%-21.21s %-19.19s ^%c%-17.17s^4 %-20.20s", info.cname,
                 info.game, ServerList_GameVersionShown(info.gameversion) ? '4' : '1', info.mod, info.map);
    // Also the path of a refreshed entry, since ServerList_RecordReply has already set it to
    // SQS_QUERIED. Removing and inserting again moves it to the place its new values call for.
    if (entry->query == SQS_QUERIED) {
        if (!ServerList_Paused()) {
            ServerList_ViewList_Remove(entry);
            ServerList_ViewList_Insert(entry);
        }
    } else {
        if (serverlist_consoleoutput)
            Con_Printf("%s\n%s\n", entry->line1, entry->line2);
        // While paused the answer is stored but not shown; the rebuild at the end of the pause
        // picks it up through its state.
        if (!ServerList_Paused())
            ServerList_ViewList_Insert(entry);
    }
    entry->query = SQS_QUERIED;
}

// A window onto the static table, not a copy: later queries append behind it, and clearing the
// cache lets the table be overwritten.
std::span<const netaddress_t> ServerList_QueriedAddresses()
{
    return {serverlist_queried, std::size_t(serverlist_queriedcount)};
}

// Server replies

namespace {

// The entry of a replying server with its ping recorded; null when the cache is full.
serverlist_entry_t *ServerList_ReplyEntry(const char *fromtext, int protocol)
{
    const int index = ServerList_RecordReply(fromtext);
    if (index < 0)
        return nullptr;
    serverlist_entry_t *entry = &serverlist_cache[index];
    // Only an entry without a query state takes its protocol from the reply. One added by a list
    // or a favourite keeps the protocol it was added with.
    if (entry->query == SQS_NONE)
        entry->protocol = protocol;
    return entry;
}

template <std::size_t size>
void ServerList_InfoText(const char *info, const char *key, char (&field)[size])
{
    InfoString_GetValue(info, key, field, size);
}

// The absent value lets a caller tell a missing key from a reported zero, as is done for bots and
// protocol.
int ServerList_InfoNumber(const char *info, const char *key, int absent)
{
    char value[64];
    return InfoString_GetValue(info, key, value, sizeof(value)) ? std::atoi(value) : absent;
}

// A terminated copy of a reply's part.
struct serverlist_text_t {
    char text[16384];
    explicit serverlist_text_t(std::string_view part)
    {
        // A longer part is cut to leave room for the terminator; the copy is needed because the
        // info string functions take terminated text.
        const std::size_t n = std::min(part.size(), sizeof(text) - 1);
        std::memcpy(text, part.data(), n);
        text[n] = 0;
    }
};

// Handles both reply forms. With status set, the first line is the info string and the rest the
// player lines; without it the whole body is the info string.
void ServerList_StatusReply(const char *fromtext, std::string_view body, bool status)
{
    serverlist_entry_t *entry = ServerList_ReplyEntry(fromtext, SLIST_PROTOCOL_ENGINE);
    if (!entry)
        return;
    serverlist_info_t &info = entry->info;
    // An info reply carries no player lines, so clearing here keeps those of an earlier status
    // reply from standing beside newer numbers.
    info.game[0] = info.mod[0] = info.map[0] = info.name[0] = info.zhstatus[0] = info.players[0] = 0;
    std::string_view infopart = body;
    if (status) {
        const std::size_t newline = body.find('\n');
        if (newline == body.npos) {
            Con_Printf("statusResponse without players block?\n");
        } else {
            infopart = body.substr(0, newline);
            const std::string_view players = body.substr(newline + 1);
            const std::size_t n = std::min(players.size(), sizeof(info.players) - 1);
            std::memcpy(info.players, players.data(), n);
            info.players[n] = 0;
        }
    }
    const serverlist_text_t copy(infopart);
    const char *text = copy.text;
    ServerList_InfoText(text, "gamename", info.game);
    ServerList_InfoText(text, "modname", info.mod);
    ServerList_InfoText(text, "mapname", info.map);
    ServerList_InfoText(text, "hostname", info.name);
    ServerList_InfoText(text, "zhstatus", info.zhstatus);
    info.protocol = ServerList_InfoNumber(text, "protocol", -1);
    info.numplayers = ServerList_InfoNumber(text, "clients", 0);
    info.numbots = ServerList_InfoNumber(text, "bots", -1);
    info.maxplayers = ServerList_InfoNumber(text, "sv_maxclients", 0);
    info.gameversion = ServerList_InfoNumber(text, "gameversion", 0);
    // An unreported bot count of -1 is taken as none: 6 clients with 2 bots are 4 humans, and 6
    // clients without the key are 6 humans.
    info.numhumans = info.numplayers - std::max(info.numbots, 0);
    info.freeslots = info.maxplayers - info.numplayers;
    ServerList_SetAnswered(ServerList_IndexOf(entry));
}

void ServerList_KJStatusReply(const char *fromtext, std::string_view body)
{
    if (serverlist_consoleoutput && developer_networking.integer >= 2)
        Con_Printf("KJ server status from server at %s:\n%.*s\n", fromtext, int(body.size()), body.data());
    serverlist_entry_t *entry = ServerList_ReplyEntry(fromtext, SLIST_PROTOCOL_KJ);
    if (!entry)
        return;
    serverlist_info_t &info = entry->info;
    // Without a newline the whole body is the info string, and the player part below is empty.
    const std::size_t newline = std::min(body.find('\n'), body.size());
    const serverlist_text_t copy(body.substr(0, newline));
    const char *text = copy.text;
    Str_SNPrintf(info.game, sizeof(info.game), "TolvaWorld");
    ServerList_InfoText(text, "*gamedir", info.mod);
    ServerList_InfoText(text, "map", info.map);
    ServerList_InfoText(text, "hostname", info.name);
    info.maxplayers = ServerList_InfoNumber(text, "maxclients", 0);
    info.gameversion = ServerList_InfoNumber(text, "gameversion", 0);
    info.protocol = info.numplayers = info.numhumans = 0;
    const std::string_view rest = body.substr(newline);
    // The first character is the newline that ends the info line and is skipped; each further
    // newline ends one player line. An info line followed by "A\nB\n" counts 2, and all of them
    // are taken as humans.
    info.numplayers = info.numhumans = int(std::count(rest.begin() + (rest.empty() ? 0 : 1), rest.end(), '\n'));
    ServerList_SetAnswered(ServerList_IndexOf(entry));
}

// The table is refilled by each refresh, so a late list from a master that the current refresh did
// not ask is refused.
bool ServerList_FromQueriedMaster(const netaddress_t *from)
{
    const netaddress_t *end = serverlist_masters + serverlist_state.mastercount;
    const netaddress_t *begin = serverlist_masters;
    return std::any_of(begin, end,
                       [from](const netaddress_t &master) { return !NetSock_AddressCompare(from, &master); });
}

void ServerList_MasterReplied()
{
    ++serverlist_masterreplycount;
    serverlist_state.querieswanted = true;
    // Each reply moves the start again, so the lists of several masters can come in before queries
    // begin: replies at 10.0 s and 11.5 s put the first query at 14.5 s.
    serverlist_state.querywaittime = host.realtime + SERVERLIST_MASTERWAIT;
}

// Only announces the server on the console; the caller adds it to the cache.
void ServerList_AddListed(const char *cname, const char *family)
{
    if (serverlist_consoleoutput && developer_networking.integer)
        Con_Printf("Requesting info from %s server %s\n", family, cname);
}

void ServerList_ParseKJMasterReply(const char *fromtext, const unsigned char *data, std::size_t length)
{
    ServerList_MasterReplied();
    if (serverlist_consoleoutput)
        Con_Printf("received TolvaWorld server list from %s...\n", fromtext);
    // Entries are 6 bytes, four of address and two of port. As at moves on only after a full entry
    // was present, length - at cannot wrap below zero; a shorter rest is ignored.
    for (std::size_t at = 0; length - at >= 6; at += 6) {
        const unsigned char *p = data + at;
        // The port has its high byte first: 0x69 0x78 is 105 * 256 + 120 = 27000.
        const unsigned port = unsigned(p[4]) << 8 | p[5];
        if ((p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255) || port == 0)
            break;
        char cname[64];
        Str_SNPrintf(cname, sizeof(cname), "%u.%u.%u.%u:%u", p[0], p[1], p[2], p[3], port);
        ServerList_AddListed(cname, "TolvaWorld");
        if (!ServerList_Add(SLIST_PROTOCOL_KJ, cname, false))
            break;
    }
}

} // namespace

// The data must start at the lead byte of the first entry. A '\\' introduces an IPv4 entry of 7
// bytes, a '/' an IPv6 entry of 19, and the latter is accepted only in an extended list.
void ServerList_ParseMasterReply(const unsigned char *data, std::size_t length, bool extended)
{
    ServerList_MasterReplied();
    if (serverlist_consoleoutput)
        Con_Printf("received Glimmerfen %sserver list...\n", extended ? "extended " : "");
    std::size_t at = 0;
    while (length - at > 6) {
        const unsigned char *p = data + at;
        char cname[128];
        int port;
        bool end;
        if (p[0] == '\\') {
            port = p[5] << 8 | p[6];
            end = port == 0 || (p[1] == 255 && p[2] == 255 && p[3] == 255 && p[4] == 255);
            Str_SNPrintf(cname, sizeof(cname), "%u.%u.%u.%u:%hu", p[1], p[2], p[3], p[4], std::uint16_t(port));
            // Moved on before the end test, so that continue cannot meet the same entry again.
            at += 7;
        } else if (extended && p[0] == '/' && length - at >= 19) {
            // Joins the bytes of one 16-bit group behind the lead byte: 0x20 0x01 becomes 2001.
            // Groups are written in hex without leading zeros, and the brackets set the address
            // apart from the port.
            const auto group = [p](int i) { return unsigned(p[1 + 2 * i]) << 8 | p[2 + 2 * i]; };
            port = p[17] << 8 | p[18];
            end = port == 0;
            Str_SNPrintf(cname, sizeof(cname), "[%x:%x:%x:%x:%x:%x:%x:%x]:%hu", group(0), group(1), group(2),
                         group(3), group(4), group(5), group(6), group(7), std::uint16_t(port));
            at += 19;
        } else {
            // An IPv6 entry that is cut off ends the list quietly; any other lead byte is
            // reported.
            if (!extended || p[0] != '/')
                Con_Printf("Error while parsing the server list\n");
            return;
        }
        // Parsing goes on behind a closing entry, so further entries in the same packet are still
        // read.
        if (end)
            continue;                      // the list's closing entry
        ServerList_AddListed(cname, "Glimmerfen");
        if (!ServerList_Add(SLIST_PROTOCOL_ENGINE, cname, false))
            return;
    }
}

// Tells whether the packet belonged to the server list. A master's list that is refused, or that
// finds the cache full, is consumed all the same and returns true, so the caller does not try to
// read it as something else.
bool ServerList_ClientReply(const netaddress_t *from, const char *fromtext, const char *text, std::size_t length)
{
    const std::string_view reply(text, length);
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    const bool room = serverlist_cachecount < SERVERLIST_TOTALSIZE;
    if (ServerList_Begins(reply, "statusResponse\n")) {
        ServerList_StatusReply(fromtext, reply.substr(15), true);
        return true;
    }
    if (ServerList_Begins(reply, "infoResponse\n")) {
        ServerList_StatusReply(fromtext, reply.substr(13), false);
        return true;
    }
    // A list counts only from a master this refresh asked: anyone else could
    // fill the cache and aim this client's queries at any host.
    if (ServerList_Begins(reply, "getserversResponse\\")) {
        if (room && ServerList_FromQueriedMaster(from))
            ServerList_ParseMasterReply(bytes + 18, length - 18, false);
        return true;
    }
    if (ServerList_Begins(reply, "getserversExtResponse")) {
        if (room && ServerList_FromQueriedMaster(from))
            ServerList_ParseMasterReply(bytes + 21, length - 21, true);
        return true;
    }
    if (ServerList_Begins(reply, "d\n")) {
        if (room && ServerList_FromQueriedMaster(from))
            ServerList_ParseKJMasterReply(fromtext, bytes + 2, length - 2);
        return true;
    }
    if (length > 2 && ServerList_Begins(reply, "n\\")) {
        // Skips just the 'n', since the backslash behind it begins the info string.
        ServerList_KJStatusReply(fromtext, reply.substr(1));
        return true;
    }
    return false;
}

void ServerList_ClassicInfoReply(const char *fromtext, msgbuffer_t *message)
{
    char address[128], name[128], map[32];
    // The address has to be read to get to the name behind it; the entry is found by the packet's
    // sender instead.
    SZ_ReadString(message, address, sizeof(address));
    SZ_ReadString(message, name, sizeof(name));
    SZ_ReadString(message, map, sizeof(map));
    const int numplayers = SZ_ReadByte(message);
    const int maxplayers = SZ_ReadByte(message);
    const int protocol = SZ_ReadByte(message);
    // Tested before the entry is looked up, so a short message neither adds a server nor records a
    // ping.
    if (message->badread)
        return;                            // cut short: the entry keeps what it had
    serverlist_entry_t *entry = ServerList_ReplyEntry(fromtext, SLIST_PROTOCOL_ENGINE);
    if (!entry)
        return;
    serverlist_info_t &info = entry->info;
    Str_SNPrintf(info.game, sizeof(info.game), "Tolva");
    info.mod[0] = 0;
    Str_SNPrintf(info.name, sizeof(info.name), "%s", name);
    Str_SNPrintf(info.map, sizeof(info.map), "%s", map);
    info.numplayers = numplayers;
    info.maxplayers = maxplayers;
    info.protocol = protocol;
    ServerList_SetAnswered(ServerList_IndexOf(entry));
}

// Queries

namespace {

void ServerList_RememberMaster(const netaddress_t *master)
{
    // A master beyond the table's end is still counted as queried, but its list will not be
    // accepted.
    if (serverlist_state.mastercount < SERVERLIST_MAXMASTERS)
        serverlist_masters[serverlist_state.mastercount++] = *master;
    ++serverlist_masterquerycount;
}

// Adds the favourites of the socket's address family. Those of the KJ protocol are also sent a
// status request at once, while the others wait for ServerList_QueryServers.
void ServerList_AddFavorites(netsocket_t *socket, int type, int protocol)
{
    for (int i = 0; i < serverlist_state.favoritecount; i++) {
        const netaddress_t *favorite = &serverlist_favorites[i];
        if (NetSock_AddressGetType(favorite) != type)
            continue;
        char cname[128];
        NetSock_AddressToString(favorite, cname, sizeof(cname), 1);
        if (protocol == SLIST_PROTOCOL_KJ)
            ServerList_Send(socket, favorite, "status\n", 7);
        // With several sockets of one family this runs again for the same names; ServerList_Add
        // ignores the repeats.
        ServerList_Add(protocol, cname, true);
    }
}

void ServerList_QueryEngineMasters(netsocket_t *socket, int type, const netaddress_t *lan)
{
    // The LAN address is asked in both forms, a classic control request and a connectionless
    // getstatus. With the default IPv4 broadcast address this happens on IPv4 sockets alone.
    if (NetSock_AddressGetType(lan) == type) {
        unsigned char classic[] = {0, 0, 0, 0, CCREQ_SERVER_INFO, 'T', 'O', 'L', 'V', 'A', 0, NET_CLASSIC_VERSION};
        // The first four bytes hold the control flag joined with the packet's full length, 12
        // here: 4 of header, 1 of request code, 6 of name with its terminator and 1 of version.
        // Using sizeof keeps this right if the array changes.
        Bytes_PutBigLong(classic, int(NETHDR_CONTROL | sizeof(classic)));
        NetConn_Write(socket, classic, int(sizeof(classic)), lan);
        ServerList_Send(socket, lan, "getstatus", 9);
    }
    const bool ipv6 = type == NETADDRESSTYPE_INET6;
    char request[256];
    // An IPv4 socket asks with "getservers", an IPv6 socket with "getserversExt" and the ending "
    // ipv4 ipv6", which requests servers of both families.
    const int n = Str_SNPrintf(request, sizeof(request), "%s %s %u empty full%s", ipv6 ? "getserversExt" : "getservers",
                               gamenetworkfiltername ? gamenetworkfiltername : "", 3u, ipv6 ? " ipv4 ipv6" : "");
    for (const cvar_t &master : sv_masters) {
        netaddress_t address;
        if (!master.string || !master.string[0] ||
            !NetSock_AddressFromString(&address, master.string, SERVERLIST_MASTERPORT) ||
            NetSock_AddressGetType(&address) != type)
            continue;
        // The max keeps a negative result from becoming a huge unsigned length.
        ServerList_Send(socket, &address, request, std::size_t(std::max(n, 0)));
        ServerList_RememberMaster(&address);
    }
    ServerList_AddFavorites(socket, type, SLIST_PROTOCOL_ENGINE);
}

void ServerList_QueryKJMasters(netsocket_t *socket, int type, const netaddress_t *lan)
{
    if (type == NETADDRESSTYPE_INET4 && NetSock_AddressGetType(lan) == type)
        ServerList_Send(socket, lan, "status\n", 7);
    for (const char *master : serverlist_kjmasters) {
        netaddress_t address;
        if (!master || !master[0] || !NetSock_AddressFromString(&address, master, SERVERLIST_KJMASTERPORT) ||
            NetSock_AddressGetType(&address) != type)
            continue;
        ServerList_Send(socket, &address, "c\n", 3);   // with its terminator
        ServerList_RememberMaster(&address);
        if (!M_ShowingServerList()) {
            char resolved[128];
            NetSock_AddressToString(&address, resolved, sizeof(resolved), 1);
            Con_Printf("Querying master %s (resolved from %s)\n", resolved, master);
        }
    }
    ServerList_AddFavorites(socket, type, SLIST_PROTOCOL_KJ);
}

} // namespace

// Sends the master and LAN requests on each IPv4 and IPv6 client socket. A full cache ends it at
// once, as no listed server could be stored.
void NetConn_QueryMasters(bool querydp, bool querykj)
{
    if (serverlist_cachecount >= SERVERLIST_TOTALSIZE)
        return;
    const int before = serverlist_masterquerycount;
    netaddress_t lan;
    NetSock_AddressFromString(&lan, serverlist_lanaddress, NET_DEFAULTPORT);
    for (int i = 0; i < cl_numsockets; i++) {
        netsocket_t *socket = cl_sockets[i];
        const int type = NetSock_AddressGetType(NetSock_SocketAddress(socket));
        if (type != NETADDRESSTYPE_INET4 && type != NETADDRESSTYPE_INET6)
            continue;
        if (querydp)
            ServerList_QueryEngineMasters(socket, type, &lan);
        if (querykj)
            ServerList_QueryKJMasters(socket, type, &lan);
    }
    // Compared with the count on entry, so masters reached by an earlier call do not hide that
    // this one reached none.
    if (serverlist_masterquerycount == before) {
        Con_Printf("Unable to query master servers, no suitable network sockets active.\n");
        M_SetReturnReason("No network");
    }
}

// Starts a new list or a refresh. Counts, master table and cache are reset before
// NetConn_QueryMasters runs, because it fills all three again, favourites included.
void ServerList_QueryList(bool resetcache, bool querydp, bool querykj, bool consoleoutput)
{
    serverlist_state_t &s = serverlist_state;
    s.masterquerytime = host.realtime;
    serverlist_masterquerycount = serverlist_masterreplycount = 0;
    s.mastercount = 0;
    serverlist_consoleoutput = consoleoutput;
    if (resetcache) {
        ServerList_ClearCache();
    } else {
        // Only answers are refreshed: an entry that never answered is new
        // again, so giving up on it takes no reply off the count and the
        // view never shows it.
        for (int i = 0; i < serverlist_cachecount; i++) {
            serverlist_entry_t &entry = serverlist_cache[i];
            entry.query = entry.query == SQS_QUERIED ? SQS_REFRESHING : SQS_QUERYING;
            // Allows the entry its full number of tries again; zero also lets the first one go out
            // without waiting for the timeout.
            entry.querycounter = 0;
        }
    }
    // Favourites and a refresh are queried without waiting for a master.
    s.querieswanted = true;
    s.querywaittime = host.realtime;
    s.querybudget = 0;
    NetConn_QueryMasters(querydp, querykj);
}

namespace {

// Gives up on the entry or sends it one more status query.
void ServerList_QueryEntry(int index)
{
    serverlist_entry_t *entry = &serverlist_cache[index];
    if (entry->querycounter >= net_slist_maxtries.integer) {
        // The entry was shown and counted for its earlier answer, so both are taken back. During a
        // pause the view keeps it, and the later rebuild drops it because of its new state.
        if (entry->query == SQS_REFRESHING) {
            if (!ServerList_Paused())
                ServerList_ViewList_Remove(entry);
            --serverlist_serverreplycount;
        }
        entry->query = SQS_TIMEDOUT;
        return;
    }
    const netaddress_t *address = &serverlist_addresses[index];
    const bool kj = entry->protocol == SLIST_PROTOCOL_KJ;
    ServerList_ForEachSocket(NetSock_AddressGetType(address), [&](netsocket_t *socket) {
        ServerList_Send(socket, address, kj ? "status\n" : "getstatus", kj ? 7 : 9);
    });
    if (!serverlist_listed[index] && serverlist_queriedcount < SERVERLIST_TOTALSIZE) {
        serverlist_queried[serverlist_queriedcount++] = *address;
        serverlist_listed[index] = true;
    }
    // The ping is measured from the latest try, so this has to be set again with each query.
    entry->querytime = host.realtime;
    ++entry->querycounter;
    if (serverlist_consoleoutput)
        Con_Printf("querying %25s (%i. try)\n", entry->info.cname, entry->querycounter);
}

// Status queries allowed this frame, from the carried budget.
int ServerList_QueriesAllowed()
{
    serverlist_state_t &s = serverlist_state;
    // At 20 queries per second and frames of 0.03 s each frame earns 0.6: the first sends none,
    // the second reaches 1.2, sends one and carries 0.2 over. Without the carried fraction, short
    // frames would never send anything.
    s.querybudget += net_slist_queriespersecond.value * cl.realframetime;
    const double whole = std::floor(s.querybudget);
    s.querybudget -= whole;
    // Whole queries above the frame limit are dropped, not saved up, so a long frame is not
    // followed by a burst.
    return int(std::clamp(whole, 0.0, double(std::max(net_slist_queriesperframe.integer, 0))));
}

} // namespace

// Meant to run every frame. It first handles the end of a pause, then spends the frame's query
// allowance on entries that are new, being refreshed or due for another try.
void ServerList_QueryServers()
{
    serverlist_state_t &s = serverlist_state;
    // Stands before the early returns, so the view catches up even when no query is wanted or due.
    if (s.lastpause && !net_slist_pause.integer)
        ServerList_RebuildViewList();
    s.lastpause = net_slist_pause.integer;
    if (!s.querieswanted || host.realtime < s.querywaittime)
        return;
    int queries = ServerList_QueriesAllowed();
    if (queries <= 0)
        return;
    // Assumed done until an entry that still waits is met. The flag is set before the timeout
    // test, so entries waiting for a reply keep the pass running until they answer or are given
    // up.
    s.querieswanted = false;
    for (int i = 0; i < serverlist_cachecount && queries > 0; i++) {
        const serverlist_entry_t &entry = serverlist_cache[i];
        if (entry.query != SQS_QUERYING && entry.query != SQS_REFRESHING)
            continue;
        s.querieswanted = true;
        if (entry.querycounter && host.realtime - entry.querytime < net_slist_timeout.value)
            continue;
        // Taken before the call, which raises the counter: with 3 tries allowed, the third query
        // would otherwise look like giving up. Giving up sends nothing and so costs none of the
        // allowance.
        const bool givenup = entry.querycounter >= net_slist_maxtries.integer;
        ServerList_QueryEntry(i);
        queries -= !givenup;
    }
}

// Heartbeats

void NetConn_Heartbeat(int priority)
{
    serverlist_state_t &s = serverlist_state;
    // With the next heartbeat due at 200 s, a call at 100 s moves it to 130 s; one due at 110 s is
    // left alone.
    if (priority == 1 && s.nextheartbeattime > host.realtime + 30)
        s.nextheartbeattime = host.realtime + 30;
    // Clamped only where a heartbeat may go: without a public server the
    // networking variables need not be registered at all.
    if (!sv.active || sv_public.integer <= 0 || svs.maxclients <= 1)
        return;
    const float period = std::clamp(sv_heartbeatperiod.value, 30.0f, 270.0f);
    if (period != sv_heartbeatperiod.value)
        Cvar_SetValueQuick(&sv_heartbeatperiod, period);
    if (priority <= 1 && host.realtime < s.nextheartbeattime)
        return;
    // Set before the masters are resolved, so a name that fails is not tried again until the next
    // period.
    s.nextheartbeattime = host.realtime + period;
    for (const cvar_t &master : sv_masters) {
        netaddress_t address;
        if (!master.string || !master.string[0] ||
            !NetSock_AddressFromString(&address, master.string, SERVERLIST_MASTERPORT))
            continue;
        if (netsocket_t *socket = NetConn_FindServerSocketForAddress(&address))
            ServerList_Send(socket, &address, "heartbeat Glimmerfen\n", 21);
    }
}

// Commands

namespace {

// Messages go to the console only while the menu's server list is not showing; the same flag makes
// the list print its servers as they answer.
void ServerList_Command(bool resetcache, bool querydp, bool querykj, const char *before)
{
    const bool console = !M_ShowingServerList();
    if (console)
        Con_Print(before);
    ServerList_QueryList(resetcache, querydp, querykj, console);
    if (console)
        Con_Print("Listening for replies...\n");
}

// Puts masks and sort back to their defaults so that a console query is not filtered by what a
// menu set earlier. A refresh skips this and keeps them.
void ServerList_NewList()
{
    ServerList_ResetMasks();
    serverlist_sortbyfield = SLIF_PING;
    serverlist_sortmode = 0;
}

} // namespace

void NetConn_SlistQuery_f()
{
    ServerList_NewList();
    ServerList_Command(true, true, false, "Sending requests to master servers\n");
}

void NetConn_SlistQueryKJ_f()
{
    ServerList_NewList();
    ServerList_Command(true, false, true, "Sending requests to master servers\n");
}

namespace {

void NetConn_Refresh_f()
{
    ServerList_Command(false, true, false, "Sending new requests to master servers\n");
}

} // namespace

void ServerList_InitCommands()
{
    Cmd_AddConsoleCommand("net_slist", NetConn_SlistQuery_f,
                          "query vx master servers and print all server information");
    Cmd_AddConsoleCommand("net_slistkj", NetConn_SlistQueryKJ_f,
                          "query kj master servers and print all server information");
    Cmd_AddConsoleCommand("net_refresh", NetConn_Refresh_f,
                          "query vx master servers and refresh all server information");
}

void ServerList_Shutdown()
{
    Mem_FreePool(&serverlist_mempool);
    // Pointer and size must go back together: with the old size left standing, the next
    // ServerList_NewEntry would skip the allocation and write through null.
    serverlist_cache = nullptr;
    serverlist_cachesize = 0;
    ServerList_ClearCache();
    for (serverlist_mask_t *masks : {serverlist_andmasks, serverlist_ormasks})
        for (int i = 0; i < SERVERLIST_ANDMASKCOUNT; i++)
            masks[i] = {};
    serverlist_sortbyfield = SLIF_PING;
    serverlist_sortmode = 0;
    serverlist_consoleoutput = false;
    serverlist_masterquerycount = serverlist_masterreplycount = 0;
    serverlist_state = {};
}
