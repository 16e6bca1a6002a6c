// OBJ text models: the line and word rules, face fans and orientation,
// welding, materials, submodels and the map part; and the ".map" refusal.
#include <gtest/gtest.h>

#include <cmath>

#include "models/meshmodel_fixture.h"

namespace {

using namespace std::string_literals;

// Writes OBJ text to a model file, loads it and compares the built mesh, surfaces and submodels
// with values worked out by hand. The tests get the load error, the printed text and the model
// back from LoadText, and check the error before they read the mesh. Corners turns the mesh back
// into plain positions, so the expected tables do not depend on how vertices are numbered. The
// orientation variable is read while a model is built, so it has to be set before the load. Apart
// from the table that sets it to "0", the expected positions have y and z swapped.
class OBJLoad : public MeshModelFixture {
protected:
    // The welded positions of the triangles, in element order.
    static std::vector<std::vector<float>> Corners(const model_t *mod)
    {
        // Going through the element list gives three entries per triangle, so a welded vertex
        // appears once for each corner that uses it.
        std::vector<std::vector<float>> out;
        const model_mesh_t &mesh = mod->surfmesh;
        for (int i = 0; i < 3 * mesh.num_triangles; i++) {
            // An element is a vertex number, and a vertex is three floats, hence the step of 3:
            // element 2 starts at float 6.
            const float *v = mesh.data_vertex3f + 3 * mesh.data_element3i[i];
            out.push_back({v[0], v[1], v[2]});
        }
        return out;
    }
};

TEST_F(OBJLoad, LinesBuildFansInTheChosenOrientation)
{
    using corners_t = std::vector<std::vector<float>>;
    // Orientation "1" swaps y and z and keeps the corner order, so "v 1 2 3" is stored as (1, 3,
    // 2). Orientation "0" keeps the position but swaps the last two corners of each triangle, so
    // the face 1 2 3 4 becomes 1 3 2 and 1 4 3. In the range case, 4294967299 is 2^32 + 3: cut to
    // 32 bits it would pass for index 3, whereas the expected result repeats corner 2. The NUL
    // case needs the s suffix, because a plain literal would end at the first NUL.
    const struct {
        const char *why;
        std::string text;
        const char *orientation;
        corners_t corners;
    } cases[] = {
        {"swizzled, fan (1 2 3) (1 3 4)", "v 1 2 3\nv 4 5 6\nv 7 8 9\nv 10 11 12\nf 1 2 3 4\n", "1",
         {{1, 3, 2}, {4, 6, 5}, {7, 9, 8}, {1, 3, 2}, {7, 9, 8}, {10, 12, 11}}},
        {"as is, reversed fan", "v 1 2 3\nv 4 5 6\nv 7 8 9\nv 10 11 12\nf 1 2 3 4\n", "0",
         {{1, 2, 3}, {7, 8, 9}, {4, 5, 6}, {1, 2, 3}, {10, 11, 12}, {7, 8, 9}}},
        {"negative indices count back", "v 1 0 0\nv 0 1 0\nv 0 0 1\nf -3 -2 -1\n", "0",
         {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}},
        {"one or two corners add nothing", "v 1 0 0\nv 0 1 0\nf 1\nf 1 2\n", "1", {}},
        {"a face before any position lies at the origin", "f 1 2 3\n", "1", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
        {"CR LF endings and tabs", "v\t1 0 0\r\nv 0 1 0\r\nv 0 0 1\r\n\tf 1 2 3\r\n", "0",
         {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}},
        {"an index past the list keeps the previous corner's", "v 1 0 0\nv 0 1 0\nf 1 2 9\n", "0",
         {{1, 0, 0}, {0, 1, 0}, {0, 1, 0}}},
        {"only comments", "# nothing\n# here\n", "1", {}},
        {"a negative submodel's faces are dropped", "v 1 0 0\nv 0 1 0\nv 0 0 1\no -1\nf 1 2 3\n", "1", {}},
        {"a bad index keeps the previous corner's across faces", "v 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\nf 9 9 9\n", "0",
         {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
        {"an index word of any length", "v 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 " + std::string(40, '0') + "3\n", "0",
         {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}},
        {"an index past the int range is bad", "v 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 4294967299\n", "0",
         {{1, 0, 0}, {0, 1, 0}, {0, 1, 0}}},
        {"a NUL ends a line, not the file", "v 1 0 0\nv 0 1 0\0v 0 0 1\nf 1 2 3\0\0f 3 2 1\n"s, "0",
         {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}}},
    };
    // Numbers the files case0.obj, case1.obj and so on, so that no two rows share a model name.
    int number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Must come before the load, which bakes the orientation into positions and elements.
        Cvar_SetQuick(&mod_obj_orientation, c.orientation);
        const z1bsp_load_t load = LoadText("models/case" + std::to_string(number++) + ".obj", c.text);
        // An ASSERT, because the checks below read the mesh of a model that has to be loaded.
        ASSERT_EQ(load.error, "");
        EXPECT_EQ(load.mod->type, mod_obj);
        EXPECT_EQ(Corners(load.mod), c.corners);
        // The table lists three corners per triangle, so six corners mean two triangles and an
        // empty list means none.
        EXPECT_EQ(load.mod->surfmesh.num_triangles, int(c.corners.size() / 3));
    }
}

TEST_F(OBJLoad, TextureCoordinatesFlipAndCornersWeldExactly)
{
    // Corners weld when position, coordinate and normal all agree. The second face reuses 1/1/1
    // and 3/1/1 but brings in 2/1/2, and the third has no coordinates, so the count is 3 + 1 + 3.
    const z1bsp_load_t load = LoadText("models/w.obj",
                                       "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0.25 0.25\nvn 0 0 1\nvn 0 1 0\n"
                                       "f 1/1/1 2/1/1 3/1/1\nf 1/1/1 3/1/1 2/1/2\nf 1//1 2//1 3//1\n");
    ASSERT_EQ(load.error, "");
    const model_mesh_t &mesh = load.mod->surfmesh;
    EXPECT_EQ(mesh.num_triangles, 3);
    // Three shared corners, one corner differing in its normal, three without a coordinate.
    EXPECT_EQ(mesh.num_vertices, 7);
    EXPECT_FLOAT_EQ(mesh.data_texcoordtexture2f[0], 0.25f);
    // The second coordinate is flipped on load: 1 - 0.25 is 0.75, while the first stays as
    // written.
    EXPECT_FLOAT_EQ(mesh.data_texcoordtexture2f[1], 0.75f);
    // Vertex 6 is the last of the seven and comes from the face without coordinates, which are
    // then stored as 0.
    EXPECT_FLOAT_EQ(mesh.data_texcoordtexture2f[2 * 6], 0);
}

TEST_F(OBJLoad, MaterialsSubmodelsAndTheSingleLeaf)
{
    // The box is written into submodels 0 and 2 and submodel 1 is skipped, which gives 2 x 12
    // triangles and a gap to test.
    const z1bsp_load_t load = LoadText("models/box.obj", MeshFixture_OBJ(meshbox_t{}, 2));
    ASSERT_EQ(load.error, "") << load.printed;
    const model_t *mod = load.mod;
    EXPECT_STREQ(mod->modeldatatypestring, "OBJ");
    EXPECT_EQ(mod->soundfromcenter, 1);
    EXPECT_EQ(mod->num_texturesperskin, 2);
    EXPECT_EQ(mod->num_surfaces, 4);       // two materials in submodel 0 and in submodel 2
    EXPECT_EQ(mod->surfmesh.num_triangles, 24);
    EXPECT_EQ(mod->brush.numsubmodels, 3);
    EXPECT_EQ(mod->brush.num_leafs, 1);
    // Bit 0 set means that the one cluster sees itself.
    EXPECT_EQ(mod->brush.data_pvsclusters[0], 1);
    EXPECT_EQ(mod->TraceBox, Mod_BIH_TraceBox);
    EXPECT_EQ(mod->TraceLineAgainstSurfaces, Mod_BIH_TraceLine);
    EXPECT_EQ(mod->AnimateVertices, nullptr);
    EXPECT_STREQ(mod->data_textures[0].name, "models/fixture/side");
    EXPECT_STREQ(mod->data_textures[1].name, "models/fixture/cap");
    EXPECT_FLOAT_EQ(mod->brush.data_leafs[0].maxs[1], 32);   // swizzled: z of the box
    // A submodel is looked up by its star name together with the name of its parent, and must be
    // the same object the parent lists.
    model_t *one = Mod_ForName("*1", "models/box.obj");
    model_t *two = Mod_ForName("*2", "models/box.obj");
    EXPECT_EQ(mod->brush.submodels[1], one);
    // No face names submodel 1, yet it exists because 2 does. It has no surfaces and its bounds
    // stay at zero.
    EXPECT_EQ(one->nummodelsurfaces, 0);
    EXPECT_EQ(one->normalmaxs[0], 0);
    EXPECT_EQ(two->brush.parentmodel, mod);
    EXPECT_EQ(two->nummodelsurfaces, 2);
    // Submodel 0 owns surfaces 0 and 1 and submodel 1 owns none, so submodel 2 starts at 2.
    EXPECT_EQ(two->firstmodelsurface, 2);
    EXPECT_FLOAT_EQ(two->normalmaxs[1], 32);
    // The distance from the origin to the farthest corner, sqrt(256 + 1024 + 256), about 39.2.
    EXPECT_FLOAT_EQ(two->radius, std::sqrt(16.0f * 16 + 32 * 32 + 16 * 16));
    EXPECT_GT(two->collision_bih.numleafs, 0);
}

// Surfaces come by submodel, then material, their triangles in file order,
// however the faces interleave.
TEST_F(OBJLoad, SurfacesGroupBySubmodelThenMaterial)
{
    // Materials rank by their first usemtl, not by the alphabet or by their first face in a
    // submodel. "b" is named first, so in submodel 0 the face 1 3 4 precedes the face 1 2 4,
    // although the file has them the other way round.
    const z1bsp_load_t load = LoadText("models/mix.obj",
                                       "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\n"
                                       "o 1\nusemtl b\nf 1 2 3\no 0\nusemtl a\nf 1 2 4\nusemtl b\nf 1 3 4\n"
                                       "o 1\nusemtl a\nf 2 3 4\nusemtl b\nf 4 3 2\n");
    ASSERT_EQ(load.error, "");
    const model_t *mod = load.mod;
    ASSERT_EQ(mod->num_surfaces, 4);
    const struct {
        const char *material;
        int triangles;
    } surfaces[] = {{"b", 1}, {"a", 1}, {"b", 2}, {"a", 1}};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(mod->data_surfaces[i].texture->name, surfaces[i].material);
        EXPECT_EQ(mod->data_surfaces[i].num_triangles, surfaces[i].triangles);
    }
    using corners_t = std::vector<std::vector<float>>;
    // Stored swizzled: positions 3 and 4 are (0, 0, 1) and (0, 1, 0).
    EXPECT_EQ(Corners(mod), (corners_t{{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0},
                                       {0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0},
                                       {1, 0, 0}, {0, 0, 1}, {0, 1, 0}}));
    // Submodel 0 takes the first two surfaces, so submodel 1 starts at 2 even though its face
    // comes first in the file.
    EXPECT_EQ(mod->brush.submodels[1]->firstmodelsurface, 2);
    EXPECT_EQ(mod->brush.submodels[1]->nummodelsurfaces, 2);
}

// Room is taken for the (submodel, material) pairs that have faces, not for
// every pair: 8,192 submodels of 128 materials need no block of a megabyte
// in the model's pool (the allocator reports each such block to a developer).
TEST_F(OBJLoad, OnlyPairsWithFacesTakeRoom)
{
    std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    for (int m = 0; m < 128; m++)
        text += "usemtl m" + std::to_string(m) + "\n";
    // The one face falls to the last material, m127, in submodel 0. The "o 8191" after it has no
    // faces and just raises the submodel count to 8,192, so there are 1,048,576 possible pairs and
    // one in use.
    text += "f 1 2 3\no 8191\n";
    Cvar_RegisterVariable(&developer_memorylargerthanmb);
    // Copied into a string of its own, because the variable's text is about to change.
    const std::string limit = developer_memorylargerthanmb.string;
    Cvar_SetValueQuick(&developer, 1);
    Cvar_SetValueQuick(&developer_memorylargerthanmb, 1);
    const z1bsp_load_t load = LoadText("models/sparse.obj", text);
    // Both variables are put back before the first ASSERT, so a failed load cannot leave them
    // changed for later tests.
    Cvar_SetQuick(&developer_memorylargerthanmb, limit.c_str());
    Cvar_SetValueQuick(&developer, 0);
    ASSERT_EQ(load.error, "");
    EXPECT_EQ(load.mod->num_surfaces, 1);
    EXPECT_EQ(load.mod->brush.numsubmodels, 8192);
    // The search includes the pool's name, so that a large block in some other pool does not fail
    // the test.
    EXPECT_EQ(load.printed.find("Mem_Alloc: pool models/sparse.obj,"), std::string::npos);
}

TEST_F(OBJLoad, RefusesHugeSubmodelsAndCutsLongLines)
{
    // Submodels are counted from 0, so 8191 is the last one allowed. The next check loads exactly
    // that number, in a file without faces.
    EXPECT_EQ(LoadText("models/huge.obj", "o 1000000000\nf 1 2 3\n").error,
              "Mod_OBJ_Load: models/huge.obj has submodel 1000000000 above 8191");
    EXPECT_EQ(LoadText("models/edge.obj", "o 8191\n").error, "");
    // The long line is cut after 1023 characters; what follows on it is skipped.
    const std::string longline = "v 1 2 3" + std::string(1100, ' ') + "9\n";
    // If the tail of the face line were read, its last "1" would be a fourth corner and the fan
    // would have two triangles. A face that repeats one corner still counts as a triangle.
    const z1bsp_load_t load = LoadText("models/long.obj", longline + "f 1 1 1" + std::string(2000, ' ') + "1\n");
    ASSERT_EQ(load.error, "");
    EXPECT_EQ(load.mod->surfmesh.num_triangles, 1);
    EXPECT_EQ(Corners(load.mod)[0], (std::vector<float>{1, 3, 2}));
}

TEST_F(OBJLoad, MapSourcesAreRefused)
{
    // The exact message shows that the text reached the map loader and was not taken for OBJ.
    EXPECT_EQ(LoadText("maps/room.map", "{\n\"classname\" \"worldspawn\"\n}\n").error,
              "Mod_MAP_Load: not yet implemented");
}

} // namespace
