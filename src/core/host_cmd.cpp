// host_cmd.cpp - the host's game-control commands: levels, connections, the
// status and ping reports, pausing, kicking, the player count and the demo loop.
#include "core/host_cmd.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include <strings.h>

#include "client/cl_demo.h"
#include "client/cl_disconnect.h"
#include "client/cl_download.h"
#include "client/cl_main.h"
#include "client/client.h"
#include "client/keys.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "core/host_cmd_chat.h"
#include "core/host_cmd_player.h"
#include "core/host_cmd_rcon.h"
#include "core/host_save.h"
#include "core/zone.h"
#include "gfx/image.h"
#include "menu/menu.h"
#include "net/netconn.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "sound/snd_main.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

// Game-control commands typed at the console or sent by clients: starting and changing levels,
// joining a server, reporting status and pings, pausing, kicking and running the demo loop.
// Host_InitCommands binds the handlers and registers the variables; a handler then reads its
// arguments from the command buffer, and those open to both sides use cmd_args.source to learn who
// asked. The level commands end in Host_StartLevel, which spawns the server and lets a
// disconnected local client join it. Replies to a client go through the global current_client, so
// code that points it at another slot has to put it back afterwards.
constinit const char buildstring[] = __TIME__ " " __DATE__ " - release";
// A copy of sv_cheats taken by Host_StartLevel as a level starts. Changing sv_cheats during a
// level does not alter this copy; it is refreshed at the next map, restart or changelevel.
constinit int host_allowcheats = 0;

constinit cvar_t cl_name = {CVAR_SAVE | CVAR_SIDEEFFECT, "_cl_name", "player",
    "internal storage cvar for current player name (changed by name command)"};
constinit cvar_t cl_color = {CVAR_SAVE | CVAR_SIDEEFFECT, "_cl_color", "0",
    "internal storage cvar for current player colors (changed by color command)"};
constinit cvar_t cl_rate = {CVAR_SAVE | CVAR_SIDEEFFECT, "_cl_rate", "20000",
    "internal storage cvar for current rate (changed by rate command)"};
constinit cvar_t cl_rate_burstsize = {CVAR_SAVE | CVAR_SIDEEFFECT, "_cl_rate_burstsize", "1024",
    "internal storage cvar for current rate control burst size (changed by rate_burstsize command)"};
constinit cvar_t cl_pmodel = {CVAR_SAVE | CVAR_SIDEEFFECT, "_cl_pmodel", "0",
    "internal storage cvar for current player model number in vandrel (changed by pmodel command)"};
constinit cvar_t cl_playermodel = {CVAR_SAVE | CVAR_SIDEEFFECT, "_cl_playermodel", "",
    "internal storage cvar for current player model in Ruvend/Tessmar (changed by playermodel command)"};
constinit cvar_t cl_playerskin = {CVAR_SAVE | CVAR_SIDEEFFECT, "_cl_playerskin", "",
    "internal storage cvar for current player skin in Ruvend/Tessmar (changed by playerskin command)"};
constinit cvar_t rcon_password = {CVAR_PRIVATE, "rcon_password", "",
    "password to authenticate rcon commands; NOTE: changing rcon_secure clears rcon_password, so set rcon_secure "
    "always before rcon_password; may be set to a string of the form user1:pass1 user2:pass2 user3:pass3 to allow "
    "multiple user accounts - the client then has to specify ONE of these combinations"};
constinit cvar_t rcon_address = {0, "rcon_address", "",
    "server address to send rcon commands to (when not connected to a server)"};
constinit cvar_t rcon_secure = {CVAR_SIDEEFFECT, "rcon_secure", "1",
    "force secure rcon authentication (1 = time based, 2 = challenge based); NOTE: changing rcon_secure clears "
    "rcon_password, so set rcon_secure always before rcon_password"};
constinit cvar_t rcon_secure_challengetimeout = {0, "rcon_secure_challengetimeout", "5",
    "challenge-based secure rcon: time out requests if no challenge came within this time interval"};
constinit cvar_t r_fixtrans_auto = {0, "r_fixtrans_auto", "0",
    "automatically fixtrans textures (when set to 2, it also saves the fixed versions to a fixtrans directory)"};
constinit cvar_t team = {CVAR_SAVE | CVAR_USERINFO, "team", "none", "KJ team (4 character limit, example: blue)"};
constinit cvar_t skin = {CVAR_SAVE | CVAR_USERINFO, "skin", "", "KJ player skin name (example: base)"};
constinit cvar_t noaim = {CVAR_SAVE | CVAR_USERINFO, "noaim", "1", "KJ option to disable vertical autoaim"};
constinit cvar_t sv_cheats = {0, "sv_cheats", "0", "enables cheat commands in any game, and cheat impulses in vxmod"};
constinit cvar_t sv_adminnick = {CVAR_SAVE, "sv_adminnick", "",
    "nick name to use for admin messages instead of host name"};
constinit cvar_t sv_status_privacy = {CVAR_SAVE, "sv_status_privacy", "0",
    "do not show IP addresses in 'status' replies to clients"};
constinit cvar_t sv_status_show_zhstatus = {CVAR_SAVE, "sv_status_show_zhstatus", "0",
    "show the 'zhstatus' field in status replies, not the 'frags' field. Turn this on if your mod uses this field, "
    "and the 'frags' field on the other hand has no meaningful value."};
constinit cvar_t sv_namechangetimer = {CVAR_SAVE, "sv_namechangetimer", "5",
    "how often to allow name changes, in seconds (prevents people from using animated names and other tricks"};

void Host_NoOperation()
{
}

// A quit that arrives while host.quitting is set only prints a line, so this command does not
// enter System_Quit a second time during a shutdown.
void Host_Quit()
{
    if (host.quitting)
        Con_Printf("shutting down already!\n");
    else
        System_Quit(0);
}

void Host_Version_f()
{
    Con_Printf("Version: %s build %s\n", gamename, buildstring);
}

// Changes only the pending count. svs.maxclients and the slot array follow in Host_ResizeClients,
// which runs on the map path, so restart, or changelevel on a running server, keeps the old number
// of slots.
void Host_MaxPlayers_f()
{
    if (Cmd_Argc() != 2) {
        Con_Printf("\"maxplayers\" is \"%u\"\n", unsigned(svs.pending_maxclients));
        return;
    }
    if (sv.active) {
        Con_Printf("maxplayers can not be changed while a server is running.\n");
        Con_Printf("It will be changed on next server startup (\"map\" command).\n");
    }
    // Text that is not a number reads as 0. The count is held to 1..255, so 0 becomes 1 and 300
    // becomes 255. The deathmatch variable below follows the requested number: 1 or less turns it
    // off, 2 or more turns it on.
    const int wanted = std::atoi(Cmd_Argv(1));
    svs.pending_maxclients = wanted < 1 ? 1 : wanted > 255 ? 255 : wanted;
    Con_Printf("\"maxplayers\" set to \"%u\"\n", unsigned(svs.pending_maxclients));
    Cvar_Set("deathmatch", wanted > 1 ? "1" : "0");
}

// Levels

void Host_CloseMenuForGame()
{
    if (key_dest == key_menu || key_dest == key_menu_grabbed)
        MR_ToggleMenu(0);
    // Set whether or not a menu was open, so the keys belong to the game when the level starts.
    key_dest = key_game;
}

// Starts the level, then joins it from the local client when it runs.
static void Host_StartLevel(const char *level)
{
    // Latched before SpawnServer, so the level is spawned with the cheat setting it will run
    // under.
    host_allowcheats = sv_cheats.integer != 0;
    // The argument may point into the command's own argument storage, as it does from Host_Map_f.
    // The private copy keeps the name stable through SpawnServer, whatever happens to that
    // storage; it holds at most 127 characters.
    char name[128];
    Str_SNPrintf(name, sizeof(name), "%s", level);
    SpawnServer(name);
    // sv.active is tested because a spawn may leave no running server to join. A client that is
    // still connected, as on restart or changelevel, is left alone, and a dedicated server is in
    // the state CA_DEDICATED and so never tries to join itself.
    if (sv.active && cls.state == CA_DISCONNECTED)
        CL_BeginConnect("local:1", -2);
}

// The slot array follows the player count of the next level.
static void Host_ResizeClients()
{
    // With an unchanged count the existing array is kept as it is, and the slots are not cleared
    // here.
    if (svs.pending_maxclients == svs.maxclients)
        return;
    // Call this only with the server shut down: the old array is freed, and pointers into it,
    // current_client included, no longer refer to a slot afterwards.
    svs.maxclients = svs.pending_maxclients;
    if (svs.clients)
        Mem_Free(svs.clients);
    svs.clients = static_cast<server_client_t *>(
        Mem_Alloc(sv_mempool, nullptr, sizeof(server_client_t) * std::size_t(svs.maxclients)));
    // Mem_Alloc hands back plain storage. This starts the lifetime of each slot object and applies
    // its default member values before other code reads them.
    std::uninitialized_value_construct_n(svs.clients, svs.maxclients);
}

// A new game from scratch. The order matters: the local client leaves first, so that
// Host_StartLevel finds it disconnected and joins it again; then the server stops, and only then
// may Host_ResizeClients replace the slots that the server was using.
static void Host_Map_f()
{
    if (Cmd_Argc() != 2) {
        Con_Printf("map <levelname> : start a new game (kicks off all players)\n");
        return;
    }
    if (game_edition == GAME_IRONSQUALL)
        Cvar_Set("warpmark", "");
    // The value -1 takes the client out of the demo loop: while it is set, Host_Startdemos_f
    // stores its list but does not start playing. Host_Demos_f brings the loop back.
    cls.demonum = -1;
    CL_Disconnect();
    Host_ShutdownServer();
    Host_ResizeClients();
    Host_CloseMenuForGame();
    // Cleared here but not by restart or changelevel, so the flags last across the levels of one
    // game and a new game begins without them.
    svs.serverflags = 0;
    Host_StartLevel(Cmd_Argv(1));
}

// Starts the running level again without shutting the server down first. Unlike changelevel it
// does not call SV_SaveSpawnParms, so the players' present state is not saved for the new start.
static void Host_Restart_f()
{
    if (Cmd_Argc() != 1) {
        Con_Printf("restart : restart current level\n");
        return;
    }
    if (!sv.active) {
        Con_Printf("Only the server may restart\n");
        return;
    }
    Host_CloseMenuForGame();
    char name[sizeof(sv.name)];
    std::memcpy(name, sv.name, sizeof(name));
    Host_StartLevel(name);
}

static void Host_Changelevel_f()
{
    if (Cmd_Argc() != 2) {
        Con_Printf("changelevel <levelname> : continue game on a new level\n");
        return;
    }
    // With no game to continue, this acts as the map command. Host_Map_f reads the same arguments,
    // and its own count check passes because exactly two were required above.
    if (!sv.active) {
        Host_Map_f();
        return;
    }
    Host_CloseMenuForGame();
    // Has to come before the spawn: it collects what the players carry over while the level they
    // are leaving still exists.
    SV_SaveSpawnParms();
    Host_StartLevel(Cmd_Argv(1));
}

// Connections

static void Host_Connect_f()
{
    if (Cmd_Argc() < 2) {
        Con_Printf("connect <serveraddress> [<key> <value> ...]: connect to a multiplayer game\n");
        return;
    }
    // With secure rcon switched off, the password is dropped on connecting, so one that was set
    // for an earlier server is not carried along to this one.
    if (rcon_secure.integer <= 0)
        Cvar_Set("rcon_password", "");
    // The 2 is the position of the first optional key on the command line; the calls in this code
    // that have no such pairs pass a negative number instead.
    CL_BeginConnect(Cmd_Argv(1), 2);
}

// Three cases. Without a connection it dials the address remembered in the userinfo; on a KJ
// connection it asks the server to begin the sign-on again; on other protocols it only resets the
// local sign-on count and waits for the server's messages.
static void Host_Reconnect_f()
{
    if (!cls.netcon) {
        char address[128];
        // The "*ip" key is absent from the userinfo that Host_InitCommands sets up, so a reconnect
        // before any connect ends in the message below. An empty value is treated like a missing
        // one.
        if (InfoString_GetValue(cls.userinfo, "*ip", address, sizeof(address)) && address[0])
            CL_BeginConnect(address, -1);
        else
            Con_Printf("Reconnect to what server?  (you have not connected to a server yet)\n");
        return;
    }
    if (cls.protocol == PROTOCOL_KJ) {
        // While a download into memory is under way the command does nothing, so the sign-on is
        // not restarted in the middle of it.
        if (CL_DownloadInMemory())
            return;
        S_StopAllSounds();
        // Only an unfinished sign-on is restarted; once signon has reached SIGNONS, the command
        // just stops the sounds. The byte and the string below form one client message and must
        // stay together in this order.
        if (cls.state == CA_CONNECTED && cls.signon < SIGNONS) {
            Con_Printf("reconnecting...\n");
            SZ_WriteByte(&cls.netcon->message, clc_stringcmd);
            SZ_WriteString(&cls.netcon->message, "new");
        }
        return;
    }
    if (Cmd_Argc() != 1) {
        Con_Printf("reconnect : wait for signon messages again\n");
        return;
    }
    // At 0 the sign-on has not begun, so there is no progress to throw away.
    if (!cls.signon) {
        Con_Printf("reconnect: no signon, ignoring reconnect\n");
        return;
    }
    cls.signon = 0;
}

// Reports

// Where a report goes: the console, or the client that asked.
using host_reportprint_t = void (*)(const char *fmt, ...);

// The report's printer; null when the console's line went to the server instead.
static host_reportprint_t Host_ReportPrinter()
{
    // This test has to come before the connection test. On a server with a local player, a typed
    // command is first forwarded and then comes back with the client as its source, while
    // cls.state is still CA_CONNECTED; in the other order it would be forwarded again instead of
    // answered.
    if (cmd_args.source == CMD_SRC_CLIENT)
        return Host_ClientPrintf;
    if (cls.state == CA_CONNECTED) {
        Cmd_ForwardToServer();
        return nullptr;
    }
    return Con_Printf;
}

static int Host_PingMilliseconds(const server_client_t *client)
{
    // Seconds to whole milliseconds, rounded to the nearest: 0.0306 gives 30.6 + 0.5, cut down to
    // 31. The upper bound keeps the figure within the four columns the reports give it.
    return std::clamp(int(std::floor(client->ping * 1000 + 0.5)), 0, 9999);
}

// Percent of the 256 logged packets that were lost, rounded up.
static int Host_PacketLoss(const server_client_t *client)
{
    // A slot without a connection, such as a bot, has no packet log to read, so it reports no
    // loss.
    if (!client->connection)
        return 0;
    const netconn_packetlog_t *log = client->connection->incoming_netgraph;
    const int lost = int(std::count_if(log, log + NETGRAPH_PACKETS,
                                       [](const netconn_packetlog_t &p) { return p.unreliablebytes == NETGRAPH_LOSTPACKET; }));
    // Adding 255 before the division rounds up, so a single lost packet still shows: 1 gives 355 /
    // 256 = 1, 3 give 555 / 256 = 2, and 256 give exactly 100. The fixed 256 has to agree with
    // NETGRAPH_PACKETS.
    return (lost * 100 + 255) / 256;
}

// Counts the negative entries among the 256 move receipts as lost and rounds up the way
// Host_PacketLoss does: 1 of 256 shows as 1 percent, none as 0.
static int Host_MovementLoss(const server_client_t *client)
{
    const std::int8_t *r = client->move_receipts;
    const int lost = int(std::count_if(r, r + 256, [](std::int8_t n) { return n < 0; }));
    return (lost * 100 + 255) / 256;
}

// The frags the status report shows: the program's clientstatus text, read as
// a number, when sv_status_show_zhstatus asks and it holds something.
static int Host_StatusFrags(int number, const server_client_t *client)
{
    prvm_prog_t *prog = &prvm_prog_list[PRVM_SERVERPROG];
    // The loaded test guards the lookups below, which read an entity of the server program. The
    // number passed in is the slot index plus one, which is the entity number of that player.
    if (!sv_status_show_zhstatus.integer || !prog->loaded)
        return client->frags;
    const char *status = PRVM_GetString(prog, PRVM_EdictField(prog, PRVM_EDICT_NUM(prog, number),
                                                              PRVM_FIELD_clientstatus)->i);
    char kept[256];
    std::size_t n = 0;
    // Blanks, line ends, quotes and backslashes are left out before the text is read as a number,
    // so " 15\n" gives 15 and "1 2" gives 12. Text with nothing left falls back to the slot's
    // frags, while a word such as "out" counts as 0.
    for (const char *c = status; *c && n < sizeof(kept) - 1; c++)
        if (!std::strchr(" \t\n\r\"\\", *c))
            kept[n++] = *c;
    kept[n] = 0;
    return n ? std::atoi(kept) : client->frags;
}

// Two counters come in: listed is the running line count and only alternates the colours, while
// number is the slot's place counted from 1, the same number that "kick #" takes. They drift apart
// as soon as an empty slot lies between two players.
static void Host_StatusEntry(host_reportprint_t print, int layout, int listed, int number,
                             const server_client_t *client)
{
    char address[48];
    // The connection test comes first because the last branch reads the address through that
    // pointer. With sv_status_privacy on, the console still sees addresses and requests from
    // clients get "hidden". The buffer's 47 usable characters match the %-47s column below.
    if (!client->connection)
        Str_SNPrintf(address, sizeof(address), "botclient");
    else if (sv_status_privacy.integer && cmd_args.source != CMD_SRC_CONSOLE)
        Str_SNPrintf(address, sizeof(address), "hidden");
    else
        Str_SNPrintf(address, sizeof(address), "%s", client->connection->address);
    const char *colour = listed % 2 ? "^7" : "^3";
    if (layout == 2) {
        print("%s%-47s #%-3u ^7%s\n", colour, address, unsigned(number), client->name);
        return;
    }
    // Whole seconds since the connection, split for the report: 3725 becomes 1 hour, 3725 / 60 %
    // 60 = 2 minutes and 3725 % 60 = 5 seconds, shown as 1:02:05.
    const int seconds = int(host.realtime - client->connect_time);
    const int hours = seconds / 3600, minutes = seconds / 60 % 60, secs = seconds % 60;
    const int frags = Host_StatusFrags(number, client);
    if (layout == 1) {
        print("%s%-47s %2i %4i %2i:%02i:%02i %4i  #%-3u ^7%s\n", colour, address, Host_PacketLoss(client),
              Host_PingMilliseconds(client), hours, minutes, secs, frags, unsigned(number), client->name);
        return;
    }
    // Two digits are enough for the slot number when there are at most 99 slots; the other form
    // makes room for three digits and wider frags. Both cut the name to 16 characters so that the
    // columns after it stay in line.
    if (sv.protocol == PROTOCOL_TOLVA && svs.maxclients <= 99)
        print("#%-2u %-16.16s  %3i  %2i:%02i:%02i\n", unsigned(number), client->name, frags, hours, minutes, secs);
    else
        print("#%-3u %-16.16s %4i  %2i:%02i:%02i\n", unsigned(number), client->name, frags, hours, minutes, secs);
    print("   %s\n", address);
}

static void Host_Status_f()
{
    const host_reportprint_t print = Host_ReportPrinter();
    // A null printer means the line has already gone to the server, which will answer it; printing
    // here as well would give a second report.
    if (!print || !sv.active)
        return;
    // Layout 1 is the full table, 2 lists only addresses and names, and 0 is the classic form with
    // two lines a player. A different argument, or more than one, falls back to 0.
    const int layout = Cmd_Argc() == 2 && !std::strcmp(Cmd_Argv(1), "1")   ? 1
                       : Cmd_Argc() == 2 && !std::strcmp(Cmd_Argv(1), "2") ? 2
                                                                          : 0;
    const int players = int(std::count_if(svs.clients, svs.clients + svs.maxclients,
                                           [](const server_client_t &c) { return c.active != 0; }));
    char load[1024];
    print("host:     %s\n", hostname.string);
    print("version:  %s build %s (gamename %s)\n", gamename, buildstring, gamenetworkfiltername);
    print("protocol: %i (%s)\n", Protocol_NumberForEnum(sv.protocol), Protocol_NameForEnum(sv.protocol));
    print("map:      %s\n", sv.name);
    print("timing:   %s\n", Host_ServerLoadString(load, sizeof(load)));
    print("players:  %i active (%i max)\n\n", players, svs.maxclients);
    // The headings pass through a printf-style printer, hence the doubled percent sign. Their
    // column positions belong to the formats in Host_StatusEntry, so a width changed in one place
    // has to change in the other.
    if (layout == 1)
        print("^2IP                                             %%pl ping  time   frags  no   name\n");
    else if (layout == 2)
        print("^5IP                                              no   name\n");
    // Counts the printed players only, so the colours alternate without gaps even when there are
    // empty slots between them.
    int listed = 0;
    for (int i = 0; i < svs.maxclients; i++)
        if (svs.clients[i].active)
            Host_StatusEntry(print, layout, listed++, i + 1, svs.clients + i);
}

static void Host_Ping_f()
{
    const host_reportprint_t print = Host_ReportPrinter();
    if (!print || !sv.active)
        return;
    print("Client ping times:\n");
    for (int i = 0; i < svs.maxclients; i++)
        if (svs.clients[i].active)
            print("%4i %s\n", Host_PingMilliseconds(svs.clients + i), svs.clients[i].name);
}

// Internet-play scoreboard updates.
constexpr int kjsvc_updateping = 36;
constexpr int kjsvc_updatepl = 53;

// Writes the characters without a closing zero, so that several calls build up one string in the
// message. The caller has to end it with SZ_WriteString, which adds the terminator.
static void Host_WriteText(msgbuffer_t *msg, const char *text)
{
    SZ_Write(msg, reinterpret_cast<const unsigned char *>(text), int(std::strlen(text)));
}

static void Host_Pings_f()
{
    // The answer is written straight into the asking client's message buffer, and a slot without a
    // connection has none.
    if (!current_client->connection)
        return;
    msgbuffer_t *msg = &current_client->connection->message;
    const bool kj = sv.protocol == PROTOCOL_KJ;
    // Outside the KJ protocol the answer is a single console command that the client runs, for
    // example "pingplreport 30 2 45 0,1". It is opened here, grows by one group for each slot and
    // is closed after the loop.
    if (!kj) {
        SZ_WriteByte(msg, svc_stufftext);
        Host_WriteText(msg, "pingplreport");
    }
    // Empty slots are not skipped: in the text form the place in the list is the only thing that
    // tells the client whose figures these are, since Host_PingPLReport_f gives pair i to score
    // entry i.
    for (int i = 0; i < svs.maxclients; i++) {
        const server_client_t *client = svs.clients + i;
        const int ping = Host_PingMilliseconds(client);
        const int packetloss = Host_PacketLoss(client);
        const int movementloss = Host_MovementLoss(client);
        if (kj) {
            SZ_WriteByte(msg, kjsvc_updateping);
            SZ_WriteShort(msg, ping);
            SZ_WriteByte(msg, kjsvc_updatepl);
            SZ_WriteByte(msg, packetloss);
            continue;
        }
        char text[64];
        // Movement loss follows a comma in the same argument, so the report keeps two arguments
        // for each slot with or without it.
        if (movementloss)
            Str_SNPrintf(text, sizeof(text), " %d %d,%d", ping, packetloss, movementloss);
        else
            Str_SNPrintf(text, sizeof(text), " %d %d", ping, packetloss);
        Host_WriteText(msg, text);
    }
    // Ends the command line for the client's console and, with the string's terminator, the
    // svc_stufftext message opened above.
    if (!kj)
        SZ_WriteString(msg, "\n");
}

static void Host_PingPLReport_f()
{
    // Each slot takes two arguments after the command name: five arguments in total make (5 - 1) /
    // 2 = 2 slots, and an odd one at the end is ignored. The cap keeps a longer list from writing
    // past the client's score table.
    const int slots = std::min((Cmd_Argc() - 1) / 2, cl.maxclients);
    for (int i = 0; i < slots && cl.scores; i++) {
        player_record_t *score = cl.scores + i;
        score->ping = std::atoi(Cmd_Argv(1 + 2 * i));
        char *end = nullptr;
        // The first conversion stops at the comma if there is one: "0,1" gives a packet loss of 0
        // and a movement loss of 1, while "2" stops at the end of the text and leaves the movement
        // loss at 0.
        score->packetloss = int(std::strtol(Cmd_Argv(2 + 2 * i), &end, 0));
        score->movementloss = *end == ',' ? int(std::strtol(end + 1, nullptr, 0)) : 0;
    }
}

// Pausing and kicking

// The name a console operator shows to the players.
static const char *Host_OperatorName()
{
    return sv_adminnick.string[0] ? sv_adminnick.string : hostname.string;
}

static void Host_Pause_f()
{
    const bool fromconsole = cmd_args.source == CMD_SRC_CONSOLE;
    // The console of a connected player has no special rights here: the command goes to the server
    // and is judged there as a client's request. What goes on below is either such a request or a
    // console that is not connected.
    if (fromconsole && cls.state == CA_CONNECTED) {
        Cmd_ForwardToServer();
        return;
    }
    // With pausable off, a client is refused unless it holds the first slot of a server that is
    // not dedicated. The console is not subject to this check.
    if (!fromconsole && !pausable.integer &&
        (cls.state == CA_DEDICATED || current_client != svs.clients)) {
        Host_ClientPrint("Pause not allowed.\n");
        return;
    }
    sv.paused ^= 1;
    // The pause tic reports how long the game has been paused.
    sv.pause_started = sv.paused ? host.realtime : 0;
    Host_BroadcastPrintf("%s %spaused the game\n", fromconsole ? Host_OperatorName() : current_client->name,
                         sv.paused ? "" : "un");
    // The type byte and the new state make one message and must stay together. It goes into the
    // reliable broadcast, so the clients' pause state keeps in step with sv.paused.
    SZ_WriteByte(&sv.reliable_broadcast, svc_setpause);
    SZ_WriteByte(&sv.reliable_broadcast, sv.paused);
}

// The slot a kick names, or null: "# <number>" or a player name.
static server_client_t *Host_KickTarget(bool *bynumber)
{
    *bynumber = Cmd_Argc() >= 3 && !std::strcmp(Cmd_Argv(1), "#");
    if (*bynumber) {
        // Players count slots from 1, so "kick # 3" means index 2. Text that is not a number reads
        // as 0 and becomes -1, which the range check turns away before the array is touched.
        const int slot = int(std::atof(Cmd_Argv(2))) - 1;
        if (slot < 0 || slot >= svs.maxclients || !svs.clients[slot].active)
            return nullptr;
        return svs.clients + slot;
    }
    // Names are compared without regard to case, and the lowest matching slot wins when two
    // players share a name; the number form can tell them apart.
    for (int i = 0; i < svs.maxclients; i++)
        if (svs.clients[i].active && !strcasecmp(svs.clients[i].name, Cmd_Argv(1)))
            return svs.clients + i;
    return nullptr;
}

// The rest of the line after the target: the reason, or null.
static const char *Host_KickReason(bool bynumber)
{
    // A name takes up two arguments with the command and "# <number>" takes three; a reason exists
    // only beyond that. The check also ensures that there is text after the target for the pointer
    // to move over.
    if (Cmd_Argc() <= 2 + (bynumber ? 1 : 0))
        return nullptr;
    const char *reason = Cmd_Args();
    // Moves the pointer past the first word of the arguments. For "# 3 too loud" that word is the
    // sign, and the block below then passes the blank and the number, leaving "too loud"; for a
    // kick by name only the blanks remain to be skipped.
    Token_ParseBasic(&reason, false, false, true);
    if (bynumber) {
        reason++;                          // the '#'
        while (*reason == ' ')
            reason++;
        reason += std::strlen(Cmd_Argv(2));
    }
    while (*reason == ' ')
        reason++;
    return reason;
}

static void Host_Kick_f()
{
    if (!sv.active)
        return;
    bool bynumber = false;
    server_client_t *target = Host_KickTarget(&bynumber);
    if (!target)
        return;
    // Worked out before current_client is redirected, because for a client's request the name is
    // read through it; later it would give the victim's own name.
    const char *who = cmd_args.source == CMD_SRC_CONSOLE ? (cls.state == CA_DEDICATED ? "Console" : cl_name.string)
                                                          : current_client->name;
    if (target == current_client)
        return;
    const char *reason = Host_KickReason(bynumber);
    // Host_ClientPrintf and Host_DropClient act on current_client, so it points at the target for
    // the length of the kick and is then restored for the caller. The message is sent before the
    // drop, while the target still has its connection.
    server_client_t *const saved = current_client;
    current_client = target;
    if (reason)
        Host_ClientPrintf("Kicked by %s: %s\n", who, reason);
    else
        Host_ClientPrintf("Kicked by %s\n", who);
    Host_DropClient(false);
    current_client = saved;
}

// The demo loop

// A dedicated server, or a command line that chose its own first game or demo.
static bool Host_DemoLoopBlocked()
{
    if (cls.state == CA_DEDICATED)
        return true;
    for (const char *sw : {"-listen", "-benchmark", "-demo", "-capturedemo"})
        if (Args_FindSwitch(sw))
            return true;
    return false;
}

static void Host_Startdemos_f()
{
    if (Host_DemoLoopBlocked())
        return;
    int count = Cmd_Argc() - 1;
    // Names beyond MAX_DEMOS are reported and dropped, so the copy below stays inside cls.demos.
    if (count > MAX_DEMOS) {
        Con_Printf("Max %i demos in demoloop\n", MAX_DEMOS);
        count = MAX_DEMOS;
    }
    Con_DevPrintf("%i demo(s) in loop\n", count);
    // Goes through the whole table and writes empty names behind the last given one, so that no
    // entry of an earlier, longer list survives.
    for (int i = 0; i < MAX_DEMOS; i++)
        Str_SNPrintf(cls.demos[i], sizeof(cls.demos[i]), "%s", i < count ? Cmd_Argv(i + 1) : "");
    // Playback begins at once only if no server runs, the loop has not been switched off with -1
    // and no demo is playing. Otherwise the list is just kept and the loop switched off, ready for
    // a later demos command.
    if (!sv.active && cls.demonum != -1 && !cls.demoplayback) {
        cls.demonum = 0;
        CL_NextDemo();
    } else {
        cls.demonum = -1;
    }
}

static void Host_Demos_f()
{
    if (cls.state == CA_DEDICATED)
        return;
    // A loop that was switched off resumes at index 1; one that is still on goes on from its
    // present position. The disconnect comes first so that the next demo starts without the old
    // connection.
    if (cls.demonum == -1)
        cls.demonum = 1;
    CL_Disconnect_f();
    CL_NextDemo();
}

static void Host_Stopdemo_f()
{
    // Acts only during playback, so calling it in a normal game neither disconnects the player nor
    // stops the server.
    if (!cls.demoplayback)
        return;
    CL_Disconnect();
    Host_ShutdownServer();
}

void Host_InitCommands()
{
    // Alternating keys and values, each led by a backslash. Host_Reconnect_f later looks up the
    // last server's address in this same string.
    Str_SNPrintf(cls.userinfo, sizeof(cls.userinfo), "%s",
                 "\\name\\player\\team\\none\\topcolor\\0\\bottomcolor\\0\\rate\\10000\\msg\\1\\noaim\\1\\*ver\\vx");

    // The first handler serves the console, the second a request from a client. Commands with a
    // null first handler do their work on the server for the client that asked, and those added
    // with Cmd_AddConsoleCommand have no client handler.
    Cmd_AddCommand("status", Host_Status_f, Host_Status_f, "print server status information");
    Cmd_AddConsoleCommand("quit", Host_Quit, "quit the game");
    Cmd_AddCommand("god", nullptr, Host_God_f, "god mode (invulnerability)");
    Cmd_AddCommand("notarget", nullptr, Host_Notarget_f, "notarget mode (monsters do not see you)");
    Cmd_AddCommand("fly", nullptr, Host_Fly_f, "fly mode (flight)");
    Cmd_AddCommand("noclip", nullptr, Host_Noclip_f, "noclip mode (flight without collisions, move through walls)");
    Cmd_AddCommand("give", nullptr, Host_Give_f, "alter inventory");
    Cmd_AddConsoleCommand("map", Host_Map_f, "kick everyone off the server and start a new level");
    Cmd_AddConsoleCommand("restart", Host_Restart_f, "restart current level");
    Cmd_AddConsoleCommand("changelevel", Host_Changelevel_f,
                          "change to another level, bringing along all connected clients");
    Cmd_AddConsoleCommand("connect", Host_Connect_f, "connect to a server by IP address or hostname");
    Cmd_AddConsoleCommand("reconnect", Host_Reconnect_f,
                          "reconnect to the last server, or restart the sign-on of an internet-play connection "
                          "(not for use while playing on a server of the classic protocol)");
    Cmd_AddConsoleCommand("version", Host_Version_f, "print engine version");
    Cmd_AddCommand("say", Host_Say_f, Host_Say_f, "send a chat message to everyone on the server");
    Cmd_AddCommand("say_team", Host_SayTeam_f, Host_SayTeam_f, "send a chat message to your team on the server");
    Cmd_AddCommand("tell", Host_Tell_f, Host_Tell_f, "send a chat message to only one person on the server");
    Cmd_AddCommand("kill", nullptr, Host_Kill_f, "die instantly");
    Cmd_AddCommand("pause", Host_Pause_f, Host_Pause_f, "pause the game (if the server allows pausing)");
    Cmd_AddConsoleCommand("kick", Host_Kick_f, "kick a player off the server by number or name");
    Cmd_AddCommand("ping", Host_Ping_f, Host_Ping_f, "print ping times of all players on the server");
    Cmd_AddConsoleCommand("load", Host_Loadgame_f, "load a saved game file");
    Cmd_AddConsoleCommand("save", Host_Savegame_f, "save the game to a file");
    Cmd_AddConsoleCommand("startdemos", Host_Startdemos_f,
                          "start playing back the selected demos sequentially (used at end of startup script)");
    Cmd_AddConsoleCommand("demos", Host_Demos_f, "restart looping demos defined by the last startdemos command");
    Cmd_AddConsoleCommand("stopdemo", Host_Stopdemo_f,
                          "stop playing or recording demo (like stop command) and return to looping demos");
    Cmd_AddConsoleCommand("viewmodel", Host_Viewmodel_f, "change model of viewthing entity in current level");
    Cmd_AddConsoleCommand("viewframe", Host_Viewframe_f, "change animation frame of viewthing entity in current level");
    Cmd_AddConsoleCommand("viewnext", Host_Viewnext_f,
                          "change to next animation frame of viewthing entity in current level");
    Cmd_AddConsoleCommand("viewprev", Host_Viewprev_f,
                          "change to previous animation frame of viewthing entity in current level");
    Cmd_AddCommand("name", Host_Name_f, Host_Name_f, "change your player name");
    Cmd_AddCommand("color", Host_Color_f, Host_Color_f, "change your player shirt and pants colors");
    Cmd_AddCommand("rate", Host_Rate_f, Host_Rate_f, "change your network connection speed");
    Cmd_AddCommand("rate_burstsize", Host_Rate_BurstSize_f, Host_Rate_BurstSize_f,
                   "change your network connection speed");
    Cmd_AddCommand("pmodel", Host_PModel_f, Host_PModel_f, "(Vandrel-only) change your player model choice");
    Cmd_AddCommand("playermodel", Host_Playermodel_f, Host_Playermodel_f, "change your player model");
    Cmd_AddCommand("playerskin", Host_Playerskin_f, Host_Playerskin_f, "change your player skin number");
    Cmd_AddCommand("prespawn", nullptr, Host_PreSpawn_f,
                   "signon 1 (client acknowledges that server information has been received)");
    Cmd_AddCommand("spawn", nullptr, Host_Spawn_f,
                   "signon 2 (client has sent player information, and is asking server to send scoreboard rankings)");
    Cmd_AddCommand("begin", nullptr, Host_Begin_f,
                   "signon 3 (client asks server to start sending entities, and will go to signon 4 (playing) when "
                   "the first entity update is received)");
    for (cvar_t *var : {&cl_name, &cl_color, &cl_rate, &cl_rate_burstsize, &cl_pmodel, &cl_playermodel, &cl_playerskin})
        Cvar_RegisterVariable(var);
    Cmd_AddConsoleCommand("maxplayers", Host_MaxPlayers_f,
                          "sets limit on how many players (or bots) may be connected to the server at once");
    Cmd_AddConsoleCommand("sendcvar", Host_SendCvar_f,
                          "sends the value of a cvar to the server as a sentcvar command, for use by TolvaC");
    for (cvar_t *var : {&rcon_password, &rcon_address, &rcon_secure, &rcon_secure_challengetimeout})
        Cvar_RegisterVariable(var);
    Cmd_AddConsoleCommand("rcon", Host_Rcon_f,
                          "sends a command to the server console (if your rcon_password matches the server's "
                          "rcon_password), or to the address specified by rcon_address when not connected (again "
                          "rcon_password must match the server's); note: if rcon_secure is set, client and server "
                          "clocks must be synced e.g. via NTP");
    Cmd_AddConsoleCommand("srcon", Host_Rcon_f,
                          "sends a command to the server console (if your rcon_password matches the server's "
                          "rcon_password), or to the address specified by rcon_address when not connected (again "
                          "rcon_password must match the server's); this always works as if rcon_secure is set; note: "
                          "client and server clocks must be synced e.g. via NTP");
    Cmd_AddConsoleCommand("pqrcon", Host_PQRcon_f,
                          "sends a command to a protolva server console (if your rcon_password matches the server's "
                          "rcon_password), or to the address specified by rcon_address when not connected (again "
                          "rcon_password must match the server's)");
    Cmd_AddConsoleCommand("user", Host_User_f,
                          "prints additional information about a player number or name on the scoreboard");
    Cmd_AddConsoleCommand("users", Host_Users_f, "prints additional information about all players on the scoreboard");
    Cmd_AddConsoleCommand("fullserverinfo", Host_FullServerinfo_f,
                          "internal use only, sent by server to client to update client's local copy of serverinfo "
                          "string");
    Cmd_AddConsoleCommand("fullinfo", Host_FullInfo_f, "allows client to modify their userinfo");
    Cmd_AddConsoleCommand("setinfo", Host_SetInfo_f, "modifies your userinfo");
    Cmd_AddConsoleCommand("packet", Host_Packet_f,
                          "send a packet to the specified address:port containing a text string");
    Cmd_AddConsoleCommand("topcolor", Host_TopColor_f, "KJ command to set top color without changing bottom color");
    Cmd_AddConsoleCommand("bottomcolor", Host_BottomColor_f,
                          "KJ command to set bottom color without changing top color");
    // Has a client handler only, since Host_Pings_f writes its answer to the connection of
    // current_client.
    Cmd_AddCommand("pings", nullptr, Host_Pings_f,
                   "asks the server for the ping and packet-loss figures of the players on the scoreboard");
    // Registered for the console because the server's answer to pings arrives as stuffed console
    // text. Its name must match the word that Host_Pings_f writes.
    Cmd_AddConsoleCommand("pingplreport", Host_PingPLReport_f,
                          "command sent by server containing client ping and packet loss values for scoreboard, "
                          "triggered by pings command from client (not used by KJ servers)");
    Cmd_AddConsoleCommand("fixtrans", Image_FixTrans_f,
                          "change alpha-zero pixels in an image file to sensible values, and write out a new TGA "
                          "(warning: SLOW)");
    for (cvar_t *var : {&r_fixtrans_auto, &team, &skin, &noaim, &sv_cheats, &sv_adminnick, &sv_status_privacy,
                        &sv_status_show_zhstatus, &sv_namechangetimer})
        Cvar_RegisterVariable(var);
}
