// gl_backend.h - the graphics back end. Today only its mesh-buffer statistics;
// the graphics issue adds the back end itself.
#pragma once

// Prints the memory mesh buffers take, each buffer when printeach is set. With
// no buffers there is nothing to print.
void R_Mesh_PrintMeshBufferStats(bool printeach);
