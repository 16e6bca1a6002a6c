// host_cmd_player.h - the player-info commands (name, colours, rate, model and
// skin: typed at the console they store the client's variable; sent by a
// client they update its slot and entity) and the sign-on commands by which a
// connecting client enters the game.
#pragma once

void Host_Name_f();
void Host_Color_f();
void Host_TopColor_f();
void Host_BottomColor_f();
void Host_Rate_f();
void Host_Rate_BurstSize_f();
void Host_PModel_f();
void Host_Playermodel_f();
void Host_Playerskin_f();
void Host_SendCvar_f();
void Host_PreSpawn_f();
void Host_Spawn_f();
void Host_Begin_f();

// The shared colour setter: a negative top or bottom keeps that half of
// _cl_color; both are reduced to 0..15.
void Host_Color(int top, int bottom);
