// Glyph bitmaps into map texels: every grey depth, rows that run down or up
// in memory, and the part of a bitmap a clipped glyph keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "gfx/font_bitmap.h"

namespace {

// Pixels of a w x rows glyph, top row first, as coverage 0-255 at the
// depth's steps.
struct bitmapcase_t {
    const char *name;
    int mode;
    int bits;                              // per pixel
};

// The bitmap's rows packed at the depth, each padded to pitch bytes, stored
// bottom row first when upward is set (FreeType's negative pitch).
std::vector<unsigned char> PackRows(const std::vector<std::vector<int>> &levels, int bits, int pitch, bool upward)
{
    const std::size_t rows = levels.size();
    std::vector<unsigned char> memory(rows * std::size_t(pitch), 0);
    for (std::size_t y = 0; y < rows; ++y) {
        unsigned char *row = memory.data() + (upward ? rows - 1 - y : y) * std::size_t(pitch);
        for (std::size_t x = 0; x < levels[y].size(); ++x) {
            const std::size_t bit = x * std::size_t(bits);
            row[bit / 8] |= static_cast<unsigned char>(levels[y][x] << (8 - bits - bit % 8));
        }
    }
    return memory;
}

} // namespace

TEST(FontGlyphBitmap, RowsAreReadTopFirstWhicheverWayTheyRun)
{
    const bitmapcase_t modes[] = {
        {"mono", FT_PIXEL_MODE_MONO, 1},
        {"gray2", FT_PIXEL_MODE_GRAY2, 2},
        {"gray4", FT_PIXEL_MODE_GRAY4, 4},
        {"gray", FT_PIXEL_MODE_GRAY, 8},
    };
    const int w = 11, rows = 4;
    for (const auto &m : modes)
        for (const bool upward : {false, true}) {
            SCOPED_TRACE(testing::Message() << m.name << (upward ? " upward" : " downward"));
            const int top = (1 << m.bits) - 1;
            std::vector<std::vector<int>> levels(rows, std::vector<int>(w));
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < w; ++x)
                    levels[std::size_t(y)][std::size_t(x)] = (x * 3 + y * 5 + (x == y ? top : 0)) % (top + 1);
            const int rowbytes = (w * m.bits + 7) / 8, pitch = rowbytes + 1;
            // Exactly the rows' bytes, so that a read outside shows under ASan.
            std::vector<unsigned char> memory = PackRows(levels, m.bits, pitch, upward);
            FT_Bitmap bitmap = {};
            bitmap.rows = rows;
            bitmap.width = w;
            bitmap.pitch = upward ? -pitch : pitch;
            bitmap.buffer = memory.data();
            bitmap.pixel_mode = static_cast<unsigned char>(m.mode);
            // Clipped to fewer columns and rows, into 4-byte texels.
            for (const int keep : {rows, rows - 1}) {
                const int keepw = keep == rows ? w : w - 2;
                std::vector<unsigned char> texels(std::size_t(w) * rows * 4, 0xEE);
                ASSERT_TRUE(Font_CopyGlyphBitmap(bitmap, keepw, keep, texels.data(), w * 4, 4));
                for (int y = 0; y < rows; ++y)
                    for (int x = 0; x < w; ++x) {
                        const bool copied = y < keep && x < keepw;
                        const int want = copied ? levels[std::size_t(y)][std::size_t(x)] * 255 / top : 0xEE;
                        EXPECT_EQ(texels[std::size_t(y * w + x) * 4 + 3], want) << "pixel " << x << ", " << y;
                        EXPECT_EQ(texels[std::size_t(y * w + x) * 4], 0xEE);
                    }
            }
        }
}

TEST(FontGlyphBitmap, UnknownPixelModesAreRefused)
{
    unsigned char pixel[4] = {1, 2, 3, 4};
    FT_Bitmap bitmap = {};
    bitmap.rows = bitmap.width = 1;
    bitmap.pitch = 4;
    bitmap.buffer = pixel;
    for (const int mode : {FT_PIXEL_MODE_NONE, FT_PIXEL_MODE_LCD, FT_PIXEL_MODE_LCD_V, FT_PIXEL_MODE_BGRA}) {
        SCOPED_TRACE(mode);
        bitmap.pixel_mode = static_cast<unsigned char>(mode);
        unsigned char texel[4] = {9, 9, 9, 9};
        EXPECT_FALSE(Font_CopyGlyphBitmap(bitmap, 1, 1, texel, 4, 4));
        EXPECT_EQ(texel[3], 9);
    }
}
