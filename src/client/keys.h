// keys.h - key bindings, where key events go, and the queue of key events.
// Today no key can be bound. The console's and the chat's input lines live here.
#pragma once
#include "core/cmd.h"

struct fsfile_t;

enum keydest_t : int {
    key_game = 0,
    key_message = 1,                       // the chat line
    key_menu,
    key_menu_grabbed,
    key_console = 4,
    key_void = 5,                          // swallowed until released
};

constexpr int KEY_CONSOLEACTIVE_USER = 1;

extern keydest_t key_dest;
extern int key_consoleactive;              // bit 1: the user opened the console
extern char key_line[MAX_INPUTLINE];       // the console input line; character 0 is the prompt
extern int key_linepos;                    // cursor in key_line
extern int key_insert;                     // 1 insert, 0 overwrite
extern char chat_buffer[MAX_INPUTLINE];
extern unsigned int chat_bufferpos;
extern int chat_mode;                      // 0 say, 1 say_team, -1 a console command

void Key_Init();
void Key_Shutdown();
// Writes every binding as a command line; with no bindings nothing is written.
// False when the file took less than every line.
bool Key_WriteBindings(fsfile_t *f);
// Replays the key events queued while input was blocked; none are queued today.
void Key_EventQueue_Unblock();
// A key pressed or released, with the character it types (0 none); today no
// key is bound or tracked, so it does nothing.
void Key_Event(int key, int ascii, bool down);
// Releases every key held; today none is tracked.
void Key_ReleaseAll();
