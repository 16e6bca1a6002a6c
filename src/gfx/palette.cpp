// palette.cpp - the palette. Nothing draws with it yet, so no palette is loaded.
#include "gfx/palette.h"

void Palette_Init()
{
}
