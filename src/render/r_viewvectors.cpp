// r_viewvectors.cpp - the view's derived vectors. Today the eye is the one
// vector derived from the matrix.
#include "render/r_viewvectors.h"

#include "core/matrixlib.h"
#include "render/gl_rmain.h"

void R_View_RecalcVectors()
{
    Mat4_GetOrigin(&r_refdef.view.camera_matrix, r_refdef.view.eye);
}
