// model_curves.cpp - curved patches: levels from curvature, evaluation of the
// Bezier grid, triangles, edge matching, snapping, slivers and group boxes.
#include "models/model_curves.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>

#include "core/zone.h"
#include "models/model_shared.h"

namespace {

// Curve_Evaluate keeps three blended points of this many floats on its stack, 768 bytes, and
// asserts that n fits.
constexpr int CURVE_MAXCOMPONENTS = 64;

// components counts floats here, while Curve_At below takes its stride in bytes. The index is
// widened before the multiplication so that large grids don't overflow an int.
const float *Curve_Point(const float *base, int components, int index)
{
    return base + std::ptrdiff_t(index) * components;
}

// Squared length of (a - b) x (c - b): how far the middle point bends the segment.
double Curve_Bend(const float *a, const float *b, const float *c)
{
    // By Lagrange's identity |u|²|v|² - (u·v)² is the squared cross product. For a (0,0,0), b
    // (1,1,0), c (2,0,0) the dot is 0 and the result 2 * 2 = 4. Points on a line give 0.
    double ab[3], cb[3];
    for (int k = 0; k < 3; ++k) {
        ab[k] = double(a[k]) - b[k];
        cb[k] = double(c[k]) - b[k];
    }
    const double dot = ab[0] * cb[0] + ab[1] * cb[1] + ab[2] * cb[2];
    return (ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2]) * (cb[0] * cb[0] + cb[1] * cb[1] + cb[2] * cb[2]) -
           dot * dot;
}

// The bend is a length to the fourth power, so the fourth root makes it a length again, to be
// measured in tolerances. A bend of 16384 at tolerance 1 gives x = 256^0.25 = 4 and level 3; a
// flat grid gives 0.
int Curve_LevelFromBend(double largest, float tolerance)
{
    const float x = float(std::pow(largest / 64.0, 0.25) / tolerance);
    if (x < 0.0001f)
        return 0;
    // Below 1 the logarithm is negative and would flatten a slight bend to level 0; here it still
    // gets level 1.
    if (x < 2)
        return 1;
    return int(std::floor(std::log2(x))) + 1;
}

// Largest bend over the segments along one direction: step between the
// segment's points, across the lines of the other direction.
double Curve_LargestBend(int along, int across, int alongstep, int acrossstep, int components, const float *positions)
{
    // Starting at 0 also absorbs the tiny negative values that rounding can give for straight
    // segments.
    double largest = 0;
    for (int line = 0; line < across; ++line)
        for (int j = 0; j < along - 1; j += 2) {
            const int first = line * acrossstep + j * alongstep;
            largest = std::max(largest, Curve_Bend(Curve_Point(positions, components, first),
                                                   Curve_Point(positions, components, first + alongstep),
                                                   Curve_Point(positions, components, first + 2 * alongstep)));
        }
    return largest;
}

const float *Curve_At(const float *in, int instride, int index)
{
    // The byte stride lets an attribute be read in place from a wider vertex record.
    return reinterpret_cast<const float *>(reinterpret_cast<const unsigned char *>(in) +
                                           std::ptrdiff_t(index) * instride);
}

float *Curve_At(float *out, int outstride, int index)
{
    return reinterpret_cast<float *>(reinterpret_cast<unsigned char *>(out) + std::ptrdiff_t(index) * outstride);
}

// The control point of a's grid found among b's segment ends, or -1.
int Curve_FindSegmentEnd(int components, const float *point, const z3curvetess_t *b, const float *bpositions)
{
    // Segments start and end at even rows and columns, the control points the surface passes
    // through. The first one within 0.05 on each axis wins.
    for (int row = 0; row < b->height; row += 2)
        for (int column = 0; column < b->width; column += 2) {
            const int index = row * b->width + column;
            const float *q = Curve_Point(bpositions, components, index);
            if (std::fabs(q[0] - point[0]) <= 0.05f && std::fabs(q[1] - point[1]) <= 0.05f &&
                std::fabs(q[2] - point[2]) <= 0.05f)
                return index;
        }
    return -1;
}

// The direction (0 x, 1 y) and span of two control points of one grid, or -1
// when they share neither a row nor a column.
int Curve_EdgeDirection(const z3curvetess_t *t, int p, int q, int *span)
{
    // In a grid 5 wide, points 0 and 4 share row 0: direction 0, span 4. Points 0 and 10 share
    // column 0: direction 1, span 2. Identical or diagonal points give -1 and leave span
    // unwritten.
    const int prow = p / t->width, pcolumn = p % t->width, qrow = q / t->width, qcolumn = q % t->width;
    if (pcolumn == qcolumn && prow != qrow) {
        *span = std::abs(prow - qrow);
        return 1;
    }
    if (prow == qrow && pcolumn != qcolumn) {
        *span = std::abs(pcolumn - qcolumn);
        return 0;
    }
    return -1;
}

// Levels only rise, up to the larger of the two, so a caller may repeat the matching over its
// patches until nothing changes.
bool Curve_RaiseTogether(int *a, int *b)
{
    const int level = std::max(*a, *b);
    const bool changed = *a != level || *b != level;
    *a = *b = level;
    return changed;
}

// Takes the direction numbers of Curve_EdgeDirection and returns a pointer, so that
// Curve_RaiseTogether can write the level in place.
int *Curve_CollisionLevel(z3curvetess_t *t, int direction)
{
    return direction ? &t->collisionytess : &t->collisionxtess;
}

int *Curve_RenderLevel(z3curvetess_t *t, int direction)
{
    return direction ? &t->renderytess : &t->renderxtess;
}

} // namespace

// Level 0 keeps just the segment ends; higher levels cut each segment into 2 * level pieces. Five
// points give 3 vertices at level 0, 5 at level 1 and 9 at level 2.
int Curve_VertexCount(int points, int level)
{
    if (level < 0)
        return 0;
    if (level == 0)
        return (points - 1) / 2 + 1;
    return level * (points - 1) + 1;
}

int Curve_LevelAlongX(int width, int height, int components, const float *positions, float tolerance)
{
    return Curve_LevelFromBend(Curve_LargestBend(width, height, 1, width, components, positions), tolerance);
}

int Curve_LevelAlongY(int width, int height, int components, const float *positions, float tolerance)
{
    return Curve_LevelFromBend(Curve_LargestBend(height, width, width, 1, components, positions), tolerance);
}

// Each 3x3 segment is blended along y into three points and then along x into a row of vertices.
// out needs room for the Curve_VertexCount of both directions multiplied, and must not overlap in,
// which later segments still read.
void Curve_Evaluate(int n, int outstride, float *out, int width, int height, int instride, const float *in,
                    int xlevel, int ylevel)
{
    assert(n > 0 && n <= CURVE_MAXCOMPONENTS);
    if (height < 2)
        return;
    // Pieces per segment; level 0 leaves one straight piece between the ends.
    const int sx = std::max(2 * xlevel, 1), sy = std::max(2 * ylevel, 1);
    const int columns = Curve_VertexCount(width, xlevel);
    for (int m = 0; m + 2 <= height - 1; m += 2)
        for (int c = 0; c + 2 <= width - 1; c += 2)
            for (int k = 0; k <= sy; ++k) {
                const float t = float(k) / float(sy);
                // Quadratic Bernstein weights, which sum to 1: t = 0.5 gives 0.25, 0.5, 0.25, and
                // t = 0 or 1 picks an end point alone.
                const float wt[3] = {(1 - t) * (1 - t), 2 * t * (1 - t), t * t};
                float column[3][CURVE_MAXCOMPONENTS];
                for (int q = 0; q < 3; ++q)
                    for (int e = 0; e < n; ++e) {
                        column[q][e] = 0;
                        for (int r = 0; r < 3; ++r)
                            column[q][e] += Curve_At(in, instride, (m + r) * width + c + q)[e] * wt[r];
                    }
                // Neighbouring segments both write their seam. With sy = 4, k = 4 of the first and
                // k = 0 of the second are both row 4, computed from the same control points.
                const int row = (m / 2) * sy + k;
                for (int j = 0; j <= sx; ++j) {
                    const float s = float(j) / float(sx);
                    const float ws[3] = {(1 - s) * (1 - s), 2 * s * (1 - s), s * s};
                    float *v = Curve_At(out, outstride, row * columns + (c / 2) * sx + j);
                    for (int e = 0; e < n; ++e)
                        v[e] = column[0][e] * ws[0] + column[1][e] * ws[1] + column[2][e] * ws[2];
                }
            }
}

// Writes 6 * (columns - 1) * (rows - 1) indices. With 3 columns and firstvertex 0 the first cell
// gives 0 3 1 and 3 4 1.
void Curve_GridTriangles(int *elements, int columns, int rows, int firstvertex)
{
    for (int r = 0; r + 1 < rows; ++r)
        for (int i = 0; i + 1 < columns; ++i) {
            // Odd rows run from right to left, so a row begins at the end where the previous one
            // stopped.
            const int q = r % 2 ? columns - 2 - i : i;
            const int tl = firstvertex + r * columns + q, tr = tl + 1, bl = tl + columns, br = bl + 1;
            const int first[3] = {tl, bl, tr}, second[3] = {bl, br, tr};
            const int *order[2] = {first, second};
            // The triangles trade places to follow the reversed walk; their corner order, and so
            // the winding, stays the same.
            if (r % 2)
                std::swap(order[0], order[1]);
            for (const int *triangle : order)
                elements = std::copy_n(triangle, 3, elements);
        }
}

// Corners are searched both ways because the corner of a short patch may lie in the middle of a
// longer patch's edge. Two matched points that lie on a common row or column in both grids mark a
// shared edge.
int Curve_MatchNeighbour(int components, z3curvetess_t *a, const float *apositions, z3curvetess_t *b,
                         const float *bpositions)
{
    const auto corners = [](const z3curvetess_t *t) {
        return std::array<int, 4>{0, t->width - 1, t->width * (t->height - 1), t->width * t->height - 1};
    };
    int pairs[8][2];
    int count = 0;
    for (int corner : corners(a)) {
        pairs[count][0] = corner;
        pairs[count++][1] = Curve_FindSegmentEnd(components, Curve_Point(apositions, components, corner), b, bpositions);
    }
    for (int corner : corners(b)) {
        pairs[count][0] = Curve_FindSegmentEnd(components, Curve_Point(bpositions, components, corner), a, apositions);
        pairs[count++][1] = corner;
    }
    int changed = 0;
    for (int i = 0; i < 8; ++i)
        for (int j = i + 1; j < 8; ++j) {
            if (pairs[i][0] < 0 || pairs[i][1] < 0 || pairs[j][0] < 0 || pairs[j][1] < 0)
                continue;
            int aspan = 0, bspan = 0;
            const int adirection = Curve_EdgeDirection(a, pairs[i][0], pairs[j][0], &aspan);
            const int bdirection = Curve_EdgeDirection(b, pairs[i][1], pairs[j][1], &bspan);
            // The spans must agree because a level counts pieces per segment: equal levels give
            // equal vertices only over equally many segments. A corner found from both sides makes
            // two identical pairs, which fail here by direction -1.
            if (adirection < 0 || bdirection < 0 || aspan != bspan)
                continue;
            // The directions may differ, as x of one patch can run along y of the other. Collision
            // and render levels are raised separately.
            changed |= Curve_RaiseTogether(Curve_CollisionLevel(a, adirection), Curve_CollisionLevel(b, bdirection));
            changed |= Curve_RaiseTogether(Curve_RenderLevel(a, adirection), Curve_RenderLevel(b, bdirection));
        }
    return changed;
}

void Curve_SnapVertices(int components, int count, float *vertices, float step)
{
    // Flooring moves negative values away from zero: with step 0.125, 1.3 becomes 1.25 and -1.3
    // becomes -1.375. The step must not be 0.
    const float inverse = 1.0f / step;
    for (std::ptrdiff_t i = 0; i < std::ptrdiff_t(count) * components; ++i)
        vertices[i] = std::floor(vertices[i] * inverse) * step;
}

int Mesh_DropSlivers(int numtriangles, const int *in, int *out, const float *vertex3f)
{
    int kept = 0;
    for (int t = 0; t < numtriangles; ++t) {
        const int *e = in + 3 * t;
        const float *pa = vertex3f + 3 * e[0], *pb = vertex3f + 3 * e[1], *pc = vertex3f + 3 * e[2];
        float u[3], v[3];
        for (int k = 0; k < 3; ++k) {
            u[k] = pb[k] - pa[k];
            v[k] = pc[k] - pa[k];
        }
        // The cross product is twice the area long, so the limit of 0.001 on its square drops
        // triangles below an area of about 0.016.
        const float c[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        const float length2 = c[0] * c[0] + c[1] * c[1] + c[2] * c[2];
        if (length2 < 0.001f)              // false for a NaN length, which stays
            continue;
        // With out equal to in, kept is at most t, so writes don't overtake reads; the local copy
        // keeps source and target from being the same range.
        const int triangle[3] = {e[0], e[1], e[2]};
        std::copy_n(triangle, 3, out + 3 * kept++);
    }
    return kept;
}

int Curve_GroupBounds(const int *elements, int numtriangles, const float *vertex3f, float **boxes, int *storedstride,
                      int stride)
{
    *storedstride = stride;
    *boxes = nullptr;
    if (stride <= 0 || numtriangles <= 0)
        return 0;
    // Rounds up so that a remainder gets its own box: 10 triangles at stride 4 make 3 groups, the
    // last of 2 triangles.
    const int groups = (numtriangles + stride - 1) / stride;
    float *out = static_cast<float *>(Mem_Alloc(loadmodel->mempool, nullptr, sizeof(float) * 6 * std::size_t(groups)));
    for (int g = 0; g < groups; ++g) {
        float *mins = out + 6 * g, *maxs = mins + 3;
        const int end = std::min((g + 1) * stride, numtriangles);
        for (int k = 0; k < 3; ++k) {
            // Seeding from the group's first vertex makes the box exact without an artificial
            // start value.
            mins[k] = vertex3f[3 * elements[3 * g * stride] + k];
            maxs[k] = mins[k];
        }
        for (int e = 3 * g * stride; e < 3 * end; ++e)
            for (int k = 0; k < 3; ++k) {
                mins[k] = std::min(mins[k], vertex3f[3 * elements[e] + k]);
                maxs[k] = std::max(maxs[k], vertex3f[3 * elements[e] + k]);
            }
    }
    *boxes = out;
    return groups;
}
