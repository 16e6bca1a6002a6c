// Texture surface lists on Mesa: the fixed-function layers read back from the
// device per layer type and path, the alpha-tested layer order, the colour
// arrays against hand arithmetic, the fog mask's table index, transparent
// sort points and categories, water runs and the debugging colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "fixtures/console_capture.h"
#include "fixtures/gl_context.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_textures.h"
#include "render/r_callersurface.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_screentargets.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"
#include "render/r_surfstate.h"
#include "render/r_texturesurface.h"
#include "render/r_texturesurface_ff.h"

namespace {

// A quad over the whole window, lit from its vertex colours.
constexpr float quad_positions[] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
constexpr float quad_normals[] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
constexpr float quad_texcoords[] = {0, 1, 1, 1, 1, 0, 0, 0};
constexpr float quad_colours[] = {0.5f, 0.5f, 0.5f, 1, 0.5f, 0.5f, 0.5f, 1, 0.5f, 0.5f, 0.5f, 1, 0.5f, 0.5f, 0.5f, 1};
// Two triangles share the diagonal from vertex 0 to vertex 2, wound anticlockwise seen from +z,
// the side the normals point to.
constexpr int quad_elements[] = {0, 1, 2, 0, 2, 3};

// Fixture around one quad with one material. A test calls BeginView to start a backend and clear
// the window, fills the material through SetLayers, then draws and reads the device back.
// BeginView has to come first, because it also resets the lightmap state that a case may want to
// set for itself.
class TextureSurface : public GLBackendTest {
protected:
    // Held in an optional so that SetUp decides when the game starts and TearDown can end it
    // before the base fixture shuts down.
    std::optional<tempgame_t> game;
    // Copy of the global surface state. The tests point r_surface at fixture members and local
    // arrays, so TearDown has to put the old state back before those die.
    surface_state_t savedsurface;
    render_entity_t world;
    model_t model;
    mat4_t identity;
    texture_t material;
    model_surface_t surface;
    const model_surface_t *list[1] = {&surface};

    void SetUp() override
    {
        GLBackendTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure has
        // to be checked here before anything below relies on its work.
        if (HasFatalFailure())
            return;
        game.emplace("texturesurface", false);
        R_Main_RegisterVariables();
        for (cvar_t *var : {&r_novis, &r_trippy, &r_shadow_gloss, &r_mipnormalmaps, &developer, &developer_loading,
                            &r_texture_dds_load, &r_texture_dds_save})
            Cvar_RegisterVariable(var);
        cls.state = CA_DISCONNECTED;
        TextureModule_Start(RP_GL20);
        TextureModule_MakeBuiltins();
        // Saved before BeginView or a test points r_surface at data of its own.
        savedsurface = r_surface;
        world.model = &model;
        std::fill_n(world.fullbright_colour, 3, 1.0f);
        r_refdef.scene.world_entity = &world;
        r_refdef.view.brightness = 1;
        r_refdef.view.cull_normal = 0;
        Mat4_SetIdentity(&identity);
        surface.num_vertices = 4;
        surface.num_triangles = 2;
        surface.texture = &material;
    }
    void TearDown() override
    {
        // What SetUp and the tests put in place is undone before the base fixture closes: frame
        // data, the global surface state, the framebuffer state whose water planes one test fills,
        // then builtins, texture module and game.
        R_FrameData_FreeAll();
        r_surface = savedsurface;
        r_fb = {};
        TextureModule_FreeBuiltins();
        TextureModule_Stop();
        game.reset();
        GLBackendTest::TearDown();
    }
    // Starts the given render path and makes the fixture's quad the active mesh. The orthographic
    // view runs from -1 to 1 on both axes, so quad_positions covers the window exactly and any
    // pixel can be sampled.
    void BeginView(int renderpath)
    {
        StartBackend(renderpath);
        r_viewport_t viewport;
        R_Viewport_InitOrtho(&viewport, &identity, 0, 0, contextwidth, contextheight, -1, -1, 1, 1, 1, -1, nullptr);
        R_SetViewport(&viewport);
        // The write masks come before the clear because glClear obeys them: a mask left closed by
        // an earlier draw would leave old colour or depth in the window.
        GL_ColorMask(1, 1, 1, 1);
        GL_DepthMask(1);
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, nullptr, 1, 0);
        R_SurfState_ActivateCustomEntity(&identity, &identity, 0, 0, 1, 1, 1, 1, 4, quad_positions, quad_texcoords,
                                         quad_normals, nullptr, nullptr, quad_colours, 2, quad_elements, nullptr,
                                         true, false);
        r_surface.current_texture = &material;
        // Lightmapping starts switched off, so a case that wants a lightmap texture has to set
        // these two fields after BeginView, not before.
        r_surface.use_lightmap_texture = 0;
        r_surface.current_lightmap_texture = nullptr;
    }
    // Replaces the material's flags and its whole layer list. The copy does not check the length,
    // so the layers passed must fit in currentlayers; the tests here use at most three.
    void SetLayers(std::uint32_t flags, const std::vector<texture_layer_t> &layers)
    {
        material.currentmaterialflags = flags;
        material.currentnumlayers = int(layers.size());
        std::copy(layers.begin(), layers.end(), material.currentlayers);
    }
    // Builds a layer with depth writes on and an identity texture matrix. The default factors
    // GL_ONE and GL_ZERO replace what is in the window, so a layer is opaque unless the caller
    // gives others.
    static texture_layer_t Layer(int type, rtexture_t *texture, std::array<float, 4> colour, int src = GL_ONE,
                                 int dst = GL_ZERO)
    {
        texture_layer_t l;
        l.type = type;
        l.depthmask = 1;
        l.blendfunc[0] = src;
        l.blendfunc[1] = dst;
        l.texture = texture;
        Mat4_SetIdentity(&l.texmatrix);
        std::copy(colour.begin(), colour.end(), l.color);
        return l;
    }
    int Draw(bool writedepth = true)
    {
        // The counter runs on across cases, so the draws of one list are taken as a difference
        // instead of an absolute value.
        const int before = r_refdef.counters[R_COUNTER_DRAWS];
        R_DrawTextureSurfaceList(1, list, writedepth, false);
        return r_refdef.counters[R_COUNTER_DRAWS] - before;
    }
    // The texture binding query answers for the active unit, so the unit is selected first and
    // stays selected afterwards.
    static GLint Bound(int unit)
    {
        GLint name = 0;
        gl_entry.glActiveTexture(GL_TEXTURE0 + unit);
        gl_entry.glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
        return name;
    }
    // Reads the combiner's RGB scale of one unit. Fixed-function GL accepts 1, 2 or 4 here, which
    // is why brighter layer colours are stored divided by one of these.
    static GLint RgbScale(int unit)
    {
        // Not in the engine's entry table: the engine never reads it back.
        const auto get = reinterpret_cast<void (APIENTRY *)(GLenum, GLenum, GLint *)>(SDL_GL_GetProcAddress("glGetTexEnviv"));
        GLint scale = 0;
        gl_entry.glActiveTexture(GL_TEXTURE0 + unit);
        get(GL_TEXTURE_ENV, GL_RGB_SCALE, &scale);
        return scale;
    }
    // A null texture maps to name 0, which is what GL reports for a unit with nothing bound. A
    // nullptr in a case's row therefore means that the unit must be empty.
    static GLint Texnum(const rtexture_t *t)
    {
        return t ? GLint(t->texnum) : 0;
    }
};

// Each layer type on each fixed-function path, the device read back after
// the list: what each unit holds, the combiner scale, the colour array and
// the constant colour.
TEST_F(TextureSurface, FixedFunctionLayersSetTheirUnitsAndColours)
{
    // Different textures stand for the surface, the lightmap and the fog, so the name read back
    // from a unit shows which role it was given.
    rtexture_t *tex = r_texture_notexture, *lightmap = r_texture_grey128, *fog = r_texture_black;
    // One row gives the layer to draw and the device state expected afterwards. The constant
    // colour counts only where no colour array is expected, and unit1 only on the RP_GL13 path.
    struct case_t {
        const char *name;
        int path;
        int type;
        std::uint32_t flags;
        bool lightmaptexture;
        std::array<float, 4> colour;
        int src, dst;
        int draws;
        rtexture_t *unit0, *unit1;
        int scaleunit, scale;
        bool colorarray;
        std::array<float, 4> constant;     // without a colour array
        int blend[2];                      // after the last pass
    };
    // Constant times scale must give the layer colour back: for the bright lightmap 0.75 * 4 = 3
    // and 0.25 * 4 = 1. With one unit, the second pass blends GL_DST_COLOR, GL_SRC_COLOR, which
    // yields 2 * source * destination, so 0.8 is sent as 0.4. In the entity light row the 0.5 is
    // the ambient light of 1 halved for scale 2; the layer's own black plays no part.
    const case_t cases[] = {
        {"combiner texture", RP_GL13, LAYERTYPE_TEXTURE, 0, false, {1, 1, 1, 1}, GL_ONE, GL_ZERO, 1, tex, nullptr,
         0, 1, false, {1, 1, 1, 1}, {GL_ONE, GL_ZERO}},
        {"combiner lightmap texture, bright", RP_GL13, LAYERTYPE_LITTEXTURE, 0, true, {3, 1, 1, 1}, GL_ONE, GL_ZERO,
         1, lightmap, tex, 1, 4, false, {0.75f, 0.25f, 0.25f, 1}, {GL_ONE, GL_ZERO}},
        {"combiner vertex lightmap", RP_GL13, LAYERTYPE_LITTEXTURE, 0, false, {1.5f, 0.5f, 1, 1}, GL_ONE, GL_ZERO,
         1, r_texture_white, tex, 1, 2, true, {}, {GL_ONE, GL_ZERO}},
        {"combiner entity light", RP_GL13, LAYERTYPE_LITTEXTURE, MATERIALFLAG_ENTITYLIGHT, false, {0, 0, 0, 1},
         GL_ONE, GL_ZERO, 1, r_texture_white, tex, 1, 2, false, {0.5f, 0.5f, 0.5f, 1}, {GL_ONE, GL_ZERO}},
        {"combiner fog", RP_GL13, LAYERTYPE_FOG, 0, false, {0.2f, 0.4f, 0.6f, 1}, GL_SRC_ALPHA,
         GL_ONE_MINUS_SRC_ALPHA, 1, fog, nullptr, 0, 1, true, {}, {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA}},
        {"one unit, opaque lightmap texture: two passes", RP_GL11, LAYERTYPE_LITTEXTURE, 0, true,
         {0.8f, 0.6f, 0.4f, 1}, GL_ONE, GL_ZERO, 2, tex, nullptr, 0, 1, false, {0.4f, 0.3f, 0.2f, 1},
         {GL_DST_COLOR, GL_SRC_COLOR}},
        {"one unit, blended vertex lightmap: one pass", RP_GL11, LAYERTYPE_LITTEXTURE, 0, false,
         {0.8f, 0.6f, 0.4f, 1}, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, 1, tex, nullptr, 0, 1, true, {},
         {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA}},
        {"one unit texture, no scale for bright colours", RP_GL11, LAYERTYPE_TEXTURE, 0, false, {3, 1, 1, 1}, GL_ONE,
         GL_ZERO, 1, tex, nullptr, 0, 1, false, {3, 1, 1, 1}, {GL_ONE, GL_ZERO}},
    };
    // Read by the entity light row alone. With ambient 1 and scale 2 its constant colour comes to
    // 0.5.
    std::fill_n(material.modellight_ambient, 3, 1.0f);
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        BeginView(c.path);
        SetLayers(c.flags, {Layer(c.type, c.type == LAYERTYPE_FOG ? fog : tex, c.colour, c.src, c.dst)});
        // Set after BeginView, which has just cleared both fields.
        r_surface.use_lightmap_texture = c.lightmaptexture;
        r_surface.current_lightmap_texture = c.lightmaptexture ? lightmap : nullptr;
        EXPECT_EQ(Draw(), c.draws);
        EXPECT_EQ(Bound(0), Texnum(c.unit0));
        // The one-unit path is not asked about a second unit.
        if (c.path == RP_GL13) {
            EXPECT_EQ(Bound(1), Texnum(c.unit1));
        }
        EXPECT_EQ(RgbScale(c.scaleunit), c.scale);
        EXPECT_EQ(gl_entry.glIsEnabled(GL_COLOR_ARRAY), c.colorarray);
        // After a draw with the colour array enabled GL leaves the current colour undefined, so
        // the constant is compared only when the array is off.
        if (!c.colorarray) {
            float current[4] = {};
            gl_entry.glGetFloatv(GL_CURRENT_COLOR, current);
            for (int k = 0; k < 4; ++k)
                EXPECT_FLOAT_EQ(current[k], c.constant[k]) << "component " << k;
        }
        // Blend factors as the last pass left them: for the opaque lightmap on one unit these are
        // the second pass's, not the GL_ONE and GL_ZERO of the layer.
        GLint blend[2] = {};
        gl_entry.glGetIntegerv(GL_BLEND_SRC, &blend[0]);
        gl_entry.glGetIntegerv(GL_BLEND_DST, &blend[1]);
        EXPECT_EQ(blend[0], c.blend[0]);
        EXPECT_EQ(blend[1], c.blend[1]);
    }
}

// Later layers of an alpha-tested material draw where the first passed:
// depth EQUAL with alpha test off, then LEQUAL again.
TEST_F(TextureSurface, AlphaTestedLayersDrawEqualThenRestoreLessOrEqual)
{
    for (int path : {RP_GL11, RP_GL13}) {
        SCOPED_TRACE(path);
        BeginView(path);
        const texture_layer_t layer = Layer(LAYERTYPE_TEXTURE, r_texture_notexture, {1, 1, 1, 1});
        // Three layers rather than two, to show that the state changes once after the first layer
        // and stays put between the second and third.
        SetLayers(MATERIALFLAG_ALPHATEST, {layer, layer, layer});
        // Recording covers the list alone, so the calls of BeginView do not appear in the
        // sequence.
        GLRecord_Start();
        EXPECT_EQ(Draw(), 3);
        GLRecord_Stop();
        // Only draws, alpha test switches and depth function changes are kept. Any call starting
        // with glDraw becomes "draw", so the check depends neither on which draw entry point is
        // used nor on its arguments.
        std::vector<std::string> seen;
        for (const std::string &call : GLRecord_Calls()) {
            if (call.rfind("glDraw", 0) == 0)
                seen.push_back("draw");
            else if (call == "glEnable(3008)" || call == "glDisable(3008)" || call.rfind("glDepthFunc", 0) == 0)
                seen.push_back(call);
        }
        // 3008 is GL_ALPHA_TEST, 514 is GL_EQUAL and 515 is GL_LEQUAL. The first layer writes
        // depth just where the alpha test passes; EQUAL then limits the later layers to those
        // pixels without testing alpha again.
        const std::vector<std::string> want = {"glEnable(3008)", "draw", "glDisable(3008)", "glDepthFunc(514)",
                                               "draw", "draw", "glDepthFunc(515)"};
        EXPECT_EQ(seen, want);
        // The device itself is asked as well as the recording, because a state left behind would
        // affect whatever is drawn next.
        EXPECT_FALSE(gl_entry.glIsEnabled(GL_ALPHA_TEST));
        GLint func = 0;
        gl_entry.glGetIntegerv(GL_DEPTH_FUNC, &func);
        EXPECT_EQ(func, GL_LEQUAL);
    }
}

TEST_F(TextureSurface, AnUnknownLayerIsReportedAndSkipped)
{
    BeginView(RP_GL13);
    // The unknown layer comes first and a plain one follows, so a count of one draw shows that the
    // loop went on past the bad layer instead of stopping.
    SetLayers(0, {Layer(7, r_texture_notexture, {1, 1, 1, 1}), Layer(LAYERTYPE_TEXTURE, r_texture_white,
                                                                     {1, 1, 1, 1})});
    int draws = 0;
    // The list is drawn inside the capture, so the draw count leaves the lambda by reference while
    // the printed text is the return value.
    const std::string printed = Capture_PrintedPlain([&] { draws = Draw(); });
    EXPECT_NE(printed.find("R_DrawTextureSurfaceList: unknown layer type 7\n"), std::string::npos) << printed;
    EXPECT_EQ(draws, 1);
}

// The colour functions over a batch of vertices 2 to 4 of a five-vertex
// mesh, against the arithmetic done here.
class TextureSurfaceColours : public TextureSurface {
protected:
    // Vertices 0 and 1 lie outside the batch. The others are (0, 0, -10), (24, 0, -10) and (48, 0,
    // -10), at distances 10, 26 and about 49.03 from the origin.
    float positions[15] = {0, 0, 0, 0, 0, 0, 0, 0, -10, 24, 0, -10, 48, 0, -10};
    // Against the direction (0, 0, 1) the batch's three normals give 1, -1 and 0.8: fully facing,
    // facing away and slanted.
    float normals[15] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0.6f, 0.8f};
    float colours[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 1, 0.25f, 0.5f, 1};
    // Indices count from the start of the mesh, not from the batch's first vertex.
    int elements[3] = {2, 3, 4};

    void SetUp() override
    {
        TextureSurface::SetUp();
        if (HasFatalFailure())
            return;
        BeginView(RP_GL13);
        surface_state_t &s = r_surface;
        // Starting at vertex 2 exposes code that reads or writes its arrays from 0 instead of from
        // the batch's first vertex.
        s.batch_first_vertex = 2;
        s.batch_vertex_count = 3;
        s.batch_first_triangle = 0;
        s.batch_triangle_count = 1;
        s.batch_positions = {positions};
        s.batch_normals = {normals};
        s.batch_colors = {colours};
        s.batch_elements32 = {elements};
        s.batch_elements16 = {};
        s.batch_multidraw = 0;
        // The batch functions that draw need a bound position array; 12 is the stride in bytes of
        // three floats.
        R_Mesh_VertexPointer(3, GL_FLOAT, 12, positions, nullptr, 0);
    }
    // Takes the start of the colour array and a vertex number within the mesh, so the first vertex
    // of the batch is v = 2, at float 8.
    static void ExpectColour(const float *got, std::array<float, 4> want, int v)
    {
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(got[v * 4 + k], want[k], 1e-5f) << "vertex " << v << " component " << k;
    }
    // A fog whose mask reads entry = distance from the eye at the origin.
    static void SetFogByDistance()
    {
        surface_state_t &s = r_surface;
        // With the eye at the origin, the plane z = 0 and a multiplier of 1, the batch's vertices
        // read the entry of their plain distance. Storing i / width in entry i makes the mask
        // value show which entry was read.
        r_fogstate.view_above = 0;
        s.fog_plane[0] = s.fog_plane[1] = 0;
        s.fog_plane[2] = 1;
        s.fog_plane[3] = 0;
        s.fog_plane_view_dist = 20;
        s.fog_height_fade = 1;
        s.fog_masktable_multiplier = 1;
        std::fill_n(s.local_vieworigin, 3, 0.0f);
        for (int i = 0; i < FOGMASKTABLEWIDTH; ++i)
            r_fogstate.masktable[i] = float(i) / FOGMASKTABLEWIDTH;
    }
};

TEST_F(TextureSurfaceColours, EntityLightIsAmbientPlusFacingDiffuse)
{
    std::copy_n(std::array<float, 3>{0.2f, 0.4f, 0.6f}.data(), 3, material.modellight_ambient);
    std::copy_n(std::array<float, 3>{1, 0.5f, 0.25f}.data(), 3, material.modellight_diffuse);
    std::copy_n(std::array<float, 3>{0, 0, 1}.data(), 3, material.light_direction);
    // Different factors per channel, and an alpha that is not 1, so that a swapped or dropped
    // component shows.
    float colour[4] = {1, 0.5f, 2, 0.7f};
    bool applycolor = true;
    R_Batch_EntityLightColors(colour, applycolor, 2);  // scale 2: half of it is 1
    // Ambient and diffuse light times the layer colour: 0.4 * 0.5 = 0.2 and 0.6 * 2 = 1.2 for
    // ambient, 0.5 * 0.5 = 0.25 and 0.25 * 2 = 0.5 for diffuse. Vertex 4 then has red 0.2 + 1 *
    // 0.8 = 1 and blue 1.2 + 0.5 * 0.8 = 1.6.
    const float a[3] = {0.2f, 0.2f, 1.2f}, d[3] = {1, 0.25f, 0.5f};
    // The dot product of -1 at vertex 3 counts as 0: light from behind adds nothing and must not
    // take away from the ambient part.
    const float facing[3] = {1, 0, 0.8f};  // normals of vertices 2, 3 (away), 4
    const float *out = r_surface.batch_colors.data;
    // The result has to be in another array, since the mesh's own colours are only an input.
    ASSERT_NE(out, colours);
    for (int v = 2; v < 5; ++v)
        ExpectColour(out, {a[0] + d[0] * facing[v - 2], a[1] + d[1] * facing[v - 2], a[2] + d[2] * facing[v - 2],
                           0.7f}, v);
    // The layer colour is now part of the array, so the caller gets white and a cleared flag;
    // otherwise the colour would be multiplied in twice.
    EXPECT_EQ(std::vector<float>(colour, colour + 4), std::vector<float>({1, 1, 1, 1}));
    EXPECT_FALSE(applycolor);

    // Without diffuse light no array: the colour becomes the ambient light,
    // to be applied even when the layer's colour was white.
    std::fill_n(material.modellight_diffuse, 3, 0.0f);
    float white[4] = {1, 1, 1, 1};
    applycolor = false;
    R_Batch_EntityLightColors(white, applycolor, 2);
    EXPECT_EQ(r_surface.batch_colors.data, nullptr);
    EXPECT_EQ(std::vector<float>(white, white + 4), std::vector<float>({0.2f, 0.4f, 0.6f, 1}));
    EXPECT_TRUE(applycolor);
}

TEST_F(TextureSurfaceColours, FakeLightAndVertexLightmapColours)
{
    // The view looks down -z, so a normal along +z faces the eye, and the facing values match
    // those of the entity light test.
    r_refdef.view.axis_forward[0] = r_refdef.view.axis_forward[1] = 0;
    r_refdef.view.axis_forward[2] = -1;
    r_refdef.scene.lightmap_brightness = 0.5f;
    Cvar_SetValueQuick(&r_fakelight_intensity, 1.5f);
    float white[4] = {1, 1, 1, 1};
    R_DrawBatchFF_FakeLight(false, false, white);
    const float scale = 0.5f * 1.5f;
    const float facing[3] = {1, 0, 0.8f};
    for (int v = 2; v < 5; ++v) {
        // A floor of 0.15 keeps surfaces facing away visible. With scale 0.75 the greys are 0.75
        // at vertex 2, 0.1125 at vertex 3 and 0.6225 at vertex 4.
        const float g = scale * (facing[v - 2] * 0.85f + 0.15f);
        ExpectColour(r_surface.batch_colors.data, {g, g, g, 1}, v);
    }
    EXPECT_TRUE(gl_entry.glIsEnabled(GL_COLOR_ARRAY));

    // The lightmap's own colours times the layer colour, in a fresh array.
    r_surface.batch_colors = {colours};
    float colour[4] = {2, 1, 0.5f, 0.5f};
    R_DrawBatchFF_VertexLightmap(true, false, colour);
    ASSERT_NE(r_surface.batch_colors.data, colours);
    for (int v = 2; v < 5; ++v)
        ExpectColour(r_surface.batch_colors.data,
                     {colours[v * 4] * 2, colours[v * 4 + 1], colours[v * 4 + 2] * 0.5f, colours[v * 4 + 3] * 0.5f},
                     v);
    // Float 8 is the red of vertex 2, the first one in the batch. Multiplied in place it would
    // have become 0.2.
    EXPECT_FLOAT_EQ(colours[8], 0.1f) << "the batch's colours are not written";
}

TEST_F(TextureSurfaceColours, FogLayerAndFogGreysFollowTheMask)
{
    SetFogByDistance();
    // Distances 10, 26 and sqrt(2404) from the eye: entries 10, 26 and 49.
    const float f[3] = {10.0f / 1024, 26.0f / 1024, 49.0f / 1024};
    // The mask is the share of the surface that stays visible, so the fog layer's alpha uses its
    // complement: at vertex 2 that is (1 - 10/1024) * 0.8, about 0.792. The layer's RGB goes
    // through unchanged.
    const float layer[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    R_Batch_FogLayerColors(layer);
    for (int v = 2; v < 5; ++v)
        ExpectColour(r_surface.batch_colors.data, {0.2f, 0.4f, 0.6f, (1 - f[v - 2]) * 0.8f}, v);

    // The call above left batch_colors pointing at its own result, so the mesh's colours have to
    // be put back as input.
    r_surface.batch_colors = {colours};
    R_Batch_ApplyFogToColors();
    for (int v = 2; v < 5; ++v) {
        // Fog darkens RGB by the mask and leaves alpha as it was.
        const float m = f[v - 2];
        ExpectColour(r_surface.batch_colors.data,
                     {colours[v * 4] * m, colours[v * 4 + 1] * m, colours[v * 4 + 2] * m, colours[v * 4 + 3]}, v);
    }
    // Without input colours the fog function treats the vertices as white, which leaves the mask
    // itself as a grey with alpha 1.
    r_surface.batch_colors = {};
    R_Batch_ApplyFogToColors();
    for (int v = 2; v < 5; ++v)
        ExpectColour(r_surface.batch_colors.data, {f[v - 2], f[v - 2], f[v - 2], 1}, v);
}

// The table entry the fog mask reads: truncated towards zero, with what
// falls outside the table (and the eye-level vertex above the fog, which
// divides zero by zero) handled.
TEST_F(TextureSurfaceColours, FogMaskReadsTheTruncatedEntry)
{
    SetFogByDistance();
    // Each entry now holds its own index, so the mask value returned is the index that was read.
    // Whole numbers this small are exact in a float, which allows EXPECT_EQ.
    for (int i = 0; i < FOGMASKTABLEWIDTH; ++i)
        r_fogstate.masktable[i] = float(i);
    struct case_t {
        const char *name;
        int viewabove;
        float viewdist, fade, multiplier;
        std::array<float, 3> point;
        float entry;
    };
    // Distance 10 times 3.75 is 37.5 and reads entry 37; times -0.05 it is -0.5, which truncates
    // to 0. An index that is still negative after truncation reads the last entry, 1023, not the
    // first. With the eye above, the point (30, 0, -10) is 31.6 away and 10 of its 30 units of
    // height lie in the fog, so a third of 31.6 times 3 reads entry 31.
    const case_t cases[] = {
        {"at the eye", 0, 20, 1, 1, {0, 0, 0}, 0},
        {"in the fog, fully", 0, 20, 1, 3.75f, {10, 0, 0}, 37},
        {"just below zero truncates to 0", 0, 20, 1, -0.05f, {10, 0, 0}, 0},
        {"negative", 0, 20, 1, -3.75f, {10, 0, 0}, 1023},
        {"the last entry", 0, 20, 1, 1, {1023.5f, 0, 0}, 1023},
        {"above the table", 0, 20, 1, 1, {5000, 0, 0}, 1023},
        {"eye above: a third of the way in", 1, 20, -0.5f, 3, {30, 0, -10}, 31},
        {"eye above, vertex at the eye's height", 1, 20, -0.5f, 1, {100, 0, 20}, 0},
        {"eye above, vertex above the fog", 1, 20, -0.5f, 1, {100, 0, 5}, 0},
    };
    surface_state_t &s = r_surface;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        // Every field that varies is set for each case, because the previous case leaves its
        // values behind; the plane and the eye keep what SetFogByDistance gave them.
        r_fogstate.view_above = c.viewabove;
        s.fog_plane_view_dist = c.viewdist;
        s.fog_height_fade = c.fade;
        s.fog_masktable_multiplier = c.multiplier;
        EXPECT_EQ(R_Batch_FogMask(c.point.data()), c.entry);
    }
}

// A water material draws runs of surfaces on one plane: background and
// base for a surface plane, nothing for a surface on none, nothing at all
// while a water view renders.
TEST_F(TextureSurface, WaterRunsDrawPerPlane)
{
    // Four quads side by side along x; the planes are z = 0 and z = 5.
    std::vector<float> positions;
    std::vector<int> elements;
    for (int q = 0; q < 4; ++q) {
        // Only the third quad is raised to z = 5. Quad 3 is back on the plane of quads 0 and 1,
        // but is cut off from them in the list.
        const float z = q == 2 ? 5.0f : 0.0f, x = float(q);
        positions.insert(positions.end(), {x, 0, z, x + 1, 0, z, x + 1, 1, z, x, 1, z});
        // The four quads share one vertex array, so their indices are offset by four vertices per
        // quad.
        const int b = q * 4;
        elements.insert(elements.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
    }
    // Sixteen vertices with two texture coordinates and three normal components each.
    std::vector<float> texcoords(32, 0), normals(48, 0);
    model_surface_t quads[4];
    const model_surface_t *quadlist[4];
    for (int q = 0; q < 4; ++q) {
        quads[q].texture = &material;
        quads[q].num_firstvertex = q * 4;
        quads[q].num_vertices = 4;
        quads[q].num_firsttriangle = q * 2;
        quads[q].num_triangles = 2;
        quadlist[q] = &quads[q];
    }
    water_state_t &water = r_fb.water;
    // Planes 0 and 2 are the same plane in space and differ in their camera entity, so the lookup
    // has to compare that as well as the geometry.
    water.plane_count = 3;
    water.planes[0].plane = {{0, 0, 1}, 0, PLANE_Z, 0};
    water.planes[1].plane = {{0, 0, 1}, 5, PLANE_Z, 0};
    water.planes[2].plane = {{0, 0, 1}, 0, PLANE_Z, 0};
    water.planes[2].camera_entity = 32770;     // another material's camera
    struct case_t {
        std::uint32_t flags;
        int renderingviews;
        int draws;
    };
    // Runs end where the plane changes between neighbours in the list, so quad 3 does not join
    // quads 0 and 1 although it is on their plane. Three runs at two draws make 6 for a water
    // surface, and three at one draw make 3 for reflection. The last row would draw too if no
    // water view were being rendered.
    const case_t cases[] = {
        {MATERIALFLAG_WATERSURFACE, 0, 6},     // runs {0, 1}, {2}, {3}: two draws each
        {MATERIALFLAG_REFLECT, 0, 3},
        {MATERIALFLAG_REFRACT, 1, 0},
    };
    SetLayers(0, {Layer(LAYERTYPE_LITTEXTURE, r_texture_notexture, {1, 1, 1, 1})});
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.flags);
        BeginView(RP_GL20);
        // Replaces the single quad that BeginView activated with the sixteen-vertex mesh, here
        // without vertex colours.
        R_SurfState_ActivateCustomEntity(&identity, &identity, 0, 0, 1, 1, 1, 1, 16, positions.data(),
                                         texcoords.data(), normals.data(), nullptr, nullptr, nullptr, 8,
                                         elements.data(), nullptr, true, false);
        r_surface.current_texture = &material;
        material.currentmaterialflags = c.flags | MATERIALFLAG_WALL;
        material.camera_entity = 0;
        EXPECT_EQ(R_Water_PlaneIndexForSurface(&quads[0]), 0);
        EXPECT_EQ(R_Water_PlaneIndexForSurface(&quads[2]), 1);
        r_fb.water.rendering_views = c.renderingviews;
        const int before = r_refdef.counters[R_COUNTER_DRAWS];
        R_DrawTextureSurfaceList(4, quadlist, true, false);
        EXPECT_EQ(r_refdef.counters[R_COUNTER_DRAWS] - before, c.draws);
    }
    // A camera entity no plane has: no plane, so nothing draws.
    material.camera_entity = 32771;
    // The last case left this at 1, which by itself stops the drawing. It has to be 0 for the
    // missing plane to be the reason that nothing is drawn.
    r_fb.water.rendering_views = 0;
    EXPECT_EQ(R_Water_PlaneIndexForSurface(&quads[0]), -1);
    const int before = r_refdef.counters[R_COUNTER_DRAWS];
    R_DrawTextureSurfaceList(4, quadlist, true, false);
    EXPECT_EQ(r_refdef.counters[R_COUNTER_DRAWS] - before, 0);
}

} // namespace

namespace {

// Sort points in world space and queue categories of transparent surfaces:
// the box point nearest the eye (the eye itself when inside), or the centre,
// moved along the view by the sort bias; no-cull entities first, no depth
// test last, else the material's category.
TEST_F(TextureSurface, TransparentSurfacesSortAtTheirPointAndCategory)
{
    surface_state_t &s = r_surface;
    s.entity = &world;
    // Moves the entity by 100 along x, so a point left in entity space by mistake is off by 100 on
    // that axis.
    Mat4_CreateTranslate(&s.matrix, 100, 0, 0);
    r_refdef.view.axis_forward[0] = 0;
    r_refdef.view.axis_forward[1] = 1;
    r_refdef.view.axis_forward[2] = 0;
    s.current_texture = &material;
    model_surface_t box;
    const float mins[3] = {0, 0, 0}, maxs[3] = {10, 20, 30};
    std::copy_n(mins, 3, box.mins);
    std::copy_n(maxs, 3, box.maxs);
    struct case_t {
        const char *name;
        int nearest;
        std::array<float, 3> eye;          // entity space
        float bias;
        std::uint32_t renderflags, materialflags;
        std::array<float, 3> point;
        int category;
    };
    // The eye at (-5, 50, 15) is clamped to the box at (0, 20, 15) and moved to (100, 20, 15). The
    // centre (5, 10, 15) becomes (105, 10, 15), and a bias of 8 along the view's +y turns its 10
    // into 18.
    const case_t cases[] = {
        {"eye inside the box", 1, {4, 5, 6}, 0, 0, 0, {104, 5, 6}, 1},
        {"eye outside: the nearest corner", 1, {-5, 50, 15}, 0, 0, 0, {100, 20, 15}, 1},
        {"centre", 0, {4, 5, 6}, 0, 0, 0, {105, 10, 15}, 1},
        {"sort bias along the view", 0, {4, 5, 6}, 8, 0, 0, {105, 18, 15}, 1},
        {"no depth test", 1, {4, 5, 6}, 0, 0, MATERIALFLAG_NODEPTHTEST, {104, 5, 6}, 2},
        {"no-cull entity, even without depth test", 1, {4, 5, 6}, 0, ENTFLAG_NOCULL, MATERIALFLAG_NODEPTHTEST,
         {104, 5, 6}, 0},
    };
    // The material's own category of 1 lies between 0 for no-cull and 2 for no depth test, so the
    // three outcomes can be told apart.
    material.transparentsort = 1;
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        Cvar_SetValueQuick(&r_transparent_sortsurfacesbynearest, float(c.nearest));
        // The eye is written straight into entity space; the translation applies to the resulting
        // point only.
        std::copy(c.eye.begin(), c.eye.end(), s.local_vieworigin);
        world.sort_bias = c.bias;
        world.render_flags = c.renderflags;
        material.currentmaterialflags = c.materialflags;
        float point[3];
        R_Surfaces_TransparentSortPoint(&box, point);
        for (int k = 0; k < 3; ++k)
            EXPECT_FLOAT_EQ(point[k], c.point[std::size_t(k)]) << "axis " << k;
        EXPECT_EQ(R_Surfaces_TransparentCategory(), c.category);
    }
    world.sort_bias = 0;
    world.render_flags = 0;
}

// r_showsurfaces: surfaces coloured by their number, vertices and triangles
// by their place in the batch, black where the view allows no debugging.
TEST_F(TextureSurface, ShowSurfacesColoursBySurfaceTriangleAndVertex)
{
    // Two quads: left half and right half of the window.
    const float positions[] = {-1, -1, 0, 0, -1, 0, 0, 1, 0, -1, 1, 0, 0, -1, 0, 1, -1, 0, 1, 1, 0, 0, 1, 0};
    const int elements[] = {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7};
    // Eighteen entries so that the indices 1 and 17 exist. The colour comes from a surface's place
    // in the model's array, not from its place in the drawn list.
    std::vector<model_surface_t> surfaces(18);
    for (model_surface_t &m : surfaces)
        m.texture = &material;
    for (int q = 0; q < 2; ++q) {
        model_surface_t &m = surfaces[q ? 17 : 1];
        m.num_firstvertex = q * 4;
        m.num_vertices = 4;
        m.num_firsttriangle = q * 2;
        m.num_triangles = 2;
    }
    // The surfaces must be the model's own array, since their numbers are taken from it.
    model.data_surfaces = surfaces.data();
    model.num_surfaces = int(surfaces.size());
    const model_surface_t *quads[2] = {&surfaces[1], &surfaces[17]};
    SetLayers(MATERIALFLAG_WALL, {Layer(LAYERTYPE_LITTEXTURE, r_texture_notexture, {1, 1, 1, 1})});
    // Draws both quads in one debugging mode and returns the pixels. The cvar goes back to 0
    // before returning, so that a mode does not carry over into later draws.
    const auto draw = [&](int value, int debugallowed) {
        BeginView(RP_GL20);
        R_SurfState_ActivateCustomEntity(&identity, &identity, 0, 0, 1, 1, 1, 1, 8, positions, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, 4, elements, nullptr, false, false);
        r_surface.current_texture = &material;
        r_refdef.view.debug_allowed = debugallowed;
        Cvar_SetValueQuick(&r_showsurfaces, float(value));
        R_DrawTextureSurfaceList(2, quads, true, false);
        Cvar_SetValueQuick(&r_showsurfaces, 0);
        return ReadPixelsBGRA();
    };
    // The pixel a quarter into each half, as R, G, B.
    const auto at = [&](const std::vector<std::uint8_t> &p, int x, int y) {
        // Pixels are stored as B, G, R, A and row 0 is the bottom of the window, so large y values
        // mean the top.
        const std::size_t i = (std::size_t(y) * contextwidth + x) * 4;
        return std::array<int, 3>{p[i + 2], p[i + 1], p[i]};
    };
    const int w = contextwidth, h = contextheight;
    // Surface 1: red 1/16; surface 17: red 1/16, green 16/256.
    std::vector<std::uint8_t> p = draw(1, 1);
    // 1/16 of 255 is 15.9, stored as 16. The number 17 is 1 * 16 + 1, so its low four bits give
    // the same red and the next four give the green.
    EXPECT_EQ(at(p, w / 4, h / 2), (std::array<int, 3>{16, 0, 0}));
    EXPECT_EQ(at(p, 3 * w / 4, h / 2), (std::array<int, 3>{16, 16, 0}));
    // Vertex order: greys 0, 8, 16, 24 at the first quad's corners, 32.. at the second's.
    p = draw(4, 1);
    // Vertex colours are interpolated across the quad, so a pixel just inside a corner is slightly
    // off the corner's grey; hence the tolerance of 2.
    EXPECT_NEAR(at(p, 1, h - 2)[0], 24, 2) << "vertex 3 of the batch, top left";
    EXPECT_NEAR(at(p, w - 2, h - 2)[0], 48, 2) << "vertex 6, top right";
    // Triangle order: each triangle flat in its own grey (0, 8, 16, 24 out of 255).
    p = draw(2, 1);
    // Three quarters across the left quad and an eighth of the way up, well below the diagonal
    // from its bottom left to its top right corner. The other samples keep clear of the diagonals
    // in the same way.
    EXPECT_NEAR(at(p, 3 * w / 8, h / 8)[0], 0, 1) << "triangle 0, below the first quad's diagonal";
    EXPECT_NEAR(at(p, w / 8, 3 * h / 4)[0], 8, 1) << "triangle 1, above it";
    EXPECT_NEAR(at(p, 7 * w / 8, h / 8)[0], 16, 1) << "triangle 2";
    EXPECT_NEAR(at(p, w / 2 + w / 16, 3 * h / 4)[0], 24, 1) << "triangle 3";
    // A view without debugging: black, whatever the value.
    p = draw(1, 0);
    EXPECT_EQ(at(p, w / 4, h / 2), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(at(p, 3 * w / 4, h / 2), (std::array<int, 3>{0, 0, 0}));
    // The vector belongs to this test and is gone when TearDown runs, so the model must not go on
    // pointing at it.
    model.data_surfaces = nullptr;
    model.num_surfaces = 0;
}


// r_showsurfaces 3: the light alone at each vertex, times twice the view's
// brightness (the flat colour of a material without a skin frame is white):
// the lightmap's vertex colours plus the material's ambient, entity light,
// fake light, and grey without any colours.
TEST_F(TextureSurface, ShowSurfacesThreeDrawsTheLightingOnly)
{
    struct case_t {
        const char *name;
        std::uint32_t flags;
        int fakelight;
        bool colours;
        std::array<int, 3> rgb;
    };
    // Brightness 0.5 doubled is 1, so the light goes to the screen unscaled. Lightmap red: (0.5 +
    // 0.25) * 255 = 191. Entity light red: (0.2 + 1) / 2 = 0.6, or 153; green: (0.4 + 0.5) / 2 =
    // 0.45, or 115. Fake light: 0.8 * 255 = 204.
    const case_t cases[] = {
        {"lightmap colours 0.5 plus ambient (0.25, 0, 0.125)", MATERIALFLAG_WALL, 0, true, {191, 128, 159}},
        {"entity light: half ambient plus half diffuse, facing", MATERIALFLAG_WALL | MATERIALFLAG_ENTITYLIGHT, 0,
         true, {153, 115, 108}},
        {"fake light facing the eye: its intensity", MATERIALFLAG_WALL, 2, true, {204, 204, 204}},
        {"no colours: half grey", MATERIALFLAG_WALL, 0, false, {128, 128, 128}},
    };
    // The cases share these values; the material flags and r_fakelight decide which of them count.
    std::copy_n(std::array<float, 3>{0.25f, 0, 0.125f}.data(), 3, material.lightmap_ambient);
    std::copy_n(std::array<float, 3>{0.2f, 0.4f, 0.6f}.data(), 3, material.modellight_ambient);
    std::copy_n(std::array<float, 3>{1, 0.5f, 0.25f}.data(), 3, material.modellight_diffuse);
    std::copy_n(std::array<float, 3>{0, 0, 1}.data(), 3, material.light_direction);
    Cvar_SetValueQuick(&r_fakelight_intensity, 0.8f);
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        BeginView(RP_GL20);
        // Activated again after BeginView so that a case can leave out the vertex colours, which
        // BeginView always supplies.
        R_SurfState_ActivateCustomEntity(&identity, &identity, 0, 0, 1, 1, 1, 1, 4, quad_positions, quad_texcoords,
                                         quad_normals, nullptr, nullptr, c.colours ? quad_colours : nullptr, 2,
                                         quad_elements, nullptr, true, false);
        r_surface.current_texture = &material;
        SetLayers(c.flags, {Layer(LAYERTYPE_LITTEXTURE, r_texture_notexture, {1, 1, 1, 1})});
        r_refdef.view.brightness = 0.5f;
        // Looking down -z makes the quad's normals face the eye, so fake light reaches its full
        // intensity.
        r_refdef.view.axis_forward[0] = r_refdef.view.axis_forward[1] = 0;
        r_refdef.view.axis_forward[2] = -1;
        Cvar_SetValueQuick(&r_fakelight, float(c.fakelight));
        Cvar_SetValueQuick(&r_showsurfaces, 3);
        R_DrawTextureSurfaceList(1, list, true, false);
        // Both cvars return to 0 so that the next case starts from plain rendering.
        Cvar_SetValueQuick(&r_showsurfaces, 0);
        Cvar_SetValueQuick(&r_fakelight, 0);
        const std::vector<std::uint8_t> p = ReadPixelsBGRA();
        const std::size_t i = (std::size_t(contextheight / 2) * contextwidth + contextwidth / 2) * 4;
        // Channel 0 is red, which is byte 2 of a BGRA pixel, so the offset counts down.
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(p[i + 2 - std::size_t(k)], c.rgb[std::size_t(k)], 1) << "channel " << k;
    }
    // Cvars outlive the fixture's members, so the default string is put back for the tests that
    // follow.
    Cvar_SetQuick(&r_fakelight_intensity, r_fakelight_intensity.defstring);
}

} // namespace
