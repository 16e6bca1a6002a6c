// r_meshqueue.cpp - the transparent mesh queue. Today the sort is by exact
// distance; the entry array is reused from frame to frame.
#include "render/r_meshqueue.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/matrixlib.h"
#include "render/gl_rmain.h"

namespace {

struct mesh_queue_entry_t {
    meshqueue_draw_t callback;
    const void *entity;
    int surface_number;
    const rt_light_t *light;
    float distance;                        // category 0 +inf, above 1 -inf: drawn first, last
};

std::vector<mesh_queue_entry_t> meshqueue_entries;

} // namespace

void MeshQueue_Reset()
{
    meshqueue_entries.clear();
}

void MeshQueue_QueueTransparentDraw(int category, const float center[3], meshqueue_draw_t callback,
                                    const void *entity, int surfacenumber, const rt_light_t *light)
{
    float distance;
    if (category == 0) {
        distance = INFINITY;
    } else if (category == 1) {
        float eye[3];
        Mat4_GetOrigin(&r_refdef.view.camera_matrix, eye);
        const float d[3] = {center[0] - eye[0], center[1] - eye[1], center[2] - eye[2]};
        distance = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (std::isnan(distance))
            distance = 0;
    } else {
        distance = -INFINITY;
    }
    meshqueue_entries.push_back({callback, entity, surfacenumber, light, distance});
}

void MeshQueue_DrawAll()
{
    std::stable_sort(meshqueue_entries.begin(), meshqueue_entries.end(),
                     [](const mesh_queue_entry_t &a, const mesh_queue_entry_t &b) { return a.distance > b.distance; });
    int surfaces[MESHQUEUE_MAXRUN];
    int count = 0;
    const mesh_queue_entry_t *run = nullptr;
    for (const mesh_queue_entry_t &e : meshqueue_entries) {
        if (run && (e.callback != run->callback || e.entity != run->entity || e.light != run->light ||
                    count == MESHQUEUE_MAXRUN)) {
            run->callback(run->entity, run->light, count, surfaces);
            count = 0;
        }
        if (!count)
            run = &e;
        surfaces[count++] = e.surface_number;
    }
    if (count)
        run->callback(run->entity, run->light, count, surfaces);
    meshqueue_entries.clear();
}
