// sv_send.h - the per-client send path of every server frame: the player-info
// announcements, the reliable stream and sign-on stages, and one frame
// datagram per client that may send (time, client data and stats, queued
// unreliable data, entities, a download chunk), recorded into its demo.
#pragma once

// Once per server frame, after the physics frame: sends every active client
// with a connection what is due, then clears the muzzle-flash effects.
void SV_SendClientMessages();
