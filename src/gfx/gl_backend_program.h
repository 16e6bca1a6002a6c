// gl_backend_program.h - GLSL program objects: compile, link, screen the
// driver's logs, delete. Called on the GLSL paths only.
#pragma once

constexpr int GL_SHADER_LOG_SIZE = 16384;  // bytes read of each compile or link log

// Links a program from the vertex and fragment strings (the geometry strings
// are accepted and ignored), with the vertex attributes bound to fixed slots;
// the program name, or 0 after the logs are reported.
unsigned int GL_Backend_CompileProgram(int vertexstrings_count, const char *const *vertexstrings_list,
                                       int geometrystrings_count, const char *const *geometrystrings_list,
                                       int fragmentstrings_count, const char *const *fragmentstrings_list);
// Compiles one stage from count strings and attaches it; false when it did not compile.
bool GL_Backend_CompileShaderStage(unsigned int programobject, unsigned int shadertype, const char *shadertypename,
                                   int numstrings, const char *const *strings);
void GL_Backend_FreeProgram(unsigned int prog);
