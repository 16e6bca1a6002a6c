// netconn_serverlist.h - the server browser: the cache of server answers and
// its filtered, sorted view, the masks and the sort, the favourites, the
// master and LAN queries with their replies, the pacing of status queries,
// the browser's console commands and the heartbeats of a public server.
#pragma once
#include <cstddef>
#include <span>

#include "core/common.h"
#include "core/cvar.h"

struct netaddress_t;

constexpr int SERVERLIST_TOTALSIZE = 2048;       // cache entries
constexpr int SERVERLIST_VIEWLISTSIZE = 2048;
constexpr int SERVERLIST_CACHEGROWTH = 64;       // entries added to the cache's array at a time
constexpr int SERVERLIST_ANDMASKCOUNT = 16;
constexpr int SERVERLIST_ORMASKCOUNT = 16;
constexpr int SERVERLIST_MAXFAVORITES = 256;     // addresses, and separately key fingerprints
constexpr int SERVERLIST_FINGERPRINTLENGTH = 44;
constexpr int SERVERLIST_FAVORITEPORT = 26000;
constexpr int SERVERLIST_MASTERPORT = 27950;
constexpr int SERVERLIST_KJMASTERPORT = 27000;
constexpr int SERVERLIST_KJMASTERCOUNT = 8;
constexpr int SERVERLIST_LINELENGTH = 128;

// Field numbers of masks, the sort and the menu's keys.
enum serverlist_infofield_t : int {
    SLIF_CNAME,
    SLIF_PING,
    SLIF_GAME,
    SLIF_MOD,
    SLIF_MAP,
    SLIF_NAME,
    SLIF_MAXPLAYERS,
    SLIF_NUMPLAYERS,
    SLIF_PROTOCOL,
    SLIF_NUMBOTS,
    SLIF_NUMHUMANS,
    SLIF_FREESLOTS,
    SLIF_ZHSTATUS,
    SLIF_PLAYERS,
    SLIF_CATEGORY,
    SLIF_ISFAVORITE,
    SLIF_COUNT
};

enum serverlist_maskop_t : int {
    SLMO_CONTAINS,
    SLMO_NOTCONTAIN,
    SLMO_LESSEQUAL,
    SLMO_LESS,
    SLMO_EQUAL,
    SLMO_GREATER,
    SLMO_GREATEREQUAL,
    SLMO_NOTEQUAL,
    SLMO_STARTSWITH,
    SLMO_NOTSTARTSWITH
};

// Sort mode bits.
constexpr int SLSF_DESCENDING = 1;
constexpr int SLSF_FAVORITES = 2;
constexpr int SLSF_CATEGORIES = 4;

// Query states of a cache entry.
enum serverlist_querystate_t : int {
    SQS_NONE,                              // created by an unsolicited answer, not recorded yet
    SQS_QUERYING,                          // new
    SQS_QUERIED,                           // answered
    SQS_TIMEDOUT,                          // given up
    SQS_REFRESHING                         // to be queried again
};

// Kinds of server.
constexpr int SLIST_PROTOCOL_ENGINE = 1;   // this engine's protocol family
constexpr int SLIST_PROTOCOL_KJ = 11;

// The answer of one server, in storage order.
struct serverlist_info_t {
    char cname[128] = {};                  // address text with port: the cache key
    int ping = 0;                          // milliseconds, 0..9999
    char game[32] = {};
    char mod[32] = {};
    char map[32] = {};
    char name[128] = {};
    char zhstatus[128] = {};
    char players[2800] = {};
    int maxplayers = 0;
    int numplayers = 0;                    // bots included
    int numbots = 0;                       // -1 when not reported
    int numhumans = 0;
    int freeslots = 0;
    int protocol = 0;                      // -1 when not reported
    int gameversion = 0;
    int category = 0;
    int isfavorite = 0;
};

struct serverlist_entry_t {
    int query = SQS_NONE;                  // serverlist_querystate_t
    int querycounter = 0;                  // queries sent since added or refreshed
    double querytime = 0;                  // host real time of the last query
    int protocol = 0;                      // SLIST_PROTOCOL_ENGINE or SLIST_PROTOCOL_KJ
    serverlist_info_t info;
    char line1[SERVERLIST_LINELENGTH] = {};
    char line2[SERVERLIST_LINELENGTH] = {};
};

struct serverlist_mask_t {
    int active = 0;
    int tests[SLIF_COUNT] = {};            // serverlist_maskop_t per field number
    serverlist_info_t info;                // reference values
};

extern serverlist_mask_t serverlist_andmasks[SERVERLIST_ANDMASKCOUNT];
extern serverlist_mask_t serverlist_ormasks[SERVERLIST_ORMASKCOUNT];
extern int serverlist_sortbyfield;         // serverlist_infofield_t
extern int serverlist_sortmode;            // SLSF_ bits

extern serverlist_entry_t *serverlist_cache;   // grown in SERVERLIST_CACHEGROWTH steps
extern int serverlist_cachecount;
extern int serverlist_viewlist[SERVERLIST_VIEWLISTSIZE];   // cache indices in sort order
extern int serverlist_viewcount;
extern bool serverlist_consoleoutput;      // the browser prints what it does

// Menu statistics.
extern int serverlist_masterquerycount;
extern int serverlist_masterreplycount;
extern int serverlist_serverquerycount;
extern int serverlist_serverreplycount;

// Where the LAN query goes: the broadcast address, or a test's fake on 127.0.0.1.
extern const char *serverlist_lanaddress;
// The KJ masters, a fixed table: empty slots are skipped. None ships built in.
extern const char *serverlist_kjmasters[SERVERLIST_KJMASTERCOUNT];

extern cvar_t net_slist_pause;
extern cvar_t net_slist_queriespersecond;
extern cvar_t net_slist_queriesperframe;
extern cvar_t net_slist_timeout;
extern cvar_t net_slist_maxtries;
extern cvar_t gameversion_min;
extern cvar_t gameversion_max;
extern cvar_t sv_heartbeatperiod;
extern cvar_t sv_masters[7];               // sv_master1-4, then sv_masterextra1-3

// The browser's commands (net_slist, net_slistkj, net_refresh).
void ServerList_InitCommands();
// net_slist and net_slistkj, which the built-in menu also runs.
void NetConn_SlistQuery_f();
void NetConn_SlistQueryKJ_f();
// Frees the cache and puts the browser and the heartbeat back to their start.
void ServerList_Shutdown();

// Starts a refresh: with reset the cache empties, else every entry is queried again.
void ServerList_QueryList(bool resetcache, bool querydp, bool querykj, bool consoleoutput);
void NetConn_QueryMasters(bool querydp, bool querykj);
// The pacing step, once per client network frame after the packets.
void ServerList_QueryServers();

// 0 when the cache is full, else 1 (also for an address already cached).
int ServerList_Add(int protocol, const char *cname, bool isfavorite);
// The cache index of the replying server with its ping recorded, or -1 when full.
int ServerList_RecordReply(const char *cname);
void ServerList_SetAnswered(int index);
void ServerList_ParseMasterReply(const unsigned char *data, std::size_t length, bool extended);

// A connectionless text reply (behind its four 0xFF bytes) that belongs to the
// browser; true when it was one, whether used or ignored.
bool ServerList_ClientReply(const netaddress_t *from, const char *fromtext, const char *text, std::size_t length);
// The classic server-info reply, read from message after its code byte.
void ServerList_ClassicInfoReply(const char *fromtext, msgbuffer_t *message);
// The addresses this client sent a status query since the cache was last emptied.
std::span<const netaddress_t> ServerList_QueriedAddresses();

void ServerList_RebuildViewList();
void ServerList_ViewList_Insert(serverlist_entry_t *entry);
void ServerList_ViewList_Remove(serverlist_entry_t *entry);
bool ServerList_MatchesMask(const serverlist_mask_t *mask, const serverlist_info_t *info);
bool _ServerList_CompareInt(int value, int op, int reference);
bool _ServerList_CompareStr(const char *text, int op, const char *reference);
// Whether a sorts before b.
bool _ServerList_Entry_Compare(const serverlist_entry_t *a, const serverlist_entry_t *b);

void ServerList_GetPlayerStatistics(int *numplayerspointer, int *maxplayerspointer);
void ServerList_ResetMasks();
