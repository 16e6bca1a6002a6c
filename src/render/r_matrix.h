// r_matrix.h - the model matrix of what is drawn next.
#pragma once
#include "core/matrixlib.h"

// Makes matrix the model matrix and sends the model-view and
// model-view-projection matrices made with the current viewport, unless it is
// the one already sent and no resend was asked for. On the GLSL path the
// current shader permutation's uniforms are set, when it has them.
void R_SetEntityMatrix(const mat4_t *matrix);
