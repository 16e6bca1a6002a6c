// The developer views of a model's surfaces on Mesa: overdraw pixels over a
// closed room, who may see them in a network game, and the triangle outlines
// and vector lines as the recording layer sees them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/gl_context.h"
#include "fixtures/process_fixture.h"
#include "fixtures/texture_module.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_backend_viewport.h"
#include "gfx/gl_textures.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_bufferdata.h"
#include "render/r_entity.h"
#include "render/r_framedata.h"
#include "render/r_main_cvars.h"
#include "render/r_skinframe.h"
#include "render/r_surfstate.h"
#include "server/server.h"
#include "world/bih.h"
#include "world/collision.h"

namespace {

// The 64 by 48 picture has the same 4:3 shape as the 1 by 0.75 view that Draw sets up, so both
// numbers have to change together with it.
constexpr int pixel_width = 64;
constexpr int pixel_height = 48;

// The room of 0..256 x 0..256 x 0..128 loaded as the world, seen from its centre,
// on the path of the parameter.
class DebugViews : public GLBackendTest, public testing::WithParamInterface<int> {
protected:
    DebugViews() : GLBackendTest(pixel_width, pixel_height) {}
    void SetUp() override
    {
        GLBackendTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure has
        // to be asked for here before anything relies on the GL context.
        if (HasFatalFailure())
            return;
        StartBackend(GetParam());
        fs_mempool = Mem_AllocPool("file management", 0, nullptr);
        // Load writes the map into this temporary directory and then opens it by its game path, so
        // the directory must be on the search path before Load is called.
        FS_AddGameDirectory((dir.path() + "/").c_str());
        host.videostarted = 1;
        cls.long_term_pool = Mem_AllocPool("client (long term memory)", 0, nullptr);
        for (cvar_t *var : {&developer, &developer_loading, &r_novis, &r_trippy})
            Cvar_RegisterVariable(var);
        R_Main_RegisterVariables();
        Collision_Init();
        Mod_Init();
        TextureModule_Start(GetParam());
        r_main_texturepool = R_AllocTexturePool();
        TextureModule_MakeBuiltins();
        R_SkinFrame_ResetStore();
        cls.state = CA_DISCONNECTED;
        // Drawing changes the global r_surface. This copy is put back by TearDown, so that nothing
        // pointing at this test's entity or model outlives it.
        savedsurface = r_surface;
        R_FrameData_BeginFrame();
        R_BufferData_BeginFrame();
        world = Load();
        ASSERT_NE(world, nullptr);
        // The tests below rely on this count: they expect 6 draws, 6 batches of lines and so on,
        // one for each wall, floor or ceiling of the room.
        ASSERT_EQ(world->nummodelsurfaces, 6);
        entity.model = world;
        // With identity matrices the model's coordinates are also the world's, so the tests can
        // compare drawn vertices and hand-made brushes with the room's bounds directly.
        Mat4_SetIdentity(&entity.model_to_world);
        Mat4_SetIdentity(&entity.world_to_model);
        // One byte per surface, all seen at first. r_refdef keeps a bare pointer into this vector,
        // so a test may change the bytes in place but must not resize it.
        visible.assign(std::size_t(world->num_surfaces), 1);
        r_refdef.vis_surfaces = world->num_surfaces;
        r_refdef.world_surface_visible = visible.data();
        r_refdef.scene.world_entity = &entity;
    }
    void TearDown() override
    {
        // The entry can be null, so it is checked before the program is unbound.
        if (gl_entry.glUseProgram)
            gl_entry.glUseProgram(0);
        // The overdraw tests set these globals to stand for a local server or a demo and do not
        // reset them themselves. Left on, they would let other models show overdraw in a later
        // test.
        sv.active = 0;
        cls.demoplayback = 0;
        R_FrameData_FreeAll();
        r_surface = savedsurface;
        TextureModule_StopWithModels();
        GLBackendTest::TearDown();
    }
    model_t *Load()
    {
        // The map is generated in memory and written as a real file, so the world goes through the
        // ordinary loader rather than being assembled by hand.
        const z1map_file_t file = Z1Map_Make(Z1Map_Room(), Z1MAP_V29);
        dir.Write("maps/room.bsp", std::string(file.bsp.begin(), file.bsp.end()));
        model_t *m = nullptr;
        // Loading runs inside the capture to keep its console output away from the test's. The
        // model pointer comes out through the reference capture, and SetUp checks it for null.
        Capture_Printed([&] {
            m = Mod_ForName("maps/room.bsp", nullptr);
            Mod_LoadModel(m, true, true);
        });
        return m;
    }
    // The views of the entity from the room's centre looking along +x, over black.
    std::vector<std::uint8_t> Draw(render_entity_t *ent)
    {
        // The eye at (128, 128, 64) is the middle of the room, with all angles zero. The east wall
        // at x 256 is therefore straight ahead, 128 units away.
        mat4_t camera;
        Mat4_CreateFromOriginAnglesScale(&camera, 128, 128, 64, 0, 0, 0, 1);
        r_viewport_t viewport;
        R_Viewport_InitPerspective(&viewport, &camera, 0, 0, pixel_width, pixel_height, 1, 0.75f, 1, 4096,
                                   nullptr);
        R_SetViewport(&viewport);
        r_refdef.view.cull_normal = GL_FRONT;   // the scene's culled face: map walls wind clockwise
        // glClear obeys the colour and depth write masks. If an earlier pass had left either one
        // off, old pixels or depths would survive the clear and spoil the counts.
        GL_ColorMask(1, 1, 1, 1);
        GL_DepthMask(1);
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, nullptr, 1, 0);
        ent->model->DrawDebug(ent);        // the model's debug pass
        // The result has four bytes per pixel in the order blue, green, red, alpha, beginning with
        // the bottom row.
        return ReadPixelsBGRA();
    }
    // Pixels whose colour is within 2 of (r, g, b).
    static int Count(const std::vector<std::uint8_t> &pixels, int r, int g, int b)
    {
        int n = 0;
        // The offsets 0, 1 and 2 pick blue, green and red, and alpha is ignored. The tolerance of
        // 2 absorbs rounding. It stays well below the smallest step between colours the tests tell
        // apart, which is 7, between 136 and 143.
        for (std::size_t i = 0; i < pixels.size(); i += 4)
            n += std::abs(pixels[i] - b) <= 2 && std::abs(pixels[i + 1] - g) <= 2 && std::abs(pixels[i + 2] - r) <= 2;
        return n;
    }
    // Holds maps/room.bsp and serves as the game directory of the test.
    temp_dir_t dir;
    surface_state_t savedsurface;
    model_t *world = nullptr;
    render_entity_t entity = {};
    // Backs r_refdef.world_surface_visible, one byte for each surface of the world.
    std::vector<unsigned char> visible;
};

constexpr int all_pixels = pixel_width * pixel_height;
// The room's lower corner is the origin, so a point is inside when each coordinate lies between 0
// and the value here.
constexpr float room_maxs[3] = {256, 256, 128};

// One layer adds an eighth of full brightness, 255 / 8 or about 32, and a cvar value of 2 doubles
// that to 64. Wall and sky pixels must add up to the whole picture, so a pixel covered twice, or
// missed, has another level and breaks the sum.
TEST_P(DebugViews, OverdrawAddsAnEighthPerSurfaceForThoseAllowedToSeeIt)
{
    // From inside the closed room each pixel crosses exactly one wall. The
    // sky ceiling has no layer that writes depth, so it shows in red.
    const struct { const char *name; bool world; int svactive, demo; float overdraw; int level; bool green; } cases[] = {
        {"the world, grey", true, 0, 0, 1, 32, false},
        {"twice as bright", true, 0, 0, 2, 64, false},
        {"another model with a local server, green", false, 1, 0, 1, 32, true},
        {"another model in a demo", false, 0, 1, 1, 32, true},
        {"another model in a network game: nothing", false, 0, 0, 1, 0, false},
        {"overdraw off", true, 0, 0, 0, 0, false},
    };
    // A copy with the same model and matrices but another address. Only its not being the scene's
    // world entity can make the debug pass treat it differently.
    render_entity_t other = entity;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sv.active = c.svactive;
        cls.demoplayback = c.demo;
        Cvar_SetValueQuick(&r_showoverdraw, c.overdraw);
        const std::vector<std::uint8_t> pixels = Draw(c.world ? &entity : &other);
        // Grey has the level in all three channels, green only in the middle one. At level 0 both
        // are black, so the same count then covers an empty picture.
        const int v = c.level, walls = Count(pixels, c.green ? 0 : v, v, c.green ? 0 : v);
        // With nothing drawn every pixel is black, and the sky's colour at level 0 would be black
        // too, so the separate checks on walls and sky would mean nothing.
        if (!v) {
            EXPECT_EQ(walls, all_pixels);
            continue;
        }
        const int sky = Count(pixels, v, 0, 0);
        EXPECT_EQ(walls + sky, all_pixels);
        EXPECT_GT(sky, 0);
        EXPECT_GT(walls, sky);
        // 3072 - 32 is pixel 3040, which is column 32 of row 47: the middle of the top row, where
        // the ceiling shows. Times 4 it becomes a byte offset, and + 2 and + 1 then reach red and
        // green.
        const std::size_t top = std::size_t(all_pixels - pixel_width / 2) * 4;   // rows run bottom-up
        EXPECT_NEAR(pixels[top + 2], v, 2) << "the ceiling";
        EXPECT_NEAR(pixels[top + 1], 0, 2) << "the ceiling";
        // The pass must not leave its last texture current in the surface state.
        EXPECT_EQ(r_surface.current_texture, nullptr);
    }
    Cvar_SetValueQuick(&r_showoverdraw, 0);
}

TEST_P(DebugViews, OnlyTheWorldSurfacesTheViewSeesAreDrawn)
{
    Cvar_SetValueQuick(&r_showoverdraw, 1);
    // This first picture, with every surface seen, gives the counts that the later pictures are
    // compared with.
    const std::vector<std::uint8_t> whole = Draw(&entity);
    const int sky = Count(whole, 32, 0, 0), walls = Count(whole, 32, 32, 32);
    // Without any sky pixels the comparisons below would hold for an empty picture as well.
    ASSERT_GT(sky, 0);
    // Hides just the surface with the sky texture by rewriting the bytes that r_refdef already
    // points to.
    for (int i = 0; i < world->num_surfaces; ++i)
        visible[std::size_t(i)] = std::string(world->data_surfaces[i].texture->name) != "sky1";
    const std::vector<std::uint8_t> unseen = Draw(&entity);
    // The room is closed, so no pixel was black before. The black ones now must be exactly those
    // the ceiling covered, while the walls keep their count.
    EXPECT_EQ(Count(unseen, 0, 0, 0), sky) << "the hidden ceiling leaves its pixels black";
    EXPECT_EQ(Count(unseen, 32, 32, 32), walls);
    // Another model's surfaces are all drawn, whatever the world's view sees.
    sv.active = 1;
    // The ceiling is still marked unseen here. The copy is not the world entity, so its red pixels
    // must come back; it needs the local server set above to show overdraw at all.
    render_entity_t other = entity;
    EXPECT_EQ(Count(Draw(&other), 32, 0, 0), sky);
    Cvar_SetValueQuick(&r_showoverdraw, 0);
}

// The recorded calls of drawing the world's views.
std::vector<std::string> Recorded(const std::function<void()> &draw)
{
    // Emptied first, so the list holds calls from this draw alone. It includes the viewport, clear
    // and read-back calls that Draw makes, which is why the callers pick out calls by name.
    GLRecord_Clear();
    GLRecord_Start();
    draw();
    GLRecord_Stop();
    return GLRecord_Calls();
}

int CountOf(const std::vector<std::string> &calls, const std::string &prefix)
{
    // Matching the start of the call lets a caller count every call of a function, as with
    // "glEnd(", or only those with a given argument, as with "glBegin(1)".
    int n = 0;
    for (const std::string &c : calls)
        n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
}

TEST_P(DebugViews, OutlinesNeedAWholeNumberAndPolygonMode)
{
    const struct { float showtris; bool polygonmode; int modes; } cases[] = {
        {0.5f, true, 0},                   // 0 as an integer
        {1, true, 2},
        {1, false, 0},                     // a driver without it draws nothing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.showtris << " " << c.polygonmode);
        Cvar_SetValueQuick(&r_showtris, c.showtris);
        // The entry is taken away only while drawing and put back before the checks, so the next
        // case finds the driver as it was.
        const auto saved = gl_entry.glPolygonMode;
        if (!c.polygonmode)
            gl_entry.glPolygonMode = nullptr;
        // The counter keeps running through the cases, so the draws of one case are the difference
        // from this value.
        const int draws = r_refdef.counters[R_COUNTER_DRAWS];
        const std::vector<std::string> calls = Recorded([&] { Draw(&entity); });
        gl_entry.glPolygonMode = saved;
        EXPECT_EQ(CountOf(calls, "glPolygonMode("), c.modes);
        if (c.modes) {
            std::vector<std::string> modes;
            for (const std::string &call : calls)
                if (call.rfind("glPolygonMode(", 0) == 0)
                    modes.push_back(call);
            // The order matters: if the filled mode were not set last, whatever is drawn
            // afterwards would come out as outlines.
            EXPECT_EQ(modes, (std::vector<std::string>{"glPolygonMode(1032, 6913)", "glPolygonMode(1032, 6914)"}))
                << "lines, then filled polygons again";
            EXPECT_EQ(r_refdef.counters[R_COUNTER_DRAWS] - draws, 6) << "one draw per surface";
        }
    }
    Cvar_SetValueQuick(&r_showtris, 0);
}

// The line ends of the recorded glVertex3f calls, in pairs.
std::vector<std::array<float, 3>> LineEnds(const std::vector<std::string> &calls)
{
    std::vector<std::array<float, 3>> ends;
    for (const std::string &c : calls) {
        std::array<float, 3> p;
        // sscanf returns 3 only for a glVertex3f call with all its numbers, so other calls drop
        // out. The order of the calls is kept, so entries 2n and 2n + 1 are the two ends of line
        // n.
        if (std::sscanf(c.c_str(), "glVertex3f(%g, %g, %g)", &p[0], &p[1], &p[2]) == 3)
            ends.push_back(p);
    }
    return ends;
}

TEST_P(DebugViews, NormalLinesPointIntoTheRoomWhateverTheSign)
{
    // 6 walls of 4 vertices: per wall 4 normal lines for -8; for +8 four S,
    // four T, then four normal lines.
    const struct { float shownormals; int perwall; int firstnormal; } cases[] = {{-8, 4, 0}, {8, 12, 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shownormals);
        Cvar_SetValueQuick(&r_shownormals, c.shownormals);
        const std::vector<std::string> calls = Recorded([&] { Draw(&entity); });
        EXPECT_EQ(CountOf(calls, "glBegin(1)"), 6);
        EXPECT_EQ(CountOf(calls, "glEnd("), 6);
        const auto ends = LineEnds(calls);
        // The -8 case gives 6 * 4 * 2 = 48 ends and the +8 case 6 * 12 * 2 = 144. This is fatal on
        // failure because the loop below indexes the ends without checking.
        ASSERT_EQ(int(ends.size()), 6 * c.perwall * 2);
        for (int line = 0; line < 6 * c.perwall; ++line) {
            const auto &from = ends[std::size_t(line) * 2], &to = ends[std::size_t(line) * 2 + 1];
            float length2 = 0;
            bool inside = true;
            for (int k = 0; k < 3; ++k) {
                length2 += (to[k] - from[k]) * (to[k] - from[k]);
                // The bounds are inclusive because the lines start in corners of the room: the
                // normal moves one coordinate 8 units inward while the other two stay exactly on 0
                // or the maximum.
                inside = inside && to[k] >= 0 && to[k] <= room_maxs[k];
            }
            // The length is 8 for both signs, since the sign selects which lines are drawn and not
            // how long they are.
            EXPECT_NEAR(std::sqrt(length2), 8, 1e-3) << line;
            // Walls face into the room, so a normal that ends outside points the wrong way.
            if (line % c.perwall >= c.firstnormal) {
                EXPECT_TRUE(inside) << line;
            }
        }
    }
    const auto saved = gl_entry.glBegin;
    // The cvar still holds 8 from the last case, so only the missing entry can stop the lines.
    gl_entry.glBegin = nullptr;
    const std::vector<std::string> calls = Recorded([&] { Draw(&entity); });
    gl_entry.glBegin = saved;
    EXPECT_EQ(CountOf(calls, "glVertex3f("), 0) << "no immediate mode, no lines";
    Cvar_SetValueQuick(&r_shownormals, 0);
}

TEST_P(DebugViews, CollisionLeavesDrawInTheColourOfTheirNumber)
{
    // Leaves 0-15 of a type nothing draws, 16 and 17 the east wall's two
    // render triangles, 18 a brush square in front of the wall's centre.
    const model_surface_t *east = nullptr;
    // The east wall is found by its texture, as the order of surfaces in the file is not relied
    // on. It must have exactly two triangles, one for each of leaves 16 and 17.
    for (int i = 0; i < world->num_surfaces; ++i)
        if (std::string(world->data_surfaces[i].texture->name) == "+1lava")
            east = &world->data_surfaces[i];
    ASSERT_NE(east, nullptr);
    ASSERT_EQ(east->num_triangles, 2);
    bih_leaf_t leafs[19] = {};
    // For a render triangle the itemindex is the triangle's number in the whole model, so the
    // wall's first triangle number is the base. For the brush leaf it is an index into
    // data_brushes, here 0.
    leafs[16].type = leafs[17].type = BIH_RENDERTRIANGLE;
    leafs[16].itemindex = east->num_firsttriangle;
    leafs[17].itemindex = east->num_firsttriangle + 1;
    leafs[18].type = BIH_BRUSH;
    // A 16 by 16 square at x 200, centred on y 128 and z 64. It lies on the line of sight, 72
    // units from the eye and 56 in front of the wall.
    float points[4][3] = {{200, 120, 56}, {200, 136, 56}, {200, 136, 72}, {200, 120, 72}};
    int elements[6] = {0, 1, 2, 0, 2, 3};
    collision_brush_t square = {};
    square.numpoints = 4;
    square.points = points;
    square.numtriangles = 2;
    square.elements = elements;
    bsp_brush_t brushes[1] = {};
    brushes[0].colbrush = &square;
    leafs[18].itemindex = 0;
    // The leaves and brushes put in below are arrays on this function's stack. The model's own
    // must be back before the function ends, as TearDown still works with the model.
    const bih_t savedbih = world->collision_bih;
    bsp_brush_t *const savedbrushes = world->brush.data_brushes;
    world->collision_bih.numleafs = 19;
    world->collision_bih.leafs = leafs;
    world->brush.data_brushes = brushes;
    Cvar_SetValueQuick(&r_showcollisionbrushes, 1);
    const std::vector<std::uint8_t> pixels = Draw(&entity);
    Cvar_SetValueQuick(&r_showcollisionbrushes, 0);
    world->collision_bih = savedbih;
    world->brush.data_brushes = savedbrushes;

    // Floor and ceiling have no leaves here and stay black.
    const int first = Count(pixels, 128, 0, 0), second = Count(pixels, 136, 0, 0), brush = Count(pixels, 143, 0, 0);
    // The red levels fit the leaf number over 32: 16 gives 127.5, 17 gives 135.5 and 18 gives
    // 143.4. By that rule leaf 0 would be black, hence the numbers from 16 up. The sum allows no
    // other colour anywhere.
    EXPECT_EQ(first + second + brush + Count(pixels, 0, 0, 0), all_pixels);
    EXPECT_GT(first, 0);
    EXPECT_GT(second, 0);
    EXPECT_GT(brush, 0);
    // Row 24, column 32: pixel 1568, byte 6272.
    const std::size_t centre = std::size_t(pixel_height / 2 * pixel_width + pixel_width / 2) * 4;
    EXPECT_NEAR(pixels[centre + 2], 143, 2) << "the brush is drawn after the wall";
}

// Every test runs once on each of the three render paths, and the suffix of its name carries the
// path's number.
INSTANTIATE_TEST_SUITE_P(Paths, DebugViews, testing::Values(RP_GL11, RP_GL13, RP_GL20),
                         [](const testing::TestParamInfo<int> &info) { return "path" + std::to_string(info.param); });

}  // namespace
