// keys.h - key numbers and their names, the bindmaps, where key events go,
// the queue of key events, and the console's and the chat's input lines.
#pragma once
#include "client/keynums.h"
#include "core/cmd.h"
#include "core/console.h"

struct fsfile_t;

constexpr int MAX_KEYS = 1024;
constexpr int MAX_BINDMAPS = 8;

enum keydest_t : int {
    key_game = 0,
    key_message = 1,                       // the chat line
    key_menu = 2,
    key_menu_grabbed = 3,                  // the menu takes every key
    key_console = 4,
    key_void = 5,                          // swallowed until the key is released
};

constexpr int KEY_CONSOLEACTIVE_USER = 1;
constexpr int KEY_CONSOLEACTIVE_FORCED = 4;

constexpr int KEY_QUEUE_SIZE = 32;
constexpr int HIST_TEXTSIZE = 262144;      // bytes of the command history
constexpr int HIST_MAXLINES = 4096;

struct key_queued_event_t {
    int key = 0;
    int character = 0;
    int down = 0;
};

// The key state. The edit and chat lines and the destination stay apart
// (below): the console draws and completes them.
struct keys_state_t {
    conring_t history;                     // the command history, from the zone pool
    int history_line = -1;                 // entry shown while browsing; -1 not browsing
    char history_saved_line[MAX_INPUTLINE] = {};   // the line as typed before browsing
    char history_search[MAX_INPUTLINE] = {};       // the text of the last search
    int history_matched = 0;               // a search result waits for the next Up or Down
    char *keybindings[MAX_BINDMAPS][MAX_KEYS] = {};  // zone blocks; null unbound
    int bindmap = 0;                       // the primary bindmap
    int bindmap_fallback = 0;              // consulted where the primary has no binding
    int queue_blocked = 0;
    int queue_count = 0;
    key_queued_event_t queue[KEY_QUEUE_SIZE];
    unsigned char keydown[MAX_KEYS] = {};  // 0 up, 1 went down with this event, 2 held and repeating
    // The character each key typed when it went down: a code point, so that a
    // repeat or release of a key typing beyond one byte keeps its character.
    int keychar[MAX_KEYS] = {};
    keydest_t keydest[MAX_KEYS] = {};      // where its press went; its repeats and release go there
};

extern keys_state_t keys;
extern keydest_t key_dest;
extern int key_consoleactive;              // bit 1: the user opened the console; bit 4: it is forced open
extern char key_line[MAX_INPUTLINE];       // the console input line; character 0 is the prompt
extern int key_linepos;                    // cursor in key_line, at least 1
extern int key_insert;                     // 1 insert, 0 overwrite
extern char chat_buffer[MAX_INPUTLINE];
extern unsigned int chat_bufferpos;
extern int chat_mode;                      // 0 say, 1 say_team, -1 a console command
extern cvar_t con_closeontoggleconsole;

// Loads the history, clears the edit line, registers the binding and history
// commands and con_closeontoggleconsole.
void Key_Init();
// Writes the history back and frees it.
void Key_Shutdown();

// The key number of a name or a single character; -1 when none.
int Key_StringToKeynum(const char *text);
// The name of a key; a character key without a name is written into buffer.
const char *Key_KeynumToString(int keynum, char *buffer, std::size_t size);
// 1 done, 0 for a key or bindmap out of range; an empty text unbinds.
int Key_SetBinding(int keynum, int bindmap, const char *binding);
// The binding or null; a negative bindmap asks the primary, then the fallback.
const char *Key_GetBinding(int keynum, int bindmap);
void Key_GetBindMap(int *primary, int *fallback);
// 0 when either is above 7; a negative value leaves that map as it is.
int Key_SetBindMap(int primary, int fallback);
// Fills keys (count entries) with -1, then with the keys bound exactly to command.
void Key_FindKeysForCommand(const char *command, int *keylist, int count, int bindmap);
// Writes every binding as a bind line. False when the file took less than every line.
bool Key_WriteBindings(fsfile_t *f);
