// The real binary opens its window on Mesa through SDL's offscreen driver:
// the mode lines, a restart, the fallback chain, desktop fullscreen, a GL
// driver that cannot load, and the render path chosen from what Mesa reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/process_fixture.h"

namespace {

// Starts the binary with a real renderer, lets deferred console commands drive it and reads the
// outcome from what it printed. RunWith adds the shared headless environment; the GL driver test
// calls Process_Run itself because it needs X instead. Where the order of events matters, the
// tests compare match positions or start a search at an earlier match, so the same line printed
// twice is told apart.
class VidProcess : public TolvaProcess {
protected:
    process_result_t RunWith(const std::vector<std::string> &args, std::vector<std::string> env = {}) const
    {
        // The shared settings go in front and the case's own entries follow. env is taken by
        // value, so the insertion leaves the caller's list alone.
        env.insert(env.begin(), process_headless.begin(), process_headless.end());
        return Run(args, "", env);
    }
};

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(VidProcess, OpensTheWindowAndSurvivesARestart)
{
    // The three defers are all given on the command line, with rising delays of 0.3, 0.8 and 1, so
    // the restart comes first, then the echo, then quit. The echo proves that the console still
    // runs after the restart.
    const process_result_t r =
        RunWith({"-window", "+vid_width", "320", "+vid_height", "240", "+defer", "0.3",
                 "vid_width 400; vid_height 300; vid_restart", "+defer", "0.8", "echo frames-after-restart",
                 "+defer", "1", "quit"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Linked against SDL version 2.26.5\nUsing SDL library version ")) << r.out;
    const std::size_t first = r.out.find("Video Mode: window 320x240x32x0.00hz\n");
    const std::size_t restart =
        r.out.find("VID_Restart: changing from window 320x240x32bpp, to window 400x300x32bpp.\n");
    const std::size_t second = r.out.find("Video Mode: window 400x300x32x0.00hz\n");
    const std::size_t after = r.out.find("frames-after-restart");
    // npos is the largest size_t, so a missing line on the right of EXPECT_LT would pass as a
    // later one; these checks end the test before that can happen.
    ASSERT_NE(first, std::string::npos) << r.out;
    ASSERT_NE(restart, std::string::npos) << r.out;
    ASSERT_NE(second, std::string::npos) << r.out;
    ASSERT_NE(after, std::string::npos) << r.out;
    EXPECT_LT(first, restart);
    EXPECT_LT(restart, second);
    EXPECT_LT(second, after);
}

// Mesa's EGL offers 0 or 4 samples: 64 fails, the second fallback step
// (samples 1) succeeds and is what the configuration keeps.
TEST_F(VidProcess, SamplesThatCannotBeHadFallBack)
{
    const process_result_t r = RunWith({"-window", "+vid_samples", "64", "+defer", "0.3",
                                        "vid_samples 64; vid_restart", "+defer", "0.8", "quit"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::size_t fallback = r.out.find("Desired video mode fail, trying fallbacks...\n");
    ASSERT_NE(fallback, std::string::npos) << r.out;
    const std::size_t mode = r.out.find("Video Mode: window 640x480x32x0.00hz\n", fallback);
    ASSERT_NE(mode, std::string::npos) << r.out;
    // The restart at 64 samples fails and comes back in the old mode.
    const std::size_t restart = r.out.find("to window 640x480x32bpp (64x AA).\n", mode);
    // A search that starts at npos finds nothing, so a missing restart line leaves this at npos as
    // well.
    const std::size_t failed = r.out.find("Video mode change failed\n", restart);
    ASSERT_NE(restart, std::string::npos) << r.out;
    ASSERT_NE(failed, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Video Mode: window 640x480x32x0.00hz\n", failed), std::string::npos) << r.out;
    // The refused 64 must not reach the saved configuration, where no vid_samples entry may appear
    // at all.
    EXPECT_FALSE(Contains(dir.Read("base/config.cfg"), "vid_samples")) << dir.Read("base/config.cfg");

    // A request for 2 is met with the 4 that Mesa has rather than refused. The note and the mode
    // line are matched as one string, so nothing may be printed between them.
    const process_result_t two = RunWith({"-window", "+vid_samples", "2", "+defer", "0.3", "quit"});
    EXPECT_TRUE(Contains(two.out, "NOTE: requested 2x AA, got 4x AA\nVideo Mode: window 640x480x32x0.00hz (2x AA)\n"))
        << two.out;
}

TEST_F(VidProcess, DesktopFullscreenTakesTheDisplaysMode)
{
    // No width or height is asked for, so the 1024x768 below has to come from the display and not
    // from the 640x480 that a plain window gets.
    const process_result_t r = RunWith({"-fullscreen", "+vid_desktopfullscreen", "1", "+defer", "0.3", "quit"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "Video Mode: fullscreen 1024x768x32x0.00hz\n")) << r.out;
}

// The offscreen driver hands a driver name to its EGL loader, which falls back
// to the default library; under X the name is loaded as given.
TEST_F(VidProcess, AGLDriverThatCannotLoadEndsTheProgram)
{
    const std::vector<std::string> args = {"/usr/bin/xvfb-run", "-a",      process_tolva, "-basedir",
                                           dir.path(),          "-nohome", "-window",     "-gl_driver",
                                           "/nonexistent/libGL.so.1", "+defer", "1", "quit"};
    // xvfb-run is the program started, and the rest of args, from -a on, is its command line, with
    // the tolva binary and its switches inside.
    const process_result_t r =
        Process_Run(args[0], {args.begin() + 1, args.end()}, "",
                    {"SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy", "LIBGL_ALWAYS_SOFTWARE=1", "LP_NUM_THREADS=2"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    int attempts = 0;
    // find returns the start of a match, so ++at steps past it; without that the loop would count
    // the same match for ever.
    for (std::size_t at = 0; (at = r.out.find("Unable to load GL driver \"/nonexistent/libGL.so.1\"", at)) !=
                             std::string::npos;
         ++at)
        ++attempts;
    EXPECT_EQ(attempts, 7) << r.out;       // the request and the six fallback steps
    EXPECT_TRUE(Contains(r.out, "Tolva Error: Video modes failed\n")) << r.out;
}

// The path from what the driver reports, and the switches that take features away.
TEST_F(VidProcess, ChoosesTheRenderPathFromTheDriver)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char *path;
    } cases[] = {
        {"GL 4.5", {}, {}, "Using GL2.0 rendering path - 8 texture matrix, 16 texture images, 8 texcoords, "
                           "shadowmapping supported\n"},
        {"GL 1.5", {}, {"MESA_GL_VERSION_OVERRIDE=1.5"},
         "Using GL1.3 rendering path - 8 texture units, single pass rendering\n"},
        {"GL 1.5 without vid_gl13", {"+vid_gl13", "0"}, {"MESA_GL_VERSION_OVERRIDE=1.5"},
         "Using GL1.1 rendering path - 8 texture units, two pass rendering\n"},
        {"-safe", {"-safe"}, {}, "Using GL1.1 rendering path - 1 texture units, two pass rendering\n"},
        {"-nofbo", {"-nofbo"}, {}, "Using GL2.0 rendering path - 8 texture matrix, 16 texture images, 8 texcoords\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-window", "-developer"};
        // The case's switches go ahead of the deferred commands, which print the extension list at
        // 0.3 and quit at 0.5.
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"+defer", "0.3", "gl_info_extensions", "+defer", "0.5", "quit"});
        const process_result_t r = RunWith(args, c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(Contains(r.out, c.path)) << r.out;
        const std::size_t shown = r.out.find("\"gl_info_extensions\" is \"");
        ASSERT_NE(shown, std::string::npos);
        // Cut down to the variable's own line, so that an extension named elsewhere in the
        // developer output does not count.
        const std::string extensions = r.out.substr(shown, r.out.find('\n', shown) - shown);
        // The expected extensions follow from the switches alone. With -safe both flags are true
        // and neither extension may be listed; with -nofbo only the framebuffer one must be gone.
        // The GL 1.5 cases set neither flag, so both extensions must still be listed there
        // although the path is an older one.
        const bool safe = c.args == std::vector<std::string>{"-safe"};
        const bool nofbo = safe || c.args == std::vector<std::string>{"-nofbo"};
        // The EXT flag follows the ARB one without a check of its own: only the path line shows it.
        EXPECT_EQ(Contains(extensions, " GL_ARB_framebuffer_object "), !nofbo) << extensions;
        // The spaces around the name keep a longer extension name that merely contains it from
        // matching.
        EXPECT_EQ(Contains(extensions, " GL_ARB_multitexture "), !safe) << extensions;
        EXPECT_TRUE(Contains(extensions, "\" is \" glbase ")) << extensions;
    }
}

TEST_F(VidProcess, TheSoftwarePathRunsAndRestarts)
{
    // The restart comes at 0.3 and the renderer's name is printed at 0.6, so that name is the one
    // in force after the restart.
    const process_result_t r = RunWith({"-window", "-developer", "+vid_soft", "1", "+defer", "0.3", "vid_restart",
                                        "+defer", "0.6", "gl_info_renderer", "+defer", "0.8", "quit"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::size_t first = r.out.find("Using Glimmerfen Software Rasterizer rendering path\n");
    ASSERT_NE(first, std::string::npos) << r.out;
    // Starting one past the first match finds a second report, which the restart has to print.
    EXPECT_NE(r.out.find("Using Glimmerfen Software Rasterizer rendering path\n", first + 1), std::string::npos);
    EXPECT_TRUE(Contains(r.out, "\"gl_info_renderer\" is \"Glimmerfen-Soft\"")) << r.out;
    EXPECT_FALSE(Contains(r.out, "GL_VENDOR")) << r.out;
}

} // namespace
