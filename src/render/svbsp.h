// svbsp.h - the shadow-volume BSP of one light: occluder polygons add the
// planes through the light and their edges, closed by their own plane, so the
// space behind them becomes solid; queries report whether any part of a
// polygon is still visible from the light. The caller owns the node array.
#pragma once

constexpr int SVBSP_MAXPOINTS = 64;            // points of one polygon
constexpr float SVBSP_CLIP_EPSILON = 1.0f / 1024.0f;
constexpr int SVBSP_EMPTYLEAF = -1;            // lit
constexpr int SVBSP_SOLIDLEAF = -2;            // in shadow

struct shadow_volume_bsp_node_t {
    int parent = -1;                           // node number; -1 for the root
    int children[2] = {};                      // front, back: a node number or a leaf
    float normal[3] = {};
    float dist = 0;
};

struct shadow_volume_bsp_t {
    float origin[3] = {};                      // the light; every edge plane passes through it
    int numnodes = 0;
    int maxnodes = 0;
    shadow_volume_bsp_node_t *nodes = nullptr;
    int ranoutofnodes = 0;
    int stat_occluders_rejected = 0;
    int stat_occluders_accepted = 0;
    int stat_occluders_fragments_rejected = 0;
    int stat_occluders_fragments_accepted = 0;
    int stat_queries_rejected = 0;
    int stat_queries_accepted = 0;
    int stat_queries_fragments_rejected = 0;
    int stat_queries_fragments_accepted = 0;
};

// A working polygon on the stack.
struct shadow_volume_bsp_polygon_t {
    float points[SVBSP_MAXPOINTS][3] = {};
    int facesplitflag = 0;
    int numpoints = 0;
};

// Starts the tree at origin with the two planes through it; nodes holds maxnodes (at least 3).
void SVBSP_Begin(shadow_volume_bsp_t *b, const float *origin, int maxnodes, shadow_volume_bsp_node_t *nodes);
// 0 for a point count outside 1..64; else bit 1: some fragment in shadow (or
// coplanar while inserted), bit 2: some fragment reached a lit leaf (or was inserted).
int SVBSP_InsertPolygon(shadow_volume_bsp_t *b, int numpoints, const float *points, int insertoccluder);
// The recursive step from the child slot *link of node parent.
int SVBSP_InsertPolygonNode(shadow_volume_bsp_t *b, int *link, int parent, shadow_volume_bsp_polygon_t *poly,
                            int insertoccluder);
