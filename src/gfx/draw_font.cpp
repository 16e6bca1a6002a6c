// draw_font.cpp - font slots, their loading and the "loadfont" command, and
// the renderer module "GL_Draw", whose start and stop also reset the picture
// cache.
#include "gfx/draw_font.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/cmd.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/zone.h"
#include "gfx/draw.h"
#include "gfx/gl_textures.h"
#include "render/gl_rmain.h"
#include "render/r_modules.h"
#include "screen/cl_screen.h"

// Keeps every font in a slot that is found by its title. GL_Draw_Init makes and titles the first
// slots and registers the renderer module; "loadfont" finds or makes a slot, parses its arguments
// and hands them to Draw_LoadFont. That function stores name and settings at once but builds
// textures only while pictexturepool exists, so a font named earlier gets its picture when
// gl_draw_start walks the titled slots. A load takes the FreeType font first, then the sheet, then
// the widths that belong to that sheet, and last the values derived from those widths.
constinit fontslots_t fonts = {};
// Counts free slots as well as titled ones, and stays a multiple of FONT_GROWSLOTS because only
// Draw_GrowFonts raises it.
constinit int numfonts = 0;

// This and the other r_font_ variables are copied into a slot's settings when Draw_LoadFont takes
// a new name, so a change reaches those settings only with the next such load.
constinit cvar_t r_font_postprocess_blur = {.flags = CVAR_SAVE, .name = "r_font_postprocess_blur", .string = "0",
                                            .description = "font blur amount"};
constinit cvar_t r_font_postprocess_outline = {.flags = CVAR_SAVE, .name = "r_font_postprocess_outline",
                                               .string = "0", .description = "font outline amount"};
constinit cvar_t r_font_postprocess_shadow_x = {.flags = CVAR_SAVE, .name = "r_font_postprocess_shadow_x",
                                                .string = "0",
                                                .description = "font shadow X shift amount, applied during outlining"};
constinit cvar_t r_font_postprocess_shadow_y = {.flags = CVAR_SAVE, .name = "r_font_postprocess_shadow_y",
                                                .string = "0",
                                                .description = "font shadow Y shift amount, applied during outlining"};
constinit cvar_t r_font_postprocess_shadow_z = {.flags = CVAR_SAVE, .name = "r_font_postprocess_shadow_z",
                                                .string = "0",
                                                .description = "font shadow Z shift amount, applied during blurring"};
constinit cvar_t r_font_hinting = {
    .flags = CVAR_SAVE, .name = "r_font_hinting", .string = "3",
    .description = "0 = no hinting, 1 = light autohinting, 2 = full autohinting, 3 = full hinting"};
constinit cvar_t r_font_antialias = {.flags = CVAR_SAVE, .name = "r_font_antialias", .string = "1",
                                     .description = "0 = monochrome, 1 = grey"};
constinit cvar_t r_textshadow = {.flags = CVAR_SAVE, .name = "r_textshadow", .string = "0",
                                 .description = "draws a shadow on all text to improve readability (note: value "
                                                "controls offset, 1 = 1 pixel, 1.5 = 1.5 pixels, etc)"};
constinit cvar_t r_textbrightness = {.flags = CVAR_SAVE, .name = "r_textbrightness", .string = "0",
                                     .description = "additional brightness for text color codes (0 keeps colors as "
                                                    "is, 1 makes them all white)"};
constinit cvar_t r_textcontrast = {.flags = CVAR_SAVE, .name = "r_textcontrast", .string = "1",
                                   .description = "additional contrast for text color codes (1 keeps colors as is, "
                                                  "0 makes them all black)"};
// Read on each Draw_CachePic call. The nearest flag is part of what a cached file picture must
// match, so after a switch later requests get a separate entry and textures already made stay as
// they are.
constinit cvar_t r_nearest_2d = {.flags = CVAR_SAVE, .name = "r_nearest_2d", .string = "0",
                                 .description = "use nearest filtering on all 2d textures (including conchars)"};
// Read only while a font's sheet is being chosen, so a change shows when the font is next loaded.
constinit cvar_t r_nearest_conchars = {.flags = CVAR_SAVE, .name = "r_nearest_conchars", .string = "0",
                                       .description = "use nearest filtering on conchars texture"};

namespace {

cvar_t *const draw_variables[] = {
    &r_font_postprocess_blur, &r_font_postprocess_outline, &r_font_postprocess_shadow_x,
    &r_font_postprocess_shadow_y, &r_font_postprocess_shadow_z, &r_font_hinting, &r_font_antialias, &r_textshadow,
    &r_textbrightness, &r_textcontrast, &r_nearest_2d, &r_nearest_conchars,
};

// The order must follow FONT_DEFAULT to FONT_MENU, because GL_Draw_Init gives slot i the title at
// index i.
constexpr const char *draw_initialtitles[] = {"default", "console", "sbar", "notify", "chat", "centerprint",
                                              "infobar", "menu"};
constexpr int DRAW_MAXWIDTHCHARS = 256;

// Holds the table of blocks and the blocks themselves; GL_Draw_Init must create it before a slot
// can be added.
constinit mempool_t *fonts_mempool = nullptr;

// Adds one zeroed block of slots; earlier blocks stay where they are.
void Draw_GrowFonts()
{
    // The division is exact: with 16 slots there are 2 blocks, and the new one becomes block 2
    // with slots 16 to 23.
    const int numblocks = numfonts / FONT_GROWSLOTS;
    // Only the table of pointers is resized and may move. The blocks are not touched, which keeps
    // every draw_font_t pointer held elsewhere valid.
    fonts.blocks = static_cast<draw_font_t **>(
        Mem_Alloc(fonts_mempool, fonts.blocks, sizeof(draw_font_t *) * std::size_t(numblocks + 1)));
    auto *block = static_cast<draw_font_t *>(Mem_Alloc(fonts_mempool, nullptr, sizeof(draw_font_t) * FONT_GROWSLOTS));
    // Runs the default member initializers, so that a new slot has an empty title, which is the
    // mark of a free slot.
    std::uninitialized_value_construct_n(block, FONT_GROWSLOTS);
    fonts.blocks[numblocks] = block;
    numfonts += FONT_GROWSLOTS;
}

void Draw_CopyName(char (&out)[128], const char *name, std::size_t length)
{
    // A name of 128 characters or more is cut to 127, leaving room for the terminator.
    length = std::min(length, sizeof(out) - 1);
    std::memcpy(out, name, length);
    out[length] = 0;
}

// The sheet picture of the slot's name or of its first fallback that has one,
// else the built-in sheet; *widthname becomes the name the widths go by.
cachepic_t *Draw_FindFontSheet(const draw_font_t *font, const char **widthname)
{
    const int nearest = r_nearest_conchars.integer ? PICFLAG_NEAREST : 0;
    const int flags = PICFLAG_QUIET | PICFLAG_NOCOMPRESS | nearest;
    // Draw_CachePic does not return null; a name without any picture comes back with
    // r_texture_notexture, which is what the tests below look for.
    cachepic_t *pic = Draw_CachePic(font->filename, flags);
    *widthname = font->filename;
    // Ends at the first name that has a picture. Fallback names may be empty in the middle of the
    // list, so an empty one is skipped and does not end the search.
    for (int i = 0; i < MAX_FONT_FALLBACKS && pic->texture == r_texture_notexture; ++i) {
        if (!font->fallbacks[i][0])
            continue;
        pic = Draw_CachePic(font->fallbacks[i], flags);
        *widthname = font->fallbacks[i];
    }
    if (pic->texture == r_texture_notexture) {
        // Asked without PICFLAG_QUIET, unlike the names before it. Files and lumps of this name
        // still come before the built-in sheet.
        pic = Draw_CachePic("gfx/conchars", PICFLAG_NOCOMPRESS | nearest);
        *widthname = "gfx/conchars";
    }
    return pic;
}

void Draw_LoadFontWidths(draw_font_t *font, const char *widthname)
{
    // Without a width file each character keeps a full cell, and a file with fewer than 256
    // numbers leaves the rest at 1.
    std::fill(std::begin(font->widthof), std::end(font->widthof), 1.0f);
    char path[sizeof(font->filename) + 8];
    Str_SNPrintf(path, sizeof(path), "%s.width", widthname);
    std::int64_t size = 0;
    auto *text = reinterpret_cast<char *>(FS_LoadVirtualFile(path, temp_pool, true, &size));
    if (!text)
        return;
    // The text can also replace the scale setting, so Draw_LoadFont works out maxwidth only after
    // this.
    Draw_ParseFontWidths(font, text);
    Mem_Free(text);
}

// Each glyph map takes the widths on its own pixel grid.
void Draw_SnapFontWidths(draw_font_t *font)
{
    for (int i = 0; i < MAX_FONT_SIZES; ++i) {
        ft2_font_map_t *map = Font_SizeMap(font->ft2, i);
        // Sizes that were not prepared have no map; the size test also keeps the division below
        // from dividing by zero.
        if (!map || !(map->size > 0))
            continue;
        // The step is one pixel of the map in character widths, for example 0.0625 for a map of
        // size 16.
        for (int c = 0; c < DRAW_MAXWIDTHCHARS; ++c)
            map->widthof[c] = Font_Snap(font->widthof[c], 1.0f / map->size);
    }
}

void Draw_ReleaseFontEngineFont(draw_font_t *font)
{
    if (!font->ft2)
        return;
    // Font_Release needs the structure, so it comes before the memory is freed. The pointer is
    // then cleared because Draw_LoadFont takes a null ft2 to mean that there are no glyph maps to
    // snap.
    Font_Release(font->ft2);
    Mem_Free(font->ft2);
    font->ft2 = nullptr;
}

void Draw_LoadFont_PrintHelp()
{
    Con_Printf("Available font commands:\n");
    for (int i = 0; i < numfonts; ++i)
        if (fonts[i].title[0])
            Con_Printf("  loadfont %s gfx/tgafile[...] [custom switches] [sizes...]\n", fonts[i].title);
    Con_Printf("A font can simply be gfx/tgafile, or alternatively you\n"
               "can specify multiple fonts and faces\n"
               "Like this: gfx/vera-sans:2,gfx/fallback:1\n"
               "to load face 2 of the font gfx/vera-sans and use face 1\n"
               "of gfx/fallback as fallback font.\n"
               "You can also specify a list of font sizes to load, like this:\n"
               "loadfont console gfx/conchars,gfx/fallback 8 12 16 24 32\n"
               "In many cases, 8 12 16 24 32 should be a good choice.\n"
               "custom switches:\n"
               " scale x : scale all characters by this amount when rendering (doesnt change line height)\n"
               " voffset x : offset all chars vertical when rendering, this is multiplied to character height\n");
}

// main[:face][,fallback[:face]]... with up to three fallbacks; the main
// name goes to *mainname.
void Draw_ParseFontSpec(draw_font_t *font, const char *spec, char (&mainname)[128])
{
    // Clears what an earlier "loadfont" left in the slot, so a shorter list does not keep old
    // fallbacks.
    std::fill(&font->fallbacks[0][0], &font->fallbacks[0][0] + sizeof(font->fallbacks), 0);
    std::fill(std::begin(font->fallbackfaces), std::end(font->fallbackfaces), 0);
    const char *p = spec;
    // Part 0 is the main font and part n fills fallback n - 1. "gfx/vera-sans:2,gfx/fallback:1"
    // gives the main name gfx/vera-sans with face 2, then fallbacks[0] as gfx/fallback with face
    // 1.
    for (int part = 0; part <= MAX_FONT_FALLBACKS; ++part) {
        const char *end = std::strchr(p, ',');
        if (!end)
            end = p + std::strlen(p);
        // The search stops at the end of this part, so a colon that belongs to a later fallback is
        // not taken for this one.
        const auto *colon = static_cast<const char *>(std::memchr(p, ':', std::size_t(end - p)));
        // A name without a colon means face 0. A main font given as name:-1 gets face -1, which
        // makes Draw_LoadFont skip the font file.
        const int face = colon ? std::atoi(colon + 1) : 0;
        const std::size_t length = std::size_t((colon ? colon : end) - p);
        if (part == 0) {
            Draw_CopyName(mainname, p, length);
            font->face = face;
        } else {
            Draw_CopyName(font->fallbacks[part - 1], p, length);
            font->fallbackfaces[part - 1] = face;
        }
        // A comma at the very end adds no part, while two commas in a row leave one fallback
        // empty.
        if (!*end || !end[1])
            break;
        p = end + 1;
    }
}

// Sizes, "scale x" and "voffset x" from argument first on.
void Draw_ParseFontArgs(draw_font_t *font, int first, float *scale, float *voffset)
{
    // With no sizes given the list is a single 0 followed by -1; the first size given overwrites
    // that 0.
    font->sizes[0] = 0;
    std::fill(font->sizes + 1, font->sizes + MAX_FONT_SIZES, -1.0f);
    int numsizes = 0;
    bool sizesfull = false;
    for (int i = first; i < Cmd_Argc(); ++i) {
        const char *arg = Cmd_Argv(i);
        // The keyword counts only with a value after it. As the last argument it falls through,
        // reads as size 0 and is dropped by the range test.
        if (!std::strcmp(arg, "scale") && i + 1 < Cmd_Argc()) {
            *scale = float(std::atof(Cmd_Argv(++i)));
            continue;
        }
        if (!std::strcmp(arg, "voffset") && i + 1 < Cmd_Argc()) {
            *voffset = float(std::atof(Cmd_Argv(++i)));
            continue;
        }
        const float size = float(std::atof(arg));
        // Duplicates are dropped before the test for a full list, so repeating a known size brings
        // no warning. The negated range test also rejects NaN.
        if (sizesfull || !(size > 0.001f && size < 1000.0f) ||
            std::find(font->sizes, font->sizes + numsizes, size) != font->sizes + numsizes)
            continue;
        if (numsizes == MAX_FONT_SIZES) {
            Con_Printf("Warning: specified more than %i different font sizes, exceding ones are ignored\n",
                       MAX_FONT_SIZES);
            // Makes the warning appear once; the loop still runs on so that a later "scale" or
            // "voffset" is honoured.
            sizesfull = true;
            continue;
        }
        font->sizes[numsizes++] = size;
    }
}

void Draw_LoadFont_f()
{
    if (Cmd_Argc() < 2) {
        Draw_LoadFont_PrintHelp();
        return;
    }
    draw_font_t *font = FindFont(Cmd_Argv(1), true);
    // A buffer of its own is needed because Draw_LoadFont copies the name into font->filename with
    // memcpy, whose source and target must not overlap.
    char mainname[128];
    Draw_ParseFontSpec(font, Cmd_Argc() >= 3 ? Cmd_Argv(2) : "gfx/conchars", mainname);
    float scale = 1, voffset = 0;
    Draw_ParseFontArgs(font, 3, &scale, &voffset);
    Draw_LoadFont(1, mainname, font, scale, voffset);
}

} // namespace

// Numbers fill widthof in order from character 0, and "extraspacing" is added to those that follow
// it: "extraspacing 0.1 0.5 0.6" stores 0.6 and 0.7. Reading ends with the 256th number, so a
// property after that has no effect.
void Draw_ParseFontWidths(draw_font_t *font, const char *text)
{
    float extraspacing = 0;
    int count = 0;
    const char *cursor = text;
    while (count < DRAW_MAXWIDTHCHARS && Token_ParseBasic(&cursor, false, false, true)) {
        const char c = token_buffer[0];
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // can hold.
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
            font->widthof[count++] = extraspacing + float(std::atof(token_buffer));
            continue;
        }
        if (!std::strcmp(token_buffer, "extraspacing")) {
            if (!Token_ParseBasic(&cursor, false, false, true))
                break;
            extraspacing = float(std::atof(token_buffer));
        } else if (!std::strcmp(token_buffer, "scale")) {
            if (!Token_ParseBasic(&cursor, false, false, true))
                break;
            const float scale = float(std::atof(token_buffer));
            // A positive scale here wins over the one given to "loadfont"; zero or a negative
            // value is ignored.
            if (scale > 0)
                font->settings.scale = scale;
        } else {
            Con_Printf("Warning: skipped unknown font property %s\n", token_buffer);
            // Skips the property's value too, since a number left behind would be stored as a
            // width and shift all later characters.
            if (!Token_ParseBasic(&cursor, false, false, true))
                break;
        }
    }
}

draw_font_t *FindFont(const char *title, bool allocate)
{
    for (int i = 0; i < numfonts; ++i)
        if (!std::strcmp(fonts[i].title, title))
            return &fonts[i];
    if (!allocate)
        return nullptr;
    // Reuses an untitled slot before growing. The 16 initial slots are all titled, so the first
    // new title adds a block and takes slot 16, and the next seven fill slots 17 to 23.
    for (int i = 0; i < numfonts; ++i)
        if (!fonts[i].title[0]) {
            Draw_CopyName(fonts[i].title, title, std::strlen(title));
            return &fonts[i];
        }
    // Taken before growing, because the old count is the index of the new block's first slot.
    const int oldcount = numfonts;
    Draw_GrowFonts();
    if (developer_font.integer)
        Con_Printf("FindFont: enlarging fonts buffer (%i -> %i)\n", oldcount, numfonts);
    Draw_CopyName(fonts[oldcount].title, title, std::strlen(title));
    return &fonts[oldcount];
}

// With override 0 a slot that already has a filename keeps its name and settings and only has its
// pictures and widths loaded again; gl_draw_start relies on this to keep earlier "loadfont"
// choices.
void Draw_LoadFont(int override, const char *name, draw_font_t *font, float scale, float voffset)
{
    if (override || !font->filename[0]) {
        Draw_CopyName(font->filename, name, std::strlen(name));
        font->settings.scale = scale;
        font->settings.voffset = voffset;
        font->settings.antialias = r_font_antialias.integer;
        font->settings.hinting = r_font_hinting.integer;
        font->settings.outline = r_font_postprocess_outline.value;
        font->settings.blur = r_font_postprocess_blur.value;
        font->settings.shadowx = r_font_postprocess_shadow_x.value;
        font->settings.shadowy = r_font_postprocess_shadow_y.value;
        font->settings.shadowz = r_font_postprocess_shadow_z.value;
    }
    // Also reached by slots that skipped the block above, such as the default font named in
    // GL_Draw_Init. The negated test replaces NaN as well.
    if (!(font->settings.scale > 0))
        font->settings.scale = 1;
    if (!pictexturepool)
        return;
    // Must come before the new load, which would otherwise leave the old FreeType font without an
    // owner.
    Draw_ReleaseFontEngineFont(font);
    // Failure is not fatal: the sheet below is loaded either way and still supplies the basic
    // characters.
    if (font->face != -1 && !Font_LoadForSlot(font->filename, font))
        Con_DevPrintf("Failed to load font-file for '%s', it will not support as many characters.\n",
                      font->filename);
    const char *widthname = nullptr;
    cachepic_t *pic = Draw_FindFontSheet(font, &widthname);
    // The texture belongs to the picture cache, so the slot only refers to it and never frees it.
    font->sheet = pic->texture;
    Draw_LoadFontWidths(font, widthname);
    // Needs both the glyph maps and the finished widths, so it follows both loads.
    if (font->ft2)
        Draw_SnapFontWidths(font);
    // Uses the scale as the width file left it: a widest character of 0.8 at scale 1.5 gives 1.2.
    font->maxwidth = *std::max_element(std::begin(font->widthof), std::end(font->widthof)) * font->settings.scale;
    if (font == &fonts[FONT_CONSOLE])
        con_linewidth = -1;                // the next resize check re-wraps the console
}

void gl_draw_start()
{
    // The pool comes first, since Draw_LoadFont returns early without one. The cache is emptied
    // before the fonts ask it for sheets, so that none gets an entry from before this start.
    pictexturepool = R_AllocTexturePool();
    Draw_ResetPicCache();
    Font_Start();
    for (int i = 0; i < numfonts; ++i) {
        if (!fonts[i].title[0])
            continue;
        char name[sizeof(fonts[i].title) + 16];
        // Only a slot without a filename takes this name, for example gfx/font_console for the
        // slot titled "console".
        Str_SNPrintf(name, sizeof(name), "gfx/font_%s", fonts[i].title);
        Draw_LoadFont(0, name, &fonts[i], 1, 0);
    }
    SCR_UpdateLoadingScreen(true, true);
}

void gl_draw_shutdown()
{
    // The font engine stops while the texture pool still exists. The cache is reset last because
    // its entries point to textures that go with the pool; titles, names and settings stay for the
    // next start.
    Font_Shutdown();
    R_FreeTexturePool(&pictexturepool);
    Draw_ResetPicCache();
}

void gl_draw_newmap()
{
    Font_NewMap();
}

void GL_Draw_Init()
{
    for (cvar_t *variable : draw_variables)
        Cvar_RegisterVariable(variable);
    // Draw_GrowFonts allocates from this pool, so it must exist before the loop below, which runs
    // twice to reach 16 slots.
    fonts_mempool = Mem_AllocPool("FONTS", 0, nullptr);
    fonts = {};
    numfonts = 0;
    while (numfonts < FONT_INITIALSLOTS)
        Draw_GrowFonts();
    for (int i = 0; i < numfonts; ++i) {
        if (i < int(std::size(draw_initialtitles)))
            Str_SNPrintf(fonts[i].title, sizeof(fonts[i].title), "%s", draw_initialtitles[i]);
        else
            Str_SNPrintf(fonts[i].title, sizeof(fonts[i].title), "user%d", i - int(std::size(draw_initialtitles)));
    }
    // Only the name is set here; the sheet follows in gl_draw_start, whose override of 0 leaves
    // this name in place.
    Str_SNPrintf(fonts[FONT_DEFAULT].filename, sizeof(fonts[FONT_DEFAULT].filename), "gfx/conchars");
    Cmd_AddCommand("loadfont", Draw_LoadFont_f, nullptr,
                   "loadfont function tganame loads a font; example: loadfont console gfx/veramono; loadfont "
                   "without arguments lists the available functions");
    R_RegisterModule("GL_Draw", gl_draw_start, gl_draw_shutdown, gl_draw_newmap, nullptr, nullptr);
}
