// r_cull.h - the view's frustum and box culling against it or any planes.
#pragma once

struct plane_t;

// The view's planes from its matrix and field of view (or orthographic box):
// right, left, bottom, top, near, and the clip plane when enabled; normals
// point into the view. scissor (x, y, width, height in viewport pixels, y
// from the bottom) narrows the four sides, or is null.
void R_View_BuildFrustum(const int *scissor);
// True when the box lies wholly outside one of the view's planes.
bool R_View_IsBoxCulled(const float *mins, const float *maxs);
// The same against count caller planes (their sign bits set).
bool R_IsBoxCulledByPlanes(const float *mins, const float *maxs, int count, const plane_t *planes);
