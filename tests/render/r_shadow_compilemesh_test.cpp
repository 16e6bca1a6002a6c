// The world's shadow built once by static light compilation, with the brush
// model's own compile operations on the generated two-room map: the z-fail
// volume of the lit room, nothing for a shadowless light, the developer line
// counting it, the scratch memory given back; and in shadow-map mode the
// room's twelve triangles grouped into the cube sides they reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/host.h"
#include "fixtures/console_capture.h"
#include "light_world_fixture.h"
#include "models/model_brush.h"
#include "models/model_mesh.h"
#include "render/gl_rmain.h"
#include "render/r_framedata.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_sidemask.h"
#include "render/r_shadow_volume.h"

namespace {

using corner_t = std::array<float, 3>;
using triangle_t = std::array<corner_t, 3>;   // corners sorted: one triangle whatever its indexing

triangle_t Triangle(const float *vertex3f, const int *e)
{
    triangle_t t;
    for (int k = 0; k < 3; ++k)
        std::copy_n(vertex3f + 3 * e[k], 3, t[std::size_t(k)].begin());
    std::sort(t.begin(), t.end());
    return t;
}

int ChainTriangles(const shadowmesh_t *mesh)
{
    int n = 0;
    for (; mesh; mesh = mesh->next)
        n += mesh->numtriangles;
    return n;
}

class CompiledShadow : public LightWorldFixture {
protected:
    void SetUp() override
    {
        LightWorldFixture::SetUp();
        // The first room walled in one opaque texture (no sky, no fence that
        // would cast nothing): a cube of twelve casting triangles.
        z1map_t map = Z1Map_TwoRooms();
        for (z1map_wall_t &wall : map.rooms[0].walls)
            wall.texture = Z1MAP_TEX_WALL;
        world = UseWorld(map, "maps/tworooms.bsp", &entity);
        ASSERT_NE(world, nullptr);
        ASSERT_NE(world->brush.shadowmesh, nullptr);
        ASSERT_NE(world->brush.shadowmesh->neighbor3i, nullptr);
        lights.reserve(4);
    }
    void TearDown() override
    {
        for (rt_light_t &l : lights)
            R_RTLight_FreeCompiled(&l);
        r_shadow = r_shadow_state_t{};     // its scratch goes with the renderer's pool
        R_Shadow_ClearVolumeState();       // so do the volumes' and side marks' arrays
        LightWorldFixture::TearDown();
    }
    // A light inside the first room (0..256 x 0..256 x 0..128), off its
    // centre so that no corner lies on a side's boundary.
    rt_light_t *Light(int shadow, int shadowmode)
    {
        r_shadow.shadowmode = shadowmode;
        r_shadow.border = 5;               // as the mode's selection sets them by default
        r_shadow.maxsidesize = 512;
        rt_light_t &l = lights.emplace_back();
        mat4_t m;
        Mat4_CreateFromOriginAnglesScale(&m, 100, 90, 40, 0, 0, 0, 200);
        const float color[3] = {1, 1, 1};
        R_RTLight_InitFromParams(&l, 1, &m, color, 0, nullptr, shadow, 0, 0.25f, 0, 1, 1, LIGHTFLAG_REALTIMEMODE);
        return &l;
    }
    model_t *world = nullptr;
    render_entity_t entity;
    std::vector<rt_light_t> lights = std::vector<rt_light_t>();
};

// The lit room is closed and faces the light: its volume is the two caps of
// each of its triangles and no side, built once into the z-fail chain; the
// z-pass chain stays empty, and the frame data compilation borrowed is back.
TEST_F(CompiledShadow, TheLitRoomCompilesToACappedZFailVolume)
{
    const struct {
        const char *name;
        int shadow;
        int zfail;                         // triangles of the z-fail chain
        int mode;
    } rows[] = {
        {"shadowed", 1, 24, 0},
        {"shadowless", 0, 0, -1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t framedata = r_framedata_mem->current;
        rt_light_t *l = Light(row.shadow, 0);
        R_RTLight_Compile(l);
        EXPECT_EQ(r_framedata_mem->current, framedata);
        EXPECT_EQ(r_shadow_compilingrtlight, nullptr);
        EXPECT_EQ(l->shadowmode, row.mode);
        EXPECT_EQ(l->static_meshchain_shadow_zpass, nullptr);
        EXPECT_EQ(l->static_meshchain_shadow_shadowmap, nullptr);
        EXPECT_EQ(ChainTriangles(l->static_meshchain_shadow_zfail), row.zfail);
        if (!row.zfail) {
            EXPECT_EQ(l->static_meshchain_shadow_zfail, nullptr);
            continue;
        }
        // Each cap a room triangle or its copy pushed out of the room.
        const shadowmesh_t *mesh = l->static_meshchain_shadow_zfail;
        int near = 0, far = 0;
        for (int t = 0; t < mesh->numtriangles; ++t) {
            int onroom = 0;
            for (int k = 0; k < 3; ++k) {
                const float *v = mesh->vertex3f + 3 * mesh->element3i[3 * t + k];
                onroom += v[0] >= 0 && v[0] <= 256 && v[1] >= 0 && v[1] <= 256 && v[2] >= 0 && v[2] <= 128;
            }
            near += onroom == 3;
            far += onroom == 0;
        }
        EXPECT_EQ(near, 12);
        EXPECT_EQ(far, 12);
    }
}

TEST_F(CompiledShadow, TheDeveloperLineReportsTheZFailTrianglesAndNoZPass)
{
    Cvar_SetValue("developer", 1);
    Cvar_SetValue("developer_extra", 1);
    rt_light_t *l = Light(1, 0);
    const std::string printed = Capture_Printed([&] { R_RTLight_Compile(l); });
    int light = 0, shadow = 0;
    for (int i = 0; i < l->static_numlighttrispvsbytes; ++i)
        light += std::popcount(l->static_lighttrispvs[i]);
    for (int i = 0; i < l->static_numshadowtrispvsbytes; ++i)
        shadow += std::popcount(l->static_shadowtrispvs[i]);
    char tail[160];
    std::snprintf(tail, sizeof tail,
                  " box, %i light triangles, %i shadow triangles, 0 zpass/24 zfail compiled shadow volume "
                  "triangles\n",
                  light, shadow);
    EXPECT_EQ(shadow, 12);
    EXPECT_NE(printed.find(tail), std::string::npos) << printed;
}

// Shadow-map mode: every caster triangle sits in the range of each side of
// its mask, and so of each cube side a point of it projects onto; the
// ranges follow one another.
TEST_F(CompiledShadow, TheRoomsTrianglesLandInTheSidesTheyReach)
{
    rt_light_t *l = Light(1, 1);
    const std::size_t framedata = r_framedata_mem->current;
    R_RTLight_Compile(l);
    EXPECT_EQ(r_framedata_mem->current, framedata);
    EXPECT_EQ(l->static_meshchain_shadow_zfail, nullptr);
    const shadowmesh_t *mesh = l->static_meshchain_shadow_shadowmap;
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->next, nullptr);
    int offset = 0;
    for (int side = 0; side < 6; ++side) {
        EXPECT_EQ(mesh->sideoffsets[side], offset) << side;
        offset += mesh->sidetotals[side];
    }
    EXPECT_EQ(offset, mesh->numtriangles);
    std::set<triangle_t> sides[6], all;
    for (int side = 0; side < 6; ++side)
        for (int t = mesh->sideoffsets[side]; t < mesh->sideoffsets[side] + mesh->sidetotals[side]; ++t) {
            const triangle_t tri = Triangle(mesh->vertex3f, mesh->element3i + 3 * t);
            EXPECT_TRUE(sides[side].insert(tri).second) << "once per side: " << side;
            all.insert(tri);
        }
    ASSERT_EQ(all.size(), 12u) << "the room's two triangles a wall";
    // The side a light-space direction projects onto, by its largest axis.
    const auto sideof = [](const float p[3]) {
        int axis = 0;
        for (int k = 1; k < 3; ++k)
            if (std::fabs(p[k]) > std::fabs(p[axis]))
                axis = k;
        return 2 * axis + (p[axis] < 0);
    };
    const float bias = float(r_shadow.border) / float(r_shadow.maxsidesize - r_shadow.border);
    for (const triangle_t &tri : all) {
        int reached = 0;
        constexpr int steps = 24;
        for (int a = 0; a <= steps; ++a)
            for (int b = 0; a + b <= steps; ++b) {
                float p[3];
                for (int k = 0; k < 3; ++k) {
                    const float w = float(a) / steps, v = float(b) / steps;
                    const float world = tri[0][std::size_t(k)] * (1 - w - v) + tri[1][std::size_t(k)] * w +
                                        tri[2][std::size_t(k)] * v;
                    p[k] = world - l->shadoworigin[k];
                }
                reached |= 1 << sideof(p);
            }
        // The mask is wider than the sides reached (it tests pairs of
        // axes); each side of it holds the triangle, and no other.
        float corners[3][3];
        for (int k = 0; k < 3; ++k)
            Mat4_TransformPoint(&l->matrix_worldtolight, tri[std::size_t(k)].data(), corners[k]);
        const int mask = R_Shadow_TriangleSideMask(corners[0], corners[1], corners[2], bias);
        int listed = 0;
        for (int side = 0; side < 6; ++side)
            listed |= int(sides[side].count(tri) != 0) << side;
        SCOPED_TRACE(testing::Message() << "triangle at " << tri[0][0] << " " << tri[0][1] << " " << tri[0][2]);
        EXPECT_EQ(listed, mask);
        EXPECT_EQ(reached & ~listed, 0) << reached;
    }
    for (int side = 0; side < 6; ++side)
        EXPECT_EQ((l->static_shadowmap_casters >> side & 1) != 0, mesh->sidetotals[side] != 0) << side;
}

}  // namespace
