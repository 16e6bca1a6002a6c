// r_shader_generic.h - the generic shader: vertex colour times one texture.
// Fixed-function paths and the rasteriser bind the texture on unit 0 with
// modulate; GLSL paths use one program of ours. The gamma option and the
// further options are not used yet.
#pragma once

struct rtexture_t;

// Binds the texture (none: the path's untextured form) for generic drawing;
// combinemode is the fixed-function combine (0x2100, modulate).
void R_SetupShader_Generic(rtexture_t *texture, rtexture_t *secondtexture, int combinemode, float colorscale,
                           bool usegamma, bool option1, bool option2);
void R_SetupShader_GenericUntextured(bool usegamma, bool option1);
// Deletes the program; the next GLSL setup compiles it again. Called when
// the context it was made on goes away.
void R_Shader_Generic_Free();
