// model_mesh.cpp - mesh arrays, element checks, triangle neighbours, normals
// and tangents for the model loaders.
#include "models/model_mesh.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "client/cl_main.h"
#include "core/console.h"
#include "core/mathlib.h"
#include "core/zone.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_mesh.h"
#include "models/model_shared.h"
#include "world/collision.h"

// Takes the next count elements of T from the block.
template <typename T> static T *Mod_Mesh_Take(unsigned char **cursor, std::size_t count)
{
    // Nothing is checked or aligned here. Callers must size the block for all they take and order
    // the arrays so that each starts on a suitable boundary.
    T *p = reinterpret_cast<T *>(*cursor);
    *cursor += count * sizeof(T);
    return p;
}

// Places all the arrays in one block and points loadmodel's surface mesh at them, so they share
// one allocation and must not be freed one by one. Pointers of arrays that were not requested are
// left as they were.
void Mod_AllocMeshArrays(mempool_t *pool, int numvertices, int numtriangles, bool lightmapoffsets,
                         bool vertexcolors, bool neighbors)
{
    const std::size_t nv = std::size_t(numvertices), nt = std::size_t(numtriangles);
    // Up to 65536 vertices the highest index is 65535, which still fits in 16 bits.
    const bool shortelements = numvertices <= 65536;
    // Sixteen floats per vertex are four vectors of 3 and two coordinate pairs; colours add 4. For
    // 4 vertices and 2 triangles without options: 12 + 4 x (64 + 6) = 292 bytes. This sum must
    // match the takes below.
    const std::size_t size = (shortelements ? nt * 6 : 0) +
                             4 * (nv * (vertexcolors ? 20 : 16) + (lightmapoffsets ? nv : 0) +
                                  nt * (neighbors ? 6 : 3));
    auto *cursor = static_cast<unsigned char *>(Mem_Alloc(pool, nullptr, size));
    model_mesh_t &mesh = loadmodel->surfmesh;
    mesh.num_vertices = numvertices;
    mesh.num_triangles = numtriangles;
    if (numvertices) {
        mesh.data_vertex3f = Mod_Mesh_Take<float>(&cursor, nv * 3);
        mesh.data_svector3f = Mod_Mesh_Take<float>(&cursor, nv * 3);
        mesh.data_tvector3f = Mod_Mesh_Take<float>(&cursor, nv * 3);
        mesh.data_normal3f = Mod_Mesh_Take<float>(&cursor, nv * 3);
        mesh.data_texcoordtexture2f = Mod_Mesh_Take<float>(&cursor, nv * 2);
        mesh.data_texcoordlightmap2f = Mod_Mesh_Take<float>(&cursor, nv * 2);
        if (vertexcolors)
            mesh.data_lightmapcolor4f = Mod_Mesh_Take<float>(&cursor, nv * 4);
        if (lightmapoffsets)
            mesh.data_lightmapoffsets = Mod_Mesh_Take<int>(&cursor, nv);
    }
    if (numtriangles) {
        // The 16-bit elements are taken last, so that an odd number of them cannot misalign a
        // 4-byte array.
        mesh.data_element3i = Mod_Mesh_Take<int>(&cursor, nt * 3);
        if (neighbors)
            mesh.data_neighbor3i = Mod_Mesh_Take<int>(&cursor, nt * 3);
        if (shortelements)
            mesh.data_element3s = Mod_Mesh_Take<std::uint16_t>(&cursor, nt * 3);
    }
}

// Repairs indices in place instead of failing: each one outside the range becomes firstvertex, and
// only the first is reported. With firstvertex 0 and 100 vertices, index 100 becomes 0. The
// replacement is itself valid only if numvertices is at least 1, which callers must ensure.
void Mod_ValidateElements(int *elements, int numtriangles, int firstvertex, int numvertices, const char *filename,
                          int fileline)
{
    bool reported = false;
    const int end = firstvertex + numvertices;
    for (int i = 0; i < numtriangles * 3; i++) {
        if (elements[i] >= firstvertex && elements[i] < end)
            continue;
        if (!reported)
            Con_Printf("Mod_ValidateElements: out of bounds elements detected at %s:%d\n", filename, fileline);
        reported = true;
        elements[i] = firstvertex;
    }
}

// --- neighbours --------------------------------------------------------------------------

constexpr int MOD_NEIGHBOR_MINBUCKETS = 8192;

// One directed edge of a triangle, kept with its vertices because different edges can share a
// bucket.
struct mod_edgeentry_t {
    int triangle;
    int first, second;
};

// The edges c-a, a-b, b-c of triangle i, as they are filed.
static void Mod_Mesh_TriangleEdges(const int *elements, int i, int edges[3][2])
{
    // Triangle 5, 6, 7 gives the edges 7-5, 5-6 and 6-7. Both the counting and the filling pass
    // use this function, so they file the same edges.
    const int *e = elements + 3 * i;
    const int order[3][2] = {{e[2], e[0]}, {e[0], e[1]}, {e[1], e[2]}};
    std::memcpy(edges, order, sizeof(order));
}

static int Mod_Mesh_EdgeBucket(int first, int second, int buckets)
{
    // The sum is the same for both directions, so an edge and its reverse meet in one bucket. The
    // mask works only for a power of two: 3 + 9000 = 9003 falls in bucket 811 of 8192.
    return (first + second) & (buckets - 1);
}

// A power of two with about three edges a bucket.
static int Mod_Mesh_EdgeBuckets(int numtriangles)
{
    // Small meshes stay at the minimum; 20000 triangles double it twice, to 32768. Growth stops at
    // 1 << 24, after which the buckets just get fuller.
    int buckets = MOD_NEIGHBOR_MINBUCKETS;
    while (buckets < numtriangles && buckets < (1 << 24))
        buckets *= 2;
    return buckets;
}

// Both directions of an edge share a bucket. The entries of a bucket lie side
// by side (a counting sort by bucket), so that a walk reads memory in order:
// chained entries cost a cache miss each on large meshes. When fewer than
// three entries meet on an edge the candidate is unique, so the walk order
// does not change a result; nor does the number of buckets, so it grows with
// the mesh.
void Mod_FindTriangleNeighbors(int *neighbors, const int *elements, int numtriangles)
{
    if (!numtriangles)
        return;
    const int buckets = Mod_Mesh_EdgeBuckets(numtriangles);
    // One more entry than buckets, so that bucketstart[b + 1] ends bucket b even for the last one.
    // The counting below relies on the entries starting at zero.
    auto *bucketstart =
        static_cast<int *>(Mem_Alloc(temp_pool, nullptr, (std::size_t(buckets) + 1) * sizeof(int)));
    auto *entries = static_cast<mod_edgeentry_t *>(
        Mem_Alloc(temp_pool, nullptr, std::size_t(numtriangles) * 3 * sizeof(mod_edgeentry_t)));
    int edges[3][2];
    // Each edge is counted one place above its bucket, so the running sum leaves every bucket's
    // start in its own place.
    for (int i = 0; i < numtriangles; i++) {
        Mod_Mesh_TriangleEdges(elements, i, edges);
        for (const auto &edge : edges)
            bucketstart[Mod_Mesh_EdgeBucket(edge[0], edge[1], buckets) + 1]++;
    }
    // With 2, 0 and 3 edges in three buckets, the array goes from 0, 2, 0, 3 to 0, 2, 2, 5.
    for (int b = 0; b < buckets; b++)
        bucketstart[b + 1] += bucketstart[b];
    // Filling uses each start as a write position and moves it on by one per edge.
    for (int i = 0; i < numtriangles; i++) {
        Mod_Mesh_TriangleEdges(elements, i, edges);
        for (const auto &edge : edges)
            entries[bucketstart[Mod_Mesh_EdgeBucket(edge[0], edge[1], buckets)]++] = {i, edge[0], edge[1]};
    }
    // Each start has moved to its bucket's end, the next bucket's start.
    for (int b = buckets; b > 0; b--)
        bucketstart[b] = bucketstart[b - 1];
    // In the example above, filling leaves 2, 2, 5, 5, and the shift restores 0, 2, 2, 5. It runs
    // from the top down so that no value is overwritten before it is copied.
    bucketstart[0] = 0;
    for (int j = 0; j < numtriangles; j++) {
        const int *e = elements + 3 * j;
        // Slot 0 is the edge from corner 0 to 1, slot 1 from 1 to 2, and slot 2 from 2 back to 0.
        for (int slot = 0; slot < 3; slot++) {
            const int x = e[slot], y = e[(slot + 1) % 3], bucket = Mod_Mesh_EdgeBucket(x, y, buckets);
            int candidate = -1, count = 0;
            for (int k = bucketstart[bucket]; k < bucketstart[bucket + 1]; k++) {
                const mod_edgeentry_t &p = entries[k];
                // Neighbours with the same winding run along their shared edge in opposite
                // directions, so only a reversed entry can be the candidate.
                const bool reversed = p.first == y && p.second == x;
                // A triangle that repeats a vertex can hold both directions of an edge; this test
                // keeps it from becoming its own neighbour.
                if (reversed && p.triangle != j)
                    candidate = p.triangle;
                // The count includes the triangle's own entry, so a border edge counts 1 and an
                // ordinary shared edge 2. Entries in the same direction count too, although they
                // give no candidate.
                if (reversed || (p.first == x && p.second == y))
                    count++;
            }
            // An edge where three or more entries meet has no single neighbour and gets -1, as a
            // border does. For triangles 0, 1, 2 and 2, 1, 3, slot 1 of the first is 1, slot 0 of
            // the second is 0, and the other slots are -1.
            neighbors[3 * j + slot] = count < 3 ? candidate : -1;
        }
        CL_KeepaliveMessage(false);
    }
    Mem_Free(entries);
    Mem_Free(bucketstart);
}

// --- normals and tangents ------------------------------------------------------------------

static void Mod_Mesh_Sub(const float *a, const float *b, float *out)
{
    out[0] = a[0] - b[0];
    out[1] = a[1] - b[1];
    out[2] = a[2] - b[2];
}

static void Mod_Mesh_Cross(const float *a, const float *b, float *out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

static float Mod_Mesh_Dot(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

static void Mod_Mesh_AddTo(float *out, const float *v)
{
    out[0] += v[0];
    out[1] += v[1];
    out[2] += v[2];
}

// Clears the sums before triangles add to them. The builders clear and normalize only the given
// vertex range, so their elements should stay within it.
static void Mod_Mesh_ClearRange(float *array3f, int firstvertex, int numvertices)
{
    if (numvertices <= 0)                  // a mesh without vertices may have no arrays
        return;
    std::memset(array3f + 3 * std::size_t(firstvertex), 0, std::size_t(numvertices) * 3 * sizeof(float));
}

// Sums the normals of the triangles around each vertex and normalizes the sum. The vertex numbers
// in elements count from the start of the arrays, not from firstvertex.
void Mod_BuildNormals(int firstvertex, int numvertices, int numtriangles, const float *vertex3f,
                      const int *elements, float *normal3f, bool areaweighting)
{
    Mod_Mesh_ClearRange(normal3f, firstvertex, numvertices);
    for (int i = 0; i < numtriangles; i++) {
        const int *e = elements + 3 * i;
        float ab[3], cb[3], n[3];
        Mod_Mesh_Sub(vertex3f + 3 * e[0], vertex3f + 3 * e[1], ab);
        Mod_Mesh_Sub(vertex3f + 3 * e[2], vertex3f + 3 * e[1], cb);
        // The normal points to the side from which the corners run clockwise: (0,0,0), (0,1,0),
        // (1,0,0) give (0,0,1). Its length is twice the triangle's area.
        Mod_Mesh_Cross(ab, cb, n);
        // Without area weighting each normal is made unit length first, so a small triangle counts
        // as much as a large one.
        if (!areaweighting)
            Vec3_Normalize(n);
        for (int k = 0; k < 3; k++)
            Mod_Mesh_AddTo(normal3f + 3 * e[k], n);
    }
    for (int v = firstvertex; v < firstvertex + numvertices; v++)
        Vec3_Normalize(normal3f + 3 * v);
}

// The tangents of one triangle, facing as its normal does.
static void Mod_Mesh_TriangleTangents(const float *vertex3f, const float *texcoord2f, const int *e, float *s,
                                      float *t)
{
    float e1[3], e2[3];
    Mod_Mesh_Sub(vertex3f + 3 * e[1], vertex3f + 3 * e[0], e1);
    Mod_Mesh_Sub(vertex3f + 3 * e[2], vertex3f + 3 * e[0], e2);
    const float *ta = texcoord2f + 2 * e[0], *tb = texcoord2f + 2 * e[1], *tc = texcoord2f + 2 * e[2];
    const float d1[2] = {tb[0] - ta[0], tb[1] - ta[1]}, d2[2] = {tc[0] - ta[0], tc[1] - ta[1]};
    for (int k = 0; k < 3; k++) {
        // Each combination cancels one texture coordinate, leaving s along the first and t along
        // the second. The sign still depends on the winding of the texture mapping, which the test
        // below settles.
        s[k] = d1[1] * e2[k] - d2[1] * e1[k];
        t[k] = d1[0] * e2[k] - d2[0] * e1[k];
    }
    float st[3], normal[3];
    Mod_Mesh_Cross(s, t, st);
    Mod_Mesh_Cross(e1, e2, normal);
    // Afterwards s points towards a growing first coordinate and t against a growing second one,
    // mirrored mapping or not. For corners (0,0,0), (1,0,0), (0,1,0) whose coordinates equal their
    // x and y, s starts as (-1,0,0) and t as (0,1,0); the dot product is -1, so they become
    // (1,0,0) and (0,-1,0).
    if (Mod_Mesh_Dot(st, normal) < 0) {
        for (int k = 0; k < 3; k++) {
            s[k] = -s[k];
            t[k] = -t[k];
        }
    }
}

// v minus its part along the unit normal n, then unit length.
static void Mod_Mesh_Orthonormalize(float *v, const float *n)
{
    // The subtraction is exact only for a unit normal. For v = (1,0,1) and n = (0,0,1), d is 1 and
    // v becomes (1,0,0).
    const float d = Mod_Mesh_Dot(n, v);
    for (int k = 0; k < 3; k++)
        v[k] -= n[k] * d;
    Vec3_Normalize(v);
}

// Sums the triangle tangents at each vertex, then makes them perpendicular to the vertex normal.
// The normals must therefore be finished and of unit length before this is called, for example by
// Mod_BuildNormals.
void Mod_BuildTextureVectors(int firstvertex, int numvertices, int numtriangles, const float *vertex3f,
                             const float *texcoord2f, const float *normal3f, const int *elements, float *svector3f,
                             float *tvector3f, bool areaweighting)
{
    Mod_Mesh_ClearRange(svector3f, firstvertex, numvertices);
    Mod_Mesh_ClearRange(tvector3f, firstvertex, numvertices);
    for (int i = 0; i < numtriangles; i++) {
        const int *e = elements + 3 * i;
        float s[3], t[3];
        Mod_Mesh_TriangleTangents(vertex3f, texcoord2f, e, s, t);
        // The raw tangents grow with the triangle's size in space and in texture coordinates;
        // normalizing them here gives every triangle equal weight.
        if (!areaweighting) {
            Vec3_Normalize(s);
            Vec3_Normalize(t);
        }
        for (int k = 0; k < 3; k++) {
            Mod_Mesh_AddTo(svector3f + 3 * e[k], s);
            Mod_Mesh_AddTo(tvector3f + 3 * e[k], t);
        }
    }
    // s and t are each made perpendicular to the normal but not to each other, so a skewed texture
    // mapping stays skewed.
    for (int v = firstvertex; v < firstvertex + numvertices; v++) {
        Mod_Mesh_Orthonormalize(svector3f + 3 * v, normal3f + 3 * v);
        Mod_Mesh_Orthonormalize(tvector3f + 3 * v, normal3f + 3 * v);
    }
}

// --- shadow meshes ---------------------------------------------------------------------------

static std::size_t Mod_ShadowMesh_AlignUp(std::size_t offset, std::size_t alignment)
{
    // Works for powers of two only: 13 aligned to 8 is 20 with its low three bits cleared, 16.
    return (offset + alignment - 1) & ~(alignment - 1);
}

// About four vertices of room per bucket: a whole map's mesh welds in short
// chains. Which bucket a position takes never changes which vertex it welds
// to, since the mesh never holds two equal vertices.
static int Mod_ShadowMesh_HashBits(int maxverts)
{
    // Up to 4096 vertices use 1024 buckets; 100000 vertices need 15 bits, or 32768 buckets. The
    // limits of 10 and 24 also keep the shift in Mod_ShadowMesh_HashBucket between 22 and 8.
    int bits = 10;
    while (bits < 24 && (std::int64_t(4) << bits) < maxverts)
        ++bits;
    return bits;
}

// Allocates the header and all its arrays as one block, so freeing the mesh pointer frees
// everything. The capacity is fixed from here on. Only an expandable mesh gets the hash that
// Mod_ShadowMesh_AddVertex needs.
shadowmesh_t *Mod_ShadowMesh_Begin(mempool_t *pool, int maxverts, int maxtriangles, const void *key0,
                                   const void *key1, const void *key2, bool lit, bool neighbors, bool expandable)
{
    CL_KeepaliveMessage(false);
    const std::size_t nv = std::size_t(maxverts), nt = std::size_t(maxtriangles);
    const bool shortelements = maxverts <= 65536;
    // Header, positions, [lit arrays], elements, [neighbours], [hash], [16-bit elements];
    // the hash pointers start on a pointer boundary.
    std::size_t size = sizeof(shadowmesh_t) + nv * 12 + (lit ? nv * 44 : 0) + nt * 12 + (neighbors ? nt * 12 : 0);
    const std::size_t hashoffset = Mod_ShadowMesh_AlignUp(size, alignof(shadowmeshvertexhash_t *));
    const int hashbits = Mod_ShadowMesh_HashBits(maxverts);
    const std::size_t buckets = std::size_t(1) << hashbits;
    // Restarts from the aligned offset so that the padding before the hash is counted. There is
    // one hash entry per vertex, since each new vertex uses exactly one.
    if (expandable)
        size = hashoffset + buckets * sizeof(shadowmeshvertexhash_t *) + nv * sizeof(shadowmeshvertexhash_t);
    if (shortelements)
        size += nt * 6;
    auto *block = static_cast<unsigned char *>(Mem_Alloc(pool, nullptr, size));
    // Constructs the header in the raw block. Pointers of arrays that are not requested are not
    // assigned below, and other functions here test them for null to see what the mesh holds.
    auto *mesh = new (block) shadowmesh_t{};
    unsigned char *cursor = block + sizeof(shadowmesh_t);
    mesh->keys[0] = key0;
    mesh->keys[1] = key1;
    mesh->keys[2] = key2;
    mesh->maxverts = maxverts;
    mesh->maxtriangles = maxtriangles;
    mesh->vertex3f = Mod_Mesh_Take<float>(&cursor, nv * 3);
    if (lit) {
        mesh->svector3f = Mod_Mesh_Take<float>(&cursor, nv * 3);
        mesh->tvector3f = Mod_Mesh_Take<float>(&cursor, nv * 3);
        mesh->normal3f = Mod_Mesh_Take<float>(&cursor, nv * 3);
        mesh->texcoord2f = Mod_Mesh_Take<float>(&cursor, nv * 2);
    }
    mesh->element3i = Mod_Mesh_Take<int>(&cursor, nt * 3);
    if (neighbors)
        mesh->neighbor3i = Mod_Mesh_Take<int>(&cursor, nt * 3);
    if (expandable) {
        // Skips the padding, matching the offset used for the size. The bucket heads are not
        // written here and must start as null, since Mod_ShadowMesh_AddVertex follows them.
        cursor = block + hashoffset;
        mesh->vertexhashtable = Mod_Mesh_Take<shadowmeshvertexhash_t *>(&cursor, buckets);
        mesh->vertexhashbits = hashbits;
        mesh->vertexhashentries = Mod_Mesh_Take<shadowmeshvertexhash_t>(&cursor, nv);
    }
    if (shortelements)
        mesh->element3s = Mod_Mesh_Take<unsigned short>(&cursor, nt * 3);
    return mesh;
}

// The bits of the position mixed; adding 0 makes -0 the +0 it equals.
static std::uint32_t Mod_ShadowMesh_HashBucket(const shadowmesh_t *mesh, const float *v)
{
    std::uint32_t h = 0;
    for (int k = 0; k < 3; k++) {
        std::uint32_t bits;
        const float x = v[k] + 0.0f;
        std::memcpy(&bits, &x, sizeof(bits));
        // Each coordinate is mixed into the result of the one before, so the same three numbers in
        // another order generally give another hash.
        h = (h ^ bits) * 2654435761u;
        h ^= h >> 15;
    }
    // Uses the top bits, where the multiplication has mixed the most. With 10 bits the shift is 22
    // and the bucket lies in 0 to 1023.
    return h >> (32 - mesh->vertexhashbits);
}

// Equality is exact, with no tolerance. Arrays the mesh lacks are not compared, so an unlit mesh
// welds by position alone, while a lit one keeps vertices apart that differ in a normal, tangent
// or texture coordinate.
static bool Mod_ShadowMesh_VertexMatches(const shadowmesh_t *mesh, int i, const shadowmeshvertex_t *v)
{
    for (int k = 0; k < 3; k++)
        if (mesh->vertex3f[3 * i + k] != v->vertex3f[k])
            return false;
    auto at = [i](const float *array, int per) { return array ? array + per * i : nullptr; };
    auto equal = [](const float *stored, const float *given, int count) {
        if (!stored)
            return true;
        for (int k = 0; k < count; k++)
            if (stored[k] != given[k])
                return false;
        return true;
    };
    return equal(at(mesh->svector3f, 3), v->svector3f, 3) && equal(at(mesh->tvector3f, 3), v->tvector3f, 3) &&
           equal(at(mesh->normal3f, 3), v->normal3f, 3) && equal(at(mesh->texcoord2f, 2), v->texcoord2f, 2);
}

// Writes element i of an array, or nothing when the mesh has no such array.
static void Mod_ShadowMesh_Store(float *array, int i, const float *value, int count)
{
    if (array)
        std::memcpy(array + std::size_t(count) * i, value, sizeof(float) * std::size_t(count));
}

// Returns the index of an equal vertex or appends a new one. The mesh must be expandable and have
// room left; nothing is checked here, and Mod_ShadowMesh_AddTriangle makes sure of the room
// beforehand.
int Mod_ShadowMesh_AddVertex(shadowmesh_t *mesh, const shadowmeshvertex_t *vertex)
{
    shadowmeshvertexhash_t **bucket = &mesh->vertexhashtable[Mod_ShadowMesh_HashBucket(mesh, vertex->vertex3f)];
    for (shadowmeshvertexhash_t *h = *bucket; h; h = h->next) {
        // An entry's place in the array is also its vertex number, so the entry stores only the
        // chain link.
        const int i = int(h - mesh->vertexhashentries);
        if (Mod_ShadowMesh_VertexMatches(mesh, i, vertex))
            return i;
    }
    const int index = mesh->numverts++;
    shadowmeshvertexhash_t *entry = &mesh->vertexhashentries[index];
    // The new entry goes to the front of its chain, ahead of older vertices in the same bucket.
    entry->next = *bucket;
    *bucket = entry;
    Mod_ShadowMesh_Store(mesh->vertex3f, index, vertex->vertex3f, 3);
    Mod_ShadowMesh_Store(mesh->svector3f, index, vertex->svector3f, 3);
    Mod_ShadowMesh_Store(mesh->tvector3f, index, vertex->tvector3f, 3);
    Mod_ShadowMesh_Store(mesh->normal3f, index, vertex->normal3f, 3);
    Mod_ShadowMesh_Store(mesh->texcoord2f, index, vertex->texcoord2f, 2);
    return index;
}

// Asks for room for three new vertices even if some would weld. A mesh with 298 of 300 vertices
// therefore refuses any triangle, and the caller goes on to the next mesh.
static bool Mod_ShadowMesh_Takes(const shadowmesh_t *mesh, const void *key0, const void *key1, const void *key2)
{
    return mesh->keys[0] == key0 && mesh->keys[1] == key1 && mesh->keys[2] == key2 &&
           mesh->numverts + 3 <= mesh->maxverts && mesh->numtriangles + 1 <= mesh->maxtriangles;
}

// Adds one triangle to the first mesh in the list that has the same keys and enough room,
// appending a mesh if there is none. Callers keep passing the head of the list.
void Mod_ShadowMesh_AddTriangle(mempool_t *pool, shadowmesh_t *mesh, const void *key0, const void *key1,
                                const void *key2, const shadowmeshvertex_t *vertices)
{
    // A mesh without triangles takes the keys of the first one it gets, whatever keys it was
    // created with.
    if (!mesh->numtriangles) {
        mesh->keys[0] = key0;
        mesh->keys[1] = key1;
        mesh->keys[2] = key2;
    }
    shadowmesh_t *last = mesh;
    for (; mesh && !Mod_ShadowMesh_Takes(mesh, key0, key1, key2); mesh = mesh->next)
        last = mesh;
    if (!mesh) {
        while (last->next)
            last = last->next;
        // The new mesh has the same kinds of arrays as the last one and at least its capacity, but
        // no less than 300 vertices and 100 triangles. It can thus hold the triangle even when the
        // first mesh was made very small.
        mesh = Mod_ShadowMesh_Begin(pool, std::max(last->maxverts, 300), std::max(last->maxtriangles, 100), key0,
                                    key1, key2, last->svector3f != nullptr, last->neighbor3i != nullptr, true);
        last->next = mesh;
    }
    int *element = mesh->element3i + 3 * mesh->numtriangles;
    for (int k = 0; k < 3; k++)
        element[k] = Mod_ShadowMesh_AddVertex(mesh, &vertices[k]);
    // Counted only after the elements are written, since their place comes from the old count.
    mesh->numtriangles++;
}

// A null array leaves the output as it was, so callers may leave out attributes that the mesh does
// not store.
static void Mod_ShadowMesh_Read(const float *array, int index, int count, float *out)
{
    if (array)
        std::memcpy(out, array + std::size_t(count) * index, sizeof(float) * std::size_t(count));
}

// Gathers each corner's attributes from separate arrays and adds the triangles one at a time.
// Vertices are welded on the way, so source indices are not kept.
void Mod_ShadowMesh_AddMesh(mempool_t *pool, shadowmesh_t *mesh, const void *key0, const void *key1,
                            const void *key2, const float *vertex3f, const float *svector3f, const float *tvector3f,
                            const float *normal3f, const float *texcoord2f, int numtris, const int *element3i)
{
    for (int i = 0; i < numtris; i++) {
        shadowmeshvertex_t vertices[3];
        for (int k = 0; k < 3; k++) {
            const int e = element3i[3 * i + k];
            Mod_ShadowMesh_Read(vertex3f, e, 3, vertices[k].vertex3f);
            Mod_ShadowMesh_Read(svector3f, e, 3, vertices[k].svector3f);
            Mod_ShadowMesh_Read(tvector3f, e, 3, vertices[k].tvector3f);
            Mod_ShadowMesh_Read(normal3f, e, 3, vertices[k].normal3f);
            Mod_ShadowMesh_Read(texcoord2f, e, 2, vertices[k].texcoord2f);
        }
        Mod_ShadowMesh_AddTriangle(pool, mesh, key0, key1, key2, vertices);
    }
    CL_KeepaliveMessage(false);
}

// Copies only when both sides have the array, which lets the copy hold fewer attributes than its
// source.
static void Mod_ShadowMesh_CopyArray(float *out, const float *in, int count)
{
    if (out && in)
        std::memcpy(out, in, sizeof(float) * std::size_t(count));
}

// Copies a mesh into a block sized to what it really uses. The copy has no vertex hash, so nothing
// can be added to it. Its 16-bit elements, if it has room for them, are left for
// Mod_ShadowMesh_Finish to fill.
shadowmesh_t *Mod_ShadowMesh_CopyCompact(mempool_t *pool, const shadowmesh_t *mesh, bool lit, bool neighbors)
{
    // Whether there are 16-bit elements is decided again from the used vertex count. A mesh begun
    // with room for 90000 vertices that welded down to 20000 gets them here.
    shadowmesh_t *copy = Mod_ShadowMesh_Begin(pool, mesh->numverts, mesh->numtriangles, mesh->keys[0], mesh->keys[1],
                                              mesh->keys[2], lit, neighbors, false);
    copy->numverts = mesh->numverts;
    copy->numtriangles = mesh->numtriangles;
    std::memcpy(copy->sideoffsets, mesh->sideoffsets, sizeof(copy->sideoffsets));
    std::memcpy(copy->sidetotals, mesh->sidetotals, sizeof(copy->sidetotals));
    const int nv = mesh->numverts;
    Mod_ShadowMesh_CopyArray(copy->vertex3f, mesh->vertex3f, nv * 3);
    std::memcpy(copy->element3i, mesh->element3i, sizeof(int) * 3 * std::size_t(mesh->numtriangles));
    Mod_ShadowMesh_CopyArray(copy->svector3f, mesh->svector3f, nv * 3);
    Mod_ShadowMesh_CopyArray(copy->tvector3f, mesh->tvector3f, nv * 3);
    Mod_ShadowMesh_CopyArray(copy->normal3f, mesh->normal3f, nv * 3);
    Mod_ShadowMesh_CopyArray(copy->texcoord2f, mesh->texcoord2f, nv * 2);
    if (copy->neighbor3i && mesh->neighbor3i)
        std::memcpy(copy->neighbor3i, mesh->neighbor3i, sizeof(int) * 3 * std::size_t(mesh->numtriangles));
    return copy;
}

// Appends an array present in the mesh to the vertex-buffer block and records its offset.
static void Mod_ShadowMesh_PackArray(unsigned char *block, std::size_t *used, const float *array, std::size_t bytes,
                                     int *offset)
{
    if (!array)
        return;
    *offset = int(*used);
    // The offset is recorded before the data is counted. For 100 lit vertices the arrays start at
    // 0, 1200, 2400, 3600 and 4800; a missing array takes no space and keeps its old offset.
    std::memcpy(block + *used, array, bytes);
    *used += bytes;
}

// Uploads one index buffer, 16-bit where those elements exist, and one vertex buffer with the
// arrays placed one after another. The 16-bit elements must be filled before this runs.
static void Mod_ShadowMesh_CreateBuffers(shadowmesh_t *mesh)
{
    const char *name = loadmodel ? loadmodel->name : "";
    const std::size_t nt = std::size_t(mesh->numtriangles), nv = std::size_t(mesh->numverts);
    if (mesh->element3s)
        mesh->element3s_indexbuffer =
            R_Mesh_CreateMeshBuffer(mesh->element3s, nt * 6, name, true, false, false, true);
    else
        mesh->element3i_indexbuffer =
            R_Mesh_CreateMeshBuffer(mesh->element3i, nt * 12, name, true, false, false, false);
    // Room for every possible array: four of 12 bytes and one of 8 make 56 bytes per vertex. Only
    // the part actually used is uploaded, 12 bytes per vertex for an unlit mesh.
    auto *block = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, nv * 56));
    std::size_t used = 0;
    Mod_ShadowMesh_PackArray(block, &used, mesh->vertex3f, nv * 12, &mesh->vbooffset_vertex3f);
    Mod_ShadowMesh_PackArray(block, &used, mesh->svector3f, nv * 12, &mesh->vbooffset_svector3f);
    Mod_ShadowMesh_PackArray(block, &used, mesh->tvector3f, nv * 12, &mesh->vbooffset_tvector3f);
    Mod_ShadowMesh_PackArray(block, &used, mesh->normal3f, nv * 12, &mesh->vbooffset_normal3f);
    Mod_ShadowMesh_PackArray(block, &used, mesh->texcoord2f, nv * 8, &mesh->vbooffset_texcoord2f);
    mesh->vbo_vertexbuffer = R_Mesh_CreateMeshBuffer(block, used, "shadowmesh", false, false, false, false);
    Mem_Free(block);
}

// Turns a list under construction into compact meshes and frees the old list, so firstmesh must
// not be used afterwards. The result is null when no mesh had a triangle worth keeping.
shadowmesh_t *Mod_ShadowMesh_Finish(mempool_t *pool, shadowmesh_t *firstmesh, bool lit, bool neighbors,
                                    bool createvbo)
{
    shadowmesh_t *result = nullptr;
    for (shadowmesh_t *mesh = firstmesh, *next; mesh; mesh = next) {
        // Read first, because the mesh is freed at the end of this round.
        next = mesh->next;
        // With fewer than three distinct vertices every triangle has collapsed to a line or a
        // point, so such a mesh is dropped.
        if (mesh->numverts > 2 && mesh->numtriangles >= 1) {
            shadowmesh_t *copy = Mod_ShadowMesh_CopyCompact(pool, mesh, lit, neighbors);
            // Each copy goes to the front, so the finished list is in reverse order.
            copy->next = result;
            result = copy;
            // Every index fits, because this array exists only for at most 65536 vertices. It is
            // filled ahead of the buffer upload, which reads it.
            if (copy->element3s)
                for (int i = 0; i < copy->numtriangles * 3; i++)
                    copy->element3s[i] = static_cast<unsigned short>(copy->element3i[i]);
            if (createvbo)
                Mod_ShadowMesh_CreateBuffers(copy);
        }
        Mem_Free(mesh);
    }
    CL_KeepaliveMessage(false);
    return result;
}

// Frees a whole list. The buffers are separate from the mesh block and their pointers lie inside
// it, so they are destroyed first.
void Mod_ShadowMesh_Free(shadowmesh_t *mesh)
{
    for (shadowmesh_t *next; mesh; mesh = next) {
        next = mesh->next;
        R_Mesh_DestroyMeshBuffer(mesh->element3i_indexbuffer);
        R_Mesh_DestroyMeshBuffer(mesh->element3s_indexbuffer);
        R_Mesh_DestroyMeshBuffer(mesh->vbo_vertexbuffer);
        Mem_Free(mesh);
    }
}

// The names must match exactly, including case.
static bool Mod_Mesh_IsCollisionSurface(const model_surface_t &surf)
{
    return !std::strcmp(surf.texture->name, "collision") || !std::strcmp(surf.texture->name, "collisionconvex");
}

// Builds a mesh of positions only for collision. A surface with a collision texture replaces all
// the others; without one, every surface with solid contents is used.
void Mod_CreateCollisionMesh(model_t *mod)
{
    // A model without a pool of its own takes its memory from its parent model, which must then be
    // set.
    mempool_t *pool = mod->mempool ? mod->mempool : mod->brush.parentmodel->mempool;
    const model_surface_t *first = mod->data_surfaces + mod->firstmodelsurface;
    const model_surface_t *end = first + mod->nummodelsurfaces;
    // Only the first such surface counts; any further ones are ignored.
    const model_surface_t *collision = std::find_if(first, end, Mod_Mesh_IsCollisionSurface);
    const bool alone = collision != end;
    auto included = [&](const model_surface_t *surf) {
        return alone ? surf == collision : (surf->texture->supercontents & SUPERCONTENTS_SOLID) != 0;
    };
    // Counted with the same test that the adding loop uses. Since each triangle adds at most three
    // vertices, the mesh never runs out of room and the list stays at one mesh.
    int count = 0;
    for (const model_surface_t *surf = first; surf != end; surf++)
        if (included(surf))
            count += surf->num_triangles;
    CL_KeepaliveMessage(false);
    // 3 x count vertices: 16-bit elements below 21846 triangles.
    shadowmesh_t *mesh = Mod_ShadowMesh_Begin(pool, 3 * count, count, nullptr, nullptr, nullptr, false, false, true);
    const model_mesh_t &m = mod->surfmesh;
    for (const model_surface_t *surf = first; surf != end; surf++)
        if (included(surf))
            Mod_ShadowMesh_AddMesh(pool, mesh, nullptr, nullptr, nullptr, m.data_vertex3f, nullptr, nullptr, nullptr,
                                   nullptr, surf->num_triangles, m.data_element3i + 3 * surf->num_firsttriangle);
    // If no surface was included, this stores null.
    mod->brush.collisionmesh = Mod_ShadowMesh_Finish(pool, mesh, false, false, false);
}
