// The first game's morph models: the record a fixture file fills, seam
// vertices, skin and frame groups, the normal table, morph animation and
// the animated flag.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <tuple>

#include "models/meshmodel_fixture.h"
#include "render/r_skinframe.h"

namespace {

// Loads MDL box models built in memory and checks the record, the bounds, the skins and the vertex
// data that animation produces. A test sets options or patches bytes, LoadFile writes and loads
// the file, and vertices are read back through the model's own AnimateVertices pointer, to be
// compared with the corners the writer encoded. The default file holds pose 0 as a scene of its
// own and poses 1 and 2 as a group, and the pose numbers in the tests follow from that. The normal
// table is tested without a model.
class MDLLoad : public MeshModelFixture {};

// The positions of every pose match the box the writer encoded, within half a step.
void ExpectPosesReproduced(const model_t *mod, int numposes, float step, bool identical)
{
    const int n = mod->surfmesh.num_vertices;
    std::vector<float> positions(3 * std::size_t(n)), normals(3 * std::size_t(n));
    for (int pose = 0; pose < numposes; pose++) {
        SCOPED_TRACE(pose);
        const poseblend_t blend(pose);
        mod->AnimateVertices(mod, blend.blend, nullptr, positions.data(), normals.data(), nullptr, nullptr);
        float corners[8][3];
        // Identical frames are not lifted at all; otherwise pose 2 stands two lifts above pose 0.
        MeshFixture_BoxCorners(meshbox_t{}, identical ? 0 : MESHFIXTURE_LIFT * float(pose), corners);
        for (int v = 0; v < n; v++) {
            // Every vertex lies on one of the corners.
            int match = -1;
            // Vertices are matched by position and not by number, because seam copies share a
            // corner's position. The first corner within half a step on all three axes wins, and
            // match stays -1 if none fits.
            for (int c = 0; c < 8 && match < 0; c++)
                if (std::fabs(positions[3 * v] - corners[c][0]) <= step / 2 &&
                    std::fabs(positions[3 * v + 1] - corners[c][1]) <= step / 2 &&
                    std::fabs(positions[3 * v + 2] - corners[c][2]) <= step / 2)
                    match = c;
            // A match of -1 must not go on to choose a normal below. The assertion leaves only
            // this helper; the calling test continues.
            ASSERT_GE(match, 0) << "vertex " << v;
            // Exact table normals are expected only of a model that keeps data_morphvertex4;
            // without it the positions alone are checked.
            if (mod->surfmesh.data_morphvertex4) {
                const float *table = Mod_Alias_NormalTable()[MeshFixture_NormalIndex(match)];
                for (int k = 0; k < 3; k++)
                    EXPECT_FLOAT_EQ(normals[3 * v + k], table[k]);
            }
        }
    }
}

TEST(MorphNormalTable, HoldsOneHundredSixtyTwoDistinctUnitVectorsOfTheSubdividedIcosahedron)
{
    const float(*table)[3] = Mod_Alias_NormalTable();
    std::set<std::tuple<int, int, int>> distinct;
    float closest = -2;
    for (int i = 0; i < MOD_ALIAS_NUMNORMALS; i++) {
        EXPECT_NEAR(std::sqrt(table[i][0] * table[i][0] + table[i][1] * table[i][1] + table[i][2] * table[i][2]), 1.0f,
                    1e-6f);
        // Rounding to four decimals makes vectors that differ only by float noise count as one:
        // 0.52573 becomes 5257.
        distinct.insert({int(std::lround(table[i][0] * 1e4)), int(std::lround(table[i][1] * 1e4)),
                         int(std::lround(table[i][2] * 1e4))});
        // With j below i each pair is compared once and no vector with itself, whose dot product
        // of 1 would hide the closest real pair.
        for (int j = 0; j < i; j++)
            closest = std::max(closest, table[i][0] * table[j][0] + table[i][1] * table[j][1] + table[i][2] * table[j][2]);
    }
    // Subdividing an icosahedron twice gives 10 * 16 + 2 = 162 corners. The largest dot product
    // belongs to the closest pair and must stay below cos 14 degrees, about 0.970.
    EXPECT_EQ(distinct.size(), 162u);
    // Neighbours of a twice-subdivided icosahedron lie about 16 degrees apart.
    EXPECT_LT(closest, std::cos(14.0f * 3.14159265f / 180));
    // The order is fixed: the icosahedron's first corner leads.
    const float g = (1 + std::sqrt(5.0f)) / 2, length = std::sqrt(1 + g * g);
    // g is the golden ratio, about 1.618, and length about 1.902, so entry 0 is near (-0.526,
    // 0.851, 0). Model files store indices into this table, so a changed order would give wrong
    // normals.
    EXPECT_NEAR(table[0][0], -1 / length, 1e-6f);
    EXPECT_NEAR(table[0][1], g / length, 1e-6f);
    EXPECT_EQ(table[0][2], 0.0f);
}

TEST_F(MDLLoad, FillsTheRecordWithGroupsSeamCopiesAndBounds)
{
    const z1bsp_load_t load = LoadFile("progs/box.mdl", MeshFixture_MDL());
    ASSERT_EQ(load.error, "") << load.printed;
    const model_t *mod = load.mod;
    EXPECT_EQ(mod->type, mod_alias);
    EXPECT_STREQ(mod->modeldatatypestring, "MDL");
    EXPECT_EQ(mod->effects, 0x02000000);   // the low byte moved up, the top byte dropped
    EXPECT_EQ(mod->numframes, 2);
    EXPECT_EQ(mod->num_poses, 3);
    EXPECT_EQ(mod->surfmesh.num_triangles, 12);
    EXPECT_EQ(mod->surfmesh.num_vertices, 10);   // corners 0 and 1 copied; corner 4 only on front faces
    ASSERT_NE(mod->surfmesh.data_element3s, nullptr);
    EXPECT_EQ(mod->numskins, 2);
    // Skin 0 is one image and skin 1 a group of two, so two skins need three textures and skin 1
    // starts at texture 1.
    EXPECT_EQ(mod->num_textures, 3);
    EXPECT_STREQ(mod->skinscenes[1].name, "skin 1");
    EXPECT_EQ(mod->skinscenes[1].firstframe, 1);
    EXPECT_EQ(mod->skinscenes[1].framecount, 2);
    // The rate is one divided by the group's interval, so 5 corresponds to 0.2 seconds.
    EXPECT_FLOAT_EQ(mod->skinscenes[1].framerate, 5);
    EXPECT_STREQ(mod->animscenes[0].name, "stand");
    EXPECT_STREQ(mod->animscenes[1].name, "walk1");
    EXPECT_EQ(mod->animscenes[1].firstframe, 1);
    EXPECT_EQ(mod->animscenes[1].framecount, 2);
    EXPECT_FLOAT_EQ(mod->animscenes[1].framerate, 10);
    EXPECT_EQ(mod->surfmesh.isanimated, 1);
    EXPECT_EQ(mod->TraceBox, Mod_Alias_TraceBox);
    EXPECT_EQ(mod->AnimateVertices, Mod_Morph_AnimateVertices);
    EXPECT_EQ(mod->data_surfaces[0].texture, mod->data_textures);
    // Bounds over every pose: the box raised by up to two lifts.
    EXPECT_FLOAT_EQ(mod->normalmins[2], 0);
    EXPECT_FLOAT_EQ(mod->normalmaxs[2], 32 + 2 * MESHFIXTURE_LIFT);
    // The highest pose tops out at 48, so the farthest corner lies sqrt(256 + 256 + 2304), about
    // 53.07, from the origin.
    EXPECT_FLOAT_EQ(mod->radius, std::sqrt(16.0f * 16 * 2 + 48.0f * 48));

    // The back-facing -z triangles use the shifted copies of their seam corners.
    const model_mesh_t &mesh = mod->surfmesh;
    for (int t = 8; t < 10; t++)
        for (int c = 0; c < 3; c++) {
            const int corner = meshfixture_boxtriangles[t][c];
            const int v = mesh.data_element3i[3 * t + c];
            // The skin is 8 wide and a seam copy is shifted by half of it. Corner 1 gives 4 / 8 +
            // 0.5 = 1, while corner 3, off the seam, stays at 0.5.
            const float s = (corner & 1 ? 4.0f : 0.0f) / 8 + (corner < 2 ? 0.5f : 0.0f);
            EXPECT_FLOAT_EQ(mesh.data_texcoordtexture2f[2 * v], s) << "triangle " << t << " corner " << c;
        }
    ExpectPosesReproduced(mod, 3, MDL_SCALE, false);
}

TEST_F(MDLLoad, AZeroGroupIntervalBecomesATenthWithOneMessagePerGroup)
{
    mdl_options_t options;
    options.skingroupinterval = 0;
    options.framegroupinterval = 0;
    const z1bsp_load_t load = LoadFile("progs/box.mdl", MeshFixture_MDL(options));
    ASSERT_EQ(load.error, "");
    const std::string message = "progs/box.mdl has an invalid interval 0.000000, changing to 0.1\n";
    std::size_t count = 0;
    // Searching on from one character past each hit counts every occurrence: one for the skin
    // group and one for the frame group.
    for (std::size_t at = load.printed.find(message); at != std::string::npos; at = load.printed.find(message, at + 1))
        count++;
    EXPECT_EQ(count, 2u) << load.printed;
    EXPECT_FLOAT_EQ(load.mod->skinscenes[1].framerate, 10);
    EXPECT_FLOAT_EQ(load.mod->animscenes[1].framerate, 10);
}

TEST_F(MDLLoad, IdenticalFramesMakeAStaticModelTracedThroughTheHierarchyUnlessForced)
{
    mdl_options_t options;
    options.identicalframes = true;
    const z1bsp_load_t still = LoadFile("progs/still.mdl", MeshFixture_MDL(options));
    ASSERT_EQ(still.error, "");
    EXPECT_EQ(still.mod->surfmesh.isanimated, 0);
    EXPECT_EQ(still.mod->TraceBox, Mod_BIH_TraceBox);
    EXPECT_EQ(still.mod->TracePoint, Mod_MeshModel_TracePoint);
    ExpectPosesReproduced(still.mod, 3, MDL_SCALE, true);

    // The variable must be set before the load, because the choice is kept in the loaded record.
    // TearDown clears it again for the tests that follow.
    Cvar_SetQuick(&mod_alias_force_animated, "1");
    const z1bsp_load_t forced = LoadFile("progs/forced.mdl", MeshFixture_MDL(options));
    EXPECT_EQ(forced.mod->surfmesh.isanimated, 1);
    EXPECT_EQ(forced.mod->TraceBox, Mod_Alias_TraceBox);
}

TEST_F(MDLLoad, AModelWithoutSkinsShowsTheMissingSkinFrame)
{
    mdl_options_t options;
    options.noskins = true;
    const z1bsp_load_t load = LoadFile("progs/bare.mdl", MeshFixture_MDL(options));
    ASSERT_EQ(load.error, "");
    ASSERT_EQ(load.mod->num_textures, 1);
    EXPECT_EQ(load.mod->numskins, 1);
    EXPECT_EQ(load.mod->data_textures[0].currentskinframe, R_SkinFrame_CreateMissing());
    EXPECT_EQ(load.mod->data_surfaces[0].texture, load.mod->data_textures);
}

TEST_F(MDLLoad, ImageFilesAfterTheLastSkinAddSkinsNamedByNumber)
{
    // The file brings skins 0 and 1, so 2 is the next number. The image must exist before the
    // load, and its name keeps the model's .mdl extension.
    Write("progs/box.mdl_2.tga", MeshFixture_TGA(2, 2, 0xFF0000FF));
    const z1bsp_load_t load = LoadFile("progs/box.mdl", MeshFixture_MDL());
    ASSERT_EQ(load.error, "");
    const model_t *mod = load.mod;
    ASSERT_EQ(mod->numskins, 3);
    EXPECT_EQ(mod->num_textures, 4);
    EXPECT_STREQ(mod->skinscenes[2].name, "skin 2");
    EXPECT_EQ(mod->skinscenes[2].firstframe, 3);
    // These pointers lead into the texture array itself, so after a skin is added each must point
    // at its own element of the final array.
    for (int t = 0; t < mod->num_textures; t++)
        EXPECT_EQ(mod->data_textures[t].currentframe, &mod->data_textures[t]) << t;
    EXPECT_EQ(mod->data_surfaces[0].texture, mod->data_textures);
}

TEST_F(MDLLoad, BlendsAddOnlyTheUsedEntriesAndNormalIndicesBeyondTheTableReadEntryZero)
{
    fixture_file_t file = MeshFixture_MDL();
    // Each of the 8 corners takes four bytes, three of position and one normal index, so the last
    // pose fills the final 32 bytes.
    const std::size_t lastframe = file.bytes.size() - 32;   // walk2's vertices
    // The table has 162 entries, 0 to 161, so 200 lies beyond its end.
    file.bytes[lastframe + 3] = 200;                        // corner 0's normal index
    const z1bsp_load_t load = LoadFile("progs/box.mdl", file);
    ASSERT_EQ(load.error, "");
    const model_t *mod = load.mod;
    const int n = mod->surfmesh.num_vertices;
    std::vector<float> mixed(3 * std::size_t(n)), a(3 * std::size_t(n)), b(3 * std::size_t(n)), normals(3 * std::size_t(n));
    // The zero weight sits between two used entries, so it has to be skipped without ending the
    // list: the result is half of pose 0 plus half of pose 2.
    frameblend_t blend[MAX_FRAMEBLENDS] = {{0, 0.5f}, {1, 0}, {2, 0.5f}};
    mod->AnimateVertices(mod, blend, nullptr, mixed.data(), nullptr, nullptr, nullptr);
    mod->AnimateVertices(mod, poseblend_t(0).blend, nullptr, a.data(), nullptr, nullptr, nullptr);
    mod->AnimateVertices(mod, poseblend_t(2).blend, nullptr, b.data(), nullptr, nullptr, nullptr);
    for (std::size_t i = 0; i < mixed.size(); i++)
        EXPECT_NEAR(mixed[i], (a[i] + b[i]) / 2, 1e-4f) << i;
    // The patched index belongs to the last pose, so pose 2 is requested; the first three floats
    // are the normal of vertex 0.
    mod->AnimateVertices(mod, poseblend_t(2).blend, nullptr, nullptr, normals.data(), nullptr, nullptr);
    for (int k = 0; k < 3; k++)
        EXPECT_FLOAT_EQ(normals[std::size_t(k)], Mod_Alias_NormalTable()[0][k]);
    // No entry of positive weight: nothing is written.
    std::vector<float> untouched(3 * std::size_t(n), 7.0f);
    // All weights are zero here. The filler value 7 would reveal even a write of zeros.
    const frameblend_t none[MAX_FRAMEBLENDS] = {};
    mod->AnimateVertices(mod, none, nullptr, untouched.data(), nullptr, nullptr, nullptr);
    EXPECT_EQ(untouched, std::vector<float>(3 * std::size_t(n), 7.0f));
}

TEST_F(MDLLoad, TextureVectorsBlendFromTheCompiledBytes)
{
    const z1bsp_load_t load = LoadFile("progs/box.mdl", MeshFixture_MDL());
    ASSERT_EQ(load.error, "");
    const model_t *mod = load.mod;
    const std::size_t n = std::size_t(mod->surfmesh.num_vertices);
    std::vector<float> s(3 * n), t(3 * n);
    mod->AnimateVertices(mod, poseblend_t(0).blend, nullptr, nullptr, nullptr, s.data(), t.data());
    for (std::size_t i = 0; i < 3 * n; i++) {
        // The base arrays hold frame 0 as built; the bytes keep it to 1/127.
        EXPECT_NEAR(s[i], mod->surfmesh.data_svector3f[i], 1.0f / 127 + 1e-6f) << i;
        EXPECT_NEAR(t[i], mod->surfmesh.data_tvector3f[i], 1.0f / 127 + 1e-6f) << i;
        // The factor is 1 / 127 times the blend weight 1. Vertex and component come from i: 7
        // means vertex 2, component 1.
        EXPECT_FLOAT_EQ(s[i], (1 * 0.00787402f) * float(mod->surfmesh.data_morphtexvec[i / 3].svec[i % 3]));
    }
}

} // namespace
