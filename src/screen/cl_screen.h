// cl_screen.h - the screen update: the loading screen, the centre print and the
// frame's time reports. Today nothing is drawn: no video mode is set.
#pragma once
#include <cstddef>

#include "core/cvar.h"

constexpr std::size_t SCR_CENTERPRINT_LENGTH = 16384;   // a centre print keeps 16383 characters

extern char scr_centerstring[SCR_CENTERPRINT_LENGTH];   // the centre print the screen shows
extern cvar_t vid_conwidth;                // the virtual 2D screen all 2D drawing is laid out in
extern cvar_t vid_conheight;
extern cvar_t scr_screenshot_jpeg_quality; // 0 to 1, of JPEG screenshots
extern cvar_t scr_screenshot_png;
extern int scr_loadingscreen_depth;        // loading-progress items pushed and not popped
extern int scr_loadingscreen_redraws;      // loading-screen redraws asked for; none is drawn yet
extern cvar_t cl_capturevideo;             // no capture runs yet: only the variables are kept
extern cvar_t cl_capturevideo_demo_stop;

constexpr int SCR_MAXTOUCHAREAS = 128;

// One control of the touch screen as evaluated this input frame; nothing draws them yet.
struct touch_area_t {
    const char *pic = nullptr;             // picture name, or none
    const char *text = nullptr;            // or none
    float rect[4] = {};                    // x, y, width, height in console units, after placement
    float textheight = 0;
    float active = 0;                      // 0 or 1
    float activealpha = 0;
    float inactivealpha = 0;
};
// Emptied at the start of each input frame and filled by the touch layouts.
extern touch_area_t scr_touchareas[SCR_MAXTOUCHAREAS];
extern int scr_numtouchareas;

// Registers the screen variables: the virtual screen size and the capture's switches.
void SCR_Init();

// Shows the loading screen; it starts the video the first time and the log,
// and holds key events back until the next host frame.
void SCR_BeginLoadingScreen(bool clear);
// Pops every loading progress item.
void SCR_ClearLoadingScreen(bool redraw);
// Pushes a loading-progress item with its share of the parent's progress;
// today only the depth is kept, nothing is drawn.
void SCR_PushLoadingScreen(bool redraw, const char *message, float share);
// Pops the last item; today only the depth is kept.
void SCR_PopLoadingScreen(bool redraw);
// Redraws the loading screen when it is shown; today it only counts the redraw.
void SCR_UpdateLoadingScreenIfShown();
// Draws and presents the loading screen at once; today the loading screen
// has nothing to draw, so nothing is drawn.
void SCR_UpdateLoadingScreen(bool clear, bool startup);
// Draws the frame; today there is nothing to draw on, so it only shades the
// scene's entities as a view would need them, and presents.
void SCR_UpdateScreen();
// The labels the frame reported this screen update, in order (string
// literals); the speed display's times are not measured yet.
constexpr int SCR_TIMEREPORT_MAXLABELS = 256;
extern const char *r_timereport_labels[SCR_TIMEREPORT_MAXLABELS];
extern int r_timereport_count;
// Records the label (the renderer reports only while r_speeds is 2 or more);
// labels past the store's room are dropped.
void R_TimeReport(const char *label);
// Clears colour (black, or the fog colour with usefog and r_fog_clear),
// depth to 1 and, with a stencil buffer, stencil to 128.
void R_ClearScreen(bool usefog);
// Shows the text as the centre print from now on.
void SCR_CenterPrint(const char *text);
// The new-level reset of the screen; today the screen keeps nothing per level.
void SCR_NewMap();
// svc_showlmp: label, picture, x and y (bytes in the Vandrel edition, else
// shorts). svc_hidelmp: label. No overlay is drawn yet: both are read and
// dropped.
void SCR_ParseShowLMP();
void SCR_ParseHideLMP();
// Ends a running video capture; today none can run.
void SCR_CaptureVideo_EndVideo();
