// The draw order by material and the procedural mesh: vertex welding within a
// surface across growth, surfaces, draw order, bounds and the sky slot.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <vector>

#include "core/cmd.h"
#include "core/zone.h"
#include "fixtures/engine_state.h"
#include "models/model_procmesh.h"
#include "models/model_shared.h"
#include "render/gl_rsurf.h"

namespace {

using vertexattributes_t = std::array<float, 14>;   // position, normal, s t, u v, r g b a

// Material 0 stays plain, 1 is sky and 2 is refraction; the tests pick materials by these indices.
// The mesh starts zeroed, is set up by Mod_Mesh_Create in SetUp and is unloaded in TearDown, while
// the engine state still stands.
class ProcMesh : public testing::Test {
    enginestate_guard_t engine_state;      // first: its reset follows TearDown
protected:
    void SetUp() override
    {
        Memory_Init();
        Cmd_Init();
        Mod_Mesh_Create(&mesh, "procmesh-test");
        materials[1].basematerialflags = MATERIALFLAG_SKY;
        materials[2].basematerialflags = MATERIALFLAG_REFRACTION;
    }
    void TearDown() override { Mod_UnloadModel(&mesh); }
    // Spreads the array over the fourteen float arguments. A short brace list leaves the remaining
    // attributes zero, so {0, 0, 0, 0, 0, 1} is the origin with a normal along +z and {3} differs
    // from {4} in x alone.
    int Index(model_surface_t *surf, const vertexattributes_t &v)
    {
        return Mod_Mesh_IndexForVertex(&mesh, surf, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10],
                                       v[11], v[12], v[13]);
    }
    model_t mesh = {};
    texture_t materials[3] = {};
};

// Distinct vertices, many differing from another in one attribute only.
std::vector<vertexattributes_t> RandomVertexSet(std::mt19937 &rng, int count)
{
    std::vector<vertexattributes_t> set;
    while (int(set.size()) < count) {
        vertexattributes_t v;
        if (!set.empty() && rng() % 2) {
            // Moves one attribute of an existing vertex by a quarter, so a weld that ignored, say,
            // the last colour component would merge two vertices that must stay apart.
            v = set[rng() % set.size()];
            v[rng() % v.size()] += 0.25f;
        } else {
            // Whole numbers from -4 to 4. With the quarter steps they stay exact in a float and no
            // negative zero arises, so comparing by value is unambiguous.
            for (float &f : v)
                f = float(int(rng() % 9) - 4);
        }
        // A nudge can land on a vertex already in the set, so duplicates are dropped and the loop
        // runs until the count is met.
        if (std::find(set.begin(), set.end(), v) == set.end())
            set.push_back(v);
    }
    return set;
}

TEST_F(ProcMesh, EqualVerticesOfTheCurrentSurfaceShareOneIndexAcrossGrowth)
{
    std::mt19937 rng(4115);
    for (int frame = 0; frame < 6; frame++) {
        // The mesh is emptied, not created again, so later frames also show that nothing of an
        // earlier frame is still found through the hash.
        Mod_Mesh_Reset(&mesh);
        const std::vector<vertexattributes_t> set = RandomVertexSet(rng, 300 + int(rng() % 900));
        for (int piece = 0; piece < 4; piece++) {
            // Alternating materials force a new surface for each piece; asking for the material of
            // the current surface would return that same surface.
            model_surface_t *surf = Mod_Mesh_AddSurface(&mesh, &materials[piece % 2]);
            const int first = surf->num_firstvertex;
            // Starts empty for each surface, because a vertex that an earlier piece already stored
            // must get a new index here.
            std::map<vertexattributes_t, int> seen;
            const int corners = int(rng() % 5000);
            for (int c = 0; c < corners; c++) {
                const vertexattributes_t &v = set[rng() % set.size()];
                const int index = Index(surf, v);
                // emplace leaves an existing entry alone, so at->second is the index given at the
                // first sight of the vertex, however often the arrays have grown since.
                const auto [at, added] = seen.emplace(v, index);
                if (added) {
                    ASSERT_EQ(index, mesh.surfmesh.num_vertices - 1);   // new vertices go at the end
                    ASSERT_GE(index, first);                            // never one of an earlier surface
                } else {
                    ASSERT_EQ(index, at->second) << "frame " << frame << " corner " << c;
                }
            }
            ASSERT_EQ(surf->num_vertices, int(seen.size()));
            ASSERT_LE(mesh.surfmesh.num_vertices, mesh.surfmesh.max_vertices);
            ASSERT_EQ(mesh.surfmesh.num_vertexhashsize, 4 * mesh.surfmesh.max_vertices);
            // Read back after the last growth of this piece, so positions written before a
            // reallocation must have been carried over.
            for (const auto &[v, index] : seen)
                for (int k = 0; k < 3; k++)
                    ASSERT_EQ(mesh.surfmesh.data_vertex3f[3 * index + k], v[k]);
        }
    }
}

TEST_F(ProcMesh, VertexArraysAndHashGrowAtThe257thVertex)
{
    model_surface_t *surf = Mod_Mesh_AddSurface(&mesh, &materials[0]);
    // Fills the first allocation exactly: x runs from 0 to 255 and the other attributes are zero,
    // so no two vertices weld.
    for (int i = 0; i < 256; i++)
        Index(surf, {float(i)});
    EXPECT_EQ(mesh.surfmesh.max_vertices, 256);
    EXPECT_EQ(mesh.surfmesh.num_vertexhashsize, 1024);
    EXPECT_EQ(Index(surf, {256}), 256);
    EXPECT_EQ(mesh.surfmesh.max_vertices, 512);
    EXPECT_EQ(mesh.surfmesh.num_vertexhashsize, 2048);
    EXPECT_EQ(Index(surf, {3}), 3);        // still found after the rehash
    EXPECT_EQ(surf->mins[0], 0);
    EXPECT_EQ(surf->maxs[0], 256);
}

TEST_F(ProcMesh, SurfacesDrawOrderBoundsAndSlots)
{
    // Asking again for the material of the current surface gives the same surface, which is what
    // lets consecutive triangles of one material share vertices.
    model_surface_t *a = Mod_Mesh_AddSurface(&mesh, &materials[0]);
    EXPECT_EQ(Mod_Mesh_AddSurface(&mesh, &materials[0]), a);
    const int v0 = Index(a, {0, 0, 0, 0, 0, 1});
    const int v1 = Index(a, {4, 0, 0, 0, 0, 1, 1, 0});
    const int v2 = Index(a, {4, 3, -2, 0, 0, 1, 1, 1});
    Mod_Mesh_AddTriangle(&mesh, a, v0, v1, v2);
    model_surface_t *sky = Mod_Mesh_AddSurface(&mesh, &materials[1]);
    EXPECT_NE(Index(sky, {0, 0, 0, 0, 0, 1}), v0);   // an earlier surface's vertex is not shared
    EXPECT_EQ(mesh.DrawSky, R_Model_DrawSky);
    EXPECT_EQ(mesh.DrawAddWaterPlanes, nullptr);
    // Material 0 comes back after the sky surface, so it opens surface 2 instead of returning to
    // surface 0.
    Mod_Mesh_AddSurface(&mesh, &materials[0]);
    Mod_Mesh_AddSurface(&mesh, &materials[2]);
    EXPECT_EQ(mesh.DrawAddWaterPlanes, R_Model_AddWaterPlanes);
    ASSERT_EQ(mesh.num_surfaces, 4);
    Mod_Mesh_Finalize(&mesh);
    ASSERT_EQ(mesh.nummodelsurfaces, 4);
    // Surfaces 0 and 2 share material 0 and are drawn together, then the sky surface 1 and the
    // refraction surface 3.
    EXPECT_EQ(std::vector<int>(mesh.sortedmodelsurfaces, mesh.sortedmodelsurfaces + 4),
              (std::vector<int>{0, 2, 1, 3}));
    EXPECT_EQ(mesh.surfmesh.num_triangles, 1);
    EXPECT_EQ(mesh.data_surfaces[0].num_triangles, 1);
    // The box runs from (0, 0, -2) to (4, 3, 0). The farthest corner gives the squared radius 29;
    // turning about z reaches sqrt(16 + 9) = 5 sideways and leaves z alone, while free rotation
    // reaches sqrt(29) on each axis.
    EXPECT_EQ(mesh.normalmins[2], -2);
    EXPECT_EQ(mesh.normalmaxs[0], 4);
    EXPECT_EQ(mesh.radius2, 16 + 9 + 4);
    EXPECT_FLOAT_EQ(mesh.yawmaxs[0], 5);
    EXPECT_EQ(mesh.yawmins[2], -2);
    EXPECT_FLOAT_EQ(mesh.rotatedmins[1], -std::sqrt(29.0f));

    Mod_Mesh_Reset(&mesh);
    EXPECT_EQ(mesh.DrawSky, nullptr);
    EXPECT_EQ(mesh.num_surfaces, 0);
    EXPECT_EQ(mesh.surfmesh.num_vertices, 0);
    // Without vertices the bounds must collapse to zero, not keep the box of the previous
    // contents.
    Mod_Mesh_ComputeBounds(&mesh);
    EXPECT_EQ(mesh.radius, 0);
    EXPECT_EQ(mesh.normalmaxs[0], 0);
    EXPECT_EQ(mesh.Draw, R_Model_Draw);
}

TEST_F(ProcMesh, SortSurfacesByMaterialGroupsInMaterialOrder)
{
    model_t *saved = loadmodel;
    loadmodel = &mesh;
    texture_t textures[3] = {};
    model_surface_t surfaces[6] = {};
    // Surface 0 uses material 2 but lies before the sub-model, so it must not appear. Of the rest,
    // 1 and 4 use material 0, 3 uses material 1, and 2 and 5 use material 2; the indices in the
    // result count from the whole model's first surface.
    const int material[6] = {2, 0, 2, 1, 0, 2};
    for (int i = 0; i < 6; i++)
        surfaces[i].texture = &textures[material[i]];
    mesh.data_textures = textures;
    mesh.num_textures = 3;
    mesh.data_surfaces = surfaces;
    mesh.firstmodelsurface = 1;            // a sub-model: surfaces 1 to 5
    mesh.nummodelsurfaces = 5;
    Mod_SortSurfacesByMaterial(&mesh);
    EXPECT_EQ(std::vector<int>(mesh.sortedmodelsurfaces, mesh.sortedmodelsurfaces + 5),
              (std::vector<int>{1, 4, 3, 2, 5}));
    // The arrays live on this function's stack, so they are detached before TearDown unloads the
    // mesh.
    mesh.data_textures = nullptr;
    mesh.num_textures = 0;
    mesh.data_surfaces = nullptr;
    loadmodel = saved;
}

} // namespace
