// The light render modes: which lighting mode and stencil pair a pass takes,
// the light's colours on a material, the vertex colours of each vertex mode
// (a table, and seeded random lights, some not a number), the additive passes
// and their triangle lists recorded on Mesa, negative lights, the
// unknown-mode message, and the debug modes' state and colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/cmd.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/gl_context.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_textures.h"
#include "models/model_procmesh.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_bufferdata.h"
#include "render/r_entity.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_matrix.h"
#include "render/r_shadow.h"
#include "render/r_shadow_attenuation.h"
#include "render/r_shadow_cvars.h"
#include "render/r_shadow_lightmode.h"
#include "render/r_shadow_lightpass.h"
#include "render/r_shadow_volume.h"
#include "render/r_surfstate.h"

namespace {

// The variables of the renderer and the shadow module, registered for tests
// that need no device.
class LightModeVariables : public testing::Test {
    enginestate_guard_t engine_state;

protected:
    void SetUp() override
    {
        // The memory and command systems come up before the variables are registered. The shadow
        // module's own variables are registered from their array after those of the renderer.
        Memory_Init();
        Cmd_Init();
        R_Main_RegisterVariables();
        for (cvar_t *v : r_shadow_cvars)
            Cvar_RegisterVariable(v);
        // The tests write fields of these two globals directly, so both are copied whole here and
        // put back in TearDown.
        savedvid = vid;
        savedshadow = r_shadow;
    }
    void TearDown() override
    {
        vid = savedvid;
        r_shadow = savedshadow;
    }
    viddef_t savedvid;
    r_shadow_state_t savedshadow;
};

using LightModeChoice = LightModeVariables;

// On the three shader paths the answer is the shader mode whatever the other columns hold.
// Elsewhere the smaller of the variable and the device's unit count decides: 1 unit gives the
// plain vertex mode, 2 allow the 2D texture, 3 the 2D and 1D pair. From 2 units on the 3D texture
// is preferred if its variable is on and the texture exists.
TEST_F(LightModeChoice, LightingModeFromPathUnitsAnd3DTexture)
{
    // An empty texture object with no device texture behind it; the rows differ in whether the
    // module's pointer is null or refers to it.
    rtexture_t texture3d;
    // The rows with 2 and 8 units appear in both orders, so that a choice looking at just one of
    // the two limits would fail one of them.
    const struct {
        int path, textureunits, units;
        const char *texture3dvar;
        bool has3d;
        int mode;
    } cases[] = {
        {RP_GL20, 1, 1, "0", false, LIGHTRENDERMODE_SHADER},
        {RP_SOFT, 32, 4, "1", true, LIGHTRENDERMODE_SHADER},
        {RP_GLES2, 32, 8, "1", true, LIGHTRENDERMODE_SHADER},
        {RP_GL13, 32, 8, "1", true, LIGHTRENDERMODE_VERTEX_ATTEN3D},
        {RP_GL11, 2, 2, "1", true, LIGHTRENDERMODE_VERTEX_ATTEN3D},
        {RP_GL13, 32, 8, "0", true, LIGHTRENDERMODE_VERTEX_ATTEN2D1D},
        {RP_GL13, 32, 8, "1", false, LIGHTRENDERMODE_VERTEX_ATTEN2D1D},
        {RP_GL13, 3, 3, "0", false, LIGHTRENDERMODE_VERTEX_ATTEN2D1D},
        {RP_GL13, 2, 8, "0", false, LIGHTRENDERMODE_VERTEX_ATTEN2D},
        {RP_GL13, 8, 2, "0", false, LIGHTRENDERMODE_VERTEX_ATTEN2D},
        {RP_GL13, 1, 8, "1", true, LIGHTRENDERMODE_VERTEX},
        {RP_GL11, 8, 1, "1", true, LIGHTRENDERMODE_VERTEX},
        {RP_GLES1, 32, 8, "0", false, LIGHTRENDERMODE_VERTEX_ATTEN2D1D},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " " << c.textureunits << " " << c.units << " "
                                        << c.texture3dvar << " " << c.has3d);
        vid.renderpath = c.path;
        vid.texunits = c.units;
        Cvar_SetValueQuick(&r_textureunits, float(c.textureunits));
        Cvar_SetQuick(&r_shadow_texture3d, c.texture3dvar);
        r_shadow.attenuation3d_texture = c.has3d ? &texture3d : nullptr;
        EXPECT_EQ(R_Shadow_ChooseLightingMode(), c.mode);
    }
}

// A method counts only if its variable is on and the driver supports it. With both available
// separate stencil wins, as in the first row; the fourth row asks for it without support and falls
// through to the two-sided one.
TEST_F(LightModeChoice, StencilPairFromVariablesAndSupport)
{
    const struct {
        const char *separate;
        int separatesupport;
        const char *twoside;
        int twosidesupport;
        int zpass, zfail;
    } cases[] = {
        {"1", 1, "1", 1, LIGHTRENDERMODE_ZPASS_SEPARATESTENCIL, LIGHTRENDERMODE_ZFAIL_SEPARATESTENCIL},
        {"1", 1, "0", 0, LIGHTRENDERMODE_ZPASS_SEPARATESTENCIL, LIGHTRENDERMODE_ZFAIL_SEPARATESTENCIL},
        {"0", 1, "1", 1, LIGHTRENDERMODE_ZPASS_TWOSIDEDSTENCIL, LIGHTRENDERMODE_ZFAIL_TWOSIDEDSTENCIL},
        {"1", 0, "1", 1, LIGHTRENDERMODE_ZPASS_TWOSIDEDSTENCIL, LIGHTRENDERMODE_ZFAIL_TWOSIDEDSTENCIL},
        {"1", 0, "1", 0, LIGHTRENDERMODE_ZPASS_STENCIL, LIGHTRENDERMODE_ZFAIL_STENCIL},
        {"0", 1, "0", 1, LIGHTRENDERMODE_ZPASS_STENCIL, LIGHTRENDERMODE_ZFAIL_STENCIL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.separate << c.separatesupport << c.twoside << c.twosidesupport);
        Cvar_SetQuick(&gl_ext_separatestencil, c.separate);
        Cvar_SetQuick(&gl_ext_stenciltwoside, c.twoside);
        vid.support.ati_separate_stencil = c.separatesupport;
        vid.support.ext_stencil_two_side = c.twosidesupport;
        // Both outputs start at -1 so that one left unwritten is noticed instead of passing on a
        // value from the row before.
        int zpass = -1, zfail = -1;
        R_Shadow_ChooseStencilModes(&zpass, &zfail);
        EXPECT_EQ(zpass, c.zpass);
        EXPECT_EQ(zfail, c.zfail);
    }
}

// A light and a material made current in the surface state.
class LightModeColours : public LightModeVariables {
protected:
    void SetUp() override
    {
        LightModeVariables::SetUp();
        savedsurface = r_surface;
        // The surface state points at members of this fixture from here on, so TearDown restores
        // it before they are destroyed.
        r_surface.current_rtlight = &light;
        r_surface.current_texture = &material;
    }
    void TearDown() override
    {
        r_surface = savedsurface;
        LightModeVariables::TearDown();
    }
    surface_state_t savedsurface;
    rt_light_t light;
    texture_t material;
};

// The bias moves light from the diffuse to the ambient share. In the second row ambient becomes
// 0.25 + 0.5 = 0.75 and diffuse 1 - 0.5 = 0.5. Without normal maps the remaining diffuse light
// joins the ambient too, so the last row gives 0.75 + 0.5 = 1.25 and no specular.
TEST_F(LightModeColours, AmbientBiasAndNormalMapsShareTheLight)
{
    const struct {
        const char *usenormalmap;
        float ambientscale, diffusescale, specularscale, bias;
        float ambient, diffuse, specular;  // per unit of colour and material factor
    } cases[] = {
        {"1", 0.25f, 1, 0.5f, 0, 0.25f, 1, 0.5f},
        {"1", 0.25f, 1, 0.5f, 0.5f, 0.75f, 0.5f, 0.5f},
        {"1", 0, 1, 1, 2, 2, 0, 1},        // a bias above 1 leaves no diffuse light
        {"0", 0.25f, 1, 0.5f, 0, 1.25f, 0, 0},   // everything ambient
        {"0", 0.25f, 1, 0.5f, 0.5f, 1.25f, 0, 0},
    };
    // The channels differ in every input, so a mixed-up channel shows. Blue is negative and must
    // pass through unclamped: in the second row its ambient part is 0.75 * -0.5 * 0.25 = -0.09375.
    const float colour[3] = {2, 1, -0.5f}, diffusefactor[3] = {1, 0.5f, 0.25f}, specularfactor[3] = {0.5f, 1, 2};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.usenormalmap << " bias " << c.bias);
        Cvar_SetQuick(&r_shadow_usenormalmap, c.usenormalmap);
        light.ambientscale = c.ambientscale;
        light.diffusescale = c.diffusescale;
        light.specularscale = c.specularscale;
        material.rtlightambient = c.bias;
        for (int k = 0; k < 3; ++k) {
            light.currentcolor[k] = colour[k];
            material.rtlight_diffuse[k] = diffusefactor[k];
            material.rtlight_specular[k] = specularfactor[k];
        }
        const lightcolours_t l = R_Shadow_LightColours();
        for (int k = 0; k < 3; ++k) {
            EXPECT_FLOAT_EQ(l.ambient[k], c.ambient * colour[k] * diffusefactor[k]) << k;
            EXPECT_FLOAT_EQ(l.diffuse[k], c.diffuse * colour[k] * diffusefactor[k]) << k;
            EXPECT_FLOAT_EQ(l.specular[k], c.specular * colour[k] * specularfactor[k]) << k;
        }
    }
}

// Vertex colours as each vertex mode evaluates them; no triangles, so the
// colours are read before any pass subtracts from them.
class VertexLightingColours : public LightModeColours {
protected:
    void SetUp() override
    {
        LightModeColours::SetUp();
        // There is no device here. The attenuation is made without a texture pool for the sake of
        // attenuation_table, which the expected values are read from.
        r_shadow.texturepool = nullptr;
        // These are the L and D of the attenuation formula (1 - r) L / (r^2 + D), which gives 2 at
        // the centre. They must be set before MakeAttenuation fills the table from them.
        r_shadow.attenuation_linearscale = 2;
        r_shadow.attenuation_dividebias = 1;
        R_Shadow_MakeAttenuation(false);
        savedfog = r_fogstate;
    }
    void TearDown() override
    {
        r_fogstate = savedfog;
        LightModeColours::TearDown();
    }
    // Lights one vertex and returns its colour. The arrays hold two vertices, but the range passed
    // on is 1 to 1, so vertex 0 serves as a guard against writes outside the range.
    std::array<float, 4> Evaluate(int mode, const float position[3], const float normal[3], const float ambient[3],
                                  const float diffuse[3])
    {
        r_shadow.rendermode = mode;
        float positions[6] = {9, 9, 9, position[0], position[1], position[2]};
        float normals[6] = {0, 0, 1, normal[0], normal[1], normal[2]};
        // Colours start at zero so that the check after the call can tell whether vertex 0 was
        // written.
        float colors[8] = {};
        r_surface.batch_positions = {positions};
        r_surface.batch_normals = {normals};
        r_surface.batch_colors = {colors};
        // The passes take the diffuse colour before the ambient one, the reverse of this helper's
        // own parameters. A triangle count of 0 with a null list means that colours are computed
        // and nothing is drawn.
        R_Shadow_VertexLightingPasses(1, 1, 0, nullptr, diffuse, ambient);
        EXPECT_EQ(colors[0] + colors[1] + colors[2] + colors[3], 0) << "vertex 0 is outside the range";
        return {colors[4], colors[5], colors[6], colors[7]};
    }
    r_fogstate_t savedfog;
};

// Each row gives a vertex in light space with its expected attenuation t and N.L share, and the
// colour must be (ambient + shade * diffuse) * t. Degenerate positions have to end in a defined
// colour as well, not in a NaN.
TEST_F(VertexLightingColours, EachModeAttenuatesAndShadesByItsRule)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The entry that a distance of 0.5 is expected to read; one row places its vertex at z 0.5 to
    // hit it.
    const float table128 = r_shadow.attenuation_table[128];
    const float ambient[3] = {0.25f, 0.5f, 0}, diffuse[3] = {1, 0, 0.5f};
    // Comes to 1 / 1.25 = 0.8, so the row that uses it expects red (0.25 + 1) * 0.8 = 1 and green
    // 0.5 * 0.8 = 0.4.
    const float mode7 = 0.5f * 2 / (0.25f + 1);   // (1 - r) L / (r^2 + D) at r 0.5
    // In the oblique row the light lies along -z from the vertex and the normal (0, 2, -2) has
    // length 2.83, so the share is 2 / 2.83 = 0.707. In the row that reads the table the vertex is
    // 1.37 from the centre, yet it is lit, because in that mode x and y are left to the texture
    // and z alone attenuates.
    const struct {
        const char *name;
        int mode;
        float position[3], normal[3];
        float t, shade;                    // the expected attenuation and N.L share
    } cases[] = {
        {"textures attenuate: facing", LIGHTRENDERMODE_VERTEX_ATTEN3D, {0.5f, 0, 0}, {-1, 0, 0}, 1, 1},
        {"textures attenuate: far", LIGHTRENDERMODE_VERTEX_ATTEN2D1D, {5, 0, 0}, {-1, 0, 0}, 1, 1},
        {"edge on", LIGHTRENDERMODE_VERTEX_ATTEN3D, {0.5f, 0, 0}, {0, 1, 0}, 1, 0},
        {"facing away", LIGHTRENDERMODE_VERTEX_ATTEN3D, {0.5f, 0, 0}, {1, 0, 0}, 1, 0},
        {"a hair from the centre, its squares below float", LIGHTRENDERMODE_VERTEX_ATTEN3D, {1e-30f, 0, 0}, {-1, 0, 0},
         1, 1},
        {"oblique, unnormalised", LIGHTRENDERMODE_VERTEX_ATTEN3D, {0, 0, 0.5f}, {0, 2, -2}, 1,
         float(1 / std::sqrt(2.0))},
        {"z from the table", LIGHTRENDERMODE_VERTEX_ATTEN2D, {0.9f, 0.9f, 0.5f}, {0, 0, -1}, table128,
         float(0.5 / std::sqrt(0.81 + 0.81 + 0.25))},
        {"z at 1", LIGHTRENDERMODE_VERTEX_ATTEN2D, {0, 0, -1}, {0, 0, 1}, 0, 0},
        {"z past 1", LIGHTRENDERMODE_VERTEX_ATTEN2D, {0, 0, 1.5f}, {0, 0, -1}, 0, 0},
        {"z not a number", LIGHTRENDERMODE_VERTEX_ATTEN2D, {0, 0, nan}, {0, 0, -1}, 0, 0},
        {"distance by the formula", LIGHTRENDERMODE_VERTEX, {0, -0.5f, 0}, {0, 1, 0}, mode7, 1},
        {"distance 1", LIGHTRENDERMODE_VERTEX, {0.6f, 0.8f, 0}, {0, -1, 0}, 0, 0},
        {"table already 0", LIGHTRENDERMODE_VERTEX, {0.95f, 0, 0}, {-1, 0, 0}, 0, 0},
        {"distance not a number", LIGHTRENDERMODE_VERTEX, {nan, 0, 0}, {-1, 0, 0}, 0, 0},
    };
    // With an identity matrix the positions in the table are light-space ones and the light's
    // radius is 1.
    Mat4_SetIdentity(&r_surface.entity_to_light);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::array<float, 4> colour = Evaluate(c.mode, c.position, c.normal, ambient, diffuse);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(colour[k], (ambient[k] + c.shade * diffuse[k]) * c.t, 1e-6f) << k;
        // Alpha stays 1 even where the light does not reach and the colour is black.
        EXPECT_EQ(colour[3], 1);
    }
    // Without a diffuse colour only the ambient one, normals unread.
    const float black[3] = {};
    // The normal is all NaN on purpose. A NaN times a black diffuse colour is still a NaN, so any
    // use of the normals would break the equality below.
    const float position[3] = {0.5f, 0, 0}, normal[3] = {nan, nan, nan};
    const std::array<float, 4> flat = Evaluate(LIGHTRENDERMODE_VERTEX_ATTEN3D, position, normal, ambient, black);
    EXPECT_EQ(flat[0], ambient[0]);
    EXPECT_EQ(flat[1], ambient[1]);
}

TEST_F(VertexLightingColours, SeededRandomLightsGiveBoundedColoursAndNaNLightsGiveBlack)
{
    // Lights anywhere, some at a position that is not a number (a network or
    // script light), some on the vertices themselves or a hair's breadth
    // from them; every colour finite, within what the light can give, and
    // black wherever the mode's rule puts the vertex out of reach.
    std::mt19937 random(7208);
    // The generator has a fixed seed, so a failing round can be run again with the same numbers.
    // The order of the draws matters: adding or moving one changes all the lights after it.
    std::uniform_real_distribution<float> unit(-1, 1);
    const int modes[] = {LIGHTRENDERMODE_VERTEX, LIGHTRENDERMODE_VERTEX_ATTEN2D, LIGHTRENDERMODE_VERTEX_ATTEN2D1D,
                         LIGHTRENDERMODE_VERTEX_ATTEN3D};
    constexpr int count = 64;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        // The mode changes every round and the kind every four, so all 16 pairs come round in 16
        // rounds and each is tried 25 times in 400.
        const int mode = modes[round % 4];
        r_shadow.rendermode = mode;
        const int kind = (round / 4) % 4;  // 0 anywhere, 1 not a number, 2 on a vertex, 3 at the entity's origin
        const float radius = 1 + (unit(random) + 1) * 200;
        mat4_t lighttoentity;
        // The light lies up to 500 units from the entity's origin on each axis, turned at random,
        // with its radius of 1 to 401 as the scale.
        Mat4_CreateFromOriginAnglesScale(&lighttoentity, unit(random) * 500, unit(random) * 500, unit(random) * 500,
                                         unit(random) * 180, unit(random) * 180, unit(random) * 180, radius);
        if (kind == 3)
            for (int k = 0; k < 3; ++k)
                lighttoentity.m[k][3] = 0;
        // The inverse takes entity space to light space, where the light's sphere has radius 1.
        // The origin is zeroed for kind 3 before this, so that the inverse agrees with it.
        Mat4_InvertFull(&r_surface.entity_to_light, &lighttoentity);
        // The NaN goes in after the inversion, into a single translation component, and round % 3
        // moves it between x, y and z. The rest of the matrix stays finite.
        if (kind == 1)
            r_surface.entity_to_light.m[round % 3][3] = std::numeric_limits<float>::quiet_NaN();
        // Colours start at -1, so a vertex that the passes skip fails the lower bound of 0.
        std::vector<float> positions(3 * count), normals(3 * count), colors(4 * count, -1);
        for (int i = 0; i < count; ++i)
            for (int k = 0; k < 3; ++k) {
                const float centre = lighttoentity.m[k][3];
                float p = centre + unit(random) * 0.9f * radius;   // out to 1.56 radii
                // Odd vertices sit at the light's own origin, where the vector to the light is
                // zero or nearly so and has no useful direction to normalise.
                if (kind == 2 && i % 2)
                    p = centre;
                // Kind 3 has the light at the entity's origin, so these vertices are at most about
                // 1e-30 from it on each axis. The squares of such numbers underflow to 0 in float
                // although the offset itself does not.
                if (kind == 3 && i % 2)
                    p = unit(random) * 1e-30f;
                positions[3 * i + k] = p;
                normals[3 * i + k] = unit(random);
            }
        r_surface.batch_positions = {positions.data()};
        r_surface.batch_normals = {normals.data()};
        r_surface.batch_colors = {colors.data()};
        // Green gets no ambient light and blue no diffuse light, so channels fed by one part alone
        // are covered too.
        const float ambient[3] = {(unit(random) + 1) / 2, 0, 0.25f};
        const float diffuse[3] = {unit(random) + 1, unit(random) + 1, 0};
        R_Shadow_VertexLightingPasses(0, count, 0, nullptr, diffuse, ambient);
        // At most (ambient + diffuse) times the strongest attenuation, L / D = 2 at the centre.
        const float strongest = mode == LIGHTRENDERMODE_VERTEX ? 2 : 1;
        const mat4_t &m = r_surface.entity_to_light;
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            const float *c = &colors[4 * i];
            // The light-space position is worked out again in double precision, apart from the
            // code under test. A NaN in the matrix carries over into v.
            double v[3];
            for (int k = 0; k < 3; ++k)
                v[k] = double(m.m[k][0]) * positions[3 * i] + double(m.m[k][1]) * positions[3 * i + 1] +
                       double(m.m[k][2]) * positions[3 * i + 2] + m.m[k][3];
            // The plain vertex mode attenuates by the full distance and the 2D mode by z alone. In
            // the other two modes the textures do it, so the distance is 0 and no vertex counts as
            // out of reach. With a NaN in x or y the 2D mode also keeps its vertex in reach, but
            // the colour must still be finite.
            const double distance = mode == LIGHTRENDERMODE_VERTEX ? std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])
                                    : mode == LIGHTRENDERMODE_VERTEX_ATTEN2D ? std::fabs(v[2])
                                                                             : 0;
            // The table is 0 from 0.9375 on; a NaN is out of reach too.
            const bool outofreach = !(distance < 0.99);
            // Assertions end the test at the first bad channel, with the round and the vertex in
            // the trace, instead of printing thousands of failures.
            for (int k = 0; k < 3; ++k) {
                ASSERT_TRUE(std::isfinite(c[k])) << k;
                ASSERT_GE(c[k], 0) << k;
                // The factor 1.0001 allows for float rounding. Where ambient and diffuse are both
                // 0 the bound is 0 as well, so the channel has to be exactly black.
                ASSERT_LE(c[k], (ambient[k] + diffuse[k]) * strongest * 1.0001f) << k;
                if (outofreach) {
                    // The comparison is exact: out of reach means black, not merely dark.
                    ASSERT_EQ(c[k], 0) << k;
                }
            }
            ASSERT_EQ(c[3], 1);
        }
    }
}

TEST_F(VertexLightingColours, LightSpaceComesFromTheEntityMatrixAndFogScalesTheResult)
{
    // Entity space is twice light space, shifted by 1 along x.
    Mat4_CreateFromOriginAnglesScale(&r_surface.entity_to_light, -0.5f, 0, 0, 0, 90, 0, 0.5f);
    const float ambient[3] = {0, 0, 0}, diffuse[3] = {1, 1, 1};
    const float position[3] = {-1, -2, 0}, normal[3] = {1, 0, 0};   // light-space (0.5, -0.5, 0), normal (0, 0.5, 0)
    // Here r is 0.707, so t = 0.293 * 2 / 1.5 = 0.391. The direction to the light is (-0.707,
    // 0.707, 0), which gives a share of 0.707 and a colour near 0.276. The matrix halves the
    // normal, so the code must normalise it or the share would come out at half.
    const float r = std::sqrt(0.5f);
    const float t = (1 - r) * 2 / (r * r + 1);
    const float shade = float(0.5 / std::sqrt(0.5));
    std::array<float, 4> colour = Evaluate(LIGHTRENDERMODE_VERTEX, position, normal, ambient, diffuse);
    EXPECT_NEAR(colour[0], shade * t, 1e-5f);
    // Fog multiplies red, green and blue by the fog mask at the vertex.
    r_fogstate.enabled = 1;
    // Every entry of the mask table gets the same value, so the result does not depend on which
    // entry the vertex's distance selects: 0.25 * 0.276 = 0.069.
    std::fill(std::begin(r_fogstate.masktable), std::end(r_fogstate.masktable), 0.25f);
    colour = Evaluate(LIGHTRENDERMODE_VERTEX, position, normal, ambient, diffuse);
    EXPECT_NEAR(colour[0], 0.25f * shade * t, 1e-5f);
    EXPECT_NEAR(colour[2], 0.25f * shade * t, 1e-5f);
    EXPECT_EQ(colour[3], 1);
}

// ---- On Mesa, fixed-function path: an orthographic view of the plane z = 0
// where x and y run -1..1 across the window, blending additively.
constexpr int pixel_size = 32;

int DrawCount(const std::string &call)
{
    // glDrawRangeElements(mode, start, end, count, type, indices)
    std::size_t at = call.find('(');
    // Starting from the bracket, the third comma is the one before the count. atoi then skips the
    // blank and stops at the next comma.
    for (int comma = 0; comma < 3; ++comma)
        at = call.find(',', at + 1);
    return std::atoi(call.c_str() + at + 1);
}

// The vertex range and the index count of one recorded draw; the count is in indices, three to a
// triangle.
struct recordeddraw_t {
    int start, end, count;
};

// Picks the indexed draws out of the recorded calls and keeps their order, which the list tests
// rely on.
std::vector<recordeddraw_t> RecordedDraws()
{
    std::vector<recordeddraw_t> draws;
    for (const std::string &call : GLRecord_Calls()) {
        // Searching backwards from position 0 can match at the start of the string alone, so this
        // is a test for the prefix.
        if (call.rfind("glDrawRangeElements(", 0) != 0)
            continue;
        int mode = 0, start = 0, end = 0;
        // The mode is read just to get past it to the vertex range.
        std::sscanf(call.c_str(), "glDrawRangeElements(%d, %d, %d", &mode, &start, &end);
        draws.push_back({start, end, DrawCount(call)});
    }
    return draws;
}

// Starts the backend on the fixed-function path without culling or depth test. Tests either draw
// bare arrays made by Grid or a one-quad model made by MeshModel, and then read pixels or the
// recorded calls.
class LightModeGL : public GLBackendTest {
protected:
    LightModeGL() : GLBackendTest(pixel_size, pixel_size) {}
    void SetUp() override
    {
        GLBackendTest::SetUp();
        // The base SetUp may have failed fatally and returned early, and nothing below works
        // without a context.
        if (HasFatalFailure())
            return;
        R_Main_RegisterVariables();
        for (cvar_t *v : r_shadow_cvars)
            Cvar_RegisterVariable(v);
        StartBackend(RP_GL13);
        TextureModule_Start(RP_GL13);
        texturepool = R_AllocTexturePool();
        savedsurface = r_surface;
        savedshadow = r_shadow;
        // The per-frame storage is opened before any test draws, and TearDown frees it while the
        // backend is still up.
        R_FrameData_BeginFrame();
        R_BufferData_BeginFrame();
        // The fixture's own pool is kept away from the module, so MakeAttenuation works without
        // one. A test that needs attenuation textures sets the module's pointers itself.
        r_shadow.texturepool = nullptr;
        r_shadow.attenuation_linearscale = 2;
        r_shadow.attenuation_dividebias = 1;
        R_Shadow_MakeAttenuation(false);
        mat4_t identity;
        Mat4_SetIdentity(&identity);
        r_viewport_t viewport;
        // The view volume reaches from -10 to 10 in depth, so geometry can be moved along z
        // without being clipped. Larger z is nearer to the eye.
        R_Viewport_InitOrtho(&viewport, &identity, 0, 0, pixel_size, pixel_size, -1, -1, 1, 1, -10, 10, nullptr);
        R_SetViewport(&viewport);
        R_SetEntityMatrix(&identity);
        // The view keeps the same viewport, so code that goes back to the view's own area finds
        // the full 32 x 32 window.
        r_refdef.view.viewport = viewport;
        // Entity space and light space are the same here: the light sits in the middle of the
        // window with radius 1, which leaves the window's corners outside it.
        Mat4_SetIdentity(&r_surface.entity_to_light);
        GL_ColorMask(1, 1, 1, 1);
        GL_DepthTest(0);
        GL_CullFace(0);
        GL_BlendFunc(GL_ONE, GL_ONE);
        Clear(0);
    }
    // Frame data, buffers, the mesh and the pool are released while the texture module and the
    // backend still run. The mesh release also happens in tests that did not build a mesh.
    void TearDown() override
    {
        R_FrameData_FreeAll();
        R_BufferData_FreeAll();
        Mod_Mesh_Release(&mesh);
        R_FreeTexturePool(&texturepool);
        TextureModule_Stop();
        r_surface = savedsurface;
        r_shadow = savedshadow;
        GLBackendTest::TearDown();
    }
    // Clears colour to an opaque grey and depth to 1, the far end. The clear obeys the current
    // write masks, so a test that turned them off has to turn them on first.
    static void Clear(float grey)
    {
        const float colour[4] = {grey, grey, grey, 1};
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, colour, 1, 0);
    }
    // Bytes come in the order blue, green, red, alpha, so element 2 is red. With 32 pixels a side
    // the index is (16 * 32 + 16) * 4 = 2112.
    std::array<int, 4> CentrePixel() const
    {
        const std::vector<std::uint8_t> frame = ReadPixelsBGRA();
        const std::size_t i = (std::size_t(pixel_size / 2) * pixel_size + pixel_size / 2) * 4;
        return {frame[i], frame[i + 1], frame[i + 2], frame[i + 3]};
    }
    // Arrays of a grid of columns x rows quads over the window, two triangles
    // each, facing the eye; the batch draws from them directly.
    void Grid(int columns, int rows)
    {
        positions.clear();
        normals.clear();
        elements.clear();
        for (int r = 0; r <= rows; ++r)
            for (int c = 0; c <= columns; ++c) {
                // The divisions spread the vertices from -1 to 1 on both axes, and the normals
                // point at the eye.
                positions.insert(positions.end(), {2.0f * c / columns - 1, 2.0f * r / rows - 1, 0});
                normals.insert(normals.end(), {0, 0, 1});
            }
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                // Each row has columns + 1 vertices. With 50 columns the first quad is made of the
                // triangles 0, 1, 52 and 0, 52, 51.
                const int v = r * (columns + 1) + c;
                elements.insert(elements.end(), {v, v + 1, v + columns + 2, v, v + columns + 2, v + columns + 1});
            }
        colors.assign(positions.size() / 3 * 4, 0);
        // The pointers are taken after the vectors have their final size, because growing them
        // would move the data. Later writes to existing elements are seen by the batch without
        // setting the pointers again.
        r_surface.batch_positions = {positions.data()};
        r_surface.batch_normals = {normals.data()};
        r_surface.batch_colors = {colors.data()};
        R_Mesh_VertexPointer(3, GL_FLOAT, 12, positions.data(), nullptr, 0);
        R_Mesh_ColorPointer(4, GL_FLOAT, 16, colors.data(), nullptr, 0);
    }
    // A one-quad model over the window with the material current.
    void MeshModel()
    {
        // The mesh is created, reset, filled and finalized in this order, and the surface pointer
        // is taken from the finished mesh at the end.
        Mod_Mesh_Create(&mesh, "lightmode-mesh");
        Mod_Mesh_Reset(&mesh);
        model_surface_t *surf = Mod_Mesh_AddSurface(&mesh, &material);
        int e[4];
        for (int c = 0; c < 4; ++c) {
            // The corners go round the window as (-1, -1), (1, -1), (1, 1), (-1, 1), which the two
            // triangles below share along the diagonal from corner 0 to corner 2.
            const float x = c == 1 || c == 2 ? 1.0f : -1.0f, y = c >= 2 ? 1.0f : -1.0f;
            e[c] = Mod_Mesh_IndexForVertex(&mesh, surf, x, y, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1);
        }
        Mod_Mesh_AddTriangle(&mesh, surf, e[0], e[1], e[2]);
        Mod_Mesh_AddTriangle(&mesh, surf, e[0], e[2], e[3]);
        Mod_Mesh_Finalize(&mesh);
        entity.model = &mesh;
        Mat4_SetIdentity(&entity.model_to_world);
        Mat4_SetIdentity(&entity.world_to_model);
        R_SurfState_ActivateModelEntity(&entity, true, false, false);
        Mat4_SetIdentity(&material.currenttexmatrix);
        for (float &f : material.rtlight_diffuse)
            f = 1;
        // The material, the light and the light matrix are put in place after the entity has been
        // activated, so these are the values that the draw finds.
        r_surface.current_texture = &material;
        r_surface.current_rtlight = &light;
        Mat4_SetIdentity(&r_surface.entity_to_light);
        // With all light ambient and none diffuse, the quad takes the light's colour evenly and
        // the normals play no part.
        light.ambientscale = 1;
        light.diffusescale = 0;
        surface = &mesh.data_surfaces[0];
    }
    void SetLightColour(float r, float g, float b)
    {
        light.currentcolor[0] = r;
        light.currentcolor[1] = g;
        light.currentcolor[2] = b;
    }
    std::vector<float> positions, normals, colors;
    std::vector<int> elements;
    model_t mesh;
    texture_t material;
    render_entity_t entity;
    rt_light_t light;
    const model_surface_t *surface = nullptr;
    rtexturepool_t *texturepool = nullptr;
    surface_state_t savedsurface;
    r_shadow_state_t savedshadow;
};

// A pass can add at most 1 per channel, so brighter colours are split: the passes draw the colour,
// take 1 off and go on while something is left. The recorded draws count the passes and the pixel
// shows their clamped sum.
TEST_F(LightModeGL, OverbrightColoursTakeOnePassPerUnit)
{
    // In the second row red needs 1 + 0.25 and green is used up by the first pass, so green ends
    // at 0.5 * 255 = 128 and is not added twice.
    const struct {
        float ambient[3];
        int passes;
        int red, green;
    } cases[] = {
        {{2.5f, 0, 0}, 3, 255, 0},         // passes of 1 (clamped), 1 and 0.5
        {{1.25f, 0.5f, 0}, 2, 255, 128},   // green is spent in the first pass
        {{0.5f, 0.25f, 0}, 1, 128, 64},
        {{6, 0, 0}, 4, 255, 0},            // four at most
        {{0.05f, 0, 0}, 0, 0, 0},          // a triangle this dark is not drawn
    };
    const float black[3] = {};
    // In this mode the vertex colours are not attenuated, so the ambient colour reaches the passes
    // unchanged even at the corners.
    r_shadow.rendermode = LIGHTRENDERMODE_VERTEX_ATTEN3D;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ambient[0] << " " << c.ambient[1]);
        Clear(0);
        Grid(1, 1);
        GLRecord_Start();
        R_Shadow_VertexLightingPasses(0, 4, 2, elements.data(), black, c.ambient);
        GLRecord_Stop();
        EXPECT_EQ(RecordedDraws().size(), std::size_t(c.passes));
        const std::array<int, 4> pixel = CentrePixel();
        EXPECT_NEAR(pixel[2], c.red, 1);
        EXPECT_NEAR(pixel[1], c.green, 1);
        // The additive passes must leave blue, which has no light, exactly at 0.
        EXPECT_EQ(pixel[0], 0);
    }
}

TEST_F(LightModeGL, LitTrianglesDrawInListsOf1024OverTheirVertexRange)
{
    // 50 x 30 quads: 3,000 triangles, the first 20 rows lit and the last 10
    // dark (their corners at light-space z past 1).
    Grid(50, 30);
    r_shadow.rendermode = LIGHTRENDERMODE_VERTEX_ATTEN2D;
    const float ambient[3] = {0.5f, 0.5f, 0.5f}, black[3] = {};
    // Vertex rows 20 and up are moved out of the light. Quad row 19 has its lower corners in row
    // 19 and so still counts as lit, because a triangle is dropped when all its corners are dark.
    // That leaves 20 rows of 100 triangles.
    const int vertices = 51 * 31;
    for (int v = 0; v < vertices; ++v)
        positions[v * 3 + 2] = v >= 51 * 20 ? 2.0f : 0.0f;   // z is light-space z
    GLRecord_Start();
    R_Shadow_VertexLightingPasses(0, vertices, 3000, elements.data(), black, ambient);
    GLRecord_Stop();
    std::vector<recordeddraw_t> draws = RecordedDraws();
    ASSERT_EQ(draws.size(), 2u);             // 2,000 lit: 1024 and 976
    EXPECT_EQ(draws[0].count, 1024 * 3);
    EXPECT_EQ(draws[1].count, 976 * 3);
    // The first list ends inside row 10 (1024 = 10 rows of 100 and 24 triangles).
    EXPECT_EQ(draws[0].start, 0);
    // Those 24 triangles are 12 quads, columns 0 to 11. The highest vertex is the far corner of
    // the last one, in vertex row 11 at column 12, which makes 573.
    EXPECT_EQ(draws[0].end, 11 * 51 + 12);
    // The second list begins with the quad in column 12 of row 10, vertex 522. The two ranges
    // overlap, since the quads share vertices.
    EXPECT_EQ(draws[1].start, 10 * 51 + 12);
    // The last lit quads reach up to vertex row 20, whose last vertex is 21 * 51 - 1 = 1070.
    EXPECT_EQ(draws[1].end, 21 * 51 - 1);
    // All 3,000 lit and overbright: 1024, 1024 and 952 in each of two passes.
    for (int v = 0; v < vertices; ++v)
        positions[v * 3 + 2] = 0;
    // A red of 1.5 leaves 0.5 after the first pass, so every triangle is needed again in a second
    // one.
    const float bright[3] = {1.5f, 0, 0};
    GLRecord_Start();
    R_Shadow_VertexLightingPasses(0, vertices, 3000, elements.data(), black, bright);
    GLRecord_Stop();
    draws = RecordedDraws();
    // The order is by pass: all three lists of the first pass, then the three of the second, which
    // the index pass * 3 relies on.
    ASSERT_EQ(draws.size(), 6u);
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(draws[pass * 3 + 0].count, 1024 * 3);
        EXPECT_EQ(draws[pass * 3 + 1].count, 1024 * 3);
        EXPECT_EQ(draws[pass * 3 + 2].count, 952 * 3);
        EXPECT_EQ(draws[pass * 3 + 2].end, vertices - 1);
    }
}

// A light of -0.25 takes 64 from a grey of 128 if the driver can subtract. Afterwards the blend
// equation must add again, or the next light would darken the scene as well.
TEST_F(LightModeGL, NegativeLightDarkensAndLeavesTheBlendEquationAdding)
{
    MeshModel();
    r_shadow.rendermode = LIGHTRENDERMODE_VERTEX_ATTEN3D;
    const struct {
        int subtract;
        int expected;
    } cases[] = {{1, 64}, {0, 128}};         // without subtraction a negative colour adds nothing
    for (const auto &c : cases) {
        SCOPED_TRACE(c.subtract);
        vid.support.ext_blend_subtract = c.subtract;
        Clear(128 / 255.0f);
        SetLightColour(-0.25f, -0.25f, -0.25f);
        GLRecord_Start();
        R_Shadow_RenderLighting(1, &surface);
        GLRecord_Stop();
        const std::array<int, 4> pixel = CentrePixel();
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(pixel[k], c.expected, 1) << k;
        const std::vector<std::string> &calls = GLRecord_Calls();
        // 32779 is GL_FUNC_REVERSE_SUBTRACT, the destination minus the source, and 32774 is
        // GL_FUNC_ADD. The whole list is compared, so an extra switch fails too, and without
        // support there may be no call at all.
        const std::vector<std::string> expected =
            c.subtract ? std::vector<std::string>{"glBlendEquation(32779)", "glBlendEquation(32774)"}
                       : std::vector<std::string>{};
        std::vector<std::string> equations;
        for (const std::string &call : calls)
            if (call.rfind("glBlendEquation", 0) == 0)
                equations.push_back(call);
        EXPECT_EQ(equations, expected);
        // The driver is asked as well, which also covers the case where no call is expected.
        GLint equation = 0;
        gl_entry.glGetIntegerv(GL_BLEND_EQUATION_RGB, &equation);
        EXPECT_EQ(equation, GL_FUNC_ADD);
    }
}

// Stencil, volume and shadow-map modes are valid for other parts of a light's pass but cannot
// light a surface. Reaching the lighting code in one of them must print its number and leave the
// picture alone.
TEST_F(LightModeGL, ModesThatLightNothingPrintAndDrawNothing)
{
    MeshModel();
    SetLightColour(1, 1, 1);
    for (int mode : {LIGHTRENDERMODE_NONE, LIGHTRENDERMODE_ZPASS_STENCIL, LIGHTRENDERMODE_ZFAIL_TWOSIDEDSTENCIL,
                     LIGHTRENDERMODE_SHOWVOLUMES, LIGHTRENDERMODE_SHADOWMAP2D}) {
        SCOPED_TRACE(mode);
        r_shadow.rendermode = mode;
        GLRecord_Start();
        // The calls are recorded and the console captured around the same single call, so the
        // message and the missing draw belong together.
        const std::string printed = Capture_Printed([&] { R_Shadow_RenderLighting(1, &surface); });
        GLRecord_Stop();
        EXPECT_EQ(printed, "R_Shadow_RenderLighting: unknown r_shadow_rendermode " + std::to_string(mode) + "\n");
        EXPECT_TRUE(RecordedDraws().empty());
    }
    // A light too dark to matter stops before the mode is looked at.
    SetLightColour(0.0005f, 0, 0);
    // This mode printed a message in the loop above, so an empty output here shows that the colour
    // was tested first.
    r_shadow.rendermode = LIGHTRENDERMODE_SHADOWMAP2D;
    EXPECT_EQ(Capture_Printed([&] { R_Shadow_RenderLighting(1, &surface); }), "");
}

TEST_F(LightModeGL, VertexModesBindTheirAttenuationUnitsAndDrawEachColourLayer)
{
    MeshModel();
    // One opaque white texel multiplies by 1, so the texture can serve both as attenuation and as
    // a clothing layer without changing the colour.
    rtexture_t *white = R_LoadTexture2D(texturepool, "lightmode-white", 1, 1,
                                        std::vector<unsigned char>(4, 255).data(), TEXTYPE_BGRA, 0, -1, nullptr);
    ASSERT_NE(white, nullptr);
    rtexture_t *volume = R_LoadTexture3D(texturepool, "lightmode-volume", 1, 1, 1,
                                         std::vector<unsigned char>(4, 255).data(), TEXTYPE_BGRA, 0, -1, nullptr);
    ASSERT_NE(volume, nullptr);
    // The module borrows the test's textures. TearDown puts the saved module state back, and the
    // pool that owns them belongs to the fixture.
    r_shadow.attenuation2d_texture = white;
    r_shadow.attenuation3d_texture = volume;
    // A colour of 0.5 fits into one pass, so in the second half the number of draws equals the
    // number of layers.
    SetLightColour(0.5f, 0.5f, 0.5f);
    // The columns say which binding a mode must leave on units 1 and 2. The combined mode puts the
    // same 2D texture on both units, and a 0 means that nothing may be bound there.
    const struct {
        int mode;
        int unit1_2d, unit1_3d, unit2_2d;
    } units[] = {
        {LIGHTRENDERMODE_VERTEX, 0, 0, 0},
        {LIGHTRENDERMODE_VERTEX_ATTEN2D, 1, 0, 0},
        {LIGHTRENDERMODE_VERTEX_ATTEN2D1D, 1, 0, 1},
        {LIGHTRENDERMODE_VERTEX_ATTEN3D, 0, 1, 0},
    };
    for (const auto &u : units) {
        SCOPED_TRACE(u.mode);
        // Bindings left by the previous mode would satisfy or spoil the checks, so each mode
        // starts from empty units.
        R_Mesh_ResetTextureState();
        r_shadow.rendermode = u.mode;
        R_Shadow_RenderLighting(1, &surface);
        EXPECT_EQ(R_Mesh_GetBoundTexture(1, GL_TEXTURE_2D), u.unit1_2d ? int(white->texnum) : 0);
        EXPECT_EQ(R_Mesh_GetBoundTexture(1, GL_TEXTURE_3D), u.unit1_3d ? int(volume->texnum) : 0);
        EXPECT_EQ(R_Mesh_GetBoundTexture(2, GL_TEXTURE_2D), u.unit2_2d ? int(white->texnum) : 0);
    }
    // Pants and shirt add a pass each when they have a texture and a colour.
    const struct {
        bool pantstexture;
        float pants;
        bool shirttexture;
        float shirt;
        // One draw for the base layer plus one for each layer that counts. In the second row the
        // shirt has a colour but no texture, and in the fourth the pants colour of 0.0001 is too
        // dark, so both give 2.
        int draws;
    } layers[] = {
        {false, 0, false, 0, 1}, {true, 1, false, 1, 2}, {true, 0, true, 0.5f, 2},
        {true, 0.0001f, true, 1, 2}, {true, 1, true, 1, 3},
    };
    r_shadow.rendermode = LIGHTRENDERMODE_VERTEX_ATTEN3D;   // mode 7 is black at the corners, past the radius
    for (const auto &l : layers) {
        SCOPED_TRACE(testing::Message() << l.pantstexture << l.pants << l.shirttexture << l.shirt);
        material.pantstexture = l.pantstexture ? white : nullptr;
        material.shirttexture = l.shirttexture ? white : nullptr;
        std::fill_n(material.pants_colour, 3, l.pants);
        std::fill_n(material.shirt_colour, 3, l.shirt);
        GLRecord_Start();
        R_Shadow_RenderLighting(1, &surface);
        GLRecord_Stop();
        EXPECT_EQ(RecordedDraws().size(), std::size_t(l.draws));
    }
}

TEST_F(LightModeGL, ShowLightingDrawsThroughWallsOnlyWhenAsked)
{
    MeshModel();
    SetLightColour(1, 1, 1);
    // Called once with the stencil test off and in its transparent form; the loop then changes
    // what the draw itself decides, the depth test.
    R_Shadow_ShowLightingMode(false, true);
    // The first row keeps the depth test on. Each of the others changes one thing, the variable,
    // the material flag or level 2, and any one of them is enough to turn the test off.
    const struct {
        std::uint32_t flags;
        const char *disable, *showlighting;
        GLboolean depthtest;
    } cases[] = {{0, "0", "1", GL_TRUE},
                 {0, "1", "1", GL_FALSE},
                 {MATERIALFLAG_NODEPTHTEST, "0", "1", GL_FALSE},
                 {0, "0", "2", GL_FALSE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.flags << " " << c.disable << " " << c.showlighting);
        material.currentmaterialflags = c.flags;
        Cvar_SetQuick(&r_showdisabledepthtest, c.disable);
        Cvar_SetQuick(&r_showlighting, c.showlighting);
        r_shadow.rendermode = LIGHTRENDERMODE_SHOWLIGHTING;
        GLRecord_Start();
        R_Shadow_RenderLighting(1, &surface);
        GLRecord_Stop();
        EXPECT_EQ(RecordedDraws().size(), 1u);
        // Read after the draw, so this is the state in which the surface was drawn.
        EXPECT_EQ(gl_entry.glIsEnabled(GL_DEPTH_TEST), c.depthtest);
    }
    Cvar_SetQuick(&r_showlighting, r_showlighting.defstring);
}

// The state a debug mode leaves on the device.
struct debugstate_t {
    GLint blendsrc, blenddst, depthtest, depthfunc, cullface, stenciltest, stencilfunc, stencilref;
    GLfloat colour[4];
};

// Asks the driver and not the backend, so a setting that the backend noted but did not send would
// be noticed.
debugstate_t ReadDebugState()
{
    debugstate_t s = {};
    gl_entry.glGetIntegerv(GL_BLEND_SRC_RGB, &s.blendsrc);
    gl_entry.glGetIntegerv(GL_BLEND_DST_RGB, &s.blenddst);
    s.depthtest = gl_entry.glIsEnabled(GL_DEPTH_TEST);
    gl_entry.glGetIntegerv(GL_DEPTH_FUNC, &s.depthfunc);
    s.cullface = gl_entry.glIsEnabled(GL_CULL_FACE);
    s.stenciltest = gl_entry.glIsEnabled(GL_STENCIL_TEST);
    gl_entry.glGetIntegerv(GL_STENCIL_FUNC, &s.stencilfunc);
    gl_entry.glGetIntegerv(GL_STENCIL_REF, &s.stencilref);
    gl_entry.glGetFloatv(GL_CURRENT_COLOR, s.colour);
    return s;
}

TEST_F(LightModeGL, DebugModesAddTheirColoursAndDepthTestBelowLevel2)
{
    // The colours expected below, 0.2 and 0.025, hold for this brightness.
    r_refdef.view.brightness = 2;
    for (const char *level : {"1", "2"}) {
        SCOPED_TRACE(level);
        const GLint depthtest = level[0] == '1';
        // Culling is switched on first, so that finding it off shows the mode itself did it.
        GL_CullFace(GL_BACK);
        Cvar_SetQuick(&r_showshadowvolumes, level);
        R_Shadow_ShowVolumesMode();
        debugstate_t s = ReadDebugState();
        EXPECT_EQ(r_shadow.rendermode, LIGHTRENDERMODE_SHOWVOLUMES);
        EXPECT_EQ(s.blendsrc, GL_ONE);
        EXPECT_EQ(s.blenddst, GL_ONE);
        EXPECT_EQ(s.depthtest, depthtest);
        EXPECT_EQ(s.cullface, GL_FALSE);
        EXPECT_FLOAT_EQ(s.colour[0], 0);
        EXPECT_FLOAT_EQ(s.colour[1], 0.025f);
        EXPECT_FLOAT_EQ(s.colour[2], 0.2f);
        EXPECT_FLOAT_EQ(s.colour[3], 1);
        Cvar_SetQuick(&r_showlighting, level);
        for (const bool stencil : {false, true})
            for (const bool transparent : {false, true}) {
                SCOPED_TRACE(testing::Message() << stencil << transparent);
                // The depth function is put to GL_LEQUAL before each call. GL_EQUAL for opaque
                // surfaces must therefore come from the mode, and the previous round cannot supply
                // it.
                GL_DepthFunc(GL_LEQUAL);
                R_Shadow_ShowLightingMode(stencil, transparent);
                s = ReadDebugState();
                EXPECT_EQ(r_shadow.rendermode, LIGHTRENDERMODE_SHOWLIGHTING);
                EXPECT_EQ(s.blendsrc, GL_ONE);
                EXPECT_EQ(s.blenddst, GL_ONE);
                EXPECT_EQ(s.depthtest, depthtest);
                EXPECT_EQ(s.depthfunc, transparent ? GL_LEQUAL : GL_EQUAL);
                EXPECT_EQ(s.stenciltest, stencil);
                // The stencil function and its reference of 128 are expected in all four
                // combinations, even where the stencil test itself stays off.
                EXPECT_EQ(s.stencilfunc, GL_EQUAL);
                EXPECT_EQ(s.stencilref, 128);
                EXPECT_FLOAT_EQ(s.colour[0], 0.2f);
                EXPECT_FLOAT_EQ(s.colour[1], 0.025f);
                EXPECT_FLOAT_EQ(s.colour[2], 0);
            }
    }
}

TEST_F(LightModeGL, DebugViewsAddTheirColoursAndShowThroughAWallWhenAsked)
{
    // Grey floor at z 0 over the window, a wall at z 0.5 before its left
    // half (depth only); one caster triangle at z 0.25 whose volume runs 5
    // units down, so its near cap lies between wall and floor and its far cap
    // beneath the floor. Colour scale 2: each volume layer adds blue 51 and
    // green 6.4, each lighting layer red 51 and green 6.4.
    MeshModel();
    SetLightColour(1, 1, 1);
    r_refdef.view.brightness = 2;
    // The light's scissor gets the width and height of the window so that it does not cut the
    // debug drawing.
    r_shadow.lightscissor[2] = r_shadow.lightscissor[3] = pixel_size;
    r_shadow.cullface_front = GL_FRONT;
    r_shadow.cullface_back = GL_BACK;
    const float floor[] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
    const float wall[] = {-1, -1, 0.5f, 0, -1, 0.5f, 0, 1, 0.5f, -1, 1, 0.5f};
    const int quad[] = {0, 1, 2, 0, 2, 3};
    // The triangle is far larger than the window, so at the pixels read its sides lie outside the
    // view and just the two caps are seen.
    const float caster[] = {-10, -10, 0.25f, 10, -10, 0.25f, 0, 10, 0.25f};
    // A neighbour of -1 means that no other triangle shares the edge, so all three edges belong to
    // the outline of the volume.
    const int casterelements[] = {0, 1, 2}, noneighbours[] = {-1, -1, -1}, list[] = {0};
    const float origin[3] = {}, down[3] = {0, 0, -1};
    const struct {
        const char *name;
        bool volumes;
        const char *level, *disabledepthtest;
        // Layers expected in the left half, behind the wall, and in the right half, over the open
        // floor. At level 1 the wall hides both caps on the left, and on the right the floor hides
        // the far cap. Lighting draws where the stored depth equals the floor's, which on the left
        // is the wall's.
        int leftlayers, rightlayers;
    } rows[] = {
        {"volumes at 1: the near cap before the floor", true, "1", "0", 0, 1},
        {"volumes at 2: both caps, through the wall", true, "2", "0", 2, 2},
        {"lighting: the floor where it is seen", false, "1", "0", 0, 1},
        {"lighting with the depth test disabled: through the wall", false, "1", "1", 1, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The previous row left its debug state behind. The state is reset and both write masks
        // are opened before the clear, since closed masks would keep old colour and depth.
        R_Shadow_ResetRenderState();
        GL_ColorMask(1, 1, 1, 1);
        GL_DepthMask(1);
        Clear(64 / 255.0f);
        // With colour writes off the floor and the wall leave nothing but their depth, and the
        // grey of the clear stays the base value for all the sums.
        GL_ColorMask(0, 0, 0, 0);
        for (const float *p : {floor, wall}) {
            R_Mesh_PrepareVertices_Vertex3f(4, p, nullptr, 0);
            R_Mesh_Draw(0, 4, 0, 2, quad, nullptr, 0, nullptr, nullptr, 0);
        }
        Cvar_SetQuick(&r_showdisabledepthtest, row.disabledepthtest);
        if (row.volumes) {
            Cvar_SetQuick(&r_showshadowvolumes, row.level);
            R_Shadow_ShowVolumesMode();
            // The marks are reset for the one caster triangle before the volume is built from the
            // list.
            R_Shadow_ResetTriangleMarks(1);
            R_Shadow_Volume(3, 1, caster, casterelements, noneighbours, origin, 5, down, 1, list);
        } else {
            Cvar_SetQuick(&r_showlighting, row.level);
            R_Shadow_ShowLightingMode(false, false);
            r_shadow.rendermode = LIGHTRENDERMODE_SHOWLIGHTING;
            R_Shadow_RenderLighting(1, &surface);
        }
        const std::vector<std::uint8_t> frame = ReadPixelsBGRA();
        // Columns 8 and 24 are the middles of the two halves; the wall ends at x 0, which is
        // column 16.
        for (const auto &[column, layers] : {std::pair{pixel_size / 4, row.leftlayers},
                                             std::pair{3 * pixel_size / 4, row.rightlayers}}) {
            SCOPED_TRACE(column);
            const std::uint8_t *pixel = &frame[(std::size_t(pixel_size / 2) * pixel_size + column) * 4];
            // A volume layer adds 0.2 * 255 = 51 to blue and 0.025 * 255 = 6.375 to green, so two
            // layers give 166 and about 77, with red left at 64.
            EXPECT_NEAR(pixel[0], 64 + (row.volumes ? 51 : 0) * layers, 1);
            EXPECT_NEAR(pixel[1], 64 + 6.375 * layers, 1);
            EXPECT_NEAR(pixel[2], 64 + (row.volumes ? 0 : 51) * layers, 1);
        }
    }
    // Releases what the volume code allocated during this test.
    R_Shadow_FreeVolumeState();
}

TEST_F(LightModeGL, EndingAPassForgetsTheLightAndRestoresDepthWritesAndTheViewScissor)
{
    // A local light, separate from the fixture's member of the same name; the pass must drop its
    // pointer and not merely change the mode.
    rt_light_t light;
    r_surface.current_rtlight = &light;
    r_shadow.rendermode = LIGHTRENDERMODE_VERTEX;
    // Depth writes are turned off and the scissor is set to an odd box first, so that the values
    // read back can only come from ending the pass.
    GL_DepthMask(0);
    GL_Scissor(1, 2, 3, 4);
    R_Shadow_EndLightPass();
    EXPECT_EQ(r_surface.current_rtlight, nullptr);
    EXPECT_EQ(r_shadow.rendermode, LIGHTRENDERMODE_NONE);
    GLboolean depthmask = GL_FALSE;
    gl_entry.glGetBooleanv(GL_DEPTH_WRITEMASK, &depthmask);
    EXPECT_EQ(depthmask, GL_TRUE);
    GLint box[4] = {};
    // The box must be the whole 32 x 32 window again, which is the viewport that SetUp stored in
    // the view.
    gl_entry.glGetIntegerv(GL_SCISSOR_BOX, box);
    EXPECT_EQ(box[0], 0);
    EXPECT_EQ(box[1], 0);
    EXPECT_EQ(box[2], pixel_size);
    EXPECT_EQ(box[3], pixel_size);
}

} // namespace
