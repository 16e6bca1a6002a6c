// cl_main.h - the client's start-up and shutdown, its user info, the
// keepalive of long loads and the stages of the client frame.
#pragma once
#include "client/client.h"

// The client-to-server message that carries a console command line.
constexpr int clc_stringcmd = 4;

struct cvar_t;
struct mempool_t;

extern cvar_t cl_explosions_alpha_start;      // the explosion shells' settings
extern cvar_t cl_explosions_alpha_end;
extern cvar_t cl_explosions_size_start;
extern cvar_t cl_explosions_size_end;
extern cvar_t cl_explosions_lifetime;
extern cvar_t cl_stainmaps;
extern cvar_t cl_stainmaps_clearonload;
extern cvar_t cl_autodemo;
extern cvar_t cl_autodemo_nameformat;
extern cvar_t cl_autodemo_delete;
// The raw clock the keepalive counts its intervals by; tests replace it.
using cl_clock_t = double (*)();
extern cl_clock_t cl_keepalive_clock;
extern cvar_t cl_upspeed;                  // movement and turning speeds the input devices scale by
extern cvar_t cl_forwardspeed;
extern cvar_t cl_sidespeed;
extern cvar_t cl_yawspeed;
extern cvar_t cl_pitchspeed;
// Read by the world update, its effects and the scene.
extern cvar_t cl_lerpanim_maxdelta_server;
extern cvar_t cl_lerpanim_maxdelta_framegroups;
extern cvar_t cl_itembobspeed;
extern cvar_t cl_itembobheight;
extern cvar_t r_draweffects;
extern cvar_t cl_beams_polygons;
extern cvar_t cl_beams_tolvapositionhack;
extern cvar_t cl_beams_instantaimhack;
extern cvar_t cl_beams_lightatend;
extern cvar_t cl_noplayershadow;
extern cvar_t cl_dlights_decayradius;
extern cvar_t cl_dlights_decaybrightness;
extern cvar_t cl_deathnoviewmodel;

// Creates the client pools and gives the command system the client's services.
void CL_Init();
void CL_Shutdown();

// The disconnect command: leaves the server, then shuts a local server down.
void CL_Disconnect_f();
// Opens a connect attempt to address (default port 26000), the command
// arguments from firstarg on being extra user-info pairs (-1 keeps the stored
// pairs, below -1 clears them); NetConn_ClientParsePacket drives it.
void CL_BeginConnect(const char *address, int firstarg);
// Discards the current download and ends the upload (cl_download.cpp).
void CL_StopDownload();

// Stores key and value in the client's user info. Keys beginning with '*' and
// the keys "pmodel" and "emodel" are refused unless allowed; so are keys with
// blanks or quotes and values with line breaks or quotes ("Can't setinfo"
// unless quiet). With send, a connected client tells the server: every key on
// the KJ protocol, else only the keys the server keeps.
void CL_SetInfo(const char *key, const char *value, bool send, bool allowstarkey, bool allowmodel, bool quiet);

// Keeps a signing-on client alive during a long load: the loading screen is
// redrawn every 2 s (not from a nested call), a clc_nop goes to the server
// every 5 s, and with readmessages the waiting packets are parsed, the
// network message being kept as it was.
void CL_KeepaliveMessage(bool readmessages);

