// host_cmd_rcon.h - the client's console commands that talk to servers
// outside the game messages (remote console, raw packets) and those that read
// and change user info.
#pragma once

constexpr int PQRCON_MAX_TEXT = 2047;      // pqrcon's password and command, each

// rcon and srcon: plain, time-signed or challenge-signed by rcon_secure and the name.
void Host_Rcon_f();
// The classic protocol's remote-console request.
void Host_PQRcon_f();
void Host_Packet_f();
void Host_SetInfo_f();
void Host_FullInfo_f();
void Host_FullServerinfo_f();
void Host_User_f();
void Host_Users_f();
