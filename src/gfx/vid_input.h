// vid_input.h - SDL's events turned into key events, window state and finger
// state, and each input frame's touch, mouse and joystick movement.
#pragma once

// Where the window, joystick and touch layers send key events: Key_Event,
// replaceable so that a test or a benchmark can see each call.
using vid_keyevent_t = void (*)(int key, int ascii, int down);
extern vid_keyevent_t vid_keyevent;

// The engine key of an SDL keycode; num lock chooses the keypad's meaning.
// 0 for a keycode the engine has no key for.
int VID_MapKey(int keycode, bool numlock);
// Handles every pending SDL event; once per host frame.
void VID_PumpEvents();
// One client input frame: the screen keyboard, touch or mouse, then the joystick.
void VID_InputMove();
