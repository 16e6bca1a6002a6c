// palette.cpp - the game palette from "gfx/palette.lmp", or our own built-in
// one: a 6 x 6 x 6 colour cube followed by a 40-step grey ramp.
#include "gfx/palette.h"

#include <cstdint>
#include <cstring>

#include "core/fs.h"
#include "core/zone.h"

constinit unsigned char palette_rgb[256][3] = {};
constinit unsigned int palette_bgra_complete[256] = {};
constinit unsigned int palette_bgra_transparent[256] = {};
constinit unsigned char palette_shirt_colormap[16][3] = {};
constinit unsigned char palette_pants_colormap[16][3] = {};
constinit unsigned int palette_bgra_wal[256] = {};

static void Palette_BuiltIn()
{
    int i = 0;
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b, ++i) {
                palette_rgb[i][0] = static_cast<unsigned char>(r * 51);
                palette_rgb[i][1] = static_cast<unsigned char>(g * 51);
                palette_rgb[i][2] = static_cast<unsigned char>(b * 51);
            }
    for (int step = 0; i < 256; ++i, ++step)
        palette_rgb[i][0] = palette_rgb[i][1] = palette_rgb[i][2] = static_cast<unsigned char>(step * 255 / 39);
}

// Packs B, G, R, A into the bytes of an int in memory order.
static unsigned int Palette_PackBGRA(const unsigned char rgb[3], unsigned char alpha)
{
    const unsigned char bytes[4] = {rgb[2], rgb[1], rgb[0], alpha};
    unsigned int packed;
    std::memcpy(&packed, bytes, sizeof(packed));
    return packed;
}

// Each row's tint: the reversed ramps (rows 8 to 13) are brightest near their
// start, the others near their end.
static void Palette_BuildColormapRows()
{
    for (int row = 0; row < 16; ++row) {
        const int index = 16 * row + (row >= 8 && row <= 13 ? 4 : 12);
        std::memcpy(palette_shirt_colormap[row], palette_rgb[index], 3);
    }
    std::memcpy(palette_pants_colormap, palette_shirt_colormap, sizeof(palette_pants_colormap));
}

static void Palette_BuildTables()
{
    for (int i = 0; i < 256; ++i) {
        palette_bgra_complete[i] = Palette_PackBGRA(palette_rgb[i], 255);
        palette_bgra_transparent[i] = i == 255 ? 0 : palette_bgra_complete[i];
    }
    Palette_BuildColormapRows();
}

// Colour 255 of a WAL texture is transparent whatever the file says.
static void Palette_BuildWAL()
{
    std::int64_t size = 0;
    unsigned char *pcx = FS_LoadVirtualFile("pics/colormap.pcx", temp_pool, true, &size);
    unsigned char rgb[256][3];
    const bool loaded = pcx && LoadPCX_Palette(pcx, std::size_t(size), &rgb[0][0]);
    for (int i = 0; i < 256; ++i)
        palette_bgra_wal[i] = loaded && i < 255 ? Palette_PackBGRA(rgb[i], 255) : 0;
    if (pcx)
        Mem_Free(pcx);
}

bool LoadPCX_Palette(const unsigned char *f, std::size_t filesize, unsigned char *palette768b)
{
    if (filesize < 768)
        return false;
    std::memcpy(palette768b, f + filesize - 768, 768);
    return true;
}

void Palette_Init()
{
    std::int64_t size = 0;
    unsigned char *data = FS_LoadVirtualFile("gfx/palette.lmp", temp_pool, true, &size);
    if (data && size == 768)
        std::memcpy(palette_rgb, data, 768);
    else
        Palette_BuiltIn();
    if (data)
        Mem_Free(data);
    Palette_BuildTables();
    Palette_BuildWAL();
}
