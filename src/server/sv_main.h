// sv_main.h - the server's start-up, level spawning, thread and send path.
#pragma once

// Registers the server variables and creates the "server" pool.
void SV_Init();

// The server thread; today it never starts (see SV_StartThread).
void SV_StartThread();
void SV_StopThread();

// Starts a level on "maps/<map>.bsp"; sv.active tells whether it worked.
void SpawnServer(const char *map);
// Keeps every active client's spawn parameters before a level change.
void SV_SaveSpawnParms();
// Sends every active client its datagram and reliable data for this frame.
void SV_SendClientMessages();
