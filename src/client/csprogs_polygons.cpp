// csprogs_polygons.cpp - the client VM's polygon buffer and its pool.
#include "client/csprogs_polygons.h"

#include <algorithm>
#include <cstring>

#include "core/matrixlib.h"
#include "core/zone.h"
#include "gfx/draw.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "render/r_matrix.h"
#include "render/r_meshqueue.h"
#include "render/r_shader_generic.h"
#include "vm/progsvm.h"

namespace {

// A new array of count elements in the pool with the first used ones of old,
// which is freed.
template <typename T>
T *VM_Polygons_Regrow(mempool_t *pool, T *old, int used, int count, int per)
{
    // The sizes are multiplied as size_t, so that large counts do not overflow an int. The caller
    // must keep used at or below count, or the copy would run past the new array.
    auto *fresh = static_cast<T *>(Mem_Alloc(pool, nullptr, sizeof(T) * std::size_t(count) * std::size_t(per)));
    if (old) {
        std::copy_n(old, std::size_t(used) * std::size_t(per), fresh);
        Mem_Free(old);
    }
    return fresh;
}

// hasalpha is not compared; a run is drawn with that of its first triangle.
bool VM_Polygons_SameRun(const prvm_polygon_triangle_t &a, const prvm_polygon_triangle_t &b)
{
    return a.texture == b.texture && a.drawflag == b.drawflag;
}

// Draws the listed triangles (sorted by the queue) in world space: each run
// of consecutive ones that share texture and draw flag is one draw call.
void VM_Polygons_DrawQueued(const void *entity, const rt_light_t *, int count, const int *surfaces)
{
    // The queue hands back what CL_VM_AddPolygonsToMeshQueue gave it: the polygon record as entity
    // and triangle numbers as surfaces.
    const auto *polys = static_cast<const prvm_polygons_t *>(entity);
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    R_SetEntityMatrix(&identity);
    GL_CullFace(0);
    GL_DepthTest(1);
    GL_DepthRange(0, 1);
    R_Mesh_PrepareVertices_Generic_Arrays(polys->num_vertices, polys->data_vertex3f, polys->data_color4f,
                                          polys->data_texcoord2f);
    // Only neighbours are joined, because the sorted order must survive. Textures A A B A give
    // three draws, of 2, 1 and 1 triangles.
    for (int first = 0; first < count;) {
        const prvm_polygon_triangle_t &run = polys->data_triangles[surfaces[first]];
        int used = 0;
        for (; first + used < count; used++) {
            const prvm_polygon_triangle_t &t = polys->data_triangles[surfaces[first + used]];
            if (!VM_Polygons_SameRun(t, run))
                break;
            // Each run refills the index array from its start; with max_triangles * 3 entries it
            // has room even when all triangles form one run.
            std::copy_n(t.elements, 3, polys->data_sortedelement3s + std::size_t(used) * 3);
        }
        DrawQ_ProcessDrawFlag(run.drawflag, run.hasalpha != 0);
        R_SetupShader_Generic(run.texture, nullptr, GL_MODULATE, 1, false, false, false);
        R_Mesh_Draw(0, polys->num_vertices, 0, used, nullptr, nullptr, 0, polys->data_sortedelement3s, nullptr, 0);
        first += used;
    }
}

} // namespace

// 21845 triangles need 65535 vertices, which 16-bit indices can still address; 21846 would need
// 65538, so from there on the capacity stays at 65536.
int VM_Polygons_VertexCapacity(int maxtriangles)
{
    return maxtriangles < 21846 ? maxtriangles * 3 : 65536;
}

void VM_Polygons_Resize(prvm_polygons_t *polys)
{
    // The caller sets max_triangles first. The minimums below cut off what no longer fits when the
    // buffer shrinks.
    const int vertices = VM_Polygons_VertexCapacity(polys->max_triangles);
    const int keepv = std::min(polys->num_vertices, vertices);
    const int keept = std::min(polys->num_triangles, polys->max_triangles);
    polys->data_vertex3f = VM_Polygons_Regrow(polys->pool, polys->data_vertex3f, keepv, vertices, 3);
    polys->data_color4f = VM_Polygons_Regrow(polys->pool, polys->data_color4f, keepv, vertices, 4);
    polys->data_texcoord2f = VM_Polygons_Regrow(polys->pool, polys->data_texcoord2f, keepv, vertices, 2);
    polys->data_triangles = VM_Polygons_Regrow(polys->pool, polys->data_triangles, keept, polys->max_triangles, 1);
    // Nothing is kept, as drawing rebuilds these indices for every run.
    polys->data_sortedelement3s =
        VM_Polygons_Regrow(polys->pool, polys->data_sortedelement3s, 0, polys->max_triangles, 3);
    polys->max_vertices = vertices;
}

void VM_Polygons_FreePool(prvm_prog_t *prog)
{
    prvm_polygons_t *polys = prog->polygons;
    if (!polys)
        return;
    // Copied out, since polys itself is gone once the pool is freed.
    mempool_t *pool = polys->pool;
    prog->polygons = nullptr;
    // The record lives in its own pool: one free takes both.
    Mem_FreePool(&pool);
}

void CL_VM_AddPolygonsToMeshQueue(prvm_polygons_t *polys)
{
    // Every triangle is queued on its own with its centre as the sorting point: corners at x 0, 3
    // and 6 give 3. The queue holds only the record and the index i, so the arrays must stay in
    // place until it has been drawn.
    for (int i = 0; i < polys->num_triangles; i++) {
        const std::uint16_t *e = polys->data_triangles[i].elements;
        float center[3] = {};
        for (int v = 0; v < 3; v++)
            for (int k = 0; k < 3; k++)
                center[k] += polys->data_vertex3f[e[v] * 3 + k] * (1.0f / 3);
        MeshQueue_QueueTransparentDraw(1, center, VM_Polygons_DrawQueued, polys, i, nullptr);
    }
}
