// Decals on the door-room map and a mesh fixture, on Mesa: the splat queue,
// clipping and strength, growth, aging and fading read back as darkening of
// a white window, the back-face cull, doors carrying their marks, entities
// that lose them and decals that follow an animated model's triangles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "client/cl_main.h"
#include "client/client.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/gl_context.h"
#include "fixtures/mesh_fixture.h"
#include "fixtures/process_fixture.h"
#include "fixtures/texture_module.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_textures.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_decals.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_shadow.h"
#include "render/r_skinframe.h"
#include "render/r_surfstate.h"
#include "screen/cl_particles.h"
#include "world/collision.h"

namespace {

// Marks surfaces by queuing splats in the global r_decal_splats, applying them at a chosen scene
// time and checking the decal_system_t of the world, a door or a box, directly or through pixels
// read back. The fixture loads the models for a test and points the shared r_refdef at them. Splat
// and Apply set the scene's clock and add, age or drop decals; DrawOnWhite clears the window,
// draws what is left and resets the drawn counter. The order matters, since the time of a drawn
// frame decides how far the next Apply ages a decal.
constexpr int window_size = 32;

// r_refdef is given pointers to worldentity, scenelist and visible, so they are good just while
// this object lives.
class Decals : public GLBackendTest {
protected:
    Decals() : GLBackendTest(window_size, window_size) {}
    void SetUp() override
    {
        GLBackendTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so the failure is
        // tested here before more setup follows.
        if (HasFatalFailure())
            return;
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        FS_AddGameDirectory((dir.path() + "/").c_str());
        host.videostarted = 1;
        host.framecount = 3;
        for (cvar_t *var : {&developer, &developer_loading, &cl_stainmaps, &r_trippy, &r_novis})
            Cvar_RegisterVariable(var);
        R_Main_RegisterVariables();
        CL_Particles_Init();
        Collision_Init();
        Mod_Init();
        cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
        cls.level_pool = Mem_AllocPool("client (per-level memory)", 0, nullptr);
        TextureModule_Start(RP_GL20);
        r_main_texturepool = R_AllocTexturePool();
        TextureModule_MakeBuiltins();
        R_SkinFrame_ResetStore();
        cls.state = CA_DISCONNECTED;
        savedsurface = r_surface;
        const z1map_file_t file = Z1Map_Make(Z1Map_DoorRoom(), Z1MAP_V29);
        dir.Write("maps/doors.bsp", std::string(file.bsp.begin(), file.bsp.end()));
        const fixture_file_t mdl = MeshFixture_MDL();
        dir.Write("progs/box.mdl", std::string(mdl.bytes.begin(), mdl.bytes.end()));
        // The pointers are checked after the capture, because an ASSERT inside the lambda would
        // leave the lambda and not SetUp.
        Capture_Printed([&] {
            world = Mod_ForName("maps/doors.bsp", nullptr);
            Mod_LoadModel(world, true, true);
            door = Mod_ForName("*1", "maps/doors.bsp");
            box = Mod_ForName("progs/box.mdl", nullptr);
            Mod_LoadModel(box, true, true);
        });
        ASSERT_NE(world, nullptr);
        ASSERT_NE(door, nullptr);
        ASSERT_NE(box, nullptr);
        cl.worldmodel = world;
        r_refdef.scene.world_model = world;
        worldentity = Entity(world);
        r_refdef.scene.world_entity = &worldentity;
        r_refdef.scene.entity_list = scenelist;
        r_refdef.scene.entity_capacity = int(std::size(scenelist));
        r_refdef.view.brightness = 1;
        // The queue and the sequence number are global and outlive a test. Starting both at 0 lets
        // the queue test expect the numbers 0 to 1023.
        r_decal_splats.count = 0;
        cl.decal_sequence = 0;
    }
    void TearDown() override
    {
        // TearDown also runs after a SetUp that failed, when the GL entry point may be null.
        if (gl_entry.glUseProgram)
            gl_entry.glUseProgram(0);
        r_decal_splats.count = 0;
        r_surface = savedsurface;
        R_FrameData_FreeAll();
        // The globals are cleared before the models are stopped; world_entity points at a member
        // of this fixture, which is about to be destroyed.
        cl.worldmodel = nullptr;
        cl.decal_sequence = 0;
        r_refdef.scene.world_model = nullptr;
        r_refdef.scene.world_entity = nullptr;
        TextureModule_StopWithModels();
        GLBackendTest::TearDown();
    }
    // The entity is moved but not turned, so its world bounds are the model's bounds plus the
    // offset: a minimum of -16 placed at dx 128 becomes 112. The inverse matrix is kept too,
    // because splats come in world space and decals stay in model space.
    static render_entity_t Entity(model_t *model, float dx = 0, float dy = 0, float dz = 0)
    {
        render_entity_t ent;
        ent.model = model;
        ent.keeps_decals = 1;
        Mat4_CreateTranslate(&ent.model_to_world, dx, dy, dz);
        Mat4_InvertSimple(&ent.world_to_model, &ent.model_to_world);
        for (int k = 0; k < 3; k++) {
            ent.bounds_min[k] = model->normalmins[k] + (k == 0 ? dx : k == 1 ? dy : dz);
            ent.bounds_max[k] = model->normalmaxs[k] + (k == 0 ? dx : k == 1 ? dy : dz);
        }
        return ent;
    }
    // An empty list leaves the world alone in the scene, as it has its own pointer. scenelist has
    // room for 8 entities, which must outlive their use. visible is filled before its address is
    // taken, since assign may move its storage.
    void SetScene(std::vector<render_entity_t *> ents)
    {
        std::copy(ents.begin(), ents.end(), scenelist);
        r_refdef.scene.entity_count = int(ents.size());
        visible.assign(ents.size(), 1);
        r_refdef.entity_visible = visible.data();
        r_refdef.vis_entity_capacity = int(visible.size());
    }
    // One splat applied at the scene time.
    void Splat(const float origin[3], const float normal[3], float size, float alpha, double time)
    {
        R_DecalSystem_QueueSplat(origin, normal, 1, 1, 1, alpha, 0, 0, 1, 1, size);
        Apply(time);
    }
    // With an empty queue this lets time pass, because aging happens in the same call.
    static void Apply(double time)
    {
        r_refdef.scene.time = time;
        R_FrameData_BeginFrame();
        R_DecalSystem_ApplyQueuedSplats();
    }
    // A white window 64 units across, then the decals. The orthographic
    // view looks down the camera's -z: pitch 0 looks down, 90 along -x, 180 up.
    std::vector<std::uint8_t> DrawOnWhite(double time, const float eye[3], float pitch)
    {
        mat4_t camera;
        Mat4_CreateFromOriginAnglesScale(&camera, eye[0], eye[1], eye[2], pitch, 0, 0, 1);
        std::copy(eye, eye + 3, r_refdef.view.eye);
        r_viewport_t viewport;
        R_Viewport_InitOrtho(&viewport, &camera, 0, 0, window_size, window_size, -32, -32, 32, 32, -1024, 1024,
                             nullptr);
        R_SetViewport(&viewport);
        const float white[4] = {1, 1, 1, 1};
        // glClear obeys the colour and depth masks, so both are opened first or parts of the last
        // picture could remain.
        GL_ColorMask(1, 1, 1, 1);
        GL_DepthMask(1);
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, white, 1, 0);
        r_refdef.scene.time = time;
        r_refdef.counters[R_COUNTER_DRAWNDECALS] = 0;
        R_FrameData_BeginFrame();
        R_DecalSystem_DrawVisible();
        return ReadPixelsBGRA();
    }
    // Pixels are 4 bytes in the order blue, green, red, alpha, hence the + 2. The red of pixel 16,
    // 16 is byte (16 * 32 + 16) * 4 + 2 = 2114.
    static int Red(const std::vector<std::uint8_t> &pixels, int x, int y)
    {
        return pixels[(std::size_t(y) * window_size + std::size_t(x)) * 4 + 2];
    }
    // Adds n fixed decals with sequence numbers first, first + 1, ...
    static void AddDecals(decal_system_t *ds, int n, unsigned int first = 0)
    {
        const float v0[3] = {0, 0, 0}, v1[3] = {1, 0, 0}, v2[3] = {0, 1, 0}, t[2] = {0, 0}, c[4] = {1, 1, 1, 1};
        for (int i = 0; i < n; i++)
            R_DecalSystem_AddDecal(ds, v0, v1, v2, t, t, t, c, c, c, -1, 0, first + unsigned(i));
    }
    // A dead decal is a slot whose first corner has alpha 0. num_decals may count such holes, so
    // comparing it with this result shows whether the array is packed.
    static int Live(const decal_system_t &ds)
    {
        int n = 0;
        for (int i = 0; i < ds.num_decals; i++)
            n += ds.decals[i].colors[0][3] != 0;
        return n;
    }

    temp_dir_t dir;
    model_t *world = nullptr, *door = nullptr, *box = nullptr;
    render_entity_t worldentity;
    render_entity_t *scenelist[8] = {};
    std::vector<unsigned char> visible;
    surface_state_t savedsurface;
};

constexpr float floor_centre[3] = {128, 128, 0};
constexpr float up[3] = {0, 0, 1};
constexpr float eye_above[3] = {128, 128, 64};

TEST_F(Decals, TheQueueHolds1024SplatsAndNumbersEach)
{
    const float origin[3] = {0, 0, 0};
    // One splat more than fits: the last is refused and takes no number, so the counter stops at
    // 1024.
    for (int i = 0; i < R_MAX_DECAL_SPLATS + 1; i++)
        R_DecalSystem_QueueSplat(origin, up, 1, 1, 1, 1, 0, 0, 1, 1, 8);
    EXPECT_EQ(r_decal_splats.count, R_MAX_DECAL_SPLATS);
    EXPECT_EQ(r_decal_splats.splats[R_MAX_DECAL_SPLATS - 1].sequence, R_MAX_DECAL_SPLATS - 1);
    EXPECT_EQ(cl.decal_sequence, unsigned(R_MAX_DECAL_SPLATS));
    Cvar_SetValueQuick(&cl_decals_newsystem, 0);
    r_decal_splats.count = 0;
    R_DecalSystem_QueueSplat(origin, up, 1, 1, 1, 1, 0, 0, 1, 1, 8);
    EXPECT_EQ(r_decal_splats.count, 0);
    Cvar_SetValueQuick(&cl_decals_newsystem, 1);
}

// A splat along x onto the floor: strength falls from the splat's plane to
// 0 at the cube's faces, and no corner leaves the cube. Along the floor's
// normal every corner lies near the plane: twice the alpha, at most 1.
TEST_F(Decals, StrengthIsZeroAtTheCubesFacesAndClampedAtItsCentre)
{
    const float along_x[3] = {1, 0, 0};
    Splat(floor_centre, along_x, 16, 1, 10);
    decal_system_t &ds = worldentity.decals;
    ASSERT_GT(ds.num_decals, 0);
    bool sawface = false;
    for (int i = 0; i < ds.num_decals; i++)
        for (int c = 0; c < 3; c++) {
            const float *p = ds.decals[i].positions[c];
            EXPECT_GE(p[0], 112 - 0.02f);
            EXPECT_LE(p[0], 144 + 0.02f);
            EXPECT_NEAR(p[2], 0.125f, 1e-4f);      // pushed off the floor by the bias
            // The strength is doubled before it is clamped, so it stays at 1 out to half the size:
            // x 136 gives (1 - 0.5) * 2 = 1, x 140 gives 0.5 and x 144 gives 0.
            const float expected = std::clamp((1 - std::fabs(p[0] - 128) / 16) * 2, 0.0f, 1.0f);
            EXPECT_NEAR(ds.decals[i].colors[c][0], expected, 1e-4f);
            // Shows that clipping did cut corners at the cube's faces; the bounds above would also
            // pass for a mark that stops short.
            sawface |= std::fabs(std::fabs(p[0] - 128) - 16) < 0.02f;
        }
    EXPECT_TRUE(sawface);
    EXPECT_EQ(r_refdef.counters[R_COUNTER_TOTALDECALS], ds.num_decals);
    // The distance from the plane is now the bias, 0.125. Alpha 1 gives 1.984375, clamped to 1;
    // alpha 0.25 gives 0.49609375, which stays below the clamp.
    for (const float alpha : {1.0f, 0.25f}) {
        SCOPED_TRACE(alpha);
        R_DecalSystem_Clear(&ds);
        Splat(floor_centre, up, 16, alpha, 10);
        ASSERT_GT(ds.num_decals, 0);
        const float expected = std::min(1.0f, (1 - 0.125f / 16) * alpha * 2);
        for (int i = 0; i < ds.num_decals; i++)
            for (int c = 0; c < 3; c++)
                EXPECT_NEAR(ds.decals[i].colors[c][1], expected, 1e-5f);
    }
    R_DecalSystem_Clear(&ds);
}

TEST_F(Decals, GrowthKeepsEveryDecalAndDrops16BitElementsPast21845)
{
    decal_system_t ds;
    AddDecals(&ds, 16);
    EXPECT_EQ(ds.max_decals, 16);
    // The first 16 decals fill the first allocation, and the seventeenth doubles it.
    AddDecals(&ds, 1, 16);
    EXPECT_EQ(ds.max_decals, 32);
    ASSERT_EQ(ds.num_decals, 17);
    for (int i = 0; i < 17; i++)
        EXPECT_EQ(ds.decals[i].sequence, unsigned(i));
    // The element arrays count up over the full capacity and not just the used part: 32 decals
    // need 96 indices, 0 to 95.
    for (int i = 0; i < 96; i++)
        ASSERT_EQ(ds.elements32[i], i);
    ASSERT_NE(ds.elements16, nullptr);
    EXPECT_EQ(ds.elements16[95], 95);
    AddDecals(&ds, 16384 - 17, 17);
    EXPECT_EQ(ds.max_decals, 16384);
    EXPECT_NE(ds.elements16, nullptr);
    // One more doubles the room to 32768 decals, or 98304 vertices. A 16-bit index ends at 65535,
    // so the short array is dropped and the 32-bit one serves alone.
    AddDecals(&ds, 1, 16384);
    EXPECT_EQ(ds.max_decals, 32768);
    EXPECT_EQ(ds.elements16, nullptr);
    EXPECT_EQ(ds.elements32[3 * 32768 - 1], 3 * 32768 - 1);
    EXPECT_EQ(ds.decals[16384].sequence, 16384u);
    R_DecalSystem_Clear(&ds);
    EXPECT_EQ(ds.decals, nullptr);
    EXPECT_EQ(ds.max_decals, 0);
}

TEST_F(Decals, AgingKillsOlderSplatsAndClosesTheHoles)
{
    // Ten decals numbered 0 to 9 meet a counter of 10. A limit of 4 keeps 6 to 9, and a limit of 0
    // still keeps the newest, 9. With 4096 the difference 10 - 4096 is below zero and must not
    // wrap to a large unsigned number, or the whole set would die.
    const struct { int max; int live; unsigned int oldest; } cases[] = {{4, 4, 6}, {0, 1, 9}, {4096, 10, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.max);
        Cvar_SetValueQuick(&cl_decals_max, float(c.max));
        // AddDecals bypasses the splat path, so the model is set by hand to match the entity's.
        worldentity.decals.model = world;
        AddDecals(&worldentity.decals, 10);
        cl.decal_sequence = 10;
        r_refdef.scene.time = 5;
        R_DecalSystem_AgeEntity(&worldentity);
        const decal_system_t &ds = worldentity.decals;
        EXPECT_EQ(ds.num_decals, c.live);
        EXPECT_EQ(Live(ds), c.live);
        EXPECT_EQ(ds.free_decal, c.live);
        unsigned int oldest = ~0u;
        for (int i = 0; i < ds.num_decals; i++)
            oldest = std::min(oldest, ds.decals[i].sequence);
        EXPECT_EQ(oldest, c.oldest);
        R_DecalSystem_Clear(&worldentity.decals);
    }
    Cvar_SetValueQuick(&cl_decals_max, 4096);
}

// A white floor under a splat of strength 1 reads black until the fade,
// half at its middle and white once the decal has died.
TEST_F(Decals, ADecalFadesAfterItsTime)
{
    // A decal holds its strength for 20 seconds and then loses it evenly over fadetime. At age
    // 20.5 with fadetime 1 half is left, so white reads about 255 * 0.5 = 128; at 21 nothing is
    // left. With fadetime 0 it is already gone at 20.
    const struct { float fadetime; double age; int red; } cases[] = {
        {1, 0, 0}, {1, 19.9, 0}, {1, 20, 0}, {1, 20.5, 128}, {1, 21, 255}, {0, 20, 255},
    };
    SetScene({});
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "fadetime " << c.fadetime << " age " << c.age);
        Cvar_SetValueQuick(&cl_decals_fadetime, c.fadetime);
        Splat(floor_centre, up, 8, 1, 100);
        DrawOnWhite(100, eye_above, 0);    // each drawn frame marks the time the next aging counts from
        Apply(100 + c.age);
        const std::vector<std::uint8_t> pixels = DrawOnWhite(100 + c.age, eye_above, 0);
        EXPECT_NEAR(Red(pixels, window_size / 2, window_size / 2), c.red, 2);
        EXPECT_EQ(Red(pixels, 1, 1), 255);     // outside the 16-unit square
        R_DecalSystem_Clear(&worldentity.decals);
    }
    Cvar_SetValueQuick(&cl_decals_fadetime, 1);
}

// The plane is the decal's own: seen from below the floor nothing is drawn.
TEST_F(Decals, ADecalIsNotDrawnFromBehindItsPlane)
{
    SetScene({});
    Splat(floor_centre, up, 8, 1, 1);
    DrawOnWhite(1, eye_above, 0);
    // A count above 0 from the front proves the mark exists, so the later 0 comes from the side it
    // is seen from.
    const int fromabove = r_refdef.counters[R_COUNTER_DRAWNDECALS];
    EXPECT_GT(fromabove, 0);
    const float eye_below[3] = {128, 128, -64};
    DrawOnWhite(1, eye_below, 180);
    EXPECT_EQ(r_refdef.counters[R_COUNTER_DRAWNDECALS], 0);
}

// The door's marks are in its own space: moved along y, it carries them.
TEST_F(Decals, AMovingDoorCarriesItsDecals)
{
    render_entity_t doorent = Entity(door);
    SetScene({&doorent});
    const float face[3] = {80, 128, 48};
    const float along_x[3] = {1, 0, 0};
    Splat(face, along_x, 8, 1, 1);
    ASSERT_GT(doorent.decals.num_decals, 0);
    const float eye[3] = {200, 128, 48};
    std::vector<std::uint8_t> before = DrawOnWhite(1, eye, 90);
    EXPECT_LT(Red(before, window_size / 2, window_size / 2), 5);
    const std::vector<decal_triangle_t> stored(doorent.decals.decals, doorent.decals.decals + doorent.decals.num_decals);
    // The value is assigned in place, so the scene still points at the same doorent. The decals
    // are carried over by hand, as Entity builds a fresh entity.
    doorent = [&] {
        render_entity_t moved = Entity(door, 0, 24, 0);
        moved.decals = doorent.decals;
        return moved;
    }();
    Apply(2);
    const std::vector<std::uint8_t> after = DrawOnWhite(2, eye, 90);
    // The mark spanned y 120 to 136 and now spans 144 to 160, still inside the window's 96 to 160.
    // Its old centre is white and the number of dark bytes stays the same.
    EXPECT_EQ(Red(after, window_size / 2, window_size / 2), 255);
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](std::uint8_t b) { return b < 5; }),
              std::count_if(before.begin(), before.end(), [](std::uint8_t b) { return b < 5; }));
    ASSERT_EQ(doorent.decals.num_decals, int(stored.size()));
    for (std::size_t i = 0; i < stored.size(); i++)
        EXPECT_EQ(std::vector<float>(&stored[i].positions[0][0], &stored[i].positions[0][0] + 9),
                  std::vector<float>(&doorent.decals.decals[i].positions[0][0],
                                     &doorent.decals.decals[i].positions[0][0] + 9));
    R_DecalSystem_Clear(&doorent.decals);
}

TEST_F(Decals, IneligibleEntitiesLoseTheirDecals)
{
    const float face[3] = {80, 128, 48};
    const float along_x[3] = {1, 0, 0};
    // ataging tells when the marks go: true if passing time with an empty queue is enough, false
    // if the test sends another splat at the entity.
    const struct { const char *name; float opacity; std::uint32_t flags; int keeps; bool ataging; } cases[] = {
        {"half transparent", 0.5f, 0, 1, true},
        {"additive", 1, ENTFLAG_ADDITIVE, 1, true},
        {"drawn without depth test", 1, ENTFLAG_NODEPTHTEST, 1, false},
        {"keeps no decals", 1, 0, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        render_entity_t doorent = Entity(door);
        SetScene({&doorent});
        Splat(face, along_x, 8, 1, 1);
        ASSERT_GT(doorent.decals.num_decals, 0);
        doorent.opacity = c.opacity;
        doorent.render_flags = c.flags;
        doorent.keeps_decals = c.keeps;
        if (c.ataging)
            Apply(2);
        else
            Splat(face, along_x, 8, 1, 2);
        EXPECT_EQ(doorent.decals.num_decals, 0);
        EXPECT_EQ(doorent.decals.decals, nullptr);
        R_DecalSystem_Clear(&doorent.decals);
    }
}

// A mesh model takes marks only with cl_decals_models; they cover whole
// triangles and follow them from pose to pose.
TEST_F(Decals, AnAnimatedModelsDecalsFollowTheirTriangles)
{
    render_entity_t boxent = Entity(box, 128, 128, 0);
    boxent.blended_frames[0] = {0, 1};
    SetScene({&boxent});
    const float side[3] = {144, 128, 16};
    const float along_x[3] = {1, 0, 0};
    Splat(side, along_x, 8, 1, 1);
    EXPECT_EQ(boxent.decals.num_decals, 0);
    Cvar_SetValueQuick(&cl_decals_models, 1);
    Splat(side, along_x, 8, 1, 2);
    ASSERT_GT(boxent.decals.num_decals, 0);
    // An index of 0 or more ties the decal to a triangle of the mesh, which lets it move with the
    // pose.
    for (int i = 0; i < boxent.decals.num_decals; i++)
        EXPECT_GE(boxent.decals.decals[i].triangle_index, 0);
    boxent.blended_frames[0] = {1, 1};
    const float eye[3] = {200, 128, 16};
    DrawOnWhite(2, eye, 90);
    const int drawn = r_refdef.counters[R_COUNTER_DRAWNDECALS];
    ASSERT_GT(drawn, 0);
    // The drawn corners are the raised pose's vertices of each triangle.
    const decal_system_t &ds = boxent.decals;
    // positions holds nine floats for a drawn decal, and + 2 picks the height: decal 1, corner 2
    // is at (1 * 3 + 2) * 3 + 2 = 17. i and n advance together, so the decals are taken to be
    // drawn in stored order without gaps.
    for (int i = 0, n = 0; i < ds.num_decals && n < drawn; i++, n++) {
        const decal_triangle_t &d = ds.decals[i];
        for (int c = 0; c < 3; c++)
            EXPECT_NEAR(ds.positions[(n * 3 + c) * 3 + 2], d.positions[c][2] + MESHFIXTURE_LIFT, 1e-3f);
    }
    R_DecalSystem_Clear(&boxent.decals);
    // The cvar outlives the test, so it goes back to 0.
    Cvar_SetValueQuick(&cl_decals_models, 0);
}

} // namespace
