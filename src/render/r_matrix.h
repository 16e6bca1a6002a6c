// r_matrix.h - the model matrix of what is drawn next.
#pragma once
#include "core/matrixlib.h"

// Makes matrix the model matrix and sends the model-view and
// model-view-projection matrices made with the current viewport, unless it is
// the one already sent and no resend was asked for. Today the GLSL paths set
// the uniforms of whatever program is bound, when it has them.
void R_SetEntityMatrix(const mat4_t *matrix);
