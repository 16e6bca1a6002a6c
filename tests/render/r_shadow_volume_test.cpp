// Shadow volumes: the triangles marked as casters, the capped volumes built
// from them (tables of small meshes, properties over seeded random closed
// ones), the marks' generations and growth, compiling into a light's mesh,
// and on Mesa the stencil state of the volume mode and the calls that draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/closedmesh_fixture.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/gl_context.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "models/model_mesh.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightmode.h"
#include "render/r_shadow_volume.h"

namespace {

// Follows shadow volumes from marked triangles to capped geometry and on to a light's mesh or to
// draw calls. R_Shadow_ResetTriangleMarks comes first for a mesh, R_Shadow_PrepareVolume then
// takes the list of casters, and R_Shadow_BuildCappedVolume writes the elements and positions.
// R_Shadow_Volume goes the whole way from a list and either appends to the light being compiled or
// draws. All of them share the arrays and counters in r_shadow_volume, which the fixtures clear
// before and after each test. The tests on the device compare driver state and recorded calls.
constexpr float NOWHERE[3] = {0, 0, 0};

// A built volume copied out of the scratch arrays.
struct volume_t {
    // The vectors are cut to these two counts: three indices for each triangle, three floats for
    // each vertex.
    int triangles = 0;
    int vertices = 0;
    std::vector<int> elements;
    std::vector<float> positions;
};

// Marks for the mesh, then the volume of the list, as R_Shadow_Volume builds it.
volume_t BuildVolume(const closedmesh_t &mesh, const std::vector<int> &list, const float origin[3],
                     const float *direction, float distance)
{
    // The order matters: the reset makes the marks fit this mesh, and the preparation marks the
    // listed triangles, which the builder needs to tell a shared edge from an open one.
    R_Shadow_ResetTriangleMarks(mesh.NumTriangles());
    R_Shadow_PrepareVolume(mesh.NumVertices(), int(list.size()), list.data());
    volume_t v;
    // The worst case for a listed triangle is two caps and two triangles on each of three sides, 8
    // triangles or 24 indices. Each source vertex can give a near and a far copy, 6 floats.
    v.elements.resize(list.size() * 24);
    v.positions.resize(std::size_t(mesh.NumVertices()) * 6);
    v.triangles = R_Shadow_BuildCappedVolume(mesh.elements.data(), mesh.neighbours.data(), mesh.positions.data(),
                                             &v.vertices, v.elements.data(), v.positions.data(), distance, origin,
                                             direction, int(list.size()), list.data());
    v.elements.resize(std::size_t(v.triangles) * 3);
    v.positions.resize(std::size_t(v.vertices) * 3);
    return v;
}

// Meshes of a few triangles with their neighbours.
closedmesh_t Mesh_Make(std::vector<float> positions, std::vector<int> elements)
{
    // There is one neighbour for each edge, so the array is as long as the elements. Entry 3 * t +
    // k belongs to the edge of triangle t from corner k to the next.
    closedmesh_t mesh{std::move(positions), std::move(elements), {}};
    mesh.neighbours.resize(mesh.elements.size());
    Mod_FindTriangleNeighbors(mesh.neighbours.data(), mesh.elements.data(), mesh.NumTriangles());
    return mesh;
}

closedmesh_t Mesh_Triangle()
{
    return Mesh_Make({0, 0, 0, 10, 0, 0, 0, 10, 0}, {0, 1, 2});
}

// Two triangles sharing the edge 0-2.
closedmesh_t Mesh_Quad()
{
    // The shared edge is the last one of triangle 0, from 2 to 0, and the first one of triangle 1,
    // from 0 to 2.
    return Mesh_Make({0, 0, 0, 10, 0, 0, 10, 10, 0, 0, 10, 0}, {0, 1, 2, 0, 2, 3});
}

// Six times the determinant of the triangles' corners, summed: the signed
// volume of a closed mesh, whose sign is its winding.
double SignedVolume(const volume_t &v)
{
    // Each term is a . (b x c). Swapping two corners of a triangle flips its sign, so a volume
    // wound the other way gives the negated sum. Doubles keep the rounding small where large terms
    // cancel.
    double sum = 0;
    for (int t = 0; t < v.triangles; ++t) {
        const float *a = &v.positions[3 * std::size_t(v.elements[3 * t])];
        const float *b = &v.positions[3 * std::size_t(v.elements[3 * t + 1])];
        const float *c = &v.positions[3 * std::size_t(v.elements[3 * t + 2])];
        sum += double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
               double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
               double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0]);
    }
    return sum;
}

// The engine's memory with the renderer's pool and the casting variable; the
// scratch arrays go with the pool.
class ShadowVolume : public testing::Test {
    enginestate_guard_t engine_state;

protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Cvar_RegisterVariable(&r_shadow_frontsidecasting);
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        // The whole structure is copied because the tests change its counters, and R_Shadow_Volume
        // may do so too.
        savedrefdef = r_refdef;
        savedrendermode = r_shadow.rendermode;
        // The scratch arrays must not carry over into this test, as the pool they are allocated
        // from has just been made anew.
        R_Shadow_ClearVolumeState();
    }
    void TearDown() override
    {
        R_Shadow_ClearVolumeState();
        // A test may leave this pointing at a light on its own stack, which no longer exists at
        // this point.
        r_shadow_compilingrtlight = nullptr;
        r_shadow.rendermode = savedrendermode;
        r_refdef = savedrefdef;
        r_main_mempool = nullptr;          // freed with every pool by the guard
    }
    // In these tests 1 marks triangles that face the light, 0 those that face away and 2 none. For
    // the winding of a volume, 2 behaves like 1.
    static void SetCasting(int value) { Cvar_SetValueQuick(&r_shadow_frontsidecasting, float(value)); }
    render_frame_t savedrefdef;
    int savedrendermode = 0;
};

TEST_F(ShadowVolume, CountsOfCapsAndSides)
{
    closedmesh_t cutquad = Mesh_Quad();
    // Only one direction of the link is cut. Triangle 1 still sees triangle 0, so a single side is
    // added and the count goes from 12 to 14.
    cutquad.neighbours[2] = -1;            // triangle 0 no longer sees triangle 1 across 2-0
    // The triangle count is two caps per listed triangle plus two for each open edge: the quad
    // gives 4 + 4 * 2 = 12. The 4 by 3 torus has 24 triangles and no open edge, hence 48, and its
    // 12 vertices give 24 copies. Listing a triangle twice doubles its 8 triangles but keeps its 6
    // vertices.
    const struct {
        const char *name;
        closedmesh_t mesh;
        std::vector<int> list;
        int triangles, vertices;
    } rows[] = {
        {"one triangle: two caps and three sides", Mesh_Triangle(), {0}, 8, 6},
        {"two sharing an edge: no side there", Mesh_Quad(), {0, 1}, 12, 8},
        {"one of two listed: the shared edge is open", Mesh_Quad(), {1}, 8, 6},
        {"a negative neighbour always gets a side", cutquad, {0, 1}, 14, 8},
        {"a closed mesh: caps only", ClosedMesh_Torus(4, 3, 40, 10), {}, 48, 24},
        {"a triangle listed twice is built twice, its vertices once", Mesh_Quad(), {0, 0}, 16, 6},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // An empty list in a row stands for the whole mesh.
        std::vector<int> list = row.list;
        if (list.empty())
            for (int t = 0; t < row.mesh.NumTriangles(); ++t)
                list.push_back(t);
        const float origin[3] = {3, 3, 50};
        const volume_t v = BuildVolume(row.mesh, list, origin, nullptr, 1000);
        EXPECT_EQ(v.triangles, row.triangles);
        EXPECT_EQ(v.vertices, row.vertices);
    }
}

TEST_F(ShadowVolume, OneTriangleWoundBothWays)
{
    // Near copies at even indices, far copies after them.
    const struct {
        // Source vertex v becomes 2v near and 2v + 1 far. The near cap 0, 2, 4 is followed by the
        // far cap in reverse, 5, 3, 1, and then by two triangles for each edge. With casting 0
        // every triangle turns round, and the side quads are also split along their other
        // diagonal.
        int casting;
        std::vector<int> elements;
    } rows[] = {
        {1, {0, 2, 4, 5, 3, 1, 2, 0, 1, 2, 1, 3, 4, 2, 3, 4, 3, 5, 0, 4, 5, 0, 5, 1}},
        {0, {4, 2, 0, 1, 3, 5, 0, 2, 3, 0, 3, 1, 2, 4, 5, 2, 5, 3, 4, 0, 1, 4, 1, 5}},
        {2, {0, 2, 4, 5, 3, 1, 2, 0, 1, 2, 1, 3, 4, 2, 3, 4, 3, 5, 0, 4, 5, 0, 5, 1}},
    };
    // With a direction of unit length and distance 100, each far copy lies 100 below its near copy
    // with x and y unchanged. The origin that is passed plays no part.
    const float down[3] = {0, 0, -1};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.casting);
        SetCasting(row.casting);
        const volume_t v = BuildVolume(Mesh_Triangle(), {0}, NOWHERE, down, 100);
        EXPECT_EQ(v.elements, row.elements);
        const std::vector<float> positions = {0, 0, 0, 0, 0, -100, 10, 0, 0, 10, 0, -100, 0, 10, 0, 0, 10, -100};
        EXPECT_EQ(v.positions, positions);
    }
}

TEST_F(ShadowVolume, RandomClosedMeshesGiveClosedVolumesOnTheProjectionSphere)
{
    std::mt19937 random(72);
    std::uniform_real_distribution<float> unit(0, 1);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // A torus needs at least three rings and three sides to close, so the random part is added
        // to 3.
        const int rings = 3 + int(unit(random) * 10), sides = 3 + int(unit(random) * 8);
        const float major = 50 + unit(random) * 150, minor = 5 + unit(random) * 40;
        const closedmesh_t mesh = ClosedMesh_Torus(rings, sides, major, minor, random(), 0.3f);
        std::vector<int> list;
        for (int t = 0; t < mesh.NumTriangles(); ++t)
            if (unit(random) < 0.5f)
                list.push_back(t);
        // With the smallest meshes the random choice might pick nothing, and the checks need at
        // least one caster.
        if (list.empty())
            list.push_back(0);
        const float origin[3] = {unit(random) * 600 - 300, unit(random) * 600 - 300, unit(random) * 600 - 300};
        float direction[3] = {unit(random) - 0.5f, unit(random) - 0.5f, unit(random) - 0.5f};
        const float length = std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] +
                                       direction[2] * direction[2]);
        // The direction is brought to unit length so that distance is the true length of the
        // projection.
        for (float &d : direction)
            d /= length;
        // Odd rounds use a directional light and even ones a point light, on the same kind of
        // mesh.
        const bool directional = round % 2 == 1;
        const float distance = 100 + unit(random) * 5000;

        SetCasting(1);
        const volume_t v = BuildVolume(mesh, list, origin, directional ? direction : nullptr, distance);
        // Caps for each listed triangle, a side for each edge to an unlisted one.
        const std::set<int> listed(list.begin(), list.end());
        int openedges = 0;
        for (int t : list)
            for (int k = 0; k < 3; ++k)
                openedges += !listed.contains(mesh.neighbours[3 * t + k]);
        EXPECT_EQ(v.triangles, 2 * int(list.size()) + 2 * openedges);
        // Closed: each edge is used as often in one direction as in the other.
        std::map<std::pair<int, int>, int> directed;
        // Near and far copies are shared between triangles, so closedness can be judged by index
        // alone. If some edge a-b is used without an equal number of b-a, the volume has a hole or
        // a triangle wound the wrong way.
        for (int t = 0; t < v.triangles; ++t)
            for (int k = 0; k < 3; ++k)
                directed[{v.elements[3 * t + k], v.elements[3 * t + (k + 1) % 3]}]++;
        for (const auto &[edge, count] : directed) {
            const auto reverse = directed.find({edge.second, edge.first});
            ASSERT_TRUE(reverse != directed.end() && reverse->second == count) << edge.first << "-" << edge.second;
        }
        // Near copies are source vertices; far copies lie at the distance.
        for (int k = 0; k < v.vertices; k += 2) {
            const float *nearcopy = &v.positions[3 * std::size_t(k)];
            const float *farcopy = nearcopy + 3;
            double reach = 0, offset = 0;
            for (int i = 0; i < 3; ++i) {
                // For a point light the far copies lie on a sphere of this radius around the
                // light. For a directional one each lies this far from its own near copy.
                const double d = farcopy[i] - (directional ? nearcopy[i] : origin[i]);
                // The length alone would accept a projection in a wrong direction, so directional
                // rounds also compare the offset axis by axis.
                reach += d * d;
                if (directional)
                    offset = std::max(offset, std::fabs(farcopy[i] - nearcopy[i] - double(direction[i]) * distance));
            }
            ASSERT_NEAR(std::sqrt(reach), distance, distance * 1e-5) << "vertex " << k;
            if (directional) {
                ASSERT_LE(offset, distance * 1e-5) << "vertex " << k;
            }
        }
        // Back-side casting winds the same volume the other way.
        SetCasting(0);
        const volume_t mirrored = BuildVolume(mesh, list, origin, directional ? direction : nullptr, distance);
        EXPECT_EQ(mirrored.triangles, v.triangles);
        const double volume = SignedVolume(v);
        // The side quads are flat, so splitting them along the other diagonal leaves the volume as
        // it is apart from rounding. The tolerance grows with the volume and has a small fixed
        // part for results near zero.
        EXPECT_NEAR(SignedVolume(mirrored), -volume, std::fabs(volume) * 1e-4 + 1e-3);
    }
}

TEST_F(ShadowVolume, AVertexAtThePointLightKeepsItsPlace)
{
    // A vertex at the light has no direction to be projected in, and normalising its zero offset
    // would give NaN. The far copy of corner 1 is vertex 3, whose floats start at 9, and it has to
    // stay at the light.
    const float origin[3] = {10, 0, 0};    // the triangle's second corner
    const volume_t v = BuildVolume(Mesh_Triangle(), {0}, origin, nullptr, 100);
    ASSERT_EQ(v.vertices, 6);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(v.positions[9 + i], origin[i]);
    // One bad vertex must not spoil the others either, so every coordinate is checked.
    for (float f : v.positions)
        EXPECT_TRUE(std::isfinite(f));
}

TEST_F(ShadowVolume, RandomListsWithDuplicatesAndLightsOnVerticesStayInBounds)
{
    std::mt19937 random(7272);
    std::uniform_real_distribution<float> unit(0, 1);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const closedmesh_t mesh = ClosedMesh_Torus(3 + int(unit(random) * 6), 3 + int(unit(random) * 6), 60, 20,
                                                   random(), 0.5f);
        const float mins[3] = {-100, -100, -100}, maxs[3] = {100, 100, 100};
        // A point light on one of the vertices, or anywhere near the mesh.
        const int onvertex = int(unit(random) * float(mesh.NumVertices()));
        float origin[3];
        for (int i = 0; i < 3; ++i)
            origin[i] = round % 2 ? mesh.positions[3 * std::size_t(onvertex) + i] : unit(random) * 200 - 100;
        SetCasting(round % 3 == 0 ? 0 : 1);
        R_Shadow_ResetTriangleMarks(mesh.NumTriangles());
        // Marking the same mesh several times appends its triangles again, so the list can become
        // longer than the mesh.
        const int calls = 1 + int(unit(random) * 4);
        for (int call = 0; call < calls; ++call)
            R_Shadow_MarkVolumeTriangles(0, mesh.NumTriangles(), mesh.positions.data(), mesh.elements.data(), origin,
                                         nullptr, mins, maxs, mins, maxs);
        // These marks take no account of facing, so the list also holds triangles that the marking
        // would have passed over, and more duplicates.
        for (int extra = int(unit(random) * 50); extra > 0; --extra)
            R_Shadow_AppendMark(int(unit(random) * float(mesh.NumTriangles())));
        // The copy gives the builder a list of its own, apart from the shared mark array.
        const std::vector<int> list(r_shadow_volume.marklist, r_shadow_volume.marklist + r_shadow_volume.nummarks);
        if (list.empty())
            continue;
        // The builder writes straight into the shared output arrays below, and no other call in
        // this test sizes them. The preparation has to make them large enough for this mesh and
        // list, duplicates included.
        R_Shadow_PrepareVolume(mesh.NumVertices(), int(list.size()), list.data());
        int vertices = 0;
        const int triangles = R_Shadow_BuildCappedVolume(mesh.elements.data(), mesh.neighbours.data(),
                                                         mesh.positions.data(), &vertices,
                                                         r_shadow_volume.shadowelements,
                                                         r_shadow_volume.shadowvertices, 500, origin, nullptr,
                                                         int(list.size()), list.data());
        // The limits are 8 triangles for each list entry, duplicates counted, and 2 copies of each
        // source vertex, however often it is used.
        ASSERT_LE(triangles, 8 * int(list.size()));
        ASSERT_LE(vertices, 2 * mesh.NumVertices());
        // Each index must name a vertex that was written in this build, not one left in the array
        // by an earlier round.
        for (int k = 0; k < 3 * triangles; ++k)
            ASSERT_TRUE(r_shadow_volume.shadowelements[k] >= 0 && r_shadow_volume.shadowelements[k] < vertices);
        for (int k = 0; k < 3 * vertices; ++k)
            ASSERT_TRUE(std::isfinite(r_shadow_volume.shadowvertices[k])) << k;
    }
}

// Separate triangles in the planes x = X, wound to face -x or +x.
struct markmesh_t {
    // Triangles share no vertices, so each can be placed and turned without touching the others.
    std::vector<float> positions;
    std::vector<int> elements;
    void Add(float x, float y0, float y1, bool facingminusx)
    {
        // Read before the insertion, this is the index of the first of the three new vertices.
        const int first = int(positions.size() / 3);
        // The corners lie at z -5, -5 and 5, so (b - a) x (c - a) points along +x when y1 is above
        // y0. That order counts as facing -x, and listing the corners backwards turns the triangle
        // to face +x.
        positions.insert(positions.end(), {x, y0, -5, x, y1, -5, x, y0, 5});
        if (facingminusx)
            elements.insert(elements.end(), {first, first + 1, first + 2});
        else
            elements.insert(elements.end(), {first + 2, first + 1, first});
    }
};

TEST_F(ShadowVolume, MarksTheTrianglesFacingTheLightInsideItsBox)
{
    markmesh_t mesh;
    mesh.Add(10, -5, 5, true);             // 0: faces the light at the origin
    mesh.Add(10, -5, 5, false);            // 1: faces away
    mesh.Add(100, -5, 5, true);            // 2: faces it, out of its box
    mesh.Add(40, -5, 5, true);             // 3: faces it; reaches y 50 only with...
    mesh.Add(20, 45, 60, true);            // 4: ...a corner past the box's side
    mesh.Add(20, 50, 60, true);            // 5: touches the box's side: out, the test is strict
    const float lightmins[3] = {-50, -50, -50}, lightmaxs[3] = {50, 50, 50};
    // Each pair is a claimed surface box, mins then maxs, and need not fit the triangles. The one
    // called inside is smaller than the mesh on purpose, so that triangles 2 and 5 show whether
    // their own test was skipped.
    const float everywhere[2][3] = {{-200, -200, -200}, {200, 200, 200}};
    const float inside[2][3] = {{-40, -40, -40}, {40, 40, 40}};
    const float beyond[2][3] = {{60, -5, -5}, {200, 5, 5}};
    const float alongx[3] = {1, 0, 0}, againstx[3] = {-1, 0, 0};
    // The range row starts at triangle 1 and visits 1, 2 and 3: the first faces away, the second
    // lies out of the box at x = 100, and only 3 is left. A direction gives the way the light
    // travels, so light along +x marks what faces -x.
    const struct {
        const char *name;
        int casting;
        const float *direction;
        // A pointer to rows of three floats: row 0 holds the mins and row 1 the maxs.
        const float (*surface)[3];
        int first, count;
        std::vector<int> marked;
    } rows[] = {
        {"a point light marks what faces it in its box", 1, nullptr, everywhere, 0, 6, {0, 3, 4}},
        {"back-side casting marks what faces away", 0, nullptr, everywhere, 0, 6, {1}},
        {"casting 2 marks nothing", 2, nullptr, everywhere, 0, 6, {}},
        {"a surface inside the box skips the box test", 1, nullptr, inside, 0, 6, {0, 2, 3, 4, 5}},
        {"a surface out of the box marks nothing", 1, nullptr, beyond, 0, 6, {}},
        {"only the range is visited", 1, nullptr, everywhere, 1, 3, {3}},
        {"light along +x: what faces -x", 1, alongx, everywhere, 0, 6, {0, 3, 4}},
        {"light along -x: what faces +x", 1, againstx, everywhere, 0, 6, {1}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        SetCasting(row.casting);
        R_Shadow_ResetTriangleMarks(6);
        R_Shadow_MarkVolumeTriangles(row.first, row.count, mesh.positions.data(), mesh.elements.data(), NOWHERE,
                                     row.direction, lightmins, lightmaxs, row.surface[0], row.surface[1]);
        EXPECT_EQ(std::vector<int>(r_shadow_volume.marklist, r_shadow_volume.marklist + r_shadow_volume.nummarks),
                  row.marked);
    }
}

TEST_F(ShadowVolume, ListsGrowPastTheirMeshAndKeepDuplicates)
{
    // The torus has 6 * 4 * 2 = 48 triangles, the number the marks are first reset for.
    const closedmesh_t mesh = ClosedMesh_Torus(6, 4, 40, 10);
    const int n = mesh.NumTriangles();
    const float mins[3] = {-1000, -1000, -1000}, maxs[3] = {1000, 1000, 1000};
    R_Shadow_ResetTriangleMarks(n);
    const float origin[3] = {0, 0, 500};
    std::vector<int> expected;
    // Five identical calls append the same triangles five times, since the list does not drop
    // duplicates.
    for (int call = 0; call < 5; ++call) {
        const int before = r_shadow_volume.nummarks;
        R_Shadow_MarkVolumeTriangles(0, n, mesh.positions.data(), mesh.elements.data(), origin, nullptr, mins, maxs,
                                     mins, maxs);
        // The list pointer is read again after each call because growing may have moved the array.
        // Only the entries from before onwards are new.
        expected.insert(expected.end(), r_shadow_volume.marklist + before,
                        r_shadow_volume.marklist + r_shadow_volume.nummarks);
    }
    ASSERT_GT(r_shadow_volume.nummarks, n);
    // Another 144 marks, added one at a time, take the list through growth outside the marking
    // loop as well.
    for (int t = 0; t < 3 * n; ++t)
        R_Shadow_AppendMark(t % n);
    for (int t = 0; t < 3 * n; ++t)
        expected.push_back(t % n);
    EXPECT_GE(r_shadow_volume.maxmarklist, r_shadow_volume.nummarks);
    EXPECT_EQ(std::vector<int>(r_shadow_volume.marklist, r_shadow_volume.marklist + r_shadow_volume.nummarks),
              expected);

    // Both side arrays start with room for 4 and receive 300 entries. Each triangle is checked
    // with its own mask, so the arrays must grow together and keep their old contents.
    R_Shadow_ResetSideMarks(4);
    for (int t = 0; t < 300; ++t)
        R_Shadow_AppendSide(t % 4, t % 64);
    ASSERT_EQ(r_shadow_volume.numsides, 300);
    for (int t = 0; t < 300; ++t) {
        ASSERT_EQ(r_shadow_volume.sidelist[t], t % 4) << t;
        ASSERT_EQ(r_shadow_volume.sidearray[t], t % 64) << t;
    }
    // A reset within the grown capacity keeps the arrays; a larger one renews them.
    const int *grown = r_shadow_volume.sidelist;
    R_Shadow_ResetSideMarks(300);
    EXPECT_EQ(r_shadow_volume.numsides, 0);
    EXPECT_EQ(r_shadow_volume.sidelist, grown);
    R_Shadow_ResetSideMarks(5000);
    EXPECT_EQ(r_shadow_volume.maxsidetriangles, 5000);
    EXPECT_TRUE(Mem_IsAllocated(r_main_mempool, r_shadow_volume.sidearray));
}

// A triangle counts as marked when its entry equals the current number, so raising the number
// unmarks the whole mesh without touching the array. Only when the number wraps must the entries
// be cleared, or very old marks would become valid again.
TEST_F(ShadowVolume, GenerationsWrapPastZeroAndClearOnce)
{
    const closedmesh_t quad = Mesh_Quad();
    R_Shadow_ResetTriangleMarks(2);
    EXPECT_EQ(r_shadow_volume.marknumber, 1u);
    // Two resets from here reach the wrap: the first gives 0xffffffff, the second passes over 0,
    // the value of a cleared entry, and gives 1.
    r_shadow_volume.marknumber = 0xfffffffe;
    r_shadow_volume.trianglemarks[1] = 1;  // stale: would match the number after the wrap
    R_Shadow_ResetTriangleMarks(2);
    EXPECT_EQ(r_shadow_volume.marknumber, 0xffffffffu);
    EXPECT_EQ(r_shadow_volume.trianglemarks[1], 1u);
    R_Shadow_ResetTriangleMarks(2);
    EXPECT_EQ(r_shadow_volume.marknumber, 1u);
    EXPECT_EQ(r_shadow_volume.trianglemarks[1], 0u);
    // The stale mark is gone: the edge to triangle 1 stays open.
    const int list[] = {0};
    R_Shadow_PrepareVolume(quad.NumVertices(), 1, list);
    // One triangle with three open edges gives 8 triangles or 24 indices, and four vertices with
    // two copies each need 24 floats.
    std::vector<int> elements(24);
    std::vector<float> positions(24);
    const float origin[3] = {3, 3, 50};
    // A volume of 8 triangles means that all three edges were open. If triangle 1 still counted as
    // listed, the shared edge would get no side and the result would be 6. The vertex count is
    // optional, and null is passed for it here.
    EXPECT_EQ(R_Shadow_BuildCappedVolume(quad.elements.data(), quad.neighbours.data(), quad.positions.data(),
                                         nullptr, elements.data(), positions.data(), 100, origin, nullptr, 1, list),
              8);
    // An old value is planted again to prove that the clearing belongs to the wrap and not to each
    // reset. It does no harm, as the current number moves on to 2.
    r_shadow_volume.trianglemarks[1] = 1;
    R_Shadow_ResetTriangleMarks(2);        // no second clear
    EXPECT_EQ(r_shadow_volume.marknumber, 2u);
    EXPECT_EQ(r_shadow_volume.trianglemarks[1], 1u);

    // Vertex updates follow the same rule, a volume at a time.
    r_shadow_volume.vertexupdatenumber = 0xffffffff;
    r_shadow_volume.vertexupdate[3] = 1;
    R_Shadow_PrepareVolume(quad.NumVertices(), 1, list);
    EXPECT_EQ(r_shadow_volume.vertexupdatenumber, 1u);
    EXPECT_EQ(r_shadow_volume.vertexupdate[3], 0u);
    R_Shadow_PrepareVolume(quad.NumVertices(), 1, list);
    EXPECT_EQ(r_shadow_volume.vertexupdatenumber, 2u);
    // A larger mesh renews the arrays from 1.
    R_Shadow_ResetTriangleMarks(100);
    EXPECT_EQ(r_shadow_volume.marknumber, 1u);
    EXPECT_EQ(r_shadow_volume.maxmarktriangles, 100);
}

TEST_F(ShadowVolume, OutputArraysGrowInBlocksOf256TimesTheFactor)
{
    // The need is rounded up to a multiple of 256 and then multiplied by its factor: 1 vertex
    // gives 256 * 2 = 512, 257 give 512 * 2 = 1024, and 1 triangle gives 256 * 8 = 2048. The rows
    // build on each other, since capacity is kept, so their order matters. The third row shows
    // that the two arrays grow separately.
    const struct {
        int vertices, triangles, vertexfactor, trianglefactor;
        int maxvertices, maxtriangles;
    } rows[] = {
        {1, 1, 2, 8, 512, 2048},
        {256, 255, 2, 8, 512, 2048},       // within: kept
        {257, 10, 2, 8, 1024, 2048},
        {10, 300, 1, 1, 1024, 2048},       // smaller needs never shrink
        {0, 0, 2, 8, 1024, 2048},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.vertices << " " << row.triangles);
        R_Shadow_ResizeShadowArrays(row.vertices, row.triangles, row.vertexfactor, row.trianglefactor);
        EXPECT_EQ(r_shadow_volume.maxshadowvertices, row.maxvertices);
        EXPECT_EQ(r_shadow_volume.maxshadowtriangles, row.maxtriangles);
    }
}

TEST_F(ShadowVolume, CompilingAppendsToTheLightsMeshAndTooShortAProjectionIsRefused)
{
    const closedmesh_t triangle = Mesh_Triangle();
    rt_light_t light;
    // The chain is begun but never finished, so each call below appends to it and its counts keep
    // rising.
    light.static_meshchain_shadow_zfail = Mod_ShadowMesh_Begin(r_main_mempool, 64, 64, nullptr, nullptr, nullptr,
                                                               false, false, true);
    r_shadow_compilingrtlight = &light;
    const int list[] = {0};
    const float origin[3] = {3, 3, 50};
    // The triangle column is a running total. A distance of 0.1 is the smallest used here that is
    // accepted. The two below it print a message and add nothing, an empty list adds nothing in
    // silence, and the last row adds 8 more.
    const struct {
        float distance;
        int nummarked;
        const char *printed;
        int triangles;
    } rows[] = {
        {0.1f, 1, "", 8},
        {0.09f, 1, "R_Shadow_Volume: projectdistance 0.090000\n", 8},
        {0, 1, "R_Shadow_Volume: projectdistance 0.000000\n", 8},
        {1000, 0, "", 8},
        {1000, 1, "", 16},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.distance << " " << row.nummarked);
        R_Shadow_ResetTriangleMarks(1);
        EXPECT_EQ(Capture_Printed([&] {
                      R_Shadow_Volume(3, 1, triangle.positions.data(), triangle.elements.data(),
                                      triangle.neighbours.data(), origin, row.distance, nullptr, row.nummarked, list);
                  }),
                  row.printed);
        EXPECT_EQ(light.static_meshchain_shadow_zfail->numtriangles, row.triangles);
        // Compiling draws nothing, so the counters of drawn shadow triangles stay at zero.
        EXPECT_EQ(r_refdef.counters[R_COUNTER_LIGHTS_SHADOWTRIANGLES], 0);
        EXPECT_EQ(r_refdef.counters[R_COUNTER_LIGHTS_DYNAMICSHADOWTRIANGLES], 0);
    }
    // The two accepted volumes share their 3 near copies, while the distances 0.1 and 1000 give 3
    // far copies each: 3 + 3 + 3 = 9.
    EXPECT_EQ(light.static_meshchain_shadow_zfail->numverts, 9);   // the far copies moved
    // Compiled volumes go to the depth-fail chain only.
    EXPECT_EQ(light.static_meshchain_shadow_zpass, nullptr);
}

// The volume mode on Mesa, path 2: state read back from the device, calls
// recorded.
class ShadowVolumeGL : public GLBackendTest {
protected:
    void SetUp() override
    {
        GLBackendTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so this one has to
        // stop by itself before it uses the device.
        if (HasFatalFailure())
            return;
        R_Main_RegisterVariables();
        for (cvar_t *var : r_shadow_cvars)
            Cvar_RegisterVariable(var);
        // The whole state is saved by value, since the tests change the render mode and the cull
        // faces in it.
        savedshadow = r_shadow;
        R_Shadow_ClearVolumeState();
        r_shadow.cullface_front = GL_FRONT;
        r_shadow.cullface_back = GL_BACK;
        // Factor and units differ, so the test would notice if the two were swapped on their way
        // to the device.
        r_refdef.shadow_offset_factor = 2;
        r_refdef.shadow_offset_units = 3;
        // What a light pass leaves before the volumes: stencil off, colour on, culling.
        R_SetStencil(false, 255, GL_KEEP, GL_KEEP, GL_KEEP, GL_ALWAYS, 128, 255);
        GL_ColorMask(1, 1, 1, 1);
        GL_CullFace(GL_BACK);
        GL_DepthFunc(GL_LEQUAL);
    }
    void TearDown() override
    {
        // A failed assertion can leave a test with the recording still running, so it is stopped
        // here in any case.
        GLRecord_Stop();
        R_Shadow_ClearVolumeState();
        r_shadow = savedshadow;
        GLBackendTest::TearDown();
    }
    static GLint Integer(GLenum name)
    {
        GLint value = 0;
        // The value is asked of the driver itself, so a difference between the backend's tracked
        // state and the device shows up.
        gl_entry.glGetIntegerv(name, &value);
        return value;
    }
    static GLfloat Float(GLenum name)
    {
        GLfloat value = 0;
        gl_entry.glGetFloatv(name, &value);
        return value;
    }
    // The device's stencil state of a face: through the back-face names with
    // separate stencil, through the active face with two-sided stencil.
    struct stencilface_t {
        // The initialiser in StencilFace fills these fields by position, so both lists must keep
        // the same order.
        GLint func, ref, valuemask, writemask, fail, zfail, zpass;
        bool operator==(const stencilface_t &) const = default;
    };
    static stencilface_t StencilFace(bool separate, GLenum face)
    {
        // Only separate stencil has queries of its own for the back face. With the two-sided
        // extension the ordinary names answer for the active face, which therefore has to be
        // selected first.
        const bool back = separate && face == GL_BACK;
        if (!separate)
            gl_entry.glActiveStencilFaceEXT(face);
        const stencilface_t state = {
            Integer(back ? GL_STENCIL_BACK_FUNC : GL_STENCIL_FUNC),
            Integer(back ? GL_STENCIL_BACK_REF : GL_STENCIL_REF),
            Integer(back ? GL_STENCIL_BACK_VALUE_MASK : GL_STENCIL_VALUE_MASK),
            Integer(back ? GL_STENCIL_BACK_WRITEMASK : GL_STENCIL_WRITEMASK),
            Integer(back ? GL_STENCIL_BACK_FAIL : GL_STENCIL_FAIL),
            Integer(back ? GL_STENCIL_BACK_PASS_DEPTH_FAIL : GL_STENCIL_PASS_DEPTH_FAIL),
            Integer(back ? GL_STENCIL_BACK_PASS_DEPTH_PASS : GL_STENCIL_PASS_DEPTH_PASS),
        };
        if (!separate)
            gl_entry.glActiveStencilFaceEXT(GL_BACK);   // as the backend left it
        return state;
    }
    r_shadow_state_t savedshadow;
};

TEST_F(ShadowVolumeGL, BeginStencilVolumesEntersTheDepthFailModeOnce)
{
    const struct {
        int mode;
        bool separate;
    } rows[] = {{LIGHTRENDERMODE_ZFAIL_STENCIL, true}, {LIGHTRENDERMODE_ZFAIL_SEPARATESTENCIL, true},
                {LIGHTRENDERMODE_ZFAIL_TWOSIDEDSTENCIL, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.mode);
        // Mode 6 is two-sided stencil: the driver without separate stencil.
        vid.support.ati_separate_stencil = row.separate;
        // The mode is cleared first because R_Shadow_BeginStencilVolumes sends nothing when the
        // wanted mode is already current.
        r_shadow.rendermode = LIGHTRENDERMODE_NONE;
        r_shadow.zfail_rendermode = row.mode;
        R_Shadow_BeginStencilVolumes();
        EXPECT_EQ(r_shadow.rendermode, row.mode);
        EXPECT_EQ(Integer(GL_DEPTH_FUNC), GL_LESS);
        // The values start as 1, so a query that wrote nothing would fail the check that all four
        // channels are masked off.
        GLboolean colour[4] = {1, 1, 1, 1};
        gl_entry.glGetBooleanv(GL_COLOR_WRITEMASK, colour);
        EXPECT_EQ(colour[0] | colour[1] | colour[2] | colour[3], GL_FALSE);
        EXPECT_EQ(gl_entry.glIsEnabled(GL_CULL_FACE), GL_FALSE);
        EXPECT_EQ(Float(GL_POLYGON_OFFSET_FACTOR), 2.0f);
        EXPECT_EQ(Float(GL_POLYGON_OFFSET_UNITS), 3.0f);
        // The single-sided mode leaves the stencil test off at this point, because its two passes
        // set their own operations when a volume is drawn.
        const bool stencil = row.mode != LIGHTRENDERMODE_ZFAIL_STENCIL;
        EXPECT_EQ(gl_entry.glIsEnabled(GL_STENCIL_TEST), stencil ? GL_TRUE : GL_FALSE);
        EXPECT_EQ(gl_entry.glIsEnabled(GL_STENCIL_TEST_TWO_SIDE_EXT),
                  row.mode == LIGHTRENDERMODE_ZFAIL_TWOSIDEDSTENCIL ? GL_TRUE : GL_FALSE);
        if (stencil) {
            // Where the depth test fails, front faces count up and back faces count down, and
            // every other outcome keeps the value. The two faces must not change the stencil in
            // the same direction, or the counts could not cancel.
            for (const auto &[face, zfail] : {std::pair{GL_FRONT, GL_INCR}, std::pair{GL_BACK, GL_DECR}}) {
                SCOPED_TRACE(face == GL_FRONT ? "front" : "back");
                EXPECT_EQ(StencilFace(row.separate, face), (stencilface_t{GL_ALWAYS, 128, 255, 255, GL_KEEP, zfail,
                                                                          GL_KEEP}));
            }
        } else {
            EXPECT_EQ(Integer(GL_STENCIL_PASS_DEPTH_FAIL), GL_KEEP);
        }
        // Already in the mode: nothing is sent.
        GLRecord_Start();
        R_Shadow_BeginStencilVolumes();
        GLRecord_Stop();
        // The message is built only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(GLRecord_Calls().empty()) << GLRecord_Calls().front();
        GLRecord_Clear();
        // The light pass's single-sided test afterwards is the one the front faces get.
        R_SetStencil(true, 255, GL_KEEP, GL_KEEP, GL_KEEP, GL_EQUAL, 128, 255);
        EXPECT_EQ(Integer(GL_STENCIL_FUNC), GL_EQUAL);
        EXPECT_EQ(Integer(GL_STENCIL_PASS_DEPTH_FAIL), GL_KEEP);
        // Leaves the stencil off again, as SetUp did, so that the next row starts from the same
        // state.
        R_SetStencil(false, 255, GL_KEEP, GL_KEEP, GL_KEEP, GL_ALWAYS, 128, 255);
    }
}

// The recorded calls' positions of the draws.
std::vector<std::size_t> DrawCalls(const std::vector<std::string> &calls)
{
    std::vector<std::size_t> at;
    // The opening bracket is part of the match, so longer names that begin the same way, such as
    // glDrawElementsInstanced, are not counted.
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].starts_with("glDrawElements(") || calls[i].starts_with("glDrawRangeElements("))
            at.push_back(i);
    return at;
}

// Whether a call of text lies in [from, to).
bool CalledBetween(const std::vector<std::string> &calls, const std::string &text, std::size_t from, std::size_t to)
{
    // The whole call must match, arguments included. from must not exceed to, and to must not
    // exceed the number of calls.
    return std::find(calls.begin() + long(from), calls.begin() + long(to), text) != calls.begin() + long(to);
}

TEST_F(ShadowVolumeGL, VolumesDrawOncePerStencilPassAndCount)
{
    const closedmesh_t triangle = Mesh_Triangle();
    const int list[] = {0};
    const float origin[3] = {3, 3, 50};
    // The recorder writes constants as decimal numbers. The arguments are stencil fail, depth fail
    // and depth pass, so only the middle one changes the count.
    const std::string decrement = "glStencilOp(" + std::to_string(GL_KEEP) + ", " + std::to_string(GL_DECR) + ", " +
                                  std::to_string(GL_KEEP) + ")";
    const std::string increment = "glStencilOp(" + std::to_string(GL_KEEP) + ", " + std::to_string(GL_INCR) + ", " +
                                  std::to_string(GL_KEEP) + ")";
    // The volume has 8 triangles and counts as 8 even when it takes two draws. The volume view
    // draws it as well but leaves the counters alone.
    const struct {
        const char *name;
        int rendermode, zfailmode;
        int cullfront, cullback;
        int draws, counted;
    } rows[] = {
        {"single-sided: back faces decrement, then front faces increment", LIGHTRENDERMODE_NONE,
         LIGHTRENDERMODE_ZFAIL_STENCIL, GL_FRONT, GL_BACK, 2, 8},
        {"a mirrored view's front is culled first", LIGHTRENDERMODE_NONE, LIGHTRENDERMODE_ZFAIL_STENCIL, GL_BACK,
         GL_FRONT, 2, 8},
        {"separate stencil: one draw", LIGHTRENDERMODE_NONE, LIGHTRENDERMODE_ZFAIL_SEPARATESTENCIL, GL_FRONT, GL_BACK,
         1, 8},
        {"the volume view: one draw in the current state, uncounted", LIGHTRENDERMODE_SHOWVOLUMES,
         LIGHTRENDERMODE_ZFAIL_SEPARATESTENCIL, GL_FRONT, GL_BACK, 1, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        r_shadow.rendermode = row.rendermode;
        r_shadow.zfail_rendermode = row.zfailmode;
        r_shadow.cullface_front = row.cullfront;
        r_shadow.cullface_back = row.cullback;
        // The counters start at different values above zero, so the check can tell adding from
        // overwriting and one counter from the other.
        r_refdef.counters[R_COUNTER_LIGHTS_SHADOWTRIANGLES] = 5;
        r_refdef.counters[R_COUNTER_LIGHTS_DYNAMICSHADOWTRIANGLES] = 1;
        R_Shadow_ResetTriangleMarks(1);
        GL_CullFace(row.cullback);         // so that culling the view's front is sent
        GLRecord_Clear();
        GLRecord_Start();
        R_Shadow_Volume(3, 1, triangle.positions.data(), triangle.elements.data(), triangle.neighbours.data(), origin,
                        1000, nullptr, 1, list);
        GLRecord_Stop();
        const std::vector<std::string> &calls = GLRecord_Calls();
        const std::vector<std::size_t> draws = DrawCalls(calls);
        // This has to be fatal, since the order checks below index draws[0] and draws[1].
        ASSERT_EQ(int(draws.size()), row.draws);
        EXPECT_EQ(r_refdef.counters[R_COUNTER_LIGHTS_SHADOWTRIANGLES], 5 + row.counted);
        EXPECT_EQ(r_refdef.counters[R_COUNTER_LIGHTS_DYNAMICSHADOWTRIANGLES], 1 + row.counted);
        // The volume view must keep its own mode and draw with whatever state is set, so none of
        // these state calls may appear.
        if (row.rendermode == LIGHTRENDERMODE_SHOWVOLUMES) {
            EXPECT_EQ(r_shadow.rendermode, LIGHTRENDERMODE_SHOWVOLUMES);
            EXPECT_EQ(GLRecord_Count("glStencilOp") + GLRecord_Count("glColorMask") + GLRecord_Count("glCullFace") +
                          GLRecord_Count("glDepthFunc"),
                      0);
        } else if (row.draws == 2) {
            // Culling the front leaves the back faces for the first draw, which has to decrement.
            // The second set of calls must come between the two draws: any later and both passes
            // would count the same way.
            const std::string first = "glCullFace(" + std::to_string(row.cullfront) + ")";
            const std::string second = "glCullFace(" + std::to_string(row.cullback) + ")";
            EXPECT_TRUE(CalledBetween(calls, first, 0, draws[0]));
            EXPECT_TRUE(CalledBetween(calls, decrement, 0, draws[0]));
            EXPECT_TRUE(CalledBetween(calls, second, draws[0], draws[1]));
            EXPECT_TRUE(CalledBetween(calls, increment, draws[0], draws[1]));
        }
        EXPECT_EQ(gl_entry.glGetError(), GLenum(GL_NO_ERROR));
        R_SetStencil(false, 255, GL_KEEP, GL_KEEP, GL_KEEP, GL_ALWAYS, 128, 255);
    }
}

} // namespace
