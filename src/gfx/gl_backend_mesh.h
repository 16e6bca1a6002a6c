// gl_backend_mesh.h - GPU buffer objects, the cached buffer bindings, and
// R_Mesh_Draw, the one entry through which indexed triangles are drawn.
#pragma once
#include <cstddef>
#include <cstdint>

// A buffer object; the records live in the backend's record array.
struct r_meshbuffer_t {
    int bufferobject = 0;                  // GL name; 0 until the first upload on a GL path
    std::size_t size = 0;                  // bytes of the last whole upload
    int isindexbuffer = 0;
    int isuniformbuffer = 0;
    int isdynamic = 0;                     // contents replaced often
    int isindex16 = 0;                     // 16-bit elements, else 32-bit
    char name[128] = {};
};

extern int r_meshbuffer_count;             // records in use

// A new buffer holding size bytes of data (null: unspecified contents), or
// none when the device or the gl_vbo setting rules it out.
r_meshbuffer_t *R_Mesh_CreateMeshBuffer(const void *data, std::size_t size, const char *name, bool isindexbuffer,
                                        bool isuniformbuffer, bool isdynamic, bool isindex16);
// Uploads size bytes: the whole buffer, or at offset when partial.
void R_Mesh_UpdateMeshBuffer(r_meshbuffer_t *buffer, const void *data, std::size_t size, bool partial,
                             std::size_t offset);
// Deletes the buffer and releases its record; none does nothing.
void R_Mesh_DestroyMeshBuffer(r_meshbuffer_t *buffer);
// On a GL path, deletes the device buffer of every record in use; the records stay.
void R_Mesh_DeleteMeshBufferObjects();
// Prints the buffers' totals by kind, and each buffer first when printeach is set.
void R_Mesh_PrintMeshBufferStats(bool printeach);

// Cached binds of a buffer name; called only on GL paths.
void GL_BindArrayBuffer(int bufferobject);
void GL_BindElementBuffer(int bufferobject);
void GL_BindUniformBuffer(int bufferobject);

// Draws numtriangles triangles from firsttriangle of the given element arrays
// (each in client memory, in an index buffer at a byte offset, or none) over
// the vertices [firstvertex, firstvertex + numvertices) of the bound arrays.
void R_Mesh_Draw(int firstvertex, int numvertices, int firsttriangle, int numtriangles, const int *element3i,
                 const r_meshbuffer_t *element3i_indexbuffer, int element3i_bufferoffset,
                 const std::uint16_t *element3s, const r_meshbuffer_t *element3s_indexbuffer,
                 int element3s_bufferoffset);
