// palette.h - the 8-bit game palette and its colour tables.
#pragma once
#include <cstddef>

extern unsigned char palette_rgb[256][3];              // R, G, B bytes as in "gfx/palette.lmp"
extern unsigned int palette_bgra_complete[256];        // B, G, R, A bytes in memory order, all opaque
extern unsigned int palette_bgra_transparent[256];     // the same with index 255 transparent
extern unsigned int palette_bgra_wal[256];             // "pics/colormap.pcx", opaque but 255; all 0 without it
// The colour of each colormap row that tints models: a colours byte holds the
// shirt row in its high nibble and the pants row in its low nibble.
extern unsigned char palette_shirt_colormap[16][3];
extern unsigned char palette_pants_colormap[16][3];

// Builds the tables from "gfx/palette.lmp", or from the built-in palette when
// the file is missing or not 768 bytes, and the WAL palette. No colormap
// palette file is read yet, so the shirt and pants rows come from the palette.
void Palette_Init();
// The R, G, B palette that ends a PCX file: its last 768 bytes; false when shorter.
bool LoadPCX_Palette(const unsigned char *f, std::size_t filesize, unsigned char *palette768b);
