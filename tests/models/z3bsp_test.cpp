// z3bsp_test.cpp - the JBSP dispatch and the Z3 map loader on the room maps
// of the writer: versions, records, lightmap atlases, deluxemaps, the light
// grid, visibility and sub-models.
#include <gtest/gtest.h>

#include <limits>

#include "gfx/gl_textures.h"
#include "models/model_curves.h"
#include "models/model_z3bsp.h"
#include "models/model_z3bsp_query.h"
#include "models/z3bsp_fixture.h"
#include "world/collision.h"

using Z3BSPLoad = Z3BSPFixture;

// Writes the same room under three version numbers and expects the same counts from each of them.
// Only the range of lumps that enters the checksum differs between the versions.
TEST_F(Z3BSPLoad, LoadsEachVersion)
{
    for (int version : {46, 47, 48}) {
        SCOPED_TRACE(version);
        z3map_t map;
        map.version = version;
        const z3map_file_t file = Z3Map_Make(map);
        const z1bsp_load_t load = LoadZ3(file, "maps/v" + std::to_string(version) + ".bsp");
        ASSERT_EQ(load.error, "");
        const model_t *mod = load.mod;
        EXPECT_EQ(mod->type, mod_brushz3);
        EXPECT_STREQ(mod->modeldatatypestring, "Z3BSP");
        EXPECT_EQ(mod->brush.isz3bsp, 1);
        EXPECT_EQ(mod->brush.numsubmodels, 2);
        // The map has one face and one brush beyond the world's own. The totals here include them,
        // while nummodelsurfaces below stops at the world's faces.
        EXPECT_EQ(mod->num_surfaces, Z3MAP_WORLDFACES + 1);
        EXPECT_EQ(mod->brush.num_brushes, Z3MAP_WORLDBRUSHES + 1);
        EXPECT_EQ(mod->brush.num_leafs, 8);      // leaf 8 is out of reach
        EXPECT_EQ(mod->brush.num_pvsclusters, 2);
        EXPECT_EQ(mod->nummodelsurfaces, Z3MAP_WORLDFACES);
        ASSERT_NE(mod->brush.submodels[1], nullptr);
        EXPECT_STREQ(mod->brush.submodels[1]->name, "*1");
        EXPECT_EQ(mod->brush.submodels[1]->nummodelbrushes, 1);
        // The expected checksum is built independently of the loader, as the XOR of one MD4 block
        // checksum per lump. Lumps before the textures stay out of it, and version 47 adds lump
        // 17, so its loop runs to 18 instead of 17.
        std::uint32_t sum = 0;
        for (int lump = Z3MAP_LUMP_TEXTURES; lump < (version == 47 ? 18 : 17); ++lump)
            sum ^= MD4_BlockChecksum(file.bsp.data() + file.lumps[lump].offset, int(file.lumps[lump].length));
        EXPECT_EQ(mod->brush.checksum, sum);
        for (int b = 0; b < mod->brush.num_brushes; ++b)
            EXPECT_NE(mod->brush.data_brushes[b].colbrush, nullptr) << b;
    }
}

TEST_F(Z3BSPLoad, PatchesTessellateAndFlaresStayEmpty)
{
    const z1bsp_load_t load = LoadZ3(Z3Map_Make({}));
    ASSERT_EQ(load.error, "");
    const model_t *mod = load.mod;
    // The flat patch is level 0: 2 x 2 vertices, 2 triangles; the curved one more.
    EXPECT_EQ(mod->data_surfaces[2].num_vertices, 4);
    EXPECT_EQ(mod->data_surfaces[2].num_triangles, 2);
    EXPECT_GT(mod->data_surfaces[3].num_triangles, 2);
    EXPECT_GT(mod->data_surfaces[3].num_collisiontriangles, 0);
    // A flare keeps its place in the surface array but has no geometry. The loader reports it by
    // index and goes on, so surface 4 and the leaf flags are still checked below.
    EXPECT_EQ(mod->data_surfaces[5].num_vertices, 0);
    EXPECT_NE(load.printed.find("Mod_Z3BSP_LoadFaces: surface 5 (texture textures/z3room/flare) has no vertices"),
              std::string::npos);
    EXPECT_EQ(mod->data_surfaces[4].num_triangles, 2);
    EXPECT_EQ(mod->brush.data_leafs[6].containscollisionsurfaces, 1);
}

TEST_F(Z3BSPLoad, JBSPDispatchRefusesShortFilesAndUnknownVersions)
{
    z3map_file_t file = Z3Map_Make({});
    // The version is the 32-bit integer behind the four magic bytes, hence offset 4.
    Z3Map_PutI32(file.bsp, 4, 39);
    EXPECT_EQ(LoadZ3(file, "maps/v39.bsp").error, "Mod_JBSP_Load: unknown/unsupported version 39");
    z3map_file_t shortfile;
    // Seven bytes are the magic and three of the four version bytes, one too few to read the
    // version.
    shortfile.bsp = {'J', 'B', 'S', 'P', 46, 0, 0};
    EXPECT_EQ(LoadZ3(shortfile, "maps/short.bsp").error, "Mod_JBSP_Load: maps/short.bsp is too short to hold its version");
    z3map_file_t header = Z3Map_Make({});
    // The magic and version take 8 bytes and 18 lump entries of 8 bytes take 144, together 152, so
    // 151 is one byte short. The version itself is readable, which is why this error comes from
    // the Z3 loader and not from the dispatch.
    header.bsp.resize(151);
    EXPECT_EQ(LoadZ3(header, "maps/header.bsp").error, "Mod_Z3BSP_Load: maps/header.bsp is smaller than its header");
}

// The atlas examples: 4 lightmaps of 128 at merge power 4.
TEST_F(Z3BSPLoad, AtlasLayout)
{
    // Four images of 128 fill a 2 x 2 atlas of 256 x 256. With the deluxemap key half of them are
    // directions, so two light images remain and fit into 256 x 128.
    const struct { const char *deluxemaps; int width, height, merged; bool deluxe; } cases[] = {
        {"", 256, 256, 1, false},
        {"1", 256, 128, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.deluxemaps);
        z3map_t map;
        map.lightmaps = 4;
        map.deluxemaps = c.deluxemaps;
        const z1bsp_load_t load = LoadZ3(Z3Map_Make(map), std::string("maps/atlas") + c.deluxemaps + ".bsp");
        ASSERT_EQ(load.error, "");
        const model_brushz3_t &z3 = load.mod->brush.z3;
        EXPECT_EQ(z3.deluxemapping, c.deluxe);
        EXPECT_EQ(z3.num_mergedlightmaps, c.merged);
        ASSERT_NE(z3.data_lightmaps[0], nullptr);
        EXPECT_EQ(R_TextureWidth(z3.data_lightmaps[0]), c.width);
        EXPECT_EQ(R_TextureHeight(z3.data_lightmaps[0]), c.height);
        EXPECT_EQ(c.deluxe, z3.data_deluxemaps != nullptr);
        EXPECT_EQ(load.mod->data_surfaces[0].lightmaptexture, z3.data_lightmaps[0]);
    }
}

TEST_F(Z3BSPLoad, DeluxemapDetection)
{
    // The key is the text given to the map writer and external puts the images outside the BSP. An
    // empty key leaves the decision to the loader's own detection.
    const struct { int lightmaps; const char *key; bool external; bool deluxe; } cases[] = {
        {3, "", false, false},             // odd count, no key
        {3, "2", false, true},             // a key wins over the count
        {2, "", false, false},             // faces use lightmaps 0 and 1: not pairs
        {0, "", true, false},              // no images at all
        {2, "1", true, true},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lightmaps << " key " << c.key << " external " << c.external);
        z3map_t map;
        map.lightmaps = c.lightmaps;
        map.deluxemaps = c.key;
        map.external = c.external;
        const z1bsp_load_t load = LoadZ3(Z3Map_Make(map), "maps/deluxe" + std::to_string(n++) + ".bsp");
        ASSERT_EQ(load.error, "");
        EXPECT_EQ(load.mod->brush.z3.deluxemapping != 0, c.deluxe);
        // The original count includes the deluxemaps: with key "1" and two images it stays 2,
        // although only one of them is light.
        EXPECT_EQ(load.mod->brush.z3.num_originallightmaps, c.lightmaps);
        EXPECT_EQ(load.printed.find("invalid lightmapindex"), std::string::npos);
    }
}

TEST_F(Z3BSPLoad, EntityKeys)
{
    // A single number sets only the first axis, so "32" keeps 64 and 128 for the others and draws
    // the warning. Zeros are replaced by the defaults 64, 64 and 128 without one.
    const struct { const char *gridsize; float cell[3]; bool funny; } cases[] = {
        {"32", {32, 64, 128}, true},
        {"0 0 0", {64, 64, 128}, false},
        {"16 32 48", {16, 32, 48}, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gridsize);
        z3map_t map;
        map.gridsize = c.gridsize;
        map.lightgrid = false;
        const z1bsp_load_t load = LoadZ3(Z3Map_Make(map), "maps/grid" + std::to_string(n++) + ".bsp");
        ASSERT_EQ(load.error, "");
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(load.mod->brush.z3.num_lightgrid_cellsize[k], c.cell[k]);
        EXPECT_EQ(load.printed.find("funny gridsize") != std::string::npos, c.funny);
    }
    z3map_t map;
    // Entity text without an opening brace is not parsed as an entity, so its gridsize is ignored
    // and the default of 64 stays.
    map.entities = "\"gridsize\" \"16 16 16\"";
    const z1bsp_load_t load = LoadZ3(Z3Map_Make(map), "maps/nobrace.bsp");
    ASSERT_EQ(load.error, "");
    EXPECT_EQ(load.mod->brush.z3.num_lightgrid_cellsize[0], 64);
}

TEST_F(Z3BSPLoad, LightGridAndVisibility)
{
    const z1bsp_load_t load = LoadZ3(Z3Map_Make({}));
    ASSERT_EQ(load.error, "");
    model_t *mod = load.mod;
    const model_brushz3_t &z3 = mod->brush.z3;
    // The y size follows from the total: 75 cells divided by 5 and by 3 leaves 5.
    EXPECT_EQ(z3.num_lightgrid_isize[0], 5);
    EXPECT_EQ(z3.num_lightgrid_isize[2], 3);
    EXPECT_EQ(z3.num_lightgrid, 75);
    // Style 0 at brightness 1 gives the light values compared below. r_refdef is global, so it is
    // set to 0 again after the last LightPoint call.
    r_refdef.scene.style_brightness[0] = 1;
    float ambient[3] = {}, diffuse[3] = {}, direction[3] = {};
    // This point lies far outside the grid and is moved to its nearest cell. A stored 100 comes
    // back as 100 / 128 = 0.78125.
    const float corner[3] = {-500, -500, -500};
    mod->brush.LightPoint(mod, corner, ambient, diffuse, direction);
    EXPECT_FLOAT_EQ(ambient[0], 0);        // cell 0
    EXPECT_FLOAT_EQ(diffuse[0], 100.0f / 128);
    EXPECT_FLOAT_EQ(direction[2], 1);
    // A coordinate that is not a finite number reads cell 0 too.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // NaN compares false with everything, so range checks written as comparisons can let it
    // through, and converting it to an integer is undefined. The rows put it on all axes, on the
    // first and on the last, and add both infinities.
    const float nonfinite[][3] = {{nan, nan, nan}, {nan, -500, -500}, {-500, -500, nan}, {inf, -inf, -500}};
    for (const float *p : nonfinite) {
        SCOPED_TRACE(testing::Message() << p[0] << " " << p[1] << " " << p[2]);
        float a[3] = {}, d[3] = {}, n[3] = {};
        mod->brush.LightPoint(mod, p, a, d, n);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(a[k], ambient[k]);
            EXPECT_EQ(d[k], diffuse[k]);
            EXPECT_EQ(n[k], direction[k]);
        }
    }
    const float at[3] = {64, 0, 0};        // cell 1
    std::fill_n(ambient, 3, 0.0f);
    mod->brush.LightPoint(mod, at, ambient, diffuse, direction);
    EXPECT_FLOAT_EQ(ambient[1], 2.0f / 128);
    r_refdef.scene.style_brightness[0] = 0;
    // Bit n of a visibility row stands for cluster n. From the west both clusters are visible
    // (0x03), from the east only cluster 1 (0x02), so the two rows also show that visibility need
    // not be mutual.
    const float west[3] = {64, 64, 64}, east[3] = {192, 64, 64};
    EXPECT_EQ(mod->brush.GetPVS(mod, west)[0], 0x03);
    EXPECT_EQ(mod->brush.GetPVS(mod, east)[0], 0x02);
    z3map_t empty;
    empty.pvs = false;
    const z1bsp_load_t all = LoadZ3(Z3Map_Make(empty), "maps/nopvs.bsp");
    ASSERT_EQ(all.error, "");
    EXPECT_EQ(all.mod->brush.num_pvsclusters, 2);
    // Without visibility data each cluster sees everything. Two clusters need one byte per row, so
    // index 1 is the whole second row.
    EXPECT_EQ(all.mod->brush.data_pvsclusters[1], 0xFF);
}

TEST_F(Z3BSPLoad, ContentsConversionsRoundTrip)
{
    // Bit 0x20000000 and SUPERCONTENTS_OPAQUE are opposites: 0x1 lacks the bit and becomes opaque,
    // 0x20000020 has it and gives plain water, and lava without the opaque flag gets the bit back
    // as 0x20000008.
    EXPECT_EQ(Mod_Z3BSP_SuperContentsFromNativeContents(0x1), SUPERCONTENTS_SOLID | SUPERCONTENTS_OPAQUE);
    EXPECT_EQ(Mod_Z3BSP_SuperContentsFromNativeContents(0x20000020), SUPERCONTENTS_WATER);
    EXPECT_EQ(Mod_Z3BSP_NativeContentsFromSuperContents(SUPERCONTENTS_LAVA), 0x20000008);
    // None of these values has the bit 0x20000000, so each becomes opaque on the way out and must
    // return without it. The last one is the sign bit, written unsigned and then cast.
    for (int native : {0x1, 0x8, 0x10000, 0x200000, 0x400000, 0x2000000, int(0x80000000u)})
        EXPECT_EQ(Mod_Z3BSP_NativeContentsFromSuperContents(Mod_Z3BSP_SuperContentsFromNativeContents(native)), native);
}
