// r_stereo.h - stereo rendering: whether it is on and the eye being drawn.
// No stereo mode is offered yet; tests switch it on through r_stereo_active.
#pragma once

struct cvar_t;

extern cvar_t r_stereo_separation;         // units between the eyes
extern cvar_t r_stereo_angle;              // degrees the eyes turn apart
extern int r_stereo_active;                // stereo rendering is on
extern int r_stereo_side;                  // the eye being drawn: 0 or 1

void R_Stereo_Init();
int R_Stereo_Active();
int R_Stereo_ColorMasking();
