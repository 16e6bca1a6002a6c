// font_bitmap.h - FreeType's rendered glyph bitmaps copied into map texels.
#pragma once
#include <ft2build.h>
#include FT_FREETYPE_H

// Copies the top-left w x rows pixels of the bitmap (top row first, whichever
// way its rows run in memory) into the last byte of each bpp-byte texel of
// dst, coverage 0-255; false for a pixel mode it does not know.
bool Font_CopyGlyphBitmap(const FT_Bitmap &bitmap, int w, int rows, unsigned char *dst, int dstpitch, int bpp);
// The mode's name as the glyph report prints it, or null when unknown.
const char *Font_PixelModeName(int mode);
