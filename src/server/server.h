// server.h - the server's records. Today only what the host's messages to the
// clients read; the server issue fills in the rest.
#pragma once

#include "core/cvar.h"

struct netconn_t;

// One client slot. A slot is freed by zeroing the whole record.
struct server_client_t {
    int active = 0;
    char name[128] = {};
    netconn_t *netconnection = nullptr;    // null: no network connection (a slot filled by a saved game)
};

// The running level.
struct server_t {
    int active = 0;                        // a server runs in this process
};

// What lasts across levels.
struct server_persistent_t {
    int maxclients = 0;                    // 1..255
    server_client_t *clients = nullptr;    // maxclients slots
};

extern server_t sv;
extern server_persistent_t svs;

extern cvar_t sv_echobprint;
extern cvar_t sv_disablenotify;
