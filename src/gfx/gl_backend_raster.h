// gl_backend_raster.h - the per-fragment state setters: blending, depth,
// culling and mirroring, alpha test and coverage, colour writes and the
// constant colour, scissor, stencil, clearing. Most send nothing when the
// cached value already holds.
#pragma once

// While set, requests for front and back culling are swapped; kept across
// backend restarts.
extern int gl_mirrorstate;

void GL_BlendFunc(int blendfunc1, int blendfunc2);
void GL_DepthMask(int state);
void GL_DepthTest(int state);
void GL_DepthFunc(int state);
void GL_DepthRange(float nearfrac, float farfrac);
void GL_PolygonOffset(float planeoffset, float depthoffset);
// GL_FRONT, GL_BACK, or 0 for no culling.
void GL_CullFace(int face);
void GL_SetMirrorState(int state);
void GL_AlphaTest(int state);
void GL_AlphaToCoverage(int state);
void GL_ColorMask(int r, int g, int b, int a);
void GL_Color(float cr, float cg, float cb, float ca);
// Always sent.
void GL_Scissor(int x, int y, int width, int height);
void GL_ScissorTest(int state);
// Always sent.
void GL_BlendEquationSubtract(bool subtract);
void R_SetStencil(bool enable, int writemask, int fail, int zfail, int zpass, int compare, int comparereference,
                  int comparemask);
void R_SetStencilSeparate(bool enable, int writemask, int frontfail, int frontzfail, int frontzpass, int backfail,
                          int backzfail, int backzpass, int frontcompare, int backcompare, int comparereference,
                          int comparemask);
// Clears the buffers of mask (GL buffer bits); no colour clears to opaque black.
void GL_Clear(int mask, const float *colorvalue, float depthvalue, int stencilvalue);
