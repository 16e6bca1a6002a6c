// The third game's tagged models: meshes as surfaces, materials per mesh and
// skin file, tags through the tag lookups, animation and normals.
#include <gtest/gtest.h>

#include <cmath>

#include "core/matrixlib.h"
#include "models/meshmodel_fixture.h"

namespace {

// Loads a generated two-mesh model through LoadFile and compares it with the boxes, tags and
// textures the fixture was built from. Geometry is checked by calling the model's own
// AnimateVertices for both frames, and tags by passing the same kind of frame blend to
// Mod_Alias_GetTagMatrix. Skin files have to be written to the test directory before the load,
// which is when they are picked up. Broken files start from a fresh copy with one field changed,
// and the whole error text must match.
class JDP3Load : public MeshModelFixture {};

TEST_F(JDP3Load, FillsOneSurfacePerMeshAndReproducesEveryFrame)
{
    const z1bsp_load_t load = LoadFile("models/box.md3", MeshFixture_JDP3());
    ASSERT_EQ(load.error, "") << load.printed;
    const model_t *mod = load.mod;
    EXPECT_STREQ(mod->modeldatatypestring, "MD3");
    EXPECT_EQ(mod->num_surfaces, 2);
    EXPECT_EQ(mod->num_textures, 2);
    EXPECT_EQ(mod->num_texturesperskin, 2);
    EXPECT_EQ(mod->surfmesh.num_vertices, 16);
    EXPECT_EQ(mod->surfmesh.num_triangles, 24);
    EXPECT_EQ(mod->data_surfaces[1].num_firstvertex, 8);
    EXPECT_EQ(mod->data_surfaces[1].num_firsttriangle, 12);
    // The second mesh starts at element 36 (12 triangles of 3), and its vertex numbers are moved
    // up by the 8 vertices of the first. Without that offset it would draw the first box again.
    EXPECT_EQ(mod->surfmesh.data_element3i[36], meshfixture_boxtriangles[0][0] + 8);
    EXPECT_STREQ(mod->data_textures[0].name, "models/fixture/body");
    EXPECT_STREQ(mod->animscenes[1].name, "frame1");
    EXPECT_EQ(mod->AnimateVertices, Mod_JDP3_AnimateVertices);
    EXPECT_EQ(mod->surfmesh.isanimated, 1);
    std::vector<float> positions(3 * 16), normals(3 * 16);
    for (int f = 0; f < 2; f++) {
        mod->AnimateVertices(mod, poseblend_t(f).blend, nullptr, positions.data(), normals.data(), nullptr, nullptr);
        float body[8][3], head[8][3];
        MeshFixture_BoxCorners(meshbox_t{}, MESHFIXTURE_LIFT * float(f), body);
        MeshFixture_BoxCorners(jdp3_options_t{}.second, MESHFIXTURE_LIFT * float(f), head);
        for (int v = 0; v < 16; v++) {
            // Vertices 0 to 7 belong to the first box and 8 to 15 to the second, so vertex 10 is
            // compared with head[2].
            const float *want = v < 8 ? body[v] : head[v - 8];
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(positions[std::size_t(3 * v + k)], want[k], 1.0f / 128) << f << " " << v;
            // Pitch a quarter turn, yaw (v % 8) * 32 of 256.
            const float yaw = float((v % 8) * 32) * 2 * 3.14159265f / 256;
            // For vertex 2 or 10 the yaw is 64 of 256, a quarter turn, which gives the normal (0,
            // 1, 0).
            EXPECT_NEAR(normals[std::size_t(3 * v)], std::cos(yaw), 1e-5f);
            EXPECT_NEAR(normals[std::size_t(3 * v + 1)], std::sin(yaw), 1e-5f);
            EXPECT_NEAR(normals[std::size_t(3 * v + 2)], 0, 1e-5f);
        }
    }
}

TEST_F(JDP3Load, TagsResolveByNameAndFrame)
{
    const z1bsp_load_t load = LoadFile("models/box.md3", MeshFixture_JDP3());
    ASSERT_EQ(load.error, "");
    const model_t *mod = load.mod;
    ASSERT_EQ(mod->num_tags, JDP3_FIXTURE_TAGS);
    EXPECT_EQ(mod->num_tagframes, 2);
    EXPECT_EQ(Mod_Alias_GetTagIndexForName(mod, 0, "tag_weapon"), 2);
    // An unknown name gives 0, so 0 cannot stand for a tag that was found.
    EXPECT_EQ(Mod_Alias_GetTagIndexForName(mod, 0, "tag_none"), 0);
    for (int f = 0; f < 2; f++)
        for (int t = 0; t < JDP3_FIXTURE_TAGS; t++) {
            SCOPED_TRACE(testing::Message() << "frame " << f << " tag " << t);
            mat4_t m;
            // Here the tag number counts from 0, and a return value of 0 means the matrix was
            // filled in.
            ASSERT_EQ(Mod_Alias_GetTagMatrix(mod, poseblend_t(f).blend, nullptr, t, &m), 0);
            EXPECT_FLOAT_EQ(m.m[0][3], float(t));
            EXPECT_FLOAT_EQ(m.m[1][3], float(f));
            // The three offsets encode tag and frame together: tag 1 in frame 1 sits at (1, 1,
            // 11). Reading the wrong row of the tag table changes at least one of them.
            EXPECT_FLOAT_EQ(m.m[2][3], float(10 * t + f));
            EXPECT_FLOAT_EQ(m.m[0][0], 1);
            EXPECT_FLOAT_EQ(m.m[1][1], 1);
            EXPECT_FLOAT_EQ(m.m[0][1], 0);
        }
}

TEST_F(JDP3Load, SkinFilesSetOneTextureRowPerFile)
{
    dir.Write("models/box.md3_0.skin", "body,models/fixture/red\nhead,models/fixture/blue\n");
    dir.Write("models/box.md3_1.skin", "head,models/fixture/green\n");
    const z1bsp_load_t load = LoadFile("models/box.md3", MeshFixture_JDP3());
    ASSERT_EQ(load.error, "");
    const model_t *mod = load.mod;
    ASSERT_EQ(mod->numskins, 2);
    // Two skin files times two meshes. The row of skin s starts at texture 2 * s, with the meshes
    // in file order inside it.
    ASSERT_EQ(mod->num_textures, 4);
    EXPECT_STREQ(mod->data_textures[0].name, "models/fixture/red");
    EXPECT_STREQ(mod->data_textures[1].name, "models/fixture/blue");
    // The second skin file does not mention the body mesh, so its slot 2 must neither draw nor
    // cast a shadow. It does not fall back to the mesh's own material or to the first skin.
    EXPECT_EQ(mod->data_textures[2].basematerialflags, MATERIALFLAG_NODRAW | MATERIALFLAG_NOSHADOW);
    EXPECT_STREQ(mod->data_textures[3].name, "models/fixture/green");
}

TEST_F(JDP3Load, BrokenMeshesAreRefusedWithTheirMessages)
{
    // Negative counts and offsets are here beside huge ones, because a test against the upper
    // limit alone would let them through. Faults in mesh1 check that a good first mesh does not
    // save the file.
    const struct {
        const char *field;
        int value;
        const char *error;
    } cases[] = {
        {"version", 14, "models/box.md3 has wrong version number (14 should be 15)"},
        {"mesh1.magic", 0x4f504a44, "Mod_JDP3_Load: invalid mesh identifier (not JDP3)"},
        {"mesh1.numframes", 1, "Mod_JDP3_Load: mesh numframes differs from header"},
        {"numframes", -1, "Mod_JDP3_Load: models/box.md3 has invalid frame count -1"},
        {"nummeshes", -3, "Mod_JDP3_Load: models/box.md3 has invalid mesh count -3"},
        {"numtags", 1 << 28, "Mod_JDP3_Load: models/box.md3 has tags outside the file"},
        {"mesh0.numverts", -1, "Mod_JDP3_Load: models/box.md3 has invalid mesh vertex count -1"},
        {"mesh1.ofs_verts", 1 << 30, "Mod_JDP3_Load: models/box.md3 has mesh vertices outside the file"},
        {"mesh0.ofs_end", 0, "Mod_JDP3_Load: models/box.md3 has a mesh end outside the file"},
        {"ofs_meshes", -8, "Mod_JDP3_Load: models/box.md3 has a mesh outside the file"},
        {"mesh0.numtris", 0x7fffffff, "Mod_JDP3_Load: models/box.md3 has mesh triangles outside the file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.field);
        // A fresh file for each row keeps one fault from hiding the next.
        fixture_file_t file = MeshFixture_JDP3();
        file.SetI32(c.field, c.value);
        EXPECT_EQ(LoadFile("models/box.md3", file).error, c.error);
    }
}

} // namespace
