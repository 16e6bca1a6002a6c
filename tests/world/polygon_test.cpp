// Polygon primitives: the single- and double-precision versions agree on
// random polygons (output maximum or not), and the clip and divide rules at
// the epsilon band.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "world/polygon.h"

namespace {

// A random convex polygon: points around a circle on a random plane through centre.
std::vector<double> RandomPolygon(std::mt19937 &rng, int numpoints, double *normal, double *dist)
{
    std::uniform_real_distribution<double> u(-1, 1);
    double n[3];
    double length;
    // Draws again while the vector is shorter than 0.1, which keeps the division below away from
    // zero.
    do {
        for (double &c : n)
            c = u(rng);
        length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    } while (length < 0.1);
    for (int k = 0; k < 3; k++)
        normal[k] = n[k] / length;
    *dist = 100 * u(rng);
    std::vector<double> quad(12);
    PolygonD_QuadForPlane(quad.data(), normal[0], normal[1], normal[2], *dist, 100);
    const double *c = quad.data();
    // The quad reaches 100 from its centre, so its sides are 200 long and dividing an edge by 200
    // gives a unit vector. Corner 0 to corner 1 gives right, and corner 3 to corner 0 gives up;
    // together they span the plane.
    const double right[3] = {(quad[3] - quad[0]) / 200, (quad[4] - quad[1]) / 200, (quad[5] - quad[2]) / 200};
    const double up[3] = {(quad[0] - quad[9]) / 200, (quad[1] - quad[10]) / 200, (quad[2] - quad[11]) / 200};
    std::vector<double> points;
    for (int i = 0; i < numpoints; i++) {
        // A point stays within its own slot of the circle: the offset runs from 0.2 to 0.8 of a
        // step, so point 0 lies in 0.2..0.8 and point 1 in 1.2..1.8. The angles therefore rise
        // steadily and the polygon is convex.
        const double angle = 2 * M_PI * (i + 0.3 * u(rng) + 0.5) / numpoints;
        // The midpoint of the opposite corners 0 and 2 is the centre of the quad, and the points
        // lie 80 from it.
        for (int k = 0; k < 3; k++)
            points.push_back((c[k] + c[k + 6]) / 2 + 80 * (std::cos(angle) * right[k] + std::sin(angle) * up[k]));
    }
    return points;
}

std::vector<float> ToFloat(const std::vector<double> &v)
{
    return std::vector<float>(v.begin(), v.end());
}

TEST(Polygon, SingleAndDoublePrecisionAgree)
{
    // The fixed seed repeats the same polygons on each run, so the number shown by the trace
    // identifies a failing one.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    int crossings = 0;
    for (int t = 0; t < 500; t++) {
        SCOPED_TRACE(t);
        // Gives 3 to 22 points, and the next line room for 1 to 9 output points.
        const int numpoints = 3 + t % 20;
        const int maxpoints = 1 + t % 9;   // often fewer than the output needs
        double normal[3], dist;
        const std::vector<double> polygon = RandomPolygon(rng, numpoints, normal, &dist);
        const std::vector<float> polygonf = ToFloat(polygon);
        double cut[3];
        for (double &c : cut)
            c = u(rng);
        // The plane is placed relative to the first vertex, at most 40 away in the units of the
        // unnormalized cut vector, so that many of the planes pass through the polygon.
        const double cutdist = cut[0] * polygon[0] + cut[1] * polygon[1] + cut[2] * polygon[2] + 40 * u(rng);

        // Filled with -1 so that the check after the call can tell untouched slots from written
        // ones.
        std::vector<double> clipd(3 * maxpoints, -1);
        std::vector<float> clipf(3 * maxpoints, -1);
        const int nd = PolygonD_Clip(numpoints, polygon.data(), maxpoints, clipd.data(), cut[0], cut[1], cut[2],
                                     cutdist, 0.01);
        const int nf = PolygonF_Clip(numpoints, polygonf.data(), maxpoints, clipf.data(), float(cut[0]),
                                     float(cut[1]), float(cut[2]), float(cutdist), 0.01f);
        EXPECT_EQ(nd, nf);
        // The returned count is the full one and may exceed maxpoints, while the buffer holds
        // maxpoints points at most. With a count of 6 and room for 4, the first 12 numbers are
        // compared.
        for (int i = 0; i < 3 * std::min(nd, maxpoints); i++)
            EXPECT_NEAR(clipd[i], clipf[i], 1e-3) << i;
        for (int i = 3 * std::min(nd, maxpoints); i < 3 * maxpoints; i++)
            EXPECT_EQ(clipd[i], -1) << "written past the count";

        std::vector<double> frontd(3 * maxpoints), backd(3 * maxpoints);
        std::vector<float> frontf(3 * maxpoints), backf(3 * maxpoints);
        // The counts start at -1 so that one left unset does not pass for a result.
        int fd = -1, bd = -1, od = -1, ff = -1, bf = -1, of = -1;
        PolygonD_Divide(numpoints, polygon.data(), maxpoints, frontd.data(), &fd, maxpoints, cut[0], cut[1], cut[2],
                        cutdist, 0.01, backd.data(), &bd, &od);
        PolygonF_Divide(numpoints, polygonf.data(), maxpoints, frontf.data(), &ff, maxpoints, float(cut[0]),
                        float(cut[1]), float(cut[2]), float(cutdist), 0.01f, backf.data(), &bf, &of);
        EXPECT_EQ(fd, ff);
        EXPECT_EQ(bd, bf);
        EXPECT_EQ(od, of);
        EXPECT_EQ(fd, nd);                 // the front part is the clip
        for (int i = 0; i < 3 * std::min(fd, maxpoints); i++)
            EXPECT_NEAR(frontd[i], frontf[i], 1e-3) << i;
        for (int i = 0; i < 3 * std::min(bd, maxpoints); i++)
            EXPECT_NEAR(backd[i], backf[i], 1e-3) << i;
        // Counts the polygons that have points on the plane, whether cut there or already lying
        // within epsilon.
        crossings += od > 0;
    }
    // Without this floor the comparison could pass on polygons that the plane hardly ever touches.
    EXPECT_GT(crossings, 100);

    for (int t = 0; t < 100; t++) {
        const double n[3] = {u(rng), u(rng), u(rng)};
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        const double dist = 1000 * u(rng);
        double quadd[12];
        float quadf[12];
        PolygonD_QuadForPlane(quadd, n[0] / length, n[1] / length, n[2] / length, dist, 4096);
        PolygonF_QuadForPlane(quadf, float(n[0] / length), float(n[1] / length), float(n[2] / length), float(dist),
                              4096);
        // Corners lie within about 5900 of the origin, where neighbouring floats are roughly
        // 0.0005 apart. The bound of 0.05 therefore leaves room for the rounding of several steps.
        for (int i = 0; i < 12; i++)
            EXPECT_NEAR(quadd[i], quadf[i], 0.05) << t << " " << i;
    }
}

TEST(Polygon, QuadLiesOnThePlaneInOrder)
{
    // The normals have length 1, as in 0.36 + 0.64 for the slanted one, so a dot product with a
    // corner is directly its distance along the normal.
    const struct {
        double normal[3];
        double dist;
    } cases[] = {{{0, 0, 1}, 10}, {{1, 0, 0}, -5}, {{0.6, 0, 0.8}, 3}, {{0, -1, 0}, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dist);
        double quad[12];
        PolygonD_QuadForPlane(quad, c.normal[0], c.normal[1], c.normal[2], c.dist, 64);
        for (int i = 0; i < 4; i++) {
            // The modulo pairs the last corner with the first, so the closing edge is measured
            // too.
            const double *p = quad + 3 * i, *q = quad + 3 * ((i + 1) % 4);
            EXPECT_NEAR(p[0] * c.normal[0] + p[1] * c.normal[1] + p[2] * c.normal[2], c.dist, 1e-9);
            const double side = std::hypot(q[0] - p[0], q[1] - p[1], q[2] - p[2]);
            // The size argument is half a side: 64 gives sides of 128.
            EXPECT_NEAR(side, 128, 1e-9);
        }
        // Wound clockwise seen from the front: (p1 - p0) x (p2 - p1) points away.
        const double a[3] = {quad[3] - quad[0], quad[4] - quad[1], quad[5] - quad[2]};
        const double b[3] = {quad[6] - quad[3], quad[7] - quad[4], quad[8] - quad[5]};
        const double cross[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        EXPECT_LT(cross[0] * c.normal[0] + cross[1] * c.normal[1] + cross[2] * c.normal[2], 0);
    }
}

TEST(Polygon, EpsilonBandGoesToBothSidesWithoutCrossings)
{
    // A square 0..10 in x, y; the plane x = 5 with epsilon 0.5.
    const float square[] = {0, 0, 0, 10, 0, 0, 10, 10, 0, 0, 10, 0};
    // The edge at x = 5.2 is 0.2 from the plane and so inside the band of 0.5.
    const float onedge[] = {0, 0, 0, 5.2f, 0, 0, 5.2f, 10, 0, 0, 10, 0};
    // The square has two corners on either side and is cut at two new points, which go to both
    // parts: 2 + 2 = 4 each, with 2 on the plane. In the second shape the two corners at 5.2 count
    // as on the plane and go to both parts without new points, so the front has just those 2 and
    // the back has 2 + 2 = 4.
    const struct {
        const char *name;
        const float *points;
        int front, back, on;
    } cases[] = {
        {"crossing the plane", square, 4, 4, 2},
        {"an edge within epsilon", onedge, 2, 4, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        float front[8 * 3], back[8 * 3];
        int nfront = -1, nback = -1, non = -1;
        PolygonF_Divide(4, c.points, 8, front, &nfront, 8, 1, 0, 0, 5, 0.5f, back, &nback, &non);
        EXPECT_EQ(nfront, c.front);
        EXPECT_EQ(nback, c.back);
        EXPECT_EQ(non, c.on);
        float clip[8 * 3];
        // Clipping keeps the front part, so its count must match the one from the divide.
        EXPECT_EQ(PolygonF_Clip(4, c.points, 8, clip, 1, 0, 0, 5, 0.5f), c.front);
        // Optional outputs: nothing written, counts still right.
        PolygonF_Divide(4, c.points, 0, nullptr, nullptr, 8, 1, 0, 0, 5, 0.5f, back, &nback, nullptr);
        EXPECT_EQ(nback, c.back);
    }
    // The buffer has room for exactly the four points that result.
    float clip[4 * 3];
    EXPECT_EQ(PolygonF_Clip(4, square, 4, clip, 1, 0, 0, 5, 0.5f), 4);
    // The walk starts at (0, 0), behind the plane. The edge to (10, 0) adds the cut (5, 0), both
    // corners at x = 10 follow, and the edge back to (0, 10) adds (5, 10). Halves of 10 are exact
    // in a float, hence the exact comparison.
    const float expected[] = {5, 0, 0, 10, 0, 0, 10, 10, 0, 5, 10, 0};
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(clip[i], expected[i]) << i;
}

} // namespace
