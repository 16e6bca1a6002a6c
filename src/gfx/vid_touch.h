// vid_touch.h - touch-screen input: fingers in slots, on-screen sticks and
// buttons anchored to the screen's corners, and the Ironsquall touch cursor.
#pragma once

constexpr int VID_TOUCH_FINGERS = 10;      // slots 0-9 hold SDL fingers
constexpr int VID_TOUCH_SLOTS = 11;        // slot 10 is the mouse on the generic layout

// Corner flags of a control's rectangle.
constexpr int TOUCH_RIGHT = 1;             // x from the right edge
constexpr int TOUCH_BOTTOM = 2;            // y from the bottom edge
constexpr int TOUCH_CENTERX = 4;
constexpr int TOUCH_CENTERY = 8;
constexpr int TOUCH_SCALE640 = 16;         // laid out on a 640 x 480 screen

// {finger number, x, y}: number 0 is free, else the SDL finger id + 1; x and y
// are fractions of the window.
extern float vid_touch_slots[VID_TOUCH_SLOTS][3];
extern int vid_touch_claims[VID_TOUCH_SLOTS];   // controls that took each slot this frame

// Evaluates one button or stick (console units); move and state may be null.
void VID_TouchArea(int corner, const char *pic, float *move, int *state, int key, bool unclaimedonly, float x,
                   float y, float width, float height, float deadzone, float marginx, float marginy);
// The Ironsquall touch cursor over the rectangle (console units).
void VID_TouchPuckCursor(float x, float y, float width, float height);
// One input frame of each layout.
void VID_TouchscreenGeneric();
void VID_TouchscreenIronsquall();
