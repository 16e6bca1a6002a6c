// keys.cpp - key bindings and the key-event queue. No key can be bound yet and
// no event is queued, so there is nothing to load, save, write or replay.
#include "client/keys.h"

constinit keydest_t key_dest = key_game;
constinit int key_consoleactive = 0;
constinit char key_line[MAX_INPUTLINE] = "]";
constinit int key_linepos = 1;
constinit int key_insert = 1;
constinit char chat_buffer[MAX_INPUTLINE] = {};
constinit unsigned int chat_bufferpos = 0;
constinit int chat_mode = 0;

void Key_Init()
{
}

void Key_Shutdown()
{
}

bool Key_WriteBindings(fsfile_t *)
{
    return true;
}

void Key_EventQueue_Unblock()
{
}

void Key_Event(int, int, bool)
{
}

void Key_ReleaseAll()
{
}
