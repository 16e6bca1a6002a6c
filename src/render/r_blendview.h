// r_blendview.h - the view's post-processing: motion and damage blur, the
// bloom chain and the composite into the screen, or the plain view blend.
#pragma once

struct rtexture_t;

// Post-processing and view blend of the view just drawn into the frame's
// render target (framebuffer 0: the back buffer); draws into the screen.
void R_BlendView(int framebuffer, rtexture_t *depthtexture, rtexture_t *colortexture);
