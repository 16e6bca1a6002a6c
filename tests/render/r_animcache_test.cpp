// The animation cache on the mesh fixtures: what each request computes (by
// the statistics and by arrays equal to the model's animation run directly),
// GPU skinning's bone block in frame data and in the uniform buffer, the
// visible-entity pass and the clear.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fixtures/gl_context.h"
#include "fixtures/harnest_fixture.h"
#include "models/meshmodel_fixture.h"
#include "render/gl_rmain.h"
#include "render/r_animcache.h"
#include "render/r_bufferdata.h"
#include "render/r_entity.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_view.h"
#include "vm/progsvm.h"

namespace {

// Puts animation requests to small loaded models and judges each by its return value, the counters
// it raised and whether its arrays equal the model's own animation of the same frames. SetUp opens
// a frame of frame data and of buffer data and zeroes the counters, so counts add up from zero
// through a test. What a request computed hangs on the entity: a second request on it builds on
// the first, while a new entity starts empty. TearDown takes the tests' settings and lists out of
// the renderer before the models go.
class AnimCache : public MeshModelFixture {
protected:
    void SetUp() override
    {
        MeshModelFixture::SetUp();
        for (cvar_t *var : {&r_framedatasize, &r_buffermegs_vertex, &r_buffermegs_index16, &r_buffermegs_index32,
                            &r_buffermegs_uniform, &r_shownormals, &r_showsurfaces})
            Cvar_RegisterVariable(var);
        R_FrameData_BeginFrame();
        R_BufferData_BeginFrame();
        // The counters are global and would otherwise carry over from earlier tests, while the
        // tests here compare exact totals.
        std::fill(std::begin(r_refdef.counters), std::end(r_refdef.counters), 0);
    }
    void TearDown() override
    {
        r_gpuskeletal = 0;
        // The list and the visibility bytes are locals of a test body and are gone by now, so the
        // scene must not keep pointing at them.
        r_refdef.scene.entity_list = nullptr;
        r_refdef.scene.entity_count = 0;
        r_refdef.entity_visible = nullptr;
        r_refdef.vis_entity_capacity = 0;
        R_FrameData_FreeAll();
        R_BufferData_FreeAll();
        MeshModelFixture::TearDown();
    }

    static int Counter(r_counter_t c) { return r_refdef.counters[c]; }
    // Shape, shade and skeletal counts.
    static std::vector<int> Counts()
    {
        return {Counter(R_COUNTER_ANIMCACHE_SHAPE_COUNT), Counter(R_COUNTER_ANIMCACHE_SHADE_COUNT),
                Counter(R_COUNTER_ANIMCACHE_SKELETAL_COUNT)};
    }
    // The model's own animation of the entity, one array per kind.
    static std::vector<std::vector<float>> Direct(const render_entity_t &ent)
    {
        const std::size_t n = 3 * std::size_t(ent.model->surfmesh.num_vertices);
        // Index 0 holds positions, 1 normals, 2 and 3 the s and t vectors; the tests pick their
        // expected array by these numbers.
        std::vector<std::vector<float>> out(4, std::vector<float>(n));
        ent.model->AnimateVertices(ent.model, ent.blended_frames, ent.skeleton, out[0].data(), out[1].data(),
                                   out[2].data(), out[3].data());
        return out;
    }
    static bool Equal(const float *cached, const std::vector<float> &direct)
    {
        // Compared bit for bit, without a tolerance, so the cache has to reach its numbers just as
        // the direct animation does. A missing array counts as unequal, and the length comes from
        // the direct one.
        return cached && !std::memcmp(cached, direct.data(), direct.size() * sizeof(float));
    }
    static render_entity_t Entity(model_t *model, int pose)
    {
        render_entity_t ent;
        ent.model = model;
        // One pose at full weight, so nothing is blended between frames.
        ent.blended_frames[0] = {pose, 1};
        return ent;
    }
};

TEST_F(AnimCache, EachArrayIsComputedOnceAndLaterRequestsAddOnlyWhatIsMissing)
{
    const z1bsp_load_t box = LoadFile("progs/box.mdl", MeshFixture_MDL());
    ASSERT_EQ(box.error, "");
    // A model that is not animated would be refused and leave every count at zero, so this has to
    // hold before the counts mean anything.
    ASSERT_EQ(box.mod->surfmesh.isanimated, 1);
    render_entity_t ent = Entity(box.mod, 1);
    // Animating directly goes past the cache and raises none of its counters, which is why the
    // first request below still counts as 1.
    const auto direct = Direct(ent);

    // A shadow pass first: positions only.
    EXPECT_EQ(R_AnimCache_PrepareEntity(&ent, 0, 0), 1);
    EXPECT_EQ(Counts(), (std::vector<int>{1, 0, 0}));
    EXPECT_TRUE(Equal(ent.animcache_positions.data, direct[0]));
    EXPECT_EQ(ent.animcache_normals.data, nullptr);
    EXPECT_EQ(ent.animcache_svectors.data, nullptr);
    // Kept to show that the next request leaves the array where it is; equal contents alone would
    // not tell a second computation from a kept one.
    const float *positions = ent.animcache_positions.data;

    // The view pass adds normals and vectors, the positions kept.
    EXPECT_EQ(R_AnimCache_PrepareEntity(&ent, 1, 1), 1);
    EXPECT_EQ(Counts(), (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(ent.animcache_positions.data, positions);
    EXPECT_TRUE(Equal(ent.animcache_normals.data, direct[1]));
    EXPECT_TRUE(Equal(ent.animcache_svectors.data, direct[2]));
    EXPECT_TRUE(Equal(ent.animcache_tvectors.data, direct[3]));
    // Positions animated on the CPU are met through data alone, with no buffer behind them.
    EXPECT_EQ(ent.animcache_positions.buffer, nullptr);
    EXPECT_EQ(ent.animcache_positions.offset, 0);
    const int vertices = box.mod->surfmesh.num_vertices;
    // The sum still equals one model's vertices after two requests, since the second animated no
    // positions again.
    EXPECT_EQ(Counter(R_COUNTER_ANIMCACHE_SHAPE_VERTICES), vertices);
    EXPECT_EQ(Counter(R_COUNTER_ANIMCACHE_SHADE_MAXVERTICES), vertices);

    // Asked again in the same view: nothing to do.
    EXPECT_EQ(R_AnimCache_PrepareEntity(&ent, 1, 1), 0);
    // Asking for less than is cached is satisfied too, so it returns 0 like the full request.
    EXPECT_EQ(R_AnimCache_PrepareEntity(&ent, 0, 0), 0);
    EXPECT_EQ(Counts(), (std::vector<int>{1, 1, 0}));

    // A fresh entity asking everything at once: one animation of each group.
    render_entity_t all = Entity(box.mod, 2);
    // Normals without tangents: the shade count rises just the same, but the s vectors stay null.
    EXPECT_EQ(R_AnimCache_PrepareEntity(&all, 1, 0), 1);
    EXPECT_EQ(Counts(), (std::vector<int>{2, 2, 0}));
    EXPECT_TRUE(Equal(all.animcache_normals.data, Direct(all)[1]));
    EXPECT_EQ(all.animcache_svectors.data, nullptr);
    // Both entities use the same model, so the sum is twice its vertices.
    EXPECT_EQ(Counter(R_COUNTER_ANIMCACHE_SHAPE_VERTICES), 2 * vertices);
}

TEST_F(AnimCache, WhatIsNotCacheable)
{
    mdl_options_t options;
    options.identicalframes = true;
    const z1bsp_load_t still = LoadFile("progs/still.mdl", MeshFixture_MDL(options));
    ASSERT_EQ(still.mod->surfmesh.isanimated, 0);
    render_entity_t none;
    render_entity_t stillent = Entity(still.mod, 0);
    const z1bsp_load_t box = LoadFile("progs/box.mdl", MeshFixture_MDL());
    // The box is known to be cached when asked for, so with only Draw taken from this copy, the
    // missing Draw is what gets the entity refused.
    model_t drawless = *box.mod;
    drawless.Draw = nullptr;
    render_entity_t drawlessent = Entity(&drawless, 1);
    // An entity without a model, one whose model does not move and one whose model cannot be
    // drawn. All are asked for everything, so a 0 cannot come from asking for too little.
    for (render_entity_t *ent : {&none, &stillent, &drawlessent}) {
        EXPECT_EQ(R_AnimCache_PrepareEntity(ent, 1, 1), 0);
        EXPECT_EQ(ent->animcache_positions.data, nullptr);
    }
    EXPECT_EQ(Counts(), (std::vector<int>{0, 0, 0}));
}

TEST_F(AnimCache, AStillSkeletalModelIsCachedOnlyWithARelativeSkeleton)
{
    const z1bsp_load_t load = LoadBytes("models/bones.iqm", SkelFixture_HARNEST().bytes);
    ASSERT_EQ(load.error, "");
    ASSERT_GT(load.mod->num_bones, 0);
    load.mod->surfmesh.isanimated = 0;     // as a model whose poses never move
    render_entity_t ent = Entity(load.mod, 0);
    EXPECT_EQ(R_AnimCache_PrepareEntity(&ent, 0, 0), 0);

    std::vector<mat4_t> relative(std::size_t(load.mod->num_bones));
    for (mat4_t &m : relative)
        Mat4_CreateTranslate(&m, 0, 0, 4);
    // The skeleton only points at the matrices, one for each bone, so the vector has to outlive
    // the requests.
    skeleton_t skeleton = {load.mod, relative.data(), load.mod->num_bones};
    ent.skeleton = &skeleton;
    // The same entity that was refused above is accepted once it has a skeleton, so a refusal
    // leaves no mark that blocks later requests.
    EXPECT_EQ(R_AnimCache_PrepareEntity(&ent, 1, 1), 1);
    // Direct hands the entity's skeleton on, so the expected arrays include the shift of 4 along
    // z.
    const auto direct = Direct(ent);
    EXPECT_TRUE(Equal(ent.animcache_positions.data, direct[0]));
    EXPECT_TRUE(Equal(ent.animcache_tvectors.data, direct[3]));
    skeleton.relativetransforms = nullptr;
    // A new entity is needed here: the first one already holds all its arrays and would return 0
    // whatever its skeleton said.
    render_entity_t bare = Entity(load.mod, 0);
    bare.skeleton = &skeleton;
    EXPECT_EQ(R_AnimCache_PrepareEntity(&bare, 1, 1), 0);
}

TEST_F(AnimCache, GPUSkinningKeepsOnlyTheBoneBlockInFrameDataAndTheUniformBuffer)
{
    // The bone block is also looked for in a uniform buffer below, which needs this extension.
    ASSERT_TRUE(vid.support.arb_uniform_buffer_object);
    const z1bsp_load_t load = LoadBytes("models/bones.iqm", SkelFixture_HARNEST().bytes);
    ASSERT_EQ(load.error, "");
    const int bones = load.mod->num_bones;
    r_gpuskeletal = 1;
    render_entity_t ent = Entity(load.mod, 1);
    EXPECT_EQ(R_AnimCache_PrepareEntity(&ent, 1, 1), 1);
    EXPECT_EQ(ent.animcache_positions.data, nullptr);
    EXPECT_EQ(ent.animcache_normals.data, nullptr);
    ASSERT_NE(ent.animcache_bone_transforms.data, nullptr);
    // Each bone takes 12 floats of 4 bytes, a 3 x 4 matrix, so 48 bytes; two bones would make 96.
    EXPECT_EQ(ent.animcache_bone_transforms_size, bones * 48);
    EXPECT_EQ(Counts(), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(Counter(R_COUNTER_ANIMCACHE_SKELETAL_BONES), bones);
    // With a single entity skinned, the largest bone count and the sum are the same number.
    EXPECT_EQ(Counter(R_COUNTER_ANIMCACHE_SKELETAL_MAXBONES), bones);

    std::vector<float> direct(std::size_t(bones) * 12);
    Mod_Skeletal_BuildTransforms(load.mod, ent.blended_frames, nullptr, nullptr, direct.data());
    EXPECT_TRUE(Equal(ent.animcache_bone_transforms.data, direct));
    ASSERT_NE(ent.animcache_bone_transforms.buffer, nullptr);
    // The buffer may hold more than this block, so the comparison starts at the block's offset;
    // the size check before it keeps memcmp inside what was read back.
    const std::vector<std::uint8_t> stored = GLBuffer_Read(ent.animcache_bone_transforms.buffer);
    const std::size_t offset = std::size_t(ent.animcache_bone_transforms.offset);
    ASSERT_GE(stored.size(), offset + direct.size() * sizeof(float));
    EXPECT_EQ(std::memcmp(stored.data() + offset, direct.data(), direct.size() * sizeof(float)), 0);

    // Skinned on the GPU in this view: no later request computes vertices.
    EXPECT_EQ(R_AnimCache_PrepareEntity(&ent, 0, 0), 0);
    EXPECT_EQ(ent.animcache_positions.data, nullptr);
}

TEST_F(AnimCache, VisibleEntitiesByTheViewsBytesAndTheClearEmptiesEveryEntity)
{
    const z1bsp_load_t box = LoadFile("progs/box.mdl", MeshFixture_MDL());
    render_entity_t ents[3] = {Entity(box.mod, 0), Entity(box.mod, 1), Entity(box.mod, 2)};
    render_entity_t *list[3] = {&ents[0], &ents[1], &ents[2]};
    unsigned char visible[3] = {1, 0, 1};
    r_refdef.scene.entity_list = list;
    r_refdef.scene.entity_count = 3;
    r_refdef.entity_visible = visible;
    r_refdef.vis_entity_capacity = 3;

    // Tangents with shaders unless the surfaces are shown; always with normals shown.
    struct row_t {
        int renderpath;
        const char *showsurfaces, *shownormals;
        bool tangents;
    };
    const row_t rows[] = {
        {RP_GL20, "0", "0", true}, {RP_GL13, "0", "0", false}, {RP_GL11, "0", "0", false},
        {RP_GL20, "1", "0", false}, {RP_GL11, "1", "1", true},
    };
    // The checks in the loop are EXPECTs, which do not leave the test, so the saved path is put
    // back even after a failure.
    const int savedpath = vid.renderpath;
    for (const row_t &row : rows) {
        SCOPED_TRACE(testing::Message() << row.renderpath << " " << row.showsurfaces << " " << row.shownormals);
        vid.renderpath = row.renderpath;
        Cvar_SetQuick(&r_showsurfaces, row.showsurfaces);
        Cvar_SetQuick(&r_shownormals, row.shownormals);
        // Without this clear the arrays of the previous row would still be there: the second row
        // expects no s vectors right after the first one made them.
        R_AnimCache_ClearAll();
        R_AnimCache_PrepareVisibleEntities();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ents[i].animcache_positions.data != nullptr, visible[i] != 0) << i;
            EXPECT_EQ(ents[i].animcache_normals.data != nullptr, visible[i] != 0) << i;
            EXPECT_EQ(ents[i].animcache_svectors.data != nullptr, visible[i] && row.tangents) << i;
        }
    }
    vid.renderpath = savedpath;
    Cvar_SetQuick(&r_showsurfaces, "0");
    Cvar_SetQuick(&r_shownormals, "0");

    // This entity was never visible, so no pass has filled its arrays. The made-up block, with a
    // pointer that only has to be non-null and an offset and size other than zero, shows that the
    // clear also reaches entities the view skipped.
    ents[1].animcache_bone_transforms = {reinterpret_cast<float *>(visible), nullptr, 16};
    ents[1].animcache_bone_transforms_size = 48;
    R_AnimCache_ClearAll();
    for (const render_entity_t &e : ents) {
        for (const render_array_t *a : {&e.animcache_positions, &e.animcache_normals, &e.animcache_svectors,
                                        &e.animcache_tvectors, &e.animcache_bone_transforms}) {
            EXPECT_EQ(a->data, nullptr);
            EXPECT_EQ(a->buffer, nullptr);
            EXPECT_EQ(a->offset, 0);
        }
        EXPECT_EQ(e.animcache_bone_transforms_size, 0);
    }
}

} // namespace
