// font_engine.h - scalable fonts through FreeType, bound at run time: faces,
// glyph maps of 256 code points per size, kerning, and the map cache on disk.
#pragma once
#include <cstddef>

#include "core/cvar.h"

struct cachepic_t;
struct draw_font_t;
struct ft2_font_map_t;

constexpr int MAX_FONT_SIZES = 16;
constexpr int MAX_FONT_FALLBACKS = 3;
constexpr int FONT_CHARS_PER_MAP = 256;

// The rendering settings of a font slot; the slot's FreeType fonts point at
// the slot's own record.
struct fontsettings_t {
    float scale = 0;                       // glyphs drawn this much larger, centred on the line
    float voffset = 0;                     // in multiples of the character height
    int antialias = 0;
    int hinting = 0;
    float outline = 0;                     // texels
    float blur = 0;
    float shadowx = 0;
    float shadowy = 0;
    float shadowz = 0;
};

struct ft2_attachment_t {
    unsigned char *data = nullptr;         // shared through the font file cache
    std::size_t size = 0;
};

struct ft2_glyph_t {
    int fromsheet = 0;                     // 1: drawn from the slot's character sheet
    float s1 = 0, s2 = 0, t1 = 0, t2 = 0;  // texture rectangle, 0-1
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;  // quad from the pen on the baseline, character-size units, y down
    float advancex = 0, advancey = 0;      // character-size units; advancey is always 0
};

struct ft2_kerning_t {
    float x = 0, y = 0;
};

struct ft2_font_map_t {
    int firstchar = 0;                     // a multiple of 256
    ft2_font_map_t *next = nullptr;        // same size, rising firstchar
    float size = 0;                        // requested height in real pixels
    float usedsize = 0;                    // height set on the face; negative until decided
    int cellsize = 0;                      // texels; the texture is 16 x cellsize square
    cachepic_t *pic = nullptr;
    ft2_glyph_t glyphs[FONT_CHARS_PER_MAP];
    ft2_kerning_t kerning[FONT_CHARS_PER_MAP][FONT_CHARS_PER_MAP];  // the 0-255 map alone
    double scalex = 0, scaley = 0;         // (1/64) / size: 26.6 units to character-size units
    float widthof[FONT_CHARS_PER_MAP] = {};    // the slot's sheet widths snapped to this size
};

struct ft2_font_t {
    char fontname[64] = {};                // as requested, without extension
    int haskerning = 0;
    float currentwidth = 0;                // the size last set on the face, pixels
    float currentheight = 0;
    int imageonly = 0;                     // no face: glyphs from the fallbacks, 0-127 from the sheet
    unsigned char *filedata = nullptr;     // shared through the font file cache
    void *ftface = nullptr;                // FT_Face; null for an image-only font
    ft2_font_map_t *sizemaps[MAX_FONT_SIZES] = {};  // each prepared size's 0-255 map, head of its list
    std::size_t attachmentcount = 0;
    ft2_attachment_t *attachments = nullptr;
    const fontsettings_t *settings = nullptr;  // the owning slot's
    ft2_font_t *fallback = nullptr;
};

extern cvar_t r_font_nonpoweroftwo;
extern cvar_t r_font_disable_freetype;
extern cvar_t r_font_use_alpha_textures;
extern cvar_t r_font_size_snapping;
extern cvar_t r_font_kerning;
extern cvar_t r_font_diskcache;
extern cvar_t r_font_compress;
extern cvar_t developer_font;

// Registers the variables and opens the library unless it is disabled.
void Font_Init();
// Hooks of the 2D module's start, shutdown and new map.
void Font_Start();
void Font_Shutdown();
void Font_NewMap();

// Builds the slot's FreeType font (with its fallbacks) into slot->ft2; false
// with slot->ft2 null.
bool Font_LoadForSlot(const char *name, draw_font_t *slot);
// Frees the font's fallbacks, maps, face and file; the caller frees the record.
void Font_Release(ft2_font_t *font);

// The prepared size nearest the virtual size (width and height may be null
// and are snapped to it when close enough), or -1.
int Font_BestSizeIndex(ft2_font_t *font, float size, float *outw, float *outh);
// The 0-255 map of a size index; null outside 0-15 or for a free slot.
ft2_font_map_t *Font_SizeMap(ft2_font_t *font, int index);
// The map of the list that holds the code point, or null.
ft2_font_map_t *Font_FindMapForChar(ft2_font_map_t *start, unsigned long ch);
// Builds and links the map of that size holding the code point.
bool Font_BuildMapForSizeIndex(ft2_font_t *font, int index, unsigned long ch, ft2_font_map_t **outmap);
// Kerning of a pair in character-size units; false when there is none. The
// out pointers may be null.
bool Font_KerningForSizeIndex(ft2_font_t *font, int index, float w, float h, unsigned long left,
                              unsigned long right, float *outx, float *outy);
bool Font_KerningForSize(ft2_font_t *font, float w, float h, unsigned long left, unsigned long right, float *outx,
                         float *outy);

// floor(value / step + 0.5) * step.
float Font_Snap(float value, float step);
// A virtual-screen size in real pixels; negative sizes stay as they are.
float Font_RealSize(float size);
