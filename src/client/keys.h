// keys.h - key bindings, where key events go, and the queue of key events.
// Today no key can be bound.
#pragma once

struct fsfile_t;

enum keydest_t : int {
    key_game = 0,
    key_message = 1,                       // the chat line
    key_menu,
    key_menu_grabbed,
};

extern keydest_t key_dest;
extern int key_consoleactive;              // bit 1: the user opened the console

void Key_Init();
void Key_Shutdown();
// Writes every binding as a command line; with no bindings nothing is written.
void Key_WriteBindings(fsfile_t *f);
// Replays the key events queued while input was blocked; none are queued today.
void Key_EventQueue_Unblock();
