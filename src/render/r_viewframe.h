// r_viewframe.h - one rendered view: projection, visibility, the scene passes
// in their fixed order, and the frame's counters and matrices.
#pragma once
#include "core/matrixlib.h"

struct rtexture_t;

extern int r_framecount;                   // views rendered; the material cache's key
extern int r_frame_test;                   // r_test for the frame
extern mat4_t r_waterscrollmatrix;         // the scene's water-scroll texture matrix

// Renders the current view with the current scene; the caller has called
// R_Mesh_Start and, once per screen update, R_View_UpdateVariables. The
// view's camera matrix is the same after every return.
void R_View_RenderFrame();
// The scene passes into the render target (framebuffer 0: the screen).
void R_View_DrawScenePasses(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture);
// A time label of the frame's passes; reported only while the speed display
// shows them (r_speeds 2 and above).
void R_Frame_Report(const char *label);
