// vid.h - the video layer over SDL: the window, its events and the input they
// carry. Today no window is opened.
#pragma once

struct cvar_t;

// The video state the loaders read.
struct viddef_t {
    int maxtexturesize_2d = 0;             // largest 2D texture side in texels
    int sRGB3D = 0;                        // 3D rendering is done in sRGB
    int renderpath = 0;                    // 0, 1 and 7 take light-style scales on light-grid samples
    int width = 0;                         // the window in pixels; 0 while none is open
    int height = 0;
};

extern viddef_t vid;
extern cvar_t vid_sRGB;
extern cvar_t vid_sRGB_fallback;
extern int vid_window_active;              // the window is visible and has the input focus
// Mouse movement of this frame in pixels; the client frame zeroes it after use.
extern float vid_mouse_dx;
extern float vid_mouse_dy;
extern float vid_window_mouse_x;           // the cursor in the window, pixels
extern float vid_window_mouse_y;
extern int vid_ignore_mouse_moves;         // coming input frames whose mouse motion is dropped

// Registers the shared video variables.
void VID_Shared_Init();
// Starts SDL's video and joystick layers; ends the program when video cannot start.
void VID_Init();
// Sets the video mode; today no mode can be set, which it says.
void VID_Start();
// Handles the pending events: a quit request quits.
void VID_PumpEvents();
// The input frame's mouse, joystick and touch input; no window is opened
// yet, so no device is read and nothing changes.
void VID_InputMove();
// Stops SDL's video layer.
void VID_Shutdown();
