// gl_backend.h - the graphics back end. Today its mesh buffers are records
// holding a copy of their data, and its checking variables; nothing is drawn.
#pragma once
#include <cstddef>

struct cvar_t;

// A GPU buffer object: today its data is kept in memory.
struct r_meshbuffer_t {
    char name[128] = {};
    int isindexbuffer = 0;
    int isuniformbuffer = 0;
    int isdynamic = 0;
    int isindex16 = 0;                     // 16-bit indices, else 32-bit
    std::size_t size = 0;                  // bytes
    unsigned char *data = nullptr;         // copy of the uploaded bytes
    r_meshbuffer_t *next = nullptr;        // in the list of all buffers
};

// Registered when the back end starts; -developer3 sets them before that.
extern cvar_t gl_paranoid;
extern cvar_t gl_printcheckerror;
extern int r_meshbuffer_count;             // buffers alive

// Registers the back end's checking variables.
void GL_Backend_Init();
// A buffer holding a copy of data (size bytes; null data gives zeros); none on
// a dedicated server, which has no back end.
r_meshbuffer_t *R_Mesh_CreateMeshBuffer(const void *data, std::size_t size, const char *name, bool isindexbuffer,
                                        bool isuniformbuffer, bool isdynamic, bool isindex16);
// Frees the buffer and its record; null does nothing.
void R_Mesh_DestroyMeshBuffer(r_meshbuffer_t *buffer);
// Prints the memory mesh buffers take, each buffer when printeach is set;
// nothing is uploaded yet, so there is nothing to print.
void R_Mesh_PrintMeshBufferStats(bool printeach);
