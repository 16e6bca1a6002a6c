// The cube sides of a shadowed light that the view can see: a view entirely
// on one side of the light renders only that side; a light in view needs all.
#include <gtest/gtest.h>

#include <cmath>

#include "core/matrixlib.h"
#include "light_world_fixture.h"
#include "render/r_shadow.h"
#include "render/r_shadow_maps.h"
#include "render/r_shadow_sidemask.h"

namespace {

class ShadowMapSides : public ViewFixture {
protected:
    void SetUp() override
    {
        ViewFixture::SetUp();
        r_refdef.far_clip = 4096;
    }
    static rt_light_t Light(const float origin[3], float radius)
    {
        rt_light_t l;
        Mat4_CreateTranslate(&l.matrix_lighttoworld, origin[0], origin[1], origin[2]);
        Mat4_Scale(&l.matrix_lighttoworld, radius, 1);
        Mat4_InvertSimple(&l.matrix_worldtolight, &l.matrix_lighttoworld);
        std::copy_n(origin, 3, l.shadoworigin);
        l.radius = radius;
        return l;
    }
};

constexpr int PX = 1, NX = 2, PY = 4, NY = 8, PZ = 16, NZ = 32;

TEST_F(ShadowMapSides, TheViewKeepsTheSidesItCanSee)
{
    const struct {
        const char *name;
        float eye[3];
        float yaw, pitch;
        int mask;
    } rows[] = {
        {"light ahead of the view", {-500, 0, 0}, 0, 0, R_SHADOW_ALLSIDES},
        {"light behind the view, looking down -x", {-500, 0, 0}, 180, 0, NX},
        {"light behind the view, looking down +x", {500, 0, 0}, 0, 0, PX},
        {"light behind the view, looking down +y", {0, 500, 0}, 90, 0, PY},
        {"light above, looking down", {0, 0, -500}, 0, 90, NZ},
        {"light below, looking up", {0, 0, 500}, 0, -90, PZ},
    };
    const float origin[3] = {0, 0, 0};
    const rt_light_t l = Light(origin, 200);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LightTest_PlaceView(true, row.eye, row.pitch, row.yaw);
        EXPECT_EQ(R_Shadow_ViewSideMask(&l, 256, 4), row.mask);
    }
}

// Whatever the view, a side holding a point the view sees is kept: sampled
// points inside the frustum fall on sides in the mask.
TEST_F(ShadowMapSides, EveryVisiblePointLandsOnAKeptSide)
{
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / float(1 << 24);
    };
    const float origin[3] = {0, 0, 0};
    const rt_light_t l = Light(origin, 300);
    for (int view = 0; view < 200; ++view) {
        const float eye[3] = {next() * 1200 - 600, next() * 1200 - 600, next() * 1200 - 600};
        LightTest_PlaceView(true, eye, next() * 170 - 85, next() * 360);
        const int mask = R_Shadow_ViewSideMask(&l, 256, 4);
        for (int sample = 0; sample < 50; ++sample) {
            // A point along a ray through the view's rectangle.
            const render_view_t &v = r_refdef.view;
            const float fx = next() * 2 - 1, fy = next() * 2 - 1, depth = 2 + next() * 1000;
            float dir[3], p[3];
            for (int i = 0; i < 3; ++i) {
                dir[i] = v.camera_matrix.m[i][0] + v.camera_matrix.m[i][1] * fx * v.tan_half_fov_x +
                         v.camera_matrix.m[i][2] * fy * v.tan_half_fov_y;
                p[i] = eye[i] + dir[i] * depth;
            }
            const float ax = std::fabs(p[0]), ay = std::fabs(p[1]), az = std::fabs(p[2]);
            const int side = ax >= ay && ax >= az ? (p[0] >= 0 ? PX : NX)
                             : ay >= az           ? (p[1] >= 0 ? PY : NY)
                                                  : (p[2] >= 0 ? PZ : NZ);
            EXPECT_TRUE(mask & side) << "view " << view << " sample " << sample << " mask " << mask;
        }
    }
}

} // namespace
