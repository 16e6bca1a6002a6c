// sv_user.h - the server's reading of client messages and the player movement
// they drive.
#pragma once

// Client-to-server message numbers besides clc_stringcmd (client/cl_main.h).
struct server_client_t;

constexpr int clc_nop = 1;
constexpr int clc_disconnect = 2;
constexpr int clc_move = 3;
constexpr int clc_ackframe = 50;
constexpr int clc_ackdownloaddata = 51;

constexpr int SV_MAX_QUEUED_MOVES = 128;   // moves kept from one packet; the rest are read and dropped

// Parses sv_netmessage for current_client: moves are queued and run together
// at the end of the packet, string commands run as the client's commands, and
// acknowledgements reach the entity databases and the download. A malformed
// message drops the client.
void SV_ReadClientMessage();
// The client acknowledged entity frame (newer than any before): the frames
// it skipped are reported lost, then the database takes the acknowledgement.
void SV_AckFrame(server_client_t *client, int frame);

// Runs current_client's move in force on its entity for sv.frametime: the
// program's SV_PlayerPhysics when it has one and sv_playerphysicszh asks,
// else the engine's walking, swimming, water-jump and noclip movement.
void SV_RunPlayerMove();
// Copies the move in force into the entity's button, angle, movement, cursor
// and ping fields, once per received move; the impulse acts once.
void SV_CopyMoveToEntity();
// Swimming: the move's direction with the water's friction and acceleration.
void SV_PlayerSwim();
// Tilts idealpitch of current_client's entity along the ground ahead; a player
// in the air, a view off the floor or mixed slopes leave it as it is.
void SV_UpdateIdealPitch();
