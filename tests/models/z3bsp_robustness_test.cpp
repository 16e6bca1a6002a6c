// The Z3 map loader on broken files: every prefix, a table of corrupt counts,
// offsets and indices (each refused with its message or repaired as stated),
// a node cycle, and a bounded random mutation loop; after each, the loading
// depth is 0, the record stays unloaded and nothing is left in the temporary pool.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "models/model_jbsp.h"
#include "models/z3bsp_fixture.h"

namespace {

class Z3BSPRobustness : public Z3BSPFixture {
protected:
    // The caller takes tempsize before its first load. A refusal leaves the loader in the middle
    // of its work, so an equal size afterwards shows that its temporary buffers were released on
    // that path too.
    void ExpectRefusedCleanly(const z1bsp_load_t &load, std::size_t tempsize) const
    {
        EXPECT_NE(load.error, "");
        EXPECT_EQ(scr_loadingscreen_depth, 0);
        EXPECT_EQ(load.mod->loaded, 0);
        EXPECT_EQ(temp_pool->totalsize, tempsize);
    }
};

// The small map: external lightmaps keep lump 14 empty.
z3map_t Z3BSP_SmallMap()
{
    z3map_t map;
    map.external = true;
    // The prefix test does one load for each byte of the file, so the size of this map sets its
    // running time.
    map.lightmapsize = 4;
    return map;
}

// Straight through the dispatch on the bytes in memory: thousands of loads.
TEST_F(Z3BSPRobustness, EveryPrefixIsRefusedCleanly)
{
    const std::size_t tempsize = temp_pool->totalsize;
    // The three versions go through the same dispatch, and each gets its own good file to cut.
    for (int version : {46, 47, 48}) {
        z3map_t map = Z3BSP_SmallMap();
        map.version = version;
        const z3map_file_t good = Z3Map_Make(map);
        SCOPED_TRACE(testing::Message() << "version " << version << ", " << good.bsp.size() << " bytes");
        WriteZ3(good, "maps/prefix.bsp");  // its lightmap images
        model_t *mod = Mod_ForName("maps/prefix.bsp", nullptr);
        // The refusals print thousands of lines, which are collected here instead of reaching the
        // test output.
        Capture_Printed([&] {
            // The full length is left out, since that file is good. The checks inside are EXPECTs,
            // which do not leave the loop, so HasFailure ends it after the first bad length.
            for (std::size_t length = 0; length < good.bsp.size() && !HasFailure(); ++length) {
                SCOPED_TRACE(length);
                // The copy is exactly as long as the prefix, so a read past its end leaves the
                // allocation instead of finding the rest of the good file. At length 0 begin and
                // end are equal and the pointer may be null.
                std::vector<std::uint8_t> prefix(good.bsp.begin(), good.bsp.begin() + std::ptrdiff_t(length));
                // Calling the dispatch directly goes round the model cache, so the pool and
                // loadmodel are set up here by hand, and each pass unloads the model before the
                // next one replaces the pool pointer.
                mod->mempool = Mem_AllocPool(mod->name, 0, nullptr);
                loadmodel = mod;
                const std::string error =
                    Capture_HostError([&] { Mod_JBSP_Load(mod, prefix.data(), prefix.data() + prefix.size()); });
                // Which check refuses the file depends on where the cut falls, so only the
                // presence of an error is tested and not its text.
                EXPECT_NE(error, "");
                EXPECT_EQ(scr_loadingscreen_depth, 0);
                EXPECT_EQ(temp_pool->totalsize, tempsize);
                Mod_UnloadModel(mod);
                loadmodel = nullptr;
            }
        });
        // The whole map then loads under the same name, which shows that the many refused loads
        // left nothing in the record that stops a good one.
        const z1bsp_load_t load = LoadZ3(good, "maps/prefix.bsp");
        EXPECT_EQ(load.error, "");
        EXPECT_EQ(load.mod->brush.z3.num_originallightmaps, 1);
    }
}

// One row of the table. A row damages the map through records, bytes or both, and an empty
// function is skipped.
struct z3bsp_corruption_t {
    const char *why;
    // Runs before the file is written, so the lump directory still fits the changed records and
    // the loader gets as far as the check under test.
    std::function<void(z3map_records_t &)> records;
    // Runs on the finished file, for damage to the directory or to raw lump bytes.
    std::function<void(z3map_file_t &)> bytes;
    std::string message;                   // the host error, or a printed line
    // Chooses how message is compared: a fatal row must match the whole host error, while a
    // repaired row must load and have the text somewhere in what was printed.
    bool fatal;
    // Looks at the repaired model. It is not called for fatal rows, which have no loaded model to
    // look at.
    std::function<void(const model_t *)> check;
};

TEST_F(Z3BSPRobustness, CorruptCountsOffsetsAndIndicesAreRefusedOrRepaired)
{
    const std::string model = "maps/bad.bsp";
    const auto lump = [](int number, std::int32_t offset, std::int32_t length) {
        return [=](z3map_file_t &f) { Z3Map_SetLump(f, number, offset, length); };
    };
    // One byte less means the length is no longer a multiple of the record size, while the offset
    // stays valid. The 600 byte light grid, for example, becomes 599, which 8 does not divide.
    const auto shorten = [](int number) {
        return [=](z3map_file_t &f) {
            Z3Map_SetLump(f, number, std::int32_t(f.lumps[number].offset), std::int32_t(f.lumps[number].length - 1));
        };
    };
    // Overwrites the two counts at the head of the lump. 64 clusters need rows of (64 + 7) / 8 = 8
    // bytes, so rows of 1 are refused. For -8 clusters that division gives 0, so a negative count
    // needs its own test. 2^30 rows of 2^27 bytes plus the 8 byte head wrap to 8 in 32 bits, which
    // would fit the 10 byte lump, so the size has to be computed wider.
    const auto pvs = [](std::int32_t clusters, std::int32_t rowbytes) {
        return [=](z3map_file_t &f) {
            Z3Map_PutI32(f.bsp, f.lumps[Z3MAP_LUMP_PVS].offset, clusters);
            Z3Map_PutI32(f.bsp, f.lumps[Z3MAP_LUMP_PVS].offset + 4, rowbytes);
        };
    };
    // A bad light grid does not stop the map: it loads with no grid at all.
    const auto nogrid = [](const model_t *mod) { EXPECT_EQ(mod->brush.z3.num_lightgrid, 0); };
    const auto funny = [&](const char *step) { return std::string(step) + ": funny lump size in " + model; };
    // The messages contain the small map's own counts, such as 55 planes and 34 vertices, so a
    // change to the map writer's room means changing them here. Some values sit at the edge of
    // int: brush 1 starts at side 6, and 6 + INT_MAX overflows if the range is checked by adding.
    // A negative child names leaf -1 - child, so INT_MIN gives leaf 2147483647.
    const std::vector<z3bsp_corruption_t> cases = {
        {"negative lump length", {}, lump(Z3MAP_LUMP_PLANES, 200, -16),
         "Mod_Z3BSP_Load: " + model + " has a lump of negative length!", true, {}},
        {"negative lump offset", {}, lump(Z3MAP_LUMP_PLANES, -4, 16),
         "Mod_Z3BSP_Load: " + model + " has a lump that starts outside the file!", true, {}},
        {"lump past 2^31", {}, lump(Z3MAP_LUMP_PLANES, 200, INT_MAX),
         "Mod_Z3BSP_Load: " + model + " has a lump that ends outside the file!", true, {}},
        {"lump starting past the end", {}, lump(Z3MAP_LUMP_PVS, INT_MAX, 0),
         "Mod_Z3BSP_Load: " + model + " has a lump that starts outside the file!", true, {}},
        {"textures", {}, shorten(Z3MAP_LUMP_TEXTURES), funny("Mod_Z3BSP_LoadTextures"), true, {}},
        {"planes", {}, shorten(Z3MAP_LUMP_PLANES), funny("Mod_Z3BSP_LoadPlanes"), true, {}},
        {"brush sides", {}, shorten(Z3MAP_LUMP_BRUSHSIDES), funny("Mod_Z3BSP_LoadBrushSides"), true, {}},
        {"faces", {}, shorten(Z3MAP_LUMP_FACES), funny("Mod_Z3BSP_LoadFaces"), true, {}},
        {"light grid", {}, shorten(Z3MAP_LUMP_LIGHTGRID), funny("Mod_Z3BSP_LoadLightGrid"), true, {}},
        {"pvs of 8 bytes", {}, lump(Z3MAP_LUMP_PVS, 160, 8), funny("Mod_Z3BSP_LoadPVS"), true, {}},
        {"side plane", [](z3map_records_t &r) { r.brushsides[3].plane = 1 << 30; }, {},
         "Mod_Z3BSP_LoadBrushSides: invalid planeindex 1073741824 (55 planes)", true, {}},
        {"side texture", [](z3map_records_t &r) { r.brushsides[0].texture = -1; }, {},
         "Mod_Z3BSP_LoadBrushSides: invalid textureindex -1 (4 textures)", true, {}},
        {"brush side range overflows", [](z3map_records_t &r) { r.brushes[1].numsides = INT_MAX; }, {},
         "Mod_Z3BSP_LoadBrushes: invalid brushside range 6 : 2147483647 (48 brushsides)", true, {}},
        {"brush texture", [](z3map_records_t &r) { r.brushes[0].texture = 4; }, {},
         "Mod_Z3BSP_LoadBrushes: invalid textureindex 4 (4 textures)", true, {}},
        {"no models", [](z3map_records_t &r) { r.models.clear(); }, {},
         "Mod_Z3BSP_LoadModels: " + model + " has no models", true, {}},
        {"model face range", [](z3map_records_t &r) { r.models[1].firstface = INT_MAX; }, {},
         "Mod_Z3BSP_LoadModels: invalid face range 2147483647 : 2147483647 (7 faces)", true, {}},
        {"leaf brush", [](z3map_records_t &r) { r.leafbrushes[2] = 8; }, {},
         "Mod_Z3BSP_LoadLeafBrushes: invalid brush index 8 (8 brushes)", true, {}},
        {"leaf face", [](z3map_records_t &r) { r.leaffaces[0] = -1; }, {},
         "Mod_Z3BSP_LoadLeafFaces: invalid face index -1 (7 faces)", true, {}},
        {"leaf brush range", [](z3map_records_t &r) { r.leafs[3].numbrushes = -1; }, {},
         "Mod_Z3BSP_LoadLeafs: invalid leafbrush range 0 : -1 (7 leafbrushes)", true, {}},
        {"no nodes", [](z3map_records_t &r) { r.nodes.clear(); }, {},
         "Mod_Z3BSP_LoadNodes: missing BSP tree in " + model, true, {}},
        {"node plane", [](z3map_records_t &r) { r.nodes[2].plane = -1; }, {},
         "Mod_Z3BSP_LoadNodes: invalid planeindex -1 (55 planes)", true, {}},
        {"node child", [](z3map_records_t &r) { r.nodes[2].children[0] = 7; }, {},
         "Mod_Z3BSP_LoadNodes: invalid child node index 7 (7 nodes)", true, {}},
        {"node leaf", [](z3map_records_t &r) { r.nodes[2].children[1] = INT_MIN; }, {},
         "Mod_Z3BSP_LoadNodes: invalid child leaf index 2147483647 (9 leafs)", true, {}},
        {"node cycle", [](z3map_records_t &r) { r.nodes[6].children[0] = 2; }, {},
         "Mod_Z1BSP_LoadNodes_RecursiveSetParent: " + model + ": the node tree from node 0 loops back to node 2", true,
         {}},
        {"pvs rows too short", {}, pvs(64, 1), "Mod_Z3BSP_LoadPVS: (chainlength = 1) < ((numclusters = 64) + 7) / 8",
         true, {}},
        {"pvs negative clusters", {}, pvs(-8, 1),
         "Mod_Z3BSP_LoadPVS: (chainlength = 1) < ((numclusters = -8) + 7) / 8", true, {}},
        {"pvs size overflows 32 bits", {}, pvs(1 << 30, 1 << 27),
         "Mod_Z3BSP_LoadPVS: lump too small ((numclusters = 1073741824) * (chainlength = 134217728) + "
         "sizeof(z3dpvs_t) == 144115188075855880 bytes, lump is 10 bytes)",
         true, {}},
        {"leaf cluster past the rows", [](z3map_records_t &r) { r.leafs[6].cluster = 5; }, {},
         "Mod_Z3BSP_LoadLeafs: leaf 6 has invalid cluster 5 (2 clusters), setting to -1", false,
         [](const model_t *mod) { EXPECT_EQ(mod->brush.data_leafs[6].clusterindex, -1); }},
        {"leaf cluster below -1", [](z3map_records_t &r) { r.leafs[7].cluster = -7; }, {},
         "Mod_Z3BSP_LoadLeafs: leaf 7 has invalid cluster -7 (2 clusters), setting to -1", false,
         [](const model_t *mod) { EXPECT_EQ(mod->brush.data_leafs[7].clusterindex, -1); }},
        {"light grid box not finite", [](z3map_records_t &r) { r.models[0].maxs[1] = NAN; }, {},
         "Mod_Z3BSP_LoadLightGrid: invalid lightgrid lump size", false, nogrid},
        {"light grid box too large", [](z3map_records_t &r) { r.models[0].maxs[0] = 1e30f; }, {},
         "Mod_Z3BSP_LoadLightGrid: invalid lightgrid lump size", false, nogrid},
        {"light grid box past the lump", [](z3map_records_t &r) { r.models[0].maxs[0] = 4000000; }, {},
         "Mod_Z3BSP_LoadLightGrid: invalid lightgrid lump size", false, nogrid},
        {"light grid lump short", [](z3map_records_t &r) { r.lightgrid.resize(r.lightgrid.size() - 8); }, {},
         "Mod_Z3BSP_LoadLightGrid: invalid lightgrid lump size 592 bytes, should be 600 bytes (5x5x3)", false, nogrid},
        {"effect brush", [](z3map_records_t &r) { r.effects[0].brush = 8; }, {},
         "Mod_Z3BSP_LoadEffects: invalid brushindex 8 (8 brushes), setting to -1", false,
         [](const model_t *mod) { EXPECT_EQ(mod->brush.z3.data_effects[0].brushindex, -1); }},
        {"triangle element", [](z3map_records_t &r) { r.triangles[1] = -5; }, {},
         "Mod_Z3BSP_LoadTriangles: invalid vertexindex -5 (34 vertices), setting to 0", false, {}},
        {"patch size overflowing 32 bits",
         [](z3map_records_t &r) {
             r.faces[3].patchwidth = 5;
             // Both sides are odd, so the test for even sizes does not catch this. In 32 bits the
             // product wraps to 9, the vertex count of a good 3x3 patch, so only a wider product
             // shows the error.
             r.faces[3].patchheight = 858993461;   // 5 x that is 2^32 + 9
         },
         {}, "Mod_Z3BSP_LoadFaces: face #3 (texture \"textures/z3room/curve\"): invalid patchsize 5x858993461", false,
         [](const model_t *mod) { EXPECT_EQ(mod->data_surfaces[3].num_vertices, 0); }},
        {"even patch size", [](z3map_records_t &r) { r.faces[2].patchwidth = 4; }, {},
         "Mod_Z3BSP_LoadFaces: face #2 (texture \"textures/z3room/curve\"): invalid patchsize 4x3", false, {}},
        {"face vertex range", [](z3map_records_t &r) { r.faces[0].numvertices = INT_MAX; }, {},
         "Mod_Z3BSP_LoadFaces: face #0 (texture \"textures/z3room/wall\"): invalid vertex range 0 : 2147483647 (34 "
         "vertices)",
         false, [](const model_t *mod) { EXPECT_EQ(mod->data_surfaces[0].num_triangles, 0); }},
        {"face elements", [](z3map_records_t &r) { r.faces[4].numelements = 5; }, {},
         "Mod_Z3BSP_LoadFaces: face #4 (texture \"textures/z3room/mesh\"): numelements 5 is not a multiple of 3",
         false, {}},
        {"face lightmap", [](z3map_records_t &r) { r.faces[1].lightmap = 3; }, {},
         "Mod_Z3BSP_LoadFaces: face #1 (texture \"textures/z3room/wall\"): invalid lightmapindex 3 (1 lightmaps)",
         false, [](const model_t *mod) { EXPECT_EQ(mod->data_surfaces[1].lightmaptexture, nullptr); }},
        {"external lightmap not square",
         [](z3map_records_t &r) {
             const std::uint8_t grey[4] = {9, 9, 9, 255};
             // The first image sets the lightmap size, so a bad shape here refuses the map, while
             // a bad later image is only reported.
             r.externallightmaps[0] = Z3Map_TGA(4, 8, grey);
         },
         {}, "Mod_Z3BSP_LoadLightmaps: invalid external lightmap size in " + model, true, {}},
        {"external lightmap mismatched",
         [](z3map_records_t &r) {
             const std::uint8_t grey[4] = {9, 9, 9, 255};
             // The first image is 4x4, so this second one does not match. WriteZ3 names it lm_0001
             // from its index, and the load goes on with the first image alone.
             r.externallightmaps.push_back(Z3Map_TGA(8, 8, grey));
         },
         {},
         "Mod_Z3BSP_LoadLightmaps: mismatched lightmap size in " + model +
             " - external lightmap maps/bad/lm_0001 does not match earlier ones",
         false, [](const model_t *mod) { EXPECT_EQ(mod->brush.z3.num_originallightmaps, 1); }},
    };
    const std::size_t tempsize = temp_pool->totalsize;
    int n = 0;
    for (const z3bsp_corruption_t &c : cases) {
        SCOPED_TRACE(c.why);
        // Each row starts from a newly built good map, so damage does not add up from row to row.
        z3map_records_t records = Z3Map_Build(Z3BSP_SmallMap());
        if (c.records)
            c.records(records);
        z3map_file_t file = Z3Map_Write(records);
        // This comes after the write because the functions look up lump offsets that exist only in
        // the finished file.
        if (c.bytes)
            c.bytes(file);
        const std::string name = "maps/bad.bsp";
        // WriteZ3 writes only the images a row has, so a second image from another row would stay
        // on disk. The empty file replaces it, and a row with two images then writes its own over
        // it.
        dir.Write("maps/bad/lm_0001.tga", "");
        // All rows share one name, so the record must count as unloaded, or a model left by a
        // repaired row could be handed back without reading the new file.
        Mod_ForName(name.c_str(), nullptr)->loaded = 0;
        const z1bsp_load_t load = LoadZ3(file, name);
        ++n;
        if (c.fatal) {
            ExpectRefusedCleanly(load, tempsize);
            EXPECT_EQ(load.error, c.message);
            continue;
        }
        EXPECT_EQ(load.error, "");
        EXPECT_NE(load.printed.find(c.message), std::string::npos) << load.printed;
        // The EXPECT on the error does not end the pass, so the error is tested again before the
        // check reads the model.
        if (c.check && load.error.empty())
            c.check(load.mod);
    }
    // Refused rows leave the pass early by continue, so the count is raised before that and shows
    // that no row was passed over.
    EXPECT_EQ(n, int(cases.size()));
}

// Damages good files at random and accepts either outcome, as long as the loader's state
// afterwards fits the outcome it reported.
TEST_F(Z3BSPRobustness, RandomMutationsLoadOrAreRefusedCleanly)
{
    z3map_t v47 = Z3BSP_SmallMap(), v48 = Z3BSP_SmallMap();
    v47.version = 47;
    v48.version = 48;
    const z3map_file_t goods[] = {Z3Map_Make(Z3BSP_SmallMap()), Z3Map_Make(v47), Z3Map_Make(v48)};
    // The images are written once and serve all three versions, since the rounds below replace
    // only the map file.
    WriteZ3(goods[0], "maps/mutant.bsp");  // its lightmap images
    // Values at which counts and indices tend to break: zero, the signs, small odd sizes and the
    // ends of 8, 16 and 32 bit ranges. 0x40000000 wraps to 0 in 32 bits when multiplied by 4.
    const std::int32_t interesting[] = {0, 1, -1, 2, 3, 5, 9, 16, 255, 65535, 65536, INT_MAX, INT_MIN, 0x40000000};
    // The seed is fixed, so round n makes the same changes on each run. The time limit decides
    // only how many rounds are reached.
    std::mt19937 random(20261219);
    const std::size_t tempsize = temp_pool->totalsize;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int refused = 0, loaded = 0;
    Capture_Printed([&] {
        for (int round = 0; round < 3000 && std::chrono::steady_clock::now() < until && !HasFailure(); ++round) {
            SCOPED_TRACE(round);
            // A copy, so the good files stay whole. Rounds take the three versions in turn.
            z3map_file_t file = goods[round % 3];
            const int changes = 1 + int(random() % 4);
            for (int c = 0; c < changes; ++c) {
                // The last position drawn is size - 5, so a 4 byte write starting there or lower
                // stays inside the file.
                const std::size_t at = random() % (file.bsp.size() - 4);
                if (random() % 2)
                    file.bsp[at] = static_cast<std::uint8_t>(random());
                else
                    Z3Map_PutI32(file.bsp, at & ~std::size_t(3), interesting[random() % std::size(interesting)]);
            }
            Mod_ForName("maps/mutant.bsp", nullptr)->loaded = 0;
            Write("maps/mutant.bsp", file.bsp);
            // The surrounding capture already collects the output of the whole loop, so this load
            // does not start one of its own.
            const z1bsp_load_t load = LoadUncaptured("maps/mutant.bsp");
            EXPECT_EQ(scr_loadingscreen_depth, 0);
            EXPECT_EQ(temp_pool->totalsize, tempsize);
            // The flag must agree with the result in both directions: set after a load without an
            // error, clear after a refusal.
            EXPECT_EQ(load.mod->loaded, load.error.empty() ? 1 : 0);
            ++(load.error.empty() ? loaded : refused);
        }
    });
    // Both outcomes must occur. If no file were refused the changes would be too mild, and if none
    // loaded the later loading steps would hardly be reached.
    EXPECT_GT(refused, 0);
    EXPECT_GT(loaded, 0);
}

} // namespace
