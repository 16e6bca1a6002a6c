// A model entity made current in the surface state: its render flags,
// player skin, polygon offset, where each kind of model's vertex arrays come
// from with the statistics of each, the model's other arrays, and fog values
// in entity space that give the world's fog at the same world points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend_mesh.h"
#include "models/model_procmesh.h"
#include "models/model_shared.h"
#include "net/protocol.h"
#include "render/gl_rmain.h"
#include "render/r_callersurface.h"
#include "render/r_entity.h"
#include "render/r_fog.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_surfstate.h"

namespace {

// The animation the test model runs: every position component is 7, every
// normal and vector component 0.5, so its arrays are told from the model's.
void TestAnimate(const model_t *model, const frameblend_t *, const skeleton_t *, float *vertex3f, float *normal3f,
                 float *svector3f, float *tvector3f)
{
    // Three floats for each vertex, so 9 for the test's triangle.
    const int n = 3 * model->surfmesh.num_vertices;
    std::fill_n(vertex3f, n, 7.0f);
    // The normal and vector arrays are optional: the caller passes null for those it does not
    // want, while positions are always written.
    for (float *a : {normal3f, svector3f, tvector3f})
        if (a)
            std::fill_n(a, n, 0.5f);
}

// Each test adjusts one entity with a mesh of a single triangle, makes it current with
// R_SurfState_ActivateModelEntity and reads the outcome from the global r_surface. Activation can
// be repeated within a test, and the later call must replace what the earlier one left.
class SurfStates : public GLBackendTest {
protected:
    model_t mesh;
    texture_t texture;
    render_entity_t ent;
    surface_state_t savedsurface;
    r_meshbuffer_t vbo, elementbuffer;     // records standing in for the model's buffers

    void SetUp() override
    {
        GLBackendTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so it has to be asked for
        // here.
        if (HasFatalFailure())
            return;
        R_Main_RegisterVariables();
        // Activation overwrites the global state, which TearDown restores from this copy.
        savedsurface = r_surface;
        R_FrameData_BeginFrame();
        Mod_Mesh_Create(&mesh, "surfstate-mesh");
        Mod_Mesh_Reset(&mesh);
        model_surface_t *surf = Mod_Mesh_AddSurface(&mesh, &texture);
        // The elements of a braced list are evaluated from left to right, so the vertices are
        // added in the order written. They are the corners (0, 0, 0), (8, 0, 0) and (0, 8, 0),
        // each with its normal along +z.
        const int e[3] = {Mod_Mesh_IndexForVertex(&mesh, surf, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1),
                          Mod_Mesh_IndexForVertex(&mesh, surf, 8, 0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1),
                          Mod_Mesh_IndexForVertex(&mesh, surf, 0, 8, 0, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 1)};
        Mod_Mesh_AddTriangle(&mesh, surf, e[0], e[1], e[2]);
        Mod_Mesh_Finalize(&mesh);
        model_mesh_t &m = mesh.surfmesh;
        // No vertex data stands behind these records; the tests only compare their addresses. Each
        // array has an offset of its own, 16 to 96, so an offset found in r_surface tells which
        // array it was taken from.
        m.vbo_vertexbuffer = &vbo;
        m.vbooffset_vertex3f = 16;
        m.vbooffset_normal3f = 32;
        m.vbooffset_svector3f = 48;
        m.vbooffset_tvector3f = 64;
        m.vbooffset_texcoordtexture2f = 80;
        m.data_element3i_indexbuffer = &elementbuffer;
        m.data_element3i_bufferoffset = 96;
        ent.model = &mesh;
        Mat4_SetIdentity(&ent.model_to_world);
        Mat4_SetIdentity(&ent.world_to_model);
        // Starting from zero lets the tests compare the counters themselves rather than
        // differences.
        std::fill(std::begin(r_refdef.counters), std::end(r_refdef.counters), 0);
    }
    void TearDown() override
    {
        R_FrameData_FreeAll();
        Mod_Mesh_Release(&mesh);
        // Until this line r_surface can still point at the entity and at arrays of the mesh just
        // released.
        r_surface = savedsurface;
        // cl.scores was set to an array local to a test, which is gone by now, so the global must
        // not keep it.
        cl.scores = nullptr;
        cl.maxclients = 0;
        GLBackendTest::TearDown();
    }
    static int Counter(int c) { return r_refdef.counters[c]; }
};

TEST_F(SurfStates, RenderFlagsPlayerSkinAndPolygonOffset)
{
    // Only whether the model has light data matters here, so these zero bytes are enough to make
    // the pointer non-null.
    unsigned char light[3] = {};
    struct case_t {
        const char *name;
        int directed, fullbright;
        bool lightdata;
        bool added;
    };
    // The bits are added when r_fullbright_directed is on and the model is shown fully bright,
    // either because r_fullbright is set or because it has no light data. The third case fails the
    // second condition, the fourth the first.
    const case_t cases[] = {
        {"directed fullbright without light data", 1, 0, false, true},
        {"directed fullbright under r_fullbright", 1, 1, true, true},
        {"directed fullbright with light data", 1, 0, true, false},
        {"no directed fullbright", 0, 1, false, false},
    };
    // A flag set beforehand shows that the extra bits are added to the entity's flags and do not
    // replace them.
    ent.render_flags = ENTFLAG_SHADOW;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValue("r_fullbright_directed", c.directed);
        Cvar_SetValue("r_fullbright", c.fullbright);
        mesh.brush.z1.lightdata = c.lightdata ? light : nullptr;
        // The three switches after the entity ask for normals, ask for tangent vectors and mark
        // the depth prepass, in that order.
        R_SurfState_ActivateModelEntity(&ent, false, false, false);
        EXPECT_EQ(r_surface.render_flags, ENTFLAG_SHADOW | (c.added ? 0x820000u : 0u));
        // The entity keeps its own flags. If the extra bits were written back to it, they would
        // still be there in the later cases that expect none.
        EXPECT_EQ(ent.render_flags, ENTFLAG_SHADOW);
    }
    mesh.brush.z1.lightdata = nullptr;

    // Player skins: only entities 1..players of the player model on an internet-play connection.
    player_record_t scores[2];
    // Only slot 1 gets a skin here, which is the slot of entity 2.
    std::snprintf(scores[1].userinfo, sizeof(scores[1].userinfo), "\\skin\\base");
    cl.scores = scores;
    cl.maxclients = 2;
    cls.protocol = PROTOCOL_KJ;
    std::snprintf(mesh.name, sizeof(mesh.name), "progs/player.mdl");
    // A player's slot is the entity number less one, so entity 2 has slot 1. Entity 0 is no player
    // and 3 is beyond the 2 clients, so both get -1, meaning no player skin.
    for (const auto &[number, slot] : {std::pair{0, -1}, std::pair{2, 1}, std::pair{3, -1}}) {
        ent.entity_number = number;
        R_SurfState_ActivateModelEntity(&ent, false, false, false);
        EXPECT_EQ(r_surface.player_colorskin_index, slot) << "entity " << number;
    }

    // A brush submodel's own polygon offset, left out of the prepass.
    r_refdef.surface_offset_factor = 1;
    // The view's own offset, a factor of 1 and 2 units, applies to every model. The submodel's
    // values are added to it.
    r_refdef.surface_offset_units = 2;
    Cvar_SetValue("r_polygonoffset_submodel_factor", 0.5f);
    // A name beginning with * marks a brush submodel. Its factor is 1 + 0.5 = 1.5. The units part
    // is not set in this test, so the 16 rests on a default that adds 14 to the 2. In the prepass
    // the same model keeps the plain 1 and 2.
    const struct { const char *name; bool prepass; float factor, offset; } offsets[] = {
        {"progs/player.mdl", false, 1, 2}, {"*1", false, 1.5f, 16}, {"*1", true, 1, 2},
    };
    for (const auto &o : offsets) {
        SCOPED_TRACE(std::string(o.name) + (o.prepass ? " prepass" : ""));
        std::snprintf(mesh.name, sizeof(mesh.name), "%s", o.name);
        R_SurfState_ActivateModelEntity(&ent, false, false, o.prepass);
        EXPECT_FLOAT_EQ(r_surface.polygon_factor, o.factor);
        EXPECT_FLOAT_EQ(r_surface.polygon_offset, o.offset);
    }
}

// The entity's time, frames, skin and user parameters, and a batch left
// over from before emptied.
TEST_F(SurfStates, EntityValuesAreTakenAndTheBatchEmptied)
{
    r_refdef.scene.time = 10;
    // The entity's shader time runs from its own base: 10 - 2.5 = 7.5.
    ent.shader_time_base = 2.5;
    ent.skin = 3;
    ent.wave_params[2] = 0.25f;
    ent.blended_frames[1] = {5, 0.5f};
    // A frame other than 0 switches the alternate textures on. The second activation below goes
    // back to frame 0 to see them switched off again.
    ent.animation_inputs[0].frame = 2;
    // These stand for a batch prepared for some earlier entity. Every value is non-zero or
    // non-null, so the checks can tell that activation cleared it.
    r_surface.batch_generated = 1;
    r_surface.batch_triangle_count = 9;
    r_surface.batch_positions.data = mesh.surfmesh.data_vertex3f;
    r_surface.force_texture_update = 1;
    R_SurfState_ActivateModelEntity(&ent, false, false, false);
    // A reference and not a copy, so the check after the second activation sees the new state.
    const surface_state_t &s = r_surface;
    EXPECT_EQ(s.entity, &ent);
    EXPECT_DOUBLE_EQ(s.shader_time, 7.5);
    EXPECT_EQ(s.skin_number, 3);
    EXPECT_EQ(s.user_wave_params[2], 0.25f);
    EXPECT_EQ(s.frameblend[1].subframe, 5);
    EXPECT_EQ(s.alternate_textures, 1);
    EXPECT_EQ(s.batch_generated, 0);
    EXPECT_EQ(s.batch_triangle_count, 0);
    EXPECT_EQ(s.batch_positions.data, nullptr);
    EXPECT_EQ(s.force_texture_update, 0);
    ent.animation_inputs[0].frame = 0;
    R_SurfState_ActivateModelEntity(&ent, false, false, false);
    EXPECT_EQ(s.alternate_textures, 0);
}

TEST_F(SurfStates, EachKindOfModelTakesItsArraysAndCountsInItsSet)
{
    // One array each for positions, normals, S vectors and T vectors, with 9 floats for the 3
    // vertices. The checks compare their addresses, not their contents.
    float cache[4][9];
    // Twelve floats for each of the 2 bones.
    float bones[24] = {};
    const r_meshbuffer_t cachebuffer;
    // Where the vertex arrays should come from: the model's own, the entity's animation cache, or
    // an animation run during activation.
    enum source_t { MODEL, CACHE, ANIMATED };
    struct case_t {
        const char *name;
        bool animated, cached, skinned, wantnormals, wanttangents;
        source_t source;
        // The first counter of the statistics set that should count this entity.
        int set;
        bool normals, tangents;            // present after activation
    };
    // In "animated with tangents" the normals are not asked for and must still be there, because
    // tangent vectors bring them along. Arrays nobody wants must stay null when they come from the
    // cache or from animation.
    const case_t cases[] = {
        {"static", false, false, false, true, true, MODEL, R_COUNTER_ENTITYSTATIC_COUNT, true, true},
        {"cached with tangents", true, true, false, true, true, CACHE, R_COUNTER_ENTITYCACHE_COUNT, true, true},
        {"cached with normals", true, true, false, true, false, CACHE, R_COUNTER_ENTITYCACHE_COUNT, true, false},
        {"cached, positions only", true, true, false, false, false, CACHE, R_COUNTER_ENTITYCACHE_COUNT, false,
         false},
        {"animated with tangents", true, false, false, false, true, ANIMATED, R_COUNTER_ENTITYANIMATE_COUNT, true,
         true},
        {"animated with normals", true, false, false, true, false, ANIMATED, R_COUNTER_ENTITYANIMATE_COUNT, true,
         false},
        {"animated, positions only", true, false, false, false, false, ANIMATED, R_COUNTER_ENTITYANIMATE_COUNT,
         false, false},
        {"skinned on the GPU", true, false, true, true, true, MODEL, R_COUNTER_ENTITYSKELETAL_COUNT, true, true},
    };
    model_mesh_t &m = mesh.surfmesh;
    // Installed for every case, so the static, cached and skinned ones also show that it is passed
    // over: their positions must be the exact arrays expected and not its output.
    mesh.AnimateVertices = TestAnimate;
    mesh.num_bones = 2;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        m.isanimated = c.animated;
        // Whatever an earlier case cached has to go, or an animated case would find cached
        // positions and take those instead.
        for (render_array_t *a : {&ent.animcache_positions, &ent.animcache_normals, &ent.animcache_svectors,
                                  &ent.animcache_tvectors, &ent.animcache_bone_transforms})
            *a = {};
        if (c.cached) {
            render_array_t *arrays[] = {&ent.animcache_positions, &ent.animcache_normals, &ent.animcache_svectors,
                                        &ent.animcache_tvectors};
            // The offsets are 0, 4, 8 and 12, so the checks below expect 4 for the normals and 12
            // for the T vectors.
            for (int k = 0; k < 4; ++k)
                *arrays[k] = {cache[k], &cachebuffer, 4 * k};
        }
        // With bone transforms at hand the vertices are left to the GPU. Though the model is
        // animated, its own arrays are used, and it counts as skeletal.
        if (c.skinned)
            ent.animcache_bone_transforms = {bones, &cachebuffer, 128};
        // Each case must find zero counters, since the check on the other sets expects exact
        // zeros.
        std::fill(std::begin(r_refdef.counters), std::end(r_refdef.counters), 0);
        R_SurfState_ActivateModelEntity(&ent, c.wantnormals, c.wanttangents, false);
        const surface_state_t &s = r_surface;

        // Its set alone counts the entity, the model's surfaces and its mesh.
        for (int set = R_COUNTER_ENTITYCACHE_COUNT; set <= R_COUNTER_ENTITYCUSTOM_COUNT; set += 4) {
            // A set is four counters in a row: entities, surfaces, vertices and triangles. The
            // loop steps by 4 to go from set to set, and this mesh gives 3 vertices and 1
            // triangle.
            const std::vector<int> got = {Counter(set), Counter(set + 1), Counter(set + 2), Counter(set + 3)};
            EXPECT_EQ(got, set == c.set ? (std::vector<int>{1, mesh.nummodelsurfaces, 3, 1})
                                        : (std::vector<int>{0, 0, 0, 0}))
                << r_counter_names[set];
        }
        // Cached and freshly animated vertices both count as dynamic. Skinned ones do not, as
        // their arrays are the model's.
        EXPECT_EQ(s.dynamic_vertices, c.source != MODEL);
        EXPECT_EQ(s.normals.data != nullptr, c.normals);
        EXPECT_EQ(s.svectors.data != nullptr, c.tangents);
        EXPECT_EQ(s.tvectors.data != nullptr, c.tangents);
        switch (c.source) {
        case MODEL:
            EXPECT_EQ(s.positions.data, m.data_vertex3f);
            EXPECT_EQ(s.positions.buffer, &vbo);
            EXPECT_EQ(s.positions.offset, 16);
            EXPECT_EQ(s.normals.offset, 32);
            EXPECT_EQ(s.svectors.offset, 48);
            EXPECT_EQ(s.tvectors.offset, 64);
            break;
        case CACHE:
            EXPECT_EQ(s.positions.data, cache[0]);
            EXPECT_EQ(s.positions.buffer, &cachebuffer);
            // Compared only when wanted: otherwise the pointer is null, which has been checked
            // above.
            if (c.normals) {
                EXPECT_EQ(s.normals.data, cache[1]);
                EXPECT_EQ(s.normals.offset, 4);
            }
            if (c.tangents) {
                EXPECT_EQ(s.svectors.data, cache[2]);
                EXPECT_EQ(s.tvectors.offset, 12);
            }
            break;
        case ANIMATED:
            // The animated arrays are made during activation, so there is no address to expect.
            // Their contents are compared instead: nine 7s can only come from TestAnimate, as the
            // model's positions are 0 and 8.
            EXPECT_EQ(std::vector<float>(s.positions.data, s.positions.data + 9), std::vector<float>(9, 7));
            if (c.normals) {
                EXPECT_EQ(std::vector<float>(s.normals.data, s.normals.data + 9), std::vector<float>(9, 0.5f));
            }
            // Animated arrays have no vertex buffer behind them at this point. A buffer left from
            // the model or the cache would make a draw read the wrong vertices.
            for (const r_meshbuffer_t *b : {s.positions.buffer, s.normals.buffer, s.svectors.buffer})
                EXPECT_EQ(b, nullptr);
            break;
        }
        EXPECT_EQ(s.skeletal_transforms.data, c.skinned ? bones : nullptr);
        EXPECT_EQ(s.skeletal_transforms.offset, c.skinned ? 128 : 0);
        // The mesh has 2 bones in every case, yet the count must be 0 unless transforms are there
        // to go with it.
        EXPECT_EQ(s.skeletal_bone_count, c.skinned ? 2 : 0);
        // The rest always the model's.
        EXPECT_EQ(s.texcoords.data, m.data_texcoordtexture2f);
        // The texture coordinates do not move with the animation, so they keep the model's buffer
        // offset even where the positions are cached or animated.
        EXPECT_EQ(s.texcoords.offset, 80);
        EXPECT_EQ(s.lightmap_texcoords.data, m.data_texcoordlightmap2f);
        EXPECT_EQ(s.lightmap_colors.data, m.data_lightmapcolor4f);
        EXPECT_EQ(s.elements32.data, m.data_element3i);
        EXPECT_EQ(s.elements32.buffer, &elementbuffer);
        EXPECT_EQ(s.elements32.offset, 96);
        EXPECT_EQ(s.elements16.data, m.data_element3s);
        EXPECT_EQ(s.surfaces, mesh.data_surfaces);
        EXPECT_EQ(s.vertex_count, 3);
        EXPECT_EQ(s.triangle_count, 1);
    }
}

// Geometry handed over directly, without a model: the set counts 1 entity, 4 vertices and 2
// triangles, and 0 surfaces because there is no model to have any.
TEST_F(SurfStates, ACustomEntityCountsInTheCustomSet)
{
    // Four positions that are all zero. Only the counts matter here, not the shape.
    const float positions[12] = {};
    const int elements[6] = {0, 1, 2, 0, 2, 3};
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    render_entity_t world;
    r_refdef.scene.world_entity = &world;
    R_SurfState_ActivateCustomEntity(&identity, &identity, 0, 0, 1, 1, 1, 1, 4, positions, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, 2, elements, nullptr, false, false);
    EXPECT_EQ((std::vector<int>{Counter(R_COUNTER_ENTITYCUSTOM_COUNT), Counter(R_COUNTER_ENTITYCUSTOM_COUNT + 1),
                                Counter(R_COUNTER_ENTITYCUSTOM_COUNT + 2), Counter(R_COUNTER_ENTITYCUSTOM_COUNT + 3)}),
              (std::vector<int>{1, 0, 4, 2}));
    // The entity must not be counted a second time as a static one.
    EXPECT_EQ(Counter(R_COUNTER_ENTITYSTATIC_COUNT), 0);
}

// A scaled, rotated, moved entity: its fog values in entity space give the
// fog of the same world points that the world entity's give.
TEST_F(SurfStates, FogValuesInEntitySpaceGiveTheWorldsFog)
{
    r_fogstate.enabled = 1;
    // The plane is z - 100. For the eye at z 300 this gives 200, which is the plane_viewdist set
    // by hand below, and a positive distance means the view is above the fog. These values have to
    // be changed together.
    r_fogstate.plane[2] = 1;
    r_fogstate.plane[3] = -100;                // fog top at z 100
    r_fogstate.range_recip = 1.0f / 128;
    r_fogstate.height_fade = -0.5f / 128;
    r_refdef.view.eye[0] = 10;
    r_refdef.view.eye[1] = -20;
    r_refdef.view.eye[2] = 300;
    r_fogstate.plane_viewdist = 200;
    r_fogstate.view_above = 1;
    // Entries so close that a point landing one entry off stays within the tolerance.
    for (int i = 0; i < FOGMASKTABLEWIDTH; ++i)
        r_fogstate.masktable[i] = 1 - float(i) * 5e-6f;
    // World points on different sides of the eye, all below the fog's top at z 100 while the eye
    // is above it.
    const float points[][3] = {{0, 0, 0}, {300, -40, 50}, {-500, 250, -20}, {200, 100, -60}};
    // A copy that keeps the identity matrices, so for it entity space and world space are the
    // same.
    render_entity_t world = ent;
    R_SurfState_ActivateModelEntity(&world, false, false, false);
    std::vector<float> want;
    // R_FogFactorAtPoint works with the values of the current entity, so the world's answers have
    // to be collected before the other entity is activated.
    for (const float *p : points)
        want.push_back(R_FogFactorAtPoint(p));
    // Every part of the matrix differs from the identity, so a fog value that missed the move, the
    // rotation or the scale would show in the comparison.
    Mat4_CreateFromOriginAnglesScale(&ent.model_to_world, 40, -60, 20, 15, 70, 25, 2.5f);
    Mat4_InvertSimple(&ent.world_to_model, &ent.model_to_world);
    R_SurfState_ActivateModelEntity(&ent, false, false, false);
    EXPECT_FLOAT_EQ(r_surface.matrix_scale, 2.5f);
    // The inverse of the scale: 1 / 2.5 = 0.4.
    EXPECT_FLOAT_EQ(r_surface.inverse_matrix_scale, 0.4f);
    for (std::size_t i = 0; i < std::size(points); ++i) {
        float local[3];
        // The same world point expressed in the entity's space, which is what the function expects
        // while this entity is current.
        Mat4_TransformPoint(&ent.world_to_model, points[i], local);
        // One table entry is a step of 5e-6, so the tolerance of 1e-5 lets a point land a
        // neighbouring entry off through rounding, but not many entries.
        EXPECT_NEAR(R_FogFactorAtPoint(local), want[i], 1e-5f) << "point " << i;
        // Falling 1e-4 below 1 takes about 20 table entries. Without this check, points that had
        // no fog in either space would agree and prove nothing.
        EXPECT_LT(want[i], 1 - 1e-4f) << "point " << i << " is fogged";
    }
}

}  // namespace
