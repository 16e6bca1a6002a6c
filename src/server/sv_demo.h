// sv_demo.h - per-client demos recorded by the server: every message the
// client receives, in the client's own demo format, so it plays back there.
#pragma once

struct msgbuffer_t;
struct server_client_t;

// Starts recording the client's demo to filename (".dem" added when its last
// component has no extension) unless it already records.
void SV_BeginDemoRecording(server_client_t *client, const char *filename, int forcetrack);
// Appends the message as one block when the client records and the message is
// not empty; a client-to-server block carries bit 31 in its length, which
// players skip. A failed write stops the recording.
void SV_WriteDemoBlock(server_client_t *client, const msgbuffer_t *message, bool clienttoserver = false);
// Records the point-of-view comment naming the client, when it records.
void SV_WriteDemoNetname(server_client_t *client);
// Ends the client's demo with a disconnect, when it records; a demo the game
// script marked discardable is removed when sv_autodemo_perclient_discardable is set.
void SV_StopDemoRecording(server_client_t *client);
