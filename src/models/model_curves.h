// model_curves.h - curved patches: grids of biquadratic Bezier segments turned
// into render and collision triangles, with levels that neighbours agree on,
// sliver removal and the group boxes traces skip by.
#pragma once

// The tessellation of one patch face while a map loads.
struct z3curvetess_t {
    int width = 0;                         // control points
    int height = 0;
    int collisionxtess = 0;                // levels
    int collisionytess = 0;
    int renderxtess = 0;
    int renderytess = 0;
    int face = 0;
    float groupbox[6] = {};                // patches with equal boxes are stitched
    const float *positions = nullptr;      // width x height control positions
};

// Vertices along a direction of points control points at level: 0 for a
// negative level.
int Curve_VertexCount(int points, int level);
// The level that keeps the curve within tolerance of its segments along x
// (rows) or y (columns); components floats per control point.
int Curve_LevelAlongX(int width, int height, int components, const float *positions, float tolerance);
int Curve_LevelAlongY(int width, int height, int components, const float *positions, float tolerance);
// Writes the vertex grid of n floats per vertex; strides in bytes.
void Curve_Evaluate(int n, int outstride, float *out, int width, int height, int instride, const float *in,
                    int xlevel, int ylevel);
// Two triangles per grid cell, rows alternating direction.
void Curve_GridTriangles(int *elements, int columns, int rows, int firstvertex);
// Raises the levels of a and b along the edges they share; 1 when one changed.
int Curve_MatchNeighbour(int components, z3curvetess_t *a, const float *apositions, z3curvetess_t *b,
                         const float *bpositions);
// Floors every float of count vertices to a multiple of step.
void Curve_SnapVertices(int components, int count, float *vertices, float step);
// Copies the triangles with area forward; out may be in. Returns the count kept.
int Mesh_DropSlivers(int numtriangles, const int *in, int *out, const float *vertex3f);
// One box (mins, maxs) per stride triangles, from loadmodel's pool; stores
// stride and the boxes (none for stride <= 0). Returns the number of boxes.
int Curve_GroupBounds(const int *elements, int numtriangles, const float *vertex3f, float **boxes, int *storedstride,
                      int stride);
