// server.cpp - the server's records and the variables the host reads.
#include "server/server.h"

constinit server_t sv = {};
constinit server_persistent_t svs = {};

constinit cvar_t sv_echobprint = {CVAR_SAVE, "sv_echobprint", "1",
    "prints messages broadcast to the players on the console of a dedicated server"};
constinit cvar_t sv_disablenotify = {0, "sv_disablenotify", "1",
    "keeps changes of announced variables from being told to the players"};
