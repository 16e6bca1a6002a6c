// client.h - the client's two records: what lasts the whole program and what
// belongs to the level being played.
#pragma once

// client_persistent_t::state
constexpr int CA_DEDICATED = 1;            // no client runs in this process
constexpr int CA_DISCONNECTED = 2;
constexpr int CA_CONNECTED = 3;

struct client_persistent_t {
    int state = 0;
};

struct client_state_t {
    double time = 0;                       // the client's clock, seconds
    int talk2_exists = 0;                  // "sound/misc/talk2.wav" was found for this level
};

extern client_persistent_t cls;
extern client_state_t cl;
