// cl_serverinfo.h - entering a level: the server info message, the sign-on
// replies and the start of level loading, which waits for the map's
// downloads.
#pragma once

struct cvar_t;

extern cvar_t cl_worldmessage;
extern cvar_t cl_worldname;
extern cvar_t cl_worldnamenoextension;
extern cvar_t cl_worldbasename;
extern cvar_t cl_sound_wizardhit;
extern cvar_t cl_sound_hknighthit;
extern cvar_t cl_sound_tink1;
extern cvar_t cl_sound_ric1;
extern cvar_t cl_sound_ric2;
extern cvar_t cl_sound_ric3;
extern cvar_t cl_sound_r_exp3;
extern cvar_t cl_serverextension_download;
extern cvar_t cl_joinbeforedownloadsfinish;

// Registers the variables of level loading and cl_begindownloads.
void CL_ServerInfo_Init();
// svc_serverinfo: resets the level state and reads the protocol, the player
// slots, the level title and the model and sound names (the KJ server data
// in its own layout), registers the models and precaches the sounds, and
// starts an automatic demo with cl_autodemo.
void CL_ParseServerInfo();
// The reply to a new sign-on stage: the player's settings and the start of
// loading at 1, "spawn" at 2, "begin" at 3; at 4 what the level does not use
// is released.
void CL_SignonReply();
// The loading step machine of a level: waits for the map's HTTP downloads,
// fetches a differing client program, loads the models and sounds, asks the
// server for missing files (stopping at each; the download's end calls it
// again, aborted when it failed) and sends "prespawn" once.
void CL_ContinueLoading(bool aborted);
// The map model is loaded: the world entity, the level names, the client
// world's box and rigid bodies, the locations, the renderer's and the menu's
// new map, and the client program's start.
void CL_SetupWorld();
// The map's entity text: sky box and fog from its first block's keys.
void CL_ParseWorldspawnKeys(const char *text);
// cl_begindownloads: continues connecting once per level.
void CL_BeginDownloads_f();
// Appends a clc_stringcmd to the connection's reliable message.
void CL_SendStringCommand(const char *text);
// The player records of the level's slots, from the level pool.
void CL_AllocPlayerRecords(int count);
// Sends the player's name, colours, rate and model settings to the server.
void CL_SendPlayerSettings();
