// The whole host in this process on Mesa: the demo game directory's level
// started from the command line ("map start") as make run starts it, the
// client signed on over the loopback, and the window the screen update
// leaves equal to the renderer's own frame of the same view.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/common_text.h"
#include "core/host.h"
#include "core/sys_sdl.h"
#include "core/sys_shared.h"
#include "fixtures/engine_state.h"
#include "fixtures/gl_context.h"
#include "fixtures/process_fixture.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_backend_raster.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "render/gl_rmain.h"
#include "render/r_bufferdata.h"
#include "render/r_framedata.h"
#include "render/r_viewframe.h"
#include "screen/cl_screen.h"
#include "server/server.h"

namespace {

constexpr int view_width = 320;
constexpr int view_height = 240;
constexpr double signon_seconds = 60;      // llvmpipe builds every program on the first frames

const std::string demo_gamedir_tool = TOLVA_BINARY_DIR "/tools/demo_gamedir";

// The window's back buffer as blue, green, red, alpha bytes, rows bottom-up.
std::vector<std::uint8_t> HostView_ReadWindow()
{
    std::vector<std::uint8_t> pixels(std::size_t(vid.width) * std::size_t(vid.height) * 4);
    gl_entry.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl_entry.glReadPixels(0, 0, vid.width, vid.height, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

// The view the screen update drew, rendered again by the renderer alone; the
// window is cleared to a colour the level does not have first, so that a
// render that left the window alone cannot pass for the screen's frame.
std::vector<std::uint8_t> HostView_RenderDirectly()
{
    const float magenta[4] = {1, 0, 1, 1};
    GL_Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, magenta, 1, 0);
    R_FrameData_BeginFrame();
    R_BufferData_BeginFrame();
    R_Mesh_Start();
    R_View_RenderFrame();
    return HostView_ReadWindow();
}

class HostView : public testing::Test {
protected:
    void TearDown() override
    {
        if (started)
            Host_Shutdown();
        program_args = savedargs;
    }
    enginestate_guard_t engine_state;      // first made, last gone
    temp_dir_t dir;
    program_args_t savedargs = program_args;
    std::vector<std::string> args;         // the host reads them up to its shutdown
    std::vector<const char *> argv;
    bool started = false;
};

TEST_F(HostView, TheDemoLevelOnTheWindowIsTheRenderOfItsView)
{
    const process_result_t written = Process_Run(demo_gamedir_tool, {dir.path() + "/base"});
    ASSERT_EQ(written.status, 0) << demo_gamedir_tool << ": " << written.err;
    for (const std::string &entry : process_headless) {
        const std::size_t eq = entry.find('=');
        setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 0);
    }
    // r_speeds: the frame counts what it drew.
    args = {"tolva", "-basedir", dir.path(), "-nohome", "-window", "+vid_width", std::to_string(view_width),
            "+vid_height", std::to_string(view_height), "+r_speeds", "1", "+map", "start"};
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    program_args = {int(argv.size()), argv.data()};
    System_Init();
    Host_Init();
    started = true;
    host.realtime = 0;
    host.lastrawtime = System_RawTime();
    ASSERT_TRUE(gl_state.active) << "no window";
    ASSERT_EQ(vid.renderpath, RP_GL20);

    const double until = System_RawTime() + signon_seconds;
    while (cls.signon != SIGNONS && System_RawTime() < until)
        Host_Frame();
    ASSERT_EQ(cls.signon, SIGNONS) << "not signed on";
    ASSERT_TRUE(sv.active);
    for (int i = 0; i < 3; ++i)            // the player's entity in, the view at the player start
        Host_Frame();
    ASSERT_NE(cl.worldmodel, nullptr);

    SCR_UpdateScreen();
    const std::vector<std::uint8_t> window = HostView_ReadWindow();
    EXPECT_GT(r_refdef.counters[R_COUNTER_ENTITIES_SURFACES], 0) << "the level's surfaces were drawn";
    const std::vector<std::uint8_t> direct = HostView_RenderDirectly();
    EXPECT_EQ(GLFrame_Compare(window, direct, vid.width, 1), "");

    // The walls fill the window: few pixels keep the clear colour.
    int dark = 0;
    for (std::size_t i = 0; i < window.size(); i += 4)
        dark += window[i] < 4 && window[i + 1] < 4 && window[i + 2] < 4;
    EXPECT_LT(dark, vid.width * vid.height / 4);
    EXPECT_EQ(gl_entry.glGetError(), GLenum(GL_NO_ERROR));
}

} // namespace
