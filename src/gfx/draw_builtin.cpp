// draw_builtin.cpp - the built-in pictures. The small ones are text, one
// character per pixel through the embedded-picture palette ('1' to '7' white
// of rising alpha, anything else clear); the character sheet is a kept TGA
// whose grey becomes alpha over a per-pixel tint.
#include "gfx/draw_builtin.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "core/console.h"
#include "core/zone.h"
#include "gfx/draw_conchars_tga.h"
#include "gfx/draw_font.h"
#include "gfx/draw_pic.h"
#include "gfx/gl_textures.h"
#include "gfx/image.h"
#include "gfx/palette.h"
#include "gfx/tga.h"
#include "render/gl_rmain.h"

namespace {

// Makes the texture for a picture name that has its image built into the program. Draw_BuiltinPic
// looks the name up in a table of text pictures, then tries two special names, and gives
// r_texture_notexture when none fits. Text pictures and the dither pattern are built as palette
// indices on the stack, with a palette passed along to colour them, while the character sheet is
// decoded from its TGA, tinted in place and freed after loading. The palettes and pictexturepool
// are used as they stand, so both must be ready before the first call.
struct builtinpic_t {
    const char *name;
    int width, height;
    // One string per pixel row, top first. Draw_TextPic reads height rows of width characters
    // without checking, so both numbers must match the art.
    const char *const *rows;
};

// The tip is the top left pixel. Two names in the table below share this art.
constexpr const char *draw_arrow[16] = {
    "7...............", "77..............", "737.............", "7337............",
    "73337...........", "733337..........", "7333337.........", "73333337........",
    "733333337.......", "7333333337......", "7333377777......", "733737..........",
    "77..737.........", "7...737.........", ".....737........", "......77........",
};
constexpr const char *draw_crosshair1[16] = {
    "................", ".12..........21.", ".233........332.", "..344......443..",
    "...455....554...", "....566..665....", ".....67..76.....", "................",
    "................", ".....67..76.....", "....566..665....", "...455....554...",
    "..344......443..", ".233........332.", ".12..........21.", "................",
};
constexpr const char *draw_crosshair2[16] = {
    "................", ".1............1.", "..2..........2..", "...3........3...",
    "....4......4....", ".....5....5.....", "......7..7......", "................",
    "................", "......7..7......", ".....5....5.....", "....4......4....",
    "...3........3...", "..2..........2..", ".1............1.", "................",
};
constexpr const char *draw_crosshair3[16] = {
    ".......77.......", ".......77.......", "................", "................",
    ".......44.......", ".......44.......", "................", "77..44....44..77",
    "77..44....44..77", "................", ".......44.......", ".......44.......",
    "................", "................", ".......77.......", ".......77.......",
};
// The lines meet at column 8, row 8, just right of and below the middle of the 16 x 16 picture,
// and only the lower right quarter is drawn.
constexpr const char *draw_crosshair4[16] = {
    "................", "................", "................", "................",
    "................", "................", "................", "................",
    "........7777777.", "........73......", "........7.......", "........7.......",
    "........7.......", "........7.......", "........7.......", "................",
};
// The centre dot is at column 4, row 4, with the other four dots two pixels away from it.
constexpr const char *draw_crosshair5[8] = {
    "........", "........", "....7...", "........", "..7.7.7.", "........", "....7...", "........",
};
constexpr const char *draw_crosshair6[2] = {"77", "77"};
constexpr const char *draw_crosshair7[16] = {
    "................", ".....222222.....", "...22......22...", "..22........22..",
    "..2..........2..", ".2...7....7...2.", ".2....7..7....2.", ".2.....77.....2.",
    ".2.....77.....2.", ".2....7..7....2.", ".2...7....7...2.", "..2..........2..",
    "..22........22..", "...22......22...", ".....222222.....", "................",
};

// Neither side may exceed 16, the size of the index buffer in Draw_TextPic.
constexpr builtinpic_t draw_builtinpics[] = {
    {"gfx/wendalcursor001", 16, 16, draw_arrow},
    {"ui/mousepointer", 16, 16, draw_arrow},
    {"gfx/crosshair1", 16, 16, draw_crosshair1},
    {"gfx/crosshair2", 16, 16, draw_crosshair2},
    {"gfx/crosshair3", 16, 16, draw_crosshair3},
    {"gfx/crosshair4", 16, 16, draw_crosshair4},
    {"gfx/crosshair5", 8, 8, draw_crosshair5},
    {"gfx/crosshair6", 2, 2, draw_crosshair6},
    {"gfx/crosshair7", 16, 16, draw_crosshair7},
};

// Sixteen glyph rows of 16 pixels each; Draw_SheetPic also relies on it as the size of the decoded
// TGA.
constexpr int DRAW_SHEET_SIZE = 256;

rtexture_t *Draw_TextPic(const builtinpic_t &pic)
{
    unsigned char indices[16 * 16];
    for (int y = 0; y < pic.height; ++y)
        for (int x = 0; x < pic.width; ++x)
            indices[y * pic.width + x] = static_cast<unsigned char>(pic.rows[y][x]);
    return R_LoadTexture2D(pictexturepool, pic.name, pic.width, pic.height, indices, TEXTYPE_PALETTE, TEXF_ALPHA, -1,
                           palette_tables.bgra_embeddedpic);
}

// One uniform draw in 0..1 from the C library's generator.
float Draw_SheetRandom()
{
    // The divisor is 2 to the 31st, which fits a RAND_MAX of 2147483647. The added half keeps the
    // result above 0, but rounding to float can bring the highest draws to exactly 1.
    return float((double(std::rand()) + 0.5) * (1.0 / 2147483648.0));
}

// Tints one B, G, R, A pixel by its glyph row: gold for the control rows,
// grey for ASCII, dull red for the upper half's printable rows.
void Draw_TintSheetPixel(unsigned char *p, int glyphrow)
{
    // One draw serves all three channels, so a pixel varies in brightness along one tint instead
    // of taking a random hue. In the gold rows 0.5 gives red 115, green 87 and blue 31, and even a
    // draw of 1 gives only 147, 103 and 39, well inside a byte.
    const float r = Draw_SheetRandom();
    int red, green, blue;
    if (glyphrow < 2 || (glyphrow >= 8 && glyphrow < 10)) {
        red = int(64 * r) + 83, green = int(32 * r) + 71, blue = int(16 * r) + 23;
    } else if (glyphrow < 8) {
        red = green = blue = int(64 * r) + 95;
    } else {
        red = int(64 * r) + 96, green = int(32 * r) + 43, blue = int(32 * r) + 27;
    }
    // This must come before the blue is stored, which overwrites the grey in p[0].
    p[3] = p[0];                           // the grey is the glyph's coverage
    p[0] = static_cast<unsigned char>(blue);
    p[1] = static_cast<unsigned char>(green);
    p[2] = static_cast<unsigned char>(red);
}

rtexture_t *Draw_SheetPic()
{
    unsigned char *pixels = LoadTGA(draw_conchars_tga, sizeof(draw_conchars_tga), nullptr);
    // When decoding fails the caller still gets the placeholder texture, and there is nothing to
    // free.
    if (!pixels)
        return r_texture_notexture;
    for (int y = 0; y < DRAW_SHEET_SIZE; ++y)
        for (int x = 0; x < DRAW_SHEET_SIZE; ++x)
            Draw_TintSheetPixel(pixels + (std::size_t(y) * DRAW_SHEET_SIZE + std::size_t(x)) * 4, y / 16);
    rtexture_t *texture = R_LoadTexture2D(pictexturepool, "conchars", DRAW_SHEET_SIZE, DRAW_SHEET_SIZE, pixels,
                                          TEXTYPE_BGRA, TEXF_ALPHA | (r_nearest_conchars.integer ? TEXF_NEAREST : 0),
                                          -1, nullptr);
    // The decoded pixels belong to this function, so they are released here once the texture has
    // been made.
    Mem_Free(pixels);
    return texture;
}

// Two quadrants of index 0 and two of 254, for the colour-control screen.
rtexture_t *Draw_DitherPic()
{
    unsigned char indices[8 * 8];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            indices[y * 8 + x] = (x < 4) == (y < 4) ? 0 : 254;
    return R_LoadTexture2D(pictexturepool, "ditherpattern", 8, 8, indices, TEXTYPE_PALETTE, TEXF_NEAREST, -1,
                           palette_tables.bgra_transparent);
}

} // namespace

rtexture_t *Draw_BuiltinPic(const char *name, bool quiet)
{
    for (const builtinpic_t &pic : draw_builtinpics)
        if (!std::strcmp(name, pic.name))
            return Draw_TextPic(pic);
    if (!std::strcmp(name, "gfx/conchars"))
        return Draw_SheetPic();
    if (!std::strcmp(name, "gfx/colorcontrol/ditherpattern"))
        return Draw_DitherPic();
    // The quiet flag only drops the message; the returned texture is the same either way.
    if (!quiet)
        Con_DevPrintf("Draw_CachePic: failed to load %s\n", name);
    return r_texture_notexture;
}
