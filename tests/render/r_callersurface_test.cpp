// Caller-given arrays made current and drawn through the texture-surface
// path on Mesa: skin frames and materials as quads read back against their
// texels, the tint, the depth state per material flag, and the arrays a
// caller asks for but does not give.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/host.h"
#include "fixtures/gl_context.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_textures.h"
#include "models/model_mesh.h"
#include "render/r_callersurface.h"
#include "render/r_editlights.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"
#include "render/r_surfstate.h"
#include "render/r_worldlights.h"

namespace {

// Texels (B, G, R, A) of the 2 x 2 frames, row 0 on top.
using texels_t = std::array<std::array<std::uint8_t, 4>, 4>;
// Row 0 is red then green, row 1 blue then white, so a swapped channel, row or column lands on a
// visibly different texel.
constexpr texels_t frame_a = {{{{0, 0, 255, 255}}, {{0, 255, 0, 255}}, {{255, 0, 0, 255}}, {{255, 255, 255, 255}}}};
// The second frame mixes unequal channel values, so it cannot be taken for the first one, and a
// tint applied to the wrong channel changes the result.
constexpr texels_t frame_b = {{{{40, 80, 120, 255}}, {{200, 10, 60, 255}}, {{0, 128, 255, 255}}, {{90, 90, 30, 255}}}};

// A test makes an opaque tinted or blended view in three steps: BeginView starts a backend and
// clears the window, Activate makes the quads current in r_surface, and a draw call then takes
// vertex and triangle ranges out of those arrays. ReadPixelsBGRA and ExpectTexels compare the
// outcome.
class CallerSurface : public GLBackendTest {
protected:
    std::optional<tempgame_t> game;
    // Copy of the global r_surface taken in SetUp. The tests overwrite that global, so TearDown
    // puts the copy back.
    surface_state_t savedsurface;
    // Serves as the scene's world entity. Activating with a colour of all ones selects it, and the
    // tinted draws must leave its colour and opacity alone.
    render_entity_t world;
    model_t model;
    // Holds no usable value until the last statement of SetUp; BeginView and Activate both read
    // it.
    mat4_t identity;

    void SetUp() override
    {
        GLBackendTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so it has to be
        // asked for here before any of the setup that builds on it.
        if (HasFatalFailure())
            return;
        // An optional delays construction until the base SetUp has succeeded, and lets TearDown
        // end the game directory's life before the base TearDown runs.
        game.emplace("callersurface", false);
        R_Main_RegisterVariables();
        for (cvar_t *var : {&r_novis, &r_trippy, &r_shadow_gloss, &r_shadow_glossintensity, &r_shadow_gloss2intensity,
                            &r_shadow_glossexponent, &r_shadow_gloss2exponent, &r_shadow_bumpscale_basetexture,
                            &r_shadow_bumpscale_bumpmap, &r_mipnormalmaps, &developer, &developer_loading,
                            &r_texture_dds_load, &r_texture_dds_save})
            Cvar_RegisterVariable(var);
        cls.state = CA_DISCONNECTED;
        // The texture module comes first, then its builtins, then the skin frame store. TearDown
        // takes them down in the opposite order.
        TextureModule_Start(RP_GL20);
        TextureModule_MakeBuiltins();
        R_SkinFrame_ResetStore();
        savedsurface = r_surface;
        model.numskins = 1;
        model.num_surfaces = 1;
        world.model = &model;
        // Full white is the value the drawing test later expects to find unchanged after its
        // tinted draws.
        std::fill_n(world.fullbright_colour, 3, 1.0f);
        r_refdef.scene.world_entity = &world;
        r_refdef.view.brightness = 1;
        r_refdef.view.cull_normal = 0;     // the quads' winding faces either way by path
        Mat4_SetIdentity(&identity);
    }
    void TearDown() override
    {
        R_FrameData_FreeAll();
        // A test may have pointed r_surface at its own locals, as the depth state test does with
        // its texture. Those are gone by now, so the saved state replaces them.
        r_surface = savedsurface;
        // Skin frames are released while the texture module still runs, hence before the builtins
        // and the module stop.
        R_SkinFrame_FreeStore();
        TextureModule_FreeBuiltins();
        TextureModule_Stop();
        game.reset();
        GLBackendTest::TearDown();
    }
    // Clip space is entity space scaled by 1 / extent; the window cleared to black.
    void BeginView(int renderpath, float extent = 1)
    {
        // Each call starts the backend anew for the given path, so a loop over paths needs no
        // other switch.
        StartBackend(renderpath);
        r_viewport_t viewport;
        // With extent 1 the quads' coordinates are clip space directly; with 16, an entity
        // coordinate of 8 lands halfway from the centre to the window's edge.
        R_Viewport_InitOrtho(&viewport, &identity, 0, 0, contextwidth, contextheight, -extent, -extent, extent, extent,
                             1, -1, nullptr);
        R_SetViewport(&viewport);
        GL_ColorMask(1, 1, 1, 1);
        // glClear obeys the write masks, and an earlier draw may have left depth writes off.
        // Without this line the depth buffer could keep old values.
        GL_DepthMask(1);
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, nullptr, 1, 0);
    }
    static skin_frame_t *Frame(const char *name, const texels_t &texels)
    {
        // Clamping matters to the sample points in At: an eighth of the way into the picture is
        // outside the outer texels' centres, where a repeating texture would blend in the opposite
        // edge. The nested arrays are contiguous, so the first byte's address serves for all 16.
        return R_SkinFrame_LoadBGRA(name, TEXF_CLAMP, &texels[0][0], 2, 2, false);
    }
    // One quad per x range of clip space, texel row 0 on top.
    struct quads_t {
        std::vector<float> positions, texcoords;
        std::vector<int> elements;
    };
    static quads_t Quads(const std::vector<std::array<float, 2>> &xranges)
    {
        quads_t q;
        for (const auto &x : xranges) {
            // Vertices already present, at three floats each. The second quad gets base 4 and so
            // the elements 4, 5, 6, 4, 6, 7.
            const int base = int(q.positions.size() / 3);
            q.positions.insert(q.positions.end(), {x[0], -1, 0, x[1], -1, 0, x[1], 1, 0, x[0], 1, 0});
            // The corners run bottom left, bottom right, top right, top left. The bottom ones have
            // v = 1 and the top ones v = 0, which puts row 0 on top.
            q.texcoords.insert(q.texcoords.end(), {0, 1, 1, 1, 1, 0, 0, 0});
            q.elements.insert(q.elements.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
        }
        return q;
    }
    void Activate(const quads_t &q, const float colour[4])
    {
        const int vertices = int(q.positions.size() / 3);
        // Four vertices make two triangles, so the triangle count is half the vertex count: 8
        // vertices give 4. Only 32-bit elements are given, and neither normals nor tangent vectors
        // are asked for.
        R_SurfState_ActivateCustomEntity(&identity, &identity, 0, 0, colour[0], colour[1], colour[2], colour[3],
                                         vertices, q.positions.data(), q.texcoords.data(), nullptr, nullptr, nullptr,
                                         nullptr, vertices / 2, q.elements.data(), nullptr, false, false);
    }
    // The pixel (B, G, R, A) a quarter into the texel's quadrant of the window
    // part [x0, x1): far from the texel edges, so filtering does not reach it.
    static std::array<int, 4> At(const std::vector<std::uint8_t> &pixels, int width, int height, int x0, int x1,
                                 int texel)
    {
        const int w = x1 - x0;
        // For a part 32 pixels wide starting at 0, the left texels are read at x = 4 and the right
        // ones at x = 28.
        const int x = x0 + (texel % 2 ? w * 7 / 8 : w / 8);
        const int y = texel / 2 ? height / 8 : height * 7 / 8;     // rows bottom-up
        const std::size_t i = (std::size_t(y) * width + x) * 4;
        return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
    }
    void ExpectTexels(const std::vector<std::uint8_t> &pixels, int x0, int x1, const texels_t &texels,
                      const float tint[4])
    {
        for (int texel = 0; texel < 4; ++texel) {
            const std::array<int, 4> got = At(pixels, contextwidth, contextheight, x0, x1, texel);
            // Alpha is left out; only the three colour channels are compared.
            for (int c = 0; c < 3; ++c) {
                // Blended over black by alpha; B, G, R against the tint's R, G, B.
                const float want = texels[texel][c] * tint[2 - c] * tint[3];
                // Example: the white texel under tint (0.5, 1, 1, 0.5) should give blue 255 * 1 *
                // 0.5 = 127.5 and red 255 * 0.5 * 0.5 = 63.75. The margin of 2 absorbs rounding to
                // 8 bits.
                EXPECT_NEAR(got[c], want, 2) << "texel " << texel << " channel " << c;
            }
        }
    }
};

TEST_F(CallerSurface, SkinFramesAndMaterialsDrawTheirTexelsWithTheTint)
{
    skin_frame_t *a = Frame("caller/a", frame_a);
    skin_frame_t *b = Frame("caller/b", frame_b);
    ASSERT_TRUE(a && b);
    texture_t material;
    material.basematerialflags = MATERIALFLAG_WALL;
    material.basealpha = 1;
    // The material carries its frame directly, while the skin frame form passes one as an
    // argument. Both have to end in the same kind of picture.
    material.currentskinframe = b;
    const float white[4] = {1, 1, 1, 1};
    // Plain, coloured but opaque, and translucent: the last one also exercises blending, since its
    // alpha is 0.5.
    const float tints[][4] = {{1, 1, 1, 1}, {1, 0.5f, 0.25f, 1}, {0.5f, 1, 1, 0.5f}};
    const quads_t q = Quads({{-1, 0}, {0, 1}});
    const int half = contextwidth / 2;
    for (int path : {RP_GL11, RP_GL20}) {
        for (const float *tint : tints) {
            SCOPED_TRACE("path " + std::to_string(path) + " tint " + std::to_string(tint[1]));
            BeginView(path);
            Activate(q, tint);
            // Both sides compare pointers, so the right one is true for the first row only. An
            // all-ones colour uses the world entity; a tint must select another, or it would be
            // written into the world's own fields.
            EXPECT_EQ(r_surface.entity == &world, tint == tints[0]);
            // Both caller forms in one view: the skin frame's left, the material's right.
            R_DrawCallerSurface(a, &identity, 0, 0, 4, 0, 2, true, false);
            // Vertices 4 to 7 and triangles 2 to 3 are the second quad, which covers the right
            // half.
            R_DrawCallerTextureSurface(&material, 4, 4, 2, 2, true, false);
            const std::vector<std::uint8_t> pixels = ReadPixelsBGRA();
            ExpectTexels(pixels, 0, half, frame_a, tint);
            ExpectTexels(pixels, half, contextwidth, frame_b, tint);
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(world.fullbright_colour[c], 1.0f);
            // Together with the colour check above, this shows that the tinted activation did not
            // leak into the shared world entity.
            EXPECT_EQ(world.opacity, 1.0f);
        }
    }
    // The material is resolved, never set up as the caller texture.
    EXPECT_EQ(material.basematerialflags, MATERIALFLAG_WALL);
    EXPECT_EQ(material.currentskinframe, b);
    // Drawn twice with two frames, both resolved: the second draw shows b.
    BeginView(RP_GL20);
    // One activation serves both draws below; only the frame and the ranges differ between them.
    Activate(q, white);
    R_DrawCallerSurface(a, &identity, 0, 0, 4, 0, 2, true, false);
    R_DrawCallerSurface(b, &identity, 0, 4, 4, 2, 2, true, false);
    const std::vector<std::uint8_t> pixels = ReadPixelsBGRA();
    ExpectTexels(pixels, 0, half, frame_a, white);
    ExpectTexels(pixels, half, contextwidth, frame_b, white);
}

TEST_F(CallerSurface, DepthStateFollowsTheMaterialFlags)
{
    // One combination of flags and the GL state it must lead to. A cull of 0 means culling is
    // disabled; otherwise it is the face to be culled.
    struct case_t {
        std::uint32_t flags;
        float nearfar[2];
        int depthtest, cull;
    };
    // Each flag appears alone and then all three together, which shows that they act independently
    // of one another.
    const case_t cases[] = {
        {0, {0, 1}, 1, GL_BACK},
        {MATERIALFLAG_NEARDEPTHRANGE, {0, 0.0625f}, 1, GL_BACK},
        {MATERIALFLAG_NODEPTHTEST, {0, 1}, 0, GL_BACK},
        {MATERIALFLAG_TWOSIDED, {0, 1}, 1, 0},
        {MATERIALFLAG_NEARDEPTHRANGE | MATERIALFLAG_NODEPTHTEST | MATERIALFLAG_TWOSIDED, {0, 0.0625f}, 0, 0},
    };
    texture_t t;
    t.biaspolygonfactor = 2;
    t.biaspolygonoffset = 3;
    // The surface's polygon offset and the material's bias must add up: 2 + 0.5 = 2.5 for the
    // factor and 3 + 14 = 17 for the units. Both parts are non-zero, so dropping either one fails
    // the checks.
    r_surface.polygon_factor = 0.5f;
    r_surface.polygon_offset = 14;
    r_surface.current_texture = &t;
    // SetUp turned culling off for the quads. It has to be on here, or the two-sided cases would
    // have nothing to switch off.
    r_refdef.view.cull_normal = GL_BACK;
    for (int path : {RP_GL11, RP_GL20}) {
        StartBackend(path);
        // The cases share one backend without a reset, so each also checks that the state of the
        // one before is undone: the depth test must come back on after the case that disabled it.
        for (const case_t &c : cases) {
            SCOPED_TRACE("path " + std::to_string(path) + " flags " + std::to_string(c.flags));
            // The function under test is given the resolved flags directly, so no material has to
            // be resolved and nothing is drawn.
            t.currentmaterialflags = c.flags;
            R_SetSurfaceDepthState();
            float range[2], factor, units;
            // The state is asked of GL itself, so a value that was only remembered by the backend
            // would not pass.
            gl_entry.glGetFloatv(GL_DEPTH_RANGE, range);
            gl_entry.glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &factor);
            gl_entry.glGetFloatv(GL_POLYGON_OFFSET_UNITS, &units);
            EXPECT_FLOAT_EQ(range[0], c.nearfar[0]);
            EXPECT_FLOAT_EQ(range[1], c.nearfar[1]);
            EXPECT_FLOAT_EQ(factor, 2.5f);
            EXPECT_FLOAT_EQ(units, 17);
            EXPECT_EQ(gl_entry.glIsEnabled(GL_DEPTH_TEST), c.depthtest);
            EXPECT_EQ(gl_entry.glIsEnabled(GL_CULL_FACE), c.cull != 0);
            // The face mode says nothing about the result while culling is disabled, so it is
            // checked only when a face is expected.
            if (c.cull) {
                GLint face = 0;
                gl_entry.glGetIntegerv(GL_CULL_FACE_MODE, &face);
                EXPECT_EQ(face, c.cull);
            }
        }
    }
}

// The state is read after the draw, so it is what the last layer left behind.
TEST_F(CallerSurface, DepthWritesNeedTheCallerAndAnOpaqueLayer)
{
    skin_frame_t *a = Frame("caller/a", frame_a);
    ASSERT_NE(a, nullptr);
    const quads_t q = Quads({{-1, 1}});
    struct case_t {
        float alpha;
        bool writedepth;
        GLboolean mask;
    };
    // Depth is written only when the caller wants it and the alpha is 1; the second and third
    // cases each take away one of the two conditions.
    const case_t cases[] = {{1, true, GL_TRUE}, {1, false, GL_FALSE}, {0.5f, true, GL_FALSE}};
    for (int path : {RP_GL11, RP_GL20}) {
        for (const case_t &c : cases) {
            SCOPED_TRACE("path " + std::to_string(path) + " alpha " + std::to_string(c.alpha));
            BeginView(path);
            const float colour[4] = {1, 1, 1, c.alpha};
            Activate(q, colour);
            R_DrawCallerSurface(a, &identity, 0, 0, 4, 0, 2, c.writedepth, false);
            // Neither GL_TRUE nor GL_FALSE, so a query that stored nothing would fail the
            // comparison.
            GLboolean mask = 2;
            gl_entry.glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
            EXPECT_EQ(mask, c.mask);
            GLint src = 0;
            gl_entry.glGetIntegerv(GL_BLEND_SRC, &src);
            // One texture unit lights an opaque layer first, then multiplies the texture in.
            const int opaque = path == RP_GL11 ? GL_DST_COLOR : GL_ONE;
            // A translucent layer blends by its alpha on both paths. An opaque one ends on GL_ONE
            // with RP_GL20, and on GL_DST_COLOR with RP_GL11, where the multiplying pass comes
            // last.
            EXPECT_EQ(src, c.alpha < 1 ? GL_SRC_ALPHA : opaque);
        }
    }
}

// Normals and vectors asked for and not given: computed from the 32-bit
// elements, else zero whatever the frame memory held.
TEST_F(CallerSurface, MissingArraysAreComputedOrZero)
{
    // A quad tilted about x, so that its normal and vectors are not axes.
    const float positions[] = {0, 0, 0, 2, 0, 0, 2, 1, 1, 0, 1, 1};
    const float texcoords[] = {0, 0, 1, 0, 1, 1, 0, 1};
    const int elements32[] = {0, 1, 2, 0, 2, 3};
    const unsigned short elements16[] = {0, 1, 2, 0, 2, 3};
    float normals[12], svectors[12], tvectors[12];
    // The expected arrays come from the model code's own builders under the same area weighting
    // setting. Normals are built first because the texture vectors are computed from them.
    Mod_BuildNormals(0, 4, 2, positions, elements32, normals, r_smoothnormals_areaweighting.integer != 0);
    Mod_BuildTextureVectors(0, 4, 2, positions, texcoords, normals, elements32, svectors, tvectors,
                            r_smoothnormals_areaweighting.integer != 0);
    const float zero[12] = {};
    // What the caller supplies and asks for, with the arrays that must result.
    struct case_t {
        const char *name;
        bool with32, wantnormals, wanttangents;
        const float *normals, *svectors, *tvectors;    // none: no array
    };
    // In the second case normals are expected although only tangents are asked for, since tangents
    // cannot be built without them. The 16-bit elements are passed in every case, yet alone they
    // lead to zeros, not computed values.
    const case_t cases[] = {
        {"normals from 32-bit elements", true, true, false, normals, nullptr, nullptr},
        {"tangents from 32-bit elements", true, false, true, normals, svectors, tvectors},
        {"normals with 16-bit elements only", false, true, false, zero, nullptr, nullptr},
        {"tangents with 16-bit elements only", false, true, true, zero, zero, zero},
        {"nothing asked", true, false, false, nullptr, nullptr, nullptr},
    };
    StartBackend(RP_GL20);
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        // Frame memory that held something else.
        R_FrameData_MarkPosition();
        // Bytes of 0x7f read as floats of about 3.4e38, so any component left unwritten misses the
        // 1e-6 margin by far. The rewind then gives this memory back for the activation to reuse.
        std::memset(R_FrameData_Allocate(4096), 0x7f, 4096);
        R_FrameData_RewindToMark();
        R_SurfState_ActivateCustomEntity(&identity, &identity, 0, 0, 1, 1, 1, 1, 4, positions, texcoords, nullptr,
                                         nullptr, nullptr, nullptr, 2, c.with32 ? elements32 : nullptr, elements16,
                                         c.wantnormals, c.wanttangents);
        const std::pair<const float *, const float *> arrays[] = {{r_surface.normals.data, c.normals},
                                                                  {r_surface.svectors.data, c.svectors},
                                                                  {r_surface.tvectors.data, c.tvectors}};
        for (const auto &[got, want] : arrays) {
            // Fatal on purpose: if an expected array were missing, the loop below would read
            // through a null pointer.
            ASSERT_EQ(got == nullptr, want == nullptr);
            // An array that should be absent has nothing to compare, so the loop ends at once.
            for (int i = 0; want && i < 12; ++i)
                EXPECT_NEAR(got[i], want[i], 1e-6f) << "component " << i;
        }
        EXPECT_EQ(r_surface.force_texture_update, 1);
        EXPECT_EQ(r_surface.dynamic_vertices, 1);
    }
}

// Calls the sprite's draw function directly with a light at the origin, and checks pixels inside
// and outside the square.
TEST_F(CallerSurface, ALightSpriteIsItsPictureInTheLightsColour)
{
    // All four texels are alike, so the expected colour does not depend on where in the sprite a
    // pixel is sampled.
    const texels_t grey = {{{{200, 100, 40, 255}}, {{200, 100, 40, 255}}, {{200, 100, 40, 255}}, {{200, 100, 40, 255}}}};
    skin_frame_t *saved[std::size(r_shadow.editorsprites)];
    // The sprite table is global and outlives the test, while the frame put into it below belongs
    // to the store that TearDown frees.
    std::copy(std::begin(r_shadow.editorsprites), std::end(r_shadow.editorsprites), saved);
    r_shadow.editorsprites[1] = Frame("gfx/editlights/light", grey);
    world_light_t light{};
    light.color[0] = 1;
    light.color[1] = light.color[2] = 0.5f;        // halved: (0.5, 0.25, 0.25)
    light.shadow = 1;
    // The view's right and up are set to x and y, so the sprite's square lies flat in the window's
    // plane.
    r_refdef.view.axis_right[0] = 1;
    r_refdef.view.axis_up[1] = 1;
    for (int path : {RP_GL11, RP_GL20}) {
        SCOPED_TRACE("path " + std::to_string(path));
        BeginView(path, 16);                       // the square of half-size 8 fills the middle half
        R_EditLights_DrawLightSprite(&light, &light.rtlight, 0, nullptr);
        const std::vector<std::uint8_t> pixels = ReadPixelsBGRA();
        const auto at = [&](int x, int y) { return &pixels[(std::size_t(y) * contextwidth + x) * 4]; };
        // In B, G, R order: 200 * 0.25 = 50, 100 * 0.25 = 25 and 40 * 0.5 = 20.
        const int want[3] = {50, 25, 20};
        // Two points near opposite corners and the centre, so a sprite that is too small or
        // shifted fails too.
        for (const auto &[x, y] : {std::pair{20, 20}, std::pair{44, 44}, std::pair{32, 32}})
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(at(x, y)[c], want[c], 2) << x << "," << y << " channel " << c;
        // One point near the window's corner and one level with the centre but right of the
        // square; both must still be the cleared black.
        for (const auto &[x, y] : {std::pair{4, 4}, std::pair{60, 32}})
            EXPECT_EQ(at(x, y)[0] + at(x, y)[1] + at(x, y)[2], 0) << x << "," << y;
    }
    // The checks above are non-fatal, so a failed pixel does not skip this and leave a pointer to
    // a freed frame in the table.
    std::copy(std::begin(saved), std::end(saved), r_shadow.editorsprites);
}

} // namespace
