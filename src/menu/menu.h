// menu.h - the menu router between the built-in menu and the menu program.
// Today neither exists, so the router never chooses one.
#pragma once
#include "core/cvar.h"

// The running menu's shutdown; null while no menu runs.
extern void (*MR_Shutdown)();

extern cvar_t forcezmenu;
extern cvar_t menu_options_colorcontrol_correctionvalue;
extern cvar_t menu_progs;

// Registers the menu variables, menu_restart and togglemenu.
void Menu_RegisterCommands();
// The router's toggle (mode 0: close). No menu exists, so there is nothing to open or close.
void MR_ToggleMenu(int mode);
// Tells the menu of a new level; no menu exists, so there is no one to tell.
void MR_NewMap();
// The router's key entry while the menu has the keys. No menu exists, so it
// does nothing with them.
void MR_KeyEvent(int key, int character, int down);
// The reason the menu shows for the last connect attempt; the menu that
// shows it does not exist yet, so it is only kept.
extern char m_return_reason[128];
void M_SetReturnReason(const char *reason);
// Whether the built-in menu shows its server list (the browser's commands
// then print nothing); no menu exists, so it never does.
bool M_ShowingServerList();
struct serverlist_entry_t;
// The category the menu puts a server-list entry in; no menu exists, so all are 0.
int MR_GetServerListEntryCategory(const serverlist_entry_t *entry);
// Builds the menu's list of video modes; with no menu there is no list.
void M_BuildVideoModeList();
