// r_view2d.h - the 2D view that overlays and text are drawn in.
#pragma once

struct rtexture_t;

// An orthographic view mapping 0..width x 0..height, y down, over the view
// rectangle, depth test off. The view rectangle is today the whole window,
// and only the window (framebuffer 0, no textures) is drawn into.
void R_View_SetupState2D(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture, int width,
                         int height);
