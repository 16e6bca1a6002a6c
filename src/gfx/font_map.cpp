// font_map.cpp - glyph maps: 256 code points rendered into a 16 x 16 grid of
// cells with their effects, or their metrics alone when a cached image of the
// map exists, and the texture and disk copy of a new map.
#include "gfx/font_map.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "core/common_text.h"
#include "core/console.h"
#include "core/zone.h"
#include "gfx/dds.h"
#include "gfx/draw.h"
#include "gfx/font_bitmap.h"
#include "gfx/font_effects.h"
#include "gfx/font_engine.h"
#include "gfx/font_face.h"
#include "gfx/font_library.h"
#include "gfx/gl_textures.h"
#include "gfx/tga.h"
#include "render/gl_rmain.h"

namespace {

// Builds one glyph map: a square texture of 16 x 16 equal cells plus a record per glyph with its
// texture coordinates, quad and advance. Font_BuildMap settles the render size, looks for a cached
// picture, links the new map and runs FontMap_BuildGlyph over the block, passing everything
// through one fontbuild_t. Without a cached picture the glyphs are also drawn into a pixel buffer
// that FontMap_Upload turns into a texture. With one, the same glyph loop runs with a null buffer
// and fills the metrics alone.
constexpr int FONT_GRID = 16;              // cells per side of a map

// What one build needs besides the map itself.
struct fontbuild_t {
    ft2_font_t *font;
    ft2_font_map_t *map;
    FT_Face face;                          // the font's own, or its first fallback's
    FT_Int32 loadflags;                    // without the render flag
    int bpp;                               // 1 or 4 bytes per texel
    // Texels kept free on each side of a glyph for its effects, measured once and the same for
    // every cell.
    int pad_l, pad_r, pad_t, pad_b;
    unsigned char *pixels;                 // null when only the metrics are wanted
    // Bytes in one texel row of the whole map, not of a cell: 16 cells of 32 texels at 4 bytes
    // give 2048.
    int pitch;
};

// Keeps the list in rising order of firstchar behind start, which stays first whatever its own
// value. Into 0, 256, 1024 a map of 512 goes after 256.
void FontMap_Link(ft2_font_map_t *start, ft2_font_map_t *map)
{
    ft2_font_map_t *prev = start;
    while (prev->next && prev->next->firstchar < map->firstchar)
        prev = prev->next;
    map->next = prev->next;
    prev->next = map;
}

// Start itself cannot be removed, and a map that is not in the list changes nothing.
void FontMap_Unlink(ft2_font_map_t *start, ft2_font_map_t *map)
{
    for (ft2_font_map_t *prev = start; prev; prev = prev->next)
        if (prev->next == map) {
            prev->next = map->next;
            return;
        }
}

// The size a build renders at, decided once per size; false after the message.
bool FontMap_DecideSize(ft2_font_t *font, ft2_font_map_t *mapstart)
{
    // A negative usedsize means not decided yet. An image-only font takes the requested size as it
    // is, without a fitting step.
    if (font->imageonly && mapstart->usedsize < 0)
        mapstart->usedsize = mapstart->size;
    if (mapstart->usedsize < 0) {
        // On failure usedsize stays negative, so the next build for this size tries the fit again.
        const float used = Font_FitSize(font, mapstart->size);
        if (used < 0)
            return false;
        mapstart->usedsize = used;
        Con_DevPrintf("Using size: %f for requested size %f\n", double(used), double(mapstart->size));
    }
    // An image-only font renders with its fallback's face, whose size another
    // size's build may have left set: set it here too.
    if (!Font_SetSize(font, mapstart->usedsize)) {
        Con_Printf("ERROR: can't set sizes for font %s: %f\n", font->fontname, double(mapstart->usedsize));
        return false;
    }
    return true;
}

// Loads (and renders) the glyph of ch, from a fallback when the font's face
// lacks it; the face that holds it, or null when the font's own load failed.
FT_Face FontMap_LoadGlyph(const fontbuild_t &b, unsigned long ch)
{
    // With the render flag Load_Glyph leaves a finished bitmap in the face's glyph slot. The slot
    // is reused by the next load from that face, so the caller must be done with it by then.
    const FT_Int32 flags = b.loadflags | FT_LOAD_RENDER;
    // Index 0 is FreeType's answer for a character the face lacks.
    FT_UInt index = ft2api.Get_Char_Index(b.face, ch);
    if (!index)
        for (ft2_font_t *fallback = b.font->fallback; fallback; fallback = fallback->fallback) {
            // The fallback is brought to the map's own render size, so its glyphs match their
            // neighbours; one that refuses the size is passed over.
            if (!Font_SetSize(fallback, b.map->usedsize))
                continue;
            FT_Face face = static_cast<FT_Face>(fallback->ftface);
            const FT_UInt fallbackindex = ft2api.Get_Char_Index(face, ch);
            if (fallbackindex && !ft2api.Load_Glyph(face, fallbackindex, flags))
                return face;
        }
    // When no fallback supplied the character, index is still 0 here and the face's missing-glyph
    // shape is loaded instead.
    if (ft2api.Load_Glyph(b.face, index, flags)) {
        Con_DevPrintf("failed to load glyph for char %lx from font %s\n", ch, b.font->fontname);
        return nullptr;
    }
    return b.face;
}

void FontMap_ReportGlyph(const fontbuild_t &b, unsigned long ch, int column, int row, const FT_GlyphSlot slot)
{
    // Reads the finished record, so it is called after FontMap_BuildGlyph has filled it in.
    const ft2_glyph_t &g = b.map->glyphs[ch - unsigned(b.map->firstchar)];
    const long bearing = long(slot->metrics.horiBearingX);
    Con_Printf("glyphinfo:   Glyph: %lu   at (%i, %i)\n", ch, column, row);
    Con_Printf("glyphinfo:   %f, %f, %lu\n", double(bearing) * b.map->scalex, b.map->scalex, static_cast<unsigned long>(bearing));
    if (ch >= 32 && ch <= 128)
        Con_Printf("glyphinfo:   Character: %c\n", int(ch));
    Con_Printf("glyphinfo:   Vertex info:\n");
    Con_Printf("glyphinfo:     X: ( %f  --  %f )\n", double(g.x1), double(g.x2));
    Con_Printf("glyphinfo:     Y: ( %f  --  %f )\n", double(g.y1), double(g.y2));
    Con_Printf("glyphinfo:   Texture info:\n");
    Con_Printf("glyphinfo:     S: ( %f  --  %f )\n", double(g.s1), double(g.s2));
    Con_Printf("glyphinfo:     T: ( %f  --  %f )\n", double(g.t1), double(g.t2));
    Con_Printf("glyphinfo:   Advance: %f, %f\n", double(g.advancex), double(g.advancey));
}

// Renders glyph i of the map into its cell and fills its record; false for
// a bitmap of a pixel mode that cannot be copied.
bool FontMap_BuildGlyph(fontbuild_t &b, int i)
{
    ft2_font_map_t *map = b.map;
    const unsigned long ch = unsigned(map->firstchar) + unsigned(i);
    // Cells fill row by row: i = 35 lands in column 3 of row 2, and in the map starting at 256 it
    // is character 291.
    const int column = i % FONT_GRID, row = i / FONT_GRID;
    if (developer_font.integer)
        Con_Printf("glyphinfo: ------------- GLYPH INFO -----------------\n");
    // The first 128 characters of an image-only font come from its own sheet, so the cell is left
    // undrawn and only the mark is set.
    if (b.font->imageonly && map->firstchar == 0 && i < 128) {
        map->glyphs[i].fromsheet = 1;
        return true;
    }
    // A glyph that cannot be loaded costs only its own cell; returning true lets the rest of the
    // map go on.
    FT_Face face = FontMap_LoadGlyph(b, ch);
    if (!face)
        return true;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap &bitmap = slot->bitmap;
    const int G = map->cellsize;
    int w = int(bitmap.width), rows = int(bitmap.rows);
    // What the padding leaves of a cell: 32 texels with 2 on each side leave 28.
    const int roomw = G - b.pad_l - b.pad_r, roomh = G - b.pad_t - b.pad_b;
    if (w > roomw || rows > roomh) {
        Con_Printf("WARNING: Glyph %lu is too big in font %s, size %g: %i x %i\n", ch, b.font->fontname,
                   double(map->size), w, rows);
        // Clamped so that the copy cannot run into the next cell or past the end of the pixel
        // buffer.
        w = std::min(w, roomw);
        rows = std::min(rows, roomh);
    }
    // Font_ApplyEffects gets pointers to the padding and may change it for this glyph, so it works
    // on copies and the next glyph starts from the map's values.
    int pad_l = b.pad_l, pad_r = b.pad_r, pad_t = b.pad_t, pad_b = b.pad_b;
    unsigned char *image = nullptr;
    if (b.pixels) {
        // Points at the glyph's first texel inside the padding. Row 2, column 3, cells of 32,
        // padding 2, 4 bytes per texel: 66 * 2048 + 98 * 4 = 135560.
        image = b.pixels + std::ptrdiff_t(row * G + pad_t) * b.pitch + std::ptrdiff_t(column * G + pad_l) * b.bpp;
        const char *mode = Font_PixelModeName(bitmap.pixel_mode);
        if (developer_font.integer) {
            if (mode)
                Con_Printf("glyphinfo:   Pixel Mode: %s\n", mode);
            else
                Con_Printf("glyphinfo:   Pixel Mode: Unknown: %i\n", int(bitmap.pixel_mode));
        }
        if (!mode) {
            Con_Printf("ERROR: Unrecognized pixel mode for font %s size %f: %i\n", b.font->fontname,
                       double(map->size), int(bitmap.pixel_mode));
            // Unlike a failed load, this ends the build, and Font_BuildMap drops the whole map.
            return false;
        }
        Font_CopyGlyphBitmap(bitmap, w, rows, image, b.pitch, b.bpp);
    }
    // Called with a null image too, because the coordinates below need the padding it settles on.
    Font_ApplyEffects(b.font, image, b.pitch, b.bpp, w, rows, &pad_l, &pad_r, &pad_t, &pad_b);
    const float T = float(FONT_GRID * G), size = map->size;
    ft2_glyph_t &g = map->glyphs[i];
    // The rectangle starts at the cell's corner and takes in the padding, so that effects are
    // drawn as well. Column 3 of 32-texel cells gives 96 / 512 = 0.1875; a glyph 10 wide with
    // padding 2 and 2 adds 14 / 512.
    g.s1 = float(column * G) / T;
    g.s2 = g.s1 + float(pad_l + w + pad_r) / T;
    g.t1 = float(row * G) / T;
    g.t2 = g.t1 + float(pad_t + rows + pad_b) / T;
    // Quad positions are fractions of the requested size, not of usedsize. Taking off the padding
    // keeps the glyph itself in place: bitmap_left 1 with padding 2 at size 16 gives -0.0625.
    g.x1 = float(slot->bitmap_left - pad_l) / size;
    g.x2 = g.x1 + float(pad_l + w + pad_r) / size;
    // FreeType measures bitmap_top upwards from the baseline while y grows downwards here, hence
    // the sign. A top of 12 with padding 2 at size 16 gives -0.875.
    g.y1 = -float(slot->bitmap_top + pad_t) / size;
    g.y2 = g.y1 + float(pad_t + rows + pad_b) / size;
    // FreeType's advance is in 64ths of a pixel: 640 is 10 pixels, or 0.625 at size 16. One pixel
    // at that size is the step handed to Font_Snap.
    g.advancex = Font_Snap(float(slot->advance.x) / 64.0f / size, 1.0f / size);
    g.advancey = 0;
    g.fromsheet = 0;
    if (developer_font.integer)
        FontMap_ReportGlyph(b, ch, column, row, slot);
    return true;
}

// The new map's texture, given to its picture, and its disk copy. Maps of
// one-byte texels are not written: the image writer takes four.
void FontMap_Upload(const fontbuild_t &b, const char *cachename)
{
    ft2_font_map_t *map = b.map;
    const int side = FONT_GRID * map->cellsize;
    const std::uint32_t flags = TEXF_ALPHA | (r_font_compress.value > 0 ? TEXF_COMPRESS : 0);
    rtexture_t *texture = R_LoadTexture2D(pictexturepool, cachename, side, side, b.pixels,
                                          b.bpp == 1 ? TEXTYPE_ALPHA : TEXTYPE_RGBA, flags, -1, nullptr);
    // Without a texture the picture is left as it was, and Font_BuildMap finds that out by its own
    // check.
    if (texture) {
        map->pic->texture = texture;
        map->pic->ownstexture = 1;
        map->pic->width = side;
        map->pic->height = side;
    }
    if (r_font_diskcache.value > 0 && b.bpp == 4) {
        const std::size_t count = std::size_t(side) * std::size_t(side);
        // TGA stores blue before red. The swap is done in place, so it has to follow the texture's
        // creation from the same pixels.
        for (std::size_t t = 0; t < count; ++t)
            std::swap(b.pixels[t * 4], b.pixels[t * 4 + 2]);
        char filename[256];
        Str_SNPrintf(filename, sizeof(filename), "%s.tga", cachename);
        Image_SaveTGA(filename, side, side, b.pixels);
    }
    if (texture && r_font_compress.integer)
        R_SaveTextureDDSCopy(texture, cachename, true);
}

}  // namespace

// Everything that can fail before the map is linked returns directly; after linking, failures go
// through the common exit at the end, which unlinks and frees. The template is changed only in its
// usedsize and its list.
bool Font_BuildMap(ft2_font_t *font, ft2_font_map_t *mapstart, unsigned long ch, ft2_font_map_t **outmap)
{
    fontbuild_t b = {};
    b.font = font;
    b.bpp = r_font_use_alpha_textures.integer ? 1 : 4;
    b.face = Font_Face(font);
    b.loadflags = Font_LoadFlags(*font->settings);
    if (!b.face || !FontMap_DecideSize(font, mapstart))
        return false;

    void *block = Mem_Alloc(font_mempool, nullptr, sizeof(ft2_font_map_t));
    if (!block) {
        Con_Printf("ERROR: Out of memory when loading fontmap for %s\n", font->fontname);
        return false;
    }
    ft2_font_map_t *map = new (block) ft2_font_map_t;
    b.map = map;
    const fontsettings_t &s = *font->settings;
    // Character 300 is in block 1, whose map starts at 256.
    const unsigned block_number = unsigned(ch / FONT_CHARS_PER_MAP);
    char cachename[256];
    // The name carries the render size, load flags, effect settings and block, so a change to one
    // of them looks for a different picture rather than reusing a stale one.
    Str_SNPrintf(cachename, sizeof(cachename), "%s_cache_%g_%d_%g_%g_%g_%g_%g_%u", font->fontname,
                 double(mapstart->usedsize), int(b.loadflags), double(s.blur), double(s.outline), double(s.shadowx),
                 double(s.shadowy), double(s.shadowz), block_number);
    map->pic = Draw_CachePic(cachename, PICFLAG_QUIET);
    // The placeholder texture counts as no picture, so the map is then drawn.
    const bool generate = !map->pic->texture || map->pic->texture == r_texture_notexture;
    // The figure is for four bytes per texel: 256 cells * 4 bytes * cellsize squared, divided by
    // 1048576, is cellsize squared / 1024, or 1.0 for cells of 32.
    if (developer_font.integer)
        Con_Printf(generate ? "Generating font map %s (size: %.1f MB)\n" : "Using cached font map %s (size: %.1f MB)\n",
                   cachename, double(mapstart->cellsize) * double(mapstart->cellsize) / 1024.0);

    b.pad_l = b.pad_r = b.pad_t = b.pad_b = 0;
    // A null image of no size asks for the padding alone, before there are any pixels.
    Font_ApplyEffects(font, nullptr, 0, b.bpp, 0, 0, &b.pad_l, &b.pad_r, &b.pad_t, &b.pad_b);
    map->size = mapstart->size;
    map->usedsize = mapstart->usedsize;
    map->cellsize = mapstart->cellsize;
    map->scalex = mapstart->scalex;
    map->scaley = mapstart->scaley;
    b.pitch = FONT_GRID * map->cellsize * b.bpp;
    if (generate) {
        const std::size_t bytes = std::size_t(FONT_GRID) * std::size_t(map->cellsize) * std::size_t(b.pitch);
        b.pixels = static_cast<unsigned char *>(Mem_Alloc(font_mempool, nullptr, bytes));
        if (!b.pixels) {
            Con_Printf("ERROR: Failed to allocate memory for font %s size %g\n", font->fontname, double(map->size));
            // The map is not linked yet, so freeing it is enough.
            Mem_Free(map);
            return false;
        }
        if (b.bpp == 4) {
            // The background is white at zero alpha, so filtering at a glyph's edge does not mix
            // in a dark colour.
            const unsigned char white[4] = {255, 255, 255, 0};
            std::uint32_t texel;
            std::memcpy(&texel, white, 4);
            for (std::size_t t = 0; t < bytes; t += 4)
                std::memcpy(b.pixels + t, &texel, 4);
        }
    }
    // Set before linking, since the list is ordered by it.
    map->firstchar = int(block_number * FONT_CHARS_PER_MAP);
    FontMap_Link(mapstart, map);

    bool built = true;
    for (int i = 0; i < FONT_CHARS_PER_MAP && built; ++i)
        built = FontMap_BuildGlyph(b, i);
    if (built && generate)
        FontMap_Upload(b, cachename);
    if (b.pixels)
        Mem_Free(b.pixels);
    // Covers both ways here: a map is of use only with a real texture, whether cached or just
    // uploaded.
    if (built && (!map->pic->texture || map->pic->texture == r_texture_notexture)) {
        Con_Printf("ERROR: Failed to generate texture for font %s size %f map %lu\n", font->fontname,
                   double(map->size), ch / FONT_CHARS_PER_MAP);
        built = false;
    }
    if (!built) {
        // A map that failed must not be found by the next lookup of its block.
        FontMap_Unlink(mapstart, map);
        Mem_Free(map);
        return false;
    }
    *outmap = map;
    return true;
}
