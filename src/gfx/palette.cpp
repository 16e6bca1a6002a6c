// palette.cpp - the game palette from "gfx/palette.lmp", or our own built-in
// one (a 6 x 6 x 6 colour cube followed by a 40-step grey ramp), through the
// texture gamma table, and the tables derived from it.
#include "gfx/palette.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/zone.h"
#include "gfx/vid_gamma.h"
#include "render/r_modules.h"

constinit palette_tables_t palette_tables = {};
constinit cvar_t r_colormap_palette = {
    0, "r_colormap_palette", "gfx/colormap_palette.lmp",
    "name of a palette lmp file to override the shirt/pants colors of player models. It consists of 16 shirt colors, "
    "16 scoreboard shirt colors, 16 pants colors and 16 scoreboard pants colors"};

constexpr int PALETTE_SHIRT_FIRST = 16;    // colour rows 1 and 6 are recoloured per player
constexpr int PALETTE_PANTS_FIRST = 96;

// A file of the virtual file system, freed when it goes out of scope.
struct palette_file_t {
    unsigned char *data = nullptr;
    std::int64_t size = 0;
    explicit palette_file_t(const char *name) { data = FS_LoadVirtualFile(name, temp_pool, true, &size); }
    ~palette_file_t()
    {
        if (data)
            Mem_Free(data);
    }
    palette_file_t(const palette_file_t &) = delete;
    palette_file_t &operator=(const palette_file_t &) = delete;
    bool Holds(std::int64_t bytes) const { return data && size >= bytes; }
};

static void Palette_BuiltIn(unsigned char rgb[256][3])
{
    int i = 0;
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b, ++i) {
                rgb[i][0] = static_cast<unsigned char>(r * 51);
                rgb[i][1] = static_cast<unsigned char>(g * 51);
                rgb[i][2] = static_cast<unsigned char>(b * 51);
            }
    for (int step = 0; i < 256; ++i, ++step)
        rgb[i][0] = rgb[i][1] = rgb[i][2] = static_cast<unsigned char>(step * 255 / 39);
}

// Packs B, G, R, A into the bytes of an int in memory order.
static unsigned int Palette_PackBGRA(unsigned char r, unsigned char g, unsigned char b, unsigned char alpha)
{
    const unsigned char bytes[4] = {b, g, r, alpha};
    unsigned int packed;
    std::memcpy(&packed, bytes, sizeof(packed));
    return packed;
}

// The value after a switch, bounded; the default without the switch or its value.
static float Palette_SwitchValue(const char *name, float fallback, float low, float high)
{
    const int index = Args_FindSwitch(name);
    if (!index || index + 1 >= program_args.argc)
        return fallback;
    return std::clamp(float(std::atof(program_args.argv[index + 1])), low, high);
}

static void Palette_BuildTextureGamma(unsigned char table[256])
{
    const float gamma = Palette_SwitchValue("-texgamma", 1, 0.01f, 10);
    const float scale = Palette_SwitchValue("-texcontrast", 1, 0.01f, 10);
    const float base = Palette_SwitchValue("-texbrightness", 0, 0, 0.95f);
    BuildGammaTable8(table, 256, 1, gamma, scale, base, 1);
}

static void Palette_LoadBase(palette_tables_t &p)
{
    const palette_file_t file("gfx/palette.lmp");
    if (file.Holds(768)) {
        std::memcpy(p.rgb, file.data, 768);
        return;
    }
    Con_DevPrintf("Couldn't load gfx/palette.lmp, falling back on internal palette\n");
    Palette_BuiltIn(p.rgb);
}

static void Palette_LoadColormapRows(palette_tables_t &p)
{
    const palette_file_t file(r_colormap_palette.string);
    if (file.Holds(96)) {
        std::memcpy(p.shirt_colormap, file.data, 48);
        std::memcpy(p.shirt_scoreboard, file.data + 48, 48);
    } else {
        // Rows 8 to 13 run from bright to dark: their bright end is at 4.
        for (int row = 0; row < 16; ++row) {
            std::memcpy(p.shirt_colormap[row], p.rgb[row * 16 + (row >= 8 && row <= 13 ? 4 : 12)], 3);
            std::memcpy(p.shirt_scoreboard[row], p.rgb[row * 16 + 8], 3);
        }
    }
    if (file.Holds(192)) {
        std::memcpy(p.pants_colormap, file.data + 96, 48);
        std::memcpy(p.pants_scoreboard, file.data + 144, 48);
    } else {
        std::memcpy(p.pants_colormap, p.shirt_colormap, 48);
        std::memcpy(p.pants_scoreboard, p.shirt_scoreboard, 48);
    }
}

// The first fullbright colour: 256 - the count at offset 16384 of the colour
// map, 256 (none) without one.
static int Palette_FirstFullbright()
{
    const palette_file_t file("gfx/colormap.lmp");
    return file.Holds(16385) ? 256 - file.data[16384] : 256;
}

static void Palette_BuildFeatureFlags(palette_tables_t &p, int fullbright)
{
    for (int i = 0; i < 256; ++i) {
        const int row = i / 16;
        p.featureflags[i] = i >= fullbright ? PALETTEFEATURE_GLOW
                            : row == 1      ? PALETTEFEATURE_SHIRT
                            : row == 6      ? PALETTEFEATURE_PANTS
                            : row >= 8 && row <= 13 ? PALETTEFEATURE_REVERSED
                                                    : PALETTEFEATURE_STANDARD;
    }
    p.featureflags[0] = PALETTEFEATURE_ZERO;
    p.featureflags[255] = PALETTEFEATURE_TRANSPARENT;
}

static bool Palette_IsColormapped(int i)
{
    return (i >= PALETTE_SHIRT_FIRST && i < PALETTE_SHIRT_FIRST + 16) ||
           (i >= PALETTE_PANTS_FIRST && i < PALETTE_PANTS_FIRST + 16);
}

// Colour i of a table that holds only the 16 colours from first on, as the grey ramp.
static unsigned int Palette_RampOnly(const palette_tables_t &p, int i, int first)
{
    return i >= first && i < first + 16 ? p.bgra_complete[i - first] : 0;
}

static void Palette_BuildDerived(palette_tables_t &p, int fullbright)
{
    // Coverage steps of the digits that draw the built-in pictures.
    constexpr unsigned char embeddedalpha[7] = {36, 72, 109, 145, 182, 218, 255};
    for (int i = 0; i < 256; ++i) {
        const unsigned int complete = p.bgra_complete[i];
        const bool glow = i >= fullbright;
        p.bgra_font[i] = i == 0 ? 0 : complete;
        p.bgra_transparent[i] = i == 255 ? 0 : complete;
        p.bgra_nofullbrights[i] = glow ? p.bgra_complete[0] : complete;
        p.bgra_nofullbrights_transparent[i] = i == 255 ? 0 : p.bgra_nofullbrights[i];
        p.bgra_onlyfullbrights[i] = glow ? complete : 0;
        p.bgra_onlyfullbrights_transparent[i] = i == 255 ? 0 : p.bgra_onlyfullbrights[i];
        p.bgra_nocolormap[i] = Palette_IsColormapped(i) ? 0 : complete;
        p.bgra_nocolormap_nofullbrights[i] = glow ? 0 : p.bgra_nocolormap[i];
        p.bgra_pantsaswhite[i] = Palette_RampOnly(p, i, PALETTE_PANTS_FIRST);
        p.bgra_shirtaswhite[i] = Palette_RampOnly(p, i, PALETTE_SHIRT_FIRST);
        p.bgra_embeddedpic[i] = i >= '1' && i <= '7' ? Palette_PackBGRA(255, 255, 255, embeddedalpha[i - '1']) : 0;
    }
}

// Colour 255 of a WAL texture is transparent whatever the file says.
static void Palette_BuildWAL(palette_tables_t &p)
{
    const palette_file_t pcx("pics/colormap.pcx");
    unsigned char rgb[256][3];
    const bool loaded = pcx.data && LoadPCX_Palette(pcx.data, std::size_t(pcx.size), &rgb[0][0]);
    for (int i = 0; i < 256; ++i)
        p.bgra_wal[i] = loaded && i < 255 ? Palette_PackBGRA(rgb[i][0], rgb[i][1], rgb[i][2], 255) : 0;
}

bool LoadPCX_Palette(const unsigned char *f, std::size_t filesize, unsigned char *palette768b)
{
    if (filesize < 768)
        return false;
    std::memcpy(palette768b, f + filesize - 768, 768);
    return true;
}

void Palette_Build()
{
    palette_tables_t &p = palette_tables;
    unsigned char texturegamma[256];
    Palette_BuildTextureGamma(texturegamma);
    Palette_LoadBase(p);
    for (int i = 0; i < 256; ++i)
        p.bgra_complete[i] =
            Palette_PackBGRA(texturegamma[p.rgb[i][0]], texturegamma[p.rgb[i][1]], texturegamma[p.rgb[i][2]], 255);
    Palette_LoadColormapRows(p);
    const int fullbright = Palette_FirstFullbright();
    Palette_BuildFeatureFlags(p, fullbright);
    Palette_BuildDerived(p, fullbright);
    Palette_BuildWAL(p);
}

static void Palette_Shutdown()
{
}

static void Palette_NewMap()
{
}

void Palette_Init()
{
    R_RegisterModule("Palette", Palette_Build, Palette_Shutdown, Palette_NewMap, nullptr, nullptr);
    Cvar_RegisterVariable(&r_colormap_palette);
    Palette_Build();
}
