// The client program's skeletons and tags on the client's own models: poses
// against the fixtures' transforms, tag names of a mesh without bones, the
// life of skeleton numbers across a level change and a host error, and a
// model whose scene starts past its poses.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/cl_entities.h"
#include "client/client.h"
#include "client/clvm_cmds_skel.h"
#include "client/csprogs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "fixtures/client_world.h"
#include "fixtures/console_capture.h"
#include "fixtures/csprogs_fixture.h"
#include "fixtures/harnest_fixture.h"
#include "fixtures/itm_fixture.h"
#include "fixtures/mesh_fixture.h"
#include "models/model_shared.h"
#include "models/model_skeletal.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"
#include "world/world.h"

namespace {

using mat34_t = std::array<std::array<float, 4>, 3>;

constexpr int RIG = 1, TAGGED = 2, PASTPOSES = 3;

class CLSkelBuiltins : public csprogsclient_t {
protected:
    prvm_prog_t *prog = CL_VM_Prog();

    void SetUp() override
    {
        csprogsclient_t::SetUp();
        std::filesystem::create_directories(GameDir() / "models");
        Write("models/rig.hrn", SkelFixture_HARNEST().bytes);
        Write("models/tagged.md3", MeshFixture_JDP3().bytes);
        skelfixture_file_t past = SkelFixture_ITM();
        const std::size_t at = std::size_t(past.GetI32("ofs_anims")) + 20;   // the second scene
        past.bytes[at + 4] = 9;            // first frame 9 of 2
        Write("models/past.itm", past.bytes);
        FS_Rescan();
        StartProgram();
    }
    void TearDown() override
    {
        csprogsclient_t::TearDown();
        Mod_Skeletal_FreeScratch();        // in a pool the case's end frees
    }
    void Write(const std::string &name, const std::vector<std::uint8_t> &bytes) const
    {
        std::ofstream(GameDir() / name, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    void StartProgram()
    {
        Start(CSProgsFixture_Program());
        ASSERT_EQ(prog->loaded, 1);
        const char *names[] = {"models/rig.hrn", "models/tagged.md3", "models/past.itm"};
        for (int i = 0; i < 3; i++) {
            cl.model_precache[i + 1] = ClientWorld_LoadModel(names[i]);
            ASSERT_NE(cl.model_precache[i + 1], nullptr) << names[i];
        }
        cl.time = 10;
    }

    void F(int n, float value) const { VM_Parm(prog, n)->f = value; }
    void E(int n, const prvm_edict_t *ent) const { VM_Parm(prog, n)->i = PRVM_NUM_FOR_EDICT(prog, ent); }
    float Call(prvm_builtin_t builtin, int argc) const
    {
        prog->argc = argc;
        builtin(prog);
        return VM_Return(prog)->f;
    }
    float *Field(prvm_edict_t *ent, prvm_knownfield_t field) const { return &PRVM_EdictField(prog, ent, field)->f; }
    float *Global(prvm_knownglobal_t global) const { return &PRVM_GlobalField(prog, global)->f; }
    mat34_t ReturnedMatrix() const
    {
        const float *f = Global(PRVM_GLOBAL_v_forward), *r = Global(PRVM_GLOBAL_v_right),
                    *u = Global(PRVM_GLOBAL_v_up), *o = &VM_Return(prog)->f;
        mat34_t m;
        for (int k = 0; k < 3; k++)
            m[k] = {f[k], -r[k], u[k], o[k]};
        return m;
    }
    // An entity of the model at fixture pose 1: frame 1, just past its start.
    prvm_edict_t *Posed(int modelindex) const
    {
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        *Field(ent, PRVM_FIELD_modelindex) = float(modelindex);
        *Field(ent, PRVM_FIELD_frame) = 1;
        *Field(ent, PRVM_FIELD_frame1time) = float(cl.time - 0.10001);
        return ent;
    }
    float Create(int modelindex) const
    {
        F(0, float(modelindex));
        return Call(VM_CL_skel_create, 1);
    }
    float Build(float skeleton, prvm_edict_t *ent, int modelindex) const
    {
        F(0, skeleton);
        E(1, ent);
        F(2, float(modelindex));
        F(3, 0);
        F(4, 1);
        F(5, 1000);
        return Call(VM_CL_skel_build, 6);
    }
    mat34_t Bone(prvm_builtin_t builtin, float skeleton, int bone) const
    {
        F(0, skeleton);
        F(1, float(bone));
        Call(builtin, 2);
        return ReturnedMatrix();
    }
    mat34_t TagInfo(prvm_edict_t *ent, int tag) const
    {
        E(0, ent);
        F(1, float(tag));
        Call(VM_CL_gettaginfo, 2);
        return ReturnedMatrix();
    }
    std::string TagName() const
    {
        const int name = PRVM_GlobalField(prog, PRVM_GLOBAL_gettaginfo_name)->i;
        return name ? PRVM_GetString(prog, name) : "(none)";
    }
};

void ExpectNear(const mat34_t &got, const float want[3][4], float tolerance)
{
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++)
            EXPECT_NEAR(got[r][c], want[r][c], tolerance) << "row " << r << " column " << c;
}

// The rig's bones and tags at the client's time, each as the fixture poses them.
TEST_F(CLSkelBuiltins, SkeletonsAndTagsPoseTheClientsModels)
{
    const float skeleton = Create(RIG);
    ASSERT_EQ(skeleton, 1);
    prvm_edict_t *ent = Posed(RIG);
    EXPECT_EQ(Build(skeleton, ent, RIG), skeleton);
    for (int b = 0; b < SKELFIXTURE_BONES; b++) {
        SCOPED_TRACE(b);
        float local[3][4], absolute[3][4];
        SkelFixture_LocalPose(1, b, local);
        SkelFixture_AbsolutePose(1, b, absolute);
        ExpectNear(Bone(VM_CL_skel_get_bonerel, skeleton, b + 1), local, 2e-3f);
        ExpectNear(Bone(VM_CL_skel_get_boneabs, skeleton, b + 1), absolute, 5e-3f);
        ExpectNear(TagInfo(ent, b + 1), absolute, 2e-2f);
        EXPECT_EQ(TagName(), skelfixture_bonenames[b]);
        EXPECT_EQ(*Global(PRVM_GLOBAL_gettaginfo_parent), float(b));
    }
    // The build follows the client's clock: the entity's frame 0 at any time is the bind pose.
    *Field(ent, PRVM_FIELD_frame) = 0;
    cl.time = 1000;
    EXPECT_EQ(Build(skeleton, ent, RIG), skeleton);
    float bind[3][4];
    SkelFixture_AbsolutePose(0, 2, bind);
    ExpectNear(Bone(VM_CL_skel_get_boneabs, skeleton, 3), bind, 5e-3f);
    // The client's model list: index 0 and unknown indices make no skeleton.
    for (float bad : {0.0f, 4.0f, -1.0f, 8192.0f})
        EXPECT_EQ(Create(int(bad)), 0) << bad;
}

// A mesh without bones has scenes, so its tags come with their names and
// local matrices here (the server's tag details need bones).
TEST_F(CLSkelBuiltins, MeshTagsHaveTheirNamesAndOffsets)
{
    prvm_edict_t *ent = Posed(TAGGED);
    const char *names[JDP3_FIXTURE_TAGS] = {"tag_head", "tag_weapon", "tag_flag"};
    for (int t = 0; t < JDP3_FIXTURE_TAGS; t++) {
        SCOPED_TRACE(t);
        const float tag[3][4] = {{1, 0, 0, float(t)}, {0, 1, 0, 1}, {0, 0, 1, float(10 * t + 1)}};
        ExpectNear(TagInfo(ent, t + 1), tag, 2e-2f);
        EXPECT_EQ(TagName(), names[t]);
        const float *offset = Global(PRVM_GLOBAL_gettaginfo_offset);
        EXPECT_NEAR(offset[0], float(t), 2e-2f);
        EXPECT_NEAR(offset[2], float(10 * t + 1), 2e-2f);
    }
    TagInfo(ent, 0);
    EXPECT_EQ(TagName(), "(none)");
}

// The level's memory holds the skeletons and the VM's reset forgets them:
// after a level change or a host error no earlier number names one.
TEST_F(CLSkelBuiltins, NoSkeletonNumberOutlivesTheLevelOrAHostError)
{
    const auto expectnone = [&] {
        for (float n : {1.0f, 2.0f}) {
            F(0, n);
            EXPECT_EQ(Call(VM_CL_skel_get_numbones, 1), 0) << n;
            EXPECT_EQ(Bone(VM_CL_skel_get_bonerel, n, 1)[0][0], 0) << n;
        }
    };
    ASSERT_EQ(Create(RIG), 1);
    ASSERT_EQ(Create(RIG), 2);
    Capture_Printed([] { CL_ResetLevelState(); });
    ClientWorld_Connect(PROTOCOL_TOLVAVX);
    const float mins[3] = {-4096, -4096, -4096}, maxs[3] = {4096, 4096, 4096};
    World_SetSize(&cl.world, "", mins, maxs, nullptr);
    StartProgram();
    expectnone();

    ASSERT_EQ(Create(RIG), 1);
    ASSERT_EQ(Create(RIG), 2);
    // A wrong argument count ends the game through the host error.
    const std::string error = Capture_HostError([this] { Call(VM_CL_gettaginfo, 0); });
    EXPECT_NE(error.find("wrong parameter count"), std::string::npos) << error;
    Capture_Printed([] { CL_VM_Shutdown(); });
    StartProgram();
    expectnone();
    EXPECT_EQ(Create(RIG), 1);
}

// A scene that starts past the file's poses was kept inside them at load:
// the build, the tags and the bone cache read the last pose.
TEST_F(CLSkelBuiltins, AScenePastThePosesStaysInsideThem)
{
    const model_t *model = cl.model_precache[PASTPOSES];
    ASSERT_EQ(model->num_poses, 2);
    EXPECT_EQ(model->animscenes[1].firstframe, 1);
    const float skeleton = Create(PASTPOSES);
    prvm_edict_t *ent = Posed(PASTPOSES);
    *Field(ent, PRVM_FIELD_skeletonindex) = skeleton;
    EXPECT_EQ(Build(skeleton, ent, PASTPOSES), skeleton);
    float last[3][4];
    SkelFixture_AbsolutePose(1, 2, last);
    ExpectNear(Bone(VM_CL_skel_get_boneabs, skeleton, 3), last, 5e-3f);
    *Field(ent, PRVM_FIELD_skeletonindex) = 0;
    ExpectNear(TagInfo(ent, 3), last, 2e-2f);
}

} // namespace
