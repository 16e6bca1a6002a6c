// r_decals.h - marks projected onto the triangles a splat hits, kept in the
// hit entity's own coordinates, aged, culled and drawn as a darkening overlay.
#pragma once

#include "core/matrixlib.h"

struct model_t;
struct render_entity_t;

constexpr int R_MAX_DECAL_SPLATS = 1024;   // splats queued between two scene passes
constexpr int R_DECAL_MAXTRIANGLES = 256;  // a splat touching more leaves no mark on that entity

// One queued splat.
struct decal_splat_t {
    float origin[3];                       // world position of the hit
    float normal[3];                       // world direction projected along
    float color[4];                        // 0..1; alpha is the fade strength
    float texcoords[4];                    // s1, t1, s2, t2 of the atlas rectangle
    float size;                            // half-size of the projected square
    int sequence;
};

struct decal_splat_queue_t {
    decal_splat_t splats[R_MAX_DECAL_SPLATS];
    int count = 0;
};
extern decal_splat_queue_t r_decal_splats;

struct decal_triangle_t {
    float texcoords[3][2];
    float positions[3][3];                 // entity space
    float colors[3][4];                    // colors[0][3] is 1 for a live decal, 0 for a free slot
    float plane[4];                        // normal and distance, for back-face culling
    float lived;                           // seconds since it was made
    int triangle_index;                    // model triangle it follows, or -1 for a fixed decal
    int surface_index;
    unsigned int sequence;
};

// The decals of one entity. Every array lies in one allocation from the
// client's per-level pool, in the order decals, colors, texcoords,
// positions, elements32, elements16.
struct decal_system_t {
    model_t *model = nullptr;              // the model the decals were made on
    double last_update_time = 0;           // scene time of the last aging; 0 never
    int max_decals = 0;
    int free_decal = 0;                    // slot the next decal goes to
    int num_decals = 0;                    // slots in use, holes included
    decal_triangle_t *decals = nullptr;
    float *positions = nullptr;            // draw arrays, 3 vertices per decal
    float *texcoords = nullptr;
    float *colors = nullptr;
    int *elements32 = nullptr;             // 0, 1, 2, ...
    unsigned short *elements16 = nullptr;  // the same while max_decals is at most 21845
};

// Queues a splat under the next decal sequence number; nothing with the
// system off or the queue full.
void R_DecalSystem_QueueSplat(const float *worldorigin, const float *worldnormal, float r, float g, float b,
                              float a, float s1, float t1, float s2, float t2, float worldsize);
// Frees the allocation and zeroes every field.
void R_DecalSystem_Clear(decal_system_t *decalsystem);
// The scene pass's decal stage: ages every entity's decals and projects the queued splats.
void R_DecalSystem_ApplyQueuedSplats();
// Draws the decals of the world and of the visible entities.
void R_DecalSystem_DrawVisible();

// The stage's steps.
void R_DecalSystem_AgeEntity(render_entity_t *ent);
void R_DecalSystem_ProjectOntoEntity(render_entity_t *ent, const decal_splat_t *splat);
// A splat in the hit entity's coordinates: the cube it marks and the map of that cube onto -1..1.
struct decal_frame_t {
    const decal_splat_t *splat;
    float planes[6][4];                    // normal and distance; the cube is in front of all six
    mat4_t projection;
};
// Clips one triangle of the current surface state's arrays into decals.
void R_DecalSystem_ClipTriangle(decal_system_t *decalsystem, const decal_frame_t *frame, int triangleindex,
                                int surfaceindex, bool animated);
void R_DecalSystem_AddDecal(decal_system_t *decalsystem, const float *v0, const float *v1, const float *v2,
                            const float *t0, const float *t1, const float *t2, const float *c0, const float *c1,
                            const float *c2, int triangleindex, int surfaceindex, unsigned int sequence);
void R_DecalSystem_DrawEntity(render_entity_t *ent);
