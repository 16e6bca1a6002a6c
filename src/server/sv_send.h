// sv_send.h - the per-client send path of every server frame: the player-info
// announcements, the reliable stream and sign-on stages, and one frame
// datagram per client that may send (time, client data and stats, queued
// unreliable data, entities, a download chunk), recorded into its demo.
#pragma once

struct netconn_t;
struct server_client_t;

// A client the send path serves, as it stood before script code ran: a game
// function may drop it (dropclient), and what serves it then stops.
struct sv_servedclient_t {
    const server_client_t *client = nullptr;
    const netconn_t *connection = nullptr;
    int active = 0;
};

// When the slot's name differs from the one last announced: tells everyone
// (and the console, once the client has begun), and records it into its demo.
void SV_AnnounceName(server_client_t *client);

sv_servedclient_t SV_ServedClient(const server_client_t *client);
// False once the slot was dropped or taken again since SV_ServedClient.
bool SV_StillServed(const sv_servedclient_t &served);

// Once per server frame, after the physics frame: sends every active client
// with a connection what is due, then clears the muzzle-flash effects.
void SV_SendClientMessages();
