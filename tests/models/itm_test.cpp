// INTERTOLVAMODEL models of both versions: vertex arrays, joints, packed frame
// channels, bounds, tangents, colours and adjacency, skinning on both paths,
// traces, and the refusals of inconsistent files.
#include <gtest/gtest.h>

#include "fixtures/itm_fixture.h"
#include "vm/prvm_cmds.h"
#include "models/skeletal_model_fixture.h"

namespace {

// Builds model files in memory with SkelFixture_ITM, damages or varies them through named fields
// or raw bytes, and checks what LoadSkel returns. The result carries an error text, the printed
// output and the model, and the refusal tests read them differently: header and parent faults must
// arrive in load.error, while size faults must appear in load.printed together with a model that
// holds zero vertices. Loading tests pass their models on to posing, frame blending, tag lookup
// and box traces, so a wrong array shows up in its use as well as in its fields. Console variables
// that affect loading are set before LoadSkel runs.
class ITMLoad : public SkeletalModelFixture {};

TEST_F(ITMLoad, BothVersionsPoseEveryVertexOnBothPaths)
{
    for (const int version : {1, 2}) {
        SCOPED_TRACE(version);
        itm_options_t options;
        options.version = version;
        options.copies = 2;
        const z1bsp_load_t load = LoadSkel("models/rig.itm", SkelFixture_ITM(options));
        ASSERT_EQ(load.error, "") << load.printed;
        const model_t *mod = load.mod;
        EXPECT_STREQ(mod->modeldatatypestring, "ITM");
        EXPECT_EQ(mod->num_bones, SKELFIXTURE_BONES);
        EXPECT_EQ(mod->num_poses, 2);
        ASSERT_EQ(mod->numframes, 2);
        EXPECT_STREQ(mod->animscenes[1].name, "bent");
        EXPECT_EQ(mod->num_surfaces, 2);
        EXPECT_EQ(mod->surfmesh.isanimated, 1);
        // The blend bytes as stored; equal entries shared.
        EXPECT_EQ(mod->surfmesh.num_blends, 2);
        // Vertices 1 and 10 carry the same blend bytes, so both must name one shared entry. A
        // loader that stored a blend per vertex would also break the count of 2 above.
        EXPECT_EQ(mod->surfmesh.data_vertexblend[1], mod->surfmesh.data_vertexblend[10]);
        EXPECT_EQ(mod->surfmesh.data_skeletalweight4ub[3], 63);
        ExpectPosed(mod, 2, [](int f) { return f; }, true, 0.3f);
        EXPECT_EQ(Mod_Alias_GetTagIndexForName(mod, 0, "Head"), 3);
    }
}

// Scenes that name frames past the file's poses are kept inside them, so
// that posing, tags and skinning never read past the pose data.
TEST_F(ITMLoad, ScenesPastThePosesAreClampedIntoThem)
{
    // Each row is what the file stores and what must remain with 2 poses. First 1 with count 5
    // keeps only pose 1; first 7 is pulled back to pose 1, which leaves room for one frame; count
    // 1000 from 0 becomes 2. The last two rows are negative when read as signed: a first of
    // 0xffffffff becomes 0, and a count of 0x80000000 becomes 1, so a scene keeps at least one
    // frame.
    const struct {
        std::uint32_t first, count;
        int wantfirst, wantcount;
    } rows[] = {
        {0, 1, 0, 1},
        {1, 5, 1, 1},
        {7, 3, 1, 1},
        {0, 1000, 0, 2},
        {0xffffffffu, 2, 0, 2},
        {0, 0x80000000u, 0, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.first << " " << row.count);
        skelfixture_file_t file = SkelFixture_ITM();
        const std::size_t at = std::size_t(file.GetI32("ofs_anims")) + 20;   // the second scene
        // Within the record the first frame is at byte 4 and the count at byte 8, low byte first:
        // 0x80000000 is written as 00 00 00 80.
        for (int k = 0; k < 4; k++) {
            file.bytes[at + 4 + std::size_t(k)] = std::uint8_t(row.first >> (8 * k));
            file.bytes[at + 8 + std::size_t(k)] = std::uint8_t(row.count >> (8 * k));
        }
        const z1bsp_load_t load = LoadSkel("models/rig.itm", file);
        ASSERT_EQ(load.error, "") << load.printed;
        // The wanted values assume exactly 2 poses, so the test stops here if the loader changed
        // that number.
        ASSERT_EQ(load.mod->num_poses, 2);
        EXPECT_EQ(load.mod->animscenes[1].firstframe, row.wantfirst);
        EXPECT_EQ(load.mod->animscenes[1].framecount, row.wantcount);
        framegroupblend_t groups[MAX_FRAMEGROUPBLENDS] = {};
        groups[0] = {.frame = 1, .lerp = 1, .start = 0};
        // Starts uninitialised, and the loop below looks at all its entries, including those
        // without weight, so the check relies on the call filling the whole array.
        frameblend_t blend[MAX_FRAMEBLENDS];
        for (const double time : {0.0, 0.15, 12.3}) {
            VM_FrameBlendFromFrameGroupBlend(blend, groups, load.mod, time);
            for (const frameblend_t &b : blend)
                EXPECT_LT(b.subframe, load.mod->num_poses) << "at " << time;
        }
    }
}

TEST_F(ITMLoad, BoundsTangentsColoursAndAdjacencyComeFromTheFile)
{
    Cvar_SetQuick(&r_enableshadowvolumes, "1");
    itm_options_t options;
    skelfixture_file_t file = SkelFixture_ITM(options);
    file.SetI32("adjacency4", 999);        // past the triangle count: no neighbour
    const z1bsp_load_t load = LoadSkel("models/rig.itm", file);
    // Restored before the first ASSERT, because a failing ASSERT returns from the test and would
    // leave the setting on for the tests that follow.
    Cvar_SetQuick(&r_enableshadowvolumes, r_enableshadowvolumes.defstring);
    ASSERT_EQ(load.error, "") << load.printed;
    const model_t *mod = load.mod;
    const model_mesh_t &mesh = mod->surfmesh;
    // The plain, yaw and fully rotated boxes have different extents (61 and 51, 81, 101), so a box
    // filled from the wrong one is noticed. The rotated box reaches as far as the radius.
    EXPECT_FLOAT_EQ(mod->normalmins[0], -61);
    EXPECT_FLOAT_EQ(mod->normalmaxs[1], 51);
    EXPECT_FLOAT_EQ(mod->yawmaxs[0], 81);
    EXPECT_FLOAT_EQ(mod->rotatedmins[2], -101);
    EXPECT_FLOAT_EQ(mod->radius, 101);
    // Tangent (1, 0, 0), normal (0, 0, 1): w -1 gives S x N, w +1 N x S.
    EXPECT_FLOAT_EQ(mesh.data_tvector3f[1], -1);
    // Index 3 + 1 is the y of vertex 1. With S (1, 0, 0) and N (0, 0, 1), S x N is (0, -1, 0) and
    // N x S is (0, 1, 0), so y alone tells the two signs apart.
    EXPECT_FLOAT_EQ(mesh.data_tvector3f[3 + 1], 1);
    ASSERT_NE(mesh.data_lightmapcolor4f, nullptr);
    EXPECT_FLOAT_EQ(mesh.data_lightmapcolor4f[2], 0.6f);
    ASSERT_NE(mesh.data_neighbor3i, nullptr);
    // Slot 4 is the second edge of triangle 1 (3 * 1 + 1), the one given 999 above. Slot 5 must
    // keep its neighbour, which shows that one bad entry does not discard the others.
    EXPECT_EQ(mesh.data_neighbor3i[4], -1);
    EXPECT_GE(mesh.data_neighbor3i[5], 0);
}

TEST_F(ITMLoad, AStaticModelWithoutBlendsHasTheSceneStaticAndComputedBounds)
{
    itm_options_t options;
    options.animated = false;
    options.blends = false;
    options.normals = false;
    options.tangents = false;
    options.colours = ITMFIXTURE_BYTECOLOURS;
    options.adjacency = false;
    const z1bsp_load_t load = LoadSkel("models/still.itm", SkelFixture_ITM(options));
    ASSERT_EQ(load.error, "") << load.printed;
    const model_t *mod = load.mod;
    // With the animation left out, the loader must still supply one scene and one pose, so that
    // code indexing animscenes[0] has something to read.
    ASSERT_EQ(mod->numframes, 1);
    EXPECT_STREQ(mod->animscenes[0].name, "static");
    EXPECT_EQ(mod->num_poses, 1);
    // More than one bone counts as animated.
    EXPECT_EQ(mod->surfmesh.isanimated, 1);
    EXPECT_FLOAT_EQ(mod->normalmaxs[2], 32);
    // Byte colours are scaled by 255: a stored 51 becomes 0.2.
    EXPECT_NEAR(mod->surfmesh.data_lightmapcolor4f[0], 51.0f / 255, 1e-6);
    // The lambda sends any frame to pose 0, unlike the identity used for the animated file.
    ExpectPosed(mod, 1, [](int) { return 0; }, false, 0.05f);
}

TEST_F(ITMLoad, StaticAndAnimatedModelsStopADroppedBox)
{
    for (const bool animated : {false, true}) {
        SCOPED_TRACE(animated);
        // Has to be set before the load, since the choice between the static and the animated form
        // shows in the TraceBox function the loader installs.
        Cvar_SetQuick(&mod_alias_force_animated, animated ? "" : "0");
        const z1bsp_load_t load = LoadSkel(animated ? "models/a.itm" : "models/s.itm", SkelFixture_ITM());
        ASSERT_EQ(load.error, "");
        EXPECT_EQ(load.mod->TraceBox == Mod_BIH_TraceBox, !animated);
        EXPECT_NEAR(DropHeight(load.mod, 0, 0, 0), 34, 0.05);
        if (animated) {
            // Passing 1 instead of 0 must move the height at which the box stops by more than 0.5.
            // A trace that ignored the pose would still give 34.
            EXPECT_GT(std::fabs(DropHeight(load.mod, 1, 0, 0) - 34), 0.5);
        }
    }
}

class ITMRobustness : public SkeletalModelFixture {};

TEST_F(ITMRobustness, EveryPrefixAndMutationIsRefusedOrLoadsNothing)
{
    ExpectRobust("models/rig.itm", SkelFixture_ITM().bytes, true);
    itm_options_t v1;
    v1.version = 1;
    ExpectRobust("models/v1.itm", SkelFixture_ITM(v1).bytes, true);
}

TEST_F(ITMRobustness, InconsistentSizesPrintAndLoadNothing)
{
    const std::string invalid = "models/bad.itm has invalid size or offset information\n";
    const std::string missing = "models/bad.itm is missing vertex array data\n";
    const skelfixture_file_t good = SkelFixture_ITM();
    const struct {
        const char *field;
        std::int64_t value;
        // Refers to the two strings above instead of copying them, so they have to outlive the
        // table.
        const std::string &printed;
    } cases[] = {
        {"num_joints", 1 << 24, invalid},
        {"ofs_text", 1 << 30, invalid},
        {"num_triangles", 1 << 28, invalid},
        {"num_framechannels", 0x7fffffff, invalid},
        {"num_frames", 0x40000001, invalid},   // 32-bit product with the channels wraps small
        {"mesh0.first_vertex", 1, invalid},
        {"mesh0.num_triangles", 13, invalid},
        {"mesh0.material", 100000, invalid},
        {"pose1.mask", 0x3FF, invalid},        // more channels than a frame holds
        {"num_poses", 2, invalid},
        {"blendindex5", 3, invalid},
        {"array.position", 1 << 30, missing},
        {"array.blendweights", 1 << 30, missing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        skelfixture_file_t file = good;
        // A blend index is a single byte. SetI32 would write four and change the indexes after it
        // too.
        if (!std::strcmp(c.field, "blendindex5"))
            file.bytes[file.At(c.field)] = std::uint8_t(c.value);
        else
            file.SetI32(c.field, std::int32_t(c.value));
        // Four channels make the product 0x40000001 * 4 = 0x100000004, which is 4 in 32 bits and
        // would seem to fit the file. Clearing ofs_bounds keeps a bounds table of that many frames
        // from being the reason for the refusal.
        if (!std::strcmp(c.field, "num_frames")) {
            file.SetI32("num_framechannels", 4);
            file.SetI32("ofs_bounds", 0);
        }
        const z1bsp_load_t load = LoadSkel("models/bad.itm", file);
        EXPECT_EQ(load.error, "");
        EXPECT_NE(load.printed.find(c.printed), std::string::npos) << load.printed;
        // A refused file still yields a model object, so its mesh must be left without vertices.
        EXPECT_EQ(load.mod->surfmesh.num_vertices, 0);
    }
}

// Frames without channels take no room in the file: a huge count of them
// would size the poses past memory.
TEST_F(ITMRobustness, FramesWithoutChannelsAreBoundedToo)
{
    itm_options_t still;
    still.animated = false;
    skelfixture_file_t file = SkelFixture_ITM(still);
    // The masks are cleared together with num_framechannels, because a mask asking for more
    // channels than a frame holds is refused with the same message and would hide what is tested
    // here.
    for (int b = 0; b < SKELFIXTURE_BONES; ++b)
        file.SetI32("pose" + std::to_string(b) + ".mask", 0);
    file.SetI32("num_framechannels", 0);
    file.SetI32("num_frames", 0x7fffffff);
    file.SetI32("ofs_bounds", 0);
    const z1bsp_load_t load = LoadSkel("models/bad.itm", file);
    EXPECT_EQ(load.error, "");
    EXPECT_NE(load.printed.find("models/bad.itm has invalid size or offset information\n"), std::string::npos)
        << load.printed;
    EXPECT_EQ(load.mod->surfmesh.num_vertices, 0);
}

TEST_F(ITMRobustness, HeadersAndParentsAreRefused)
{
    skelfixture_file_t file = SkelFixture_ITM();
    // A nonzero size cuts the file to that many bytes and leaves field unused; a size of 0 patches
    // the field instead. Joint 1 naming itself is the smallest parent refused, since a parent must
    // come before its child.
    const struct {
        std::size_t size;
        const char *field;
        int value;
        const char *error;
    } cases[] = {
        {123, nullptr, 0, "Mod_INTERTOLVAMODEL_Load: models/bad.itm is not an Inter-Tolva Model 123"},
        {0, "version", 3,
         "Mod_INTERTOLVAMODEL_Load: only version 1 and 2 models are currently supported (name = models/bad.itm)"},
        {0, "joint1.parent", 1, "models/bad.itm bone[1].parent >= 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        skelfixture_file_t broken = file;
        if (c.size)
            broken.bytes.resize(c.size);
        else
            broken.SetI32(c.field, c.value);
        EXPECT_EQ(LoadSkel("models/bad.itm", broken).error, c.error);
    }
}

} // namespace
