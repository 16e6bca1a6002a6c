// vid_sdl.h - the window over SDL: its creation with a GL context or a
// software framebuffer, the mouse modes, presenting frames, the display modes.
#pragma once

struct cvar_t;
struct viddef_mode_t;
struct vid_mode_t;

extern int vid_window_hidden;              // no frame is presented while set
extern int vid_window_active;              // visible and focused; recomputed by VID_Finish
extern int vid_ignore_mouse_moves;         // coming input frames whose mouse motion is thrown away
// Mouse movement of this frame in pixels (relative mode only); the client frame zeroes it after use.
extern float vid_mouse_dx;
extern float vid_mouse_dy;
extern float vid_window_mouse_x;           // cursor position in the window, pixels
extern float vid_window_mouse_y;
extern bool vid_has_focus;
// The edition's map and cursor screens, made by its game program: looked up
// at each mode set, null while absent.
extern cvar_t *vid_ironsquall_showing_map;
extern cvar_t *vid_ironsquall_showing_mousecursor;

// SDL's video and joystick layers; the program ends when video cannot start.
void VID_Init();
// Creates the window in the request's mode (the size it got written back);
// false, with the reason printed and no window left, when it cannot.
bool VID_SetModeSDL(viddef_mode_t *mode);
// Closes the window and SDL's video layer.
void VID_Shutdown();
// Switches relative mouse mode and the cursor; sends nothing when neither changes.
void VID_SetMouse(bool fullscreengrab, bool relative, bool hidecursor);
// The mouse step of an input frame: relative or warped motion, then the cursor position.
void VID_MouseMove();
// Moves the cursor to a window position in pixels.
void VID_WarpCursor(float x, float y);
// Presents the finished frame.
void VID_Finish();
// The desktop mode of display 0; the record is overwritten by the next call.
vid_mode_t *VID_GetDesktopMode();
// Fills up to capacity modes of display 0; the count written.
int VID_ListModes(vid_mode_t *modes, int capacity);
// The GL loader the capability checks resolve through: SDL's, or a test's
// that answers some functions itself.
using vid_glprocaddress_t = void *(*)(const char *name);
extern vid_glprocaddress_t vid_glprocaddress;
// The entry point of the function; null for one the driver lacks.
void *VID_GetGLProcAddress(const char *name);
// A new software framebuffer and depth buffer of the size, after a window resize.
void VID_ResizeSoftwareFramebuffer(int width, int height);
