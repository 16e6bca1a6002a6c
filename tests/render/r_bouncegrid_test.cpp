// The bounce grid on a real device over the two-room map with real traces:
// when it recomputes, its placement and photon budgets, the generators, the
// light paths, splatting, blur, the encodings and the uploaded texture.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/gl_context.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_textures.h"
#include "models/model_shared.h"
#include "render/r_bouncegrid.h"
#include "render/r_cull.h"
#include "render/r_modules.h"
#include "render/r_scene.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_worldlights.h"
#include "softrast/vxsoftrast.h"

namespace {

// Drives the bounce grid's update with chosen lights and console variables, then checks what it
// leaves behind: the shared grid state, the frame counters, the photon figures written back to the
// lights, and the texels on the device. A test sets its lights and variables first and then calls
// Update, which computes when a setting has changed or a dynamic grid is due. Tests that read the
// light paths or the float pixels switch to a dynamic grid beforehand, because a static one frees
// its buffers after the upload. The generator, the blur and the half-float conversion are also
// called directly, without an update.
bouncegrid_state_t &Grid() { return r_shadow.bouncegrid_state; }

// Builds the context, the renderer modules, a temporary game directory, the map and the view anew
// for each test, and takes them down so that pointers into the map are cleared before the map
// itself goes.
class BounceGrid : public GLContextTest {
    enginestate_guard_t engine_state;

protected:
    // Optional because the directory is made partway through SetUp, after the modules have
    // started, and has to end at a chosen point in TearDown rather than with the fixture object.
    std::optional<tempgame_t> game;
    // Names passed to Set, in order and possibly repeated. TearDown puts each one back to its
    // default string, so a repeat only does the same reset twice.
    std::vector<std::string> changed;
    r_shadow_state_t savedshadow;

    // The order matters: the context comes first, then the modules, then the game directory and
    // the file search over it, and the map last, since it is written into that directory and found
    // through the search.
    void SetUp() override
    {
        savedshadow = r_shadow;            // the module's sprites and pool die with this context
        GLContextTest::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so without this test the
        // renderer would be started with no context.
        if (HasFatalFailure())
            return;
        GLContext_RegisterRendererCore();
        R_Shadow_InitModule();
        R_Modules_RegisterCommands();
        SetRenderPath(RP_GL20);
        R_StartModules();
        game.emplace("bouncegrid", false);
        Mod_Init();
        z1map_t map = Z1Map_TwoRooms();
        Z1Map_WriteTree(game->base(), "base", "rooms", Z1Map_Make(map, Z1MAP_V29));
        FS_Rescan();
        // The map loads with the client state at CA_DEDICATED. The old state returns straight
        // after the load and ahead of the assertion below, so a failed load cannot leave the
        // changed state behind.
        const int state = cls.state;
        cls.state = CA_DEDICATED;
        cl.worldmodel = Mod_LoadByName("maps/rooms.bsp", false, false, nullptr);
        cls.state = static_cast<decltype(cls.state)>(state);
        ASSERT_NE(cl.worldmodel, nullptr);
        r_scene.world_model = cl.worldmodel;
        r_scene.world_lights_on = 1;
        r_scene.light_count = 0;
        // A fixed starting time: the update interval of a dynamic grid and the time-based seed
        // both work from host.realtime, and tests move it by hand.
        host.realtime = 1;
        Look(32, 128, 64);
        Set("r_shadow_bouncegrid", "1");
        // Both photon limits start at 3000 to bound the tracing work. Tests that check photon
        // counts set their own limit over this one.
        Set("r_shadow_bouncegrid_static_maxphotons", "3000");
        Set("r_shadow_bouncegrid_dynamic_maxphotons", "3000");
    }
    // Undoes SetUp roughly backwards. Lights and world pointers are cleared before Mod_Shutdown,
    // so nothing in the scene still refers to the map, and r_shadow is written back only after the
    // modules that use it have shut down.
    void TearDown() override
    {
        // The reset goes to the default string, not to the value held before the test, so a
        // setting made elsewhere before SetUp does not survive if a test changed it.
        for (const std::string &name : changed)
            if (cvar_t *v = Cvar_FindVar(name.c_str()))
                Cvar_SetQuick(v, v->defstring);
        R_Shadow_ClearWorldLights();
        r_scene.world_model = nullptr;
        r_scene.light_count = 0;
        cl.worldmodel = nullptr;
        Mod_Shutdown();                    // its mesh buffers go before the backend stops
        R_Modules_Shutdown();
        game.reset();
        VXSOFTRAST_Shutdown();
        r_main_mempool = nullptr;
        r_shadow = savedshadow;
        GLContextTest::TearDown();
    }
    // The assertion ends only this helper when the name is unknown: the test is marked failed but
    // runs on. The name is recorded after a successful change, so TearDown looks up only variables
    // that exist.
    void Set(const char *name, const char *value)
    {
        cvar_t *v = Cvar_FindVar(name);
        ASSERT_NE(v, nullptr) << name;
        Cvar_SetQuick(v, value);
        changed.push_back(name);
    }
    // Points the view along +x from the given place. Tangents of 1 give 45 degrees to each side,
    // and the eye is read back from the matrix so the two agree. The frustum is built last because
    // it depends on the fields set before it.
    static void Look(float x, float y, float z)
    {
        render_view_t &v = r_refdef.view;
        v.tan_half_fov_x = v.tan_half_fov_y = 1;
        v.perspective = 1;
        Mat4_CreateFromOriginAnglesScale(&v.camera_matrix, x, y, z, 0, 0, 0, 1);
        Mat4_GetOrigin(&v.camera_matrix, v.eye);
        R_View_BuildFrustum(nullptr);
    }
    // Makes a grey light: red is used for all three channels, so the colour's length is sqrt(3) x
    // red. The 0, 1, 1 before the null are the three scales that add up to 2 in the photon count
    // expected by the budget test. Lights stay listed until TearDown clears them.
    static world_light_t *AddLight(float x, float y, float z, float radius, float red = 1, int style = 0)
    {
        const float origin[3] = {x, y, z}, angles[3] = {}, color[3] = {red, red, red};
        return R_Shadow_NewWorldLight(origin, angles, color, style, 1, radius, 0, 0.25f, 0, 1, 1, nullptr,
                                      LIGHTFLAG_NORMALMODE | LIGHTFLAG_REALTIMEMODE);
    }
    // Runs one update; true when it computed (shot any light).
    static bool Update()
    {
        // The counters are cleared first because the result is read from one of them. They
        // therefore describe the latest call alone, and an update that found nothing to shoot also
        // returns false.
        std::fill(std::begin(r_refdef.counters), std::end(r_refdef.counters), 0);
        R_BounceGrid_Update();
        return r_refdef.counters[R_COUNTER_BOUNCEGRID_LIGHTS] > 0;
    }
    // A dynamic grid keeps its buffers between updates, so tests can read them.
    void Dynamic()
    {
        Set("r_shadow_bouncegrid_static", "0");
        Set("r_shadow_bouncegrid_dynamic_culllightpaths", "0");
        Set("r_shadow_bouncegrid_rng_seed", "-1");   // full traces, not the frame's cache
    }
    // Index of a cell's first float, with bands outermost, then z, y and x, four values to a cell.
    // In a 5 x 4 x 3 grid, band 1 at (2, 1, 1) gives ((1 x 3 + 1) x 4 + 1) x 5 + 2 = 87, so float
    // 348. It reads the current resolution, so an index taken before an update may not fit
    // afterwards.
    static std::size_t Cell(int band, int x, int y, int z)
    {
        const bouncegrid_state_t &g = Grid();
        return (((std::size_t(band) * g.resolution[2] + z) * g.resolution[1] + y) * g.resolution[0] + x) * 4;
    }
    // The texture's texels as the device holds them.
    static std::vector<unsigned char> ReadTexture(int bytespertexel)
    {
        const bouncegrid_state_t &g = Grid();
        // The caller's texel size must match floatcolors: 4 bytes for 0, 8 for 1 and 16 for 2. The
        // device writes the whole image whatever the vector's length. numpixels already counts the
        // cells of every band.
        std::vector<unsigned char> out(std::size_t(g.numpixels) * bytespertexel);
        static constexpr GLenum formats[3] = {GL_BGRA, GL_RGBA, GL_RGBA};
        static constexpr GLenum types[3] = {GL_UNSIGNED_BYTE, GL_HALF_FLOAT, GL_FLOAT};
        const int f = g.settings.floatcolors;
        gl_entry.glBindTexture(GL_TEXTURE_3D, g.texture->texnum);
        // Tightly packed rows, so that the image fills exactly numpixels x bytespertexel bytes and
        // can be compared with memcmp.
        gl_entry.glPixelStorei(GL_PACK_ALIGNMENT, 1);
        gl_entry.glGetTexImage(GL_TEXTURE_3D, 0, formats[f], types[f], out.data());
        return out;
    }
};

// Changes pile up from row to row, since nothing is reset in between, so each row must differ from
// the state the rows above left. The row that turns the static grid off stands before the rows
// naming dynamic settings.
TEST_F(BounceGrid, EverySettingRecomputesOnceAndAnUnchangedCallDoesNot)
{
    AddLight(128, 128, 64, 200);
    const struct {
        bool dynamic;
        const char *name, *value;
    } cases[] = {
        {false, "r_shadow_bouncegrid_bounceanglediffuse", "1"},
        {false, "r_shadow_bouncegrid_static_directionalshading", "0"},
        {false, "r_shadow_bouncegrid_includedirectlighting", "1"},
        {false, "r_shadow_bouncegrid_blur", "1"},
        {false, "r_shadow_bouncegrid_normalizevectors", "0"},
        {false, "r_shadow_bouncegrid_floatcolors", "2"},
        {false, "r_shadow_bouncegrid_static_lightradiusscale", "1.5"},
        {false, "r_shadow_bouncegrid_static_maxbounce", "3"},
        {false, "r_shadow_bouncegrid_lightpathsize_initial", "1"},
        {false, "r_shadow_bouncegrid_lightpathsize_conespread", "0.03"},
        {false, "r_shadow_bouncegrid_particlebounceintensity", "1"},
        {false, "r_shadow_bouncegrid_particleintensity", "0.5"},
        {false, "r_shadow_bouncegrid_static_maxphotons", "2000"},
        {false, "r_shadow_bouncegrid_static_quality", "8"},
        {false, "r_shadow_bouncegrid_static_spacing", "32"},
        {false, "r_shadow_bouncegrid_rng_type", "1"},
        {false, "r_shadow_bouncegrid_rng_seed", "5"},
        {false, "r_shadow_bouncegrid_static_bounceminimumintensity", "0.02"},
        {true, "r_shadow_bouncegrid_static", "0"},
        {true, "r_shadow_bouncegrid_dynamic_dlightparticlemultiplier", "2"},
        {true, "r_shadow_bouncegrid_dynamic_hitmodels", "1"},
    };
    ASSERT_TRUE(Update());
    EXPECT_NE(Grid().texture, nullptr);
    EXPECT_FALSE(Update());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A dynamic grid also recomputes when its interval has passed. The huge interval rules
        // that out, so the second Update below can return false and the first one answers to the
        // setting alone.
        if (c.dynamic)
            Set("r_shadow_bouncegrid_dynamic_updateinterval", "1000000");
        Set(c.name, c.value);
        EXPECT_TRUE(Update());
        EXPECT_FALSE(Update());
        EXPECT_NE(Grid().texture, nullptr);
    }
    // Field 4 also follows r_shadow_bouncegrid 2.
    Set("r_shadow_bouncegrid_includedirectlighting", "0");
    EXPECT_TRUE(Update());
    // Direct lighting was switched off just above so that mode 2 has something to change. Had it
    // still been on, the field would have kept its value.
    Set("r_shadow_bouncegrid", "2");
    EXPECT_TRUE(Update());
    EXPECT_FALSE(Update());
}

// Each row names one field through a member pointer and leaves the other pointer null. The energy
// per photon is spacing squared over quality: a spacing of 2000 is held to 1024 there, giving 1024
// x 1024 / 16 = 65536, and a quality that is not a number counts as 0.0001.
TEST_F(BounceGrid, SettingsClampAsDocumented)
{
    AddLight(128, 128, 64, 200);
    const struct {
        const char *name, *value;
        int bouncegrid_settings_t::*ifield;
        float bouncegrid_settings_t::*ffield;
        double expected;
    } cases[] = {
        {"r_shadow_bouncegrid_static_maxphotons", "0", &bouncegrid_settings_t::maxphotons, nullptr, 1},
        {"r_shadow_bouncegrid_static_maxbounce", "20", &bouncegrid_settings_t::maxbounce, nullptr, 16},
        {"r_shadow_bouncegrid_floatcolors", "5", &bouncegrid_settings_t::floatcolors, nullptr, 2},
        {"r_shadow_bouncegrid_static_spacing", "2000", nullptr, &bouncegrid_settings_t::energyperphoton,
         1024.0 * 1024 / 16},
        {"r_shadow_bouncegrid_static_quality", "nan", nullptr, &bouncegrid_settings_t::energyperphoton,
         double(64.0f * 64.0f / 0.0001f)},
        {"r_shadow_bouncegrid_lightpathsize_initial", "nan", nullptr, &bouncegrid_settings_t::lightpathsize_initial,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        Set(c.name, c.value);
        Update();
        const bouncegrid_settings_t &s = Grid().settings;
        EXPECT_EQ(c.ifield ? double(s.*c.ifield) : double(s.*c.ffield), c.expected);
        // Each row is undone before the next, because the expected energies rely on the default
        // spacing of 64 and quality of 16. The first row thereby leaves the photon limit at its
        // default, not at the fixture's 3000.
        cvar_t *v = Cvar_FindVar(c.name);
        Cvar_SetQuick(v, v->defstring);
    }
    // The same 2000 is held to two different limits: 1024 where the energy per photon is worked
    // out, as above, and 512 for the cell size checked here.
    Set("r_shadow_bouncegrid_static_spacing", "2000");
    Update();
    EXPECT_EQ(Grid().settings.spacing[0], 512);
    EXPECT_EQ(Grid().spacing[2], 512);
}

// A light with a nonzero style cannot by itself call for a static grid, in mode 1 or 2. With an
// unstyled light present, mode 2 lets the styled one shoot and mode 1 leaves it at 0 photons.
TEST_F(BounceGrid, StyledLightsDoNotMakeAStaticGridWanted)
{
    world_light_t *styled = AddLight(128, 128, 64, 200, 1, 1);
    Update();
    EXPECT_EQ(Grid().texture, nullptr);
    Set("r_shadow_bouncegrid", "2");
    Update();
    EXPECT_EQ(Grid().texture, nullptr);
    // Once another light makes it wanted, the styled one shoots too.
    AddLight(64, 64, 64, 100);
    ASSERT_TRUE(Update());
    EXPECT_GT(styled->rtlight.bouncegrid_photons, 0);
    Set("r_shadow_bouncegrid", "1");
    ASSERT_TRUE(Update());
    EXPECT_EQ(styled->rtlight.bouncegrid_photons, 0);
    // A style whose value is 0 emits nothing and keeps its bookkeeping zero.
    Set("r_shadow_bouncegrid", "2");
    // The brightness changes before the update that the return to mode 2 brings about, so that
    // update sees 0. It goes back to 1 before the checks, which read only what the update stored
    // in the light.
    r_scene.style_brightness[1] = 0;
    ASSERT_TRUE(Update());
    r_scene.style_brightness[1] = 1;
    EXPECT_EQ(styled->rtlight.bouncegrid_photons, 0);
    EXPECT_EQ(styled->rtlight.bouncegrid_traces, 0);
    EXPECT_EQ(styled->rtlight.bouncegrid_photoncolor[0], 0);
}

// Lights that want more photons than the limit are all scaled down by the same factor and their
// photon colours scaled up by it, so the light sent out stays the same. The first limit of 250000
// is far above the need and gives the unscaled figures.
TEST_F(BounceGrid, TheBudgetDividesCountsAndMultipliesColours)
{
    world_light_t *a = AddLight(64, 64, 64, 100);
    world_light_t *b = AddLight(192, 192, 64, 100);
    Set("r_shadow_bouncegrid_static_maxphotons", "250000");
    ASSERT_TRUE(Update());
    const float counts[2] = {a->rtlight.bouncegrid_photons, b->rtlight.bouncegrid_photons};
    const float colour = a->rtlight.bouncegrid_photoncolor[0];
    const double total = double(counts[0]) + counts[1];
    // Expected count from the arithmetic: |c| x (0 + 1 + 1) x r^2 / (64^2 / 16).
    EXPECT_NEAR(counts[0], std::sqrt(3.0) * 2 * 100 * 100 / 256, 0.01);
    // Each light wants sqrt(3) x 2 x 10000 / 256, about 135.3 photons, or 270.6 together, so the
    // new limit is 90 and each light gets about 45. Rounding to a whole limit makes the ratio
    // 3.007 instead of 3, which the 0.02 tolerance below allows for.
    const int third = int(std::lround(total / 3));
    Set("r_shadow_bouncegrid_static_maxphotons", std::to_string(third).c_str());
    ASSERT_TRUE(Update());
    EXPECT_NEAR(a->rtlight.bouncegrid_photons, counts[0] * third / total, 0.01);
    EXPECT_NEAR(b->rtlight.bouncegrid_photons, counts[1] * third / total, 0.01);
    EXPECT_NEAR(a->rtlight.bouncegrid_photoncolor[0], colour * total / third, colour * 1e-5);
    EXPECT_NEAR(total / third, 3, 0.02);
    // Photons are rounded down light by light, not on the sum: two lights of 44.6 would shoot 88,
    // not 89.
    EXPECT_EQ(r_refdef.counters[R_COUNTER_BOUNCEGRID_PARTICLES],
              int(std::floor(a->rtlight.bouncegrid_photons)) + int(std::floor(b->rtlight.bouncegrid_photons)));
}

// When direct light is excluded, a photon leaves no path before its first bounce, so a bounce
// limit of 0 yields an empty list. The lights still count as shot, and the texture is still made
// from a grid of zeros.
TEST_F(BounceGrid, NoBounceWithoutDirectLightLeavesAZeroGridAndATexture)
{
    AddLight(128, 128, 64, 200);
    Dynamic();
    Set("r_shadow_bouncegrid_dynamic_maxbounce", "0");
    ASSERT_TRUE(Update());
    ASSERT_NE(Grid().texture, nullptr);
    EXPECT_EQ(Grid().numlightpaths, 0);
    const bouncegrid_state_t &g = Grid();
    EXPECT_TRUE(std::all_of(g.highpixels, g.highpixels + std::size_t(g.numpixels) * 4, [](float v) { return v == 0; }));
    EXPECT_EQ(r_refdef.counters[R_COUNTER_BOUNCEGRID_BOUNCES], 0);
}

// Without power-of-two limits the sizes are 96 + 4, 33 + 4 and 1 + 4 cells; with them, 100, 37 and
// 5 grow to 128, 64 and 8. The lower corner is two cells below the lights, 0 - 8 and 62 - 8, and
// is the same in both cases, so the added cells lie on the upper side.
TEST_F(BounceGrid, PlacementFollowsTheLightsAndPowersOfTwo)
{
    // Two tiny lights bound 0..384 x 0..132 x 62..66: 96 x 33 x 1 cells of 4, plus two on each side.
    AddLight(2, 2, 64, 2);
    AddLight(382, 130, 64, 2);
    Set("r_shadow_bouncegrid_static_spacing", "4");
    for (int npot : {1, 0}) {
        SCOPED_TRACE(npot);
        vid.support.arb_texture_non_power_of_two = npot;
        // The device flag is not among the compared settings, so changing it alone would leave the
        // old grid in place. Switching the quality between 16 and 15 forces the second
        // computation.
        Set("r_shadow_bouncegrid_static_quality", npot ? "16" : "15");   // a change of settings
        Update();
        const int *n = Grid().resolution;
        const int expected[2][3] = {{128, 64, 8}, {100, 37, 5}};
        EXPECT_EQ(n[0], expected[npot][0]);
        EXPECT_EQ(n[1], expected[npot][1]);
        EXPECT_EQ(n[2], expected[npot][2]);
        EXPECT_EQ(Grid().mins[0], -8);
        EXPECT_EQ(Grid().mins[2], 54);
        EXPECT_EQ(Grid().size[0], 4.0f * n[0]);
        ASSERT_NE(Grid().texture, nullptr);
    }
}

TEST_F(BounceGrid, TheMatrixMapsTheGridBoxOntoTheUnitCube)
{
    AddLight(128, 128, 64, 100);
    ASSERT_TRUE(Update());
    const bouncegrid_state_t &g = Grid();
    for (const float *p : {g.mins, g.maxs}) {
        // This compares addresses, not coordinates: it tells which of the two corners the loop is
        // at, so mins must land on 0 and maxs on 1 along each axis.
        const float t = p == g.mins ? 0.0f : 1.0f;
        float out[3];
        Mat4_TransformPoint(&g.matrix, p, out);
        for (float v : out)
            EXPECT_NEAR(v, t, 1e-5);
    }
}

// Moving the clock from 1 to 1000 stays far short of an interval of 1000000, so the grid is kept.
// With an interval of 0 the grid is due at every call, even when the clock stands still.
TEST_F(BounceGrid, ADynamicGridWithALongIntervalIsKept)
{
    AddLight(128, 128, 64, 200);
    Dynamic();
    Set("r_shadow_bouncegrid_dynamic_updateinterval", "1000000");
    EXPECT_TRUE(Update());
    host.realtime = 1000;
    EXPECT_FALSE(Update());
    Set("r_shadow_bouncegrid_dynamic_updateinterval", "0");
    EXPECT_TRUE(Update());
    EXPECT_TRUE(Update());
}

// The eye at x = 240 looks along +x. The near light reaches from 100 to 300 and so crosses into
// view, while the other ends at 70. A light that is culled must take no share of the budget, so
// the visible one gets the full 4 photons.
TEST_F(BounceGrid, ACulledLightIsLeftOutAndTheBudgetStillApplies)
{
    Look(240, 128, 64);
    world_light_t *seen = AddLight(200, 128, 64, 100);
    world_light_t *hidden = AddLight(40, 128, 64, 30);       // wholly behind the eye
    Dynamic();
    Set("r_shadow_bouncegrid_dynamic_maxphotons", "250000");
    ASSERT_TRUE(Update());
    EXPECT_EQ(hidden->rtlight.bouncegrid_photons, 0);
    EXPECT_EQ(hidden->rtlight.bouncegrid_traces, 0);
    const float full = seen->rtlight.bouncegrid_photons;
    // The visible light must want more than 4 photons, or the limit set next would not bite and
    // the exact count of 4 would prove nothing.
    ASSERT_GT(full, 4);
    Set("r_shadow_bouncegrid_dynamic_maxphotons", "4");
    ASSERT_TRUE(Update());
    EXPECT_EQ(r_refdef.counters[R_COUNTER_BOUNCEGRID_LIGHTS], 1);
    EXPECT_NEAR(seen->rtlight.bouncegrid_photons, 4, 1e-4);
    EXPECT_EQ(hidden->rtlight.bouncegrid_photons, 0);
    // Seen from further back it shoots as well.
    Look(20, 128, 64);
    // Now both lights share the 4 photons by radius squared, so the small one gets about 4 x 900 /
    // 10900 = 0.33. That is below one whole photon, which is why the check asks for a positive
    // fraction and not for traces.
    ASSERT_TRUE(Update());
    EXPECT_GT(hidden->rtlight.bouncegrid_photons, 0);
    EXPECT_NEAR(seen->rtlight.bouncegrid_photons + hidden->rtlight.bouncegrid_photons, 4, 1e-4);
}

// Recomputes four rounds independently. Within a round, the shift takes the word before its
// constant is mixed in, while the multiplication takes it afterwards, and the third word becomes
// the next state. Products wrap modulo 2^32.
TEST_F(BounceGrid, TheThirtyTwoBitGeneratorFollowsItsArithmetic)
{
    std::uint32_t state = 12345, s = 12345;
    for (int round = 0; round < 4; ++round) {
        float v[3];
        R_BounceGrid_Random32Vector(&state, v);
        const std::uint32_t a = (s >> 13) ^ (s * 0xF104Bu), u1 = a ^ 0xDF5B3u;
        const std::uint32_t b = (a >> 13) ^ (u1 * 0xF104Bu), u2 = b ^ 0xDF5DCu;
        const std::uint32_t c = (b >> 13) ^ (u2 * 0xF104Bu), u3 = c ^ 0xDF5DCu;
        s = u3;
        EXPECT_EQ(state, u3);
        const std::uint32_t u[3] = {u1, u2, u3};
        // The half added to the word centres it in its step, so in double the result is never
        // exactly 0 or an end of the range. Rounding to float happens once, at the end, which is
        // what lets the test ask for equality.
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(v[k], float((u[k] + 0.5) / 4294967296.0 * 2 - 1));
    }
}

TEST_F(BounceGrid, SeededLightsRepeatTheirPhotonsAndTheTimeSeedDoesNot)
{
    AddLight(128, 128, 64, 200);
    Dynamic();
    Set("r_shadow_bouncegrid_includedirectlighting", "1");
    // Unsorted paths stay in the order they were shot, so comparing the lists also compares the
    // order of the photons.
    Set("r_shadow_bouncegrid_sortlightpaths", "0");
    // Flattens the start points into one list, so two updates with different numbers of paths
    // compare as unequal too.
    auto paths = [] {
        const bouncegrid_state_t &g = Grid();
        std::vector<float> out;
        for (int i = 0; i < g.numlightpaths; ++i)
            out.insert(out.end(), g.lightpaths[i].start, g.lightpaths[i].start + 3);
        return out;
    };
    for (const char *kind : {"0", "1"}) {
        SCOPED_TRACE(kind);
        Set("r_shadow_bouncegrid_rng_type", kind);
        // With seed 7, moving the clock from 1 to 2.5 must not alter the paths. With -1 the time
        // is the seed, so 2.5 and 3.5 must give different ones. Both generator types follow the
        // same rule.
        Set("r_shadow_bouncegrid_rng_seed", "7");
        host.realtime = 1;
        ASSERT_TRUE(Update());
        const std::vector<float> first = paths();
        host.realtime = 2.5;
        ASSERT_TRUE(Update());
        EXPECT_EQ(paths(), first);
        Set("r_shadow_bouncegrid_rng_seed", "-1");
        ASSERT_TRUE(Update());
        const std::vector<float> timed = paths();
        host.realtime = 3.5;
        ASSERT_TRUE(Update());
        EXPECT_NE(paths(), timed);
    }
}

// Checks the invariants the splatting relies on. A step moves exactly one cell along its longest
// axis, or nowhere for a path without length, and the vertical step is never negative, so a path
// climbs through the layers from its start.
TEST_F(BounceGrid, LightPathsStartLowStepOneCellAndWiden)
{
    AddLight(128, 128, 64, 200);
    Dynamic();
    Set("r_shadow_bouncegrid_includedirectlighting", "1");
    Set("r_shadow_bouncegrid_lightpathsize_initial", "0.75");
    Set("r_shadow_bouncegrid_lightpathsize_conespread", "0.25");
    Set("r_shadow_bouncegrid_dynamic_quality", "16");
    ASSERT_TRUE(Update());
    const bouncegrid_state_t &g = Grid();
    ASSERT_GT(g.numlightpaths, 100);
    int firstpieces = 0;
    for (int i = 0; i < g.numlightpaths; ++i) {
        const bouncegrid_lightpath_t &p = g.lightpaths[i];
        SCOPED_TRACE(i);
        if (i > 0)
            EXPECT_LE(g.lightpaths[i - 1].start[2], p.start[2]);   // sorted
        EXPECT_GE(p.step[2], 0);                                   // the lower end first
        const float largest = std::max({std::fabs(p.step[0]), std::fabs(p.step[1]), std::fabs(p.step[2])});
        EXPECT_TRUE(largest == 0 || std::fabs(largest - 1) < 1e-6f);
        EXPECT_GE(p.steps, 0);
        EXPECT_LE(p.steps, 1024);
        EXPECT_EQ(p.widthgrowth, 0.25f);
        EXPECT_GE(p.width, 0.75f);
        // Exact comparison works because 0.75 and 0.25 have exact binary forms. A piece that
        // starts after a photon has already travelled is wider, so a width of exactly 0.75 marks
        // the piece that left the light.
        firstpieces += p.width == 0.75f;
        EXPECT_NEAR(p.intensity, std::sqrt(p.color[0] * p.color[0] + p.color[1] * p.color[1] + p.color[2] * p.color[2]),
                    1e-6);
        const float dl = std::sqrt(p.direction[0] * p.direction[0] + p.direction[1] * p.direction[1] +
                                   p.direction[2] * p.direction[2]);
        EXPECT_TRUE(dl == 0 || std::fabs(dl - 1) < 1e-5f);
    }
    EXPECT_EQ(firstpieces, r_refdef.counters[R_COUNTER_BOUNCEGRID_PARTICLES]);   // one per photon, from the light
}

// The grid a list of paths makes, summed cone by cone in double.
std::vector<double> BruteForceSplat(const bouncegrid_state_t &g)
{
    std::vector<double> out(std::size_t(g.numpixels) * 4);
    const int *n = g.resolution;
    for (int i = 0; i < g.numlightpaths; ++i) {
        const bouncegrid_lightpath_t &p = g.lightpaths[i];
        double pos[3] = {p.start[0], p.start[1], p.start[2]};
        // The width grows by one cell over the path's own, and the loop below caps it at 7 cells.
        // With a growth of 0.5, a width of 6.8 is followed by 7.3, which is used as 7.
        double r = p.width + 1.0;
        for (int s = 0; s < p.steps; ++s) {
            const double rr = std::min(7.0, r);
            // The outermost layer of cells on each side is skipped and stays 0, the same dark
            // border the encodings keep.
            for (int z = 1; z < n[2] - 1; ++z)
                for (int y = 1; y < n[1] - 1; ++y)
                    for (int x = 1; x < n[0] - 1; ++x) {
                        // A cell takes part if it overlaps a cube of side rr around the position.
                        // At 10.5 with rr = 3 the cube spans 9 to 12, so cells 9, 10 and 11 are
                        // in. The distance is then measured from the cell's centre.
                        const int c[3] = {x, y, z};
                        bool inside = true;
                        for (int k = 0; k < 3; ++k)
                            inside &= c[k] + 1 > pos[k] - rr / 2 && c[k] < pos[k] + rr / 2;
                        const double d = std::sqrt((x + 0.5 - pos[0]) * (x + 0.5 - pos[0]) +
                                                   (y + 0.5 - pos[1]) * (y + 0.5 - pos[1]) +
                                                   (z + 0.5 - pos[2]) * (z + 0.5 - pos[2]));
                        if (!inside || rr - d <= 0)
                            continue;
                        const std::size_t at = ((std::size_t(z) * n[1] + y) * n[0] + x) * 4;
                        // The weight is 1 / rr near the middle and falls off over the last cell:
                        // with rr = 3, a distance of 0.5 gives 1/3 and 2.5 gives 0.5/3. The fourth
                        // value is left at 0, so the comparison expects 0 there as well.
                        for (int k = 0; k < 3; ++k)
                            out[at + k] += p.color[k] * std::min(1.0, rr - d) / rr;
                    }
            for (int k = 0; k < 3; ++k)
                pos[k] += p.step[k];
            r = rr + p.widthgrowth;
        }
    }
    return out;
}

// Directional shading is off so that the grid has a single band, the only one the reference fills.
// The limit of 40 photons matters for time, as the reference visits every inner cell at each step
// of each path.
TEST_F(BounceGrid, SplattingMatchesABruteForceConeSum)
{
    AddLight(128, 128, 64, 200);
    Dynamic();
    Set("r_shadow_bouncegrid_dynamic_directionalshading", "0");
    Set("r_shadow_bouncegrid_includedirectlighting", "1");
    Set("r_shadow_bouncegrid_dynamic_maxphotons", "40");
    Set("r_shadow_bouncegrid_dynamic_spacing", "16");
    Set("r_shadow_bouncegrid_lightpathsize_conespread", "0.5");
    Set("r_shadow_bouncegrid_floatcolors", "2");
    ASSERT_TRUE(Update());
    const bouncegrid_state_t &g = Grid();
    ASSERT_GT(g.numlightpaths, 0);
    const std::vector<double> expected = BruteForceSplat(g);
    double largest = 0, peak = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        largest = std::max(largest, std::fabs(expected[i] - g.highpixels[i]));
        peak = std::max(peak, expected[i]);
    }
    // A peak above 0 shows that light really was splatted, since two empty grids would match as
    // well. The tolerance grows with the peak but does not fall below 1e-5.
    EXPECT_GT(peak, 0);
    EXPECT_LT(largest, 1e-5 * std::max(1.0, peak));
    // The float texture holds the same floats.
    const std::vector<unsigned char> texels = ReadTexture(16);
    EXPECT_EQ(std::memcmp(texels.data(), g.highpixels, texels.size()), 0);
}

TEST_F(BounceGrid, BlurIsTheMeanOfThreeAlongTheAxis)
{
    bouncegrid_state_t &g = Grid();
    // The blur takes its dimensions from the shared state, so the test puts a small made-up grid
    // there and copies the real one back at the end. No update may run in between.
    const bouncegrid_state_t saved = g;
    g.resolution[0] = 5, g.resolution[1] = 4, g.resolution[2] = 3;
    g.pixelbands = 2;
    g.pixelsperband = 5 * 4 * 3;
    const std::size_t count = std::size_t(g.pixelsperband) * g.pixelbands * 4;
    std::vector<float> source(count), dest(count, -1);
    for (std::size_t i = 0; i < count; ++i)
        source[i] = float((i * 37) % 101) / 7;
    // Distances in floats, not cells, to the next cell along x, y and z: 4, 20 and 80 for a grid
    // of 5 x 4 x 3.
    const int offsets[3] = {4, 5 * 4, 5 * 4 * 4};
    for (int offset : offsets) {
        SCOPED_TRACE(offset);
        // The source holds no negative value, so no mean can come out as -1. A cell still at -1
        // was therefore not written, which is what the border must show.
        std::fill(dest.begin(), dest.end(), -1.0f);
        R_BounceGrid_BlurAxis(source.data(), dest.data(), offset);
        for (int b = 0; b < 2; ++b)
            for (int z = 0; z < 3; ++z)
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 5; ++x)
                        for (int k = 0; k < 4; ++k) {
                            const std::size_t at = Cell(b, x, y, z) + k;
                            const bool border = x == 0 || x == 4 || y == 0 || y == 3 || z == 0 || z == 2;
                            if (border) {
                                EXPECT_EQ(dest[at], -1.0f);
                                continue;
                            }
                            const float sum = source[at - offset] + source[at] + source[at + offset];
                            // The sum is taken in float from the lower to the upper neighbour,
                            // then multiplied in double by a third and rounded once. Another order
                            // or a division by 3 could differ in the last bit and break the
                            // equality.
                            EXPECT_EQ(dest[at], float(sum * (1.0 / 3.0)));
                        }
    }
    g = saved;
}

// The rule subtracts 0x38000000 from the float's bits and shifts right by 13. For 1.0, 0x3F800000
// becomes 0x07800000 and then 0x3C00. The low bits are cut off, not rounded, so 65535 gives the
// same result as 65504. Negative numbers and NaN become 0, and large values stop at 0x7BFF, the
// largest finite half.
TEST_F(BounceGrid, HalfFloatsFollowTheBitRuleAndSaturate)
{
    const struct {
        float in;
        std::uint16_t out;
    } cases[] = {
        {1.0f, 0x3C00},
        {0.5f, 0x3800},
        {2.0f, 0x4000},
        {65504.0f, 0x7BFF},
        {65535.0f, 0x7BFF},
        {65536.0f, 0x7BFF},                        // would be infinity
        {131072.0f, 0x7BFF},                       // would wrap into the sign bit
        {1e30f, 0x7BFF},
        {std::numeric_limits<float>::infinity(), 0x7BFF},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::bit_cast<float>(0x38000000u), 0},    // 2^-15: the rule's floor
        {std::bit_cast<float>(0x38002000u), 1},
        {1e-10f, 0},
        {-1.0f, 0},
        {0.0f, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(R_BounceGrid_HalfFromFloat(c.in), c.out);
    }
}

// Rebuilds the encoded values from the float pixels for both compact formats, and checks first
// that the device holds the same bytes as the encoded buffer. The grid must be dynamic, or neither
// buffer would outlive the update.
TEST_F(BounceGrid, EncodingsKeepTheBorderDarkAndTheTextureHoldsThem)
{
    AddLight(128, 128, 64, 200);
    Dynamic();
    Set("r_shadow_bouncegrid_dynamic_directionalshading", "1");
    Set("r_shadow_bouncegrid_includedirectlighting", "1");
    for (const char *format : {"0", "1"}) {
        SCOPED_TRACE(format);
        Set("r_shadow_bouncegrid_floatcolors", format);
        ASSERT_TRUE(Update());
        const bouncegrid_state_t &g = Grid();
        ASSERT_EQ(g.pixelbands, 8);
        const bool bytes = format[0] == '0';
        const std::vector<unsigned char> texels = ReadTexture(bytes ? 4 : 8);
        const unsigned char *encoded = bytes ? g.u8pixels : reinterpret_cast<const unsigned char *>(g.fp16pixels);
        ASSERT_NE(encoded, nullptr);
        EXPECT_EQ(std::memcmp(texels.data(), encoded, texels.size()), 0);
        int lit = 0;
        for (int z = 0; z < g.resolution[2]; ++z)
            for (int y = 0; y < g.resolution[1]; ++y)
                for (int x = 0; x < g.resolution[0]; ++x) {
                    const bool border = x == 0 || y == 0 || z == 0 || x == g.resolution[0] - 1 ||
                                        y == g.resolution[1] - 1 || z == g.resolution[2] - 1;
                    const float *c0 = g.highpixels + Cell(0, x, y, z);
                    // The first band decides for the whole cell: if its three colours are 0, the
                    // other seven bands are written as dark too, whatever their floats hold.
                    const bool dark = border || (c0[0] == 0 && c0[1] == 0 && c0[2] == 0);
                    lit += !dark;
                    for (int b = 0; b < 8; ++b) {
                        const std::size_t at = Cell(b, x, y, z);
                        const float *v = g.highpixels + at;
                        for (int k = 0; k < 4; ++k) {
                            if (bytes) {
                                // Bytes are stored blue first, matching the GL_BGRA that
                                // ReadTexture asks for, so byte 0 comes from component 2.
                                static constexpr int order[4] = {2, 1, 0, 3};
                                const float f = v[order[k]] * 256;
                                // A value is scaled by 256 and cut to an integer, so 0.5 gives 128
                                // and 1.0 gives 256, held to 255. A dark cell has 0x80 in band 1,
                                // the byte that 0.5 encodes to, and 0 in the other bands.
                                const int want = dark ? (b == 1 ? 0x80 : 0) : std::clamp(int(f), 0, 255);
                                ASSERT_EQ(g.u8pixels[at + k], want) << x << " " << y << " " << z << " band " << b;
                            } else {
                                const std::int32_t bits = std::bit_cast<std::int32_t>(v[k]);
                                const int want = dark || bits < 0x38000000 ? 0 : ((bits - 0x38000000) >> 13) & 0xFFFF;
                                ASSERT_EQ(g.fp16pixels[at + k], want) << x << " " << y << " " << z << " band " << b;
                            }
                        }
                    }
                }
        // Without at least one lit cell, the loops above would have checked nothing but the values
        // for dark cells.
        EXPECT_GT(lit, 0);
    }
}

// Each bad light spoils a different input: the colour, the position with its bounding box, and the
// radius. The values are put in after creation, so the lights start out well formed. One such
// light must not spoil the shared bounds or the good light's photon count, for a static or a
// dynamic grid.
TEST_F(BounceGrid, NonFiniteLightsAreLeftOut)
{
    world_light_t *good = AddLight(128, 128, 64, 200);
    world_light_t *bad[3] = {AddLight(64, 64, 64, 100), AddLight(64, 64, 64, 100), AddLight(64, 64, 64, 100)};
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    bad[0]->rtlight.color[1] = nan;
    bad[1]->rtlight.shadoworigin[0] = inf;
    bad[1]->rtlight.cullmins[0] = -inf;
    bad[2]->rtlight.radius = inf;
    for (const char *mode : {"1", "0"}) {
        SCOPED_TRACE(mode);
        Set("r_shadow_bouncegrid_static", mode);
        ASSERT_TRUE(Update());
        EXPECT_EQ(r_refdef.counters[R_COUNTER_BOUNCEGRID_LIGHTS], 1);
        EXPECT_TRUE(std::isfinite(good->rtlight.bouncegrid_photons));
        EXPECT_GT(good->rtlight.bouncegrid_photons, 0);
        for (world_light_t *l : bad)
            EXPECT_EQ(l->rtlight.bouncegrid_photons, 0);
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(std::isfinite(Grid().mins[k]));
            // Four is the least a grid can have along an axis, from the two extra cells on each
            // side.
            EXPECT_GE(Grid().resolution[k], 4);
        }
    }
}

// The light's box and the world's are both stretched to 1e30 either way, so neither keeps the grid
// small. The cell count this would need is far beyond an int, and the result must still be the
// device limit of 16 on each axis.
TEST_F(BounceGrid, AHugeWorldBoxIsLimitedToTheTextureSize)
{
    AddLight(128, 128, 64, 200);
    world_light_t *wide = AddLight(0, 0, 0, 1);
    for (int k = 0; k < 3; ++k)
        wide->rtlight.cullmins[k] = -1e30f, wide->rtlight.cullmaxs[k] = 1e30f;
    model_t *world = r_scene.world_model;
    float saved[2][3];
    std::copy(world->normalmins, world->normalmins + 3, saved[0]);
    std::copy(world->normalmaxs, world->normalmaxs + 3, saved[1]);
    std::fill(world->normalmins, world->normalmins + 3, -1e30f);
    std::fill(world->normalmaxs, world->normalmaxs + 3, 1e30f);
    Set("r_shadow_bouncegrid_static_spacing", "1024");
    Set("r_shadow_bouncegrid_static_directionalshading", "0");   // eight bands would pass the depth limit
    vid.maxtexturesize_3d = 16;
    Update();
    // The map's own box goes back right after the update and before the checks, which need only
    // the finished grid.
    std::copy(saved[0], saved[0] + 3, world->normalmins);
    std::copy(saved[1], saved[1] + 3, world->normalmaxs);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(Grid().resolution[k], 16);
    EXPECT_NE(Grid().texture, nullptr);
}

// Guards the whole chain from tracing to encoding with one number, using a fixed seed and the byte
// format. A deliberate change to any step that alters the texels needs a new expected hash here.
TEST_F(BounceGrid, AStaticUpdateIsPinned)
{
    AddLight(128, 128, 64, 200);
    AddLight(400, 64, 32, 150, 0.5f);
    Set("r_shadow_bouncegrid_floatcolors", "0");
    Set("r_shadow_bouncegrid_rng_seed", "3");
    ASSERT_TRUE(Update());
    EXPECT_EQ(Grid().highpixels, nullptr);       // static buffers go right after the upload
    const std::vector<unsigned char> texels = ReadTexture(4);
    std::uint64_t hash = 14695981039346656037ull;
    // Each byte is mixed in by xor and then a multiplication by an odd number, wrapping at 64
    // bits. Both steps can be reversed, so changing a single texel byte always changes the hash.
    for (unsigned char b : texels)
        hash = (hash ^ b) * 1099511628211ull;
    const int *n = Grid().resolution;
    EXPECT_EQ(n[0] * n[1] * n[2] * Grid().pixelbands, Grid().numpixels);
    EXPECT_EQ(hash, 11129672582141604469ull);
}

TEST_F(BounceGrid, SeededSweepsOfSettingsStayFinite)
{
    AddLight(128, 128, 64, 200);
    AddLight(400, 128, 64, 150);
    const char *names[] = {"r_shadow_bouncegrid_static", "r_shadow_bouncegrid_bounceanglediffuse",
                           "r_shadow_bouncegrid_blur", "r_shadow_bouncegrid_floatcolors",
                           "r_shadow_bouncegrid_dynamic_directionalshading", "r_shadow_bouncegrid_rng_type",
                           "r_shadow_bouncegrid_normalizevectors", "r_shadow_bouncegrid_includedirectlighting"};
    const char *values[][4] = {{"0", "1"}, {"0", "1"}, {"0", "1"}, {"0", "1", "2"}, {"0", "1"}, {"0", "1"},
                               {"0", "1"}, {"0", "1"}};
    // How many entries of each row are filled in. The rows are padded with null pointers to four,
    // so drawing an index past this count would pass a null value to Set.
    const int counts[] = {2, 2, 2, 3, 2, 2, 2, 2};
    Set("r_shadow_bouncegrid_dynamic_culllightpaths", "0");
    Set("r_shadow_bouncegrid_static_maxphotons", "300");
    Set("r_shadow_bouncegrid_dynamic_maxphotons", "300");
    std::uint32_t rng = 99;
    for (int round = 0; round < 24; ++round) {
        for (int i = 0; i < 8; ++i) {
            // The fixed start of 99 makes the same 24 combinations come up on each run. The draw
            // uses the upper bits because the low bits of such a generator repeat after very few
            // steps.
            rng = rng * 1664525u + 1013904223u;
            Set(names[i], values[i][(rng >> 16) % counts[i]]);
        }
        // The result is ignored because a round may draw the settings already in force, and a
        // static grid is then rightly kept. The texture must exist in either case.
        Update();
        ASSERT_NE(Grid().texture, nullptr) << round;
        for (int k = 0; k < 3; ++k)
            ASSERT_TRUE(std::isfinite(Grid().mins[k]));
    }
}

}  // namespace

namespace {

// Neither the light nor a setting changes here, so what makes the next update compute is the
// missing texture. The last call shows that the grid settles again once it has been rebuilt.
TEST_F(BounceGrid, RenewedShadowTexturesMakeTheGridAnew)
{
    AddLight(128, 128, 64, 200);
    ASSERT_TRUE(Update());
    R_Shadow_BuildTextures();                    // frees the pool the texture lived in
    EXPECT_EQ(Grid().texture, nullptr);
    EXPECT_TRUE(Update());
    EXPECT_NE(Grid().texture, nullptr);
    EXPECT_FALSE(Update());
}

}  // namespace
