// host_cmd.cpp - the host's game-control commands. Only those that need
// neither a running server nor a connection exist yet; the variables of the
// others are registered already, so configuration scripts can set them.
#include "core/host_cmd.h"

#include <cstdlib>
#include <initializer_list>

#include "client/client.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/host.h"
#include "server/server.h"

constinit const char buildstring[] = __TIME__ " " __DATE__ " - release";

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
constinit cvar_t rcon_secure = {CVAR_SIDEEFFECT, "rcon_secure", "0",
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
    const int wanted = std::atoi(Cmd_Argv(1));
    svs.pending_maxclients = wanted < 1 ? 1 : wanted > 255 ? 255 : wanted;
    Con_Printf("\"maxplayers\" set to \"%u\"\n", unsigned(svs.pending_maxclients));
    Cvar_Set("deathmatch", wanted > 1 ? "1" : "0");
}

void Host_InitCommands()
{
    Str_SNPrintf(cls.userinfo, sizeof(cls.userinfo), "%s",
                 "\\name\\player\\team\\none\\topcolor\\0\\bottomcolor\\0\\rate\\10000\\msg\\1\\noaim\\1\\*ver\\vx");

    Cmd_AddConsoleCommand("quit", Host_Quit, "quit the game");
    Cmd_AddConsoleCommand("version", Host_Version_f, "print engine version");
    for (cvar_t *var : {&cl_name, &cl_color, &cl_rate, &cl_rate_burstsize, &cl_pmodel, &cl_playermodel, &cl_playerskin})
        Cvar_RegisterVariable(var);
    Cmd_AddConsoleCommand("maxplayers", Host_MaxPlayers_f,
                          "sets limit on how many players (or bots) may be connected to the server at once");
    for (cvar_t *var : {&rcon_password, &rcon_address, &rcon_secure, &rcon_secure_challengetimeout, &r_fixtrans_auto,
                        &team, &skin, &noaim, &sv_cheats, &sv_adminnick, &sv_status_privacy, &sv_status_show_zhstatus,
                        &sv_namechangetimer})
        Cvar_RegisterVariable(var);
}
