// font_bitmap.cpp - glyph bitmaps of every grey depth into 8-bit coverage.
#include "gfx/font_bitmap.h"

#include <cstddef>

namespace {

// One row of w pixels into coverage bytes, bpp apart.
void Font_CopyRow(int mode, const unsigned char *src, int w, unsigned char *dst, int bpp)
{
    for (int x = 0; x < w; ++x, dst += bpp)
        switch (mode) {
        case FT_PIXEL_MODE_MONO:
            *dst = (src[x >> 3] >> (7 - (x & 7)) & 1) ? 255 : 0;
            break;
        case FT_PIXEL_MODE_GRAY2:
            *dst = static_cast<unsigned char>((src[x >> 2] >> (6 - 2 * (x & 3)) & 3) * 85);
            break;
        case FT_PIXEL_MODE_GRAY4:
            *dst = static_cast<unsigned char>((src[x >> 1] >> (4 - 4 * (x & 1)) & 15) * 17);
            break;
        default:
            *dst = src[x];
            break;
        }
}

}  // namespace

const char *Font_PixelModeName(int mode)
{
    switch (mode) {
    case FT_PIXEL_MODE_MONO:
        return "MONO";
    case FT_PIXEL_MODE_GRAY:
        return "GRAY";
    case FT_PIXEL_MODE_GRAY2:
        return "GRAY2";
    case FT_PIXEL_MODE_GRAY4:
        return "GRAY4";
    default:
        return nullptr;
    }
}

bool Font_CopyGlyphBitmap(const FT_Bitmap &bitmap, int w, int rows, unsigned char *dst, int dstpitch, int bpp)
{
    if (!Font_PixelModeName(bitmap.pixel_mode))
        return false;
    // A negative pitch means the rows run upwards: the buffer starts with the
    // bottom row and the top row is the last one in memory.
    const std::ptrdiff_t pitch = bitmap.pitch;
    const unsigned char *top = bitmap.buffer;
    if (pitch < 0 && bitmap.rows > 0)
        top -= pitch * std::ptrdiff_t(bitmap.rows - 1);
    for (int y = 0; y < rows; ++y)
        Font_CopyRow(bitmap.pixel_mode, top + std::ptrdiff_t(y) * pitch, w,
                     dst + std::ptrdiff_t(y) * dstpitch + (bpp - 1), bpp);
    return true;
}
