// r_meshqueue.h - what draws after the opaque scene, back to front: callbacks
// queued with a centre point and handed back sorted by distance from the
// view, in runs that share callback, entity and light.
#pragma once

struct rt_light_t;

constexpr int MESHQUEUE_MAXRUN = 256;      // surface numbers handed over at once

using meshqueue_draw_t = void (*)(const void *entity, const rt_light_t *light, int count, const int *surfaces);

// Empties the queue and takes the view plane's distance.
void MeshQueue_Reset();
// Queues one entry: category 0 draws before all others, 1 by distance from
// the view (origin or plane, by r_transparent_useplanardistance), any other
// after all others. The arrays grow in the client's long-term pool.
void MeshQueue_QueueTransparentDraw(int category, const float center[3], meshqueue_draw_t callback,
                                    const void *entity, int surfacenumber, const rt_light_t *light);
// Hands every entry back, farthest bucket first (queue order within a
// bucket), then empties the queue; repairs the sort variables first.
void MeshQueue_DrawAll();
// Drops the arrays without freeing them, once their pool has gone.
void MeshQueue_Forget();
