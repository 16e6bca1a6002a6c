// r_shader_generic.cpp - the generic shader.
#include "render/r_shader_generic.h"

#include "gfx/gl_backend.h"
#include "gfx/gl_backend_program.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_entry.h"

namespace {

const char *const r_generic_vertex =
    "#version 120\n"
    "attribute vec3 Attrib_Position;\nattribute vec4 Attrib_Color;\nattribute vec2 Attrib_TexCoord0;\n"
    "uniform mat4 ModelViewProjectionMatrix;\n"
    "varying vec4 color;\nvarying vec2 texcoord;\n"
    "void main()\n{\n"
    "    gl_Position = ModelViewProjectionMatrix * vec4(Attrib_Position, 1.0);\n"
    "    color = Attrib_Color;\n    texcoord = Attrib_TexCoord0;\n}\n";
// Textured and untextured: no texture need be bound for the second.
const char *const r_generic_fragments[2] = {
    "#version 120\nuniform sampler2D Texture_First;\nvarying vec4 color;\nvarying vec2 texcoord;\n"
    "void main()\n{\n    gl_FragColor = texture2D(Texture_First, texcoord) * color;\n}\n",
    "#version 120\nvarying vec4 color;\nvarying vec2 texcoord;\nvoid main()\n{\n    gl_FragColor = color;\n}\n",
};

constinit unsigned int r_generic_programs[2] = {};

// Binds the program, compiled on first use, with the current matrices: a
// matrix sent while another program was bound did not reach this one.
void R_Shader_Generic_BindProgram(bool textured)
{
    unsigned int &program = r_generic_programs[textured ? 0 : 1];
    if (!program) {
        program = GL_Backend_CompileProgram(1, &r_generic_vertex, 0, nullptr, 1,
                                            &r_generic_fragments[textured ? 0 : 1]);
        if (!program)
            return;
    }
    gl_entry.glUseProgram(program);
    const GLint mvp = gl_entry.glGetUniformLocation(program, "ModelViewProjectionMatrix");
    gl_entry.glUniformMatrix4fv(mvp, 1, GL_FALSE, gl_matrices.modelviewprojectionmatrix);
    if (textured)
        gl_entry.glUniform1i(gl_entry.glGetUniformLocation(program, "Texture_First"), 0);
    CHECKGLERROR;
}

} // namespace

void R_SetupShader_Generic(rtexture_t *texture, rtexture_t *, int combinemode, float, bool, bool, bool)
{
    const gl_pathgroup_t group = GL_PathGroup(vid.renderpath);
    if (group == GL_PATH_NONE)
        return;
    if (group == GL_PATH_GLSL) {
        R_Shader_Generic_BindProgram(texture != nullptr);
        if (!texture)
            return;
    }
    R_Mesh_TexBind(0, texture);
    if (group != GL_PATH_GLSL)
        R_Mesh_TexCombine(0, combinemode, combinemode, 1, 1);
}

void R_SetupShader_GenericUntextured(bool usegamma, bool option1)
{
    R_SetupShader_Generic(nullptr, nullptr, GL_MODULATE, 1, usegamma, option1, false);
}

void R_Shader_Generic_Free()
{
    for (unsigned int &program : r_generic_programs) {
        if (!program)
            continue;
        // A deleted program stays in use until another replaces it.
        gl_entry.glUseProgram(0);
        GL_Backend_FreeProgram(program);
        program = 0;
    }
}
