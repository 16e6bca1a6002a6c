// vid.h - the video layer over SDL: the window, its events and the input they
// carry. Today no window is opened.
#pragma once

struct cvar_t;

// The video state the loaders read.
struct viddef_t {
    int maxtexturesize_2d = 0;             // largest 2D texture side in texels
    int sRGB3D = 0;                        // 3D rendering is done in sRGB
    int renderpath = 0;                    // 0, 1 and 7 take light-style scales on light-grid samples
};

extern viddef_t vid;
extern cvar_t vid_sRGB;
extern cvar_t vid_sRGB_fallback;
extern int vid_window_active;              // the window is visible and has the input focus
// Mouse movement of this frame in pixels; the client frame zeroes it after use.
extern float vid_mouse_dx;
extern float vid_mouse_dy;

// Registers the shared video variables.
void VID_Shared_Init();
// Starts SDL's video and joystick layers; ends the program when video cannot start.
void VID_Init();
// Sets the video mode; today no mode can be set, which it says.
void VID_Start();
// Handles the pending events: a quit request quits.
void VID_PumpEvents();
// Stops SDL's video layer.
void VID_Shutdown();
