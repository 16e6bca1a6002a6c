// csprogs_polygons.h - the polygon buffer that the client VM's polygon
// builtins fill: vertices and triangles in a pool of their own.
#pragma once
#include <cstdint>

struct mempool_t;
struct prvm_prog_t;
struct rtexture_t;

constexpr int VM_POLYGON_MAXVERTICES = 64;    // of one polygon being built

struct prvm_polygon_triangle_t {
    rtexture_t *texture = nullptr;
    int drawflag = 0;
    int hasalpha = 0;
    std::uint16_t elements[3] = {};
};

struct prvm_polygons_t {
    mempool_t *pool = nullptr;             // "VMPOLY"
    int initialized = 0;
    int max_vertices = 0;
    int num_vertices = 0;
    float *data_vertex3f = nullptr;
    float *data_color4f = nullptr;
    float *data_texcoord2f = nullptr;
    int max_triangles = 0;
    int num_triangles = 0;
    prvm_polygon_triangle_t *data_triangles = nullptr;
    std::uint16_t *data_sortedelement3s = nullptr;
    // The polygon being built, between PolygonBegin and PolygonEnd.
    int begin_active = 0;
    int begin_draw2d = 0;
    rtexture_t *begin_texture = nullptr;
    int begin_drawflag = 0;                // 0..255
    int begin_vertices = 0;                // at most VM_POLYGON_MAXVERTICES
    float begin_vertex[VM_POLYGON_MAXVERTICES][3] = {};
    float begin_color[VM_POLYGON_MAXVERTICES][4] = {};
    float begin_texcoord[VM_POLYGON_MAXVERTICES][2] = {};
    int begin_texture_hasalpha = 0;
};

// Vertex indices are 16 bits: three vertices per triangle, at most 65536.
int VM_Polygons_VertexCapacity(int maxtriangles);
// Reallocates the arrays to max_triangles (and the vertex capacity it gives),
// keeping the vertices and triangles in use.
void VM_Polygons_Resize(prvm_polygons_t *polys);
// Frees the polygon pool of the VM when it exists.
void VM_Polygons_FreePool(prvm_prog_t *prog);
