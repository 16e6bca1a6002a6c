// Surface batches over a procedural mesh of eight quads made current as a
// model entity: which kind each list becomes, the ranges and element lists,
// the reasons and statistics, the 16-bit limit, and the uploads read back
// from the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "models/model_procmesh.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_batch.h"
#include "render/r_bufferdata.h"
#include "render/r_callersurface.h"
#include "render/r_entity.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_surfstate.h"

namespace {

constexpr int MESH_SURFACES = 8;           // 4 vertices and 2 triangles each

// FAST draws from the entity's own elements, COPIED from a gathered element list over the entity's
// vertices, PERRUN with a draw for each run of neighbouring surfaces, DYNAMIC from copied vertices
// and elements.
enum batch_kind_t { FAST, COPIED, PERRUN, DYNAMIC };

// Builds the mesh, makes it current in the global r_surface and clears the counters. Tests call
// Prepare, then read the result from r_surface through Kind, Reason and Elements, and may send it
// with Draw.
class Batches : public GLBackendTest {
protected:
    model_t mesh;
    texture_t textures[MESH_SURFACES];     // one each, so the mesh keeps eight surfaces
    texture_t material;                    // the batch's current material
    material_pass_t layer;
    render_entity_t ent;
    surface_state_t savedsurface;

    void SetUp() override
    {
        GLBackendTest::SetUp();
        if (HasFatalFailure())
            return;
        R_Main_RegisterVariables();
        savedsurface = r_surface;
        R_FrameData_BeginFrame();
        R_BufferData_BeginFrame();
        Mod_Mesh_Create(&mesh, "batch-mesh");
        Mod_Mesh_Reset(&mesh);
        for (int i = 0; i < MESH_SURFACES; ++i) {
            model_surface_t *surf = Mod_Mesh_AddSurface(&mesh, &textures[i]);
            int e[4];
            for (int c = 0; c < 4; ++c) {
                // Corners go round the quad: surface 3 has x 48 and 56, y 0 and 8, z 3. No two
                // vertices of the mesh are equal, so surface i owns vertices 4i to 4i + 3, on
                // which the expected numbers of the tests rest.
                const float x = float(i * 16 + (c == 1 || c == 2) * 8), y = float((c >= 2) * 8);
                e[c] = Mod_Mesh_IndexForVertex(&mesh, surf, x, y, float(i), 0, 0, 1, x / 64, y / 8, x / 128,
                                               y / 16, i / 8.0f, c / 4.0f, 0.5f, 1);
            }
            // Both triangles share the diagonal from corner 0 to corner 2. Surface 3 thus has
            // triangles 6 and 7 with elements 12 13 14 and 12 14 15.
            Mod_Mesh_AddTriangle(&mesh, surf, e[0], e[1], e[2]);
            Mod_Mesh_AddTriangle(&mesh, surf, e[0], e[2], e[3]);
        }
        // The mesh is finished before it is made current, so that r_surface takes up its final
        // arrays.
        Mod_Mesh_Finalize(&mesh);
        // Had surfaces been merged, the indices in the tests would mean other geometry, so the
        // setup stops here.
        ASSERT_EQ(mesh.num_surfaces, MESH_SURFACES);
        ent.model = &mesh;
        Mat4_SetIdentity(&ent.model_to_world);
        Mat4_SetIdentity(&ent.world_to_model);
        R_SurfState_ActivateModelEntity(&ent, true, true, false);
        // Set after the activation, and again wherever a test activates an entity itself, since
        // the batch looks at the current material for its deformations and texture coordinate
        // rules.
        r_surface.current_texture = &material;
        // Last, so that nothing counted during the setup shows in a test's numbers.
        ClearCounters();
    }
    void TearDown() override
    {
        R_FrameData_FreeAll();
        R_BufferData_FreeAll();
        Mod_Mesh_Release(&mesh);
        // Puts back the global state, which otherwise would still point into this fixture's mesh
        // and entity.
        r_surface = savedsurface;
        GLBackendTest::TearDown();
    }
    static void ClearCounters() { std::fill(std::begin(r_refdef.counters), std::end(r_refdef.counters), 0); }
    static int Counter(int c) { return r_refdef.counters[c]; }
    std::vector<const model_surface_t *> List(const std::vector<int> &indices) const
    {
        std::vector<const model_surface_t *> list;
        for (int i : indices)
            list.push_back(&mesh.data_surfaces[i]);
        return list;
    }
    // Keeps the list alive until the next call: a per-run batch refers to it.
    void Prepare(int flags, const std::vector<int> &indices)
    {
        list = List(indices);
        // Empty indices give a count of 0, the case ACountOfZeroChangesNothing relies on.
        R_Batch_PrepareVertices(flags, int(list.size()), list.data());
    }
    // The two flags are asked first, because the element pointer alone tells no more than whether
    // the batch still uses the entity's own list. A dynamic batch has copied elements too and
    // would pass for COPIED.
    static batch_kind_t Kind()
    {
        const surface_state_t &s = r_surface;
        if (s.batch_generated)
            return DYNAMIC;
        if (s.batch_multidraw)
            return PERRUN;
        return s.batch_elements32.data == s.elements32.data ? FAST : COPIED;
    }
    // The first reason counted, or -1 when none.
    static int Reason()
    {
        // Counters stand in blocks of four for each reason: batches, surfaces, vertices,
        // triangles. Reason 2 starts 8 after the first. Valid for one Prepare after ClearCounters;
        // a second batch or a second reason fails the expectations here.
        int found = -1;
        for (int r = 0; r < R_BATCH_REASON_COUNT; ++r) {
            const int batches = Counter(R_COUNTER_DYNAMIC_BECAUSE + 4 * r);
            EXPECT_LE(batches, 1) << r_counter_names[R_COUNTER_DYNAMIC_BECAUSE + 4 * r];
            if (batches) {
                EXPECT_EQ(found, -1) << "a second reason " << r;
                found = r;
            }
        }
        return found;
    }
    static std::vector<int> Elements()
    {
        const surface_state_t &s = r_surface;
        // Three elements a triangle. A fast batch of surfaces 3 to 5 starts at triangle 6, so at
        // element 18 of the mesh's list, while a copied list starts at 0.
        const int *e = s.batch_elements32.data + 3 * s.batch_first_triangle;
        return std::vector<int>(e, e + 3 * s.batch_triangle_count);
    }
    // The draws, vertices and elements R_Batch_Draw sends, with the batch's positions bound.
    static std::vector<int> Draw()
    {
        // Works by differences, so callers need not clear the counters first. Prepare must have
        // run, as the positions bound are those of the current batch.
        const surface_state_t &s = r_surface;
        R_Mesh_PrepareVertices_Vertex3f(s.batch_first_vertex + s.batch_vertex_count, s.batch_positions.data,
                                        s.batch_positions.buffer, s.batch_positions.offset);
        const int before[3] = {Counter(R_COUNTER_DRAWS), Counter(R_COUNTER_DRAWS_VERTICES),
                               Counter(R_COUNTER_DRAWS_ELEMENTS)};
        R_Batch_Draw();
        return {Counter(R_COUNTER_DRAWS) - before[0], Counter(R_COUNTER_DRAWS_VERTICES) - before[1],
                Counter(R_COUNTER_DRAWS_ELEMENTS) - before[2]};
    }
    std::vector<const model_surface_t *> list;
};

// The mesh's own elements of surfaces, each moved by its delta.
std::vector<int> SurfaceElements(const model_t &mesh, const std::vector<std::pair<int, int>> &surfacedeltas)
{
    std::vector<int> out;
    for (const auto &[i, delta] : surfacedeltas) {
        const model_surface_t &surf = mesh.data_surfaces[i];
        // With a delta of -12, surface 3's elements 12 13 14 12 14 15 become 0 1 2 0 2 3; surface
        // 7 with -20 starts at 8, right behind two other quads.
        for (int k = 0; k < 3 * surf.num_triangles; ++k)
            out.push_back(mesh.surfmesh.data_element3i[3 * surf.num_firsttriangle + k] + delta);
    }
    return out;
}

// One table covers the choice of the kind: neighbours or gaps, the request's flags,
// r_batch_multidraw and its fewest triangles, and the order of the list.
TEST_F(Batches, EachListBecomesItsKindWithItsRangeAndElements)
{
    struct case_t {
        const char *name;
        std::vector<int> surfaces;
        int flags;
        // Values for r_batch_multidraw and r_batch_multidraw_mintriangles.
        int multidraw, mintriangles;
        batch_kind_t kind;
        // What r_surface must hold afterwards. The vertex range spans from the lowest vertex used
        // to the highest, gaps included, unless the batch is dynamic.
        int firstvertex, vertices, firsttriangle, triangles;
        std::vector<std::pair<int, int>> elements;     // surfaces and their element deltas
        std::vector<int> draws;            // draws, vertices, elements
    };
    const int flags = BATCH_WANT_VERTEX;
    const int multi = flags | BATCH_WANT_MULTIDRAW;
    // Surfaces 3, 4 and 7 use vertices 12 to 19 and 28 to 31: a range of 20 from 12. Copied, they
    // are one draw over 20 vertices with 18 elements; per run, two draws over 8 and 4 vertices.
    // Without gaps the range must also start at 0, so 3 4 5 turns dynamic and 0 1 2 stays fast.
    // For 7 3 the range still starts at 12, but the elements keep the list's order.
    const case_t cases[] = {
        {"3 4 5", {3, 4, 5}, flags, 1, 0, FAST, 12, 12, 6, 6, {{3, 0}, {4, 0}, {5, 0}}, {1, 12, 18}},
        {"3 4 7 per run", {3, 4, 7}, multi, 1, 0, PERRUN, 12, 20, 6, 6, {}, {2, 12, 18}},
        {"3 4 7 without r_batch_multidraw", {3, 4, 7}, multi, 0, 0, COPIED, 12, 20, 0, 6,
         {{3, 0}, {4, 0}, {7, 0}}, {1, 20, 18}},
        {"3 4 7 not asked per run", {3, 4, 7}, flags, 1, 0, COPIED, 12, 20, 0, 6, {{3, 0}, {4, 0}, {7, 0}},
         {1, 20, 18}},
        {"3 4 7 below the fewest triangles", {3, 4, 7}, multi, 1, 7, COPIED, 12, 20, 0, 6,
         {{3, 0}, {4, 0}, {7, 0}}, {1, 20, 18}},
        {"3 4 7 at the fewest triangles", {3, 4, 7}, multi, 1, 6, PERRUN, 12, 20, 6, 6, {}, {2, 12, 18}},
        {"3 4 7 without gaps", {3, 4, 7}, flags | BATCH_WANT_NOGAPS, 1, 0, DYNAMIC, 0, 12, 0, 6,
         {{3, -12}, {4, -12}, {7, -20}}, {1, 12, 18}},
        {"3 4 5 without gaps", {3, 4, 5}, flags | BATCH_WANT_NOGAPS, 1, 0, DYNAMIC, 0, 12, 0, 6,
         {{3, -12}, {4, -12}, {5, -12}}, {1, 12, 18}},
        {"0 1 2 without gaps", {0, 1, 2}, flags | BATCH_WANT_NOGAPS, 1, 0, FAST, 0, 12, 0, 6,
         {{0, 0}, {1, 0}, {2, 0}}, {1, 12, 18}},
        {"7 3 out of order", {7, 3}, flags, 1, 0, COPIED, 12, 20, 0, 4, {{7, 0}, {3, 0}}, {1, 20, 12}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set in each case, as they keep their values from the case before.
        Cvar_SetValue("r_batch_multidraw", c.multidraw);
        Cvar_SetValue("r_batch_multidraw_mintriangles", c.mintriangles);
        Prepare(c.flags, c.surfaces);
        const surface_state_t &s = r_surface;
        EXPECT_EQ(Kind(), c.kind);
        EXPECT_EQ(s.batch_first_vertex, c.firstvertex);
        EXPECT_EQ(s.batch_vertex_count, c.vertices);
        EXPECT_EQ(s.batch_first_triangle, c.firsttriangle);
        EXPECT_EQ(s.batch_triangle_count, c.triangles);
        // A per-run batch has no single stretch of elements: six triangles from triangle 6 would
        // be surfaces 3, 4 and 5, not 3, 4 and 7.
        if (c.kind != PERRUN) {
            EXPECT_EQ(Elements(), SurfaceElements(mesh, c.elements));
        }
        // A gathered list comes in both widths, and the two must name the same vertices. No index
        // here is above 31, so 16 bits suffice.
        if (c.kind == COPIED || c.kind == DYNAMIC) {
            ASSERT_NE(s.batch_elements16.data, nullptr);
            for (int k = 0; k < 3 * s.batch_triangle_count; ++k)
                EXPECT_EQ(s.batch_elements16.data[k], s.batch_elements32.data[k]);
        }
        if (c.kind == PERRUN) {
            EXPECT_EQ(s.batch_multidraw_surface_count, int(c.surfaces.size()));
            // The very same pointer: the batch refers to the caller's list and does not copy it,
            // which is why Prepare keeps the list in a member.
            EXPECT_EQ(s.batch_multidraw_surfaces, list.data());
        }
        if (c.kind == DYNAMIC) {
            // Surface 7's vertices right after surface 4's.
            int v = 0;
            // v counts the batch's vertices, 4 * i + k the mesh's. For surfaces 3, 4 and 7, batch
            // vertex 8 must be mesh vertex 28.
            for (int i : c.surfaces)
                for (int k = 0; k < 4; ++k, ++v)
                    for (int j = 0; j < 3; ++j)
                        EXPECT_EQ(s.batch_positions.data[3 * v + j],
                                  mesh.surfmesh.data_vertex3f[3 * (4 * i + k) + j]);
        }
        EXPECT_EQ(Draw(), c.draws);
    }
}

// A count of 0 leaves the previous batch and the statistics as they were.
TEST_F(Batches, ACountOfZeroChangesNothing)
{
    Cvar_SetValue("r_batch_multidraw", 0);
    // Gives a copied batch, which has element lists of its own in both widths, so that any change
    // to them can be seen.
    Prepare(BATCH_WANT_VERTEX, {3, 4, 7});
    const surface_state_t before = r_surface;
    const std::vector<int> counters(std::begin(r_refdef.counters), std::end(r_refdef.counters));
    // Asks for a kind other than the current one; if the flags were acted on before the count,
    // batch_generated or the positions would change.
    Prepare(BATCH_WANT_VERTEX | BATCH_WANT_NOGAPS, {});
    const surface_state_t &s = r_surface;
    EXPECT_EQ(s.batch_elements32.data, before.batch_elements32.data);
    EXPECT_EQ(s.batch_elements16.data, before.batch_elements16.data);
    EXPECT_EQ(s.batch_positions.data, before.batch_positions.data);
    EXPECT_EQ(s.batch_first_vertex, before.batch_first_vertex);
    EXPECT_EQ(s.batch_vertex_count, before.batch_vertex_count);
    EXPECT_EQ(s.batch_first_triangle, before.batch_first_triangle);
    EXPECT_EQ(s.batch_triangle_count, before.batch_triangle_count);
    EXPECT_EQ(s.batch_generated, before.batch_generated);
    // All counters are compared, so neither the totals nor a reason may count the empty request.
    EXPECT_EQ(std::vector<int>(std::begin(r_refdef.counters), std::end(r_refdef.counters)), counters);
}

// What makes each reason happen, and the flags it adds (seen as the arrays a
// dynamic batch copies beyond the positions asked for).
struct reason_setup_t {
    int reason;
    int deform;                            // a deformation kind, or 0
    int tcgen, tcmod;
    int flags;                             // added to the request
    int added;                             // arrays the reason asks for
};
constexpr int ADD_NORMAL = BATCH_WANT_NORMAL, ADD_VECTOR = BATCH_WANT_VECTOR, ADD_TEX = BATCH_WANT_TEXCOORD;
// The order of the rows matters: OnlyTheFirstReasonIsCounted makes a row and all those after it
// true and expects the row itself to be counted. A new reason belongs at the place where the batch
// looks for it.
const reason_setup_t reason_setups[] = {
    {R_BATCH_REASON_CVAR, 0, 0, 0, 0, 0},
    {R_BATCH_REASON_LIGHTMAPVERTEX, 0, 0, 0, BATCH_WANT_COLOR, 0},
    {R_BATCH_REASON_DEFORM_AUTOSPRITE, Z3DEFORM_AUTOSPRITE, 0, 0, 0, ADD_NORMAL | ADD_VECTOR | ADD_TEX},
    {R_BATCH_REASON_DEFORM_AUTOSPRITE2, Z3DEFORM_AUTOSPRITE2, 0, 0, 0, ADD_TEX},
    {R_BATCH_REASON_DEFORM_NORMAL, Z3DEFORM_NORMAL, 0, 0, 0, ADD_NORMAL | ADD_TEX},
    {R_BATCH_REASON_DEFORM_WAVE, Z3DEFORM_WAVE, 0, 0, 0, ADD_NORMAL | ADD_TEX},
    {R_BATCH_REASON_DEFORM_BULGE, Z3DEFORM_BULGE, 0, 0, 0, ADD_NORMAL | ADD_TEX},
    {R_BATCH_REASON_DEFORM_MOVE, Z3DEFORM_MOVE, 0, 0, 0, 0},
    {R_BATCH_REASON_TCGEN_LIGHTMAP, 0, Z3TCGEN_LIGHTMAP, 0, 0, BATCH_WANT_LIGHTMAPCOORD},
    {R_BATCH_REASON_TCGEN_VECTOR, 0, Z3TCGEN_VECTOR, 0, 0, 0},
    {R_BATCH_REASON_TCGEN_ENVIRONMENT, 0, Z3TCGEN_ENVIRONMENT, 0, 0, ADD_NORMAL},
    {R_BATCH_REASON_TCMOD_TURBULENT, 0, 0, Z3TCMOD_TURBULENT, 0, ADD_TEX},
    {R_BATCH_REASON_NOGAPS, 0, 0, 0, BATCH_WANT_NOGAPS, 0},
};

// Adds what the reasons need to the mesh: a material pass for the texture coordinate rules and
// lightmap information on the surfaces.
class BatchReasons : public Batches {
protected:
    mod_lightmapinfo_t lightmapinfo;       // no samples: lightmap information all the same
    void SetUp() override
    {
        Batches::SetUp();
        if (HasFatalFailure())
            return;
        // Without the pass, what Arrange writes into layer would not belong to the current
        // material.
        material.materialpass = &layer;
        // With this, asking for colours is enough to make a batch dynamic, as the row for
        // R_BATCH_REASON_LIGHTMAPVERTEX shows. The plain Batches tests ask for colours without it
        // and keep their copied batches.
        for (int i = 0; i < MESH_SURFACES; ++i)
            mesh.data_surfaces[i].lightmapinfo = &lightmapinfo;
    }
    // Makes the reasons of the setups [first, end) true at once; the
    // deformations take the four slots in order. Returns the request's additions.
    int Arrange(std::size_t first, std::size_t end)
    {
        // Takes back the former arrangement, so an empty range such as (0, 0) leaves a material
        // without any reason.
        material.deforms[0] = material.deforms[1] = material.deforms[2] = material.deforms[3] = {};
        layer.tcgen = {};
        layer.tcmods[0] = {};
        Cvar_SetValue("r_batch_debugdynamicvertexpath", 0);
        int flags = 0, slot = 0;
        for (std::size_t i = first; i < end; ++i) {
            const reason_setup_t &r = reason_setups[i];
            flags |= r.flags;
            // This reason comes from a variable and not from the material, so it is switched on
            // here and off again at the top of the next call.
            if (r.reason == R_BATCH_REASON_CVAR)
                Cvar_SetValue("r_batch_debugdynamicvertexpath", 1);
            // Six rows deform but the slots are fewer, so later ones drop out. That does no harm,
            // since the earliest row is the one expected to count. The wave has base 0 and
            // amplitude 1, so that wave and move count as moving.
            if (r.deform && slot < Z3MAXDEFORMS)
                material.deforms[slot++] = {r.deform, {1, 1, 1}, 4, {0, 1, 0, 1}};
            // A pass has one generator, so the earliest row keeps it; a later row taking it over
            // would hide the reason the test expects.
            if (r.tcgen && !layer.tcgen.tcgen)
                layer.tcgen.tcgen = r.tcgen;
            if (r.tcmod)
                layer.tcmods[0].tcmod = r.tcmod;
        }
        return flags;
    }
};

TEST_F(BatchReasons, EachReasonAloneMakesTheBatchDynamicAndAddsItsArrays)
{
    // Runs parallel to copies below: entry a of one is the flag for entry a of the other.
    const int arrays[] = {BATCH_WANT_NORMAL, BATCH_WANT_VECTOR, BATCH_WANT_TEXCOORD, BATCH_WANT_LIGHTMAPCOORD};
    for (std::size_t i = 0; i < std::size(reason_setups); ++i) {
        const reason_setup_t &r = reason_setups[i];
        SCOPED_TRACE(r_counter_names[R_COUNTER_DYNAMIC_BECAUSE + 4 * r.reason]);
        // Arranges this row alone, so the reason counted cannot come from another one.
        const int flags = Arrange(i, i + 1);
        ClearCounters();
        // Surfaces 3 and 4: contiguous but not from vertex 0, so only nogaps asks for a copy for its own sake.
        Prepare(BATCH_WANT_VERTEX | flags, {3, 4});
        EXPECT_EQ(Kind(), DYNAMIC);
        EXPECT_EQ(Reason(), r.reason);
        // Surfaces 3 and 4 have 4 vertices and 2 triangles each, which gives 2, 8 and 4 in the
        // three counters after the batch count.
        EXPECT_EQ(Counter(R_COUNTER_DYNAMIC_BECAUSE + 4 * r.reason + 1), 2);      // surfaces
        EXPECT_EQ(Counter(R_COUNTER_DYNAMIC_BECAUSE + 4 * r.reason + 2), 8);      // vertices
        EXPECT_EQ(Counter(R_COUNTER_DYNAMIC_BECAUSE + 4 * r.reason + 3), 4);      // triangles
        const surface_state_t &s = r_surface;
        const void *copies[] = {s.batch_normals.data, s.batch_svectors.data, s.batch_texcoords.data,
                                s.batch_lightmap_texcoords.data};
        for (std::size_t a = 0; a < std::size(arrays); ++a)
            EXPECT_EQ(copies[a] != nullptr, (r.added & arrays[a]) != 0) << "array " << a;
        // The positions must be a copy too; the entity's own pointer would mean that the vertices
        // were not gathered.
        EXPECT_NE(s.batch_positions.data, s.positions.data);
    }
}

TEST_F(BatchReasons, OnlyTheFirstReasonIsCounted)
{
    for (std::size_t i = 0; i < std::size(reason_setups); ++i) {
        SCOPED_TRACE(r_counter_names[R_COUNTER_DYNAMIC_BECAUSE + 4 * reason_setups[i].reason]);
        // From row i to the end, all at once. As i grows, the leading reason drops out and the
        // next must take its place, which fixes the order of the whole table.
        const int flags = Arrange(i, std::size(reason_setups));
        ClearCounters();
        Prepare(BATCH_WANT_VERTEX | flags, {3, 4});
        EXPECT_EQ(Reason(), reason_setups[i].reason);
        // However many reasons hold, the batch is counted once in the dynamic group.
        EXPECT_EQ(Counter(R_COUNTER_DYNAMIC_BATCHES), 1);
    }
}

// Reasons that are not: waves that move nothing, deformations that move
// nothing, deformations switched off, a deformation list that ends early.
TEST_F(BatchReasons, WhatLeavesTheBatchFast)
{
    struct case_t {
        const char *name;
        // Entries a case leaves out are zero, and kind 0 ends the list.
        z3shaderdeforminfo_t deforms[2];
        float userparameter;
        int deformvertexes;
        bool dynamic;
    };
    // The low byte is the wave function, the next byte the number of the user parameter counted
    // from 1: 4 + 512 = 516 means function 4 and user_wave_params[1].
    constexpr int userwave = 4 | 2 << 8;       // sin scaled by the second user parameter
    // The wave's four numbers start with base and amplitude, and the wave counts when either is
    // not 0 after scaling by the user parameter. Amplitude 1 times parameter 0 leaves the batch
    // fast, times 1 makes it dynamic. Frequency 0 does not excuse an amplitude.
    const case_t cases[] = {
        {"wave of base and amplitude 0", {{Z3DEFORM_WAVE, {1}, 4, {0, 0, 0, 1}}}, 1, 1, false},
        {"move of base and amplitude 0", {{Z3DEFORM_MOVE, {1}, 4, {0, 0, 0, 1}}}, 1, 1, false},
        {"wave of a user parameter 0", {{Z3DEFORM_WAVE, {1}, userwave, {0, 1, 0, 1}}}, 0, 1, false},
        {"move of a user parameter 0", {{Z3DEFORM_MOVE, {1}, userwave, {1, 0, 0, 1}}}, 0, 1, false},
        {"wave of a user parameter 1", {{Z3DEFORM_WAVE, {1}, userwave, {0, 1, 0, 1}}}, 1, 1, true},
        {"wave of amplitude only", {{Z3DEFORM_WAVE, {1}, 4, {0, 1, 0, 0}}}, 1, 1, true},
        {"projectionshadow and text0..7", {{1}, {11}}, 1, 1, false},
        {"r_deformvertexes 0", {{Z3DEFORM_BULGE, {1, 1, 1}}}, 1, 0, false},
        {"after the end of the list", {{0}, {Z3DEFORM_BULGE, {1, 1, 1}}}, 1, 1, false},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the variable, all deformation slots and the pass, so that the two slots copied
        // next are the only possible reason.
        Arrange(0, 0);
        std::copy(std::begin(c.deforms), std::end(c.deforms), material.deforms);
        // Index 1 is the second parameter, the one userwave selects.
        r_surface.user_wave_params[1] = c.userparameter;
        Cvar_SetValue("r_deformvertexes", c.deformvertexes);
        ClearCounters();
        Prepare(BATCH_WANT_VERTEX, {3, 4});
        EXPECT_EQ(Kind(), c.dynamic ? DYNAMIC : FAST);
        // The flag compares as 0 or 1, so a dynamic batch must not be counted as fast as well.
        EXPECT_EQ(Counter(R_COUNTER_FAST_BATCHES), !c.dynamic);
    }
}

// Every batch counts its totals; each kind its own group; gaps once.
TEST_F(Batches, EachGroupCountsItsBatchesSurfacesVerticesAndTriangles)
{
    // One bone as a 3 by 4 matrix, the identity, so skinning takes place without moving anything.
    const float bone[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    struct case_t {
        const char *name;
        std::vector<int> surfaces;
        int flags;
        bool skinned;
        // First counter of a block of four. Per-run batches are counted in the same group as
        // copied ones.
        int group;                         // besides the batch totals
        int withgaps;
    };
    const case_t cases[] = {
        {"fast", {0, 1, 2}, BATCH_WANT_VERTEX, false, R_COUNTER_FAST_BATCHES, 0},
        {"copied", {0, 1, 6}, BATCH_WANT_VERTEX, false, R_COUNTER_COPYTRIANGLES_BATCHES, 1},
        {"per run", {0, 1, 6}, BATCH_WANT_VERTEX | BATCH_WANT_MULTIDRAW, false, R_COUNTER_COPYTRIANGLES_BATCHES, 1},
        {"dynamic", {0, 1, 6}, BATCH_WANT_VERTEX | BATCH_WANT_NOGAPS, false, R_COUNTER_DYNAMIC_BATCHES, 1},
        {"skinned on the CPU", {0, 1, 6}, BATCH_WANT_VERTEX | BATCH_WANT_NOGAPS, true,
         R_COUNTER_DYNAMICSKELETAL_BATCHES, 1},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        // Builds r_surface anew for each case, so no skeletal fields or batch of an earlier case
        // remain.
        R_SurfState_ActivateModelEntity(&ent, true, true, false);
        r_surface.current_texture = &material;
        if (c.skinned) {
            // Set after the activation, which would otherwise overwrite it. The bones are plain
            // memory with no buffer, for skinning on the CPU.
            r_surface.skeletal_transforms = {const_cast<float *>(bone)};
            r_surface.skeletal_bone_count = 1;
        }
        ClearCounters();
        Prepare(c.flags, c.surfaces);
        // Checks the totals and the group with the same numbers: 1 batch, 3 surfaces, 12 vertices,
        // 6 triangles.
        for (int first : {int(R_COUNTER_BATCH_BATCHES), c.group}) {
            SCOPED_TRACE(r_counter_names[first]);
            EXPECT_EQ(Counter(first), 1);
            EXPECT_EQ(Counter(first + 1), 3);
            EXPECT_EQ(Counter(first + 2), 12);
            EXPECT_EQ(Counter(first + 3), 6);
        }
        // The gap between surfaces 1 and 6 counts even where the dynamic copy closes it.
        EXPECT_EQ(Counter(R_COUNTER_BATCH_WITHGAPS), c.withgaps);
        const int groups[] = {R_COUNTER_FAST_BATCHES, R_COUNTER_COPYTRIANGLES_BATCHES, R_COUNTER_DYNAMIC_BATCHES,
                              R_COUNTER_DYNAMICSKELETAL_BATCHES};
        // The sum over the four groups shows that the batch was not also counted in a group it
        // does not belong to.
        int counted = 0;
        for (int g : groups)
            counted += Counter(g);
        EXPECT_EQ(counted, c.skinned ? 2 : 1);     // skinning is a dynamic batch too
        if (c.skinned) {
            // No bones of the mesh's own: every vertex hangs wholly on bone 0.
            const surface_state_t &s = r_surface;
            ASSERT_NE(s.batch_bone_weights.data, nullptr);
            ASSERT_NE(s.batch_bone_indices.data, nullptr);
            // Four weights and four indices a vertex; 255 is the full weight in a byte.
            for (int v = 0; v < s.batch_vertex_count; ++v) {
                EXPECT_EQ(std::vector<int>(s.batch_bone_weights.data + 4 * v, s.batch_bone_weights.data + 4 * v + 4),
                          (std::vector<int>{255, 0, 0, 0}));
                EXPECT_EQ(std::vector<int>(s.batch_bone_indices.data + 4 * v, s.batch_bone_indices.data + 4 * v + 4),
                          (std::vector<int>{0, 0, 0, 0}));
            }
        }
    }
}

// The bytes the device holds for an array that was uploaded.
template <typename T>
void ExpectUploaded(const surface_array_t<T> &a, std::size_t count, const char *name)
{
    SCOPED_TRACE(name);
    ASSERT_NE(a.data, nullptr);
    ASSERT_NE(a.buffer, nullptr);
    const std::vector<std::uint8_t> device = GLBuffer_Read(a.buffer);
    const std::size_t bytes = count * sizeof(T);
    // The buffer may be longer than the array, as the array starts at a byte offset in it; this
    // check keeps the comparison inside what was read.
    ASSERT_GE(device.size(), std::size_t(a.offset) + bytes);
    EXPECT_EQ(std::memcmp(device.data() + a.offset, a.data, bytes), 0);
}

// Prepares surfaces 3, 4 and 7 twice for each setting, once as a dynamic batch and once as a
// copied one, since the two follow the variables differently.
TEST_F(Batches, UploadsFollowTheVariablesAndHoldTheArrays)
{
    struct case_t {
        const char *name;
        int vbo, dynamicvertex, dynamicindex, dynamicbuffer;
        bool dynamicuploaded, copieduploaded;
    };
    // gl_vbo_dynamicvertex covers the dynamic batch alone, elements included, while
    // gl_vbo_dynamicindex and r_batch_dynamicbuffer also cover a copied element list. gl_vbo 0
    // overrules all three.
    const case_t cases[] = {
        {"nothing asked", 3, 0, 0, 0, false, false},
        {"gl_vbo_dynamicvertex", 3, 1, 0, 0, true, false},
        {"gl_vbo_dynamicindex", 3, 0, 1, 0, true, true},
        {"r_batch_dynamicbuffer", 3, 0, 0, 1, true, true},
        {"r_batch_dynamicbuffer under gl_vbo 1", 1, 0, 0, 1, true, true},
        {"everything under gl_vbo 0", 0, 1, 1, 1, false, false},
    };
    // Asks for all the arrays checked below, so that none is null for want of a flag.
    const int need = BATCH_WANT_VERTEX | BATCH_WANT_NORMAL | BATCH_WANT_VECTOR | BATCH_WANT_COLOR |
                     BATCH_WANT_TEXCOORD | BATCH_WANT_LIGHTMAPCOORD;
    // Keeps a list with a gap from being drawn per run, so it is copied.
    Cvar_SetValue("r_batch_multidraw", 0);
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValue("gl_vbo", c.vbo);
        Cvar_SetValue("gl_vbo_dynamicvertex", c.dynamicvertex);
        Cvar_SetValue("gl_vbo_dynamicindex", c.dynamicindex);
        Cvar_SetValue("r_batch_dynamicbuffer", c.dynamicbuffer);
        const surface_state_t &s = r_surface;

        Prepare(need | BATCH_WANT_NOGAPS, {3, 4, 7});
        ASSERT_EQ(Kind(), DYNAMIC);
        if (c.dynamicuploaded) {
            // Twelve vertices here: 36 values for positions, 48 for colours and 24 for texture
            // coordinates.
            const std::size_t v = std::size_t(s.batch_vertex_count);
            ExpectUploaded(s.batch_positions, 3 * v, "positions");
            ExpectUploaded(s.batch_normals, 3 * v, "normals");
            ExpectUploaded(s.batch_svectors, 3 * v, "svectors");
            ExpectUploaded(s.batch_tvectors, 3 * v, "tvectors");
            ExpectUploaded(s.batch_colors, 4 * v, "colours");
            ExpectUploaded(s.batch_texcoords, 2 * v, "texcoords");
            ExpectUploaded(s.batch_lightmap_texcoords, 2 * v, "lightmap texcoords");
            ExpectUploaded(s.batch_elements16, 3 * std::size_t(s.batch_triangle_count), "elements16");
            EXPECT_EQ(s.batch_elements32.buffer, nullptr);       // the 16-bit ones serve
        } else {
            // With nothing uploaded, the arrays are drawn from memory, which a null buffer stands
            // for.
            for (const r_meshbuffer_t *b : {s.batch_positions.buffer, s.batch_normals.buffer, s.batch_colors.buffer,
                                            s.batch_texcoords.buffer, s.batch_elements16.buffer})
                EXPECT_EQ(b, nullptr);
        }

        // The same surfaces without the request for no gaps: now just the elements are gathered,
        // and the vertices stay the model's.
        Prepare(need, {3, 4, 7});
        ASSERT_EQ(Kind(), COPIED);
        EXPECT_EQ(s.batch_positions.buffer, s.positions.buffer);  // the model's own
        if (c.copieduploaded) {
            // The element list is the one thing this batch made itself, so it is all there is to
            // upload.
            ExpectUploaded(s.batch_elements16, 3 * std::size_t(s.batch_triangle_count), "copied elements16");
        } else {
            EXPECT_EQ(s.batch_elements16.buffer, nullptr);
        }
        EXPECT_EQ(s.batch_elements32.buffer, nullptr);
    }
}

// A synthetic model whose last surface ends at vertex 65536 or 65537: the
// 16-bit elements exist only while every index fits.
TEST_F(Batches, SixteenBitElementsWhileTheEndVertexIsAtMost65536)
{
    // Vertex count 65536 has 65535 as its highest index, the largest that fits 16 bits; 65537
    // needs index 65536, one too many.
    for (const int end : {65536, 65537}) {
        // Positions are all zero, since the test looks at the elements and draws nothing.
        std::vector<float> positions(3 * std::size_t(end));
        std::vector<int> elements = {0, 1, 2, 0, 2, 3, 4, 5, 6};
        const int last = 65532;
        // The last surface starts at 65532 in both rounds and its final element is end - 1, so the
        // highest index is really used.
        elements.insert(elements.end(), {last, last + 1, last + 2, last, last + 2, end - 1});
        model_t synthetic;
        std::snprintf(synthetic.name, sizeof(synthetic.name), "synthetic");
        model_surface_t surfaces[3];
        surfaces[0].num_vertices = 4;
        // One triangle but 65528 vertices, 4 to 65531: it fills the space between the outer
        // surfaces, so that a dynamic copy of all three keeps its high indices.
        surfaces[0].num_triangles = 2;
        surfaces[1] = {.num_triangles = 1, .num_firsttriangle = 2, .num_vertices = last - 4, .num_firstvertex = 4};
        surfaces[2] = {.num_triangles = 2, .num_firsttriangle = 3, .num_vertices = end - last,
                       .num_firstvertex = last};
        synthetic.data_surfaces = surfaces;
        synthetic.num_surfaces = synthetic.nummodelsurfaces = 3;
        synthetic.surfmesh.num_vertices = end;
        synthetic.surfmesh.num_triangles = 5;
        synthetic.surfmesh.data_vertex3f = positions.data();
        synthetic.surfmesh.data_element3i = elements.data();
        render_entity_t e;
        e.model = &synthetic;
        R_SurfState_ActivateModelEntity(&e, false, false, false);
        r_surface.current_texture = &material;
        // Leaves out the middle surface, so the elements are copied but still name the mesh's
        // vertices. A dynamic batch of these two would close the gap and end at a small index,
        // which is why that case takes all three.
        const model_surface_t *gapped[] = {&surfaces[0], &surfaces[2]};
        const model_surface_t *all[] = {&surfaces[0], &surfaces[1], &surfaces[2]};
        struct case_t {
            const char *name;
            int debugdynamic;
            const model_surface_t *const *list;
            int count;
        };
        const case_t cases[] = {{"copied", 0, gapped, 2}, {"dynamic", 1, all, 3}};
        for (const case_t &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " ending at " + std::to_string(end));
            Cvar_SetValue("r_batch_debugdynamicvertexpath", c.debugdynamic);
            R_Batch_PrepareVertices(BATCH_WANT_VERTEX, c.count, c.list);
            const surface_state_t &s = r_surface;
            // The elements must not be the model's own, or the check below would read the source
            // instead of a copy.
            ASSERT_NE(s.batch_elements32.data, s.elements32.data);
            // The last element of the last triangle: number 11 for the four copied triangles, 14
            // for the five dynamic ones, and end - 1 in both.
            EXPECT_EQ(s.batch_elements32.data[3 * s.batch_triangle_count - 1], end - 1);
            if (end == 65536) {
                ASSERT_NE(s.batch_elements16.data, nullptr);
                for (int k = 0; k < 3 * s.batch_triangle_count; ++k)
                    EXPECT_EQ(s.batch_elements16.data[k], s.batch_elements32.data[k]);
            } else {
                EXPECT_EQ(s.batch_elements16.data, nullptr);
            }
        }
        // Starts the frame memory over, as each round's dynamic copy takes some 786 kB for
        // positions alone.
        R_FrameData_BeginFrame();
    }
}

// Caller arrays with only 16-bit elements and without texture coordinates,
// made dynamic: the elements come from the 16-bit list, the missing array is
// zero whatever the frame memory held.
TEST_F(Batches, ADynamicCopyOfCallerArraysWithOnly16BitElements)
{
    // Seven vertices: a quad from 0 to 3 and a triangle from 4 to 6.
    const float positions[] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0, 0, 3, 0, 0, 3, 1, 0};
    const unsigned short elements16[] = {0, 1, 2, 0, 2, 3, 4, 5, 6};
    mat4_t identity;
    Mat4_SetIdentity(&identity);
    r_refdef.scene.world_entity = &ent;
    // Of the arrays, just the positions and the 16-bit elements are passed; 7 is the number of
    // vertices and 3 that of triangles.
    R_SurfState_ActivateCustomEntity(&identity, &identity, 0, 0, 1, 1, 1, 1, 7, positions, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, 3, nullptr, elements16, false, false);
    r_surface.current_texture = &material;
    model_surface_t surface;
    // The separate triangle: vertices 4 to 6 and triangle 2, whose elements 4 5 6 start at place 6
    // of the list.
    surface.num_firstvertex = 4;
    surface.num_vertices = 3;
    surface.num_firsttriangle = 2;
    surface.num_triangles = 1;
    const model_surface_t *one[] = {&surface};
    // Fills frame memory with a pattern and gives it back, so that the batch is likely to be built
    // on those bytes. On fresh memory, zeros could be there by chance and the last check would
    // prove nothing.
    R_FrameData_MarkPosition();
    std::memset(R_FrameData_Allocate(4096), 0x7f, 4096);
    R_FrameData_RewindToMark();
    // The arrays have no gap to ask for a copy, so the variable makes the batch dynamic.
    Cvar_SetValue("r_batch_debugdynamicvertexpath", 1);
    R_Batch_PrepareVertices(BATCH_WANT_VERTEX | BATCH_WANT_TEXCOORD, 1, one);
    const surface_state_t &s = r_surface;
    ASSERT_EQ(Kind(), DYNAMIC);
    // Moved down by the surface's first vertex, 4 5 6 become 0 1 2, read from the 16-bit list as
    // there is no other.
    EXPECT_EQ(Elements(), (std::vector<int>{0, 1, 2}));
    // Vertex 4 starts at value 12 and vertex 6 ends before 21, nine values in all.
    EXPECT_EQ(std::vector<float>(s.batch_positions.data, s.batch_positions.data + 9),
              std::vector<float>(positions + 12, positions + 21));
    // Two coordinates for each of the three vertices.
    EXPECT_EQ(std::vector<float>(s.batch_texcoords.data, s.batch_texcoords.data + 6), std::vector<float>(6, 0));
}

// The speed display names each counter of the groups as the enumeration lays them out.
TEST(BatchCounters, NamesFollowTheGroups)
{
    // The tests above reach counters by arithmetic: +1 surfaces, +2 vertices, +3 triangles, and 4
    // from one reason to the next. These samples fail if a name or a counter slips out of step.
    // The entities block has no batch count and goes from surfaces straight to triangles.
    const struct { int counter; const char *name; } cases[] = {
        {R_COUNTER_BATCH_BATCHES, "batch_batches"},
        {R_COUNTER_BATCH_BATCHES + 3, "batch_triangles"},
        {R_COUNTER_BATCH_WITHGAPS, "batch_withgaps"},
        {R_COUNTER_FAST_BATCHES + 1, "fast_surfaces"},
        {R_COUNTER_COPYTRIANGLES_BATCHES + 2, "copytriangles_vertices"},
        {R_COUNTER_DYNAMIC_BATCHES, "dynamic_batches"},
        {R_COUNTER_DYNAMICSKELETAL_BATCHES + 3, "dynamicskeletal_triangles"},
        {R_COUNTER_DYNAMIC_BECAUSE + 4 * R_BATCH_REASON_CVAR, "dynamic_batches_because_cvar"},
        {R_COUNTER_DYNAMIC_BECAUSE + 4 * R_BATCH_REASON_DEFORM_AUTOSPRITE2 + 1,
         "dynamic_surfaces_because_deformvertexes_autosprite2"},
        {R_COUNTER_DYNAMIC_BECAUSE + 4 * R_BATCH_REASON_TCMOD_TURBULENT, "dynamic_batches_because_tcmod_turbulent"},
        {R_COUNTER_DYNAMIC_BECAUSE + 4 * R_BATCH_REASON_NOGAPS + 3, "dynamic_triangles_because_nogaps"},
        {R_COUNTER_ENTITYCACHE_COUNT, "entitycache_count"},
        {R_COUNTER_ENTITYANIMATE_COUNT + 1, "entityanimate_surfaces"},
        {R_COUNTER_ENTITYSKELETAL_COUNT + 2, "entityskeletal_vertices"},
        {R_COUNTER_ENTITYSTATIC_COUNT, "entitystatic_count"},
        {R_COUNTER_ENTITYCUSTOM_COUNT + 3, "entitycustom_triangles"},
        {R_COUNTER_ENTITIES_SURFACES, "entities_surfaces"},
        {R_COUNTER_ENTITIES_SURFACES + 1, "entities_triangles"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(r_counter_names[c.counter], c.name) << c.counter;
}

}  // namespace
