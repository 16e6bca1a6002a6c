// vid_input.cpp - the event pump: keys, text, mouse buttons and wheel,
// fingers and window state from SDL's queue; and the input frame that reads
// touch, mouse and joystick.
#include "gfx/vid_input.h"

#include <SDL.h>

#include "client/keys.h"
#include "client/keys_event.h"
#include "core/com_game.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/utf8lib.h"
#include "gfx/vid.h"
#include "gfx/vid_joystick.h"
#include "gfx/vid_sdl.h"
#include "gfx/vid_touch.h"
#include "screen/cl_screen.h"
#include "sound/snd_main.h"

// Drains SDL's queue once per host frame and turns each event into a call through vid_keyevent, a
// change of window state or an update of a finger slot. VID_PumpEvents passes events one at a time
// to VID_HandleEvent, which picks a handler by type; a key press may look one event ahead, and
// what it finds is either used up or handed back to the loop. Window and finger events only store
// state. The mute check reads the window state after the queue is empty, and VID_InputMove, a
// separate step, does the movement of touch or mouse and then the joystick.
constinit vid_keyevent_t vid_keyevent = Key_Event;

// The last mute state applied, so that block and unblock calls alternate and are made only on a
// change.
static constinit bool vid_sound_blocked = false;
static constinit int vid_last_keydest = -1;        // the screen-keyboard state seen last frame
// The value compared with this is 0 or 1, so -1 matches neither and the first frame runs the full
// update.
static constinit int vid_last_showkeyboard = -1;

// Keycodes that are not the engine's own character codes.
static constexpr struct {
    SDL_Keycode keycode;
    // Left and right Ctrl, Shift and Alt share one engine key, so a binding cannot tell the sides
    // apart.
    int key;
} vid_keymap[] = {
    {SDLK_BACKSPACE, K_BACKSPACE},
    {SDLK_DELETE, K_DEL},
    {SDLK_F1, K_F1},
    {SDLK_F2, K_F1 + 1},
    {SDLK_F3, K_F1 + 2},
    {SDLK_F4, K_F1 + 3},
    {SDLK_F5, K_F1 + 4},
    {SDLK_F6, K_F1 + 5},
    {SDLK_F7, K_F1 + 6},
    {SDLK_F8, K_F1 + 7},
    {SDLK_F9, K_F1 + 8},
    {SDLK_F10, K_F1 + 9},
    {SDLK_F11, K_F1 + 10},
    {SDLK_F12, K_F1 + 11},
    {SDLK_CAPSLOCK, K_CAPSLOCK},
    {SDLK_PRINTSCREEN, K_PRINTSCREEN},
    {SDLK_SCROLLLOCK, K_SCROLLOCK},
    {SDLK_PAUSE, K_PAUSE},
    {SDLK_INSERT, K_INS},
    {SDLK_HOME, K_HOME},
    {SDLK_PAGEUP, K_PGUP},
    {SDLK_END, K_END},
    {SDLK_PAGEDOWN, K_PGDN},
    {SDLK_RIGHT, K_RIGHTARROW},
    {SDLK_LEFT, K_LEFTARROW},
    {SDLK_DOWN, K_DOWNARROW},
    {SDLK_UP, K_UPARROW},
    {SDLK_NUMLOCKCLEAR, K_NUMLOCK},
    {SDLK_KP_DIVIDE, K_KP_SLASH},
    {SDLK_KP_MULTIPLY, K_KP_MULTIPLY},
    {SDLK_KP_MINUS, K_KP_MINUS},
    {SDLK_KP_PLUS, K_KP_PLUS},
    {SDLK_KP_ENTER, K_KP_ENTER},
    {SDLK_KP_5, K_KP_5},
    {SDLK_KP_EQUALS, K_KP_EQUALS},
    {SDLK_LCTRL, K_CTRL},
    {SDLK_RCTRL, K_CTRL},
    {SDLK_LSHIFT, K_SHIFT},
    {SDLK_RSHIFT, K_SHIFT},
    {SDLK_LALT, K_ALT},
    {SDLK_RALT, K_ALT},
    {SDLK_AC_BACK, K_ESCAPE},
};

// Keypad keys whose meaning follows num lock.
static constexpr struct {
    SDL_Keycode keycode;
    int numlock_on;
    // With num lock off the keypad gives the same key as the dedicated one: SDLK_KP_1 becomes
    // K_END, as SDLK_END does.
    int numlock_off;
} vid_keypadmap[] = {
    {SDLK_KP_1, K_KP_END, K_END},
    {SDLK_KP_2, K_KP_DOWNARROW, K_DOWNARROW},
    {SDLK_KP_3, K_KP_PGDN, K_PGDN},
    {SDLK_KP_4, K_KP_LEFTARROW, K_LEFTARROW},
    {SDLK_KP_6, K_KP_RIGHTARROW, K_RIGHTARROW},
    {SDLK_KP_7, K_KP_HOME, K_HOME},
    {SDLK_KP_8, K_KP_UPARROW, K_UPARROW},
    {SDLK_KP_9, K_KP_PGUP, K_PGUP},
    {SDLK_KP_0, K_KP_INS, K_INS},
    {SDLK_KP_PERIOD, K_KP_DEL, K_DEL},
};

// Tries the pass-through ranges first, then the two tables. SDL names letter keys by their lower
// case, so 'a' comes back as 97, and the gap from 65 to 90 leaves out only the capitals. Backspace
// (8) and delete (127) lie outside the ranges and need their table rows.
int VID_MapKey(int keycode, bool numlock)
{
    if (keycode == SDLK_TAB || keycode == SDLK_RETURN || keycode == SDLK_ESCAPE || (keycode >= 32 && keycode <= 64) ||
        (keycode >= 91 && keycode <= 122))
        return keycode;
    for (const auto &row : vid_keymap)
        if (row.keycode == keycode)
            return row.key;
    for (const auto &row : vid_keypadmap)
        if (row.keycode == keycode)
            return numlock ? row.numlock_on : row.numlock_off;
    // VID_HandleKey still sends a press with key 0, so a character typed on an unmapped key is not
    // lost.
    return 0;
}

// The first character of a text event, decoded from UTF-8.
static int VID_TextCharacter(const SDL_TextInputEvent &text)
{
    const char *next = nullptr;
    // The decoder's end position is dropped, since the rest of the text is not read.
    return int(UTF8_DecodeChar(text.text, &next));
}

static void VID_HandleWindowEvent(const SDL_WindowEvent &window)
{
    switch (window.event) {
    case SDL_WINDOWEVENT_SHOWN:
        vid_window_hidden = 0;
        break;
    case SDL_WINDOWEVENT_HIDDEN:
        vid_window_hidden = 1;
        break;
    case SDL_WINDOWEVENT_RESIZED:
        // At 2 or above a resize leaves both the video size and the software framebuffer as they
        // are.
        if (vid_resizable.integer < 2) {
            vid.width = window.data1;
            vid.height = window.data2;
            VID_ResizeSoftwareFramebuffer(window.data1, window.data2);
        }
        break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
        vid_has_focus = true;
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        vid_has_focus = false;
        break;
    case SDL_WINDOWEVENT_CLOSE:
        System_Quit(0);
    default:
        break;
    }
}

// Mouse buttons 1 to 16; SDL's 2 is the middle button, the engine's MOUSE3.
static void VID_HandleMouseButton(const SDL_MouseButtonEvent &button)
{
    // SDL by default also makes mouse events out of touches, so in touchscreen mode a finger would
    // otherwise press a mouse button too.
    if (vid_touchscreen.integer || button.button < 1 || button.button > 16)
        return;
    static constexpr int first[] = {K_MOUSE1, K_MOUSE3, K_MOUSE2};
    // The first three go through the table because the middle and right buttons swap places; from
    // 4 on the numbers run in step, so 4 gives K_MOUSE4 and 16 gives K_MOUSE4 + 12.
    const int key = button.button <= 3 ? first[button.button - 1] : K_MOUSE4 + button.button - 4;
    vid_keyevent(key, 0, button.state == SDL_PRESSED);
}

static void VID_HandleWheel(const SDL_MouseWheelEvent &wheel)
{
    const int key = wheel.y > 0 ? K_MWHEELUP : K_MWHEELDOWN;
    // One press and release for each step, as a wheel has no release of its own: y = -3 sends
    // three K_MWHEELDOWN pairs. A purely sideways scroll has y = 0 and sends nothing.
    for (int i = 0; i < (wheel.y > 0 ? wheel.y : -wheel.y); ++i) {
        vid_keyevent(key, 0, true);
        vid_keyevent(key, 0, false);
    }
}

// The slot of the finger among slots 0 to 9; -1 when none holds it.
static int VID_FingerSlot(float number)
{
    // A free slot holds 0, so searching for 0 finds the lowest free one.
    for (int i = 0; i < VID_TOUCH_FINGERS; ++i)
        if (vid_touch_slots[i][0] == number)
            return i;
    return -1;
}

static void VID_HandleFinger(const SDL_TouchFingerEvent &finger, Uint32 type)
{
    // SDL's finger ids may start at 0, which marks a free slot here, so they are stored one
    // higher.
    const float number = float(finger.fingerId + 1);
    if (type == SDL_FINGERDOWN) {
        const int slot = VID_FingerSlot(0);
        if (slot < 0) {
            Con_DevPrintf("Too many fingers at once!\n");
            return;
        }
        vid_touch_slots[slot][0] = number;
        vid_touch_slots[slot][1] = finger.x;
        vid_touch_slots[slot][2] = finger.y;
        return;
    }
    // Motion and release both need the slot taken at the press. A finger turned away for want of a
    // slot ends up here on each later event and is ignored.
    const int slot = VID_FingerSlot(number);
    if (slot < 0) {
        Con_DevPrintf("No SDL_FINGERDOWN event matches this SDL_FINGERMOTION event\n");
        return;
    }
    if (type == SDL_FINGERUP) {
        // Only the number is cleared; the last position stays until another finger takes the slot.
        vid_touch_slots[slot][0] = 0;
        return;
    }
    vid_touch_slots[slot][1] = finger.x;
    vid_touch_slots[slot][2] = finger.y;
}

// A key press takes its character from a text event right behind it; any
// other event behind it is handed back in *next to be handled in turn.
static void VID_HandleKey(const SDL_KeyboardEvent &event, SDL_Event *next, bool *hasnext)
{
    const int key = VID_MapKey(event.keysym.sym, (SDL_GetModState() & KMOD_NUM) != 0);
    const bool down = event.state == SDL_PRESSED;
    int character = 0;
    // Only a press looks ahead, as a release carries no character. Pressing 'a' queues a key event
    // and the text "a", which become one call with key 97 and character 97. Taking the text here
    // also keeps it from being sent again by the SDL_TEXTINPUT case.
    if (down && SDL_PollEvent(next)) {
        if (next->type == SDL_TEXTINPUT)
            character = VID_TextCharacter(next->text);
        else
            *hasnext = true;
    }
    // Checked after the look ahead, so that an event handed back in *next is still handled when
    // this arrow key is dropped.
    if (!VID_JoystickBlocksArrowKey(key))
        vid_keyevent(key, character, down);
}

static void VID_HandleEvent(const SDL_Event &event, SDL_Event *next, bool *hasnext)
{
    switch (event.type) {
    case SDL_QUIT:
        // No break follows, so this relies on System_Quit not returning; the next case would read
        // the event as a window event.
        System_Quit(0);
    case SDL_WINDOWEVENT:
        VID_HandleWindowEvent(event.window);
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        VID_HandleKey(event.key, next, hasnext);
        break;
    case SDL_TEXTINPUT: {
        const int character = VID_TextCharacter(event.text);
        // Text that no key press claimed goes out as key 1, pressed and released at once so that
        // nothing stays held.
        vid_keyevent(1, character, true);
        vid_keyevent(1, character, false);
        break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        VID_HandleMouseButton(event.button);
        break;
    case SDL_MOUSEWHEEL:
        VID_HandleWheel(event.wheel);
        break;
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    case SDL_FINGERMOTION:
        VID_HandleFinger(event.tfinger, event.type);
        break;
    default:
        break;
    }
}

// Blocks the sound while the window is hidden or inactive, when asked to.
static void VID_UpdateIdleMute()
{
    // Clearing snd_mutewhenidle while muted makes this false, so the sound comes back on the next
    // pump.
    const bool mute = snd_mutewhenidle.integer && (vid_window_hidden || !vid_window_active);
    if (mute == vid_sound_blocked)
        return;
    vid_sound_blocked = mute;
    if (mute)
        S_BlockSound();
    else
        S_UnblockSound();
}

void VID_PumpEvents()
{
    // Comes before the events because handling an arrow key may read the joystick's current state.
    VID_SelectJoystick();
    SDL_Event event;
    bool pending = SDL_PollEvent(&event);
    while (pending) {
        SDL_Event next;
        bool hasnext = false;
        VID_HandleEvent(event, &next, &hasnext);
        // The handed-back event is handled before another is polled, which keeps the queue's order
        // and lets a second key press look for its own text.
        if (hasnext)
            event = next;
        else
            pending = SDL_PollEvent(&event);
    }
    VID_UpdateIdleMute();
}

// Shows the platform's screen keyboard for the console and chat line, and
// elsewhere as vid_touchscreen_showkeyboard asks, when either changes.
static void VID_UpdateScreenKeyboard()
{
    // A console opened by the user counts as the console whatever key_dest says.
    const int dest = (key_consoleactive & KEY_CONSOLEACTIVE_USER) ? int(key_console) : int(key_dest);
    const int show = vid_touchscreen_showkeyboard.integer != 0;
    if (dest == vid_last_keydest && show == vid_last_showkeyboard)
        return;
    vid_last_keydest = dest;
    vid_last_showkeyboard = show;
    // Without a screen keyboard text input is left alone; stopping it would also end the
    // SDL_TEXTINPUT events that typing depends on.
    if (!SDL_HasScreenKeyboardSupport())
        return;
    const bool active = SDL_IsTextInputActive();
    if (dest == key_message || dest == key_console || show) {
        if (!active)
            SDL_StartTextInput();
    } else if (active) {
        SDL_StopTextInput();
    }
}

void VID_InputMove()
{
    // Reset in mouse mode too, so no touch areas linger from an earlier frame after touch is
    // switched off.
    scr_numtouchareas = 0;
    VID_UpdateScreenKeyboard();
    if (vid_touchscreen.integer) {
        if (game_edition == GAME_IRONSQUALL)
            VID_TouchscreenIronsquall();
        else
            VID_TouchscreenGeneric();
    } else {
        VID_MouseMove();
    }
    // Needs no initial value, as VID_ReadJoystickState clears it before filling it.
    joystick_state_t state;
    VID_ReadJoystickState(&state);
    VID_JoystickMove(&state);
}
