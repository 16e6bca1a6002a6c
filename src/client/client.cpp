// client.cpp - the client's records.
#include "client/client.h"

constinit client_persistent_t cls;
constinit client_state_t cl;
