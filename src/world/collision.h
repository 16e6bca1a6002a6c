// collision.h - what traces return, convex collision brushes, the sweeps of a
// line, a point or a brush against one brush or triangle, brushes built from
// planes, and the collision variables.
#pragma once
#include <cstdint>

struct cvar_t;
struct mempool_t;
struct prvm_edict_t;
struct texture_t;

// What a point, brush, triangle, texture or entity box is made of.
constexpr int SUPERCONTENTS_SOLID = 0x1;
constexpr int SUPERCONTENTS_WATER = 0x2;
constexpr int SUPERCONTENTS_SLIME = 0x4;
constexpr int SUPERCONTENTS_LAVA = 0x8;
constexpr int SUPERCONTENTS_SKY = 0x10;
constexpr int SUPERCONTENTS_BODY = 0x20;             // box of a solid entity that is not a corpse
constexpr int SUPERCONTENTS_CORPSE = 0x40;
constexpr int SUPERCONTENTS_NODROP = 0x80;
constexpr int SUPERCONTENTS_PLAYERCLIP = 0x100;
constexpr int SUPERCONTENTS_MONSTERCLIP = 0x200;
constexpr int SUPERCONTENTS_DONOTENTER = 0x400;
constexpr int SUPERCONTENTS_BOTCLIP = 0x800;
constexpr int SUPERCONTENTS_OPAQUE = 0x1000;         // blocks sight
constexpr int SUPERCONTENTS_LIQUIDSMASK = SUPERCONTENTS_WATER | SUPERCONTENTS_SLIME | SUPERCONTENTS_LAVA;

// Storage limits of Collision_NewBrushFromPlanes.
constexpr int COLLISION_MAXBRUSHPLANES = 255;
constexpr int COLLISION_MAXPOLYGONPOINTS = 64;
constexpr int COLLISION_MAXBRUSHPOINTS = 256;
constexpr int COLLISION_MAXBRUSHEDGEDIRS = 256;
constexpr int COLLISION_MAXBRUSHELEMENTS = 256;

// The points p with normal . p == dist.
struct trace_plane_t {
    float normal[3] = {};
    float dist = 0;
};

// The result of every trace; always copied whole. A trace starts clear: every
// field 0, fraction 1 and the three masks set; the tests only shorten it or set
// its start fields.
struct trace_t {
    int allsolid = 0;                      // started in solid and left it (hull traces: all of it in solid)
    int startsolid = 0;                    // the start lay in something solid
    int worldstartsolid = 0;               // the world trace's startsolid
    int bmodelstartsolid = 0;              // started in the world or a brush-model entity
    int inopen = 0;                        // some of the move lay in empty space
    int inwater = 0;                       // some of the move lay in liquid
    double fraction = 0;                   // part of the move made, 0 to 1
    double endpos[3] = {};
    trace_plane_t plane;                   // the plane that was hit
    prvm_edict_t *ent = nullptr;           // the entity hit, or none
    int hitsupercontentsmask = 0;          // what counts as solid
    int skipsupercontentsmask = 0;         // brushes and triangles of these contents are ignored
    int skipmaterialflagsmask = 0;         // surfaces of these material flags are ignored
    int startsupercontents = 0;            // everything the start lies in, masked or not
    int hitsupercontents = 0;
    int hitz3surfaceflags = 0;
    const texture_t *hittexture = nullptr; // the surface hit, or none
    int startfound = 0;                    // a map trace found its start leaf
    double startdepth = 0;                 // deepest start penetration; more negative is deeper
    double startdepthnormal[3] = {};       // the way out of startdepth
    const texture_t *starttexture = nullptr;
};

// One bounding plane of a brush; the normal is unit length and points out.
struct collision_plane_t {
    const texture_t *texture = nullptr;
    int z3surfaceflags = 0;
    float normal[3] = {};
    float dist = 0;
};

// A convex brush. Its arrays belong to whoever built it.
struct collision_brush_t {
    float mins[3] = {};                    // culling box
    float maxs[3] = {};
    int markframe = 0;                     // the map trace that last tested the brush
    int supercontents = 0;
    int numplanes = 0;
    collision_plane_t *planes = nullptr;
    int numedgedirs = 0;
    float (*edgedirs)[3] = nullptr;        // for the separating axes
    int numpoints = 0;
    float (*points)[3] = nullptr;
    int numtriangles = 0;
    int *elements = nullptr;               // three point indices per triangle
    const texture_t *texture = nullptr;    // reported for hits on edge axes
    int z3surfaceflags = 0;
    int isaabb = 0;                        // an axis-aligned box
    int hasaabbplanes = 0;                 // the plane list holds the six axial planes
};

// A box brush with its arrays, filled by Collision_BrushForBox on the caller's
// stack. The brush points into the holder, so a holder is never copied.
struct collision_boxbrush_t {
    collision_boxbrush_t() = default;
    collision_boxbrush_t(const collision_boxbrush_t &) = delete;
    collision_boxbrush_t &operator=(const collision_boxbrush_t &) = delete;
    float points[8][3] = {};
    float edgedirs[3][3] = {};
    collision_plane_t planes[6];
    collision_brush_t brush;
};

// The thin brush of one triangle that a moving brush is swept against; it too
// points into itself.
struct collision_trianglebrush_t {
    collision_trianglebrush_t() = default;
    collision_trianglebrush_t(const collision_trianglebrush_t &) = delete;
    collision_trianglebrush_t &operator=(const collision_trianglebrush_t &) = delete;
    float points[3][3] = {};
    float edgedirs[3][3] = {};
    collision_plane_t planes[5];
    collision_brush_t brush;
};

// A moving brush, given at the start and at the end of the move, made ready
// for sweeps against many triangles.
struct collision_brushsweep_t {
    const collision_brush_t *start = nullptr;
    const collision_brush_t *end = nullptr;
    bool boxes = false;                    // both are boxes of Collision_BrushForBox, coordinates within 2^60
    float nearest[2][6] = {};              // boxes: each one's nearest projection on its own planes
    bool samenormals = false;              // boxes: the two have the same plane normals, bit for bit
    std::uint8_t sidesettings = 0;         // Collision_SideSettings when prepared
};

// A triangle made ready once for the box sweep: its snapped corners, its
// unit normal and the normals of its side planes under the side-plane
// settings it was made with.
struct collision_sweeptriangle_t {
    float points[3][3];
    float normal[3];
    float sidenormals[3][3];
    std::uint8_t sidesettings;             // Collision_SideSettings when made
    bool usable;                           // bounded and not degenerate: the box sweep takes it
};

extern cvar_t collision_impactnudge;
extern cvar_t collision_extendmovelength;
extern cvar_t collision_extendtracelinelength;
extern cvar_t collision_extendtraceboxlength;
extern cvar_t collision_debug_tracelineasbox;
extern cvar_t collision_cache;
extern cvar_t collision_triangle_bevelsides;
extern cvar_t collision_triangle_axialsides;
extern cvar_t collision_bih_fullrecursion;

extern mempool_t *collision_cachepool;     // "collision cache": the trace cache's blocks

// Registers the collision variables and makes the trace cache with its pool.
void Collision_Init();
// Ages the trace cache (collision_cache.h) once per host frame.
void Collision_Cache_NewFrame();

// Brushes.
void Collision_BrushForBox(collision_boxbrush_t *holder, const float *mins, const float *maxs, int supercontents,
                           int z3surfaceflags, const texture_t *texture);
// A brush of the planes, one block from pool; null, after a developer message,
// when the planes do not make one.
collision_brush_t *Collision_NewBrushFromPlanes(mempool_t *pool, int numplanes, const collision_plane_t *planes,
                                                int supercontents, int z3surfaceflags, const texture_t *texture,
                                                int hasaabbplanes);
// Prints what is wrong with a brush and then the brush; silent for a sound one.
void Collision_ValidateBrush(const collision_brush_t *brush);
// Fills the 5 planes and 3 edge directions of a brush whose 3 points are set;
// no planes for a degenerate triangle.
void Collision_BuildTriangleBrushPlanes(collision_brush_t *brush);

// Traces against one brush, given at the start and at the end of the move.
void Collision_TraceBrushBrushFloat(trace_t *trace, const collision_brush_t *thisbrush_start,
                                    const collision_brush_t *thisbrush_end, const collision_brush_t *brush_start,
                                    const collision_brush_t *brush_end);
void Collision_TraceLineBrushFloat(trace_t *trace, const float *linestart, const float *lineend,
                                   const collision_brush_t *brush_start, const collision_brush_t *brush_end);
bool Collision_PointInsideBrush(const float *point, const collision_brush_t *brush);
void Collision_TracePointBrush(trace_t *trace, const float *point, const collision_brush_t *brush);

// Clear the trace, then trace against the axis-aligned box cmins..cmaxs.
void Collision_ClipTraceToBox(trace_t *trace, const float *cmins, const float *cmaxs, const float *start,
                              const float *mins, const float *maxs, const float *end, int hitsupercontentsmask,
                              int skipsupercontentsmask, int skipmaterialflagsmask, int boxsupercontents,
                              int boxz3surfaceflags, const texture_t *boxtexture);
void Collision_ClipPointToBox(trace_t *trace, const float *cmins, const float *cmaxs, const float *point,
                              int hitsupercontentsmask, int skipsupercontentsmask, int skipmaterialflagsmask,
                              int boxsupercontents);

// Triangles and triangle meshes. A mesh is vertices (three floats each) and
// elements (three indices per triangle); with stride > 0, groupboxes holds
// mins then maxs for every stride triangles.
void Collision_TraceBrushTriangleMesh(trace_t *trace, const collision_brush_t *thisbrush_start,
                                      const collision_brush_t *thisbrush_end, int numtriangles, const int *elements,
                                      const float *vertices, int stride, const float *groupboxes, int supercontents,
                                      int z3surfaceflags, const texture_t *texture, const float *segmentmins,
                                      const float *segmentmaxs);
void Collision_TraceLineTriangleMesh(trace_t *trace, const float *linestart, const float *lineend, int numtriangles,
                                     const int *elements, const float *vertices, int stride, const float *groupboxes,
                                     int supercontents, int z3surfaceflags, const texture_t *texture,
                                     const float *segmentmins, const float *segmentmaxs);
void Collision_TraceLineTriangle(trace_t *trace, const float *linestart, const float *lineend, const float *p0,
                                 const float *p1, const float *p2, int supercontents, int z3surfaceflags,
                                 const texture_t *texture);
void Collision_TraceBrushTriangle(trace_t *trace, const collision_brush_t *thisbrush_start,
                                  const collision_brush_t *thisbrush_end, const float *p0, const float *p1,
                                  const float *p2, int supercontents, int z3surfaceflags, const texture_t *texture);
void Collision_PrepareBrushSweep(collision_brushsweep_t *sweep, const collision_brush_t *start,
                                 const collision_brush_t *end);
// Collision_TraceBrushTriangle of the prepared brush, bit for bit, faster for boxes.
void Collision_TraceBrushSweepTriangle(trace_t *trace, const collision_brushsweep_t *sweep, const float *p0,
                                       const float *p1, const float *p2, int supercontents, int z3surfaceflags,
                                       const texture_t *texture);
// Makes a triangle ready for Collision_TraceBrushSweepReadyTriangle.
void Collision_PrepareSweepTriangle(collision_sweeptriangle_t *out, const float *p0, const float *p1, const float *p2);
// Collision_TraceBrushSweepTriangle of a triangle made ready, bit for bit;
// false, with nothing done, where only the general sweep takes it.
bool Collision_TraceBrushSweepReadyTriangle(trace_t *trace, const collision_brushsweep_t *sweep,
                                            const collision_sweeptriangle_t *triangle, int supercontents,
                                            int z3surfaceflags, const texture_t *texture);
