// model_z3bsp_query.h - what a Z3 map answers through its slots: traces of
// boxes, brushes, lines and points through its collision hierarchy, its tree
// or a sub-model's lists, contents, line of sight, the contents conversions
// and the light grid. The Z2 loader uses the line of sight too.
#pragma once

struct collision_brush_t;
struct frameblend_t;
struct model_t;
struct skeleton_t;
struct trace_t;

// Fills the slots of a Z3 map record.
void Mod_Z3BSP_InstallQueries(model_t *model);

void Mod_Z3BSP_TraceBox(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                        const float *start, const float *mins, const float *maxs, const float *end,
                        int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask);
void Mod_Z3BSP_TraceBrush(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                          collision_brush_t *start, collision_brush_t *end, int hitsupercontentsmask,
                          int skipsupercontentsmask, int skipmaterialflagsmask);
void Mod_Z3BSP_TraceLine(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                         const float *start, const float *end, int hitsupercontentsmask, int skipsupercontentsmask,
                         int skipmaterialflagsmask);
void Mod_Z3BSP_TracePoint(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                          const float *start, int hitsupercontentsmask, int skipsupercontentsmask,
                          int skipmaterialflagsmask);
int Mod_Z3BSP_PointSuperContents(model_t *model, int frame, const float *point);
// True when nothing structural lies between start and end, or when what
// blocks lies inside the accept box.
bool Mod_Z3BSP_TraceLineOfSight(model_t *model, const float *start, const float *end, const float *acceptmins,
                                const float *acceptmaxs);
int Mod_Z3BSP_SuperContentsFromNativeContents(int nativecontents);
int Mod_Z3BSP_NativeContentsFromSuperContents(int supercontents);
// Adds the light grid's light at p; without a grid the ambient is the scale.
void Mod_Z3BSP_LightPoint(model_t *model, const float *p, float *ambientcolor, float *diffusecolor,
                          float *diffusenormal);
