// sv_demo.h - per-client demos recorded by the server.
#pragma once

struct server_client_t;

// Stops the client's demo, if one records.
void SV_StopDemoRecording(server_client_t *client);
