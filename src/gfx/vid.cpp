// vid.cpp - the video layer. No renderer is built yet, so no window is opened;
// SDL's video layer still runs, because it carries the quit request (Ctrl-C
// arrives as one once it is up).
#include "gfx/vid.h"

#include <SDL.h>

#include "core/console.h"
#include "core/host.h"

constinit int vid_window_active = 1;
constinit float vid_mouse_dx = 0;
constinit float vid_mouse_dy = 0;

void VID_Shared_Init()
{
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
