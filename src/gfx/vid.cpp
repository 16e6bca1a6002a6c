// vid.cpp - the video layer. No renderer is built yet, so no window is opened;
// SDL's video layer still runs, because it carries the quit request (Ctrl-C
// arrives as one once it is up).
#include "gfx/vid.h"

#include <SDL.h>

#include "core/console.h"
#include "core/cvar.h"
#include "core/host.h"

// No mode reports its own limit yet; the common size of current hardware stands in.
constinit viddef_t vid = {.maxtexturesize_2d = 8192, .support = {}};
constinit cvar_t vid_sRGB = {CVAR_SAVE, "vid_sRGB", "0",
                             "renders in the sRGB colour space where the hardware supports it"};
constinit cvar_t vid_sRGB_fallback = {CVAR_SAVE, "vid_sRGB_fallback", "0",
                                      "renders in sRGB also where the hardware only emulates it"};
constinit int vid_window_active = 1;
constinit float vid_mouse_dx = 0;
constinit float vid_mouse_dy = 0;

void VID_Shared_Init()
{
    Cvar_RegisterVariable(&vid_sRGB);
    Cvar_RegisterVariable(&vid_sRGB_fallback);
}

void VID_Init()
{
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) < 0)
        System_Error("Failed to init SDL video subsystem: %s", SDL_GetError());
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) < 0)
        Con_Printf("Failed to init SDL joystick subsystem: %s\n", SDL_GetError());
}

void VID_Start()
{
    Con_Printf("VID_Start: no video mode can be set: this build has no renderer\n");
}

void VID_PumpEvents()
{
    SDL_Event event;
    while (SDL_PollEvent(&event))
        if (event.type == SDL_QUIT)
            System_Quit(0);
}

void VID_Shutdown()
{
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
