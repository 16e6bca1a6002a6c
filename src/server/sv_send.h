// sv_send.h - the per-client send path of every server frame: the player-info
// announcements, the reliable stream and sign-on stages, and one frame
// datagram per client that may send (time, client data and stats, queued
// unreliable data, entities, a download chunk), recorded into its demo.
#pragma once

struct server_client_t;

// When the slot's name differs from the one last announced: tells everyone
// (and the console, once the client has begun), and records it into its demo.
void SV_AnnounceName(server_client_t *client);

// Once per server frame, after the physics frame: sends every active client
// with a connection what is due, then clears the muzzle-flash effects.
void SV_SendClientMessages();
