// What a light reaches on generated maps and models: leaves and surfaces by
// the PVS, the lit bounds, the triangles that cast by facing and material,
// the sorted list, the shadow-volume BSP's queries of portals, and the OBJ
// and procedural-mesh rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fixtures/console_capture.h"
#include "light_world_fixture.h"
#include "models/meshmodel_fixture.h"
#include "models/model_mesh.h"
#include "models/model_procmesh.h"
#include "render/gl_rmain.h"
#include "render/r_framedata.h"
#include "render/r_lightinfo.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_surfstate.h"

namespace {

// The outputs of one search, sized for the model.
struct lightinfo_result_t {
    float mins[3] = {}, maxs[3] = {};
    std::vector<int> leafs, surfaces;
    std::vector<unsigned char> leafbits, surfacebits, shadowtris, littris, visited;
    int numleafs = 0, numsurfaces = 0;

    bool Bit(const std::vector<unsigned char> &bits, int n) const { return bits[std::size_t(n) >> 3] & (1 << (n & 7)); }
    std::vector<int> SortedSurfaces() const
    {
        std::vector<int> s(surfaces.begin(), surfaces.begin() + numsurfaces);
        std::sort(s.begin(), s.end());
        return s;
    }
    std::vector<int> SortedLeafs() const
    {
        std::vector<int> l(leafs.begin(), leafs.begin() + numleafs);
        std::sort(l.begin(), l.end());
        return l;
    }
};

class LightInfo : public LightWorldFixture {
protected:
    void UseMap(const z1map_t &map, const char *name)
    {
        model = UseWorld(map, name, &entity);
        ASSERT_NE(model, nullptr);
    }
    void Use(model_t *mod)
    {
        model = mod;
        entity.model = mod;
        r_refdef.scene.world_entity = &entity;
        r_refdef.scene.world_model = mod;
    }
    lightinfo_result_t Search(float x, float y, float z, float radius, bool noocclusion = false) const
    {
        lightinfo_result_t r;
        const int leafs = std::max(model->brush.num_leafs, 1), surfaces = std::max(model->num_surfaces, 1);
        const int tris = std::max(model->surfmesh.num_triangles, 1);
        r.leafs.assign(std::size_t(leafs), -7);
        r.surfaces.assign(std::size_t(surfaces), -7);
        for (auto *bits : {&r.leafbits, &r.visited})
            bits->assign(std::size_t(leafs + 7) / 8, 0xff);
        r.surfacebits.assign(std::size_t(surfaces + 7) / 8, 0xff);
        for (auto *bits : {&r.shadowtris, &r.littris})
            bits->assign(std::size_t(tris + 7) / 8, 0xff);
        const float origin[3] = {x, y, z};
        model->GetLightInfo(const_cast<render_entity_t *>(&entity), origin, radius, r.mins, r.maxs, r.leafs.data(),
                            r.leafbits.data(), &r.numleafs, r.surfaces.data(), r.surfacebits.data(),
                            &r.numsurfaces, r.shadowtris.data(), r.littris.data(), r.visited.data(), 0, nullptr,
                            noocclusion);
        return r;
    }
    int LeafAt(float x, float y, float z) const
    {
        const float p[3] = {x, y, z};
        return int(model->brush.PointInLeaf(model, p) - model->brush.data_leafs);
    }
    // The world surfaces lying in the plane axis = value.
    std::vector<int> SurfacesAt(int axis, float value) const
    {
        std::vector<int> found;
        for (int i = 0; i < model->nummodelsurfaces; ++i)
            if (model->data_surfaces[i].mins[axis] == value && model->data_surfaces[i].maxs[axis] == value)
                found.push_back(i);
        return found;
    }
    // Every triangle of the surface has the bit.
    bool AllTriangles(const lightinfo_result_t &r, const std::vector<unsigned char> &bits, int surface) const
    {
        const model_surface_t &s = model->data_surfaces[surface];
        for (int t = 0; t < s.num_triangles; ++t)
            if (!r.Bit(bits, s.num_firstshadowmeshtriangle + t))
                return false;
        return true;
    }
    bool NoTriangle(const lightinfo_result_t &r, const std::vector<unsigned char> &bits, int surface) const
    {
        const model_surface_t &s = model->data_surfaces[surface];
        for (int t = 0; t < s.num_triangles; ++t)
            if (r.Bit(bits, s.num_firstshadowmeshtriangle + t))
                return false;
        return true;
    }
    static std::vector<int> Sorted(std::vector<int> v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }
    // Two closed rooms, every face of the material "wall".
    static z1map_t WallRooms()
    {
        z1map_t map = Z1Map_TwoRooms();
        for (z1map_room_t &room : map.rooms)
            for (z1map_wall_t &wall : room.walls)
                wall.texture = Z1MAP_TEX_WALL;
        return map;
    }
    model_t *model = nullptr;
    render_entity_t entity;
};

TEST_F(LightInfo, TheLightsRoomByThePVSAndTheLitBounds)
{
    UseMap(Z1Map_TwoRooms(), "maps/tworooms.bsp");
    const int a = LeafAt(128, 128, 64), b = LeafAt(416, 128, 64);
    std::vector<int> roomb;
    for (int i = 0; i < model->nummodelsurfaces; ++i)
        if (model->data_surfaces[i].mins[0] >= 288)
            roomb.push_back(i);
    ASSERT_EQ(roomb.size(), 6u);
    // Its box reaches the second room, which the first room's PVS leaves out.
    lightinfo_result_t r = Search(128, 128, 64, 200);
    EXPECT_EQ(r.SortedLeafs(), std::vector<int>{a});
    EXPECT_EQ(r.numsurfaces, 6);
    for (int s : r.SortedSurfaces())
        EXPECT_LT(model->data_surfaces[s].maxs[0], 288) << s;
    const float mins[3] = {-1, -1, -1}, maxs[3] = {257, 257, 129};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(r.mins[k], mins[k]) << k;
        EXPECT_EQ(r.maxs[k], maxs[k]) << k;
    }
    EXPECT_TRUE(r.Bit(r.leafbits, a));
    EXPECT_FALSE(r.Bit(r.leafbits, b));
    // Without occlusion the solid leaf, the second room's and its faces in the box come too.
    const int solid = LeafAt(272, 128, 64);
    r = Search(128, 128, 64, 200, true);
    EXPECT_EQ(r.SortedLeafs(), Sorted({solid, a, b}));
    EXPECT_GT(r.numsurfaces, 6);
    // The frontside switch off means no occlusion as well.
    Cvar_SetValue("r_shadow_frontsidecasting", 0);
    EXPECT_EQ(Search(128, 128, 64, 200).SortedLeafs(), Sorted({solid, a, b}));
    Cvar_SetValue("r_shadow_frontsidecasting", 1);
    // In the wall between, touching no room: its own (solid) leaf, the box's bounds.
    r = Search(272, 128, 64, 4);
    EXPECT_EQ(r.SortedLeafs(), std::vector<int>{solid});
    EXPECT_EQ(r.numsurfaces, 0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(r.mins[k], (k == 0 ? 272.0f : k == 1 ? 128.0f : 64.0f) - 4) << k;
        EXPECT_EQ(r.maxs[k], (k == 0 ? 272.0f : k == 1 ? 128.0f : 64.0f) + 4) << k;
    }
}

// A light inside the wall between the rooms sees the walls at x 256 and 288
// from behind and the floors and ceilings from the front.
TEST_F(LightInfo, WhichTrianglesCastByFacingAndMaterial)
{
    UseMap(WallRooms(), "maps/wallrooms.bsp");
    const std::vector<int> walls = Sorted({SurfacesAt(0, 256)[0], SurfacesAt(0, 288)[0]});
    std::vector<int> flats;
    for (int s : SurfacesAt(2, 0))
        flats.push_back(s);
    for (int s : SurfacesAt(2, 128))
        flats.push_back(s);
    ASSERT_EQ(flats.size(), 4u);
    texture_t *wall = model->data_surfaces[walls[0]].texture;
    const std::uint32_t base = wall->basematerialflags;
    const struct {
        const char *name;
        std::uint32_t addflags;
        int frontside;
        bool wallscast, flatscast;
    } cases[] = {
        {"front sides cast", 0, 1, false, true},
        {"frontside off: every lit triangle casts", 0, 0, true, true},
        {"two-sided: both faces cast", MATERIALFLAG_TWOSIDED, 1, true, true},
        {"no shadow: lit, casting nothing", MATERIALFLAG_NOSHADOW, 1, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wall->basematerialflags = base | c.addflags;
        wall->lastupdate_counter = -1;
        Cvar_SetValue("r_shadow_frontsidecasting", c.frontside);
        const lightinfo_result_t r = Search(272, 128, 64, 100);
        std::vector<int> expected = walls;
        expected.insert(expected.end(), flats.begin(), flats.end());
        EXPECT_EQ(r.SortedSurfaces(), Sorted(expected));
        for (int s : walls) {
            EXPECT_TRUE(AllTriangles(r, r.littris, s)) << s;
            EXPECT_EQ(AllTriangles(r, r.shadowtris, s), c.wallscast) << s;
            EXPECT_EQ(NoTriangle(r, r.shadowtris, s), !c.wallscast) << s;
        }
        for (int s : flats) {
            EXPECT_TRUE(AllTriangles(r, r.littris, s)) << s;
            EXPECT_EQ(AllTriangles(r, r.shadowtris, s), c.flatscast) << s;
        }
    }
    wall->basematerialflags = base;
}

TEST_F(LightInfo, TheListIsSortedByTextureThenNumber)
{
    UseMap(Z1Map_Room(), "maps/room.bsp");
    for (int sort : {1, 0}) {
        SCOPED_TRACE(sort);
        Cvar_SetValue("r_shadow_sortsurfaces", sort);
        const lightinfo_result_t r = Search(128, 128, 64, 300);
        ASSERT_EQ(r.numsurfaces, 6);
        std::vector<int> list(r.surfaces.begin(), r.surfaces.begin() + r.numsurfaces);
        std::vector<int> sorted = list;
        std::sort(sorted.begin(), sorted.end(),
                  [&](int a, int b) { return R_GetLightInfo_CompareSurfaces(model, a, b); });
        if (sort) {
            EXPECT_EQ(list, sorted);
        }
        // The order: texture records by address, equal ones by number.
        for (std::size_t i = 1; i < sorted.size(); ++i) {
            const texture_t *ta = model->data_surfaces[sorted[i - 1]].texture;
            const texture_t *tb = model->data_surfaces[sorted[i]].texture;
            EXPECT_TRUE(ta < tb || (ta == tb && sorted[i - 1] < sorted[i]));
        }
    }
}

// With the shadow-volume BSP a leaf passes by its portals: a portal too large
// to copy counts as showing nothing, so the leaf beyond it drops out.
TEST_F(LightInfo, TheShadowVolumeTreeQueriesPortalsAndReports)
{
    UseMap(Z1Map_CutRoom(), "maps/cutroom.bsp");
    const int a = LeafAt(64, 128, 64), b = LeafAt(192, 128, 64);
    Cvar_SetValue("r_shadow_realtime_dlight_portalculling", 0);
    Cvar_SetValue("r_shadow_realtime_dlight_svbspculling", 1);
    Cvar_SetValue("developer", 1);
    Cvar_SetValue("developer_extra", 1);
    lightinfo_result_t r;
    const std::size_t scratch = r_framedata_mem->current;
    const std::string printed = Capture_Printed([&] { r = Search(64, 128, 64, 300); });
    EXPECT_EQ(r_framedata_mem->current, scratch) << "the node array is given back";
    EXPECT_EQ(r.SortedLeafs(), Sorted({a, b}));
    EXPECT_EQ(r.numsurfaces, 6);
    EXPECT_NE(printed.find("GetLightInfo: svbsp built with "), std::string::npos) << printed;
    EXPECT_NE(printed.find("queries  : "), std::string::npos) << printed;

    bsp_leaf_t &leafb = model->brush.data_leafs[b];
    ASSERT_NE(leafb.portals, nullptr);
    ASSERT_EQ(leafb.portals->next, nullptr);
    mportal_t *portal = leafb.portals;
    float *points = portal->points;
    const int numpoints = portal->numpoints;
    std::vector<float> big;
    for (int i = 0; i < 200; ++i) {
        const float angle = 6.2831853f * float(i) / 200;
        big.insert(big.end(), {128, 128 + 100 * std::cos(angle), 64 + 50 * std::sin(angle)});
    }
    portal->points = big.data();
    portal->numpoints = 200;
    r = Search(64, 128, 64, 300);
    portal->points = points;
    portal->numpoints = numpoints;
    EXPECT_EQ(r.SortedLeafs(), std::vector<int>{a});
    // The light's own leaf is kept even when its only portal shows nothing.
    r = Search(192, 128, 64, 300);
    EXPECT_EQ(r.SortedLeafs()[0], std::min(a, b));
}

// An OBJ model has one leaf and no nodes: the hierarchy pass and the leaf
// walk find the same triangles. A procedural mesh without leaves finds none.
TEST_F(LightInfo, OneLeafModelsAndMeshesWithoutLeaves)
{
    const z1bsp_load_t load = LoadText("models/box.obj", MeshFixture_OBJ(meshbox_t{}));
    ASSERT_EQ(load.error, "");
    Use(load.mod);
    ASSERT_EQ(model->brush.num_nodes, 0);
    ASSERT_EQ(model->brush.num_leafs, 1);
    ASSERT_GT(model->render_bih.numleafs, 0);
    Cvar_SetValue("r_shadow_usebihculling", 0);
    const lightinfo_result_t walk = Search(0, 0, 64, 100);
    Cvar_SetValue("r_shadow_usebihculling", 1);
    const lightinfo_result_t bih = Search(0, 0, 64, 100);
    EXPECT_EQ(walk.SortedLeafs(), std::vector<int>{0});
    EXPECT_EQ(bih.SortedLeafs(), std::vector<int>{0});
    EXPECT_GT(walk.numsurfaces, 0);
    EXPECT_EQ(bih.SortedSurfaces(), walk.SortedSurfaces());
    EXPECT_EQ(bih.littris, walk.littris);
    EXPECT_EQ(bih.shadowtris, walk.shadowtris);

    model_t mesh;
    Mod_Mesh_Create(&mesh, "lightinfo mesh");
    texture_t texture;
    model_surface_t *surface = Mod_Mesh_AddSurface(&mesh, &texture);
    const int v0 = Mod_Mesh_IndexForVertex(&mesh, surface, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1);
    const int v1 = Mod_Mesh_IndexForVertex(&mesh, surface, 8, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1);
    const int v2 = Mod_Mesh_IndexForVertex(&mesh, surface, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1);
    Mod_Mesh_AddTriangle(&mesh, surface, v0, v1, v2);
    Mod_Mesh_Finalize(&mesh);
    ASSERT_EQ(mesh.GetLightInfo, R_GetLightInfo);
    Use(&mesh);
    const lightinfo_result_t none = Search(2, 2, 4, 50);
    EXPECT_EQ(none.numleafs, 0);
    EXPECT_EQ(none.numsurfaces, 0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(none.mins[k], (k == 2 ? 4.0f : 2.0f) - 1);
        EXPECT_EQ(none.maxs[k], (k == 2 ? 4.0f : 2.0f) + 1);
    }
    Mod_Mesh_Release(&mesh);
}

// On a grid of closed rooms without visibility data, a compiled light's tree
// of occluders hides every room but its own; in the solid between four rooms
// it sees many walls and the tree outgrows its first 4,096 nodes.
TEST_F(LightInfo, ACompiledLightsTreeHidesWhatCloserWallsCover)
{
    z1map_t map = Z1Map_RoomGrid(12, 12);
    map.vis = false;
    UseMap(map, "maps/grid.bsp");
    rt_light_t compiling;
    r_shadow_compilingrtlight = &compiling;
    Cvar_SetValue("r_shadow_realtime_world_compileportalculling", 0);
    std::vector<int> own;
    for (int i = 0; i < model->nummodelsurfaces; ++i)
        if (model->data_surfaces[i].maxs[0] <= 96 && model->data_surfaces[i].maxs[1] <= 96)
            own.push_back(i);
    ASSERT_EQ(own.size(), 6u);
    Cvar_SetValue("r_shadow_realtime_world_compilesvbsp", 0);
    const int unoccluded = Search(48, 48, 48, 2000).numsurfaces;
    EXPECT_GT(unoccluded, 800);
    // Its own six walls, and no more than slivers along their edges of the rest.
    Cvar_SetValue("r_shadow_realtime_world_compilesvbsp", 1);
    const std::vector<int> seen = Search(48, 48, 48, 2000).SortedSurfaces();
    EXPECT_TRUE(std::includes(seen.begin(), seen.end(), own.begin(), own.end()));
    EXPECT_LT(seen.size(), 20u);

    Cvar_SetValue("developer", 1);
    Cvar_SetValue("developer_extra", 1);
    const std::string printed = Capture_Printed([&] { Search(112, 112, 48, 2000); });
    const std::string key = "GetLightInfo: svbsp built with ";
    const std::size_t at = printed.find(key);
    ASSERT_NE(at, std::string::npos) << printed;
    EXPECT_GT(std::stoi(printed.substr(at + key.size())), R_LIGHTINFO_MINNODES) << printed;
}

// A wide pillar from floor to ceiling between the light and a small block:
// the compiled light's tree of occluders drops the block, which the plain
// search lists, and keeps the pillar's face towards the light.
TEST_F(LightInfo, ACompiledLightsTreeDropsABlockBehindAWidePillar)
{
    z1map_t map;
    z1map_room_t room = {};
    const float maxs[3] = {512, 256, 128};
    std::copy(maxs, maxs + 3, room.maxs);
    for (z1map_wall_t &wall : room.walls)
        wall.texture = Z1MAP_TEX_WALL;
    room.solids = {{{200, 16, 0}, {232, 240, 128}}, {{400, 120, 0}, {416, 136, 32}}};
    map.rooms.push_back(room);
    UseMap(map, "maps/pillar.bsp");
    const auto within = [&](int i, float x0, float x1, float y0, float y1) {
        const model_surface_t &s = model->data_surfaces[i];
        return s.mins[0] >= x0 && s.maxs[0] <= x1 && s.mins[1] >= y0 && s.maxs[1] <= y1;
    };
    std::vector<int> block, pillarfront;
    for (int i = 0; i < model->nummodelsurfaces; ++i) {
        if (within(i, 400, 416, 120, 136))
            block.push_back(i);
        if (within(i, 200, 200, 16, 240))
            pillarfront.push_back(i);
    }
    ASSERT_FALSE(block.empty()) << "the block's faces are in its leafs";
    ASSERT_FALSE(pillarfront.empty());
    rt_light_t compiling;
    r_shadow_compilingrtlight = &compiling;
    Cvar_SetValue("r_shadow_realtime_world_compileportalculling", 0);
    const auto lists = [](const std::vector<int> &seen, int surface) {
        return std::binary_search(seen.begin(), seen.end(), surface);
    };
    Cvar_SetValue("r_shadow_realtime_world_compilesvbsp", 0);
    const std::vector<int> plain = Search(100, 128, 64, 1000).SortedSurfaces();
    EXPECT_TRUE(std::any_of(block.begin(), block.end(), [&](int i) { return lists(plain, i); }));
    Cvar_SetValue("r_shadow_realtime_world_compilesvbsp", 1);
    const std::vector<int> occluded = Search(100, 128, 64, 1000).SortedSurfaces();
    EXPECT_TRUE(std::none_of(block.begin(), block.end(), [&](int i) { return lists(occluded, i); }));
    EXPECT_TRUE(std::any_of(pillarfront.begin(), pillarfront.end(), [&](int i) { return lists(occluded, i); }));
}

}  // namespace
