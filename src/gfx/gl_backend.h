// gl_backend.h - the graphics back end. Today only its mesh-buffer statistics and
// its checking variables; the graphics issue adds the back end itself.
#pragma once

struct cvar_t;

// Registered when the back end starts; -developer3 sets them before that.
extern cvar_t gl_paranoid;
extern cvar_t gl_printcheckerror;

// Prints the memory mesh buffers take, each buffer when printeach is set. With
// no buffers there is nothing to print.
void R_Mesh_PrintMeshBufferStats(bool printeach);
