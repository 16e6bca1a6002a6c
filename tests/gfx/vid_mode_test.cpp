// Mode sets in process on Mesa: the driver's texture limit replaces the start
// value, and after a restart, also a failed one, the context clears and reads
// back.
#include <gtest/gtest.h>

#include <SDL.h>

#include <vector>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/zone.h"
#include "fixtures/console_capture.h"
#include "fixtures/engine_state.h"
#include "fixtures/vid_fixture.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "gfx/vid_input.h"
#include "gfx/vid_sdl.h"
#include "softrast/vxsoftrast.h"

namespace {

// Opens real windows through the mode-set code. Since that code writes the globals vid and
// gl_entry, the fixture keeps copies of both and puts them back after each test.
class VidMode : public testing::Test {
    enginestate_guard_t engine_state;
protected:
    void SetUp() override
    {
        VIDFixture_Environment();
        // Copied before VID_Shared_Init and before any mode set, so savedvid also serves as the
        // record of the start values, which the first test reads.
        savedvid = vid;
        savedentry = gl_entry;
        Memory_Init();
        Cmd_Init();
        Capture_Printed(VID_Shared_Init);
        Cvar_SetValueQuick(&vid_fullscreen, 0);
        Cvar_SetValueQuick(&vid_width, 96);
        Cvar_SetValueQuick(&vid_height, 64);
    }
    void TearDown() override
    {
        // The shutdown has to precede the copies: once vid and gl_entry are overwritten they no
        // longer describe the window that is open.
        VID_Shutdown();
        vid_glprocaddress = SDL_GL_GetProcAddress;
        vid = savedvid;
        gl_entry = savedentry;
    }
    // A clear to red reads back red over the whole window.
    static void ExpectClearReadsBack()
    {
        gl_entry.glClearColor(1, 0, 0, 1);
        gl_entry.glClear(GL_COLOR_BUFFER_BIT);
        std::vector<unsigned char> pixels(std::size_t(vid.width) * vid.height * 4);
        // With an alignment of 1 the rows follow each other without padding, which matches the
        // vector's size: 96x64 takes 96 * 64 * 4 = 24576 bytes.
        gl_entry.glPixelStorei(GL_PACK_ALIGNMENT, 1);
        gl_entry.glReadPixels(0, 0, vid.width, vid.height, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
        // The bytes come as blue, green, red, alpha, so opaque red is 0, 0, 255, 255. ASSERT
        // leaves only this helper at the first wrong pixel; the calling test goes on.
        for (std::size_t i = 0; i < pixels.size(); i += 4)
            ASSERT_TRUE(pixels[i] == 0 && pixels[i + 1] == 0 && pixels[i + 2] == 255 && pixels[i + 3] == 255)
                << "pixel " << i / 4;
        EXPECT_EQ(gl_entry.glGetError(), GLenum(GL_NO_ERROR));
    }
    viddef_t savedvid;
    gl_entry_t savedentry;
};

TEST_F(VidMode, EachModeSetTakesTheDriversTextureLimit)
{
    EXPECT_EQ(savedvid.maxtexturesize_2d, 8192);   // the start value, before any window
    // A refresh rate of 60 is passed, yet the text for a window shows 0.00hz.
    ASSERT_TRUE(Capture_Printed([] { return VID_ApplyMode(false, 96, 64, 32, 60, false, 1); }).find(
                    "Video Mode: window 96x64x32x0.00hz\n") != std::string::npos);
    EXPECT_EQ(vid.maxtexturesize_2d, 16384);
    EXPECT_EQ(vid.width, 96);
    EXPECT_EQ(vid_width.integer, 96);
    // The first window is closed and the loader replaced before the second mode set, so that the
    // limit is asked for again. Getting 256 after 16384 shows that the old value is not kept.
    VID_Shutdown();
    vid_glprocaddress = VIDFixture_TextureLimit256;
    Capture_Printed([] { EXPECT_TRUE(VID_ApplyMode(false, 96, 64, 32, 60, false, 1)); });
    EXPECT_EQ(vid.maxtexturesize_2d, 256);
}

TEST_F(VidMode, ARestartAndAFailedOneLeaveAWorkingContext)
{
    host.videostarted = 1;
    Capture_Printed(VID_Start);
    ExpectClearReadsBack();

    // Differs from the 96 set in SetUp, so the restart has a change to carry out and to print.
    Cvar_SetValueQuick(&vid_width, 80);
    std::string printed = Capture_Printed(VID_Restart);
    EXPECT_NE(printed.find("VID_Restart: changing from window 96x64x32bpp, to window 80x64x32bpp.\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(vid.width, 80);
    ExpectClearReadsBack();

    // A count this test expects to be refused. The restart then returns to the last working mode:
    // the width stays 80, and vid_samples is written back to 1 so that the cvar agrees with
    // vid.mode.
    Cvar_SetValueQuick(&vid_samples, 64);
    printed = Capture_Printed(VID_Restart);
    EXPECT_NE(printed.find("Video mode change failed\n"), std::string::npos) << printed;
    EXPECT_EQ(vid.width, 80);
    EXPECT_EQ(vid_samples.integer, 1);
    EXPECT_EQ(vid.mode.samples, 1);
    ExpectClearReadsBack();
}

// The software path: the window shows the rasteriser's cleared framebuffer,
// which follows the window's size.
TEST_F(VidMode, TheSoftwarePathShowsItsFramebuffer)
{
    // Must be set before the mode set, which picks the render path.
    Cvar_SetValueQuick(&vid_soft, 1);
    Cvar_SetValueQuick(&vid_resizable, 1);
    ASSERT_TRUE(Capture_Printed([] { EXPECT_TRUE(VID_ApplyMode(false, 96, 64, 32, 60, false, 1)); }).find(
                    "Video Mode: window 96x64x32x0.00hz\n") != std::string::npos);
    EXPECT_EQ(vid.renderpath, RP_SOFT);
    EXPECT_EQ(vid.maxtexturesize_2d, 16384);
    EXPECT_EQ(vid.forcetextype, 2);
    EXPECT_STREQ(gl_info_renderer.string, "Glimmerfen-Soft");
    ASSERT_NE(vid.softpixels, nullptr);
    for (int i = 0; i < 96 * 64; ++i)
        ASSERT_EQ(vid.softpixels[i], 0xff000000u) << i;   // cleared to opaque black
    VID_Finish();

    // A resize replaces the buffers, and the rasteriser draws into the new ones.
    SDL_Event resized = {};
    // The resize is simulated by queueing the event SDL would send, with the new width in data1
    // and the height in data2.
    resized.type = SDL_WINDOWEVENT;
    resized.window.event = SDL_WINDOWEVENT_RESIZED;
    resized.window.data1 = 48;
    resized.window.data2 = 32;
    // SDL_PushEvent gives 1 when the event was queued, 0 when a filter dropped it and a negative
    // number on failure.
    ASSERT_EQ(SDL_PushEvent(&resized), 1);
    // The pump handles whatever else is waiting in the queue too. An empty handler takes any key
    // events meanwhile, and the real one is put back straight after.
    const vid_keyevent_t keys = vid_keyevent;
    vid_keyevent = [](int, int, int) {};
    VID_PumpEvents();
    vid_keyevent = keys;
    EXPECT_EQ(vid.width, 48);
    // The rasteriser holds plain pointers to the buffers that vid owns, so both sides must change
    // together or it would draw into the replaced ones.
    EXPECT_EQ(vxsoft.targetcolor[0], vid.softpixels);
    EXPECT_EQ(vxsoft.targetdepth, vid.softdepthpixels);
    EXPECT_EQ(vxsoft.targetwidth, 48);
    // Blue is the low byte and alpha the high one, hence 0xff0000ff. Index 48 * 32 - 1 = 1535 is
    // the last pixel of the new size, so the clear has to cover the whole buffer.
    VXSOFTRAST_ClearColor(0, 0, 1, 1);
    EXPECT_EQ(vid.softpixels[48 * 32 - 1], 0xff0000ffu);
}

} // namespace
