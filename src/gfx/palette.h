// palette.h - the 8-bit game palette and its colour tables.
#pragma once

extern unsigned char palette_rgb[256][3];              // R, G, B bytes as in "gfx/palette.lmp"
extern unsigned int palette_bgra_complete[256];        // B, G, R, A bytes in memory order, all opaque
extern unsigned int palette_bgra_transparent[256];     // the same with index 255 transparent

// Builds the tables from "gfx/palette.lmp", or from the built-in palette when
// the file is missing or not 768 bytes.
void Palette_Init();
