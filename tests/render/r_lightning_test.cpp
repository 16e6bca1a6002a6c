// Lightning beams into the particle mesh: the three crossed quads, their
// width and texture run, the bolt image, the two materials and the switch
// between them, and the beam of length 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/cl_meshentities.h"
#include "models/model_procmesh.h"
#include "models/model_z3shader.h"
#include "render/r_lightning.h"
#include "render/r_modules.h"
#include "surface_gl_fixture.h"

namespace {

class LightningBeams : public SurfaceGLTest {
protected:
    model_t &mesh = cl_meshentitymodels[MESH_PARTICLES];

    void SetUp() override
    {
        SurfaceGLTest::SetUp();
        if (HasFatalFailure())
            return;
        R_LightningBeams_Init();
        Module("R_LightningBeams").start();
        Mod_Mesh_Create(&mesh, "MESH_PARTICLES");
    }
    void TearDown() override
    {
        Mod_Mesh_Release(&mesh);
        Module("R_LightningBeams").shutdown();
        Mod_FreeZ3Shaders();
        SurfaceGLTest::TearDown();
    }
    static const render_module_t &Module(const char *name) { return SurfaceGL_Module(name); }
    void Beam(const std::vector<float> &start, const std::vector<float> &end)
    {
        R_LightningBeam_Add(start.data(), end.data());
    }
    const float *Vertex(int index) const { return mesh.surfmesh.data_vertex3f + index * 3; }
    const float *Texcoord(int index) const { return mesh.surfmesh.data_texcoordtexture2f + index * 2; }
};

float LB_Distance(const float *a, const float *b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// A beam along x seen from (50, 0, 100): the first quad faces the eye (its
// offset along y), the others turned 45 degrees; each 16 units wide; s runs
// from t0 to t0 + length / 128, with 0.33 and 0.66 added for the others.
TEST_F(LightningBeams, ThreeCrossedQuadsRunTheImageAlongTheBeam)
{
    r_refdef.view.eye[0] = 50;
    r_refdef.view.eye[2] = 100;
    const struct {
        double time;
        float length, t0;
    } cases[] = {
        {0, 256, 0},
        {0.1, 100, -0.5f},                 // 5 image lengths a second, backwards
        {1.05, 64, -0.25f},
        {-0.3, 128, 0.5f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "time " << c.time << " length " << c.length);
        Mod_Mesh_Reset(&mesh);
        r_refdef.scene.time = c.time;
        Beam({0, 0, 0}, {c.length, 0, 0});
        ASSERT_EQ(mesh.num_surfaces, 1);
        ASSERT_EQ(mesh.surfmesh.num_triangles, 6);
        ASSERT_EQ(mesh.surfmesh.num_vertices, 12);
        EXPECT_EQ(mesh.data_surfaces[0].texture, &r_lightning_builtintexture);
        const float shift[3] = {0, 0.33f, 0.66f};
        for (int q = 0; q < 3; ++q) {
            SCOPED_TRACE(q);
            const int v = q * 4;
            EXPECT_NEAR(LB_Distance(Vertex(v), Vertex(v + 1)), 16, 1e-4) << "2 x thickness across";
            EXPECT_NEAR(LB_Distance(Vertex(v + 1), Vertex(v + 2)), c.length, 1e-3);
            EXPECT_NEAR(Vertex(v)[0], 0, 1e-4);
            EXPECT_NEAR(Vertex(v + 2)[0], c.length, 1e-3);
            EXPECT_NEAR(Texcoord(v)[0], c.t0 + shift[q], 1e-5);
            EXPECT_NEAR(Texcoord(v + 2)[0], c.t0 + shift[q] + c.length / 128, 1e-4);
            EXPECT_EQ(Texcoord(v)[1], 0);
            EXPECT_EQ(Texcoord(v + 1)[1], 1);
        }
        // Seen from above: the first quad lies flat (offset along y), facing the eye.
        EXPECT_NEAR(std::fabs(Vertex(0)[1]), 8, 1e-4);
        EXPECT_NEAR(Vertex(0)[2], 0, 1e-4);
        EXPECT_NEAR(std::fabs(Vertex(4)[2]), 8 * 0.7071068f, 1e-4);
        EXPECT_NEAR(std::fabs(Vertex(4)[1]), 8 * 0.7071068f, 1e-4);
        const float *n = mesh.surfmesh.data_normal3f;
        EXPECT_NEAR(std::fabs(n[2]), 1, 1e-5) << "the first quad's normal towards the eye";
    }
    r_refdef.scene.time = 0;
    r_refdef.view.eye[0] = r_refdef.view.eye[2] = 0;
}

// Length 0 and a line through the eye give degenerate quads, never NaN.
TEST_F(LightningBeams, DegenerateBeamsAddFiniteVertices)
{
    const struct {
        const char *name;
        std::vector<float> start, end, eye;
    } cases[] = {
        {"length 0", {10, 20, 30}, {10, 20, 30}, {0, 0, 0}},
        {"through the eye", {0, 0, 0}, {100, 0, 0}, {50, 0, 0}},
        {"eye on the start", {0, 0, 0}, {0, 0, 100}, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Mod_Mesh_Reset(&mesh);
        std::copy(c.eye.begin(), c.eye.end(), r_refdef.view.eye);
        Beam(c.start, c.end);
        ASSERT_EQ(mesh.surfmesh.num_triangles, 6);
        for (int i = 0; i < mesh.surfmesh.num_vertices; ++i)
            for (int k = 0; k < 3; ++k) {
                ASSERT_TRUE(std::isfinite(Vertex(i)[k])) << "vertex " << i;
                ASSERT_TRUE(std::isfinite(mesh.surfmesh.data_normal3f[i * 3 + k])) << "normal " << i;
            }
        for (int k = 0; k < 2; ++k)
            EXPECT_TRUE(std::isfinite(Texcoord(0)[k]));
    }
    std::fill_n(r_refdef.view.eye, 3, 0.0f);
}

// The band's weighted centre row in a column, and its colour count.
struct lb_column_t {
    double centre;
    int lit, first, last;
};

lb_column_t LB_Column(const std::vector<unsigned char> &image, int x)
{
    lb_column_t c = {0, 0, LIGHTNING_IMAGE_HEIGHT, -1};
    double weight = 0;
    for (int k = 0; k < LIGHTNING_IMAGE_HEIGHT; ++k) {
        const unsigned char *p = &image[(std::size_t(k) * LIGHTNING_IMAGE_WIDTH + x) * 4];
        if (!p[0] && !p[1] && !p[2])
            continue;
        ++c.lit;
        c.first = std::min(c.first, k);
        c.last = std::max(c.last, k);
        c.centre += double(p[0]) * k;
        weight += p[0];
    }
    c.centre /= weight;
    return c;
}

TEST_F(LightningBeams, TheBoltIsASeamlessBandOfOpaquePixels)
{
    std::vector<unsigned char> image(LIGHTNING_IMAGE_WIDTH * LIGHTNING_IMAGE_HEIGHT * 4, 7);
    for (unsigned seed : {1u, 2u, 77u}) {
        SCOPED_TRACE(seed);
        std::srand(seed);
        R_LightningBeam_MakeImage(image.data());
        for (std::size_t i = 3; i < image.size(); i += 4)
            ASSERT_EQ(image[i], 255) << "pixel " << i / 4;
        for (int x = 0; x < LIGHTNING_IMAGE_WIDTH; ++x) {
            const lb_column_t c = LB_Column(image, x), next = LB_Column(image, (x + 1) % LIGHTNING_IMAGE_WIDTH);
            // A band within 16 rows of a centre line between rows 18 and 46.
            ASSERT_GT(c.lit, 0) << "column " << x;
            EXPECT_EQ(c.last - c.first + 1, c.lit) << "one band, column " << x;
            EXPECT_LE(c.lit, 32) << "column " << x;
            EXPECT_GE(c.first, 18 - 16) << "column " << x;
            EXPECT_LE(c.last, 46 + 16) << "column " << x;
            EXPECT_GE(c.centre, 18 - 0.5) << "column " << x;
            EXPECT_LE(c.centre, 46 + 0.5) << "column " << x;
            // Neighbours, and column 127 beside column 0, move by at most an
            // eighth of the widest step between control points.
            EXPECT_LE(std::fabs(c.centre - next.centre), 28.0 / 8 + 0.5) << "columns " << x << " and next";
            for (int k = 0; k < LIGHTNING_IMAGE_HEIGHT; ++k) {
                const unsigned char *p = &image[(std::size_t(k) * LIGHTNING_IMAGE_WIDTH + x) * 4];
                EXPECT_GE(p[0], p[1]);     // blue over green over red: bluer at the edges
                EXPECT_GE(p[1], p[2]);
            }
        }
    }
}

TEST_F(LightningBeams, TheScriptMaterialIsTriedOnceAndTheSwitchKeepsBoth)
{
    // Without a script entry (an image alone is not enough) the first beam
    // turns the setting off and draws with the built-in image.
    WriteTGA("textures/particles/lightning", 2, 2, std::vector<std::uint8_t>(16, 200));
    Cvar_SetValueQuick(&r_lightningbeam_zmbtexture, 1);
    Beam({0, 0, 0}, {64, 0, 0});
    EXPECT_EQ(r_lightningbeam_zmbtexture.integer, 0);
    EXPECT_EQ(mesh.data_surfaces[0].texture, &r_lightning_builtintexture);
    skin_frame_t *builtin = r_lightning_builtintexture.currentskinframe;
    ASSERT_NE(builtin, nullptr);
    EXPECT_STREQ(builtin->name, "lightningbeam");
    EXPECT_EQ(r_lightning_builtintexture.currentmaterialflags, LIGHTNING_MATERIALFLAGS);
    EXPECT_NE(r_lightning_externaltexture.currentskinframe, nullptr) << "made, with the missing frame";
    // Not retried before a restart, even with the entry there now.
    WriteFile("scripts/beam.shader", "textures/particles/lightning\n{\n\t{\n\t\tmap "
                                     "textures/particles/lightning.tga\n\t}\n}\n");
    Mod_FreeZ3Shaders();
    Cvar_SetValueQuick(&r_lightningbeam_zmbtexture, 1);
    Mod_Mesh_Reset(&mesh);
    Beam({0, 0, 0}, {64, 0, 0});
    EXPECT_EQ(r_lightningbeam_zmbtexture.integer, 1);
    EXPECT_EQ(mesh.data_surfaces[0].texture, &r_lightning_externaltexture);
    EXPECT_EQ(r_lightning_externaltexture.currentmaterialflags, 0u) << "the failed set-up stays";

    // After a restart the entry is found; switching back and forth makes
    // neither material again.
    Module("R_LightningBeams").shutdown();
    Module("R_LightningBeams").start();
    EXPECT_EQ(r_lightning_builtintexture.currentskinframe, nullptr);
    Mod_Mesh_Reset(&mesh);
    Beam({0, 0, 0}, {64, 0, 0});
    EXPECT_EQ(r_lightningbeam_zmbtexture.integer, 1);
    EXPECT_EQ(mesh.data_surfaces[0].texture, &r_lightning_externaltexture);
    EXPECT_EQ(r_lightning_externaltexture.currentmaterialflags, LIGHTNING_MATERIALFLAGS);
    EXPECT_EQ(r_lightning_externaltexture.basematerialflags, LIGHTNING_MATERIALFLAGS);
    skin_frame_t *external = r_lightning_externaltexture.currentskinframe;
    EXPECT_EQ(r_lightning_builtintexture.currentskinframe, nullptr) << "the built-in one is not made";
    Cvar_SetValueQuick(&r_lightningbeam_zmbtexture, 0);
    Beam({0, 0, 0}, {0, 64, 0});
    Cvar_SetValueQuick(&r_lightningbeam_zmbtexture, 1);
    Beam({0, 0, 0}, {0, 0, 64});
    ASSERT_EQ(mesh.num_surfaces, 3) << "one surface per run of one material";
    EXPECT_EQ(mesh.data_surfaces[1].texture, &r_lightning_builtintexture);
    EXPECT_EQ(mesh.data_surfaces[2].texture, &r_lightning_externaltexture);
    EXPECT_EQ(r_lightning_externaltexture.currentskinframe, external) << "not made again";
    // A restart makes the bolt again with new control points.
    Cvar_SetValueQuick(&r_lightningbeam_zmbtexture, 0);
    const std::vector<std::uint8_t> before = TextureModule_Pixels(r_lightning_builtintexture.currentskinframe->base_texture);
    Module("R_LightningBeams").shutdown();
    Module("R_LightningBeams").start();
    Beam({0, 0, 0}, {64, 0, 0});
    ASSERT_NE(r_lightning_builtintexture.currentskinframe, nullptr);
    EXPECT_NE(TextureModule_Pixels(r_lightning_builtintexture.currentskinframe->base_texture), before);
}

} // namespace
