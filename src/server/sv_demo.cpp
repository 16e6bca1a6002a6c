// sv_demo.cpp - per-client demos. None can be recorded yet, so none is stopped.
#include "server/sv_demo.h"

void SV_StopDemoRecording(server_client_t *)
{
}
