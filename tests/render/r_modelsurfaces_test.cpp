// A model's surfaces drawn pass by pass on Mesa, paths 0, 1 and 2: runs
// counted in draws by the recording layer, the pass filters, the depth-only
// and prepass runs, sky masking with its scissor and fog colour, light
// styles read back from the lightmaps, overdraw pixels and the statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "fixtures/level_view.h"
#include "fixtures/texture_module.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_textures.h"
#include "gfx/palette.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_material.h"
#include "render/r_meshqueue.h"
#include "render/r_modelsurfaces.h"
#include "render/r_screentargets.h"
#include "render/r_shadow.h"
#include "render/r_sky.h"
#include "render/r_surfstate.h"
#include "screen/cl_screen.h"
#include "server/server.h"

namespace {

constexpr int view_width = 160;
constexpr int view_height = 120;
// Height over width, 120 / 160 = 0.75. RayDistance takes it as the vertical slope of a ray through
// the top edge, where the slope at the left and right edges is 1.
constexpr float view_aspect = float(view_height) / view_width;

// The five passes a model's drawing operations ask for.
enum pass_t { PASS_NORMAL, PASS_SKY, PASS_DEPTH, PASS_DEBUG, PASS_PREPASS };

// Only the normal pass hands on writedepth; the other passes fix their flags here, so an argument
// given with them has no effect.
void DrawPass(render_entity_t *ent, pass_t pass, bool writedepth = true)
{
    switch (pass) {
    case PASS_NORMAL: R_Model_DrawSurfaces(ent, false, writedepth, false, false, false); break;
    case PASS_SKY: R_Model_DrawSurfaces(ent, true, true, false, false, false); break;
    case PASS_DEPTH: R_Model_DrawSurfaces(ent, false, false, true, false, false); break;
    case PASS_DEBUG: R_Model_DrawSurfaces(ent, false, false, false, true, false); break;
    case PASS_PREPASS: R_Model_DrawSurfaces(ent, false, true, false, false, true); break;
    }
}

// The draw calls the device received while draw ran.
int RecordedDraws(const std::function<void()> &draw)
{
    // Cleared before the start so that the count holds the calls of this run alone, whatever an
    // earlier recording left behind.
    GLRecord_Clear();
    GLRecord_Start();
    draw();
    GLRecord_Stop();
    int n = 0;
    // rfind with position 0 can match only at the start of the string, so this is a prefix test: a
    // call such as glDrawElements counts, while binds and state changes do not.
    for (const std::string &call : GLRecord_Calls())
        n += call.rfind("glDraw", 0) == 0 || call.rfind("glMultiDraw", 0) == 0;
    return n;
}

// The room of the fixture with every wall but the sky ceiling in "wall",
// each lit by its own grey; the east wall alone lit by style 1.
constexpr std::uint8_t wall_light[Z1MAP_WALLS] = {32, 96, 64, 80, 128, 0};
z1map_t LitRoom()
{
    z1map_t map = Z1Map_Room();
    for (int w = 0; w < Z1MAP_WALLS; ++w) {
        z1map_wall_t &wall = map.rooms[0].walls[std::size_t(w)];
        if (w != Z1MAP_WALL_CEILING)
            wall.texture = Z1MAP_TEX_WALL;
        // The same value in all three channels makes the light grey, so reading one channel back
        // from the lightmap is enough to know it.
        std::fill_n(wall.light, 3, wall_light[w]);
    }
    // With the first style slot of this wall alone set to 1, a change of style_scale256[1]
    // concerns one surface and leaves the other walls' lightmaps as they were.
    map.rooms[0].walls[Z1MAP_WALL_EAST].styles[0] = 1;
    return map;
}

// A level on the parameter's path after one screen update, which leaves the
// frame's view, fog and buffers set; then the view is made current again
// over black, every world surface visible.
class ModelSurfaces : public LevelViewTest, public testing::WithParamInterface<int> {
protected:
    ModelSurfaces() : LevelViewTest(view_width, view_height) {}
    void SetUp() override
    {
        LevelViewTest::SetUp();
        // A fatal assertion in the base class returns only from its own function, so the failure
        // has to be asked for here before the rest builds on a view that was not set up.
        if (HasFatalFailure())
            return;
        Palette_Init();
        Cvar_RegisterVariable(&r_sky_scissor);
        cl.cszh_draw_world = 1;
        // Read after the registration above and before any test body changes a value, so that
        // TearDown can put back what each variable held.
        for (std::size_t i = 0; i < std::size(variables); ++i)
            savedvalues[i] = variables[i]->value;
    }
    void TearDown() override
    {
        // googletest runs TearDown after a failed assertion too, so a test that leaves its body
        // early does not pass its settings on to the next one.
        for (std::size_t i = 0; i < std::size(variables); ++i)
            Cvar_SetValueQuick(variables[i], savedvalues[i]);
        r_shadow.prepass_inuse = 0;
        r_fb.water.rendering_views = 0;
        sv.active = 0;
        cl.cszh_draw_world = 0;
        // Drops what a test queued and did not draw, before the base class tears down.
        MeshQueue_Reset();
        LevelViewTest::TearDown();
    }
    // Writes the map, starts the backend on the path under test, loads the level and runs one
    // frame. On return the styles are at 256, all world surfaces are visible, the lightmaps are
    // settled and the buffers are clear, which is the state the tests count from.
    void Start(const z1map_t &map, const float eye[3])
    {
        const z1map_file_t file = Z1Map_Make(map, Z1MAP_V29);
        dir.Write("maps/test.bsp", std::string(file.bsp.begin(), file.bsp.end()));
        StartBackend(GetParam());
        ASSERT_NE(LoadLevel("maps/test.bsp"), nullptr);
        // Zero angles at scale 1 make the view look along +x from eye. RayDistance builds its rays
        // for exactly this view, so another angle here would make the pixel tests compare the
        // wrong walls.
        Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, eye[0], eye[1], eye[2], 0, 0, 0, 1);
        SetStyles(256);
        SCR_UpdateScreen();
        // Set again after the update, so that the passes below see 256 in each style whatever the
        // frame stored there.
        SetStyles(256);
        Clear();
        ASSERT_EQ(r_refdef.vis_surfaces, world->num_surfaces);
        // Marks even the surfaces the frame itself left out, so a test that does not call
        // SetVisible draws the whole room.
        std::fill_n(r_refdef.world_surface_visible, world->num_surfaces, 1);
        DrawPass(&worldentity, PASS_NORMAL);   // the styles' last values settle
        Clear();
    }
    static void SetStyles(int value)
    {
        // 256 is the neutral scale: the tests read the map's own light back at 256 and twice as
        // much at 512.
        std::fill(std::begin(r_refdef.scene.style_scale256), std::end(r_refdef.scene.style_scale256), value);
        r_refdef.scene.lightmap_brightness = 1;
    }
    static void Clear()
    {
        // glClear obeys the colour and depth masks, and a pass may have left either closed. Both
        // are opened first, or the old picture or depth would survive into the next case.
        R_SetViewport(&r_refdef.view.viewport);
        GL_ColorMask(1, 1, 1, 1);
        GL_DepthMask(1);
        const float black[4] = {0, 0, 0, 1};
        // Depth is cleared to 1, the far end, so the tests can take any value below 1 as written
        // by a pass.
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, black, 1, 0);
    }
    std::vector<float> ReadDepth() const
    {
        std::vector<float> depth(std::size_t(view_width) * view_height);
        // Rows come from the bottom up, so pixel (px, py) is at py * view_width + px with py
        // counted from the lower edge, the same way RayDistance counts y.
        gl_entry.glReadPixels(0, 0, view_width, view_height, GL_DEPTH_COMPONENT, GL_FLOAT, depth.data());
        return depth;
    }
    // The world's surfaces of a texture, in drawing order.
    std::vector<model_surface_t *> Surfaces(const std::string &texture) const
    {
        std::vector<model_surface_t *> out;
        for (int i = 0; i < world->nummodelsurfaces; ++i) {
            // The sorted list holds indices into data_surfaces, not surfaces. Walking it gives the
            // order of drawing, on which the run tests depend.
            model_surface_t *s = world->data_surfaces + world->sortedmodelsurfaces[i];
            if (texture == s->texture->name)
                out.push_back(s);
        }
        return out;
    }
    void SetVisible(const std::function<bool(const model_surface_t &)> &visible) const
    {
        // Overwrites the flag of each surface, so a second call replaces the first choice and does
        // not add to it.
        for (int i = 0; i < world->num_surfaces; ++i)
            r_refdef.world_surface_visible[i] = visible(world->data_surfaces[i]);
    }
    // The material a texture resolves to for the world entity in this frame
    // with its flags changed; the passes of the frame read it from the cache.
    texture_t *SetFlags(texture_t *texture, std::uint32_t set, std::uint32_t clear = 0)
    {
        // The material is resolved for the active entity, so the world must be activated first to
        // get the cached material its passes will use.
        R_SurfState_ActivateModelEntity(&worldentity, true, true, false);
        texture_t *material = R_Texture_ResolveCurrent(texture);
        // The set bits go in before the clear bits come out, so a flag named in both ends up
        // cleared.
        material->currentmaterialflags = (material->currentmaterialflags | set) & ~clear;
        // Forgets the active entity again, so that the next pass starts by activating its own and
        // does not find the state of this call.
        r_surface.entity = nullptr;
        return material;
    }
    texture_t *Texture(const std::string &name) const
    {
        // The first texture of that name wins; a name the map does not hold gives null, which the
        // caller has to check.
        for (int i = 0; i < world->num_textures; ++i)
            if (name == world->data_textures[i].name)
                return &world->data_textures[i];
        return nullptr;
    }
    // Paired with savedvalues by index. A variable that a new test changes belongs in this list,
    // with both sizes raised together, or its value leaks into later tests.
    cvar_t *const variables[7] = {&r_showsurfaces, &r_fakelight, &r_speeds, &r_showoverdraw, &r_sky_scissor,
                                  &r_z1bsp_skymasking, &r_batch_debugdynamicvertexpath};
    float savedvalues[7] = {};
};

constexpr float room_centre[3] = {128, 128, 64};

// The four upright walls in "wall": the map numbers them one after another,
// so each run of them is one range of the model's buffers, one draw.
bool SideWall(const model_surface_t &s)
{
    // The floor also carries "wall", so the name alone would give five surfaces. Its box has no
    // height, while an upright wall spans the room's full 128 units.
    return std::string(s.texture->name) == "wall" && s.maxs[2] - s.mins[2] == 128;
}

// Each step changes one property of the third wall or of the shared material and compares the draw
// count with a baseline, which shows the properties that split a run in each pass.
TEST_P(ModelSurfaces, RunsAreAdjacentSurfacesOfOneTextureAndOneLightmap)
{
    Start(LitRoom(), room_centre);
    std::vector<model_surface_t *> walls;
    for (model_surface_t *s : Surfaces("wall"))
        if (SideWall(*s))
            walls.push_back(s);
    ASSERT_EQ(walls.size(), 4u);
    for (const model_surface_t *s : walls)
        ASSERT_EQ(s->lightmaptexture, walls[0]->lightmaptexture) << "one lightmap texture holds the room's walls";
    SetVisible(SideWall);
    // Only the normal and prepass counts serve as baselines, since one run may take more than one
    // draw there; a depth-only run is expected to be exactly one.
    const auto draws = [&](pass_t pass) { return RecordedDraws([&] { DrawPass(&worldentity, pass); }); };
    const auto fakelight = [&] {
        Cvar_SetValueQuick(&r_fakelight, 2);
        const int n = draws(PASS_NORMAL);
        Cvar_SetValueQuick(&r_fakelight, 0);
        return n;
    };
    // Baselines: the walls as one run.
    const int normal = draws(PASS_NORMAL), prepass = draws(PASS_PREPASS), fake = fakelight();
    ASSERT_GT(normal, 0);
    ASSERT_GT(prepass, 0);
    EXPECT_EQ(draws(PASS_DEPTH), 1);

    rtexture_t *const saved = walls[2]->lightmaptexture;
    // Walls 0 and 1 stay together, wall 2 stands alone and wall 3 starts again, so one run becomes
    // three. The depth-only, prepass and fakelight counts must stay the same, as those runs do not
    // split at a lightmap.
    walls[2]->lightmaptexture = r_texture_grey128;
    EXPECT_EQ(draws(PASS_NORMAL), 3 * normal) << "A, B with its own lightmap, C";
    EXPECT_EQ(draws(PASS_DEPTH), 1);
    EXPECT_EQ(draws(PASS_PREPASS), prepass);
    EXPECT_EQ(fakelight(), fake);
    walls[2]->lightmaptexture = saved;

    // Another texture between two of the walls: wall, lava, wall.
    texture_t *const wall = walls[0]->texture;
    // The sorted list is not rebuilt, so the lava stays in third place: walls 0 and 1, the lava,
    // wall 3 make three runs.
    walls[2]->texture = Texture("+0lava");
    ASSERT_NE(walls[2]->texture, nullptr);
    EXPECT_EQ(draws(PASS_DEPTH), 3);
    // A material the pass does not take is skipped with the surfaces of its texture that follow.
    SetFlags(wall, 0, MATERIALFLAG_WALL);
    EXPECT_EQ(draws(PASS_DEPTH), 1) << "the lava alone";
    // MATERIALFLAG_WALL is back, so only MATERIALFLAG_NODRAW can now keep the walls out; the count
    // stays at the lava's one draw.
    SetFlags(wall, MATERIALFLAG_WALL | MATERIALFLAG_NODRAW);
    EXPECT_EQ(draws(PASS_DEPTH), 1);
    SetFlags(wall, 0, MATERIALFLAG_NODRAW);
    walls[2]->texture = wall;
    EXPECT_EQ(r_surface.entity, nullptr);
}

TEST_P(ModelSurfaces, NoModelOrNoVisibleSurfaceDrawsNothing)
{
    Start(LitRoom(), room_centre);
    render_entity_t nomodel = worldentity;
    nomodel.model = nullptr;
    // A value the pass would reset if it got past the model check; the visible-surface loop below
    // shows that reset.
    r_surface.entity = &worldentity;
    GLRecord_Clear();
    GLRecord_Start();
    DrawPass(&nomodel, PASS_NORMAL);
    GLRecord_Stop();
    // Stricter than counting draws: not even a state change may reach the device.
    EXPECT_TRUE(GLRecord_Calls().empty());
    EXPECT_EQ(r_surface.entity, &worldentity) << "the surface state is not touched";

    const int number = int(Surfaces("wall")[0] - world->data_surfaces);
    SetVisible([](const model_surface_t &) { return false; });
    // Raised by hand on a surface that is not visible. The passes must neither rebuild its
    // lightmap nor lower the flag, so a rebuild stays due until the surface is seen.
    world->brush.lightmapupdateflags[number] = 1;
    const int rebuilds = r_refdef.counters[R_COUNTER_LIGHTMAPUPDATES];
    for (pass_t pass : {PASS_NORMAL, PASS_SKY, PASS_DEPTH, PASS_PREPASS}) {
        SCOPED_TRACE(int(pass));
        // Set to a known entity so that null afterwards proves the pass went as far as resetting
        // the state, unlike the case without a model.
        r_surface.entity = &worldentity;
        EXPECT_EQ(RecordedDraws([&] { DrawPass(&worldentity, pass); }), 0);
        EXPECT_EQ(r_surface.entity, nullptr);
    }
    EXPECT_EQ(r_refdef.counters[R_COUNTER_LIGHTMAPUPDATES], rebuilds);
    EXPECT_EQ(world->brush.lightmapupdateflags[number], 1) << "no lightmap rebuilt";
    world->brush.lightmapupdateflags[number] = 0;
}

TEST_P(ModelSurfaces, TheSkyOnlyPassMasksTheSkyAndSkipsTheWalls)
{
    Start(LitRoom(), room_centre);
    // The masked column is the value of r_sky_state.masked after the pass; only the sky pass over
    // a sky surface may raise it.
    const struct { const char *name; pass_t pass; bool sky; int masked; bool walldraws; } cases[] = {
        {"sky pass over the walls", PASS_SKY, false, 0, false},
        {"sky pass over the sky", PASS_SKY, true, 1, false},
        {"normal pass over the walls", PASS_NORMAL, false, 0, true},
        {"normal pass over a sky that is no wall", PASS_NORMAL, true, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetVisible([&](const model_surface_t &s) { return (std::string(s.texture->name) == "sky1") == c.sky; });
        // The flag stays up once a pass has set it, so each case lowers it first.
        r_sky_state.masked = 0;
        const int draws = RecordedDraws([&] { DrawPass(&worldentity, c.pass); });
        EXPECT_EQ(r_sky_state.masked, c.masked);
        // Draws are compared for the walls alone; for the sky the masked flag is the measure.
        if (!c.sky) {
            EXPECT_EQ(draws > 0, c.walldraws);
        }
    }
}

TEST_P(ModelSurfaces, DepthOnlyRunsSkipWhatDoesNotHideWhatLiesBehind)
{
    Start(LitRoom(), room_centre);
    SetVisible(SideWall);
    texture_t *const wall = Surfaces("wall")[0]->texture;
    // Blending, alpha test and missing depth test keep a wall out in any view. The water surface
    // and reflection flags do so only while a water view is rendered, and refraction alone does
    // not.
    const struct { const char *name; std::uint32_t flags; int views; int draws; } cases[] = {
        {"opaque", 0, 0, 1},
        {"blended", MATERIALFLAG_BLENDED, 0, 0},
        {"alpha-tested", MATERIALFLAG_ALPHATEST, 0, 0},
        {"no depth test", MATERIALFLAG_NODEPTHTEST, 0, 0},
        {"water surface, no water view", MATERIALFLAG_WATERSURFACE, 0, 1},
        {"reflecting, no water view", MATERIALFLAG_REFLECT, 0, 1},
        {"refracting in a water view", MATERIALFLAG_REFRACT, 1, 1},
        {"water surface in a water view", MATERIALFLAG_WATERSURFACE, 1, 0},
        {"reflecting in a water view", MATERIALFLAG_REFLECT, 1, 0},
    };
    // Each case clears the flags of this set that it does not ask for, so the alpha-tested case,
    // for example, does not still carry the blended flag of the case before it.
    constexpr std::uint32_t all = MATERIALFLAG_BLENDED | MATERIALFLAG_ALPHATEST | MATERIALFLAG_NODEPTHTEST |
                                  MATERIALFLAG_WATERSURFACE | MATERIALFLAG_REFLECT | MATERIALFLAG_REFRACT;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetFlags(wall, c.flags, all & ~c.flags);
        r_fb.water.rendering_views = c.views;
        Clear();
        EXPECT_EQ(RecordedDraws([&] { DrawPass(&worldentity, PASS_DEPTH); }), c.draws);
        const std::vector<float> depth = ReadDepth();
        // True when fewer than all 160 x 120 = 19200 pixels are still at the cleared depth. It
        // ties the recorded draw to a real depth write, and no draw to an untouched buffer.
        EXPECT_EQ(std::count(depth.begin(), depth.end(), 1.0f) < std::ptrdiff_t(depth.size()), c.draws > 0);
    }
    SetFlags(wall, 0, all);
}

TEST_P(ModelSurfaces, AlphaTestedWallsWriteDepthWhateverThePassAsks)
{
    z1map_t map = LitRoom();
    map.rooms[0].walls[Z1MAP_WALL_EAST].texture = Z1MAP_TEX_FENCE;
    Start(map, room_centre);
    // An opaque wall follows the argument; the fence leaves depth even when the pass is told not
    // to write it.
    const struct { bool writedepth; bool fence; bool written; } cases[] = {
        {false, false, false}, {true, false, true}, {false, true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "write depth " << c.writedepth << ", fence " << c.fence);
        // Told apart by the first letter of the texture name: '{' is the fence, 'w' is "wall", and
        // the sky stays hidden in both.
        SetVisible([&](const model_surface_t &s) { return s.texture->name[0] == (c.fence ? '{' : 'w'); });
        Clear();
        DrawPass(&worldentity, PASS_NORMAL, c.writedepth);
        const std::vector<float> depth = ReadDepth();
        const auto written = std::count_if(depth.begin(), depth.end(), [](float d) { return d < 1; });
        EXPECT_EQ(written > 0, c.written);
    }
}

TEST_P(ModelSurfaces, ShowSurfacesSendsSkyToTheListAndAlphaTestToTheQueue)
{
    z1map_t map = LitRoom();
    map.rooms[0].walls[Z1MAP_WALL_EAST].texture = Z1MAP_TEX_FENCE;
    Start(map, room_centre);
    SetVisible([](const model_surface_t &s) { return s.texture->name[0] == '{' || s.texture->name[0] == 's'; });
    // Modes 1 and 2 take the sky away from masking and still draw the fence at once. Mode 3 masks
    // the sky as mode 0 does, but moves the fence to the queue.
    const struct { int show; int masked; bool queued; } cases[] = {{0, 1, false}, {1, 0, false}, {2, 0, false},
                                                                    {3, 1, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.show);
        Cvar_SetValueQuick(&r_showsurfaces, float(c.show));
        // What an earlier case queued would otherwise be drawn by MeshQueue_DrawAll and counted
        // for this one.
        MeshQueue_Reset();
        r_sky_state.masked = 0;
        Clear();
        // Masking draws the sky's depth; the surface list takes the sky
        // instead, and this map's sky has no layers for it to draw.
        EXPECT_EQ(RecordedDraws([&] { DrawPass(&worldentity, PASS_SKY); }) > 0, c.masked == 1);
        EXPECT_EQ(r_sky_state.masked, c.masked);
        EXPECT_EQ(RecordedDraws([&] { DrawPass(&worldentity, PASS_NORMAL); }) > 0, !c.queued) << "the fence";
        // The other half of the check above: a fence the pass did not draw must come out of the
        // queue, and one it drew must not come a second time.
        EXPECT_EQ(RecordedDraws(MeshQueue_DrawAll) > 0, c.queued);
    }
    // TearDown does not touch r_sky_state, so a test that changes it resets it here.
    r_sky_state = {};
}

TEST_P(ModelSurfaces, BlendedRunsAreQueuedOnceEvenWithTheDeferredPrepass)
{
    Start(LitRoom(), room_centre);
    SetVisible([](const model_surface_t &s) { return std::string(s.texture->name) == "wall"; });
    texture_t *const wall = Surfaces("wall")[0]->texture;
    // With the prepass in use, the prepass queues the blended walls and the normal pass leaves
    // them alone. If both queued them, each would be blended into the picture twice.
    const struct { const char *name; pass_t pass; int inuse; bool queued; } cases[] = {
        {"normal pass", PASS_NORMAL, 0, true},
        {"normal pass, the prepass in use", PASS_NORMAL, 1, false},
        {"the prepass", PASS_PREPASS, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetFlags(wall, MATERIALFLAG_BLENDED);
        r_shadow.prepass_inuse = c.inuse;
        MeshQueue_Reset();
        // The pass itself must draw nothing; the surfaces reach the device only when the queue is
        // drawn below.
        EXPECT_EQ(RecordedDraws([&] { DrawPass(&worldentity, c.pass); }), 0);
        EXPECT_EQ(RecordedDraws(MeshQueue_DrawAll) > 0, c.queued);
    }
    r_shadow.prepass_inuse = 0;
    SetFlags(wall, 0, MATERIALFLAG_BLENDED);
}

TEST_P(ModelSurfaces, OnlyTheNormalAndPrepassPassesCountSurfaces)
{
    Start(LitRoom(), room_centre);
    // The last row repeats the normal pass with r_speeds at 0, where the counters must stand
    // still.
    const struct { pass_t pass; int speeds; bool counted; } cases[] = {
        {PASS_NORMAL, 1, true}, {PASS_PREPASS, 1, true}, {PASS_SKY, 1, false},
        {PASS_DEPTH, 1, false}, {PASS_DEBUG, 1, false},  {PASS_NORMAL, 0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "pass " << c.pass << ", r_speeds " << c.speeds);
        Cvar_SetValueQuick(&r_speeds, float(c.speeds));
        const int surfaces = r_refdef.counters[R_COUNTER_ENTITIES_SURFACES];
        const int triangles = r_refdef.counters[R_COUNTER_ENTITIES_TRIANGLES];
        DrawPass(&worldentity, c.pass);
        // The room has six walls of two triangles each, so a counting pass adds 6 surfaces and 12
        // triangles, the sky ceiling included.
        EXPECT_EQ(r_refdef.counters[R_COUNTER_ENTITIES_SURFACES] - surfaces, c.counted ? 6 : 0);
        EXPECT_EQ(r_refdef.counters[R_COUNTER_ENTITIES_TRIANGLES] - triangles, c.counted ? 12 : 0);
    }
}

// A lightmap texel of the surface's block, read back from the device: its red channel.
int LightmapRed(const model_surface_t *s)
{
    const std::vector<std::uint8_t> pixels = TextureModule_Pixels(s->lightmaptexture);
    const int side = R_TextureWidth(s->lightmaptexture);
    const int *origin = s->lightmapinfo->lightmaporigin;
    // Four bytes a texel in the order blue, green, red, alpha, so red is at offset 2. A block at
    // (3, 2) in a texture 64 wide is read at 4 x (2 x 64 + 3) + 2 = 526.
    return pixels[4 * (std::size_t(origin[1]) * std::size_t(side) + std::size_t(origin[0])) + 2];
}

TEST_P(ModelSurfaces, AStyleChangeRebuildsItsSurfacesInEveryPassButDebug)
{
    Start(LitRoom(), room_centre);
    const std::vector<model_surface_t *> walls = Surfaces("wall");
    const model_surface_t *east = nullptr;
    for (const model_surface_t *s : walls)
        if (s->lightmapinfo->styles[0] == 1)
            east = s;
    ASSERT_NE(east, nullptr);
    const int eastnumber = int(east - world->data_surfaces);
    std::vector<int> before;
    for (const model_surface_t *s : walls)
        before.push_back(LightmapRed(s));
    ASSERT_NEAR(LightmapRed(east), wall_light[Z1MAP_WALL_EAST], 2);
    // Where track is true, a debug pass runs first: it notices the style change and raises the
    // flag but rebuilds nothing. The pass in the draw column then shows whether it serves a flag
    // that is already up.
    const struct { const char *name; int value; float brightness; bool track; pass_t draw; bool rebuilt; } cases[] = {
        {"the normal pass tracks and rebuilds", 512, 1, false, PASS_NORMAL, true},
        {"flagged by debug, rebuilt by sky only", 512, 1, true, PASS_SKY, true},
        {"flagged by debug, rebuilt by depth only", 512, 1, true, PASS_DEPTH, true},
        {"flagged by debug, rebuilt by the prepass", 512, 1, true, PASS_PREPASS, true},
        {"flagged by debug, not rebuilt by debug", 512, 1, true, PASS_DEBUG, false},
        {"the sky-only pass does not track", 512, 1, false, PASS_SKY, false},
        {"an unchanged value flags nothing", 256, 1, false, PASS_NORMAL, false},
        {"no lightmap brightness flags nothing", 512, 0, false, PASS_NORMAL, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        r_refdef.scene.style_scale256[1] = std::uint16_t(c.value);
        r_refdef.scene.lightmap_brightness = c.brightness;
        const int rebuilds = r_refdef.counters[R_COUNTER_LIGHTMAPUPDATES];
        if (c.track)
            DrawPass(&worldentity, PASS_DEBUG);
        // Without the debug pass the flag is still down at this point, so a rebuild in the first
        // case comes from the normal pass's own tracking.
        EXPECT_EQ(world->brush.lightmapupdateflags[eastnumber], c.track ? 1 : 0);
        DrawPass(&worldentity, c.draw);
        EXPECT_EQ(r_refdef.counters[R_COUNTER_LIGHTMAPUPDATES] - rebuilds, c.rebuilt ? 1 : 0);
        for (std::size_t i = 0; i < walls.size(); ++i) {
            // Scale 512 is twice 256, so the east wall goes from 96 to 192, still below 255 and
            // not clipped. The other walls must keep the value read before the loop.
            const int want = walls[i] == east && c.rebuilt ? 2 * wall_light[Z1MAP_WALL_EAST] : before[i];
            EXPECT_NEAR(LightmapRed(walls[i]), want, 2) << walls[i] - world->data_surfaces;
        }
        // Back to the settled state: the value the records hold, every lightmap as loaded.
        SetStyles(256);
        // The debug case ends with the flag still up. It is lowered by hand, and the normal pass
        // then brings the lightmap back to scale 256, so each case starts from the same state.
        world->brush.lightmapupdateflags[eastnumber] = 0;
        DrawPass(&worldentity, PASS_NORMAL);
        ASSERT_NEAR(LightmapRed(east), wall_light[Z1MAP_WALL_EAST], 2);
        ASSERT_EQ(world->brush.lightmapupdateflags[eastnumber], 0);
    }
}

// Where the ray of a window point (x, y from the lower left) meets a plane
// of axis at dist, as a distance along the ray, for the view from eye
// looking along +x; infinite when it never does.
float RayDistance(const float eye[3], float x, float y, int axis, float dist)
{
    // The x part is 1, so the result is also the distance along x. The window centre (80, 60)
    // gives (1, 0, 0), and the upper right corner (160, 120) gives (1, -1, 0.75); y falls to the
    // right because +y lies to the left of a view along +x.
    const float direction[3] = {1, -(2 * x / view_width - 1), (2 * y / view_height - 1) * view_aspect};
    // A ray parallel to the plane never meets it; returning here also avoids the division by zero.
    if (direction[axis] == 0)
        return INFINITY;
    const float t = (dist - eye[axis]) / direction[axis];
    // A plane behind the eye gives a negative t and counts as never met, so it cannot win as the
    // nearest wall.
    return t > 0 ? t : INFINITY;
}

// The ray's first wall of the room 0..256 x 0..256 x 0..128 from inside.
int RoomWall(const float eye[3], float x, float y)
{
    int best = -1;
    float nearest = INFINITY;
    for (int w = 0; w < Z1MAP_WALLS; ++w) {
        // w / 2 is the axis and w % 2 the side: 0 and 1 are x 0 and 256, 2 and 3 are y 0 and 256,
        // 4 and 5 are z 0 and 128. From inside, the ray always meets x 256, so a wall is found and
        // -1 stays free for PixelKind.
        const float t = RayDistance(eye, x, y, w / 2, w % 2 ? (w / 2 == 2 ? 128.0f : 256.0f) : 0.0f);
        if (t < nearest) {
            nearest = t;
            best = w;
        }
    }
    return best;
}

// What a pixel sees when its four corners and centre see the same, else -1.
template <typename F>
int PixelKind(F classify, int px, int py)
{
    // A pixel crossed by an edge depends on the rasterizer's rounding, so the callers skip those
    // that give -1 and compare only pixels lying within one kind.
    const int c = classify(px + 0.5f, py + 0.5f);
    for (float dx : {0.0f, 1.0f})
        for (float dy : {0.0f, 1.0f})
            if (classify(px + dx, py + dy) != c)
                return -1;
    return c;
}

TEST_P(ModelSurfaces, SkyMaskingPaintsTheFogColourOnlyWithoutASky)
{
    Start(LitRoom(), room_centre);
    SetVisible([](const model_surface_t &s) { return std::string(s.texture->name) == "sky1"; });
    const float fog[3] = {0.25f, 0.5f, 0.75f};
    std::copy_n(fog, 3, r_fogstate.color);
    // The masked flag rises in all four cases, so the picture and the depth buffer have to tell
    // them apart.
    const struct { const char *name; int active, masking, novis; bool fogcolour, depth; } cases[] = {
        {"no sky: the fog colour", 0, 1, 0, true, true},
        {"a sky: depth alone", 1, 1, 0, false, true},
        {"masking off: nothing", 0, 0, 0, false, false},
        {"no PVS: nothing", 0, 1, 1, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        r_sky_state.active = c.active;
        r_sky_state.masked = 0;
        Cvar_SetValueQuick(&r_z1bsp_skymasking, float(c.masking));
        r_refdef.world_novis = c.novis;
        Clear();
        DrawPass(&worldentity, PASS_SKY);
        EXPECT_EQ(r_sky_state.masked, 1);
        const std::vector<std::uint8_t> pixels = ReadPixelsBGRA();
        const std::vector<float> depth = ReadDepth();
        int ceiling = 0, worst = 0;
        for (int py = 0; py < view_height; ++py)
            for (int px = 0; px < view_width; ++px) {
                const int wall = PixelKind([](float x, float y) { return RoomWall(room_centre, x, y); }, px, py);
                if (wall < 0)
                    continue;
                const bool sky = wall == Z1MAP_WALL_CEILING;
                const std::size_t i = std::size_t(py) * view_width + std::size_t(px);
                for (int k = 0; k < 3; ++k) {
                    // The pixels are blue first, so k = 0 takes fog[2]: the ceiling is expected at
                    // 191, 128, 64 in byte order, from 0.75, 0.5 and 0.25 times 255. All else
                    // stays black.
                    const int want = sky && c.fogcolour ? int(std::lround(fog[2 - k] * 255)) : 0;
                    worst = std::max(worst, std::abs(pixels[4 * i + std::size_t(k)] - want));
                }
                EXPECT_EQ(depth[i] < 1, sky && c.depth) << px << ", " << py;
                ceiling += sky;
            }
        // At least a tenth of the view, 1920 pixels, must have been ceiling, or the comparison
        // could pass with nothing compared.
        EXPECT_GT(ceiling, view_width * view_height / 10);
        EXPECT_LE(worst, 2);
    }
    r_sky_state = {};
    // Neither this flag nor the sky state is restored by TearDown.
    r_refdef.world_novis = 0;
}

TEST_P(ModelSurfaces, TheSkyScissorIsTheUnionOfTheSurfacesOnScreen)
{
    z1map_t map = LitRoom();
    for (int w : {Z1MAP_WALL_WEST, Z1MAP_WALL_SOUTH})
        map.rooms[0].walls[std::size_t(w)].texture = Z1MAP_TEX_SKY;
    Start(map, room_centre);
    std::vector<model_surface_t *> sky = Surfaces("sky1");
    ASSERT_EQ(sky.size(), 3u);
    // Each surface's rectangle joined by bounds; off-screen ones left out.
    const auto expected = [&] {
        // Held as x, y, width, height; a width of 0 means that no rectangle has been joined yet.
        std::array<int, 4> u = {};
        int offscreen = 0;
        for (const model_surface_t *s : sky) {
            if (s->num_vertices == 0)
                continue;
            float mins[3], maxs[3];
            for (int v = 0; v < s->num_vertices; ++v)
                for (int k = 0; k < 3; ++k) {
                    const float p = world->surfmesh.data_vertex3f[3 * (s->num_firstvertex + v) + k];
                    mins[k] = v ? std::min(mins[k], p) : p;
                    maxs[k] = v ? std::max(maxs[k], p) : p;
                }
            int r[4];
            // A non-zero result means the box is not on screen and r holds nothing to join.
            if (R_ScissorForBBox(mins, maxs, r)) {
                ++offscreen;
                continue;
            }
            if (!u[2]) {
                std::copy_n(r, 4, u.begin());
                continue;
            }
            // The far edges are taken before the origin moves, since they need the old one. {10,
            // 20, 30, 40} joined with {30, 10, 50, 20} gives x2 = 80 and y2 = 60, hence {10, 10,
            // 70, 50}.
            const int x2 = std::max(u[0] + u[2], r[0] + r[2]), y2 = std::max(u[1] + u[3], r[1] + r[3]);
            u[0] = std::min(u[0], r[0]);
            u[1] = std::min(u[1], r[1]);
            u[2] = x2 - u[0];
            u[3] = y2 - u[1];
        }
        EXPECT_EQ(offscreen, 1) << "the west wall lies behind the eye";
        return u;
    };
    const auto scissor = [&] {
        // Zeroed first so that the result belongs to this pass alone; with r_sky_scissor off the
        // zeros must still be there afterwards.
        r_sky_state.scissor[0] = r_sky_state.scissor[1] = r_sky_state.scissor[2] = r_sky_state.scissor[3] = 0;
        DrawPass(&worldentity, PASS_SKY);
        return std::array<int, 4>{r_sky_state.scissor[0], r_sky_state.scissor[1], r_sky_state.scissor[2],
                                  r_sky_state.scissor[3]};
    };
    const std::array<int, 4> whole = expected();
    ASSERT_GT(whole[2], 0);
    EXPECT_EQ(scissor(), whole);
    // The same with the batch made of private copies, whose vertices are packed.
    Cvar_SetValueQuick(&r_batch_debugdynamicvertexpath, 1);
    EXPECT_EQ(scissor(), whole);
    Cvar_SetValueQuick(&r_batch_debugdynamicvertexpath, 0);
    Cvar_SetValueQuick(&r_sky_scissor, 0);
    EXPECT_EQ(scissor(), (std::array<int, 4>{}));
    Cvar_SetValueQuick(&r_sky_scissor, 1);
    // A sky surface without vertices has no box and leaves the scissor as it is.
    model_surface_t *south = nullptr;
    // The south wall is flat in y at y 0. The ceiling's box also starts at y 0 but reaches 256, so
    // both conditions are needed.
    for (model_surface_t *s : sky)
        if (s->mins[1] == s->maxs[1] && s->mins[1] == 0)
            south = s;
    ASSERT_NE(south, nullptr);
    const model_surface_t saved = *south;
    south->num_vertices = south->num_triangles = 0;
    const std::array<int, 4> withoutsouth = expected();
    // Makes sure the south wall had widened the union; if it had not, the check below would hold
    // even with its rectangle still counted.
    EXPECT_NE(withoutsouth, whole);
    EXPECT_EQ(scissor(), withoutsouth);
    *south = saved;
    r_sky_state = {};
}

TEST_P(ModelSurfaces, OverdrawAddsAnEighthPerSurfaceCrossed)
{
    // From x 100 the block "*2" (x 176..192, y 64..192, z 0..96) stands
    // before the east wall: its west face is the only one facing the eye.
    constexpr float eye[3] = {100, 128, 64};
    Start(Z1Map_DoorRoom(), eye);
    render_entity_t block = worldentity;
    block.model = world->brush.submodels[2];
    ASSERT_NE(block.model, nullptr);
    sv.active = 1;                         // other entities' views need a local server
    Cvar_SetValueQuick(&r_showoverdraw, 1);
    // The overdraw colours are added up in the picture, so it must be black before the first of
    // the two passes.
    Clear();
    DrawPass(&worldentity, PASS_DEBUG);
    DrawPass(&block, PASS_DEBUG);
    const std::vector<std::uint8_t> pixels = ReadPixelsBGRA();
    // 0 wall, 1 sky ceiling, 2 the block before a wall, 3 the block before the ceiling.
    const auto classify = [&](float x, float y) {
        const int wall = RoomWall(eye, x, y);
        // The block's west face is at x 176 and the eye at x 100, so t is 76 for each ray. The
        // offsets dy and dz at that distance decide whether the ray falls within the face.
        const float t = RayDistance(eye, x, y, 0, 176);
        const float dy = -(2 * x / view_width - 1) * t, dz = (2 * y / view_height - 1) * view_aspect * t;
        const bool onblock = t < INFINITY && eye[1] + dy > 64 && eye[1] + dy < 192 && eye[2] + dz > 0 &&
                             eye[2] + dz < 96;
        return (wall == Z1MAP_WALL_CEILING) + 2 * onblock;
    };
    constexpr int v = 32;                  // 255 x 0.125
    // The block adds green alone: before a wall, (32, 32, 32) becomes (32, 64, 32), and before the
    // ceiling, (32, 0, 0) becomes (32, 32, 0).
    const int want[4][3] = {{v, v, v}, {v, 0, 0}, {v, 2 * v, v}, {v, v, 0}};   // red, green, blue
    int compared[4] = {}, worst = 0;
    for (int py = 0; py < view_height; ++py)
        for (int px = 0; px < view_width; ++px) {
            const int kind = PixelKind(classify, px, py);
            if (kind < 0)
                continue;
            ++compared[kind];
            const std::size_t i = 4 * (std::size_t(py) * view_width + std::size_t(px));
            // The table runs red, green, blue while the bytes run blue, green, red, so k = 0 reads
            // byte 2 of the pixel.
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, std::abs(pixels[i + 2 - std::size_t(k)] - want[kind][k]));
        }
    EXPECT_GT(compared[0], 0);
    EXPECT_GT(compared[1], 0);
    // Kind 3 has no such check: the block stands before the ceiling only between about y 92.8 and
    // 93.7 of the window, less than a pixel high, so no whole pixel falls in it.
    EXPECT_GT(compared[2], 0);
    EXPECT_LE(worst, 2);
}

// Runs each test once per render path. The suffix becomes part of the test name, which googletest
// requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, ModelSurfaces, testing::Values(RP_GL11, RP_GL13, RP_GL20),
                         [](const testing::TestParamInfo<int> &info) { return "path" + std::to_string(info.param); });

}  // namespace
