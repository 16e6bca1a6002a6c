// model_z1bsp_trace.h - the queries a Z1 map answers through its compiled clip
// hulls and its render tree: box, line and point traces, the surface-accurate
// line trace, contents, line of sight, ambient sound and the hull size rule.
#pragma once
#include <cstdint>

struct collision_brush_t;
struct frameblend_t;
struct hull_t;
struct model_t;
struct skeleton_t;
struct trace_t;

// The hull a box of these bounds sweeps through: 0 point, 1 and 2 the
// compiled hulls, 3 the low hull of version-30 maps.
int Mod_Z1BSP_HullForBox(const model_t *model, const float *boxmins, const float *boxmaxs);

void Mod_Z1BSP_TraceBox(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                        const float *start, const float *boxmins, const float *boxmaxs, const float *end,
                        int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask);
void Mod_Z1BSP_TraceLine(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                         const float *start, const float *end, int hitsupercontentsmask, int skipsupercontentsmask,
                         int skipmaterialflagsmask);
void Mod_Z1BSP_TracePoint(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton, trace_t *trace,
                          const float *start, int hitsupercontentsmask, int skipsupercontentsmask,
                          int skipmaterialflagsmask);
// The line through the render tree, stopping at the first surface it meets.
void Mod_Z1BSP_TraceLineAgainstSurfaces(model_t *model, const frameblend_t *frameblend, const skeleton_t *skeleton,
                                        trace_t *trace, const float *start, const float *end,
                                        int hitsupercontentsmask, int skipsupercontentsmask,
                                        int skipmaterialflagsmask);
int Mod_Z1BSP_PointSuperContents(model_t *model, int frame, const float *point);
// True when nothing opaque lies between start and end, or the line stops
// inside the accept box.
bool Mod_Z1BSP_TraceLineOfSight(model_t *model, const float *start, const float *end, const float *acceptmins,
                                const float *acceptmaxs);
void Mod_Z1BSP_AmbientSoundLevelsForPoint(model_t *model, const float *p, std::uint8_t *out, int outsize);
void Mod_Z1BSP_RoundUpToHullSize(model_t *cmodel, const float *inmins, const float *inmaxs, float *outmins,
                                 float *outmaxs);

// Collides with the drawn polygons through the render hierarchy instead of
// the clip hulls; points keep hull 0.
void Mod_Z1BSP_InstallPolygonCollisions(model_t *model);
// Puts the operations above and the shared render-tree queries into the
// model's slots.
void Mod_Z1BSP_InstallQueries(model_t *model);
