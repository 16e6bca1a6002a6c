// r_viewvectors.cpp - the view's derived vectors.
#include "render/r_viewvectors.h"

#include "core/matrixlib.h"
#include "render/gl_rmain.h"

void R_View_RecalcVectors()
{
    render_view_t &view = r_refdef.view;
    Mat4_ToVectors(&view.camera_matrix, view.axis_forward, view.axis_left, view.axis_up, view.eye);
    for (int k = 0; k < 3; ++k)
        view.axis_right[k] = -view.axis_left[k];
    // The full inverse also holds for a mirrored matrix, such as the one R_Water_CameraView passes
    // after negating the up axis.
    Mat4_InvertFull(&view.world_to_camera, &view.camera_matrix);
}
