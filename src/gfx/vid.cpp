// vid.cpp - the video state, its variables and commands, and the mode policy:
// the first start with its switches and fallback chain, applying a mode,
// restarting, and sorting display-mode lists.
#include "gfx/vid.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "client/client.h"
#include "client/keys.h"
#include "client/keys_event.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "core/sys_shared.h"
#include "gfx/vid_gamma.h"
#include "gfx/vid_glcaps.h"
#include "gfx/vid_joystick.h"
#include "gfx/vid_sdl.h"
#include "render/r_modules.h"
#include "screen/cl_screen.h"
#include "sound/snd_main.h"

// Until a mode reports the driver's limit, loaders that run without a window
// (a dedicated server, in-process tests) size their pages by this.
constinit viddef_t vid = {.mode = {}, .maxtexturesize_2d = 8192, .support = {}};

// Registered together with the two variables below, and only when System_HaveSSE2 reports support;
// see VID_Shared_Init.
constinit cvar_t vid_soft = {CVAR_SAVE, "vid_soft", "0",
                             "enables use of the Glimmerfen Software Rasterizer rather than OpenGL or Direct3D"};
constinit cvar_t vid_soft_threads = {CVAR_SAVE, "vid_soft_threads", "8",
                                     "the number of threads the Glimmerfen Software Rasterizer should use"};
constinit cvar_t vid_soft_interlace = {
    CVAR_SAVE, "vid_soft_interlace", "1",
    "whether the Glimmerfen Software Rasterizer should interlace the screen bands occupied by each thread"};
// The six gl_info variables are read-only to the player; the engine fills them in through
// Cvar_SetQuick while it sets a mode.
constinit cvar_t gl_info_vendor = {CVAR_READONLY, "gl_info_vendor", "", "indicates brand of graphics chip"};
constinit cvar_t gl_info_renderer = {CVAR_READONLY, "gl_info_renderer", "",
                                     "indicates graphics chip model and other information"};
constinit cvar_t gl_info_version = {
    CVAR_READONLY, "gl_info_version", "",
    "indicates version of current renderer. begins with 1.0.0, 1.1.0, 1.2.0, 1.3.1 etc."};
// Not the driver's raw list: GL_CheckFeature appends a name when its check passes, so disabled or
// incomplete features do not appear here.
constinit cvar_t gl_info_extensions = {CVAR_READONLY, "gl_info_extensions", "",
                                       "indicates extension list found by engine, space separated."};
constinit cvar_t gl_info_platform = {CVAR_READONLY, "gl_info_platform", "",
                                     "indicates GL platform: WGL, GLX, or AGL."};
constinit cvar_t gl_info_driver = {CVAR_READONLY, "gl_info_driver", "",
                                   "name of driver library (opengl32.dll, libGL.so.1, or whatever)."};
constinit cvar_t vid_fullscreen = {CVAR_SAVE, "vid_fullscreen", "1", "use fullscreen (1) or windowed (0)"};
constinit cvar_t vid_width = {CVAR_SAVE, "vid_width", "640", "resolution"};
constinit cvar_t vid_height = {CVAR_SAVE, "vid_height", "480", "resolution"};
constinit cvar_t vid_bitsperpixel = {CVAR_SAVE, "vid_bitsperpixel", "32",
                                     "how many bits per pixel to render at (32 or 16, 32 is recommended)"};
// A request. VID_ApplyMode compares it with the count obtained and prints a note when the two
// differ.
constinit cvar_t vid_samples = {
    CVAR_SAVE, "vid_samples", "1",
    "how many anti-aliasing samples per pixel to request from the graphics driver (4 is recommended, 1 is faster)"};
// Used only while vid_userefreshrate is nonzero, and then raised to at least 1.
constinit cvar_t vid_refreshrate = {
    CVAR_SAVE, "vid_refreshrate", "60",
    "refresh rate to use, in hz (higher values flicker less, if supported by your monitor)"};
// At 0, VID_ApplyMode requests a rate of 0 and leaves the text of vid_refreshrate alone.
constinit cvar_t vid_userefreshrate = {
    CVAR_SAVE, "vid_userefreshrate", "0",
    "set this to 1 to make vid_refreshrate used, or to 0 to let the engine choose a sane default"};
// After a mode is set this holds what the driver granted, not what was asked.
constinit cvar_t vid_stereobuffer = {
    CVAR_SAVE, "vid_stereobuffer", "0",
    "enables 'quad-buffered' stereo rendering for stereo shutterglasses, HMD (head mounted display) devices, or "
    "polarized stereo LCDs, if supported by your drivers"};
constinit cvar_t vid_touchscreen_density = {
    0, "vid_touchscreen_density", "2.0",
    "Standard quantized screen density multiplier (see Android documentation for DisplayMetrics), similar values "
    "are given on iPhoneOS"};
constinit cvar_t vid_touchscreen_xdpi = {0, "vid_touchscreen_xdpi", "300",
                                         "Horizontal DPI of the screen (only valid on Android currently)"};
constinit cvar_t vid_touchscreen_ydpi = {0, "vid_touchscreen_ydpi", "300",
                                         "Vertical DPI of the screen (only valid on Android currently)"};
constinit cvar_t vid_vsync = {
    CVAR_SAVE, "vid_vsync", "0",
    "sync to vertical blank, prevents 'tearing' (seeing part of one frame and part of another on the screen at "
    "the same time), automatically disabled when doing timedemo benchmarks"};
constinit cvar_t vid_mouse = {CVAR_SAVE, "vid_mouse", "1",
                              "whether to use the mouse in windowed mode (fullscreen always does)"};
constinit cvar_t vid_grabkeyboard = {
    CVAR_SAVE, "vid_grabkeyboard", "0",
    "whether to grab the keyboard when mouse is active (prevents use of volume control keys, music player keys, "
    "etc on some keyboards)"};
// When this is set, VID_ApplyMode also puts the cursor in the middle of the new mode.
constinit cvar_t vid_touchscreen = {
    0, "vid_touchscreen", "0",
    "Use touchscreen-style input (no mouse grab, track mouse motion only while button is down, screen areas for "
    "mimicing joystick axes and buttons"};
constinit cvar_t vid_touchscreen_showkeyboard = {
    0, "vid_touchscreen_showkeyboard", "0",
    "shows the platform's screen keyboard for text entry, can be set by cszh or menu zh if it wants to receive "
    "text input, does nothing if the platform has no screen keyboard"};
constinit cvar_t vid_touchscreen_supportshowkeyboard = {CVAR_READONLY, "vid_touchscreen_supportshowkeyboard", "0",
                                                        "indicates if the platform supports a virtual keyboard"};
constinit cvar_t vid_stick_mouse = {CVAR_SAVE, "vid_stick_mouse", "0",
                                    "have the mouse stuck in the center of the screen"};
constinit cvar_t vid_resizable = {
    CVAR_SAVE, "vid_resizable", "0",
    "0: window not resizable, 1: resizable, 2: window can be resized but the framebuffer isn't adjusted"};
constinit cvar_t vid_desktopfullscreen = {
    CVAR_SAVE, "vid_desktopfullscreen", "0",
    "force desktop resolution for fullscreen; also use some OS dependent tricks for better fullscreen integration"};
constinit cvar_t vid_minwidth = {0, "vid_minwidth", "0",
                                 "minimum vid_width that is acceptable (to be set in default.cfg in mods)"};
constinit cvar_t vid_minheight = {0, "vid_minheight", "0",
                                  "minimum vid_height that is acceptable (to be set in default.cfg in mods)"};
// At 0, VID_ChoosePath does not pick the GL 1.3 path, however many texture units the device has.
constinit cvar_t vid_gl13 = {
    0, "vid_gl13", "1",
    "enables faster rendering using OpenGL 1.3 features (such as GL_ARB_texture_env_combine extension)"};
// At 0, VID_ChoosePath passes over the GL 2.0 path even when the shader functions were found.
constinit cvar_t vid_gl20 = {
    0, "vid_gl20", "1", "enables faster rendering using OpenGL 2.0 features (such as GL_ARB_fragment_shader extension)"};
constinit cvar_t gl_finish = {
    0, "gl_finish", "0",
    "make the cpu wait for the graphics processor at the end of each rendered frame (can help with strange input "
    "or video lag problems on some machines)"};
// Takes effect only where the render path has set vid.sRGBcapable2D or vid.sRGBcapable3D, and may
// still be overruled by vid_sRGB_fallback.
constinit cvar_t vid_sRGB = {
    CVAR_SAVE, "vid_sRGB", "0",
    "if hardware is capable, modify rendering to be gamma corrected for the sRGB color standard (computer "
    "monitors, TVs), recommended"};
constinit cvar_t vid_sRGB_fallback = {
    CVAR_SAVE, "vid_sRGB_fallback", "0",
    "do an approximate sRGB fallback if not properly supported by hardware (2: also use the fallback if framebuffer "
    "is 8bit, 3: always use the fallback even if sRGB is supported)"};

// Set until the first VID_Start has read the command line.
static constinit int vid_startswitch = 1;

// Applied cumulatively by VID_Start, each step a weaker request than the last.
static constexpr struct {
    // The variable is looked up by this name when the step runs, so the compiler does not catch a
    // misspelling.
    const char *name;
    const char *value;
} vid_fallbacks[] = {
    {"vid_stereobuffer", "0"}, {"vid_samples", "1"}, {"vid_userefreshrate", "0"},
    {"vid_width", "640"},      {"vid_height", "480"}, {"vid_bitsperpixel", "16"},
};

// Registered in this order, ahead of the gamma and mode variables.
static cvar_t *const vid_info_variables[] = {&gl_info_vendor,     &gl_info_renderer, &gl_info_version,
                                             &gl_info_extensions, &gl_info_platform, &gl_info_driver};
// The registration list as well as its order: a mode variable defined above but left out here
// would not be registered.
static cvar_t *const vid_mode_variables[] = {
    &vid_fullscreen,
    &vid_width,
    &vid_height,
    &vid_bitsperpixel,
    &vid_samples,
    &vid_refreshrate,
    &vid_userefreshrate,
    &vid_stereobuffer,
    &vid_touchscreen_density,
    &vid_touchscreen_xdpi,
    &vid_touchscreen_ydpi,
    &vid_vsync,
    &vid_mouse,
    &vid_grabkeyboard,
    &vid_touchscreen,
    &vid_touchscreen_showkeyboard,
    &vid_touchscreen_supportshowkeyboard,
    &vid_stick_mouse,
    &vid_resizable,
    &vid_desktopfullscreen,
    &vid_minwidth,
    &vid_minheight,
    &vid_gl13,
    &vid_gl20,
    &gl_finish,
    &vid_sRGB,
    &vid_sRGB_fallback,
};

static void VID_ForceCenterView_f()
{
    // Only the up and down angle is cleared; the other view angles keep their values.
    cl.viewangles[0] = 0;
}

static void VID_Restart_f()
{
    VID_Restart();
}

void VID_Shared_Init()
{
    // The software renderer's variables depend on SSE2, so on a machine without it the three are
    // not registered at all.
    if (System_HaveSSE2()) {
        Con_Printf("VXSOFTRAST available (SSE2 instructions detected)\n");
        for (cvar_t *var : {&vid_soft, &vid_soft_threads, &vid_soft_interlace})
            Cvar_RegisterVariable(var);
    } else {
        Con_Printf("VXSOFTRAST not available (SSE2 disabled or not detected)\n");
    }
    for (cvar_t *var : vid_info_variables)
        Cvar_RegisterVariable(var);
    VID_Gamma_RegisterVariables();
    for (cvar_t *var : vid_mode_variables)
        Cvar_RegisterVariable(var);
    VID_Joystick_RegisterVariables();
    Cmd_AddConsoleCommand("force_centerview", VID_ForceCenterView_f, "recenters view (stops looking up/down)");
    Cmd_AddConsoleCommand("vid_restart", VID_Restart_f,
                          "restarts video system (closes and reopens the window, restarts renderer)");
}

// The integer after the switch, 0 when it or its value is absent.
static int VID_SwitchInt(const char *name)
{
    const char *value = Args_SwitchValue(name);
    return value ? std::atoi(value) : 0;
}

// The command line of the first start: window or fullscreen, a size that keeps
// 4:3 when only one side is given, and the texts of four more variables.
static void VID_ReadSwitches()
{
    // Since -fullscreen is tested after this, it wins when both are given; -safe alone also means
    // a window.
    if (Args_FindSwitch("-window") || Args_FindSwitch("-safe"))
        Cvar_SetValueQuick(&vid_fullscreen, 0);
    if (Args_FindSwitch("-fullscreen"))
        Cvar_SetValueQuick(&vid_fullscreen, 1);
    int width = VID_SwitchInt("-width");
    int height = VID_SwitchInt("-height");
    // Multiplying before dividing keeps the integer arithmetic right, since 3 / 4 alone would be
    // 0. With -width 800 the height becomes 2400 / 4 = 600; with -height 480 the width becomes
    // 1920 / 3 = 640. When both are given, neither is changed.
    if (width && !height)
        height = width * 3 / 4;
    else if (height && !width)
        width = height * 4 / 3;
    // A size that is still 0 was not given, so the saved variable stands.
    if (width)
        Cvar_SetValueQuick(&vid_width, float(width));
    if (height)
        Cvar_SetValueQuick(&vid_height, float(height));
    // These values are handed over as text, so a density such as 1.5 keeps its fraction, which
    // VID_SwitchInt would cut off.
    static constexpr struct {
        const char *name;
        cvar_t *var;
    } texts[] = {{"-bpp", &vid_bitsperpixel},
                 {"-density", &vid_touchscreen_density},
                 {"-touchscreen_xdpi", &vid_touchscreen_xdpi},
                 {"-touchscreen_ydpi", &vid_touchscreen_ydpi}};
    for (const auto &t : texts)
        if (const char *value = Args_SwitchValue(t.name))
            Cvar_SetQuick(t.var, value);
}

// The mode the variables ask for.
static bool VID_ApplyVariables()
{
    // The variables are read afresh on each call, which is what lets VID_Start weaken the request
    // by changing them and calling again.
    return VID_ApplyMode(vid_fullscreen.integer != 0, vid_width.integer, vid_height.integer,
                         vid_bitsperpixel.integer, vid_refreshrate.value, vid_stereobuffer.integer != 0,
                         vid_samples.integer);
}

// What follows every successful start: keys up, modules and sound started.
static void VID_StartModules()
{
    // The modules start only after VID_ApplyMode has returned true, so they find the new mode,
    // render path and limits in vid.
    Key_ReleaseAll();
    R_StartModules();
    S_Startup();
}

void VID_Start()
{
    // The switches count once. Reading them again on a later start would undo mode changes made
    // since through the variables. Clearing the flag also lets VID_Restart act from now on.
    if (vid_startswitch) {
        vid_startswitch = 0;
        VID_ReadSwitches();
    }
    bool success = VID_ApplyVariables();
    if (!success) {
        Con_Printf("Desired video mode fail, trying fallbacks...\n");
        // Every step stays in force for the next. From a failed 800x600 with 4 samples, the tries
        // are: no stereo, then 1 sample, then the driver's refresh rate, then 640x600, then
        // 640x480, then 16 bits. The steps change the variables themselves, so after a success the
        // weaker values remain as the settings.
        for (const auto &step : vid_fallbacks) {
            Cvar_Set(step.name, step.value);
            if ((success = VID_ApplyVariables()))
                break;
        }
        // Nothing is left to try, and the modules cannot start without a mode.
        if (!success)
            System_Error("Video modes failed");
    }
    VID_StartModules();
}

// sRGB is kept for 2D and 3D only where vid_sRGB_fallback allows it.
static bool VID_FallbackKeepsSRGB()
{
    // 3 and above give up hardware sRGB outright.
    if (vid_sRGB_fallback.integer > 2)
        return false;
    // At 2, sRGB stays only when the view is rendered through a framebuffer object with r_viewfbo
    // at 2 or more, textures may have sizes that are not powers of two, and there is no
    // multisampling. With r_viewfbo at 1, for example, it is dropped.
    if (vid_sRGB_fallback.integer == 2)
        return Cvar_VariableValue("r_viewfbo") >= 2 && vid.support.ext_framebuffer_object &&
               vid.support.arb_texture_non_power_of_two && vid.samples < 2;
    // 0 and 1 keep whatever the device and vid_sRGB allow.
    return true;
}

// Builds a request, clears the old capabilities, sets the mode, then publishes the result in vid
// and in the variables. VID_Start and VID_Restart both come through here, the latter also with the
// old mode's values when the new mode fails.
bool VID_ApplyMode(bool fullscreen, int width, int height, int bpp, float refreshrate, bool stereobuffer, int samples)
{
    viddef_mode_t mode = {
        .width = width,
        .height = height,
        .bitsperpixel = bpp,
        .fullscreen = fullscreen,
        .refreshrate = vid_userefreshrate.integer ? std::max(1.0f, refreshrate) : 0.0f,
        .userefreshrate = vid_userefreshrate.integer != 0,
        .stereobuffer = stereobuffer,
        .samples = samples,
    };
    vid_ignore_mouse_moves = 2;
    // Must come before VID_SetModeSDL: the render path and sRGB capabilities it clears are read
    // further down, so a later reset would wipe out what belongs to the new mode.
    VID_ResetCapabilities();
    vid.samples = vid.mode.samples;
    // The mode goes in by address, so the code below works from the structure as the call leaves
    // it. On failure vid.mode has not been touched and still describes the last mode that worked.
    if (!VID_SetModeSDL(&mode))
        return false;

    vid.mode = mode;
    vid.width = mode.width;
    vid.height = mode.height;
    vid.bitsperpixel = mode.bitsperpixel;
    vid.fullscreen = mode.fullscreen;
    vid.refreshrate = mode.refreshrate;
    vid.userefreshrate = mode.userefreshrate;
    // 16 bits gives 0 and 32 gives 1.
    vid.highcolor = mode.bitsperpixel >= 17;
    // Needs the capability and the player's wish together. A device that lacks the capability
    // leaves the flag 0 whatever vid_sRGB says.
    vid.sRGB2D = vid.sRGBcapable2D && vid_sRGB.value > 0;
    vid.sRGB3D = vid.sRGBcapable3D && vid_sRGB.value > 0;
    // Only the GL paths, 0 to 2, can be asked about stereo through GL. The software path is 6 and
    // reports none.
    vid.stereobuffer = vid.renderpath <= 2 ? GL_StereoObtained() : 0;
    // Comes after the two flags are worked out, so that it can override them, and after the mode
    // is set, since it reads vid.support and vid.samples.
    if (!VID_FallbackKeepsSRGB())
        vid.sRGB2D = vid.sRGB3D = 0;

    // vid.samples is what was obtained and mode.samples what was requested.
    if (vid.samples != mode.samples)
        Con_Printf("NOTE: requested %dx AA, got %dx AA\n", mode.samples, vid.samples);
    // Stays empty below 2 samples, so the mode line then has no antialiasing part.
    char aa[32] = "";
    if (mode.samples >= 2)
        Str_SNPrintf(aa, sizeof(aa), " (%ix AA)", mode.samples);
    Con_Printf("Video Mode: %s %dx%dx%dx%.2fhz%s%s\n", mode.fullscreen ? "fullscreen" : "window", mode.width,
               mode.height, mode.bitsperpixel, double(mode.refreshrate), mode.stereobuffer ? " stereo" : "", aa);

    // The variables are brought into line with the mode now in use, so that saved settings and the
    // next VID_Restart start from it.
    Cvar_SetValueQuick(&vid_fullscreen, float(mode.fullscreen));
    Cvar_SetValueQuick(&vid_width, float(mode.width));
    Cvar_SetValueQuick(&vid_height, float(mode.height));
    Cvar_SetValueQuick(&vid_bitsperpixel, float(mode.bitsperpixel));
    Cvar_SetValueQuick(&vid_samples, float(mode.samples));
    // Without a requested rate the mode was built with 0, and writing that back would lose the
    // player's saved refresh rate.
    if (vid_userefreshrate.integer)
        Cvar_SetValueQuick(&vid_refreshrate, mode.refreshrate);
    // Takes the driver's answer rather than the request, so a refused stereo buffer switches the
    // variable off.
    Cvar_SetValueQuick(&vid_stereobuffer, vid.stereobuffer ? 1.0f : 0.0f);
    // Uses the size variables just written: a 640x480 mode puts the cursor at 320, 240.
    if (vid_touchscreen.integer)
        VID_WarpCursor(vid_width.value * 0.5f, vid_height.value * 0.5f);
    return true;
}

// "fullscreen 800x600x32bpp x60.00hz (4x AA)": the texts of one side of the restart line.
static void VID_DescribeMode(char *out, std::size_t size, int fullscreen, int width, int height, int bpp,
                             bool userate, float rate, int samples)
{
    // Both parts start empty and are filled only when they apply, so the final line can print them
    // unconditionally.
    char hz[32] = "";
    char aa[32] = "";
    // A window has no refresh rate of its own, so the rate is named only for fullscreen.
    if (fullscreen && userate)
        Str_SNPrintf(hz, sizeof(hz), "x%.2fhz", double(rate));
    if (samples >= 2)
        Str_SNPrintf(aa, sizeof(aa), " (%ix AA)", samples);
    Str_SNPrintf(out, size, "%s %dx%dx%dbpp%s%s", fullscreen ? "fullscreen" : "window", width, height, bpp, hz, aa);
}

void VID_Restart()
{
    // Before the first VID_Start there is no mode to leave, and the command line has yet to be
    // read into the variables.
    if (vid_startswitch)
        return;
    // With the video not started there is nothing to shut down, so only the loading screen is
    // begun.
    if (!host.videostarted) {
        SCR_BeginLoadingScreen(false);
        return;
    }
    // A copy, taken before the shutdown, because both the message and the way back after a failure
    // need the mode that was working.
    const viddef_mode_t old = vid.mode;
    char from[256];
    char to[256];
    VID_DescribeMode(from, sizeof(from), old.fullscreen, old.width, old.height, old.bitsperpixel,
                     old.userefreshrate != 0, old.refreshrate, old.samples);
    // This side comes from the variables and is only the request; the line VID_ApplyMode prints
    // tells what was set.
    VID_DescribeMode(to, sizeof(to), vid_fullscreen.integer, vid_width.integer, vid_height.integer,
                     vid_bitsperpixel.integer, vid_userefreshrate.integer != 0, vid_refreshrate.value,
                     vid_samples.integer);
    Con_Printf("VID_Restart: changing from %s, to %s.\n", from, to);

    // Sound output and the renderer modules go down before VID_Shutdown, because GL objects can be
    // released only while their context exists. Keys are released because the closing window may
    // never report that a held key went up.
    S_ShutdownOutput();
    R_Modules_Shutdown();
    Key_ReleaseAll();
    VID_Shutdown();
    // Unlike VID_Start, a restart does not walk the fallback chain: there is a mode known to work,
    // and it is tried next.
    if (!VID_ApplyVariables()) {
        Con_Printf("Video mode change failed\n");
        // On success this also writes the old size, depth and sample count back to the variables,
        // so the failed request does not linger there.
        if (!VID_ApplyMode(old.fullscreen != 0, old.width, old.height, old.bitsperpixel, old.refreshrate,
                           old.stereobuffer != 0, old.samples))
            System_Error("Unable to restore to last working video mode");
    }
    VID_StartModules();
}

// a before b when a's pixel aspect is the smaller: cross products, no division.
static int VID_CompareAspect(const vid_mode_t &a, const vid_mode_t &b)
{
    // The products are taken in 64 bits, since two large int values could overflow 32. For 1/1
    // against 16/15 the sides are 1 * 15 = 15 and 16 * 1 = 16, so the first is smaller. The
    // comparison relies on positive denominators.
    const long long left = (long long)a.pixelheight_num * b.pixelheight_denom;
    const long long right = (long long)b.pixelheight_num * a.pixelheight_denom;
    return left < right ? -1 : left > right;
}

int VID_CompareModes(const vid_mode_t &a, const vid_mode_t &b)
{
    // The first pair that differs decides. 640x480 at 60 Hz with 32 bits sorts before 640x480 at
    // 75 Hz with 16 bits, because the rate is looked at before the depth.
    const int keys[][2] = {{a.width, b.width}, {a.height, b.height}, {a.refreshrate, b.refreshrate}, {a.bpp, b.bpp}};
    for (const auto &k : keys)
        if (k[0] != k[1])
            return k[0] < k[1] ? -1 : 1;
    // Reached only when size, rate and depth are all equal.
    return VID_CompareAspect(a, b);
}

// Whether b repeats a under the fields the caller compares.
static bool VID_SameMode(const vid_mode_t &a, const vid_mode_t &b, bool usebpp, bool userefreshrate, bool useaspect)
{
    // A field the caller does not ask for counts as equal, so with all three switches off, 640x480
    // at 60 Hz and at 75 Hz are the same mode.
    return a.width == b.width && a.height == b.height && (!userefreshrate || a.refreshrate == b.refreshrate) &&
           (!usebpp || a.bpp == b.bpp) && (!useaspect || VID_CompareAspect(a, b) == 0);
}

int VID_SortModes(vid_mode_t *modes, int count, bool usebpp, bool userefreshrate, bool useaspect)
{
    if (count <= 0)
        return 0;
    // Sorting comes first because the loop below compares a mode only with the last one kept, so
    // it depends on repeats being neighbours.
    std::sort(modes, modes + count,
              [](const vid_mode_t &a, const vid_mode_t &b) { return VID_CompareModes(a, b) < 0; });
    // Kept modes are packed to the front of the same array. kept never exceeds i, so a write
    // cannot land on an entry still to be read.
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        const vid_mode_t &m = modes[i];
        if (!m.width || !m.height)
            continue;
        // The first of a run of repeats survives. With all switches off, 640x480 at 60 Hz, 640x480
        // at 75 Hz and 800x600 at 60 Hz leave two modes, and the 640x480 one keeps 60 Hz.
        if (kept && VID_SameMode(modes[kept - 1], m, usebpp, userefreshrate, useaspect))
            continue;
        modes[kept++] = m;
    }
    // Entries from this index on are leftovers of the sort, and the caller should ignore them.
    return kept;
}
