// cl_screen.h - the screen update: the loading screen and the frame's time
// reports. Today nothing is drawn: no video mode is set.
#pragma once

// Shows the loading screen; it starts the video the first time and the log.
void SCR_BeginLoadingScreen(bool clear);
// Pops every loading progress item; today none is pushed.
void SCR_ClearLoadingScreen(bool redraw);
// Draws the frame; today there is nothing to draw on.
void SCR_UpdateScreen();
// Records the time since the previous report under the label; today no speed
// display shows it, so nothing is recorded.
void R_TimeReport(const char *label);
