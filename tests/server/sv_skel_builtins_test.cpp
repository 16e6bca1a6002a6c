// Skeleton objects, frame groups, tags and attachment chains of the server's
// builtins on a three-bone rig and a tagged mesh, checked against transforms
// the test builds from the fixtures' own poses and the entities' fields.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/mathlib.h"
#include "fixtures/console_capture.h"
#include "fixtures/harnest_fixture.h"
#include "fixtures/mesh_fixture.h"
#include "fixtures/svprobe_fixture.h"
#include "models/model_shared.h"
#include "screen/view.h"
#include "server/server.h"
#include "server/sv_main.h"
#include "server/svvm_cmds_skel.h"
#include "vm/prvm_cmds.h"
#include "vm/prvm_edict.h"
#include "vm/prvm_entity.h"
#include "vm/prvm_string.h"

namespace {

using mat34_t = std::array<std::array<float, 4>, 3>;

// Script numbers arrive as floats, and in C++ converting NaN, infinity or a value past the int
// range to int is undefined. The builtins have to catch these before they use them as an index.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

mat34_t Mat34(const float m[3][4])
{
    mat34_t out;
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++)
            out[r][c] = m[r][c];
    return out;
}

// The callers pass the parent on the left and the child on the right, so a point in the child's
// space goes through b first and then a. The copies are needed because SkelFixture_Concat takes
// plain 3x4 float arrays.
mat34_t Concat(const mat34_t &a, const mat34_t &b)
{
    float fa[3][4], fb[3][4], out[3][4];
    std::memcpy(fa, a.data(), sizeof(fa));
    std::memcpy(fb, b.data(), sizeof(fb));
    SkelFixture_Concat(fa, fb, out);
    return Mat34(out);
}

// Matrices here are stored by row: columns 0 to 2 are the forward, left and up axes and column 3
// is the origin.
mat34_t Translation(float x, float y, float z)
{
    return {{{1, 0, 0, x}, {0, 1, 0, y}, {0, 0, 1, z}}};
}

// An entity's transform as its fields say: the axes of its angles (pitch
// given already signed) times scale, at origin.
mat34_t EntityMatrix(const float origin[3], float pitch, float yaw, float roll, float scale)
{
    const float angles[3] = {pitch, yaw, roll};
    float axes[3][3];
    // The axes come back as rows (forward, left, up), while the matrix wants them as columns,
    // hence the swapped indices below.
    Angles_ToVectorsFLU(angles, axes[0], axes[1], axes[2]);
    mat34_t m;
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++)
            m[r][c] = axes[c][r] * scale;
        // The origin is not multiplied by scale; scale stretches what hangs on the entity, not the
        // place where it stands.
        m[r][3] = origin[r];
    }
    return m;
}

// Calls the builtins straight from C++. A test fills parameter cells with F, V, E and S, runs the
// builtin through Call, and reads the return cell and the globals, often as one matrix through
// ReturnedMatrix. Members initialise in declaration order, so the probe exists before prog is
// taken from it and before the models are precached. Parameter cells are shared by successive
// calls, and some tests count on a value set for the call before.
class SVSkelBuiltins : public testing::Test {
protected:
    svprobe_t probe{[](progs_assembler_t &) {}};
    prvm_prog_t *prog = probe.prog;
    const int rig = svprobe_t::Precache("models/rig.hrn", SkelFixture_HARNEST().bytes);
    const int tagged = svprobe_t::Precache("models/tagged.md3", MeshFixture_JDP3().bytes);


    void F(int n, float value) const { VM_Parm(prog, n)->f = value; }
    void V(int n, float x, float y, float z) const
    {
        const float v[3] = {x, y, z};
        for (int k = 0; k < 3; k++)
            VM_Parm(prog, n)[k].f = v[k];
    }
    // Entities and strings travel as integers in the cell, not as floats: the edict number here,
    // the string number in S.
    void E(int n, const prvm_edict_t *ent) const { VM_Parm(prog, n)->i = probe.Number(ent); }
    void S(int n, const char *text) const { VM_Parm(prog, n)->i = PRVM_SetTempString(prog, text); }
    // argc must be set before the call because builtins check it. The return cell is read whether
    // or not the builtin wrote it, so after one that returns nothing the value is a leftover.
    float Call(prvm_builtin_t builtin, int argc) const
    {
        prog->argc = argc;
        builtin(prog);
        return VM_Return(prog)->f;
    }
    std::string ResultString() const { return PRVM_GetString(prog, VM_Return(prog)->i); }

    float *Field(prvm_edict_t *ent, prvm_knownfield_t field) const { return &PRVM_EdictField(prog, ent, field)->f; }
    void SetVector(prvm_edict_t *ent, prvm_knownfield_t field, float x, float y, float z) const
    {
        float *v = Field(ent, field);
        v[0] = x, v[1] = y, v[2] = z;
    }
    // For a vector global this points at the first of three consecutive cells, so callers index it
    // with 0 to 2.
    float *Global(prvm_knownglobal_t global) const { return &PRVM_GlobalField(prog, global)->f; }

    // The result vector with v_forward, v_right, v_up as a transform (left = -v_right).
    mat34_t ReturnedMatrix() const
    {
        const float *f = Global(PRVM_GLOBAL_v_forward), *r = Global(PRVM_GLOBAL_v_right),
                    *u = Global(PRVM_GLOBAL_v_up), *o = &VM_Return(prog)->f;
        mat34_t m;
        // Row k takes component k of each axis, which puts the axes into columns. The second
        // column is left, so v_right is negated.
        for (int k = 0; k < 3; k++)
            m[k] = {f[k], -r[k], u[k], o[k]};
        return m;
    }
    // Inverse of ReturnedMatrix for the axes alone; the origin is a parameter of the edit builtins
    // and has to be passed with V. The getters overwrite these same globals, so the axes must be
    // set again before each edit that follows a query.
    void SetGlobalAxes(const mat34_t &m) const
    {
        float *f = Global(PRVM_GLOBAL_v_forward), *r = Global(PRVM_GLOBAL_v_right), *u = Global(PRVM_GLOBAL_v_up);
        for (int k = 0; k < 3; k++)
            f[k] = m[k][0], r[k] = -m[k][1], u[k] = m[k][2];
    }

    // An entity of the model, posed at fixture pose 1 ("all" just past its second
    // frame, with or without frame interpolation; the tagged mesh's frame 1).
    prvm_edict_t *Posed(int modelindex) const
    {
        // At 10 frames a second, 0.10001 seconds is 1.0001 frames. The small excess keeps rounding
        // from landing just before the second frame, and it moves the pose so little that the
        // tolerances absorb it.
        prvm_edict_t *ent = PRVM_ED_Alloc(prog);
        *Field(ent, PRVM_FIELD_modelindex) = float(modelindex);
        *Field(ent, PRVM_FIELD_frame) = 1;
        *Field(ent, PRVM_FIELD_frame1time) = float(sv.time - 0.10001);
        return ent;
    }
    // Returns the number of the new skeleton, counted from 1, or 0 when none was made. It
    // overwrites parameter 0.
    float Create() const
    {
        F(0, float(rig));
        return Call(VM_SV_skel_create, 1);
    }
    mat34_t Bone(prvm_builtin_t builtin, float skeleton, float bone) const
    {
        F(0, skeleton);
        F(1, bone);
        Call(builtin, 2);
        return ReturnedMatrix();
    }
};

// With tolerance 0 the values must be equal, though -0 still matches 0, which matters because
// v_right is negated on the way in and out. A NaN in the result fails at any tolerance.
void ExpectNear(const mat34_t &got, const mat34_t &want, float tolerance)
{
    for (int r = 0; r < 3; r++)
        for (int c = 0; c < 4; c++)
            EXPECT_NEAR(got[r][c], want[r][c], tolerance) << "row " << r << " column " << c;
}

// Pose relative to the parent bone. The fixture counts bones from 0 and the builtins from 1, so
// bone 1 here is bone 2 there.
mat34_t FixtureLocal(int pose, int bone)
{
    float m[3][4];
    SkelFixture_LocalPose(pose, bone, m);
    return Mat34(m);
}

// The same pose in model space, with the chain of parents already multiplied in.
mat34_t FixtureAbsolute(int pose, int bone)
{
    float m[3][4];
    SkelFixture_AbsolutePose(pose, bone, m);
    return Mat34(m);
}

const mat34_t identity = Translation(0, 0, 0);

TEST_F(SVSkelBuiltins, SkeletonSlotsAndBoneQueries)
{
    F(0, 1);                               // the map: no bones
    EXPECT_EQ(Call(VM_SV_skel_create, 1), 0);
    // Each of these must be refused with 0, and none may use up a slot: the next successful create
    // still gets number 1.
    for (float bad : {0.0f, -1.0f, 8192.0f, NaN, 1e30f}) {
        F(0, bad);
        EXPECT_EQ(Call(VM_SV_skel_create, 1), 0) << bad;
    }
    EXPECT_EQ(Create(), 1);
    EXPECT_EQ(Create(), 2);
    // Skeleton 2 stays alive while 1 is deleted, so getting 1 again shows that the lowest free
    // slot is reused, not the one after the last.
    F(0, 1);
    Call(VM_SV_skel_delete, 1);
    EXPECT_EQ(Create(), 1);

    F(0, 2);
    EXPECT_EQ(Call(VM_SV_skel_get_numbones, 1), SKELFIXTURE_BONES);
    // Bone numbers are cut to whole ones, so 3.9 still names bone 3. Bone 4 is one past the rig's
    // last, and skeleton 3 was not created. A parent of 0 means there is none, which is the answer
    // for the root and for refused queries alike.
    const struct { float skeleton, bone; const char *name; float parent; } bones[] = {
        {1, 1, "root", 0}, {1, 2, "spine", 1}, {2, 3, "Head", 2}, {2, 3.9f, "Head", 2},
        {1, 0, "", 0},     {1, 4, "", 0},      {1, -1, "", 0},   {1, NaN, "", 0},
        {3, 1, "", 0},     {0, 1, "", 0},      {32769, 1, "", 0}, {-Inf, 1, "", 0},
    };
    for (const auto &b : bones) {
        SCOPED_TRACE(testing::Message() << b.skeleton << " bone " << b.bone);
        F(0, b.skeleton);
        F(1, b.bone);
        Call(VM_SV_skel_get_bonename, 2);
        EXPECT_EQ(ResultString(), b.name);
        // Runs on the parameters set for the name query above, so both answers are about the same
        // skeleton and bone.
        EXPECT_EQ(Call(VM_SV_skel_get_boneparent, 2), b.parent);
    }
    // Lookup ignores case: "HEAD" finds the bone stored as "Head" and gives its number, 3. An
    // unknown name gives 0, which is no valid bone number.
    const struct { const char *name; float bone; } finds[] = {{"root", 1}, {"HEAD", 3}, {"tail", 0}, {"", 0}};
    for (const auto &f : finds) {
        F(0, 1);
        S(1, f.name);
        EXPECT_EQ(Call(VM_SV_skel_find_bone, 2), f.bone) << f.name;
    }
    // Every bone of a new skeleton is the identity, relative and absolute.
    for (int b = 1; b <= SKELFIXTURE_BONES; b++) {
        ExpectNear(Bone(VM_SV_skel_get_bonerel, 1, float(b)), identity, 0);
        ExpectNear(Bone(VM_SV_skel_get_boneabs, 1, float(b)), identity, 0);
    }
    // An invalid bone zeroes the result and the axes.
    SetGlobalAxes(identity);
    // The axes held the identity just before, so zeros prove that the getter clears them instead
    // of leaving old values. The first query has a bone out of range, the second a skeleton that
    // does not exist.
    const mat34_t zero = {};
    ExpectNear(Bone(VM_SV_skel_get_bonerel, 1, 9), zero, 0);
    ExpectNear(Bone(VM_SV_skel_get_boneabs, 7, 1), zero, 0);
}

TEST_F(SVSkelBuiltins, BuildBlendsTheEntityAnimationIntoTheBoneRange)
{
    const float skeleton = Create();
    prvm_edict_t *ent = Posed(rig);
    // Parameters are the skeleton, the entity, the model, the share of the old bones to retain,
    // and the first and last bone, counted from 1 with both ends included. The result is the
    // skeleton number, or 0 when nothing could be built.
    const auto build = [&](float model, float retain, float first, float last) {
        F(0, skeleton);
        E(1, ent);
        F(2, model);
        F(3, retain);
        F(4, first);
        F(5, last);
        return Call(VM_SV_skel_build, 6);
    };
    const auto snapshot = [&] {
        // Reads the stored matrices directly, not through the getters, so that a change too small
        // for a tolerance still shows. Skeleton numbers start at 1 and the array at 0.
        const skeleton_t *s = prog->skeletons[int(skeleton) - 1];
        return std::vector<mat4_t>(s->relativetransforms, s->relativetransforms + SKELFIXTURE_BONES);
    };
    // Compares bytes, so a changed last bit counts as a difference. Both vectors must have the
    // same length, as two snapshots do.
    const auto same = [](const std::vector<mat4_t> &a, const std::vector<mat4_t> &b) {
        return std::memcmp(a.data(), b.data(), sizeof(mat4_t) * a.size()) == 0;
    };

    // Only the middle bone of a range of one.
    EXPECT_EQ(build(float(rig), 0, 2, 2), skeleton);
    ExpectNear(Bone(VM_SV_skel_get_bonerel, skeleton, 1), identity, 0);
    // Bone 2 of the skeleton is bone 1 of the fixture. Its neighbours must still be the identity
    // they were created with, which shows that both ends of the range hold.
    ExpectNear(Bone(VM_SV_skel_get_bonerel, skeleton, 2), FixtureLocal(1, 1), 2e-3f);
    ExpectNear(Bone(VM_SV_skel_get_bonerel, skeleton, 3), identity, 0);

    // 0 to 100000 covers every bone; the chain of relatives gives the fixture's model-space pose.
    EXPECT_EQ(build(float(rig), 0, 0, 100000), skeleton);
    for (int b = 0; b < SKELFIXTURE_BONES; b++) {
        SCOPED_TRACE(b);
        ExpectNear(Bone(VM_SV_skel_get_bonerel, skeleton, float(b + 1)), FixtureLocal(1, b), 2e-3f);
        ExpectNear(Bone(VM_SV_skel_get_boneabs, skeleton, float(b + 1)), FixtureAbsolute(1, b), 5e-3f);
    }
    // The root has no parent to multiply by, so its absolute and relative transforms must agree
    // exactly.
    ExpectNear(Bone(VM_SV_skel_get_boneabs, skeleton, 1), Bone(VM_SV_skel_get_bonerel, skeleton, 1), 0);

    // Retaining everything keeps the bones (up to rounding); a model index naming no model
    // leaves them exactly as they were.
    *Field(ent, PRVM_FIELD_frame) = 0;
    // The entity now shows frame 0, so a share given to the new animation would pull the bones
    // towards the bind pose. They must stay at pose 1 instead.
    EXPECT_EQ(build(float(rig), 1, 0, 100000), skeleton);
    for (int b = 0; b < SKELFIXTURE_BONES; b++)
        ExpectNear(Bone(VM_SV_skel_get_bonerel, skeleton, float(b + 1)), FixtureLocal(1, b), 2e-3f);
    // Taken after the retaining build, whose rounding may have changed low bits; the refusals
    // below are compared with this state byte for byte.
    const std::vector<mat4_t> built = snapshot();
    for (float model : {0.0f, -1.0f, 8191.0f, 8192.0f, NaN, Inf}) {
        SCOPED_TRACE(model);
        EXPECT_EQ(build(model, 0, 0, 100000), 0);
        EXPECT_TRUE(same(snapshot(), built));
    }
    // Invalid skeletons and empty or hostile ranges do nothing.
    for (float bad : {0.0f, NaN, -Inf, 1e30f, 32769.0f}) {
        // The build lambda passes the good skeleton, so the parameters are set by hand here.
        F(0, bad);
        E(1, ent);
        F(2, float(rig));
        F(3, 0);
        F(4, 0);
        F(5, 100000);
        EXPECT_EQ(Call(VM_SV_skel_build, 6), 0) << bad;
    }
    // A fractional skeleton number names the whole one, and so does the result.
    F(0, skeleton + 0.75f);
    // With skeleton 1 the number passed is 1.75 and the answer must be 1. The byte comparison
    // further down covers this call too, so it may not alter a bone.
    E(1, ent);
    F(2, float(rig));
    F(3, 1);
    F(4, 0);
    F(5, 0);
    EXPECT_EQ(Call(VM_SV_skel_build, 6), skeleton);
    // These lie past the end, before the start, or have first above last. Unlike a bad model, an
    // empty range is no failure: the skeleton number still comes back, and no bone changes.
    const struct { float first, last; } empty[] = {{1e30f, 1e30f}, {-Inf, -Inf}, {NaN, -1}, {1e30f, -1e30f}, {3, 2}};
    for (const auto &r : empty)
        EXPECT_EQ(build(float(rig), 0, r.first, r.last), skeleton) << r.first << " to " << r.last;
    EXPECT_TRUE(same(snapshot(), built));
    // Frame 0 is the bind pose.
    EXPECT_EQ(build(float(rig), 0, 1, 3), skeleton);
    // Bone 3 ends the chain, so its model-space pose depends on the three bones just built. The
    // entity's frame has been 0 since the retaining build above.
    ExpectNear(Bone(VM_SV_skel_get_boneabs, skeleton, 3), FixtureAbsolute(0, 2), 5e-3f);
}

TEST_F(SVSkelBuiltins, EditsMultiplyAndCopyBones)
{
    // Declared in this order, a becomes skeleton 1 and b skeleton 2; both start as identities.
    const float a = Create(), b = Create();
    const mat34_t turn = {{{0, -1, 0, 10}, {1, 0, 0, 0}, {0, 0, 1, 0}}};   // 90 degrees about z, then x + 10
    // Passes one matrix the way a script does, with the axes in the globals and the origin in
    // parameter 2. It serves set_bone and mul_bone because both take the same three parameters.
    const auto set = [&](prvm_builtin_t builtin, float skeleton, float bone, const mat34_t &m) {
        SetGlobalAxes(m);
        F(0, skeleton);
        F(1, bone);
        V(2, m[0][3], m[1][3], m[2][3]);
        Call(builtin, 3);
    };
    set(VM_SV_skel_set_bone, a, 2, Translation(1, 2, 3));
    ExpectNear(Bone(VM_SV_skel_get_bonerel, a, 2), Translation(1, 2, 3), 0);
    set(VM_SV_skel_mul_bone, a, 2, turn);
    // The new matrix goes on the left, so the bone's old origin (1, 2, 3) is turned to (-2, 1, 3)
    // and then shifted to (8, 1, 3). The opposite order would give (11, 2, 3).
    ExpectNear(Bone(VM_SV_skel_get_bonerel, a, 2), Concat(turn, Translation(1, 2, 3)), 1e-6f);
    // The bone under it is carried along in model space.
    set(VM_SV_skel_set_bone, a, 3, Translation(0, 5, 0));
    // Bone 3 hangs on bone 2, and the root is still the identity. Its origin (0, 5, 0) becomes (1,
    // 7, 3) under the translation and then (3, 1, 3) under the turn.
    ExpectNear(Bone(VM_SV_skel_get_boneabs, a, 3), Concat(Concat(turn, Translation(1, 2, 3)), Translation(0, 5, 0)),
               1e-5f);

    // mul_bones over 2..3 of b; an empty or hostile range leaves it as it is.
    const auto mulbones = [&](float first, float last) {
        // Set inside the lambda because the queries between the calls replace the global axes with
        // the bones they read.
        SetGlobalAxes(turn);
        F(0, b);
        F(1, first);
        F(2, last);
        // Must agree with the origin column of turn, since the checks below compare the bones with
        // turn as a whole.
        V(3, 10, 0, 0);
        Call(VM_SV_skel_mul_bones, 4);
    };
    mulbones(3, 2);
    mulbones(-1e30f, -1e30f);
    mulbones(1e30f, 1e30f);
    mulbones(NaN, -Inf);
    for (int bone = 1; bone <= 3; bone++)
        ExpectNear(Bone(VM_SV_skel_get_bonerel, b, float(bone)), identity, 0);
    // The last bone is clamped to the end of the skeleton, so this covers bones 2 and 3. They were
    // identities, so the product is turn itself, without rounding.
    mulbones(2, 1e30f);
    ExpectNear(Bone(VM_SV_skel_get_bonerel, b, 1), identity, 0);
    ExpectNear(Bone(VM_SV_skel_get_bonerel, b, 2), turn, 0);
    ExpectNear(Bone(VM_SV_skel_get_bonerel, b, 3), turn, 0);

    // copybones 2..2 from a into b.
    F(0, b);
    F(1, a);
    F(2, 2);
    F(3, 2);
    Call(VM_SV_skel_copybones, 4);
    ExpectNear(Bone(VM_SV_skel_get_bonerel, b, 2), Bone(VM_SV_skel_get_bonerel, a, 2), 0);
    // Bone 3 of a holds a different transform, so finding turn here shows that the copy stopped at
    // bone 2.
    ExpectNear(Bone(VM_SV_skel_get_bonerel, b, 3), turn, 0);
    F(1, 99);                              // no source skeleton: nothing
    // Parameter 0 still holds b. The range takes in the whole skeleton, so a copy from a wrong
    // source would show in bone 3.
    F(2, 1);
    F(3, 3);
    Call(VM_SV_skel_copybones, 4);
    ExpectNear(Bone(VM_SV_skel_get_bonerel, b, 3), turn, 0);

    // Edits of a deleted skeleton or an invalid bone change nothing.
    F(0, a);
    Call(VM_SV_skel_delete, 1);
    // The first value is the number just deleted, so it tests a second delete and edits through a
    // stale number.
    for (float bad : {a, 0.0f, 40000.0f, NaN}) {
        F(0, bad);
        Call(VM_SV_skel_delete, 1);
        set(VM_SV_skel_set_bone, bad, 1, turn);
        set(VM_SV_skel_mul_bone, bad, 1, turn);
    }
    set(VM_SV_skel_set_bone, b, 4, Translation(7, 7, 7));
    set(VM_SV_skel_mul_bone, b, 0, Translation(7, 7, 7));
    // Bone 4 is past the end and bone 0 before the start. Had 0 been clamped to the first bone,
    // bone 1 would now be moved by (7, 7, 7).
    ExpectNear(Bone(VM_SV_skel_get_bonerel, b, 1), identity, 0);
    F(0, b);
    EXPECT_EQ(Call(VM_SV_skel_get_numbones, 1), SKELFIXTURE_BONES);
    // Skeleton a reports 0 bones once deleted, while b above still has its full count.
    F(0, a);
    EXPECT_EQ(Call(VM_SV_skel_get_numbones, 1), 0);
}

TEST_F(SVSkelBuiltins, FrameGroupsByNameAndDuration)
{
    // Groups count from 0, so 0 is a real answer and a failed lookup needs -1. Names match without
    // regard to case.
    const struct { float model; const char *name; float group; } names[] = {
        {float(rig), "bind", 0}, {float(rig), "ALL", 1}, {float(rig), "walk", -1},
        {0, "bind", -1},         {NaN, "bind", -1},      {float(tagged), "", -1},
    };
    for (const auto &n : names) {
        F(0, n.model);
        S(1, n.name);
        EXPECT_EQ(Call(VM_SV_frameforname, 2), n.group) << n.name;
    }
    // The rig's scenes run at 10 frames a second: "bind" one frame, "all" two.
    const struct { float model, group, seconds; } durations[] = {
        {float(rig), 0, 0.1f}, {float(rig), 1, 0.2f}, {float(rig), 2, 0},
        {float(rig), -1, 0},   {float(rig), NaN, 0.1f}, {8192, 0, 0},
    };
    for (const auto &d : durations) {
        F(0, d.model);
        F(1, d.group);
        EXPECT_FLOAT_EQ(Call(VM_SV_frameduration, 2), d.seconds) << d.model << " group " << d.group;
    }
}

TEST_F(SVSkelBuiltins, TagInfoOfPosedMovedAndTurnedEntities)
{
    prvm_edict_t *ent = Posed(rig);
    const float origin[3] = {100, -50, 20};
    SetVector(ent, PRVM_FIELD_origin, origin[0], origin[1], origin[2]);
    SetVector(ent, PRVM_FIELD_angles, 30, 90, 10);
    *Field(ent, PRVM_FIELD_scale) = 2;
    // Mesh models turn their pitch the other way: 30 looks up.
    const mat34_t placed = EntityMatrix(origin, -30, 90, 10, 2);
    // Checks the test's own sign first: the z part of the forward axis is sin 30 times the scale
    // of 2, about 1. If it were negative, the expected matrices below would describe an entity
    // looking down.
    ASSERT_GT(placed[2][0], 0);

    // Tag 0 stands for the entity itself, and bones or tags count from 1.
    const auto taginfo = [&](prvm_edict_t *e, float tag) {
        E(0, e);
        F(1, tag);
        Call(VM_SV_gettaginfo, 2);
        return ReturnedMatrix();
    };
    ExpectNear(taginfo(ent, 0), placed, 1e-4f);
    for (int b = 0; b < SKELFIXTURE_BONES; b++) {
        SCOPED_TRACE(b);
        // The pose is model space, so it goes to the right of the entity's placement. Scale 2 also
        // doubles an error in the pose, hence a looser tolerance than for the entity alone.
        ExpectNear(taginfo(ent, float(b + 1)), Concat(placed, FixtureAbsolute(1, b)), 2e-2f);
        // The rig is a single chain, so the parent of bone number b + 1 is bone number b, and 0
        // for the root.
        EXPECT_EQ(*Global(PRVM_GLOBAL_gettaginfo_parent), float(b));
        EXPECT_EQ(std::string(PRVM_GetString(prog, PRVM_GlobalField(prog, PRVM_GLOBAL_gettaginfo_name)->i)),
                  skelfixture_bonenames[b]);
        // The offset is relative to the parent bone and carries neither the entity's origin nor
        // its scale.
        const float *offset = Global(PRVM_GLOBAL_gettaginfo_offset);
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(offset[k], FixtureLocal(1, b)[k][3], 2e-3f);
    }

    // A child on the head bone, itself moved and turned, and a third one on the child's origin.
    prvm_edict_t *child = Posed(tagged);
    const float childorigin[3] = {5, 0, 1};
    SetVector(child, PRVM_FIELD_origin, childorigin[0], childorigin[1], childorigin[2]);
    SetVector(child, PRVM_FIELD_angles, 0, 45, 0);
    E(0, child);
    E(1, ent);
    S(2, "head");
    Call(VM_SV_setattachment, 3);
    EXPECT_EQ(PRVM_EdictField(prog, child, PRVM_FIELD_tag_entity)->i, probe.Number(ent));
    // The name is resolved once, when attaching, and the number is stored: "head" matches bone 3
    // whatever its case.
    EXPECT_EQ(*Field(child, PRVM_FIELD_tag_index), 3);
    prvm_edict_t *third = Posed(tagged);
    SetVector(third, PRVM_FIELD_origin, 0, 0, 2);
    E(0, third);
    E(1, child);
    S(2, "");
    Call(VM_SV_setattachment, 3);
    EXPECT_EQ(*Field(third, PRVM_FIELD_tag_index), 0);

    // Read from left to right: the parent's placement, its head bone, then the child's own origin
    // and yaw. The child sets no scale of its own, which counts as 1, but it inherits the parent's
    // 2 through the product.
    const mat34_t onhead = Concat(Concat(placed, FixtureAbsolute(1, 2)), EntityMatrix(childorigin, 0, 45, 0, 1));
    ExpectNear(taginfo(child, 0), onhead, 2e-2f);
    // Follows two links, from the third entity to the child and on to the rig. Its offset of 2
    // runs along the child's up axis, not the world's.
    ExpectNear(taginfo(third, 0), Concat(onhead, Translation(0, 0, 2)), 2e-2f);
    // The tagged mesh's tag t, frame 1, lies at (t, 1, 10 t + 1) with unit axes.
    for (int t = 0; t < JDP3_FIXTURE_TAGS; t++) {
        SCOPED_TRACE(t);
        // For t = 2 this is (2, 1, 21), asked for as tag 3.
        const mat34_t tag = Translation(float(t), 1, float(10 * t + 1));
        ExpectNear(taginfo(child, float(t + 1)), Concat(onhead, tag), 2e-2f);
        // The server gives tag details of models with bones alone.
        EXPECT_EQ(PRVM_GlobalField(prog, PRVM_GLOBAL_gettaginfo_name)->i, 0);
    }
}

TEST_F(SVSkelBuiltins, TagIndexLookupsAndRefusals)
{
    // The entity called bare has no model; below it is first attached to others and then serves as
    // a tag entity without one.
    prvm_edict_t *ent = Posed(tagged), *rigged = Posed(rig), *bare = PRVM_ED_Alloc(prog);
    prvm_edict_t *freed = PRVM_ED_Alloc(prog);
    PRVM_ED_Free(prog, freed);
    // Raised because the cases compare the developer messages as well as the results.
    Cvar_SetQuick(&developer, "1");
    Cvar_SetQuick(&developer_extra, "1");
    const struct { prvm_edict_t *e; const char *name; float index; const char *print; } cases[] = {
        {ent, "tag_weapon", 2, ""},
        {ent, "TAG_FLAG", 3, ""},
        {rigged, "spine", 2, ""},
        {ent, "tag_none", 0, "VM_SV_gettagindex(entity #%i): tag \"tag_none\" not found\n"},
        {bare, "tag_head", 0, "VM_SV_gettagindex(entity #%i): null or non-precached model\n"},
        {prog->edicts, "tag_head", 77, "VM_SV_gettagindex(entity #0): can't affect world entity\n"},
        {freed, "tag_head", 77, "VM_SV_gettagindex(entity #%i): can't affect free entity\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char want[256];
        // Formats without %i get a surplus argument, which C evaluates and ignores.
        std::snprintf(want, sizeof(want), c.print, probe.Number(c.e));
        E(0, c.e);
        S(1, c.name);
        // Refusing the world or a free entity leaves the return cell alone, so the planted 77 must
        // come back. A lookup that merely finds nothing writes 0 over it.
        VM_ReturnFloat(prog, 77);
        // The whole output is compared, so a successful lookup must print nothing.
        EXPECT_EQ(Capture_Printed([&] { EXPECT_EQ(Call(VM_SV_gettagindex, 2), c.index); }), want);
    }
    // setattachment finds tags by name on the tag entity; the world and free entities are refused.
    const struct { prvm_edict_t *e, *tagent; const char *name; float index; const char *print; } attach[] = {
        {bare, ent, "tag_flag", 3, ""},
        {bare, rigged, "ROOT", 1, ""},
        {bare, ent, "nothing", 0,
         "setattachment(edict %i, edict %i, string \"nothing\"): tried to find tag named \"nothing\" on entity %i "
         "(model \"models/tagged.md3\") but could not find it\n"},
    };
    for (const auto &a : attach) {
        SCOPED_TRACE(a.name);
        char want[512];
        // The third number is the tag entity again, which the failure message names twice.
        std::snprintf(want, sizeof(want), a.print, probe.Number(a.e), probe.Number(a.tagent), probe.Number(a.tagent));
        E(0, a.e);
        E(1, a.tagent);
        S(2, a.name);
        EXPECT_EQ(Capture_Printed([&] { Call(VM_SV_setattachment, 3); }), want);
        EXPECT_EQ(*Field(a.e, PRVM_FIELD_tag_index), a.index);
        // A tag that is not found does not cancel the attachment: the link is stored with tag 0,
        // which hangs the entity on the other one's origin.
        EXPECT_EQ(PRVM_EdictField(prog, a.e, PRVM_FIELD_tag_entity)->i, probe.Number(a.tagent));
    }
    prvm_edict_t *other = PRVM_ED_Alloc(prog);
    E(0, other);
    E(1, bare);
    S(2, "x");
    char want[512];
    std::snprintf(want, sizeof(want),
                  "setattachment(edict %i, edict %i, string \"x\"): tried to find tag named \"x\" on entity %i but it "
                  "has no model\n",
                  probe.Number(other), probe.Number(bare), probe.Number(bare));
    EXPECT_EQ(Capture_Printed([&] { Call(VM_SV_setattachment, 3); }), want);
    // The same holds for a tag entity without a model: a message is printed, yet the link is made.
    EXPECT_EQ(PRVM_EdictField(prog, other, PRVM_FIELD_tag_entity)->i, probe.Number(bare));
    for (prvm_edict_t *refused : {prog->edicts, freed}) {
        E(0, refused);
        E(1, ent);
        S(2, "tag_flag");
        EXPECT_NE(Capture_Printed([&] { Call(VM_SV_setattachment, 3); })
                      .find(refused == freed ? "setattachment: can not modify free entity\n"
                                             : "setattachment: can not modify world entity\n"),
                  std::string::npos);
        // Here the refusal comes before the link is written, so the field keeps its 0.
        EXPECT_EQ(PRVM_EdictField(prog, refused, PRVM_FIELD_tag_entity)->i, 0);
    }
    // Wrong counts end the program (the test's callback unwinds without the host's clean-up).
    const auto saved_callback = prog->error_callback;
    prog->error_callback = progs_test_error;
    const struct { prvm_builtin_t builtin; int argc; const char *name; } counts[] = {
        {VM_SV_setattachment, 2, "VM_SV_setattachment"},
        {VM_SV_gettagindex, 3, "VM_SV_gettagindex"},
        {VM_SV_gettaginfo, 1, "VM_SV_gettaginfo"},
    };
    for (const auto &c : counts) {
        const std::string error = Capture_HostError([&] { Call(c.builtin, c.argc); });
        EXPECT_EQ(error, std::string(c.name) + " wrong parameter count " + std::to_string(c.argc) + " (" +
                             (c.builtin == VM_SV_setattachment ? "3" : "2") + " expected ) !");
    }
    // The probe is torn down after the body ends, so the program gets its own callback back first.
    prog->error_callback = saved_callback;
}

TEST_F(SVSkelBuiltins, TagMatrixCodesAndTheRunawayChain)
{
    prvm_edict_t *ent = Posed(tagged);
    // An origin other than zero, so that a refusal which returned the entity's own position could
    // not pass for the identity.
    SetVector(ent, PRVM_FIELD_origin, 9, 9, 9);
    prvm_edict_t *freed = PRVM_ED_Alloc(prog), *nomodel = PRVM_ED_Alloc(prog);
    PRVM_ED_Free(prog, freed);
    *Field(nomodel, PRVM_FIELD_modelindex) = 9000;
    Cvar_SetQuick(&developer, "1");
    // Each refusal leaves the identity: origin 0, forward x, right -y, up z.
    const struct { prvm_edict_t *e; float tag; int code; const char *print; } cases[] = {
        {prog->edicts, 0, SV_TAG_WORLD, "gettagindex: can't affect world entity\n"},
        {freed, 1, SV_TAG_FREE, "gettagindex: can't affect free entity\n"},
        {nomodel, 0, SV_TAG_NOMODEL, "SV_GetTagMatrix(entity #%i): null or non-precached model\n"},
        {ent, 4, SV_TAG_NOTAG, "SV_GetTagMatrix(entity #%i): model has no tag with requested index 4\n"},
        {ent, 1e30f, SV_TAG_NOTAG, "SV_GetTagMatrix(entity #%i): model has no tag with requested index 2147483647\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.print);
        mat4_t m;
        // Asks the function directly for its code, which the builtin does not return. The tag is
        // cut to an int the same way a script's would be: 1e30 becomes 2147483647, the number in
        // the message.
        EXPECT_EQ(SV_GetTagMatrix(prog, &m, c.e, VM_TruncateToInt(c.tag)), c.code);
        char want[256];
        std::snprintf(want, sizeof(want), c.print, probe.Number(c.e));
        E(0, c.e);
        F(1, c.tag);
        EXPECT_NE(Capture_Printed([&] { Call(VM_SV_gettaginfo, 2); }).find(want), std::string::npos);
        ExpectNear(ReturnedMatrix(), identity, 0);
    }

    // Two entities attached to each other, each one unit along x: 256 links, then code 5.
    prvm_edict_t *a = Posed(tagged), *b = Posed(tagged);
    SetVector(a, PRVM_FIELD_origin, 1, 0, 0);
    SetVector(b, PRVM_FIELD_origin, 1, 0, 0);
    PRVM_EdictField(prog, a, PRVM_FIELD_tag_entity)->i = probe.Number(b);
    PRVM_EdictField(prog, b, PRVM_FIELD_tag_entity)->i = probe.Number(a);
    mat4_t m;
    EXPECT_EQ(SV_GetTagMatrix(prog, &m, a, 0), SV_TAG_RUNAWAY);
    char want[128];
    std::snprintf(want, sizeof(want), "SV_GetTagMatrix(entity #%i): runaway loop at attachment chain\n",
                  probe.Number(a));
    E(0, a);
    F(1, 0);
    EXPECT_EQ(Capture_Printed([&] { Call(VM_SV_gettaginfo, 2); }), want);
    // Unlike the refusals above, a runaway chain keeps what was gathered so far: each of the 256
    // links adds 1 to x. These are whole numbers, so the comparison can be exact.
    ExpectNear(ReturnedMatrix(), Translation(float(SV_MAX_ATTACHMENT_LINKS), 0, 0), 0);
    // A self-loop stops just the same; a tag on a later link that does not exist is ignored.
    PRVM_EdictField(prog, a, PRVM_FIELD_tag_entity)->i = probe.Number(a);
    EXPECT_EQ(SV_GetTagMatrix(prog, &m, a, 0), SV_TAG_RUNAWAY);
    // Now a hangs on ent, which ends the chain, with a tag number that ent does not have.
    PRVM_EdictField(prog, a, PRVM_FIELD_tag_entity)->i = probe.Number(ent);
    *Field(a, PRVM_FIELD_tag_index) = 99;
    EXPECT_EQ(SV_GetTagMatrix(prog, &m, a, 0), SV_TAG_OK);
    float o[3];
    Mat4_GetOrigin(&m, o);
    // The 1 of a plus the 9 of ent. The missing tag adds nothing and is no error here, whereas the
    // same number requested directly would give SV_TAG_NOTAG.
    EXPECT_EQ(o[0], 10);
    EXPECT_EQ(o[1], 9);
}

TEST_F(SVSkelBuiltins, ViewModelsHangOnTheirClientsEye)
{
    prvm_edict_t *player = PRVM_EDICT_NUM(prog, 1);
    // Just the height of view_ofs counts: its x and y of 5 must not appear, and z is 30 + 22 = 52.
    const float eye[3] = {10, 20, 30 + 22};
    SetVector(player, PRVM_FIELD_origin, 10, 20, 30);
    SetVector(player, PRVM_FIELD_view_ofs, 5, 5, 22);
    // The view follows v_angle. The body's angles are zeroed below so that using them by mistake
    // would give a different matrix.
    SetVector(player, PRVM_FIELD_v_angle, 20, -30, 0);
    SetVector(player, PRVM_FIELD_angles, 0, 0, 0);
    // Registered just once, because the cvar outlives a single test.
    if (!Cvar_FindVar("cl_viewmodel_scale"))
        Cvar_RegisterVariable(&cl_viewmodel_scale);
    Cvar_SetQuick(&cl_viewmodel_scale, "0.5");
    prvm_edict_t *weapon = Posed(tagged);
    // In front of the eye by 3 in the view's space, which the view model scale of 0.5 turns into
    // 1.5 world units.
    SetVector(weapon, PRVM_FIELD_origin, 3, 0, 0);
    PRVM_EdictField(prog, weapon, PRVM_FIELD_viewmodelforclient)->i = 1;
    E(0, weapon);
    F(1, 0);
    Call(VM_SV_gettaginfo, 2);
    // The view's own pitch is taken as it is.
    ExpectNear(ReturnedMatrix(), Concat(EntityMatrix(eye, 20, -30, 0, 0.5f), Translation(3, 0, 0)), 1e-4f);
}

// A model reloaded in place with more bones leaves a skeleton made for the
// old count unusable: no bone beyond its block is written or read.
TEST_F(SVSkelBuiltins, ASkeletonKeepsItsOwnBoneCount)
{
    const float skeleton = Create();
    model_t *model = sv.models[rig];
    const int bones = model->num_bones;
    // Imitates the reload by raising the count in place; the skeleton's own block still has room
    // for the old number of bones.
    model->num_bones = bones + 4;
    F(0, skeleton);
    const float grown = Call(VM_SV_skel_get_numbones, 1);
    SetGlobalAxes(Translation(0, 0, 0));
    F(0, skeleton);
    F(1, float(bones + 4));
    V(2, 1, 2, 3);
    Call(VM_SV_skel_set_bone, 3);
    const mat34_t written = Bone(VM_SV_skel_get_bonerel, skeleton, float(bones + 4));
    // The count is put back before the expectations run, so the results are collected first and
    // the model is whole again whatever they find.
    model->num_bones = bones;
    EXPECT_EQ(grown, 0);
    ExpectNear(written, mat34_t{}, 0);
    F(0, skeleton);
    // With the counts in agreement again the same skeleton works as before, so the mismatch did
    // not destroy it.
    EXPECT_EQ(Call(VM_SV_skel_get_numbones, 1), bones);
}

TEST_F(SVSkelBuiltins, SkeletonOnTheEntityMovesItsTags)
{
    prvm_edict_t *ent = Posed(rig);
    const float skeleton = Create();
    const mat34_t lift = Translation(0, 0, 7);
    SetGlobalAxes(lift);
    F(0, skeleton);
    F(1, 1);
    V(2, 0, 0, 7);
    Call(VM_SV_skel_set_bone, 3);
    *Field(ent, PRVM_FIELD_skeletonindex) = skeleton;
    E(0, ent);
    F(1, 3);
    Call(VM_SV_gettaginfo, 2);
    // Bones 2 and 3 stay the identity under the lifted root.
    ExpectNear(ReturnedMatrix(), lift, 1e-5f);
    // The parent comes from the model's bones even though the pose comes from the skeleton object.
    EXPECT_EQ(*Global(PRVM_GLOBAL_gettaginfo_parent), 2);
    // Deleting the skeleton drops the entity back to its frames.
    F(0, skeleton);
    Call(VM_SV_skel_delete, 1);
    E(0, ent);
    F(1, 3);
    Call(VM_SV_gettaginfo, 2);
    // The entity's skeletonindex still holds the deleted number, which now counts as no skeleton.
    // It stands at the origin unturned, so the tag is just the pose of its frame.
    ExpectNear(ReturnedMatrix(), FixtureAbsolute(1, 2), 2e-2f);
}

TEST_F(SVSkelBuiltins, HostileLinksAndEntitiesEndTheProgramOrAreRefused)
{
    const auto saved_callback = prog->error_callback;
    prog->error_callback = progs_test_error;
    prvm_edict_t *ent = Posed(tagged);
    // Entity numbers past the store, in an argument or in a link field.
    const struct { prvm_knownfield_t field; int value; } links[] = {
        {PRVM_FIELD_tag_entity, 1 << 30}, {PRVM_FIELD_tag_entity, -5},
        {PRVM_FIELD_viewmodelforclient, prog->entity_capacity},
    };
    for (const auto &l : links) {
        SCOPED_TRACE(l.value);
        // One link at a time is broken and then reset to 0, so that each error comes from the row
        // under test.
        PRVM_EdictField(prog, ent, l.field)->i = l.value;
        E(0, ent);
        F(1, 1);
        EXPECT_NE(Capture_HostError([&] { Call(VM_SV_gettaginfo, 2); }), "");
        PRVM_EdictField(prog, ent, l.field)->i = 0;
    }
    for (int number : {-1, prog->entity_capacity}) {
        // Written straight into the cell because E takes an entity pointer and cannot express a
        // number outside the store.
        VM_Parm(prog, 0)->i = number;
        F(1, 0);
        EXPECT_NE(Capture_HostError([&] { Call(VM_SV_gettaginfo, 2); }), "") << number;
        // Create overwrites parameter 0 with the model index, so it has to finish before the
        // skeleton number goes there.
        F(0, Create());
        VM_Parm(prog, 1)->i = number;
        F(2, float(rig));
        EXPECT_NE(Capture_HostError([&] { Call(VM_SV_skel_build, 6); }), "") << number;
    }
    prog->error_callback = saved_callback;
    // Hostile tag numbers and scales of a live entity still give a result.
    *Field(ent, PRVM_FIELD_scale) = NaN;
    // With such angles no transform can be predicted. What is checked is that the calls return and
    // that the parent global reads 0.
    SetVector(ent, PRVM_FIELD_angles, Inf, NaN, 1e30f);
    for (float tag : {NaN, -Inf, Inf, -1.0f, 1e30f}) {
        E(0, ent);
        F(1, tag);
        Call(VM_SV_gettaginfo, 2);
        EXPECT_EQ(*Global(PRVM_GLOBAL_gettaginfo_parent), 0) << tag;
    }
}

} // namespace
