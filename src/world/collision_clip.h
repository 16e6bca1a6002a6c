// collision_clip.h - traces against a world model or one entity (its model,
// or its box), with the segment extension, and the merging of the results of
// a multi-entity trace.
#pragma once

struct collision_brush_t;
struct frameblend_t;
struct mat4_t;
struct model_t;
struct prvm_edict_t;
struct skeleton_t;
struct trace_t;

// World clips: the trace is cleared first; a missing model or slot hits nothing.
void Collision_ClipToWorld(trace_t *trace, model_t *model, const float *start, const float *mins, const float *maxs,
                           const float *end, float extend, int hitsupercontentsmask, int skipsupercontentsmask,
                           int skipmaterialflagsmask);
void Collision_ClipLineToWorld(trace_t *trace, model_t *model, const float *start, const float *end,
                               int hitsupercontentsmask, int skipsupercontentsmask, float extend,
                               int skipmaterialflagsmask, bool hitsurfaces);
void Collision_ClipPointToWorld(trace_t *trace, model_t *model, const float *start, int hitsupercontentsmask,
                                int skipsupercontentsmask, int skipmaterialflagsmask);

// Entity clips: matrix takes model space to world space, inversematrix back.
// Without a model (or its slot) the entity is its box bodymins..bodymaxs of
// contents bodysupercontents.
void Collision_ClipToGenericEntity(trace_t *trace, model_t *model, const frameblend_t *frameblend,
                                   const skeleton_t *skeleton, const float *bodymins, const float *bodymaxs,
                                   float extend, int bodysupercontents, const mat4_t *matrix,
                                   const mat4_t *inversematrix, const float *start, const float *mins,
                                   const float *maxs, const float *end, int hitsupercontentsmask,
                                   int skipsupercontentsmask, int skipmaterialflagsmask);
void Collision_ClipLineToGenericEntity(trace_t *trace, model_t *model, const frameblend_t *frameblend,
                                       const skeleton_t *skeleton, const float *bodymins, const float *bodymaxs,
                                       float extend, int bodysupercontents, const mat4_t *matrix,
                                       const mat4_t *inversematrix, const float *start, const float *end,
                                       int hitsupercontentsmask, int skipsupercontentsmask,
                                       int skipmaterialflagsmask, bool hitsurfaces);
void Collision_ClipPointToGenericEntity(trace_t *trace, model_t *model, const frameblend_t *frameblend,
                                        const skeleton_t *skeleton, const float *bodymins, const float *bodymaxs,
                                        int bodysupercontents, const mat4_t *matrix, const mat4_t *inversematrix,
                                        const float *start, int hitsupercontentsmask, int skipsupercontentsmask,
                                        int skipmaterialflagsmask);

// Folds trace, the result against entity touch, into the running cliptrace.
void Collision_CombineTraces(trace_t *cliptrace, const trace_t *trace, prvm_edict_t *touch, bool isbmodel);
// Moves a brush by a matrix in place; its culling box becomes its points' bounds.
void Collision_TransformBrush(const mat4_t *matrix, collision_brush_t *brush);
