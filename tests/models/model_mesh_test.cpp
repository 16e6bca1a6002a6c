// Mesh services: the one-block arrays, element repair, triangle neighbours
// against a brute-force pairing, normals and tangents.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/cmd.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "models/model_mesh.h"
#include "models/model_shared.h"
#include "world/collision.h"

namespace {

// Starts the memory and command systems and points the global loadmodel at a model owned by the
// fixture, because services such as Mod_AllocMeshArrays store their results through that global.
class MeshHelpers : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        savedloadmodel = loadmodel;
        loadmodel = &model;
    }
    // The fixture's model goes away with the fixture, so the global must not be left pointing at
    // it.
    void TearDown() override { loadmodel = savedloadmodel; }
    model_t model = {};
    model_t *savedloadmodel = nullptr;
};

// The neighbour of each edge by looking at every edge of every triangle.
std::vector<int> BruteForceNeighbors(const std::vector<int> &elements)
{
    const int numtriangles = int(elements.size() / 3);
    std::vector<int> out(elements.size(), -1);
    for (int j = 0; j < numtriangles; j++) {
        for (int slot = 0; slot < 3; slot++) {
            const int x = elements[3 * j + slot], y = elements[3 * j + (slot + 1) % 3];
            // count takes in each triangle edge between x and y in either direction, the edge
            // itself included: 1 is an open edge, 2 a shared pair, 3 or more an edge that nobody
            // gets as a neighbour.
            int count = 0, candidate = -1;
            for (int i = 0; i < numtriangles; i++) {
                for (int k = 0; k < 3; k++) {
                    const int a = elements[3 * i + k], b = elements[3 * i + (k + 1) % 3];
                    if ((a == x && b == y) || (a == y && b == x))
                        count++;
                    // A neighbour has to run along the edge the other way. Two triangles that run
                    // along it in the same direction count as 2 but leave the candidate at -1.
                    if (a == y && b == x && i != j)
                        candidate = i;
                }
            }
            // Below three there is at most one other edge, so the candidate is unambiguous and the
            // order of the search does not matter.
            out[3 * j + slot] = count < 3 ? candidate : -1;
        }
    }
    return out;
}

TEST_F(MeshHelpers, NeighborsEqualABruteForcePairing)
{
    // The fixed seed and the plain modulo make the same meshes on every run, so a failing round
    // can be repeated.
    std::mt19937 rng(114);
    for (int round = 0; round < 60; round++) {
        // Few vertices make edges that two, three or more triangles share; the
        // spread of their numbers makes bucket collisions.
        const int numvertices = 4 + int(rng() % 12);
        std::vector<int> vertexnumbers(numvertices);
        for (int &v : vertexnumbers)
            v = int(rng() % 30000);
        const int numtriangles = int(rng() % 40);
        std::vector<int> elements;
        for (int t = 0; t < numtriangles; t++) {
            std::array<int, 3> tri;
            // Draws again until the three numbers differ. The test compares vertex numbers and not
            // positions in vertexnumbers, because two positions may hold the same number. The
            // brute-force count relies on this, as a triangle then holds each of its edges once.
            do {
                for (int &v : tri)
                    v = vertexnumbers[rng() % numvertices];
            } while (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]);
            elements.insert(elements.end(), tri.begin(), tri.end());
        }
        // 99 is neither -1 nor a possible triangle number, as there are at most 39 triangles, so
        // an entry that was never written shows up.
        std::vector<int> neighbors(elements.size(), 99);
        Mod_FindTriangleNeighbors(neighbors.data(), elements.data(), numtriangles);
        ASSERT_EQ(neighbors, BruteForceNeighbors(elements)) << "round " << round;
    }
}

TEST_F(MeshHelpers, SharedEdgeMakesNeighboursAndAThirdTriangleUndoesThem)
{
    // Triangle 0 runs along the shared edge from 1 to 2 in its slot 1, and triangle 1 runs back
    // from 2 to 1 in its slot 0. So entry 1 holds triangle 1 and entry 3 holds triangle 0.
    std::vector<int> elements = {0, 1, 2, 2, 1, 3};
    std::vector<int> neighbors(6);
    Mod_FindTriangleNeighbors(neighbors.data(), elements.data(), 2);
    EXPECT_EQ(neighbors, (std::vector<int>{-1, 1, -1, 0, -1, -1}));
    // A third triangle on the edge between 1 and 2 takes the link away from the first two as well.
    // The array is filled with 0 beforehand, so each -1 must have been written by the call.
    elements.insert(elements.end(), {1, 2, 4});
    neighbors.assign(9, 0);
    Mod_FindTriangleNeighbors(neighbors.data(), elements.data(), 3);
    EXPECT_EQ(neighbors, (std::vector<int>{-1, -1, -1, -1, -1, -1, -1, -1, -1}));
}

TEST_F(MeshHelpers, ValidateElementsRepairsEveryBadOneAndReportsOnce)
{
    // With first vertex 4 and 3 vertices the valid numbers are 4 to 6. The 9 is too high and the 3
    // too low, and both are replaced by the first vertex, 4. Two bad elements still give one
    // message, which carries the file and line passed in.
    std::vector<int> elements = {4, 5, 9, 3, 6, 4};
    const std::string printed =
        Capture_Printed([&] { Mod_ValidateElements(elements.data(), 2, 4, 3, "loader.cpp", 77); });
    EXPECT_EQ(elements, (std::vector<int>{4, 5, 4, 4, 6, 4}));
    EXPECT_EQ(printed, "Mod_ValidateElements: out of bounds elements detected at loader.cpp:77\n");
}

// Checks the size of the block, the order of the arrays in it and which optional arrays are null.
// The cases include a mesh without vertices, one without triangles and one with a vertex more than
// 16-bit elements can address.
TEST_F(MeshHelpers, AllocMeshArraysLaysOutOneBlock)
{
    mempool_t *pool = Mem_AllocPool("mesh", 0, nullptr);
    const struct {
        int vertices, triangles;
        bool offsets, colors, neighbors;
    } cases[] = {{5, 3, false, false, false}, {7, 4, true, true, true}, {65537, 2, false, true, false},
                 {0, 2, true, true, true}, {3, 0, false, false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.vertices << " " << c.triangles);
        // Cleared so that no pointer from the previous case can satisfy a check.
        model.surfmesh = {};
        const std::size_t before = pool->totalsize;
        Mod_AllocMeshArrays(pool, c.vertices, c.triangles, c.offsets, c.colors, c.neighbors);
        const model_mesh_t &m = model.surfmesh;
        const std::size_t nv = c.vertices, nt = c.triangles;
        // Each vertex takes 16 floats, 20 with colours, and one more int with lightmap offsets.
        // Each triangle takes 3 ints, or 6 with neighbours, plus 6 bytes of short elements up to
        // 65536 vertices. The case of 7 vertices and 4 triangles gives 24 + 4 * (140 + 7 + 24) =
        // 708 bytes. The match is exact, so any padding between arrays would fail here.
        EXPECT_EQ(pool->totalsize - before, (nv <= 65536 ? nt * 6 : 0) +
                                                4 * (nv * (c.colors ? 20 : 16) + (c.offsets ? nv : 0) +
                                                     nt * (c.neighbors ? 6 : 3)));
        EXPECT_EQ(m.num_vertices, c.vertices);
        EXPECT_EQ(m.num_triangles, c.triangles);
        EXPECT_EQ(m.data_vertex3f != nullptr, c.vertices > 0);
        if (c.vertices) {
            EXPECT_EQ(m.data_svector3f, m.data_vertex3f + 3 * nv);
            // Nine floats per vertex lie ahead of the normals: positions and the two tangent
            // arrays, three each.
            EXPECT_EQ(m.data_normal3f, m.data_vertex3f + 9 * nv);
            EXPECT_EQ(m.data_texcoordlightmap2f, m.data_texcoordtexture2f + 2 * nv);
            EXPECT_EQ(m.data_lightmapcolor4f != nullptr, c.colors);
            EXPECT_EQ(m.data_lightmapoffsets != nullptr, c.offsets);
        }
        EXPECT_EQ(m.data_element3i != nullptr, c.triangles > 0);
        EXPECT_EQ(m.data_neighbor3i != nullptr, c.triangles > 0 && c.neighbors);
        EXPECT_EQ(m.data_element3s != nullptr, c.triangles > 0 && c.vertices <= 65536);
        // The short elements come last because they need the least alignment. Without vertices the
        // block starts with the int elements instead, so the start is chosen to match.
        if (m.data_element3s) {
            auto *end = reinterpret_cast<unsigned char *>(m.data_element3s + 3 * nt);
            auto *start = reinterpret_cast<unsigned char *>(c.vertices ? m.data_vertex3f
                                                                       : reinterpret_cast<float *>(m.data_element3i));
            EXPECT_EQ(std::size_t(end - start), pool->totalsize - before);   // the last array ends the block
        }
    }
    Mem_FreePool(&pool);
    // The block went with the pool, so the model must not keep pointers into it.
    model.surfmesh = {};
}

TEST_F(MeshHelpers, NormalsAndTangentsOfAFoldedQuad)
{
    // Two triangles in the z = 0 plane, texture s along x and t along y, and a
    // third vertex range left alone.
    const std::vector<float> vertices = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 5, 5, 5};
    // Texture coordinates are twice the position. That fixes the directions of the tangents, which
    // must still come out with length 1.
    const std::vector<float> texcoords = {0, 0, 2, 0, 2, 2, 0, 2, 0, 0};
    // Both triangles run clockwise when seen from +z, and the expected normal is +z. Reversing the
    // order of the elements would flip it.
    const std::vector<int> elements = {0, 2, 1, 0, 3, 2};
    // The two triangles have equal areas, so weighting by area must give the same results as not
    // weighting.
    for (const bool area : {false, true}) {
        // Prefilled with 7 so that a write to the fifth vertex, outside the range of four, can be
        // seen.
        std::vector<float> normals(15, 7), s(15, 7), t(15, 7);
        // The normals are built first, since the texture vectors take them as input.
        Mod_BuildNormals(0, 4, 2, vertices.data(), elements.data(), normals.data(), area);
        Mod_BuildTextureVectors(0, 4, 2, vertices.data(), texcoords.data(), normals.data(), elements.data(), s.data(),
                                t.data(), area);
        for (int v = 0; v < 4; v++) {
            SCOPED_TRACE(v);
            EXPECT_FLOAT_EQ(normals[3 * v + 2], 1);
            EXPECT_FLOAT_EQ(normals[3 * v], 0);
            // The sign is left open here. The comparison with vertex 0 below demands only that it
            // is consistent across the vertices.
            EXPECT_NEAR(std::abs(s[3 * v]), 1, 1e-6f);
            EXPECT_NEAR(s[3 * v + 1], 0, 1e-6f);
            EXPECT_NEAR(std::abs(t[3 * v + 1]), 1, 1e-6f);
            EXPECT_NEAR(t[3 * v], 0, 1e-6f);
            EXPECT_EQ(s[3 * v] * t[3 * v + 1] > 0, s[0] * t[1] > 0);   // one handedness for all
        }
        EXPECT_EQ(normals[12], 7);         // outside the range
        EXPECT_EQ(s[12], 7);
    }
}

} // namespace

namespace {

// nz gives two vertices at the same place a different normal, which is how the tests tell welding
// by position from welding by all attributes.
shadowmeshvertex_t ShadowVertex(float x, float y, float z, float nz = 1)
{
    shadowmeshvertex_t v;
    v.vertex3f[0] = x;
    v.vertex3f[1] = y;
    v.vertex3f[2] = z;
    v.normal3f[2] = nz;
    return v;
}

// Adds a pool for the meshes. It is allocated after the base set-up has started the memory system
// and freed before the base tears down. The tests also read its totalsize to see that nothing was
// left behind.
class ShadowMesh : public MeshHelpers {
protected:
    void SetUp() override
    {
        MeshHelpers::SetUp();
        pool = Mem_AllocPool("shadow", 0, nullptr);
    }
    void TearDown() override
    {
        Mem_FreePool(&pool);
        MeshHelpers::TearDown();
    }
    mempool_t *pool = nullptr;
};

int ChainLength(const shadowmesh_t *mesh)
{
    int n = 0;
    for (; mesh; mesh = mesh->next)
        n++;
    return n;
}

TEST_F(ShadowMesh, WeldsEqualVerticesAndKeepsLitAttributesApart)
{
    shadowmesh_t *mesh = Mod_ShadowMesh_Begin(pool, 30, 10, nullptr, nullptr, nullptr, true, false, true);
    const shadowmeshvertex_t tri[3] = {ShadowVertex(0, 0, 0), ShadowVertex(1, 0, 0), ShadowVertex(0, 1, 0)};
    Mod_ShadowMesh_AddTriangle(pool, mesh, nullptr, nullptr, nullptr, tri);
    // Adding the same triangle again reuses its three vertices, but the triangle itself is stored
    // a second time.
    Mod_ShadowMesh_AddTriangle(pool, mesh, nullptr, nullptr, nullptr, tri);
    EXPECT_EQ(mesh->numverts, 3);
    EXPECT_EQ(mesh->numtriangles, 2);
    EXPECT_EQ(std::vector<int>(mesh->element3i, mesh->element3i + 6), (std::vector<int>{0, 1, 2, 0, 1, 2}));
    const shadowmeshvertex_t flipped = ShadowVertex(0, 0, 0, -1);
    // AddVertex returns the index of the vertex it found or added. The normal differs, so this one
    // is new and gets 3, while tri[1] below is found again at 1.
    EXPECT_EQ(Mod_ShadowMesh_AddVertex(mesh, &flipped), 3);   // same place, other normal
    EXPECT_EQ(Mod_ShadowMesh_AddVertex(mesh, &tri[1]), 1);

    shadowmesh_t *unlit = Mod_ShadowMesh_Begin(pool, 30, 10, nullptr, nullptr, nullptr, false, false, true);
    EXPECT_EQ(Mod_ShadowMesh_AddVertex(unlit, &tri[0]), 0);
    EXPECT_EQ(Mod_ShadowMesh_AddVertex(unlit, &flipped), 0);  // positions alone weld an unlit mesh
    EXPECT_EQ(unlit->svector3f, nullptr);
    Mod_ShadowMesh_Free(unlit);
    Mod_ShadowMesh_Free(mesh);
    // Freeing a mesh must give back its arrays along with the structure itself.
    EXPECT_EQ(pool->totalsize, 0u);
}

TEST_F(ShadowMesh, AFullMeshContinuesTheChainAndFinishingCompactsItInReverse)
{
    shadowmesh_t *first = Mod_ShadowMesh_Begin(pool, 30, 10, nullptr, nullptr, nullptr, false, true, true);
    // 120 triangles of fresh vertices: 10 fit the first mesh, the rest a second of 300 vertices and 100 triangles
    // until that fills too.
    std::vector<float> positions;
    std::vector<int> elements;
    // x is the running number i, so no two of the 360 vertices weld and each triangle uses up
    // three places.
    for (int i = 0; i < 120 * 3; i++) {
        positions.insert(positions.end(), {float(i), float(i % 7), 1});
        elements.push_back(i);
    }
    Mod_ShadowMesh_AddMesh(pool, first, nullptr, nullptr, nullptr, positions.data(), nullptr, nullptr, nullptr,
                           nullptr, 120, elements.data());
    // The 120 triangles split into 10, 100 and 10. The length is asserted because the checks below
    // follow the links.
    ASSERT_EQ(ChainLength(first), 3);
    const shadowmesh_t *second = first->next;
    EXPECT_EQ(first->numtriangles, 10);
    EXPECT_EQ(second->maxverts, 300);
    EXPECT_EQ(second->maxtriangles, 100);
    // The mesh that continues the chain takes over the neighbour array asked for at the start.
    EXPECT_NE(second->neighbor3i, nullptr);
    EXPECT_EQ(second->numtriangles, 100);
    EXPECT_EQ(second->next->numtriangles, 10);
    // A last mesh of too few vertices is dropped.
    shadowmesh_t *tiny = Mod_ShadowMesh_Begin(pool, 30, 10, nullptr, nullptr, nullptr, false, false, true);
    // The third vertex repeats the second, so the mesh ends up with two vertices and cannot hold a
    // real triangle.
    const shadowmeshvertex_t line[3] = {ShadowVertex(0, 0, 0), ShadowVertex(1, 0, 0), ShadowVertex(1, 0, 0)};
    Mod_ShadowMesh_AddTriangle(pool, tiny, nullptr, nullptr, nullptr, line);
    second->next->next = tiny;
    // Read before finishing, which replaces the chain, so first and second are not used after the
    // call.
    const int counts[3] = {first->numtriangles, second->numtriangles, second->next->numtriangles};
    shadowmesh_t *result = Mod_ShadowMesh_Finish(pool, first, false, false, false);
    ASSERT_EQ(ChainLength(result), 3);
    const shadowmesh_t *m = result;
    // The result begins with the last mesh, so the saved counts are compared from index 2 down.
    // Each mesh must be cut to its used size and have lost the hash table and neighbours that
    // served while building.
    for (int i = 2; i >= 0; i--, m = m->next) {
        EXPECT_EQ(m->numtriangles, counts[i]);
        EXPECT_EQ(m->maxverts, m->numverts);
        EXPECT_EQ(m->vertexhashtable, nullptr);
        EXPECT_EQ(m->neighbor3i, nullptr);
        ASSERT_NE(m->element3s, nullptr);
        for (int e = 0; e < 3 * m->numtriangles; e++)
            ASSERT_EQ(m->element3s[e], m->element3i[e]);
    }
    EXPECT_EQ(result->next->next->vertex3f[3], 1);   // the first mesh's second vertex
    Mod_ShadowMesh_Free(result);
    EXPECT_EQ(pool->totalsize, 0u);
}

} // namespace

namespace {

// A model of three surfaces of separate triangles: solid, "collision" (or
// another name) and not solid.
struct collisionmodel_t {
    // The model holds bare pointers into these members, so an object must stay where it was built:
    // a copy would still point into the original.
    std::vector<float> vertices;
    std::vector<int> elements;
    texture_t textures[3] = {};
    model_surface_t surfaces[3] = {};
    model_t model = {};

    collisionmodel_t(const int (&triangles)[3], const char *middlename)
    {
        std::strcpy(textures[0].name, "wall");
        textures[0].supercontents = SUPERCONTENTS_SOLID;
        std::strcpy(textures[1].name, middlename);
        std::strcpy(textures[2].name, "water");
        // t runs on across the surfaces, so each one's first triangle follows the last of the one
        // before. Sizes 4, 6 and 5 start at 0, 4 and 10.
        for (int s = 0, t = 0; s < 3; s++) {
            surfaces[s].texture = &textures[s];
            surfaces[s].num_firsttriangle = t;
            surfaces[s].num_triangles = triangles[s];
            for (int i = 0; i < triangles[s]; i++, t++) {
                for (int k = 0; k < 3; k++) {
                    // The index is taken before the vertex is appended, so it is the number the
                    // new vertex will have. Triangle, corner and surface make up the position,
                    // which keeps every vertex distinct and lets none weld.
                    elements.push_back(int(vertices.size() / 3));
                    vertices.insert(vertices.end(), {float(t), float(k), float(s)});
                }
            }
        }
        model.data_surfaces = surfaces;
        model.nummodelsurfaces = 3;
        // Taken after the loop, because a growing vector moves its storage and would leave earlier
        // pointers stale.
        model.surfmesh.data_vertex3f = vertices.data();
        model.surfmesh.data_element3i = elements.data();
    }
};

TEST_F(ShadowMesh, CollisionMeshIsTheCollisionSurfaceAloneElseTheSolidOnes)
{
    // With no welding a surface has three vertices per triangle. 21845 triangles make 65535
    // vertices, which still fit short elements, and 21846 make 65538, which do not.
    const struct {
        const char *middle;
        int triangles[3];
        int expected;
        bool shortelements;
    } cases[] = {
        {"collision", {4, 6, 5}, 6, true},
        {"collisionconvex", {4, 6, 5}, 6, true},
        {"Collision", {4, 6, 5}, 4, true},     // exact names only: the solid surface
        {"collision", {2, 21845, 0}, 21845, true},
        {"collision", {2, 21846, 0}, 21846, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.middle << " " << c.triangles[1]);
        collisionmodel_t m(c.triangles, c.middle);
        model_t parent = {};
        parent.mempool = pool;
        // The sub-model's own mempool stays null, so the mesh has to be allocated from the
        // parent's.
        m.model.brush.parentmodel = &parent;   // a sub-model: its parent's pool
        Mod_CreateCollisionMesh(&m.model);
        // Summed over the chain, so the check does not depend on how many meshes the triangles
        // were spread over.
        int triangles = 0;
        for (const shadowmesh_t *mesh = m.model.brush.collisionmesh; mesh; mesh = mesh->next) {
            triangles += mesh->numtriangles;
            EXPECT_EQ(mesh->element3s != nullptr, c.shortelements);
            EXPECT_EQ(mesh->svector3f, nullptr);
        }
        EXPECT_EQ(triangles, c.expected);
        // Freed for each row, so that the pool is empty again when the next one starts.
        Mod_ShadowMesh_Free(m.model.brush.collisionmesh);
        EXPECT_EQ(pool->totalsize, 0u);
    }
}

} // namespace
