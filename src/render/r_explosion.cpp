// r_explosion.cpp - explosion shells.
#include "render/r_explosion.h"

#include "render/r_modules.h"

void R_Explosion_Init()
{
    // The shell's mesh and texture arrive with its drawing.
    R_RegisterModule("R_Explosions", nullptr, nullptr, nullptr, nullptr, nullptr);
}

void R_Explosion_MoveAndQueue()
{
}
