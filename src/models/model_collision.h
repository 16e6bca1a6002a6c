// model_collision.h - collision services of the models and maps: the bounding
// interval hierarchies of a model and the traces through them, and the contents
// conversions between a map's native bits and supercontents.
#pragma once

struct bih_t;
struct collision_brush_t;
struct frameblend_t;
struct model_t;
struct skeleton_t;
struct trace_t;

constexpr int MOD_BIH_MAXSTACK = 1024;     // entries of a walk's stack; deeper subtrees are skipped

// Builds a hierarchy over the model's surface range into bih: its drawn
// triangles when userendersurfaces is set, else its collision brushes,
// collision triangles and the drawn triangles of MATERIALFLAG_MESHCOLLISIONS
// materials. Arrays come from the model's pool (a sub-model's from its map's);
// without leaves bih is left empty.
void Mod_MakeCollisionBIH(model_t *model, bool userendersurfaces, bih_t *bih);

// The trace slots over the collision hierarchy. Frame blend and skeleton are
// ignored; endpos is not written. A hierarchy without nodes, or one whose
// build ran out of nodes, leaves line and brush traces as the caller prepared
// them and point traces clear.
void Mod_BIH_TraceBox(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                      const float *start, const float *mins, const float *maxs, const float *end,
                      int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask);
void Mod_BIH_TraceBrush(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                        collision_brush_t *start, collision_brush_t *end, int hitsupercontentsmask,
                        int skipsupercontentsmask, int skipmaterialflagsmask);
void Mod_BIH_TraceLine(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                       const float *start, const float *end, int hitsupercontentsmask, int skipsupercontentsmask,
                       int skipmaterialflagsmask);
// The line walk over bih, a hierarchy of the model; a line of equal ends is
// the point trace of the model's collision hierarchy.
void Mod_BIH_TraceLineTree(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                           trace_t *trace, const float *start, const float *end, int hitsupercontentsmask,
                           int skipsupercontentsmask, int skipmaterialflagsmask, const bih_t *bih);
// The line walk over the render hierarchy of a Z1 map.
void Mod_Z1BSP_TraceLineAgainstRenderBIH(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                                         trace_t *trace, const float *start, const float *end,
                                         int hitsupercontentsmask, int skipsupercontentsmask,
                                         int skipmaterialflagsmask);
// Only collision brushes hold points.
void Mod_BIH_TracePoint(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                        const float *start, int hitsupercontentsmask, int skipsupercontentsmask,
                        int skipmaterialflagsmask);
int Mod_BIH_PointSuperContents(model_t *model, int frame, const float *point);

// Mesh models hold no points: the trace is cleared and the contents are 0.
void Mod_MeshModel_TracePoint(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                              trace_t *trace, const float *start, int hitsupercontentsmask,
                              int skipsupercontentsmask, int skipmaterialflagsmask);
int Mod_MeshModel_PointSuperContents(model_t *model, int frame, const float *point);

// Z2 contents bits to supercontents bits; other bits are dropped.
int Mod_Z2BSP_SuperContentsFromNativeContents(int nativecontents);
// Supercontents bits to Z2 contents bits; other bits are dropped.
int Mod_Z2BSP_NativeContentsFromSuperContents(int supercontents);
