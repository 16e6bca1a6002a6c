// The world drawn by its model's normal pass through a whole screen update on
// Mesa: a lit room seen from its middle on the fixed-function and GLSL paths,
// against a reference cast pixel by pixel into the room's description, and
// the statistics of the surfaces drawn.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "fixtures/console_capture.h"
#include "fixtures/level_view.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_textures.h"
#include "gfx/palette.h"
#include "models/model_shared.h"
#include "render/gl_rmain.h"
#include "render/r_glsl.h"
#include "render/r_main_cvars.h"
#include "render/r_material.h"
#include "render/r_meshqueue.h"
#include "render/r_surfstate.h"
#include "render/r_texturesurface.h"
#include "screen/cl_screen.h"
#include "softrast/vxsoftrast.h"

namespace {

constexpr int room_width = 320;
constexpr int room_height = 240;
constexpr float eye[3] = {128, 128, 64};
constexpr float texels_per_unit = 1.0f / 16;   // a texel 16 units wide, 20 pixels on the east wall
constexpr std::uint8_t east_light = 96;

// The room of the fixture with every wall but the sky ceiling in "wall",
// each lit by its own grey.
z1map_t LitRoom()
{
    z1map_t map = Z1Map_Room();
    const std::uint8_t lights[Z1MAP_WALLS] = {32, east_light, 64, 80, 128, 0};
    for (int w = 0; w < Z1MAP_WALLS; ++w) {
        z1map_wall_t &wall = map.rooms[0].walls[std::size_t(w)];
        if (w != Z1MAP_WALL_CEILING)
            wall.texture = Z1MAP_TEX_WALL;
        wall.texscale[0] = wall.texscale[1] = texels_per_unit;
        std::fill_n(wall.light, 3, lights[w]);
    }
    return map;
}

class RoomView : public LevelViewTest {
protected:
    RoomView() : LevelViewTest(room_width, room_height) {}
    void SetUp() override
    {
        LevelViewTest::SetUp();
        if (HasFatalFailure())
            return;
        Palette_Init();
        Cvar_SetValue("r_speeds", 1);
        Cmd_AddConsoleCommand("gl_texturemode", GL_TextureMode_f, "");
        Capture_Printed([] { Cmd_ExecuteString("gl_texturemode gl_nearest", CMD_SRC_CONSOLE, false); });
        const z1map_file_t file = Z1Map_Make(LitRoom(), Z1MAP_V29);
        dir.Write("maps/room.bsp", std::string(file.bsp.begin(), file.bsp.end()));
        Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, eye[0], eye[1], eye[2], 0, 0, 0, 1);
        std::fill(std::begin(r_refdef.scene.style_scale256), std::end(r_refdef.scene.style_scale256), 256);
        cl.cszh_draw_world = 1;            // as the client sets it at each level start
    }
    void TearDown() override
    {
        cl.cszh_draw_world = 0;
        // The texture mode is the process's: back to the default for the next test.
        Capture_Printed([] { Cmd_ExecuteString("gl_texturemode gl_linear_mipmap_linear", CMD_SRC_CONSOLE, false); });
        LevelViewTest::TearDown();
    }
    // The level loaded on the path's backend and one screen update of it.
    std::vector<std::uint8_t> Render(int path)
    {
        if (world)
            Mod_UnloadModel(world);        // its buffers belong to the backend being stopped
        world = nullptr;
        StartBackend(path);
        EXPECT_NE(LoadLevel("maps/room.bsp"), nullptr);
        EXPECT_GT(world->num_surfaces, 0);
        SCR_UpdateScreen();
        return ReadPixelsBGRA();
    }
};

// Where a pixel's ray meets the east wall (x = 256), as (y, z), when it does
// clear of the texel and face edges.
bool EastWallPoint(int px, int py, float *y, float *z)
{
    const float ndcx = (2 * (px + 0.5f) / room_width - 1), ndcy = (2 * (py + 0.5f) / room_height - 1);
    const float distance = 256 - eye[0];
    *y = eye[1] - ndcx * 1.0f * distance;  // right is -y
    *z = eye[2] + ndcy * (float(room_height) / room_width) * distance;
    const float margin = 2;                // units: more than a pixel on either side
    const auto clear = [&](float u) { const float f = std::fmod(u, 16.0f); return f > margin && f < 16 - margin; };
    return *y > margin && *y < 256 - margin && *z > margin && *z < 128 - margin && clear(*y) && clear(*z);
}

// The wall's texel times twice its light sample: the level's texture rule.
std::array<int, 3> EastWallReference(float y, float z)
{
    const int s = int(y * texels_per_unit) & 15, t = int(z * texels_per_unit) & 15;
    const std::uint8_t index = std::uint8_t(16 + ((s + t) & 63));
    const unsigned int bgra = palette_tables.bgra_complete[index];
    std::array<int, 3> out;
    for (int c = 0; c < 3; ++c) {
        const float texel = float((bgra >> (8 * c)) & 255);
        out[std::size_t(c)] = std::min(255, int(std::lround(texel * 2 * east_light / 255)));
    }
    return out;
}

TEST_F(RoomView, TheLitRoomMatchesItsDescriptionOnEveryPath)
{
    std::vector<std::uint8_t> shaded;
    int shadedmode = -1;
    std::uint32_t shadedbits = 0;
    for (int path : {RP_GL20, RP_GL11, RP_GL13}) {
        SCOPED_TRACE("path " + std::to_string(path));
        const std::vector<std::uint8_t> pixels = Render(path);
        if (path == RP_GL20) {
            shaded = pixels;
            shadedmode = level_worldpass.glslmode;
            shadedbits = level_worldpass.glslbits;
        }
        int worstpath = 0;                 // against the GLSL path, on the same pixels
        int compared = 0, worst = 0, worstx = -1, worsty = -1;
        for (int py = 0; py < room_height; ++py) {
            for (int px = 0; px < room_width; ++px) {
                float y, z;
                if (!EastWallPoint(px, py, &y, &z))
                    continue;
                const std::array<int, 3> want = EastWallReference(y, z);
                const std::size_t i = (std::size_t(py) * room_width + px) * 4;
                for (int c = 0; c < 3; ++c) {
                    const std::size_t k = i + std::size_t(c);
                    worstpath = std::max(worstpath, std::abs(int(pixels[k]) - int(shaded[k])));
                    const int d = std::abs(int(pixels[k]) - want[std::size_t(c)]);
                    if (d > worst) {
                        worst = d;
                        worstx = px;
                        worsty = py;
                    }
                }
                ++compared;
            }
        }
        EXPECT_GT(compared, room_width * room_height / 4);
        EXPECT_LE(worst, 3) << "at " << worstx << ", " << worsty;
        EXPECT_LE(worstpath, 1);
        // Every face but the culled ones is listed; the sky ceiling draws nothing yet.
        EXPECT_GT(r_refdef.counters[R_COUNTER_ENTITIES_SURFACES], 0);
        EXPECT_EQ(r_refdef.counters[R_COUNTER_ENTITIES_TRIANGLES], 2 * r_refdef.counters[R_COUNTER_ENTITIES_SURFACES]);
    }
    EXPECT_EQ(shadedmode, SHADERMODE_LIGHTMAP);
    // The rasteriser is driven with the GLSL path's mode and bits for the same walls.
    Render(RP_SOFT);
    EXPECT_EQ(level_worldpass.softmode, shadedmode);
    EXPECT_EQ(level_worldpass.softbits, shadedbits);
}

} // namespace

namespace {

// The room's surfaces queued as transparent draws and drawn back through
// the queue's callback give the world pass's picture: the callback makes
// the entity current, groups runs by texture and lightmap and draws them.
TEST_F(RoomView, QueuedSurfacesDrawAsTheWorldPassDoes)
{
    const std::vector<std::uint8_t> direct = Render(RP_GL20);
    const float black[4] = {0, 0, 0, 1};
    GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, black, 1, 0);
    MeshQueue_Reset();
    R_SurfState_ActivateModelEntity(&worldentity, true, true, false);
    for (int i = 0; i < world->nummodelsurfaces; ++i) {
        const model_surface_t *surface = world->data_surfaces + world->firstmodelsurface + i;
        r_surface.current_texture = R_Texture_ResolveCurrent(surface->texture);
        R_Surfaces_QueueTransparent(1, &surface);
    }
    MeshQueue_DrawAll();
    EXPECT_EQ(r_surface.entity, nullptr);
    const std::vector<std::uint8_t> queued = ReadPixelsBGRA();
    int worst = 0, compared = 0;
    for (int py = 0; py < room_height; ++py) {
        for (int px = 0; px < room_width; ++px) {
            float y, z;
            if (!EastWallPoint(px, py, &y, &z))
                continue;
            const std::size_t i = (std::size_t(py) * room_width + px) * 4;
            for (std::size_t c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(int(queued[i + c]) - int(direct[i + c])));
            ++compared;
        }
    }
    EXPECT_GT(compared, room_width * room_height / 4);
    EXPECT_LE(worst, 1);
}

} // namespace

namespace {

// Runs are adjacent surfaces of one texture and one lightmap texture: a
// wall in the middle of the list with a lightmap of its own splits its
// texture's run in three, except under fake light, which uses no lightmaps.
TEST_F(RoomView, RunsSplitAtAnotherLightmapUnlessFakeLightIsOn)
{
    Render(RP_GL20);
    std::vector<model_surface_t *> walls;
    for (int i = 0; i < world->nummodelsurfaces; ++i) {
        const int n = world->sortedmodelsurfaces[i];
        model_surface_t *s = world->data_surfaces + n;
        if (r_refdef.world_surface_visible[n] && std::string(s->texture->name) == "wall")
            walls.push_back(s);
    }
    ASSERT_GE(walls.size(), 3u);
    for (model_surface_t *s : walls)
        ASSERT_EQ(s->lightmaptexture, walls[0]->lightmaptexture) << "one lightmap texture holds the room's walls";
    walls[walls.size() / 2]->lightmaptexture = r_texture_grey128;
    const auto batches = [&] {
        const int before = r_refdef.counters[R_COUNTER_BATCH_BATCHES];
        world->Draw(&worldentity);
        return r_refdef.counters[R_COUNTER_BATCH_BATCHES] - before;
    };
    EXPECT_EQ(batches(), 3);
    Cvar_SetValueQuick(&r_fakelight, 2);
    EXPECT_EQ(batches(), 1);
    Cvar_SetValueQuick(&r_fakelight, 0);
    EXPECT_EQ(r_surface.entity, nullptr);
}

} // namespace
