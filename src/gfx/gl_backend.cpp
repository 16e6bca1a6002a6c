// gl_backend.cpp - mesh-buffer statistics over a back end that holds no buffers yet.
#include "gfx/gl_backend.h"

#include "core/cvar.h"

constinit cvar_t gl_paranoid = {0, "gl_paranoid", "0", "enables OpenGL error checking and other tests"};
constinit cvar_t gl_printcheckerror = {0, "gl_printcheckerror", "0",
                                       "prints all OpenGL error checks, useful to identify location of driver crashes"};

void R_Mesh_PrintMeshBufferStats(bool)
{
}
