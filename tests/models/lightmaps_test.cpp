// mod_generatelightmaps on generated Z1 and Z3 maps: the bytes an unlit map gets,
// the shadow BSP keeping a light in its own room, a light left without a
// shadow BSP, surfaces that never fit their page, the light grid and the
// light-point query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/texture_module.h"
#include "gfx/gl_textures.h"
#include "gfx/vid.h"
#include "models/model_lightmaps.h"
#include "models/z3bsp_fixture.h"
#include "render/gl_rmain.h"
#include "render/r_shadow.h"
#include "render/r_worldlights.h"

namespace {

class Lightmaps : public Z3BSPFixture {
protected:
    void SetUp() override
    {
        Z3BSPFixture::SetUp();
        R_Shadow_InitModule();
        saved_maxtexturesize = vid.maxtexturesize_2d;
        vid.maxtexturesize_2d = 1024;
        std::srand(1234);
    }
    void TearDown() override
    {
        R_Shadow_ClearWorldLights();
        vid.maxtexturesize_2d = saved_maxtexturesize;
        mod_generatelightmaps_firstshadownodes = 16384;
        mod_generatelightmaps_maxshadownodes = 262144;
        Z3BSPFixture::TearDown();
    }

    // Loads the map as the client's world.
    model_t *LoadWorld(const z1map_t &map)
    {
        const z1bsp_load_t load = Load(Z1Map_Make(map, Z1MAP_V29));
        EXPECT_EQ(load.error, "");
        cl.worldmodel = load.mod;
        return load.mod;
    }
    static std::string Run(const char *line = "mod_generatelightmaps")
    {
        return Capture_Printed([&] { Cmd_ExecuteString(line, CMD_SRC_CONSOLE, true); });
    }
    static void AddLight(float x, float y, float z, float radius)
    {
        const float origin[3] = {x, y, z}, angles[3] = {}, color[3] = {1, 1, 1};
        R_Shadow_NewWorldLight(origin, angles, color, 0, 1, radius, 0, 0.25f, 0, 1, 1, nullptr,
                               LIGHTFLAG_REALTIMEMODE);
    }

    // The lightmap texel (B, G, R, A) under the centre of the floor triangle
    // whose corners lie in x range [xlo, xhi).
    static std::vector<int> FloorTexel(const model_t *mod, float xlo, float xhi)
    {
        const model_mesh_t &mesh = mod->surfmesh;
        for (int s = 0; s < mod->num_surfaces; ++s) {
            const model_surface_t &surface = mod->data_surfaces[s];
            for (int t = surface.num_firsttriangle; t < surface.num_firsttriangle + surface.num_triangles; ++t) {
                float uv[2] = {}, x = 0, zmax = 0;
                bool up = true;
                for (int c = 0; c < 3; ++c) {
                    const int v = mesh.data_element3i[3 * t + c];
                    x += mesh.data_vertex3f[3 * v] / 3;
                    zmax = std::max(zmax, mesh.data_vertex3f[3 * v + 2]);
                    up = up && mesh.data_normal3f[3 * v + 2] > 0.9f;
                    uv[0] += mesh.data_texcoordlightmap2f[2 * v] / 3;
                    uv[1] += mesh.data_texcoordlightmap2f[2 * v + 1] / 3;
                }
                if (!up || zmax != 0 || x < xlo || x >= xhi)
                    continue;
                const rtexture_t *page = surface.lightmaptexture;
                const std::vector<std::uint8_t> pixels = TextureModule_Pixels(page);
                if (pixels.empty())
                    return {};
                const int width = R_TextureWidth(page), height = R_TextureHeight(page);
                const std::size_t at = 4 * (std::size_t(uv[1] * float(height)) * std::size_t(width) +
                                            std::size_t(uv[0] * float(width)));
                return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
            }
        }
        return {};
    }

    // Two closed rooms whose walls all cast shadows.
    static z1map_t TwoSolidRooms()
    {
        z1map_t map = Z1Map_TwoRooms();
        for (z1map_room_t &room : map.rooms)
            for (z1map_wall_t &wall : room.walls)
                wall.texture = Z1MAP_TEX_WALL;
        return map;
    }

    int saved_maxtexturesize = 0;          // the rest of vid is the texture module's to put back
};

TEST_F(Lightmaps, ArgumentsAndMissingWorld)
{
    EXPECT_EQ(Run("mod_generatelightmaps x"), "usage: mod_generatelightmaps\n");
    EXPECT_EQ(Run(), "no worldmodel loaded\n");
}

TEST_F(Lightmaps, NoLightsGiveBlackLightmapsAndFlatDirections)
{
    model_t *mod = LoadWorld(TwoSolidRooms());
    ASSERT_NE(mod, nullptr);
    EXPECT_EQ(Run(), "");
    const model_brushz3_t &z3 = mod->brush.z3;
    ASSERT_GE(z3.num_mergedlightmaps, 1);
    EXPECT_STREQ(z3.data_lightmaps[0]->identifier, "lightmap0");
    EXPECT_STREQ(z3.data_deluxemaps[0]->identifier, "deluxemap0");
    EXPECT_EQ(z3.deluxemapping, 1);
    EXPECT_EQ(z3.deluxemapping_modelspace, 1);
    EXPECT_EQ(mod->brush.LightPoint, Mod_GenerateLightmaps_LightPoint);
    // Texels no triangle covers stay black in both pages; the rows store no
    // alpha, which the device reads back as 255.
    int written = 0;
    for (int i = 0; i < z3.num_mergedlightmaps; ++i) {
        const std::vector<std::uint8_t> lits = TextureModule_Pixels(z3.data_lightmaps[i]);
        const std::vector<std::uint8_t> dirs = TextureModule_Pixels(z3.data_deluxemaps[i]);
        ASSERT_EQ(lits.size(), dirs.size());
        for (std::size_t p = 0; p < lits.size(); p += 4) {
            const unsigned char *lit = &lits[p];
            const unsigned char *dir = &dirs[p];
            const bool covered = dir[0] != 0;
            written += covered;
            ASSERT_EQ(std::vector<int>(lit, lit + 4), (std::vector<int>{0, 0, 0, 255})) << p;
            ASSERT_EQ(std::vector<int>(dir, dir + 4),
                      covered ? (std::vector<int>{127, 127, 127, 255}) : (std::vector<int>{0, 0, 0, 255})) << p;
        }
    }
    EXPECT_GT(written, 0);
    const model_mesh_t &mesh = mod->surfmesh;
    EXPECT_EQ(mesh.num_vertices, 3 * mesh.num_triangles);
    for (int v = 0; v < mesh.num_vertices; ++v)
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(mesh.data_lightmapcolor4f[4 * v + c], 0.0f) << v;
    for (int s = 0; s < mod->num_surfaces; ++s) {
        if (mod->data_surfaces[s].num_triangles) {
            EXPECT_NE(mod->data_surfaces[s].lightmaptexture, nullptr);
            EXPECT_EQ(mod->data_surfaces[s].lightmapinfo, nullptr);
        }
    }
}

// A light in the first room: its own floor is lit; the other room's floor is
// dark only while the shadow test runs with a shadow BSP. A light that gets
// no BSP counts as lit, like one with no shadow test at all.
TEST_F(Lightmaps, ShadowBSPKeepsTheLightInItsRoom)
{
    struct row_t {
        const char *name;
        const char *samples;
        int firstnodes, maxnodes;
        bool otherroomlit;
    } rows[] = {
        {"shadow BSP", "16", 16384, 262144, false},
        {"one sample", "1", 16384, 262144, false},
        {"no shadow test", "0", 16384, 262144, true},
        {"no shadow BSP", "16", 3, 0, true},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        std::srand(1234);
        Cvar_Set("mod_generatelightmaps_lightmapsamples", row.samples);
        mod_generatelightmaps_firstshadownodes = row.firstnodes;
        mod_generatelightmaps_maxshadownodes = row.maxnodes;
        R_Shadow_ClearWorldLights();
        AddLight(128, 128, 64, 400);
        model_t *mod = LoadWorld(TwoSolidRooms());
        EXPECT_EQ(Run(), "");
        const std::vector<int> own = FloorTexel(mod, 0, 256);
        const std::vector<int> other = FloorTexel(mod, 288, 544);
        ASSERT_EQ(own.size(), 4u);
        ASSERT_EQ(other.size(), 4u);
        EXPECT_GT(own[2], 0);
        EXPECT_EQ(own[3], 255);
        EXPECT_EQ(other[2] > 0, row.otherroomlit) << other[2];
        Mod_UnloadModel(mod);
        cl.worldmodel = nullptr;
    }
}

// With a 16-texel driver limit and a border of 10 every rectangle is at least
// 20 texels square: no surface ever fits, and each keeps an offset of (0, 0).
TEST_F(Lightmaps, SurfacesThatNeverFitStayInsideTheirPages)
{
    // Coverage is the alpha the generator writes, which GL drops from these
    // rows: the rasteriser's store keeps it.
    RestartTextures(RP_SOFT);
    z1map_t map = Z1Map_Room();
    vid.maxtexturesize_2d = 16;
    Cvar_Set("mod_generatelightmaps_borderpixels", "10");
    AddLight(128, 128, 64, 300);
    model_t *mod = LoadWorld(map);
    EXPECT_EQ(Run(), "");
    const model_brushz3_t &z3 = mod->brush.z3;
    ASSERT_GE(z3.num_mergedlightmaps, 2);
    // A surface's page is covered from its corner by the clipped rectangles;
    // the pages the failed attempts opened stay blank.
    std::vector<bool> used(std::size_t(z3.num_mergedlightmaps));
    for (int s = 0; s < mod->num_surfaces; ++s) {
        const rtexture_t *page = mod->data_surfaces[s].lightmaptexture;
        if (!mod->data_surfaces[s].num_triangles)
            continue;
        ASSERT_NE(page, nullptr);
        ASSERT_EQ(R_TextureWidth(page), 16);
        const std::vector<std::uint8_t> pixels = TextureModule_Pixels(page);
        ASSERT_FALSE(pixels.empty());
        for (std::size_t p = 3; p < pixels.size(); p += 4)
            ASSERT_EQ(pixels[p], 255) << s << " " << p;
        for (int i = 0; i < z3.num_mergedlightmaps; ++i)
            used[std::size_t(i)] = used[std::size_t(i)] || z3.data_lightmaps[i] == page;
    }
    for (int i = 0; i < z3.num_mergedlightmaps; ++i) {
        if (used[std::size_t(i)])
            continue;
        const std::vector<std::uint8_t> pixels = TextureModule_Pixels(z3.data_lightmaps[i]);
        ASSERT_FALSE(pixels.empty());
        for (std::size_t p = 0; p < pixels.size(); ++p)
            ASSERT_EQ(pixels[p], 0) << i << " " << p;
    }
    EXPECT_FALSE(used.back());
}

TEST_F(Lightmaps, LightPointSeesOnlyUnblockedLights)
{
    AddLight(128, 128, 64, 400);
    model_t *mod = LoadWorld(TwoSolidRooms());
    EXPECT_EQ(Run(), "");
    float ambient[3], diffuse[3], direction[3];
    const float own[3] = {128, 64, 32}, other[3] = {416, 128, 32};
    mod->brush.LightPoint(mod, own, ambient, diffuse, direction);
    EXPECT_GT(diffuse[0], 0);
    EXPECT_GT(direction[1], 0.5f);
    mod->brush.LightPoint(mod, other, ambient, diffuse, direction);
    EXPECT_EQ(diffuse[0], 0);
}

// An unlit grid cell: no colour, a horizontal zero direction (latitude 63).
// The grid is refilled with or without lightmaps.
TEST_F(Lightmaps, LightGridOfAZ3Map)
{
    for (const char *nolightmaps : {"0", "1"}) {
        SCOPED_TRACE(nolightmaps);
        Cvar_Set("mod_z3bsp_nolightmaps", nolightmaps);
        const z1bsp_load_t load = LoadZ3(Z3Map_Make(z3map_t{}));
        ASSERT_EQ(load.error, "");
        model_t *mod = load.mod;
        cl.worldmodel = mod;
        const model_brushz3_t &z3 = mod->brush.z3;
        ASSERT_GT(z3.num_lightgrid, 0);
        R_Shadow_ClearWorldLights();
        EXPECT_EQ(Run(), "");
        EXPECT_EQ(z3.num_mergedlightmaps > 0, nolightmaps[0] == '0');
        for (int i = 0; i < z3.num_lightgrid; ++i) {
            const z3bsp_lightgridcell_t &cell = z3.data_lightgrid[i];
            const std::vector<int> bytes = {cell.ambientrgb[0], cell.ambientrgb[1], cell.ambientrgb[2],
                                            cell.diffusergb[0], cell.diffusergb[1], cell.diffusergb[2],
                                            cell.diffusepitch,  cell.diffuseyaw};
            ASSERT_EQ(bytes, (std::vector<int>{0, 0, 0, 0, 0, 0, 63, 0})) << i;
        }
        Mod_UnloadModel(mod);
        cl.worldmodel = nullptr;
    }
}

} // namespace
