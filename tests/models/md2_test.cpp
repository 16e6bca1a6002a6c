// The second game's morph models: welding of vertex and texture-coordinate
// pairs, the repairs of bad indices and coordinates, skins and animation.
#include <gtest/gtest.h>

#include <cmath>

#include "models/meshmodel_fixture.h"
#include "render/r_skinframe.h"

namespace {

// Loads MD2 models built in memory by MeshFixture_MD2 and compares the resulting record, error
// text and printed messages with what the file should give. A test changes named fields or options
// first, then LoadFile writes the bytes into the temporary game directory and loads them by name.
// A model vertex stands for one distinct pair of position and texture coordinate, numbered by
// first use, and the index and position checks rely on that numbering.
class MD2Load : public MeshModelFixture {};

TEST_F(MD2Load, FillsTheRecordAndReproducesEveryFrame)
{
    const z1bsp_load_t load = LoadFile("models/box.md2", MeshFixture_MD2());
    ASSERT_EQ(load.error, "") << load.printed;
    const model_t *mod = load.mod;
    EXPECT_EQ(mod->type, mod_alias);
    EXPECT_STREQ(mod->modeldatatypestring, "MD2");
    EXPECT_EQ(mod->synctype, 1);
    EXPECT_EQ(mod->numframes, 2);
    EXPECT_EQ(mod->num_poses, 2);
    EXPECT_EQ(mod->surfmesh.num_vertices, 8);   // each corner pairs with its own coordinate
    EXPECT_EQ(mod->numskins, 1);
    EXPECT_STREQ(mod->animscenes[1].name, "pose1");
    EXPECT_EQ(mod->surfmesh.isanimated, 1);
    // Vertex numbers follow first use: triangle 0 names corners 0, 6, 4.
    EXPECT_EQ(mod->surfmesh.data_element3i[0], 0);
    EXPECT_EQ(mod->surfmesh.data_element3i[1], 1);
    // Vertex 1 owns floats 2 and 3 of the array: 48 / 64 = 0.75 and 15 / 64 = 0.234375.
    EXPECT_FLOAT_EQ(mod->surfmesh.data_texcoordtexture2f[2], 48.0f / 64);   // st pair 6 = (48, 15)
    EXPECT_FLOAT_EQ(mod->surfmesh.data_texcoordtexture2f[3], 15.0f / 64);
    const std::size_t n = std::size_t(mod->surfmesh.num_vertices);
    std::vector<float> positions(3 * n);
    for (int f = 0; f < 2; f++) {
        // The blend gives frame f the full weight, so its stored positions must come back unmixed;
        // outputs passed as null are not asked for.
        mod->AnimateVertices(mod, poseblend_t(f).blend, nullptr, positions.data(), nullptr, nullptr, nullptr);
        float corners[8][3];
        MeshFixture_BoxCorners(meshbox_t{}, MESHFIXTURE_LIFT * float(f), corners);
        const int order[8] = {0, 6, 4, 2, 1, 7, 3, 5};   // corners in order of first use
        // Vertex v is compared with corner order[v], so vertex 1 with corner 6. Positions are kept
        // in steps of 32 / 255, so half a step, about 0.063, is the largest rounding error.
        for (std::size_t v = 0; v < n; v++)
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(positions[3 * v + std::size_t(k)], corners[order[v]][k], 32.0f / 255 / 2 + 1e-4f)
                    << "frame " << f << " vertex " << v;
    }
}

TEST_F(MD2Load, RepairsBadIndicesAndCoordinates)
{
    fixture_file_t file = MeshFixture_MD2();
    file.SetU16("tri0.xyz1", 65535);
    file.SetU16("tri1.st2", 100);
    file.SetU16("st4", 64);                // equal to the skin width
    const z1bsp_load_t load = LoadFile("models/box.md2", file);
    ASSERT_EQ(load.error, "");
    for (const char *message : {"models/box.md2 has an invalid xyz index (65535) on triangle 0, resetting to 0\n",
                                "models/box.md2 has an invalid st index (100) on triangle 1, resetting to 0\n"})
        EXPECT_NE(load.printed.find(message), std::string::npos) << load.printed;
    // st4 keeps its second value 31. A coordinate equal to the width 64 already counts as outside,
    // so 63 is the last valid one.
    EXPECT_NE(load.printed.find("models/box.md2 has an invalid skin coordinate (64 31) on vert"), std::string::npos)
        << load.printed;
    const model_mesh_t &mesh = load.mod->surfmesh;
    EXPECT_EQ(mesh.data_element3i[1], 1);   // (0, 6): a new pair of corner 0
}

TEST_F(MD2Load, SkinsComeFromNamesOrTheMissingFrame)
{
    md2_options_t options;
    options.skins = {"models/fixture/a.tga", "models/fixture/b"};
    const z1bsp_load_t named = LoadFile("models/named.md2", MeshFixture_MD2(options));
    ASSERT_EQ(named.error, "");
    EXPECT_EQ(named.mod->numskins, 2);
    EXPECT_STREQ(named.mod->data_textures[0].name, "models/fixture/a.tga");
    EXPECT_STREQ(named.mod->data_textures[1].name, "models/fixture/b");

    options.skins.clear();
    const z1bsp_load_t bare = LoadFile("models/bare.md2", MeshFixture_MD2(options));
    ASSERT_EQ(bare.error, "");
    EXPECT_EQ(bare.mod->numskins, 1);
    // The comparison is by pointer, so it also needs R_SkinFrame_CreateMissing to hand out the
    // same frame again.
    EXPECT_EQ(bare.mod->data_textures[0].currentskinframe, R_SkinFrame_CreateMissing());
}

TEST_F(MD2Load, HeaderCountsOutsideTheirRangesAreRefusedWithTheirMessages)
{
    const struct {
        const char *field;
        int value;
        const char *error;
    } cases[] = {
        {"version", 7, "models/box.md2 has wrong version number (7 should be 8)"},
        {"numtris", 0, "models/box.md2 has invalid number of triangles: 0"},
        {"numverts", 65537, "models/box.md2 has invalid number of vertices: 65537"},
        {"numframes", -1, "models/box.md2 has invalid number of frames: -1"},
        {"numskins", 257, "models/box.md2 has invalid number of skins: 257"},
        {"ofs_st", 0, "models/box.md2 is not a valid model"},
        {"ofs_glcmds", 1 << 20, "models/box.md2 is not a valid model"},
    };
    // Each case starts from a fresh valid file, so the one changed field alone causes the refusal.
    // Bad offsets share a general message, while version and counts are reported with their value.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        fixture_file_t file = MeshFixture_MD2();
        file.SetI32(c.field, c.value);
        EXPECT_EQ(LoadFile("models/box.md2", file).error, c.error);
    }
}

} // namespace
