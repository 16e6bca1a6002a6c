// sbar.cpp - the status bar.
#include "screen/sbar.h"

#include "render/r_modules.h"

void Sbar_Init()
{
    // Its pictures arrive with its drawing.
    R_RegisterModule("sbar", nullptr, nullptr, nullptr, nullptr, nullptr);
}
