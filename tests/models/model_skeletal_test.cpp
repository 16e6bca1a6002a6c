// Skeletal animation: the SSE path against the generic one bit for bit, the
// per-thread scratch buffers, the pose blend, the debug settings and the tag
// lookups.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "models/model_shared.h"
#include "models/model_skeletal.h"
#include "vm/progsvm.h"

namespace {

// A skeletal model whose arrays live in vectors; model points into them.
struct testskeleton_t {
    // Link stores raw pointers into these vectors, so a resize or a reallocating insert after Link
    // leaves model pointing at freed memory until Link runs again.
    std::vector<model_bone_t> bones;
    std::vector<short> poses;
    std::vector<float> baseinverse;
    std::vector<skeletal_blend_t> blends;
    std::vector<std::uint16_t> vertexblend;
    std::vector<float> vertex, normal, svector, tvector;
    std::vector<mat4_t> transforms;        // for a skeleton
    model_t model = {};
    skeleton_t skeleton = {};

    void Link()
    {
        model.num_bones = int(bones.size());
        model.data_bones = bones.data();
        model.data_poses7s = poses.data();
        // A pose holds seven shorts for each bone, so 840 shorts and 30 bones make 840 / 7 / 30 =
        // 4 poses. The max keeps a model without bones from dividing by zero.
        model.num_poses = int(poses.size() / 7 / std::max<std::size_t>(bones.size(), 1));
        model.data_baseposeinverse = baseinverse.data();
        model.num_posescale = 0.125f;
        model.surfmesh.num_blends = int(blends.size());
        model.surfmesh.data_blends = blends.data();
        model.surfmesh.data_vertexblend = vertexblend.data();
        // The vertex count is taken from vertexblend, so a float stream that gets read must hold
        // three floats for each entry of it.
        model.surfmesh.num_vertices = int(vertexblend.size());
        model.surfmesh.data_vertex3f = vertex.data();
        model.surfmesh.data_normal3f = normal.data();
        model.surfmesh.data_svector3f = svector.data();
        model.surfmesh.data_tvector3f = tvector.data();
        skeleton.model = &model;
        // An empty vector may return a non-null data(), so the null that stands for no transforms
        // is chosen explicitly.
        skeleton.relativetransforms = transforms.empty() ? nullptr : transforms.data();
    }
};

float Uniform(std::mt19937 &rng, float lo, float hi)
{
    return std::uniform_real_distribution<float>(lo, hi)(rng);
}

std::vector<float> RandomFloats(std::mt19937 &rng, std::size_t count, float lo, float hi)
{
    std::vector<float> v(count);
    for (float &f : v)
        f = Uniform(rng, lo, hi);
    return v;
}

// The draws come from rng in a fixed order, so adding or moving one changes the data of the cases
// that follow. bones must be at least 1, because it is a divisor below.
void RandomSkeleton(std::mt19937 &rng, testskeleton_t *t, int bones, int poses, int vertices, bool withskeleton)
{
    t->bones.resize(bones);
    for (int b = 0; b < bones; b++) {
        std::snprintf(t->bones[b].name, sizeof(t->bones[b].name), "bone%d", b);
        // The draw runs from -1 to b - 1, so a parent precedes its children and one forward pass
        // can build the transforms. Bone 3 gets -1, 0, 1 or 2.
        t->bones[b].parent = b == 0 ? -1 : int(rng() % (b + 1)) - 1;
    }
    t->poses.resize(std::size_t(7) * bones * poses);
    // The remainder, 0 to 65534, is shifted to -32767 to 32767, a range symmetric about zero that
    // leaves out -32768.
    for (short &s : t->poses)
        s = short(int(rng() % 65535) - 32767);
    t->baseinverse = RandomFloats(rng, std::size_t(12) * bones, -2, 2);
    const int numblends = int(rng() % 40);
    t->blends.resize(numblends);
    for (skeletal_blend_t &b : t->blends) {
        // The first 1 to 4 influences are drawn from 1 to 255 and the rest are 0. Their sum is not
        // normalised, so the weights need not add up to 255.
        const int used = 1 + int(rng() % 4);
        for (int k = 0; k < 4; k++) {
            b.index[k] = std::uint8_t(rng() % bones);
            b.influence[k] = k < used ? std::uint8_t(1 + rng() % 255) : 0;
        }
        // About a quarter of the blends get influence 1, 2 or 3 cleared. Influence 0 is not
        // touched, so a blend keeps at least one term. With 9, 0, 5, 7 the last two lie behind the
        // gap, and both paths have to treat them alike.
        if (rng() % 4 == 0)
            b.influence[1 + rng() % 3] = 0;   // a gap ends the terms early
    }
    t->vertexblend.resize(vertices);
    // The range covers the bones and the blends after them: with 5 bones and 3 blends it is 0 to
    // 7. With no blends it shrinks to the bones alone.
    for (std::uint16_t &v : t->vertexblend)
        v = std::uint16_t(rng() % (bones + numblends));
    for (auto *stream : {&t->vertex, &t->normal, &t->svector, &t->tvector})
        *stream = RandomFloats(rng, std::size_t(3) * vertices, -50, 50);
    // Emptied even when no skeleton is wanted, because Link turns an empty vector into the null
    // pointer.
    t->transforms.clear();
    if (withskeleton) {
        t->transforms.resize(bones);
        for (mat4_t &m : t->transforms) {
            const std::vector<float> f = RandomFloats(rng, 12, -3, 3);
            Mat4_From12FloatRowMajor(&m, f.data());
        }
    }
    // Link comes last, since the resizes and assignments above may move the arrays.
    t->Link();
}

// Entries past used keep weight 0, which ends the list. Entry 0 may be zero or negative, while
// later ones start at 0.01 so that none of them ends the list early. Braces evaluate from left to
// right, so the frame is drawn before the weight.
std::array<frameblend_t, MAX_FRAMEBLENDS> RandomBlend(std::mt19937 &rng, int poses)
{
    std::array<frameblend_t, MAX_FRAMEBLENDS> blend = {};
    const int used = 1 + int(rng() % MAX_FRAMEBLENDS);
    for (int i = 0; i < used; i++)
        blend[i] = {int(rng() % poses), Uniform(rng, i == 0 ? -0.5f : 0.01f, 1)};
    return blend;
}

constexpr float GUARD = 12345.678f;
// Four guard floats are 16 bytes, one SSE register. Three vertices fill floats 0 to 8, so a
// four-float store for the last vertex, at float 6, would reach float 9, the first guard.
constexpr int GUARDFLOATS = 4;

// The four outputs of one deformation, each followed by guard floats.
struct deformoutput_t {
    std::array<std::vector<float>, 4> streams;
    // The whole stream starts as GUARD, not just its tail, so a stream that the mask leaves out
    // still compares equal between two outputs.
    explicit deformoutput_t(int vertices)
    {
        for (auto &s : streams)
            s.assign(std::size_t(3) * vertices + GUARDFLOATS, GUARD);
    }
    // Bit i selects stream i, and a cleared bit passes a null pointer instead. Mask 5 asks for
    // streams 0 and 2.
    float *Out(int i, unsigned mask) { return mask & (1u << i) ? streams[i].data() : nullptr; }
};

// Comparing bytes tells 0 from -0 and lets identical NaN patterns match, which == would not. Sizes
// are compared first because the length given to memcmp comes from a.
bool SameBytes(const deformoutput_t &a, const deformoutput_t &b)
{
    for (int s = 0; s < 4; s++)
        if (a.streams[s].size() != b.streams[s].size() ||
            std::memcmp(a.streams[s].data(), b.streams[s].data(), a.streams[s].size() * sizeof(float)))
            return false;
    return true;
}

using animatemesh_t = void (*)(const model_t *, const frameblend_t *, const skeleton_t *, float *, float *, float *,
                               float *);

// Each call deforms into a fresh output and takes t as const, so two paths can be run on the same
// input and their results compared afterwards.
deformoutput_t Deform(animatemesh_t animate, const testskeleton_t &t, const frameblend_t *blend, bool useskeleton,
                      unsigned mask)
{
    deformoutput_t out(t.model.surfmesh.num_vertices);
    animate(&t.model, blend, useskeleton ? &t.skeleton : nullptr, out.Out(0, mask), out.Out(1, mask),
            out.Out(2, mask), out.Out(3, mask));
    return out;
}

class Skeletal : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        savedsse = mod_skeletal_sse;
        // The copies are taken before Mod_Alias_Init, so TearDown puts back the values from before
        // the test. sizeof(savedsin) sets the length of both copies, so savedsin must stay as long
        // as mod_latlong_sin.
        std::memcpy(savedsin, mod_latlong_sin, sizeof(savedsin));
        Mod_Alias_Init();
    }
    void TearDown() override
    {
        // The buffer goes back while the zone is still up, before the guard resets the engine. The
        // next test on this thread then starts without one, which the size sums of the scratch
        // test rely on.
        Mod_Skeletal_FreeScratch();
        mod_skeletal_sse = savedsse;
        std::memcpy(mod_latlong_sin, savedsin, sizeof(savedsin));
    }
    bool savedsse = false;
    float savedsin[320] = {};
};

TEST_F(Skeletal, SSEPathEqualsGenericBitForBitAndWritesNothingPastItsArrays)
{
    std::mt19937 rng(20);
    // Bone -1 matches no bone, so the first row leaves the pose alone. Component 3 is the x
    // translation, and 17 is reduced to 17 % 12 = 5, the second diagonal element of the 3x4
    // matrix.
    const struct {
        const char *debugbone, *component, *value, *tx, *ty, *tz;
    } debugs[] = {
        {"-1", "3", "100", "1", "1", "1"},
        {"0", "3", "100", "1", "1", "1"},
        {"2", "-5", "7", "0.5", "2", "-1"},   // negative remainder: no element
        {"1", "17", "-3.5", "1", "1", "1"},
    };
    // None of these counts is a multiple of four, so code that works on four vertices at a time is
    // left with a remainder.
    for (const int vertices : {1, 2, 3, 5, 4099}) {
        for (int round = 0; round < 12; round++) {
            // The debug rows repeat every 4 rounds and the skeleton every 3, so 12 rounds cover
            // each pairing. The skeleton rounds 2, 5, 8 and 11 meet rows 2, 1, 0 and 3.
            const auto &debug = debugs[round % std::size(debugs)];
            Cvar_SetQuick(&r_skeletal_debugbone, debug.debugbone);
            Cvar_SetQuick(&r_skeletal_debugbonecomponent, debug.component);
            Cvar_SetQuick(&r_skeletal_debugbonevalue, debug.value);
            Cvar_SetQuick(&r_skeletal_debugtranslatex, debug.tx);
            Cvar_SetQuick(&r_skeletal_debugtranslatey, debug.ty);
            Cvar_SetQuick(&r_skeletal_debugtranslatez, debug.tz);
            testskeleton_t t;
            const int bones = 1 + int(rng() % 30);
            const bool withskeleton = round % 3 == 2;
            RandomSkeleton(rng, &t, bones, 4, vertices, withskeleton);
            const auto blend = RandomBlend(rng, 4);
            // The first two rounds ask for all four streams. Later masks run from 1 to 15, so at
            // least one stream is requested.
            const unsigned mask = round < 2 ? 15u : 1u + unsigned(rng() % 15);
            SCOPED_TRACE(testing::Message() << "vertices " << vertices << " round " << round << " mask " << mask);
            const deformoutput_t generic = Deform(Mod_Skeletal_AnimateMeshGeneric, t, blend.data(), withskeleton, mask);
            const deformoutput_t sse = Deform(Mod_Skeletal_AnimateMeshSSE, t, blend.data(), withskeleton, mask);
            for (int s = 0; s < 4; s++) {
                // The length takes in the guard floats. Once the loop below finds those of sse
                // intact, this equality proves that the generic path kept its own intact too.
                ASSERT_EQ(std::memcmp(generic.streams[s].data(), sse.streams[s].data(),
                                      generic.streams[s].size() * sizeof(float)),
                          0)
                    << "stream " << s;
                for (int g = 0; g < GUARDFLOATS; g++)
                    ASSERT_EQ(sse.streams[s][3 * vertices + g], GUARD) << "stream " << s;
            }
        }
    }
}

TEST_F(Skeletal, TwoThreadsDeformingTwoModelsMatchOneThreadAndFreeTheirBuffers)
{
    std::mt19937 rng(7);
    testskeleton_t a, b;
    RandomSkeleton(rng, &a, 40, 3, 3000, false);
    RandomSkeleton(rng, &b, 5, 3, 200, false);   // smaller: its buffer differs in size
    const auto blenda = RandomBlend(rng, 3), blendb = RandomBlend(rng, 3);
    // The expected outputs are made on this thread before the others start, one with each path, so
    // a later difference comes from running side by side.
    const deformoutput_t expecta = Deform(Mod_Skeletal_AnimateMeshGeneric, a, blenda.data(), false, 15);
    const deformoutput_t expectb = Deform(Mod_Skeletal_AnimateMeshSSE, b, blendb.data(), false, 15);
    // This thread's own buffer is dropped first, so the baseline below holds no scratch memory.
    Mod_Skeletal_FreeScratch();
    const std::size_t zonebefore = zone_pool->totalsize;
    // Each flag is written by one thread and read here after its join, so no lock is needed.
    bool samea = true, sameb = true;
    auto run = [](const testskeleton_t *t, const frameblend_t *blend, animatemesh_t animate,
                  const deformoutput_t *expect, bool *same) {
        // A thread asks for its scratch again on each pass, which gives the two many chances to
        // overlap. The loop stops at the first mismatch and so keeps the false result.
        for (int i = 0; i < 200 && *same; i++)
            *same = SameBytes(Deform(animate, *t, blend, false, 15), *expect);
    };
    // The threads receive pointers to locals of this test, so both joins must come before those
    // locals go out of scope.
    std::thread ta(run, &a, blenda.data(), Mod_Skeletal_AnimateMeshGeneric, &expecta, &samea);
    std::thread tb(run, &b, blendb.data(), Mod_Skeletal_AnimateMeshSSE, &expectb, &sameb);
    ta.join();
    tb.join();
    EXPECT_TRUE(samea);
    EXPECT_TRUE(sameb);
    EXPECT_EQ(zone_pool->totalsize, zonebefore);   // each buffer went with its thread
}

TEST_F(Skeletal, ScratchGrowsOnlyAndKeepsItsContents)
{
    auto *small = static_cast<unsigned char *>(Mod_Skeletal_GetScratch(64));
    // Aligned SSE loads and stores fault on an address that is not a multiple of 16.
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(small) % 16, 0u);
    small[5] = 42;
    // A request that fits returns the same block without shrinking it, so the byte written above
    // survives both calls.
    EXPECT_EQ(Mod_Skeletal_GetScratch(16), small);
    EXPECT_EQ(static_cast<unsigned char *>(Mod_Skeletal_GetScratch(64))[5], 42);
    const std::size_t before = zone_pool->totalsize;
    Mod_Skeletal_GetScratch(4096);
    // The old block is given back when the larger one is made, a net change of 4096 - 64 = 4032
    // bytes. From here on small must not be used.
    EXPECT_EQ(zone_pool->totalsize, before - 64 + 4096);
    Mod_Skeletal_FreeScratch();
    EXPECT_EQ(zone_pool->totalsize, before - 64);
}

// Bone 0 a root, bone 1 its child; one pose each per frame.
testskeleton_t TwoBones(const std::vector<std::array<short, 7>> &poses)
{
    testskeleton_t t;
    t.bones.resize(2);
    std::strcpy(t.bones[0].name, "Root");
    std::strcpy(t.bones[1].name, "Hand");
    t.bones[1].parent = 0;
    // Poses are stored frame by frame, with bone 0 before bone 1 in each, so the argument needs
    // two arrays per frame.
    for (const auto &p : poses)
        t.poses.insert(t.poses.end(), p.begin(), p.end());
    // Offsets 0, 5 and 10 are the diagonal of a 3x4 matrix, so both inverses are the identity and
    // the relative transforms equal the absolute ones.
    t.baseinverse.assign(24, 0);
    for (int b = 0; b < 2; b++)
        for (int r = 0; r < 3; r++)
            t.baseinverse[12 * b + 5 * r] = 1;
    t.Link();
    // Link sets the scale to 0.125, so this has to come after it.
    t.model.num_posescale = 0.5f;
    return t;
}

void ExpectMatrixNear(const float *got, const std::array<float, 12> &want)
{
    for (int e = 0; e < 12; e++)
        EXPECT_NEAR(got[e], want[e], 1e-4f) << "element " << e;
}

TEST_F(Skeletal, BuildTransformsBlendsPosesAndAppliesTheDebugBoneBeforeItsParent)
{
    // Frame 0: root turned 90 degrees about z, moved 2 along x; hand moved 4 along x.
    // Frame 1: root with the opposite-sign quaternion of frame 0.
    const short h = 23170;                 // 32767 / sqrt(2)
    // Three translation shorts are followed by the quaternion x, y, z, w. At scale 0.5 the 4
    // becomes 2 and the 8 becomes 4, and z = w = 0.7071 is the quarter turn.
    testskeleton_t t = TwoBones({{4, 0, 0, 0, 0, h, h}, {8, 0, 0, 0, 0, 0, 32767},
                                 {4, 0, 0, 0, 0, short(-h), short(-h)}, {8, 0, 0, 0, 0, 0, 32767}});
    const std::array<float, 12> root = {0, -1, 0, 2, 1, 0, 0, 0, 0, 0, 1, 0};
    // The hand's own offset (4, 0, 0) is turned by the root to (0, 4, 0) and then moved by (2, 0,
    // 0), which gives (2, 4, 0).
    const std::array<float, 12> hand = {0, -1, 0, 2, 1, 0, 0, 4, 0, 0, 1, 0};
    float absolute[24], relative[24];
    // In the last case q and -q are the same rotation, yet adding them with equal weights gives
    // zero, so one sign has to be flipped before the blend.
    const struct {
        const char *why;
        std::array<frameblend_t, MAX_FRAMEBLENDS> blend;
    } cases[] = {
        {"one pose of weight 1", {{{0, 1}}}},
        {"entry 0 of weight 0 does not end the list", {{{1, 0}, {0, 1}}}},
        {"opposite hemispheres do not collapse", {{{0, 0.5f}, {1, 0.5f}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        Mod_Skeletal_BuildTransforms(&t.model, c.blend.data(), nullptr, absolute, relative);
        ExpectMatrixNear(absolute, root);
        ExpectMatrixNear(absolute + 12, hand);
        ExpectMatrixNear(relative + 12, hand);
    }
    const std::array<frameblend_t, MAX_FRAMEBLENDS> single = {{{0, 1}}};
    // The debug value joins the hand's local x, 4 + 100 = 104, which the root then turns onto y.
    // Added after the parent it would have given x = 102 and y = 4 instead.
    const std::array<float, 12> moved = {0, -1, 0, 2, 1, 0, 0, 104, 0, 0, 1, 0};
    const struct {
        const char *component;
        std::array<float, 12> hand;
    } debugs[] = {
        {"3", moved},                      // x of the hand, then turned by the root
        {"15", moved},                     // 15 % 12 is 3
        {"-9", hand},                      // remainder -9 names no element
    };
    Cvar_SetQuick(&r_skeletal_debugbone, "1");
    Cvar_SetQuick(&r_skeletal_debugbonevalue, "100");
    for (const auto &d : debugs) {
        SCOPED_TRACE(d.component);
        Cvar_SetQuick(&r_skeletal_debugbonecomponent, d.component);
        // The absolute output is optional, and a null pointer here leaves it out.
        Mod_Skeletal_BuildTransforms(&t.model, single.data(), nullptr, nullptr, relative);
        ExpectMatrixNear(relative + 12, d.hand);
    }
}

TEST_F(Skeletal, AnimateVerticesCopiesTheBaseOfAModelWithoutBones)
{
    testskeleton_t t;
    t.vertexblend.assign(2, 0);
    t.vertex = {1, 2, 3, 4, 5, 6};
    t.normal = {0, 0, 1, 0, 1, 0};
    t.Link();
    // The tangent outputs are not requested below, so a null source stream must not be read.
    t.model.surfmesh.data_svector3f = nullptr;
    t.model.num_bones = 0;
    deformoutput_t out(2);
    // With no bones there is nothing to blend, so both the blend list and the skeleton may be
    // null.
    Mod_Skeletal_AnimateVertices(&t.model, nullptr, nullptr, out.Out(0, 15), out.Out(1, 15), nullptr, nullptr);
    EXPECT_EQ(std::vector<float>(out.streams[0].begin(), out.streams[0].begin() + 6), t.vertex);
    EXPECT_EQ(std::vector<float>(out.streams[1].begin(), out.streams[1].begin() + 6), t.normal);
    EXPECT_EQ(out.streams[0][6], GUARD);
}

TEST_F(Skeletal, TagLookupsByIndexAndName)
{
    const short h = 23170;
    testskeleton_t t = TwoBones({{4, 0, 0, 0, 0, h, h}, {8, 0, 0, 0, 0, 0, 32767}});
    model_tag_t tags[2] = {};
    std::strcpy(tags[0].name, "hand");     // the bone of that name wins
    std::strcpy(tags[1].name, "tag_weapon");
    t.model.num_tags = 2;
    t.model.num_tagframes = 1;
    t.model.data_tags = tags;
    const std::array<frameblend_t, MAX_FRAMEBLENDS> single = {{{0, 1}}}, zero = {{{0, 0}}};
    // Results count from 1 and ignore case, with 0 for no match. Bone 1 gives 2, where tags[0]
    // would have given 1. Tag_Weapon matches no bone, so it gives the 2 of tags[1].
    EXPECT_EQ(Mod_Alias_GetTagIndexForName(&t.model, 0, "HAND"), 2);
    EXPECT_EQ(Mod_Alias_GetTagIndexForName(&t.model, 3, "Tag_Weapon"), 2);
    EXPECT_EQ(Mod_Alias_GetTagIndexForName(&t.model, 0, "none"), 0);

    mat4_t m;
    // Two bones make 0 and 1 the valid indices, so these values lie just outside on either side.
    // The matrix is still set, to the identity, while the 7 shows that parent is left untouched.
    for (const int bad : {-1, 2}) {
        EXPECT_EQ(Mod_Alias_GetTagMatrix(&t.model, single.data(), nullptr, bad, &m), 4);
        mat4_t identity;
        Mat4_SetIdentity(&identity);
        EXPECT_EQ(std::memcmp(&m, &identity, sizeof(m)), 0);
        int parent = 7;
        const char *name = nullptr;
        EXPECT_EQ(Mod_Alias_GetTagInfo(&t.model, 0, single.data(), nullptr, bad, &parent, &name, &m), 1);
        EXPECT_EQ(parent, 7);
    }
    ASSERT_EQ(Mod_Alias_GetTagMatrix(&t.model, single.data(), nullptr, 1, &m), 0);
    EXPECT_NEAR(m.m[0][3], 2, 1e-4f);      // the hand in model space: root moved 2, hand 4 turned onto y
    EXPECT_NEAR(m.m[1][3], 4, 1e-4f);
    // Unlike Mod_Skeletal_BuildTransforms, which passes over a first entry of weight 0, this
    // lookup stops there and still returns 0 for success.
    ASSERT_EQ(Mod_Alias_GetTagMatrix(&t.model, zero.data(), nullptr, 1, &m), 0);
    for (const auto &row : m.m)
        for (float f : row)
            EXPECT_EQ(f, 0);               // weight 0 ends the list at once
    int parent = 0;
    const char *name = nullptr;
    ASSERT_EQ(Mod_Alias_GetTagInfo(&t.model, 0, single.data(), nullptr, 1, &parent, &name, &m), 0);
    EXPECT_EQ(parent, 0);
    EXPECT_STREQ(name, "Hand");
    EXPECT_NEAR(m.m[0][3], 4, 1e-4f);      // relative to its parent

    model_t empty = {};
    // For a model with neither bones nor tags the two calls differ: the matrix lookup reports 0,
    // the info lookup 2.
    EXPECT_EQ(Mod_Alias_GetTagMatrix(&empty, single.data(), nullptr, 0, &m), 0);
    EXPECT_EQ(Mod_Alias_GetTagInfo(&empty, 0, single.data(), nullptr, 0, &parent, &name, &m), 2);
    EXPECT_EQ(Mod_Alias_GetTagIndexForName(&empty, 0, "Hand"), 0);
}

TEST_F(Skeletal, TagScaleIsDroppedWhenNotSupported)
{
    // The twelve floats are three axis vectors followed by the origin, so the 2s are axis lengths
    // and 5, 6, 7 land in the last matrix column.
    model_tag_t tag = {"tag_head", {2, 0, 0, 0, 2, 0, 0, 0, 2, 5, 6, 7}};
    model_t model = {};
    model.num_tags = 1;
    model.num_tagframes = 1;
    model.data_tags = &tag;
    const std::array<frameblend_t, MAX_FRAMEBLENDS> single = {{{0, 1}}};
    mat4_t m;
    ASSERT_EQ(Mod_Alias_GetTagMatrix(&model, single.data(), nullptr, 0, &m), 0);
    EXPECT_EQ(m.m[0][0], 2);
    Cvar_SetQuick(&mod_alias_supporttagscale, "0");
    ASSERT_EQ(Mod_Alias_GetTagMatrix(&model, single.data(), nullptr, 0, &m), 0);
    // Each axis is brought to length 1, from 2 to 1 here, while the origin keeps its values
    // because it is a position and not a scale.
    EXPECT_FLOAT_EQ(m.m[0][0], 1);
    EXPECT_FLOAT_EQ(m.m[1][1], 1);
    EXPECT_FLOAT_EQ(m.m[2][2], 1);
    EXPECT_EQ(m.m[0][3], 5);
    EXPECT_EQ(m.m[1][3], 6);
    EXPECT_EQ(m.m[2][3], 7);
}

TEST_F(Skeletal, SineTableHoldsSinesAndCosines)
{
    EXPECT_EQ(mod_latlong_sin[0], 0);
    // A full turn is 256 steps, so step 64 is 90 degrees and the cosine of step i is entry i + 64.
    EXPECT_EQ(mod_latlong_sin[64], 1);
    EXPECT_EQ(mod_latlong_sin[64 + 32], mod_latlong_sin[32]);   // cos 45 = sin 45
    // 319 = 255 + 64 is the last entry, the cosine of step 255. The sine is computed in double and
    // then narrowed, and the exact comparison depends on the table being filled the same way.
    EXPECT_EQ(mod_latlong_sin[319], float(std::sin(319 * 2 * 3.14159265358979323846 / 256)));
}

} // namespace
