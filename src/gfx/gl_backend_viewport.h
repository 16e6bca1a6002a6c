// gl_backend_viewport.h - viewports: where a view is drawn and how it is
// projected; the backend's current view, projection and model matrices; the
// screen rectangle a box can cover.
#pragma once
#include "core/matrixlib.h"

// Viewport types.
constexpr int R_VIEWPORTTYPE_ORTHO = 0;
constexpr int R_VIEWPORTTYPE_PERSPECTIVE = 1;
constexpr int R_VIEWPORTTYPE_PERSPECTIVE_INFINITEFARCLIP = 2;
constexpr int R_VIEWPORTTYPE_PERSPECTIVECUBESIDE = 3;

struct r_viewport_t {
    mat4_t cameramatrix;                   // camera to world
    mat4_t viewmatrix;                     // world to eye
    mat4_t projectmatrix;                  // eye to clip; m[r][c] is array element 4c + r on the device
    int x = 0, y = 0, z = 0;               // on the render target; z is always 0
    int width = 0, height = 0, depth = 0;  // depth is always 1
    int type = 0;
    float screentodepth[2] = {};           // depth-buffer value to distance; 0, 0 for side views
};

// The backend's matrix state: changed only through R_SetViewport and
// R_SetEntityMatrix.
struct gl_matrixstate_t {
    r_viewport_t viewport;                 // a copy of the current one
    mat4_t viewmatrix;
    mat4_t projectmatrix;
    mat4_t modelmatrix;
    bool modelmatrixchanged = false;       // send the model matrices again even when unchanged
    float modelviewmatrix[16] = {};        // column-major, as sent
    float modelviewprojectionmatrix[16] = {};
};

extern gl_matrixstate_t gl_matrices;

// The builders fill v whole. nearplane is a world plane (a, b, c, d) with
// a x + b y + c z + d = 0 that replaces the near plane, or null.
void R_Viewport_InitOrtho(r_viewport_t *v, const mat4_t *cameramatrix, int x, int y, int width, int height,
                          float x1, float y1, float x2, float y2, float zNear, float zFar, const float *nearplane);
void R_Viewport_InitPerspective(r_viewport_t *v, const mat4_t *cameramatrix, int x, int y, int width, int height,
                                float frustumx, float frustumy, float zNear, float zFar, const float *nearplane);
void R_Viewport_InitPerspectiveInfinite(r_viewport_t *v, const mat4_t *cameramatrix, int x, int y, int width,
                                        int height, float frustumx, float frustumy, float zNear,
                                        const float *nearplane);
void R_Viewport_InitCubeSideView(r_viewport_t *v, const mat4_t *cameramatrix, int side, int size, float nearclip,
                                 float farclip, const float *nearplane);
void R_Viewport_InitRectSideView(r_viewport_t *v, const mat4_t *cameramatrix, int side, int size, int border,
                                 float nearclip, float farclip, const float *nearplane, int offsetx, int offsety);
// Makes v current and sends the model matrices again against it.
void R_SetViewport(const r_viewport_t *v);
// Window x, y, depth and w of a world point in.
void R_Viewport_ProjectToScreen(const r_viewport_t *v, const float in[4], float out[4]);
// True when the box cannot be seen from the current view; else false with
// the window rectangle x, y, width, height that it can cover.
bool R_ScissorForBBox(const float *mins, const float *maxs, int *scissor);
