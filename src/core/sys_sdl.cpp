// sys_sdl.cpp - the system layer's SDL side: start-up, shutdown, clipboard, ticks and delay.
#include "core/sys_sdl.h"

#include <SDL.h>

#include <cstdio>

#include "core/common_text.h"
#include "core/sys_shared.h"
#include "core/zone.h"

void System_Init()
{
    System_FindExecutable();
    // -noterminal wins over -stderr; at -1 System_PrintToTerminal returns without writing.
    terminal_fd = Args_FindSwitch("-noterminal") ? -1 : Args_FindSwitch("-stderr") ? 2 : 1;
    System_SetTerminalInputBlocking(false);
    SDL_Init(0);
}

void System_Shutdown()
{
    // The non-blocking flag belongs to the open file, which the launching shell may share, so left
    // set it could outlast the program.
    System_SetTerminalInputBlocking(true);
    std::fflush(stdout);
    SDL_Quit();
}

char *System_GetClipboardData()
{
    if (!SDL_HasClipboardText())
        return nullptr;
    char *text = SDL_GetClipboardText();
    if (!text)
        return nullptr;
    // SDL's string must be released with SDL_free, so the caller gets a zone copy instead.
    char *copy = Mem_StrDup(zone_pool, text);
    SDL_free(text);
    return copy;
}

std::uint32_t System_SDL_GetTicks()
{
    // The 32-bit count wraps to 0 after about 49.7 days.
    return SDL_GetTicks();
}

void System_SDL_Delay(std::uint32_t milliseconds)
{
    SDL_Delay(milliseconds);
}
