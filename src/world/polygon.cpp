// polygon.cpp - one template per polygon operation serves both precisions.
#include "world/polygon.h"

#include <cmath>

namespace {

// Centres the square on normal * dist, so the normal must have unit length for that point to lie
// on the plane. Normal (0,0,1), dist 5 and quadsize 10 give the corners (10,10,5), (10,-10,5),
// (-10,-10,5) and (-10,10,5).
template <typename T>
void Polygon_QuadForPlane(T *outpoints, T nx, T ny, T nz, T dist, T quadsize)
{
    const T normal[3] = {nx, ny, nz};
    T up[3] = {0, 0, 0};
    // Starts from the z axis, or from x when the normal points mostly along z. A start axis
    // parallel to the normal would vanish in the projection below and leave a zero length to
    // divide by.
    up[std::fabs(nz) > std::fabs(nx) && std::fabs(nz) > std::fabs(ny) ? 0 : 2] = 1;
    // Removes the part of up that lies along the normal, which leaves a vector within the plane.
    const T along = up[0] * nx + up[1] * ny + up[2] * nz;
    for (int k = 0; k < 3; k++)
        up[k] -= normal[k] * along;
    // Taken in double in both precisions.
    const double ilength = 1.0 / std::sqrt(double(up[0] * up[0] + up[1] * up[1] + up[2] * up[2]));
    for (int k = 0; k < 3; k++)
        up[k] = T(up[k] * ilength);
    // The cross product of up and the normal; both are unit length and perpendicular, so right
    // needs no normalizing.
    const T right[3] = {up[1] * nz - up[2] * ny, up[2] * nx - up[0] * nz, up[0] * ny - up[1] * nx};
    const T signs[4][2] = {{-1, 1}, {1, 1}, {1, -1}, {-1, -1}};    // right, up of each corner in order
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 3; k++)
            outpoints[i * 3 + k] =
                normal[k] * dist + signs[i][0] * quadsize * right[k] + signs[i][1] * quadsize * up[k];
}

// Appends a point to a list when there is room; counts it always.
template <typename T>
void Polygon_Emit(T *out, int maxpoints, int *count, const T *point)
{
    if (*count < maxpoints)
        for (int k = 0; k < 3; k++)
            out[*count * 3 + k] = point[k];
    ++*count;
}

// The signed distances of a polygon's points, walked with each point's successor.
template <typename T, typename F>
void Polygon_ForEachEdge(int numpoints, const T *points, T nx, T ny, T nz, T dist, F &&edge)
{
    // An empty polygon never reaches the callback, so the callers report counts of zero.
    if (numpoints < 1)
        return;
    const auto distance = [&](int i) { return points[i * 3] * nx + points[i * 3 + 1] * ny + points[i * 3 + 2] * nz - dist; };
    // Kept for the closing edge, so the last point is compared with exactly the same distance the
    // first point was classified by.
    const T first = distance(0);
    T d = first;
    for (int i = 0; i < numpoints; i++) {
        const int next = i + 1 < numpoints ? i + 1 : 0;
        const T dnext = next ? distance(next) : first;
        edge(&points[i * 3], &points[next * 3], d, dnext);
        d = dnext;
    }
}

// The point where the edge a..b with distances da, db crosses the plane.
template <typename T>
void Polygon_Crossing(const T *a, const T *b, T da, T db, T *out)
{
    // Called only after Polygon_Crosses, so with a nonnegative epsilon the distances have opposite
    // signs and the divisor is not zero. Distances 3 and -1 give 0.75, three quarters of the way
    // from a to b.
    const T frac = da / (da - db);
    for (int k = 0; k < 3; k++)
        out[k] = a[k] + (b[k] - a[k]) * frac;
}

// Both ends must lie clearly on opposite sides. An end within epsilon is emitted as a point
// itself, so a crossing there would nearly duplicate it.
template <typename T>
bool Polygon_Crosses(T d, T dnext, T epsilon)
{
    return (d > epsilon && dnext < -epsilon) || (d < -epsilon && dnext > epsilon);
}

// Walks the edges in order, emitting each kept point and then the crossing on its outgoing edge,
// so the output keeps the input's winding. The square (0,0), (2,0), (2,2), (0,2) clipped to x >= 1
// gives (1,0), (2,0), (2,2), (1,2).
template <typename T>
int Polygon_Clip(int innumpoints, const T *inpoints, int outmaxpoints, T *outpoints, T nx, T ny, T nz, T dist,
                 T epsilon)
{
    int count = 0;
    Polygon_ForEachEdge(innumpoints, inpoints, nx, ny, nz, dist, [&](const T *p, const T *next, T d, T dnext) {
        if (d >= -epsilon)
            Polygon_Emit(outpoints, outmaxpoints, &count, p);
        if (Polygon_Crosses(d, dnext, epsilon)) {
            T cross[3];
            Polygon_Crossing(p, next, d, dnext, cross);
            Polygon_Emit(outpoints, outmaxpoints, &count, cross);
        }
    });
    return count;
}

// Uses the same walk as Polygon_Clip but fills two lists at once. Crossings go to both, so the two
// parts share their cut edge exactly. Cutting a 2 by 2 square through its middle gives 4 front
// points, 4 back points and an on-plane count of 2.
template <typename T>
void Polygon_Divide(int innumpoints, const T *inpoints, int outfrontmaxpoints, T *outfrontpoints,
                    int *outfrontnumpoints, int outbackmaxpoints, T nx, T ny, T nz, T dist, T epsilon,
                    T *outbackpoints, int *outbacknumpoints, int *outonnumpoints)
{
    int front = 0, back = 0, on = 0;
    Polygon_ForEachEdge(innumpoints, inpoints, nx, ny, nz, dist, [&](const T *p, const T *next, T d, T dnext) {
        if (d >= -epsilon) {
            Polygon_Emit(outfrontpoints, outfrontmaxpoints, &front, p);
            // Already known to be at least -epsilon here, so this one comparison identifies a
            // point within the band.
            on += d <= epsilon;
        }
        if (d <= epsilon)
            Polygon_Emit(outbackpoints, outbackmaxpoints, &back, p);
        if (Polygon_Crosses(d, dnext, epsilon)) {
            T cross[3];
            Polygon_Crossing(p, next, d, dnext, cross);
            Polygon_Emit(outfrontpoints, outfrontmaxpoints, &front, cross);
            Polygon_Emit(outbackpoints, outbackmaxpoints, &back, cross);
            on++;
        }
    });
    if (outfrontnumpoints)
        *outfrontnumpoints = front;
    if (outbacknumpoints)
        *outbacknumpoints = back;
    if (outonnumpoints)
        *outonnumpoints = on;
}

} // namespace

// T is deduced from the pointer and the numbers together, so all of them must have the same
// precision for the call to compile.
void PolygonF_QuadForPlane(float *outpoints, float nx, float ny, float nz, float dist, float quadsize)
{
    Polygon_QuadForPlane(outpoints, nx, ny, nz, dist, quadsize);
}

void PolygonD_QuadForPlane(double *outpoints, double nx, double ny, double nz, double dist, double quadsize)
{
    Polygon_QuadForPlane(outpoints, nx, ny, nz, dist, quadsize);
}

int PolygonF_Clip(int innumpoints, const float *inpoints, int outmaxpoints, float *outpoints, float nx, float ny,
                  float nz, float dist, float epsilon)
{
    return Polygon_Clip(innumpoints, inpoints, outmaxpoints, outpoints, nx, ny, nz, dist, epsilon);
}

int PolygonD_Clip(int innumpoints, const double *inpoints, int outmaxpoints, double *outpoints, double nx, double ny,
                  double nz, double dist, double epsilon)
{
    return Polygon_Clip(innumpoints, inpoints, outmaxpoints, outpoints, nx, ny, nz, dist, epsilon);
}

// Mind the argument order: the back list's maximum comes before the plane, but its points come
// after epsilon, away from the front list's arguments.
void PolygonF_Divide(int innumpoints, const float *inpoints, int outfrontmaxpoints, float *outfrontpoints,
                     int *outfrontnumpoints, int outbackmaxpoints, float nx, float ny, float nz, float dist,
                     float epsilon, float *outbackpoints, int *outbacknumpoints, int *outonnumpoints)
{
    Polygon_Divide(innumpoints, inpoints, outfrontmaxpoints, outfrontpoints, outfrontnumpoints, outbackmaxpoints, nx,
                   ny, nz, dist, epsilon, outbackpoints, outbacknumpoints, outonnumpoints);
}

void PolygonD_Divide(int innumpoints, const double *inpoints, int outfrontmaxpoints, double *outfrontpoints,
                     int *outfrontnumpoints, int outbackmaxpoints, double nx, double ny, double nz, double dist,
                     double epsilon, double *outbackpoints, int *outbacknumpoints, int *outonnumpoints)
{
    Polygon_Divide(innumpoints, inpoints, outfrontmaxpoints, outfrontpoints, outfrontnumpoints, outbackmaxpoints, nx,
                   ny, nz, dist, epsilon, outbackpoints, outbacknumpoints, outonnumpoints);
}
