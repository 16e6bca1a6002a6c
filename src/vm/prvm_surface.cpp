// prvm_surface.cpp - surface builtins of the server and client programs: the
// vertices, triangles, normals and materials of an entity's model, and the
// nearest surface and surface point to a world point.
#include "vm/prvm_surface.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "client/cl_collision.h"
#include "client/csprogs.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "models/model_shared.h"
#include "server/sv_main.h"
#include "server/svvm_cmds_skel.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"

// The posed vertices of the last model a surface builtin animated.
struct surface_vertex_cache_t {
    // Together with frameblend and the skeleton fields this is the key of the posed buffers. A
    // query on a static model redirects the four array pointers below but leaves the key alone, so
    // the buffered pose can be used again afterwards.
    const model_t *model = nullptr;
    frameblend_t frameblend[MAX_FRAMEBLENDS] = {};
    const skeleton_t *skeleton = nullptr;
    skeleton_t skeletoncopy = {};          // its two fields when it was used
    mat4_t *bones = nullptr;               // and its bones, so that an edit re-animates
    int bonecapacity = 0;
    const float *vertex3f = nullptr;       // the current arrays: the model's own or the buffers
    const float *svector3f = nullptr;
    const float *tvector3f = nullptr;
    const float *normal3f = nullptr;
    int capacity = 0;                      // vertices each buffer holds
    // The key describes the contents of these buffers, whatever the pointers above currently refer
    // to.
    float *buffers[4] = {};                // positions, s-tangents, t-tangents, normals
};

namespace {

float Surface_Dot(const float a[3], const float b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

void Surface_Cross(const float a[3], const float b[3], float out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

void Surface_Subtract(const float a[3], const float b[3], float out[3])
{
    for (int k = 0; k < 3; k++)
        out[k] = a[k] - b[k];
}

float Surface_DistanceSquared(const float a[3], const float b[3])
{
    float d[3];
    Surface_Subtract(a, b, d);
    return Surface_Dot(d, d);
}

// v divided by its length, unless that is 0.
void Surface_Normalize(float v[3])
{
    const float length = std::sqrt(Surface_Dot(v, v));
    if (length != 0)
        for (int k = 0; k < 3; k++)
            v[k] /= length;
}

// (A - B) x (C - B) of three vertices.
void Surface_TriangleNormal(const float *a, const float *b, const float *c, float out[3])
{
    float ab[3], cb[3];
    Surface_Subtract(a, b, ab);
    Surface_Subtract(c, b, cb);
    Surface_Cross(ab, cb, out);
}

// A program is recognised by its address in prvm_prog_list, so a copy of a prvm_prog_t would match
// neither this test nor the client one.
bool Surface_IsServer(const prvm_prog_t *prog)
{
    return prog == &prvm_prog_list[PRVM_SERVERPROG];
}

bool Surface_IsClient(const prvm_prog_t *prog)
{
    return prog == &prvm_prog_list[PRVM_CLIENTPROG];
}

// The menu's program has no entity models: its queries give the defaults.
const model_t *Surface_EntityModel(prvm_prog_t *prog, prvm_edict_t *ed)
{
    if (Surface_IsServer(prog))
        return SV_GetModelFromEdict(ed);
    return Surface_IsClient(prog) ? CL_GetModelFromEdict(ed) : nullptr;
}

// Model space to world space for the entity. For a program that is neither server nor client the
// identity makes both spaces the same.
void Surface_EntityMatrix(prvm_prog_t *prog, prvm_edict_t *ed, mat4_t *out)
{
    if (Surface_IsServer(prog))
        SV_GetEntityMatrix(prog, ed, out, false);
    else if (Surface_IsClient(prog))
        CL_GetEntityMatrix(prog, ed, out, false);
    else
        Mat4_SetIdentity(out);
}

void Surface_TransformPointByEntity(prvm_prog_t *prog, const float in[3], prvm_edict_t *ed, float out[3])
{
    mat4_t m;
    Surface_EntityMatrix(prog, ed, &m);
    Mat4_TransformPoint(&m, in, out);
}

void Surface_TransformDirectionByEntity(prvm_prog_t *prog, const float in[3], prvm_edict_t *ed, float out[3])
{
    mat4_t m;
    Surface_EntityMatrix(prog, ed, &m);
    Mat4_TransformDirection(&m, in, out);
}

// The skeleton object the entity names, when it fits the model.
const skeleton_t *Surface_EntitySkeleton(prvm_prog_t *prog, prvm_edict_t *ed, const model_t *model)
{
    // Skeleton numbers start at 1, so 0 means none and number 3 is skeletons[2].
    const int index = VM_TruncateToInt(PRVM_EdictField(prog, ed, PRVM_FIELD_skeletonindex)->f);
    if (index < 1 || index > PRVM_MAX_SKELETONS)
        return nullptr;
    const skeleton_t *skeleton = prog->skeletons[index - 1];
    // Equal bone counts are a precondition of the code that follows: the cached bone copy is
    // compared and filled by the skeleton's count while the key holds the model.
    return skeleton && skeleton->num_bones == model->num_bones ? skeleton : nullptr;
}

// True when the posed buffers still hold this model in this pose. The blend is compared byte for
// byte, so any differing bit counts as a new pose, which costs only another animation.
bool Surface_CacheIsCurrent(const surface_vertex_cache_t &cache, const model_t *model,
                            const frameblend_t frameblend[MAX_FRAMEBLENDS], const skeleton_t *skeleton)
{
    if (cache.model != model || std::memcmp(cache.frameblend, frameblend, sizeof(cache.frameblend)) != 0 ||
        cache.skeleton != skeleton)
        return false;
    // The same skeleton pointer is not enough, because a script may move bones in place; the
    // matrices are therefore compared by value. That read stays inside cache.bones: the model
    // already matched, and both skeletons fitted its bone count.
    return !skeleton ||
           (skeleton->model == cache.skeletoncopy.model &&
            skeleton->relativetransforms == cache.skeletoncopy.relativetransforms &&
            std::memcmp(cache.bones, skeleton->relativetransforms,
                        sizeof(mat4_t) * std::size_t(skeleton->num_bones)) == 0);
}

// Needed again after each reallocation and after each static model, since both leave the pointers
// referring to something other than the current buffers.
void Surface_PointAtBuffers(surface_vertex_cache_t *cache)
{
    cache->vertex3f = cache->buffers[0];
    cache->svector3f = cache->buffers[1];
    cache->tvector3f = cache->buffers[2];
    cache->normal3f = cache->buffers[3];
}

// Buffers for at least count vertices (twice count when they must grow).
void Surface_ReserveVertices(prvm_prog_t *prog, surface_vertex_cache_t *cache, int count)
{
    if (count <= cache->capacity)
        return;
    // Doubling keeps a series of slightly larger models from reallocating each time: a request for
    // 100 vertices makes room for 200, and a later one for 150 then fits. The old contents are not
    // carried over, so the caller must animate again after growth.
    cache->capacity = 2 * count;
    for (float *&buffer : cache->buffers) {
        if (buffer)
            Mem_Free(buffer);
        buffer = static_cast<float *>(
            Mem_Alloc(prog->progs_mempool, nullptr, sizeof(float) * 3 * std::size_t(cache->capacity)));
    }
}

void Surface_RememberSkeleton(prvm_prog_t *prog, surface_vertex_cache_t *cache, const skeleton_t *skeleton)
{
    cache->skeleton = skeleton;
    // This copies the pointer to the matrices, not the matrices themselves, which is why they are
    // saved separately below. Without a skeleton the copy is cleared and the old bones block is
    // kept for reuse.
    cache->skeletoncopy = skeleton ? *skeleton : skeleton_t{};
    if (!skeleton)
        return;
    const int bones = skeleton->num_bones;
    // The block only grows; bonecapacity counts the room, not the bones stored by the last call.
    if (bones > cache->bonecapacity) {
        if (cache->bones)
            Mem_Free(cache->bones);
        cache->bones = static_cast<mat4_t *>(Mem_Alloc(prog->progs_mempool, nullptr, sizeof(mat4_t) * std::size_t(bones)));
        cache->bonecapacity = bones;
    }
    std::copy_n(skeleton->relativetransforms, bones, cache->bones);
}

// Creates the cache on first use. Until then prog->surface_cache is null, so a builtin has to run
// VM_SurfaceVertexCache_Update before it reads that pointer.
surface_vertex_cache_t *Surface_Cache(prvm_prog_t *prog)
{
    if (!prog->surface_cache) {
        void *block = Mem_Alloc(prog->progs_mempool, nullptr, sizeof(surface_vertex_cache_t));
        // Constructing in place runs the member initialisers, so the cache starts with a null
        // model and no buffers. A null model matches no queried model, hence the first animated
        // query always poses its vertices.
        prog->surface_cache = new (block) surface_vertex_cache_t{};
    }
    return prog->surface_cache;
}

// Points the cache's arrays at the model's vertices as the entity poses it now.
void VM_SurfaceVertexCache_Update(prvm_prog_t *prog, const model_t *model, prvm_edict_t *ed)
{
    surface_vertex_cache_t *cache = Surface_Cache(prog);
    const model_mesh_t &mesh = model->surfmesh;
    // Static models cost nothing here: their own arrays are used directly and nothing is copied.
    // Some of those arrays may be null, which the attribute builtin checks for tangents and
    // normals.
    if (!mesh.isanimated || !model->AnimateVertices) {
        cache->vertex3f = mesh.data_vertex3f;
        cache->svector3f = mesh.data_svector3f;
        cache->tvector3f = mesh.data_tvector3f;
        cache->normal3f = mesh.data_normal3f;
        return;
    }
    framegroupblend_t framegroupblend[MAX_FRAMEGROUPBLENDS];
    frameblend_t frameblend[MAX_FRAMEBLENDS];
    // The blend is worked out on every call, even when the pose turns out to be cached, because it
    // depends on the entity's fields and the program's time and is itself part of the key.
    VM_GenerateFrameGroupBlend(prog, framegroupblend, ed);
    VM_FrameBlendFromFrameGroupBlend(frameblend, framegroupblend, model,
                                     PRVM_GlobalField(prog, PRVM_GLOBAL_time)->f);
    const skeleton_t *skeleton = Surface_EntitySkeleton(prog, ed, model);
    // A static model queried meanwhile left the arrays pointing at its own.
    if (Surface_CacheIsCurrent(*cache, model, frameblend, skeleton)) {
        Surface_PointAtBuffers(cache);
        return;
    }
    // Growing frees the old buffers, so the pointers must be set again right after this and before
    // anyone reads them.
    Surface_ReserveVertices(prog, cache, mesh.num_vertices);
    Surface_PointAtBuffers(cache);
    VM_UpdateEdictSkeleton(prog, ed, model);
    // The callback takes positions, normals, s-tangents, t-tangents, while the buffers are stored
    // with normals last; hence the order 0, 3, 1, 2.
    model->AnimateVertices(model, frameblend, skeleton, cache->buffers[0], cache->buffers[3], cache->buffers[1],
                           cache->buffers[2]);
    // The key is written only after the animation, so that it describes what the buffers now hold,
    // including the bones as they stood after VM_UpdateEdictSkeleton.
    cache->model = model;
    std::copy_n(frameblend, MAX_FRAMEBLENDS, cache->frameblend);
    Surface_RememberSkeleton(prog, cache, skeleton);
}

// What every surface query checks: the entity's model with its surface array
// and the surface in range, or none.
struct surface_query_t {
    prvm_edict_t *ed = nullptr;
    const model_t *model = nullptr;
    const model_surface_t *surface = nullptr;
};

// Parameter 0 is the entity and surfaceparm the surface number. Callers test only q.surface: when
// it is set, q.model and its surface array are valid too.
surface_query_t Surface_Query(prvm_prog_t *prog, int surfaceparm)
{
    surface_query_t q;
    q.ed = VM_ParmEdict(prog, 0);
    q.model = Surface_EntityModel(prog, q.ed);
    if (!q.model || !q.model->data_surfaces)
        return q;
    const int s = VM_TruncateToInt(VM_Parm(prog, surfaceparm)->f);
    // Script numbers count from the model's own first surface. With firstmodelsurface 40 and
    // nummodelsurfaces 10, number 3 gives data_surfaces[43], while 10 and -1 give no surface.
    if (s >= 0 && s < q.model->nummodelsurfaces)
        q.surface = q.model->data_surfaces + q.model->firstmodelsurface + s;
    return q;
}

// The model vertex that parameter parm names in the surface, or -1.
int Surface_Vertex(prvm_prog_t *prog, const model_surface_t *surface, int parm)
{
    // The script counts vertices within the surface, but the result indexes the whole model's
    // arrays. With num_firstvertex 120 and num_vertices 4, parameter 2 gives 122 and parameter 4
    // gives -1.
    const int n = VM_TruncateToInt(VM_Parm(prog, parm)->f);
    return n >= 0 && n < surface->num_vertices ? surface->num_firstvertex + n : -1;
}

const float zero3[3] = {};

// Entry v of an array of width floats, s and t (and for colours r, g, b);
// a model without the array answers (0, 0, 0).
void Surface_ReturnArray(prvm_prog_t *prog, const float *array, int width, int v)
{
    float out[3] = {};
    // At most three floats fit a script vector, so of a four-float colour the last is dropped.
    // With width 2, entry 5 reads floats 10 and 11 and the third component stays 0.
    if (array)
        std::copy_n(array + std::size_t(width) * std::size_t(v), std::min(width, 3), out);
    VM_ReturnVector(prog, out);
}

// The nearest point of segment (a, b) to p.
void Surface_ClosestOnSegment(const float p[3], const float *a, const float *b, float out[3])
{
    float ab[3], ap[3];
    Surface_Subtract(b, a, ab);
    Surface_Subtract(p, a, ap);
    const float length = Surface_Dot(ab, ab);
    // The fraction along the segment, held between its ends. For a = (0,0,0), b = (10,0,0), p =
    // (3,4,0) it is 30 / 100 = 0.3, giving (3,0,0); p = (-5,0,0) gives -0.5, held at 0. A segment
    // of no length yields a instead of dividing by 0.
    const float t = length > 0 ? std::max(0.0f, std::min(1.0f, Surface_Dot(ap, ab) / length)) : 0;
    for (int k = 0; k < 3; k++)
        out[k] = a[k] + ab[k] * t;
}

// The nearest point of the triangle to p: p dropped onto its plane when that
// lands inside all three edges, else the nearest point of its edges. Pushing
// the dropped point back over each edge in turn instead would leave it beyond
// a corner, off the surface, for points nearest to that corner.
void Surface_ClosestOnTriangle(const float p[3], const float *const corner[3], float out[3])
{
    float n[3];
    Surface_TriangleNormal(corner[0], corner[1], corner[2], n);
    Surface_Normalize(n);
    // With n of length 1 this is the signed distance to move along n. For corners (0,0,0),
    // (4,0,0), (0,4,0) n is (0,0,-1); p = (1,1,5) gives 0 - (-5) = 5, so q is (1,1,0).
    const float lift = Surface_Dot(n, corner[0]) - Surface_Dot(n, p);
    float q[3];
    for (int k = 0; k < 3; k++)
        q[k] = p[k] + n[k] * lift;
    // Edge (e, f) has the outward normal (e - f) x n whichever way the triangle is wound.
    static constexpr int edges[3][2] = {{2, 0}, {0, 1}, {1, 2}};
    // A triangle without area has n = 0. Then q equals p and each edge test below would pass with
    // 0 >= 0, returning p itself; starting from false sends such triangles to the edge search.
    bool inside = Surface_Dot(n, n) > 0;
    for (const auto &edge : edges) {
        const float *e = corner[edge[0]], *f = corner[edge[1]];
        float along[3], m[3], eq[3];
        Surface_Subtract(e, f, along);
        Surface_Cross(along, n, m);
        Surface_Subtract(e, q, eq);
        // The edge point minus q, measured along the outward normal, is negative once q lies
        // beyond that edge. Points exactly on an edge count as inside.
        inside = inside && Surface_Dot(m, eq) >= 0;
    }
    if (inside) {
        std::copy_n(q, 3, out);
        return;
    }
    // A negative value means no edge tried yet, so the first edge is accepted at whatever distance
    // and out gets written.
    float best = -1;
    for (const auto &edge : edges) {
        float c[3];
        Surface_ClosestOnSegment(p, corner[edge[0]], corner[edge[1]], c);
        const float distance = Surface_DistanceSquared(c, p);
        if (best < 0 || distance < best) {
            best = distance;
            std::copy_n(c, 3, out);
        }
    }
}

// The nearest point of the surface to the model-space point p, in model space
// (p itself for a surface without triangles).
void Surface_ClipPointToSurface(prvm_prog_t *prog, prvm_edict_t *ed, const model_t *model,
                                const model_surface_t *surface, const float p[3], float out[3])
{
    // Callers may have updated already; for an unchanged pose this finds the cache current and
    // does not animate again.
    VM_SurfaceVertexCache_Update(prog, model, ed);
    const float *vertex3f = prog->surface_cache->vertex3f;
    // Elements index the whole model's vertices, so only the triangle offset is added here, never
    // num_firstvertex.
    const int *elements = model->surfmesh.data_element3i + 3 * std::size_t(surface->num_firsttriangle);
    std::copy_n(p, 3, out);
    // A squared distance, so triangles about 31623 units or more away are not considered and leave
    // out at p. Of equally near triangles the first one wins.
    float best = 1e9f;
    for (int t = 0; t < surface->num_triangles; t++) {
        const float *corner[3];
        for (int k = 0; k < 3; k++)
            corner[k] = vertex3f + 3 * std::size_t(elements[3 * t + k]);
        float q[3];
        Surface_ClosestOnTriangle(p, corner, q);
        const float distance = Surface_DistanceSquared(q, p);
        if (distance < best) {
            best = distance;
            std::copy_n(q, 3, out);
        }
    }
}

// The world point of parameter parm in the entity's model space.
void Surface_PointToModel(prvm_prog_t *prog, prvm_edict_t *ed, int parm, float out[3])
{
    mat4_t m, inverse;
    Surface_EntityMatrix(prog, ed, &m);
    Mat4_InvertFull(&inverse, &m);
    float p[3];
    VM_ParmVector(prog, parm, p);
    Mat4_TransformPoint(&inverse, p, out);
}

// Squared distance from the point to the surface's box.
float Surface_BoxDistanceSquared(const model_surface_t *surface, const float p[3])
{
    float clamped[3];
    for (int k = 0; k < 3; k++)
        clamped[k] = std::max(surface->mins[k], std::min(p[k], surface->maxs[k]));
    return Surface_DistanceSquared(clamped, p);
}

} // namespace

void VM_getsurfacenumpoints(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_getsurfacenumpoints", 2, 2);
    const surface_query_t q = Surface_Query(prog, 1);
    VM_ReturnFloat(prog, q.surface ? float(q.surface->num_vertices) : 0);
}

void VM_getsurfacepoint(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_getsurfacepoint", 3, 3);
    // The default answer is set first, so each early return below leaves the script with (0,0,0)
    // and not with an older return value.
    VM_ReturnVector(prog, zero3);
    const surface_query_t q = Surface_Query(prog, 1);
    const int v = q.surface ? Surface_Vertex(prog, q.surface, 2) : -1;
    if (v < 0)
        return;
    // Must come before the read of prog->surface_cache, which the update creates and points at
    // this model's vertices.
    VM_SurfaceVertexCache_Update(prog, q.model, q.ed);
    float out[3];
    Surface_TransformPointByEntity(prog, prog->surface_cache->vertex3f + 3 * std::size_t(v), q.ed, out);
    VM_ReturnVector(prog, out);
}

void VM_getsurfacepointattribute(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_getsurfacepoint", 4, 4);
    VM_ReturnVector(prog, zero3);
    const surface_query_t q = Surface_Query(prog, 1);
    const int v = q.surface ? Surface_Vertex(prog, q.surface, 2) : -1;
    if (v < 0)
        return;
    VM_SurfaceVertexCache_Update(prog, q.model, q.ed);
    const surface_vertex_cache_t &cache = *prog->surface_cache;
    const model_mesh_t &mesh = q.model->surfmesh;
    // Attributes 1, 2 and 3 map to entries 0, 1 and 2. These come from the cache and follow the
    // pose, while texture coordinates and colours are read from the mesh, as posing does not write
    // them.
    const float *directions[3] = {cache.svector3f, cache.tvector3f, cache.normal3f};
    const int attribute = VM_TruncateToInt(VM_Parm(prog, 3)->f);
    float out[3];
    switch (attribute) {
    case 0:
        Surface_TransformPointByEntity(prog, cache.vertex3f + 3 * std::size_t(v), q.ed, out);
        VM_ReturnVector(prog, out);
        break;
    case 1:
    case 2:
    case 3:
        if (directions[attribute - 1]) {
            // Turned as a direction, so the entity's position does not shift it. The result is not
            // normalised again here.
            Surface_TransformDirectionByEntity(prog, directions[attribute - 1] + 3 * std::size_t(v), q.ed, out);
            VM_ReturnVector(prog, out);
        }
        break;
    case 4:
        Surface_ReturnArray(prog, mesh.data_texcoordtexture2f, 2, v);
        break;
    case 5:
        Surface_ReturnArray(prog, mesh.data_texcoordlightmap2f, 2, v);
        break;
    case 6:
        Surface_ReturnArray(prog, mesh.data_lightmapcolor4f, 4, v);
        break;
    // An unknown attribute keeps the (0,0,0) set at the start.
    default:
        break;
    }
}

void VM_getsurfacenormal(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_getsurfacenormal", 2, 2);
    VM_ReturnVector(prog, zero3);
    const surface_query_t q = Surface_Query(prog, 1);
    // The normal comes from the surface's first three vertices, not from its triangle list, so
    // fewer than three cannot answer. On a curved surface it describes only the plane through
    // those three.
    if (!q.surface || q.surface->num_vertices < 3)
        return;
    VM_SurfaceVertexCache_Update(prog, q.model, q.ed);
    const float *first = prog->surface_cache->vertex3f + 3 * std::size_t(q.surface->num_firstvertex);
    float n[3];
    Surface_TriangleNormal(first, first + 3, first + 6, n);
    mat4_t m;
    Surface_EntityMatrix(prog, q.ed, &m);
    float plane[4];
    // Only the direction matters, so the plane distance goes in as 0 and plane[3] is ignored
    // afterwards. Normalising waits until after the transform, because both the cross product and
    // the entity's scale affect the length.
    Mat4_TransformPlane(&m, plane, n[0], n[1], n[2], 0);
    Surface_Normalize(plane);
    VM_ReturnVector(prog, plane);
}

void VM_getsurfacetexture(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_getsurfacetexture", 2, 2);
    // Clears the return slot, so that a missing surface or texture does not hand back the previous
    // call's value as a string.
    VM_Return(prog)->i = 0;
    const surface_query_t q = Surface_Query(prog, 1);
    if (q.surface && q.surface->texture)
        VM_ReturnString(prog, q.surface->texture->name);
}

void VM_getsurfacenearpoint(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_getsurfacenearpoint", 2, 2);
    // 0 is a valid surface number, so -1 stands for no surface found.
    VM_ReturnFloat(prog, -1);
    prvm_edict_t *ed = VM_ParmEdict(prog, 0);
    const model_t *model = Surface_EntityModel(prog, ed);
    if (ed->priv->free || !model || !model->data_surfaces || model->nummodelsurfaces <= 0)
        return;
    VM_SurfaceVertexCache_Update(prog, model, ed);
    float p[3];
    Surface_PointToModel(prog, ed, 1, p);
    float best = 1e9f;
    for (int i = 0; i < model->nummodelsurfaces; i++) {
        const model_surface_t *surface = model->data_surfaces + model->firstmodelsurface + i;
        const float box = Surface_BoxDistanceSquared(surface, p);
        // The box distance is part of the metric and the other part cannot be negative, so a box
        // at 4 cannot beat a best of 3. Skipping it here avoids walking all its triangles.
        if (!(box < best))
            continue;
        float q[3];
        Surface_ClipPointToSurface(prog, ed, model, surface, p, q);
        // Not the plain nearest distance: surfaces whose box holds the point are favoured. One
        // with box 0 and distance 20 scores 20 and wins over one with box 9 and distance 12, which
        // scores 21.
        const float metric = box + Surface_DistanceSquared(q, p);
        if (metric < best) {
            best = metric;
            // The number is relative to firstmodelsurface, as Surface_Query expects, so a script
            // can pass it straight to the other builtins. Each better surface overwrites the
            // earlier answer.
            VM_ReturnFloat(prog, float(i));
        }
    }
}

void VM_te_getsurfaceclippedpoint(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_te_getsurfaceclippedpoint", 3, 3);
    VM_ReturnVector(prog, zero3);
    const surface_query_t q = Surface_Query(prog, 1);
    if (!q.surface)
        return;
    VM_SurfaceVertexCache_Update(prog, q.model, q.ed);
    float p[3], clipped[3], out[3];
    // The world point goes into model space, is clipped there against the posed triangles, and the
    // result is carried back into the world below.
    Surface_PointToModel(prog, q.ed, 2, p);
    Surface_ClipPointToSurface(prog, q.ed, q.model, q.surface, p, clipped);
    Surface_TransformPointByEntity(prog, clipped, q.ed, out);
    VM_ReturnVector(prog, out);
}

void VM_SV_getsurfacenumtriangles(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_getsurfacenumtriangles", 2, 2);
    const surface_query_t q = Surface_Query(prog, 1);
    VM_ReturnFloat(prog, q.surface ? float(q.surface->num_triangles) : 0);
}

void VM_SV_getsurfacetriangle(prvm_prog_t *prog)
{
    VM_CheckArgc(prog, "VM_SV_getsurfacetriangle", 3, 3);
    VM_ReturnVector(prog, zero3);
    const surface_query_t q = Surface_Query(prog, 1);
    const int t = q.surface ? VM_TruncateToInt(VM_Parm(prog, 2)->f) : -1;
    // Without a surface t is -1, so the first test ends the check before q.surface is
    // dereferenced.
    if (t < 0 || t >= q.surface->num_triangles)
        return;
    const int *elements = q.model->surfmesh.data_element3i + 3 * std::size_t(q.surface->num_firsttriangle + t);
    float out[3];
    for (int k = 0; k < 3; k++)
        out[k] = float(elements[k] - q.surface->num_firstvertex);
    VM_ReturnVector(prog, out);
}
