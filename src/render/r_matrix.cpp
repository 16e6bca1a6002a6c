// r_matrix.cpp - sending the model matrices by render path.
#include "render/r_matrix.h"

#include <cstring>
#include <utility>

#include "gfx/gl_backend.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_entry.h"
#include "render/r_glsl.h"
#include "softrast/vxsoftrast.h"

// The matrices for a program bound outside the permutations, when it has them.
static void R_SetEntityMatrix_BoundProgram()
{
    GLint program = 0;
    gl_entry.glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    if (!program)
        return;
    for (const auto &[name, matrix] : {std::pair{"ModelViewMatrix", gl_matrices.modelviewmatrix},
                                       std::pair{"ModelViewProjectionMatrix", gl_matrices.modelviewprojectionmatrix}}) {
        const GLint location = gl_entry.glGetUniformLocation(GLuint(program), name);
        if (location >= 0)
            gl_entry.glUniformMatrix4fv(location, 1, GL_FALSE, matrix);
    }
    CHECKGLERROR;
}

static void R_SetEntityMatrix_Send()
{
    switch (GL_PathGroup(vid.renderpath)) {
    case GL_PATH_FIXED:
        gl_entry.glLoadMatrixf(gl_matrices.modelviewmatrix);
        CHECKGLERROR;
        break;
    case GL_PATH_GLSL: {
        // The current permutation's uniforms; one made current later reads
        // the matrices when it is selected. Without a current permutation
        // (the backend used alone) the bound program is asked by name.
        const shader_permutation_t *p = r_glsl_permutation;
        if (!p || !p->program) {
            R_SetEntityMatrix_BoundProgram();
            break;
        }
        if (p->loc[SHADERUNIFORM_MODELVIEWPROJECTIONMATRIX] >= 0)
            gl_entry.glUniformMatrix4fv(p->loc[SHADERUNIFORM_MODELVIEWPROJECTIONMATRIX], 1, GL_FALSE,
                                        gl_matrices.modelviewprojectionmatrix);
        if (p->loc[SHADERUNIFORM_MODELVIEWMATRIX] >= 0)
            gl_entry.glUniformMatrix4fv(p->loc[SHADERUNIFORM_MODELVIEWMATRIX], 1, GL_FALSE,
                                        gl_matrices.modelviewmatrix);
        CHECKGLERROR;
        break;
    }
    case GL_PATH_SOFT:
        VXSOFTRAST_UniformMatrix4fv(VXSOFT_UNIFORM_MODELVIEWPROJECTIONMATRIX, 1, false,
                                    gl_matrices.modelviewprojectionmatrix);
        VXSOFTRAST_UniformMatrix4fv(VXSOFT_UNIFORM_MODELVIEWMATRIX, 1, false, gl_matrices.modelviewmatrix);
        break;
    case GL_PATH_NONE: break;
    }
}

void R_SetEntityMatrix(const mat4_t *matrix)
{
    // Compared bitwise: an equal matrix of other bits (-0) is sent again.
    if (!gl_matrices.modelmatrixchanged && !std::memcmp(matrix, &gl_matrices.modelmatrix, sizeof(mat4_t)))
        return;
    gl_matrices.modelmatrixchanged = false;
    gl_matrices.modelmatrix = *matrix;
    mat4_t modelview, modelviewprojection;
    Mat4_Concat(&modelview, &gl_matrices.viewmatrix, matrix);
    Mat4_Concat(&modelviewprojection, &gl_matrices.projectmatrix, &modelview);
    Mat4_ToFloatArrayColumnMajor(&modelview, gl_matrices.modelviewmatrix);
    Mat4_ToFloatArrayColumnMajor(&modelviewprojection, gl_matrices.modelviewprojectionmatrix);
    R_SetEntityMatrix_Send();
}
