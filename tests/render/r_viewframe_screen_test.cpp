// The screen update on Mesa with the two-room level a client plays loaded:
// each update renders one view and clears the window first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "client/cl_locs.h"
#include "client/client.h"
#include "core/cvar.h"
#include "client/cl_main.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/gl_context.h"
#include "fixtures/level_view.h"
#include "fixtures/process_fixture.h"
#include "fixtures/texture_module.h"
#include "fixtures/z1map_fixture.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_textures.h"
#include "models/model_brush.h"
#include "models/model_shared.h"
#include "models/wad.h"
#include "render/gl_rmain.h"
#include "render/r_main_cvars.h"
#include "render/r_meshqueue.h"
#include "render/r_shadow.h"
#include "render/r_skinframe.h"
#include "render/r_viewframe.h"
#include "screen/cl_particles.h"
#include "screen/cl_screen.h"
#include "screen/r_stereo.h"
#include "screen/view.h"
#include "world/collision.h"

namespace {

constexpr int screen_width = 64;
constexpr int screen_height = 48;

class ScreenUpdate : public LevelViewTest {
protected:
    ScreenUpdate() : LevelViewTest(screen_width, screen_height) {}
    void SetUp() override
    {
        LevelViewTest::SetUp();
        if (HasFatalFailure())
            return;
        Cvar_SetValue("r_speeds", 2);
        // make run's level.
        const z1map_file_t file = Z1Map_Make(Z1Map_TwoRooms(), Z1MAP_V29);
        dir.Write("maps/start.bsp", std::string(file.bsp.begin(), file.bsp.end()));
        ASSERT_NE(LoadLevel("maps/start.bsp"), nullptr);
        ASSERT_GT(world->num_surfaces, 0);
        // In the first room's middle, looking along +x.
        Mat4_CreateFromOriginAnglesScale(&r_refdef.view.camera_matrix, 128, 128, 64, 0, 0, 0, 1);
    }
    // Fills the window with a colour no view draws.
    static void Paint()
    {
        const float magenta[4] = {1, 0, 1, 1};
        GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, magenta, 0, 0);
    }
    // The window's pixels still showing the paint.
    int Painted() const
    {
        const std::vector<std::uint8_t> pixels = ReadPixelsBGRA();
        int count = 0;
        for (std::size_t i = 0; i < pixels.size(); i += 4)
            count += pixels[i] == 255 && pixels[i + 1] == 0 && pixels[i + 2] == 255;
        return count;
    }
};

// Each update of a window showing the level renders one view, which clears
// the window first; without a level or a window no view renders and the
// window keeps what it had.
TEST_F(ScreenUpdate, EachUpdateRendersOneViewOfTheLevel)
{
    constexpr int updates = 5;
    const struct { const char *name; bool level; int width; int views; } cases[] = {
        {"level loaded", true, screen_width, 1},
        {"no level", false, screen_width, 0},
        {"no window", true, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cl.worldmodel = c.level ? world : nullptr;
        r_refdef.scene.world_model = cl.worldmodel;
        r_refdef.scene.world_entity = c.level ? &worldentity : nullptr;
        vid.width = c.width;
        const int before = r_framecount;
        for (int i = 0; i < updates; ++i) {
            SCOPED_TRACE(testing::Message() << "update " << i);
            Paint();
            SCR_UpdateScreen();
            EXPECT_EQ(r_framecount - before, c.views * (i + 1));
            EXPECT_EQ(Painted(), c.views ? 0 : screen_width * screen_height);
            const std::vector<std::string> labels(r_timereport_labels, r_timereport_labels + r_timereport_count);
            EXPECT_EQ(std::count(labels.begin(), labels.end(), "start"), c.views);
            EXPECT_EQ(std::count(labels.begin(), labels.end(), "viewclear"), c.views);
        }
        vid.width = screen_width;
    }
}

}  // namespace
