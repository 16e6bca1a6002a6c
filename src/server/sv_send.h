// sv_send.h - the per-client send path of every server frame. Today it carries
// the reliable stream (the shared reliable datagram and each client's own
// reliable message), the sign-on stages and the keep-alives of clients still
// signing on; a client in the game is sent no game state in its datagram yet.
#pragma once

// Sends every active client with a connection what is due this frame.
void SV_SendClientMessages();
