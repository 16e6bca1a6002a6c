// The work on a dynamic batch, on arrays the test fills: each vertex
// deformation and texture-coordinate generator against references worked out
// here from the geometry, CPU skinning against the model's own skinning and
// against blended bone matrices, and vertex colours from the Z1 room's lightmaps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/cmd.h"
#include "core/mathlib.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "fixtures/harnest_fixture.h"
#include "gfx/noise.h"
#include "models/meshmodel_fixture.h"
#include "models/model_mesh.h"
#include "render/gl_rmain.h"
#include "render/r_batch.h"
#include "render/r_animcache.h"
#include "render/r_batchdynamic.h"
#include "render/r_bufferdata.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_surfstate.h"
#include "render/r_view.h"

namespace {

using vec3 = std::array<float, 3>;

// Returns a + scale * b, so a scale of -1 subtracts: Add(p, c, -1) is the offset of p from c.
vec3 Add(vec3 a, vec3 b, float scale = 1)
{
    return {a[0] + scale * b[0], a[1] + scale * b[1], a[2] + scale * b[2]};
}
float Dot(vec3 a, vec3 b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
vec3 Cross(vec3 a, vec3 b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// A zero vector comes back unchanged instead of being divided by its zero length, which would give
// NaN components.
vec3 Unit(vec3 a)
{
    const float length = std::sqrt(Dot(a, a));
    return length ? vec3{a[0] / length, a[1] / length, a[2] / length} : a;
}
// Reads the v-th triple of a packed array with no bounds check; the caller keeps 3 * v + 2 inside
// it.
vec3 At(const std::vector<float> &array, int v)
{
    return {array[3 * v], array[3 * v + 1], array[3 * v + 2]};
}
// The same for a bare pointer, which serves the batch arrays in r_surface and, with v = 0, a
// single vector such as a view axis.
vec3 At(const float *array, int v)
{
    return {array[3 * v], array[3 * v + 1], array[3 * v + 2]};
}

// Compares by component and goes on after a failure, so one bad vertex can report up to three
// lines. A tolerance of 0 asks for exact equality.
void ExpectNear(vec3 got, vec3 want, float tolerance, const char *what)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(got[i], want[i], tolerance) << what << " component " << i;
}

// A dynamic batch the test owns, numbered from 0, installed into r_surface.
struct testbatch_t {
    // Install hands raw pointers into these vectors to r_surface, so nothing may be added after it
    // and the batch must outlive the calls that use it. The deformations mostly write through
    // those pointers, which is why the tests copy the arrays they want to compare with first.
    std::vector<float> positions, normals, svectors, tvectors, texcoords, lightmap_texcoords;
    std::vector<int> elements;

    int Count() const { return int(positions.size() / 3); }
    void Push(std::vector<float> &array, vec3 v) { array.insert(array.end(), v.begin(), v.end()); }
    // The quad c - a - b, c + a - b, c + a + b, c - a + b (a and b at right
    // angles), coordinates (0, 0), (1, 0), (1, 1), (0, 1), wound so that its
    // face normal is a x b, with its own normal and texture vectors.
    void AddQuad(vec3 c, vec3 a, vec3 b)
    {
        // Taken before the pushes below change Count(); the element indices of this quad are
        // relative to it.
        const int first = Count();
        // The signs for a and b at each corner, going round the quad. a and b are half extents, so
        // a = (4, 0, 0) gives an edge 8 long.
        const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        for (const auto &k : corners) {
            Push(positions, Add(Add(c, a, k[0]), b, k[1]));
            Push(normals, Unit(Cross(a, b)));
            Push(svectors, Unit(a));
            Push(tvectors, Unit(b));
            texcoords.insert(texcoords.end(), {0.5f + 0.5f * k[0], 0.5f + 0.5f * k[1]});
            // These are -0.25 or 0.25 and 2 or 4, never the 0 or 1 of the texture coordinates, so
            // a generator that takes the wrong set shows up in the t value.
            lightmap_texcoords.insert(lightmap_texcoords.end(), {0.25f * k[0], 3 + k[1]});
        }
        // Triangles (0, 2, 1) and (0, 3, 2). For the first, (v0 - v2) x (v1 - v2) = (-2a - 2b) x
        // (-2b) = 4 (a x b), which is the stated face normal.
        elements.insert(elements.end(), {first, first + 2, first + 1, first, first + 3, first + 2});
    }
    // The arrays the request names; the others absent.
    void Install(int need)
    {
        // Gives the array's pointer when its flag is in the request and null otherwise, with no
        // buffer and a zero offset. A null pointer is how the code under test learns that an array
        // is absent.
        auto array = [&](std::vector<float> &data, int flag) {
            return surface_array_t<float>{need & flag ? data.data() : nullptr, nullptr, 0};
        };
        r_surface.batch_positions = array(positions, BATCH_WANT_VERTEX);
        r_surface.batch_normals = array(normals, BATCH_WANT_NORMAL);
        r_surface.batch_svectors = array(svectors, BATCH_WANT_VECTOR);
        r_surface.batch_tvectors = array(tvectors, BATCH_WANT_VECTOR);
        r_surface.batch_texcoords = array(texcoords, BATCH_WANT_TEXCOORD);
        r_surface.batch_lightmap_texcoords = array(lightmap_texcoords, BATCH_WANT_LIGHTMAPCOORD);
        r_surface.batch_elements32 = {elements.data(), nullptr, 0};
        r_surface.batch_first_vertex = 0;
        r_surface.batch_vertex_count = Count();
        r_surface.batch_first_triangle = 0;
        r_surface.batch_triangle_count = int(elements.size() / 3);
        r_surface.batch_generated = 1;
    }
};

// Colours are not included; the lightmap test asks for them separately.
constexpr int want_all = BATCH_WANT_VERTEX | BATCH_WANT_NORMAL | BATCH_WANT_VECTOR | BATCH_WANT_TEXCOORD |
                         BATCH_WANT_LIGHTMAPCOORD;

// The wave shapes as the material wave defines them, one period per unit.
double ReferenceShape(int kind, double x)
{
    // Subtracting the floor keeps f in [0, 1) for negative x too: x = -0.25 gives f = 0.75. The
    // quads with negative coordinates depend on this.
    const double f = x - std::floor(x);
    switch (kind) {
    case 1: return 1 - f;
    case 3: return f;
    case 4: return std::sin(2 * M_PI * f);
    case 5: return f < 0.5 ? 1 : -1;
    // The triangle case below runs 0, 1, 0, -1 at f = 0, 0.25, 0.5, 0.75. For example f = 0.375
    // gives 1 - (1.5 - 1) = 0.5. Kinds with no case, such as 2, give 0, so a wave of that kind
    // reduces to its base.
    case 6:
        if (f < 0.25)
            return 4 * f;
        if (f < 0.5)
            return 1 - (4 * f - 1);
        if (f < 0.75)
            return -(4 * f - 2);
        return -(1 - (4 * f - 3));
    default: return 0;
    }
}

// Calls the deformation, texture-coordinate and skinning functions directly, without building a
// batch from a model. These work on the globals r_surface and r_refdef.view, which SetUp copies
// and TearDown puts back, so a test may overwrite any field of them.
class BatchDynamic : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        // Kept before the next line replaces the global, so that TearDown can restore it.
        savedpool = r_main_mempool;
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        for (cvar_t *var : {&r_framedatasize, &r_deformvertexes, &r_smoothnormals_areaweighting})
            Cvar_RegisterVariable(var);
        // Comes after the pool has been made and r_framedatasize registered, as frame memory is
        // set up from them.
        R_FrameData_BeginFrame();
        savedsurface = r_surface;
        savedview = r_refdef.view;
        // The current texture reaches the generators' settings through this pointer, so a test
        // changes tcgen and tcmods by writing to pass.
        texture.materialpass = &pass;
        r_surface.current_texture = &texture;
        // The references below repeat this time as the literal 1.5, so changing it here means
        // changing them as well.
        r_surface.shader_time = 1.5;
        Mat4_SetIdentity(&r_surface.matrix);
        Mat4_SetIdentity(&r_surface.inverse_matrix);
    }
    void TearDown() override
    {
        // Releases the frame memory while r_main_mempool is still the pool it was set up with; the
        // old pool pointer is restored last.
        R_FrameData_FreeAll();
        r_surface = savedsurface;
        r_refdef.view = savedview;
        r_main_mempool = savedpool;
    }
    // The entity turned by degrees about z and moved to origin.
    static void PlaceEntity(float degrees, vec3 origin)
    {
        Mat4_CreateRotate(&r_surface.matrix, degrees, 0, 0, 1);
        Mat4_SetOrigin(&r_surface.matrix, origin[0], origin[1], origin[2]);
        // The inverse has to be renewed whenever the matrix changes, as ToEntity reads it. The
        // simple inversion suffices because the matrix holds only a rotation and a translation.
        Mat4_InvertSimple(&r_surface.inverse_matrix, &r_surface.matrix);
    }
    // Takes a world direction into the entity's space, where batch positions live. The origin
    // plays no part, and the result is made unit length again.
    static vec3 ToEntity(vec3 worlddirection)
    {
        vec3 out;
        Mat4_TransformDirection(&r_surface.inverse_matrix, worlddirection.data(), out.data());
        return Unit(out);
    }
    // Fills the slots from 0 and leaves the later ones as they were. That is enough for its
    // callers, which pass one deformation each; the slot order test clears the slots itself.
    static void SetDeforms(std::initializer_list<z3shaderdeforminfo_t> deforms)
    {
        int i = 0;
        for (const z3shaderdeforminfo_t &d : deforms)
            r_surface.current_texture->deforms[i++] = d;
    }

    mempool_t *savedpool = nullptr;
    surface_state_t savedsurface;
    render_view_t savedview;
    texture_t texture;
    material_pass_t pass;
};

// The normals and texture vectors the mesh builders give positions.
struct builtaxes_t {
    std::vector<float> normals, svectors, tvectors;
};
// Uses the positions it is given but the coordinates and triangles of the batch, so a test can ask
// what the axes would be for positions the batch does not hold. The normals are built first
// because the texture vectors are built from them.
builtaxes_t BuiltAxes(const std::vector<float> &positions, const testbatch_t &batch)
{
    builtaxes_t out{std::vector<float>(positions.size()), std::vector<float>(positions.size()),
                    std::vector<float>(positions.size())};
    const int triangles = int(batch.elements.size() / 3);
    Mod_BuildNormals(0, batch.Count(), triangles, positions.data(), batch.elements.data(), out.normals.data(), true);
    Mod_BuildTextureVectors(0, batch.Count(), triangles, positions.data(), batch.texcoords.data(), out.normals.data(),
                            batch.elements.data(), out.svectors.data(), out.tvectors.data(), true);
    return out;
}

// Reads the batch's own vectors, so it can only judge a deformation that writes the axes in place.
void ExpectAxes(const testbatch_t &batch, const builtaxes_t &want)
{
    for (int v = 0; v < batch.Count(); ++v) {
        SCOPED_TRACE(v);
        ExpectNear(At(batch.normals, v), At(want.normals, v), 1e-5f, "normal");
        ExpectNear(At(batch.svectors, v), At(want.svectors, v), 1e-5f, "s");
        ExpectNear(At(batch.tvectors, v), At(want.tvectors, v), 1e-5f, "t");
    }
}

// The reference splits each vertex's offset from its quad's centre into parts along the normal, s
// and t, then lays those parts along the view's forward, right and up. For the first quad's first
// vertex the offset is (-4, 0, -8), so it lands at the centre - 4 right - 8 up.
TEST_F(BatchDynamic, AutospriteTurnsEveryQuadToFaceTheViewAboutItsCentre)
{
    // With a turned and moved entity the world axes differ from the entity's, so a deformation
    // that forgets to convert the view axes fails.
    PlaceEntity(30, {10, 20, 30});
    const vec3 angles = {20, 50, 0};
    Angles_ToVectors(angles.data(), r_refdef.view.axis_forward, r_refdef.view.axis_right, r_refdef.view.axis_up);
    const vec3 forward = ToEntity(At(r_refdef.view.axis_forward, 0)), right = ToEntity(At(r_refdef.view.axis_right, 0));
    const vec3 up = ToEntity(At(r_refdef.view.axis_up, 0));
    const struct { vec3 c, a, b; } quads[] = {
        {{0, 0, 0}, {4, 0, 0}, {0, 0, 8}},
        {{100, -50, 20}, {0, 3, 0}, {0, 0, -2}},
        {{-30, 7, 5}, {2, 2, 0}, {0, 0, 5}},
    };
    // The quads' own axes, and none at the first vertex, which makes the
    // deformation build them from the triangles first.
    for (bool givenaxes : {true, false}) {
        SCOPED_TRACE(givenaxes ? "given axes" : "built axes");
        testbatch_t batch;
        for (const auto &q : quads)
            batch.AddQuad(q.c, q.a, q.b);
        builtaxes_t axes = {batch.normals, batch.svectors, batch.tvectors};
        if (!givenaxes) {
            // Only the first vertex is cleared, yet the reference axes are rebuilt for the whole
            // batch: one vertex without axes decides for all the quads.
            std::fill_n(batch.normals.begin(), 3, 0.0f);
            std::fill_n(batch.svectors.begin(), 3, 0.0f);
            axes = BuiltAxes(batch.positions, batch);
        }
        std::vector<float> want = batch.positions;
        for (int j = 0; j < batch.Count(); j += 4) {
            // The axes of the quad's first vertex serve all four of its vertices.
            const vec3 c = quads[j / 4].c, n = At(axes.normals, j), s = At(axes.svectors, j), t = At(axes.tvectors, j);
            for (int v = j; v < j + 4; ++v) {
                const vec3 d = Add(At(batch.positions, v), c, -1);
                const vec3 p = Add(Add(Add(c, forward, Dot(d, n)), right, Dot(d, s)), up, Dot(d, t));
                std::copy(p.begin(), p.end(), want.begin() + 3 * v);
            }
        }
        batch.Install(want_all);
        SetDeforms({{Z3DEFORM_AUTOSPRITE}});
        R_Batch_ApplyDeformations(want_all);
        for (int v = 0; v < batch.Count(); ++v) {
            SCOPED_TRACE(v);
            ExpectNear(At(batch.positions, v), At(want, v), 1e-4f, "position");
            // Facing the view; a quad whose texture vectors are right-handed faces it from the front.
            EXPECT_NEAR(std::fabs(Dot(At(batch.normals, v), forward)), 1, 1e-5);
            // Angles give right (0, -1, 0) and up (0, 0, 1) for forward (1, 0, 0), so right x up
            // is -forward and a quad with normal s x t ends with the opposite of forward. Built
            // axes may be left-handed, so there only the absolute value is checked.
            if (givenaxes) {
                EXPECT_NEAR(Dot(At(batch.normals, v), forward), -1, 1e-5);
            }
        }
        // The axes must match those built from the moved positions, not the old axes turned along
        // with the quad.
        ExpectAxes(batch, BuiltAxes(want, batch));
    }
}

TEST_F(BatchDynamic, AutospriteOnThreeVerticesMovesNothingButRebuildsNormalsAndVectors)
{
    // Three vertices make no complete quad, so there is nothing to turn, but the rebuilding that
    // follows a deformation still runs.
    testbatch_t batch;
    batch.positions = {0, 0, 0, 4, 0, 0, 0, 0, 4};
    // Zero axes make the rebuild visible, since (0, -1, 0) cannot be left over from the input.
    batch.normals = batch.svectors = batch.tvectors = std::vector<float>(9, 0.0f);
    batch.texcoords = {0, 0, 1, 0, 0, 1};
    batch.elements = {0, 2, 1};
    const std::vector<float> before = batch.positions;
    batch.Install(want_all);
    SetDeforms({{Z3DEFORM_AUTOSPRITE}});
    R_Batch_ApplyDeformations(want_all);
    EXPECT_EQ(batch.positions, before);
    const builtaxes_t want = BuiltAxes(before, batch);
    ExpectAxes(batch, want);
    for (int v = 0; v < 3; ++v)
        ExpectNear(At(batch.normals, v), {0, -1, 0}, 1e-6f, "normal");   // (v0 - v2) x (v1 - v2)
}

TEST_F(BatchDynamic, Autosprite2TurnsQuadsAboutTheirLongAxisTowardTheEye)
{
    // Off to one side on each axis, so that the upright quads have to turn.
    const vec3 eye = {200, 90, 40};
    r_surface.local_vieworigin[0] = eye[0];
    r_surface.local_vieworigin[1] = eye[1];
    r_surface.local_vieworigin[2] = eye[2];
    // The flat square's up, relative to its centre, goes from (0, -8), the middle of edge (0, 1),
    // to (-8, 0), the middle of edge (0, 3). That is (-8, 8), or (-r2, r2) at unit length.
    const float r2 = float(M_SQRT1_2);
    // right: the first minus the second vertex of the shortest edge; up: from
    // its midpoint to the second shortest edge's.
    const struct { const char *name; vec3 c, a, b, right, up; } cases[] = {
        {"upright 8 x 64", {10, 20, 32}, {4, 0, 0}, {0, 0, 32}, {-1, 0, 0}, {0, 0, 1}},
        // Every edge 16: the vertical ones lose by the height bias, so (0, 1), then (2, 3).
        {"upright square", {0, 0, 0}, {8, 0, 0}, {0, 0, 8}, {-1, 0, 0}, {0, 0, 1}},
        // Flat, no bias: (0, 1) first in order, then (0, 3), which came before (1, 2).
        {"flat square", {-40, 10, 0}, {8, 0, 0}, {0, 8, 0}, {-1, 0, 0}, {-r2, r2, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testbatch_t batch;
        batch.AddQuad(c.c, c.a, c.b);
        const std::vector<float> before = batch.positions;
        batch.Install(want_all);
        SetDeforms({{Z3DEFORM_AUTOSPRITE2}});
        R_Batch_ApplyDeformations(want_all);
        vec3 forward = Add(c.c, eye, -1);
        // Removes the part along up, so the quad turns about that axis only and does not lean
        // toward the eye.
        forward = Unit(Add(forward, c.up, -Dot(forward, c.up)));
        // For the 8 x 64 quad, centre minus eye is (-190, -70, -8); without the up part and at
        // unit length it is (-0.938, -0.346, 0), so the new right is (0.346, -0.938, 0).
        const vec3 newright = Unit(Cross(c.up, forward));
        for (int v = 0; v < 4; ++v) {
            SCOPED_TRACE(v);
            const vec3 p = At(before, v);
            const float along = Dot(c.right, Add(p, c.c, -1));
            // Swaps the offset's part along the old right for the same length along the new one
            // and leaves the rest alone. In the 8 x 64 quad the first vertex (6, 20, 0) has along
            // = 4 and moves by 4 * (1.346, -0.938, 0) to about (11.38, 16.25, 0).
            ExpectNear(At(batch.positions, v), Add(p, Add(newright, c.right, -1), along), 1e-4f, "position");
            // An upright quad now faces the eye across its long axis.
            if (Dot(c.right, c.up) == 0) {
                // The flat square is left out because its right and up are not at right angles
                // (their product is r2). It is skewed as well as turned, and its normal need not
                // line up with forward.
                EXPECT_NEAR(std::fabs(Dot(At(batch.normals, v), forward)), 1, 1e-5);
            }
        }
        // The positions have just been checked, so the deformed ones can serve as the input for
        // the expected axes.
        ExpectAxes(batch, BuiltAxes(batch.positions, batch));
    }
}

// Texture vectors need normals: a request for vectors alone still gets them,
// built into an array of the batch's own.
TEST_F(BatchDynamic, Autosprite2BuildsVectorsWhenNoNormalsWereAskedFor)
{
    testbatch_t batch;
    batch.AddQuad({0, 0, 0}, {4, 0, 0}, {0, 0, 32});
    const int need = BATCH_WANT_VERTEX | BATCH_WANT_VECTOR | BATCH_WANT_TEXCOORD;
    batch.Install(need);
    // The eye sits straight in front of the quad, on the side its normal (0, -1, 0) points to. The
    // old and new right are then both (-1, 0, 0) and the quad stays in place, which makes the
    // expected axes simple.
    r_surface.local_vieworigin[1] = -100;
    SetDeforms({{Z3DEFORM_AUTOSPRITE2}});
    R_Batch_ApplyDeformations(need);
    // Install left this pointer null, so whatever it holds now was set by the call. The assertion
    // stops the test before the loop reads through it.
    ASSERT_NE(r_surface.batch_normals.data, nullptr);
    EXPECT_EQ(r_surface.batch_normals.buffer, nullptr);
    for (int v = 0; v < 4; ++v) {
        SCOPED_TRACE(v);
        ExpectNear(At(r_surface.batch_normals.data, v), {0, -1, 0}, 1e-5f, "normal");
        ExpectNear(At(batch.svectors, v), {1, 0, 0}, 1e-5f, "s");
    }
}

TEST_F(BatchDynamic, BulgeMovesAlongNormalsByTheSineOfTheFirstCoordinate)
{
    // Once with the texture vector arrays absent and once present; the last check of the loop
    // depends on which.
    for (int need : {want_all & ~BATCH_WANT_VECTOR, want_all}) {
        SCOPED_TRACE(need);
        testbatch_t batch;
        batch.AddQuad({0, 0, 0}, {4, 0, 0}, {0, 4, 0});
        batch.AddQuad({20, 0, 0}, {8, 0, 0}, {0, 2, 0});
        const std::vector<float> before = batch.positions, oldsvectors = batch.svectors;
        batch.Install(need);
        // The parameters act as the factor on the first coordinate, the height and the speed: the
        // offset is sin(2 s + 0.5 * 1.5) * 3. That gives about 2.04 where s = 0 and 1.14 where s =
        // 1.
        SetDeforms({{.deform = Z3DEFORM_BULGE, .parms = {2, 3, 0.5f}}});
        R_Batch_ApplyDeformations(need);
        std::vector<float> want = before;
        for (int v = 0; v < batch.Count(); ++v)
            want[3 * v + 2] += float(std::sin(double(batch.texcoords[2 * v] * 2) + 1.5 * 0.5) * 3);
        for (int i = 0; i < int(want.size()); ++i)
            EXPECT_NEAR(batch.positions[i], want[i], 1e-5) << i;
        std::vector<float> normals(want.size());
        // Two quads make the 4 triangles passed here.
        Mod_BuildNormals(0, batch.Count(), 4, want.data(), batch.elements.data(), normals.data(), true);
        for (int i = 0; i < int(want.size()); ++i)
            EXPECT_NEAR(batch.normals[i], normals[i], 1e-5) << i;
        // The edges at s = 0 and s = 1 rise by different amounts, so each quad tilts and its s
        // vectors must change. If vectors were not requested, the test's array must stay as it
        // was.
        EXPECT_EQ(batch.svectors != oldsvectors, (need & BATCH_WANT_VECTOR) != 0);
    }
}

TEST_F(BatchDynamic, WaveMovesAlongNormalsByItsShapeAtEachVertex)
{
    // The high byte of a wave function picks one of these, counted from 1: 0x100 takes the first,
    // which is 0, and 0x200 the second, which halves the wave.
    r_surface.user_wave_params[0] = 0;
    r_surface.user_wave_params[1] = 0.5f;
    const struct { const char *name; int func; float spread; float wave[4]; bool moves; } cases[] = {
        {"sin", 4, 64, {1, 2, 0.25f, 2}, true},
        {"square, spread 0 as 100", 5, 0, {0, 3, 0.1f, 0.3f}, true},
        {"triangle", 6, 16, {0.5f, 1, 0, 0.7f}, true},
        {"sawtooth", 3, 32, {0, 1, 0, 1}, true},
        {"inversesawtooth", 1, 32, {0, 1, 0.5f, -1}, true},
        {"noise gives the base", 2, 32, {1.5f, 4, 0, 1}, true},
        {"frequency 0: one value", 4, 8, {1, 2, 0.125f, 0}, true},
        {"second user parameter", 0x200 | 4, 64, {1, 2, 0.25f, 2}, true},
        {"base and amplitude 0", 4, 64, {0, 0, 0.25f, 2}, false},
        {"a user parameter of 0", 0x100 | 4, 64, {1, 2, 0.25f, 2}, false},
    };
    // Unit length, and 0.8 when multiplied with the face normal (0, 0, 1). The rebuilt normals
    // therefore fall below the 0.999 limit even when a wave moves the whole quad by one value.
    const vec3 tilted = {0.6f, 0, 0.8f};   // not the quads' face normal: a rebuild shows
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testbatch_t batch;
        batch.AddQuad({3, 5, 7}, {4, 0, 0}, {0, 4, 0});
        batch.AddQuad({-20, 9, 1}, {8, 0, 0}, {0, 2, 0});
        for (int v = 0; v < batch.Count(); ++v)
            std::copy(tilted.begin(), tilted.end(), batch.normals.begin() + 3 * v);
        const std::vector<float> before = batch.positions;
        batch.Install(want_all);
        SetDeforms({{.deform = Z3DEFORM_WAVE, .parms = {c.spread}, .wavefunc = c.func,
                     .waveparms = {c.wave[0], c.wave[1], c.wave[2], c.wave[3]}}});
        R_Batch_ApplyDeformations(want_all);
        // The spread is a divisor, so 64 adds 1/64 of a period for each unit of x + y + z; 0
        // cannot be divided by and stands for a factor of 100.
        const double spread = c.spread ? 1.0 / c.spread : 100;
        // For 0x204, (0x204 >> 8) - 1 = 1 selects the second parameter, 0.5. Functions below 256
        // are not scaled.
        const double user = c.func >= 256 ? r_surface.user_wave_params[(c.func >> 8) - 1] : 1;
        for (int v = 0; v < batch.Count(); ++v) {
            SCOPED_TRACE(v);
            const vec3 p = At(before, v);
            // In the "sin" case the first vertex (-1, 1, 7) has x = 7 / 64 + 0.25 + 1.5 * 2 =
            // 3.359, and the value is 1 + 2 sin(2 pi * 0.359), about 2.55. With frequency 0
            // neither position nor time counts, and the phase alone gives one value for the whole
            // batch.
            const double x = c.wave[3] ? (p[0] + p[1] + p[2]) * spread + c.wave[2] + 1.5 * c.wave[3] : c.wave[2];
            const float value = c.moves ? float((c.wave[0] + c.wave[1] * ReferenceShape(c.func & 0xff, x)) * user) : 0;
            ExpectNear(At(batch.positions, v), Add(p, tilted, value), 1e-4f, "position");
            if (c.moves) {
                EXPECT_LT(Dot(At(batch.normals, v), tilted), 0.999f) << "normals rebuilt";
            } else {
                // A wave that comes to nothing must skip the rebuild too, so the tilted normals
                // have to survive exactly.
                ExpectNear(At(batch.normals, v), tilted, 0, "normal");
            }
        }
    }
}

TEST_F(BatchDynamic, NormalDeformationBendsNormalsByValueNoiseInANewArray)
{
    testbatch_t batch;
    batch.AddQuad({3, 5, 7}, {4, 0, 0}, {0, 4, 0});
    batch.AddQuad({-20, 9, 1}, {0, 8, 0}, {0, 0, 2});
    const std::vector<float> before = batch.positions, oldnormals = batch.normals, oldsvectors = batch.svectors;
    batch.Install(want_all);
    // A nonzero offset makes the later check for 0 meaningful: the new array has to replace the
    // offset together with the pointer.
    r_surface.batch_normals.offset = 64;
    SetDeforms({{.deform = Z3DEFORM_NORMAL, .parms = {0.7f, 2}}});
    R_Batch_ApplyDeformations(want_all);
    EXPECT_EQ(batch.positions, before);
    // The installed normals stay untouched, because the bent ones go into separate memory.
    EXPECT_EQ(batch.normals, oldnormals);
    ASSERT_NE(r_surface.batch_normals.data, batch.normals.data());
    EXPECT_EQ(r_surface.batch_normals.offset, 0);
    const float t = float(1.5 * 2);
    for (int v = 0; v < batch.Count(); ++v) {
        SCOPED_TRACE(v);
        const vec3 p = At(before, v);
        const float x = p[0] * 0.98f, y = p[1] * 0.98f, z = p[2] * 0.98f;
        // Each component takes its own noise sample. The shifts of 98 and 196 in x are 100 and 200
        // units after the scale of 0.98. The sum of the old normal and 0.7 times the noise is then
        // made unit length.
        const vec3 want = Unit(Add(At(oldnormals, v), {valuenoise4d(x, y, z, t), valuenoise4d(x + 98, y, z, t),
                                                      valuenoise4d(x + 196, y, z, t)}, 0.7f));
        ExpectNear(At(r_surface.batch_normals.data, v), want, 1e-6f, "normal");
    }
    // Unlike the normals, the texture vectors are rewritten in the test's own array.
    EXPECT_NE(batch.svectors, oldsvectors);
}

TEST_F(BatchDynamic, MoveAndTheSlotOrder)
{
    // At time 1.5 the phase is 0.125 + 0.25 * 1.5 = 0.5, where the sine is 0, so one move shifts
    // by the base alone: 0.5 * (1, 2, 3) = (0.5, 1, 1.5). Four slots add up to (2, 4, 6).
    const z3shaderdeforminfo_t move = {.deform = Z3DEFORM_MOVE, .parms = {1, 2, 3}, .wavefunc = 4,
                                       .waveparms = {0.5f, 2, 0.125f, 0.25f}};
    // The wave parameters left out are zero, so base and amplitude give no movement.
    const z3shaderdeforminfo_t off = {.deform = Z3DEFORM_MOVE, .parms = {1, 2, 3}, .wavefunc = 4};
    // This kind moves nothing here, but unlike kind 0 it does not end the list, so the slot after
    // it still runs.
    const z3shaderdeforminfo_t shadow = {.deform = 1};
    const float value = float(0.5 + 2 * std::sin(2 * M_PI * (0.125 + 0.25 * 1.5)));
    const struct { const char *name; std::vector<z3shaderdeforminfo_t> deforms; int cvar; float moves; } cases[] = {
        {"one", {move}, 1, 1},
        {"two", {move, move}, 1, 2},
        {"after projectionshadow", {shadow, move}, 1, 1},
        {"the list ends at kind 0", {move, {}, move}, 1, 1},
        {"all four slots", {move, move, move, move}, 1, 4},
        {"switched off", {off}, 1, 0},
        {"r_deformvertexes 0", {move}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testbatch_t batch;
        batch.AddQuad({3, 5, 7}, {4, 0, 0}, {0, 4, 0});
        const std::vector<float> before = batch.positions;
        batch.Install(BATCH_WANT_VERTEX);
        // The texture lives through all the cases, so slots from a longer list would otherwise
        // carry over into a shorter one.
        std::fill(std::begin(texture.deforms), std::end(texture.deforms), z3shaderdeforminfo_t{});
        std::copy(c.deforms.begin(), c.deforms.end(), texture.deforms);
        Cvar_SetValueQuick(&r_deformvertexes, float(c.cvar));
        R_Batch_ApplyDeformations(BATCH_WANT_VERTEX);
        for (int v = 0; v < 4; ++v)
            ExpectNear(At(batch.positions, v), Add(At(before, v), {1, 2, 3}, value * c.moves), 1e-5f, "position");
    }
}

TEST_F(BatchDynamic, TextureCoordinateGeneratorsThenTurbulence)
{
    // A quarter turn makes entity and world directions differ, which matters to the environment
    // case: its reflection is worked out in the entity and looked up in the world.
    PlaceEntity(90, {0, 0, 50});
    const vec3 eye = {30, -40, 60};
    std::copy(eye.begin(), eye.end(), r_surface.local_vieworigin);
    // The amplitude is 0.25, the phase 0.1 and the frequency 0.5; the first parameter plays no
    // part in the reference below.
    const z3shadertcmodinfo_t turb = {.tcmod = Z3TCMOD_TURBULENT, .parms = {0, 0.25f, 0.1f, 0.5f}};
    const struct { const char *name; int tcgen; bool turb; int need; } cases[] = {
        {"texture", 1, false, want_all},
        {"vector", Z3TCGEN_VECTOR, false, want_all},
        {"lightmap", Z3TCGEN_LIGHTMAP, false, want_all},
        {"lightmap without lightmap coordinates", Z3TCGEN_LIGHTMAP, false, want_all & ~BATCH_WANT_LIGHTMAPCOORD},
        {"environment", Z3TCGEN_ENVIRONMENT, false, want_all},
        {"turb alone", 1, true, want_all},
        {"environment then turb", Z3TCGEN_ENVIRONMENT, true, want_all},
        {"no texture coordinates", Z3TCGEN_VECTOR, true, want_all & ~BATCH_WANT_TEXCOORD},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testbatch_t batch;
        batch.AddQuad({3, 5, 7}, {4, 0, 0}, {0, 4, 0});
        batch.AddQuad({-20, 9, 1}, {0, 8, 0}, {0, 0, 2});
        const std::vector<float> before = batch.texcoords;
        batch.Install(c.need);
        pass.tcgen = {.tcgen = c.tcgen, .parms = {0.5f, 0, 0.25f, 0, -1, 2}};
        // Cleared for cases without turbulence, as pass keeps the setting of the case before.
        pass.tcmods[0] = c.turb ? turb : z3shadertcmodinfo_t{};
        R_Batch_GenerateTexcoords();
        // Without the array there is nothing to write to, and the generator must not make one.
        if (!(c.need & BATCH_WANT_TEXCOORD)) {
            EXPECT_EQ(r_surface.batch_texcoords.data, nullptr);
            continue;
        }
        const float *got = r_surface.batch_texcoords.data;
        // The environment generator puts its result in a new array, while the others write over
        // the installed one. The reference therefore starts from the copy in before.
        EXPECT_EQ(got == batch.texcoords.data(), c.tcgen != Z3TCGEN_ENVIRONMENT);
        for (int v = 0; v < batch.Count(); ++v) {
            SCOPED_TRACE(v);
            const vec3 p = At(batch.positions, v), n = At(batch.normals, v);
            float want[2] = {before[2 * v], before[2 * v + 1]};
            if (c.tcgen == Z3TCGEN_VECTOR) {
                // The first three parameters are the vector for s and the next three the one for
                // t.
                want[0] = Dot(p, {0.5f, 0, 0.25f});
                want[1] = Dot(p, {0, -1, 2});
            } else if (c.tcgen == Z3TCGEN_LIGHTMAP && (c.need & BATCH_WANT_LIGHTMAPCOORD)) {
                // When lightmap coordinates were not requested, want keeps the original texture
                // coordinates, which is the expected fallback.
                want[0] = batch.lightmap_texcoords[2 * v];
                want[1] = batch.lightmap_texcoords[2 * v + 1];
            } else if (c.tcgen == Z3TCGEN_ENVIRONMENT) {
                // Reflects the direction to the eye about the normal, 2 n (n . d) - d. For the
                // first vertex (-1, 1, 7), d is (31, -41, 53) and n is (0, 0, 1), so the result is
                // (-31, 41, 53).
                const vec3 d = Add(eye, p, -1), reflected = Add(Add({}, n, 2 * Dot(n, d)), d, -1);
                vec3 r;
                Mat4_TransformDirection(&r_surface.matrix, reflected.data(), r.data());
                r = Unit(r);
                // Maps the y and z of the unit direction from [-1, 1] to [0, 1], with z turned
                // over; x is not used.
                want[0] = 0.5f * r[1] + 0.5f;
                want[1] = -0.5f * r[2] + 0.5f;
            }
            if (c.turb) {
                // 0.1 + 0.5 * 1.5 = 0.85 periods. Turbulence depends on the vertex position, x + z
                // for s and y for t, with one period per 1024 units, and is added to whatever the
                // generator produced.
                const float x0 = float(0.1 + 0.5 * 1.5);
                want[0] += 0.25f * float(std::sin(2 * M_PI * ((p[0] + p[2]) / 1024 + x0)));
                want[1] += 0.25f * float(std::sin(2 * M_PI * (p[1] / 1024 + x0)));
            }
            EXPECT_NEAR(got[2 * v], want[0], 1e-5);
            EXPECT_NEAR(got[2 * v + 1], want[1], 1e-5);
        }
    }
}

// Expands along the first row.
double Determinant(const double t[3][3])
{
    return t[0][0] * (t[1][1] * t[2][2] - t[1][2] * t[2][1]) - t[0][1] * (t[1][0] * t[2][2] - t[1][2] * t[2][0]) +
           t[0][2] * (t[1][0] * t[2][1] - t[1][1] * t[2][0]);
}

TEST_F(BatchDynamic, SkinningBlendsOneTwoOrFourBonesAndTurnsNormalsByTheCofactor)
{
    // Bone 0 turns and moves; bone 1 is bone 0 scaled by 3; bone 2 shears.
    mat4_t m0, m1;
    Mat4_CreateRotate(&m0, 40, 1, 2, 3);
    Mat4_SetOrigin(&m0, 5, -6, 7);
    m1 = m0;
    // Scales the axes by 3 and keeps the origin, so bones 0 and 1 differ only in their 3 x 3 part.
    Mat4_Scale(&m1, 3, 1);
    // Three rows of four with the translation last. The 3 x 3 part has determinant 2, so
    // directions stay well defined under it.
    const float shear[12] = {1, 0.5f, 0, 1, 0, 1, 0.25f, -2, 0, 0, 2, 3};
    std::vector<float> bones(36);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            bones[4 * r + c] = m0.m[r][c];
            bones[12 + 4 * r + c] = m1.m[r][c];
        }
    std::copy(std::begin(shear), std::end(shear), bones.begin() + 24);
    // The weights of each vertex add up to 255, which stands for 1. Slots of weight 0 still name
    // other bones, so a blend that counted them would go wrong.
    const struct { std::uint8_t index[4], weight[4]; } cases[] = {
        {{0, 1, 2, 1}, {255, 0, 0, 0}},    // bone 0 exactly
        {{1, 0, 0, 0}, {255, 0, 0, 0}},    // scaled: unit normals still
        {{0, 2, 1, 1}, {128, 127, 0, 0}},  // two bones
        {{2, 0, 1, 2}, {100, 60, 50, 45}}, // four
        {{1, 1, 1, 1}, {64, 64, 64, 63}},
    };
    const int n = int(std::size(cases));
    std::vector<float> positions, normals, svectors, tvectors;
    std::vector<std::uint8_t> indices, weights;
    for (int v = 0; v < n; ++v) {
        positions.insert(positions.end(), {float(v) + 1, 2 - float(v), 0.5f * float(v)});
        const vec3 nv = Unit({1, float(v), 2}), sv = Unit({0, 1, -float(v)}), tv = Unit(Cross(nv, sv));
        normals.insert(normals.end(), nv.begin(), nv.end());
        svectors.insert(svectors.end(), sv.begin(), sv.end());
        tvectors.insert(tvectors.end(), tv.begin(), tv.end());
        indices.insert(indices.end(), cases[v].index, cases[v].index + 4);
        weights.insert(weights.end(), cases[v].weight, cases[v].weight + 4);
    }
    // Skinning writes over the arrays it is given, so the references need the unskinned vertices
    // from here.
    const std::vector<float> before[4] = {positions, normals, svectors, tvectors};
    r_surface.batch_vertex_count = n;
    r_surface.batch_positions = {positions.data()};
    r_surface.batch_normals = {normals.data()};
    r_surface.batch_svectors = {svectors.data()};
    r_surface.batch_tvectors = {tvectors.data()};
    r_surface.batch_bone_indices = {indices.data()};
    r_surface.batch_bone_weights = {weights.data()};
    // The offset of 16 is there only to be seen going back to 0 below.
    r_surface.batch_bone_transforms = {bones.data(), nullptr, 16};
    r_surface.batch_bone_transform_count = 3;
    R_Batch_SkinOnCPU();
    // The arrays now hold posed vertices, so the bones must be gone from the batch or it would be
    // skinned a second time.
    EXPECT_EQ(r_surface.batch_bone_transforms.data, nullptr);
    EXPECT_EQ(r_surface.batch_bone_transforms.offset, 0);
    EXPECT_EQ(r_surface.batch_bone_transform_count, 0);
    for (int v = 0; v < n; ++v) {
        SCOPED_TRACE(v);
        // The blended matrix in double, and its inverse transpose for directions.
        double m[3][4] = {};
        for (int k = 0; k < 4; ++k)
            for (int e = 0; e < 12; ++e)
                m[e / 4][e % 4] += cases[v].weight[k] / 255.0 * bones[12 * cases[v].index[k] + e];
        const vec3 p = At(before[0], v);
        // A single bone at full weight must give exactly that bone's transform, hence EXPECT_EQ on
        // floats. Adding the terms in another order, here or in the skinning, can break this
        // through rounding.
        if (cases[v].weight[0] == 255) {
            const float *b = bones.data() + 12 * cases[v].index[0];
            for (int r = 0; r < 3; ++r)
                EXPECT_EQ(positions[3 * v + r],
                          b[4 * r] * p[0] + b[4 * r + 1] * p[1] + b[4 * r + 2] * p[2] + b[4 * r + 3]);
        }
        for (int r = 0; r < 3; ++r)
            EXPECT_NEAR(positions[3 * v + r], m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3], 1e-4);
        const double part[3][3] = {{m[0][0], m[0][1], m[0][2]}, {m[1][0], m[1][1], m[1][2]},
                                   {m[2][0], m[2][1], m[2][2]}};
        const double det = Determinant(part);
        // Cramer's rule divides by it. The cofactor matrix is the determinant times the inverse
        // transpose, so the two give the same unit direction only when the determinant is
        // positive.
        ASSERT_GT(det, 0);
        for (int s = 1; s < 4; ++s) {
            const vec3 d = At(before[s], v);
            // (M^-1)^T d solves M^T x = d: Cramer's rule on the transpose.
            double x[3];
            for (int i = 0; i < 3; ++i) {
                double t[3][3];
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c)
                        t[r][c] = c == i ? d[r] : m[c][r];
                x[i] = Determinant(t) / det;
            }
            // Only the direction is compared: the bone scaled by 3 gives a third of the length
            // before this.
            const vec3 want = Unit({float(x[0]), float(x[1]), float(x[2])});
            const std::vector<float> &got = s == 1 ? normals : s == 2 ? svectors : tvectors;
            ExpectNear(At(got, v), want, 1e-5f, "direction");
            EXPECT_NEAR(Dot(At(got, v), At(got, v)), 1, 1e-5);
        }
    }
}

// The HARNEST box skinned on the GPU by the animation cache, made current
// and forced dynamic: skinned on the CPU, against the model's own skinning of
// the same pose.
class BatchSkinning : public MeshModelFixture {
protected:
    void SetUp() override
    {
        MeshModelFixture::SetUp();
        R_Main_RegisterVariables();
        R_FrameData_BeginFrame();
        R_BufferData_BeginFrame();
        savedsurface = r_surface;
    }
    void TearDown() override
    {
        // A global switch that the test turns on, so it is turned off again even when an assertion
        // ends the test early.
        r_gpuskeletal = 0;
        r_surface = savedsurface;
        R_FrameData_FreeAll();
        R_BufferData_FreeAll();
        // The base fixture goes last, after the frame and buffer memory taken on top of it has
        // been released.
        MeshModelFixture::TearDown();
    }
    surface_state_t savedsurface;
};

TEST_F(BatchSkinning, AGPUSkinnedEntityForcedDynamicSkinsAsTheModelDoes)
{
    const z1bsp_load_t load = LoadBytes("models/bones.iqm", SkelFixture_HARNEST().bytes);
    ASSERT_EQ(load.error, "");
    model_t *mod = load.mod;
    render_entity_t ent;
    ent.model = mod;
    ent.blended_frames[0] = {1, 1};
    // Makes the cache store bone transforms for the entity instead of posed vertices; the
    // assertion on animcache_bone_transforms confirms it.
    r_gpuskeletal = 1;
    ASSERT_EQ(R_AnimCache_PrepareEntity(&ent, 1, 1), 1);
    ASSERT_NE(ent.animcache_bone_transforms.data, nullptr);
    R_SurfState_ActivateModelEntity(&ent, true, true, false);
    r_surface.current_texture = mod->data_surfaces[0].texture;
    std::vector<const model_surface_t *> list;
    for (int i = 0; i < mod->num_surfaces; ++i)
        list.push_back(&mod->data_surfaces[i]);
    // Sends the batch down the dynamic path although its vertices could be drawn from static
    // buffers, so the cached bones have to be applied on the CPU.
    Cvar_SetValueQuick(&r_batch_debugdynamicvertexpath, 1);
    // Cleared so that the count of 1 below belongs to this one call.
    std::fill(std::begin(r_refdef.counters), std::end(r_refdef.counters), 0);
    R_Batch_PrepareVertices(want_all, int(list.size()), list.data());
    EXPECT_EQ(r_refdef.counters[R_COUNTER_DYNAMICSKELETAL_BATCHES], 1);
    EXPECT_EQ(r_surface.batch_bone_transforms.data, nullptr);
    EXPECT_EQ(r_surface.batch_bone_transform_count, 0);

    // The box's two surfaces share its vertices: each is copied in list order.
    const std::size_t n3 = 3 * std::size_t(mod->surfmesh.num_vertices);
    std::vector<std::vector<float>> direct(4, std::vector<float>(n3));
    // Poses the whole model from the same blended frames, indexed by the model's vertex numbers.
    mod->AnimateVertices(mod, ent.blended_frames, nullptr, direct[0].data(), direct[1].data(), direct[2].data(),
                         direct[3].data());
    const float *batch[4] = {r_surface.batch_positions.data, r_surface.batch_normals.data,
                             r_surface.batch_svectors.data, r_surface.batch_tvectors.data};
    // v counts through the batch and i through the model. A vertex used by both surfaces is met at
    // two values of v and compared with the same direct result each time.
    int v = 0;
    for (const model_surface_t *surf : list)
        for (int i = surf->num_firstvertex; i < surf->num_firstvertex + surf->num_vertices; ++i, ++v) {
            SCOPED_TRACE(i);
            ExpectNear(At(batch[0], v), At(direct[0], i), 1e-4f, "position");
            for (int k = 1; k < 4; ++k)
                ExpectNear(At(batch[k], v), Unit(At(direct[k], i)), 1e-4f, "direction");
        }
}

// The Z1 room with a floor of four light styles (layer k holds 128 >> k), a
// west wall of light 64 and the unlit sky ceiling, batched with colours.
class BatchLightmapColors : public Z1BSPFixture {
protected:
    void SetUp() override
    {
        Z1BSPFixture::SetUp();
        R_Main_RegisterVariables();
        R_FrameData_BeginFrame();
        savedsurface = r_surface;
        // The test writes the first entries of this global table, so all of it is kept for
        // TearDown.
        std::copy(std::begin(r_refdef.scene.style_scale256), std::end(r_refdef.scene.style_scale256), savedstyles);
    }
    void TearDown() override
    {
        std::copy(std::begin(savedstyles), std::end(savedstyles), r_refdef.scene.style_scale256);
        r_surface = savedsurface;
        R_FrameData_FreeAll();
        Z1BSPFixture::TearDown();
    }
    surface_state_t savedsurface;
    std::uint16_t savedstyles[R_MAXLIGHTSTYLES] = {};
};

TEST_F(BatchLightmapColors, StylesScaleTheirLayersSumAndClamp)
{
    z1map_t map = Z1Map_Room();
    z1map_room_t &room = map.rooms[0];
    // Slot 0 keeps the room's default style, so the floor has four layers, each driven by its own
    // entry of style_scale256.
    room.walls[Z1MAP_WALL_FLOOR].styles[1] = 1;
    room.walls[Z1MAP_WALL_FLOOR].styles[2] = 2;
    room.walls[Z1MAP_WALL_FLOOR].styles[3] = 3;
    for (std::uint8_t &channel : room.walls[Z1MAP_WALL_WEST].light)
        channel = 64;
    const z1bsp_load_t load = Load(Z1Map_Make(map, Z1MAP_V29));
    ASSERT_EQ(load.error, "");
    const model_t *world = load.mod;
    // Returns the first surface whose texture has this name, or null. Each of the three surfaces
    // is recognised by its texture alone.
    auto find = [&](const char *name) -> const model_surface_t * {
        for (int i = 0; i < world->num_surfaces; ++i)
            if (!std::strcmp(world->data_surfaces[i].texture->name, name))
                return &world->data_surfaces[i];
        return nullptr;
    };
    const model_surface_t *floor = find("wall"), *west = find("+0lava"), *sky = find("sky1");
    ASSERT_TRUE(floor && west && sky);
    ASSERT_TRUE(floor->lightmapinfo && floor->lightmapinfo->samples);
    // Makes sure the styles survived loading; without the fourth layer the sums below would be
    // wrong for a reason unrelated to batching.
    ASSERT_EQ(floor->lightmapinfo->styles[3], 3);
    // The colours come out in this order, and the checking loop walks the same list.
    const model_surface_t *list[] = {floor, west, sky};
    render_entity_t ent;
    ent.model = load.mod;
    R_SurfState_ActivateModelEntity(&ent, false, false, false);
    r_surface.current_texture = floor->texture;
    // Each colour is the sum of layer times scale, shifted right by 7, held to 255 and divided by
    // 255. In the first case 128 * 256 >> 7 = 256 is held to 255 and gives 1. The west wall has
    // style 0 only, so the other three scales do not change it.
    const struct { std::uint16_t styles[4]; float floor, west; } cases[] = {
        {{256, 0, 0, 0}, 1, 128 / 255.0f},          // 128 at 256 saturates; 64 gives 128
        {{128, 256, 0, 0}, 1, 64 / 255.0f},         // 128 + 128 = 256 saturates
        {{0, 64, 128, 256}, 96 / 255.0f, 0},        // 64 x 64 + 32 x 128 + 16 x 256 = 96 << 7
        {{256, 256, 256, 256}, 1, 128 / 255.0f},    // 480 clamps
        {{0, 0, 0, 0}, 0, 0},
    };
    for (const auto &c : cases) {
        std::copy(std::begin(c.styles), std::end(c.styles), r_refdef.scene.style_scale256);
        // The counters are not cleared between cases, so the check looks for an increase of one
        // over this value.
        const int before = r_refdef.counters[R_COUNTER_DYNAMIC_BECAUSE + 4 * R_BATCH_REASON_LIGHTMAPVERTEX];
        R_Batch_PrepareVertices(BATCH_WANT_VERTEX | BATCH_WANT_COLOR, 3, list);
        EXPECT_EQ(r_refdef.counters[R_COUNTER_DYNAMIC_BECAUSE + 4 * R_BATCH_REASON_LIGHTMAPVERTEX], before + 1);
        ASSERT_NE(r_surface.batch_colors.data, nullptr);
        const float *colors = r_surface.batch_colors.data;
        int v = 0;
        for (const model_surface_t *s : list) {
            // The sky has no light of its own, so it must come out black whatever the scales are.
            const float want = s == floor ? c.floor : s == west ? c.west : 0;
            for (int i = 0; i < s->num_vertices; ++i, ++v) {
                SCOPED_TRACE(testing::Message() << c.styles[0] << " " << c.styles[1] << " vertex " << v);
                for (int k = 0; k < 3; ++k)
                    EXPECT_FLOAT_EQ(colors[4 * v + k], want);
                // Alpha stays 1 even where the light is 0; styles affect the three colour channels
                // only.
                EXPECT_EQ(colors[4 * v + 3], 1);
            }
        }
    }
}

}  // namespace
