// r_glsl.h - the shader programs: the built-in shader texts, the permutation
// records and the shader commands. No shader is compiled yet.
#pragma once

// The built-in shader texts of both languages and their cache names.
void R_Shader_InitBuiltinTexts();
// The permutation state emptied (the renderer's start) or freed (its shutdown).
void R_GLSL_ResetPermutations();
void R_GLSL_FreePermutations();
// r_glsl_restart: frees every compiled shader.
void R_GLSL_Restart_f();
// r_glsl_dumpshader: writes the built-in shader text to "glsl/default.glsl".
void R_GLSL_DumpShader_f();
