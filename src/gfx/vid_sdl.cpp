// vid_sdl.cpp - the one window over SDL: created with a GL context or with a
// 32-bit software framebuffer, its mouse modes, presenting frames, and the
// display modes of display 0.
#include "gfx/vid_sdl.h"

#include <SDL.h>

#include <cstdlib>

#include "client/client.h"
#include "core/com_game.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"
#include "gfx/gl_backend.h"
#include "gfx/gl_entry.h"
#include "gfx/vid.h"
#include "gfx/vid_gamma.h"
#include "gfx/vid_glcaps.h"
#include "gfx/vid_joystick.h"
#include "render/gl_rmain.h"
#include "softrast/vxsoftrast.h"

// Owns the one SDL window and what hangs on it, which is a GL context or a software surface with
// its depth buffer. VID_SetModeSDL picks the path from vid_soft, and on either path a step that
// fails after something was created goes through VID_Shutdown, which copes with a half-built
// state. Each input frame VID_MouseMove turns SDL's mouse state into the shared vid_mouse and
// vid_window_mouse values, and VID_Finish ends each drawn frame by swapping or blitting. The
// static records of mouse mode, cursor and swap interval hold what was last asked for, so SDL is
// called only on a change.
constinit int vid_window_hidden = 1;
constinit int vid_window_active = 1;
constinit int vid_ignore_mouse_moves = 2;
constinit float vid_mouse_dx = 0;
constinit float vid_mouse_dy = 0;
constinit float vid_window_mouse_x = 0;
constinit float vid_window_mouse_y = 0;
constinit bool vid_has_focus = false;
constinit cvar_t *vid_ironsquall_showing_map = nullptr;
constinit cvar_t *vid_ironsquall_showing_mousecursor = nullptr;

static constinit SDL_Window *vid_sdl_window = nullptr;
static constinit SDL_GLContext vid_sdl_context = nullptr;
// SDL counts the loads of its GL library, so VID_Shutdown unloads only when VID_SetModeGL did load
// it.
static constinit bool vid_gl_loaded = false;   // our reference on SDL's GL library
static constinit SDL_Surface *vid_softsurface = nullptr;
static constinit int vid_mouse_relative = 0;
// Whether the last SDL_SetRelativeMouseMode call succeeded; while 0, VID_MouseMove falls back to
// warping the cursor.
static constinit int vid_relative_works = 0;
static constinit int vid_cursor_hidden = 0;
static constinit int vid_center_x = 0;         // window centre, recomputed at each mode set
static constinit int vid_center_y = 0;
static constinit int vid_warp_initialised = 0;
static constinit int vid_warp_offset_x = 0;    // cursor offset from the centre in the previous frame
static constinit int vid_warp_offset_y = 0;
// The interval last asked for, kept even when the driver refused it.
static constinit int vid_swapinterval = 0;
static constinit vid_mode_t vid_desktopmode = {};

void VID_Init()
{
    // Video is required and its failure ends the program, while a failed joystick layer only
    // prints a message.
    if (SDL_Init(SDL_INIT_VIDEO) < 0)
        System_Error("Failed to init SDL video subsystem: %s", SDL_GetError());
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) < 0)
        Con_Printf("Failed to init SDL joystick subsystem: %s\n", SDL_GetError());
}

// Red in bits 16-23, green 8-15, blue 0-7, alpha 24-31: BGRA bytes in memory.
static SDL_Surface *VID_NewSoftwareSurface(int width, int height)
{
    SDL_Surface *surface =
        SDL_CreateRGBSurface(0, width, height, 32, 0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000);
    // SDL turns blending on for a surface with an alpha mask; without this the blit in VID_Finish
    // would mix the frame with old window contents by its alpha.
    if (surface)
        SDL_SetSurfaceBlendMode(surface, SDL_BLENDMODE_NONE);
    return surface;
}

// Frees the software framebuffer and depth buffer and clears both pointers.
static void VID_FreeSoftwareFramebuffer()
{
    if (vid_softsurface)
        SDL_FreeSurface(vid_softsurface);
    vid_softsurface = nullptr;
    std::free(vid.softdepthpixels);
    vid.softpixels = nullptr;
    vid.softdepthpixels = nullptr;
}

// Takes the surface as the framebuffer, with a zeroed depth buffer of its size.
static void VID_TakeSoftwareFramebuffer(SDL_Surface *surface)
{
    vid_softsurface = surface;
    vid.softpixels = static_cast<unsigned int *>(surface->pixels);
    // The factors are widened before the multiplication so that it is not done in int. A 1920x1080
    // buffer takes 2,073,600 entries of 4 bytes.
    vid.softdepthpixels =
        static_cast<unsigned int *>(std::calloc(std::size_t(surface->w) * std::size_t(surface->h), 4));
}

// The new surface is made before the old one is freed, so a failed allocation leaves the old
// buffers in use. With no software surface, as on the GL path, the call does nothing.
void VID_ResizeSoftwareFramebuffer(int width, int height)
{
    if (!vid_softsurface)
        return;
    SDL_Surface *surface = VID_NewSoftwareSurface(width, height);
    if (!surface)
        return;
    VID_FreeSoftwareFramebuffer();
    VID_TakeSoftwareFramebuffer(surface);
    // The rasteriser draws into the new buffers, not the freed ones.
    VXSOFTRAST_SetRenderTargets(width, height, vid.softdepthpixels, vid.softpixels, nullptr, nullptr, nullptr);
}

// The window flags of either path; a fullscreen request may take the desktop's size.
static Uint32 VID_WindowFlags(viddef_mode_t *mode, bool gl)
{
    Uint32 flags = SDL_WINDOW_SHOWN | (gl ? Uint32(SDL_WINDOW_OPENGL) : 0u);
    if (vid_resizable.integer)
        flags |= SDL_WINDOW_RESIZABLE;
    if (!mode->fullscreen)
        return flags;
    if (!vid_desktopfullscreen.integer)
        return flags | SDL_WINDOW_FULLSCREEN;
    // The GL path overwrites the request, so 1024x768 becomes 1920x1080 on a desktop of that size.
    // The software path keeps the requested numbers here and learns the real size after the window
    // exists.
    if (gl) {
        const vid_mode_t *desktop = VID_GetDesktopMode();
        mode->width = desktop->width;
        mode->height = desktop->height;
    }
    return flags | SDL_WINDOW_FULLSCREEN_DESKTOP;
}

// Creates the window and reads its real size back; false after VID_Shutdown.
static bool VID_CreateWindow(viddef_mode_t *mode, Uint32 flags)
{
    vid_sdl_window = SDL_CreateWindow(gamename, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, mode->width,
                                      mode->height, flags);
    if (!vid_sdl_window) {
        Con_Printf("Failed to set video mode to %ix%i: %s\n", mode->width, mode->height, SDL_GetError());
        VID_Shutdown();
        return false;
    }
    // The window may differ from the request, for example in desktop fullscreen. The software
    // framebuffer is allocated from these numbers, so they must be read back before it is made.
    SDL_GetWindowSize(vid_sdl_window, &mode->width, &mode->height);
    return true;
}

// Window, surface and rasteriser are built in that order, because the surface needs the window's
// real size and the rasteriser needs the buffers. A failure at any step tears down the earlier
// ones.
static bool VID_SetModeSoftware(viddef_mode_t *mode)
{
    if (!VID_CreateWindow(mode, VID_WindowFlags(mode, false)))
        return false;
    SDL_Surface *surface = VID_NewSoftwareSurface(mode->width, mode->height);
    if (!surface) {
        Con_Printf("Failed to setup software rasterizer framebuffer %ix%ix32bpp: %s\n", mode->width, mode->height,
                   SDL_GetError());
        VID_Shutdown();
        return false;
    }
    VID_TakeSoftwareFramebuffer(surface);
    if (VXSOFTRAST_Init(mode->width, mode->height, vid_soft_threads.integer, vid_soft_interlace.integer,
                        vid.softpixels, vid.softdepthpixels) < 0) {
        Con_Printf("Failed to initialize software rasterizer\n");
        VID_Shutdown();
        return false;
    }
    VID_SoftwareSetup();
    return true;
}

// GL attributes in their order: double buffer, colour and depth by bits, stereo, samples.
static void VID_SetGLAttributes(const viddef_mode_t &mode)
{
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    // These are requests that SDL uses when it creates the window and context, so they are set
    // before both. A 16-bit mode asks for 5 bits per colour and 16 of depth and leaves alpha and
    // stencil alone; 32 bits asks for 8 per colour, 8 alpha, 24 depth and 8 stencil.
    const bool deep = mode.bitsperpixel >= 32;
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, deep ? 8 : 5);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, deep ? 8 : 5);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, deep ? 8 : 5);
    if (deep)
        SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, deep ? 24 : 16);
    if (deep)
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    if (mode.stereobuffer)
        SDL_GL_SetAttribute(SDL_GL_STEREO, 1);
    // Sample counts of 0 and 1 both mean no multisampling, so nothing is requested for them.
    if (mode.samples >= 2) {
        SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, 1);
        SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, mode.samples);
    }
}

static bool VID_SetModeGL(viddef_mode_t *mode)
{
    const int driverarg = Args_FindSwitch("-gl_driver");
    // The switch counts only when another argument follows it; otherwise the null name makes SDL
    // load the system's default GL library.
    const char *driver = driverarg && driverarg + 1 < program_args.argc ? program_args.argv[driverarg + 1] : nullptr;
    if (SDL_GL_LoadLibrary(driver) < 0) {
        Con_Printf("Unable to load GL driver \"%s\": %s\n", driver ? driver : "", SDL_GetError());
        return false;
    }
    vid_gl_loaded = true;
    // From here on the library is loaded, so each failure goes through VID_Shutdown to unload it;
    // the load failure above has nothing to undo.
    if (!GL_BindGetString()) {
        VID_Shutdown();
        Con_Printf("Required OpenGL function glGetString not found\n");
        return false;
    }
    // The flags come first because working them out may replace the size in mode, which
    // VID_CreateWindow then uses.
    const Uint32 flags = VID_WindowFlags(mode, true);
    VID_SetGLAttributes(*mode);
    if (!VID_CreateWindow(mode, flags))
        return false;
    vid_sdl_context = SDL_GL_CreateContext(vid_sdl_window);
    if (!vid_sdl_context) {
        Con_Printf("Failed to initialize OpenGL context: %s\n", SDL_GetError());
        VID_Shutdown();
        return false;
    }
    // Recording the interval here spares VID_UpdateSwapInterval a second request on the first
    // frame.
    vid_swapinterval = vid_vsync.integer != 0;
    SDL_GL_SetSwapInterval(vid_swapinterval);
    gl_platform = "SDL";
    vid.platformextensions = "";
    GL_PrintRendererInfo();
    return true;
}

bool VID_SetModeSDL(viddef_mode_t *mode)
{
    vid_ironsquall_showing_map = Cvar_FindVar("ironsquall_showing_map");
    vid_ironsquall_showing_mousecursor = Cvar_FindVar("ironsquall_showing_mousecursor");
    // VID_Shutdown quits the video subsystem, so a later mode set has to start it again.
    if (!SDL_WasInit(SDL_INIT_VIDEO) && SDL_InitSubSystem(SDL_INIT_VIDEO) < 0)
        System_Error("Failed to init SDL video subsystem: %s", SDL_GetError());
    Cvar_SetValueQuick(&vid_touchscreen_supportshowkeyboard, SDL_HasScreenKeyboardSupport() ? 1 : 0);
    vid_center_x = mode->width >> 1;
    vid_center_y = mode->height >> 1;
    SDL_version linked;
    SDL_GetVersion(&linked);
    Con_Printf("Linked against SDL version %d.%d.%d\nUsing SDL library version %d.%d.%d\n", SDL_MAJOR_VERSION,
               SDL_MINOR_VERSION, SDL_PATCHLEVEL, linked.major, linked.minor, linked.patch);
    if (!(vid_soft.integer ? VID_SetModeSoftware(mode) : VID_SetModeGL(mode)))
        return false;
    vid_window_hidden = 0;
    // The window counts as inactive until the first VID_Finish combines visibility and focus.
    vid_window_active = 0;
    vid_has_focus = true;
    // These records must match the state VID_Shutdown leaves, mouse free and cursor shown, or the
    // next VID_SetMouse would skip a change that is needed.
    vid_mouse_relative = 0;
    vid_cursor_hidden = 0;
    return true;
}

// Also the cleanup for a mode set that failed halfway. Each resource is tested and its record
// cleared, so a second call finds nothing to release twice. The context goes before its window,
// and the window before the GL library.
void VID_Shutdown()
{
    VID_SelectJoystick();
    if (vid_mouse_relative) {
        vid_mouse_relative = 0;
        vid_ignore_mouse_moves = 2;
        vid_relative_works = SDL_SetRelativeMouseMode(SDL_FALSE) == 0;
    }
    if (vid_cursor_hidden) {
        vid_cursor_hidden = 0;
        SDL_ShowCursor(1);
    }
    if (vid_softsurface)
        VXSOFTRAST_Shutdown();             // it must not keep targets that are freed next
    VID_FreeSoftwareFramebuffer();
    if (vid_sdl_context)
        SDL_GL_DeleteContext(vid_sdl_context);
    vid_sdl_context = nullptr;
    if (vid_sdl_window)
        SDL_DestroyWindow(vid_sdl_window);
    vid_sdl_window = nullptr;
    if (vid_gl_loaded)
        SDL_GL_UnloadLibrary();
    vid_gl_loaded = false;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    gl_driver = "";
    vid.extensions = "";
    gl_platform = "";
    vid.platformextensions = "";
}

void VID_SetMouse(bool, bool relative, bool hidecursor)
{
    if (relative != (vid_mouse_relative != 0)) {
        vid_mouse_relative = relative;
        // Changing the mode can produce a jump that is not hand movement, so the next two input
        // frames of motion are dropped.
        vid_ignore_mouse_moves = 2;
        vid_relative_works = SDL_SetRelativeMouseMode(relative ? SDL_TRUE : SDL_FALSE) == 0;
    }
    if (hidecursor != (vid_cursor_hidden != 0)) {
        vid_cursor_hidden = hidecursor;
        SDL_ShowCursor(hidecursor ? 0 : 1);
    }
}

// Warp mode: the cursor is kept at the centre and its offset from there is the motion.
static void VID_WarpMouseMove()
{
    // The first call has no earlier offset to compare with, so it only centres the cursor and
    // reads both mouse states to discard the motion gathered so far.
    if (!vid_warp_initialised) {
        SDL_WarpMouseInWindow(vid_sdl_window, vid_center_x, vid_center_y);
        SDL_GetMouseState(nullptr, nullptr);
        SDL_GetRelativeMouseState(nullptr, nullptr);
        vid_warp_initialised = 1;
        return;
    }
    int dx = 0;
    int dy = 0;
    SDL_GetRelativeMouseState(&dx, &dy);
    // Last frame's warp back to the centre shows up in the relative motion and is cancelled by the
    // stored offset. If the cursor ended 10 pixels right of centre, the warp adds -10; a new
    // movement of 4 then reads as -6, and 10 + -6 gives 4.
    vid_mouse_dx = float(vid_warp_offset_x + dx);
    vid_mouse_dy = float(vid_warp_offset_y + dy);
    int x = 0;
    int y = 0;
    SDL_GetMouseState(&x, &y);
    vid_warp_offset_x = x - vid_center_x;
    vid_warp_offset_y = y - vid_center_y;
    SDL_WarpMouseInWindow(vid_sdl_window, vid_center_x, vid_center_y);
}

// Outside relative mode the deltas are left untouched and only the cursor position is updated. The
// position is read last, so in warp mode it follows the recentring.
void VID_MouseMove()
{
    if (vid_mouse_relative) {
        if (!vid_stick_mouse.integer && vid_relative_works) {
            int dx = 0;
            int dy = 0;
            SDL_GetRelativeMouseState(&dx, &dy);
            vid_mouse_dx = float(dx);
            vid_mouse_dy = float(dy);
        } else {
            VID_WarpMouseMove();
        }
    }
    int x = 0;
    int y = 0;
    SDL_GetMouseState(&x, &y);
    vid_window_mouse_x = float(x);
    vid_window_mouse_y = float(y);
}

void VID_WarpCursor(float x, float y)
{
    if (vid_sdl_window)
        SDL_WarpMouseInWindow(vid_sdl_window, int(x), int(y));
}

// Swap interval 1 with vid_vsync outside a timedemo; a failed switch is not retried.
static void VID_UpdateSwapInterval()
{
    const int wanted = vid_vsync.integer && !cls.timedemo;
    if (wanted == vid_swapinterval)
        return;
    // Stored before the call, so a driver that refuses is asked once per change and not every
    // frame.
    vid_swapinterval = wanted;
    if (SDL_GL_SetSwapInterval(wanted) < 0)
        Con_DevPrintf("ERROR: can't %s vsync\n", wanted ? "activate" : "deactivate");
    else
        Con_DevPrintf("Vsync %s\n", wanted ? "activated" : "deactivated");
}

void VID_Finish()
{
    // Focus and gamma are brought up to date even for a hidden window, which then skips
    // presenting.
    vid_window_active = !vid_window_hidden && vid_has_focus;
    VID_UpdateGamma();
    if (vid_window_hidden)
        return;
    switch (vid.renderpath) {
    case 0: case 1: case 2: case 7: case 8:
        CHECKGLERROR;
        if (Cvar_VariableValue("r_speeds") == 2 || gl_finish.integer)
            GL_Finish();
        // Done just before the swap, so a changed vid_vsync or the start of a timedemo takes
        // effect with this frame.
        VID_UpdateSwapInterval();
        SDL_GL_SwapWindow(vid_sdl_window);
        break;
    case 6:
        VXSOFTRAST_Finish();
        // The window surface is fetched anew each frame because SDL invalidates it when the window
        // is resized.
        SDL_UpperBlit(vid_softsurface, nullptr, SDL_GetWindowSurface(vid_sdl_window), nullptr);
        SDL_UpdateWindowSurface(vid_sdl_window);
        break;
    default:
        break;
    }
}

// Bits per pixel of an SDL pixel format, 0 when SDL cannot tell.
static int VID_FormatBits(Uint32 format)
{
    int bpp = 0;
    Uint32 r, g, b, a;
    // SDL counts whole bytes for formats above 16 bits, so a 24-bit colour format stored in 4
    // bytes reports 32.
    return SDL_PixelFormatEnumToMasks(format, &bpp, &r, &g, &b, &a) ? bpp : 0;
}

vid_mode_t *VID_GetDesktopMode()
{
    SDL_DisplayMode mode = {};
    // A failed query leaves the zeroed record, so the caller sees a size of 0x0.
    SDL_GetDesktopDisplayMode(0, &mode);
    vid_desktopmode = {.width = mode.w, .height = mode.h, .bpp = VID_FormatBits(mode.format),
                       .refreshrate = mode.refresh_rate, .pixelheight_num = 1, .pixelheight_denom = 1};
    return &vid_desktopmode;
}

int VID_ListModes(vid_mode_t *modes, int capacity)
{
    // SDL returns a negative number on error; the loop then does not run and the result is 0.
    const int total = SDL_GetNumDisplayModes(0);
    int written = 0;
    for (int i = 0; i < total && written < capacity; ++i) {
        SDL_DisplayMode mode = {};
        // A mode that cannot be read is skipped without leaving a gap, because written advances
        // only on success.
        if (SDL_GetDisplayMode(0, i, &mode))
            continue;
        modes[written++] = {.width = mode.w, .height = mode.h, .bpp = VID_FormatBits(mode.format),
                            .refreshrate = mode.refresh_rate, .pixelheight_num = 1, .pixelheight_denom = 1};
    }
    return written;
}

constinit vid_glprocaddress_t vid_glprocaddress = SDL_GL_GetProcAddress;

void *VID_GetGLProcAddress(const char *name)
{
    return vid_glprocaddress(name);
}
