// palette.h - the 8-bit game palette and the tables 8-bit images and skins
// are expanded with: the renderer module "Palette".
#pragma once
#include <cstddef>

struct cvar_t;

// featureflags bits of a colour.
constexpr int PALETTEFEATURE_STANDARD = 1;
constexpr int PALETTEFEATURE_REVERSED = 2;
constexpr int PALETTEFEATURE_PANTS = 4;
constexpr int PALETTEFEATURE_SHIRT = 8;
constexpr int PALETTEFEATURE_GLOW = 16;    // fullbright
constexpr int PALETTEFEATURE_ZERO = 32;
constexpr int PALETTEFEATURE_TRANSPARENT = 128;

// The bgra tables hold B, G, R, A bytes in memory order; 0 is transparent black.
struct palette_tables_t {
    unsigned char rgb[256][3];             // R, G, B of the base palette
    unsigned char shirt_colormap[16][3];   // one colour per colormap row (shirt: high nibble)
    unsigned char shirt_scoreboard[16][3];
    unsigned char pants_colormap[16][3];   // pants: low nibble
    unsigned char pants_scoreboard[16][3];
    unsigned char featureflags[256];
    unsigned int bgra_complete[256];       // through the texture gamma table, all opaque
    unsigned int bgra_font[256];           // colour 0 transparent
    unsigned int bgra_transparent[256];    // colour 255 transparent
    unsigned int bgra_nofullbrights[256];  // fullbright colours as colour 0
    unsigned int bgra_nofullbrights_transparent[256];
    unsigned int bgra_onlyfullbrights[256];   // transparent below the first fullbright colour
    unsigned int bgra_onlyfullbrights_transparent[256];
    unsigned int bgra_nocolormap[256];     // shirt 16..31 and pants 96..111 transparent
    unsigned int bgra_nocolormap_nofullbrights[256];
    unsigned int bgra_pantsaswhite[256];   // only 96..111, as the grey ramp 0..15
    unsigned int bgra_shirtaswhite[256];   // only 16..31, as the grey ramp 0..15
    unsigned int bgra_embeddedpic[256];    // only the digits 1..7, white of rising alpha
    unsigned int bgra_wal[256];            // "pics/colormap.pcx", 255 transparent; all 0 without it
};

extern palette_tables_t palette_tables;
extern cvar_t r_colormap_palette;

// Registers the module and r_colormap_palette, and builds the tables now.
void Palette_Init();
// Builds every table from the game's files and the texture gamma switches;
// again at each renderer start.
void Palette_Build();
// The R, G, B palette that ends a PCX file: its last 768 bytes; false when shorter.
bool LoadPCX_Palette(const unsigned char *f, std::size_t filesize, unsigned char *palette768b);
