// The cube sides a box or a triangle reaches: tables of shapes around a
// light, and seeded random shapes whose every sampled point lies on a side
// of their mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "core/matrixlib.h"
#include "render/r_shadow_sidemask.h"

namespace {

constexpr int PX = 1, NX = 2, PY = 4, NY = 8, PZ = 16, NZ = 32;

// The sides a light-space point lies on: those of its largest coordinates,
// ties within a hair all counting.
int PointSides(const float p[3])
{
    const float largest = std::max({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])});
    int sides = 0;
    for (int k = 0; k < 3; ++k)
        if (std::fabs(p[k]) >= largest * (1 - 1e-5f))
            sides |= (p[k] >= 0 ? 1 : 2) << (2 * k);
    return sides;
}

struct light_matrices_t {
    mat4_t worldtolight, absolute;
};

light_matrices_t LightMatrices(const float origin[3], float pitch, float yaw, float roll, float radius)
{
    mat4_t lighttoworld;
    Mat4_CreateFromOriginAnglesScale(&lighttoworld, origin[0], origin[1], origin[2], pitch, yaw, roll, radius);
    light_matrices_t l;
    Mat4_InvertSimple(&l.worldtolight, &lighttoworld);
    l.absolute = l.worldtolight;
    Mat4_Abs(&l.absolute);
    return l;
}

TEST(ShadowSideMask, BoxesKeepTheSidesTheyReach)
{
    const float origin[3] = {100, 200, 50};
    const light_matrices_t unrotated = LightMatrices(origin, 0, 0, 0, 100);
    // Turned 90 degrees about z: light +X is world +Y.
    const light_matrices_t turned = LightMatrices(origin, 0, 90, 0, 100);
    const struct {
        const char *name;
        std::array<float, 3> mins, maxs;
        const light_matrices_t *light;
        float bias;
        int mask;
    } rows[] = {
        {"far along +x", {150, 195, 45}, {160, 205, 55}, &unrotated, 0, PX},
        {"far along -x", {40, 195, 45}, {50, 205, 55}, &unrotated, 0, NX},
        {"far along +y", {95, 250, 45}, {105, 260, 55}, &unrotated, 0, PY},
        {"far along -y", {95, 140, 45}, {105, 150, 55}, &unrotated, 0, NY},
        {"far along +z", {95, 195, 100}, {105, 205, 110}, &unrotated, 0, PZ},
        {"far along -z", {95, 195, -10}, {105, 205, 0}, &unrotated, 0, NZ},
        {"straddling x = y", {145, 245, 48}, {155, 255, 52}, &unrotated, 0, PX | PY},
        {"straddling x = -y", {145, 145, 48}, {155, 155, 52}, &unrotated, 0, PX | NY},
        {"around the light", {90, 190, 40}, {110, 210, 60}, &unrotated, 0, 63},
        {"near x = y: the side only", {150, 240, 48}, {160, 244, 52}, &unrotated, 0, PX},
        {"near x = y: the bias keeps +y", {150, 240, 48}, {160, 244, 52}, &unrotated, 0.5f, PX | PY},
        {"world +y is the turned light's +x", {95, 250, 45}, {105, 260, 55}, &turned, 0, PX},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(R_Shadow_BoxSideMask(row.mins.data(), row.maxs.data(), &row.light->worldtolight,
                                       &row.light->absolute, row.bias),
                  row.mask);
    }
}

TEST(ShadowSideMask, TrianglesKeepTheSidesTheyReach)
{
    using point_t = std::array<float, 3>;
    const struct {
        const char *name;
        point_t a, b, c;
        float bias;
        int mask;
    } rows[] = {
        {"along +x", {0.5f, -0.05f, -0.05f}, {0.6f, 0.05f, 0}, {0.55f, 0, 0.05f}, 0, PX},
        {"along -y", {0.05f, -0.5f, 0}, {-0.05f, -0.6f, 0}, {0, -0.55f, 0.05f}, 0, NY},
        {"along -z", {0.05f, 0, -0.5f}, {-0.05f, 0.02f, -0.6f}, {0, -0.05f, -0.55f}, 0, NZ},
        {"straddling x = y", {0.5f, 0.45f, 0}, {0.45f, 0.5f, 0}, {0.5f, 0.5f, 0.02f}, 0, PX | PY},
        {"around the light", {0.1f, 0, 0}, {-0.1f, 0.05f, 0}, {0, -0.1f, 0}, 0, 63},
        {"near x = y: the side only", {0.5f, 0.42f, 0}, {0.6f, 0.44f, 0.01f}, {0.55f, 0.43f, -0.01f}, 0, PX},
        {"near x = y: the bias keeps +y", {0.5f, 0.42f, 0}, {0.6f, 0.44f, 0.01f}, {0.55f, 0.43f, -0.01f}, 0.5f,
         PX | PY},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(R_Shadow_TriangleSideMask(row.a.data(), row.b.data(), row.c.data(), row.bias), row.mask);
    }
}

TEST(ShadowSideMask, EverySampledPointLiesOnASideOfTheMask)
{
    std::mt19937 rng(20261228);
    std::uniform_real_distribution<float> unit(-1, 1), fraction(0, 1), angle(0, 360), bias(0, 0.5f);
    int narrowed = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        SCOPED_TRACE(trial);
        const float origin[3] = {unit(rng) * 500, unit(rng) * 500, unit(rng) * 500};
        const float radius = 50 + fraction(rng) * 400;
        const light_matrices_t l = LightMatrices(origin, angle(rng), angle(rng), angle(rng), radius);
        float mins[3], maxs[3];
        for (int k = 0; k < 3; ++k) {
            const float centre = origin[k] + unit(rng) * radius, half = fraction(rng) * radius * 0.3f;
            mins[k] = centre - half;
            maxs[k] = centre + half;
        }
        const float b = trial % 4 ? bias(rng) : 0;
        const int boxmask = R_Shadow_BoxSideMask(mins, maxs, &l.worldtolight, &l.absolute, b);
        float tri[3][3];
        for (auto &p : tri)
            for (float &v : p)
                v = unit(rng);
        const int trimask = R_Shadow_TriangleSideMask(tri[0], tri[1], tri[2], b);
        narrowed += (boxmask != 63) + (trimask != 63);
        for (int sample = 0; sample < 64; ++sample) {
            float world[3], light[3];
            for (int k = 0; k < 3; ++k)
                world[k] = sample < 8 ? (sample >> k & 1 ? maxs[k] : mins[k]) : mins[k] + fraction(rng) * (maxs[k] - mins[k]);
            Mat4_TransformPoint(&l.worldtolight, world, light);
            ASSERT_NE(PointSides(light) & boxmask, 0) << light[0] << " " << light[1] << " " << light[2];
            const float u = fraction(rng), v = fraction(rng) * (1 - u);
            for (int k = 0; k < 3; ++k)
                light[k] = tri[0][k] + u * (tri[1][k] - tri[0][k]) + v * (tri[2][k] - tri[0][k]);
            ASSERT_NE(PointSides(light) & trimask, 0) << light[0] << " " << light[1] << " " << light[2];
        }
    }
    EXPECT_GT(narrowed, 1000) << "the masks must narrow often for the samples to test anything";
}

}  // namespace
