// r_glsl_text.h - the built-in shader texts, each a null-terminated list of
// pieces that start-up joins into one text. Only the GLSL text is compiled;
// the HLSL text is a skeleton kept for the dump.
#pragma once

extern const char *const builtin_glsl_text[];
extern const char *const builtin_hlsl_text[];
