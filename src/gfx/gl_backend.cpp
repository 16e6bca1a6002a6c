// gl_backend.cpp - mesh-buffer statistics over a back end that holds no buffers yet.
#include "gfx/gl_backend.h"

void R_Mesh_PrintMeshBufferStats(bool)
{
}
