// Coronas drawn on Mesa after a scene: the fade along the view, which lights
// take part, occlusion queries read back or through the query buffer, the
// pool's growth, the trace fallback and the subtractive colour.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/common.h"
#include "core/cvar.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "fixtures/gl_context.h"
#include "fixtures/tempgame_fixture.h"
#include "fixtures/texture_module.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_arrays.h"
#include "gfx/gl_backend_mesh.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_texunits.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_textures.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_coronas.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_matrix.h"
#include "render/r_screentargets.h"
#include "render/r_shader_generic.h"
#include "render/r_shadow.h"
#include "render/r_shadow_cvars.h"
#include "render/r_skinframe.h"
#include "render/r_surfstate.h"
#include "render/r_worldlights.h"
#include "world/collision.h"
#include "world/collision_cache.h"

namespace {

// The three channels differ, so a swapped or missing channel shows: at full strength over black
// they read back as 204, 102 and 51.
constexpr float light_colour[3] = {0.8f, 0.4f, 0.2f};
// Allowed error per channel in steps of 1/255. A corona weaker than that cannot be told from none
// in the frame, so such cases rest on corona_visibility instead.
constexpr int tolerance = 2;

// Fixture that draws coronas for a camera at eye looking along +x. A test calls BeginView for a
// render path, which ends in a cleared frame, then adds lights, may put up a wall with DrawWall,
// and calls Draw and ExpectCentre. Further passes on the same path need only NewFrame and a
// light_count of 0.
class Coronas : public GLBackendTest {
protected:
    // Set only once the base SetUp has succeeded, so TearDown also takes it as the sign that there
    // is something to undo.
    std::optional<tempgame_t> game;
    // Copies of the globals r_surface and r_shadow, which the tests change; TearDown puts them
    // back.
    surface_state_t savedsurface;
    r_shadow_state_t savedshadow;
    render_entity_t world;
    model_t model;
    // Storage behind the pointers in r_scene.light_list. Setting light_count to 0 makes the next
    // AddSceneLight reuse slot 0, so a pointer kept from an earlier pass then refers to the new
    // light.
    std::array<rt_light_t, MAX_DLIGHTS> lights;
    std::vector<std::uint8_t> frame;
    bool texturesstarted = false;
    bool modelsstarted = false;
    // Read by NewFrame for the camera and by InitLight for the light's place, so a test that moves
    // it must do so before BeginView and before adding lights.
    float eye[3] = {};

    void SetUp() override
    {
        GLBackendTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure has
        // to be looked for here before anything is built on the context.
        if (HasFatalFailure())
            return;
        game.emplace("coronas", false);
        R_Main_RegisterVariables();
        for (cvar_t *var : r_shadow_cvars)
            Cvar_RegisterVariable(var);
        for (cvar_t *var : {&r_novis, &r_trippy, &developer, &developer_loading})
            Cvar_RegisterVariable(var);
        cls.state = CA_DISCONNECTED;
        cl.worldmodel = nullptr;           // every trace reaches its light
        Collision_Init();
        Collision_Cache_Reset(1);
        savedsurface = r_surface;
        savedshadow = r_shadow;
        // Each test starts with a new store, so the indices of world lights count from the test's
        // own first light.
        R_Shadow_NewWorldLightStore();
        model.numskins = 1;
        model.num_surfaces = 1;
        world.model = &model;
        Mat4_SetIdentity(&world.model_to_world);
        Mat4_SetIdentity(&world.world_to_model);
        std::fill_n(world.fullbright_colour, 3, 1.0f);
        r_refdef.scene.world_entity = &world;
        r_refdef.view.brightness = 1;
        r_scene.light_count = 0;
        r_scene.world_lights_on = 0;
        Cvar_SetValue("r_coronas", 1);
        Cvar_SetValue("r_coronas_occlusionsizescale", 1);
    }
    void TearDown() override
    {
        if (game) {
            // The entry point can be null when no GL functions were loaded, so it is tested before
            // the call.
            if (gl_entry.glUseProgram)
                gl_entry.glUseProgram(0);
            R_Coronas_DeleteQueryBuffer();
            R_Shadow_DeleteOcclusionQueries();
            R_Shadow_ClearWorldLights();
            r_scene.light_count = 0;
            r_fb.water.rendering_views = 0;
            R_FrameData_FreeAll();
            r_surface = savedsurface;
            // After this r_shadow.lightcorona no longer points at the test's texture, which
            // StopTextures frees next.
            r_shadow = savedshadow;
            StopTextures();
            Collision_Cache_Forget();
            cl.worldmodel = nullptr;
            // Only a test that called LoadTwoRooms started the model module. The world model
            // pointer is cleared first, so it does not outlive the models.
            if (modelsstarted)
                Mod_Shutdown();
            game.reset();
        }
        // Runs even when SetUp stopped early, since the base class then still has its own part to
        // undo.
        GLBackendTest::TearDown();
    }
    // The backend on the path, a plain white corona, the view from the origin
    // along +x; depth cleared and the colour cleared to grey.
    void StopTextures()
    {
        // The flag lets both BeginView and TearDown call this without knowing whether textures are
        // up; on the first BeginView it returns here.
        if (!texturesstarted)
            return;
        // Taken down in the reverse order of BeginView: skin frames, then the built-in textures,
        // then the module itself.
        R_SkinFrame_FreeStore();
        TextureModule_FreeBuiltins();
        TextureModule_Stop();
        texturesstarted = false;
    }
    // Restarts everything on the given path, so a test may call it repeatedly to compare paths. An
    // assertion that fails in here leaves only this function, not the test that called it. Support
    // flags a test wants to override must be changed after this call, because it sets some itself.
    void BeginView(int renderpath, float grey = 0)
    {
        // The query buffer, the queries and the textures belong to the backend that StartBackend
        // is about to replace, so they go first.
        R_Coronas_DeleteQueryBuffer();
        R_Shadow_DeleteOcclusionQueries();
        StopTextures();
        StartBackend(renderpath);
        TextureModule_Start(renderpath);
        TextureModule_MakeBuiltins();
        R_SkinFrame_ResetStore();
        texturesstarted = true;
        if (GL_PathIsGL(renderpath)) {
            // What Mesa's 4.5 context offers beside the fixture's flags.
            GLint major = 0, minor = 0;
            gl_entry.glGetIntegerv(GL_MAJOR_VERSION, &major);
            gl_entry.glGetIntegerv(GL_MINOR_VERSION, &minor);
            // Query buffer objects are part of core OpenGL from 4.4 on; version 4.5 gives 45 here
            // and passes.
            ASSERT_GE(major * 10 + minor, 44);
            vid.support.arb_occlusion_query = vid.support.arb_query_buffer_object = 1;
            if (renderpath == RP_GL20)
                vid.support.glshaderversion = 140;   // uniform blocks in the shaders
        }
        static constexpr std::uint8_t white[4][4] = {
            {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}};
        // An all-white texture gives the corona's square the same strength everywhere, so the
        // centre pixel is simply the light's colour times its scale. It is loaded after the store
        // was reset, since it lives in that store.
        r_shadow.lightcorona = R_SkinFrame_LoadBGRA("lightcorona", TEXF_CLAMP, &white[0][0], 2, 2, false);
        ASSERT_NE(r_shadow.lightcorona, nullptr);
        NewFrame(grey);
    }
    // Sets the view up from eye and clears the target. Coronas are blended onto what is there, so
    // a pass measured on its own needs a fresh clear before it.
    void NewFrame(float grey = 0)
    {
        R_FrameData_BeginFrame();
        mat4_t camera;
        Mat4_CreateFromOriginAnglesScale(&camera, eye[0], eye[1], eye[2], 0, 0, 0, 1);
        r_viewport_t viewport;
        R_Viewport_InitPerspective(&viewport, &camera, 0, 0, contextwidth, contextheight, 1, 1, 1, 4096, nullptr);
        R_SetViewport(&viewport);
        render_view_t &v = r_refdef.view;
        v.camera_matrix = camera;
        // Written out by hand to agree with the zero angles given to the camera matrix above:
        // forward is +x, left is +y, up is +z.
        const float forward[3] = {1, 0, 0}, left[3] = {0, 1, 0}, right[3] = {0, -1, 0}, up[3] = {0, 0, 1};
        for (int i = 0; i < 3; ++i) {
            v.eye[i] = eye[i];
            v.axis_forward[i] = forward[i];
            v.axis_left[i] = left[i];
            v.axis_right[i] = right[i];
            v.axis_up[i] = up[i];
        }
        v.cull_normal = 0;
        // A GL clear obeys the colour and depth masks, so both are opened first; otherwise state
        // left by an earlier draw could keep old pixels or depth.
        GL_ColorMask(1, 1, 1, 1);
        GL_DepthMask(1);
        GL_DepthTest(1);
        GL_DepthFunc(GL_LEQUAL);
        const float clear[4] = {grey, grey, grey, 1};
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, clear, 1, 0);
    }
    // A light of radius 16 whose corona is as large (a square of half-size
    // 16) and of full strength, at x along the view.
    // Two rooms along x, 0..256 and 288..544, a wall between; traces see it.
    void LoadTwoRooms()
    {
        Mod_Init();
        // Set straight after Mod_Init, so TearDown shuts the module down even if the load below
        // fails.
        modelsstarted = true;
        Z1Map_WriteTree(game->base(), "base", "tworooms", Z1Map_Make(Z1Map_TwoRooms(), Z1MAP_V29));
        // The map was written after the game directory was set up, so the file system has to look
        // again to find it.
        FS_Rescan();
        // Without mesh buffers, which the backend's restarts would free first.
        if (gl_state.active)
            gl_backend_shutdown();
        const int state = cls.state;
        cls.state = CA_DEDICATED;
        cl.worldmodel = Mod_LoadByName("maps/tworooms.bsp", false, false, nullptr);
        // Put back before the assertion, so a failed load does not leave the client in the
        // dedicated state.
        cls.state = static_cast<decltype(cls.state)>(state);
        ASSERT_NE(cl.worldmodel, nullptr);
    }
    // Resets the whole light, so nothing of an earlier pass stays in a reused slot, and places it
    // relative to eye: x is the depth along the view and y the offset to the left.
    void InitLight(rt_light_t *l, float x, float y = 0, int flags = LIGHTFLAG_NORMALMODE) const
    {
        *l = rt_light_t{};
        l->shadoworigin[0] = eye[0] + x;
        l->shadoworigin[1] = eye[1] + y;
        l->shadoworigin[2] = eye[2];
        l->radius = 16;
        l->corona = 4;                     // x r_coronas x 0.25: colour scale 1
        l->coronasizescale = 1;
        l->flags = flags;
        std::copy_n(light_colour, 3, l->currentcolor);
    }
    // Takes the next free slot of lights and lists it in the scene. The caller resets light_count
    // between passes and must stay within MAX_DLIGHTS.
    rt_light_t *AddSceneLight(float x, float y = 0, int flags = LIGHTFLAG_NORMALMODE)
    {
        rt_light_t *l = &lights[r_scene.light_count];
        InitLight(l, x, y, flags);
        r_scene.light_list[r_scene.light_count++] = l;
        return l;
    }
    // Here x is a world coordinate, not relative to eye as in AddSceneLight; the two agree while
    // eye is at the origin.
    world_light_t *AddWorldLight(float x, int flags)
    {
        const float origin[3] = {x, 0, 0}, angles[3] = {}, colour[3] = {1, 1, 1};
        world_light_t *w = R_Shadow_NewWorldLight(origin, angles, colour, 0, 0, 16, 4, 1, 0, 1, 1, nullptr, flags);
        // The store was given white, so the test colour is written over currentcolor, as InitLight
        // does for scene lights.
        std::copy_n(light_colour, 3, w->rtlight.currentcolor);
        return w;
    }
    // A square of depth only at x = 32 over the part of the view with y at
    // least ymin: the wall the queries find.
    void DrawWall(float ymin)
    {
        // The square runs in y from ymin to 1000. A ymin of 0 covers the left half of the view,
        // -2000 covers all of it, and 2000 leaves the square wholly at y of 1000 and more, outside
        // the view.
        const float positions[12] = {32, ymin, -1000, 32, 1000, -1000, 32, 1000, 1000, 32, ymin, 1000};
        mat4_t identity;
        Mat4_SetIdentity(&identity);
        R_SetEntityMatrix(&identity);
        // With colour writes off the wall leaves only depth, so the frame read back later holds
        // nothing but the clear colour and the coronas.
        GL_ColorMask(0, 0, 0, 0);
        GL_DepthMask(1);
        // With ymin at 2000 the square's y runs backwards and its winding flips; without culling
        // the winding does not matter.
        GL_CullFace(0);
        GL_DepthFunc(GL_LEQUAL);
        R_Mesh_PrepareVertices_Generic_Arrays(4, positions, nullptr, nullptr);
        R_Mesh_ResetTextureState();
        R_SetupShader_GenericUntextured(false, false);
        R_Mesh_Draw(0, 4, 0, 2, reinterpret_cast<const int *>(quad_elements32.data()), nullptr, 0,
                    quad_elements16.data(), nullptr, 0);
        // Colour writes come back on here, or the coronas drawn next would leave no trace in the
        // frame.
        GL_ColorMask(1, 1, 1, 1);
    }
    // Draws the coronas and reads the frame back.
    void Draw()
    {
        R_Shadow_DrawCoronas();
        frame = ReadPixelsBGRA();
    }
    // The centre pixel as red, green, blue.
    std::array<int, 3> Centre() const
    {
        // Row times width plus column, at four bytes a pixel; a 64 by 48 frame would give (24 * 64
        // + 32) * 4 = 6272. The bytes are blue, green, red, alpha, hence the reversed order below.
        const std::size_t i = (std::size_t(contextheight / 2) * contextwidth + contextwidth / 2) * 4;
        return {frame[i + 2], frame[i + 1], frame[i]};
    }
    // Expects the clear colour plus the light's colour times scale. Over black a scale of 0.5
    // gives 102, 51 and 25.5; over grey 0.9 a scale of -1 gives 25.5, 127.5 and 178.5.
    void ExpectCentre(float grey, float scale)
    {
        const std::array<int, 3> got = Centre();
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(got[c], (grey + light_colour[c] * scale) * 255, tolerance) << "channel " << c;
    }
};

// The paths whose frames are checked for colour; the software path has a test of its own that
// counts traces.
constexpr int fixed_and_shader_paths[] = {RP_GL13, RP_GL20};

TEST_F(Coronas, FadeAlongTheViewAndWhatSwitchesThePassOff)
{
    // The trace route leaves the colour unfaded; the query route fades it.
    const struct {
        const char *name;
        // The expected visibility follows (depth - 32) / 32 held to 0..1, where 32 is twice the
        // light's radius: 31 gives 0, 48 gives 0.5, and 64 or more gives 1.
        float depth, colour, coronas, flashblend;
        int waterview;
        float visibility;                  // the light's after the pass (-1: the pass did not run)
        float shown[2];                    // the centre's share of the colour, traced and queried
    } cases[] = {
        {"depth 31", 31, 1, 1, 0, 0, 0, {0, 0}},
        {"depth 48", 48, 1, 1, 0, 0, 0.5f, {1, 0.5f}},
        {"depth 64", 64, 1, 1, 0, 0, 1, {1, 1}},
        {"depth 640", 640, 1, 1, 0, 0, 1, {1, 1}},
        {"behind the eye", -64, 1, 1, 0, 0, 0, {0, 0}},
        {"colour length below 1/256", 64, 0.0042f, 1, 0, 0, 0, {0, 0}},
        {"colour length just above 1/256", 64, 0.0044f, 1, 0, 0, 1, {0.0044f, 0.0044f}},
        {"r_coronas 0 with gl_flashblend 1: run, nothing drawn", 64, 1, 0, 1, 0, 1, {0, 0}},
        {"r_coronas 0: not run", 64, 1, 0, 0, 0, -1, {0, 0}},
        {"r_coronas below 1/256: not run", 64, 1, 0.0035f, 0, 0, -1, {0, 0}},
        {"in a water view: not run", 64, 1, 1, 0, 1, -1, {0, 0}},
    };
    for (int path : fixed_and_shader_paths) {
        BeginView(path);
        // The loop value also picks the column of shown: 0 for the traced colour, 1 for the
        // queried one. At depth 48 these differ, 1 against 0.5, though the visibility is 0.5 both
        // times.
        for (int query : {0, 1}) {
            for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", path " + std::to_string(path) + ", queries " +
                             std::to_string(query));
                Cvar_SetValue("r_coronas_occlusionquery", query);
                Cvar_SetValue("r_coronas", c.coronas);
                Cvar_SetValue("gl_flashblend", c.flashblend);
                // Set for every case, so the water view of the last row does not carry over into
                // the next round.
                r_fb.water.rendering_views = c.waterview;
                NewFrame();
                r_scene.light_count = 0;
                rt_light_t *l = AddSceneLight(c.depth);
                // The full colour has length sqrt(0.64 + 0.16 + 0.04), about 0.917. Scaled by
                // 0.0042 that is about 0.00385, under 1/256 (0.00391); by 0.0044 it is about
                // 0.00403, just over.
                for (float &v : l->currentcolor)
                    v *= c.colour;
                l->corona_visibility = -1; // what a pass that never ran leaves
                Draw();
                EXPECT_NEAR(l->corona_visibility, c.visibility, 1e-6f);
                ExpectCentre(0, c.shown[query]);
            }
        }
    }
}

TEST_F(Coronas, WorldLightsByModeMaskAndDebugLightSceneLightsByMode)
{
    const struct {
        const char *name;
        // debuglight is an index into the world lights, with -1 for no choice. It narrows the
        // world lights only, and the chosen one must still match the mode: light 1 is real-time
        // only, so in normal mode no world light is left. Scene lights go by their mode alone.
        int realtime, debuglight;
        bool world[4], scene[2];
    } cases[] = {
        {"normal mode", 0, -1, {true, false, true, false}, {true, false}},
        {"real-time mode", 1, -1, {false, true, true, false}, {false, true}},
        {"debug light 2", 0, 2, {false, false, true, false}, {true, false}},
        {"debug light 1 of the other mode", 0, 1, {false, false, false, false}, {true, false}},
    };
    BeginView(RP_GL20);
    // One light for each mode, one for both, and one for neither, which must stay out in every
    // case.
    const int flags[4] = {LIGHTFLAG_NORMALMODE, LIGHTFLAG_REALTIMEMODE,
                          LIGHTFLAG_NORMALMODE | LIGHTFLAG_REALTIMEMODE, 0};
    world_light_t *w[4];
    // These lights last through all the cases, so a light that took part earlier must have its
    // visibility set to 0 by a later pass that leaves it out. All stand at depths of 100 to 130,
    // where the fade along the view is already 1.
    for (int i = 0; i < 4; ++i)
        w[i] = AddWorldLight(100 + 10 * i, flags[i]);
    for (int query : {0, 1}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", queries " + std::to_string(query));
            Cvar_SetValue("r_coronas_occlusionquery", query);
            Cvar_SetValue("r_shadow_debuglight", c.debuglight);
            r_scene.world_lights_on = c.realtime;
            r_scene.light_count = 0;
            rt_light_t *s[2] = {AddSceneLight(100, 0, LIGHTFLAG_NORMALMODE),
                                AddSceneLight(100, 0, LIGHTFLAG_REALTIMEMODE)};
            NewFrame();
            Draw();
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(w[i]->rtlight.corona_visibility > 0, c.world[i]) << "world light " << i;
            for (int i = 0; i < 2; ++i)
                EXPECT_EQ(s[i]->corona_visibility > 0, c.scene[i]) << "scene light " << i;
            // Two names per light that took part, none for the others.
            int taking = 0;
            for (bool b : c.world)
                taking += b;
            for (bool b : c.scene)
                taking += b;
            // In normal mode two world lights and one scene light take part, which makes 6 names;
            // with debug light 1 only a scene light does, which makes 2. With queries off no name
            // may be in use.
            EXPECT_EQ(r_occlusionqueries.numqueries, query ? 2 * taking : 0);
        }
    }
}

TEST_F(Coronas, QueriesFadeByTheVisibleShareOnBothResultRoutes)
{
    const struct {
        const char *name;
        float wall;                        // the wall covers y from here on
        float visible;
    } cases[] = {
        {"in plain view", 2000, 1},
        {"half behind the wall's edge", 0, 0.5f},
        {"wholly hidden", -2000, 0},
    };
    Cvar_SetValue("r_coronas_occlusionquery", 1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The fixed path reads the counts back; its visibility is the oracle.
        BeginView(RP_GL13);
        r_scene.light_count = 0;
        rt_light_t *l = AddSceneLight(64);
        DrawWall(c.wall);
        Draw();
        // A light no pixel of which passed keeps its fade but is not drawn.
        const float readback = c.visible > 0 ? l->corona_visibility : 0;
        if (c.visible > 0) {
            // The share depends on which pixels the wall's edge happens to cover, so it is checked
            // loosely here; the other routes are then held to the value measured.
            EXPECT_NEAR(readback, c.visible, 0.1f);
        }
        ExpectCentre(0, readback);
        // The shader path without the query buffer reads the same counts.
        BeginView(RP_GL20);
        const int querybuffer = vid.support.arb_query_buffer_object;
        ASSERT_TRUE(querybuffer) << "Mesa offers query buffer objects";
        // Cleared only after BeginView, which sets the flag, and put back after the draw so that
        // the next pass takes the buffer route.
        vid.support.arb_query_buffer_object = 0;
        r_scene.light_count = 0;
        l = AddSceneLight(64);
        DrawWall(c.wall);
        Draw();
        vid.support.arb_query_buffer_object = querybuffer;
        if (c.visible > 0) {
            EXPECT_FLOAT_EQ(l->corona_visibility, readback);
        }
        // Copied because the next Draw overwrites frame.
        const std::vector<std::uint8_t> cpu = frame;
        // With the buffer the counts stay on the GPU for the occluder shader:
        // no fade on the CPU, the results bound as uniform block 0.
        NewFrame();
        r_scene.light_count = 0;
        l = AddSceneLight(64);
        DrawWall(c.wall);
        // Recording starts after the wall is drawn, so only the calls of the corona pass and the
        // read-back are counted.
        GLRecord_Start();
        Draw();
        GLRecord_Stop();
        EXPECT_EQ(GLRecord_Count("glBindBufferBase"), 1);
        // Stays 1 even when the light is half or wholly hidden, because the fade happens in the
        // shader. Only the comparison of the frames below shows that it was applied.
        EXPECT_EQ(l->corona_visibility, 1.0f);
        EXPECT_EQ(GLFrame_Compare(cpu, frame, contextwidth, 2), "");
    }
}

TEST_F(Coronas, QueryBufferMadeOnceAndAgainAfterTheQueriesAreDeleted)
{
    Cvar_SetValue("r_coronas_occlusionquery", 1);
    BeginView(RP_GL20);
    // Started after BeginView, so the deletions and the set-up done there do not enter the counts.
    GLRecord_Start();
    // The first view creates the buffer and the queries, the second reuses them, and the third has
    // to create them again.
    for (int view = 0; view < 3; ++view) {
        if (view == 2) {
            // As the main module's shutdown and start leave the context.
            R_Shadow_DeleteOcclusionQueries();
            R_Coronas_DeleteQueryBuffer();
        }
        NewFrame();
        r_scene.light_count = 0;
        AddSceneLight(64);
        // At y = 40 with a half-size of 16 this corona spans y from 24 to 56 and misses the
        // centre, which therefore shows the first light alone.
        AddSceneLight(64, 40);
        Draw();
        ExpectCentre(0, 1);
    }
    GLRecord_Stop();
    EXPECT_EQ(GLRecord_Count("glGenBuffers"), 2);
    EXPECT_EQ(GLRecord_Count("glBufferData"), 2);
    EXPECT_EQ(GLRecord_Count("glDeleteBuffers"), 1);
    EXPECT_EQ(GLRecord_Count("glDeleteQueries"), 1);
    EXPECT_EQ(GLRecord_Count("glGenQueries"), 2);
    // One binding per light and view: 2 lights in 3 views.
    EXPECT_EQ(GLRecord_Count("glBindBufferBase"), 6);
    // The results land in the buffer at offsets 0 and 4, not in client memory.
    int tobuffer = 0;
    // The query name is read from the light after the last view, so this looks for a name of the
    // pool made in that view. The null is the offset 0 into the bound buffer, where the first
    // light's visible count goes.
    for (const std::string &call : GLRecord_Calls())
        tobuffer += call == "glGetQueryObjectiv(" + std::to_string(lights[0].corona_queryindex_visiblepixels) +
                                ", 34918, null)";
    EXPECT_EQ(tobuffer, 1);
}

TEST_F(Coronas, PoolGrowsInBatchesAndLightsBeyondItTrace)
{
    Cvar_SetValue("r_coronas_occlusionquery", 1);
    BeginView(RP_GL13);
    // Grown to four names a light when fewer than two a light exist.
    const struct {
        // The rows share one pool and build on each other. 3 lights need 6 names and get 12; 5 and
        // 6 lights need 10 and 12, which still fit; 7 need 14, so the pool grows to 28. One light
        // afterwards leaves it at 28, as it does not shrink.
        int lights, created;
    } growth[] = {{3, 12}, {5, 12}, {6, 12}, {7, 28}, {1, 28}};
    for (const auto &g : growth) {
        SCOPED_TRACE(std::to_string(g.lights) + " lights");
        NewFrame();
        r_scene.light_count = 0;
        for (int i = 0; i < g.lights; ++i)
            AddSceneLight(64 + i);
        Draw();
        EXPECT_EQ(r_occlusionqueries.maxqueries, g.created);
        EXPECT_EQ(r_occlusionqueries.numqueries, 2 * g.lights);
    }
    // Beyond 2,048 lights the pool is full: the rest trace.
    R_Shadow_DeleteOcclusionQueries();
    r_scene.light_count = 0;
    constexpr int world_lights = 2100;
    for (int i = 0; i < world_lights; ++i)
        AddWorldLight(64 + i % 100, LIGHTFLAG_NORMALMODE);
    // The second view finds the pool already full and must come to the same split between queries
    // and traces.
    for (int view = 0; view < 2; ++view) {
        SCOPED_TRACE("view " + std::to_string(view));
        NewFrame();
        // Traced and cached results are added together, since a repeated trace may be answered
        // from the cache. The counters run on, so only the difference over the pass counts.
        const int traces = r_refdef.counters[R_COUNTER_COLLISIONCACHE_TRACED] +
                           r_refdef.counters[R_COUNTER_COLLISIONCACHE_CACHED];
        Draw();
        EXPECT_EQ(r_occlusionqueries.maxqueries, R_MAX_OCCLUSION_QUERIES);
        EXPECT_EQ(r_occlusionqueries.numqueries, R_MAX_OCCLUSION_QUERIES);
        EXPECT_EQ(r_refdef.counters[R_COUNTER_COLLISIONCACHE_TRACED] +
                      r_refdef.counters[R_COUNTER_COLLISIONCACHE_CACHED] - traces,
                  world_lights - R_MAX_OCCLUSION_QUERIES / 2);
        int traced = 0;
        // A query index of 0 marks a light that got no query. With names for 2,048 lights, 52 of
        // the 2,100 are left to trace.
        for (std::size_t i = 0; i < R_Shadow_WorldLightRange(); ++i)
            traced += R_Shadow_WorldLightAt(i)->rtlight.corona_queryindex_visiblepixels == 0;
        EXPECT_EQ(traced, world_lights - R_MAX_OCCLUSION_QUERIES / 2);
    }
}

TEST_F(Coronas, SoftwarePathTracesEveryLight)
{
    Cvar_SetValue("r_coronas_occlusionquery", 1);
    BeginView(RP_SOFT);
    r_scene.light_count = 0;
    for (float depth : {64.0f, 80.0f, 20.0f, 96.0f})   // the one at 20 is too near to take part
        AddSceneLight(depth);
    const int traces =
        r_refdef.counters[R_COUNTER_COLLISIONCACHE_TRACED] + r_refdef.counters[R_COUNTER_COLLISIONCACHE_CACHED];
    // Called directly rather than through Draw, as this test looks only at counters and not at the
    // frame.
    R_Shadow_DrawCoronas();
    EXPECT_EQ(r_refdef.counters[R_COUNTER_COLLISIONCACHE_TRACED] + r_refdef.counters[R_COUNTER_COLLISIONCACHE_CACHED] -
                  traces,
              3);
    // No queries are created on this path, even though r_coronas_occlusionquery asks for them.
    EXPECT_EQ(r_occlusionqueries.maxqueries, 0);
}

TEST_F(Coronas, WithoutQueriesATraceHidesLightsBehindTheWorld)
{
    LoadTwoRooms();
    // An assertion that failed in LoadTwoRooms returned only from there, so the test has to stop
    // itself.
    if (HasFatalFailure())
        return;
    // Set before BeginView and AddSceneLight, which both read it. The wall begins at x = 256, 128
    // units ahead.
    eye[0] = 128, eye[1] = 128, eye[2] = 64;  // in the first room, looking at the wall
    for (int path : fixed_and_shader_paths) {
        // These put the light at x = 200, inside the first room, and at x = 400, inside the
        // second. Both are deeper than 64, so no fade along the view mixes in.
        for (float depth : {72.0f, 272.0f}) {     // before the wall, in the other room
            SCOPED_TRACE("path " + std::to_string(path) + ", depth " + std::to_string(depth));
            BeginView(path);
            r_scene.light_count = 0;
            rt_light_t *l = AddSceneLight(depth);
            Draw();
            // Holds for the hidden light too: the trace leaves the fade alone and only keeps the
            // corona from being drawn, which the centre pixel shows.
            EXPECT_EQ(l->corona_visibility, 1.0f);
            ExpectCentre(0, depth < 128 ? 1 : 0);
        }
    }
}

TEST_F(Coronas, NegativeColourSubtractsWhereTheDriverAllows)
{
    // Brighter than the strongest channel of the light, so the subtraction is not cut off at 0:
    // 0.9 - 0.8 leaves 0.1 in red.
    constexpr float grey = 0.9f;
    for (int path : fixed_and_shader_paths) {
        for (int subtract : {1, 0}) {
            SCOPED_TRACE("path " + std::to_string(path) + ", subtract " + std::to_string(subtract));
            BeginView(path, grey);
            const int supported = vid.support.ext_blend_subtract;
            ASSERT_TRUE(supported);
            // Overridden after BeginView and restored before the checks, so the flag is back
            // whatever they find.
            vid.support.ext_blend_subtract = subtract;
            r_scene.light_count = 0;
            rt_light_t *l = AddSceneLight(64);
            for (float &v : l->currentcolor)
                v = -v;
            Draw();
            vid.support.ext_blend_subtract = supported;
            // Without the equation the negative colour adds nothing.
            ExpectCentre(grey, subtract ? -1.0f : 0.0f);
            // Asked of the driver itself, since a subtracting equation left behind would also act
            // on whatever is blended next.
            GLint equation = 0;
            gl_entry.glGetIntegerv(GL_BLEND_EQUATION_RGB, &equation);
            EXPECT_EQ(equation, GL_FUNC_ADD) << "the equation is put back";
        }
    }
}

} // namespace
