// gl_backend_arrays.h - the vertex arrays: the position, colour and
// texture-coordinate bindings, cached like all device state, and the
// preparation of vertices in the engine's fixed layouts for every path.
#pragma once
#include <cstddef>

struct r_meshbuffer_t;

// The generic vertex handed to the device, 36 bytes.
struct r_vertexgeneric_t {
    float vertex3f[3];
    float color4f[4];
    float texcoord2f[2];
};
static_assert(sizeof(r_vertexgeneric_t) == 36);

// The mesh vertex handed to the device, 88 bytes.
struct r_vertexmesh_t {
    float vertex3f[3];
    float color4f[4];
    float texcoordtexture2f[2];
    float texcoordlightmap2f[2];
    float svector3f[3];
    float tvector3f[3];
    float normal3f[3];
    unsigned char skeletalindex4ub[4];
    unsigned char skeletalweight4ub[4];    // 255 = 1.0
};
static_assert(sizeof(r_vertexmesh_t) == 88);

// Each binds one array (a client pointer, or offset bytes into buffer when a
// buffer is given); a colour or texture-coordinate array with no pointer is
// turned off. gltype may carry GL_TYPE_UNNORMALIZED.
void R_Mesh_VertexPointer(int components, int gltype, std::size_t stride, const void *pointer,
                          const r_meshbuffer_t *buffer, std::size_t bufferoffset);
void R_Mesh_ColorPointer(int components, int gltype, std::size_t stride, const void *pointer,
                         const r_meshbuffer_t *buffer, std::size_t bufferoffset);
void R_Mesh_TexCoordPointer(int unit, int components, int gltype, std::size_t stride, const void *pointer,
                            const r_meshbuffer_t *buffer, std::size_t bufferoffset);

// Bind every array the path needs for vertices of a fixed layout; buffer (or
// none) is a static buffer holding the same data at byte offset.
void R_Mesh_PrepareVertices_Vertex3f(int numvertices, const float *vertex3f, const r_meshbuffer_t *buffer,
                                     int bufferoffset);
void R_Mesh_PrepareVertices_Generic(int numvertices, const r_vertexgeneric_t *vertex, const r_meshbuffer_t *buffer,
                                    int bufferoffset);
void R_Mesh_PrepareVertices_Mesh(int numvertices, const r_vertexmesh_t *vertex, const r_meshbuffer_t *buffer,
                                 int bufferoffset);
void R_Mesh_PrepareVertices_Generic_Arrays(int numvertices, const float *vertex3f, const float *color4f,
                                           const float *texcoord2f);
void R_Mesh_PrepareVertices_Mesh_Arrays(int numvertices, const float *vertex3f, const float *svector3f,
                                        const float *tvector3f, const float *normal3f, const float *color4f,
                                        const float *texcoordtexture2f, const float *texcoordlightmap2f);

// Scratch room for numvertices vertices for the caller to fill; the End calls
// prepare them and return true.
r_vertexgeneric_t *R_Mesh_BeginGenericVertices(int numvertices);
bool R_Mesh_EndGenericVertices();
r_vertexmesh_t *R_Mesh_BeginMeshVertices(int numvertices);
bool R_Mesh_EndMeshVertices();
