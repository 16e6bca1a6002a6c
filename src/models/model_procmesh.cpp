// model_procmesh.cpp - the draw order by material and the procedural mesh. The
// mesh keeps its arrays across frames and only resets counts.
#include "models/model_procmesh.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/zone.h"
#include "gfx/gl_textures.h"
#include "models/model_mesh.h"
#include "models/model_shared.h"
#include "render/gl_rsurf.h"
#include "render/r_lightinfo.h"

// Orders surfaces by material and builds a mesh that is refilled each frame.
// Mod_SortSurfacesByMaterial does a counting sort over a model's texture array, while the
// procedural mesh groups its surfaces by texture pointer when it is finalized. Between a reset and
// a finalize, callers add surfaces, vertices and triangles to arrays that grow when full. A
// surface owns one unbroken run of vertices and triangles, so pieces must go to the surface added
// last. A hash table lets equal vertices of one surface share an index.
void Mod_SortSurfacesByMaterial(model_t *mod)
{
    if (!mod->sortedmodelsurfaces)
        mod->sortedmodelsurfaces =
            static_cast<int *>(Mem_Alloc(loadmodel->mempool, nullptr, sizeof(int) * std::size_t(mod->nummodelsurfaces)));
    const std::size_t materials = std::size_t(std::max(mod->num_textures, 1));
    // The counts are raised from zero below without being cleared here, so this relies on zeroed
    // memory from Mem_Alloc.
    auto *counts = static_cast<int *>(Mem_Alloc(temp_pool, nullptr, sizeof(int) * materials));
    auto *starts = static_cast<int *>(Mem_Alloc(temp_pool, nullptr, sizeof(int) * materials));
    const model_surface_t *surfaces = mod->data_surfaces + mod->firstmodelsurface;
    for (int i = 0; i < mod->nummodelsurfaces; i++)
        counts[surfaces[i].texture - mod->data_textures]++;
    // Counts of 2, 0 and 1 give starts of 0, 2 and 2, so an empty material takes no room.
    for (int m = 0, position = 0; m < mod->num_textures; m++) {
        starts[m] = position;
        position += counts[m];
    }
    // Each start moves on as its slot is filled, which keeps surface order within a material. The
    // stored numbers count from the start of data_surfaces, hence the added firstmodelsurface.
    for (int i = 0; i < mod->nummodelsurfaces; i++)
        mod->sortedmodelsurfaces[starts[surfaces[i].texture - mod->data_textures]++] = mod->firstmodelsurface + i;
    Mem_Free(starts);
    Mem_Free(counts);
}

// Overwrites the whole record without freeing anything, so a mesh that still holds pools needs
// Mod_Mesh_Release first.
void Mod_Mesh_Create(model_t *mod, const char *name)
{
    *mod = model_t{};
    std::snprintf(mod->name, sizeof(mod->name), "%s", name);
    mod->mempool = Mem_AllocPool(mod->name, 0, nullptr);
    mod->texturepool = R_AllocTexturePool();
    R_Mod_SetSurfaceSlots(mod);
    mod->GetLightInfo = R_GetLightInfo;
}

// Zeroes the counts but leaves capacities and arrays, so later frames refill the same memory.
// Surface pointers and vertex indices from the previous frame mean nothing afterwards.
void Mod_Mesh_Reset(model_t *mod)
{
    model_mesh_t &mesh = mod->surfmesh;
    mod->num_surfaces = 0;
    mesh.num_vertices = 0;
    mesh.num_triangles = 0;
    // Index 0 is a real vertex, so -1 marks an empty slot.
    std::fill_n(mesh.data_vertexhash, mesh.num_vertexhashsize, -1);
    mod->DrawSky = nullptr;
    mod->DrawAddWaterPlanes = nullptr;
}

// Capacities of 128 and below jump to 256, larger ones double.
static int Mod_Mesh_GrownCapacity(int capacity)
{
    // Starting from 0 the sizes run 256, 512, 1024. Powers of two matter because the vertex hash,
    // four times as large, wraps with a bit mask.
    return capacity <= 128 ? 256 : capacity * 2;
}

// The array may move, so pointers into it must be fetched again after a resize.
template <typename T> static void Mod_Mesh_Resize(mempool_t *pool, T **array, int count, int perelement)
{
    *array = static_cast<T *>(Mem_Alloc(pool, *array, sizeof(T) * std::size_t(count) * perelement));
}

// Reuses just the last surface: materials A, B, A make three surfaces, which
// Mod_Mesh_MakeDrawOrder later puts in order. The returned pointer can go stale at a later call
// that grows the array.
model_surface_t *Mod_Mesh_AddSurface(model_t *mod, texture_t *tex)
{
    if (mod->num_surfaces && mod->data_surfaces[mod->num_surfaces - 1].texture == tex)
        return &mod->data_surfaces[mod->num_surfaces - 1];
    if (mod->num_surfaces == mod->max_surfaces) {
        mod->max_surfaces = mod->max_surfaces < 65 ? 128 : mod->max_surfaces * 2;
        Mod_Mesh_Resize(mod->mempool, &mod->data_surfaces, mod->max_surfaces, 1);
        Mod_Mesh_Resize(mod->mempool, &mod->sortedmodelsurfaces, mod->max_surfaces, 1);
    }
    model_surface_t *surf = &mod->data_surfaces[mod->num_surfaces++];
    *surf = {};
    surf->texture = tex;
    surf->num_firsttriangle = mod->surfmesh.num_triangles;
    surf->num_firstvertex = mod->surfmesh.num_vertices;
    if (tex->basematerialflags & MATERIALFLAG_SKY)
        mod->DrawSky = R_Model_DrawSky;
    if (tex->basematerialflags &
        (MATERIALFLAG_WATERSHADER | MATERIALFLAG_REFRACTION | MATERIALFLAG_REFLECTION | MATERIALFLAG_CAMERA))
        mod->DrawAddWaterPlanes = R_Model_AddWaterPlanes;
    return surf;
}

// Keys outside the int range (huge or not-a-number coordinates) would be
// undefined to convert; they share slot 0.
static int Mod_Mesh_HashKey(const float *position, const float *normal)
{
    // Position (1, 2, 3) with normal (0, 0, 1) gives 2003 + 8002 + 23757 + 17 = 33779, which is
    // slot 1011 in a table of 1024. Texture coordinates and colour are left out, so vertices that
    // differ only there start at the same slot.
    const float key = 2003 * position[0] + 4001 * position[1] + 7919 * position[2] + 4097 * normal[0] +
                      257 * normal[1] + 17 * normal[2];
    return key > -2147483648.0f && key < 2147483648.0f ? int(key) : 0;
}

// The slot an index goes into: the first empty one from its key onwards.
static int *Mod_Mesh_EmptySlot(model_mesh_t &mesh, int key)
{
    const int mask = mesh.num_vertexhashsize - 1;
    // A negative key still lands inside the table: -1 & 1023 is 1023.
    int slot = key & mask;
    // The search ends because the table has four slots per possible vertex, so some are empty.
    while (mesh.data_vertexhash[slot] >= 0)
        slot = (slot + 1) & mask;
    return &mesh.data_vertexhash[slot];
}

static void Mod_Mesh_GrowVertices(model_t *mod, const model_surface_t *surf)
{
    model_mesh_t &mesh = mod->surfmesh;
    mesh.max_vertices = Mod_Mesh_GrownCapacity(mesh.max_vertices);
    mempool_t *pool = mod->mempool;
    Mod_Mesh_Resize(pool, &mesh.data_vertex3f, mesh.max_vertices, 3);
    Mod_Mesh_Resize(pool, &mesh.data_svector3f, mesh.max_vertices, 3);
    Mod_Mesh_Resize(pool, &mesh.data_tvector3f, mesh.max_vertices, 3);
    Mod_Mesh_Resize(pool, &mesh.data_normal3f, mesh.max_vertices, 3);
    Mod_Mesh_Resize(pool, &mesh.data_texcoordtexture2f, mesh.max_vertices, 2);
    Mod_Mesh_Resize(pool, &mesh.data_texcoordlightmap2f, mesh.max_vertices, 2);
    Mod_Mesh_Resize(pool, &mesh.data_lightmapcolor4f, mesh.max_vertices, 4);
    mesh.num_vertexhashsize = mesh.max_vertices * 4;
    Mod_Mesh_Resize(pool, &mesh.data_vertexhash, mesh.num_vertexhashsize, 1);
    // A larger table means another mask, so old slot positions no longer match their keys and the
    // table is refilled from scratch.
    std::fill_n(mesh.data_vertexhash, mesh.num_vertexhashsize, -1);
    // Earlier surfaces never share vertices, so only this one's go back in.
    for (int i = surf->num_firstvertex; i < mesh.num_vertices; i++)
        *Mod_Mesh_EmptySlot(mesh, Mod_Mesh_HashKey(mesh.data_vertex3f + 3 * i, mesh.data_normal3f + 3 * i)) = i;
}

// Exact comparison with no tolerance. A not-a-number value equals nothing, so a vertex holding one
// is appended each time.
static bool Mod_Mesh_Equal(const float *stored, const float *given, int count)
{
    for (int i = 0; i < count; i++)
        if (stored[i] != given[i])
            return false;
    return true;
}

// Walks the hash table from the vertex's key until it meets an equal vertex or an empty slot,
// where the new index is then stored.
int Mod_Mesh_IndexForVertex(model_t *mod, model_surface_t *surf, float x, float y, float z, float nx, float ny,
                            float nz, float s, float t, float u, float v, float r, float g, float b, float a)
{
    model_mesh_t &mesh = mod->surfmesh;
    // Growing comes before the slot is worked out, because it changes the table size and may move
    // the arrays.
    if (mesh.num_vertices == mesh.max_vertices)
        Mod_Mesh_GrowVertices(mod, surf);
    const float position[3] = {x, y, z}, normal[3] = {nx, ny, nz}, texcoord[2] = {s, t}, lightmap[2] = {u, v},
                color[4] = {r, g, b, a};
    const int mask = mesh.num_vertexhashsize - 1;
    int slot = Mod_Mesh_HashKey(position, normal) & mask;
    for (; mesh.data_vertexhash[slot] >= 0; slot = (slot + 1) & mask) {
        const int i = mesh.data_vertexhash[slot];
        // Vertices of earlier surfaces sit in the same table and are passed over even when equal.
        if (i >= surf->num_firstvertex && Mod_Mesh_Equal(mesh.data_vertex3f + 3 * i, position, 3) &&
            Mod_Mesh_Equal(mesh.data_normal3f + 3 * i, normal, 3) &&
            Mod_Mesh_Equal(mesh.data_texcoordtexture2f + 2 * i, texcoord, 2) &&
            Mod_Mesh_Equal(mesh.data_texcoordlightmap2f + 2 * i, lightmap, 2) &&
            Mod_Mesh_Equal(mesh.data_lightmapcolor4f + 4 * i, color, 4))
            return i;
    }
    const int index = mesh.num_vertices++;
    // The first vertex sets the bounds and later ones widen them, so this has to run before
    // num_vertices is raised below.
    for (int k = 0; k < 3; k++) {
        surf->mins[k] = surf->num_vertices ? std::min(surf->mins[k], position[k]) : position[k];
        surf->maxs[k] = surf->num_vertices ? std::max(surf->maxs[k], position[k]) : position[k];
    }
    surf->num_vertices = mesh.num_vertices - surf->num_firstvertex;
    mesh.data_vertexhash[slot] = index;
    std::memcpy(mesh.data_vertex3f + 3 * index, position, sizeof(position));
    std::memcpy(mesh.data_normal3f + 3 * index, normal, sizeof(normal));
    std::memcpy(mesh.data_texcoordtexture2f + 2 * index, texcoord, sizeof(texcoord));
    std::memcpy(mesh.data_texcoordlightmap2f + 2 * index, lightmap, sizeof(lightmap));
    std::memcpy(mesh.data_lightmapcolor4f + 4 * index, color, sizeof(color));
    return index;
}

// The three indices count across the whole mesh, as Mod_Mesh_IndexForVertex returns them, not from
// the surface's first vertex.
void Mod_Mesh_AddTriangle(model_t *mod, model_surface_t *surf, int e0, int e1, int e2)
{
    model_mesh_t &mesh = mod->surfmesh;
    if (mesh.num_triangles == mesh.max_triangles) {
        mesh.max_triangles = Mod_Mesh_GrownCapacity(mesh.max_triangles);
        Mod_Mesh_Resize(mod->mempool, &mesh.data_element3i, mesh.max_triangles, 3);
        Mod_Mesh_Resize(mod->mempool, &mesh.data_element3s, mesh.max_triangles, 3);
    }
    const int elements[3] = {e0, e1, e2};
    for (int k = 0; k < 3; k++) {
        mesh.data_element3i[3 * mesh.num_triangles + k] = elements[k];
        // Keeps the low 16 bits, so this copy matches the int array only for indices up to 65535.
        mesh.data_element3s[3 * mesh.num_triangles + k] = std::uint16_t(elements[k]);
    }
    mesh.num_triangles++;
    surf->num_triangles++;
}

static void Mod_Mesh_SetVector(float *out, float x, float y, float z)
{
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

void Mod_Mesh_ComputeBounds(model_t *mod)
{
    const model_mesh_t &mesh = mod->surfmesh;
    if (!mesh.num_vertices) {
        for (float *bound : {mod->normalmins, mod->normalmaxs, mod->yawmins, mod->yawmaxs, mod->rotatedmins,
                             mod->rotatedmaxs})
            Mod_Mesh_SetVector(bound, 0, 0, 0);
        mod->radius = mod->radius2 = 0;
        return;
    }
    for (int k = 0; k < 3; k++)
        mod->normalmins[k] = mod->normalmaxs[k] = mesh.data_vertex3f[k];
    for (int i = 1; i < mesh.num_vertices; i++) {
        for (int k = 0; k < 3; k++) {
            mod->normalmins[k] = std::min(mod->normalmins[k], mesh.data_vertex3f[3 * i + k]);
            mod->normalmaxs[k] = std::max(mod->normalmaxs[k], mesh.data_vertex3f[3 * i + k]);
        }
    }
    float m[3];
    // The farther side of each axis, squared. Bounds of (-3, -4, 0) to (1, 2, 12) give 9, 16 and
    // 144, so ry is 5 and the radius 13.
    for (int k = 0; k < 3; k++)
        m[k] = std::max(mod->normalmins[k] * mod->normalmins[k], mod->normalmaxs[k] * mod->normalmaxs[k]);
    const float ry = std::sqrt(m[0] + m[1]);
    // Turning about z leaves heights alone, so the z range is kept as it is.
    Mod_Mesh_SetVector(mod->yawmins, -ry, -ry, mod->normalmins[2]);
    Mod_Mesh_SetVector(mod->yawmaxs, ry, ry, mod->normalmaxs[2]);
    mod->radius2 = m[0] + m[1] + m[2];
    mod->radius = std::sqrt(mod->radius2);
    Mod_Mesh_SetVector(mod->rotatedmins, -mod->radius, -mod->radius, -mod->radius);
    Mod_Mesh_SetVector(mod->rotatedmaxs, mod->radius, mod->radius, mod->radius);
}

// Surfaces grouped by material in order of first appearance.
static void Mod_Mesh_MakeDrawOrder(model_t *mod)
{
    for (int j = 0; j < mod->num_surfaces; j++)
        mod->data_surfaces[j].included = 0;
    mod->nummodelsurfaces = 0;
    for (int j = 0; j < mod->num_surfaces; j++) {
        if (mod->data_surfaces[j].included)
            continue;
        const texture_t *tex = mod->data_surfaces[j].texture;
        for (int k = j; k < mod->num_surfaces; k++) {
            model_surface_t &surf = mod->data_surfaces[k];
            if (!surf.included && surf.texture == tex) {
                surf.included = 1;
                // For materials A, B, A the order becomes 0, 2, 1.
                mod->sortedmodelsurfaces[mod->nummodelsurfaces++] = k;
            }
        }
    }
}

// Runs once all triangles are in, because bounds, order and texture vectors are worked out from
// the finished arrays.
void Mod_Mesh_Finalize(model_t *mod)
{
    Mod_Mesh_ComputeBounds(mod);
    Mod_Mesh_MakeDrawOrder(mod);
    const model_mesh_t &mesh = mod->surfmesh;
    Mod_BuildTextureVectors(0, mesh.num_vertices, mesh.num_triangles, mesh.data_vertex3f,
                            mesh.data_texcoordtexture2f, mesh.data_normal3f, mesh.data_element3i,
                            mesh.data_svector3f, mesh.data_tvector3f, true);
}

void Mod_Mesh_Release(model_t *mod)
{
    if (!mod->mempool && !mod->texturepool)
        return;
    if (mod->texturepool)
        R_FreeTexturePool(&mod->texturepool);
    if (mod->mempool)
        Mem_FreePool(&mod->mempool);
    // The name is set aside because clearing the record would wipe it.
    char name[sizeof(mod->name)];
    std::memcpy(name, mod->name, sizeof(name));
    *mod = model_t{};
    std::memcpy(mod->name, name, sizeof(name));
}
