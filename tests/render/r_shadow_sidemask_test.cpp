// The cube sides a box or a triangle reaches: tables of shapes around a
// light, and seeded random shapes whose every sampled point lies on a side
// of their mask. The side marking of a light's casters and the shadow-map
// mesh grouped by side: a table of triangles around a light, and seeded
// random meshes whose every side range holds only triangles reaching it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/matrixlib.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "models/model_mesh.h"
#include "render/gl_rmain.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_sidemask.h"
#include "render/r_shadow_volume.h"

namespace {

// Checks the six-bit masks that say which faces of a light's cube map a shape can touch, and the
// shadow-map mesh built from them. Bit s stands for side s in the order +x, -x, +y, -y, +z, -z,
// and the same order indexes the totals and offsets. The mask tests take a world-to-light matrix
// from LightMatrices and compare masks with worked rows or with PointSides at random points. The
// mesh tests reset the side marks, mark or append triangles, and then call CompileSides, which
// hands the marks in r_shadow_volume to the light's mesh chain. Totals per side must agree with
// the marks at that moment.
constexpr int PX = 1, NX = 2, PY = 4, NY = 8, PZ = 16, NZ = 32;

// The sides a light-space point lies on: those of its largest coordinates,
// ties within a hair all counting.
int PointSides(const float p[3])
{
    // The largest absolute coordinate picks the face: (0.5, -0.5, 0.1) ties on x and y and gives 1
    // | 8 = 9. The tolerance is relative to that largest value, so it works at any distance from
    // the light.
    const float largest = std::max({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2])});
    int sides = 0;
    // Axis k owns bits 2k and 2k + 1, positive first. A negative y is 2 << 2 = 8, which is NY. A
    // coordinate of exactly zero counts as positive.
    for (int k = 0; k < 3; ++k)
        if (std::fabs(p[k]) >= largest * (1 - 1e-5f))
            sides |= (p[k] >= 0 ? 1 : 2) << (2 * k);
    return sides;
}

// Both matrices travel together because R_Shadow_BoxSideMask takes the plain one and the one put
// through Mat4_Abs. The two must come from the same light.
struct light_matrices_t {
    mat4_t worldtolight, absolute;
};

light_matrices_t LightMatrices(const float origin[3], float pitch, float yaw, float roll, float radius)
{
    // The radius is the scale of the light-to-world matrix, so its inverse divides by it: with
    // radius 100, a point 50 units along the light's x lands at 0.5 in light space.
    mat4_t lighttoworld;
    Mat4_CreateFromOriginAnglesScale(&lighttoworld, origin[0], origin[1], origin[2], pitch, yaw, roll, radius);
    light_matrices_t l;
    Mat4_InvertSimple(&l.worldtolight, &lighttoworld);
    // Mat4_Abs works in place, so it gets a copy and worldtolight keeps its signs.
    l.absolute = l.worldtolight;
    Mat4_Abs(&l.absolute);
    return l;
}

TEST(ShadowSideMask, BoxesKeepTheSidesTheyReach)
{
    // With radius 100, a world offset of 50 from this origin becomes 0.5, so each row's box can be
    // read in hundredths once the origin is subtracted.
    const float origin[3] = {100, 200, 50};
    const light_matrices_t unrotated = LightMatrices(origin, 0, 0, 0, 100);
    // Turned 90 degrees about z: light +X is world +Y.
    const light_matrices_t turned = LightMatrices(origin, 0, 90, 0, 100);
    // The box near x = y spans 0.5 to 0.6 in x and 0.4 to 0.44 in y. Its greatest y is below its
    // least x, so without bias only +x remains, while a bias of 0.5 must bring +y back. The
    // straddling box spans 0.45 to 0.55 in both, so either axis can be the larger.
    const struct {
        const char *name;
        std::array<float, 3> mins, maxs;
        const light_matrices_t *light;
        float bias;
        int mask;
    } rows[] = {
        {"far along +x", {150, 195, 45}, {160, 205, 55}, &unrotated, 0, PX},
        {"far along -x", {40, 195, 45}, {50, 205, 55}, &unrotated, 0, NX},
        {"far along +y", {95, 250, 45}, {105, 260, 55}, &unrotated, 0, PY},
        {"far along -y", {95, 140, 45}, {105, 150, 55}, &unrotated, 0, NY},
        {"far along +z", {95, 195, 100}, {105, 205, 110}, &unrotated, 0, PZ},
        {"far along -z", {95, 195, -10}, {105, 205, 0}, &unrotated, 0, NZ},
        {"straddling x = y", {145, 245, 48}, {155, 255, 52}, &unrotated, 0, PX | PY},
        {"straddling x = -y", {145, 145, 48}, {155, 155, 52}, &unrotated, 0, PX | NY},
        {"around the light", {90, 190, 40}, {110, 210, 60}, &unrotated, 0, 63},
        {"near x = y: the side only", {150, 240, 48}, {160, 244, 52}, &unrotated, 0, PX},
        {"near x = y: the bias keeps +y", {150, 240, 48}, {160, 244, 52}, &unrotated, 0.5f, PX | PY},
        {"world +y is the turned light's +x", {95, 250, 45}, {105, 260, 55}, &turned, 0, PX},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(R_Shadow_BoxSideMask(row.mins.data(), row.maxs.data(), &row.light->worldtolight,
                                       &row.light->absolute, row.bias),
                  row.mask);
    }
}

TEST(ShadowSideMask, TrianglesKeepTheSidesTheyReach)
{
    using point_t = std::array<float, 3>;
    // These corners are already in light space, which is why no matrix is passed. The triangle
    // around the light lies flat in z = 0 but contains the origin, where all the sides meet, so
    // even the z sides belong to its mask.
    const struct {
        const char *name;
        point_t a, b, c;
        float bias;
        int mask;
    } rows[] = {
        {"along +x", {0.5f, -0.05f, -0.05f}, {0.6f, 0.05f, 0}, {0.55f, 0, 0.05f}, 0, PX},
        {"along -y", {0.05f, -0.5f, 0}, {-0.05f, -0.6f, 0}, {0, -0.55f, 0.05f}, 0, NY},
        {"along -z", {0.05f, 0, -0.5f}, {-0.05f, 0.02f, -0.6f}, {0, -0.05f, -0.55f}, 0, NZ},
        {"straddling x = y", {0.5f, 0.45f, 0}, {0.45f, 0.5f, 0}, {0.5f, 0.5f, 0.02f}, 0, PX | PY},
        {"around the light", {0.1f, 0, 0}, {-0.1f, 0.05f, 0}, {0, -0.1f, 0}, 0, 63},
        {"near x = y: the side only", {0.5f, 0.42f, 0}, {0.6f, 0.44f, 0.01f}, {0.55f, 0.43f, -0.01f}, 0, PX},
        {"near x = y: the bias keeps +y", {0.5f, 0.42f, 0}, {0.6f, 0.44f, 0.01f}, {0.55f, 0.43f, -0.01f}, 0.5f,
         PX | PY},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(R_Shadow_TriangleSideMask(row.a.data(), row.b.data(), row.c.data(), row.bias), row.mask);
    }
}

// A mask may be wider than the shape needs but must not miss a side. The samples therefore ask
// only for a common bit, never for equality.
TEST(ShadowSideMask, EverySampledPointLiesOnASideOfTheMask)
{
    std::mt19937 rng(20261228);
    std::uniform_real_distribution<float> unit(-1, 1), fraction(0, 1), angle(0, 360), bias(0, 0.5f);
    // A mask of 63 would pass every sample test without proving anything. This counts the narrower
    // ones among the 4000 masks made here, and the last check wants more than 1000 of them.
    int narrowed = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        SCOPED_TRACE(trial);
        const float origin[3] = {unit(rng) * 500, unit(rng) * 500, unit(rng) * 500};
        const float radius = 50 + fraction(rng) * 400;
        const light_matrices_t l = LightMatrices(origin, angle(rng), angle(rng), angle(rng), radius);
        float mins[3], maxs[3];
        // The box centre lies up to one radius from the light on each axis and the half size is up
        // to 0.3 of it, so boxes can contain the light, sit to one side or stick out of its
        // volume.
        for (int k = 0; k < 3; ++k) {
            const float centre = origin[k] + unit(rng) * radius, half = fraction(rng) * radius * 0.3f;
            mins[k] = centre - half;
            maxs[k] = centre + half;
        }
        // Every fourth trial has no bias, the tightest case, where no widening can hide a side
        // that was wrongly dropped.
        const float b = trial % 4 ? bias(rng) : 0;
        const int boxmask = R_Shadow_BoxSideMask(mins, maxs, &l.worldtolight, &l.absolute, b);
        float tri[3][3];
        for (auto &p : tri)
            for (float &v : p)
                v = unit(rng);
        const int trimask = R_Shadow_TriangleSideMask(tri[0], tri[1], tri[2], b);
        narrowed += (boxmask != 63) + (trimask != 63);
        // The first eight samples are the corners of the box, the rest random points inside it.
        // Bit k of the sample number picks maxs or mins on axis k: sample 5, binary 101, takes
        // maxs in x and z and mins in y.
        for (int sample = 0; sample < 64; ++sample) {
            float world[3], light[3];
            for (int k = 0; k < 3; ++k)
                world[k] = sample < 8 ? (sample >> k & 1 ? maxs[k] : mins[k]) : mins[k] + fraction(rng) * (maxs[k] - mins[k]);
            Mat4_TransformPoint(&l.worldtolight, world, light);
            ASSERT_NE(PointSides(light) & boxmask, 0) << light[0] << " " << light[1] << " " << light[2];
            // Scaling v by 1 - u keeps u + v at most 1, so the point stays inside the triangle:
            // with u = 0.75, v is at most 0.25.
            const float u = fraction(rng), v = fraction(rng) * (1 - u);
            for (int k = 0; k < 3; ++k)
                light[k] = tri[0][k] + u * (tri[1][k] - tri[0][k]) + v * (tri[2][k] - tri[0][k]);
            ASSERT_NE(PointSides(light) & trimask, 0) << light[0] << " " << light[1] << " " << light[2];
        }
    }
    EXPECT_GT(narrowed, 1000) << "the masks must narrow often for the samples to test anything";
}

// The marking's settings: a renderer pool for the side marks, the casting
// variable, an atlas without border; and the compiled light's meshes.
class ShadowSideMarks : public testing::Test {
protected:
    void SetUp() override
    {
        // The memory system has to be up before the pool is allocated, and the casting variable
        // must be registered before a test sets it.
        Memory_Init();
        Cmd_Init();
        Cvar_RegisterVariable(&r_shadow_frontsidecasting);
        r_main_mempool = Mem_AllocPool("Renderer", 0, nullptr);
        // r_shadow is a global that outlives the test, so the two fields changed here are put back
        // in TearDown.
        savedborder = r_shadow.border;
        savedmaxsidesize = r_shadow.maxsidesize;
        // The random mesh test checks the finished mesh with a bias of 0, which goes with an atlas
        // that has no border.
        r_shadow.border = 0;
        r_shadow.maxsidesize = 512;
    }
    void TearDown() override
    {
        // The mesh came from the renderer's pool, so it is released while that pool still exists.
        // The pointer is null here if the test compiled nothing.
        Mod_ShadowMesh_Free(light.static_meshchain_shadow_shadowmap);
        // CompileSides leaves this pointing at the fixture's own light, which is destroyed with
        // the fixture.
        r_shadow_compilingrtlight = nullptr;
        R_Shadow_ClearVolumeState();       // its arrays go with the pool
        r_shadow.border = savedborder;
        r_shadow.maxsidesize = savedmaxsidesize;
    }
    // The side marks appended so far: triangle and mask of each.
    static std::vector<std::array<int, 2>> SideMarks()
    {
        // sidelist and sidearray are parallel arrays of numsides entries. Returning a copy lets
        // the result outlive a later reset or growth of the arrays.
        std::vector<std::array<int, 2>> marks;
        for (int i = 0; i < r_shadow_volume.numsides; ++i)
            marks.push_back({r_shadow_volume.sidelist[i], r_shadow_volume.sidearray[i]});
        return marks;
    }
    // The marked triangles added to a compiled light's mesh, finished.
    const shadowmesh_t *CompileSides(int numverts, const float *vertex3f, const int *element3i, const int totals[6])
    {
        // R_Shadow_AddSideTrianglesToMesh finds its target through this global and adds nothing
        // while it is null. It stays set after the return, until TearDown.
        r_shadow_compilingrtlight = &light;
        // The chain must be begun before triangles are added. This overwrites the old pointer, so
        // a caller that compiles twice frees the previous mesh first.
        light.static_meshchain_shadow_shadowmap =
            Mod_ShadowMesh_Begin(r_main_mempool, 32768, 32768, nullptr, nullptr, nullptr, false, false, true);
        R_Shadow_AddSideTrianglesToMesh(numverts, 0, vertex3f, element3i, r_shadow_volume.numsides, totals,
                                        r_shadow_volume.sidearray, r_shadow_volume.sidelist);
        // Finishing may return another pointer than the one begun, and it returns null when no
        // triangle was added, so the result replaces the chain and callers check it.
        light.static_meshchain_shadow_shadowmap =
            Mod_ShadowMesh_Finish(r_main_mempool, light.static_meshchain_shadow_shadowmap, false, false, false);
        return light.static_meshchain_shadow_shadowmap;
    }
    // As a member it is built before SetUp and destroyed after TearDown, so the pool is still
    // there when TearDown frees the mesh.
    enginestate_guard_t engine_state;
    rt_light_t light;
    int savedborder = 0, savedmaxsidesize = 0;
};

// Around a point light at the origin of radius 100: triangles in front of
// and behind the light at +x, one facing it at -y, one crossing the light
// box's +x face and one just outside it (their own boxes decide unless the
// surface box lies inside the light's).
constexpr float ring_vertices[][3] = {
    {50, 0, 10}, {50, 0, 0}, {50, 10, 0},             // 0-2: +x
    {0, -50, 10}, {0, -50, 0}, {10, -50, 0},          // 3-5: -y
    {99, 0, 10}, {99, 0, 0}, {110, 10, 0},            // 6-8: crossing x = 100
    {100, 0, 10}, {100, 0, 0}, {110, 10, 0},          // 9-11: from x = 100 out
};
// Triangle 1 is triangle 0 with two corners swapped, so exactly one of them faces the light. For
// triangle 0, (b - a) x (c - a) is (100, 0, 0), pointing away from the light, and this winding
// counts as its front.
constexpr int ring_elements[] = {0, 1, 2, 0, 2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr int ring_triangles = 5;
constexpr float ring_origin[3] = {0, 0, 0};

TEST_F(ShadowSideMarks, CastingTrianglesAreMarkedWithTheirSides)
{
    const light_matrices_t l = LightMatrices(ring_origin, 0, 0, 0, 100);
    const float lightmins[3] = {-100, -100, -100}, lightmaxs[3] = {100, 100, 100};
    const float along_x[3] = {1, 0, 0};
    using box_t = std::array<float, 3>;
    // This surface box reaches x = 110, past the light box at 100, so it does not lie inside and
    // each triangle's own box is tested.
    const box_t crossing_min = {-60, -60, -10}, crossing_max = {110, 60, 20};
    // Triangle 4 starts exactly at x = 100 and fails its own box test, yet is marked when the
    // surface box claims to end at 99, which shows that the per-triangle test is then skipped. The
    // surface test lets touching pass: a box from 100 still marks, one from 101 does not. Triangle
    // 2 is edge-on to a light along +x and is left out there.
    const struct {
        const char *name;
        int casting;
        const float *direction;
        box_t surfacemins, surfacemaxs;
        bool totals;
        std::vector<int> marked;           // triangles in order
        int mask;
    } rows[] = {
        {"point light, front sides", 1, nullptr, crossing_min, crossing_max, true, {0, 2, 3}, PX | NY},
        {"surface box inside: every triangle", 1, nullptr, {-60, -60, -10}, {99, 60, 20}, true, {0, 2, 3, 4},
         PX | NY},
        {"back sides", 0, nullptr, crossing_min, crossing_max, true, {1}, PX},
        {"casting 2 marks nothing", 2, nullptr, crossing_min, crossing_max, true, {}, 0},
        {"directional along +x", 1, along_x, crossing_min, crossing_max, true, {0, 3}, PX},
        {"surface box touching the light box", 1, nullptr, {100, -60, -10}, {110, 60, 20}, true, {0, 2, 3},
         PX | NY},
        {"surface box outside the light box", 1, nullptr, {101, -60, -10}, {110, 60, 20}, true, {}, 0},
        {"without totals: the mask only", 1, nullptr, crossing_min, crossing_max, false, {}, PX | NY},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Cvar_SetValueQuick(&r_shadow_frontsidecasting, float(row.casting));
        // Marks add up across calls, so each row starts from an empty list.
        R_Shadow_ResetSideMarks(ring_triangles);
        int totals[6] = {};
        const int mask = R_Shadow_MarkTriangleSides(0, ring_triangles, &ring_vertices[0][0], ring_elements,
                                                    &l.worldtolight, ring_origin, row.direction,
                                                    lightmins, lightmaxs, row.surfacemins.data(),
                                                    row.surfacemaxs.data(), row.totals ? totals : nullptr);
        EXPECT_EQ(mask, row.mask);
        std::vector<std::array<int, 2>> want;
        int wanttotals[6] = {};
        // Of the triangles that can be marked, only number 2 lies towards -y. Its mask 8 has bit 3
        // set and so raises wanttotals[3], the others raise wanttotals[0]. A row without totals
        // expects zeros, as the array was never passed.
        for (int t : row.marked) {
            const int sides = t == 2 ? NY : PX;
            want.push_back({t, sides});
            for (int side = 0; side < 6; ++side)
                wanttotals[side] += sides >> side & 1;
        }
        EXPECT_EQ(SideMarks(), want);
        EXPECT_TRUE(std::equal(totals, totals + 6, wanttotals));
    }
}

TEST_F(ShadowSideMarks, TheMeshHoldsEachSidesTrianglesInItsRange)
{
    // Triangle 0 on +x, 2 on -y, 3 on +x and +y.
    R_Shadow_ResetSideMarks(ring_triangles);
    // The marks are appended by hand and their masks need not fit the geometry. Triangle 3 gets
    // two sides so that the mesh must hold it twice.
    for (const std::array<int, 2> mark : {std::array{0, PX}, std::array{2, NY}, std::array{3, PX | PY}})
        R_Shadow_AppendSide(mark[0], mark[1]);
    // Four copies from three marks: two for +x, one each for +y and -y.
    const int totals[6] = {2, 0, 1, 1, 0, 0};
    const int numverts = int(std::size(ring_vertices));

    const int before = r_shadow_volume.numsides;
    R_Shadow_AddSideTrianglesToMesh(numverts, 0, &ring_vertices[0][0], ring_elements, before, totals,
                                    r_shadow_volume.sidearray, r_shadow_volume.sidelist);
    EXPECT_EQ(light.static_meshchain_shadow_shadowmap, nullptr) << "no light is compiled: nothing to add to";

    const shadowmesh_t *mesh = CompileSides(numverts, &ring_vertices[0][0], ring_elements, totals);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->next, nullptr);
    EXPECT_EQ(mesh->numtriangles, 4);
    // The offsets are a running sum of the totals. An empty side such as -x keeps the offset of
    // the next range, 2, with a total of 0.
    EXPECT_EQ(std::vector<int>(mesh->sideoffsets, mesh->sideoffsets + 6), (std::vector<int>{0, 2, 2, 3, 4, 4}));
    EXPECT_EQ(std::vector<int>(mesh->sidetotals, mesh->sidetotals + 6), (std::vector<int>{2, 0, 1, 1, 0, 0}));
    // By side, in list order: +x gets 0 and 3, +y 3, -y 2.
    const int source[4] = {0, 3, 3, 2};
    // Corner positions are compared instead of vertex indices, because the mesh has its own
    // numbering.
    for (int t = 0; t < 4; ++t)
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(mesh->vertex3f[3 * mesh->element3i[3 * t + k] + c],
                          ring_vertices[ring_elements[3 * source[t] + k]][c])
                    << "triangle " << t << " corner " << k;

    // Without vertices or without marks nothing is added.
    Mod_ShadowMesh_Free(light.static_meshchain_shadow_shadowmap);
    light.static_meshchain_shadow_shadowmap = nullptr;
    EXPECT_EQ(CompileSides(0, &ring_vertices[0][0], ring_elements, totals), nullptr);
    // After the reset there are no marks, although totals still claims four copies. An empty list
    // has to win over the totals.
    R_Shadow_ResetSideMarks(ring_triangles);
    EXPECT_EQ(CompileSides(numverts, &ring_vertices[0][0], ring_elements, totals), nullptr);
}

// Seeded random meshes around random lights, their surfaces marked twice
// over (so the side marks outgrow the triangle count they were reset for):
// every triangle of a side's range reaches that side, and the ranges hold
// exactly the marked triangles once per side of their masks.
TEST_F(ShadowSideMarks, RandomMeshesFillTheirSideRanges)
{
    std::mt19937 rng(6828);
    std::uniform_real_distribution<float> unit(-1, 1), fraction(0, 1), angle(0, 360);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(trial);
        // The casting mode repeats every three trials and the directional light every four, so
        // each combination comes up within twelve trials.
        Cvar_SetValueQuick(&r_shadow_frontsidecasting, float(trial % 3 == 2 ? 0 : 1));
        const float origin[3] = {unit(rng) * 300, unit(rng) * 300, unit(rng) * 300};
        const float radius = 100 + fraction(rng) * 300;
        const light_matrices_t l = LightMatrices(origin, angle(rng), angle(rng), angle(rng), radius);
        const float direction[3] = {unit(rng), unit(rng), unit(rng)};
        const float *dir = trial % 4 == 3 ? direction : nullptr;
        float lightmins[3], lightmaxs[3];
        for (int k = 0; k < 3; ++k) {
            lightmins[k] = origin[k] - radius;
            lightmaxs[k] = origin[k] + radius;
        }
        const int numverts = 3 + int(fraction(rng) * 200), numtris = 1 + int(fraction(rng) * 400);
        std::vector<float> vertices(std::size_t(numverts) * 3);
        // Vertices lie up to 1.5 radii from the light on each axis, so some triangles fall outside
        // the light box and are rejected.
        for (int v = 0; v < numverts; ++v)
            for (int k = 0; k < 3; ++k)
                vertices[std::size_t(3 * v + k)] = origin[k] + unit(rng) * radius * 1.5f;
        std::vector<int> elements(std::size_t(numtris) * 3);
        // Scaling by numverts - 1 keeps the index valid even if the random fraction rounds up to
        // 1.
        for (int &e : elements)
            e = int(fraction(rng) * float(numverts - 1));
        R_Shadow_ResetSideMarks(numtris);
        int totals[6] = {}, mask = 0;
        // The marks are reset once before both passes, so a triangle accepted in the first is
        // appended again in the second and both entries count.
        for (int pass = 0; pass < 2; ++pass) {
            for (int first = 0; first < numtris;) {
                const int count = std::min(numtris - first, 1 + int(fraction(rng) * 50));
                // The bounds start inside out so that the first vertex sets them. count is at
                // least 1, so they always end up as a real box.
                float smins[3] = {1e30f, 1e30f, 1e30f}, smaxs[3] = {-1e30f, -1e30f, -1e30f};
                for (int e = 3 * first; e < 3 * (first + count); ++e)
                    for (int k = 0; k < 3; ++k) {
                        smins[k] = std::min(smins[k], vertices[std::size_t(3 * elements[std::size_t(e)] + k)]);
                        smaxs[k] = std::max(smaxs[k], vertices[std::size_t(3 * elements[std::size_t(e)] + k)]);
                    }
                // The returned masks are joined over all the surfaces, while totals keeps adding
                // up inside the calls.
                mask |= R_Shadow_MarkTriangleSides(first, count, vertices.data(), elements.data(), &l.worldtolight,
                                                   origin, dir, lightmins, lightmaxs, smins, smaxs, totals);
                first += count;
            }
        }
        // A mark is stored once per side it reaches, so its share of the copies is the number of
        // set bits: a mask of 5 adds two.
        int listmask = 0, copies = 0;
        for (const std::array<int, 2> mark : SideMarks()) {
            listmask |= mark[1];
            copies += std::popcount(unsigned(mark[1]));
        }
        EXPECT_EQ(listmask, mask);
        EXPECT_EQ(totals[0] + totals[1] + totals[2] + totals[3] + totals[4] + totals[5], copies);
        // CompileSides overwrites this pointer, so the mesh of the trial before goes first. It is
        // null in the first trial and after one without marks.
        Mod_ShadowMesh_Free(light.static_meshchain_shadow_shadowmap);
        const shadowmesh_t *mesh = CompileSides(numverts, vertices.data(), elements.data(), totals);
        if (!copies) {
            EXPECT_EQ(mesh, nullptr);
            continue;
        }
        ASSERT_NE(mesh, nullptr);
        // At most 800 marks with six sides each make 4800 triangles or 14400 corners, well under
        // the limit of 32768, so one mesh must hold them all.
        ASSERT_EQ(mesh->next, nullptr);
        // Degenerate random triangles merge corners but are still added.
        EXPECT_EQ(mesh->numtriangles, copies);
        for (int side = 0; side < 6; ++side) {
            EXPECT_EQ(mesh->sidetotals[side], totals[side]);
            // Each stored triangle is taken back to light space and tested against the side whose
            // range holds it. The shift binds tighter than the &, so side 3 tests bit 8.
            for (int t = mesh->sideoffsets[side]; t < mesh->sideoffsets[side] + mesh->sidetotals[side]; ++t) {
                float p[3][3];
                for (int k = 0; k < 3; ++k)
                    Mat4_TransformPoint(&l.worldtolight, mesh->vertex3f + 3 * mesh->element3i[3 * t + k], p[k]);
                ASSERT_TRUE(R_Shadow_TriangleSideMask(p[0], p[1], p[2], 0) & 1 << side) << "side " << side;
            }
        }
    }
}

}  // namespace
