// host_cmd_chat.h - the players' chat, cheat and suicide commands, and the
// console's model viewer on a level's viewthing entity.
#pragma once

struct prvm_edict_t;

extern int noclip_movement;               // 1 while the player flies in no-clip mode

// Cheats and suicide, run on the server for current_client.
void Host_God_f();
void Host_Notarget_f();
void Host_Fly_f();
void Host_Noclip_f();
void Host_Give_f();
void Host_Kill_f();

// Chat, from a client or a dedicated server's console; a listen server's
// console forwards the line to its server.
void Host_Say_f();
void Host_SayTeam_f();
void Host_Tell_f();

// The first entity of class "viewthing", or null with a console message.
prvm_edict_t *Host_FindViewthing();
void Host_Viewmodel_f();
void Host_Viewframe_f();
void Host_Viewnext_f();
void Host_Viewprev_f();
