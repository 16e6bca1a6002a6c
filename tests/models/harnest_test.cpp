// HARNEST and GLIMMERFEN skeletal models: bones, compact poses and skinning on
// both paths, tags by bone name, blends and their table, traces static and
// animated, and the refusals of broken files.
#include <gtest/gtest.h>

#include "core/matrixlib.h"
#include "fixtures/harnest_fixture.h"
#include "models/skeletal_model_fixture.h"

namespace {

class HarnestLoad : public SkeletalModelFixture {};

// ExpectPosed takes a function that maps a frame to the pose it shows. In these fixtures frame n
// shows pose n, so the mapping is the identity.
int SamePose(int frame)
{
    return frame;
}

TEST_F(HarnestLoad, HarnestPosesEveryVertexAndFindsTagsByBoneName)
{
    const z1bsp_load_t load = LoadSkel("models/rig.hrn", SkelFixture_HARNEST());
    // The loader's printed text is attached to the failure message, and the test stops here
    // because everything below reads the loaded model.
    ASSERT_EQ(load.error, "") << load.printed;
    const model_t *mod = load.mod;
    EXPECT_STREQ(mod->modeldatatypestring, "HRN");
    EXPECT_EQ(mod->AnimateVertices, Mod_Skeletal_AnimateVertices);
    EXPECT_EQ(mod->num_bones, SKELFIXTURE_BONES);
    EXPECT_EQ(mod->num_poses, SKELFIXTURE_POSES);
    EXPECT_EQ(mod->data_bones[0].parent, -1);
    // Bones form a chain in which a parent has a lower index than its child, and -1 marks the
    // root.
    EXPECT_EQ(mod->data_bones[2].parent, 1);
    ASSERT_EQ(mod->numframes, 2);
    EXPECT_STREQ(mod->animscenes[1].name, "all");
    EXPECT_EQ(mod->animscenes[1].framecount, 2);
    ASSERT_EQ(mod->num_surfaces, 2);
    EXPECT_STREQ(mod->data_surfaces[0].texture->name, "models/fixture/body");
    EXPECT_EQ(mod->surfmesh.num_triangles, 12);
    // Each triangle comes back in the box's winding.
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(mod->surfmesh.data_element3i[k], meshfixture_boxtriangles[0][k]);
    EXPECT_FLOAT_EQ(mod->surfmesh.data_texcoordtexture2f[2 * 5 + 1], SkelFixture_TexCoord(5, 1));
    ExpectPosed(mod, 2, SamePose, false, 0.02f);

    // The lookup returns the bone index plus one, so that 0 can mean no such tag. With three
    // bones, "head" is bone 2 and comes back as 3.
    EXPECT_EQ(Mod_Alias_GetTagIndexForName(mod, 0, "head"), 3);
    EXPECT_EQ(Mod_Alias_GetTagIndexForName(mod, 0, "tail"), 0);
    for (int pose = 0; pose < 2; pose++) {
        mat4_t m;
        // This call takes the bone index counted from 0, unlike the name lookup above: the head is
        // 2 here, not 3. A return of 0 means the matrix was filled in.
        ASSERT_EQ(Mod_Alias_GetTagMatrix(mod, poseblend_t(pose).blend, nullptr, 2, &m), 0);
        float want[3][4];
        // The expected matrix is the bone's absolute pose, so the tag has to include the movement
        // of its parents and not just its own offset.
        SkelFixture_AbsolutePose(pose, 2, want);
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 4; j++)
                EXPECT_NEAR(m.m[i][j], want[i][j], 0.01f) << pose << " " << i << " " << j;
    }
}

TEST_F(HarnestLoad, AShaderWithoutTrianglesGetsTheEmptyRange)
{
    harnest_options_t options;
    options.emptyshader = true;
    const z1bsp_load_t load = LoadSkel("models/rig.hrn", SkelFixture_HARNEST(options));
    ASSERT_EQ(load.error, "") << load.printed;
    ASSERT_EQ(load.mod->num_surfaces, 3);
    // The surface is found by its lack of triangles, so the test does not depend on the order in
    // which the loader places the three surfaces.
    const model_surface_t *empty = nullptr;
    for (int s = 0; s < 3; s++)
        if (!load.mod->data_surfaces[s].num_triangles)
            empty = &load.mod->data_surfaces[s];
    ASSERT_NE(empty, nullptr);
    // Without triangles there are no vertex indices to take a range from, so both the start and
    // the count must be 0.
    EXPECT_EQ(empty->num_firstvertex, 0);
    EXPECT_EQ(empty->num_vertices, 0);
}

TEST_F(HarnestLoad, GlimmerfenKeepsFourWeightsAndSharesBlendEntries)
{
    const z1bsp_load_t load = LoadSkel("models/rig.vxm", SkelFixture_GLIMMERFEN(2));
    ASSERT_EQ(load.error, "") << load.printed;
    const model_t *mod = load.mod;
    const model_mesh_t &mesh = mod->surfmesh;
    EXPECT_STREQ(mod->modeldatatypestring, "VXM");
    EXPECT_EQ(mod->num_surfaces, 2);
    // Two meshes of 8 box corners each are joined into one vertex array, so vertex 8 + n is corner
    // n of the second mesh.
    EXPECT_EQ(mesh.num_vertices, 16);
    EXPECT_STREQ(mod->animscenes[1].name, "bent");
    // Five equal weights: the first four stay, 0.2 * 255 truncated each.
    const std::uint8_t fiveindex[4] = {0, 1, 2, 0}, fiveweight[4] = {51, 51, 51, 51};
    EXPECT_EQ(std::memcmp(mesh.data_skeletalindex4ub, fiveindex, 4), 0);
    EXPECT_EQ(std::memcmp(mesh.data_skeletalweight4ub, fiveweight, 4), 0);
    // Two of 0.5: the vertex keeps (127, 127), the table (128, 127), shared
    // by every vertex with the same bones and weights.
    EXPECT_EQ(mesh.data_skeletalweight4ub[4], 127);
    EXPECT_EQ(mesh.data_skeletalweight4ub[5], 127);
    // Corners with a single bone need no table entry. That leaves one entry for the five-weight
    // corner and one for the half-and-half corners, across both meshes.
    ASSERT_EQ(mesh.num_blends, 2);
    const int shared = mesh.data_vertexblend[1];
    // Vertices 9 and 10 are corners 1 and 2 of the second mesh, so this also shows that entries
    // are shared between meshes.
    for (int v : {2, 9, 10})
        EXPECT_EQ(mesh.data_vertexblend[v], shared) << v;
    // Blend numbers below the bone count name a bone directly; higher ones are table entries, so
    // the bone count is subtracted to index the table.
    const skeletal_blend_t &half = mesh.data_blends[shared - SKELFIXTURE_BONES];
    EXPECT_EQ(half.influence[0], 128);
    EXPECT_EQ(half.influence[1], 127);
    const skeletal_blend_t &five = mesh.data_blends[mesh.data_vertexblend[0] - SKELFIXTURE_BONES];
    // The four weights kept are equal, so each gets 255 / 4 = 63.75, truncated to 63. That sums to
    // 252, and the missing 3 go one each to the first three.
    const std::uint8_t quantised[4] = {64, 64, 64, 63};
    EXPECT_EQ(std::memcmp(five.influence, quantised, 4), 0);
    EXPECT_EQ(mesh.data_vertexblend[3], 0);  // corner 3: bone 0 alone
    ExpectPosed(mod, 2, SamePose, true, 0.3f);
}

// A lone bone returns its own index; a mix returns the bone count plus its table entry. Weights
// are scaled to a sum of 255, truncated, then raised by one from the front until the sum is exact.
TEST(SkeletalBlend, QuantisesAndSharesEntries)
{
    model_t mod;
    skeletal_blend_t table[8];
    mod.num_bones = 5;
    mod.surfmesh.data_blends = table;
    const struct {
        int index[4];
        float influence[4];
        int blend;
        std::uint8_t weights[4];
    } cases[] = {
        {{3, 0, 0, 0}, {1, 0, 0, 0}, 3, {}},                       // one bone: its index
        {{1, 2, 0, 0}, {0.5f, 0.5f, 0, 0}, 5, {128, 127, 0, 0}},   // truncated to 254, raised once
        {{1, 2, 0, 0}, {0.5f, 0.5f, 0, 0}, 5, {128, 127, 0, 0}},   // the same entry again
        {{0, 1, 2, 3}, {1, 1, 1, 1}, 6, {64, 64, 64, 63}},
        {{4, 0, 0, 0}, {3, 1, 0, 0}, 7, {192, 63, 0, 0}},          // 191.25, 63.75: raised once
    };
    // The cases share one table and must run in this order: each expected number depends on the
    // entries added before it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.blend);
        EXPECT_EQ(Mod_Skeletal_QuantiseBlend(&mod, c.index, c.influence), c.blend);
        // A lone bone has no table entry, and bone 3 would index the table at 3 - 5 = -2.
        if (c.blend >= mod.num_bones) {
            EXPECT_EQ(std::memcmp(table[c.blend - mod.num_bones].influence, c.weights, 4), 0);
        }
    }
    // Five cases leave three entries, since one is a lone bone and one repeats an earlier mix.
    EXPECT_EQ(mod.surfmesh.num_blends, 3);
    // The table is a local array declared after mod, so it is gone before mod is destroyed. The
    // pointer is dropped while both still exist.
    mod.surfmesh.data_blends = nullptr;
}

TEST_F(HarnestLoad, StaticAndAnimatedModelsStopADroppedBox)
{
    for (const bool animated : {false, true}) {
        SCOPED_TRACE(animated);
        // The cvar has to be set before the load, because the checks below look at what the loader
        // chose: the isanimated flag and the trace function.
        Cvar_SetQuick(&mod_alias_force_animated, animated ? "" : "0");
        const z1bsp_load_t load = LoadSkel(animated ? "models/a.hrn" : "models/s.hrn", SkelFixture_HARNEST());
        ASSERT_EQ(load.error, "");
        model_t *mod = load.mod;
        EXPECT_EQ(mod->surfmesh.isanimated, int(animated));
        EXPECT_EQ(mod->TraceBox == Mod_BIH_TraceBox, !animated);
        // The unbent box has its top at 32, and the dropped box comes to rest with its origin 2
        // above the surface it meets.
        EXPECT_NEAR(DropHeight(mod, 0, 0, 0), 32 + 2, 0.05);
        if (!animated)
            continue;
        // Bent: on the posed top, which lies between its lowest and highest corner.
        float lowest = 1e9f, highest = -1e9f;
        // Vertices 4 to 7 are the corners of the top face. Their posed heights bound where the box
        // can land.
        for (int v = 4; v < 8; v++) {
            float p[3];
            SkelFixture_Posed(1, v, false, p);
            lowest = std::min(lowest, p[2]);
            highest = std::max(highest, p[2]);
        }
        const double height = DropHeight(mod, 1, 0, 0);
        EXPECT_GT(height, lowest + 2 - 0.05);
        EXPECT_LT(height, highest + 2 + 0.05);
        // A trace against the unbent box would stop at 34, which might still fall within the
        // bounds above. Requiring a clear distance from 34 shows that the pose was used.
        EXPECT_GT(std::fabs(height - 34), 0.5);
    }
}

class HarnestRobustness : public SkeletalModelFixture {};

TEST_F(HarnestRobustness, EveryPrefixAndMutationIsRefusedCleanly)
{
    // The trizone lump at the end (a byte per triangle) is never read.
    ExpectRobust("models/rig.hrn", SkelFixture_HARNEST().bytes, false, 12);
    // No unread tail is allowed for here, unlike the 12 bytes passed for the other format.
    ExpectRobust("models/rig.vxm", SkelFixture_GLIMMERFEN(2).bytes, false);
}

TEST_F(HarnestRobustness, CountsOffsetsAndIndicesOutsideTheirRangeEndTheLoad)
{
    // The table holds references to these two files, so they must stay alive and unchanged while
    // the cases run.
    const skelfixture_file_t hrn = SkelFixture_HARNEST(), vxm = SkelFixture_GLIMMERFEN(2);
    // Each case breaks one field of a good file and expects the exact message. The renderlist size
    // of 152 bytes is a 4-byte count for each of 2 shaders plus 12 triangles * 3 indices * 4
    // bytes, or 8 + 144.
    const struct {
        const skelfixture_file_t &file;
        const char *field;
        int value;
        const char *error;
    } cases[] = {
        {hrn, "numbones", 0, "Mod_HARNESTMODEL_Load: models/bad.mdl has no bones"},
        {hrn, "verts.start", 1 << 30, "Mod_HARNESTMODEL_Load: models/bad.mdl has vertices outside the file"},
        {hrn, "numverts", 1 << 28, "Mod_HARNESTMODEL_Load: models/bad.mdl has vertex bone counts outside the file"},
        {hrn, "poses.start", -48, "Mod_HARNESTMODEL_Load: models/bad.mdl has poses outside the file"},
        {hrn, "bones.start", 1 << 30, "Mod_HARNESTMODEL_Load: models/bad.mdl has bones outside the file"},
        {hrn, "scenes.start", -1, "Mod_HARNESTMODEL_Load: models/bad.mdl has scenes outside the file"},
        {hrn, "shaders.start", 1 << 30, "Mod_HARNESTMODEL_Load: models/bad.mdl has shader names outside the file"},
        {hrn, "vertex3.bone", 3, "models/bad.mdl vertex[3] 3 is outside the bones 0..2"},
        {hrn, "vertex3.bone", -1, "models/bad.mdl vertex[3] -1 is outside the bones 0..2"},
        {hrn, "bone1.parent", 1, "models/bad.mdl bone[1].parent >= 1"},
        {hrn, "scene1.length", 3, "models/bad.mdl scene->firstframe (0) + framecount (3) >= numposes (2)"},
        {hrn, "scene1.start", -1, "models/bad.mdl scene->firstframe (-1) >= numposes (2)"},
        {hrn, "bonecount5", 2,
         "models/bad.mdl bonecount[5] != 1 (vertex weight support is impossible in this format)"},
        {hrn, "shader1.count", 5, "models/bad.mdl corrupt renderlist (wrong size)"},
        {hrn, "shader0.count", -1, "models/bad.mdl corrupt renderlist (wrong size)"},
        {hrn, "renderlist.length", 0, "models/bad.mdl renderlist is wrong size (0 bytes, should be 152 bytes)"},
        {hrn, "type", 2,
         "Mod_HARNESTMODEL_Load: only type 1 (skeletal pose) models are currently supported (name = models/bad.mdl)"},
        {vxm, "vertex3.weight0.bonenum", 7, "models/bad.mdl weight bonenum of vertex[3] 7 is outside the bones 0..2"},
        {vxm, "bone2.parent", 2, "models/bad.mdl bone[2].parent >= 2"},
        {vxm, "ofs_bones", -1, "Mod_GLIMMERFENMODEL_Load: models/bad.mdl has bones outside the file"},
        {vxm, "ofs_meshes", 1 << 30, "Mod_GLIMMERFENMODEL_Load: models/bad.mdl has meshes outside the file"},
        {vxm, "num_frames", 1 << 24, "Mod_GLIMMERFENMODEL_Load: models/bad.mdl has frames outside the file"},
        {vxm, "frame1.ofs", 1 << 30,
         "Mod_GLIMMERFENMODEL_Load: models/bad.mdl has frame bone positions outside the file"},
        {vxm, "mesh1.ofs_indices", -12, "Mod_GLIMMERFENMODEL_Load: models/bad.mdl has mesh indices outside the file"},
        {vxm, "mesh0.num_verts", 1 << 28, "Mod_GLIMMERFENMODEL_Load: models/bad.mdl has mesh vertices outside the file"},
        {vxm, "vertex0.numweights", 1 << 20,
         "Mod_GLIMMERFENMODEL_Load: models/bad.mdl has vertex weights outside the file"},
        {vxm, "type", 1,
         "Mod_GLIMMERFENMODEL_Load: only type 2 (hierarchical skeletal pose) models are currently supported "
         "(name = models/bad.mdl)"},
    };
    // The size is taken once before the loop, so temporary memory left behind by a refused load
    // shows up in that case.
    const std::size_t tempsize = temp_pool->totalsize;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        // SetI32 alters the file, so each case works on its own copy and damage does not carry
        // over.
        skelfixture_file_t file = c.file;
        file.SetI32(c.field, c.value);
        const z1bsp_load_t load = LoadSkel("models/bad.mdl", file);
        EXPECT_EQ(load.error, c.error);
        // An error alone is not enough: the model must also not be marked as loaded.
        EXPECT_EQ(load.mod->loaded, 0);
        EXPECT_EQ(temp_pool->totalsize, tempsize);
    }
}

// A count of zero is not treated as damage. The load ends without an error, prints the reason and
// leaves the model with no vertices.
TEST_F(HarnestRobustness, EmptyModelsSayWhyAndLoadNothing)
{
    const skelfixture_file_t hrn = SkelFixture_HARNEST(), vxm = SkelFixture_GLIMMERFEN();
    const struct {
        const skelfixture_file_t &file;
        const char *field;
        const char *printed;
    } cases[] = {
        {hrn, "numtris", "models/e.mdl has no geometry\n"},
        {hrn, "numscenes", "models/e.mdl has no animations\n"},
        {vxm, "num_meshes", "models/e.mdl has no geometry\n"},
        {vxm, "num_frames", "models/e.mdl has no frames\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        skelfixture_file_t file = c.file;
        file.SetI32(c.field, 0);
        const z1bsp_load_t load = LoadSkel("models/e.mdl", file);
        EXPECT_EQ(load.error, "");
        // Only a part of the output is matched, since the load may print other lines as well.
        EXPECT_NE(load.printed.find(c.printed), std::string::npos) << load.printed;
        EXPECT_EQ(load.mod->surfmesh.num_vertices, 0);
    }
}

} // namespace
