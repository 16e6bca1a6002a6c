// polygon.h - convex polygons on planes, in single and double precision: a
// large quad on a plane, clipping by a plane and dividing by a plane.
// Polygons are points in order around them, three numbers per point; a plane
// holds the points p with normal . p == dist, and its front has normal . p > dist.
#pragma once

// Writes the 4 corners (12 numbers) of a square of half-size quadsize on the plane.
void PolygonF_QuadForPlane(float *outpoints, float nx, float ny, float nz, float dist, float quadsize);
void PolygonD_QuadForPlane(double *outpoints, double nx, double ny, double nz, double dist, double quadsize);

// Keeps the part in front of the plane (points within epsilon are kept). Returns
// the full number of points, which may exceed outmaxpoints; only outmaxpoints are written.
int PolygonF_Clip(int innumpoints, const float *inpoints, int outmaxpoints, float *outpoints, float nx, float ny,
                  float nz, float dist, float epsilon);
int PolygonD_Clip(int innumpoints, const double *inpoints, int outmaxpoints, double *outpoints, double nx, double ny,
                  double nz, double dist, double epsilon);

// Splits the polygon into its front and back parts; points within epsilon go to
// both. Each list is written up to its maximum and counted in full; the count
// pointers may be null. The on-plane count adds the points within epsilon and
// the crossings.
void PolygonF_Divide(int innumpoints, const float *inpoints, int outfrontmaxpoints, float *outfrontpoints,
                     int *outfrontnumpoints, int outbackmaxpoints, float nx, float ny, float nz, float dist,
                     float epsilon, float *outbackpoints, int *outbacknumpoints, int *outonnumpoints);
void PolygonD_Divide(int innumpoints, const double *inpoints, int outfrontmaxpoints, double *outfrontpoints,
                     int *outfrontnumpoints, int outbackmaxpoints, double nx, double ny, double nz, double dist,
                     double epsilon, double *outbackpoints, int *outbacknumpoints, int *outonnumpoints);
