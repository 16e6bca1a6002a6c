// World visibility of a view on generated maps: the PVS, the portal flow by
// r_useportalculling and r_novis, the fallbacks that mark every leaf in the
// frustum, the locks, a caller's PVS, surface culling and the counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "models/z1bsp_fixture.h"
#include "render/gl_rmain.h"
#include "render/gl_rsurf.h"
#include "render/r_cull.h"
#include "render/r_main_cvars.h"
#include "render/r_visibility.h"
#include "render/r_worldvis.h"
#include "world/collision.h"

namespace {

class WorldVisibility : public Z1BSPFixture {
protected:
    void SetUp() override
    {
        Z1BSPFixture::SetUp();
        savedrefdef = r_refdef;
        Collision_Init();
        R_Main_RegisterVariables();
        for (cvar_t *var : {&r_trippy, &r_novis})
            Cvar_RegisterVariable(var);
        R_WorldSurfaces_Init();
        r_refdef.near_clip = 1;
        render_view_t &v = r_refdef.view;
        v.perspective = 1;
        v.tan_half_fov_x = v.tan_half_fov_y = 1;
    }
    void TearDown() override
    {
        Z1BSPFixture::TearDown();
        r_refdef = savedrefdef;
    }
    void LoadMap(const z1map_t &map, const char *name)
    {
        const z1bsp_load_t load = Load(Z1Map_Make(map, Z1MAP_V29), name);
        ASSERT_EQ(load.error, "");
        world = load.mod;
        r_refdef.scene.world_model = world;
        R_View_PrepareCache();
    }
    static void Look(float x, float y, float z, float yaw)
    {
        render_view_t &v = r_refdef.view;
        Mat4_CreateFromOriginAnglesScale(&v.camera_matrix, x, y, z, 0, yaw, 0, 1);
        Mat4_GetOrigin(&v.camera_matrix, v.eye);
        R_View_BuildFrustum(nullptr);
    }
    // The marked leaves by number.
    std::vector<int> Mark(int forceall = 0) const
    {
        R_WorldVisibility_Mark(forceall);
        std::vector<int> leafs;
        for (int i = 0; i < world->brush.num_leafs; ++i)
            if (r_refdef.world_leaf_visible[i])
                leafs.push_back(i);
        return leafs;
    }
    std::vector<int> VisibleSurfaces() const
    {
        std::vector<int> surfaces;
        for (int i = 0; i < world->num_surfaces; ++i)
            if (r_refdef.world_surface_visible[i])
                surfaces.push_back(i);
        return surfaces;
    }
    int LeafAt(float x, float y, float z) const
    {
        const float p[3] = {x, y, z};
        return int(world->brush.PointInLeaf(world, p) - world->brush.data_leafs);
    }
    // The world surface whose box lies on the plane axis = value.
    int SurfaceAt(int axis, float value) const
    {
        for (int i = world->firstmodelsurface; i < world->firstmodelsurface + world->nummodelsurfaces; ++i)
            if (world->data_surfaces[i].mins[axis] == value && world->data_surfaces[i].maxs[axis] == value)
                return i;
        return -1;
    }
    model_t *world = nullptr;
    render_frame_t savedrefdef;
};

// Two closed rooms without portals between them (each cluster sees only
// itself), the eye in the first looking at the second.
TEST_F(WorldVisibility, PVSPortalFlowAndTheFallbacksByVariable)
{
    LoadMap(Z1Map_TwoRooms(), "maps/tworooms.bsp");
    ASSERT_EQ(world->brush.num_leafs, 3);
    ASSERT_EQ(world->brush.num_portals, 0);
    const int a = LeafAt(128, 128, 64), b = LeafAt(416, 128, 64);
    const std::vector<int> both = a < b ? std::vector<int>{a, b} : std::vector<int>{b, a};
    const struct {
        const char *name;
        int portalculling, novis, trippy, forceall;
        float eye[3];
        std::vector<int> leafs;
        int novisflag;
    } cases[] = {
        {"PVS", 0, 0, 0, 0, {128, 128, 64}, {a}, 0},
        {"r_novis opens the PVS", 0, 1, 0, 0, {128, 128, 64}, both, 0},
        {"portal culling 1 keeps the PVS", 1, 0, 0, 0, {128, 128, 64}, {a}, 0},
        {"no portals to flow through: the PVS", 2, 1, 0, 0, {128, 128, 64}, both, 0},
        {"r_trippy marks the frustum", 2, 0, 1, 0, {128, 128, 64}, both, 1},
        {"force_all marks the frustum", 2, 0, 0, 1, {128, 128, 64}, both, 1},
        {"the eye in solid marks the frustum", 2, 0, 0, 0, {272, 128, 64}, {b}, 1},
        {"outside the map, nothing ahead", 0, 1, 0, 0, {600, 128, 64}, {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValue("r_useportalculling", c.portalculling);
        Cvar_SetValue("r_novis", c.novis);
        Cvar_SetValue("r_trippy", c.trippy);
        Look(c.eye[0], c.eye[1], c.eye[2], 0);
        r_refdef.counters[R_COUNTER_WORLD_LEAFS] = 0;
        EXPECT_EQ(Mark(c.forceall), c.leafs);
        EXPECT_EQ(r_refdef.world_novis, c.novisflag);
        EXPECT_EQ(r_refdef.counters[R_COUNTER_WORLD_LEAFS], int(c.leafs.size()));
    }
}

// A corridor of six leaves along y, each seeing every other: the flow from
// the first counts each portal of each leaf it reaches, stops at a portal
// behind the eye, and at the PVS; with r_useportalculling 1 it needs r_novis.
TEST_F(WorldVisibility, PortalFlowFollowsThePortalsInTheFrustum)
{
    LoadMap(Z1Map_Corridor(6, -1), "maps/corridor.bsp");
    ASSERT_EQ(world->brush.num_leafs, 7);
    ASSERT_GT(world->brush.num_portals, 0);
    std::vector<int> leaf;                 // by 64-unit step along y
    for (int i = 0; i < 6; ++i)
        leaf.push_back(LeafAt(64, 32 + 64 * float(i), 64));
    const auto sorted = [](std::vector<int> v) { std::sort(v.begin(), v.end()); return v; };
    const struct {
        const char *name;
        int portalculling, novis;
        float y, yaw;
        std::vector<int> steps;            // the leaves marked, by step
        int portals;
    } cases[] = {
        {"the whole corridor", 2, 0, 32, 90, {0, 1, 2, 3, 4, 5}, 1 + 4 * 2 + 1},
        {"the portal behind the eye", 2, 0, 160, 270, {0, 1, 2}, 2 + 2 + 1},
        {"portal culling 1 with r_novis flows", 1, 1, 160, 270, {0, 1, 2}, 2 + 2 + 1},
        {"portal culling 1 without r_novis: the PVS", 1, 0, 160, 270, {0, 1, 2}, 0},
        {"no portal culling: the PVS", 0, 0, 32, 90, {0, 1, 2, 3, 4, 5}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValue("r_useportalculling", c.portalculling);
        Cvar_SetValue("r_novis", c.novis);
        Look(64, c.y, 64, c.yaw);
        r_refdef.counters[R_COUNTER_WORLD_PORTALS] = 0;
        std::vector<int> expected;
        for (int step : c.steps)
            expected.push_back(leaf[std::size_t(step)]);
        EXPECT_EQ(Mark(), sorted(expected));
        EXPECT_EQ(r_refdef.counters[R_COUNTER_WORLD_PORTALS], c.portals);
    }
    LoadMap(Z1Map_Corridor(6, 1), "maps/corridor1.bsp");
    Cvar_SetValue("r_useportalculling", 2);
    Cvar_SetValue("r_novis", 0);
    Look(64, 32, 64, 90);
    EXPECT_EQ(Mark(), sorted({LeafAt(64, 32, 64), LeafAt(64, 96, 64)}));
}

TEST_F(WorldVisibility, LockedPVSAndCallerPVS)
{
    LoadMap(Z1Map_TwoRooms(), "maps/tworooms.bsp");
    Cvar_SetValue("r_useportalculling", 0);
    const int a = LeafAt(128, 128, 64), b = LeafAt(416, 128, 64);
    Look(128, 128, 64, 0);
    EXPECT_EQ(Mark(), (std::vector<int>{a}));
    // Locked in the first room, the eye in the second looking back sees the first.
    Cvar_SetValue("r_lockpvs", 1);
    Look(416, 128, 64, 180);
    EXPECT_EQ(Mark(), (std::vector<int>{a}));
    Cvar_SetValue("r_lockpvs", 0);
    EXPECT_EQ(Mark(), (std::vector<int>{b}));
    // A caller's PVS: only its bits count, the eye's leaf does not.
    Look(128, 128, 64, 0);
    r_refdef.view.custom_pvs = 1;
    std::fill_n(r_refdef.world_pvs_bits, r_refdef.vis_pvs_bytes, 0);
    const int cluster = world->brush.data_leafs[b].clusterindex;
    r_refdef.world_pvs_bits[0] = std::uint8_t(1 << cluster);   // the second room
    r_refdef.world_novis = 1;
    EXPECT_EQ(Mark(), (std::vector<int>{b}));
    EXPECT_EQ(r_refdef.world_novis, 0);
    EXPECT_EQ(r_refdef.world_pvs_bits[0], 1 << cluster);
}

// Surfaces outside the frustum are unmarked unless r_usesurfaceculling is
// 0; with r_lockvisibility turning away unmarks them and turning back does
// not bring them back.
TEST_F(WorldVisibility, SurfaceCullingAndLockedVisibility)
{
    LoadMap(Z1Map_Room(), "maps/room.bsp");
    const int west = SurfaceAt(0, 0), east = SurfaceAt(0, 256);
    ASSERT_GE(west, 0);
    ASSERT_GE(east, 0);
    Look(128, 128, 64, 0);                 // facing the east wall
    Cvar_SetValue("r_usesurfaceculling", 0);
    const std::vector<int> all = (Mark(), VisibleSurfaces());
    EXPECT_EQ(int(all.size()), world->nummodelsurfaces);
    Cvar_SetValue("r_usesurfaceculling", 1);
    std::vector<int> seen = (Mark(), VisibleSurfaces());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), west), 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), east), 1);

    Cvar_SetValue("r_lockvisibility", 1);
    Look(128, 128, 64, 180);               // facing the west wall
    seen = (Mark(), VisibleSurfaces());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), west), 0) << "nothing becomes visible";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), east), 0) << "what leaves the frustum is unmarked";
    Look(128, 128, 64, 0);
    seen = (Mark(), VisibleSurfaces());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), east), 0);
    Cvar_SetValue("r_lockvisibility", 0);
    seen = (Mark(), VisibleSurfaces());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), east), 1);
}

}  // namespace
