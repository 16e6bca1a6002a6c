// csprogs.cpp - the client game program's host. No program can be loaded yet,
// so it never sets a listener and has no globals to clear.
#include "client/csprogs.h"

constinit int cszh_use_listener = 0;
constinit mat4_t cszh_listener_matrix = {};

void CL_VM_ClearTraceGlobals()
{
}
