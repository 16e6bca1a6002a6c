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
// slots, the level title and the model and sound names. Today it keeps the
// names without registering or loading any; the KJ server data is not read
// yet and ends the game as an unknown protocol would.
void CL_ParseServerInfo();
// The reply to a new sign-on stage; today it only says so under developer.
void CL_SignonReply();
// The loading step machine of a level. While downloads of the map are still
// pending it has cl_begindownloads run when they end; else it marks that
// loading began (cls.loadbegun). No models or sounds are loaded yet, so
// whether the last download was aborted makes no difference yet.
void CL_ContinueLoading(bool aborted);
// Makes model index 1 the world; today nothing else of the world is set up.
void CL_SetupWorld();
// cl_begindownloads: continues connecting once per level.
void CL_BeginDownloads_f();
