// sys_sdl.h - the parts of the system layer that SDL provides: start-up and
// shutdown, the clipboard, SDL's millisecond clock and delay.
#pragma once
#include <cstdint>

// The entry point's preparation after the arguments are stored: finds the
// program's own file, chooses the terminal (-noterminal, -stderr), makes
// standard input non-blocking and starts SDL with no sub-systems.
void System_Init();
// Standard input back to blocking, standard output flushed, SDL quit.
void System_Shutdown();

// A copy of the clipboard's text in a zone block, or null when it holds none.
char *System_GetClipboardData();

std::uint32_t System_SDL_GetTicks();       // milliseconds since SDL started
void System_SDL_Delay(std::uint32_t milliseconds);
