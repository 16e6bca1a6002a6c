// PSK models with and without their animation file: wedges, faces grouped by
// material, weights merged into blends, one scene per animation frame,
// skinning on both paths, traces, and the refusals of broken files.
#include <gtest/gtest.h>

#include "fixtures/psk_fixture.h"
#include "models/skeletal_model_fixture.h"

namespace {

// Loads a small skeletal mesh, with or without an animation file of the same base name, and checks
// bones, surfaces, scenes and posed vertices. The loader picks up the .psa while it loads the
// .psk, so a test that wants animation writes the .psa first. ExpectPosed then compares each frame
// with the fixture's own positions. Damaged files are made by patching named fields of a good one;
// some damage is repaired with a printed message, the rest ends the load with an error.
class PSKLoad : public SkeletalModelFixture {};

TEST_F(PSKLoad, WithoutAnimationsTheBindPoseIsTheOneSceneBase)
{
    // No .psa has been written, so the model gets one scene made from the bind pose.
    const z1bsp_load_t load = LoadSkel("models/rig.psk", SkelFixture_PSK());
    ASSERT_EQ(load.error, "") << load.printed;
    const model_t *mod = load.mod;
    EXPECT_STREQ(mod->modeldatatypestring, "PSK");
    ASSERT_EQ(mod->numframes, 1);
    EXPECT_STREQ(mod->animscenes[0].name, "base");
    EXPECT_EQ(mod->num_poses, 1);
    // A root that kept the file's 0 would be its own parent, while Unsound requires each parent to
    // come before its bone.
    EXPECT_EQ(mod->data_bones[0].parent, -1);   // 0 in the file
    EXPECT_EQ(mod->data_bones[2].parent, 1);
    ASSERT_EQ(mod->num_surfaces, 2);
    // Faces grouped by material, in file order within each.
    const model_surface_t *body = mod->data_surfaces[0].num_firsttriangle == 0 ? &mod->data_surfaces[0]
                                                                              : &mod->data_surfaces[1];
    EXPECT_EQ(body->num_triangles, 6);
    // The box's faces alternate between the two materials, so triangle t of this surface is box
    // triangle 2t: the last, t = 5, is number 10.
    for (int t = 0; t < 6; t++)
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(mod->surfmesh.data_element3i[3 * t + k], meshfixture_boxtriangles[2 * t][k]) << t;
    ExpectPosed(mod, 1, [](int) { return 0; }, true, 0.05f);
    EXPECT_EQ(Mod_Alias_GetTagIndexForName(mod, 0, "SPINE"), 2);
}

TEST_F(PSKLoad, AnAnimationFileGivesOneSceneAndPosePerFrame)
{
    Write("models/rig.psa", SkelFixture_PSA().bytes);
    const z1bsp_load_t load = LoadSkel("models/rig.psk", SkelFixture_PSK());
    ASSERT_EQ(load.error, "") << load.printed;
    const model_t *mod = load.mod;
    // Ten walk frames and five run frames, each a scene of its own; run_4 is therefore scene 14
    // and starts at pose 14.
    ASSERT_EQ(mod->numframes, 15);
    EXPECT_EQ(mod->num_poses, 15);
    EXPECT_STREQ(mod->animscenes[0].name, "walk_0");
    EXPECT_STREQ(mod->animscenes[9].name, "walk_9");
    EXPECT_STREQ(mod->animscenes[10].name, "run_0");
    EXPECT_STREQ(mod->animscenes[14].name, "run_4");
    EXPECT_EQ(mod->animscenes[14].firstframe, 14);
    EXPECT_FLOAT_EQ(mod->animscenes[14].framerate, 20);
    EXPECT_EQ(mod->surfmesh.isanimated, 1);
    // The frame number runs through both animations: even frames hold pose 0 and odd ones pose 1,
    // so run_0, frame 10, is in pose 0.
    ExpectPosed(mod, 15, [](int f) { return f % 2; }, true, 0.3f);
    // The weights are the same four however they are found.
    EXPECT_EQ(mod->surfmesh.num_blends, 2);
    // Vertices with equal weights share one blend entry instead of storing it twice.
    EXPECT_EQ(mod->surfmesh.data_vertexblend[1], mod->surfmesh.data_vertexblend[2]);
}

TEST_F(PSKLoad, StaticAndAnimatedModelsStopADroppedBox)
{
    Write("models/a.psa", SkelFixture_PSA().bytes);
    // Just a.psa was written, so the same mesh bytes load once as a static model and once as an
    // animated one.
    const struct { const char *name; bool animated; } cases[] = {{"models/s.psk", false}, {"models/a.psk", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const z1bsp_load_t load = LoadSkel(c.name, SkelFixture_PSK());
        ASSERT_EQ(load.error, "");
        EXPECT_EQ(load.mod->surfmesh.isanimated, int(c.animated));
        // The prebuilt tree suits vertices that never move; an animated model needs another trace
        // function.
        EXPECT_EQ(load.mod->TraceBox == Mod_BIH_TraceBox, !c.animated);
        // The top of the model is at 32 and the dropped box reaches 2 below its centre, so it
        // rests at 34, a trace fraction of 0.415.
        EXPECT_NEAR(DropHeight(load.mod, 0, 0, 0), 34, 0.05);
        if (c.animated) {
            // Frame 1 is in the other pose, so a trace that ignored the frame would still give 34.
            EXPECT_GT(std::fabs(DropHeight(load.mod, 1, 0, 0) - 34), 0.5);
        }
    }
}

TEST_F(PSKLoad, OutOfRangeIndicesAreRepairedAndNamed)
{
    skelfixture_file_t file = SkelFixture_PSK();
    // The mesh has 8 points and 8 wedges, so 99 and 200 are both out of range. The wedge is
    // patched as a single byte to leave its neighbours alone.
    file.SetI32("weight0.point", 99);
    std::vector<std::uint8_t> &bytes = file.bytes;
    bytes[file.At("face4.wedge1")] = 200;
    const z1bsp_load_t load = LoadSkel("models/fix.psk", file);
    ASSERT_EQ(load.error, "");
    // The load succeeds, and the printed line is the sole sign of the repair: it names the file,
    // the value and the limit.
    EXPECT_NE(load.printed.find("models/fix.psk: weight->pntsindex 99 >= numpnts 8\n"), std::string::npos);
    EXPECT_NE(load.printed.find("models/fix.psk: face->vtxwindex[1] 200 >= numvtxw 8\n"), std::string::npos);
}

class PSKRobustness : public SkeletalModelFixture {};

TEST_F(PSKRobustness, EveryPrefixAndMutationIsRefusedCleanly)
{
    // With false, no shortened file may load, not even as an empty model. Randomly changed files
    // may load, but then the mesh must pass Unsound.
    ExpectRobust("models/rig.psk", SkelFixture_PSK().bytes, false);
}

TEST_F(PSKRobustness, ChunksPastTheEndBadMaterialsAndKeysEndTheLoad)
{
    // Each row breaks one field, in the .psa when the last member is true. Run has 5 frames, so 6
    // asks for more keys than the file holds, and -10 would cancel out walk's 10 frames.
    const struct {
        const char *field;
        int value;
        const char *error;
        bool psa;
    } cases[] = {
        {"PNTS0000.count", 1 << 28, "models/bad.psk: PNTS0000 runs past the end of the file", false},
        {"RAWWEIGHTS.count", 0x7fffffff, "models/bad.psk: RAWWEIGHTS runs past the end of the file", false},
        {"FACE0000.count", -1, "models/bad.psk: FACE0000 runs past the end of the file", false},
        {"MATT0000.size", 80, "models/bad.psk: MATT0000 has unsupported recordsize", false},
        {"face5.material", 0x0102, "models/bad.psk: face->matindex 2 >= nummatts 2", false},
        {"RAWWEIGHTS.size", 0, "models/bad.psk: missing required chunks", false},  // cut before the chunk
        {"bone2.parent", 2, "models/bad.psk bone[2].parent >= 2", false},
        {"anim1.frames", 6, "models/bad.psa: ANIMKEYS has incorrect number of animation keys", true},
        {"anim1.frames", -10, "models/bad.psa: ANIMKEYS has incorrect number of animation keys", true},
        {"bonename1.parent", 2, "models/bad.psa: this loader only supports animations with the same bones as the mesh",
         true},
        {"ANIMKEYS.count", 1 << 26, "models/bad.psa: ANIMKEYS runs past the end of the file", true},
    };
    // Taken once before the loop, so memory left behind by any failed load shows up as a
    // difference.
    const std::size_t tempsize = temp_pool->totalsize;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        skelfixture_file_t psk = SkelFixture_PSK(), psa = SkelFixture_PSA();
        // The cast keeps the low byte, so 0x0102 is written as 2, the first index past the two
        // materials.
        if (!std::strcmp(c.field, "face5.material"))
            psk.bytes[psk.At(c.field)] = std::uint8_t(c.value);
        else if (!std::strcmp(c.field, "RAWWEIGHTS.size"))
            psk.bytes.resize(psk.At(c.field) - 24);
        else
            (c.psa ? psa : psk).SetI32(c.field, c.value);
        // The mesh cases come first, before any animation file exists.
        if (c.psa)
            Write("models/bad.psa", psa.bytes);
        const z1bsp_load_t load = LoadSkel("models/bad.psk", psk);
        EXPECT_EQ(load.error, c.error);
        // A refused model still has its entry, but must not be marked as loaded.
        EXPECT_EQ(load.mod->loaded, 0);
        EXPECT_EQ(temp_pool->totalsize, tempsize);
    }
}

} // namespace
