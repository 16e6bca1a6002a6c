// Script skeletons in the entities' network states and through the VX7
// writer to the client's reader: taken when the state is built, sent when
// only the bones move, and never read from bones a script freed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "client/cl_entities.h"
#include "client/client.h"
#include "core/common.h"
#include "core/host.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "fixtures/entity_channel.h"
#include "fixtures/harnest_fixture.h"
#include "fixtures/mesh_fixture.h"
#include "fixtures/skeletal_fixture.h"
#include "fixtures/svprobe_fixture.h"
#include "net/entityframe5.h"
#include "net/netconn.h"
#include "server/server.h"
#include "server/sv_entitystate.h"
#include "server/svvm_cmds_skel.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

// Carries one entity's script skeleton from server to client. SetUp makes an entity that uses the
// rig and a skeleton, Built turns it into a network state, Write encodes that state, and Frame
// also reads it back on the client and acknowledges it. ClientBonesDifference then compares the
// client's copy with the skeleton object.
class SVSkeletonStates : public testing::Test {
protected:
    svprobe_t probe{[](progs_assembler_t &) {}};
    prvm_prog_t *prog = probe.prog;
    const int rig = svprobe_t::Precache("models/rig.hrn", SkelFixture_HARNEST().bytes);
    const int tagged = svprobe_t::Precache("models/tagged.md3", MeshFixture_JDP3().bytes);
    prvm_edict_t *ent = nullptr;
    int number = 0;
    float skeleton = 0;
    entityframe5_database_t *d = nullptr;
    mempool_t *pool = nullptr;
    // Frame points the global read buffer at a local vector, so the original is kept here and put
    // back in TearDown.
    msgbuffer_t saved_message = cl_netmessage;

    void SetUp() override
    {
        EntityChannel_PrepareClient(PROTOCOL_VX7);
        // Client and server share the same model objects, so both sides agree on the bone count of
        // a model number.
        cl.model_precache[rig] = sv.models[rig];
        cl.model_precache[tagged] = sv.models[tagged];
        pool = Mem_AllocPool("skeleton state test", 0, nullptr);
        d = EntityFrame5_AllocDatabase(pool);
        ent = PRVM_ED_Alloc(prog);
        number = PRVM_NUM_FOR_EDICT(prog, ent);
        SetModel(rig, "models/rig.hrn");
        Field(PRVM_FIELD_sendcomplexanimation)->f = 1;
        VM_Parm(prog, 0)->f = float(rig);
        prog->argc = 1;
        VM_SV_skel_create(prog);
        skeleton = VM_Return(prog)->f;
        // This link makes the entity use the skeleton; the builtin above just creates it.
        Field(PRVM_FIELD_skeletonindex)->f = skeleton;
    }
    void TearDown() override
    {
        // The database was allocated from the pool, so it goes first.
        EntityFrame5_FreeDatabase(d);
        Mem_FreePool(&pool);
        cl_netmessage = saved_message;
    }

    prvm_cell_t *Field(prvm_knownfield_t field) const { return PRVM_EdictField(prog, ent, field); }
    // Index and name are changed together, so that the entity does not carry one model's number
    // with another's name.
    void SetModel(int index, const char *name) const
    {
        Field(PRVM_FIELD_modelindex)->f = float(index);
        Field(PRVM_FIELD_model)->i = PRVM_SetEngineString(prog, name);
    }
    // skel_set_bone of the skeleton: bone moved to origin, turned by yaw degrees.
    void SetBone(int bone, const float origin[3], float yaw) const
    {
        const float r = yaw * float(M_PI / 180);
        // Right is forward turned by -90 degrees: at yaw 90 forward is +y and right is +x. The
        // builtin wants right where a matrix has left.
        const float forward[3] = {std::cos(r), std::sin(r), 0}, right[3] = {std::sin(r), -std::cos(r), 0},
                    up[3] = {0, 0, 1};
        for (int k = 0; k < 3; k++) {
            PRVM_GlobalField(prog, PRVM_GLOBAL_v_forward)[k].f = forward[k];
            PRVM_GlobalField(prog, PRVM_GLOBAL_v_right)[k].f = right[k];
            PRVM_GlobalField(prog, PRVM_GLOBAL_v_up)[k].f = up[k];
            VM_Parm(prog, 2)[k].f = origin[k];
        }
        VM_Parm(prog, 0)->f = skeleton;
        VM_Parm(prog, 1)->f = float(bone);
        prog->argc = 3;
        VM_SV_skel_set_bone(prog);
    }
    // Leaves the member and the entity's skeletonindex at the old number on purpose of the
    // callers: the next state is built from an entity whose skeleton is gone.
    void DeleteSkeleton() const
    {
        VM_Parm(prog, 0)->f = skeleton;
        prog->argc = 1;
        VM_SV_skel_delete(prog);
    }
    // A tag query, which brings the entity's bone cache up to date as it goes.
    void QueryTag() const
    {
        VM_Parm(prog, 0)->i = number;
        VM_Parm(prog, 1)->f = 1;
        prog->argc = 2;
        VM_SV_gettaginfo(prog);
    }
    // Valid while the skeleton exists; numbers count from 1 and slots from 0.
    const skeleton_t *Object() const { return prog->skeletons[int(skeleton) - 1]; }

    // The states built now, the entity's alone written with its version.
    std::vector<entity_state_t> Built() const
    {
        SV_BuildEntityStates();
        // The index has no state for an entity that is not to be sent, and the list is then empty.
        const entity_state_t *s = sv.send_state_index[number];
        return s ? std::vector<entity_state_t>{*s} : std::vector<entity_state_t>{};
    }
    bool Write(msgbuffer_t *msg, int maxsize, const std::vector<const entity_state_t *> &states)
    {
        // Versions are looked up in the server's current states, not in the copies passed in, so
        // Built must have run for this frame. They go in the same order as the states.
        std::vector<entityframe5_version_t> versions;
        for (const entity_state_t *s : states)
            versions.push_back(SV_StateVersion(sv.send_state_index[s->number]));
        return EntityFrame5_WriteFrame(msg, maxsize, d, int(states.size()), states.data(), 1, 0, true,
                                       versions.data(), nullptr);
    }
    // One frame written, read whole by the client and acknowledged; the
    // reader's host error or "".
    std::string Frame()
    {
        const std::vector<entity_state_t> states = Built();
        std::vector<const entity_state_t *> list;
        for (const entity_state_t &s : states)
            list.push_back(&s);
        std::vector<unsigned char> bytes(8192);
        msgbuffer_t msg = {.data = bytes.data(), .maxsize = int(bytes.size())};
        // The frame is held to 1400 bytes although the buffer is larger.
        Write(&msg, 1400, list);
        SZ_InitReadBuffer(&cl_netmessage, bytes.data(), msg.cursize);
        try {
            // Reads until the written bytes are used up, so leftover data after a frame shows as a
            // wrong command or a bad read.
            while (cl_netmessage.readcount < cl_netmessage.cursize) {
                if (SZ_ReadByte(&cl_netmessage) != svc_entities)
                    return "not an entity frame";
                EntityFrame5_CL_ReadFrame();
            }
        } catch (const host_error_t &e) {
            cls.state = CA_CONNECTED;
            return e.message;
        }
        // Acknowledged just after a complete read; the early returns above leave the frame
        // unacknowledged.
        EntityFrame5_AckFrame(d, d->latest_frame);
        return cl_netmessage.badread ? "read past the end" : "";
    }
    // "" when the client's skeleton of the entity is the skeleton object's.
    std::string ClientBonesDifference() const
    {
        const entity_skeleton_t &c = cl.entities[number].state_current.skeleton;
        const skeleton_t *object = Object();
        if (!c.relativetransforms || c.num_bones != object->num_bones)
            return "no skeleton of the object's bones";
        // The test is written as not below 0.02, so a NaN on either side counts as a difference
        // too.
        for (int b = 0; b < object->num_bones; b++)
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 4; j++)
                    if (!(std::fabs(object->relativetransforms[b].m[i][j] - c.relativetransforms[b].m[i][j]) < 0.02f))
                        return "bone " + std::to_string(b) + " differs";
        return "";
    }
};

// The skeleton goes with the state built this frame, no tag query or trace
// needed first.
TEST_F(SVSkeletonStates, TheStateCarriesTheSkeletonObjectAsBuilt)
{
    const float lift[3] = {0, 0, 7};
    SetBone(1, lift, 30);
    const std::vector<entity_state_t> states = Built();
    ASSERT_EQ(states.size(), 1u);
    const entity_skeleton_t &s = states[0].skeleton;
    ASSERT_NE(s.relativetransforms, nullptr);
    EXPECT_EQ(s.num_bones, SKELFIXTURE_BONES);
    EXPECT_EQ(s.model, sv.models[rig]);
    // The state must have its own copy of the bones: the script may move or delete the skeleton
    // before the state is written.
    EXPECT_NE(s.relativetransforms, Object()->relativetransforms);
    // Bone number 1 is index 0 here, and row 2, column 3 is the z of its origin.
    EXPECT_FLOAT_EQ(s.relativetransforms[0].m[2][3], 7);
    ASSERT_EQ(Frame(), "");
    EXPECT_EQ(ClientBonesDifference(), "");
}

// Bones moved by skel_set_bone every frame, nothing else changing, reach
// the client over a lossy link.
TEST_F(SVSkeletonStates, BonesMovedEveryFrameConvergeOverALossyChannel)
{
    int acked = 0;
    // The send callback needs the time of the channel it belongs to, which does not exist yet
    // while the callbacks are passed in. The pointer is filled in below, before the first frame.
    entitychannel_t *chp = nullptr;
    entitychannel_t ch({
        [&](msgbuffer_t *msg, int size, int, const entity_state_t *const *) {
            sv.time = chp->time;
            const std::vector<entity_state_t> states = Built();
            std::vector<const entity_state_t *> list;
            for (const entity_state_t &s : states)
                list.push_back(&s);
            return Write(msg, size, list);
        },
        [] { EntityFrame5_CL_ReadFrame(); },
        [&](int n) {
            // An acknowledgement of n means the frames since the last one did not arrive: with 4
            // acknowledged and then 7, frames 5 and 6 are reported lost. This comes before the
            // acknowledgement so that their contents are queued again first.
            for (int f = acked + 1; f < n && d->latest_frame >= f; f++)
                EntityFrame5_LostFrame(d, f);
            EntityFrame5_AckFrame(d, n);
            acked = n;
        },
    }, 7u, 1400);
    chp = &ch;
    ch.link = {.frame_loss = 0.3, .ack_loss = 0.3, .max_delay = 3};
    // A fixed seed keeps the movements the same from run to run.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-30, 30);
    const std::vector<entity_state_t> none;
    for (int frame = 0; frame < 200; frame++) {
        const float origin[3] = {u(rng), u(rng), u(rng)};
        // Goes through bones 1, 2, 3 in turn, with a yaw between -180 and 180 degrees. A lost
        // frame therefore holds a bone that the next frame does not move again.
        SetBone(1 + frame % SKELFIXTURE_BONES, origin, u(rng) * 6);
        ASSERT_TRUE(ch.Frame(none)) << ch.error;
    }
    // Makes sure that the link really dropped frames; without loss the comparison below would
    // prove little.
    EXPECT_GT(ch.stats.frames_lost, 0);
    // The bones rest during these frames, which gives the last changes time to arrive before the
    // comparison.
    ASSERT_TRUE(ch.Quiet(none, 10)) << ch.error;
    EXPECT_EQ(ClientBonesDifference(), "");
}

// Deleting the skeleton and changing the model between frames: the writer
// reads no freed bones, sends no stale bone count, and the client follows.
TEST_F(SVSkeletonStates, DeletedSkeletonsAndNewModelsBetweenFrames)
{
    // Fills the entity's bone cache first, so that the deletion below has something to invalidate.
    QueryTag();
    ASSERT_EQ(Frame(), "");
    ASSERT_EQ(ClientBonesDifference(), "");
    DeleteSkeleton();
    QueryTag();                            // frees the entity's bone cache
    ASSERT_EQ(Frame(), "");
    // The client must drop its bones as well, not keep the last ones received.
    EXPECT_EQ(cl.entities[number].state_current.skeleton.relativetransforms, nullptr);

    VM_Parm(prog, 0)->f = float(rig);
    prog->argc = 1;
    VM_SV_skel_create(prog);
    skeleton = VM_Return(prog)->f;
    // The new skeleton may have a different number, so the entity is linked to it again.
    Field(PRVM_FIELD_skeletonindex)->f = skeleton;
    QueryTag();
    ASSERT_EQ(Frame(), "");
    ASSERT_EQ(ClientBonesDifference(), "");
    SetModel(tagged, "models/tagged.md3");   // a model without bones
    QueryTag();
    ASSERT_EQ(Frame(), "");
    // The entity still names a live skeleton made for the rig, but the new model has no bones, so
    // none may reach the client.
    EXPECT_EQ(cl.entities[number].state_current.skeleton.relativetransforms, nullptr);
    EXPECT_EQ(cl.entities[number].state_current.modelindex, tagged);
}

} // namespace
