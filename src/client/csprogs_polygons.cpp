// csprogs_polygons.cpp - the client VM's polygon buffer and its pool.
#include "client/csprogs_polygons.h"

#include <algorithm>
#include <cstring>

#include "core/zone.h"
#include "vm/progsvm.h"

namespace {

// A new array of count elements in the pool with the first used ones of old,
// which is freed.
template <typename T>
T *VM_Polygons_Regrow(mempool_t *pool, T *old, int used, int count, int per)
{
    auto *fresh = static_cast<T *>(Mem_Alloc(pool, nullptr, sizeof(T) * std::size_t(count) * std::size_t(per)));
    if (old) {
        std::copy_n(old, std::size_t(used) * std::size_t(per), fresh);
        Mem_Free(old);
    }
    return fresh;
}

} // namespace

int VM_Polygons_VertexCapacity(int maxtriangles)
{
    return maxtriangles < 21846 ? maxtriangles * 3 : 65536;
}

void VM_Polygons_Resize(prvm_polygons_t *polys)
{
    const int vertices = VM_Polygons_VertexCapacity(polys->max_triangles);
    const int keepv = std::min(polys->num_vertices, vertices);
    const int keept = std::min(polys->num_triangles, polys->max_triangles);
    polys->data_vertex3f = VM_Polygons_Regrow(polys->pool, polys->data_vertex3f, keepv, vertices, 3);
    polys->data_color4f = VM_Polygons_Regrow(polys->pool, polys->data_color4f, keepv, vertices, 4);
    polys->data_texcoord2f = VM_Polygons_Regrow(polys->pool, polys->data_texcoord2f, keepv, vertices, 2);
    polys->data_triangles = VM_Polygons_Regrow(polys->pool, polys->data_triangles, keept, polys->max_triangles, 1);
    polys->data_sortedelement3s =
        VM_Polygons_Regrow(polys->pool, polys->data_sortedelement3s, 0, polys->max_triangles, 3);
    polys->max_vertices = vertices;
}

void VM_Polygons_FreePool(prvm_prog_t *prog)
{
    prvm_polygons_t *polys = prog->polygons;
    if (!polys)
        return;
    mempool_t *pool = polys->pool;
    prog->polygons = nullptr;
    // The record lives in its own pool: one free takes both.
    Mem_FreePool(&pool);
}
