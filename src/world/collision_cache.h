// collision_cache.h - the per-frame cache of line traces against surfaces that
// serves the renderer's repeated queries. One lock guards it, since a level
// start on the server thread resets it while the renderer looks entries up.
#pragma once
#include "world/collision.h"

struct mat4_t;
struct model_t;

// One cached trace; entry 0 of the array is never linked into a bucket.
struct collision_cachedtrace_t {
    int found = 0;                         // set by a lookup that found it; 0 when it was just made
    const model_t *model = nullptr;
    float end[3] = {};
    float start[3] = {};
    int hitsupercontentsmask = 0;
    int skipsupercontentsmask = 0;
    int skipmaterialflagsmask = 0;
    float matrix[16] = {};                 // row by row; the identity for world models
    trace_t trace;
};

// Frees and reallocates the tables; with resetlimits (or no size yet) the
// size follows collision_cache.
void Collision_Cache_Reset(int resetlimits);
// Forgets the tables without freeing them: Collision_Init has just made
// their pool anew. (Collision_Cache_NewFrame is declared in collision.h.)
void Collision_Cache_Forget();
// The entry for exactly these keys, found or new. The caller holds the cache
// lock until it is done with the entry.
collision_cachedtrace_t *Collision_Cache_Lookup(const model_t *model, const mat4_t *matrix, const float *start,
                                                const float *end, int hitsupercontentsmask,
                                                int skipsupercontentsmask, int skipmaterialflagsmask);
// Cached line traces with hit surfaces, extended by collision_extendmovelength.
void Collision_Cache_ClipLineToGenericEntity(trace_t *trace, model_t *model, const mat4_t *matrix,
                                             const mat4_t *inversematrix, const float *start, const float *end,
                                             int hitsupercontentsmask, int skipsupercontentsmask,
                                             int skipmaterialflagsmask);
void Collision_Cache_ClipLineToWorld(trace_t *trace, model_t *model, const float *start, const float *end,
                                     int hitsupercontentsmask, int skipsupercontentsmask,
                                     int skipmaterialflagsmask);

// Entries in use and the array's size, for tests and statistics.
int Collision_Cache_NumEntries();
int Collision_Cache_MaxEntries();
