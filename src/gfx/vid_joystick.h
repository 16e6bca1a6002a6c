// vid_joystick.h - one SDL joystick chosen by the variables: its buttons as
// key events, its axes as movement and turning, two axes as arrow buttons.
#pragma once

constexpr int MAXJOYAXIS = 16;
constexpr int MAXJOYBUTTON = 36;           // 32 from the device, 32-35 from the axes

struct joystick_state_t {
    float axis[MAXJOYAXIS] = {};           // -1 to 1
    unsigned char button[MAXJOYBUTTON] = {};
    int x360 = 0;                          // an Xbox 360 style controller; never set by this reader
};

// Registers the joystick variables, in their order.
void VID_Joystick_RegisterVariables();
// Opens the joystick the variables select, closing the previous one; every host frame.
void VID_SelectJoystick();
// A fresh snapshot of the open joystick, with the axes' arrow buttons.
void VID_ReadJoystickState(joystick_state_t *state);
// Key events for the buttons that changed or repeat, movement and turning from
// the axes; the snapshot becomes the previous one.
void VID_JoystickMove(const joystick_state_t *state);
// Whether the keyboard's arrow key is held back while an emulated arrow is down.
bool VID_JoystickBlocksArrowKey(int key);
// The axis through the dead zone, clamped to -1..1, times the sensitivity; 0
// for an axis number out of range.
float VID_JoystickAxisValue(const joystick_state_t *state, int axis, float sensitivity, float deadzone);
void VID_EmulateAxisButtons(joystick_state_t *state);
void VID_ClearJoystickState(joystick_state_t *state);
