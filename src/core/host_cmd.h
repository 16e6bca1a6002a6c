// host_cmd.h - the host's game-control commands and the variables they use.
#pragma once
#include "core/cvar.h"

// The build time and date followed by " - release"; one definition, so that
// the banner and the version command agree.
extern const char buildstring[];

// Registered by Host_InitCommands, in this order.
extern cvar_t cl_name;                     // "_cl_name", and likewise the six below
extern cvar_t cl_color;
extern cvar_t cl_rate;
extern cvar_t cl_rate_burstsize;
extern cvar_t cl_pmodel;
extern cvar_t cl_playermodel;
extern cvar_t cl_playerskin;
extern cvar_t rcon_password;
extern cvar_t rcon_address;
extern cvar_t rcon_secure;
extern cvar_t rcon_secure_challengetimeout;
extern cvar_t r_fixtrans_auto;
extern cvar_t team;
extern cvar_t skin;
extern cvar_t noaim;
extern cvar_t sv_cheats;
extern cvar_t sv_adminnick;
extern cvar_t sv_status_privacy;
extern cvar_t sv_status_show_zhstatus;
extern cvar_t sv_namechangetimer;

// Set from sv_cheats whenever a level starts by map, restart, changelevel or load.
extern int host_allowcheats;

// Writes the initial user info, then registers the commands and variables.
void Host_InitCommands();

// An empty handler, for commands that exist but must do nothing.
void Host_NoOperation();
// quit: leaves the program with status 0, once.
void Host_Quit();
// version: the game's name and the build string.
void Host_Version_f();
// maxplayers: shows or sets the player count of the next level.
void Host_MaxPlayers_f();
// Keys go to the game; a menu that is open closes first.
void Host_CloseMenuForGame();
