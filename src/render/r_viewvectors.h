// r_viewvectors.h - the view's derived vectors kept in step with its matrix.
#pragma once

// Recomputes the view's eye, its four axes and world_to_camera from its
// camera matrix, after code outside the renderer moved the view.
void R_View_RecalcVectors();
