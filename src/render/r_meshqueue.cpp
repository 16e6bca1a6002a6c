// r_meshqueue.cpp - the transparent mesh queue: a bucket sort by distance
// (no comparisons, queue order kept within a bucket) over arrays of the
// client's long-term pool that are reused from frame to frame.
#include "render/r_meshqueue.h"

#include <cmath>
#include <cstring>

#include "client/client.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"

namespace {

// Entries are collected in one growing array during the view, then threaded through their next
// links into distance buckets and handed to their callbacks from the highest bucket down.
// Resetting records the view's depth, which planar distances are measured against, so it comes
// before queueing. Drawing repairs the sort variables, sizes the buckets, links the entries, calls
// back in runs and sets the count to zero. The entry and bucket arrays outlive each draw for
// reuse, until they are forgotten along with their pool.
struct mesh_queue_entry_t {
    mesh_queue_entry_t *next;
    meshqueue_draw_t callback;
    const void *entity;
    int surface_number;
    const rt_light_t *light;
    float distance;
    int category;
};

constexpr int MESHQUEUE_MINCAPACITY = 1024;
constexpr int MESHQUEUE_MAXBUCKETS = 32768;
constexpr int MESHQUEUE_MAXDIST = 32768;

struct mesh_queue_t {
    mesh_queue_entry_t *entries = nullptr;
    int capacity = 0;
    int count = 0;
    float view_distance = 0;               // view origin along the view's forward axis
    // Starts at 0 and only grows, so negative planar distances never lower it.
    float largest_distance = 0;
    mesh_queue_entry_t **heads = nullptr;
    // Per bucket, the address of the link the next entry goes into: the head itself while the
    // bucket is empty, else the last entry's next.
    mesh_queue_entry_t ***tails = nullptr;
    int bucket_count = 0;                  // the size the bucket arrays were made for
};

mesh_queue_t meshqueue;

float Dot(const float a[3], const float b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Doubles the capacity from a floor of 1024 (0, 1024, 2048). Moving the entries breaks no links,
// because next is only set later, by the sort.
void MeshQueue_Grow()
{
    const int capacity = meshqueue.capacity * 2 > MESHQUEUE_MINCAPACITY ? meshqueue.capacity * 2
                                                                         : MESHQUEUE_MINCAPACITY;
    auto *entries = static_cast<mesh_queue_entry_t *>(
        Mem_Alloc(cls.long_term_pool, nullptr, std::size_t(capacity) * sizeof(mesh_queue_entry_t)));
    if (meshqueue.entries) {
        std::memcpy(entries, meshqueue.entries, std::size_t(meshqueue.count) * sizeof(mesh_queue_entry_t));
        Mem_Free(meshqueue.entries);
    }
    meshqueue.entries = entries;
    meshqueue.capacity = capacity;
}

// The three sort variables brought into range, read as integers.
void MeshQueue_RepairVariables()
{
    const int buckets = r_transparent_sortarraysize.integer;
    if (buckets < 1 || buckets > MESHQUEUE_MAXBUCKETS)
        Cvar_SetValueQuick(&r_transparent_sortarraysize, buckets < 1 ? 1 : MESHQUEUE_MAXBUCKETS);
    // Needs the minimum strictly between 0 and the maximum, else it becomes 0: with minimum 500
    // and maximum 100, the minimum turns 0 and the maximum stays 100.
    const int mindist = r_transparent_sortmindist.integer;
    if (!(mindist > 0 && mindist < r_transparent_sortmaxdist.integer))
        Cvar_SetValueQuick(&r_transparent_sortmindist, 0);
    // Read after the minimum is repaired, so the first test below only holds for a negative
    // maximum, which is raised to 0.
    const int maxdist = r_transparent_sortmaxdist.integer;
    if (maxdist < r_transparent_sortmindist.integer)
        Cvar_SetValueQuick(&r_transparent_sortmaxdist, r_transparent_sortmindist.integer);
    else if (maxdist > MESHQUEUE_MAXDIST)
        Cvar_SetValueQuick(&r_transparent_sortmaxdist, MESHQUEUE_MAXDIST);
}

void MeshQueue_PrepareBuckets(int buckets)
{
    if (buckets != meshqueue.bucket_count) {
        if (meshqueue.heads) {
            Mem_Free(meshqueue.heads);
            Mem_Free(meshqueue.tails);
        }
        meshqueue.heads = static_cast<mesh_queue_entry_t **>(
            Mem_Alloc(cls.long_term_pool, nullptr, std::size_t(buckets) * sizeof(mesh_queue_entry_t *)));
        meshqueue.tails = static_cast<mesh_queue_entry_t ***>(
            Mem_Alloc(cls.long_term_pool, nullptr, std::size_t(buckets) * sizeof(mesh_queue_entry_t **)));
        meshqueue.bucket_count = buckets;
    }
    // Runs on every draw, since the heads still point at the previous draw's entries.
    for (int i = 0; i < buckets; ++i) {
        meshqueue.heads[i] = nullptr;
        meshqueue.tails[i] = &meshqueue.heads[i];
    }
}

// The bucket of a distance-sorted entry; the clamp is done in floating point
// so that no out-of-range value is converted to an integer.
int MeshQueue_Bucket(float distance, float mindist, float maxdist, float scale, int highest)
{
    const float d = distance - mindist;
    if (!(d >= 0))
        return 0;
    // With 9 buckets, highest is 8; a largest distance of 512 gives scale 8 / 512, so d = 130
    // yields 2.03 and bucket 2.
    const float b = std::trunc((d < maxdist ? d : maxdist) * scale);
    // Written negated so that NaN also ends in bucket 0, as when a zero range makes the scale
    // infinite and d is 0.
    if (!(b > 0))
        return 0;
    return b < float(highest) ? int(b) : highest;
}

void MeshQueue_Sort(int highest)
{
    const float mindist = float(r_transparent_sortmindist.integer);
    const float maxdist = float(r_transparent_sortmaxdist.integer);
    // Scaling to the farthest queued entry spreads a shallow scene over the whole bucket range.
    const float range = meshqueue.largest_distance < maxdist ? meshqueue.largest_distance : maxdist;
    const float scale = float(highest) / range;
    for (int i = 0; i < meshqueue.count; ++i) {
        mesh_queue_entry_t *e = &meshqueue.entries[i];
        int bucket = 0;
        if (e->category == 0)
            bucket = highest;
        else if (e->category == 1)
            bucket = MeshQueue_Bucket(e->distance, mindist, maxdist, scale, highest);
        e->next = nullptr;
        *meshqueue.tails[bucket] = e;
        // Appending at the tail keeps queue order within the bucket without walking its list.
        meshqueue.tails[bucket] = &e->next;
    }
}

// Gathers neighbours sharing callback, entity and light, even across bucket boundaries. A run of
// 300 such entries arrives as 256 and then 44. The surface array is on the stack and refilled for
// the next run, so a callback can use it only during the call.
void MeshQueue_HandOver(int highest)
{
    int surfaces[MESHQUEUE_MAXRUN];
    int count = 0;
    const mesh_queue_entry_t *run = nullptr;
    for (int bucket = highest; bucket >= 0; --bucket) {
        for (const mesh_queue_entry_t *e = meshqueue.heads[bucket]; e; e = e->next) {
            if (count && (e->callback != run->callback || e->entity != run->entity || e->light != run->light ||
                          count == MESHQUEUE_MAXRUN)) {
                run->callback(run->entity, run->light, count, surfaces);
                count = 0;
            }
            if (!count)
                run = e;
            surfaces[count++] = e->surface_number;
        }
    }
    // The loop hands over a run only when the next entry cannot join it, so the last one is still
    // pending here.
    if (count)
        run->callback(run->entity, run->light, count, surfaces);
}

} // namespace

void MeshQueue_Reset()
{
    meshqueue.count = 0;
    meshqueue.largest_distance = 0;
    meshqueue.view_distance = Dot(r_refdef.view.eye, r_refdef.view.axis_forward);
}

void MeshQueue_QueueTransparentDraw(int category, const float center[3], meshqueue_draw_t callback,
                                    const void *entity, int surfacenumber, const rt_light_t *light)
{
    if (meshqueue.count >= meshqueue.capacity)
        MeshQueue_Grow();
    float distance;
    if (r_transparent_useplanardistance.integer) {
        // Negative for centres behind the view plane; the sort puts those in bucket 0.
        distance = Dot(center, r_refdef.view.axis_forward) - meshqueue.view_distance;
    } else {
        const float *eye = r_refdef.view.eye;
        const float d[3] = {center[0] - eye[0], center[1] - eye[1], center[2] - eye[2]};
        distance = std::sqrt(Dot(d, d));
    }
    meshqueue.entries[meshqueue.count++] = {nullptr, callback, entity, surfacenumber, light, distance, category};
    if (distance > meshqueue.largest_distance)
        meshqueue.largest_distance = distance;
}

void MeshQueue_DrawAll()
{
    if (!meshqueue.count)
        return;
    MeshQueue_RepairVariables();
    const int buckets = r_transparent_sortarraysize.integer;
    MeshQueue_PrepareBuckets(buckets);
    MeshQueue_Sort(buckets - 1);
    MeshQueue_HandOver(buckets - 1);
    meshqueue.count = 0;
}

void MeshQueue_Forget()
{
    // Zero capacity and bucket count make the next queueing and drawing allocate afresh.
    meshqueue = {};
}
