// r_glsl.cpp - the shader programs. No shader text or permutation exists yet,
// so each step has nothing to do.
#include "render/r_glsl.h"

void R_Shader_InitBuiltinTexts()
{
}

void R_GLSL_ResetPermutations()
{
}

void R_GLSL_FreePermutations()
{
}

void R_GLSL_Restart_f()
{
}

void R_GLSL_DumpShader_f()
{
}
