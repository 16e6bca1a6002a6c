// Stains on a room's floor and on a turned door: which samples change and
// to what, the flags of the touched surfaces, and origins that must change
// nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "models/z1bsp_fixture.h"
#include "render/r_entity.h"
#include "render/r_stain.h"

namespace {

class Stains : public Z1BSPFixture {
protected:
    void SetUp() override
    {
        Z1BSPFixture::SetUp();
        Cvar_SetValueQuick(&cl_stainmaps, 1);
        std::srand(68);
    }
    void TearDown() override
    {
        cl.worldmodel = nullptr;
        cl.entities = nullptr;
        cl.brush_entities = nullptr;
        cl.num_brush_entities = 0;
        Z1BSPFixture::TearDown();
    }
    void LoadMap(const z1map_t &map, const char *name)
    {
        const z1bsp_load_t load = Load(Z1Map_Make(map, Z1MAP_V29), name);
        ASSERT_EQ(load.error, "");
        world = load.mod;
        cl.worldmodel = world;
        std::fill_n(world->brush.lightmapupdateflags, world->num_surfaces, 0);
    }
    // Every stain byte of every surface, in surface order.
    std::vector<std::uint8_t> AllStains() const
    {
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < world->num_surfaces; ++i) {
            const mod_lightmapinfo_t *info = world->data_surfaces[i].lightmapinfo;
            if (!info->stainsamples)
                continue;
            const int n = ((info->extents[0] >> 4) + 1) * ((info->extents[1] >> 4) + 1);
            bytes.insert(bytes.end(), info->stainsamples, info->stainsamples + 3 * n);
        }
        return bytes;
    }
    // The surface lying in the plane axis = value of the model (world, or the sub-model).
    int SurfaceAt(const model_t *mod, int axis, float value) const
    {
        for (int i = mod->firstmodelsurface; i < mod->firstmodelsurface + mod->nummodelsurfaces; ++i)
            if (world->data_surfaces[i].mins[axis] == value && world->data_surfaces[i].maxs[axis] == value)
                return i;
        return -1;
    }
    int Flagged() const
    {
        int count = 0;
        for (int i = 0; i < world->num_surfaces; ++i)
            count += world->brush.lightmapupdateflags[i];
        return count;
    }
    model_t *world = nullptr;
};

// On the floor (sample s, t at x 16 s, y 16 t): samples well inside the
// sphere where alpha x falloff passes 1 take a colour between the two, all of
// one draw; samples outside keep 255; only the floor is flagged.
TEST_F(Stains, SamplesInsideTheSphereTakeAColourBetweenTheTwo)
{
    LoadMap(Z1Map_Room(), "maps/room.bsp");
    const int floor = SurfaceAt(world, 2, 0);
    ASSERT_GE(floor, 0);
    const float origin[3] = {128, 128, 8}, radius = 48;
    const int c1[3] = {200, 40, 0}, c2[3] = {100, 140, 0};
    R_Stain_Apply(origin, radius, c1[0], c1[1], c1[2], 128, c2[0], c2[1], c2[2], 128);
    const mod_lightmapinfo_t *info = world->data_surfaces[floor].lightmapinfo;
    const int smax = (info->extents[0] >> 4) + 1, tmax = (info->extents[1] >> 4) + 1;
    int full = 0, changed = 0;
    for (int t = 0; t < tmax; ++t)
        for (int s = 0; s < smax; ++s) {
            SCOPED_TRACE(testing::Message() << "sample " << s << ", " << t);
            const std::uint8_t *b = info->stainsamples + 3 * (t * smax + s);
            const float dx = 16.0f * float(s) - origin[0], dy = 16.0f * float(t) - origin[1];
            const float distance = std::sqrt(dx * dx + dy * dy + origin[2] * origin[2]);
            const bool touched = b[0] != 255 || b[1] != 255 || b[2] != 255;
            changed += touched;
            if (distance >= radius) {
                EXPECT_FALSE(touched);
                continue;
            }
            if ((1 - distance / radius) * 2 < 1.05f)
                continue;                  // near the edge the old byte still shows
            ++full;
            const float w = float(b[0] - c1[0]) / float(c2[0] - c1[0]);
            EXPECT_GE(w, -0.01f);
            EXPECT_LE(w, 1.01f);
            EXPECT_NEAR(b[1], c1[1] + w * float(c2[1] - c1[1]), 1.5f) << "one draw for the three channels";
            EXPECT_EQ(b[2], 0);
        }
    EXPECT_GT(full, 4);
    EXPECT_GT(changed, full);
    EXPECT_EQ(world->brush.lightmapupdateflags[floor], 1);
    EXPECT_EQ(Flagged(), 1);
}

TEST_F(Stains, WhatChangesNothing)
{
    LoadMap(Z1Map_Room(), "maps/room.bsp");
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        const char *name;
        float origin[3];
        float radius;
        int alpha1, alpha2;
    } cases[] = {
        {"both alphas 0", {128, 128, 8}, 48, 0, 0},
        {"too faint at every sample", {128, 128, 8}, 48, 1, 1},
        {"a NaN origin", {nan, 128, 8}, 48, 64, 64},
        {"an infinite origin", {128, -inf, 8}, 48, 64, 64},
        {"a NaN radius", {128, 128, 8}, nan, 64, 64},
        {"a radius past 2^20", {128, 128, 8}, 2.0e6f, 64, 64},
        {"an impact far along the floor", {1e30f, 128, 4}, 16, 64, 64},
        {"an impact far the other way", {128, -1e30f, 4}, 16, 64, 64},
        {"out of reach of every face", {128, 128, 64}, 32, 64, 64},
    };
    const std::vector<std::uint8_t> before = AllStains();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        R_Stain_Apply(c.origin, c.radius, 0, 0, 0, c.alpha1, 0, 0, 0, c.alpha2);
        EXPECT_EQ(AllStains(), before);
        EXPECT_EQ(Flagged(), 0);
    }
    // Without light data or a world, nothing either.
    unsigned char *lightdata = world->brush.z1.lightdata;
    world->brush.z1.lightdata = nullptr;
    const float origin[3] = {128, 128, 8};
    R_Stain_Apply(origin, 48, 0, 0, 0, 64, 0, 0, 0, 64);
    world->brush.z1.lightdata = lightdata;
    cl.worldmodel = nullptr;
    R_Stain_Apply(origin, 48, 0, 0, 0, 64, 0, 0, 0, 64);
    EXPECT_EQ(AllStains(), before);
}

// The door "*1" (x 64..80) turned a quarter about z: a stain in front of its
// east face in its own space lands on that face, around sample (4, 3).
TEST_F(Stains, ATurnedDoorIsStainedInItsOwnSpace)
{
    LoadMap(Z1Map_DoorRoom(), "maps/doors.bsp");
    model_t *door = world->brush.submodels[1];
    ASSERT_NE(door, nullptr);
    const int east = SurfaceAt(door, 0, 80);
    ASSERT_GE(east, 0);
    std::vector<cl_entity_t> entities(2);
    render_entity_t &ent = entities[1].render;
    ent.model = door;
    Mat4_CreateFromOriginAnglesScale(&ent.model_to_world, 0, 0, 0, 0, 90, 0, 1);
    Mat4_InvertSimple(&ent.world_to_model, &ent.model_to_world);
    int brushentities[1] = {1};
    cl.entities = entities.data();
    cl.num_entities = 2;
    cl.brush_entities = brushentities;
    cl.num_brush_entities = 1;
    const float local[3] = {84, 128, 48};
    float origin[3];
    Mat4_TransformPoint(&ent.model_to_world, local, origin);
    R_Stain_Apply(origin, 12, 10, 20, 30, 64, 10, 20, 30, 64);
    EXPECT_EQ(world->brush.lightmapupdateflags[east], 1);
    EXPECT_EQ(Flagged(), 1);
    const mod_lightmapinfo_t *info = world->data_surfaces[east].lightmapinfo;
    const int smax = (info->extents[0] >> 4) + 1;
    ASSERT_EQ(info->texturemins[0], 64);
    const std::uint8_t *centre = info->stainsamples + 3 * (3 * smax + 4);
    EXPECT_LT(centre[0], 255);
    EXPECT_GE(centre[0], 10);
    cl.num_entities = 0;
}

}  // namespace
