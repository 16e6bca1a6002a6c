// palette.h - the 8-bit palette and its colour tables.
#pragma once

// Builds the palette tables; today no palette is loaded.
void Palette_Init();
