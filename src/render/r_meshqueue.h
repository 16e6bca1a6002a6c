// r_meshqueue.h - what draws after the opaque scene, back to front: callbacks
// queued with a centre point and handed back sorted by distance from the
// view, in runs that share callback, entity and light.
#pragma once

struct rt_light_t;

constexpr int MESHQUEUE_MAXRUN = 256;      // surface numbers handed over at once

using meshqueue_draw_t = void (*)(const void *entity, const rt_light_t *light, int count, const int *surfaces);

// Empties the queue.
void MeshQueue_Reset();
// Queues one entry: category 0 draws before all others, 1 by distance from
// the view origin, any other after all others.
void MeshQueue_QueueTransparentDraw(int category, const float center[3], meshqueue_draw_t callback,
                                    const void *entity, int surfacenumber, const rt_light_t *light);
// Hands every entry back, farthest first (entries of one distance in queue
// order), then empties the queue.
void MeshQueue_DrawAll();
