// keys_event.cpp - key events: the down state of every key, the choice of the
// receiver (console, chat, menu, client program or binding) and the queue.
#include "client/keys_event.h"

#include <cstdio>
#include <cstring>

#include "client/csprogs.h"
#include "client/keys.h"
#include "client/keys_console.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/console_display.h"
#include "core/host.h"
#include "menu/menu.h"
#include "sound/cl_video.h"

namespace {

// CL_VM_InputEvent's kinds of key event.
constexpr int KEY_INPUTEVENT_PRESS = 0;
constexpr int KEY_INPUTEVENT_RELEASE = 1;

bool Key_IsPlusBinding(const char *binding)
{
    return binding && binding[0] == '+';
}

// Compares only the beginning, so a binding with more text after the command also counts; an
// unbound key (null) does not.
bool Key_BindingBegins(const char *binding, const char *command)
{
    return binding && !std::strncmp(binding, command, std::strlen(command));
}

// A "+" binding carries the key number, so that the button can tell which of
// its keys was released.
void Key_RunBinding(const char *binding, int key)
{
    // A plain command is queued as it stands, in two pieces, so the 1024-byte buffer of the "+"
    // form does not limit its length.
    if (!Key_IsPlusBinding(binding)) {
        Cbuf_AddText(binding);
        Cbuf_AddText("\n");
        return;
    }
    char text[1024];
    Str_SNPrintf(text, sizeof(text), "%s %i\n", binding, key);
    Cbuf_AddText(text);
}

void Key_RunReleaseBinding(const char *binding, int key)
{
    // A plain command has nothing to undo, so its release queues nothing. For "+attack" on key 32,
    // binding + 1 skips the plus sign and the queued line is "-attack 32".
    if (!Key_IsPlusBinding(binding))
        return;
    char text[1024];
    Str_SNPrintf(text, sizeof(text), "-%s %i\n", binding + 1, key);
    Cbuf_AddText(text);
}

// The binding's share of an event: its command on the first press, the
// release form on the release, nothing on repeats.
void Key_BindingEvent(const char *binding, int key, int down, int keydown)
{
    if (!binding)
        return;
    // keydown is the state after Key_TrackState: 1 on a first press and 2 on a repeat, so a held
    // key runs its command once.
    if (down && keydown == 1)
        Key_RunBinding(binding, key);
    else if (!down)
        Key_RunReleaseBinding(binding, key);
}

bool Key_ClosesConsole(const char *binding, int character)
{
    if (!con_closeontoggleconsole.integer || !Key_BindingBegins(binding, "toggleconsole") ||
        !(key_consoleactive & KEY_CONSOLEACTIVE_USER))
        return false;
    // Closing over a partly typed line takes a setting of 2, or 3 for a key that types
    // STR_COLOR_TAG; below that, key_linepos must be at most 1. With the setting at 2 and
    // key_linepos at 5, STR_COLOR_TAG fails both tests and the console stays open.
    const int needed = character == STR_COLOR_TAG ? 3 : 2;
    return con_closeontoggleconsole.integer >= needed || key_linepos <= 1;
}

void Key_BadDest()
{
    Con_Print("Key_Event: Bad key_dest\n");
}

void Key_EscapeEvent(int key, int character, int down, keydest_t dest)
{
    // Without this, holding escape would toggle the console or the menu again on each repeat.
    if (down && keys.keydown[key] == 2)
        return;
    if (keys.keydown[K_SHIFT]) {
        if (down) {
            Con_ToggleConsole();
            // Key_Event drops events whose destination is key_void, so the release is swallowed
            // even if shift goes up first. The next first press picks a destination afresh.
            keys.keydest[key] = key_void;
        }
        return;
    }
    switch (dest) {
    case key_game: {
        // The client program hears of the release too, but the menu opens only on a press it did
        // not take.
        const bool taken = CL_VM_InputEvent(down ? KEY_INPUTEVENT_PRESS : KEY_INPUTEVENT_RELEASE, float(key),
                                            float(character));
        if (down && !taken)
            MR_ToggleMenu(1);
        return;
    }
    case key_message:
        if (down)
            Key_Message(key, character);
        return;
    case key_console:
        if (!down)
            return;
        // The forced bit stays set: only the user's bit is cleared, and the menu opens instead of
        // a toggle.
        if (key_consoleactive & KEY_CONSOLEACTIVE_FORCED) {
            key_consoleactive &= ~KEY_CONSOLEACTIVE_USER;
            MR_ToggleMenu(1);
        } else {
            Con_ToggleConsole();
        }
        return;
    case key_menu:
    case key_menu_grabbed:
        MR_KeyEvent(key, character, down);
        return;
    default:
        Key_BadDest();
    }
}

void Key_OtherEvent(int key, int character, int down, keydest_t dest, const char *binding)
{
    const int keydown = keys.keydown[key];
    // Function keys go straight to their bindings, ahead of the console, the chat line, a video
    // and the client program, none of which sees them here.
    if (dest != key_menu_grabbed && key >= K_F1 && key <= K_F12 && game_edition != GAME_NYXTIDE) {
        Key_BindingEvent(binding, key, down, keydown);
        return;
    }
    if (dest == key_menu && down && con_closeontoggleconsole.integer &&
        Key_BindingBegins(binding, "toggleconsole") && character != STR_COLOR_TAG) {
        Cbuf_AddText("toggleconsole\n");
        keys.keydest[key] = key_void;
        return;
    }
    if (dest == key_console) {
        if (!down)
            return;
        if (Key_ClosesConsole(binding, character))
            Con_ToggleConsole();
        else if (!Args_FindSwitch("-noconsole"))
            Key_Console(key, character);
        return;
    }
    // Tested after the function keys and the console, so those still get their events during a
    // video, while the chat line and the game do not.
    if (cl_videoplaying) {
        if (game_edition != GAME_NYXTIDE)
            CL_VideoKeyEvent(key, character, down);
        else
            MR_KeyEvent(key, character, down);
        return;
    }
    switch (dest) {
    case key_menu:
    case key_menu_grabbed:
        MR_KeyEvent(key, character, down);
        return;
    case key_message:
        if (down)
            Key_Message(key, character);
        return;
    case key_game:
        // The binding is the fallback: it runs only for events the client program does not take.
        if (CL_VM_InputEvent(down ? KEY_INPUTEVENT_PRESS : KEY_INPUTEVENT_RELEASE, float(key), float(character)))
            return;
        Key_BindingEvent(binding, key, down, keydown);
        return;
    default:
        Key_BadDest();
    }
}

// Records the event in the key's state and gives the destination and the
// character it goes with: a repeat and a release go where the press went.
keydest_t Key_TrackState(int key, int *character, int down)
{
    if (!down) {
        keys.keydown[key] = 0;
        *character = keys.keychar[key];
        return keys.keydest[key];
    }
    if (keys.keydown[key]) {
        keys.keydown[key] = 2;
        *character = keys.keychar[key];
        return keys.keydest[key];
    }
    // The destination is fixed at the first press. If the console opens while a "+" key is held in
    // the game, the release still goes to the game and can queue the "-" command.
    keys.keydown[key] = 1;
    keys.keychar[key] = *character;
    keys.keydest[key] = key_consoleactive ? key_console : key_dest;
    return keys.keydest[key];
}

} // namespace

void Key_Event(int key, int character, int down)
{
    // Both ends: a negative number would index the key arrays as surely as a large one.
    if (key < 0 || key >= MAX_KEYS)
        return;
    // Queued before any tracking, so a waiting event leaves the key's state unchanged until it is
    // replayed.
    if (keys.queue_blocked) {
        if (keys.queue_count < KEY_QUEUE_SIZE)
            keys.queue[keys.queue_count++] = {key, character, down};
        return;
    }
    const char *binding = Key_GetBinding(key, -1);
    if (developer_insane.integer)
        Con_DevPrintf("Key_Event(%i, '%c', %s) keydown %i bind \"%s\"\n", key, character ? character : '?',
                      down ? "down" : "up", keys.keydown[key], binding ? binding : "");
    const keydest_t dest = Key_TrackState(key, &character, down);
    if (dest == key_void)
        return;
    if (key == K_ESCAPE)
        Key_EscapeEvent(key, character, down, dest);
    else
        Key_OtherEvent(key, character, down, dest, binding);
}

void Key_EventQueue_Block()
{
    keys.queue_blocked = 1;
}

void Key_EventQueue_Unblock()
{
    // Must be cleared before the loop: otherwise Key_Event would append each replayed event to the
    // queue again, and the final reset would discard them all.
    keys.queue_blocked = 0;
    for (int i = 0; i < keys.queue_count; i++)
        Key_Event(keys.queue[i].key, keys.queue[i].character, keys.queue[i].down);
    keys.queue_count = 0;
}

void Key_ReleaseAll()
{
    // Emptied first, because a waiting press replayed later would mark its key as down again.
    keys.queue_count = 0;
    for (int k = 0; k < MAX_KEYS; k++)
        if (keys.keydown[k])
            Key_Event(k, 0, 0);
}
